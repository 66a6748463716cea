"""A three-parameter exponential decay fitted to 1,000 noiseless points with
SciPy's least_squares through vek.scipy: the residuals of all points in one
batch, the Jacobian with respect to the parameters only."""

import time

import numpy as np
import pandas as pd

import vek.scipy

TRUE = {"A": 2.5, "k": 1.3, "C": 0.5}


def main():
    t = np.linspace(0.0, 5.0, 1000)
    data = pd.DataFrame({"t": t, "y": TRUE["A"] * np.exp(-TRUE["k"] * t) + TRUE["C"]})
    began = time.perf_counter()
    res = vek.scipy.least_squares(
        "A * exp(-k * t) + C - y", ["A", "k", "C"], [1.0, 1.0, 0.0], data, xtol=1e-15, ftol=1e-15, gtol=1e-15
    )
    seconds = time.perf_counter() - began
    print(f"y = A exp(-k t) + C at {len(data)} points, from A = 1, k = 1, C = 0:")
    for name, value in zip(["A", "k", "C"], res.x):
        print(f"  {name} = {value:.12f}  (true {TRUE[name]}, error {abs(value - TRUE[name]):.1e})")
    print(f"  {seconds:.3f} s, {res.nfev} residual and {res.njev} Jacobian evaluations; {res.message}")


if __name__ == "__main__":
    main()
