"""Hessians of weighted sums of several outputs, sparse: one derivative
program that reads the weights as inputs, over the union of the outputs'
patterns, at one point, for a batch and bound to arrays."""

import atexit
import os
import shutil
import tempfile

import numpy as np
import pytest

import _vek
from _vek import Backend, Want, equation, var

_CACHE_HOME = tempfile.mkdtemp(prefix="vek-weighted-tests-")
os.environ.setdefault("XDG_CACHE_HOME", _CACHE_HOME)
atexit.register(shutil.rmtree, _CACHE_HOME, True)

N = 9


def symbols():
    return [var(f"x{i}") for i in range(N)]


# Several outputs whose own patterns differ, so the union is more than any one.
def banded():
    x = symbols()
    return [_vek.sin(x[i] * x[i + 1] * x[i + 2]) / (1 + x[i] ** 2) for i in range(N - 2)]


def arrowhead():
    x = symbols()
    return [_vek.exp(x[i] * x[-1]) + _vek.sin(x[i]) * _vek.log(3 + x[-1] + x[i] ** 3) for i in range(N - 1)]


def block():
    x = symbols()
    return [_vek.exp(x[i] * x[i + 1] - x[i + 2]) * _vek.atan2(x[i], 2 + x[i + 1]) for i in range(0, N, 3)]


def random_mix():
    x = symbols()
    pairs = np.random.default_rng(5).integers(0, N, (6, 2))
    outs = [_vek.hypot(x[i], x[j]) * x[j] + _vek.tanh(x[i] - 2 * x[j]) for i, j in pairs]
    return outs + [x[3] * 2.0 + 1.0, _vek.Expression(4.0)]  # a linear and a constant output


def empty():
    x = symbols()
    return [(i + 0.5) * x[i] + x[(i + 1) % N] for i in range(4)]


def one_output():
    x = symbols()
    return [x[0] * x[1] ** 2 + _vek.cos(x[5] * x[8])]


MODELS = {"banded": banded, "arrowhead": arrowhead, "block": block, "random": random_mix, "empty": empty,
          "one_output": one_output}
RNG = np.random.default_rng(3)
POINTS = RNG.uniform(0.1, 1.5, (N, 17))


def same_bits(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    assert a.shape == b.shape, (a.shape, b.shape)
    return bool(np.all((a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))))


def engine(model, backend):
    eq = equation(model)
    o = _vek._Options()
    o.backend = backend
    o.warm_points = 0
    eq._options = o
    return eq


def weighted_dense(eq, point, w):
    """sum_i w_i * Hess f_i from the dense Hessians, and the union pattern."""
    _, _, h = eq.hessian(point)
    h = np.reshape(h, (eq.outputs, eq.arity, eq.arity))
    return np.tensordot(w, h, axes=1)


def union_mask(model, outputs):
    mask = np.zeros((N, N), bool)
    for i in range(outputs):
        rows, cols = equation(lambda: model()[i]).hessian_pattern
        mask[rows, cols] = True
    return mask


@pytest.mark.parametrize("name", MODELS)
def test_weighted_hessian_is_the_weighted_sum_of_dense_hessians(name):
    model = MODELS[name]
    eq = engine(model, Backend.INTERPRET)
    m, n = eq.outputs, eq.arity
    rows, cols = eq.hessian_pattern
    mask = np.zeros((n, n), bool)
    mask[rows, cols] = True
    assert np.array_equal(mask, union_mask(model, m)[:n, :n]), "the union of the outputs' patterns"
    assert np.all(np.diff(rows * n + cols) > 0), "row-major order"

    weights = RNG.normal(size=(m, POINTS.shape[1]))
    weights[:, 0] = 0.0  # zero weights keep the structure: entries are stored zeros
    batch = POINTS[:n].copy()
    value, jac_entries, entries = eq.sparse_hessian(batch, weights=weights)
    assert entries.shape == (rows.size, batch.shape[1])
    ref_value, ref_jac = eq.sparse_jacobian(batch)
    assert same_bits(value, ref_value)
    if m == 1:
        assert same_bits(jac_entries, eq.gradient(batch))
    else:
        assert same_bits(jac_entries, ref_jac)
    for k in range(batch.shape[1]):
        expected = weighted_dense(eq, batch[:, k].copy(), weights[:, k])
        assert not np.any(expected[~mask]), "nothing outside the union pattern"
        np.testing.assert_allclose(entries[:, k], expected[rows, cols], rtol=1e-13, atol=1e-13)
    assert not np.any(entries[:, 0])

    point, w = batch[:, 5].copy(), weights[:, 5].copy()
    v, J, H = eq.sparse_hessian(point, weights=w)
    assert H.shape == (n, n) and H.nnz == rows.size and same_bits(H.data, entries[:, 5])
    assert np.array_equal(H.indices, cols) and same_bits(v, np.reshape(value, (m, -1))[:, 5].reshape(np.shape(v)))
    if m > 1:
        assert J.shape == (m, n) and same_bits(J.toarray(), np.reshape(eq.jacobian(point)[1], (m, n)))
    np.testing.assert_allclose(H.toarray(), H.toarray().T, rtol=1e-14)


