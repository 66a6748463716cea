"""Compiled kernels seen from Python: when a kind of result compiles, that
kernels give the interpreter's numbers through every evaluation method and
bound call, and that the object cache saves a second process the work."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _vek
from _vek import Backend, Want, equation, var

# The session's private cache home (conftest.py), where this process's key lives.
_CACHE_HOME = os.environ["XDG_CACHE_HOME"]


def scalar_model():
    x, y, z = var("x"), var("y"), var("z")
    return (1 - x) ** 2 + 100 * (y - x**2) ** 2 + _vek.sin(z) * _vek.exp(-x * z) + _vek.max(x, -0.0) * _vek.hypot(y, z)


def vector_model():
    x, y, z = var("x"), var("y"), var("z")
    return [
        scalar_model(),
        _vek.atan2(z, x) - _vek.min(y, 0.0) * _vek.cbrt(x),
        _vek.select(x < y, _vek.tanh(z), _vek.log(1 + x * x)) + _vek.sign(y) * _vek.erf(x),
    ]


def options(backend, **fields):
    o = _vek._Options()
    o.backend = backend
    o.points = 64
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def compiled(model, backend, remember=False, **fields):
    eq = equation(model, remember=remember)
    eq._options = options(backend, warm_points=0, **fields)
    return eq


def same_numbers(a, b):
    """Bit for bit, except that any two NaNs are equal."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    if a.shape != b.shape:
        return False
    return bool(np.all((a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))))


def assert_same(a, b):
    a = a if isinstance(a, tuple) else (a,)
    b = b if isinstance(b, tuple) else (b,)
    assert len(a) == len(b)
    for got, expected in zip(a, b):
        assert same_numbers(got, expected), (got, expected)


RNG = np.random.default_rng(3)
POINTS = np.concatenate([RNG.uniform(-2, 2, (3, 34)), [[0.0, -0.0, 1.5], [-0.0, 0.0, np.nan], [2.0, -1.0, 0.0]]], axis=1)
DIRECTION = RNG.uniform(-1, 1, (3, POINTS.shape[1]))
ONE_POINT = {"x": 0.75, "y": -1.25, "z": 0.5}

# Each method of an equation, with the Want its kernel serves.
SCALAR_METHODS = {
    "call": (Want.VALUE, lambda eq, x: eq(x)),
    "evaluate": (Want.VALUE, lambda eq, x: eq.evaluate(x)),
    "jacobian": (Want.JACOBIAN, lambda eq, x: eq.jacobian(x)),
    "gradient": (Want.GRADIENT, lambda eq, x: eq.gradient(x)),
    "hessian": (Want.HESSIAN, lambda eq, x: eq.hessian(x)),
    "hvp": (Want.HVP, lambda eq, x: eq.hvp(direction_for(x), x)),
    "jvp": (Want.JVP, lambda eq, x: eq.jvp(direction_for(x), x)),
    "vjp": (Want.VJP, lambda eq, x: eq.vjp(weights_for(x, 1), x)),
}
VECTOR_METHODS = {
    "call": (Want.VALUE, lambda eq, x: eq(x)),
    "jacobian": (Want.JACOBIAN, lambda eq, x: eq.jacobian(x)),
    "gradient": (Want.GRADIENT, lambda eq, x: eq.gradient(x)),
    "jvp": (Want.JVP, lambda eq, x: eq.jvp(direction_for(x), x)),
    "vjp": (Want.VJP, lambda eq, x: eq.vjp(weights_for(x, 3), x)),
}


def direction_for(x):
    return [0.5, -1.0, 2.0] if isinstance(x, dict) else DIRECTION[:, : x.shape[1]]


def weights_for(x, outputs):
    w = [1.0, -2.0, 0.25][:outputs]
    return w if isinstance(x, dict) else np.tile(np.array(w)[:, None], (1, x.shape[1]))


CASES = [("scalar", scalar_model, name, m) for name, m in SCALAR_METHODS.items()] + [
    ("vector", vector_model, name, m) for name, m in VECTOR_METHODS.items()
]


