// The kernel lifecycle of one equation: when a slot compiles, what a finished
// compilation installs, how the adaptive back end counts, and which stored
// kernels a slot adopts.

#include "kernels/kernel_slot.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>

#include "../private_cache_home.hpp"
#include "eval/interpreter.hpp"
#include "graph/derivatives.hpp"

namespace vek::rt {
namespace {

using jit::Backend;

/// (1 - x)^2 + 100 (y - x^2)^2 and sin(x) * y, as a fresh equation.
Equation two_outputs(jit::Options const& options, double valley_scale = 100.0) {
    auto arena = std::make_shared<Arena>();
    auto x = arena->symbol("x"), y = arena->symbol("y");
    auto sub = [&](std::uint32_t a, std::uint32_t b) {
        return arena->apply(Op::add, a, arena->apply(Op::neg, b));
    };
    auto square = [&](std::uint32_t a) { return arena->apply(Op::mul, a, a); };
    auto valley = arena->apply(Op::mul, arena->constant_node(valley_scale), square(sub(y, square(x))));
    auto f = arena->apply(Op::add, square(sub(arena->constant_node(1.0), x)), valley);
    auto g = arena->apply(Op::mul, arena->apply(Op::sin, x), y);
    Equation eq = make_equation(arena, {f, g});
    eq.options = options;
    return eq;
}

jit::Options backend(Backend b, std::uint64_t points = 1000) {
    jit::Options o;
    o.backend = b;
    o.points = points;
    return o;
}

KernelSlot& slot_of(KernelSlots& slots, Want want) { return slots[static_cast<unsigned>(want)]; }

/// Whether the slot started compiling: a tiny program's compilation may have
/// finished, and been installed, by the time obtain returns.
bool compiling(KernelSlots& slots, Want want) {
    return slot_of(slots, want).pending_since != std::chrono::steady_clock::time_point{};
}

/// Obtains the slot, waits for its compilation, then obtains again (which harvests it).
std::shared_ptr<CompiledProgram const> finished(Equation& eq, KernelSlots& slots, Want want) {
    obtain(eq, slots, want);
    if (slot_of(slots, want).pending.valid()) slot_of(slots, want).pending.wait();
    return obtain(eq, slots, want);
}

/// The kernel's Jacobian at 11 points equals the interpreter's bit for bit.
void expect_kernel_numbers(CompiledProgram const& compiled) {
    ASSERT_TRUE(compiled.usable());
    Program const& p = *compiled.graph;
    std::size_t const n = 11;
    std::vector<std::vector<double>> in(p.input_columns(), std::vector<double>(n));
    for (std::size_t k = 0; k < in.size(); ++k)
        for (std::size_t j = 0; j < n; ++j) in[k][j] = 0.37 * double(j) - 1.1 * double(k) - 0.5;
    auto results = [&](std::vector<std::vector<double>>& columns,
                       std::array<std::vector<double*>, 3>& blocks) {
        columns.assign(p.outputs.size(), std::vector<double>(n));
        for (unsigned k = 0, i = 0; k < 3; ++k)
            for (std::size_t e = 0; e < p.block(k).second; ++e) blocks[k].push_back(columns[i++].data());
    };
    std::vector<double const*> inputs;
    for (auto& c : in) inputs.push_back(c.data());
    std::vector<std::vector<double>> kernel_out, oracle_out;
    std::array<std::vector<double*>, 3> kernel_blocks, oracle_blocks;
    results(kernel_out, kernel_blocks);
    results(oracle_out, oracle_blocks);
    compiled.kernel->entry(inputs.data(), kernel_blocks[0].data(), kernel_blocks[1].data(),
                           kernel_blocks[2].data(), n);
    run_points(p, inputs, {oracle_blocks[0], oracle_blocks[1], oracle_blocks[2]}, n);
    for (std::size_t i = 0; i < kernel_out.size(); ++i)
        for (std::size_t j = 0; j < n; ++j)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(kernel_out[i][j]),
                      std::bit_cast<std::uint64_t>(oracle_out[i][j]))
                << "output " << i << " row " << j;
}

class KernelSlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!process_compiler()) GTEST_SKIP() << "no compiler on this host";
    }
};

