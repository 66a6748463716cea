#!/usr/bin/env bash
# Runs a command inside the Debian root ROOT with a clean environment, /proc
# (the smoke test reads the process's mappings), /dev (venv, pip), and the
# host's DNS and certificate authorities (pip reaches PyPI as the host does,
# through whatever proxy the host trusts), in a mount namespace of its own so
# that nothing stays mounted.
#   scripts/in-root.sh ROOT COMMAND ARGS...
set -euo pipefail
root="$(cd "$1" && pwd)"; shift
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
exec unshare --mount --propagation private /bin/sh -c '
  root="$1"; shift
  mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && exec chroot "$root" "$@"' \
  sh "$root" env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
  PIP_CERT=/etc/ssl/certs/ca-certificates.crt "$@"
