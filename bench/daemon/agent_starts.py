#!/usr/bin/python3
"""Agent starts, measured from outside: N Agent Client Protocol agents, each
with a direct thread, all sent their first message at once, so that the
daemon starts N agent programs together.

The agent is bench/agents/min_acp_agent.c (compiled here with CC, default
"cc", -O2): it answers initialize, session/new and session/prompt at once,
the prompt with one agent_message_chunk, so that a start's cost is the
daemon's and the system's.

For each daemon (the binaries taking turns, round after round) and each
workspace (empty, and MESSAGES messages built by scale_seed as scale.py
builds them; --skip-large leaves that one out), a fresh daemon (`--real`)
is given N agents and N direct threads, and one agent of its own started and
answered first (a warm-up, so that what a daemon does once is not counted).
Then N first messages are written at once, one pre-opened connection each,
in one loop, and it reports:

- first reply: from a message's send to its first "turn_delta" (the
  agent's text) on the event stream, median and max over the N threads;
- a command meanwhile: while the starts are under way, a cheap command
  ("create_team", which starts no agent) at a time, each on a pre-opened
  connection, the next COMMAND_GAP_MS after the last was answered, at most
  COMMANDS of them: the longest wait for its HTTP 200 and for its event
  ("thread_created");
- the reference, measured just before on the same machine: the same N
  agent programs started straight from this script (subprocess, one after
  another at once, each driven as soon as it answers) through initialize,
  session/new and session/prompt; from the moment the first is started to
  each one's agent_message_chunk, median;
- the ratio of the daemon's median over the reference's, and the load
  average (1 minute) before the measurement;
- message answer max: the longest wait of the N messages for their HTTP
  200 (each is answered once queued, before its agent starts).

One thread reads every socket (the event stream and the commands' answers)
through one selector, so that no arrival waits for Python's lock.

usage: agent_starts.py [--agents N] [--rounds R] [--skip-large]
                       [--messages M] [--bin NAME=PATH]...
  --agents N      agents started at once (50)
  --rounds R      rounds; in each every binary is measured in turn (1)
  --skip-large    only the empty workspace
  --messages M    the large workspace's messages (100000, over 100 threads)
  --bin NAME=PATH a daemon to measure, repeatable; they take turns in each
                  round (default: BINS, else VIZE_BIN as "vize")
Environment: BINS ("before=PATH,after=PATH"), VIZE_BIN (default the release
build), SCALE_SEED (default the release build's, else one beside a --bin's
build), CC (cc), COMMANDS (5), COMMAND_GAP_MS (50), TIMEOUT_S (120).
"""

import argparse
import http.client
import json
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from scale import start_daemon  # noqa: E402

AGENT_SOURCE = os.path.join(TOP, "bench", "agents", "min_acp_agent.c")
SEED = os.environ.get("SCALE_SEED", os.path.join(TOP, "build/release/bench/scale_seed"))
COMMANDS = int(os.environ.get("COMMANDS", "5"))
COMMAND_GAP = float(os.environ.get("COMMAND_GAP_MS", "50")) / 1000
TIMEOUT = float(os.environ.get("TIMEOUT_S", "120"))
SEED_THREADS = 100


def load():
    return os.getloadavg()[0]


def compile_agent(work):
    out = os.path.join(work, "min_acp_agent")
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", out, AGENT_SOURCE], check=True)
    return out


def find_seed(bins):
    for path in [SEED] + [os.path.join(os.path.dirname(p), "..", "..", "bench", "scale_seed") for _, p in bins]:
        if os.path.exists(path):
            return os.path.normpath(path)
    raise SystemExit("no scale_seed: build it (./scripts/build.sh release scale_seed), name it in SCALE_SEED, "
                     "or pass --skip-large")


