"""The README's commands, run as written against the real daemon, so that
the README cannot drift from what `vize` does.

The README's shell blocks are parsed (continuation lines joined, then split
as the shell splits words): every `curl` is run with curl itself, only the
address and the placeholders (THREAD_ID, PERMISSION_ID) replaced, and the
event stream is the README's own `curl -N`. The events the README shows
(`data:` lines of its text blocks) are compared with the events the daemon
sends: a placeholder (SERVER_ID, THREAD_ID, ...) or a number stands for any
value of its kind, and a text ending in "…" for any text it begins. In the
real-agent section the scripted agents of tests/agents stand in for the
programs the install scripts install: the daemon's JOV_CODEX_BIN, and the
ACP agent's command and arguments, are the only things changed, after
checking that the README's paths are the ones the scripts install to."""

import ast
import json
import os
import queue
import re
import shlex
import signal
import subprocess
import sys
import threading
import time

import pytest

from vize import TIMEOUT, Daemon, logged_messages

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
README = os.path.join(TOP, "README.md")
CODEX_SCRIPT = os.path.join(TOP, "tests", "agents", "codex_app_server.py")
ACP_SCRIPT = os.path.join(TOP, "tests", "agents", "acp_agent.py")
README_ADDRESS = "http://127.0.0.1:8787"
PLACEHOLDER = re.compile(r"^[A-Z]+(_[A-Z]+)*_ID$")


# --- the README, parsed --------------------------------------------------

def sections():
    """{heading: text} for every "## " section (the text before the first
    is under "")."""
    out, name, lines = {}, "", []
    with open(README) as f:
        for line in f:
            if line.startswith("## "):
                out[name] = "".join(lines)
                name, lines = line[3:].strip(), []
            else:
                lines.append(line)
    out[name] = "".join(lines)
    return out


def blocks(text, lang):
    return re.findall(r"^```" + lang + r"\n(.*?)^```", text, re.S | re.M)


def shell_commands(text):
    """Every command of the section's sh blocks, as its list of words."""
    out = []
    for block in blocks(text, "sh"):
        joined = block.replace("\\\n", " ")
        out += [shlex.split(line) for line in joined.splitlines() if line.strip()]
    return out


def shown_events(text):
    """The events the section's text blocks show, as parsed JSON."""
    return [json.loads(line[len("data: "):]) for block in blocks(text, "text")
            for line in block.splitlines() if line.startswith("data: ")]


def posted(words):
    """The JSON body of a `curl ... -d BODY` command."""
    return json.loads(words[words.index("-d") + 1])


def command_of(words):
    return posted(words)["command"]


def find(commands, predicate):
    found = [w for w in commands if w[0] == "curl" and "-d" in w and predicate(command_of(w))]
    assert len(found) == 1, f"expected one such command in the README, found {found!r}"
    return found[0]


def stream_command():
    """The set-up section's `curl -N` of the event stream."""
    [words] = [w for w in shell_commands(sections()["Set up (Debian 12)"]) if w[:2] == ["curl", "-N"]]
    return words


def prose(text):
    return " ".join(text.split())


# --- running the README's commands -----------------------------------------

def substituted(value, names):
    if isinstance(value, dict):
        return {k: substituted(v, names) for k, v in value.items()}
    if isinstance(value, list):
        return [substituted(v, names) for v in value]
    if isinstance(value, str) and value in names:
        return names[value]
    return value


def run_curl(daemon, words, names=None, edit=None):
    """Runs a README curl against `daemon`: the address and the placeholders
    in `names` replaced, the body passed through `edit` when given. The
    parsed answer."""
    assert words[0] == "curl"
    words = [w.replace(README_ADDRESS, f"http://{daemon.address}") for w in words]
    if "-d" in words:
        i = words.index("-d") + 1
        body = substituted(json.loads(words[i]), names or {})
        if edit:
            body = edit(body)
        words[i] = json.dumps(body)
    p = subprocess.run(["curl", "-sS", "--fail-with-body", *words[1:]], capture_output=True, text=True,
                       timeout=TIMEOUT)
    assert p.returncode == 0, p.stderr + p.stdout
    return json.loads(p.stdout)


