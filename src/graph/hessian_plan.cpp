#include <array>
#include <algorithm>
#include <cassert>
#include <cmath>
#include <iterator>
#include <optional>

#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"
#include "runtime/color_columns.hpp"

namespace vek::rt {
namespace {

using Bits = boost::dynamic_bitset<>;

std::array<std::uint32_t, 3> operands_of(ArenaNode const& node) { return {node.a, node.b, node.c}; }

// The symbols a node depends on: ascending indices while few, a bitset over
// all symbols once many. Most nodes of a large model depend on a handful of
// symbols, and a bitset each would cost nodes x symbols bits to clear and merge.
class SymbolSet {
public:
    static SymbolSet of(std::uint32_t symbol) {
        SymbolSet s;
        s.few_.push_back(symbol);
        return s;
    }
    /// How many symbols it holds, counting repeats not yet removed; n for a bitset.
    std::size_t size(std::size_t n) const { return many_.empty() ? few_.size() : n; }
    /// Adds `other`'s symbols. An index list takes them unsorted and is
    /// sorted again once it has doubled, so repeated interactions cost no more
    /// than twice the distinct ones; it becomes a bitset past n / 32 symbols.
    void absorb(SymbolSet const& other, std::size_t n) {
        if (!many_.empty()) {
            other.add_to(many_);
            return;
        }
        if (!other.many_.empty()) {
            make_many(n);
            other.add_to(many_);
            return;
        }
        few_.insert(few_.end(), other.few_.begin(), other.few_.end());
        if (few_.size() > 2 * sorted_ + 16) normalize(n);
    }
    /// Sorted without repeats, or a bitset when that is smaller.
    void normalize(std::size_t n) {
        if (!many_.empty() || sorted_ == few_.size()) return;
        std::sort(few_.begin(), few_.end());
        few_.erase(std::unique(few_.begin(), few_.end()), few_.end());
        sorted_ = few_.size();
        if (few_.size() > n / 32) make_many(n);
    }
    /// Sets the set's symbols in `bits`, a bitset over all symbols.
    void add_to(Bits& bits) const {
        if (many_.empty()) {
            for (auto k : few_) bits.set(k);
        } else {
            bits |= many_;
        }
    }
    template <class Visit>
    void for_each(Visit visit) const {
        if (many_.empty()) {
            for (auto k : few_) visit(k);
        } else {
            for (auto k = many_.find_first(); k != Bits::npos; k = many_.find_next(k)) visit(k);
        }
    }

private:
    void make_many(std::size_t n) {
        many_.resize(n);
        for (auto k : few_) many_.set(k);
        std::vector<std::uint32_t>().swap(few_);
    }
    std::vector<std::uint32_t> few_;
    std::size_t sorted_ = 0;  ///< the length of `few_` when it was last sorted
    Bits many_;               ///< empty while the symbols are in `few_`
};

// The pattern while it is built: one set of rows per column.
using PatternColumns = std::vector<SymbolSet>;

// Sets (j, k) and (k, j) for every j in `a` and k in `b`, a column at a time.
void add_interactions(PatternColumns& pattern, SymbolSet const& a, SymbolSet const& b) {
    std::size_t const n = pattern.size();
    a.for_each([&](std::size_t j) { pattern[j].absorb(b, n); });
    b.for_each([&](std::size_t k) { pattern[k].absorb(a, n); });
}

HessianPattern incidence_of(PatternColumns& columns) {
    std::vector<std::uint32_t> column_start{0}, column_rows;
    for (SymbolSet& column : columns) {
        column.normalize(columns.size());
        column.for_each([&](std::size_t k) { column_rows.push_back(static_cast<std::uint32_t>(k)); });
        column_start.push_back(static_cast<std::uint32_t>(column_rows.size()));
        column = SymbolSet{};
    }
    return incidence(std::move(column_start), std::move(column_rows));
}

// The sets of all reached nodes while the pattern is built. A set is
// dropped once its last reader has read it, and that reader takes it over
// instead of copying it, so a chain of sums grows one set rather than copying
// a longer one at every link: memory stays near the width of the graph and
// time near its size, rather than nodes x symbols.
class DependencySets {
public:
    DependencySets(Arena const& arena, Bits const& reached, std::uint32_t output, std::size_t n)
        : sets_(output + 1), uses_(output + 1, 0), n_(n) {
        for (auto id = reached.find_first(); id != Bits::npos; id = reached.find_next(id))
            for_each_operand(arena[static_cast<std::uint32_t>(id)], [&](std::uint32_t x) { ++uses_[x]; });
    }

