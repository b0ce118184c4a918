"""The resource routes for threads, teams, team messages and holds,
delegations, folders and agents, against the real daemon and its fake agent:
each route's success (its answer, the events that follow on the stream and
what the store holds afterwards) and its refusals (status, code and text,
with nothing changed)."""

import json
import os
import sqlite3
import time

import pytest

from vize import Daemon, event_type

LOCAL = {"v": 5, "ok": True, "user_id": "local"}
# A change the coordinator refuses never shows; the routes that wait give up
# after this long instead of the usual 3 s.
WAIT_MS = 400


def agent(agent_id, name):
    return {"id": agent_id, "name": name, "kind": "fake", "config": {"kind": "fake", "profile": "default"}}


@pytest.fixture
def ws(tmp_path):
    env = dict(os.environ, JOV_VISIBILITY_TIMEOUT_MS=str(WAIT_MS))
    w = Workspace(Daemon(tmp_path / "data", env=env), tmp_path / "data" / "jov.sqlite")
    yield w
    w.stream.close()
    w.daemon.kill()


class Workspace:
    """A daemon with two agents, Ann (a1) and Bob (a2), and Ann's direct
    thread; the event stream is open from the start."""

    def __init__(self, daemon, db):
        self.daemon = daemon
        self.db = db
        self.stream = daemon.events()
        for a in (agent("a1", "Ann"), agent("a2", "Bob")):
            assert daemon.command({"type": "create_agent", "record": a})[0] == 200
            self.event("agent_created")
        assert daemon.command({"type": "create_direct_thread", "agent_id": "a1", "title": "chat"})[0] == 200
        self.direct = self.event("thread_created")["id"]

    def call(self, method, path, body=None):
        if isinstance(body, str):
            status, _, data = self.daemon.request(method, path, body.encode(), {"Content-Type": "application/json"})
            return status, json.loads(data) if data else None
        return self.daemon.json(method, path, body)

    def event(self, kind, where=lambda e: True):
        """The event of type `kind` (first one matching `where`)."""
        items = self.stream.until(lambda e: event_type(e) == kind and where(e["json"]["event"]))
        return items[-1]["json"]["event"]

    def rows(self, sql, *args):
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True) as conn:
            return conn.execute(sql, args).fetchall()

    def team(self, title="Crew", members=("a1", "a2")):
        status, ack = self.call("POST", "/api/teams", {"title": title, "members": list(members)})
        assert status == 200, ack
        return ack["thread_id"]

    def refuse(self, cases, tables=None):
        """Each (method, path, body, status, code, message): the exact error
        answer, and nothing changed in the store (in `tables`, else in any)."""
        before = self.dump(tables)
        for method, path, body, status, code, message in cases:
            got = self.call(method, path, body)
            assert got == (status, {"v": 5, "error": code, "message": message}), (method, path, body)
        assert self.dump(tables) == before

    def dump(self, tables=None):
        tables = tables or [t for (t,) in self.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
        return {t: self.rows(f"SELECT * FROM {t} ORDER BY rowid") for t in tables if not t.startswith("sqlite_")}


def test_thread_update_and_delete(ws):
    status, ack = ws.call("PATCH", f"/api/threads/{ws.direct}",
                          {"title": " Renamed ", "pinned": True, "link_url": "HTTPS://Example.com/a"})
    assert (status, ack) == (200, {**LOCAL, "thread_id": ws.direct})
    updated = ws.event("thread_updated")
    assert (updated["id"], updated["title"], updated["pinned"]) == (ws.direct, "Renamed", True)
    assert ws.rows("SELECT title, pinned, link_url FROM threads WHERE id = ?", ws.direct) == [
        ("Renamed", 1, updated["link_url"])]
    assert updated["link_url"].startswith("https://example.com")

    team = ws.team()
    ws.event("thread_created")
    long = "x" * 121
    ws.refuse([
        ("PATCH", "/api/threads/nope", {}, 404, "not_found", "no such thread"),
        ("PATCH", f"/api/threads/{ws.direct}", {"title": "  "}, 400, "invalid_title", "thread title must not be empty"),
        ("PATCH", f"/api/threads/{ws.direct}", {"folder_id": "nope"}, 404, "folder_not_found", "no such folder"),
        ("PATCH", f"/api/threads/{ws.direct}", {"link_url": "mailto://a"}, 400, "link_scheme_not_allowed",
         'link scheme "mailto" is not allowed; only http and https links are supported'),
        ("PATCH", f"/api/threads/{ws.direct}", {"link_url": "https://u:p@h"}, 400, "link_has_credentials",
         "links must not contain credentials"),
        ("PATCH", f"/api/threads/{ws.direct}", {"pinned_message_id": "nope"}, 404, "unknown_message",
         "unknown message: nope"),
        ("PATCH", f"/api/threads/{ws.direct}", {"description": ""}, 400, "not_a_team",
         "description is only supported for teams"),
        ("PATCH", f"/api/threads/{team}", {"description": long}, 400, "description_too_long",
         "team description must be at most 120 characters"),
        ("PATCH", f"/api/threads/{team}", "{", 400, "bad_request", "failed to parse the request body as JSON: EOF while parsing a value at line 1 column 2"),
        ("DELETE", "/api/threads/nope", None, 404, "not_found", "no such thread"),
    ])

    status, ack = ws.call("PATCH", f"/api/threads/{team}", {"description": " " + "é" * 120 + " "})
    assert status == 200, ack
    assert ws.event("team_updated")["description"] == "é" * 120

    assert ws.call("DELETE", f"/api/threads/{ws.direct}") == (200, {**LOCAL, "thread_id": ws.direct})
    assert ws.event("thread_deleted") == {"type": "thread_deleted", "thread_id": ws.direct}
    assert ws.rows("SELECT id FROM threads WHERE id = ?", ws.direct) == []


def test_a_running_turn_blocks_deleting_its_thread_and_agent(ws):
    long = " ".join(["word"] * 60)  # the fake agent answers one word per step
    status, _ = ws.daemon.command({"type": "send_user_message", "thread_id": ws.direct, "body": long,
                                   "mentions": [], "all": False})
    assert status == 200
    ws.event("turn_started")
    ws.refuse([
        ("DELETE", f"/api/threads/{ws.direct}", None, 409, "turn_active",
         "stop the active turn before deleting this thread"),
        ("DELETE", "/api/agents/a1", None, 409, "turn_active", "stop the active turn before deleting this agent"),
    ], tables=["agents", "threads"])  # the running turn itself writes on
    ws.daemon.command({"type": "stop_turn", "thread_id": ws.direct})
    ws.event("turn_terminal")


def test_teams_members_messages_and_holds(ws):
    status, ack = ws.call("POST", "/api/teams", {"title": "   ", "members": ["a1", "a2", "a1"]})
    assert status == 200, ack
    team = ack["thread_id"]
    assert ack == {**LOCAL, "thread_id": team,
                   "members": [{"agent_id": "a1", "position": 0}, {"agent_id": "a2", "position": 1}]}
    assert ws.event("thread_created")["id"] == team
    assert ws.rows("SELECT title, kind FROM threads WHERE id = ?", team) == [("Team", '"team"')]

    status, listed = ws.call("GET", "/api/teams")
    assert status == 200 and [t["id"] for t in listed["teams"]] == [team], "direct threads are not teams"
    status, got = ws.call("GET", f"/api/teams/{team}")
    assert status == 200
    assert got["team"]["id"] == team
    assert got["state"] == {"thread_id": team, "held": [], "responders": [], "spoken": [], "queued": [],
                            "held_messages": 0, "updated_at_ms": 0}

    assert ws.call("PATCH", f"/api/teams/{team}", {"title": "Crew", "default_responder": "a2"}) == (
        200, {**LOCAL, "thread_id": team})
    updated = ws.event("team_updated")
    assert updated["title"] == "Crew" and [m["agent_id"] for m in updated["members"]] == ["a2", "a1"]

    assert daemon_ok(ws.call("POST", f"/api/teams/{team}/hold", {"hold": True, "agents": []}), team)
    held = ws.event("team_held")
    assert sorted(held["held"]) == ["a1", "a2"], "an empty list holds every member"
    assert daemon_ok(ws.call("POST", f"/api/teams/{team}/hold", {"hold": False, "all": True}), team)
    assert sorted(ws.event("team_held")["released"]) == ["a1", "a2"]

    assert daemon_ok(ws.call("POST", f"/api/teams/{team}/messages", {"body": "hello @Bob"}), team)
    appended = ws.event("message_appended", lambda e: e["thread_id"] == team)
    assert appended["body"] == "hello @Bob"
    assert ws.event("turn_started")["agent_id"] == "a2"
    ws.event("turn_terminal")
    assert ws.rows("SELECT body FROM messages WHERE id = ?", appended["id"]) == [("hello @Bob",)]

    status, ack = ws.call("POST", f"/api/teams/{team}/members", {"agent_id": "a3"})
    assert (status, ack["error"], ack["message"]) == (400, "unknown_agent", "unknown agent a3")
    assert ws.daemon.command({"type": "create_agent", "record": agent("a3", "Cy")})[0] == 200
    ws.event("agent_created")
    assert daemon_ok(ws.call("POST", f"/api/teams/{team}/members", {"agent_id": "a3"}), team)
    assert ws.event("member_added")["member"]["agent_id"] == "a3"
    assert daemon_ok(ws.call("DELETE", f"/api/teams/{team}/members/a1"), team)
    assert ws.event("member_removed")["agent_id"] == "a1"
    assert ws.rows("SELECT agent_id FROM team_members WHERE thread_id = ? ORDER BY position", team) == [
        ("a2",), ("a3",)]

    ws.refuse([
        ("GET", "/api/teams/nope", None, 404, "not_found", "no such team"),
        ("GET", f"/api/teams/{ws.direct}", None, 400, "not_a_team", "thread is not a team"),
        ("PATCH", f"/api/teams/{ws.direct}", {"title": 1}, 400, "not_a_team", "thread is not a team"),
        ("DELETE", f"/api/teams/{ws.direct}", None, 400, "not_a_team", "thread is not a team"),
        ("POST", "/api/teams", {"title": "x"}, 400, "bad_request", "failed to deserialize the JSON body into the target type: missing field `members`"),
        ("POST", f"/api/teams/{team}/members", {}, 400, "bad_request", "failed to deserialize the JSON body into the target type: missing field `agent_id`"),
        ("POST", "/api/teams/nope/messages", "not json", 404, "not_found", "no such team"),
        ("POST", f"/api/teams/{ws.direct}/messages", {"body": "x"}, 400, "not_a_team", "thread is not a team"),
        ("POST", f"/api/teams/{team}/messages", {"body": "hello"}, 400, "invalid_target",
         "invalid input: no team recipients: mention an @member or @all"),
        ("POST", f"/api/teams/{team}/messages", {"body": "x", "all": True, "reply_to_id": "nope"}, 404,
         "unknown_message", "unknown message: nope"),
        ("POST", f"/api/teams/{team}/messages", {"body": "x", "all": True, "attachment_ids": ["q"]}, 404,
         "unknown_attachment", "unknown attachment: q"),
        ("POST", f"/api/teams/{team}/messages", {"body": "x", "all": True, "attachment_ids": ["q"] * 11}, 400,
         "too_many_attachments", "message has 11 attachments; the limit is 10"),
        ("POST", f"/api/teams/{team}/hold", {"agents": []}, 400, "bad_request", "failed to deserialize the JSON body into the target type: missing field `hold`"),
        ("DELETE", "/api/teams/nope/members/a1", None, 404, "not_found", "no such team"),
    ])

    assert ws.call("DELETE", f"/api/teams/{team}") == (200, {**LOCAL, "thread_id": team})
    ws.event("thread_deleted")
    assert ws.rows("SELECT COUNT(*) FROM team_members WHERE thread_id = ?", team) == [(0,)]


def daemon_ok(answer, team):
    return answer == (200, {**LOCAL, "thread_id": team})


def test_a_team_the_coordinator_refuses_never_shows(ws):
    status, body = ws.call("POST", "/api/teams", {"title": "Empty", "members": []})
    assert (status, body["error"], body["message"]) == (
        503, "unavailable", "team creation did not become visible in the shared store")
    assert ws.event("error")["message"] == "invalid input: a team needs at least one member"
    assert ws.rows("SELECT COUNT(*) FROM threads WHERE kind = '\"team\"'") == [(0,)]


def test_delegations(ws):
    assert ws.call("GET", "/api/delegations?x=1") == (200, {"v": 5, "delegations": []})
    request = {"id": "d-1", "brief": "look into it", "mode": "notify", "reply": "none",
               "assignee": {"agent": {"server": None, "agent": "a1"},
                            "destination": {"server": None, "kind": "direct", "thread_id": ws.direct}}}
    assert ws.call("POST", "/api/delegations", request) == (200, {**LOCAL, "delegation_id": "d-1"})
    made = ws.event("delegation_updated")
    assert (made["id"], made["brief"]) == ("d-1", "look into it")
    status, got = ws.call("GET", "/api/delegations/d-1")
    assert status == 200 and got["delegation"]["id"] == "d-1"
    assert [d["id"] for d in ws.call("GET", "/api/delegations")[1]["delegations"]] == ["d-1"]
    assert ws.rows("SELECT id FROM delegations") == [("d-1",)]

    del request["id"]
    status, ack = ws.call("POST", "/api/delegations", request)
    assert status == 200 and len(ack["delegation_id"]) == 36, "a fresh id"

    assert ws.call("POST", "/api/delegations/unknown/cancel") == (200, {**LOCAL, "delegation_id": "unknown"})
    assert "unknown" in ws.event("error")["message"]

    remote = dict(request, origin={"kind": "person", "source": "chat", "reference": None, "quote": None,
                                   "server": "far"},
                  assignee={"agent": {"server": "other", "agent": "a1"}, "destination": request["assignee"]["destination"]})
    ghost = dict(request, assignee={"agent": {"server": None, "agent": "ghost"},
                                    "destination": request["assignee"]["destination"]})
    # The two delegations run their turns in the background; the refusals
    # below must change nothing, so the store has to be still first.
    for made_id in ("d-1", ack["delegation_id"]):
        assert ws.call("POST", f"/api/delegations/{made_id}/cancel")[0] == 200
    open_states = ("queued", "running", "needs_input", "waiting", "resume")
    deadline = time.monotonic() + 30
    while (any(json.loads(s) in open_states for (s,) in ws.rows("SELECT status FROM delegations"))
           or ws.rows("SELECT id FROM turns WHERE ended_at_ms IS NULL")):
        assert time.monotonic() < deadline, ws.rows("SELECT id, status FROM delegations")
        time.sleep(0.05)
    # A turn's end is stored just before the delegation's last event: a
    # command queued behind it in the coordinator comes after both.
    assert ws.call("POST", "/api/delegations/barrier/cancel")[0] == 200
    ws.event("error", lambda e: "barrier" in e.get("message", ""))
    ws.refuse([
        ("GET", "/api/delegations/nope", None, 404, "not_found", "no such delegation"),
        ("POST", "/api/delegations", {"brief": "b"}, 400, "bad_request", "failed to deserialize the JSON body into the target type: missing field `assignee`"),
        ("POST", "/api/delegations", remote, 400, "remote_unsupported", "remote target unsupported: far"),
        ("POST", "/api/delegations", dict(remote, origin=None), 400, "remote_unsupported",
         "remote target unsupported: @a1@other"),
        ("POST", "/api/delegations", ghost, 400, "unknown_agent", "unknown agent ghost"),
    ])


def test_folders(ws):
    path = "/api/agents/a1/folders"
    status, body = ws.call("POST", path, {"name": "  Work ", "emoji": " 💼 "})
    assert status == 200, body
    work = body["folders"][0]["id"]
    assert body == {"v": 5, "agent_id": "a1",
                    "folders": [{"id": work, "agent_id": "a1", "name": "Work", "emoji": "💼", "position": 0}]}
    assert ws.event("folders_changed")["folders"] == body["folders"]
    status, body = ws.call("POST", path, {"name": "Home"})
    home = body["folders"][1]["id"]

    filed = ws.call("PATCH", f"/api/threads/{ws.direct}", {"folder_id": work})
    assert filed[0] == 200, filed
    ws.event("thread_updated")

    status, body = ws.call("PATCH", f"/api/folders/{work}", {"name": "WORK", "emoji": "  "})
    assert status == 200 and body["folders"][0]["name"] == "WORK" and body["folders"][0]["emoji"] is None
    status, body = ws.call("PUT", f"{path}/order", {"folder_ids": [home, work]})
    assert [f["id"] for f in body["folders"]] == [home, work]
    assert ws.rows("SELECT id, position FROM thread_folders ORDER BY position") == [(home, 0), (work, 1)]

    ws.refuse([
        ("POST", "/api/agents/ghost/folders", {"name": "x"}, 404, "not_found", "no such agent"),
        ("POST", path, {"name": " "}, 400, "folder_name_empty", "folder name must not be empty"),
        ("POST", path, {"name": "n" * 61}, 400, "folder_name_too_long", "folder name must be at most 60 characters"),
        ("POST", path, {"name": "x", "emoji": "e" * 17}, 400, "folder_emoji_too_long",
         "folder emoji must be at most 16 characters"),
        ("POST", path, {"name": "home"}, 400, "folder_name_duplicate", 'agent a1 already has a folder named "home"'),
        ("POST", path, {}, 400, "bad_request", "failed to deserialize the JSON body into the target type: missing field `name`"),
        ("PATCH", "/api/folders/nope", {}, 404, "folder_not_found", "no such folder"),
        ("PUT", f"{path}/order", {"folder_ids": [home]}, 400, "folder_order_incomplete",
         f'reorder must list exactly the folders of agent a1 (missing ["{work}"], unexpected [])'),
        ("DELETE", "/api/folders/nope", None, 404, "folder_not_found", "no such folder"),
    ])

    status, body = ws.call("DELETE", f"/api/folders/{work}")
    assert (status, body) == (200, {"v": 5, "agent_id": "a1", "folder_id": work,
                                    "folders": [{"id": home, "agent_id": "a1", "name": "Home", "emoji": None,
                                                 "position": 0}],
                                    "unfiled_thread_ids": [ws.direct]})
    assert ws.rows("SELECT folder_id FROM threads WHERE id = ?", ws.direct) == [(None,)]


def test_agents(ws):
    status, body = ws.call("PATCH", "/api/agents/a1", {"name": " ann ", "pinned": True})
    assert status == 200, body
    assert (body["agent"]["name"], body["agent"]["pinned"]) == ("ann", True), "its own name in another case"
    assert ws.event("agent_updated")["name"] == "ann"

    status, body = ws.call("POST", "/api/agents/a2/duplicate")
    assert status == 200 and body["agent"]["name"] == "Bob copy"
    copy = body["agent"]["id"]
    status, body = ws.call("POST", "/api/agents/a2/duplicate")
    assert body["agent"]["name"] == "Bob copy 2"
    assert ws.rows("SELECT name FROM agents WHERE id = ?", copy) == [("Bob copy",)]

    # Archive all but one, then the last one cannot go.
    for a in ("a2", copy, body["agent"]["id"]):
        assert ws.call("PATCH", f"/api/agents/{a}", {"archived": True})[0] == 200
    team = ws.team("Pair", ("a2",))
    ws.event("thread_created")
    ws.refuse([
        ("PATCH", "/api/agents/ghost", {}, 404, "agent_not_found", "no such agent"),
        ("PATCH", "/api/agents/a1", {"archived": True}, 409, "last_visible_agent",
         "the last visible agent cannot be archived"),
        ("PATCH", "/api/agents/a1", {"name": "BOB"}, 400, "agent_name_duplicate",
         'an agent named "BOB" already exists; agent names must be unique'),
        ("PATCH", "/api/agents/a1", {"name": "n" * 61}, 400, "agent_name_too_long",
         "agent name must be at most 60 characters"),
        # A fake agent does not take a Codex configuration (which would run `sh`).
        ("PATCH", "/api/agents/a1", {"config": {"kind": "codex", "cwd": "/tmp", "command": "sh"}}, 400,
         "invalid_agent", "agent configuration does not match its kind"),
        ("POST", "/api/agents/ghost/duplicate", None, 404, "agent_not_found", "no such agent"),
        ("DELETE", "/api/agents/a2", None, 409, "last_team_member",
         f'agent is the last member of team(s) ["{team}"]; delete or add a member first'),
    ])
    assert ws.call("PATCH", "/api/agents/a2", {"archived": True})[0] == 200, "already archived passes"

    status, body = ws.call("DELETE", "/api/agents/a1")
    assert (status, body) == (200, {"v": 5, "agent_id": "a1", "thread_ids": [ws.direct], "team_ids": []})
    deleted = ws.event("agent_deleted")
    assert (deleted["agent_id"], deleted["thread_ids"]) == ("a1", [ws.direct])
    assert ws.rows("SELECT COUNT(*) FROM agents WHERE id = 'a1'") == [(0,)]
    assert ws.rows("SELECT COUNT(*) FROM threads WHERE id = ?", ws.direct) == [(0,)]
