"""Only the branch a select takes has derivatives: a branch not taken whose
derivative is infinite or NaN at the point (sqrt and log at 0, log of a
negative) must not reach any kind of result, in the interpreter or a kernel."""

import numpy as np
import pytest

import _vek
from _vek import Backend, Want, equation, log, select, sqrt, var


def root_or_zero():
    x = var("x")
    return select(x > 0, sqrt(x), 0.0)


def identity_or_log():
    x = var("x")
    return select(x < 1, x, log(x))


def shared_with_the_rest():
    x = var("x")
    return select(x > 0, sqrt(x), 0.0) + x * x


def nested():
    x = var("x")
    return select(x > 0, select(x > 1, log(x - 1), sqrt(x)), -x)


def two_symbols():
    x, y = var("x"), var("y")
    return select(x > 0, sqrt(x) * y, y * y)


# model, point, gradient, Hessian (row-major), all exact.
CASES = {
    "sqrt not taken at 0": (root_or_zero, [0.0], [0.0], [0.0]),
    "sqrt of a negative not taken": (root_or_zero, [-1.0], [0.0], [0.0]),
    "sqrt taken": (root_or_zero, [4.0], [0.25], [-1 / 32]),
    "log not taken at 0": (identity_or_log, [0.0], [1.0], [0.0]),
    "log of a negative not taken": (identity_or_log, [-2.0], [1.0], [0.0]),
    "branch also read outside": (shared_with_the_rest, [0.0], [0.0], [2.0]),
    "nested, outer not taken": (nested, [0.0], [-1.0], [0.0]),
    "nested, inner log not taken": (nested, [1.0], [0.5], [-0.25]),
    "two symbols": (two_symbols, [0.0, 3.0], [0.0, 6.0], [0.0, 0.0, 0.0, 2.0]),
}


def prepared(model, backend):
    eq = equation(model)
    o = _vek._Options()
    o.backend = backend
    eq._options = o
    if backend == Backend.COMPILE:
        for want in (Want.GRADIENT, Want.HESSIAN, Want.HVP, Want.JVP, Want.VJP):
            assert eq.wait_for_kernel(want) == _vek.has_jit
        assert eq.sparse_buffer(np.zeros((eq.arity, 1))).wait_for_kernel() == _vek.has_jit
    return eq


def every_kind(eq, x, v):
    """Each kind of first and second derivative at the points x (a column
    each): name -> (gradient or Hessian rows, points)."""
    n, npoints = eq.arity, x.shape[1]
    rows, cols = eq.hessian_pattern
    sparse = np.zeros((n, n, npoints))
    sparse[rows, cols] = eq.sparse_hessian(x)[2]
    _, hvp_gradient, hvp = eq.hvp(v, x)
    return {
        "gradient": eq.gradient(x),
        "jacobian": eq.jacobian(x)[1],
        "vjp": eq.vjp(np.ones((1, npoints)), x)[1],
        "hessian's gradient": eq.hessian(x)[1],
        "hvp's gradient": hvp_gradient,
        "jvp": eq.jvp(v, x)[1][None, :],
        "hessian": eq.hessian(x)[2].reshape(n * n, npoints),
        "sparse hessian": sparse.reshape(n * n, npoints),
        "hvp": hvp,
    }


def expected(kind, gradient, hessian, v):
    n = len(gradient)
    g, h = np.array(gradient), np.array(hessian).reshape(n, n)
    if kind == "jvp":
        return (g @ v)[None, :]
    if kind == "hvp":
        return h @ v
    if kind in ("hessian", "sparse hessian"):
        return h.reshape(n * n, 1)
    return g[:, None]


@pytest.mark.parametrize("backend", [Backend.INTERPRET, Backend.COMPILE], ids=["interpret", "compile"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_only_the_taken_branch_has_derivatives(case, backend):
    model, point, gradient, hessian = case
    eq = prepared(model, backend)
    x = np.array(point, dtype=float)[:, None]
    v = np.arange(1.0, eq.arity + 1)[:, None]
    for kind, got in every_kind(eq, x, v).items():
        np.testing.assert_array_equal(got, expected(kind, gradient, hessian, v), err_msg=kind)


def test_kernels_agree_with_the_interpreter_bit_for_bit():
    x = np.array([[-1.0, 0.0, 0.5, 1.0, 2.0, 4.0, -0.0], [3.0, 0.0, -2.0, 1.5, 0.25, -1.0, 2.0]])
    v = np.random.default_rng(3).uniform(-1, 1, size=x.shape)
    for model in (root_or_zero, identity_or_log, shared_with_the_rest, nested, two_symbols):
        interpreted = prepared(model, Backend.INTERPRET)
        compiled = prepared(model, Backend.COMPILE)
        xs, vs = x[: interpreted.arity], v[: interpreted.arity]
        for kind, got in every_kind(compiled, xs, vs).items():
            want = every_kind(interpreted, xs, vs)[kind]
            np.testing.assert_array_equal(np.asarray(got).view(np.uint64), np.asarray(want).view(np.uint64),
                                          err_msg=f"{model.__name__}: {kind}")


def test_selects_nested_over_shared_operands_stay_linear():
    # Each select reads the one before in both branches: swept branch by
    # branch, 40 of them would take 2^40 sweeps.
    def chain():
        x = var("x")
        y = 0.5 * x
        for _ in range(40):
            y = select(y < x, y * x, y + x)
        return y

    eq = equation(chain)
    point = 0.9
    # Forward mode along the branches the point takes.
    value, slope = 0.5 * point, 0.5
    for _ in range(40):
        if value < point:
            value, slope = value * point, slope * point + value
        else:
            value, slope = value + point, slope + 1.0
    assert eq.gradient(np.array([[point]]))[:, 0] == pytest.approx([slope], rel=1e-12)
