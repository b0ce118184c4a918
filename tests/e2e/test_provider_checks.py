"""Provider checks and model refreshes against the real daemon and the
scripted agents: what a check reports for each kind, what a refresh stores on
success and on every kind of failure, and the refusals of both routes.

The probes' timers are shortened through the environment, so the cases where
an agent never answers take a few seconds instead of 15."""

import json
import os
import sys
import threading
import time

import pytest

from test_providers import create, providers
from vize import Daemon, gone_within, logged_messages

HERE = os.path.dirname(os.path.abspath(__file__))
CODEX = os.path.join(HERE, "..", "agents", "codex_app_server.py")
ACP = os.path.join(HERE, "..", "agents", "acp_agent.py")

TIMERS = {
    "JOV_CODEX_PROBE_REQUEST_MS": "3000",
    "JOV_ACP_PROBE_REQUEST_MS": "3000",
    "JOV_ACP_PROBE_TOTAL_MS": "4000",
}

PATH_HINT = ("spawning {0}: No such file or directory (os error 2) — is `{0}` on the server's PATH? A desktop launch "
             "does not see your shell's PATH; use the command's full path in the provider settings.")

GPT_TEST = {"id": "gpt-test", "label": "Test", "description": "", "hidden": False, "supported_reasoning": ["low", "high"],
            "default_reasoning": "low"}
ACP_MODELS = [("o3", "O3"), ("gpt-5", "GPT-5")]


@pytest.fixture(scope="module")
def scripts(tmp_path_factory):
    """Codex app-servers with one habit each: executable wrappers that set the
    script's environment, so one daemon can start all of them."""
    root = tmp_path_factory.mktemp("scripts")
    log = root / "codex.log"

    def codex(name, **env):
        path = root / name
        exports = "".join(f"{k}={v} " for k, v in env.items())
        path.write_text(f"#!/bin/sh\nCODEX_SCRIPT_LOG={log} {exports}exec {sys.executable} {os.path.abspath(CODEX)} \"$@\"\n")
        path.chmod(0o755)
        return str(path)

    return {
        "root": root,
        "log": log,
        "codex": codex("codex-ok"),
        "codex_bare": codex("codex-bare", CODEX_SCRIPT_INIT="bare"),
        "codex_silent": codex("codex-silent", CODEX_SCRIPT_INIT="silent"),
        "codex_empty": codex("codex-empty", CODEX_SCRIPT_MODELS="none"),
        "codex_error": codex("codex-error", CODEX_SCRIPT_MODELS="error"),
    }


@pytest.fixture(scope="module")
def d(tmp_path_factory, scripts):
    env = dict(os.environ, JOV_CODEX_BIN=scripts["codex"], **TIMERS)
    daemon = Daemon(tmp_path_factory.mktemp("checks") / "data", env=env)
    yield daemon
    daemon.kill()


def check(d, body):
    status, got = d.json("POST", "/api/providers/check", body)
    assert status == 200, got
    assert list(got)[:2] == ["v", "ok"] and got["v"] == 5
    return got


def failed(error):
    return {"v": 5, "ok": False, "capabilities": [], "model_count": 0, "thought_level_count": 0, "models": [],
            "error": error}


def client_names(scripts):
    """The client names of every "initialize" the Codex scripts received."""
    lines = logged_messages(scripts["log"])
    return [m["params"]["clientInfo"]["name"] for m in lines if m.get("method") == "initialize"]


def test_fake_check_starts_nothing_and_lists_the_fake_models(d):
    got = check(d, {"kind": "fake", "command": "/nonexistent/x", "args": ["a"], "env": {"K": "v"}})
    assert list(got) == ["v", "ok", "agent_name", "capabilities", "model_count", "thought_level_count", "models"]
    assert got["ok"] is True and got["agent_name"] == "Fake (development)"
    assert [m["id"] for m in got["models"]] == ["deterministic", "echo"]
    assert (got["model_count"], got["thought_level_count"], got["capabilities"]) == (2, 0, [])


@pytest.mark.parametrize("body", [
    {"kind": "acp"},
    {"kind": "acp", "command": None},
    {"kind": "acp", "command": " \t\u3000 ", "args": [ACP]},
])
def test_acp_check_without_a_command_fails_before_starting_anything(d, body):
    assert check(d, body) == failed("enter the command that starts this agent")


