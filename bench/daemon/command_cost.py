#!/usr/bin/python3
"""What one refused command costs the daemon: CPU, futex calls and context
switches, counted over many commands sent one at a time.

Each command is a `create_direct_thread` for an agent that does not exist:
the daemon answers it 200 and follows with one "error" event on the event
stream. The client (this process) holds one keep-alive connection for the
commands and one event stream, sends COMMANDS commands RATE per second, and
waits for each answer and for its event on the stream before the next one is
due. The daemon's counters are read around the commands (after WARMUP
commands not counted), and around a quiet window as long as the commands
took (the idle daemon's own cost, subtracted):

- CPU: the daemon's task clock (`perf stat -e task-clock`), and its user +
  system time from /proc/PID/stat (10 ms ticks) as a check;
- futex calls: the `syscalls:sys_enter_futex` tracepoint over every thread
  (`perf stat -p PID`);
- context switches: the sum over the daemon's threads of
  voluntary_ctxt_switches + nonvoluntary_ctxt_switches (/proc/PID/task/*/status).

For each daemon named in BINS (fresh daemons, run in turn, ROUNDS times), one
line per round, then the medians.

usage: command_cost.py
Environment: BINS ("before=PATH,after=PATH"; default: the release build as
"vize"), COMMANDS (500), RATE (50), WARMUP (50), ROUNDS (1), STREAMS (event
streams open besides the client's own, each read by a thread here; 0),
TASKSET (cores for the daemon, as taskset -c takes them; none).
Needs perf and permission to read tracepoints (root, or
perf_event_paranoid <= -1).
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from scale import KeptAlive, Stream, cpu_seconds, open_stream_to  # noqa: E402

COMMANDS = int(os.environ.get("COMMANDS", "500"))
RATE = float(os.environ.get("RATE", "50"))
WARMUP = int(os.environ.get("WARMUP", "50"))
ROUNDS = int(os.environ.get("ROUNDS", "1"))
STREAMS = int(os.environ.get("STREAMS", "0"))
TASKSET = os.environ.get("TASKSET", "")
REFUSED = {"type": "create_direct_thread", "agent_id": "bench-nobody", "title": "x"}


def parse_bins():
    spec = os.environ.get("BINS", f"vize={os.path.join(TOP, 'build/release/src/server/vize')}")
    bins = []
    for entry in spec.split(","):
        name, path = entry.split("=", 1)
        bins.append((name, path))
    return bins


def context_switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended
    return total


class Counters:
    """perf stat attached to the daemon for one window, with /proc beside it."""

    def __init__(self, pid):
        self.pid = pid
        self.perf = subprocess.Popen(
            ["perf", "stat", "-x", ",", "-e", "task-clock,syscalls:sys_enter_futex", "-p", str(pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)  # attached to every thread
        self.cpu0 = cpu_seconds(pid)
        self.cs0 = context_switches(pid)
        self.t0 = time.monotonic()

    def stop(self):
        seconds = time.monotonic() - self.t0
        cpu = cpu_seconds(self.pid) - self.cpu0
        cs = context_switches(self.pid) - self.cs0
        self.perf.send_signal(signal.SIGINT)
        _, err = self.perf.communicate(timeout=30)
        values = {}
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[0].replace(".", "", 1).isdigit():
                values[fields[2]] = float(fields[0])
        if "task-clock" not in values or "syscalls:sys_enter_futex" not in values:
            raise SystemExit(f"perf stat gave no counts:\n{err}")
        # The window perf saw began 0.3 s before /proc's; its quiet part is
        # counted by the idle window, of the same shape.
        return {"task_ms": values["task-clock"], "futex": values["syscalls:sys_enter_futex"], "proc_cpu_s": cpu,
                "switches": cs, "seconds": seconds}


class Daemon(KeptAlive):
    def __init__(self, path, data_dir):
        cmd = [path, "--data-dir", data_dir, "--port", "0"]
        if TASKSET:
            cmd = ["taskset", "-c", TASKSET] + cmd
        super().__init__(cmd)


def drain(sock, stop):
    sock.settimeout(0.5)
    while not stop.is_set():
        try:
            if not sock.recv(1 << 16):
                return
        except TimeoutError:
            pass


def send_commands(d, stream, n):
    step = 1 / RATE
    due = time.monotonic()
    for _ in range(n):
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        status, body = d.request("POST", "/api/command", {"v": 5, "user_id": "", "command": REFUSED})
        if status != 200:
            raise SystemExit(f"command answered {status}: {body[:200]!r}")
        event = stream.until_type({"error"})
        if "bench-nobody" not in event.get("message", ""):
            raise SystemExit(f"unexpected error event: {event}")
        due += step


def measure(path):
    with tempfile.TemporaryDirectory() as work:
        d = Daemon(path, os.path.join(work, "data"))
        stop = threading.Event()
        readers = []
        try:
            status, body = d.request("GET", "/api/snapshot")
            if status != 200:
                raise SystemExit(f"snapshot answered {status}")
            seq = json.loads(body)["seq"]
            stream = Stream(d, seq)
            for _ in range(STREAMS):
                t = threading.Thread(target=drain, args=(open_stream_to(d.host, d.port, seq), stop), daemon=True)
                t.start()
                readers.append(t)
            send_commands(d, stream, WARMUP)
            load = os.getloadavg()[0]
            counters = Counters(d.proc.pid)
            send_commands(d, stream, COMMANDS)
            busy = counters.stop()
            idle_counters = Counters(d.proc.pid)
            time.sleep(busy["seconds"])
            idle = idle_counters.stop()
        finally:
            stop.set()
            d.stop()
    per = {k: (busy[k] - idle[k]) / COMMANDS for k in ("task_ms", "futex", "proc_cpu_s", "switches")}
    return {"cpu_us": per["task_ms"] * 1000, "proc_cpu_us": per["proc_cpu_s"] * 1e6, "futex": per["futex"],
            "switches": per["switches"], "idle_futex_per_s": idle["futex"] / idle["seconds"],
            "load": f"{load:.1f}-{os.getloadavg()[0]:.1f}"}


def main():
    bins = parse_bins()
    results = {name: [] for name, _ in bins}
    print(f"{COMMANDS} refused commands at {RATE:g}/s, one at a time; {STREAMS} more streams open;"
          f" daemon cores: {TASKSET or 'all'}")
    for r in range(ROUNDS):
        for name, path in bins:
            row = measure(path)
            results[name].append(row)
            print(f"  round {r + 1} {name}: cpu {row['cpu_us']:.0f} us (proc {row['proc_cpu_us']:.0f} us),"
                  f" futex {row['futex']:.1f}, context switches {row['switches']:.1f} per command;"
                  f" idle futex {row['idle_futex_per_s']:.1f}/s; load {row['load']}", flush=True)
    for name, rows in results.items():
        med = {k: statistics.median(r[k] for r in rows) for k in ("cpu_us", "futex", "switches")}
        print(f"{name}: median cpu {med['cpu_us']:.0f} us, futex {med['futex']:.1f},"
              f" context switches {med['switches']:.1f} per command (targets: cpu < 200 us, futex < 10)")


if __name__ == "__main__":
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    main()
