import os
import pathlib
import random
import socket
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vek
from _vek import equation, load, var

ERROR_CODES = {_vek.errc.bad_archive, _vek.errc.archive_corrupt}


def two_outputs():
    x, y = var("x"), var("y")
    return [_vek.sin(x) * y + _vek.exp(-x * y), x / (y + 0.5)]


def one_output():
    x, y = var("x"), var("y")
    return x * _vek.exp(y) + _vek.hypot(x, y) ** 2


POINT = {"x": 0.7, "y": -1.3}
POINTS = np.random.default_rng(1).uniform(-2, 2, size=(2, 5))


def results(eq):
    """Every evaluation result at one point and at a batch of points."""
    out = [eq(POINT), eq(POINTS), eq.jacobian(POINT), eq.jacobian(POINTS), eq.hessian(POINT)]
    out += [eq.jvp([0.25, -1.0], POINT), eq.vjp(np.ones(eq.outputs), POINT)]
    if eq.outputs == 1:
        out += [eq.hessian(POINTS), eq.gradient(POINT), eq.gradient(POINTS)]
        out += [eq.hvp([1.0, 2.0], POINT), eq.hvp(np.ones((2, 5)), POINTS)]
    return out


def assert_same_results(a, b):
    for left, right in zip(results(a), results(b), strict=True):
        left = left if isinstance(left, tuple) else (left,)
        right = right if isinstance(right, tuple) else (right,)
        for l, r in zip(left, right, strict=True):
            np.testing.assert_array_equal(l, r)


def assert_error(code, call, *args):
    with pytest.raises(_vek.Error) as info:
        call(*args)
    assert info.value.code == code, info.value
    return info.value


@pytest.mark.parametrize("model", [two_outputs, one_output])
@pytest.mark.parametrize("evaluate_first", [False, True])
def test_save_and_load_give_the_same_results(tmp_path, model, evaluate_first):
    eq = equation(model)
    expected = equation(model)
    if evaluate_first:
        results(eq)  # derivative nodes built before saving travel in the file
    path = tmp_path / "model.vek"
    assert eq.save(path) is None
    eq.verify(path)

    loaded = load(path, remember=evaluate_first)
    assert loaded.loaded is True and eq.loaded is False
    assert (loaded.symbols, loaded.outputs, loaded.arity, repr(loaded)) == (
        eq.symbols,
        eq.outputs,
        eq.arity,
        repr(eq),
    )
    assert loaded.hessian_colors == eq.hessian_colors
    assert_same_results(loaded, expected)
    loaded.verify(path)


def test_cache_miss_hit_and_changed_model(tmp_path):
    path = tmp_path / "cache.vek"
    first = equation(two_outputs, cache=path)
    assert first.loaded is False and path.is_file()
    first.verify(path)

    hit = equation(two_outputs, cache=path)
    assert hit.loaded is True
    assert hit.__name__ == "two_outputs"
    assert_same_results(hit, equation(two_outputs))
    written = path.stat().st_mtime_ns, path.read_bytes()

    again = equation(two_outputs, cache=path)
    assert again.loaded is True
    assert (path.stat().st_mtime_ns, path.read_bytes()) == written, "a hit writes nothing"

    changed = equation(one_output, cache=path)
    assert changed.loaded is False
    changed.verify(path)
    assert_error(_vek.errc.archive_mismatch, first.verify, path)
    assert equation(one_output, cache=path).loaded is True


def test_cache_with_source_text_and_remember(tmp_path):
    path = tmp_path / "text.vek"
    assert equation(["x*y + sin(z)", "z/x"], cache=path).loaded is False
    hit = equation(["x*y + sin(z)", "z/x"], cache=path, remember=True)
    assert hit.loaded is True
    point = {"x": 1.5, "y": 2.0, "z": 0.5}
    assert hit.jacobian(point)[1].tolist() == equation(["x*y + sin(z)", "z/x"]).jacobian(point)[1].tolist()
    assert equation(["z/x", "x*y + sin(z)"], cache=path).loaded is False, "other output order, other equation"


