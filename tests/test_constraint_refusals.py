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


def run_program(model, solver):
    """The exported program of `model`, run as a user runs it: its results."""
    code = OPLCompiler().compile_model(model, None, solver=solver)[1]
    ns = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(code, ns)
    out = ns["results_container"]
    return out["gurobi_output"] if solver == "gurobi" else out


def outcome(tmp_path, model, solver, road):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    if road == "solve":
        with contextlib.redirect_stdout(io.StringIO()):
            return solve_text(tmp_path, model, solver=solver)
    return run_program(model, solver)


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
    text = refusal(tmp_path, model_of(f"forall(i in I) bigf: big[i]*big[i]*x[i] {op} 2;", DECLS + BIG), solver, road)
    assert "'bigf[2]'" in text and "not a finite number" in text
    if (solver, road) != ("gurobi", "program"):
        # the program reads strict rows, and rows over numbers past 2**53 (1e300 is one), through a
        # helper that knows the row's name, not its line
        assert "line 8" in text.lower()


@pytest.mark.parametrize("road", ["solve", "program"])
def test_an_index_outside_its_domain_names_the_instance(tmp_path, road):
    text = refusal(tmp_path, model_of("forall(i in I) od: x[i+1] <= 2;"), "scipy", road)
    assert "constraint 'od[3]'" in text and "Line 7" in text
    assert "Index [4] for 'x' is out of declared domain" in text