def test_acp_check_reports_what_the_agent_offers(d, tmp_path):
    log = tmp_path / "acp.log"
    got = check(d, {"kind": "acp", "command": sys.executable, "args": [ACP, "--config-options", "--log", str(log)],
                    "env": {"ACP_CHECK_MARK": "1"}})
    assert got["ok"] is True and "error" not in got
    assert (got["protocol_version"], got["agent_name"], got["agent_version"]) == (1, "scripted-agent", "1.2.3")
    assert got["capabilities"] == ["loadSession", "image", "embeddedContext"]
    assert [(m["id"], m["label"]) for m in got["models"]] == ACP_MODELS
    assert all(m["supported_reasoning"] == ["low", "high"] for m in got["models"])
    assert (got["model_count"], got["thought_level_count"]) == (2, 2)
    received = logged_messages(log)
    assert [m.get("method") for m in received][:2] == ["initialize", "session/new"]
    assert not any(m.get("method") == "session/prompt" for m in received), "a check never prompts"


def test_acp_check_without_agent_info_or_options(d):
    got = check(d, {"kind": "acp", "command": sys.executable, "args": [ACP, "--no-agent-info"]})
    assert got["ok"] is True
    assert got["agent_name"] == sys.executable and "agent_version" not in got
    assert (got["models"], got["model_count"], got["thought_level_count"]) == ([], 0, 0)


@pytest.mark.parametrize("body,error", [
    ({"kind": "acp", "command": "/nonexistent/agent"},
     "could not start /nonexistent/agent: No such file or directory"),
    ({"kind": "acp", "command": sys.executable, "args": [ACP, "--never-answer-initialize"]},
     "ACP initialize timed out"),
    ({"kind": "acp", "command": sys.executable, "args": [ACP, "--exit-at-start"]}, None),
    ({"kind": "codex", "command": "/nonexistent/codex"},
     "provider process failed: spawning /nonexistent/codex: No such file or directory (os error 2)"),
    ({"kind": "codex", "command": "{codex_silent}"}, "codex initialize timed out"),
    ({"kind": "codex", "command": "{codex_empty}"}, "codex model/list returned no models"),
    ({"kind": "codex", "command": "{codex_error}"},
     "codex model/list failed: codex JSON-RPC error -32603: model catalogue unavailable"),
])
def test_failed_checks_answer_200_with_the_error(d, scripts, body, error):
    if "command" in body:
        body = dict(body, command=body["command"].format(**scripts))
    got = check(d, body)
    assert list(got) == list(failed("")), got
    assert got["ok"] is False and got["models"] == [] and got["capabilities"] == []
    if error is None:
        assert got["error"], got  # the agent left: the probe's own text
    else:
        assert got["error"] == error or got["error"].startswith(error), got


def test_codex_check_reports_the_app_server(d, scripts):
    before = len(client_names(scripts))
    got = check(d, {"kind": "codex", "command": scripts["codex"], "args": ["ignored"]})
    assert got == {"v": 5, "ok": True, "agent_name": "Codex", "agent_version": "scripted-codex/1.0",
                   "capabilities": [], "model_count": 1, "thought_level_count": 2, "models": [GPT_TEST]}
    assert client_names(scripts)[before:] == ["jov-check"]

    got = check(d, {"kind": "codex", "command": scripts["codex_bare"]})
    assert got["ok"] is True and "agent_version" not in got


@pytest.mark.parametrize("command", [None, "", "   "])
def test_codex_check_with_a_blank_command_runs_jov_codex_bin(d, scripts, command):
    body = {"kind": "codex"} if command is None else {"kind": "codex", "command": command}
    got = check(d, body)
    assert got["ok"] is True and got["agent_version"] == "scripted-codex/1.0", got


# --- model refresh -------------------------------------------------------------




def refresh(d, pid):
    status, got = d.json("POST", f"/api/providers/{pid}/models/refresh")
    assert status == 200, got
    assert list(got) == ["v", "provider"]
    assert got["provider"] == next(p for p in providers(d) if p["id"] == pid), "the answer is the stored record"
    return got["provider"]


def now_ms():
    return int(time.time() * 1000)


def test_fake_refresh_discovers_the_fake_list_and_fills_the_default(d):
    record = create(d, {"kind": "fake", "label": "Refreshable", "config": {"kind": "fake"},
                        "models": [{"id": "old", "label": "Old"}]})
    before = now_ms()
    got = refresh(d, record["id"])
    assert [m["id"] for m in got["models"]] == ["deterministic", "echo"]
    assert got["models_source"] == "discovered" and "models_error" not in got
    assert got["models_refreshed_at_ms"] >= before
    assert got["config"]["default_model"] == "deterministic"
    assert (got["label"], got["created_at_ms"]) == (record["label"], record["created_at_ms"])


