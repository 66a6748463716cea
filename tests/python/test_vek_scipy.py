"""vek.scipy: SciPy's optimisers reach the known optima with the callables
vek wires in, each result computed once per point, and least_squares fits
named parameters over a batch of data."""

import importlib
import pickle
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.optimize
import scipy.sparse

import _vek
import vek
import vek.scipy

N = 1000
ROSEN_START = np.tile([1.3, 0.7, 0.8, 1.9, 1.2], N // 5)


def rosenbrock():
    x = vek.symbols("x", N)
    return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(N - 1))


@pytest.fixture(scope="module")
def rosen():
    return vek.equation(rosenbrock)


@pytest.mark.parametrize(
    "method, options",
    [
        ("trust-constr", {}),
        ("Newton-CG", {"xtol": 1e-10}),  # its default stops on the step's size, far from the optimum
        ("trust-krylov", {}),
        ("L-BFGS-B", {"ftol": 1e-15, "gtol": 1e-9}),
    ],
)
def test_rosenbrock_1000(rosen, method, options):
    res = vek.scipy.minimize(rosen, ROSEN_START, method=method, options=options)
    assert isinstance(res, scipy.optimize.OptimizeResult) and res.success, res.message
    assert np.abs(res.x - 1).max() < 1e-6
    assert res.fun < 1e-12


def hs071_objective():
    x1, x2, x3, x4 = (vek.var(f"x{i}") for i in range(1, 5))
    return x1 * x4 * (x1 + x2 + x3) + x3


HS071_OPTIMUM = np.array([1.0, 4.742999637, 3.821149984, 1.379408294])


@pytest.mark.parametrize("method", ["trust-constr", "SLSQP"])
def test_hs071(method):
    product = vek.scipy.constraint("x1 * x2 * x3 * x4", 25, np.inf)
    sphere = vek.scipy.constraint("x1**2 + x2**2 + x3**2 + x4**2", 40, 40)
    options = {"xtol": 1e-12, "gtol": 1e-12} if method == "trust-constr" else {"ftol": 1e-10}
    start = {"x2": 5.0, "x1": 1.0, "x4": 1.0, "x3": 5.0}  # labelled: read by name
    res = vek.scipy.minimize(
        hs071_objective, start, method=method, bounds=scipy.optimize.Bounds(1, 5), constraints=[product, sphere], options=options
    )
    assert res.success, res.message
    assert res.fun == pytest.approx(17.0140173, abs=1e-6)
    np.testing.assert_allclose(res.x, HS071_OPTIMUM, atol=1e-6)


def test_slsqp_gets_constraints_without_hessians(recwarn):
    c = vek.scipy.constraint("x + y", 1, 1)
    vek.scipy.minimize("x**2 + y**2", [0.0, 0.0], method="SLSQP", constraints=c)
    assert not [w for w in recwarn if "ignored by this method" in str(w.message)]


DECAY = {"A": 2.5, "k": 1.3, "C": 0.5}


def decay_data(n=1000):
    t = np.linspace(0, 5, n)
    return pd.DataFrame({"y": DECAY["A"] * np.exp(-DECAY["k"] * t) + DECAY["C"], "t": t, "unused": 0.0})


@pytest.mark.parametrize("start", [[1.0, 1.0, 0.0], pd.Series({"k": 1.0, "C": 0.0, "A": 1.0})])
def test_least_squares_recovers_the_parameters(start):
    res = vek.scipy.least_squares(
        "A * exp(-k * t) + C - y", ["A", "k", "C"], start, decay_data(), xtol=1e-15, ftol=1e-15, gtol=1e-15
    )
    assert res.success
    np.testing.assert_allclose(res.x, list(DECAY.values()), rtol=0, atol=1e-10)
    assert res.jac.shape == (1000, 3) and isinstance(res.jac, np.ndarray)


