"""Sparse derivatives at one point, as SciPy sparse arrays.

An engine equation that has `sparse_jacobian` / `sparse_hessian` computes
only the structurally non-zero entries. For one that has not, the same
`csr_array` is made from the dense result: the same answer at the cost of
the dense sweep and a scan of it.
"""

from typing import Any

import numpy as np

import _vek

from ._extras import require


def csr_of_dense(a: np.ndarray) -> Any:
    """The non-zero entries of a two-dimensional array as a `csr_array`."""
    return require("scipy.sparse", "scipy").csr_array(a)


def sparse_jacobian(engine: _vek.Equation, x: Any) -> tuple[Any, Any]:
    """`(value, J)` at one point, `J` a `csr_array` of shape `(outputs, arity)`."""
    if hasattr(engine, "sparse_jacobian"):
        return engine.sparse_jacobian(x)
    value, jac = engine.jacobian(x)
    return value, csr_of_dense(jac.reshape(engine.outputs, engine.arity))


def sparse_hessian(engine: _vek.Equation, x: Any) -> tuple[float, np.ndarray, Any]:
    """`(value, gradient, H)` of a one-output equation at one point, `H` a
    `csr_array` of shape `(arity, arity)`."""
    if hasattr(engine, "sparse_hessian"):
        return engine.sparse_hessian(x)
    value, grad, hess = engine.hessian(x)
    return value, grad, csr_of_dense(hess)