class CurlStream:
    """The README's `curl -N` of the event stream, read event by event."""

    def __init__(self, daemon, words):
        assert words[:2] == ["curl", "-N"] and words[2] == f"{README_ADDRESS}/api/events", words
        url = words[2].replace(README_ADDRESS, f"http://{daemon.address}")
        self.proc = subprocess.Popen(["curl", "-sS", "-N", url], stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self, deadline):
        """The next event's `data`, parsed."""
        while True:
            line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            assert line is not None, "the event stream ended"
            if line.startswith("data: "):
                return json.loads(line[len("data: "):])

    def until(self, kind, timeout=60.0):
        """The `event` members up to and including the next one of `kind`."""
        deadline = time.monotonic() + timeout
        out = []
        while True:
            try:
                out.append(self.next(deadline)["event"])
            except queue.Empty:
                raise AssertionError(f"no {kind} event within {timeout}s: {out!r}")
            if out[-1]["type"] == kind:
                return out

    def close(self):
        self.proc.kill()
        self.proc.wait()


def matches(shown, actual):
    """Whether an event the README shows fits one the daemon sent."""
    if isinstance(shown, dict):
        return isinstance(actual, dict) and shown.keys() == actual.keys() and all(
            matches(v, actual[k]) for k, v in shown.items())
    if isinstance(shown, str) and PLACEHOLDER.match(shown):
        return isinstance(actual, str)
    if isinstance(shown, str) and shown.endswith("…"):
        return isinstance(actual, str) and actual.startswith(shown[:-1])
    if isinstance(shown, bool) or shown is None:
        return shown is actual
    if isinstance(shown, (int, float)):
        return isinstance(actual, (int, float)) and not isinstance(actual, bool)
    return shown == actual


def assert_shown(shown, actual):
    """`shown` (a README `data:` line's JSON) fits the event `actual`."""
    assert matches(shown["event"], actual), f"the README shows {shown['event']!r}, the daemon sent {actual!r}"
    assert matches({k: v for k, v in shown.items() if k != "event"}, {"v": 5, "seq": 0, "server_id": "srv"})


@pytest.fixture
def streams():
    opened = []
    yield opened
    for s in opened:
        s.close()


# --- the fake agent's conversation ----------------------------------------

def test_the_fake_agent_conversation_and_its_refusal_run_as_written(tmp_path, streams):
    setup = sections()["Set up (Debian 12)"]
    commands = shell_commands(setup)
    daemon = Daemon(tmp_path / "data")
    try:
        stream = CurlStream(daemon, stream_command())
        streams.append(stream)
        assert stream.until("snapshot")[-1]["type"] == "snapshot"
        accepted = re.search(r"answered `(\{[^`]*\})` as soon as it is\s+accepted", setup).group(1)
        create_agent = find(commands, lambda c: c["type"] == "create_agent")
        create_thread = find(commands, lambda c: c["type"] == "create_direct_thread")
        send = find(commands, lambda c: c["type"] == "send_user_message")

        assert run_curl(daemon, create_agent) == json.loads(accepted)
        assert run_curl(daemon, create_thread) == json.loads(accepted)
        created = stream.until("thread_created")[-1]
        assert created["title"] == command_of(create_thread)["title"]
        thread_id = created["id"]

        # As written, with the literal THREAD_ID: accepted, then an error event.
        assert command_of(send)["thread_id"] == "THREAD_ID"
        assert run_curl(daemon, send) == json.loads(accepted)
        [refused] = shown_events(setup)
        assert_shown(refused, stream.until("error")[-1])

        # With the thread's id: the fake agent answers.
        assert run_curl(daemon, send, {"THREAD_ID": thread_id}) == json.loads(accepted)
        events = stream.until("turn_terminal")
        assert events[-1]["state"] == "completed"
        assert [e["thread_id"] for e in events if e["type"] == "message_appended"][:1] == [thread_id]

        # The snapshot one-liner lists the thread's id and title.
        [snapshot_line] = [b for b in blocks(setup, "sh") if "/api/snapshot" in b]
        line = snapshot_line.strip().replace(README_ADDRESS, f"http://{daemon.address}")
        p = subprocess.run(["bash", "-c", line], capture_output=True, text=True, timeout=TIMEOUT)
        assert p.returncode == 0, p.stderr
        assert p.stdout.splitlines() == [f"{thread_id} {created['title']}"]
    finally:
        daemon.kill()


