"""Both servers, over standard input and output with the MCP SDK's own client,
against hostile files and a hostile loopback provider: a file swapped while
it is checked, short secret files, a FIFO put at an output path, replies that
are too large, inflate without bound or trickle, keys echoed in escaped
forms, a key that is a model's set element. Limits are lowered through the
settings so that each case stays small."""
import asyncio
import base64
import gzip
import itertools
import json
import os
import threading
import time

import pytest
from mcp import types

from genai_fake_provider import OPENAI_KEY, PLAN_DATA, PLAN_FIXED, PLAN_OPTIMUM, FakeProvider, chat_body, reply
from test_mcp_stdio import connect, eventually, text_of

pytestmark = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")


@pytest.fixture
def fake():
    server = FakeProvider().start()
    yield server
    server.stop()


async def answered_quickly(session, seconds=1.5):
    """The server answers a ping and a listing at once, whatever else it is doing."""
    started = time.monotonic()
    await session.send_ping()
    assert len((await session.list_tools()).tools) >= 5
    assert time.monotonic() - started < seconds


def substrings(secret, n=4):
    return {secret[i:i + n] for i in range(len(secret) - n + 1)}


# --- one read -----------------------------------------------------------------------------

def test_a_file_swapped_while_it_is_checked_is_solved_as_checked(tmp_path):
    """The data path is a link flipped every half millisecond between the plan's data, a token file and a
    FIFO. Whatever the check read is what is solved: the plan (40), or a refusal naming no token."""
    token = "ghp_Zq8Xw7Vu6Ts5Rq4Po3Nm2Lk1Ji0HgFeDcBa98xyzw"
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    # The comment makes the check take a while, so that the flips fall between the reads of a second road.
    (tmp_path / "plan.dat").write_text(PLAN_DATA + "\n" + "// padding of the data file\n" * 20000)
    (tmp_path / "token").write_text(token + "\n")
    os.mkfifo(tmp_path / "pipe")
    link = tmp_path / "data.dat"
    link.symlink_to(tmp_path / "plan.dat")
    stop = threading.Event()

    def flip():
        for target in itertools.cycle(["plan.dat", "token", "pipe"]):
            if stop.is_set():
                return
            (tmp_path / "next").symlink_to(tmp_path / target)
            os.replace(tmp_path / "next", link)
            time.sleep(0.0005)

    async def scenario():
        outcomes = []
        async with connect("vantel.dunmere", tmp_path) as s:
            await s.initialize()
            flipper = threading.Thread(target=flip, daemon=True)
            flipper.start()
            try:
                for tool in ["solve_files_tool", "export_py_files_tool"] * 8:
                    args = {"model_path": str(tmp_path / "plan.mod"), "data_path": str(link)}
                    # A FIFO opened by name would hang the call for good.
                    outcomes.append((tool, await asyncio.wait_for(s.call_tool(tool, args), 30)))
            finally:
                stop.set()
                flipper.join()
            await answered_quickly(s)
        return outcomes

    for tool, result in asyncio.run(scenario()):
        text = result.content[0].text
        assert not substrings(token) & substrings(text), text
        if result.isError:
            assert "data_path is not a regular file" in text or "data_path does not read as an OPL data file" in text, text
        elif tool == "solve_files_tool":
            assert json.loads(text)["objective_value"] == pytest.approx(PLAN_OPTIMUM)
        else:
            assert "results_container" in text


# --- nothing of a refused file ---------------------------------------------------------------

# A one-line secret file, and where the front end stops in it read as a model and as data (line, column,
# counted by hand: the model parser stops at the first token; the data reader wants a name, then "=").
SECRETS = {
    "word": ("Tr0ub4dor3xyzQ", (1, 1), (2, 1)),  # as data: the text ends where "=" should follow
    "digits": ("483920", (1, 1), (1, 1)),
    "phrase": ('"s3cr3t pass phrase"', (1, 1), (1, 1)),
    "login": ("user1 Pa55word99", (1, 1), (1, 7)),  # as data: the password stands where "=" should
    "token": ("ghp_Zq8Xw7Vu6Ts5Rq4Po3Nm2Lk1Ji0Hg", (1, 1), (2, 1)),
}


