"""How connections end when their clients misbehave: an event stream whose
client stops reading after its session is revoked or the daemon stops, a
request refused from its head with its body still to come, many connections
holding bodies, a client that never reads its answer and a body trickled a
byte at a time. Raw sockets on loopback; every wait is for an event (a line
of the daemon's, the connection's end, the process's exit) with a generous
bound, never a sleep."""

import json
import queue
import select
import os
import re
import signal
import socket
import threading
import time

import pytest

from vize import TIMEOUT, status_kib

STALL_MS = 1500
# The bound on waits for things the daemon does within STALL_MS: generous,
# for a loaded machine and the sanitizers; never a measure of speed.
BOUND = 60.0
CODE_LINE = re.compile(r"PAIRING CODE: (\S{14})")


def first_code(daemon):
    while True:
        line = daemon.next_line()
        assert line is not None, daemon.seen
        m = CODE_LINE.search(line)
        if m:
            return m.group(1)


def paired_token(daemon):
    code = first_code(daemon)
    status, answer = daemon.json("POST", "/api/auth/pair", {"code": code})
    assert status == 200, answer
    return answer["bearer_token"]


def bearer(token):
    return {"Authorization": "Bearer " + token}


def wait_line_containing(daemon, text, timeout=BOUND):
    """Reads the daemon's standard error until a line contains `text`
    (lines already read count too)."""
    for line in daemon.seen:
        if text in line:
            return line
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no line with {text!r} within {timeout}s: {daemon.seen[-20:]!r}")
        try:
            line = daemon.next_line(left)
        except queue.Empty:
            continue
        if line is None:
            raise AssertionError(f"stderr ended before {text!r}: {daemon.seen[-20:]!r}")
        if text in line:
            return line


