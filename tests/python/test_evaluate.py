import collections.abc
import decimal
import fractions
import math
import threading

import numpy as np
import pytest

import _vek
from _vek import equation, var


def model():
    x, y = var("x"), var("y")
    return x**2 * y + _vek.sin(y)


def value(x, y):
    return x * x * y + math.sin(y)


def grad(x, y):
    return [2 * x * y, x * x + math.cos(y)]


def hess(x, y):
    return [[2 * y, 2 * x], [2 * x, -math.sin(y)]]


@pytest.fixture
def eq():
    return equation(model)


def test_value_forms(eq):
    v = value(1.0, 2.0)
    assert eq({"x": 1.0, "y": 2}) == v and type(eq({"x": 1.0, "y": 2})) is float
    assert eq.evaluate([1.0, 2.0]) == v
    assert eq({"x": True, "y": np.float64(2.0)}) == value(1.0, 2.0)
    assert eq({"x": np.int64(1), "y": 2.0}) == v
    # Whatever NumPy reads as a real number is one, kept as an object or not.
    assert eq({"x": decimal.Decimal("1.0"), "y": fractions.Fraction(2)}) == v
    assert eq([np.int8(1), np.float32(2.0)]) == v
    assert eq(np.array([1, 2.0], dtype=object)) == v
    assert eq([2**70, 1]) == value(2.0**70, 1.0)
    batch = eq({"x": [1, 2, 3], "y": 2.0})
    assert batch.shape == (3,) and batch.dtype == np.float64
    np.testing.assert_array_equal(batch, [value(a, 2.0) for a in (1, 2, 3)])
    one = eq({"x": [1.0], "y": 2.0})
    assert isinstance(one, np.ndarray) and one.shape == (1,)
    cols = eq([[1, 2, 3], [4, 5, 6]])
    np.testing.assert_array_equal(cols, [value(a, b) for a, b in [(1, 4), (2, 5), (3, 6)]])
    assert eq(np.zeros((2, 0))).shape == (0,)


def test_derivatives_at_one_point(eq):
    p = [1.5, -0.5]
    np.testing.assert_allclose(eq.gradient(p), grad(*p), rtol=1e-15)
    v, j = eq.jacobian(p)
    assert v == value(*p)
    np.testing.assert_allclose(j, grad(*p), rtol=1e-15)
    v, g, h = eq.hessian(p)
    np.testing.assert_allclose(h, hess(*p), rtol=1e-15)
    np.testing.assert_allclose(g, grad(*p), rtol=1e-15)
    d = [0.25, 2.0]
    v, jv = eq.jvp(d, p)
    assert jv.shape == () and jv == pytest.approx(np.dot(grad(*p), d), rel=1e-15)
    v, wj = eq.vjp([3.0], p)
    np.testing.assert_allclose(wj, 3.0 * np.array(grad(*p)), rtol=1e-15)
    v, g, hv = eq.hvp(d, p)
    np.testing.assert_allclose(hv, np.array(hess(*p)) @ d, rtol=1e-15)


@pytest.mark.parametrize("method, first", [("jvp", "direction"), ("vjp", "weights"), ("hvp", "direction")])
def test_products_take_direction_and_point_by_position_only(eq, method, first):
    product = getattr(eq, method)
    lead = [1.0] if method == "vjp" else [1.0, 0.0]
    point = [1.5, -0.5]
    # The old names called the direction x; any keyword at all is refused.
    for keywords in ({"x": lead, "v": point}, {"x": lead, "w": point}, {first: lead, "point": point}):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            product(**keywords)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        product(lead, point=point)
    assert product.__doc__.startswith(f"{method}(self: _vek.Equation, {first}: object, point: object, /, *, out: object = None)")


def test_batch_shapes_and_agreement_with_single_points(eq):
    pts = np.array([[0.5, 1.0, -2.0, 3.0], [1.0, -1.0, 0.0, 2.5]])
    n = pts.shape[1]
    v, g, h = eq.hessian(pts)
    assert (v.shape, g.shape, h.shape) == ((n,), (2, n), (2, 2, n))
    d = np.array([[1.0] * n, [0.5] * n])
    _, jv = eq.jvp(d, pts)
    _, wj = eq.vjp(np.ones((1, n)), pts)
    _, _, hv = eq.hvp(d, pts)
    assert jv.shape == (n,) and wj.shape == (2, n) and hv.shape == (2, n)
    for k in range(n):
        p = pts[:, k]
        assert v[k] == eq(p)
        np.testing.assert_array_equal(g[:, k], eq.gradient(p))
        np.testing.assert_array_equal(h[:, :, k], eq.hessian(p)[2])
        assert jv[k] == eq.jvp(d[:, k], p)[1]
        np.testing.assert_array_equal(hv[:, k], eq.hvp(d[:, k], p)[2])


