"""OPL text in, optimum out: models solved through vantel.solve with SciPy's HiGHS.

The fixtures' optima in tests/models/expected.json were derived independently
(test_model_fixtures.py checks them against hand-built formulations); the
inline models here state how their optimum follows by hand.
"""
import itertools
import json
import re
from pathlib import Path

import pytest

import vantel
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError
from solving import check, solve_text

ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / "tests" / "models"
EXAMPLES = ROOT / "examples"
EXPECTED = json.loads((MODELS / "expected.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize("name", sorted(EXPECTED))
@pytest.mark.parametrize("solver", ["scipy", "highs"])
def test_fixture_models(name, solver):
    dat = MODELS / f"{name}.dat"
    result = vantel.solve(str(MODELS / f"{name}.mod"), str(dat) if dat.exists() else None, solver=solver)
    check(result, EXPECTED[name]["status"], EXPECTED[name]["objective"])
    if result["status"] == "OPTIMAL" and name != "no_columns":
        assert set(result["stats"]) == {"status", "message", "nit", "crossover_nit", "time", "MIPGap"}


@pytest.mark.parametrize("mod", sorted(EXAMPLES.glob("*.mod")), ids=lambda p: p.stem)
def test_examples_solve_to_their_stated_optimum(mod):
    optimum = float(re.search(r"Optimum:\s*([-0-9.]+)", mod.read_text(encoding="utf-8")).group(1))
    dat = mod.with_suffix(".dat")
    check(vantel.solve(str(mod), str(dat) if dat.exists() else None), "OPTIMAL", optimum)


INLINE = [
    # strict comparisons over integers are exact: x < 5.5 is x <= 5, y > 2.5 is y >= 3
    ("strict_integral", "dvar int x in 0..10;\ndvar int y in 0..10;\nmaximize x - y;\n"
     "subject to {\n  x < 5.5;\n  y > 2.5;\n}\n", None, 2),
    # x < 5 over integers: x <= 4 exactly, not 5 - 1e-6 rounded by the MIP tolerance
    ("strict_integral_whole", "dvar int x in 0..10;\nmaximize x;\nsubject to {\n  x < 5;\n}\n", None, 4),
    # 2x < 5 over integers is x <= 2
    ("strict_integral_scaled", "dvar int x in 0..10;\nmaximize x;\nsubject to {\n  2 * x < 5;\n}\n", None, 2),
    # no objective: a feasibility model reports objective 0
    ("no_objective", "dvar float+ x;\nsubject to {\n  x >= 1;\n}\n", None, 0),
    # continuous strict comparison keeps a small margin
    # 2x < 5 holds by the margin 1e-5: 2x <= 5 - 1e-5
    # 2x < 5 holds by the margin 1e-5 in the row's units (its coefficient 2 already between 1 and 10): 2.5 - 5e-6
    ("strict_continuous", "dvar float x in 0..10;\nmaximize x;\nsubject to {\n  2 * x < 5;\n}\n", None, 2.5 - 5e-6),
    # sums minus sums with a constant; max 2a + 3b - (a + b) + 4 = a + 2b + 4, a + b <= 3 -> b = 3
    ("sum_minus_sum", "dvar float+ a[1..2];\nmaximize sum(i in 1..2) (i + 1) * a[i] - sum(j in 1..2) a[j] + 4;\n"
     "subject to {\n  sum(i in 1..2) a[i] <= 3;\n}\n", None, 10),
    # 2 * sum(...) in the objective is a plain linear form
    ("scaled_sum", "dvar float x[1..3] in 0..1;\nmaximize 2 * sum(i in 1..3) x[i];\nsubject to {\n"
     "  x[1] + x[2] <= 1;\n}\n", None, 4),
    # equality on a binary: take exactly two of three with values 5, 4, 3 -> 9
    ("binary_equality", "dvar boolean t[1..3];\nmaximize 5 * t[1] + 4 * t[2] + 3 * t[3];\n"
     "subject to {\n  t[1] + t[2] + t[3] == 2;\n  t[1] == 1;\n}\n", None, 9),
    # a constraint of constants only: 3 <= 5 holds, the model is x's own minimum
    ("constant_row", "dvar float x in 1..4;\nminimize x;\nsubject to {\n  3 <= 5;\n}\n", None, 1),
    # a parameter named like the program's names (np, linprog, results) stays data
    ("program_names", "float np = ...;\nfloat linprog = ...;\nfloat results = ...;\ndvar float+ x;\n"
     "minimize np * x + linprog;\nsubject to {\n  x >= results;\n}\n", "np = 2;\nlinprog = 1;\nresults = 3;\n", 7),
    # decision variables named like the program's own names are only ever quoted
    ("variables_named_like_program", "dvar float+ time;\ndvar float+ c;\ndvar float+ res;\n"
     "minimize time + 2 * c + 3 * res;\nsubject to {\n  time + c + res >= 3;\n  time <= 1;\n}\n", None, 5),
    # keyed sparse data: a missing key of a declared parameter reads as 0 in a constraint
    ("sparse_keyed", "{string} S = ...;\nfloat a[S] = ...;\ndvar float+ x[S];\nminimize sum(s in S) x[s];\n"
     "subject to {\n  forall(s in S) x[s] >= a[s];\n}\n", 'S = {"p", "q"};\na = #["p": 3]#;\n', 3),
    # range ends with parentheses and arithmetic: R = 2..5
    ("range_bound_expr", "int n = 4;\nrange R = (n - 2)..(n + 1);\ndvar float+ x[R];\nminimize sum(i in R) x[i];\n"
     "subject to {\n  forall(i in R) x[i] >= i;\n}\n", None, 2 + 3 + 4 + 5),
]


@pytest.mark.parametrize("name,model,data,optimum", INLINE, ids=[c[0] for c in INLINE])
def test_inline_models(tmp_path, name, model, data, optimum):
    check(solve_text(tmp_path, model, data), "OPTIMAL", optimum)


def test_continuous_strict_margin_is_small(tmp_path):
    # the margin (1e-5) sits far above the solver's feasibility tolerance, so
    # x < 5 is x <= 5 - 1e-5 to within that tolerance, never 5 itself
    r = solve_text(tmp_path, "dvar float x in 0..10;\nmaximize x;\nsubject to {\n  x < 5;\n}\n")
    assert r["objective_value"] == pytest.approx(5 - 1e-5, abs=1e-7)


# The seven logical forms that were once refused by name now solve; each is
# checked against the optimum found by enumerating x, y in 0..5 and b in {0,1}^3.
LOGICAL = [
    ("x >= 1 => y >= 1;", lambda x, y, b: x < 1 or y >= 1),
    ("x != y;", lambda x, y, b: x != y),
    ("(x >= 1) || (y >= 1);", lambda x, y, b: x >= 1 or y >= 1),
    ("!(x >= 1);", lambda x, y, b: not x >= 1),
    ("sum(i in 1..3) (b[i] == 1) >= 2;", lambda x, y, b: sum(b) >= 2),
    ("b[1] == (x >= 2);", lambda x, y, b: b[0] == (x >= 2)),
    ("x + (y >= 1) <= 3;", lambda x, y, b: x + (y >= 1) <= 3),
]
OBJECTIVES = [
    ("minimize", "x + y + b[1] + b[2] + b[3]", lambda x, y, b: x + y + sum(b)),
    ("maximize", "x + 2 * y - 3 * b[1] + b[2]", lambda x, y, b: x + 2 * y - 3 * b[0] + b[1]),
]


@pytest.mark.parametrize("sense,objective,pyobj", OBJECTIVES, ids=[o[0] for o in OBJECTIVES])
@pytest.mark.parametrize("constraint,holds", LOGICAL, ids=[c[0] for c in LOGICAL])
def test_logical_forms_solve(tmp_path, constraint, holds, sense, objective, pyobj):
    model = ("dvar int x in 0..5;\ndvar int y in 0..5;\ndvar boolean b[1..3];\n"
             f"{sense} {objective};\nsubject to {{\n  {constraint}\n}}\n")
    points = [(x, y, b) for x in range(6) for y in range(6) for b in itertools.product((0, 1), repeat=3)
              if holds(x, y, b)]
    best = (min if sense == "minimize" else max)(pyobj(*p) for p in points)
    check(solve_text(tmp_path, model), "OPTIMAL", best)


def test_ground_comparisons_still_count(tmp_path):
    # (p[i] >= 2) are data comparisons: the sum counts 2 of them, so x >= 2
    model = ("int p[1..3] = [1, 2, 3];\ndvar float+ x;\nminimize x;\n"
             "subject to {\n  x >= sum(i in 1..3) (p[i] >= 2);\n}\n")
    check(solve_text(tmp_path, model), "OPTIMAL", 2)


@pytest.mark.parametrize("decl,use", [("float cap = ...;", "cap"), ("float cap = ...;", "2 * cap + 1"),
                                      ("float cap[1..3] = ...;", "2 * cap[2]")])
def test_parameter_without_any_data_is_a_clear_error(tmp_path, decl, use):
    # a missing entry of keyed data reads as 0; a parameter without data never does
    model = f"{decl}\ndvar float+ x;\nmaximize x;\nsubject to {{\n  x <= {use};\n}}\n"
    # The front end names the parameter and its line before any constraint is lowered.
    with pytest.raises(SemanticError, match="Parameter 'cap' not found in the data") as e:
        solve_text(tmp_path, model, "")
    assert e.value.lineno == 1


def test_compile_model_returns_the_program_that_solve_runs():
    model = (MODELS / "lp_production.mod").read_text(encoding="utf-8")
    ast, program, data = OPLCompiler().compile_model(model, None, solver="scipy")
    assert ast["objective"]["type"] == "maximize" and data == {}
    ns = {}
    exec(compile(program, "<program>", "exec"), ns)
    check(ns["results_container"]["scipy_output"], "OPTIMAL", 36)


DATA_SHAPES = [
    # d over a set and a range, as rows: each x[p][t] sits at its bound, 1 + ... + 6
    ("set_by_range", "{string} P = ...;\nrange T = 1..3;\nfloat d[P][T] = ...;\ndvar float+ x[P][T];\n"
     "minimize sum(p in P, t in T) x[p][t];\nsubject to {\n  forall(p in P, t in T) x[p][t] >= d[p][t];\n}\n",
     'P = {"a", "b"};\nd = [[1, 2, 3], [4, 5, 6]];\n', 21),
    # keyed rows out of order
    ("set_by_range_keyed", "{string} P = ...;\nrange T = 1..2;\nfloat d[P][T] = ...;\ndvar float+ x[P][T];\n"
     "minimize sum(p in P, t in T) x[p][t];\nsubject to {\n  forall(p in P, t in T) x[p][t] >= d[p][t];\n}\n",
     'P = {"a", "b"};\nd = #["b": [3, 4], "a": [1, 2]]#;\n', 10),
    # two sets, keyed by tuples
    ("set_by_set_tuple_keys", "{string} P = ...;\n{string} Q = ...;\nfloat d[P][Q] = ...;\ndvar float+ x[P][Q];\n"
     "minimize sum(p in P, q in Q) x[p][q];\nsubject to {\n  forall(p in P, q in Q) x[p][q] >= d[p][q];\n}\n",
     'P = {"a", "b"};\nQ = {"u", "v"};\nd = #[<"a","u">: 1, <"a","v">: 2, <"b","u">: 3, <"b","v">: 4]#;\n', 10),
    # arrays of sets: y2 + y3 <= 1, y3 + y4 <= 1, y4 <= 1 and y1 free: y1 = y2 = y4 = 1
    ("array_of_sets", "range I = 1..4;\n{int} Succ[I] = ...;\ndvar boolean y[I];\nmaximize sum(i in I) y[i];\n"
     "subject to {\n  forall(i in I) sum(j in Succ[i]) y[j] <= 1;\n}\n", "Succ = [{2, 3}, {3, 4}, {4}, {}];\n", 3),
    # a tuple array's fields as bounds: 1 + 2
    ("tuple_array", "tuple P { float lo; float hi; }\n{string} S = ...;\nP par[S] = ...;\ndvar float x[S];\n"
     "minimize sum(s in S) x[s];\nsubject to {\n  forall(s in S) x[s] >= par[s].lo;\n"
     "  forall(s in S) x[s] <= par[s].hi;\n}\n", 'S = {"a", "b"};\npar = [<1, 5>, <2, 6>];\n', 3),
    # three dimensions: the cheapest cell z[1][1][1] costs 3 and takes both units
    ("three_dimensions", "dvar float+ z[1..2][1..2][1..2];\n"
     "minimize sum(i in 1..2, j in 1..2, k in 1..2) (i + j + k) * z[i][j][k];\n"
     "subject to {\n  sum(i in 1..2, j in 1..2, k in 1..2) z[i][j][k] >= 2;\n}\n", None, 6),
    # a nested forall whose range reads the outer loop variable: 6 cells with j >= i
    ("nested_forall", "dvar float+ x[1..3][1..3];\nminimize sum(i in 1..3, j in 1..3) x[i][j];\n"
     "subject to {\n  forall(i in 1..3) forall(j in i..3) x[i][j] >= 1;\n}\n", None, 6),
    # minl and a conditional: 3 + 1
    ("minl_conditional", "int a = 3;\nint b = 5;\ndvar float+ x;\nminimize x;\n"
     "subject to {\n  x >= minl(a, b) + (a > b ? 10 : 1);\n}\n", None, 4),
    ("dexpr", "dvar float+ x[1..2];\ndexpr float total = sum(i in 1..2) x[i];\nminimize total;\n"
     "subject to {\n  total >= 4;\n  x[1] >= 1;\n}\n", None, 4),
]


@pytest.mark.parametrize("name,model,data,optimum", DATA_SHAPES, ids=[c[0] for c in DATA_SHAPES])
def test_data_shapes_and_loops(tmp_path, name, model, data, optimum):
    check(solve_text(tmp_path, model, data), "OPTIMAL", optimum)
