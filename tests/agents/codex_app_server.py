#!/usr/bin/env python3
"""A scripted Codex app-server: speaks the app-server protocol on stdin and
stdout (one JSON value per line) the way real Codex builds do:

- its replies carry no "jsonrpc" member;
- its notifications carry extra top-level members;
- it numbers its own requests from 0;
- it sends a notification right after answering "initialize", before the
  client's "initialized".

What a turn does is chosen by a word in the turn's text:

  scenario:approve   asks approval for a command, then says what it got
  scenario:silent    says nothing until "turn/interrupt" (then: interrupted)
  scenario:approvals=N
                     N command approvals asked at once; for each answer, as
                     it reads it, one "item/completed" saying how the command
                     went (a blocked write stops its reading, as in every
                     scenario: the server is single-threaded); then as silent
  scenario:die       one delta, two stderr lines, then exits mid-turn
  scenario:orphan    starts a helper in its process group that ignores
                     SIGTERM and SIGHUP and keeps stdout open (as a
                     long-running tool does; it writes <pid>.helper into
                     CODEX_SCRIPT_PIDS), one delta, then exits with status 3
  scenario:detach    as scenario:orphan, but the helper leaves the process
                     group (setsid) before the server goes, out of reach of
                     any signal to the group, still holding stdout and
                     stderr (the test ends it)
  scenario:deafen    a normal reply, then it never reads stdin again (stdout
                     left open)
  scenario:asks=N    N requests ("some/unknownRequest") and a failed
                     completion in one write, then it never reads stdin
                     again (stdout left open): the answers fill its input
  scenario:noise     junk first (an oversize line, invalid UTF-8, non-JSON,
                     unknown notifications and requests), then a normal reply
  scenario:garble=N  N JSON lines that are no JSON-RPC message, in one write,
                     then the reply "still here"
  scenario:unusable  notifications of methods the client acts on without a
                     field it needs (a reply delta without "turnId", one
                     without its text, a reasoning delta without "turnId"),
                     a reasoning delta of blank text (which lacks nothing),
                     then the reply "still here"
  scenario:error     an "error" notification, then a failed completion
  scenario:flood=N   N one-character deltas as fast as it can, then completes
  scenario:burst=N   N numbered deltas ("d0;" ...), a reasoning delta before
                     every 100th, and the completion, all in one write
  scenario:paced=N/U N numbered deltas ("d0;" ...), each written on its own
                     at least U microseconds after the one before (a model
                     streaming tokens), then the completion
  scenario:split=C/N[/lone]
                     C characters outside the BMP as reasoning deltas and then
                     as reply deltas, each cut into N deltas at UTF-16 code
                     units (as slicing a JavaScript string does), every cut
                     between the two halves of a character; with "/lone", one
                     more delta of each is a first half alone; then completes
  scenario:garble    a line that is not UTF-8 (and so no JSON), two JSON
                     lines that are no JSON-RPC message (the second with a
                     byte that is not UTF-8), an answer to a request nobody
                     made, then the reply "still here"
  anything else      two reasoning sections and the reply "Hi: <text>"

Environment: CODEX_SCRIPT_LOG (append every line received to this file),
CODEX_SCRIPT_TIMES (append, for every line received, the system's monotonic
clock in seconds and the line's method, "-" for an answer),
CODEX_SCRIPT_PIDS (a directory: this process writes <pid> there at start),
CODEX_SCRIPT_INIT ("silent": never answer "initialize"; "bare": answer it
without "userAgent"), CODEX_SCRIPT_MODELS ("none": "model/list" lists no
model; "error": it fails with -32603 "model catalogue unavailable"),
CODEX_SCRIPT_INTERRUPT_MS (answer "turn/interrupt" at once but complete the
turn as interrupted only this many milliseconds later, as real Codex does,
about 2 s; default 0: right after the answer), CODEX_SCRIPT_BACKLOG (N:
before answering "turn/start" write N "account/rateLimits/updated"
notifications, and before answering "turn/interrupt" the N reply deltas
("d") it still had in flight, as a busy server does), CODEX_SCRIPT_DEAF_ONCE
(a file: when it does not exist, create it once "thread/start" is answered
and never read stdin again, stdout left open; when it exists, behave
normally), CODEX_SCRIPT_CLOSED_ONCE (a file: when it does not exist, create
it, close stdin as "thread/start" comes, answer it and wait for ever with
stdout open, as a server whose input was closed by an error while it runs
on; when it exists, behave normally), CODEX_SCRIPT_LATE_INTERRUPT ("next":
answer "turn/interrupt" only once the next "turn/start" has come, then
write the stopped turn's last reply deltas (CODEX_SCRIPT_BACKLOG of them,
at least one), the answer and the turn's completion as interrupted before
taking the new turn, as a busy server whose answer comes behind what it had
queued; "never": never answer it nor end the turn it names),
CODEX_SCRIPT_VANISH_ONCE (a file: when it does not exist, create it; once
idle after CODEX_SCRIPT_VANISH_AFTER turns (default 0: after "initialized"),
read nothing more, wait until bytes are waiting on stdin and kill itself
with SIGKILL without reading them, as a server killed while the next line
is on its way; when it exists, behave normally).
Standard library only.
"""