def test_several_outputs():
    eq = equation(["x*y", "x + sin(y)", "3"])
    p = [2.0, 0.5]
    v, j = eq.jacobian(p)
    np.testing.assert_array_equal(v, [1.0, 2.0 + math.sin(0.5), 3.0])
    np.testing.assert_allclose(j, [[0.5, 2.0], [1.0, math.cos(0.5)], [0.0, 0.0]], rtol=1e-15)
    v, g, h = eq.hessian(p)
    assert h.shape == (3, 2, 2)
    np.testing.assert_allclose(h[0], [[0, 1], [1, 0]])
    np.testing.assert_allclose(h[1], [[0, 0], [0, -math.sin(0.5)]], rtol=1e-15)
    assert not h[2].any()
    assert eq.hessian(np.array([[2.0], [0.5]]))[2].shape == (3, 2, 2, 1)
    with pytest.raises(_vek.Error) as info:
        eq.hessian(np.ones((2, 2)))
    assert info.value.code is _vek.errc.wrong_column_count
    with pytest.raises(_vek.Error) as info:
        eq.hvp(p, p)
    assert info.value.code is _vek.errc.not_univariate
    _, wj = eq.vjp([1.0, 2.0, 3.0], p)
    np.testing.assert_allclose(wj, [0.5 + 2.0, 2.0 + 2 * math.cos(0.5)], rtol=1e-15)
    _, jv = eq.jvp([1.0, 1.0], p)
    np.testing.assert_allclose(jv, [2.5, 1.0 + math.cos(0.5), 0.0], rtol=1e-15)


def test_every_way_to_an_hvp_of_several_outputs_speaks_of_outputs():
    eq = equation(["x", "2*x"])  # one symbol and two outputs: the refusal is about outputs
    ways = [
        lambda: eq.hvp([1.0], [1.0]),
        lambda: eq.wait_for_kernel(_vek.Want.HVP),
        lambda: eq.nodes(_vek.Want.HVP),
        lambda: eq.buffer(np.ones(1), _vek.Want.HVP, v=np.ones(1)),
    ]
    for way in ways:
        with pytest.raises(_vek.Error) as info:
            way()
        assert str(info.value) == "needs exactly one symbol"
        assert info.value.code is _vek.errc.not_univariate
        assert info.value.__notes__ == ["this equation has 2 outputs; Hessian-vector products need exactly one output"]


def test_cells_outside_the_jacobian_pattern_are_zero_in_reused_memory():
    # Only pattern cells are written by the evaluation; the rest must be
    # zeroed even when the allocator returns memory full of earlier data.
    eq = equation(["x*y", "x", "3"])
    points = [np.linspace(1, 2, 5), np.linspace(3, 4, 5)]
    for _ in range(20):
        dirty = np.full((3, 2, 5), np.nan)
        del dirty
        _, j = eq.jacobian(points)
        np.testing.assert_array_equal(j[1:, :, :], [[np.ones(5), np.zeros(5)], [np.zeros(5), np.zeros(5)]])
        np.testing.assert_array_equal(j[0], points[::-1])


def two_outputs():
    x, y = var("x"), var("y")
    return [x * y + _vek.sin(x), y * 3.0]  # d(second)/dx is outside the pattern


OUT_POINTS = np.array([np.linspace(0.5, 2, 5), np.linspace(-1, 1, 5)])
OUT_DIRECTION = np.array([np.linspace(1, 2, 5), np.linspace(2, 3, 5)])


