"""A hanging chain: N links of equal length hang between (0, 0) and (1, 0)
with total length 2. The free joints (x_i, y_i), i = 1 .. N-1, minimise
the potential energy (2/N) * sum(y_i) subject to each link's squared
length being (2/N)^2: 2(N-1) variables, N equality constraints, a banded
Lagrangian Hessian. Solved with Ipopt through vek.ipopt.

    python examples/hanging_chain.py [N] [interpret|compile]
"""

import sys
import time

import numpy as np

import vek


def names(n):
    """The variables in name order (the order of vek's input vector): the x
    then the y of the free joints, zero-padded so that text order is index order."""
    return [f"x{i:06d}" for i in range(1, n)] + [f"y{i:06d}" for i in range(1, n)]


def energy(n):
    """The model of the potential energy of the chain of `n` links."""
    return lambda: (2.0 / n) * sum(vek.var(f"y{i:06d}") for i in range(1, n))


def links(n):
    """The model of the squared length of each of the `n` links."""

    def model():
        xs = [0.0] + [vek.var(f"x{i:06d}") for i in range(1, n)] + [1.0]
        ys = [0.0] + [vek.var(f"y{i:06d}") for i in range(1, n)] + [0.0]
        return [(xs[i + 1] - xs[i]) ** 2 + (ys[i + 1] - ys[i]) ** 2 for i in range(n)]

    return model


def start(n):
    """Joints evenly spaced in x on the parabola of length about 2 through
    both ends, in the order of `names`."""
    t = np.arange(1, n) / n
    fine = np.linspace(0, 1, 20001)

    def length(sag):
        return np.sum(np.hypot(np.diff(fine), np.diff(4 * sag * fine * (fine - 1))))

    low, high = 0.0, 2.0
    for _ in range(60):
        mid = (low + high) / 2
        low, high = (mid, high) if length(mid) < 2.0 else (low, mid)
    return np.concatenate([t, 4 * low * t * (t - 1)])


def solve(n, backend="compile", options=None):
    """`vek.ipopt.minimize` of the chain; returns the result and the seconds
    it took (building the equation included)."""
    import vek.ipopt

    began = time.perf_counter()
    length = (2.0 / n) ** 2
    res = vek.ipopt.minimize(
        energy(n),
        start(n),
        constraints=[(links(n), length, length)],
        options={"print_level": 0, "tol": 1e-10, **(options or {})},
        backend=backend,
    )
    return res, time.perf_counter() - began


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    backend = sys.argv[2] if len(sys.argv) > 2 else "compile"
    res, seconds = solve(n, backend)
    assert res.variables == names(n)
    y = res.x[n - 1 :]
    print(f"hanging chain of {n} links ({2 * (n - 1)} variables, {n} constraints), {backend}:")
    print(f"  {res.message}  after {res.nit} iterations, {seconds:.2f} s")
    print(f"  energy {res.fun:.10f}, lowest joint at y = {y.min():.6f}, "
          f"largest link error {np.max(np.abs(res.constr - (2.0 / n) ** 2)):.1e}")


if __name__ == "__main__":
    main()
