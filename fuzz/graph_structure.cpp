// Structure-aware fuzz target for graph files. An input is a payload, or a
// whole file as to_bytes (and so pickling) writes it, kernel records
// included. The mutator decodes it, changes one field of the image the way
// someone editing a file would (an operation, a constant, an operand, a
// Jacobian or Hessian entry, a colouring cell, a seed where a model value is
// read, the model node count, a root, a field of a kernel record, and for a
// whole file the format version: the current one or the older one still read)
// and encodes it again. The target frames the payload with a header that fits
// it — checksums and the model digest recomputed, as anyone can — so every
// mutation reaches the integrity check, the validation and the derivation
// check behind them.
//
// A file that is accepted must then compute exactly what its model computes:
// every kind of result of the loaded equation, evaluated at points sized from
// the equation (symbols, outputs), never from what its programs ask for,
// equals that of an equation rebuilt from the model nodes alone. It must
// keep its kernel records as written (an older version's are dropped: they
// were compiled from programs this build no longer makes), and what to_bytes
// would write for it must be read back to the same image. Anything else
// aborts; AddressSanitizer watches every read.
//
// Run with `make fuzz`; inputs that crash are kept as crash-* files.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "eval/interpreter.hpp"
#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"
#include "persist/graph_file.hpp"
#include "persist/payload.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using namespace vek;
using namespace vek::rt;

[[noreturn]] void violated(char const* invariant) {
    std::fprintf(stderr, "graph_structure: invariant violated: %s\n", invariant);
    std::abort();
}

void require(bool holds, char const* invariant) {
    if (!holds) violated(invariant);
}

// ---- the mutator -------------------------------------------------------

class Mutation {
public:
    Mutation(EquationImage& image, unsigned seed) : im_(image), rng_(seed) {}

    void apply() {
        if (im_.nodes.empty()) return;
        switch (pick(13)) {
            case 0: return change_op();
            case 1: return change_constant();
            case 2: return change_operand();
            case 3: return retarget(im_.jacobian.partial);
            case 4: return retarget_hessian();
            case 5: return seed_where_read();
            case 6: return change_coloring();
            case 7: im_.model_nodes += pick(2) ? 1u : static_cast<std::uint32_t>(-1); return;
            case 8: return retarget(im_.roots);
            case 9: im_.hessians.clear(); return;
            case 10: return change_record();
            case 11: return add_record();
            default: return append_node();
        }
    }

private:
    std::uint32_t pick(std::uint64_t below) {
        return below == 0 ? 0 : static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint64_t>(0, below - 1)(rng_));
    }
    std::uint32_t node() { return pick(im_.nodes.size()); }

    void change_op() {
        ArenaNode& n = im_.nodes[node()];
        unsigned const k = arity(n.op);
        // Another operation of the same arity keeps the node well formed.
        for (int tries = 0; tries < 8; ++tries) {
            auto op = static_cast<Op>(pick(op_count));
            if (arity(op) == k && op != Op::var) {
                n.op = op;
                return;
            }
        }
    }

    void change_constant() {
        static constexpr double values[] = {0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e308, -1e-308, INFINITY, -INFINITY, NAN};
        for (ArenaNode& n : im_.nodes)
            if (n.op == Op::constant && pick(3) == 0) {
                n.value = values[pick(std::size(values))];
                return;
            }
    }

    void change_operand() {
        std::uint32_t const i = node();
        ArenaNode& n = im_.nodes[i];
        if (arity(n.op) == 0 || i == 0) return;
        std::uint32_t* operands[] = {&n.a, &n.b, &n.c};
        *operands[pick(arity(n.op))] = pick(i);
    }

    void retarget(std::vector<std::uint32_t>& list) {
        if (!list.empty()) list[pick(list.size())] = node();
    }

    void retarget_hessian() {
        if (im_.hessians.empty()) return;
        HessianPlan& plan = im_.hessians[pick(im_.hessians.size())];
        retarget(pick(2) ? plan.compressed : plan.partial);
    }

    void seed_where_read() {
        im_.nodes.push_back(ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, pick(3)});
        std::uint32_t const seed = static_cast<std::uint32_t>(im_.nodes.size() - 1);
        std::vector<std::uint32_t>* lists[] = {&im_.jacobian.partial, &im_.roots,
                                               im_.hessians.empty() ? &im_.roots : &im_.hessians[0].compressed};
        std::vector<std::uint32_t>& list = *lists[pick(3)];
        if (!list.empty()) list[pick(list.size())] = seed;
    }

    void change_coloring() {
        if (im_.hessians.empty()) return;
        Coloring& c = im_.hessians[pick(im_.hessians.size())].coloring;
        std::vector<std::uint64_t>* parts[] = {&c.color, &c.scatter, &c.cell};
        std::vector<std::uint64_t>& part = *parts[pick(3)];
        if (!part.empty()) part[pick(part.size())] = pick(2) ? no_entry : pick(part.size() + 1);
    }

    // A kernel record is opaque to the reader: any want within range, any
    // names, digest, options and code bytes are kept as they are.
    void change_record() {
        if (im_.objects.empty()) return add_record();
        KernelRecord& r = im_.objects[pick(im_.objects.size())];
        switch (pick(7)) {
            case 0: r.want = static_cast<std::uint8_t>(pick(9)); return;
            case 1: r.digest ^= std::uint64_t{1} << pick(64); return;
            case 2: r.codegen.contract = !r.codegen.contract; return;
            case 3: r.host.push_back('x'); return;
            case 4: r.symbol = pick(2) ? std::string() : r.symbol + "0"; return;
            case 5:
                if (!r.code.empty()) r.code[pick(r.code.size())] ^= std::byte{0x40};
                return;
            default: im_.objects.erase(im_.objects.begin() + pick(im_.objects.size())); return;
        }
    }

    void add_record() {
        KernelRecord r;
        r.want = static_cast<std::uint8_t>(pick(7));
        r.symbol = "vek_kernel";
        r.host = "fuzz";
        r.digest = rng_();
        r.code.resize(pick(64));
        for (auto& b : r.code) b = static_cast<std::byte>(pick(256));
        im_.objects.push_back(std::move(r));
    }

    void append_node() {
        std::uint32_t const count = static_cast<std::uint32_t>(im_.nodes.size());
        auto op = static_cast<Op>(pick(op_count));
        ArenaNode n{op, no_node, no_node, no_node, 0.0, 0};
        if (op == Op::var || op == Op::seed || op == Op::constant) {
            n.op = Op::constant;
            n.value = 3.0;
        }
        std::uint32_t* operands[] = {&n.a, &n.b, &n.c};
        for (unsigned p = 0; p < arity(n.op); ++p) *operands[p] = pick(count);
        im_.nodes.push_back(n);
        if (pick(2)) retarget(im_.jacobian.partial);
    }

    EquationImage& im_;
    std::mt19937_64 rng_;
};

