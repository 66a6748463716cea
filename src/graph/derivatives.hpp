#pragma once
// Symbolic derivatives. Every derivative is an ordinary node appended to the
// equation's arena through the folding, hash-consing constructors, so derivative
// graphs share sub-expressions with the primal graph and with each other.

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/expr.hpp"
#include "graph/equation.hpp"
#include "runtime/program.hpp"
#include "graph/jacobian_pattern.hpp"
#include "graph/want.hpp"

namespace vek::rt {

/// One contribution per operand position; nullopt is the symbolic zero, so a
/// rule that contributes nothing builds nothing.
using Contributions = std::array<std::optional<Expr>, 3>;

/// Which operand positions the caller will use; the rules skip the others.
using OperandMask = std::bitset<3>;
inline constexpr OperandMask all_operands{0b111};

/// The differentiation rule of `op`: what adjoint `w` of a node contributes to
/// each of its operands `x`, `y` (for select, `x` is the condition and the
/// branches get `w` where taken; neither rule reads the branches). `node` is
/// the node itself, which some rules reuse (exp, sqrt, tan, tanh, cbrt, pow,
/// hypot). With w the literal 1.0 the contributions are the partial
/// derivatives themselves (forward mode).
Contributions partials(Op op, Expr const& w, Expr const& x, Expr const& y, Expr const& node,
                       OperandMask wanted = all_operands);

/// While one lives on a thread, the derivatives built on that thread take a
/// leaner normal form: negations and power-of-two factors move into constant
/// factors and fused subtractions, a doubled adjoint term is one product. The
/// values are the rule forms' to the last bit or nearly (a sum may group its
/// terms otherwise); programs get markedly shorter. The sparse Hessian's plans
/// use it; every other result keeps the rule forms.
class LeanForms {
public:
    LeanForms();
    ~LeanForms();
    LeanForms(LeanForms const&) = delete;
    LeanForms& operator=(LeanForms const&) = delete;

private:
    bool outer_;
};

/// The literal 0.0 or a constant 0.0 node (either sign); a NaN constant is not zero.
bool is_zero(Expr const& e);

struct GradientList {
    std::uint32_t output = no_node;
    std::vector<std::uint32_t> by_symbol;  ///< one node per symbol; the constant 0.0 where absent
};

/// Reverse mode: the derivative of `output` with respect to every symbol. Seals the arena.
GradientList gradient(Arena& arena, std::uint32_t output);

/// The seed node that reads direction (or weight) component `slot`.
std::uint32_t seed_node(Arena& arena, std::uint32_t slot);

/// Sum over i of seed(i) * list[i]. Seals the arena.
Expr weighted_sum(Arena& arena, std::span<std::uint32_t const> list);

/// The node of a derivative expression: its own, or a constant for a literal.
std::uint32_t as_node(Arena& arena, Expr const& e);

/// Forward mode: one tangent node per output, the Jacobian times the direction
/// read from one seed per symbol. Seals the arena.
std::vector<std::uint32_t> tangents(Arena& arena, std::span<std::uint32_t const> outputs);

/// The sparse Jacobian of all outputs, built on first use and kept in the equation.
JacobianPattern const& jacobian_pattern(Equation& eq);

/// `gradient` of output `index`, read off the equation's Jacobian pattern when
/// that is built (its sweep made exactly these nodes, and a second sweep
/// would only find them again), swept otherwise.
GradientList output_gradient(Equation& eq, std::size_t index);

/// What `lower` takes for one kind of result.
struct WantBlocks {
    std::vector<std::uint32_t> block0, block1, block2;
    LowerExtras extras;
};

/// The note a refused Hessian-vector product of several outputs carries.
std::string several_outputs_note(std::size_t outputs);

/// The three output lists and scatter data of a kind of result, building the
/// derivative structures it needs on first use. Hvp needs exactly one output.
WantBlocks want_blocks(Equation& eq, Want want);

/// want_blocks lowered with the equation's contraction option.
Program build_program(Equation& eq, Want want, NodeIds ids = NodeIds::live);
/// The same program lowered lean, for one-point calls only (see `lower_for_points`).
Program build_point_program(Equation& eq, Want want);

}  // namespace vek::rt