    /// The set of an operand, sorted without repeats, to read in place.
    SymbolSet const& read(std::uint32_t x) {
        sets_[x].normalize(n_);
        return sets_[x];
    }

    /// The set of the only operand of a node: taken over when the node is its last reader.
    SymbolSet take(std::uint32_t x) { return uses_[x] == 1 ? std::move(sets_[x]) : sets_[x]; }

    /// The union of the sets of operands `a` and `b` of one node. A set whose
    /// last reader that node is becomes the union (the larger such one).
    SymbolSet unite(std::uint32_t a, std::uint32_t b) {
        bool const last_a = uses_[a] == (a == b ? 2u : 1u), last_b = uses_[b] == 1;
        if (a == b) return last_a ? std::move(sets_[a]) : sets_[a];
        bool const a_larger = sets_[a].size(n_) >= sets_[b].size(n_);
        bool const base_is_a = last_a != last_b ? last_a : a_larger;
        std::uint32_t const base = base_is_a ? a : b, other = base_is_a ? b : a;
        SymbolSet united = (base_is_a ? last_a : last_b) ? std::move(sets_[base]) : sets_[base];
        united.absorb(sets_[other], n_);
        return united;
    }

    /// Stores node `id`'s set and drops its operands' sets that nothing reads any more.
    void store(std::uint32_t id, ArenaNode const& node, SymbolSet set) {
        sets_[id] = std::move(set);
        for_each_operand(node, [&](std::uint32_t x) {
            if (--uses_[x] == 0) sets_[x] = SymbolSet{};
        });
    }