def test_the_readme_names_every_daemon_benchmark_script():
    setup = sections()["Set up (Debian 12)"]
    listing = setup.split("The scripts under `bench/daemon/`", 1)[1].split("```", 1)[0]
    named = set(re.findall(r"`([a-z_]+\.(?:py|sh))`", listing))
    scripts = {n for n in os.listdir(os.path.join(TOP, "bench", "daemon")) if n.endswith((".py", ".sh"))}
    assert named == scripts


def bench_usage(path):
    """What `--help` on a benchmark script must print: its docstring (a
    Python script's), its header comment (a shell script's), or argparse's
    usage, which begins "usage: "."""
    with open(path) as f:
        text = f.read()
    if path.endswith(".sh"):
        header = text.split("\nset -euo pipefail\n", 1)[0].splitlines()[1:]
        return "".join(re.sub(r"^# ?", "", line) + "\n" for line in header if line.startswith("#"))
    if "argparse" in text:
        return None
    return ast.get_docstring(ast.parse(text), clean=False).strip() + "\n"


def test_help_on_each_benchmark_script_prints_its_usage_and_starts_nothing():
    folder = os.path.join(TOP, "bench", "daemon")
    scripts = sorted(n for n in os.listdir(folder) if n.endswith((".py", ".sh")))
    assert len(scripts) >= 12
    for name in scripts:
        path = os.path.join(folder, name)
        runner = ["bash", path] if name.endswith(".sh") else [sys.executable, path]
        # A session of its own: a script that starts its benchmark instead is
        # ended with whatever it started.
        p = subprocess.Popen([*runner, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True, env=dict(os.environ, VIZE_BIN="/nonexistent/vize"))
        try:
            out, err = p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            raise AssertionError(f"{name} --help ran on for 30 s")
        assert (p.returncode, err) == (0, ""), (name, err)
        want = bench_usage(path)
        if want is None:
            assert out.startswith(f"usage: {name} "), (name, out)
        else:
            assert out == want, name


# --- real agents ------------------------------------------------------------

def script_path(script, variable):
    """The path a variable of an install script names, its $dest expanded."""
    with open(os.path.join(TOP, "scripts", script)) as f:
        text = f.read()
    dest = re.search(r"^dest=(\S+)$", text, re.M).group(1)
    value = re.search(rf'^{variable}="([^"]+)"$', text, re.M).group(1)
    return value.replace("$dest", dest)


def real_section():
    text = sections()["Hosting real agents"]
    return text, shell_commands(text)


def test_the_readme_points_at_the_copies_the_install_scripts_make():
    text, commands = real_section()
    assert ["./scripts/install-codex-cli.sh", "&&", "./scripts/install-acp-sdk.sh"] in commands
    [start] = [w for w in commands if w[0].startswith("JOV_CODEX_BIN=")]
    assert start[0] == "JOV_CODEX_BIN=$PWD/" + script_path("install-codex-cli.sh", "launcher")
    assert start[1:] == ["./build/release/src/server/vize", "--real"]
    assert ["./" + script_path("install-codex-cli.sh", "launcher"), "login"] in commands
    setup = sections()["Set up (Debian 12)"]
    assert "./build/release/src/server/vize" in setup, "the same daemon the set-up line builds"
    acp = command_of(find(commands, lambda c: c["type"] == "create_agent" and c["record"]["config"]["kind"] == "acp"))
    assert acp["record"]["config"]["command"] == "node"
    assert acp["record"]["config"]["args"] == ["$PWD/" + script_path("install-acp-sdk.sh", "agent")]


def real_daemon(tmp_path, **env):
    return Daemon(tmp_path / "data", "--real", env={**os.environ, **env})


def test_providers_are_listed_and_used_as_the_readme_says(tmp_path, streams):
    text, commands = real_section()
    said = prose(text)
    banner_end = re.search(r'start-up line ends "([^"]+)"', said).group(1)
    seeded = list(re.search(r'a fresh data directory has two, "([^"]+)", the default, and "([^"]+)"', said).groups())
    log = str(tmp_path / "codex.jsonl")
    daemon = real_daemon(tmp_path, JOV_CODEX_BIN=CODEX_SCRIPT, CODEX_SCRIPT_LOG=log)
    try:
        line = daemon.next_line()
        while line is not None and not line.endswith(banner_end):
            line = daemon.next_line()
        assert line is not None, f"no start-up line ending {banner_end!r}: {daemon.seen!r}"
        stream = CurlStream(daemon, stream_command())
        streams.append(stream)

        # The listing one-liner: "id label model...", a line per provider.
        [listing] = [b for b in blocks(text, "sh") if "/api/providers" in b]
        [line] = [l for l in listing.splitlines() if "/api/providers" in l]
        p = subprocess.run(["bash", "-c", line.replace(README_ADDRESS, f"http://{daemon.address}")],
                           capture_output=True, text=True, timeout=TIMEOUT)
        assert p.returncode == 0, p.stderr
        listed = {}
        for row in p.stdout.splitlines():
            provider_id, rest = row.split(" ", 1)
            [label] = [l for l in seeded if rest == l or rest.startswith(l + " ")]
            listed[label] = (provider_id, rest[len(label):].split())
        assert sorted(listed) == sorted(seeded)

        # A managed agent on the default provider, with one of its models.
        provider_id, models = listed[seeded[0]]
        create = find(commands, lambda c: c["type"] == "create_agent" and c["record"]["config"]["kind"] == "managed")
        run_curl(daemon, create, {"PROVIDER_ID": provider_id, "MODEL_ID": models[0]})
        agent = stream.until("agent_created")[-1]
        assert (agent["config"]["provider_id"], agent["config"]["model"]) == (provider_id, models[0])
        talk = RealConversation(daemon, stream, commands, create)
        talk.open_thread(agent["id"])
        talk.send("hello")
        assert stream.until("turn_terminal")[-1]["state"] == "completed"
        start = next(m for m in received(log) if m.get("method") == "thread/start")["params"]
        assert start["model"] == models[0], "the provider's program, with the agent's model"
    finally:
        daemon.kill()


def received(log):
    return logged_messages(log)


def wait_received(log, method, count=1, timeout=TIMEOUT):
    """What the agent read once it has read `count` messages of `method` (it
    logs a line some time after the daemon wrote it)."""
    deadline = time.monotonic() + timeout
    while True:
        got = received(log)
        if sum(m.get("method") == method for m in got) >= count:
            return got
        assert time.monotonic() < deadline, f"the agent never read {method}"
        time.sleep(0.02)


def with_body(body):
    def edit(msg):
        msg["command"]["body"] = body
        return msg
    return edit


class RealConversation:
    """The real-agent section's commands against one daemon, for one agent."""

    def __init__(self, daemon, stream, commands, agent_command, thread_id=None):
        self.daemon, self.stream, self.commands = daemon, stream, commands
        self.agent_command = agent_command
        self.thread_id = thread_id

    def open_thread(self, agent_id):
        create_thread = find(self.commands, lambda c: c["type"] == "create_direct_thread")

        def for_agent(msg):
            msg["command"]["agent_id"] = agent_id
            return msg
        assert command_of(create_thread)["agent_id"] == "coder"
        run_curl(self.daemon, create_thread, edit=for_agent)
        self.thread_id = self.stream.until("thread_created")[-1]["id"]

    def send(self, body):
        send = find(self.commands, lambda c: c["type"] == "send_user_message")
        run_curl(self.daemon, send, {"THREAD_ID": self.thread_id}, with_body(body))

    def answer_permission(self, permission_id, decision=None):
        respond = find(self.commands, lambda c: c["type"] == "respond_permission")
        edit = None
        if decision is not None:
            def edit(msg):
                msg["command"]["decision"] = decision
                return msg
        run_curl(self.daemon, respond, {"PERMISSION_ID": permission_id}, edit)
        return command_of(respond)["decision"] if decision is None else decision

    def stop(self):
        stop = find(self.commands, lambda c: c["type"] == "stop_turn")
        run_curl(self.daemon, stop, {"THREAD_ID": self.thread_id})


def table_fields(text, heading):
    """The backticked names in the first column of the table whose header
    row begins with `heading`."""
    rows = text.split("| " + heading + " |", 1)[1].split("\n\n", 1)[0].splitlines()[2:]
    return {re.match(r"\| `([a-z_]+)` \|", row).group(1) for row in rows}


def assert_fields_listed(daemon, stream, text, words, heading, extra):
    """Creates the README's agent with every setting given (`extra` adds
    those it leaves out) and checks that the README's field table names
    exactly the settings the daemon's record has."""
    def full(msg):
        msg["command"]["record"].update(id="every_field", name="Every field")
        msg["command"]["record"]["config"].update(extra)
        return msg
    run_curl(daemon, words, edit=full)
    config = stream.until("agent_created")[-1]["config"]
    assert table_fields(text, heading) == set(config) - {"kind"}


def shown_of(text, kind, **fields):
    found = [e for e in shown_events(text)
             if e["event"]["type"] == kind and all(e["event"].get(k) == v for k, v in fields.items())]
    assert len(found) == 1, f"the README shows {len(found)} {kind} events with {fields}"
    return found[0]


def test_a_codex_agent_created_as_the_readme_says(tmp_path, streams):
    text, commands = real_section()
    log = str(tmp_path / "codex.jsonl")
    # The scripted app-server stands in for the installed Codex CLI.
    # Codex's quiet notices come after 0.3 s of silence instead of a minute.
    daemon = real_daemon(tmp_path, JOV_CODEX_BIN=CODEX_SCRIPT, CODEX_SCRIPT_LOG=log, JOV_CODEX_QUIET_NOTICE_MS="300")
    try:
        stream = CurlStream(daemon, stream_command())
        streams.append(stream)
        create = find(commands, lambda c: c["type"] == "create_agent" and c["record"]["config"]["kind"] == "codex")
        config = command_of(create)["record"]["config"]
        assert config["reasoning"] and config["approval_policy"], "a reasoning level and an approval policy"
        assert_fields_listed(daemon, stream, text, create, "Codex field", {"command": CODEX_SCRIPT})
        run_curl(daemon, create)
        agent = stream.until("agent_created")[-1]
        assert agent["config"]["cwd"] == str(tmp_path / "data" / "agents" / agent["id"]), "the agent's workspace"
        talk = RealConversation(daemon, stream, commands, create)
        talk.open_thread(agent["id"])

        # A permission request, answered with the README's command.
        talk.send("scenario:approve " + command_of(find(commands, lambda c: c["type"] == "send_user_message"))["body"])
        asked = stream.until("permission_requested")[-1]
        assert_shown(shown_of(text, "permission_requested"), asked)
        decision = talk.answer_permission(asked["id"])
        events = stream.until("turn_terminal")
        assert {"type": "permission_resolved", "permission_id": asked["id"], "decision": decision} in events
        assert events[-1]["state"] == "completed"
        start = next(m for m in received(log) if m.get("method") == "thread/start")["params"]
        assert (start["approvalPolicy"], start["sandbox"]) == (config["approval_policy"], config["sandbox"])
        turn = next(m for m in received(log) if m.get("method") == "turn/start")["params"]
        assert turn["effort"] == config["reasoning"]

        # A turn stopped with the README's command.
        # A turn Codex says nothing in: the quiet notice the README quotes.
        talk.send("scenario:silent")
        wait_received(log, "turn/start", count=2)
        quiet = re.search(r'a `turn_activity` event every 15 s, "([^"]+)"', prose(text)).group(1)
        pattern = re.escape(quiet).replace(re.escape("1m 00s"), r"\d+s").replace(re.escape("…"), r"\d+s elapsed")
        assert re.fullmatch(pattern, stream.until("turn_activity")[-1]["message"])
        talk.stop()
        assert_shown(shown_of(text, "turn_terminal", state="cancelled"), stream.until("turn_terminal")[-1])
        wait_received(log, "turn/interrupt")

        # The program dies mid-turn: an error event, then the turn fails.
        talk.send("scenario:die")
        events = stream.until("turn_terminal")
        errors = [e for e in events if e["type"] == "error"]
        assert errors, events
        assert_shown(shown_of(text, "error"), errors[0])
        assert_shown(shown_of(text, "turn_terminal", state="failed"), events[-1])
        assert events.index(errors[0]) < len(events) - 1
        talk.send("after the crash")
        assert stream.until("turn_terminal")[-1]["state"] == "completed", "the next message starts it again"
    finally:
        daemon.kill()


def said_as(shown, message):
    """True when the README's quoted text stands for `message`: the same,
    or, ending in "…", its beginning."""
    return message.startswith(shown[:-1]) if shown.endswith("…") else message == shown


def test_an_acp_agent_created_as_the_readme_says(tmp_path, streams):
    text, commands = real_section()
    said = prose(text)
    closed = re.search(r'For an ACP agent the message is "([^"]+)"', said).group(1)
    exited = re.search(r'exits between turns gives an `error` event "([^"]+)"', said).group(1)
    log = str(tmp_path / "acp.jsonl")
    daemon = real_daemon(tmp_path)
    try:
        stream = CurlStream(daemon, stream_command())
        streams.append(stream)
        create = find(commands, lambda c: c["type"] == "create_agent" and c["record"]["config"]["kind"] == "acp")
        config = command_of(create)["record"]["config"]
        assert config["reasoning"]

        # The scripted ACP agent stands in for the SDK's example agent; it
        # offers a reasoning level among its session's options.
        def scripted(extra):
            def edit(msg):
                c = msg["command"]["record"]["config"]
                c["command"] = sys.executable
                c["args"] = [ACP_SCRIPT, "--config-options", "--log", log, *extra]
                return msg
            return edit

        assert_fields_listed(daemon, stream, text, create, "ACP field", {"env": {"LANG": "C.UTF-8"}})
        run_curl(daemon, create, edit=scripted([]))
        agent = stream.until("agent_created")[-1]
        assert agent["config"]["cwd"] == str(tmp_path / "data" / "agents" / agent["id"])
        talk = RealConversation(daemon, stream, commands, create)
        talk.open_thread(agent["id"])

        talk.send("permission please")
        asked = stream.until("permission_requested")[-1]
        assert (asked["thread_id"], asked["status"]) == (talk.thread_id, "pending")
        talk.answer_permission(asked["id"])
        events = stream.until("turn_terminal")
        assert events[-1]["state"] == "completed"
        assert "".join(e["text"] for e in events if e["type"] == "turn_delta") == "selected once"
        sets = [(m["params"]["configId"], m["params"]["value"]) for m in received(log)
                if m.get("method") == "session/set_config_option"]
        assert ("effort", config["reasoning"]) in sets

        talk.send("hold")
        stream.until("turn_thought")
        talk.stop()
        assert stream.until("turn_terminal")[-1]["state"] == "cancelled"
        wait_received(log, "session/cancel")

        talk.send("die")
        events = stream.until("turn_terminal")
        assert any(said_as(closed, e["message"]) for e in events if e["type"] == "error"), events
        assert events[-1]["state"] == "failed"

        # An agent that exits between turns, created from the same JSON.
        def quitter(msg):
            msg = scripted(["--exit-idle-after-ms", "500"])(msg)
            msg["command"]["record"].update(id="quitter", name="Quitter")
            return msg
        run_curl(daemon, create, edit=quitter)
        talk.open_thread("quitter")
        talk.send("one")
        assert stream.until("turn_terminal")[-1]["state"] == "completed"
        gone = stream.until("error")[-1]
        assert said_as(exited, gone["message"]), gone
        talk.send("two")
        assert stream.until("turn_terminal")[-1]["state"] == "completed"
    finally:
        daemon.kill()
