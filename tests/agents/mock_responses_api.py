"""A small stand-in for the model's streaming Responses API, enough for a
real Codex CLI to play turns against: POST /v1/responses answers with
server-sent events the way the hosted API streams them (response.created,
output item and text delta events, response.completed). Every request is
kept, its JSON body included, so that a test can read what Codex asked for.

What a response does is chosen by the newest user text in the request's
input (a request that follows a tool call answers the tool's output):

  run: <command>   calls Codex's exec_command tool with <command>, asking
                   to run it outside the sandbox (which needs the person's
                   approval); once the tool's output comes back, the reply
                   is "ran: <output>"
  stall...         sends response.created, then nothing (but SSE comments)
                   until the client goes away or the mock is closed
  anything else    the reply "Hi: <text>" in three deltas

Standard library only; runs in a thread of the test (`MockResponsesApi`),
serving the address it was created in.
"""

import http.server
import json
import select
import socket
import threading
import time


def _sse(kind, data):
    data = dict(data, type=kind)
    return f"event: {kind}\ndata: {json.dumps(data)}\n\n".encode()


def _texts(content):
    if isinstance(content, str):
        return [content]
    return [c.get("text", "") for c in content or [] if isinstance(c, dict)]


def newest_user_text(body):
    """The text of the last user message in a request's input."""
    for item in reversed(body.get("input") or []):
        if item.get("type") == "message" and item.get("role") == "user":
            texts = [t for t in _texts(item.get("content")) if t]
            if texts:
                return texts[-1]
    return ""


def tool_output(body):
    """The output of the newest tool call when it is the last item of the
    input (Codex asks again right after running a tool); else None."""
    items = body.get("input") or []
    if items and items[-1].get("type") in ("function_call_output", "custom_tool_call_output"):
        out = items[-1].get("output")
        if isinstance(out, dict):
            out = out.get("content", json.dumps(out))
        if isinstance(out, list):
            out = "".join(_texts(out))
        return out if isinstance(out, str) else json.dumps(out)
    return None


class MockResponsesApi:
    def __init__(self, host="127.0.0.1"):
        self.requests = []  # (method, path, JSON body or None), in arrival order
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.released = threading.Event()
        self.calls = 0
        self.stalls = {}  # text -> how many stalled responses to it are streaming
        mock = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                mock._note("GET", self.path, None)
                self._plain(404, {"error": {"message": "not found"}})

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = None
                mock._note("POST", self.path, body)
                if not self.path.rstrip("/").endswith("/responses") or not isinstance(body, dict):
                    self._plain(404, {"error": {"message": "not found"}})
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                try:
                    mock._respond(body, self.wfile, self.connection)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def _plain(self, status, obj):
                data = json.dumps(obj).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.server.daemon_threads = True
        self.base_url = f"http://{host}:{self.server.server_address[1]}/v1"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()

    def _note(self, method, path, body):
        with self.changed:
            self.requests.append((method, path, body))
            self.changed.notify_all()

    def responses(self):
        """The JSON bodies of the POST /v1/responses requests so far."""
        with self.lock:
            return [b for m, p, b in self.requests if m == "POST" and p.rstrip("/").endswith("/responses")]

    def wait(self, predicate, timeout=20.0):
        """Waits until predicate(self) holds; False when it never did."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True

    def asked(self):
        """The newest user text of each request so far."""
        return [newest_user_text(b) for b in self.responses()]

    def stalling(self, text):
        """Whether a stalled response to `text` is still streaming."""
        with self.lock:
            return self.stalls.get(text, 0) > 0

    def _stall(self, text, out, conn):
        """Holds the stream open until the client closes it (or the mock is
        closed), writing a comment now and then."""
        with self.changed:
            self.stalls[text] = self.stalls.get(text, 0) + 1
            self.changed.notify_all()
        try:
            while not self.released.is_set():
                readable, _, _ = select.select([conn], [], [], 0.2)
                if readable and not conn.recv(1, socket.MSG_PEEK):
                    return
                out.write(b": waiting\n\n")
                out.flush()
        finally:
            with self.changed:
                self.stalls[text] -= 1
                self.changed.notify_all()

    def _respond(self, body, out, conn):
        with self.lock:
            self.calls += 1
            n = self.calls
        resp_id = f"resp_{n}"
        text = newest_user_text(body)
        output = tool_output(body)

        def send(kind, data):
            out.write(_sse(kind, data))
            out.flush()

        send("response.created", {"response": {"id": resp_id}})
        if output is None and text.startswith("run: "):
            # Run outside Codex's sandbox, which needs the person's approval
            # under the default approval policy; no login shell.
            args = json.dumps({"cmd": text[len("run: "):], "login": False,
                               "sandbox_permissions": "require_escalated", "justification": "The test asks for it"})
            item = {"type": "function_call", "id": f"fc_{n}", "call_id": f"call_{n}", "name": "exec_command",
                    "arguments": args}
            send("response.output_item.done", {"output_index": 0, "item": item})
        elif output is None and text.startswith("stall"):
            self._stall(text, out, conn)
            return
        else:
            reply = f"ran: {output}" if output is not None else f"Hi: {text}"
            parts = [reply[: len(reply) // 3], reply[len(reply) // 3: 2 * len(reply) // 3], reply[2 * len(reply) // 3:]]
            msg_id = f"msg_{n}"
            send("response.output_item.added", {"output_index": 0, "item": {
                "type": "message", "id": msg_id, "role": "assistant", "status": "in_progress", "content": []}})
            for part in parts:
                send("response.output_text.delta", {"item_id": msg_id, "output_index": 0, "content_index": 0,
                                                    "delta": part})
            send("response.output_item.done", {"output_index": 0, "item": {
                "type": "message", "id": msg_id, "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": reply, "annotations": []}]}})
        send("response.completed", {"response": {"id": resp_id, "usage": {
            "input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
            "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}}})