def test_no_character_of_a_refused_file_reaches_the_client(tmp_path, fake):
    for name, (secret, _, _) in SECRETS.items():
        (tmp_path / f"refused-{len(name)}{name[0]}").write_text(secret + "\n")
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    (tmp_path / "plan.dat").write_text(PLAN_DATA)
    model, data = str(tmp_path / "plan.mod"), str(tmp_path / "plan.dat")

    def calls(tools, model_param, data_param, extra):
        for tool in tools:
            for name in SECRETS:
                secret_file = str(tmp_path / f"refused-{len(name)}{name[0]}")
                yield (tool, name, "model"), {**extra, model_param: secret_file, data_param: data}
                yield (tool, name, "data"), {**extra, model_param: model, data_param: secret_file}

    async def scenario():
        out = {}
        async with connect("vantel.dunmere", tmp_path) as s:
            await s.initialize()
            for key, args in calls(["solve_files_tool", "export_py_files_tool"], "model_path", "data_path", {}):
                out[key] = await s.call_tool(key[0], args)
            vantel_log = s.stderr_log.read_text()
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await s.initialize()
            for key, args in calls(["ask_tool"], "model_file", "data_file", {"prompt": "Review."}):
                out[key] = await s.call_tool(key[0], args)
            quillon_log = s.stderr_log.read_text()
        return out, vantel_log + quillon_log

    out, logs = asyncio.run(scenario())
    assert len(out) == 30 and fake.requests == []  # nothing was sent to the language model
    for (tool, name, role), result in out.items():
        secret, model_at, data_at = SECRETS[name]
        text = result.content[0].text
        assert result.isError, (tool, name, role)
        line, column = model_at if role == "model" else data_at
        param = ("model" if role == "model" else "data") + ("_file" if tool == "ask_tool" else "_path")
        assert f"{param} does not read as an OPL {role} file: " in text and f" at line {line}, column {column}." in text, text
        assert not substrings(secret.strip('"')) & substrings(text), (tool, name, role, text)
        assert not substrings(secret.strip('"')) & substrings(logs)


# --- writes that cannot hang ---------------------------------------------------------------------

def test_a_fifo_put_at_the_output_path_is_refused_and_the_server_keeps_answering(tmp_path, fake):
    model, data = tmp_path / "plan.mod", tmp_path / "plan.dat"
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA)]
    fake.delay = 1.0

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await s.initialize()
            call = asyncio.create_task(s.call_tool("generate_tool", {
                "prompt": "Plan.", "model_file": str(model), "data_file": str(data), "provider": "openai"}))
            await eventually(lambda: fake.requests)
            os.mkfifo(model)  # checked absent before the request; a FIFO by the time the files are written
            await answered_quickly(s)
            result = await asyncio.wait_for(call, 20)
            await answered_quickly(s)
            fake.delay = 0
            providers = json.loads(text_of(await s.call_tool("list_providers_tool", {})))
            return result, providers

    result, providers = asyncio.run(scenario())
    assert result.isError and "model_file is no longer a regular file" in result.content[0].text
    assert providers == ["openai", "google", "ollama"]
    # Nothing was written, nor made: the data file that would have been created is not there.
    assert not data.exists() and model.is_fifo()


# --- bounded replies ----------------------------------------------------------------------------

def raw_answer(body, encoding=None, length=None):
    """An answer written by hand: `body` sent as it is, under the given Content-Encoding."""
    def respond(h):
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        if encoding:
            h.send_header("Content-Encoding", encoding)
        h.send_header("Content-Length", str(length if length is not None else len(body)))
        h.end_headers()
        h.wfile.write(body)
    return respond


LIMIT = 100_000  # bytes of a reply, lowered for the tests (16 MB by default)


@pytest.mark.parametrize("answer, text", [
    # Read whole: a reply within the limit.
    (raw_answer(chat_body("fine " * 10_000)), None),
    (raw_answer(gzip.compress(chat_body("fine " * 10_000)), "gzip"), None),
    # Stopped as soon as the decoded bytes pass the limit: a large reply, and 20 MB that gzip sends in 20 KB.
    (raw_answer(chat_body("x" * 2 * LIMIT)), f"answered with more than the limit of {LIMIT} bytes"),
    (raw_answer(gzip.compress(chat_body("a" * 20 * 2**20), 9), "gzip"),
     f"answered with more than the limit of {LIMIT} bytes"),
    # Encodings that were not asked for: twice gzip inflates a millionfold.
    (raw_answer(gzip.compress(gzip.compress(chat_body("a" * 2**20))), "gzip, gzip"), "a content encoding it was not"),
    (raw_answer(b"\x0b\x02\x80fine\x03", "br"), "a content encoding it was not asked for"),
], ids=["within", "within, gzip", "too large", "gzip bomb", "gzip twice", "brotli"])
def test_replies_are_read_up_to_a_limit(tmp_path, fake, answer, text):
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    env = {**fake.env(), "VANTEL_LLM_MAX_REPLY_BYTES": str(LIMIT)}
    fake.respond = answer

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=env) as s:
            await s.initialize()
            started = time.monotonic()
            result = await s.call_tool("ask_tool", {"prompt": "Review.", "model_file": str(tmp_path / "plan.mod"),
                                                    "data_file": ""})
            return result, time.monotonic() - started

    result, took = asyncio.run(scenario())
    assert took < 10
    if text is None:
        assert text_of(result) == "fine " * 10_000
        assert result.structuredContent is None  # the answer is sent once, as text
    else:
        assert result.isError and text in result.content[0].text, result.content[0].text


