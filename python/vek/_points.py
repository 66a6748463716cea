"""Points, directions and weights as vek reads them, turned into the forms
_vek reads.

Labelled containers (anything with `keys()` and item access by label: dict
subclasses, mappings, pandas Series and DataFrames) are read by name: each
label is a symbol, a DataFrame's columns are symbols and its rows are points.
Everything else (sequences, arrays) is positional, one row per symbol in the
function's input order and one column per point.
"""

from collections.abc import Sequence
from typing import Any

import numpy as np


def is_labelled(x: Any) -> bool:
    """Whether `x` is read by label rather than by position."""
    return hasattr(x, "keys") and hasattr(x, "__getitem__") and not isinstance(x, np.ndarray)


def column(value: Any) -> Any:
    """One entry of a labelled point: a number, or the values of a column.

    pandas values go through `to_numpy`, which also reads nullable and
    extension dtypes; everything else is left for NumPy's own conversion."""
    if isinstance(value, (float, int)):
        return value
    to_numpy = getattr(value, "to_numpy", None)
    return to_numpy(dtype=float) if to_numpy is not None else value


def as_dict(x: Any) -> dict:
    """A labelled container as the plain dict that _vek reads by name."""
    if type(x) is dict:
        return x
    return {key: column(x[key]) for key in x.keys()}


def dict_point_count(x: dict) -> int:
    """Points in a dict point: the length of its column entries, 1 when all
    entries are numbers. Mismatched lengths are left for _vek to refuse."""
    for value in x.values():
        if isinstance(value, (float, int)):
            continue
        shape = np.shape(value)
        if len(shape) >= 1:
            return shape[0]
    return 1


def as_rows(x: Any, names: Sequence[str]) -> np.ndarray:
    """A direction (or weights) given by label or by position, as an array
    with one row per name of `names`, in that order when labelled."""
    if not is_labelled(x):
        return np.asarray(x, dtype=float)
    known = set(names)
    unknown = [key for key in x.keys() if key not in known]
    if unknown:
        raise KeyError(f"no symbol named {', '.join(map(repr, unknown))}; the symbols are {list(names)}")
    missing = [name for name in names if name not in x.keys()]
    if missing:
        raise KeyError(f"no entry for the symbol(s) {', '.join(map(repr, missing))}")
    return np.array([np.asarray(column(x[name]), dtype=float) for name in names])
