"""Authentication end to end: pairing with curl and with Python's standard
library, the bearer token and the session cookie on every protected route,
stream tickets on the event stream, logout ending streams, the pairing
lockout, control.json and `vize pair`."""

import http.cookiejar
import ipaddress
import json
import os
import re
import socket
import stat
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from vize import TIMEOUT, EventStream, run, status_kib

CODE = re.compile(r"^[2-9A-HJKMNP-TV-Z]{4}-[2-9A-HJKMNP-TV-Z]{4}-[2-9A-HJKMNP-TV-Z]{4}$")
REQUIRED = "  (required for /api/*; use `vize pair` for a fresh code)"
DISABLED = "  (auth disabled on loopback; use --auth on to require it)"

# (method, path, body) of every protected route of the frame.
PROTECTED = [
    ("GET", "/api/snapshot", None),
    ("POST", "/api/command", {"v": 5, "user_id": "", "command": {"type": "refresh"}}),
    ("GET", "/api/auth/whoami", None),
    ("POST", "/api/auth/stream-ticket", None),
    ("GET", "/api/sessions", None),
    ("POST", "/api/auth/logout", None),
]


def banner_code(daemon):
    """The pairing code of the start-up banner, and the rest of its line."""
    while True:
        line = daemon.next_line()
        assert line is not None, daemon.seen
        if line.startswith("vize: PAIRING CODE: "):
            code, rest = line[len("vize: PAIRING CODE: "):][:14], line[len("vize: PAIRING CODE: ") + 14:]
            assert CODE.match(code), line
            return code, rest


def pair(daemon, code, label=None):
    body = {"code": code} if label is None else {"code": code, "user_label": label}
    status, headers, data = daemon.request("POST", "/api/auth/pair", body)
    return status, headers, json.loads(data)


def bearer(token):
    return {"Authorization": "Bearer " + token}


class Stream(EventStream):
    """GET /api/events with request headers of our own."""

    def __init__(self, daemon, query="", headers=None):
        self.conn = daemon.connect()
        self.conn.request("GET", "/api/events" + query, headers=headers or {})
        self.sock = self.conn.sock
        self.resp = self.conn.getresponse()
        self.status = self.resp.status
        self.headers = {k.lower(): v for k, v in self.resp.getheaders()}


@pytest.fixture
def secured(start):
    """A daemon that requires authentication, with its first pairing code."""
    d = start("--auth", "on", "--heartbeat-secs", "1")
    code, rest = banner_code(d)
    assert rest == REQUIRED
    return d, code


def test_protected_routes_refuse_anonymous_calls_and_accept_the_token(secured):
    daemon, code = secured
    assert daemon.json("GET", "/api/health")[1]["auth_required"] is True
    for method, path, body in PROTECTED:
        status, answer = daemon.json(method, path, body)
        assert (status, answer["error"]) == (401, "unauthenticated"), path
    assert daemon.json("GET", "/api/nope")[0] == 404

    status, headers, paired = pair(daemon, code)
    assert status == 200, paired
    assert list(paired) == ["v", "server_id", "user_id", "user_label", "session_id", "bearer_token",
                            "session_expires_at_ms"]
    assert paired["bearer_token"].startswith("jov_s_") and len(paired["bearer_token"]) == 49
    assert re.fullmatch(r"jov_session=jov_c_[\w-]{43}; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200",
                        headers["set-cookie"])
    new_code = banner_line_code(daemon)
    assert CODE.match(new_code) and new_code != code

    auth = bearer(paired["bearer_token"])
    # A command acts as the paired user, whatever the envelope says.
    command = {"v": 5, "user_id": "local", "command": {"type": "refresh"}}
    assert daemon.json("POST", "/api/command", command, auth) == (200, {"v": 5, "ok": True,
                                                                        "user_id": paired["user_id"]})
    for method, path, body in PROTECTED:  # logout comes last
        status, answer = daemon.json(method, path, body, auth)
        assert status == 200, (path, answer)


