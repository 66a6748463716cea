#!/usr/bin/env bash
# Unpacks the C library of Debian 11 (glibc 2.31) into a folder that wheels
# link against, so that every glibc symbol they reference carries a version
# a glibc 2.28 system has (with packaging/glibc-compat.c for the few that do
# not). Only libraries and the linker's start files are taken from it: the
# compiler, its headers and the static LLVM stay the host's. Made once:
#   scripts/make-sysroot.sh DIR
# leaves DIR/root and is a no-op when DIR/root/.complete exists.
set -euo pipefail
dir="$(mkdir -p "$1" && cd "$1" && pwd)"
root="$dir/root"
[ -f "$root/.complete" ] && exit 0

archives="$dir/archives"
mkdir -p "$archives"
mirror="$(scripts/debian-mirror.sh)"
# libc6-dev holds the start files and the libc/libm linker scripts;
# libzstd1 is grafted into the wheel by auditwheel, and must be this one, not
# the host's (which needs glibc 2.34).
packages=(libc6 libc6-dev linux-libc-dev libcrypt1 libcrypt-dev libgcc-s1 zlib1g zlib1g-dev libzstd1 libzstd-dev)
rm -f "$archives"/*.deb
(cd "$archives" && "$OLDPWD/scripts/apt-private.sh" "$dir/apt" \
  "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bullseye main" download "${packages[@]}")

rm -rf "$root"
mkdir -p "$root"
for deb in "$archives"/*.deb; do
  dpkg-deb -x "$deb" "$root"
  echo "  $(basename "$deb")"
done
# Absolute symlinks (libz.so -> /lib/x86_64-linux-gnu/libz.so.1.2.11) would
# lead the linker back to the host's libraries: point them inside the root.
find "$root" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  ln -sfr "$root$(readlink "$link")" "$link"
done
touch "$root/.complete"
echo "sysroot: glibc $(ls "$root"/lib/x86_64-linux-gnu/libc-*.so | sed 's/.*libc-\(.*\)\.so/\1/') in $root"