TEST_F(KernelSlotTest, CompileInstallsTheKernelOnceItIsReady) {
    Equation eq = two_outputs(backend(Backend::COMPILE));
    KernelSlots slots;
    auto first = obtain(eq, slots, Want::Jacobian);
    EXPECT_TRUE(slot_of(slots, Want::Jacobian).pending.valid() || first->usable());
    auto installed = finished(eq, slots, Want::Jacobian);
    EXPECT_EQ(installed->level, 1) << "the default codegen level";
    EXPECT_EQ(installed->graph, first->graph) << "the program is built once";
    EXPECT_FALSE(slot_of(slots, Want::Jacobian).pending.valid());
    expect_kernel_numbers(*installed);
}

TEST_F(KernelSlotTest, FewExpectedPointsBuildOneLaneKernels) {
    for (std::uint64_t points : {0, 1, 7, 8, 1000}) {
        Equation eq = two_outputs(backend(Backend::COMPILE, points));
        KernelSlots slots;
        auto compiled = finished(eq, slots, Want::Value);
        ASSERT_TRUE(compiled->usable());
        if (points < 8)
            EXPECT_EQ(compiled->kernel->lanes, 1u) << points << " points";
        else
            EXPECT_GT(compiled->kernel->lanes, 1u) << points << " points";
        EXPECT_EQ(eq.options.codegen.lanes.width_, 0u) << "the equation's own record is not changed";
    }
}

// warm_points 100: 60 and 39 points start nothing; the call whose point
// reaches 100 starts the compilation and is itself interpreted.
TEST_F(KernelSlotTest, AdaptStartsCompilingInTheCallThatReachesTheThreshold) {
    jit::Options options = backend(Backend::ADAPT);
    options.warm_points = 100;
    Equation eq = two_outputs(options);
    KernelSlots slots;
    KernelSlot& slot = slot_of(slots, Want::Gradient);
    for (std::uint64_t points : {60, 39}) {
        obtain(eq, slots, Want::Gradient, points);
        EXPECT_FALSE(slot.pending.valid());
        EXPECT_FALSE(slot.decided);
    }
    obtain(eq, slots, Want::Gradient);
    EXPECT_FALSE(slot.pending.valid()) << "calls without points count nothing";
    auto reaching = obtain(eq, slots, Want::Gradient, 1);
    EXPECT_TRUE(slot.pending.valid());
    EXPECT_TRUE(slot.decided);
    EXPECT_FALSE(reaching->usable());
    EXPECT_EQ(slot.points_seen, 100u);
    auto installed = finished(eq, slots, Want::Gradient);
    expect_kernel_numbers(*installed);
    obtain(eq, slots, Want::Gradient, 500);
    EXPECT_EQ(slot.points_seen, 100u) << "a decided slot counts no more";
}

TEST_F(KernelSlotTest, AdaptWithoutThresholdCompilesAtOnce) {
    jit::Options options = backend(Backend::ADAPT);
    options.warm_points = 0;
    Equation eq = two_outputs(options);
    KernelSlots slots;
    obtain(eq, slots, Want::Value);
    EXPECT_TRUE(slot_of(slots, Want::Value).pending.valid());
    EXPECT_TRUE(finished(eq, slots, Want::Value)->usable());
}

// A compilation that is still running, or that failed, leaves the slot on
// the interpreter; a failure is not retried.
TEST_F(KernelSlotTest, SlowOrFailedCompilationsKeepTheInterpreter) {
    Equation eq = two_outputs(backend(Backend::COMPILE));
    KernelSlots slots;
    finished(eq, slots, Want::Value);
    KernelSlot& slot = slot_of(slots, Want::Jacobian);
    slot.current = std::make_shared<CompiledProgram const>(CompiledProgram{
        std::make_shared<Program const>(build_program(eq, Want::Jacobian)), nullptr, std::nullopt, 0});
    std::promise<jit::KernelResult> running;
    slot.pending = running.get_future().share();
    slot.pending_level = 1;
    EXPECT_FALSE(obtain(eq, slots, Want::Jacobian)->usable());
    EXPECT_TRUE(slot.pending.valid()) << "still running";

    running.set_value(jit::JitFailure{errc::jit_lookup, "no such symbol"});
    auto after = obtain(eq, slots, Want::Jacobian);
    EXPECT_FALSE(after->usable());
    EXPECT_FALSE(slot.pending.valid());
    obtain(eq, slots, Want::Jacobian);
    EXPECT_FALSE(slot.pending.valid()) << "not retried";
}