def open_stream(daemon, token):
    """GET /api/events on a socket with a small receive buffer; the answer's
    head is read, nothing more."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(TIMEOUT)
    s.connect((daemon.host, daemon.port))
    s.sendall(f"GET /api/events HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 200 "), head
    return s


class Trickle:
    """Reads a socket slowly, 1 KiB every 50 ms, until stopped: the stream's
    writes keep moving (so its stall deadline never passes) but fall ever
    further behind."""

    def __init__(self, sock):
        self.sock = sock
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.wait(0.05):
            try:
                if not self.sock.recv(1024):
                    return
            except OSError:
                return

    def stop(self):
        self.stopped.set()
        self.thread.join(TIMEOUT)


def fill_with_snapshots(daemon, token):
    """60 agents make every snapshot event large (12 KB); 800 refreshes
    publish ten megabytes of them, far more than the socket buffers hold."""
    for i in range(60):
        agent = {"id": f"agent{i:03d}", "name": f"Echo {i}", "kind": "fake",
                 "config": {"kind": "fake", "profile": "default"}}
        body = {"v": 5, "user_id": "", "command": {"type": "create_agent", "record": agent}}
        assert daemon.json("POST", "/api/command", body, bearer(token))[0] == 200
    refresh = {"v": 5, "user_id": "", "command": {"type": "refresh"}}
    conn = daemon.connect()
    try:
        for _ in range(800):
            conn.request("POST", "/api/command", body=json.dumps(refresh).encode(),
                         headers={**bearer(token), "Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            assert resp.status == 200
    finally:
        conn.close()


def stuck_revoked_stream(start, *args):
    """A daemon with an event stream that is far behind when its session is
    logged out, and whose client then stops reading: (daemon, socket)."""
    env = dict(os.environ, JOV_STREAM_STALL_MS=str(STALL_MS))
    d = start("--auth", "on", "--heartbeat-secs", "0", *args, env=env)
    token = paired_token(d)
    s = open_stream(d, token)
    reader = Trickle(s)
    fill_with_snapshots(d, token)
    assert d.json("POST", "/api/auth/logout", None, bearer(token))[0] == 200
    reader.stop()
    return d, s


def read_to_end(s):
    s.settimeout(BOUND)
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return got
        if not chunk:
            return got
        got += chunk


def test_a_revoked_stream_whose_client_stopped_reading_is_closed(start):
    d, s = stuck_revoked_stream(start)
    port = s.getsockname()[1]
    # The stream's end was decided at the logout; its last write then moved
    # nothing for the stall limit, and the daemon closed the connection.
    wait_line_containing(d, f"event stream to 127.0.0.1:{port} closed")
    rest = read_to_end(s)
    assert not rest.endswith(b"0\r\n\r\n"), "closed mid-write, without the last chunk"
    s.close()
    assert d.json("GET", "/api/health")[0] == 200


def test_sigterm_is_not_held_by_a_stream_whose_client_stopped_reading(start):
    # A grace far longer than any wait here: only closing the stuck stream
    # lets the daemon exit in time.
    d, s = stuck_revoked_stream(start, "--shutdown-grace-secs", "600")
    d.signal(signal.SIGTERM)
    code = d.proc.wait(timeout=BOUND)
    assert code == 0
    s.close()


# --- refused from the head ---------------------------------------------------

ALLOWED = "http://localhost:5173"
REFUSED = "https://evil.example"
BIG = 1024 * 1024


def head_only(daemon, method, path, fields):
    """Sends a request head announcing a 1 MiB body (with Expect:
    100-continue) and never its body; returns the answer's head and the
    connection, or fails when no answer comes."""
    s = socket.create_connection((daemon.host, daemon.port), timeout=BOUND)
    head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items())
    head += f"Content-Length: {BIG}\r\nExpect: 100-continue\r\n\r\n"
    s.sendall(head.encode())
    got = b""
    try:
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        raise AssertionError(f"{method} {path}: no answer without the body: {got!r}")
    return got.split(b"\r\n\r\n")[0].decode(), s


# (auth on?, method, path, extra fields, status): every class of request that
# is answered without its body.
REFUSED_FROM_THE_HEAD = [
    (True, "OPTIONS", "/api/command", {"Origin": ALLOWED, "Access-Control-Request-Method": "POST"}, 200),
    (True, "PUT", "/api/command", {}, 405),
    (True, "POST", "/api/nowhere", {}, 404),
    (True, "GET", "/api/events", {}, 401),
    (True, "GET", "/api/events?ticket=made-up", {}, 401),
    (True, "POST", "/api/command", {}, 401),
    (True, "POST", "/api/local/pairing-code", {"x-jov-local-token": "wrong"}, 403),
    (False, "POST", "/api/command", {"Origin": REFUSED}, 403),
    (False, "POST", "/api/command", {"Host": "rebound.evil.example"}, 403),
    (False, "POST", "/api/threads/t1/attachments", {"Origin": REFUSED}, 403),
    (False, "POST", "/api/nowhere", {"Host": "rebound.evil.example"}, 403),
]


@pytest.mark.parametrize("auth", [True, False], ids=["auth-on", "auth-off"])
def test_requests_refused_from_the_head_never_have_their_body_read(start, auth):
    # A body read would wait for ever: the stall deadline is far away.
    env = dict(os.environ, JOV_HTTP_BODY_STALL_MS="600000", JOV_HTTP_BODY_TIMEOUT_MS="600000")
    d = start("--auth", "on" if auth else "off", env=env)
    for on, method, path, fields, status in REFUSED_FROM_THE_HEAD:
        if on != auth:
            continue
        fields = {"Host": "localhost", **fields}
        head, s = head_only(d, method, path, fields)
        with s:
            lines = head.split("\r\n")
            assert lines[0].startswith(f"HTTP/1.1 {status} "), (method, path, head)
            assert "100 Continue" not in head, (method, path, head)
            assert "connection: close" in head.lower(), (method, path, head)
    assert d.json("GET", "/api/health")[0] == 200


# --- memory no number of connections can exceed ------------------------------


def almost_whole_body(daemon, path, length, fields=None):
    """A connection that sent a head announcing `length` bytes and all of
    them but the last (as far as the daemon takes them)."""
    s = socket.create_connection((daemon.host, daemon.port), timeout=BOUND)
    head = f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in (fields or {}).items())
    s.sendall((head + f"Content-Length: {length}\r\n\r\n").encode())
    s.setblocking(False)
    body = memoryview(b" " * (length - 1))
    try:
        while body:
            body = body[s.send(body):]
    except (BlockingIOError, ConnectionResetError, BrokenPipeError):
        pass
    s.setblocking(True)
    s.settimeout(BOUND)
    return s


def answer_head(s):
    """The head of the answer on `s`; fails when none comes within BOUND."""
    got = b""
    while b"\r\n\r\n" not in got:
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            raise AssertionError(f"no answer: {got!r}")
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
    return got.split(b"\r\n\r\n")[0].decode()


def answered(socks, count, timeout=BOUND):
    """Waits until `count` of `socks` have an answer's head: {socket: head}."""
    heads = {}
    partial = {s: b"" for s in socks}
    deadline = time.monotonic() + timeout
    while len(heads) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"only {len(heads)} of {count} answered")
        ready, _, _ = select.select([s for s in socks if s not in heads], [], [], left)
        for s in ready:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                chunk = b""
            partial[s] += chunk
            if b"\r\n\r\n" in partial[s] or not chunk:
                heads[s] = partial[s].split(b"\r\n\r\n")[0].decode()
    return heads


