#!/usr/bin/env python3
"""Checks that every library under src/ includes only the libraries it may use.

The allowed uses are read from the layers table of docs/architecture.md (its
"folder" and "may use" columns), so the table and the code cannot drift apart:
a new back edge fails this check, and so does a table row that names a folder
that is not there. `base` and `json` are open to every library listed after
them.

A library whose folder is split into rooms has a table of its own, under the
heading "## Inside <library>/" (room, what it holds, may use); its files are
held to it the same way. A room is a folder or a single header (its .cpp goes
with it); a file in no other room belongs to the one named by the library's
folder itself. When that table has a "namespace" column, every namespace a
file of the room opens under the library's own (`jov::<library>`) is the
room's: `hub` is `jov::server::hub`, a cell that spells the whole name
(`jov::server`) is taken as it is.

An include is read in every form that reaches a file under src/, resolved
as the compiler does with `-I src`: "x.h" first beside the including file,
then below src/; <x.h> below src/ only. So `#include "coordinator/a.h"`,
`#include <coordinator/a.h>` and `#include "../coordinator/a.h"` are the same
edge; an include that names no file under src/ (the standard library, a
third-party header) is none.

Usage: layering.py <source root>. Prints each forbidden include and exits 1.
"""
import os
import re
import sys

OPEN_TO_ALL_ABOVE = ("base", "json")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
NAMESPACE = re.compile(r'^namespace\s+(jov(?:::\w+)*)\s*\{')
ROOM_TABLES = {"server": "## Inside server/", "providers": "## Inside providers/"}


def read_table(doc_path, heading):
    """(column names, [(path in the first cell, {column: cell})]) of the table under `heading`."""
    columns = []
    rows = []
    in_table = False
    with open(doc_path, encoding="utf-8") as doc:
        for line in doc:
            if line.startswith("## "):
                in_table = line.strip() == heading
                continue
            if not in_table or not line.startswith("|"):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not columns:
                columns = cells
            elif line.startswith("| `"):
                rows.append((cells[0].split("`")[1].rstrip("/"), dict(zip(columns, cells))))
    if not rows:
        sys.exit(f"{doc_path}: no table found under {heading!r}")
    return columns, rows


def read_rows(doc_path, heading):
    """[(path in the first cell, last cell)] of the table under `heading`."""
    columns, rows = read_table(doc_path, heading)
    return [(path, cells[columns[-1]]) for path, cells in rows]


def room_namespaces(doc_path, heading, library):
    """{room: namespace} from the table's "namespace" column; {} without one."""
    columns, rows = read_table(doc_path, heading)
    if "namespace" not in columns:
        return {}
    spaces = {}
    for path, cells in rows:
        name = cells["namespace"].strip("`")
        spaces[path] = name if name.startswith("jov::") else f"jov::{library}::{name}"
    return spaces


def allowed_uses(rows, doc_path, short_name, open_to_all=()):
    """[(name, allowed set)] in the table's order; a "may use" cell names the
    rows before it by `short_name`, or says "everything above" or "—"."""
    layers = []
    for index, (name, uses) in enumerate(rows):
        below = {short_name(other): other for other, _ in rows[:index]}
        if uses == "everything above":
            allowed = set(below.values())
        elif uses in ("—", "-", ""):
            allowed = set()
        else:
            allowed = set()
            for used in (u.strip() for u in uses.split(",")):
                if used not in below:
                    sys.exit(f"{doc_path}: {name} may use {used!r}, which is not listed before it")
                allowed.add(below[used])
        allowed.update(other for other in below.values() if other in open_to_all)
        allowed.add(name)
        layers.append((name, allowed))
    return layers


def read_layers(doc_path):
    """Returns [(library, allowed set)] in the table's order."""
    rows = read_rows(doc_path, "## Layers")
    return allowed_uses(rows, doc_path, lambda name: "rules" if name == "core/rules" else name, OPEN_TO_ALL_ABOVE)


def room_stem(path):
    return os.path.splitext(path)[0]


def included(src, relative, line):
    """The path relative to `src` of the file that `line` of the file at
    `relative` includes; None when it includes nothing under src/."""
    match = INCLUDE.match(line)
    if not match:
        return None
    quoted, angled = match.groups()
    candidates = [os.path.join(src, angled)] if angled else [
        os.path.join(src, os.path.dirname(relative), quoted), os.path.join(src, quoted)]
    for candidate in candidates:
        if os.path.isfile(candidate):
            path = os.path.relpath(os.path.normpath(candidate), src)
            return None if path.startswith("..") else path
    return None


def owner_of(path, owners):
    """The longest folder or header of `owners` that holds `path`."""
    best = None
    for owner in owners:
        if path == owner or path.startswith(owner + "/") or room_stem(path) == room_stem(owner):
            if best is None or len(owner) > len(best):
                best = owner
    return best


def check_rooms(src, library, rooms, files, namespaces=None):
    """The faults of `files` (paths relative to src, all in `library`) against
    the room table: includes, and namespaces when `namespaces` names them."""
    allowed = dict(rooms)
    namespaces = namespaces or {}
    own = f"jov::{library}"
    faults = []
    for room, _ in rooms:
        if not os.path.exists(os.path.join(src, room)):
            faults.append(f"the table of {library}/'s rooms names {room}, which is not under src/")
    for relative in files:
        owner = owner_of(relative, allowed)
        with open(os.path.join(src, relative), encoding="utf-8") as source:
            for number, line in enumerate(source, 1):
                opened = NAMESPACE.match(line)
                if opened and owner in namespaces:
                    name = opened.group(1)
                    if (name == own or name.startswith(own + "::")) and name != namespaces[owner]:
                        faults.append(f"src/{relative}:{number}: {owner} is namespace {namespaces[owner]}, not {name}")
                target = included(src, relative, line)
                if target is None or not target.startswith(library + "/"):
                    continue
                used = owner_of(target, allowed)
                if used not in allowed[owner]:
                    faults.append(f"src/{relative}:{number}: {owner} may not include {used} ({line.strip()})")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    doc_path = os.path.join(root, "docs", "architecture.md")
    layers = read_layers(doc_path)
    libraries = [name for name, _ in layers]
    allowed = dict(layers)
    src = os.path.join(root, "src")
    for library in libraries:
        if not os.path.isdir(os.path.join(src, library)):
            sys.exit(f"the layers table names {library}/, which is not a folder under src/")
    faults = []
    files_of = {library: [] for library in libraries}
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src)
            owner = owner_of(os.path.dirname(relative), libraries)
            if owner is None:
                faults.append(f"src/{relative}: in no library of the layers table")
                continue
            files_of[owner].append(relative)
            with open(path, encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    target = included(src, relative, line)
                    if target is None:
                        continue
                    used = owner_of(os.path.dirname(target), libraries) or os.path.dirname(target)
                    if used not in allowed[owner]:
                        faults.append(f"src/{relative}:{number}: {owner} may not include {used}/ ({line.strip()})")
    for library, heading in ROOM_TABLES.items():
        rooms = allowed_uses(read_rows(doc_path, heading), doc_path, lambda room: os.path.basename(room_stem(room)))
        faults += check_rooms(src, library, rooms, files_of[library], room_namespaces(doc_path, heading, library))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
