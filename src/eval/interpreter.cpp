#include "eval/interpreter.hpp"

#include "core/vector_maths.hpp"
#include "runtime/sine_pairs.hpp"

#include <immintrin.h>  // _mm_sqrt_pd

#include <algorithm>
#include <bit>
#include <boost/align/aligned_allocator.hpp>
#include <cassert>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numeric>

namespace vek::rt {
namespace {

// ---------------------------------------------------------------------------
// Thread-local scratch

// Batch rows are 64 bytes (8 lanes); aligning them keeps every row in one cache line.
using RowBuffer = std::vector<double, boost::alignment::aligned_allocator<double, 64>>;

struct Scratch {
    RowBuffer batch_inputs;  ///< input columns x 8 lanes
    RowBuffer batch_values;  ///< program nodes x 8 lanes, node-major
    std::vector<double> point_inputs;
    std::vector<double> point_values;
    boost::dynamic_bitset<> dirty;  ///< one bit per step
    std::vector<std::uint32_t> sine_partners;  ///< batch mode: rt::sine_partners of the program
    std::vector<std::uint32_t> work;
};

// One set per thread. resize() never gives capacity back, so a call allocates
// only when it needs more than any earlier call on the same thread.
Scratch& scratch() {
    thread_local Scratch buffers;
    return buffers;
}

// ---------------------------------------------------------------------------
// Shared helpers

/// The column a var or seed reads: seeds come after the symbol columns.
std::size_t input_column(Program const& program, GraphNode const& node) {
    return node.op == Op::var ? node.slot : program.symbols.size() + node.slot;
}

double leaf_value(Program const& program, GraphNode const& node, double const* inputs) {
    return node.op == Op::constant ? node.value : inputs[input_column(program, node)];
}

/// The exponent of a pow node evaluated as products (integer_power), or 0
/// for one that calls libm: only a constant exponent operand qualifies, so
/// the choice is made by the program's structure, as kernels make it.
int product_exponent_of(Program const& program, GraphNode const& node, std::span<std::uint32_t const> operands) {
    if (node.op != Op::pow) return 0;
    GraphNode const& exponent = program.nodes[operands[1]];
    return exponent.op == Op::constant ? product_exponent(exponent.value) : 0;
}

/// Calls f(result column, output node) for every output, block 0 then 1 then 2.
template <class F>
void for_each_result(Program const& program, ResultBlocks const& results, F&& f) {
    for (unsigned k = 0; k < 3; ++k) {
        auto [start, size] = program.block(k);
        assert(results[k].size() == size && "result block k has one column per output of program block k");
        for (std::size_t i = 0; i < size; ++i) f(results[k][i], program.outputs[start + i]);
    }
}

// ---------------------------------------------------------------------------
// Point mode and the complete evaluation of one point

void run_steps(Program const& program, double* values, double const* inputs) noexcept {
    for (auto const& step : program.steps()) eval_step(program, step, values, inputs);
}

// ---------------------------------------------------------------------------
// Batch mode: 8 lanes per step, the arithmetic in vector registers. The step
// code is a template over the register type and is compiled twice (see
// pick_chunk_runner). Everything that takes or returns a register is forced
// inline, so that no register value crosses a call between code compiled for
// different instruction sets.

// GCC notes that 32-byte vectors are passed differently with and without AVX;
// no register value is passed across a call here (see above).
#pragma GCC diagnostic ignored "-Wpsabi"

using Reg2 = double __attribute__((vector_size(16)));  // x86-64 baseline: 2 lanes
using Reg4 = double __attribute__((vector_size(32)));  // AVX2: 4 lanes

#define VEK_LANES [[gnu::always_inline]] inline

template <class Reg>
inline constexpr std::size_t reg_lanes = sizeof(Reg) / sizeof(double);

template <class Reg>
VEK_LANES Reg load(double const* p) {
    Reg v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class Reg>
VEK_LANES void store(double* p, Reg const& v) {
    std::memcpy(p, &v, sizeof v);
}

template <class Reg>
VEK_LANES Reg splat(double v) {
    Reg r{};
    for (std::size_t i = 0; i < reg_lanes<Reg>; ++i) r[i] = v;
    return r;
}

// The operations that run in registers. sign, max, min, lt, le and select
// compute every case of the scalar rule and blend them, innermost case first,
// so that each lane gets exactly the bits that apply_unary / apply_binary /
// select_value return.

struct NegLanes {
    template <class R>
    VEK_LANES static R on(R const& a) {
        return -a;
    }
};

struct AbsLanes {
    template <class R>
    VEK_LANES static R on(R const& a) {
        using Bits = decltype(a < a);
        // The builtin, not std::bit_cast: a library call would pass the register
        // by value between instruction sets in unoptimised builds.
        return __builtin_bit_cast(R, __builtin_bit_cast(Bits, a) & ~__builtin_bit_cast(Bits, splat<R>(-0.0)));
    }
};

struct SignLanes {
    template <class R>
    VEK_LANES static R on(R const& a) {
        R r = a - a;  // +0 for both zeros, NaN for NaN
        r = a < 0.0 ? splat<R>(-1.0) : r;
        return a > 0.0 ? splat<R>(1.0) : r;
    }
};

// Vector square roots through the baseline's 2-lane instruction, which every
// x86-64 processor has; the compiler encodes it for AVX inside the AVX2 runner.
struct SqrtLanes {
    VEK_LANES static Reg2 on(Reg2 const& a) { return _mm_sqrt_pd(a); }
    VEK_LANES static Reg4 on(Reg4 const& a) {
        Reg2 low = on(Reg2{a[0], a[1]}), high = on(Reg2{a[2], a[3]});
        return Reg4{low[0], low[1], high[0], high[1]};
    }
};

struct AddLanes {
    template <class R>
    VEK_LANES static R on(R const& a, R const& b) {
        return a + b;
    }
};

struct MulLanes {
    template <class R>
    VEK_LANES static R on(R const& a, R const& b) {
        return a * b;
    }
};

struct DivLanes {
    template <class R>
    VEK_LANES static R on(R const& a, R const& b) {
        return a / b;
    }
};

template <class R>
VEK_LANES auto either_nan(R const& a, R const& b) {
    return (a != a) | (b != b);
}

struct MaxLanes {
    template <class R>
    VEK_LANES static R on(R const& a, R const& b) {
        R r = a > b ? a : b;                    // equal non-zero operands have equal bits
        r = (a == b) & (a == 0.0) ? a + b : r;  // +0 unless both are -0
        return either_nan(a, b) ? (a - b) * 0.0 : r;
    }
};

struct MinLanes {
    template <class R>
    VEK_LANES static R on(R const& a, R const& b) {
        R r = a < b ? a : b;
        r = (a == b) & (a == 0.0) ? -(-a - b) : r;  // -0 unless both are +0
        return either_nan(a, b) ? (a - b) * 0.0 : r;
    }
};

struct LtLanes {
    template <class R>
    VEK_LANES static R on(R const& a, R const& b) {
        return a < b ? splat<R>(1.0) : splat<R>(0.0);
    }
};

struct LeLanes {
    template <class R>
    VEK_LANES static R on(R const& a, R const& b) {
        return a <= b ? splat<R>(1.0) : splat<R>(0.0);
    }
};

// `!=` holds for NaN, so a NaN condition takes the true branch.
struct SelectLanes {
    template <class R>
    VEK_LANES static R on(R const& c, R const& t, R const& f) {
        return c != 0.0 ? t : f;
    }
};

/// Applies F to the 8 lanes of one or more rows, one register at a time.
template <class Reg, class F, class... Rows>
VEK_LANES void map_lanes(double* out, Rows const*... rows) {
    for (std::size_t i = 0; i < batch_lanes; i += reg_lanes<Reg>) store(out + i, F::on(load<Reg>(rows + i)...));
}

// libm has no vector entry points that match its scalar results bit for bit,
// so the transcendental operations, pow, atan2 and hypot call it once per lane.
void unary_per_lane(Op op, double const* a, double* out) {
    for (std::size_t l = 0; l < batch_lanes; ++l) out[l] = apply_unary(op, a[l]);
}

void binary_per_lane(Op op, double const* a, double const* b, double* out) {
    for (std::size_t l = 0; l < batch_lanes; ++l) out[l] = apply_binary(op, a[l], b[l]);
}

/// A fused step on whole rows: one rounding per lane. With FMA instructions
/// the loop becomes vector fused multiply-adds; without, one libm fma per lane.
template <bool negate>
VEK_LANES void fma_lanes(double* __restrict out, double const* a, double const* b, double const* c) {
    // Kept a loop for the loop vectoriser: unrolled first, it vectorises only in part.
#pragma GCC unroll 1
    for (std::size_t l = 0; l < batch_lanes; ++l) out[l] = __builtin_fma(negate ? -a[l] : a[l], b[l], c[l]);
}

/// The 8 lanes of a node: value slots are node-major.
double* lanes_of(double* values, std::uint64_t id) { return values + id * batch_lanes; }

/// The sin and the cos of one operand (nodes `first` and `second`, in either
/// order) with one sincos per lane: the same bits as their own steps
/// (runtime/sine_pairs).
void sincos_per_lane(Program const& program, std::uint32_t first, std::uint32_t second, double* values) {
    bool sine_first = program.nodes[first].op == Op::sin;
    double const* a = lanes_of(values, program.operands(first)[0]);
    double* sines = lanes_of(values, sine_first ? first : second);
    double* cosines = lanes_of(values, sine_first ? second : first);
    for (std::size_t l = 0; l < batch_lanes; ++l) ::sincos(a[l], sines + l, cosines + l);
}

template <class Reg>
VEK_LANES void run_batch_step(Program const& program, Instruction const& step, double* values, double const* inputs) {
    double* out = lanes_of(values, step.target);
    if (step.fused()) {
        double const* a = lanes_of(values, step.mul_a);
        double const* b = lanes_of(values, step.mul_b);
        double const* c = lanes_of(values, step.addend);
        if (step.negate)
            fma_lanes<true>(out, a, b, c);
        else
            fma_lanes<false>(out, a, b, c);
        return;
    }
    GraphNode const& node = program.nodes[step.target];
    if (node.op == Op::constant) {
        std::fill_n(out, batch_lanes, node.value);
        return;
    }
    if (arity(node.op) == 0) {
        std::copy_n(inputs + input_column(program, node) * batch_lanes, batch_lanes, out);
        return;
    }
    auto operands = program.operands(step.target);
    double const* a = lanes_of(values, operands[0]);
    double const* b = operands.size() > 1 ? lanes_of(values, operands[1]) : nullptr;
    if (int n = product_exponent_of(program, node, operands)) {
        // Lane by lane on doubles: integer_power is not forced inline, so no
        // register may be passed to it (see above).
        for (std::size_t l = 0; l < batch_lanes; ++l) out[l] = integer_power(a[l], n, 1.0);
        return;
    }
    switch (node.op) {
        case Op::neg: return map_lanes<Reg, NegLanes>(out, a);
        case Op::abs: return map_lanes<Reg, AbsLanes>(out, a);
        case Op::sign: return map_lanes<Reg, SignLanes>(out, a);
        case Op::sqrt: return map_lanes<Reg, SqrtLanes>(out, a);
        case Op::add: return map_lanes<Reg, AddLanes>(out, a, b);
        case Op::mul: return map_lanes<Reg, MulLanes>(out, a, b);
        case Op::div: return map_lanes<Reg, DivLanes>(out, a, b);
        case Op::max: return map_lanes<Reg, MaxLanes>(out, a, b);
        case Op::min: return map_lanes<Reg, MinLanes>(out, a, b);
        case Op::lt: return map_lanes<Reg, LtLanes>(out, a, b);
        case Op::le: return map_lanes<Reg, LeLanes>(out, a, b);
        case Op::select: return map_lanes<Reg, SelectLanes>(out, a, b, lanes_of(values, operands[2]));
        default:
            // vector_maths gives each lane the bits it gets alone, so the
            // point mode above and kernels of any width agree with this.
            if (program.vector_maths && has_vector_maths(node.op)) {
                if (arity(node.op) == 1) return vector_unary(node.op, a, out, batch_lanes);
                return vector_binary(node.op, a, b, out, batch_lanes);
            }
            if (arity(node.op) == 1) return unary_per_lane(node.op, a, out);
            return binary_per_lane(node.op, a, b, out);
    }
}

#undef VEK_LANES

/// Copies rows start .. start+live-1 of every column into its 8 input lanes;
/// padding lanes repeat the last live point so that they compute ordinary values.
void load_chunk_inputs(InputColumns columns, std::size_t start, std::size_t live, double* inputs) {
    for (std::size_t k = 0; k < columns.size(); ++k) {
        double* lanes = inputs + k * batch_lanes;
        std::copy_n(columns[k] + start, live, lanes);
        std::fill(lanes + live, lanes + batch_lanes, columns[k][start + live - 1]);
    }
}

void write_chunk_outputs(Program const& program, double const* values, ResultBlocks const& results, std::size_t start,
                         std::size_t live) {
    for_each_result(program, results, [&](double* column, std::uint32_t node) {
        std::copy_n(values + node * batch_lanes, live, column + start);
    });
}

struct BatchCall {
    Program const& program;
    InputColumns columns;
    ResultBlocks const& results;
    std::size_t npoints;
    double* inputs;
    double* values;
    /// Per step, its sin or cos partner's step (rt::sine_partners); null
    /// when no step has one.
    std::uint32_t const* partners;
};

template <class Reg>
[[gnu::always_inline]] inline void run_chunks(BatchCall const& call) {
    for (std::size_t start = 0; start < call.npoints; start += batch_lanes) {
        std::size_t live = std::min(batch_lanes, call.npoints - start);
        load_chunk_inputs(call.columns, start, live, call.inputs);
        auto const& steps = call.program.steps();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // The first step of a sin and cos pair computes both; the second has nothing left to do.
            if (call.partners && call.partners[i] != no_node) {
                if (call.partners[i] > i)
                    sincos_per_lane(call.program, steps[i].target, steps[call.partners[i]].target, call.values);
                continue;
            }
            run_batch_step<Reg>(call.program, steps[i], call.values, call.inputs);
        }
        write_chunk_outputs(call.program, call.values, call.results, start, live);
    }
}

// The chunk loop for the x86-64 baseline (2 lanes per register, fused steps
// through libm's fma) and for AVX2 with FMA (4 lanes per register, fused steps
// in one instruction). Both round every operation as IEEE prescribes, so they
// agree bit for bit; only the sign or payload of a NaN, which IEEE leaves
// open, may differ.
void run_chunks_baseline(BatchCall const& call) { run_chunks<Reg2>(call); }

[[gnu::target("avx2,fma")]] void run_chunks_avx2(BatchCall const& call) { run_chunks<Reg4>(call); }

using ChunkRunner = void (*)(BatchCall const&);

ChunkRunner pick_chunk_runner() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return run_chunks_avx2;
    return run_chunks_baseline;
}

// ---------------------------------------------------------------------------
// Point mode in slot form: the steps of the slot form read and write value
// slots directly, and slots are reused, so the values a point keeps at once
// stay in the cache. The arithmetic is that of eval_step (the same
// operations, fused steps as one fma, the same libm or vector_maths calls),
// so both give the same bits; only the bookkeeping differs.

using PointRunner = void (*)(Program const&, InputColumns, std::size_t, double*);

// Dispatch is threaded: each step's code jumps straight to the next step's,
// so every kind has a branch of its own to predict rather than all sharing
// the one of a switch. A function with computed gotos is never inlined, so
// the body is stamped out once per instruction set by a macro (see below).
#define VEK_SLOT_RUNNER(name, attributes)                                                                          \
    attributes void name(Program const& program, InputColumns columns, std::size_t row, double* __restrict values) { \
        using Kind = SlotStep::Kind;                                                                               \
        void* const handlers[] = {&&constant, &&input, &&neg,   &&add,    &&mul,   &&div,                         \
                                  &&fma,      &&fnma,  &&unary, &&binary, &&power, &&select};                    \
        static_assert(std::size(handlers) == std::size_t(Kind::select) + 1, "one handler per kind, in order");   \
        SlotForm const& form = program.built_slot_form();                                                          \
        SlotStep const* step = form.slot_program.data();                                                           \
        SlotStep const* const end = step + form.slot_program.size();                                               \
        double const* constants = form.slot_constants.data();                                                      \
        bool const maths = program.vector_maths;                                                                   \
        if (step == end) return;                                                                                   \
        goto* handlers[static_cast<std::size_t>(step->kind)];                                                      \
    constant:                                                                                                      \
        VEK_NEXT(constants[step->a]);                                                                              \
    input:                                                                                                         \
        VEK_NEXT(columns[step->a][row]);                                                                           \
    neg:                                                                                                           \
        VEK_NEXT(-values[step->a]);                                                                                \
    add:                                                                                                           \
        VEK_NEXT(values[step->a] + values[step->b]);                                                               \
    mul:                                                                                                           \
        VEK_NEXT(values[step->a] * values[step->b]);                                                               \
    div:                                                                                                           \
        VEK_NEXT(values[step->a] / values[step->b]);                                                               \
    fma:                                                                                                           \
        VEK_NEXT(__builtin_fma(values[step->a], values[step->b], values[step->c]));                                \
    fnma:                                                                                                          \
        VEK_NEXT(__builtin_fma(-values[step->a], values[step->b], values[step->c]));                               \
    unary:                                                                                                         \
        VEK_NEXT(maths && has_vector_maths(step->op) ? vector_unary_one(step->op, values[step->a])                 \
                                                     : apply_unary(step->op, values[step->a]));                    \
    binary:                                                                                                        \
        VEK_NEXT(maths && has_vector_maths(step->op) ? vector_binary_one(step->op, values[step->a], values[step->b]) \
                                                     : apply_binary(step->op, values[step->a], values[step->b]));    \
    power:                                                                                                         \
        VEK_NEXT(integer_power(values[step->a], std::bit_cast<int>(step->c), 1.0));                                \
    select:                                                                                                        \
        VEK_NEXT(select_value(values[step->a], values[step->b], values[step->c]));                                 \
    }

// Stores a step's result and jumps to the next step's code.
#define VEK_NEXT(result)                 \
    values[step->target] = (result);     \
    if (++step == end) return;           \
    goto* handlers[static_cast<std::size_t>(step->kind)]

// As the chunk runners: the baseline calls libm's fma for a fused step, the
// FMA build uses the instruction; both round once, so they agree bit for bit.
VEK_SLOT_RUNNER(run_slot_steps_baseline, )
VEK_SLOT_RUNNER(run_slot_steps_fma, [[gnu::target("avx2,fma")]])

#undef VEK_NEXT
#undef VEK_SLOT_RUNNER

PointRunner pick_point_runner() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return run_slot_steps_fma;
    return run_slot_steps_baseline;
}

