#!/usr/bin/python3
"""Scale benchmark: workspaces of 1,000, 10,000 and 100,000 messages, built
directly through the store (scale_seed), each served by a fresh daemon.

For each size it reports: start-up time (spawn to "listening on"), idle RSS
(once it stops changing), GET /api/snapshot latency and the RSS after ten of
them, a plain message's and a reply's latency from the command to its
"turn_started" event; the plain message's again in alternating blocks of
ten: alone, while another client polls the snapshot without pause, and, as
the reference for what that polling costs the machine rather than the
daemon, while a client polls a second daemon serving a copy of the
workspace (ROUNDS of each); RSS with STREAMS event streams open, and the
daemon's CPU per event per stream (CPU time of a burst of events with the
streams open, less the same burst with none, over events x streams), beside
the floor in the same run: the CPU per send of a bare program
(sse_reference) writing the same number of bytes to as many loopback sockets
read by the same client.

usage: scale.py [SIZES...]      (default 1000 10000 100000)
Environment: VIZE_BIN, SCALE_SEED (the seed tool), SSE_REFERENCE, THREADS_PER_WORKSPACE
(messages are spread over this many threads; default 100), STREAMS (1000),
ROUNDS (20), FANOUT_EVENTS (events in the CPU-per-event burst; 50).
"""

import http.client
import json
import os
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("VIZE_BIN", os.path.join(TOP, "build/release/src/server/vize"))
SEED = os.environ.get("SCALE_SEED", os.path.join(TOP, "build/release/bench/scale_seed"))
REFERENCE = os.environ.get("SSE_REFERENCE", os.path.join(TOP, "build/release/bench/sse_reference"))
THREADS = int(os.environ.get("THREADS_PER_WORKSPACE", "100"))
STREAMS = int(os.environ.get("STREAMS", "1000"))
ROUNDS = int(os.environ.get("ROUNDS", "20"))
FANOUT_EVENTS = int(os.environ.get("FANOUT_EVENTS", "50"))
BLOCK = 10  # messages per block of the alternating polled measurement


