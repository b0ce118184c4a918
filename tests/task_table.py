#!/usr/bin/env python3
"""Checks that every file under src/ that starts a task is named in the task
table of docs/architecture.md ("## Tasks and their owners").

A file starts a task when its code (comments left out) calls `rt::spawn(`
or `co_spawn(`. The table names it as a path relative to src/ in
backticks, in any cell of the row that describes what the file starts
(`http/connection.cpp`, say). So a new spawn in a file the table does not
know is a failing test, and so is a row naming a file that no longer
exists.

Usage: task_table.py <source root>. Prints each file missing from the table
(and each named file that is gone) and exits 1.
"""
import os
import re
import sys

SPAWN = re.compile(r"\b(?:rt::spawn|co_spawn)\s*\(")
LINE_COMMENT = re.compile(r"//.*")
BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.S)
HEADING = "## Tasks and their owners"
# A path under src/ in backticks: at least one folder, a C++ file.
NAMED = re.compile(r"`([a-z_]+(?:/[a-z_]+)*/[a-z_]+\.(?:h|cpp))")


def table_paths(doc_path):
    """The source paths named in the task table's rows."""
    paths = set()
    in_section = False
    with open(doc_path, encoding="utf-8") as doc:
        for line in doc:
            if line.startswith("## "):
                in_section = line.strip() == HEADING
                continue
            if in_section and line.startswith("|"):
                paths.update(NAMED.findall(line))
    return paths


def spawning_files(src):
    """Paths (relative to src/) of the files whose code starts a task."""
    found = set()
    for folder, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                code = LINE_COMMENT.sub("", BLOCK_COMMENT.sub("", f.read()))
            if SPAWN.search(code):
                found.add(os.path.relpath(path, src))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    named = table_paths(os.path.join(root, "docs", "architecture.md"))
    if not named:
        print(f"no task table under {HEADING!r} in docs/architecture.md")
        return 1
    spawning = spawning_files(src)
    failures = [f"{path}: starts a task (rt::spawn or co_spawn) but is not in the task table"
                for path in sorted(spawning - named)]
    failures += [f"{path}: named in the task table but not in src/" for path in sorted(named)
                 if not os.path.exists(os.path.join(src, path))]
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
