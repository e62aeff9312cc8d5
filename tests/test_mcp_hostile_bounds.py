"""Both servers through the MCP SDK's stdio client, against a hostile loopback provider and settings an
editor may pass on: placeholder keys that must corrupt nothing, replies that would cost memory far past
their bytes (measured as the server's own peak resident memory), a listing of many names, a reply nested
too deep, a key split or disguised in ways an echo may take. Limits are lowered through the settings so
that each case stays small."""
import asyncio
import base64
import gzip
import json
import os
import time
import uuid
from pathlib import Path

import pytest

from genai_fake_provider import GEMINI_KEY, OPENAI_KEY, PLAN_DATA, PLAN_FIXED, PLAN_OPTIMUM, FakeProvider, \
    chat_body, reply
from test_mcp_dunmere import fellmark_available, run_program
from test_mcp_stdio import connect, text_of

pytestmark = pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads the server's /proc status")

GRAMMAR = (Path(__import__("vantel").__file__).parent / "grammars" / "Vantel grammar.md").read_text("utf-8")


@pytest.fixture
def fake():
    server = FakeProvider().start()
    yield server
    server.stop()


def pieces(text, n=8):
    return {text[i:i + n] for i in range(len(text) - n + 1)}


def folded_pieces(text, n=8):
    """The n-letter pieces of `text` as the redaction compares it."""
    from vantel._frontend import redaction_fold

    return pieces(redaction_fold(text), n)


# --- placeholders ------------------------------------------------------------------------------------

def test_placeholder_keys_corrupt_nothing_in_the_vantel_server(tmp_path):
    """Short values an editor passes on (none, EMPTY, a password x) are no secrets: the exported program
    compiles and solves, the grammar is whole, and the log names the variables once, never their values."""
    env = {"OPENAI_API_KEY": "none", "GEMINI_API_KEY": "EMPTY", "OLLAMA_HOST": "http://u:x@127.0.0.1:9"}

    async def scenario():
        async with connect("vantel.dunmere", tmp_path, env=env) as s:
            await s.initialize()
            program = text_of(await s.call_tool("export_py_strings_tool",
                                                {"model_text": PLAN_FIXED, "data_text": PLAN_DATA}))
            grammar = text_of(await s.call_tool("read_vantel_grammar_tool", {}))
            solved = json.loads(text_of(await s.call_tool("solve_strings_tool",
                                                          {"model_text": PLAN_FIXED, "data_text": PLAN_DATA})))
            return program, grammar, solved, s.stderr_log.read_text()

    program, grammar, solved, log = asyncio.run(scenario())
    assert "***" not in program and run_program(program, "scipy_output")["objective_value"] == \
        pytest.approx(PLAN_OPTIMUM)
    assert grammar == GRAMMAR
    assert solved["objective_value"] == pytest.approx(PLAN_OPTIMUM) and "***" not in json.dumps(solved)
    notices = [line for line in log.splitlines() if "taken for a placeholder" in line]
    assert [n.split(" holds")[0] for n in notices] == ["OPENAI_API_KEY", "GEMINI_API_KEY", "OLLAMA_HOST's password"]


def test_placeholder_keys_corrupt_nothing_in_quillon_and_a_long_key_is_still_found(tmp_path, fake):
    host = fake.url.split("//")[1]
    env = {**fake.env(), "OPENAI_API_KEY": "ollama", "GOOGLE_API_KEY": "EMPTY", "OLLAMA_HOST": f"http://u:pass@{host}"}
    prompt = "a compass bypass problem"
    # The replies echo the placeholders (kept), and the Gemini key, long enough to be held (not used).
    env["GEMINI_API_KEY"] = GEMINI_KEY
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA), "ollama EMPTY none done", f"ollama EMPTY none {GEMINI_KEY} done"]

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=env) as s:
            await s.initialize()
            providers = json.loads(text_of(await s.call_tool("list_providers_tool", {})))
            generated = await s.call_tool("generate_tool", {
                "prompt": prompt, "model_file": str(tmp_path / "m.mod"), "data_file": str(tmp_path / "d.dat"),
                "provider": "openai"})
            answers = [await s.call_tool("ask_tool", {"prompt": prompt, "model_file": str(tmp_path / "m.mod"),
                                                      "data_file": str(tmp_path / "d.dat")}) for _ in range(2)]
            return providers, generated, answers

    providers, generated, (answer, echo) = asyncio.run(scenario())
    assert providers == ["openai", "google", "ollama"]
    assert not generated.isError and (tmp_path / "m.mod").read_text().strip() == PLAN_FIXED
    first, second, _ = (fake.messages_of(r) for r in fake.chat_requests())
    sent = "\n".join(text for _, text in first + second)
    assert GRAMMAR.strip() in sent and prompt in sent and "***" not in sent
    assert text_of(answer) == "ollama EMPTY none done"
    assert echo.isError and echo.content[0].text.endswith(
        "openai: the reply holds a held credential (GEMINI_API_KEY); nothing of it is used")


