"""Sparse derivatives: the Jacobian and Hessian patterns, and sparse results
that hold the dense methods' entries bit for bit in pattern order."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

import _vek
from _vek import Backend, Want, equation, var

# Compiling makes the user's sealing key; keep it out of the tester's home.
_CACHE_HOME = tempfile.mkdtemp(prefix="vek-sparse-tests-")
os.environ.setdefault("XDG_CACHE_HOME", _CACHE_HOME)
atexit.register(shutil.rmtree, _CACHE_HOME, True)

N = 9


def symbols(n=N):
    return [var(f"x{i}") for i in range(n)]


def banded():
    x = symbols()
    return sum(_vek.sin(x[i] * x[i + 1] * x[i + 2]) / (1 + x[i] ** 2) for i in range(N - 2))


def arrowhead():
    x = symbols()
    return sum(_vek.exp(x[i] * x[-1]) + _vek.sin(x[i]) * _vek.log(3 + x[-1] + x[i] ** 3) for i in range(N - 1))


def block():
    x = symbols()
    return sum(_vek.exp(x[i] * x[i + 1] - x[i + 2]) * _vek.atan2(x[i], 2 + x[i + 1]) for i in range(0, N, 3))


def random_pairs():
    x = symbols()
    pairs = np.random.default_rng(7).integers(0, N, (12, 2))
    return sum(_vek.hypot(x[i], x[j]) * x[j] + _vek.tanh(x[i] - 2 * x[j]) for i, j in pairs)


def linear():
    x = symbols()
    return sum((i + 0.5) * x[i] for i in range(N))


def dense():
    x = symbols()
    s = sum(x)
    return _vek.exp(0.3 * s) / (1 + sum(xi * xi for xi in x)) + x[0] * x[3] ** 2


def no_symbols():
    return _vek.Expression(2.5)


def several_outputs():
    x = symbols()
    return [x[0] * x[1], _vek.sin(x[4]) + x[8], _vek.Expression(1.0), x[2] ** 3 - x[2] * x[5]]


PATTERNS = {
    "banded": banded,
    "arrowhead": arrowhead,
    "block": block,
    "random": random_pairs,
    "empty": linear,
    "dense": dense,
    "no_symbols": no_symbols,
}

RNG = np.random.default_rng(11)
POINTS = RNG.uniform(0.1, 1.5, (N, 37))


def points_for(eq, npoints=37):
    return POINTS[: eq.arity, :npoints].copy()


def same_bits(a, b):
    """Bit for bit, except that any two NaNs are equal."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    assert a.shape == b.shape, (a.shape, b.shape)
    return bool(np.all((a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))))


def bits_equal(a, b):
    """Elementwise: the same bits, or both NaN."""
    return (a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))


def assert_dense_entries(entries, dense, rows, cols):
    """Each entry holds, at every point, the dense entry of its own place or,
    where a star colouring reads it from the other triangle, the mirror's: to
    the last bits, as the sparse plans build their derivatives in the lean
    forms, whose sums may group their terms otherwise."""
    tolerance = 1e-13 * max(1.0, float(np.nanmax(np.abs(dense), initial=0.0)))

    def close(a, b):
        return (np.abs(a - b) <= tolerance) | (np.isnan(a) & np.isnan(b))

    own, mirror = close(entries, dense[rows, cols]), close(entries, dense[cols, rows])
    assert np.all(own.all(axis=-1) | mirror.all(axis=-1))


def prepared(model, backend):
    """An equation whose kernels, for the back ends that compile, are installed."""
    eq = equation(model)
    o = _vek._Options()
    o.backend = backend
    o.warm_points = 0
    eq._options = o
    if backend in (Backend.COMPILE, Backend.ADAPT):
        wants = (Want.JACOBIAN, Want.HESSIAN) if eq.outputs == 1 else (Want.JACOBIAN,)
        for want in wants:
            assert eq.wait_for_kernel(want) == _vek.has_jit
        if eq.outputs == 1:  # a star-coloured Hessian has a kernel of its own
            assert eq.sparse_buffer(points_for(eq)).wait_for_kernel() == _vek.has_jit
    return eq


def assert_well_formed(pattern, shape):
    rows, cols = pattern
    assert rows.dtype == np.int64 and cols.dtype == np.int64 and rows.shape == cols.shape
    keys = rows * shape[1] + cols
    assert np.all(np.diff(keys) > 0), "row-major order without duplicates"
    assert np.all((0 <= rows) & (rows < shape[0]) & (0 <= cols) & (cols < shape[1]))


