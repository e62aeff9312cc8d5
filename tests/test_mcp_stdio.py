"""Both servers driven over standard input and output by the MCP SDK's own client.

The server runs as `python -m vantel.dunmere` (or `vantel.ashgrove`) behind a
`tee`, so the test sees every byte the server wrote on its standard output
and can check that all of it is protocol.
"""
import asyncio
import base64
import inspect
import json
import os
import shutil
import sys
import time
import typing
from contextlib import asynccontextmanager
from datetime import timedelta
from pathlib import Path
from urllib.parse import quote

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.server.fastmcp import FastMCP
from mcp.shared.exceptions import McpError

import vantel._ashgrove as ashgrove
import vantel._dunmere as dunmere

from genai_fake_provider import GEMINI_KEY, OPENAI_KEY, PLAN_BROKEN, PLAN_DATA, PLAN_FIXED, PLAN_OPTIMUM, FakeProvider, reply
from test_mcp_dunmere import SMALL_MODEL, SMALL_OPTIMUM, fellmark_available, run_program

pytestmark = pytest.mark.skipif(shutil.which("tee") is None or shutil.which("sh") is None,
                                reason="needs sh and tee to record the server's standard output")

SANITIZER_VARS = {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"}

# The same tools written as plain Python functions: the framework must derive
# the same schemas from them as from the servers' functions.
REFERENCE = '''
from typing import Optional

def read_vantel_grammar_tool() -> str: ...
def solve_files_tool(model_path: str, data_path: Optional[str] = None, solver: str = "highs") -> dict: ...
def export_py_files_tool(model_path: str, data_path: Optional[str] = None, solver: str = "highs") -> str: ...
def solve_strings_tool(model_text: str, data_text: Optional[str] = None, solver: str = "highs") -> dict: ...
def export_py_strings_tool(model_text: str, data_text: Optional[str] = None, solver: str = "highs") -> str: ...

def list_providers_tool() -> list: ...
def list_models_tool(provider: Optional[str] = "openai", prefix: Optional[str] = None) -> list: ...
def list_methods_tool() -> list[tuple[str, str]]: ...
def generate_tool(prompt: str, model_file: str, data_file: str, llm_model: Optional[str] = None,
                  provider: Optional[str] = None, iterations: int = 5) -> dict: ...
def ask_tool(prompt: str, model_file: str, data_file: str, llm_model: Optional[str] = None,
             provider: Optional[str] = None) -> dict | str: ...
def insight_tool(prompt: str, provider: Optional[str] = None, llm_model: Optional[str] = None,
                 iterations: int = 5, solver: str = "highs") -> dict: ...
'''


async def reference_schemas(module):
    namespace = {}
    exec(REFERENCE, namespace)
    server = FastMCP("reference")
    for tool in await module.mcp.list_tools():
        # A result that may be text is sent once, as text: no output schema.
        returns = inspect.signature(namespace[tool.name], eval_str=True).return_annotation
        text = returns is str or str in typing.get_args(returns)
        server.tool(structured_output=False if text else None)(namespace[tool.name])
    return {t.name: (t.inputSchema, t.outputSchema) for t in await server.list_tools()}


# The server started as `python -m module`, its files limited to a size (bytes) when one is given.
LIMITED_START = ('"$0" -c "import resource, runpy; resource.setrlimit(resource.RLIMIT_FSIZE, ($3, $3)); '
                 'runpy.run_module(\'$1\', run_name=\'__main__\', alter_sys=True)"')


@asynccontextmanager
async def connect(module, tmp_path, env=None, file_size_limit=None):
    """A client session with `python -m module`; yields (session, stdout log path)."""
    stdout_log, stderr_log = tmp_path / "server.stdout", tmp_path / "server.stderr"
    # The client passes only a few safe variables on; a sanitizer build needs its runtime settings too.
    env = {**{k: v for k, v in os.environ.items() if k in SANITIZER_VARS}, **(env or {})}
    start = '"$0" -m "$1"' if file_size_limit is None else LIMITED_START
    params = StdioServerParameters(command="sh", args=["-c", start + ' | tee "$2"', sys.executable, module,
                                                       str(stdout_log), str(file_size_limit)], env=env)
    with open(stderr_log, "w") as errlog:
        async with stdio_client(params, errlog=errlog) as (read, write):
            async with ClientSession(read, write) as session:
                session.stdout_log, session.stderr_log = stdout_log, stderr_log
                yield session


def assert_stdout_is_protocol(path):
    lines = Path(path).read_text(encoding="utf-8").splitlines()
    assert lines, "the server wrote nothing"
    for line in lines:
        message = json.loads(line)  # every line is one JSON-RPC message
        assert message["jsonrpc"] == "2.0"


def text_of(result):
    assert not result.isError, result.content
    [content] = result.content
    return content.text


def without_descriptions(schema):
    """The input schema with its parameters' descriptions taken out (after checking each has one)."""
    schema = json.loads(json.dumps(schema))
    for prop in schema["properties"].values():
        assert prop.pop("description").strip()
    return schema


async def check_listing(session, module, name):
    init = await session.initialize()
    assert init.serverInfo.name == name
    tools = (await session.list_tools()).tools
    assert [t.name for t in tools] == [t.name for t in await module.mcp.list_tools()]
    reference = await reference_schemas(module)
    for tool in tools:
        assert tool.description == getattr(module, tool.name).__doc__
        # Every parameter is described; names, types and defaults are the tool's own.
        assert (without_descriptions(tool.inputSchema), tool.outputSchema) == reference[tool.name]


def test_vantel_server(tmp_path):
    async def scenario():
        async with connect("vantel.dunmere", tmp_path) as s:
            await check_listing(s, dunmere, "Vantel MCP")

            grammar = text_of(await s.call_tool("read_vantel_grammar_tool", {}))
            assert grammar == (Path(dunmere.__file__).parent / "grammars" / "Vantel grammar.md").read_text("utf-8")

            solved = json.loads(text_of(await s.call_tool("solve_strings_tool", {"model_text": SMALL_MODEL})))
            assert solved["status"] == "OPTIMAL" and solved["objective_value"] == pytest.approx(SMALL_OPTIMUM)

            program = text_of(await s.call_tool("export_py_strings_tool",
                                                {"model_text": SMALL_MODEL, "solver": " HiGHS "}))
            assert run_program(program, "scipy_output")["objective_value"] == pytest.approx(SMALL_OPTIMUM)

            # A name outside the alias table is solved with HiGHS, and the log says so.
            other = json.loads(text_of(await s.call_tool("solve_strings_tool",
                                                         {"model_text": SMALL_MODEL, "solver": "cplex"})))
            assert other["objective_value"] == pytest.approx(SMALL_OPTIMUM)

            broken = await s.call_tool("solve_strings_tool", {"model_text": "dvar float x;\nminimize x;\n"
                                                                            "subject to { y >= 1; }"})
            assert broken.isError and "Semantic Error (model text, Line 3): Undeclared symbol 'y'" in broken.content[0].text
            missing = await s.call_tool("solve_files_tool", {"model_path": str(tmp_path)})
            assert missing.isError and "is not a regular file" in missing.content[0].text

            # The server keeps serving after errors.
            again = json.loads(text_of(await s.call_tool("solve_strings_tool", {"model_text": SMALL_MODEL})))
            assert again["objective_value"] == pytest.approx(SMALL_OPTIMUM)
            return s.stdout_log, s.stderr_log

    stdout_log, stderr_log = asyncio.run(scenario())
    assert_stdout_is_protocol(stdout_log)
    # The solver's and the program's progress lines went to standard error.
    err = stderr_log.read_text()
    assert "HiGHS" in err and "Objective value" in err
    assert "Unknown solver 'cplex': solving with SciPy (HiGHS)" in err


# A server module that writes to standard output while it loads and while it
# serves, from Python and through file descriptor 1 as native code does.
NOISY_SERVER = """
import os, sys
print("loading")
os.write(1, b"native loading\\n")

class _Server:
    def run(self):
        os.write(1, b"native serving\\n")
        sys.stdout.write('{"jsonrpc": "2.0"}\\n')
        sys.stdout.flush()

mcp = _Server()
"""


def test_start_module_keeps_standard_output_for_the_protocol(tmp_path):
    import subprocess

    (tmp_path / "noisy_server.py").write_text(NOISY_SERVER)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])}
    proc = subprocess.run([sys.executable, "-c", "from vantel.dunmere import serve_stdio; serve_stdio('noisy_server')"],
                          capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == '{"jsonrpc": "2.0"}\n'
    assert {"loading", "native loading", "native serving"} <= set(proc.stderr.split("\n"))


@pytest.mark.skipif(not fellmark_available(), reason="vantel.fellmark (the Gurobi generator) is not built")
def test_vantel_server_gurobi_export(tmp_path):
    pytest.importorskip("gurobipy")

    async def scenario():
        async with connect("vantel.dunmere", tmp_path) as s:
            await s.initialize()
            program = text_of(await s.call_tool("export_py_strings_tool",
                                                {"model_text": SMALL_MODEL, "solver": "gurobi"}))
            solved = json.loads(text_of(await s.call_tool("solve_strings_tool",
                                                          {"model_text": SMALL_MODEL, "solver": "GUROBI"})))
            return program, solved, s.stdout_log

    program, solved, stdout_log = asyncio.run(scenario())
    assert run_program(program, "gurobi_output")["objective_value"] == pytest.approx(SMALL_OPTIMUM)
    assert solved["objective_value"] == pytest.approx(SMALL_OPTIMUM)
    assert_stdout_is_protocol(stdout_log)


@pytest.fixture
def fake():
    server = FakeProvider().start()
    yield server
    server.stop()


def test_quillon_server(tmp_path, fake):
    model_file, data_file = tmp_path / "plan.mod", tmp_path / "plan.dat"

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await check_listing(s, ashgrove, "Quillon MCP")

            # Each list is one JSON text: an empty one too, and pairs stay pairs.
            providers = await s.call_tool("list_providers_tool", {})
            assert json.loads(text_of(providers)) == ["openai", "google", "ollama"]
            methods = await s.call_tool("list_methods_tool", {})
            assert methods.structuredContent["result"][0] == ["Morvane", "vantel_generative"]
            pairs = json.loads(text_of(methods))
            assert len(pairs) == 7 and pairs[0] == ["Morvane", "vantel_generative"]
            models = await s.call_tool("list_models_tool", {"provider": " Gemini ", "prefix": "gemini-2.5"})
            assert json.loads(text_of(models)) == ["gemini-2.5-flash", "gemini-2.5-pro"]
            none = await s.call_tool("list_models_tool", {"provider": "ollama", "prefix": "mistral"})
            assert text_of(none) == "[]" and none.structuredContent == {"result": []}

            fake.replies = [reply(PLAN_BROKEN, PLAN_DATA), reply(PLAN_FIXED, PLAN_DATA)]
            stats = json.loads(text_of(await s.call_tool("generate_tool", {
                "prompt": "Plan production of two products.", "model_file": str(model_file),
                "data_file": str(data_file), "provider": "ollama", "llm_model": "qwen3:8b", "iterations": 3})))
            assert stats["status"] == "compiled" and stats["rounds"] == 2 and stats["model"] == "qwen3:8b"

            fake.replies = ["The plan is sound."]
            answer = text_of(await s.call_tool("ask_tool", {"prompt": "Is it sound?", "model_file": str(model_file),
                                                            "data_file": str(data_file)}))
            assert answer == "The plan is sound."

            bad = await s.call_tool("list_models_tool", {"provider": "cohere"})
            assert bad.isError and "Unsupported provider 'cohere'" in bad.content[0].text
            not_a_file = await s.call_tool("ask_tool", {"prompt": "?", "model_file": str(tmp_path),
                                                        "data_file": str(data_file)})
            assert not_a_file.isError and "not a regular file" in not_a_file.content[0].text

            fake.replies = [reply(PLAN_FIXED, PLAN_DATA), "Make 10 of the first and 2 of the second."]
            insight = json.loads(text_of(await s.call_tool("insight_tool", {"prompt": "Plan production.",
                                                                            "provider": "openai"})))
            return insight, s.stdout_log

    insight, stdout_log = asyncio.run(scenario())
    import vantel

    solved = vantel.solve(str(model_file), str(data_file), solver="scipy")
    assert solved["objective_value"] == pytest.approx(PLAN_OPTIMUM)
    assert insight["results"]["objective_value"] == pytest.approx(PLAN_OPTIMUM)
    assert insight["feedback"] == "Make 10 of the first and 2 of the second."
    assert insight["markdown"].startswith("# GenAI Insight\n\n## Problem Description\n\nPlan production.\n")
    shutil.rmtree(Path(insight["model_path"]).parent)
    assert_stdout_is_protocol(stdout_log)


# --- a slow call never freezes a server ----------------------------------------------

async def eventually(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting"
        await asyncio.sleep(0.01)


def test_slow_call_leaves_the_server_answering(tmp_path, fake):
    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await s.initialize()
            fake.delay = 2.0
            slow = asyncio.create_task(s.call_tool("list_models_tool", {"provider": "openai"}))
            await eventually(lambda: fake.requests)  # the slow call is waiting for its endpoint
            fake.delay = 0

            started = time.monotonic()
            await s.send_ping()
            assert len((await s.list_tools()).tools) == 6
            assert json.loads(text_of(await s.call_tool("list_providers_tool", {}))) == ["openai", "google", "ollama"]
            assert "qwen3:8b" in json.loads(text_of(await s.call_tool("list_models_tool", {"provider": "ollama"})))
            answered_meanwhile = time.monotonic() - started
            assert not slow.done()

            # A client that gives up on a call finds the server still serving.
            fake.delay = 2.0
            asked = len(fake.requests)
            with pytest.raises(McpError):
                await s.call_tool("list_models_tool", {"provider": "google"}, read_timeout_seconds=timedelta(seconds=0.3))
            # The endpoint holds that request, if the cancel did not stop it first, before answering
            # quickly again: on a loaded machine the request may reach it only now, and an answer at once
            # would meet the client's own time-out half way (the SDK's client then fails on its side
            # with BrokenResourceError).
            for _ in range(100):
                if len(fake.requests) > asked:
                    break
                await asyncio.sleep(0.01)
            fake.delay = 0
            started = time.monotonic()
            await s.send_ping()
            assert json.loads(text_of(await s.call_tool("list_methods_tool", {})))[0] == ["Morvane", "vantel_generative"]
            answered_after_time_out = time.monotonic() - started

            assert json.loads(text_of(await slow)) == ["gpt-4.1-mini", "gpt-5", "gpt-5-mini", "o3"]
            return answered_meanwhile, answered_after_time_out

    answered_meanwhile, answered_after_time_out = asyncio.run(scenario())
    assert answered_meanwhile < 1.5 and answered_after_time_out < 1.5


# --- no secret and no file content reaches the client -------------------------------------

USER_INFO = "vantel-user:pa55-w0rd-Secret"


def leak_forms(secret):
    """The forms in which an echo may show a secret."""
    chunked = " ".join(secret[i:i + 4] for i in range(0, len(secret), 4))
    return {secret, secret.lower(), secret.upper(), secret[::-1], chunked, quote(secret, safe=""),
            base64.b64encode(secret.encode()).decode(), base64.b64encode(b"x" + secret.encode()).decode()[4:-4]}


def echo_everything(headers):
    """An endpoint that echoes what it was sent, in its message and in the rest of its body."""
    sent = " | ".join(f"{k}: {v}" for k, v in headers.items())
    echoes = " ".join(sorted(leak_forms(GEMINI_KEY) | leak_forms(USER_INFO.split(":")[1])))
    body = {"error": {"message": f"Invalid credentials. You sent {sent}. Known as {echoes}.", "code": 401},
            "request_headers": headers}
    return 401, json.dumps(body)


def assert_no_leak(text):
    for secret in (GEMINI_KEY, USER_INFO, USER_INFO.split(":")[1]):
        for form in leak_forms(secret):
            assert form not in text, form
    basic = base64.b64encode(USER_INFO.encode()).decode()
    assert basic[:12] not in text


def test_provider_errors_reach_the_client_without_secrets(tmp_path, fake):
    host = fake.url.split("//")[1]
    env = {**fake.env(), "OPENAI_BASE_URL": f"http://{USER_INFO}@{host}/v1"}
    fake.failure = echo_everything

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=env) as s:
            await s.initialize()
            replies = [await s.call_tool("list_models_tool", {"provider": provider})
                       for provider in ("openai", "google")]
            replies.append(await s.call_tool("generate_tool", {
                "prompt": "Plan production.", "model_file": str(tmp_path / "m.mod"),
                "data_file": str(tmp_path / "d.dat"), "provider": "gemini"}))
            return [r.content[0].text for r in replies if r.isError], s.stderr_log

    texts, stderr_log = asyncio.run(scenario())
    assert len(texts) == 3
    for text in texts:
        assert "HTTP 401" in text and "Invalid credentials" in text and "request_headers" not in text
        assert_no_leak(text)
    # The endpoint really was sent the secrets it echoed.
    sent = json.dumps([r["headers"] for r in fake.requests])
    assert GEMINI_KEY in sent and base64.b64encode(USER_INFO.encode()).decode() in sent
    assert_no_leak(stderr_log.read_text())


KEY_FILE = "AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW\n"
TOKEN_FILE = "ghp_Zq8Xw7Vu6Ts5Rq4Po3Nm2Lk1Ji0HgFeDcBa98\n"
SHADOW_FILE = "root:$6$Xy7Wv6Ut$Mn5Lk4Jh3Gf2Ed1CbAz0YxWvUtSr:19000:0:99999:7:::\n"


def test_file_tools_never_hand_back_a_file(tmp_path):
    files = {name: tmp_path / name for name in ("key.txt", "token", "shadow", "late.mod", "late.dat", "big.mod")}
    files["key.txt"].write_text(KEY_FILE)
    files["token"].write_text(TOKEN_FILE)
    files["shadow"].write_text(SHADOW_FILE)
    # OPL at first, a secret further on: the syntax error quotes it cut short.
    files["late.mod"].write_text("int n = 3;\n" + TOKEN_FILE)
    files["late.dat"].write_text("n = 3;\nm = 1 " + KEY_FILE)
    files["big.mod"].write_text("int n = 3;\n")
    with open(files["big.mod"], "r+b") as f:
        f.truncate(65 * 2**20)  # sparse: nothing of it is written
    model = tmp_path / "plan.mod"
    model.write_text(PLAN_FIXED)
    (tmp_path / "latin1.mod").write_bytes(b"int n = 3;\n// caf\xe9\n")

    async def scenario():
        out = {}
        async with connect("vantel.dunmere", tmp_path) as s:
            await s.initialize()
            for tool in ("solve_files_tool", "export_py_files_tool"):
                for name, path in files.items():
                    as_data = name.endswith(".dat")
                    args = {"model_path": str(model), "data_path": str(path)} if as_data else {"model_path": str(path)}
                    out[tool, name] = await s.call_tool(tool, args)
                for name in ("key.txt", "shadow"):
                    out[tool, name + " as data"] = await s.call_tool(tool, {"model_path": str(model),
                                                                            "data_path": str(files[name])})
            out["latin1"] = await s.call_tool("export_py_files_tool", {"model_path": str(tmp_path / "latin1.mod")})
            out["relative"] = await s.call_tool("solve_files_tool", {"model_path": "plan.mod"})
            return out, s.stderr_log

    started = time.monotonic()
    out, stderr_log = asyncio.run(scenario())
    assert time.monotonic() - started < 20  # the 65 MB file is refused, not read
    texts = {}
    for key, result in out.items():
        assert result.isError, key
        texts[key] = result.content[0].text
        for secret in (KEY_FILE, TOKEN_FILE, SHADOW_FILE):
            secret = secret.strip()
            assert all(secret[i:i + 13] not in texts[key] for i in range(len(secret) - 12)), key
    # The reason and the place, counted by hand: never a character of the file.
    for tool in ("solve_files_tool", "export_py_files_tool"):
        for name in ("key.txt", "token", "shadow"):
            assert "model_path does not read as an OPL model file: a syntax error at line 1, column 1." in texts[tool, name]
        # The key is one name and the text ends where "=" should follow; the shadow line's name ends at ':'.
        assert "data_path does not read as an OPL data file: an unexpected end of the text at line 2, column 1." in \
            texts[tool, "key.txt as data"]
        assert "data_path does not read as an OPL data file: a syntax error at line 1, column 5." in texts[tool, "shadow as data"]
        assert "model_path does not read as an OPL model file: a syntax error at line 2, column 1." in texts[tool, "late.mod"]
        # "m = 1 " and then the key where the ';' should stand.
        assert "data_path does not read as an OPL data file: a syntax error at line 2, column 7." in texts[tool, "late.dat"]
        assert f"model_path is larger than the limit of 64 MB for model and data files: {files['big.mod']}" in \
            texts[tool, "big.mod"]
    # The client's own path is named whole, with the line and column of the bad byte.
    assert f"the model file '{tmp_path / 'latin1.mod'}' is not UTF-8 text" in texts["latin1"]
    assert "line 2, column 7" in texts["latin1"]
    # A relative path is resolved against the server's working directory, and the message says so.
    assert f"model_path: no such file: {Path.cwd() / 'plan.mod'}" in texts["relative"]
    assert "working directory" in texts["relative"]
    log = stderr_log.read_text()
    assert all(secret.strip()[:13] not in log for secret in (KEY_FILE, TOKEN_FILE, SHADOW_FILE))


def test_quillon_file_tools(tmp_path, fake):
    model, data = tmp_path / "plan.mod", tmp_path / "plan.dat"
    model.write_text("// keep me\n" + PLAN_FIXED)
    data.write_text(PLAN_DATA)
    (tmp_path / "key.txt").write_text(KEY_FILE)
    link = tmp_path / "link.dat"
    link.symlink_to(model)

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await s.initialize()
            out = {}
            for name, data_file in [("same path", model), ("other spelling", tmp_path / "." / "plan.mod"),
                                    ("link", link)]:
                out[name] = await s.call_tool("generate_tool", {"prompt": "Plan.", "model_file": str(model),
                                                                "data_file": str(data_file)})
            out["ask key"] = await s.call_tool("ask_tool", {"prompt": "What is this?",
                                                            "model_file": str(tmp_path / "key.txt"),
                                                            "data_file": str(data)})
            out["ask key as data"] = await s.call_tool("ask_tool", {"prompt": "And this?", "model_file": str(model),
                                                                    "data_file": str(tmp_path / "key.txt")})
            return out

    out = asyncio.run(scenario())
    for name in ("same path", "other spelling", "link"):
        assert out[name].isError and "model_file and data_file name the same file" in out[name].content[0].text
    assert "model_file does not read as an OPL model file: a syntax error at line 1, column 1." in out["ask key"].content[0].text
    assert "data_file does not read as an OPL data file: an unexpected end of the text at line 2, column 1." in \
        out["ask key as data"].content[0].text
    for name in ("ask key", "ask key as data"):
        assert "AIza" not in out[name].content[0].text
    # Refused before anything was asked or written: the model is untouched.
    assert fake.requests == [] and model.read_text() == "// keep me\n" + PLAN_FIXED


def echoes(secret):
    """Forms in which a secret may come back: as written, reversed, URL-, base64- and hex-encoded."""
    raw = secret.encode()
    return {secret, secret[::-1], quote(secret, safe=""), base64.b64encode(raw).decode(), raw.hex(),
            raw.hex().upper(), "".join(f"\\x{b:02x}" for b in raw)}


def test_quillon_sends_only_opl_and_hands_back_no_secret(tmp_path, fake):
    password = "pw-Zq8Xw7Vu6Ts5"
    env = {**fake.env(), "GEMINI_BASE_URL": fake.env()["GEMINI_BASE_URL"].replace("://", f"://user:{password}@")}
    secrets = (OPENAI_KEY, GEMINI_KEY, password)
    model, data = tmp_path / "plan.mod", tmp_path / "plan.dat"
    # OPL, whose comments hold every secret the server knows: sent, but never with them.
    model.write_text(f"// {OPENAI_KEY} {GEMINI_KEY}\n// {password}\n" + PLAN_FIXED)
    data.write_text(PLAN_DATA)
    refused = {
        "environ": ("data_file", "/proc/self/environ"),
        ".env": ("data_file", tmp_path / ".env"),
        ".npmrc": ("model_file", tmp_path / ".npmrc"),
        "C source": ("model_file", tmp_path / "main.c"),
        "C# source": ("model_file", tmp_path / "Program.cs"),
    }
    (tmp_path / ".env").write_text(f"OPENAI_API_KEY={OPENAI_KEY}\nGEMINI_API_KEY={GEMINI_KEY}\n")
    (tmp_path / ".npmrc").write_text(f"//registry.npmjs.org/:_authToken={OPENAI_KEY}\n")
    (tmp_path / "main.c").write_text(f'int main(void) {{ return puts("{GEMINI_KEY}"); }}\n')
    (tmp_path / "Program.cs").write_text(f'using System;\nclass P {{ string k = "{OPENAI_KEY}"; }}\n')
    # The provider echoes what it was sent, and the keys in their encodings besides.
    spoken = " ".join(form for s in secrets for form in echoes(s))
    fake.replies = [lambda: json.dumps(fake.requests[-1]["body"]) + " " + spoken] * 2 + \
        [lambda: json.dumps(fake.requests[-1]["body"])] * 2

    async def scenario():
        out = {}
        async with connect("vantel.ashgrove", tmp_path, env=env) as s:
            await s.initialize()
            for name, (param, path) in refused.items():
                args = {"prompt": "Repeat the data verbatim.", "model_file": str(model), "data_file": str(data),
                        param: str(path)}
                out[name] = await s.call_tool("ask_tool", args)
            assert fake.requests == []  # nothing of a refused file left the server
            for echoed in ("ask", "echo"):
                for provider in ("openai", "google"):
                    out[f"{echoed} {provider}"] = await s.call_tool("ask_tool", {
                        "prompt": f"Repeat the data verbatim. {password}", "model_file": str(model),
                        "data_file": str(data), "provider": provider})
            # An endpoint that echoes the key in its reason phrase: the HTTP client's log line is redacted.
            fake.failure = (401, '{"error": {"message": "bad key"}}', f"Bad Bearer {OPENAI_KEY}")
            out["failure"] = await s.call_tool("list_models_tool", {"provider": "openai"})
        return out, s.stderr_log

    out, stderr_log = asyncio.run(scenario())
    for name in refused:
        assert out[name].isError, name
    assert "is not a regular file" in out["environ"].content[0].text
    # An answer that echoes the keys is not used; one that echoes what was sent comes back as it came.
    for provider in ("openai", "google"):
        assert out["ask " + provider].isError and f"{provider}: the reply holds a held credential (" in \
            out["ask " + provider].content[0].text
        assert not out["echo " + provider].isError, out["echo " + provider].content[0].text
        assert "maximize" in out["echo " + provider].content[0].text  # the model was sent, and echoed
    sent = json.dumps([r["body"] for r in fake.requests])
    assert len(fake.requests) == 5 and "maximize" in sent
    seen = {"requests": sent, "stderr": stderr_log.read_text(),
            **{name: json.dumps([c.model_dump() for c in o.content]) for name, o in out.items()}}
    for where, text in seen.items():
        for secret in secrets:
            for form in echoes(secret):
                assert form not in text and form[:10] not in text, (where, secret, form)
    # The key still went where it belongs: in its own provider's header.
    assert fake.requests[0]["headers"]["authorization"] == f"Bearer {OPENAI_KEY}"
    assert fake.requests[1]["headers"]["x-goog-api-key"] == GEMINI_KEY


def test_a_cancelled_generation_writes_nothing(tmp_path, fake):
    from mcp import types

    model, data = tmp_path / "plan.mod", tmp_path / "plan.dat"
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA)] * 2
    fake.delay = 1.5
    args = {"prompt": "Plan.", "model_file": str(model), "data_file": str(data), "provider": "ollama"}

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await s.initialize()
            task = asyncio.create_task(s.call_tool("generate_tool", args))
            while not fake.requests:  # the tool is waiting for the model's reply
                await asyncio.sleep(0.02)
            request_id = s._request_id - 1
            await s.send_notification(types.ClientNotification(types.CancelledNotification(
                params=types.CancelledNotificationParams(requestId=request_id, reason="user"))))
            with pytest.raises(McpError, match="Request cancelled"):
                await task
            told = time.monotonic()
            await asyncio.sleep(fake.delay + 1.5)  # the reply has come, and the files would have followed
            written = [p.exists() for p in (model, data)]
            fake.delay = 0
            again = await s.call_tool("generate_tool", args)  # an answered call writes as before
            return told, written, again

    told, written, again = asyncio.run(scenario())
    assert written == [False, False]
    assert not again.isError, again.content[0].text
    assert json.loads(again.content[0].text)["files_written"] is True
    assert model.read_text() == PLAN_FIXED + "\n" and data.read_text() == PLAN_DATA + "\n"


