#!/usr/bin/python3
"""Codex delta streaming: a scripted app-server streams N reply deltas in
one turn; measures deltas per second from the child's stdout to an SSE
client of `vize --real`, and the daemon's CPU time per delta in the same
run. Reference in the same run: the same N lines read straight from the
scripted app-server's stdout by this script (the child's own pace).

usage: codex_stream.py VIZE_BIN [DELTAS]
"""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
SCRIPT = os.path.join(HERE, "..", "..", "tests", "agents", "codex_app_server.py")

import vize  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    return ticks / os.sysconf("SC_CLK_TCK")


def reference(n):
    """Seconds for this script to read the flood straight from the child."""
    p = subprocess.Popen([SCRIPT, "app-server", "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    for msg in ({"id": 1, "method": "thread/start", "params": {}},
                {"id": 2, "method": "turn/start", "params": {"threadId": "th-1", "input": [
                    {"type": "text", "text": f"scenario:flood={n}"}]}}):
        p.stdin.write(json.dumps(msg) + "\n")
    p.stdin.flush()
    start = None
    seen = 0
    for line in p.stdout:
        if '"item/agentMessage/delta"' in line:
            if start is None:
                start = time.perf_counter()
            seen += 1
        elif '"turn/completed"' in line:
            break
    elapsed = time.perf_counter() - start
    p.kill()
    p.wait()
    return seen, elapsed


def main():
    vize.BIN = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, JOV_CODEX_BIN=os.path.abspath(SCRIPT))
        d = vize.Daemon(os.path.join(tmp, "data"), "--real", env=env)
        try:
            stream = d.events()
            stream.next_event()
            agent = {"id": "cx", "name": "Codex", "kind": "codex",
                     "config": {"kind": "codex", "model": None, "cwd": "", "approval_policy": None, "sandbox": None}}
            d.command({"type": "create_agent", "record": agent})
            d.command({"type": "create_direct_thread", "agent_id": "cx", "title": "bench"})
            thread = stream.until(lambda e: vize.event_type(e) == "thread_created")[-1]["json"]["event"]["id"]
            # A warm-up turn starts the child, so the measured turn does not.
            d.command({"type": "send_user_message", "thread_id": thread, "body": "warm up", "mentions": [], "all": False})
            stream.until(lambda e: vize.event_type(e) == "turn_terminal")

            cpu0 = cpu_seconds(d.proc.pid)
            d.command({"type": "send_user_message", "thread_id": thread, "body": f"scenario:flood={n}",
                       "mentions": [], "all": False})
            first = None
            deltas = 0
            while True:
                e = stream.next_event(60)
                kind = vize.event_type(e)
                if kind == "turn_delta":
                    if first is None:
                        first = time.perf_counter()
                    deltas += 1
                elif kind == "turn_terminal":
                    break
            elapsed = time.perf_counter() - first
            cpu = cpu_seconds(d.proc.pid) - cpu0
            stream.close()
        finally:
            d.kill()
    ref_n, ref_s = reference(n)
    print(f"deltas through vize: {deltas} in {elapsed:.3f}s = {deltas / elapsed:,.0f} deltas/s (target >= 50,000)")
    print(f"daemon CPU: {cpu * 1e6 / max(deltas, 1):.1f} us per delta ({cpu:.3f}s for the turn)")
    print(f"reference (child's stdout read directly): {ref_n / ref_s:,.0f} lines/s; "
          f"vize reaches {100 * (deltas / elapsed) / (ref_n / ref_s):.0f}% of it")


if __name__ == "__main__":
    main()
