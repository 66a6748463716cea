// The JIT against the interpreter, its oracle: kernels give the interpreter's
// numbers bit for bit (libm per lane), or within glibc's stated accuracy
// with its vector functions; object code is adopted only with this user's
// seal; the cache directory saves the second compilation.

#include "runtime/jit/jit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <thread>

#include "../../all_ops_arena.hpp"
#include "../../private_cache_home.hpp"
#include "eval/interpreter.hpp"
#include "runtime/program.hpp"
#include "runtime/jit/pool.hpp"
#include "runtime/jit/repeats.hpp"
#include "runtime/jit/seal.hpp"

namespace vek::jit {
namespace {

using rt::Arena;
using rt::ArenaNode;
using rt::Op;
using rt::Program;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The interpreter's special values plus the edges of the libm functions:
// overflow of exp, the large-argument paths of sin and tan, the domain edges
// of asin, acosh and atanh, subnormals.
constexpr double special[] = {0.0,   -0.0,   1.0,  -1.0,    0.5,      -2.5,   3.0,
                              nan,   inf,    -inf, 1e300,   4.9e-324, -0.75,  2.0,
                              710.0, -745.5, 1e22, -1e-310, 0.999,    1.0001, std::numbers::pi / 2,
                              1e-8};
constexpr std::size_t special_count = std::size(special);

/// Same bits, except that any two NaNs count as equal (IEEE leaves the NaN an
/// operation on NaNs returns open, and so does LLVM).
bool same_value(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
           (std::isnan(a) && std::isnan(b));
}

/// Distance in units in the last place; 0 for two NaNs, "infinite" when only one is.
double ulps(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0.0 : inf;
    auto ordered = [](double v) {
        auto bits = std::bit_cast<std::int64_t>(v);
        return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
    };
    __int128 difference = static_cast<__int128>(ordered(a)) - ordered(b);
    return static_cast<double>(difference < 0 ? -difference : difference);
}

KernelShape shape_of(Program const& p) {
    return {p.input_columns(), p.block(0).second, p.block(1).second, p.block(2).second};
}

/// The all-operations arena with the special values of this file as inputs.
struct Corpus : rt::test::AllOpsArena {
    std::shared_ptr<Program const> program(bool contract) const {
        return std::make_shared<Program const>(lower(arena, block0, block1, block2, {}, contract));
    }

    /// x and y run through all pairs of special values; the other columns
    /// through shifted copies, so that neighbouring lanes differ.
    static double input(std::size_t column, std::size_t row) {
        switch (column) {
            case 0: return special[row % special_count];
            case 1: return special[(row / special_count + row) % special_count];
            default: return special[(row * (column + 2) + column) % special_count];
        }
    }
};

/// Input and result columns of one call; every result column has a guard row
/// past the last point that a kernel must not write.
class Columns {
public:
    static constexpr double guard = 123456.0;

    Columns(Program const& program, std::size_t npoints)
        : npoints_(npoints), inputs_(program.input_columns()) {
        for (std::size_t k = 0; k < inputs_.size(); ++k)
            for (std::size_t j = 0; j < npoints; ++j) inputs_[k].push_back(Corpus::input(k, j));
        for (unsigned k = 0; k < 3; ++k)
            results_[k].assign(program.block(k).second, std::vector<double>(npoints + 1, guard));
        for (auto& column : inputs_) input_ptrs_.push_back(column.data());
        for (unsigned k = 0; k < 3; ++k)
            for (auto& column : results_[k]) result_ptrs_[k].push_back(column.data());
    }

    void run(Kernel const& kernel) {
        kernel.entry(input_ptrs_.data(), result_ptrs_[0].data(), result_ptrs_[1].data(),
                     result_ptrs_[2].data(), npoints_);
    }
    void interpret(Program const& program, bool batch = false) {
        (batch ? rt::run_batch_mode : rt::run_point_mode)(
            program, input_ptrs_, {result_ptrs_[0], result_ptrs_[1], result_ptrs_[2]}, npoints_);
    }
    std::vector<double> flat() const {
        std::vector<double> all;
        for (auto const& block : results_)
            for (auto const& column : block) all.insert(all.end(), column.begin(), column.begin() + npoints_);
        return all;
    }
    bool guards_intact() const {
        for (auto const& block : results_)
            for (auto const& column : block)
                if (std::bit_cast<std::uint64_t>(column[npoints_]) != std::bit_cast<std::uint64_t>(guard))
                    return false;
        return true;
    }

private:
    std::size_t npoints_;
    std::vector<std::vector<double>> inputs_;
    std::array<std::vector<std::vector<double>>, 3> results_;
    std::vector<double const*> input_ptrs_;
    std::array<std::vector<double*>, 3> result_ptrs_;
};

class Jit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto made = Compiler::create();
        ASSERT_TRUE(std::holds_alternative<Compiler>(made)) << std::get<JitFailure>(made).message;
        compiler_ = new Compiler(std::get<Compiler>(std::move(made)));
    }
    static void TearDownTestSuite() {
        delete compiler_;
        compiler_ = nullptr;
    }

    static Kernel compile(std::shared_ptr<Program const> program, Options options = {}, Tier tier = Tier::full) {
        KernelResult result = compiler_->compile_async(std::move(program), options, tier).get();
        if (auto* f = std::get_if<JitFailure>(&result))
            ADD_FAILURE() << errc_name(f->code) << ": " << f->message;
        return std::holds_alternative<Kernel>(result) ? std::get<Kernel>(result) : Kernel{};
    }

    static Options with_lanes(unsigned lanes) {
        Options o;
        o.codegen.lanes.width_ = lanes;
        return o;
    }

    static Compiler* compiler_;
};
Compiler* Jit::compiler_ = nullptr;

/// Reports the first entry (output column, then row) where two runs' flat
/// results differ.
void expect_same_entries(std::vector<double> const& got, std::vector<double> const& expected,
                         std::size_t npoints, char const* got_name, char const* expected_name) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!same_value(got[i], expected[i])) {
            ADD_FAILURE() << "entry " << i / std::max<std::size_t>(1, npoints) << " row "
                          << i % std::max<std::size_t>(1, npoints) << ": " << got_name << " " << got[i]
                          << ", " << expected_name << " " << expected[i];
            return;
        }
}

