/*
 * Identifies programs by a hash and gathers the kernels worth storing with an equation.
 * collect_kernels stamps each record with the fingerprint of its slot's program, and adoption
 * compares that digest with a freshly built program's, so the feeding order below is part of the
 * stored format: changing it leaves older records unmatched.
 */
#include "kernels/kernel_record.hpp"

#include <bit>

#include "kernels/kernel_slot.hpp"

namespace vek::rt {
namespace {

class Fnv1a {
public:
    /// Feeds the low `bytes` bytes of v, least significant first.
    void add(std::uint64_t v, unsigned bytes) {
        // Bytes are taken by shifting, so the result does not depend on host byte order:
        // add(0x0102, 2) feeds 0x02, then 0x01.
        for (unsigned i = 0; i < bytes; ++i) {
            hash_ ^= (v >> (8 * i)) & 0xff;
            hash_ *= 0x100000001b3;
        }
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325;
};

}  // namespace

std::uint64_t fingerprint(Program const& program) {
    Fnv1a h;
    h.add(program.symbols.size(), 8);
    h.add(program.input_columns(), 8);
    for (auto size : program.block_sizes) h.add(size, 8);
    h.add(program.step_count(), 8);
    for (Instruction const& step : program.steps()) {
        GraphNode const& node = program.nodes[step.target];
        h.add(step.target, 4);
        h.add(static_cast<std::uint8_t>(node.op), 1);
        // Hashing the bits keeps 0.0 and -0.0 apart.
        h.add(std::bit_cast<std::uint64_t>(node.value), 8);
        h.add(node.slot, 4);
        auto operands = program.operands(step.target);
        // Absent operands are fed as no_node, so each step adds 4+1+8+4+12 = 29 bytes whatever its
        // arity.
        for (std::size_t p = 0; p < 3; ++p) h.add(p < operands.size() ? operands[p] : no_node, 4);
    }
    for (std::uint32_t id : program.outputs) h.add(id, 4);
    return h.value();
}

std::vector<KernelRecord> collect_kernels(Equation const& eq, KernelSlots const& slots) {
    std::vector<KernelRecord> records;
    jit::Compiler const* compiler = process_compiler();
    if (!compiler) return records;
    jit::Options const request = jit::request_options(eq.options);
    // Only a back end that compiles hands a compiler to its requests.
    if (request.backend != jit::Backend::COMPILE && request.backend != jit::Backend::ADAPT) return records;
    // Internal kinds are rebuilt on first use and never stored.
    for (unsigned want = 0; want < want_count; ++want) {
        auto const& current = slots[want].current;
        if (!current || !current->kernel) continue;
        jit::Kernel const& kernel = *current->kernel;
        if (!kernel.object || kernel.object->empty()) continue;
        KernelRecord record;
        record.want = static_cast<std::uint8_t>(want);
        if (kernel.symbol) record.symbol = kernel.symbol->text;
        record.host = compiler->host_identity();
        record.digest = fingerprint(*current->graph);
        // adopt_stored compares against the request's options, so those are stored rather than
        // eq.options.
        record.codegen = request.codegen;
        record.code = *kernel.object;
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace vek::rt
