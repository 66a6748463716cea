"""vek.ipopt: Ipopt through cyipopt with every derivative from vek."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.optimize

import vek
import vek.scipy

ipopt = pytest.importorskip("vek.ipopt", reason="cyipopt is not installed")

QUIET = {"print_level": 0}


def hs071_objective():
    x1, x2, x3, x4 = (vek.var(f"x{i}") for i in range(1, 5))
    return x1 * x4 * (x1 + x2 + x3) + x3


HS071_OPTIMUM = np.array([1.0, 4.742999637, 3.821149984, 1.379408294])
HS071_CONSTRAINTS = {
    # one equation of objective and constraints
    "text": ("x1*x4*(x1 + x2 + x3) + x3", [("x1*x2*x3*x4", 25, np.inf), ("x1**2 + x2**2 + x3**2 + x4**2", 40, 40)]),
    # an equation each, in several forms
    "mixed": (hs071_objective, [{"type": "ineq", "fun": "x1*x2*x3*x4 - 25"},
                                vek.scipy.constraint("x1**2 + x2**2 + x3**2 + x4**2", 40, 40)]),
    # one constraint equation of two outputs
    "two_outputs": (vek.equation("x1*x4*(x1 + x2 + x3) + x3"),
                    [{"fun": ["x1*x2*x3*x4", "x1**2 + x2**2 + x3**2 + x4**2"], "lb": [25, 40], "ub": [np.inf, 40]}]),
}


@pytest.mark.parametrize("form", HS071_CONSTRAINTS)
def test_hs071_reaches_the_reference_optimum(form):
    objective, constraints = HS071_CONSTRAINTS[form]
    start = {"x2": 5.0, "x1": 1.0, "x4": 1.0, "x3": 5.0}
    res = ipopt.minimize(objective, start, bounds=[(1, 5)] * 4, constraints=constraints,
                         options={**QUIET, "tol": 1e-10})
    assert isinstance(res, scipy.optimize.OptimizeResult)
    assert res.success and res.status == 0, res.message
    assert res.variables == ["x1", "x2", "x3", "x4"]
    # 1e-7 relative: Ipopt relaxes bounds and constraint bounds by 1e-8
    # relative, which moves the optimum by about 1e-8 (x1*x2*x3*x4 >= 25)
    # or 1e-9 (x1*x2*x3*x4 - 25 >= 0) relative.
    assert res.fun == pytest.approx(17.0140173, rel=1e-7)
    np.testing.assert_allclose(res.x, HS071_OPTIMUM, atol=1e-7)
    assert 3 <= res.nit < 30
    # Ipopt's own multipliers at the optimum: the product constraint binds.
    assert res.multipliers.shape == (2,) and abs(res.multipliers[0]) > 0.1
    np.testing.assert_allclose(res.constr[1], 40.0, atol=1e-7)


def hanging_chain(n):
    """Links of length 2/n from (0, 0) to (1, 0): the variables x1.., y1.."""
    xs = [0.0] + [vek.var(f"x{i:05d}") for i in range(1, n)] + [1.0]
    ys = [0.0] + [vek.var(f"y{i:05d}") for i in range(1, n)] + [0.0]
    energy = (2.0 / n) * sum(ys[1:-1])
    links = [(xs[i + 1] - xs[i]) ** 2 + (ys[i + 1] - ys[i]) ** 2 for i in range(n)]
    return energy, links


def test_callbacks_match_dense_derivatives_of_the_lagrangian():
    p = ipopt.problem(lambda: hanging_chain(6)[0], np.zeros(10),
                      constraints=[(lambda: hanging_chain(6)[1], 4.0 / 36, 4.0 / 36)])
    lag = p.lagrangian
    names = p.variables
    x = np.random.default_rng(1).uniform(-1, 1, len(names))
    lam = np.random.default_rng(2).normal(size=6)
    f = vek.equation(lambda: [hanging_chain(6)[0], *hanging_chain(6)[1]], order=names)
    value, jac = f.jacobian(x)
    _, _, hess = f.hessian(x)
    expected_h = 0.7 * hess[0] + np.tensordot(lam, hess[1:], axes=1)
    rows, cols = lag.hessianstructure()
    assert np.all(cols <= rows)
    dense = np.zeros_like(expected_h)
    dense[rows, cols] = lag.hessian(x, lam, 0.7)
    np.testing.assert_allclose(dense, np.tril(expected_h), rtol=1e-14, atol=1e-15)
    assert lag.objective(x) == pytest.approx(value[0], rel=1e-15)
    np.testing.assert_allclose(lag.gradient(x), jac[0], rtol=1e-15)
    np.testing.assert_allclose(lag.constraints(x), value[1:], rtol=1e-15)
    jr, jc = lag.jacobianstructure()
    np.testing.assert_allclose(lag.jacobian(x), jac[1:][jr, jc], rtol=1e-15)
    # An equation each: the same callbacks through the union of structures.
    split = ipopt.problem(vek.equation(lambda: hanging_chain(6)[0], order=names), np.zeros(10),
                          constraints=[vek.scipy.constraint(lambda: hanging_chain(6)[1], 0, 0)])
    assert split.variables == names
    r2, c2 = split.lagrangian.hessianstructure()
    dense2 = np.zeros_like(expected_h)
    dense2[r2, c2] = split.lagrangian.hessian(x, lam, 0.7)
    np.testing.assert_allclose(dense2, dense, rtol=1e-14, atol=1e-15)


def rosenbrock(n):
    x = [vek.var(f"x{i:04d}") for i in range(n)]
    return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))


def parabolas(n):
    """x_2k^2 - x_2k+1 == 0: nonlinear with a diagonal Hessian, and met by the
    unconstrained optimum (all ones), the only point where the sum is 0."""
    x = [vek.var(f"x{i:04d}") for i in range(n)]
    return [x[2 * k] ** 2 - x[2 * k + 1] for k in range(n // 2)]


def test_rosenbrock_1000_with_constraints_through_ipopt_and_trust_constr():
    n = 1000
    start = np.full(n, 0.5)
    res = ipopt.minimize(lambda: rosenbrock(n), start, constraints=[(lambda: parabolas(n), 0.0, 0.0)],
                         options={**QUIET, "tol": 1e-12})
    assert res.success, res.message
    assert res.fun < 1e-12 and np.abs(res.x - 1).max() < 1e-6
    assert res.multipliers.shape == (n // 2,) and np.abs(res.multipliers).max() < 1e-6

    f = vek.equation(lambda: rosenbrock(n))
    c = vek.scipy.constraint(lambda: parabolas(n), 0.0, 0.0)
    _, _, h = c.function.sparse_hessian(start, weights=np.ones(n // 2))
    assert h.nnz == n // 2, "the diagonal entries of the x_2k, never a dense matrix"
    scipy_res = vek.scipy.minimize(f, start, method="trust-constr", constraints=[c],
                                   options={"gtol": 1e-10, "xtol": 1e-14, "maxiter": 3000})
    assert scipy_res.status in (1, 2), scipy_res.message
    assert scipy_res.fun < 1e-10 and np.abs(scipy_res.x - 1).max() < 1e-5


def test_bounds_and_refusals():
    res = ipopt.minimize("(x - 3)**2 + (y + 1)**2", [0.0, 0.0], bounds=scipy.optimize.Bounds([-1, -0.5], [2, 2]),
                         options=QUIET)
    np.testing.assert_allclose(res.x, [2.0, -0.5], atol=1e-7)
    assert res.mult_x_U[0] > 0 and res.mult_x_L[1] > 0
    with pytest.raises(ValueError, match="one"):
        ipopt.minimize(["x", "y"], [0.0, 0.0])
    with pytest.raises(ValueError, match="bounds"):
        ipopt.minimize("x**2", [0.0], bounds=[(0, 1), (0, 1)])
    with pytest.raises(TypeError, match="constraint"):
        ipopt.minimize("x**2", [0.0], constraints=["x"])
    with pytest.raises(ValueError, match="x0"):
        ipopt.problem("x**2 + y**2", [0.0])


def test_without_cyipopt_the_import_names_the_extra_and_the_library():
    code = textwrap.dedent("""
        import sys
        sys.modules["cyipopt"] = None
        try:
            import vek.ipopt
        except ImportError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "pip install 'vek[ipopt]'" in out and "coinor-libipopt-dev" in out
