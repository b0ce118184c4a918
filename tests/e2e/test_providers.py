"""Provider record routes against the real daemon: listing, creation with and
without models, changes with the default repair, deletion and its guard, and
every refusal."""

import time

import pytest

from vize import Daemon
from workspace_setup import make_agent, wait_for


@pytest.fixture(scope="module")
def d(tmp_path_factory):
    daemon = Daemon(tmp_path_factory.mktemp("providers") / "data")
    yield daemon
    daemon.kill()


def providers(d):
    status, body = d.json("GET", "/api/providers")
    assert status == 200, body
    return body["providers"]


def create(d, body):
    status, got = d.json("POST", "/api/providers", body)
    assert status == 200, got
    assert list(got) == ["v", "provider"]
    return got["provider"]


def model(mid, hidden=False, levels=()):
    return {"id": mid, "label": mid, "hidden": hidden, "supported_reasoning": list(levels)}


def test_seeded_providers_are_listed(d):
    listed = providers(d)
    assert [(p["label"], p["kind"], p["is_default"]) for p in listed][:2] == [
        ("Codex CLI", "codex", True),
        ("Fake (development)", "fake", False),
    ]


def test_creation_with_and_without_models(d):
    before = int(time.time() * 1000)
    seeded = create(d, {"kind": "codex", "label": "  Spare Codex ", "config": {"kind": "codex"}, "models": []})
    assert seeded["label"] == "Spare Codex"
    assert seeded["models_source"] == "seed" and seeded["models_refreshed_at_ms"] == 0
    assert seeded["models"] and seeded["is_default"] is False
    assert "models_error" not in seeded
    assert seeded in providers(d)

    found = create(
        d,
        {
            "kind": "fake",
            "label": "Listed",
            "config": {"kind": "fake", "default_model": "not-listed"},
            "models": [model("only")],
        },
    )
    assert found["models_source"] == "discovered"
    assert found["models_refreshed_at_ms"] >= before
    assert [m["id"] for m in found["models"]] == ["only"]
    assert found["config"]["default_model"] == "not-listed", "creation does not repair defaults"


def test_changes_keep_or_mark_the_model_source_and_repair_defaults(d):
    record = create(
        d,
        {
            "kind": "codex",
            "label": "Editable",
            "config": {"kind": "codex", "default_model": "m1", "default_reasoning": "medium"},
            "models": [model("m1", hidden=True), model("m2", levels=["low", "high"]), model("m3")],
        },
    )
    pid = record["id"]
    status, got = d.json("PATCH", f"/api/providers/{pid}", {})
    assert status == 200, got
    # The label did not change, so the answer may be the record as it stood;
    # the store soon shows the repair: the hidden default gives way to the
    # first visible model, whose levels lack "medium".
    assert got["provider"]["id"] == pid
    repaired = wait_for(
        d, lambda s: next((p for p in s["providers"] if p["id"] == pid and p["config"].get("default_model") == "m2"), None),
        "repaired defaults")
    assert "default_reasoning" not in repaired["config"]

    relabelled = [dict(m, label="other") for m in record["models"]]
    status, got = d.json("PATCH", f"/api/providers/{pid}", {"label": "Renamed", "models": relabelled})
    assert status == 200, got
    assert got["provider"]["label"] == "Renamed"
    stored = wait_for(d, lambda s: next((p for p in s["providers"] if p["id"] == pid and p["models"][0]["label"] == "other"), None), "relabelled models")
    assert stored["models_source"] == "discovered"

    status, got = d.json("PATCH", f"/api/providers/{pid}", {"label": "Reordered", "models": list(reversed(relabelled))})
    assert status == 200, got
    stored = wait_for(d, lambda s: next((p for p in s["providers"] if p["id"] == pid and p["label"] == "Reordered"), None), "reorder")
    assert stored["models_source"] == "manual"

    status, got = d.json("PATCH", f"/api/providers/{pid}", {"label": "Emptied", "models": []})
    assert status == 200, got
    stored = wait_for(d, lambda s: next((p for p in s["providers"] if p["id"] == pid and p["label"] == "Emptied"), None), "emptied")
    assert stored["models"] == [] and "default_model" not in stored["config"]

    # An ACP record accepts an empty command on change.
    acp = create(d, {"kind": "acp", "label": "Agent", "config": {"kind": "acp", "command": "agent-bin"}})
    assert acp["models"] == [] and acp["models_source"] == "seed"
    status, got = d.json("PATCH", f"/api/providers/{acp['id']}", {"config": {"kind": "acp", "command": ""}})
    assert status == 200, got