def test_codex_refresh_stores_discovered_models_then_failures_then_recovers(d, scripts):
    record = create(d, {"kind": "codex", "label": "Scripted", "config": {"kind": "codex", "command": scripts["codex"]}})
    assert record["models_source"] == "seed"
    before = len(client_names(scripts))
    got = refresh(d, record["id"])
    assert got["models"] == [GPT_TEST] and got["models_source"] == "discovered" and "models_error" not in got
    assert got["config"]["default_model"] == "gpt-test"
    assert client_names(scripts)[before:] == ["jov-discovery"]

    # A program that cannot start: the models stay, marked "seed", with the error.
    config = dict(got["config"], command="/nonexistent/codex")
    status, _ = d.json("PATCH", f"/api/providers/{record['id']}", {"config": config})
    assert status == 200
    first = got["models_refreshed_at_ms"]
    got = refresh(d, record["id"])
    assert got["models"] == [GPT_TEST] and got["models_source"] == "seed"
    assert got["models_error"] == (
        "provider process failed: spawning /nonexistent/codex: No such file or directory (os error 2)")
    assert got["models_refreshed_at_ms"] >= first

    for script, error in [("codex_silent", "codex initialize timed out"),
                          ("codex_empty", "codex model/list returned no models")]:
        status, _ = d.json("PATCH", f"/api/providers/{record['id']}", {"config": dict(config, command=scripts[script])})
        assert status == 200
        got = refresh(d, record["id"])
        assert (got["models"], got["models_source"], got["models_error"]) == ([GPT_TEST], "seed", error)

    status, _ = d.json("PATCH", f"/api/providers/{record['id']}", {"config": dict(config, command=scripts["codex"])})
    assert status == 200
    got = refresh(d, record["id"])
    assert got["models_source"] == "discovered" and "models_error" not in got, "success clears the error"


def test_codex_refresh_without_command_runs_jov_codex_bin(d):
    seeded = next(p for p in providers(d) if p["label"] == "Codex CLI")
    assert "command" not in seeded["config"]
    got = refresh(d, seeded["id"])
    assert got["models"] == [GPT_TEST] and got["models_source"] == "discovered"
    assert got["is_default"] is True


def test_codex_refresh_failure_without_models_stores_the_builtin_list(d):
    record = create(d, {"kind": "codex", "label": "Emptied", "config": {"kind": "codex", "command": "/nonexistent/c"}})
    status, _ = d.json("PATCH", f"/api/providers/{record['id']}", {"models": []})
    assert status == 200
    got = refresh(d, record["id"])
    assert [m["id"] for m in got["models"]] == ["gpt-5.6-luna", "gpt-5.6"]
    assert got["models_source"] == "seed" and got["models_error"].startswith("provider process failed: spawning /nonexistent/c: ")


def test_acp_refresh_outcomes(d):
    offering = create(d, {"kind": "acp", "label": "Offering",
                          "config": {"kind": "acp", "command": sys.executable, "args": [ACP, "--config-options"]}})
    got = refresh(d, offering["id"])
    assert [(m["id"], m["label"]) for m in got["models"]] == ACP_MODELS
    assert got["models_source"] == "discovered" and "models_error" not in got
    assert got["config"]["default_model"] == "o3"

    silent = create(d, {"kind": "acp", "label": "Silent",
                        "config": {"kind": "acp", "command": sys.executable, "args": [ACP]}})
    got = refresh(d, silent["id"])
    assert (got["models"], got["models_source"], got["models_error"]) == ([], "seed", "the runtime reported no models")
    assert got["models_refreshed_at_ms"] > 0

    missing = create(d, {"kind": "acp", "label": "Missing", "config": {"kind": "acp", "command": "no-such-agent-h1"}})
    got = refresh(d, missing["id"])
    assert got["models_error"] == PATH_HINT.format("no-such-agent-h1")
    assert got["models_source"] == "seed"


