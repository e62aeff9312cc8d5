"""A new user's mistakes, on both back ends, and the shape of what a solve gives back.

Each mistake is a small model and data file solved through vantel.solve: the
error must be a SemanticError naming the file and the line it is in, with
the words a user needs to repair it. The exported programs must run on
their own; the results of both back ends must read alike.
"""
import contextlib
import io
import itertools
import math
import re
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import vantel
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError
from solving import ROAD_IDS, ROADS, on_road

pytest.importorskip("gurobipy")

BACKENDS = ["scipy", "gurobi"]
ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"

KEYED = """{string} S = ...;
float p[S] = ...;
dvar float+ x[S] in 0..10;
maximize sum(s in S) x[s];
subject to { forall(s in S) x[s] <= p[s]; }
"""
RANGED = """range I = 1..2;
float p[I] = ...;
dvar float+ x[I];
maximize sum(i in I) x[i];
subject to { forall(i in I) x[i] <= p[i]; }
"""
CAP = """float cap = ...;
dvar float+ x;
maximize x;
subject to { x <= cap; }
"""
TUPLES = """tuple Arc { string from; int cost; }
{Arc} A = ...;
dvar float+ f[A] in 0..1;
minimize sum(a in A) a.cost * f[a];
subject to { sum(a in A) f[a] >= 1; }
"""
INVENTORY = """{string} P = {"A"};
range T = 1..4;
float d[P][T] = [[1, 2, 3, 4]];
dvar float+ inv[P][T];
dvar float+ make[P][T];
minimize sum(p in P, t in T) make[p][t];
subject to {
  forall(p in P, t in T)
    bal: inv[p][t-1] + make[p][t] - d[p][t] == inv[p][t];
}
"""

