"""The engine equations of one model: one for single points, one for batches.

The model runs once, for the single-point engine. The batch engine is made
on the first batch call as a copy of that engine through its graph-file
bytes, so work that never sees a batch never pays for it, and a model that
draws random numbers or has side effects gives one function, whatever the
width of the calls.
"""

import threading
from collections.abc import Callable

import _vek

from ._backend import engine_options, is_batch


class Engines:
    """Up to two `_vek.Equation`s of one model, each configured for the width
    of the calls it serves; `for_points(n)` picks one."""

    __slots__ = ("_one", "_batch", "_lock", "_remember", "backend", "fast_math", "contract")

    def __init__(
        self,
        make: Callable[[], _vek.Equation],
        backend: str,
        fast_math: bool,
        contract: bool = True,
        remember: bool = False,
    ):
        """Build the single-point engine now with `make`; the batch engine
        waits for the first batch and copies it."""
        self.backend = backend
        self.fast_math = fast_math
        self.contract = contract
        self._remember = remember
        self._lock = threading.Lock()
        self._one = self._configured(make(), batch=False)
        self._batch: _vek.Equation | None = None

    @classmethod
    def of(cls, eq: _vek.Equation) -> "Engines":
        """One equation serving every width, used exactly as its owner
        configured it (backend and fast_math are then None)."""
        engines = cls.__new__(cls)
        engines.backend = engines.fast_math = engines.contract = None
        engines._lock = threading.Lock()
        engines._one = engines._batch = eq
        return engines

    def _configured(self, eq: _vek.Equation, batch: bool) -> _vek.Equation:
        eq._options = engine_options(self.backend, self.fast_math, batch, self.contract)
        return eq

    def __reduce__(self) -> tuple:
        # The model callable never travels (it may be a closure, and a pickle
        # that calls it would run code): the single-point engine's graph-file
        # bytes do, and the copy makes both of its engines from them. Engines
        # of one equation travel as that equation, options and all.
        if self.backend is None:
            return restore_engines, (self._one, None, None, None, None)
        return restore_engines, (self._one.to_bytes(), self.backend, self.fast_math, self.contract, self._remember)

    @property
    def one(self) -> _vek.Equation:
        """The engine for single points (the one that always exists)."""
        return self._one

    def for_points(self, npoints: int) -> _vek.Equation:
        """The engine that serves a call of `npoints` points."""
        if not is_batch(npoints):
            return self._one
        batch = self._batch
        if batch is None:
            with self._lock:
                if self._batch is None:
                    copy = _vek.from_bytes(self._one.to_bytes(), self._remember)
                    self._batch = self._configured(copy, batch=True)
                batch = self._batch
        return batch


def restore_engines(saved: bytes | _vek.Equation, backend: str | None, fast_math: bool | None,
                    contract: bool | None, remember: bool | None) -> Engines:
    """Engines from what `Engines.__reduce__` saved: graph-file bytes and the
    configuration, or the one equation of `Engines.of`."""
    if isinstance(saved, _vek.Equation):
        return Engines.of(saved)

    def make() -> _vek.Equation:
        return _vek.from_bytes(saved, remember)

    return Engines(make, backend, fast_math, contract, remember)
