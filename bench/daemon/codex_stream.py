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
Every delta must arrive, once and in order: a "resync" notice (the client
fell behind the replay ring), or a delta whose number is not the next one
(missing, repeated or out of order), fails the run.

usage: codex_stream.py VIZE_BIN [DELTAS]

RUNS=k runs each setting k times; WRITERS=default,0 alternates the number of
streams the daemon wakes at once (JOV_EVENT_WRITERS_AT_ONCE; "default" leaves
it unset) run by run, so that the settings share the machine's load.
"""

import json
import os
import re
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


def measure(n, writers):
    """One daemon, one turn of n deltas: (deltas seen, seconds, daemon CPU seconds)."""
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
            cpu0 = cpu_seconds(d.proc.pid)
            d.command({"type": "send_user_message", "thread_id": thread, "body": f"scenario:burst={n}",
                       "mentions": [], "all": False})
            first = None
            deltas = 0  # numbered deltas seen in order: the number of the next one due
            while True:
                events = raw.feed()
                if RawStream.RESYNC in events:
                    raise RuntimeError(f"the client fell behind the replay ring after {deltas} deltas")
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
            raw.close()
            stream.close()
        finally:
            d.kill()
    if deltas != n:
        raise RuntimeError(f"{deltas} of {n} deltas reached the client (writers at once: {writers})")
    return deltas, elapsed, cpu


def main():
    vize.BIN = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    runs = int(os.environ.get("RUNS", "1"))
    settings = os.environ.get("WRITERS", "default").split(",")
    results = {s: [] for s in settings}
    for run in range(runs):
        for writers in settings:
            deltas, elapsed, cpu = measure(n, writers)
            results[writers].append((deltas / elapsed, cpu * 1e6 / deltas))
            print(f"run {run + 1}, writers at once {writers}, load {os.getloadavg()[0]:.1f}: {deltas} deltas in {elapsed:.3f}s = "
                  f"{deltas / elapsed:,.0f} deltas/s (target >= 50,000); daemon CPU {cpu * 1e6 / deltas:.1f} us "
                  f"per delta ({cpu:.3f}s for the turn)", flush=True)
    for writers, rows in results.items():
        rates = sorted(r for r, _ in rows)
        cpus = sorted(c for _, c in rows)
        print(f"writers at once {writers}: median {rates[len(rates) // 2]:,.0f} deltas/s "
              f"(min {rates[0]:,.0f}, max {rates[-1]:,.0f}); median CPU {cpus[len(cpus) // 2]:.1f} us per delta")
    ref_n, ref_s = reference(n)
    print(f"reference (child's stdout read directly): {ref_n / ref_s:,.0f} lines/s")


if __name__ == "__main__":
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    main()