# (model, data, the file the line is in, the line, words the message must hold)
MISTAKES = {
    # a value the data give wrong is named at its line of the .dat file, the declaration's line in the words
    "keyed key outside its set": (KEYED, 'S = {"a", "b"};\np = #["a": 1, "B": 2]#;\n', "dat", 2,
                                  ["'p'", "'B'", "'S'", "not an element", "line 2 of the model file"]),
    "keyed key outside its range": (RANGED, "\np = #[1: 1, 3: 2]#;\n", "dat", 2,
                                    ["'p'", "key 3", "'I'", "line 2 of the model file"]),
    "misspelt data name": (CAP, "cap = 2;\ncapp = 3;\n", "dat", 2, ["'capp'", "Did you mean 'cap'?"]),
    # the misspelt entry is why 'cap' has no data: it is the error to fix, named first
    "misspelt data name, the only entry": (CAP, "capp = 3;\n", "dat", 1,
                                           ["Unknown data name 'capp'", "(line 1)", "Did you mean 'cap'?"]),
    # a close name that the model declares further on explains nothing: the missing data are the error
    "missing data beside a close name declared later": ("float cap = ...;\nfloat capa = ...;\n" + CAP.split("\n", 1)[1],
                                                        "capa = 1;\n", "mod", 1,
                                                        ["Parameter 'cap' not found in the data", "add 'cap = ...;'"]),
    "text in a numeric array": (RANGED, '// prices\n\np = ["abc", 2];\n', "dat", 3,
                                ["'p'", "'abc'", "position [1]", "line 2 of the model file"]),
    "text in keyed data": (KEYED, 'S = {"a", "b"};\np = #["a": 1, "b": "two"]#;\n', "dat", 2,
                           ["'p'", "'two'", "position ['b']"]),
    "text in a tuple field": (TUPLES, 'A = {<"a", 1>, <"b", "x">};\n', "dat", 1,
                              ["'A'", "field 'cost'", "'x'", "element 2", "line 2 of the model file"]),
    "text in a scalar": (CAP, "cap = \"ten\";\n", "dat", 1, ["'cap'", "'ten'", "line 1 of the model file"]),
    # texts written with curly quotes (a word processor's): the character named, not its first byte
    "curly quotes in the data": (KEYED, 'S = {\u201ca\u201d, "b"};\np = #["a": 1, "b": 2]#;\n', "dat", 1,
                                 ["the curly quote '\u201c' (U+201C)", "straight double quotes"]),
    "curly quotes in the model": ('{string} S = {\u2018a\u2019};\ndvar float+ x[S] in 0..1;\n'
                                  'maximize sum(s in S) x[s];\n', None, "mod", 1,
                                  ["the curly quote '\u2018' (U+2018)", "straight double quotes"]),
    "dat assignment without ';'": (CAP, "cap = 2\n", "dat", 2, ["'cap'", "does not end with ';'"]),
    "'=' for '=='": ("dvar float+ x;\nmaximize x;\nsubject to {\n  x = 3;\n}\n", None, "mod", 4, ["'=='"]),
    "undeclared name": ("dvar float+ xval;\nmaximize xval;\nsubject to {\n  xvla <= 3;\n}\n", None, "mod", 4,
                        ["'xvla'", "Did you mean 'xval'?"]),
    "misspelt set as a dimension": ('{string} Cities = {"a"};\ndvar float+ x[Citys];\nminimize sum(c in Cities) x[c];\n',
                                    None, "mod", 2, ["'Citys'", "Did you mean 'Cities'?"]),
    # the first instance that reads outside: p = "A", t = 1 reads inv["A"][0]
    "variable read outside its domain": (INVENTORY, None, "mod", 9,
                                         ["'inv'", "out of declared domain", ", constraint 'bal[A,1]')"]),
    "keyed key given twice": (KEYED, 'S = {"a", "b"};\np = #["a": 1,\n "a": 2, "b": 3]#;\n', "dat", 3,
                              ["Duplicate key 'a'"]),
    "data for a decision variable": (CAP, "cap = 2;\nx = 5;\n", "dat", 2,
                                     ["'x'", "decision variable", "line 2 of the model"]),
    # keywords misspelt, in another case or in one word; a field misspelt (the hint said to declare it)
    "keyword spelt the British way": ("dvar float+ x;\nminimise x;\n", None, "mod", 2,
                                      ["'minimise'", "Did you mean 'minimize'?", "with a z"]),
    "keyword in capitals": ("dvar float+ x;\nMinimize x;\n", None, "mod", 2,
                            ["Did you mean 'minimize'?", "keywords are written in lower case"]),
    "keyword in one word": ("dvar float+ x;\nminimize x;\nsubjectto {\n  x >= 1;\n}\n", None, "mod", 3,
                            ["Did you mean 'subject to'?", "subject to in two words"]),
    "field misspelt": (TUPLES.replace("a.cost * f[a]", "a.cots * f[a]"), 'A = {<"p", 2>};\n', "mod", 4,
                       ["'cots': tuple type 'Arc' has no such field. Did you mean 'cost'? Hint: its fields are from, "
                        "cost"]),
    # the loops of a forall left without their parentheses: it was "Undeclared symbol 'forall'"
    "forall without parentheses": ('{string} Plants = {"a"};\ndvar float+ x[Plants];\nminimize sum(p in Plants) '
                                   "x[p];\nsubject to {\n  forall p in Plants ctSupply: x[p] >= 1;\n}\n", None,
                                   "mod", 5, ["at or near token 'p': expected '(' after 'forall'",
                                              "forall(p in Plants) ctSupply:"]),
    # values for a range the data leave empty: the range is named at its declaration (the error blamed 'd')
    "range emptied by the data": ("int T = ...;\nrange R = 1..T;\nfloat d[R] = ...;\ndvar float+ x[R];\n"
                                  "minimize sum(t in R) x[t];\n", "T = 0;\nd = [1, 2, 3];\n", "dat", 2,
                                  ["Wrong number of values for 'd' in the data: 3 given where dimension 1 has 0. It "
                                   "is the range 'R' = 1..0 (line 2 of the model), which is empty: 'T' is 0 in the "
                                   "data (line 1 of the .dat file)."]),
    "range emptied below its start": ("int nJ = ...;\nrange J = 1..nJ;\nfloat d[J] = ...;\ndvar float+ x[J];\n"
                                      "minimize sum(j in J) x[j];\n", "nJ = -1;\nd = [4];\n", "dat", 2,
                                      ["It is the range 'J' = 1..-1 (line 2 of the model), which is empty: 'nJ' is "
                                       "-1 in the data (line 1 of the .dat file)."]),
    # a min the back ends would have to take anew in each instance of the forall
    "min over a loop's values": ("range I = 1..2;\nrange J = 1..3;\nfloat c[I][J] = [[1, 2, 3], [4, 5, 6]];\n"
                                 "dvar float+ x[J];\nminimize sum(j in J) x[j];\nsubject to {\n"
                                 "  forall(j in J) x[j] >= min(i in I) c[i][j];\n}\n", None, "mod", 7,
                                 ["Unsupported min(...) over values that depend on an enclosing loop's variable",
                                  "give the values in the data"]),
    # the card of one set of an array of sets: it was a syntax error that blamed a missing ';'
    "card of an element of an array of sets": ('{string} N = ...;\n{string} Nb[N] = ...;\ndvar float+ x[N] in 0..5;\n'
                                               "maximize sum(n in N) x[n];\n"
                                               "subject to { forall(n in N: card(Nb[n]) >= 1) x[n] <= 1; }\n",
                                               'N = {"a","b"}; Nb = [{"b"}, {}];\n', "mod", 5,
                                               ["Unsupported argument of card()", "sum(e in Nb[...]) 1"]),
    # a label before a block: it was read as a set written in place
    "label before a block": ("range I = 1..3;\ndvar float x[I] in -2..2;\nmaximize sum(i in I) x[i];\n"
                             "subject to { forall(i in I) cst: { x[i] <= 1; } }\n", None, "mod", 4,
                             ["a label names one constraint, not a block", "{ cst: x[i] <= 1; }"]),
}


