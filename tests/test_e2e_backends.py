"""Both back ends on the same models: OPL text in, the optimum out.

Every fixture of tests/models (optima in expected.json, derived by hand in
test_model_fixtures.py), every example and the models below are solved
through vantel.solve with solver="scipy" and solver="gurobi"; each must give
the stated status and optimum, so the two back ends cannot drift apart. The
models below state how their optimum follows by hand.
"""
import contextlib
import io
import json
import re
from pathlib import Path

import pytest

import vantel

ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / "tests" / "models"
EXAMPLES = ROOT / "examples"
EXPECTED = json.loads((MODELS / "expected.json").read_text(encoding="utf-8"))
SOLVERS = ["scipy", "gurobi"]


@pytest.fixture(params=SOLVERS)
def solver(request):
    if request.param == "gurobi":
        pytest.importorskip("gurobipy")
    return request.param


def run(model_path, data_path, solver):
    # The programs print their progress; keep the test output readable.
    with contextlib.redirect_stdout(io.StringIO()):
        return vantel.solve(str(model_path), str(data_path) if data_path else None, solver=solver)


def check(result, status, objective):
    assert result["status"] == status, result.get("message")
    if objective is None:
        assert result["objective_value"] is None
    else:
        assert result["objective_value"] == pytest.approx(objective, abs=1e-6)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_fixture_models(name, solver):
    dat = MODELS / f"{name}.dat"
    result = run(MODELS / f"{name}.mod", dat if dat.exists() else None, solver)
    check(result, EXPECTED[name]["status"], EXPECTED[name]["objective"])


@pytest.mark.parametrize("mod", sorted(EXAMPLES.glob("*.mod")), ids=lambda p: p.stem)
def test_examples(mod, solver):
    optimum = float(re.search(r"Optimum:\s*([-0-9.]+)", mod.read_text(encoding="utf-8")).group(1))
    dat = mod.with_suffix(".dat")
    check(run(mod, dat if dat.exists() else None, solver), "OPTIMAL", optimum)


