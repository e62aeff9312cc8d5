"""The "Vantel MCP" server module, called in process."""
import asyncio
import inspect
import itertools
import json
import os
from pathlib import Path

import pytest

import vantel._ashgrove as a
import vantel._dunmere as d

HERE = Path(__file__).parent
MODELS = HERE / "models"
EXAMPLES = HERE.parent / "examples"
EXPECTED = json.loads((MODELS / "expected.json").read_text())

TOOLS = ["read_vantel_grammar_tool", "solve_files_tool", "export_py_files_tool", "solve_strings_tool",
         "export_py_strings_tool"]

# min x + 2y  s.t.  x + y >= 3, y >= 1: y costs more, so y stays at 1 and x = 2, objective 4.
SMALL_MODEL = "dvar float+ x;\ndvar float+ y;\nminimize x + 2 * y;\nsubject to {\n  x + y >= 3;\n  y >= 1;\n}\n"
SMALL_OPTIMUM = 4.0


def fellmark_available():
    try:
        import vantel.fellmark  # noqa: F401
    except ImportError:
        return False
    return True


needs_gurobi_generator = pytest.mark.skipif(not fellmark_available(),
                                            reason="vantel.fellmark (the Gurobi generator) is not built")


def tool_names(server):
    return [t.name for t in asyncio.run(server.list_tools())]


# --- the module -----------------------------------------------------------------------

def test_module_set_up():
    assert tool_names(d.mcp) == TOOLS
    assert d.mcp.name == "Vantel MCP"
    assert (d.DEFAULT_SOLVER, d.DEFAULT_PROVIDER, d.DEFAULT_MODEL) == ("highs", "openai", "gpt-5")
    assert type(d.METHODS) is list and len(d.METHODS) == 7
    assert d.METHODS[0] == ("Morvane", "vantel_generative") and d.METHODS[4] == ("KUVO", "vantel_kuvo")
    assert not hasattr(d, "__all__") and not hasattr(d, "_vantel_define")
    for name in ["_read_text", "_normalize_solver", "_solve_backend", "_compile_to_python", "solve_from_files",
                 "solve_from_strings", "export_py_from_files", "export_py_from_strings", "read_vantel_grammar",
                 *TOOLS]:
        fn = getattr(d, name)
        assert inspect.isfunction(fn) and fn.__module__ == "vantel._dunmere" and fn.__qualname__ == name


def test_module_doc_holds_the_client_configuration():
    lines = d.__doc__.split("\n")
    assert len(lines) == 21 and lines[0] == "FastMCP server exposing Vantel solver functionality as MCP tools."
    assert lines[20] == "" and lines[15] == '      "args": ["-m", "vantel.dunmere"]'
    config = json.loads("\n".join(lines[10:20]))
    assert config == {"servers": {"Vantel MCP": {"type": "stdio", "command": "${workspaceFolder}/venv/bin/python",
                                                 "args": ["-m", "vantel.dunmere"]}}, "inputs": []}


@pytest.mark.parametrize("name, first_line, lines", [
    ("read_vantel_grammar_tool", "MCP tool returning the Vantel grammar as a string.", 1),
    ("solve_files_tool", "Solve an optimization model from `.mod` and optional `.dat` files.", 12),
    ("export_py_files_tool", "Compile an OPL model (and optional data) to Python source.", 19),
    ("solve_strings_tool", "Solve an OPL model and optional data provided as strings.", 13),
    ("export_py_strings_tool", "Compile OPL model and optional data provided as strings to Python.", 17),
])
def test_tool_descriptions_keep_their_indentation(name, first_line, lines):
    [tool] = [t for t in asyncio.run(d.mcp.list_tools()) if t.name == name]
    assert tool.description == getattr(d, name).__doc__
    text = tool.description.split("\n")
    assert text[0] == first_line and len(text) == lines
    if lines > 1:
        # The interpreter's docstring clean-up would drop these blanks.
        assert text[-1] == "    " and "    Args:" in text and "    Returns:" in text


@pytest.mark.parametrize("name, params, ret", [
    ("_read_text", [("path", "Path", inspect.Parameter.empty)], "str"),
    ("_normalize_solver", [("solver", "Optional[str]", inspect.Parameter.empty)], "str"),
    ("_compile_to_python", [("model_text", "str", inspect.Parameter.empty), ("data_text", "Optional[str]", None),
                            ("solver", "str", "highs")], "str"),
    ("solve_from_files", [("model_path", "PathLike", inspect.Parameter.empty),
                          ("data_path", "Optional[PathLike]", None), ("solver", "str", "highs")], "dict"),
    ("read_vantel_grammar", [], "str"),
    ("solve_files_tool", [("model_path", "str", inspect.Parameter.empty), ("data_path", "Optional[str]", None),
                          ("solver", "str", "highs")], "dict"),
    ("export_py_strings_tool", [("model_text", "str", inspect.Parameter.empty),
                                ("data_text", "Optional[str]", None), ("solver", "str", "highs")], "str"),
])
def test_signatures(name, params, ret):
    sig = inspect.signature(getattr(d, name))
    assert [(p.name, p.annotation, p.default) for p in sig.parameters.values()] == params
    assert sig.return_annotation == ret
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    # The texts evaluate in the module, as the framework evaluates them.
    inspect.signature(getattr(d, name), eval_str=True)


