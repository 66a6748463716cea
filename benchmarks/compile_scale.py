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
compile time. The first kernel is the quick one (no optimisation pipeline,
LLVM's fast instruction selection and register allocation); up to the size
`--full` gives, a second equation builds the full kernel at once (hot_points
0), and both kernels are then timed over many points, so that the table
shows what the quick tier costs at run time.

Kernels compute a shape that repeats over many terms as one loop over an
index table; `--straight` also builds every first kernel with each step
written out (VEK_KERNEL_LOOPS=0) and prints that, and the ratio of the two.

Usage: python benchmarks/compile_scale.py [largest n, default 10^5] [family ...] [--full=N, default 10^4]
       [--straight] [--from=N] [--kinds=gradient,value,...]
`--from` skips the sizes below N, `--kinds` the kinds not listed.
Times are single runs (a compilation of 10^5 symbols takes a minute). The
processor time is the whole process's, nearly all of it the compile thread's
(the main thread sleeps in the wait); on a shared machine it is the steadier
figure. The growth column divides each size's processor time per step by the
smallest size's: 1.0 all the way down is linear.
"""

import os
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


def compile_time(eq, n, want, sparse, hot_points):
    """Wall and processor seconds to compile the kind's first kernel, its
    number of steps and the bound call that runs it; the program is built,
    and run once in the interpreter, before the clock starts. Sparse calls
    stand in for the dense results, which would not fit in memory at 10^5
    symbols; `want` None is the sparse Hessian's entries, a program of its
    own. `hot_points` 0 makes the first kernel the full one."""
    eq._options.backend = Backend.INTERPRET
    x = np.full((n, 1), 0.5)
    call = bound(eq, x, want, sparse)
    call()
    steps = call.nodes if sparse else eq.nodes(want)
    eq._options.backend = Backend.ADAPT
    eq._options.warm_points = 1
    eq._options.hot_points = hot_points
    eq._options.points = 10**4  # as a sweep's kernel: one vector register wide
    start, cpu = time.perf_counter(), time.process_time()
    call()  # counts one point: the compilation starts
    ready = call.wait_for_kernel() if sparse else eq.wait_for_kernel(want)
    assert ready, "the kernel did not compile"
    return time.perf_counter() - start, time.process_time() - cpu, steps


def bound(eq, x, want, sparse):
    return eq.sparse_buffer(x, *([want] if want is not None else [])) if sparse else eq.buffer(x, want)


def kernel_speed(eq, n, want, sparse):
    """Nanoseconds per point of the installed kernel, best of three calls
    over as many points as keep inputs and results near 32 MB."""
    points = max(64, min(4096, 2**22 // n))
    x = np.random.default_rng(1).uniform(0.2, 0.8, (n, points))
    call = bound(eq, x, want, sparse)
    call()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return 1e9 * best / points


FAMILIES = {
    "rosenbrock": (rosenbrock, [("gradient", Want.GRADIENT, False), ("sparse Hessian", None, True)]),
    "arrowhead": (arrowhead, [("gradient", Want.GRADIENT, False), ("sparse Hessian", None, True)]),
    "outputs": (outputs, [("value", Want.VALUE, False), ("sparse Jacobian", Want.JACOBIAN, True)]),
}

NEVER_HOT = 2**63


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    straight = "--straight" in sys.argv[1:]
    smallest = int(float(next((a[7:] for a in sys.argv[1:] if a.startswith("--from=")), "1e3")))
    only = next((a[8:].split(",") for a in sys.argv[1:] if a.startswith("--kinds=")), None)
    full_up_to = int(float(next((a[7:] for a in sys.argv[1:] if a.startswith("--full=")), "1e4")))
    largest = int(float(args[0])) if args else 10**5
    chosen = args[1:] or list(FAMILIES)
    sizes = [n for n in (10**3, 10**4, 10**5, 10**6) if smallest <= n <= largest]
    # The process's compiler is made, and proves itself on a small program,
    # on first need: not inside the first measurement.
    warm = _vek.equation("x*y")
    warm._options.backend = Backend.COMPILE
    assert warm.wait_for_kernel(Want.VALUE)
    print(f"vek {_vek.__version__}: kernel compile time, processor us per step (default options: O3 pipeline, "
          f"O1 code generation); first = the first kernel (quick), full = built at those levels "
          f"(n <= {full_up_to:,}); ns/pt = the kernel's time per point")
    print(f"{'family':<12}{'kind':<16}{'n':>9}{'steps':>11}{'first s':>9}{'first':>8}{'growth':>8}"
          f"{'full s':>9}{'full':>8}{'ns/pt first':>13}{'ns/pt full':>12}"
          + (f"{'straight':>10}{'ns/pt str':>11}{'first/str':>10}{'full str':>10}{'ns/pt fstr':>11}"
             if straight else ""))
    for family in chosen:
        make, kinds = FAMILIES[family]
        for label, want, sparse in kinds:
            if only and label not in only:
                continue
            first_per = None
            for n in sizes:
                eq = make(n)
                _, cpu, steps = compile_time(eq, n, want, sparse, NEVER_HOT)
                speed = kernel_speed(eq, n, want, sparse)
                del eq
                per = cpu / steps
                first_per = first_per or per
                line = (f"{family:<12}{label:<16}{n:>9,}{steps:>11,}{cpu:>9.2f}{1e6 * per:>8.1f}"
                        f"{per / first_per:>8.2f}")
                if n <= full_up_to:
                    eq = make(n)
                    _, full_cpu, _ = compile_time(eq, n, want, sparse, 0)
                    full_speed = kernel_speed(eq, n, want, sparse)
                    del eq
                    line += f"{full_cpu:>9.2f}{1e6 * full_cpu / steps:>8.1f}{speed:>13.0f}{full_speed:>12.0f}"
                else:
                    line += f"{'':>9}{'':>8}{speed:>13.0f}{'':>12}"
                if straight:
                    os.environ["VEK_KERNEL_LOOPS"] = "0"
                    eq = make(n)
                    _, straight_cpu, _ = compile_time(eq, n, want, sparse, NEVER_HOT)
                    straight_speed = kernel_speed(eq, n, want, sparse)
                    del eq
                    line += (f"{1e6 * straight_cpu / steps:>10.1f}{straight_speed:>11.0f}"
                             f"{cpu / straight_cpu:>10.2f}")
                    if n <= full_up_to:
                        eq = make(n)
                        _, full_cpu, _ = compile_time(eq, n, want, sparse, 0)
                        line += f"{1e6 * full_cpu / steps:>10.1f}{kernel_speed(eq, n, want, sparse):>11.0f}"
                        del eq
                    del os.environ["VEK_KERNEL_LOOPS"]
                print(line, flush=True)


if __name__ == "__main__":
    main()
