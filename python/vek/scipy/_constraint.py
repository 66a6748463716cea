"""A vek function as a scipy.optimize.NonlinearConstraint."""

from collections.abc import Sequence
from typing import Any

import numpy as np
import scipy.optimize

from ._coerce import function_of
from ._last_point import LastPoint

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
    last = LastPoint()
    m, n = f.outputs, f.arity

    def fun(x: Any) -> np.ndarray:
        results = last.results(x)
        if "value" not in results:
            results["value"] = np.reshape(f(x), m)
        return results["value"]

    def jac(x: Any) -> Any:
        results = last.results(x)
        if "jacobian" not in results:
            value, results["jacobian"] = f.sparse_jacobian(x)
            results["value"] = np.reshape(value, m)
        return results["jacobian"]

    def hess(x: Any, v: Any) -> Any:
        # One sweep of the Hessian of sum(v[i] * eq_i), over the union of the
        # outputs' patterns: never one Hessian per output.
        results = last.results(x)
        value, jacobian, h = f.sparse_hessian(x, weights=np.asarray(v, dtype=float).reshape(m))
        results["value"] = np.reshape(value, m)
        if m != 1:
            results["jacobian"] = jacobian
        return h

    made = Constraint(fun, lb, ub, jac=jac, hess=hess, **kw)
    made.function = f
    return made
