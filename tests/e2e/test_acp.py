"""Agent Client Protocol agents under `vize --real`: the scripted agent of
tests/agents/acp_agent.py and, when installed, the example agent of the
official ACP TypeScript SDK (scripts/install-acp-sdk.sh)."""

import os
import shutil
import signal
import sys
import time

import pytest

from vize import alive, event_type, gone_within, logged_messages, reaped_within, status_kib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "agents"))

from garbled import told  # noqa: E402

AGENT_SCRIPT = os.path.join(HERE, "..", "agents", "acp_agent.py")
SDK_AGENT = os.path.join(HERE, "..", "..", ".cache", "acp-sdk", "node_modules", "@agentclientprotocol", "sdk",
                         "dist", "examples", "agent.js")
FAST = {"JOV_ACP_TURN_IDLE_MS": "1500", "JOV_ACP_QUIET_NOTICE_MS": "300", "JOV_ACP_QUIET_TICK_MS": "300"}


@pytest.fixture
def real(start):
    """Starts `vize --real`; skips where this build has no provider registry yet."""
    def _real(**kwargs):
        try:
            return start("--real", **kwargs)
        except RuntimeError as e:
            if "needs the provider registry" in str(e):
                pytest.skip("this build's daemon has no provider registry for --real yet")
            raise
    return _real


def acp_agent(agent_id, args, command=sys.executable, reasoning=None):
    return {"id": agent_id, "name": agent_id, "kind": "acp",
            "config": {"kind": "acp", "command": command, "args": args, "cwd": "", "reasoning": reasoning, "env": {}}}


def open_thread(daemon, stream, record):
    assert daemon.command({"type": "create_agent", "record": record})[0] == 200
    assert daemon.command({"type": "create_direct_thread", "agent_id": record["id"], "title": "acp"})[0] == 200
    return stream.until(lambda e: event_type(e) == "thread_created")[-1]["json"]["event"]["id"]


def send(daemon, thread_id, body):
    msg = {"type": "send_user_message", "thread_id": thread_id, "body": body, "mentions": [], "all": False}
    assert daemon.command(msg)[0] == 200


def turn(stream, timeout=30):
    """Events up to the turn's end; the terminal state; the reply text."""
    events = stream.until(lambda e: event_type(e) == "turn_terminal", timeout=timeout)
    state = events[-1]["json"]["event"]["state"]
    text = "".join(e["json"]["event"]["text"] for e in events if event_type(e) == "turn_delta")
    return events, state, text


def events_of(events, kind):
    return [e["json"]["event"] for e in events if event_type(e) == kind]


def received(log):
    return logged_messages(log)


def eventually_received(log, method, timeout=60):
    """The agent's log once it holds `method`: the agent logs a message some
    time after the daemon wrote it, possibly after the turn has ended."""
    deadline = time.monotonic() + timeout
    while True:
        methods = [m.get("method") for m in received(log)]
        if method in methods or time.monotonic() > deadline:
            return methods
        time.sleep(0.02)


def test_a_turn_streams_reasoning_and_reply_with_the_wanted_settings_applied(real, tmp_path):
    log = str(tmp_path / "agent.log")
    daemon = real()
    stream = daemon.events()
    record = acp_agent("a1", [AGENT_SCRIPT, "--log", log, "--config-options", "--model", "GPT-5"], reasoning="high")
    thread_id = open_thread(daemon, stream, record)
    send(daemon, thread_id, "hello there")
    events, state, text = turn(stream)
    assert state == "completed"
    assert text == "Echo: hello there"
    assert [t["text"] for t in events_of(events, "turn_thought")] == ["thinking"]
    sets = [(m["params"]["configId"], m["params"]["value"]) for m in received(log)
            if m.get("method") == "session/set_config_option"]
    assert sets == [("model", "gpt-5"), ("effort", "high")]


