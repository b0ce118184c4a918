"""The event stream: a conversation with the fake agent, resuming by last
event id, resync notices and heartbeats, and streams their clients close."""

import os
import shutil
import struct
import subprocess
import time

import pytest

from test_connections import bearer, open_stream, paired_token
from vize import TIMEOUT, Daemon, event_type

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

AGENT = {"id": "a1", "name": "Echo", "kind": "fake", "config": {"kind": "fake", "profile": "default"}}


def create_thread(daemon, stream):
    assert daemon.command({"type": "create_agent", "record": AGENT})[0] == 200
    assert daemon.command({"type": "create_direct_thread", "agent_id": "a1", "title": "chat"})[0] == 200
    created = stream.until(lambda e: event_type(e) == "thread_created")[-1]
    return created["json"]["event"]["id"]


def send(daemon, thread_id, body):
    msg = {"type": "send_user_message", "thread_id": thread_id, "body": body, "mentions": [], "all": False}
    assert daemon.command(msg) == (200, {"v": 5, "ok": True, "user_id": "local"})


def test_a_message_to_the_fake_agent_streams_its_turn_in_order(daemon):
    stream = daemon.events()
    assert stream.status == 200
    assert stream.headers["content-type"] == "text/event-stream"
    assert stream.headers["cache-control"] == "no-cache"
    first = stream.next_event()
    assert (first["event"], event_type(first)) == ("core", "snapshot"), "the coordinator's start-up snapshot"
    server_id = daemon.json("GET", "/api/health")[1]["server_id"]

    thread_id = create_thread(daemon, stream)
    send(daemon, thread_id, "hello there")
    events = stream.until(lambda e: event_type(e) == "turn_terminal")
    kinds = [event_type(e) for e in events]
    assert kinds[0] == "message_appended"
    assert events[0]["json"]["event"]["body"] == "hello there"
    assert kinds.index("turn_started") < kinds.index("turn_thought") < kinds.index("turn_delta")
    deltas = "".join(e["json"]["event"]["text"] for e in events if event_type(e) == "turn_delta")
    assert deltas == "Echo: hello there"
    ids = [int(e["id"]) for e in events]
    assert ids == list(range(ids[0], ids[0] + len(ids))), "numbered one by one, in order"
    for e in events:
        assert e["json"]["v"] == 5 and e["json"]["server_id"] == server_id and e["json"]["seq"] == int(e["id"])
    stream.close()


def test_resuming_by_last_event_id_loses_nothing(daemon):
    stream = daemon.events()
    thread_id = create_thread(daemon, stream)
    send(daemon, thread_id, "one two")
    everything = stream.until(lambda e: event_type(e) == "turn_terminal")
    stream.close()

    # Header, then the query forms; a header that is not a number is ignored.
    cut = int(everything[2]["id"])
    for last, query in [(cut, ""), ("letters", f"?last_event_id={cut}"), (None, f"?lastEventId={cut}"),
                        (f" +{cut} ", "?last_event_id=1")]:
        resumed = daemon.events(last_event_id=last, query=query)
        got = [resumed.next_event() for _ in everything[3:]]
        assert [e["id"] for e in got] == [e["id"] for e in everything[3:]], (last, query)
        assert [e["data"] for e in got] == [e["data"] for e in everything[3:]]
        resumed.close()


def test_unreadable_query_is_a_plain_400(daemon):
    status, headers, body = daemon.request("GET", "/api/events?last_event_id=abc")
    assert status == 400
    assert headers["content-type"].startswith("text/plain")
    status, _, _ = daemon.request("GET", "/api/events?last_event_id=1&last_event_id=2")
    assert status == 400