/// Compares a kernel's results with the interpreter's (one point at a time,
/// or in batches) over `npoints` rows.
void expect_interpreter_numbers(Kernel const& kernel, Program const& program, std::size_t npoints,
                                bool batch = false) {
    ASSERT_NE(kernel.entry, nullptr);
    Columns jit(program, npoints), oracle(program, npoints);
    jit.run(kernel);
    oracle.interpret(program, batch);
    expect_same_entries(jit.flat(), oracle.flat(), npoints, "kernel", "interpreter");
    EXPECT_TRUE(jit.guards_intact()) << "a kernel wrote past the last point";
}

// Every operation, every special value pair, with and without fused steps,
// at every width and at point counts around the width: the remainder path
// must be as exact as the vector path.
TEST_F(Jit, KernelsGiveTheInterpreterNumbersBitForBit) {
    Corpus corpus;
    for (bool contract : {false, true}) {
        auto program = corpus.program(contract);
        for (unsigned lanes : {0u, 1u, 2u, 3u, 4u, 8u, 16u}) {
            Options options = with_lanes(lanes);
            options.codegen.contract = contract;
            Kernel kernel = compile(program, options);
            ASSERT_NE(kernel.entry, nullptr);
            unsigned width = kernel.lanes;
            EXPECT_EQ(width, lanes == 0 ? width : lanes);
            std::size_t counts[] = {
                0, 1, width - 1, width, width + 1, 2 * width + 3, special_count * special_count};
            for (std::size_t npoints : counts) {
                SCOPED_TRACE(testing::Message() << (contract ? "fused, " : "plain, ") << width << " lanes, "
                                                << npoints << " points");
                expect_interpreter_numbers(kernel, *program, npoints);
            }
        }
    }
}

/// A random program of `size` nodes over 6 symbols in which each node reads
/// the previous one and a random earlier one, with every `every`-th node an
/// output: large programs are cut into segments, and values cross them.
std::shared_ptr<Program const> random_program(std::size_t size, std::size_t every) {
    Arena arena;
    std::mt19937_64 random(11);
    std::vector<std::uint32_t> pool, outputs;
    for (char c : std::string("abcdef")) pool.push_back(arena.symbol(std::string(1, c)));
    Op const ops[] = {Op::add, Op::mul, Op::max, Op::min, Op::sin, Op::tanh, Op::hypot, Op::div, Op::select};
    std::uint32_t last = pool.back();
    while (arena.size() < size) {
        std::uint32_t other = pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
        Op op = ops[std::uniform_int_distribution<std::size_t>(0, std::size(ops) - 1)(random)];
        if (op == Op::select)
            last = arena.apply(op, arena.apply(Op::lt, last, other), other, last);
        else if (rt::arity(op) == 1)
            last = arena.apply(op, arena.apply(Op::add, last, other));
        else
            last = arena.apply(Op::tanh, arena.apply(op, last, other));
        pool.push_back(last);
        if (pool.size() % every == 0) outputs.push_back(last);
    }
    return std::make_shared<Program const>(lower(arena, outputs, {}, {}, {}, true));
}

// Thousands of steps and outputs: many segments, more crossing values and
// more padded-chunk scratch than fit on the kernel's stack; past 16,384
// steps, several parts. Quick kernels (no pipeline, fast instruction
// selection and register allocation) must be as exact as full ones.
TEST_F(Jit, LargeProgramsGiveTheInterpreterNumbers) {
    struct Case {
        std::size_t size;
        Tier tier;
    };
    for (Case c : {Case{12000, Tier::full}, Case{12000, Tier::quick}, Case{40000, Tier::quick}}) {
        auto program = random_program(c.size, 3);
        ASSERT_GT(program->step_count(), c.size / 2);
        ASSERT_GT(program->outputs.size(), c.size / 8);
        for (unsigned lanes : {1u, 8u}) {
            Kernel kernel = compile(program, with_lanes(lanes), c.tier);
            SCOPED_TRACE(testing::Message() << program->step_count() << " steps, " << lanes << " lanes, tier "
                                            << int(c.tier));
            expect_interpreter_numbers(kernel, *program, 2 * lanes + 5);
        }
    }
}

// With lanes unstated, a program that is one long chain of dependent steps
// is built four vector registers wide (the processor interleaves four
// chains), a wide program one register wide; both give the interpreter's
// numbers.
TEST_F(Jit, ChainsAreBuiltWiderThanWidePrograms) {
    Arena arena;
    auto x = arena.symbol("x"), y = arena.symbol("y");
    auto chain = x;
    for (int i = 0; i < 300; ++i)
        chain = arena.apply(Op::max, arena.apply(Op::add, arena.apply(Op::mul, chain, y), arena.constant_node(0.25)),
                            arena.apply(Op::neg, y));
    std::uint32_t chain_outputs[] = {chain};
    auto long_chain = std::make_shared<Program const>(lower(arena, chain_outputs, {}, {}, {}, true));
    Corpus corpus;
    auto wide = corpus.program(true);
    Kernel chained = compile(long_chain), spread = compile(wide);
    EXPECT_EQ(chained.lanes, 4 * spread.lanes);
    for (std::size_t npoints : {std::size_t{3}, std::size_t{chained.lanes} + 5}) {
        expect_interpreter_numbers(chained, *long_chain, npoints);
        expect_interpreter_numbers(spread, *wide, npoints);
    }
}

// x*y + z where x*y is not a double: one rounding, exactly as the interpreter.
TEST_F(Jit, FusedStepsRoundOnce) {
    Arena arena;
    auto x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    auto xy = arena.apply(Op::mul, x, y);
    std::uint32_t outs[] = {arena.apply(Op::add, xy, z), arena.apply(Op::add, z, arena.apply(Op::neg, xy))};
    auto program = std::make_shared<Program const>(lower(arena, outs, {}, {}, {}, true));
    Kernel kernel = compile(program, with_lanes(4));
    double const e = std::ldexp(1.0, -30);
    std::vector<double> cx(5, 1.0 + e), cy(5, 1.0 - e), cz(5, -1.0), sum(5), difference(5);
    double const* in[] = {cx.data(), cy.data(), cz.data()};
    double* out[] = {sum.data(), difference.data()};
    kernel.entry(in, out, nullptr, nullptr, 5);
    for (std::size_t j = 0; j < 5; ++j) {
        EXPECT_EQ(sum[j], -std::ldexp(1.0, -60));
        EXPECT_EQ(difference[j], -2.0 + std::ldexp(1.0, -60));
    }
}

