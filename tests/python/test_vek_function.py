"""vek.Function: the back-end switch, the engine chosen for each call's
width, and making functions from every kind of source."""

import copy
import io
import multiprocessing
import pickle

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
        ("adapt", False, _vek.Backend.ADAPT, _vek.VecLib.SLEEF),
        ("compile", True, _vek.Backend.COMPILE, _vek.VecLib.AUTO),
        ("interpret", False, _vek.Backend.INTERPRET, _vek.VecLib.SLEEF),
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
    # The interpreter with the function's own vector maths (its default).
    reference = _vek.equation(model)
    options = reference._options
    options.veclib = f.for_points(1)._options.veclib
    reference._options = options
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


def remembered():
    return vek.equation(model, remember=True, backend="interpret")


FUNCTIONS = {
    "model": lambda: vek.equation(model),
    "stated order": lambda: vek.equation("sin(x) * exp(y) + x * y", order=["y", "x"], fast_math=True),
    "remember": remembered,
    "engine equation": lambda: vek.as_function(_vek.equation(model), order=["y", "x"]),
}


class PackageOnly(pickle.Unpickler):
    """A receiver that admits vek's names and nothing else."""

    def find_class(self, module, name):
        if module != "_vek" and module.split(".")[0] != "vek":
            raise pickle.UnpicklingError(f"refused {module}.{name}")
        return super().find_class(module, name)


@pytest.mark.parametrize("make", FUNCTIONS.values(), ids=FUNCTIONS.keys())
@pytest.mark.parametrize(
    "round_trip",
    [lambda f: PackageOnly(io.BytesIO(pickle.dumps(f))).load(), copy.deepcopy],
    ids=["pickle", "deepcopy"],
)
def test_functions_pickle_and_deep_copy(make, round_trip):
    f = make()
    batch = np.random.default_rng(3).uniform(-1, 1, (2, 20))
    expected = [f(batch[:, 0]), *f.hessian(batch[:, 1]), *f.jacobian(batch)]
    again = round_trip(f)
    assert (again.symbols, again.backend, again.fast_math) == (f.symbols, f.backend, f.fast_math)
    assert again.for_points(1) is not f.for_points(1) and again.for_points(100) is not f.for_points(100)
    o = f.for_points(1)._options
    assert again.for_points(1)._options == o and again.for_points(100)._options == f.for_points(100)._options
    for got, want in zip([again(batch[:, 0]), *again.hessian(batch[:, 1]), *again.jacobian(batch)], expected):
        np.testing.assert_array_equal(got, want)


def objective_in_a_worker(obj, x):
    return obj.fun_and_jac(x)


def test_objectives_run_in_worker_processes():
    scipy_optimize = pytest.importorskip("scipy.optimize")
    import vek.scipy

    obj = vek.scipy.objective(lambda: (vek.var("x") - 1) ** 2 + (vek.var("y") + 0.5) ** 2)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        value, grad = pool.apply(objective_in_a_worker, (obj, [0.0, 0.0]))
        assert value == 1.25 and grad.tolist() == [-2.0, 1.0]
        res = scipy_optimize.differential_evolution(obj.fun, [(-2, 2), (-2, 2)], workers=pool.map,
                                                    updating="deferred", seed=1, maxiter=30)
    np.testing.assert_allclose(res.x, [1.0, -0.5], atol=1e-6)  # polished in this process


def test_a_function_of_one_symbol_takes_a_number():
    f = vek.equation("x**3")
    assert f(0.5) == f([0.5]) == 0.125
    np.testing.assert_array_equal(f.gradient(2.0), [12.0])
    assert f.hessian(np.float64(1.0))[2].tolist() == [[6.0]]
    assert f.jvp(2.0, 0.5)[1] == 6.0
    assert f.hvp(2.0, 1.0)[2].tolist() == [12.0]
    assert f.vjp(2.0, 3.0)[1].tolist() == [36.0]
    np.testing.assert_array_equal(f([[1.0, 2.0]]), [1.0, 8.0])  # N points: one row per symbol
    # A 1-D array is one point whatever the function's arity; several values
    # are not several points.
    with pytest.raises(_vek.Error) as info:
        f(np.linspace(0, 1, 5))
    assert info.value.code is _vek.errc.wrong_arity
    assert any("(1, N) for N points" in note for note in info.value.__notes__)
    with pytest.raises(_vek.Error):
        vek.equation("x * y")(0.5)


@pytest.mark.parametrize("order", [None, ["y", "x", "z"]])
def test_out_takes_results_in_the_functions_order(order):
    f = vek.equation("x**2 * y + z * x", order=order, backend="interpret")
    x = np.array([np.linspace(1, 2, 9), np.linspace(-1, 1, 9), np.linspace(0, 3, 9)])
    grad = np.full((3, 9), np.nan)
    assert f.gradient(x, out=grad) is grad
    np.testing.assert_array_equal(grad, f.gradient(x))
    outs = (np.empty(9), np.empty((3, 9)), np.empty((3, 3, 9)))
    got = f.hessian(x, out=outs)
    assert all(a is b for a, b in zip(got, outs))
    for a, b in zip(outs, f.hessian(x)):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(TypeError, match="a tuple of 3 arrays"):
        f.hessian(x, out=outs[:2])


@pytest.mark.parametrize("order", [None, ["z", "y", "x"]])
def test_sparse_hessian_alone_in_the_users_order(order):
    pytest.importorskip("scipy.sparse")
    f = vek.equation("x**2 * y + exp(y * z) - z**3", order=order)
    x = np.array([0.5, -1.25, 2.0])
    value, gradient, H = f.sparse_hessian(x)
    alone = f.sparse_hessian(x, hessian_only=True)
    assert np.array_equal(alone.toarray(), H.toarray())
    lower = f.sparse_hessian(x, hessian_only=True, triangle="lower")
    assert np.array_equal(lower.toarray(), np.tril(H.toarray()))
    with pytest.raises(ValueError, match="weights"):
        f.sparse_hessian(x, weights=[1.0], hessian_only=True)
