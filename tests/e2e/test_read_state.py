"""Read-state routes against the real daemon: the predicted state each route
answers, the state the coordinator then stores, and the refusals."""

import time

import pytest

from vize import Daemon
from workspace_setup import make_agent, make_direct_thread, make_team, send_message, snapshot, wait_for

MAX = 9223372036854775807


@pytest.fixture(scope="module")
def ws(tmp_path_factory):
    d = Daemon(tmp_path_factory.mktemp("read-state") / "data")
    make_agent(d, "rs-agent", "Reader")
    make_agent(d, "rs-lonely", "Lonely")
    talk = make_direct_thread(d, "rs-agent", "talk")
    quiet = make_direct_thread(d, "rs-agent", "quiet")
    team = make_team(d, "Read team", ["rs-agent", "rs-lonely"])
    snap = send_message(d, talk["id"], "hello")
    newest = [m["id"] for m in snap["messages"] if m["thread_id"] == talk["id"]][-1]
    yield {"d": d, "talk": talk["id"], "quiet": quiet["id"], "team": team["id"], "newest": newest}
    d.kill()


def state(user, thread, last=None, unread=False, snoozed=None):
    return {
        "user_id": user,
        "thread_id": thread,
        "last_read_message_id": last,
        "marked_unread": unread,
        "snoozed_until": snoozed,
    }


def stored_state(d, thread):
    """The local user's stored state of the thread, once the coordinator has
    applied the command (from the snapshot's viewer state)."""
    status, body = d.json("GET", "/api/snapshot")
    assert status == 200
    return next((s for s in body["viewer_state"] if s["thread_id"] == thread), None)


def wait_stored(d, thread, want):
    deadline = time.monotonic() + 60
    while stored_state(d, thread) != want:
        assert time.monotonic() < deadline, (stored_state(d, thread), want)
        time.sleep(0.02)


def test_read_unread_and_snoozes_predict_what_is_stored(ws):
    d, talk = ws["d"], ws["talk"]
    steps = [
        # (method, path suffix, body, predicted state)
        ("POST", "unread", None, state("local", talk, None, True, None)),
        ("PUT", "snooze", {"type": "until_activity"}, state("local", talk, None, True, 0)),
        ("POST", "read", None, state("local", talk, ws["newest"], False, 0)),
        ("POST", "unread", None, state("local", talk, ws["newest"], True, 0)),
        ("PUT", "snooze", {"type": "timed", "until_ms": 2**64 - 1}, state("local", talk, ws["newest"], True, MAX)),
        ("PUT", "snooze", {"type": "clear"}, state("local", talk, ws["newest"], True, None)),
    ]
    for method, suffix, body, predicted in steps:
        status, got = d.json(method, f"/api/threads/{talk}/{suffix}", body)
        assert status == 200, (suffix, got)
        assert got == {"v": 5, "user_id": "local", "states": [predicted]}, suffix
        wait_stored(d, talk, predicted)


def test_read_of_a_thread_without_messages(ws):
    d, quiet = ws["d"], ws["quiet"]
    status, got = d.json("POST", f"/api/threads/{quiet}/read")
    assert (status, got) == (200, {"v": 5, "user_id": "local", "states": [state("local", quiet)]})


def test_timed_snooze_must_lie_ahead_of_the_server_clock(ws):
    d, quiet = ws["d"], ws["quiet"]
    ahead = int(time.time() * 1000) + 60_000
    status, got = d.json("PUT", f"/api/threads/{quiet}/snooze", {"type": "timed", "until_ms": ahead})
    assert status == 200, got
    assert got["states"][0]["snoozed_until"] == ahead


def test_agent_read_covers_its_direct_threads_only(ws):
    d = ws["d"]
    status, got = d.json("POST", "/api/agents/rs-agent/read")
    assert status == 200, got
    assert got["agent_id"] == "rs-agent"
    by_thread = {s["thread_id"]: s for s in got["states"]}
    assert set(by_thread) == {ws["talk"], ws["quiet"]}
    assert by_thread[ws["talk"]]["last_read_message_id"] == ws["newest"]
    assert by_thread[ws["talk"]]["marked_unread"] is False
    wait_stored(d, ws["talk"], by_thread[ws["talk"]])

    status, got = d.json("POST", "/api/agents/rs-lonely/read")
    assert (status, got) == (200, {"v": 5, "user_id": "local", "states": [], "agent_id": "rs-lonely"})


REFUSALS = [
    ("POST", "/api/threads/nope/read", None, 404, "not_found", "no such thread"),
    ("POST", "/api/threads/nope/unread", None, 404, "not_found", "no such thread"),
    ("PUT", "/api/threads/nope/snooze", {"type": "clear"}, 404, "not_found", "no such thread"),
    ("POST", "/api/agents/nope/read", None, 404, "not_found", "no such agent"),
    ("PUT", "/api/threads/{talk}/snooze", {"type": "timed", "until_ms": 0}, 400, "invalid_snooze",
     "timed snooze needs an epoch-ms instant; 0 is reserved for until-activity"),
    ("PUT", "/api/threads/{talk}/snooze", {"type": "timed", "until_ms": 5}, 400, "invalid_snooze", None),
    ("PUT", "/api/threads/{talk}/snooze", {"type": "later"}, 400, "bad_request", None),
    ("PUT", "/api/threads/{talk}/snooze", {"type": "timed"}, 400, "bad_request", None),
]


@pytest.mark.parametrize("method,path,body,status,code,message", REFUSALS)
def test_refusals(ws, method, path, body, status, code, message):
    before = snapshot(ws["d"])
    got_status, got = ws["d"].json(method, path.format(talk=ws["talk"]), body)
    assert got_status == status, got
    assert got["error"] == code
    if message is not None:
        assert got["message"] == message
    elif code == "invalid_snooze":
        assert got["message"].startswith("timed snooze instant 5 is not in the future (server now ")
    assert snapshot(ws["d"])["threads"] == before["threads"]


def test_refusals_when_authentication_is_required(tmp_path):
    d = Daemon(tmp_path / "data", "--auth", "on")
    try:
        for method, path, body in [
            ("POST", "/api/threads/t/read", None),
            ("PUT", "/api/threads/t/snooze", b"not json"),
            ("POST", "/api/agents/a/read", None),
        ]:
            status, got = d.json(method, path, body)
            assert status == 401 and got["error"] == "unauthenticated", (path, got)
    finally:
        d.kill()