def test_cache_ignores_files_it_cannot_use_or_write(tmp_path):
    path = tmp_path / "cache.vek"
    path.write_bytes(b"not a graph file")
    assert equation(two_outputs, cache=path).loaded is False
    assert equation(two_outputs, cache=path).loaded is True, "the foreign file was replaced"

    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x10
    path.write_bytes(bytes(data))
    assert equation(two_outputs, cache=path).loaded is False
    load(path)

    unwritable = tmp_path / "missing-dir" / "cache.vek"
    eq = equation(two_outputs, cache=unwritable)
    assert eq.loaded is False and not unwritable.exists()
    assert_same_results(eq, equation(two_outputs))
    assert equation(two_outputs, cache=tmp_path).loaded is False, "a directory at the path"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cache.vek"], "no temporary file is left"


def test_verify_refuses_other_models(tmp_path):
    path = tmp_path / "model.vek"
    equation(lambda: var("x") * 2.0 + var("y")).save(path)
    equation(lambda: var("x") * 2.0 + var("y")).verify(path)
    assert_error(_vek.errc.archive_mismatch, equation(lambda: var("x") * 3.0 + var("y")).verify, path)
    assert_error(_vek.errc.archive_mismatch, equation(lambda: [var("x") * 2.0 + var("y")] * 2).verify, path)
    assert_error(_vek.errc.archive_mismatch, equation(lambda: var("x") * 2.0 + var("z")).verify, path)
    error = assert_error(_vek.errc.archive_io, equation("x").verify, tmp_path / "absent.vek")
    assert str(error) == "the file could not be read or written"


def test_loaded_options_come_from_the_file(tmp_path):
    eq = equation(one_output)
    options = eq._options
    options.warm_points = 12
    options.contract = False
    options.opt_level = _vek.Level.O1
    options.time_passes = True
    options.cache_dir = str(tmp_path)
    options.device = "some device"
    eq.save(tmp_path / "model.vek")

    for made in (load(tmp_path / "model.vek"), equation(one_output, cache=tmp_path / "model.vek")):
        assert made.loaded
        got = made._options
        assert (got.warm_points, got.contract, got.opt_level, got.time_passes) == (12, False, _vek.Level.O1, True)
        assert (got.cache_dir, got.device) == ("", "")


def test_path_forms(tmp_path):
    target = tmp_path / "forms.vek"
    eq = equation("x + 2*y")
    for path in (target, str(target), os.fsencode(target)):
        eq.save(path)
        eq.verify(path)
        assert load(path).loaded
        assert equation("x + 2*y", cache=path).loaded
    for call in (eq.save, eq.verify, load, lambda p: equation("x", cache=p)):
        with pytest.raises(TypeError):
            call(3)


def test_save_reports_unwritable_paths(tmp_path):
    eq = equation("x")
    assert_error(_vek.errc.archive_io, eq.save, tmp_path / "missing" / "f.vek")
    assert_error(_vek.errc.archive_io, eq.save, tmp_path)
    (tmp_path / "file").write_text("text")
    assert_error(_vek.errc.archive_io, eq.save, tmp_path / "file" / "below")


