"""vek's SciPy glue and call-width choice, against baselines measured in the
same run.

1. scipy.optimize.minimize on Rosenbrock n = 1000 with trust-constr:
   vek.scipy.minimize (value and gradient in one sweep, sparse Hessian)
   against the same SciPy call with SciPy's own rosen, rosen_der and
   rosen_hess.
2. How vek.Function picks the engine of a call's width: a batch through its
   batch engine against an engine built for single points (kernels one lane
   wide), and one point through its single-point engine against an engine
   built for batches. Compiled kernels, best of several runs.
"""

import os
import shutil
import tempfile
import time

import numpy as np
import scipy.optimize

import _vek
import vek
import vek.scipy

N = 1000


def rosenbrock(n):
    def model():
        x = vek.symbols("x", n)
        return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))

    return model


def best(f, repeat):
    times = []
    for _ in range(repeat):
        began = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - began)
    return min(times), result


def optimiser_row():
    f = vek.equation(rosenbrock(N))
    start = np.tile([1.3, 0.7, 0.8, 1.9, 1.2], N // 5)
    ours, res = best(lambda: vek.scipy.minimize(f, start, method="trust-constr"), 3)
    theirs, ref = best(
        lambda: scipy.optimize.minimize(
            scipy.optimize.rosen,
            start,
            method="trust-constr",
            jac=scipy.optimize.rosen_der,
            hess=scipy.optimize.rosen_hess,
        ),
        3,
    )
    print("ratio: the row's time over vek's (above 1: vek is faster)\n")
    print(f"minimize(trust-constr), Rosenbrock n = {N}, best of 3")
    print(f"{'':<44}{'seconds':>9}{'iterations':>12}{'max |x-1|':>11}{'ratio':>8}")
    print(f"{'scipy: rosen, rosen_der, rosen_hess (dense)':<44}{theirs:>9.3f}{ref.nit:>12}{np.abs(ref.x - 1).max():>11.1e}{1:>8.2f}")
    print(f"{'vek.scipy.minimize (sparse Hessian)':<44}{ours:>9.3f}{res.nit:>12}{np.abs(res.x - 1).max():>11.1e}{theirs / ours:>8.2f}")
    sparse_api = hasattr(f.for_points(1), "sparse_hessian")
    print(f"(Hessian {'from the engine sparse' if sparse_api else 'computed dense by the engine, then made sparse'})\n")


def engine(model, points):
    eq = _vek.equation(model)
    o = _vek._Options()
    o.backend = _vek.Backend.COMPILE
    o.points = points
    eq._options = o
    return eq


def width_rows():
    n, batch = 100, 100_000
    model = rosenbrock(n)
    f = vek.equation(model, backend="compile")
    one_lane, wide = engine(model, 1), engine(model, 8)
    points = np.random.default_rng(0).uniform(-2, 2, (n, batch))
    point = points[:, 0].copy()
    for eq, x in ((f.for_points(batch), points), (f.for_points(1), point), (one_lane, points), (wide, point)):
        eq.gradient(x)
        eq.wait_for_kernel(_vek.Want.GRADIENT)
    print(f"Gradient of Rosenbrock n = {n}, compiled kernels, best of runs")
    print(f"{'':<58}{'seconds':>11}{'ratio':>8}")
    ours, _ = best(lambda: f.gradient(points), 5)
    theirs, _ = best(lambda: one_lane.gradient(points), 5)
    print(f"{f'{batch:,} points: engine built for single points':<58}{theirs:>11.4f}{theirs / ours:>8.2f}")
    print(f"{f'{batch:,} points: vek.Function (its batch engine)':<58}{ours:>11.4f}{1:>8.2f}")
    calls = 20_000
    ours, _ = best(lambda: [f.gradient(point) for _ in range(calls)], 3)
    theirs, _ = best(lambda: [wide.gradient(point) for _ in range(calls)], 3)
    print(f"{f'one point x {calls:,}: engine built for batches':<58}{theirs:>11.4f}{theirs / ours:>8.2f}")
    print(f"{f'one point x {calls:,}: vek.Function (its single-point engine)':<58}{ours:>11.4f}{1:>8.2f}")


def main():
    # Compiling makes a sealing key in the user's cache; keep this run's apart.
    cache = tempfile.mkdtemp(prefix="vek-bench-")
    os.environ["XDG_CACHE_HOME"] = cache
    try:
        optimiser_row()
        width_rows()
    finally:
        shutil.rmtree(cache, True)


if __name__ == "__main__":
    main()
