"""Commands take effect in the order the daemon accepted them: a client that
sends a message and then, without waiting for its turn to start, the
message's Stop sees that turn cancelled, even when both wait in the
coordinator's queue together.

The coordinator is held inside a write while they are sent: another SQLite
connection holds the database's write lock (BEGIN IMMEDIATE) and a command
that writes goes first. Only once every command has been answered is the
lock let go. The agent (tests/agents/acp_agent.py, "stall") never ends a turn
on its own, so a turn can only end by the Stop."""

import os
import sqlite3
import sys

from vize import TIMEOUT, event_type

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT_SCRIPT = os.path.join(HERE, "..", "agents", "acp_agent.py")
ROUNDS = 10


def ok(daemon, command):
    status, body = daemon.command(command)
    assert (status, body and body.get("ok")) == (200, True), (command, status, body)


def core_event(item):
    return item.get("json", {}).get("event", {}) if item.get("event") == "core" else {}


def test_a_stop_sent_right_after_its_message_cancels_that_turn_every_time(start):
    daemon = start("--real")
    stream = daemon.events()
    agent = {"id": "a1", "name": "a1", "kind": "acp",
             "config": {"kind": "acp", "command": sys.executable, "args": [AGENT_SCRIPT], "cwd": "",
                        "reasoning": None, "env": {}}}
    ok(daemon, {"type": "create_agent", "record": agent})
    db_path = os.path.join(daemon.data_dir, "jov.sqlite")
    threads = []
    for round_ in range(ROUNDS):
        ok(daemon, {"type": "create_direct_thread", "agent_id": "a1", "title": f"order {round_}"})
        created = stream.until(lambda e: event_type(e) == "thread_created"
                               and e["json"]["event"]["title"] == f"order {round_}")[-1]
        thread_id = created["json"]["event"]["id"]
        marker = f"marker-{round_}"

        holder = sqlite3.connect(db_path, timeout=TIMEOUT, isolation_level=None)
        try:
            holder.execute("BEGIN IMMEDIATE")
            ok(daemon, {"type": "create_direct_thread", "agent_id": "a1", "title": f"held {round_}"})
            ok(daemon, {"type": "send_user_message", "thread_id": thread_id, "body": "stall", "mentions": [],
                        "all": False})
            ok(daemon, {"type": "stop_turn", "thread_id": thread_id})
            # Refused with an "error" event: the point up to which everything
            # sent before it has been handled.
            ok(daemon, {"type": "respond_permission", "permission_id": marker, "decision": "deny"})
        finally:
            holder.execute("ROLLBACK")
            holder.close()

        seen = stream.until(lambda e: core_event(e).get("type") == "error" and marker in core_event(e)["message"])
        road = [(ev["type"], ev.get("state")) for ev in map(core_event, seen) if ev.get("thread_id") == thread_id]
        assert road == [("message_appended", None), ("turn_started", "running"), ("turn_terminal", "cancelled")], \
            f"round {round_}: {road}"
        threads.append(thread_id)

    stored = daemon.json("GET", "/api/snapshot")[1]["snapshot"]["turns"]
    assert sorted((t["thread_id"], t["state"]) for t in stored) == sorted((t, "cancelled") for t in threads)
