"""Refusals that name their constraint, and comparisons of data the two back
ends decide (or refuse) alike: on `vantel.solve` and on the exported program,
SciPy and Gurobi."""
import contextlib
import io
import itertools
import operator

import pytest

from solving import solve_text
from vantel.vantel_core import OPLCompiler

ROADS = [("scipy", "solve"), ("scipy", "program"), ("gurobi", "solve"), ("gurobi", "program")]


def run_program(model, solver, data=None):
    """The exported program of `model`, run as a user runs it: its results."""
    code = OPLCompiler().compile_model(model, data, solver=solver)[1]
    ns = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(code, ns)
    out = ns["results_container"]
    return out["gurobi_output"] if solver == "gurobi" else out


def outcome(tmp_path, model, solver, road, data=None):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    if road == "solve":
        with contextlib.redirect_stdout(io.StringIO()):
            return solve_text(tmp_path, model, data, solver=solver)
    return run_program(model, solver, data)


def refusal(tmp_path, model, solver, road):
    with pytest.raises(Exception) as caught:
        result = outcome(tmp_path, model, solver, road)
        print(result)
    return str(caught.value)


# ------------------------------------------------------------ tuple order in filters

ELEMS = [(1, "y", 5), (1, "x", 1), (2, "a", 3), (0, "z", 2)]  # in the set's own order, not Python's
TUPLE_MODEL = """tuple P {{ int a; string b; int w; }}
{{P}} Ps = {{<1,"y",5>, <1,"x",1>, <2,"a",3>, <0,"z",2>}};
dvar int x[Ps] in 0..3;
maximize sum(p in Ps) p.w * x[p];
subject to {{
  forall(p in Ps, q in Ps: p {op} q) mono: x[p] >= x[q];
  sum(p in Ps) x[p] <= 7;
}}
"""
PY_OPS = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}


def tuple_order_optimum(op):
    # x[p] >= x[q] whenever p op q, tuples ordered as Python orders them
    cmp = PY_OPS[op]
    best = None
    for xs in itertools.product(range(4), repeat=len(ELEMS)):
        x = dict(zip(ELEMS, xs))
        if sum(xs) > 7 or any(x[p] < x[q] for p in ELEMS for q in ELEMS if cmp(p, q)):
            continue
        value = sum(p[2] * x[p] for p in ELEMS)
        best = value if best is None else max(best, value)
    return best


@pytest.mark.parametrize("road", ["solve", "program"])
@pytest.mark.parametrize("op", sorted(PY_OPS))
def test_the_gurobi_road_orders_tuples_in_a_filter_as_python_does(tmp_path, op, road):
    result = outcome(tmp_path, TUPLE_MODEL.format(op=op), "gurobi", road)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == pytest.approx(tuple_order_optimum(op), abs=1e-6)


def test_the_enumeration_agrees_with_the_optima_found_by_hand():
    # Python orders the elements D=(0,'z',2) < B=(1,'x',1) < A=(1,'y',5) < C=(2,'a',3). By hand: with '<'
    # x falls along D, B, A, C, best x = (D 2, B 2, A 2, C 1) -> 4+2+10+3 = 19; with '>' it rises,
    # best x = (D 0, B 1, A 3, C 3) -> 1+15+9 = 25; '<=' and '>=' add only p == q, which holds.
    assert [tuple_order_optimum(op) for op in ("<", "<=", ">", ">=")] == [19, 19, 25, 25]


@pytest.mark.parametrize("road", ["solve", "program"])
def test_scipy_refuses_tuple_order_in_a_filter_as_it_refuses_text_order(tmp_path, road):
    text = refusal(tmp_path, TUPLE_MODEL.format(op="<"), "scipy", road)
    assert ("Comparing tuples with '<' in a filter is not supported by the SciPy back end: this forall's filter "
            "compares (1, 'y', 5) < (1, 'y', 5) at p = (1, 'y', 5), q = (1, 'y', 5) (its first instance). "
            "Compare their number fields instead") in text
    assert "solver='gurobi' decides it as written" in text


# ------------------------------------------------------------ texts compared outside filters

TEXT_OBJECTIVE = """{string} S = {"a","b","c"};
dvar float y[S] in 0..1;
maximize sum(s in S) (s < "b") * y[s];
subject to {
  forall(s in S) y[s] <= 1;
}
"""
TEXT_ROW = """{string} S = {"a","b","c"};
dvar float y[S] in 0..1;
maximize sum(s in S) y[s];
subject to {
  tc: sum(s in S) (s < "b") * y[s] <= 0.5;
}
"""


