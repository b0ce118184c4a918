"""Attachment routes against the real daemon: upload, listing, download with
its headers, every refusal, and links planted in an agent's workspace."""

import base64
import functools
import json
import os
import socket
import sqlite3
import time
import urllib.parse

import pytest

from vize import Daemon
from workspace_setup import make_agent, make_direct_thread, make_team

LIMIT = 1000  # JOV_ATTACHMENT_MAX_BYTES of the module's daemon


@pytest.fixture(scope="module")
def ws(tmp_path_factory):
    """One daemon with a direct thread and a team, shared by the module."""
    data = tmp_path_factory.mktemp("attachments") / "data"
    d = Daemon(data, env={**os.environ, "JOV_ATTACHMENT_MAX_BYTES": str(LIMIT)})
    make_agent(d, "att-agent", "Att")
    make_agent(d, "att-other", "Other")
    direct = make_direct_thread(d, "att-agent", "files")
    other = make_direct_thread(d, "att-other", "other files")
    team = make_team(d, "File team", ["att-agent", "att-other"])
    yield {"d": d, "data": data, "direct": direct["id"], "other": other["id"], "team": team["id"]}
    d.kill()


def upload(d, thread, filename="report.pdf", mime="application/pdf", data=b"%PDF-1.7 bytes", raw=None):
    body = raw if raw is not None else {
        "filename": filename,
        "mime": mime,
        "data_base64": base64.b64encode(data).decode(),
    }
    return d.json("POST", f"/api/threads/{thread}/attachments", body)


def listed(d, thread):
    status, body = d.json("GET", f"/api/threads/{thread}/attachments")
    assert status == 200, body
    return body


def test_direct_upload_list_and_byte_exact_download(ws):
    d, thread = ws["d"], ws["direct"]
    payload = bytes(range(256)) * 3
    status, body = upload(d, thread, filename="../../notes/résumé 1.pdf", mime="  Application/PDF ", data=payload)
    assert status == 200, body
    assert list(body) == ["v", "attachment"] and body["v"] == 5
    record = body["attachment"]
    aid = record["id"]
    assert list(record) == [
        "id", "thread_id", "message_id", "filename", "mime", "size_bytes", "storage_path", "url", "created_at_ms"
    ]
    assert record["thread_id"] == thread
    assert record["message_id"] is None
    assert record["filename"] == "résumé 1.pdf"
    assert record["mime"] == "application/pdf"
    assert record["size_bytes"] == len(payload)
    assert record["storage_path"] == f".jov/attachments/{thread}/{aid}__résumé 1.pdf"
    assert record["url"] == f"/api/threads/{thread}/attachments/{aid}"

    folder = ws["data"] / "agents" / "att-agent" / ".jov" / "attachments" / thread
    assert sorted(os.listdir(folder)) == [f"{aid}__résumé 1.pdf"], "no part file is left"
    for path in (folder, folder.parent, folder.parent.parent):
        assert os.stat(path).st_mode & 0o077 == 0, path

    assert listed(d, thread) == {"v": 5, "thread_id": thread, "attachments": [record]}

    status, headers, data = d.request("GET", record["url"])
    assert status == 200
    assert data == payload
    assert headers["content-length"] == str(len(payload))
    names = [k for k in headers if k in ("content-type", "content-disposition", "x-content-type-options")]
    assert names == ["content-type", "content-disposition", "x-content-type-options"]
    assert headers["content-type"] == "application/pdf"
    assert headers["content-disposition"] == (
        "attachment; filename=\"r_sum_ 1.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9%201.pdf"
    )
    assert headers["x-content-type-options"] == "nosniff"


def test_team_upload_lands_in_the_team_directory(ws):
    d, team = ws["d"], ws["team"]
    status, body = upload(d, team, filename="plan.txt", mime="text/plain", data=b"")
    assert status == 200, body
    record = body["attachment"]
    assert record["size_bytes"] == 0
    assert record["storage_path"] == f"attachments/{record['id']}__plan.txt"
    stored = ws["data"] / "teams" / team / "attachments" / f"{record['id']}__plan.txt"
    assert stored.read_bytes() == b""
    status, headers, data = d.request("GET", record["url"])
    assert (status, data, headers["content-type"]) == (200, b"", "text/plain")


def test_size_limit_is_inclusive(ws):
    d, thread = ws["d"], ws["direct"]
    status, body = upload(d, thread, mime="application/octet-stream", data=b"\0" * LIMIT)
    assert status == 200, body
    assert body["attachment"]["size_bytes"] == LIMIT


