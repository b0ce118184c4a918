"""`vize --real` driving Codex agents: the scripted app-server under
tests/agents speaks the app-server protocol the way real builds do."""

import json
import os
import re
import signal
import socket
import sqlite3
import sys
import time

import pytest

from vize import Daemon, alive, event_type, gone_within, logged_messages, reaped_within

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "agents"))

from garbled import told  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "agents", "codex_app_server.py")
CODEX_AGENT = {"id": "cx", "name": "Codex", "kind": "codex",
               "config": {"kind": "codex", "model": None, "cwd": "", "approval_policy": None, "sandbox": None}}


class Codex:
    """A --real daemon whose Codex program is the scripted app-server."""

    def __init__(self, tmp_path, again=False, args=(), **env):
        self.log = tmp_path / ("received-again.jsonl" if again else "received.jsonl")
        self.pids = tmp_path / ("pids-again" if again else "pids")
        self.pids.mkdir()
        full = dict(os.environ, JOV_CODEX_BIN=os.path.abspath(SCRIPT), CODEX_SCRIPT_LOG=str(self.log),
                    CODEX_SCRIPT_PIDS=str(self.pids))
        full.update(env)
        for name in [k for k, v in env.items() if v is None]:
            del full[name]
        self.daemon = Daemon(tmp_path / "data", "--real", *args, env=full)
        self.stream = self.daemon.events()
        self.snapshot = self.stream.next_event()["json"]["event"]

    def thread(self, agent=CODEX_AGENT):
        assert self.daemon.command({"type": "create_agent", "record": agent})[0] == 200
        assert self.daemon.command({"type": "create_direct_thread", "agent_id": agent["id"], "title": "t"})[0] == 200
        return self.until("thread_created")[-1]["id"]

    def send(self, thread_id, body):
        msg = {"type": "send_user_message", "thread_id": thread_id, "body": body, "mentions": [], "all": False}
        assert self.daemon.command(msg)[0] == 200

    def until(self, kind, timeout=20.0):
        """The events up to and including the next one of `kind`."""
        return [e["json"]["event"] for e in self.stream.until(lambda e: event_type(e) == kind, timeout)]

    def received(self):
        """What the app-servers read from the daemon, in order."""
        return logged_messages(self.log)

    def wait_received(self, method, timeout=20.0):
        """Waits until an app-server has read a message of `method`."""
        deadline = time.monotonic() + timeout
        while not any(m.get("method") == method for m in self.received()):
            assert time.monotonic() < deadline, f"no {method} reached the app-server"
            time.sleep(0.05)

    def children(self):
        """The app-servers started, oldest first."""
        return sorted((p for p in self.pids.iterdir() if p.name.isdigit()), key=lambda p: p.stat().st_mtime_ns)

    def child_pids(self):
        return [int(p.name) for p in self.children()]

    def helpers(self):
        return [int(p.name.split(".")[0]) for p in self.pids.iterdir() if p.name.endswith(".helper")]

    def close(self):
        self.stream.close()
        self.daemon.kill()


@pytest.fixture
def codex(tmp_path):
    made = []

    def _make(again=False, args=(), **env):
        c = Codex(tmp_path, again, args, **env)
        made.append(c)
        return c

    yield _make
    for c in made:
        c.close()


def kinds(events):
    return [e["type"] for e in events]


def test_a_turn_streams_reasoning_sections_and_deltas_in_order(codex):
    c = codex()
    thread = c.thread()
    c.send(thread, "hello")
    events = c.until("turn_terminal")
    thoughts = [(e["section"], e["text"]) for e in events if e["type"] == "turn_thought"]
    assert thoughts == [(0, "Thinking about it. "), (0, "Still thinking."),
                        (1, "A second thought.")], "reasoning after a part marker opens a new section"
    deltas = [e["text"] for e in events if e["type"] == "turn_delta"]
    assert deltas[0] == "Hi: " and "".join(deltas).startswith("Hi: ") and "hello" in "".join(deltas)
    assert kinds(events).index("turn_delta") < max(i for i, k in enumerate(kinds(events)) if k == "turn_thought")
    assert kinds(events).index("turn_thought") < kinds(events).index("turn_delta")
    assert events[-1]["state"] == "completed"

    c.send(thread, "again")
    assert c.until("turn_terminal")[-1]["state"] == "completed"
    methods = [m.get("method") for m in c.received() if "method" in m]
    assert methods[:3] == ["initialize", "initialized", "thread/start"]
    assert methods.count("thread/start") == 1 and methods.count("turn/start") == 2, "one Codex thread per thread"
    init = c.received()[0]
    assert init["params"] == {"clientInfo": {"name": "jov", "version": "0.0.6"}, "capabilities": {"experimentalApi": False}}
    start = next(m for m in c.received() if m.get("method") == "thread/start")["params"]
    assert (start["approvalPolicy"], start["sandbox"], start["ephemeral"]) == ("on-request", "workspace-write", True)
    assert os.path.isabs(start["cwd"])


