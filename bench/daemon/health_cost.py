#!/usr/bin/env python3
"""GET /api/health under wrk: requests/s, CPU per request, mallocs and
thrown exceptions per request, for one or more daemon builds and nginx
answering the same bytes from memory, in one run (the builds and nginx
alternate, ROUNDS times, so that a change of load hits all alike).

    BINS="before=OLD,after=NEW" bench/daemon/health_cost.py

The daemons run with bench/daemon/call_counter.c preloaded (built here with
cc): it counts malloc/calloc/realloc and __cxa_throw/_Unwind_RaiseException
in a shared counter file read before and after each load. CPU is the
process's user + system time (/proc/<pid>/stat) over the load; nginx's is
its workers'. wrk: 4 threads, CONNECTIONS (64) keep-alive connections,
DURATION (10s); with CONNECTION_CLOSE=1 every request asks "Connection:
close" (a new connection per request: the accept, the answer, the close).
nginx runs one worker per allowed CPU. Needs wrk and nginx
(scripts/install-bench-deps.sh) and release builds."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "64"))
DURATION = os.environ.get("DURATION", "10s")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
CLOSE = os.environ.get("CONNECTION_CLOSE", "") == "1"
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICK


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wrk(port):
    extra = ["-H", "Connection: close"] if CLOSE else []
    out = subprocess.run(["wrk", "-t4", f"-c{CONNECTIONS}", f"-d{DURATION}", *extra,
                          f"http://127.0.0.1:{port}/api/health"], capture_output=True, text=True, check=True).stdout
    if "Socket errors" in out or "Non-2xx" in out:
        sys.exit(f"wrk reported failed requests:\n{out}")
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
    return requests, rps


class Daemon:
    def __init__(self, name, binary, work, preload):
        self.name = name
        self.counts = os.path.join(work, f"{name}.counts")
        env = dict(os.environ, LD_PRELOAD=preload, COUNT_FILE=self.counts)
        self.log = open(os.path.join(work, f"{name}.log"), "w+")
        self.proc = subprocess.Popen([binary, "--data-dir", os.path.join(work, f"{name}-data"), "--port", "0"],
                                     stderr=self.log, stdout=subprocess.DEVNULL, env=env)
        for _ in range(200):
            self.log.seek(0)
            m = re.search(r"listening on http://[^ :]+:(\d+)", self.log.read())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.05)
        else:
            sys.exit(f"{name} did not start")
        self.pids = [self.proc.pid]

    def read_counts(self):
        with open(self.counts, "rb") as f:
            return struct.unpack("<3Q", f.read(24))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


class Nginx:
    name = "nginx"

    def __init__(self, work, body):
        self.port = free_port()
        workers = len(os.sched_getaffinity(0))
        conf = os.path.join(work, "nginx.conf")
        os.makedirs(os.path.join(work, "nginx"), exist_ok=True)
        with open(conf, "w") as f:
            f.write(f"""worker_processes {workers};
pid {work}/nginx.pid;
error_log {work}/nginx/error.log;
daemon on;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {work}/nginx; proxy_temp_path {work}/nginx; fastcgi_temp_path {work}/nginx;
  uwsgi_temp_path {work}/nginx; scgi_temp_path {work}/nginx;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{self.port};
    location = /api/health {{ default_type application/json; return 200 '{body}'; }}
  }}
}}
""")
        subprocess.run(["nginx", "-c", conf, "-p", work], check=True, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        with open(f"{work}/nginx.pid") as f:
            self.master = int(f.read())
        self.pids = [int(p) for p in subprocess.run(["pgrep", "-P", str(self.master)], capture_output=True,
                                                     text=True).stdout.split()]

    def read_counts(self):
        return None

    def stop(self):
        os.kill(self.master, signal.SIGTERM)


def main():
    bins = os.environ.get("BINS", f"vize={TOP}/build/release/src/server/vize")
    for tool in ("wrk", "nginx", "cc"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (scripts/install-bench-deps.sh)")
    work = tempfile.mkdtemp()
    preload = os.path.join(work, "call_counter.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", preload,
                    os.path.join(TOP, "bench", "daemon", "call_counter.c"), "-ldl"], check=True)
    sides = []
    try:
        for item in bins.split(","):
            name, _, binary = item.partition("=")
            sides.append(Daemon(name, binary, work, preload))
        body = subprocess.run(["curl", "-s", f"http://127.0.0.1:{sides[0].port}/api/health"], capture_output=True,
                              text=True, check=True).stdout
        if any(c in body for c in "'$\\"):
            sys.exit(f"the health answer needs escaping for nginx: {body}")
        sides.append(Nginx(work, body))
        load = os.getloadavg()[0]
        results = {s.name: [] for s in sides}
        for _ in range(ROUNDS):
            for s in sides:
                before_cpu, before_counts = cpu_seconds(s.pids), s.read_counts()
                requests, rps = wrk(s.port)
                cpu = cpu_seconds(s.pids) - before_cpu
                after_counts = s.read_counts()
                per = None
                if before_counts is not None:
                    per = [(a - b) / requests for a, b in zip(after_counts, before_counts)]
                results[s.name].append((rps, cpu * 1e6 / requests, per))
        print(f"GET /api/health, wrk -t4 -c{CONNECTIONS} -d{DURATION}{', Connection: close' if CLOSE else ''}, "
              f"{ROUNDS} rounds, "
              f"{len(os.sched_getaffinity(0))} CPUs, load {load:.1f}-{os.getloadavg()[0]:.1f}")
        nginx = results["nginx"]
        for name, rows in results.items():
            for i, (rps, us, per) in enumerate(rows):
                line = f"  {name:8} round {i + 1}: {rps:10.0f} requests/s, {us:6.1f} us CPU/request"
                if name != "nginx":
                    line += f" ({rps / nginx[i][0]:.2f}x nginx's requests/s, {us / nginx[i][1]:.2f}x its CPU)"
                    line += f", {per[0]:.2f} mallocs, {per[1]:.3f} throws, {per[2]:.3f} unwinds per request"
                print(line)
    finally:
        for s in sides:
            try:
                s.stop()
            except Exception:  # noqa: BLE001 - best effort at the end
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    main()
