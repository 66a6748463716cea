"""The hanging chain of examples/hanging_chain.py, N = 2,000 and 20,000,
solved with vek.ipopt (interpreted and compiled) and, when casadi is
importable, with CasADi's nlpsol("ipopt") on the same formulation (SX), in
the same run:

- the optimum (relative difference to CasADi's), Ipopt's iterations, and
  the processor seconds (not wall time: the machine is shared) to build the
  problem (the model, derivatives, structures), to solve it, and of the
  solve, those spent in the callbacks (the rest is Ipopt's own work, whose
  builds differ: Debian's Ipopt for cyipopt, CasADi's bundled one);
- the time of one full callback set at the solution: objective, gradient,
  constraints, sparse Jacobian and sparse Lagrangian Hessian, each computed
  afresh (best of several), and its ratio to CasADi's own functions
  (nlp_f, nlp_grad_f, nlp_g, nlp_jac_g, nlp_hess_l) called the same way.

Run by benchmarks/run.sh (which puts a benchmark-only casadi on the path);
by hand: python benchmarks/hanging_chain_bench.py [N ...]
"""

import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

import hanging_chain as chain  # noqa: E402
from jit_bench import best  # noqa: E402  (this script's folder is on the path)

import vek.ipopt  # noqa: E402

try:
    import casadi
except ImportError:
    casadi = None


CALLBACKS = ("objective", "gradient", "constraints", "jacobian", "hessian")


class CallbackClock:
    """Adds up the processor time vek's callbacks take during a solve: the
    methods are wrapped on the class before cyipopt binds them."""

    def __init__(self):
        self.seconds = 0.0
        self.originals = {name: getattr(vek.ipopt._Lagrangian, name) for name in CALLBACKS}

    def __enter__(self):
        for name, method in self.originals.items():
            def timed(obj, *args, _method=method):
                began = time.process_time()
                try:
                    return _method(obj, *args)
                finally:
                    self.seconds += time.process_time() - began
            setattr(vek.ipopt._Lagrangian, name, timed)
        return self

    def __exit__(self, *exc):
        for name, method in self.originals.items():
            setattr(vek.ipopt._Lagrangian, name, method)


def vek_run(n, backend):
    clock = CallbackClock()
    began = time.process_time()
    length = (2.0 / n) ** 2
    with clock:
        made = vek.ipopt.problem(chain.energy(n), chain.start(n), constraints=[(chain.links(n), length, length)],
                                 options={"print_level": 0, "tol": 1e-10, "sb": "yes"}, backend=backend)
        built = time.process_time()
        x, info = made.solve(chain.start(n))
        solved = time.process_time()
    lag = made.lagrangian
    lag.wait_for_kernels()
    lam = info["mult_g"]

    def callback_set():
        lag.forget()
        lag.objective(x), lag.gradient(x), lag.constraints(x), lag.jacobian(x), lag.hessian(x, lam, 1.0)

    return (info["obj_val"], lag.iterations, built - began, solved - built, clock.seconds, best(callback_set),
            info["status"] == 0)


def casadi_run(n):
    began = time.process_time()
    x = casadi.SX.sym("x", n - 1)
    y = casadi.SX.sym("y", n - 1)
    zero = casadi.SX(0.0)
    xs = casadi.vertcat(zero, x, casadi.SX(1.0))
    ys = casadi.vertcat(zero, y, zero)
    dx, dy = xs[1:] - xs[:-1], ys[1:] - ys[:-1]
    f = (2.0 / n) * casadi.sum1(y)
    g = dx**2 + dy**2
    length = (2.0 / n) ** 2
    solver = casadi.nlpsol(
        "chain", "ipopt", {"x": casadi.vertcat(x, y), "f": f, "g": g},
        {"print_time": False, "ipopt.print_level": 0, "ipopt.tol": 1e-10, "ipopt.sb": "yes"},
    )
    built = time.process_time()
    sol = solver(x0=chain.start(n), lbg=length, ubg=length)
    solved = time.process_time()
    stats = solver.stats()
    xs_opt = np.asarray(sol["x"]).ravel()
    lam = np.asarray(sol["lam_g"]).ravel()
    functions = [solver.get_function(name) for name in ("nlp_f", "nlp_grad_f", "nlp_g", "nlp_jac_g", "nlp_hess_l")]
    p = casadi.DM()

    def callback_set():
        functions[0](xs_opt, p)
        functions[1](xs_opt, p)
        functions[2](xs_opt, p)
        functions[3](xs_opt, p)
        functions[4](xs_opt, p, 1.0, lam)

    in_callbacks = sum(stats[f"t_proc_{name}"] for name in ("nlp_f", "nlp_grad_f", "nlp_g", "nlp_jac_g", "nlp_hess_l")
                       if f"t_proc_{name}" in stats)
    return (float(sol["f"]), stats["iter_count"], built - began, solved - built, in_callbacks, best(callback_set),
            stats["success"])


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [2000, 20_000]
    print("Hanging chain through Ipopt: vek.ipopt against CasADi SX nlpsol('ipopt'), same formulation")
    if casadi is None:
        print("  (casadi is not importable: vek only; benchmarks/run.sh installs it for benchmarks)")
    header = (f"{'N':>7} {'route':<16} {'energy':>16} {'rel. diff':>9} {'iter':>5} {'build s':>8} {'solve s':>8} "
              f"{'in calls s':>10} {'call set ms':>12} {'x CasADi':>9}")
    print(header)
    for n in sizes:
        reference = casadi_run(n) if casadi is not None else None
        rows = []
        if reference is not None:
            rows.append(("casadi SX", reference))
        for backend in ("interpret", "compile"):
            rows.append((f"vek {backend}", vek_run(n, backend)))
        for route, (fun, nit, build, solve, in_calls, callbacks, success) in rows:
            diff = abs(fun - reference[0]) / abs(reference[0]) if reference else float("nan")
            ratio = callbacks / reference[5] if reference else float("nan")
            flag = "" if success else "  (not converged)"
            print(f"{n:>7} {route:<16} {fun:>16.10f} {diff:>9.1e} {nit:>5} {build:>8.2f} {solve:>8.2f} {in_calls:>10.3f} "
                  f"{callbacks * 1e3:>12.3f} {ratio:>9.2f}{flag}", flush=True)


if __name__ == "__main__":
    main()