// The pipeline and code generation settings change the code, never the numbers.
TEST_F(Jit, LevelsAndVectorisersKeepTheNumbers) {
    struct Setting {
        Level opt, codegen;
        bool slp, loop_vectorize;
    };
    Setting const settings[] = {{Level::O0, Level::O0, false, false}, {Level::O1, Level::O1, false, false},
                                {Level::O2, Level::O2, true, false},  {Level::O3, Level::O3, true, true},
                                {Level::O3, Level::O0, false, true},  {Level::O0, Level::O3, true, false}};
    Corpus corpus;
    auto program = corpus.program(true);
    for (Setting const& s : settings) {
        SCOPED_TRACE(testing::Message() << "opt O" << int(s.opt) << ", codegen O" << int(s.codegen)
                                        << ", slp " << s.slp << ", loop vectorizer " << s.loop_vectorize);
        Options options;
        options.codegen.opt_level = s.opt;
        options.codegen.codegen_level = s.codegen;
        options.codegen.slp = s.slp;
        options.codegen.loop_vectorize = s.loop_vectorize;
        expect_interpreter_numbers(compile(program, options), *program, 101);
    }
}

// glibc's vector functions are not libm's: they may differ by a few ulps
// (glibc documents at most 4). Measured per function over random arguments
// from each function's working range and the special values; the largest
// difference is printed and recorded in the test report.
TEST_F(Jit, VectorMathsStaysWithinGlibcAccuracy) {
    if (compiler_->host_identity().find(";libmvec") == std::string::npos)
        GTEST_SKIP() << "no libmvec on this host";
    Arena arena;
    auto x = arena.symbol("x"), y = arena.symbol("y");
    std::vector<std::uint32_t> outs;
    std::vector<Op> ops;
    for (unsigned op = unsigned(Op::sin); op <= unsigned(Op::erf); ++op)
        if (Op(op) != Op::sqrt) {
            outs.push_back(arena.apply(Op(op), x));
            ops.push_back(Op(op));
        }
    for (Op op : {Op::pow, Op::atan2, Op::hypot}) {
        outs.push_back(arena.apply(op, x, y));
        ops.push_back(op);
    }
    auto program = std::make_shared<Program const>(lower(arena, outs, {}, {}, {}, false));

    // Ranges that reach every function's interesting part: [-1, 1] for the
    // inverse functions, [1, 30] for acosh, wide ranges for the rest.
    std::size_t const npoints = 60000;
    std::vector<double> cx(npoints), cy(npoints);
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), wide(-40.0, 40.0), above(1.0, 30.0),
        tiny(-1e-3, 1e-3);
    for (std::size_t j = 0; j < npoints; ++j) {
        switch (j % 4) {
            case 0: cx[j] = unit(random); break;
            case 1: cx[j] = wide(random); break;
            case 2: cx[j] = above(random); break;
            default: cx[j] = tiny(random); break;
        }
        cy[j] = j % 3 == 0 ? unit(random) * 4.0 : wide(random) / 8.0;
        if (j < special_count * special_count) {
            cx[j] = special[j % special_count];
            cy[j] = special[j / special_count];
        }
    }
    for (unsigned lanes : {2u, 4u, 8u}) {
        Options options = with_lanes(lanes);
        options.codegen.veclib = VecLib::LIBMVEC;
        Kernel kernel = compile(program, options);
        ASSERT_NE(kernel.entry, nullptr);
        std::vector<std::vector<double>> got(outs.size(), std::vector<double>(npoints));
        std::vector<double*> out;
        for (auto& column : got) out.push_back(column.data());
        double const* in[] = {cx.data(), cy.data()};
        kernel.entry(in, out.data(), nullptr, nullptr, npoints);
        double worst = 0.0;
        std::string table;
        for (std::size_t i = 0; i < outs.size(); ++i) {
            double largest = 0.0;
            for (std::size_t j = 0; j < npoints; ++j) {
                double expected = ops[i] == Op::pow || ops[i] == Op::atan2 || ops[i] == Op::hypot
                                      ? rt::apply_binary(ops[i], cx[j], cy[j])
                                      : rt::apply_unary(ops[i], cx[j]);
                double d = ulps(got[i][j], expected);
                EXPECT_LE(d, 4.0) << rt::info(ops[i]).name << "(" << cx[j] << ", " << cy[j]
                                  << "): " << got[i][j] << " against libm's " << expected;
                largest = std::max(largest, d);
            }
            table += fmt::format(" {} {}", rt::info(ops[i]).name, largest);
            worst = std::max(worst, largest);
        }
        RecordProperty("max_ulps_lanes_" + std::to_string(lanes), std::to_string(worst));
        std::printf("libmvec, %u lanes: largest difference from libm %g ulps;%s\n", lanes, worst,
                    table.c_str());
    }
}

TEST_F(Jit, RetainedObjectCodeIsSealedAndAdoptable) {
    Corpus corpus;
    auto program = corpus.program(true);
    Options keep, drop;
    drop.retain_object = false;
    Kernel kept = compile(program, keep), dropped = compile(program, drop);
    ASSERT_TRUE(kept.object && dropped.object);
    EXPECT_FALSE(kept.object->empty());
    EXPECT_TRUE(dropped.object->empty());

    KernelResult adopted = compiler_->adopt(*kept.object, kept.symbol->text, *program, keep.codegen);
    ASSERT_TRUE(std::holds_alternative<Kernel>(adopted)) << std::get<JitFailure>(adopted).message;
    Kernel const& k = std::get<Kernel>(adopted);
    EXPECT_EQ(k.lanes, kept.lanes);
    EXPECT_EQ(*k.object, *kept.object) << "an adopted kernel keeps its code, so it can be stored again";
    expect_interpreter_numbers(k, *program, 37);
}

