"""The traps a new user fell into with the engine module, each shown fixed
through vek: the natural call gives the right answer."""

import numpy as np
import pandas as pd
import pytest

import _vek
import vek


def rosenbrock3():
    x = vek.symbols("x", 3)
    return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(2))


def rosen_hessian(x):
    x0, x1, x2 = x
    return np.array(
        [
            [1200 * x0**2 - 400 * x1 + 2, -400 * x0, 0],
            [-400 * x0, 200 + 1200 * x1**2 - 400 * x2 + 2, -400 * x1],
            [0, -400 * x1, 200],
        ]
    )


POINT = np.array([0.5, -1.5, 2.0])
DIRECTION = np.array([1.0, 0.25, -2.0])


@pytest.mark.parametrize("target", ["function", "engine"])
def test_products_take_the_point_first(target):
    f = vek.equation(rosenbrock3)
    eq = f if target == "function" else _vek.equation(rosenbrock3)
    H = rosen_hessian(POINT)
    _, grad, hv = vek.hvp(eq, POINT, DIRECTION)
    np.testing.assert_allclose(hv, H @ DIRECTION, rtol=1e-14)
    np.testing.assert_allclose(grad, f.gradient(POINT), rtol=1e-15)
    _, jv = vek.jvp(eq, POINT, DIRECTION)
    assert jv == pytest.approx(f.gradient(POINT) @ DIRECTION, rel=1e-14)
    _, wj = vek.vjp(eq, POINT, [2.0])
    np.testing.assert_allclose(wj, 2 * f.gradient(POINT), rtol=1e-15)
    # The engine's own order reads the same call as a point at DIRECTION.
    assert not np.allclose(_vek.equation(rosenbrock3).hvp(POINT, DIRECTION)[2], H @ DIRECTION)


def test_vector_symbols_keep_creation_order():
    def model():
        x = vek.symbols("x", 12)
        return sum((i + 1) * xi for i, xi in enumerate(x))

    f = vek.equation(model)
    assert f.symbols == [f"x{i:02d}" for i in range(12)]
    np.testing.assert_array_equal(f.gradient(np.zeros(12)), np.arange(1, 13))
    # Unpadded names sort x0, x1, x10, x11, x2, ...: the trap.
    plain = _vek.equation(lambda: sum((i + 1) * _vek.var(f"x{i}") for i in range(12)))
    assert plain.gradient(np.zeros(12))[:4].tolist() == [1, 2, 11, 12]


@pytest.mark.parametrize("count, first, last", [(1, "v0", "v0"), (10, "v0", "v9"), (11, "v00", "v10"), (101, "v000", "v100")])
def test_symbol_names_are_padded_to_one_width(count, first, last):
    f = vek.equation(lambda: sum(vek.symbols("v", count)))
    assert (f.symbols[0], f.symbols[-1], f.arity) == (first, last, count)
    assert f.symbols == sorted(f.symbols)


def test_stated_order_permutes_inputs_and_every_result():
    f = vek.equation(["x * exp(y) + z**3", "x * z"], order=["z", "x", "y"])
    engine = _vek.equation(["x * exp(y) + z**3", "x * z"])
    user = np.array([2.0, 0.5, -1.0])  # z, x, y
    named = {"x": 0.5, "y": -1.0, "z": 2.0}
    to_user = [2, 0, 1]  # engine columns x, y, z in user order z, x, y
    np.testing.assert_array_equal(f(user), engine(named))
    np.testing.assert_array_equal(f(named), engine(named))
    np.testing.assert_array_equal(f.jacobian(user)[1], engine.jacobian(named)[1][:, to_user])
    np.testing.assert_array_equal(f.hessian(user)[2], engine.hessian(named)[2][:, to_user][:, :, to_user])
    np.testing.assert_array_equal(f.vjp(user, [1.0, 2.0])[1], engine.vjp([1.0, 2.0], named)[1][to_user])
    np.testing.assert_array_equal(f.jvp(user, [1.0, 0.0, 0.0])[1], engine.jvp([0.0, 0.0, 1.0], named)[1])
    np.testing.assert_array_equal(f.sparse_jacobian(user)[1].toarray(), engine.jacobian(named)[1][:, to_user])
    batch = np.stack([user, user * 2, user * 3, user * 4, user, user, user, user, user], axis=1)
    np.testing.assert_array_equal(f.jacobian(batch)[1], engine.jacobian(batch[[1, 2, 0]])[1][:, to_user])