    template <class Visit>
    static void for_each_operand(ArenaNode const& node, Visit visit) {
        auto operands = operands_of(node);
        for (unsigned k = 0; k < arity(node.op); ++k) visit(operands[k]);
    }

private:
    std::vector<SymbolSet> sets_;
    std::vector<std::uint32_t> uses_;  ///< readers of each set not yet visited, one per operand position
    std::size_t n_;
};

// The symbols node `node` depends on, adding the interactions its operation
// creates to the pattern. The interactions are added before the union, which
// may take over an operand's set.
SymbolSet dependencies(ArenaNode const& node, DependencySets& deps, PatternColumns& pattern) {
    switch (arity(node.op)) {
        case 0: return node.op == Op::var ? SymbolSet::of(node.slot) : SymbolSet{};
        case 1: {
            if (is_piecewise_constant(node.op)) return {};
            if (node.op != Op::neg) {  // abs and sign count as nonlinear
                SymbolSet const& d = deps.read(node.a);
                add_interactions(pattern, d, d);
            }
            return deps.take(node.a);
        }
        case 2: {
            if (node.op == Op::lt || node.op == Op::le) return {};  // piecewise constant
            switch (node.op) {
                case Op::add:
                case Op::fmod:  // linear wherever the derivative exists
                case Op::mod: break;
                case Op::mul: add_interactions(pattern, deps.read(node.a), deps.read(node.b)); break;
                case Op::div:
                    add_interactions(pattern, deps.read(node.a), deps.read(node.b));
                    add_interactions(pattern, deps.read(node.b), deps.read(node.b));
                    break;
                default: {
                    SymbolSet d = deps.unite(node.a, node.b);
                    d.normalize(pattern.size());
                    add_interactions(pattern, d, d);
                    return d;
                }
            }
            return deps.unite(node.a, node.b);
        }
        default: return deps.unite(node.b, node.c);  // the condition of a select contributes nothing
    }
}

// The sum of the first derivatives of one colour's columns; its gradient is
// the sum of those Hessian columns.
std::uint32_t color_seed(Arena& arena, std::vector<std::uint32_t> const& partial,
                         std::vector<std::uint32_t> const& columns) {
    std::uint32_t seed = partial[columns.front()];
    for (std::size_t i = 1; i < columns.size(); ++i) seed = arena.apply(Op::add, seed, partial[columns[i]]);
    return seed;
}

// A fused multiply-add for an add with a product or a negated product as an
// operand, the first in the arena's structural order when both are (as when
// lowering). The product's own step stays in the tape, whose ids are the arena's.
std::optional<Instruction> fused_step(Arena const& arena, Program const& tape, std::uint32_t target) {
    if (tape.nodes[target].op != Op::add) return std::nullopt;
    auto given = tape.operands(target);
    std::array<std::uint32_t, 2> operands{static_cast<std::uint32_t>(given[0]), static_cast<std::uint32_t>(given[1])};
    if (arena.before(operands[1], operands[0])) std::swap(operands[0], operands[1]);
    for (unsigned pos = 0; pos < 2; ++pos) {
        auto factor = operands[pos];
        bool negate = false;
        if (tape.nodes[factor].op == Op::neg && tape.nodes[tape.operands(factor)[0]].op == Op::mul) {
            factor = static_cast<std::uint32_t>(tape.operands(factor)[0]);
            negate = true;
        }
        if (tape.nodes[factor].op != Op::mul) continue;
        auto product = tape.operands(factor);
        return Instruction{target, static_cast<std::uint32_t>(product[0]), static_cast<std::uint32_t>(product[1]),
                           static_cast<std::uint32_t>(operands[1 - pos]), std::uint8_t(negate)};
    }
    return std::nullopt;
}

double step_value(Program const& tape, Instruction const& step, std::vector<double> const& values,
                  std::span<double const> inputs) {
    if (step.fused()) {
        double a = values[step.mul_a];
        return std::fma(step.negate ? -a : a, values[step.mul_b], values[step.addend]);
    }
    GraphNode const& node = tape.nodes[step.target];
    auto operands = tape.operands(step.target);
    switch (arity(node.op)) {
        case 0:
            if (node.op == Op::constant) return node.value;
            return node.op == Op::var ? inputs[node.slot] : inputs[tape.symbols.size() + node.slot];
        case 1: return apply_unary(node.op, values[operands[0]]);
        case 2: return apply_binary(node.op, values[operands[0]], values[operands[1]]);
        default: return select_value(values[operands[0]], values[operands[1]], values[operands[2]]);
    }
}

}  // namespace

Bits reachable_nodes(Arena const& arena, std::span<std::uint32_t const> roots) {
    Bits reached(arena.size());
    for (auto root : roots) reached.set(root);
    for (std::uint32_t id = arena.size(); id-- > 0;) {
        if (!reached.test(id)) continue;
        ArenaNode const& node = arena[id];
        auto operands = operands_of(node);
        for (unsigned k = 0; k < arity(node.op); ++k) reached.set(operands[k]);
    }
    return reached;
}

HessianPattern hessian_sparsity(Arena const& arena, std::uint32_t output) {
    std::size_t const n = arena.names.size();
    PatternColumns pattern(n);
    std::uint32_t const roots[] = {output};
    Bits reached = reachable_nodes(arena, roots);
    DependencySets deps(arena, reached, output, n);
    for (auto id = reached.find_first(); id != Bits::npos; id = reached.find_next(id)) {
        ArenaNode const& node = arena[static_cast<std::uint32_t>(id)];
        deps.store(static_cast<std::uint32_t>(id), node, dependencies(node, deps, pattern));
    }
    return incidence_of(pattern);
}

void for_each_color_sweep(Arena& arena, std::vector<std::uint32_t> const& partial, std::span<std::uint64_t const> color,
                          ColorSweepVisitor const& visit) {
    std::uint64_t colors = color.empty() ? 0 : *std::max_element(color.begin(), color.end()) + 1;
    std::vector<std::vector<std::uint32_t>> columns(colors);
    for (std::uint32_t j = 0; j < color.size(); ++j) columns[color[j]].push_back(j);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].empty()) continue;
        visit(c, gradient(arena, color_seed(arena, partial, columns[c])).by_symbol);
    }
}

HessianPlan build_hessian_plan(Arena& arena, std::uint32_t output) {
    HessianPlan plan;
    plan.value = output;
    plan.partial = gradient(arena, output).by_symbol;
    return build_hessian_plan(arena, std::move(plan), hessian_sparsity(arena, output));
}

HessianPlan build_hessian_plan(Arena& arena, HessianPlan plan, HessianPattern const& pattern) {
    plan.coloring = color_columns(pattern);
    plan.zero = arena.constant_node(0.0);
    auto entries = std::count_if(plan.coloring.cell.begin(), plan.coloring.cell.end(),
                                 [](std::uint64_t cell) { return cell != no_entry; });
    plan.compressed.assign(static_cast<std::size_t>(entries), plan.zero);

    std::size_t const n = plan.partial.size();
    for_each_color_sweep(arena, plan.partial, plan.coloring.color, [&](std::size_t c, std::vector<std::uint32_t> const& rows) {
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t pos = c * n + k;
            if (plan.coloring.scatter[pos] != no_entry) plan.compressed[plan.coloring.cell[pos]] = rows[k];
        }
    });
    return plan;
}

