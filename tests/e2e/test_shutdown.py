"""Ordered shutdown on SIGTERM and at the end of standard input."""

import http.client
import json
import os
import queue
import random
import re
import signal
import socket
import sqlite3
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_connections import BOUND, bearer, fill_with_snapshots, open_stream, paired_token
from vize import BIN, START_TIMEOUT, TIMEOUT, Daemon, until

SHUTDOWN_LINES = ["vize: shutting down", "vize: stopped"]


def test_sigterm_stops_in_order_and_ends_open_streams(daemon):
    stream = daemon.events()
    assert stream.next_event() is not None
    daemon.signal(signal.SIGTERM)
    assert stream.next_event() is None, "the stream ends with the hub"
    code, lines = daemon.stop()
    assert code == 0
    assert lines[-2:] == SHUTDOWN_LINES
    assert not [line for line in lines if "warning" in line], "every task stopped within the grace"
    assert os.path.exists(os.path.join(daemon.data_dir, ".lock")), "the lock file stays"


def test_a_second_signal_changes_nothing(daemon):
    daemon.signal(signal.SIGINT)
    daemon.signal(signal.SIGTERM)
    code, lines = daemon.stop()
    assert code == 0
    assert lines.count("vize: stopped") == 1


def test_end_of_stdin_stops_with_exit_with_stdin(tmp_path):
    d = Daemon(tmp_path / "data", "--exit-with-stdin", stdin=subprocess.PIPE)
    try:
        d.proc.stdin.write("hello\nSHUTDOWN\n")
        d.proc.stdin.flush()
        assert d.json("GET", "/api/health")[0] == 200, "other lines are ignored"
        d.proc.stdin.close()
        d.wait_line("vize: stdin closed (parent exited); shutting down")
        d.wait_line("vize: shutting down")
        d.wait_line("vize: stopped")
        assert d.proc.wait(timeout=20) == 0
    finally:
        d.kill()


def test_a_shutdown_line_stops_with_exit_with_stdin(tmp_path):
    d = Daemon(tmp_path / "data", "--exit-with-stdin", stdin=subprocess.PIPE)
    try:
        d.proc.stdin.write(" shutdown \n")
        d.proc.stdin.flush()
        d.wait_line("vize: shutdown requested on stdin")
        d.wait_line("vize: stopped")
        assert d.proc.wait(timeout=20) == 0
    finally:
        d.kill()


def test_a_signal_stops_even_while_stdin_stays_open(tmp_path):
    d = Daemon(tmp_path / "data", "--exit-with-stdin", stdin=subprocess.PIPE)
    try:
        code, lines = d.stop()
        assert code == 0 and "vize: stopped" in lines
    finally:
        d.kill()


# Between two looks at a start's state: short, for a signal meant to land
# at a precise moment of the start; a look costs far less.
LOOK_PAUSE = 0.001


def _control_port(control, proc):
    """Waits for control.json, which tells clients where the daemon listens
    (written once the socket listens, before the server accepts); its port.
    Fails when the daemon ends first, or after the start's deadline."""
    def port():
        try:
            with open(control) as f:
                return json.load(f)["port"]
        except (FileNotFoundError, ValueError):  # not written yet
            assert proc.poll() is None, f"the daemon ended (exit {proc.returncode}) before writing {control}"
            return None

    return until(port, f"{control} written", START_TIMEOUT, LOOK_PAUSE)


def _answer_at_first_accept(control, proc):
    """Asks for health the moment control.json is there: the request waits
    in the listen queue and is answered at the server's first accept, the
    earliest answer any client can have. Returns once it has the answer."""
    port = _control_port(control, proc)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        conn.request("GET", "/api/health")
        resp = conn.getresponse()
        assert resp.status == 200
        resp.read()
    finally:
        conn.close()


