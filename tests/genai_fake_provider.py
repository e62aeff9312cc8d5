"""A loopback stand-in for the language-model providers' HTTP APIs.

One server speaks all three: the OpenAI-compatible `/v1/models` and
`/v1/chat/completions`, Gemini's `/v1beta/models` and `:generateContent`,
and Ollama's `/api/tags` and `/api/chat`. Chat replies come from a queue that
the test fills; every request is recorded.
"""
import json
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

OPENAI_KEY = "sk-test-0123456789abcdefSECRET"
GEMINI_KEY = "AIza-test-9876543210zyxwvSECRET"

OPENAI_MODELS = ["gpt-5", "gpt-4.1-mini", "o3", "gpt-5-mini"]
# Two pages; one model cannot generate content and is left out of listings.
GEMINI_PAGES = [
    [{"name": "models/gemini-2.5-flash", "supportedGenerationMethods": ["generateContent", "countTokens"]},
     {"name": "models/embedding-001", "supportedGenerationMethods": ["embedContent"]}],
    [{"name": "models/gemini-2.5-pro", "supportedGenerationMethods": ["generateContent"]},
     {"name": "models/gemma-3-27b-it", "supportedGenerationMethods": ["generateContent"]}],
]
OLLAMA_MODELS = ["llama3.1:latest", "qwen3:8b", "llama3.2:3b"]


class FakeProvider:
    def __init__(self):
        self.requests = []  # dicts: method, path, query, headers, body
        self.replies = []  # chat reply texts (or callables that return one), served in order
        self.delay = 0.0  # seconds before answering
        # (status, body text) or (status, body text, reason phrase), or a
        # callable taking the request's headers and returning one, answered
        # instead of the normal reply
        self.failure = None
        # A callable taking the request handler that writes the whole answer
        # itself (headers, body, pace), instead of the normal reply
        self.respond = None
        self.broken = []  # answers whose client went away while they were written
        self._lock = threading.Lock()
        self._server = None
        self._stopped = False

    # --- lifecycle ---------------------------------------------------------------
    def start(self):
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):  # keep test output clean
                pass

            def do_GET(self):
                fake._handle(self, "GET")

            def do_POST(self):
                fake._handle(self, "POST")

        class Server(ThreadingHTTPServer):
            request_queue_size = 1024  # many calls at once connect at once

        self._server = Server(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
        return self

    def stop(self):
        if self._server and not self._stopped:
            self._stopped = True
            self._server.shutdown()
            self._server.server_close()

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def env(self):
        """Environment variables that point every provider at this server."""
        return {
            "OPENAI_BASE_URL": f"{self.url}/v1",
            "OPENAI_API_KEY": OPENAI_KEY,
            "GEMINI_BASE_URL": f"{self.url}/v1beta",
            "GEMINI_API_KEY": GEMINI_KEY,
            "OLLAMA_HOST": self.url,
        }

    # --- recorded traffic ----------------------------------------------------------
    def chat_requests(self):
        return [r for r in self.requests if r["method"] == "POST"]

    @staticmethod
    def messages_of(request):
        """The conversation of a chat request as (role, text) pairs, whatever the provider."""
        body = request["body"]
        if "contents" in body:  # Gemini
            out = []
            if "systemInstruction" in body:
                out.append(("system", "".join(p["text"] for p in body["systemInstruction"]["parts"])))
            for c in body["contents"]:
                out.append(("assistant" if c["role"] == "model" else "user", "".join(p["text"] for p in c["parts"])))
            return out
        return [(m["role"], m["content"]) for m in body["messages"]]

    # --- serving -------------------------------------------------------------------------
    def _handle(self, h, method):
        parts = urlsplit(h.path)
        length = int(h.headers.get("Content-Length") or 0)
        raw = h.rfile.read(length) if length else b""
        body = json.loads(raw) if raw else None
        with self._lock:
            self.requests.append({"method": method, "path": parts.path, "query": parse_qs(parts.query),
                                  "headers": {k.lower(): v for k, v in h.headers.items()}, "body": body})
        if self.delay:
            time.sleep(self.delay)
        if self.respond:
            try:
                return self.respond(h)
            except (BrokenPipeError, ConnectionResetError):
                self.broken.append(time.monotonic())
                return None
        if self.failure:
            status, text, *reason = self.failure(dict(h.headers.items())) if callable(self.failure) else self.failure
            return self._send(h, status, text.encode(), *reason)
        route = self._route(method, parts.path, parse_qs(parts.query))
        if route is None:
            return self._send(h, 404, b'{"error": {"message": "no such route"}}')
        self._send(h, 200, json.dumps(route).encode())

    def _next_reply(self):
        with self._lock:
            if not self.replies:
                return "I have nothing more to say."
            answer = self.replies.pop(0)
        return answer() if callable(answer) else answer

    def _route(self, method, path, query):
        if method == "GET" and path == "/v1/models":
            return {"object": "list", "data": [{"id": m, "object": "model"} for m in OPENAI_MODELS]}
        if method == "POST" and path == "/v1/chat/completions":
            return {"choices": [{"index": 0, "message": {"role": "assistant", "content": self._next_reply()}}]}
        if method == "GET" and path == "/v1beta/models":
            page = int(query.get("pageToken", ["0"])[0])
            out = {"models": GEMINI_PAGES[page]}
            if page + 1 < len(GEMINI_PAGES):
                out["nextPageToken"] = str(page + 1)
            return out
        if method == "POST" and path.startswith("/v1beta/models/") and path.endswith(":generateContent"):
            return {"candidates": [{"content": {"role": "model", "parts": [{"text": self._next_reply()}]}}]}
        if method == "GET" and path == "/api/tags":
            return {"models": [{"name": m, "model": m} for m in OLLAMA_MODELS]}
        if method == "POST" and path == "/api/chat":
            return {"model": "x", "message": {"role": "assistant", "content": self._next_reply()}, "done": True}
        return None

    @staticmethod
    def _send(h, status, payload, reason=None):
        h.send_response(status, reason)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(payload)))
        h.end_headers()
        h.wfile.write(payload)


