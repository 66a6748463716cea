import pytest

import _vek
from _vek import equation, var


def test_model_outputs_symbols_and_repr():
    eq = equation(lambda: (var("y") * 2, var("x")))
    assert eq.symbols == ["x", "y"]
    assert eq.arity == 2 and eq.outputs == 2 and eq.loaded is False
    assert repr(eq) == "<vek.Equation (x, y) -> 2 outputs>"


@pytest.mark.parametrize(
    "source, symbols, outputs, text",
    [
        ("x*y + sin(z)", ["x", "y", "z"], 1, "<vek.Equation (x, y, z) -> 1 output>"),
        (["x*y", "y + 1"], ["x", "y"], 2, "<vek.Equation (x, y) -> 2 outputs>"),
        (["b", "a", "b*a"], ["a", "b"], 3, "<vek.Equation (a, b) -> 3 outputs>"),
        ("2.5", [], 1, "<vek.Equation () -> 1 output>"),
        (b"x + 1", ["x"], 1, "<vek.Equation (x) -> 1 output>"),
    ],
)
def test_source_text(source, symbols, outputs, text):
    eq = equation(source)
    assert (eq.symbols, eq.outputs, repr(eq)) == (symbols, outputs, text)


def test_constant_and_repeated_outputs():
    assert repr(equation(lambda: 2.0)) == "<vek.Equation () -> 1 output>"
    x_twice = equation(lambda: [var("x")] * 2)
    assert x_twice.outputs == 2


def test_model_attributes_are_copied():
    def model():
        "the docstring"
        return var("x")

    eq = equation(model)
    assert (eq.__name__, eq.__qualname__, eq.__doc__, eq.__module__) == (
        "model",
        "test_model_attributes_are_copied.<locals>.model",
        "the docstring",
        __name__,
    )
    eq.anything = 5
    assert eq.anything == 5

    class Callable:
        def __call__(self):
            return var("x")

    made = equation(Callable())
    assert "__name__" not in vars(made)


MAY_RETURN = "^a model must return an Expression, a float or an int, or a list or tuple of them; "


@pytest.mark.parametrize(
    "result, error, match",
    [
        (lambda: [], _vek.Error, None),
        (lambda: (), _vek.Error, None),
        (lambda: None, TypeError, MAY_RETURN + "got NoneType$"),
        (lambda: "x", TypeError, MAY_RETURN + "got str$"),
        (lambda: [var("x"), "text"], TypeError, MAY_RETURN + "for output 1, got str$"),
        (lambda: (1.0, [var("x")]), TypeError, MAY_RETURN + "for output 1, got list$"),
    ],
)
def test_bad_model_results(result, error, match):
    with pytest.raises(error, match=match) as info:
        equation(result)
    if error is _vek.Error:
        assert info.value.code is _vek.errc.no_graph


def test_model_exception_passes_through_and_arena_is_restored():
    def model():
        var("x")
        raise ValueError("boom")

    with pytest.raises(ValueError, match="boom"):
        equation(model)
    with pytest.raises(_vek.Error) as info:
        var("x")
    assert info.value.code is _vek.errc.no_arena


def test_nested_models_restore_the_outer_arena():
    def outer():
        x = var("x")
        inner = equation(lambda: var("a") + var("b"))
        assert inner.symbols == ["a", "b"]
        return x + var("y")

    assert equation(outer).symbols == ["x", "y"]


def test_expression_of_another_equation_is_refused():
    kept = []
    equation(lambda: kept.append(var("x")) or kept[0])
    with pytest.raises(_vek.Error) as info:
        equation(lambda: kept[0])
    assert info.value.code is _vek.errc.no_graph


def test_overload_choice():
    assert equation("x").outputs == 1
    assert equation(["x", "y"]).outputs == 2
    assert equation(lambda: var("x")).outputs == 1
    with pytest.raises(_vek.Error) as info:
        equation([])
    assert info.value.code is _vek.errc.no_graph
    with pytest.raises(TypeError):
        equation([1, 2])  # not all strings: taken as a model, which is not callable
    with pytest.raises(TypeError):
        _vek.Equation()


@pytest.mark.parametrize(
    "text, code",
    [
        ("x +", "bad_syntax"),
        ("", "bad_syntax"),
        ("nosuch(x)", "unknown_function"),
        ("atan2(x)", "wrong_argument_count"),
        ("select(x, y)", "wrong_argument_count"),
    ],
)
def test_bad_source_text(text, code):
    with pytest.raises(_vek.Error) as info:
        equation(text)
    assert info.value.code is getattr(_vek.errc, code)


@pytest.mark.parametrize("source", ["x\ud800", ["x", "y\udc80 + 1"], ("x\udfff",)])
def test_text_that_utf8_cannot_encode_raises_the_encoding_error(source):
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        equation(source)


def test_options_property():
    eq = equation("x")
    assert eq._options == _vek._Options()
    o = _vek._Options()
    o.backend = _vek.Backend.COMPILE
    eq._options = o
    assert eq._options.backend is _vek.Backend.COMPILE
