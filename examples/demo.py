"""vek in one screen: build a model, then ask for values and derivatives at
one point and at a batch of 100,000 points; compiled kernels, sparse
Hessians, every core, and pickling."""

import pathlib
import pickle
import shutil
import subprocess
import time

import numpy as np

import _vek
from _vek import equation, var


def timed(label, f):
    start = time.perf_counter()
    result = f()
    print(f"  {label:<34} {1e3 * (time.perf_counter() - start):8.2f} ms")
    return result


def rosenbrock():
    "Two-dimensional Rosenbrock function and a constraint."
    x, y = var("x"), var("y")
    return [(1 - x) ** 2 + 100 * (y - x**2) ** 2, _vek.hypot(x, y) - 1]


def main():
    print(f"vek {_vek.__version__} (JIT: {_vek.has_jit}, OpenCL: {_vek.has_opencl})\n")

    eq = equation(rosenbrock)
    print("From a model:", eq, "symbols", eq.symbols)
    print("From text:   ", equation("x*y + sin(z)"), equation(["a**2", "exp(-a*b)"]))
    print()

    p = {"x": 1.2, "y": 0.9}
    print("At", p)
    value, jac = eq.jacobian(p)
    print("  value    ", value)
    print("  jacobian ", jac.tolist())
    value, grad, hess = equation(lambda: rosenbrock()[0]).hessian(p)
    print("  hessian of the first output", hess.tolist(), f"({eq.hessian_colors} colours)")
    print("  jvp along (1, 0):", eq.jvp([1.0, 0.0], p)[1].tolist())
    print("  vjp with weights (1, 1):", eq.vjp([1.0, 1.0], p)[1].tolist())
    print()

    n = 100_000
    points = np.random.default_rng(0).uniform(-2, 2, size=(2, n))
    f = equation(lambda: rosenbrock()[0])
    print(f"At {n:,} points (array of shape {points.shape}):")
    values = timed("values", lambda: f(points))
    grads = timed("gradients", lambda: f.gradient(points))
    _, _, hessians = timed("hessians", lambda: f.hessian(points))
    timed("jacobians of both outputs", lambda: eq.jacobian(points))
    print(f"  shapes: values {values.shape}, gradients {grads.shape}, hessians {hessians.shape}")

    call = f.buffer(points, _vek.Want.GRADIENT)
    timed("bound gradient call", call)
    points[:] = 0.0
    timed("same call after refilling the points", call)
    print("  gradient at the origin:", call.jacobian[:, 0].tolist())
    print()

    # The same batch through the interpreter and through a kernel compiled
    # in the background by LLVM: value and gradient of a 20-symbol valley.
    def valley():
        x = [var(f"x{i:02}") for i in range(20)]
        return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(19))

    batch = np.random.default_rng(1).uniform(-2, 2, size=(20, n))
    interpreted = equation(valley)
    compiled = equation(valley)
    options = _vek._Options()
    options.backend = _vek.Backend.COMPILE  # compiling starts at once, in the background
    options.points = n
    compiled._options = options
    print(f"Value and gradient of a 20-symbol valley at {n:,} points ({compiled.nodes()} steps):")
    timed("compiling the kernel (waiting)", compiled.wait_for_kernel)
    by_interpreter = interpreted.buffer(batch, _vek.Want.JACOBIAN)
    by_kernel = compiled.buffer(batch, _vek.Want.JACOBIAN)
    by_interpreter(), by_kernel()  # first calls: page in the result arrays
    timed("interpreter", by_interpreter)
    timed("compiled kernel", by_kernel)
    same = np.array_equal(by_interpreter.jacobian, by_kernel.jacobian) and np.array_equal(
        by_interpreter.value, by_kernel.value
    )
    print(f"  kernel in use: {compiled.uses_kernel}; same numbers, bit for bit: {same}")

    # Sparse Hessians straight from the colour columns, every core, and the
    # equation sent to another process as its graph-file bytes.
    rows, _ = compiled.hessian_pattern
    print(f"\nHessian of the valley: {rows.size} structural entries of {20 * 20}, {compiled.hessian_colors} colours")
    timed("dense hessian (20 x 20 per point)", lambda: compiled.hessian(batch))
    entries = timed("sparse hessian (entries per point)", lambda: compiled.sparse_hessian(batch)[2])
    print(f"  sparse entries: shape {entries.shape}")
    threads = _vek.get_num_threads()
    _vek.set_num_threads(1)
    timed("kernel gradient on 1 thread", by_kernel)
    _vek.set_num_threads(threads)
    timed(f"kernel gradient on {threads} threads", by_kernel)
    again = pickle.loads(pickle.dumps(compiled))
    print(f"  pickled and back: same gradient, bit for bit: {np.array_equal(again.gradient(batch), by_kernel.jacobian)}")

    graph = eq.to_dot()
    svg = pathlib.Path(__file__).resolve().parent.parent / "build" / "demo.svg"
    if shutil.which("dot"):
        svg.parent.mkdir(exist_ok=True)
        subprocess.run(["dot", "-Tsvg", "-o", str(svg)], input=graph.encode(), check=True)
        print(f"\nGraph of both outputs and their Jacobian entries: {svg}")
    else:
        print(f"\nGraphviz's dot is not installed; the DOT text has {graph.count(chr(10))} lines")


if __name__ == "__main__":
    main()