# A model of 40 columns whose SciPy program lists the names 'x_31', 'x_32', 'x_33': "x31x32x33" holds the hex
# codes of "123", which the key below holds; its minimum is 40.
FORTY = "dvar float+ x[1..40];\nminimize sum(i in 1..40) x[i];\nsubject to { forall(i in 1..40) x[i] >= 1; }\n"


@pytest.mark.parametrize("env", [
    {"OPENAI_API_KEY": "sk-test-QQQQ123QQQQQ"},
    # Words: a key that is one, and a base URL's password that is one (the Gurobi program lists ServerPassword).
    {"OPENAI_API_KEY": "variable", "OLLAMA_HOST": "http://admin:password@127.0.0.1:9"},
], ids=["key", "words"])
def test_a_held_value_refuses_no_ordinary_result_of_the_vantel_server(tmp_path, env):
    """A key an editor passes on, or a word, is found in the Vantel server's results only where it stands
    whole: the grammar, the exports of an ordinary model on both back ends, its solution and an error that
    quotes the client's own names all come back whole."""
    async def scenario():
        async with connect("vantel.dunmere", tmp_path, env=env) as s:
            await s.initialize()
            out = {"grammar": await s.call_tool("read_vantel_grammar_tool", {}),
                   "scipy": await s.call_tool("export_py_strings_tool", {"model_text": FORTY}),
                   "gurobi": await s.call_tool("export_py_strings_tool", {"model_text": FORTY, "solver": "gurobi"}),
                   "solve": await s.call_tool("solve_strings_tool", {"model_text": FORTY}),
                   "error": await s.call_tool("solve_strings_tool",
                                              {"model_text": FORTY.replace("x[i] >= 1", "x31x32x33 >= 1")})}
            return out

    out = asyncio.run(scenario())
    assert text_of(out["grammar"]) == GRAMMAR
    assert run_program(text_of(out["scipy"]), "scipy_output")["objective_value"] == pytest.approx(40)
    if fellmark_available():
        assert "'ServerPassword'" in text_of(out["gurobi"])
        compile(text_of(out["gurobi"]), "gurobi_program.py", "exec")
    assert json.loads(text_of(out["solve"]))["objective_value"] == pytest.approx(40)
    assert out["error"].isError and "Undeclared symbol 'x31x32x33'" in out["error"].content[0].text


