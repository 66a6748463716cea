"""Equations leave their process as graph-file bytes: to_bytes/from_bytes,
pickle, copy and multiprocessing, with the checks of load on the way in."""

import copy
import io
import multiprocessing
import pickle

import numpy as np
import pytest

import _vek
from _vek import Backend, Want, equation, from_bytes, load, var

def model():
    x, y, z = var("x"), var("y"), var("z")
    return [x * y + _vek.sin(z), _vek.exp(x - z) / (1 + y * y)]


POINTS = np.array([[0.5, -1.0, 2.0, 0.25], [1.5, 0.0, -2.0, 3.0], [-0.75, 1.0, 0.5, 2.0]])


def results(eq):
    # A Hessian of several outputs is taken one point at a time.
    out = [eq(POINTS), *eq.jacobian(POINTS), *eq.hessian(POINTS[:, 0])]
    out += eq.jvp(np.ones_like(POINTS), POINTS)
    out += eq.vjp(np.ones((eq.outputs, POINTS.shape[1])), POINTS)
    return out


def assert_same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def from_file(tmp_path):
    path = tmp_path / "m.vek"
    equation(model).save(path)
    return load(path)


def compiled():
    eq = equation(model)
    o = _vek._Options()
    o.backend = Backend.COMPILE
    o.points = 64
    eq._options = o
    assert eq.wait_for_kernel(Want.JACOBIAN)
    return eq


MAKERS = {
    "model": lambda tmp_path: equation(model),
    "text": lambda tmp_path: equation(["x*y + sin(z)", "exp(x - z)/(1 + y*y)"]),
    "file": from_file,
    "derivatives built": lambda tmp_path: (lambda eq: (results(eq), eq)[1])(equation(model)),
    "kernels compiled": lambda tmp_path: compiled(),
}


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
@pytest.mark.parametrize(
    "round_trip",
    [
        lambda eq: pickle.loads(pickle.dumps(eq)),
        lambda eq: pickle.loads(pickle.dumps(eq, protocol=2)),
        copy.copy,
        copy.deepcopy,
        lambda eq: from_bytes(eq.to_bytes()),
        lambda eq: from_bytes(memoryview(bytearray(eq.to_bytes()))),
    ],
    ids=["pickle", "pickle-2", "copy", "deepcopy", "bytes", "memoryview"],
)
def test_round_trips_give_an_equal_independent_equation(make, round_trip, tmp_path):
    eq = make(tmp_path)
    expected = results(eq)
    again = round_trip(eq)
    assert again is not eq
    assert again.symbols == eq.symbols and again.outputs == eq.outputs
    assert again._options.backend == eq._options.backend
    assert again.loaded
    assert_same(results(again), expected)
    # Independent: new options on the copy leave the original's alone.
    o = _vek._Options()
    o.warm_points = 7
    again._options = o
    assert eq._options.warm_points != 7


def test_what_travels_and_what_stays():
    eq = equation(model, remember=True)
    o = _vek._Options()
    o.backend = Backend.ADAPT
    o.warm_points = 123
    o.cache_dir = "/some/machine/path"
    o.device = "gpu0"
    eq._options = o
    eq.label = "pressure drop"
    again = pickle.loads(pickle.dumps(eq))
    assert (again._options.backend, again._options.warm_points) == (Backend.ADAPT, 123)
    assert (again._options.cache_dir, again._options.device) == ("", ""), "per machine"
    assert again.label == "pressure drop"
    again(POINTS[:, 0])
    np.testing.assert_array_equal(again(POINTS[:, 0]), eq(POINTS[:, 0]))


def test_options_pickle_with_every_field():
    o = _vek._Options()
    for name, value in [("backend", Backend.COMPILE), ("points", 9), ("lanes", 4), ("warm_points", 3),
                        ("hot_points", 5), ("time_passes", True), ("retain_object", False), ("cache_dir", "objs"),
                        ("device", "d"), ("opt_level", _vek.Level.O1), ("slp", True), ("veclib", _vek.VecLib.AUTO),
                        ("contract", False)]:
        setattr(o, name, value)
    assert pickle.loads(pickle.dumps(o)) == o
    assert copy.deepcopy(o) == o


