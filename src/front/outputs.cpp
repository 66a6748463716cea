/*
 * Brings values and source texts into one arena, so that an equation can refer to its outputs by
 * node id. Texts are parsed into a flat list of steps, which is replayed in order through the same
 * `rt` operations that Python operators use. Step indices are checked before use, and a malformed
 * list raises bad_syntax.
 */
#include "front/outputs.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/py_error.hpp"
#include "runtime/text/parsed_text.hpp"

namespace vek::py {
namespace {

using rt::Expr;

// Succeeds only if the whole text is one number: for `1.5x` the scan stops at `x`, short of `end`,
// and the result is false. Empty and out-of-range texts fail through `ec`.
bool parse_literal(std::string const& text, double& value) {
    auto const* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    return ec == std::errc{} && ptr == end;
}

// Evaluates the step list of one parsed text. Steps may only name earlier
// steps; anything else is a malformed parse.
Expr evaluate_steps(rt::ParsedText const& parsed, rt::Arena& arena) {
    std::vector<Expr> symbols;
    symbols.reserve(parsed.symbols.size());
    for (auto const& name : parsed.symbols) {
        auto id = arena.symbol(name);
        // A sealed arena's refusal is kept as a failed value, not raised here, so a name that no
        // step uses does not stop the evaluation.
        symbols.push_back(id == rt::no_node ? Expr::failure(errc::sealed_arena) : Expr::of(arena, id));
    }
    if (parsed.steps.empty()) raise(errc::bad_syntax);
    std::vector<Expr> results;
    results.reserve(parsed.steps.size());
    for (auto const& step : parsed.steps) {
        auto n = results.size();
        // Must precede `arity`, which is given the operation unchecked.
        if (static_cast<unsigned>(step.op) >= rt::op_count) raise(errc::bad_syntax);
        unsigned args = rt::arity(step.op);
        // `n` is this step's own index, so step 2 may read results 0 and 1 but neither itself nor
        // a later one.
        for (unsigned i = 0; i < args; ++i)
            if (step.args[i] >= n) raise(errc::bad_syntax);
        switch (args) {
            case 0:
                // For a step without arguments, `kind` selects the table that `operand` indexes,
                // not `op`.
                if (step.kind == rt::leaf::symbol && step.operand < symbols.size()) {
                    results.push_back(symbols[step.operand]);
                } else if (step.kind == rt::leaf::literal && step.operand < parsed.literals.size()) {
                    double value;
                    if (!parse_literal(parsed.literals[step.operand], value)) raise(errc::bad_syntax);
                    results.push_back(Expr::literal(value));
                } else {
                    raise(errc::bad_syntax);
                }
                break;
            case 1: results.push_back(rt::unary(step.op, results[step.args[0]])); break;
            case 2: results.push_back(rt::binary(step.op, results[step.args[0]], results[step.args[1]])); break;
            default:
                results.push_back(
                    rt::ternary(step.op, results[step.args[0]], results[step.args[1]], results[step.args[2]]));
        }
    }
    if (parsed.root >= results.size()) raise(errc::bad_syntax);
    return results[parsed.root];
}

}  // namespace

std::vector<std::uint32_t> collect_outputs(std::span<PyExpression const> items, rt::ArenaPtr const& arena) {
    if (items.empty()) raise(errc::no_graph, "the model returned no outputs");
    std::vector<std::uint32_t> outputs;
    outputs.reserve(items.size());
    for (auto const& item : items) {
        auto which = outputs.size();
        if (item.expr.failed) raise(errc::no_arena, fmt::format("output {} was built from var() outside a model", which));
        // A bare literal has no owner and passes; it becomes a constant of `arena` below.
        if (item.owner && item.owner != arena)
            raise(errc::no_graph, fmt::format("output {} was built in another model's arena", which));
        outputs.push_back(item.expr.arena ? item.expr.node : arena->constant_node(item.expr.value));
    }
    return outputs;
}

std::vector<PyExpression> expressions_from_texts(std::span<std::string const> texts, rt::ArenaPtr const& arena) {
    std::vector<PyExpression> roots;
    roots.reserve(texts.size());
    for (auto const& text : texts) {
        auto parsed = rt::text::parse(text);
        if (!parsed) {
            // Quotes up to 80 bytes whole; a longer text is cut to 77 plus the three dots.
            auto quoted = fmt::format("{:?}", text.size() > 80 ? text.substr(0, 77) + "..." : text);
            // One root is added per parsed text, so `roots.size()` is the zero-based index of the
            // failing one.
            raise(parsed.code(), texts.size() == 1 ? fmt::format("in {}", quoted)
                                                   : fmt::format("in text {}: {}", roots.size(), quoted));
        }
        roots.push_back(PyExpression{evaluate_steps(parsed.value(), *arena), arena});
    }
    return roots;
}

}  // namespace vek::py
