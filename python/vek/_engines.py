"""The engine equations of one model: one for single points, one for batches.

The batch engine is built on the first batch call, by building the model
again (a model is a pure function of nothing, called once per build), so
work that never sees a batch never pays for it.
"""

import os
import tempfile
import threading
from collections.abc import Callable

import _vek

from ._backend import engine_options, is_batch


class Engines:
    """Up to two `_vek.Equation`s of one model, each configured for the width
    of the calls it serves; `for_points(n)` picks one."""

    __slots__ = ("_make", "_one", "_batch", "_lock", "backend", "fast_math", "remember")

    def __init__(self, make: Callable[[], _vek.Equation], backend: str, fast_math: bool, remember: bool):
        """Build the single-point engine now with `make`; the batch engine
        waits for the first batch. `remember` is what `make` passes to _vek,
        kept for the copies that pickling makes."""
        self._make = make
        self.backend = backend
        self.fast_math = fast_math
        self.remember = remember
        self._lock = threading.Lock()
        self._one = self._build(batch=False)
        self._batch: _vek.Equation | None = None

    @classmethod
    def of(cls, eq: _vek.Equation) -> "Engines":
        """One equation serving every width, used exactly as its owner
        configured it (backend and fast_math are then None)."""
        engines = cls.__new__(cls)
        engines._make = None
        engines.backend = engines.fast_math = engines.remember = None
        engines._lock = threading.Lock()
        engines._one = engines._batch = eq
        return engines

    def __reduce__(self) -> tuple:
        # The model callable never travels (it may be a closure, and a pickle
        # that calls it would run code): the single-point engine's graph-file
        # bytes do, and the copy makes both of its engines from them. Engines
        # of one equation travel as that equation, options and all.
        if self._make is None:
            return restore_engines, (self._one, None, None, None)
        return restore_engines, (self._one.to_bytes(), self.backend, self.fast_math, self.remember)

    def _build(self, batch: bool) -> _vek.Equation:
        eq = self._make()
        eq._options = engine_options(self.backend, self.fast_math, batch)
        return eq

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
                    self._batch = self._build(batch=True)
                batch = self._batch
        return batch


def rebuild_from_file(eq: _vek.Equation, remember: bool) -> Callable[[], _vek.Equation]:
    """A maker of fresh copies of an equation whose model is not at hand: the
    equation is written once to a graph file, and every copy loads it."""
    # The closure holds the folder, which is removed when the last function
    # made from it is collected.
    folder = tempfile.TemporaryDirectory(prefix="vek-")
    eq.save(os.path.join(folder.name, "equation.vek"))

    def make() -> _vek.Equation:
        return _vek.load(os.path.join(folder.name, "equation.vek"), remember)

    return make


def restore_engines(saved: bytes | _vek.Equation, backend: str | None, fast_math: bool | None,
                    remember: bool | None) -> Engines:
    """Engines from what `Engines.__reduce__` saved: graph-file bytes and the
    configuration, or the one equation of `Engines.of`."""
    if isinstance(saved, _vek.Equation):
        return Engines.of(saved)

    def make() -> _vek.Equation:
        return _vek.from_bytes(saved, remember)

    return Engines(make, backend, fast_math, remember)
