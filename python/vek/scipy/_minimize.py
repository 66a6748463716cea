"""scipy.optimize.minimize with a vek function's derivatives wired in."""

from collections.abc import Mapping, Sequence
from typing import Any

import scipy.optimize

from ._coerce import objective_function, refuse_extra_arguments, start_point
from ._constraint import Constraint
from ._objective import Objective

# What each method of scipy.optimize.minimize reads besides the value.
_GRADIENT_FREE = {"nelder-mead", "powell", "cobyla", "cobyqa"}
_SPARSE_HESSIAN = {"newton-cg", "trust-constr"}
# These multiply the Hessian with np.dot, which takes no sparse matrix: they
# get its products through `hessp`.
_HESSIAN_PRODUCTS = {"trust-ncg", "trust-krylov"}
_DENSE_HESSIAN = {"dogleg", "trust-exact"}  # these factor the Hessian

# A Hessian sweep costs about one Hessian-vector sweep per colour; a solver
# of the methods above takes some tens of products per iteration. Up to this
# many colours the whole (sparse) Hessian is cheaper, beyond it products are.
HESSIAN_COLORS_LIMIT = 32


def minimize(
    eq: Any,
    x0: Any,
    method: Any = None,
    order: Sequence[str] | None = None,
    params: Mapping[str, Any] | None = None,
    **kw: Any,
) -> Any:
    """`scipy.optimize.minimize` of a one-output function, returning SciPy's
    `OptimizeResult`.

    The value and gradient come from one sweep (`jac=True`); methods that
    take a Hessian get it sparse (`hess`, one sweep at each point; for
    `trust-ncg` and `trust-krylov`, which cannot multiply a sparse matrix,
    as `hessp` products with it), or as Hessian-vector sweeps `hessp(x, p)`
    when the Hessian has more than 32 colours (its sweep then costs more
    than the products a solve takes); `dogleg` and `trust-exact` get it
    dense. `jac`, `hess` or `hessp`
    given in `kw` replace vek's. `x0` may be labelled (a dict, a pandas
    Series); `order` states the input vector's order, which `x0`, bounds and
    the result's `x` follow. Other arguments (`bounds`, `constraints`,
    `options`, `tol`, ...) go to SciPy as they are, except `args`, which is
    refused: the function reads only its point.

    Data of one solve are named parameters instead: `params` maps symbols of
    the model to values held for this solve, and the input vector is the
    other symbols (in `order`, or the function's order). Solving again with
    other values builds nothing new: the same engines and kernels serve.
    Constraints are then functions of the free symbols' vector.

    >>> import numpy as np, vek.scipy
    >>> res = vek.scipy.minimize("(1 - x)**2 + 100 * (y - x**2)**2", [-1.2, 1.0], method="Newton-CG")
    >>> res.success, np.round(res.x, 4).tolist()
    (True, [1.0, 1.0])
    >>> f = vek.equation("(x - a)**2 + 3 * (y - b)**2")
    >>> np.round(vek.scipy.minimize(f, [0.0, 0.0], params={"a": 2.0, "b": -1.0}).x, 2).tolist()
    [2.0, -1.0]
    """
    refuse_extra_arguments(
        kw,
        "minimize",
        ["args"],
        "Give data as named parameters: params={'a': 1.0} holds the symbol a of the model at 1.0 for "
        "this solve, with no new model or kernel.",
    )
    f = objective_function(eq, order, params)
    x0 = start_point(f, x0)
    name = method.lower() if isinstance(method, str) else None
    hessian = None
    if name in _DENSE_HESSIAN:
        hessian = "hess_dense"
    elif name in _SPARSE_HESSIAN | _HESSIAN_PRODUCTS:
        few_colors = f.hessian_colors <= HESSIAN_COLORS_LIMIT
        hessian = "hessp" if not few_colors else "hess" if name in _SPARSE_HESSIAN else "hess_times"
    if "hess" in kw or "hessp" in kw:
        hessian = None
    # trust-constr asks for the Hessian at every point at which it asks for
    # the value; the other methods also evaluate trial points.
    obj = Objective(f, hessian_sweep=name == "trust-constr" and hessian == "hess")
    if name != "trust-constr" and "constraints" in kw:
        kw["constraints"] = _without_hessians(kw["constraints"])
    if name in _GRADIENT_FREE:
        return scipy.optimize.minimize(obj.fun, x0, method=method, **kw)
    if "jac" in kw:
        fun = obj.fun
    else:
        fun = obj.fun_and_jac
        kw["jac"] = True
    if hessian in ("hessp", "hess_times"):
        kw["hessp"] = getattr(obj, hessian)
    elif hessian is not None:
        kw["hess"] = getattr(obj, hessian)
    return scipy.optimize.minimize(fun, x0, method=method, **kw)


def _without_hessians(constraints: Any) -> Any:
    """vek's constraints without their Hessians, for a method that reads
    none."""
    if isinstance(constraints, Constraint):
        return constraints.without_hessian()
    if isinstance(constraints, (list, tuple)):
        return [c.without_hessian() if isinstance(c, Constraint) else c for c in constraints]
    return constraints
