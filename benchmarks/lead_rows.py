"""Per core, on two cores and through the front door, beside the peers, all
measured in this run (peers are skipped when not importable; install them
from benchmarks/requirements.txt):

1. Rosenbrock-100 gradient at 2*10^5 and 10^6 points, one thread: vek's bound call,
   `gradient(x, out=)` and a fresh `gradient(x)`, against SymEngine's LLVM
   lambdify, JAX jit(vmap(grad)) in float64, CasADi's SX function mapped
   over the points (its virtual machine) and hand-written C++ when its
   library is given;
2. two threads over one in the same process: deep4 (a 700-step chain of
   sin/cos/tanh/div over 4 symbols, compute-bound) and Rosenbrock-100
   (memory-bound) gradients at 10^6 points, vek beside CasADi's
   map(N, "thread", 2) and JAX jit(vmap(grad)) run in child processes
   confined to one and to two CPUs (XLA sizes its pool from the CPUs it may
   use, once per process);
3. the first compiled result of a Rosenbrock-100 gradient, from the model;
4. `vek.equation(model)` with its defaults: a fresh result per call against
   `out=`, and how many calls of 10^4 points pass before compiling starts;
5. a one-point bound call against a Python call that does nothing and
   CasADi's buffer evaluation.

Run: python benchmarks/lead_rows.py [build/bench/libjit_baseline.so]
"""

import ctypes
import importlib.util
import json
import math
import os
import subprocess
import sys
import time
import timeit

import numpy as np

import _vek
import vek
from _vek import Backend, Want, equation, var

from jit_bench import best, rosenbrock, table  # this script's folder is on the path

SYMBOLS = 100


def peer(name):
    try:
        return __import__(name)
    except ImportError:
        return None


casadi, symengine = peer("casadi"), peer("symengine")
has_jax = importlib.util.find_spec("jax") is not None  # imported only by the child processes that time it

# Timed in a child process: the models as JAX functions of one point, the
# gradient mapped over the points' axis, the points as columns like vek's.
JAX_CHILD = r"""
import json, os, sys, time
os.sched_setaffinity(0, set(json.loads(sys.argv[1])))
import jax, jax.numpy as jnp, numpy as np
jax.config.update("jax_enable_x64", True)
model, symbols, n = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def rosenbrock(x):
    return jnp.sum(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)
def deep4(x):
    acc = x[0]
    for i in range(175):
        s = x[i % 4]
        acc = jnp.sin(acc) * s + jnp.cos(acc * 0.5) - jnp.tanh(s - acc) / (1.0 + acc * acc)
    return acc
f = jax.jit(jax.vmap(jax.grad({"rosenbrock": rosenbrock, "deep4": deep4}[model]), in_axes=1, out_axes=1))
x = jax.device_put(np.random.default_rng(1).uniform(-1.5, 1.5, (symbols, n)))
f(x).block_until_ready()
times = []
for _ in range(3):
    start = time.perf_counter()
    f(x).block_until_ready()
    times.append(time.perf_counter() - start)
print(json.dumps(min(times)))
"""


def jax_seconds(model, symbols, n, cpus):
    """JAX's best time for the gradient at n points, in a process confined to
    `cpus`; None when JAX is absent or the child fails."""
    if not has_jax:
        return None
    run = subprocess.run([sys.executable, "-c", JAX_CHILD, json.dumps(sorted(cpus)), model, str(symbols), str(n)],
                         capture_output=True, text=True, timeout=1200)
    if run.returncode != 0:
        print(f"  (JAX child failed: {run.stderr.strip().splitlines()[-1:]})")
        return None
    return json.loads(run.stdout.strip().splitlines()[-1])


def compiled(model, want, points, full=True):
    """The equation with its kernel installed: with `full` the full one at once
    (hot_points 0: no quick kernel first, which a timing would catch before
    the full one replaced it), else the quick one, as by default."""
    eq = equation(model)
    o = _vek._Options()
    o.backend = Backend.COMPILE
    o.points = points
    if full:
        o.hot_points = 0
    eq._options = o
    assert eq.wait_for_kernel(want), "the kernel did not compile"
    return eq


def casadi_rosenbrock():
    x = casadi.SX.sym("x", SYMBOLS)
    f = sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(SYMBOLS - 1))
    return casadi.Function("g", [x], [casadi.gradient(f, x)])


def symengine_rosenbrock():
    x = symengine.symbols(f"x0:{SYMBOLS}")
    f = sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(SYMBOLS - 1))
    grad = [f.diff(xi) for xi in x]
    return symengine.Lambdify(list(x), grad, backend="llvm", cse=True)


# ---------------------------------------------------------------------------
# 1. Per core