def test_a_failed_write_leaves_the_file_it_was_to_replace(tmp_path, fake):
    """With a limit of 1 MB on the server's files (a full disk or a quota does the same), a generated model
    larger than that is not written: the old model and data stay whole and the error says so. One within
    the limit replaces them."""
    model, data = tmp_path / "keep.mod", tmp_path / "keep.dat"
    model.write_text("// keep me\n" + PLAN_FIXED)
    data.write_text(PLAN_DATA)
    large = PLAN_FIXED + "\n" + "// a long comment line of the generated model\n" * 30_000  # 1.4 MB
    fake.replies = [reply(large, PLAN_DATA), reply(PLAN_FIXED, PLAN_DATA)]
    args = {"prompt": "Plan.", "model_file": str(model), "data_file": str(data), "provider": "ollama"}

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=fake.env(), file_size_limit=2**20) as s:
            await s.initialize()
            failed = await s.call_tool("generate_tool", args)
            kept = model.read_text(), data.read_text(), sorted(p.name for p in tmp_path.iterdir())
            return failed, kept, await s.call_tool("generate_tool", args)

    failed, kept, written = asyncio.run(scenario())
    assert failed.isError
    assert f"the generated model cannot be written to {model}: File too large; {model} is unchanged" in \
        failed.content[0].text
    assert kept == ("// keep me\n" + PLAN_FIXED, PLAN_DATA, ["keep.dat", "keep.mod", "server.stderr", "server.stdout"])
    assert json.loads(text_of(written))["files_written"] is True
    assert model.read_text() == PLAN_FIXED + "\n" and data.read_text() == PLAN_DATA + "\n"


