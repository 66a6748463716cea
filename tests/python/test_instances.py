"""Instances that Python made without running a constructor (`T.__new__(T)`)
are refused by every method and property, and as arguments, never read."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# Runs in a child process, so that a crash fails one case instead of the run.
# Prints, for every member of a bound type called on an uninitialised
# instance, what happened.
PROBE = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import _vek

    PATH = sys.argv[2]
    POINT_ARGS = {"__call__": ([1.0],), "evaluate": ([1.0],), "jacobian": ([1.0],), "gradient": ([1.0],),
                  "hessian": ([1.0],), "jvp": ([1.0], [1.0]), "vjp": ([1.0], [1.0]), "hvp": ([1.0], [1.0]),
                  "buffer": (np.ones(1),), "save": (PATH,), "verify": (PATH,),
                  "sparse_jacobian": ([1.0],), "sparse_hessian": ([1.0],), "sparse_buffer": (np.ones(1),)}
    UNARY = {"__neg__", "__abs__", "__pos__", "__bool__", "__repr__", "__str__", "__reduce__", "__floor__", "__ceil__",
             "__trunc__", "__round__", "__float__", "__int__", "sin", "cos", "tan", "arcsin", "arccos", "arctan", "sinh",
             "cosh", "tanh", "arcsinh", "arccosh", "arctanh", "exp", "exp2", "expm1", "log", "log2", "log10",
             "log1p", "sqrt", "cbrt", "fabs", "rint"}
    ARGS = {
        "Equation": POINT_ARGS,
        "Call": {},
        "SparseCall": {},
        "_Options": {"__eq__": (_vek._Options(),)},
        "Expression": {name: (1.0,) for name in vars(_vek.Expression) if name not in UNARY},
    }
    # __setstate__ is how pickle initialises the blank it made: a constructor.
    SKIP = {"__init__", "__setstate__", "__dict__", "__doc__", "__module__", "__hash__", "_pybind11_conduit_v1_"}

    def outcome(action):
        try:
            action()
            return "no error"
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    def members(name):
        cls = getattr(_vek, name)
        blank = cls.__new__(cls)
        for member, attr in vars(cls).items():
            if member in SKIP:
                continue
            if isinstance(attr, property):
                yield f"get {member}", lambda: attr.fget(blank)
                if attr.fset is not None:
                    valid = _vek._Options() if name == "Equation" else getattr(_vek._Options(), member)
                    yield f"set {member}", lambda: attr.fset(blank, valid)
            else:
                args = ARGS[name].get(member, ())
                yield member, lambda: getattr(blank, member)(*args)

    def as_arguments():
        blank_options = _vek._Options.__new__(_vek._Options)
        blank_expression = _vek.Expression.__new__(_vek.Expression)
        yield "Equation._options = blank", lambda: setattr(_vek.equation("x"), "_options", blank_options)
        yield "_Options() == blank", lambda: _vek._Options().__eq__(blank_options)
        yield "Expression + blank", lambda: _vek.Expression(1.0) + blank_expression
        yield "sin(blank)", lambda: _vek.sin(blank_expression)

    cases = as_arguments() if sys.argv[1] == "arguments" else members(sys.argv[1])
    print(json.dumps({label: outcome(action) for label, action in cases}))
    """
)


@pytest.mark.parametrize("group", ["Equation", "Call", "SparseCall", "_Options", "Expression", "arguments"])
def test_uninitialised_instances_are_refused(group, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(
        [sys.executable, "-c", PROBE, group, str(tmp_path / "never.vek")], capture_output=True, text=True, env=env
    )
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = json.loads(done.stdout)
    assert outcomes
    for label, result in outcomes.items():
        assert result.startswith("TypeError: ") and "never initialised" in result, (label, result)
    assert not (tmp_path / "never.vek").exists()