def test_a_burst_of_deltas_arrives_whole_and_in_order(codex):
    # Thousands of frames in one write reach the daemon in large reads that
    # end mid-line; every delta and thought must come out once, in order,
    # before the terminal, and the stored reply must be their concatenation.
    c = codex()
    thread = c.thread()
    n = 3000
    c.send(thread, f"scenario:burst={n}")
    events = c.until("turn_terminal", timeout=60)
    streamed = [(e["type"], e["text"]) for e in events if e["type"] in ("turn_delta", "turn_thought")]
    want = []
    for i in range(n):
        if i % 100 == 0:
            want.append(("turn_thought", f"r{i};"))
        want.append(("turn_delta", f"d{i};"))
    assert streamed == want
    assert events[-1]["state"] == "completed"
    reply = "".join(f"d{i};" for i in range(n))
    status, body = c.daemon.json("GET", "/api/snapshot")
    assert status == 200
    snapshot = body["snapshot"]
    assert [m["body"] for m in snapshot["messages"] if m["thread_id"] == thread and m["body"] == reply] == [reply]


@pytest.mark.parametrize("decision,answer", [("allow_once", "accept"), ("deny", "decline")])
def test_an_approval_is_put_to_the_person_and_answered(codex, decision, answer):
    c = codex()
    thread = c.thread()
    c.send(thread, "scenario:approve")
    asked = c.until("permission_requested")[-1]
    assert asked["title"] == "rm -rf build" and asked["status"] == "pending"
    c.daemon.command({"type": "respond_permission", "permission_id": asked["id"], "decision": decision})
    events = c.until("turn_terminal")
    assert "".join(e["text"] for e in events if e["type"] == "turn_delta") == f"decision={answer}"
    assert events[-1]["state"] == "completed"
    answers = [m for m in c.received() if m.get("id") == 0 and "result" in m]
    assert answers == [{"jsonrpc": "2.0", "id": 0, "result": {"decision": answer}}], "server request ids start at 0"


def test_stop_interrupts_the_running_turn(codex):
    c = codex()
    thread = c.thread()
    c.send(thread, "scenario:silent")
    c.wait_received("turn/start")
    c.daemon.command({"type": "stop_turn", "thread_id": thread})
    assert c.until("turn_terminal")[-1]["state"] == "cancelled"
    c.wait_received("turn/interrupt")


def test_answers_behind_thousands_of_frames_are_not_timed_out(codex):
    # A busy app-server writes 3,000 frames before it answers "turn/start",
    # and the 3,000 reply deltas it still had in flight before it answers
    # "turn/interrupt": more than the session's queue holds.
    c = codex(CODEX_SCRIPT_BACKLOG="3000")
    thread = c.thread()
    c.send(thread, "scenario:silent")
    c.wait_received("turn/start")
    c.daemon.command({"type": "stop_turn", "thread_id": thread})
    events = c.until("turn_terminal", timeout=30)
    assert events[-1]["state"] == "cancelled"
    assert [e["message"] for e in events if e["type"] == "error"] == []
    c.send(thread, "again")
    events = c.until("turn_terminal", timeout=30)
    assert events[-1]["state"] == "completed"
    assert [e["message"] for e in events if e["type"] == "error"] == []


def test_stop_with_thousands_of_pending_approvals_declines_them_all_and_keeps_the_app_server(codex):
    # The app-server is single-threaded: for each decline it reads it writes
    # how the command went, and reads nothing while that write waits. The
    # 6,000 declines of Stop are more than the daemon's queue of lines, the
    # pipes between them and the frames it holds: it must go on reading
    # while it answers.
    n = 6000
    c = codex()
    thread = c.thread()
    c.send(thread, f"scenario:approvals={n}")
    asked = 0

    def all_asked(e):
        nonlocal asked
        asked += event_type(e) == "permission_requested"
        return asked == n

    c.stream.until(all_asked, timeout=120)
    assert c.daemon.command({"type": "stop_turn", "thread_id": thread})[0] == 200
    events = c.until("turn_terminal", timeout=60)
    assert events[-1]["state"] == "cancelled"
    assert [e["message"] for e in events if e["type"] == "error"] == []
    deadline = time.monotonic() + 60
    while (declined := sum(m.get("result") == {"decision": "decline"} for m in c.received())) < n:
        assert time.monotonic() < deadline, f"the app-server read {declined} of {n} declines"
        time.sleep(0.1)
    c.send(thread, "again")
    events = c.until("turn_terminal", timeout=30)
    assert [e["message"] for e in events if e["type"] == "error"] == []
    assert events[-1]["state"] == "completed"
    assert "".join(e["text"] for e in events if e["type"] == "turn_delta") == "Hi: again"
    assert len(c.child_pids()) == 1, "the app-server was replaced"


