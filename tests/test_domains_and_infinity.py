"""What a declaration and a side at infinity mean, on every road (solve and
the exported program, SciPy and Gurobi), with each optimum derived by hand
in the comment above its case.

- a boolean is 0 or 1 whatever range it is declared in, and float+ and int+
  are non-negative: the declared range meets the type's domain, and a range
  that leaves no value is an INFEASIBLE model that names the declaration;
- `infinity` is no bound wherever it stands (a side of a row, a value of
  the data), and a side no value reaches is a row that never holds;
- a division by zero read from the data names the constraint and its line
  on every road, and the errors of the Gurobi program carry them as
  attributes.
"""
import contextlib
import io

import pytest

from solving import ROAD_IDS, ROADS, on_road
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError


def run(tmp_path, road, model, data=None):
    return on_road(tmp_path, model, road, data)


# ------------------------------------------------------------------ declared domains

DOMAINS = [
    # b in {0, 1} whatever the range: the most is 1
    ("boolean_wide_range", "dvar boolean b in 0..2;\nmaximize b;\n", None, 1),
    # three of them at 1
    ("boolean_array", "range I = 1..3;\ndvar boolean b[I] in 0..5;\nmaximize sum(i in I) b[i];\n", None, 3),
    # the bound from the data (7) does not widen {0, 1}
    ("boolean_bound_from_data", "int u = ...;\ndvar boolean b in 0..u;\nmaximize b;\n", "u = 7;\n", 1),
    # a lower bound of -2 does not take b below 0
    ("boolean_negative_bound", "float lo = -2;\ndvar boolean b in lo..1;\nminimize b;\n", None, 0),
    # float+ is non-negative: the least of [-3, 4] met with [0, inf) is 0
    ("float_plus", "dvar float+ x in -3..4;\nminimize x;\n", None, 0),
    ("int_plus_bound_from_parameter", "int lo = -5;\ndvar int+ x in lo..4;\nminimize x;\n", None, 0),
    # per element, from an array: x[1] in [0, 2], x[2] in [1, 2]; the least sum is 0 + 1
    ("float_plus_per_element", "range I = 1..2;\nfloat lo[I] = [-3, 1];\ndvar float+ x[i in I] in lo[i]..2;\n"
                               "minimize sum(i in I) x[i];\n", None, 1),
    # within the type's domain a range still bounds: y in [2, 3], with b = 1 the most is 3 + 1
    ("range_inside_the_type", "dvar int+ y in 2..3;\ndvar boolean b in 0..1;\nmaximize y + b;\n", None, 4),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("model,data,optimum", [c[1:] for c in DOMAINS], ids=[c[0] for c in DOMAINS])
def test_a_declared_range_meets_the_type_domain(tmp_path, road, model, data, optimum):
    result = run(tmp_path, road, model, data)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == optimum


EMPTY_DOMAINS = [
    ("dvar boolean b in 2..5;\nmaximize b;\n", "'b' (line 1) is declared boolean in 2..5: a boolean is 0 or 1"),
    ("dvar float+ x in -5..-1;\nminimize x;\n", "'x' (line 1) is declared float+ in -5..-1: float+ is non-negative"),
    ("range I = 1..2;\nint lo[I] = [-3, 0];\ndvar int+ x[i in I] in lo[i]..-1;\nminimize sum(i in I) x[i];\n",
     "'x[1]' (line 3) is declared int+ in -3..-1: int+ is non-negative"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("model,said", EMPTY_DOMAINS, ids=["boolean", "float_plus", "int_plus_from_data"])
def test_a_range_outside_the_type_domain_is_infeasible_naming_it(tmp_path, road, model, said):
    result = run(tmp_path, road, model)
    assert result["status"] == "INFEASIBLE"
    assert said in result["message"] and "so no value is left and the model is infeasible" in result["message"]


def test_the_check_holds_a_boolean_to_zero_or_one():
    # the record every point is checked against: b = 2 breaks the domain of a boolean declared in 0..2
    from vantel.problem_record import check, record_of

    compiler = OPLCompiler()
    problem = record_of(compiler.parse_model("dvar boolean b in 0..2;\nmaximize b;\n", {}), {})
    assert check(problem, [1.0], 1.0) is None
    assert check(problem, [2.0], 2.0) is not None


# ------------------------------------------------------------------ infinity

CAP = "float cap = ...;\ndvar float+ x;\nmaximize x;\nsubject to {\n  a: x <= cap;\n  b: x <= 5;\n}\n"
SIDES = [
    # x <= infinity bounds nothing: x <= 5 decides, 5
    ("literal", "dvar float+ x;\nmaximize x;\nsubject to {\n  a: x <= infinity;\n  b: x <= 5;\n}\n", None, 5),
    ("from_data", CAP, "cap = infinity;\n", 5),
    # x[1] <= infinity is none: 50 by its own row, 400 and 300 by theirs
    ("array_from_data", "range I = 1..3;\nfloat supply[I] = ...;\ndvar float+ x[I];\nmaximize sum(i in I) x[i];\n"
                        "subject to {\n  forall(i in I) s: x[i] <= supply[i];\n  x[1] <= 50;\n}\n",
     "supply = [infinity, 400, 300];\n", 750),
    # the least x is 5 whatever -infinity says
    ("minus_infinity", "dvar float x;\nminimize x;\nsubject to {\n  a: -infinity <= x;\n  b: x >= 5;\n}\n", None, 5),
    ("infinity_on_the_left", "dvar float x in -10..10;\nmaximize x;\nsubject to {\n  a: infinity >= x + 1;\n"
                             "  b: x <= 5;\n}\n", None, 5),
    # over an integer variable (the rows read as whole forms): 2x <= 9 leaves 4
    ("integer_row", "dvar int x in 0..10;\nmaximize x;\nsubject to {\n  a: x + 0.5 <= infinity;\n"
                    "  b: 2*x <= 9;\n}\n", None, 4),
    # strict sides, '!=' and a condition: each holds at every x; x <= 4 is forced
    ("strict", "dvar float x in -10..10;\nmaximize x;\nsubject to {\n  a: x < infinity;\n  b: x > -infinity;\n"
               "  c: x != infinity;\n  d: x <= 5;\n}\n", None, 5),
    ("condition", "dvar float x in -10..10;\nmaximize x;\nsubject to {\n  a: (x <= infinity) => x <= 4;\n}\n", None, 4),
    # no value reaches infinity: no point holds these rows
    ("never_above", "dvar float x in -10..10;\nmaximize x;\nsubject to {\n  a: x >= infinity;\n}\n", None, None),
    ("never_equal", "dvar float x in -10..10;\nmaximize x;\nsubject to {\n  a: x == infinity;\n}\n", None, None),
    ("never_below", "dvar float x in -10..10;\nmaximize x;\nsubject to {\n  a: x + 1 <= -infinity;\n}\n", None, None),
    ("never_from_data", "float cap = ...;\ndvar int x in 0..10;\nmaximize x;\nsubject to {\n  a: x >= cap;\n}\n",
     "cap = infinity;\n", None),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("model,data,optimum", [c[1:] for c in SIDES], ids=[c[0] for c in SIDES])
def test_infinity_is_no_bound(tmp_path, road, model, data, optimum):
    result = run(tmp_path, road, model, data)
    if optimum is None:
        assert result["status"] == "INFEASIBLE", result
    else:
        assert result["status"] == "OPTIMAL", result
        assert result["objective_value"] == optimum


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_infinity_as_a_coefficient_is_refused_naming_the_row(tmp_path, road):
    model = "dvar float x in 0..10;\nmaximize x;\nsubject to {\n  a: infinity * x <= 5;\n}\n"
    with pytest.raises((SemanticError, ValueError), match=r"'a'.*not a finite number"):
        run(tmp_path, road, model)


# ------------------------------------------------------------------ division by zero from the data

DIVIDED = ("range I = 1..3;\nfloat d[I] = ...;\ndvar float+ x[I];\nmaximize sum(i in I) x[i];\nsubject to {\n"
           "  forall(i in I) ct: x[i] <= 10 / d[i];\n}\n")
DIVISIONS = [
    (DIVIDED, "d = [1, 0, 2];\n", 6, "ct[2]"),
    # a scalar divisor, no array read
    ("float d = ...;\ndvar float+ x;\nmaximize x;\nsubject to {\n  cap: x <= 10 / d;\n}\n", "d = 0;\n", 5, "cap"),
    # through a decision expression
    ("float d = ...;\ndvar float+ x;\ndexpr float share = x / d;\nmaximize x;\nsubject to {\n"
     "  cap: share <= 1;\n}\n", "d = 0;\n", 6, "cap"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("model,data,line,label", DIVISIONS, ids=["array", "scalar", "dexpr"])
def test_a_division_by_zero_names_the_constraint_and_line(tmp_path, road, model, data, line, label):
    with pytest.raises((SemanticError, ZeroDivisionError)) as caught:
        run(tmp_path, road, model, data)
    text = str(caught.value)
    assert "Division by zero" in text
    if isinstance(caught.value, SemanticError):
        assert (caught.value.lineno, caught.value.constraint) == (line, label)
    else:
        # the exported Gurobi program, run on its own
        assert f"In the constraint {label!r} (line {line} of the model)" in text


@pytest.mark.parametrize("model,data,line,label,words", [
    (DIVIDED, "d = [1, 0, 2];\n", 6, "ct[2]", "Division by zero"),
    ("dvar float x in 0..10;\nmaximize x;\nsubject to {\n  a: infinity * x <= 5;\n}\n", None, 4, "a",
     "not a finite number"),
    ("dvar float x in 0..10;\nmaximize infinity * x;\n", None, 2, None, "not a finite number"),
])
def test_the_gurobi_program_errors_carry_their_line_and_constraint(model, data, line, label, words):
    # the program's own error, without the SciPy build that solve asks first
    pytest.importorskip("gurobipy")
    from vantel.gurobi_run import run_gurobi_program

    program = OPLCompiler().compile_model(model, data, solver="gurobi")[1]
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(SemanticError, match=words) as caught:
        run_gurobi_program(program)
    assert (caught.value.lineno, caught.value.constraint) == (line, label)


INFINITE_CONDITION = "float cap = ...;\ndvar int n in 0..4;\nmaximize n;\nsubject to {{\n  {}\n}}\n"


# Both sides the same infinity, from the data alone: decided as a filter decides it (`solve` raised "A comparison
# has a side that is not a number (NaN)" in its check where the programs answered)
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("condition, optimum", [
    ("(cap == infinity) => n <= 2;", 2),
    ("(cap >= cap) => n <= 2;", 2),
    ("(cap - 1 < cap) => n <= 2;", 4),
    ("(n <= 2) || (infinity < infinity);", 2),
])
def test_a_condition_on_infinite_data_is_decided(tmp_path, road, condition, optimum):
    result = on_road(tmp_path, INFINITE_CONDITION.format(condition), road, "cap = infinity;\n")
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == optimum
