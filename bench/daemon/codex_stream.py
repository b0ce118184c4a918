#!/usr/bin/python3
"""Codex delta streaming: a scripted app-server streams N numbered reply
deltas ("d0;" ... "d<N-1>;", with a reasoning delta before every 100th) in
one turn, written at once; measures deltas per second from the child's stdout to an SSE
client of `vize --real`, and the daemon's CPU time per delta in the same
run. Reference in the same run: the same N lines read straight from the
scripted app-server's stdout by this script (the child's own pace).

The measured stream is read by RawStream: whole socket reads, the chunked
framing undone, and events counted by their type without decoding each
one, so the client keeps up with the daemon instead of setting the pace
(a line-by-line http.client reader tops out near 40,000 events/s here).
Every delta must arrive, once and in order: a delta whose number is not
the next one (missing, repeated or out of order) fails the run; a "resync"
notice (the client fell behind the replay ring, as a loaded machine can
make it) leaves that run without figures, and the medians are of the rest.

usage: codex_stream.py VIZE_BIN [DELTAS]
       BINS="before=OLD,after=NEW" codex_stream.py [DELTAS]

RUNS=k runs each setting k times; WRITERS=default,0 alternates the number of
streams the daemon wakes at once (JOV_EVENT_WRITERS_AT_ONCE; "default" leaves
it unset) run by run, so that the settings share the machine's load. BINS
names several daemon builds, taken in turn within each round likewise. Each
round ends with the reference, and each run's rate is also given as a share
of that round's reference. Every run reports the daemon's context switches
per delta (all its threads, from /proc); FUTEX=1 also counts its futex
calls per delta with `perf stat` attached over the turn.
"""

import glob
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
SCRIPT = os.path.join(HERE, "..", "..", "tests", "agents", "codex_app_server.py")

import vize  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    return ticks / os.sysconf("SC_CLK_TCK")


def context_switches(pid):
    """Voluntary and involuntary context switches of every thread of pid."""
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return total


class FutexCount:
    """`perf stat` counting pid's futex calls from start to stop()."""

    EVENT = "syscalls:sys_enter_futex"

    def __init__(self, pid):
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-e", self.EVENT, "-p", str(pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)  # perf attaches to every thread before the turn starts (not part of any figure)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(timeout=30)
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == self.EVENT and fields[0].isdigit():
                return int(fields[0])
        raise RuntimeError(f"perf stat gave no futex count: {err!r}")


class FellBehind(RuntimeError):
    """The client fell behind the replay ring: the run has no figures (the
    client, not the daemon, set the pace)."""


