"""NumPy's names for models: arrays of expressions with NumPy's semantics.

Import it in place of NumPy inside a model (`import vek.numpy as vnp`, or
run code written for `np` with `np` bound to it). Each function takes what
its NumPy namesake takes, NumPy arrays of numbers and object arrays of
`vek.Expression`s alike, broadcasts and reduces along axes as NumPy does,
and returns an object array of expressions (an `Expression` where NumPy
gives a scalar). Each array operation is one call into the engine, which
loops over the elements; NumPy's own object-array loops would make one
Python call per element.

Where no operand holds an expression, the function is NumPy's, so
constants (`vnp.sqrt(2.0)`, `vnp.arange(n)`) stay plain numbers. Names
this module does not define (`pi`, `arange`, `zeros`, `concatenate`, ...)
are NumPy's.

Meanings that differ from NumPy on floats:

- comparisons give the numbers 1.0 and 0.0, not booleans, and `where` is
  `vek.select`: a NaN condition counts as true, as `bool(nan)` does;
- `maximum` and `minimum` of two equal zeros give +0.0 and -0.0 whatever
  their order; their derivative at a tie is split half and half;
- `floor`, `ceil`, `trunc`, `rint`/`round` have derivative 0 everywhere;
- sums, products and dot products add left to right, as NumPy does for
  object arrays (NumPy adds float arrays pairwise, so sums of many floats
  may differ from it in the last bits);
- `x ** n` with a constant integer `n` (|n| <= 32) is evaluated as
  products, which may differ from NumPy's `pow` in the last bits.

>>> import numpy as np, vek, vek.numpy as vnp
>>> def rosenbrock():
...     x = vnp.asarray(vek.symbols("x", 4))
...     return vnp.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)
>>> f = vek.equation(rosenbrock)
>>> f(np.ones(4)), f.gradient(np.zeros(4)).tolist()
(0.0, [-2.0, -2.0, -2.0, 0.0])
"""

import builtins
import math
from typing import Any

import numpy as _np

import _vek

Expression = _vek.Expression

# ---------------------------------------------------------------------------
# Operands


def _symbolic(x: Any) -> bool:
    """True for an Expression or an array that may hold expressions."""
    return isinstance(x, (Expression, ExpressionArray)) or (isinstance(x, _np.ndarray) and x.dtype == object)