def write_model(tmp_path, model, data):
    mod = tmp_path / "m.mod"
    mod.write_text(model, encoding="utf-8")
    dat = None
    if data is not None:
        dat = tmp_path / "m.dat"
        dat.write_text(data, encoding="utf-8")
    return mod, dat


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("case", sorted(MISTAKES))
def test_a_mistake_is_named_with_its_file_and_line(tmp_path, case, backend):
    model, data, where, line, words = MISTAKES[case]
    mod, dat = write_model(tmp_path, model, data)
    with pytest.raises(SemanticError) as info:
        vantel.solve(mod, dat, solver=backend)
    err = info.value
    text = str(err)
    assert err.lineno == line, text
    named = mod if where == "mod" else dat
    assert f"({named}, Line {line})" in text or f"({named}, Line {line}, constraint '" in text
    for word in words:
        assert word in text


# Forms neither back end writes: (model, the line, the label the Gurobi refusal names)
UNSUPPORTED = {
    "division by a variable": ("dvar float+ x in 0..5;\ndvar float+ y in 1..5;\nmaximize x;\nsubject to {\n"
                               "  ratio: x / y <= 2;\n}\n", 5, "ratio"),
    "product in a forall": ("range I = 1..3;\ndvar float+ x[I] in 0..5;\ndvar float+ y in 1..5;\n"
                            "maximize sum(i in I) x[i];\nsubject to {\n  forall(i in I)\n    prod: x[i] * y <= 2;\n}\n",
                            7, "prod"),
    "division in the objective": ("dvar float+ x in 0..5;\ndvar float+ y in 1..5;\nmaximize\n  x / y;\n"
                                  "subject to {\n  x <= 3;\n}\n", 3, None),
    "product in the objective": ("dvar float+ price in 0..5;\ndvar float+ qty in 1..5;\nmaximize price * qty;\n"
                                 "subject to {\n  price <= 3;\n}\n", 3, None),
    "max of variables": ("dvar float+ x in 0..5;\ndvar float+ y in 1..5;\nmaximize x + y;\nsubject to {\n"
                         "  cap: max(x, y) <= 4;\n}\n", 5, "cap"),
    "condition on a variable": ("dvar float+ x in 0..5;\ndvar float+ y in 0..5;\nmaximize x + y;\nsubject to {\n"
                                "  x <= 5;\n  rule: y <= (x >= 2 ? 3 : 1);\n}\n", 6, "rule"),
}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("case", sorted(UNSUPPORTED))
def test_a_refused_form_names_its_line(tmp_path, case, backend):
    model, line, label = UNSUPPORTED[case]
    mod, _ = write_model(tmp_path, model, None)
    with pytest.raises(SemanticError) as info:
        vantel.solve(mod, solver=backend)
    text = str(info.value)
    # both back ends name the line and the constraint by its label (a forall's instance where the
    # refusal is met at one: SciPy at i = 1, Gurobi writing the loop at its variable)
    named = {"scipy": f"'{label}[1]'", "gurobi": f"'{label}[i]'"}[backend] if case == "product in a forall" else (
        f"'{label}'")
    at = f"({mod}, Line {line}, constraint {named})" if label else f"({mod}, Line {line})"
    assert info.value.lineno == line and at in text, text
    if backend == "gurobi":
        # the Gurobi refusal names the constraint by its label, or the objective
        assert (f"the constraint '{label}'" if label else "in the objective") in text, text
        at = re.escape(f"Line {line}, constraint {named}" if label else f"Line {line}")
        with pytest.raises(SemanticError, match=rf"^Semantic Error \(model text, {at}\): Unsupported"):
            OPLCompiler().compile_model(model, solver="gurobi")


# A quotient in an index is refused alike on every road (the Gurobi program had keyed it), naming its line.
QUOTIENT_KEYS = {
    "index": "dvar float+ y[1..3] in 0..4;\nmaximize sum(i in 1..3) y[i];\nsubject to {\n  cap: y[6 / 2] <= 1;\n}\n",
    "tuple key": ('tuple Q { string a; float r; }\n{Q} Qs = {<"a", 3>};\ndvar float+ x[Qs] in 0..10;\n'
                  'maximize x[<"a", 3>];\nsubject to {\n  cap: x[<"a", (6 / 2) + 0>] <= 4;\n}\n'),
}


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("case", sorted(QUOTIENT_KEYS))
def test_a_quotient_in_an_index_is_refused_on_every_road(tmp_path, case, road):
    model = QUOTIENT_KEYS[case]
    with pytest.raises(SemanticError, match="Unsupported operator in index: /") as info:
        on_road(tmp_path, model, road)
    assert info.value.lineno == model.count("\n") - 1


def test_a_line_keeps_the_kind_of_error():
    # an error that is also a ValueError stays one once its constraint's line is attached
    from vantel.fellmark import GurobiCodeGenerator

    tree = {"declarations": [{"type": "dvar", "name": "x", "var_type": "float"}], "objective": None,
            "constraints": [{"type": "constraint", "op": "<=", "left": {"type": "name", "value": "nope"},
                             "right": {"type": "number", "value": 3}, "lineno": 4}]}
    with pytest.raises(ValueError, match="nope") as info:
        GurobiCodeGenerator(tree).generate_code()
    assert isinstance(info.value, SemanticError) and info.value.lineno == 4


