"""The emitted SciPy program: the lines callers read, the results contract and
the data section's safety rules."""
import math

import pytest

from tarnwick_nodes import b, dvar, ix, model, name, num
from vantel.tarnwick import SciPyCSCCodeGenerator as Gen
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError


def program(model_text, data_text=None):
    return OPLCompiler().compile_model(model_text, data_text)[1]


def run(code, **namespace):
    exec(compile(code, "<program>", "exec"), namespace)
    return namespace


LP = "dvar float+ x;\ndvar float+ y;\nmaximize 3 * x + 2 * y + 1;\nsubject to {\n  x + y <= 4;\n  x - y >= -2;\n}\n"


def test_head_and_problem_lines():
    lines = program(LP).splitlines()
    assert lines[:11] == ["import numpy as np", "import time", "import warnings",
                          "from scipy.optimize import OptimizeWarning, linprog",
                          "from scipy.sparse import csr_matrix", "try:", "    results_container",
                          "except NameError:", "    results_container = {}", "sense = 'maximize'", ""]
    for line in ["var_names = ['x', 'y']", "bounds = [[0, None], [0, None]]", "integrality = [0, 0]",
                 "c = [-3.0, -2.0]", "objective_offset = 1.0", "# Constraints (sparse)",
                 "A_ub_rows = [0, 0, 1, 1]", "A_ub_cols = [0, 1, 0, 1]", "A_ub_data = [1.0, 1.0, -1.0, 1.0]",
                 "b_ub = [4.0, 2.0]", "b_eq = []",
                 "A_eq = csr_matrix((A_eq_data, (A_eq_rows, A_eq_cols)), shape=(0, 2)) if len(b_eq) > 0 else None",
                 "A_ub = csr_matrix((A_ub_data, (A_ub_rows, A_ub_cols)), shape=(2, 2)) if len(b_ub) > 0 else None",
                 "results_container['scipy_output'] = results"]:
        assert line in lines
    # each metadata line exactly once, at the outermost level
    for prefix in ("var_names = ", "bounds = ", "integrality = ", "c = "):
        assert sum(1 for l in lines if l.startswith(prefix)) == 1
    assert lines[-1] == "results_container['scipy_output'] = results"
    # no integer column: the linear program's run (with its retries) without integrality, the LP tolerance
    # set explicitly
    assert ("    res = _vantel_lp(c, A_ub, b_ub, A_eq, b_eq, bounds, {'disp': True, "
            "'primal_feasibility_tolerance': 1e-07})") in lines


def test_integer_column_switches_the_solver_call():
    code = program("dvar int x in 0..3;\nmaximize x;\nsubject to {\n  x <= 2;\n}\n")
    call = [l for l in code.splitlines() if "= linprog(c, A_ub=" in l][0]
    assert "integrality=integrality" in call


def test_results_contract_keeps_the_callers_container():
    ns = run(program(LP), results_container={"other": 1})
    out = ns["results_container"]
    assert out["other"] == 1
    res = out["scipy_output"]
    # x + y <= 4 with y costing less than x: x = 4, y = 0, so 12 + 0 + 1
    assert res["status"] == "OPTIMAL" and res["objective_value"] == pytest.approx(13.0)
    assert res["solution"] == {"x": pytest.approx(4.0), "y": pytest.approx(0.0)}
    assert list(res) == ["solution", "objective_value", "status", "stats"]


def test_failed_solve_reports_status_word_and_message():
    res = run(program("dvar float+ x;\nminimize x;\nsubject to {\n  x <= -1;\n}\n"))["results_container"]["scipy_output"]
    assert res["status"] == "INFEASIBLE" and res["objective_value"] is None and res["message"]


@pytest.mark.parametrize("rows,status,value", [
    ("", "OPTIMAL", 12.0),
    ("3 <= 5;", "OPTIMAL", 12.0),
    ("5 <= 3;", "INFEASIBLE", None),
    ("2 == 2;", "OPTIMAL", 12.0),
    ("2 == 3;", "INFEASIBLE", None),
])
def test_model_without_columns_short_circuits(rows, status, value):
    code = program(f"int a = 3;\nminimize a * 4;\nsubject to {{\n  {rows}\n}}\n")
    assert "# No decision variables: short-circuit without linprog" in code
    assert "linprog(" not in code.split("short-circuit")[1]
    res = run(code)["results_container"]["scipy_output"]
    # the shape of a solved model's results: a message when infeasible, statistics when optimal
    if value is None:
        assert res.pop("message").startswith("The model has no decision variables")
        assert res == {"status": status, "objective_value": None}
    else:
        assert res.pop("stats")["MIPGap"] is None
        assert res == {"status": status, "objective_value": value, "solution": {}}


def test_model_without_columns_and_failing_objective_is_an_error():
    with pytest.raises(SemanticError):
        program("float p = ...;\nminimize p;\n")


def test_results_varname_is_used_and_checked():
    g = Gen(model(dvar("x")))
    g.results_varname = "out"
    code = g.generate_code()
    assert "out['status'] = status_str" in code
    assert run(code)["results_container"]["scipy_output"]["status"] == "OPTIMAL"
    for bad in ["out; import os", "c", "res"]:
        g = Gen(model(dvar("x")))
        g.results_varname = bad
        with pytest.raises(ValueError, match="results_varname"):
            g.generate_code()