std::vector<HessianPlan> const& hessian_plans(Equation& eq) {
    if (!eq.hessian_colours) {
        std::vector<HessianPlan> plans;
        plans.reserve(eq.outputs.size());
        for (std::size_t i = 0; i < eq.outputs.size(); ++i) {
            HessianPlan plan;
            plan.value = eq.outputs[i];
            plan.partial = output_gradient(eq, i).by_symbol;
            HessianPattern const pattern = hessian_sparsity(*eq.arena, plan.value);
            plans.push_back(build_hessian_plan(*eq.arena, std::move(plan), pattern));
        }
        eq.hessian_colours = std::move(plans);
    }
    return *eq.hessian_colours;
}

std::uint64_t hessian_colors(Equation& eq) {
    if (eq.outputs.empty()) return 0;
    return hessian_plans(eq).front().coloring.colors();
}

void expand_hessian(Coloring const& coloring, std::span<double const* const> entry_columns, std::span<double> dense,
                    std::size_t n, std::size_t npoints) {
    assert(dense.size() == n * n * npoints && "the dense block holds n x n entries per point");
    std::fill(dense.begin(), dense.end(), 0.0);
    std::size_t const positions = coloring.scatter.size();
    for (std::size_t pos = 0; pos < positions; ++pos) {
        std::uint64_t j = coloring.scatter[pos];
        if (j == no_entry) continue;
        std::size_t k = pos % n;
        std::copy_n(entry_columns[coloring.cell[pos]], npoints, dense.begin() + (k * n + j) * npoints);
    }
}

Program const& hessian_tape(Equation& eq) {
    if (eq.hessian_tape) return *eq.hessian_tape;
    std::vector<HessianPlan> const& plans = hessian_plans(eq);
    std::vector<std::uint32_t> roots;
    for (auto const& plan : plans) roots.insert(roots.end(), plan.compressed.begin(), plan.compressed.end());
    for (auto const& plan : plans) roots.insert(roots.end(), plan.partial.begin(), plan.partial.end());
    for (auto const& plan : plans) roots.push_back(plan.zero);
    roots.insert(roots.end(), eq.outputs.begin(), eq.outputs.end());

    // Lowered whole, since the plans name the tape's nodes by their arena ids.
    // Lowering without contraction gives one plain step per reachable node and
    // copies of the node table; fusing afterwards keeps every product's own
    // step, since the product may be read elsewhere in the tape.
    Program tape = lower(*eq.arena, roots, {}, {}, {}, false, NodeIds::arena);
    std::vector<Instruction> steps = tape.steps();
    for (auto& step : steps)
        if (auto fused = fused_step(*eq.arena, tape, step.target)) step = *fused;
    tape.set_steps(std::move(steps));
    slot_steps(tape);
    eq.hessian_tape = std::move(tape);
    return *eq.hessian_tape;
}

void evaluate_hessian_tape(Program const& tape, std::span<HessianPlan const> plans, std::span<double const> inputs,
                           HessianResults out) {
    std::size_t const n = tape.symbols.size();
    std::size_t const m = plans.size();
    assert(inputs.size() >= tape.input_columns() && "one input per symbol and seed column");
    assert(out.value.size() == m && out.gradient.size() == m * n && out.hessian.size() == m * n * n);

    thread_local std::vector<double> values;
    values.resize(tape.nodes.size());
    for (auto const& step : tape.steps()) values[step.target] = step_value(tape, step, values, inputs);

    for (std::size_t i = 0; i < m; ++i) {
        HessianPlan const& plan = plans[i];
        Coloring const& coloring = plan.coloring;
        out.value[i] = values[plan.value];
        for (std::size_t j = 0; j < n; ++j) out.gradient[i * n + j] = values[plan.partial[j]];
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t j = 0; j < n; ++j) {
                std::size_t pos = coloring.color[j] * n + k;
                bool carried = coloring.scatter[pos] == j;
                out.hessian[(i * n + k) * n + j] = values[carried ? plan.compressed[coloring.cell[pos]] : plan.zero];
            }
        }
    }
}

}  // namespace vek::rt