/// Point mode by node id, for a program without slot steps (one assembled by hand).
void run_point_mode_by_node(Program const& program, InputColumns columns, ResultBlocks const& results,
                            std::size_t npoints) {
    Scratch& s = scratch();
    s.point_inputs.resize(columns.size());
    s.point_values.resize(program.nodes.size());
    for (std::size_t j = 0; j < npoints; ++j) {
        for (std::size_t k = 0; k < columns.size(); ++k) s.point_inputs[k] = columns[k][j];
        run_steps(program, s.point_values.data(), s.point_inputs.data());
        for_each_result(program, results,
                        [&](double* column, std::uint32_t node) { column[j] = s.point_values[node]; });
    }
}

void run_point_mode_with(PointRunner run, Program const& program, InputColumns columns, ResultBlocks const& results,
                         std::size_t npoints) {
    assert(columns.size() == program.input_columns() && "one input column per symbol and seed");
    SlotForm const* form = program.slot_form();
    if (!form) return run_point_mode_by_node(program, columns, results, npoints);
    Scratch& s = scratch();
    s.point_values.resize(form->slot_count);
    double* values = s.point_values.data();
    for (std::size_t j = 0; j < npoints; ++j) {
        run(program, columns, j, values);
        std::size_t next = 0;
        for_each_result(program, results,
                        [&](double* column, std::uint32_t) { column[j] = values[form->output_slots[next++]]; });
    }
}

