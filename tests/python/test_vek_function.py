"""vek.Function: the back-end switch, the engine chosen for each call's
width, and making functions from every kind of source."""

import numpy as np
import pytest

import _vek
import vek


def model():
    x, y = vek.var("x"), vek.var("y")
    return vek.sin(x) * vek.exp(y) + x * y


@pytest.mark.parametrize(
    "backend, fast_math, engine_backend, veclib",
    [
        ("adapt", False, _vek.Backend.ADAPT, _vek.VecLib.NONE),
        ("compile", True, _vek.Backend.COMPILE, _vek.VecLib.AUTO),
        ("interpret", False, _vek.Backend.INTERPRET, _vek.VecLib.NONE),
    ],
)
def test_backend_names_and_fast_math_set_both_engines(backend, fast_math, engine_backend, veclib):
    f = vek.equation(model, backend=backend, fast_math=fast_math)
    assert (f.backend, f.fast_math) == (backend, fast_math)
    one, batch = f.for_points(1), f.for_points(100)
    for engine, points in ((one, 1), (batch, 8)):
        o = engine._options
        assert (o.backend, o.veclib, o.points, o.lanes) == (engine_backend, veclib, points, None)


def test_the_default_compiles_when_warm():
    f = vek.equation(model)
    assert f.backend == "adapt" and f.fast_math is False
    assert f.for_points(1)._options.warm_points == _vek._Options().warm_points


def test_each_call_goes_to_the_engine_of_its_width():
    f = vek.equation(model, backend="interpret")
    one = f.for_points(1)
    assert f.for_points(7) is one
    batch = f.for_points(8)
    assert batch is not one and f.for_points(10**6) is batch
    rng = np.random.default_rng(1)
    points = rng.uniform(-1, 1, (2, 50))
    cases = [
        (points[:, 0], one),
        (points[:, :7], one),
        (points[:, :8], batch),
        ({"x": points[0], "y": 0.5}, batch),
        ({"x": points[0, :3], "y": points[1, :3]}, one),
        ({"x": 0.1, "y": 0.2}, one),
    ]
    for k, (x, engine) in enumerate(cases):
        assert f._prepare(x)[0] is engine, k
    # Both engines give the same numbers: they are built from one model.
    np.testing.assert_array_equal(f(points), [one(points[:, k]) for k in range(50)])
    np.testing.assert_array_equal(f.gradient(points)[:, 3], one.gradient(points[:, 3]))


def test_kernels_of_both_widths_give_the_interpreters_numbers():
    f = vek.equation(model, backend="compile")
    reference = _vek.equation(model)
    points = np.random.default_rng(2).uniform(-1, 1, (2, 40))
    for n in (1, 40):
        x = points[:, 0] if n == 1 else points
        f.gradient(x)
        assert f.for_points(n).wait_for_kernel(_vek.Want.GRADIENT)
        assert f.for_points(n).uses_kernel
        np.testing.assert_array_equal(f.gradient(x), reference.gradient(x))


def test_a_wrong_backend_name_is_refused():
    with pytest.raises(ValueError, match="'adapt', 'compile', 'interpret'"):
        vek.equation(model, backend="jit")


@pytest.mark.parametrize(
    "source",
    [
        pytest.param(model, id="model"),
        pytest.param("sin(x) * exp(y) + x * y", id="text"),
        pytest.param(_vek.equation(model), id="engine equation"),
    ],
)
def test_every_source_makes_a_function_with_both_engines(source):
    f = vek.equation(source, backend="interpret")
    assert f.symbols == ["x", "y"]
    assert repr(f) == "<vek.Function (x, y) -> 1 output; backend interpret>"
    batch = np.array([np.linspace(-1, 1, 9), np.linspace(0, 2, 9)])
    expected = np.sin(batch[0]) * np.exp(batch[1]) + batch[0] * batch[1]
    np.testing.assert_allclose(f(batch), expected, rtol=1e-15)
    assert f(batch[:, 4]) == pytest.approx(expected[4], rel=1e-15)
    assert f.for_points(9) is not f.for_points(1)


def test_load_and_save(tmp_path):
    path = tmp_path / "f.vek"
    vek.equation(model).save(path)
    f = vek.load(path, order=["y", "x"], backend="interpret")
    assert f.symbols == ["y", "x"] and f.for_points(1).loaded
    np.testing.assert_array_equal(f.gradient([0.5, 0.25]), _vek.equation(model).gradient([0.25, 0.5])[::-1])
    assert f.for_points(100).loaded


def test_an_engine_equation_used_as_configured():
    eq = _vek.equation(model)
    o = _vek._Options()
    o.points = 1000
    eq._options = o
    f = vek.as_function(eq)
    assert f.for_points(1) is eq and f.for_points(10**6) is eq
    assert f.backend is None and repr(f).endswith("; engine options>")
    assert eq._options.points == 1000
    with pytest.raises(TypeError, match="vek.Function or a vek.Equation"):
        vek.as_function("x + y")


def test_engine_errors_pass_through():
    f = vek.equation("x * y", order=["y", "x"])
    for bad in ([1.0], np.ones((3, 2)), {"x": 1.0}):
        with pytest.raises(_vek.Error) as info:
            f(bad)
        assert info.value.code is _vek.errc.wrong_arity
    with pytest.raises(ValueError, match="count must be at least 0"):
        vek.equation(lambda: sum(vek.symbols("x", -1)))
