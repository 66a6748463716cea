import pytest

import _vek

DEFAULTS = {
    "backend": _vek.Backend.INTERPRET,
    "points": 1,
    "lanes": None,
    "warm_points": 65536,
    "hot_points": 1048576,
    "time_passes": False,
    "retain_object": True,
    "cache_dir": "",
    "device": "",
    "opt_level": _vek.Level.O3,
    "codegen_level": _vek.Level.O1,
    "slp": False,
    "loop_vectorize": False,
    "veclib": _vek.VecLib.NONE,
    "contract": True,
}

CHANGED = {
    "backend": _vek.Backend.ADAPT,
    "points": 2**64 - 1,
    "lanes": 4,
    "warm_points": 0,
    "hot_points": 7,
    "time_passes": True,
    "retain_object": False,
    "cache_dir": "/tmp/k",
    "device": "gpu:0",
    "opt_level": _vek.Level.O0,
    "codegen_level": _vek.Level.O3,
    "slp": True,
    "loop_vectorize": True,
    "veclib": _vek.VecLib.LIBMVEC,
    "contract": False,
}


def test_defaults_and_property_order():
    o = _vek._Options()
    for name, value in DEFAULTS.items():
        got = getattr(o, name)
        assert got == value and type(got) is type(value), name
    props = [n for n, v in vars(_vek._Options).items() if isinstance(v, property)]
    assert props == list(DEFAULTS)
    order = list(vars(_vek._Options))
    assert order.index("device") < order.index("__eq__") < order.index("opt_level")


@pytest.mark.parametrize("name", list(CHANGED))
def test_every_field_takes_part_in_equality(name):
    a, b = _vek._Options(), _vek._Options()
    assert a == b
    setattr(b, name, CHANGED[name])
    assert getattr(b, name) == CHANGED[name]
    assert a != b


def test_equality_with_other_types_and_hashing():
    o = _vek._Options()
    assert (o == 3) is False and (o != "x") is True
    with pytest.raises(TypeError):
        hash(o)


def test_lanes_rules():
    o = _vek._Options()
    o.lanes = 8
    with pytest.raises(ValueError, match="^lanes: a stated width is at least 1$"):
        o.lanes = 0
    assert o.lanes == 8
    o.lanes = None
    assert o.lanes is None
    o.lanes = 2**32 - 1
    for bad in (2**32, -1, 1.5, "2"):
        with pytest.raises(TypeError):
            o.lanes = bad


@pytest.mark.parametrize("name", ["points", "warm_points", "hot_points"])
@pytest.mark.parametrize("bad", [-1, 2**64, 1.0, "3", None])
def test_counts_accept_only_u64(name, bad):
    o = _vek._Options()
    with pytest.raises(TypeError):
        setattr(o, name, bad)
    assert getattr(o, name) == DEFAULTS[name]


def test_cache_dir_refuses_a_nul_byte_as_graph_file_paths_do(tmp_path):
    o = _vek._Options()
    o.cache_dir = str(tmp_path / "objs")
    with pytest.raises(TypeError, match="^cache_dir: a path cannot contain a NUL byte$"):
        o.cache_dir = str(tmp_path / "objs") + "\0x"
    assert o.cache_dir == str(tmp_path / "objs")
    with pytest.raises(TypeError):
        _vek.equation("x").save(str(tmp_path / "model") + "\0x")
    assert not list(tmp_path.iterdir())