def test_defaults_are_fixed_when_the_module_loads(monkeypatch):
    monkeypatch.setattr(d, "DEFAULT_SOLVER", "gurobi")
    seen = []
    monkeypatch.setattr(d, "solve_from_strings", lambda *a: seen.append(a) or {})
    d.solve_strings_tool("model")
    assert seen == [("model", None, "highs")]


# --- solver names ------------------------------------------------------------------------

@pytest.mark.parametrize("module", [d, a], ids=["dunmere", "ashgrove"])
@pytest.mark.parametrize("solver, compiler_name, backend", [
    (None, "scipy", "scipy"),
    ("", "scipy", "scipy"),
    ("highs", "scipy", "scipy"),
    (" HIGHS ", "scipy", "scipy"),
    ("Scipy", "scipy", "scipy"),
    ("GUROBI", "gurobi", "gurobi"),
    ("gurobi\n", "gurobi", "gurobi"),
    (" CPLEX ", "cplex", "scipy"),
    ("  ", "", "scipy"),
    ("gu robi", "gu robi", "scipy"),
    ("\u2003Gurobi\u00a0", "gurobi", "gurobi"),
])
def test_solver_names(module, solver, compiler_name, backend):
    assert module._normalize_solver(solver) == compiler_name
    assert module._solve_backend(solver) == backend


def test_solve_backend_uses_the_module_normalizer(monkeypatch):
    monkeypatch.setattr(d, "_normalize_solver", lambda s: "gurobi")
    assert d._solve_backend("anything") == "gurobi"


# --- argument and result checks ------------------------------------------------------------

