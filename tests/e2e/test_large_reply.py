"""A long answer (an agent dumping a log into its reply, or asked to repeat a
word) under `vize --real`: the daemon's memory while the turn ends stays in
proportion to the reply whatever its text, nothing of it stays behind once
the turn has ended, and commands sent meanwhile are not held up behind it."""

import json
import os
import socket
import threading
import time

import pytest

from test_acp import AGENT_SCRIPT, acp_agent, open_thread, real, send, turn  # noqa: F401 (fixture)
from vize import event_type, quarantine_free_env, status_kib, until

REPLY_BYTES = 20 << 20
CHUNKS = 200
HERE = os.path.dirname(os.path.abspath(__file__))
LONG_AGENT = os.path.join(HERE, "..", "agents", "long_reply_agent.py")


def reset_peak(pid):
    """Makes VmHWM start again from the current VmRSS."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class RawEvents:
    """An event stream read by a thread of its own that looks only at each
    event's type and parses none but the small ones it is asked about, so
    that a 20 MB event costs this client a copy, not a parse."""

    def __init__(self, daemon):
        self.sock = socket.create_connection((daemon.host.strip("[]"), daemon.port))
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: {daemon.address}\r\n\r\n".encode())
        self.cond = threading.Condition()
        self.titles = {}  # title: thread id
        self.terminals = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _line(self, line):
        if not line.startswith(b"data: "):
            return
        if line.find(b'"type":"thread_created"', 0, 400) >= 0:
            with self.cond:
                event = json.loads(line[6:])["event"]
                self.titles[event["title"]] = event["id"]
                self.cond.notify_all()
        elif line.find(b'"type":"turn_terminal"', 0, 400) >= 0:
            with self.cond:
                self.terminals += 1
                self.cond.notify_all()

    def _read(self):
        pending = []
        while True:
            data = self.sock.recv(4 << 20)
            if not data:
                return
            start = 0
            while (nl := data.find(b"\n", start)) >= 0:
                pending.append(data[start:nl])
                self._line(b"".join(pending))
                pending, start = [], nl + 1
            if start < len(data):
                pending.append(data[start:])

    def wait_title(self, title, timeout):
        """Waits for a thread of that title; its id."""
        with self.cond:
            assert self.cond.wait_for(lambda: title in self.titles, timeout), f"{title!r} never showed"
            return self.titles[title]

    def wait_terminal(self, after, timeout):
        """Waits for a turn_terminal beyond the first `after` seen."""
        with self.cond:
            assert self.cond.wait_for(lambda: self.terminals > after, timeout), "the turn never ended"


class Prober:
    """Sends one create_direct_thread at a time from its own thread and
    notes how long each took to be applied (its thread_created seen on an
    event stream of its own)."""

    def __init__(self, daemon, agent_id):
        self.daemon = daemon
        self.agent_id = agent_id
        self.events = RawEvents(daemon)
        self.waits = []  # (sent at, wait in seconds)
        self.count = 0
        self.running = threading.Event()
        self.stopped = threading.Event()
        self.failure = None
        self.thread = None

    def probe(self):
        self.count += 1
        title = f"probe {self.count}"
        sent = time.monotonic()
        status, body = self.daemon.command({"type": "create_direct_thread", "agent_id": self.agent_id, "title": title})
        assert status == 200, body
        self.events.wait_title(title, timeout=120)
        self.waits.append((sent, time.monotonic() - sent))

    def _loop(self):
        try:
            while self.running.is_set():
                self.probe()
        except BaseException as e:  # reported by stop()
            self.failure = e
        finally:
            self.stopped.set()

    def start(self):
        self.stopped.clear()
        self.running.set()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def stop(self):
        self.running.clear()
        assert self.stopped.wait(180), f"probe {self.count} never came back"
        if self.failure:
            raise self.failure


def test_a_long_reply_ends_in_memory_proportional_to_it_without_holding_up_other_commands(real, tmp_path):
    gate = tmp_path / "gate"
    gate.mkdir()
    daemon = real(env=quarantine_free_env())
    pid = daemon.proc.pid
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT, "--gate-dir", str(gate)]))
    send(daemon, thread_id, "warm up")
    assert turn(stream)[1:] == ("completed", "Echo: warm up")

    # The same run's reference: how long a command takes with no reply.
    prober = Prober(daemon, "a1")
    for _ in range(10):
        prober.probe()
    reference = max(w for _, w in prober.waits)
    prober.waits.clear()

    reset_peak(pid)
    before = status_kib(pid, "VmRSS")
    streamed_from = time.monotonic()
    send(daemon, thread_id, f"bulk {REPLY_BYTES} {CHUNKS}")
    # Every chunk has reached the coordinator once its delta is published.
    pieces, seen = [], 0
    while seen < REPLY_BYTES:
        item = stream.next_event(timeout=120)
        assert item is not None, "the event stream ended"
        if event_type(item) == "turn_delta":
            pieces.append(item["json"]["event"]["text"])
            seen += len(pieces[-1].encode())
    assert seen == REPLY_BYTES
    streaming = time.monotonic() - streamed_from

    # The turn ends while commands keep coming, one at a time.
    peak, worst, events = end_turn_while_probing(stream, prober, gate, pid)
    appended = [e for e in events if event_type(e) == "message_appended"]
    assert len(appended) == 1 and appended[0]["json"]["event"]["body"] == "".join(pieces).rstrip(), \
        "the message is the whole reply without its trailing white space"

    # Memory: the text, its stored row and its event, with room to spare;
    # reading it as a list of characters took about 40 times the text.
    grown = (peak - before) * 1024
    # Waits: every command whose wait overlapped the turn's end was applied
    # in less time than the same reply took to stream through the daemon (a
    # bound measured in the same run, so it scales with the machine and the
    # build; ending a reply takes a fraction of it), not after the whole
    # reply had been read character by character on the coordinator's one
    # task, which took several times as long.
    faults = []
    if grown >= 8 * REPLY_BYTES:
        faults.append(f"the daemon's peak grew by {grown >> 20} MiB for a reply of {REPLY_BYTES >> 20} MiB")
    if worst >= streaming + 10 * reference:
        faults.append(f"a command sent while the reply ended waited {worst:.2f}s; the reply streamed in "
                      f"{streaming:.2f}s; with no reply a command took at most {reference:.3f}s")
    assert not faults, "; ".join(faults)


def clear_gate(gate):
    for name in ("written", "go"):
        (gate / name).unlink(missing_ok=True)


def end_a_reply(daemon, stream, prober, thread_id, gate, kind, size, chunks):
    """Has the agent write a reply of `kind` (tests/agents/long_reply_agent.py)
    and ends its turn while `prober` keeps sending commands. Gives the
    daemon's peak growth from before the reply to the turn's end, in bytes,
    and the longest wait of the commands that overlapped the end."""
    pid = daemon.proc.pid
    clear_gate(gate)
    reset_peak(pid)
    before = status_kib(pid, "VmRSS")
    send(daemon, thread_id, f"reply:{kind}:{size}:{chunks}")
    seen = 0
    while seen < size:
        item = stream.next_event(timeout=120)
        assert item is not None, "the event stream ended"
        if event_type(item) == "turn_delta":
            seen += len(item["json"]["event"]["text"].encode())
    assert seen == size
    peak, worst, _ = end_turn_while_probing(stream, prober, gate, pid)
    return (peak - before) * 1024, worst


def end_turn_while_probing(stream, prober, gate, pid):
    """Lets the agent end its turn (its gate's "go") while `prober` keeps
    sending commands, one at a time. Gives the daemon's peak RSS in KiB at
    the turn's end, the longest wait of the commands that overlapped the
    end, and `stream`'s events up to the turn's terminal one, which must
    say it completed."""
    prober.waits.clear()
    prober.start()
    # A probe waits for its event at most 120 s, then the prober stops.
    until(lambda: prober.waits or prober.stopped.is_set(), "the prober's first command", 180, 0.01)
    terminals = prober.events.terminals
    ended_from = time.monotonic()
    (gate / "go").write_text("")
    # Seen on the prober's stream, which parses no large event: this client
    # takes no time in proportion to the reply while the waits are measured.
    prober.events.wait_terminal(terminals, timeout=180)
    ended_at = time.monotonic()
    # One more command after the end, so the one sent last before it is done.
    done_before = prober.count
    until(lambda: prober.count >= done_before + 2 or prober.stopped.is_set(),
          "a command sent after the turn's end", 300, 0.01)
    prober.stop()
    peak = status_kib(pid, "VmHWM")
    events = stream.until(lambda e: event_type(e) == "turn_terminal", timeout=180)
    assert events[-1]["json"]["event"]["state"] == "completed"
    during = [w for sent, w in prober.waits if sent <= ended_at and sent + w >= ended_from]
    assert during, "no command overlapped the turn's end"
    return peak, max(during), events


@pytest.mark.parametrize("protocol", ["acp", "codex"])
def test_a_reply_dense_in_at_words_costs_what_plain_text_does(start, tmp_path, protocol):
    """Every "@x " of a reply is a mention naming nobody: reading them must
    cost neither memory per word nor the coordinator's time, whichever
    protocol the agent speaks. The plain reply of the same size, ended on
    the same daemon just before, is the reference for the wait."""
    size = 10 * 1000 * 1000
    gate = tmp_path / "gate"
    gate.mkdir()
    env = quarantine_free_env()
    if protocol == "acp":
        record = acp_agent("a1", [LONG_AGENT, "--gate-dir", str(gate)])
    else:
        # The daemon starts its Codex program with arguments of its own: the
        # gate comes through the environment.
        env.update(JOV_CODEX_BIN=os.path.abspath(LONG_AGENT), LONG_REPLY_GATE_DIR=str(gate))
        record = {"id": "a1", "name": "a1", "kind": "codex",
                  "config": {"kind": "codex", "model": None, "cwd": "", "approval_policy": None, "sandbox": None}}
    daemon = start("--real", env=env)
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, record)
    prober = Prober(daemon, "a1")
    for _ in range(5):
        prober.probe()

    _, plain_worst = end_a_reply(daemon, stream, prober, thread_id, gate, "plain", size, 100)
    grown, worst = end_a_reply(daemon, stream, prober, thread_id, gate, "at-x", size, 100)

    faults = []
    if grown >= 6 * size:
        faults.append(f"the daemon's peak grew by {grown / size:.1f}x a reply of \"@x \" words")
    if worst > 2 * plain_worst + 2.0:
        faults.append(f"a command sent while the \"@x \" reply ended waited {worst:.2f}s; "
                      f"while the plain one ended, {plain_worst:.2f}s")
    assert not faults, "; ".join(faults)


def test_team_replies_leave_nothing_behind_once_their_turns_end(start):
    """The team post guard keeps of each reply what it compares, not the
    text: three 20 MB replies in a team leave the daemon where it was. The
    replay ring is kept short and pushed past the replies' events, so that
    what it holds is not counted."""
    size = 20 * 1000 * 1000
    ring = 64
    daemon = start("--real", "--ring-size", str(ring), env=quarantine_free_env())
    pid = daemon.proc.pid
    events = RawEvents(daemon)
    assert daemon.command({"type": "create_agent", "record": acp_agent("a1", [LONG_AGENT])})[0] == 200
    assert daemon.command({"type": "create_direct_thread", "agent_id": "a1", "title": "direct"})[0] == 200
    direct = events.wait_title("direct", timeout=60)
    assert daemon.command({"type": "create_team", "title": "team", "members": ["a1"]})[0] == 200
    team = events.wait_title("team", timeout=60)
    pushed = 0

    def reply_in(thread_id, body):
        terminals = events.terminals
        send(daemon, thread_id, body)
        events.wait_terminal(terminals, timeout=180)

    def push_ring_past():
        nonlocal pushed
        for _ in range(ring + 1):
            pushed += 1
            assert daemon.command({"type": "create_direct_thread", "agent_id": "a1", "title": f"push {pushed}"})[0] == 200
        events.wait_title(f"push {pushed}", timeout=120)

    # The same reply once in a direct thread, which the guard never sees: the
    # daemon's buffers and the allocator's caches have their size after it.
    reply_in(direct, f"reply:plain:{size}:100")
    reply_in(team, "@a1 hello")
    push_ring_past()
    before = status_kib(pid, "VmRSS")
    for _ in range(3):
        reply_in(team, f"@a1 reply:plain:{size}:100")
    push_ring_past()
    after = status_kib(pid, "VmRSS")
    kept = (after - before) * 1024
    assert kept < 8 << 20, f"three team replies of {size >> 20} MiB left {kept >> 20} MiB behind"
