#!/usr/bin/env bash
# Prints the path of a Python 3.12 interpreter: from PATH, or from pyenv.
set -euo pipefail
for cand in python3.12 "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/3.12*/bin/python3.12 \
            /usr/local/bin/python3.12 /usr/bin/python3.12; do
  if [ -n "$cand" ] && "$cand" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
    command -v "$cand" || echo "$cand"
    exit 0
  fi
done
echo "no Python 3.12 found (install python3.12 or a pyenv 3.12)" >&2
exit 1