def chat_body(text):
    """The body of an OpenAI-compatible chat reply holding `text`."""
    return json.dumps({"choices": [{"index": 0, "message": {"role": "assistant", "content": text}}]}).encode()


def reply(model, data=""):
    """A chat reply holding a model and its data in the requested fenced blocks."""
    return f"Here is the model.\n\n```mod\n{model}\n```\n\nAnd the data:\n\n```dat\n{data}\n```\n"


# A production plan: the broken version misspells a variable; the repaired one
# solves to 40 (make 10 of product 1 at 3 per unit, then 2 of product 2 with the
# 4 hours left at 5 per unit; every other vertex of the feasible set is worse:
# (0, 7) gives 35, (10, 0) gives 30).
PLAN_BROKEN = """\
int n = ...;
range P = 1..n;
float profit[P] = ...;
float hours[P] = ...;
float capacity = ...;
dvar float+ make[P];
maximize sum(p in P) profit[p] * mak[p];
subject to {
  sum(p in P) hours[p] * make[p] <= capacity;
  forall(p in P) make[p] <= 10;
}"""
PLAN_FIXED = PLAN_BROKEN.replace("mak[p];", "make[p];")
PLAN_DATA = "n = 2;\nprofit = [3, 5];\nhours = [1, 2];\ncapacity = 14;"
PLAN_OPTIMUM = 40.0


# A provider in a process of its own that never answers: it records when each connection is accepted and when
# each request's body has come whole (with the number that follows "call " in it). Times are the system's
# clock (time.time()); a body's is the kernel's stamp of the bytes that completed it, so that it tells when
# they came, however late this process got to read them.
_SILENT = r"""
import re, socket, struct, sys, threading, time
log = open(sys.argv[1], "w", buffering=1)
lock = threading.Lock()
def record(*fields):
    with lock:
        log.write(" ".join(map(str, fields)) + "\n")
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(4096)
print(server.getsockname()[1], flush=True)
# The kernel's stamp of received bytes, as a struct timespec (Linux's value where the module lacks the name).
TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
def handle(conn):
    try:
        conn.setsockopt(socket.SOL_SOCKET, TIMESTAMPNS, 1)
    except OSError:
        pass  # stamped when read, then
    data = b""
    while True:
        chunk, ancillary, _, _ = conn.recvmsg(65536, socket.CMSG_SPACE(16))
        if not chunk:
            return
        stamp = time.time()
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                stamp = seconds + nanoseconds / 1e9
        data += chunk
        head, found, rest = data.partition(b"\r\n\r\n")
        if found:
            length = re.search(rb"(?i)content-length: *(\d+)", head)
            if length is None or len(rest) >= int(length.group(1)):
                tag = re.search(rb"call (\d+)", rest)
                record("body", stamp, int(tag.group(1)) if tag else -1)
                break
    time.sleep(600)
while True:
    conn, _ = server.accept()
    record("accept", time.time())
    threading.Thread(target=handle, args=(conn,), daemon=True).start()
"""


class SilentProvider:
    """An OpenAI-compatible endpoint that takes every request and answers none (see _SILENT)."""

    def __init__(self, log_path):
        self._log = log_path
        self._proc = subprocess.Popen([sys.executable, "-c", _SILENT, str(log_path)], stdout=subprocess.PIPE,
                                      text=True)
        self.url = f"http://127.0.0.1:{int(self._proc.stdout.readline())}"

    def env(self):
        return {"OPENAI_BASE_URL": f"{self.url}/v1", "OPENAI_API_KEY": OPENAI_KEY}

    def events(self):
        """(kind, time, call) of each connection ("accept", call None) and each whole request ("body"), on
        the system's clock (time.time())."""
        out = []
        for line in self._log.read_text().splitlines():
            kind, at, *call = line.split()
            out.append((kind, float(at), int(call[0]) if call else None))
        return out

    def stop(self):
        self._proc.kill()
        self._proc.wait()
