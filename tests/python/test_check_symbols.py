"""scripts/check-symbols.py, which guards the wheels' link, on small shared
objects built here: what it must refuse and what it must let through."""

import pathlib
import shutil
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-symbols.py"

pytestmark = pytest.mark.skipif(not (shutil.which("gcc") and shutil.which("objdump")), reason="needs gcc and objdump")

# (source, compiler, glibc limit, refused symbol or None when it must pass)
CASES = {
    # Python's API and libzstd carry no versions; glibc's old maths do.
    "expected-unversioned": (
        "double cos(double); void PyErr_Clear(void); unsigned long ZSTD_compressBound(unsigned long);\n"
        "double f(double x) { PyErr_Clear(); return cos(x) + ZSTD_compressBound(1); }",
        "gcc", "2.28", None),
    # A symbol the libraries linked against lack is left without a version.
    "unknown-unversioned": (
        "void not_in_any_library(void); void f(void) { not_in_any_library(); }",
        "gcc", "2.28", "not_in_any_library: no version"),
    # The host's glibc versions arc4random 2.36: too new for 2.28, fine for 2.36.
    "too-new": (
        "#include <stdlib.h>\nunsigned f(void) { return arc4random(); }",
        "gcc", "2.28", "arc4random@GLIBC_2.36"),
    "new-enough": (
        "#include <stdlib.h>\nunsigned f(void) { return arc4random(); }",
        "gcc", "2.36", None),
    # A module that needs the system's libstdc++ would need its version too.
    "dynamic-libstdc++": (
        "#include <string>\nstd::string f(const char* s) { return std::string(s) + s; }",
        "g++", "2.28", "libstdc++ is linked dynamically"),
}


@pytest.mark.parametrize("case", CASES)
def test_check_symbols(tmp_path, case):
    source, compiler, glibc, refused = CASES[case]
    if shutil.which(compiler) is None:
        pytest.skip(f"needs {compiler}")
    if "arc4random" in source and "GLIBC_2.36" not in subprocess.run(
        ["objdump", "-T", "/lib/x86_64-linux-gnu/libc.so.6"], capture_output=True, text=True
    ).stdout:
        pytest.skip("the host's glibc is not 2.36 or later")
    suffix = ".cpp" if compiler == "g++" else ".c"
    (tmp_path / f"lib{suffix}").write_text(source)
    library = tmp_path / "lib.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", library, tmp_path / f"lib{suffix}", "-lm"], check=True)
    run = subprocess.run(
        [sys.executable, SCRIPT, library, "--glibc", glibc], capture_output=True, text=True
    )
    if refused is None:
        assert run.returncode == 0, run.stderr
        assert "no unexpected unversioned symbol" in run.stdout
    else:
        assert run.returncode == 1
        assert refused in run.stderr