def test_least_squares_differentiates_along_parameters_only(monkeypatch):
    f = vek.equation("A * exp(-k * t) + C - y", backend="interpret")
    directions = []
    original = _vek.Equation.jvp

    class Recording:
        def __init__(self, engine):
            self.engine = engine

        def __getattr__(self, name):
            return getattr(self.engine, name)

        def jvp(self, v, x):
            directions.append(np.array(v))
            return original(self.engine, v, x)

        def __call__(self, x):
            return self.engine(x)

    batch = f.for_points(1000)
    monkeypatch.setattr(f._engines, "_batch", Recording(batch))
    vek.scipy.least_squares(f, ["k", "A", "C"], [1.0, 1.0, 0.0], decay_data(), max_nfev=3)
    symbols = batch.symbols  # A, C, k, t, y
    assert len(directions) >= 3
    for d in directions:
        assert d.shape == (5, 1000)
        assert not d[symbols.index("t")].any() and not d[symbols.index("y")].any()
        assert [r for r in range(3) if d[r].any()] in ([0], [1], [2])
        assert np.all(d[d.any(axis=1)] == 1.0)


def test_least_squares_jacobian_is_sparse_where_outputs_depend_on_few_parameters():
    # Three residual series, each of one parameter: a third of the
    # Jacobian's cells can be non-zero.
    f = vek.equation(["a * t - y", "b * t * t - y", "c - y"])
    engine = f.for_points(1)
    if not hasattr(engine, "jacobian_pattern"):
        # The engine's own pattern (outputs x symbols a, b, c, t, y).
        engine.jacobian_pattern = (np.array([0, 0, 0, 1, 1, 1, 2, 2]), np.array([0, 3, 4, 1, 3, 4, 2, 4]))
    n = 40_000
    t = np.linspace(0, 1, n)
    res = vek.scipy.least_squares(f, ["a", "b", "c"], [0.0, 0.0, 0.0], {"t": t, "y": np.zeros(n)})
    assert scipy.sparse.issparse(res.jac) and res.jac.nnz == 3 * n
    dense = np.zeros((3 * n, 3))
    dense[:n, 0], dense[n : 2 * n, 1], dense[2 * n :, 2] = t, t * t, 1.0
    np.testing.assert_array_equal(res.jac.toarray(), dense)
    np.testing.assert_allclose(res.x, 0.0, atol=1e-12)


@pytest.mark.parametrize(
    "params, data, error, message",
    [
        (["a", "z"], {"t": [1.0], "y": [1.0]}, ValueError, r"unknown: \['z'\]"),
        (["a", "a"], {"t": [1.0], "y": [1.0]}, ValueError, "distinct"),
        (["a"], {"t": [1.0]}, ValueError, r"no column for the symbol\(s\) \['y'\]"),
        (["a"], np.ones((2, 3)), TypeError, "labelled"),
    ],
)
def test_least_squares_argument_errors(params, data, error, message):
    with pytest.raises(error, match=message):
        vek.scipy.least_squares("a * t - y", params, [1.0] * len(params), data)


class Counting:
    """Counts the sweeps a Function runs, by kind."""

    def __init__(self, monkeypatch):
        self.calls = []
        for name in ("__call__", "jacobian", "sparse_hessian", "hvp"):
            original = getattr(vek.Function, name)
            monkeypatch.setattr(vek.Function, name, self.recording(name, original))

    def recording(self, name, original):
        def method(f, *args):
            self.calls.append(name)
            return original(f, *args)

        return method


def test_objective_computes_each_point_once(monkeypatch):
    obj = vek.scipy.objective("x**2 * y + exp(y)")
    counting = Counting(monkeypatch)
    x = np.array([1.5, 0.5])
    value, grad = obj.fun_and_jac(x)
    assert obj.fun(x) == value and obj.jac(x) is grad
    assert counting.calls == ["jacobian"]
    H = obj.hess(x.copy())
    np.testing.assert_allclose(H.toarray(), [[1.0, 3.0], [3.0, np.exp(0.5)]], rtol=1e-15)
    assert counting.calls == ["jacobian", "sparse_hessian"]
    y = np.array([2.0, 0.0])
    obj.hess(y)  # a Hessian first: its sweep gives the value and gradient too
    assert obj.fun(y) == 1.0 and obj.jac(y).tolist() == [0.0, 5.0]
    np.testing.assert_array_equal(obj.hessp(y, [0.0, 1.0]), [4.0, 1.0])
    assert counting.calls == ["jacobian", "sparse_hessian", "sparse_hessian", "hvp"]
    x[0] = 9.0  # changed in place after the call: a new point
    obj.fun(x)
    assert counting.calls[-1] == "__call__"