class ExpressionArray:
    """An array of expressions with NumPy's shapes, indexing and
    broadcasting, held as the node ids of one arena (`numpy.int64`), so
    that an array operation makes no Python object per element.

    Its operators, NumPy's ufuncs on it (`x > 0`, `np.sin(x)`), NumPy's
    functions that `vek.numpy` has (`np.sum(x, axis=0)`) and `@` run in the
    engine, one call per operation. Indexing gives an `Expression` or an
    `ExpressionArray`; `np.asarray(x)` gives an object array of Expressions,
    which every other NumPy function receives.

    >>> import vek, vek.numpy as vnp
    >>> def model():
    ...     x = vnp.asarray(vek.symbols("x", 3))
    ...     y = x[1:] * x[:-1]
    ...     return [y.shape == (2,), type(y[0]).__name__ == "Expression"]
    >>> vek.equation(model)([1.0, 2.0, 3.0]).tolist()
    [1.0, 1.0]
    """

    __slots__ = ("_ids", "_owner")
    __array_priority__ = 1000.0

    def __init__(self, ids: _np.ndarray, owner: Expression):
        """Internal: made by `asarray` and the operations."""
        self._ids = ids
        self._owner = owner

    # ---- shape, as NumPy's

    shape = property(lambda self: self._ids.shape, doc="The array's shape.")
    ndim = property(lambda self: self._ids.ndim, doc="The number of dimensions.")
    size = property(lambda self: self._ids.size, doc="The number of elements.")
    dtype = property(lambda self: _np.dtype(object), doc="object: the elements are Expressions.")
    T = property(lambda self: ExpressionArray(self._ids.T, self._owner), doc="The transpose.")

    def __len__(self) -> int:
        return len(self._ids)

    def __iter__(self):
        if self._ids.ndim == 0:
            raise TypeError("iteration over a 0-d array")
        return (self[i] for i in range(len(self._ids)))

    def __getitem__(self, key: Any) -> Any:
        return _wrap(self._ids[key], self._owner)

    def __setitem__(self, key: Any, value: Any) -> None:
        value = asarray(value)
        if isinstance(value, ExpressionArray):
            self._ids[key] = value._ids
            return
        objects = _np.asarray(value, dtype=object)
        _, ids = _vek._node_ids(objects.reshape(-1), self._owner)
        self._ids[key] = ids.reshape(objects.shape)

    def _same(self, ids: _np.ndarray) -> "ExpressionArray":
        return ExpressionArray(ids, self._owner)

    def reshape(self, *shape: Any, **kwargs: Any) -> "ExpressionArray":
        """The same expressions in another shape, as NumPy's `reshape`."""
        return self._same(self._ids.reshape(*shape, **kwargs))

    def transpose(self, *axes: Any) -> "ExpressionArray":
        """The axes reversed or permuted, as NumPy's `transpose`."""
        return self._same(self._ids.transpose(*axes))

    def swapaxes(self, a: int, b: int) -> "ExpressionArray":
        """Two axes exchanged, as NumPy's `swapaxes`."""
        return self._same(self._ids.swapaxes(a, b))

    def squeeze(self, axis: Any = None) -> "ExpressionArray":
        """Axes of length one removed, as NumPy's `squeeze`."""
        return self._same(self._ids.squeeze(axis))

    def ravel(self) -> "ExpressionArray":
        """The expressions as a flat array in C order."""
        return self._same(self._ids.ravel())

    def flatten(self) -> "ExpressionArray":
        """The expressions as a flat array in C order (a copy)."""
        return self._same(self._ids.flatten())

    def copy(self) -> "ExpressionArray":
        """A copy, whose items may be set without changing this array."""
        return self._same(self._ids.copy())

    # ---- conversions

    def __array__(self, dtype: Any = None, copy: Any = None) -> _np.ndarray:
        objects = _vek._node_expressions(self._owner, self._ids.reshape(-1)).reshape(self._ids.shape)
        return objects if dtype in (None, object) else objects.astype(dtype)

    def tolist(self) -> Any:
        """Nested lists of Expressions, as NumPy's `tolist`."""
        return self.__array__().tolist()

    def __repr__(self) -> str:
        return f"ExpressionArray({self.__array__()!r})"

    def __bool__(self) -> bool:
        raise TypeError("the truth value of an array of expressions is ambiguous; use vek.numpy.where")

    def __float__(self) -> float:
        raise TypeError("float() of an array of expressions: its values exist only at a point")

    __int__ = __index__ = __float__

    # ---- NumPy's protocols

    def __array_ufunc__(self, ufunc: Any, method: str, *inputs: Any, **kwargs: Any) -> Any:
        return _dispatch_ufunc(ufunc, method, inputs, kwargs)

    def __array_function__(self, func: Any, types: Any, args: tuple, kwargs: dict) -> Any:
        ours = globals().get(func.__name__)
        if func.__name__ in _FUNCTIONS and func is getattr(_np, func.__name__, None):
            return ours(*args, **kwargs)
        # Any other NumPy function gets object arrays of the expressions.
        return func(*_as_objects(args), **_as_objects(kwargs))

    # ---- operators and methods

    def __neg__(self) -> Any:
        return negative(self)  # noqa: F821

    def __pos__(self) -> Any:
        return self

    def __abs__(self) -> Any:
        return absolute(self)  # noqa: F821

    def __matmul__(self, other: Any) -> Any:
        return matmul(self, other)

    def __rmatmul__(self, other: Any) -> Any:
        return matmul(other, self)

    def sum(self, axis: Any = None, keepdims: bool = False) -> Any:
        """`vek.numpy.sum` of the array."""
        return sum(self, axis, keepdims)

    def prod(self, axis: Any = None, keepdims: bool = False) -> Any:
        """`vek.numpy.prod` of the array."""
        return prod(self, axis, keepdims)

    def max(self, axis: Any = None, keepdims: bool = False) -> Any:
        """`vek.numpy.max` of the array."""
        return max(self, axis, keepdims)

    def min(self, axis: Any = None, keepdims: bool = False) -> Any:
        """`vek.numpy.min` of the array."""
        return min(self, axis, keepdims)

    def mean(self, axis: Any = None, keepdims: bool = False) -> Any:
        """`vek.numpy.mean` of the array."""
        return mean(self, axis, keepdims)

    def cumsum(self, axis: Any = None) -> Any:
        """`vek.numpy.cumsum` of the array."""
        return cumsum(self, axis)

    def cumprod(self, axis: Any = None) -> Any:
        """`vek.numpy.cumprod` of the array."""
        return cumprod(self, axis)

    def dot(self, other: Any) -> Any:
        """`vek.numpy.dot` of the array and `other`."""
        return dot(self, other)

    def round(self, decimals: int = 0) -> Any:
        """`vek.numpy.round` of the array."""
        return round(self, decimals)

    def clip(self, a_min: Any = None, a_max: Any = None) -> Any:
        """`vek.numpy.clip` of the array."""
        return clip(self, a_min, a_max)