def test_a_change_made_during_a_refresh_is_kept(d):
    slow = [ACP, "--config-options", "--initialize-delay-ms", "1500"]
    record = create(d, {"kind": "acp", "label": "Slow", "config": {"kind": "acp", "command": sys.executable,
                                                                    "args": slow}})
    answers = {}
    worker = threading.Thread(target=lambda: answers.update(got=d.json(
        "POST", f"/api/providers/{record['id']}/models/refresh")))
    worker.start()
    time.sleep(0.5)
    status, _ = d.json("PATCH", f"/api/providers/{record['id']}", {"label": "Renamed meanwhile"})
    assert status == 200
    worker.join(30)
    status, got = answers["got"]
    assert status == 200, got
    assert got["provider"]["label"] == "Renamed meanwhile"
    assert [m["id"] for m in got["provider"]["models"]] == ["o3", "gpt-5"]

    # Deleted while its program is asked: the refresh does not bring it back.
    worker = threading.Thread(target=lambda: answers.update(got=d.json(
        "POST", f"/api/providers/{record['id']}/models/refresh")))
    worker.start()
    time.sleep(0.5)
    status, _ = d.json("DELETE", f"/api/providers/{record['id']}")
    assert status == 200
    worker.join(30)
    assert answers["got"] == (400, {"v": 5, "error": "unknown_provider", "message": "no such provider"})
    assert all(p["id"] != record["id"] for p in providers(d))


REFUSALS = [
    ("/api/providers/nope/models/refresh", None, {}, 400, "unknown_provider", "no such provider"),
    ("/api/providers/check", b'{"command": "x"}', {"Content-Type": "application/json"}, 400, "bad_request", None),
    ("/api/providers/check", b'{"kind": "other"}', {"Content-Type": "application/json"}, 400, "bad_request", None),
    ("/api/providers/check", b'{"kind": "acp", "args": "x"}', {"Content-Type": "application/json"}, 400,
     "bad_request", None),
    ("/api/providers/check", b'{"kind": "fake"}', {"Content-Type": "text/plain"}, 400, "bad_request", None),
    ("/api/providers/check", b'{"kind": ', {"Content-Type": "application/json"}, 400, "bad_request", None),
]


@pytest.mark.parametrize("path,body,headers,status,code,message", REFUSALS)
def test_refusals_change_nothing(d, path, body, headers, status, code, message):
    before = providers(d)
    got_status, _, raw = d.request("POST", path, body, headers)
    got = json.loads(raw)
    assert (got_status, got["v"], got["error"]) == (status, 5, code), got
    assert got["message"] == message if message is not None else got["message"]
    assert providers(d) == before


def test_routes_require_authentication_when_it_is_on(tmp_path):
    daemon = Daemon(tmp_path / "data", "--auth", "on")
    try:
        for path, body in [("/api/providers/check", {"kind": "fake"}), ("/api/providers/x/models/refresh", None),
                           ("/api/providers/check", b"{")]:
            status, got = daemon.json("POST", path, body)
            assert status == 401 and got["error"] == "unauthenticated", (path, got)
    finally:
        daemon.kill()


def running_with(marker):
    """Pids of live processes whose command line holds `marker`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    with open(f"/proc/{entry}/stat") as s:
                        if s.read().rsplit(")", 1)[1].split()[0] != "Z":
                            pids.append(int(entry))
        except OSError:
            pass
    return pids


def test_shutdown_ends_a_check_in_progress_and_its_agent(tmp_path):
    marker = f"h1-probe-{os.getpid()}-{time.monotonic_ns()}"
    env = dict(os.environ, JOV_ACP_PROBE_REQUEST_MS="60000", JOV_ACP_PROBE_TOTAL_MS="60000")
    daemon = Daemon(tmp_path / "data", "--shutdown-grace-secs", "1", env=env)
    try:
        body = {"kind": "acp", "command": sys.executable, "args": [ACP, "--never-answer-initialize", "--model", marker]}
        answers = []
        worker = threading.Thread(
            target=lambda: _swallow(lambda: answers.append(daemon.request("POST", "/api/providers/check", body))))
        worker.start()
        deadline = time.monotonic() + 60
        while not running_with(marker):
            assert time.monotonic() < deadline, "the agent did not start"
            time.sleep(0.05)
        code, _ = daemon.stop()
        assert code == 0
        worker.join(10)
        # The daemon's stop kills the agent and gives its reap a bounded
        # wait; the kernel may finish the agent's end just after.
        assert gone_within(running_with(marker)), "the probe's agent outlived the daemon"
        # Cut short by the shutdown: the server is unavailable, not broken.
        assert len(answers) == 1, "the check got no answer"
        status, _, data = answers[0]
        assert (status, json.loads(data)["error"]) == (503, "unavailable")
    finally:
        daemon.kill()


def _swallow(call):
    try:
        call()
    except Exception:  # the connection is closed by the shutdown
        pass
