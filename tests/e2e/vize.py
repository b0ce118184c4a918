"""Runs the built `vize` binary and talks to it: HTTP requests, the event
stream, and the daemon's standard error. Standard library only."""

import http.client
import json
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time

BIN = os.environ.get("VIZE_BIN", "vize")
# Every wait is bounded so that a broken daemon fails a test instead of
# hanging it; no test measures time against these bounds.
TIMEOUT = 20.0
# A start under the sanitizers on a loaded two-core machine can take seconds;
# the wait only bounds a start that never comes.
START_TIMEOUT = 60.0

LISTENING = re.compile(r"^vize: listening on http://(\S+) ")
WARNING = "vize: warning: "


def run(args, env=None, stdin=None, timeout=TIMEOUT):
    """Runs vize to its end: (exit code, stdout, stderr)."""
    p = subprocess.run([BIN, *args], capture_output=True, text=True, env=env, stdin=stdin, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def status_kib(pid, field="VmRSS"):
    """A KiB figure of /proc/PID/status (VmRSS, VmHWM...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


class Daemon:
    """One running daemon; its standard error is collected line by line."""

    def __init__(self, data_dir, *args, stdin=subprocess.DEVNULL, env=None, preexec_fn=None):
        self.data_dir = str(data_dir)
        self.proc = subprocess.Popen(
            [BIN, "--data-dir", self.data_dir, "--port", "0", *args],
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
            preexec_fn=preexec_fn,
        )
        self.lines = queue.Queue()
        self.seen = []
        self.stderr_ended = False  # its end has been read: later reads do not wait
        self.warnings = []  # the warnings of its start, before it listens
        threading.Thread(target=self._pump, daemon=True).start()
        try:
            first = self.next_line(timeout=START_TIMEOUT)
            while first is not None and first.startswith(WARNING):
                self.warnings.append(first[len(WARNING):])
                first = self.next_line(timeout=START_TIMEOUT)
        except queue.Empty:
            first = None  # never started listening: killed below, not left behind
        m = LISTENING.match(first or "")
        if not m:
            self.proc.kill()
            rest = self.drain()
            raise RuntimeError(f"vize did not start: {first!r} {rest!r}")
        self.address = m.group(1)
        self.host, _, port = self.address.rpartition(":")
        self.port = int(port)

    def _pump(self):
        for line in self.proc.stderr:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=TIMEOUT):
        """The next line of standard error; None once it has ended."""
        if self.stderr_ended:
            return None
        line = self.lines.get(timeout=timeout)
        if line is None:
            self.stderr_ended = True
        else:
            self.seen.append(line)
        return line

    def wait_line(self, text, timeout=TIMEOUT):
        """Reads standard error until a line equals `text`."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.next_line(max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no line {text!r} within {timeout}s: {self.seen[-20:]!r}") from None
            if line is None:
                raise AssertionError(f"stderr ended before {text!r}: {self.seen!r}")
            if line == text:
                return

    def drain(self):
        """Every remaining line of standard error, up to its end."""
        out = []
        while not self.stderr_ended:
            try:
                line = self.next_line()
            except queue.Empty:
                return out
            if line is None:
                return out
            out.append(line)
        return out

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        """SIGTERM, then the exit code and the remaining stderr lines."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=TIMEOUT)
        return code, self.drain()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)

    def connect(self, timeout=TIMEOUT):
        return http.client.HTTPConnection(self.host.strip("[]"), self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        """(status, headers dict with lower-case names, body bytes)."""
        conn = self.connect()
        try:
            hdrs = dict(headers or {})
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
                hdrs.setdefault("Content-Type", "application/json")
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def json(self, method, path, body=None, headers=None):
        status, _, data = self.request(method, path, body, headers)
        return status, json.loads(data) if data else None

    def command(self, command, user_id=""):
        return self.json("POST", "/api/command", {"v": 5, "user_id": user_id, "command": command})

    def events(self, last_event_id=None, query=""):
        return EventStream(self, last_event_id, query)


class EventStream:
    """An open GET /api/events: reads one event (or comment) at a time."""

    def __init__(self, daemon, last_event_id=None, query=""):
        self.conn = daemon.connect()
        headers = {} if last_event_id is None else {"Last-Event-ID": str(last_event_id)}
        self.conn.request("GET", "/api/events" + query, headers=headers)
        # The connection lets go of its socket once the answer says it closes.
        self.sock = self.conn.sock
        self.resp = self.conn.getresponse()
        self.status = self.resp.status
        self.headers = {k.lower(): v for k, v in self.resp.getheaders()}

    def next(self, timeout=TIMEOUT):
        """The next item as a dict of its fields ("comment" for ": text"
        lines); None when the stream has ended."""
        self.sock.settimeout(timeout)
        item = {}
        while True:
            raw = self.resp.readline()
            if not raw:
                return None
            line = raw.decode().rstrip("\n")
            if line == "":
                if item:
                    if "data" in item:
                        item["json"] = json.loads(item["data"])
                    return item
                continue
            name, _, value = line.partition(": ")
            item["comment" if name == "" else name] = value

    def next_event(self, timeout=TIMEOUT):
        """The next item that is not a heartbeat; heartbeats do not extend
        the wait."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no event within {timeout}s, only heartbeats")
            item = self.next(left)
            if item is None or "comment" not in item:
                return item

    def until(self, predicate, timeout=TIMEOUT):
        """Events up to and including the first for which predicate holds."""
        deadline = time.monotonic() + timeout
        out = []
        while True:
            # Heartbeats do not extend the wait.
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no matching event within {timeout}s: {out!r}")
            item = self.next(left)
            if item is not None and "comment" in item:
                continue
            if item is None:
                raise AssertionError(f"stream ended: {out!r}")
            out.append(item)
            if predicate(item):
                return out

    def close(self):
        self.resp.close()
        self.conn.close()


