// The `Expression` type, its operators, the per-operation module functions
// and `select`.

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "front/expression.hpp"
#include "front/source_text.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {

using rt::Op;
using Self = PyExpression const&;

// Registers one operator with its two overloads: another Expression first,
// then a float. As an operator it answers NotImplemented to anything else.
template <class F>
void def_operator(pb::class_<PyExpression>& cls, char const* name, char const* doc, F f) {
    // is_operator matters for mixed operands: on NotImplemented Python goes on to try the other
    // operand's reflected method, and raises TypeError itself if that declines too.
    cls.def(name, [f](Self a, Self b) { return f(a, b); }, pb::is_operator(), doc);
    // The number becomes a literal before f runs, so f is written once, for two Expressions. For
    // 5.0 - x Python calls x.__rsub__(5.0): a is x, b is the literal 5.0, and the reflected f
    // swaps them back.
    cls.def(name, [f](Self a, double b) { return f(a, PyExpression::literal(b)); }, pb::is_operator(), doc);
}

// A list or tuple on the other side is an array, as NumPy takes it: the
// operator is NumPy's ufunc, which hands the work to Expression.__array_ufunc__.
void def_array_operand(pb::class_<PyExpression>& cls, char const* name, char const* ufunc, bool reflected) {
    // The lambda keeps the bare pointer ufunc for as long as the method exists, so callers must
    // pass a string literal or other text that is never freed.
    auto forward = [ufunc, reflected](pb::object self, pb::object other) {
        // The import runs at call time, so registering these overloads does not itself load NumPy;
        // later calls find it among the modules already imported.
        pb::object f = pb::module_::import("numpy").attr(ufunc);
        // In a reflected call self is the right operand: [1, 2] - x arrives as x.__rsub__([1, 2])
        // and must become subtract([1, 2], x).
        return reflected ? f(other, self) : f(self, other);
    };
    cls.def(name, [forward](pb::object self, pb::list other) { return forward(self, other); }, pb::is_operator());
    cls.def(name, [forward](pb::object self, pb::tuple other) { return forward(self, other); }, pb::is_operator());
}

// The methods NumPy calls on the elements of object arrays for its unary
// ufuncs (np.sin calls x.sin()), by NumPy's names, and the two-operand ones.
struct MethodName {
    char const* name;
    Op op;
};
// A row needs no operand count, because the registering loop asks rt::arity. The name has to be
// the one NumPy looks up, even where the operation is called something else, as with arcsin for
// asin and rint for round.
constexpr MethodName numpy_methods[] = {
    {"sin", Op::sin},         {"cos", Op::cos},         {"tan", Op::tan},         {"arcsin", Op::asin},
    {"arccos", Op::acos},     {"arctan", Op::atan},     {"sinh", Op::sinh},       {"cosh", Op::cosh},
    {"tanh", Op::tanh},       {"arcsinh", Op::asinh},   {"arccosh", Op::acosh},   {"arctanh", Op::atanh},
    {"exp", Op::exp},         {"exp2", Op::exp2},       {"expm1", Op::expm1},     {"log", Op::log},
    {"log2", Op::log2},       {"log10", Op::log10},     {"log1p", Op::log1p},     {"sqrt", Op::sqrt},
    {"cbrt", Op::cbrt},       {"fabs", Op::abs},        {"rint", Op::round},      {"arctan2", Op::atan2},
    {"hypot", Op::hypot},     {"fmod", Op::fmod},
};

