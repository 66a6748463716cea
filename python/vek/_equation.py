"""Making functions: from a model, source text, an engine equation or a
graph file."""

import functools
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

import _vek

from ._engines import Engines
from ._function import Function
from .numpy import ExpressionArray


def equation(
    source: Callable[[], Any] | str | bytes | Sequence[str] | _vek.Equation | Function,
    *,
    order: Sequence[str] | None = None,
    backend: str = "adapt",
    fast_math: bool = False,
    contract: bool = True,
    cache: Any = None,
    remember: bool = False,
) -> Function:
    """A `Function` of a model, of source text, or of an engine equation.

    - `source`: what `vek.Equation`s are made of (a model: a callable that
      builds expressions with `var`/`symbols` and returns one or a list of
      them; a formula; a list of formulas), or an existing `vek.Equation`
      or `vek.Function`, which is copied through its graph-file bytes (a
      function keeps its input order unless `order` is given).
    - `order`: the names of the symbols in the order of the input vector;
      by default the equation's order, which is by name as text.
    - `backend`: `"adapt"` (default) interprets a kind of result until
      compiling it pays, then compiles a kernel in the background and
      switches to it: compiling starts once the work the interpreter has
      done for that kind (its points so far times its program's steps),
      priced at what a kernel would have saved on it, exceeds the expected
      cost of the compilation (a fixed part plus a part per step), and at
      the latest at 65,536 points (docs/vek.md, "When adapt compiles");
      `"compile"` compiles each kind on first use (the interpreter serves
      until the kernel is ready); `"interpret"` never compiles.
    - `fast_math`: kernels call glibc's vector maths library (up to 4 ulp,
      the fastest). Default off: every transcendental function is a
      vectorised one within 1 ulp of the exact result (`VecLib.SLEEF`), the
      same bits in the interpreter and in kernels of any width.
    - `contract`: a product feeding a sum is one fused multiply-add (default
      on: faster, and rounded once instead of twice); off, every operation
      rounds as NumPy's does, so values match NumPy's bit for bit where the
      operations are the same (see docs/vek.md).
    - `cache`, `remember`: as for the engine's `equation`.

    The model runs once. It may return an expression, a number, a list or
    tuple of them, or a NumPy array of them (its entries in C order are the
    outputs). Calls of fewer than 8 points go to an engine built for single
    points (kernels one lane wide, the cheapest for one point); larger
    batches to one built for batches (kernels as wide as the vector
    registers), a copy of the first made on the first batch.

    >>> import vek
    >>> f = vek.equation(lambda: vek.var("x") * vek.sin(vek.var("y")), backend="interpret")
    >>> f({"x": 2.0, "y": 0.0})
    0.0
    """
    if isinstance(source, Function):
        # Another function of the same equation, configured anew; it keeps
        # the input order of `source` unless `order` states one.
        order = source.symbols if order is None else order
        source = source.for_points(1)
    if isinstance(source, _vek.Equation):
        data = source.to_bytes()

        def make() -> _vek.Equation:
            return _vek.from_bytes(data, remember)

    else:
        model = _array_outputs(source) if callable(source) else source

        def make() -> _vek.Equation:
            return _vek.equation(model, cache, remember)

    return Function(Engines(make, backend, fast_math, contract, remember), order)


def _array_outputs(model: Callable[[], Any]) -> Callable[[], Any]:
    """The model with a NumPy array result turned into its list of entries
    (a 0-d array into its one entry); its name and docstring are kept, as
    the equation takes them from the model."""

    @functools.wraps(model)
    def outputs() -> Any:
        result = model()
        if isinstance(result, ExpressionArray):
            result = result.__array__()
        if isinstance(result, np.ndarray):
            return result[()] if result.ndim == 0 else result.reshape(-1).tolist()
        return result

    return outputs


def load(
    path: Any,
    *,
    order: Sequence[str] | None = None,
    backend: str = "adapt",
    fast_math: bool = False,
    remember: bool = False,
) -> Function:
    """A `Function` of the equation in a graph file written by `save`; the
    batch engine reads the file again when the first batch comes.

    >>> import os, tempfile, vek
    >>> path = os.path.join(tempfile.mkdtemp(), "f.vek")
    >>> vek.equation("x + 1").save(path)
    >>> vek.load(path)([2.0])
    3.0
    """

    def make() -> _vek.Equation:
        return _vek.load(path, remember)

    return Function(Engines(make, backend, fast_math, remember=remember), order)


def from_bytes(
    data: Any,
    *,
    order: Sequence[str] | None = None,
    backend: str = "adapt",
    fast_math: bool = False,
    remember: bool = False,
) -> Function:
    """A `Function` of the equation in graph-file bytes, as
    `Equation.to_bytes` gives them (checked as `load` checks a file).

    >>> import vek
    >>> data = vek.equation("x * 2").for_points(1).to_bytes()
    >>> vek.from_bytes(data)([4.0])
    8.0
    """
    data = bytes(data)

    def make() -> _vek.Equation:
        return _vek.from_bytes(data, remember)

    # The single-point engine is made at once, so bad bytes are refused here.
    return Function(Engines(make, backend, fast_math, remember=remember), order)