def test_sense_line_is_a_repr():
    tree = model(dvar("x"))
    tree["objective"]["type"] = "minimize'\nimport os\n'"
    code = Gen(tree).generate_code()
    assert "sense = \"minimize'\\nimport os\\n'\"" in code.splitlines()
    compile(code, "<program>", "exec")


@pytest.mark.parametrize("key", ["np", "linprog", "sense", "c", "bounds", "results_container", "__builtins__",
                                 "print", "a b", "x=1;import os", "time"])
def test_data_names_never_enter_the_namespace(key):
    tree = model(dvar("x"))
    code = Gen(tree, {key: 7}).generate_code()
    data_section = code.split("# Build LP vectors/matrices")[0].splitlines()[10:]
    assert not any(l.startswith(key + " = ") or l.startswith(key + "=") for l in data_section)
    assert any(l.startswith("# data ") and repr(key) in l for l in data_section)
    res = run(code)["results_container"]["scipy_output"]
    assert res["status"] == "OPTIMAL" and res["objective_value"] == 0.0


def test_data_values_are_literals_and_non_finite_floats_are_spelled_out():
    data = {"big": float("inf"), "small": -float("inf"), "odd": float("nan"), "s": "it's\n", "xs": ["a", "b"],
            "m": {("a", 1): 2.5}}
    lines = Gen(model(dvar("x")), data).generate_code().splitlines()
    assert "big = float('inf')" in lines and "small = -float('inf')" in lines and "odd = float('nan')" in lines
    assert "s = \"it's\\n\"" in lines
    assert "xs = ['a', 'b']" in lines and "xs_index = {v: i for i, v in enumerate(xs)}" in lines
    assert "m = {('a', 1): 2.5}" in lines
    ns = run("\n".join(lines))
    assert ns["big"] == math.inf and math.isnan(ns["odd"]) and ns["m"] == {("a", 1): 2.5}


def test_unwritable_data_is_refused():
    with pytest.raises(SemanticError, match="cannot be written"):
        Gen(model(dvar("x")), {"p": object()}).generate_code()


@pytest.mark.parametrize("row,holds", [("x <= big;", True), ("x >= -big;", True), ("x >= big;", False),
                                       ("x == big;", False)])
def test_infinite_right_hand_sides(row, holds):
    code = program("float big = infinity;\ndvar float x in -infinity..3;\nmaximize x;\n"
                   f"subject to {{\n  {row}\n}}\n")
    lines = code.splitlines()
    assert "big = float('inf')" in lines
    # linprog takes finite right-hand sides only: no row, or the impossible row 0 <= -1
    assert ("b_ub = []" if holds else "b_ub = [-1.0]") in lines
    res = run(code)["results_container"]["scipy_output"]
    if holds:
        assert lines.count("bounds = [[-float('inf'), 3.0]]") == 1
        assert res["status"] == "OPTIMAL" and res["objective_value"] == 3.0
    else:
        assert res["status"] != "OPTIMAL" and res["objective_value"] is None


def test_comment_text_cannot_end_a_line_early():
    tree = model(dvar("x"))
    tree["objective"] = {"type": "minimize", "expression": {
        "type": "sum", "iterators": [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1),
                                                                   "end": num(2)}}],
        "expression": b("*", name("x"), num(1)),
        "index_constraint": b("!=", {"type": "string_literal", "value": "a\nimport os"},
                              {"type": "string_literal", "value": "b"})}}
    code = Gen(tree).generate_code()
    assert all(not l.startswith("import os") for l in code.splitlines())
    compile(code, "<program>", "exec")


def test_numpy_scalars_in_data_are_written_as_plain_numbers():
    np = pytest.importorskip("numpy")
    lines = Gen(model(dvar("x")), {"a": np.int64(3), "b": [np.float64(2.5), np.float32(float("inf"))]}).generate_code()
    assert "a = 3" in lines.splitlines() and "b = [2.5, float('inf')]" in lines.splitlines()


def test_data_are_written_as_they_were_when_the_problem_was_built():
    # The data section is written when the text is read: a change to the data
    # after the build must not reach it (nested lists and dicts included).
    def data():
        return {"xs": [1.5, [2, 3]], "m": {("a", 1): [4.0]}, "t": ("k", [5]), "keys": {1: "a", 2.5: "b"},
                "s": "é'\n", "flags": [True, None]}

    texts = []
    for change in (False, True):
        g = Gen(model(dvar("x")), data())
        g.build_problem()
        if change:
            d = g.data_dict
            d["xs"][1].append(9)
            d["xs"].append(7)
            d["m"][("a", 1)][0] = -1.0
            d["m"]["new"] = 0
            d["t"][1].append(6)
            d["keys"][3] = "c"
        texts.append("\n".join(g.scipy_code_lines))
    assert texts[0] == texts[1]
    lines = texts[0].splitlines()
    for line in ["xs = [1.5, [2, 3]]", "m = {('a', 1): [4.0]}", "t = ('k', [5])", "keys = {1: 'a', 2.5: 'b'}",
                 "s = \"é'\\n\"", "flags = [True, None]"]:
        assert line in lines


@pytest.mark.parametrize("value", [[1, object()], {"k": {object()}}, ("a", [object()])])
def test_unwritable_data_is_refused_when_the_problem_is_built(value):
    with pytest.raises(SemanticError, match="cannot be written"):
        Gen(model(dvar("x")), {"p": value}).build_problem()