// ---- the oracle --------------------------------------------------------

// The equation a file's model describes: its symbols, its first model_nodes
// nodes and its roots, and nothing the file derived.
Equation rebuilt_model(EquationImage const& image) {
    auto arena = std::make_shared<Arena>();
    arena->nodes.assign(image.nodes.begin(), image.nodes.begin() + image.model_nodes);
    arena->names = image.symbols;
    arena->rebuild_name_nodes();
    arena->rebuild_hash_index();
    return make_equation(std::move(arena), image.roots);
}

// Input columns a kind of result reads, from the equation alone.
std::uint64_t columns(Equation const& eq, Want want) {
    std::uint64_t const n = eq.symbol_names.size(), m = eq.outputs.size();
    switch (want) {
        case Want::Hvp:
        case Want::Jvp: return 2 * n;
        case Want::Vjp: return n + m;
        default: return n;
    }
}

// Equal numbers, any NaN equal to any other. The sign of a zero may differ:
// the arena takes +0 and -0 constants for one node, so a file whose arena
// holds a -0 constant beyond its model gives -0 where a fresh arena's
// structural zero is +0.
bool same_number(double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; }

std::vector<double> results(Equation& eq, Want want, std::span<double const> point) {
    Program const program = build_program(eq, want);
    require(program.input_columns() == point.size(), "a program reads exactly the columns its equation has");
    std::vector<double> values(program.nodes.size());
    evaluate_point(program, values, point);
    std::vector<double> outputs(program.outputs.size());
    gather_outputs(program, values, outputs);
    return outputs;
}

std::vector<double> hessians(Equation& eq, std::span<double const> point) {
    std::vector<HessianPlan> const& plans = hessian_plans(eq);
    Program const& tape = hessian_tape(eq);
    require(tape.input_columns() == point.size(), "the Hessian tape reads one column per symbol");
    std::size_t const n = eq.symbol_names.size(), m = plans.size();
    std::vector<double> out(m + m * n + m * n * n);
    std::span<double> all(out);
    evaluate_hessian_tape(tape, plans, point, {all.first(m), all.subspan(m, m * n), all.subspan(m + m * n)});
    return out;
}

