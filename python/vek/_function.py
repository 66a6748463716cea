"""Function: an equation seen in the user's input order, reading labelled
points by name, each call served by the engine built for its width."""

from collections.abc import Sequence
from typing import Any

import numpy as np

import _vek

from ._engines import Engines
from ._extras import require
from ._points import as_rows, is_labelled, point_count
from ._sparse import sparse_hessian, sparse_jacobian

_Value = float | np.ndarray


class Function:
    """A differentiable function of a vector, made by `vek.equation`.

    It answers what a `vek.Equation` answers (values, gradients, Jacobians,
    Hessians, directional products) with three differences:

    - its input vector is in `symbols` order, which is the equation's name
      order unless `order=` stated another; gradients, Jacobian columns and
      Hessian rows and columns come back in the same order;
    - points may be labelled: a dict, a mapping or a pandas Series is read by
      name, and a pandas DataFrame gives one column per symbol and one point
      per row;
    - `jvp`, `vjp` and `hvp` take the point first, the direction or weights
      second.

    Arrays are NumPy's: one point is a vector of `arity` numbers, a batch an
    array of shape `(arity, npoints)`; results of a batch gain a last axis of
    `npoints`. A function of one symbol also takes a bare number as one
    point or direction (and one of one output a bare number as the weight
    of `vjp`); a 1-D array is one point whatever the arity, so `N` points of
    one symbol are an array of shape `(1, N)`.

    Functions pickle and deep-copy as their equation's graph-file bytes and
    configuration, never the model callable, so they go to worker processes.

    >>> import vek
    >>> f = vek.equation("x**2 * y", order=["y", "x"])
    >>> f.symbols, f.gradient([3.0, 2.0]).tolist()   # y = 3, x = 2
    (['y', 'x'], [4.0, 12.0])
    """

    __slots__ = ("_engines", "_order", "_symbols", "_to_engine", "_to_user", "_symbol_axis")

    def __init__(self, engines: Engines, order: Sequence[str] | None = None):
        """Internal: functions are made by `vek.equation`, `vek.load` and
        `Function.reordered`."""
        self._engines = engines
        self._order = None if order is None else list(order)
        self._symbols: list[str] | None = None
        self._to_engine = self._to_user = None
        self._symbol_axis = 0 if engines.one.outputs == 1 else 1
        if self._order is not None:
            self._set_order(self._order)

    def _set_order(self, order: list[str]) -> None:
        names = self._engines.one.symbols
        unknown = [n for n in order if n not in names]
        missing = [n for n in names if n not in order]
        problems = [f"unknown {unknown}"] if unknown else []
        problems += [f"missing {missing}"] if missing else []
        if not problems and len(order) != len(names):
            problems.append("a symbol named twice")
        if problems:
            raise ValueError("order must name every symbol of the equation once: " + "; ".join(problems))
        self._symbols = list(order)
        if order != names:
            position = {name: i for i, name in enumerate(order)}
            self._to_engine = np.array([position[name] for name in names])
            self._to_user = np.argsort(self._to_engine)

    def __reduce__(self) -> tuple:
        # Engines pickle as their equation's bytes; see Engines.__reduce__.
        return Function, (self._engines, self._order)

    # ---- shape of the function

    @property
    def symbols(self) -> list[str]:
        """The names of the input vector's entries, in its order."""
        if self._symbols is None:
            self._symbols = self._engines.one.symbols
        return list(self._symbols)

    @property
    def arity(self) -> int:
        """The number of symbols (entries of one point)."""
        return self._engines.one.arity

    @property
    def outputs(self) -> int:
        """The number of outputs."""
        return self._engines.one.outputs

    @property
    def backend(self) -> str | None:
        """`"adapt"`, `"compile"` or `"interpret"`; None for a function made
        from an engine equation, which keeps its own options."""
        return self._engines.backend

    @property
    def fast_math(self) -> bool | None:
        """Whether kernels call the vector maths library (within 4 ulp of
        libm); None for a function made from an engine equation."""
        return self._engines.fast_math

    @property
    def hessian_colors(self) -> int:
        """Colours of the Hessian's columns: the directions one Hessian sweep
        takes, a measure of its cost."""
        return self._engines.one.hessian_colors

    def for_points(self, npoints: int = 1) -> _vek.Equation:
        """The engine equation that serves calls of `npoints` points, in the
        equation's own (name) order, for `buffer`, `wait_for_kernel` and the
        other engine methods.

        >>> import vek
        >>> f = vek.equation("x * y")
        >>> f.for_points(1)._options.points, f.for_points(10_000)._options.points
        (1, 8)
        """
        return self._engines.for_points(npoints)

    def reordered(self, order: Sequence[str] | None) -> "Function":
        """The same function (sharing its engines) with the input vector in
        `order`; None gives the equation's name order.

        >>> import vek
        >>> vek.equation("a - b").reordered(["b", "a"])([1.0, 5.0])
        4.0
        """
        return Function(self._engines, order)

    def to_dot(self, all: bool = False) -> str:
        """The expression graph as Graphviz DOT text (see `Equation.to_dot`)."""
        return self._engines.one.to_dot(all)

    def save(self, path: Any) -> None:
        """Write the equation to a graph file; `vek.load` reads it back."""
        self._engines.one.save(path)

    def __repr__(self) -> str:
        outputs = self.outputs
        backend = f"backend {self.backend}" if self.backend is not None else "engine options"
        return (
            f"<vek.Function ({', '.join(self.symbols)}) -> {outputs} output{'s' if outputs != 1 else ''}; {backend}>"
        )

    # ---- conversions

    def _prepare(self, x: Any) -> tuple[_vek.Equation, Any]:
        """The engine for the point `x` and `x` in a form it reads."""
        if type(x) is not np.ndarray and is_labelled(x):
            return self._engines.for_points(point_count(x)), x
        x = self._as_array(x, self.arity)
        npoints = x.shape[1] if x.ndim == 2 else 1
        return self._engines.for_points(npoints), self._engine_rows(x)

    @staticmethod
    def _as_array(x: Any, rows: int) -> np.ndarray:
        """A positional point (direction, weights) as an array for the engine,
        which converts it and refuses anything but real numbers: NumPy's
        reading when that is numbers, else the objects as written (NumPy would
        read `[1.0, "2"]` as text throughout, and the refusal would name the
        wrong entry).

        A bare number is the one point of a function of one symbol (or the
        weight of one output). Every other shape keeps its meaning: a 1-D
        array is one point whatever its length, so a function of one symbol
        reads arrays as one of several symbols does."""
        array = np.asarray(x)
        if array.dtype.kind not in "biuf":
            array = np.asarray(x, dtype=object)
        return array.reshape(1) if array.ndim == 0 and rows == 1 else array

    def _engine_rows(self, x: np.ndarray) -> np.ndarray:
        """Rows in user order put in the engine's order. An array of the
        wrong shape is passed on as it is, for the engine to refuse."""
        if self._to_engine is not None and x.ndim in (1, 2) and x.shape[0] == len(self._to_engine):
            return x[self._to_engine]
        return x

    def _direction(self, v: Any) -> np.ndarray:
        if is_labelled(v):
            return self._engine_rows(as_rows(v, self.symbols))
        return self._engine_rows(self._as_array(v, self.arity))

    def _user_axes(self, a: np.ndarray, first: int, count: int = 1) -> np.ndarray:
        """`a` with its symbol axes (`count` of them from `first`) in user order."""
        if self._to_user is None:
            return a
        for axis in range(first, first + count):
            a = a.take(self._to_user, axis=axis)
        return a

    # ---- evaluation

    def __call__(self, x: Any, *, out: np.ndarray | None = None) -> _Value:
        """The outputs at `x`: a float for one output at one point, else an
        array of shape `(outputs,)`, `(npoints,)` or `(outputs, npoints)`.

        Every method takes `out=`: the array (a tuple of arrays, one per
        result, for methods with several; None for a fresh one) the results
        are written into and returned. Repeated calls over many points then
        reuse memory the process has already touched instead of allocating
        and faulting in fresh arrays, which can cost as much as the sweep.
        The arrays are float64, C-contiguous, of exactly the result's shape
        (a 0-d array for a lone float) and share no memory with `x`.

        >>> import vek, numpy as np
        >>> vek.equation("x * y")({"y": 2.0, "x": 5.0})
        10.0
        >>> f = vek.equation("x * y")
        >>> values = np.empty(3)
        >>> f(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), out=values) is values
        True
        """
        engine, x = self._prepare(x)
        return engine(x, **_given(out))

    def evaluate(self, x: Any, *, out: np.ndarray | None = None) -> _Value:
        """The same as calling the function."""
        return self(x, out=out)

    def _symbol_result(self, result: np.ndarray, out: np.ndarray | None, first: int, count: int = 1) -> np.ndarray:
        """A result with symbol axes, from the engine's order into the user's;
        when the engine wrote it into `out`, reordered in place there."""
        if self._to_user is None:
            return result
        ordered = self._user_axes(result, first, count)
        if out is None:
            return ordered
        out[...] = ordered
        return out

    def gradient(self, x: Any, *, out: np.ndarray | None = None) -> np.ndarray:
        """The gradient at `x`: shape `(arity,)` for one output, the Jacobian
        `(outputs, arity)` for several, with a last axis of `npoints` for a
        batch.

        >>> import vek
        >>> vek.equation("x**2 + 3*y").gradient([2.0, 0.0]).tolist()
        [4.0, 3.0]
        """
        engine, x = self._prepare(x)
        return self._symbol_result(engine.gradient(x, **_given(out)), out, self._symbol_axis)

    def jacobian(self, x: Any, *, out: tuple | None = None) -> tuple[_Value, np.ndarray]:
        """`(value, J)` at `x`, `J` shaped as `gradient` returns it.

        >>> import vek
        >>> value, J = vek.equation(["x * y", "x + y"]).jacobian([2.0, 3.0])
        >>> value.tolist(), J.tolist()
        ([6.0, 5.0], [[3.0, 2.0], [1.0, 1.0]])
        """
        engine, x = self._prepare(x)
        value_out, jac_out = _outs(out, 2)
        value, jac = engine.jacobian(x, **_given(None if out is None else (value_out, jac_out)))
        return value, self._symbol_result(jac, jac_out, self._symbol_axis)

    def hessian(self, x: Any, *, out: tuple | None = None) -> tuple[_Value, np.ndarray, np.ndarray]:
        """`(value, gradient, H)` at `x`: `H` of shape `(arity, arity)` for
        one output, `(outputs, arity, arity)` for several, with a last axis
        of `npoints` for a batch.

        >>> import vek
        >>> vek.equation("x**2 * y").hessian([1.0, 2.0])[2].tolist()
        [[4.0, 2.0], [2.0, 0.0]]
        """
        engine, x = self._prepare(x)
        value_out, grad_out, hess_out = _outs(out, 3)
        value, grad, hess = engine.hessian(
            x, **_given(None if out is None else (value_out, grad_out, hess_out))
        )
        axis = self._symbol_axis
        return value, self._symbol_result(grad, grad_out, axis), self._symbol_result(hess, hess_out, axis, 2)

    def sparse_jacobian(self, x: Any) -> tuple[_Value, Any]:
        """`(value, J)` at one point `x`, `J` a SciPy `csr_array` of shape
        `(outputs, arity)` (needs SciPy).

        >>> import vek
        >>> vek.equation(["x * y", "y"]).sparse_jacobian([2.0, 3.0])[1].nnz
        3
        """
        engine, x = self._prepare(x)
        value, jac = sparse_jacobian(engine, x)
        return value, self._user_sparse(jac, rows=False)

    def sparse_hessian(
        self, x: Any, *, weights: Any = None, triangle: str = "both", hessian_only: bool = False
    ) -> Any:
        """`(value, gradient, H)` of a one-output function at one point `x`,
        `H` a SciPy `csr_array` of shape `(arity, arity)` (needs SciPy).

        With `weights` (one per output), `H` is the Hessian of
        `sum(weights[i] * f_i)` for any number of outputs, from one sweep,
        and the second result is the Jacobian (a `csr_array` for several
        outputs, the gradient for one). `triangle` (`"lower"`, `"upper"`)
        keeps one triangle of `H` and its diagonal, in this function's order.
        `hessian_only=True` returns `H` alone, computed without the value and
        the gradient (one output, no `weights`).

        >>> import vek
        >>> vek.equation("x**2 + y").sparse_hessian([1.0, 2.0])[2].toarray().tolist()
        [[2.0, 0.0], [0.0, 0.0]]
        >>> vek.equation("x**2 * y").sparse_hessian([1.0, 2.0], hessian_only=True).toarray().tolist()
        [[4.0, 2.0], [2.0, 0.0]]
        >>> f = vek.equation(["x * y", "y**2"])
        >>> f.sparse_hessian([1.0, 2.0], weights=[3.0, 1.0])[2].toarray().tolist()
        [[0.0, 3.0], [3.0, 2.0]]
        """
        if triangle not in ("both", "lower", "upper"):
            raise ValueError(f"triangle is 'both', 'lower' or 'upper', not {triangle!r}")
        if hessian_only and weights is not None:
            raise ValueError("hessian_only is the Hessian of one output: without weights")
        engine, x = self._prepare(x)
        w = None if weights is None else np.asarray(weights, dtype=float)
        alone = hessian_only and hasattr(engine, "sparse_hessian")
        if triangle == "both" or self._to_user is not None:
            if alone:
                hess = engine.sparse_hessian(x, hessian_only=True)
            else:
                value, first, hess = sparse_hessian(engine, x, w)
            hess = self._user_sparse(hess, rows=True)
            if triangle != "both":
                sparse = require("scipy.sparse", "scipy")
                hess = (sparse.tril if triangle == "lower" else sparse.triu)(hess, format="csr")
        elif alone:
            hess = engine.sparse_hessian(x, triangle=triangle, hessian_only=True)
        else:
            extra = {} if w is None else {"weights": w}
            value, first, hess = engine.sparse_hessian(x, triangle=triangle, **extra)
        if hessian_only:
            return hess
        if engine.outputs == 1:
            return value, self._user_axes(first, 0), hess
        return value, self._user_sparse(first, rows=False), hess

    def _user_sparse(self, m: Any, rows: bool) -> Any:
        """A sparse matrix with its symbol columns (and rows, for a Hessian)
        in user order."""
        if self._to_user is None:
            return m
        m = m[:, self._to_user]
        return m[self._to_user, :] if rows else m

    def jvp(self, x: Any, v: Any, *, out: tuple | None = None) -> tuple[_Value, _Value]:
        """`(value, J v)` at the point `x` along the direction `v` (one entry
        per symbol, or a labelled container). Point first.

        >>> import vek
        >>> vek.equation("x * y").jvp([2.0, 3.0], [1.0, 0.0])[1].item()
        3.0
        """
        engine, x = self._prepare(x)
        return engine.jvp(self._direction(v), x, **_given(out))

    def vjp(self, x: Any, w: Any, *, out: tuple | None = None) -> tuple[_Value, np.ndarray]:
        """`(value, w J)` at the point `x` with weights `w` (one per output).
        Point first; the result is one entry per symbol.

        >>> import vek
        >>> vek.equation(["x", "y"]).vjp([2.0, 3.0], [10.0, 1.0])[1].tolist()
        [10.0, 1.0]
        """
        engine, x = self._prepare(x)
        value_out, product_out = _outs(out, 2)
        given = _given(None if out is None else (value_out, product_out))
        value, product = engine.vjp(self._as_array(w, self.outputs), x, **given)
        return value, self._symbol_result(product, product_out, 0)

    def hvp(self, x: Any, v: Any, *, out: tuple | None = None) -> tuple[_Value, np.ndarray, np.ndarray]:
        """`(value, gradient, H v)` of a one-output function at the point `x`
        along the direction `v`. Point first, as SciPy's `hessp(x, p)`.

        >>> import vek
        >>> vek.equation("x**2 * y").hvp([1.0, 2.0], [1.0, 0.0])[2].tolist()
        [4.0, 2.0]
        """
        engine, x = self._prepare(x)
        value_out, grad_out, product_out = _outs(out, 3)
        value, grad, product = engine.hvp(
            self._direction(v), x, **_given(None if out is None else (value_out, grad_out, product_out))
        )
        return value, self._symbol_result(grad, grad_out, 0), self._symbol_result(product, product_out, 0)


def _given(out: Any) -> dict:
    """`out=` for the engine only when the caller gave one: an engine that
    stands in for `vek.Equation` need not know the keyword."""
    return {} if out is None else {"out": out}


def _outs(out: Any, results: int) -> tuple:
    """The `out=` of a method of several results as one entry per result
    (None for a fresh array)."""
    if out is None:
        return (None,) * results
    if isinstance(out, (tuple, list)) and len(out) == results:
        return tuple(out)
    raise TypeError(f"out: a tuple of {results} arrays (or None for a fresh one), one per result; got {out!r}")


def as_function(eq: Any, order: Sequence[str] | None = None) -> Function:
    """`eq` as a Function: a Function itself (reordered when `order` is
    given), or an engine equation (`vek.Equation`) used as its owner
    configured it, every width served by it.

    >>> import vek
    >>> engine = vek.equation("x + y").for_points()
    >>> vek.as_function(engine, order=["y", "x"]).symbols
    ['y', 'x']
    """
    if isinstance(eq, Function):
        return eq if order is None else eq.reordered(order)
    if isinstance(eq, _vek.Equation):
        return Function(Engines.of(eq), order)
    raise TypeError(f"expected a vek.Function or a vek.Equation, not {type(eq).__name__}")
