"""vek functions in SciPy's optimisers (needs `pip install vek[scipy]`).

- `minimize(eq, x0, method=...)`: `scipy.optimize.minimize` with the value
  and gradient from one sweep, the sparse Hessian or Hessian-vector products
  for the methods that take them; returns SciPy's `OptimizeResult`.
- `objective(eq)`: the callables `fun`, `jac`, `fun_and_jac`, `hess`,
  `hessp(x, p)` for calling SciPy yourself.
- `constraint(eq, lb, ub)`: a `NonlinearConstraint` with a sparse Jacobian
  and the Hessian of the multipliers' weighted sum.
- `least_squares(eq, params, p0, data)`: fits the named parameters, with
  the residuals of all data points evaluated as one batch.

Each takes a `vek.Function`, a `vek.Equation` or anything `vek.equation`
takes (a model, source text), and an `order` for the input vector.
"""

from .._extras import require

require("scipy.optimize", "scipy")
require("scipy.sparse", "scipy")

from ._constraint import Constraint, constraint  # noqa: E402
from ._least_squares import least_squares  # noqa: E402
from ._minimize import minimize  # noqa: E402
from ._objective import Objective, objective  # noqa: E402

__all__ = ["Constraint", "Objective", "constraint", "least_squares", "minimize", "objective"]