BACKENDS = [Backend.INTERPRET, Backend.COMPILE, Backend.ADAPT, Backend.DEVICE]


@pytest.mark.parametrize("backend", BACKENDS, ids=[b.name.lower() for b in BACKENDS])
@pytest.mark.parametrize("name", PATTERNS)
def test_sparse_hessian_holds_the_dense_entries(name, backend):
    eq = prepared(PATTERNS[name], backend)
    n = eq.arity
    rows, cols = eq.hessian_pattern
    assert_well_formed((rows, cols), (n, n))
    mask = np.zeros((n, n), bool)
    mask[rows, cols] = True
    assert np.array_equal(mask, mask.T)

    batch = points_for(eq)
    value, gradient, hessian = eq.hessian(batch)
    assert not np.any(hessian[~mask]), "the dense Hessian is zero outside the pattern"
    s_value, s_gradient, entries = eq.sparse_hessian(batch)
    assert entries.shape == (rows.size, batch.shape[1])
    assert_dense_entries(entries, hessian, rows, cols)
    assert same_bits(s_value, value) and same_bits(s_gradient, gradient)

    call = eq.sparse_buffer(batch.copy())
    for scale in (1.0, 0.5):
        call.x[...] = batch * scale
        call()
        expected = eq.hessian(batch * scale)
        assert same_bits(call.value, expected[0]) and same_bits(call.jacobian, expected[1])
        assert same_bits(call.hessian, eq.sparse_hessian(batch * scale)[2])
        assert_dense_entries(call.hessian, expected[2], rows, cols)

    # The Hessian alone: a program of its own, fewer steps, the same entries.
    alone = eq.sparse_buffer(batch, hessian_only=True)
    if backend in (Backend.COMPILE, Backend.ADAPT):
        assert alone.wait_for_kernel() == _vek.has_jit
    alone()
    assert same_bits(alone.hessian, entries)
    assert alone.nodes <= call.nodes
    if rows.size:
        assert alone.nodes < call.nodes, "the value and gradient steps are left out"

    for k in (0, 36):
        point = batch[:, k].copy()
        v, g, h = eq.hessian(point)
        sv, sg, H = eq.sparse_hessian(point)
        assert H.shape == (n, n) and H.nnz == rows.size
        assert same_bits(H.data, entries[:, k]) and same_bits(sv, v) and same_bits(sg, g)
        call = eq.sparse_buffer(point)
        call()
        assert type(call.value) is float and same_bits(call.value, v) and same_bits(call.hessian, H.data)
        alone = eq.sparse_buffer(point, hessian_only=True)
        alone()
        assert same_bits(alone.hessian, H.data)
        assert np.array_equal(H.indptr, np.searchsorted(rows, np.arange(n + 1)))
        assert np.array_equal(H.indices, cols)


@pytest.mark.parametrize("backend", BACKENDS, ids=[b.name.lower() for b in BACKENDS])
@pytest.mark.parametrize("name", [*PATTERNS, "several_outputs"])
def test_sparse_jacobian_holds_the_dense_entries(name, backend):
    model = several_outputs if name == "several_outputs" else PATTERNS[name]
    eq = prepared(model, backend)
    m, n = eq.outputs, eq.arity
    rows, cols = eq.jacobian_pattern
    assert_well_formed((rows, cols), (m, n))
    batch = points_for(eq)
    value, jacobian = eq.jacobian(batch)
    jacobian = jacobian.reshape(m, n, batch.shape[1])
    s_value, entries = eq.sparse_jacobian(batch)
    assert same_bits(s_value, value) and same_bits(entries, jacobian[rows, cols, :])
    for want in (Want.JACOBIAN, Want.GRADIENT):
        call = eq.sparse_buffer(batch, want)
        call()
        assert same_bits(call.jacobian, entries)
    point = batch[:, 3].copy()
    v, j = eq.jacobian(point)
    sv, J = eq.sparse_jacobian(point)
    assert J.shape == (m, n) and J.nnz == rows.size
    assert same_bits(sv, v) and same_bits(J.toarray(), np.reshape(j, (m, n)))


WIDE = 3000


def wide_symbols():
    return [var(f"x{i:04d}") for i in range(WIDE)]