// round(x, ndigits) as NumPy rounds floats to decimals: scaled, rounded half
// to even, scaled back.
PyExpression round_to(Self x, std::optional<int> ndigits) {
    // Without digits, or with 0, the scale would be 1, so the multiplication and division are left
    // out of the formula.
    if (!ndigits || *ndigits == 0) return unary(Op::round, x);
    // The scale is a power of ten of at least 10 for either sign of ndigits. For -2 it is 100,
    // which a double holds exactly, whereas 0.01 would bring in a rounding error of its own.
    auto scale = PyExpression::literal(std::pow(10.0, std::abs(*ndigits)));
    // With ndigits = 2, 0.125 becomes 12.5, rounds to the even 12 and comes back as 0.12.
    if (*ndigits > 0) return binary(Op::div, unary(Op::round, binary(Op::mul, x, scale)), scale);
    // With ndigits = -2, 1250 becomes 12.5, rounds to the even 12 and comes back as 1200.
    return binary(Op::mul, unary(Op::round, binary(Op::div, x, scale)), scale);
}

// What each operation computes, for the docstring of its module function.
std::string_view meaning(Op op) {
    // An operation without a case yields an empty view, and function_doc then falls back to
    // "name(x)". That fallback shows a single operand, so a new two-operand operation needs a case
    // here to be described properly.
    switch (op) {
        case Op::neg: return "-x";
        case Op::abs: return "|x|";
        case Op::sign: return "1 for x > 0, -1 for x < 0, otherwise x - x (a zero, or NaN)";
        case Op::log: return "the natural logarithm of x";
        case Op::log10: return "the base-10 logarithm of x";
        case Op::sqrt: return "the square root of x";
        case Op::cbrt: return "the cube root of x";
        case Op::exp: return "e to the power x";
        case Op::erf: return "the error function of x";
        case Op::floor: return "the largest integer not above x (derivative 0)";
        case Op::ceil: return "the smallest integer not below x (derivative 0)";
        case Op::trunc: return "x rounded toward zero (derivative 0)";
        case Op::round: return "x rounded to the nearest integer, halves to even (derivative 0)";
        case Op::log2: return "the base-2 logarithm of x";
        case Op::exp2: return "2 to the power x";
        // At x = 1e-17 the sum 1 + x rounds to 1 and its logarithm is 0, while log1p gives 1e-17.
        case Op::log1p: return "log(1 + x), accurate for small x";
        case Op::expm1: return "exp(x) - 1, accurate for small x";
        case Op::fmod: return "C's fmod(x, y): the remainder of x / y with the sign of x";
        // The two remainders differ when the signs do: for x = -7 and y = 3, fmod gives -1 and mod
        // gives 2.
        case Op::mod: return "x % y as Python and NumPy take it: the remainder with the sign of y";
        case Op::add: return "x + y";
        case Op::mul: return "x * y";
        case Op::div: return "x / y";
        case Op::pow: return "x ** y (C's pow)";
        case Op::atan2: return "the angle of the point (y, x), with x the ordinate as in C's atan2(x, y)";
        // For x = y = 1e200 the squares would already be infinite, though the result, about
        // 1.4e200, fits a double.
        case Op::hypot: return "sqrt(x**2 + y**2) without overflow";
        // This differs from C's fmax and fmin, which return the other operand when one is NaN.
        case Op::max: return "the larger of x and y; NaN if either is";
        case Op::min: return "the smaller of x and y; NaN if either is";
        default: return {};
    }
}

// A number as Python prints a float: an integral value keeps its ".0".
std::string float_text(double value) {
    std::string text = shortest_text(value);
    // Digits and a minus sign alone mean an integral value, so "3" becomes "3.0". A point, an
    // exponent or the letters of inf and nan make the search succeed, and the text stays as it is.
    bool integral = text.find_first_not_of("-0123456789") == std::string::npos;
    return integral ? text + ".0" : text;
}

