"""`vize --real` driving the real Codex CLI (@openai/codex 0.171.0, installed
by scripts/install-codex-cli.sh) against the mock model API of
tests/agents/mock_responses_api.py. The daemon, Codex and the mock share a
private network namespace of their own, so Codex reaches nothing but the
mock. Needs root (for the namespace), `unshare` and `ip`, and the installed
CLI; without any of them the tests skip and say why."""

import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from vize import Daemon, alive, event_type

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "agents"))

from mock_responses_api import MockResponsesApi  # noqa: E402

CODEX_CLI = os.path.join(HERE, "..", "..", ".cache", "codex", "node_modules", "@openai", "codex", "bin", "codex.js")
MODEL = "mock-model"
KEY_VARIABLE = "VIZE_TEST_MODEL_KEY"
CLONE_NEWNET = 0x40000000


def skip_reason():
    if not os.path.exists(CODEX_CLI):
        return "the Codex CLI is not installed: run scripts/install-codex-cli.sh (needs Node and the npm registry)"
    if shutil.which("node") is None:
        return "node is not installed (the Codex CLI's launcher needs it)"
    if os.geteuid() != 0:
        return "a private network namespace (unshare -n) needs root"
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            return f"`{tool}` is not installed (needed for a private network namespace)"
    return None


SKIP = skip_reason()
pytestmark = pytest.mark.skipif(SKIP is not None, reason=SKIP or "")


@pytest.fixture
def private_network():
    """Moves the test's own thread into a new network namespace with only a
    loopback interface; everything the test starts from here on (the
    daemon, Codex, the mock's socket) lives there. Moves back afterwards."""
    holder = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", "ip link set lo up && echo up && exec cat"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if holder.stdout.readline().strip() != "up":
        holder.kill()
        pytest.skip(f"no private network namespace here: {holder.communicate()[1].strip()}")
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    private = os.open(f"/proc/{holder.pid}/ns/net", os.O_RDONLY)
    try:
        if libc.setns(private, CLONE_NEWNET) != 0:
            pytest.skip(f"cannot enter the private network namespace: {os.strerror(ctypes.get_errno())}")
        try:
            yield
        finally:
            assert libc.setns(home, CLONE_NEWNET) == 0, os.strerror(ctypes.get_errno())
    finally:
        os.close(private)
        os.close(home)
        holder.stdin.close()
        holder.wait(timeout=10)


def descendants(pid):
    """The processes below `pid`, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def command_line(pid):
    """The command line of `pid`; empty once it has ended (the native program
    starts and ends short-lived helpers of its own while a turn runs)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass  # a short-lived helper that has ended


class RealCodex:
    """A --real daemon whose Codex agents run the installed CLI, configured
    (CODEX_HOME) to use the mock as its model provider."""

    def __init__(self, tmp_path, mock):
        self.mock = mock
        home = tmp_path / "codex-home"
        home.mkdir()
        # The level Codex uses when a turn names none; the agents choose another.
        (home / "config.toml").write_text(
            f'model = "{MODEL}"\n'
            'model_provider = "mock"\n'
            'model_reasoning_effort = "low"\n'
            "[model_providers.mock]\n"
            'name = "Mock Responses API"\n'
            f'base_url = "{mock.base_url}"\n'
            'wire_api = "responses"\n'
            f'env_key = "{KEY_VARIABLE}"\n')
        (tmp_path / "home").mkdir()
        env = dict(os.environ, JOV_CODEX_BIN=os.path.abspath(CODEX_CLI), CODEX_HOME=str(home),
                   HOME=str(tmp_path / "home"), **{KEY_VARIABLE: "test-key"})
        self.daemon = Daemon(tmp_path / "data", "--real", env=env)
        self.stream = self.daemon.events()

    def thread(self, agent_id="cx", reasoning=None):
        config = {"kind": "codex", "model": MODEL, "cwd": "", "approval_policy": None, "sandbox": None}
        if reasoning is not None:
            config["reasoning"] = reasoning
        agent = {"id": agent_id, "name": agent_id, "kind": "codex", "config": config}
        assert self.daemon.command({"type": "create_agent", "record": agent})[0] == 200
        assert self.daemon.command({"type": "create_direct_thread", "agent_id": agent_id, "title": "t"})[0] == 200
        return self.until("thread_created")[-1]["id"]

    def send(self, thread_id, body):
        msg = {"type": "send_user_message", "thread_id": thread_id, "body": body, "mentions": [], "all": False}
        assert self.daemon.command(msg)[0] == 200

    def stop(self, thread_id):
        assert self.daemon.command({"type": "stop_turn", "thread_id": thread_id})[0] == 200

    def until(self, kind, timeout=30.0):
        """The events up to and including the next one of `kind`."""
        return [e["json"]["event"] for e in self.stream.until(lambda e: event_type(e) == kind, timeout)]

    def turn(self):
        """The next turn's end: its state, its streamed reply, its error texts."""
        events = self.until("turn_terminal")
        text = "".join(e["text"] for e in events if e["type"] == "turn_delta")
        errors = [e["message"] for e in events if e["type"] == "error"]
        return events[-1]["state"], text, errors

    @contextlib.contextmanager
    def codex_held(self):
        """Stops the daemon's child processes (Codex) for the duration."""
        held = descendants(self.daemon.proc.pid)
        assert held, "no Codex process is running"
        signal_all(held, signal.SIGSTOP)
        try:
            yield
        finally:
            signal_all(held, signal.SIGCONT)

    def close(self):
        self.stream.close()
        self.daemon.kill()


