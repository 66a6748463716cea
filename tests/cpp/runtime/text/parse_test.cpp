/*
 * Checks text::parse by running what it produces: the parser turns an expression into a flat list
 * of steps plus tables of symbols and literals, and evaluate() walks that list forward to get a
 * number to compare. Tests on values go through value_of(), which parses and evaluates in one go.
 * Tests on structure look at the steps, symbols and literals directly, or through operations_of().
 * Refusals go through expect_refused(), which compares the error code, while nest() builds the
 * very long inputs for the depth and timing tests.
 */
#include "runtime/text/parsed_text.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vek::rt {
namespace {

using Bindings = std::map<std::string, double, std::less<>>;

// from_chars takes no leading blanks and no plus sign, and reports a value outside the double
// range through ec. Requiring end to reach the last byte also catches a literal text that carries
// trailing characters, which would otherwise convert by its prefix.
double literal_value(std::string const& text) {
    double value = 0.0;
    auto const [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    EXPECT_TRUE(ec == std::errc{} && end == text.data() + text.size()) << "literal " << text;
    return value;
}

/// Checks that every step refers only to earlier steps and to leaves in
/// range, then evaluates the steps forward with the operations' own meaning.
double evaluate(ParsedText const& parsed, Bindings const& at) {
    // values[i] holds the result of step i. Each branch below pushes exactly one value per step,
    // which keeps the two indexes aligned.
    std::vector<double> values;
    for (std::size_t position = 0; position < parsed.steps.size(); ++position) {
        ParsedStep const& step = parsed.steps[position];
        unsigned const n = arity(step.op);
        // At this point values.size() equals position, so an argument below position is exactly
        // one that has already been computed. The check does not stop the function; a bad index
        // then throws from at(), which the test framework also reports as a failure.
        for (unsigned i = 0; i < n; ++i) EXPECT_LT(step.args[i], position) << "step " << position;
        if (n == 0 && step.kind == leaf::symbol) {
            EXPECT_LT(step.operand, parsed.symbols.size());
            // Throws when the caller gave no binding for the symbol, so a forgotten name cannot
            // pass as zero.
            values.push_back(at.at(parsed.symbols.at(step.operand)));
        } else if (n == 0) {
            EXPECT_EQ(step.kind, leaf::literal);
            values.push_back(literal_value(parsed.literals.at(step.operand)));
        } else if (n == 1) {
            values.push_back(apply_unary(step.op, values.at(step.args[0])));
        } else if (n == 2) {
            values.push_back(
                apply_binary(step.op, values.at(step.args[0]), values.at(step.args[1])));
        } else {
            values.push_back(select_value(values.at(step.args[0]), values.at(step.args[1]),
                                          values.at(step.args[2])));
        }
    }
    EXPECT_LT(parsed.root, values.size());
    return values.at(parsed.root);
}

// Three distinct values make different groupings give different results: x - y - z is -9, while x
// - (y - z) is 5.
Bindings const xyz{{"x", 3.0}, {"y", 5.0}, {"z", 7.0}};

// A refusal records a failure and returns NaN, which compares unequal to any expected number. The
// caller's loop can therefore carry on with its remaining cases.
double value_of(std::string_view source, Bindings const& at = xyz) {
    auto parsed = text::parse(source);
    if (!parsed) {
        ADD_FAILURE() << "\"" << source << "\" refused: " << errc_name(parsed.code());
        return std::nan("");
    }
    return evaluate(parsed.value(), at);
}

/// The operations of the steps that are not leaves, in step order.
std::vector<Op> operations_of(std::string_view source) {
    // ASSERT macros need a void function, so the result is tested again before it is dereferenced,
    // and a refused text yields an empty list.
    auto parsed = text::parse(source);
    EXPECT_TRUE(parsed.has_value()) << source;
    std::vector<Op> ops;
    if (parsed)
        for (ParsedStep const& step : parsed->steps)
            if (arity(step.op) != 0) ops.push_back(step.op);
    return ops;
}

struct ValueCase {
    char const* source;
    double expected;
};

TEST(TextParse, PrecedenceAndAssociativity) {
    // The power operator groups to the right and binds tighter than a minus on its left, yet its
    // exponent may start with a minus. So 2**-x**2 is 2 to the -(3**2), or 2 to the -9, where
    // grouping from the left would give 2 to the -6. In x ** -y * z the exponent ends before the
    // product, giving 3 to the -5, times 7.
    ValueCase const cases[] = {
        {"1 + 2 * 3", 7},
        {"(1 + 2) * 3", 9},
        {"2 * 3 ** 2", 18},
        {"x - y - z", -9},
        {"x / y / z", 3.0 / 5 / 7},
        {"x - (y - z)", 5},
        {"2 ** 3 ** 2", 512},
        {"2 ^ 3 ^ 2", 512},
        {"(2 ** 3) ** 2", 64},
        {"2^3**2", 512},
        {"-x**2", -9},
        {"-x^2", -9},
        {"(-x)**2", 9},
        {"2 ** -1", 0.5},
        {"2**-x**2", std::pow(2.0, -9.0)},
        {"x ** -y * z", std::pow(3.0, -5.0) * 7},
        {"-x * y", -15},
        {"x * -y", -15},
        {"--x", 3},
        {"-+-x", 3},
        {"+x", 3},
        {"1 - -1", 2},
        {"x+-y", -2},
        {"2**-x + 1", 1.125},
        {"x - y + z", 5},
        {"x / y * z", 3.0 / 5 * 7},
        {"((((x))))", 3},
    };
    for (auto const& c : cases) EXPECT_DOUBLE_EQ(value_of(c.source), c.expected) << c.source;
}

TEST(TextParse, ComparisonsBindLoosestAndYieldOneOrZero) {
    // With x = 3 and y = 5, x + 2 < y compares 5 with 5 and gives 0; if the comparison bound
    // tighter it would be 3 + (2 < 5), which is 4. A result in parentheses is an ordinary number,
    // so (x < y) < 1 compares 1 with 1 and gives 0.
    ValueCase const cases[] = {
        {"x < y", 1},
        {"y < x", 0},
        {"x < x", 0},
        {"x <= x", 1},
        {"y <= x", 0},
        {"y > x", 1},
        {"x > y", 0},
        {"x >= x", 1},
        {"x >= y", 0},
        {"x == 3", 1},
        {"x == y", 0},
        {"x != y", 1},
        {"x != 3", 0},
        {"x + 2 < y", 0},
        {"x + 1 < y * 1", 1},
        {"-x < -y", 0},
        {"(x < y) + (y < x) + (x == x)", 2},
        {"(x < y) < 1", 0},
    };
    for (auto const& c : cases) EXPECT_EQ(value_of(c.source), c.expected) << c.source;
}

// Step order is part of the expectation: in x - y the neg comes before the add that uses it.
// Leaves are left out of these lists, and so is operand order, so x > y shows up as a plain lt.
// That the operands are swapped is established by the values in the comparison test, where y > x
// is 1 and x > y is 0.
TEST(TextParse, DerivedOperatorsAreBuiltFromTableOperations) {
    struct Case {
        char const* source;
        std::vector<Op> ops;
    };
    Case const cases[] = {
        {"x - y", {Op::neg, Op::add}},
        {"x > y", {Op::lt}},
        {"x >= y", {Op::le}},
        {"x == y", {Op::le, Op::le, Op::mul}},
        {"x != y", {Op::le, Op::le, Op::mul, Op::neg, Op::add}},
        {"-x", {Op::neg}},
        {"+x", {}},
    };
    for (auto const& c : cases) EXPECT_EQ(operations_of(c.source), c.ops) << c.source;
}

TEST(TextParse, FunctionCalls) {
    // Nested calls check that arguments reach the right call: max(min(x, y), z - 10) is max(3,
    // -3), or 3. In select(0, 1, select(1, 2, 3)) the zero condition takes the third operand,
    // whose own nonzero condition takes 2.
    ValueCase const cases[] = {
        {"sin(x)", std::sin(3.0)},
        {"sin(x)**2 + cos(x)**2", std::pow(std::sin(3.0), 2) + std::pow(std::cos(3.0), 2)},
        {"atan2(x, y)", std::atan2(3.0, 5.0)},
        {"hypot(3, 4)", 5},
        {"pow(2, 10)", 1024},
        {"sqrt(16) + cbrt(27)", 7},
        {"max(min(x, y), z - 10)", 3},
        {"min(x, -y)", -5},
        {"select(x < y, 10, 20)", 10},
        {"select(x > y, 10, 20)", 20},
        {"select(0, 1, select(1, 2, 3))", 2},
        {"sin (x) * 2", 2 * std::sin(3.0)},
        {"exp(log(x))", std::exp(std::log(3.0))},
        {"-abs(-x)", -3},
        {"sign(x - y)", -1},
    };
    for (auto const& c : cases) EXPECT_DOUBLE_EQ(value_of(c.source), c.expected) << c.source;
}

// Exactly the operations with a module function of their own can be called
// by name, each with its own number of operands; other names are unknown.
TEST(TextParse, EveryModuleFunctionIsCallable) {
    // Written out by hand rather than derived from op_table, so an operation added to the table is
    // expected to be refused by name until it is listed here.
    std::string_view const callable[] = {
        "neg",  "abs",  "sign", "sin",  "cos",  "exp",   "tan",   "log",   "log10", "sqrt",
        "cbrt", "asin", "acos", "atan", "sinh", "cosh",  "tanh",  "asinh", "acosh", "atanh",
        "erf",  "add",  "mul",  "div",  "pow",  "atan2", "hypot", "max",   "min",   "select",
        "floor", "ceil", "trunc", "round", "fmod", "mod", "log2", "exp2", "log1p", "expm1",
    };
    for (unsigned code = 0; code < op_count; ++code) {
        Op const op = static_cast<Op>(code);
        std::string const name(op_table[code].name);
        unsigned const n = arity(op);
        // An operation without operands also gets "(x)". The expected error is still
        // unknown_function, so the name has to be judged before the argument count.
        std::string const arguments = n == 3 ? "(x, y, z)" : n == 2 ? "(x, y)" : "(x)";
        auto parsed = text::parse(name + arguments);
        if (std::find(std::begin(callable), std::end(callable), name) == std::end(callable)) {
            EXPECT_FALSE(parsed.has_value()) << name;
            if (!parsed) {
                EXPECT_EQ(parsed.code(), errc::unknown_function) << name;
            }
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << name;
        ParsedStep const& root = parsed->steps.at(parsed->root);
        EXPECT_EQ(root.op, op) << name;
        // Distinct symbols per position reveal swapped operands: for select, arguments 0, 1 and 2
        // must lead to the leaves x, y and z in that order.
        for (unsigned i = 0; i < n; ++i)
            EXPECT_EQ(parsed->symbols.at(parsed->steps.at(root.args[i]).operand),
                      std::string(1, "xyz"[i]))
                << name << " operand " << i;
    }
}

TEST(TextParse, FunctionNamesWithoutParenthesisAreSymbols) {
    // Only a following parenthesis makes a name a call, so here sin and max are looked up as
    // bindings: 1 + 4 * 2 is 9.
    EXPECT_EQ(value_of("sin + max * 2", {{"sin", 1.0}, {"max", 4.0}}), 9.0);
    auto parsed = text::parse("select");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->symbols, std::vector<std::string>{"select"});
}

TEST(TextParse, SymbolsAreListedOnceInOrderOfFirstUse) {
    auto parsed = text::parse("y + x*y + x + _a1 + y");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->symbols, (std::vector<std::string>{"y", "x", "_a1"}));
    int leaves = 0;
    // Each comparison adds 1 for a step without operands. The text mentions names six times but
    // has three distinct ones, so three leaves are expected.
    for (ParsedStep const& step : parsed->steps) leaves += arity(step.op) == 0;
    EXPECT_EQ(leaves, 3) << "a repeated name reuses its leaf";
    EXPECT_EQ(evaluate(parsed.value(), {{"x", 2}, {"y", 3}, {"_a1", 4}}), 3 + 6 + 2 + 4 + 3);
}

TEST(TextParse, UnicodeIdentifiers) {
    // β₂ must come out as one name distinct from β; the sum 2 * 3 + 10 + 100 then gives 116.
    auto parsed = text::parse("α*β + β₂ + 温度");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->symbols, (std::vector<std::string>{"α", "β", "β₂", "温度"}));
    EXPECT_EQ(evaluate(parsed.value(), {{"α", 2}, {"β", 3}, {"β₂", 10}, {"温度", 100}}), 116);
}