def test_stated_order_for_a_one_output_function():
    f = vek.equation("x**2 * y + y**3", order=["y", "x"])
    _, g, H = f.hessian([2.0, 3.0])  # y = 2, x = 3
    np.testing.assert_array_equal(g, [9 + 12, 12])
    np.testing.assert_array_equal(H, [[12, 6], [6, 4]])
    np.testing.assert_array_equal(f.hvp([2.0, 3.0], [1.0, 0.0])[2], [12, 6])
    np.testing.assert_array_equal(f.sparse_hessian([2.0, 3.0])[2].toarray(), H)
    assert f.reordered(None).symbols == ["x", "y"]
    assert f.reordered(None)([3.0, 2.0]) == f([2.0, 3.0])


@pytest.mark.parametrize(
    "order, message",
    [
        (["x", "q"], r"unknown \['q'\]; missing \['y'\]"),
        (["x"], r"missing \['y'\]"),
        (["x", "y", "x"], "a symbol named twice"),
    ],
)
def test_a_wrong_order_names_the_symbols(order, message):
    with pytest.raises(ValueError, match=message):
        vek.equation("x + y", order=order)


def test_a_series_is_read_by_label():
    f = vek.equation("x - 2 * y")
    s = pd.Series({"y": 0.0, "x": 1.0})
    assert f(s) == 1.0
    np.testing.assert_array_equal(f.gradient(s), [1.0, -2.0])
    np.testing.assert_array_equal(vek.jvp(f, s, pd.Series({"y": 1.0, "x": 0.0}))[1], -2.0)
    # The engine reads it by label too.
    assert _vek.equation("x - 2 * y")(s) == 1.0


def test_a_square_dataframe_has_one_point_per_row():
    f = vek.equation("x - 2 * y")
    frame = pd.DataFrame({"y": [0.0, 1.0], "x": [10.0, 20.0]})
    np.testing.assert_array_equal(f(frame), [10.0, 18.0])
    np.testing.assert_array_equal(f.gradient(frame), [[1.0, 1.0], [-2.0, -2.0]])
    # The engine reads it by label too: its rows are points.
    np.testing.assert_array_equal(_vek.equation("x - 2 * y")(frame), [10.0, 18.0])


def test_labelled_containers_of_every_kind():
    from collections import OrderedDict
    from types import MappingProxyType

    f = vek.equation("a / b")
    expected = 0.25
    for point in (
        {"b": 4.0, "a": 1.0},
        OrderedDict(b=4.0, a=1.0),
        MappingProxyType({"b": 4.0, "a": 1.0}),
        pd.Series([4.0, 1.0], index=["b", "a"]),
        pd.Series([4.0, 1.0], index=["b", "a"], dtype="Float64"),
    ):
        assert f(point) == expected, type(point)
    frame = pd.DataFrame({"b": np.full(20, 4.0), "a": np.arange(20.0)})
    np.testing.assert_array_equal(f(frame), np.arange(20.0) / 4)  # a batch: the batch engine
    with pytest.raises(_vek.Error) as info:
        f(pd.Series({"a": 1.0, "c": 2.0}))
    assert info.value.code is _vek.errc.unknown_symbol
    with pytest.raises(KeyError, match="'c'"):
        vek.jvp(f, {"a": 1.0, "b": 2.0}, {"a": 1.0, "c": 0.0})


FRAME_CASES = [
    # (what, point, error, code or message)
    ("repeated label", pd.Series([1.0, 2.0, 3.0], index=["x", "y", "x"]), _vek.Error, "'x' is given more than once"),
    ("repeated column", pd.DataFrame([[1.0, 2.0, 3.0]], columns=["x", "y", "x"]), _vek.Error,
     "'x' is given more than once"),
    ("dates", pd.DataFrame({"x": pd.to_datetime(["2020-01-01", "2021-01-01"]), "y": [1.0, 2.0]}), TypeError,
     "symbol 'x': expected a real number"),
    ("text", pd.DataFrame({"x": ["1.5", "2"], "y": [1.0, 2.0]}), TypeError, "symbol 'x': expected a real number"),
]