@pytest.mark.parametrize(
    "source, method, args",
    [
        (two_outputs, "evaluate", (OUT_POINTS,)),
        (two_outputs, "gradient", (OUT_POINTS,)),
        (two_outputs, "jacobian", (OUT_POINTS,)),
        (model, "hessian", (OUT_POINTS,)),
        (two_outputs, "hessian", (OUT_POINTS[:, 0],)),
        (two_outputs, "jvp", (OUT_DIRECTION, OUT_POINTS)),
        (two_outputs, "vjp", ([2.0, -1.0], OUT_POINTS[:, 0])),
        (model, "hvp", (OUT_DIRECTION, OUT_POINTS)),
        (model, "evaluate", (OUT_POINTS[:, 0],)),
    ],
)
def test_out_receives_the_results_and_is_returned(source, method, args):
    eq = equation(source)
    fresh = getattr(eq, method)(*args)
    several = isinstance(fresh, tuple)
    # Filled with NaN: a cell the call forgets (one outside the Jacobian's
    # pattern, say) shows.
    out = tuple(np.full(np.shape(r), np.nan) for r in (fresh if several else (fresh,)))
    for _ in range(2):  # the second call reuses memory holding the first's results
        got = getattr(eq, method)(*args, out=out if several else out[0])
        got = got if several else (got,)
        for array, result, expected in zip(out, got, fresh if several else (fresh,)):
            assert result is array
            np.testing.assert_array_equal(array, expected)


def test_out_may_leave_some_results_to_fresh_arrays():
    eq = equation(two_outputs)
    jac = np.empty((2, 2, 5))
    value, got = eq.jacobian(OUT_POINTS, out=[None, jac])
    assert got is jac and value.shape == (2, 5)
    np.testing.assert_array_equal(jac, eq.jacobian(OUT_POINTS)[1])


@pytest.mark.parametrize(
    "method, out, error, message",
    [
        ("gradient", np.empty((2, 2, 4)), ValueError, "has shape (2, 2, 5), the array given has shape (2, 2, 4)"),
        ("gradient", np.empty((2, 2, 5), dtype=np.float32), TypeError, "an array of float32"),
        ("gradient", np.empty((5, 2, 2)).T, TypeError, "not C-contiguous"),
        ("gradient", [[0.0] * 5] * 4, TypeError, "got list"),
        ("jacobian", np.empty((2, 2, 5)), TypeError, "a tuple of 2 arrays"),
        ("jacobian", (np.empty((2, 5)),), ValueError, "2 arrays, one per result; got 1"),
        ("jacobian", (np.empty((2, 5)), np.empty((2, 5))), ValueError, "has shape (2, 2, 5)"),
    ],
)
def test_out_arrays_that_cannot_take_the_result_are_refused(method, out, error, message):
    with pytest.raises(error) as info:
        getattr(equation(two_outputs), method)(OUT_POINTS, out=out)
    assert message in str(info.value)


def test_out_is_refused_when_it_shares_memory_with_the_points_or_another_result():
    eq = equation(two_outputs)
    read_only = np.empty((2, 5))
    read_only.flags.writeable = False
    with pytest.raises(TypeError, match="read-only"):
        eq.evaluate(OUT_POINTS, out=read_only)
    x = OUT_POINTS.copy()
    with pytest.raises(ValueError, match="shares memory with the points"):
        eq.evaluate(x, out=x)  # writing values while points are still read would corrupt them
    np.testing.assert_array_equal(x, OUT_POINTS)
    with pytest.raises(ValueError, match="shares memory with the points"):
        eq.jvp(x, OUT_POINTS, out=(None, x))  # the direction, this time
    flat = np.empty(30)
    with pytest.raises(ValueError, match="two result arrays share memory"):
        eq.jacobian(OUT_POINTS, out=(flat[:10].reshape(2, 5), flat[5:25].reshape(2, 2, 5)))


def test_one_symbol_gradient_keeps_its_axis():
    eq = equation("sin(x)")
    assert eq.gradient([0.0]).shape == (1,)
    assert eq.gradient([[0.0, 1.0]]).shape == (1, 2)


@pytest.mark.parametrize(
    "source, method, direction, expected",
    [
        # directions whose components never reach an output are still read in full
        ("x**2 + y", "hvp", [1.0, 5.0], [2.0, 0.0]),
        ("sign(x)", "jvp", [1.0], 0.0),
    ],
)
def test_directional_programs_read_the_whole_direction(source, method, direction, expected):
    eq = equation(source)
    point = [1.0] * eq.arity
    result = getattr(eq, method)(direction, point)[-1]
    np.testing.assert_array_equal(result, expected)


def test_vjp_with_constant_output_reads_every_weight():
    eq = equation(["x*y", "2"])
    _, wj = eq.vjp([1.0, 7.0], [3.0, 4.0])
    np.testing.assert_array_equal(wj, [4.0, 3.0])


