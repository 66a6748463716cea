"""Results of a fixed set of equations, written by one build of the module
and compared bit for bit under another:

    python corpus.py write results.npz     # with the source build
    python corpus.py compare results.npz   # with the installed wheel

Every function of the module appears, at points that reach its edges (zeros,
signs, large arguments), through the interpreter and compiled kernels with
and without glibc's vector maths. Two NaNs count as equal whatever their bits.
"""

import sys

import numpy as np

import _vek
from _vek import Backend, VecLib, Want

SOURCES = [
    "(1 - x)**2 + 100*(y - x**2)**2",
    "sin(x)*cos(y) + tan(z) - exp(-x*z)",
    "log(1 + x*x) + log10(abs(y) + 1) + sqrt(abs(z)) + cbrt(x - y)",
    "asin(tanh(x)) + acos(tanh(y)) + atan(z) + atan2(z, x)",
    "sinh(x/4) * cosh(y/4) + asinh(z) + acosh(1 + x*x) + atanh(tanh(y))",
    "erf(x) - hypot(y, z) + sign(x)*max(y, z) - min(x, -0.0)",
    "select(x < y, pow(abs(z) + 1, y), x**3 / (1 + y*y))",
    "x**2*y + sin(y)",
]

BACKENDS = {
    "interpret": (Backend.INTERPRET, VecLib.NONE),
    "compile": (Backend.COMPILE, VecLib.NONE),
    "compile-libmvec": (Backend.COMPILE, VecLib.LIBMVEC),
}


def points(symbols):
    rng = np.random.default_rng(2024)
    p = rng.uniform(-3.0, 3.0, size=(len(symbols), 257))
    p[:, :4] = [0.0, -0.0, 1e300, -1e-300]
    return p


def results():
    out = {}
    for i, source in enumerate(SOURCES):
        for name, (backend, veclib) in BACKENDS.items():
            eq = _vek.equation(source)
            options = _vek._Options()
            options.backend = backend
            options.veclib = veclib
            options.warm_points = 0
            eq._options = options
            x = points(eq.symbols)
            if backend == Backend.COMPILE:
                for want in (Want.VALUE, Want.HESSIAN):
                    eq.evaluate(x) if want == Want.VALUE else eq.hessian(x)
                    assert eq.wait_for_kernel(want), (source, name, want)
            out[f"{i}/{name}/value"] = eq.evaluate(x)
            value, gradient, hessian = eq.hessian(x)
            out[f"{i}/{name}/gradient"] = gradient
            out[f"{i}/{name}/hessian"] = hessian
    return out


def same_bits(a, b):
    """Equal shapes and equal bit patterns: signed zeros and NaN payloads included."""
    a, b = np.ascontiguousarray(a, dtype=float), np.ascontiguousarray(b, dtype=float)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def main(argv):
    if len(argv) != 3 or argv[1] not in ("write", "compare"):
        sys.exit(__doc__)
    mine = results()
    if argv[1] == "write":
        np.savez(argv[2], **mine)
        print(f"corpus: {len(mine)} arrays written to {argv[2]}")
        return
    with np.load(argv[2]) as theirs:
        if sorted(theirs.files) != sorted(mine):
            sys.exit("corpus: the two runs hold different sets of results")
        differing = [key for key in mine if not same_bits(mine[key], theirs[key])]
    if differing:
        sys.exit(f"corpus: {len(differing)} of {len(mine)} results differ: {', '.join(differing[:10])}")
    print(f"corpus: {len(mine)} results bit-identical to {argv[2]}")


if __name__ == "__main__":
    main(sys.argv)