def test_a_mistake_in_text_names_the_model_text():
    with pytest.raises(SemanticError) as info:
        OPLCompiler().compile_model(CAP, "cap = 2;\ncapp = 3;\n")
    assert "(data text, Line 2)" in str(info.value)
    with pytest.raises(SemanticError) as info:
        OPLCompiler().compile_model(MISTAKES["'=' for '=='"][0])
    assert "(model text, Line 4)" in str(info.value)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("data, optimum", [
    # x[s] <= p[s] <= 10 and the objective is their sum: the sum of p over S.
    ('S = {"a", "b"};\np = #["a": 1, "b": 2]#;\n', 3.0),
    ('S = {"a", "b"};\np = ["a", 1, "b", 2];\n', 3.0),
    ('S = {"a", "b"};\np = [4, 2.5];\n', 6.5),
])
def test_data_written_right_still_solves(tmp_path, backend, data, optimum):
    r = vantel.solve(*write_model(tmp_path, KEYED, data), solver=backend)
    assert r["status"] == "OPTIMAL"
    assert r["objective_value"] == pytest.approx(optimum)


def knapsack_optimum():
    # The example's data, enumerated: every subset of the six items.
    value, weight, capacity = [60, 100, 120, 80, 30, 70], [10, 20, 30, 15, 5, 12], 50
    return max(sum(value[i] for i in s) for k in range(7) for s in itertools.combinations(range(6), k)
               if sum(weight[i] for i in s) <= capacity)


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_exported_program_runs_on_its_own(tmp_path, backend):
    mod, dat = EXAMPLES / "knapsack.mod", EXAMPLES / "knapsack.dat"
    _, program, _ = OPLCompiler().compile_model(mod.read_text(), dat.read_text(), solver=backend)
    script = tmp_path / "k.py"
    script.write_text(program)
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300,
                         cwd=tmp_path)
    assert run.returncode == 0, run.stderr[-2000:]
    solved = vantel.solve(mod, dat, solver=backend)["objective_value"]
    assert solved == pytest.approx(knapsack_optimum())
    assert f"Objective value: {solved}" in run.stdout


def test_the_gurobi_run_prints_the_true_counts(capsys):
    # The knapsack: 6 binaries and its one bag row.
    mod, dat = EXAMPLES / "knapsack.mod", EXAMPLES / "knapsack.dat"
    vantel.solve(mod, dat, solver="gurobi")
    assert "Vantel/Gurobi: variables=6, constraints=1, sense=-1" in capsys.readouterr().out


SHAPES = {
    "lp": ("dvar float+ x;\ndvar float+ y;\nmaximize 3*x + 2*y;\nsubject to {\n  x + y <= 4;\n  x <= 3;\n}\n",
           "OPTIMAL", 11.0),
    # y is 0 at the optimum and its cost is negative: the point is where -0.0 turns up.
    "zero": ("dvar float+ x in 0..2;\ndvar float+ y in 0..5;\nminimize -x + 0*y;\nsubject to {\n  x + y <= 2;\n}\n",
             "OPTIMAL", -2.0),
    # Gurobi's objective of this maximum reads -0.0.
    "max_zero": ("dvar float+ x;\ndvar float y in -3..0;\nmaximize -x + 0*y;\nsubject to {\n  x + y <= 2;\n}\n",
                 "OPTIMAL", 0.0),
    "mip": ("dvar int x in 0..10;\nmaximize x;\nsubject to {\n  2*x <= 7;\n}\n", "OPTIMAL", 3.0),
    "infeasible": ("dvar float+ x;\nminimize x;\nsubject to {\n  x >= 2;\n  x <= 1;\n}\n", "INFEASIBLE", None),
    "unbounded": ("dvar float+ x;\nmaximize x;\nsubject to {\n  x >= 1;\n}\n", "UNBOUNDED", None),
    # every variable over an empty range: no columns, the rows are sums of nothing (0 >= 1 fails, 0 <= 1 holds)
    "no_columns_infeasible": ("range R = 1..0;\ndvar float+ x[R];\nminimize sum(i in R) x[i];\n"
                              "subject to {\n  sum(i in R) x[i] >= 1;\n}\n", "INFEASIBLE", None),
    "no_columns_optimal": ("range R = 1..0;\ndvar float+ x[R];\nminimize 2 + sum(i in R) x[i];\n"
                           "subject to {\n  sum(i in R) x[i] <= 1;\n}\n", "OPTIMAL", 2.0),
}


@pytest.mark.filterwarnings("ignore::vantel.ModelWarning")  # variables over an empty range, on purpose
@pytest.mark.parametrize("case", sorted(SHAPES))
def test_both_back_ends_give_results_of_one_shape(tmp_path, case):
    model, status, optimum = SHAPES[case]
    mod, _ = write_model(tmp_path, model, None)
    results = {backend: vantel.solve(mod, solver=backend) for backend in BACKENDS}
    for backend, r in results.items():
        assert r["status"] == status, backend
        if optimum is None:
            assert r["objective_value"] is None
            assert isinstance(r.get("message"), str) and r["message"], backend
            continue
        assert type(r["objective_value"]) is float and r["objective_value"] == pytest.approx(optimum)
        for name, value in [("objective", r["objective_value"])] + list(r["solution"].items()):
            assert type(value) is float, (backend, name)
            assert value != 0.0 or math.copysign(1.0, value) == 1.0, (backend, name)
    # the same keys on both: a point and statistics exactly when OPTIMAL, a message otherwise
    keys = [set(r) for r in results.values()]
    assert keys[0] == keys[1]
    assert ("solution" in keys[0]) == ("stats" in keys[0]) == (status == "OPTIMAL")