def test_resync_when_the_ring_no_longer_reaches_or_the_client_is_ahead(start):
    daemon = start("--ring-size", "4")
    # A command is answered before it takes effect: each one's event is
    # awaited, so that the ring has moved on by six when the next stream
    # opens (a stream that opens while the ring still moves can be overtaken
    # and get a resync instead).
    watcher = daemon.events()
    assert watcher.next_event()["json"]["event"]["type"] == "snapshot"
    for _ in range(6):
        assert daemon.command({"type": "create_direct_thread", "agent_id": "nobody", "title": "x"})[0] == 200
        assert watcher.next_event()["json"]["event"]["type"] == "error"
    watcher.close()
    stream = daemon.events()
    ring = [stream.next_event() for _ in range(4)]
    newest = int(ring[-1]["id"])
    assert [int(e["id"]) for e in ring] == list(range(newest - 3, newest + 1)), "the ring keeps the newest 4"
    stream.close()

    stream = daemon.events(last_event_id=newest - 6)
    resync = stream.next_event()
    assert resync["event"] == "resync" and "id" not in resync
    assert resync["json"] == {"v": 5, "reason": "replay_overflow", "requested_after": newest - 6,
                              "oldest_available": newest - 3, "next_seq": newest + 1,
                              "action": "refetch_snapshot"}
    daemon.command({"type": "create_direct_thread", "agent_id": "nobody", "title": "x"})
    assert int(stream.next_event()["id"]) == newest + 1, "live events follow"
    stream.close()

    stream = daemon.events(last_event_id=newest + 50)
    resync = stream.next_event()
    assert resync["json"]["reason"] == "client_ahead_of_server"
    assert resync["json"]["requested_after"] == newest + 50
    stream.close()


def test_an_id_from_a_previous_run_gets_a_resync(tmp_path, start):
    first = start(data_dir=tmp_path / "d")
    stream = first.events()
    old = int(stream.next_event()["id"])
    stream.close()
    assert first.stop()[0] == 0
    second = start(data_dir=tmp_path / "d")
    stream = second.events(last_event_id=old)
    resync = stream.next_event()
    assert resync["json"]["reason"] == "replay_overflow"
    assert resync["json"]["requested_after"] == old
    assert resync["json"]["next_seq"] > 4294967296


def test_idle_streams_get_heartbeats(start):
    daemon = start("--heartbeat-secs", "1")
    stream = daemon.events()
    assert event_type(stream.next()) == "snapshot"
    assert stream.next() == {"comment": "hb"}
    assert stream.next() == {"comment": "hb"}
    stream.close()


def test_many_streams_get_every_event_once_in_order(daemon):
    """Every open stream gets the same events, each once, numbered one by
    one, whether its client reads along or only after the burst."""
    reading = [daemon.events() for _ in range(24)]
    for stream in reading:
        assert event_type(stream.next_event()) == "snapshot"
    late = daemon.events()  # read only after the burst
    bursts = 30
    for _ in range(bursts):
        refused = {"type": "create_direct_thread", "agent_id": "nobody", "title": "x"}
        assert daemon.command(refused)[0] == 200  # refused with one "error" event
    seen = []
    for stream in reading:
        seen.append([(e["id"], e["data"]) for e in (stream.next_event() for _ in range(bursts))])
    assert event_type(late.next_event()) == "snapshot"
    seen.append([(e["id"], e["data"]) for e in (late.next_event() for _ in range(bursts))])
    ids = [int(i) for i, _ in seen[0]]
    assert ids == list(range(ids[0], ids[0] + bursts)), "numbered one by one, none missing or repeated"
    assert all(s == seen[0] for s in seen), "every stream got the very same events"
    for stream in reading + [late]:
        stream.close()