class Lines:
    """Splits what a socket or pipe gives into lines."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        if b"\n" not in self.buf:
            return []
        *lines, self.buf = self.buf.split(b"\n")
        return lines


class Events:
    """The daemon's event stream from `after` on, read when asked (pump),
    each event stamped with the time its bytes were read."""

    def __init__(self, host, port, after):
        self.sock = socket.create_connection((host, port))
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: {host}:{port}\r\nLast-Event-ID: {after}\r\n\r\n".encode())
        self.sock.setblocking(False)
        self.lines = Lines()
        self.handlers = []  # called with (event, arrival time)

    def read(self):
        """What has arrived, handled; False once the stream has closed."""
        while True:
            try:
                data = self.sock.recv(1 << 20)
            except BlockingIOError:
                return True
            if not data:
                return False
            now = time.monotonic()
            for line in self.lines.feed(data):
                if line == b"event: resync":
                    raise SystemExit("the event stream fell behind and was told to resync")
                if line.startswith(b"data: ") and b'"event"' in line:
                    event = json.loads(line[6:])["event"]
                    if event.get("type") == "error":
                        raise SystemExit(f"the daemon reported an error: {event.get('message')}")
                    for handler in self.handlers:
                        handler(event, now)

    def wait(self, done, timeout=TIMEOUT):
        sel = selectors.DefaultSelector()
        sel.register(self.sock, selectors.EVENT_READ)
        end = time.monotonic() + timeout
        while not done():
            if time.monotonic() > end:
                raise SystemExit("timed out waiting for an event")
            if sel.select(timeout=1) and not self.read():
                raise SystemExit("the event stream closed")
        sel.close()


def post_bytes(host, port, command):
    body = json.dumps({"v": 5, "user_id": "", "command": command}).encode()
    return (f"POST /api/command HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


class Pending:
    """A request written on a connection of its own: when its answer's
    status line came, and the status."""

    def __init__(self, host, port, request):
        self.sock = socket.create_connection((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.request = request
        self.sent = self.answered = None
        self.status = None
        self.buf = b""

    def send(self):
        self.sent = time.monotonic()
        self.sock.sendall(self.request)
        self.sock.setblocking(False)

    def read(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        now = time.monotonic()
        self.buf += data
        if self.answered is None and (b"\r\n" in self.buf or not data):
            self.answered = now
            parts = self.buf.split(b" ", 2)
            self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0

    def close(self):
        self.sock.close()


class Daemon:
    def __init__(self, binary, data_dir):
        self.proc, self.host, self.port = start_daemon([binary, "--data-dir", data_dir, "--port", "0", "--real"],
                                                       dict(os.environ))
        self.conn = http.client.HTTPConnection(self.host, self.port, timeout=TIMEOUT)
        status, body = self.request("GET", "/api/snapshot")
        if status != 200:
            raise SystemExit(f"snapshot failed: {status}")
        self.events = Events(self.host, self.port, json.loads(body)["seq"])
        self.titles = {}  # title -> thread id, of every thread_created
        self.turns = {}  # turn id -> thread id
        self.first_delta = {}  # thread id -> arrival of its first turn_delta
        self.ended = set()  # thread ids whose turn ended
        self.events.handlers.append(self.on_event)

    def on_event(self, event, now):
        kind = event.get("type")
        if kind == "thread_created":
            self.titles[event["title"]] = (event["id"], now)
        elif kind == "turn_started":
            self.turns[event["id"]] = event["thread_id"]
        elif kind == "turn_delta":
            thread = self.turns.get(event["turn_id"])
            if thread is not None and thread not in self.first_delta:
                self.first_delta[thread] = now
        elif kind == "turn_terminal":
            self.ended.add(event["thread_id"])
            if event.get("state") != "completed":
                raise SystemExit(f"a turn ended {event.get('state')}: {event}")

    def request(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        self.conn.request(method, path, json.dumps(body) if body is not None else None, headers)
        res = self.conn.getresponse()
        return res.status, res.read()

    def command(self, command):
        status, data = self.request("POST", "/api/command", {"v": 5, "user_id": "", "command": command})
        if status != 200:
            raise SystemExit(f"command failed: {status} {data[:200]!r}")

    def message(self, thread_id, body):
        return {"type": "send_user_message", "thread_id": thread_id, "body": body, "mentions": [], "all": False}

    def stop(self):
        self.conn.close()
        self.events.sock.close()
        self.proc.terminate()
        self.proc.wait(timeout=60)


def agent_record(agent_id, program):
    return {"id": agent_id, "name": agent_id, "kind": "acp",
            "config": {"kind": "acp", "command": program, "args": [], "cwd": "", "reasoning": None, "env": {}}}


def measure_daemon(binary, data_dir, program, n):
    """One fresh daemon: N starts at once; the waits in seconds."""
    d = Daemon(binary, data_dir)
    try:
        names = [f"bench-start-{i}" for i in range(n)]
        for name in ["bench-warm-up"] + names:
            d.command({"type": "create_agent", "record": agent_record(name, program)})
            d.command({"type": "create_direct_thread", "agent_id": name, "title": name})
        d.events.wait(lambda: all(name in d.titles for name in ["bench-warm-up"] + names))
        warm = d.titles["bench-warm-up"][0]
        d.command(d.message(warm, "warm up"))
        d.events.wait(lambda: warm in d.ended)

        threads = [d.titles[name][0] for name in names]
        starts = [Pending(d.host, d.port, post_bytes(d.host, d.port, d.message(t, "hello"))) for t in threads]
        commands = [Pending(d.host, d.port, post_bytes(d.host, d.port, {
            "type": "create_team", "title": f"meanwhile {k}", "members": ["bench-warm-up"]})) for k in range(COMMANDS)]
        sel = selectors.DefaultSelector()
        sel.register(d.events.sock, selectors.EVENT_READ, None)
        load_at = load()

        for p in starts:  # all at once: each a few hundred bytes into an idle socket
            p.send()
        for p in starts:
            sel.register(p.sock, selectors.EVENT_READ, p)
        sent_commands = []
        next_command_at = time.monotonic()
        end = time.monotonic() + TIMEOUT

        def starting():
            return len(d.first_delta) < n

        while starting() or any(p.answered is None for p in starts + sent_commands) or not all(
                f"meanwhile {k}" in d.titles for k in range(len(sent_commands))):
            now = time.monotonic()
            if now > end:
                raise SystemExit(f"timed out: {len(d.first_delta)} of {n} first replies")
            waiting = sent_commands and sent_commands[-1].answered is None
            if starting() and not waiting and len(sent_commands) < COMMANDS and now >= next_command_at:
                p = commands[len(sent_commands)]
                p.send()
                sel.register(p.sock, selectors.EVENT_READ, p)
                sent_commands.append(p)
                continue
            timeout = 1.0
            if starting() and not waiting and len(sent_commands) < COMMANDS:
                timeout = max(0.0, next_command_at - now)
            for key, _ in sel.select(timeout=timeout):
                if key.data is None:
                    if not d.events.read():
                        raise SystemExit("the event stream closed")
                else:
                    p = key.data
                    p.read()
                    if p.answered is not None:
                        sel.unregister(p.sock)
                        if p.status != 200:
                            raise SystemExit(f"a command was answered {p.status}: {p.buf[:200]!r}")
                        if p in sent_commands:
                            next_command_at = p.answered + COMMAND_GAP
        first_done = max(d.first_delta.values())
        d.events.wait(lambda: all(t in d.ended for t in threads))
        sel.close()
        for p in starts + commands:
            p.close()
        # Only the commands sent before the last first reply were sent meanwhile.
        meanwhile = [p for p in sent_commands if p.sent < first_done]
        return {
            "first": [d.first_delta[t] - p.sent for t, p in zip(threads, starts)],
            "answers": [p.answered - p.sent for p in starts],
            "command": [p.answered - p.sent for p in meanwhile],
            "command_event": [d.titles[f"meanwhile {k}"][1] - p.sent for k, p in enumerate(sent_commands)
                              if p in meanwhile],
            "load": load_at,
        }
    finally:
        d.stop()


def request_line(rid, method, params):
    return (json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}) + "\n").encode()


def measure_reference(program, n, cwd):
    """The same N agent programs started from here, one after another as
    fast as one thread can, each driven as soon as it answers; from the
    first one's start (as the daemon's N messages are sent at once) to each
    one's agent_message_chunk, seconds."""
    sel = selectors.DefaultSelector()
    agents = []
    left = [n]

    def drive(timeout):
        for key, _ in sel.select(timeout=timeout):
            agent = key.data
            data = os.read(key.fileobj.fileno(), 65536)
            now = time.monotonic()
            if not data:
                raise SystemExit("a reference agent closed its output")
            stdin = agent["proc"].stdin
            for line in agent["lines"].feed(data):
                msg = json.loads(line)
                if msg.get("id") == 0:
                    stdin.write(request_line(1, "session/new", {"cwd": cwd, "mcpServers": []}))
                elif msg.get("id") == 1:
                    stdin.write(request_line(2, "session/prompt", {
                        "sessionId": msg["result"]["sessionId"], "prompt": [{"type": "text", "text": "hello"}]}))
                elif (msg.get("method") == "session/update" and agent["first"] is None
                      and msg["params"]["update"]["sessionUpdate"] == "agent_message_chunk"):
                    agent["first"] = now - t0
                    left[0] -= 1
            stdin.flush()

    load_at = load()
    t0 = time.monotonic()
    for _ in range(n):
        proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                cwd=cwd, start_new_session=True)
        proc.stdin.write(request_line(0, "initialize", {
            "protocolVersion": 1, "clientCapabilities": {"fs": {"readTextFile": False, "writeTextFile": False},
                                                         "terminal": False},
            "clientInfo": {"name": "agent-starts-bench", "version": "1"}}))
        proc.stdin.flush()
        agent = {"proc": proc, "lines": Lines(), "first": None}
        agents.append(agent)
        os.set_blocking(proc.stdout.fileno(), False)
        sel.register(proc.stdout, selectors.EVENT_READ, agent)
        drive(0)  # those already answering are not kept waiting by the starts after them
    end = time.monotonic() + TIMEOUT
    while left[0]:
        if time.monotonic() > end:
            raise SystemExit("the reference timed out")
        drive(1)
    sel.close()
    for agent in agents:
        agent["proc"].stdin.close()
    for agent in agents:
        agent["proc"].wait(timeout=30)
        agent["proc"].stdout.close()
    return {"first": [a["first"] for a in agents], "load": load_at}