def trickle(h):
    """Headers promising 100000 bytes, then one byte every half second."""
    h.send_response(200)
    h.send_header("Content-Type", "application/json")
    h.send_header("Content-Length", "100000")
    h.end_headers()
    for _ in range(100000):
        h.wfile.write(b" ")
        h.wfile.flush()
        time.sleep(0.5)


def test_a_trickling_reply_ends_at_the_deadline_and_a_cancel_closes_its_connection(tmp_path, fake):
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    fake.respond = trickle
    args = {"prompt": "Review.", "model_file": str(tmp_path / "plan.mod"), "data_file": ""}

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env={**fake.env(), "VANTEL_LLM_TIMEOUT": "1.5"}) as s:
            await s.initialize()
            started = time.monotonic()
            timed_out = await asyncio.wait_for(s.call_tool("ask_tool", args), 20)
            took = time.monotonic() - started
            # The provider finds the connection closed at its next bytes.
            await eventually(lambda: fake.broken, seconds=5)
            closed_at_deadline = fake.broken[0] - started
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await s.initialize()
            fake.requests.clear()
            fake.broken.clear()
            call = asyncio.create_task(s.call_tool("ask_tool", args))
            await eventually(lambda: fake.requests)
            request_id = s._request_id - 1
            await asyncio.sleep(0.6)  # a byte or two have come
            await answered_quickly(s)
            await s.send_notification(types.ClientNotification(types.CancelledNotification(
                params=types.CancelledNotificationParams(requestId=request_id, reason="user"))))
            told = time.monotonic()
            with pytest.raises(Exception, match="Request cancelled"):
                await call
            await eventually(lambda: fake.broken, seconds=5)
            return timed_out, took, closed_at_deadline, fake.broken[0] - told

    timed_out, took, closed_at_deadline, closed_after_cancel = asyncio.run(scenario())
    assert timed_out.isError and "timed out after 1.5 s" in timed_out.content[0].text
    assert 1.4 < took < 4 and closed_at_deadline < 4
    assert closed_after_cancel < 2


# --- secrets in any form -------------------------------------------------------------------------

def key_forms(key):
    """The key as an endpoint may echo it: JSON escapes, HTML entities (decimal and hex), octal and decimal
    codes, base32, base64 twice over."""
    raw = key.encode()
    return {
        "json": "".join(f"\\u{ord(c):04x}" for c in key),
        "html": "".join(f"&#{ord(c)};" for c in key),
        "html hex": "".join(f"&#x{ord(c):X};" for c in key),
        "octal": "".join(f"\\{b:03o}" for b in raw),
        "decimal": ", ".join(str(b) for b in raw),
        "base32": base64.b32encode(raw).decode(),
        "base64 twice": base64.b64encode(base64.b64encode(raw)).decode(),
    }


def test_a_key_echoed_in_escaped_forms_never_reaches_the_client(tmp_path, fake):
    """An answer that echoes the key whole, in any of these forms, is not sent (nothing of it is used, the
    call names the variable); text that looks alike comes back exactly as it was sent."""
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    forms = key_forms(OPENAI_KEY)
    # Escapes, entities and numbers of other words.
    kept = 'caf\\u00e9 &#233; 3.14159265358979 [65, 66, 67] \\101\\102 NBSWY3DP aGVsbG8gd29ybGQ='
    fake.replies = [f"Your key: {form}." for form in forms.values()] + [kept]

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await s.initialize()
            out = [await s.call_tool("ask_tool", {"prompt": "Review.", "model_file": str(tmp_path / "plan.mod"),
                                                  "data_file": ""}) for _ in range(len(forms) + 1)]
            return out, s.stderr_log.read_text()

    out, log = asyncio.run(scenario())
    for name, result in zip(forms, out):
        assert result.isError, name
        assert "openai: the reply holds a held credential (OPENAI_API_KEY); nothing of it is used" in \
            result.content[0].text, name
        assert forms[name][:24] not in result.content[0].text
    assert text_of(out[-1]) == kept
    assert OPENAI_KEY not in log


