#!/usr/bin/python3
"""Long replies, measured from outside: an agent (tests/agents/
long_reply_agent.py, over the Agent Client Protocol or as a Codex
app-server) writes replies of 1, 10 and 100 MB, as an agent dumping a log
into its answer or asked to repeat a word would, in a direct thread or in a
team, while a client keeps sending commands.

The cases (CASES, "protocol:place:kind" joined by ","): protocol "acp" or
"codex"; place "direct" or "team" (a team of that one agent, the message
naming it); kind "plain" (log lines without a single "@" word), "at-x"
("@x " over and over: a handle naming nobody) or "at-prop" ("@property\n"
over and over). Default: plain, at-x and team replies for both protocols.

For each daemon named in BINS, each case and each reply size it reports,
side by side:

- peak RSS over the reply's size: the daemon's VmHWM (reset before the
  reply) less its VmRSS before it, over the reply's bytes;
- turn end: from the moment the agent, its chunks all written and
  published, is told to end the turn, to its "turn_terminal" on the stream;
- other commands meanwhile: a create_direct_thread at a time, from the
  reply's first chunk to its end (each one's wait: sent to its
  "thread_created" on the stream), p50 and p99, and the worst of those
  whose wait overlapped the turn's end, against the same with no reply,
  measured just before on the same daemon.

The reply comes in deltas of CHUNK_KB (100) KiB. The client reads its
event stream into one reused buffer and looks only at each event's first
bytes (its type), so that it spends no time in proportion to the reply
beyond finding each line's end.

usage: long_reply.py [MB...]        (default 1 10 100)
Environment: BINS ("before=PATH,after=PATH"; default: the release build as
"vize"), CASES, CHUNK_KB (100), REFERENCE_COMMANDS (100).
"""

import http.client
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from scale import pct, start_daemon, status_kib  # noqa: E402

AGENT = os.path.join(TOP, "tests", "agents", "long_reply_agent.py")
CHUNK_KB = int(os.environ.get("CHUNK_KB", "100"))
CASES = [tuple(c.split(":")) for c in os.environ.get(
    "CASES", "acp:direct:plain,acp:direct:at-x,acp:team:plain,codex:direct:plain,codex:direct:at-x,codex:team:plain"
).split(",") if c]
REFERENCE_COMMANDS = int(os.environ.get("REFERENCE_COMMANDS", "100"))
HEAD_BYTES = 4096  # of an event line, what the client looks at


def parse_bins():
    spec = os.environ.get("BINS", f"vize={os.path.join(TOP, 'build/release/src/server/vize')}")
    return [tuple(entry.split("=", 1)) for entry in spec.split(",") if entry]



def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class Resynced(Exception):
    """The stream fell behind the daemon's replay ring and was told to
    refetch: the events this run counts on are lost."""


