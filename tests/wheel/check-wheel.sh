#!/usr/bin/env bash
# Installs WHEEL into a fresh venv of PYTHON (numpy and, where PyPI has one
# for this Python, llvmlite from PyPI) and checks it as a user without a
# compiler or system LLVM would: PATH holds the venv alone, LD_LIBRARY_PATH
# is empty, and the module must link no libLLVM, libfmt or libvek nor export
# LLVM's symbols. Then runs smoke.py and compares the results of corpus.py
# with REFERENCE, passing it the options that follow.
#   check-wheel.sh PYTHON WHEEL REFERENCE.npz [--other-libm ULPS]
# Needs bash, ldd and nm only, so that it runs on another system's root too.
set -euo pipefail
python="$1"; wheel="$2"; reference="$(realpath "$3")"; shift 3
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
venv="$work/venv"
name="$(basename "$wheel")"

"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$wheel"
# Another LLVM for the same process, where PyPI has one for this Python.
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check --only-binary=:all: llvmlite 2>/dev/null \
  || echo "$name: no llvmlite wheel for this Python; the coexistence check is skipped"
module="$("$venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("_vek").origin)')"
if ldd "$module" | grep -E 'libLLVM|libfmt|libvek|not found'; then
  echo "$name: $module links the libraries above" >&2
  exit 1
fi
# The static LLVM must stay private to the module, or another LLVM in the
# process could bind to it (or it to them).
if nm -DC --defined-only "$module" | grep -E '\bllvm::|\bLLVM'; then
  echo "$name: $module exports the LLVM symbols above" >&2
  exit 1
fi
echo "$name: ldd names $(ldd "$module" | awk '{print $1}' | tr '\n' ' ')"

# Copies of the scripts, so that nothing of the checkout is importable.
scratch="$work/scratch"
mkdir -p "$scratch"
cp "$here/smoke.py" "$here/corpus.py" "$scratch/"
cd "$scratch"
env -i HOME="$scratch" XDG_CACHE_HOME="$scratch/cache" PATH="$venv/bin" LD_LIBRARY_PATH= \
  /bin/sh -c 'for c in cc gcc g++ c++ clang clang++; do
                if command -v "$c" >/dev/null; then echo "$c is on PATH" >&2; exit 1; fi
              done
              python smoke.py && python corpus.py compare "$@"' sh "$reference" "$@"
