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
import random
import re
from pathlib import Path

import pytest

import vantel
from vantel.wrenfold import SemanticError
from logic_cases import B, LOGICAL
from solving import check, enumerate_optimum, logical_model, rng, solve_text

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
    # min and max over the data's values are numbers: x >= 7 - 4 (the least c above 2), 3 * 2 in the objective
    ("min_and_max_over_values",
     'range I = 1..3;\nfloat c[I] = [4, 2, 7];\ndvar float+ x;\nminimize x + max(i in I: c[i] < 5) c[i] * 2;\n'
     'subject to {\n  x >= max(i in I) c[i] - min(i in I: c[i] > 2) c[i];\n}\n', None, 3 + 8),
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
    check(solve_text(tmp_path, model, data, solver), "OPTIMAL", optimum)


# Texts compared by their order as values: the Gurobi program compares them in
# Python; SciPy refuses them naming the comparison, its instance and what to write.
TEXT_ORDER = [
    # only "a" < "b": y["a"] alone counts
    ('{string} S = {"a", "b", "c"};\ndvar float y[S] in 0..1;\nmaximize sum(s in S) (s < "b") * y[s];\n',
     1, "'a' < 'b' at s = 'a'"),
    # y["a"] <= 0.5, the rest at 1
    ('{string} S = {"a", "b", "c"};\ndvar float y[S] in 0..1;\nmaximize sum(s in S) y[s];\nsubject to {\n'
     '  c: sum(s in S) (s < "b") * y[s] <= 0.5;\n}\n', 2.5, "'a' < 'b' at s = 'a'"),
    # "b" and "c" are at least "b": y["b"] + y["c"] >= 1.5 at least cost
    ('{string} S = {"a", "b", "c"};\ndvar float y[S] in 0..1;\nminimize sum(s in S) y[s];\nsubject to {\n'
     '  sum(s in S) ("b" <= s) * y[s] >= 1.5;\n}\n', 1.5, "'b' <= 'a' at s = 'a'"),
]


@pytest.mark.parametrize("model,optimum,quoted", TEXT_ORDER)
def test_texts_compared_by_their_order(tmp_path, model, optimum, quoted, solver):
    if solver == "gurobi":
        check(solve_text(tmp_path, model, None, solver), "OPTIMAL", optimum)
        return
    with pytest.raises(SemanticError) as caught:
        solve_text(tmp_path, model, None, solver)
    text = str(caught.value)
    assert f"this comparison compares {quoted} (its first instance). Compare texts with == and !=" in text
    assert "solver='gurobi' decides it as written" in text


# Reads of data outside their declared domain: an error in both back ends,
# never a 0, nor (for list data) an item counted from the end.
OUT_OF_DOMAIN = [
    ("list_in_a_constraint", "float p[1..3] = [5, 6, 7];\ndvar float+ x[1..3];\nminimize sum(i in 1..3) x[i];\n"
     "subject to {\n  forall(i in 1..3) x[i] >= p[i - 1];\n}\n", None),
    ("list_in_the_objective", "float p[1..3] = [5, 6, 7];\ndvar float+ x[1..3];\n"
     "minimize sum(i in 1..3) p[i - 1] * x[i];\nsubject to {\n  forall(i in 1..3) x[i] >= 1;\n}\n", None),
    ("keyed_over_a_range", "range I = 1..3;\nfloat p[I] = ...;\ndvar float+ x[I];\nminimize sum(i in I) x[i];\n"
     "subject to {\n  forall(i in I) x[i] >= p[i - 1];\n}\n", "p = [5, 6, 7];\n"),
    ("nested_lists", "range I = 1..2;\nfloat p[I][I] = ...;\ndvar float+ x[I];\nminimize sum(i in I) x[i];\n"
     "subject to {\n  forall(i in I) x[i] >= p[i][i - 1];\n}\n", "p = [[1, 2], [3, 4]];\n"),
    ("set_by_range", '{string} S = ...;\nrange I = 1..2;\nfloat p[S][I] = ...;\ndvar float+ x[S];\n'
     "minimize sum(s in S) x[s];\nsubject to {\n  forall(s in S) x[s] >= p[s][3];\n}\n",
     'S = {"a", "b"};\np = #["a": [1, 2], "b": [3, 4]]#;\n'),
    ("set_element", '{string} S = ...;\nfloat p[S] = ...;\ndvar float+ x[S];\nminimize sum(s in S) x[s];\n'
     'subject to {\n  forall(s in S) x[s] >= p["z"];\n}\n', 'S = {"a", "b"};\np = #["a": 3]#;\n'),
]