def test_a_permission_is_asked_and_answered_both_ways(real, tmp_path):
    daemon = real()
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT]))
    for decision, reply in [("allow_once", "selected once"), ("deny", "selected no")]:
        send(daemon, thread_id, "permission please")
        asked = stream.until(lambda e: event_type(e) == "permission_requested")[-1]["json"]["event"]
        assert asked["title"] == "Run ls"
        answer = {"type": "respond_permission", "permission_id": asked["id"], "decision": decision}
        assert daemon.command(answer)[0] == 200
        _, state, text = turn(stream)
        assert (state, text) == ("completed", reply)


def test_stop_cancels_the_turn_and_the_agent_is_told(real, tmp_path):
    log = str(tmp_path / "agent.log")
    daemon = real()
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT, "--log", log]))
    send(daemon, thread_id, "hold")
    stream.until(lambda e: event_type(e) == "turn_thought")
    assert daemon.command({"type": "stop_turn", "thread_id": thread_id})[0] == 200
    _, state, _ = turn(stream)
    assert state == "cancelled"
    assert "session/cancel" in eventually_received(log, "session/cancel")


def test_a_quiet_turn_gets_notices_then_fails(real, tmp_path):
    daemon = real(env={**os.environ, **FAST})
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT]))
    send(daemon, thread_id, "deaf")
    events, state, _ = turn(stream)
    assert state == "failed"
    assert len(events_of(events, "turn_activity")) >= 2
    errors = [e["message"] for e in events_of(events, "error")]
    assert "ACP turn was idle for 1s; failing it" in errors


def pids_of(directory, kind):
    """The pids the scripted agents wrote into `directory` as <kind>-<pid>."""
    return sorted(int(name.split("-")[1]) for name in os.listdir(directory) if name.startswith(kind + "-"))


def test_an_agent_that_exits_while_idle_is_replaced_at_the_next_message(real, tmp_path):
    daemon = real()
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT, "--exit-idle-after-ms", "1500"]))
    send(daemon, thread_id, "one")
    _, state, text = turn(stream)
    assert (state, text) == ("completed", "Echo: one")
    gone = stream.until(lambda e: event_type(e) == "error")[-1]["json"]["event"]
    assert gone["message"] == ("ACP agent exited with status 0; the session was closed; "
                               "stderr: scripted agent: leaving while idle")
    send(daemon, thread_id, "two")
    _, state, text = turn(stream)
    assert (state, text) == ("completed", "Echo: two")


def test_an_agent_that_dies_mid_turn_fails_it_and_the_next_message_starts_a_new_one(real, tmp_path):
    daemon = real()
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT]))
    send(daemon, thread_id, "die")
    events, state, _ = turn(stream)
    assert state == "failed"
    assert [e["message"] for e in events_of(events, "error")] == [
        "ACP agent exited with status 3 before the turn finished; stderr: scripted agent: dying mid-turn"]
    send(daemon, thread_id, "again")
    _, state, text = turn(stream)
    assert (state, text) == ("completed", "Echo: again")


def test_an_agent_that_exits_while_a_helper_holds_its_output_fails_the_turn_and_the_helper_goes(real, tmp_path):
    # The helper ignores SIGTERM and SIGHUP and keeps the agent's stdout
    # open: the agent's exit, not the end of its output, ends the session.
    pids = tmp_path / "pids"
    pids.mkdir()
    daemon = real()
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT, "--pids", str(pids)]))
    send(daemon, thread_id, "orphan")
    events, state, text = turn(stream, timeout=20)
    assert (state, text) == ("failed", "leaving a helper")
    [helper] = pids_of(pids, "helper")
    assert [e["message"] for e in events_of(events, "error")] == [
        f"ACP agent exited with status 3 before the turn finished; stderr: scripted agent: leaving helper {helper} "
        "behind"]
    assert gone_within([helper]), "the helper outlived its agent"
    send(daemon, thread_id, "again")
    _, state, text = turn(stream)
    assert (state, text) == ("completed", "Echo: again")
    assert len(pids_of(pids, "agent")) == 2


