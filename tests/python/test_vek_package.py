"""The vek package as shipped: beside _vek, everything of _vek under the same
name, and every public name of its own documented with examples that run."""

import doctest
import importlib
import inspect
import pathlib
import pkgutil

import pytest

import _vek
import vek
import vek.scipy

# Names vek makes its own on top of _vek's.
WRAPPED = {"equation", "load", "from_bytes"}


@pytest.mark.installed
def test_installed_next_to_the_engine_module():
    package = pathlib.Path(vek.__file__).parent
    assert package.parent == pathlib.Path(_vek.__file__).parent
    assert (package / "py.typed").is_file()


def test_everything_of_the_engine_module_is_exported():
    engine = {n for n in vars(_vek) if not n.startswith("_")} | {"__version__"}
    assert engine <= set(vek.__all__)
    for name in engine - WRAPPED:
        assert getattr(vek, name) is getattr(_vek, name), name
    assert set(vek.__all__) <= set(dir(vek))
    namespace = {}
    exec("from vek import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(vek.__all__)


def own_modules():
    yield vek
    for info in pkgutil.walk_packages(vek.__path__, "vek."):
        yield importlib.import_module(info.name)


def public_names():
    """(qualified name, object) of every public module, class, function,
    method and property that vek itself defines."""
    for module in own_modules():
        yield module.__name__, module
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
                continue
            yield f"{module.__name__}.{name}", obj
            if inspect.isclass(obj):
                for member, value in vars(obj).items():
                    if not member.startswith("_") or member in ("__init__", "__call__"):
                        if callable(value) or isinstance(value, property):
                            yield f"{module.__name__}.{name}.{member}", value


def test_every_public_name_has_a_docstring():
    names = dict(public_names())
    assert "vek.scipy._objective.Objective.hessp" in names and "vek._function.Function.symbols" in names
    missing = [name for name, obj in names.items() if not inspect.getdoc(obj) or obj.__doc__ is None]
    assert not missing


@pytest.mark.parametrize("module", [m.__name__ for m in own_modules()])
def test_docstring_examples_run(module):
    result = doctest.testmod(importlib.import_module(module), optionflags=doctest.ELLIPSIS)
    assert result.failed == 0
