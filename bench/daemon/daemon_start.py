#!/usr/bin/python3
"""The daemon's own start and stop, measured from outside, for several builds
taking turns round after round in one run.

Each round, for each build: a start in an empty data directory (the first
start: it creates the store and seeds it) and a start in the directory the
previous start left (a restart). For each it reports, median and worst over
the rounds:

- listening: from the spawn to the "listening on" line on standard error;
- health: from the spawn to the first 200 of GET /api/health;
- stop: from SIGTERM to the process's exit (its status checked: 0).

Usage: daemon_start.py --bin NAME=PATH [--bin NAME=PATH ...] [--rounds N]
"""

import argparse
import http.client
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time


def start(binary, data_dir):
    """Spawns the daemon; returns (proc, port, listening_s, health_s)."""
    t0 = time.monotonic()
    proc = subprocess.Popen([binary, "--data-dir", data_dir, "--port", "0"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        if "listening on http://" in line:
            listening = time.monotonic() - t0
            port = int(line.split("http://", 1)[1].split()[0].rsplit(":", 1)[1])
            break
    else:
        raise SystemExit(f"{binary} did not start (exit {proc.wait()})")
    threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
    while True:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.request("GET", "/api/health")
            if conn.getresponse().status == 200:
                break
        except OSError:
            pass
        finally:
            conn.close()
    return proc, listening, time.monotonic() - t0


def stop(proc):
    t0 = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    status = proc.wait(timeout=60)
    if status != 0:
        raise SystemExit(f"the daemon exited {status} at SIGTERM")
    return time.monotonic() - t0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", action="append", required=True, help="NAME=PATH")
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()
    bins = [b.split("=", 1) for b in args.bin]
    results = {(name, kind, what): [] for name, _ in bins for kind in ("first", "restart")
               for what in ("listening", "health", "stop")}
    work = tempfile.mkdtemp(prefix="daemon-start-")
    try:
        for _ in range(args.rounds):
            for name, path in bins:
                data_dir = os.path.join(work, name)
                shutil.rmtree(data_dir, ignore_errors=True)
                os.mkdir(data_dir)
                for kind in ("first", "restart"):
                    proc, listening, health = start(path, data_dir)
                    results[(name, kind, "listening")].append(listening)
                    results[(name, kind, "health")].append(health)
                    results[(name, kind, "stop")].append(stop(proc))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.rounds} rounds, load {os.getloadavg()[0]:.1f}; ms, median / worst")
    for kind in ("first", "restart"):
        for name, _ in bins:
            cells = []
            for what in ("listening", "health", "stop"):
                values = results[(name, kind, what)]
                cells.append(f"{what} {statistics.median(values) * 1000:.1f} / {max(values) * 1000:.1f}")
            print(f"{kind:8} {name:10} " + ", ".join(cells))


if __name__ == "__main__":
    main()