def test_the_highs_log_goes_through_python_stdout(capfd):
    # A logical constraint: the solve and the polish, which logs one line.
    model = ("dvar int x in 0..10;\ndvar int y in 0..10;\nmaximize x + 2*y;\nsubject to {\n  x + y <= 12;\n"
             "  (x >= 5) => (y <= 3);\n  x >= 6;\n}\n")
    ast, _, data = OPLCompiler().compile_model(model)
    from vantel.scipy_run import solve_built
    from vantel.tarnwick import SciPyCSCCodeGenerator

    g = SciPyCSCCodeGenerator(ast, data)
    problem = g.build_problem()
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        r = solve_built(g, problem, road="highs")
    # x >= 6 forces y <= 3, and x + y <= 12 then gives x = 9: 9 + 2*3.
    assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(15.0)
    assert capfd.readouterr().out == ""
    log = buf.getvalue()
    assert log.count("Running HiGHS") == 1
    # A point already whole that passes the check needs no polish; a polish logs one line.
    assert sum(line.startswith("Polish:") for line in log.splitlines()) <= 1


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_model_of_huge_numbers_reaches_the_solvers_scaled(tmp_path, backend):
    # HiGHS refuses a matrix entry of 1e300 ("Model error", which linprog files under "infeasible") and Gurobi
    # reads a cost of 1e30 or more as infinite: the row and the objective reach them scaled, their largest
    # coefficient 1, and the objective is read back from the point: x = 1, 1e300.
    model = tmp_path / "big.mod"
    model.write_text("dvar float x in 0..1;\nmaximize 1e300*x;\nsubject to { 1e300*x <= 1e300; }\n")
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(str(model), solver=backend)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 1e300, result
    assert result["solution"] == {"x": 1.0}, result


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_row_the_solvers_cannot_hold_is_refused_before_the_solve(tmp_path, backend):
    # 1e20 * x + y >= 5: beside 1e20, y's coefficient is one the solvers drop (HiGHS answered ERROR, Gurobi
    # an optimum at x = 0, y = 1 that broke the row): refused before either solves, naming its line
    model = tmp_path / "m.mod"
    model.write_text("dvar float x in 0..10;\ndvar float y in 0..10;\nminimize x + y;\nsubject to {\n"
                     "  1e20 * x + y >= 5;\n  x + y >= 1;\n}\n")
    with pytest.raises(vantel.SemanticError, match="Line 5") as exc:
        with contextlib.redirect_stdout(io.StringIO()):
            vantel.solve(str(model), solver=backend)
    assert "span more than the solvers hold" in str(exc.value)


# --- keys that keyed data leave out ----------------------------------------------------------

TRANSPORT = """{string} Plants = ...;
{string} Markets = ...;
float supply[Plants] = ...;
float demand[Markets] = ...;
float cost[Plants][Markets] = ...;
dvar float+ ship[Plants][Markets];
dexpr float need[m in Markets] = demand[m];
minimize sum(p in Plants, m in Markets) cost[p][m] * ship[p][m];
subject to {
  forall(p in Plants) sum(m in Markets) ship[p][m] <= supply[p];
  forall(m in Markets) sum(p in Plants) ship[p][m] >= %s;
}
"""
TRANSPORT_DATA = """Plants = {"P1", "P2"};
Markets = {"M1", "M2", "M3", "M4"};
supply = #[%s]#;
demand = #["M1": 30, "M2": 25, "M4": 28]#;
cost = [[4, 6, 9, 5], [7, 3, 4, 8]];
"""
DEMAND_LEFT_OUT = "The data give no value for key 'M3' of 'demand' (declared at line 4 of the model)"


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("read, supply, status, optimum, told", [
    # M3's demand read as 0: each market from its cheapest plant, M1 and M4 from P1 (58 <= 60), M2 from P2:
    # 4*30 + 3*25 + 5*28 = 335
    ("demand[m]", '"P1": 60, "P2": 70', "OPTIMAL", 335.0, [DEMAND_LEFT_OUT]),
    ("need[m]", '"P1": 60, "P2": 70', "OPTIMAL", 335.0, [DEMAND_LEFT_OUT]),
    # P2's supply read as 0 as well: P1's 60 cannot meet 83; one warning per parameter
    ("demand[m]", '"P1": 60', "INFEASIBLE", None,
     [DEMAND_LEFT_OUT, "The data give no value for key 'P2' of 'supply' (declared at line 3 of the model)"]),
], ids=["read directly", "read through a dexpr", "two parameters"])
def test_a_key_left_out_in_a_constraint_is_told(tmp_path, backend, read, supply, status, optimum, told):
    mod, dat = write_model(tmp_path, TRANSPORT % read, TRANSPORT_DATA % supply)
    with pytest.warns(vantel.MissingDataWarning) as caught, contextlib.redirect_stdout(io.StringIO()):
        r = vantel.solve(mod, dat, solver=backend)
    assert r["status"] == status and r["objective_value"] == (optimum and pytest.approx(optimum))
    texts = sorted(str(w.message) for w in caught if w.category is vantel.MissingDataWarning)
    assert len(texts) == len(told)
    for text, start in zip(texts, sorted(told)):
        assert text.startswith(start + ": read as 0 in the constraints"), text


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_exported_program_tells_of_a_key_left_out(tmp_path, backend):
    _, program, _ = OPLCompiler().compile_model(TRANSPORT % "need[m]", TRANSPORT_DATA % '"P1": 60, "P2": 70',
                                                solver=backend)
    namespace = {"results_container": {}}
    with pytest.warns(vantel.MissingDataWarning, match=re.escape(DEMAND_LEFT_OUT)) as caught, \
            contextlib.redirect_stdout(io.StringIO()):
        exec(compile(program, "<program>", "exec"), namespace)
    assert len([w for w in caught if w.category is vantel.MissingDataWarning]) == 1
    results = namespace["results_container"][f"{backend}_output"]
    assert results["objective_value"] == pytest.approx(335.0)


