"""packaging/glibc-compat.c, linked into wheels for old glibc, against this
system's glibc: its maths wrappers must give the bits of the current
versions, NaNs included, and its stand-ins must work."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(shutil.which("gcc") is None, reason="needs gcc")

# The wrappers (exp, log, ... as the module calls them) against the versions a
# build linked against glibc 2.29 or later calls, on edge values in pairs and
# on random bit patterns (NaN payloads among them).
DRIVER = r"""
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
double exp(double); double exp2(double); double log(double); double log2(double); double pow(double, double);
#define CURRENT(name, ...) double new_##name(__VA_ARGS__); __asm__(".symver new_" #name "," #name "@GLIBC_2.29");
CURRENT(exp, double) CURRENT(exp2, double) CURRENT(log, double) CURRENT(log2, double) CURRENT(pow, double, double)
uint32_t arc4random(void);

static uint64_t bits(double x) { uint64_t u; memcpy(&u, &x, 8); return u; }
static double random_double(void) {
    uint64_t u = ((uint64_t)rand() << 42) ^ ((uint64_t)rand() << 21) ^ (uint64_t)rand();
    double d; memcpy(&d, &u, 8); return d;
}
static long differences(double x, double y) {
    return (bits(exp(x)) != bits(new_exp(x))) + (bits(exp2(x)) != bits(new_exp2(x)))
         + (bits(log(x)) != bits(new_log(x))) + (bits(log2(x)) != bits(new_log2(x)))
         + (bits(pow(x, y)) != bits(new_pow(x, y)));
}
int main(void) {
    double edges[] = {0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 3.0, -3.0, 1.5, -1.5, 1e300, -1e300,
                      1e-300, -1e-300, 5e-324, -5e-324, 710.0, -746.0, 1025.0, -1075.5, 1e10, -1e10,
                      __builtin_inf(), -__builtin_inf(), __builtin_nan(""), -__builtin_nan("")};
    int n = sizeof edges / sizeof edges[0];
    long different = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) different += differences(edges[i], edges[j]);
    srand(1);
    for (int i = 0; i < 200000; i++)
        different += differences(random_double(), i % 2 ? random_double() : (rand() % 200 - 100) * 0.25);
    printf("maths: %ld differences\n", different);

    uint32_t seen_or = 0, seen_and = ~0u;
    for (int i = 0; i < 64; i++) { uint32_t r = arc4random(); seen_or |= r; seen_and &= r; }
    printf("arc4random: every bit %s\n", seen_or == ~0u && seen_and == 0 ? "varies" : "stuck");

    void* volatile block = malloc(1 << 16);
    struct mallinfo2 info = mallinfo2();
    printf("mallinfo2: %s\n", info.uordblks >= (1 << 16) || info.hblkhd >= (1 << 16) ? "counts" : "wrong");
    free(block);
    return 0;
}
"""


def test_compat_matches_current_glibc(tmp_path):
    libc = subprocess.run(["ldd", "--version"], capture_output=True, text=True).stdout
    if "2." not in libc or tuple(map(int, libc.splitlines()[0].split()[-1].split("."))) < (2, 33):
        pytest.skip("needs glibc 2.33 or later to compare with")
    (tmp_path / "driver.c").write_text(DRIVER)
    program = tmp_path / "driver"
    subprocess.run(
        ["gcc", "-O2", "-fno-builtin", "-o", program, tmp_path / "driver.c", ROOT / "packaging" / "glibc-compat.c", "-lm"],
        check=True,
    )
    # Without the sanitizer runs' preloaded allocator, which glibc's malloc
    # statistics know nothing of.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run([program], check=True, capture_output=True, text=True, env=env).stdout
    assert out.splitlines() == ["maths: 0 differences", "arc4random: every bit varies", "mallinfo2: counts"]