void same_results(std::vector<double> const& loaded, std::vector<double> const& model) {
    require(loaded.size() == model.size(), "a loaded equation has its model's result shape");
    for (std::size_t i = 0; i < loaded.size(); ++i)
        require(same_number(loaded[i], model[i]), "a loaded equation computes what its model computes");
}

void compare_with_model(EquationImage const& image) {
    Equation loaded = from_image(image).equation;
    Equation model = rebuilt_model(image);
    for (Want want : {Want::Value, Want::Gradient, Want::Jacobian, Want::Hessian, Want::Vjp, Want::Jvp, Want::Hvp}) {
        if (want == Want::Hvp && loaded.outputs.size() != 1) continue;
        std::vector<double> point(columns(loaded, want));
        for (std::size_t k = 0; k < point.size(); ++k) point[k] = 0.75 - 0.375 * static_cast<double>(k % 5);
        same_results(results(loaded, want, point), results(model, want, point));
    }
    std::vector<double> point(loaded.symbol_names.size(), 0.625);
    same_results(hessians(loaded, point), hessians(model, point));
}

// A whole file starts with the container's magic; anything else is a payload.
bool is_whole_file(std::span<std::byte const> bytes) {
    static constexpr unsigned char magic[] = {0x89, 'V', 'E', 'K'};
    return bytes.size() >= sizeof magic && std::memcmp(bytes.data(), magic, sizeof magic) == 0;
}

// A whole file's version and payload; the payload is the input itself otherwise.
struct Input {
    std::uint32_t version = graph_version;
    std::span<std::byte const> payload;
    bool whole = false;
};

std::optional<Input> read_input(std::span<std::byte const> bytes) {
    if (!is_whole_file(bytes)) return Input{graph_version, bytes, false};
    auto unpacked = detail::Container::unpack(bytes, graph_tag);
    if (!unpacked) return std::nullopt;
    return Input{unpacked->header.version, unpacked->payload, true};
}

// The file's bytes as anyone can make them: header fields that fit the
// payload, checksums holding, at the given version.
std::vector<std::byte> framed(EquationImage const& image, std::span<std::byte const> payload, std::uint32_t version) {
    detail::FileHeader header = graph_header(image);
    header.version = version;
    return detail::Container::pack(graph_tag, header, payload);
}

void check_records(EquationImage const& accepted, EquationImage const& written, std::uint32_t version) {
    if (is_current_graph_version(version))
        require(accepted.objects == written.objects, "a current file keeps its kernel records as written");
    else
        require(accepted.objects.empty(), "an older file's kernel records are dropped");
}

// What to_bytes writes for the loaded equation reads back to the same image.
void check_round_trip(EquationImage const& accepted) {
    std::vector<std::byte> again = pack_graph_file(accepted);
    auto reread = check_graph_bytes(again);
    require(reread.has_value(), "what an accepted file writes is accepted");
    require(reread->header.version == graph_header(accepted).version, "files are written at the current version");
    require(encode_payload(reread->image) == encode_payload(accepted), "a written file reads back unchanged");
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    std::span<std::byte const> const bytes(reinterpret_cast<std::byte const*>(data), size);
    auto input = read_input(bytes);
    if (!input) return LLVMFuzzerMutate(data, size, max_size);
    auto decoded = decode_payload(input->payload);
    if (!decoded) return LLVMFuzzerMutate(data, size, max_size);
    EquationImage image = std::move(decoded).value();
    std::uint32_t version = input->version;
    Mutation(image, seed).apply();
    if (input->whole && seed % 16 == 0) version = is_current_graph_version(version) ? oldest_graph_version : graph_header(image).version;
    std::vector<std::byte> out = encode_payload(image);
    if (input->whole) out = framed(image, out, version);
    if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::span<std::byte const> const bytes(reinterpret_cast<std::byte const*>(data), size);
    auto input = read_input(bytes);
    if (!input) return 0;
    auto decoded = decode_payload(input->payload);
    if (!decoded) return 0;
    // A whole file is framed again, so that a mutation of its payload is
    // not stopped by the checksums and the digest.
    auto file = check_graph_bytes(framed(decoded.value(), input->payload, input->version));
    if (!file) {
        require(file.code() == errc::bad_archive || file.code() == errc::archive_corrupt,
                "a refusal is bad_archive or archive_corrupt");
        return 0;
    }
    check_records(file->image, decoded.value(), input->version);
    check_round_trip(file->image);
    compare_with_model(file->image);
    return 0;
}