def _binary_operator(function_name: str, reflected: bool):
    def operator(self: ExpressionArray, other: Any) -> Any:
        function = globals()[function_name]
        return function(other, self) if reflected else function(self, other)

    return operator


for _method, _function in {
    "add": "add", "sub": "subtract", "mul": "multiply", "truediv": "divide", "pow": "power", "mod": "remainder",
}.items():
    setattr(ExpressionArray, f"__{_method}__", _binary_operator(_function, False))
    setattr(ExpressionArray, f"__r{_method}__", _binary_operator(_function, True))
for _method, _function in {
    "lt": "less", "le": "less_equal", "gt": "greater", "ge": "greater_equal", "eq": "equal", "ne": "not_equal",
}.items():
    setattr(ExpressionArray, f"__{_method}__", _binary_operator(_function, False))
del _method, _function
ExpressionArray.__hash__ = None


def _wrap(ids: Any, owner: Expression) -> Any:
    """Node ids as an ExpressionArray, or one id as its Expression."""
    if isinstance(ids, _np.ndarray) and ids.ndim > 0:
        return ExpressionArray(ids, owner)
    return _vek._node_expression(owner, int(ids))


def _as_objects(x: Any) -> Any:
    """x with every ExpressionArray in it (also in lists, tuples, dicts) an object array."""
    if isinstance(x, ExpressionArray):
        return x.__array__()
    if isinstance(x, (list, tuple)):
        return type(x)(_as_objects(v) for v in x)
    if isinstance(x, dict):
        return {k: _as_objects(v) for k, v in x.items()}
    return x


def asarray(a: Any, dtype: Any = None) -> Any:
    """`a` as an array: an `ExpressionArray` when it holds expressions (an
    Expression alone becomes a 0-d one), else NumPy's `asarray`.

    >>> import vek, vek.numpy as vnp
    >>> def model():
    ...     x = vnp.asarray(vek.symbols("x", 3))
    ...     return vnp.sum(x * [1.0, 2.0, 3.0])
    >>> vek.equation(model).gradient([0.0, 0.0, 0.0]).tolist()
    [1.0, 2.0, 3.0]
    """
    if isinstance(a, ExpressionArray) and dtype in (None, object):
        return a
    objects = _np.asarray(_as_objects(a), dtype=dtype)
    if objects.dtype != object:
        return objects
    owner, ids = _vek._node_ids(objects.reshape(-1))
    # Without an expression of an equation, the numbers (bare literals too).
    return ids.reshape(objects.shape) if owner is None else ExpressionArray(ids.reshape(objects.shape), owner)


array = asarray


