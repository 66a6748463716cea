#!/usr/bin/env python3
"""Fails when a shared object references symbols an old glibc cannot give it.

    check-symbols.py MODULE [--glibc 2.28]

Two kinds of reference are refused among the undefined dynamic symbols:
- one whose version is newer than the glibc given, or GLIBC_PRIVATE, or of
  libstdc++ (GLIBCXX_, CXXABI_: the wheel links libstdc++ in);
- one with no version at all that is not expected to have none. The linker
  leaves a symbol unversioned when the library it was linked against lacks
  it; such a module loads until the first call, or not at all, and auditwheel
  does not notice.
Prints the newest glibc version referenced.
"""

import argparse
import re
import subprocess
import sys

# Unversioned by nature: the Python C API, libzstd and libsleef (which have
# no version script) and zlib's functions from before it had one (its base
# version).
UNVERSIONED_OK = re.compile(r"(_?Py|ZSTD_|Sleef_)\w*|crc32|adler32|compress2?|uncompress|(de|in)flate\w*|zlibVersion")


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


UNDEFINED = re.compile(r"^[0-9a-f]+ (?P<flags>.{7}) \*UND\*\s+[0-9a-f]+\s+(?P<rest>.*)$")


def undefined_symbols(path):
    """(name, version or None) for each strong undefined dynamic symbol of PATH.

    Weak references are left out: a missing one resolves to null and never
    stops the module from loading (libstdc++'s transactional-memory hooks)."""
    out = subprocess.run(["objdump", "-T", path], check=True, capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        if "*UND*" not in line:
            continue
        match = UNDEFINED.match(line)
        if match is None:
            raise ValueError(f"objdump line not understood: {line!r}")
        if "w" in match["flags"]:
            continue
        rest = match["rest"].split()
        # "(VERSION) name", "Base name" (the global, unversioned) or "name"
        if len(rest) == 2 and rest[0].startswith("("):
            symbols.append((rest[1], rest[0].strip("()")))
        elif len(rest) == 1 or (len(rest) == 2 and rest[0] == "Base"):
            symbols.append((rest[-1], None))
        else:
            raise ValueError(f"objdump line not understood: {line!r}")
    return symbols


def faults(symbols, glibc):
    limit = version_tuple(glibc)
    found = []
    newest = (0,)
    for name, version in symbols:
        if version is None:
            if not UNVERSIONED_OK.fullmatch(name):
                found.append(f"{name}: no version (missing from the libraries linked against?)")
        elif version.startswith("GLIBC_"):
            number = version[len("GLIBC_"):]
            if not re.fullmatch(r"\d+(\.\d+)+", number):
                found.append(f"{name}@{version}")
                continue
            newest = max(newest, version_tuple(number))
            if version_tuple(number) > limit:
                found.append(f"{name}@{version}: newer than glibc {glibc}")
        elif version.startswith(("GLIBCXX_", "CXXABI_")):
            found.append(f"{name}@{version}: libstdc++ is linked dynamically")
    return found, ".".join(map(str, newest))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("module")
    parser.add_argument("--glibc", default="2.28")
    args = parser.parse_args()
    found, newest = faults(undefined_symbols(args.module), args.glibc)
    if found:
        print(f"{args.module} cannot load on glibc {args.glibc}:", *found, sep="\n  ", file=sys.stderr)
        return 1
    print(f"{args.module}: newest glibc symbol version {newest}, no unexpected unversioned symbol")
    return 0


if __name__ == "__main__":
    sys.exit(main())
