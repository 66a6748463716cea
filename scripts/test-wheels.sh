#!/usr/bin/env bash
# Installs each Python version's wheel from dist/ into a fresh venv and runs
# tests/wheel there as a user without a compiler or system LLVM would: PATH
# holds the venv alone, LD_LIBRARY_PATH is empty, and the module must link no
# libLLVM, libfmt or libvek. Then compares the wheel's results on the corpus
# bit for bit with REFERENCE, written by the source build.
#   scripts/test-wheels.sh REFERENCE.npz 3.10 3.11 ...
set -euo pipefail
reference="$(realpath "$1")"; shift
root=build/wheel-test
for version in "$@"; do
  tag="cp${version/./}"
  wheel="$(ls dist/vek-*-"$tag"-*manylinux*.whl)"
  venv="$root/$tag"
  rm -rf "$venv"
  "$(scripts/find-python.sh "$version")" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$wheel"
  # Another LLVM for the same process, where PyPI has one for this Python.
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --only-binary=:all: llvmlite 2>/dev/null \
    || echo "$tag: no llvmlite wheel for this Python; the coexistence check is skipped"
  module="$("$venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("_vek").origin)')"
  if ldd "$module" | grep -E 'libLLVM|libfmt|libvek|not found'; then
    echo "$tag: $module links the libraries above" >&2
    exit 1
  fi
  # The static LLVM must stay private to the module, or another LLVM in the
  # process could bind to it (or it to them).
  if nm -DC --defined-only "$module" | grep -E '\bllvm::|\bLLVM'; then
    echo "$tag: $module exports the LLVM symbols above" >&2
    exit 1
  fi
  echo "$(basename "$wheel"): ldd names $(ldd "$module" | awk '{print $1}' | tr '\n' ' ')"
  scratch="$(mktemp -d)"
  # Copies of the scripts, so that nothing of the checkout is importable.
  cp tests/wheel/smoke.py tests/wheel/corpus.py "$scratch/"
  (
    cd "$scratch"
    env -i HOME="$scratch" XDG_CACHE_HOME="$scratch/cache" PATH="$OLDPWD/$venv/bin" LD_LIBRARY_PATH= \
      /bin/sh -c 'for c in cc gcc g++ c++ clang clang++; do
                    if command -v "$c" >/dev/null; then echo "$c is on PATH" >&2; exit 1; fi
                  done
                  python smoke.py && python corpus.py compare "$0"' "$reference"
  )
  rm -rf "$scratch"
done