def symbols(name: str, count: int) -> Any:
    """`vek.symbols(name, count)` as an `ExpressionArray`, made in one engine
    call (no Python object per symbol). Call it inside a model.

    >>> import numpy as np, vek, vek.numpy as vnp
    >>> f = vek.equation(lambda: vnp.sum(vnp.symbols("x", 12) ** 2))
    >>> f.symbols[:2], f.gradient(np.ones(12))[:2].tolist()
    (['x00', 'x01'], [2.0, 2.0])
    """
    if count < 0:
        raise ValueError(f"symbols: count must be at least 0, got {count}")
    owner, ids = _vek._symbol_nodes(name, count)
    return ExpressionArray(ids, owner) if owner is not None else _np.zeros(0)


def _operand(x: Any) -> tuple:
    """(owner or None, what the engine reads): node ids or float64 numbers as
    arrays, an Expression or a number as it is."""
    if isinstance(x, ExpressionArray):
        return x._owner, x._ids
    if isinstance(x, (float, int)):
        return None, float(x)
    if isinstance(x, Expression):
        owner, value = _vek._node_ids(_np.array([x], dtype=object))
        return (owner, x) if owner is not None else (None, float(value[0]))
    a = asarray(x)
    if isinstance(a, ExpressionArray):
        return a._owner, a._ids
    return None, a.astype(_np.float64) if a.ndim else float(a)


# The engine's operations on numbers alone (the inner steps of composites
# on constant operands): NumPy's namesakes.
_NUMERIC = {
    "neg": _np.negative, "add": _np.add, "mul": _np.multiply, "div": _np.divide, "pow": _np.power,
    "max": _np.maximum, "min": _np.minimum, "abs": _np.absolute, "round": _np.rint, "mod": _np.remainder,
    "lt": lambda a, b: _np.less(a, b) * 1.0, "le": lambda a, b: _np.less_equal(a, b) * 1.0,
    "select": lambda c, t, f: _np.where((_np.asarray(c) != 0) | _np.isnan(c), t, f),
}


def _numeric(op: str, *values: Any) -> Any:
    function = _NUMERIC.get(op)
    if function is None:
        name = next(n for n, o in {**_ONE_OPERAND, **_TWO_OPERANDS}.items() if o == op)
        function = getattr(_np, name)
    return function(*values)


def _flat(a: Any, shape: tuple) -> Any:
    if not isinstance(a, _np.ndarray):
        return a
    return _np.ascontiguousarray(_np.broadcast_to(a, shape)).reshape(-1)


def _apply(op: str, *args: Any) -> Any:
    """The operation `op` of the engine on each position of the broadcast operands."""
    owners, values = zip(*(_operand(a) for a in args))
    owner = next((o for o in owners if o is not None), None)
    if owner is None:
        return _numeric(op, *values)
    shape = _np.broadcast_shapes(*(v.shape for v in values if isinstance(v, _np.ndarray)))
    ids = _vek._nodes_apply(op, owner, *(_flat(v, shape) for v in values))
    return _wrap(ids.reshape(shape), owner)


def _holds_expressions(args: tuple) -> bool:
    return builtins.any(_symbolic(a) or (isinstance(a, (list, tuple)) and _symbolic(asarray(a))) for a in args)


def _composite(numpy_function: Any, build: Any, doc: str):
    """NumPy's function where no operand holds an expression, else `build`."""

    def function(*args: Any) -> Any:
        if not _holds_expressions(args):
            return numpy_function(*args)
        return build(*args)

    function.__name__ = function.__qualname__ = numpy_function.__name__
    function.__doc__ = doc
    return function


def _elementwise(op: str, numpy_function: Any, doc: str):
    """NumPy's function, or the engine's operation `op` at each position."""
    return _composite(numpy_function, lambda *args: _apply(op, *args), doc)


_ONE_OPERAND = {
    "negative": "neg",
    "absolute": "abs",
    "fabs": "abs",
    "sign": "sign",
    "sqrt": "sqrt",
    "cbrt": "cbrt",
    "exp": "exp",
    "exp2": "exp2",
    "expm1": "expm1",
    "log": "log",
    "log2": "log2",
    "log10": "log10",
    "log1p": "log1p",
    "sin": "sin",
    "cos": "cos",
    "tan": "tan",
    "arcsin": "asin",
    "arccos": "acos",
    "arctan": "atan",
    "sinh": "sinh",
    "cosh": "cosh",
    "tanh": "tanh",
    "arcsinh": "asinh",
    "arccosh": "acosh",
    "arctanh": "atanh",
    "floor": "floor",
    "ceil": "ceil",
    "trunc": "trunc",
    "rint": "round",
}