LEFT_OUT_HEAD = """{string} M = {"a", "b", "c"};
float d[M] = ...;
"""
# (the model after the head, the line of the read): d["b"] is left out and read outside a constraint
LEFT_OUT_READS = {
    "objective": ("dvar float+ x[M] in 0..10;\nminimize sum(m in M) d[m] * x[m];\n"
                  "subject to { forall(m in M) x[m] >= 1; }\n", 4),
    "objective through a dexpr": ("dvar float+ x[M] in 0..10;\ndexpr float c = sum(m in M) d[m] * x[m];\n"
                                  "minimize c;\nsubject to { forall(m in M) x[m] >= 1; }\n", 5),
    "bound": ("dvar float+ x[m in M] in 0..d[m];\nmaximize sum(m in M) x[m];\n"
              "subject to { forall(m in M) x[m] <= 5; }\n", 3),
    "filter": ("dvar float+ x[M] in 0..10;\nminimize sum(m in M) x[m];\nsubject to {\n"
               "  forall(m in M: d[m] > 0) x[m] >= 1;\n}\n", 6),
}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("case", sorted(LEFT_OUT_READS))
def test_a_key_left_out_elsewhere_is_an_error_that_says_so(tmp_path, capfd, backend, case):
    body, line = LEFT_OUT_READS[case]
    mod, dat = write_model(tmp_path, LEFT_OUT_HEAD + body, 'd = #["a": 1, "c": 3]#;\n')
    with pytest.raises(SemanticError) as info, warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore", vantel.MissingDataWarning)
        vantel.solve(mod, dat, solver=backend)
    text = str(info.value)
    assert info.value.lineno == line and f"({mod}, Line {line})" in text, text
    assert "The data give no value for key 'b' of 'd' (declared at line 2 of the model)" in text
    # said once, by the error: the logger printed it before (twice from a filter)
    assert capfd.readouterr().err == ""


# --- slips the model allows, warned once --------------------------------------------------------

WARNED = {
    # no variable, so the maximum is 0: almost surely not what was meant
    "empty range": ("range R = 5..1;\ndvar float+ x[R] in 0..3;\nmaximize sum(r in R) x[r];\n", None, 0,
                    "The decision variable 'x' (line 2) is declared over the range 'R' = 5..1, which is empty"),
    "empty range in place": ("dvar float+ x[4..2] in 0..3;\nmaximize sum(r in 4..2) x[r];\n", None, 0,
                             "The decision variable 'x' (line 1) is declared over the range 4..2, which is empty"),
    "empty set from the data": ('{string} Customers = ...;\nrange D = 1..2;\ndvar float+ ship[D][Customers] in 0..3;\n'
                                "maximize sum(d in D, c in Customers) ship[d][c];\n", "Customers = {};\n", 0,
                                "'ship' (line 3) is declared over the set 'Customers', which is empty"),
    # both rows hold: x <= 4 decides
    "one label twice": ("dvar float+ x;\nmaximize x;\nsubject to {\n  cap: x <= 4;\n  cap: x <= 5;\n}\n", None, 4,
                        "The label 'cap' is given to two constraints (lines 4 and 5)"),
    "nothing to say": ("range R = 3..3;\ndvar float+ x[R] in 0..3;\nmaximize sum(r in R) x[r];\nsubject to {\n"
                       "  forall(r in R) cap: x[r] <= 2;\n  total: sum(r in R) x[r] <= 5;\n}\n", None, 2, None),
}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("case", sorted(WARNED))
def test_a_slip_the_model_allows_is_warned_once(tmp_path, backend, case):
    model, data, optimum, said = WARNED[case]
    mod, dat = write_model(tmp_path, model, data)
    with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("always")
        result = vantel.solve(mod, dat, solver=backend)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == optimum
    told = [str(w.message) for w in caught if w.category is vantel.ModelWarning]
    assert told == ([] if said is None else [told[0]])
    assert said is None or said in told[0]


# --- a name given a value in the model and in the data ------------------------------------------

