"""Gurobi programs whose OPTIMAL holds: strict comparisons read by the rule the
solution check reads them with, the solver's tolerances set by the program,
polished points, statuses, names Gurobi can hold, and long written-out sums.
Expected optima are derived by hand or by enumeration."""
import contextlib
import io
import itertools
import math
import random
import subprocess
import sys
import textwrap
from fractions import Fraction
from fractions import Fraction as F

import pytest

from vantel import fellmark
from vantel.fellmark import GurobiCodeGenerator
from vantel.vantel_core import OPLCompiler
from fellmark_util import program
from solving import enumerate_optimum, rng, solve_text
from test_number_limits import ROAD_IDS, ROADS
from test_number_limits import refusal as refusal_on
from test_number_limits import run as run_on

gp = pytest.importorskip("gurobipy")


def solve(tmp_path, model, data=None):
    with contextlib.redirect_stdout(io.StringIO()):
        return solve_text(tmp_path, model, data, solver="gurobi")


def run(text):
    """Runs a program; its namespace."""
    ns = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    return ns


@pytest.fixture(scope="module")
def helpers():
    """The helper functions programs carry, from the package's module, on a model of their own."""
    from vantel import _gurobi_helpers

    _gurobi_helpers.model = gp.Model()
    _gurobi_helpers.model.Params.OutputFlag = 0
    yield vars(_gurobi_helpers)
    _gurobi_helpers.model.dispose()
    _gurobi_helpers.model = None


# ------------------------------------------------------------ the rule, in the program and in C++

def program_le(helpers, coefs, whole, c, strict=False, negate=False):
    """_vantel_le of "a.x + c <= 0" over new variables, in the form fellmark._le_form gives it."""
    model = helpers["model"]
    xs = [model.addVar(lb=-100, ub=100, vtype=gp.GRB.INTEGER if w else gp.GRB.CONTINUOUS) for w in whole]
    model.update()
    e = helpers["_VL"]({id(x): [x, Fraction(a)] for x, a in zip(xs, coefs)}, Fraction(c))
    try:
        r = helpers["_vantel_le"](e, "the row", strict, negate)
    except ValueError as exc:
        return ("refused", str(exc))
    if r is True or r is False:
        return ("always" if r else "never",)
    kept = {id(x): v for x, v in zip(r.xs, r.a)}
    return ("row", r.whole, [kept.get(id(x), 0.0) for x in xs], r.c, str(r.t) if r.whole else "", r.margin)


def native_le(coefs, whole, c, strict=False, negate=False):
    kind, w, a, cc, t, margin, why = fellmark._le_form([str(Fraction(v)) for v in coefs], list(whole),
                                                       str(Fraction(c)), strict, negate)
    return (kind, why) if kind == "refused" else (kind,) if kind != "row" else (kind, w, a, cc, t, margin)


# (coefficients, integral, constant, strict, negate) -> the form by hand
HAND_FORMS = [
    # 0.5 v + 2 < 0 over an integer v: v < -4, v <= -5, v + 5 <= 0
    (([F(1, 2)], [True], 2, True, False), ("row", True, [1.0], 5.0, "5", 1.0)),
    # 0.000001 y - 0.000003 <= 0: y <= 3
    (([F("0.000001")], [True], F("-0.000003"), False, False), ("row", True, [1.0], -3.0, "-3", 1.0)),
    # 0.0033 y - 2172.2646 <= 0: 33 y <= 21722646, y <= 658262
    (([F("0.0033")], [True], F("-2172.2646"), False, False), ("row", True, [1.0], -658262.0, "-658262", 1.0)),
    # -(2e-6 y - 0.001108) < 0, i.e. 2e-6 y > 0.001108: y > 554, -y + 555 <= 0
    (([F("2e-6")], [True], F("-0.001108"), True, True), ("row", True, [-1.0], 555.0, "555", 1.0)),
    # 6x + 4y <= 24 over integers: 3x + 2y <= 12
    (([6, 4], [True, True], -24, False, False), ("row", True, [3.0, 2.0], -12.0, "-12", 1.0)),
    # continuous 0.0000000015854896 bal - 0.001 <= 0: scaled by 1e9
    (([F("0.0000000015854896")], [False], F("-0.001"), False, False), ("row", False, [1.5854896], -1000000.0, "",
                                                                       1e-5)),
    # continuous 2x - 5 < 0: x <= 2.5 - 5e-6 (the margin 1e-5 in the row's units)
    (([2], [False], -5, True, False), ("row", False, [2.0], -5.0 + 1e-5, "", 1e-5)),
    # a spread of 1e9 after scaling: refused
    (([1, F("1e-9")], [False, False], 0, False, False), ("refused",)),
    # whole coefficients of 1e15 and more: refused (HiGHS's model error)
    (([10 ** 15, 1], [True, True], 0, False, False), ("refused",)),
]


@pytest.mark.parametrize("args, form", HAND_FORMS, ids=[str(i) for i in range(len(HAND_FORMS))])
def test_a_comparison_reads_as_derived_by_hand(helpers, args, form):
    got = native_le(*args)
    assert got[: len(form)] == form
    assert program_le(helpers, *args)[: len(form)] == form