// ---------------------------------------------------------------------------
// Incremental mode

/// Turns per-group counts (at index group + 1) into group starts.
template <class T>
void counts_to_starts(std::vector<T>& starts) {
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
}

void build_dependents(Program const& program, DependencyPlan& plan) {
    std::size_t steps = program.step_count();
    std::vector<std::uint32_t> step_of(program.nodes.size(), no_node);
    for (std::size_t i = 0; i < steps; ++i) step_of[program.steps()[i].target] = static_cast<std::uint32_t>(i);

    // Edges producer -> reader, grouped by producer with a counting sort.
    plan.dependents_start.assign(steps + 1, 0);
    for (auto const& step : program.steps())
        for_each_step_read(program, step, [&](std::uint32_t id) {
            if (step_of[id] != no_node) ++plan.dependents_start[step_of[id] + 1];
        });
    counts_to_starts(plan.dependents_start);
    plan.dependents.resize(plan.dependents_start.back());
    std::vector<std::uint64_t> next(plan.dependents_start.begin(), plan.dependents_start.end() - 1);
    for (std::size_t i = 0; i < steps; ++i)
        for_each_step_read(program, program.steps()[i], [&](std::uint32_t id) {
            if (step_of[id] != no_node) plan.dependents[next[step_of[id]]++] = i;
        });
}