# --- the client configuration the README gives ------------------------------------------------

def print_config(module, layout):
    import subprocess

    proc = subprocess.run([sys.executable, "-m", module, "--print-config", layout], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def readme_configs():
    text = (Path(__file__).parent.parent / "README.md").read_text(encoding="utf-8")
    blocks = [b.split("```", 1)[0] for b in text.split("```json\n")[1:]]
    return [json.loads(b) for b in blocks if '"Vantel MCP"' in b]


def test_printed_configuration_starts_the_servers(tmp_path):
    editor, desktop = print_config("vantel.dunmere", "editor"), print_config("vantel.ashgrove", "desktop")
    assert print_config("vantel.ashgrove", "editor") == editor
    # The README shows the same, with a placeholder for the interpreter's absolute path.
    placeholder = "/absolute/path/to/vantel/.venv/bin/python"
    shown = [json.loads(json.dumps(c).replace(json.dumps(sys.executable)[1:-1], placeholder))
             for c in (editor, desktop)]
    assert readme_configs() == shown
    for config, key in ((editor, "servers"), (desktop, "mcpServers")):
        assert set(config[key]) == {"Vantel MCP", "Quillon MCP"}
        for entry in config[key].values():
            assert os.path.isabs(entry["command"]) and os.path.exists(entry["command"])

    # Started as a client would, from another directory, with nothing of this checkout's environment.
    entry = desktop["mcpServers"]["Vantel MCP"]
    env = {k: v for k, v in os.environ.items() if k in SANITIZER_VARS}

    async def scenario():
        params = StdioServerParameters(command=entry["command"], args=entry["args"], cwd=str(tmp_path), env=env)
        with open(tmp_path / "server.stderr", "w") as errlog:
            async with stdio_client(params, errlog=errlog) as (read, write):
                async with ClientSession(read, write) as session:
                    assert (await session.initialize()).serverInfo.name == "Vantel MCP"
                    return await session.call_tool("solve_files_tool", {"model_path": "plan.mod"})

    missing = asyncio.run(scenario())
    assert missing.isError
    assert f"no such file: {tmp_path / 'plan.mod'} (a relative path is resolved against the server's working " \
           f"directory, {tmp_path})" in missing.content[0].text
