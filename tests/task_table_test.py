#!/usr/bin/env python3
"""The `task_table` check (tests/task_table.py) against a small source tree of
its own: the tree as laid out passes (its task starts all in files the table
names, and calls that start no task anywhere), and a task started in a file
the table does not name, in each of the ways a task is started, fails naming
that file; so does a row naming a file that is gone.

Usage: task_table_test.py (unittest's options apply).
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "task_table.py")

DOC = """# tasks

## Tasks and their owners

| task | started by | owner; how it ends |
|---|---|---|
| the loop | `loop/loop.cpp` | `loop/owner.h` |

## Timed waits

`other/unnamed.cpp` is named outside the table.
"""

NAMED = """
void start() {
  auto task = rt::spawn(ex, run());
  group.spawn(run(), "x");
}
"""

# Code that starts no task: spawns named through a class, declared, defined,
# or in comments, and functions whose names only begin with "spawn".
QUIET = """
#include <boost/asio/co_spawn.hpp>
// group.spawn(run());  rt::spawn(ex, run());
/* co_spawn(ex, run(),
   detached); factory->spawn(agent) */
bool spawn(boost::asio::awaitable<void> body, std::string name = {});
boost::asio::awaitable<Spawned>
spawn(const Agent& agent, Sender events) override;
Task<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body);
std::expected<T, TaskError> block_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) { return x; }
bool TaskGroup::spawn(boost::asio::awaitable<void> body, std::string name) { return false; }
void go() {
  auto child = rt::Child::spawn(ex, command);
  auto started = Connection::spawn_child(ex, program);
  auto handle = spawn_with(ex, config);
  spawn_session(agent);
}
"""

# Each way a task is started, as a line of code.
STARTS = [
    "auto task = rt::spawn(ex, run());",
    "jov::rt::spawn(ex, run()).abort();",
    "asio::co_spawn(ex, run(), asio::detached);",
    "co_spawn(ex, run(), asio::deferred)",
    "group.spawn(run(), \"x\");",
    "if (!tasks_.spawn(run())) return;",
    "sessions_->spawn(run(), \"session\");",
    "sessions_\n      ->spawn(run());",
    "self->connections.spawn(serve(), \"http connection\");",
    "auto spawned = co_await factory->spawn(agent, std::move(events));",
    "co_return co_await factories_[kind]->spawn(agent, events);",
    "return spawn(ex, std::move(body)).wait_blocking();",
    "auto task = spawn(ex, run());",
    "auto outcome = jov::rt::block_on(runtime->executor(), run(std::move(cli)));",
    "return rt::block_on(ex, run());",
    "auto done = block_on(ex, run());",
]


def run_check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class TaskTableCheckTest(unittest.TestCase):
    def make_tree(self, files):
        root = tempfile.mkdtemp(prefix="task-table-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "architecture.md"), "w", encoding="utf-8") as doc:
            doc.write(DOC)
        tree = {"loop/loop.cpp": NAMED, "loop/owner.h": "#pragma once\n", "loop/quiet.cpp": QUIET,
                "loop/quiet.h": QUIET}
        tree.update(files)
        for path, text in tree.items():
            if text is None:
                continue
            os.makedirs(os.path.join(root, "src", os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, "src", path), "w", encoding="utf-8") as f:
                f.write(text)
        return root

    def test_the_tree_as_laid_out_passes(self):
        result = run_check(self.make_tree({}))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_a_task_started_in_a_file_the_table_does_not_name_fails(self):
        for start in STARTS:
            for path in ("other/unnamed.cpp", "loop/unnamed.h"):
                with self.subTest(start=start, path=path):
                    code = f"void go() {{\n  {start}\n}}\n"
                    result = run_check(self.make_tree({path: code}))
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)
                    self.assertTrue(result.stdout.startswith(f"{path}: starts a task"), result.stdout)

    def test_the_list_gives_each_start_with_its_line(self):
        code = "void go() {\n  /* a\n  b */ int x;\n  " + STARTS[0] + "\n}\n"
        root = self.make_tree({"other/unnamed.cpp": code})
        result = subprocess.run([sys.executable, CHECK, root, "--list"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.splitlines(), [
            "loop/loop.cpp:3: auto task = rt::spawn(ex, run());",
            "loop/loop.cpp:4: group.spawn(run(), \"x\");",
            f"other/unnamed.cpp:4: {STARTS[0]}",
        ])

    def test_a_row_naming_a_file_that_is_gone_fails(self):
        result = run_check(self.make_tree({"loop/owner.h": None}))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "loop/owner.h: named in the task table but not in src/\n")


if __name__ == "__main__":
    unittest.main()
