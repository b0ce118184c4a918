#!/usr/bin/env python3
"""Checks that every file under src/ that starts a task is named in the task
table of docs/architecture.md ("## Tasks and their owners").

A file starts a task when its code (comments left out) calls a `spawn` in
any of the ways a task is started: `rt::spawn(...)` (or `spawn(...)`
unqualified, inside `rt` or after a `using`), `rt::block_on(...)` (the same
ways; it starts a task and blocks until it ends), `co_spawn(...)`, and a
member `spawn`, `group.spawn(...)` or `factory->spawn(...)` (an
`rt::TaskGroup`'s, or a provider factory's, which starts a session's task).
A `spawn` named through its class (`rt::Child::spawn`, which starts a
process) or declared (`bool spawn(...);`, `T block_on(...)`) is not a call
of that kind. The table names the file as
a path relative to src/ in backticks, in any cell of the row that describes
what the file starts (`http/connection.cpp`, say). So a new spawn in a file
the table does not know is a failing test, and so is a row naming a file
that no longer exists.

Usage: task_table.py <source root> [--list]. Prints each file missing from
the table (and each named file that is gone) and exits 1; with --list,
prints every start of a task instead (file:line: the line).
"""
import os
import re
import sys

SPAWN = re.compile(r"""
    (?: \bco_spawn                                   # asio::co_spawn
      | \brt::(?:spawn|block_on)                     # rt::spawn, rt::block_on
      | (?:\.|->)\s*spawn                            # group.spawn, factory->spawn
      | (?:[=(,{;!?]|\breturn|\bco_await|\bco_return)\s*(?:spawn|block_on)  # unqualified
    )\s*\(""", re.X)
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


def without_comments(text):
    """`text` with its comments blanked, each line kept in its place."""
    text = BLOCK_COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    return LINE_COMMENT.sub("", text)


def task_starts(src):
    """[(path relative to src/, line number)] of every start of a task."""
    found = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                code = without_comments(f.read())
            for match in SPAWN.finditer(code):
                line = code.count("\n", 0, match.end()) + 1
                found.append((os.path.relpath(path, src), line))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    named = table_paths(os.path.join(root, "docs", "architecture.md"))
    if not named:
        print(f"no task table under {HEADING!r} in docs/architecture.md")
        return 1
    starts = sorted(task_starts(src))
    if "--list" in sys.argv[2:]:
        for path, number in starts:
            with open(os.path.join(src, path), encoding="utf-8") as f:
                print(f"{path}:{number}: {f.read().splitlines()[number - 1].strip()}")
        return 0
    spawning = {path for path, _ in starts}
    failures = [f"{path}: starts a task (a spawn) but is not in the task table"
                for path in sorted(spawning - named)]
    failures += [f"{path}: named in the task table but not in src/" for path in sorted(named)
                 if not os.path.exists(os.path.join(src, path))]
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