def b64_len(n):
    return "A" * n


# MIME types of the registry's longest form ("type/subtype", 127 characters
# each) and beyond: they all match "text/*".
MIME_LONGEST = "text/" + "x" * 250
MIME_256 = MIME_LONGEST + "x"
MIME_65535 = "text/" + "x" * 65530


# (name, thread key or literal id, body, status, code, message)
UPLOAD_REFUSALS = [
    ("unknown thread", "nope", {"filename": "a.txt", "mime": "text/plain", "data_base64": ""},
     404, "not_found", "no such thread"),
    ("missing member", "direct", {"filename": "a.txt", "mime": "text/plain"},
     400, "bad_request", None),
    ("base64 without padding", "direct", {"filename": "a.txt", "mime": "text/plain", "data_base64": "aGk"},
     400, "invalid_base64", "attachment bytes are not valid base64"),
    ("base64 with trailing bits", "direct", {"filename": "a.txt", "mime": "text/plain", "data_base64": "aGl="},
     400, "invalid_base64", "attachment bytes are not valid base64"),
    ("base64 with whitespace", "direct", {"filename": "a.txt", "mime": "text/plain", "data_base64": "aG k="},
     400, "invalid_base64", "attachment bytes are not valid base64"),
    ("base64 with a newline", "direct", {"filename": "a.txt", "mime": "text/plain", "data_base64": "aGk=\n"},
     400, "invalid_base64", "attachment bytes are not valid base64"),
    ("base64 of another alphabet", "direct", {"filename": "a.txt", "mime": "text/plain", "data_base64": "a-_k"},
     400, "invalid_base64", "attachment bytes are not valid base64"),
    ("name of dots", "direct", {"filename": "/../..", "mime": "text/plain", "data_base64": ""},
     400, "invalid_filename", "invalid attachment filename: filename must not be empty or a relative path segment"),
    ("control character in name", "direct", {"filename": "a\tb.txt", "mime": "text/plain", "data_base64": ""},
     400, "invalid_filename", "invalid attachment filename: control characters are not allowed"),
    ("type not allowed", "direct", {"filename": "a.mp4", "mime": " video/mp4 ", "data_base64": ""},
     415, "invalid_mime", 'attachment MIME type "video/mp4" is not allowed'),
    # A type too long to be a header value could never be downloaded; the
    # refusal shows its first 255 bytes.
    ("type of 256 bytes", "direct", {"filename": "a.txt", "mime": MIME_256, "data_base64": ""},
     415, "invalid_mime", f'attachment MIME type "{MIME_LONGEST}…" is not allowed'),
    ("type of 65,535 bytes", "direct", {"filename": "a.txt", "mime": MIME_65535, "data_base64": ""},
     415, "invalid_mime", f'attachment MIME type "{MIME_LONGEST}…" is not allowed'),
    ("text longer than the limit allows", "direct",
     {"filename": "a.bin", "mime": "application/octet-stream", "data_base64": b64_len(1337)},
     413, "attachment_too_large", f"attachment is larger than the {LIMIT} byte limit"),
    ("decoded size over the limit", "direct",
     {"filename": "a.bin", "mime": "application/octet-stream", "data_base64": base64.b64encode(b"x" * 1001).decode()},
     413, "attachment_too_large", f"attachment is 1001 bytes; the limit is {LIMIT} bytes"),
]


@pytest.mark.parametrize("name,thread,body,status,code,message", UPLOAD_REFUSALS, ids=[c[0] for c in UPLOAD_REFUSALS])
def test_upload_refusals_write_nothing(ws, name, thread, body, status, code, message):
    d = ws["d"]
    thread_id = ws.get(thread, thread)
    before = listed(d, thread_id)["attachments"] if thread in ws else []
    folder = ws["data"] / "agents" / "att-agent" / ".jov" / "attachments" / ws["direct"]
    files_before = sorted(os.listdir(folder)) if folder.exists() else []
    got_status, got = upload(d, thread_id, raw=body)
    assert got_status == status, got
    assert got["error"] == code
    if message is not None:
        assert got["message"] == message
    else:
        assert got["message"]
    if thread in ws:
        assert listed(d, thread_id)["attachments"] == before
    assert (sorted(os.listdir(folder)) if folder.exists() else []) == files_before


def test_a_type_of_255_bytes_is_taken_and_served(ws):
    d = ws["d"]
    status, body = upload(d, ws["direct"], filename="long-type.txt", mime=f" {MIME_LONGEST.upper()} ", data=b"t")
    assert status == 200, body
    assert body["attachment"]["mime"] == MIME_LONGEST
    status, headers, data = d.request("GET", body["attachment"]["url"])
    assert (status, headers["content-type"], data) == (200, MIME_LONGEST, b"t")


