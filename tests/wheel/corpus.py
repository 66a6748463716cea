"""Results of a fixed set of equations, written by one build of the module
and compared bit for bit under another:

    python corpus.py write results.npz     # with the source build
    python corpus.py compare results.npz   # with the installed wheel
    python corpus.py compare results.npz --other-libm ULPS

Every function of the module appears, alone and in the equations below, at
points that reach its edges (zeros, signs, large arguments), through the
interpreter and compiled kernels with and without glibc's vector maths, and
with the 1-ulp vector library the wheel carries. Two
NaNs count as equal whatever their bits.

On another system glibc's libm and libmvec may round some functions
differently. --other-libm lists each function whose own results differ, and
by how many units in the last place; it fails when one's values differ by
more than ULPS, or when an equation differs that uses none of those
functions.
"""

import argparse
import re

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

UNARY = ["abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin", "acos", "atan",
         "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]
BINARY = ["pow", "atan2", "hypot", "max", "min"]
FUNCTIONS = {name: f"{name}(x)" for name in UNARY} | {name: f"{name}(x, y)" for name in BINARY}

BACKENDS = {
    "interpret": (Backend.INTERPRET, VecLib.NONE),
    "compile": (Backend.COMPILE, VecLib.NONE),
    "compile-libmvec": (Backend.COMPILE, VecLib.LIBMVEC),
    # The wheel carries its own copy of the 1-ulp vector library: these must
    # match the developer build's everywhere, whatever the system's libm.
    "interpret-sleef": (Backend.INTERPRET, VecLib.SLEEF),
    "compile-sleef": (Backend.COMPILE, VecLib.SLEEF),
}


def points(symbols):
    rng = np.random.default_rng(2024)
    p = rng.uniform(-3.0, 3.0, size=(len(symbols), 257))
    p[:, :4] = [0.0, -0.0, 1e300, -1e-300]
    return p


def results():
    out = {}
    sources = dict(enumerate(SOURCES)) | {f"fn-{name}": source for name, source in FUNCTIONS.items()}
    for i, source in sources.items():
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


def ulps(a, b):
    """Largest distance in units in the last place between a and b, element by element:
    0 for equal bits or two NaNs, infinite for a NaN against a number or another shape."""
    a, b = np.ascontiguousarray(a, dtype=float), np.ascontiguousarray(b, dtype=float)
    if a.shape != b.shape:
        return float("inf")
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    if np.any(nan_a != nan_b):
        return float("inf")

    def ordered(x):
        # Doubles in order as integers: -0.0 and 0.0 one apart, the negatives mirrored.
        bits = x.view(np.int64)
        return np.where(bits < 0, -(bits & np.int64(0x7FFFFFFFFFFFFFFF)) - 1, bits).astype(object)

    both = ~nan_a
    if not np.any(both):
        return 0
    return int(np.max(np.abs(ordered(a[both]) - ordered(b[both]))))


def uses(source, function):
    """Whether the equation's text calls the function (`**` being pow)."""
    return re.search(rf"\b{function}\(", source) is not None or (function == "pow" and "**" in source)


def compare_other_libm(mine, theirs, differing, limit):
    """Differences explained by libm: which functions, by how much; faults otherwise.

    Only a function's own values are held to LIMIT ulps: its derivatives are
    sums and products in which a last-place difference may cancel down to a
    result near zero, where it counts for many ulps (they are reported)."""
    values, derivatives = {}, {}
    # The vector library travels with the wheel: no system's libm excuses it.
    faults = [f"{key} differs, from the vector library the wheel carries"
              for key in differing if key.split("/")[1].endswith("-sleef")]
    for key in differing:
        source_id, backend, kind = key.split("/")
        if backend.endswith("-sleef"):
            continue
        if source_id.startswith("fn-"):
            table = values if kind == "value" else derivatives
            function = source_id[len("fn-"):]
            table[function] = max(table.get(function, 0), ulps(mine[key], theirs[key]))
    for function in sorted(values.keys() | derivatives.keys()):
        distance = values.get(function, 0)
        verdict = "ok" if distance <= limit else "too far"
        print(f"  {function}: values differ by up to {distance} ulp ({verdict}),"
              f" derivatives by up to {derivatives.get(function, 0)}")
        if distance > limit:
            faults.append(f"{function} differs by {distance} ulp")
    for key in differing:
        source_id, backend, _ = key.split("/")
        if source_id.startswith("fn-") or backend.endswith("-sleef"):
            continue
        source = SOURCES[int(source_id)]
        if not any(uses(source, function) for function in values.keys() | derivatives.keys()):
            faults.append(f"{key} differs, and uses none of the functions that do")
    return faults


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("action", choices=["write", "compare"])
    parser.add_argument("path")
    parser.add_argument("--other-libm", type=int, metavar="ULPS")
    args = parser.parse_args()
    mine = results()
    if args.action == "write":
        np.savez(args.path, **mine)
        print(f"corpus: {len(mine)} arrays written to {args.path}")
        return
    with np.load(args.path) as stored:
        theirs = {key: stored[key] for key in stored.files}
    if sorted(theirs) != sorted(mine):
        raise SystemExit("corpus: the two runs hold different sets of results")
    differing = [key for key in mine if not same_bits(mine[key], theirs[key])]
    if not differing:
        print(f"corpus: {len(mine)} results bit-identical to {args.path}")
        return
    if args.other_libm is None:
        raise SystemExit(f"corpus: {len(differing)} of {len(mine)} results differ: {', '.join(differing[:10])}")
    print(f"corpus: {len(differing)} of {len(mine)} results differ from {args.path}; by this libm's functions:")
    faults = compare_other_libm(mine, theirs, differing, args.other_libm)
    if faults:
        raise SystemExit("corpus: " + "; ".join(faults))
    print(f"corpus: the other {len(mine) - len(differing)} results bit-identical")


if __name__ == "__main__":
    main()