GIVEN_TWICE = {
    # x[1..4] in 0..1 maximized: 4 (the model's n = 2 would give 2)
    "scalar in a range": ("int n = 2;\nrange R = 1..n;\ndvar float+ x[R] in 0..1;\nmaximize sum(r in R) x[r];\n",
                          "n = 4;\n", 4, "n", 1, 1),
    # 4 + 5 + 6 (the model's costs would give 6)
    "array": ("range I = 1..3;\nfloat c[I] = [1, 2, 3];\ndvar float+ x[I] in 0..1;\n"
              "maximize sum(i in I) c[i] * x[i];\n", "\nc = [4, 5, 6];\n", 15, "c", 2, 2),
    # x <= 3 (the model's cap = 10 would give 10)
    "scalar in a row": ("float cap = 10;\ndvar float+ x;\nmaximize x;\nsubject to { c: x <= cap; }\n", "cap = 3;\n",
                        3, "cap", 1, 1),
    # three elements, each x in 0..1: 3
    "set": ('{string} S = {"a"};\ndvar float+ x[S] in 0..1;\nmaximize sum(s in S) x[s];\n', 'S = {"a", "b", "c"};\n',
            3, "S", 1, 1),
    # 1..5: 5
    "range": ("range R = 1..2;\ndvar float+ x[R] in 0..1;\nmaximize sum(r in R) x[r];\n", "R = 1..5;\n", 5, "R", 1,
              1),
    # 2 + 3
    "set of tuples": ("tuple P { int a; }\n{P} Ps = {<1>};\ndvar float+ x[Ps] in 0..1;\n"
                      "maximize sum(p in Ps) p.a * x[p];\n", "Ps = {<2>, <3>};\n", 5, "Ps", 2, 1),
}


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("case", sorted(GIVEN_TWICE))
def test_a_value_in_the_model_and_the_data_is_the_datas(tmp_path, road, case):
    model, data, optimum, name, model_line, data_line = GIVEN_TWICE[case]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = on_road(tmp_path, model, road, data)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(optimum, abs=1e-9)
    told = [str(w.message) for w in caught if w.category is vantel.ModelWarning]
    assert told == [f"'{name}' is given a value both in the model (line {model_line}) and in the data (line "
                    f"{data_line} of the .dat file): the data's value is taken. Hint: give the value in one place; "
                    "'= ...' in the model's declaration takes it from the data"]


def test_a_path_given_as_the_data_text_is_said(tmp_path, monkeypatch):
    # solve read the path as data: "Syntax error in .dat file at or near token '.'", with the hint on .dat files
    mod, dat = write_model(tmp_path, CAP, "cap = 3;\n")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SemanticError) as info:
        vantel.solve("m.mod", data_text="m.dat")
    assert str(info.value) == ("Semantic Error (data text, Line 1): Syntax error in .dat file at or near token '.': "
                               "expected '=' Hint: solve's data_text takes the text of the data file, not its path "
                               "('m.dat' is a path): give the path as data_path")


# --- a constraint no point holds, known before the solve ---------------------------------------

UNHELD = {
    # no c[i] above 5: the sum is empty, and 0 >= 1 fails
    "filtered sum": ("range I = 1..3;\nfloat c[I] = [1, 2, 3];\ndvar float+ x[I];\nminimize sum(i in I) x[i];\n"
                     "subject to {\n  need: sum(i in I: c[i] > 5) x[i] >= 1;\n}\n",
                     "The constraint 'need' (line 6 of the model) has no decision variable left once its sums are "
                     "taken over the data: it reads 0 >= 1, which no point holds, so the model is infeasible."),
    # the first instance, j = 1, asks 0 == 1
    "in a forall": ("range I = 1..3;\nfloat c[I] = [1, 2, 3];\ndvar float+ x[I];\nminimize sum(i in I) x[i];\n"
                    "subject to {\n  forall(j in I)\n    bal: sum(i in I: c[i] > 5 + j) x[i] == j / 2;\n}\n",
                    "The constraint 'bal[1]' (line 7 of the model) has no decision variable left once its sums are "
                    "taken over the data: it reads 0 == 0.5, which no point holds, so the model is infeasible."),
}


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("case", sorted(UNHELD))
def test_a_constraint_no_point_holds_is_named(tmp_path, road, case):
    model, said = UNHELD[case]
    result = on_road(tmp_path, model, road)
    assert result["status"] == "INFEASIBLE" and result["message"] == said


def test_a_constraint_no_point_holds_is_named_by_the_gurobi_solve_of_whole_data(tmp_path):
    # whole numbers throughout: the Gurobi program writes the row as gurobipy compares it, and solve names it
    model = ("range I = 1..3;\nint c[I] = [1, 2, 3];\ndvar int+ x[I];\nminimize sum(i in I) x[i];\nsubject to {\n"
             "  need: sum(i in I: c[i] > 5) x[i] >= 1;\n}\n")
    result = on_road(tmp_path, model, ("solve", "gurobi"))
    assert result["status"] == "INFEASIBLE" and result["message"] == UNHELD["filtered sum"][1]


