"""Results kept for the last point an optimiser asked about.

Optimisers ask for the value, the gradient and the Hessian at one point in
separate calls; each result is computed once for that point and every
result of a sweep that produced it is kept.
"""

from typing import Any

import numpy as np


class LastPoint:
    """A dictionary of results for the last point; a new point empties it."""

    __slots__ = ("_x", "_results")

    def __init__(self) -> None:
        """No point yet."""
        self._x: np.ndarray | None = None
        self._results: dict[str, Any] = {}

    def results(self, x: Any) -> dict[str, Any]:
        """The results kept for `x`: those of the last point when `x` equals
        it, else a new empty dictionary."""
        x = np.asarray(x, dtype=float)
        if self._x is None or x.shape != self._x.shape or not np.array_equal(x, self._x):
            # A copy: optimisers may change their array in place afterwards.
            self._x = x.copy()
            self._results = {}
        return self._results
