#!/usr/bin/env python3
"""Checks that every library under src/ includes only the libraries it may use.

The allowed uses are read from the layers table of docs/architecture.md (its
"folder" and "may use" columns), so the table and the code cannot drift apart:
a new back edge fails this check, and so does a table row that names a folder
that is not there. `base` and `json` are open to every library listed after
them.

Usage: layering.py <source root>. Prints each forbidden include and exits 1.
"""
import os
import re
import sys

OPEN_TO_ALL_ABOVE = ("base", "json")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+(?:/rules)?)/')


def read_layers(doc_path):
    """Returns [(library, allowed set)] in the table's order."""
    rows = []
    in_table = False
    with open(doc_path, encoding="utf-8") as doc:
        for line in doc:
            if line.startswith("## "):
                in_table = line.strip() == "## Layers"
                continue
            if not in_table or not line.startswith("| `"):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            library = cells[0].strip("`").rstrip("/")
            rows.append((library, cells[-1]))
    layers = []
    for index, (library, uses) in enumerate(rows):
        below = [name for name, _ in rows[:index]]
        if uses == "everything above":
            allowed = set(below)
        elif uses in ("—", "-", ""):
            allowed = set()
        else:
            allowed = set()
            for name in (u.strip() for u in uses.split(",")):
                name = "core/rules" if name == "rules" else name
                if name not in below:
                    sys.exit(f"{doc_path}: {library} may use {name!r}, which is not a library listed before it")
                allowed.add(name)
        allowed.update(name for name in OPEN_TO_ALL_ABOVE if name in below)
        allowed.add(library)
        layers.append((library, allowed))
    if not layers:
        sys.exit(f"{doc_path}: no layers table found")
    return layers


def library_of(path, libraries):
    """The longest library folder that holds `path` (core/rules before core)."""
    best = None
    for library in libraries:
        if path == library or path.startswith(library + "/"):
            if best is None or len(library) > len(best):
                best = library
    return best


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    layers = read_layers(os.path.join(root, "docs", "architecture.md"))
    libraries = [name for name, _ in layers]
    allowed = dict(layers)
    src = os.path.join(root, "src")
    for library in libraries:
        if not os.path.isdir(os.path.join(src, library)):
            sys.exit(f"the layers table names {library}/, which is not a folder under src/")
    faults = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src)
            owner = library_of(os.path.dirname(relative), libraries)
            if owner is None:
                faults.append(f"src/{relative}: in no library of the layers table")
                continue
            with open(path, encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    used = library_of(match.group(1), libraries) or match.group(1)
                    if used not in allowed[owner]:
                        faults.append(f"src/{relative}:{number}: {owner} may not include {used}/ ({line.strip()})")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