def test_load_of_what_is_not_a_graph_file(tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    text = tmp_path / "text"
    text.write_text("x*y + sin(z)\n")
    noise = tmp_path / "noise"
    noise.write_bytes(random.Random(3).randbytes(5000))
    assert_error(_vek.errc.bad_archive, load, empty)
    assert_error(_vek.errc.bad_archive, load, text)
    assert_error(_vek.errc.bad_archive, load, noise)
    error = assert_error(_vek.errc.archive_io, load, tmp_path)
    assert isinstance(error, RuntimeError)
    assert_error(_vek.errc.archive_io, load, tmp_path / "absent")


@pytest.fixture
def small_file(tmp_path):
    path = tmp_path / "small.vek"
    equation(lambda: var("x") * var("y")).save(path)
    return path, path.read_bytes()


def test_every_changed_byte_is_refused(small_file, tmp_path):
    _, data = small_file
    damaged = tmp_path / "damaged.vek"
    for at in range(len(data)):
        changed = bytearray(data)
        changed[at] ^= 0xFF
        damaged.write_bytes(bytes(changed))
        with pytest.raises(_vek.Error) as info:
            load(damaged)
        assert info.value.code in ERROR_CODES, at


def test_every_truncation_and_appended_bytes_are_refused(small_file, tmp_path):
    _, data = small_file
    damaged = tmp_path / "damaged.vek"
    for length in range(len(data)):
        damaged.write_bytes(data[:length])
        with pytest.raises(_vek.Error) as info:
            load(damaged)
        assert info.value.code in ERROR_CODES, length
    for extra in (b"\0", b"more bytes"):
        damaged.write_bytes(data + extra)
        assert_error(_vek.errc.archive_corrupt, load, damaged)


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def with_header_field(data, offset, value):
    """The file with a header field replaced and the header checksum made to hold again."""
    changed = bytearray(data)
    changed[offset : offset + len(value)] = value
    changed[64:68] = crc32c(changed[:64]).to_bytes(4, "little")
    return bytes(changed)


@pytest.mark.parametrize(
    "offset, value, code",
    [
        (12, (2).to_bytes(4, "little"), _vek.errc.bad_archive),  # version 2
        (12, (6).to_bytes(4, "little"), _vek.errc.bad_archive),  # version 6
        (12, (5).to_bytes(4, "little"), None),  # version 5 (newer operations) reads too
        (32, b"\0\0\0\0", _vek.errc.bad_archive),  # layout fingerprint
        (36, b"\x04", _vek.errc.bad_archive),  # scalar size
        (37, b"\x02", _vek.errc.bad_archive),  # scalar kind
        (40, b"\0" * 8, _vek.errc.archive_corrupt),  # model digest
        (56, b"\x01\0\0\0", _vek.errc.archive_corrupt),  # model node count
        (12, (4).to_bytes(4, "little"), None),  # unchanged: still loads
        (12, (3).to_bytes(4, "little"), None),  # the previous version: still loads
    ],
)
def test_header_checks(small_file, tmp_path, offset, value, code):
    _, data = small_file
    crafted = tmp_path / "crafted.vek"
    crafted.write_bytes(with_header_field(data, offset, value))
    if code is None:
        assert load(crafted).loaded
    else:
        assert_error(code, load, crafted)


def names_kinds_and_inodes(directory):
    return sorted((p.name, os.lstat(p).st_mode, os.lstat(p).st_ino) for p in directory.iterdir())


@pytest.fixture
def special_file(request, tmp_path):
    """A file that is not a regular file, of the kind named by the parameter, at tmp_path/special."""
    path = tmp_path / "special"
    bound = None
    if request.param == "fifo":
        os.mkfifo(path)
    elif request.param == "socket":
        bound = socket.socket(socket.AF_UNIX)
        bound.bind(str(path))
    elif request.param == "device":
        try:
            os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # the numbers of /dev/null, made here
        except PermissionError:
            pytest.skip("making a device node needs root")
    elif request.param == "link to a fifo":
        os.mkfifo(tmp_path / "fifo")
        os.symlink("fifo", path)
    yield path
    if bound is not None:
        bound.close()


@pytest.mark.parametrize("special_file", ["fifo", "socket", "device", "link to a fifo"], indirect=True)
def test_special_files_are_never_replaced(special_file):
    before = names_kinds_and_inodes(special_file.parent)
    eq = equation(two_outputs)
    assert_error(_vek.errc.archive_io, eq.save, special_file)
    cached = equation(two_outputs, cache=special_file)
    assert cached.loaded is False
    assert_same_results(cached, eq)
    assert names_kinds_and_inodes(special_file.parent) == before


WRITERS = {
    "save": lambda path: equation(two_outputs).save(path),
    "cache": lambda path: equation(two_outputs, cache=path),
}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o751])
def test_rewriting_keeps_the_files_mode_and_owner(tmp_path, writer, mode):
    path = tmp_path / "kept.vek"
    path.write_bytes(b"an older file that the cache does not use")
    path.chmod(mode)
    owner = (4321, 8765) if os.geteuid() == 0 else (os.getuid(), os.getgid())
    os.chown(path, *owner)
    WRITERS[writer](path)
    assert load(path).loaded, "the file was rewritten"
    info = path.stat()
    assert (stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid) == (mode, *owner)


