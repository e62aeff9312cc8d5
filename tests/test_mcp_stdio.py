"""Both servers driven over standard input and output by the MCP SDK's own client.

The server runs as `python -m vantel.dunmere` (or `vantel.ashgrove`) behind a
`tee`, so the test sees every byte the server wrote on its standard output
and can check that all of it is protocol.
"""
import asyncio
import json
import os
import shutil
import sys
from contextlib import asynccontextmanager
from pathlib import Path

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.server.fastmcp import FastMCP

import vantel._ashgrove as ashgrove
import vantel._dunmere as dunmere

from genai_fake_provider import PLAN_BROKEN, PLAN_DATA, PLAN_FIXED, PLAN_OPTIMUM, FakeProvider, reply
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
        server.tool()(namespace[tool.name])
    return {t.name: (t.inputSchema, t.outputSchema) for t in await server.list_tools()}


@asynccontextmanager
async def connect(module, tmp_path, env=None):
    """A client session with `python -m module`; yields (session, stdout log path)."""
    stdout_log, stderr_log = tmp_path / "server.stdout", tmp_path / "server.stderr"
    # The client passes only a few safe variables on; a sanitizer build needs its runtime settings too.
    env = {**{k: v for k, v in os.environ.items() if k in SANITIZER_VARS}, **(env or {})}
    params = StdioServerParameters(command="sh", args=["-c", '"$0" -m "$1" | tee "$2"', sys.executable, module,
                                                       str(stdout_log)], env=env)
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

            broken = await s.call_tool("solve_strings_tool", {"model_text": "dvar float x;\nminimize x;\n"
                                                                            "subject to { y >= 1; }"})
            assert broken.isError and "Semantic Error (Line 3): Undeclared symbol 'y'" in broken.content[0].text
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
