"""Problem 71 of Hock and Schittkowski's test set: a quartic objective, one
inequality and one equality constraint, bounds 1 <= x <= 5; solved with
SciPy's trust-constr and SLSQP through vek.scipy."""

import time

import numpy as np
from scipy.optimize import Bounds

import vek
import vek.scipy


def objective():
    x1, x2, x3, x4 = (vek.var(f"x{i}") for i in range(1, 5))
    return x1 * x4 * (x1 + x2 + x3) + x3


def main():
    product = vek.scipy.constraint("x1 * x2 * x3 * x4", 25, np.inf)  # >= 25
    sphere = vek.scipy.constraint("x1**2 + x2**2 + x3**2 + x4**2", 40, 40)  # == 40
    start = {"x1": 1.0, "x2": 5.0, "x3": 5.0, "x4": 1.0}
    print("HS071: known optimum 17.0140173 at (1, 4.743, 3.821, 1.379)")
    for method, options in (("trust-constr", {"xtol": 1e-12, "gtol": 1e-12}), ("SLSQP", {"ftol": 1e-10})):
        began = time.perf_counter()
        res = vek.scipy.minimize(
            objective, start, method=method, bounds=Bounds(1, 5), constraints=[product, sphere], options=options
        )
        seconds = time.perf_counter() - began
        point = ", ".join(f"{v:.3f}" for v in res.x)
        print(f"  {method:<13} {seconds:6.3f} s  f = {res.fun:.7f} at ({point})  {res.message}")


if __name__ == "__main__":
    main()
