#!/usr/bin/python3
"""Event fan-out: opens N event streams on a running vize, then publishes
one event at a time and measures, for every stream, how long the event took
to arrive after the command that caused it was answered. Prints the
percentiles over all deliveries, the daemon's resident memory with the
streams open and its CPU time per delivery.

usage: sse_fanout.py HOST PORT PID [STREAMS] [ROUNDS]
       sse_fanout.py --reference PROGRAM [STREAMS] [ROUNDS]

With --reference, the same client measures the floor in the same conditions:
PROGRAM (bench/sse_reference) writes an event of the daemon's size to every
stream as soon as it is told on its standard input, and the latency counts
from that moment. What remains above the floor is the daemon's own.

bench/sse_fanout_client measures the same in C++ and is what load.sh runs
when it is built: this client's own reading takes well over 50 ms at 5,000
streams, so it cannot tell the daemon's latency there.
"""

import json
import os
import selectors
import socket
import sys
import time
import http.client
import subprocess


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_stream(host, port):
    s = socket.create_connection((host, port))
    s.sendall(f"GET /api/events HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    s.setblocking(False)
    return s


def publish(host, port):
    # A direct thread for an agent that does not exist: the coordinator
    # answers with one small "error" event.
    body = json.dumps({"v": 5, "user_id": "", "command": {
        "type": "create_direct_thread", "agent_id": "bench-nobody", "title": "x"}})
    conn = http.client.HTTPConnection(host, port, timeout=10)
    conn.request("POST", "/api/command", body, {"Content-Type": "application/json"})
    conn.getresponse().read()
    conn.close()


def main():
    reference = None
    if sys.argv[1] == "--reference":
        # About the size of the daemon's event as the streams receive it.
        reference = subprocess.Popen([sys.argv[2], "210"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        host, port, pid = "127.0.0.1", int(reference.stdout.readline().split()[1]), reference.pid
        args = sys.argv[3:]
    else:
        host, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
        args = sys.argv[4:]
    n = int(args[0]) if len(args) > 0 else 1000
    rounds = int(args[1]) if len(args) > 1 else 30
    sel = selectors.DefaultSelector()
    socks = [open_stream(host, port) for _ in range(n)]
    for s in socks:
        sel.register(s, selectors.EVENT_READ)

    def trigger():
        if reference is None:
            publish(host, port)
        else:
            reference.stdin.write("\n")
            reference.stdin.flush()

    def pump(until_count, deadline):
        """Reads until `until_count` streams have seen a new "id:" line."""
        arrived = {}
        while len(arrived) < until_count and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.5):
                s = key.fileobj
                data = s.recv(65536)
                if b"\nid: " in data or data.startswith(b"id: "):
                    arrived.setdefault(s, time.monotonic())
        return arrived

    # Every stream first replays the ring; let that settle.
    time.sleep(1.0)
    pump(0, time.monotonic() + 1.0)
    while sel.select(timeout=0.2):
        for key, _ in sel.select(timeout=0):
            key.fileobj.recv(1 << 20)
    rss_open = rss_kib(pid)

    latencies = []
    cpu0 = cpu_seconds(pid)
    for _ in range(rounds):
        t0 = time.monotonic()
        trigger()
        arrived = pump(n, time.monotonic() + 10)
        if len(arrived) < n:
            print(f"only {len(arrived)} of {n} streams got the event", file=sys.stderr)
        latencies.extend((t - t0) * 1000 for t in arrived.values())
        time.sleep(0.05)
    cpu = cpu_seconds(pid) - cpu0
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))]

    print(f"streams {n}, rounds {rounds}, deliveries {len(latencies)}")
    print(f"delivery latency ms: p50 {pct(50):.2f}  p90 {pct(90):.2f}  p99 {pct(99):.2f}  max {latencies[-1]:.2f}")
    print(f"rss with {n} streams open: {rss_open / 1024:.1f} MiB")
    print(f"daemon cpu per delivered event per stream (the commands included): "
          f"{cpu / max(1, len(latencies)) * 1e6:.1f} us")
    for s in socks:
        s.close()
    if reference is not None:
        reference.stdin.close()
        reference.wait(timeout=10)


if __name__ == "__main__":
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    main()
