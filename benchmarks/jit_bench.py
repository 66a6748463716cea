"""Compiled kernels against their baselines, all measured in this run through
the Python surface (bound calls, evaluation methods):

1. value and gradient of 2,000-node random expressions over 4 symbols at
   10^6 points: the JIT against the interpreter's batch mode;
2. the gradient of Rosenbrock's function of 100 symbols at 10^6 points: a
   bound call and Equation.gradient against hand-written C++ (the practical
   limit, benchmarks/jit_bench.cpp, built with -O3 -march=native);
3. a function made of transcendental operations: glibc's vector functions
   (veclib LIBMVEC) against libm once per lane (NONE);
4. compile time against program size, 10^2 to 10^5 instructions.

Run by benchmarks/run.sh; by hand:
    python benchmarks/jit_bench.py build/bench/libjit_baseline.so
Each table prints times in milliseconds (best of several runs) and the ratio
to the row's baseline.
"""

import ctypes
import random
import sys
import time

import numpy as np

import _vek
from _vek import Backend, Want, equation, var

POINTS = 10**6


def best(f, repeats=5):
    f()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def options(backend, **fields):
    o = _vek._Options()
    o.backend = backend
    o.points = POINTS
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def compiled(model, want, **fields):
    eq = equation(model)
    eq._options.backend = Backend.COMPILE  # in place: compiles only the kinds used from now on
    for name, value in fields.items():
        setattr(eq._options, name, value)
    eq._options.points = POINTS
    assert eq.wait_for_kernel(want), "the kernel did not compile"
    return eq


def table(title, header, rows):
    print(f"\n{title}")
    print("  " + "".join(f"{h:>{w}}" for h, w in header))
    for row in rows:
        print("  " + "".join(f"{v:>{w}}" for v, (_, w) in zip(row, header)))


# ---------------------------------------------------------------------------
# 1. Random expressions


def random_model(nodes, mix, seed, division=True):
    """A chain of random operations over 4 symbols: each node combines the
    previous one with a random earlier one. A share `mix` of the operations
    call libm; the others are arithmetic, with an occasional clamp to keep
    values in range. Without `division` the arithmetic leaves out a / (1 + b^2):
    divisions run on a divider that serves one vector every few cycles, the
    same for the interpreter and the JIT, so they bound the ratio."""

    def model():
        rng = random.Random(seed)
        pool = [var(name) for name in "abcd"]
        last = pool[-1]
        arithmetic = [
            lambda a, b: a + b,
            lambda a, b: a * b,
            lambda a, b: a - b * 0.5,
            lambda a, b: a * b + a,
            lambda a, b: _vek.max(a, b),
            lambda a, b: _vek.min(a, b),
            lambda a, b: _vek.select(a < b, b, a),
            lambda a, b: abs(a) - b,
        ]
        if division:
            arithmetic.append(lambda a, b: a / (1.0 + b * b))
        calls = [
            lambda a, b: _vek.sin(a),
            lambda a, b: _vek.tanh(a + b),
            lambda a, b: _vek.exp(-(a * a)),
            lambda a, b: _vek.atan(a),
            lambda a, b: _vek.hypot(a, b),
            lambda a, b: _vek.cos(b),
        ]
        count = 4
        while count < nodes:
            other = rng.choice(pool)
            op = rng.choice(calls) if rng.random() < mix else rng.choice(arithmetic)
            last = op(last, other)
            if rng.random() < 0.1:
                last = _vek.max(_vek.min(last, 2.0), -2.0)
            pool.append(last)
            count += 3
        return last

    return model


