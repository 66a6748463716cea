"""A vek function as a scipy.optimize.NonlinearConstraint."""

from collections.abc import Sequence
from typing import Any

import numpy as np
import scipy.optimize

from .._function import Function
from ._coerce import function_of
from ._last_point import LastPoint


class ConstraintParts:
    """`fun`, `jac` and `hess` of a constraint function, sharing the results
    of the last point. Methods of an object rather than closures, so that a
    constraint pickles (with its function) for worker processes."""

    __slots__ = ("function", "_last")

    def __init__(self, function: Function):
        """The callables of `function`, no point seen yet."""
        self.function = function
        self._last = LastPoint()

    def fun(self, x: Any) -> np.ndarray:
        """The outputs at `x`, shape `(outputs,)`."""
        results = self._last.results(x)
        if "value" not in results:
            results["value"] = np.reshape(self.function(x), self.function.outputs)
        return results["value"]

    def jac(self, x: Any) -> Any:
        """The sparse Jacobian at `x`, shape `(outputs, arity)`."""
        results = self._last.results(x)
        if "jacobian" not in results:
            value, results["jacobian"] = self.function.sparse_jacobian(x)
            results["value"] = np.reshape(value, self.function.outputs)
        return results["jacobian"]

    def hess(self, x: Any, v: Any) -> Any:
        """The sparse Hessian of `sum(v[i] * f_i)` at `x`: one sweep over the
        union of the outputs' patterns, never one Hessian per output."""
        results = self._last.results(x)
        m = self.function.outputs
        value, jacobian, h = self.function.sparse_hessian(x, weights=np.asarray(v, dtype=float).reshape(m))
        results["value"] = np.reshape(value, m)
        if m != 1:
            results["jacobian"] = jacobian
        return h


class Constraint(scipy.optimize.NonlinearConstraint):
    """A `NonlinearConstraint` made by `vek.scipy.constraint`; `function` is
    the vek function it constrains (what `vek.ipopt` reads)."""

    function: Any

    def without_hessian(self) -> scipy.optimize.NonlinearConstraint:
        """The same constraint without `hess`, for the methods that read only
        values and Jacobians (SLSQP, COBYLA), which warn about a `hess`."""
        return scipy.optimize.NonlinearConstraint(self.fun, self.lb, self.ub, jac=self.jac, keep_feasible=self.keep_feasible)


def constraint(eq: Any, lb: Any, ub: Any, order: Sequence[str] | None = None, **kw: Any) -> Constraint:
    """`lb <= eq(x) <= ub` as a `scipy.optimize.NonlinearConstraint`, with
    `fun` (shape `(outputs,)`), a sparse `jac` (`(outputs, arity)`) and
    `hess(x, v)`, the Hessian of `sum(v[i] * eq_i(x))` (sparse). Results at
    one point are computed once. `kw` goes to `NonlinearConstraint`
    (`keep_feasible`).

    >>> import numpy as np, vek.scipy
    >>> circle = vek.scipy.constraint("x**2 + y**2", 1.0, 1.0)
    >>> res = vek.scipy.minimize("-x - y", [0.1, 0.1], method="trust-constr", constraints=[circle])
    >>> np.round(res.x, 4).tolist()
    [0.7071, 0.7071]
    """
    f = function_of(eq, order)
    m = f.outputs
    for name, bound in (("lb", lb), ("ub", ub)):
        # SciPy would find out only inside the solver, in its own terms.
        shape = np.shape(bound)
        if len(shape) > 1 or (shape and shape[0] not in (1, m)):
            raise ValueError(
                f"constraint: {name} must be one bound for every output or one per output ({m}); got shape {shape}"
            )

    parts = ConstraintParts(f)
    made = Constraint(parts.fun, lb, ub, jac=parts.jac, hess=parts.hess, **kw)
    made.function = f
    return made
