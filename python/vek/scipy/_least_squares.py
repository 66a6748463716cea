"""scipy.optimize.least_squares over the named parameters of a vek function."""

from collections.abc import Sequence
from typing import Any

import numpy as np
import scipy.optimize
import scipy.sparse

from .._points import as_rows, is_labelled, labels, real_values
from ._coerce import function_of, refuse_extra_arguments
from ._last_point import LastPoint

# The residuals' Jacobian is returned sparse when at most this share of its
# cells can be non-zero and it has at least SPARSE_CELLS cells: below that
# a dense solve is as fast.
SPARSE_DENSITY = 0.5
SPARSE_CELLS = 100_000


def least_squares(eq: Any, params: Sequence[str], p0: Any, data: Any, **kw: Any) -> Any:
    """Fit the parameters `params` (names of symbols of `eq`) so that the
    outputs of `eq` at every data point come closest to zero, with
    `scipy.optimize.least_squares`; returns SciPy's `OptimizeResult`, its
    `x` in the order of `params`.

    - `data`: a labelled container (a dict of arrays, a pandas DataFrame)
      with one column for each of the other symbols, one row per point; a
      number in place of a column holds for every point. Columns naming no
      symbol are skipped. SciPy's `args` and `kwargs` are refused: data goes
      here.
    - `p0`: the start, in the order of `params`, or labelled by name.
    - The residuals are the outputs at all points, evaluated as one batch
      (output by output when there are several). The Jacobian is taken with
      respect to the parameters only, one forward sweep per parameter, never
      with respect to data; it is a sparse matrix when outputs depend on few
      of the parameters and the engine states its Jacobian pattern.
    - `kw` goes to SciPy (`method`, `loss`, `bounds`, `x_scale`, ...).

    >>> import numpy as np, vek.scipy
    >>> t = np.linspace(0, 1, 50)
    >>> data = {"t": t, "y": 2 * t + 1}
    >>> res = vek.scipy.least_squares("a * t + b - y", ["a", "b"], [0.0, 0.0], data)
    >>> np.round(res.x, 9).tolist()
    [2.0, 1.0]
    """
    f = function_of(eq, None)
    names = f.symbols
    params = list(params)
    unknown = [p for p in params if p not in names]
    if unknown or len(set(params)) != len(params):
        raise ValueError(f"params must name distinct symbols of the equation; unknown: {unknown}, symbols: {names}")
    refuse_extra_arguments(
        kw, "least_squares", ["args", "kwargs"], "Give every other symbol's values in data, by name."
    )
    if not is_labelled(data):
        raise TypeError("data must be labelled by symbol: a dict of columns or a pandas DataFrame")
    data_names = [n for n in names if n not in params]
    keys = labels(data)
    missing = [n for n in data_names if n not in keys]
    if missing:
        raise ValueError(f"data has no column for the symbol(s) {missing}")
    point = {n: real_values(data[n], n) for n in data_names}
    # A number in data holds for every point, as in any point given by name;
    # lengths that differ are the engine's to refuse, naming the symbols.
    npoints = next((c.shape[0] for c in point.values() if c.ndim == 1), 1)
    p0 = as_rows(p0, params) if is_labelled(p0) else np.asarray(p0, dtype=float)

    last = LastPoint()
    # One direction per parameter: the parameter's row of ones, every data
    # row zero, so that nothing is differentiated with respect to data.
    direction = np.zeros((f.arity, npoints))
    rows = [names.index(p) for p in params]
    pattern = _parameter_pattern(f, rows, npoints)

    def at(p: np.ndarray) -> dict:
        point.update({name: np.full(npoints, value) for name, value in zip(params, p)})
        return point

    def residuals(p: np.ndarray) -> np.ndarray:
        results = last.results(p)
        if "value" not in results:
            results["value"] = np.reshape(f(at(p)), -1)
        return results["value"]

    def jacobian(p: np.ndarray) -> Any:
        columns = []
        for k, row in enumerate(rows):
            if pattern is not None and not pattern[:, k].any():
                columns.append(None)
                continue
            direction[row] = 1.0
            try:
                _, product = f.jvp(at(p), direction)
            finally:
                direction[row] = 0.0
            columns.append(np.reshape(product, (f.outputs, npoints)))
        if pattern is None:
            return np.stack([c.reshape(-1) for c in columns], axis=1)
        return _sparse_jacobian(columns, pattern, npoints)

    return scipy.optimize.least_squares(residuals, p0, jac=jacobian, **kw)


def _parameter_pattern(f: Any, rows: list[int], npoints: int) -> np.ndarray | None:
    """Which outputs depend on which parameters (outputs x parameters), when
    the engine states its Jacobian pattern and a sparse Jacobian pays;
    otherwise None."""
    engine = f.for_points(1)
    if not hasattr(engine, "jacobian_pattern"):
        return None
    out_rows, symbol_cols = engine.jacobian_pattern
    full = np.zeros((f.outputs, f.arity), dtype=bool)
    full[np.asarray(out_rows), np.asarray(symbol_cols)] = True
    pattern = full[:, rows]
    cells = f.outputs * npoints * len(rows)
    if pattern.mean() > SPARSE_DENSITY or cells < SPARSE_CELLS:
        return None
    return pattern


def _sparse_jacobian(columns: list[np.ndarray | None], pattern: np.ndarray, npoints: int) -> Any:
    """The residuals' Jacobian as a `csr_array`: row `o * npoints + i` for
    output `o` at point `i`, one column per parameter, entries only where
    `pattern` says the output depends on the parameter."""
    data, indices, counts = [], [], []
    for o in range(pattern.shape[0]):
        ks = np.flatnonzero(pattern[o])
        counts.append(np.full(npoints, len(ks)))
        indices.append(np.tile(ks, npoints))
        block = np.stack([columns[k][o] for k in ks], axis=1) if len(ks) else np.zeros((npoints, 0))
        data.append(block.reshape(-1))
    indptr = np.concatenate([[0], np.cumsum(np.concatenate(counts))])
    shape = (pattern.shape[0] * npoints, pattern.shape[1])
    return scipy.sparse.csr_array((np.concatenate(data), np.concatenate(indices), indptr), shape=shape)
