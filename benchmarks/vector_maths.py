"""Vector maths candidates on this host, measured in one run:

1. SLEEF's 1-ulp functions on each instruction-set path against libm once per
   value and glibc's 8-lane vector functions: values per ns on everyday
   arguments, and whether each path gives the same bits
   (benchmarks/sleef_paths.cpp, built here with the system compiler);
2. through vek, values per ns of each function in the interpreter and in
   kernels with veclib NONE (libm per lane), LIBMVEC and SLEEF (SLEEF's
   functions, vek's own hypot), and NumPy's;
   the gradient of a 700-operation random program of sin, cos, tanh, exp,
   atan, hypot and division at 10^5 points, SLEEF against NONE and LIBMVEC;
   the gradients of four test functions at n = 50 and 10^5 points in each
   mode and fast maths (AUTO), against JAX's jit(vmap(grad)) when JAX is
   importable;
3. the error in ulps against a 50-digit reference (mpmath) of libm and of
   SLEEF's scalar entry points of both families (with and without fused
   multiply-adds), on arguments log-uniform over each function's domain.
   The vector paths of a family give the scalar path's bits except where (1)
   says otherwise, so their error is the scalar one.

    python benchmarks/vector_maths.py [samples per function, default 2000]
"""

import ctypes
import ctypes.util
import math
import os
import random
import subprocess
import sys
import tempfile

import mpmath
import numpy as np

mpmath.mp.dps = 50
HERE = os.path.dirname(os.path.abspath(__file__))


def paths_table():
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "sleef_paths")
        subprocess.run(
            ["c++", "-O2", "-std=c++20", "-mavx512f", "-mfma", "-o", exe, os.path.join(HERE, "sleef_paths.cpp"),
             "-lsleef", "-lmvec", "-lm"],
            check=True,
        )
        print(subprocess.run([exe], check=True, capture_output=True, text=True).stdout)


def log_uniform(rng, lo, hi, negative=0.5, offset=0.0, cap=math.inf):
    x = min(2.0 ** rng.uniform(lo, hi), cap)
    return (-x if rng.random() < negative else x) + offset


FULL = dict(lo=-1074, hi=1023.9)
POSITIVE = dict(lo=-1074, hi=1023.9, negative=0)
UNIT = dict(lo=-1074, hi=0, cap=1.0)
HYPER = dict(lo=-1074, hi=9.47, cap=710.0)
EXPO = dict(lo=-1074, hi=9.47, cap=709.0)


def cbrt(x):
    return mpmath.sign(x) * mpmath.cbrt(abs(x))


# name, SLEEF accuracy suffix, exact reference, domain of each operand
FUNCTIONS = [
    ("sin", "u10", mpmath.sin, [FULL]),
    ("cos", "u10", mpmath.cos, [FULL]),
    ("tan", "u10", mpmath.tan, [FULL]),
    ("exp", "u10", mpmath.exp, [EXPO]),
    ("log", "u10", mpmath.log, [POSITIVE]),
    ("log10", "u10", mpmath.log10, [POSITIVE]),
    ("cbrt", "u10", cbrt, [FULL]),
    ("asin", "u10", mpmath.asin, [UNIT]),
    ("acos", "u10", mpmath.acos, [UNIT]),
    ("atan", "u10", mpmath.atan, [FULL]),
    ("sinh", "u10", mpmath.sinh, [HYPER]),
    ("cosh", "u10", mpmath.cosh, [HYPER]),
    ("tanh", "u10", mpmath.tanh, [HYPER]),
    ("asinh", "u10", mpmath.asinh, [FULL]),
    ("acosh", "u10", mpmath.acosh, [dict(lo=-60, hi=1023.9, negative=0, offset=1.0, cap=1e308)]),
    ("atanh", "u10", mpmath.atanh, [UNIT]),
    ("erf", "u10", mpmath.erf, [HYPER]),
    ("exp2", "u10", lambda x: mpmath.mpf(2) ** x, [dict(lo=-1074, hi=10, cap=1023.0)]),
    ("log2", "u10", lambda x: mpmath.log(x, 2), [POSITIVE]),
    ("log1p", "u10", mpmath.log1p, [POSITIVE]),
    ("expm1", "u10", mpmath.expm1, [EXPO]),
    ("pow", "u10", mpmath.power, [POSITIVE, dict(lo=-40, hi=10)]),
    ("atan2", "u10", mpmath.atan2, [FULL, FULL]),
    ("hypot", "u05", mpmath.hypot, [FULL, FULL]),
]


def ulps(y, exact):
    """|y - exact| in units of the last place of exact as a double; None when
    exact overflows or is not real."""
    if isinstance(exact, mpmath.mpc):
        return None
    if mpmath.isinf(exact) or abs(exact) > sys.float_info.max:
        return None if math.isinf(y) else math.inf
    if exact == 0:
        return 0.0 if y == 0 else math.inf
    if math.isnan(y) or math.isinf(y):
        return math.inf
    e = int(mpmath.floor(mpmath.log(abs(exact), 2)))
    unit = mpmath.ldexp(1, max(e - 52, -1074))
    return float(abs(mpmath.mpf(y) - exact) / unit)


