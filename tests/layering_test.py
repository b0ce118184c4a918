#!/usr/bin/env python3
"""The `layering` check (tests/layering.py) against a small source tree of its
own: the tree as laid out passes, and each forbidden include, in every form
the compiler resolves into src/, fails naming its line.

Usage: layering_test.py (unittest's options apply).
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layering.py")

DOC = """# layers

## Layers

| folder | target | namespace | what it holds | may use |
|---|---|---|---|---|
| `base/` | `b` | `jov::base` | text | — |
| `core/` | `c` | `jov::core` | records | base |
| `core/rules/` | `r` | `jov::core` | rules | core |
| `coordinator/` | `o` | `jov::coordinator` | the coordinator | core, rules |
| `providers/` | `p` | `jov::providers` | sessions | core |
| `server/` | `s` | `jov::server` | the daemon | everything above |

## Inside server/

| room | namespace | what it holds | may use |
|---|---|---|---|
| `server/hub/` | `hub` | the hub | — |
| `server/app/` | `app` | the app state | hub |
| `server/` | `jov::server` | the router | everything above |

## Inside providers/

| room | what it holds | may use |
|---|---|---|
| `providers/jsonrpc/` | the line layer | — |
| `providers/peer_policy.h` | a policy | — |
| `providers/` | everything else | everything above |
"""

# Every file of the tree that passes, with the includes it may have.
TREE = {
    "base/text.h": "#pragma once\n#include <string>\n",
    "core/record.h": '#pragma once\n#include <base/text.h>\n#include "base/text.h"\n#include "../base/text.h"\n'
                     '#include "record_ids.h"\n#include <vector>\n',
    "core/record_ids.h": "#pragma once\nnamespace jov::core {}\n",
    "core/rules/team.h": '#pragma once\n#include "../record.h"\n#include "core/record.h"\n',
    "coordinator/coordinator.h": '#pragma once\n#include "core/rules/team.h"\n#include "coordinator_impl.h"\n',
    "coordinator/coordinator_impl.h": "#pragma once\n",
    "providers/jsonrpc/peer.h": '#pragma once\n#include "core/record.h"\n#include "message.h"\n',
    "providers/jsonrpc/message.h": "#pragma once\n",
    "providers/peer_policy.h": "#pragma once\n",
    "providers/codex/session.h": '#pragma once\n#include "../jsonrpc/peer.h"\n#include <providers/peer_policy.h>\n',
    "server/hub/hub.h": "#pragma once\nnamespace jov::server::hub {}\n",
    "server/app/app_state.h": '#pragma once\n#include "../hub/hub.h"\n#include <server/hub/hub.h>\n'
                              "namespace jov::server::app {}\n",
    "server/router.h": '#pragma once\n#include "app/app_state.h"\n#include "coordinator/coordinator.h"\n',
}

# (file, line added to it): each a forbidden edge in one of its forms.
FORBIDDEN = [
    # A library reaching one listed after it.
    ("core/record.h", '#include "coordinator/coordinator.h"'),
    ("core/record.h", "#include <coordinator/coordinator.h>"),
    ("core/record.h", '#include "../coordinator/coordinator.h"'),
    ("core/record.h", '#include "./../server/router.h"'),
    ("core/record.h", '  #  include   <coordinator/coordinator.h>'),
    ("core/record.h", '#include"coordinator/coordinator.h"'),
    ("core/record.h", "#include<coordinator/coordinator.h>"),
    # The records reaching the rules, beside them.
    ("core/record.h", '#include "rules/team.h"'),
    ("core/record.h", "#include <core/rules/team.h>"),
    # A library reaching one it does not name.
    ("providers/codex/session.h", "#include <coordinator/coordinator.h>"),
    ("providers/codex/session.h", '#include "../../coordinator/coordinator.h"'),
    # A room reaching one listed after it.
    ("server/hub/hub.h", '#include "server/app/app_state.h"'),
    ("server/hub/hub.h", "#include <server/app/app_state.h>"),
    ("server/hub/hub.h", '#include "../app/app_state.h"'),
    ("server/hub/hub.h", '#include "../router.h"'),
    ("providers/jsonrpc/peer.h", '#include "../codex/session.h"'),
    ("providers/jsonrpc/peer.h", "#include <providers/peer_policy.h>"),
    ("providers/peer_policy.h", '#include "jsonrpc/peer.h"'),
]


def run_check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class LayeringCheckTest(unittest.TestCase):
    def make_tree(self, extra=None):
        root = tempfile.mkdtemp(prefix="layering-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "architecture.md"), "w", encoding="utf-8") as doc:
            doc.write(DOC)
        for path, text in TREE.items():
            if extra and extra[0] == path:
                text += extra[1] + "\n"
            os.makedirs(os.path.join(root, "src", os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, "src", path), "w", encoding="utf-8") as f:
                f.write(text)
        return root

    def test_the_tree_as_laid_out_passes(self):
        result = run_check(self.make_tree())
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_each_form_of_a_forbidden_include_fails_naming_its_line(self):
        for path, line in FORBIDDEN:
            with self.subTest(path=path, line=line):
                result = run_check(self.make_tree((path, line)))
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                number = TREE[path].count("\n") + 1
                self.assertIn(f"src/{path}:{number}: ", result.stdout)
                self.assertIn(line.strip(), result.stdout)

    def test_a_room_in_a_namespace_not_its_own_fails(self):
        result = run_check(self.make_tree(("server/hub/hub.h", "namespace jov::server::app {")))
        self.assertEqual(result.returncode, 1)
        self.assertIn("server/hub is namespace jov::server::hub, not jov::server::app", result.stdout)


if __name__ == "__main__":
    unittest.main()
