"""The servers' functions as Python (vantel/_dunmere_functions.py,
vantel/_ashgrove_functions.py): what the servers publish, the forwarding of
each function to its native, and the load-time check of the tool tables."""
import asyncio
import inspect
import json
import subprocess
import sys
import typing
from pathlib import Path
from types import SimpleNamespace

import pytest

import vantel._ashgrove as a
import vantel._dunmere as d
from vantel import _ashgrove_functions, _dunmere_functions

REFERENCE = json.loads((Path(__file__).parent / "reference" / "mcp_servers.json").read_text(encoding="utf-8"))
SERVERS = [(d, _dunmere_functions), (a, _ashgrove_functions)]
# The functions whose work is Python in vantel._ashgrove_calls, not a native.
NOT_NATIVE = {"_run_coro_in_thread", "_generate_with_best_available_backend"}


def published(module):
    """What a server shows its clients and callers: the tools as listed, its own functions in order, its names."""
    keys = ["name", "title", "description", "inputSchema", "outputSchema"]
    tools = [{k: v for k, v in t.model_dump(mode="json").items() if k in keys}
             for t in asyncio.run(module.mcp.list_tools())]
    functions = [{"name": name, "signature": str(inspect.signature(value)), "doc": value.__doc__,
                  "qualname": value.__qualname__}
                 for name, value in vars(module).items()
                 if inspect.isfunction(value) and value.__module__ == module.__name__]
    return {"tools": tools, "functions": functions, "attributes": sorted(vars(module))}


@pytest.mark.parametrize("module", [d, a], ids=["dunmere", "ashgrove"])
def test_servers_publish_what_they_did_when_their_functions_were_built_in_cpp(module):
    # The reference was written from the build whose C++ compiled each function from text.
    expected = REFERENCE[module.__name__]
    got = published(module)
    assert got["tools"] == expected["tools"]
    # By name: a test that deletes and restores a function moves it to the end of the module's namespace.
    by_name = {f["name"]: f for f in got["functions"]}
    assert by_name == {f["name"]: f for f in expected["functions"]}
    # Running generated source in the module used to leave `__builtins__` behind.
    assert got["attributes"] == [n for n in expected["attributes"] if n != "__builtins__"]


@pytest.mark.parametrize("module", [d, a], ids=["dunmere", "ashgrove"])
def test_annotations_evaluate_to_the_servers_own_objects(module):
    for entry in REFERENCE[module.__name__]["functions"]:
        fn = getattr(module, entry["name"])
        evaluated = inspect.signature(fn, eval_str=True)
        texts = {p.name: p.annotation for p in inspect.signature(fn).parameters.values()}
        for p in evaluated.parameters.values():
            if texts[p.name] is not inspect.Parameter.empty:
                assert p.annotation == eval(texts[p.name], vars(module)), (entry["name"], p.name)
    # the same objects, not equal copies: a type variable is equal only to itself
    assert a._run_in_thread.__annotations__["return"] == "T"
    assert typing.get_type_hints(a._run_in_thread)["return"] is a.T


