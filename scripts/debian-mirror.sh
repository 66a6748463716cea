#!/usr/bin/env bash
# Prints the Debian archive this machine's apt uses (the URIs of its "main"
# suite), so that the bullseye sysroot and root come from the same place.
set -euo pipefail
uri=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  uri="$(awk '$1 == "URIs:" && $2 !~ /-security/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)"
fi
if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
  uri="$(awk '$1 == "deb" && $0 !~ /-security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)"
fi
if [ -z "$uri" ]; then
  echo "no Debian archive found in /etc/apt" >&2
  exit 1
fi
echo "${uri%/}"
