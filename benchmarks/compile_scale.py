"""Compile time against model size, per program step, for three families of
model with n symbols:

- chained Rosenbrock: sum of 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2;
- arrowhead: sum of sin(x[0] x[i]) + x[i]^3 (every term shares x[0]);
- n outputs sin(x[i]).

For the two sums it compiles the gradient and the sparse Hessian's entries,
for the outputs their values and their (diagonal) Jacobian's entries. Only the kernel's
compilation is timed: the program is built first in the interpreter, then the
adaptive back end is switched on in place with a threshold of one point, so
that the next evaluation starts the compilation, and the wait for it is the
compile time.

Usage: python benchmarks/compile_scale.py [largest n, default 10^5] [family ...]
Times are single runs (a compilation of 10^5 symbols takes a minute). The
processor time is the whole process's, nearly all of it the compile thread's
(the main thread sleeps in the wait); on a shared machine it is the steadier
figure. The growth column divides each size's processor time per step by the
smallest size's: 1.0 all the way down is linear.
"""

import sys
import time

import numpy as np

import _vek
from _vek import Backend, Want


def names(n):
    digits = len(str(n - 1))
    return [f"x{i:0{digits}d}" for i in range(n)]


def rosenbrock(n):
    x = names(n)
    return _vek.equation("+".join(f"100*({x[i + 1]}-{x[i]}**2)**2+(1-{x[i]})**2" for i in range(n - 1)))


def arrowhead(n):
    x = names(n)
    return _vek.equation("+".join(f"sin({x[0]}*{x[i]})+{x[i]}**3" for i in range(1, n)))


def outputs(n):
    return _vek.equation([f"sin({name})" for name in names(n)])


def compile_time(eq, n, want, sparse):
    """Wall and processor seconds to compile the kind's kernel and its number
    of steps; the program is built, and run once in the interpreter, before
    the clock starts. Sparse calls stand in for the dense results, which
    would not fit in memory at 10^5 symbols; `want` None is the sparse
    Hessian's entries, a program of its own."""
    eq._options.backend = Backend.INTERPRET
    x = np.full((n, 1), 0.5)
    call = eq.sparse_buffer(x, *([want] if want is not None else [])) if sparse else eq.buffer(x, want)
    call()
    steps = call.nodes if sparse else eq.nodes(want)
    eq._options.backend = Backend.ADAPT
    eq._options.warm_points = 1
    eq._options.points = 10**4  # as a sweep's kernel: one vector register wide
    start, cpu = time.perf_counter(), time.process_time()
    call()  # counts one point: the compilation starts
    ready = call.wait_for_kernel() if sparse else eq.wait_for_kernel(want)
    assert ready, "the kernel did not compile"
    return time.perf_counter() - start, time.process_time() - cpu, steps


FAMILIES = {
    "rosenbrock": (rosenbrock, [("gradient", Want.GRADIENT, False), ("sparse Hessian", None, True)]),
    "arrowhead": (arrowhead, [("gradient", Want.GRADIENT, False), ("sparse Hessian", None, True)]),
    "outputs": (outputs, [("value", Want.VALUE, False), ("sparse Jacobian", Want.JACOBIAN, True)]),
}


def main():
    largest = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**5
    chosen = sys.argv[2:] or list(FAMILIES)
    sizes = [n for n in (10**3, 10**4, 10**5, 10**6) if n <= largest]
    print(f"vek {_vek.__version__}: kernel compile time (default options: O3 pipeline, O1 code generation)")
    print(f"{'family':<12}{'kind':<16}{'n':>9}{'steps':>11}{'wall s':>9}{'cpu s':>9}{'cpu us/step':>12}"
          f"{'growth':>8}")
    for family in chosen:
        make, kinds = FAMILIES[family]
        for label, want, sparse in kinds:
            first = None
            for n in sizes:
                eq = make(n)
                wall, cpu, steps = compile_time(eq, n, want, sparse)
                del eq
                per = cpu / steps
                first = first or per
                print(f"{family:<12}{label:<16}{n:>9,}{steps:>11,}{wall:>9.2f}{cpu:>9.2f}{1e6 * per:>12.1f}"
                      f"{per / first:>8.2f}", flush=True)


if __name__ == "__main__":
    main()