def test_words_as_keys_corrupt_no_prompt_and_are_still_redacted_whole(tmp_path, fake):
    """Values of words (placeholders an editor passes on, a base URL's user information) are sent where
    they belong and found only where they stand whole: the grammar and the user's prompt go out as written,
    and a reply that echoes one of them whole, or basic authentication's base64 of it, is redacted."""
    host = fake.url.split("//")[1]
    env = {**fake.env(), "OPENAI_API_KEY": "lm-studio", "GEMINI_API_KEY": "variable",
           "OLLAMA_HOST": f"http://ollama:ollama@{host}"}
    prompt = ("Plan anything a film studio needs: decision variables (not needed here, in lm studio), "
              "ollama ollama, a user: pass")
    basic = base64.b64encode(b"ollama:ollama").decode()
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA), "In a film studio, lm studio and ollama ollama: not needed.",
                    f"Set lm-studio and ollama:ollama ({basic}); in a film studio."]

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=env) as s:
            await s.initialize()
            generated = await s.call_tool("generate_tool", {
                "prompt": prompt, "model_file": str(tmp_path / "m.mod"), "data_file": str(tmp_path / "d.dat"),
                "provider": "openai"})
            answers = [await s.call_tool("ask_tool", {"prompt": prompt, "model_file": str(tmp_path / "m.mod"),
                                                      "data_file": str(tmp_path / "d.dat"), "provider": "ollama"})
                       for _ in range(2)]
            return generated, answers, s.stderr_log.read_text()

    generated, (answer, echo), log = asyncio.run(scenario())
    assert not generated.isError, generated.content[0].text
    first = fake.messages_of(fake.chat_requests()[0])
    assert first[0] == ("system", first[0][1]) and GRAMMAR.strip() in first[0][1] and first[1] == ("user", prompt)
    assert "***" not in json.dumps([r["body"] for r in fake.chat_requests()])
    # The words are kept; the values whole, or basic authentication's base64 of one, are not used.
    assert text_of(answer) == "In a film studio, lm studio and ollama ollama: not needed."
    assert echo.isError and echo.content[0].text.endswith(
        "ollama: the reply holds a held credential (OPENAI_API_KEY, OLLAMA_HOST); nothing of it is used")
    # Each went where it belongs.
    assert fake.chat_requests()[0]["headers"]["authorization"] == "Bearer lm-studio"
    assert fake.chat_requests()[1]["headers"]["authorization"] == f"Basic {basic}"
    assert "GEMINI_API_KEY is a single word: taken for a placeholder" in log
    assert "OLLAMA_HOST's password holds fewer than 8 letters and digits: taken for a placeholder" in log


def test_a_key_a_header_cannot_carry_is_named_by_its_variable_on_both_servers(tmp_path, fake):
    """Quillon answers with the provider's error naming the variable (not the interpreter's codec error,
    and nothing of the value), sending nothing; Vantel MCP, which needs no key, works as ever."""
    key = "sk-ÄÖÜ-ключ-密钥-9988776655"
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env={**fake.env(), "OPENAI_API_KEY": key}) as s:
            await s.initialize()
            asked = await s.call_tool("ask_tool", {"prompt": "Review.", "model_file": str(tmp_path / "plan.mod"),
                                                   "data_file": ""})
        async with connect("vantel.dunmere", tmp_path, env={"OPENAI_API_KEY": key}) as s:
            await s.initialize()
            program = text_of(await s.call_tool("export_py_strings_tool", {"model_text": FORTY}))
        return asked, program

    asked, program = asyncio.run(scenario())
    assert asked.isError and "openai: OPENAI_API_KEY holds a character that an HTTP header cannot carry" in \
        asked.content[0].text
    assert "codec" not in asked.content[0].text and "9988776655" not in asked.content[0].text
    assert fake.requests == []
    assert run_program(program, "scipy_output")["objective_value"] == pytest.approx(40)


# --- memory per call ----------------------------------------------------------------------------------

def server_pid(mark):
    """The server's own process (not the shell that pipes its output), found by a marker in its environment."""
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            environ, cmdline = (proc / "environ").read_bytes(), (proc / "cmdline").read_bytes()
        except OSError:
            continue
        if f"VANTEL_TEST_MARK={mark}".encode() in environ.split(b"\0") and b"\0-m\0vantel." in cmdline:
            return int(proc.name)
    raise AssertionError("the server's process was not found")