def test_a_message_sent_as_a_stopped_turn_winds_down_goes_behind_its_interrupt_and_a_stop_interrupts_it(codex):
    # Real Codex answers turn/interrupt at once and completes the turn about
    # 2 s later; the scripted app-server does the same, sooner. The next
    # message does not wait for that: its "turn/start" goes right behind the
    # interrupt, which Codex reads first, and a Stop for it interrupts it
    # there in turn.
    c = codex(CODEX_SCRIPT_INTERRUPT_MS="800")
    thread = c.thread()
    c.send(thread, "scenario:silent first")
    c.wait_received("turn/start")
    assert c.daemon.command({"type": "stop_turn", "thread_id": thread})[0] == 200
    assert c.until("turn_terminal")[-1]["state"] == "cancelled"
    c.wait_received("turn/interrupt")
    # Sent while the first turn still winds down at Codex, then stopped too.
    c.send(thread, "scenario:silent second")
    c.until("turn_started")
    assert c.daemon.command({"type": "stop_turn", "thread_id": thread})[0] == 200
    assert c.until("turn_terminal")[-1]["state"] == "cancelled"
    c.send(thread, "third")
    events = c.until("turn_terminal")
    assert [e["message"] for e in events if e["type"] == "error"] == []
    assert events[-1]["state"] == "completed"
    assert "".join(e["text"] for e in events if e["type"] == "turn_delta") == "Hi: third"
    sent = [(m["method"], m["params"].get("turnId") or m["params"]["input"][0]["text"]) for m in c.received()
            if m.get("method") in ("turn/start", "turn/interrupt")]
    assert sent == [("turn/start", "scenario:silent first"), ("turn/interrupt", "tu-1"),
                    ("turn/start", "scenario:silent second"), ("turn/interrupt", "tu-2"), ("turn/start", "third")]


def test_a_silent_turn_gets_quiet_notices_then_fails_for_idleness(codex):
    c = codex(JOV_CODEX_QUIET_NOTICE_MS="300", JOV_CODEX_QUIET_TICK_MS="200", JOV_CODEX_TURN_IDLE_MS="1500")
    thread = c.thread()
    c.send(thread, "scenario:silent")
    events = c.until("turn_terminal")
    notices = [e for e in events if e["type"] == "turn_activity"]
    assert len(notices) >= 2
    assert notices[0]["message"].startswith("codex has sent nothing for 0s; the turn is still running (")
    assert notices[0]["message"].endswith(" elapsed). Press Stop to end it.")
    assert notices[0]["quiet_for_ms"] >= 300
    errors = [e["message"] for e in events if e["type"] == "error"]
    assert errors == ["codex went silent for 1.5s (no deltas, notifications or" + " " * 26 +
                      "terminal); the turn was marked failed"]
    assert events[-1]["state"] == "failed"


def test_a_child_that_dies_mid_turn_fails_the_turn_and_the_next_message_starts_a_fresh_one(codex):
    c = codex()
    thread = c.thread()
    c.send(thread, "scenario:die")
    events = c.until("turn_terminal")
    assert events[-1]["state"] == "failed"
    errors = [e["message"] for e in events if e["type"] == "error"]
    assert errors[0] == ("codex app-server is gone: exited with status 3 (stderr: "
                         "scripted app-server starting\nfatal: scripted crash\nbacktrace: none)")
    c.send(thread, "after the crash")
    assert c.until("turn_terminal")[-1]["state"] == "completed"
    assert len(c.child_pids()) == 2


def test_an_app_server_that_exits_while_a_helper_holds_its_output_fails_the_turn_and_the_helper_goes(codex):
    # The helper ignores SIGTERM and SIGHUP and keeps the app-server's stdout
    # open: the app-server's exit, not the end of its output, ends the session.
    c = codex()
    thread = c.thread()
    c.send(thread, "scenario:orphan")
    events = c.until("turn_terminal")
    assert events[-1]["state"] == "failed"
    [helper] = c.helpers()
    assert [e["message"] for e in events if e["type"] == "error"] == [
        "codex app-server is gone: exited with status 3 (stderr: scripted app-server starting\n"
        f"scripted app-server: leaving helper {helper} behind)"]
    assert gone_within([helper]), "the helper outlived its app-server"
    c.send(thread, "after the exit")
    assert c.until("turn_terminal")[-1]["state"] == "completed"
    assert len(c.child_pids()) == 2


