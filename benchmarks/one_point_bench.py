"""One point and lean second derivatives, against CasADi measured in this run.

1. One point, interpreted: chained Rosenbrock of n = 10^3, 10^4 and 10^5
   symbols; vek's gradient, Hessian alone (sparse_hessian(x,
   hessian_only=True)) and value, gradient and Hessian (sparse_hessian(x)),
   Backend.INTERPRET, against CasADi SX Functions of the same (the gradient;
   the Hessian; f, its gradient and Hessian) called through its virtual
   machine, once with the NumPy point (as a user calls it, conversion
   included) and once with a prebuilt DM (the machine alone). Target: vek at
   most 0.8x CasADi's time.
2. Second-derivative programs, compiled, 10^4 points, one core: Rosenbrock
   and the arrowhead sum sin(x0 xi) + xi^3, n = 100. The operations a point
   of vek's sparse Hessian program runs (steps) and its ns a point (a bound
   SparseCall: value, gradient and Hessian; and the Hessian alone) against
   CasADi's n_instructions and its generated C code for the Hessian alone and
   for value, gradient and Hessian, compiled with -O3 and looped over the
   points in C; vek in the default (exact) mode and with LIBMVEC, each over
   CasADi. Target: the default mode's Hessian at most CasADi's time. Needs a
   C compiler; skipped without one.

CasADi is a benchmark-only peer (pip install casadi); without it only vek's
columns are printed. Times are the best of several runs; the machine is
shared, so read the ratios.
Run by benchmarks/run.sh; by hand: python benchmarks/one_point_bench.py [1] [2]
(the parts named, both without).
"""

import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

from jit_bench import best  # this script's folder is on the path

import _vek
from _vek import Backend

try:
    import casadi
except ImportError:
    casadi = None

POINTS = 10**4
HERE = os.path.dirname(os.path.abspath(__file__))


def rosenbrock_text(n):
    digits = len(str(n - 1))
    x = [f"x{i:0{digits}d}" for i in range(n)]
    return "+".join(f"100*({x[i + 1]}-{x[i]}**2)**2+(1-{x[i]})**2" for i in range(n - 1))


def arrowhead_text(n):
    digits = len(str(n - 1))
    x = [f"x{i:0{digits}d}" for i in range(n)]
    return "+".join(f"sin({x[0]}*{x[i]})+{x[i]}**3" for i in range(1, n))


def casadi_rosenbrock(n):
    x = casadi.SX.sym("x", n)
    return x, casadi.sum1(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)


def casadi_arrowhead(n):
    x = casadi.SX.sym("x", n)
    return x, casadi.sum1(casadi.sin(x[0] * x[1:]) + x[1:] ** 3)


def one_point_rows():
    for n in (10**3, 10**4, 10**5):
        eq = _vek.equation(rosenbrock_text(n))
        eq._options.backend = Backend.INTERPRET
        p = np.random.default_rng(1).uniform(-1.5, 2.0, n)
        repeats = 15 if n < 10**5 else 5
        row = {"n": n, "g": best(lambda: eq.gradient(p), repeats),
               "H": best(lambda: eq.sparse_hessian(p, hessian_only=True), repeats),
               "all": best(lambda: eq.sparse_hessian(p), repeats)}
        if casadi is not None:
            x, f = casadi_rosenbrock(n)
            H, g = casadi.hessian(f, x)
            functions = {"g": casadi.Function("g", [x], [g]), "H": casadi.Function("h", [x], [H]),
                         "all": casadi.Function("a", [x], [f, g, H])}
            dm = casadi.DM(p)
            for key, function in functions.items():
                row["CasADi " + key] = best(lambda: function(p), repeats)
                row["DM " + key] = best(lambda: function(dm), repeats)
            assert np.allclose(np.asarray(functions["g"](dm)).ravel(), eq.gradient(p))
        yield row