@pytest.mark.parametrize("target", ["function", "engine"])
@pytest.mark.parametrize("what, point, error, note", FRAME_CASES, ids=[c[0] for c in FRAME_CASES])
def test_labelled_points_are_refused_alike(target, what, point, error, note):
    f = vek.equation("x * 10 + y") if target == "function" else _vek.equation("x * 10 + y")
    with pytest.raises(error) as info:
        f(point)
    if error is _vek.Error:
        assert info.value.code is _vek.errc.wrong_arity
        assert any(note in text for text in info.value.__notes__)
    else:
        assert note in str(info.value)


@pytest.mark.parametrize("target", ["function", "engine"])
def test_a_frames_other_columns_are_skipped_whatever_they_hold(target):
    f = vek.equation("x * 10 + y") if target == "function" else _vek.equation("x * 10 + y")
    frame = pd.DataFrame(
        {
            "when": pd.to_datetime(["2020-01-01", "2021-01-01"]),
            "y": pd.array([1.0, None], dtype="Float64"),  # a missing value reads as NaN
            "name": ["a", "b"],
            "x": [True, False],
            "id": ["k", "k"],
        }
    )
    np.testing.assert_array_equal(f(frame), [11.0, np.nan])
    np.testing.assert_array_equal(f.gradient(frame[["y", "x", "name"]]), [[10.0, 10.0], [1.0, 1.0]])
    repeated = pd.DataFrame([[1.0, 2.0, "a", "b"]], columns=["x", "y", "note", "note"])
    np.testing.assert_array_equal(f(repeated), [12.0])


def test_refusals_name_what_is_wrong_in_the_callers_terms():
    f = vek.equation("x * y")
    with pytest.raises(_vek.Error) as info:
        f.jvp([1.0, 2.0], [1.0, 2.0, 3.0])
    assert any(note.startswith("the direction, not the point") for note in info.value.__notes__)
    with pytest.raises(_vek.Error) as info:
        f.vjp([1.0, 2.0], [1.0, 1.0])
    assert any(note.startswith("the weights, not the point") for note in info.value.__notes__)
    with pytest.raises(_vek.Error) as info:
        vek.symbols("x", 3)
    assert info.value.code is _vek.errc.no_arena
    assert str(info.value).startswith("vek.symbols('x', 3) is called outside a model") and "::" not in str(info.value)
    with pytest.raises(TypeError, match="fast_math must be True or False, not 'no'"):
        vek.equation("x", fast_math="no")
    # Positional entries are read as the engine reads them: text is refused,
    # naming the entry that is text.
    for target in (f, f.for_points(1)):
        with pytest.raises(TypeError, match="^symbol 'y': expected a real number, got str"):
            target([1.0, "2"])


def test_a_function_is_a_source_of_functions():
    f = vek.equation("x - 2 * y", order=["y", "x"])
    again = vek.equation(f, backend="interpret")
    assert again.symbols == ["y", "x"] and again.backend == "interpret"
    assert again([1.0, 5.0]) == f([1.0, 5.0]) == 3.0
    assert vek.equation(f, order=["x", "y"])([1.0, 5.0]) == -9.0


def test_labelled_directions_are_read_as_points_are():
    f = vek.equation("x * 10 + y")
    with pytest.raises(ValueError, match="'x' is given more than once"):
        f.jvp([1.0, 2.0], pd.Series([1.0, 0.0, 1.0], index=["x", "y", "x"]))
    with pytest.raises(TypeError, match="symbol 'y': expected real numbers"):
        f.jvp([1.0, 2.0], pd.Series(["1", 0.0], index=["y", "x"]))
    rows = pd.DataFrame({"x": [1.0, 3.0], "y": [2.0, 4.0]})
    assert f.jvp(rows, pd.DataFrame({"y": [1.0, 0.0], "x": [0.0, 1.0], "note": ["z", "w"]}))[1].tolist() == [1.0, 10.0]
