"""Cost of one call through the Python surface, at one point of a
two-symbol function, against the cost of a Python call that does nothing
(the baseline measured in the same run)."""

import sys
import timeit

import numpy as np

import _vek
from _vek import equation, var


def per_call_ns(stmt, number):
    best = min(timeit.repeat(stmt, number=number, repeat=7))
    return 1e9 * best / number


def main(number=200_000):
    def model():
        x, y = var("x"), var("y")
        return x * x * y + _vek.sin(y)

    eq = equation(model)
    kept = equation(model, remember=True)
    point = {"x": 1.25, "y": -0.5}
    array = np.array([1.25, -0.5])
    eq.gradient(array), kept(point), kept.gradient(array)  # build the programs once
    call = eq.buffer(array, _vek.Want.GRADIENT)
    value_call = eq.buffer(array, _vek.Want.VALUE)

    class Nothing:
        def __call__(self, x=None):
            return None

    nothing = Nothing()
    baseline = per_call_ns(lambda: nothing(point), number)
    rows = [
        ("eq(dict)", lambda: eq(point)),
        ("eq(array)", lambda: eq(array)),
        ("eq.gradient(array)", lambda: eq.gradient(array)),
        ("eq.jacobian(dict)", lambda: eq.jacobian(point)),
        ("remembered eq(dict) repeat", lambda: kept(point)),
        ("remembered gradient repeat", lambda: kept.gradient(array)),
        ("Call() value", value_call),
        ("Call() gradient", call),
    ]
    print(f"Python {sys.version.split()[0]}, numpy {np.__version__}; baseline: a Python call that does nothing")
    print(f"{'operation':<30}{'ns/call':>10}{'overhead ns':>13}{'x baseline':>12}")
    print(f"{'(baseline)':<30}{baseline:>10.0f}{0:>13.0f}{1:>12.2f}")
    for name, f in rows:
        t = per_call_ns(f, number)
        print(f"{name:<30}{t:>10.0f}{t - baseline:>13.0f}{t / baseline:>12.2f}")


if __name__ == "__main__":
    main()
