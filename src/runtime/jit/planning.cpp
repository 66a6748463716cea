// What a compilation chooses before it emits anything: the resolved options
// (lanes, levels, vector library), the kernel's plan (loops, streaming
// threshold, segment and module sizes, parts) and the memory it claims.
// Each choice is made from the program, the options and the host, with the
// measurements behind it.

#include "runtime/jit/planning.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/jit/engine.hpp"
#include "runtime/jit/memory.hpp"
#include "runtime/jit/pool.hpp"
#include "runtime/jit/repeats.hpp"

namespace vek::jit::detail {

namespace {

/// Steps per step on the longest dependency path: how many steps of one chunk
/// the processor can work on at once.
double parallelism(rt::Program const& program) {
    std::vector<std::uint32_t> depth(program.nodes.size(), 0);
    std::uint32_t deepest = 1;
    for (rt::Instruction const& step : program.steps()) {
        if (step.target >= depth.size()) continue;
        std::uint32_t d = 0;
        auto after = [&](std::uint64_t id) {
            if (id < depth.size()) d = std::max(d, depth[id]);
        };
        if (step.fused()) {
            for (std::uint64_t id : {step.mul_a, step.mul_b, step.addend}) after(id);
        } else {
            for (std::uint64_t id : program.operands(step.target)) after(id);
        }
        depth[step.target] = d + 1;
        deepest = std::max(deepest, d + 1);
    }
    return static_cast<double>(program.step_count()) / deepest;
}

/// Parts for a large kernel: one per hardware thread that nothing else wants
/// now, from the count of runnable threads the system reports (which
/// includes this one), at most four. VEK_COMPILE_PARTS fixes the number
/// (still at most the hardware threads), for tests and measurements that
/// must not depend on the machine's load.
unsigned free_threads() {
    unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    if (char const* fixed = std::getenv("VEK_COMPILE_PARTS"))
        return std::clamp(static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)), 1u, hardware);
    unsigned runnable = 1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        double averages[3];
        unsigned total = 0;
        if (std::fscanf(f, "%lf %lf %lf %u/%u", &averages[0], &averages[1], &averages[2], &runnable, &total) != 5)
            runnable = 1;
        std::fclose(f);
    }
    return CompilePool::parts_for(hardware, runnable);
}

/// Most steps in one segment of a full kernel. The full code generator's
/// cost per step grows with the segment (the register allocator above all,
/// around the libm helper calls): an arrowhead gradient of 7,000 steps took
/// 270 us per step in segments of 1,024 steps, 113 in segments of 256, and
/// ran no slower. The fast one of quick kernels is linear in the segment,
/// which stays at 1,024 steps there (fewer calls between segments).
constexpr std::size_t full_segment_steps = 256;

/// Programs up to this many steps keep straight-line code wherever a loop
/// would run slower.
constexpr std::size_t straight_steps = 131072;

/// Which repeated shapes become loops (find_repeats). A loop compiles a
/// shape once (0.7 to 7 us per step instead of 9 to 36), but its body passes
/// every value that crosses to other code through memory, where
/// straight-line code keeps most in registers: a chained gradient's quick
/// kernel ran 2.8 to 3.7 times slower looped. Closed shapes (n outputs
/// sin(x[i])) cross nothing and ran 0.7 to 1.4 times straight-line's time.
/// So a quick kernel, whose compile time is what the first compiled result
/// waits for, loops closed shapes at every size and every shape past
/// `straight_steps`; a full kernel, built in the background once hot, stays
/// straight-line up to `straight_steps` (up to 130 us per step) and loops
/// every shape past it, where straight-line compilation would take minutes.
/// VEK_KERNEL_LOOPS=0 keeps every kernel straight-line, for measurements
/// that compare the two; VEK_KERNEL_LOOPS=1 loops every shape in every kernel.
void choose_loops(rt::Program const& program, KernelPlan& plan) {
    std::string_view setting = std::getenv("VEK_KERNEL_LOOPS") ? std::getenv("VEK_KERNEL_LOOPS") : "";
    bool const big = program.step_count() > straight_steps;
    plan.repeat_crossing = setting == "1" || big;
    plan.repeat_steps = setting == "0" || (setting != "1" && !plan.quick && !big) ? 0 : loop_min_steps;
}

/// See module_steps().
constexpr std::size_t module_steps_default = std::size_t{1} << 16;

/// Programs up to this many steps may be built four registers wide.
constexpr std::size_t widest_steps = 4096;

/// Programs of more steps are spread over parts that compile side by side.
constexpr std::size_t parts_steps = 16384;

/// Most emitted steps in one module of a large kernel (KernelModules): what
/// one compile thread holds as IR, machine code in the making and object at
/// any time. VEK_MODULE_STEPS sets another bound, for tests and measurements.
std::size_t module_steps() {
    if (char const* set = std::getenv("VEK_MODULE_STEPS"))
        return std::max<std::size_t>(1, std::strtoull(set, nullptr, 10));
    return module_steps_default;
}

}  // namespace