class Labels(collections.abc.Mapping):
    """A mapping that is no dict, whose keys come in an order of its own."""

    def __init__(self, **entries):
        self.entries = entries

    def __getitem__(self, key):
        return self.entries[key]

    def __iter__(self):
        return iter(sorted(self.entries, reverse=True))

    def __len__(self):
        return len(self.entries)


def test_labelled_points_are_read_by_name(eq):
    pd = pytest.importorskip("pandas")
    pts = np.array([[0.5, 1.0, -2.0], [1.0, -1.0, 2.5]])
    expected = eq.hessian(pts)
    # Columns and keys in another order than the symbols: labels decide.
    frame = pd.DataFrame({"y": pts[1], "x": pts[0]})
    for labelled in (frame, Labels(x=pts[0], y=pts[1])):
        for got, want in zip(eq.hessian(labelled), expected):
            np.testing.assert_array_equal(got, want)
    one = pd.Series({"y": 2.0, "x": 1})
    assert eq(one) == eq([1.0, 2.0]) == eq(Labels(y=2.0, x=1.0))
    np.testing.assert_array_equal(eq.hvp(pd.Series({"y": 0.5, "x": 1.0}), one)[2], eq.hvp([1.0, 0.5], [1.0, 2.0])[2])
    _, jv = eq.jvp(pd.DataFrame({"x": np.ones(3), "y": np.zeros(3)}), frame)
    np.testing.assert_array_equal(jv, eq.gradient(pts)[0])
    for bad, code in [(pd.Series({"x": 1.0, "y": 2.0, "z": 0.0}), "unknown_symbol"), (pd.Series({"x": 1.0}), "wrong_arity")]:
        with pytest.raises(_vek.Error) as info:
            eq(bad)
        assert info.value.code is getattr(_vek.errc, code)
    with pytest.raises(TypeError, match="^symbol 'y': expected a real number, got str"):
        eq(pd.DataFrame({"x": [1.0], "y": ["2"]}))


@pytest.mark.parametrize(
    "point, code",
    [
        ({"x": 1.0, "y": 2.0, "z": 3.0}, "unknown_symbol"),
        ({"x": 1.0}, "wrong_arity"),
        ({"x": [1, 2, 3], "y": [1, 2]}, "wrong_arity"),
        ({"x": [[1.0]], "y": 1.0}, "wrong_arity"),
        (3.0, "wrong_arity"),
        ([1.0], "wrong_arity"),
        (np.ones((3, 2)), "wrong_arity"),
        (np.ones((2, 2, 2)), "wrong_arity"),
        (np.array(1.0), "wrong_arity"),
    ],
)
def test_bad_points(eq, point, code):
    with pytest.raises(_vek.Error) as info:
        eq(point)
    assert info.value.code is getattr(_vek.errc, code)


def test_python_and_numpy_errors_pass_through(eq):
    with pytest.raises(ValueError):
        eq([[1, 2], [3]])
    with pytest.raises(OverflowError):
        eq({"x": 10**400, "y": 1.0})

    class BadKey(str):
        def __hash__(self):
            raise KeyError("hash")

    with pytest.raises(KeyError):
        eq({BadKey("x"): 1.0, "y": 2.0})


@pytest.mark.parametrize(
    "call, refused, got",
    [
        (lambda eq: eq({"x": None, "y": 2}), "symbol 'x'", "NoneType"),
        (lambda eq: eq({"x": 1.0, "y": "2"}), "symbol 'y'", "str"),
        (lambda eq: eq({"x": [1.0, None], "y": 2.0}), "symbol 'x'", "NoneType"),
        (lambda eq: eq({"x": b"1", "y": 2.0}), "symbol 'x'", "bytes"),
        (lambda eq: eq({"x": np.datetime64("2020-01-01"), "y": 2.0}), "symbol 'x'", "numpy.datetime64"),
        (lambda eq: eq({"x": np.complex64(1), "y": 2.0}), "symbol 'x'", "numpy.complex64"),
        (lambda eq: eq([None, 2]), "symbol 'x'", "NoneType"),
        (lambda eq: eq(["1", 2]), "symbol 'x'", "str"),
        (lambda eq: eq([1.0, "2"]), "symbol 'y'", "str"),
        (lambda eq: eq([[1.0, 2.0], [3.0, None]]), "symbol 'y'", "NoneType"),
        (lambda eq: eq(np.array(["1", "2"])), "symbol 'x'", "str"),
        (lambda eq: eq.gradient([1.0, None]), "symbol 'y'", "NoneType"),
        (lambda eq: eq.jacobian({"x": "1", "y": 2}), "symbol 'x'", "str"),
        (lambda eq: eq.hessian([None, 1.0]), "symbol 'x'", "NoneType"),
        (lambda eq: eq.jvp([None, 1.0], [1.0, 2.0]), "symbol 'x'", "NoneType"),
        (lambda eq: eq.vjp(["1"], [1.0, 2.0]), "output 0", "str"),
        (lambda eq: eq.hvp([1.0, 0.0], {"x": 1.0, "y": None}), "symbol 'y'", "NoneType"),
    ],
)
def test_values_that_are_not_numbers_are_refused(eq, call, refused, got):
    with pytest.raises(TypeError, match=f"^{refused}: expected a real number, got {got}"):
        call(eq)