// The docstring of an operation's module function, its example evaluated by
// the operation's own meaning so that the text cannot drift from it.
std::string function_doc(Op op) {
    auto name = rt::info(op).name;
    std::string_view said = meaning(op);
    std::string what = said.empty() ? fmt::format("{}(x)", name) : std::string(said);
    if (rt::arity(op) == 1) {
        // acosh is defined from 1 upwards, so 0.5 would make its example NaN; 0.5 suits functions
        // such as log, asin and atanh.
        double x = op == Op::acosh ? 1.5 : 0.5;
        // The result goes through float_text because the docstring shows what the interpreter
        // prints: floor at 0.5 must read 0.0, not 0.
        return fmt::format("An Expression for {}.\n\n>>> equation(lambda: {}(var(\"x\")))([{}])\n{}", what, name,
                           shortest_text(x), float_text(rt::apply_unary(op, x)));
    }
    // Unequal operands make their order visible in the example: div gives 0.25 here, where swapped
    // operands would give 4.0.
    return fmt::format("An Expression for {}.\n\n>>> equation(lambda: {}(var(\"x\"), var(\"y\")))([0.5, 2.0])\n{}",
                       what, name, float_text(rt::apply_binary(op, 0.5, 2.0)));
}

// Symbol names are UTF-8 bytes as stored; one that is not well-formed
// raises the decoding error.
pb::str utf8_str(std::string const& text) {
    // Passing the size keeps a NUL inside a name from cutting the text short, and a null error
    // mode means strict decoding.
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (!s) throw pb::error_already_set();
    // The decoder returns a new reference, which the pb::str takes over; borrowing it instead
    // would leak one reference per call.
    return pb::reinterpret_steal<pb::str>(s);
}

// pybind11 keeps a docstring's pointer, not a copy: texts made at
// registration live as long as the process.
char const* kept(std::string text) {
    // A deque does not move its elements when it grows at the end, so pointers handed out earlier
    // stay valid. In a vector, growth would move short strings together with their characters.
    static std::deque<std::string> texts;
    return texts.emplace_back(std::move(text)).c_str();
}

constexpr char const* expression_doc = R"~(A formula over symbols, built inside a model passed to equation().

var() names a symbol; Python's arithmetic and comparison operators and the
module's functions combine Expressions and numbers into new ones. Comparisons
give 1.0 or 0.0 and an Expression has no truth value: use select(). str()
gives the formula as source text that equation() reads back.

>>> def model():
...     x = var("x")
...     return select(x > 0, x**2, -x)
>>> equation(model)([-3.0])
3.0
)~";

}  // namespace

