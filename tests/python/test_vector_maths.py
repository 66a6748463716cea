"""VecLib.SLEEF: the transcendental functions vectorised within 1 ulp, with
the same bits in the interpreter (point and batch mode) and in kernels of
every width."""

import math
import sys

import mpmath
import numpy as np
import pytest

import _vek
from _vek import Backend, VecLib, Want, equation, var


def _host_runs_vector_maths():
    try:
        with open("/proc/cpuinfo") as f:
            flags = next(line for line in f if line.startswith("flags")).split()
    except (OSError, StopIteration):
        return False
    return "avx2" in flags and "fma" in flags


pytestmark = pytest.mark.skipif(not _host_runs_vector_maths(), reason="needs AVX2 and FMA")
mpmath.mp.dps = 50

RNG = np.random.default_rng(24)


def log_uniform(n, lo=-1074, hi=1023.9, negative=0.5, offset=0.0, cap=np.inf):
    x = np.minimum(np.exp2(RNG.uniform(lo, hi, n)), cap)
    return np.where(RNG.random(n) < negative, -x, x) + offset


WHOLE = {}
POSITIVE = {"negative": 0}
UNIT = {"hi": 0, "cap": 1.0}
HYPERBOLIC = {"hi": 9.47, "cap": 710.0}


def cbrt(x):
    return mpmath.sign(x) * mpmath.cbrt(abs(x))


# operation, exact reference, domain of each operand
FUNCTIONS = [
    (_vek.sin, mpmath.sin, [WHOLE]),
    (_vek.cos, mpmath.cos, [WHOLE]),
    (_vek.tan, mpmath.tan, [WHOLE]),
    (_vek.exp, mpmath.exp, [HYPERBOLIC]),
    (_vek.log, mpmath.log, [POSITIVE]),
    (_vek.log10, mpmath.log10, [POSITIVE]),
    (_vek.cbrt, cbrt, [WHOLE]),
    (_vek.asin, mpmath.asin, [UNIT]),
    (_vek.acos, mpmath.acos, [UNIT]),
    (_vek.atan, mpmath.atan, [WHOLE]),
    (_vek.sinh, mpmath.sinh, [HYPERBOLIC]),
    (_vek.cosh, mpmath.cosh, [HYPERBOLIC]),
    (_vek.tanh, mpmath.tanh, [HYPERBOLIC]),
    (_vek.asinh, mpmath.asinh, [WHOLE]),
    (_vek.acosh, mpmath.acosh, [{"lo": -60, "negative": 0, "offset": 1.0, "cap": 1e308}]),
    (_vek.atanh, mpmath.atanh, [UNIT]),
    (_vek.erf, mpmath.erf, [HYPERBOLIC]),
    (_vek.log2, lambda x: mpmath.log(x, 2), [POSITIVE]),
    (_vek.exp2, lambda x: mpmath.power(2, x), [{"hi": 10.1, "cap": 1076.0}]),
    (_vek.log1p, mpmath.log1p, [WHOLE]),
    (_vek.expm1, mpmath.expm1, [HYPERBOLIC]),
    (_vek.pow, mpmath.power, [POSITIVE, {"lo": -40, "hi": 10}]),
    (_vek.atan2, mpmath.atan2, [WHOLE, WHOLE]),
    (_vek.hypot, mpmath.hypot, [WHOLE, WHOLE]),
]
IDS = [f[0].__name__ for f in FUNCTIONS]


def arguments(domains, n):
    return np.array([log_uniform(n, **d) for d in domains])


def options(veclib, backend=Backend.INTERPRET, **fields):
    o = _vek._Options()
    o.backend, o.veclib, o.points, o.warm_points = backend, veclib, 4096, 0
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def one_function(op, arity, veclib):
    eq = equation(lambda: op(*[var(n) for n in "xy"[:arity]]))
    eq._options = options(veclib)
    return eq


def ulps(y, exact):
    if isinstance(exact, mpmath.mpc) or mpmath.isnan(exact):
        return 0.0 if math.isnan(y) else math.inf
    if mpmath.isinf(exact) or abs(exact) > sys.float_info.max:
        return 0.0 if y == float(exact) else math.inf
    if exact == 0:
        return 0.0 if y == 0 else math.inf
    if not math.isfinite(y):
        return math.inf
    e = int(mpmath.floor(mpmath.log(abs(exact), 2)))
    return float(abs(mpmath.mpf(y) - exact) / mpmath.ldexp(1, max(e - 52, -1074)))


# Special values (signed zeros, infinities, NaN, subnormals) are checked bit
# for bit against the C library's extended precision in the C++ tests; here
# the arguments are random over each function's whole domain.
@pytest.mark.parametrize("op,exact,domains", FUNCTIONS, ids=IDS)
def test_within_one_ulp_of_the_exact_result(op, exact, domains):
    x = arguments(domains, 3000)
    got = np.asarray(one_function(op, len(domains), VecLib.SLEEF)(x), dtype=float).ravel()
    worst, at = 0.0, 0
    for i in range(x.shape[1]):
        e = ulps(float(got[i]), exact(*[mpmath.mpf(float(a)) for a in x[:, i]]))
        if e > worst:
            worst, at = e, i
    assert worst <= 1.0, (x[:, at].tolist(), got[at], worst)