def random_expressions():
    x = np.random.default_rng(1).uniform(-1.5, 1.5, (4, POINTS))
    rows = []
    for label, mix, veclib, division in [
        ("arithmetic only", 0.0, _vek.VecLib.NONE, True),
        ("arithmetic, no division", 0.0, _vek.VecLib.NONE, False),
        ("5% libm calls, NONE", 0.05, _vek.VecLib.NONE, True),
        ("5% libm calls, LIBMVEC", 0.05, _vek.VecLib.LIBMVEC, True),
        ("25% libm calls, NONE", 0.25, _vek.VecLib.NONE, True),
        ("25% libm calls, LIBMVEC", 0.25, _vek.VecLib.LIBMVEC, True),
    ]:
        model = random_model(2000, mix, seed=5, division=division)
        row = [label]
        same = True
        for want in (Want.VALUE, Want.JACOBIAN):
            interpreted = equation(model)
            interpreted_call = interpreted.buffer(x, want)
            jit = compiled(model, want, veclib=veclib)
            jit_call = jit.buffer(x, want)
            t_interpreter = best(interpreted_call, 2)
            t_jit = best(jit_call, 3)
            field = "value" if want == Want.VALUE else "jacobian"
            a, b = getattr(jit_call, field), getattr(interpreted_call, field)
            same = same and (np.array_equal(a, b, equal_nan=True) if veclib == _vek.VecLib.NONE
                             else np.allclose(a, b, rtol=1e-9, equal_nan=True))
            row += [interpreted.nodes(want), f"{1e3 * t_interpreter:.0f}", f"{1e3 * t_jit:.0f}",
                    f"{t_interpreter / t_jit:.1f}x"]
        rows.append(tuple(row) + ("yes" if same else "NO",))
    table(
        "1. 2,000-node random expressions over 4 symbols, 10^6 points: interpreter (batch mode) against JIT, "
        "bound calls; ms",
        [("expression", 25), ("VALUE steps", 12), ("interp.", 9), ("JIT", 7), ("speed-up", 9),
         ("JACOBIAN steps", 15), ("interp.", 9), ("JIT", 7), ("speed-up", 9), ("same", 6)],
        rows,
    )


# ---------------------------------------------------------------------------
# 2. Rosenbrock against hand-written C++

SYMBOLS = 100


def rosenbrock():
    x = [var(f"x{i:03}") for i in range(SYMBOLS)]
    return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(SYMBOLS - 1))


def rosenbrock_gradient_formulas():
    """The gradient written out by hand, as the C++ baseline computes it: one
    output per symbol, so a VALUE call writes the columns in place."""
    x = [var(f"x{i:03}") for i in range(SYMBOLS)]
    g = []
    for i in range(SYMBOLS):
        v = 0.0
        if i + 1 < SYMBOLS:
            v = -400.0 * x[i] * (x[i + 1] - x[i] * x[i]) - 2.0 * (1.0 - x[i])
        if i > 0:
            v = v + 200.0 * (x[i] - x[i - 1] * x[i - 1])
        g.append(v)
    return g


def rosenbrock_against_cpp(library):
    x = np.random.default_rng(2).uniform(-1.5, 1.5, (SYMBOLS, POINTS))
    baseline = ctypes.CDLL(library)
    column = ctypes.POINTER(ctypes.c_double)
    gradient = np.empty_like(x)
    x_columns = (column * SYMBOLS)(*[x[i].ctypes.data_as(column) for i in range(SYMBOLS)])
    g_columns = (column * SYMBOLS)(*[gradient[i].ctypes.data_as(column) for i in range(SYMBOLS)])
    t_cpp = best(lambda: baseline.rosenbrock_gradient(x_columns, g_columns, ctypes.c_uint64(SYMBOLS),
                                                       ctypes.c_uint64(POINTS)))

    eq = compiled(rosenbrock, Want.GRADIENT)
    call = eq.buffer(x, Want.GRADIENT)
    t_call = best(call)
    t_method = best(lambda: eq.gradient(x), 3)
    interpreted = equation(rosenbrock).buffer(x, Want.GRADIENT)
    t_interpreter = best(interpreted, 1)
    formulas = compiled(rosenbrock_gradient_formulas, Want.VALUE).buffer(x, Want.VALUE)
    t_formulas = best(formulas)
    close = np.allclose(call.jacobian, gradient, rtol=1e-12, atol=1e-9)
    rows = [
        ("hand-written C++ (-O3 -march=native)", f"{1e3 * t_cpp:.1f}", "1.00"),
        ("JIT, bound call Equation.buffer(x, GRADIENT)", f"{1e3 * t_call:.1f}", f"{t_call / t_cpp:.2f}"),
        ("JIT, Equation.gradient(x)", f"{1e3 * t_method:.1f}", f"{t_method / t_cpp:.2f}"),
        ("JIT, bound VALUE call of the C++ formulas", f"{1e3 * t_formulas:.1f}", f"{t_formulas / t_cpp:.2f}"),
        ("interpreter, bound call", f"{1e3 * t_interpreter:.1f}", f"{t_interpreter / t_cpp:.2f}"),
    ]
    table(
        f"2. Rosenbrock gradient, {SYMBOLS} symbols, 10^6 points ({eq.nodes(Want.GRADIENT)} steps; "
        f"JIT agrees with C++: {'yes' if close else 'NO'})",
        [("evaluation", 48), ("ms", 10), ("time / C++", 12)],
        rows,
    )