def test_a_link_is_replaced_by_a_file_with_the_linked_files_mode(tmp_path):
    linked = tmp_path / "private.vek"
    linked.write_bytes(b"old")
    linked.chmod(0o600)
    link = tmp_path / "link.vek"
    link.symlink_to(linked.name)
    equation(two_outputs).save(link)
    assert not link.is_symlink() and load(link).loaded
    assert stat.S_IMODE(link.stat().st_mode) == 0o600
    assert linked.read_bytes() == b"old", "the linked file is not written through the link"


BOUNDED_READ_SCRIPT = textwrap.dedent(
    """
    import resource, sys
    import _vek
    eq = _vek.equation("x*y")
    # Room for little more than what the process maps already: a reader that
    # took memory for the whole file would fail here.
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (256 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    for call in (_vek.load, eq.verify):
        try:
            call(sys.argv[1])
        except _vek.Error as error:
            print(error.code.name)
    """
)


@pytest.mark.parametrize(
    "start, code",
    [
        ("garbage", _vek.errc.bad_archive),
        ("a graph file, then more", _vek.errc.archive_corrupt),
        ("a header claiming more than the file", _vek.errc.archive_corrupt),
    ],
)
def test_large_files_are_refused_from_their_header(small_file, tmp_path, start, code):
    _, data = small_file
    head = {
        "garbage": b"garbage " * 32,
        "a graph file, then more": data,
        "a header claiming more than the file": with_header_field(data, 48, (1 << 40).to_bytes(8, "little")),
    }[start]
    big = tmp_path / "big.vek"
    with open(big, "wb") as f:
        f.write(head)
        f.truncate(4 << 30)  # sparse: takes no disk space
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", BOUNDED_READ_SCRIPT, str(big)], capture_output=True, text=True,
                          env=env, timeout=120)
    big.unlink()
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [code.name] * 2


HOLD_LOCK_SCRIPT = textwrap.dedent(
    """
    import fcntl, sys, time
    with open(sys.argv[1], "wb") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(b"part of a graph file")
        f.flush()
        print("locked", flush=True)
        time.sleep(300)
    """
)


# A writer locks its temporary until it is renamed into place: a temporary
# nobody holds is what a killed save left, whatever pid its name carries.
def test_saving_removes_the_temporaries_of_writers_that_are_gone(tmp_path):
    def temporary(n):
        return tmp_path / f".model.vek.{os.getpid()}-{n}-5eed.tmp"

    def holder(path):
        process = subprocess.Popen([sys.executable, "-c", HOLD_LOCK_SCRIPT, str(path)], stdout=subprocess.PIPE,
                                   text=True)
        assert process.stdout.readline() == "locked\n"
        return process

    killed, live = holder(temporary(1)), holder(temporary(2))
    try:
        killed.kill()
        killed.wait()
        temporary(3).write_bytes(b"left by a writer that crashed")
        (tmp_path / ".model.vek.tmp").write_bytes(b"not a writer's name")
        equation(two_outputs).save(tmp_path / "model.vek")
        left = sorted(p.name for p in tmp_path.iterdir())
    finally:
        live.kill()
        live.wait()
    assert left == sorted([".model.vek.tmp", "model.vek", temporary(2).name])


def node_offsets(data):
    """The operation names of a graph file and the offset of each 25-byte node record."""
    at = 68

    def count():
        nonlocal at
        value = int.from_bytes(data[at : at + 8], "little")
        at += 8
        return value

    names = []
    for _ in range(count()):
        length = count()
        names.append(data[at : at + length].decode())
        at += length
    for _ in range(count()):
        length = count()
        at += length
    return names, [at + 25 * i for i in range(count())]


def with_checksums(data):
    """The file with both checksums made to hold again, as anyone can."""
    changed = bytearray(data)
    changed[60:64] = crc32c(changed[68:]).to_bytes(4, "little")
    changed[64:68] = crc32c(changed[:64]).to_bytes(4, "little")
    return bytes(changed)


