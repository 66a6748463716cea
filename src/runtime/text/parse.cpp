// The source-text parser: turns one expression such as "-x**2 + sin(y) / 2"
// into a forward list of steps (see docs/grammar.md for the grammar).
//
// It is an operator-precedence parser driven by two explicit stacks, one of
// operand values (step positions) and one of pending operators and open
// parentheses, so nesting depth costs heap memory, never C stack: a text of
// a hundred thousand parentheses parses like any other. Every token is read
// once and every operator is pushed and popped once, so the time is linear
// in the length of the text.

#include "runtime/text/parsed_text.hpp"

#include <cassert>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "runtime/text/lexer.hpp"

namespace vek::rt::text {
namespace {

// No text makes more than three steps per byte ("x!=y" is four bytes and six
// steps, and its operands can be shared), so this bound keeps every step
// position within a u32.
constexpr std::size_t max_source_bytes = std::size_t{1} << 30;

// Binding strength, loosest first. The prefix operators sit between the
// products and the power, so "-x**2" is -(x**2) while "-x*y" is (-x)*y.
enum class Level : std::uint8_t { comparison = 1, sum, product, prefix, power };

constexpr Level level_of(Tok binary) {
    switch (binary) {
        case Tok::plus:
        case Tok::minus: return Level::sum;
        case Tok::times:
        case Tok::divide: return Level::product;
        case Tok::power: return Level::power;
        default: return Level::comparison;
    }
}

constexpr bool is_binary(Tok kind) {
    switch (kind) {
        case Tok::plus:
        case Tok::minus:
        case Tok::times:
        case Tok::divide:
        case Tok::power:
        case Tok::less:
        case Tok::less_equal:
        case Tok::greater:
        case Tok::greater_equal:
        case Tok::equal:
        case Tok::not_equal: return true;
        default: return false;
    }
}

/// The operations a text may call by name: every operation of one or two
/// operands except the comparisons, which have operators instead, and select.
constexpr bool is_callable(Op op) {
    unsigned const n = arity(op);
    return op == Op::select || ((n == 1 || n == 2) && op != Op::lt && op != Op::le);
}

std::optional<Op> find_function(std::string_view name) {
    for (unsigned code = 0; code < op_count; ++code) {
        Op const op = static_cast<Op>(code);
        if (op_table[code].name == name && is_callable(op)) return op;
    }
    return std::nullopt;
}

/// True when the consumer's conversion (from_chars, general format) reads the
/// whole literal and lands within the double range. Out-of-range literals such
/// as 1e400 are refused here rather than turned silently into inf or zero.
bool converts_exactly(std::string_view literal) {
    double value = 0.0;
    char const* const last = literal.data() + literal.size();
    auto const [end, ec] = std::from_chars(literal.data(), last, value, std::chars_format::general);
    return ec == std::errc{} && end == last;
}

/// An entry of the operator stack.
struct Pending {
    enum Kind : std::uint8_t {
        binary,  ///< an infix operator waiting for its right operand
        prefix,  ///< a unary minus or plus waiting for its operand
        group,   ///< an open parenthesis that only groups
        call,    ///< the open parenthesis of a function's arguments
    };
    Kind kind;
    Tok token = Tok::end;        ///< binary, prefix: which operator
    Op function = Op::constant;  ///< call: the operation called
    std::uint32_t commas = 0;    ///< call: arguments completed before the current one

    bool is_operator() const { return kind == binary || kind == prefix; }
    Level level() const { return kind == prefix ? Level::prefix : level_of(token); }
};

class Parser {
public:
    explicit Parser(std::string_view source) : lexer_(source) {}

    Expected<ParsedText> run() {
        for (;;) {
            Token const token = lexer_.take();
            bool const ok = want_operand_ ? read_operand(token) : read_operator(token);
            if (!ok) return failure_;
            if (token.kind == Tok::end) break;
        }
        assert(values_.size() == 1 && "a finished parse leaves exactly one value");
        out_.root = values_.back();
        return std::move(out_);
    }

private:
    // --- Reading tokens ---------------------------------------------------

