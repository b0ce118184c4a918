"""Builds a workspace through the daemon's command route (agents, direct
threads, teams, messages) and waits until the store shows it. Standard
library only."""

import time

from vize import TIMEOUT


def snapshot(d):
    status, body = d.json("GET", "/api/snapshot")
    assert status == 200, body
    return body["snapshot"]


def wait_for(d, pick, what, timeout=TIMEOUT):
    """Polls the snapshot until pick(snapshot) is truthy; returns it."""
    deadline = time.monotonic() + timeout
    while True:
        found = pick(snapshot(d))
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not show: {snapshot(d)!r}")
        time.sleep(0.02)


def make_agent(d, agent_id, name=None, config=None):
    status, body = d.command(
        {
            "type": "create_agent",
            "record": {
                "id": agent_id,
                "name": name or agent_id,
                "kind": "fake",
                "config": config or {"kind": "fake", "profile": "default"},
            },
        }
    )
    assert status == 200, body
    return wait_for(d, lambda s: next((a for a in s["agents"] if a["id"] == agent_id), None), agent_id)


def make_direct_thread(d, agent_id, title):
    status, body = d.command({"type": "create_direct_thread", "agent_id": agent_id, "title": title})
    assert status == 200, body
    return wait_for(
        d,
        lambda s: next((t for t in s["threads"] if t["direct_agent"] == agent_id and t["title"] == title), None),
        title,
    )


def make_team(d, title, members):
    status, body = d.command({"type": "create_team", "title": title, "members": members})
    assert status == 200, body
    return wait_for(
        d, lambda s: next((t for t in s["threads"] if t["kind"] == "team" and t["title"] == title), None), title
    )


def send_message(d, thread_id, text):
    """Sends a person's message and waits until the agent's turn has ended;
    returns the snapshot then."""
    status, body = d.command(
        {"type": "send_user_message", "thread_id": thread_id, "body": text, "mentions": [], "all": False}
    )
    assert status == 200, body

    def done(s):
        turns = [t for t in s["turns"] if t["thread_id"] == thread_id]
        mine = [m for m in s["messages"] if m["thread_id"] == thread_id and m["body"] == text]
        return s if mine and turns and all(t["state"] not in ("running", "waiting_permission") for t in turns) else None

    return wait_for(d, done, f"reply to {text!r}")
