#!/usr/bin/env bash
# Installs the Debian packages the build needs (libzstd-dev for the static
# LLVM's CMake targets; libsleef-dev for the vector maths), and any named as arguments
# (the wheels' ccache), only when one is missing; the Ipopt library and
# pkg-config let pip build cyipopt for the vek.ipopt tests.
set -euo pipefail
packages=(llvm-19-dev libzstd-dev libsleef-dev libboost-dev libfmt-dev googletest libgtest-dev cmake ninja-build clang libclang-rt-dev graphviz
  coinor-libipopt-dev pkg-config "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
