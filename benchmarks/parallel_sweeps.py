"""Batch sweeps on the process's worker threads, measured in one run:

1. scaling: the gradient at 10^6 points of Rosenbrock's function of 100
   symbols (memory-bound: 800 MB of result) and of a deep random expression
   over 4 symbols (compute-bound), interpreted and compiled, at 1, 2 and (where
   the machine has them) more threads; ratio = one thread's time over n's;
2. small batches: 10^2 to 10^4 points at every thread count against one
   thread (the pool must never make them slower);
3. the single-point call path (plain and remembered) with the pool on;
4. Dask: the same gradient over a Dask array on a LocalCluster of two worker
   processes against the local sweep (the overhead in milliseconds).

Run by benchmarks/run.sh, or `python benchmarks/parallel_sweeps.py`.
"""


import numpy as np

import _vek
from _vek import Backend, Want, equation

from jit_bench import best, random_model, rosenbrock  # this script's folder is on the path

POINTS = 10**6


def made(model, backend, symbols):
    eq = equation(model)
    o = _vek._Options()
    o.backend = backend
    o.points = POINTS
    eq._options = o
    if backend == Backend.COMPILE:
        assert eq.wait_for_kernel(Want.JACOBIAN)
    return eq


def table(title, header, rows):
    print(f"\n{title}")
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(str(c).rjust(w) for c, w in zip(r, widths)))


def scaling(counts):
    rows = []
    for label, model, symbols in [("Rosenbrock-100 gradient", rosenbrock, 100),
                                  ("random 2,000-node gradient", random_model(2000, 0.05, seed=5), 4)]:
        x = np.random.default_rng(1).uniform(-1.5, 1.5, (symbols, POINTS))
        for backend in (Backend.INTERPRET, Backend.COMPILE):
            eq = made(model, backend, symbols)
            call = eq.buffer(x, Want.JACOBIAN)
            times = {}
            for t in counts:
                _vek.set_num_threads(t)
                times[t] = best(call, 3)
            row = [label, backend.name] + [f"{1e3 * times[t]:.0f}" for t in counts]
            row += [f"{times[1] / times[t]:.2f}x" for t in counts[1:]]
            rows.append(row)
    header = ["workload", "back end"] + [f"{t} thr ms" for t in counts] + [f"1/{t}" for t in counts[1:]]
    table(f"Scaling at {POINTS:,} points (bound calls)", header, rows)


def small_batches(counts):
    rows = []
    eq = made(random_model(2000, 0.05, seed=5), Backend.COMPILE, 4)
    for npoints in (100, 1000, 3000, 10_000):
        x = np.random.default_rng(2).uniform(-1.5, 1.5, (4, npoints))
        call = eq.buffer(x, Want.JACOBIAN)
        times = {}
        for t in counts:
            _vek.set_num_threads(t)
            times[t] = best(call, 20)
        rows.append([f"{npoints:,}"] + [f"{1e6 * times[t]:.0f}" for t in counts]
                    + [f"{times[1] / times[t]:.2f}x" for t in counts[1:]])
    header = ["points"] + [f"{t} thr us" for t in counts] + [f"1/{t}" for t in counts[1:]]
    table("Small batches, compiled random gradient", header, rows)


def single_points(counts):
    rows = []
    for remember in (False, True):
        eq = equation(rosenbrock, remember=remember)
        x = np.random.default_rng(3).uniform(-1.5, 1.5, 100)
        times = {}
        for t in counts:
            _vek.set_num_threads(t)
            times[t] = best(lambda: [eq.gradient(x) for _ in range(1000)], 5) / 1000
        rows.append(["remembered" if remember else "plain"] + [f"{1e6 * times[t]:.1f}" for t in counts]
                    + [f"{times[1] / times[t]:.2f}x" for t in counts[1:]])
    header = ["gradient at one point"] + [f"{t} thr us" for t in counts] + [f"1/{t}" for t in counts[1:]]
    table("Single points, Rosenbrock-100 (interpreted)", header, rows)


def dask_overhead():
    try:
        import dask.array as da
        import distributed

        import vek.dask
    except ImportError:
        print("\nDask: not installed, skipped")
        return
    _vek.set_num_threads(1)
    eq = made(random_model(2000, 0.05, seed=5), Backend.COMPILE, 4)
    x = np.random.default_rng(4).uniform(-1.5, 1.5, (4, POINTS))
    local = best(lambda: eq.jacobian(x), 3)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            dx = client.persist(da.from_array(x, chunks=(4, POINTS // 2)))

            def remote():
                client.compute(list(vek.dask.evaluate(eq, dx, Want.JACOBIAN, client=client)), sync=True)

            distributed_time = best(remote, 3)
    table("Dask LocalCluster (2 processes, 1 thread each) against the local sweep (1 thread)",
          ["work", "local ms", "Dask ms", "local/Dask"],
          [[f"random gradient, {POINTS:,} points", f"{1e3 * local:.0f}", f"{1e3 * distributed_time:.0f}",
            f"{local / distributed_time:.2f}x"]])


def main():
    cpus = _vek.get_num_threads()
    counts = sorted({1, 2, cpus} | ({4, 8} & set(range(1, cpus + 1))))
    print(f"vek worker threads: up to {cpus} (this process's CPUs)")
    scaling(counts)
    small_batches(counts)
    single_points(counts)
    dask_overhead()
    _vek.set_num_threads(cpus)


if __name__ == "__main__":
    main()