// Several names are registered in stages: "__add__" gets its Expression and float overloads from
// def_operator and its list and tuple overloads from the array_operators table further down.
// pybind11 chains them under one method and picks by argument type.
void register_expression(pb::module_& m) {
    pb::class_<PyExpression> cls(m, "Expression", expression_doc);
    // The implicit conversion registered at the end calls this constructor, so it must keep
    // accepting a lone float.
    cls.def(pb::init([](double value) { return PyExpression::literal(value); }), pb::arg("value"),
            "A constant Expression; numbers become one wherever an Expression is taken.\n\n"
            ">>> equation(lambda: Expression(2.5))([])\n2.5");
    // copy.copy and copy.deepcopy fall back to the same protocol, so they raise this error as
    // well.
    cls.def("__reduce__", [](Self) -> pb::object {
        throw pb::type_error(
            "cannot pickle an Expression: it lives in its equation's arena; pickle the Equation made from it "
            "(or its source text) instead");
    });
    cls.def(
        "__str__",
        [](Self e) { return utf8_str(source_text(e)); },
        "The formula as source text that equation() reads back into the same expression.\n\n"
        ">>> def model():\n"
        "...     x, y = var(\"x\"), var(\"y\")\n"
        "...     print(str((x - 2) ** -y / (x * y)))\n"
        "...     return x\n"
        ">>> f = equation(model)\n"
        "(x - 2) ** -y / (x * y)");
    cls.def("__repr__", [](Self e) { return utf8_str(repr(e)); });
    def_operator(cls, "__add__", "self + other", [](Self a, Self b) { return binary(Op::add, a, b); });
    def_operator(cls, "__radd__", "other + self", [](Self a, Self b) { return binary(Op::add, b, a); });
    def_operator(cls, "__sub__", "self - other", [](Self a, Self b) { return subtract(a, b); });
    def_operator(cls, "__rsub__", "other - self", [](Self a, Self b) { return subtract(b, a); });
    def_operator(cls, "__mul__", "self * other", [](Self a, Self b) { return binary(Op::mul, a, b); });
    def_operator(cls, "__rmul__", "other * self", [](Self a, Self b) { return binary(Op::mul, b, a); });
    def_operator(cls, "__truediv__", "self / other", [](Self a, Self b) { return binary(Op::div, a, b); });
    def_operator(cls, "__rtruediv__", "other / self", [](Self a, Self b) { return binary(Op::div, b, a); });
    def_operator(cls, "__pow__", "self ** other", [](Self a, Self b) { return binary(Op::pow, a, b); });
    def_operator(cls, "__rpow__", "other ** self", [](Self a, Self b) { return binary(Op::pow, b, a); });
    def_operator(cls, "__lt__", "self < other: 1.0 or 0.0", [](Self a, Self b) { return binary(Op::lt, a, b); });
    def_operator(cls, "__le__", "self <= other: 1.0 or 0.0", [](Self a, Self b) { return binary(Op::le, a, b); });
    // Greater-than is less-than with the operands swapped: x > 0 is stored as 0 < x. It is not the
    // negation of <=, which would turn a comparison with NaN into 1.0 instead of 0.0.
    def_operator(cls, "__gt__", "self > other: 1.0 or 0.0", [](Self a, Self b) { return binary(Op::lt, b, a); });
    def_operator(cls, "__ge__", "self >= other: 1.0 or 0.0", [](Self a, Self b) { return binary(Op::le, b, a); });
    // Because this defines equality without a hash, pybind11 sets __hash__ to None, and an
    // Expression cannot be a dict key or a set member.
    def_operator(cls, "__eq__", "self == other: 1.0 or 0.0", [](Self a, Self b) { return equal(a, b); });
    def_operator(cls, "__ne__", "self != other: 1.0 or 0.0", [](Self a, Self b) { return not_equal(a, b); });
    cls.def("__neg__", [](Self a) { return unary(Op::neg, a); }, pb::is_operator(), "-self");
    cls.def("__abs__", [](Self a) { return unary(Op::abs, a); }, pb::is_operator(), "abs(self)");
    // Without this method Python would take an Expression as true, so "if x > 0" would silently
    // follow one branch and 0 < x < 1 would drop its first comparison.
    cls.def("__bool__", [](Self) -> bool {
        throw pb::type_error("the truth value of an Expression is ambiguous; use select(cond, if_true, if_false)");
    });
    def_operator(cls, "__mod__", "self % other, with the sign of other", [](Self a, Self b) { return binary(Op::mod, a, b); });
    def_operator(cls, "__rmod__", "other % self", [](Self a, Self b) { return binary(Op::mod, b, a); });
    struct ArrayOperator {
        char const* name;
        char const* ufunc;
        bool reflected;
    };
    // Comparisons need no reflected rows, since Python turns [1, 2] < x into x.__gt__([1, 2]),
    // which becomes greater(x, [1, 2]).
    constexpr ArrayOperator array_operators[] = {
        {"__add__", "add", false},       {"__radd__", "add", true},          {"__sub__", "subtract", false},
        {"__rsub__", "subtract", true},  {"__mul__", "multiply", false},     {"__rmul__", "multiply", true},
        {"__truediv__", "divide", false}, {"__rtruediv__", "divide", true},  {"__pow__", "power", false},
        {"__rpow__", "power", true},     {"__mod__", "remainder", false},    {"__rmod__", "remainder", true},
        {"__lt__", "less", false},       {"__le__", "less_equal", false},    {"__gt__", "greater", false},
        {"__ge__", "greater_equal", false},
    };
    for (auto const& o : array_operators) def_array_operand(cls, o.name, o.ufunc, o.reflected);
    // Applies no operation, so +x adds nothing to the formula.
    cls.def("__pos__", [](Self a) { return a; }, pb::is_operator(), "+self");
    // The math functions hand back whatever these methods return, so math.floor(x) is an
    // Expression and not an int.
    cls.def("__floor__", [](Self a) { return unary(Op::floor, a); }, "math.floor(self): floor(self)");
    cls.def("__ceil__", [](Self a) { return unary(Op::ceil, a); }, "math.ceil(self): ceil(self)");
    cls.def("__trunc__", [](Self a) { return unary(Op::trunc, a); }, "math.trunc(self): trunc(self)");
    cls.def("__round__", &round_to, pb::arg("ndigits") = pb::none(),
            "round(self[, ndigits]): halves to even, as NumPy rounds");
    for (MethodName const& method : numpy_methods) {
        // Copied into locals so that the lambdas below can capture the operation by value.
        Op const op = method.op;
        char const* name = method.name;
        if (rt::arity(op) == 1)
            cls.def(name, [op](Self a) { return unary(op, a); }, kept(fmt::format("{}(self), for NumPy's ufunc", rt::info(op).name)));
        else
            cls.def(name, [op](Self a, Self b) { return binary(op, a, b); }, pb::arg("other"),
                    kept(fmt::format("{}(self, other), for NumPy's ufunc", rt::info(op).name)));
    }
    // A number converts to an Expression, never the reverse: the value is
    // known only when the equation is evaluated at a point.
    auto no_number = [](char const* what) {
        // The return type is spelled out because a body that just throws would otherwise be
        // deduced as void.
        return [what](Self) -> pb::object {
            throw pb::type_error(fmt::format(
                "{}() of an Expression: its value is known only when its equation is evaluated at a point; "
                "use floor(), round(), select() and the other operations to build on it",
                what));
        };
    };
    // Functions of the math module such as math.sin ask for a float first, so calling one on an
    // Expression ends in this message too.
    cls.def("__float__", no_number("float"));
    cls.def("__int__", no_number("int"));

    // Lets a float stand where a bound function takes an Expression, as in select(x > 0, 1.0, -x).
    // It looks up the registered type, so it has to come after the class_ above.
    pb::implicitly_convertible<double, PyExpression>();
}