class EngineOnly(pickle.Unpickler):
    """What a careful receiver runs: names of the engine module, nothing else."""

    def find_class(self, module, name):
        if module != "_vek":
            raise pickle.UnpicklingError(f"refused {module}.{name}")
        return super().find_class(module, name)


def labelled_equation():
    eq = equation(model)
    eq.label = "pressure drop"
    return eq


def options_of_every_kind():
    o = _vek._Options()
    o.backend, o.veclib, o.opt_level = Backend.COMPILE, _vek.VecLib.AUTO, _vek.Level.O1
    return o


@pytest.mark.parametrize("protocol", [3, pickle.DEFAULT_PROTOCOL, pickle.HIGHEST_PROTOCOL])  # 2 stores bytes through _codecs
@pytest.mark.parametrize(
    "make",
    [lambda: equation(model), labelled_equation, lambda: from_bytes(equation(model).to_bytes()), options_of_every_kind,
     lambda: Want.HVP],
    ids=["Equation", "Equation with attributes", "loaded Equation", "_Options", "Want"],
)
def test_pickles_name_only_the_engine_module(make, protocol):
    thing = make()
    data = pickle.dumps(thing, protocol=protocol)
    again = EngineOnly(io.BytesIO(data)).load()
    assert type(again) is type(thing)
    if isinstance(thing, _vek.Equation):
        assert_same(results(again), results(thing))
        assert getattr(again, "label", None) == getattr(thing, "label", None)
    else:
        assert again == thing


@pytest.mark.parametrize(
    "field, value, message",
    [
        (0, "COMPILE", "backend must be a Backend, got 'COMPILE'"),
        (1, -1, "points must be an int of at least 0, got -1"),
        (1, True, "points must be an int of at least 0, got True"),
        (5, "no", "slp must be a bool, got 'no'"),
        (7, 1.5, "veclib must be a VecLib"),
        (13, 3, "cache_dir must be a str, got 3"),
    ],
)
def test_a_pickled_record_with_a_wrong_field_names_it(field, value, message):
    state = list(_vek._Options().__getstate__())
    state[field] = value
    with pytest.raises(TypeError, match="^_Options: the pickled field " + message):
        _vek._Options.__new__(_vek._Options).__setstate__(tuple(state))


def expression_of_a_model():
    made = []
    equation(lambda: made.append(var("x") + 1) or made[0])
    return made[0]


@pytest.mark.parametrize(
    "thing, instead",
    [
        (lambda: _vek.Expression(2.0), "pickle"),
        (expression_of_a_model, "pickle"),
        (lambda: equation("x*y").buffer(np.ones(2), Want.VALUE), r"pickle its Equation .* buffer\(\) again"),
        (lambda: equation("x*y").sparse_buffer(np.ones(2)), r"pickle its Equation .* sparse_buffer\(\) again"),
    ],
    ids=["literal", "Expression", "Call", "SparseCall"],
)
def test_expressions_and_calls_say_what_to_pickle_instead(thing, instead):
    with pytest.raises(TypeError, match=instead):
        pickle.dumps(thing())


def test_hostile_bytes_are_refused_cleanly():
    good = equation(model).to_bytes()
    with pytest.raises(TypeError):
        from_bytes("not bytes")
    for bad in [b"", good[:100], good[:-1], good + b"\0", bytes(len(good)), good.replace(b"vekgraph", b"vekgrapx")]:
        with pytest.raises(_vek.Error) as info:
            from_bytes(bad)
        assert info.value.code in (_vek.errc.bad_archive, _vek.errc.archive_corrupt)
    # A pickle whose bytes were changed in transit gets the same refusal.
    data = pickle.dumps(equation(model))
    at = data.index(good[200:216])
    crafted = data[:at] + bytes([data[at] ^ 1]) + data[at + 1 :]
    with pytest.raises(_vek.Error) as info:
        pickle.loads(crafted)
    assert info.value.code is _vek.errc.archive_corrupt


def evaluate_in_child(eq, points):
    return [np.asarray(r) for r in results(eq)] if points is None else eq(points)


@pytest.mark.parametrize("method", ["spawn", "forkserver", pytest.param("fork", marks=pytest.mark.forks)])
def test_processes_get_the_same_numbers(method):
    eq = equation(model)
    expected = results(eq)
    with multiprocessing.get_context(method).Pool(1) as pool:
        got = pool.apply(evaluate_in_child, (eq, None))
    assert_same(got, expected)
