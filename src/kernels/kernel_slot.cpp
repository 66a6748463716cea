#include "kernels/kernel_slot.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <variant>

#include "graph/derivatives.hpp"

namespace vek::rt {
namespace {

using jit::Backend;

/// What one obtain works with: the options with the lanes rule applied, and
/// the compiler when the back end compiles and the process has one.
struct KernelRequest {
    jit::Options options;
    jit::Compiler const* compiler = nullptr;

    explicit KernelRequest(jit::Options const& equation_options)
        : options(jit::request_options(equation_options)) {
        if (options.backend == Backend::COMPILE || options.backend == Backend::ADAPT)
            compiler = process_compiler();
    }
    bool adapt() const { return options.backend == Backend::ADAPT; }
};

// The adaptive back end's cost model, in nanoseconds. A step costs the
// interpreter about this much more per point than it costs a kernel (batch
// mode runs a gradient step in about 1.9 ns, a kernel in 0.4; a single
// interpreted point pays a little more per step, so this errs on the late
// side there). A compilation is expected to cost a fixed part (module,
// pipeline and linking set-up) and a part per step, those of the quick tier
// that ADAPT waits for, both scaled by what this process's compilations have
// shown (see `note_compile_time`).
constexpr double interpreter_ns_saved_per_step_point = 1.4;
constexpr double compile_ns_fixed = 20.0e6;
constexpr double compile_ns_per_step = 20.0e3;

/// Observed over expected compile time, the least seen by this process: a
/// compilation is noticed finished only at the next obtain after it ends, so
/// an observation can only overstate its cost, and the least is the fairest.
std::atomic<double> compile_speed_scale{1.0};

double expected_compile_ns(std::uint64_t steps) {
    return compile_ns_fixed + compile_ns_per_step * static_cast<double>(steps);
}

void note_compile_time(std::chrono::steady_clock::duration took, std::uint64_t steps) {
    double ratio = std::chrono::duration<double, std::nano>(took).count() / expected_compile_ns(steps);
    double known = compile_speed_scale.load(std::memory_order_relaxed);
    while (ratio < known && !compile_speed_scale.compare_exchange_weak(known, ratio, std::memory_order_relaxed)) {
    }
}

/// A kernel comes quick first, so that the first compiled result does not wait
/// for the optimiser; with `hot_points` 0 the full one is built at once.
void start_compilation(KernelSlot& slot, KernelRequest const& request) {
    bool at_once = request.options.hot_points == 0;
    slot.pending_since = std::chrono::steady_clock::now();
    slot.pending = request.compiler->compile_async(slot.current->graph, request.options,
                                                   at_once ? jit::Tier::full : jit::Tier::quick);
    slot.pending_level = static_cast<std::uint8_t>(request.options.codegen.codegen_level);
    slot.tiered = at_once;
}

/// Whether the slot holds a quick kernel whose points `tier_up` still counts.
bool counts_towards_tier_up(KernelSlot const& slot) {
    auto const& current = *slot.current;
    return !slot.tiered && current.usable() && current.kernel->tier == jit::Tier::quick;
}

/// Counts the points an installed quick kernel evaluates; once they reach
/// `hot_points`, the full kernel is compiled in the background, and the quick
/// one serves until it is installed. Sweeps that hold the quick kernel
/// finish with it: a slot publishes the full one as a new whole.
void tier_up(KernelSlot& slot, KernelRequest const& request, std::uint64_t npoints) {
    auto const& current = *slot.current;
    if (!request.compiler || !counts_towards_tier_up(slot) || slot.pending.valid()) return;
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - slot.quick_points;
    slot.quick_points += std::min(npoints, room);
    if (slot.quick_points < request.options.hot_points) return;
    slot.pending = request.compiler->compile_async(current.graph, request.options, jit::Tier::full);
    slot.pending_since = {};  // not what the adaptive rule waits for: not timed
    slot.pending_level = static_cast<std::uint8_t>(request.options.codegen.codegen_level);
    slot.tiered = true;
}

/// The first loaded record made for this kind, program, host and code
/// generation options, adopted if the compiler accepts its object code.
bool adopt_stored(KernelSlot& slot, std::vector<KernelRecord> const& loaded, Want want,
                  KernelRequest const& request) {
    if (loaded.empty()) return false;
    Program const& program = *slot.current->graph;
    std::uint64_t digest = fingerprint(program);
    std::string const& host = request.compiler->host_identity();
    for (KernelRecord const& record : loaded) {
        if (record.want != static_cast<std::uint8_t>(want) || record.digest != digest ||
            record.host != host || !(record.codegen == request.options.codegen) || record.code.empty())
            continue;
        auto adopted = request.compiler->adopt(record.code, record.symbol, program, request.options.codegen);
        auto* kernel = std::get_if<jit::Kernel>(&adopted);
        if (!kernel || !kernel->entry) return false;
        auto const& current = *slot.current;
        slot.current = std::make_shared<CompiledProgram const>(
            CompiledProgram{current.graph, current.kernel_graph, std::move(*kernel),
                            static_cast<std::uint8_t>(record.codegen.codegen_level)});
        slot.decided = true;
        return true;
    }
    return false;
}

/// Whether a slot built now may hold a lean program: its first caller reads
/// only the slot form, and no kernel is compiled or adopted from the program
/// straight away (adopting compares the whole program's fingerprint).
bool builds_lean(KernelSlots const& slots, KernelRequest const& request, Reach reach) {
    return reach == Reach::one_point && slots.loaded.empty() && request.options.backend != Backend::COMPILE;
}

void install_program(KernelSlot& slot, Program program) {
    auto shared = std::make_shared<Program const>(std::move(program));
    slot.current = std::make_shared<CompiledProgram const>(CompiledProgram{shared, shared, std::nullopt, 0});
}

/// Replaces a lean program with the whole one, before a use that needs it.
void make_whole(Equation& eq, KernelSlot& slot, Want want) {
    if (slot.current && slot.current->graph->lean()) install_program(slot, build_program(eq, want));
}

void build_slot(Equation& eq, KernelSlots& slots, Want want, KernelRequest const& request, Reach reach) {
    KernelSlot& slot = slots[static_cast<unsigned>(want)];
    bool const lean = builds_lean(slots, request, reach);
    install_program(slot, lean ? build_point_program(eq, want) : build_program(eq, want));
    if (!request.compiler) return;
    if (adopt_stored(slot, slots.loaded, want, request)) return;
    if (request.options.backend == Backend::COMPILE) start_compilation(slot, request);
}

/// Installs a finished compilation; true when one was taken. An exception the
/// compilation ended with propagates and stays pending, so that every later
/// obtain reports it again.
bool harvest(KernelSlot& slot) {
    if (!slot.pending.valid() || slot.pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    jit::KernelResult const& result = slot.pending.get();
    if (auto const* kernel = std::get_if<jit::Kernel>(&result); kernel && kernel->entry) {
        if (slot.pending_since != std::chrono::steady_clock::time_point{})
            note_compile_time(std::chrono::steady_clock::now() - slot.pending_since,
                              slot.current->graph->step_count());
        auto const& current = *slot.current;
        // The same level replaces a quick kernel with a full one.
        if (!current.usable() || current.level < slot.pending_level ||
            (current.level == slot.pending_level && kernel->tier > current.kernel->tier))
            slot.current = std::make_shared<CompiledProgram const>(
                CompiledProgram{current.graph, current.kernel_graph, *kernel, slot.pending_level});
    }
    slot.pending = {};
    return true;
}

}  // namespace

// Compiling pays once the interpreter has spent, beyond what a kernel would
// have, what the compilation costs: the work seen so far (points of every
// call times the program's steps) stands in for the work still to come, so an
// equation that stops being called wastes at most about one compilation's
// worth, and one that keeps being called loses at most that much before its
// kernel comes.
bool compiling_pays(std::uint64_t points_seen, std::uint64_t steps, std::uint64_t warm_points, double scale) {
    if (points_seen >= warm_points) return true;
    double saved = static_cast<double>(points_seen) * static_cast<double>(steps) * interpreter_ns_saved_per_step_point;
    return saved >= scale * expected_compile_ns(steps);
}

double compile_time_scale() { return compile_speed_scale.load(std::memory_order_relaxed); }

jit::Compiler const* process_compiler() {
    // Made once, under the static-initialisation guard; a failure is final.
    static std::variant<jit::Compiler, jit::JitFailure> const compiler = jit::Compiler::create();
    return std::get_if<jit::Compiler>(&compiler);
}

std::shared_ptr<CompiledProgram const> obtain(Equation& eq, KernelSlots& slots, Want want,
                                              std::uint64_t npoints, Reach reach) {
    KernelSlot& slot = slots[static_cast<unsigned>(want)];
    if (reach == Reach::any) make_whole(eq, slot, want);
    // A built slot with nothing pending and nothing left to count or decide
    // returns what it holds: the steps below would change nothing, and the
    // request they build (a copy of the options) is most of a one-point
    // call's cost.
    // A quick kernel's points are counted here too, short of the call that
    // makes it hot, which goes on to start the full kernel.
    if (slot.current && !slot.pending.valid() && (eq.options.backend != Backend::ADAPT || slot.decided)) {
        if (!counts_towards_tier_up(slot)) return slot.current;
        if (npoints < eq.options.hot_points - std::min(slot.quick_points, eq.options.hot_points)) {
            slot.quick_points += npoints;
            return slot.current;
        }
    }
    KernelRequest request(eq.options);

    bool counted = false;
    if (npoints > 0 && request.compiler && request.adapt() && !slot.decided) {
        std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - slot.points_seen;
        slot.points_seen += std::min(npoints, room);
        counted = true;
    }
    bool built = false;
    if (!slot.current) {
        build_slot(eq, slots, want, request, reach);
        built = true;
    }
    bool harvested = harvest(slot);
    // The call whose points make compiling pay starts the compilation and is
    // itself still interpreted.
    if ((built || harvested || counted) && request.adapt() && !slot.decided &&
        compiling_pays(slot.points_seen, slot.current->graph->step_count(), request.options.warm_points)) {
        if (request.compiler) {
            make_whole(eq, slot, want);
            start_compilation(slot, request);
        }
        slot.decided = true;
    }
    tier_up(slot, request, npoints);
    return slot.current;
}

void reset_slots(KernelSlots& slots) {
    for (KernelSlot& slot : slots) slot = KernelSlot{};
}

}  // namespace vek::rt