_TWO_OPERANDS = {
    "add": "add",
    "multiply": "mul",
    "divide": "div",
    "true_divide": "div",
    "power": "pow",
    "arctan2": "atan2",
    "hypot": "hypot",
    "maximum": "max",
    "minimum": "min",
    "fmod": "fmod",
    "remainder": "mod",
    "mod": "mod",
    "less": "lt",
    "less_equal": "le",
}

for _name, _op in {**_ONE_OPERAND, **_TWO_OPERANDS}.items():
    globals()[_name] = _elementwise(_op, getattr(_np, _name), f"NumPy's `{_name}` on expressions: the engine's `{_op}`.")
del _name, _op


def _subtract(a: Any, b: Any) -> Any:
    return _apply("add", a, _apply("neg", b))


def _greater(a: Any, b: Any) -> Any:
    return _apply("lt", b, a)


def _greater_equal(a: Any, b: Any) -> Any:
    return _apply("le", b, a)


def _equal(a: Any, b: Any) -> Any:
    # Both orders of <=, as the Expression's == builds it.
    return _apply("mul", _apply("le", a, b), _apply("le", b, a))


def _not_equal(a: Any, b: Any) -> Any:
    return _apply("add", 1.0, _apply("neg", _equal(a, b)))


def _is_nan(a: Any) -> Any:
    return _not_equal(a, a)


def _fmax(a: Any, b: Any) -> Any:
    # NaN only where both are: a NaN operand gives way to the other.
    return _apply("select", _is_nan(a), b, _apply("select", _is_nan(b), a, _apply("max", a, b)))


def _fmin(a: Any, b: Any) -> Any:
    return _apply("select", _is_nan(a), b, _apply("select", _is_nan(b), a, _apply("min", a, b)))


subtract = _composite(_np.subtract, _subtract, "NumPy's `subtract`: a + (-b).")
greater = _composite(_np.greater, _greater, "NumPy's `greater`: b < a, 1.0 or 0.0.")
greater_equal = _composite(_np.greater_equal, _greater_equal, "NumPy's `greater_equal`: b <= a, 1.0 or 0.0.")
equal = _composite(_np.equal, _equal, "NumPy's `equal`: (a <= b) * (b <= a), 1.0 or 0.0.")
not_equal = _composite(_np.not_equal, _not_equal, "NumPy's `not_equal`: 1 - (a == b).")
isnan = _composite(_np.isnan, _is_nan, "NumPy's `isnan`: 1.0 where a != a.")
fmax = _composite(_np.fmax, _fmax, "NumPy's `fmax`: the larger operand, NaN only where both are.")
fmin = _composite(_np.fmin, _fmin, "NumPy's `fmin`: the smaller operand, NaN only where both are.")
positive = _composite(_np.positive, lambda a: a, "NumPy's `positive`: the operand itself.")
square = _composite(_np.square, lambda a: _apply("mul", a, a), "NumPy's `square`: a * a.")
reciprocal = _composite(_np.reciprocal, lambda a: _apply("div", 1.0, a), "NumPy's `reciprocal`: 1 / a.")
deg2rad = radians = _composite(_np.deg2rad, lambda a: _apply("mul", a, math.pi / 180.0), "Degrees to radians.")
rad2deg = degrees = _composite(_np.rad2deg, lambda a: _apply("mul", a, 180.0 / math.pi), "Radians to degrees.")
abs = absolute  # noqa: F821 - made by the loop above
fix = trunc  # noqa: F821