def allowance(connections):
    """What a connection costs by itself (its socket, task and buffers, under
    the sanitizers too): far less than the bodies it might hold."""
    return len(connections) * 256 * 1024


def test_bodies_held_at_once_stay_within_the_budget(start, tmp_path):
    budget = 64 * 1024 * 1024  # the least the daemon takes: the largest body a route takes
    env = dict(os.environ, JOV_HTTP_BODY_BUDGET_BYTES=str(budget), JOV_HTTP_BODY_STALL_MS="600000",
               JOV_HTTP_BODY_TIMEOUT_MS="600000")
    # Public pairing with bodies far beyond what it needs: refused from the
    # head (the route takes a few KiB), whatever their number.
    secured = start("--auth", "on", env=env, data_dir=tmp_path / "secured")
    before = status_kib(secured.proc.pid) * 1024
    held = [almost_whole_body(secured, "/api/auth/pair", 2 * 1024 * 1024) for _ in range(200)]
    heads = answered(held, len(held))
    assert all(h.startswith("HTTP/1.1 400 ") for h in heads.values()), set(heads.values())
    assert status_kib(secured.proc.pid) * 1024 - before < budget + allowance(held)
    assert secured.json("GET", "/api/health")[0] == 200
    for s in held:
        s.close()

    # A route that reads large bodies: 32 bodies of 2 MiB (its limit) fill
    # the budget and wait for their last byte; every other request is
    # answered 503 from its head.
    open_ = start("--auth", "off", env=env, data_dir=tmp_path / "open")
    before = status_kib(open_.proc.pid) * 1024
    held = [almost_whole_body(open_, "/api/command", 2 * 1024 * 1024) for _ in range(100)]
    heads = answered(held, 100 - 32)
    assert all(h.startswith("HTTP/1.1 503 ") for h in heads.values()), set(heads.values())
    assert open_.json("GET", "/api/health")[0] == 200
    assert status_kib(open_.proc.pid) * 1024 - before < budget + allowance(held)
    # The bodies that fit are read and answered once whole.
    waiting = [s for s in held if s not in heads]
    assert len(waiting) == 32
    for s in waiting:
        s.sendall(b" ")
    assert all(h.startswith("HTTP/1.1 400 ") for h in answered(waiting, 32).values()), "blank JSON"
    for s in held:
        s.close()


# --- deadlines ----------------------------------------------------------------


def test_a_client_that_does_not_read_its_answers_is_closed(start):
    env = dict(os.environ, JOV_HTTP_WRITE_STALL_MS=str(STALL_MS))
    d = start("--auth", "off", env=env)
    for i in range(60):
        agent = {"id": f"agent{i:03d}", "name": f"Echo {i}", "kind": "fake",
                 "config": {"kind": "fake", "profile": "default"}}
        assert d.command({"type": "create_agent", "record": agent})[0] == 200
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect((d.host, d.port))
    # Pipelined snapshots (12 KB each), never read: the answers fill the
    # sockets and a write stops moving.
    one = b"GET /api/snapshot HTTP/1.1\r\nHost: localhost\r\n\r\n"
    s.setblocking(False)
    pending = memoryview(one * 2000)
    try:
        while pending:
            pending = pending[s.send(pending):]
    except (BlockingIOError, ConnectionResetError, BrokenPipeError):
        pass
    port = s.getsockname()[1]
    wait_line_containing(d, f"answer to 127.0.0.1:{port} closed: the client took nothing for {STALL_MS} ms")
    s.close()
    assert d.json("GET", "/api/health")[0] == 200


def test_a_body_trickled_a_byte_at_a_time_is_cut_off(start):
    # Every read moves (the stall deadline is far), but the whole body comes
    # far slower than the minimum rate.
    env = dict(os.environ, JOV_HTTP_BODY_STALL_MS="600000", JOV_HTTP_BODY_TIMEOUT_MS="1000",
               JOV_HTTP_BODY_MIN_RATE="1000")
    d = start("--auth", "off", env=env)
    s = socket.create_connection((d.host, d.port), timeout=BOUND)
    s.sendall(b"POST /api/command HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              b"Content-Length: 100000\r\n\r\n")
    stop = threading.Event()

    def trickle():
        while not stop.wait(0.05):
            try:
                s.send(b" ")
            except OSError:
                return

    sender = threading.Thread(target=trickle, daemon=True)
    sender.start()
    try:
        head = answer_head(s)
    finally:
        stop.set()
        sender.join(TIMEOUT)
    assert head.startswith("HTTP/1.1 408 "), head
    s.close()
    assert d.json("GET", "/api/health")[0] == 200