void build_column_steps(Program const& program, DependencyPlan& plan) {
    auto reads_column = [&](Instruction const& step) {
        return !step.fused() && (program.nodes[step.target].op == Op::var || program.nodes[step.target].op == Op::seed);
    };
    plan.column_start.assign(program.input_columns() + 1, 0);
    for (auto const& step : program.steps())
        if (reads_column(step)) ++plan.column_start[input_column(program, program.nodes[step.target]) + 1];
    counts_to_starts(plan.column_start);
    plan.column_steps.resize(plan.column_start.back());
    std::vector<std::uint32_t> next(plan.column_start.begin(), plan.column_start.end() - 1);
    for (std::size_t i = 0; i < program.step_count(); ++i) {
        Instruction const& step = program.steps()[i];
        if (reads_column(step))
            plan.column_steps[next[input_column(program, program.nodes[step.target])]++] =
                static_cast<std::uint32_t>(i);
    }
}

void build_plan(std::shared_ptr<Program const> const& program, DependencyPlan& plan) {
    build_dependents(*program, plan);
    build_column_steps(*program, plan);
    plan.step_count = program->step_count();
    plan.program = program;
}

/// Marks the steps that read a changed column and, transitively, their readers.
void mark_dirty_steps(DependencyPlan const& plan, boost::dynamic_bitset<> const& changed,
                      boost::dynamic_bitset<>& dirty, std::vector<std::uint32_t>& work) {
    dirty.resize(plan.step_count);
    dirty.reset();
    work.clear();
    auto mark = [&](std::uint64_t step) {
        if (dirty.test(step)) return;
        dirty.set(step);
        work.push_back(static_cast<std::uint32_t>(step));
    };
    for (auto k = changed.find_first(); k != boost::dynamic_bitset<>::npos; k = changed.find_next(k))
        for (auto i = plan.column_start[k]; i < plan.column_start[k + 1]; ++i) mark(plan.column_steps[i]);
    while (!work.empty()) {
        std::uint32_t step = work.back();
        work.pop_back();
        for (auto i = plan.dependents_start[step]; i < plan.dependents_start[step + 1]; ++i) mark(plan.dependents[i]);
    }
}

}  // namespace