TEST_F(KernelSlotTest, ACompilationThatThrowsReportsItOnEveryObtain) {
    Equation eq = two_outputs(backend(Backend::INTERPRET));
    KernelSlots slots;
    obtain(eq, slots, Want::Value);
    std::promise<jit::KernelResult> broken;
    broken.set_exception(std::make_exception_ptr(std::bad_alloc()));
    slot_of(slots, Want::Value).pending = broken.get_future().share();
    EXPECT_THROW(obtain(eq, slots, Want::Value), std::bad_alloc);
    EXPECT_THROW(obtain(eq, slots, Want::Value), std::bad_alloc);
    reset_slots(slots);
    EXPECT_NO_THROW(obtain(eq, slots, Want::Value));
}

// A finished kernel replaces an installed one only when built at a higher level.
TEST_F(KernelSlotTest, OnlyAHigherLevelReplacesAnInstalledKernel) {
    Equation eq = two_outputs(backend(Backend::COMPILE));
    KernelSlots slots;
    auto installed = finished(eq, slots, Want::Value);
    ASSERT_TRUE(installed->usable());
    jit::Kernel other = *installed->kernel;
    other.symbol = std::make_shared<jit::KernelSymbol const>(jit::KernelSymbol{"another"});
    struct Case {
        std::uint8_t level;
        bool replaces;
    };
    for (Case c : {Case{1, false}, Case{0, false}, Case{3, true}}) {
        std::promise<jit::KernelResult> done;
        done.set_value(other);
        slot_of(slots, Want::Value).pending = done.get_future().share();
        slot_of(slots, Want::Value).pending_level = c.level;
        auto now = obtain(eq, slots, Want::Value);
        EXPECT_EQ(now->kernel->symbol->text == "another", c.replaces) << "level " << int(c.level);
        EXPECT_EQ(now->level, c.replaces ? 3 : 1);
    }
}

// A kernel comes quick first. The points it evaluates make it hot; the full
// kernel is then compiled and replaces it at the same level, while a sweep
// that still holds the quick one keeps running it.
TEST_F(KernelSlotTest, AHotQuickKernelGivesWayToTheFullOne) {
    jit::Options options = backend(Backend::COMPILE);
    options.hot_points = 100;
    Equation eq = two_outputs(options);
    KernelSlots slots;
    KernelSlot& slot = slot_of(slots, Want::Jacobian);
    auto quick = finished(eq, slots, Want::Jacobian);
    ASSERT_TRUE(quick->usable());
    EXPECT_EQ(quick->kernel->tier, jit::Tier::quick);
    obtain(eq, slots, Want::Jacobian, 99);
    obtain(eq, slots, Want::Jacobian);
    EXPECT_FALSE(slot.pending.valid()) << "99 points are not hot";
    obtain(eq, slots, Want::Jacobian, 1);
    ASSERT_TRUE(slot.pending.valid()) << "the hundredth point starts the full kernel";
    slot.pending.wait();
    auto full = obtain(eq, slots, Want::Jacobian, 1000);
    ASSERT_TRUE(full->usable());
    EXPECT_EQ(full->kernel->tier, jit::Tier::full);
    EXPECT_EQ(full->level, quick->level);
    EXPECT_EQ(full->graph, quick->graph);
    EXPECT_NE(full->kernel->symbol->text, quick->kernel->symbol->text);
    EXPECT_FALSE(slot.pending.valid()) << "a full kernel is final";
    expect_kernel_numbers(*full);
    expect_kernel_numbers(*quick);
}

// Which tier comes first: full at once with hot_points 0, or when the levels
// are O0 anyway (nothing better would come of compiling again).
TEST_F(KernelSlotTest, TheFirstKernelsTierFollowsHotPointsAndLevels) {
    struct Case {
        std::uint64_t hot_points;
        jit::Level opt, codegen;
        jit::Tier first;
    };
    for (Case c : {Case{1000, jit::Level::O3, jit::Level::O1, jit::Tier::quick},
                   Case{0, jit::Level::O3, jit::Level::O1, jit::Tier::full},
                   Case{1000, jit::Level::O0, jit::Level::O0, jit::Tier::full},
                   Case{1000, jit::Level::O2, jit::Level::O0, jit::Tier::quick}}) {
        jit::Options options = backend(Backend::COMPILE);
        options.hot_points = c.hot_points;
        options.codegen.opt_level = c.opt;
        options.codegen.codegen_level = c.codegen;
        Equation eq = two_outputs(options);
        KernelSlots slots;
        auto first = finished(eq, slots, Want::Value);
        ASSERT_TRUE(first->usable());
        EXPECT_EQ(first->kernel->tier, c.first) << c.hot_points << " hot points, O" << int(c.opt) << "/O"
                                                << int(c.codegen);
        expect_kernel_numbers(*first);
    }
}