    /// A token where an operand must start: a number, a name, a call, an open
    /// parenthesis or a prefix operator.
    bool read_operand(Token const& token) {
        switch (token.kind) {
            case Tok::number: return push_value(literal_leaf(token.text));
            case Tok::name:
                if (lexer_.peek().kind == Tok::open) {
                    lexer_.take();
                    return open_call(token.text);
                }
                return push_value(symbol_leaf(token.text));
            case Tok::open: ops_.push_back({Pending::group}); return true;
            case Tok::minus:
            case Tok::plus: ops_.push_back({Pending::prefix, token.kind}); return true;
            case Tok::close:
                // "f()": every function takes at least one argument.
                if (!ops_.empty() && ops_.back().kind == Pending::call && ops_.back().commas == 0)
                    return fail(errc::wrong_argument_count);
                return fail(errc::bad_syntax);
            default: return fail(errc::bad_syntax);
        }
    }

    /// A token after a complete operand: an infix operator, a closing
    /// parenthesis, an argument separator or the end of the text.
    bool read_operator(Token const& token) {
        if (is_binary(token.kind)) return push_binary(token.kind);
        switch (token.kind) {
            case Tok::close: return close_parenthesis();
            case Tok::comma: return next_argument();
            case Tok::end: return finish();
            default: return fail(errc::bad_syntax);
        }
    }

    bool push_value(std::uint32_t step) {
        if (step == no_step) return fail(errc::bad_syntax);
        values_.push_back(step);
        want_operand_ = false;
        return true;
    }

    bool open_call(std::string_view name) {
        std::optional<Op> const function = find_function(name);
        if (!function) return fail(errc::unknown_function);
        ops_.push_back({Pending::call, Tok::end, *function});
        return true;
    }

    /// Applies the pending operators that bind at least as tightly as the
    /// incoming one, then pushes it. Power is right-associative, so an equal
    /// level does not apply it; comparisons do not chain ("a < b < c" is
    /// refused, since reading it either way would surprise someone).
    bool push_binary(Tok incoming) {
        Level const level = level_of(incoming);
        bool const left_associative = level == Level::sum || level == Level::product;
        apply_while([&](Level top) { return top > level || (top == level && left_associative); });
        if (level == Level::comparison && top_is_operator() && ops_.back().level() == level)
            return fail(errc::bad_syntax);
        ops_.push_back({Pending::binary, incoming});
        want_operand_ = true;
        return true;
    }

    bool close_parenthesis() {
        apply_while([](Level) { return true; });
        if (ops_.empty()) return fail(errc::bad_syntax);
        Pending const open = ops_.back();
        ops_.pop_back();
        if (open.kind == Pending::group) return true;
        return finish_call(open);
    }

    bool finish_call(Pending const& call) {
        unsigned const wanted = call.function == Op::select ? 3u : arity(call.function);
        if (call.commas + 1 != wanted) return fail(errc::wrong_argument_count);
        std::uint32_t args[3] = {};
        for (unsigned i = wanted; i-- > 0;) args[i] = pop_value();
        values_.push_back(emit(call.function, args[0], args[1], args[2]));
        return true;
    }

    bool next_argument() {
        apply_while([](Level) { return true; });
        if (ops_.empty() || ops_.back().kind != Pending::call) return fail(errc::bad_syntax);
        ++ops_.back().commas;
        want_operand_ = true;
        return true;
    }

    bool finish() {
        apply_while([](Level) { return true; });
        if (!ops_.empty()) return fail(errc::bad_syntax);  // an unclosed parenthesis
        return true;
    }

    // --- Applying operators ------------------------------------------------

    bool top_is_operator() const { return !ops_.empty() && ops_.back().is_operator(); }

    /// Applies pending operators from the top of the stack down to the first
    /// parenthesis, for as long as `binds` accepts the operator's level.
    template <class Binds>
    void apply_while(Binds binds) {
        while (top_is_operator() && binds(ops_.back().level())) {
            Pending const op = ops_.back();
            ops_.pop_back();
            if (op.kind == Pending::prefix)
                apply_prefix(op.token);
            else
                apply_binary(op.token);
        }
    }

    void apply_prefix(Tok token) {
        if (token == Tok::plus) return;  // unary plus changes nothing
        values_.push_back(emit(Op::neg, pop_value()));
    }