@pytest.mark.parametrize("name,model,data", OUT_OF_DOMAIN, ids=[c[0] for c in OUT_OF_DOMAIN])
def test_reads_outside_the_declared_domain_are_refused(tmp_path, name, model, data, solver):
    with pytest.raises(vantel.SemanticError, match="out of declared domain"):
        with contextlib.redirect_stdout(io.StringIO()):
            solve_text(tmp_path, model, data, solver)


# Bound arrays that only fit some of a variable's elements as a whole.
BOUND_ARRAYS = [
    # a bound array over one of two dimensions: every x[i][j] at u[i], 3 * 1 + 3 * 2
    ("bound_array_over_two_dimensions",
     'range I = 1..2;\nrange J = 1..3;\nfloat u[I] = ...;\ndvar float x[i in I][j in J] in 0..u[i];\n'
     'maximize sum(i in I, j in J) x[i][j];\n', 'u = [1, 2];\n', 9),
    # a bound array over a wider range than the variable's: x[2] at u[2] = 2, x[3] at u[3] = 3
    ("bound_array_over_a_wider_range",
     'float u[1..5] = ...;\ndvar float x[i in 2..3] in 0..u[i];\nmaximize sum(i in 2..3) x[i];\n',
     'u = [1, 2, 3, 4, 5];\n', 5),
    # a loop variable on the first dimension only: each x[f][c] at cap[f], 3 * 2 + 3 * 5
    ("bound_by_the_first_of_two_dimensions",
     '{string} Fac = {"f1", "f2"};\n{string} Cust = {"c1", "c2", "c3"};\nfloat cap[Fac] = [2, 5];\n'
     'dvar float+ x[f in Fac][Cust] in 0..cap[f];\nmaximize sum(f in Fac, c in Cust) x[f][c];\n', None, 21),
]


@pytest.mark.parametrize("name,model,data,optimum", BOUND_ARRAYS, ids=[c[0] for c in BOUND_ARRAYS])
def test_bound_arrays(tmp_path, name, model, data, optimum, solver):
    check(solve_text(tmp_path, model, data, solver), "OPTIMAL", optimum)


# A boolean's declared range narrows 0..1 and never widens it: SciPy took "in 0..6" as the column's
# bounds and set the boolean to 6 (found by the fuzzer's whole-model family, Gurobi answering 1).
@pytest.mark.parametrize("model, status, optimum", [
    ("dvar boolean y in 0..6;\nmaximize y;\n", "OPTIMAL", 1),
    ("dvar boolean y[1..2] in 0..6;\nmaximize sum(i in 1..2) y[i];\n", "OPTIMAL", 2),
    ("dvar boolean y in -3..6;\nminimize y;\n", "OPTIMAL", 0),
    ("dvar boolean y in 0..0.5;\nmaximize y;\n", "OPTIMAL", 0),     # whole values inside: 0
    ("dvar boolean y in 2..6;\nmaximize y;\n", "INFEASIBLE", None),  # no value of 0 and 1 inside
], ids=["above_one", "indexed", "below_zero", "fraction", "outside"])
def test_a_boolean_range_keeps_it_boolean(tmp_path, model, status, optimum, solver):
    with contextlib.redirect_stdout(io.StringIO()):
        check(solve_text(tmp_path, model, None, solver), status, optimum)


