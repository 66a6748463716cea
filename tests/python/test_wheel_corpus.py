"""The wheel corpus's comparison across systems (tests/wheel/corpus.py): the
distance in units in the last place, and which differences another libm may
explain."""

import importlib.util
import pathlib

import numpy as np
import pytest

spec = importlib.util.spec_from_file_location(
    "corpus", pathlib.Path(__file__).resolve().parents[2] / "tests" / "wheel" / "corpus.py"
)
corpus = importlib.util.module_from_spec(spec)
spec.loader.exec_module(corpus)

TINY = 5e-324


@pytest.mark.parametrize(
    "a, b, distance",
    [
        (1.0, 1.0, 0),
        (1.0, np.nextafter(1.0, 2.0), 1),
        (-1.0, np.nextafter(-1.0, -2.0), 1),
        (0.0, -0.0, 1),
        (TINY, -TINY, 3),  # -TINY, -0.0, 0.0, TINY
        (2.0, np.nextafter(2.0, 0.0), 1),  # across a binade
        (np.inf, np.finfo(float).max, 1),
        (np.nan, -np.nan, 0),
        (np.nan, 1.0, float("inf")),
    ],
)
def test_ulps(a, b, distance):
    assert corpus.ulps(np.array([a, 3.0]), np.array([b, 3.0])) == distance
    assert corpus.ulps(np.array([b]), np.array([a])) == distance


def test_ulps_of_other_shapes_is_infinite():
    assert corpus.ulps(np.zeros(2), np.zeros(3)) == float("inf")


def test_other_libm_names_the_functions_and_refuses_what_they_do_not_explain(capsys):
    one_ulp = np.nextafter(np.array([0.5]), 1.0)
    half = np.array([0.5])
    equation_with_sin = str(corpus.SOURCES.index("x**2*y + sin(y)"))
    rosenbrock = str(corpus.SOURCES.index("(1 - x)**2 + 100*(y - x**2)**2"))
    mine = {
        "fn-sin/interpret/value": one_ulp,
        "fn-exp/interpret/value": half + 1e-3,
        f"{equation_with_sin}/interpret/value": one_ulp,
        f"{rosenbrock}/interpret/value": one_ulp,
    }
    theirs = dict.fromkeys(mine, half)

    faults = corpus.compare_other_libm(mine, theirs, ["fn-sin/interpret/value"], limit=2)
    assert faults == [] and "sin: values differ by up to 1 ulp (ok)" in capsys.readouterr().out

    # The sin equation is explained by sin; Rosenbrock uses only pow (as **), which did not differ.
    faults = corpus.compare_other_libm(mine, theirs, [*mine][:1] + [*mine][2:], limit=2)
    assert faults == [f"{rosenbrock}/interpret/value differs, and uses none of the functions that do"]

    faults = corpus.compare_other_libm(mine, theirs, ["fn-exp/interpret/value"], limit=2)
    assert len(faults) == 1 and faults[0].startswith("exp differs by ")
