import doctest
import enum
import re

import numpy as np

import pytest

import _vek

MESSAGES = {
    "short_point": "the point supplies fewer values than the expression has symbols",
    "wrong_arity": "the point supplies one value per symbol, and this one does not",
    "wrong_direction": "the direction supplies one value per symbol, and this one does not",
    "unknown_symbol": "no symbol of that name",
    "index_out_of_range": "the index does not name a symbol of this expression",
    "wrong_column_count": "wrong number of output columns",
    "no_arena": "no arena is current -- name symbols inside vek::rt::equation()",
    "no_graph": "the expression has no graph (a bare literal names none)",
    "sealed_arena": "the arena already backs an equation, so its symbols are final",
    "not_univariate": "needs exactly one symbol",
    "unsupported_scalar": "an operation the sweep's scalar type does not define",
    "archive_io": "the file could not be read or written",
    "bad_archive": "not a vek graph file, or a format this build does not read",
    "archive_corrupt": "the file's checksum or its structure does not hold",
    "archive_mismatch": "the file loads, but does not describe this equation",
    "jit_target": "the JIT could not bring up a target for this host",
    "jit_module": "the JIT could not take the emitted module",
    "jit_object": "the JIT could not link an object compiled earlier",
    "jit_verify": "the emitted module failed verification",
    "jit_lookup": "the compiled kernel has no such symbol",
    "bad_syntax": "not an expression this grammar accepts",
    "unknown_function": "no function of that name",
    "wrong_argument_count": "the function takes a different number of arguments",
    "no_device": "no OpenCL device with double precision answers the selector",
    "device_compile": "the device's compiler refused the emitted kernel",
    "device_launch": "the device could not run the kernel or move its columns",
}


def test_module_attributes():
    assert _vek.__doc__.splitlines()[0] == "vek's runtime expression graph, LLVM JIT and OpenCL device"
    assert _vek.__version__ == "1.3.4"
    assert _vek.has_jit is True
    assert _vek.has_opencl is False


def test_error_class():
    assert _vek.Error.__bases__ == (RuntimeError,)
    assert _vek.Error.__name__ == "Error"
    assert _vek.Error.__module__ == "_vek"
    assert _vek.Error.__doc__.startswith("Raised when vek refuses")


def test_errc_members_values_and_docstrings():
    assert issubclass(_vek.errc, enum.IntEnum)
    assert _vek.errc.__doc__ == "Why vek refused; Error.code carries one."
    assert [m.name for m in _vek.errc] == list(MESSAGES)
    for value, member in enumerate(_vek.errc):
        assert member == value
        assert member.__doc__ == MESSAGES[member.name]
    assert isinstance(_vek.errc.no_arena, int) and _vek.errc.no_arena == 6
    assert _vek.errc.sealed_arena == 8


@pytest.mark.parametrize(
    "name, doc, members",
    [
        ("Backend", "Whether an equation compiles its graph.", ["INTERPRET", "COMPILE", "ADAPT", "DEVICE"]),
        ("VecLib", "Which vector math library a lane may call.", ["NONE", "AUTO", "LIBMVEC", "SLEEF"]),
        ("Level", "LLVM's -O0 to -O3, for the IR pipeline and for codegen.", ["O0", "O1", "O2", "O3"]),
        (
            "Want",
            "Which blocks a bound call fills.",
            ["VALUE", "JACOBIAN", "HESSIAN", "HVP", "VJP", "JVP", "GRADIENT"],
        ),
    ],
)
def test_enumerations(name, doc, members):
    cls = getattr(_vek, name)
    assert issubclass(cls, enum.IntEnum)
    assert cls.__doc__ == doc
    assert [(m.name, int(m)) for m in cls] == [(n, i) for i, n in enumerate(members)]


def test_want_has_only_upper_case_names():
    assert _vek.Want.JACOBIAN == 1
    assert not hasattr(_vek.Want, "Jacobian")


def test_registration_order():
    names = [n for n in vars(_vek) if not n.startswith("__")]
    present = [n for n in ["Error", "errc", "Backend", "VecLib", "Level", "Want", "_Options"] if n in names]
    assert [n for n in names if n in present] == present


def documented_objects():
    for name, member in vars(_vek).items():
        yield name, member
        if isinstance(member, type):
            for attr, inner in vars(member).items():
                if not isinstance(inner, type):  # an enum's member type is int, whose examples are not ours
                    yield f"{name}.{attr}", inner.fget if isinstance(inner, property) else inner


def public_names():
    """Every public name of the module, and of its classes their public
    methods and properties (with calling and construction); enum members are
    documented by their classes' registration."""
    for name, member in vars(_vek).items():
        if name.startswith("_") or not (callable(member) or isinstance(member, type)):
            continue
        yield name, name, member
        if isinstance(member, type) and not issubclass(member, enum.Enum):
            for attr, inner in vars(member).items():
                if not attr.startswith("_") or attr in ("__call__", "__init__"):
                    yield f"{name}.{attr}", attr, inner


def explanations(name, doc):
    """The text under each signature line of a pybind11 docstring, one per
    overload; the whole docstring when it has no signature line."""
    signature = re.compile(rf"^(?:\d+\. )?{name}\(.*\)(?: -> .+)?$")
    lines = (doc or "").splitlines()
    if lines[1:2] == ["Overloaded function."]:
        lines = lines[2:]  # the catch-all signature of the overloads that follow
    sections = [[]]
    for line in lines:
        if signature.match(line):
            sections.append([])
        else:
            sections[-1].append(line)
    texts = ["\n".join(lines).strip() for lines in sections]
    return texts[1:] if len(texts) > 1 else texts


def test_every_public_name_has_a_docstring():
    checked, undocumented = 0, []
    for qualified, name, member in public_names():
        for text in explanations(name, member.__doc__):
            checked += 1
            if not text:
                undocumented.append(qualified)
    assert undocumented == []
    assert checked > 60


def test_docstring_examples_hold():
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    parser = doctest.DocTestParser()
    for name, member in documented_objects():
        doc = getattr(member, "__doc__", None)
        if isinstance(doc, str) and ">>>" in doc:
            runner.run(parser.get_doctest(doc, {"np": np, **vars(_vek)}, name, None, 0))
    assert runner.failures == 0
    assert runner.tries >= 7