def test_deletion_is_refused_while_managed_agents_use_the_provider(d):
    record = create(d, {"kind": "fake", "label": "In use", "config": {"kind": "fake"}})
    pid = record["id"]
    managed = {"kind": "managed", "provider_id": pid, "model": "echo", "cwd": ""}
    make_agent(d, "pv-a", "Ann", managed)
    make_agent(d, "pv-b", "Bob", managed)
    status, got = d.json("DELETE", f"/api/providers/{pid}")
    assert (status, got) == (
        409,
        {"v": 5, "error": "provider_in_use",
         "message": "provider is still used by Ann, Bob — move them to another provider first"},
    )
    assert any(p["id"] == pid for p in providers(d))

    spare = create(d, {"kind": "fake", "label": "Spare", "config": {"kind": "fake"}})
    status, got = d.json("DELETE", f"/api/providers/{spare['id']}")
    assert status == 200, got
    assert got["provider"]["id"] == spare["id"] and got["provider"]["label"] == "Spare"
    assert all(p["id"] != spare["id"] for p in providers(d))


REFUSALS = [
    ("POST", "", {"kind": "acp", "label": "   ", "config": {"kind": "codex"}},
     400, "invalid_provider", "provider name must not be empty"),
    ("POST", "", {"kind": "acp", "label": "A", "config": {"kind": "codex"}},
     400, "invalid_provider", "provider kind Acp does not match its configuration"),
    ("POST", "", {"kind": "acp", "label": "A", "config": {"kind": "acp", "command": "  "}},
     400, "invalid_provider", "an ACP provider needs a command"),
    ("POST", "", {"label": "A", "config": {"kind": "codex"}}, 400, "bad_request", None),
    ("POST", "", {"kind": "other", "label": "A", "config": {"kind": "codex"}}, 400, "bad_request", None),
    ("PATCH", "/nope", {}, 400, "unknown_provider", "no such provider"),
    ("PATCH", "/{fake}", {"label": " "}, 400, "invalid_provider", "provider name must not be empty"),
    ("PATCH", "/{fake}", {"config": {"kind": "codex"}}, 400, "invalid_provider",
     "provider configuration does not match its kind"),
    ("PATCH", "/{fake}", {"is_default": "yes"}, 400, "bad_request", None),
    ("DELETE", "/nope", None, 400, "unknown_provider", "no such provider"),
]


@pytest.mark.parametrize("method,suffix,body,status,code,message", REFUSALS)
def test_refusals_change_nothing(d, method, suffix, body, status, code, message):
    before = providers(d)
    fake = next(p["id"] for p in before if p["label"] == "Fake (development)")
    got_status, got = d.json(method, "/api/providers" + suffix.format(fake=fake), body)
    assert got_status == status, got
    assert got["error"] == code
    assert got["message"] == message if message is not None else got["message"]
    assert providers(d) == before


def test_provider_routes_require_authentication_when_it_is_on(tmp_path):
    daemon = Daemon(tmp_path / "data", "--auth", "on")
    try:
        for method, path, body in [
            ("GET", "/api/providers", None),
            ("POST", "/api/providers", b"{"),
            ("PATCH", "/api/providers/x", None),
            ("DELETE", "/api/providers/x", None),
        ]:
            status, got = daemon.json(method, path, body)
            assert status == 401 and got["error"] == "unauthenticated", (path, got)
    finally:
        daemon.kill()
