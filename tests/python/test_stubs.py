"""The type stubs describe the module that is built: same names, same members."""

import ast
import enum
import pathlib

import pytest

import _vek

STUB = pathlib.Path(__file__).parents[2] / "src" / "py" / "_vek.pyi"


@pytest.mark.installed
def test_stubs_are_installed_where_type_checkers_look():
    # Beside the module for editors, and as the stub-only package that
    # installed-package lookup reads, since a lone module has no py.typed.
    installed = pathlib.Path(_vek.__file__).parent
    for path in (installed / "_vek.pyi", installed / "_vek-stubs" / "__init__.pyi"):
        assert path.read_text() == STUB.read_text(), path


def stub_tree():
    return ast.parse(STUB.read_text())


def public(names):
    return {n for n in names if not n.startswith("__") and n not in {"_Number", "_Operand", "_Path"}}


def test_module_names_match():
    tree = stub_tree()
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
        elif isinstance(node, ast.Assign):
            declared.update(t.id for t in node.targets)
    assert public(declared) == public(vars(_vek))


def declared_members(class_node):
    names = set()
    for item in class_node.body:
        if isinstance(item, ast.FunctionDef):
            names.add(item.name)
        elif isinstance(item, ast.AnnAssign):
            names.add(item.target.id)
        elif isinstance(item, ast.Assign):
            names.update(t.id for t in item.targets)
    return {n for n in names if not n.startswith("__")}


def actual_members(cls):
    if isinstance(cls, type) and issubclass(cls, enum.Enum):
        return {m.name for m in cls}
    base = int if issubclass(cls, int) else RuntimeError if issubclass(cls, RuntimeError) else object
    # pybind11 adds a private method for passing objects between extension modules.
    return {n for n in set(dir(cls)) - set(dir(base)) if not n.startswith("__") and n != "_pybind11_conduit_v1_"}


def test_class_members_match():
    for node in stub_tree().body:
        if isinstance(node, ast.ClassDef) and node.name != "Error":
            assert declared_members(node) == actual_members(getattr(_vek, node.name)), node.name


def split_top_level(text):
    """Splits a parameter list at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        depth += c in "[(<"
        depth -= c in "])>"
        if c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [p for p in parts if p]


def module_parameters(function):
    """Parameter names from pybind11's signature line, with "/" and "*" markers;
    None for an overloaded function."""
    first = function.__doc__.splitlines()[0]
    if function.__doc__.splitlines()[1:2] == ["Overloaded function."]:
        return None
    inner = first[first.index("(") + 1 : first.rindex(")")]
    return [p.split(":")[0].split("=")[0].strip() for p in split_top_level(inner)]


def stub_parameters(node):
    a = node.args
    names = [p.arg for p in a.posonlyargs] + (["/"] if a.posonlyargs else []) + [p.arg for p in a.args]
    if a.kwonlyargs:
        names += ["*"] + [p.arg for p in a.kwonlyargs]
    return names


def stub_functions():
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            yield node, getattr(_vek, node.name)
        elif isinstance(node, ast.ClassDef) and node.name != "Error":
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.decorator_list and item.name != "__eq__":
                    yield item, getattr(getattr(_vek, node.name), item.name)


def test_parameter_names_match():
    checked = 0
    for node, function in stub_functions():
        names = module_parameters(function)
        if names is not None:
            assert stub_parameters(node) == names, node.name
            checked += 1
    assert checked > 40