def every_function():
    """One graph through every function, its arguments kept in each domain."""
    x, y, z = var("x"), var("y"), var("z")
    unit = _vek.tanh(x)
    big = 1 + x * x
    return [
        _vek.sin(x * 1e6) + _vek.cos(y) * _vek.tan(z) + _vek.exp(x) - _vek.log(big) * _vek.log10(big),
        _vek.cbrt(x * y) + _vek.asin(unit) * _vek.acos(unit) + _vek.atan(z) + _vek.erf(y),
        _vek.sinh(x) - _vek.cosh(y) * _vek.tanh(z) + _vek.asinh(z * 1e200) + _vek.acosh(big) + _vek.atanh(unit),
        _vek.pow(big, z) + _vek.atan2(x, y) * _vek.hypot(y, z),
        # log1p's argument crosses 2^1000 at |z| = 3.3
        _vek.log2(big) + _vek.exp2(y) * _vek.log1p(z * z * 1e300) - _vek.expm1(x),
    ]


def points(n):
    p = RNG.uniform(-20, 20, (3, n))
    p[:, :4] = [[0.0, -0.0, np.nan, 1e20], [15.0, -14.5, 0.0, np.inf], [1e14, -1e15, 3.0, -0.0]]
    return p


def test_interpreter_and_kernels_of_every_width_give_the_same_bits():
    pts = points(203)
    interpreted = equation(every_function)
    interpreted._options = options(VecLib.SLEEF)
    value, jacobian = interpreted(pts), interpreted.jacobian(pts)
    # one point at a time: the interpreter's point mode
    for i in (0, 3, 7, 100):
        single = {n: float(pts[k, i]) for k, n in enumerate("xyz")}
        assert same_numbers(interpreted(single), value[:, i])
    for lanes in (1, 3, 8, 16):
        eq = equation(every_function)
        eq._options = options(VecLib.SLEEF, Backend.COMPILE, lanes=lanes)
        assert eq.wait_for_kernel(Want.VALUE) and eq.wait_for_kernel(Want.JACOBIAN)
        assert same_numbers(eq(pts), value), lanes
        assert all(same_numbers(a, b) for a, b in zip(eq.jacobian(pts), jacobian)), lanes


# Terms of one shape are computed by loops, whose bodies hold the vector
# functions' branches (the class of every lane's argument): quick kernels,
# and full ones when asked to loop, give the interpreter's bits.
@pytest.mark.parametrize("hot_points,loops", [(1000, None), (0, "1")], ids=["quick", "full-looped"])
def test_loops_over_repeated_terms_give_the_interpreters_bits(hot_points, loops, monkeypatch):
    if loops is not None:
        monkeypatch.setenv("VEK_KERNEL_LOOPS", loops)
    n = 60
    text = [f"sin(x{i})*tan(x{(i + 1) % n})+exp(x{i}/8)" for i in range(n)]
    text[0] = "cos(x0)"
    x = RNG.uniform(-20, 20, (n, 37))
    x[:, 0], x[:, 1], x[3, 2], x[4, 3] = 0.0, -0.0, np.nan, 1e15
    interpreted = equation(text)
    interpreted._options = options(VecLib.SLEEF)
    value, jacobian = interpreted(x), interpreted.jacobian(x)[1]
    for lanes in (1, 3, 8):
        eq = equation(text)
        eq._options = options(VecLib.SLEEF, Backend.COMPILE, lanes=lanes, hot_points=hot_points)
        assert eq.wait_for_kernel(Want.VALUE) and eq.wait_for_kernel(Want.JACOBIAN)
        assert same_numbers(eq(x), value), lanes
        assert same_numbers(eq.jacobian(x)[1], jacobian), lanes


def same_numbers(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and bool(np.all((a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))))


def test_the_library_is_in_effect_and_none_stays_libm():
    x = arguments([WHOLE], 2000)
    sleef = np.asarray(one_function(_vek.cbrt, 1, VecLib.SLEEF)(x), dtype=float).ravel()
    libm = np.asarray(one_function(_vek.cbrt, 1, VecLib.NONE)(x), dtype=float).ravel()
    assert same_numbers(libm, [math.cbrt(v) for v in x[0]])
    # libm's cbrt is up to 2.6 ulps off: the two differ on many arguments
    assert np.count_nonzero(sleef != libm) > 100


# A kernel's vector holds small (below 15), medium and large (1e14 and up)
# arguments side by side; the reduction SLEEF picks for the whole vector
# changes the bits of a small argument only now and then (about 1 in 2,000
# log-uniform arguments), so many points are needed to see a lane that took
# its neighbours' reduction.
@pytest.mark.parametrize("op", [_vek.sin, _vek.cos, _vek.tan], ids=["sin", "cos", "tan"])
def test_kernels_give_trigonometric_lanes_the_reduction_of_their_own_class(op):
    x = arguments([{"lo": -40, "hi": 60}], 65536)
    x[0, ::97] = np.nan
    expected = np.asarray(one_function(op, 1, VecLib.SLEEF)(x), dtype=float)
    for lanes in (3, 8):
        eq = equation(lambda: op(var("x")))
        eq._options = options(VecLib.SLEEF, Backend.COMPILE, lanes=lanes, points=x.shape[1])
        assert eq.wait_for_kernel(Want.VALUE)
        assert same_numbers(eq(x), expected), lanes