# Types a record may hold from before the upload checked them, or from an
# edit of the database: (name, stored type, the download's content-type).
STORED_TYPES = [
    ("65,535 bytes", MIME_65535, "application/octet-stream"),
    ("256 bytes", MIME_256, "application/octet-stream"),
    ("line break", "text/plain\r\nx-planted: 1", "application/octet-stream"),
    ("non-ASCII", "text/plaïn", "application/octet-stream"),
    ("blank", "   ", "application/octet-stream"),
    ("255 bytes", MIME_LONGEST, MIME_LONGEST),
]


def test_a_stored_type_that_cannot_be_a_header_is_served_as_octet_stream(tmp_path):
    data = tmp_path / "data"
    d = Daemon(data)
    try:
        make_agent(d, "type-agent")
        thread = make_direct_thread(d, "type-agent", "typed files")["id"]
        urls = {}
        for name, _, _ in STORED_TYPES:
            status, body = upload(d, thread, filename="typed.txt", mime="text/plain", data=name.encode())
            assert status == 200, body
            urls[name] = (body["attachment"]["id"], body["attachment"]["url"])
        code, _ = d.stop()
        assert code == 0
    finally:
        d.kill()
    with sqlite3.connect(data / "jov.sqlite") as db:
        for name, mime, _ in STORED_TYPES:
            db.execute("UPDATE attachments SET mime = ? WHERE id = ?", (mime, urls[name][0]))
    db.close()

    d = Daemon(data)
    try:
        for name, mime, served in STORED_TYPES:
            status, headers, got = d.request("GET", urls[name][1])
            assert (status, headers.get("content-type"), got) == (200, served, name.encode()), name
            assert "x-planted" not in headers, name
        status, body = d.json("GET", f"/api/threads/{thread}/attachments")
        assert status == 200, body
        assert sorted(a["mime"] for a in body["attachments"]) == sorted(mime for _, mime, _ in STORED_TYPES)
    finally:
        d.kill()


def test_a_body_over_64_mib_is_a_bad_request(ws):
    d = ws["d"]
    head = (
        f"POST /api/threads/{ws['direct']}/attachments HTTP/1.1\r\nHost: {d.address}\r\n"
        "Content-Type: application/json\r\nContent-Length: 67108865\r\nConnection: close\r\n\r\n{"
    ).encode()
    with socket.create_connection((d.host, d.port), timeout=20) as s:
        s.sendall(head)
        answer = b""
        while b"\r\n\r\n" not in answer or not answer.endswith(b"}"):
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 400 "), answer
    assert b'"error":"bad_request"' in answer


def test_download_refusals(ws):
    d = ws["d"]
    status, body = upload(d, ws["direct"], filename="keep.txt", mime="text/plain", data=b"keep")
    assert status == 200, body
    aid = body["attachment"]["id"]
    cases = [
        (f"/api/threads/{ws['direct']}/attachments/nope", 404, "unknown_attachment", "no such attachment"),
        (f"/api/threads/{ws['other']}/attachments/{aid}", 404, "unknown_attachment", "no such attachment"),
    ]
    for path, status, code, message in cases:
        got_status, got = d.json("GET", path)
        assert (got_status, got) == (status, {"v": 5, "error": code, "message": message}), path


def test_listing_an_unknown_thread_is_empty(ws):
    assert listed(ws["d"], "no-such-thread") == {"v": 5, "thread_id": "no-such-thread", "attachments": []}


def test_planted_link_below_the_root_is_refused_on_upload(ws, tmp_path):
    d = ws["d"]
    outside = tmp_path / "outside"
    outside.mkdir()
    workspace = ws["data"] / "agents" / "att-other"
    (workspace / ".jov").mkdir(parents=True, exist_ok=True)
    link = workspace / ".jov" / "attachments"
    os.symlink(outside, link)
    try:
        status, body = upload(d, ws["other"], filename="x.txt", mime="text/plain", data=b"secret")
        assert status == 500, body
        assert body == {
            "v": 5,
            "error": "internal",
            "message": "create attachment directory: Not a directory",
        }
        assert os.listdir(outside) == [], "nothing is written through the link"
        assert listed(d, ws["other"])["attachments"] == [], "no record is saved"
    finally:
        os.unlink(link)