def test_a_key_held_by_the_vantel_server_is_in_no_reply_or_log(tmp_path):
    """The key is the one element of a set: it names the column, and it is the client's solver name. No
    result is sent with the key cut out of it (a program that no longer runs, a solution short of its
    column): each call fails, naming the variable."""
    key = OPENAI_KEY
    model = f'{{string}} S = {{"{key}"}};\ndvar float x[S] in 0..1;\nmaximize sum(s in S) x[s];\n'
    (tmp_path / "keyed.mod").write_text(model)

    async def scenario():
        async with connect("vantel.dunmere", tmp_path, env={"OPENAI_API_KEY": key}) as s:
            await s.initialize()
            out = [await s.call_tool("solve_strings_tool", {"model_text": model}),
                   await s.call_tool("solve_files_tool", {"model_path": str(tmp_path / "keyed.mod")}),
                   await s.call_tool("export_py_strings_tool", {"model_text": model}),
                   # An unknown solver name is logged, as the client wrote it.
                   await s.call_tool("solve_strings_tool", {"model_text": model, "solver": key})]
            return out, s.stderr_log.read_text()

    out, log = asyncio.run(scenario())
    texts = [r.content[0].text for r in out]
    for text in [*texts, log]:
        assert not {key[i:i + 8] for i in range(len(key) - 7)} & substrings(text, 8)
    for result in out:
        assert result.isError and "a held credential (OPENAI_API_KEY) appears in the result" in \
            result.content[0].text
    assert "Unknown solver '***'" in log


# --- bounded requests ------------------------------------------------------------------------------

def test_a_request_past_the_limit_is_refused_before_it_is_sent(tmp_path, fake):
    limit = 20_000
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    (tmp_path / "long.mod").write_text(PLAN_FIXED + "\n" + "// a long comment line\n" * 2000)  # 46 KB

    async def scenario():
        env = {**fake.env(), "VANTEL_LLM_MAX_REQUEST_BYTES": str(limit)}
        async with connect("vantel.ashgrove", tmp_path, env=env) as s:
            await s.initialize()
            return [await s.call_tool("ask_tool", {"prompt": "Review.", "model_file": str(tmp_path / "long.mod"),
                                                   "data_file": ""}),
                    await s.call_tool("ask_tool", {"prompt": "Review. " * 4000, "model_file":
                                                   str(tmp_path / "plan.mod"), "data_file": ""})]

    long_file, long_prompt = asyncio.run(scenario())
    assert fake.requests == []
    assert long_file.isError and f"model_file is larger than the limit of {limit} bytes of what a request" in \
        long_file.content[0].text
    assert long_prompt.isError and f"was not sent: its body would exceed the limit of {limit} bytes" in \
        long_prompt.content[0].text


# --- a cancelled insight ------------------------------------------------------------------------------

def test_a_cancelled_insight_leaves_no_directory(tmp_path, fake):
    temp = tmp_path / "tmp"
    temp.mkdir()

    def slow_feedback():
        time.sleep(3)
        return "Make 10 of the first."

    fake.replies = [reply(PLAN_FIXED, PLAN_DATA), slow_feedback]

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env={**fake.env(), "TMPDIR": str(temp)}) as s:
            await s.initialize()
            call = asyncio.create_task(s.call_tool("insight_tool", {"prompt": "Plan.", "provider": "openai"}))
            await eventually(lambda: len(fake.chat_requests()) == 2)  # generated and solved, now explaining
            assert [p.name[:8] for p in temp.iterdir()] == ["dunmere_"]
            await s.send_notification(types.ClientNotification(types.CancelledNotification(
                params=types.CancelledNotificationParams(requestId=s._request_id - 1, reason="user"))))
            with pytest.raises(Exception, match="Request cancelled"):
                await call
            await eventually(lambda: not list(temp.iterdir()), seconds=5)
            await answered_quickly(s)

    asyncio.run(scenario())