class StoredKernels : public KernelSlotTest {
protected:
    /// The records of an equation whose Value and Jacobian kernels compiled.
    std::vector<KernelRecord> compiled_records(jit::Options const& options, double valley_scale = 100.0) {
        Equation eq = two_outputs(options, valley_scale);
        KernelSlots slots;
        for (Want w : {Want::Value, Want::Jacobian}) finished(eq, slots, w);
        return collect_kernels(eq, slots);
    }
};

TEST_F(StoredKernels, CollectedRecordsDescribeTheirKernels) {
    jit::Options options = backend(Backend::COMPILE, 3);
    auto records = compiled_records(options);
    ASSERT_EQ(records.size(), 2u);
    Equation eq = two_outputs(options);
    for (auto const& r : records) {
        EXPECT_EQ(r.host, process_compiler()->host_identity());
        EXPECT_EQ(r.digest, fingerprint(build_program(eq, Want(r.want))));
        EXPECT_EQ(r.codegen, jit::request_options(options).codegen) << "lanes after the lanes rule";
        EXPECT_FALSE(r.code.empty());
    }
    EXPECT_EQ(records[0].want, 0);
    EXPECT_EQ(records[1].want, 1);

    jit::Options interpret = options;
    interpret.backend = Backend::INTERPRET;
    Equation plain = two_outputs(interpret);
    KernelSlots slots;
    obtain(plain, slots, Want::Value);
    EXPECT_TRUE(collect_kernels(plain, slots).empty());
}

TEST_F(StoredKernels, AMatchingRecordIsAdoptedWithoutCompiling) {
    jit::Options options = backend(Backend::COMPILE);
    auto records = compiled_records(options);
    Equation eq = two_outputs(options);
    KernelSlots slots;
    slots.loaded = records;
    auto adopted = obtain(eq, slots, Want::Jacobian);
    EXPECT_TRUE(adopted->usable());
    EXPECT_TRUE(slot_of(slots, Want::Jacobian).decided);
    EXPECT_FALSE(slot_of(slots, Want::Jacobian).pending.valid());
    expect_kernel_numbers(*adopted);
    // The records hold the quick kernels that came first; one adopted still
    // gives way to the full kernel once hot.
    EXPECT_EQ(adopted->kernel->tier, jit::Tier::quick);
    eq.options.hot_points = 10;
    obtain(eq, slots, Want::Jacobian, 10);
    ASSERT_TRUE(slot_of(slots, Want::Jacobian).pending.valid());
    EXPECT_EQ(finished(eq, slots, Want::Jacobian)->kernel->tier, jit::Tier::full);
}

// Changed object code is never run: the record is ignored, the program is
// compiled afresh and the equation evaluates correctly.
TEST_F(StoredKernels, ChangedCodeIsIgnoredAndRecompiled) {
    jit::Options options = backend(Backend::COMPILE);
    auto records = compiled_records(options);
    for (auto& r : records) r.code[r.code.size() / 2] ^= std::byte{0x5a};
    Equation eq = two_outputs(options);
    KernelSlots slots;
    slots.loaded = records;
    obtain(eq, slots, Want::Jacobian);
    EXPECT_TRUE(compiling(slots, Want::Jacobian)) << "compiling instead";
    expect_kernel_numbers(*finished(eq, slots, Want::Jacobian));
}

// Of two matching records the first is taken; if it does not load, the slot
// compiles rather than try the next.
TEST_F(StoredKernels, TheFirstMatchingRecordDecides) {
    jit::Options options = backend(Backend::COMPILE);
    auto records = compiled_records(options);
    KernelRecord good = records[1], broken = records[1];
    broken.code.back() ^= std::byte{1};
    struct Case {
        std::vector<KernelRecord> loaded;
        bool adopted;
    };
    for (Case const& c : {Case{{good, broken}, true}, Case{{broken, good}, false}}) {
        Equation eq = two_outputs(options);
        KernelSlots slots;
        slots.loaded = c.loaded;
        bool usable = obtain(eq, slots, Want::Jacobian)->usable();
        EXPECT_EQ(usable && !compiling(slots, Want::Jacobian), c.adopted);
    }
}