def where(condition: Any, x: Any, y: Any) -> Any:
    """`x` where `condition` is non-zero (or NaN), else `y`: `vek.select`
    at each position of the broadcast operands.

    >>> import vek, vek.numpy as vnp
    >>> def model():
    ...     x = vnp.asarray(vek.symbols("x", 2))
    ...     return list(vnp.where(x > 0, x, -2 * x))
    >>> vek.equation(model)([-1.0, 3.0]).tolist()
    [2.0, 3.0]
    """
    if not builtins.any(_symbolic(asarray(a)) for a in (condition, x, y)):
        return _np.where(condition, x, y)
    return _apply("select", condition, x, y)


def clip(a: Any, a_min: Any, a_max: Any) -> Any:
    """`minimum(maximum(a, a_min), a_max)`, as NumPy clips; None leaves that side open."""
    if not builtins.any(_symbolic(asarray(v)) for v in (a, a_min, a_max) if v is not None):
        return _np.clip(a, a_min, a_max)
    if a_min is not None:
        a = maximum(a, a_min)  # noqa: F821
    return a if a_max is None else minimum(a, a_max)  # noqa: F821


def round(a: Any, decimals: int = 0) -> Any:
    """Rounded to `decimals` digits, halves to even, as NumPy rounds: scaled
    by a power of ten, rounded, scaled back."""
    if not _symbolic(asarray(a)):
        return _np.round(a, decimals)
    if decimals == 0:
        return _apply("round", a)
    scale = 10.0 ** builtins.abs(decimals)
    if decimals > 0:
        return _apply("div", _apply("round", _apply("mul", a, scale)), scale)
    return _apply("mul", _apply("round", _apply("div", a, scale)), scale)


around = round


# ---------------------------------------------------------------------------
# Reductions


def _keep_dims(result: Any, a: Any, axis: Any) -> Any:
    axes = range(a.ndim) if axis is None else _normalize_axes(axis, a.ndim)
    shape = [1 if d in axes else a.shape[d] for d in range(a.ndim)]
    return asarray(result).reshape(shape)


def _normalize_axes(axis: Any, ndim: int) -> tuple:
    axes = (axis,) if isinstance(axis, (int, _np.integer)) else tuple(axis)
    out = []
    for d in axes:
        if not -ndim <= d < ndim:
            raise _np.exceptions.AxisError(d, ndim)
        out.append(d % ndim)
    return tuple(out)


def _constants(owner: Expression, value: float, shape: tuple) -> Any:
    _, ids = _vek._node_ids(_np.full(math.prod(shape), value, dtype=object), owner)
    return _wrap(ids.reshape(shape), owner)


def _reduce(op: str, a: Any, axis: Any, keepdims: bool, empty: Any) -> Any:
    a = asarray(a)
    axes = tuple(range(a.ndim)) if axis is None else _normalize_axes(axis, a.ndim)
    kept = [d for d in range(a.ndim) if d not in axes]
    shape = tuple(a.shape[d] for d in kept)
    length = math.prod(a.shape[d] for d in axes)
    if length == 0:
        if empty is None:
            raise ValueError(f"zero-size array to reduction operation {op} which has no identity")
        result = _constants(a._owner, empty, shape)
    else:
        flat = _np.ascontiguousarray(_np.transpose(a._ids, kept + list(axes))).reshape(-1)
        result = _wrap(_vek._nodes_fold(op, a._owner, flat, length).reshape(shape), a._owner)
    return _keep_dims(result, a, axis) if keepdims else result


def _reduction(name: str, op: str, empty: Any, numpy_function: Any, doc: str):
    def function(a: Any, axis: Any = None, keepdims: bool = False) -> Any:
        if not _symbolic(asarray(a)):
            return numpy_function(a, axis=axis, keepdims=keepdims)
        return _reduce(op, a, axis, keepdims, empty)

    function.__name__ = function.__qualname__ = name
    function.__doc__ = doc
    return function


sum = _reduction("sum", "add", 0.0, _np.sum, "NumPy's `sum`: added left to right along `axis` (all axes for None).")
prod = _reduction("prod", "mul", 1.0, _np.prod, "NumPy's `prod`: multiplied left to right along `axis`.")
max = amax = _reduction("max", "max", None, _np.max, "NumPy's `max`: the engine's `max` folded along `axis`.")
min = amin = _reduction("min", "min", None, _np.min, "NumPy's `min`: the engine's `min` folded along `axis`.")