def test_an_agent_whose_helper_left_its_group_is_ended_by_its_exit(real, tmp_path):
    # The helper calls setsid() and keeps the agent's stdout and stderr: no
    # signal to the agent's group reaches it and the output stays open. The
    # agent's exit ends the session all the same, within a short settle.
    pids = tmp_path / "pids"
    pids.mkdir()
    daemon = real()
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT, "--pids", str(pids)]))
    try:
        send(daemon, thread_id, "detach")
        # The delta is written once the helper has left the group, just
        # before the agent exits.
        stream.until(lambda e: event_type(e) == "turn_delta", timeout=20)
        events, state, _ = turn(stream)
        assert state == "failed"
        [helper] = pids_of(pids, "helper")
        assert [e["message"] for e in events_of(events, "error")] == [
            f"ACP agent exited with status 3 before the turn finished; stderr: scripted agent: leaving helper {helper} "
            "behind"]
        [first] = pids_of(pids, "agent")
        assert reaped_within([first]), "the agent was not reaped"
        send(daemon, thread_id, "again")
        _, state, text = turn(stream)
        assert (state, text) == ("completed", "Echo: again")
        assert [p for p in pids_of(pids, "agent") if p != first] != [], "no new agent served the next message"
        assert alive(helper), "a helper that left the group is out of the daemon's reach"
    finally:
        for helper in pids_of(pids, "helper"):
            try:
                os.kill(helper, signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.mark.parametrize("habit,n", [
    # The agent waits for every answer before it writes anything.
    ("permissions", 5000),
    # A single-threaded agent (as a Node agent is) writes a tool_call_update
    # for each answer as it reads it, and reads nothing while that write
    # waits: the daemon must go on reading while it answers.
    ("reported", 6000),
])
def test_stop_with_thousands_of_pending_permissions_cancels_them_all_and_keeps_the_agent(real, tmp_path, habit, n):
    # Stop answers every pending request "cancelled" at once: a burst of the
    # daemon's own answers, larger than its queue of lines to the agent, the
    # pipes between them and the frames it holds.
    log = str(tmp_path / "agent.log")
    pids = tmp_path / "pids"
    pids.mkdir()
    daemon = real()
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT, "--log", log, "--pids", str(pids)]))
    send(daemon, thread_id, f"{habit}={n}")
    asked = 0

    def all_asked(e):
        nonlocal asked
        asked += event_type(e) == "permission_requested"
        return asked == n

    stream.until(all_asked, timeout=120)
    assert daemon.command({"type": "stop_turn", "thread_id": thread_id})[0] == 200
    events, state, _ = turn(stream, timeout=60)
    assert state == "cancelled"
    assert [e["message"] for e in events_of(events, "error")] == []
    deadline = time.monotonic() + 60
    while not (answers := [m["permission_answers"] for m in received(log) if "permission_answers" in m]):
        assert time.monotonic() < deadline, "the agent never got all its answers"
        time.sleep(0.05)
    assert answers == [{"cancelled": n}]
    send(daemon, thread_id, "again")
    events, state, text = turn(stream)
    assert (state, text) == ("completed", "Echo: again")
    assert [e["message"] for e in events_of(events, "error")] == []
    assert len(pids_of(pids, "agent")) == 1, "the agent was replaced"


@pytest.mark.parametrize("command,args,wanted", [
    ("/nonexistent/acp-agent", [],
     "failed to spawn ACP agent /nonexistent/acp-agent (the agent's `command`): No such file or directory"),
    (sys.executable, ["/nonexistent/acp_agent.py"],
     "ACP initialize failed: the agent exited with status 2 before answering; stderr: "),
])
def test_an_agent_that_cannot_start_says_what_was_tried_and_how_it_ended(real, tmp_path, command, args, wanted):
    daemon = real()
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", args, command=command))
    send(daemon, thread_id, "hello")
    events, state, _ = turn(stream)
    assert state == "failed"
    [error] = [e["message"] for e in events_of(events, "error")]
    assert wanted in error
    if args:
        assert "can't open file '/nonexistent/acp_agent.py'" in error


