// From a program to its kernel's modules: the layout of the output blocks,
// KernelModules (the segments spread over modules of about equal weight),
// and each module as the emitter builds it (codegen_emitter.hpp).

#include "runtime/jit/codegen.hpp"

#include <fmt/format.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/jit/codegen_emitter.hpp"
#include "runtime/jit/llvm_compat.hpp"
#include "runtime/jit/repeats.hpp"
#include "runtime/jit/segments.hpp"

namespace vek::jit::detail {

using rt::Program;

BlockLayout block_layout(Program const& program) {
    // Same reading as the program's own block(): sizes are clipped to what is
    // left, and all ones means the rest of the list.
    BlockLayout layout;
    std::size_t total = program.outputs.size(), start = 0;
    for (unsigned k = 0; k < 3; ++k) {
        std::uint64_t size = program.block_sizes[k];
        std::size_t left = total - start;
        layout.start[k] = start;
        layout.size[k] = size == rt::rest_of_outputs
                             ? left
                             : static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        start += layout.size[k];
    }
    return layout;
}

KernelShape shape_of(Program const& program) {
    BlockLayout layout = block_layout(program);
    return {program.input_columns(), layout.size[0], layout.size[1], layout.size[2]};
}

namespace {

/// Whether each lane's sin and cos are libm's scalar functions, so that a
/// sin and a cos of one operand may share one sincos (runtime/sine_pairs).
/// glibc's vector variants and core/vector_maths have no pair form of the
/// same bits.
bool pairs_sines(KernelPlan const& plan) { return !plan.vector_maths && (plan.lanes == 1 || !plan.libmvec); }

/// What a segment costs to emit and compile, in steps: a straight run each
/// of its steps, a loop its body once and its table (a few words a row,
/// where a step is dozens of instructions' worth of IR and machine code).
std::size_t emitted_weight(SegmentPlan const& segments, std::uint32_t s) {
    auto [first, last] = segments.ranges[s];
    if (segments.loop_of[s] == Repeats::none) return last - first;
    Repeat const& repeat = segments.repeats.repeats[segments.loop_of[s]];
    return repeat.cone + repeat.instances() / 16;
}

}  // namespace

void Emitter::emit(std::uint32_t first, std::uint32_t last, bool kernel) {
    // The scratch comes back as it was lent, all null, so that a thread
    // emitting many modules clears only what each of them touched.
    if (value_.size() != program_.nodes.size()) value_.assign(program_.nodes.size(), nullptr);
    struct Clear {
        Emitter& e;
        ~Clear() {
            for (auto id : e.touched_) e.value_[id] = nullptr;
            e.touched_.clear();
        }
    } clear{*this};
    // A segment that a kernel in another part calls is external; alone in
    // one module it stays internal, so that nothing else is exported.
    bool shared = !kernel || first != 0 || last != segments_.ranges.size();
    std::vector<llvm::Function*> segments;
    for (std::uint32_t s = first; s < last; ++s)
        segments.push_back(segments_.loop_of[s] != Repeats::none ? emit_loop(s, shared) : emit_segment(s, shared));
    if (!kernel) return;
    std::vector<llvm::Function*> all;
    for (std::uint32_t s = 0; s < segments_.ranges.size(); ++s)
        all.push_back(s >= first && s < last ? segments[s - first] : declare_segment(s));
    emit_kernel(all);
}

llvm::Function* Emitter::new_function(std::string const& name, llvm::FunctionType* type, bool internal) {
    auto* f = llvm::Function::Create(
        type, internal ? llvm::Function::InternalLinkage : llvm::Function::ExternalLinkage, name, module_);
    f->addFnAttr(llvm::Attribute::NoUnwind);
    if (!plan_.cpu.empty()) f->addFnAttr("target-cpu", plan_.cpu);
    if (!plan_.features.empty()) f->addFnAttr("target-features", plan_.features);
    // Without this, x86 splits vectors wider than its preferred 256 bits even
    // where the processor has 512-bit registers.
    f->addFnAttr("min-legal-vector-width", std::to_string(64 * lanes_));
    if (internal) f->addFnAttr(llvm::Attribute::NoInline);
    return f;
}

std::variant<KernelModules, JitFailure> KernelModules::plan(Program const& program, KernelPlan const& plan,
                                                            llvm::DataLayout const& layout,
                                                            llvm::Triple const& triple, std::string module_id) {
    auto segments = std::make_shared<SegmentPlan>();
    try {
        *segments = plan_segments(program, std::max<std::size_t>(1, plan.segment_steps), plan.repeat_steps,
                                  plan.repeat_crossing, pairs_sines(plan));
    } catch (Malformed const& m) {
        return JitFailure{errc::jit_module, m.what};
    }
    KernelModules modules;
    modules.program_ = &program;
    modules.plan_ = plan;
    modules.layout_.emplace(layout);
    modules.triple_ = triple;
    modules.module_id_ = std::move(module_id);

    // Modules of about equal weight: as many as the plan's parts, or more
    // when that would put more than `module_steps` steps in one.
    auto count = static_cast<std::uint32_t>(segments->ranges.size());
    std::vector<std::size_t> weights(count);
    for (std::uint32_t s = 0; s < count; ++s) {
        weights[s] = emitted_weight(*segments, s);
        modules.emitted_steps_ += weights[s];
    }
    std::size_t bound = std::max<std::size_t>(1, plan.module_steps);
    std::size_t wanted = std::max<std::size_t>({1, plan.parts, (modules.emitted_steps_ + bound - 1) / bound});
    wanted = std::min<std::size_t>(wanted, std::max(1u, count));
    modules.first_.push_back(0);
    std::size_t done = 0, in_module = 0;
    for (std::uint32_t s = 0; s < count; ++s) {
        // Module k ends where the running weight reaches k / wanted of the
        // total; with equal weights, that is an even share of the segments.
        std::size_t k = modules.first_.size();
        if (in_module > 0 && k < wanted && done * wanted >= modules.emitted_steps_ * k) {
            modules.first_.push_back(s);
            modules.largest_module_ = std::max(modules.largest_module_, in_module);
            in_module = 0;
        }
        done += weights[s];
        in_module += weights[s];
    }
    modules.largest_module_ = std::max(modules.largest_module_, in_module);
    modules.first_.push_back(count);
    modules.segments_ = std::move(segments);
    return modules;
}

std::variant<KernelPart, JitFailure> KernelModules::emit(std::size_t m, EmitScratch& scratch) const {
    KernelPart part{std::make_unique<llvm::LLVMContext>(), nullptr};
    part.module = std::make_unique<llvm::Module>(fmt::format("{}.{}", module_id_, m), *part.context);
    part.module->setDataLayout(*layout_);
    compat::set_triple(*part.module, triple_);
    try {
        Emitter(*part.module, *program_, plan_, *segments_, scratch).emit(first_[m], first_[m + 1], m == 0);
    } catch (Malformed const& e) {
        return JitFailure{errc::jit_module, e.what};
    }
    std::string problems;
    llvm::raw_string_ostream out(problems);
    if (llvm::verifyModule(*part.module, &out)) return JitFailure{errc::jit_verify, out.str()};
    return part;
}

}  // namespace vek::jit::detail