void register_functions(pb::module_& m) {
    // The walk relies on the Op values running from 0 to op_count - 1 without gaps.
    for (unsigned code = 0; code < rt::op_count; ++code) {
        auto op = static_cast<Op>(code);
        // The name is passed on as a C string, so the text behind info(op).name must end in a NUL.
        char const* name = rt::info(op).name.data();
        // lt and le get no function because they are reached through Python's comparison
        // operators; an operation with neither one nor two operands is passed over here.
        if (rt::arity(op) == 1) {
            m.def(name, [op](Self x) { return unary(op, x); }, pb::arg("x"), kept(function_doc(op)));
        } else if (rt::arity(op) == 2 && op != Op::lt && op != Op::le) {
            m.def(name, [op](Self x, Self y) { return binary(op, x, y); }, pb::arg("x"), pb::arg("y"),
                  kept(function_doc(op)));
        }
    }
    // A NaN condition picks if_true, but a comparison against NaN yields 0.0 and so picks
    // if_false. In the example x = -2 makes the condition 0.0, so the value is -x = 2.0 and the
    // gradient is that branch's -1.
    m.def("select", &select, pb::arg("cond"), pb::arg("if_true"), pb::arg("if_false"),
          "An Expression for if_true where cond is non-zero (or NaN), if_false where it is zero.\n\n"
          "Only the chosen branch's derivatives count.\n\n"
          ">>> f = equation(lambda: select(var(\"x\") > 0, var(\"x\"), -var(\"x\")))\n"
          ">>> f([-2.0]), f.gradient([-2.0])\n"
          "(2.0, array([-1.]))");
}

}  // namespace vek::py