class Text(str):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda: d.solve_files_tool("m.mod", None, None), "Argument 'solver' has incorrect type (expected str, got NoneType)"),
    (lambda: d.solve_files_tool(Path("m.mod")), "Argument 'model_path' has incorrect type (expected str, got PosixPath)"),
    (lambda: d.solve_strings_tool(Text("x")), "Argument 'model_text' has incorrect type (expected str, got Text)"),
    (lambda: d.export_py_strings_tool("x", 3), "Argument 'data_text' has incorrect type (expected str, got int)"),
    (lambda: d.export_py_files_tool("m.mod", b"d.dat"), "Argument 'data_path' has incorrect type (expected str, got bytes)"),
    (lambda: d._normalize_solver(1.5), "Argument 'solver' has incorrect type (expected str, got float)"),
    (lambda: d.solve_from_files("m.mod", None, None), "Argument 'solver' has incorrect type (expected str, got NoneType)"),
    (lambda: d.solve_from_strings(None), "Argument 'model_text' has incorrect type (expected str, got NoneType)"),
    (lambda: d._compile_to_python("x", None, None), "Argument 'solver' has incorrect type (expected str, got NoneType)"),
])
def test_wrong_argument_types(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("call", [
    lambda: d.read_vantel_grammar_tool(1),
    lambda: d.solve_files_tool(),
    lambda: d.solve_strings_tool("m", None, "highs", "extra"),
    lambda: d.export_py_strings_tool("m", solverr="highs"),
])
def test_wrong_argument_counts(call):
    with pytest.raises(TypeError):
        call()


def test_tools_pass_arguments_unchanged(monkeypatch):
    seen = []
    for op in ["solve_from_files", "solve_from_strings", "export_py_from_files", "export_py_from_strings"]:
        monkeypatch.setattr(d, op, lambda *a, op=op: seen.append((op, a)) or ({} if "solve" in op else "code"))
    d.solve_files_tool("m.mod")
    d.solve_strings_tool("text", "", " GUROBI ")
    d.export_py_files_tool(model_path="m.mod", data_path="d.dat", solver="x")
    d.export_py_strings_tool("text")
    assert seen == [("solve_from_files", ("m.mod", None, "highs")), ("solve_from_strings", ("text", "", " GUROBI ")),
                    ("export_py_from_files", ("m.mod", "d.dat", "x")), ("export_py_from_strings", ("text", None, "highs"))]


@pytest.mark.parametrize("returned, message", [([], "Expected dict, got list"), (["x"], "Expected dict, got list"),
                                               ("OPTIMAL", "Expected dict, got str")])
def test_solve_result_must_be_a_dict(monkeypatch, tmp_path, returned, message):
    (tmp_path / "m.mod").write_text("dvar float x;")
    monkeypatch.setattr(d, "solve", lambda *a, **k: returned)
    with pytest.raises(TypeError, match=f"^{message}$"):
        d.solve_files_tool(str(tmp_path / "m.mod"))
    # The strings road says the same (the error of native code leaves its temporary directory cleanly).
    with pytest.raises(TypeError, match=f"^{message}$"):
        d.solve_strings_tool("dvar float x;")


def test_the_strings_road_solves_through_solve_from_files(monkeypatch):
    seen = []
    monkeypatch.setattr(d, "solve_from_files", lambda *a, **k: seen.append((a, k)) or {"status": "OPTIMAL"})
    assert d.solve_from_strings("not even OPL", None, "gurobi") == {"status": "OPTIMAL"}
    [((model_file, data_file), kwargs)] = seen
    assert model_file.name == "model.mod" and data_file is None and kwargs == {"solver": "gurobi"}
    monkeypatch.delattr(d, "solve_from_files")
    with pytest.raises(NameError, match="^name 'solve_from_files' is not defined$"):
        d.solve_from_strings("dvar float x;", None, "highs")


# --- operations ----------------------------------------------------------------------------

@pytest.fixture
def solve_calls(monkeypatch):
    calls = []

    def fake_solve(model_path, data_path, solver, *, model_text, data_text, **names):
        # The texts checked come with the paths: a path is never opened again.
        calls.append({"model": model_path, "data": data_path, "solver": solver, "names": names,
                      "files": sorted(p.name for p in Path(model_path).parent.iterdir()),
                      "model_text": model_text, "data_text": data_text})
        return {"status": "OPTIMAL"}

    monkeypatch.setattr(d, "solve", fake_solve)
    return calls


def test_a_solve_of_the_plain_signature_is_called_with_paths_alone(monkeypatch, tmp_path):
    # solve(model_path, data_path, solver=...) put in the package's place: the server passed it the texts
    # and names only the package's solve takes, and the call failed with TypeError
    seen = []

    def plain_solve(model_path, data_path, solver="scipy"):
        seen.append((model_path, data_path, solver, Path(model_path).read_text(encoding="utf-8")))
        return {"status": "OPTIMAL"}

    monkeypatch.setattr(d, "solve", plain_solve)
    assert d.solve_strings_tool("dvar float x;", "n = 1;", "Gurobi") == {"status": "OPTIMAL"}
    (tmp_path / "m.mod").write_text("dvar float y;", encoding="utf-8")
    assert d.solve_files_tool(str(tmp_path / "m.mod"), None, "highs") == {"status": "OPTIMAL"}
    [(model, data, solver, text), (model2, data2, solver2, text2)] = seen
    assert (Path(model).name, Path(data).name, solver, text) == ("model.mod", "data.dat", "gurobi", "dvar float x;")
    assert (model2, data2, solver2, text2) == (str(tmp_path / "m.mod"), None, "scipy", "dvar float y;")


@pytest.mark.parametrize("data_text, files, data_seen", [
    (None, ["model.mod"], None),
    ("", ["data.dat", "model.mod"], ""),
    ("n = 1;", ["data.dat", "model.mod"], "n = 1;"),
])
def test_solve_from_strings_writes_and_removes_its_directory(solve_calls, data_text, files, data_seen):
    assert d.solve_from_strings("model text", data_text, " Gurobi ") == {"status": "OPTIMAL"}
    [call] = solve_calls
    assert call["files"] == files and call["data_text"] == data_seen and call["solver"] == "gurobi"
    assert call["model_text"] == "model text"
    # the client's texts are named as texts in errors, not by the temporary files
    assert call["names"] == {"model_name": "model text", "data_name": "data text"}
    assert (call["data"] is None) == (data_text is None)
    assert not Path(call["model"]).parent.exists()


def test_solve_from_strings_removes_its_directory_on_failure(monkeypatch):
    seen = []

    def failing(model_path, data_path, solver, **names):
        seen.append(Path(model_path).parent)
        raise RuntimeError("solver crashed")

    monkeypatch.setattr(d, "solve", failing)
    with pytest.raises(RuntimeError, match="solver crashed"):
        d.solve_from_strings("model", "data")
    assert seen and not seen[0].exists()


def test_solve_from_files_paths(solve_calls, tmp_path):
    (tmp_path / "m.mod").write_text("dvar float x;")
    (tmp_path / "d.dat").write_text("n = 1;")
    d.solve_from_files(str(tmp_path) + "//m.mod", "", "highs")
    d.solve_from_files(tmp_path / "m.mod", str(tmp_path / "d.dat"), "cplex")
    first, second = solve_calls
    assert first["model"] == str(tmp_path / "m.mod") and first["data"] is None and first["solver"] == "scipy"
    assert second["data"] == str(tmp_path / "d.dat") and second["solver"] == "scipy"
    assert (first["model_text"], first["data_text"], second["data_text"]) == ("dvar float x;", None, "n = 1;")


@pytest.mark.parametrize("call", [
    lambda p: d.solve_files_tool(str(p)),
    lambda p: d.export_py_files_tool(str(p)),
    lambda p: d.solve_files_tool(str(p / "m.mod"), str(p)),
    lambda p: d.export_py_files_tool(str(p / "m.mod"), str(p)),
])
def test_path_that_is_not_a_regular_file(solve_calls, tmp_path, call):
    (tmp_path / "m.mod").write_text(SMALL_MODEL)
    with pytest.raises(ValueError, match=r"(model|data)_path is not a regular file: "):
        call(tmp_path)
    assert solve_calls == []


def test_device_is_refused_before_reading(solve_calls):
    if not os.path.exists("/dev/zero"):
        pytest.skip("no /dev/zero")
    with pytest.raises(ValueError, match="model_path is not a regular file: /dev/zero"):
        d.export_py_files_tool("/dev/zero")


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        d.export_py_files_tool(str(tmp_path / "missing.mod"))


class FakeCompiler:
    result = None
    calls = []

    def compile_model(self, model_text, data_text, solver):
        FakeCompiler.calls.append((model_text, data_text, solver))
        return FakeCompiler.result


@pytest.mark.parametrize("result, outcome", [
    (("ast", "code", "data"), "code"),
    (["ast", "code", "data"], "code"),
    (iter(["a", "code", "c"]), "code"),
    (("a", "b"), "need more than 2 values to unpack"),
    (("a",), "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
    (("a", "b", "c", "d"), "too many values to unpack (expected 3)"),
    (("a", 5, "c"), "Expected str, got int"),
])
def test_compile_result_unpacking(monkeypatch, result, outcome):
    FakeCompiler.result, FakeCompiler.calls = result, []
    monkeypatch.setattr(d, "OPLCompiler", FakeCompiler)
    if outcome == "code":
        assert d.export_py_strings_tool("model", "", " HIGHS ") == "code"
        assert FakeCompiler.calls == [("model", "", "scipy")]
    else:
        with pytest.raises((ValueError, TypeError)) as info:
            d.export_py_strings_tool("model")
        assert str(info.value) == outcome


def test_export_from_files_reads_both(monkeypatch, tmp_path):
    FakeCompiler.result, FakeCompiler.calls = ("a", "code", "c"), []
    monkeypatch.setattr(d, "OPLCompiler", FakeCompiler)
    model, data = "dvar float x; // m\u00e9", "n = 1;"
    (tmp_path / "m.mod").write_text(model, encoding="utf-8")
    (tmp_path / "d.dat").write_text(data, encoding="utf-8")
    d.export_py_files_tool(str(tmp_path / "m.mod"), str(tmp_path / "d.dat"), "GUROBI")
    d.export_py_files_tool(str(tmp_path / "m.mod"), "")
    assert FakeCompiler.calls == [(model, data, "gurobi"), (model, None, "scipy")]


def test_grammar():
    text = (Path(d.__file__).parent / "grammars" / "Vantel grammar.md").read_text(encoding="utf-8")
    assert d.read_vantel_grammar_tool() == text and text.startswith("# Vantel grammar")


# --- end to end ---------------------------------------------------------------------------

def test_solve_strings(capsys):
    result = d.solve_strings_tool(SMALL_MODEL)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(SMALL_OPTIMUM)
    assert result["solution"]["x"] == pytest.approx(2) and result["solution"]["y"] == pytest.approx(1)
    # The program's progress lines went to standard error, not standard output.
    out, err = capsys.readouterr()
    assert out == "" and "Objective value" in err


@pytest.mark.parametrize("name", ["lp_production", "milp_knapsack", "tuple_fields", "infeasible", "unbounded"])
def test_solve_fixture_files(name):
    data = MODELS / f"{name}.dat"
    result = d.solve_files_tool(str(MODELS / f"{name}.mod"), str(data) if data.exists() else None)
    expected = EXPECTED[name]
    assert result["status"] == expected["status"]
    if expected["objective"] is not None:
        assert result["objective_value"] == pytest.approx(expected["objective"])


def test_solve_knapsack_example_against_enumeration():
    values, weights, capacity = [60, 100, 120, 80, 30, 70], [10, 20, 30, 15, 5, 12], 50
    best = max(sum(v for v, p in zip(values, pick) if p)
               for pick in itertools.product([0, 1], repeat=6)
               if sum(w for w, p in zip(weights, pick) if p) <= capacity)
    result = d.solve_files_tool(str(EXAMPLES / "knapsack.mod"), str(EXAMPLES / "knapsack.dat"), "HiGHS")
    assert result["objective_value"] == pytest.approx(best)
    program = d.export_py_files_tool(str(EXAMPLES / "knapsack.mod"), str(EXAMPLES / "knapsack.dat"))
    assert run_program(program, "scipy_output")["objective_value"] == pytest.approx(best)


def run_program(code, key):
    namespace = {"results_container": {}}
    exec(compile(code, "<exported>", "exec"), namespace)
    return namespace["results_container"][key]


def test_export_scipy_program_runs():
    code = d.export_py_strings_tool(SMALL_MODEL, None, "highs")
    result = run_program(code, "scipy_output")
    assert result["objective_value"] == pytest.approx(SMALL_OPTIMUM)


@needs_gurobi_generator
def test_export_gurobi_program_runs():
    pytest.importorskip("gurobipy")
    code = d.export_py_strings_tool(SMALL_MODEL, None, " Gurobi ")
    assert "gurobipy" in code
    result = run_program(code, "gurobi_output")
    assert result["objective_value"] == pytest.approx(SMALL_OPTIMUM)


@needs_gurobi_generator
def test_solve_with_gurobi():
    pytest.importorskip("gurobipy")
    result = d.solve_strings_tool(SMALL_MODEL, None, "gurobi")
    assert result["objective_value"] == pytest.approx(SMALL_OPTIMUM)


def test_semantic_error_reaches_the_caller():
    from vantel import SemanticError

    with pytest.raises(SemanticError, match=r"Line 3"):
        d.solve_strings_tool("dvar float x;\nminimize x;\nsubject to { y >= 1; }")


# --- loading --------------------------------------------------------------------------------

def run_python(code):
    import subprocess
    import sys
    import textwrap

    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("name", ["vantel._dunmere", "vantel._ashgrove"])
def test_loading_rules(name):
    proc = run_python(f"""
        import importlib, sys
        first = importlib.import_module({name!r})
        assert first.mcp._mcp_server is not None
        del sys.modules[{name!r}]
        try:
            importlib.import_module({name!r})
        except RuntimeError as e:
            print("RuntimeError:", e)
    """)
    assert proc.returncode == 0, proc.stderr
    short = name.rsplit(".", 1)[1]
    assert f"Module '{short}' has already been imported. Re-initialisation is not supported." in proc.stdout


@pytest.mark.parametrize("name", ["vantel._dunmere", "vantel._ashgrove"])
def test_loading_fails_without_the_framework(name):
    proc = run_python(f"""
        import sys
        sys.modules["mcp.server.fastmcp"] = None
        try:
            import {name}
        except ImportError as e:
            print("ImportError")
        print({name!r} in sys.modules)
    """)
    assert proc.stdout.split() == ["ImportError", "False"], proc.stderr


# --- files named by a client ---------------------------------------------------------------

# A file named by a client is passed on only when it parses as what it claims to be: a
# first word that could open OPL is not enough, and a file of comments only holds nothing.
NOT_OPL = [
    "",
    "// only a comment",
    "/* never closed",
    "using CP;",  # OPL the compiler refuses by name
    "AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW",
    "root:x:0:0:root:/root:/bin/bash",
    "-----BEGIN OPENSSH PRIVATE KEY-----",
    "123",
    "#!/bin/sh\necho",
    "OPENAI_API_KEY=sk-abc0123456789\n",  # a .env file
    "//registry.npmjs.org/:_authToken=npm_abc0123456789\n",  # an .npmrc: one comment line to OPL
    "int main(void) { return 0; }\n",  # C
    "using System;\nclass Program { static void Main() { } }\n",  # C#
    "float f(float x) { return x; }\n",
]


@pytest.mark.parametrize("text, accepted", [
    ("dvar float x;\nminimize x;", True),
    ("  // a comment\n/* a block\ncomment */ int n = 3;", True),
    ("\ufeffminimize 0;", True),
    ("{string} Cities = ...;", True),
    ("tuple Arc { int a; }", True),
    ("n = 3;", False),  # data, not a model
    *[(text, False) for text in NOT_OPL],
])
def test_a_model_file_is_passed_on_only_when_it_parses(monkeypatch, tmp_path, text, accepted):
    FakeCompiler.result, FakeCompiler.calls = ("a", "code", "c"), []
    monkeypatch.setattr(d, "OPLCompiler", FakeCompiler)
    path = tmp_path / "m.mod"
    path.write_text(text, encoding="utf-8")
    if accepted:
        assert d.export_py_files_tool(str(path)) == "code" and FakeCompiler.calls[0][0] == text
    else:
        with pytest.raises(Exception) as info:
            d.export_py_files_tool(str(path))
        assert getattr(info.value, "refused_content", False) and FakeCompiler.calls == []


@pytest.mark.parametrize("text, accepted", [
    ("n = 3;", True),
    ("// costs\nn=3;", True),
    ("", True),
    (" \n\t", True),
    ('SheetConnection sheet("plan.xlsx");', False),  # refused by the reader, by name
    ("ghp_Zq8Xw7Vu6Ts5Rq4Po3Nm2Lk1Ji0HgFeDcBa98\nn = 3;", False),
    ("n == 3;", False),
    ("dvar float x;", False),  # a model, not data
    ("{1, 2}", False),
    *[(text, False) for text in NOT_OPL if text.strip()],
])
def test_a_data_file_is_passed_on_only_when_it_parses(solve_calls, tmp_path, text, accepted):
    (tmp_path / "m.mod").write_text(SMALL_MODEL)
    path = tmp_path / "d.dat"
    path.write_text(text, encoding="utf-8")
    if accepted:
        d.solve_files_tool(str(tmp_path / "m.mod"), str(path))
        assert solve_calls[0]["data_text"] == text
    else:
        with pytest.raises(Exception) as info:
            d.solve_files_tool(str(tmp_path / "m.mod"), str(path))
        assert solve_calls == []
        comments_only = text.strip().startswith("//") and "\n" not in text.strip()
        if comments_only:
            assert str(info.value) == f"data_path: {path} is not an OPL data file (it holds no data item such as n = 3;)"
        else:
            assert info.value.refused_content


@pytest.mark.parametrize("path", ["/proc/self/environ", "/proc/self/status", "/sys/kernel/mm/transparent_hugepage/enabled"])
def test_kernel_files_are_refused(solve_calls, path):
    if not os.path.exists(path):
        pytest.skip(f"no {path} here")
    with pytest.raises(ValueError, match="model_path is not a regular file"):
        d.solve_files_tool(path)
    assert solve_calls == []


def test_oversized_file_is_refused_before_it_is_read(solve_calls, tmp_path):
    path = tmp_path / "m.mod"
    path.write_text("dvar float x;\n")
    with open(path, "r+b") as f:
        f.truncate(64 * 2**20 + 1)  # sparse
    for call in (d.solve_files_tool, d.export_py_files_tool):
        with pytest.raises(ValueError, match="model_path is larger than the limit of 64 MB"):
            call(str(path))
    assert solve_calls == []
    # At the limit, a model padded with blanks: read and passed on.
    path.write_bytes(b"dvar float x;" + b" " * (64 * 2**20 - len("dvar float x;")))
    d.solve_files_tool(str(path))
    assert len(solve_calls) == 1


def test_fifo_is_refused_without_blocking(solve_calls, tmp_path):
    if not hasattr(os, "mkfifo"):
        pytest.skip("no FIFOs here")
    os.mkfifo(tmp_path / "pipe.mod")
    with pytest.raises(ValueError, match="model_path is not a regular file"):
        d.solve_files_tool(str(tmp_path / "pipe.mod"))


def test_export_names_a_file_that_is_not_utf8(tmp_path):
    from vantel import SemanticError

    path = tmp_path / "model-with-a-rather-long-name.mod"
    path.write_bytes(b"int n = 3;\n// caf\xe9\n")
    with pytest.raises(SemanticError, match=r"model file .*model-with-a-rather-long-name\.mod.* line 2, column 7"):
        d.export_py_files_tool(str(path))


# --- tool calls through the framework ---------------------------------------------------------

def content_of(result):
    """The content blocks of what FastMCP's call_tool gives: the server's tools hand it their reply made
    (a CallToolResult, made in the call's thread), which it passes on as it is."""
    from mcp.types import CallToolResult

    return result.content if isinstance(result, CallToolResult) else result


def call(server, tool, arguments):
    return content_of(asyncio.run(server.call_tool(tool, arguments)))


def test_calls_overlap(monkeypatch):
    import threading

    first_waiting, second_done = threading.Event(), threading.Event()

    def solve(model_text, data_text, solver):
        if model_text == "first":
            first_waiting.set()
            # Only ends once the second call, made after it, has ended.
            assert second_done.wait(10), "the second call was not served while the first ran"
        return {"status": model_text}

    monkeypatch.setattr(d, "solve_from_strings", solve)

    async def both():
        first = asyncio.create_task(d.mcp.call_tool("solve_strings_tool", {"model_text": "first"}))
        await asyncio.to_thread(first_waiting.wait, 10)
        second = await d.mcp.call_tool("solve_strings_tool", {"model_text": "second"})
        second_done.set()
        return content_of(await first), content_of(second)

    first, second = asyncio.run(both())
    assert json.loads(first[0].text) == {"status": "first"} and json.loads(second[0].text) == {"status": "second"}


def test_a_call_whose_thread_cannot_start_fails_and_the_next_is_served(monkeypatch):
    """The system's limit on threads reached: the call is answered with the error, not left waiting, and
    the server's thread starter goes on starting the next calls' threads."""
    import threading

    from mcp.server.fastmcp.exceptions import ToolError

    real = threading.Thread.start

    def start(self):
        if self.name.startswith("vantel tool"):
            raise RuntimeError("can't start new thread")
        return real(self)

    monkeypatch.setattr(threading.Thread, "start", start)
    with pytest.raises(ToolError, match="can't start new thread"):
        asyncio.run(asyncio.wait_for(d.mcp.call_tool("read_vantel_grammar_tool", {}), 10))
    monkeypatch.undo()
    assert content_of(asyncio.run(asyncio.wait_for(d.mcp.call_tool("read_vantel_grammar_tool", {}), 10)))


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(3), StopIteration()])
def test_a_tool_that_raises_an_interrupt_leaves_the_server_running(monkeypatch, raised):
    from mcp.server.fastmcp.exceptions import ToolError

    def fail(*args):
        raise raised

    monkeypatch.setattr(d, "export_py_from_strings", fail)
    with pytest.raises(ToolError, match=f"Error executing tool export_py_strings_tool: {type(raised).__name__}"):
        call(d.mcp, "export_py_strings_tool", {"model_text": "x"})
    monkeypatch.undo()
    [program] = call(d.mcp, "export_py_strings_tool", {"model_text": SMALL_MODEL})  # text only, once
    assert "results_container" in program.text


