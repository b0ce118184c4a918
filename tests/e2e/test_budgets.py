"""What many clients can make the daemon hold: one large snapshot read
slowly by many clients, and request bodies announced by clients without
credentials or sent with event streams. Raw sockets on loopback; every wait
is for an event (an answer's first byte or head) with a generous bound;
memory is read from the daemon's /proc and compared with a generous
multiple."""

import os
import socket

from test_connections import BOUND, answered, bearer, paired_token
from vize import event_type, quarantine_free_env, status_kib

MIB = 1024 * 1024
# As small as the body budget may be: the largest body a route takes (an
# attachment upload's, 64 MiB).
BUDGET = 64 * MIB
# The allowance of bodies announced without credentials, by default.
STRANGERS_ALLOWANCE = 1 * MIB
# The body limit of pairing.
PAIR_LIMIT = 8 * 1024


def connect(daemon, receive_buffer=None, source=None):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(BOUND)
    if source:
        s.bind((source, 0))
    s.connect((daemon.host, daemon.port))
    return s


def head_of(method, path, fields=None, length=None):
    head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in (fields or {}).items())
    if length is not None:
        head += f"Content-Length: {length}\r\n"
    return (head + "\r\n").encode()


def announced(daemon, method, path, length, fields=None, source=None):
    """A connection (from the loopback address `source`, if given) that sent
    a head announcing `length` bytes of body (with Expect: 100-continue) and
    none of them."""
    s = connect(daemon, source=source)
    s.sendall(head_of(method, path, {**(fields or {}), "Expect": "100-continue"}, length))
    return s


def status_of(head):
    return int(head.split(" ", 2)[1]) if head.startswith("HTTP/1.1 ") else 0


def test_slow_readers_of_one_large_snapshot_cost_about_one_rendering(start):
    d = start("--auth", "off", env=quarantine_free_env())
    stream = d.events()
    # 18 agents with names of 1 MiB: an 18 MiB snapshot. Commands apply in
    # order: once a thread of the last agent is created, every agent is in.
    for i in range(18):
        agent = {"id": f"agent{i:02d}", "name": f"{i:02d}" + "n" * MIB, "kind": "fake",
                 "config": {"kind": "fake", "profile": "default"}}
        assert d.command({"type": "create_agent", "record": agent})[0] == 200
    assert d.command({"type": "create_direct_thread", "agent_id": "agent17", "title": "last"})[0] == 200
    stream.until(lambda e: event_type(e) == "thread_created")
    stream.close()
    status, _, body = d.request("GET", "/api/snapshot")
    assert status == 200
    size = len(body)
    assert size > 18 * MIB, size
    del body
    before = status_kib(d.proc.pid) * 1024

    # 30 clients ask at once, then each takes the first byte of its answer
    # and nothing more: every answer is being written.
    readers = [connect(d, receive_buffer=4096) for _ in range(30)]
    for s in readers:
        s.sendall(head_of("GET", "/api/snapshot"))
    for s in readers:
        assert s.recv(1) == b"H"
    grown = status_kib(d.proc.pid) * 1024 - before
    for s in readers:
        s.close()
    # The answers share their rendering (at most two or three of them, as
    # the requests fell on the renderings under way); a copy each would be
    # thirty snapshots.
    assert grown < 5 * size, f"30 slow readers of a {size >> 20} MiB snapshot: +{grown >> 20} MiB"
    assert d.json("GET", "/api/health")[0] == 200


def budget_env():
    # A body read never ends by its deadlines here: only the answers decide.
    return dict(os.environ, JOV_HTTP_BODY_BUDGET_BYTES=str(BUDGET), JOV_HTTP_BODY_STALL_MS="600000",
                JOV_HTTP_BODY_TIMEOUT_MS="600000")


def command_of(size):
    """A refresh command padded with blanks to `size` bytes."""
    text = b'{"v":5,"user_id":"","command":{"type":"refresh"}}'
    return text + b" " * (size - len(text))


def paired_command(daemon, token, size):
    status, _, body = daemon.request("POST", "/api/command", command_of(size),
                                     {**bearer(token), "Content-Type": "application/json"})
    return status, body


def test_strangers_announcing_bodies_never_starve_a_paired_client(start):
    d = start("--auth", "on", env=budget_env())
    token = paired_token(d)

    # Strangers announce bodies and send none of them: 80 to a public route
    # that takes no body, announcing the largest body a route takes by
    # default (together more than the whole budget), and more to pairing,
    # which takes one, than their allowance holds, from eight addresses (one
    # address holds at most an eighth of it). Each has had an answer's head
    # (100 Continue when its body's room was taken).
    no_body = [announced(d, method, "/api/health", 2 * MIB) for method in ("GET", "HEAD") for _ in range(40)]
    fit = STRANGERS_ALLOWANCE // PAIR_LIMIT
    pairing = [announced(d, "POST", "/api/auth/pair", PAIR_LIMIT, {"Content-Type": "application/json"},
                         source=f"127.0.0.{10 + i % 8}")
               for i in range(fit + 12)]
    heads = answered(no_body + pairing, len(no_body) + len(pairing))

    # Meanwhile the paired client's command has the whole budget.
    status, body = paired_command(d, token, 1 * MIB)
    assert status == 200, body

    # The route that takes no body answered from the head and held nothing;
    # pairing's strangers held their own allowance and no more, and past it
    # were answered 503 from the head.
    assert {status_of(heads[s]) for s in no_body} == {200}, {heads[s] for s in no_body}
    statuses = sorted(status_of(heads[s]) for s in pairing)
    assert statuses == [100] * fit + [503] * 12, statuses
    for s in no_body + pairing:
        s.close()


def test_streams_opened_with_bodies_take_no_budget(start):
    d = start("--auth", "on", env=budget_env())
    token = paired_token(d)
    # An upload announced and admitted (its 100 Continue came) leaves 20,000
    # bytes of the budget.
    upload = announced(d, "POST", "/api/threads/t1/attachments", BUDGET - 20000,
                       {**bearer(token), "Content-Type": "application/json"})
    assert answered([upload], 1)[upload].startswith("HTTP/1.1 100 "), "the upload was admitted"

    # Two event streams opened with 8,000-byte bodies: open, and the first
    # event comes.
    streams = []
    for _ in range(2):
        s = connect(d)
        s.sendall(head_of("GET", "/api/events", bearer(token), 8000) + b"x" * 8000)
        got = b""
        while b"event: " not in got:
            chunk = s.recv(4096)
            assert chunk, got
            got += chunk
        assert got.startswith(b"HTTP/1.1 200 "), got
        streams.append(s)

    # A 6,000-byte command fits in what the upload left.
    status, body = paired_command(d, token, 6000)
    assert status == 200, body
    for s in streams + [upload]:
        s.close()