// Object code from anywhere else is refused before any of it is loaded:
// changed bytes (code or seal), a seal made for another symbol, another
// program of the same shape or other options, a seal under another key, no
// seal at all.
TEST_F(Jit, ForeignOrChangedObjectCodeIsRefused) {
    Corpus corpus;
    auto program = corpus.program(true);
    Options options;
    Kernel kernel = compile(program, options);
    std::vector<std::byte> const& sealed = *kernel.object;
    std::string const& symbol = kernel.symbol->text;

    auto flipped = [&](std::size_t at) {
        auto copy = sealed;
        copy[at] ^= std::byte{0x01};
        return copy;
    };
    // The same steps and shape, one constant changed: a swap that shape checks miss.
    auto changed = std::make_shared<Program>(*program);
    for (rt::GraphNode& node : changed->nodes)
        if (node.op == rt::Op::constant && node.value != 0.0) {
            node.value = -node.value;
            break;
        }
    ASSERT_EQ(shape_of(*changed).inputs, shape_of(*program).inputs);
    CodegenOptions uncontracted = options.codegen;
    uncontracted.contract = false;

    std::array<std::uint8_t, 32> other_key{};
    other_key[0] = 1;
    detail::ObjectSeal other(other_key);
    std::span<std::byte const> bare(sealed.data(), sealed.size() - 40);
    // The options as the compiler resolved them: the lanes it chose, no vector maths.
    CodegenOptions resolved = options.codegen;
    resolved.lanes.width_ = kernel.lanes;
    auto resealed = other.seal(
        bare, {compiler_->host_identity(), symbol, shape_of(*program), detail::computation_digest(*program, resolved)});
    ASSERT_TRUE(resealed);

    struct Case {
        char const* what;
        std::vector<std::byte> code;
        std::string symbol;
        Program const* program;
        CodegenOptions codegen;
    };
    Case const cases[] = {
        {"a changed code byte", flipped(sealed.size() / 3), symbol, program.get(), options.codegen},
        {"a changed tag byte", flipped(sealed.size() - 20), symbol, program.get(), options.codegen},
        {"another symbol", sealed, symbol + "x", program.get(), options.codegen},
        {"another program of the same shape", sealed, symbol, changed.get(), options.codegen},
        {"other code generation options", sealed, symbol, program.get(), uncontracted},
        {"another user's key", *resealed, symbol, program.get(), options.codegen},
        {"no seal", std::vector<std::byte>(bare.begin(), bare.end()), symbol, program.get(), options.codegen},
        {"nothing", {}, symbol, program.get(), options.codegen},
    };
    for (Case const& c : cases) {
        KernelResult result = compiler_->adopt(c.code, c.symbol, *c.program, c.codegen);
        ASSERT_TRUE(std::holds_alternative<JitFailure>(result)) << c.what;
        EXPECT_EQ(std::get<JitFailure>(result).code, errc::jit_object) << c.what;
    }
    EXPECT_TRUE(std::holds_alternative<Kernel>(compiler_->adopt(sealed, symbol, *program, options.codegen)))
        << "the untouched object opens, so each refusal above is the change it names";
}

TEST(JitSeal, KeyFileIsPrivate) {
    ASSERT_TRUE(detail::ObjectSeal::user().ready());
    auto path = detail::user_key_path();
    ASSERT_TRUE(path);
    auto status = std::filesystem::status(*path);
    EXPECT_EQ(std::filesystem::file_size(*path), 32u);
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A second compilation of the same program with the same options loads the
// object from the cache directory and runs no LLVM pass (time_passes prints
// nothing); a cache file someone changed is ignored, recompiled and replaced.
TEST_F(Jit, CacheDirectorySavesTheSecondCompilation) {
    auto dir = std::filesystem::path(std::getenv("XDG_CACHE_HOME")) / "objects";
    Corpus corpus;
    auto program = corpus.program(true);
    Options options;
    options.cache_dir = dir.string();
    options.time_passes = true;

    testing::internal::CaptureStderr();
    Kernel first = compile(program, options);
    std::string first_log = testing::internal::GetCapturedStderr();
    EXPECT_NE(first_log.find("machine code"), std::string::npos);
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);

    testing::internal::CaptureStderr();
    Kernel second = compile(program, options);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(second.symbol->text, first.symbol->text);
    expect_interpreter_numbers(second, *program, 29);

    auto bytes = std::filesystem::file_size(files[0]);
    {
        std::fstream f(files[0], std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(bytes / 2));
        f.put('\xcc');  // an int3 in the middle of someone's code
    }
    testing::internal::CaptureStderr();
    Kernel third = compile(program, options);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("machine code"), std::string::npos);
    expect_interpreter_numbers(third, *program, 29);

    testing::internal::CaptureStderr();
    compile(program, options);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "")
        << "the recompiled object replaced the changed file";
}

// A large program is spread over modules that compile side by side (one per
// free hardware thread, up to four; fixed here, as the machine's load would
// decide); its objects travel as one bundle, which is sealed, adopted and
// cached like a single object.
TEST_F(Jit, KernelsOfSeveralPartsAreKeptAdoptedAndCachedAsOne) {
    auto program = random_program(40000, 3);
    auto dir = std::filesystem::path(std::getenv("XDG_CACHE_HOME")) / "parts";
    Options options;
    options.cache_dir = dir.string();
    options.time_passes = true;
    ::setenv("VEK_COMPILE_PARTS", "4", 1);
    testing::internal::CaptureStderr();
    Kernel kernel = compile(program, options, Tier::quick);
    ::unsetenv("VEK_COMPILE_PARTS");
    std::string log = testing::internal::GetCapturedStderr();
    std::size_t parts = 0;
    for (auto at = log.find("machine code"); at != std::string::npos; at = log.find("machine code", at + 1)) ++parts;
    EXPECT_EQ(parts, std::clamp(std::thread::hardware_concurrency(), 1u, 4u)) << log;
    ASSERT_TRUE(kernel.object && !kernel.object->empty());
    expect_interpreter_numbers(kernel, *program, kernel.lanes + 3);

    KernelResult adopted = compiler_->adopt(*kernel.object, kernel.symbol->text, *program, options.codegen);
    ASSERT_TRUE(std::holds_alternative<Kernel>(adopted)) << std::get<JitFailure>(adopted).message;
    expect_interpreter_numbers(std::get<Kernel>(adopted), *program, kernel.lanes + 3);

    testing::internal::CaptureStderr();
    Kernel cached = compile(program, options, Tier::quick);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the second compilation loads the cached bundle";
    expect_interpreter_numbers(cached, *program, 2 * kernel.lanes + 1);
}