def test_objective_with_hessian_sweep_answers_the_value_from_the_hessian_sweep(monkeypatch):
    obj = vek.scipy.objective("x**2 * y", hessian_sweep=True)
    counting = Counting(monkeypatch)
    assert obj.fun([1.0, 2.0]) == 2.0
    obj.jac([1.0, 2.0]), obj.hess([1.0, 2.0])
    assert counting.calls == ["sparse_hessian"]


def test_objective_refuses_several_outputs():
    with pytest.raises(ValueError, match="one output; this function has 2"):
        vek.scipy.objective(["x", "y"])


def test_constraint_callables():
    c = vek.scipy.constraint(["x * y * z", "x**2 + exp(z)"], [0, 0], [1, 2], order=["z", "y", "x"])
    x = np.array([0.5, 2.0, 3.0])  # z, y, x
    np.testing.assert_allclose(c.fun(x), [3.0, 9 + np.exp(0.5)], rtol=1e-15)
    J = c.jac(x)
    assert scipy.sparse.issparse(J)
    np.testing.assert_allclose(J.toarray(), [[6.0, 1.5, 1.0], [np.exp(0.5), 0.0, 6.0]], rtol=1e-15)
    v = np.array([2.0, -1.0])
    expected = 2.0 * np.array([[0, 3, 2], [3, 0, 0.5], [2, 0.5, 0]]) - np.array([[np.exp(0.5), 0, 0], [0, 0, 0], [0, 0, 2]])
    np.testing.assert_allclose(c.hess(x, v).toarray(), expected, rtol=1e-15)
    one = vek.scipy.constraint("x * y", 0, 1)
    np.testing.assert_array_equal(one.fun([2.0, 3.0]), [6.0])
    np.testing.assert_array_equal(one.jac([2.0, 3.0]).toarray(), [[3.0, 2.0]])
    np.testing.assert_array_equal(one.hess([2.0, 3.0], [4.0]).toarray(), [[0.0, 4.0], [4.0, 0.0]])
    # A constraint travels to worker processes with its function.
    again = pickle.loads(pickle.dumps(c))
    np.testing.assert_array_equal(again.jac(x).toarray(), J.toarray())
    np.testing.assert_array_equal(again.hess(x, v).toarray(), c.hess(x, v).toarray())


def test_methods_get_the_callables_they_read(monkeypatch):
    seen = {}

    def fake_minimize(fun, x0, method=None, **kw):
        seen[method] = (getattr(fun, "__name__", None), kw.get("jac"), getattr(kw.get("hess"), "__name__", None),
                        getattr(kw.get("hessp"), "__name__", None))
        return None

    monkeypatch.setattr(scipy.optimize, "minimize", fake_minimize)
    for method in ("Nelder-Mead", "BFGS", "Newton-CG", "trust-krylov", "trust-exact", None):
        vek.scipy.minimize("x**2 * y + y", [1.0, 1.0], method=method)
    dense = vek.equation(lambda: sum(vek.symbols("x", 40)) ** 2)
    assert dense.hessian_colors > vek.scipy._minimize.HESSIAN_COLORS_LIMIT
    vek.scipy.minimize(dense, np.zeros(40), method="trust-constr")
    assert seen == {
        "Nelder-Mead": ("fun", None, None, None),
        "BFGS": ("fun_and_jac", True, None, None),
        "Newton-CG": ("fun_and_jac", True, "hess", None),
        "trust-krylov": ("fun_and_jac", True, None, "hess_times"),
        "trust-exact": ("fun_and_jac", True, "hess_dense", None),
        None: ("fun_and_jac", True, None, None),
        "trust-constr": ("fun_and_jac", True, None, "hessp"),
    }


