#!/usr/bin/python3
"""Commands while clients poll the snapshot: the latency of a command with
no poller and with POLLERS clients reading GET /api/snapshot without pause,
in alternating blocks on one daemon, so that what the machine does meanwhile
falls on both alike.

Workspaces (built through the store by scale_seed, one echo agent):
  threads:N      N direct threads with one message each (a workspace grown
                 by creating threads, as a long soak grows it)
  messages:N     N messages spread over 100 direct threads

For each it reports the database's size, one snapshot's time and size on an
idle daemon, then per condition ("alone", "polled"): `create_direct_thread`
from the command to its "thread_created" event (p50, p99, max), and in a
workspace with messages also a plain message to its "turn_started"; the
snapshots the pollers read meanwhile and their median time; and the ratio
of the polled p99 over the alone p99, and over the "beside" p99 (the pollers
reading a second daemon over a copy of the workspace meanwhile).

usage: snapshot_pollers.py [WORKSPACE...]
       (default threads:10000 threads:40000 messages:100000)
Environment: VIZE_BIN, SCALE_SEED, POLLERS (4), ROUNDS (commands per
condition, 200), BLOCK (commands per block, 20), PAUSE_MS (between
commands, 50: a block spans about a second, several snapshots), BESIDE (1:
also blocks where the pollers read a second daemon over a copy of the
workspace, the reference for what polling costs the machine; 0: none).
"""

import json
import os
import subprocess
import sys
import tempfile
import shutil
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale import SEED, Daemon, Stream, pct, settled_rss_mib  # noqa: E402

POLLERS = int(os.environ.get("POLLERS", "4"))
ROUNDS = int(os.environ.get("ROUNDS", "200"))
BLOCK = int(os.environ.get("BLOCK", "20"))
PAUSE = float(os.environ.get("PAUSE_MS", "50")) / 1000
BESIDE = os.environ.get("BESIDE", "1") != "0"


