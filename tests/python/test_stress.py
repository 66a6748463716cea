"""Eight threads share equations and use every part of them at once: each
evaluation method at batches and at single points, bound calls, compiling and
waiting for kernels, assigning option records and writing them in place,
saving to files of their own and to one file they all write, and loading.
Every result must equal, bit for bit, the one an interpreting copy computed
before the threads started, and the only errors allowed are the ones that
copy raised for the same call."""

import random
import threading
import time
import traceback

import numpy as np

import _vek
from _vek import Backend, Level, Want, equation, load
from test_kernels import BOUND, ONE_POINT, POINTS, SCALAR_METHODS, VECTOR_METHODS, options, same_numbers
from test_kernels import scalar_model, vector_model

THREADS = 8
# No thread starts a round after this many seconds; every thread finishes at
# least one round, so every step runs at least eight times.
SECONDS = 2.0

# Batches, and single points as a dict or a one-column batch, some of which
# differ from another in one column only, so that a remembering
# equation's records go through their incremental path.
INPUTS = [
    POINTS,
    POINTS[:, :9],
    POINTS[:, :1],
    ONE_POINT,
    dict(ONE_POINT, z=-2.0),
    {"x": 0.0, "y": -0.0, "z": np.nan},
]

# Quick code generation: the threads keep the compile threads busy enough.
QUICK = dict(opt_level=Level.O0, codegen_level=Level.O0)
# The record of the kernels saved for the loaded equation: assigning it again
# adopts them, and elsewhere a kernel of this level replaces a QUICK one.
SAVED = dict(warm_points=0, opt_level=Level.O0, codegen_level=Level.O1)

# Records assigned back and forth. None changes the program (contraction
# stays on), so none changes a number: only whether, when and how wide a
# kernel computes it.
RECORDS = [
    lambda: options(Backend.INTERPRET),
    lambda: options(Backend.COMPILE, **QUICK),
    lambda: options(Backend.COMPILE, lanes=3, **QUICK),
    lambda: options(Backend.COMPILE, points=1, **QUICK),
    lambda: options(Backend.ADAPT, warm_points=20, **QUICK),
    lambda: options(Backend.COMPILE, **SAVED),
]


def kernel_methods(eq):
    """The methods whose kinds of result compile for this many outputs."""
    return SCALAR_METHODS if eq.outputs == 1 else VECTOR_METHODS


def methods_of(eq):
    """Every evaluation method, with the weights and directions fitting the
    equation's outputs; hessian and hvp of several outputs raise where the
    interpreting copy raises."""
    return {**SCALAR_METHODS, **kernel_methods(eq)}


def bound_call(want, v, fields, width):
    def run(eq):
        call = eq.buffer(POINTS[:, :width].copy(), want, v=None if v is None else v[:, :width].copy())
        call()
        first = [np.array(getattr(call, field)) for field in fields]
        call()
        return first + [getattr(call, field) for field in fields]

    return run


def evaluation_steps(eq):
    """(name, step) pairs; a step takes an equation and returns what to compare."""
    steps = []
    for name, (_, run) in methods_of(eq).items():
        for i, x in enumerate(INPUTS):
            steps.append((f"{name}@{i}", lambda e, run=run, x=x: run(e, x)))
    for want, v, fields in BOUND:
        for width in (POINTS.shape[1], 1):
            steps.append((f"buffer-{want.name}@{width}", bound_call(want, v, fields, width)))
    steps.append(("nodes", lambda e: [e.nodes(want) for want, _ in kernel_methods(e).values()]))
    return steps


def outcome(step, eq):
    try:
        return step(eq)
    except _vek.Error as error:
        return error.code


def same_outcome(got, expected):
    if isinstance(expected, (list, tuple)):
        return isinstance(got, (list, tuple)) and len(got) == len(expected) and all(map(same_outcome, got, expected))
    if isinstance(expected, (str, _vek.errc)):
        return type(got) is type(expected) and got == expected
    return not isinstance(got, (str, _vek.errc)) and same_numbers(got, expected)


