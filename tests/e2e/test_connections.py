"""How connections end when their clients misbehave: an event stream whose
client stops reading after its session is revoked or the daemon stops, a
request refused from its head with its body still to come, many connections
holding bodies, a client that never reads its answer and a body trickled a
byte at a time. Raw sockets on loopback; every wait is for an event (a line
of the daemon's, the connection's end, the process's exit) with a generous
bound, never a sleep."""

import json
import queue
import os
import re
import signal
import socket
import threading
import time

import pytest

from vize import TIMEOUT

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
