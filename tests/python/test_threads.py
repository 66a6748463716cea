"""Batch sweeps split over the process's worker threads give the numbers of
one thread, whatever the thread count, the point count or the caller."""

import multiprocessing
import threading

import numpy as np
import pytest

import _vek
from _vek import Backend, Want, equation, var


def model():
    x, y, z = var("x"), var("y"), var("z")
    terms = [_vek.sin(x * k + y) * _vek.exp(-z * z / k) + _vek.hypot(x - k, y) / (1 + z * z) for k in range(1, 9)]
    return [sum(terms[:4]), sum(terms[4:]) * x, _vek.select(x < y, _vek.tanh(z), _vek.log(1 + x * x))]


def single_output():
    x, y, z = var("x"), var("y"), var("z")
    return sum(_vek.cos(x * k - z) * _vek.sqrt(1 + y * y * k) for k in range(1, 12))


def points(n, seed=1):
    return np.random.default_rng(seed).uniform(-2, 2, size=(3, n))


def all_results(eq, x):
    n = x.shape[1]
    out = [eq(x), *eq.jacobian(x), eq.gradient(x) if eq.outputs == 1 else eq.jacobian(x)[1]]
    out += eq.jvp(points(n, 2), x)
    out += eq.vjp(np.ones((eq.outputs, n)), x)
    if eq.outputs == 1:
        out += eq.hessian(x)
        out += eq.hvp(points(n, 3), x)
    call = eq.buffer(np.ascontiguousarray(x), Want.JACOBIAN)
    call()
    out += [call.value.copy(), call.jacobian.copy()]
    return out


def assert_identical(a, b):
    assert len(a) == len(b)
    for u, v in zip(a, b):
        np.testing.assert_array_equal(np.asarray(u).view(np.uint64), np.asarray(v).view(np.uint64))


@pytest.fixture
def threads():
    before = _vek.get_num_threads()
    yield
    _vek.set_num_threads(before)


def compile_all(eq):
    o = _vek._Options()
    o.backend = Backend.COMPILE
    o.points = 4096
    eq._options = o
    for want in (Want.VALUE, Want.JACOBIAN, Want.GRADIENT, Want.HESSIAN, Want.JVP, Want.VJP, Want.HVP):
        if want in (Want.GRADIENT, Want.HESSIAN, Want.HVP) and eq.outputs != 1:
            continue
        assert eq.wait_for_kernel(want)
    return eq


@pytest.mark.parametrize("backend", ["interpret", "compile"])
@pytest.mark.parametrize("make", [model, single_output], ids=["three outputs", "one output"])
def test_every_thread_count_gives_the_numbers_of_one(make, backend, threads):
    eq = equation(make)
    if backend == "compile":
        compile_all(eq)
    # Around chunk edges (multiples of 64 points) and the one-thread threshold.
    counts = [1, 7, 63, 64, 65, 1000, 4095, 4096, 4097, 12345]
    _vek.set_num_threads(1)
    reference = {n: all_results(eq, points(n)) for n in counts}
    for t in (2, 3, 8):
        _vek.set_num_threads(t)
        assert _vek.get_num_threads() == t
        for n in counts:
            assert_identical(all_results(eq, points(n)), reference[n])


def test_python_threads_share_the_pool(threads):
    eq = equation(model)
    x = points(20000)
    _vek.set_num_threads(1)
    expected = eq.jacobian(x)
    _vek.set_num_threads(3)
    failures = []

    def work():
        try:
            for _ in range(5):
                assert_identical(eq.jacobian(x), expected)
        except BaseException as e:  # reported by the main thread
            failures.append(e)

    workers = [threading.Thread(target=work) for _ in range(6)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not failures, failures[0]


def test_thread_count_is_checked(threads):
    for bad in (0, -3):
        with pytest.raises(ValueError):
            _vek.set_num_threads(bad)
    with pytest.raises(TypeError):
        _vek.set_num_threads(2.5)


def sweep_in_child(_):
    eq = equation(model)
    return eq.jacobian(points(20000))[1]


@pytest.mark.forks
def test_a_forked_child_sweeps_on_a_pool_of_its_own(threads):
    _vek.set_num_threads(2)
    expected = equation(model).jacobian(points(20000))[1]  # the parent's workers exist now
    with multiprocessing.get_context("fork").Pool(1) as pool:
        got = pool.apply(sweep_in_child, (None,))
    assert_identical([got], [expected])


def test_the_environment_sets_the_default():
    import os
    import subprocess
    import sys

    code = "import _vek; print(_vek.get_num_threads())"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for value, expected in [("3", "3"), ("1", "1")]:
        out = subprocess.run([sys.executable, "-c", code], env=dict(env, VEK_NUM_THREADS=value),
                             capture_output=True, text=True, check=True)
        assert out.stdout.strip() == expected
    ignored = subprocess.run([sys.executable, "-c", code], env=dict(env, VEK_NUM_THREADS="lots"),
                             capture_output=True, text=True, check=True)
    assert int(ignored.stdout) >= 1
