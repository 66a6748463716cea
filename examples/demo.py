"""vek in one screen: build a model, then ask for values and derivatives at
one point and at a batch of 100,000 points."""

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


if __name__ == "__main__":
    main()
