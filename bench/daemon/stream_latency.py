#!/usr/bin/python3
"""Event delivery under load, measured from outside: a message's latency to
its "turn_started" on a client's stream, and the daemon's CPU per event per
stream, with N event streams open, quiet and during bursts of events.

For each number of open streams (the measuring client's stream included)
and each daemon named in BINS (fresh daemons over copies of one seeded
workspace, the daemons taking turns so that the machine's load falls on
both alike), it reports:

- message to "turn_started", p50 and p99 (SAMPLES plain messages to the
  echo agent, one at a time): quiet, and while a generator sends refused
  commands (one small "error" event each) at each rate of RATES, with the
  commands per second that got through;
- the daemon's CPU per event per stream: CPU time per refused command with
  the streams open, less the same with none open (measured first, on the
  same daemon), over the streams; for bursts (RATES) and for spaced events
  (one every SPACED_MS).

The open streams are read by `sse_fanout_client --drain` (two reader
threads), as fast clients read them; a stream told to resync or closed
fails the run. The generator is a process of its own, four keep-alive
connections sending at the rate on a fixed schedule (a command that is
late is sent at once; none is dropped).

usage: stream_latency.py [STREAMS...]          (default 1 100 1000 5000)
Environment: BINS ("before=PATH,after=PATH"; an entry may add settings for
that daemon: "after0=PATH:JOV_EVENT_WRITERS_AT_ONCE=0"; default: the
release build as "vize"), SAMPLES (20), RATES ("200,1000"), SPACED_MS (20),
CPU_S (seconds of each CPU window; 2), FANOUT_CLIENT, SCALE_SEED.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from scale import KeptAlive, Stream, cpu_seconds, pct  # noqa: E402

SEED = os.environ.get("SCALE_SEED", os.path.join(TOP, "build/release/bench/scale_seed"))
CLIENT = os.environ.get("FANOUT_CLIENT", os.path.join(TOP, "build/release/bench/sse_fanout_client"))
SAMPLES = int(os.environ.get("SAMPLES", "20"))
RATES = [int(r) for r in os.environ.get("RATES", "200,1000").split(",") if r]
SPACED_MS = float(os.environ.get("SPACED_MS", "20"))
CPU_S = float(os.environ.get("CPU_S", "2"))


def parse_bins():
    spec = os.environ.get("BINS", f"vize={os.path.join(TOP, 'build/release/src/server/vize')}")
    bins = []
    for entry in spec.split(","):
        name, rest = entry.split("=", 1)
        path, *settings = rest.split(":")
        bins.append((name, path, dict(s.split("=", 1) for s in settings)))
    return bins


class Daemon(KeptAlive):
    def __init__(self, path, data_dir, settings):
        super().__init__([path, "--data-dir", data_dir, "--port", "0"], dict(os.environ, **settings))


class Generator:
    """Refused commands at `rate` per second from a process of its own, until
    stopped; `stop` returns how many were answered and over how long."""

    CHILD = r"""
import http.client, json, sys, threading, time
host, port, rate = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
body = json.dumps({"v": 5, "user_id": "", "command": {
    "type": "create_direct_thread", "agent_id": "bench-nobody", "title": "x"}})