def test_an_app_server_whose_helper_left_its_group_is_ended_by_its_exit(codex):
    # The helper calls setsid() and keeps the app-server's stdout and stderr:
    # no signal to the group reaches it and the output stays open. The
    # app-server's exit ends the session all the same, within a short settle.
    c = codex()
    thread = c.thread()
    try:
        c.send(thread, "scenario:detach")
        # The delta is written once the helper has left the group, just
        # before the app-server exits.
        c.until("turn_delta")
        events = c.until("turn_terminal")
        assert events[-1]["state"] == "failed"
        [helper] = c.helpers()
        assert [e["message"] for e in events if e["type"] == "error"] == [
            "codex app-server is gone: exited with status 3 (stderr: scripted app-server starting\n"
            f"scripted app-server: leaving helper {helper} behind)"]
        [first] = c.child_pids()
        assert reaped_within([first]), "the app-server was not reaped"
        c.send(thread, "after the exit")
        assert c.until("turn_terminal")[-1]["state"] == "completed"
        assert [p for p in c.child_pids() if p != first] != [], "no new app-server served the next message"
        assert alive(helper), "a helper that left the group is out of the daemon's reach"
    finally:
        for helper in c.helpers():
            try:
                os.kill(helper, signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_an_app_server_killed_mid_turn_says_by_which_signal(codex):
    c = codex()
    thread = c.thread()
    c.send(thread, "scenario:silent")
    c.wait_received("turn/start")
    [pid] = c.child_pids()
    os.kill(pid, signal.SIGKILL)
    events = c.until("turn_terminal")
    assert events[-1]["state"] == "failed"
    assert [e["message"] for e in events if e["type"] == "error"] == [
        "codex app-server is gone: killed by signal 9 (SIGKILL) (stderr: scripted app-server starting)"]
    c.send(thread, "after the kill")
    assert c.until("turn_terminal")[-1]["state"] == "completed"


def test_an_app_server_that_stops_reading_is_ended_and_the_next_message_starts_another(codex, tmp_path):
    # The app-server stops reading once it has answered "thread/start"; the
    # 100 KB message fills the pipe and its write runs out of time.
    c = codex(CODEX_SCRIPT_DEAF_ONCE=str(tmp_path / "deaf"), JOV_CODEX_WRITE_DEADLINE_MS="500")
    thread = c.thread()
    c.send(thread, "x" * 100_000)
    events = c.until("turn_terminal")
    assert events[-1]["state"] == "failed"
    assert [e["message"] for e in events if e["type"] == "error"] == [
        "codex app-server connection failed: writing to codex app-server: timed out after 500ms"]
    [deaf] = c.child_pids()
    for text in ("again", "and again"):
        c.send(thread, text)
        events = c.until("turn_terminal")
        assert [e["message"] for e in events if e["type"] == "error"] == []
        assert events[-1]["state"] == "completed"
    assert len(c.child_pids()) == 2
    # Its session ended: the app-server that stopped reading is ended too,
    # while the daemon runs on.
    assert gone_within([deaf]), "the app-server that stopped reading outlived its session"
    assert c.daemon.proc.poll() is None


@pytest.mark.parametrize("batch", range(4))
def test_a_message_sent_as_an_app_server_that_stopped_reading_fails_a_turn_starts_on_a_new_one(codex, batch):
    # The app-server asks thousands of questions, fails its turn and stops
    # reading: the answers fill the pipe, and their write runs out of time a
    # little after the failure is seen. The message sent the moment the
    # failure is seen must not go down with that app-server. (Nothing here
    # races the request timeout: a replacement app-server has the usual
    # 30 s to answer "initialize", however loaded the machine.) 20 rounds
    # in four batches, each well inside a test's deadline on a loaded machine.
    c = codex(JOV_CODEX_WRITE_DEADLINE_MS="1500")
    thread = c.thread()
    deafened = []
    for round in range(batch * 5, batch * 5 + 5):
        c.send(thread, "scenario:asks=2000")
        events = c.until("turn_terminal")
        assert events[-1]["state"] == "failed"
        deaf = c.child_pids()[-1]
        deafened.append(deaf)
        # Sent the moment the failure is seen.
        c.send(thread, f"round {round}")
        events = c.until("turn_terminal")
        assert events[-1]["state"] == "completed", (round, [e for e in events if e["type"] == "error"])
        assert "".join(e["text"] for e in events if e["type"] == "turn_delta").endswith(f"round {round}")
        assert c.child_pids()[-1] != deaf, round
    # Each session that ended gave its app-server a grace to exit, then ended it.
    assert gone_within(deafened), "an app-server that stopped reading outlived its session"


def test_a_message_to_an_app_server_that_closed_its_input_starts_on_a_new_one(codex, tmp_path):
    # The first app-server closes its input as "thread/start" comes and runs
    # on: the "turn/start" write fails before any of it goes out (a broken
    # pipe), as it does to an app-server that has just died. Nothing of the
    # turn reached it, so the turn is not lost with it: a new one runs it.
    c = codex(CODEX_SCRIPT_CLOSED_ONCE=str(tmp_path / "closed"))
    thread = c.thread()
    c.send(thread, "hello")
    events = c.until("turn_terminal")
    assert [e["message"] for e in events if e["type"] == "error"] == [
        "codex app-server connection failed: writing to codex app-server: Broken pipe (os error 32)"]
    assert events[-1]["state"] == "completed"
    assert "".join(e["text"] for e in events if e["type"] == "turn_delta") == "Hi: hello"
    assert len(c.child_pids()) == 2
    assert [m.get("method") for m in c.received() if m.get("method") == "turn/start"] == ["turn/start"]


@pytest.mark.parametrize("turns_before", [0, 1], ids=["thread-start", "turn-start"])
def test_a_message_whose_line_an_app_server_never_read_before_it_died_starts_on_a_new_one(codex, tmp_path,
                                                                                        turns_before):
    # The first app-server is killed, idle, while the message's first line
    # ("thread/start" for a new thread, "turn/start" after a turn) is on its
    # way: it reads nothing once idle and dies by SIGKILL as soon as that
    # line's bytes wait in its input, unread. The write went into the pipe,
    # but nothing of the turn reached the app-server: a new one runs it, and
    # the first never did.
    c = codex(CODEX_SCRIPT_VANISH_ONCE=str(tmp_path / "vanish"), CODEX_SCRIPT_VANISH_AFTER=str(turns_before))
    thread = c.thread()
    before = [f"before {n}" for n in range(turns_before)]
    for text in before:
        c.send(thread, text)
        assert c.until("turn_terminal")[-1]["state"] == "completed"
    c.send(thread, "hello")
    events = c.until("turn_terminal")
    errors = [e["message"] for e in events if e["type"] == "error"]
    assert [m.startswith("codex app-server is gone: killed by signal 9 (SIGKILL)") for m in errors] == [True], errors
    assert events[-1]["state"] == "completed"
    assert "".join(e["text"] for e in events if e["type"] == "turn_delta") == "Hi: hello"
    assert len(c.child_pids()) == 2
    assert [m["params"]["input"][0]["text"] for m in c.received() if m.get("method") == "turn/start"] == [
        *before, "hello"]


UNANSWERED = "turn/interrupt failed: timed out after 3s waiting for turn/interrupt"


def test_an_interrupt_codex_never_answers_is_told_after_the_turn_ends_cancelled(codex, tmp_path):
    # The grace and the interrupt's own limit are both 3 s: whichever runs
    # out first, the stopped turn ends cancelled, the interrupt's timeout is
    # an error of the thread, and one more "turn/interrupt" goes out as the
    # grace ends. The app-server stays and serves the next message.
    times = tmp_path / "times"
    c = codex(CODEX_SCRIPT_LATE_INTERRUPT="never", CODEX_SCRIPT_TIMES=str(times))
    thread = c.thread()
    c.send(thread, "scenario:silent")
    stopped = c.until("turn_started")[-1]["id"]
    c.wait_received("turn/start")
    assert c.daemon.command({"type": "stop_turn", "thread_id": thread})[0] == 200
    events = c.until("turn_terminal")
    assert (events[-1]["id"], events[-1]["state"]) == (stopped, "cancelled")
    assert [e["message"] for e in events if e["type"] == "error"] == []
    error = c.until("error")[-1]
    assert (error["thread_id"], error["message"]) == (thread, UNANSWERED)
    deadline = time.monotonic() + 20
    while len(sent := [float(t) for t, m in (line.split() for line in times.read_text().splitlines())
                       if m == "turn/interrupt"]) < 2:
        assert time.monotonic() < deadline, f"{len(sent)} of 2 turn/interrupt reached the app-server"
        time.sleep(0.05)
    assert 2.5 <= sent[1] - sent[0] <= 8, f"the second turn/interrupt came {sent[1] - sent[0]:.2f} s after the first"
    c.send(thread, "again")
    events = c.until("turn_terminal")
    assert [e["message"] for e in events if e["type"] == "error"] == []
    assert events[-1]["state"] == "completed"
    assert "".join(e["text"] for e in events if e["type"] == "turn_delta") == "Hi: again"
    assert len(c.child_pids()) == 1


@pytest.mark.parametrize("late", ["next", "never"])
def test_a_message_after_a_stop_goes_at_once_and_a_late_interrupt_answer_is_no_error(codex, late):
    # A busy Codex answers "turn/interrupt" late, behind the reply deltas it
    # had queued: here only once the next "turn/start" has come ("next"), or
    # never, so that the interrupt's limit runs out ("never"). The stopped
    # turn has ended for the person; the next message goes to Codex at once,
    # behind the interrupt (the app-server answers it only then). A late
    # answer is no error; no answer at all is, once the interrupt's 3 s are
    # out, and nothing of it reaches the next turn.
    c = codex(CODEX_SCRIPT_LATE_INTERRUPT=late, CODEX_SCRIPT_BACKLOG="200")
    thread = c.thread()
    c.send(thread, "scenario:silent")
    stopped = c.until("turn_started")[-1]["id"]
    c.wait_received("turn/start")
    assert c.daemon.command({"type": "stop_turn", "thread_id": thread})[0] == 200
    c.send(thread, "again")
    events = c.until("turn_terminal")
    assert (events[-1]["id"], events[-1]["state"]) == (stopped, "cancelled")
    events = c.until("turn_terminal")
    assert [e["message"] for e in events if e["type"] == "error"] == []
    assert events[-1]["state"] == "completed"
    assert "".join(e["text"] for e in events if e["type"] == "turn_delta") == "Hi: again"
    sent = [m.get("method") for m in c.received() if m.get("method") in ("turn/start", "turn/interrupt")]
    assert sent == ["turn/start", "turn/interrupt", "turn/start"]
    if late == "never":
        # Codex never confirmed the stop: that is told, once its 3 s are out.
        assert [e["message"] for e in events if e["type"] == "error"] in ([], [UNANSWERED])
        if not any(e["type"] == "error" for e in events):
            assert c.until("error")[-1]["message"] == UNANSWERED
    c.send(thread, "once more")
    events = c.until("turn_terminal")
    assert [e["message"] for e in events if e["type"] == "error"] == []
    assert events[-1]["state"] == "completed"
    assert len(c.child_pids()) == 1


def test_junk_from_the_child_is_survived(codex):
    c = codex()
    thread = c.thread()
    c.send(thread, "scenario:noise")
    events = c.until("turn_terminal")
    text = "".join(e["text"] for e in events if e["type"] == "turn_delta")
    assert text == "bad \ufffd byte; unknown request answered -32601; clock ok"
    assert events[-1]["state"] == "completed"
    # The lines that could not be read are told to the thread; the turn went on.
    assert [e["message"] for e in events if e["type"] == "error"] == [
        "codex app-server sent a line that could not be read (a line longer than 4194304 bytes): "
        "<frame exceeded size limit>",
        "codex app-server sent a line that could not be read (expected value at line 1 column 1): this is not json"]
    refused = [m for m in c.received() if m.get("id") == 0 and "error" in m]
    assert refused[0]["error"] == {"code": -32601, "message": "Jov does not implement some/unknownRequest"}


WIDE = "\U0001F600\U0001F680\U00010348\U0001F389"  # the scripted app-server's "split" characters


@pytest.mark.parametrize("chars,chunks,lone", [(16, 16, False), (4096, 16, False), (16, 16, True)])
def test_characters_split_between_deltas_are_joined_in_the_stream_and_in_what_is_stored(codex, chars, chunks, lone):
    """An app-server that cuts its text at UTF-16 code units sends half of a
    character at the end of one delta and the other half at the start of the
    next: both are read and joined; a half left alone is U+FFFD."""
    c = codex()
    thread = c.thread()
    c.send(thread, f"scenario:split={chars}/{chunks}" + ("/lone" if lone else ""))
    events = c.until("turn_terminal")
    wanted = "".join(WIDE[i % len(WIDE)] for i in range(chars)) + ("\ufffd" if lone else "")
    assert (events[-1]["state"], [e for e in events if e["type"] == "error"]) == ("completed", [])
    assert "".join(e["text"] for e in events if e["type"] == "turn_delta") == wanted
    assert "".join(e["text"] for e in events if e["type"] == "turn_thought") == wanted
    turn_id = events[-1]["id"]
    status, thoughts = c.daemon.json("GET", f"/api/thoughts/{turn_id}")
    assert status == 200
    # A section keeps its first 8192 bytes (whole characters: four bytes each here).
    assert [t["body"] for t in thoughts["sections"]] == [wanted[:2048]]
    assert [e["body"] for e in events if e["type"] == "message_appended" and e["turn_id"] == turn_id] == [wanted]


def test_a_line_that_cannot_be_used_is_an_error_of_the_thread_and_the_turn_goes_on(codex):
    """Not JSON, JSON but no JSON-RPC message, or an answer to no request
    of the daemon's: each is logged and told to the thread; the turn goes on."""
    c = codex()
    thread = c.thread()
    c.send(thread, "scenario:garble")
    events = c.until("turn_terminal")
    assert events[-1]["state"] == "completed"
    assert "".join(e["text"] for e in events if e["type"] == "turn_delta") == "still here"
    said = told("codex app-server")
    assert [(e["thread_id"], e.get("turn_id"), e["message"]) for e in events if e["type"] == "error"] == [
        (thread, None, line) for line in said]
    for line in said:
        c.daemon.wait_line(f"vize: codex session cx: {line}")


def test_an_error_notification_is_reported_once(codex):
    c = codex()
    thread = c.thread()
    c.send(thread, "scenario:error")
    events = c.until("turn_terminal")
    assert [e["message"] for e in events if e["type"] == "error"] == ["model overloaded"]
    assert events[-1]["state"] == "failed"


def managed(agent_id, provider_id, model, reasoning=None):
    config = {"kind": "managed", "provider_id": provider_id, "model": model, "cwd": ""}
    if reasoning is not None:
        config["reasoning"] = reasoning
    return {"id": agent_id, "name": agent_id, "kind": "codex", "config": config}


def test_the_registry_resolves_managed_agents_and_refuses_what_the_provider_no_longer_offers(tmp_path, codex):
    c = codex()
    providers = {p["label"]: p["id"] for p in c.snapshot["providers"]}
    smart = c.thread(managed("m1", providers["Codex CLI"], "gpt-5.6", "high"))
    echo = c.thread(managed("m2", providers["Fake (development)"], "echo"))
    c.send(smart, "hello")
    assert c.until("turn_terminal")[-1]["state"] == "completed"
    start = next(m for m in c.received() if m.get("method") == "thread/start")["params"]
    turn = next(m for m in c.received() if m.get("method") == "turn/start")["params"]
    assert start["model"] == "gpt-5.6" and turn["summary"] == "auto"
    # Current Codex builds read "effort" and drop "reasoningEffort" unread.
    assert (turn["reasoningEffort"], turn["effort"]) == ("high", "high")
    c.send(echo, "hi")
    events = c.until("turn_terminal")
    assert "".join(e["text"] for e in events if e["type"] == "turn_delta") == "Echo: hi"
    assert c.daemon.stop()[0] == 0

    # The providers change behind the agents' backs: the Codex model drops
    # the level, the fake provider goes away.
    db = sqlite3.connect(tmp_path / "data" / "jov.sqlite")
    (models,) = db.execute("SELECT models_json FROM providers WHERE id = ?", (providers["Codex CLI"],)).fetchone()
    models = json.loads(models)
    for m in models:
        m["supported_reasoning"] = ["low", "medium"]
    db.execute("UPDATE providers SET models_json = ? WHERE id = ?", (json.dumps(models), providers["Codex CLI"]))
    db.execute("DELETE FROM providers WHERE id = ?", (providers["Fake (development)"],))
    db.commit()
    db.close()

    c2 = codex(again=True)
    for thread, text in [(smart, "model gpt-5.6 does not support thinking high (provider Codex CLI)"),
                         (echo, f"agent m2 names provider {providers['Fake (development)']}, which is not configured")]:
        c2.send(thread, "hello")
        events = c2.until("turn_terminal")
        turn = events[-1]
        assert turn["state"] == "failed"
        errors = [e["message"] for e in events if e["type"] == "error"]
        assert len(errors) == 1 and errors[0].startswith(f"provider unavailable: {text}")


@pytest.mark.parametrize("env,command,tried", [
    ({"JOV_CODEX_BIN": "/nonexistent/codex"}, None, "/nonexistent/codex (JOV_CODEX_BIN)"),
    ({"JOV_CODEX_BIN": None, "PATH": "/nonexistent"}, None, "codex (JOV_CODEX_BIN is not set; looked up on PATH)"),
    ({}, "/nonexistent/mine", "/nonexistent/mine (the agent's `command`)"),
])
def test_a_program_that_cannot_start_fails_the_turn_naming_what_chose_it(codex, env, command, tried):
    c = codex(**env)
    agent = json.loads(json.dumps(CODEX_AGENT))
    if command:
        agent["config"]["command"] = command
    thread = c.thread(agent)
    c.send(thread, "hello")
    events = c.until("turn_terminal")
    turn = events[-1]
    assert turn["state"] == "failed"
    errors = [e["message"] for e in events if e["type"] == "error"]
    assert errors == [f"provider process failed: spawning {tried}: No such file or directory (os error 2)"]


def test_shutdown_ends_every_session_and_leaves_no_process(codex):
    c = codex()
    idle = c.thread()
    c.send(idle, "hello")
    c.until("turn_terminal")
    busy = c.thread(dict(CODEX_AGENT, id="cx2", name="Codex 2"))
    c.send(busy, "scenario:silent")
    deadline = time.monotonic() + 20
    while sum(m.get("method") == "turn/start" for m in c.received()) < 2:
        assert time.monotonic() < deadline, "the second turn/start never reached its app-server"
        time.sleep(0.05)
    children = c.child_pids()
    assert len(children) == 2 and all(alive(p) for p in children)
    code, _ = c.daemon.stop()
    assert code == 0
    assert gone_within(children), [p for p in children if alive(p)]


class RawEvents:
    """GET /api/events read in whole socket reads, the chunked framing undone
    by hand: fast enough to keep up with a flood of deltas, which a
    line-by-line reader is not."""

    def __init__(self, daemon):
        self.sock = socket.create_connection((daemon.host.strip("[]"), daemon.port), timeout=30)
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: {daemon.host}:{daemon.port}\r\n\r\n".encode())
        self.raw = b""
        while b"\r\n\r\n" not in self.raw:
            self.raw += self._recv()
        head, _, self.raw = self.raw.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200") and b"chunked" in head.lower(), head
        self.body = b""

    def _recv(self):
        chunk = self.sock.recv(1 << 20)
        assert chunk, "the event stream ended"
        return chunk

    def read(self):
        """Reads once; the whole events now at hand, as bytes."""
        self.raw += self._recv()
        pos = 0
        while (eol := self.raw.find(b"\r\n", pos)) >= 0:
            size = int(self.raw[pos:eol].split(b";")[0], 16)
            if len(self.raw) < eol + 2 + size + 2:
                break
            self.body += self.raw[eol + 2:eol + 2 + size]
            pos = eol + 2 + size + 2
        self.raw = self.raw[pos:]
        cut = self.body.rfind(b"\n\n") + 2
        events, self.body = self.body[:cut], self.body[cut:]
        return events

    def close(self):
        self.sock.close()


def test_every_numbered_delta_reaches_the_stream(codex):
    # Numbered deltas under the default delivery, in one write and paced as
    # a model streams tokens: the streams' writers take turns, so a burst
    # reaches a stream in batches and a paced event alone; each must arrive
    # once. The ring holds every event of a turn, so a gap cannot come from
    # the client falling behind, and the sequence numbers must have none
    # either.
    n = 3000
    turns = [f"scenario:burst={n}", f"scenario:paced={n}/20"]
    c = codex(args=("--ring-size", str(2 * n)))
    thread = c.thread()
    c.send(thread, "warm up")  # starts the child
    c.until("turn_terminal")
    raw = RawEvents(c.daemon)
    while not raw.read():  # the snapshot: the stream is live
        pass
    delta = re.compile(rb'"type":"turn_delta".*?"text":"d(\d+);"')
    seq = re.compile(rb"^id: (\d+)$", re.M)
    lost, last_seq = {}, None
    for body in turns:
        c.send(thread, body)
        got = []
        while True:
            events = raw.read()
            assert b"event: resync" not in events, "the client fell behind the ring"
            for number in seq.findall(events):
                assert last_seq is None or int(number) == last_seq + 1, "a gap in the sequence numbers"
                last_seq = int(number)
            got += [int(m) for m in delta.findall(events)]
            if b'"type":"turn_terminal"' in events:
                break
        assert got == sorted(got), f"{body}: deltas out of order"
        if missing := sorted(set(range(n)) - set(got)):
            lost[body] = missing
    raw.close()
    assert not lost, f"deltas that never reached the stream: { {k: (len(v), v[:10]) for k, v in lost.items()} }"