TEST(TextParse, LiteralTextsAreKeptAsWritten) {
    // 007 is decimal 7, not octal. 5e-324 is the smallest positive double and must be accepted,
    // but it is too small to change a sum near 108.5, so the expected total omits it.
    auto parsed = text::parse("1e-3 + 2.50 + .5 + 5. + 1.5E-3 + 1e+2 + 007 + 5e-324");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->literals, (std::vector<std::string>{"1e-3", "2.50", ".5", "5.", "1.5E-3",
                                                          "1e+2", "007", "5e-324"}));
    EXPECT_DOUBLE_EQ(evaluate(parsed.value(), {}), 0.001 + 2.5 + 0.5 + 5 + 0.0015 + 100 + 7);
    // evaluate() has already checked that each text converts whole.
}

TEST(TextParse, LoneLiteralIsOneStep) {
    auto parsed = text::parse("  2.50 ");
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->steps.size(), 1u);
    EXPECT_EQ(parsed->root, 0u);
    EXPECT_EQ(parsed->steps[0].kind, leaf::literal);
    EXPECT_EQ(parsed->literals, std::vector<std::string>{"2.50"});
    EXPECT_TRUE(parsed->symbols.empty());
}

TEST(TextParse, WhitespaceBetweenTokens) {
    EXPECT_EQ(value_of(" \t x\n+\r\ny\n"), 8.0);
    EXPECT_EQ(value_of("x\n<=\ty"), 1.0);
}