@pytest.fixture
def codex(private_network, tmp_path):
    mock = MockResponsesApi()
    try:
        c = RealCodex(tmp_path, mock)
        yield c
        c.close()
    finally:
        mock.close()


def test_a_turn_streams_the_reply_at_the_chosen_reasoning_level(codex):
    c = codex
    thread = c.thread(reasoning="high")
    for text in ["hello", "and again"]:
        c.send(thread, text)
        state, reply, errors = c.turn()
        assert (state, reply, errors) == ("completed", f"Hi: {text}", [])
    asked = c.mock.responses()
    assert c.mock.asked() == ["hello", "and again"]
    # The agent's level, not the configured default ("low"), reaches the model.
    assert [b.get("reasoning", {}).get("effort") for b in asked] == ["high", "high"]
    assert {b["model"] for b in asked} == {MODEL}


@pytest.mark.parametrize("decision", ["allow_once", "deny"])
def test_a_command_approval_is_put_to_the_person_and_answered(codex, tmp_path, decision):
    c = codex
    thread = c.thread()
    target = tmp_path / "made-by-codex"
    c.send(thread, f"run: touch {target} && echo made")
    asked = c.until("permission_requested")[-1]
    assert f"touch {target}" in asked["title"] and asked["status"] == "pending"
    assert c.daemon.command({"type": "respond_permission", "permission_id": asked["id"],
                             "decision": decision})[0] == 200
    state, reply, errors = c.turn()
    assert state == "completed" and errors == []
    # The mock's reply quotes the tool output Codex sent back.
    if decision == "allow_once":
        assert target.exists()
        assert reply.startswith("ran: ") and "made" in reply
    else:
        assert not target.exists()
        assert reply.startswith("ran: ") and "rejected by user" in reply


def test_stop_ends_a_stalled_turn_and_a_turn_stopped_behind_it_never_runs(codex):
    c = codex
    thread = c.thread()
    # Stop A, send B, stop B while Codex has not yet answered A's interrupt
    # (Codex is held meanwhile, as a busy machine holds it): B waits behind
    # A, and once Codex goes on, B must not start (or, should it get there
    # first, be interrupted), and the next message must work. Which of
    # Codex's answers and the daemon's commands the session takes first
    # varies, so the sequence runs a few times.
    for n in range(6):
        first, second, after = f"stall A{n}", f"stall B{n}", f"after {n}"
        c.send(thread, first)
        a = c.until("turn_started")[-1]["id"]
        assert c.mock.wait(lambda m: first in m.asked()), f"{first!r} never reached the model"
        with c.codex_held():
            c.stop(thread)
            c.send(thread, second)
            # B can be stopped once it is the thread's running turn.
            events = c.until("turn_started")
            b = events[-1]["id"]
            c.stop(thread)
            events += c.until("turn_terminal")
        assert [(e["id"], e["state"]) for e in events if e["type"] == "turn_terminal"] == [(a, "cancelled"),
                                                                                          (b, "cancelled")]
        c.send(thread, after)
        assert c.mock.wait(lambda m: after in m.asked()), \
            f"{after!r} never reached the model" + (f"; {second!r} runs at Codex" if c.mock.stalling(second) else "")
        state, reply, errors = c.turn()
        assert (state, reply, errors) == ("completed", f"Hi: {after}", [])
        assert c.mock.wait(lambda m: not m.stalling(first) and not m.stalling(second)), \
            f"{first!r} or {second!r} still runs at Codex"


def test_the_launcher_killed_mid_turn_takes_the_native_program_with_it(codex):
    # JOV_CODEX_BIN names the Node launcher, which starts the native Codex
    # program in its own process group: the launcher's end is the agent's.
    c = codex
    thread = c.thread()
    c.send(thread, "stall K")
    assert c.mock.wait(lambda m: "stall K" in m.asked()), "the turn never reached the model"
    [launcher] = [p for p in descendants(c.daemon.proc.pid) if CODEX_CLI.split("/")[-1].encode() in command_line(p)]
    native = descendants(launcher)
    os.kill(launcher, signal.SIGKILL)
    state, _, errors = c.turn()
    assert state == "failed"
    assert len(errors) == 1 and errors[0].startswith("codex app-server is gone: killed by signal 9 (SIGKILL)"), errors
    deadline = time.monotonic() + 20
    while any(alive(p) for p in native):
        assert time.monotonic() < deadline, "the native program outlived its launcher"
        time.sleep(0.05)
    c.send(thread, "after the kill")
    assert c.turn() == ("completed", "Hi: after the kill", [])