def test_python_pairs_and_uses_the_cookie(secured):
    daemon, code = secured
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    base = f"http://127.0.0.1:{daemon.port}"

    def call(method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
        try:
            with opener.open(req, timeout=TIMEOUT) as resp:
                return resp.status, json.loads(resp.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    status, paired = call("POST", "/api/auth/pair", {"code": code.lower().replace("-", " "), "user_label": " Ann "})
    assert status == 200 and paired["user_label"] == "Ann"
    assert [c.name for c in jar] == ["jov_session"]
    status, me = call("GET", "/api/auth/whoami")
    assert status == 200
    assert me == {"v": 5, "user_id": paired["user_id"], "user_label": "Ann", "session_id": paired["session_id"],
                  "session_expires_at_ms": paired["session_expires_at_ms"], "via": "cookie"}
    assert call("GET", "/api/snapshot")[0] == 200
    status, out = call("POST", "/api/auth/logout")
    assert (status, out) == (200, {"v": 5, "revoked": True, "session_id": paired["session_id"]})
    status, answer = call("GET", "/api/auth/whoami")
    assert (status, answer["error"]) == (401, "invalid_session_cookie")


def test_curl_pairs_with_a_cookie_jar(secured, tmp_path):
    daemon, code = secured
    jar = str(tmp_path / "jar")
    base = f"http://127.0.0.1:{daemon.port}"

    def curl(*args):
        p = subprocess.run(["curl", "-sS", "-b", jar, "-c", jar, "-w", "\n%{http_code}", *args],
                           capture_output=True, text=True, timeout=TIMEOUT)
        assert p.returncode == 0, p.stderr
        body, _, status = p.stdout.rpartition("\n")
        return int(status), json.loads(body)

    status, paired = curl("-H", "Content-Type: application/json", "-d", json.dumps({"code": code}),
                          base + "/api/auth/pair")
    assert status == 200
    status, me = curl(base + "/api/auth/whoami")
    assert (status, me["via"], me["user_id"]) == (200, "cookie", paired["user_id"])
    status, listed = curl(base + "/api/sessions")
    assert status == 200 and listed["count"] == 1 and listed["sessions"][0]["self"] is True
    # The old code is used up.
    status, again = curl("-H", "Content-Type: application/json", "-d", json.dumps({"code": code}),
                         base + "/api/auth/pair")
    assert (status, again["error"]) == (401, "code_already_used")


def test_a_stream_ticket_opens_the_event_stream_once(secured):
    daemon, code = secured
    token = pair(daemon, code)[2]["bearer_token"]
    assert Stream(daemon).status == 401
    status, ticket = daemon.json("POST", "/api/auth/stream-ticket", None, bearer(token))
    assert status == 200
    assert ticket["ttl_secs"] == 30 and ticket["expires_at_ms"] % 1000 == 0
    assert ticket["events_path"] == "/api/events" and ticket["ticket"].startswith("vkt_")

    stream = Stream(daemon, "?ticket=" + ticket["ticket"])
    assert stream.status == 200
    first = stream.next_event()
    assert first["event"] == "core" and first["json"]["event"]["type"] == "snapshot"
    stream.close()

    again = Stream(daemon, "?ticket=" + ticket["ticket"])
    assert again.status == 401
    assert json.loads(again.resp.read())["error"] == "ticket_invalid"


def test_logout_ends_the_sessions_streams_at_once(secured):
    daemon, code = secured
    status, headers, mine = pair(daemon, code)
    cookie = headers["set-cookie"].split(";")[0]
    other = pair(daemon, banner_line_code(daemon))[2]

    ticket = daemon.json("POST", "/api/auth/stream-ticket", None, bearer(mine["bearer_token"]))[1]["ticket"]
    by_ticket = Stream(daemon, "?ticket=" + ticket)
    by_cookie = Stream(daemon, headers={"Cookie": cookie})
    theirs = Stream(daemon, headers=bearer(other["bearer_token"]))
    for s in (by_ticket, by_cookie, theirs):
        assert s.status == 200
        assert s.next_event() is not None

    out = daemon.json("POST", "/api/auth/logout", None, bearer(mine["bearer_token"]))
    assert out == (200, {"v": 5, "revoked": True, "session_id": mine["session_id"]})
    assert ended(by_ticket) and ended(by_cookie)
    assert theirs.next(timeout=TIMEOUT) == {"comment": "hb"}, "another session's stream goes on"

    for method, path, body in PROTECTED:
        status, answer = daemon.json(method, path, body, bearer(mine["bearer_token"]))
        assert (status, answer["error"]) == (401, "invalid_bearer_token"), path
    status, answer = daemon.json("GET", "/api/auth/whoami", None, {"Cookie": cookie})
    assert (status, answer["error"]) == (401, "invalid_session_cookie")


def ended(stream):
    """Whether the stream ends (heartbeats before the end are skipped)."""
    while True:
        item = stream.next(timeout=TIMEOUT)
        if item is None:
            return True
        if "comment" not in item:
            return False


def banner_line_code(daemon):
    """The newest code the daemon printed after a pairing."""
    while True:
        line = daemon.next_line()
        assert line is not None
        if line.startswith("vize: NEW PAIRING CODE: "):
            return line.split()[4]


def test_the_lockout_and_its_expiry(start):
    daemon = start("--auth", "on", "--lockout-secs", "1", "--max-pair-attempts", "3")
    code, _ = banner_code(daemon)
    wrong = "2222-2222-2222" if code != "2222-2222-2222" else "3333-3333-3333"
    for left in (2, 1, 0):
        status, _, answer = pair(daemon, wrong)
        assert (status, answer["error"]) == (401, "invalid_code")
        assert answer["message"] == f"pairing code is not valid ({left} attempts remaining)"
    status, headers, answer = pair(daemon, code)
    assert (status, answer["error"]) == (429, "locked_out")
    assert answer["retry_after_secs"] == 1 and headers["retry-after"] == "1"

    # Once the lock has passed the right code pairs.
    deadline = time.monotonic() + TIMEOUT
    while True:
        status, _, answer = pair(daemon, code)
        if status != 429 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert status == 200, answer


def test_pairing_refusals(secured):
    daemon, code = secured
    cases = [
        ({}, 400, "bad_request"),
        ({"code": "OOOO-OOOO-OOOO"}, 400, "code_ambiguous_char"),
        ({"code": "ABCD"}, 400, "code_wrong_length"),
        ({"code": "ABCD-EFGH-JKM!"}, 400, "code_invalid_char"),
        ({"code": "  "}, 400, "code_empty"),
    ]
    for body, status, error in cases:
        got = daemon.json("POST", "/api/auth/pair", body)
        assert (got[0], got[1]["error"]) == (status, error), body
    assert daemon.request("POST", "/api/auth/pair", b'{"code":"x"', {"Content-Type": "application/json"})[0] == 400
    status, answer = daemon.json("POST", "/api/local/pairing-code", None, {"x-jov-local-token": "jovadmin_wrong"})
    assert (status, answer["error"]) == (403, "bad_admin_token")


def read_control(daemon):
    path = os.path.join(daemon.data_dir, "control.json")
    with open(path) as f:
        text = f.read()
    return path, text, json.loads(text)


def test_control_file_is_private_and_gone_after_shutdown(secured):
    daemon, _ = secured
    path, text, control = read_control(daemon)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert list(control) == ["server_id", "display_name", "bind", "bind_class", "url", "port", "admin_token", "pid",
                             "data_dir", "auth_required"]
    assert text.startswith('{\n  "server_id": "srv_') and text.endswith("\n}")
    assert control["url"] == f"http://127.0.0.1:{daemon.port}" and control["port"] == daemon.port
    assert (control["bind"], control["bind_class"], control["display_name"]) == ("127.0.0.1", "loopback", "vize")
    assert control["pid"] == daemon.proc.pid and control["auth_required"] is True
    assert control["data_dir"] == os.path.abspath(daemon.data_dir)
    assert control["admin_token"].startswith("jovadmin_") and len(control["admin_token"]) == 52
    assert control["server_id"] == daemon.json("GET", "/api/health")[1]["server_id"]

    code, lines = daemon.stop()
    assert code == 0
    assert not os.path.exists(path)
    assert os.path.exists(os.path.join(daemon.data_dir, ".lock"))


def test_vize_pair_prints_a_code_that_pairs_and_lifts_a_lockout(start):
    daemon = start("--auth", "on", "--max-pair-attempts", "1", "--lockout-secs", "3600")
    first, _ = banner_code(daemon)
    wrong = "2222-2222-2222" if first != "2222-2222-2222" else "3333-3333-3333"
    pair(daemon, wrong)
    assert pair(daemon, first)[0] == 429

    code, out, err = run(["pair", "--data-dir", daemon.data_dir])
    control = read_control(daemon)[2]
    assert code == 0, err
    fresh = out.removeprefix("PAIRING CODE: ").removesuffix("\n")
    assert out == f"PAIRING CODE: {fresh}\n" and CODE.match(fresh)
    assert err == f"vize pair: new code for server {control['server_id']} at {control['url']}\n"
    daemon.wait_line(f"vize: NEW PAIRING CODE: {fresh} (admin rotation)")
    assert pair(daemon, fresh)[0] == 200


def test_vize_pair_failures(start, tmp_path):
    missing = tmp_path / "nothing"
    code, out, err = run(["pair", "--data-dir", str(missing)])
    assert (code, out) == (1, "")
    assert err == (f"vize pair: cannot read {missing}/control.json: No such file or directory\n"
                   f"vize pair: is jovd running with --data-dir {missing}?\n")

    corrupt = tmp_path / "corrupt"
    corrupt.mkdir()
    (corrupt / "control.json").write_text('{"server_id": "srv_x"}')
    code, _, err = run(["pair", "--data-dir", str(corrupt)])
    assert code == 1
    assert err.startswith(f"vize pair: cannot read {corrupt}/control.json: missing field `")

    daemon = start("--auth", "on")
    path, text, control = read_control(daemon)
    forged = tmp_path / "forged"
    forged.mkdir()
    (forged / "control.json").write_text(json.dumps(dict(control, admin_token="jovadmin_forged")))
    code, out, err = run(["pair", "--data-dir", str(forged)])
    assert (code, out) == (1, "")
    lines = err.splitlines()
    assert lines[0].startswith("vize pair: pairing rotation failed with HTTP 403: ")
    assert json.loads(lines[0].split(": ", 2)[2])["error"] == "bad_admin_token"
    assert lines[1] == f"vize pair: if the server is not running, start it with --data-dir {forged}"

    daemon.stop()
    (forged / "control.json").write_text(text)  # the daemon is gone; its file stayed behind
    code, _, err = run(["pair", "--data-dir", str(forged)])
    assert code == 1
    assert err == (f"vize pair: cannot reach jovd at {control['url']}: Connection refused\n"
                   f"vize pair: if the server is not running, start it with --data-dir {forged}\n")

    for args, status in ((["--data-dir"], 2), (["--bogus"], 2), (["--data-dir", "x", "--help"], 0)):
        assert run(["pair", *args])[0] == status, args


def test_loopback_without_authentication(daemon):
    code, rest = banner_code(daemon)
    assert rest == DISABLED
    assert json.loads(open(os.path.join(daemon.data_dir, "control.json")).read())["auth_required"] is False
    status, _, paired = pair(daemon, code)
    assert status == 200, "pairing still works"
    for path in ("/api/auth/whoami", "/api/sessions"):
        status, answer = daemon.json("GET", path, None, bearer(paired["bearer_token"]))
        assert (status, answer["error"]) == (401, "unauthenticated")
    assert daemon.json("GET", "/api/snapshot")[0] == 200
    assert Stream(daemon, "?ticket=vkt_bogus").status == 200, "a ticket is ignored"


def private_address():
    """A private-network address of this machine, if it has one."""
    ranges = [ipaddress.ip_network(n) for n in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7")]
    try:
        out = subprocess.run(["hostname", "-I"], capture_output=True, text=True, timeout=TIMEOUT).stdout
    except OSError:
        return None
    for word in out.split():
        try:
            addr = ipaddress.ip_address(word)
        except ValueError:
            continue
        if any(addr in r for r in ranges if r.version == addr.version):
            return word
    return None


def test_auto_requires_authentication_off_loopback(start):
    address = private_address()
    if address is None:
        pytest.skip("this machine has no private-network address")
    daemon = start("--bind", address)
    code, rest = banner_code(daemon)
    assert rest == REQUIRED
    status, answer = daemon.json("GET", "/api/snapshot")
    assert (status, answer["error"]) == (401, "unauthenticated")
    token = pair(daemon, code)[2]["bearer_token"]
    assert daemon.json("GET", "/api/snapshot", None, bearer(token))[0] == 200


def test_no_secret_reaches_the_log(secured, tmp_path):
    daemon, code = secured
    status, headers, paired = pair(daemon, code)
    token = paired["bearer_token"]
    cookie = headers["set-cookie"].split(";")[0].split("=", 1)[1]
    ticket = daemon.json("POST", "/api/auth/stream-ticket", None, bearer(token))[1]["ticket"]
    Stream(daemon, "?ticket=" + ticket).close()
    Stream(daemon, "?ticket=" + ticket).close()  # refused: used up
    daemon.json("GET", "/api/auth/whoami", None, bearer(token + "x"))
    run(["pair", "--data-dir", daemon.data_dir])
    admin = read_control(daemon)[2]["admin_token"]
    daemon.json("POST", "/api/auth/logout", None, bearer(token))
    _, lines = daemon.stop()
    log = "\n".join(daemon.seen)
    for secret in (token, cookie, ticket, admin, "jov_s_", "jov_c_", "vkt_", "jovadmin_"):
        assert secret not in log, secret
    # A code stands alone: groups inside an id (the server id's UUID) are no code.
    code_re = r"(?<![\w-])[2-9A-HJKMNP-TV-Z]{4}-[2-9A-HJKMNP-TV-Z]{4}-[2-9A-HJKMNP-TV-Z]{4}(?![\w-])"
    codes = [line for line in daemon.seen if re.search(code_re, line)]
    assert all("PAIRING CODE: " in line for line in codes), codes


# Protected routes that read a body: (method, path, announced length). The
# attachment upload allows 64 MiB, the others 2 MiB.
BODY_ROUTES = [
    ("POST", "/api/threads/thr_x/attachments", 59 * 1024 * 1024),
    ("POST", "/api/command", 2 * 1024 * 1024),
    ("PATCH", "/api/agents/agent_x", 1024 * 1024),
]


def head_of(method, path, length, extra=b""):
    return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n").encode() + extra + b"\r\n"


def first_answer(s):
    """The status line and header block of the first answer on `s`."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        assert chunk, data
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode()
    status, *fields = head.split("\r\n")
    return status, {k.lower(): v.strip() for k, _, v in (f.partition(":") for f in fields)}


@pytest.fixture
def secured_short(start):
    """Like `secured`, with a body that stops coming cut off after 2 s, so
    that a server waiting for the body answers 408 instead of hanging."""
    env = dict(os.environ, JOV_HTTP_BODY_STALL_MS="2000")
    d = start("--auth", "on", env=env)
    code, _ = banner_code(d)
    return d, code


def test_an_anonymous_body_is_refused_at_its_head(secured_short):
    daemon, code = secured_short
    for expect in (b"", b"Expect: 100-continue\r\n"):
        for method, path, length in BODY_ROUTES:
            with socket.create_connection((daemon.host, daemon.port), timeout=TIMEOUT) as s:
                # Not one byte of the body is sent: the answer comes from the head.
                s.sendall(head_of(method, path, length, expect))
                status, fields = first_answer(s)
                assert status == "HTTP/1.1 401 Unauthorized", (path, expect, status)
                assert fields["connection"] == "close", fields

    # With credentials the same heads are continued and their bodies read.
    status, _, paired = pair(daemon, code)
    assert status == 200, paired
    token = f"Authorization: Bearer {paired['bearer_token']}\r\n".encode()
    body = json.dumps({"v": 5, "user_id": "", "command": {"type": "refresh"}}).encode()
    with socket.create_connection((daemon.host, daemon.port), timeout=TIMEOUT) as s:
        s.sendall(head_of("POST", "/api/command", len(body), token + b"Expect: 100-continue\r\n"))
        assert first_answer(s)[0] == "HTTP/1.1 100 Continue"
        s.sendall(body)
        assert first_answer(s)[0] == "HTTP/1.1 200 OK"


def test_anonymous_bodies_are_not_taken_in(secured_short):
    daemon, _ = secured_short
    method, path, length = BODY_ROUTES[0]
    before = status_kib(daemon.proc.pid)
    socks = []
    try:
        for _ in range(16):
            s = socket.create_connection((daemon.host, daemon.port), timeout=TIMEOUT)
            socks.append(s)
            s.sendall(head_of(method, path, length))
            assert first_answer(s)[0] == "HTTP/1.1 401 Unauthorized"
        # The server takes at most a little of the body before it closes;
        # what the client still sends then meets a closed connection.
        chunk = b"x" * (1024 * 1024)
        for s in socks:
            sent = 0
            with pytest.raises((BrokenPipeError, ConnectionResetError)):
                while sent < length:
                    sent += s.send(chunk)
            assert sent < 32 * 1024 * 1024
        grown = status_kib(daemon.proc.pid) - before
        assert grown < 64 * 1024, f"the daemon grew by {grown} KiB"
    finally:
        for s in socks:
            s.close()
