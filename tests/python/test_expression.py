import math

import numpy as np
import pytest

import _vek
from _vek import Expression, equation, select, var


def build(model):
    """Runs `model` inside a fresh arena and returns what it returned."""
    seen = []
    equation(lambda: seen.append(model()) or 1.0)
    return seen[0]


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: Expression(3) * 2, "Expression(6)"),
        (lambda: Expression(2) + Expression(3), "Expression(5)"),
        (lambda: Expression(1) / 0, "Expression(inf)"),
        (lambda: Expression(-0.0), "Expression(-0)"),
        (lambda: Expression(1e20), "Expression(1e+20)"),
        (lambda: Expression(0.1) * 3, "Expression(0.30000000000000004)"),
        (lambda: Expression(float("nan")), "Expression(nan)"),
        (lambda: select(1.0, 2.0, 3.0), "Expression(2)"),
        (lambda: select(float("nan"), 2.0, 3.0), "Expression(2)"),
        (lambda: select(0.0, 2.0, 3.0), "Expression(3)"),
        (lambda: _vek.sin(1), f"Expression({math.sin(1)!r})"),
        (lambda: _vek.sin(True), f"Expression({math.sin(1)!r})"),
        (lambda: 2 - Expression(5), "Expression(-3)"),
        (lambda: 2 ** Expression(3), "Expression(8)"),
    ],
)
def test_bare_literals_fold(make, text):
    assert repr(make()) == text


def test_reprs_and_node_ids_in_a_model():
    def model():
        x, y = var("x"), var("y")
        return [repr(x), repr(x + y), repr(-x), repr(x * 1)]

    assert build(model) == ["Expression(x)", "Expression(+ #2)", "Expression(- #3)", "Expression(x)"]
    assert build(lambda: repr(-var("x"))) == "Expression(- #1)"


def test_simplification_seen_through_python():
    def model():
        x = var("x")
        return {
            "x-x": repr(x - x),
            "x/x": repr(x / x),
            "x**2": repr(x**2),
            "same_product": repr(2 * x) == repr(x * 2),
            "gt": repr(x > 1.0),
            "eq": repr(x == x),
            "abs": repr(abs(x)) == repr(_vek.abs(x)),
        }

    r = build(model)
    # x is node 0; x - x is add(x, neg x): neg is node 1, add node 2.
    assert r["x-x"] == "Expression(+ #2)"
    assert r["x/x"] == "Expression(1)"
    assert r["x**2"].startswith("Expression(* #")
    assert r["same_product"] and r["abs"]
    assert r["gt"].startswith("Expression(< #")
    assert r["eq"].startswith("Expression(* #")


def test_greater_than_puts_constant_first():
    eq = equation(lambda: var("x") > 1.0)
    # lt(1, x): the constant 1 is node 1, the comparison node 2 -- visible as
    # the same node when built the other way round.
    def model():
        x = var("x")
        return repr(x > 1.0) == repr(Expression(1.0) < x)

    assert build(model)
    assert eq.outputs == 1


def test_truth_value_is_refused():
    message = "the truth value of an Expression is ambiguous; use select(cond, if_true, if_false)"
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        bool(Expression(1))

    def model():
        x, y = var("x"), var("y")
        for attempt in (lambda: x == x and 1, lambda: x < y < 1.0, lambda: x in [y], lambda: [y].index(x)):
            with pytest.raises(TypeError):
                attempt()
        assert x in [x]  # found by identity before any comparison
        return x

    equation(model)


def test_unsupported_operands():
    x = Expression(1)
    assert (x == "a") is False and (x != "a") is True
    with pytest.raises(TypeError):
        x + "a"
    with pytest.raises(TypeError):
        hash(x)
    with pytest.raises(TypeError):
        _vek.sin("a")
    with pytest.raises(TypeError):
        x + None


def test_functions_registered_from_the_operation_table():
    unary = "neg abs sign sin cos exp tan log log10 sqrt cbrt asin acos atan sinh cosh tanh asinh acosh atanh erf"
    for name in unary.split() + "add mul div pow atan2 hypot max min select var".split():
        assert callable(getattr(_vek, name)), name
    for missing in ("lt", "le", "constant", "seed"):
        assert not hasattr(_vek, missing)
    assert repr(_vek.atan2(1, 2)) == f"Expression({math.atan2(1, 2)!r})"
    assert repr(_vek.max(-0.0, 0.0)) == "Expression(0)"


def test_var_outside_a_model():
    with pytest.raises(_vek.Error) as info:
        var("x")
    assert info.value.code is _vek.errc.no_arena
    assert info.value.args == (str(info.value),)
    assert str(info.value) == "no arena is current -- name symbols inside vek::rt::equation()"


def test_expressions_outlive_their_model():
    kept = []
    eq = equation(lambda: kept.append(var("x")) or kept[0] * 2)
    later = _vek.sin(kept[0])
    assert repr(later).startswith("Expression(sin #")
    assert eq.outputs == 1