def event_type(item):
    return item.get("json", {}).get("event", {}).get("type")


def quarantine_free_env(env=None):
    """The sanitizer build keeps freed blocks in a quarantine (256 MiB by
    default) that would count as the daemon's memory; a small one keeps
    memory figures about what the daemon holds. A copy of `env` (or of this
    process's environment)."""
    env = dict(os.environ if env is None else env)
    if "ASAN_OPTIONS" in env or BIN.find("asan") >= 0:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=8"]))
    return env


def raw_request(host, port, data, timeout=TIMEOUT):
    """Sends raw bytes and returns everything the server answers."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def logged_messages(path):
    """The JSON messages a scripted agent has logged to `path`, one per line;
    [] before the file exists. The agent may be writing as this reads, and a
    long line reaches the file in several writes, so a last line without its
    newline is not yet a message and is left for a later read."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    complete = data[:data.rfind(b"\n") + 1]
    return [json.loads(line) for line in complete.splitlines() if line.strip()]


def process_state(pid):
    """The state letter of /proc/PID/stat ("Z" for a zombie); None once the
    process is gone (reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive(pid):
    """True while `pid` runs (a zombie is not running)."""
    return process_state(pid) not in (None, "Z")


def until(look, what, secs=TIMEOUT, pause=0.02):
    """Looks with `look()` every `pause` seconds until it gives something
    true, and returns that; fails naming `what` after `secs` (a failure's
    deadline, never a measure of speed)."""
    deadline = time.monotonic() + secs
    while not (found := look()):
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {secs}s")
        time.sleep(pause)
    return found


def gone_within(pids, secs=TIMEOUT):
    """True once none of `pids` runs; false after `secs` (a failure's deadline)."""
    deadline = time.monotonic() + secs
    while any(alive(p) for p in pids):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def reaped_within(pids, secs=TIMEOUT):
    """True once each of `pids` has ended and been reaped by its parent, no
    zombie left; false after `secs` (a failure's deadline). A parent may
    reap some time after the end (the daemon reads an agent's end without
    reaping it, and reaps when it has handled the session's end), so this
    waits for the reap itself. Once a pid was seen ended, a new process
    that takes it counts as the reap."""
    deadline = time.monotonic() + secs
    ended = set()
    while True:
        states = {p: process_state(p) for p in pids}
        ended |= {p for p, state in states.items() if state in (None, "Z")}
        if all(p in ended and states[p] != "Z" for p in pids):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