// ---------------------------------------------------------------------------

void eval_step(Program const& program, Instruction const& step, double* values, double const* inputs) noexcept {
    if (step.fused()) {
        double a = values[step.mul_a];
        values[step.target] = std::fma(step.negate ? -a : a, values[step.mul_b], values[step.addend]);
        return;
    }
    GraphNode const& node = program.nodes[step.target];
    auto operands = program.operands(step.target);
    double& out = values[step.target];
    switch (arity(node.op)) {
        case 0: out = leaf_value(program, node, inputs); break;
        case 1:
            if (program.vector_maths && has_vector_maths(node.op))
                out = vector_unary_one(node.op, values[operands[0]]);
            else
                out = apply_unary(node.op, values[operands[0]]);
            break;
        case 2:
            // A constant integer power is products first, as in batches and
            // kernels, whatever the maths mode.
            if (int n = product_exponent_of(program, node, operands))
                out = integer_power(values[operands[0]], n, 1.0);
            else if (program.vector_maths && has_vector_maths(node.op))
                out = vector_binary_one(node.op, values[operands[0]], values[operands[1]]);
            else
                out = apply_binary(node.op, values[operands[0]], values[operands[1]]);
            break;
        default: out = select_value(values[operands[0]], values[operands[1]], values[operands[2]]); break;
    }
}