def status(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise AssertionError(field)


# --- pings while a call runs ------------------------------------------------------------------------

@pytest.fixture
def arrivals(monkeypatch):
    """(time, text) of each piece of the server's output as the SDK's client receives it."""
    import mcp.client.stdio as client_stdio

    seen = []

    class Recorded(client_stdio.TextReceiveStream):
        async def receive(self):
            text = await super().receive()
            seen.append((time.monotonic(), text))
            return text

    monkeypatch.setattr(client_stdio, "TextReceiveStream", Recorded)
    return seen


async def pinged_until_done(session, task):
    """(sent, answered) of pings sent every 50 ms until `task` is done."""
    pings = []
    while not task.done():
        sent = time.monotonic()
        await session.send_ping()
        pings.append((sent, time.monotonic()))
        await asyncio.sleep(0.05)
    return pings


# Sleeps 5 ms at a time until its input closes, then prints the longest it was kept from running past that.
STALL_PROBE = """
import select, sys, time
worst = 0.0
while True:
    began = time.monotonic()
    if select.select([sys.stdin], [], [], 0.005)[0]:
        break
    worst = max(worst, time.monotonic() - began - 0.005)
print(worst)
"""


# The sanitizer build runs the server's Python about ten times slower (every allocation checked): 32 calls
# at once there keep a ping waiting 0.3-0.5 s, against 20-50 ms in the real build.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
PING_WAIT = 1.0 if SANITIZED else 0.5


@pytest.fixture
def ping_bound():
    """The longest a ping may wait: half a second (a second in the sanitizer build), plus what this machine
    itself stalled meanwhile.

    A ping's answer passes through three processes (the client, the server, the shell's tee); a virtual
    machine here keeps an idle process from running for up to 0.2 s now and then, which no server can
    avoid, at any of them. A process of its own measures the stalls while the test runs; a loop blocked
    for seconds (a reply made on it) still fails by far. On this machine the server's own part is about
    20 ms in the median while a reply is read in one-byte chunks."""
    import subprocess
    import sys

    probe = subprocess.Popen([sys.executable, "-c", STALL_PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)

    def bound():
        out, _ = probe.communicate("", timeout=30)
        return PING_WAIT + 3 * float(out)

    yield bound
    if probe.poll() is None:
        probe.kill()
        probe.wait()


def slowest_answer(pings, arrivals):
    """The longest a ping waited for the server to answer it, or to start sending the call's reply.

    The transport is one ordered stream: a ping that comes while the call's reply is being sent is answered
    after it, however large it is, and the SDK's client reads a long line in time that grows with the
    square of its length (seconds for 16 MB). That ping waited for the transport, not for the loop, which
    had started sending; pings sent once the reply began to arrive answer for nothing more.
    """
    marker = '"result":{"content"'  # the call's reply (a ping's result is empty)
    began, tail = float("inf"), ""
    for at, text in arrivals:
        if marker in tail + text:
            began = at
            break
        tail = text[-len(marker):]
    waits = [min(answered, began) - sent for sent, answered in pings if sent < began]
    assert waits, "no ping was sent before the reply"
    return max(waits)


def in_one_byte_chunks(body):
    framed = bytearray(b"1\r\n\0\r\n" * len(body))
    framed[3::6] = body  # each byte of the body in a chunk of its own

    def respond(h):
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header("Transfer-Encoding", "chunked")
        h.end_headers()
        h.wfile.write(framed + b"0\r\n\r\n")
    return respond


def raw_reply(body):
    def respond(h):
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)
    return respond


def gzipped(body):
    return gzip_reply(gzip.compress(body, 9))


def gzip_reply(packed):
    """A reply of gzip-encoded bytes as they are given."""
    def respond(h):
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Encoding", "gzip")
        h.send_header("Content-Length", str(len(packed)))
        h.end_headers()
        h.wfile.write(packed)
    return respond


def pages_of(limit):
    """Gemini pages without end, each just under `limit` bytes."""
    from urllib.parse import parse_qs, urlsplit

    def respond(h):
        page = int(parse_qs(urlsplit(h.path).query).get("pageToken", ["0"])[0])
        entry = {"name": "models/p0m0", "description": "d" * 2000}
        count = (limit - 100) // (len(json.dumps(entry, separators=(",", ":"))) + 5)
        models = [{**entry, "name": f"models/p{page}m{i}"} for i in range(count)]
        body = json.dumps({"models": models, "nextPageToken": str(page + 1)}, separators=(",", ":")).encode()
        assert len(body) < limit
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)
    return respond


MB = 2**20
ASK = ("ask_tool", {"prompt": "Review.", "data_file": ""})


