"""The Rosenbrock valley in 1,000 dimensions, minimised with SciPy's
trust-constr (sparse Hessian) and Newton-CG through vek.scipy."""

import time

import numpy as np

import vek
import vek.scipy

N = 1000


def rosenbrock():
    x = vek.symbols("x", N)  # x000 ... x999: name order is index order
    return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(N - 1))


def main():
    f = vek.equation(rosenbrock)
    start = np.tile([1.3, 0.7, 0.8, 1.9, 1.2], N // 5)
    print(f"Rosenbrock, {f.arity} variables, Hessian in {f.hessian_colors} colours; optimum at x = 1, f = 0")
    for method, options in (("trust-constr", {}), ("Newton-CG", {"xtol": 1e-10})):
        began = time.perf_counter()
        res = vek.scipy.minimize(f, start, method=method, options=options)
        seconds = time.perf_counter() - began
        print(
            f"  {method:<13} {seconds:6.2f} s  f = {res.fun:.3e}  max |x - 1| = {np.abs(res.x - 1).max():.1e}"
            f"  iterations {res.nit}, {res.message}"
        )


if __name__ == "__main__":
    main()
