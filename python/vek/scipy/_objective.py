"""A one-output function as the callables of SciPy's optimisers."""

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .._function import Function
from ._coerce import objective_function
from ._fixed import Fixed
from ._last_point import LastPoint


class Objective:
    """`fun`, `jac`, `fun_and_jac`, `hess` and `hessp` of a one-output
    function, made by `vek.scipy.objective`. The point is always the first
    argument, in the function's input order.

    Results at one point are computed once: `fun` and `jac` after
    `fun_and_jac` (or after `hess`, whose sweep gives the value and gradient
    too) cost nothing. With `hessian_sweep`, the first request at a new
    point runs the Hessian sweep, for methods that ask for the Hessian at
    every point they ask for the value.

    >>> import numpy as np, scipy.optimize, vek.scipy
    >>> obj = vek.scipy.objective("(x - 1)**2 + 10 * (y + 2)**2")
    >>> res = scipy.optimize.minimize(obj.fun_and_jac, [0.0, 0.0], jac=True, hess=obj.hess,
    ...                               method="trust-constr")
    >>> np.round(res.x, 6).tolist()
    [1.0, -2.0]
    """

    __slots__ = ("function", "hessian_sweep", "_last")

    def __init__(self, function: Function | Fixed, hessian_sweep: bool = False):
        """Internal: use `vek.scipy.objective`."""
        if function.outputs != 1:
            raise ValueError(f"an objective has one output; this function has {function.outputs}")
        self.function = function
        self.hessian_sweep = hessian_sweep
        self._last = LastPoint()

    def _results(self, x: Any, need: str) -> dict[str, Any]:
        results = self._last.results(x)
        if need not in results:
            if need == "hessian" or self.hessian_sweep:
                results["value"], results["gradient"], results["hessian"] = self.function.sparse_hessian(x)
            elif need == "value":
                results["value"] = self.function(x)
            else:
                results["value"], results["gradient"] = self.function.jacobian(x)
        return results

    def fun(self, x: Any) -> float:
        """The value at `x`."""
        return self._results(x, "value")["value"]

    def jac(self, x: Any) -> np.ndarray:
        """The gradient at `x`, shape `(arity,)`."""
        return self._results(x, "gradient")["gradient"]

    def fun_and_jac(self, x: Any) -> tuple[float, np.ndarray]:
        """`(value, gradient)` at `x` from one sweep, for SciPy's `jac=True`."""
        results = self._results(x, "gradient")
        return results["value"], results["gradient"]

    def hess(self, x: Any) -> Any:
        """The Hessian at `x` as a SciPy `csr_array` of shape `(arity, arity)`."""
        return self._results(x, "hessian")["hessian"]

    def hess_dense(self, x: Any) -> np.ndarray:
        """The Hessian at `x` as a dense array, for the methods that factor
        it (`dogleg`, `trust-exact`)."""
        return self.hess(x).toarray()

    def hess_times(self, x: Any, p: Any) -> np.ndarray:
        """The sparse Hessian at `x` (one sweep per point, kept) times the
        vector `p`: `hessp(x, p)` for a solver that takes many products at
        one point of a Hessian with few colours."""
        return self.hess(x) @ np.asarray(p, dtype=float)

    def hessp(self, x: Any, p: Any) -> np.ndarray:
        """The Hessian at the point `x` times the vector `p` (SciPy's
        `hessp(x, p)`), from one Hessian-vector sweep, which gives the value
        and gradient at `x` as well."""
        results = self._last.results(x)
        results["value"], results["gradient"], product = self.function.hvp(x, p)
        return product


def objective(
    eq: Any,
    order: Sequence[str] | None = None,
    hessian_sweep: bool = False,
    params: Mapping[str, Any] | None = None,
) -> Objective:
    """The SciPy callables of a one-output function: `fun`, `jac`,
    `fun_and_jac` (for `jac=True`), `hess` (sparse), `hess_dense` and
    `hessp(x, p)` (point first). `eq` is a `vek.Function`, a `vek.Equation`,
    a model or source text; `order` states the input vector's order.
    `params` holds symbols at values (see `minimize`): the callables then
    read the other symbols.

    >>> import vek.scipy
    >>> obj = vek.scipy.objective("x**2 * y", order=["y", "x"])
    >>> obj.fun_and_jac([2.0, 3.0])[1].tolist()        # y = 2, x = 3
    [9.0, 12.0]
    >>> obj.hessp([2.0, 3.0], [1.0, 0.0]).tolist()     # column y of the Hessian
    [0.0, 6.0]
    """
    f = objective_function(eq, order, params)
    return Objective(f, hessian_sweep)