void run_points(Program const& program, InputColumns columns, ResultBlocks const& results, std::size_t npoints) {
    if (npoints >= batch_lanes)
        run_batch_mode(program, columns, results, npoints);
    else
        run_point_mode(program, columns, results, npoints);
}

void run_point_mode(Program const& program, InputColumns columns, ResultBlocks const& results, std::size_t npoints) {
    static PointRunner const best = pick_point_runner();
    run_point_mode_with(best, program, columns, results, npoints);
}

void detail::run_point_mode_baseline(Program const& program, InputColumns columns, ResultBlocks const& results,
                                     std::size_t npoints) {
    run_point_mode_with(run_slot_steps_baseline, program, columns, results, npoints);
}

namespace {

/// Fewest points for which batch mode computes a sin and a cos of one operand together.
constexpr std::size_t pairing_points = 8 * batch_lanes;

void run_batch_with(ChunkRunner run, Program const& program, InputColumns columns, ResultBlocks const& results,
                    std::size_t npoints) {
    assert(columns.size() == program.input_columns() && "one input column per symbol and seed");
    Scratch& s = scratch();
    s.batch_inputs.resize(columns.size() * batch_lanes);
    s.batch_values.resize(program.nodes.size() * batch_lanes);
    // Finding the pairs reads every step once, about what one chunk costs,
    // so only calls of several chunks look for them. With vector_maths the
    // steps call core/vector_maths, which has no pair form.
    bool pairs = npoints >= pairing_points && !program.vector_maths && sine_partners(program, s.sine_partners);
    run(BatchCall{program, columns, results, npoints, s.batch_inputs.data(), s.batch_values.data(),
                  pairs ? s.sine_partners.data() : nullptr});
}

}  // namespace