def parse_bins(given):
    if given:
        entries = given
    elif os.environ.get("BINS"):
        entries = [e for e in os.environ["BINS"].split(",") if e]
    else:
        entries = ["vize=" + os.environ.get("VIZE_BIN", os.path.join(TOP, "build/release/src/server/vize"))]
    bins = []
    for entry in entries:
        name, _, path = entry.rpartition("=")
        bins.append((name or path, path))
    for _, path in bins:
        if not os.access(path, os.X_OK):
            raise SystemExit(f"no daemon at {path}")
    return bins


def ms(seconds):
    return seconds * 1000


def main():
    ap = argparse.ArgumentParser(prog="agent_starts.py", add_help=False)
    ap.add_argument("-h", "--help", action="store_true")
    ap.add_argument("--agents", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--skip-large", action="store_true")
    ap.add_argument("--messages", type=int, default=100000)
    ap.add_argument("--bin", action="append", default=[])
    args = ap.parse_args()
    if args.help:
        print(ap.format_usage() + "\n" + __doc__.strip())
        return
    bins = parse_bins(args.bin)
    work = tempfile.mkdtemp(prefix="vize-agent-starts-")
    try:
        program = compile_agent(work)
        workspaces = [(0, None)]
        if not args.skip_large:
            seeded = os.path.join(work, "seeded")
            t0 = time.monotonic()
            subprocess.run([find_seed(bins), seeded, str(args.messages), str(SEED_THREADS)], check=True,
                           capture_output=True)
            print(f"# seeded {args.messages} messages in {time.monotonic() - t0:.1f} s", flush=True)
            workspaces.append((args.messages, seeded))
        print(f"# {os.cpu_count()} cores, load average {load():.1f}; {args.agents} agents started at once, "
              f"{args.rounds} rounds, binaries {', '.join(f'{n}={p}' for n, p in bins)}; "
              f"up to {COMMANDS} commands meanwhile, {COMMAND_GAP * 1000:.0f} ms apart", flush=True)
        columns = ["round", "binary", "messages", "load", "first reply p50 ms", "first reply max ms",
                   "reference p50 ms", "ratio", "commands meanwhile", "command answer max ms",
                   "command event max ms", "message answer max ms"]
        print(" | ".join(columns), flush=True)
        rows = []
        for r in range(1, args.rounds + 1):
            for name, path in bins:
                for messages, seeded in workspaces:
                    data = os.path.join(work, "data")
                    shutil.rmtree(data, ignore_errors=True)
                    if seeded:
                        shutil.copytree(seeded, data)
                    else:
                        os.makedirs(data)
                    ref = measure_reference(program, args.agents, work)
                    got = measure_daemon(path, data, program, args.agents)
                    shutil.rmtree(data, ignore_errors=True)
                    row = {"round": r, "binary": name, "messages": messages, "load": max(ref["load"], got["load"]),
                           "p50": ms(statistics.median(got["first"])), "max": ms(max(got["first"])),
                           "ref": ms(statistics.median(ref["first"]))}
                    row["ratio"] = row["p50"] / row["ref"]
                    cmd = got["command"]
                    row["n_cmd"] = len(cmd)
                    row["cmd"] = ms(max(cmd)) if cmd else float("nan")
                    row["cmd_event"] = ms(max(got["command_event"])) if cmd else float("nan")
                    row["answers"] = ms(max(got["answers"]))
                    rows.append(row)
                    print(f"{r} | {name} | {messages} | {row['load']:.1f} | {row['p50']:.1f} | {row['max']:.1f} | "
                          f"{row['ref']:.1f} | {row['ratio']:.2f} | {row['n_cmd']} | {row['cmd']:.1f} | "
                          f"{row['cmd_event']:.1f} | {row['answers']:.1f}", flush=True)
        if args.rounds > 1:
            print("# medians over the rounds: binary | messages | first reply p50 ms | ratio | command answer max ms")
            for name, _ in bins:
                for messages, _ in workspaces:
                    mine = [x for x in rows if x["binary"] == name and x["messages"] == messages]
                    print(f"# {name} | {messages} | {statistics.median(x['p50'] for x in mine):.1f} | "
                          f"{statistics.median(x['ratio'] for x in mine):.2f} | "
                          f"{statistics.median(x['cmd'] for x in mine):.1f}")
        print(f"# load average after: {load():.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
