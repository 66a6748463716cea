"""Tracing NumPy-style models, and constant integer powers in kernels.

1. Tracing time of vectorised models (Rosenbrock and Rastrigin written with
   array operations) for n = 10^3 ... 10^6 symbols: vek.numpy (symbols from
   vnp.symbols, one engine call per array operation), the same code on plain
   NumPy object arrays of vek.symbols (one Python call per element; small n
   only), and CasADi's SX with the same formulation (SX.sym, sum1) when
   CasADi is importable. Times include naming the symbols and making the
   function object.
2. Compiled gradient of sum(x**4) against the same sum written as products
   and against a pow whose exponent is a symbol (which calls libm's pow).

Run: .venv/bin/python benchmarks/trace_bench.py [--max-n 1000000]
"""

import argparse
import gc
import time

import numpy as np

import _vek
import vek
import vek.numpy as vnp

try:
    import casadi
except ImportError:  # optional peer
    casadi = None


def timed(f, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def rosenbrock(np, x):
    return np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)


def rastrigin(np, x):
    return 10 * x.shape[0] + np.sum(x**2 - 10 * np.cos(2 * np.pi * x))


def vek_vnp(formula, n):
    def model():
        return formula(vnp, vnp.symbols("x", n))

    return lambda: vek.equation(model, backend="interpret")


def vek_objects(formula, n):
    def model():
        return formula(np, np.array(vek.symbols("x", n), dtype=object))

    return lambda: vek.equation(model, backend="interpret")


class CasadiNumpy:
    """The NumPy names the formulas use, for CasADi's SX column vectors."""

    pi = np.pi
    cos = staticmethod(lambda x: casadi.cos(x))
    sum = staticmethod(lambda x: casadi.sum1(x))


def casadi_sx(formula, n):
    def build():
        x = casadi.SX.sym("x", n)
        return casadi.Function("f", [x], [formula(CasadiNumpy, x)])

    return build


def tracing_table(max_n):
    sizes = [n for n in (10**3, 10**4, 10**5, 10**6) if n <= max_n]
    print("1. Tracing time (seconds, best of runs) and ratios; CasADi SX column when importable")
    header = f"  {'model':<11}{'n':>9}{'vek.numpy':>11}{'objects':>10}{'objects/vnp':>12}"
    header += f"{'casadi':>9}{'casadi/vnp':>11}" if casadi else ""
    print(header)
    for name, formula in (("rosenbrock", rosenbrock), ("rastrigin", rastrigin)):
        for n in sizes:
            repeat = 3 if n <= 10**5 else 1
            ours = timed(vek_vnp(formula, n), repeat)
            row = f"  {name:<11}{n:>9}{ours:>11.3f}"
            if n <= 10**4:
                objects = timed(vek_objects(formula, n), repeat)
                row += f"{objects:>10.3f}{objects / ours:>12.1f}"
            else:
                row += f"{'-':>10}{'-':>12}"
            if casadi:
                theirs = timed(casadi_sx(formula, n), repeat)
                row += f"{theirs:>9.3f}{theirs / ours:>11.2f}"
            print(row)
    if not casadi:
        print("  (CasADi is not importable: pip install casadi to add its column)")


def compiled_gradient(model, n):
    eq = _vek.equation(model)
    eq._options.backend = _vek.Backend.COMPILE
    eq._options.points = 1
    eq.gradient(np.full(eq.arity, 0.9))
    assert eq.wait_for_kernel(_vek.Want.GRADIENT), "the kernel did not compile"
    return eq


def power_table():
    n = 1000
    x0 = np.linspace(0.5, 1.5, n)

    def power():
        return vnp.sum(vnp.asarray(vek.symbols("x", n)) ** 4)

    def products():
        x = vnp.asarray(vek.symbols("x", n))
        return vnp.sum((x * x) * (x * x))

    def libm_pow():
        x = vnp.asarray(vek.symbols("x", n))
        return vnp.sum(x ** _vek.var("y"))

    cases = [
        ("x**4 (products)", compiled_gradient(power, n), x0),
        ("(x*x)*(x*x)", compiled_gradient(products, n), x0),
        ("x**y, y = 4 (pow)", compiled_gradient(libm_pow, n), np.append(x0, 4.0)),
    ]
    # Rounds that take each kernel in turn, so that the machine's load
    # weighs on all three alike; the best round of each counts.
    best = [float("inf")] * len(cases)
    for _ in range(15):
        for i, (_, eq, point) in enumerate(cases):
            best[i] = min(best[i], timed(lambda: [eq.gradient(point) for _ in range(100)], 1) / 100)
    rows = [(name, t) for (name, _, _), t in zip(cases, best)]
    base = rows[1][1]
    print(f"\n2. Compiled gradient, sum over {n} symbols, one point (time per call, ratio to products)")
    for name, t in rows:
        print(f"  {name:<20}{t * 1e6:>10.2f} us{t / base:>8.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-n", type=int, default=10**6)
    args = parser.parse_args()
    tracing_table(args.max_n)
    power_table()
