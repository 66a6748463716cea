"""vek functions in the interior-point solver Ipopt, through cyipopt
(`pip install 'vek[ipopt]'`, which builds against the Ipopt library:
Debian's `coinor-libipopt-dev`).

- `minimize(f, x0, bounds=..., constraints=[...], options={...})` solves
  and returns SciPy's `OptimizeResult`.
- `problem(f, x0, ...)` hands back the `cyipopt.Problem` for driving Ipopt
  yourself (`problem.solve(x0)`, `problem.add_option(...)`).

Everything Ipopt asks for comes from vek: the objective and its gradient,
the constraints and their sparse Jacobian with its structure, and the
lower triangle of the Lagrangian's Hessian, sigma * Hess f + sum(lambda_i *
Hess c_i), with its structure. When the objective and every constraint are
source text (or all models), they become one equation whose outputs are the
objective and then the constraints; otherwise each is its own equation,
over the variables matched by name. Either way each equation answers the
values and the Jacobian at a point from one bound sweep, kept until the
point changes, and the Lagrangian's Hessian from one more sweep that reads
the multipliers as weights: never one Hessian per constraint.

A constraint is `vek.scipy.constraint(eq, lb, ub)`, a tuple
`(eq, lb, ub)`, a dict `{"fun": eq, "lb": ..., "ub": ...}`, or SciPy's
`{"type": "eq" | "ineq", "fun": eq}` (`eq(x) == 0`, `eq(x) >= 0`). Bounds
are `(low, high)` pairs (None for none) or a `scipy.optimize.Bounds`.
"""

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

import _vek

from ._function import Function
from ._points import as_rows, is_labelled
from .scipy._coerce import function_of

try:
    import cyipopt
except ImportError as error:  # pragma: no cover - the development venv has cyipopt
    raise ImportError(
        "vek.ipopt needs cyipopt and the Ipopt library it builds against: install the library "
        "(Debian: apt install coinor-libipopt-dev pkg-config), then pip install 'vek[ipopt]'"
    ) from error

import scipy.optimize

__all__ = ["Problem", "minimize", "problem"]

_INFINITY = 1e19  # Ipopt's default nlp_lower_bound_inf / nlp_upper_bound_inf magnitude


@dataclass
class _Part:
    """One equation, the variables it reads and the rows its outputs fill:
    -1 for the objective, r >= 0 for constraint row r."""

    engine: _vek.Equation
    variables: np.ndarray  # global index of each of the engine's symbols
    rows: np.ndarray  # one per output


@dataclass
class _ConstraintSpec:
    source: Any
    lb: np.ndarray
    ub: np.ndarray


def _constraint_spec(c: Any) -> _ConstraintSpec:
    function = getattr(c, "function", None)
    if function is not None:
        return _ConstraintSpec(function, np.asarray(c.lb, dtype=float), np.asarray(c.ub, dtype=float))
    if isinstance(c, tuple) and len(c) == 3:
        return _ConstraintSpec(c[0], np.asarray(c[1], dtype=float), np.asarray(c[2], dtype=float))
    if isinstance(c, dict) and "type" in c:
        kind = c["type"]
        if kind not in ("eq", "ineq"):
            raise ValueError(f"a constraint's type is 'eq' or 'ineq', not {kind!r}")
        return _ConstraintSpec(c["fun"], np.asarray(0.0), np.asarray(0.0 if kind == "eq" else np.inf))
    if isinstance(c, dict) and "fun" in c:
        return _ConstraintSpec(
            c["fun"], np.asarray(c.get("lb", -np.inf), dtype=float), np.asarray(c.get("ub", np.inf), dtype=float)
        )
    raise TypeError(
        "a constraint is vek.scipy.constraint(eq, lb, ub), a tuple (eq, lb, ub), a dict with 'fun', 'lb', 'ub', "
        f"or a dict with 'type' and 'fun'; got {type(c).__name__}"
    )


def _is_text(source: Any) -> bool:
    if isinstance(source, str):
        return True
    return isinstance(source, (list, tuple)) and all(isinstance(s, str) for s in source)


