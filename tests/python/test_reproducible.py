"""Results are a function of the expression alone: the same expression built
in another node order (operands made right to left, read back from its text,
pickled, loaded from bytes) or with its kinds of result built in another order
gives the same bits, derivatives included."""

import pickle
import random

import numpy as np
import pytest

import _vek
from _vek import Backend, Want, equation, from_bytes, var

UNARY = ["sin", "cos", "exp", "tanh", "atan", "sqrt", "log", "neg", "abs", "erf", "cbrt", "square"]
BINARY = ["+", "*", "-", "/", "hypot", "max", "min", "atan2", "pow"]
CONSTANTS = [0.5, 1.5, -1.5, 2.0, 3.0, 0.1]


def random_tree(rng, depth):
    """An expression over x and y as nested tuples."""
    if depth == 0 or rng.random() < 0.2:
        r = rng.random()
        return ("x",) if r < 0.4 else ("y",) if r < 0.8 else ("const", rng.choice(CONSTANTS))
    r = rng.random()
    if r < 0.35:
        return ("unary", rng.choice(UNARY), random_tree(rng, depth - 1))
    if r < 0.9:
        return ("binary", rng.choice(BINARY), random_tree(rng, depth - 1), random_tree(rng, depth - 1))
    return ("select", *(random_tree(rng, depth - 1) for _ in range(4)))


def build(tree, right_first):
    """The expression of `tree`; with `right_first`, every operation's
    operands are built last to first, which numbers the nodes differently."""
    kind = tree[0]
    if kind in ("x", "y"):
        return var(kind)
    if kind == "const":
        return tree[1]
    parts = tree[2:] if kind != "select" else tree[1:]
    order = range(len(parts) - 1, -1, -1) if right_first else range(len(parts))
    built = [None] * len(parts)
    for i in order:
        built[i] = build(parts[i], right_first)
    if kind == "unary":
        (a,) = built
        if tree[1] == "neg":
            return -a
        if tree[1] == "square":
            return a * a
        if tree[1] in ("sqrt", "log"):  # kept real on most of the plane
            return getattr(_vek, tree[1])(abs(a) + 0.25)
        return getattr(_vek, tree[1])(a)
    if kind == "binary":
        a, b = built
        op = tree[1]
        if op == "+":
            return a + b
        if op == "*":
            return a * b
        if op == "-":
            return a - b
        if op == "/":
            return a / b
        if op == "pow":
            return _vek.hypot(a, 0.5) ** b
        return getattr(_vek, op)(a, b)
    c1, c2, t, f = built
    return _vek.select(c1 < c2, t, f)


def model_of(tree, right_first=False):
    def model():
        # Both symbols always, so every variant has the same two.
        e = build(tree, right_first)
        return e + (var("x") - var("x")) + (var("y") - var("y"))
    return model


POINTS = np.random.default_rng(7).uniform(-2.5, 2.5, size=(2, 48))
DIRECTION = np.random.default_rng(8).uniform(-1, 1, size=(2, 48))
KINDS = ["value", "gradient", "hessian", "sparse", "hvp", "jvp", "vjp"]


def result(eq, kind):
    if kind == "value":
        return eq(POINTS)
    if kind == "gradient":
        return eq.gradient(POINTS)
    if kind == "hessian":
        return eq.hessian(POINTS)[2]
    if kind == "sparse":
        return eq.sparse_hessian(POINTS)[2]
    if kind == "hvp":
        return eq.hvp(DIRECTION, POINTS)[2]
    if kind == "jvp":
        return eq.jvp(DIRECTION, POINTS)[1]
    return eq.vjp(np.ones((1, POINTS.shape[1])), POINTS)[1]


def results(eq, kinds=KINDS):
    got = {kind: np.asarray(result(eq, kind)).view(np.uint64) for kind in kinds}
    return [got[kind] for kind in KINDS]


def variants(tree):
    """The same expression made in other ways: name -> equation."""
    out = {"right first": equation(model_of(tree, right_first=True))}
    kept = []

    def capture():
        e = model_of(tree)()
        kept.append(e)
        return e

    direct = equation(capture)
    out["text"] = equation(str(kept[0]))
    out["bytes"] = from_bytes(direct.to_bytes())
    derived = equation(model_of(tree))
    results(derived)  # the derivative nodes travel too
    out["pickle with derivatives"] = pickle.loads(pickle.dumps(derived))
    out["kinds in reverse order"] = equation(model_of(tree, right_first=True))
    return out


def differences(seeds, depth=5):
    failures = []
    for seed in seeds:
        tree = random_tree(random.Random(seed), depth)
        reference = results(equation(model_of(tree)))
        for name, eq in variants(tree).items():
            kinds = KINDS[::-1] if name == "kinds in reverse order" else KINDS
            got = results(eq, kinds)
            for kind, a, b in zip(KINDS, got, reference):
                if not np.array_equal(a, b):
                    failures.append(f"seed {seed}, {name}: {kind}")
    return failures


@pytest.mark.parametrize("first", range(0, 300, 50))
def test_random_expressions_give_the_same_bits_however_made(first):
    failures = differences(range(first, first + 50))
    assert not failures, f"{len(failures)} differ: {failures[:10]}"


def compiled(model):
    eq = equation(model)
    o = _vek._Options()
    o.backend = Backend.COMPILE
    eq._options = o
    return eq


@pytest.mark.parametrize("seed", [3, 11, 42])
def test_kernels_built_in_any_order_agree_with_the_interpreter(seed):
    tree = random_tree(random.Random(seed), 5)
    reference = results(equation(model_of(tree)))
    wants = [Want.VALUE, Want.GRADIENT, Want.HESSIAN, Want.HVP, Want.JVP, Want.VJP]
    for order in (wants, wants[::-1]):
        eq = compiled(model_of(tree, right_first=order is not wants))
        for want in order:
            assert eq.wait_for_kernel(want) == _vek.has_jit
        got = results(eq)
        for kind, a, b in zip(KINDS, got, reference):
            np.testing.assert_array_equal(a, b, err_msg=kind)
