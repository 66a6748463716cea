#include "front/source_text.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/number_text.hpp"

namespace vek::py {
namespace {

using rt::Op;

// The grammar's levels, loosest first: an operand written at a level below
// the one its place needs gets parentheses.
enum Level : std::uint8_t { any = 0, comparison, sum, product, unary, power, primary };

bool is_negative_number(rt::ArenaNode const& node) {
    return node.op == Op::constant && std::signbit(node.value) && std::isfinite(node.value);
}

// The level a node is written at, which its text needs no parentheses for.
Level level_of(rt::ArenaNode const& node) {
    switch (node.op) {
        case Op::constant: return is_negative_number(node) ? unary : primary;  // the sign is a unary minus
        case Op::neg: return unary;
        case Op::add: return sum;
        case Op::mul:
        case Op::div: return product;
        case Op::pow: return power;
        case Op::lt:
        case Op::le: return comparison;
        default: return primary;
    }
}

void append_number(std::string& out, double value) {
    // No literal reads as infinity or NaN; these quotients fold back into them.
    if (std::isnan(value)) out += "(0/0)";
    else if (std::isinf(value)) out += value > 0 ? "(1/0)" : "(-1/0)";
    else out += shortest_text(value);
}

// One piece of pending output: a node to write at a level, fixed text, or a number.
struct Piece {
    enum Kind : std::uint8_t { node, text, number } kind;
    std::uint32_t id = 0;
    Level needed = any;
    std::string_view words;
    double value = 0.0;
};

// Writes the tree below `root` left to right in one pass, keeping pending
// pieces on a heap stack, so that the time is the length of the text and the
// depth of the expression never reaches the C stack.
class Writer {
public:
    explicit Writer(rt::Arena const& arena) : arena_(arena) {}

    std::string write(std::uint32_t root) {
        node(root, any);
        while (!pending_.empty()) {
            Piece piece = pending_.back();
            pending_.pop_back();
            if (piece.kind == Piece::text) out_ += piece.words;
            else if (piece.kind == Piece::number) append_number(out_, piece.value);
            else expand(piece.id, piece.needed);
        }
        return std::move(out_);
    }

private:
    void node(std::uint32_t id, Level needed) { pending_.push_back({Piece::node, id, needed, {}, 0.0}); }
    void text(std::string_view words) { pending_.push_back({Piece::text, 0, any, words, 0.0}); }
    void number(double value) { pending_.push_back({Piece::number, 0, any, {}, value}); }

    // Pushes the pieces of one node in reverse, so that they come off the
    // stack in reading order. The parser builds `a - b` as add(a, neg(b)) and
    // `-2` as a folded constant, so both are written back in those forms.
    void expand(std::uint32_t id, Level needed) {
        rt::ArenaNode const& n = arena_[id];
        if (level_of(n) < needed) {
            text(")");
            node(id, any);
            text("(");
            return;
        }
        switch (n.op) {
            case Op::constant: return number(n.value);
            case Op::var: return text(arena_.names[n.slot]);
            case Op::seed: return text("seed");  // model expressions never hold one
            case Op::neg: return node(n.a, power), text("-");
            case Op::add: {
                rt::ArenaNode const& right = arena_[n.b];
                if (right.op == Op::neg) node(right.a, product), text(" - ");
                else if (is_negative_number(right)) number(-right.value), text(" - ");
                else node(n.b, product), text(" + ");
                return node(n.a, sum);
            }
            case Op::mul:
            case Op::div: return node(n.b, unary), text(n.op == Op::mul ? " * " : " / "), node(n.a, product);
            case Op::pow: return node(n.b, unary), text(" ** "), node(n.a, primary);
            // Comparisons do not chain, so a comparison operand is always enclosed.
            case Op::lt:
            case Op::le: return node(n.b, sum), text(n.op == Op::lt ? " < " : " <= "), node(n.a, sum);
            default: break;
        }
        // Every other operation is a call of the function named like it.
        text(")");
        if (rt::arity(n.op) >= 3) node(n.c, any), text(", ");
        if (rt::arity(n.op) >= 2) node(n.b, any), text(", ");
        node(n.a, any);
        text("(");
        text(rt::info(n.op).name);
    }

    rt::Arena const& arena_;
    std::vector<Piece> pending_;
    std::string out_;
};

}  // namespace

std::string source_text(PyExpression const& e) {
    if (!e.owner || !e.expr.arena) {
        std::string out;
        append_number(out, e.expr.value);
        return out;
    }
    return Writer(*e.expr.arena).write(e.expr.node);
}

}  // namespace vek::py
