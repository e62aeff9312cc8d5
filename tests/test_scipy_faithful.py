"""OPL text in, the optimum out, on models whose answer depends on every column
and every data entry being the one the model names.

Each optimum is derived by hand in the comment beside it; a generator that
merges two columns, reads a set element as a number or an array from the
wrong position, or shifts a strict bound too far gives another number or
reports the model infeasible.
"""
import pytest

from vantel.wrenfold import SemanticError
from solving import solve_text


def optimum(tmp_path, model, data=None):
    r = solve_text(tmp_path, model, data)
    assert r["status"] == "OPTIMAL", r.get("message")
    return r


CASES = [
    # x["a_b"]["c"] and x["a"]["b_c"] both spell x_a_b_c. Every cell sits at its own cap:
    # 1 + 3 + 4 + 2 = 10 (merged, the two cells share the smaller cap and count twice: 9).
    ("underscore_spellings",
     "{string} A = ...;\n{string} B = ...;\nfloat cap[A][B] = ...;\ndvar float+ x[A][B];\n"
     "maximize sum(a in A, b in B) x[a][b];\nsubject to {\n  forall(a in A, b in B) x[a][b] <= cap[a][b];\n}\n",
     'A = {"a_b", "a"};\nB = {"c", "b_c"};\ncap = [[1, 3], [4, 2]];\n', 10),
    # the scalar x_1 and the element x[1]: 2 * 5 + 3 + 3 = 16
    ("scalar_beside_element",
     "dvar float x_1 in 0..5;\ndvar float x[1..2] in 0..3;\nmaximize 2 * x_1 + x[1] + x[2];\n"
     "subject to {\n  x_1 + x[1] <= 8;\n}\n", None, 16),
    # the same with the indexed variable declared first: x[1] keeps x_1's spelling, the scalar its name
    ("element_before_scalar",
     "dvar float x[1..2] in 0..3;\ndvar float x_1 in 0..5;\nmaximize 2 * x_1 + x[1] + x[2];\n"
     "subject to {\n  x_1 + x[1] <= 8;\n}\n", None, 16),
    # "1", "01" and "1.0" are three texts: x["01"] is held at 0, so 5 + 11 = 16
    ("numeric_looking_texts",
     '{string} S = {"1", "01", "1.0"};\nfloat w[S] = [5, 7, 11];\ndvar float x[S] in 0..1;\n'
     'maximize sum(s in S) w[s] * x[s];\nsubject to {\n  x["01"] == 0;\n}\n', None, 16),
    # keys that read as literals, names or expressions stay keys: 1*1 + 2*2 + 3*3 + 4*4 = 30
    ("keys_that_look_like_code",
     "{string} S = ...;\nfloat p[S] = ...;\nint n = ...;\ndvar float+ x[S] in 0..10;\n"
     "maximize sum(s in S) p[s] * x[s];\nsubject to {\n  forall(s in S) x[s] <= p[s];\n}\n",
     'S = {"0", "n", "1+1", "01"};\np = #["0": 1, "n": 2, "1+1": 3, "01": 4]#;\nn = 7;\n', 30),
    # an array of sets over 2..4: Si[2] = {5}, Si[3] = {6}, Si[4] = {7};
    # y[j] <= j - 4, so 2 * 1 + 3 * 2 + 4 * 3 = 20
    ("array_of_sets_from_2",
     "range F = 2..4;\n{int} Si[F] = ...;\ndvar float+ y[5..7];\nmaximize sum(f in F, j in Si[f]) f * y[j];\n"
     "subject to {\n  forall(j in 5..7) y[j] <= j - 4;\n}\n", "Si = [{5}, {6}, {7}];\n", 20),
    # a tuple array over 0..3: arr[0].a + arr[3].a = 1 + 4
    ("tuple_array_from_0",
     "tuple P { int a; string b; }\nP arr[0..3] = ...;\ndvar float+ x;\nmaximize x;\n"
     "subject to {\n  x <= arr[0].a + arr[3].a;\n}\n", 'arr = [<1, "a">, <2, "b">, <3, "c">, <4, "d">];\n', 5),
    # a tuple array of two dimensions from nested lists: arr[2][0].b + arr[1][1].a = 6 + 3
    ("tuple_array_two_dimensions",
     "tuple P { int a; int b; }\nP arr[1..2][0..1] = ...;\ndvar float+ x;\nmaximize x;\n"
     "subject to {\n  x <= arr[2][0].b + arr[1][1].a;\n}\n", "arr = [[<1, 2>, <3, 4>], [<5, 6>, <7, 8>]];\n", 9),
    # a sparse keyed parameter: the entry "b" is missing and reads as 0, so x["b"] = 0 and 3 + 0
    ("missing_keyed_entry_reads_zero",
     '{string} S = {"a", "b"};\nfloat cap[S] = ...;\ndvar float+ x[S];\nmaximize sum(s in S) x[s];\n'
     "subject to {\n  forall(s in S) x[s] <= cap[s];\n}\n", 'cap = #["a": 3]#;\n', 3),
]


@pytest.mark.parametrize("name,model,data,expected", CASES, ids=[c[0] for c in CASES])
def test_optimum_depends_on_every_column_and_entry(tmp_path, name, model, data, expected):
    r = optimum(tmp_path, model, data)
    assert r["objective_value"] == pytest.approx(expected, abs=1e-6)
    # every column has a name of its own
    assert len(set(r["solution"])) == len(r["solution"])


