#!/usr/bin/env bash
# Checks each Python version's wheel from dist/ on this system with
# tests/wheel/check-wheel.sh: a fresh venv, the smoke test, and the corpus
# compared bit for bit with REFERENCE, written by the source build.
#   scripts/test-wheels.sh REFERENCE.npz 3.10 3.11 ...
set -euo pipefail
reference="$(realpath "$1")"; shift
for version in "$@"; do
  tag="cp${version/./}"
  wheel="$(ls dist/vek-*-"$tag"-*manylinux*.whl)"
  tests/wheel/check-wheel.sh "$(scripts/find-python.sh "$version")" "$wheel" "$reference"
done
