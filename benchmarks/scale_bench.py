"""Large models: how build, first derivatives, kernels and memory grow with the
number of symbols, for three families of one core each:

- rosenbrock: the chained Rosenbrock function, sum 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2;
- arrowhead:  sum over i >= 1 of sin(x0 * xi) + xi^3 (a dense first row and column);
- outputs:    n outputs sin(x_i), one symbol each (a diagonal Jacobian).

For each family and n in 10^3 .. 10^6, one subprocess (so that its peak
resident memory is its own) times: building the equation from a Python model,
the first gradient (outputs: the Jacobian pattern), the first sparse Hessian
(outputs: the first sparse Jacobian), the peak memory so far, one-point
evaluations by the interpreter, then the kernels (gradient and sparse
Hessian, or sparse Jacobian) ready and one-point evaluations by them, and the
peak memory at the end. A case has 10 minutes and its kernels a budget of their
own, and a limit on the memory it maps; what did not finish in time prints as
"> budget", and larger sizes of a family are skipped once a size did not reach
its first sparse Hessian. When `casadi` is importable its SX
graphs of the same functions (built with vector operations, evaluated by its
virtual machine) run the same way in the same run, without kernels.

One-point evaluations are the best of a few: eq.gradient(x), and a
SparseCall bound to the point for the sparse entries (the fastest path).
Below each family's table, the ratios: each size's times to the first
gradient and the first sparse Hessian over the previous size's (10 for
linear growth, 100 for quadratic),
and vek over CasADi at each size.

Run by benchmarks/run.sh; by hand:
    python benchmarks/scale_bench.py [--sizes 1000,10000] [--case-budget 600] [--kernel-budget 120]
"""

import argparse
import json
import queue
import resource
import subprocess
import sys
import threading
import time
import timeit

import numpy as np

FAMILIES = ("rosenbrock", "arrowhead")
SIZES = (10**3, 10**4, 10**5, 10**6)
REPEATS = 3
# (key, heading) in table order
COLUMNS = [
    ("base", "base MB"),
    ("build", "build s"),
    ("first_gradient", "1st grad s"),
    ("first_hessian", "1st sp.H s"),
    ("peak_first", "peak MB"),
    ("interp_gradient", "int grad ms"),
    ("interp_hessian", "int sp.H ms"),
    ("kernel_gradient", "k grad s"),
    ("kernel_hessian", "k sp.H s"),
    ("compiled_gradient", "jit grad ms"),
    ("compiled_hessian", "jit sp.H ms"),
    ("peak_all", "peak all MB"),
]


def emit(key, value):
    print(json.dumps([key, value]), flush=True)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def timed(key, f):
    start = time.perf_counter()
    result = f()
    emit(key, time.perf_counter() - start)
    return result


def best_ms(f):
    f()  # the first call may still build what later ones reuse
    return 1e3 * min(timeit.repeat(f, number=1, repeat=REPEATS))


def point(n):
    return np.random.default_rng(n).uniform(0.5, 1.5, n)


def vek_model(family, n):
    import vek

    def rosenbrock():
        x = vek.symbols("x", n)
        return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))

    def arrowhead():
        x = vek.symbols("x", n)
        return sum(vek.sin(x[0] * x[i]) + x[i] ** 3 for i in range(1, n))

    def outputs():
        return [vek.sin(xi) for xi in vek.symbols("x", n)]

    return {"rosenbrock": rosenbrock, "arrowhead": arrowhead, "outputs": outputs}[family]


def run_vek(family, n):
    import _vek
    from _vek import Backend, Want

    def backend(kind):
        o = _vek._Options()
        o.backend = kind
        o.warm_points = 0
        return o

    import scipy.sparse  # noqa: F401  (one-point sparse results are SciPy arrays: import it outside the timings)

    emit("base", peak_mb())
    model = vek_model(family, n)
    eq = timed("build", lambda: _vek.equation(model))
    eq._options = backend(Backend.INTERPRET)
    x = point(n)
    if family == "outputs":
        timed("first_gradient", lambda: eq.jacobian_pattern)
        timed("first_hessian", lambda: eq.sparse_jacobian(x))
        want, gradient = Want.JACOBIAN, None
    else:
        timed("first_gradient", lambda: eq.gradient(x))
        timed("first_hessian", lambda: eq.sparse_hessian(x))
        want, gradient = Want.HESSIAN, (lambda: eq.gradient(x))
        emit("entries", int(eq.hessian_pattern[0].size))
    emit("peak_first", peak_mb())
    call = eq.sparse_buffer(x, want)
    if gradient:
        emit("interp_gradient", best_ms(gradient))
    emit("interp_hessian", best_ms(call))

    emit("kernels", True)  # from here on the parent applies the kernel budget
    eq._options = backend(Backend.COMPILE)
    call = eq.sparse_buffer(x, want)
    if gradient:
        timed("kernel_gradient", lambda: eq.wait_for_kernel(Want.GRADIENT))
    timed("kernel_hessian", call.wait_for_kernel)
    if gradient:
        emit("compiled_gradient", best_ms(gradient))
    emit("compiled_hessian", best_ms(call))
    emit("peak_all", peak_mb())


