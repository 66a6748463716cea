#!/usr/bin/env bash
# A Debian 11 system (glibc 2.31) to install the wheels on, made once with
# debootstrap, and in it CPython builds from Debian's sources of the versions
# given (Debian 11's own Python is 3.9, older than the module supports):
#   scripts/make-old-root.sh DIR 3.11 3.13
# leaves DIR/root with /opt/python3.X/bin/python3.X for each version. Each
# step is skipped when its result is already there.
set -euo pipefail
dir="$(mkdir -p "$1" && cd "$1" && pwd)"; shift
root="$dir/root"
mirror="$(scripts/debian-mirror.sh)"

if [ ! -f "$root/.complete" ]; then
  command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  rm -rf "$root"
  # What a CPython build needs for the modules pip, numpy and the tests use:
  # ssl for PyPI, zlib for wheels, ctypes (libffi) for llvmlite.
  start=$SECONDS
  debootstrap --variant=minbase \
    --include=gcc,make,libc6-dev,libssl-dev,zlib1g-dev,libffi-dev,libbz2-dev,liblzma-dev,ca-certificates,xz-utils \
    bullseye "$root" "$mirror" >"$dir/debootstrap.log" 2>&1 || { tail -n 30 "$dir/debootstrap.log"; exit 1; }
  touch "$root/.complete"
  echo "old root: Debian $(cat "$root/etc/debian_version") made in $((SECONDS - start))s"
fi

# Debian's source of a CPython, unpacked from its upstream tarball: deb-src of
# the Debian release that carries that version, through an apt of its own.
fetch_cpython() {
  local version="$1" suite
  case "$version" in
    3.11) suite=bookworm ;;
    3.13) suite=trixie ;;
    *) echo "no Debian source known for CPython $version" >&2; return 1 ;;
  esac
  local sources="$dir/src-$suite"
  mkdir -p "$sources"
  (cd "$sources" && "$OLDPWD/scripts/apt-private.sh" "$dir/apt-$suite" \
    "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
    source --download-only "python$version" >/dev/null)
  local tarball
  tarball="$(ls "$sources/python$version"_*.orig.tar.[gx]z)"
  rm -rf "$root/usr/src/python$version"
  mkdir -p "$root/usr/src/python$version"
  tar -xf "$tarball" -C "$root/usr/src/python$version" --strip-components=1
}

for version in "$@"; do
  [ -x "$root/opt/python$version/bin/python$version" ] && continue
  fetch_cpython "$version"
  start=$SECONDS
  # A plain build: no profile-guided or link-time optimisation, no tests.
  scripts/in-root.sh "$root" /bin/sh -c "cd /usr/src/python$version && ./configure --prefix=/opt/python$version >/dev/null \
    && nice -n 19 make -j2 >/dev/null 2>build.log && make install >/dev/null 2>>build.log" \
    || { tail -n 30 "$root/usr/src/python$version/build.log"; exit 1; }
  scripts/in-root.sh "$root" "/opt/python$version/bin/python$version" -c 'import ssl, ctypes, zlib, lzma, bz2'
  echo "old root: CPython $version built in $((SECONDS - start))s"
done
