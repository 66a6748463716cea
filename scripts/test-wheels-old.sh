#!/usr/bin/env bash
# Checks each Python version's wheel from dist/ on Debian 11 (glibc 2.31):
# tests/wheel/check-wheel.sh inside the root that scripts/make-old-root.sh
# made in ROOT_DIR, with that root's own CPython build of the version. Its
# libm may round a few functions otherwise than this system's: the corpus
# then reports which and by how much, and fails past ULPS or on any other
# difference.
#   scripts/test-wheels-old.sh ROOT_DIR REFERENCE.npz ULPS 3.11 3.13 ...
set -euo pipefail
root="$(cd "$1" && pwd)/root"; reference="$(realpath "$2")"; ulps="$3"; shift 3
inside=/tmp/vek-wheel-test
rm -rf "$root$inside"
mkdir -p "$root$inside"
cp tests/wheel/check-wheel.sh tests/wheel/smoke.py tests/wheel/corpus.py "$reference" "$root$inside/"
for version in "$@"; do
  tag="cp${version/./}"
  wheel="$(ls dist/vek-*-"$tag"-*manylinux*.whl)"
  cp "$wheel" "$root$inside/"
  echo "Debian $(cat "$root/etc/debian_version"), glibc $(ls "$root"/lib/x86_64-linux-gnu/libc-*.so | sed 's/.*libc-\(.*\)\.so/\1/'):"
  scripts/in-root.sh "$root" \
    bash "$inside/check-wheel.sh" "/opt/python$version/bin/python$version" "$inside/$(basename "$wheel")" \
    "$inside/$(basename "$reference")" --other-libm "$ulps"
done
rm -rf "$root$inside"