def per_core(library, n):
    cpus = _vek.get_num_threads()
    _vek.set_num_threads(1)
    x = np.random.default_rng(2).uniform(-1.5, 1.5, (SYMBOLS, n))
    eq = compiled(rosenbrock, Want.GRADIENT, n)
    call = eq.buffer(x, Want.GRADIENT)
    out = np.empty_like(x)
    rows = {"vek bound call": best(call), "vek gradient(x, out=)": best(lambda: eq.gradient(x, out=out)),
            "vek gradient(x), fresh result": best(lambda: eq.gradient(x))}
    if symengine:
        lam = symengine_rosenbrock()
        points = np.ascontiguousarray(x.T)  # SymEngine takes one point per row
        rows["SymEngine LLVM lambdify"] = best(lambda: lam(points), 3)
        assert np.allclose(lam(points[:3]).T, call.jacobian[:, :3], rtol=1e-12)
    first_cpu = min(os.sched_getaffinity(0))
    if (t := jax_seconds("rosenbrock", SYMBOLS, n, {first_cpu})) is not None:
        rows["JAX jit(vmap(grad)), float64"] = t
    if casadi:
        # Its virtual machine is far slower per point: timed on a slice, scaled.
        part = 2000
        mapped, xs_part = casadi_rosenbrock().map(part), np.ascontiguousarray(x[:, :part])
        rows["CasADi SX map (virtual machine)"] = best(lambda: mapped(xs_part), 3) * n / part
    if library:
        base = ctypes.CDLL(library)
        col = ctypes.POINTER(ctypes.c_double)
        g = np.empty_like(x)
        xs = (col * SYMBOLS)(*[x[i].ctypes.data_as(col) for i in range(SYMBOLS)])
        gs = (col * SYMBOLS)(*[g[i].ctypes.data_as(col) for i in range(SYMBOLS)])
        rows["hand-written C++ -O3 -march=native"] = best(
            lambda: base.rosenbrock_gradient(xs, gs, ctypes.c_uint64(SYMBOLS), ctypes.c_uint64(n)))
    peers = [t for k, t in rows.items() if not k.startswith("vek")]
    first = min(peers) if peers else None
    loop = rows.get("hand-written C++ -O3 -march=native")
    table(f"1. Rosenbrock-100 gradient, {n:,} points, one thread ({eq.nodes(Want.GRADIENT)} steps)",
          [("evaluation", 38), ("ns/point", 10), ("/ best peer", 13), ("/ C++ loop", 12)],
          [(k, f"{1e9 * t / n:.0f}", f"{t / first:.2f}" if first else "-", f"{t / loop:.2f}" if loop else "-")
           for k, t in rows.items()])
    _vek.set_num_threads(cpus)


# ---------------------------------------------------------------------------
# 2. Two threads


def deep4():
    """700 steps over 4 symbols cycling through sin, cos, tanh and a division,
    each step mixing in one of the symbols."""
    x = [var(n) for n in "abcd"]
    acc = x[0]
    for i in range(175):
        s = x[i % 4]
        acc = _vek.sin(acc) * s + _vek.cos(acc * 0.5) - _vek.tanh(s - acc) / (1.0 + acc * acc)
    return acc


def casadi_deep4():
    x = casadi.SX.sym("x", 4)
    acc = x[0]
    for i in range(175):
        s = x[i % 4]
        acc = casadi.sin(acc) * s + casadi.cos(acc * 0.5) - casadi.tanh(s - acc) / (1.0 + acc * acc)
    return casadi.Function("g", [x], [casadi.gradient(acc, x)])


def two_threads():
    cpus = _vek.get_num_threads()
    if cpus < 2:
        print("\n2. Two threads: this process has one CPU, skipped")
        return
    n = 10**6
    rows = []
    two = set(sorted(os.sched_getaffinity(0))[:2])
    for label, model, symbols, peer_fn, name in [
            ("deep4 gradient (compute-bound)", deep4, 4, casadi_deep4, "deep4"),
            ("Rosenbrock-100 gradient (memory-bound)", rosenbrock, SYMBOLS, casadi_rosenbrock, "rosenbrock")]:
        x = np.random.default_rng(1).uniform(-1.5, 1.5, (symbols, n))
        call = compiled(model, Want.GRADIENT, n).buffer(x, Want.GRADIENT)
        times = {}
        for t in (1, 2, 1, 2):  # interleaved, so that a burst of load hits both
            _vek.set_num_threads(t)
            times[t] = min(times.get(t, math.inf), best(call, 3))
        row = [label, f"{1e3 * times[1]:.0f}", f"{1e3 * times[2]:.0f}", f"{times[1] / times[2]:.2f}x"]
        if casadi:
            f = peer_fn()
            serial, threaded = f.map(n), f.map(n, "thread", 2)
            c1, c2 = best(lambda: serial(x), 2), best(lambda: threaded(x), 2)
            row.append(f"{c1 / c2:.2f}x")
        else:
            row.append("-")
        # XLA runs deep4's gradient at ~0.5 ms a point and compiles it for
        # minutes: its ratio is taken at fewer points.
        jax_n = n if name == "rosenbrock" else 2 * 10**4
        j1 = jax_seconds(name, symbols, jax_n, {min(two)})
        j2 = jax_seconds(name, symbols, jax_n, two) if j1 is not None else None
        row.append(f"{j1 / j2:.2f}x" if j2 else "-")
        rows.append(row)
    _vek.set_num_threads(cpus)
    table(f"2. Two threads over one at {n:,} points, same process; ms",
          [("workload", 40), ("1 thr", 8), ("2 thr", 8), ("vek 1/2", 9), ("CasADi map 1/2", 16),
           ("JAX 1/2 CPUs", 14)], rows)