def print_one_point():
    print("Chained Rosenbrock at one point, interpreted (ms; ratio = vek / CasADi, target <= 0.8)")
    print("g = gradient, H = Hessian alone, all = value, gradient and Hessian; CasADi with the NumPy point")
    print("and with a prebuilt DM")
    keys = ("g", "H", "all")
    header = f"{'n':>7}" + "".join(f"{'vek ' + k:>9}" for k in keys)
    if casadi is not None:
        header += "".join(f"{'CasADi ' + k:>11}" for k in keys) + "".join(f"{k + ' ratio':>11}" for k in keys)
        header += "".join(f"{'DM ' + k:>8}" for k in keys) + "".join(f"{k + ' ratio':>11}" for k in keys)
    print(header)
    for row in one_point_rows():
        line = f"{row['n']:>7}" + "".join(f"{1e3 * row[k]:>9.3f}" for k in keys)
        if casadi is not None:
            line += "".join(f"{1e3 * row['CasADi ' + k]:>11.3f}" for k in keys)
            line += "".join(f"{row[k] / row['CasADi ' + k]:>11.2f}" for k in keys)
            line += "".join(f"{1e3 * row['DM ' + k]:>8.3f}" for k in keys)
            line += "".join(f"{row[k] / row['DM ' + k]:>11.2f}" for k in keys)
        print(line)


DRIVER = r"""
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include "function.c"
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + 1e-9 * t.tv_nsec; }
/* Evaluates FUNC at every point (columns of n values), each output into its own array of points. */
int main(int argc, char** argv) {
    long npts = atol(argv[1]); int n = atoi(argv[2]); int reps = atoi(argv[3]);
    casadi_int sz_arg, sz_res, sz_iw, sz_w;
    FUNC_work(&sz_arg, &sz_res, &sz_iw, &sz_w);
    const double** arg = malloc(sizeof(double*) * (sz_arg + 1));
    double** res = malloc(sizeof(double*) * (sz_res + 1));
    casadi_int* iw = malloc(sizeof(casadi_int) * (sz_iw + 1));
    double* w = malloc(sizeof(double) * (sz_w + 1));
    int nout = FUNC_n_out();
    double* x = malloc(sizeof(double) * n * npts);
    double* out[8]; long size[8];
    for (long i = 0; i < n * npts; ++i) x[i] = -1.0 + 2.0 * ((i * 2654435761u) % 1000003) / 1000003.0;
    for (int k = 0; k < nout; ++k) {
        const casadi_int* sp = FUNC_sparsity_out(k); /* {rows, cols, 1} when dense, else column starts */
        size[k] = sp[2] == 1 ? sp[0] * sp[1] : sp[2 + sp[1]];
        out[k] = calloc(size[k] * npts, sizeof(double));
    }
    double best = 1e30, sink = 0.0;
    for (int r = 0; r < reps; ++r) {
        double t0 = now();
        for (long j = 0; j < npts; ++j) {
            arg[0] = x + j * n;
            for (int k = 0; k < nout; ++k) res[k] = out[k] + j * size[k];
            FUNC(arg, res, iw, w, 0);
        }
        double t = now() - t0;
        if (t < best) best = t;
        sink += out[nout - 1][0];
    }
    printf("%.3f %g\n", 1e9 * best / npts, sink);
    return 0;
}
"""