// A program of more steps than one module may hold is emitted and compiled
// a module at a time, each thread taking the next module not yet taken and
// freeing it before the next: with one thread or several, modules of either
// tier give the interpreter's numbers, and a thread with more modules than
// segments left still takes only what exists.
TEST_F(Jit, KernelsOfMoreModulesThanThreadsKeepTheNumbers) {
    auto program = random_program(40000, 3);
    struct Case {
        char const* threads;
        char const* module_steps;
        Tier tier;
    };
    for (Case c : {Case{"1", "3000", Tier::quick}, Case{"2", "3000", Tier::quick}, Case{"2", "1", Tier::quick},
                   Case{"2", "6000", Tier::full}}) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, modules of " << c.module_steps
                                        << " steps, tier " << int(c.tier));
        Options options = with_lanes(4);
        options.time_passes = true;
        ::setenv("VEK_COMPILE_PARTS", c.threads, 1);
        ::setenv("VEK_MODULE_STEPS", c.module_steps, 1);
        testing::internal::CaptureStderr();
        Kernel kernel = compile(program, options, c.tier);
        std::string log = testing::internal::GetCapturedStderr();
        ::unsetenv("VEK_COMPILE_PARTS");
        ::unsetenv("VEK_MODULE_STEPS");
        std::size_t modules = 0;
        for (auto at = log.find("machine code"); at != std::string::npos; at = log.find("machine code", at + 1))
            ++modules;
        std::size_t bound = std::stoul(c.module_steps);
        std::size_t segment_steps = c.tier == Tier::quick ? 1024 : 256;
        // Every module holds at least one segment and at most about the bound.
        std::size_t segments = (program->step_count() + segment_steps - 1) / segment_steps;
        EXPECT_GE(modules, std::min(segments, program->step_count() / (bound + segment_steps)));
        EXPECT_LE(modules, segments + 1);
        expect_interpreter_numbers(kernel, *program, 2 * kernel.lanes + 3);
    }
}

// A compilation that would not fit in the memory left to compilations is
// refused before it takes that memory, as a value: running out inside LLVM,
// which is built without exceptions, would leave its state broken. Refused
// when planning alone would not fit, and when planning fits but the modules
// would not; with the memory back, the same program compiles.
TEST_F(Jit, CompilationsThatWouldNotFitAreRefusedBeforeTheyStart) {
    auto program = random_program(40000, 3);
    for (char const* bytes : {"1048576", "10485760"}) {
        SCOPED_TRACE(testing::Message() << bytes << " bytes left");
        ::setenv("VEK_COMPILE_MEMORY", bytes, 1);
        KernelResult result = compiler_->compile_async(program, Options{}, Tier::quick).get();
        ::unsetenv("VEK_COMPILE_MEMORY");
        ASSERT_TRUE(std::holds_alternative<JitFailure>(result)) << "compiled in less memory than it takes";
        auto const& failure = std::get<JitFailure>(result);
        EXPECT_EQ(failure.code, errc::jit_module);
        EXPECT_NE(failure.message.find("MiB"), std::string::npos) << failure.message;
    }
    expect_interpreter_numbers(compile(program, Options{}, Tier::quick), *program, 11);
}

// Parts go to the hardware threads that other runnable threads leave free,
// the asking one among them: never more than the hardware has, nor four.
TEST(JitParts, FollowTheFreeHardwareThreads) {
    struct Case {
        unsigned hardware, runnable, parts;
    };
    for (Case c : {Case{2, 1, 2}, Case{2, 2, 1}, Case{2, 18, 1}, Case{8, 6, 3}, Case{16, 1, 4}, Case{1, 1, 1},
                   Case{4, 0, 4}})
        EXPECT_EQ(detail::CompilePool::parts_for(c.hardware, c.runnable), c.parts)
            << c.hardware << " hardware threads, " << c.runnable << " runnable";
}

// A quick kernel is built at O0 throughout and says so in its symbol, so that
// an adopted one is known to be quick too; a quick request whose levels are
// O0 anyway gives a full kernel. Both give the interpreter's numbers.
TEST_F(Jit, QuickKernelsAreMarkedAndAsExact) {
    Corpus corpus;
    auto program = corpus.program(true);
    struct Case {
        Level opt, codegen;
        Tier asked, got;
        char const* levels;
    };
    for (Case c : {Case{Level::O3, Level::O1, Tier::quick, Tier::quick, "_o00_"},
                   Case{Level::O3, Level::O1, Tier::full, Tier::full, "_o31_"},
                   Case{Level::O0, Level::O0, Tier::quick, Tier::full, "_o00_"},
                   Case{Level::O2, Level::O0, Tier::full, Tier::full, "_o20_"}}) {
        Options options;
        options.codegen.opt_level = c.opt;
        options.codegen.codegen_level = c.codegen;
        Kernel kernel = compile(program, options, c.asked);
        SCOPED_TRACE(kernel.symbol->text);
        EXPECT_EQ(kernel.tier, c.got);
        EXPECT_NE(kernel.symbol->text.find(c.levels), std::string::npos);
        expect_interpreter_numbers(kernel, *program, 2 * kernel.lanes + 3);
        KernelResult adopted = compiler_->adopt(*kernel.object, kernel.symbol->text, *program, options.codegen);
        ASSERT_TRUE(std::holds_alternative<Kernel>(adopted)) << std::get<JitFailure>(adopted).message;
        EXPECT_EQ(std::get<Kernel>(adopted).tier, c.got);
    }
}