def test_patterns_of_wide_structures():
    # One output per symbol and a Hessian with a dense first row: the shapes
    # whose pattern analyses once grew with the square of the symbols.
    x = np.random.default_rng(5).uniform(0.5, 1.5, WIDE)
    diagonal = equation(lambda: [_vek.sin(xi) for xi in wide_symbols()])
    rows, cols = diagonal.jacobian_pattern
    assert np.array_equal(rows, np.arange(WIDE)) and np.array_equal(cols, np.arange(WIDE))
    value, J = diagonal.sparse_jacobian(x)
    np.testing.assert_allclose(J.diagonal(), np.cos(x), rtol=1e-15)
    np.testing.assert_allclose(value, np.sin(x), rtol=1e-15)

    def arrow():
        s = wide_symbols()
        return sum(_vek.sin(s[0] * xi) + xi**3 for xi in s[1:])

    eq = equation(arrow)
    rows, cols = eq.hessian_pattern
    spokes = np.arange(1, WIDE)
    assert np.array_equal(rows, np.concatenate([np.zeros(WIDE, int), np.repeat(spokes, 2)]))
    spoke_rows = np.ravel(np.column_stack([0 * spokes, spokes]))  # (i, 0) then (i, i)
    assert np.array_equal(cols, np.concatenate([np.arange(WIDE), spoke_rows]))
    _, gradient, H = eq.sparse_hessian(x)
    x0, xi = x[0], x[1:]
    expected = np.zeros((WIDE, WIDE))
    expected[0, 0] = np.sum(-xi * xi * np.sin(x0 * xi))
    expected[0, 1:] = expected[1:, 0] = np.cos(x0 * xi) - x0 * xi * np.sin(x0 * xi)
    expected[spokes, spokes] = -x0 * x0 * np.sin(x0 * xi) + 6 * xi
    np.testing.assert_allclose(H.toarray(), expected, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(gradient[1:], x0 * np.cos(x0 * xi) + 3 * xi * xi, rtol=1e-14)


LARGE_ARROWHEAD_SCRIPT = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    import _vek
    n = int(sys.argv[1])
    def arrowhead():
        x = [_vek.var(f"x{i:06d}") for i in range(n)]
        return sum(_vek.sin(x[0] * xi) + xi**3 for xi in x[1:])
    eq = _vek.equation(arrowhead)
    # Room for what the sparse Hessian needs and far less than one bit per
    # pair of symbols (n * n / 8 bytes): a table over all pairs fails here.
    with open("/proc/self/status") as status:
        data = next(int(line.split()[1]) for line in status if line.startswith("VmData:")) * 1024
    limit = data + (768 << 20)
    resource.setrlimit(resource.RLIMIT_DATA, (limit, resource.getrlimit(resource.RLIMIT_DATA)[1]))
    p = np.random.default_rng(3).uniform(0.5, 1.5, n)
    _, gradient, H = eq.sparse_hessian(p)
    x0, xi = p[0], p[1:]
    assert H.nnz == 3 * n - 2, H.nnz
    np.testing.assert_allclose(H.diagonal()[1:], -x0 * x0 * np.sin(x0 * xi) + 6 * xi, rtol=1e-12, atol=1e-12)
    first_row = H.tocsr()[[0], :].toarray().ravel()
    np.testing.assert_allclose(first_row[1:], np.cos(x0 * xi) - x0 * xi * np.sin(x0 * xi), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(H[0, 0], np.sum(-xi * xi * np.sin(x0 * xi)), rtol=1e-10)
    np.testing.assert_allclose(gradient[1:], x0 * np.cos(x0 * xi) + 3 * xi * xi, rtol=1e-14)
    print("ok")
    """
)


def test_a_large_arrowhead_hessian_needs_no_table_over_all_pairs():
    # 10^5 symbols: a bitset over all pairs alone would take 1.25 GB.
    run = subprocess.run([sys.executable, "-c", LARGE_ARROWHEAD_SCRIPT, str(10**5)], capture_output=True, text=True)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr[-2000:]


def test_entries_keep_zeros_nan_and_infinities():
    eq = equation(lambda: _vek.log(var("x")) * var("y") ** 2 + _vek.sqrt(var("y")) * var("x") + var("z") * var("y") * var("x"))
    rows, cols = eq.hessian_pattern
    assert rows.size == 8
    # At x = 0 the logarithm gives infinities at y = 1 and NaN (0 * inf) at y = 0;
    # entries that are 0.0 at a point stay stored.
    for point, kinds in (([0.0, 1.0, -1.0], (np.isinf, np.isfinite)), ([0.0, 0.0, 0.0], (np.isnan,))):
        _, _, h = eq.hessian(point)
        _, _, H = eq.sparse_hessian(point)
        assert H.nnz == rows.size and same_bits(H.data, h[rows, cols])
        _, j = eq.jacobian(point)
        _, J = eq.sparse_jacobian(point)
        assert J.nnz == 3 and same_bits(J.data, j)
        assert np.any(H.data == 0.0) and all(kind(H.data).any() and kind(J.data).any() for kind in kinds)

    quadratic = equation(lambda: 3 * var("x") ** 2 + var("x") * var("y"))
    _, _, H = quadratic.sparse_hessian([0.0, 0.0])
    assert H.nnz == 3 and np.array_equal(H.toarray(), [[6.0, 1.0], [1.0, 0.0]])
    _, _, entries = quadratic.sparse_hessian(np.zeros((2, 5)))
    assert np.array_equal(entries, np.array([[6.0] * 5, [1.0] * 5, [1.0] * 5]))


def test_remembered_single_points_match_plain_evaluation():
    eq = equation(arrowhead, remember=True)
    reference = equation(arrowhead)
    point = POINTS[:, 0].copy()
    for change in (None, None, 4, 8):
        if change is not None:
            point[change] += 0.25
        _, _, H = eq.sparse_hessian(point)
        assert same_bits(H.data, reference.sparse_hessian(point)[2].data)


def test_refusals():
    eq = equation(several_outputs)
    # Several outputs have a Hessian pattern (the union), but no Hessian without weights.
    for attempt in (lambda: eq.sparse_hessian(POINTS[:, 0]), lambda: eq.sparse_buffer(POINTS)):
        with pytest.raises(_vek.Error) as raised:
            attempt()
        assert raised.value.code == _vek.errc.not_univariate
    for want in (Want.VALUE, Want.JACOBIAN):
        with pytest.raises(ValueError):
            equation(banded).sparse_buffer(POINTS, want, hessian_only=want == Want.JACOBIAN)
    alone = equation(banded).sparse_buffer(POINTS, hessian_only=True)
    assert "hessian only" in repr(alone)
    for read in (lambda: alone.value, lambda: alone.jacobian):
        with pytest.raises(_vek.Error) as raised:
            read()
        assert raised.value.code == _vek.errc.wrong_column_count
    with pytest.raises(_vek.Error) as raised:
        equation(banded).sparse_buffer(POINTS, Want.JACOBIAN).hessian
    assert raised.value.code == _vek.errc.wrong_column_count
    with pytest.raises(_vek.Error) as raised:
        equation(banded).sparse_hessian(POINTS[:5])
    assert raised.value.code == _vek.errc.wrong_arity


def test_one_point_without_scipy_names_the_extra():
    script = textwrap.dedent(
        """
        import sys
        sys.modules["scipy"] = None
        import numpy as np
        import _vek
        eq = _vek.equation("x * y + y ** 3")
        value, gradient, entries = eq.sparse_hessian(np.ones((2, 4)))
        assert entries.shape == (3, 4)
        try:
            eq.sparse_hessian([1.0, 2.0])
        except ImportError as e:
            print(e)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert "vek[scipy]" in out and "SciPy" in out


def rosenbrock(n):
    """Rosenbrock's function of n symbols, named so that their sorted order is their index order."""
    digits = len(str(n - 1))
    x = [f"x{i:0{digits}d}" for i in range(n)]
    return equation("+".join(f"100*({x[i + 1]}-{x[i]}**2)**2+(1-{x[i]})**2" for i in range(n - 1)))


@pytest.mark.parametrize("n", [1000, 10_000, 100_000])
def test_rosenbrock_hessian_matches_scipy(n):
    optimize = pytest.importorskip("scipy.optimize")
    sparse = pytest.importorskip("scipy.sparse")
    eq = rosenbrock(n)
    x = np.random.default_rng(n).uniform(-1.5, 2.0, n)
    value, gradient, H = eq.sparse_hessian(x)
    rows, cols = eq.hessian_pattern
    assert isinstance(H, sparse.csr_array) and H.shape == (n, n)
    assert rows.size == 3 * n - 2 and np.all(np.abs(rows - cols) <= 1), "tridiagonal"
    assert value == pytest.approx(optimize.rosen(x), rel=1e-13)
    np.testing.assert_allclose(gradient, optimize.rosen_der(x), rtol=1e-12, atol=1e-9)
    if n <= 1000:
        expected = sparse.csr_array(optimize.rosen_hess(x))
    else:
        # rosen_hess is dense; its products with the three sums of every third
        # unit vector hold every entry of the tridiagonal Hessian alone in its row.
        columns = np.array([optimize.rosen_hess_prod(x, (np.arange(n) % 3 == c).astype(float)) for c in range(3)])
        expected = sparse.csr_array((columns[cols % 3, rows], (rows, cols)), shape=(n, n))
    assert np.array_equal(H.indptr, expected.indptr) and np.array_equal(H.indices, expected.indices)
    scale = np.abs(expected.data).max()
    np.testing.assert_allclose(H.data, expected.data, rtol=1e-12, atol=1e-13 * scale)


def test_trust_constr_solves_rosenbrock_with_the_sparse_hessian():
    optimize = pytest.importorskip("scipy.optimize")
    sparse = pytest.importorskip("scipy.sparse")
    eq = rosenbrock(1000)
    hessians = []

    def hess(x):
        H = eq.sparse_hessian(x)[2]
        hessians.append(isinstance(H, sparse.csr_array))
        return H

    result = optimize.minimize(
        lambda x: eq.jacobian(x), np.full(1000, 0.5), jac=True, hess=hess, method="trust-constr",
        options={"gtol": 1e-8, "maxiter": 1000},
    )
    assert result.success, result.message
    assert hessians and all(hessians)
    np.testing.assert_allclose(result.x, 1.0, atol=1e-7)


def test_saving_after_a_star_coloured_kernel_keeps_the_file_loadable(tmp_path):
    # The star-coloured Hessian's kernel is an internal kind: never a record
    # of the graph file, whose reader refuses kinds users cannot name.
    eq = equation(arrowhead)
    o = _vek._Options()
    o.backend = Backend.COMPILE
    o.retain_object = True
    eq._options = o
    assert eq.sparse_buffer(POINTS).wait_for_kernel() == _vek.has_jit
    expected = eq.sparse_hessian(POINTS)
    path = tmp_path / "arrowhead.vek"
    eq.save(path)
    eq.verify(path)
    loaded = _vek.load(path)
    assert all(same_bits(a, b) for a, b in zip(loaded.sparse_hessian(POINTS), expected))


def test_a_sparse_call_counts_the_steps_of_the_program_it_runs():
    # A Jacobian's entries run the Jacobian's program; a star-coloured
    # Hessian runs one of its own, with fewer columns than the dense Hessian.
    eq = equation(arrowhead)
    assert eq.sparse_buffer(POINTS, Want.JACOBIAN).nodes == eq.nodes(Want.JACOBIAN)
    assert 0 < eq.sparse_buffer(POINTS).nodes < eq.nodes(Want.HESSIAN)


def rosenbrock_with_boundary_terms(n):
    """Rosenbrock plus terms at both ends and one interaction, with its Hessian in closed form."""
    digits = len(str(n - 1))
    name = [f"x{i:0{digits}d}" for i in range(n)]
    text = "+".join(f"100*({name[i + 1]}-{name[i]}**2)**2+(1-{name[i]})**2" for i in range(n - 1))
    text += f"+{name[0]}**4/4-3*{name[-1]}**2+exp({name[2]}*{name[3]})"

    def hessian(x):
        x = x.astype(np.longdouble)
        H = np.zeros((n, n), np.longdouble)
        i = np.arange(n - 1)
        H[i, i] += 1200 * x[:-1] ** 2 - 400 * x[1:] + 2
        H[i + 1, i + 1] += 200
        H[i, i + 1] = H[i + 1, i] = -400 * x[:-1]
        H[0, 0] += 3 * x[0] ** 2
        H[-1, -1] -= 6
        e = np.exp(x[2] * x[3])
        H[2, 2] += x[3] ** 2 * e
        H[3, 3] += x[2] ** 2 * e
        H[2, 3] += (1 + x[2] * x[3]) * e
        H[3, 2] = H[2, 3]
        return H

    return equation(text), hessian


@pytest.mark.parametrize("name", ["boundary", "banded", "arrowhead", "block"])
def test_the_hessian_alone_holds_the_full_results_entries(name):
    if name == "boundary":
        eq, closed_form = rosenbrock_with_boundary_terms(40)
    else:
        eq, closed_form = equation(PATTERNS[name]), None
    batch = np.random.default_rng(3).uniform(-1.2, 1.2, (eq.arity, 23))
    rows, cols = eq.hessian_pattern
    entries = {}
    for backend in (Backend.INTERPRET, Backend.COMPILE):
        options = _vek._Options()
        options.backend = backend
        options.warm_points = 0
        eq._options = options
        if backend == Backend.COMPILE:
            assert eq.sparse_buffer(batch, hessian_only=True).wait_for_kernel() == _vek.has_jit
        alone = eq.sparse_hessian(batch, hessian_only=True)
        assert same_bits(alone, eq.sparse_hessian(batch)[2])
        lower = eq.sparse_hessian(batch, hessian_only=True, triangle="lower")
        assert same_bits(lower, alone[rows >= cols])
        for k in (0, 22):
            H = eq.sparse_hessian(batch[:, k].copy(), hessian_only=True)
            assert np.array_equal(H.indices, cols) and same_bits(H.data, alone[:, k])
        entries[backend] = alone
    assert same_bits(entries[Backend.INTERPRET], entries[Backend.COMPILE]), "kernels compute what the interpreter does"
    if closed_form is not None:
        for k in range(batch.shape[1]):
            expected = closed_form(batch[:, k])[rows, cols]
            np.testing.assert_allclose(entries[Backend.INTERPRET][:, k], expected.astype(float), rtol=4e-15,
                                       atol=4e-15 * float(np.abs(expected).max()))


def test_the_hessian_alone_refuses_what_it_cannot_compute():
    with pytest.raises(ValueError, match="weights"):
        equation(several_outputs).sparse_hessian(POINTS[:, 0], weights=np.ones(4), hessian_only=True)
    with pytest.raises(_vek.Error) as raised:
        equation(several_outputs).sparse_hessian(POINTS[:, 0], hessian_only=True)
    assert raised.value.code == _vek.errc.not_univariate
    with pytest.raises(ValueError, match="triangle"):
        equation(banded).sparse_hessian(POINTS, hessian_only=True, triangle="diagonal")
    with pytest.raises(_vek.Error) as raised:
        equation(banded).sparse_hessian(POINTS[:5], hessian_only=True)
    assert raised.value.code == _vek.errc.wrong_arity


@pytest.mark.parametrize("name", ["banded", "random", "dense"])
def test_the_sparse_hessians_lean_forms_leave_the_dense_results_alone(name):
    """The sparse plan builds its derivatives in the lean forms; an equation that
    built one first gives the same dense results, bit for bit, as one that never
    did, and a fresh plan the same sparse entries. On these models the lean
    forms round some entries otherwise than the rule forms, so a lean form
    leaking into the dense derivatives would make them all equal."""
    first, plain = equation(PATTERNS[name]), equation(PATTERNS[name])
    batch = points_for(first)
    lean = first.sparse_hessian(batch, hessian_only=True)
    for method in ("gradient", "hessian", "jacobian"):
        ours, theirs = getattr(first, method)(batch), getattr(plain, method)(batch)
        if not isinstance(ours, tuple):
            ours, theirs = (ours,), (theirs,)
        assert all(same_bits(a, b) for a, b in zip(ours, theirs)), method
    assert same_bits(lean, plain.sparse_hessian(batch)[2])
    rows, cols = plain.hessian_pattern
    dense = plain.hessian(batch)[2]
    assert_dense_entries(lean, dense, rows, cols)
    assert not (bits_equal(lean, dense[rows, cols]) | bits_equal(lean, dense[cols, rows])).all()


@pytest.mark.parametrize("name", [*PATTERNS, "several_outputs"])
def test_hessian_plans_reuse_the_gradient_of_the_jacobian_pattern(name):
    # A Hessian plan asked for first sweeps the gradient itself; asked for after
    # the Jacobian, it reads the gradient off the Jacobian's entries. Both must
    # give the same programs and the same bits.
    model = {**PATTERNS, "several_outputs": several_outputs}[name]
    plan_first, jacobian_first = equation(model), equation(model)
    batch = points_for(plan_first)
    jacobian_first.jacobian_pattern
    if plan_first.outputs == 1:
        plan_first.hessian_pattern
        results = [eq.sparse_hessian(batch) for eq in (plan_first, jacobian_first)]
    else:
        plan_first.hessian_colors
        results = [eq.hessian(batch[:, 0]) for eq in (plan_first, jacobian_first)]
    for want in (Want.HESSIAN, Want.JACOBIAN):
        assert plan_first.nodes(want) == jacobian_first.nodes(want)
    for a, b in zip(*results):
        assert same_bits(a, b)