@pytest.mark.parametrize("raised, text", [
    (MemoryError(), "out of memory: the server could not get the memory this call needed"),
    (ValueError(), "ValueError (without a message)"),
])
def test_an_error_without_a_message_still_says_what_happened(monkeypatch, raised, text):
    from mcp.server.fastmcp.exceptions import ToolError

    def fail(*args):
        raise raised

    monkeypatch.setattr(d, "export_py_from_strings", fail)
    with pytest.raises(ToolError) as info:
        call(d.mcp, "export_py_strings_tool", {"model_text": "x"})
    assert str(info.value) == f"Error executing tool export_py_strings_tool: {text}"


def test_an_error_about_refused_content_shows_no_quote_but_the_clients_own(monkeypatch, tmp_path):
    from mcp.server.fastmcp.exceptions import ToolError

    path = str(tmp_path / "m.mod")

    def fail(*args):
        # Should a reader's error ever quote a refused file, the server shows none of it.
        error = ValueError(f"{path!r}: near 'Tr0ub' and \"s3cr3t pass phrase\"")
        error.refused_content = True
        raise error

    monkeypatch.setattr(d, "export_py_from_files", fail)
    with pytest.raises(ToolError) as info:
        call(d.mcp, "export_py_files_tool", {"model_path": path})
    assert str(info.value).endswith(f"{path!r}: near '...' and \"...\"")


