"""What a new user does first with an installed wheel: build an equation,
evaluate a batch, compile a kernel with glibc's vector maths, save and load a
graph file. Run by `make wheels-test` in a fresh venv per Python, with no
compiler on PATH and an empty LD_LIBRARY_PATH.

When llvmlite installs for this Python it is imported and made to JIT a
function first, so that its LLVM and the module's share the process: the
module's copy of LLVM is hidden, and each must bind to its own.
"""

import pathlib
import sys
import tempfile

import numpy as np

import _vek
import vek  # noqa: F401  the pure-Python package must be installed beside the module
from _vek import Backend, VecLib, Want


def jit_with_llvmlite():
    """Compiles and calls `add(a, b)` through llvmlite; None when it is not installed."""
    try:
        import ctypes

        import llvmlite.binding as llvm
    except ImportError:
        return None
    llvm.initialize_native_target()
    llvm.initialize_native_asmprinter()
    module = llvm.parse_assembly(
        "define i64 @add(i64 %a, i64 %b) {\n  %s = add i64 %a, %b\n  ret i64 %s\n}\n"
    )
    machine = llvm.Target.from_default_triple().create_target_machine()
    engine = llvm.create_mcjit_compiler(module, machine)
    engine.finalize_object()
    add = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_int64, ctypes.c_int64)(engine.get_function_address("add"))
    assert add(40, 2) == 42
    return engine  # keeps the compiled code alive while vek compiles


def rosenbrock_and_ring():
    x, y = _vek.var("x"), _vek.var("y")
    return [(1 - x) ** 2 + 100 * (y - x**2) ** 2, _vek.sin(x) * _vek.exp(-y) + _vek.hypot(x, y) - 1]


def main():
    llvmlite_engine = jit_with_llvmlite()
    assert _vek.has_jit, "the wheel's module has no JIT"

    eq = _vek.equation(rosenbrock_and_ring)
    points = np.random.default_rng(7).uniform(-2.0, 2.0, size=(2, 10_000))
    values = eq(points)
    assert values.shape == (2, 10_000) and np.all(np.isfinite(values))
    x0, y0 = points[:, 0]
    assert np.isclose(values[0, 0], (1 - x0) ** 2 + 100 * (y0 - x0**2) ** 2, rtol=1e-14)

    kernel = _vek.from_bytes(eq.to_bytes())
    options = _vek._Options()
    options.backend = Backend.COMPILE
    options.veclib = VecLib.LIBMVEC
    options.warm_points = 0
    kernel._options = options
    kernel.jacobian(points)  # starts the compilation
    assert kernel.wait_for_kernel(Want.JACOBIAN), "the kernel did not compile"
    value_k, jac_k = kernel.jacobian(points)
    assert kernel.uses_kernel
    value_i, jac_i = eq.jacobian(points)
    # The vector maths library may round differently from libm, by an ulp or so.
    assert np.allclose(value_k, value_i, rtol=1e-13, atol=1e-13)
    assert np.allclose(jac_k, jac_i, rtol=1e-13, atol=1e-13)

    with tempfile.TemporaryDirectory() as scratch:
        path = pathlib.Path(scratch) / "model.vek"
        eq.save(path)
        loaded = _vek.load(path)
        assert loaded.loaded and loaded.symbols == ["x", "y"]
        assert np.array_equal(loaded(points), values)

    mapped = pathlib.Path("/proc/self/maps").read_text()
    for library in ("libLLVM", "libfmt", "libvek"):
        assert library not in mapped, f"{library} is loaded: the module is not self-contained"

    if llvmlite_engine is not None:
        print("llvmlite JIT in the same process: ok")
    print(f"smoke: Python {sys.version.split()[0]}, vek {_vek.__version__}: ok")


if __name__ == "__main__":
    main()
