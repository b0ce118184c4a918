#!/usr/bin/env python3
"""A scripted agent that writes long replies, over either agent protocol
(standard library only): the Agent Client Protocol (v1, the default) or,
started with the arguments "app-server" (as the daemon starts its Codex
program, `JOV_CODEX_BIN`), the Codex app-server protocol.

A turn whose text holds a word "reply:<kind>:<bytes>:<chunks>" anywhere (a
team member reads a transcript, so the word need not come first) answers
with <bytes> bytes of text of that kind in exactly <chunks> reply deltas, as an
agent dumping a log or asked to repeat a word writes them:

  plain      log lines (ASCII, accented letters, CJK, an e-mail address)
             without a single "@" word
  at-x       "@x " over and over (a handle naming nobody)
  at-prop    "@property\\n" over and over (a decorator on every line)

With --gate-dir (or LONG_REPLY_GATE_DIR in its environment, for the Codex
form, whose arguments the daemon chooses), once the deltas are written it
writes the file "written" there and waits for a file "go" before it ends
the turn. Any other turn answers "ok". A Codex delta line stays under the
app-server's 4 MiB line limit when <bytes>/<chunks> does. Nothing is
logged.
"""

import argparse
import json
import os
import re
import sys
import threading

from gate import wait_for_go

out_lock = threading.Lock()

PATTERNS = {
    "plain": "log: résumé of the build — step done, café ok; mail ops at example.com\n"
             "log: 完成 ✓ nothing else to report for this step\n",
    "at-x": "@x ",
    "at-prop": "@property\n",
}


def write(obj):
    line = json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n"
    with out_lock:
        sys.stdout.buffer.write(line.encode())
        sys.stdout.buffer.flush()


def body_of(kind, size):
    """<size> bytes of the pattern, cut on a character boundary and padded
    with "x"."""
    pattern = PATTERNS[kind]
    whole = pattern * (size // len(pattern.encode()) + 1)
    body = whole.encode()[:size].decode("utf-8", "ignore")
    return body + "x" * (size - len(body.encode()))


def pieces(text):
    """The reply the turn's text asks for, in its chunks; None for none."""
    m = re.search(r"reply:([a-z-]+):(\d+):(\d+)", text)
    if not m:
        return None
    body = body_of(m.group(1), int(m.group(2)))
    count = max(1, min(len(body), int(m.group(3))))
    return [body[k * len(body) // count:(k + 1) * len(body) // count] for k in range(count)]


def gate(args):
    if not args.gate_dir:
        return
    with open(os.path.join(args.gate_dir, "written"), "w") as f:
        f.write("written\n")
    wait_for_go(args.gate_dir)


def serve_acp(args):
    session = "long-1"

    def chunk(text):
        write({"jsonrpc": "2.0", "method": "session/update",
               "params": {"sessionId": session,
                          "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}}})

    def prompt(rid, params):
        text = "".join(b.get("text", "") for b in params.get("prompt") or [])
        for piece in pieces(text) or ["ok"]:
            chunk(piece)
        gate(args)
        write({"jsonrpc": "2.0", "id": rid, "result": {"stopReason": "end_turn"}})

    for line in sys.stdin:
        if not line.strip():
            continue
        msg = json.loads(line)
        method, rid = msg.get("method"), msg.get("id")
        if method == "initialize":
            write({"jsonrpc": "2.0", "id": rid, "result": {
                "protocolVersion": 1, "agentCapabilities": {"loadSession": False}, "authMethods": [],
                "agentInfo": {"name": "long-reply-agent", "version": "1.0"}}})
        elif method == "session/new":
            write({"jsonrpc": "2.0", "id": rid, "result": {"sessionId": session}})
        elif method == "session/prompt":
            threading.Thread(target=prompt, args=(rid, msg.get("params") or {}), daemon=True).start()
        elif method is not None and rid is not None:
            write({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}})


def serve_codex(args):
    threads = turns = 0

    def notify(method, params):
        write({"method": method, "params": params})

    def play(thread, turn, text):
        for piece in pieces(text) or ["ok"]:
            notify("item/agentMessage/delta", {"threadId": thread, "turnId": turn, "itemId": "i1", "delta": piece})
        gate(args)
        notify("turn/completed", {"threadId": thread, "turn": {"id": turn, "status": "completed"}})

    for line in sys.stdin:
        if not line.strip():
            continue
        msg = json.loads(line)
        method, rid = msg.get("method"), msg.get("id")
        if method is None or rid is None:
            continue  # an answer or a notification ("initialized")
        params = msg.get("params") or {}
        if method == "initialize":
            write({"id": rid, "result": {"userAgent": "long-reply-agent/1.0"}})
        elif method == "thread/start":
            threads += 1
            thread = f"th-{threads}"
            write({"id": rid, "result": {"thread": {"id": thread}}})
            notify("thread/started", {"thread": {"id": thread}})
        elif method == "turn/start":
            turns += 1
            turn = f"tu-{turns}"
            text = "".join(item.get("text", "") for item in params.get("input") or [])
            write({"id": rid, "result": {"turn": {"id": turn, "status": "inProgress"}}})
            notify("turn/started", {"threadId": params["threadId"], "turn": {"id": turn}})
            threading.Thread(target=play, args=(params["threadId"], turn, text), daemon=True).start()
        elif method == "turn/interrupt":
            write({"id": rid, "result": {}})
        else:
            write({"id": rid, "error": {"code": -32601, "message": f"unknown method {method}"}})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", nargs="*", help='"app-server ..." speaks the Codex protocol; nothing: ACP')
    p.add_argument("--gate-dir", help='where it says "written" and waits for "go" before ending a long turn')
    args, _ = p.parse_known_args()
    args.gate_dir = args.gate_dir or os.environ.get("LONG_REPLY_GATE_DIR")
    if args.mode and args.mode[0] == "app-server":
        serve_codex(args)
    else:
        serve_acp(args)


if __name__ == "__main__":
    main()
