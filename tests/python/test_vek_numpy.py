"""NumPy code run unmodified on expressions: the corpus of test functions
through vek.numpy and through plain object arrays, checked against NumPy's
values and against central differences; NumPy's ufuncs on Expressions;
vek.numpy's semantics (axes, broadcasting, shapes)."""

import math
import types

import numpy as np
import pytest

import vek
import vek.numpy as vnp
from numpy_corpus import CORPUS

IDS = [entry[0] for entry in CORPUS]


def with_numpy(function, module):
    """The function with its module global `np` bound to `module`: the code
    itself unchanged."""
    return types.FunctionType(function.__code__, {**function.__globals__, "np": module}, function.__name__,
                              function.__defaults__)


def traced(function, dimension, module=vnp, **options):
    """A vek.Function of the corpus function run on an array of symbols."""

    def model():
        x = vnp.asarray(vek.symbols("x", dimension)) if module is vnp else np.array(vek.symbols("x", dimension))
        return with_numpy(function, module)(x)

    return vek.equation(model, backend="interpret", **options)


def points(low, high, dimension, count, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(low, high, size=(count, dimension))


def central_gradient(f, x, h=1e-6):
    g = np.empty_like(x)
    for j in range(len(x)):
        step = h * max(1.0, abs(x[j]))
        up, down = x.copy(), x.copy()
        up[j] += step
        down[j] -= step
        g[j] = (f(up) - f(down)) / (2 * step)
    return g


@pytest.mark.parametrize("name, function, dimension, low, high, plain", CORPUS, ids=IDS)
def test_corpus_values_match_numpy(name, function, dimension, low, high, plain):
    f = traced(function, dimension, contract=False)
    xs = points(low, high, dimension, 9, seed=len(name))
    expected = np.array([function(x) for x in xs])
    scale = 1 + np.abs(expected)
    # One point at a time and all nine as a batch (the batch engine, a copy of the first).
    single = np.array([f(x) for x in xs])
    batch = f(xs.T)
    np.testing.assert_allclose(single, expected, rtol=0, atol=1e-11 * scale.max())
    np.testing.assert_array_equal(batch, single)


@pytest.mark.parametrize("name, function, dimension, low, high, plain", CORPUS, ids=IDS)
def test_corpus_gradients_match_central_differences(name, function, dimension, low, high, plain):
    f = traced(function, dimension)
    for x in points(low, high, dimension, 3, seed=7 + len(name)):
        expected = central_gradient(function, x)
        g = f.gradient(x)
        tolerance = 1e-5 * (1 + np.abs(expected).max()) + 1e-8 * abs(function(x))
        np.testing.assert_allclose(g, expected, rtol=1e-5, atol=tolerance, err_msg=f"{name} at {x}")


SMOOTH = [e for e in CORPUS if e[5] and e[0] not in {"alpine1", "schwefel_2_22", "cross_in_tray", "holder_table",
                                                      "eggholder", "schaffer_4", "sawtooth_ridge", "bukin_6",
                                                      "sum_of_different_powers", "schwefel"}]


@pytest.mark.parametrize("name, function, dimension, low, high, plain", SMOOTH, ids=[e[0] for e in SMOOTH])
def test_corpus_hessians_match_differences_of_the_gradient(name, function, dimension, low, high, plain):
    f = traced(function, dimension)
    x = points(low, high, dimension, 1, seed=3)[0]
    _, g, h = f.hessian(x)
    np.testing.assert_allclose(h, h.T, rtol=1e-12, atol=1e-12 * (1 + np.abs(h).max()))
    expected = np.empty_like(h)
    for j in range(dimension):
        step = 1e-6 * max(1.0, abs(x[j]))
        up, down = x.copy(), x.copy()
        up[j] += step
        down[j] -= step
        expected[:, j] = (f.gradient(up) - f.gradient(down)) / (2 * step)
    np.testing.assert_allclose(h, expected, rtol=1e-5, atol=1e-5 * (1 + np.abs(expected).max()))


PLAIN = [e for e in CORPUS if e[5]]


@pytest.mark.parametrize("name, function, dimension, low, high, plain", PLAIN, ids=[e[0] for e in PLAIN])
def test_corpus_runs_on_plain_object_arrays(name, function, dimension, low, high, plain):
    # NumPy's own object loops call Expression's operators and methods.
    on_objects = traced(function, dimension, module=np, contract=False)
    through_vnp = traced(function, dimension, contract=False)
    xs = points(low, high, dimension, 4, seed=11)
    for x in xs:
        assert math.isclose(on_objects(x), through_vnp(x), rel_tol=1e-12, abs_tol=1e-12)
        np.testing.assert_allclose(on_objects.gradient(x), through_vnp.gradient(x), rtol=1e-10, atol=1e-10)


def test_corpus_is_large_enough_and_spans_both_ways():
    assert len(CORPUS) >= 40 and len(PLAIN) >= 40


@pytest.mark.parametrize("name, function, dimension, low, high, plain",
                         [e for e in CORPUS if e[0] in {"rosenbrock", "ackley", "hartmann_6", "katsuura"}])
def test_corpus_gradients_match_jax(name, function, dimension, low, high, plain):
    jax = pytest.importorskip("jax")
    jax.config.update("jax_enable_x64", True)
    jnp = pytest.importorskip("jax.numpy")
    f = traced(function, dimension)
    grad = jax.grad(with_numpy(function, jnp))
    for x in points(low, high, dimension, 3, seed=5):
        np.testing.assert_allclose(f.gradient(x), np.asarray(grad(x)), rtol=1e-9, atol=1e-9)


# ---------------------------------------------------------------------------
# Contraction


def test_contraction_is_visible_and_can_be_turned_off():
    # y - 0.01 x**2 at (-10, 1): fused, the product is not rounded before the
    # subtraction and the result is -2.08e-17; unfused it is 0, as in NumPy.
    from numpy_corpus import bukin_6

    x = np.array([-10.0, 1.0])
    assert bukin_6(x) == 0.0
    assert traced(bukin_6, 2, contract=False)(x) == 0.0
    fused = traced(bukin_6, 2)(x)
    assert fused == pytest.approx(100 * math.sqrt(2.0816681711721685e-17), rel=1e-6)


# ---------------------------------------------------------------------------
# NumPy's ufuncs and protocols on Expressions


def in_model(build):
    """The result of `build(x, y)` on two symbols, evaluated at (0.3, -1.7)."""
    captured = {}

    def model():
        x, y = vek.var("x"), vek.var("y")
        result = build(x, y)
        captured["result"] = result
        return result

    return vek.equation(model, backend="interpret")([0.3, -1.7]), captured["result"]


UFUNCS = [
    # ufunc, operands (x = 0.3, y = -1.7), NumPy's value
    (np.sin, "x"), (np.arcsin, "x"), (np.arctanh, "x"), (np.exp2, "y"), (np.log2, "x"), (np.log1p, "x"),
    (np.expm1, "y"), (np.rint, "y"), (np.floor, "y"), (np.ceil, "y"), (np.trunc, "y"), (np.sign, "y"),
    (np.absolute, "y"), (np.fabs, "y"), (np.square, "y"), (np.reciprocal, "y"), (np.negative, "x"),
    (np.cbrt, "y"), (np.deg2rad, "y"), (np.isnan, "x"), (np.arctan2, "xy"), (np.hypot, "xy"), (np.power, "xx"),
    (np.maximum, "xy"), (np.minimum, "xy"), (np.fmax, "xy"), (np.fmin, "yx"), (np.fmod, "yx"),
    (np.remainder, "yx"), (np.less, "xy"), (np.greater_equal, "xy"), (np.equal, "xx"), (np.not_equal, "xy"),
    (np.subtract, "xy"), (np.divide, "yx"),
]


@pytest.mark.parametrize("ufunc, operands", UFUNCS, ids=[u.__name__ for u, _ in UFUNCS])
def test_numpy_ufuncs_on_expressions_give_numpy_values(ufunc, operands):
    values = {"x": 0.3, "y": -1.7}
    got, result = in_model(lambda x, y: ufunc(*({"x": x, "y": y}[o] for o in operands)))
    assert isinstance(result, vek.Expression)
    assert got == pytest.approx(float(ufunc(*(values[o] for o in operands))), rel=1e-15, abs=0)


def test_ufuncs_on_arrays_of_numbers_and_expressions_broadcast():
    got, result = in_model(lambda x, y: np.array([[1.0], [2.0]]) * np.array([x, y]) + np.hypot(x, [3.0, 4.0]))
    assert result.shape == (2, 2) and result.dtype == object
    np.testing.assert_allclose(got, (np.array([[1.0], [2.0]]) * [0.3, -1.7] + np.hypot(0.3, [3.0, 4.0])).ravel())


def test_object_arrays_use_expression_methods():
    def build(x, y):
        plain = [np.floor(np.array([x, y])), np.sqrt(np.array([x])), np.arctan2(np.array([x]), np.array([y])),
                 np.rint(np.array([y])) % 2]
        assert all(type(a) is np.ndarray for a in plain)
        return np.concatenate(plain)

    got, _ = in_model(build)
    np.testing.assert_allclose(got, [0.0, -2.0, math.sqrt(0.3), math.atan2(0.3, -1.7), 0.0])


@pytest.mark.parametrize("call, name", [
    (lambda x: np.logaddexp(x, 1.0), "logaddexp"),
    (lambda x: np.add.reduce(np.array([x, x])), None),
    (lambda x: np.bitwise_and(x, 1), "bitwise_and"),
])
def test_unsupported_ufuncs_name_themselves(call, name):
    def model():
        return call(vek.var("x"))

    if name is None:  # an object array's own reduce loop: Expression's + works
        assert vek.equation(model)([2.0]) == 4.0
        return
    with pytest.raises(TypeError, match=name):
        vek.equation(model)


def test_ufunc_methods_other_than_call_are_refused():
    def model():
        x = vek.var("x")
        return np.maximum.accumulate(x)

    with pytest.raises(TypeError, match="maximum.accumulate"):
        vek.equation(model)


@pytest.mark.parametrize("convert", [float, int])
def test_float_and_int_of_an_expression_explain_themselves(convert):
    def model():
        return convert(vek.var("x"))

    with pytest.raises(TypeError, match="evaluated at a point"):
        vek.equation(model)


def test_math_module_and_builtins_build_the_new_operations():
    got, result = in_model(lambda x, y: [math.floor(y), math.ceil(y), math.trunc(y), round(y), round(x * 10, 1),
                                         y % 1.5, 7 % y, +x])
    np.testing.assert_allclose(got, [-2.0, -1.0, -1.0, -2.0, 3.0, 1.3, -1.5, 0.3], rtol=1e-15)


def test_an_expression_with_a_list_is_an_array():
    got, result = in_model(lambda x, y: x - [1.0, 2.0])
    assert isinstance(result, vnp.ExpressionArray) and result.shape == (2,)
    np.testing.assert_allclose(got, [0.3 - 1.0, 0.3 - 2.0])
    got, _ = in_model(lambda x, y: (2.0, 3.0) ** y)
    np.testing.assert_allclose(got, [2.0**-1.7, 3.0**-1.7])


def test_equality_with_a_list_keeps_python_meaning():
    def model():
        x = vek.var("x")
        assert (x == [1.0]) is False
        return x

    vek.equation(model)


# ---------------------------------------------------------------------------
# vek.numpy: NumPy's semantics on arrays of expressions


def model_of(build, shape):
    """A function of a symbol array of `shape` (symbols in C order)."""
    size = math.prod(shape)

    def model():
        x = vnp.asarray(vek.symbols("x", size)).reshape(shape)
        return build(x)

    return vek.equation(model, backend="interpret", contract=False)


REDUCTIONS = [
    ("sum axis 0", lambda m: m.sum(axis=0), lambda x: vnp.sum(x, axis=0)),
    ("sum axis -1 keepdims", lambda m: m.sum(axis=-1, keepdims=True), lambda x: vnp.sum(x, axis=-1, keepdims=True)),
    ("sum axes (0, 2)", lambda m: m.sum(axis=(0, 2)), lambda x: vnp.sum(x, axis=(0, 2))),
    ("prod", lambda m: np.prod(m), lambda x: vnp.prod(x)),
    ("max axis 1", lambda m: m.max(axis=1), lambda x: vnp.max(x, axis=1)),
    ("min", lambda m: m.min(), lambda x: vnp.min(x)),
    ("mean axis 2", lambda m: m.mean(axis=2), lambda x: vnp.mean(x, axis=2)),
    ("cumsum axis 1", lambda m: np.cumsum(m, axis=1), lambda x: vnp.cumsum(x, axis=1)),
    ("cumprod flat", lambda m: np.cumprod(m), lambda x: vnp.cumprod(x)),
    ("diff twice", lambda m: np.diff(m, n=2, axis=1), lambda x: vnp.diff(x, n=2, axis=1)),
    ("matmul", lambda m: m[0] @ m[1].T, lambda x: vnp.matmul(x[0], x[1].T)),
    ("dot vector", lambda m: np.dot(m[0, 0], m[1, 1]), lambda x: vnp.dot(x[0, 0], x[1, 1])),
    ("matrix vector", lambda m: m[0] @ m[1, 0], lambda x: vnp.dot(x[0], x[1, 0])),
    ("outer", lambda m: np.outer(m[0, 0], m[1, 0, :2]), lambda x: vnp.outer(x[0, 0], x[1, 0, :2])),
    ("where", lambda m: np.where(m > 0.5, m, -m), lambda x: vnp.where(x > 0.5, x, -x)),
    ("clip", lambda m: np.clip(m, 0.2, 0.7), lambda x: vnp.clip(x, 0.2, 0.7)),
    ("round 2", lambda m: np.round(m, 2), lambda x: vnp.round(x, 2)),
    ("norm", lambda m: np.linalg.norm(m[0, 1]), lambda x: vnp.linalg.norm(x[0, 1])),
    ("equal", lambda m: np.equal(m, m[:, :1]), lambda x: vnp.equal(x, x[:, :1])),
]


@pytest.mark.parametrize("name, numpy_version, vnp_version", REDUCTIONS, ids=[r[0] for r in REDUCTIONS])
def test_vnp_follows_numpy_shapes_and_values(name, numpy_version, vnp_version):
    shape = (2, 3, 4)
    m = np.random.default_rng(1).uniform(0.0, 1.0, size=shape)
    m[0, 1, 2] = m[0, 1, 3]  # a tie for max and equal
    expected = np.asarray(numpy_version(m), dtype=float)
    f = model_of(vnp_version, shape)
    got = np.asarray(f(m.ravel()))
    assert got.size == expected.size
    np.testing.assert_allclose(got, expected.ravel(), rtol=1e-14, atol=1e-15)


def test_vnp_results_keep_numpy_shapes():
    def model():
        x = vnp.asarray(vek.symbols("x", 6)).reshape(2, 3)
        assert vnp.sum(x, axis=0).shape == (3,)
        assert vnp.sum(x, axis=1, keepdims=True).shape == (2, 1)
        assert isinstance(vnp.sum(x), vek.Expression)
        assert vnp.cumsum(x, axis=0).shape == (2, 3)
        assert vnp.matmul(x, x.T).shape == (2, 2)
        assert (x[0] * np.ones((4, 1))).shape == (4, 3)
        assert vnp.where(x[0] > 0, 1.0, 0.0).shape == (3,)
        with pytest.raises(ValueError):
            vnp.matmul(x, x)
        with pytest.raises(np.exceptions.AxisError):
            vnp.sum(x, axis=2)
        with pytest.raises(ValueError, match="no identity"):
            vnp.max(x[:, :0])
        return vnp.sum(x[:, :0]) + 1.0

    assert vek.equation(model)(np.zeros(6)) == 1.0


def test_vnp_leaves_numbers_to_numpy():
    assert vnp.sqrt(4.0) == 2.0 and type(vnp.sqrt(4.0)) is np.float64
    assert vnp.arange(3).tolist() == [0, 1, 2]
    assert vnp.sum(np.ones(3)) == 3.0
    assert vnp.pi == np.pi
    assert vnp.where([True, False], 1.0, 2.0).tolist() == [1.0, 2.0]


def test_vnp_refuses_what_is_not_a_number():
    def model():
        return vnp.sum(vnp.asarray(vek.symbols("x", 2)) + np.array(["a", "b"], dtype=object))

    with pytest.raises(TypeError, match="str"):
        vek.equation(model)


def test_vnp_symbols_are_vek_symbols_in_one_array():
    def model():
        x = vnp.symbols("x", 11)
        assert isinstance(x, vnp.ExpressionArray) and x.shape == (11,)
        assert str(x[3]) == "x03" and vnp.symbols("y", 0).shape == (0,)
        return x[::2] * 2.0

    f = vek.equation(model)
    assert f.symbols == vek.equation(lambda: vek.symbols("x", 11)).symbols
    assert f(np.arange(11.0)).tolist() == [0.0, 4.0, 8.0, 12.0, 16.0, 20.0]
    with pytest.raises(vek.Error):
        vnp.symbols("x", 2)  # outside a model: no arena


def test_array_operations_refuse_uninitialised_expressions():
    import _vek

    blank = vek.Expression.__new__(vek.Expression)
    with pytest.raises(TypeError, match="never initialised"):
        _vek._node_ids(np.array([blank, 1.0], dtype=object))


def test_a_model_returning_an_array_gives_its_entries_as_outputs():
    def model():
        x = vnp.asarray(vek.symbols("x", 3))
        return (x * 2).reshape(3, 1)

    f = vek.equation(model)
    assert f.outputs == 3
    assert f([1.0, 2.0, 3.0]).tolist() == [2.0, 4.0, 6.0]


def test_whole_array_operations_are_single_engine_calls(monkeypatch):
    import _vek

    calls = []
    apply = _vek._nodes_apply
    monkeypatch.setattr(_vek, "_nodes_apply", lambda *a: calls.append(a[0]) or apply(*a))

    def model():
        x = vnp.asarray(vek.symbols("x", 1000))
        return vnp.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)

    f = vek.equation(model)
    assert len(calls) <= 12
    assert f(np.ones(1000)) == 0.0


# ---------------------------------------------------------------------------
# One trace


def test_a_model_runs_once_for_every_width():
    runs = []

    def model():
        runs.append(1)
        x = vek.var("x")
        return x * np.random.default_rng().uniform()

    f = vek.equation(model, backend="interpret")
    single = f([1.0])
    batch = f(np.ones((1, 20)))
    assert len(runs) == 1
    assert np.all(batch == single)