def test_derivatives_changed_in_a_file_are_never_used(tmp_path):
    def model():
        x, y = var("x"), var("y")
        return x * y + _vek.sin(y)

    path = tmp_path / "cache.vek"
    point = [0.5, 1.5]
    fresh = equation(model, cache=path)
    expected = fresh.gradient(point)
    data = path.read_bytes()
    names, offsets = node_offsets(data)
    model_nodes = int.from_bytes(data[56:60], "little")
    cosines = [at for at in offsets[model_nodes:] if names[data[at]] == "cos"]
    assert cosines, "the derivative of sin(y) is a cos node past the model"
    tampered = bytearray(data)
    tampered[cosines[0]] = names.index("sin")
    path.write_bytes(with_checksums(tampered))

    assert_error(_vek.errc.archive_corrupt, load, path)
    assert_error(_vek.errc.archive_corrupt, fresh.verify, path)
    cached = equation(model, cache=path)
    assert not cached.loaded, "rebuilt, not adopted"
    assert np.array_equal(cached.gradient(point), expected)
    assert load(path).loaded, "and the file rewritten"


def legacy_model():
    x, y = var("x"), var("y")
    return [x * _vek.sin(x * x + (x / -1.5 + x * x)),
            _vek.select(x > 0, _vek.sqrt(x), 0.0) + _vek.hypot(x, y) * _vek.exp(-y) + y * x * x]


LEGACY_FILE = pathlib.Path(__file__).parent / "data" / "graph_file_v3.vek"  # legacy_model, saved by version 3
LEGACY_POINTS = np.array([[0.5, -1.25, 2.0, 0.0], [1.5, 0.75, -0.5, 0.25]])
# What version 3 computed for the file: its values, and the Jacobian where no
# select branch not taken is infinite or NaN (x > 0).
LEGACY_VALUES = [[0.08294806634670752, 0.9111479659053162, 0.7483024611424399, 0.0],
                 [1.4349065415601339, 1.8604616614416907, 2.8131395355226934, 0.19470019576785122]]
LEGACY_JACOBIAN = [[[0.8233249537353651, 13.975544208652192], [0.0, 0.0]],
                   [[2.277666733261265, -0.04695203380691537], [0.10888009585056548, 0.20120038295044929]]]


def test_a_file_of_the_previous_version_loads_and_computes_what_it_did(tmp_path):
    eq = load(LEGACY_FILE)
    assert eq.loaded and eq.symbols == ["x", "y"]
    fresh = equation(legacy_model)
    np.testing.assert_array_equal(eq(LEGACY_POINTS), LEGACY_VALUES)
    jacobian = eq.jacobian(LEGACY_POINTS)[1]
    np.testing.assert_allclose(jacobian[:, :, [0, 2]], LEGACY_JACOBIAN, rtol=1e-15)
    # Derived again in this build's order: the same bits as the model built
    # now, with the untaken branches fixed where version 3 gave NaN.
    assert_same_results(eq, fresh)
    assert not np.isnan(jacobian).any()
    # Saved again, it is a current file with the same results.
    eq.save(tmp_path / "again.vek")
    assert_same_results(load(tmp_path / "again.vek"), fresh)


def test_newer_operations_mark_the_file_and_load_back(tmp_path):
    # A file whose nodes use an operation added after the first 35 is version 4,
    # which older builds refuse as a format they do not read; others stay version 3.
    plain = equation(lambda: var("x") * 2.0)
    newer = equation(lambda: _vek.floor(var("x")) + _vek.mod(var("x"), 0.75) + _vek.expm1(var("x")))
    points = [[-1.3, 0.2, 2.5]]
    for eq, version in ((plain, 4), (newer, 5)):
        path = tmp_path / f"v{version}.vek"
        eq.save(path)
        assert int.from_bytes(path.read_bytes()[12:16], "little") == version
        again = load(path)
        np.testing.assert_array_equal(again(points), eq(points))
        np.testing.assert_array_equal(again.gradient(points), eq.gradient(points))