TEST_F(StoredKernels, RecordsForOtherOptionsKindsOrHostsAreNotAdopted) {
    jit::Options options = backend(Backend::COMPILE);
    KernelRecord jacobian = compiled_records(options)[1];
    auto changed = [&](auto change) {
        KernelRecord r = jacobian;
        change(r);
        return r;
    };
    KernelRecord const others[] = {
        changed([](KernelRecord& r) { r.codegen.contract = false; }),
        changed([](KernelRecord& r) { r.want = 6; }),
        changed([](KernelRecord& r) { r.host += "+other"; }),
        changed([](KernelRecord& r) { ++r.digest; }),
        changed([](KernelRecord& r) { r.code.clear(); }),
    };
    for (KernelRecord const& r : others) {
        Equation eq = two_outputs(options);
        KernelSlots slots;
        slots.loaded = {r};
        EXPECT_FALSE(obtain(eq, slots, Want::Jacobian)->usable());
        EXPECT_TRUE(slot_of(slots, Want::Jacobian).pending.valid());
    }
}

// A file may carry a record of another program of the same shape, sealed by
// this very user, under this program's fingerprint: its code computes the
// other program, so it is not run.
TEST_F(StoredKernels, ARecordOfAnotherProgramIsNotAdoptedWhateverItsFieldsSay) {
    jit::Options options = backend(Backend::COMPILE);
    Equation eq = two_outputs(options);
    std::uint64_t const digest = fingerprint(build_program(eq, Want::Jacobian));
    KernelRecord swapped = compiled_records(options, 99.0)[1];
    ASSERT_NE(swapped.digest, digest);
    swapped.digest = digest;

    KernelSlots slots;
    slots.loaded = {swapped};
    EXPECT_FALSE(obtain(eq, slots, Want::Jacobian)->usable());
    EXPECT_TRUE(slot_of(slots, Want::Jacobian).pending.valid()) << "compiling instead";
    expect_kernel_numbers(*finished(eq, slots, Want::Jacobian));
}

// The adaptive rule: a large program pays for its compilation long before a
// small one does; warm_points is the latest start whatever the cost; faster
// compilations seen in the process bring the start forward.
TEST(AdaptRule, CompilingPaysOnceTheInterpretersExtraWorkExceedsTheCompileCost) {
    struct Case {
        std::uint64_t points, steps, warm;
        double scale;
        bool pays;
        char const* why;
    };
    constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    Case const cases[] = {
        {0, 1'000'000, never, 1.0, false, "nothing evaluated yet"},
        {60'000, 10, never, 1.0, false, "a small program costs the interpreter little"},
        {60'000, 10, 60'000, 1.0, true, "warm_points is the latest start"},
        {0, 10, 0, 1.0, true, "warm_points 0 compiles at once"},
        {10'000, 100'000, never, 1.0, false, "a large program, not yet"},
        {60'000, 100'000, never, 1.0, true, "a large program, well past its compile cost"},
        {10'000, 100'000, never, 0.1, true, "ten times faster compilations pay ten times sooner"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(compiling_pays(c.points, c.steps, c.warm, c.scale), c.pays) << c.why;
    // Fewer points pay for more steps: the saving grows with steps as fast as
    // the per-step part of the cost, and the fixed part is shared.
    auto first_paying = [](std::uint64_t steps) {
        std::uint64_t points = 1;
        while (!compiling_pays(points, steps, std::numeric_limits<std::uint64_t>::max(), 1.0)) points *= 2;
        return points;
    };
    EXPECT_GT(first_paying(1'000), first_paying(100'000));
}

TEST(KernelSlot, InterpretNeverConsultsTheCompiler) {
    Equation eq = two_outputs(backend(Backend::INTERPRET));
    KernelSlots slots;
    auto compiled = obtain(eq, slots, Want::Jvp, 1000);
    EXPECT_FALSE(compiled->usable());
    EXPECT_FALSE(slot_of(slots, Want::Jvp).pending.valid());
    EXPECT_EQ(slot_of(slots, Want::Jvp).points_seen, 0u);
}

}  // namespace
}  // namespace vek::rt
