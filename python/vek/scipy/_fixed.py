"""A one-output function with some of its symbols held at given values: the
objective of one solve whose data are named parameters of the model."""

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .._function import Function


class Fixed:
    """What `Objective` reads of a function (value, gradient, sparse
    Hessian, Hessian-vector products at one point), over the symbols not
    named in `values`; those stay at their values. The function's engines
    serve every solve, so new values cost no new model, program or kernel.
    """

    __slots__ = ("_full", "_free", "_held", "_count")

    def __init__(self, function: Function, values: Mapping[str, Any], order: Sequence[str] | None = None):
        """`order` states the order of the free symbols (all of them, once);
        by default they keep the function's order."""
        names = function.symbols
        unknown = [name for name in values if name not in names]
        if unknown:
            raise ValueError(f"params: no symbol named {', '.join(map(repr, unknown))}; the symbols are {names}")
        free = [name for name in names if name not in values]
        if order is not None:
            order = list(order)
            if sorted(order) != sorted(free):
                raise ValueError(f"order must name every symbol that params does not, once: {free}")
            free = order
        held = [name for name in names if name in values]
        # The free symbols first: each point is the free values followed by
        # the held ones, and results are cut to their first entries.
        self._full = function.reordered(free + held)
        self._free = free
        self._held = np.array([float(values[name]) for name in held])
        self._count = len(free)

    @property
    def symbols(self) -> list[str]:
        """The free symbols, in the order of the input vector."""
        return list(self._free)

    @property
    def arity(self) -> int:
        """The number of free symbols."""
        return self._count

    @property
    def outputs(self) -> int:
        """The number of outputs (one for an objective)."""
        return self._full.outputs

    @property
    def hessian_colors(self) -> int:
        """Colours of the whole Hessian's columns: the cost of a Hessian sweep,
        which runs over every symbol."""
        return self._full.hessian_colors

    def _point(self, x: Any) -> np.ndarray:
        x = np.asarray(x, dtype=float)
        if x.shape != (self._count,):
            raise ValueError(f"expected {self._count} values, one per free symbol {self._free}; got shape {x.shape}")
        return np.concatenate([x, self._held])

    def __call__(self, x: Any) -> float:
        """The value at `x`."""
        return self._full(self._point(x))

    def jacobian(self, x: Any) -> tuple[float, np.ndarray]:
        """`(value, gradient)` at `x`, the gradient over the free symbols."""
        value, grad = self._full.jacobian(self._point(x))
        return value, grad[: self._count]

    def sparse_hessian(self, x: Any) -> tuple[float, np.ndarray, Any]:
        """`(value, gradient, H)` at `x`, `H` the sparse Hessian over the
        free symbols."""
        value, grad, hess = self._full.sparse_hessian(self._point(x))
        k = self._count
        return value, grad[:k], hess[:k, :k]

    def hvp(self, x: Any, v: Any) -> tuple[float, np.ndarray, np.ndarray]:
        """`(value, gradient, H v)` at `x` along `v` (one entry per free
        symbol); the held symbols do not move."""
        direction = np.zeros(len(self._free) + len(self._held))
        direction[: self._count] = np.asarray(v, dtype=float)
        value, grad, product = self._full.hvp(self._point(x), direction)
        return value, grad[: self._count], product[: self._count]