class RawStream:
    """GET /api/events over a plain socket; counts events by type."""

    DELTA = b'"type":"turn_delta"'
    # A numbered delta's event, as the hub renders it.
    NUMBERED = re.compile(rb'"type":"turn_delta","turn_id":"[^"]*","text":"d(\d+);"')
    TERMINAL = b'"type":"turn_terminal"'
    RESYNC = b"event: resync"

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=60)
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
        self.raw = b""
        while b"\r\n\r\n" not in self.raw:
            self.raw += self.recv()
        head, _, self.raw = self.raw.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200") or b"chunked" not in head.lower():
            raise RuntimeError(f"unexpected answer: {head!r}")
        self.body = b""  # de-chunked bytes not yet split into events

    def recv(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise RuntimeError("event stream ended")
        return chunk

    def feed(self):
        """Reads once; returns the complete events now at hand (bytes)."""
        self.raw += self.recv()
        raw, out = self.raw, []
        pos = 0
        while True:
            eol = raw.find(b"\r\n", pos)
            if eol < 0:
                break
            size = int(raw[pos:eol].split(b";")[0], 16)
            if len(raw) < eol + 2 + size + 2:
                break
            out.append(raw[eol + 2:eol + 2 + size])
            pos = eol + 2 + size + 2
        self.raw = raw[pos:]
        self.body += b"".join(out)
        cut = self.body.rfind(b"\n\n")
        if cut < 0:
            return b""
        events, self.body = self.body[:cut + 2], self.body[cut + 2:]
        return events

    def close(self):
        self.sock.close()


def reference(n):
    """Seconds for this script to read the flood straight from the child."""
    p = subprocess.Popen([SCRIPT, "app-server", "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    for msg in ({"id": 1, "method": "thread/start", "params": {}},
                {"id": 2, "method": "turn/start", "params": {"threadId": "th-1", "input": [
                    {"type": "text", "text": f"scenario:burst={n}"}]}}):
        p.stdin.write(json.dumps(msg) + "\n")
    p.stdin.flush()
    start = None
    seen = 0
    for line in p.stdout:
        if '"item/agentMessage/delta"' in line:
            if start is None:
                start = time.perf_counter()
            seen += 1
        elif '"turn/completed"' in line:
            break
    elapsed = time.perf_counter() - start
    p.kill()
    p.wait()
    return seen, elapsed


def measure(n, writers, futex=False):
    """One daemon, one turn of n deltas: (deltas seen, seconds, daemon CPU
    seconds, context switches, futex calls or None)."""
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, JOV_CODEX_BIN=os.path.abspath(SCRIPT))
        env.pop("JOV_EVENT_WRITERS_AT_ONCE", None)
        if writers != "default":
            env["JOV_EVENT_WRITERS_AT_ONCE"] = writers
        d = vize.Daemon(os.path.join(tmp, "data"), "--real", env=env)
        try:
            stream = d.events()
            stream.next_event()
            agent = {"id": "cx", "name": "Codex", "kind": "codex",
                     "config": {"kind": "codex", "model": None, "cwd": "", "approval_policy": None, "sandbox": None}}
            d.command({"type": "create_agent", "record": agent})
            d.command({"type": "create_direct_thread", "agent_id": "cx", "title": "bench"})
            thread = stream.until(lambda e: vize.event_type(e) == "thread_created")[-1]["json"]["event"]["id"]
            # A warm-up turn starts the child, so the measured turn does not.
            d.command({"type": "send_user_message", "thread_id": thread, "body": "warm up", "mentions": [], "all": False})
            stream.until(lambda e: vize.event_type(e) == "turn_terminal")

            raw = RawStream(d.host.strip("[]"), d.port)
            while b"\n\n" not in raw.feed():  # the snapshot: the stream is live
                pass
            counter = FutexCount(d.proc.pid) if futex else None
            switches0 = context_switches(d.proc.pid)
            cpu0 = cpu_seconds(d.proc.pid)
            d.command({"type": "send_user_message", "thread_id": thread, "body": f"scenario:burst={n}",
                       "mentions": [], "all": False})
            first = None
            deltas = 0  # numbered deltas seen in order: the number of the next one due
            while True:
                events = raw.feed()
                if RawStream.RESYNC in events:
                    raise FellBehind(f"the client fell behind the replay ring after {deltas} deltas")
                seen = events.count(RawStream.DELTA)
                if seen and first is None:
                    first = time.perf_counter()
                numbers = RawStream.NUMBERED.findall(events)
                if len(numbers) != seen:
                    raise RuntimeError(f"{seen - len(numbers)} deltas without a number after d{deltas};")
                for number in numbers:
                    if int(number) != deltas:
                        raise RuntimeError(f"delta d{int(number)}; arrived where d{deltas}; was due")
                    deltas += 1
                if RawStream.TERMINAL in events:
                    break
            elapsed = time.perf_counter() - first
            cpu = cpu_seconds(d.proc.pid) - cpu0
            switches = context_switches(d.proc.pid) - switches0
            futexes = counter.stop() if counter else None
            raw.close()
            stream.close()
        finally:
            d.kill()
    if deltas != n:
        raise RuntimeError(f"{deltas} of {n} deltas reached the client (writers at once: {writers})")
    return deltas, elapsed, cpu, switches, futexes


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    args = sys.argv[1:]
    if "BINS" in os.environ:
        bins = [tuple(entry.split("=", 1)) for entry in os.environ["BINS"].split(",") if entry]
    else:
        bins = [("vize", args.pop(0))]
    n = int(args[0]) if args else 10000
    runs = int(os.environ.get("RUNS", "1"))
    futex = os.environ.get("FUTEX") == "1"
    settings = [(name, path, writers) for name, path in bins
                for writers in os.environ.get("WRITERS", "default").split(",")]
    results = {(name, writers): [] for name, _, writers in settings}
    for run in range(runs):
        rows = []
        for name, path, writers in settings:
            vize.BIN = path
            load = os.getloadavg()[0]
            try:
                deltas, elapsed, cpu, switches, futexes = measure(n, writers, futex)
            except FellBehind as e:
                print(f"run {run + 1}, {name}, writers at once {writers}, load {load:.1f}: {e}; no figures", flush=True)
                continue
            rows.append((name, writers, deltas / elapsed))
            figures = (deltas / elapsed, cpu * 1e6 / deltas, switches / deltas,
                       futexes / deltas if futexes is not None else None)
            results[(name, writers)].append(figures)
            print(f"run {run + 1}, {name}, writers at once {writers}, load {load:.1f}: {deltas} deltas in "
                  f"{elapsed:.3f}s = {figures[0]:,.0f} deltas/s (target >= 50,000); daemon CPU {figures[1]:.1f} us "
                  f"per delta ({cpu:.3f}s for the turn), {figures[2]:.2f} context switches"
                  + (f", {figures[3]:.2f} futex calls" if futex else "") + " per delta", flush=True)
        ref_n, ref_s = reference(n)
        ref = ref_n / ref_s
        print(f"run {run + 1}, reference (child's stdout read directly): {ref:,.0f} lines/s; "
              + ", ".join(f"{name} {writers} {rate / ref:.4f} of it" for name, writers, rate in rows), flush=True)
        for name, writers, _ in rows:
            results[(name, writers)][-1] += (results[(name, writers)][-1][0] / ref,)
    for (name, writers), rows in results.items():
        if not rows:
            print(f"{name}, writers at once {writers}: no run with figures")
            continue
        rates = sorted(r[0] for r in rows)
        line = (f"{name}, writers at once {writers}: median {median(rates):,.0f} deltas/s "
                f"(min {rates[0]:,.0f}, max {rates[-1]:,.0f}), {median(r[4] for r in rows):.4f} of the reference; "
                f"median CPU {median(r[1] for r in rows):.1f} us, {median(r[2] for r in rows):.2f} context switches")
        if futex:
            line += f", {median(r[3] for r in rows):.2f} futex calls"
        print(line + " per delta")


if __name__ == "__main__":
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    main()
