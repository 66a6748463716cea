"""vek: expression graphs with symbolic derivatives, for scientific Python.

`import vek` is all a user needs. Build a model from symbols, functions and
operators, make it a function with `vek.equation`, and ask for values and
derivatives at one point or at a batch of points:

>>> import vek
>>> def model():
...     x = vek.symbols("x", 3)
...     return sum((xi - 1) ** 2 for xi in x) + x[0] * x[2]
>>> f = vek.equation(model)
>>> f.symbols
['x0', 'x1', 'x2']
>>> f.gradient([1.0, 1.0, 1.0]).tolist()
[1.0, 0.0, 1.0]

Everything of the engine module `_vek` is here under the same name; its
`equation` and `load` return a `vek.Function`, which reads points by label
(dicts, pandas) or by position in a stated order, and serves single points
and batches with kernels built for each. `vek.jvp`, `vek.vjp` and `vek.hvp`
take the point first. `vek.scipy` (with `pip install vek[scipy]`) connects
functions to SciPy's optimisers.
"""

from _vek import (
    Backend,
    Call,
    Equation,
    Error,
    Expression,
    Level,
    SparseCall,
    VecLib,
    Want,
    __version__,
    abs,
    acos,
    acosh,
    add,
    asin,
    asinh,
    atan,
    atan2,
    atanh,
    cbrt,
    ceil,
    cos,
    cosh,
    div,
    erf,
    errc,
    exp,
    exp2,
    expm1,
    floor,
    fmod,
    get_num_threads,
    has_jit,
    has_opencl,
    hypot,
    log,
    log1p,
    log2,
    log10,
    max,
    min,
    mod,
    mul,
    neg,
    pow,
    round,
    select,
    set_num_threads,
    sign,
    sin,
    sinh,
    sqrt,
    tan,
    tanh,
    trunc,
    var,
)

from ._equation import equation, from_bytes, load
from ._function import Function, as_function
from ._products import hvp, jvp, vjp
from ._symbols import symbols
from .numpy import array_ufunc as _array_ufunc

# NumPy's ufuncs on an Expression (np.sin(x), np.maximum(x, 0), an array of
# numbers times an expression) become the engine's operations.
Expression.__array_ufunc__ = _array_ufunc

__all__ = [
    # the engine module's names
    "Backend",
    "Call",
    "Equation",
    "Error",
    "Expression",
    "Level",
    "SparseCall",
    "VecLib",
    "Want",
    "__version__",
    "abs",
    "acos",
    "acosh",
    "add",
    "asin",
    "asinh",
    "atan",
    "atan2",
    "atanh",
    "cbrt",
    "ceil",
    "cos",
    "cosh",
    "div",
    "erf",
    "errc",
    "exp",
    "exp2",
    "expm1",
    "floor",
    "fmod",
    "get_num_threads",
    "has_jit",
    "has_opencl",
    "hypot",
    "log",
    "log10",
    "log1p",
    "log2",
    "max",
    "min",
    "mod",
    "mul",
    "neg",
    "pow",
    "round",
    "select",
    "set_num_threads",
    "sign",
    "sin",
    "sinh",
    "sqrt",
    "tan",
    "tanh",
    "trunc",
    "var",
    # vek's own
    "Function",
    "as_function",
    "equation",
    "from_bytes",
    "hvp",
    "jvp",
    "load",
    "symbols",
    "vjp",
]


def __getattr__(name: str):
    # vek.scipy is imported on first use: SciPy is an optional dependency.
    if name == "scipy":
        import importlib

        return importlib.import_module("vek.scipy")
    raise AttributeError(f"module 'vek' has no attribute {name!r}")