def test_after_a_restart_snapshots_and_replies_reach_the_stored_history(tmp_path, start):
    first = start(data_dir=tmp_path / "d")
    stream = first.events()
    thread_id = create_thread(first, stream)
    send(first, thread_id, "before the restart")
    events = stream.until(lambda e: event_type(e) == "turn_terminal")
    asked = next(e for e in events if event_type(e) == "message_appended")["json"]["event"]["id"]
    stream.close()
    assert first.stop()[0] == 0

    second = start(data_dir=tmp_path / "d")
    stream = second.events()
    started = stream.next_event()["json"]["event"]
    assert started["type"] == "snapshot"
    stored = second.json("GET", "/api/snapshot")[1]["snapshot"]
    assert started["messages"] == stored["messages"] and started["turns"] == stored["turns"]
    assert [m["body"] for m in started["messages"]] == ["before the restart", "Echo: before the restart"]
    assert [t["state"] for t in started["turns"]] == ["completed"]

    # A reply to a message of the previous run is taken; the coordinator
    # finds it by its id.
    msg = {"type": "send_user_message", "thread_id": thread_id, "body": "and after", "mentions": [], "all": False,
           "reply_to_id": asked}
    assert second.command(msg)[0] == 200
    events = stream.until(lambda e: event_type(e) in ("turn_terminal", "error"))
    assert event_type(events[-1]) == "turn_terminal", events[-1]
    appended = [e["json"]["event"] for e in events if event_type(e) == "message_appended"]
    assert appended[0]["reply_to_id"] == asked

    assert second.command({"type": "refresh"})[0] == 200
    refreshed = stream.until(lambda e: event_type(e) == "snapshot")[-1]["json"]["event"]
    stored = second.json("GET", "/api/snapshot")[1]["snapshot"]
    assert refreshed["messages"] == stored["messages"] and refreshed["turns"] == stored["turns"]
    assert len(refreshed["messages"]) == 4 and len(refreshed["turns"]) == 2
    stream.close()


def _socket_count(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:  # closed meanwhile
            pass
    return count


def _wait_for_sockets(pid, predicate, what):
    deadline = time.monotonic() + TIMEOUT
    while not predicate(_socket_count(pid)):
        assert time.monotonic() < deadline, f"{what}: the daemon holds {_socket_count(pid)} sockets"
        time.sleep(0.01)


def _read_until(sock, ending, what):
    got = b""
    while not got.endswith(ending):
        chunk = sock.recv(65536)
        assert chunk, f"{what}: the stream ended after {got[-200:]!r}"
        got += chunk
    return got


@pytest.mark.parametrize("end", ["client closes", "session revoked"])
def test_streams_that_end_throw_nothing(tmp_path, end):
    """The end of an event stream is a normal path: the daemon throws no
    exception for it, whether its client closes it or its session is
    revoked (each ends a stream that waits on the hub for its next event).
    Counted as bench/daemon/health_cost.py counts (its preloaded call
    counter: every __cxa_throw and every unwinding started), built without
    its malloc counting so that it also loads into a sanitizer build."""
    if shutil.which("cc") is None:
        pytest.skip("needs a C compiler for the call counter")
    counter = str(tmp_path / "call_counter.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-DCOUNT_THROWS_ONLY", "-o", counter,
                    os.path.join(TOP, "bench", "daemon", "call_counter.c"), "-ldl"], check=True)
    counts = str(tmp_path / "counts")
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    env = dict(os.environ, LD_PRELOAD=counter, COUNT_FILE=counts, ASAN_OPTIONS=asan)
    revoke = end == "session revoked"
    d = Daemon(tmp_path / "data", *(["--auth", "on"] if revoke else []), env=env)

    def throws():
        with open(counts, "rb") as f:
            return struct.unpack("<3Q", f.read(24))[1:]  # __cxa_throw, unwindings

    streams = []
    try:
        idle = _socket_count(d.proc.pid)
        token = paired_token(d) if revoke else None
        for _ in range(100):
            if revoke:
                stream = open_stream(d, token)
                # Its first event (the start-up snapshot) read, the stream
                # waits on the hub for more.
                _read_until(stream, b"\n\n\r\n", "the snapshot")
            else:
                stream = d.events()
                assert stream.status == 200
                assert event_type(stream.next_event()) == "snapshot"
            streams.append(stream)
        before = throws()
        if revoke:
            assert d.json("POST", "/api/auth/logout", None, bearer(token))[0] == 200
            for stream in streams:
                _read_until(stream, b"0\r\n\r\n", "the last chunk")
        else:
            for stream in streams:
                stream.close()
            _wait_for_sockets(d.proc.pid, lambda n: n <= idle, "every stream ended")
        assert d.json("GET", "/api/health")[0] == 200, "the daemon serves on"
        after = throws()
        assert after == before, f"(throws, unwindings) went from {before} to {after} for 100 streams"
        code, lines = d.stop()
        assert code == 0, lines
    finally:
        for stream in streams:
            stream.close()
        d.kill()