def test_colliding_spellings_get_distinct_names(tmp_path):
    r = optimum(tmp_path, *CASES[0][1:3])
    # the first cell keeps the usual spelling; the other one shows its indices
    assert r["solution"]["x_a_b_c"] == pytest.approx(1)
    assert r["solution"]["x['a', 'b_c']"] == pytest.approx(2)
    r = optimum(tmp_path, *CASES[2][1:3])
    assert r["solution"]["x_1"] == pytest.approx(5) and r["solution"]["x[1]"] == pytest.approx(3)


@pytest.mark.parametrize("bound, expected", [(2.5, 2.5 - 1e-5), (1e-7, None), (3e-12, None)])
def test_a_strict_side_holds_by_the_margin_at_every_scale(tmp_path, bound, expected):
    # x < b is x <= b - 1e-5 whatever b's size: with x in 0..b, a b below the
    # margin leaves no point (the margin is documented; a solver could not
    # tell x < 3e-12 from x <= 3e-12 anyway)
    r = solve_text(tmp_path, f"dvar float x in 0..{bound!r};\nmaximize x;\nsubject to {{\n  x < {bound!r};\n}}\n")
    if expected is None:
        assert r["status"] == "INFEASIBLE"
    else:
        assert r["objective_value"] == pytest.approx(expected, abs=1e-9)


def test_strict_bound_from_above_at_a_small_scale(tmp_path):
    # x > b with x in b..1: b + 1e-5
    r = optimum(tmp_path, "dvar float x in 2e-8..1;\nminimize x;\nsubject to {\n  x > 2e-8;\n}\n")
    assert r["objective_value"] == pytest.approx(2e-8 + 1e-5, abs=1e-9)


BROKEN = [
    # a set declared with "= ..." and no data: no columns and an empty sum would solve a different model
    ("{string} S = ...;\ndvar float+ x[S];\nmaximize sum(s in S) x[s];\nsubject to {\n  forall(s in S) x[s] <= 1;\n}\n",
     "", "Parameter 'S' not found in the data: the set 'S'", 1),
    ("dvar float+ x;\n{string} S = ...;\nmaximize x;\nsubject to {\n  x <= 3 + sum(s in S) 1;\n}\n",
     "", "Parameter 'S' not found in the data: the set 'S'", 2),
    ("range F = 1..2;\n{int} Si[F] = ...;\ndvar float+ x;\nmaximize x;\nsubject to {\n  x <= sum(j in Si[1]) j;\n}\n",
     "", "Parameter 'Si' not found in the data: the array of sets 'Si'", 2),
    # reads outside the declared domain, in a constraint as in the objective
    ("float p[1..2] = ...;\ndvar float+ x;\nmaximize x;\nsubject to {\n  x <= p[3];\n}\n",
     "p = [1, 2];\n", r"Index \[3\] for 'p' is out of declared domain \(3 not in \[1..2\]\)", None),
    ('{string} S = {"a", "b"};\nfloat p[S] = ...;\ndvar float+ x;\nmaximize x;\nsubject to {\n  x <= p["c"];\n}\n',
     'p = #["a": 1, "b": 2]#;\n', r"\(c not in S\)", None),
    ("float p[1..2] = ...;\ndvar float+ x;\nmaximize x + p[3];\nsubject to {\n  x <= 1;\n}\n",
     "p = [1, 2];\n", "out of declared domain", None),
    ("dvar float+ x[1..2];\nmaximize x[1];\nsubject to {\n  x[3] <= 1;\n}\n", None, "out of declared domain", None),
    # beyond what the solver program can hold
    ("range R = ...;\ndvar float x[R];\nminimize 0;\n", "R = 1..100000000000000000000;\n",
     r"Unsupported integer 100000000000000000000.*\(in the \.dat file\)", 1),
    ("dvar float x[1..100000000000000000000];\nminimize 0;\n", None, "Unsupported integer 100000000000000000000", 1),
    # a function of a decision variable has no linear form
    ("dvar float+ x;\nmaximize x;\nsubject to {\n  sqrt(x) <= 2;\n}\n", None,
     "Unsupported function 'sqrt' over decision variables", 4),
    # a coefficient that overflows is the model's error, named by its column and line
    ("range I = 1..2;\nfloat d[I] = [1, 2];\ndvar float x[I] in 0..1;\nmaximize sum(i in I) x[i] * d[i] * 1e300 * 1e10;\n",
     None, r"The objective has a coefficient that is not a finite number \(inf\) for the column 'x_1'", 4),
    ("range I = 1..2;\ndvar float x[I] in 0..1;\nmaximize x[1];\nsubject to {\n  forall(i in I) x[i] * 1e300 * 1e10 <= 1;\n}\n",
     None, r"A constraint has a coefficient that is not a finite number \(inf\) for the column 'x_1'", 5),
]


@pytest.mark.parametrize("model,data,message,line", BROKEN)
def test_broken_models_are_refused_by_name(tmp_path, model, data, message, line):
    with pytest.raises(SemanticError, match=message) as info:
        solve_text(tmp_path, model, data)
    if line is not None:
        assert info.value.lineno == line


def test_a_written_out_sum_of_thousands_of_terms(tmp_path):
    # x[1] + x[2] + ... + x[3500] with each x in 0..1 and the same sum at most 10: optimum 10
    n = 3500
    terms = " + ".join(f"x[{i}]" for i in range(1, n + 1))
    r = optimum(tmp_path, f"dvar float x[1..{n}] in 0..1;\nmaximize {terms};\nsubject to {{\n  {terms} <= 10;\n}}\n")
    assert r["objective_value"] == pytest.approx(10)
