"""Sparse Hessians against the dense Hessian and the gradient, all measured in
this run through the Python surface with compiled kernels:

1. Rosenbrock's function of 100 symbols at 10^4 points: the gradient (the
   baseline), Equation.sparse_hessian, a bound SparseCall, and the dense
   Equation.hessian. Targets: the sparse Hessian at most 4 times the
   gradient's time a point, and at least 10 times faster than the dense one;
2. Rosenbrock's function at one point with 10^4 and 10^5 symbols: the first
   sparse_hessian call (building the derivatives, colouring and program; the
   interpreter, since a first call does not wait for a kernel) and a repeat.

Run by benchmarks/run.sh; by hand: python benchmarks/sparse_bench.py
Times are the best of several runs.
"""

import time

import numpy as np

from jit_bench import best  # this script's folder is on the path

import _vek
from _vek import Backend, Want

POINTS = 10**4


REPEATS = 15


def rosenbrock(n):
    digits = len(str(n - 1))
    x = [f"x{i:0{digits}d}" for i in range(n)]
    return _vek.equation("+".join(f"100*({x[i + 1]}-{x[i]}**2)**2+(1-{x[i]})**2" for i in range(n - 1)))


def compiled(eq, *wants):
    eq._options.backend = Backend.COMPILE  # in place: compiles only the kinds used from now on
    eq._options.points = POINTS
    for want in wants:
        assert eq.wait_for_kernel(want), "the kernel did not compile"
    return eq


def table_rows():
    eq = compiled(rosenbrock(100), Want.GRADIENT, Want.HESSIAN)
    x = np.random.default_rng(1).uniform(-1.5, 2.0, (100, POINTS))
    call = eq.sparse_buffer(x)
    gradient = best(lambda: eq.gradient(x), REPEATS)
    rows = [
        ("gradient (baseline)", gradient),
        ("sparse_hessian", best(lambda: eq.sparse_hessian(x), REPEATS)),
        ("SparseCall HESSIAN", best(call, REPEATS)),
        ("hessian (dense)", best(lambda: eq.hessian(x), REPEATS)),
    ]
    return eq, rows, gradient


def main():
    eq, rows, gradient = table_rows()
    sparse = rows[1][1]
    print(f"Rosenbrock, 100 symbols, {POINTS} points, compiled; Hessian: {eq.hessian_colors} colours, "
          f"{eq.hessian_pattern[0].size} entries")
    print(f"{'':<22}{'us/point':>10}{'x gradient':>12}{'x sparse_hessian':>18}")
    for name, t in rows:
        us = 1e6 * t / POINTS
        print(f"{name:<22}{us:>10.3f}{t / gradient:>12.2f}{t / sparse:>18.2f}")
    dense = rows[3][1]
    print(f"targets: sparse_hessian at most 4x the gradient ({sparse / gradient:.2f}x), "
          f"at least 10x faster than dense ({dense / sparse:.2f}x)")
    print()
    print("Rosenbrock at one point (interpreter), sparse_hessian")
    print(f"{'symbols':>8}{'first call s':>14}{'repeat ms':>11}")
    for n in (10**4, 10**5):
        eq = rosenbrock(n)
        x = np.full(n, 0.5)
        start = time.perf_counter()
        eq.sparse_hessian(x)
        first = time.perf_counter() - start
        print(f"{n:>8}{first:>14.2f}{1e3 * best(lambda: eq.sparse_hessian(x), 5):>11.2f}")


if __name__ == "__main__":
    main()
