"""What an agent's lines of no use cost, under both protocols: the scripted
ACP agent (tests/agents/acp_agent.py) and the scripted Codex app-server
(tests/agents/codex_app_server.py) under `vize --real`. Each line the daemon
cannot read or use is told in the log and to the thread; past the first few
of a session they are counted and told as a number, so an agent in a loop
fills neither the disk nor the event stream, and no line goes untold."""

import os
import re
import sys

import pytest

from vize import event_type

HERE = os.path.dirname(os.path.abspath(__file__))
AGENTS = os.path.join(HERE, "..", "agents")
ACP_SCRIPT = os.path.join(AGENTS, "acp_agent.py")
CODEX_SCRIPT = os.path.join(AGENTS, "codex_app_server.py")

# How each protocol is driven: the agent record, the daemon's environment,
# how the daemon names the agent in its texts and in its log, and the turn
# texts that ask the scripted agent for N lines of no use and for
# notifications it cannot use.
PROTOCOLS = {
    "acp": {
        "record": {"id": "a1", "name": "a1", "kind": "acp",
                   "config": {"kind": "acp", "command": sys.executable, "args": [ACP_SCRIPT], "cwd": "",
                              "reasoning": None, "env": {}}},
        "env": {},
        "peer": "ACP agent",
        "log": "vize: ACP session a1: ",
        "garble": "garble={}",
        "unusable": "unusable",
        "reply": "Echo: unusable",
        "unusable_told": [
            "session/update: no sessionId",
            "session/update: no update",
            "session/update: no update.sessionUpdate",
            "session/update: agent_message_chunk without content.text",
        ],
    },
    "codex": {
        "record": {"id": "cx", "name": "Codex", "kind": "codex",
                   "config": {"kind": "codex", "model": None, "cwd": "", "approval_policy": None, "sandbox": None}},
        "env": {"JOV_CODEX_BIN": os.path.abspath(CODEX_SCRIPT)},
        "peer": "codex app-server",
        "log": "vize: codex session cx: ",
        "garble": "scenario:garble={}",
        "unusable": "scenario:unusable",
        "reply": "still here",
        "unusable_told": [
            "item/agentMessage/delta: agent delta without turnId",
            "item/agentMessage/delta: agent delta without delta text",
            "item/reasoning/summaryTextDelta: reasoning summary delta without turnId or text",
        ],
    },
}

SUMMARY = re.compile(r"^(.+) sent (\d+) more lines? that could not be read or used; the last of them: (.+)$")


@pytest.fixture(params=sorted(PROTOCOLS))
def agent(request, start, tmp_path):
    """(the protocol's table, a --real daemon, its event stream, a thread
    with the scripted agent)."""
    p = PROTOCOLS[request.param]
    daemon = start("--real", env=dict(os.environ, **p["env"]))
    stream = daemon.events()
    stream.next_event()  # the snapshot
    assert daemon.command({"type": "create_agent", "record": p["record"]})[0] == 200
    assert daemon.command({"type": "create_direct_thread", "agent_id": p["record"]["id"], "title": "t"})[0] == 200
    thread = stream.until(lambda e: event_type(e) == "thread_created")[-1]["json"]["event"]["id"]
    yield p, daemon, stream, thread
    stream.close()


def send(daemon, thread, body):
    msg = {"type": "send_user_message", "thread_id": thread, "body": body, "mentions": [], "all": False}
    assert daemon.command(msg)[0] == 200


def turn(stream, timeout=20):
    """The events up to the turn's end, its state and its reply."""
    events = [e["json"]["event"] for e in stream.until(lambda e: event_type(e) == "turn_terminal", timeout)]
    return events, events[-1]["state"], "".join(e["text"] for e in events if e["type"] == "turn_delta")


def accounted(texts, peer, one):
    """How many lines the texts tell of: one for each told in full (`one`
    matches it), n for each summary of n; every text must be one or the
    other."""
    total = 0
    for text in texts:
        summary = SUMMARY.match(text)
        if summary:
            assert summary.group(1) == peer, text
            assert one.match(summary.group(3)), text
            total += int(summary.group(2))
        else:
            assert one.match(text), text
            total += 1
    return total


def test_a_flood_of_lines_of_no_use_is_told_in_a_bounded_number_of_events_and_log_lines(agent):
    """100,000 JSON lines that are no JSON-RPC message in one turn: the turn
    and the next one end; at most 1,000 events and 1 MB of log between them,
    and every line is told, one by one or counted in a summary."""
    p, daemon, stream, thread = agent
    lines = 100_000
    send(daemon, thread, p["garble"].format(lines))
    events, state, text = turn(stream, timeout=300)
    assert (state, text) == ("completed", "still here")
    send(daemon, thread, "hello")
    after, state, _ = turn(stream)
    assert state == "completed"
    assert len(events) + len(after) <= 1000
    one = re.compile(re.escape(p["peer"]) + r' sent a line that could not be read \(not a JSON-RPC message\): '
                     r'\{"jsonrpc":"2\.0","n":\d+\}$')
    errors = [e for e in events if e["type"] == "error"]
    assert {(e["thread_id"], e.get("turn_id")) for e in errors} == {(thread, None)}
    assert accounted([e["message"] for e in errors], p["peer"], one) == lines
    assert [e for e in after if e["type"] == "error"] == []

    code, _ = daemon.stop()
    assert code == 0
    assert sum(len(line.encode()) + 1 for line in daemon.seen) <= 1_000_000
    logged = [line[len(p["log"]):] for line in daemon.seen if line.startswith(p["log"])]
    assert accounted(logged, p["peer"], one) == lines


def test_a_notification_that_cannot_be_used_is_told_and_the_turn_goes_on(agent):
    """A notification of a method the session acts on, without a field it
    needs (a Codex reply delta without "turnId"; an ACP session/update
    without its session): told in the log and to the thread; the turn goes on."""
    p, daemon, stream, thread = agent
    send(daemon, thread, p["unusable"])
    events, state, text = turn(stream)
    assert (state, text) == ("completed", p["reply"])
    told = [f"{p['peer']} sent a notification that could not be used ({why})" for why in p["unusable_told"]]
    assert [(e["thread_id"], e.get("turn_id"), e["message"]) for e in events if e["type"] == "error"] == [
        (thread, None, line) for line in told]
    for line in told:
        daemon.wait_line(p["log"] + line)