import json
import os
import re
import signal
import sys
import threading
import time

from garbled import GARBLED
from split_text import split_pieces
from vanishing import unbuffered_lines, vanish

out = sys.stdout
LOG = os.environ.get("CODEX_SCRIPT_LOG")
TIMES = os.environ.get("CODEX_SCRIPT_TIMES")
PIDS = os.environ.get("CODEX_SCRIPT_PIDS")
INTERRUPT_MS = int(os.environ.get("CODEX_SCRIPT_INTERRUPT_MS") or "0")
BACKLOG = int(os.environ.get("CODEX_SCRIPT_BACKLOG") or "0")
LATE_INTERRUPT = os.environ.get("CODEX_SCRIPT_LATE_INTERRUPT")
# Held while the server's state changes or a line is written: the main loop
# and a late interrupt's timer both act on the server.
state_lock = threading.RLock()


def write(obj):
    out.write(json.dumps(obj, separators=(",", ":")) + "\n")
    out.flush()


def reply(req_id, result):
    write({"id": req_id, "result": result})


def notify(method, params):
    write({"method": method, "params": params, "ts": 1700000000, "origin": {"build": "scripted"}})


class Server:
    def __init__(self):
        self.next_request = 0
        self.threads = 0
        self.turns = 0
        self.turn = None  # (thread id, turn id, text)
        self.waiting = {}  # our request id -> what to do with the answer
        self.deaf = False  # reads nothing more
        self.initialized = False
        self.held_interrupts = []  # (request id, the turn it stops): answered at the next "turn/start"

    def request(self, method, params, then):
        req_id = self.next_request
        self.next_request += 1
        self.waiting[req_id] = then
        write({"id": req_id, "method": method, "params": params})

    def delta(self, text):
        thread, turn, _ = self.turn
        notify("item/agentMessage/delta", {"threadId": thread, "turnId": turn, "itemId": "i1", "delta": text})

    def reasoning(self, text):
        _, turn, _ = self.turn
        notify("item/reasoning/summaryTextDelta", {"turnId": turn, "delta": text})

    def complete(self, status, error=None):
        thread, turn, _ = self.turn
        body = {"id": turn, "status": status}
        if error is not None:
            body["error"] = {"message": error}
        notify("turn/completed", {"threadId": thread, "turn": body})
        self.turn = None

    def on_request(self, req_id, method, params):
        if method == "initialize":
            habit = os.environ.get("CODEX_SCRIPT_INIT")
            if habit == "silent":
                return
            reply(req_id, {} if habit == "bare" else {"userAgent": "scripted-codex/1.0"})
            notify("account/rateLimits/updated", {"limits": []})
        elif method == "thread/start":
            self.threads += 1
            thread = f"th-{self.threads}"
            reply(req_id, {"thread": {"id": thread}})
            notify("thread/started", {"thread": {"id": thread}})
        elif method == "turn/start":
            self.answer_held_interrupts()
            self.turns += 1
            turn = f"tu-{self.turns}"
            text = params["input"][0]["text"]
            self.turn = (params["threadId"], turn, text)
            for _ in range(BACKLOG):
                notify("account/rateLimits/updated", {"limits": []})
            reply(req_id, {"turn": {"id": turn, "status": "inProgress"}})
            notify("turn/started", {"threadId": params["threadId"], "turn": {"id": turn}})
            self.play(text)
        elif method == "turn/interrupt" and LATE_INTERRUPT == "never":
            pass
        elif method == "turn/interrupt" and LATE_INTERRUPT == "next" and self.turn is not None:
            self.held_interrupts.append((req_id, self.turn))
        elif method == "turn/interrupt":
            if self.turn is not None:
                for _ in range(BACKLOG):
                    self.delta("d")
            reply(req_id, {})
            if self.turn is not None and self.turn[1] == params.get("turnId"):
                if INTERRUPT_MS > 0:
                    timer = threading.Timer(INTERRUPT_MS / 1000.0, self.interrupted_late, args=(self.turn[1],))
                    timer.daemon = True
                    timer.start()
                else:
                    self.complete("interrupted")
        elif method == "model/list" and os.environ.get("CODEX_SCRIPT_MODELS") == "none":
            reply(req_id, {"data": []})
        elif method == "model/list" and os.environ.get("CODEX_SCRIPT_MODELS") == "error":
            write({"id": req_id, "error": {"code": -32603, "message": "model catalogue unavailable"}})
        elif method == "model/list":
            reply(req_id, {"data": [{"id": "gpt-test", "displayName": "Test", "supportedReasoningEfforts": [
                {"reasoningEffort": "low", "description": "quick"}, {"reasoningEffort": "high", "description": "deep"}],
                "defaultReasoningEffort": "low"}]})
        else:
            write({"id": req_id, "error": {"code": -32601, "message": f"unknown method {method}"}})

    def answer_held_interrupts(self):
        held, self.held_interrupts = self.held_interrupts, []
        for req_id, stopped in held:
            self.turn = stopped
            for _ in range(max(BACKLOG, 1)):
                self.delta("d")
            reply(req_id, {})
        if held:
            self.complete("interrupted")

    def interrupted_late(self, turn):
        with state_lock:
            if self.turn is not None and self.turn[1] == turn:
                self.complete("interrupted")

    def play(self, text):
        if "scenario:approve" in text:
            thread, turn, _ = self.turn
            self.request("item/commandExecution/requestApproval",
                         {"threadId": thread, "turnId": turn, "itemId": "c1", "command": ["rm", "-rf", "build"],
                          "cwd": "/work", "reason": "clean the build"}, self.after_approval)
        elif (m := re.search(r"scenario:approvals=(\d+)", text)):
            thread, turn, _ = self.turn
            lines = []
            for i in range(int(m.group(1))):
                req_id = self.next_request
                self.next_request += 1
                self.waiting[req_id] = lambda msg, i=i: self.after_command(thread, turn, i, msg)
                lines.append({"id": req_id, "method": "item/commandExecution/requestApproval",
                              "params": {"threadId": thread, "turnId": turn, "itemId": f"c{i}", "command": ["make", f"t{i}"],
                                         "cwd": "/work", "reason": "build a target"}})
            out.write("".join(json.dumps(x, separators=(",", ":")) + "\n" for x in lines))
            out.flush()
        elif "scenario:silent" in text:
            pass
        elif "scenario:orphan" in text or "scenario:detach" in text:
            ready_r, ready_w = os.pipe()
            helper = os.fork()
            if helper == 0:
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                signal.signal(signal.SIGHUP, signal.SIG_IGN)
                if "scenario:detach" in text:
                    os.setsid()  # out of the server's group before the server goes
                if PIDS:
                    with open(os.path.join(PIDS, f"{os.getpid()}.helper"), "w") as f:
                        f.write("helper\n")
                os.write(ready_w, b"r")
                time.sleep(3600)
                os._exit(0)
            os.read(ready_r, 1)  # the helper is set up before the server goes
            self.delta("leaving a helper")
            sys.stderr.write(f"scripted app-server: leaving helper {helper} behind\n")
            sys.stderr.flush()
            os._exit(3)
        elif "scenario:die" in text:
            self.delta("about to ")
            # Coloured, as real builds log to a terminal-minded stderr.
            sys.stderr.write("\x1b[1;31mfatal\x1b[0m: scripted crash\nbacktrace: \x1b[2mnone\x1b[0m\n")
            sys.stderr.flush()
            os._exit(3)
        elif "scenario:noise" in text:
            out.write("x" * (5 * 1024 * 1024) + "\n")
            out.flush()
            thread, turn, _ = self.turn
            sys.stdout.buffer.write(b'{"method":"item/agentMessage/delta","params":{"turnId":"%s","delta":"bad \xff byte; "}}\n'
                                    % turn.encode())
            sys.stdout.buffer.flush()
            out.write("this is not json\n")
            notify("some/unknownNotification", {"x": 1})
            self.request("some/unknownRequest", {}, self.after_unknown)
        elif (m := re.search(r"scenario:split=(\d+)/(\d+)(/lone)?", text)):
            pieces = split_pieces(int(m.group(1)), int(m.group(2)), m.group(3) is not None)
            for piece in pieces:
                self.reasoning(piece)
            for piece in pieces:
                self.delta(piece)
            self.complete("completed")
        elif (m := re.search(r"scenario:garble=(\d+)", text)):
            out.write("".join('{"jsonrpc":"2.0","n":%d}\n' % i for i in range(int(m.group(1)))))
            out.flush()
            self.delta("still here")
            self.complete("completed")
        elif "scenario:unusable" in text:
            thread, turn, _ = self.turn
            notify("item/agentMessage/delta", {"threadId": thread, "itemId": "i1", "delta": "LOST"})
            notify("item/agentMessage/delta", {"threadId": thread, "turnId": turn, "itemId": "i1", "delta": 7})
            notify("item/reasoning/summaryTextDelta", {"delta": "lost thought"})
            self.reasoning("   ")
            self.delta("still here")
            self.complete("completed")
        elif "scenario:garble" in text:
            sys.stdout.buffer.write(GARBLED)
            sys.stdout.buffer.flush()
            self.delta("still here")
            self.complete("completed")
        elif "scenario:error" in text:
            _, turn, _ = self.turn
            notify("error", {"turnId": turn, "willRetry": True, "error": {"message": "retrying"}})
            notify("error", {"turnId": turn, "willRetry": False, "error": {"message": "model overloaded"}})
            self.complete("failed", "model overloaded")
        elif (m := re.search(r"scenario:burst=(\d+)", text)):
            thread, turn, _ = self.turn
            lines = []
            for i in range(int(m.group(1))):
                if i % 100 == 0:
                    lines.append({"method": "item/reasoning/summaryTextDelta", "params": {"turnId": turn, "delta": f"r{i};"}})
                lines.append({"method": "item/agentMessage/delta",
                              "params": {"threadId": thread, "turnId": turn, "itemId": "i1", "delta": f"d{i};"}})
            lines.append({"method": "turn/completed", "params": {"threadId": thread, "turn": {"id": turn, "status": "completed"}}})
            out.write("".join(json.dumps(x, separators=(",", ":")) + "\n" for x in lines))
            out.flush()
            self.turn = None
        elif (m := re.search(r"scenario:paced=(\d+)/(\d+)", text)):
            thread, turn, _ = self.turn
            gap = int(m.group(2)) / 1e6
            for i in range(int(m.group(1))):
                time.sleep(gap)  # the timer's slack makes it a little longer
                out.write('{"method":"item/agentMessage/delta","params":{"threadId":"%s","turnId":"%s","itemId":"i1",'
                          '"delta":"d%d;"}}\n' % (thread, turn, i))
                out.flush()
            self.complete("completed")
        elif (m := re.search(r"scenario:flood=(\d+)", text)):
            thread, turn, _ = self.turn
            for _ in range(int(m.group(1))):
                out.write('{"method":"item/agentMessage/delta","params":{"threadId":"%s","turnId":"%s","delta":"x"}}\n'
                          % (thread, turn))
            out.flush()
            self.complete("completed")
        elif (m := re.search(r"scenario:asks=(\d+)", text)):
            thread, turn, _ = self.turn
            lines = []
            for _ in range(int(m.group(1))):
                lines.append({"id": self.next_request, "method": "some/unknownRequest", "params": {}})
                self.next_request += 1
            lines.append({"method": "turn/completed", "params": {"threadId": thread, "turn": {
                "id": turn, "status": "failed", "error": {"message": "asked too much"}}}})
            out.write("".join(json.dumps(x, separators=(",", ":")) + "\n" for x in lines))
            out.flush()
            self.turn = None
            self.deaf = True
        elif "scenario:deafen" in text:
            self.delta("going deaf")
            self.complete("completed")
            self.deaf = True
        else:
            self.reasoning("Thinking about it. ")
            self.reasoning("Still thinking.")
            self.delta("Hi: ")
            notify("item/reasoning/summaryPartAdded", {"turnId": self.turn[1]})
            self.reasoning("A second thought.")
            self.delta(text)
            self.complete("completed")

    def after_approval(self, msg):
        decision = (msg.get("result") or {}).get("decision")
        self.delta(f"decision={decision}")
        self.complete("completed")

    def after_command(self, thread, turn, i, msg):
        decision = (msg.get("result") or {}).get("decision")
        status = "completed" if decision == "accept" else "declined"
        notify("item/completed", {"threadId": thread, "turnId": turn,
                                  "item": {"type": "commandExecution", "id": f"c{i}", "status": status}})

    def after_unknown(self, msg):
        code = (msg.get("error") or {}).get("code")
        self.delta(f"unknown request answered {code}")
        self.request("currentTime/read", {}, self.after_time)

    def after_time(self, msg):
        ms = (msg.get("result") or {}).get("currentTimeMs")
        self.delta(f"; clock {'ok' if isinstance(ms, int) and ms > 0 else 'missing'}")
        self.complete("completed")

    def on_line(self, line):
        if LOG:
            with open(LOG, "a") as f:
                f.write(line + "\n")
        msg = json.loads(line)
        if TIMES:
            with open(TIMES, "a") as f:
                f.write(f"{time.monotonic():.6f} {msg.get('method', '-')}\n")
        if "method" in msg and "id" in msg:
            self.on_request(msg["id"], msg["method"], msg.get("params"))
        elif "id" in msg:
            then = self.waiting.pop(msg["id"], None)
            if then is not None:
                then(msg)
        elif msg.get("method") == "initialized":
            self.initialized = True
        # notifications need no answer