@pytest.mark.parametrize("batch", range(5))
def test_sigterm_at_the_first_answer_stops_cleanly(tmp_path, batch):
    # SIGTERM sent as soon as the daemon can be reached (control.json names
    # its port) or as soon as it answers once ended it by the signal's
    # default action, leaving control.json behind: the signals were taken
    # only after the server accepted. Half the starts each way; 100 starts
    # in five batches, each well inside a test's deadline on a loaded
    # machine (a sanitized start there takes over a second).
    data = tmp_path / "data"
    control = data / "control.json"
    for start in range(batch * 20, batch * 20 + 20):
        proc = subprocess.Popen([BIN, "--data-dir", str(data), "--port", "0"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            if start % 2 == 0:
                _control_port(control, proc)
            else:
                _answer_at_first_accept(control, proc)
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert proc.returncode == 0, f"start {start}: exit {proc.returncode}: {err}"
        assert err.splitlines()[-2:] == SHUTDOWN_LINES, f"start {start}: {err}"
        assert not control.exists(), f"start {start}: control.json was left behind"

def _has_open(pid, path):
    """Whether the process holds `path` open; False once it has ended."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                return True
        except OSError:
            continue  # closed meanwhile
    return False


def test_a_start_held_at_a_step_is_given_up_at_a_signal(tmp_path):
    # A start waiting on a database another process holds locked: SIGTERM
    # waited for the start, so it ended only when the store gave up by
    # itself ("database is locked"), and a step that never ends held it for
    # good. Now the signal waits at most the grace, then names the step.
    data = tmp_path / "data"
    data.mkdir()
    db = data / "jov.sqlite"
    holder = sqlite3.connect(db, isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        holder.execute("CREATE TABLE held (x)")
        # The store waits 5 s for a lock before it gives up by itself; a
        # machine stalled for that long between the step's start and the
        # signal's grace makes the store's answer come first. That outcome
        # says nothing, so the start is tried again, a few times at most.
        for _ in range(3):
            proc = subprocess.Popen([BIN, "--data-dir", str(data), "--port", "0", "--shutdown-grace-secs", "1"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True)
            try:
                # Until the store has the database open: it waits in that step.
                until(lambda: proc.poll() is not None or _has_open(proc.pid, db),
                      f"the start opening {db}", START_TIMEOUT, 0.005)
                proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=TIMEOUT)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            if "database is locked" not in err:
                break
        assert proc.returncode == 1, err
        assert err.splitlines()[-1] == (
            "vize: start jovd: open SQLite store: interrupted by SIGTERM; "
            "the step did not end within the shutdown grace (1s)"
        ), err
        assert not (data / "control.json").exists()
    finally:
        holder.close()


STOP_SIGNALS_MASK = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))


def _wait_until_stop_signals_blocked(proc):
    """Waits until the process's own code has blocked SIGINT and SIGTERM
    (its signal mask, /proc/PID/status). Until the loader hands the program
    over, any program dies of them; from its first own instruction on, vize
    keeps them for the daemon to take. False when it ended first, or caught
    them with a handler first, leaving them deadly until then."""
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except (FileNotFoundError, ProcessLookupError):
            return False
        if int(fields["SigBlk"], 16) & STOP_SIGNALS_MASK == STOP_SIGNALS_MASK:
            return True
        if int(fields["SigCgt"], 16) & STOP_SIGNALS_MASK:
            return False
        time.sleep(LOOK_PAUSE)
    return False


def _at_once(most):
    """How many daemons a test runs at once: as many as there are CPUs to
    run them, 2 to `most`. More sanitized daemons than CPUs only make each
    one dearer (a start's CPU doubled at six on two CPUs) and test nothing
    more."""
    return min(most, max(2, len(os.sched_getaffinity(0))))


@pytest.mark.parametrize("batch", range(8))
def test_signals_in_the_first_milliseconds_stop_in_order(tmp_path, batch):
    # SIGTERM or SIGINT within a few milliseconds of the start killed the
    # daemon by the signal's default action: the signals were taken only
    # once the arguments were read and the runtime made. Sent at a random
    # moment of the first 10 ms of the program's own run (the time the
    # loader takes before is no program's to guard), each start now ends in
    # order: stopped once started (exit 0), or, should its start outlast
    # the grace, given up naming the step (exit 1); never killed, never
    # with control.json left behind. 200 starts in eight batches, several
    # at once.
    starts, at_once = 25, _at_once(6)
    rng = random.Random(61 + batch)
    delays = [rng.uniform(0, 0.010) for _ in range(starts)]
    dirs = queue.Queue()
    for i in range(at_once):
        dirs.put(tmp_path / f"data{i}")

    def one(n):
        data = dirs.get()
        sig = signal.SIGTERM if n % 2 == 0 else signal.SIGINT
        try:
            proc = subprocess.Popen([BIN, "--data-dir", str(data), "--port", "0"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                blocked = _wait_until_stop_signals_blocked(proc)
                time.sleep(delays[n])
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=START_TIMEOUT)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            return n, sig, blocked, proc.returncode, err, (data / "control.json").exists()
        finally:
            dirs.put(data)

    with ThreadPoolExecutor(at_once) as pool:
        results = list(pool.map(one, range(starts)))
    unblocked = [n for n, _, blocked, _, _, _ in results if not blocked]
    assert not unblocked, f"never blocked SIGINT and SIGTERM: starts {unblocked}"
    killed = [(n, sig.name) for n, sig, _, code, _, _ in results if code < 0]
    assert not killed, f"killed by the signal: {killed}"
    for n, sig, _, code, err, control in results:
        lines = err.splitlines()
        assert not control, f"start {n}: control.json was left behind: {err}"
        if code == 0:
            assert lines[-2:] == SHUTDOWN_LINES, f"start {n}: {err}"
        else:
            assert code == 1, f"start {n}: exit {code}: {err}"
            assert re.fullmatch(
                rf"vize: start jovd: .+: interrupted by {sig.name}; the step did not end within the shutdown grace \(5s\)",
                lines[-1]), f"start {n}: {err}"


def _stop_with_stuck_clients(data_dir):
    """Starts a daemon, leaves an event stream that is never read and a body
    sent halfway, stops it; returns (exit code, stderr lines, control.json
    still there)."""
    d = Daemon(data_dir, "--shutdown-grace-secs", "1")
    socks = []
    try:
        host = f"{d.host}:{d.port}".encode()
        stream = socket.create_connection((d.host, d.port), timeout=20)
        stream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
        body = socket.create_connection((d.host, d.port), timeout=20)
        body.sendall(b"POST /api/command HTTP/1.1\r\nHost: " + host + b"\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 1000\r\n\r\n{\"v\":5,")
        socks = [stream, body]
        assert d.json("GET", "/api/health")[0] == 200
        code, lines = d.stop()
        return code, lines, os.path.exists(os.path.join(d.data_dir, "control.json"))
    finally:
        for s in socks:
            s.close()
        d.kill()


def test_stopping_with_stuck_clients_never_races_itself(tmp_path):
    # The forced close at the end of the grace once raced the shutdown's own
    # deadline and crashed about one stop in four; twenty stops, up to four at
    # a time.
    with ThreadPoolExecutor(_at_once(4)) as pool:
        results = list(pool.map(_stop_with_stuck_clients, [tmp_path / f"d{i}" for i in range(20)]))
    for code, lines, control_left in results:
        assert code == 0, lines
        assert lines[-1:] == ["vize: stopped"], lines
        assert not control_left


def _time_to_exit(start, data_dir, stream, revoke):
    """Starts a daemon with a long grace, publishes ten megabytes of events
    (with `stream`, to an event stream whose client stopped reading: a 4 KiB
    receive buffer, never read; with `revoke`, its session is logged out
    too), then sends SIGTERM: (seconds until the exit, exit code)."""
    d = start("--auth", "on", "--heartbeat-secs", "0", "--shutdown-grace-secs", "30", data_dir=data_dir)
    token = paired_token(d)
    s = open_stream(d, token) if stream else None
    try:
        fill_with_snapshots(d, token)
        if revoke:
            assert d.json("POST", "/api/auth/logout", None, bearer(token))[0] == 200
        began = time.monotonic()
        d.signal(signal.SIGTERM)
        code = d.proc.wait(timeout=BOUND)
        return time.monotonic() - began, code
    finally:
        if s is not None:
            s.close()


@pytest.mark.parametrize("revoke", [False, True], ids=["open", "revoked"])
def test_sigterm_is_not_held_by_a_stream_whose_client_stopped_reading(start, tmp_path, revoke):
    # The same daemon and the same events without the stuck stream set the
    # usual time. The stuck stream's rest gets a short bound at the stop, not
    # the stall limit (a minute) nor the grace (half a minute); the margin
    # is for a loaded machine and the sanitizers.
    usual, code = _time_to_exit(start, tmp_path / "usual", stream=False, revoke=False)
    assert code == 0
    held, code = _time_to_exit(start, tmp_path / "stuck", stream=True, revoke=revoke)
    assert code == 0
    print(f"exit {held:.2f}s, without the stream {usual:.2f}s")
    assert held < usual + 5.0, f"exit took {held:.2f}s against {usual:.2f}s without the stream"


def _stream_end(sock):
    """Reads an event stream's answer to its end: "not served" (closed, or
    answered otherwise, without a stream), "clean" (a 200 stream ended by
    its last chunk) or "cut" (a 200 stream whose connection was closed
    under it)."""
    got = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        pass
    if not got.startswith(b"HTTP/1.1 200"):
        return "not served"
    return "clean" if got.endswith(b"\r\n0\r\n\r\n") else "cut"


@pytest.mark.parametrize("batch", range(4))
def test_a_stream_opened_as_the_stop_begins_ends_with_it(tmp_path, batch):
    """GET /api/events sent 0-3 ms after SIGTERM, on connections opened
    before it, so that each request lands somewhere in the stop: before the
    hub's close, between it and the server's stop, or after. Whenever one
    is answered with a stream, the stream ends with the stop (its last
    chunk sent) and does not hold the exit until the grace's forced close.
    The grace is long so that a held stream cannot pass for a slow stop.
    40 rounds in four batches, each well inside a test's deadline on a
    loaded machine."""
    offsets = [k / 2000 for k in range(7)]  # 0, 0.5 ... 3 ms
    served = 0
    exits = []
    for round_ in range(batch * 10, batch * 10 + 10):
        d = Daemon(tmp_path / f"d{round_}", "--shutdown-grace-secs", "30")
        socks = []
        try:
            request = f"GET /api/events HTTP/1.1\r\nHost: {d.host}:{d.port}\r\n\r\n".encode()
            for _ in offsets:
                s = socket.create_connection((d.host.strip("[]"), d.port), timeout=BOUND)
                socks.append(s)
            assert d.json("GET", "/api/health")[0] == 200, "every connection accepted"
            began = time.monotonic()
            d.signal(signal.SIGTERM)
            for s, offset in zip(socks, offsets):
                time.sleep(max(0.0, offset - (time.monotonic() - began)))
                try:
                    s.sendall(request)
                except OSError:  # closed by the stop already
                    pass
            code = d.proc.wait(timeout=BOUND)
            exits.append(time.monotonic() - began)
            assert code == 0
            ends = [_stream_end(s) for s in socks]
            assert "cut" not in ends, f"round {round_}: {ends}, exit after {exits[-1]:.2f}s: {d.drain()}"
            served += ends.count("clean")
        finally:
            for s in socks:
                s.close()
            d.kill()
    print(f"{served} streams served; exits {min(exits):.3f}-{max(exits):.3f}s")
    assert served > 0, "no request landed before the stop closed its connection"
    # A third of the grace: no exit waited for a stream's forced close. A
    # usual stop takes well under a second; the margin is for a loaded
    # machine.
    assert max(exits) < 10.0, exits