// A program that refers to a value no earlier step computes, or to a column it
// does not have, is refused as a value, never compiled into a wild read.
TEST_F(Jit, MalformedProgramsFailAsValues) {
    Arena arena;
    auto x = arena.symbol("x");
    std::uint32_t outs[] = {arena.apply(Op::sin, x)};
    Program good = lower(arena, outs, {}, {}, {}, true);

    Program dropped_step = good;
    dropped_step.set_steps({good.steps().begin() + 1, good.steps().end()});
    Program bad_column = good;
    bad_column.nodes[x].slot = 7;
    Program bad_output = good;
    bad_output.outputs[0] = 1000;
    // Every step present, but the sin before the x it reads: the kernel emits
    // steps in an order of its own, which must not make this program valid.
    Program swapped = good;
    std::vector<vek::rt::Instruction> reordered = good.steps();
    std::swap(reordered[0], reordered[1]);
    swapped.set_steps(std::move(reordered));
    for (Program const* p : {&dropped_step, &bad_column, &bad_output, &swapped}) {
        KernelResult r = compiler_->compile_async(std::make_shared<Program const>(*p), {}).get();
        ASSERT_TRUE(std::holds_alternative<JitFailure>(r));
        EXPECT_EQ(std::get<JitFailure>(r).code, errc::jit_module);
    }
}

// Compilations hold their program, so its owner may drop it; several run at
// once on the compile threads, each in its own LLVM context.
TEST_F(Jit, CompilationsOutliveTheirCallersAndRunTogether) {
    Corpus corpus;
    std::vector<PendingKernel> pending;
    for (unsigned i = 0; i < 8; ++i)  // the compilation holds the only reference to its program
        pending.push_back(compiler_->compile_async(corpus.program(i % 2 == 0), with_lanes(1 + i % 4)));
    for (std::size_t i = 0; i < pending.size(); ++i) {
        KernelResult const& result = pending[i].get();
        ASSERT_TRUE(std::holds_alternative<Kernel>(result));
        expect_interpreter_numbers(std::get<Kernel>(result), *corpus.program(i % 2 == 0), 19);
    }
}

// Models whose terms repeat one shape over shifted symbols, with exceptions
// that a loop must leave to straight-line code; the output entries whose
// values a loop must and must not compute.
struct RepeatModel {
    std::string name;
    Arena arena;
    std::vector<std::uint32_t> outputs;
    std::vector<std::size_t> looped, straight;
    bool closed = false;  ///< the looped shapes read columns alone and feed outputs alone
};

std::uint32_t minus(Arena& a, std::uint32_t x, std::uint32_t y) { return a.apply(Op::add, x, a.apply(Op::neg, y)); }

std::vector<RepeatModel> repeat_models() {
    std::vector<RepeatModel> models;
    auto symbols = [](Arena& a, int n) {
        std::vector<std::uint32_t> x;
        for (int i = 0; i < n; ++i) x.push_back(a.symbol(fmt::format("x{:02d}", i)));
        return x;
    };
    {   // sin(x_i), but a cosine first, a perturbed term in the middle, a bare
        // symbol last, and one term listed twice (a root with two places).
        RepeatModel& m = models.emplace_back();
        m.name = "outputs";
        auto x = symbols(m.arena, 40);
        for (int i = 0; i < 40; ++i) m.outputs.push_back(m.arena.apply(Op::sin, x[i]));
        m.outputs[0] = m.arena.apply(Op::cos, x[0]);
        m.outputs[20] = m.arena.apply(Op::sin, m.arena.apply(Op::add, x[20], m.arena.constant_node(0.5)));
        m.outputs[39] = x[39];
        m.outputs.push_back(m.outputs[7]);
        m.looped = {1, 2, 6, 8, 19, 21, 38};
        m.straight = {0, 7, 20, 39, 40};
        m.closed = true;
    }
    {   // A chained stencil: t_i = x_i^2 is read by two terms (a loop of
        // stored values that other loops and straight-line terms read), the
        // boundary terms differ, the middle one has another constant, and two
        // terms are also read by a further output.
        RepeatModel& m = models.emplace_back();
        m.name = "stencil";
        Arena& a = m.arena;
        int const n = 30;
        auto x = symbols(a, n);
        std::vector<std::uint32_t> t;
        for (int i = 0; i < n; ++i) t.push_back(a.apply(Op::mul, x[i], x[i]));
        auto term = [&](int i, double weight) {
            auto d = minus(a, x[i + 1], t[i]), e = minus(a, a.constant_node(1.0), x[i]);
            auto sum = a.apply(Op::add, a.apply(Op::mul, a.constant_node(weight), a.apply(Op::mul, d, d)),
                               a.apply(Op::mul, e, e));
            return a.apply(Op::add, sum, a.apply(Op::tanh, t[i - 1]));
        };
        m.outputs.push_back(a.apply(Op::add, t[0], x[1]));
        for (int i = 1; i < n - 1; ++i) m.outputs.push_back(term(i, i == 15 ? 101.0 : 100.0));
        m.outputs.push_back(a.apply(Op::mul, t[n - 1], a.constant_node(2.0)));
        m.outputs.push_back(a.apply(Op::mul, m.outputs[5], m.outputs[6]));
        m.looped = {1, 2, 4, 7, 14, 16, 27};
        m.straight = {0, 5, 6, 15, 29, 30};
    }
    {   // One shape of a dozen steps, twice.
        RepeatModel& m = models.emplace_back();
        m.name = "twice";
        Arena& a = m.arena;
        auto x = symbols(a, 4);
        auto f = [&](std::uint32_t u, std::uint32_t v) {
            auto uv3 = a.apply(Op::add, a.apply(Op::mul, u, v), a.constant_node(3.0));
            auto top = a.apply(Op::mul, a.apply(Op::sin, uv3), a.apply(Op::cos, a.apply(Op::add, u, v)));
            auto bottom = a.apply(Op::add, a.apply(Op::mul, u, u), a.constant_node(2.0));
            return a.apply(Op::add, a.apply(Op::tanh, a.apply(Op::div, top, bottom)),
                           a.apply(Op::exp, a.apply(Op::neg, v)));
        };
        m.outputs = {f(x[0], x[1]), f(x[2], x[3])};
        m.looped = {0, 1};
        m.closed = true;
    }
    {   // Nothing repeats: one chain of distinct constants.
        RepeatModel& m = models.emplace_back();
        m.name = "chain";
        auto y = m.arena.symbol("y");
        for (int k = 1; k <= 40; ++k)
            y = m.arena.apply(Op::sin, m.arena.apply(Op::add, m.arena.apply(Op::mul, y, m.arena.constant_node(k)),
                                                     m.arena.constant_node(0.5 * k)));
        m.outputs = {y};
        m.straight = {0};
    }
    return models;
}