def test_mixing_arenas_is_refused():
    kept = []
    equation(lambda: kept.append(var("x")) or kept[0])

    def model():
        return var("y") + kept[0]

    with pytest.raises(_vek.Error) as info:
        equation(model)
    assert info.value.code is _vek.errc.no_graph


INF, NAN = float("inf"), float("nan")

# (formula over x, y, z; whether the node counts must agree: a NaN constant
# equals no other, so text with two of them makes two nodes where the model shared one)
SOURCE_CASES = [
    (lambda x, y, z: x - y - z, True),
    (lambda x, y, z: x - (y - z), True),
    (lambda x, y, z: x / (y / z) + (x / y) / z, True),
    (lambda x, y, z: -x**2 + (-x) ** 2 - -y, True),
    (lambda x, y, z: x**y**z + (x**y) ** z, True),
    (lambda x, y, z: (-2.0) ** x + x**-2.0 + 2.0**-x + (-0.5) ** -y, True),
    (lambda x, y, z: -2.5 * x + x * -3.0 - x / -4.0 + (x + -1.0), True),
    (lambda x, y, z: -(x + y) * -(x * y) / -(y - z), True),
    (lambda x, y, z: select(x > y, x, -y) + select((x <= z) * (y < z), 1.0, z), True),
    (lambda x, y, z: (x == y) + (x != z) + (x >= y) * 2.0, True),
    (lambda x, y, z: x + 1e20 + 0.1 * y + 5e-324 * z + 123456.789, True),
    (lambda x, y, z: x + INF - (y - INF) * 2.0, True),
    (lambda x, y, z: x * NAN + NAN / y, False),
    (lambda x, y, z: _vek.atan2(x, y) + _vek.hypot(y, z) + _vek.max(x, z) - _vek.min(-x, y), True),
    (lambda x, y, z: sum(getattr(_vek, name)(x / 4.0) for name in UNARY), True),
    (lambda x, y, z: _vek.pow(_vek.abs(x), -y / 2.0) ** _vek.sign(z - 1.0), True),
    (lambda x, y, z: _vek.floor(x * y) + _vek.round(z) % 3.0 - _vek.fmod(x, -y) * _vek.mod(-z, y), True),
    (lambda x, y, z: x**4 * y**-3.0 + z**33, True),
]
UNARY = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin", "acos", "atan",
         "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf", "floor", "ceil", "trunc", "round", "log2",
         "exp2", "log1p", "expm1"]
POINTS = {"x": [0.5, -1.5, 2.0, 0.0, 3.0], "y": [1.0, 2.0, -0.5, 0.0, 3.0], "z": [2.0, 0.25, -3.0, 1.0, 3.0]}


@pytest.mark.parametrize("formula, same_nodes", SOURCE_CASES)
def test_str_is_source_text_that_reads_back_as_the_same_expression(formula, same_nodes):
    texts = []

    def model():
        e = formula(var("x"), var("y"), var("z"))
        texts.append(str(e))
        return e

    built = equation(model)
    read = equation(texts[0])
    # The text names only the symbols the formula uses; the model named all three.
    value, jacobian = read.jacobian({name: POINTS[name] for name in read.symbols})
    built_value, built_jacobian = built.jacobian(POINTS)
    np.testing.assert_array_equal(value, built_value)
    np.testing.assert_array_equal(jacobian, built_jacobian[[built.symbols.index(n) for n in read.symbols]])
    if same_nodes:
        assert read.nodes(_vek.Want.VALUE) == built.nodes(_vek.Want.VALUE), texts[0]


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda x: x - 2.0, "x - 2"),
        (lambda x: (-2.0) ** x, "(-2) ** x"),
        (lambda x: -(x**3.0), "-x ** 3"),
        (lambda x: x ** -x ** 3.0, "x ** -x ** 3"),
        (lambda x: x + INF, "x + (1/0)"),
        (lambda x: select(x < 1.0, x, 1.0), "select(x < 1, x, 1)"),
    ],
)
def test_str_writes_minimal_parentheses(make, text):
    texts = []
    equation(lambda: texts.append(str(make(var("x")))) or var("x"))
    assert texts == [text]


def test_str_of_deep_nesting_and_of_literals():
    depth = 200_000
    texts = []

    def model():
        e = var("x")
        for _ in range(depth):
            e = _vek.sin(e)
        texts.append(str(e))
        return e

    equation(model)
    assert texts[0] == "sin(" * depth + "x" + ")" * depth
    assert equation(texts[0]).nodes(_vek.Want.VALUE) == depth + 1
    assert [str(Expression(v)) for v in (2.5, -1.0, INF, -INF)] == ["2.5", "-1", "(1/0)", "(-1/0)"]
    assert repr(Expression(2.5)) == "Expression(2.5)"