// Sources are std::string so that a text can hold a zero byte. The error code is read only after a
// refusal is certain, and an accepted text does not keep the later ones from being tried.
void expect_refused(errc expected, std::vector<std::string> const& sources) {
    for (std::string const& source : sources) {
        auto parsed = text::parse(source);
        if (parsed.has_value()) {
            ADD_FAILURE() << "\"" << source << "\" was accepted";
            continue;
        }
        EXPECT_EQ(parsed.code(), expected) << "\"" << source << "\": " << errc_name(parsed.code());
    }
}

// The s suffix matters for the texts with a zero byte: as a plain C string, "x\0y" would end after
// x and be a valid expression. There is no implied multiplication, so 2x and (x)(y) are refused,
// and a comma is allowed only directly between the arguments of a call, which rules out max((x,
// y)).
TEST(TextParse, MalformedTextsAreBadSyntax) {
    using namespace std::string_literals;
    // nothing to parse
    expect_refused(errc::bad_syntax, {"", "   ", "\t\r\n"});
    // a missing or extra operand or operator
    expect_refused(errc::bad_syntax,
                   {"1 +", "**2", "*x", "x y", "2x", "x 2", "x +* y", "x // y", "-", "+", "x -",
                    "x ** ", "x**-", "sin(x)(y)", "(x)(y)", "x sin(y)", "x * * 2", "x < = y"});
    // parentheses and commas
    expect_refused(errc::bad_syntax,
                   {"(x", "x)", "()", "(x))", "((x)", ")(", "x, y", "(x, y)", "sin(x,)", "sin(,x)",
                    "max(x,,y)", "sin(x", "sin(+)", "max((x, y))"});
    // comparisons do not chain
    expect_refused(errc::bad_syntax, {"x < y < z", "x == y == z", "x < y >= z", "x < -y < z"});
    // bytes and numbers no token is made of
    expect_refused(errc::bad_syntax,
                   {"x = y", "x ! y", "!x", "x $ y", "x[1]", "x % 2", "x\0y"s, "x +\0"s, "\0"s,
                    "x\v", "1..2", "1.2.3", ".", "1e", "1e+", "1e5x", "0x1F", "1_000"});
    // literals beyond the double range
    expect_refused(errc::bad_syntax, {"1e400", "1e-400", "x + 1e99999999999999999999"});
    // malformed UTF-8: stray continuation, truncated, overlong, surrogate, past U+10FFFF
    expect_refused(errc::bad_syntax,
                   {"\x80", "a\xCE", "\xE6\xB8", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                    "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF"});
}