def test_the_clients_own_words_are_quoted_whole_up_to_a_cap():
    from mcp.server.fastmcp.exceptions import ToolError

    name = "transportation_cost_per_unit_north"
    with pytest.raises(ToolError) as info:
        call(d.mcp, "solve_strings_tool", {"model_text": f"int {name} = ...;\ndvar float+ x;\nminimize x;"})
    # Named whole in the message and in the hint, which can then be followed.
    assert f"'{name}'" in str(info.value) and f"'{name} = ...;'" in str(info.value)
    long_name = "n" * 100
    with pytest.raises(ToolError) as info:
        call(d.mcp, "solve_strings_tool", {"model_text": f"int n = 3;\n{long_name} n2;\n"})
    assert f"'{'n' * 80}...'" in str(info.value) and long_name not in str(info.value)


def test_a_cancelled_call_returns_at_once_and_its_late_result_is_dropped(monkeypatch):
    import threading

    release, finished = threading.Event(), threading.Event()

    def solve(*args):
        release.wait(10)
        finished.set()
        return {"status": "late"}

    monkeypatch.setattr(d, "solve_from_strings", solve)

    async def scenario():
        loop_errors = []
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: loop_errors.append(context))
        task = asyncio.create_task(d.mcp.call_tool("solve_strings_tool", {"model_text": "m"}))
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 2)  # does not wait for the tool
        release.set()
        await asyncio.to_thread(finished.wait, 10)
        await asyncio.sleep(0.1)  # the late result reaches the loop, which drops it
        later = await d.mcp.call_tool("export_py_strings_tool", {"model_text": SMALL_MODEL})
        return loop_errors, content_of(later)

    loop_errors, content = asyncio.run(scenario())
    assert loop_errors == [] and "results_container" in content[0].text