def test_direction_and_weight_errors(eq):
    with pytest.raises(_vek.Error) as info:
        eq.jvp(np.ones((2, 3)), np.ones((2, 2)))
    assert info.value.code is _vek.errc.wrong_direction
    with pytest.raises(_vek.Error) as info:
        eq.vjp([1.0, 2.0], [1.0, 2.0])
    assert info.value.code is _vek.errc.wrong_arity


def test_input_is_not_copied_or_aliased(eq):
    pts = np.array([[1.0, 2.0], [3.0, 4.0]])
    before = pts.copy()
    out = eq(pts)
    assert not np.shares_memory(out, pts)
    np.testing.assert_array_equal(pts, before)
    # Fortran order and integer arrays are converted, not refused.
    np.testing.assert_array_equal(eq(np.asfortranarray(pts)), out)
    np.testing.assert_array_equal(eq(pts.astype(np.int32)), eq(pts.astype(np.int32).astype(float)))


@pytest.mark.parametrize(
    "convert, error",
    [
        (lambda a: a.tolist(), TypeError),
        (lambda a: a.astype(np.float32), TypeError),
        (lambda a: a.astype(">f8"), TypeError),
        (np.asfortranarray, ValueError),
        (lambda a: np.repeat(a, 2, axis=1)[:, ::2], ValueError),
    ],
    ids=["list", "float32", "big-endian", "fortran", "strided"],
)
def test_buffer_refuses_arrays_it_would_read_as_copies(eq, convert, error):
    # A bound call reads its arrays in place at every run; a converted copy
    # would never see the caller refill the original.
    points = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    with pytest.raises(error, match=r"^buffer: x must be a C-contiguous float64 NumPy array.*refill Call\.x "):
        eq.buffer(convert(points))
    with pytest.raises(error, match=r"^buffer: v must be a C-contiguous float64 NumPy array.*refill Call\.v "):
        eq.buffer(points, _vek.Want.JVP, v=convert(np.ones_like(points)))


def test_a_call_takes_no_arguments_and_reports_the_sweeps_errors(eq):
    call = eq.buffer(np.array([1.5, -0.5]), _vek.Want.GRADIENT)
    for args, kwargs in [((1,), {}), ((), {"x": 1})]:
        with pytest.raises(TypeError, match="a Call takes no arguments"):
            call(*args, **kwargs)
    call()
    np.testing.assert_allclose(call.jacobian, grad(1.5, -0.5), rtol=1e-15)
    unbound = eq.buffer(np.array([1.5, -0.5]), _vek.Want.HVP)  # no direction bound: the sweep refuses
    with pytest.raises(_vek.Error) as info:
        unbound()
    assert info.value.code == _vek.errc.wrong_column_count


def test_remember_gives_identical_results():
    plain = equation(model)
    kept = equation(model, remember=True)
    points = [[1.0, 2.0], [1.0, 2.0], [1.5, 2.0], [1.5, -0.0], [1.5, 0.0], [float("nan"), 1.0], [2.0, 3.0]]
    for p in points:
        for method in ("evaluate", "gradient", "jacobian", "hessian"):
            a, b = getattr(plain, method)(p), getattr(kept, method)(p)
            for part_a, part_b in zip(a if isinstance(a, tuple) else [a], b if isinstance(b, tuple) else [b]):
                np.testing.assert_array_equal(part_a, part_b)
        np.testing.assert_array_equal(plain.hvp([1.0, 0.5], p)[2], kept.hvp([1.0, 0.5], p)[2])
    # A batch of one point goes through the record; more points bypass it.
    np.testing.assert_array_equal(kept({"x": [3.0], "y": 1.0}), plain({"x": [3.0], "y": 1.0}))
    np.testing.assert_array_equal(kept(np.ones((2, 5))), plain(np.ones((2, 5))))