def status_kib(pid, field):
    """A KiB figure of /proc/PID/status (VmRSS, VmHWM...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} for {pid}")


def rss_mib(pid):
    return status_kib(pid, "VmRSS") / 1024


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settled_rss_mib(pid, quiet_s=2.0, limit_s=30.0):
    """The resident size once it has stopped changing (within 1% for
    `quiet_s`): the daemon frees its start-up peak a little after it
    listens, later on a loaded machine."""
    start = time.monotonic()
    last, since = rss_mib(pid), time.monotonic()
    while time.monotonic() - start < limit_s:
        time.sleep(0.25)
        now = rss_mib(pid)
        if abs(now - last) > 0.01 * last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet_s:
            break
    return last


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def start_daemon(cmd, env=None):
    """Starts the daemon command `cmd` (given --port 0): its process, host
    and port once it listens. A thread reads its standard error to the end,
    so that the daemon never blocks on a full pipe."""
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, text=True)
    for line in proc.stderr:
        if "listening on http://" in line:
            address = line.split("http://", 1)[1].split()[0]
            host, port = address.rsplit(":", 1)
            break
    else:
        raise SystemExit(f"{cmd[0]} did not start")
    threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
    return proc, host, int(port)


class Asked:
    """What the daemon classes below share: a command through `request`."""

    def command(self, command):
        status, data = self.request("POST", "/api/command", {"v": 5, "user_id": "", "command": command})
        if status != 200:
            raise SystemExit(f"command failed: {status} {data[:200]!r}")


class KeptAlive(Asked):
    """A daemon started from `cmd`, asked over one keep-alive connection."""

    def __init__(self, cmd, env=None):
        self.proc, self.host, self.port = start_daemon(cmd, env)
        self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60)

    def request(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        self.conn.request(method, path, json.dumps(body) if body is not None else None, headers)
        res = self.conn.getresponse()
        return res.status, res.read()

    def stop(self):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Daemon(Asked):
    """A daemon over a data directory, asked over a new connection per request."""

    def __init__(self, data_dir):
        t0 = time.monotonic()
        self.proc, self.host, self.port = start_daemon([BIN, "--data-dir", data_dir, "--port", "0"])
        self.startup_ms = (time.monotonic() - t0) * 1000

    def request(self, method, path, body=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, json.dumps(body) if body is not None else None, headers)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, data

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def open_stream_to(host, port, after=None):
    resume = f"Last-Event-ID: {after}\r\n" if after is not None else ""
    s = socket.create_connection((host, port))
    s.sendall(f"GET /api/events HTTP/1.1\r\nHost: {host}:{port}\r\n{resume}\r\n".encode())
    return s


class Stream:
    """One event stream read line by line (enough for finding event types),
    opened as a client does after reading the snapshot: from its number on,
    so that the replay of the ring (the start-up snapshot event among it)
    does not fall inside the first measure."""

    def __init__(self, d, after):
        self.sock = open_stream_to(d.host, d.port, after)
        self.sock.settimeout(60)
        self.buf = b""

    def until_type(self, wanted):
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                if line.startswith(b"data: ") and b'"type":"' in line:
                    event = json.loads(line[6:]).get("event", {})
                    if event.get("type") in wanted:
                        return event
            self.buf += self.sock.recv(1 << 20)


def message_latencies(d, stream, thread_id, reply_to, rounds):
    """Time from the command to its "turn_started", for plain messages and replies."""
    plain, replies = [], []
    for i in range(rounds):
        for kind in ("plain", "reply"):
            command = {"type": "send_user_message", "thread_id": thread_id, "body": f"round {i}",
                       "mentions": [], "all": False}
            if kind == "reply" and reply_to:
                command["reply_to_id"] = reply_to
            t0 = time.monotonic()
            d.command(command)
            stream.until_type({"turn_started"})
            (plain if kind == "plain" else replies).append((time.monotonic() - t0) * 1000)
            stream.until_type({"turn_terminal"})
    return plain, replies


class SnapshotPoller:
    """Another client fetching GET /api/snapshot without pause, in a process
    of its own: in this process it would share the interpreter's lock with
    the client being measured and add its own waits to that client's figures."""

    CHILD = r"""
import http.client, select, sys
host, port, n = sys.argv[1], int(sys.argv[2]), 0
while not select.select([sys.stdin], [], [], 0)[0]:
    c = http.client.HTTPConnection(host, port, timeout=60)
    c.request("GET", "/api/snapshot")
    if c.getresponse().read() is None:
        break
    c.close()
    n += 1
print(n, flush=True)
"""

    def __init__(self, d):
        self.proc = subprocess.Popen([sys.executable, "-c", self.CHILD, d.host, str(d.port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def stop(self):
        """Ends the polling after the snapshot under way; how many were fetched."""
        out, _ = self.proc.communicate(timeout=120)
        return int(out.strip() or 0)


class Streams:
    """N event streams read without pause by one selector; counts the bytes."""

    def __init__(self, host, port, n, after=None):
        self.socks = [open_stream_to(host, port, after) for _ in range(n)]
        self.sel = selectors.DefaultSelector()
        self.bytes = 0
        for s in self.socks:
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ)

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for key, _ in self.sel.select(timeout=0.1):
                try:
                    self.bytes += len(key.fileobj.recv(1 << 20))
                except BlockingIOError:
                    pass

    def settle(self, quiet=0.3, limit=60.0):
        """Reads until nothing has come for `quiet` seconds."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            before = self.bytes
            self.drain(quiet)
            if self.bytes == before:
                return
        raise SystemExit(f"the streams were still receiving after {limit:.0f} s")

    def close(self):
        for s in self.socks:
            s.close()


def fanout_cpu(d, n_streams, events):
    """CPU seconds of `events` small events with `n_streams` streams open, the
    RSS then, and the bytes each stream received per event."""
    # Opened as clients open them after reading the snapshot, from its
    # number on: a new stream would first be sent the whole ring, the
    # start-up snapshot event among it (32 MiB per stream at 100,000
    # messages), which is not what is measured here.
    status, body = d.request("GET", "/api/snapshot")
    if status != 200:
        raise SystemExit(f"snapshot failed: {status}")
    streams = Streams(d.host, d.port, n_streams, json.loads(body)["seq"])
    streams.settle()
    rss = rss_mib(d.proc.pid)
    cpu0 = cpu_seconds(d.proc.pid)
    bytes0 = streams.bytes
    for _ in range(events):
        d.command({"type": "create_direct_thread", "agent_id": "bench-nobody", "title": "x"})
    streams.settle()
    cpu = cpu_seconds(d.proc.pid) - cpu0
    per_send = (streams.bytes - bytes0) / max(1, events * n_streams)
    streams.close()
    time.sleep(0.5)
    return cpu, rss, per_send


def reference_cpu(n_streams, events, size):
    """The floor in the same conditions: CPU seconds of a bare program writing
    `size` bytes to each of `n_streams` loopback sockets per event, one
    writev each, read by the same client; None without the program."""
    if not os.path.exists(REFERENCE):
        return None
    proc = subprocess.Popen([REFERENCE, str(max(16, int(size)))], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        port = int(proc.stdout.readline().split()[1])
        streams = Streams("127.0.0.1", port, n_streams)
        streams.settle()
        cpu0 = cpu_seconds(proc.pid)
        for _ in range(events):
            proc.stdin.write("\n")
            proc.stdin.flush()
            time.sleep(0.002)  # about the pace of the daemon's commands; unread, as there
        streams.settle()
        cpu = cpu_seconds(proc.pid) - cpu0
        streams.close()
        return cpu
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


def run_size(messages):
    work = tempfile.mkdtemp(prefix="vize-scale-")
    try:
        data = os.path.join(work, "data")
        t0 = time.monotonic()
        out = subprocess.run([SEED, data, str(messages), str(THREADS)], check=True, capture_output=True,
                             text=True).stdout
        seed_s = time.monotonic() - t0
        ids = dict(line.split(" ", 1) for line in out.split("\n") if line)
        db_mib = os.path.getsize(os.path.join(data, "jov.sqlite")) / (1 << 20)
        mirror_data = os.path.join(work, "mirror")
        shutil.copytree(data, mirror_data)
        d = Daemon(data)
        try:
            row = {"messages": messages, "db_mib": db_mib, "seed_s": seed_s, "startup_ms": d.startup_ms,
                   "idle_rss_mib": settled_rss_mib(d.proc.pid)}
            snaps = []
            for _ in range(10):
                t = time.monotonic()
                status, body = d.request("GET", "/api/snapshot")
                snaps.append((time.monotonic() - t) * 1000)
            row["snapshot_ms_p50"] = pct(snaps, 50)
            row["snapshot_mib"] = len(body) / (1 << 20)
            row["rss_after_snapshots_mib"] = settled_rss_mib(d.proc.pid)

            stream = Stream(d, json.loads(body)["seq"])
            plain, replies = message_latencies(d, stream, ids["thread"], ids.get("message"), ROUNDS)
            row["message_ms_p50"], row["message_ms_p99"] = pct(plain, 50), pct(plain, 99)
            row["reply_ms_p50"], row["reply_ms_p99"] = pct(replies, 50), pct(replies, 99)

            # Alone, with a client polling this daemon's snapshot, and with
            # one polling a second daemon's: in alternating blocks, so that
            # what the machine does meanwhile falls on all three alike.
            mirror = Daemon(mirror_data)
            try:
                settled_rss_mib(mirror.proc.pid)
                by = {"alone": [], "polled": [], "beside": []}
                polled_snapshots = 0
                for _ in range(max(1, ROUNDS // BLOCK)):
                    for cond, target in (("alone", None), ("polled", d), ("beside", mirror)):
                        poller = SnapshotPoller(target) if target else None
                        if poller:
                            time.sleep(0.3)  # its first request under way
                        block, _ = message_latencies(d, stream, ids["thread"], None, BLOCK)
                        by[cond] += block
                        if poller:
                            n = poller.stop()
                            polled_snapshots += n if target is d else 0
            finally:
                mirror.stop()
            row["snapshots_polled"] = polled_snapshots
            for cond, values in by.items():
                row[f"message_{cond}_ms_p90"], row[f"message_{cond}_ms_p99"] = pct(values, 90), pct(values, 99)
            stream.sock.close()

            events = FANOUT_EVENTS
            cpu_none, _, _ = fanout_cpu(d, 0, events)
            cpu_streams, rss_streams, per_send = fanout_cpu(d, STREAMS, events)
            row["rss_streams_mib"] = rss_streams
            row["us_per_event_stream"] = max(0.0, cpu_streams - cpu_none) / (events * STREAMS) * 1e6
            ref = reference_cpu(STREAMS, events, per_send)
            row["bytes_per_send"] = per_send
            row["reference_us_per_send"] = ref / (events * STREAMS) * 1e6 if ref is not None else float("nan")
        finally:
            d.stop()
        return row
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 10000, 100000]
    print(f"# {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; {THREADS} threads per workspace, "
          f"{STREAMS} streams, {ROUNDS} rounds")
    rows = [run_size(n) for n in sizes]
    keys = ["messages", "db_mib", "startup_ms", "idle_rss_mib", "snapshot_ms_p50", "snapshot_mib", "rss_after_snapshots_mib",
            "message_ms_p50",
            "message_ms_p99", "reply_ms_p50", "reply_ms_p99", "message_alone_ms_p90", "message_alone_ms_p99",
            "message_polled_ms_p90", "message_polled_ms_p99", "message_beside_ms_p90", "message_beside_ms_p99",
            "rss_streams_mib",
            "us_per_event_stream", "bytes_per_send", "reference_us_per_send"]
    print(" | ".join(keys))
    for r in rows:
        print(" | ".join(f"{r[k]:.1f}" if isinstance(r[k], float) else str(r[k]) for k in keys))
    print(f"# load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    main()