@pytest.mark.parametrize("kind,model,name,method", CASES, ids=[f"{c[0]}-{c[2]}" for c in CASES])
@pytest.mark.parametrize("remember", [False, True])
def test_every_method_gives_the_interpreters_numbers(kind, model, name, method, remember):
    want, run = method
    reference = equation(model, remember=remember)
    for backend in (Backend.COMPILE, Backend.ADAPT):
        eq = compiled(model, backend, remember=remember)
        run(eq, POINTS)  # builds the kind's slot, which starts its compilation
        assert eq.wait_for_kernel(want), backend
        for x in (POINTS, POINTS[:, :1], POINTS[:, :9], ONE_POINT, ONE_POINT):
            assert_same(run(eq, x), run(reference, x))


BOUND = [
    (Want.VALUE, None, ("value",)),
    (Want.JACOBIAN, None, ("value", "jacobian")),
    (Want.GRADIENT, None, ("jacobian",)),
    (Want.HESSIAN, None, ("value", "jacobian", "hessian")),
    (Want.HVP, DIRECTION, ("value", "jacobian", "product")),
    (Want.JVP, DIRECTION, ("value", "product")),
    (Want.VJP, np.ones((1, POINTS.shape[1])), ("value", "product")),
]


@pytest.mark.parametrize("want,v,fields", BOUND, ids=[b[0].name for b in BOUND])
def test_bound_calls_give_the_interpreters_numbers(want, v, fields):
    reference = equation(scalar_model).buffer(POINTS.copy(), want, v=v)
    reference()
    for backend in (Backend.COMPILE, Backend.ADAPT):
        eq = compiled(scalar_model, backend)
        call = eq.buffer(POINTS.copy(), want, v=v)
        call()
        assert eq.wait_for_kernel(want)
        call()
        for field in fields:
            assert same_numbers(getattr(call, field), getattr(reference, field)), (backend, field)


# Code generation settings change the code, never the numbers; contraction
# changes the program, so it is compared with an interpreter that contracts
# the same way. Kernels come quick first; hot_points 0 asks for the full one
# at once.
@pytest.mark.parametrize(
    "fields",
    [
        {"lanes": 1},
        {"lanes": 3},
        {"lanes": 16},
        {"points": 2},
        {"opt_level": _vek.Level.O0, "codegen_level": _vek.Level.O0},
        {"hot_points": 0},
        {"hot_points": 0, "codegen_level": _vek.Level.O3, "slp": True, "loop_vectorize": True},
        {"contract": False},
        {"retain_object": False},
    ],
    ids=str,
)
def test_code_generation_settings_keep_the_numbers(fields):
    eq = compiled(vector_model, Backend.COMPILE, **fields)
    assert eq.wait_for_kernel(Want.JACOBIAN)
    reference = equation(vector_model)
    reference._options = options(Backend.INTERPRET, contract=fields.get("contract", True))
    assert_same(eq.jacobian(POINTS), reference.jacobian(POINTS))


def chained_text(n):
    """A chained Rosenbrock sum whose repetition has exceptions: different
    first and last terms and a perturbed term in the middle."""
    x = [f"x{i}" for i in range(n)]
    middle = n // 2
    terms = [f"exp({x[0]})*{x[1]}", f"sqrt(1+{x[-1]}**2)"]
    for i in range(n - 1):
        if i == middle:
            terms.append(f"3*({x[i + 1]}-sin({x[i]}))**2+cos({x[i]})*{x[i + 1]}")
        else:
            terms.append(f"100*({x[i + 1]}-{x[i]}**2)**2+(1-{x[i]})**2")
    return "+".join(terms)


def arrowhead_text(n):
    return "+".join(f"sin(x0*x{i})+x{i}**3" for i in range(1, n))