def error_table(samples):
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    sleef = ctypes.CDLL("libsleef.so.3")
    rng = random.Random(20261216)
    print(f"largest error in ulps over {samples} arguments per function")
    print(f"{'fn':6} {'libm':>8} {'sleef fma':>10} {'sleef plain':>12}")
    for name, accuracy, exact, domains in FUNCTIONS:
        calls = []
        for lib, symbol in [(libm, name), (sleef, f"Sleef_{name}d1_{accuracy}purecfma"),
                            (sleef, f"Sleef_{name}d1_{accuracy}purec")]:
            f = getattr(lib, symbol)
            f.restype = ctypes.c_double
            f.argtypes = [ctypes.c_double] * len(domains)
            calls.append(f)
        worst = [0.0] * len(calls)
        for _ in range(samples):
            args = [log_uniform(rng, **d) for d in domains]
            reference = exact(*[mpmath.mpf(a) for a in args])
            for i, f in enumerate(calls):
                e = ulps(f(*args), reference)
                if e is not None:
                    worst[i] = max(worst[i], e)
        print(f"{name:6} {worst[0]:8.3f} {worst[1]:10.3f} {worst[2]:12.3f}")


def vek_tables(points=100_000):
    sys.path.insert(0, HERE)
    import _vek
    from _vek import Backend, VecLib, Want, equation, var
    from jit_bench import best, compiled

    def one(op, arity, veclib, backend):
        eq = equation(lambda: op(*[var(n) for n in "xy"[:arity]]))
        eq._options.backend, eq._options.veclib, eq._options.points = backend, veclib, points
        if backend == Backend.COMPILE:
            assert eq.wait_for_kernel(Want.VALUE)
        return eq

    everyday = dict(lo=-6, hi=3)
    table = [
        ("sin", _vek.sin, np.sin, [everyday]), ("cos", _vek.cos, np.cos, [everyday]),
        ("tan", _vek.tan, np.tan, [everyday]), ("exp", _vek.exp, np.exp, [everyday]),
        ("log", _vek.log, np.log, [dict(everyday, negative=0)]), ("cbrt", _vek.cbrt, np.cbrt, [everyday]),
        ("atan", _vek.atan, np.arctan, [everyday]), ("tanh", _vek.tanh, np.tanh, [everyday]),
        ("exp2", _vek.exp2, np.exp2, [everyday]), ("log1p", _vek.log1p, np.log1p, [dict(everyday, negative=0)]),
        ("asinh", _vek.asinh, np.arcsinh, [everyday]), ("erf", _vek.erf, None, [everyday]),
        ("pow", _vek.pow, np.power, [dict(everyday, negative=0), everyday]),
        ("atan2", _vek.atan2, np.arctan2, [everyday, everyday]),
        ("hypot", _vek.hypot, np.hypot, [everyday, everyday]),
    ]
    rng = random.Random(3)
    modes = [("NONE", VecLib.NONE), ("LIBMVEC", VecLib.LIBMVEC), ("SLEEF", VecLib.SLEEF)]
    print(f"\nvalues per ns at {points} points (I interpreter, K kernel)")
    header = "".join(f"{m + ' ' + b:>13}" for m, _ in modes for b in "IK") + f"{'NumPy':>9}"
    print(f"{'fn':6}{header}")
    for name, op, numpy_op, domains in table:
        x = np.array([[log_uniform(rng, **d) for _ in range(points)] for d in domains])
        row = []
        for _, veclib in modes:
            for backend in (Backend.INTERPRET, Backend.COMPILE):
                eq = one(op, len(domains), veclib, backend)
                call = eq.buffer(x, Want.VALUE)
                row.append(points / best(call, 3) * 1e-9)
        numpy_rate = points / best(lambda: numpy_op(*x), 3) * 1e-9 if numpy_op else float("nan")
        print(f"{name:6}" + "".join(f"{r:13.3f}" for r in row) + f"{numpy_rate:9.3f}")

    model = random_program(700, 0.25, seed=5)
    x = np.random.default_rng(1).uniform(-1.5, 1.5, (4, points))
    times = {}
    for label, veclib in modes + [("AUTO", VecLib.AUTO)]:
        eq = compiled(model, Want.GRADIENT, veclib=veclib)
        times[label] = best(eq.buffer(x, Want.GRADIENT), 3)
    print(f"\ngradient of a 700-operation random program at {points} points, kernels")
    for label, t in times.items():
        print(f"  {label:8} {t * 1e3:9.1f} ms   this / SLEEF: {t / times['SLEEF']:5.2f}")

    test_functions_table(points, modes + [("AUTO", VecLib.AUTO)])


