"""vek.dask: any kind of result over a chunked Dask array equals the local
sweep bit for bit, on the threaded scheduler and on a two-process cluster."""

import numpy as np
import pytest

import _vek
from _vek import Want, equation, var

da = pytest.importorskip("dask.array")
vek_dask = pytest.importorskip("vek.dask")


def one_output():
    x, y, z = var("x"), var("y"), var("z")
    return _vek.sin(x * y) + _vek.exp(-z * z) * _vek.hypot(x, z) + _vek.select(x < y, y, z * z)


def two_outputs():
    x, y, z = var("x"), var("y"), var("z")
    return [x * y - z, _vek.atan2(y, 1 + x * x) * _vek.cbrt(z)]


def local(eq, want, x, v):
    if want == Want.HESSIAN and eq.outputs > 1:  # the engine's one point at a time, joined
        parts = [eq.hessian(x[:, k : k + 1]) for k in range(x.shape[1])]
        return tuple(np.concatenate(p, axis=-1) for p in zip(*parts))
    methods = {
        Want.VALUE: lambda: eq(x),
        Want.GRADIENT: lambda: eq.gradient(x),
        Want.JACOBIAN: lambda: eq.jacobian(x),
        Want.HESSIAN: lambda: eq.hessian(x),
        Want.JVP: lambda: eq.jvp(v, x),
        Want.VJP: lambda: eq.vjp(v, x),
        Want.HVP: lambda: eq.hvp(v, x),
    }
    result = methods[want]()
    return result if isinstance(result, tuple) else (result,)


def cases(eq, npoints, chunk, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, (eq.arity, npoints))
    wants = [Want.VALUE, Want.GRADIENT, Want.JACOBIAN, Want.JVP, Want.VJP]
    if eq.outputs == 1 or chunk == 1:  # the engine takes a Hessian of several outputs point by point
        wants.append(Want.HESSIAN)
    if eq.outputs == 1:
        wants.append(Want.HVP)
    for want in wants:
        v = rng.uniform(-1, 1, (eq.outputs if want == Want.VJP else eq.arity, npoints)) if want in (
            Want.JVP, Want.VJP, Want.HVP) else None
        yield want, x, v


def check(eq, npoints, chunk, client=None):
    for want, x, v in cases(eq, npoints, chunk):
        dx = da.from_array(x, chunks=(eq.arity, chunk))
        dv = None if v is None else da.from_array(v, chunks=(v.shape[0], chunk))
        got = vek_dask.evaluate(eq, dx, want, v=dv, client=client)
        got = got if isinstance(got, tuple) else (got,)
        assert all(isinstance(g, da.Array) for g in got), want
        expected = local(eq, want, x, v)
        # Declared shapes are what reductions and slices of the lazy result
        # go by: they must be the shapes the blocks compute.
        assert [g.shape for g in got] == [np.shape(e) for e in expected], want
        computed = client.compute(list(got), sync=True) if client is not None else [g.compute() for g in got]
        assert len(computed) == len(expected), want
        for g, e in zip(computed, expected):
            np.testing.assert_array_equal(np.asarray(g).view(np.uint64), np.asarray(e).view(np.uint64), err_msg=str(want))
        # Summed chunk by chunk: another order of additions.
        np.testing.assert_allclose(got[-1].sum(axis=-1).compute(), np.sum(expected[-1], axis=-1), rtol=1e-12,
                                   err_msg=str(want))


@pytest.mark.parametrize("model", [one_output, two_outputs])
def test_threaded_scheduler_matches_the_local_sweep(model):
    check(equation(model), 1000, 333)


def test_chunks_of_one_point_give_every_kind_of_several_outputs():
    check(equation(two_outputs), 3, 1)


def test_wrong_shapes_and_missing_directions_are_refused():
    eq = equation(one_output)
    with pytest.raises(ValueError):
        vek_dask.evaluate(eq, da.ones((2, 10)))
    with pytest.raises(TypeError):
        vek_dask.evaluate(eq, da.ones((3, 10)), Want.JVP)
    with pytest.raises(_vek.Error):
        vek_dask.evaluate(equation(two_outputs), da.ones((3, 10)), Want.HVP, v=da.ones((3, 10)))
    with pytest.raises(ValueError, match=r"one point at a time; give chunks of one point"):
        vek_dask.evaluate(equation(two_outputs), da.ones((3, 10), chunks=(3, 1)).rechunk({1: 2}), Want.HESSIAN)


def test_two_worker_processes_match_the_local_sweep():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            for model in (one_output, two_outputs):
                check(equation(model), 100_000, 25_000, client)
