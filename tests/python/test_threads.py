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


def count_in_child(_):
    return _vek.get_num_threads()


@pytest.mark.forks
@pytest.mark.parametrize("count", [1, 3])
def test_a_forked_child_keeps_its_parents_count(count, threads):
    _vek.set_num_threads(count)
    with multiprocessing.get_context("fork").Pool(1) as pool:
        assert pool.apply(count_in_child, (None,)) == count


def run_python(code, preexec_fn=None, **environment):
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **environment)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True,
                          preexec_fn=preexec_fn).stdout


# The count and the threads of the process after import, then after a sweep
# that can use every worker (skipped for large counts).
REPORT = """
import os, numpy as np, _vek
def threads(): return len(os.listdir("/proc/self/task"))
print(_vek.get_num_threads(), threads())
if _vek.get_num_threads() <= 4:
    f = _vek.equation(lambda: _vek.sin(_vek.var("x")) * _vek.exp(_vek.var("x")))
    f.gradient(np.linspace(0, 1, 1 << 18)[None, :])
print(_vek.get_num_threads(), threads())
"""


@pytest.mark.parametrize("value, expected", [("3", 3), ("1", 1), ("5000", 1024), ("lots", None), ("0", None)])
def test_the_environment_sets_the_default(value, expected):
    lines = run_python(REPORT, VEK_NUM_THREADS=value).splitlines()
    (count, at_import), (after, at_sweep) = (map(int, line.split()) for line in lines)
    baseline = int(run_python(REPORT, VEK_NUM_THREADS="1").split()[1])
    if expected is None:  # ignored: the default stands
        assert count >= 1
    else:
        assert count == expected == after
    # Workers start with the first sweep that can use them, not at import.
    assert at_import == baseline
    if expected in (1, 3):
        assert at_sweep - at_import == expected - 1


def test_a_pool_the_system_refuses_to_grow_reports_what_it_has():
    import resource

    code = """
import threading, numpy as np, _vek
try:
    threading.Thread(target=lambda: None).start()
    print("threads start")
except RuntimeError:
    eq = _vek.equation(lambda: _vek.sin(_vek.var("x")) * _vek.exp(_vek.var("x")))
    points = np.linspace(0, 1, 1 << 18)[None, :]
    _vek.set_num_threads(1)
    expected = eq.gradient(points)
    _vek.set_num_threads(8)
    got = eq.gradient(points)
    print(_vek.get_num_threads(), bool((got == expected).all()))
"""

    def huge_thread_stacks():
        # New threads get stacks of the stack limit: 64 GiB, more than the
        # machine's memory, so the system refuses every one.
        resource.setrlimit(resource.RLIMIT_STACK, (64 << 30, resource.RLIM_INFINITY))

    out = run_python(code, huge_thread_stacks, OPENBLAS_NUM_THREADS="1").split()
    if out[0] == "threads":
        pytest.skip("this system starts threads with stacks beyond its memory")
    assert out == ["1", "True"]