def outputs_text(n):
    """sin(x_i) with exceptions: a cosine first, a perturbed middle term, and
    two terms that a further output also reads."""
    terms = [f"sin(x{i})" for i in range(n)]
    terms[0], terms[n // 2] = "cos(x0)", f"sin(x{n // 2}+0.5)"
    return terms + ["sin(x5)*sin(x6)"]


REPEATED = [
    (chained_text(40), Want.GRADIENT, ("jacobian",)),
    (chained_text(40), Want.HESSIAN, ("value", "jacobian", "hessian")),
    (chained_text(40), Want.HVP, ("value", "jacobian", "product")),
    (outputs_text(40), Want.VALUE, ("value",)),
    (outputs_text(40), Want.JACOBIAN, ("value", "jacobian")),
]


# Terms of one shape over shifted symbols are computed by loops over index
# tables; the exceptions are not, and the derivative programs add shapes of
# their own (direction columns for the product). Quick kernels of small
# programs loop the shapes that read columns alone and feed outputs alone,
# every shape only when VEK_KERNEL_LOOPS=1 asks, as full ones do; every kernel
# must give the interpreter's numbers for every kind.
@pytest.mark.parametrize("hot_points,loops", [(1000, None), (1000, "1"), (0, None), (0, "1")],
                         ids=["quick", "quick-looped", "full", "full-looped"])
@pytest.mark.parametrize("text,want,fields", REPEATED, ids=["chained-gradient", "chained-hessian", "chained-hvp",
                                                            "outputs-value", "outputs-jacobian"])
def test_repeated_terms_give_the_interpreters_numbers(text, want, fields, hot_points, loops, monkeypatch):
    if loops is not None:
        monkeypatch.setenv("VEK_KERNEL_LOOPS", loops)
    n = 40
    rng = np.random.default_rng(7)
    x = rng.uniform(-1.5, 1.5, (n, 13))
    x[:, 3], x[:, 4], x[n // 2, 5] = 0.0, -0.0, np.nan
    v = rng.uniform(-1, 1, (n, 13)) if want == Want.HVP else None
    eq = equation(text)
    eq._options = options(Backend.COMPILE, points=16, hot_points=hot_points)
    call = eq.buffer(x, want, v=v)
    assert eq.wait_for_kernel(want)
    call()
    reference = equation(text)
    reference._options = options(Backend.INTERPRET)
    expected = reference.buffer(x, want, v=v)
    expected()
    for field in fields:
        assert same_numbers(getattr(call, field), getattr(expected, field)), field


# Programs of tens of thousands of steps compile in parts; their quick
# kernels (no optimisation pipeline, fast instruction selection and register
# allocation) and full ones must still give the interpreter's numbers, tail
# chunk included.
@pytest.mark.parametrize("text,n,want,hot_points", [
    (chained_text(2400), 2400, Want.GRADIENT, 1000),
    (chained_text(2400), 2400, Want.GRADIENT, 0),
    (arrowhead_text(2500), 2500, Want.GRADIENT, 1000),
    ([f"sin(x{i})*x{(i + 1) % 6000}" for i in range(6000)], 6000, Want.VALUE, 1000),
], ids=["chained-gradient", "chained-gradient-full", "arrowhead-gradient", "outputs-value"])
def test_kernels_of_large_programs_give_the_interpreters_numbers(text, n, want, hot_points):
    x = np.random.default_rng(5).uniform(-1.5, 1.5, (n, 11))
    x[:, 3], x[:, 4], x[n // 2, 5] = 0.0, -0.0, np.nan  # signed zeros through every term, one NaN
    eq = equation(text)
    eq._options = options(Backend.COMPILE, points=16, hot_points=hot_points)
    call = eq.buffer(x, want)
    assert eq.nodes(want) > 16384
    assert eq.wait_for_kernel(want)
    reference = equation(text)
    reference._options = options(Backend.INTERPRET)
    expected = reference.buffer(x, want)
    expected()
    call()
    field = "value" if want == Want.VALUE else "jacobian"
    assert same_numbers(getattr(call, field), getattr(expected, field))


def line_view(rows, npoints, shift):
    """A C-contiguous (rows, npoints) float64 array starting `shift` doubles
    past a 64-byte boundary."""
    flat = np.empty(rows * npoints + 16)
    start = (-flat.ctypes.data % 64) // 8 + shift
    return flat[start:start + rows * npoints].reshape(rows, npoints)


# Large results are written with non-temporal stores when every result
# column has the same alignment (after a head of points that reaches a line
# boundary), and with ordinary stores otherwise; VEK_STREAM_STORES=1 streams
# calls of any size. Whatever the path, whatever the threads' chunks, the
# numbers are the same bits.
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("npoints", [4096, 4099])
@pytest.mark.parametrize("shift", [None, 0, 3], ids=["fresh", "aligned", "off-line"])
def test_streamed_results_are_the_ordinary_ones(shift, npoints, threads, monkeypatch):
    n = 40
    x = np.random.default_rng(11).uniform(-1.5, 1.5, (n, npoints))
    x[:, 5], x[n // 2, 9] = -0.0, np.nan
    v = np.random.default_rng(12).uniform(-1, 1, (n, npoints))
    made = {}
    for setting in ("0", "1"):
        monkeypatch.setenv("VEK_STREAM_STORES", setting)
        eq = equation(chained_text(n))
        eq._options = options(Backend.COMPILE, points=npoints, hot_points=0)
        assert eq.wait_for_kernel(Want.GRADIENT) and eq.wait_for_kernel(Want.HVP)
        made[setting] = eq
    before = _vek.get_num_threads()
    _vek.set_num_threads(threads)
    try:
        got = {}
        for setting, eq in made.items():
            out = None if shift is None else line_view(n, npoints, shift)
            gradient = eq.gradient(x, out=out)
            assert out is None or gradient is out
            call = eq.buffer(x, Want.HVP, v=v)  # value, gradient and product blocks
            call()
            got[setting] = (gradient, call.value, call.jacobian, call.product)
    finally:
        _vek.set_num_threads(before)
    for streamed, ordinary in zip(got["1"], got["0"]):
        assert same_numbers(streamed, ordinary)


def test_interpret_never_compiles():
    eq = equation(vector_model)
    eq.jacobian(POINTS)
    assert eq.uses_kernel is False
    start = time.perf_counter()
    assert eq.wait_for_kernel() is False
    assert time.perf_counter() - start < 0.1


def test_compile_uses_the_kernel_after_waiting():
    eq = equation(vector_model)
    eq._options = options(Backend.COMPILE)  # starts compiling the Jacobian
    eq.jacobian(POINTS)
    assert eq.wait_for_kernel() is True
    assert eq.uses_kernel is True
    assert eq.wait_for_kernel() is True, "nothing pending: the answer is immediate"


# warm_points 100: calls with 60 and 39 points start nothing; the call with
# the hundredth point starts the compilation. Each kind counts its own points.
def test_adapt_compiles_once_a_kind_has_seen_enough_points():
    eq = equation(vector_model)
    eq._options = options(Backend.ADAPT, warm_points=100)
    eq(POINTS[:, :37].repeat(3, axis=1))  # 111 points of another kind
    for n in (60, 39):
        eq.jacobian(POINTS[:, :1].repeat(n, axis=1))
        assert eq.wait_for_kernel() is False, "nothing was started"
    eq.jacobian(POINTS[:, :1])
    assert eq.wait_for_kernel() is True
    assert eq.uses_kernel is True


# A program of many steps pays for its compilation long before warm_points:
# the interpreter's extra work on its points exceeds what compiling costs.
def test_adapt_compiles_a_large_program_once_compiling_pays():
    eq = equation(chain_model(3000))
    eq._options = options(Backend.ADAPT, warm_points=10**12)
    x = np.random.default_rng(4).uniform(0.5, 1.0, (2, 10))
    eq(x)
    assert eq.wait_for_kernel(Want.VALUE) is False, "ten points pay for nothing"
    eq(np.repeat(x, 10_000, axis=1))  # 10^5 points more: over a second of interpreting
    assert eq.wait_for_kernel(Want.VALUE) is True


def test_options_written_in_place_take_effect_without_a_reset():
    eq = equation(vector_model)
    eq(POINTS)  # builds the Value slot under INTERPRET
    eq._options.backend = Backend.COMPILE
    assert eq.wait_for_kernel(Want.VALUE) is False, "a built slot is not compiled"
    assert eq.wait_for_kernel(Want.JVP) is True, "a new slot compiles under the new back end"

    # Assigning the record back, changed in place, is assigning a new record:
    # the slots reset and compile under the new back end.
    eq._options = eq._options
    assert eq.wait_for_kernel(Want.VALUE) is True
    again = equation(vector_model)
    again(POINTS)
    o = again._options
    o.backend = Backend.COMPILE
    again._options = o
    assert again.wait_for_kernel(Want.VALUE) is True

    adaptive = equation(vector_model)
    adaptive._options = options(Backend.ADAPT, warm_points=1000)
    adaptive._options.warm_points = 10
    adaptive.jacobian(POINTS[:, :10])
    assert adaptive.wait_for_kernel() is True


def test_equal_options_keep_kernels_and_different_ones_reset():
    eq = equation(vector_model, remember=True)
    record = dict(warm_points=10, lanes=4)
    eq._options = options(Backend.ADAPT, **record)
    eq.jacobian(POINTS[:, :10])
    assert eq.wait_for_kernel() is True
    eq._options = options(Backend.ADAPT, **record)
    assert eq.uses_kernel is True
    eq._options = options(Backend.ADAPT, device="other", **record)
    assert eq.uses_kernel is False
    assert eq.wait_for_kernel() is False, "the reset slot counts its points again"
    eq.jacobian(POINTS[:, :10])
    assert eq.wait_for_kernel() is True


def chain_model(steps):
    def model():
        x, y = var("x"), var("y")
        acc = x
        for i in range(steps):
            acc = acc * (1.0 + 1e-3 * i) + (y if i % 3 else _vek.sin(acc))
        return acc

    return model


def test_waiting_for_a_kernel_lets_other_threads_run():
    eq = equation(chain_model(6000))
    eq._options = options(Backend.COMPILE, opt_level=_vek.Level.O3, codegen_level=_vek.Level.O3, hot_points=0)
    window = {}

    def wait():
        window["start"] = time.perf_counter()
        window["ok"] = eq.wait_for_kernel(Want.VALUE)
        window["end"] = time.perf_counter()

    ticks = []
    waiter = threading.Thread(target=wait)
    waiter.start()
    while waiter.is_alive():
        ticks.append(time.perf_counter())
    waiter.join()
    assert window["ok"]
    inside = [t for t in ticks if window["start"] < t < window["end"]]
    assert window["end"] - window["start"] > 0.02, "the compilation was too quick to tell"
    # Holding the lock, the waiting thread would have stopped this loop for
    # the whole wait; released, the loop keeps ticking.
    assert len(inside) > 1000


# A quick kernel serves first; once it has evaluated hot_points points, the
# full kernel compiles in the background and takes over while other threads
# keep calling. Every call gets the interpreter's numbers from whichever
# kernel it holds; the compile log shows both tiers.
def test_a_hot_kernel_gives_way_to_the_full_one_under_concurrent_calls(capfd):
    eq = equation(vector_model)
    eq._options = options(Backend.COMPILE, hot_points=200, time_passes=True)
    assert eq.wait_for_kernel()
    reference = equation(vector_model)
    reference._options = options(Backend.INTERPRET)
    expected = reference.jacobian(POINTS)
    wrong, calls, stop = [], [0], threading.Event()

    def call():
        got = eq.jacobian(POINTS)
        calls[0] += 1
        if not all(same_numbers(g, e) for g, e in zip(got, expected)):
            wrong.append(got)

    for _ in range(200 // POINTS.shape[1] + 1):
        call()  # hot: the full kernel is compiling from here on
    workers = [threading.Thread(target=lambda: [call() for _ in iter(stop.is_set, True)]) for _ in range(3)]
    for w in workers:
        w.start()
    try:
        assert eq.wait_for_kernel()
        before = calls[0]
        while calls[0] < before + 30:
            time.sleep(0.001)
    finally:
        stop.set()
        for w in workers:
            w.join()
    assert not wrong
    log = capfd.readouterr().err
    assert "(codegen level O0)" in log and "(codegen level O1)" in log


def test_an_equation_may_go_away_while_it_compiles():
    eq = equation(chain_model(3000))
    eq._options = options(Backend.COMPILE)
    del eq
    gc.collect()
    again = equation(chain_model(3000))
    again._options = options(Backend.COMPILE)
    assert again.wait_for_kernel() is True
    assert same_numbers(again([0.5, 0.25]), equation(chain_model(3000))([0.5, 0.25]))


CACHE_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    import _vek
    from _vek import var
    def model():
        x, y = var("x"), var("y")
        return [_vek.sin(x) * _vek.exp(y) + x * y, _vek.hypot(x, y)]
    eq = _vek.equation(model)
    o = _vek._Options()
    o.backend = _vek.Backend.COMPILE
    o.cache_dir = sys.argv[1]
    o.time_passes = True
    eq._options = o
    assert eq.wait_for_kernel()
    pts = np.linspace(-2.0, 2.0, 22).reshape(2, 11)
    value, jac = eq.jacobian(pts)
    print(value.tobytes().hex(), jac.tobytes().hex())
    """
)


def run_cached(cache_dir):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(
        [sys.executable, "-c", CACHE_SCRIPT, str(cache_dir)], capture_output=True, text=True, env=env, check=True
    )
    return done.stdout, "machine code" in done.stderr


# The second process finds the object in the cache and compiles nothing (it
# prints no pass timings); an object someone changed is never run: the third
# process recompiles and gets the same numbers.
def test_cache_dir_spares_a_second_process_the_compilation(tmp_path):
    first, compiled_first = run_cached(tmp_path)
    second, compiled_second = run_cached(tmp_path)
    assert compiled_first and not compiled_second
    assert first == second
    files = list(tmp_path.iterdir())
    assert files
    for f in files:
        data = bytearray(f.read_bytes())
        data[len(data) // 2] ^= 0xFF
        f.write_bytes(bytes(data))
    third, compiled_third = run_cached(tmp_path)
    assert compiled_third
    assert third == first


LOAD_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    import _vek
    eq = _vek.load(sys.argv[1])
    adopted = eq.uses_kernel  # obtains the Jacobian: adopts a stored kernel, or starts compiling
    value, jac = eq.jacobian(np.linspace(-2.0, 2.0, 33).reshape(3, 11))
    print(adopted, value.tobytes().hex(), jac.tobytes().hex())
    """
)


def run_loader(path, cache_home):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), XDG_CACHE_HOME=str(cache_home))
    done = subprocess.run([sys.executable, "-c", LOAD_SCRIPT, str(path)], capture_output=True, text=True, env=env,
                          check=True)
    adopted, numbers = done.stdout.split(" ", 1)
    return adopted == "True", numbers


# A saved equation carries its compiled kernels: a fresh process of the same
# user runs them at once. Someone else's process (another key) never runs
# them; it compiles its own and gets the same numbers.
def test_kernels_in_graph_files_run_only_for_their_owner(tmp_path):
    eq = compiled(vector_model, Backend.COMPILE)
    eq.jacobian(POINTS)
    assert eq.wait_for_kernel()
    path = tmp_path / "model.vek"
    eq.save(path)
    own_adopted, own_numbers = run_loader(path, _CACHE_HOME)
    other_adopted, other_numbers = run_loader(path, tmp_path / "someone-else")
    assert own_adopted and not other_adopted
    assert own_numbers == other_numbers


# A one-point call builds only the form of its program that points read; a
# kernel compile, the DOT picture and a graph file afterwards build or read the
# rest, with the numbers of an equation that ran batches first.
def test_programs_first_run_at_one_point_still_compile_draw_and_save(tmp_path):
    one = POINTS[:, 0]
    reference = compiled(scalar_model, Backend.INTERPRET)
    batch = reference.gradient(POINTS), reference.hessian(POINTS)
    eq = compiled(scalar_model, Backend.INTERPRET)
    assert_same(eq.gradient(one), batch[0][:, 0])
    assert_same(eq.hessian(one), tuple(block[..., 0] for block in batch[1]))
    assert eq.to_dot() == reference.to_dot()

    eq._options = options(Backend.COMPILE, warm_points=0)
    eq.gradient(POINTS)
    assert eq.wait_for_kernel(Want.GRADIENT) and eq.uses_kernel
    assert_same(eq.gradient(POINTS), batch[0])
    assert_same(eq.hessian(POINTS), batch[1])

    path = tmp_path / "model.vek"
    eq.save(path)
    loaded = _vek.load(path)
    assert_same(loaded.gradient(one), batch[0][:, 0])
    assert_same(loaded.gradient(POINTS), batch[0])


# A kind first evaluated at one point holds a lean program (its slot form
# alone). Whatever needs more has the whole program built first: a batch in
# the same slot, the adaptive back end starting a compilation, a bound call
# of a batch, remembered values. The numbers never change.
@pytest.mark.parametrize(
    "then",
    ["batch", "adapt", "bound batch", "remember", "sparse batch"],
)
def test_one_point_programs_serve_every_later_call(then):
    one = POINTS[:, 0]
    reference = compiled(vector_model, Backend.INTERPRET)
    jacobian = reference.jacobian(POINTS)
    sparse = reference.sparse_jacobian(POINTS)
    steps = reference.nodes(Want.JACOBIAN)

    eq = equation(vector_model, remember=then == "remember")
    eq._options = options(Backend.ADAPT if then == "adapt" else Backend.INTERPRET, warm_points=3)
    if then != "remember":
        assert_same(eq.jacobian(one), tuple(block[..., 0] for block in jacobian))
        assert eq.nodes(Want.JACOBIAN) == steps
    if then == "batch":
        assert_same(eq.jacobian(POINTS), jacobian)
    elif then == "adapt":
        # New options prepare the Jacobian whole at once; values start lean.
        values = reference(POINTS)
        for k in range(3):  # the third point makes compiling pay
            assert_same(eq(POINTS[:, k]), values[:, k])
        assert eq.wait_for_kernel(Want.VALUE)
        assert_same(eq(POINTS), values)
    elif then == "bound batch":
        call = eq.buffer(POINTS.copy(), Want.JACOBIAN)
        call()
        assert_same((call.value, call.jacobian), jacobian)
    elif then == "remember":
        for k in (0, 1, 0):
            assert_same(eq.jacobian(POINTS[:, k]), tuple(block[..., k] for block in jacobian))
        assert_same(eq.jacobian(POINTS), jacobian)
    else:
        eq.sparse_jacobian(one)
        assert_same(eq.sparse_jacobian(POINTS), sparse)
    assert eq.nodes(Want.JACOBIAN) == steps


# A compilation that would not fit in the memory left to compilations
# (VEK_COMPILE_MEMORY bounds it here) is refused before it starts: the kind
# has no kernel, and the interpreter serves it with its own numbers.
def test_a_compilation_that_would_not_fit_leaves_the_interpreter_serving(monkeypatch):
    text = chained_text(200)
    x = np.random.default_rng(7).uniform(-1.5, 1.5, (200, 9))
    reference = equation(text)
    reference._options = options(Backend.INTERPRET)
    expected = reference.buffer(x, Want.GRADIENT)
    expected()
    monkeypatch.setenv("VEK_COMPILE_MEMORY", "4096")
    eq = equation(text)
    eq._options = options(Backend.COMPILE, points=16)
    call = eq.buffer(x, Want.GRADIENT)
    assert eq.wait_for_kernel(Want.GRADIENT) is False
    assert eq.uses_kernel is False
    call()
    assert same_numbers(call.jacobian, expected.jacobian)
