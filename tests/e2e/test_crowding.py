"""One client cannot crowd the others out.

- A client that floods the command endpoint from many keep-alive
  connections delays another client's resource-route changes by their place
  in the coordinator's one line of waiting commands, and never gets them
  refused; every acknowledged command takes effect once, in acknowledgement
  order.
- A coordinator held inside a write (another SQLite connection holds the
  database's write lock) with its queue full answers a route, after the
  wait for a place, that it is busy (and to retry), not that it is shutting
  down; the route's change is not queued.
- With authentication on, strangers from one address holding pairing bodies
  open cannot keep a device on another address from pairing."""

import http.client
import json
import os
import socket
import sqlite3
import threading
import time
from bisect import bisect_left

from vize import TIMEOUT

FLOOD_CONNECTIONS = 20
FLOOD_SECS = 10
ROUTE_EVERY = 0.2
ROUTE_BOUND = 2.0
PAIR_BOUND = 1.0
BUSY = {"v": 5, "error": "unavailable", "message": "coordinator is busy: retry shortly", "retry_after_secs": 1}


def fake_agent(agent_id):
    return {"id": agent_id, "name": agent_id, "kind": "fake", "config": {"kind": "fake", "profile": "default"}}


class Client:
    """One keep-alive connection that sends JSON requests."""

    def __init__(self, daemon, source=None):
        self.conn = http.client.HTTPConnection(daemon.host, daemon.port, timeout=TIMEOUT,
                                               source_address=(source, 0) if source else None)

    def call(self, method, path, body, headers=None):
        """(status, headers, parsed body)"""
        self.conn.request(method, path, body=json.dumps(body).encode(),
                          headers={"Content-Type": "application/json", **(headers or {})})
        resp = self.conn.getresponse()
        data = resp.read()
        headers = {k.lower(): v for k, v in resp.getheaders()}
        if headers.get("content-type", "").startswith("application/json"):
            return resp.status, headers, json.loads(data)
        return resp.status, headers, data.decode(errors="replace")

    def close(self):
        self.conn.close()


