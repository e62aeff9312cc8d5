"""Nothing of ours outlives the interpreter.

nanobind counts its live instances, types and functions when the interpreter
exits and prints "nanobind: leaked ..." for any that remain; the test builds
of `make test` and `make asan` (VANTEL_ABORT_ON_LEAK) abort the process then,
so a leak also fails the suite's own run. Each workload here runs in a fresh
interpreter, so a leak is reported with the work that made it.
"""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
MODELS = ROOT / "tests" / "models"

MODULES = ["wrenfold", "brackling", "glenvarr", "tarnwick", "corvale", "fellmark", "_frontend", "_dunmere",
           "_ashgrove"]

# Set by the Makefile for the builds it makes with VANTEL_ABORT_ON_LEAK.
TEST_BUILD = os.environ.get("VANTEL_TEST_BUILD") == "1"

WORKLOADS = {
    "import every module": f"""
        import importlib
        for name in {MODULES!r}:
            importlib.import_module("vantel." + name)
    """,
    "solve the examples with SciPy": f"""
        import vantel
        for name in ("knapsack", "transport", "production_planning", "assignment"):
            mod = {str(EXAMPLES)!r} + "/" + name + ".mod"
            dat = mod[:-4] + ".dat"
            import os
            vantel.solve(mod, dat if os.path.exists(dat) else None)
    """,
    "build problems and read them": f"""
        from vantel.vantel_core import OPLCompiler
        from vantel.corvale import SciPyCodeGenerator
        c = OPLCompiler()
        for name in ("transport", "knapsack"):
            d = c.parse_data(open({str(EXAMPLES)!r} + "/" + name + ".dat").read())
            ast = c.parse_model(open({str(EXAMPLES)!r} + "/" + name + ".mod").read(), d)
            g = SciPyCodeGenerator(ast, d)
            p = g.build_problem()
            # every attribute of the record reads, and every sequence among them lists
            for attr in dir(p):
                if not attr.startswith("__"):
                    value = getattr(p, attr)
                    if hasattr(value, "__iter__") and not isinstance(value, (str, bytes, dict)):
                        list(value)
            # a generator and its problem kept in a cycle, left to the collector
            g.cycle = [g, p]
            SciPyCodeGenerator(ast, d).generate_code()
    """,
    "generators left to the collector in cycles": """
        from vantel.tarnwick import ProblemRecordBuilder, SciPyCSCCodeGenerator
        from vantel.vantel_core import OPLCompiler
        text = ("dvar int x in 0..3;\\ndvar boolean b;\\nmaximize x;\\n"
                "subject to {\\n  b => x <= 2;\\n  x >= 1 || b;\\n}\\n")
        for face in (SciPyCSCCodeGenerator, ProblemRecordBuilder):
            for build in (False, True):
                g = face(OPLCompiler().parse_model(text, {}), {})
                # the tree and an attribute lead back to the generator; nothing is collected
                # before exit
                g.ast["declarations"][0]["note"] = lambda: g
                g.ast["constraints"][0]["note"] = [g]
                g.me = g
                if build:
                    g.build_problem() if face is SciPyCSCCodeGenerator else g.build()
    """,
    "write Gurobi programs": f"""
        from vantel.vantel_core import OPLCompiler, generator_factory
        c = OPLCompiler()
        for name in ("transport", "knapsack", "production_planning"):
            d = c.parse_data(open({str(EXAMPLES)!r} + "/" + name + ".dat").read())
            ast = c.parse_model(open({str(EXAMPLES)!r} + "/" + name + ".mod").read(), d)
            g = generator_factory("gurobi")(ast, d)
            g.generate_code()
            g.gurobi_var_map, g.gurobi_code_lines
    """,
    "raise errors from models": f"""
        import vantel
        from vantel.vantel_core import OPLCompiler, generator_factory
        c = OPLCompiler()
        for text in ("dvar float x;\\nminimize x;\\nsubject to {{ y >= 1; }}", "dvar float x minimize",
                     "int n = 1/0;\\ndvar float x;\\nminimize x;"):
            for solver in ("scipy", "gurobi"):
                try:
                    generator_factory(solver)(c.parse_model(text, {{}}), {{}}).generate_code()
                except vantel.SemanticError as e:
                    e.__traceback__  # the error and its frames stay reachable until the end
                    kept = e
        # errors that are also NotImplementedError / ValueError (classes made on first use)
        from vantel.fellmark import GurobiCodeGenerator
        g = GurobiCodeGenerator(c.parse_model("dvar float x;\\nminimize x;", {{}}), {{}})
        for node in ({{"type": "no_such_kind"}}, {{"type": "sqrt_of", "value": 1}}):
            try:
                g._traverse_expression(node, {{}})
            except NotImplementedError as e:
                kept_too = e
    """,
    "call the MCP tools": """
        import vantel._ashgrove as a
        import vantel._dunmere as d
        d.solve_strings_tool("dvar float+ x;\\nminimize x;\\nsubject to { x >= 1; }\\n")
        d.export_py_strings_tool("dvar float+ x;\\nminimize x;\\nsubject to { x >= 1; }\\n")
        d.read_vantel_grammar_tool()
    """,
    "a second module object refused": """
        import importlib, sys
        first = importlib.import_module("vantel.tarnwick")
        del sys.modules["vantel.tarnwick"]
        try:
            importlib.import_module("vantel.tarnwick")
        except RuntimeError:
            pass
    """,
}


def run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300, cwd=ROOT)


@pytest.mark.parametrize("workload", list(WORKLOADS))
def test_nothing_leaks(workload):
    proc = run(WORKLOADS[workload])
    assert "nanobind: leaked" not in proc.stderr, proc.stderr
    assert proc.returncode == 0, proc.stderr


def test_a_leak_is_reported():
    # One instance kept alive on purpose: the check must see it, and a test
    # build must fail the process.
    proc = run("""
        import ctypes
        from vantel.glenvarr import SparseRows
        rows = SparseRows()
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(rows))
    """)
    assert 'nanobind: leaked 1 instances!' in proc.stderr, proc.stderr
    assert 'leaked instance' in proc.stderr and '"vantel.glenvarr.SparseRows"' in proc.stderr
    if TEST_BUILD:
        assert proc.returncode == -signal.SIGABRT, proc.stderr
