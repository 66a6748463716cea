// Fuzz target for the source-text parser. Any input must either be refused
// with one of the parser's own codes or give a step list that the text front
// end can evaluate in one forward pass; anything else aborts.
//
// Run with `make fuzz`; inputs that crash are kept as crash-* files.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "runtime/text/parsed_text.hpp"

namespace {

using namespace vek;
using namespace vek::rt;

// Prints before aborting, because abort() does not return and the message is what tells which
// check failed.
[[noreturn]] void violated(char const* invariant) {
    std::fprintf(stderr, "parse_text: invariant violated: %s\n", invariant);
    std::abort();
}

void require(bool holds, char const* invariant) {
    if (!holds) violated(invariant);
}

// from_chars succeeds on a mere prefix: "1.5x" gives no error but stops at the x, so the end
// pointer must also reach the end of the text. An empty literal, or one out of range such as
// 1e999, fails through ec.
bool converts_whole(std::string_view literal) {
    double value = 0.0;
    char const* const last = literal.data() + literal.size();
    auto const [end, ec] = std::from_chars(literal.data(), last, value, std::chars_format::general);
    return ec == std::errc{} && end == last;
}

void check_refusal(errc code) {
    require(code == errc::bad_syntax || code == errc::unknown_function ||
                code == errc::wrong_argument_count,
            "a refusal carries one of the parser's three codes");
}

void check_steps(ParsedText const& parsed) {
    require(!parsed.steps.empty(), "a parse has at least one step");
    require(parsed.root < parsed.steps.size(), "root names a step");
    for (std::size_t position = 0; position < parsed.steps.size(); ++position) {
        ParsedStep const& step = parsed.steps[position];
        // Comes before arity(), so that arity() is asked only about codes in range.
        require(static_cast<unsigned>(step.op) < op_count, "op is a known code");
        unsigned const n = arity(step.op);
        // Strictly earlier operands rule out cycles and self-reference: step 2 may use steps 0 and
        // 1, but step 0 can use none and so must be a leaf.
        for (unsigned i = 0; i < n; ++i)
            require(step.args[i] < position, "an operand is an earlier step");
        if (n != 0) continue;
        require(step.op == Op::var || step.op == Op::constant, "a leaf is a symbol or a literal");
        // The kind selects the table that operand indexes, so the bound differs: with two symbols,
        // a symbol leaf may hold 0 or 1.
        if (step.kind == leaf::symbol)
            require(step.operand < parsed.symbols.size(), "a symbol leaf names a symbol");
        else if (step.kind == leaf::literal)
            require(step.operand < parsed.literals.size(), "a literal leaf names a literal");
        else
            violated("a leaf's kind is symbol or literal");
    }
}

void check_names(ParsedText const& parsed) {
    // Holds views rather than copies, which stay valid because parsed is not changed during the
    // loop.
    std::set<std::string_view> seen;
    for (auto const& name : parsed.symbols) {
        require(!name.empty(), "a symbol name is not empty");
        // insert() reports false in second when an equal name is already there, so the second of
        // two equal symbols aborts.
        require(seen.insert(name).second, "each symbol is listed once");
    }
    for (auto const& literal : parsed.literals)
        require(converts_whole(literal), "every literal converts whole with from_chars");
}

}  // namespace

// A refusal with an allowed code is a normal outcome and also returns 0, which lets libFuzzer keep
// the input in its corpus.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const source(reinterpret_cast<char const*>(data), size);
    auto parsed = text::parse(source);
    if (!parsed) {
        check_refusal(parsed.code());
        return 0;
    }
    check_steps(parsed.value());
    check_names(parsed.value());
    return 0;
}
