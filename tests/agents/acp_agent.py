#!/usr/bin/env python3
"""A scripted Agent Client Protocol agent for tests (standard library only).

Speaks ACP v1 (JSON-RPC 2.0, one message per line) on stdin/stdout the way
real agents do: answers initialize and session/new, streams session/update
notifications during session/prompt, asks for permission, honours
session/cancel, and answers unknown requests with -32601.

What a turn does is chosen by the prompt's first text block:
  "permission ..."  ask for permission (options from --permission-options),
                    then reply "selected <optionId>" or "cancelled"
  "stall ..."       send nothing and answer only session/cancel
  "hold ..."        reasoning "holding", then as "stall"
  "helper ..."      start a helper in the agent's process group that ignores
                    SIGTERM and SIGHUP and sleeps (as a long-running tool
                    does; with --pids it writes helper-<pid> there), then as
                    "hold"
  "deaf ..."        send nothing and ignore session/cancel too
  "die ..."         send one reply chunk, then exit with status 3
  "orphan ..."      start a helper in the agent's process group that ignores
                    SIGTERM and SIGHUP and keeps the agent's stdout open (as
                    a long-running tool does), send one reply chunk, then
                    exit with status 3; with --pids the helper writes
                    helper-<pid> there
  "detach ..."      as "orphan", but the helper leaves the agent's process
                    group (setsid) before the agent goes, out of reach of
                    any signal to the group, still holding its stdout and
                    stderr; with --pids it writes helper-<pid> there (the
                    test ends it)
  "permissions=N"   N permission requests at once (as an agent running tools
                    in parallel asks), then waits for every answer, logs
                    {"permission_answers": {outcome: count}}, and ends the
                    turn "cancelled" once session/cancel came
  "reported=N"      N permission requests at once, then, as a single-threaded
                    agent does (one whose blocked write stops its reading),
                    a tool_call_update "failed" written on the reading thread
                    for each answer as it reads it; logs
                    {"permission_answers": {outcome: count}} and ends the
                    turn "cancelled" once every answer and session/cancel came
  "asks=N[/B]"      N fs/read_text_file requests at once, then reads nothing
                    more (stdout stays open), as a stuck agent; with B, each
                    request's id is a string of B bytes
  "stop:<reason>"   end the turn with that stopReason
  "burst=N"         N reply chunks "d" as fast as it can, then end_turn
  "tool ..."        a tool_call, tool_call_update, then the echo
  "chatter ..."     updates for another session id, an unknown request,
                    a malformed line, then the echo
  "bulk <bytes> <chunks>"
                    a long answer, as an agent dumping a log writes it: <bytes>
                    bytes of text lines (ASCII, accented letters, CJK, an
                    e-mail address and an "@" word naming nobody every ten
                    lines) in <chunks>
                    agent_message_chunk updates, then end_turn; with
                    --gate-dir, it writes "written" there once the chunks are
                    out and waits for a file "go" before it ends the turn
  "split <chars> <chunks> [lone]"
                    <chars> characters outside the BMP as reasoning and then
                    as the reply, each cut into <chunks> chunks at UTF-16 code
                    units (as slicing a JavaScript string does), every cut
                    between the two halves of a character; with "lone", one
                    more chunk of each is a first half alone; then end_turn
  "garble=N"        N JSON lines that are no JSON-RPC message, in one write,
                    then the reply "still here", end_turn
  "unusable ..."    session/update notifications the client cannot use (no
                    sessionId; no update; no update.sessionUpdate; a text
                    chunk without its text), a reply chunk of an image (no
                    text, and no fault), then the echo
  "garble ..."      a line that is not UTF-8 (and so no JSON), two JSON lines
                    that are no JSON-RPC message (the second with a byte that
                    is not UTF-8), an answer to a request nobody made, then
                    the reply "still here", end_turn
  anything else     reasoning "thinking", then "Echo: " and the text, end_turn

Habits chosen by flags (see --help). Every message received is appended to
--log as one JSON line, so a test can check what the client sent.
"""
import argparse
import json
import os
import queue
import signal
import sys
import threading
import time

from garbled import GARBLED
from gate import wait_for_go
from split_text import split_pieces
from vanishing import vanish

out_lock = threading.Lock()


def send(msg):
    line = json.dumps(msg, separators=(",", ":"))
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def send_raw(text):
    with out_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


