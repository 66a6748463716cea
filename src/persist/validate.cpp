#include "persist/validate.hpp"

#include <algorithm>
#include <span>

#include "graph/want.hpp"
#include "runtime/dot.hpp"

namespace vek::rt {
namespace {

class Checker {
public:
    explicit Checker(EquationImage const& image)
        : im_(image), nodes_(image.nodes.size()), symbols_(image.symbols.size()), outputs_(image.roots.size()) {}

    bool all() const {
        return symbols() && nodes() && one_var_per_symbol() && ids(im_.roots) && jacobian() && hessians() &&
               hvp() && vjp() && jvp() && objects() && model() && no_seed_read();
    }

private:
    bool id(std::uint64_t node) const { return node < nodes_; }
    bool ids(std::span<std::uint32_t const> list) const {
        return std::all_of(list.begin(), list.end(), [&](std::uint32_t n) { return id(n); });
    }
    // Evaluation reads a zero node for every structurally absent entry.
    bool zero(std::uint32_t node) const {
        return id(node) && im_.nodes[node].op == Op::constant && im_.nodes[node].value == 0.0;
    }

    // Byte-wise strictly increasing (so no duplicates), and UTF-8 text, since
    // every name becomes a Python string.
    bool symbols() const {
        for (std::size_t i = 0; i < symbols_; ++i) {
            std::string_view name = im_.symbols[i];
            if (i > 0 && !(std::string_view(im_.symbols[i - 1]) < name)) return false;
            while (!name.empty()) {
                std::size_t length = utf8_sequence_length(name);
                if (length == 0) return false;
                name.remove_prefix(length);
            }
        }
        return true;
    }

    bool nodes() const {
        if (nodes_ >= no_node) return false;  // every id must be below the id that names no node
        std::size_t const seeds = std::max(symbols_, outputs_);
        for (std::uint32_t i = 0; i < nodes_; ++i) {
            ArenaNode const& node = im_.nodes[i];
            std::uint32_t const operands[3] = {node.a, node.b, node.c};
            unsigned const k = arity(node.op);
            for (unsigned p = 0; p < 3; ++p) {
                if (p < k ? operands[p] >= i : operands[p] != no_node) return false;
            }
            if (node.op == Op::var && node.slot >= symbols_) return false;
            if (node.op == Op::seed && node.slot >= seeds) return false;
        }
        return true;
    }

    bool one_var_per_symbol() const {
        std::vector<std::uint8_t> seen(symbols_, 0);
        for (ArenaNode const& node : im_.nodes) {
            if (node.op != Op::var) continue;
            if (seen[node.slot]++) return false;
        }
        return std::all_of(seen.begin(), seen.end(), [](std::uint8_t s) { return s == 1; });
    }

    bool jacobian() const {
        JacobianPattern const& j = im_.jacobian;
        SparsePattern const& p = j.pattern;
        // The structure must be the one of these very outputs.
        if (j.value != im_.roots || !ids(j.partial) || !zero(j.zero)) return false;
        if (p.rowptr.size() != outputs_ + 1 || p.rowptr.front() != 0 || p.rowptr.back() != p.col.size()) return false;
        if (p.col.size() != j.partial.size() || p.columns != symbols_) return false;
        // Monotonic row starts ending at the entry count keep every row within `col`.
        if (!std::is_sorted(p.rowptr.begin(), p.rowptr.end())) return false;
        for (std::size_t row = 0; row < outputs_; ++row) {
            for (std::uint64_t e = p.rowptr[row]; e < p.rowptr[row + 1]; ++e) {
                if (p.col[e] >= symbols_) return false;
                if (e > p.rowptr[row] && p.col[e - 1] >= p.col[e]) return false;
            }
        }
        return true;
    }

    bool hessians() const {
        if (im_.hessians.empty()) return true;
        if (im_.hessians.size() != outputs_) return false;
        for (std::size_t i = 0; i < outputs_; ++i)
            if (!hessian(im_.hessians[i], im_.roots[i])) return false;
        return true;
    }