void run_batch_mode(Program const& program, InputColumns columns, ResultBlocks const& results, std::size_t npoints) {
    static ChunkRunner const best = pick_chunk_runner();
    run_batch_with(best, program, columns, results, npoints);
}

void detail::run_batch_mode_baseline(Program const& program, InputColumns columns, ResultBlocks const& results,
                                     std::size_t npoints) {
    run_batch_with(run_chunks_baseline, program, columns, results, npoints);
}

void evaluate_point(Program const& program, std::span<double> values, std::span<double const> point) noexcept {
    assert(values.size() == program.nodes.size() && point.size() == program.input_columns());
    run_steps(program, values.data(), point.data());
}

void gather_outputs(Program const& program, std::span<double const> values, std::span<double> outputs) noexcept {
    assert(outputs.size() == program.outputs.size());
    std::transform(program.outputs.begin(), program.outputs.end(), outputs.begin(),
                   [&](std::uint32_t node) { return values[node]; });
}

std::size_t run_changed(IncrementalCall const& call) {
    Program const& program = *call.program;
    assert(call.values.size() == program.nodes.size() && "one remembered value per program node");
    assert(call.point.size() == program.input_columns() && call.changed.size() == program.input_columns());
    if (!call.plan.built_for(call.program)) build_plan(call.program, call.plan);

    Scratch& s = scratch();
    mark_dirty_steps(call.plan, call.changed, s.dirty, s.work);
    // Ascending step order is an evaluation order: a step's operands have smaller targets.
    for (auto i = s.dirty.find_first(); i != boost::dynamic_bitset<>::npos; i = s.dirty.find_next(i))
        eval_step(program, program.steps()[i], call.values.data(), call.point.data());

    gather_outputs(program, call.values, call.outputs);
    std::size_t next = 0;
    for_each_result(program, call.results, [&](double* column, std::uint32_t) { column[0] = call.outputs[next++]; });
    return s.dirty.count();
}

}  // namespace vek::rt