// Repeated shapes become loops over index tables, exceptions stay
// straight-line, and either way every tier and width gives the interpreter's
// numbers: loop bodies read columns and earlier values through the table and
// store values that later loops and straight-line code read. Small programs
// loop only closed shapes, and in quick kernels only, unless
// VEK_KERNEL_LOOPS=1 asks for loops of every shape.
TEST_F(Jit, RepeatedShapesLoopAndKeepTheNumbers) {
    struct Build {
        Tier tier;
        unsigned lanes;
        char const* loops;
    };
    struct Restore {
        ~Restore() { unsetenv("VEK_KERNEL_LOOPS"); }
    } restore;
    for (RepeatModel& m : repeat_models())
        for (bool contract : {false, true}) {
            auto program = std::make_shared<Program const>(lower(m.arena, m.outputs, {}, {}, {}, contract));
            detail::Repeats repeats = detail::find_repeats(*program, detail::loop_min_steps);
            for (std::size_t e : m.looped)
                EXPECT_NE(repeats.repeat_of[program->outputs[e]], detail::Repeats::none) << m.name << " entry " << e;
            for (std::size_t e : m.straight)
                EXPECT_EQ(repeats.repeat_of[program->outputs[e]], detail::Repeats::none) << m.name << " entry " << e;
            if (m.looped.empty()) {
                EXPECT_TRUE(repeats.repeats.empty()) << m.name;
            }
            detail::Repeats closed = detail::find_repeats(*program, detail::loop_min_steps, false);
            EXPECT_EQ(closed.repeats.size(), m.closed ? repeats.repeats.size() : 0) << m.name;
            for (std::size_t e : m.looped)
                EXPECT_EQ(closed.repeat_of[program->outputs[e]] != detail::Repeats::none, m.closed)
                    << m.name << " entry " << e;
            for (Build b : {Build{Tier::quick, 8, ""}, Build{Tier::full, 4, "1"}, Build{Tier::quick, 1, ""},
                            Build{Tier::quick, 4, "1"}, Build{Tier::full, 3, "1"}, Build{Tier::full, 8, ""}}) {
                SCOPED_TRACE(testing::Message() << m.name << (contract ? ", fused, " : ", plain, ") << b.lanes
                                                << " lanes, tier " << int(b.tier) << ", loops " << b.loops);
                setenv("VEK_KERNEL_LOOPS", b.loops, 1);
                Kernel kernel = compile(program, with_lanes(b.lanes), b.tier);
                expect_interpreter_numbers(kernel, *program, 2 * b.lanes + 5);
            }
        }
}

// A sin and a cos of one operand are computed together, whichever of them
// is read first; a sin or a cos alone, or one whose partner is computed in
// another segment, is computed alone. Every case gives the interpreter's
// numbers, one point at a time and in batches, in straight-line code and in
// loops, at every width.
TEST_F(Jit, SinesAndCosinesOfOneOperandKeepTheNumbers) {
    Arena a;
    auto x = a.symbol("x"), y = a.symbol("y");
    auto u = a.apply(Op::mul, x, y), v = a.apply(Op::add, x, y);
    // Folding would make constants of these; the steps themselves must work too.
    auto third = a.constant_node(1.0 / 3.0);
    auto unfolded = [&](Op op, std::uint32_t operand) {
        return a.intern(ArenaNode{op, operand, rt::no_node, rt::no_node, 0.0, 0});
    };
    // sin and cos far apart: more straight-line steps between them than one segment holds.
    auto far = a.apply(Op::sin, a.apply(Op::add, x, a.constant_node(0.25)));
    for (int k = 0; k < 300; ++k) far = a.apply(Op::tanh, a.apply(Op::add, far, y));
    std::vector<std::uint32_t> outputs = {
        a.apply(Op::sin, u), a.apply(Op::cos, u),                            // sin first
        a.apply(Op::mul, a.apply(Op::cos, v), y), a.apply(Op::sin, v),       // the cos read first
        a.apply(Op::sin, x), a.apply(Op::cos, y),                            // each alone
        unfolded(Op::cos, third), unfolded(Op::sin, third),                  // of a constant
        far, a.apply(Op::cos, a.apply(Op::add, x, a.constant_node(0.25))),  // in two segments
    };
    // sin(z_i) cos(z_i), a shape repeated often enough to loop.
    for (int i = 0; i < 12; ++i) {
        auto z = a.symbol(fmt::format("z{:02d}", i));
        outputs.push_back(a.apply(Op::mul, a.apply(Op::sin, z), a.apply(Op::cos, z)));
    }
    auto program = std::make_shared<Program const>(lower(a, outputs, {}, {}, {}, true));
    ASSERT_GT(detail::find_repeats(*program, detail::loop_min_steps, false).repeats.size(), 0u);
    for (auto [tier, lanes] : {std::pair{Tier::full, 1u}, {Tier::full, 4u}, {Tier::full, 8u}, {Tier::full, 3u},
                               {Tier::quick, 1u}, {Tier::quick, 8u}}) {
        Kernel kernel = compile(program, with_lanes(lanes), tier);
        for (bool batch : {false, true}) {
            SCOPED_TRACE(testing::Message() << lanes << " lanes, tier " << int(tier) << (batch ? ", batch" : ", point"));
            expect_interpreter_numbers(kernel, *program, special_count * special_count, batch);
        }
    }
}