def main():
    if PIDS:
        with open(os.path.join(PIDS, str(os.getpid())), "w") as f:
            f.write(" ".join(sys.argv[1:]))
    sys.stderr.write("scripted app-server starting\n")
    sys.stderr.flush()
    server = Server()
    deaf = os.environ.get("CODEX_SCRIPT_DEAF_ONCE")
    closed = os.environ.get("CODEX_SCRIPT_CLOSED_ONCE")
    closing = bool(closed) and not os.path.exists(closed)
    if closing:
        open(closed, "w").close()
    vanishing = os.environ.get("CODEX_SCRIPT_VANISH_ONCE")
    vanish_after = int(os.environ.get("CODEX_SCRIPT_VANISH_AFTER") or "0")
    if vanishing and os.path.exists(vanishing):
        vanishing = None
    elif vanishing:
        open(vanishing, "w").close()
    for line in unbuffered_lines() if vanishing else sys.stdin:
        line = line.strip()
        if line and closing and json.loads(line).get("method") == "thread/start":
            os.close(0)  # before the answer: nothing sent after it can be read
            with state_lock:
                server.on_line(line)
            while True:
                time.sleep(3600)
        if line:
            with state_lock:
                server.on_line(line)
            if deaf and not os.path.exists(deaf) and server.threads > 0:
                open(deaf, "w").close()
                server.deaf = True
            while server.deaf:  # stuck: reads nothing more, keeps stdout open
                time.sleep(3600)
            if vanishing and server.initialized and server.turns == vanish_after and server.turn is None:
                vanish()


if __name__ == "__main__":
    main()