def mean(a: Any, axis: Any = None, keepdims: bool = False) -> Any:
    """NumPy's `mean`: the sum along `axis` divided by the count."""
    a = asarray(a)
    if not _symbolic(a):
        return _np.mean(a, axis=axis, keepdims=keepdims)
    axes = tuple(range(a.ndim)) if axis is None else _normalize_axes(axis, a.ndim)
    count = math.prod(a.shape[d] for d in axes)
    return divide(sum(a, axis, keepdims), float(count))  # noqa: F821


def _accumulation(name: str, op: str, numpy_function: Any, doc: str):
    def function(a: Any, axis: Any = None) -> Any:
        a = asarray(a)
        if not _symbolic(a):
            return numpy_function(a, axis=axis)
        if axis is None:
            a, axis = a.reshape(-1), 0
        (axis,) = _normalize_axes(axis, a.ndim)
        if a.shape[axis] == 0:
            return a
        moved = _np.ascontiguousarray(_np.moveaxis(a._ids, axis, -1))
        out = _vek._nodes_fold(op, a._owner, moved.reshape(-1), a.shape[axis], True).reshape(moved.shape)
        return ExpressionArray(_np.moveaxis(out, -1, axis), a._owner)

    function.__name__ = function.__qualname__ = name
    function.__doc__ = doc
    return function


cumsum = _accumulation("cumsum", "add", _np.cumsum, "NumPy's `cumsum`: every partial sum along `axis`.")
cumprod = _accumulation("cumprod", "mul", _np.cumprod, "NumPy's `cumprod`: every partial product along `axis`.")


def diff(a: Any, n: int = 1, axis: int = -1) -> Any:
    """NumPy's `diff`: differences of neighbours along `axis`, `n` times."""
    a = asarray(a)
    if not _symbolic(a):
        return _np.diff(a, n=n, axis=axis)
    for _ in range(n):
        upper = [slice(None)] * a.ndim
        lower = [slice(None)] * a.ndim
        upper[axis], lower[axis] = slice(1, None), slice(None, -1)
        a = asarray(subtract(a[tuple(upper)], a[tuple(lower)]))
    return a


# ---------------------------------------------------------------------------
# Products


def matmul(a: Any, b: Any) -> Any:
    """NumPy's `matmul` (`@`) for vectors and matrices: each entry a sum of
    products added left to right."""
    a, b = asarray(a), asarray(b)
    if not (_symbolic(a) or _symbolic(b)):
        return _np.matmul(a, b)
    if a.ndim == 0 or b.ndim == 0:
        raise ValueError("matmul: an operand is a scalar; use multiply or *")
    if a.ndim > 2 or b.ndim > 2:
        raise ValueError("matmul of expressions takes vectors and matrices (at most 2 dimensions)")
    (owner_a, left), (owner_b, right) = _operand(a), _operand(b)
    owner = owner_a if owner_a is not None else owner_b
    left = left if a.ndim == 2 else left.reshape(1, -1)
    right = right if b.ndim == 2 else right.reshape(-1, 1)
    m, k = left.shape
    k2, n = right.shape
    if k != k2:
        raise ValueError(f"matmul: shapes {a.shape} and {b.shape} do not align")
    shape = (m, n) if a.ndim == 2 and b.ndim == 2 else (m,) if a.ndim == 2 else (n,) if b.ndim == 2 else ()
    if k == 0:
        return _constants(owner, 0.0, shape)
    flat = lambda x: _np.ascontiguousarray(x).reshape(-1)  # noqa: E731
    return _wrap(_vek._nodes_matmul(owner, flat(left), flat(right), m, k, n).reshape(shape), owner)


