#!/usr/bin/env python3
"""What hostile or careless connections cost the daemon: its resident memory
and the latency of GET /api/health while they are open.

Cases (each on a fresh daemon, --auth on unless noted):
  bodies     N connections each send all but the last byte of a 2 MiB body to
             the public POST /api/auth/pair;
  unread     100 clients ask for the snapshot (60 agents, 12 KB each) 2000
             times pipelined and never read the answers;
  trickle    N authenticated connections send a body to POST /api/command one
             byte a second, with JOV_HTTP_MAX_CONNECTIONS=64 (--auth off).
Per case: RSS before and while held, /api/health's latency while held (median
of 20), and for `unread` and `trickle` how many connections the daemon still
holds after WAIT seconds (deadlines set small through the environment, as a
deployment would not; the defaults are 60 s and 30 s).

Usage: bench/daemon/held_connections.py [--bin VIZE] [--n 2000] [--wait 10]
Standard library only; needs a descriptor limit above 2N.
"""

import argparse
import json
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale import rss_mib  # noqa: E402
from vize import Daemon  # noqa: E402

CODE = re.compile(r"PAIRING CODE: (\S{14})")


def health_ms(d, rounds=20):
    times = []
    for _ in range(rounds):
        t = time.monotonic()
        try:
            status = d.request("GET", "/api/health")[0]
        except OSError:
            status = 0
        times.append((time.monotonic() - t) * 1000 if status == 200 else float("inf"))
    return statistics.median(times)


def established_to(port, pid):
    """Connections the daemon still holds (its sockets to the port)."""
    out = subprocess.run(["ss", "-tnpH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if f"pid={pid}," in line)


def start(args, extra_env, *flags):
    env = dict(os.environ, **extra_env)
    return Daemon(tempfile.mkdtemp() + "/data", *flags, env=env)


def pair(d):
    while True:
        m = CODE.search(d.next_line() or "")
        if m:
            return d.json("POST", "/api/auth/pair", {"code": m.group(1)})[1]["bearer_token"]


def held_body(d, path, length, extra=""):
    s = socket.create_connection((d.host, d.port))
    s.sendall(f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n{extra}"
              f"Content-Length: {length}\r\n\r\n".encode())
    s.setblocking(False)
    body = memoryview(b" " * (length - 1))
    try:
        while body:
            body = body[s.send(body):]
    except (BlockingIOError, OSError):
        pass
    return s


def case_bodies(args):
    d = start(args, {}, "--auth", "on")
    before = rss_mib(d.proc.pid)
    socks = [held_body(d, "/api/auth/pair", 2 * 1024 * 1024) for _ in range(args.n)]
    time.sleep(2)  # let the daemon take what it takes (a benchmark, not a test)
    held = rss_mib(d.proc.pid)
    latency = health_ms(d)
    for s in socks:
        s.close()
    d.kill()
    return {"case": f"bodies x{args.n}", "rss_before_mib": round(before), "rss_held_mib": round(held),
            "health_ms": round(latency, 1)}


def case_unread(args):
    d = start(args, {"JOV_HTTP_WRITE_STALL_MS": str(args.wait * 1000 // 2)}, "--auth", "off")
    for i in range(60):
        agent = {"id": f"agent{i:03d}", "name": f"Echo {i}", "kind": "fake",
                 "config": {"kind": "fake", "profile": "default"}}
        d.command({"type": "create_agent", "record": agent})
    before = rss_mib(d.proc.pid)
    socks = []
    for _ in range(100):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((d.host, d.port))
        s.setblocking(False)
        try:
            s.send(b"GET /api/snapshot HTTP/1.1\r\nHost: localhost\r\n\r\n" * 2000)
        except OSError:
            pass
        socks.append(s)
    time.sleep(2)
    held = rss_mib(d.proc.pid)
    latency = health_ms(d)
    time.sleep(args.wait)
    left = established_to(d.port, d.proc.pid)
    for s in socks:
        s.close()
    d.kill()
    return {"case": "unread x100", "rss_before_mib": round(before), "rss_held_mib": round(held),
            "health_ms": round(latency, 1), f"held_after_{args.wait}s": left}


def case_trickle(args):
    d = start(args, {"JOV_HTTP_MAX_CONNECTIONS": "64", "JOV_HTTP_BODY_TIMEOUT_MS": str(args.wait * 1000 // 2)},
              "--auth", "off")
    before = rss_mib(d.proc.pid)
    socks = []
    for _ in range(min(args.n, 60)):
        s = socket.create_connection((d.host, d.port))
        s.sendall(b"POST /api/command HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 100000\r\n\r\n")
        socks.append(s)
    stop = threading.Event()

    def trickle():
        while not stop.wait(1.0):
            for s in socks:
                try:
                    s.send(b" ")
                except OSError:
                    pass

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    time.sleep(2)
    held = rss_mib(d.proc.pid)
    latency = health_ms(d)
    time.sleep(args.wait)
    left = established_to(d.port, d.proc.pid)
    stop.set()
    t.join()
    for s in socks:
        s.close()
    d.kill()
    return {"case": "trickle x60 (cap 64)", "rss_before_mib": round(before), "rss_held_mib": round(held),
            "health_ms": round(latency, 1), f"held_after_{args.wait}s": left}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default=os.environ.get("VIZE_BIN"))
    p.add_argument("--n", type=int, default=2000)
    p.add_argument("--wait", type=int, default=10)
    p.add_argument("--cases", default="bodies,unread,trickle")
    args = p.parse_args()
    if args.bin:
        import vize
        vize.BIN = args.bin
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for name in args.cases.split(","):
        print(json.dumps(globals()[f"case_{name}"](args)), flush=True)


if __name__ == "__main__":
    main()