class Recorder:
    """Natives that record each call and answer with a marker of their own."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def native(*args):
            self.calls.append((name, args))
            return ("from", name)

        return native


def sentinel_call(fn):
    """Arguments for every parameter of fn, each a distinct object; the values as the native should get them."""
    args, kwargs, forwarded = [], {}, []
    for p in inspect.signature(fn).parameters.values():
        value = object()
        if p.kind is p.VAR_POSITIONAL:
            args.extend([value, "second"])
            forwarded.append((value, "second"))
        elif p.kind is p.VAR_KEYWORD:
            kwargs["extra"] = value
            forwarded.append({"extra": value})
        elif p.kind is p.KEYWORD_ONLY:
            kwargs[p.name] = value
            forwarded.append(value)
        else:
            args.append(value)
            forwarded.append(value)
    return args, kwargs, tuple(forwarded)


@pytest.mark.parametrize("server, functions", SERVERS, ids=["dunmere", "ashgrove"])
def test_each_function_hands_its_parameters_in_order_to_the_native_of_its_name(server, functions):
    fns = functions.functions(natives := Recorder(), server)
    names = [f.__name__ for f in fns]
    assert names == [f["name"] for f in REFERENCE[server.__name__]["functions"]]
    for fn in fns:
        if fn.__name__ in NOT_NATIVE:
            continue
        natives.calls.clear()
        args, kwargs, forwarded = sentinel_call(fn)
        assert fn(*args, **kwargs) == ("from", fn.__name__)
        assert natives.calls == [(fn.__name__, forwarded)]


def test_defaults_are_the_servers_constants_when_the_functions_are_made():
    server = SimpleNamespace(DEFAULT_SOLVER="gurobi", DEFAULT_PROVIDER="ollama")
    natives = Recorder()
    dunmere = {f.__name__: f for f in _dunmere_functions.functions(natives, server)}
    ashgrove = {f.__name__: f for f in _ashgrove_functions.functions(natives, server)}
    server.DEFAULT_SOLVER = server.DEFAULT_PROVIDER = "changed later"
    dunmere["solve_files_tool"]("m.mod")
    dunmere["_compile_to_python"]("text")
    ashgrove["list_models"]()
    ashgrove["insight_tool"]("p")
    ashgrove["generate_tool"]("p", "m.mod", "d.dat")
    assert natives.calls == [
        ("solve_files_tool", ("m.mod", None, "gurobi")),
        ("_compile_to_python", ("text", None, "gurobi")),
        ("list_models", ("ollama", None)),
        ("insight_tool", ("p", None, None, 5, "gurobi")),
        ("generate_tool", ("p", "m.mod", "d.dat", None, None, 5)),
    ]


def test_coroutine_functions_hand_over_with_the_server_and_its_natives():
    seen = []

    def run_in_thread(func):
        seen.append("worker")
        return func()

    async def answer():
        return 42

    def backend(*args):
        seen.append(args[:6])
        return {"road": "sync"}

    server = SimpleNamespace(DEFAULT_SOLVER="highs", DEFAULT_PROVIDER="openai", _run_in_thread=run_in_thread)
    natives = SimpleNamespace(_generate_backend=backend)
    fns = {f.__name__: f for f in _ashgrove_functions.functions(natives, server)}
    assert fns["_run_coro_in_thread"](answer) == 42
    out = fns["_generate_with_best_available_backend"]("p", "m.mod", "d.dat", iterations=2, provider="google")
    assert out == {"road": "sync"}
    assert seen == ["worker", ("p", "m.mod", "d.dat", 2, None, "google")]


def test_descriptions_survive_optimised_runs():
    # -OO drops docstrings and 3.13 strips their indentation; the descriptions are assigned instead.
    code = ("import vantel._dunmere as d, vantel._ashgrove as a\n"
            "print(repr(d.solve_files_tool.__doc__)); print(repr(a.list_providers.__doc__))")
    out = subprocess.run([sys.executable, "-OO", "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    docs = {f["name"]: f["doc"] for m in REFERENCE.values() for f in m["functions"]}
    assert out.stdout.splitlines() == [repr(docs["solve_files_tool"]), repr(docs["list_providers"])]


@pytest.mark.parametrize("change, message", [
    ("[f for f in fns if f.__name__ != 'solve_files_tool']",
     "tool solve_files_tool has no function in vantel._dunmere_functions"),
    # a parameter renamed in Python but not in the table
    ("[rename(f) if f.__name__ == 'export_py_strings_tool' else f for f in fns]",
     "tool export_py_strings_tool: parameter model has no description"),
    # a parameter the table describes is gone from the signature
    ("[drop_solver(f) if f.__name__ == 'solve_strings_tool' else f for f in fns]",
     "tool solve_strings_tool: a description names no parameter"),
], ids=["tool without function", "parameter without description", "description without parameter"])
def test_a_tool_table_that_disagrees_with_the_functions_stops_the_load(change, message):
    code = f"""
import vantel._dunmere_functions as source
made = source.functions

def rename(f):
    def export_py_strings_tool(model: str, data_text=None, solver: str = "highs") -> str: ...
    return export_py_strings_tool

def drop_solver(f):
    def solve_strings_tool(model_text: str, data_text=None) -> dict: ...
    return solve_strings_tool

def functions(natives, server):
    fns = made(natives, server)
    return {change}

source.functions = functions
import vantel._dunmere
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode != 0
    assert f"RuntimeError: {message}" in out.stderr, out.stderr