@pytest.mark.parametrize("road", ["solve", "program"])
@pytest.mark.parametrize("model, optimum", [
    (TEXT_OBJECTIVE, 1.0),  # only "a" < "b": y["a"] at 1
    (TEXT_ROW, 2.5),        # y["a"] <= 0.5, y["b"] = y["c"] = 1
], ids=["objective", "row"])
def test_texts_ordered_outside_a_filter(tmp_path, model, optimum, road):
    result = outcome(tmp_path, model, "gurobi", road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(optimum, abs=1e-6)
    text = refusal(tmp_path, model, "scipy", road)
    assert "Non-ground" not in text
    assert "Compare numbers instead" in text or "compare numbers instead" in text
    assert "solver='gurobi'" in text


# ------------------------------------------------------------ refusals name their constraint

DECLS = "range I = 1..3;\ndvar float x[I] in 0..3;\ndvar int k in 1..3;\nfloat c = infinity;\n"
BIG = "float big[I] = [1, 1e300, 1];\n"


def model_of(body, decls=DECLS):
    return f"{decls}maximize sum(i in I) x[i];\nsubject to {{\n  {body}\n}}\n"


# (constraint written, where it is refused: its line and its name, words of the message)
REFUSED = {
    "variable as an index": ("vi: x[k] <= 2;", "Line 7", "'vi'", "an index cannot depend on decision variables"),
    "sqrt of a variable": ("forall(i in I) sq: sqrt(x[i]) <= 2;", "Line 7", "'sq[i]'", "sqrt of a variable"),
    "abs of a variable": ("ab: abs(x[1]) <= 2;", "Line 7", "'ab'", "Unsupported function 'abs'"),
    "variable in a filter": ("vf: forall(i in I: x[i] >= 1) x[i] <= 2;", "Line 7", "'vf'",
                             "Unsupported filter over decision variables"),
    "variable in a filter, labelled after it": ("forall(i in I: x[i] >= 1) vf: x[i] <= 2;", "Line 7", "'vf'",
                                                "Unsupported filter over decision variables"),
    "variable in a nested filter, labelled after it": ("forall(i in I) forall(j in I: x[j] >= 1) vf: x[i] <= 2;",
                                                       "Line 7", "'vf[i]'",
                                                       "Unsupported filter over decision variables"),
    "min over variables": ("mn: min(i in I) x[i] <= 2;", "Line 7", "'mn'", "auxiliary variable bounded by each term"),
    "NaN coefficient": ("lab: (c - c)*x[1] <= 4;", "Line 7", "'lab'", "not a finite number (nan)"),
    "infinite coefficient": ("lab: c*x[1] <= 4;", "Line 7", "'lab'", "not a finite number (inf)"),
}


@pytest.mark.parametrize("solver, road", ROADS)
@pytest.mark.parametrize("case", sorted(REFUSED))
def test_a_refusal_names_its_line_and_constraint(tmp_path, case, solver, road):
    body, line, name, words = REFUSED[case]
    text = refusal(tmp_path, model_of(body), solver, road)
    assert words in text
    assert name in text and line.lower() in text.lower()


@pytest.mark.parametrize("solver, road", ROADS)
@pytest.mark.parametrize("op", ["<=", "<"])
def test_a_refusal_at_run_time_names_the_forall_instance(tmp_path, op, solver, road):
    # 1e300 * 1e300 overflows at i = 2 only: the refusal names that instance
    # the Gurobi program reads strict rows, and rows over numbers past 2**53 (1e300 is one), through a
    # helper: it names the line too
    text = refusal(tmp_path, model_of(f"forall(i in I) bigf: big[i]*big[i]*x[i] {op} 2;", DECLS + BIG), solver, road)
    assert "'bigf[2]'" in text and "not a finite number" in text
    assert "line 8" in text.lower()


# (constraint written, the refusal of the SciPy build and of vantel.solve, that of the Gurobi program)
OUTSIDE = {
    "variable": ("forall(i in I) od: x[i+1] <= 2;",
                 "Line 9, constraint 'od[3]'): Index [4] for 'x' is out of declared domain (4 not in [1..3])",
                 "In the constraint 'od[3]' (line 9 of the model): Index 4 for 'x' is out of declared domain "
                 "(4 not in [1..3])"),
    "variable of two indices": ("forall(i in I, j in I) od: y[i, j+1] <= 2;",
                                "Line 9, constraint 'od[1,3]'): Index [1, 4] for 'y' is out of declared domain",
                                "In the constraint 'od[1,3]' (line 9 of the model): Index (1, 4) for 'y' is out of "
                                "declared domain"),
    "data": ("forall(i in I) od: w[i+1]*x[i] <= 2;",
             "Line 9, constraint 'od[3]'): Index [4] for 'w' is out of declared domain",
             "In the constraint 'od[3]' (line 9 of the model): Index 4 for 'w' is out of declared domain"),
    # w[3] is read: only x lacks the index, though 4 is outside w's domain too
    "variable beside data over the same domain": ("forall(i in I) od: x[i+1] <= w[i];",
                                                  "Line 9, constraint 'od[3]'): Index [4] for 'x' is out of declared "
                                                  "domain (4 not in [1..3])",
                                                  "In the constraint 'od[3]' (line 9 of the model): Index 4 for 'x' is "
                                                  "out of declared domain (4 not in [1..3])"),
    # y[3, 3] is read: the index 4 is outside y's domains too, but the subscript that failed is x's
    "variable beside another": ("forall(i in I) od: y[i, i] <= x[i+1];",
                                "Line 9, constraint 'od[3]'): Index [4] for 'x' is out of declared domain (4 not in "
                                "[1..3])",
                                "In the constraint 'od[3]' (line 9 of the model): Index 4 for 'x' is out of declared "
                                "domain (4 not in [1..3])"),
    "a constraint without a label": ("forall(i in I) x[i+1] <= 2;",
                                     "Line 9): Index [4] for 'x' is out of declared domain",
                                     "In a constraint (line 9 of the model): Index 4 for 'x'"),
}


@pytest.mark.parametrize("solver, road", ROADS)
@pytest.mark.parametrize("case", sorted(OUTSIDE))
def test_an_index_outside_its_domain_names_the_array_and_the_instance(tmp_path, case, solver, road):
    body, said, program_said = OUTSIDE[case]
    decls = DECLS + "dvar float y[I, I] in 0..1;\nfloat w[I] = [1, 2, 3];\n"
    if (solver, road) == ("gurobi", "program"):
        with pytest.raises(KeyError) as caught:
            outcome(tmp_path, model_of(body, decls), solver, road)
        assert str(caught.value).startswith(program_said) and "; or" not in str(caught.value)
    else:
        assert said in refusal(tmp_path, model_of(body, decls), solver, road)


@pytest.mark.parametrize("term, array", [("c[i] * x[i+1]", "x"), ("c[i+1] * x[i]", "c")])
def test_an_index_outside_its_domain_in_the_objective_names_the_objective(tmp_path, term, array):
    # c and x share the domain I: the array named is the one whose subscript failed
    model = (f"range I = 1..3;\nfloat c[I] = [1, 2, 3];\ndvar float x[I] in 0..3;\nmaximize\n  sum(i in I) {term};\n"
             "subject to {\n}\n")
    said = f"Index 4 for '{array}' is out of declared domain (4 not in [1..3])"
    assert f"Line 4): Index [4] for '{array}'" in refusal(tmp_path, model, "gurobi", "solve")
    text = refusal(tmp_path, model, "gurobi", "program")
    assert text == f"In the objective (line 4 of the model): {said}"


# A bound read outside its array's domain in a declaration: ub[4] over 1..3, at the declaration's line
BOUNDS_OUTSIDE = [
    ("float ub[1..3] = [1,2,3];\ndvar float x[i in 1..3] in 0..ub[i+1];\nmaximize sum(i in 1..3) x[i];\n", 2),
    ("float ub[1..3] = [1,2,3];\nint k = 4;\ndvar float x in 0..ub[k];\nmaximize x;\n", 3),
]


@pytest.mark.parametrize("solver, road", ROADS)
@pytest.mark.parametrize("model, line", BOUNDS_OUTSIDE, ids=["indexed", "scalar"])
def test_an_index_outside_its_domain_in_a_declaration_names_the_array_and_line(tmp_path, model, line, solver, road):
    if (solver, road) == ("gurobi", "program"):
        with pytest.raises(IndexError) as caught:
            outcome(tmp_path, model, solver, road)
        assert str(caught.value) == (f"In the declaration of 'x' (line {line} of the model): An index is outside "
                                     "the declared domain of 'ub'")
    else:
        assert (f"Line {line}): Index [4] for 'ub' is out of declared domain (4 not in [1..3])"
                in refusal(tmp_path, model, solver, road))


# ------------------------------------------------------------ objective coefficients that are no numbers

# (model, the number it reads, the line of its objective: that of maximize or minimize)
OBJECTIVES = [
    ("float c = 1e308*10;\ndvar float x in 0..1;\nmaximize\n  c*x;\nsubject to {\n  x <= 1;\n}\n", "inf", 3),
    ("range I = 1..2;\nfloat c[I] = [1, -infinity];\ndvar float x[I] in 0..1;\nminimize\n"
     "  sum(i in I) c[i]*x[i];\nsubject to {\n  x[1] <= 1;\n}\n", "-inf", 4),
]


@pytest.mark.parametrize("solver, road", ROADS)
@pytest.mark.parametrize("model, bad, line", OBJECTIVES, ids=["overflow", "minus infinity"])
def test_a_non_finite_objective_coefficient_names_the_objective_line(tmp_path, model, bad, line, solver, road):
    text = refusal(tmp_path, model, solver, road)
    assert f"not a finite number ({bad})" in text and "objective" in text.lower()
    assert f"line {line}" in text.lower()


# ------------------------------------------------------------ keys that keyed data leave out

KEYED = "{int} K = {1,2,3};\nfloat v[K] = ...;\ndvar float x[K] in 0..1;\n"
LEFT_OUT = ("The data give no value for key 2 of 'v' (declared at line 2 of the model): a key left out of keyed "
            "data reads as 0 only in a constraint. Hint: give 'v' a value for 2 in the .dat file (0 where 0 is "
            "meant)")


def keyed_outcome(tmp_path, objective, body, solver, road):
    model = f"{KEYED}maximize {objective};\nsubject to {{\n  {body}\n}}\n"
    return outcome(tmp_path, model, solver, road, "v = #[1: 2, 3: 4]#;")


@pytest.mark.parametrize("solver, road", ROADS)
@pytest.mark.parametrize("objective, body, line", [
    ("sum(k in K) x[k]", "forall(k in K: v[k] > 0) ct: x[k] <= 0.5;", 6),
    ("sum(k in K) v[k]*x[k]", "forall(k in K) ct: x[k] <= 0.5;", 4),
], ids=["forall filter", "objective"])
def test_a_key_left_out_is_refused_outside_the_rows(tmp_path, objective, body, line, solver, road):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    with pytest.raises(Exception) as caught:
        keyed_outcome(tmp_path, objective, body, solver, road)
    assert LEFT_OUT in str(caught.value) and f"line {line}" in str(caught.value).lower()


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("solver, road", ROADS)
def test_a_key_left_out_reads_as_0_in_a_sum_filter_of_a_row(tmp_path, solver, road):
    # v[2] reads as 0: the sum keeps x[1] + x[3] <= 1, x[2] is free up to 1: best 1 + 1 = 2
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    got = keyed_outcome(tmp_path, "sum(k in K) x[k]", "cs: sum(k in K: v[k] > 0) x[k] <= 1;", solver, road)
    if road == "program" and solver == "scipy":
        got = got["scipy_output"]
    assert got["status"] == "OPTIMAL" and got["objective_value"] == pytest.approx(2.0, abs=1e-6)


def test_the_runner_without_an_explanation_reports_the_programs_own_words(tmp_path):
    # run alone (no SciPy build to explain it), the runner keeps what the program said of the failed read
    pytest.importorskip("gurobipy")
    from vantel.gurobi_run import run_gurobi_program
    from vantel.wrenfold import SemanticError

    code = OPLCompiler().compile_model(model_of("forall(i in I) od: x[i+1] <= 2;"), None, solver="gurobi")[1]
    with pytest.raises(SemanticError) as caught, contextlib.redirect_stdout(io.StringIO()):
        run_gurobi_program(code)
    text = str(caught.value)
    assert "In the constraint 'od[3]' (line 7 of the model): Index 4 for 'x' is out of declared domain" in text
    assert "failed while building" not in text and "is missing" not in text