class Unshortenable(Exception):
    """An error whose message cannot be rewritten."""

    @property
    def args(self):
        return ("token '" + "x" * 30 + "'",)


def test_an_error_that_cannot_be_shortened_still_reaches_the_client(monkeypatch):
    from mcp.server.fastmcp.exceptions import ToolError

    def fail(*args):
        raise Unshortenable()

    monkeypatch.setattr(d, "export_py_from_strings", fail)
    with pytest.raises(ToolError, match="Error executing tool export_py_strings_tool"):
        asyncio.run(asyncio.wait_for(d.mcp.call_tool("export_py_strings_tool", {"model_text": "x"}), 5))


# --- a call whose client has gone -------------------------------------------------------------

MARKET_SPLIT = """int m = ...;
int n = ...;
range I = 1..m;
range J = 1..n;
int a[I][J] = ...;
int b[I] = ...;
dvar boolean x[J];
dvar float+ s[I];
dvar float+ t[I];
minimize sum(i in I) (s[i] + t[i]);
subject to {
  forall(i in I) sum(j in J) a[i][j] * x[j] + s[i] - t[i] == b[i];
}
"""


def market_split(tmp_path, seed, m, n, even):
    """Market-split rows: a search that takes the solver many seconds (HiGHS ~12 s with even
    coefficients and odd right-hand sides, whose optimum 3 it must prove; Gurobi ~35 s for 4 x 34)."""
    import random

    rng = random.Random(seed)
    a = [[(2 * rng.randint(0, 49) if even else rng.randint(0, 99)) for _ in range(n)] for _ in range(m)]
    b = [sum(r) // 2 + (1 - (sum(r) // 2) % 2 if even else 0) for r in a]
    (tmp_path / "ms.mod").write_text(MARKET_SPLIT)
    (tmp_path / "ms.dat").write_text(f"m = {m};\nn = {n};\na = {a};\nb = {b};\n")
    return str(tmp_path / "ms.mod"), str(tmp_path / "ms.dat")


@pytest.mark.timed
@pytest.mark.parametrize("solver, instance", [("scipy", (7, 3, 26, True)), ("gurobi", (1, 4, 34, False))])
def test_a_cancelled_solve_stops_at_the_solvers_next_interrupt_point(tmp_path, solver, instance):
    import threading
    import time

    from vantel import _calls

    if solver == "gurobi" and not fellmark_available():
        pytest.skip("no Gurobi back end")
    pytest.importorskip("gurobipy") if solver == "gurobi" else None
    model, data = market_split(tmp_path, *instance)
    call = _calls.Call()
    threading.Timer(1.0, call.cancel).start()
    started = time.monotonic()
    try:
        _calls.run(call, d.solve_from_files, {"model_path": model, "data_path": data, "solver": solver})
    except _calls.CallCancelled:
        pass
    assert time.monotonic() - started < 6  # uncancelled, the search takes far longer
    # A call already cancelled starts no search at all (what it answers, nobody reads).
    started = time.monotonic()
    try:
        _calls.run(call, d.solve_from_files, {"model_path": model, "data_path": data, "solver": solver})
    except _calls.CallCancelled:
        pass
    assert time.monotonic() - started < 2


def test_a_path_with_a_lone_surrogate_is_just_missing(solve_calls, tmp_path):
    with pytest.raises(FileNotFoundError, match="model_path: no such file"):
        d.solve_files_tool(str(tmp_path / "x\udc80.mod"))


@pytest.mark.parametrize("model, data, where", [
    # Read and parsed on its own: the model's own error.
    ("dvar float x;\nmaximize x;\nsubject to {\n  x <= capp;\n}\n", None, ("model", 4)),
    # Checked against its data while compiling: the data file's line.
    ("float cap = ...;\ndvar float x;\nmaximize x;\nsubject to { x <= cap; }\n", "cap = 1;\ncapp = 2;\n", ("data", 2)),
])
def test_an_export_of_files_names_the_file_of_its_error(tmp_path, model, data, where):
    from vantel.wrenfold import SemanticError

    paths = {"model": tmp_path / "m.mod", "data": tmp_path / "m.dat"}
    paths["model"].write_text(model)
    if data is not None:
        paths["data"].write_text(data)
    with pytest.raises(SemanticError) as got:
        d.export_py_from_files(str(paths["model"]), str(paths["data"]) if data else "", "highs")
    which, line = where
    assert f"({paths[which]}, Line {line})" in str(got.value)
