#!/usr/bin/env bash
# Prints the path of a Python interpreter of the version given (3.12 unless
# told): from PATH, or from pyenv.
set -euo pipefail
version="${1:-3.12}"
for cand in "python$version" "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/"$version".*/bin/"python$version" \
            "$HOME/.pyenv/versions/$version".*/bin/"python$version" /usr/local/bin/"python$version" /usr/bin/"python$version"; do
  if [ -n "$cand" ] && "$cand" -c "import sys; assert '%d.%d' % sys.version_info[:2] == '$version'" >/dev/null 2>&1; then
    # The interpreter itself, not a pyenv shim that resolves it at each call.
    "$cand" -c 'import sys; print(sys.executable)'
    exit 0
  fi
done
echo "no Python $version found (install python$version or a pyenv $version)" >&2
exit 1
