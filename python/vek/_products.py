"""Directional derivatives with the point first.

The engine's methods take the direction (or weights) first and the point
second; these take the point first, as SciPy's `hessp(x, p)` and most
automatic-differentiation libraries do.
"""

from typing import Any

import numpy as np

from ._function import as_function

_Value = float | np.ndarray


def jvp(eq: Any, x: Any, v: Any) -> tuple[_Value, _Value]:
    """`(value, J v)`: the Jacobian of `eq` at the point `x` times the
    direction `v`. `eq` is a `vek.Function` or a `vek.Equation`.

    >>> import vek
    >>> vek.jvp(vek.equation("x**2 * y"), [3.0, 2.0], [1.0, 0.0])[1].item()
    12.0
    """
    return as_function(eq).jvp(x, v)


def vjp(eq: Any, x: Any, w: Any) -> tuple[_Value, np.ndarray]:
    """`(value, w J)`: the weights `w` (one per output) times the Jacobian of
    `eq` at the point `x`.

    >>> import vek
    >>> vek.vjp(vek.equation(["x * y", "y"]), [3.0, 2.0], [1.0, 1.0])[1].tolist()
    [2.0, 4.0]
    """
    return as_function(eq).vjp(x, w)


def hvp(eq: Any, x: Any, v: Any) -> tuple[_Value, np.ndarray, np.ndarray]:
    """`(value, gradient, H v)`: the Hessian of the one-output `eq` at the
    point `x` times the direction `v`.

    >>> import vek
    >>> vek.hvp(vek.equation("x**2 * y"), [3.0, 2.0], [1.0, 0.0])[2].tolist()
    [4.0, 6.0]
    """
    return as_function(eq).hvp(x, v)