@pytest.mark.parametrize("road", [r for r in ROADS if r[1] == "scipy"], ids=["solve-scipy", "program-scipy"])
@pytest.mark.parametrize("model, status, said", [
    ("dvar float+ x;\nminimize x;\nsubject to {\n  x + 1 <= 0.5;\n}\n", "INFEASIBLE",
     "HiGHS proved the model infeasible: no point satisfies all constraints and bounds"),
    ("dvar int+ x;\nmaximize x;\nsubject to {\n  x >= 1;\n}\n", "UNBOUNDED",
     "HiGHS proved the model unbounded: the objective improves without limit"),
])
def test_a_scipy_status_without_a_point_is_said_in_a_sentence(tmp_path, road, model, status, said):
    # it was linprog's text: "The problem is infeasible. (HiGHS Status 8: model_status is Infeasible; ...)"
    result = on_road(tmp_path, model, road)
    assert result["status"] == status and result["message"] == said


# --- hints for the mistakes whose first words mislead -----------------------------------------

def test_hints_for_misleading_first_words(tmp_path):
    compiler = OPLCompiler()
    cases = []
    # 'dvar' left out of a variable's declaration
    with pytest.raises(SemanticError) as info:
        compiler.compile_model("float+ x;\nmaximize x;\nsubject to { x <= 1; }\n")
    cases.append((info.value, 1, "write 'dvar float+ x;'"))
    # a dexpr used above its declaration
    with pytest.raises(SemanticError) as info:
        compiler.compile_model("dvar float+ x;\nmaximize y;\nsubject to { x <= 1; }\ndexpr float y = 2*x;\n")
    cases.append((info.value, 2, "it is declared at line 4, after its use"))
    # the model and the data in swapped order
    mod, dat = write_model(tmp_path, CAP, "cap = 3;\n")
    with pytest.raises(SemanticError) as info:
        vantel.solve(dat, mod)
    cases.append((info.value, 1, "were the model and the data given in swapped order?"))
    assert f"({mod}, Line 1)" in str(info.value)
    # compile_model given paths where it takes texts
    with pytest.raises(SemanticError) as info:
        compiler.compile_model(str(mod), str(dat))
    cases.append((info.value, 1, f"not their paths ({str(dat)!r} is a path)"))
    for err, line, words in cases:
        assert err.lineno == line and words in str(err), str(err)
        assert str(err).count("Hint:") == 1, str(err)


# --- the README's Python, as written ----------------------------------------------------------

def test_the_readme_python_runs_as_written(tmp_path, monkeypatch, capfd):
    # Its blocks in order, in one namespace, from a folder that holds the examples.
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = [b.split("```", 1)[0] for b in readme.split("```python\n")[1:]]
    shutil.copytree(EXAMPLES, tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    namespace, printed = {}, []
    for block in blocks:
        capfd.readouterr()
        with contextlib.redirect_stdout(io.StringIO()) as out:
            exec(compile(block, "README.md", "exec"), namespace)
        printed.append((out.getvalue(), capfd.readouterr().out))
    best = float(knapsack_optimum())
    # the quick start (solve) prints what its comment says, the HiGHS log through sys.stdout
    assert f"# OPTIMAL {best}" in readme and f"OPTIMAL {best}" in printed[0][0].splitlines()
    assert "Running HiGHS" in printed[0][0]
    results = namespace["results"]
    assert results["status"] == "OPTIMAL" and results["objective_value"] == pytest.approx(best)
    assert (tmp_path / "knapsack_scipy.py").read_text() == namespace["program"]
    # the program's values are numpy's; its HiGHS log passes by redirect_stdout
    assert {type(v).__name__ for v in results["solution"].values()} == {"float64"}
    ran = next(p for b, p in zip(blocks, printed) if "results_container" in b)
    assert "Running HiGHS" not in ran[0] and "Running HiGHS" in ran[1]
    assert namespace["problem"].num_vars == 6
    # the limit's keys: the knapsack solves well inside its limit
    assert namespace["stopped"]["status"] == "OPTIMAL" and f"optimum {best}" in printed[1][0]
    # a 2-D solution read into a table, as the comment shows it (the optimum by hand in examples/transport.mod),
    # and with the Gurobi spelling the comment gives
    shown = next(p for b, p in zip(blocks, printed) if "table = " in b)[0].splitlines()[-3:]
    said = next(b for b in blocks if "table = " in b).splitlines()[-3:]
    assert shown == ["ship A B C", "North 30 0 10", "South 0 40 20"] == [s[2:] for s in said]
    with contextlib.redirect_stdout(io.StringIO()):
        on_gurobi = vantel.solve("examples/transport.mod", "examples/transport.dat", solver="gurobi")["solution"]
    assert {k: on_gurobi["ship[{},{}]".format(w, s)] for k, (w, s) in
            enumerate((w, s) for w in namespace["warehouses"] for s in namespace["stores"])} == dict(
        enumerate([30, 0, 10, 0, 40, 20]))
    # catching the error: its text, then its parts
    caught = next(p for b, p in zip(blocks, printed) if "except vantel.SemanticError" in b)[0].splitlines()
    assert caught[-2].startswith("Semantic Error (model text, Line 4, constraint 'cap'): Undeclared symbol 'limit'")
    assert caught[-1] == "model text 4 cap"