@pytest.mark.parametrize("deaf_once,message", [
    # The agent stops reading its input after the handshake; the 100 KB
    # message fills the pipe and its write runs out of time.
    (True, "x" * 100_000),
    # The agent asks 20,000 questions and then reads nothing: the daemon's
    # answers, never refused for room, fill the pipe, and the write deadline
    # ends them.
    (False, "asks=20000"),
])
def test_an_agent_that_stops_reading_fails_the_turn_at_the_write_deadline_and_the_next_message_restarts_it(
        real, tmp_path, deaf_once, message):
    pids = tmp_path / "pids"
    pids.mkdir()
    daemon = real(env={**os.environ, "JOV_ACP_WRITE_DEADLINE_MS": "500"})
    stream = daemon.events()
    deaf = ["--deaf-once", str(tmp_path / "deaf")] if deaf_once else []
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT, *deaf, "--pids", str(pids)]))
    send(daemon, thread_id, message)
    events, state, _ = turn(stream, timeout=20)
    assert state == "failed"
    errors = [e["message"] for e in events_of(events, "error")]
    assert errors == ["ACP session/prompt failed: writing to ACP agent: timed out after 500ms"]
    [deaf] = pids_of(pids, "agent")
    send(daemon, thread_id, "again")
    _, state, text = turn(stream)
    assert (state, text) == ("completed", "Echo: again")
    assert len(pids_of(pids, "agent")) == 2
    # Its session ended: the agent that stopped reading is ended too, while
    # the daemon runs on.
    assert gone_within([deaf]), "the agent that stopped reading outlived its session"
    assert daemon.proc.poll() is None


def test_a_message_to_an_agent_that_closed_its_input_starts_on_a_new_one(real, tmp_path):
    # The first agent closes its input as the session starts and runs on:
    # the prompt's write fails before any of it goes out (a broken pipe), as
    # it does to an agent that has just died. Nothing of it reached the
    # agent, so the turn is not lost with it: a new agent runs it.
    pids = tmp_path / "pids"
    pids.mkdir()
    daemon = real()
    stream = daemon.events()
    args = [AGENT_SCRIPT, "--closed-once", str(tmp_path / "closed"), "--pids", str(pids)]
    thread_id = open_thread(daemon, stream, acp_agent("a1", args))
    send(daemon, thread_id, "hello")
    events, state, text = turn(stream)
    assert [e["message"] for e in events_of(events, "error")] == [
        "ACP connection failed: writing to ACP agent: Broken pipe (os error 32)"]
    assert (state, text) == ("completed", "Echo: hello")
    assert len(pids_of(pids, "agent")) == 2


def test_a_message_whose_prompt_an_agent_never_read_before_it_died_starts_on_a_new_one(real, tmp_path):
    # The first agent is killed, idle, while the prompt is on its way: it
    # reads nothing after the session is set up and dies by SIGKILL once the
    # prompt's bytes wait in its input, unread. The write went into the
    # pipe, but nothing of the prompt reached the agent: a new agent runs
    # it, and the first never did.
    pids = tmp_path / "pids"
    pids.mkdir()
    log = tmp_path / "received.jsonl"
    daemon = real()
    stream = daemon.events()
    args = [AGENT_SCRIPT, "--vanish-once", str(tmp_path / "vanish"), "--pids", str(pids), "--log", str(log)]
    thread_id = open_thread(daemon, stream, acp_agent("a1", args))
    send(daemon, thread_id, "hello")
    events, state, text = turn(stream)
    errors = [e["message"] for e in events_of(events, "error")]
    assert [m.startswith("ACP agent killed by signal 9 (SIGKILL); the session was closed") for m in errors] == [True]
    assert (state, text) == ("completed", "Echo: hello")
    assert len(pids_of(pids, "agent")) == 2
    received = logged_messages(log)
    assert [m["params"]["prompt"][0]["text"] for m in received if m.get("method") == "session/prompt"] == ["hello"]


def test_an_agent_flooding_its_stderr_without_newlines_does_not_grow_the_daemon(real, tmp_path):
    daemon = real()
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT, "--stderr-flood-mb", "96"]))
    send(daemon, thread_id, "warm up")
    assert turn(stream)[1:] == ("completed", "Echo: warm up")
    before = status_kib(daemon.proc.pid)
    # The agent writes its 96 MiB before it answers, so the turn's end means
    # the daemon has read them all.
    send(daemon, thread_id, "flood")
    assert turn(stream, timeout=60)[1:] == ("completed", "Echo: flood")
    grown = status_kib(daemon.proc.pid) - before
    assert grown < 32 * 1024, f"the daemon grew by {grown} KiB"


