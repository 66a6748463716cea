"""What vek.scipy's functions accept as an equation and as a start point."""

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

import _vek

from .._equation import equation
from .._function import Function, as_function
from .._points import as_rows, is_labelled
from ._fixed import Fixed


def function_of(eq: Any, order: Sequence[str] | None) -> Function:
    """A Function of a Function, an engine equation, or what `vek.equation`
    takes (a model or source text)."""
    if isinstance(eq, (Function, _vek.Equation)):
        return as_function(eq, order)
    return equation(eq, order=order)


def objective_function(eq: Any, order: Sequence[str] | None, params: Mapping[str, Any] | None) -> Function | Fixed:
    """The function an objective reads: `eq` as `function_of` makes it, or
    with the symbols of `params` held at their values (`order` then orders
    the other symbols)."""
    if params is None:
        return function_of(eq, order)
    return Fixed(function_of(eq, None), params, order)


def start_point(f: Function, x0: Any) -> np.ndarray:
    """A start point as a vector in the function's input order; a labelled
    one (a dict, a pandas Series) is read by name."""
    if is_labelled(x0):
        return as_rows(x0, f.symbols)
    return np.asarray(x0, dtype=float)


def refuse_extra_arguments(kw: dict, where: str, names: Sequence[str], instead: str) -> None:
    """Refuse SciPy's arguments that pass more than the point to the
    function (`args=`, `kwargs=`): a vek function reads only its point."""
    given = [name for name in names if name in kw]
    if given:
        raise TypeError(
            f"{where}: {given[0]}= is not passed on: a vek function reads only its point. {instead}"
        )