def test_a_bound_from_keyed_data_that_lack_an_entry_is_refused(tmp_path, solver):
    # never an open bound for x["b"]
    model = '{string} S = ...;\nfloat u[S] = ...;\ndvar float x[s in S] in 0..u[s];\nmaximize sum(s in S) x[s];\n'
    with pytest.raises(vantel.SemanticError):
        with contextlib.redirect_stdout(io.StringIO()):
            solve_text(tmp_path, model, 'S = {"a", "b"};\nu = #["a": 3]#;\n', solver)


def test_a_written_out_sum_past_two_hundred_terms(tmp_path, solver):
    # f = x1 - x2 + x3 + ... + x250 with sum(x) >= 3 and 0 <= x <= 1: f = sum(x) - 2 x2 >= 3 - 2,
    # reached with x2 = 1 and two more units (read as x1 - (x2 + ...) it would be -249)
    n = 250
    terms = " + ".join(f"x[{i}]" for i in range(3, n + 1))
    model = (f"dvar float x[1..{n}] in 0..1;\nminimize x[1] - x[2] + {terms};\n"
             f"subject to {{\n  x[1] + x[2] + {terms} >= 3;\n}}\n")
    with contextlib.redirect_stdout(io.StringIO()):
        check(solve_text(tmp_path, model, None, solver), "OPTIMAL", 1)


def test_gurobi_results_dictionary():
    pytest.importorskip("gurobipy")
    result = run(MODELS / "lp_production.mod", None, "gurobi")
    assert list(result) == ["solution", "objective_value", "status", "stats"]
    assert list(result["stats"]) == ["MIPGap", "Runtime", "NodeCount", "IterCount", "tolerances"]
    # x = 2, y = 6 is the one optimal vertex of the hand formulation
    assert result["solution"] == pytest.approx({"x": 2.0, "y": 6.0})


# ---------------------------------------------------------------- logical models

# the cases: tests/logic_cases.py


def solve_logical(tmp_path, model, data, solver):
    return solve_text(tmp_path, model, data, solver)


def check_enumerated(result, expected):
    if expected is None:
        assert result["status"] == "INFEASIBLE", result
    else:
        check(result, "OPTIMAL", expected)


@pytest.mark.parametrize("case", LOGICAL, ids=[c[0] for c in LOGICAL])
def test_logical_models(tmp_path, case, solver):
    _, decls, sense, objective, constraints, domains, predicates, pyobj, data = case
    expected = enumerate_optimum(domains, predicates, pyobj, sense)
    check_enumerated(solve_logical(tmp_path, logical_model(decls, sense, objective, constraints), data, solver),
                     expected)


# strict sides of continuous expressions keep the margin EPS: the infimum is approached, never reached
@pytest.mark.parametrize("constraints, sense, objective, bound", [
    (["!(x <= 3);"], "minimize", "x", 3),
    (["(x >= 3) == false;"], "maximize", "x", 3),
    (["x != 3;", "x <= 3;"], "maximize", "x", 3),
    (["b => x < 3;", "b == 1;"], "maximize", "x", 3),
    # x = 2.5 switches y <= 1 on (4.5); just below it y = 3 is allowed: 8.5 less the margin
    (["x >= 2.5 => y <= 1;", "x <= 2.5 || x >= 4.9;"], "maximize", "x + 2*y", 8.5),
], ids=["negated_le", "eq_false", "ne", "strict_consequent", "antecedent_boundary"])
def test_continuous_strict_sides(tmp_path, constraints, sense, objective, bound, solver):
    model = logical_model("dvar float x in 0..5;\ndvar int y in 0..3;\ndvar boolean b;", sense, objective, constraints)
    result = solve_logical(tmp_path, model, None, solver)
    assert result["status"] == "OPTIMAL"
    value = result["objective_value"]
    if sense == "minimize":
        assert bound < value < bound + 1e-3
    else:
        assert bound - 1e-3 < value < bound