def dot(a: Any, b: Any) -> Any:
    """NumPy's `dot`: `multiply` when an operand is a scalar, else `matmul`."""
    a, b = asarray(a), asarray(b)
    if not (_symbolic(a) or _symbolic(b)):
        return _np.dot(a, b)
    if a.ndim == 0 or b.ndim == 0:
        return multiply(a, b)  # noqa: F821
    return matmul(a, b)


def inner(a: Any, b: Any) -> Any:
    """NumPy's `inner` for vectors: the dot product."""
    return dot(a, b)


def outer(a: Any, b: Any) -> Any:
    """NumPy's `outer`: a[i] * b[j] of the flattened operands."""
    a, b = asarray(a).reshape(-1), asarray(b).reshape(-1)
    if not (_symbolic(a) or _symbolic(b)):
        return _np.outer(a, b)
    return multiply(a[:, None], b[None, :])  # noqa: F821


class linalg:
    """The part of `numpy.linalg` a model uses."""

    @staticmethod
    def norm(x: Any, ord: Any = None) -> Any:
        """The 2-norm of a vector (`ord` None or 2): sqrt of the dot product with itself."""
        x = asarray(x)
        if not _symbolic(x):
            return _np.linalg.norm(x, ord)
        if ord not in (None, 2) or x.ndim > 1:
            raise ValueError("norm of expressions: only the 2-norm of a vector")
        return sqrt(dot(x, x))  # noqa: F821


# ---------------------------------------------------------------------------
# NumPy's ufuncs on an Expression


# NumPy's functions that an ExpressionArray hands to vek.numpy's namesakes.
_FUNCTIONS = {"sum", "prod", "max", "min", "amax", "amin", "mean", "cumsum", "cumprod", "diff", "dot", "matmul",
              "inner", "outer", "where", "clip", "round", "around", "asarray", "array"}


def _ufunc_table() -> dict:
    table = {name: globals()[name] for name in {**_ONE_OPERAND, **_TWO_OPERANDS}}
    for name in ("subtract", "greater", "greater_equal", "equal", "not_equal", "isnan", "fmax", "fmin",
                 "positive", "square", "reciprocal", "deg2rad", "rad2deg", "radians", "degrees"):
        table[name] = globals()[name]
    return table


_UFUNCS = _ufunc_table()


# ufunc.reduce and ufunc.accumulate (what ndarray.sum, .max, .cumsum call).
_REDUCE = {"add": "sum", "multiply": "prod", "maximum": "max", "minimum": "min"}
_ACCUMULATE = {"add": "cumsum", "multiply": "cumprod"}


def _dispatch_ufunc(ufunc: Any, method: str, inputs: tuple, kwargs: dict) -> Any:
    name = ufunc.__name__
    if kwargs.get("out") is not None or kwargs.get("where", True) is not True:
        raise TypeError(f"NumPy's {name} on expressions takes no out= or where=")
    if kwargs.get("initial", _np._NoValue) is not _np._NoValue:
        raise TypeError(f"NumPy's {name}.{method} on expressions takes no initial=")
    if method == "__call__":
        if name == "matmul":
            return matmul(*inputs)
        function = _UFUNCS.get(name)
        if function is None:
            raise TypeError(f"NumPy's ufunc {name!r} has no vek operation")
        return function(*inputs)
    if method == "reduce" and name in _REDUCE:
        axis = kwargs.get("axis", 0)
        return globals()[_REDUCE[name]](inputs[0], axis=axis, keepdims=kwargs.get("keepdims", False))
    if method == "accumulate" and name in _ACCUMULATE:
        return globals()[_ACCUMULATE[name]](inputs[0], axis=kwargs.get("axis", 0))
    raise TypeError(f"NumPy's {name}.{method} is not supported on expressions")


def array_ufunc(self: Expression, ufunc: Any, method: str, *inputs: Any, **kwargs: Any) -> Any:
    """Expression.__array_ufunc__: NumPy's ufuncs called on an Expression
    (alone or with arrays) become the engine's operations."""
    return _dispatch_ufunc(ufunc, method, inputs, kwargs)


def __getattr__(name: str) -> Any:
    # Everything else is NumPy's own: constants, array creation, shapes.
    return getattr(_np, name)
