#pragma once
// An expression as source text that `equation()` reads back into the same
// expression: the grammar of docs/grammar.md, with only the parentheses that
// precedence and associativity require.

#include <string>

#include "front/expression.hpp"

namespace vek::py {

/// The formula of `e` as source text. Numbers are in shortest round-trip
/// form; infinities and NaN, which the grammar has no literal for, are written
/// as the quotients the arena folds back into them ((1/0), (-1/0), (0/0)).
/// A subexpression shared by several parents is written out at each use, as
/// text has no names for intermediate values. A symbol whose name the grammar
/// cannot read (a space, a leading digit) is written as it is.
std::string source_text(PyExpression const& e);

}  // namespace vek::py
