"""Models whose data go through the front end's checks, solved end to end with SciPy/HiGHS.

Every optimum is derived by hand in the comment beside it.
"""
import pytest

from vantel.wrenfold import SemanticError
from solving import solve_text


CASES = [
    # n = 3.0 is the integer 3: three columns in 0..1, maximized: 3.
    ("int n = ...;\nrange R = 1..n;\ndvar float x[R] in 0..1;\nmaximize sum(r in R) x[r];\n",
     "n = 3.0;\n", 3.0),
    # Bare names are text, in sets as in keyed arrays: 1 + 2 + 3 = 6.
    ("{string} S = ...;\nfloat c[S] = ...;\ndvar float x[S] in 0..1;\nmaximize sum(s in S) c[s] * x[s];\n",
     "S = {a, b, \"c\"};\nc = #[a: 1, \"b\": 2, c: 3]#;\n", 6.0),
    # Float fields given as integers: capacities 2 and 3.5, maximized: 5.5.
    ("tuple R { string o; float cap; }\n{R} Rs = ...;\ndvar float f[r in Rs] in 0..r.cap;\n"
     "maximize sum(r in Rs) f[r];\n",
     "Rs = {<\"a\", 2>, <b, 3.5>};\n", 5.5),
    # infinity in the data as an upper bound; the constraint x <= 7 decides: 7.
    ("float ub = ...;\ndvar float x in 0..ub;\nmaximize x;\nsubject to {\n  x <= 7;\n}\n",
     "ub = infinity;\n", 7.0),
    # A boolean given as 1 switches the bonus on: x <= 4 + 3 * 1 = 7.
    ("boolean on = ...;\ndvar float x;\nmaximize x;\nsubject to {\n  x <= 4 + 3 * on;\n}\n",
     "on = 1;\n", 7.0),
    # Keyed data with tuple keys for two dimensions: min over x[i][j] >= d[i][j], sum 5 + 6 = 11.
    ("range I = 1..2;\nfloat d[I][I] = ...;\ndvar float+ x[I][I];\nminimize sum(i in I, j in I) x[i][j];\n"
     "subject to {\n  forall(i in I, j in I) x[i][j] >= d[i][j];\n}\n",
     "d = #[<1, 2>: 5, <2, 1>: 6, <1, 1>: 0, <2, 2>: 0]#;\n", 11.0),
]


@pytest.mark.parametrize("model,data,optimum", CASES)
def test_checked_data_gives_the_hand_derived_optimum(tmp_path, model, data, optimum):
    result = solve_text(tmp_path, model, data)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(optimum, abs=1e-9)


@pytest.mark.parametrize("model,data,start,line,where", [
    # Each of these used to solve to a confident, wrong optimum; a value the data give wrong is named at
    # its line of the .dat file.
    ("int n = ...;\ndvar float x;\nminimize x;\nsubject to {\n  x >= n;\n}\n", "\nn = 3.5;\n",
     "Type mismatch in the data for 'n'", 2, "m.dat"),
    ("dvar float x;\nboolean f = ...;\nminimize x;\nsubject to {\n  x >= f;\n}\n", "f = 2;\n",
     "Type mismatch in the data for 'f'", 1, "m.dat"),
    ("range I = 1..2;\nint c[I] = ...;\ndvar float x;\nminimize x;\nsubject to {\n  x >= sum(i in I) c[i];\n}\n",
     "c = [1, 2.7];\n", "Type mismatch in the data for 'c'", 1, "m.dat"),
    ("tuple T { int a; int b; }\n{T} S = ...;\ndvar float x;\nminimize x;\n"
     "subject to {\n  forall(t in S) x >= t.a;\n}\n", "S = {<1, 2, 3>};\n", "Type mismatch in the data for 'S'", 1,
     "m.dat"),
    ("{int} S = ...;\ndvar float x[S];\nminimize sum(s in S) x[s];\n", None,
     "Parameter 'S' not found in the data", 1, "m.mod"),
    ("// a model file that holds no model\n", None, "Empty model", 2, "m.mod"),
])
def test_broken_models_are_refused_not_solved(tmp_path, model, data, start, line, where):
    with pytest.raises(SemanticError) as e:
        solve_text(tmp_path, model, data)
    assert e.value.message.startswith(start), e.value.message
    assert e.value.lineno == line and e.value.filename.endswith(where)


def test_flat_sum_of_3500_terms_solves(tmp_path):
    # x[i] in 0..1 with sum x <= 5: the maximum of the same sum is 5.
    # The front end's own stack use is tested on small stacks elsewhere; this
    # runs on a large one so that only the optimum is at stake.
    import threading

    terms = " + ".join(f"x[{i}]" for i in range(1, 3501))
    model = f"dvar float x[1..3500] in 0..1;\nmaximize {terms};\nsubject to {{\n  {terms} <= 5;\n}}\n"
    results = []
    old = threading.stack_size(256 * 1024 * 1024)
    try:
        t = threading.Thread(target=lambda: results.append(solve_text(tmp_path, model)))
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    result = results[0]
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(5.0, abs=1e-9)
