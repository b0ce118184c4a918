"""GET /api/storage and GET /api/thoughts/{turn_id} against the real daemon."""

import os

from workspace_setup import make_agent, make_direct_thread, make_team, send_message


def test_storage_measures_workspaces_and_team_directories(daemon, tmp_path):
    d = daemon
    data = tmp_path / "data"
    make_agent(d, "st-a", "Alpha")
    make_agent(d, "st-b", "Beta")
    direct = make_direct_thread(d, "st-a", "direct")
    team = make_team(d, "Storage team", ["st-a", "st-b"])

    work = data / "agents" / "st-a"
    (work / "src").mkdir(parents=True, exist_ok=True)
    (work / "src" / "main.c").write_bytes(b"x" * 1000)
    (work / "notes.md").write_bytes(b"y" * 24)
    outside = tmp_path / "big"
    outside.write_bytes(b"z" * 100_000)
    os.symlink(outside, work / "link-to-big")
    os.symlink(tmp_path, work / "link-to-dir")
    (data / "teams" / team["id"]).mkdir(parents=True, exist_ok=True)
    (data / "teams" / team["id"] / "shared.txt").write_bytes(b"t" * 7)

    status, body = d.json("GET", "/api/storage")
    assert status == 200, body
    assert list(body) == ["v", "measured_at_ms", "agents", "teams"]
    assert body["v"] == 5 and body["measured_at_ms"] > 0
    agents = {a["agent_id"]: a for a in body["agents"]}
    assert [a["agent_id"] for a in body["agents"]][-2:] == ["st-a", "st-b"]
    assert list(agents["st-a"]) == ["agent_id", "bytes", "complete"]
    # What the daemon itself keeps in the workspace (".jov/version") is empty.
    assert agents["st-a"]["bytes"] == 1024 and agents["st-a"]["complete"] is True
    assert agents["st-b"]["complete"] is True
    assert body["teams"] == [{"thread_id": team["id"], "bytes": 7, "complete": True}]
    assert direct["id"] not in [t["thread_id"] for t in body["teams"]]


def test_thoughts_of_a_turn(daemon):
    d = daemon
    make_agent(d, "th-a", "Thinker")
    thread = make_direct_thread(d, "th-a", "think")
    snap = send_message(d, thread["id"], "think about it")
    turn = next(t for t in snap["turns"] if t["thread_id"] == thread["id"])

    status, body = d.json("GET", f"/api/thoughts/{turn['id']}")
    assert status == 200, body
    assert list(body) == ["turn_id", "sections", "truncated"], "a bare trail without \"v\""
    assert body["turn_id"] == turn["id"] and body["truncated"] is False
    assert body["sections"], "the fake agent thinks before it answers"
    assert [s["section"] for s in body["sections"]] == sorted(s["section"] for s in body["sections"])
    assert all(list(s) == ["section", "body", "updated_at_ms"] for s in body["sections"])

    assert d.json("GET", "/api/thoughts/unknown-turn") == (
        200, {"turn_id": "unknown-turn", "sections": [], "truncated": False}
    )