@pytest.mark.skipif(not os.path.exists(SDK_AGENT),
                    reason="the ACP SDK example agent is not installed: run scripts/install-acp-sdk.sh "
                           "(needs Node and the npm registry)")
@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
def test_the_sdk_example_agent_plays_its_turn_with_permissions_and_cancel(real):
    daemon = real()
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("sdk", [SDK_AGENT], command=shutil.which("node")))
    for decision, ending in [("allow_once", " Perfect! I've successfully updated the configuration."),
                             ("deny", " I understand you prefer not to make that change.")]:
        send(daemon, thread_id, "Please improve the configuration")
        asked = stream.until(lambda e: event_type(e) == "permission_requested", timeout=30)[-1]["json"]["event"]
        assert asked["title"] == "Modifying critical configuration file"
        assert daemon.command({"type": "respond_permission", "permission_id": asked["id"], "decision": decision})[0] == 200
        _, state, text = turn(stream)
        assert state == "completed"
        assert ending in text
    send(daemon, thread_id, "Once more")
    stream.until(lambda e: event_type(e) == "turn_delta", timeout=30)
    assert daemon.command({"type": "stop_turn", "thread_id": thread_id})[0] == 200
    _, state, _ = turn(stream)
    assert state == "cancelled"


WIDE = "\U0001F600\U0001F680\U00010348\U0001F389"  # the scripted agent's "split" characters


def split_text(chars, lone):
    """What the agent's "split" turn means: its characters, and U+FFFD for a
    first half that no second half follows."""
    return "".join(WIDE[i % len(WIDE)] for i in range(chars)) + ("\ufffd" if lone else "")


@pytest.mark.parametrize("chars,chunks,lone", [(16, 16, False), (4096, 16, False), (16, 16, True)])
def test_characters_split_between_chunks_are_joined_in_the_stream_and_in_what_is_stored(real, chars, chunks, lone):
    """An agent that cuts its text at UTF-16 code units (as slicing a
    JavaScript string does) sends half of a character at the end of one chunk
    and the other half at the start of the next: both are read and joined."""
    daemon = real()
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT]))
    send(daemon, thread_id, f"split {chars} {chunks}" + (" lone" if lone else ""))
    events, state, text = turn(stream)
    wanted = split_text(chars, lone)
    assert (state, events_of(events, "error")) == ("completed", [])
    assert text == wanted
    assert "".join(t["text"] for t in events_of(events, "turn_thought")) == wanted
    turn_id = events_of(events, "turn_started")[-1]["id"]
    status, thoughts = daemon.json("GET", f"/api/thoughts/{turn_id}")
    assert status == 200
    # A section keeps its first 8192 bytes (whole characters: four bytes each here).
    assert [t["body"] for t in thoughts["sections"]] == [wanted[:2048]]
    assert [m["body"] for m in events_of(events, "message_appended") if m["turn_id"] == turn_id] == [wanted]


def test_a_line_that_cannot_be_used_is_an_error_of_the_thread_and_the_turn_goes_on(real):
    """Not JSON, JSON but no JSON-RPC message, or an answer to no request
    of the daemon's: each is logged and told to the thread; the turn goes on."""
    daemon = real()
    stream = daemon.events()
    thread_id = open_thread(daemon, stream, acp_agent("a1", [AGENT_SCRIPT]))
    send(daemon, thread_id, "garble")
    events, state, text = turn(stream)
    assert (state, text) == ("completed", "still here")
    said = told("ACP agent")
    assert [(e["thread_id"], e.get("turn_id"), e["message"]) for e in events_of(events, "error")] == [
        (thread_id, None, line) for line in said]
    for line in said:
        daemon.wait_line(f"vize: ACP session a1: {line}")