def random_program(operations, mix, seed):
    """A chain of random operations over 4 symbols, each combining the previous
    result with a random earlier one: a share `mix` call sin, cos, tanh, exp,
    atan or hypot, the rest are arithmetic with division; a clamp now and then
    keeps values in range. (No select or abs: their derivatives would make
    the gradient's graph, not the maths, the subject.)"""
    import _vek
    from _vek import var

    def model():
        rng = random.Random(seed)
        pool = [var(name) for name in "abcd"]
        last = pool[-1]
        arithmetic = [lambda a, b: a + b, lambda a, b: a * b, lambda a, b: a - b * 0.5,
                      lambda a, b: a * b + a, lambda a, b: a / (1.0 + b * b)]
        calls = [lambda a, b: _vek.sin(a), lambda a, b: _vek.tanh(a + b), lambda a, b: _vek.exp(-(a * a)),
                 lambda a, b: _vek.atan(a), lambda a, b: _vek.hypot(a, b), lambda a, b: _vek.cos(b)]
        for _ in range(operations):
            other = rng.choice(pool)
            last = (rng.choice(calls) if rng.random() < mix else rng.choice(arithmetic))(last, other)
            if rng.random() < 0.1:
                last = _vek.max(_vek.min(last, 2.0), -2.0)
            pool.append(last)
        return last

    return model


def test_function_models(n):
    """Ackley, Alpine, Griewank and Rastrigin over n symbols, as vek graphs and
    as JAX functions of one vector written with array operations. A formula
    gets the maths module, the coordinates, `each(f, *columns)` (f of each
    coordinate and the columns' entries: elementwise), `total` and `product`."""
    import functools
    import operator

    import _vek
    from _vek import var

    scales = [math.sqrt(i + 1) for i in range(n)]

    def ackley(m, x, each, total, product):
        squares = total(each(lambda xi: xi * xi)) / n
        waves = total(each(lambda xi: m.cos(2 * math.pi * xi))) / n
        return -20 * m.exp(-0.2 * m.sqrt(squares)) - m.exp(waves) + 20 + math.e

    def alpine(m, x, each, total, product):
        return total(each(lambda xi: abs(xi * m.sin(xi) + 0.1 * xi)))

    def griewank(m, x, each, total, product):
        return 1 + total(each(lambda xi: xi * xi)) / 4000 - product(each(lambda xi, s: m.cos(xi / s), scales))

    def rastrigin(m, x, each, total, product):
        return 10 * n + total(each(lambda xi: xi * xi - 10 * m.cos(2 * math.pi * xi)))

    def vek_model(formula):
        def model():
            x = [var(f"x{i}") for i in range(n)]
            each = lambda f, *columns: [f(*a) for a in zip(x, *columns)]  # noqa: E731
            return formula(_vek, x, each, sum, lambda v: functools.reduce(operator.mul, v))

        return model

    def jax_model(formula):
        import jax
        import jax.numpy as jnp

        columns = lambda cs: [jnp.asarray(c) for c in cs]  # noqa: E731
        f = lambda v: formula(jnp, v, lambda g, *cs: g(v, *columns(cs)), jnp.sum, jnp.prod)  # noqa: E731
        return jax.jit(jax.vmap(jax.grad(f)))

    return [(f.__name__, vek_model(f), lambda f=f: jax_model(f)) for f in (ackley, alpine, griewank, rastrigin)]


def test_functions_table(points, modes, n=50):
    from _vek import Want
    from jit_bench import best, compiled

    try:
        import jax

        jax.config.update("jax_enable_x64", True)
    except ImportError:
        jax = None
    x = np.random.default_rng(2).uniform(-5, 5, (n, points))
    print(f"\ngradient of four test functions, n = {n}, {points} points, kernels: ms"
          + ("" if jax else " (JAX is not importable: no JAX column)"))
    print(f"{'function':10}" + "".join(f"{label:>10}" for label, _ in modes)
          + (f"{'JAX':>10}{'JAX/SLEEF':>10}" if jax else "") + f"{'NONE/SLEEF':>11}{'SLEEF/LIBMVEC':>14}")
    for name, model, jax_model in test_function_models(n):
        times = {}
        for label, veclib in modes:
            eq = compiled(model, Want.GRADIENT, veclib=veclib)
            times[label] = best(eq.buffer(x, Want.GRADIENT), 3)
        row = f"{name:10}" + "".join(f"{times[label] * 1e3:10.1f}" for label, _ in modes)
        if jax:
            g = jax_model()
            xt = jax.numpy.asarray(x.T)
            t = best(lambda: g(xt).block_until_ready(), 3)
            row += f"{t * 1e3:10.1f}{t / times['SLEEF']:10.2f}"
        row += f"{times['NONE'] / times['SLEEF']:11.2f}{times['SLEEF'] / times['LIBMVEC']:14.2f}"
        print(row)


if __name__ == "__main__":
    vek_tables()
    paths_table()
    error_table(int(sys.argv[1]) if len(sys.argv) > 1 else 2000)