def test_planted_or_missing_file_is_not_downloaded(ws, tmp_path):
    d = ws["d"]
    secret = tmp_path / "secret.txt"
    secret.write_bytes(b"not yours")
    status, body = upload(d, ws["direct"], filename="swap.txt", mime="text/plain", data=b"mine")
    assert status == 200, body
    record = body["attachment"]
    stored = ws["data"] / "agents" / "att-agent" / record["storage_path"]
    missing = {"v": 5, "error": "unknown_attachment", "message": "attachment bytes are missing"}

    os.unlink(stored)
    os.symlink(secret, stored)
    assert d.json("GET", record["url"]) == (404, missing)

    os.unlink(stored)
    os.mkfifo(stored)
    assert d.json("GET", record["url"]) == (404, missing), "a pipe neither blocks nor is read"

    os.unlink(stored)
    assert d.json("GET", record["url"]) == (404, missing)


def test_an_upload_cut_off_midway_leaves_nothing(ws):
    d, thread = ws["d"], ws["other"]
    body = json.dumps({"filename": "cut.bin", "mime": "application/octet-stream",
                       "data_base64": base64.b64encode(b"c" * 900).decode()}).encode()
    head = (
        f"POST /api/threads/{thread}/attachments HTTP/1.1\r\nHost: {d.address}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
    ).encode()
    with socket.create_connection((d.host, d.port), timeout=20) as s:
        s.sendall(head + body[: len(body) // 2])
    workspace = ws["data"] / "agents" / "att-other"
    # A later request on a fresh connection is answered, and nothing was kept.
    assert listed(d, thread)["attachments"] == []
    leftovers = [f for _, _, files in os.walk(workspace) for f in files if f.endswith((".part", "cut.bin"))]
    assert leftovers == []


def test_a_workspace_replaced_by_a_link_is_refused(ws, tmp_path):
    """The attachment root itself (agents/<id>) as a link: neither written
    nor read through, as a link below it."""
    d = ws["d"]
    make_agent(d, "att-linked", "Linked")
    thread = make_direct_thread(d, "att-linked", "linked files")["id"]
    status, body = upload(d, thread, filename="mine.txt", mime="text/plain", data=b"mine")
    assert status == 200, body
    record = body["attachment"]

    workspace = ws["data"] / "agents" / "att-linked"
    moved = tmp_path / "elsewhere"
    os.rename(workspace, moved)
    os.symlink(moved, workspace)
    try:
        before = sorted(str(p.relative_to(moved)) for p in moved.rglob("*"))
        status, body = upload(d, thread, filename="x.txt", mime="text/plain", data=b"secret")
        assert (status, body) == (500, {
            "v": 5, "error": "internal", "message": "create attachment directory: Not a directory"})
        assert sorted(str(p.relative_to(moved)) for p in moved.rglob("*")) == before, "nothing written"
        assert d.json("GET", record["url"]) == (
            404, {"v": 5, "error": "unknown_attachment", "message": "attachment bytes are missing"})
    finally:
        os.unlink(workspace)
        os.rename(moved, workspace)


# Names the upload accepts whose on-disk name, "{id}__{name}", would pass
# 255 bytes: (name, the extension the file on disk keeps).
LONG_NAMES = [
    ("é" * 180, ""),
    ("😀" * 100, ""),
    ("é" * 170 + ".pdf", ".pdf"),
]


@pytest.mark.parametrize("name,extension", LONG_NAMES, ids=["e-acute", "emoji", "extension"])
def test_a_long_name_is_shortened_on_disk_only(ws, name, extension):
    d, team = ws["d"], ws["team"]
    status, body = upload(d, team, filename=name, mime="application/octet-stream", data=b"long")
    assert status == 200, body
    record = body["attachment"]
    assert record["filename"] == name, "the record keeps the client's name"
    on_disk = record["storage_path"].split("/")[-1]
    assert on_disk.startswith(record["id"] + "__") and on_disk.endswith(extension)
    assert len(on_disk.encode()) <= 250
    assert name.startswith(on_disk[len(record["id"]) + 2:len(on_disk) - len(extension)])
    assert (ws["data"] / "teams" / team / record["storage_path"]).read_bytes() == b"long"
    status, headers, data = d.request("GET", record["url"])
    assert (status, data) == (200, b"long")
    assert headers["content-disposition"].endswith("''" + urllib.parse.quote(name, safe="-._~"))


RACE_BYTES = 16 * 1024 * 1024
# When the deletion is sent, as fractions of an upload's own time: its
# thread is checked early, its record saved at the end.
RACE_POINTS = [0.3, 0.45, 0.6, 0.7, 0.8, 0.9]


@pytest.fixture(scope="module")
def racing(tmp_path_factory):
    """A daemon with the default upload limit, for uploads large enough to
    take a while."""
    data = tmp_path_factory.mktemp("racing") / "data"
    d = Daemon(data)
    yield d, data
    d.kill()


@functools.lru_cache(maxsize=1)
def upload_body(size):
    return json.dumps({"filename": "big.bin", "mime": "application/octet-stream",
                       "data_base64": base64.b64encode(b"r" * size).decode()}).encode()


def start_upload(d, thread, size):
    """Sends a whole upload; the answer is read later with conn.getresponse()."""
    conn = d.connect()
    body = upload_body(size)
    conn.request("POST", f"/api/threads/{thread}/attachments", body=body,
                 headers={"Content-Type": "application/json"})
    return conn


def finish_upload(conn):
    resp = conn.getresponse()
    data = json.loads(resp.read())
    conn.close()
    return resp.status, data


def eventually_gone(path):
    deadline = time.monotonic() + 60
    while path.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    return not path.exists()


@pytest.mark.parametrize("target", ["thread", "agent"])
def test_an_upload_racing_a_deletion_leaves_nothing(racing, target):
    """Each round deletes the thread (or its agent) while its upload is under
    way: the upload is stored and then deleted with the thread, or refused
    with 404; never an orphan record or file, never a 500."""
    d, data = racing
    agent = f"race-{target}"
    make_agent(d, agent)
    spare = make_direct_thread(d, agent, "spare")["id"]
    took = None
    for _ in range(2):
        start = time.monotonic()
        assert finish_upload(start_upload(d, spare, RACE_BYTES))[0] == 200
        took = min(took or 1e9, time.monotonic() - start)
    answers = []
    for i, delay in enumerate(p * took for p in RACE_POINTS):
        if target == "agent" and i > 0:
            agent = f"race-{target}-{i}"
            make_agent(d, agent)
        thread = make_direct_thread(d, agent, f"race {i}")["id"]
        start = time.monotonic()
        conn = start_upload(d, thread, RACE_BYTES)
        time.sleep(max(0.0, delay - (time.monotonic() - start)))
        path = f"/api/threads/{thread}" if target == "thread" else f"/api/agents/{agent}"
        status, body = d.json("DELETE", path)
        assert status == 200, body
        status, body = finish_upload(conn)
        answers.append(status)
        assert status == 200 or (status, body) == (
            404, {"v": 5, "error": "not_found", "message": "no such thread"}), (i, status, body)
        assert listed(d, thread)["attachments"] == [], f"round {i}: no record outlives the thread"
        workspace = data / "agents" / agent
        gone = workspace / ".jov" / "attachments" / thread if target == "thread" else workspace
        assert eventually_gone(gone), f"round {i}: {list(gone.rglob('*'))}"
    print(target, "answers", answers, "upload took", took)


def test_part_files_left_by_a_crash_are_removed_at_start(tmp_path):
    """A crash between the part file's open and its rename leaves it; the
    next start removes it before serving, and keeps the final files (one
    of them a client's "notes.part")."""
    data = tmp_path / "data"
    d = Daemon(data)
    try:
        make_agent(d, "crash-agent")
        direct = make_direct_thread(d, "crash-agent", "crash files")["id"]
        team = make_team(d, "Crash team", ["crash-agent"])["id"]
        kept = []
        for thread, name in ((direct, "notes.part"), (team, "plan.txt")):
            status, body = upload(d, thread, filename=name, mime="text/plain", data=b"kept")
            assert status == 200, body
            kept.append(body["attachment"]["storage_path"])
    finally:
        d.kill()
    direct_dir = data / "agents" / "crash-agent" / ".jov" / "attachments" / direct
    team_dir = data / "teams" / team / "attachments"
    stray = [direct_dir / "0b6e2f4c-9a51-4d0e-8c3b-2f1a7d9e6c58__report.part",
             team_dir / "7d1c3a8e-2b4f-4e6a-9c0d-5f8b1e3a7c92__plan.part"]
    for path in stray:
        path.write_bytes(b"half an upload")

    d = Daemon(data)
    try:
        assert d.json("GET", "/api/health")[0] == 200
        assert [p for p in stray if p.exists()] == []
        assert sorted(os.listdir(direct_dir)) == [kept[0].split("/")[-1]]
        assert sorted(os.listdir(team_dir)) == [kept[1].split("/")[-1]]
    finally:
        d.kill()