/// Unstated lanes: one vector register of the host, or four when the program
/// is nearly one long chain of dependent steps. A chain waits for each
/// step's result; four registers per value give the processor four
/// independent chains to interleave. Four registers also make four times the
/// machine code, so larger programs stay one register wide and compile in
/// time linear in their size.
///
/// A quick kernel is built at O0 throughout: no optimisation pipeline (the
/// program is straight-line code that lowering already simplified, so the
/// pipeline finds little in it) and LLVM's fast instruction selection and
/// register allocation, several times cheaper per step than the full code
/// generator.
CodegenOptions Engine::resolve(CodegenOptions codegen, rt::Program const& program, Tier tier) const {
    unsigned lanes = codegen.lanes.width_;
    if (lanes == 0) {
        bool chain = program.step_count() <= widest_steps && parallelism(program) < 2.0;
        lanes = chain ? 4 * host_.natural_lanes : host_.natural_lanes;
    }
    codegen.lanes.width_ = std::min(lanes, max_lanes);
    if (tier == Tier::quick) {
        codegen.opt_level = Level::O0;
        codegen.codegen_level = Level::O0;
    }
    // SLEEF stays as asked: whether the program's functions go through
    // core/vector_maths is the program's own record.
    if (codegen.veclib == VecLib::SLEEF) return codegen;
    bool vector_maths = codegen.veclib != VecLib::NONE && host_.libmvec;
    codegen.veclib = vector_maths ? VecLib::LIBMVEC : VecLib::NONE;
    return codegen;
}

/// The plan of the program's kernel under the resolved options, with the
/// streaming threshold its digest was made with.
KernelPlan Engine::plan_kernel(rt::Program const& program, CodegenOptions const& codegen,
                               std::string const& symbol, std::uint64_t stream) const {
    KernelPlan plan{symbol,    codegen.lanes.width_, codegen.veclib == VecLib::LIBMVEC, host_.libmvec_width,
                    host_.cpu, host_.features};
    plan.vector_maths = program.vector_maths;
    plan.quick = codegen.codegen_level == Level::O0;
    plan.stream_bytes = stream;
    choose_loops(program, plan);
    if (!plan.quick) plan.segment_steps = full_segment_steps;
    if (program.step_count() > parts_steps) plan.parts = free_threads();
    plan.module_steps = module_steps();
    return plan;
}

/// Results of one call from which a full kernel streams them (non-temporal
/// stores, emit_streaming): past what the caches keep of a batch, where every
/// result line would otherwise be read from memory before it is written.
/// Below it the results are left in the caches for whoever reads them next.
/// On the Rosenbrock-100 gradient (100 outputs, one thread) streaming took up
/// to a fifth longer at 8 MB of results, about as long at 16 to 24 MB and far
/// less from 40 MB on. A threaded sweep hands each worker chunks of a quarter
/// of its share, so the threshold per call sits at the low end of the range.
constexpr std::uint64_t stream_bytes_default = std::uint64_t{16} << 20;

/// The streaming threshold of a kernel: none for quick kernels (the fast
/// instruction selector has no non-temporal store). VEK_STREAM_STORES=0 never
/// streams and VEK_STREAM_STORES=1 streams calls of any size, for tests and
/// measurements that compare the two.
std::uint64_t stream_bytes(CodegenOptions const& codegen) {
    if (codegen.codegen_level == Level::O0) return 0;
    std::string_view setting = std::getenv("VEK_STREAM_STORES") ? std::getenv("VEK_STREAM_STORES") : "";
    if (setting == "0") return 0;
    if (setting == "1") return 1;
    return stream_bytes_default;
}

// What a compilation holds, in bytes: rough figures from the chained
// Rosenbrock and arrowhead kernels of 10^5 and 10^6 symbols (programs of 1 to
// 21 million steps). Planning (checks, repeats, emission order, segments and
// crossing slots) keeps several arrays of 4 to 8 bytes per step and node; a
// module's IR took about 640 bytes per emitted step, and its machine code in
// the making takes more; object code came to 30 to 40 bytes per emitted
// step, held three times over (the objects or their bundle, the sealed copy
// a kernel keeps by default, and the linked code).
constexpr std::uint64_t planning_bytes_per_step = 64;
constexpr std::uint64_t module_bytes_per_step = 1024;
constexpr std::uint64_t object_bytes_per_step = 3 * 40;

std::uint64_t planning_bytes(rt::Program const& program) {
    return planning_bytes_per_step * std::max<std::uint64_t>(program.step_count(), program.nodes.size());
}

/// The modules' share: the objects, and on each thread the per-node scratch
/// of its emitter and the largest module.
std::uint64_t compiling_bytes(rt::Program const& program, KernelModules const& modules, std::size_t threads) {
    std::uint64_t per_thread = sizeof(void*) * program.nodes.size() + module_bytes_per_step * modules.largest_module();
    return object_bytes_per_step * modules.emitted_steps() + threads * per_thread;
}

JitFailure too_large(rt::Program const& program, std::uint64_t needs) {
    constexpr std::uint64_t mib = 1 << 20;
    return JitFailure{errc::jit_module,
                      fmt::format("compiling {} steps would take about {} MiB, and {} MiB are left to this process",
                                  program.step_count(), needs / mib, memory_left() / mib)};
}

}  // namespace vek::jit::detail