def casadi_compiled_ns(function, n, folder):
    """ns a point of `function`'s generated C code, or None without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    name = function.name()
    source = function.generate(f"{name}.c")
    shutil.move(source, os.path.join(folder, "function.c"))
    with open(os.path.join(folder, "driver.c"), "w") as f:
        f.write(DRIVER.replace("FUNC", name))
    exe = os.path.join(folder, name)
    subprocess.run([compiler, "-O3", "-o", exe, os.path.join(folder, "driver.c"), "-lm"], check=True)
    out = subprocess.run([exe, str(POINTS), str(n), "7"], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[0])


def vek_calls(text, veclib=None):
    """Compiled bound calls of the sparse Hessian: value, gradient and Hessian; and the Hessian alone."""
    eq = _vek.equation(text)
    eq._options.backend = Backend.COMPILE
    eq._options.points = POINTS
    # The optimised kernel at once, as CasADi's C is compiled with -O3: a
    # few timed calls would otherwise run the quick tier, which is replaced
    # only after a million points.
    eq._options.hot_points = 0
    if veclib is not None:
        eq._options.veclib = veclib
    x = np.random.default_rng(1).uniform(-1.0, 1.0, (eq.arity, POINTS))
    calls = eq.sparse_buffer(x), eq.sparse_buffer(x, hessian_only=True)
    for call in calls:
        assert call.wait_for_kernel(), "the kernel did not compile"
    return calls


def ns_per_point(call):
    return 1e9 * best(call, 15) / POINTS


def print_programs():
    n = 100
    models = [("Rosenbrock", rosenbrock_text(n), casadi_rosenbrock), ("arrowhead", arrowhead_text(n), casadi_arrowhead)]
    print(f"Sparse Hessian programs, n = {n}: operations a point (vek: steps; CasADi: n_instructions)")
    print(f"and ns a point, compiled, {POINTS} points, one core. all = value, gradient and Hessian; H = Hessian alone")
    header = f"{'model':<12}{'steps all':>10}{'steps H':>9}"
    if casadi is not None:
        header += f"{'CasADi all':>11}{'CasADi H':>10}"
    header += f"{'ns all':>8}{'ns H':>7}{'LIBMVEC all':>12}{'LIBMVEC H':>10}{'SLEEF all':>10}{'SLEEF H':>8}"
    if casadi is not None:
        header += f"{'CasADi all':>11}{'CasADi H':>10}{'all ratio':>10}{'H ratio':>9}"
        header += f"{'LIBMVEC all ratio':>18}{'LIBMVEC H ratio':>16}{'SLEEF all ratio':>16}{'SLEEF H ratio':>14}"
    print(header)
    folder = tempfile.mkdtemp()
    try:
        for name, text, build in models:
            full, alone = vek_calls(text)
            vec_full, vec_alone = vek_calls(text, _vek.VecLib.LIBMVEC)
            sleef_full, sleef_alone = vek_calls(text, _vek.VecLib.SLEEF)
            line = f"{name:<12}{full.nodes:>10}{alone.nodes:>9}"
            if casadi is not None:
                x, f = build(n)
                H, g = casadi.hessian(f, x)
                hessian = casadi.Function(f"h_{name.lower()}", [x], [H])
                three = casadi.Function(f"a_{name.lower()}", [x], [f, g, H])
                line += f"{three.n_instructions():>11}{hessian.n_instructions():>10}"
            ns = [ns_per_point(c) for c in (full, alone, vec_full, vec_alone, sleef_full, sleef_alone)]
            line += f"{ns[0]:>8.0f}{ns[1]:>7.0f}{ns[2]:>12.0f}{ns[3]:>10.0f}{ns[4]:>10.0f}{ns[5]:>8.0f}"
            if casadi is not None:
                ns_three = casadi_compiled_ns(three, n, folder)
                ns_hessian = casadi_compiled_ns(hessian, n, folder)
                if ns_three is None:
                    line += "  (no C compiler: CasADi's C code not timed)"
                else:
                    line += f"{ns_three:>11.0f}{ns_hessian:>10.0f}"
                    line += f"{ns[0] / ns_three:>10.2f}{ns[1] / ns_hessian:>9.2f}"
                    line += f"{ns[2] / ns_three:>18.2f}{ns[3] / ns_hessian:>16.2f}"
                    line += f"{ns[4] / ns_three:>16.2f}{ns[5] / ns_hessian:>14.2f}"
            print(line)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("ratios: vek's time over CasADi's in the engine's default mode (libm), LIBMVEC and SLEEF (the vek")
    print("package's default, 1 ulp); target <= 1")


def main():
    _vek.set_num_threads(1)
    if casadi is None:
        print("(casadi is not installed: vek's columns only)", file=sys.stderr)
    parts = set(sys.argv[1:]) or {"1", "2"}
    if "1" in parts:
        print_one_point()
        print()
    if "2" in parts:
        print_programs()


if __name__ == "__main__":
    main()