def test_reified_comparison_of_a_continuous_variable(tmp_path, solver):
    # b = 1 needs x <= 3 (10 + 3); b = 0 needs x > 3 (at most 10): 13
    model = "dvar float x in 0..10;\ndvar boolean b;\nmaximize 10*b + x;\nsubject to {\n  b == (x <= 3);\n}\n"
    check(solve_logical(tmp_path, model, None, solver), "OPTIMAL", 13)


def test_open_bounds_stay_exact(tmp_path, solver):
    # w has no lower bound: b = 1 forcing w >= 2000000 needs one for a big-M,
    # so the SciPy back end refuses by name (no guessed constant); Gurobi's
    # indicator constraints need none.
    model = ("dvar float w;\ndvar boolean b;\nmaximize w - 1000*b;\nsubject to {\n  w <= 5000000;\n"
             "  b == (w >= 2000000);\n}\n")
    if solver == "scipy":
        with pytest.raises(SemanticError, match="a lower bound on w"):
            solve_logical(tmp_path, model, None, solver)
    else:
        check(solve_logical(tmp_path, model, None, solver), "OPTIMAL", 5000000 - 1000)
    # bounded from below by a row, it solves on both
    bounded = model.replace("  w <= 5000000;\n", "  w <= 5000000;\n  w >= -7000000;\n")
    check(solve_logical(tmp_path, bounded, None, solver), "OPTIMAL", 5000000 - 1000)


# ---------------------------------------------------------------- random logical models with loops

RANDOM_DOMAINS = {"x1": rng(-1, 2), "x2": rng(-1, 2), "x3": rng(-1, 2), "b1": B, "b2": B}
OPS = {"<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b, "==": lambda a, b: a == b,
       "!=": lambda a, b: a != b, "<": lambda a, b: a < b, ">": lambda a, b: a > b}


def random_atom(rnd, loop):
    """A comparison over x[.] and b[.]: OPL text, predicate of (values, loop value), whether it is logical."""
    op, k = rnd.choice(list(OPS)), rnd.choice([-1, 0, 1, 2, 0.5])
    idx = rnd.choice(["1", "2", "3"] + (["i"] * 3 if loop else []))
    coef = rnd.choice([1, 2, -1])

    def at(v, i):
        return v["x" + (str(i) if idx == "i" else idx)]
    if rnd.random() < 0.25:
        bi = rnd.choice(["1", "2"])
        return (f"(b[{bi}] + {coef}*x[{idx}] {op} {k})", lambda v, i: OPS[op](v["b" + bi] + coef * at(v, i), k),
                op == "!=")
    return f"({coef}*x[{idx}] {op} {k})", lambda v, i: OPS[op](coef * at(v, i), k), op == "!="


def random_condition(rnd, loop, depth):
    if depth == 0 or rnd.random() < 0.35:
        if rnd.random() < 0.15:
            bi = rnd.choice(["1", "2"])
            return f"b[{bi}]", lambda v, i: v["b" + bi] == 1, False
        return random_atom(rnd, loop)
    kind = rnd.choice(["&&", "||", "!", "=>", "==", "!="])
    a, fa, _ = random_condition(rnd, loop, depth - 1)
    if kind == "!":
        return f"!{a}", lambda v, i: not fa(v, i), True
    c, fc, _ = random_condition(rnd, loop, depth - 1)
    fn = {"&&": lambda v, i: fa(v, i) and fc(v, i), "||": lambda v, i: fa(v, i) or fc(v, i),
          "=>": lambda v, i: (not fa(v, i)) or fc(v, i), "==": lambda v, i: fa(v, i) == fc(v, i),
          "!=": lambda v, i: fa(v, i) != fc(v, i)}[kind]
    return f"({a} {kind} {c})", fn, True