def test_remember_tells_signed_zeros_and_nan_payloads_apart():
    eq = equation("1 / x", remember=True)
    assert eq([0.0]) == math.inf
    assert eq([-0.0]) == -math.inf
    quiet = np.frombuffer(np.uint64(0x7FF8000000000001).tobytes(), dtype=np.float64)[0]
    assert math.isnan(eq([quiet]))
    assert eq([2.0]) == 0.5


def test_new_options_clear_remembered_values():
    eq = equation("x * y", remember=True)
    assert eq([2.0, 3.0]) == 6.0
    o = _vek._Options()
    o.contract = False
    eq._options = o
    assert eq._options.contract is False
    assert eq([2.0, 3.0]) == 6.0
    assert eq.nodes(_vek.Want.VALUE) == 3


def test_threads_evaluate_one_equation_at_once(eq):
    pts = np.random.default_rng(7).normal(size=(2, 20000))
    expected_value = eq(pts)
    expected_grad = eq.gradient(pts)
    failures = []

    def work():
        for _ in range(5):
            if not np.array_equal(eq(pts), expected_value) or not np.array_equal(eq.gradient(pts), expected_grad):
                failures.append(1)
            eq({"x": 1.0, "y": 2.0})

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


def test_kernel_properties_without_a_compiler(eq):
    assert eq.uses_kernel is False
    assert eq.wait_for_kernel() is False
    assert eq.device_status is None
    assert equation("x").nodes(_vek.Want.VALUE) == 1
    o = _vek._Options()
    o.backend = _vek.Backend.DEVICE
    eq._options = o
    with pytest.raises(_vek.Error) as info:
        eq.device_status
    assert info.value.code is _vek.errc.no_device
    assert eq([1.0, 2.0]) == value(1.0, 2.0)


def test_hessian_colors():
    assert equation("sin(x) + sin(y) + sin(z)").hessian_colors == 1
    assert equation("x*y").hessian_colors == 1  # columns x and y share no row
    assert equation("x*x*y").hessian_colors == 2
    eq = equation("3")
    assert eq.hessian_colors == 0


def test_new_options_while_other_threads_evaluate_single_points():
    # Assigning options clears remembered values under their locks while other
    # threads hold them with the interpreter lock released: nothing may wait
    # for a record while holding the interpreter lock.
    eq = equation(" + ".join(f"sin(x{i}) * x{i}" for i in range(40)), remember=True)
    point = np.linspace(0.0, 1.0, 40)
    expected = eq(point)
    stop = threading.Event()
    wrong = []

    def evaluate():
        while not stop.is_set():
            if eq(point) != expected:
                wrong.append(1)

    def reassign():
        for i in range(300):
            o = _vek._Options()
            o.warm_points = i + 1
            eq._options = o

    workers = [threading.Thread(target=evaluate) for _ in range(2)]
    for t in workers:
        t.start()
    changer = threading.Thread(target=reassign)
    changer.start()
    changer.join(timeout=60)
    stop.set()
    for t in workers:
        t.join(timeout=60)
    assert not changer.is_alive() and not any(t.is_alive() for t in workers), "deadlock"
    assert not wrong


def misaligned(values):
    """A float64 view of `values` that starts one byte into its buffer, as
    arrays deserialised from the network may."""
    values = np.ascontiguousarray(values, dtype=float)
    raw = bytearray(values.nbytes + 1)
    view = np.frombuffer(raw, dtype=float, offset=1, count=values.size).reshape(values.shape)
    view[...] = values
    assert not view.flags.aligned
    return view


def test_misaligned_arrays_are_read_through_an_aligned_copy_or_refused():
    eq = equation(["x*y + sin(x)", "y/x"])
    x = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    np.testing.assert_array_equal(eq(misaligned(x)), eq(x))
    np.testing.assert_array_equal(eq.jacobian(misaligned(x))[1], eq.jacobian(x)[1])
    np.testing.assert_array_equal(eq.jvp(misaligned(x), misaligned(x))[1], eq.jvp(x, x)[1])
    with pytest.raises(ValueError, match="not aligned"):
        eq.buffer(misaligned(x), _vek.Want.VALUE)