def _joined(objective: Any, constraints: list[Any]) -> tuple[Any, list[int]] | None:
    """One source of the objective and every constraint, when they are all
    text or all models, and the number of outputs of each constraint (a
    model's counts fill in when the equation is built), the objective's
    first; None otherwise."""
    sources = [objective, *constraints]
    if all(_is_text(s) for s in sources):
        texts = [[s] if isinstance(s, str) else list(s) for s in sources]
        return [t for group in texts for t in group], [len(group) for group in texts]
    if all(callable(s) and not isinstance(s, (Function, _vek.Equation)) for s in sources):
        counts: list[int] = []

        def model() -> list[Any]:
            outputs: list[Any] = []
            counts.clear()
            for s in sources:
                result = s()
                result = list(result) if isinstance(result, (list, tuple)) else [result]
                counts.append(len(result))
                outputs.extend(result)
            return outputs

        return model, counts
    return None


def _engine_of(source: Any, backend: str) -> _vek.Equation:
    if isinstance(source, Function):
        return source.for_points(1)
    if isinstance(source, _vek.Equation):
        return source
    from ._equation import equation

    return equation(source, backend=backend).for_points(1)


class _Lagrangian:
    """What Ipopt asks at a point, from vek: the callbacks of a cyipopt problem."""

    def __init__(self, parts: list[_Part], n: int, m: int):
        self._parts = parts
        self._n, self._m = n, m
        self._x: np.ndarray | None = None
        self._fresh_values = False
        self._jacobian_calls = []
        self._hessian_calls = []
        jac_rows, jac_cols, hess_rows, hess_cols = [], [], [], []
        for part in parts:
            xs = np.zeros(len(part.variables))
            self._jacobian_calls.append(part.engine.sparse_buffer(xs, _vek.Want.JACOBIAN))
            weights = np.zeros(len(part.rows))
            self._hessian_calls.append(
                part.engine.sparse_buffer(xs, _vek.Want.HESSIAN, weights=weights, triangle="lower")
            )
            r, c = part.engine.jacobian_pattern
            jac_rows.append(part.rows[r])
            jac_cols.append(part.variables[c])
            hr, hc = part.engine.triangle_pattern("lower")
            gr, gc = part.variables[hr], part.variables[hc]
            hess_rows.append(np.maximum(gr, gc))
            hess_cols.append(np.minimum(gr, gc))
        # The Jacobian's entries of every part, the objective's row dropped.
        rows = np.concatenate(jac_rows) if jac_rows else np.zeros(0, np.int64)
        cols = np.concatenate(jac_cols) if jac_cols else np.zeros(0, np.int64)
        self._objective_entries = rows < 0
        self._jacobian_structure = (rows[~self._objective_entries], cols[~self._objective_entries])
        self._gradient_columns = cols[self._objective_entries]
        # The Lagrangian's lower triangle: the union of the parts' entries,
        # each part adding into its own positions (distinct within a part).
        hr = np.concatenate(hess_rows) if hess_rows else np.zeros(0, np.int64)
        hc = np.concatenate(hess_cols) if hess_cols else np.zeros(0, np.int64)
        keys, self._hessian_positions = np.unique(hr * n + hc, return_inverse=True)
        self._hessian_structure = (keys // n, keys % n)
        self._single = len(parts) == 1 and np.array_equal(self._hessian_positions, np.arange(len(keys)))
        self._values = np.zeros(m)
        self._objective = 0.0
        self._gradient = np.zeros(n)
        self._jacobian = np.zeros(len(self._jacobian_structure[0]))
        self.iterations = 0

    def _at(self, x: np.ndarray) -> None:
        if self._x is not None and self._fresh_values and np.array_equal(x, self._x):
            return
        self._x = np.array(x, dtype=float)
        objective = 0.0
        gradient = np.zeros(self._n)
        entries = []
        for part, call in zip(self._parts, self._jacobian_calls):
            call.x[...] = self._x[part.variables]
            call()
            value = np.reshape(call.value, len(part.rows))
            at_objective = part.rows < 0
            if at_objective.any():
                objective += float(value[at_objective].sum())
            self._values[part.rows[~at_objective]] = value[~at_objective]
            entries.append(np.reshape(call.jacobian, -1))
        all_entries = np.concatenate(entries) if entries else np.zeros(0)
        np.add.at(gradient, self._gradient_columns, all_entries[self._objective_entries])
        self._objective, self._gradient = objective, gradient
        self._jacobian = all_entries[~self._objective_entries]
        self._fresh_values = True

    def forget(self) -> None:
        """Drops the results kept for the last point: the next call computes afresh."""
        self._fresh_values = False

    def wait_for_kernels(self) -> bool:
        """Waits for the kernels of every bound call (compiling back ends);
        True when all are installed."""
        return all([call.wait_for_kernel() for call in (*self._jacobian_calls, *self._hessian_calls)])

    # ---- the cyipopt problem interface

    def objective(self, x: np.ndarray) -> float:
        self._at(x)
        return self._objective

    def gradient(self, x: np.ndarray) -> np.ndarray:
        self._at(x)
        return self._gradient

    def constraints(self, x: np.ndarray) -> np.ndarray:
        self._at(x)
        return self._values

    def jacobian(self, x: np.ndarray) -> np.ndarray:
        self._at(x)
        return self._jacobian

    def jacobianstructure(self) -> tuple[np.ndarray, np.ndarray]:
        return self._jacobian_structure

    def hessianstructure(self) -> tuple[np.ndarray, np.ndarray]:
        return self._hessian_structure

    def hessian(self, x: np.ndarray, lagrange: np.ndarray, obj_factor: float) -> np.ndarray:
        x = np.asarray(x, dtype=float)
        multipliers = np.concatenate([[obj_factor], np.asarray(lagrange, dtype=float)])
        values = []
        for part, call in zip(self._parts, self._hessian_calls):
            call.x[...] = x[part.variables]
            call.weights[...] = multipliers[part.rows + 1]
            call()
            values.append(np.reshape(call.hessian, -1))
        if self._single:
            return values[0].copy()
        result = np.zeros(len(self._hessian_structure[0]))
        np.add.at(result, self._hessian_positions, np.concatenate(values))
        return result

    def intermediate(self, alg_mod: int, iter_count: int, *args: Any) -> bool:
        self.iterations = iter_count
        return True


def _bounds(bounds: Any, n: int) -> tuple[np.ndarray, np.ndarray]:
    if bounds is None:
        return np.full(n, -_INFINITY), np.full(n, _INFINITY)
    if isinstance(bounds, scipy.optimize.Bounds):
        lo, hi = np.broadcast_to(bounds.lb, n), np.broadcast_to(bounds.ub, n)
    else:
        pairs = list(bounds)
        if len(pairs) != n:
            raise ValueError(f"bounds has {len(pairs)} pairs for {n} variables")
        lo = np.array([-np.inf if p[0] is None else p[0] for p in pairs], dtype=float)
        hi = np.array([np.inf if p[1] is None else p[1] for p in pairs], dtype=float)
    return np.clip(lo, -_INFINITY, _INFINITY).astype(float), np.clip(hi, -_INFINITY, _INFINITY).astype(float)


def _build(
    fun: Any, bounds: Any, constraints: Any, order: Sequence[str] | None, backend: str
) -> tuple[_Lagrangian, list[str], np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    specs = [_constraint_spec(c) for c in ([constraints] if isinstance(constraints, dict) else list(constraints))]
    joined = _joined(fun, [s.source for s in specs])
    if joined is not None:
        engines = [_engine_of(joined[0], backend)]
        counts = joined[1]
    else:
        engines = [_engine_of(fun, backend)] + [_engine_of(s.source, backend) for s in specs]
        counts = [e.outputs for e in engines]
    if counts[0] != 1:
        raise ValueError(f"the objective has {counts[0]} outputs; it needs one")
    counts = counts[1:]
    # The variables: `order`, else the objective's symbols (a Function's own
    # order) then any the constraints add, in order of appearance.
    if order is not None:
        names = list(order)
    else:
        names = list(fun.symbols) if isinstance(fun, Function) else []
        for e in engines:
            names += [s for s in e.symbols if s not in names]
    index = {name: i for i, name in enumerate(names)}
    unknown = sorted({s for e in engines for s in e.symbols if s not in index})
    if unknown:
        raise ValueError(f"order names no variable for {unknown}")
    parts, row = [], -1
    for e in engines:
        parts.append(_Part(e, np.array([index[s] for s in e.symbols], dtype=np.int64), np.arange(row, row + e.outputs)))
        row += e.outputs
    m = row
    cl = np.concatenate([np.broadcast_to(s.lb, (k,)) for s, k in zip(specs, counts)] + [np.zeros(0)])
    cu = np.concatenate([np.broadcast_to(s.ub, (k,)) for s, k in zip(specs, counts)] + [np.zeros(0)])
    assert len(cl) == m, "one bound pair per constraint row"
    lb, ub = _bounds(bounds, len(names))
    clip = lambda a: np.clip(a, -_INFINITY, _INFINITY)  # noqa: E731
    return _Lagrangian(parts, len(names), m), names, lb, ub, clip(cl), clip(cu)


class Problem(cyipopt.Problem):
    """A `cyipopt.Problem` whose callbacks are vek's: `variables` names the
    entries of x, `lagrangian` answers the callbacks."""

    variables: list[str]
    lagrangian: "_Lagrangian"


def problem(
    fun: Any,
    x0: Any,
    *,
    bounds: Any = None,
    constraints: Any = (),
    options: dict[str, Any] | None = None,
    order: Sequence[str] | None = None,
    backend: str = "adapt",
) -> Problem:
    """A `cyipopt.Problem` for minimising `fun` subject to `bounds` and
    `constraints`, every derivative from vek; `options` are Ipopt's
    (`add_option`). The variables are `order`, else the objective's
    symbols then any more the constraints name, listed in
    `problem.variables`; `x0` (a vector in that order, or labelled by name)
    is checked against them, and is not stored: pass it to `solve`.

    >>> import vek.ipopt
    >>> p = vek.ipopt.problem("(x - 1)**2 + (y - 2)**2", [0.0, 0.0], options={"print_level": 0})
    >>> x, info = p.solve([0.0, 0.0])
    >>> [round(float(v), 6) for v in x]
    [1.0, 2.0]
    """
    lagrangian, names, lb, ub, cl, cu = _build(fun, bounds, constraints, order, backend)
    n = len(names)
    given = len(x0) if is_labelled(x0) else np.atleast_1d(np.asarray(x0, dtype=float)).size
    if given != n:
        raise ValueError(f"x0 has {given} values for the {n} variables {names}")
    made = Problem(n=n, m=len(cl), problem_obj=lagrangian, lb=lb, ub=ub, cl=cl, cu=cu)
    for key, value in (options or {}).items():
        made.add_option(key, value)
    made.variables = names
    made.lagrangian = lagrangian
    return made


def minimize(
    fun: Any,
    x0: Any,
    *,
    bounds: Any = None,
    constraints: Any = (),
    options: dict[str, Any] | None = None,
    order: Sequence[str] | None = None,
    backend: str = "adapt",
) -> scipy.optimize.OptimizeResult:
    """Minimises `fun` (anything `vek.equation` takes, or a vek function)
    from `x0` with Ipopt, subject to `bounds` and `constraints` (see the
    module). `options` go to Ipopt (`{"tol": 1e-9, "print_level": 0}`);
    `backend` to the equations vek makes (`"compile"` for large problems).

    Returns SciPy's `OptimizeResult`: `x`, `fun`, `success`, `status` and
    `message` (Ipopt's), `nit` (iterations), `multipliers` (of the
    constraints), `mult_x_L`, `mult_x_U` (of the bounds), `constr` (the
    constraints' values at `x`), `variables` (the names of `x`'s entries).

    >>> import vek.ipopt
    >>> import numpy as np
    >>> res = vek.ipopt.minimize("x + y", [0.5, 0.5], constraints=[("x**2 + y**2", -np.inf, 1.0)],
    ...                          options={"print_level": 0})
    >>> [round(float(v), 6) for v in res.x], res.success
    ([-0.707107, -0.707107], True)
    """
    options = dict(options or {})
    options.setdefault("sb", "yes")  # no banner
    made = problem(fun, x0, bounds=bounds, constraints=constraints, options=options, order=order, backend=backend)
    start = as_rows(x0, made.variables) if is_labelled(x0) else np.atleast_1d(np.asarray(x0, dtype=float))
    x, info = made.solve(np.array(start, dtype=float))
    status = int(info["status"])
    message = info["status_msg"]
    if isinstance(message, bytes):
        message = message.decode()
    return scipy.optimize.OptimizeResult(
        x=x,
        fun=float(info["obj_val"]),
        success=status in (0, 1),
        status=status,
        message=message,
        nit=made.lagrangian.iterations,
        multipliers=np.asarray(info["mult_g"]),
        mult_x_L=np.asarray(info["mult_x_L"]),
        mult_x_U=np.asarray(info["mult_x_U"]),
        constr=np.asarray(info["g"]),
        variables=made.variables,
    )
