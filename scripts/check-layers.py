#!/usr/bin/env python3
"""Fails when a source file includes a header of a subsystem above its own.

The layers, lowest first; folders on one line are peers and include neither
each other nor anything above them. docs/architecture.md draws the same picture.
"""
import pathlib
import re
import sys

LAYERS = [
    ["core"],
    ["runtime"],
    ["graph", "front"],
    ["eval"],
    ["kernels"],
    ["persist"],
    ["py"],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.MULTILINE)
# Headers that only the runtime library may include.
RUNTIME_ONLY = re.compile(r'^\s*#\s*include\s+[<"]llvm(-c)?/', re.MULTILINE)


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent / "src"
    faults = []
    for path in sorted(root.rglob("*.[ch]pp")):
        own = path.relative_to(root).parts[0]
        if own not in RANK:
            faults.append(f"{path.relative_to(root)}: folder '{own}' has no layer")
            continue
        text = path.read_text()
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if target == own:
                continue
            if target not in RANK or RANK[target] >= RANK[own]:
                faults.append(f"{path.relative_to(root)}: {own} includes {target}/")
        if own != "runtime" and RUNTIME_ONLY.search(text):
            faults.append(f"{path.relative_to(root)}: LLVM headers outside the runtime library")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