class Events:
    """The daemon's event stream, read by a thread of its own: it counts
    deltas and notes when a "turn_terminal" or a thread of a given title
    shows, looking at each event's type without parsing the large ones."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port))
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
        self.cond = threading.Condition()
        self.deltas = 0
        self.terminals = 0
        self.titles = set()
        self.resyncs = 0
        self.resyncs_seen = 0  # a wait ends with Resynced while resyncs is above it
        threading.Thread(target=self._read, daemon=True).start()

    def _line(self, head, whole):
        """One line of the stream: `head`, its first HEAD_BYTES bytes (all
        of it when `whole`)."""
        if head == b"event: resync":
            with self.cond:
                self.resyncs += 1
                self.cond.notify_all()
            return
        if not head.startswith(b"data: "):
            return
        at = head.find(b'"type":"')
        if at < 0:
            return
        kind = head[at + 8:head.find(b'"', at + 8)]
        with self.cond:
            if kind == b"turn_delta":
                self.deltas += 1
            elif kind == b"turn_terminal":
                self.terminals += 1
            elif kind == b"thread_created" and whole:
                self.titles.add(json.loads(head[6:])["event"]["title"])
            else:
                return
            self.cond.notify_all()

    def _read(self):
        # Into one buffer, reused: of a line only its head is kept, so a
        # reply's event of many megabytes costs this client a scan for its
        # end and no copy (a client that joined whole lines would add its
        # own copies, and their fresh pages, to every wait it measures).
        buf = bytearray(1 << 20)
        head = bytearray()
        whole = True
        while True:
            n = self.sock.recv_into(buf)
            if not n:
                return
            start = 0
            while True:
                nl = buf.find(b"\n", start, n)
                end = n if nl < 0 else nl
                room = HEAD_BYTES - len(head)
                if room > 0:
                    head += buf[start:min(end, start + room)]
                if end - start > max(room, 0):
                    whole = False
                if nl < 0:
                    break
                self._line(bytes(head), whole)
                head.clear()
                whole = True
                start = nl + 1

    def wait(self, pick, timeout=600):
        with self.cond:
            if not self.cond.wait_for(lambda: pick() or self.resyncs > self.resyncs_seen, timeout):
                raise SystemExit("timed out waiting for an event")
            if self.resyncs > self.resyncs_seen:
                raise Resynced()


class Daemon:
    """A --real daemon with one ACP agent ("a1") and one Codex agent ("c1"),
    both the long-reply agent, each with a direct thread and a team of its
    own."""

    def __init__(self, binary, data_dir, gate):
        env = dict(os.environ, JOV_CODEX_BIN=AGENT, LONG_REPLY_GATE_DIR=gate)
        self.proc, self.host, self.port = start_daemon([binary, "--data-dir", data_dir, "--port", "0", "--real"], env)
        self.events = Events(self.host, self.port)
        self.probes = 0
        self.command({"type": "create_agent", "record": {
            "id": "a1", "name": "a1", "kind": "acp",
            "config": {"kind": "acp", "command": sys.executable, "args": [AGENT, "--gate-dir", gate],
                       "cwd": "", "reasoning": None, "env": {}}}})
        self.command({"type": "create_agent", "record": {
            "id": "c1", "name": "c1", "kind": "codex",
            "config": {"kind": "codex", "model": None, "cwd": "", "approval_policy": None, "sandbox": None}}})
        self.threads = {}
        for agent, protocol in (("a1", "acp"), ("c1", "codex")):
            self.command({"type": "create_direct_thread", "agent_id": agent, "title": f"direct {agent}"})
            self.command({"type": "create_team", "title": f"team {agent}", "members": [agent]})
            self.events.wait(lambda: f"team {agent}" in self.events.titles and f"direct {agent}" in self.events.titles)
            self.threads[(protocol, "direct")] = (self.snapshot_thread(f"direct {agent}"), "")
            self.threads[(protocol, "team")] = (self.snapshot_thread(f"team {agent}"), f"@{agent} ")
        for protocol, place in self.threads:
            with open(os.path.join(gate, "go"), "w"):
                pass
            terminals = self.events.terminals
            self.send(protocol, place, "warm up")
            self.events.wait(lambda: self.events.terminals > terminals)

    def command(self, command):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=600)
        conn.request("POST", "/api/command", json.dumps({"v": 5, "user_id": "", "command": command}),
                     {"Content-Type": "application/json"})
        res = conn.getresponse()
        data = res.read()
        conn.close()
        if res.status != 200:
            raise SystemExit(f"command failed: {res.status} {data[:200]!r}")

    def snapshot_thread(self, title):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=600)
        conn.request("GET", "/api/snapshot")
        threads = json.loads(conn.getresponse().read())["snapshot"]["threads"]
        conn.close()
        return next(t["id"] for t in threads if t["title"] == title)

    def probe(self):
        """One create_direct_thread; its wait in seconds."""
        self.probes += 1
        title = f"probe {self.probes}"
        sent = time.monotonic()
        self.command({"type": "create_direct_thread", "agent_id": "a1", "title": title})
        self.events.wait(lambda: title in self.events.titles)
        return time.monotonic() - sent

    def send(self, protocol, place, body):
        thread_id, prefix = self.threads[(protocol, place)]
        self.command({"type": "send_user_message", "thread_id": thread_id, "body": prefix + body, "mentions": [],
                      "all": False})

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


def measure(d, gate, case, mb):
    protocol, place, kind = case
    size = mb * 1000 * 1000
    chunks = max(1, size // (CHUNK_KB * 1024))
    d.events.resyncs_seen = d.events.resyncs
    reference = [d.probe() for _ in range(REFERENCE_COMMANDS)]

    for name in ("written", "go"):
        if os.path.exists(os.path.join(gate, name)):
            os.remove(os.path.join(gate, name))
    pid = d.proc.pid
    reset_peak(pid)
    before = status_kib(pid, "VmRSS")
    deltas, terminals = d.events.deltas, d.events.terminals
    waits, stop = [], threading.Event()

    def keep_probing():
        try:
            while not stop.is_set():
                sent = time.monotonic()
                waits.append((sent, d.probe()))
        except Resynced:
            pass

    prober = threading.Thread(target=keep_probing, daemon=True)
    prober.start()
    try:
        d.send(protocol, place, f"reply:{kind}:{size}:{chunks}")
        d.events.wait(lambda: d.events.deltas >= deltas + chunks)
        told = time.monotonic()
        with open(os.path.join(gate, "go"), "w"):
            pass
        d.events.wait(lambda: d.events.terminals > terminals)
        turn_end = time.monotonic() - told
    finally:
        stop.set()
        prober.join()
    peak = status_kib(pid, "VmHWM")
    ending = [w for sent, w in waits if sent + w >= told]
    waits = [w for _, w in waits]
    time.sleep(1.0)
    after = status_kib(pid, "VmRSS")
    return {
        "peak_x": (peak - before) * 1024 / size,
        "peak_mib": (peak - before) / 1024,
        "after_mib": (after - before) / 1024,
        "turn_end_s": turn_end,
        "p50_ms": pct(waits, 50) * 1000,
        "p99_ms": pct(waits, 99) * 1000,
        "ref_p50_ms": pct(reference, 50) * 1000,
        "ref_p99_ms": pct(reference, 99) * 1000,
        "commands": len(waits),
        "end_worst_ms": max(ending) * 1000 if ending else 0.0,
        "end_commands": len(ending),
    }


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1, 10, 100]
    print(f"chunks of {CHUNK_KB} KiB; reference: {REFERENCE_COMMANDS} commands with no reply, just before")
    print("| daemon | agent | place | text | reply | peak RSS growth (x reply) | RSS kept after | turn end | other commands p50 / p99 "
          "| worst during the turn's end | same with no reply p50 / p99 | p99 ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, binary in parse_bins():
        with tempfile.TemporaryDirectory() as top:
            gate = os.path.join(top, "gate")
            os.mkdir(gate)
            d = Daemon(binary, os.path.join(top, "data"), gate)
            try:
                for case in CASES:
                    for mb in sizes:
                        try:
                            r = measure(d, gate, case, mb)
                        except Resynced:
                            # Its turn may still be waiting: the next case
                            # gets a daemon of its own.
                            print(f"| {name} | {' | '.join(case)} | {mb} MB | the stream fell behind the replay ring "
                                  "(resync): no figures |", flush=True)
                            d.stop()
                            shutil.rmtree(os.path.join(top, "data"))
                            d = Daemon(binary, os.path.join(top, "data"), gate)
                            continue
                        print(f"| {name} | {' | '.join(case)} | {mb} MB | {r['peak_mib']:.0f} MiB ({r['peak_x']:.1f}x) | "
                              f"{r['after_mib']:.0f} MiB | {r['turn_end_s']:.2f} s | "
                              f"{r['p50_ms']:.1f} / {r['p99_ms']:.1f} ms ({r['commands']}) | "
                              f"{r['end_worst_ms']:.1f} ms ({r['end_commands']}) | "
                              f"{r['ref_p50_ms']:.1f} / {r['ref_p99_ms']:.1f} ms | "
                              f"{r['p99_ms'] / r['ref_p99_ms']:.1f}x |", flush=True)
            finally:
                d.stop()


if __name__ == "__main__":
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    main()