MODELS_TEXT = [
    # rows keyed by set element, the inner rows keyed by an external range: 2 + 3 + 4 + 5
    ("nested_keyed_external_range",
     '{string} S = ...;\nrange R = ...;\nfloat d[S][R] = ...;\ndvar float+ x[S][R];\n'
     'minimize sum(s in S, r in R) x[s][r];\nsubject to {\n  forall(s in S, r in R) x[s][r] >= d[s][r];\n}\n',
     'S = {"a", "b"};\nR = 1..2;\nd = #["a": #[1: 2, 2: 3]#, "b": #[1: 4, 2: 5]#]#;\n', 14),
    # a list over a range from 0: c[0] = 5 is the first item, 5 + 1 + 2
    ("list_over_external_range_from_zero",
     'range R = ...;\nfloat c[R] = ...;\ndvar float+ x[R];\nminimize sum(r in R) x[r];\n'
     'subject to {\n  forall(r in R) x[r] >= c[r];\n  x[0] <= 5;\n}\n', 'R = 0..2;\nc = [5, 1, 2];\n', 8),
    # an inline set and a range from 0 as the dimensions of one variable: 3 + 1 + 1 + 1
    ("inline_set_and_range_from_zero",
     '{string} S = {"a", "b"};\nrange R = 0..1;\ndvar float+ x[S][R];\nminimize sum(s in S, r in R) x[s][r];\n'
     'subject to {\n  forall(s in S, r in R) x[s][r] >= 1;\n  x["a"][0] >= 3;\n}\n', None, 6),
    # lower bounds that read the index: x = 1, 2, 3; y[i][j] = i + j: 2 + 3 + 3 + 4
    ("bounds_read_the_index",
     'dvar float x[i in 1..3] in i..10;\ndvar float y[i in 1..2][j in 1..2] in i + j..10;\n'
     'minimize sum(i in 1..3) x[i] + sum(i in 1..2, j in 1..2) y[i][j];\n', None, 6 + 12),
    # bounds of scalar variables: z at 2, w at -3
    ("scalar_bounds", 'dvar float z in 2..5;\ndvar int w in -3..4;\nminimize z + w;\n', None, -1),
    # a sum in a forall filter adds its terms: 1 + 2 + 3 >= 5 holds, so x[i] >= i
    ("sum_in_filter",
     'int a[1..3] = [1, 2, 3];\ndvar float+ x[1..2];\nminimize sum(i in 1..2) x[i];\n'
     'subject to {\n  forall(i in 1..2: sum(j in 1..3) a[j] >= 5) x[i] >= i;\n}\n', None, 3),
    # range ends with a unary minus and parentheses: R = -1..2, c = 1..4
    ("range_ends_unary_minus",
     'int n = 1;\nrange R = -(n)..(n + 1);\nfloat c[R] = ...;\ndvar float+ x[R];\nminimize sum(r in R) x[r];\n'
     'subject to {\n  forall(r in R) x[r] >= c[r];\n}\n', 'c = [1, 2, 3, 4];\n', 10),
    ("list_over_typed_set",
     '{string} S = ...;\nfloat c[S] = ...;\ndvar float+ x[S];\nminimize sum(s in S) x[s];\n'
     'subject to {\n  forall(s in S) x[s] >= c[s];\n}\n', 'S = {"p", "q", "r"};\nc = [1, 2, 4];\n', 7),
    # weights b = 2, 3 on x >= 5, 1: 10 + 3
    ("list_over_tuple_set",
     'tuple T { string a; int b; }\n{T} P = ...;\nfloat c[P] = ...;\ndvar float+ x[P];\n'
     'minimize sum(p in P) p.b * x[p];\nsubject to {\n  forall(p in P) x[p] >= c[p];\n}\n',
     'P = {<"u", 2>, <"v", 3>};\nc = [5, 1];\n', 13),
    # Succ[0] = {1}, Succ[1] = {2}: y1 <= 4, y2 <= 4, y0 <= 5
    ("sets_over_range_from_zero",
     'range I = 0..2;\n{int} Succ[I] = ...;\ndvar float+ y[I];\nmaximize sum(i in I) y[i];\n'
     'subject to {\n  forall(i in I) y[i] <= 5;\n  forall(i in I) sum(j in Succ[i]) y[j] <= 4;\n}\n',
     'Succ = [{1}, {2}, {}];\n', 13),
    # Succ[1] = {2, 3}, Succ[2] = {3}: y2 + y3 <= 4 and y3 <= 4 with y <= 5: 5 + 4
    ("sets_over_range", 'range I = 1..3;\n{int} Succ[I] = ...;\ndvar float+ y[I];\nmaximize sum(i in I) y[i];\n'
     'subject to {\n  forall(i in I) y[i] <= 5;\n  forall(i in I) sum(j in Succ[i]) y[j] <= 4;\n}\n',
     'Succ = [{2, 3}, {3}, {}];\n', 9),
    # two of the three data comparisons hold
    ("ground_count", 'int p[1..3] = [1, 2, 3];\ndvar float+ x;\nminimize x;\n'
     'subject to {\n  x >= sum(i in 1..3) (p[i] >= 2);\n}\n', None, 2),
    # a comparison of data used as a number: x >= 1 + 0
    ("ground_comparison_value", 'int p = 3;\ndvar float+ x;\nminimize x;\nsubject to {\n  x >= 1 + (p < 2);\n}\n',
     None, 1),
    ("labelled_constraint_list", 'dvar float+ x[1..2];\nminimize x[1] + x[2];\n'
     'subject to {\n  forall(i in 1..2) {\n    lo: x[i] >= i;\n    x[i] <= 10;\n  }\n}\n', None, 3),
    # a filter on a later loop variable, as nested loops: cells (1,2), (1,3), (2,3)
    ("forall_two_iterators_filtered", 'dvar float+ x[1..3][1..3];\nminimize sum(i in 1..3, j in 1..3) x[i][j];\n'
     'subject to {\n  forall(i in 1..3, j in 1..3: i < j) x[i][j] >= i + j;\n}\n', None, 3 + 4 + 5),
    # strict comparisons over integers: x <= 4, y >= 3
    ("strict_integral", 'dvar int x in 0..10;\ndvar int y in 0..10;\nmaximize x - y;\n'
     'subject to {\n  x < 5;\n  y > 2.5;\n}\n', None, 1),
    # strict rows over integers: x + 3y <= 6 and x - y >= -1; y = 0, x = 6 beats y = 1, x = 3
    ("strict_integral_rows", 'dvar int x in 0..10;\ndvar int y in 0..10;\nmaximize x + 2 * y;\n'
     'subject to {\n  x + 3 * y < 7;\n  x - y > -2;\n}\n', None, 6),
    # the same with whole data as coefficients
    ("strict_integral_data", 'int a[1..2] = [1, 3];\ndvar int z[1..2] in 0..10;\nmaximize z[1] + 2 * z[2];\n'
     'subject to {\n  sum(i in 1..2) a[i] * z[i] < 7;\n}\n', None, 6),
    # keyed data out of order, missing keys of a declared parameter read as 0 in a constraint
    ("sparse_keyed", '{string} S = ...;\nfloat a[S] = ...;\ndvar float+ x[S];\nminimize sum(s in S) x[s];\n'
     'subject to {\n  forall(s in S) x[s] >= a[s];\n}\n', 'S = {"p", "q"};\na = #["p": 3]#;\n', 3),
    # minl and a conditional on data: 3 + 1
    ("minl_conditional", 'int a = 3;\nint b = 5;\ndvar float+ x;\nminimize x;\n'
     'subject to {\n  x >= minl(a, b) + (a > b ? 10 : 1);\n}\n', None, 4),
    # a decision expression: x[1] + x[2] >= 4 at least cost 4
    ("dexpr", 'dvar float+ x[1..2];\ndexpr float total = sum(i in 1..2) x[i];\nminimize total;\n'
     'subject to {\n  total >= 4;\n  x[1] >= 1;\n}\n', None, 4),
    # names that the programs bind themselves: itertools[a] = itertools[b] = 2, then 2 + 10 + 3 + 4
    ("names_of_the_program",
     'int model = ...;\nfloat gp[1..2] = ...;\n{string} lambda = ...;\nfloat GRB[lambda] = ...;\n'
     'dvar float+ itertools[lambda];\ndvar float+ results_container;\ndvar float+ _safe_get;\n'
     'minimize sum(math in lambda) GRB[math] * itertools[math] + results_container + _safe_get;\n'
     'subject to {\n  forall(json in lambda) itertools[json] >= model;\n  results_container >= gp[1];\n'
     '  _safe_get >= gp[2];\n}\n',
     'model = 2;\ngp = [3, 4];\nlambda = {"a", "b"};\nGRB = #["a": 1, "b": 5]#;\n', 2 + 10 + 3 + 4),
]


@pytest.mark.parametrize("name,model,data,optimum", MODELS_TEXT, ids=[c[0] for c in MODELS_TEXT])
def test_models(tmp_path, name, model, data, optimum, solver):
    m = tmp_path / "m.mod"
    m.write_text(model, encoding="utf-8")
    d = None
    if data is not None:
        d = tmp_path / "m.dat"
        d.write_text(data, encoding="utf-8")
    check(run(m, d, solver), "OPTIMAL", optimum)


def test_gurobi_results_dictionary():
    pytest.importorskip("gurobipy")
    result = run(MODELS / "lp_production.mod", None, "gurobi")
    assert list(result) == ["solution", "objective_value", "status", "stats"]
    assert list(result["stats"]) == ["MIPGap", "Runtime", "NodeCount", "IterCount"]
    # x = 2, y = 6 is the one optimal vertex of the hand formulation
    assert result["solution"] == pytest.approx({"x": 2.0, "y": 6.0})