def random_statement(rnd):
    """(OPL text, predicate, whether it holds a logical form)."""
    shape = rnd.choice(["plain", "forall", "count", "count_forall"])
    if shape == "plain":
        text, f, logical = random_condition(rnd, False, 2)
        return text + ";", lambda v: f(v, None), logical
    if shape == "forall":
        lo = rnd.choice([1, 2])
        filt = rnd.choice(["", ": i != 2"])
        text, f, logical = random_condition(rnd, True, 2)
        return (f"forall(i in {lo}..3{filt}) {text};",
                lambda v: all(f(v, i) for i in rng(lo, 3) if not (filt and i == 2)), logical)
    atom, fa, _ = random_atom(rnd, True)
    op, k = rnd.choice(list(OPS)), rnd.choice([0, 1, 2, 1.5])
    if shape == "count":
        return (f"sum(i in 1..3) {atom} {op} {k};", lambda v: OPS[op](sum(fa(v, i) for i in rng(1, 3)), k), True)
    # a count per outer value whose domain starts at it
    return (f"forall(j in 1..2) sum(i in j..3) {atom} {op} {k};",
            lambda v: all(OPS[op](sum(fa(v, i) for i in rng(j, 3)), k) for j in (1, 2)), True)


@pytest.mark.parametrize("seed", range(30))
def test_random_logical_models(tmp_path, seed, solver):
    rnd = random.Random(seed)
    stmts = [random_statement(rnd) for _ in range(rnd.randint(1, 3))]
    coefs = {n: rnd.choice([-3, -2, -1, 1, 2, 3]) for n in RANDOM_DOMAINS}
    names = {"x1": "x[1]", "x2": "x[2]", "x3": "x[3]", "b1": "b[1]", "b2": "b[2]"}
    objective = " + ".join(f"{k}*{names[n]}" for n, k in coefs.items())
    value = None
    if rnd.random() < 0.4:
        value = random_condition(rnd, False, 1)[:2]
        objective += f" + 4*({value[0]})"
    sense = rnd.choice(["minimize", "maximize"])

    def pyobj(v):
        return sum(k * v[n] for n, k in coefs.items()) + (4 * int(value[1](v, None)) if value else 0)

    model = logical_model("dvar int x[1..3] in -1..2;\ndvar boolean b[1..2];", sense, objective,
                          [s for s, _, _ in stmts])
    expected = enumerate_optimum(RANDOM_DOMAINS, [f for _, f, _ in stmts], pyobj, sense)
    check_enumerated(solve_logical(tmp_path, model, None, solver), expected)


# Larger logical models, optimum by hand.
LOGICAL_BY_HAND = [
    # per element x - 3(x >= 7) + (x >= 5) is best at x = 10 (8), then x = 6 or 9 (7); x >= 8 forces its
    # predecessor to 2 or less, so only x[1] takes 10: 8 + 99 * 7
    ("chain_of_switches",
     "range I = 1..100;\ndvar int x[I] in 0..10;\ndvar boolean b[I];\n"
     "maximize sum(i in I) (x[i] - 3*b[i]) + sum(i in I) (x[i] >= 5);\nsubject to {\n"
     "  forall(i in I) b[i] == (x[i] >= 7);\n  forall(i in I: i > 1) x[i] >= 8 => x[i-1] <= 2;\n"
     "  sum(i in I) (x[i] == 10) <= 20;\n}\n", None, 8 + 99 * 7),
    # open (unbounded) pieces need no big-M: y can reach 10**7 exactly when b is off
    ("open_bounds",
     "dvar float+ y;\ndvar boolean b;\nmaximize y + 5*b;\nsubject to {\n  b => y <= 3;\n  y <= 10000000;\n}\n",
     None, 10 ** 7),
]


@pytest.mark.parametrize("name,model,data,optimum", LOGICAL_BY_HAND, ids=[c[0] for c in LOGICAL_BY_HAND])
def test_logical_models_by_hand(tmp_path, name, model, data, optimum, solver):
    check(solve_logical(tmp_path, model, data, solver), "OPTIMAL", optimum)