def test_missing_scipy_names_the_extra(monkeypatch):
    for name in [m for m in sys.modules if m == "vek.scipy" or m.startswith("vek.scipy.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "scipy.optimize", None)
    with pytest.raises(ImportError, match=r"pip install vek\[scipy\]"):
        importlib.import_module("vek.scipy")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vek.scipy.minimize("(x - a)**2", [0.0, 1.0], args=(1.0,)), r"minimize: args= .*params=\{'a': 1.0\}"),
        (lambda: vek.scipy.least_squares("a * t - y", ["a"], [0.0], {"t": [1.0], "y": [2.0]}, args=(1,)),
         "least_squares: args= .*in data"),
        (lambda: vek.scipy.least_squares("a * t - y", ["a"], [0.0], {"t": [1.0], "y": [2.0]}, kwargs={"k": 1}),
         "least_squares: kwargs= "),
    ],
)
def test_extra_arguments_for_the_function_are_refused_with_the_way_to_pass_data(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_least_squares_data_may_hold_numbers_for_every_point():
    t = np.linspace(0, 1, 30)
    res = vek.scipy.least_squares("a * t + b * s - y", ["a", "b"], [0.0, 0.0], {"t": t, "s": 2.0, "y": 3 * t + 1})
    np.testing.assert_allclose(res.x, [3.0, 0.5], atol=1e-12)
    one = vek.scipy.least_squares("a - y", ["a"], [0.0], {"y": 4.0})  # all numbers: one point
    assert one.x.tolist() == pytest.approx([4.0]) and one.fun.shape == (1,)


@pytest.mark.parametrize(
    "data, error, message",
    [
        (pd.DataFrame([[1.0, 2.0, 3.0]], columns=["t", "y", "t"]), ValueError, "label 't' is given more than once"),
        ({"t": np.array(["1", "2"]), "y": [1.0, 2.0]}, TypeError, "symbol 't': expected real numbers"),
        ({"t": pd.to_datetime(["2020-01-01"]), "y": [1.0]}, TypeError, "symbol 't': expected real numbers"),
    ],
)
def test_least_squares_reads_data_as_points_are_read(data, error, message):
    with pytest.raises(error, match=message):
        vek.scipy.least_squares("a * t - y", ["a"], [0.0], data)


@pytest.mark.parametrize("lb, ub", [([0, 0, 0], [1, 2]), (0, [[1, 2]]), ([0, 0], [1, 2, 3])])
def test_constraint_bounds_of_the_wrong_length_are_refused_at_once(lb, ub):
    with pytest.raises(ValueError, match=r"constraint: (lb|ub) must be one bound for every output or one per output \(2\)"):
        vek.scipy.constraint(["x * y", "x + y"], lb, ub)


def test_named_parameters_are_held_per_solve_without_a_new_model():
    traced = []

    def model():
        traced.append(1)
        x, y, a, b = vek.var("x"), vek.var("y"), vek.var("a"), vek.var("b")
        return (x - a) ** 2 + 10 * (y - b * x) ** 2 + a * b * x * y

    f = vek.equation(model)
    for method in ("trust-constr", "BFGS", "trust-krylov"):
        for a, b in ((1.0, 2.0), (-0.5, 0.25)):
            res = vek.scipy.minimize(f, {"y": 0.0, "x": 0.0}, method=method, params={"a": a, "b": b}, tol=1e-12)
            # The optimum of (x - a)^2 + 10 (y - b x)^2 + a b x y, set by its gradient.
            H = np.array([[2 + 20 * b * b, -20 * b + a * b], [-20 * b + a * b, 20]])
            np.testing.assert_allclose(res.x, np.linalg.solve(H, [2 * a, 0.0]), atol=1e-6, err_msg=method)
    assert len(traced) == 1, "one model serves every solve"
    obj = vek.scipy.objective(f, order=["y", "x"], params={"b": 2.0, "a": 1.0})
    full = vek.scipy.objective(f, order=["y", "x", "a", "b"])
    point, direction = np.array([0.5, -1.5]), np.array([1.0, 3.0])
    whole = np.array([0.5, -1.5, 1.0, 2.0])
    assert obj.fun(point) == full.fun(whole)
    np.testing.assert_array_equal(obj.jac(point), full.jac(whole)[:2])
    np.testing.assert_array_equal(obj.hess(point).toarray(), full.hess(whole).toarray()[:2, :2])
    np.testing.assert_array_equal(obj.hessp(point, direction), full.hess(whole).toarray()[:2, :2] @ direction)


@pytest.mark.parametrize(
    "params, order, message",
    [
        ({"c": 1.0}, None, "params: no symbol named 'c'"),
        ({"a": 1.0}, ["x"], "order must name every symbol that params does not"),
    ],
)
def test_named_parameters_must_name_symbols(params, order, message):
    with pytest.raises(ValueError, match=message):
        vek.scipy.objective("(x - a)**2 + y", order=order, params=params)