@pytest.mark.parametrize("limit, attack, call, text, bound", [
    # Before: a bytes object per chunk (300,000 of them, 40 MB); now one buffer.
    (300_000, in_one_byte_chunks(chat_body("a" * 299_000)), ASK, None, 15 * MB),
    # 4 MB of "{}" objects (50 KB gzipped): 1.4 million dicts, 110 MB once built; now refused unbuilt.
    (4 * MB, gzipped(b"[" + b"{}," * (4 * MB // 3 - 1) + b"{}]"), ASK,
     "answered with a reply whose decoded value would take more than 8 times the limit of 4 MB", 30 * MB),
    # Pages just under the limit, without end: 50 of them were read and kept; now the limit is the listing's.
    (1 * MB, pages_of(1 * MB), ("list_models_tool", {"provider": "google"}),
     "answered with more than the limit of 1 MB a reply may hold (VANTEL_LLM_MAX_REPLY_BYTES) over all the pages "
     "of its listing", 15 * MB),
], ids=["one-byte chunks", "gzip of empty objects", "endless pages"])
# The sanitizer holds freed memory back (its quarantine): peaks say nothing there.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="peaks of memory under the sanitizer")
def test_memory_of_a_call_stays_within_a_few_times_the_reply_limit(tmp_path, fake, arrivals, ping_bound, limit,
                                                                   attack, call, text, bound):
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    mark = uuid.uuid4().hex
    env = {**fake.env(), "VANTEL_LLM_MAX_REPLY_BYTES": str(limit), "VANTEL_TEST_MARK": mark}
    name, args = call
    args = {**args, "model_file": str(tmp_path / "plan.mod")} if name == "ask_tool" else args
    fake.replies = ["warm"]

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=env) as s:
            await s.initialize()
            await s.call_tool(*ASK[:1], {**ASK[1], "model_file": str(tmp_path / "plan.mod")})  # imports done
            pid = server_pid(mark)
            base = status(pid, "VmRSS")
            try:
                Path(f"/proc/{pid}/clear_refs").write_text("5")  # the peak starts again from here
            except OSError:
                pytest.skip("the peak of the server's memory cannot be reset here")
            fake.respond = attack
            arrivals.clear()  # the call's reply is the next to come
            task = asyncio.create_task(s.call_tool(name, args))
            pings = await pinged_until_done(s, task)
            return task.result(), status(pid, "VmHWM") - base, slowest_answer(pings, arrivals)

    result, grown, slowest = asyncio.run(scenario())
    if text is None:
        assert text_of(result) == "a" * 299_000
    else:
        assert result.isError and text in result.content[0].text, result.content[0].text
    assert grown < bound, f"the server's peak grew by {grown / MB:.0f} MB"
    assert slowest < ping_bound()


@pytest.mark.parametrize("count", [100_000, 300_000])
@pytest.mark.parametrize("echo", [False, True], ids=["names", "names and an echo of the key"])
def test_a_listing_of_many_names_is_checked_in_one_pass(tmp_path, fake, arrivals, ping_bound, count, echo):
    """Distinct names, one of them echoing the key or not: listed whole in seconds, or refused as a whole,
    and the server answers pings meanwhile (each name was redacted by a call of its own; the listing was
    made into its reply on the event loop). 300,000 names is about as many as a reply may decode to (8
    times 16 MB)."""
    names = [f"m{i}" for i in range(count)] + ([f"ft:{OPENAI_KEY}"] if echo else [])
    fake.failure = (200, json.dumps({"data": [{"id": n} for n in names]}))

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await s.initialize()
            await s.call_tool("list_providers_tool", {})
            started = time.monotonic()
            arrivals.clear()  # the call's reply is the next to come
            task = asyncio.create_task(s.call_tool("list_models_tool", {"provider": "openai"}))
            pings = await pinged_until_done(s, task)
            return task.result(), time.monotonic() - started, slowest_answer(pings, arrivals)

    result, took, slowest = asyncio.run(scenario())
    if echo:
        assert result.isError and result.content[0].text.endswith(
            "openai: the model listing holds a held credential (OPENAI_API_KEY); nothing of it is used")
    else:
        assert json.loads(text_of(result)) == sorted(names)
    assert took < 20 and slowest < ping_bound()


# A model of n columns, each in [0, 1], their sum maximized: every column at 1, the objective n.
WIDE = "range R = 1..{n};\ndvar float x[R] in 0..1;\nmaximize sum(i in R) x[i];\n"


@pytest.mark.parametrize("server, call, size", [
    ("vantel.ashgrove", "16 MB answer", 16 * MB),
    pytest.param("vantel.ashgrove", "16 MB answer in one-byte chunks", 16 * MB, marks=pytest.mark.skipif(
        not os.environ.get("VANTEL_LONG_TESTS"), reason="about 4 minutes (the HTTP client parses each one-byte "
                                                         "chunk in Python); set VANTEL_LONG_TESTS=1")),
    ("vantel.ashgrove", "answer in one-byte chunks", MB),
    ("vantel.dunmere", "solution", 200_000),
], ids=["16 MB answer", "16 MB in one-byte chunks", "1 MB in one-byte chunks", "solution of 200000 columns"])
def test_pings_are_answered_while_a_large_reply_is_made(tmp_path, fake, arrivals, ping_bound, server, call, size):
    """The server answers pings within half a second while it reads a reply at the default limit (whole, or
    a byte per chunk) and while it makes a large result into its reply (each was converted on the loop)."""
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    answer = "a" * (size - 200)  # the chat reply around it stays within the limit
    if call == "16 MB answer":
        fake.respond = raw_reply(chat_body(answer))
    elif "chunks" in call:
        fake.respond = in_one_byte_chunks(chat_body(answer))
    name, args = ("solve_strings_tool", {"model_text": WIDE.format(n=size)}) if call == "solution" else \
        ("ask_tool", {**ASK[1], "model_file": str(tmp_path / "plan.mod")})

    async def scenario():
        async with connect(server, tmp_path, env={**fake.env(), "VANTEL_LLM_TIMEOUT": "1000"}) as s:
            await s.initialize()
            await s.send_ping()
            arrivals.clear()  # the call's reply is the next to come
            task = asyncio.create_task(s.call_tool(name, args))
            pings = await pinged_until_done(s, task)
            return text_of(task.result()), slowest_answer(pings, arrivals)

    text, slowest = asyncio.run(scenario())
    if call == "solution":
        solved = json.loads(text)
        assert solved["objective_value"] == size and len(solved["solution"]) == size
        assert set(solved["solution"].values()) == {1.0}
    else:
        assert text == answer
    assert slowest < ping_bound()


# --- decoding failures -----------------------------------------------------------------------------------

def deep(depth):
    """A chat reply nested `depth` levels deep in all."""
    return b'{"choices": ' + b"[" * (depth - 1) + b"]" * (depth - 1) + b"}"


def ask_about_plan(tmp_path, fake):
    """ask_tool's (result, text) for a review of the fixed plan, through the SDK's client."""
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await s.initialize()
            return await s.call_tool("ask_tool", {"prompt": "Review.", "model_file": str(tmp_path / "plan.mod"),
                                                  "data_file": ""})

    result = asyncio.run(scenario())
    return result, result.content[0].text


@pytest.mark.parametrize("status, body, text", [
    (200, deep(100_000), "answered with JSON nested deeper than 500 levels (HTTP 200); it was not decoded"),
    (200, deep(501), "answered with JSON nested deeper than 500 levels (HTTP 200); it was not decoded"),
    # Deep enough for a message, but not the answer asked for.
    (200, deep(500), "openai: unexpected reply (no message text)"),
    # An error body too deep to read: the status alone.
    (500, deep(100_000), "failed: HTTP 500 Internal Server Error"),
], ids=["100000 deep", "501 deep", "500 deep", "error body"])
def test_a_reply_nested_too_deep_is_the_providers_error(tmp_path, fake, status, body, text):
    fake.failure = (status, body.decode())
    result, message = ask_about_plan(tmp_path, fake)
    assert result.isError and text in message, message
    assert "recursion" not in message
    if "nested" in text or "HTTP 500" in text:
        assert f"openai: POST {fake.url}/v1/chat/completions " in message


# --- keys split or disguised -------------------------------------------------------------------------------

def bad_header(line):
    def respond(h):
        h.wfile.write(b"HTTP/1.1 200 OK\r\nX-Echo " + line + b"\r\n\r\n")
    return respond


def long_reason(line):
    def respond(h):
        h.wfile.write(b"HTTP/1.1 500 " + line + b"\r\nContent-Length: 2\r\n\r\n{}")
    return respond


@pytest.mark.parametrize("answer, failure", [(bad_header, "failed: RemoteProtocolError"),
                                             (long_reason, "failed: HTTP 500 ")], ids=["header line", "status line"])
@pytest.mark.parametrize("separator", ["\u200b", "\u00ad", "\u0336"], ids=["zero-width space", "soft hyphen",
                                                                            "combining stroke"])
def test_a_malformed_header_is_cut_and_a_split_key_redacted(tmp_path, fake, separator, answer, failure):
    line = (separator.join(OPENAI_KEY) + " ").encode() + b"y" * 10_000
    fake.respond = answer(line)
    result, message = ask_about_plan(tmp_path, fake)
    assert result.isError and f"openai: POST {fake.url}/v1/chat/completions {failure}" in message, message
    assert len(message) < 400 and "***" in message
    assert not folded_pieces(OPENAI_KEY) & folded_pieces(message)


def disguised(key):
    """The key as an echo may disguise it: compatibility forms, look-alikes, escapes partly applied."""
    fullwidth = "".join(chr(ord(c) + 0xFEE0) if "!" <= c <= "~" else c for c in key)
    bold = "".join(chr(0x1D400 + ord(c) - 65) if c.isupper() else chr(0x1D41A + ord(c) - 97) if c.islower()
                   else chr(0x1D7CE + ord(c) - 48) if c.isdigit() else c for c in key)
    circled = "".join(chr(0x24B6 + ord(c) - 65) if c.isupper() else chr(0x24D0 + ord(c) - 97) if c.islower()
                      else c for c in key)
    cyrillic = key.translate(str.maketrans("aeopcxyABEKMHOPCTX", "аеорсхуАВЕКМНОРСТХ"))
    return {
        "fullwidth": fullwidth,
        "mathematical bold": bold,
        "circled": circled,
        "cyrillic": cyrillic,
        "partly %-encoded": "".join(f"%{ord(c):02X}" if i % 3 == 0 else c for i, c in enumerate(key)),
        "partly \\x-escaped": "".join(f"\\x{ord(c):02x}" if i % 2 else c for i, c in enumerate(key)),
        "\\U escapes": "".join(f"\\U{ord(c):08x}" for c in key),
        "partly \\u-escaped": "".join(f"\\u{ord(c):04X}" if i % 4 == 1 else c for i, c in enumerate(key)),
    }


def test_a_disguised_key_reaches_no_client(tmp_path, fake):
    """An answer that holds a key whole, however disguised, is not used; text that looks alike comes back
    as it was sent."""
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    forms = {**{("OPENAI_API_KEY", k): v for k, v in disguised(OPENAI_KEY).items()},
             **{("GEMINI_API_KEY", k): v for k, v in disguised(GEMINI_KEY).items()}}
    kept = "Ｈｅｌｌｏ 𝐰𝐨𝐫𝐥𝐝 ⓐⓑⓒ Привет %41%42 \\U0001F600 café"
    fake.replies = [f"{form} | {kept}" for form in forms.values()] + [kept]

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await s.initialize()
            return [await s.call_tool("ask_tool", {"prompt": "Review.", "model_file": str(tmp_path / "plan.mod"),
                                                   "data_file": ""}) for _ in range(len(forms) + 1)]

    out = asyncio.run(scenario())
    for ((variable, name), form), result in zip(forms.items(), out):
        assert result.isError, name
        assert result.content[0].text.endswith(
            f"openai: the reply holds a held credential ({variable}); nothing of it is used"), name
        for key in (OPENAI_KEY, GEMINI_KEY):
            assert not folded_pieces(key) & folded_pieces(result.content[0].text)
    assert text_of(out[-1]) == kept