@pytest.mark.parametrize("triangle", ["lower", "upper"])
def test_a_triangle_keeps_its_entries_in_row_major_order(triangle):
    eq = equation(arrowhead)
    rows, cols = eq.hessian_pattern
    keep = cols <= rows if triangle == "lower" else cols >= rows
    t_rows, t_cols = eq.triangle_pattern(triangle)
    assert np.array_equal(t_rows, rows[keep]) and np.array_equal(t_cols, cols[keep])
    w = RNG.normal(size=(eq.outputs, POINTS.shape[1]))
    _, _, full = eq.sparse_hessian(POINTS, weights=w)
    _, _, part = eq.sparse_hessian(POINTS, weights=w, triangle=triangle)
    assert same_bits(part, full[keep])
    _, _, H = eq.sparse_hessian(POINTS[:, 2].copy(), weights=w[:, 2].copy(), triangle=triangle)
    full_matrix = eq.sparse_hessian(POINTS[:, 2].copy(), weights=w[:, 2].copy())[2].toarray()
    expected = np.tril(full_matrix) if triangle == "lower" else np.triu(full_matrix)
    assert H.nnz == keep.sum() and same_bits(H.toarray(), expected)
    # The one-output form takes a triangle too.
    single = equation(lambda: arrowhead()[0] * arrowhead()[3])
    r, c = single.hessian_pattern
    _, _, e = single.sparse_hessian(POINTS, triangle=triangle)
    assert same_bits(e, single.sparse_hessian(POINTS)[2][(c <= r) if triangle == "lower" else (c >= r)])


def test_bound_call_reads_refilled_weights_and_points():
    eq = equation(banded)
    m = eq.outputs
    x = POINTS.copy()
    w = np.ones((m, x.shape[1]))
    call = eq.sparse_buffer(x, Want.HESSIAN, weights=w, triangle="lower")
    assert call.weights is w and call.x is x
    for scale in (1.0, -2.5, 0.0):
        call.weights[...] = scale * np.arange(1, m + 1)[:, None]
        call.x[...] = POINTS * (1 + scale / 10)
        call()
        value, jac, lower = eq.sparse_hessian(call.x, weights=call.weights, triangle="lower")
        assert same_bits(call.hessian, lower) and same_bits(call.jacobian, jac) and same_bits(call.value, value)
    one = eq.sparse_buffer(POINTS[:, 0].copy(), weights=np.ones(m))
    one()
    assert one.hessian.shape == (eq.hessian_pattern[0].size,)
    assert same_bits(one.hessian, eq.sparse_hessian(POINTS[:, 0].copy(), weights=np.ones(m))[2].data)


@pytest.mark.skipif(not _vek.has_jit, reason="no JIT in this build")
@pytest.mark.parametrize("name", [
    "arrowhead", "block", "banded",
    # Two outputs sharing a symbol through hypot (or atan2) times a symbol: the
    # fused product an add takes must not depend on the order nodes were made.
    "random",
])
def test_kernels_match_the_interpreter_bit_for_bit(name):
    interpreted = engine(MODELS[name], Backend.INTERPRET)
    compiled = engine(MODELS[name], Backend.COMPILE)
    w = RNG.normal(size=(compiled.outputs, POINTS.shape[1]))
    call = compiled.sparse_buffer(POINTS.copy(), weights=w)
    assert call.wait_for_kernel()
    call()
    expected = interpreted.sparse_hessian(POINTS, weights=w)
    assert same_bits(call.hessian, expected[2]) and same_bits(call.jacobian, expected[1])
    one = compiled.sparse_hessian(POINTS[:, 1].copy(), weights=w[:, 1].copy())[2]
    assert same_bits(one.data, interpreted.sparse_hessian(POINTS[:, 1].copy(), weights=w[:, 1].copy())[2].data)


def test_weights_that_do_not_fit_are_refused():
    eq = equation(block)
    m = eq.outputs
    with pytest.raises(_vek.Error) as raised:
        eq.sparse_hessian(POINTS[:, 0].copy(), weights=np.ones(m + 1))
    assert raised.value.code == _vek.errc.wrong_arity
    with pytest.raises(_vek.Error) as raised:
        eq.sparse_hessian(POINTS, weights=np.ones((m, 3)))
    assert raised.value.code == _vek.errc.wrong_direction
    with pytest.raises(_vek.Error) as raised:
        eq.sparse_buffer(POINTS, weights=np.ones((m, 3)))
    assert raised.value.code == _vek.errc.wrong_direction
    with pytest.raises(ValueError, match="triangle"):
        eq.sparse_hessian(POINTS, weights=np.ones((m, POINTS.shape[1])), triangle="left")
    with pytest.raises(ValueError, match="HESSIAN"):
        eq.sparse_buffer(POINTS, Want.JACOBIAN, weights=np.ones((m, POINTS.shape[1])))
    with pytest.raises(_vek.Error) as raised:  # several outputs still need weights
        eq.sparse_hessian(POINTS)
    assert raised.value.code == _vek.errc.not_univariate


@pytest.mark.parametrize("order", [None, [f"x{i}" for i in reversed(range(N))]], ids=["names", "reversed"])
def test_function_weighted_triangle_in_its_own_order(order):
    import vek

    f = vek.equation(block, order=order)
    point, w = POINTS[:, 4].copy(), RNG.normal(size=f.outputs)
    _, _, dense = f.hessian(point)
    expected = np.tril(np.tensordot(w, dense, axes=1))
    value, J, L = f.sparse_hessian(point, weights=w, triangle="lower")
    np.testing.assert_allclose(L.toarray(), expected, rtol=1e-13, atol=1e-14)
    assert np.all(L.tocoo().col <= L.tocoo().row)
    np.testing.assert_array_equal(J.toarray(), f.jacobian(point)[1])
    with pytest.raises(ValueError, match="triangle"):
        f.sparse_hessian(point, weights=w, triangle="diagonal")