class Agent:
    def __init__(self, args):
        self.args = args
        self.session_id = "sess-1"
        self.next_id = 0  # real agents number their own requests from 0
        self.waiting = {}
        self.lock = threading.Lock()
        self.cancelled = threading.Event()
        self.reported = None  # the "reported=N" turn: its prompt id, what is left, the outcomes
        self.log = open(args.log, "a") if args.log else None

    def record(self, msg):
        if self.log:
            self.log.write(json.dumps(msg) + "\n")
            self.log.flush()

    def request(self, method, params, id_style="int"):
        with self.lock:
            rid = self.next_id
            self.next_id += 1
            if id_style == "str":
                rid = "req-%d" % rid
            q = queue.Queue()
            self.waiting[json.dumps(rid)] = q
        send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        return q.get()

    def update(self, update_kind, session=None, **fields):
        body = {"sessionUpdate": update_kind}
        body.update(fields)
        send({"jsonrpc": "2.0", "method": "session/update",
              "params": {"sessionId": session or self.session_id, "update": body}})

    def text(self, kind, text):
        self.update(kind, content={"type": "text", "text": text})

    def config_options(self):
        if not self.args.config_options:
            return None
        return [
            {"id": "mode", "name": "Mode", "category": "mode", "type": "select", "currentValue": "ask",
             "options": [{"value": "ask", "name": "Ask"}, {"value": "code", "name": "Code"}]},
            {"id": "model", "name": "Model", "category": "model", "type": "select", "currentValue": "o3",
             "description": "Which model answers",
             "options": [{"group": "fast", "name": "Fast", "options": [{"value": "o3", "name": "O3"}]},
                         {"group": "big", "name": "Big", "options": [{"value": "gpt-5", "name": "GPT-5"}]}]},
            {"id": "effort", "name": "Effort", "category": "thought_level", "type": "select",
             "currentValue": "low",
             "options": [{"value": "low", "name": "Low"}, {"value": "high", "name": "High"}]},
            {"id": "fast", "name": "Fast mode", "type": "boolean", "currentValue": False},
        ]

    def handle(self, msg):
        method = msg.get("method")
        if method is None:
            q = self.waiting.pop(json.dumps(msg.get("id")), None)
            if callable(q):
                q(msg)
            elif q is not None:
                q.put(msg)
            return
        rid = msg.get("id")
        params = msg.get("params") or {}
        if method == "initialize":
            if self.args.initialize_delay_ms:
                time.sleep(self.args.initialize_delay_ms / 1000)
            if self.args.never_answer_initialize:
                return
            result = {"protocolVersion": self.args.protocol_version,
                      "agentCapabilities": {"loadSession": True,
                                            "promptCapabilities": {"image": True, "embeddedContext": True}},
                      "authMethods": []}
            if not self.args.no_agent_info:
                result["agentInfo"] = {"name": "scripted-agent", "version": "1.2.3"}
            send({"jsonrpc": "2.0", "id": rid, "result": result})
        elif method == "session/new":
            if self.args.new_session_delay_ms:
                time.sleep(self.args.new_session_delay_ms / 1000)
            result = {"sessionId": self.session_id}
            opts = self.config_options()
            if opts is not None:
                result["configOptions"] = opts
            send({"jsonrpc": "2.0", "id": rid, "result": result})
            if self.args.exit_idle_after_ms:
                threading.Thread(target=self.exit_later, daemon=True).start()
        elif method == "session/set_config_option":
            send({"jsonrpc": "2.0", "id": rid, "result": {"configOptions": self.config_options() or []}})
        elif method == "session/cancel":
            self.cancelled.set()
            self.end_reported()
        elif method == "session/prompt":
            self.cancelled.clear()
            first = ((params.get("prompt") or [{}])[0] or {}).get("text", "")
            if first.startswith("reported="):
                return self.reported_permissions(rid, int(first[len("reported="):]))
            if first.startswith("asks="):
                n, _, width = first[len("asks="):].partition("/")
                return self.ask_and_stop_reading(int(n), int(width or "0"))
            threading.Thread(target=self.prompt, args=(rid, params), daemon=True).start()
        elif rid is not None:
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}})

    def exit_later(self):
        time.sleep(self.args.exit_idle_after_ms / 1000)
        sys.stderr.write("scripted agent: leaving while idle\n")
        sys.stderr.flush()
        os._exit(0)

    def finish(self, rid, reason):
        send({"jsonrpc": "2.0", "id": rid, "result": {"stopReason": reason}})

    def prompt(self, rid, params):
        blocks = params.get("prompt") or []
        first = blocks[0].get("text", "") if blocks else ""
        if self.args.stderr_flood_mb and first.startswith("flood"):
            chunk = b"x" * (1 << 20)
            for _ in range(self.args.stderr_flood_mb):
                sys.stderr.buffer.write(chunk)
            sys.stderr.buffer.write(b"\n\x1b[33mflooded\x1b[0m\n")
            sys.stderr.buffer.flush()
        if self.args.bad_stderr:
            for i in range(30):
                sys.stderr.buffer.write(b"bad \xff\xfe byte line %d\n" % i)
            sys.stderr.buffer.flush()
        if first.startswith("permissions="):
            return self.many_permissions(rid, int(first[len("permissions="):]))
        if first.startswith("permission"):
            self.text("agent_thought_chunk", "I need to run a command")
            answer = self.request("session/request_permission", {
                "sessionId": self.session_id,
                "toolCall": {"toolCallId": "call-1", "title": "Run ls", "kind": "execute"},
                "options": [{"optionId": o.split(":")[0], "name": o.split(":")[0], "kind": o.split(":")[1]}
                            for o in self.args.permission_options.split(",")],
            }, id_style=self.args.request_id_style)
            outcome = answer.get("result", {}).get("outcome", {})
            if outcome.get("outcome") == "selected":
                self.text("agent_message_chunk", "selected " + outcome.get("optionId", "?"))
            else:
                # A cancelled answer comes with (just before) session/cancel.
                self.cancelled.wait(2)
                self.text("agent_message_chunk", "cancelled")
            return self.finish(rid, "cancelled" if self.cancelled.is_set() else "end_turn")
        if first.startswith("helper"):
            self.start_helper()
            first = "hold"
        if first.startswith("hold"):
            self.text("agent_thought_chunk", "holding")
            self.cancelled.wait()
            return self.finish(rid, "cancelled")
        if first.startswith("stall"):
            self.cancelled.wait()
            return self.finish(rid, "cancelled")
        if first.startswith("deaf"):
            return
        if first.startswith("orphan"):
            self.orphan()
        if first.startswith("detach"):
            self.orphan(detach=True)
        if first.startswith("die"):
            self.text("agent_message_chunk", "about to go")
            sys.stderr.write("scripted agent: dying mid-turn\n")
            sys.stderr.flush()
            os._exit(3)
        if first.startswith("garble="):
            lines = "".join('{"jsonrpc":"2.0","n":%d}\n' % i for i in range(int(first[len("garble="):])))
            with out_lock:
                sys.stdout.write(lines)
                sys.stdout.flush()
            self.text("agent_message_chunk", "still here")
            return self.finish(rid, "end_turn")
        if first.startswith("garble"):
            with out_lock:
                sys.stdout.buffer.write(GARBLED)
                sys.stdout.flush()
            self.text("agent_message_chunk", "still here")
            return self.finish(rid, "end_turn")
        if first.startswith("split "):
            words = first.split()
            pieces = split_pieces(int(words[1]), int(words[2]), "lone" in words[3:])
            for kind in ("agent_thought_chunk", "agent_message_chunk"):
                for piece in pieces:
                    self.text(kind, piece)
            return self.finish(rid, "end_turn")
        if first.startswith("bulk "):
            return self.bulk(rid, first)
        if first.startswith("stop:"):
            return self.finish(rid, first[5:])
        if first.startswith("burst="):
            # N reply chunks written as fast as it can, then the answer.
            for _ in range(int(first[6:])):
                self.text("agent_message_chunk", "d")
            return self.finish(rid, "end_turn")
        if first.startswith("tool"):
            self.update("tool_call", toolCallId="call-9", title="Read file", kind="read", status="pending")
            self.update("tool_call_update", toolCallId="call-9", status="completed")
        if first.startswith("unusable"):
            chunk = {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "LOST"}}
            for params in [{"update": chunk}, {"sessionId": self.session_id},
                           {"sessionId": self.session_id, "update": {"content": chunk["content"]}},
                           {"sessionId": self.session_id,
                            "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text"}}}]:
                send({"jsonrpc": "2.0", "method": "session/update", "params": params})
            self.update("agent_message_chunk", content={"type": "image", "data": "", "mimeType": "image/png"})
        if first.startswith("chatter"):
            self.update("agent_message_chunk", session="other-session", content={"type": "text", "text": "WRONG"})
            self.request_unknown()
            send_raw("this is not json {")
        if self.args.step_ms:
            time.sleep(self.args.step_ms / 1000)
        self.text("agent_thought_chunk", "thinking")
        for piece in ["Echo: ", first]:
            if self.args.step_ms:
                time.sleep(self.args.step_ms / 1000)
            self.text("agent_message_chunk", piece)
        if len(blocks) > 1:
            self.text("agent_message_chunk", " [+%d blocks]" % (len(blocks) - 1))
        self.finish(rid, "end_turn")

    def bulk(self, rid, first):
        _, size, chunks = first.split()
        size, chunks = int(size), int(chunks)
        block = ("log: résumé of the build — step done, café ok\n" * 8 +
                 "log: mail ops@example.com or ask @nobody about it\n" +
                 "log: 完成 ✓ nothing else to report for this step\n")
        body = (block * (size // len(block.encode()) + 1)).encode()[:size].decode("utf-8", "ignore")
        body += "x" * (size - len(body.encode()))
        step = -(-len(body) // chunks)
        for start in range(0, len(body), step):
            self.text("agent_message_chunk", body[start:start + step])
        if self.args.gate_dir:
            with open(os.path.join(self.args.gate_dir, "written"), "w") as f:
                f.write("%d\n" % len(body.encode()))
            wait_for_go(self.args.gate_dir)
        self.finish(rid, "end_turn")

    def start_helper(self):
        """A helper in the agent's group, running once this returns."""
        ready_r, ready_w = os.pipe()
        helper = os.fork()
        if helper == 0:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            if self.args.pids:
                with open(os.path.join(self.args.pids, "helper-%d" % os.getpid()), "w") as f:
                    f.write("helper\n")
            os.write(ready_w, b"r")
            time.sleep(3600)
            os._exit(0)
        os.read(ready_r, 1)
        os.close(ready_r)
        os.close(ready_w)
        return helper

    def orphan(self, detach=False):
        ready_r, ready_w = os.pipe()
        helper = os.fork()
        if helper == 0:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            if detach:
                os.setsid()  # out of the agent's group before the agent goes
            if self.args.pids:
                with open(os.path.join(self.args.pids, "helper-%d" % os.getpid()), "w") as f:
                    f.write("helper\n")
            os.write(ready_w, b"r")
            time.sleep(3600)
            os._exit(0)
        os.read(ready_r, 1)  # the helper is set up before the agent goes
        self.text("agent_message_chunk", "leaving a helper")
        sys.stderr.write("scripted agent: leaving helper %d behind\n" % helper)
        sys.stderr.flush()
        os._exit(3)

    def many_permissions(self, rid, n):
        answers = []
        with self.lock:
            for _ in range(n):
                q = queue.Queue()
                self.waiting[json.dumps(self.next_id)] = q
                answers.append((self.next_id, q))
                self.next_id += 1
        with out_lock:
            for request_id, _ in answers:
                sys.stdout.write(self.permission_request_line(request_id))
            sys.stdout.flush()
        outcomes = {}
        for _, q in answers:
            outcome = q.get().get("result", {}).get("outcome", {}).get("outcome", "?")
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        self.record({"permission_answers": outcomes})
        self.cancelled.wait()
        self.finish(rid, "cancelled")

    def permission_request_line(self, request_id):
        """A session/request_permission for one tool, as a line to write."""
        return json.dumps({
            "jsonrpc": "2.0", "id": request_id, "method": "session/request_permission",
            "params": {"sessionId": self.session_id,
                       "toolCall": {"toolCallId": "call-%d" % request_id, "title": "Run tool %d" % request_id,
                                    "kind": "execute"},
                       "options": [{"optionId": "once", "name": "once", "kind": "allow_once"},
                                   {"optionId": "no", "name": "no", "kind": "reject_once"}]}},
            separators=(",", ":")) + "\n"

    def reported_permissions(self, rid, n):
        # All on the reading thread: while a write blocks, nothing is read.
        self.reported = {"rid": rid, "left": n, "outcomes": {}}
        lines = []
        for _ in range(n):
            request_id = self.next_id
            self.next_id += 1
            self.waiting[json.dumps(request_id)] = lambda msg, i=request_id: self.report(i, msg)
            lines.append(self.permission_request_line(request_id))
        with out_lock:
            sys.stdout.write("".join(lines))
            sys.stdout.flush()

    def ask_and_stop_reading(self, n, width=0):
        with out_lock:
            sys.stdout.write("".join(json.dumps({
                "jsonrpc": "2.0", "id": ("ask-%d-" % i).ljust(width, "x"), "method": "fs/read_text_file",
                "params": {"sessionId": self.session_id, "path": "/tmp/file-%d" % i}}, separators=(",", ":")) + "\n"
                for i in range(n)))
            sys.stdout.flush()
        while True:  # stuck: reads nothing more, keeps stdout open
            time.sleep(3600)

    def report(self, request_id, msg):
        outcome = msg.get("result", {}).get("outcome", {}).get("outcome", "?")
        turn = self.reported
        turn["outcomes"][outcome] = turn["outcomes"].get(outcome, 0) + 1
        turn["left"] -= 1
        # The tool was refused: the agent says so before it reads on.
        self.update("tool_call_update", toolCallId="call-%d" % request_id, status="failed",
                    content=[{"type": "content", "content": {"type": "text", "text": "refused: " + outcome}}])
        self.end_reported()

    def end_reported(self):
        turn = self.reported
        if turn is None or turn["left"] > 0 or not self.cancelled.is_set():
            return
        self.reported = None
        self.record({"permission_answers": turn["outcomes"]})
        self.finish(turn["rid"], "cancelled")

    def request_unknown(self):
        def ask():
            answer = self.request("fs/read_text_file", {"sessionId": self.session_id, "path": "/etc/passwd"},
                                  id_style="str")
            self.record({"unknown_answer": answer})
        threading.Thread(target=ask, daemon=True).start()




def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log")
    p.add_argument("--protocol-version", type=int, default=1)
    p.add_argument("--config-options", action="store_true")
    p.add_argument("--no-agent-info", action="store_true")
    p.add_argument("--never-answer-initialize", action="store_true")
    p.add_argument("--initialize-delay-ms", type=int, default=0)
    p.add_argument("--new-session-delay-ms", type=int, default=0)
    p.add_argument("--exit-idle-after-ms", type=int, default=0)
    p.add_argument("--bad-stderr", action="store_true")
    p.add_argument("--stderr-flood-mb", type=int, default=0,
                   help='at a prompt "flood ...", write this many MiB to stderr without a newline first')
    p.add_argument("--step-ms", type=int, default=0)
    p.add_argument("--gate-dir", help='for "bulk": where the agent says "written" and waits for "go"')
    p.add_argument("--permission-options", default="once:allow_once,always:allow_always,no:reject_once")
    p.add_argument("--request-id-style", default="int", choices=["int", "str"])
    p.add_argument("--exit-at-start", action="store_true")
    p.add_argument("--pids", metavar="DIR", help="write agent-<pid> into DIR at start")
    p.add_argument("--model", help="accepted and ignored, as real agents take it")
    p.add_argument("--deaf-once", metavar="MARKER",
                   help="when the file MARKER does not exist: create it, answer initialize and session/new, then "
                        "never read stdin again (stdout stays open); otherwise behave normally")
    p.add_argument("--closed-once", metavar="MARKER",
                   help="when the file MARKER does not exist: create it, close stdin as session/new comes, answer "
                        "it, then wait for ever with stdout open (as an agent whose input was closed by an error "
                        "while it runs on); otherwise behave normally")
    p.add_argument("--vanish-once", metavar="MARKER",
                   help="when the file MARKER does not exist: create it, answer initialize and session/new, then "
                        "read nothing more and, once bytes wait on stdin, die by SIGKILL without reading them (as "
                        "an agent killed while the next line is on its way); otherwise behave normally")
    p.add_argument("--ignore-eof", action="store_true",
                   help="keep running after the end of stdin (as an agent whose other threads keep it alive)")
    args = p.parse_args()
    if args.pids:
        with open(os.path.join(args.pids, "agent-%d" % os.getpid()), "w") as f:
            f.write("agent\n")
    if args.exit_at_start:
        sys.exit(0)
    agent = Agent(args)
    deaf = False
    if args.deaf_once and not os.path.exists(args.deaf_once):
        open(args.deaf_once, "w").close()
        deaf = True
    closing = False
    if args.closed_once and not os.path.exists(args.closed_once):
        open(args.closed_once, "w").close()
        closing = True
    vanishing = False
    if args.vanish_once and not os.path.exists(args.vanish_once):
        open(args.vanish_once, "w").close()
        vanishing = True
    for raw in sys.stdin.buffer:
        try:
            msg = json.loads(raw.decode("utf-8"))
        except ValueError:
            continue
        agent.record(msg)
        if closing and msg.get("method") == "session/new":
            os.close(0)  # before the answer: nothing sent after it can be read
            agent.handle(msg)
            while True:
                time.sleep(3600)
        agent.handle(msg)
        if vanishing and msg.get("method") == "session/new":
            vanish()
        if deaf and msg.get("method") == "session/new":
            while True:  # stuck: reads nothing more, keeps stdout open
                time.sleep(3600)
    while args.ignore_eof:
        time.sleep(3600)


if __name__ == "__main__":
    main()
