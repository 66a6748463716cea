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


def sparse_hessian(engine: _vek.Equation, x: Any, weights: Any = None) -> tuple[Any, Any, Any]:
    """`(value, gradient, H)` of a one-output equation at one point, `H` a
    `csr_array` of shape `(arity, arity)`; with `weights`, `H` is the Hessian
    of the weighted sum of the outputs and the second result the Jacobian
    (sparse for several outputs)."""
    if hasattr(engine, "sparse_hessian"):
        if weights is None:
            return engine.sparse_hessian(x)
        return engine.sparse_hessian(x, weights=np.asarray(weights, dtype=float))
    if weights is None:
        value, grad, hess = engine.hessian(x)
        return value, grad, csr_of_dense(hess)
    value, jac, hess = engine.hessian(x)
    w = np.asarray(weights, dtype=float)
    if engine.outputs == 1:
        return value, jac, csr_of_dense(float(w.reshape(1)[0]) * hess)
    return value, csr_of_dense(jac), csr_of_dense(np.tensordot(w, hess, axes=1))
