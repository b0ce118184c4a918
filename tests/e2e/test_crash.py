"""SIGKILL in the middle of agent turns: after a restart on the same data
directory nothing a client saw on the event stream is lost and no turn is
left running."""

import os
import signal
import sys

from vize import Daemon, alive, event_type, gone_within

AGENT = {"id": "a1", "name": "Echo", "kind": "fake", "config": {"kind": "fake", "profile": "default"}}
KILLS = 3


def test_sigkill_during_turns_loses_nothing_a_client_saw(tmp_path):
    data = tmp_path / "data"
    seen_messages = {}
    seen_turns = set()
    d = Daemon(data)
    try:
        stream = d.events()
        assert d.command({"type": "create_agent", "record": AGENT})[0] == 200
        assert d.command({"type": "create_direct_thread", "agent_id": "a1", "title": "chat"})[0] == 200
        thread_id = stream.until(lambda e: event_type(e) == "thread_created")[-1]["json"]["event"]["id"]
        for kill in range(KILLS):
            # Two turns: one that finishes, one killed halfway through.
            for words in ("a finished turn", "one two three four five six seven eight nine ten"):
                msg = {"type": "send_user_message", "thread_id": thread_id, "body": f"{kill}: {words}",
                       "mentions": [], "all": False}
                assert d.command(msg)[0] == 200
                last = "turn_terminal" if words.startswith("a ") else "turn_delta"
                for e in stream.until(lambda e: event_type(e) == last):
                    event = e["json"]["event"]
                    if event_type(e) == "message_appended":
                        seen_messages[event["id"]] = event["body"]
                    elif event_type(e) in ("turn_started", "turn_terminal"):
                        seen_turns.add(event["id"])
            d.kill()

            d = Daemon(data)
            status, body = d.json("GET", "/api/snapshot")
            assert status == 200
            snapshot = body["snapshot"]
            kept = {m["id"]: m["body"] for m in snapshot["messages"]}
            for message_id, body in seen_messages.items():
                assert kept.get(message_id) == body, f"message {message_id} was seen and lost"
            turns = {t["id"]: t["state"] for t in snapshot["turns"]}
            assert seen_turns <= set(turns), "a turn that was seen is gone"
            assert [t for t, state in turns.items() if state in ("running", "waiting_permission")] == []
            stream = d.events()
        code, _ = d.stop()
        assert code == 0
    finally:
        d.kill()


AGENT_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "agents", "acp_agent.py")
# Ten agents mid-turn, as agent builds behave when their daemon is gone: some
# keep running after the end of their input (another thread keeps them
# alive), some have a helper in their process group (a tool they run).
LINGERING = [
    # (keeps running at the end of its input, has a helper)
    (True, True), (True, False), (True, True), (True, False), (True, True),
    (False, True), (False, False), (False, True), (False, True), (False, True),
]


def pids_in(directory):
    return [int(name.split("-")[1]) for name in os.listdir(directory)]


def test_sigkill_leaves_no_agent_or_helper_behind_and_every_thread_goes_on(tmp_path):
    data = tmp_path / "data"
    d = Daemon(data, "--real")
    old = []
    try:
        stream = d.events()
        threads = []
        for i, (ignores_eof, helper) in enumerate(LINGERING):
            pids = tmp_path / f"pids-{i}"
            pids.mkdir()
            args = [AGENT_SCRIPT, "--pids", str(pids)] + (["--ignore-eof"] if ignores_eof else [])
            record = {"id": f"a{i}", "name": f"a{i}", "kind": "acp",
                      "config": {"kind": "acp", "command": sys.executable, "args": args, "cwd": "",
                                 "reasoning": None, "env": {}}}
            assert d.command({"type": "create_agent", "record": record})[0] == 200
            assert d.command({"type": "create_direct_thread", "agent_id": f"a{i}", "title": f"t{i}"})[0] == 200
            thread_id = stream.until(lambda e: event_type(e) == "thread_created")[-1]["json"]["event"]["id"]
            threads.append((thread_id, pids, "helper" if helper else "hold"))
        for thread_id, _, body in threads:
            msg = {"type": "send_user_message", "thread_id": thread_id, "body": body, "mentions": [], "all": False}
            assert d.command(msg)[0] == 200
        # Every turn is under way once its reasoning arrived (a helper is
        # running by then).
        holding = set()
        while len(holding) < len(threads):
            holding.add(stream.until(lambda e: event_type(e) == "turn_thought")[-1]["json"]["event"]["thread_id"])
        old = [pid for _, pids, _ in threads for pid in pids_in(pids)]
        assert len(old) == len(LINGERING) + sum(helper for _, helper in LINGERING)
        assert all(alive(pid) for pid in old)
        d.kill()
        # Every agent dies with its daemon, also those that do not end at the
        # end of their input; the helpers they left in their groups wait for
        # the next start.
        agents = [pid for _, pids, _ in threads for pid in pids_in(pids) if os.path.exists(pids / f"agent-{pid}")]
        assert gone_within(agents, 5), [pid for pid in agents if alive(pid)]

        d = Daemon(data, "--real")
        # The new daemon ends them as it starts, before it takes a message.
        assert gone_within(old, 5), [pid for pid in old if alive(pid)]
        helpers = sum(helper for _, helper in LINGERING)
        said = f"vize: ended {helpers} processes an earlier run left in its agents' process groups ("
        line = ""
        while not line.startswith(said):
            line = d.next_line()
            assert line is not None and (line.startswith(said) or not line.startswith("vize: ended ")), (line, said)
        stream = d.events()
        for thread_id, _, _ in threads:
            msg = {"type": "send_user_message", "thread_id": thread_id, "body": "again", "mentions": [], "all": False}
            assert d.command(msg)[0] == 200
        done = {}
        while len(done) < len(threads):
            events = stream.until(lambda e: event_type(e) == "turn_terminal", timeout=60)
            end = events[-1]["json"]["event"]
            done[end["thread_id"]] = end["state"]
        assert done == {thread_id: "completed" for thread_id, _, _ in threads}
        code, _ = d.stop()
        assert code == 0
    finally:
        d.kill()
        for pid in old:  # what a failure left
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


def test_a_record_of_agent_groups_that_cannot_be_used_is_reported_and_the_start_goes_on(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    (data / "agent-groups").write_text("garbled\n")
    d = Daemon(data)
    try:
        record = str(data / "agent-groups")
        d.wait_line(f"vize: warning: {record} is not a record of agent process groups: it does not start with "
                    "\"vize agent groups\"; no process an earlier run left is ended")
        assert d.json("GET", "/api/health")[0] == 200
        code, _ = d.stop()
        assert code == 0
        # This run's record replaced it.
        assert (data / "agent-groups").read_text().startswith("vize agent groups\nboot ")
    finally:
        d.kill()