# ---------------------------------------------------------------------------
# 3. glibc's vector functions


def transcendental():
    x, y = var("x"), var("y")
    return (
        _vek.sin(x) * _vek.exp(-y * y)
        + _vek.log(1 + x * x) * _vek.cos(y)
        + _vek.atan2(x, y)
        + _vek.tanh(x * y)
        + _vek.cbrt(x + 3) * _vek.erf(y)
        + _vek.pow(1.5 + _vek.sin(y), x)
    )


def vector_maths():
    x = np.random.default_rng(3).uniform(-2, 2, (2, POINTS))
    rows = []
    results = {}
    for veclib in (_vek.VecLib.NONE, _vek.VecLib.LIBMVEC):
        eq = compiled(transcendental, Want.VALUE, veclib=veclib)
        call = eq.buffer(x, Want.VALUE)
        results[veclib] = (best(call), call.value.copy())
    t_none, v_none = results[_vek.VecLib.NONE]
    t_vec, v_vec = results[_vek.VecLib.LIBMVEC]
    interpreted = equation(transcendental)
    reference = interpreted(x)
    relative = np.max(np.abs(v_vec - reference) / np.maximum(np.abs(reference), 1e-300))
    rows.append(("NONE (libm per lane)", f"{1e3 * t_none:.1f}", "1.00", "bit-identical" if np.array_equal(v_none, reference) else "DIFFERS"))
    rows.append(("LIBMVEC", f"{1e3 * t_vec:.1f}", f"{t_none / t_vec:.2f}", f"relative {relative:.1e}"))
    table(
        "3. Transcendental-heavy value (sin exp log cos atan2 tanh cbrt erf pow), 10^6 points",
        [("veclib", 24), ("ms", 9), ("speed-up", 10), ("against the interpreter", 26)],
        rows,
    )


# ---------------------------------------------------------------------------
# 4. Compile time


def chain(steps):
    def model():
        rng = random.Random(steps)
        x, y, z = var("x"), var("y"), var("z")
        pool = [x, y, z]
        acc = x
        made = 0
        while made < steps:
            other = rng.choice(pool)
            pick = rng.random()
            if pick < 0.4:
                acc = acc * other + 0.25
            elif pick < 0.6:
                acc = _vek.max(acc, other) - 0.5
            elif pick < 0.8:
                acc = acc / (1.0 + other * other)
            else:
                acc = _vek.sin(acc) + other
            pool.append(acc)
            made += 3
        return acc

    return model


def compile_times():
    rows = []
    first = None
    for size in (10**2, 10**3, 10**4, 10**5):
        eq = equation(chain(2 * size))  # a node of the chain is about half a step
        eq._options.backend = Backend.COMPILE
        eq._options.points = POINTS
        start = time.perf_counter()
        assert eq.wait_for_kernel(Want.VALUE)
        took = time.perf_counter() - start
        steps = eq.nodes(Want.VALUE)
        per_step = took / steps
        first = first or per_step
        rows.append((f"{steps:,}", f"{1e3 * took:.1f}", f"{1e6 * per_step:.1f}", f"{per_step / first:.2f}"))
    table(
        "4. Compile time against program size (lowering, O3 pipeline, O1 code generation)",
        [("steps", 10), ("ms", 10), ("us / step", 11), ("per step / smallest", 21)],
        rows,
    )


def main():
    library = sys.argv[1] if len(sys.argv) > 1 else "build/bench/libjit_baseline.so"
    print(f"vek {_vek.__version__}, JIT kernels against their baselines")
    random_expressions()
    rosenbrock_against_cpp(library)
    vector_maths()
    compile_times()


if __name__ == "__main__":
    main()