class Events:
    """Every event of the daemon's stream from now on, read by a thread of
    its own: (kind, type, event) in stream order, the kind being the stream
    item's "event" field ("core", "cross_bot"...)."""

    def __init__(self, daemon):
        self.stream = daemon.events()
        self.items = []
        self.lock = threading.Condition()
        self.ended = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                item = self.stream.next(timeout=TIMEOUT * 6)
                if item is None:
                    break
                if "json" not in item:
                    continue
                event = item["json"].get("event", {})
                with self.lock:
                    self.items.append((item.get("event"), event.get("type"), event))
                    self.lock.notify_all()
        except (OSError, ValueError, AttributeError):  # closed under the reader
            pass
        with self.lock:
            self.ended = True
            self.lock.notify_all()

    def wait_for(self, predicate, timeout=TIMEOUT * 3):
        """Waits until predicate(items) holds; the items."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate(self.items):
                left = deadline - time.monotonic()
                assert left > 0 and not self.ended, f"not seen within {timeout}s ({len(self.items)} events)"
                self.lock.wait(left)
            return list(self.items)

    def close(self):
        self.stream.close()


def test_a_flood_of_commands_delays_another_clients_route_changes_and_never_refuses_them(start):
    daemon = start()
    events = Events(daemon)
    try:
        assert daemon.command({"type": "create_agent", "record": fake_agent("a1")})[0] == 200
        events.wait_for(lambda items: any(t == "agent_created" for _, t, _ in items))
        status, made = daemon.json("POST", "/api/agents/a1/folders", {"name": "name-start"})
        assert status == 200, made
        folder = made["folders"][0]["id"]

        stop = threading.Event()
        # Every request: (key, sent, acknowledged, status, body); the key
        # names the event that shows it applied.
        flood = [[] for _ in range(FLOOD_CONNECTIONS)]
        routes = []

        def flooder(n):
            client = Client(daemon)
            try:
                seq = 0
                while not stop.is_set():
                    title = f"flood-{n}-{seq}"
                    sent = time.monotonic()
                    status, _, body = client.call("POST", "/api/command", {
                        "v": 5, "user_id": "", "command": {"type": "create_direct_thread", "agent_id": "a1",
                                                           "title": title}})
                    flood[n].append((("thread", title), sent, time.monotonic(), status, body))
                    seq += 1
            finally:
                client.close()

        def other_client():
            client = Client(daemon)
            try:
                i = 0
                next_at = time.monotonic()
                while not stop.is_set():
                    for key, method, path, body in (
                            (("thread", f"team-{i}"), "POST", "/api/teams", {"title": f"team-{i}", "members": ["a1"]}),
                            (("folder", f"name-{i}"), "PATCH", f"/api/folders/{folder}", {"name": f"name-{i}"})):
                        sent = time.monotonic()
                        status, _, answer = client.call(method, path, body)
                        routes.append((key, sent, time.monotonic(), status, answer))
                    i += 1
                    next_at += ROUTE_EVERY
                    stop.wait(max(0.0, next_at - time.monotonic()))
            finally:
                client.close()

        workers = [threading.Thread(target=flooder, args=(n,)) for n in range(FLOOD_CONNECTIONS)]
        workers.append(threading.Thread(target=other_client))
        for w in workers:
            w.start()
        stop.wait(FLOOD_SECS)
        stop.set()
        for w in workers:
            w.join(TIMEOUT * 3)
            assert not w.is_alive()

        # The other client: every change answered 200, none later than the
        # bound after it was sent.
        assert len(routes) >= 10, routes
        refused = [(key, status, body) for key, _, _, status, body in routes if status != 200]
        assert refused == [], f"{len(refused)} of {len(routes)} route changes refused: {refused[:5]}"
        slowest = max(acked - sent for _, sent, acked, _, _ in routes)
        print(f"{len(routes)} route changes, the slowest answered in {slowest:.2f}s")
        assert slowest <= ROUTE_BOUND, f"a route change took {slowest:.2f}s"
        # The flood: every command acknowledged.
        sent_flood = [r for conn in flood for r in conn]
        assert len(sent_flood) >= FLOOD_CONNECTIONS * 10, len(sent_flood)
        refused = [(key, status, body) for key, _, _, status, body in sent_flood if status != 200]
        assert refused == [], f"{len(refused)} of {len(sent_flood)} commands refused: {refused[:5]}"
        print(f"{len(sent_flood)} commands from {FLOOD_CONNECTIONS} connections in {FLOOD_SECS}s")

        # Every acknowledged command shows once; where it shows is the order
        # it took effect in. The coordinator publishes each kind of event
        # (core, cross-bot) in the order it handles the commands, but the
        # kinds travel apart: positions compare within a kind only.
        acknowledged = sent_flood + routes
        wanted = {key for key, *_ in acknowledged}

        def applied(items):
            out = {}
            counts = {}
            for kind, type_, event in items:
                position = counts[kind] = counts.get(kind, -1) + 1
                if type_ == "thread_created":
                    key = ("thread", event.get("title"))
                elif type_ == "folders_changed":
                    names = [f["name"] for f in event.get("folders", []) if f["id"] == folder]
                    key = ("folder", names[0] if names else None)
                else:
                    continue
                if key in wanted:
                    assert key not in out or key[0] == "folder", f"{key} applied twice"
                    out.setdefault(key, (kind, position))
            return out

        items = events.wait_for(lambda items: len(applied(items)) == len(wanted))
        where = applied(items)
        assert not any(type_ == "resync" for _, type_, _ in items)
        for kind in {k for k, _ in where.values()}:
            mine = [r for r in acknowledged if where[r[0]][0] == kind]
            # Each connection's commands took effect in the order it sent them.
            for conn in flood + [routes]:
                order = [where[key][1] for key, *_ in conn if where[key][0] == kind]
                assert order == sorted(order), kind
            # Whatever was acknowledged before another command was sent took
            # effect before it, whichever client sent either.
            by_ack = sorted(mine, key=lambda r: r[2])
            ack_times = [r[2] for r in by_ack]
            latest = []  # latest[i]: the last position among by_ack[:i + 1]
            for r in by_ack:
                latest.append(max(where[r[0]][1], latest[-1] if latest else -1))
            for key, sent, *_ in mine:
                before = bisect_left(ack_times, sent)
                if before:
                    assert latest[before - 1] < where[key][1], \
                        f"{key} took effect before a command acknowledged earlier"
    finally:
        events.close()


def test_a_held_coordinator_is_busy_not_shutting_down(start):
    daemon = start()
    stream = daemon.events()
    try:
        assert daemon.command({"type": "create_agent", "record": fake_agent("a1")})[0] == 200
        stream.until(lambda e: e.get("json", {}).get("event", {}).get("type") == "agent_created")
    finally:
        stream.close()
    db_path = os.path.join(daemon.data_dir, "jov.sqlite")
    holder = sqlite3.connect(db_path, timeout=TIMEOUT, isolation_level=None)
    commands = []
    routes = {}
    lock = threading.Condition()

    def command(n):
        status, _ = daemon.command({"type": "create_direct_thread", "agent_id": "a1", "title": f"held-{n}"})
        with lock:
            commands.append(status)
            lock.notify_all()

    def route(n):
        client = Client(daemon)
        try:
            answer = client.call("POST", "/api/teams", {"title": f"route-{n}", "members": ["a1"]})
        finally:
            client.close()
        with lock:
            routes[f"route-{n}"] = answer

    threads = []
    try:
        holder.execute("BEGIN IMMEDIATE")
        # The coordinator takes one command and waits inside its write; 64
        # fill its queue.
        for n in range(64 + 1):
            threads.append(threading.Thread(target=command, args=(n,)))
            threads[-1].start()
        with lock:
            assert lock.wait_for(lambda: len(commands) == 65, TIMEOUT), commands
        # Then routes wait in line for their place, far more of them than the
        # held coordinator frees within the wait (one per write attempt,
        # each several seconds long).
        for n in range(20):
            threads.append(threading.Thread(target=route, args=(n,)))
            threads[-1].start()
        for t in threads:
            t.join(TIMEOUT * 2)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert commands == [200] * 65
    busy = {title for title, (status, headers, body) in routes.items()
            if (status, body, headers.get("retry-after")) == (503, BUSY, "1")}
    queued = {title for title, (status, _, body) in routes.items() if status == 200 or body == {
        "v": 5, "error": "unavailable", "message": "team creation did not become visible in the shared store"}}
    print(f"{len(busy)} routes answered busy, {len(queued)} queued")
    assert busy and busy | queued == set(routes), routes
    # A route answered busy queued nothing: once every command queued before
    # it has been handled, no such team.
    stream = daemon.events()
    try:
        daemon.command({"type": "respond_permission", "permission_id": "marker", "decision": "deny"})
        stream.until(lambda e: e.get("json", {}).get("event", {}).get("type") == "error"
                     and "marker" in e["json"]["event"].get("message", ""), timeout=TIMEOUT * 3)
    finally:
        stream.close()
    rows = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True).execute(
        "SELECT title FROM threads WHERE title LIKE 'route-%'").fetchall()
    assert {title for (title,) in rows} == queued


def test_strangers_from_one_address_cannot_keep_another_from_pairing(start):
    daemon = start("--auth", "on")
    code = None
    while code is None:
        line = daemon.next_line()
        assert line is not None, daemon.seen
        if line.startswith("vize: PAIRING CODE: "):
            code = line[len("vize: PAIRING CODE: "):][:14]
    # 200 connections from one address announce pairing bodies and send
    # nothing of them; each is told whether its body found room.
    holders = []
    admitted = 0
    try:
        for _ in range(200):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(TIMEOUT)
            s.bind(("127.0.0.2", 0))
            s.connect((daemon.host, daemon.port))
            s.sendall(b"POST /api/auth/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 8192\r\nExpect: 100-continue\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(1)
                if not chunk:
                    break
                head += chunk
            if head.startswith(b"HTTP/1.1 100"):
                admitted += 1
            holders.append(s)
        assert admitted > 0

        client = Client(daemon, source="127.0.0.3")
        try:
            began = time.monotonic()
            status, _, body = client.call("POST", "/api/auth/pair", {"code": code})
            took = time.monotonic() - began
        finally:
            client.close()
        assert status == 200, body
        assert body["bearer_token"].startswith("jov_s_")
        assert took <= PAIR_BOUND, f"pairing took {took:.2f}s"
    finally:
        for s in holders:
            s.close()