/// Result columns at chosen offsets (in doubles) from a line boundary, each
/// inside a guarded run of its own: a kernel may write its points and
/// nothing before or after them.
class PlacedColumns {
public:
    static constexpr double guard = -7654.5;
    static constexpr std::size_t margin = 16;  // guard doubles on each side, two lines

    PlacedColumns(Program const& program, std::size_t npoints, std::size_t (*offset)(std::size_t column))
        : npoints_(npoints), inputs_(program.input_columns()) {
        for (std::size_t k = 0; k < inputs_.size(); ++k)
            for (std::size_t j = 0; j < npoints; ++j) inputs_[k].push_back(Corpus::input(k, j));
        for (auto& column : inputs_) input_ptrs_.push_back(column.data());
        std::size_t column = 0;
        for (unsigned k = 0; k < 3; ++k)
            for (std::size_t e = 0; e < program.block(k).second; ++e, ++column) {
                auto& run = runs_.emplace_back(npoints + 2 * margin + 8, guard);
                // The first double of the run at a line boundary, then the offset.
                auto address = reinterpret_cast<std::uintptr_t>(run.data());
                std::size_t boundary = (64 - address % 64) % 64 / 8;
                starts_.push_back(boundary + margin + offset(column));
                result_ptrs_[k].push_back(run.data() + starts_.back());
            }
    }

    void run(Kernel const& kernel) {
        kernel.entry(input_ptrs_.data(), result_ptrs_[0].data(), result_ptrs_[1].data(),
                     result_ptrs_[2].data(), npoints_);
    }
    std::vector<double> flat() const {
        std::vector<double> all;
        for (std::size_t c = 0; c < runs_.size(); ++c)
            all.insert(all.end(), runs_[c].begin() + starts_[c], runs_[c].begin() + starts_[c] + npoints_);
        return all;
    }
    bool guards_intact() const {
        for (std::size_t c = 0; c < runs_.size(); ++c)
            for (std::size_t i = 0; i < runs_[c].size(); ++i)
                if ((i < starts_[c] || i >= starts_[c] + npoints_) &&
                    std::bit_cast<std::uint64_t>(runs_[c][i]) != std::bit_cast<std::uint64_t>(guard))
                    return false;
        return true;
    }

private:
    std::size_t npoints_;
    std::vector<std::vector<double>> inputs_;
    std::vector<std::vector<double>> runs_;
    std::vector<std::size_t> starts_;
    std::vector<double const*> input_ptrs_;
    std::array<std::vector<double*>, 3> result_ptrs_;
};

// Full kernels stream large results with aligned non-temporal stores after a
// head of points that reaches a line boundary, and fall back to ordinary
// stores when the columns are not equally aligned (a misaligned streaming
// store would fault). VEK_STREAM_STORES=1 streams every call of two chunks
// or more; the numbers, and the memory around every column, must be what the
// ordinary stores leave, whatever the alignment, width and point count.
TEST_F(Jit, StreamedResultsAreTheOrdinaryOnes) {
    struct Restore {
        ~Restore() { unsetenv("VEK_STREAM_STORES"); }
    } restore;
    struct Layout {
        char const* name;
        std::size_t (*offset)(std::size_t column);
    };
    Layout const layouts[] = {
        {"aligned", [](std::size_t) -> std::size_t { return 0; }},
        {"one line offset", [](std::size_t) -> std::size_t { return 3; }},
        {"past a line", [](std::size_t) -> std::size_t { return 9; }},
        {"mixed", [](std::size_t c) -> std::size_t { return c % 8; }},
        {"two kinds", [](std::size_t c) -> std::size_t { return c == 1 ? 1 : 5; }},
    };
    Corpus corpus;
    auto program = corpus.program(true);
    for (unsigned lanes : {2u, 4u, 8u, 16u}) {
        setenv("VEK_STREAM_STORES", "0", 1);
        Kernel ordinary = compile(program, with_lanes(lanes));
        setenv("VEK_STREAM_STORES", "1", 1);
        Kernel streamed = compile(program, with_lanes(lanes));
        ASSERT_NE(ordinary.symbol->text, streamed.symbol->text) << "the setting must reach the kernel's name";
        // A streamed store is a whole line of 8 points, several chunks when
        // lanes are fewer: 27 and 45 points leave whole chunks after the
        // streamed lines as well as a tail, and a head of up to 7 points
        // holds whole chunks of 2 and 4 lanes.
        for (std::size_t npoints : {std::size_t{2} * lanes, std::size_t{2} * lanes + 1, std::size_t{5} * lanes + 3,
                                    std::size_t{27}, std::size_t{45}, special_count * special_count})
            for (Layout const& layout : layouts) {
                SCOPED_TRACE(testing::Message()
                             << lanes << " lanes, " << npoints << " points, " << layout.name);
                PlacedColumns expected(*program, npoints, layout.offset),
                    got(*program, npoints, layout.offset);
                expected.run(ordinary);
                got.run(streamed);
                expect_same_entries(got.flat(), expected.flat(), npoints, "streamed", "ordinary");
                EXPECT_TRUE(got.guards_intact()) << "a streaming kernel wrote outside its columns";
            }
    }
    // Quick kernels never stream; they are the same code whatever the setting.
    Kernel quick = compile(program, with_lanes(8), Tier::quick);
    unsetenv("VEK_STREAM_STORES");
    EXPECT_EQ(compile(program, with_lanes(8), Tier::quick).symbol->text, quick.symbol->text);
}

// Kernels stay callable after the compiler that made them is gone.
TEST(JitLifetime, KernelsOutliveTheirCompiler) {
    Corpus corpus;
    auto program = corpus.program(true);
    Kernel kernel;
    {
        auto made = Compiler::create();
        ASSERT_TRUE(std::holds_alternative<Compiler>(made));
        KernelResult r = std::get<Compiler>(made).compile_async(program, {}).get();
        ASSERT_TRUE(std::holds_alternative<Kernel>(r));
        kernel = std::get<Kernel>(r);
    }
    expect_interpreter_numbers(kernel, *program, 23);
}

}  // namespace
}  // namespace vek::jit
