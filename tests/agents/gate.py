"""A scripted agent's gate: the test lets a turn end by creating the file
"go" in a directory. Shared by the scripted agents. Standard library only."""

import os
import sys
import time

# A failure's deadline: a test opens the gate once it has seen the reply,
# which on a loaded machine under the sanitizers takes minutes at most.
GATE_SECS = 600


def wait_for_go(gate_dir):
    """Waits until `gate_dir`/go exists, looking every 5 ms; exits with a
    message on stderr when it never comes."""
    go = os.path.join(gate_dir, "go")
    deadline = time.monotonic() + GATE_SECS
    while not os.path.exists(go):
        if time.monotonic() > deadline:
            sys.stderr.write(f"scripted agent: no {go} within {GATE_SECS}s\n")
            sys.stderr.flush()
            os._exit(1)
        time.sleep(0.005)
