#!/usr/bin/env bash
# Runs apt-get with a state of its own in STATE_DIR and the one sources line
# given, after refreshing its lists: for fetching another Debian release's
# packages or sources without touching the host's apt (nothing is installed).
#   scripts/apt-private.sh STATE_DIR "deb [...] URI SUITE main" COMMAND ARGS...
# Files are fetched into the current folder.
set -euo pipefail
dir="$(mkdir -p "$1" && cd "$1" && pwd)"; line="$2"; shift 2
mkdir -p "$dir"/{lists/partial,archives/partial,parts}
echo "$line" >"$dir/sources.list"
: >"$dir/status"
options=(
  -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/parts"
  -o Dir::State::Lists="$dir/lists" -o Dir::State::status="$dir/status"
  -o Dir::Cache="$dir" -o Dir::Cache::archives="$dir/archives"
  -o APT::Architecture=amd64 -o Debug::NoLocking=1 -o APT::Sandbox::User=root
)
apt-get "${options[@]}" update -qq
apt-get "${options[@]}" -qq "$@"