    /// Emits the steps of one infix operator. The operators without an
    /// operation of their own are built from add, neg, mul, lt and le, inner
    /// operations first, exactly as the Python operators build them.
    void apply_binary(Tok token) {
        std::uint32_t const b = pop_value();
        std::uint32_t const a = pop_value();
        values_.push_back(build_binary(token, a, b));
    }

    std::uint32_t build_binary(Tok token, std::uint32_t a, std::uint32_t b) {
        switch (token) {
            case Tok::plus: return emit(Op::add, a, b);
            case Tok::minus: {
                std::uint32_t const negated = emit(Op::neg, b);
                return emit(Op::add, a, negated);
            }
            case Tok::times: return emit(Op::mul, a, b);
            case Tok::divide: return emit(Op::div, a, b);
            case Tok::power: return emit(Op::pow, a, b);
            case Tok::less: return emit(Op::lt, a, b);
            case Tok::less_equal: return emit(Op::le, a, b);
            case Tok::greater: return emit(Op::lt, b, a);
            case Tok::greater_equal: return emit(Op::le, b, a);
            case Tok::equal: return build_equal(a, b);
            case Tok::not_equal: {
                std::uint32_t const one = literal_leaf("1");
                std::uint32_t const equal = build_equal(a, b);
                std::uint32_t const negated = emit(Op::neg, equal);
                return emit(Op::add, one, negated);
            }
            default: assert(false && "only infix operators reach build_binary"); return 0;
        }
    }

    /// a == b as le(a, b) * le(b, a).
    std::uint32_t build_equal(std::uint32_t a, std::uint32_t b) {
        std::uint32_t const a_le_b = emit(Op::le, a, b);
        std::uint32_t const b_le_a = emit(Op::le, b, a);
        return emit(Op::mul, a_le_b, b_le_a);
    }

    std::uint32_t pop_value() {
        assert(!values_.empty() && "every operator finds its operands on the value stack");
        std::uint32_t const step = values_.back();
        values_.pop_back();
        return step;
    }

    // --- Emitting steps ------------------------------------------------------

    static constexpr std::uint32_t no_step = std::numeric_limits<std::uint32_t>::max();

    std::uint32_t emit(Op op, std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0) {
        return append({op, {a, b, c}, 0, 0});
    }

    std::uint32_t append(ParsedStep const& step) {
        out_.steps.push_back(step);
        return static_cast<std::uint32_t>(out_.steps.size() - 1);
    }

    /// The leaf of a symbol; a name used again reuses its first leaf.
    std::uint32_t symbol_leaf(std::string_view name) {
        auto const [it, fresh] = symbol_steps_.try_emplace(name, 0);
        if (fresh) {
            auto const index = static_cast<std::uint32_t>(out_.symbols.size());
            out_.symbols.emplace_back(name);
            it->second = append({Op::var, {}, index, leaf::symbol});
        }
        return it->second;
    }

    /// The leaf of a numeric literal, keeping its text as written; the same
    /// text again reuses its first leaf. no_step when the text does not
    /// convert to a double.
    std::uint32_t literal_leaf(std::string_view text) {
        if (auto const known = literal_steps_.find(text); known != literal_steps_.end())
            return known->second;
        if (!converts_exactly(text)) return no_step;
        auto const index = static_cast<std::uint32_t>(out_.literals.size());
        out_.literals.emplace_back(text);
        std::uint32_t const step = append({Op::constant, {}, index, leaf::literal});
        literal_steps_.emplace(text, step);
        return step;
    }

    bool fail(errc code) {
        failure_ = code;
        return false;
    }

    Lexer lexer_;
    ParsedText out_;
    std::vector<std::uint32_t> values_;  ///< operands waiting for their operator
    std::vector<Pending> ops_;           ///< operators and parentheses waiting for operands
    bool want_operand_ = true;           ///< the next token must start an operand
    errc failure_ = errc::bad_syntax;
    // Keys view the source text (or string literals), which outlives the parse.
    std::unordered_map<std::string_view, std::uint32_t> symbol_steps_;
    std::unordered_map<std::string_view, std::uint32_t> literal_steps_;
};

}  // namespace

Expected<ParsedText> parse(std::string_view source) {
    if (source.size() > max_source_bytes) return errc::bad_syntax;
    return Parser(source).run();
}

}  // namespace vek::rt::text
