#!/usr/bin/env python3
"""Upload and download of one large attachment through the release daemon.

For each direction: the throughput (MB/s of attachment bytes) and the growth
of the daemon's peak resident memory during it (VmHWM, reset through
/proc/PID/clear_refs before each phase). The reference, in the same run, is
the same bytes sent once over a loopback TCP connection between two Python
threads: the ceiling the client side can reach at all.

Then the concurrent phase: CONCURRENT uploads of CONCURRENT_MIB each at once,
while POLL_PATH (GET /api/health unless given; /api/snapshot renders on the
blocking pool the uploads use) is asked in a loop on its own connection: its
worst and median latency, beside the same asked alone just before, and the
peak resident memory growth.

The daemon's body budget (JOV_HTTP_BODY_BUDGET_BYTES) is raised for the run
to what the concurrent uploads hold at once, when that is more than the
default: the phase measures uploads side by side, not their refusal.

Usage: ./scripts/build.sh release && bench/daemon/attachments.py
Environment: VIZE_BIN, SIZE_MIB (default 40), ROUNDS (default 3),
CONCURRENT (default 8), CONCURRENT_MIB (default 24), POLL_PATH
(default /api/health).
"""

import base64
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scale import status_kib  # noqa: E402

BIN = os.environ.get("VIZE_BIN", os.path.join(TOP, "build/release/src/server/vize"))
SIZE = int(os.environ.get("SIZE_MIB", "40")) * 1024 * 1024
ROUNDS = int(os.environ.get("ROUNDS", "3"))
CONCURRENT = int(os.environ.get("CONCURRENT", "8"))
CONCURRENT_SIZE = int(os.environ.get("CONCURRENT_MIB", "24")) * 1024 * 1024
POLL_PATH = os.environ.get("POLL_PATH", "/api/health")
# The daemon's default body budget.
DEFAULT_BODY_BUDGET = 256 * 1024 * 1024


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def request(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def command(port, cmd):
    body = json.dumps({"v": 5, "user_id": "", "command": cmd}).encode()
    status, data = request(port, "POST", "/api/command", body, {"Content-Type": "application/json"})
    assert status == 200, data


def snapshot(port):
    return json.loads(request(port, "GET", "/api/snapshot")[1])["snapshot"]


def loopback_reference(payload):
    """Seconds to send the payload once over loopback TCP."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    got = []

    def sink():
        conn, _ = server.accept()
        n = 0
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            n += len(chunk)
        got.append(n)
        conn.close()

    t = threading.Thread(target=sink)
    t.start()
    start = time.perf_counter()
    with socket.create_connection(server.getsockname()) as c:
        c.sendall(payload)
    t.join()
    elapsed = time.perf_counter() - start
    server.close()
    assert got == [len(payload)]
    return elapsed


def upload_body(name, data):
    return json.dumps({"filename": name, "mime": "application/octet-stream",
                       "data_base64": base64.b64encode(data).decode()}).encode()


def concurrent_uploads(proc, port, thread, body):
    """CONCURRENT uploads of `body` at once while /api/health is polled:
    (worst and median health latency in seconds, peak RSS growth in KiB)."""
    path = f"/api/threads/{thread}/attachments"
    headers = {"Content-Type": "application/json"}
    done = threading.Event()
    latencies = []

    def poll():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        while not done.is_set():
            start = time.perf_counter()
            conn.request("GET", POLL_PATH)
            resp = conn.getresponse()
            resp.read()
            latencies.append(time.perf_counter() - start)
            time.sleep(0.005)
        conn.close()

    statuses = []

    def one():
        try:
            statuses.append(request(port, "POST", path, body, headers)[0])
        except OSError as e:  # refused before the whole body went out
            statuses.append(repr(e))

    poller = threading.Thread(target=poll)
    poller.start()
    time.sleep(1.0)
    done.set()
    poller.join()
    alone = sorted(latencies)
    latencies.clear()
    done.clear()

    base = status_kib(proc.pid, "VmRSS")
    reset_peak(proc.pid)
    poller = threading.Thread(target=poll)
    poller.start()
    uploads = [threading.Thread(target=one) for _ in range(CONCURRENT)]
    for t in uploads:
        t.start()
    for t in uploads:
        t.join()
    done.set()
    poller.join()
    peak = status_kib(proc.pid, "VmHWM") - base
    assert statuses == [200] * CONCURRENT, statuses
    latencies.sort()
    return latencies[-1], latencies[len(latencies) // 2], peak, alone[-1], alone[len(alone) // 2]


def main():
    payload = os.urandom(SIZE)
    big_body = upload_body("big.bin", payload)
    concurrent_body = upload_body("c.bin", os.urandom(CONCURRENT_SIZE))
    work = tempfile.mkdtemp(prefix="vize-attach-bench-")
    budget = max(DEFAULT_BODY_BUDGET, CONCURRENT * len(concurrent_body), len(big_body))
    env = dict(os.environ, JOV_ATTACHMENT_MAX_BYTES=str(max(SIZE, CONCURRENT_SIZE)),
               JOV_HTTP_BODY_BUDGET_BYTES=str(budget))
    proc = subprocess.Popen([BIN, "--data-dir", os.path.join(work, "data"), "--port", "0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    try:
        m = re.match(r"^vize: listening on http://\S+:(\d+) ", proc.stderr.readline())
        port = int(m.group(1))
        command(port, {"type": "create_agent", "record": {"id": "bench", "name": "Bench", "kind": "fake",
                                                          "config": {"kind": "fake", "profile": "default"}}})
        command(port, {"type": "create_direct_thread", "agent_id": "bench", "title": "bench"})
        for _ in range(200):
            threads = snapshot(port)["threads"]
            if threads:
                break
            time.sleep(0.05)
        thread = threads[0]["id"]

        rows = []
        for _ in range(ROUNDS):
            base = status_kib(proc.pid, "VmRSS")
            reset_peak(proc.pid)
            start = time.perf_counter()
            status, data = request(port, "POST", f"/api/threads/{thread}/attachments", big_body,
                                   {"Content-Type": "application/json"})
            up = time.perf_counter() - start
            assert status == 200, data[:200]
            up_peak = status_kib(proc.pid, "VmHWM") - base
            url = json.loads(data)["attachment"]["url"]

            base = status_kib(proc.pid, "VmRSS")
            reset_peak(proc.pid)
            start = time.perf_counter()
            status, got = request(port, "GET", url)
            down = time.perf_counter() - start
            assert status == 200 and got == payload
            down_peak = status_kib(proc.pid, "VmHWM") - base
            rows.append((up, up_peak, down, down_peak, loopback_reference(payload)))

        mib = SIZE / (1024 * 1024)
        best = min(rows, key=lambda r: r[0] + r[2])
        up, up_peak, down, down_peak, ref = best
        print(f"attachment of {mib:.0f} MiB, best of {ROUNDS} rounds")
        print(f"upload:    {SIZE / up / 1e6:8.1f} MB/s  peak RSS growth {up_peak / 1024:7.1f} MiB")
        print(f"download:  {SIZE / down / 1e6:8.1f} MB/s  peak RSS growth {down_peak / 1024:7.1f} MiB")
        print(f"reference: {SIZE / ref / 1e6:8.1f} MB/s  (the same bytes once over loopback TCP)")
        print(f"ratios to the reference: upload {ref / up:.2f}, download {ref / down:.2f}")

        worst, median, peak, alone_worst, alone_median = concurrent_uploads(proc, port, thread, concurrent_body)
        print(f"{CONCURRENT} concurrent uploads of {CONCURRENT_SIZE // (1024 * 1024)} MiB "
              f"(body budget {budget / 1e6:.1f} MB): "
              f"GET {POLL_PATH} worst {worst * 1000:.1f} ms, median {median * 1000:.1f} ms "
              f"(alone: worst {alone_worst * 1000:.1f} ms, median {alone_median * 1000:.1f} ms); "
              f"peak RSS growth {peak / 1024:.1f} MiB")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    sys.exit(main())