lanes, done, stop = 4, [0] * 4, threading.Event()
def lane(i):
    conn = http.client.HTTPConnection(host, port, timeout=60)
    step = lanes / rate
    due = time.monotonic() + i / rate
    while not stop.is_set():
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        conn.request("POST", "/api/command", body, {"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            raise SystemExit(f"command refused: {r.status}")
        done[i] += 1
        due += step
t0 = time.monotonic()
threads = [threading.Thread(target=lane, args=(i,)) for i in range(lanes)]
for t in threads:
    t.start()
sys.stdin.read()
stop.set()
for t in threads:
    t.join()
print(sum(done), time.monotonic() - t0, flush=True)
"""

    def __init__(self, d, rate):
        self.proc = subprocess.Popen([sys.executable, "-c", self.CHILD, d.host, str(d.port), str(rate)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def stop(self):
        out, _ = self.proc.communicate(timeout=120)
        sent, seconds = out.split()
        return int(sent), float(seconds)


class Drain:
    """`n` streams read by sse_fanout_client --drain."""

    def __init__(self, d, n):
        env = dict(os.environ, FANOUT_CLIENT_THREADS="2")
        self.proc = subprocess.Popen([CLIENT, "--drain", d.host, str(d.port), str(n)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        if self.proc.stdout.readline().strip() != "open":
            raise SystemExit("the streams did not open")

    def close(self):
        out, _ = self.proc.communicate(timeout=120)
        if self.proc.returncode != 0:
            raise SystemExit("the stream client failed")
        return int(out.split()[1])


def cpu_per_event(d, rate):
    """Daemon CPU seconds per refused command at `rate`, and the rate that
    got through."""
    gen = Generator(d, rate)
    time.sleep(0.3)  # its connections made
    cpu0 = cpu_seconds(d.proc.pid)
    time.sleep(CPU_S)
    cpu = cpu_seconds(d.proc.pid) - cpu0
    sent, seconds = gen.stop()
    time.sleep(0.3)  # the last events delivered
    # The window is CPU_S of the generator's run at its achieved rate.
    achieved = sent / seconds
    return cpu / (achieved * CPU_S), achieved


def latencies(d, stream, thread_id, samples):
    out = []
    for i in range(samples):
        t0 = time.monotonic()
        d.command({"type": "send_user_message", "thread_id": thread_id, "body": f"sample {i}", "mentions": [],
                   "all": False})
        stream.until_type({"turn_started"})
        out.append((time.monotonic() - t0) * 1000)
        stream.until_type({"turn_terminal"})
        time.sleep(0.02)
    return out


def measure(path, settings, data, thread_id, n_streams):
    row = {"load_before": os.getloadavg()[0]}
    d = Daemon(path, data, settings)
    try:
        conditions = [("spaced", 1000 / SPACED_MS)] + [(f"burst {r}", r) for r in RATES]
        alone = {name: cpu_per_event(d, rate)[0] for name, rate in conditions}
        drain = Drain(d, n_streams - 1) if n_streams > 1 else None
        status, body = d.request("GET", "/api/snapshot")
        stream = Stream(d, json.loads(body)["seq"])
        try:
            for name, rate in conditions:
                per, achieved = cpu_per_event(d, rate)
                row[f"cpu {name}"] = (per - alone[name]) / n_streams * 1e6
            samples = latencies(d, stream, thread_id, SAMPLES)
            row["quiet"] = (pct(samples, 50), pct(samples, 99))
            for rate in RATES:
                gen = Generator(d, rate)
                time.sleep(0.5)
                samples = latencies(d, stream, thread_id, SAMPLES)
                sent, seconds = gen.stop()
                row[f"burst {rate}"] = (pct(samples, 50), pct(samples, 99))
                row[f"through {rate}"] = sent / seconds
        finally:
            stream.sock.close()
            if drain:
                drain.close()
    finally:
        d.stop()
    row["load_after"] = os.getloadavg()[0]
    return row


def main():
    counts = [int(a) for a in sys.argv[1:]] or [1, 100, 1000, 5000]
    bins = parse_bins()
    print(f"# {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; {SAMPLES} samples per condition, "
          f"bursts {RATES} events/s, spaced events {SPACED_MS:.0f} ms apart, CPU windows {CPU_S:.0f} s", flush=True)
    work = tempfile.mkdtemp(prefix="vize-stream-latency-")
    try:
        seeded = os.path.join(work, "seed")
        out = subprocess.run([SEED, seeded, "1000", "10"], check=True, capture_output=True, text=True).stdout
        ids = dict(line.split(" ", 1) for line in out.split("\n") if line)
        header = ["streams", "daemon", "load", "quiet p50/p99 ms"]
        header += [f"burst {r}/s p50/p99 ms" for r in RATES] + [f"through at {r}/s" for r in RATES]
        header += [f"cpu us/event/stream spaced {SPACED_MS:.0f} ms"] + [f"cpu burst {r}/s" for r in RATES]
        print(" | ".join(header), flush=True)
        rows = {}
        for n in counts:
            for k, (name, path, settings) in enumerate(bins):
                data = os.path.join(work, f"{name}-{n}")
                shutil.copytree(seeded, data)
                row = measure(path, settings, data, ids["thread"], n)
                shutil.rmtree(data, ignore_errors=True)
                rows[(n, name)] = row
                cells = [str(n), name, f"{row['load_before']:.1f}-{row['load_after']:.1f}",
                         "{:.1f} / {:.1f}".format(*row["quiet"])]
                cells += ["{:.1f} / {:.1f}".format(*row[f"burst {r}"]) for r in RATES]
                cells += [f"{row[f'through {r}']:.0f}" for r in RATES]
                cells += [f"{row['cpu spaced']:.2f}"] + [f"{row[f'cpu burst {r}']:.2f}" for r in RATES]
                print(" | ".join(cells), flush=True)
            # Daemons take turns per stream count; the next count starts with
            # the other one, so that neither always goes first.
            bins = bins[1:] + bins[:1]
        if len(bins) > 1:
            names = [b[0] for b in parse_bins()]
            base, rest = names[0], names[1:]
            print(f"# ratios over {base}: p50 quiet, p50 per burst rate, CPU spaced, CPU per burst rate")
            for n in counts:
                for other in rest:
                    a, b = rows[(n, base)], rows[(n, other)]
                    cells = [str(n), f"{other}/{base}", f"{b['quiet'][0] / a['quiet'][0]:.2f}"]
                    cells += [f"{b[f'burst {r}'][0] / a[f'burst {r}'][0]:.2f}" for r in RATES]
                    cells += [f"{b['cpu spaced'] / a['cpu spaced']:.2f}" if a["cpu spaced"] > 0 else "-"]
                    cells += [f"{b[f'cpu burst {r}'] / a[f'cpu burst {r}']:.2f}" if a[f"cpu burst {r}"] > 0 else "-"
                              for r in RATES]
                    print(" | ".join(cells), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"# load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    main()
