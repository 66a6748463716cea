"""Every refusal keeps its code's message and carries a note with the
specifics: which symbol, which shape or count, which path, which text."""

import numpy as np
import pytest

import _vek
from _vek import Want, equation, var


@pytest.fixture(scope="module")
def eq():
    return equation("x**2 * y")


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    path = tmp_path_factory.mktemp("notes") / "saved.vek"
    equation("x**2 * y").save(path)
    garbage = path.with_name("garbage.vek")
    garbage.write_bytes(b"not a graph file at all")
    return path, garbage


def other_arena_output():
    kept = []
    equation(lambda: kept.append(var("x")) or var("x"))
    return equation(lambda: kept[0])


CASES = [
    (lambda eq, files: eq({"x": 1.0, "y": 2.0, "z": 3.0}), "unknown_symbol", "no symbol named 'z'; the symbols are x, y"),
    (lambda eq, files: eq({"x": 1.0}), "wrong_arity", "no value for symbol 'y'"),
    (lambda eq, files: eq({"x": [1, 2, 3], "y": [1, 2]}), "wrong_arity", "symbol 'y' holds 2 points, symbol 'x' holds 3"),
    (lambda eq, files: eq({"x": [[1.0]], "y": 1.0}), "wrong_arity", "symbol 'x': expected a number or a column of points, got shape (1, 1)"),
    (lambda eq, files: eq([1.0]), "wrong_arity", "expected shape (2,) or (2, N) for N points, one row per symbol (x, y); got (1,)"),
    (lambda eq, files: eq(np.ones((3, 2))), "wrong_arity", "got (3, 2)"),
    (lambda eq, files: eq(np.ones((2, 2, 2))), "wrong_arity", "got (2, 2, 2)"),
    (lambda eq, files: eq.vjp([1.0, 2.0], [1.0, 2.0]), "wrong_arity", "expected shape (1,) or (1, N) for N points, one row per output; got (2,)"),
    (lambda eq, files: eq.vjp([1.0, 2.0], [1.0, 2.0]), "wrong_arity", "the weights, not the point: expected shape (1,)"),
    (lambda eq, files: eq.jvp([1.0, 2.0, 3.0], [1.0, 2.0]), "wrong_arity", "the direction, not the point: expected shape (2,)"),
    (lambda eq, files: eq.hvp({"x": 1.0}, [1.0, 2.0]), "wrong_arity", "the direction, not the point: no value for symbol 'y'"),
    (lambda eq, files: eq.buffer(np.ones(2), Want.JVP, v=np.ones(3)), "wrong_arity", "the direction, not the point"),
    (lambda eq, files: eq.jvp(np.ones((2, 3)), np.ones((2, 2))), "wrong_direction", "2 points but 3 directions"),
    (lambda eq, files: equation(["x*y", "x"]).hessian(np.ones((2, 3))), "wrong_column_count", "the Hessian of 2 outputs is taken at one point at a time; got 3 points"),
    (lambda eq, files: equation(["x", "y"]).buffer(np.ones(2), Want.HESSIAN), "wrong_column_count", "this equation has 2"),
    (lambda eq, files: eq.buffer(np.ones((2, 3)), Want.JVP, v=np.ones((2, 2))), "wrong_direction", "x holds 3 points and v holds 2"),
    (lambda eq, files: eq.buffer(np.ones(2), Want.JACOBIAN).hessian, "wrong_column_count", "a Call for Want.JACOBIAN fills no hessian"),
    (lambda eq, files: eq.save(files[0].parent / "no such folder" / "f.vek"), "archive_io", "no such folder/f.vek"),
    (lambda eq, files: eq.verify(files[0].parent / "missing.vek"), "archive_io", "missing.vek"),
    (lambda eq, files: equation("x + y").verify(files[0]), "archive_mismatch", "saved.vek"),
    (lambda eq, files: _vek.load(str(files[1])), "bad_archive", "garbage.vek"),
    (lambda eq, files: _vek.load("no/such/relative.vek"), "archive_io", "path: no/such/relative.vek"),
    (lambda eq, files: equation("sin(x, y"), "bad_syntax", 'in "sin(x, y"'),
    (lambda eq, files: equation(["x", "foo(x)"]), "unknown_function", 'in text 1: "foo(x)"'),
    (lambda eq, files: var("speed"), "no_arena", 'var("speed") is called outside a model'),
    (lambda eq, files: equation(lambda: []), "no_graph", "the model returned no outputs"),
    (lambda eq, files: other_arena_output(), "no_graph", "output 0 was built in another model's arena"),
]


@pytest.mark.parametrize("call, code, note", CASES)
def test_refusals_carry_their_specifics(eq, saved, call, code, note):
    with pytest.raises(_vek.Error) as info:
        call(eq, saved)
    error = info.value
    assert error.code is getattr(_vek.errc, code)
    assert str(error) == error.code.__doc__, "the message stays the code's own"
    assert any(note in text for text in getattr(error, "__notes__", [])), error.__notes__