    bool hessian(HessianPlan const& plan, std::uint32_t output) const {
        Coloring const& c = plan.coloring;
        std::size_t const n = symbols_;
        if (plan.value != output || !zero(plan.zero)) return false;
        if (plan.partial.size() != n || !ids(plan.partial) || !ids(plan.compressed)) return false;
        if (c.color.size() != n || c.scatter.size() != c.cell.size()) return false;
        if (n == 0 ? !c.scatter.empty() : c.scatter.size() % n != 0) return false;
        std::uint64_t const colors = n == 0 ? 0 : c.scatter.size() / n;
        if (!std::all_of(c.color.begin(), c.color.end(), [&](std::uint64_t k) { return k < colors; })) return false;
        std::size_t entries = 0;
        for (std::size_t pos = 0; pos < c.scatter.size(); ++pos) {
            std::uint64_t const column = c.scatter[pos], cell = c.cell[pos];
            // A position carries an entry in both vectors or in neither: the
            // Hessian expansion reads the cell of every carried position.
            if ((column == no_entry) != (cell == no_entry)) return false;
            if (column == no_entry) continue;
            if (column >= n || cell >= plan.compressed.size()) return false;
            if (c.color[column] != pos / n) return false;  // the column carried belongs to this colour
            ++entries;
        }
        return entries == plan.compressed.size();
    }

    bool hvp() const {
        HvpParts const& h = im_.hvp;
        if (h.value == no_node && h.partial.empty() && h.product.empty()) return true;
        return id(h.value) && h.partial.size() == symbols_ && h.product.size() == symbols_ && ids(h.partial) &&
               ids(h.product);
    }

    bool products(ProductParts const& parts, std::size_t product_length) const {
        if (parts.value.empty() && parts.product.empty()) return true;
        return parts.value.size() == outputs_ && parts.product.size() == product_length && ids(parts.value) &&
               ids(parts.product);
    }
    bool vjp() const { return products(im_.vjp, symbols_); }
    bool jvp() const { return products(im_.jvp, outputs_); }

    bool objects() const {
        return std::all_of(im_.objects.begin(), im_.objects.end(),
                           [](KernelRecord const& k) { return k.want < want_count; });
    }

    // The outputs are model nodes, and the model has no seeds: a front end
    // never builds one.
    bool model() const {
        if (im_.model_nodes > nodes_) return false;
        if (!std::all_of(im_.roots.begin(), im_.roots.end(), [&](std::uint32_t r) { return r < im_.model_nodes; }))
            return false;
        return std::none_of(im_.nodes.begin(), im_.nodes.begin() + im_.model_nodes,
                            [](ArenaNode const& node) { return node.op == Op::seed; });
    }

    // A seed reads a direction or weight column, which only the product
    // programs have. Programs of values, gradients, Jacobians and Hessians
    // read one column per symbol, so no node they evaluate may be a seed.
    bool no_seed_read() const {
        std::vector<std::uint8_t> read(nodes_, 0);
        auto mark = [&](std::span<std::uint32_t const> list) {
            for (std::uint32_t id : list) read[id] = 1;
        };
        mark(im_.roots);
        mark(im_.jacobian.partial);
        for (HessianPlan const& plan : im_.hessians) {
            mark(plan.partial);
            mark(plan.compressed);
        }
        // Operands come before their users, so one pass from the top reaches all.
        for (std::size_t i = nodes_; i-- > 0;) {
            if (!read[i]) continue;
            ArenaNode const& node = im_.nodes[i];
            if (node.op == Op::seed) return false;
            for (std::uint32_t operand : {node.a, node.b, node.c})
                if (operand != no_node) read[operand] = 1;
        }
        return true;
    }

    EquationImage const& im_;
    std::size_t const nodes_, symbols_, outputs_;
};

}  // namespace

Expected<EquationImage> validate_image(EquationImage image) {
    if (!Checker(image).all()) return errc::archive_corrupt;
    return image;
}

}  // namespace vek::rt
