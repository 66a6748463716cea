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
    return isinstance(x, Expression) or (isinstance(x, _np.ndarray) and x.dtype == object)


class ExpressionArray(_np.ndarray):
    """An object array of expressions whose operators, NumPy ufuncs and
    reductions (`x > 0`, `np.sin(x)`, `x.sum(axis=0)`, `a @ x`) run in the
    engine, one call per array operation. `asarray` makes one of any array
    that holds expressions; indexing it gives expressions or such arrays."""

    def __array_ufunc__(self, ufunc: Any, method: str, *inputs: Any, **kwargs: Any) -> Any:
        return _dispatch_ufunc(ufunc, method, inputs, kwargs)


def asarray(a: Any, dtype: Any = None) -> _np.ndarray:
    """`a` as a NumPy array: an `ExpressionArray` when it holds expressions
    (an Expression alone becomes a 0-d one), else NumPy's `asarray`.

    >>> import vek, vek.numpy as vnp
    >>> def model():
    ...     x = vnp.asarray(vek.symbols("x", 3))
    ...     return vnp.sum(x * [1.0, 2.0, 3.0])
    >>> vek.equation(model).gradient([0.0, 0.0, 0.0]).tolist()
    [1.0, 2.0, 3.0]
    """
    if isinstance(a, Expression):
        out = _np.empty((), dtype=object)
        out[()] = a
        return out.view(ExpressionArray)
    if type(a) is ExpressionArray and dtype is None:
        return a
    out = _np.asarray(a) if dtype is None else _np.asarray(a, dtype=dtype)
    return out.view(ExpressionArray) if out.dtype == object else out


array = asarray


def _operand(x: Any) -> Any:
    """An Expression or number as it is; anything else as an array."""
    if isinstance(x, (Expression, float, int)):
        return x
    return asarray(x)


def _flat(a: Any, shape: tuple) -> Any:
    """What the engine reads for one operand of an operation of `shape`: a
    scalar as it is, an array broadcast to `shape` as a flat object array."""
    if not isinstance(a, _np.ndarray):
        return a
    if a.ndim == 0:
        return a[()]
    if a.shape != shape:
        a = _np.broadcast_to(a, shape)
    if a.dtype != object:
        a = a.astype(object)
    return _np.ascontiguousarray(a).reshape(-1)


def _result(flat: _np.ndarray, shape: tuple) -> Any:
    return flat[0] if shape == () else flat.reshape(shape).view(ExpressionArray)


def _apply(op: str, *args: Any) -> Any:
    """The operation `op` of the engine on each position of the broadcast operands."""
    args = tuple(_operand(a) for a in args)
    shape = _np.broadcast_shapes(*(a.shape for a in args if isinstance(a, _np.ndarray)))
    return _result(_vek._array_apply(op, *(_flat(a, shape) for a in args)), shape)


# ---------------------------------------------------------------------------
# Element-wise functions


def _holds_expressions(args: tuple) -> bool:
    return builtins.any(_symbolic(a) or (isinstance(a, (list, tuple)) and _symbolic(asarray(a))) for a in args)


def _composite(numpy_function: Any, build: Any, doc: str):
    """NumPy's function where no operand holds an expression, else `build`
    on the operands as arrays (Expressions and numbers as they are)."""

    def function(*args: Any) -> Any:
        if not _holds_expressions(args):
            return numpy_function(*args)
        return build(*(_operand(a) for a in args))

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


def _keep_dims(result: Any, a: _np.ndarray, axis: Any) -> Any:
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


def _reduce(op: str, a: Any, axis: Any, keepdims: bool, empty: Any) -> Any:
    a = asarray(a)
    axes = tuple(range(a.ndim)) if axis is None else _normalize_axes(axis, a.ndim)
    kept = [d for d in range(a.ndim) if d not in axes]
    shape = tuple(a.shape[d] for d in kept)
    length = math.prod(a.shape[d] for d in axes)
    if length == 0:
        if empty is None:
            raise ValueError(f"zero-size array to reduction operation {op} which has no identity")
        result = _np.full(shape, empty, dtype=object).view(ExpressionArray) if shape else empty
    else:
        flat = _np.ascontiguousarray(_np.transpose(a, kept + list(axes)), dtype=object).reshape(-1)
        result = _result(_vek._array_fold(op, flat, length), shape)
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
            return a.astype(object).view(ExpressionArray)
        moved = _np.ascontiguousarray(_np.moveaxis(a, axis, -1), dtype=object)
        out = _vek._array_fold(op, moved.reshape(-1), a.shape[axis], True).reshape(moved.shape)
        return _np.moveaxis(out, -1, axis).view(ExpressionArray)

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
    left = a if a.ndim == 2 else a.reshape(1, -1)
    right = b if b.ndim == 2 else b.reshape(-1, 1)
    m, k = left.shape
    k2, n = right.shape
    if k != k2:
        raise ValueError(f"matmul: shapes {a.shape} and {b.shape} do not align")
    flat = lambda x: _np.ascontiguousarray(x, dtype=object).reshape(-1)  # noqa: E731
    if k == 0:
        out = _np.full(m * n, 0.0, dtype=object).view(ExpressionArray)
    else:
        out = _vek._array_matmul(flat(left), flat(right), m, k, n)
    shape = (m, n) if a.ndim == 2 and b.ndim == 2 else (m,) if a.ndim == 2 else (n,) if b.ndim == 2 else ()
    return _result(out, shape)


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