// Names are case-sensitive, and lt and le are reachable only through their operators. A blank
// before the parenthesis still makes a call, so x (y) is an unknown function rather than two
// operands. In 2 * nope(1 the unknown name is reported ahead of the missing parenthesis.
TEST(TextParse, CallsOfUnknownNames) {
    expect_refused(errc::unknown_function, {"foo(x)", "Sin(x)", "lt(x, y)", "le(x, y)", "var(x)",
                                            "constant(1)", "seed(0)", "x (y)", "2 * nope(1"});
}

// An empty argument list counts as zero arguments and gives this error, whereas a stray comma as
// in sin(,x) is bad syntax.
TEST(TextParse, CallsWithWrongArgumentCounts) {
    expect_refused(errc::wrong_argument_count, {"sin()", "sin(x, y)", "atan2(x)", "pow(1, 2, 3)",
                                                "select(x, y)", "select()", "1 + max(x) * 2"});
}

TEST(TextParse, WellFormedUtf8EdgesAreAccepted) {
    // The smallest and largest code points of each sequence length.
    for (char const* name : {"\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                             "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"}) {
        // The letters on both sides show that the sequence takes exactly its own bytes and that
        // the name continues after it. Among the cases, \xED\x9F\xBF and \xEE\x80\x80 are the code
        // points just below and just above the surrogate range.
        auto parsed = text::parse(std::string("a") + name + "b");
        ASSERT_TRUE(parsed.has_value()) << name;
        EXPECT_EQ(parsed->symbols, std::vector<std::string>{std::string("a") + name + "b"});
    }
}

/// `middle` inside `depth` copies of `open` and of `close`.
std::string nest(std::string_view open, std::string_view middle, std::string_view close,
                 std::size_t depth) {
    // Either side may be empty, which gives chains as well as nesting: nest("", "x", " + x", 2) is
    // "x + x + x".
    std::string out;
    out.reserve((open.size() + close.size()) * depth + middle.size());
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += middle;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

TEST(TextParse, DeepNestingUsesNoCallStack) {
    // A parser that recursed once per level would risk exhausting the call stack at this depth.
    // The count is even, so that many minus signs cancel and give 3, while depth + 1 signs leave
    // -3.
    constexpr std::size_t depth = 100'000;
    EXPECT_EQ(value_of(nest("(", "x", ")", depth)), 3.0);
    EXPECT_EQ(value_of(nest("-", "x", "", depth + 1)), -3.0);
    EXPECT_EQ(value_of(nest("-(", "x", ")", depth)), 3.0);
    EXPECT_EQ(value_of(nest("", "x", "**1", depth)), 3.0);
    EXPECT_EQ(value_of(nest("abs(", "-x", ")", depth)), 3.0);
    EXPECT_EQ(value_of(nest("max(x, ", "y", ")", depth)), 5.0);

    for (std::string const& unbalanced :
         {nest("(", "", "", depth), nest("(", "x", "", depth), nest("(", "x", ")", depth) + ")",
          nest("", "x", ")", depth), nest("sin(", "x", "", depth)}) {
        auto parsed = text::parse(unbalanced);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.code(), errc::bad_syntax);
    }
}

TEST(TextParse, TenMegabyteText) {
    constexpr std::size_t half = 5'000'000;
    std::string const nested = nest("(", "x", ")", half);
    ASSERT_GE(nested.size(), 10'000'000u);
    EXPECT_EQ(value_of(nested), 3.0);

    // Dropping the last parenthesis leaves one of the five million open, which can be noticed only
    // at the very end of the text.
    std::string const truncated = nested.substr(0, nested.size() - 1);
    auto parsed = text::parse(truncated);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.code(), errc::bad_syntax);
}

TEST(TextParse, LongFlatSumTakesLinearTime) {
    constexpr std::size_t terms = 1'000'000;
    // The middle x is the first term, so terms - 1 repetitions give exactly terms of them.
    std::string const sum = nest("", "x", " + x", terms - 1);
    auto const started = std::chrono::steady_clock::now();
    auto parsed = text::parse(sum);
    auto const elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(parsed.has_value());
    // All the x share one leaf, so the count is 1 + 999,999 additions. The sum stays exact because
    // doubles represent whole numbers of this size without rounding.
    EXPECT_EQ(parsed->steps.size(), terms) << "one leaf and one add per further term";
    EXPECT_EQ(evaluate(parsed.value(), {{"x", 1.0}}), double(terms));
    // A quadratic parser would take minutes here; linear takes well under a second.
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vek::rt