def run_casadi(family, n):
    import casadi as ca

    emit("base", peak_mb())
    def build():
        x = ca.SX.sym("x", n)
        if family == "rosenbrock":
            f = ca.sum1(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)
        elif family == "arrowhead":
            f = ca.sum1(ca.sin(x[0] * x[1:]) + x[1:] ** 3)
        else:
            f = ca.sin(x)
        return x, f

    x, f = timed("build", build)
    x0 = point(n)
    if family == "outputs":
        J = timed("first_gradient", lambda: ca.jacobian(f, x))
        F = timed("first_hessian", lambda: _first_call(ca.Function("J", [x], [J]), x0))
        emit("peak_first", peak_mb())
        emit("interp_hessian", best_ms(lambda: F(x0)))
        return
    G = timed("first_gradient", lambda: _first_call(ca.Function("g", [x], [ca.gradient(f, x)]), x0))
    H = timed("first_hessian", lambda: _first_call(ca.Function("h", [x], [ca.hessian(f, x)[0]]), x0))
    emit("peak_first", peak_mb())
    emit("interp_gradient", best_ms(lambda: G(x0)))
    emit("interp_hessian", best_ms(lambda: H(x0)))


def _first_call(function, x0):
    function(x0)
    return function


def run_case(tool, family, n, case_budget, kernel_budget, memory_limit):
    """Runs one case in a subprocess; its results so far, and whether it ran out of time."""
    command = [sys.executable, __file__, "--case", tool, family, str(n), "--memory-limit", str(memory_limit)]
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in child.stdout] + [lines.put(None)], daemon=True).start()
    errors = []
    threading.Thread(target=lambda: errors.extend(child.stderr), daemon=True).start()
    deadline = time.monotonic() + case_budget
    results, timed_out = {}, False
    while True:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            child.kill()
            timed_out = True
            break
        if line is None:
            break
        key, value = json.loads(line)
        results[key] = value
        if key == "kernels":
            deadline = min(deadline, time.monotonic() + kernel_budget)
    child.wait()
    if child.returncode != 0 and not timed_out:
        results["error"] = errors[-1].strip() if errors else f"exit {child.returncode}"
    return results, timed_out


def cell(results, key, timed_out, tool, family):
    if key in results:
        return f"{results[key]:.3g}"
    not_measured = (tool == "casadi" and key.startswith(("kernel", "compiled"))) or (
        family == "outputs" and key.endswith("_gradient") and key != "first_gradient")
    return "> budget" if timed_out and not not_measured else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)))
    parser.add_argument("--families", default=",".join(FAMILIES))
    parser.add_argument("--case-budget", type=float, default=600.0)
    parser.add_argument("--kernel-budget", type=float, default=120.0)
    parser.add_argument("--memory-limit", type=float, default=8.0,
                        help="GiB of data a case may map; past it the case fails instead of pressing the machine")
    parser.add_argument("--no-casadi", action="store_true")
    parser.add_argument("--case", nargs=3, metavar=("TOOL", "FAMILY", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        limit = int(args.memory_limit * 2**30)
        resource.setrlimit(resource.RLIMIT_DATA, (limit, limit))
        tool, family, n = args.case
        (run_vek if tool == "vek" else run_casadi)(family, int(n))
        return

    tools = ["vek"]
    if not args.no_casadi:
        try:
            import casadi  # noqa: F401

            tools.append("casadi")
        except ImportError:
            print("casadi is not importable: vek only")
    sizes = [int(s) for s in args.sizes.split(",")]
    print(f"one core; case budget {args.case_budget:.0f} s, kernel budget {args.kernel_budget:.0f} s; "
          "s = seconds, ms = milliseconds a call, MB = peak resident memory of the case's process; "
          "base MB: its peak after imports")
    print("outputs family: '1st grad' is the Jacobian pattern, 'sp.H' the sparse Jacobian")
    for family in args.families.split(","):
        print()
        print(f"{family}", flush=True)
        print(f"{'tool':<7}{'n':>8}" + "".join(f"{heading:>13}" for _, heading in COLUMNS) + f"{'entries':>10}")
        measured = {}
        for tool in tools:
            for n in sizes:
                results, timed_out = run_case(tool, family, n, args.case_budget, args.kernel_budget, args.memory_limit)
                measured[tool, n] = results
                row = f"{tool:<7}{n:>8}"
                for key, _ in COLUMNS:
                    row += f"{cell(results, key, timed_out, tool, family):>13}"
                row += f"{results.get('entries', '-'):>10}"
                print(row + (f"  error: {results['error']}" if "error" in results else ""), flush=True)
                if "peak_first" not in results:
                    break  # a larger size would not finish either
        print_ratios(measured, tools, sizes)


def print_ratios(measured, tools, sizes):
    def ratio(a, b, key):
        return f"{a[key] / b[key]:.3g}" if key in a and key in b and b[key] > 0 else "-"

    for tool in tools:
        for key, name in (("first_gradient", "first gradient"), ("first_hessian", "first sparse Hessian")):
            steps = [f"{m}/{n}: {ratio(measured.get((tool, m), {}), measured.get((tool, n), {}), key)}"
                     for n, m in zip(sizes, sizes[1:]) if (tool, m) in measured]
            if steps:
                print(f"  {tool} growth of the {name}: " + ", ".join(steps))
    if "casadi" in tools:
        for n in sizes:
            v, c = measured.get(("vek", n), {}), measured.get(("casadi", n), {})
            if v and c:
                print(f"  vek / casadi at {n}: first sparse Hessian {ratio(v, c, 'first_hessian')}, "
                      f"peak {ratio(v, c, 'peak_first')}, interpreted sparse Hessian {ratio(v, c, 'interp_hessian')}")


if __name__ == "__main__":
    main()