def random_rows(seed, count=300):
    r = random.Random(seed)
    decimals = ["0.1", "0.3333333333", "2.5e-7", "1000", "-7", "0.000001", "123456.789", "21881.314999", "3",
                "-0.25", "1e9", "0.0033", "17", "-2147483648", "5e-10"]
    for _ in range(count):
        n = r.randint(1, 3)
        coefs = [F(r.choice(decimals)) * r.choice([1, -1, 2]) for _ in range(n)]
        whole = [r.random() < 0.7 for _ in range(n)]
        c = F(r.choice(decimals)) * r.choice([1, -1, 3, F(1, 7)])
        yield coefs, whole, c, r.random() < 0.4, r.random() < 0.5


@pytest.mark.parametrize("seed", range(3))
def test_the_program_reads_a_comparison_as_the_lowering_does(helpers, seed):
    # the helpers' port and the C++ rule give one form, number for number
    for args in random_rows(seed):
        native, program = native_le(*args), program_le(helpers, *args)
        assert native[0] == program[0], (args, native, program)
        if native[0] != "refused":
            assert native == program, (args, native, program)


# ------------------------------------------------------------ the models, solved

def test_x_differs_from_4_5_by_the_margin(tmp_path):
    r = solve(tmp_path, "dvar float x in -5..5;\nminimize -x;\n"
                        "subject to {\n  x <= 1 || x >= 4;\n  x <= 4.5;\n  x != 4.5;\n}\n")
    # x <= 4.5 leaves the side x <= 4.5 - m, m = 1e-5 * max(1, 1) (|c| = 4.5 is not below 1)
    assert r["status"] == "OPTIMAL"
    assert r["solution"]["x"] == pytest.approx(4.5 - 1e-5, abs=1e-9) and r["solution"]["x"] < 4.5
    assert r["objective_value"] == pytest.approx(-4.49999, abs=1e-9)


def test_a_count_of_comparisons_needs_one_to_hold(tmp_path):
    # x1 + 2 x3 + 2 < -2 would need x3 < -3 (x1 >= 2): only the second can
    # hold, 2 x3 + 2 x1 + x2 >= 5 with 2 x1 + x3 <= 5 gives x3 >= -x2, so
    # -2 x2 - 2 x3 <= 0, reached at x2 = 1, x3 = -1, x1 = 3.
    r = solve(tmp_path, "dvar float x1 in 2..8;\ndvar float x2 in 1..2;\ndvar float x3 in -3..5;\n"
                        "maximize -2*x2 + -2*x3;\nsubject to {\n  c0: 2*x1 + x3 <= 5;\n"
                        "  c1: (x1 + 2*x3 + 2 < -2) + (2*x3 + 2*x1 + x2 >= 5) >= 1;\n}\n")
    assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(0, abs=1e-9)
    x1, x2, x3 = (r["solution"][n] for n in ("x1", "x2", "x3"))
    assert 2 * x3 + 2 * x1 + x2 >= 5 - 1e-9 and 2 * x1 + x3 <= 5 + 1e-9


def test_an_integer_variable_of_a_strict_row_is_whole(tmp_path):
    # x2 = 1 helps both the objective and the row; then x4 + x3 > 0, so
    # x4 = 1 - x3 and 2 x4 + 3 x3 = 2 + x3 is least at x3 = -4, x4 = 5: -2 - 1.
    r = solve(tmp_path, "dvar float x2 in -4..1;\ndvar int x3 in -4..-1;\ndvar int x4 in 2..8;\n"
                        "minimize 2*x4 + 3*x3 - x2;\nsubject to {\n  c0: x4 + x3 + 3*x2 > 3;\n}\n")
    assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(-3, abs=1e-9)
    assert r["solution"]["x4"] == pytest.approx(5, abs=1e-9) and r["solution"]["x3"] == pytest.approx(-4, abs=1e-9)


@pytest.mark.parametrize("v", range(5))
def test_half_of_a_whole_variable_below_zero_is_never_true(tmp_path, v):
    # 0.5 * y[1] < 0 is false for every y[1] in 0..4: the objective gains
    # nothing from it, y[2] = 4
    r = solve(tmp_path, "dvar int y[1..3] in 0..4;\nmaximize 5*(0.5*y[1] < 0) + y[2];\n"
                        f"subject to {{\n  y[1] == {v};\n}}\n")
    assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(4, abs=1e-9)


def test_a_whole_variable_with_a_half_coefficient(tmp_path):
    # 0.5 v + 2 > 0 is v > -4, v >= -3
    r = solve(tmp_path, "dvar int v in -4..-1;\nminimize v;\nsubject to {\n  0.5*v + 2 > 0;\n}\n")
    assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(-3, abs=1e-9)


