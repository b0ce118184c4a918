"""The HTTP frame: health, 404, 405, body limits, CORS, the Host and Origin
checks, and the command route's answers."""

import json

from vize import raw_request

ALLOWED = "http://localhost:5173"
REFUSED = "https://evil.example"


def test_health(daemon):
    status, headers, body = daemon.request("GET", "/api/health")
    assert status == 200
    assert headers["content-type"] == "application/json"
    health = json.loads(body)
    assert list(health) == ["v", "server_id", "display_name", "auth_required", "build"]
    assert health["display_name"] == "vize" and health["auth_required"] is False
    assert health["build"] == {"version": "0.0.6", "rev": "117ccdf", "channel": "prod"}


def test_unknown_routes_and_wrong_methods(daemon):
    for method in ("GET", "POST", "DELETE"):
        status, body = daemon.json(method, "/api/nope")
        assert status == 404
        assert body == {"v": 5, "error": "not_found", "message": "no such route"}
    status, headers, body = daemon.request("DELETE", "/api/health")
    assert (status, body) == (405, b"")
    assert headers["allow"] == "GET, HEAD"
    status, _, body = daemon.request("GET", "/api/command")
    assert (status, body) == (405, b"")


def test_bodies_over_2_mib_are_bad_requests(daemon):
    envelope = {"v": 5, "user_id": "", "command": {"type": "refresh"}}
    text = json.dumps(envelope)
    padded = text[:-1] + "," + '"pad":"' + "x" * (2 * 1024 * 1024 - len(text) - 9) + '"}'
    assert len(padded) == 2 * 1024 * 1024
    status, _, body = daemon.request("POST", "/api/command", padded.encode(), {"Content-Type": "application/json"})
    assert status == 200, body
    status, body = daemon.json("POST", "/api/command", (padded[:-1] + ' }').encode(),
                               {"Content-Type": "application/json"})
    assert status == 400
    assert body["error"] == "bad_request"
    assert "larger than the limit of 2097152 bytes" in body["message"]


def test_command_envelope_answers(daemon):
    assert daemon.command({"type": "refresh"}, user_id="  ") == (200, {"v": 5, "ok": True, "user_id": "local"})
    assert daemon.command({"type": "refresh"}, user_id=" ann ")[1]["user_id"] == " ann "
    status, body = daemon.json("POST", "/api/command", {"v": 4, "user_id": "", "command": {"type": "refresh"}})
    assert (status, body["error"]) == (400, "protocol_mismatch")
    assert body["message"] == "command payload version 4 is not supported (server speaks v5)"
    for bad, needle in [
        (b"{not json", "failed to parse the request body as JSON"),
        (b'{"v":5,"user_id":"","command":{"type":"send_user_message","thread_id":"t","body":"caf\xc3"}}',
         "failed to parse the request body as JSON: invalid UTF-8 at line 1 column 86"),
        (json.dumps({"v": 5, "user_id": ""}).encode(), "missing field `command`"),
        (json.dumps({"v": 5, "user_id": "", "command": {"type": "launch"}}).encode(), "unknown variant `launch`"),
    ]:
        status, body = daemon.json("POST", "/api/command", bad, {"Content-Type": "application/json"})
        assert (status, body["error"]) == (400, "bad_request"), bad
        assert needle in body["message"], body
    status, body = daemon.json("POST", "/api/command", b"{}", {"Content-Type": "text/plain"})
    assert (status, body["error"]) == (400, "bad_request")


def test_message_checks_before_queueing(daemon):
    msg = {"type": "send_user_message", "thread_id": "nope", "body": "hi", "mentions": [], "all": False}
    status, body = daemon.command(dict(msg, reply_to_id="m-missing"))
    assert (status, body["error"], body["message"]) == (404, "unknown_message", "unknown message: m-missing")
    status, body = daemon.command(dict(msg, attachment_ids=["a1"]))
    assert (status, body["error"], body["message"]) == (404, "not_found", "no such thread")
    assert daemon.command(msg)[0] == 200, "a plain message is left to the coordinator"


def test_cors_preflights(daemon):
    status, headers, body = daemon.request(
        "OPTIONS", "/api/teams/x",
        headers={"Origin": ALLOWED, "Access-Control-Request-Method": "PATCH",
                 "Access-Control-Request-Headers": "authorization, content-type"})
    assert status == 200 and body == b""
    assert headers["access-control-allow-origin"] == ALLOWED
    assert headers["access-control-allow-credentials"] == "true"
    assert headers["access-control-allow-methods"] == "GET,POST,PUT,PATCH,DELETE,OPTIONS"
    assert headers["access-control-allow-headers"] == "authorization,content-type,accept,last-event-id,x-jov-local-token"
    assert headers["access-control-max-age"] == "600"

    status, headers, _ = daemon.request(
        "OPTIONS", "/api/health", headers={"Origin": REFUSED, "Access-Control-Request-Method": "GET"})
    assert status == 200
    assert "access-control-allow-origin" not in headers

    _, headers, _ = daemon.request("GET", "/api/health", headers={"Origin": ALLOWED})
    assert headers["access-control-allow-origin"] == ALLOWED
    assert headers["access-control-expose-headers"] == "content-type"
    _, headers, _ = daemon.request("GET", "/api/health", headers={"Origin": REFUSED})
    assert "access-control-allow-origin" not in headers


def test_host_and_origin_checks(daemon):
    # DNS rebinding: a foreign name that resolves to this machine.
    status, body = daemon.json("GET", "/api/snapshot", headers={"Host": f"rebound.evil.example:{daemon.port}"})
    assert (status, body["error"]) == (403, "forbidden_host")
    for host in (f"localhost:{daemon.port}", "app.localhost", f"127.0.0.1:{daemon.port}", "127.0.0.2"):
        assert daemon.request("GET", "/api/health", headers={"Host": host})[0] == 200, host
    reply = raw_request(daemon.host, daemon.port, b"GET /api/health HTTP/1.0\r\n\r\n")
    assert reply.startswith(b"HTTP/1.0 403") and b"forbidden_host" in reply

    # A cross-site write is refused; reads, admitted origins and clients without
    # an Origin go through.
    refresh = {"v": 5, "user_id": "", "command": {"type": "refresh"}}
    status, body = daemon.json("POST", "/api/command", refresh, headers={"Origin": REFUSED})
    assert (status, body["error"]) == (403, "forbidden_origin")
    status, headers, _ = daemon.request("POST", "/api/command", json.dumps(refresh).encode(),
                                        {"Origin": ALLOWED, "Content-Type": "application/json"})
    assert status == 200 and headers["access-control-allow-origin"] == ALLOWED
    assert daemon.json("GET", "/api/health", headers={"Origin": REFUSED})[0] == 200
    assert daemon.json("POST", "/api/command", refresh)[0] == 200
