"""Points, directions and weights as vek reads them, turned into the forms
_vek reads.

Labelled containers (anything with `keys()` and item access by label: dict
subclasses, mappings, pandas Series and DataFrames) are read by name: each
label is a symbol, a DataFrame's columns are symbols and its rows are points.
Everything else (sequences, arrays) is positional, one row per symbol in the
function's input order and one column per point.

Points given by label go to _vek as they are: it reads them (refusing a
label given twice and any entry that is not a real number, and skipping a
table's columns that name no symbol), so a function and its engine read the
same container alike. What vek reads itself (directions, start points, data
columns) follows the same rules here.
"""

from collections.abc import Sequence
from typing import Any

import numpy as np


def is_labelled(x: Any) -> bool:
    """Whether `x` is read by label rather than by position."""
    return hasattr(x, "keys") and hasattr(x, "__getitem__") and not isinstance(x, np.ndarray)


def is_table(x: Any) -> bool:
    """Whether a labelled `x` is a table (two dimensions: a DataFrame): its
    columns are entries, its rows points, and columns naming no symbol are
    skipped. (Not `hasattr(x, "columns")`: a Series searches its labels for
    an attribute it lacks, which costs more than reading the point.)"""
    return getattr(x, "ndim", None) == 2


def labels(x: Any) -> list:
    """The labels of a labelled container, refusing one given twice (pandas
    would answer it with all its entries)."""
    keys = list(x.keys())
    if len(set(keys)) != len(keys):
        seen: set = set()
        twice = next(key for key in keys if key in seen or seen.add(key))
        raise ValueError(f"the label {twice!r} is given more than once")
    return keys


def _is_real(item: Any) -> bool:
    # As the engine reads one object: a number that converts to a float or an
    # index, never text.
    kind = type(item)
    return not isinstance(item, (str, bytes)) and (hasattr(kind, "__float__") or hasattr(kind, "__index__"))


def real_values(value: Any, label: Any) -> np.ndarray:
    """The entry `label` of a labelled container as float64 values: a number
    or a column, refused unless every value is a real number (NumPy would
    parse text and read dates as nanoseconds)."""
    array = np.asarray(value)
    kind = array.dtype.kind
    if kind not in "biuf" and not (kind == "O" and all(_is_real(item) for item in array.flat)):
        raise TypeError(f"symbol {label!r}: expected real numbers, got values of type {array.dtype}")
    return array.astype(float)


def point_count(x: Any) -> int:
    """Points in a labelled point: a table's rows, else the length of its
    column entries, 1 when all entries are numbers. Mismatched lengths are
    left for _vek to refuse."""
    ndim = getattr(x, "ndim", None)
    if ndim == 2:
        return len(x)
    if ndim == 1 and getattr(x, "dtype", None) != object:
        return 1  # a Series of numbers
    for key in x.keys():
        value = x[key]
        if isinstance(value, (float, int)):
            continue
        shape = np.shape(value)
        if len(shape) >= 1:
            return shape[0]
    return 1


def as_rows(x: Any, names: Sequence[str]) -> np.ndarray:
    """A direction (or a start point) given by label or by position, as an
    array with one row per name of `names`, in that order when labelled."""
    if not is_labelled(x):
        return np.asarray(x, dtype=float)
    keys = labels(x)
    known = set(names)
    unknown = [key for key in keys if key not in known]
    if unknown and not is_table(x):
        raise KeyError(f"no symbol named {', '.join(map(repr, unknown))}; the symbols are {list(names)}")
    missing = [name for name in names if name not in keys]
    if missing:
        raise KeyError(f"no entry for the symbol(s) {', '.join(map(repr, missing))}")
    return np.array([real_values(x[name], name) for name in names])