# ---------------------------------------------------------------------------
# 3. First compiled result


def first_result():
    x = np.random.default_rng(3).uniform(-1.5, 1.5, (SYMBOLS, 1000))
    start = time.perf_counter()
    eq = compiled(rosenbrock, Want.GRADIENT, 1000, full=False)
    eq.gradient(x)
    rows = [("vek: model to first compiled gradient", f"{time.perf_counter() - start:.2f}")]
    if symengine:
        start = time.perf_counter()
        symengine_rosenbrock()(np.ascontiguousarray(x.T))
        rows.append(("SymEngine LLVM lambdify", f"{time.perf_counter() - start:.2f}"))
    table("3. First compiled result, Rosenbrock-100 gradient (s)", [("", 40), ("s", 8)], rows)


# ---------------------------------------------------------------------------
# 4. The front door's defaults


def front_door():
    n = 2 * 10**5
    x = np.random.default_rng(4).uniform(-1.5, 1.5, (SYMBOLS, n))
    f = vek.equation(rosenbrock)
    f.gradient(x)
    f.for_points(n).wait_for_kernel(Want.GRADIENT)
    call = f.for_points(n).buffer(x, Want.GRADIENT)
    out = np.empty_like(x)
    t_call = best(call)
    t_fresh = best(lambda: f.gradient(x), 3)
    t_out = best(lambda: f.gradient(x, out=out))
    table(f"4a. vek.equation(model) defaults, Rosenbrock-100 gradient at {n:,} points",
          [("call", 36), ("ms", 8), ("/ bound call", 14)],
          [(k, f"{1e3 * t:.1f}", f"{t / t_call:.2f}") for k, t in
           [("bound call (best)", t_call), ("f.gradient(x), fresh result", t_fresh),
            ("f.gradient(x, out=)", t_out)]])

    rows = []
    for label, model, symbols in [("Rosenbrock-100 gradient", rosenbrock, SYMBOLS), ("deep4 gradient", deep4, 4)]:
        x = np.random.default_rng(5).uniform(-1.5, 1.5, (symbols, 10**4))
        f = vek.equation(model)
        engine = f.for_points(10**4)
        calls = 0
        while calls < 50:
            f.gradient(x)
            calls += 1
            if engine.wait_for_kernel(Want.GRADIENT):  # true only once a compilation was started
                break
        rows.append((label, engine.nodes(Want.GRADIENT), calls))
    table("4b. vek.equation(model) at 10^4 points: calls until compiling starts",
          [("program", 26), ("steps", 8), ("calls", 8)], rows)


# ---------------------------------------------------------------------------
# 5. One point


def one_point():
    def model():
        x, y = var("x"), var("y")
        return x * x * y + _vek.sin(y)

    def per_call_ns(f, number=200_000):
        return 1e9 * min(timeit.repeat(f, number=number, repeat=7)) / number

    class Nothing:
        def __call__(self, x=None):
            return None

    nothing = Nothing()
    point = np.array([1.25, -0.5])
    baseline = per_call_ns(lambda: nothing(point))
    rows = []
    for backend in (Backend.INTERPRET, Backend.COMPILE):
        eq = equation(model)
        o = _vek._Options()
        o.backend = backend
        eq._options = o
        eq.wait_for_kernel(Want.GRADIENT)
        call = eq.buffer(point, Want.GRADIENT)
        rows.append((f"vek Call(), gradient, {backend.name.lower()}", per_call_ns(call)))
    if casadi:
        x = casadi.SX.sym("x", 2)
        g = casadi.Function("g", [x], [casadi.gradient(x[0] * x[0] * x[1] + casadi.sin(x[1]), x)])
        buf, trigger = g.buffer()
        out = np.empty(2)
        buf.set_arg(0, memoryview(point))
        buf.set_res(0, memoryview(out))
        rows.append(("CasADi buffer eval()", per_call_ns(trigger)))
    table(f"5. One-point calls; baseline a Python call that does nothing ({baseline:.0f} ns)",
          [("call", 36), ("ns", 8), ("x baseline", 12)],
          [(k, f"{t:.0f}", f"{t / baseline:.2f}") for k, t in rows])


def main():
    library = sys.argv[1] if len(sys.argv) > 1 else None
    print(f"vek {_vek.__version__}; peers: SymEngine {getattr(symengine, '__version__', 'absent')}, "
          f"CasADi {getattr(casadi, '__version__', 'absent')}, JAX {'present' if has_jax else 'absent'}")
    one_point()
    for n in (2 * 10**5, 10**6):
        per_core(library, n)
    front_door()
    two_threads()
    first_result()


if __name__ == "__main__":
    main()
