"""Evaluating equations over Dask arrays of points (`pip install vek[dask]`).

Points are laid out as the engine takes them: an `(n, N)` array, one row per
symbol, chunked along the points axis. Every chunk is one batch sweep of the
equation; the results are Dask arrays chunked like the points.

On a `distributed` cluster the equation travels once per worker, not once
per task: `evaluate(..., client=client)` scatters it to every worker, where
it is unpickled once and so compiles its kernels once (an equation pickles as
its graph-file bytes; kernels sealed by the same user on the same kind of
host are adopted instead of compiled). To let the workers of one host share
compiled kernels across processes and runs, give the equation a `cache_dir`
on a filesystem they all see before sending it::

    o = eq._options
    o.cache_dir = "/shared/vek-kernels"
    eq._options = o
"""

from typing import Any

import numpy as np

import _vek

try:
    import dask
    import dask.array as da
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("vek.dask needs Dask: pip install vek[dask]") from error

Want = _vek.Want

__all__ = ["evaluate"]


def _engine(eq: Any) -> _vek.Equation:
    if isinstance(eq, _vek.Equation):
        return eq
    for_points = getattr(eq, "for_points", None)
    if for_points is None:
        raise TypeError(f"evaluate: expected a vek.Function or an Equation, got {type(eq).__name__}")
    engine = for_points(8)
    if list(eq.symbols) != list(engine.symbols):
        raise ValueError(
            "evaluate: this Function states its own symbol order; pass points in name order to "
            "f.for_points(8) instead, or a Function without order="
        )
    return engine


def _run(eq: _vek.Equation, want: Want, block: np.ndarray, v: np.ndarray | None) -> tuple:
    block = np.ascontiguousarray(block, dtype=float)
    if want == Want.VALUE:
        return (np.asarray(eq(block)),)
    if want == Want.GRADIENT:
        return (eq.gradient(block),)
    if want == Want.JACOBIAN:
        return tuple(np.asarray(r) for r in eq.jacobian(block))
    if want == Want.HESSIAN:
        return tuple(np.asarray(r) for r in eq.hessian(block))
    v = np.ascontiguousarray(v, dtype=float)
    if want == Want.JVP:
        return tuple(np.asarray(r) for r in eq.jvp(v, block))
    if want == Want.VJP:
        return tuple(np.asarray(r) for r in eq.vjp(v, block))
    return tuple(np.asarray(r) for r in eq.hvp(v, block))


def _shapes(eq: _vek.Equation, want: Want, npoints: int) -> list[tuple[int, ...]]:
    """The shapes of what the matching method returns for a batch of `npoints`."""
    n, m = eq.arity, eq.outputs
    value = (npoints,) if m == 1 else (m, npoints)
    per_symbol = (n, npoints)  # products over symbols have no outputs axis
    jacobian = per_symbol if m == 1 else (m, n, npoints)  # the gradient's shape too
    hessian = (n, n, npoints) if m == 1 else (m, n, n, npoints)
    return {
        Want.VALUE: [value],
        Want.GRADIENT: [jacobian],
        Want.JACOBIAN: [value, jacobian],
        Want.HESSIAN: [value, jacobian, hessian],
        Want.JVP: [value, value],
        Want.VJP: [value, per_symbol],
        Want.HVP: [value, per_symbol, per_symbol],
    }[want]


def _default_client() -> Any:
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None


def evaluate(eq: Any, points: Any, want: Want = Want.VALUE, v: Any = None, client: Any = None) -> Any:
    """Evaluates one kind of result over a Dask array of points.

    `points` is an `(n, N)` array (one row per symbol in the equation's
    `symbols` order), chunked along the points axis only; `v` is the
    direction (`JVP`, `HVP`, shaped like `points`) or the weights (`VJP`,
    `(m, N)`), chunked alike. Returns what the matching `Equation` method
    returns for a batch, with Dask arrays in place of NumPy arrays and of
    the same shapes: `VALUE` an array, `GRADIENT` the `(n, N)` gradient (the
    `(m, n, N)` Jacobian for `m` outputs), `JACOBIAN`, `HESSIAN` and the
    products a tuple. Nothing is computed until the result is.

    On a `distributed` cluster (`client`, or the default client when there
    is one) the equation is sent to every worker once and shared by all
    tasks there. A Hessian of several outputs is taken one point at a time
    by the engine, so it needs chunks of one point.

    >>> import dask.array as da, numpy as np, vek, vek.dask
    >>> eq = vek.equation("x * y").for_points(8)
    >>> x = da.from_array(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), chunks=(2, 2))
    >>> vek.dask.evaluate(eq, x).compute().tolist()
    [4.0, 10.0, 18.0]
    """
    engine = _engine(eq)
    want = Want(want)
    if want == Want.HVP and engine.outputs != 1:
        engine.hvp(np.zeros(engine.arity), np.zeros(engine.arity))  # the engine's own refusal
    points = da.asarray(points, dtype=float)
    if points.ndim != 2 or points.shape[0] != engine.arity:
        raise ValueError(f"evaluate: points must have shape ({engine.arity}, N), got {points.shape}")
    points = points.rechunk({0: -1})
    if want == Want.HESSIAN and engine.outputs != 1 and max(points.chunks[1], default=1) > 1:
        # Refused now rather than by every task when the result is computed.
        raise ValueError(
            f"evaluate: the Hessian of {engine.outputs} outputs is taken one point at a time; "
            "give chunks of one point (points.rechunk({1: 1}))"
        )
    directional = want in (Want.JVP, Want.VJP, Want.HVP)
    if directional:
        if v is None:
            raise TypeError(f"evaluate: {want.name} needs v (the direction or the weights)")
        v = da.asarray(v, dtype=float).rechunk({0: -1, 1: points.chunks[1]})
        if v.shape[1] != points.shape[1]:
            raise ValueError(f"evaluate: v has {v.shape[1]} points, the points {points.shape[1]}")
    # One reference to the equation for the whole graph: a scattered future
    # on a cluster, the object itself otherwise.
    client = client if client is not None else _default_client()
    shared = client.scatter(engine, broadcast=True, hash=False) if client is not None else engine
    # Not pure: tokenizing the equation would pickle it once per chunk.
    run = dask.delayed(_run, pure=False)

    parts: list[list[Any]] = []
    blocks = points.to_delayed().ravel()
    directions = v.to_delayed().ravel() if directional else [None] * len(blocks)
    for block, direction, count in zip(blocks, directions, points.chunks[1]):
        result = run(shared, want, block, direction)
        shapes = _shapes(engine, want, count)
        parts.append([da.from_delayed(result[k], shape=shape, dtype=float) for k, shape in enumerate(shapes)])
    outputs = [da.concatenate([p[k] for p in parts], axis=-1) for k in range(len(parts[0]))]
    return outputs[0] if want in (Want.VALUE, Want.GRADIENT) else tuple(outputs)
