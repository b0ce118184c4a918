"""SIGKILL in the middle of agent turns: after a restart on the same data
directory nothing a client saw on the event stream is lost and no turn is
left running."""

import os
import signal
import subprocess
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
        assert gone_within(agents), [pid for pid in agents if alive(pid)]

        d = Daemon(data, "--real")
        # The new daemon ends them as it starts, before it takes a message.
        assert gone_within(old), [pid for pid in old if alive(pid)]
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


def test_a_recorded_group_id_given_to_another_group_is_left_alone_and_the_agents_helpers_are_ended(tmp_path):
    data = tmp_path / "data"
    d = Daemon(data, "--real")
    stranger = None
    helpers = []
    try:
        stream = d.events()
        agents = {}
        for name, body in (("helped", "helper"), ("alone", "hold")):
            pids = tmp_path / f"pids-{name}"
            pids.mkdir()
            record = {"id": name, "name": name, "kind": "acp",
                      "config": {"kind": "acp", "command": sys.executable, "args": [AGENT_SCRIPT, "--pids", str(pids)],
                                 "cwd": "", "reasoning": None, "env": {}}}
            assert d.command({"type": "create_agent", "record": record})[0] == 200
            assert d.command({"type": "create_direct_thread", "agent_id": name, "title": name})[0] == 200
            thread_id = stream.until(lambda e: event_type(e) == "thread_created")[-1]["json"]["event"]["id"]
            msg = {"type": "send_user_message", "thread_id": thread_id, "body": body, "mentions": [], "all": False}
            assert d.command(msg)[0] == 200
            stream.until(lambda e: event_type(e) == "turn_thought" and e["json"]["event"]["thread_id"] == thread_id)
            agents[name] = pids
        helpers = [pid for pid in pids_in(agents["helped"]) if not os.path.exists(agents["helped"] / f"agent-{pid}")]
        assert len(helpers) == 1
        alone = pids_in(agents["alone"])
        assert len(alone) == 1
        d.kill()
        assert gone_within(alone)

        # The lone agent's group is empty now, and its id free. The kernel
        # gives a freed id to the next group made; here someone else's
        # group, whose leader has gone as a double-forked daemon's does,
        # stands in the record where the agent's was.
        made = subprocess.run(["setsid", "sh", "-c", "sleep 600 </dev/null >/dev/null 2>&1 & echo $!"],
                              capture_output=True, text=True, check=True, timeout=30)
        stranger = int(made.stdout)
        with open(f"/proc/{stranger}/stat") as f:
            stranger_group = int(f.read().rsplit(")", 1)[1].split()[2])
        assert stranger_group != stranger and not alive(stranger_group)
        text = (data / "agent-groups").read_text()
        lines = text.splitlines()
        assert lines[0] == "vize agent groups"
        recorded = [line for line in lines[2:] if line.split()[0] == str(alone[0])]
        assert len(recorded) == 1, text
        (data / "agent-groups").write_text(
            text.replace(recorded[0] + "\n", f"{stranger_group} {recorded[0].split()[1]}\n"))

        d = Daemon(data, "--real")
        said = "vize: ended 1 process an earlier run left in its agents' process groups ("
        line = ""
        while not line.startswith(said):
            line = d.next_line()
            assert line is not None and (line.startswith(said) or not line.startswith("vize: ended ")), (line, said)
        assert gone_within(helpers)
        assert alive(stranger), "a process of another's group was signalled"
        assert d.json("GET", "/api/health")[0] == 200
        code, _ = d.stop()
        assert code == 0
    finally:
        d.kill()
        for pid in helpers + ([stranger] if stranger else []):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


def make_fifo(path):
    os.mkfifo(path)


def link_to_dev_zero(path):
    os.symlink("/dev/zero", path)


def make_huge_file(path):
    with open(path, "wb") as f:
        f.write(b"vize agent groups\n")
        f.truncate(100_000_000)


def test_a_record_of_agent_groups_that_cannot_be_used_is_reported_and_the_start_goes_on(tmp_path):
    # Anything but a small regular file is passed over unread: a FIFO would
    # hold the start, a device or a huge file would fill the memory. The
    # start says so in one warning; this run's record replaces the thing,
    # unless it is a directory, which the warning says too.
    unrecorded = ", and this run's agents' process groups cannot be recorded there"
    cases = [
        (lambda path: path.write_text("garbled\n"),
         "{record} is not a record of agent process groups: it does not start with \"vize agent groups\"", ""),
        (make_fifo, "cannot read {record} (not a regular file)", ""),
        (link_to_dev_zero, "cannot read {record} (a symbolic link)", ""),
        (make_huge_file, "cannot read {record} (larger than 1048576 bytes)", ""),
        (lambda path: path.mkdir(), "cannot read {record} (Is a directory)", unrecorded),
    ]
    for i, (make, said, also) in enumerate(cases):
        data = tmp_path / f"data-{i}"
        data.mkdir()
        make(data / "agent-groups")
        d = Daemon(data)
        try:
            record = str(data / "agent-groups")
            warning = "vize: warning: " + said.format(record=record) + "; no process an earlier run left is ended" + also
            d.wait_line(warning)
            assert d.json("GET", "/api/health")[0] == 200
            code, rest = d.stop()
            assert code == 0
            assert [line for line in d.seen if "agent-groups" in line] == [warning]
            if also:
                assert (data / "agent-groups").is_dir()
            else:
                # This run's record replaced it.
                assert (data / "agent-groups").read_text().startswith("vize agent groups\nboot ")
        finally:
            d.kill()