class Pollers:
    """`n` clients, each a process of its own, fetching GET /api/snapshot
    without pause; each reports how many it read and their times."""

    CHILD = r"""
import http.client, select, sys, time
host, port = sys.argv[1], int(sys.argv[2])
times = []
while not select.select([sys.stdin], [], [], 0)[0]:
    t = time.monotonic()
    c = http.client.HTTPConnection(host, port, timeout=120)
    c.request("GET", "/api/snapshot")
    r = c.getresponse()
    r.read()
    c.close()
    if r.status != 200:
        sys.exit(f"snapshot answered {r.status}")
    times.append((time.monotonic() - t) * 1000)
print(" ".join(f"{x:.1f}" for x in times), flush=True)
"""

    def __init__(self, d, n):
        self.procs = [
            subprocess.Popen([sys.executable, "-c", self.CHILD, d.host, str(d.port)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True) for _ in range(n)
        ]

    def stop(self):
        """Ends the polling after the snapshots under way; their times in ms."""
        times = []
        for p in self.procs:
            p.stdin.close()
        for p in self.procs:
            out = p.stdout.read()
            if p.wait(timeout=300) != 0:
                raise SystemExit("a poller failed")
            times += [float(x) for x in out.split()]
        return times


def wait_for(stream, wanted):
    event = stream.until_type(wanted | {"error"})
    if event.get("type") == "error":
        raise SystemExit(f"command refused: {event}")
    return event


def create_threads(d, stream, n):
    out = []
    for i in range(n):
        t0 = time.monotonic()
        d.command({"type": "create_direct_thread", "agent_id": "a1", "title": f"bench {i}"})
        wait_for(stream, {"thread_created"})
        out.append((time.monotonic() - t0) * 1000)
        time.sleep(PAUSE)
    return out


def send_messages(d, stream, thread_id, n):
    out = []
    for i in range(n):
        t0 = time.monotonic()
        d.command({"type": "send_user_message", "thread_id": thread_id, "body": f"round {i}", "mentions": [],
                   "all": False})
        wait_for(stream, {"turn_started"})
        out.append((time.monotonic() - t0) * 1000)
        wait_for(stream, {"turn_terminal"})
        time.sleep(PAUSE)
    return out


def summary(values):
    return {"p50": pct(values, 50), "p99": pct(values, 99), "max": max(values), "n": len(values)}


def run_workspace(spec):
    kind, _, count = spec.partition(":")
    count = int(count)
    if kind == "threads":
        messages, threads = count, count
    elif kind == "messages":
        messages, threads = count, 100
    else:
        raise SystemExit(f"unknown workspace {spec!r}")
    work = tempfile.mkdtemp(prefix="vize-pollers-")
    try:
        data = os.path.join(work, "data")
        out = subprocess.run([SEED, data, str(messages), str(threads)], check=True, capture_output=True,
                             text=True).stdout
        ids = dict(line.split(" ", 1) for line in out.split("\n") if line)
        row = {"workspace": spec, "db_mib": os.path.getsize(os.path.join(data, "jov.sqlite")) / (1 << 20)}
        # The reference: a second daemon over a copy of the workspace, which
        # the pollers read in the "beside" blocks. What the polling costs the
        # machine (the pollers' own reading, the copies through loopback)
        # falls on the measured commands there too, but nothing the measured
        # daemon shares with its snapshots does.
        other = os.path.join(work, "beside")
        if BESIDE:
            shutil.copytree(data, other)
        d = Daemon(data)
        d2 = Daemon(other) if BESIDE else None
        try:
            row["idle_rss_mib"] = settled_rss_mib(d.proc.pid)
            snaps = []
            for _ in range(5):
                t = time.monotonic()
                status, body = d.request("GET", "/api/snapshot")
                if status != 200:
                    raise SystemExit(f"snapshot failed: {status}")
                snaps.append((time.monotonic() - t) * 1000)
            row["snapshot_ms"] = pct(snaps, 50)
            row["snapshot_mib"] = len(body) / (1 << 20)
            stream = Stream(d, json.loads(body)["seq"])

            measures = [("create", lambda n: create_threads(d, stream, n))]
            if kind == "messages":
                measures.append(("message", lambda n: send_messages(d, stream, ids["thread"], n)))
            conditions = ("alone", "polled", "beside") if BESIDE else ("alone", "polled")
            by = {(m, c): [] for m, _ in measures for c in conditions}
            polled_times = []
            for _ in range(max(1, ROUNDS // BLOCK)):
                for cond in conditions:
                    pollers = Pollers({"polled": d, "beside": d2}[cond], POLLERS) if cond != "alone" else None
                    if pollers:
                        time.sleep(0.5)  # their first snapshots under way
                    for name, measure in measures:
                        by[(name, cond)] += measure(BLOCK)
                    if pollers:
                        times = pollers.stop()
                        if cond == "polled":
                            polled_times += times
            stream.sock.close()
            row["polled_snapshots"] = len(polled_times)
            row["polled_snapshot_ms"] = pct(polled_times, 50) if polled_times else float("nan")
            row["rss_after_mib"] = settled_rss_mib(d.proc.pid)
            for (name, cond), values in by.items():
                for k, v in summary(values).items():
                    row[f"{name}_{cond}_{k}"] = v
            for name, _ in measures:
                row[f"{name}_p99_ratio"] = row[f"{name}_polled_p99"] / row[f"{name}_alone_p99"]
                if BESIDE:
                    row[f"{name}_p99_over_beside"] = row[f"{name}_polled_p99"] / row[f"{name}_beside_p99"]
        finally:
            d.stop()
            if d2:
                d2.stop()
        return row
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    specs = sys.argv[1:] or ["threads:10000", "threads:40000", "messages:100000"]
    print(f"# {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; {POLLERS} pollers, "
          f"{ROUNDS} commands per condition in blocks of {BLOCK}")
    for spec in specs:
        row = run_workspace(spec)
        print(" ".join(f"{k}={v:.2f}" if isinstance(v, float) else f"{k}={v}" for k, v in row.items()), flush=True)
    print(f"# load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    main()
