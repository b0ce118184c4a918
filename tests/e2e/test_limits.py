"""Connection limits and request deadlines, against a daemon with a small
descriptor limit: silent connections are let go, a connection beyond the cap
is turned away with a 503, and an open event stream survives.

Running the process out of descriptors is not tested here: under UBSan the
vptr check then reports false errors (it probes memory through a pipe)."""

import os
import resource
import socket
import time

from vize import Daemon, event_type

HEADER_MS = 1500


def limited_env(extra=None):
    env = dict(os.environ)
    env["JOV_HTTP_HEADER_TIMEOUT_MS"] = str(HEADER_MS)
    env["JOV_HTTP_BODY_STALL_MS"] = str(HEADER_MS)
    env.update(extra or {})
    return env


def start_limited(tmp_path, descriptors, extra_env=None):
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

    return Daemon(tmp_path / "data", env=limited_env(extra_env), preexec_fn=limit)


def open_silent(daemon, n):
    out = []
    for _ in range(n):
        s = socket.socket()
        s.settimeout(5)
        s.connect((daemon.host, daemon.port))
        out.append(s)
    return out


def answer_of(s, timeout=10.0):
    """What the server sent before it closed the connection (b"" for a
    silent close); None when it was still open after `timeout`."""
    s.settimeout(timeout)
    chunks = []
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    except ConnectionResetError:
        return b"".join(chunks)
    except socket.timeout:
        return None


def health_within(daemon, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if daemon.request("GET", "/api/health")[0] == 200:
                return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def test_silent_connections_beyond_the_cap_get_a_503_and_streams_stay(tmp_path):
    d = start_limited(tmp_path, 256)
    try:
        stream = d.events()
        assert event_type(stream.next_event()) == "snapshot"
        silent = open_silent(d, 300)
        # Every connection ends by itself: at once with a 503 beyond the cap,
        # after the header deadline without a word for the others.
        answers = [answer_of(s) for s in silent]
        for s in silent:
            s.close()
        busy = [a for a in answers if a and a.startswith(b"HTTP/1.1 503 ")]
        # 256 descriptors leave room for 192 connections: the stream and 191
        # silent ones.
        assert len(busy) == 300 - 191, len(busy)
        assert all(b"too many connections" in a for a in busy)
        assert answers.count(b"") == 191, "the others were let go after the header deadline"
        assert health_within(d, 10), "the daemon answers again"
        # A thread for an unknown agent: the coordinator answers with an error event.
        assert d.command({"type": "create_direct_thread", "agent_id": "nobody", "title": "x"})[0] == 200
        assert event_type(stream.next_event()) == "error", "the stream was never dropped"
        stream.close()
        code, lines = d.stop()
        assert code == 0
        assert not [line for line in lines if "accept failed" in line]
    finally:
        d.kill()


def test_a_head_or_body_that_stops_coming_is_cut_off(tmp_path):
    d = Daemon(tmp_path / "data", env=limited_env())
    try:
        for sent, expected in [
            (b"", b""),
            (b"GET /api/health HTTP/1.1\r\nHost: x", b"HTTP/1.1 408 "),
            # (A Host of this machine: another is refused from the head.)
            (b"POST /api/command HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
             b"Content-Length: 100\r\n\r\n{\"v\":", b"HTTP/1.1 408 "),
        ]:
            with socket.create_connection((d.host, d.port), timeout=10) as s:
                s.sendall(sent)
                answer = answer_of(s, timeout=HEADER_MS / 1000 + 10)
                assert answer is not None, ("still open", sent)
                assert answer.startswith(expected) if expected else answer == b"", (sent, answer)
    finally:
        d.kill()