class Shared:
    """One equation the threads share, the outcome of each evaluation step on
    an interpreting copy made the same way, and the wants its kernels serve.

    A kind's derivative nodes are hash-consed into the arena the other kinds
    have filled, and contraction picks its products by operand order, so the
    last bits of an equation's Hessian-vector products depend on which kinds
    it built first. A `warm` equation and its copy therefore build every kind
    in the same order before the threads start; a cold one leaves the building
    to the threads, while other threads evaluate, and only suits equations
    whose numbers do not depend on that order."""

    def __init__(self, make, warm):
        self.eq = make()
        reference = make()
        reference._options = options(Backend.INTERPRET)
        self.steps = evaluation_steps(self.eq)
        self.expected = {name: outcome(step, reference) for name, step in self.steps}
        self.wants = sorted({want for want, _ in kernel_methods(self.eq).values()})
        if warm:
            for name, step in self.steps:
                self.check(name, step, self.eq)

    def check(self, name, step, eq):
        got = outcome(step, eq)
        assert same_outcome(got, self.expected[name]), (name, got, self.expected[name])


def save_with_every_kernel(model, path):
    """Saves the model compiled to a kernel of every kind it evaluates, so
    that an equation loaded from the file adopts them."""
    eq = equation(model)
    eq._options = options(Backend.COMPILE, **SAVED)
    for want, run in kernel_methods(eq).values():
        run(eq, POINTS)
        assert eq.wait_for_kernel(want)
    eq.save(path)


def control_steps(shared, own_file, shared_file, rng):
    """What a thread does to a shared equation besides evaluating it."""

    def assign():
        shared.eq._options = rng.choice(RECORDS)()

    def write_in_place():
        # Takes effect at the next obtain, without a reset.
        shared.eq._options.lanes = rng.choice([None, 1, 4])

    def wait():
        shared.eq.wait_for_kernel(rng.choice(shared.wants))

    def save_and_load(path):
        shared.eq.save(path)
        shared.eq.verify(path)
        loaded = load(path, remember=rng.random() < 0.5)
        for name, step in rng.sample(shared.steps, 3):
            shared.check(name, step, loaded)

    return [
        ("assign", assign),
        ("in place", write_in_place),
        ("wait", wait),
        ("save own", lambda: save_and_load(own_file)),
        ("save shared", lambda: save_and_load(shared_file)),
    ]


def test_threads_share_equations_through_every_method(tmp_path):
    save_with_every_kernel(vector_model, tmp_path / "kernels.vek")
    shared = [
        Shared(lambda: equation(scalar_model, remember=True), warm=True),
        Shared(lambda: equation(vector_model), warm=False),
        Shared(lambda: load(tmp_path / "kernels.vek", remember=True), warm=False),
    ]
    start = threading.Barrier(THREADS)
    failures = []

    def work(index):
        rng = random.Random(index)
        try:
            work_list = []
            for k, s in enumerate(shared):
                work_list += [(s, name, step) for name, step in s.steps]
                own, common = tmp_path / f"thread{index}-{k}.vek", tmp_path / f"shared-{k}.vek"
                work_list += [(None, name, step) for name, step in control_steps(s, own, common, rng)]
            start.wait()
            deadline = time.monotonic() + SECONDS
            rounds = 0
            while rounds == 0 or time.monotonic() < deadline:
                rng.shuffle(work_list)
                for s, name, step in work_list:
                    if s is None:
                        step()
                    else:
                        s.check(name, step, s.eq)
                rounds += 1
        except BaseException:
            failures.append(traceback.format_exc())
            start.abort()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert not failures, failures[0]
    # Whatever the threads left behind still computes the same numbers.
    for s in shared:
        s.eq.wait_for_kernel()
        for name, step in s.steps:
            s.check(name, step, s.eq)