# Rows with rational coefficients over small integer ranges: the optimum
# against enumeration in exact arithmetic. The rows are written as they
# stand (plain), as a condition's truth (counted in the objective), and as
# the consequent of an implication.
RATIONAL = [
    ("0.5*x - 0.25*y > 0.3", lambda v: Fraction(1, 2) * v["x"] - Fraction(1, 4) * v["y"] > Fraction(3, 10)),
    ("0.5*x + 0.5*y < 2", lambda v: Fraction(1, 2) * v["x"] + Fraction(1, 2) * v["y"] < 2),
    ("x / 3 + y / 6 >= 1.5", lambda v: Fraction(v["x"], 3) + Fraction(v["y"], 6) >= Fraction(3, 2)),
    ("0.2*x - 0.4*y != 0.2", lambda v: Fraction(1, 5) * v["x"] - Fraction(2, 5) * v["y"] != Fraction(1, 5)),
    ("0.75*x == 1.5 + 0.25*y", lambda v: Fraction(3, 4) * v["x"] == Fraction(3, 2) + Fraction(1, 4) * v["y"]),
    ("x - 0.1*y <= 0.05", lambda v: v["x"] - Fraction(1, 10) * v["y"] <= Fraction(1, 20)),
]
DOMAINS = {"x": rng(-3, 4), "y": rng(-2, 5)}


@pytest.mark.parametrize("row,holds", RATIONAL, ids=[r for r, _ in RATIONAL])
def test_rational_rows_against_enumeration(tmp_path, row, holds):
    decls = "dvar int x in -3..4;\ndvar int y in -2..5;\n"
    r = solve(tmp_path, decls + f"maximize 3*x - 2*y;\nsubject to {{\n  {row};\n}}\n")
    assert r["objective_value"] == pytest.approx(
        enumerate_optimum(DOMAINS, [holds], lambda v: 3 * v["x"] - 2 * v["y"], "maximize"), abs=1e-9)
    r = solve(tmp_path, decls + f"maximize 10*({row}) - x - y;\n")
    best = enumerate_optimum(DOMAINS, [], lambda v: 10 * holds(v) - v["x"] - v["y"], "maximize")
    assert r["objective_value"] == pytest.approx(best, abs=1e-9)
    r = solve(tmp_path, decls + f"dvar boolean b;\nmaximize 5*b + x - y;\nsubject to {{\n  b => {row};\n}}\n")
    best = max(5 * b + v["x"] - v["y"] for v in ({"x": x, "y": y} for x in DOMAINS["x"] for y in DOMAINS["y"])
               for b in (0, 1) if not b or holds(v))
    assert r["objective_value"] == pytest.approx(best, abs=1e-9)


# A quotient is exact in a row: Python's x / 3 is a double, whose 3333333333333333/10**16 has no whole form the
# solvers hold. Optima by hand, on the four roads.
QUOTIENTS = [
    # 2x + y >= 9 over x in -3..4, y in -2..5: x + y = 9 - x at x = 4
    ("dvar int x in -3..4;\ndvar int y in -2..5;\nminimize x + y;\nsubject to {\n  c: x / 3 + y / 6 >= 1.5;\n}\n", 5),
    # 2x + y > 6 while b: x + y is 4 (x = 3, y = 1 or x = 4, y = 0)
    ("dvar int x in 0..10;\ndvar int y in 0..10;\ndvar boolean b;\nminimize x + y;\n"
     "subject to {\n  c: b == (x / 3 + y / 6 > 1);\n  b == 1;\n}\n", 4),
    # times 210: 70x + 60y <= 511, so y = 8 and x = 0 (31/70 left)
    ("dvar int x in 0..10;\ndvar int y in 0..10;\nmaximize x + 2*y;\n"
     "subject to {\n  c: (1 / 3) * x + (2 / 7) * y <= 7 / 3 + 0.1;\n}\n", 16),
    # x / 3 == 333333333334 exactly at x = 1000000000002
    ("dvar int x in 0..3000000000000;\nmaximize x;\nsubject to {\n  c: x / 3 == 333333333334;\n}\n", 1000000000002),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("text, optimum", QUOTIENTS, ids=[str(i) for i in range(len(QUOTIENTS))])
def test_a_quotient_in_a_row_is_exact(tmp_path, road, text, optimum):
    result = run_on(tmp_path, text, road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == optimum, result


# A logical comparison whose whole side no double holds is refused on every road, over columns handed to the
# solvers shifted too, as solve's lowering refuses it (the Gurobi program answered: b == (x >= 2**53 + 5)
# held at 2**53 + 4, its big-M row moved from the side's double). A stated row over such a column moves its
# side exactly and is answered (2**53 + 5, which the results hold as the double 2**53 + 4).
SHIFTED = "dvar int x in 9007199254740992..9007199254741002;\ndvar boolean b;\nmaximize x;\nsubject to {\n  %s;\n}\n"


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("row", [
    "c: b == (x <= 9007199254740997)", "c: b => x >= 9007199254740997", "c: (x < 9007199254740998) || b == 0",
    "c: x != 9007199254740998", "c: b == (x == 9007199254740997)",
    "c: b == (x <= 9007199254740992)",   # its negation x >= 2**53 + 1
])
def test_a_logical_whole_side_no_double_holds_is_refused_over_shifted_columns_too(tmp_path, road, row):
    message = refusal_on(tmp_path, SHIFTED % row, road)
    # a Gurobi program names a truth's comparison by its line (and its column '_t1'), not by the label
    assert "'c'" in message or "(line 5 of the model)" in message, message
    assert "past 2**53" in message, message


# A strict side that must hold is read as its own next whole number, as a stated row is: x < 2**53 + 5 is
# x <= 2**53 + 4, a double, though its opposite's side (2**53 + 5) is none (all four roads refused these).
# b = 1 holds x to 2**53 + 4: 2**53 + 14 against 2**53 + 10 with b = 0. A != by its two strict sides, x <= 2**53
# + 4 and x >= 2**53 + 6: the least x from 2**53 + 5 is 2**53 + 6.
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("text, optimum", [
    ("dvar int x in 9007199254740992..9007199254741002;\ndvar boolean b;\nmaximize x + 10*b;\n"
     "subject to {\n  c: b => x < 9007199254740997;\n}\n", 2 ** 53 + 14),
    ("dvar int x in 9007199254740992..9007199254741002;\ndvar boolean b;\nmaximize x + 10*b;\n"
     "subject to {\n  c: (x < 9007199254740997) || b == 0;\n}\n", 2 ** 53 + 14),
    ("dvar int x in 9007199254740996..9007199254741002;\nminimize x;\n"
     "subject to {\n  c: x != 9007199254740997;\n  d: x >= 9007199254740997;\n}\n", 2 ** 53 + 6),
], ids=["forced", "disjunct", "not_equal"])
def test_a_strict_side_past_2_53_is_read_as_its_next_whole_number(tmp_path, road, text, optimum):
    result = run_on(tmp_path, text, road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == optimum, result


# A stated row's side no double holds moves with the shifted column, exactly: with a second row at 2**53 + 4
# the optimum is that (a double); alone its optimum 2**53 + 5 is no double, and an ERROR naming it (it was
# reported as the double 2**53 + 4, a unit off the row).
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("row", ["c: x <= 9007199254740997", "c: x < 9007199254740998"])
def test_a_stated_whole_side_no_double_holds_moves_with_a_shifted_column(tmp_path, road, row):
    result = run_on(tmp_path, SHIFTED % (row + ";\n  d: x <= 9007199254740996"), road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 2 ** 53 + 4, result
    result = run_on(tmp_path, SHIFTED % row, road)
    assert result["status"] == "ERROR" and "9007199254740997" in result["message"], result


# A sum on the right of a plain row is exact (a _VL), which gurobipy's own comparison took as a term and
# refused ("Invalid argument to Model.addConstr"). Optima by hand: y in 1..2, c = 1, 2, 3.
SUMS_ON_THE_RIGHT = [
    ("x >= sum(i in 1..3) y[i]", 3),
    ("x + 1 >= sum(i in 1..3) c[i] * y[i]", 5),
    ("2 * x == sum(i in 1..3) y[i] + 1", 2),
    ("x >= y[1] + y[2] + y[3] + y[1] + y[2] + y[3] + y[1] + y[2] + y[3]", 9),   # written out: one call over a list
    ("forall(j in 1..3) x >= sum(i in 1..j) y[i]", 3),
    ("x >= sum(i in 1..3) (c[i] >= 2)", 2),
]


@pytest.mark.parametrize("road", [("solve", "gurobi"), ("program", "gurobi")], ids=["solve", "program"])
@pytest.mark.parametrize("row, optimum", SUMS_ON_THE_RIGHT, ids=[r for r, _ in SUMS_ON_THE_RIGHT])
def test_a_sum_on_the_right_of_a_row(tmp_path, road, row, optimum):
    text = (f"int c[1..3] = [1, 2, 3];\ndvar float x in 0..100;\ndvar float y[1..3] in 1..2;\nminimize x;\n"
            f"subject to {{\n  {row};\n}}\n")
    result = run_on(tmp_path, text, road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(optimum, abs=1e-9), result


def test_a_polished_point_is_exactly_whole(tmp_path):
    r = solve(tmp_path, "dvar int x[1..4] in 0..9;\ndvar float w in 0..10;\nmaximize sum(i in 1..4) x[i] + w;\n"
                        "subject to {\n  forall(i in 1..3) x[i] + 0.5 < x[i+1] || x[i] > 7;\n"
                        "  w <= 2.5 * x[1] - 0.1;\n  sum(i in 1..4) (x[i] >= 3) <= 2;\n}\n")
    # x[1] = 8, x[2..4] = 9 would count 4 values >= 3: at most two, so two
    # are at most 2 and then x[i] + 0.5 < x[i+1] or x[i] > 7 orders them
    assert r["status"] == "OPTIMAL"
    for name, value in r["solution"].items():
        if name.startswith("x[") or not name.startswith(("x", "w")):
            assert value == round(value), name
    x = [r["solution"][f"x[{i}]"] for i in range(1, 5)]
    assert sum(v >= 3 for v in x) <= 2 and r["solution"]["w"] <= 2.5 * x[0] - 0.1 + 1e-9
    best = enumerate_optimum({f"x{i}": rng(0, 9) for i in range(1, 5)},
                             [lambda v: all(v[f"x{i}"] + 0.5 < v[f"x{i + 1}"] or v[f"x{i}"] > 7 for i in (1, 2, 3)),
                              lambda v: sum(v[f"x{i}"] >= 3 for i in range(1, 5)) <= 2,
                              lambda v: 2.5 * v["x1"] - 0.1 >= 0],
                             lambda v: sum(v[f"x{i}"] for i in range(1, 5)) + min(10, 2.5 * v["x1"] - 0.1), "maximize")
    assert r["objective_value"] == pytest.approx(best, abs=1e-9)


def test_a_point_that_fails_once_rounded_is_an_error():
    text = program("dvar int x in 0..3;\ndvar boolean b;\nmaximize x + b;\nsubject to {\n  b => x <= 2;\n}\n")
    polish = "_vantel_point, _vantel_status = _vantel_polish(model)"
    assert polish in text
    results = run(text.replace(polish, "_vantel_point = None"))[
        "results_container"]["gurobi_output"]
    assert results["status"] == "ERROR" and "rounded" in results["message"] and "solution" not in results


def test_polish_refuses_a_fixed_model_that_fails(helpers):
    # A solve whose integer variable sits at 0.4: fixed at 0, the row x >= 0.3 fails.
    class Var:
        X, VType = 0.4, gp.GRB.INTEGER

    class Solved:
        Status, IsMIP = gp.GRB.OPTIMAL, 1

        def getVars(self):
            return [Var()]

        def fixed(self):
            f = gp.Model()
            f.Params.OutputFlag = 0
            y = f.addVar(lb=0.4, ub=0.4)
            f.addConstr(y >= 0.3)
            return f

    assert helpers["_vantel_polish"](Solved()) == (None, gp.GRB.OPTIMAL)


# ------------------------------------------------------------ statuses, whatever gurobi.env says

ENV_CASES = [
    # a second optimize used to continue the first search and find OPTIMAL 1.0
    ("Threads 1", "dvar float+ x;\nmaximize x;\nsubject to {\n  c: (x >= 2) + (x <= 1) >= 1;\n}\n",
     "UNBOUNDED", None),
    # loose tolerances in the file: the program's own hold
    ("IntFeasTol 0.1\nFeasibilityTol 0.01", "dvar float x in -5..5;\nminimize -x;\n"
     "subject to {\n  x <= 1 || x >= 4;\n  x <= 4.5;\n  x != 4.5;\n}\n", "OPTIMAL", -4.49999),
    ("TimeLimit 0", "dvar int x[1..3] in 0..5;\nmaximize sum(i in 1..3) x[i];\n"
     "subject to {\n  sum(i in 1..3) 2*x[i] <= 7;\n}\n", "TIME_LIMIT", None),
    # limits stay the environment's, each with its own status: a first point worth 1 stops the search
    ("BestObjStop 1\nPresolve 0", "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + y;\n"
     "subject to {\n  !(x >= 3 && y >= 3);\n}\n", "OBJECTIVE_LIMIT", None),
]


@pytest.mark.parametrize("env,model,status,objective", ENV_CASES, ids=[c[0] for c in ENV_CASES])
def test_statuses_whatever_gurobi_env_says(tmp_path, env, model, status, objective):
    # gurobipy reads gurobi.env once per process, from the working directory
    (tmp_path / "gurobi.env").write_text(env + "\n")
    (tmp_path / "m.mod").write_text(model)
    code = ("import contextlib, io, json, vantel\n"
            "with contextlib.redirect_stdout(io.StringIO()):\n"
            "    r = vantel.solve('m.mod', solver='gurobi')\n"
            "print(json.dumps([r['status'], r['objective_value']]))\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, check=True)
    got = __import__("json").loads(out.stdout.strip().splitlines()[-1])
    assert got[0] == status
    assert got[1] == (None if objective is None else pytest.approx(objective, abs=1e-9))


# The models a gurobi.env below used to move off their optimum, with the optimum
# derived apart: by hand for the linear programs, by enumeration for the rest.
ENV_MODELS = {
    # 0.99 * sum(x) + 0.01 * sum(j * x[j]) <= 0.99 * 20 + 0.01 * 60, met by x[2] = x[4] = 10
    "lp": ("range J = 1..6;\nfloat c[J] = [1.0, 1.01, 1.02, 1.03, 1.04, 1.05];\ndvar float x[J] in 0..10;\n"
           "maximize sum(j in J) c[j]*x[j];\nsubject to {\n  sum(j in J) x[j] <= 20;\n"
           "  sum(j in J) j*x[j] <= 60;\n}\n", "OPTIMAL", 20.4),
    # y grows without limit along x - y <= 1
    "unbounded": ("dvar float+ x;\ndvar float+ y;\nmaximize x + y;\nsubject to {\n  x - y <= 1;\n}\n",
                  "UNBOUNDED", None),
    "count": ("range I = 1..4;\ndvar int x[I] in 0..3;\nminimize sum(i in I) x[i];\nsubject to {\n"
              "  sum(i in I) (x[i] == 2) == 2;\n  x[1] + x[4] >= 3;\n}\n", "OPTIMAL",
              enumerate_optimum({f"x{i}": range(4) for i in range(1, 5)},
                                [lambda v: sum(v[f"x{i}"] == 2 for i in range(1, 5)) == 2,
                                 lambda v: v["x1"] + v["x4"] >= 3],
                                lambda v: sum(v.values()), "minimize")),
    "knapsack": ("range I = 1..3;\ndvar boolean t[I];\nmaximize 5*t[1] + 4*t[2] + 3*t[3];\nsubject to {\n"
                 "  2*t[1] + 3*t[2] + 4*t[3] <= 5;\n  t[1] == 1 => t[2] == 0;\n}\n", "OPTIMAL",
                 enumerate_optimum({"a": range(2), "b": range(2), "c": range(2)},
                                   [lambda v: 2 * v["a"] + 3 * v["b"] + 4 * v["c"] <= 5,
                                    lambda v: not (v["a"] == 1 and v["b"] != 0)],
                                   lambda v: 5 * v["a"] + 4 * v["b"] + 3 * v["c"], "maximize")),
    "not_and": ("dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + y;\nsubject to {\n"
                "  !(x >= 3 && y >= 3);\n}\n", "OPTIMAL",
                enumerate_optimum({"x": range(6), "y": range(6)}, [lambda v: not (v["x"] >= 3 and v["y"] >= 3)],
                                  lambda v: v["x"] + v["y"], "maximize")),
}

# Settings of what a status means that a gurobi.env may hold, each case one
# interpreter (gurobipy reads the file once), with the models it moved.
MEANING_ENVS = [
    # barrier stopped far from the optimum: 20.3774 for 20.4
    ("Method 2\nCrossover 0\nBarConvTol 0.01", ["lp"]),
    # an unbounded LP OPTIMAL at 1.24; the polish of a MIP fractional (7.8 for 7)
    ("Method 2\nCrossover 0\nBarConvTol 1\nPresolve 0", ["lp", "unbounded", "count", "knapsack", "not_and"]),
    # a MIP cut off below 1000 INFEASIBLE (or status CUTOFF), relaxations by barrier
    ("NodeMethod 2\nCutoff 1000", ["lp", "count", "knapsack", "not_and"]),
    # scaled objective: 10.5 for 20.4, OPTIMAL 0 for unbounded; local optimality
    # refuses a MIP; names ignored; variables unusable before an update
    ("ObjScale 1e9\nOptimalityTol 0.01\nOptimalityTarget 1\nIgnoreNames 1\nUpdateMode 0",
     ["lp", "unbounded", "not_and"]),
    # the first-order method stopped early: 20.75, a point off the rows
    ("Method 6\nCrossover 0\nPDHGRelTol 0.1\nPDHGAbsTol 0.01\nPDHGConvTol 0.1", ["lp"]),
]

RUN_MODELS = """
import contextlib, io, json, sys, gurobipy, vantel
from vantel.vantel_core import OPLCompiler
gurobipy.Model().dispose()  # the default environment, which reads gurobi.env, logs here
out = {}
for name in sys.argv[1:]:
    text = open(name + '.mod').read()
    with contextlib.redirect_stdout(io.StringIO()):
        r = vantel.solve(name + '.mod', solver='gurobi')
        ns = {'__name__': '__main__'}
        exec(compile(OPLCompiler().compile_model(text, None, solver='gurobi')[1], 'program.py', 'exec'), ns)
    p = ns['results_container']['gurobi_output']
    out[name] = [r['status'], r['objective_value'], r.get('solution') or {}, r.get('stats', {}).get('tolerances'),
                 p['status'], p.get('objective_value')]
print('RESULT', json.dumps(out))
"""


@pytest.mark.parametrize("env,models", MEANING_ENVS, ids=[e.split("\n")[0] + "..." for e, _ in MEANING_ENVS])
def test_only_speed_and_limits_come_from_gurobi_env(tmp_path, env, models):
    # gurobipy reads gurobi.env once per process, from the working directory:
    # each case is a fresh interpreter that solves its models and runs their programs
    (tmp_path / "gurobi.env").write_text(env + "\n")
    for name in models:
        (tmp_path / f"{name}.mod").write_text(ENV_MODELS[name][0])
    done = subprocess.run([sys.executable, "-c", RUN_MODELS, *models], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Read parameters from file gurobi.env" in done.stdout + done.stderr
    got = __import__("json").loads(done.stdout.split("RESULT ")[1])
    for name in models:
        status, value, solution, tolerances, p_status, p_value = got[name]
        want_status, want = ENV_MODELS[name][1:]
        expected = None if want is None else pytest.approx(want, abs=1e-6)
        assert (status, value) == (want_status, expected), name
        # the exported program reports the same, in its own words for a status without a point
        assert (p_status, p_value) == (want_status, expected), name
        if status == "OPTIMAL":
            # the model's own names, and the tolerances the solve held the point to
            assert all(n[0] in "xyt_" for n in solution), solution
            if name != "lp":
                # every column of these is integral: the polish returns it exactly whole
                assert all(v == round(v) for v in solution.values()), solution
            assert tolerances["FeasibilityTol"] == 1e-7 and tolerances["MIPGap"] == 1e-4
            assert tolerances["BarConvTol"] == 1e-8 and tolerances["OptimalityTol"] == 1e-6


# ------------------------------------------------------------ names

def names_hold(result, count):
    # one name per variable in the results, the model's own where it is one to one
    names = list(result["solution"])
    assert len(names) == count == len(set(names))
    return names


def gurobi_names_hold(ns):
    # what Gurobi holds: ASCII, no NUL, at most 255 characters, one name each
    names = [v.VarName for v in ns["model"].getVars()]
    assert len(names) == len(set(names))
    assert all(len(n) <= 255 and n.isascii() and "\x00" not in n for n in names)
    return names


def test_a_latin_1_element_is_escaped(tmp_path):
    text = '{string} S = {"é", "z"};\ndvar float x[S] in 0..1;\nmaximize sum(s in S) x[s];\n'
    r = solve(tmp_path, text)
    assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(2)
    assert set(names_hold(r, 2)) == {"x[z]", "x[é]"}
    assert set(gurobi_names_hold(run(program(text)))) == {"x[z]", "x[\\xe9]"}


def test_long_names_are_shortened_one_to_one(tmp_path):
    long_var, long_label = "v" * 300, "c" * 300
    a, b = "a" * 300, "a" * 299 + "b"
    r = solve(tmp_path, f'{{string}} S = {{"{a}", "{b}", "s"}};\ndvar float {long_var} in 0..2;\n'
                        f"dvar float x[S] in 0..1;\nmaximize {long_var} + sum(s in S) x[s];\n"
                        f"subject to {{\n  {long_label}: {long_var} <= 1.5;\n}}\n")
    assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(1.5 + 3)
    names = names_hold(r, 4)
    assert set(names) == {long_var, f"x[{a}]", f"x[{b}]", "x[s]"}
    held = gurobi_names_hold(run(program(f'{{string}} S = {{"{a}", "{b}", "s"}};\ndvar float {long_var} in 0..2;\n'
                                         f"dvar float x[S] in 0..1;\nmaximize {long_var} + sum(s in S) x[s];\n")))
    assert "x[s]" in held and sum(n.startswith("x[aaa") for n in held) == 2 and sum(n.startswith("vvv") for n in held) == 1


def test_names_that_meet_get_one_each(tmp_path):
    # "é" escaped is the text of the second element; ("a,b", "c") and
    # ("a", "b,c") are both x[a,b,c] to gurobipy
    r = solve(tmp_path, '{string} S = {"é", "\\\\xe9"};\n{string} P = {"a,b", "a"};\n{string} Q = {"c", "b,c"};\n'
                        "dvar float x[S] in 0..1;\ndvar float y[P][Q] in 0..1;\n"
                        "maximize sum(s in S) x[s] + sum(p in P, q in Q) y[p][q];\n")
    assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(6)
    names = names_hold(r, 6)
    # the name that works stays as it was, for the first key that has it; the
    # other is shown as the model writes it where no other variable is
    assert "x[\\xe9]" in names and "x[é]" in names and "y[a,b,c]" in names


def test_auxiliary_names_over_latin_1_loop_values(tmp_path):
    r = solve(tmp_path, '{string} S = {"é", "ü", "z"};\ndvar int x[S] in 0..3;\n'
                        "maximize sum(s in S) x[s];\nsubject to {\n  forall(s in S) lim: x[s] <= 1 || x[s] >= 3;\n"
                        "  sum(s in S) (x[s] >= 2) <= 1;\n}\n")
    # one x at 3, the others at 1
    assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(5)
    names_hold(r, len(r["solution"]))


@pytest.mark.parametrize("keys", [
    [1, 2, 10], ["a", "b c", "x]y"], [(1, "a"), (2, "b")], [((1, 2), "b")], [1.5, -0.0, 1e20], [("q",)],
    [(("a", "b"),)], [True, None],
])
def test_names_that_work_are_the_names_gurobipy_gives(helpers, keys):
    model = helpers["model"]
    theirs = model.addVars(keys, name="k")
    ours = helpers["_vantel_vars"](model.addVars(keys), "k")
    model.update()
    assert [v.VarName for v in ours.values()] == [v.VarName for v in theirs.values()]


def test_the_namespace_holds_the_variables_and_the_solution_their_names(tmp_path):
    text = program('{string} S = {"é", "z"};\ndvar int x[S] in 0..2;\ndvar float w in 0..1;\ndvar boolean b;\n'
                   'maximize sum(s in S) x[s] + w + 0.5*b;\nsubject to {\n  b => x["z"] <= 1;\n}\n')
    ns = run(text)
    results = ns["results_container"]["gurobi_output"]
    assert isinstance(ns["x"], gp.tupledict) and isinstance(ns["w"], gp.Var) and isinstance(ns["b"], gp.Var)
    assert set(ns["x"]) == {"é", "z"}
    readable = ns["_vantel_readable"]
    ours = {readable.get(v.VarName, v.VarName): v for v in [*ns["x"].values(), ns["w"], ns["b"]]}
    assert set(ours) <= set(results["solution"]) and len(results["solution"]) == ns["model"].NumVars
    assert "x[é]" in ours
    # b = 1 would hold x[z] at 1: it pays 0.5 for 1
    assert results["solution"][ns["x"]["z"].VarName] == pytest.approx(2) and results["objective_value"] == pytest.approx(5)


# ------------------------------------------------------------ failures that are not data reads

def test_a_failure_once_the_solve_started_is_not_blamed_on_the_data():
    from vantel.gurobi_run import run_gurobi_program
    from vantel.wrenfold import SemanticError

    text = program("dvar float x in 0..1;\nmaximize x;\n")
    solve_line = next(ln for ln in text.split("\n") if ln.startswith("print(f'Vantel/Gurobi: variables="))
    after_solve = text.replace(solve_line, solve_line + "\nraise ValueError('not a data read')", 1)
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError, match="not a data read"):
        run_gurobi_program(after_solve)
    # a text Python cannot decode is no data read either, wherever it fails
    undecodable = text.replace("model.update()", "model.update()\nb'\\xe9'.decode('utf-8')", 1)
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(UnicodeDecodeError):
        run_gurobi_program(undecodable)
    # a missing key while the model is built is
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(SemanticError, match="failed while building the model"):
        run_gurobi_program(text.replace("model.update()", "model.update()\n{}['q']", 1))


# ------------------------------------------------------------ long written-out sums on small stacks

SMALL_STACK = textwrap.dedent("""
    import contextlib, io, sys, threading
    from vantel.gurobi_run import run_gurobi_program
    text, stack = open(sys.argv[1]).read(), int(sys.argv[2])
    out = {}
    def work():
        with contextlib.redirect_stdout(io.StringIO()):
            out["r"] = run_gurobi_program(text)
    threading.stack_size(stack)
    t = threading.Thread(target=work)
    t.start()
    t.join()
    print(out["r"]["status"], out["r"]["objective_value"])
""")


@pytest.mark.parametrize("terms,stack,term", [
    (3500, 512 * 1024, "x[{}]"),
    (3500, 512 * 1024, "x{}"),
    (30000, 1024 * 1024, "x[{}]"),
])
def test_a_long_written_out_sum_runs_on_a_small_stack(tmp_path, terms, stack, term):
    # the program is built here; only Python's compile and the solve run on
    # the small stack (in a process of their own: a regression is a crash)
    n = 1000
    if "[" in term:
        decls = f"dvar float x[1..{n}] in 1..5;\n"
    else:
        decls = "".join(f"dvar float x{i} in 1..5;\n" for i in range(1, n + 1))
    written = " + ".join(term.format(i % n + 1) for i in range(terms))
    text = program(decls + f"minimize {written};\nsubject to {{\n  {written} >= 1;\n}}\n")
    (tmp_path / "p.py").write_text(text)
    (tmp_path / "run.py").write_text(SMALL_STACK)
    out = subprocess.run([sys.executable, str(tmp_path / "run.py"), str(tmp_path / "p.py"), str(stack)],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr[-2000:]
    # every variable at its lower bound 1, each counted as often as it is written
    assert out.stdout.split() == ["OPTIMAL", str(float(terms))]


# ------------------------------------------------------------ the line buffer

def test_lines_appended_to_the_buffer_land_in_the_program():
    g = GurobiCodeGenerator(OPLCompiler().parse_model("dvar float x in 0..1;\nminimize x;\n"))
    lines = g.gurobi_code_lines
    assert lines is g.gurobi_code_lines
    lines.append("# written by hand")
    text = g.generate_code()
    assert text.startswith("# written by hand\nimport gurobipy as gp\n")
    assert g.gurobi_code_lines[0] == "# written by hand" and "\n".join(g.gurobi_code_lines) == text


# Whole float data are read as the ints they equal: rows of them are gurobipy's own and the program carries
# no exact numbers. A product of such data keeps the exact, scaled row (written as it stands, c*c*c*x <=
# c**6 at c = 400000 put 6.4e16 beside x and Gurobi answered 0; x = c**3 = 6.4e16).
WHOLE_FLOATS = [
    # the transport example over ranges: duals u = (0, -2), v = (4, 5, 9) give 470 too
    ("range W = 1..2;\nrange S = 1..3;\nfloat s[W] = ...;\nfloat d[S] = ...;\nfloat c[W][S] = ...;\n"
     "dvar float+ x[W][S];\nminimize sum(w in W, j in S) c[w][j] * x[w][j];\nsubject to {\n"
     "  forall(w in W) sum(j in S) x[w][j] <= s[w];\n  forall(j in S) sum(w in W) x[w][j] >= d[j];\n}\n",
     "s = [50, 60];\nd = [30, 40, 30];\nc = [[4, 6, 9], [5, 3, 7]];", 470, False),
    ("float c = ...;\ndvar float x in 0..1e30;\nmaximize x;\nsubject to {\n  c * c * c * x <= c * c * c * c * c * c;\n}\n",
     "c = 400000;", 64000000000000000, True),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("text, data, optimum, exact", WHOLE_FLOATS, ids=["transport", "product"])
def test_whole_float_data_are_read_as_ints(tmp_path, road, text, data, optimum, exact):
    written = program(text, data)
    assert ("class _VL" in written) == exact and ("_vantel_row(" in written) == exact
    result = run_on(tmp_path, text, road, data)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == optimum, result


def test_a_whole_row_holding_a_sum_of_comparisons_writes_its_list_once():
    # its sides are written once: a second writing made a second list of binaries in each pass of the loop
    text = program("float k = ...;\ndvar float x[1..3] in 0..5;\nmaximize sum(i in 1..3) x[i];\nsubject to {\n"
                   "  forall(j in 1..2) sum(i in 1..3) (x[i] >= j) >= k;\n}\n", "k = 2;")
    assert text.count("auxiliaries for sum of comparisons") == 1
    # every x at 5 holds x >= j for both j: 15
    assert run(text)["results_container"]["gurobi_output"]["objective_value"] == 15
