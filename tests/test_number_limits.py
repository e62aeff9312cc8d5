"""Models at the limits of the numbers the solvers hold, on every road: solve
with SciPy and with Gurobi, and the exported programs run on their own.
Each optimum is derived by hand in the comment above its case.

- integer variables hold whole bounds, and a declared domain without a value
  is an INFEASIBLE model that says which variable and line;
- a strict side whose margin doubles cannot keep apart from its threshold is
  refused naming the constraint (it was OPTIMAL at the threshold);
- whole thresholds come from the integer the model holds, exactly, and one
  past 2**53 is refused;
- the lowering drops a comparison from its box only where the check reads it
  true at every point, wherever the comparison stands;
- a float literal past 2**53 reads as the number it spells;
- a coefficient the solvers cannot hold is refused naming the row; big-Ms and
  box ranges are rounded outward and allow for the solvers' reach past a
  propagated bound; a plain integer row is read as the solvers hold it;
- 1e20 and more is no bound, and solve says so.
"""
import contextlib
import fractions
import itertools
import io
import math

import pytest

from logic_models import check_point, parse
from solving import ROAD_IDS, ROADS, on_road as run, solve_built_text
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError


def refusal(tmp_path, text, road):
    with pytest.raises((SemanticError, ValueError)) as exc:
        run(tmp_path, text, road)
    return str(exc.value)


def optimum_or_refusal(tmp_path, text, road, optimum, why="past 2**53"):
    """The model reaches exactly `optimum`, or (None) is refused naming the
    constraint 'c' and why."""
    if optimum is None:
        message = refusal(tmp_path, text, road)
        assert "'c'" in message and why in message, message
        return None
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == optimum, result
    return result


# ------------------------------------------------------------------ integer bounds

WHOLE_BOUNDS = [
    # v in {-2, -1} once -v >= 1: the least is -2 (the bound -2.5 holds no whole value below -2)
    ("data_bound", "float lb = -2.5;\ndvar int v in lb..0;\nminimize v;\nsubject to {\n  -v >= 1;\n}\n", -2),
    ("literal_bound", "dvar int v in -2.5..0;\nminimize v;\nsubject to {\n  -v >= 1;\n}\n", -2),
    # three such variables: 3 * -2
    ("indexed_bounds", "dvar int v[1..3] in -2.5..0;\nminimize sum(i in 1..3) v[i];\n"
                       "subject to {\n  forall(i in 1..3) -v[i] >= 1;\n}\n", -6),
    # 2.9999999999 is the decimal written, below 3: the upper bound is 2 (Gurobi alone takes it as 3)
    ("bound_a_hair_below_whole", "dvar int v in 0..2.9999999999;\nmaximize v;\n", 2),
    # from data alike, per element and on the lower side: ceil(-2.0000000001) = -2, floor(2.9999999999) = 2
    ("data_bounds_a_hair_off_whole", "float u[1..2] = [1.5, 2.9999999999];\nfloat lb = -2.0000000001;\n"
                                     "dvar int w[i in 1..2] in 0.2..u[i];\ndvar int v in lb..0;\n"
                                     "maximize sum(i in 1..2) w[i] - v;\n", 5),
    # per element from data: w[1] <= 0.7 -> 0, w[2] <= 1.7 -> 1, w[3] <= 3; lower 0.2 -> 1 only where it fits
    ("element_bounds", "float u[1..3] = [1.5, 1.7, 3];\ndvar int w[i in 1..3] in 0.2..u[i];\n"
                       "maximize sum(i in 1..3) w[i];\n", 5),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", WHOLE_BOUNDS, ids=[c[0] for c in WHOLE_BOUNDS])
def test_integer_columns_hold_whole_bounds(tmp_path, road, name, text, optimum):
    result = optimum_or_refusal(tmp_path, text, road, optimum)
    assert all(v == round(v) for v in result["solution"].values()), result


EMPTY_DOMAINS = [
    ("integer", "dvar int v in 0.5..0.7;\nminimize v;\n",
     "The integer variable 'v' (line 1) has no whole value between its bounds: rounded inward to whole values "
     "they are 1.0 and 0.0"),
    ("continuous", "dvar float y;\ndvar float x in 5..2;\nminimize x + y;\nsubject to {\n  y >= 0;\n}\n",
     "The decision variable 'x' (line 2) has the lower bound 5.0 above its upper bound 2.0"),
    ("element_from_data", "float u[1..3] = [0.5, 1.7, 3];\n\ndvar int w[i in 1..3] in 0.2..u[i];\n"
                          "maximize sum(i in 1..3) w[i];\n",
     "The integer variable 'w[1]' (line 3) has no whole value between its bounds: rounded inward to whole "
     "values they are 1.0 and 0.0"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, message", EMPTY_DOMAINS, ids=[c[0] for c in EMPTY_DOMAINS])
def test_a_domain_without_a_value_is_infeasible_and_says_where(tmp_path, road, name, text, message):
    result = run(tmp_path, text, road)
    assert result["status"] == "INFEASIBLE", result
    assert result.get("objective_value") is None
    assert message in result["message"], result["message"]


# ------------------------------------------------------------------ strict sides past double precision

REFUSED_MARGINS = [
    ("not_equal_at_1e12", "dvar float x in 0..1e12;\nmaximize x;\nsubject to {\n  c: x != 1e12;\n}\n", 4),
    ("less_than_2e11", "dvar float x in 0..1e12;\nmaximize x;\nsubject to {\n  c: x < 2e11;\n}\n", 4),
    ("greater_than_1e12", "dvar float x in 0..1e13;\nminimize x;\nsubject to {\n  c: x > 1e12;\n}\n", 4),
    ("implied_less_than_2e11", "dvar float x in 0..1e12;\ndvar boolean b;\nmaximize x;\nsubject to {\n"
                               "  b == 1;\n  c: b == 1 => x < 2e11;\n}\n", 6),
    # the negation of x <= 2e11 (x > 2e11 + 1e-5) is written for its truth value
    ("truth_of_less_or_equal", "dvar float x in 0..1e12;\nmaximize x;\nsubject to {\n"
                               "  c: (x <= 2e11) + (x >= 1) >= 1;\n}\n", 4),
    # an implication's condition, of which only the negation x >= 2e11 is a row, is a strict side all the same
    ("condition_less_than_2e11", "dvar float x in 0..1e12;\ndvar boolean b;\nmaximize x - b;\nsubject to {\n"
                                 "  c: (x < 2e11) => b == 1;\n}\n", 5),
    # a '!=' condition, of which only the equality is written, alike (x != 2e11 is refused)
    ("condition_not_equal_to_2e11", "dvar float x in 0..1e12;\ndvar boolean b;\nmaximize x - b;\n"
                                    "subject to {\n  c: (x != 2e11) => b == 1;\n}\n", 5),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, line", REFUSED_MARGINS, ids=[c[0] for c in REFUSED_MARGINS])
def test_a_margin_lost_to_rounding_is_refused_naming_the_constraint(tmp_path, road, name, text, line):
    message = refusal(tmp_path, text, road)
    assert "cannot hold its strict side apart from its threshold" in message and "Rescale" in message, message
    if road != ("program", "gurobi"):
        assert "'c'" in message and f"Line {line}" in message, message
    else:  # the program knows no lines, and names a truth value's comparison by its binary
        assert "'c'" in message or "the comparison of '_t" in message, message


# Conditions over integers whose whole form (times 10 for the 0.1) has its side near 1e16, past 2**53, where
# no double holds it: refused on every road, though x goes to the solvers shifted (the Gurobi program alone
# answered the first, by the shift). Answered as their doubles, the big-M row of the first lost 0.2 to the
# rounding near 1e15 and held a point inside the condition as outside it; solve called the second's point
# broken where both programs answered OPTIMAL.
PAST_2_53_CONDITIONS = [
    ("condition_near_1e15", "dvar int x in 1000000000..1000000002;\ndvar int y in -4..-2;\ndvar boolean z;\n"
                            "dvar int u in 0..2;\nminimize u;\nsubject to {\n  link: x - u == 1000000000;\n"
                            "  0.9999999999*z + 0.9999999999*y < -3.4999999997;\n"
                            "  c: (-2147483648*z + 1000000*x + 0.1*y < 1000000000999999.8) => "
                            "(-3*y + 1000*z + 1.0000000001*x > 1000000014.1);\n}\n", 9),
    ("condition_not_equal_near_1e15", "dvar int x in 1000000000..1000000002;\ndvar int y in -4..-2;\n"
                                      "dvar boolean z;\ndvar boolean b;\nminimize b;\nsubject to {\n"
                                      "  c: (-2147483648*z + 1000000*x + 0.1*y != 1000000000999999.65) => b == 1;\n}\n",
                                      7),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, line", PAST_2_53_CONDITIONS, ids=[c[0] for c in PAST_2_53_CONDITIONS])
def test_a_condition_whose_whole_side_no_double_holds_is_refused(tmp_path, road, name, text, line):
    message = refusal(tmp_path, text, road)
    assert "past 2**53" in message, message
    # the Gurobi program names a truth value's comparison by its binary
    assert "'c'" in message or (road == ("program", "gurobi") and "the comparison of '_t" in message), message
    assert f"Line {line}" in message or f"line {line} of the model" in message, message


# A strict condition that keeps its side is answered. Over integers its whole form needs no margin:
# x < 1000000000000.5 is x <= 1000000000000, which x = 999999999999 holds without x >= 1000000000000, so the
# least x is 1000000000000 (u = 2); x != 1000000000000 holds at 1000000000001 (u = 0, b = 1: 2) and not at
# 1000000000000 (u = 1, b = 0: 1), the least. The box decides x < 200000000000.5 over x in 0..1 true, and
# maximize b - x is 1 at x = 0, b = 1. Stated negated, x < 2e11 is no strict side but the row x >= 2e11
# (least x 2e11), alike with no condition to hold (=> false).
KEPT_CONDITIONS = [
    ("whole_form_at_1e12", "dvar int x in 999999999998..1000000000002;\ndvar int u in 0..4;\nminimize u;\n"
                           "subject to {\n  x - u == 999999999998;\n"
                           "  c: (x < 1000000000000.5) => x >= 1000000000000;\n}\n", 2),
    ("whole_not_equal_at_1e12", "dvar int x in 999999999999..1000000000001;\ndvar int u in 0..2;\n"
                                "dvar boolean b;\nminimize 2*b + u;\nsubject to {\n  x + u == 1000000000001;\n"
                                "  c: (x != 1000000000000) => b == 1;\n}\n", 1),
    ("stated_negated", "dvar float x in 0..1e12;\nminimize x;\nsubject to {\n  c: !(x < 2e11);\n}\n", 200000000000),
    ("implying_false", "dvar float x in 0..1e12;\nminimize x;\nsubject to {\n  c: (x < 2e11) => false;\n}\n",
     200000000000),
    ("decided_by_the_box", "dvar float x in 0..1;\ndvar boolean b;\nmaximize b - x;\nsubject to {\n"
                           "  c: (x < 200000000000.5) => b == 1;\n}\n", 1),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", KEPT_CONDITIONS, ids=[c[0] for c in KEPT_CONDITIONS])
def test_a_strict_condition_that_keeps_its_side_is_answered(tmp_path, road, name, text, optimum):
    optimum_or_refusal(tmp_path, text, road, optimum)


# Doubles at 2**37 are 2**-16 (1.53e-5) apart below it and 2**-15 (3.05e-5)
# above it. A strict side is moved by the margin 1e-5 one way and its
# negation the other, so the margin must hold on both sides of the
# threshold: below 2**37 the side moves to the next double (1.53e-5 away)
# either way; at 2**37 the double above is more than twice the margin away,
# and the side moved up rounds back onto it: refused.
BELOW = math.nextafter(2.0 ** 37, 0.0)
ABOVE = math.nextafter(2.0 ** 37, math.inf)
MARGIN_BOUNDARY = [
    ("maximize", "<", BELOW, BELOW - 2.0 ** -16),
    ("maximize", "<", 2.0 ** 37, None),
    ("minimize", ">", BELOW, 2.0 ** 37),
    ("minimize", ">", 2.0 ** 37, None),
    # below 2**36 the spacing (7.6e-6) is finer than the margin: 1e11 - 1e-5 is the double 1e11 - 2**-16
    ("maximize", "<", 1e11, 1e11 - 2.0 ** -16),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("sense, op, threshold, optimum", MARGIN_BOUNDARY,
                         ids=["lt_below_2_37", "lt_2_37", "gt_below_2_37", "gt_2_37", "lt_1e11"])
def test_the_largest_threshold_a_margin_holds_at(tmp_path, road, sense, op, threshold, optimum):
    assert BELOW == 2.0 ** 37 - 2.0 ** -16 and ABOVE == 2.0 ** 37 + 2.0 ** -15
    text = (f"dvar float x in 0..1e12;\n{sense} x;\nsubject to {{\n  c: x {op} {threshold!r};\n}}\n")
    result = optimum_or_refusal(tmp_path, text, road, optimum, why="cannot hold its strict side apart")
    if result is not None:
        assert (result["objective_value"] < threshold) if op == "<" else (result["objective_value"] > threshold)


# ------------------------------------------------------------------ whole thresholds past 2**53

P = 2 ** 53
WHOLE_THRESHOLDS = [
    # x <= t over the integers is x = t wherever a double holds t (2**53 + 2 is one; 2**53 + 1 is none)
    ("<=", P - 2, P - 2), ("<=", P - 1, P - 1), ("<=", P, P), ("<=", P + 1, None), ("<=", P + 2, P + 2),
    # x < t is x <= t - 1, from the integer t itself: 2**53 + 1 gives 2**53, 2**53 + 2 gives 2**53 + 1 (past)
    ("<", P - 1, P - 2), ("<", P, P - 1), ("<", P + 1, P), ("<", P + 2, None),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("op, t, optimum", WHOLE_THRESHOLDS,
                         ids=[f"{'le' if o == '<=' else 'lt'}_{t - P:+d}" for o, t, _ in WHOLE_THRESHOLDS])
def test_whole_thresholds_at_2_53(tmp_path, road, op, t, optimum):
    optimum_or_refusal(tmp_path, f"dvar int x;\nmaximize x;\nsubject to {{\n  c: x {op} {t};\n}}\n", road, optimum)


EXACT_INTEGERS = [
    # 2x <= 2 (2**53 + 3): x <= 2**53 + 3, past 2**53
    ("doubled", "dvar int x;\nmaximize x;\nsubject to {\n  c: 2*x <= 18014398509481990;\n}\n", None),
    # the threshold from data, past 2**53
    ("from_data", "int N = 9007199254740995;\ndvar int x;\nmaximize x;\nsubject to {\n  c: x <= N;\n}\n", None),
    # N + 1 = 2**53 + 1 exactly (not 2**53, as doubles would add): x < 2**53 + 1 is x <= 2**53
    ("sum_past_2_53", "int N = 9007199254740992;\ndvar int x;\nmaximize x;\nsubject to {\n  c: x < N + 1;\n}\n", P),
    # 3N - 4 = 3 * 2**53 - 1 (N = 2**53 + 1, which no double holds): 3x <= 3 * 2**53 - 1 is x <= 2**53 - 1
    ("multiple_of_an_inexact_integer", "int N = 9007199254740993;\ndvar int x;\nmaximize x;\nsubject to {\n"
                                       "  c: 3*x <= 3*N - 4;\n}\n", P - 1),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", EXACT_INTEGERS, ids=[c[0] for c in EXACT_INTEGERS])
def test_whole_thresholds_come_from_the_exact_integer(tmp_path, road, name, text, optimum):
    optimum_or_refusal(tmp_path, text, road, optimum)


# A float literal reads as the number it spells: 9007199254740993.0 is 2**53 + 1, which no double holds
# (its double is 2**53), and 9007199254740995.0 is 2**53 + 3, which no double holds either; both are
# refused as a whole side of an integer row like their integer spelling.
FLOAT_SPELLINGS = [
    ("x <= 9007199254740995.0", None), ("x <= 9007199254740993.0", None), ("x <= 9.007199254740993e15", None),
    # x < 2**53 + 1 is x <= 2**53, as from the integer 9007199254740993
    # x < 2**53 + 3 is x <= 2**53 + 2, which a double holds
    ("-x >= -9007199254740993.0", None), ("x < 9007199254740993.0", P), ("x < 9007199254740995.0", P + 2),
    ("x <= 9007199254740992.0", P), ("x <= 9.007199254740992e15", P), ("x < 9007199254740992.0", P - 1),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("row, optimum", FLOAT_SPELLINGS, ids=[r for r, _ in FLOAT_SPELLINGS])
def test_a_float_spelling_past_2_53_reads_as_the_number_it_spells(tmp_path, road, row, optimum):
    optimum_or_refusal(tmp_path, f"dvar int x;\nmaximize x;\nsubject to {{\n  c: {row};\n}}\n", road, optimum)


# 1000000*x + 5 is never -137438953471000000 at a whole x (it ends in 5), so c holds everywhere and the
# optimum is u = 1, x = -137438953471: -3. The constant 137438953471000005 is past 2**53: its double is
# 137438953471000000, which read at that x made c look broken by 1e6 in the check of both solve roads.
PAST_2_53_NE = """dvar int x in -137438953472..-137438953471;
dvar int u in 0..1;
minimize -3*u;
subject to {
  link: x - u == -137438953472;
  c: 1000000*x + 5 != -137438953471000000;
}
"""


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_stated_comparison_is_checked_with_its_exact_constant(tmp_path, road):
    result = run(tmp_path, PAST_2_53_NE, road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == -3, result
    assert result["solution"]["x"] == -137438953471, result


# z == (x - 3*y > 9007199254740987): z = 1 needs x - 3*y >= 9007199254740988, so x = 9007199254740988 and y = 0:
# the optimum is 1. The big-M row of the side z = 1 (u = 7 over the box) has the constant 9007199254740988; it
# was reached through 9007199254740995, past 2**53, which no double holds, and came back as ...989 (z = 0).
BIG_M_NEAR_2_53 = """dvar int x in 9007199254740984..9007199254740988;
dvar boolean y;
dvar boolean z;
maximize z;
subject to {
  c: z == (x - 3*y > 9007199254740987);
}
"""


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_big_m_row_near_2_53_keeps_its_constant(tmp_path, road):
    result = run(tmp_path, BIG_M_NEAR_2_53, road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 1, result
    assert result["solution"]["x"] == 9007199254740988 and result["solution"]["y"] == 0, result


# The truth t of 2*y + z - 0.5*x < -4503599627370494 is x - 4*y - 2*z >= 9007199254740989; -2*z - 4*t is 4 at
# z = -2, t = 0 only where x - 4*y <= 9007199254740984: x = 9007199254740984, y = 0 (at x = ...985 t = 1 and the
# objective is 0). The row of the truth's negation reached 9007199254740988 + 13, past 2**53, which no double
# holds, and rounded outward it let t = 0 at x = ...985 (the SciPy program reported 4 there; fresh edge seed
# 200367).
BIG_M_PAST_2_53 = """dvar int x in 9007199254740984..9007199254740985;
dvar int y in -3..0;
dvar int z in -2..2;
maximize -2*z - 4*(2*y + z - 0.5*x < -4503599627370494);
"""


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_big_m_that_takes_a_side_past_2_53_keeps_it_a_double(tmp_path, road):
    result = run(tmp_path, BIG_M_PAST_2_53, road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 4, result
    assert (result["solution"]["x"], result["solution"]["y"], result["solution"]["z"]) == (9007199254740984, 0, -2)


# A disjunct over columns shifted to start at zero (x near -2**37), with k = x + 137438953472: the first
# disjunct holds iff y = 3 and 3k + 0.3333333333z <= 9.3333 (as written: 0.3333333333 - 6442450944 -
# 3 * 137438953469 = -418759311350.6666666667 misses the side by 3.3e-5 at k = 3, z = 1), the second iff k = 3
# and y + z <= 0; the best 4z + k + y is 9 at k = 2, y = 3, z = 1. The big-M row's side, rounded outward near
# 4e11 (doubles 6.1e-5 apart) from -418759311350.6667 + 8589934592.000214, held the broken point (10) on
# SciPy; and the objective's constant in Gurobi's relative gap let it stop at 3.
SHIFTED_DISJUNCT = """dvar int x in -137438953472..-137438953469;
dvar int y in -1..3;
dvar boolean z;
maximize 4*z + x + 137438953472 + y;
subject to {
  c: (-418759311350.6667 >= 0.3333333333*z - 2147483648*y + 3*x) || (-z + 2*x - y + 3000000 >= -274874906938);
}
"""


# As written the first disjunct is made whole by 10**10: its coefficient 2147483648 * 10**10 is past what
# HiGHS takes, and the model is refused on every road before the solve (its optimum above is 9).
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_disjunct_whose_whole_form_is_too_large_is_refused(tmp_path, road):
    message = refusal(tmp_path, SHIFTED_DISJUNCT, road)
    assert "'c'" in message and "past what the solvers hold" in message, message


# Past 1e20 a float spelling is read as written too: 9.007199254740988e+21 is 9007199254740988 * 10**6 (its
# double is 9007199254740987805696), so 1000000*x + 3000000 == it holds at x = 9007199254740985 exactly
# (divided by 10**6: x + 3 == 9007199254740988); with the objective 3*u + x - 9007199254740984, u = 2: 6 + 1.
# Over a continuous y the same spelling stays no bound to the solvers, as 1e21 is: nothing to refuse.
PAST_NO_BOUND = [
    ("whole_row", "dvar int x in 9007199254740984..9007199254740986;\ndvar int u in 0..2;\n"
                  "maximize 3*u + x - 9007199254740984;\nsubject to {\n  c: 1000000*x + 3000000 == 9.007199254740988e+21;\n}\n",
     "OPTIMAL", 7),
    # x <= 9.007e21 is no row at all, and y <= 4 the only one over y
    ("continuous_row", "dvar float y;\ndvar float x;\nmaximize y;\nsubject to {\n  c: x <= 9.007199254740988e+21;\n"
                       "  d: y <= 4;\n}\n", "OPTIMAL", 4),
    ("continuous_open", "dvar float y;\nmaximize y;\nsubject to {\n  c: y <= 9.007199254740988e+21;\n}\n",
     "UNBOUNDED", None),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, status, optimum", PAST_NO_BOUND, ids=[c[0] for c in PAST_NO_BOUND])
def test_a_float_spelling_past_1e20_reads_as_written(tmp_path, road, name, text, status, optimum):
    result = run(tmp_path, text, road)
    assert result["status"] == status and result.get("objective_value") == optimum, result


# The same spelling over integer columns shifted to start at zero, where no whole form divides it down: its
# double, 9007199254740985708544, lies 291456 below 9007199254740986 * 10**6, so with x' = x - 9007199254740984
# the row as spelled is 1000000*x' + 2147483647*y <= 2000000 (x' = 2, y = 0: 2) and as its double it left
# x' = 1 (fresh edge seed 142770 was INFEASIBLE so on SciPy). Inside a logical constraint, asserted by '&&' or
# '!' too, the whole threshold stays as written, past 2**53, and is refused on every road (the Gurobi program
# had answered some).
SPELLED_SHIFTED = [
    ("le", "2147483647*y + 1000000*x <= 9.007199254740986e+21", 2),
    ("eq", "1000000*x + 2147483647*y == 9.007199254740986e+21", 2),
    ("ge_negated", "-1000000*x - 2147483647*y >= -9.007199254740986e+21", 2),
    ("side_first", "9.007199254740986e+21 >= 2147483647*y + 1000000*x", 2),
    ("conjunct", "(2147483647*y + 1000000*x <= 9.007199254740986e+21) && (y <= 2)", None),
    ("negation", "!(2147483647*y + 1000000*x > 9.007199254740986e+21)", None),
    ("disjunct", "(2147483647*y + 1000000*x <= 9.007199254740986e+21) || y >= 3", None),
    ("condition", "(2147483647*y + 1000000*x > 9.007199254740986e+21) => y >= 3", None),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, row, optimum", SPELLED_SHIFTED, ids=[c[0] for c in SPELLED_SHIFTED])
def test_a_float_spelling_past_1e20_over_shifted_columns_reads_as_spelled(tmp_path, road, name, row, optimum):
    text = ("dvar int x in 9007199254740984..9007199254740987;\ndvar int y in 0..2;\n"
            f"maximize x - 9007199254740984 + y;\nsubject to {{\n  c: {row};\n}}\n")
    if optimum is None:
        # the Gurobi program names the comparison's binary, at the constraint's line
        message = refusal(tmp_path, text, road)
        assert "past 2**53" in message and "ine 5" in message, message
    else:
        optimum_or_refusal(tmp_path, text, road, optimum)


# A continuous side no double holds (2**53 + 1, spelled as a float or from an int) is a scaled row like any
# other: held to the solvers' tolerance relative to its size, as the check reads it (1e-9 of 9e15 is 9e6).
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("text", ["dvar float y;\nmaximize y;\nsubject to {\n  c: y <= 9007199254740993.0;\n}\n",
                                  "int N = 9007199254740993;\ndvar float y;\nmaximize y;\nsubject to {\n"
                                  "  c: y <= N;\n}\n"], ids=["float", "int"])
def test_a_continuous_side_no_double_holds_is_held_to_its_tolerance(tmp_path, road, text):
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL", result
    assert abs(F(result["objective_value"]) - (2 ** 53 + 1)) <= F("1e-9") * 2 ** 53, result


# ------------------------------------------------------------------ one reading of a comparison

# A comparison in a logical constraint that its columns' box decides (read at the ends of the box, split at half
# its margin) gets no rows, on every road:
# - x - 2e11 < 0 over x in 0..1 always holds, so z = 1 and the optimum is z + x = 2, though a margin of 1e-5
#   next to 2e11 is lost in doubles (the Gurobi programs refused it);
# - 2147483648*y <= -2147483648.000001 at y = -1 is 1e-6 past its threshold (read as holding, false as
#   written); either way the disjunction holds by y >= -1, so w == 1 fails and the optimum is w = 0. Rows for
#   both of its sides cut off y = -1 (Gurobi: INFEASIBLE).
BOX_DECIDED = [
    ("margin_lost_where_decided", "dvar int z in 0..1;\ndvar float x in 0..1;\nmaximize z + x;\nsubject to {\n"
     "  c: z == (x - 200000000000 < 0);\n}\n", 2),
    ("between_the_sides", "dvar int y in -1..-1;\ndvar int w in 0..1;\nmaximize w;\nsubject to {\n"
     "  c: (w == 1) != ((2147483648*y <= -2147483648.000001) || (y >= -1));\n}\n", 0),
]


# A number reads as a fraction only within 1e-6 of it, measured exactly: 3 * 137438953471.33333 rounds in
# doubles to 412316860414, so the side read as 137438953471 + 1/3, where the number is 5e-6 below it. At
# x = 2**37, 0.3333333333*2 - x is -137438953471.3333333334, below -137438953471.33333 (by 3.3e-6 as written,
# by 5e-6 as its double, with y/3 as read): the least x is 2**37, not 2**37 + 1.
NEAR_FRACTION = ("dvar int x in 137438953472..137438953473;\ndvar int y in 2..2;\nminimize x;\nsubject to {\n"
                 "  c: 0.3333333333*y - x < -137438953471.33333;\n}\n")


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_side_is_read_as_a_fraction_only_within_a_millionth(tmp_path, road):
    optimum_or_refusal(tmp_path, NEAR_FRACTION, road, 137438953472)


# A decimal side is read from the decimal itself, at any size: -2999999999.997 is -2999999999997/1000, so
# 3*x + 0.001*y <= -2999999999.997 is 3000*x + y <= -2999999999997, at x = -1000000000 + k: 3000*k + y <= 3,
# true only at k = 0, y <= 3 (at y = 3 it holds with equality). Its double lies within 1e-6 plus two units in
# its last place (9.5e-7) of -2000999999998/667, 1.5e-6 past the decimal, which would make it false at y = 3.
# - the disjunction: the largest y is 3 (at x = -1000000000)
DECIMAL_SIDES = [
    ("a_disjunction", "dvar int x in -1000000000..-999999997;\ndvar int y in 1..4;\nmaximize y;\n"
                      "subject to {\n  c: (3*x + 0.001*y <= -2999999999.997) || (y <= 1);\n}\n", 3),
]
# Edge seed 60535, shrunk: its truths of 0.9999999999*x and 1.0000000001*x, with x near -1e9, are made whole by
# 10**10 with sides near 1e19, past 2**53: refused on every road (as written its optimum is 3).
EDGE_SEED_60535 = ("dvar int x in -1000000000..-999999997;\ndvar int y in 1..4;\n"
                   "minimize 3*(-y + 0.9999999999*x + 2 >= -1000000000.9);\nsubject to {\n"
                   "  c: (-2999999999.997 >= 3*x + 0.001*y) != "
                   "(1.0000000001*x + 0.9999999999*y + 6000000 < -993999999.1);\n}\n")


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_edge_seed_60535_is_refused(tmp_path, road):
    assert "past 2**53" in refusal(tmp_path, EDGE_SEED_60535, road)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", DECIMAL_SIDES, ids=[c[0] for c in DECIMAL_SIDES])
def test_a_decimal_side_reads_as_the_decimal(tmp_path, road, name, text, optimum):
    result = optimum_or_refusal(tmp_path, text, road, optimum)
    assert result["solution"]["x"] == -1000000000 and result["solution"]["y"] == 3, result


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", BOX_DECIDED, ids=[c[0] for c in BOX_DECIDED])
def test_a_comparison_the_box_decides_gets_no_rows(tmp_path, road, name, text, optimum):
    optimum_or_refusal(tmp_path, text, road, optimum)


# A comparison over integer columns whose coefficients are whole but past 1e9 (x + 2147483648*y), whose
# negation is written too, is read at one whole threshold of its side as written by both its truth values.
# Over x in 0..1 and y = -1 the sum x + 2147483648*y is -2147483648 + x: at x = 1 it is -2147483647, 1e-6
# from every side below, and as written -2147483646.999999 and -2147483647.000001 are 1e-6 above and below
# it. A margin of 1e-5 in doubles read the comparison true at d <= 0 and false at d >= 1e-5, so x = 1 held
# neither row and was cut (the optimum 0 for the 1 at x = 1 by hand, INFEASIBLE for the count and the
# strict sides). A stated strict side reads its whole threshold alike. The side is read as written unless it
# lies within min(2**-40 of its size, 1e-7) of a fraction, as arithmetic on the data leaves it.
WIDE_SUM = "x + 2147483648*y"


def wide_model(objective, rows, data=""):
    return f"{data}dvar int x in 0..1;\ndvar int y in -1..-1;\n{objective}\nsubject to {{\n  {rows}\n}}\n"


WIDE_TRUTHS = [
    # >= -2147483646.999999 is false at both points (x = 1 is 1e-6 short): maximize x, 1 at x = 1
    ("value_ge", wide_model(f"maximize x + 2*({WIDE_SUM} >= -2147483646.999999);", ""), 1),
    # > -2147483647.000001 is true at x = 1 only: 1 + 2 = 3
    ("value_gt", wide_model(f"maximize x + 2*({WIDE_SUM} > -2147483647.000001);", ""), 3),
    # the condition <= -2147483647.000001 is false at x = 1 (true at x = 0): the implication holds there, 1
    ("implication_condition", wide_model("maximize x;", f"c: ({WIDE_SUM} <= -2147483647.000001) => (x <= 0);"), 1),
    # == -2147483647.000001 holds at no whole point: the implication holds at x = 1, 1
    ("equal_condition", wide_model("maximize x;", f"c: ({WIDE_SUM} == -2147483647.000001) => (x <= 0);"), 1),
    # != -2147483646.999999 holds at every whole point: 1
    ("not_equal", wide_model("maximize x;", f"c: {WIDE_SUM} != -2147483646.999999;"), 1),
    # < -2147483646.999999 holds at both points, (x >= 1) at x = 1 only: the count reaches 2 at x = 1 alone,
    # where x - 1 = 0 is the optimum of minimize
    ("count_lt", wide_model("minimize x - 1;", f"c: ({WIDE_SUM} < -2147483646.999999) + (x >= 1) >= 2;"), 0),
    # a strict side holds by its whole threshold too, stated or as a negation: > -2147483647.000001 holds at x = 1
    # alone (INFEASIBLE before, with the margin of 1e-5 the side missed by 9e-6): 1
    ("stated_gt", wide_model("maximize x;", f"c: {WIDE_SUM} > -2147483647.000001;"), 1),
    ("negated_le", wide_model("maximize x;", f"c: !({WIDE_SUM} <= -2147483647.000001);"), 1),
    # a side from arithmetic on the data, 2.999999999999995, is the 3 it is within 2**-40 of its size (and 1e-7)
    # of: the sum is at most 3 at x = 3, y = 0, where the objective is 3 + 5 = 8 (7 at x = 2 read as the double)
    ("side_from_data", "float s = sum(i in 1..100) 0.03;\ndvar int x in 0..3;\ndvar int y in 0..1;\n"
                       f"maximize x + 5*({WIDE_SUM} <= s);\n", 8),
    # the implication and the '!=' above with their sides from data, in loops: 1
    ("loops", wide_model("maximize x;", f"forall(i in R) c: ({WIDE_SUM} <= s[1] + 0*i) => (x <= 0);\n"
                                        f"  forall(i in R) d: {WIDE_SUM} != s[2];",
                         "range R = 1..2;\nfloat s[R] = [-2147483647.000001, -2147483646.999999];\n"), 1),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", WIDE_TRUTHS, ids=[c[0] for c in WIDE_TRUTHS])
def test_a_truth_past_the_whole_coefficient_limit_reads_one_threshold(tmp_path, road, name, text, optimum):
    result = optimum_or_refusal(tmp_path, text, road, optimum)
    assert result["solution"]["x"] == (3 if name == "side_from_data" else 1), result


# Where such a form's thresholds pass 2**53 it is none, and the comparison is read as before: its side
# -137438951324000001, which no double holds (their spacing is 16 there), is refused on every road (the Gurobi
# program answered it); the box decides nothing, x = -137438953472 holding it with z = 1 and x = -137438953471 not.
WIDE_PAST_2_53 = ("dvar int x in -137438953472..-137438953471;\ndvar boolean z;\n"
                  "maximize z - (1000000*x + 2147483647*z < %s);\n")


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_truth_past_the_whole_coefficient_limit_and_2_53_is_refused_as_before(tmp_path, road):
    message = refusal(tmp_path, WIDE_PAST_2_53 % "-137438951324000001", road)
    assert "past 2**53" in message, message


# With the side -137438951323516350 the left side reaches -137438951323516353 at most (x = -137438953471, z = 1):
# the comparison always holds, exactly, and z - 1 is 0 at z = 1 (every road refused it while the box needed room
# of 1e-12 of its terms' size, 1.4e5 units there).
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_truth_past_2_53_its_box_decides_exactly(tmp_path, road):
    result = run(tmp_path, WIDE_PAST_2_53 % "-137438951323516350", road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 0 and result["solution"]["z"] == 1, result


# 200000 y < 800001 holds at y = 4 (800000): on the box y in 0..4 the lowering
# drops it as always true, where the check reads it true too (its margin is
# 1e-5 per unit of 200000, 2; the split at half of it is 800000 itself). A
# back end that writes the margin stops at y = 4 - 1e-5 / 2 = 3.999995.
COMPARISON_FORMS = {
    "count": "c: (z >= 1) + (200000*y < 800001) >= 2;",
    "implication": "z >= 1;\n  c: z >= 1 => 200000*y < 800001;",
    "equal_true": "c: (200000*y < 800001) == true;",
    "reified": "z == 1;\n  c: z == (200000*y < 800001);",
}


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_comparison_reads_alike_wherever_it_stands(tmp_path, road):
    values = {}
    for form, rows in COMPARISON_FORMS.items():
        text = f"dvar float y in 0..4;\ndvar int z in 0..1;\nmaximize y;\nsubject to {{\n  {rows}\n}}\n"
        folder = tmp_path / form
        folder.mkdir()
        result = run(folder, text, road)
        assert result["status"] == "OPTIMAL", (form, result)
        assert 4 - 1e-5 <= result["objective_value"] <= 4, (form, result)
        bad = check_point(parse(text), result["solution"], result["objective_value"])
        assert not bad, (form, [(v.kind, v.detail) for v in bad])
        values[form] = result["objective_value"]
    assert len(set(values.values())) == 1, values


# A comparison a logical constraint asserts (a conjunct, a negation) reads by its whole form as any comparison
# there: 0.3333333333 is 1/3, so x - 3*y + 9 >= 3 * -715827881.5950838 = -2147483644.7852514 and, with y = 2,
# x >= -2147483647. The Gurobi programs wrote it as a plain row, held at x = -2147483648 (7.8e-8 short of it
# as written), and Gurobi's solve then refused its own point (fresh edge seed 160300).
ASSERTED_COMPARISONS = [
    ("conjunct", "(0.3333333333*x - y + 3 >= -715827881.5950838) && (y >= 2)"),
    ("negation", "!(0.3333333333*x - y + 3 < -715827881.5950838)"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, row", ASSERTED_COMPARISONS, ids=[c[0] for c in ASSERTED_COMPARISONS])
def test_an_asserted_comparison_past_2_53_is_refused(tmp_path, road, name, row):
    # made whole by 10**10 its side is near 7e18, past 2**53; asserted, it is held as written: refused on every
    # road (as written the optimum is -2147483647)
    text = f"dvar int x in -2147483648..-2147483647;\ndvar int y in 2..2;\nminimize x;\nsubject to {{\n  c: {row};\n}}\n"
    optimum_or_refusal(tmp_path, text, road, None)


@pytest.mark.parametrize("templates", [True, False], ids=["templates", "general"])
def test_loops_keep_whole_numbers_past_2_53_exact(tmp_path, templates):
    # x[i] + N <= N + i is x[i] <= i exactly (N = 2**53 + 1, which no double holds; in doubles
    # N + 1 is 2**53 + 2 and the row would read x[i] <= 2): 1 + 2 + 3. The loop's template leaves
    # such numbers to the general path, which gives the same rows.
    text = ("int N = 9007199254740993;\ndvar int x[1..3] in 0..10;\nmaximize sum(i in 1..3) x[i];\n"
            "subject to {\n  forall(i in 1..3) c: x[i] + N <= N + i;\n}\n")
    result = solve_built_text(text, templates)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == 6, result


@pytest.mark.parametrize("op, rhs, want", [("<", 1e11, ("<=", 1e11 - 2.0 ** -16)), (">", 0.0, (">=", 1e-5)),
                                           ("<", 2e11, None), (">", 1e12, None)])
def test_the_strict_adjustment_refuses_a_lost_margin(op, rhs, want):
    from vantel.tarnwick import SciPyCSCCodeGenerator

    if want is None:
        with pytest.raises(SemanticError, match="cannot hold its strict side apart"):
            SciPyCSCCodeGenerator._strict_adjusted_rhs(op, rhs)
    else:
        assert SciPyCSCCodeGenerator._strict_adjusted_rhs(op, rhs) == want


# The Gurobi programs hold a strict side apart as solve does: moved by the margin in doubles, refused where
# doubles next to the side are farther apart than the margin on either side of it.
@pytest.mark.parametrize("rhs", [5.0, 1e11, -47960468134.085365, 2e11, BELOW, 2.0 ** 37, -2.0 ** 37])
def test_the_programs_hold_a_strict_side_apart_as_solve_does(rhs):
    from vantel import _gurobi_helpers as H
    from vantel.tarnwick import SciPyCSCCodeGenerator

    try:
        want = SciPyCSCCodeGenerator._strict_adjusted_rhs("<", rhs)
    except SemanticError:
        want = None
    # x - rhs < 0: the row x + c <= 0 with c = -rhs moved up by the margin
    held = H._vantel_margin_holds(-rhs, H._VANTEL_STRICT_MARGIN)
    assert held == (want is not None)
    if held:
        assert want == ("<=", -(-rhs + H._VANTEL_STRICT_MARGIN)) == ("<=", rhs - 1e-5)


# ------------------------------------------------------------------ rows far from zero, big-M from whole forms

# x1 = -1e9 + u1. x1 <= -1e9 holds only at u1 = 0, where 2*x1 + x2 >= -2000000002 needs x2 >= -2: no such x2,
# so u1 >= 1 and 2*u1 + x2 <= -3. The objective 2*u1 + 2*x2 is then at most -6 - 2*u1: -8 at u1 = 1, x2 = -5
# (u1 = 2 needs x2 = -7: -10).
ROWS_NEAR_1E9 = ("dvar int x1 in -1000000000..-999999996;\ndvar int x2 in -7..-3;\ndvar int u1 in 0..6;\n"
                 "maximize 2*u1 + 2*x2;\nsubject to {\n  linku1: x1 - u1 == -1000000000;\n"
                 "  c0: (x1 <= -1000000000) == (2*x1 + x2 >= -2000000002);\n}\n")
# u = x - 999999 and v = -999998 - y reach 4 and 2 at x = 1000003, y = -1000000, where
# 0.9999999999*y - x = -2000002.9999 is not above -1999999.5, as b == 0 needs: 6. Made whole (times 10**10)
# the comparison's side is near 2e16, past 2**53 where no double holds it: refused (below).
BIG_M_OF_A_NEAR_WHOLE = ("dvar int y in -1000000..-999998;\ndvar int x in 999999..1000003;\ndvar int u in 0..4;\n"
                         "dvar int v in 0..2;\ndvar boolean b;\nmaximize u + v;\nsubject to {\n"
                         "  lu: x - u == 999999;\n  lv: y + v == -999998;\n"
                         "  c0: b == (0.9999999999*y - x > -1999999.5);\n  c1: b == 0;\n}\n")
# At x1 = 137438953470 (u1 = 0): 0.125*x1 = 17179869183.75 is not 17179869183.875001 (nor its double
# 17179869183.875), 0.1*x1 = 13743895347 is not 13743895347.6 (the implication holds), and of the count
# only 1e6*x1 != 137438953470000000.5 can hold (0.125*x1 is below 17179869184.875, 1.0000000001*x1 =
# 137438953483.74... below 137438953484.74...): 1 <= 2. Every term of the objective is at most 0: 0.
AT_2_37 = ("dvar int x1 in 137438953470..137438953471;\ndvar int u1 in 0..3;\n"
           "maximize -3*u1 + -2*(0.125*x1 == 17179869183.875001);\nsubject to {\n"
           "  linku1: x1 - u1 == 137438953470;\n"
           "  c0: (((0.1*x1 == 13743895347.6) => (3*x1 >= 412316860413.00001)) && "
           "(((0.125*x1 > 17179869184.875) + (1e6*x1 != 137438953470000000.5) + "
           "(1.0000000001*x1 > 137438953484.7438953471)) <= 2));\n}\n")
# x = 137438953472 + u; 3000*x + 1e9*y + z >= 412318860416002 over x = 2**37 needs 2e9 + z >= 2000000002 at
# y = 2 (y <= 1 falls 1e9 short), past z's 1: u = 0 is out, and u = 1 holds it with y = 2 (3000 to spare): -3.
ROW_4E14 = ("dvar int x in 137438953472..137438953475;\ndvar int y in -2..2;\ndvar boolean z;\ndvar int u in 0..3;\n"
            "maximize -3*u;\nsubject to {\n  link: x - u == 137438953472;\n"
            "  c: 3000*x + 1000000000*y + z >= 412318860416002;\n}\n")
FAR_FROM_ZERO = [("rows_near_1e9", ROWS_NEAR_1E9, -8, {"x1": -999999999, "x2": -5, "u1": 1}),
                 ("row_4e14", ROW_4E14, -3, {"x": 137438953473, "y": 2, "u": 1}),
                 ("at_2_37", AT_2_37, 0, {"x1": 137438953470, "u1": 0})]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum, point", FAR_FROM_ZERO, ids=[c[0] for c in FAR_FROM_ZERO])
def test_columns_far_from_zero_reach_the_optimum(tmp_path, road, name, text, optimum, point):
    result = optimum_or_refusal(tmp_path, text, road, optimum)
    assert {k: result["solution"][k] for k in point} == point, result


# x >= 1e12 / 0.3333333333 is x >= 3000000000301 (0.3333333333 is the decimal written). Its column
# reaches 1e13, where doubles are 0.002 apart and HiGHS cannot hold it whole: its search stops on an
# internal error, and without presolve it once claimed 4371222961536 with gap 0.
WIDE_INTEGER = ("dvar int x in 0..10000000000000;\nminimize x;\nsubject to {\n"
                "  c: 0.3333333333*x >= 1000000000000;\n}\n")


@pytest.mark.parametrize("road", ROADS[::2], ids=ROAD_IDS[::2])
def test_an_integer_column_past_what_highs_holds_whole_is_no_claimed_optimum(tmp_path, road):
    try:
        result = run(tmp_path, WIDE_INTEGER, road)
    except SemanticError as exc:  # refused as outside the numbers answered exactly
        assert "'c'" in str(exc) or "'x'" in str(exc), str(exc)
        return
    if result["status"] == "OPTIMAL":
        assert result["objective_value"] == 3000000000301, result
    else:
        assert result["status"] == "ERROR" and result["objective_value"] is None, result
        assert "cannot hold a column to whole values" in result["message"], result["message"]


# Rows the Gurobi roads wrote as their doubles where solve reads them otherwise (each answer by hand):
# - the equality 1000*y + 0.9999999999*x == 137438953458.2561 over x in 2**37..2**37 + 4: y = 0 needs
#   x = 137438953458.2561 / 0.9999999999 = 137438953472.0000046, no whole number, and y = 1 puts x near
#   137438952472, outside the box; read with 0.9999999999 as 1 the side is no whole number either. As its
#   doubles the row holds at x = 2**37 (doubles there are 3e-5 apart): OPTIMAL 2**37 on the program.
# - a row holding a condition's truth b, as written: 1.0000000001*x - 4b is 1e-10 above -999999.0001 at
#   x = -999999 with b = 0 (its whole form, times 1e10, has a coefficient 4e10 on b, so Gurobi held x a hair
#   of 1e-10 off whole for it: the polish splits at x), so b = 1 for both values of x,
#   and then 2z + 0.1x + 2**31*y + 2 <= 2147383652 leaves 2z <= 1.9 (or 1.8) at y = 1, no z in 1..5: y <= 0,
#   and y = 0 holds it (2z - 99997.9 is far below): the optimum is 0 (the program gave 2, solve an ERROR).
# - x >= 1e12 / 0.3333333333 is x >= 3000000000301: Gurobi held the row as its doubles at 3000000000300,
#   1e-8 short, inside its row tolerance.
# - u + 2e-9 == y has no whole point (Gurobi held it at u = y within its row tolerance, 1e-7).
# - 1e-6*y + 0.9999999999*x >= 137438953460.2561 is made whole by 1e10 (10000*y + 9999999999*x), which
#   puts its threshold near 1.37e21, past 2**53 where no double holds it; x goes to the solvers shifted to
#   start at 2**37, which moves the side, exactly, to 2**37 + 2 - ...: x = 137438953474 (by enumeration).
# - a condition that never holds on the box reads 1e-9*y + w >= 1 as any row: nothing binds y, 3.
GUROBI_ROWS = [
    ("equality_no_whole_point_holds", "dvar int x in 137438953472..137438953476;\ndvar boolean y;\nminimize x;\n"
     "subject to {\n  c: 1000*y + 0.9999999999*x == 137438953458.2561;\n}\n", "INFEASIBLE"),
    ("row_holding_a_condition", "dvar int x in -999999..-999998;\ndvar int y in -1..1;\ndvar int z in 1..5;\n"
     "maximize 2*y;\nsubject to {\n  c: 1.0000000001*x - 4*(2*z + 0.1*x + 2147483648*y + 2 <= 2147383652) <= "
     "-999999.0001;\n}\n", 0),
    ("wide_integer", WIDE_INTEGER, 3000000000301),
    ("equality_off_whole_by_2e-9", "dvar int u in 0..3;\ndvar boolean y;\nmaximize u;\nsubject to {\n"
     "  c: -u - 2e-09 == -y;\n}\n", "INFEASIBLE"),
    # its condition never holds on the box (2147483648*w + 0.5*y is at most 2147483647.5)
    ("never_forced_small_coefficient", "dvar int w in 0..0;\ndvar int y in 0..3;\nmaximize y;\nsubject to {\n"
     "  c: 2147483648*w + 0.5*y >= 2147483649 => 1e-09*y + w >= 1;\n}\n", 3),
    ("whole_threshold_past_2_53", "dvar int x in 137438953472..137438953476;\ndvar int y in -1..-1;\nminimize x;\n"
     "subject to {\n  c: 1e-06*y + 0.9999999999*x + 5e-09 >= 137438953460.2561;\n}\n", 137438953474),
]


@pytest.mark.parametrize("road", ROADS[1::2], ids=ROAD_IDS[1::2])
@pytest.mark.parametrize("name, text, answer", GUROBI_ROWS, ids=[c[0] for c in GUROBI_ROWS])
def test_gurobi_rows_read_as_solve_reads_them(tmp_path, road, name, text, answer):
    if answer == "INFEASIBLE":
        result = run(tmp_path, text, road)
        assert result["status"] == "INFEASIBLE" and result.get("objective_value") is None, result
    else:
        optimum_or_refusal(tmp_path, text, road, answer)


# 1e15 * x <= 5e14 is x <= 0.5. HiGHS refuses a matrix entry of 1e15 ("Model error", which linprog files
# under "infeasible"), but the row reaches it scaled, its coefficient 1: 0.5 on every road.
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_row_of_coefficients_highs_refuses_is_scaled_to_one_it_takes(tmp_path, road):
    text = "dvar float x in 0..1;\nmaximize x;\nsubject to {\n  c: 1000000000000000*x <= 500000000000000;\n}\n"
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(0.5, abs=1e-9), result


@pytest.mark.parametrize("solve_road", ["highs", "linprog"])
def test_a_shifted_column_gives_the_models_point_and_objective(solve_road):
    # x in 1000000..1000004 goes to HiGHS as 0..4; y <= 0.5*x - 500000 <= 2 and 2*y == w: at x = 1000004,
    # y = 2, w = 4, and the objective x + y + w = 1000010, whatever road takes the arrays to HiGHS.
    from vantel.tarnwick import SciPyCSCCodeGenerator
    from vantel.scipy_run import solve_built

    text = ("dvar int x in 1000000..1000004;\ndvar float y in -10..10;\ndvar int w in -20..20;\n"
            "maximize x + y + w;\nsubject to {\n  c: y <= 0.5*x - 500000;\n  d: 2*y == w;\n}\n")
    ast, _, data = OPLCompiler().compile_model(text)
    g = SciPyCSCCodeGenerator(ast, data)
    with contextlib.redirect_stdout(io.StringIO()):
        result = solve_built(g, g.build_problem(), road=solve_road)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == 1000010 and result["solution"] == {"x": 1000004, "y": 2, "w": 4}, result


def side_switch(offset):
    # x in O..O+3, y in 0..1 and b => 10000*x + y <= 10000*(O+1): with b = 1, x <= O+1 and y = 0 there
    # (2*O + 12; x = O, y = 1 gives 2*O + 11); with b = 0, x = O+3, y = 1 gives 2*O + 7. The optimum is
    # 2*O + 12 at x = O+1, y = 0, b = 1. The row's big-M (20001 at least) is past what a big-M row takes,
    # so the Gurobi programs write an indicator; the objective's values differ by 1 near 2*O, far inside
    # a relative gap of 1e-4 of it, and only a search over the columns shifted to zero tells them apart.
    text = (f"dvar int x in {offset}..{offset + 3};\ndvar int y in 0..1;\ndvar boolean b;\n"
            f"maximize 2*x + 10*b + y;\nsubject to {{\n  c: b => (10000*x + y <= {10000 * (offset + 1)});\n}}\n")
    return text, 2 * offset + 12, {"x": offset + 1, "y": 0, "b": 1}


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("offset", [10 ** 9, 2 ** 37, -10 ** 9 - 3], ids=["1e9", "2**37", "-1e9"])
def test_a_switched_row_over_a_column_far_from_zero_is_decided_exactly(tmp_path, road, offset):
    text, optimum, point = side_switch(offset)
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == optimum and result["solution"] == point, result


# (bounds, shifted by): integer columns whose whole bounds both lie 1e5 or more from zero on one side
# start at zero in the model Gurobi gets, as in the arrays HiGHS gets; others keep their bounds.
GUROBI_SHIFTS = [("int v in 100000..100002", 100000), ("int v in -100002..-100000", -100002),
                 ("int v in 99999..100002", 0), ("int v in -100000..100000", 0), ("float v in 100000..100002", 0)]


@pytest.mark.parametrize("declared, by", GUROBI_SHIFTS, ids=[c[0] for c in GUROBI_SHIFTS])
def test_the_gurobi_program_shifts_columns_far_from_zero(declared, by):
    # v + w <= lo + 2 with w in 0..1: the optimum of v - w is lo + 2 at v = lo + 2, w = 0 (a vertex of
    # the relaxation, so no gap lets the search stop short), reported in the model's own numbers.
    pytest.importorskip("gurobipy")
    lo, hi = (int(b) for b in declared.split(" in ")[1].split(".."))
    text = (f"dvar {declared};\ndvar int w in 0..1;\nmaximize v - w;\nsubject to {{\n"
            f"  c: v + w <= {lo + 2};\n}}\n")
    program = OPLCompiler().compile_model(text, None, solver="gurobi")[1]
    namespace = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(program, "<program>", "exec"), namespace)
    model = namespace["model"]
    v = model.getVarByName("v")
    assert (v.LB, v.UB) == (lo - by, hi - by)
    assert model.getConstrByName("c").RHS == lo + 2 - by
    result = namespace["results_container"]["gurobi_output"]
    assert result["status"] == "OPTIMAL" and result["objective_value"] == lo + 2, result
    assert result["solution"] == {"v": lo + 2, "w": 0}, result


# The same row spelt with a decimal: 3*x + 1000000*y + 0.001*z > 412318860416.001 is the row above, so the
# optimum is -3 again. The decimal reaches the lowering as its double, 412318860416 + 1/1024, which is not
# within the whole-number tolerance of the 412318860416.001 it spells (doubles there are 6.1e-5 apart): read
# as that double the side is 412318860416001 and x = 2**37, y = 2, z = 1 (0) passed it. Past 2**32 a number
# is read as the decimal its double prints as.
DECIMAL_SIDE_AT_2_37 = ("dvar int x in 137438953472..137438953475;\ndvar int y in -2..2;\ndvar boolean z;\n"
                        "dvar int u in 0..3;\nmaximize -3*u;\nsubject to {\n  link: x - u == 137438953472;\n"
                        "  c: 3*x + 1000000*y + 0.001*z > 412318860416.001;\n}\n")


# A decimal side near 2**53 beside a truth there: 0.9999999999*x - z <= 9007199253840264 is made whole by
# 10**10, its side near 9e25 past 2**53 where no double holds it, and refused on every road (as written the
# optimum is -1 at x = 9007199254740984, z = 1 for either side of the first row, by enumeration; read with
# 0.9999999999 as 1 the first was INFEASIBLE).
TRUTHS_NEAR_2_53 = ("dvar int x in 9007199254740984..9007199254740988;\ndvar int y in -3..-2;\ndvar boolean z;\n"
                    "minimize -1*((x + 1000000*y != 9007199252740985) && z);\nsubject to {{\n"
                    "  0.1*x < {side};\n"
                    "  c: (9007199254740987 < x) != (0.9999999999*x - z <= 9007199253840264);\n}}\n")


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("side", ["900719925474098.8", "900719925474098.9"])
def test_a_decimal_truth_near_2_53_is_refused(tmp_path, road, side):
    message = refusal(tmp_path, TRUTHS_NEAR_2_53.format(side=side), road)
    assert "past 2**53" in message and "'c'" in message, message


# Edge models the SciPy roads answered wrong, each shrunk to the row that did it, with the optimum derived by
# hand. (text, optimum; None: INFEASIBLE)
SCIPY_EDGE_ROWS = [
    # 2147483647 * 3 = 6442450941, so y = -3 holds y*2147483647 > -6442450941.000002 by 2e-6 (not within 1e-6:
    # the side reads as no whole number): over the common divisor the row is y >= -3 exactly, where a margin
    # of 1e-5 had cut y = -3 off
    ("whole_over_the_common_divisor", "dvar int y in -4..-1;\nmaximize -y;\nsubject to {\n"
                                      "  c: -6442450941.000002 < 2147483647*y;\n}\n", 3),
    # the same comparison as a truth value: b = 1 at y = -3 gives 1 + 3
    ("whole_over_the_common_divisor_as_a_value", "dvar int y in -3..-1;\ndvar boolean b;\nmaximize b - y;\n"
                                                 "subject to {\n  c: b == (2147483647*y > -6442450941.000002);\n}\n",
     4),
    # 0.1*x = 13743895347.398 + 0.002 = 13743895347.4 only at x = 137438953474; the double of the side is
    # 7.2e-7 off the decimal, and 0.1's double times 2**37 another 7.6e-7: over x shifted to start at zero
    # either one made the row infeasible
    # (y = 1 would need 0.1*x = 13743895346.4, x = 137438953464, below x's bounds)
    ("a_decimal_side_over_a_shifted_column", "dvar int x in 137438953472..137438953474;\ndvar boolean y;\n"
                                             "dvar int z in -2..-2;\nminimize x + y;\nsubject to {\n"
                                             "  c: 0.1*x + 0.9999999999*y + 0.001*z == 13743895347.398;\n}\n",
     137438953474),
    # at x = 2**37: 2/3 - 2**37 = -137438953471.3333... lies 3.3e-6 below the side (as written, 0.6666666666 -
    # 2**37, too); read through its double (1.5e-5 from the decimal) the side had snapped to -412316860414/3
    ("a_decimal_side_a_third_from_whole", "dvar int x in 137438953472..137438953473;\ndvar int y in 2..2;\n"
                                          "minimize x;\nsubject to {\n  c: 0.3333333333*y - x < -137438953471.33333;\n}\n",
     137438953472),
    # 1.000000001 is the decimal written: -y > -1.000000001 holds at y = 1 too, which scores 1 + 2 = 3
    ("a_number_within_the_whole_distance_as_written", "dvar boolean y;\nmaximize y + 2*(-y > -1.000000001);\n", 3),
    # u - y == -2e-9 holds at no whole point (the solvers held its doubles at u = y): asserted through a negated
    # '!=' it is the same equality
    ("an_asserted_equality_off_whole_by_2e_9", "dvar boolean y;\ndvar int u in 0..3;\nmaximize u;\nsubject to {\n"
                                               "  c: !(-u - 2e-09 != -y);\n}\n", None),
    # a condition's truth among the terms (b = 1: x is never 137438953475.5) makes the row a whole comparison:
    # 1.0000000001*x >= 137438953486.7439 is x >= 137438953473.0000..., so x = 137438953474 (by enumeration)
    ("a_condition_among_the_terms_over_a_shifted_column", "dvar int x in 137438953472..137438953476;\nminimize x;\n"
                                                          "subject to {\n  c: 1.0000000001*x + 2*(x != 137438953475.5)"
                                                          " >= 137438953488.7439;\n}\n", 137438953474),    # y = 0 leaves 0.1*x + 5 far below the side; y = 1 needs 0.1*x >= -214748364.4, x >= -2147483644 exactly
    # (the row tight there), so x = -2147483644 and 2*x = -4294967288 is not below -4294967289.999999: 0. Over
    # x shifted to start at zero the side moved is -2147483647.4, whose nearest double lies 9.5e-8 inside the
    # row; times 1/0.1 that put x 9.5e-7 past 4, and HiGHS called the model infeasible
    ("a_tight_side_over_a_shifted_column", "dvar int x in -2147483648..-2147483644;\ndvar boolean y;\n"
                                           "maximize 3*(2*x < -4294967289.999999);\nsubject to {\n"
                                           "  c: 2147483647*y + 0.1*x + 5*(2147483647*y <= 0) >= 1932735282.6;\n}\n", 0),
    # The comparison always holds (1000000*x >= 2**31 * 1e6, 2*z >= -6), so the row is 2147483647*z + 3*x <=
    # 2147483661: z = -1 never fits, z = -2 needs u = x - 2**31 <= 3 (objective 6 - 6 = 0), z = -3 fits every u
    # (9 - 8 = 1): the optimum is 0. Without presolve HiGHS called -2 optimal at z 4.7e-10 below -2, u = 4,
    # which 2147483647 times that hair held; rounded, z = -2 breaks the row by 1, so that run's point is no
    # better one
    ("a_better_point_only_a_hair_off_whole", "dvar int x in 2147483648..2147483652;\ndvar boolean y;\n"
                                             "dvar int z in -3..-1;\ndvar int u in 0..4;\n"
                                             "minimize 2*y - 3*z - 2*u;\nsubject to {\n"
                                             "  link: x - u == 2147483648;\n  2147483647*z + 3*x + 1.5*(2*z + "
                                             "1000000*x >= 2147483647999994) <= 2147483662.5;\n}\n", 0),
    # as written the row is 1000000*x + y == -999999000003, held by x = -999999, y = -3 alone (x = -1000000 would
    # need y = 999997, x = -999998 y = -1000003): the optimum is u = 0. The side's double holds the fraction
    # -(999999 + 1/333333) as well, 3e-12 from the decimal, and read as that the row had no whole point
    # (1000000*x + y == -999999000003.000003): INFEASIBLE
    ("a_decimal_side_another_fraction_rounds_to", "dvar int x in -1000000..-999998;\ndvar int y in -3..0;\n"
                                                  "dvar int u in 0..2;\nminimize u;\nsubject to {\n"
                                                  "  c: x + 1e-06*y == -999999.000003;\n}\n", 0),
    # 3*x >= -6442450937.999999 is x >= -2147483645.999999667, so x >= -2147483645, above x's bounds: no point. The
    # side reads as the whole number 6442450941 (1e-6 from it), where x = -2147483646 holds it: the row went to the
    # solvers in that whole form and was answered OPTIMAL there, 1e-6 short of the row as written
    ("a_decimal_side_a_millionth_from_whole", "dvar int x in -2147483648..-2147483646;\nmaximize x;\nsubject to {\n"
                                              "  c: 3*x - 3 >= -6442450940.999999;\n}\n", None),
]


# Models of the edge generator whose readings are past what the solvers hold, refused on every road before the
# solve (each optimum by enumeration, for the record):
# - -2147483648*y + 0.9999999999*x is made whole by 10**10: the coefficient 2.147483648e+19 is past what HiGHS
#   takes (-1);
# - a comparison 0.1*x + 2147483647*y <= -11596411700.2 inside an equality of truths is made whole by 10, its
#   side near 1.2e11 is held, but 1.0000000001*x != ... is made whole by 10**10, near 1.4e21 (-6).
EDGE_REFUSED = [
    ("an_optimum_presolve_cuts_off", "dvar int x in -137438953472..-137438953469;\ndvar int y in -1..2;\n"
                                     "dvar int u in 0..3;\nminimize -3*y + 3*u - 4*(0.3333333333*x < "
                                     "-45812984486.085365);\nsubject to {\n  link: x - u == -137438953472;\n"
                                     "  -137438953457.2561 <= -2147483648*y + 0.9999999999*x;\n}\n", -1),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", EDGE_REFUSED, ids=[c[0] for c in EDGE_REFUSED])
def test_edge_rows_past_what_the_solvers_hold_are_refused(tmp_path, road, name, text, optimum):
    message = refusal(tmp_path, text, road)
    assert "past 2**53" in message or "past what the solvers hold" in message, message


# Models of the edge generator every road can answer exactly, answered on every road (some roads refused them):
# their box decides the comparison a row could not hold, the row's big-M can keep its side a double, or the row
# is never needed. Each optimum by hand:
EDGE_ANSWERED = [
    # with y = 1, 0.1x + 2147483647 <= -11596411700.2 holds at x = -137438953472 alone (by 0), and the '!=',
    # made whole by 10**10 near 1.4e21, always holds: 2y + 1.0000000001x lies 2.0000046 to 5.0000047 above its
    # side over the box. So c asks x = -137438953472, and u is free: -6. The box decides the '!=' exactly (every
    # road refused it while the box needed room of 1e-12 of its terms' size)
    ("a_big_m_side_rounded_into_its_comparison", "dvar int x in -137438953472..-137438953469;\ndvar boolean y;\n"
                                                 "dvar int u in 0..3;\nminimize -2*u;\nsubject to {\n"
                                                 "  c: ((0.1*x + 2147483647*y <= -11596411700.2) == "
                                                 "(2*y + 1.0000000001*x != -137438953485.7439)) && y;\n}\n", -6),
    # the disjunct 10**12*x + y == 137438953472 * 10**12 (made whole by 10**6) holds at x = 137438953472, y = 0
    # alone, and y <= -3 nowhere: its big-M row's side, 137438953472 * 10**12 less the big-M, is no double
    # (their spacing there is 2**25); a big-M larger by less than that keeps it one (y = 0: 0; every road
    # refused it)
    ("a_big_m_side_past_2_53_over_a_shifted_column", "dvar int x in 137438953472..137438953474;\n"
                                                     "dvar int y in -2..0;\nmaximize y;\nsubject to {\n"
                                                     "  c: (1000000*x + 1e-06*y == 137438953472000000) || (y <= -3);\n}\n",
     0),
    # 1e6*x + y <= -137438953471000000 holds at x = -137438953472 (any y), x - 2 > y nowhere: u = 2 (-4); the
    # big-M row's side, 137438953471000000 - 1000001, is no double (spacing 16 there: the SciPy roads refused it)
    ("a_disjunct_whose_big_m_side_is_no_double", "dvar int x in -137438953472..-137438953470;\ndvar boolean y;\n"
                                                 "dvar int u in 0..2;\nminimize -2*u;\nsubject to {\n"
                                                 "  c: (y + 1000000*x <= -137438953471000000) || (x - 2 > y);\n}\n", -4),
    # as above with x = -137438953472 + u and y forced to 1: 1e6*u + 1 <= 1000000 needs u = 0 (0). The big-M row's
    # side, summed in doubles, lost 16 (u = 1 held it by 1, and the SciPy program answered -2)
    ("a_big_m_side_kept_exact", "dvar int x in -137438953472..-137438953470;\ndvar boolean y;\n"
                                "dvar int u in 0..2;\nminimize -2*u;\nsubject to {\n  link: x - u == -137438953472;\n"
                                "  c: ((y + 1000000*x <= -137438953471000000) && y) || (x - 2 > y);\n}\n", 0),
    # -0.5*x + 1e-06*z <= -68719476737 is made whole by 10**6, its side 68719476737 * 10**6 a double but its
    # big-M row's (spacing 8) not; 2147483648*z + 0.000001 != 0 holds everywhere, so u > z costs 0 (the SciPy
    # roads refused it)
    ("a_big_m_side_past_2_55", "dvar int x in 137438953472..137438953475;\ndvar boolean z;\ndvar int u in 0..3;\n"
                               "minimize 3*(0.1*u <= 0.1*z);\nsubject to {\n"
                               "  c: (-0.5*x + 1e-06*z <= -68719476737) || (2147483648*z + 5 != 4.999999);\n}\n", 0),
    # 0.9999999999*x + 1000*y over x in 1000000..1000001, y in 0..1 is 999999.9999, 1000000.9999999999,
    # 1000999.9999 or 1001000.9999999999, never 1001000.9999: the truth is 1 (-4). Made whole by 10**10 the
    # box's ends are near 1e16, where the doubles' sums left it open and the SciPy roads refused its negation
    ("a_truth_the_box_decides_past_2_53", "dvar int x in 1000000..1000001;\ndvar boolean y;\n"
                                          "maximize -4*(0.9999999999*x + 1000*y != 1001000.9999);\nsubject to {\n}\n",
     -4),
    # 3*x - 3000000 <= 27021597761222956 is x <= 9007199254740985 + 1/3: true at every x of the box (-1)
    ("a_truth_the_box_decides_near_2_53", "dvar int x in 9007199254740984..9007199254740985;\n"
                                          "dvar int z in -3..-3;\n"
                                          "minimize -1*(3*x + 1000000*z <= 27021597761222956);\nsubject to {\n}\n",
     -1),
    # 0.1*z + x > 1000004.4 needs 10*x + z >= 10000045, past 10*1000004 - 1: never, so the consequent (made
    # whole by 10**10, its side past 2**53) is never forced; the objective's x < 1000004 is false at
    # x = 1000004 (0; the Gurobi roads refused the consequent)
    ("a_consequent_never_forced", "dvar int x in 1000000..1000004;\ndvar int y in -1..2;\ndvar int z in -4..-1;\n"
                                  "maximize -4*(0.125*x + 3000000 < 3125000.5);\nsubject to {\n"
                                  "  c: (0.1*z + x > 1000004.4) => "
                                  "(0.1*z + 1000*y + 0.9999999999*x + 4 >= 1001005.5998999998);\n}\n", 0),
    # 2*y - 2 != -5.999999999 holds at every whole y, so the implication holds whatever its antecedent (made
    # whole by 10**10, near 2e19) reads: u = 0 (0; the SciPy roads refused the antecedent's big-M row)
    ("an_antecedent_whose_big_m_side_is_no_double", "dvar int x in 1000000000..1000000001;\ndvar int y in -3..1;\n"
                                                    "dvar int z in -3..1;\ndvar int u in 0..1;\nminimize u;\n"
                                                    "subject to {\n  c: (0.9999999999*z + 2*x < 2000000000) => "
                                                    "(2*y - 2 != -5.999999999);\n}\n", 0),
    # !(1 > 2) holds: the other disjunct, whose whole coefficient 1e15 no road holds, is never needed: y = 2,
    # z = -1 (1; the Gurobi roads refused it)
    ("a_disjunction_its_data_settles", "dvar int x in 1000000..1000004;\ndvar int y in -1..2;\ndvar int z in -4..-1;\n"
                                       "maximize y + z;\nsubject to {\n"
                                       "  c: !(1 > 2) || (1000000000000000*y + z <= 3);\n}\n", 1),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", EDGE_ANSWERED, ids=[c[0] for c in EDGE_ANSWERED])
def test_edge_rows_every_road_can_hold_are_answered(tmp_path, road, name, text, optimum):
    result = optimum_or_refusal(tmp_path, text, road, optimum)
    assert not check_point(parse(text), result["solution"], result["objective_value"])


def wide_decided(row):
    """The least z in -3..-1 with the constraint c: `row`, over an x in 0..3 that decides the truths it names."""
    return f"dvar int x in 0..3;\ndvar int z in -3..-1;\nminimize z;\nsubject to {{\n  c: {row};\n}}\n"


# A condition's truth among a comparison's terms (the weight 2 below) is a term of its own: the side is the
# number written, read as a fraction (1e-06 as 1/10**6), plus whatever constant the lowering folds in for the
# truth (2 for 2*(1 - t), where the truth is one minus a column or a constant true, on either back end or in the
# check at a point where the truth holds), summed exactly. Summed in doubles, 1e-06 + 2 is the double of
# 2.000001, which reads as the fraction 1999999/999999 (1e-12 above 2000001/10**6): scaled by 10**6 the whole
# threshold became 2000002 for 2000001.
FOLDED_TRUTHS = [
    # c holds only where its truth is 0 and z >= 1 (1e-06*z >= 1e-06 at z = 1 exactly; a truth of 1 needs
    # 1e-06*z >= 2.000001). The truth -y + 3*x > -2999998 is 0 at x = -1000000 (any y) and at x = -999999,
    # y = 1, so z = 1 and x, y as that allows. The objective's comparison reads 2147483647 - y - x <=
    # 2148483644 at z = 1, x + y >= -999997, which no point of x's box holds: the optimum is 0 (points
    # enumerated: (x, y, z) = (-1000000, 0, 1), (-1000000, 1, 1), (-999999, 1, 1), each 0). The SciPy roads
    # answered INFEASIBLE.
    ("a_strict_truth", "dvar int x in -1000000..-999999;\ndvar boolean y;\ndvar int z in -3..1;\n"
                       "minimize -4*(2147483647*z - y - x <= 2148483644);\nsubject to {\n"
                       "  c: 1e-06*z - 2*(-y + 3*x > -2999998) >= 1e-06;\n}\n", 0),
    # the same truth as a negation: every road answered INFEASIBLE
    ("a_negated_truth", "dvar int x in -1000000..-999999;\ndvar boolean y;\ndvar int z in -3..1;\n"
                        "minimize -4*(2147483647*z - y - x <= 2148483644);\nsubject to {\n"
                        "  c: 1e-06*z - 2*!(-y + 3*x <= -2999998) >= 1e-06;\n}\n", 0),
    # b == 0 is 1 - b: c needs b = 1 and z = 1; the objective's comparison as above: 0 (every road but SciPy's
    # answered INFEASIBLE)
    ("a_boolean_compared_with_0", "dvar int x in -1000000..-999999;\ndvar boolean y;\ndvar boolean b;\n"
                                  "dvar int z in -3..1;\nminimize -4*(2147483647*z - y - x <= 2148483644);\n"
                                  "subject to {\n  c: 1e-06*z - 2*(b == 0) >= 1e-06;\n}\n", 0),
    # -y + 3*x != -2999998 must be 0: -y + 3*x = -2999998 only at x = -999999, y = 1, and z = 1: y + z = 2
    # (every road answered INFEASIBLE)
    ("an_unequal_truth", "dvar int x in -1000000..-999999;\ndvar boolean y;\ndvar int z in -3..1;\n"
                         "minimize y + z;\nsubject to {\n  c: 1e-06*z - 2*(-y + 3*x != -2999998) >= 1e-06;\n}\n",
     2),
    # the truth must hold (else 1e-06*z >= 1e-06 wants z >= 1, outside z's box), so x + y >= 1 and 1e-06*z >=
    # 1e-06 - 2, z >= -1999999: the least z + x + y is -1999999 + 1. Here the lowering's truth is a column of
    # its own, but the check read the point with the truth's 2 folded into -1e-06 in doubles (1.999999, read
    # as 1999997/999999): solve answered ERROR on both back ends
    ("a_truth_the_check_folds", "dvar boolean x;\ndvar boolean y;\ndvar int z in -2000000..-1999998;\n"
                                "minimize z + x + y;\nsubject to {\n  c: 1e-06*z >= 1e-06 - 2*(x + y >= 1);\n}\n",
     -1999998),
    # a truth among the terms reads the row whole wherever the truth was made: 2.0000000001 is the decimal
    # written, so c is z + 2*t >= 3 (t = x + y >= 1). At t = 1 z = 1 and x + y = 1 give 1 + 1 - 3 = -1; at
    # t = 0 z = 3 gives 3: the optimum is -1, with the truth made for the objective first
    ("a_truth_made_before", "dvar boolean x;\ndvar boolean y;\ndvar int z in 0..3;\n"
                            "minimize z + x + y - 3*(x + y >= 1);\nsubject to {\n"
                            "  c: z + 2*(x + y >= 1) >= 2.0000000001;\n}\n", -1),
    # -1.999999 is 1999999/10**6 as written: x + y >= 1 makes the truth 1, so 1e-06*z >= 1e-06, z >= 1 (the box's
    # top): 1. Its double lies 1e-12 from 1999997/999999 as well, which the continued fraction of the double met
    # first: read so, the whole form's threshold moved and every road answered INFEASIBLE
    ("a_decimal_that_is_a_fraction", "dvar boolean x;\ndvar boolean y;\ndvar int z in -3..1;\nminimize z;\n"
                                     "subject to {\n  x + y >= 1;\n"
                                     "  c: 1e-06*z - 2*(x + y >= 1) >= -1.999999;\n}\n", 1),
    # A truth beside 1e-06*y: as written it is x <= -137438953458.2561 / 0.9999999999, which is
    # -137438953472 + 46528/9999999999, so it holds at the box's least x alone and is 0 from x = -137438953471
    # up. There c is 1e-06*y != 1.000002, which y = 2 holds: the most y is 2 (at the least x, where the truth
    # is 1, c is y != 2 times 10**6)
    ("a_truth_its_box_decides", "dvar int x in -137438953472..-137438953469;\ndvar int y in 1..2;\n"
                                "maximize y;\nsubject to {\n"
                                "  c: 1e-06*y + (0.9999999999*x <= -137438953458.2561) != 1.000002;\n}\n", 2),
    # its negation's negation, and a disjunction: the same 2
    ("a_negation_its_box_decides", "dvar int x in -137438953472..-137438953469;\ndvar int y in 1..2;\n"
                                   "maximize y;\nsubject to {\n"
                                   "  c: 1e-06*y + !(0.9999999999*x > -137438953458.2561) != 1.000002;\n}\n", 2),
    ("a_disjunction_its_box_decides", "dvar int x in -137438953472..-137438953469;\ndvar int y in 1..2;\n"
                                      "maximize y;\nsubject to {\n  c: 1e-06*y + "
                                      "((0.9999999999*x <= -137438953458.2561) || y >= 5) != 1.000002;\n}\n", 2),
    # a side of that truth alone: 1 != 500001/500000 holds at every point, the most -2*u is 0 (solve's check read
    # the truth's 1 against 1.000002 by a margin of 1e-5 and answered ERROR on both back ends)
    ("a_side_of_truths_alone", "dvar int x in -137438953472..-137438953469;\ndvar int u in 0..3;\n"
                               "maximize -2*u;\nsubject to {\n"
                               "  c: (0.9999999999*x <= -137438953458.2561) != 1.000002;\n}\n", 0),
    # truths that hold by their form, whatever the point (b <= 1 over a boolean, and connectives of such): each is
    # 1, so c is y != 2 as for the box's truths above (1 + 2e-06 = 1.000002), and the most y + b is 1 + 1 = 2. The
    # Gurobi program wrote such a truth as the number 1, which gurobipy summed into the side in doubles, and held
    # y = 2 (3); solve then refused that point
    *[(f"a_truth_its_form_decides_{i}", "dvar boolean b;\ndvar int y in 1..2;\nmaximize y + b;\nsubject to {\n"
                                        f"  c: 1e-06*y + {truth} != 1.000002;\n}}\n", 2)
      for i, truth in enumerate(["(b <= 1)", "((b <= 1) => (b >= 0))", "((b <= 1) && true)",
                                 "((y >= 5) || (b >= 0))"])],
    # truths their form decides beside 2147483647*z, false and true: their weights stay among the terms, which
    # pass the whole-form limit, so the side reads as written; at z = -3, -6442450941 + t holds by 1e-6 (t = 0
    # against .000001 past -6442450941, t = 1 against -6442450940.000001): -3
    *[(f"a_wide_side_with_a_truth_its_form_decides_{i}", "dvar boolean b;\ndvar int z in -3..-1;\nminimize z;\n"
       f"subject to {{\n  c: 2147483647*z + {truth} > {side};\n}}\n", -3)
      for i, (truth, side) in enumerate([("(b > 1)", "-6442450941.000001"),
                                         ("((b > 1) && (z <= -1))", "-6442450941.000001"),
                                         ("(b <= 1)", "-6442450940.000001")])],
    # a side that is no fraction (1e-12 is no whole number) beside a truth written as one minus a column: the
    # truth's 1 summed with it in doubles is -0.999999999999, which read as the fraction -1 and moved the whole
    # threshold by one (every model INFEASIBLE on both SciPy roads; edge seed 130087). 1000*y + t < 1e-12 needs
    # y = 0 and t = 0: z <= y (z <= 0) gives 0; z <= y - 1e-09 (z <= -1) gives -1; 0.5*y + 0.5*t likewise 0;
    # with >= -1e-12 and the truth subtracted every point holds, y = 1 and z = 1 give 4
    *[(f"a_side_that_is_no_fraction_{i}", "dvar boolean y;\ndvar int z in -2..1;\nmaximize z + 3*y;\n"
       f"subject to {{\n  c: {row};\n}}\n", optimum)
      for i, (row, optimum) in enumerate([("1000*y + (z > y) < 1e-12", 0), ("1000*y + (z > y - 1e-09) < 1e-12", -1),
                                          ("0.5*y + 0.5*(z > y) < 1e-12", 0), ("1000*y - (z > y) >= -1e-12", 4)])],
    # a negation of data in a sum: 1 + 1 + 1e-06*y != 2.000002 is y != 2, so 1. The Gurobi program wrote
    # "... + not (...)", which Python does not compile
    ("a_negation_of_data_in_a_sum", "int n = 1;\ndvar int y in 1..2;\nmaximize y;\nsubject to {\n"
                                    "  c: 1e-06*y + !(n < 0) + (n >= 0) != 2.000002;\n"
                                    "  forall(i in 1..2: !(i < 2)) y >= i - 1;\n}\n", 1),
    # the truth t = (-499999997 >= 1.0000000001*y - 0.5*x) is made whole by 10**10, which puts its side near
    # 5e18 (0.5*x with x near 1e9), past 2**53 where no double holds it: refused on every road, alone and inside
    # a disjunction (x goes to the solvers shifted, but a comparison of a logical constraint is held as written;
    # the optimum would be -3: at z = -3, c holds by 1e-6 where t = 0, which y >= 4 gives)
    ("a_wide_side_with_a_false_truth", "dvar int x in 1000000000..1000000001;\ndvar int y in 2..6;\n"
                                       "dvar int z in -3..-1;\nminimize z;\nsubject to {\n"
                                       "  c: 2147483647*z - (-499999997 >= 1.0000000001*y - 0.5*x)"
                                       " > -6442450941.000001;\n}\n", None),
    ("a_wide_side_with_a_false_truth_in_a_disjunction",
     "dvar int x in 1000000000..1000000001;\ndvar int y in 2..6;\ndvar int z in -3..-1;\nminimize z;\n"
     "subject to {\n  c: (2147483647*z - (-499999997 >= 1.0000000001*y - 0.5*x) > -6442450941.000001)"
     " || y <= 1;\n}\n", None),
    # A truth its box decides (x >= 0 over x in 0..3: 1) is a term of c as well, its weight 1 beside 2147483647*z:
    # the form passes 1e9, so the side reads as written, -6442450940.000001 lying 1e-6 (past 1e-7 = min(2**-40 *
    # 6.4e9, 1e-7)) from -6442450940. At z = -3, c is -6442450941 + 1 = -6442450940 > -6442450940.000001, true by
    # 1e-6: the least z is -3. The SciPy lowering formed z alone (whole) and summed the truth's 1 into the side in
    # doubles, -6442450941.000001, read as the fraction -6442450941: 2147483647*z > -6442450941 cut z = -3 (both
    # SciPy roads -2; Gurobi's solve, whose check reads the row alike, ERROR)
    ("a_wide_side_with_a_true_truth", wide_decided("2147483647*z + (x >= 0) > -6442450940.000001"), -3),
    # subtracted, the side moved the other way: -6442450941 - 1 = -6442450942 > -6442450942.000001 at z = -3
    ("a_wide_side_less_a_true_truth", wide_decided("2147483647*z - (x >= 0) > -6442450942.000001"), -3),
    # decided false (x < 0 holds at no x of 0..3), its weight kept as for a truth that is a column: at z = -3,
    # -6442450941 + 0 > -6442450941.000001 by 1e-6: -3 (read as the fraction -6442450941, -2). The Gurobi programs
    # wrote the truth as the number 0, which dropped its term, and answered -2
    ("a_wide_side_with_a_false_truth_its_box_decides", wide_decided("2147483647*z + (x < 0) > -6442450941.000001"),
     -3),
    # the negation of a truth that always holds and a conjunction with one that never does, alike (the SciPy
    # lowering wrote the negation's 0 as the number, the Gurobi programs both: -2)
    ("a_wide_side_with_a_negated_true_truth", wide_decided("2147483647*z + !(x >= 0) > -6442450941.000001"), -3),
    ("a_wide_side_with_a_conjunction_that_never_holds",
     wide_decided("2147483647*z + ((x < 0) && z >= -2) > -6442450941.000001"), -3),
    # inside a disjunction whose other side never holds (x >= 5), and as a '!=' (a whole left side never equals
    # -6442450940.000001 as written, so c holds everywhere; read as -6442450940 it cut z = -3): -3 each
    ("a_wide_side_with_a_true_truth_in_a_disjunction",
     wide_decided("(2147483647*z + (x >= 0) > -6442450940.000001) || x >= 5"), -3),
    ("a_wide_unequal_side_with_a_true_truth", wide_decided("2147483647*z + (x >= 0) != -6442450940.000001"), -3),
    # a small whole form alike: -8.000000001 is the decimal written, and -9 + 1 > -8.000000001 holds at z = -3
    ("a_whole_side_with_a_true_truth", wide_decided("3*z + (x >= 0) > -8.000000001"), -3),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", FOLDED_TRUTHS, ids=[c[0] for c in FOLDED_TRUTHS])
def test_a_side_with_a_truth_among_its_terms_reads_exactly(tmp_path, road, name, text, optimum):
    optimum_or_refusal(tmp_path, text, road, optimum)


# A truth of data alone (n = 1) is the number 1, however it is spelt: 2147483647*z + 1 > -6442450940.000001 holds
# at z = -3 by 1e-6 (-6442450941 + 1), so the least z is -3 for both spellings (the Gurobi program once wrote the
# negation as Python's `+ not (...)`, which did not parse).
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("truth", ["(n >= 0)", "!(n < 0)"])
def test_a_truth_of_data_alone_is_no_term(tmp_path, road, truth):
    text = wide_decided(f"2147483647*z + {truth} > -6442450940.000001").replace("dvar int x", "int n = 1;\ndvar int x")
    optimum_or_refusal(tmp_path, text, road, -3)


# Edge seed 62866, shrunk: as written the truth is 1 at the box's least x alone (as above), where c is
# 2 + 1000000 != 1000002 (times 10**6), which fails; from x = -137438953471 up it is 0 and c holds: 0 at u = 0.
# (Read with 0.9999999999 as 1 the truth was 1 on the whole box and the model INFEASIBLE.)
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_truth_off_the_least_x_leaves_the_rest_of_the_box(tmp_path, road):
    text = ("dvar int x in -137438953472..-137438953469;\ndvar int y in 2..2;\ndvar int u in 0..3;\n"
            "maximize -2*u;\nsubject to {\n  c: 1e-06*y + (0.9999999999*x <= -137438953458.2561) != 1.000002;\n}\n")
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 0, result
    assert result["solution"]["x"] != -137438953472, result


# A comparison's own constants moved into its side are read as their exact sum, each number as the fraction it
# is: 1.000001 - 1 is 1/10**6, though in doubles it is 9.99999999917733e-07, 8.2e-11 of its size off it, which
# read as written made y <= 0 of the first row (INFEASIBLE on every road) and let the third hold at y = 2. Over
# y in 1..2 and a boolean b, maximizing y + b (y + 2*b where b is a truth or a condition):
FOLD = "dvar boolean b;\ndvar int y in 1..2;\nmaximize y + {obj};\nsubject to {{\n  {rows}\n}}\n"
FOLDED_CONSTANTS = [
    # 1e-06*y <= 1/10**6: y <= 1, so y = 1, b = 1: 2
    ("le", FOLD.format(obj="b", rows="c: 1e-06*y + 1 <= 1.000001;"), 2),
    # y == 1 holds it exactly: 2
    ("eq", FOLD.format(obj="b", rows="c: 1e-06*y + 1 == 1.000001;"), 2),
    # 1e-06*2 + 1 is 1000002/10**6, 1.000002 itself: y = 2 breaks it, y = 1: 2 (every road answered 3)
    ("ne", FOLD.format(obj="b", rows="c: 1e-06*y + 1 != 1.000002;"), 2),
    # the constant on the right, sides swapped: y <= 1, 2
    ("right_side", FOLD.format(obj="b", rows="c: 1.000001 >= 1e-06*y + 1;"), 2),
    # strict: 1e-06*y < 2/10**6, y <= 1: 2 (every road answered 3)
    ("lt", FOLD.format(obj="b", rows="c: 1e-06*y + 1 < 1.000002;"), 2),
    ("lt_constant_first", FOLD.format(obj="b", rows="c: 5 + 1e-06*y < 5.000002;"), 2),
    # -4.999999 + 5 is 1/10**6 (its doubles 1.000000000139778e-06): y == 1, 2
    ("minus_constant_eq", FOLD.format(obj="b", rows="c: 1e-06*y - 5 == -4.999999;"), 2),
    # a number of the data
    ("data", "float k = 1.000001;\n" + FOLD.format(obj="b", rows="c: 1e-06*y + 1 == k;"), 2),
    # a truth: it holds exactly where y <= 1, so y = 1, b = 1 gives 3 (y = 2, b = 0: 2); read as y <= 0, b was 0: 2
    ("truth", FOLD.format(obj="2*b", rows="c: b == (1e-06*y + 1 <= 1.000001);"), 3),
    # b == 1 forces y = 1: 1 + 2 = 3 (y = 2 with b = 0 is 2)
    ("condition", FOLD.format(obj="2*b", rows="c: (b == 1) => (1e-06*y + 1 == 1.000001);"), 3),
    # the truth of != holds exactly where y != 2: y = 1, b = 1 gives 3 (read as always true, y = 2 and b = 1: 4)
    ("ne_truth", FOLD.format(obj="2*b", rows="c: b == (1e-06*y + 1 != 1.000002);"), 3),
    # in a loop, a constant summed on each side: i + 0.000001 - i is 1/10**6 for i = 1 and 2: y <= 1, 2
    ("forall", FOLD.format(obj="b", rows="forall(i in 1..2) c: 1e-06*y + i <= i + 0.000001;"), 2),
    ("forall_plain", FOLD.format(obj="b", rows="forall(i in 1..2) c: 1e-06*y + 1 <= 1.000001;"), 2),
    # within one side: 1 - 1.000001 is -1/10**6, y <= 1: 2 (the Gurobi programs summed it in Python's doubles
    # and answered INFEASIBLE); and in a truth's side
    ("one_side", FOLD.format(obj="b", rows="c: 1e-06*y + 1 - 1.000001 <= 0;"), 2),
    ("one_side_constant_first", FOLD.format(obj="b", rows="c: 1 + 1e-06*y - 1.000001 <= 0;"), 2),
    ("one_side_truth", FOLD.format(obj="2*b", rows="c: b == (1e-06*y + 1 - 1.000001 <= 0);"), 3),
    # a number written off its fraction stays as written: 2.9999999999 - 1 is 1.9999999999, y <= 1: 2 (as 3 - 1
    # it would allow y = 2: 3)
    ("off_its_fraction", FOLD.format(obj="b", rows="c: y + 1 <= 2.9999999999;"), 2),
    # a number read alone as a nearby fraction is summed as written: 999999.997999999 - 1000000 is -0.002000001
    # (999999.998, 1e-9 away, is 1e-15 of its size), so 0.001*y > -0.002000001 holds at y = -2 and the most -y
    # is 2; summed as 999999.998 it cut y = -2 off (edge seed 1722)
    ("written_past_its_reading", "dvar int y in -2..-1;\nmaximize -y;\nsubject to {\n"
                                 "  c: 0.001*y + 1000000 > 999999.997999999;\n}\n", 2),
    ("written_past_its_reading_negated", "dvar int y in -2..-1;\nmaximize -y;\nsubject to {\n"
                                         "  c: !(0.001*y + 1000000 <= 999999.997999999);\n}\n", 2),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", FOLDED_CONSTANTS, ids=[c[0] for c in FOLDED_CONSTANTS])
def test_constants_folded_into_a_side_read_as_their_exact_sum(tmp_path, road, name, text, optimum):
    optimum_or_refusal(tmp_path, text, road, optimum)


# 2147483648*y is a multiple of 2**31: never -1e-9, and at most -1e-9 only from y = -1 down (HiGHS took
# y = 0 within its tolerance, which the check then refused). Every road writes such a row whole; the row one
# factor off its whole form at the whole thresholds of its doubles (as its doubles, Gurobi held it at
# x + y = -2147483645 on both of its roads).
HAIR_ROWS = [
    ("a_hair_from_a_whole_point_eq", "dvar int y in -1..1;\nmaximize y;\nsubject to {\n"
                                     "  c: 2147483648*y == -1e-09;\n}\n", None),
    ("a_hair_from_a_whole_point_le", "dvar int y in -1..1;\nmaximize y;\nsubject to {\n"
                                     "  c: 2147483648*y <= -1e-09;\n}\n", -1),
    # 0.9999999999 * 2147483645 = 2147483644.7852516355, past the side by 3.55e-8 (3e-10 for the doubles): x + y
    # = -2147483645 breaks the row, which HiGHS held within its tolerance; x + y = -2147483644 holds it (its
    # product is 2147483643.78525164, above the side), so the least x + y is -2147483644 (as read too: 1 for
    # 0.9999999999 gives x + y >= -2147483644.7852516)
    ("a_row_one_factor_off_its_whole_form", "dvar int x in -2147483648..-2147483644;\ndvar boolean y;\n"
                                            "minimize x + y;\nsubject to {\n"
                                            "  c: 0.9999999999*y + 0.9999999999*x >= -2147483644.7852516;\n}\n",
     -2147483644),
    # the same row from above: x + y = 2147483645 passes 2147483644.7852516 by 3.55e-8 (3e-10 for the doubles),
    # so the most x + y is 2147483644
    ("a_row_one_factor_off_its_whole_form_le", "dvar int x in 2147483644..2147483648;\ndvar boolean y;\n"
                                               "maximize x + y;\nsubject to {\n"
                                               "  c: 0.9999999999*y + 0.9999999999*x <= 2147483644.7852516;\n}\n",
     2147483644),
    # as written: 1.0000000001 * 1000000003 = 1000000003.1000000003, 3e-10 above 1000000003.1, and at 1000000002
    # the product 1000000002.1000000002 is far below: the least x is 1000000003. The row's doubles miss
    # 1000000003 by 1.5e-8 (the side's double lies 2.4e-8 above 1000000003.1), and their thresholds cut it off
    ("a_row_whose_doubles_miss_a_whole_point_it_holds", "dvar int x in 1000000000..1000000004;\n"
                                                        "minimize x;\nsubject to {\n"
                                                        "  c: 1.0000000001*x >= 1000000003.1;\n}\n", 1000000003),
    # the same row from above: 1000000003 passes the side by 3e-10 as written (its doubles hold it by 1.5e-8),
    # 1000000002 holds it: the most x is 1000000002
    ("a_row_whose_doubles_hold_a_whole_point_it_misses", "dvar int x in 1000000000..1000000004;\n"
                                                         "maximize x;\nsubject to {\n"
                                                         "  c: 1.0000000001*x <= 1000000003.1;\n}\n", 1000000002),
    # as an equality: 0.9999999999 * (x + y) is 2147483644.7852516355 at 2147483645 and 2147483643.78525164 at
    # 2147483644, neither the side (as read, x + y == 2147483644.7852516 has no whole point either)
    ("a_row_one_factor_off_its_whole_form_eq", "dvar int x in 2147483644..2147483648;\ndvar boolean y;\n"
                                               "maximize x + y;\nsubject to {\n"
                                               "  c: 0.9999999999*y + 0.9999999999*x == 2147483644.7852516;\n}\n",
     None),
    # A plain row's side as written, not the whole number 1e-9 from it (each model below held by the solvers
    # as its doubles, 1e-9 or less short, and by the side read as that whole number):
    # -y >= -3.2 is y <= 3, and c is y >= 3.000000001, so y >= 4: no y holds both
    ("a_side_a_hair_past_a_whole_number", "dvar int y in 1..5;\ndvar int u in 0..1;\nmaximize -3*u;\n"
                                          "subject to {\n  -y >= -3.2;\n  c: -y <= -3.000000001;\n}\n", None),
    # x = 3 breaks x <= 2.9999999999 by 1e-10, x = 2 holds it: 2 (a bound of 2.9999999999 is 3, above)
    ("a_side_a_hair_below_a_whole_number", "dvar int x in 0..5;\nmaximize x;\nsubject to {\n"
                                           "  c: x <= 2.9999999999;\n}\n", 2),
    # but a side a data sum's rounding from a whole number is that number: a hundred 0.03 are 3, which their
    # sum in doubles misses by 5e-15 (2.999999999999995): x = 3 holds
    ("a_side_off_a_whole_number_by_rounding", "dvar int x in 0..5;\nmaximize x;\n"
                                              "subject to {\n  c: x <= sum(i in 1..100) 0.03;\n}\n", 3),
    # and one 1e-15 of its size from a whole number goes as its doubles: x == 1000000002.000001 holds at no
    # whole x, and x = 1000000002 misses it by 9.5e-7, past the solvers' 1e-7 (written whole, it held there)
    ("a_side_a_rounding_off_a_whole_number_as_doubles", "dvar int x in 1000000000..1000000003;\nmaximize x;\n"
                                                        "subject to {\n  c: x == 1000000002.000001;\n}\n", None),
]
# x in 9007199254740984..9007199254740987 goes to the solvers shifted to start at zero, which moves a row's
# side by 1000000 * 9007199254740984 = 9.007199254740984e21: past 1e20, where HiGHS reads a side as none (and
# an upper side of -9e21 as a bound it refuses: the answer was ERROR). Over the shifted box such a row's terms
# stay small, so it holds at no point or at every one.
# - 1000000*x is at least 9.007e21 and 1000000*z + 0.001*y at most -2e6 + 0.002: no point holds the row
# - as an equality (with 5 added), likewise none
# - from the other side the row holds everywhere: z = -2 is the least -z can be, 2
# - -x is at most -9007199254740984, below 1e-06*y - 2000000 >= -2000000.000004: no point
SHIFTED_PAST_INFINITE = [
    ("a_side_moved_past_1e20_le", "dvar int x in 9007199254740984..9007199254740987;\ndvar int y in 2..2;\n"
                                  "dvar int z in -4..-2;\nminimize -z;\nsubject to {\n"
                                  "  c: 1000000*x <= 1000000*z + 0.001*y;\n}\n", None),
    ("a_side_moved_past_1e20_eq", "dvar int x in 9007199254740984..9007199254740987;\ndvar int z in -4..-2;\n"
                                  "minimize -z;\nsubject to {\n  c: 1000000*x == 1000000*z + 5;\n}\n", None),
    ("a_side_moved_past_1e20_holding", "dvar int x in 9007199254740984..9007199254740987;\n"
                                       "dvar int z in -4..-2;\nminimize -z;\nsubject to {\n"
                                       "  c: 1000000*x >= 1000000*z;\n}\n", 2),
    ("a_strict_side_moved_past_1e20", "dvar int x in 9007199254740984..9007199254740988;\ndvar int y in -4..0;\n"
                                      "minimize y;\nsubject to {\n  c: -x > 1e-06*y - 2000000;\n}\n", None),
]


def doubles_held(a, op, side, ys, sense):
    """A model with the row `a*y op side` beside c1, whose coefficient of 1000 turns Gurobi's presolve off
    (with it on, Gurobi made the row a bound and held it), and its optimum (None: infeasible) by enumeration
    over y in ys and z in 0..5: the side read as its double, the row held to the solvers' 1e-7."""
    w = 3 if sense == "minimize" else -3  # z = 0 at the optimum
    text = (f"dvar int y in {ys.start}..{ys.stop - 1};\ndvar int z in 0..5;\n{sense} 2*y + {w}*z;\n"
            f"subject to {{\n  c: {a}*y {op} {side};\n  c1: (z >= 1) => (1000*z + y <= 5000);\n}}\n")
    b, tol = fractions.Fraction(float(side)), fractions.Fraction(1, 10 ** 7)
    holds = {"<=": lambda d: d <= tol, ">=": lambda d: d >= -tol, "==": lambda d: abs(d) <= tol}[op]
    values = [2 * y + w * z for y in ys for z in range(6) if holds(a * y - b) and (z < 1 or 1000 * z + y <= 5000)]
    return text, (min if sense == "minimize" else max)(values, default=None)


# A side within 2**-40 of its size from a whole number goes to the solvers as its doubles, which they hold to
# 1e-7; Gurobi held each row below at the whole point its double misses by 4.8e-7 or 9.5e-7 (max constraint
# violation past its FeasibilityTol of 1e-7). Read exactly or within 1e-7 the answers are the same:
# - 2147483648.000001 is the double 2**31 + 2**-20: y = 1 misses it by 9.5e-7, so y >= 2 (seed 70297's row)
# - 2147483648.0000005 is 2**31 + 2**-21: y = 1 misses it by 4.8e-7, y >= 2 again
# - 4294967295.999999 is 2**32 - 2**-20: y = 2 passes it by 9.5e-7, so y <= 1
# - 4294967296.000001 is 2**32 + 2**-20: no whole y holds the equality
# - -2147483648.000001 is -(2**31 + 2**-20): y = -1 passes it, so y <= -2
HELD_SIDES = [(name, *doubles_held(*case)) for name, *case in [
    ("a_side_two_units_past_2_31_ge", 2147483648, ">=", "2147483648.000001", range(1, 6), "minimize"),
    ("a_side_one_unit_past_2_31_ge", 2147483648, ">=", "2147483648.0000005", range(1, 6), "minimize"),
    ("a_side_two_units_below_2_32_le", 2147483648, "<=", "4294967295.999999", range(1, 6), "maximize"),
    ("a_side_two_units_past_2_32_eq", 2147483648, "==", "4294967296.000001", range(1, 6), "maximize"),
    ("a_side_two_units_below_minus_2_31_le", 2147483648, "<=", "-2147483648.000001", range(-5, 0), "maximize"),
]] + [
    # the row alone, where Gurobi's presolve holds it: y = 1 misses it by 9.5e-7, so 2*y is 4
    ("a_side_two_units_past_2_31_alone", "dvar int y in 1..5;\nminimize 2*y;\nsubject to {\n"
                                         "  c: 2147483648.000001 <= 2147483648*y;\n}\n", 4),
]
EDGE_ROW_CASES = [(r, *c) for r in ROADS for c in SCIPY_EDGE_ROWS + HAIR_ROWS + SHIFTED_PAST_INFINITE + HELD_SIDES]


@pytest.mark.parametrize("road, name, text, optimum", EDGE_ROW_CASES,
                         ids=[f"{c[1]}-{'-'.join(c[0])}" for c in EDGE_ROW_CASES])
def test_edge_rows_are_answered_exactly(tmp_path, road, name, text, optimum):
    result = run(tmp_path, text, road)
    if optimum is None:
        assert result["status"] == "INFEASIBLE", result
    else:
        assert result["status"] == "OPTIMAL" and result["objective_value"] == optimum, result


# c's consequence never holds: with 0.3333333333 read as 1/3 and 0.001 as 1/1000 it is 1000*x + 3*y ==
# -137438953458259.095, no whole number. So c holds exactly where its condition is false. The condition has
# no whole form (3 * 2147483648 passes 1e9): d = -2147483648*y + 0.3333333333*x + 47960468134.085365 is read
# split at half its margin, true where d > -5e-6. In fractions, at y = 1: d = -3.2176e-6 at x = -2**37 (and
# about -3e-7 with the coefficient's double), +0.3333301 at x = -2**37 + 1; y <= 0 gives d >= 2147483647.99;
# y = 2 gives d <= -2147483647.67. So only y = 2 holds c, and the optimum is -4 (as written, where d < 0 is
# false, y = 1 would give -2: inside the margin, which the rows leave to neither side). The negation's row
# d <= -1e-5 was loosened on its way to the solvers: its side moved by the margin near 4.8e10 (doubles 7.6e-6
# apart), the big-M row's constant rounded outward once more (2.9e-6), and, over x shifted to start at
# zero, the side read as the decimal it prints (1.3e-6 on SciPy, 2.9e-6 in the Gurobi program): the
# solvers held y = 1 as the condition's false side, which the check reads as true.
MARGIN_KEPT_THROUGH_BIG_M = ("dvar int x in -137438953472..-137438953471;\ndvar int y in -1..2;\nmaximize -2*y;\n"
                             "subject to {\n  c: (-2147483648*y + 0.3333333333*x >= -47960468134.085365) => "
                             "(0.3333333333*x + 0.001*y + 2 == -45812984484.086365);\n}\n")


# With 1.0000000001 read as 1 and 0.3333333333 as 1/3, c1's condition is 3*y + x <= 999999994 and its
# consequence never holds (its left side is above 0, its right side at most -2147483646): c1 needs
# 3*y + x >= 999999995,
# so x = 1000000001 and y = -2 (y = -3 falls short at either x, y = -1 breaks c at once). There c's left side
# is 125000000.125 - 4294967294 + 1000000 = -4168967293.875 exactly, not below it: no point holds both.
# Over x shifted to 0..1, Gurobi's search held c scaled at y a hair (5e-15) past -2, where 2147483647*y is
# a strict margin's worth lower, and its rounded point broke c by 1e-5.
STRICT_SIDE_OVER_2_31 = ("dvar int x in 1000000000..1000000001;\ndvar int y in -3..-1;\nmaximize y;\nsubject to {\n"
                         "  c: 0.125*x + 2147483647*y + 1000000 < -4168967293.875;\n"
                         "  c1: (1.0000000001*y + 0.3333333333*x <= 333333331.6333333) => "
                         "(0.3333333333*x - 333333333 + 4e-09 <= 2147483647*y + 1);\n}\n")


# ------------------------------------------------------------------ coefficients the solvers cannot hold

# Small coefficients are ordinary numbers: each row is scaled (its largest coefficient between 1 and 10)
# or, over integers, read by its whole form, so a row of small coefficients is answered as written.
SMALL_COEFFICIENTS = [
    # 1e-9*x <= 5e-5 is x <= 50000 (and >= for the least)
    ("int_small", "dvar int x in 0..100000;\nmaximize x;\nsubject to {\n  c: 0.000000001*x <= 0.00005;\n}\n",
     50000),
    ("int_small_ge", "dvar int x in 0..100000;\nminimize x;\nsubject to {\n  c: 0.000000001*x >= 0.00005;\n}\n",
     50000),
    ("float_small", "dvar float y in 0..100000;\nmaximize y;\nsubject to {\n  c: 1e-10*y <= 0.000005;\n}\n",
     50000),
    # x <= 3 from c; b => x <= 4 holds there: 3 + 3
    ("int_step", "dvar int x in 0..10;\ndvar boolean b;\nmaximize x + 3*b;\nsubject to {\n  b => (x <= 4);\n"
                 "  c: 0.00000001*x <= 0.00000003;\n}\n", 6),
    ("float_step", "dvar float x in 0..10;\ndvar boolean b;\nmaximize x + 3*b;\nsubject to {\n  b => (x <= 4);\n"
                   "  c: 0.00000001*x <= 0.00000003;\n}\n", 6),
    # b = 1 needs x <= 3 (6); b = 0 leaves x = 10
    ("in_a_condition", "dvar int x in 0..10;\ndvar boolean b;\nmaximize x + 3*b;\nsubject to {\n"
                       "  c: b => (0.00000001*x <= 0.00000003);\n}\n", 10),
    # the truth needs 3e-6*y >= 6e-6: y = 2
    ("truth_of_small", "dvar int y in 0..2;\ndvar boolean b;\nminimize y;\nsubject to {\n"
                       "  c: b == (0.000003*y >= 0.000006);\n  b == 1;\n}\n", 2),
    # over integers a spread of 1e9 is the whole form 1000000000*x + y <= 5000000000: x = 4, y = 100000
    ("int_spread", "dvar int x in 0..10;\ndvar int y in 0..100000;\nmaximize x + y;\nsubject to {\n"
                   "  c: x + 0.000000001*y <= 5;\n}\n", 100004),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", SMALL_COEFFICIENTS, ids=[c[0] for c in SMALL_COEFFICIENTS])
def test_small_coefficients_are_answered(tmp_path, road, name, text, optimum):
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == pytest.approx(optimum, rel=1e-9, abs=1e-6), result


# y*(1 + 5e-10) <= 5 with a from the data: y = 5 / 1.0000000005, exactly, to the solvers' tolerance
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_small_coefficient_from_data_is_answered(tmp_path, road):
    text = ("float a = 0.0000000005;\ndvar float y in 0..10;\nmaximize y;\nsubject to {\n"
            "  c: y + a*y <= 5;\n  c2: a*y <= 1;\n}\n")
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL", result
    assert abs(F(result["objective_value"]) - 5 / F("1.0000000005")) < F("2e-7"), result


# A row over a continuous variable whose coefficients span more than 1e8 is refused: scaled so that the
# largest is between 1 and 10, a coefficient below 1e-8 is one HiGHS drops (1e-9 and less) or holds to its
# tolerance only, which would make the row another one.
SPREAD_ROWS = [
    ("float_pair", "dvar float x in 0..10;\ndvar float y in 0..100000;\nmaximize x + y;\nsubject to {\n"
                   "  c: x + 0.000000001*y <= 5;\n}\n", "1e-09"),
    ("from_data", "float a = 0.0000000005;\ndvar float y in 0..10;\ndvar float z in 0..10;\nmaximize y;\n"
                  "subject to {\n  c: y + a*z <= 5;\n}\n", "5e-10"),
    ("in_a_condition", "dvar float x in 0..10;\ndvar int y in 0..10;\ndvar boolean b;\nmaximize x + 3*b;\n"
                       "subject to {\n  c: b => (x + 0.000000001*y <= 3);\n}\n", "1e-09"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, number", SPREAD_ROWS, ids=[c[0] for c in SPREAD_ROWS])
def test_a_row_whose_coefficients_span_too_much_is_refused(tmp_path, road, name, text, number):
    message = refusal(tmp_path, text, road)
    assert "span more than the solvers hold" in message and number in message, message
    assert "'c'" in message or (road == ("program", "gurobi") and "the comparison of '_t" in message), message
    if road != ("program", "gurobi"):
        line = text[:text.index("c:")].count("\n") + 1
        assert f"Line {line}" in message, message


HELD_COEFFICIENTS = [
    # 0.000001*x <= 0.0000035 over the integers is x <= 3 (a whole form: 2x <= 7)
    ("integer_step_at_the_limit", "dvar int x in 0..10;\nmaximize x;\nsubject to {\n"
                                  "  c: 0.000001*x <= 0.0000035;\n}\n", 3),
    # 0.1 + 0.2 - 0.3 leaves 5.6e-17 on x: rounding, not a number of the model (the row is y <= 5)
    ("terms_that_cancel", "dvar float x in 0..10;\ndvar float y in 0..10;\nmaximize y;\nsubject to {\n"
                          "  c: 0.1*x + 0.2*x - 0.3*x + y <= 5;\n}\n", 5),
]


# ------------------------------------------------------------------ constants rounded outward

def exact_optimum(row_holds):
    """max x over x in 0..2 and binaries b, c with b == 1 and b == row_holds(b, c, x) read exactly."""
    best = None
    for x, b, c in itertools.product(range(3), range(2), range(2)):
        if b == 1 and bool(row_holds(b, c, x)) == bool(b):
            best = x if best is None else max(best, x)
    return best


F = fractions.Fraction
# At b = c = 1 the side reads 0.3333333333 + 2147483648 + 1.9999999998 > 2147483648 at x = 2. Summed in
# doubles the box's largest value of the side, 2147483650.3333333331 - 2147483648, came 3.2e-7 short,
# which cut x = 2 from the rows; rounded outward it cuts nothing.
BIG_SIDES = [
    ("greater", "c0: b == (0.3333333333*b + 2147483648*c + 0.9999999999*x > 2147483648);",
     lambda b, c, x: F("0.3333333333") * b + 2147483648 * c + F("0.9999999999") * x > 2147483648),
    ("not_at_most", "c0: b == !(0.3333333333*b + 2147483648*c + 0.9999999999*x <= 2147483648);",
     lambda b, c, x: not (F("0.3333333333") * b + 2147483648 * c + F("0.9999999999") * x <= 2147483648)),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, row, holds", BIG_SIDES, ids=[c[0] for c in BIG_SIDES])
def test_a_side_summed_near_2_31_past_the_whole_coefficients_is_refused(tmp_path, road, name, row, holds):
    # made whole by 10**10 (for 0.3333333333), 2147483648*c is past what HiGHS takes: refused before the solve
    assert exact_optimum(holds) == 2
    text = f"dvar int x in 0..2;\ndvar boolean b;\ndvar boolean c;\nmaximize x;\nsubject to {{\n  {row}\n  c1: b == 1;\n}}\n"
    message = refusal(tmp_path, text, road)
    assert "'c0'" in message and "past what the solvers hold" in message, message


# ------------------------------------------------------------------ one reading of a plain row

# 1.0000000001 is no fraction with a small denominator to within a double's rounding (it is 1 + 1e-10), so
# the row goes to the solvers as written and is read as written: at x = 1e9 it is 1000000000.1 >= 1000000000.05.
# Read snapped to x >= 1000000001 the check broke the solvers' right answer by 1.
PLAIN_READINGS = [
    ("near_whole_coefficient", "dvar int x in 0..2000000000;\nminimize x;\nsubject to {\n"
                               "  c: 1.0000000001*x >= 1000000000.05;\n}\n",
     min(x for x in (999999999, 1000000000, 1000000001) if F("1.0000000001") * x >= F("1000000000.05"))),
    # 0.1 and 0.3 are 1/10 and 3/10 to within their doubles' rounding: x <= 3 exactly
    ("decimal_fractions", "dvar int x in 0..10;\nmaximize x;\nsubject to {\n  c: 0.1*x <= 0.3;\n}\n",
     max(x for x in range(11) if F("0.1") * x <= F("0.3"))),
    # 0.9999999999 is 3 times 0.3333333333 as written (not as doubles): the row is 0.3333333333*(3*z + x) against
    # its side as written, which no whole point meets (3*z + x = 2147483652 misses it by 1.2e-8; as its doubles
    # SciPy held it there, and Gurobi did not); as '<=' and '>=' it cuts x by the enumeration below
    *[(f"decimals_one_factor_off_the_whole_form_{name}",
       "dvar int x in 2147483648..2147483650;\ndvar int z in 1..1;\nminimize 3*x;\nsubject to {\n"
       f"  c: 0.9999999999*z + 0.3333333333*x {op} {side};\n}}\n",
       min((3 * x for x in range(2147483648, 2147483651)
            if holds(F("0.9999999999") + F("0.3333333333") * x, F(side))), default=None))
      for name, op, side, holds in [("le", "<=", "715827883.9284172", lambda v, b: v <= b),
                                    ("ge", ">=", "715827883.9284173", lambda v, b: v >= b)]],
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_row_one_factor_off_its_whole_form_as_written_holds_at_no_whole_point(tmp_path, road):
    text = ("dvar int x in 2147483648..2147483650;\ndvar int z in 1..1;\nminimize 3*x;\nsubject to {\n"
            "  c: 0.9999999999*z + 0.3333333333*x == 715827883.9284172;\n}\n")
    assert not [x for x in range(2147483648, 2147483651)
                if F("0.9999999999") + F("0.3333333333") * x == F("715827883.9284172")]
    assert run(tmp_path, text, road)["status"] == "INFEASIBLE"


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", HELD_COEFFICIENTS + PLAIN_READINGS,
                         ids=[c[0] for c in HELD_COEFFICIENTS + PLAIN_READINGS])
def test_rows_the_solvers_hold_as_written_are_solved_as_written(tmp_path, road, name, text, optimum):
    optimum_or_refusal(tmp_path, text, road, optimum)


# A stated row over integer variables whose side reaches 2**53 / 1e6 (about 9.007e9) is read by its whole
# form (times 10**10, its side past 2**53 where x goes to the solvers shifted, which moves it exactly), on
# every road, 0.3333333333 as written (each optimum enumerated below in fractions). SciPy once wrote it as its
# doubles while Gurobi wrote the whole form, and the roads disagreed.
# - edge seed 91457: u = x - 2**37 is 1 or 2 (x >= 2**37 + 1); the strict row always holds (0.1*x alone is
#   1.37e10, past 2147483648*u); the objective's truth is x + 4e-9 < 137438953461.2561 with 0.9999999999 on x,
#   which holds on the whole box (x < 137438953474.99...).
SEED_91457 = ("dvar int x in 137438953472..137438953474;\ndvar int y in 1..5;\ndvar int u in 0..2;\n"
              "maximize y - 3*u + 3*(0.9999999999*x + 4e-09 < 137438953461.2561);\nsubject to {\n"
              "  link: x - u == 137438953472;\n  -3*y + 0.3333333333*x >= 45812984480.75204;\n"
              "  2147483648*u < 2147483647*y + 0.1*x + 3;\n  x >= 137438953473;\n}\n")
THIRD = F("0.3333333333")
WHOLE_SIDES = [
    ("one_variable_shifted", "dvar int x in 137438953472..137438953500;\nminimize x;\nsubject to {\n"
                             "  c: 0.3333333333*x >= 45812984490.75204;\n}\n",
     min(x for x in range(137438953472, 137438953501) if THIRD * x >= F("45812984490.75204")), None),
    ("one_variable_from_zero", "dvar int x in 0..137438953500;\nminimize x;\nsubject to {\n"
                               "  c: 0.3333333333*x >= 45812984490.75204;\n}\n",
     math.ceil(F("45812984490.75204") / THIRD), None),
    ("one_variable_at_most", "dvar int x in 137438953400..137438953500;\nmaximize x;\nsubject to {\n"
                             "  c: 0.3333333333*x <= 45812984490.75204;\n}\n",
     max(x for x in range(137438953400, 137438953501) if THIRD * x <= F("45812984490.75204")), None),
    ("two_variables", "dvar int x in 137438953472..137438953474;\ndvar int y in 1..5;\nmaximize y;\n"
                      "subject to {\n  c: -3*y + 0.3333333333*x >= 45812984480.75204;\n}\n",
     max(y for x in range(137438953472, 137438953475) for y in range(1, 6)
         if THIRD * x - 3 * y >= F("45812984480.75204")), None),
    ("seed_91457", SEED_91457,
     3 + max(y - 3 * (x - 2 ** 37) for x in (2 ** 37 + 1, 2 ** 37 + 2) for y in range(1, 6)
             if THIRD * x - 3 * y >= F("45812984480.75204")), None),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum, point", WHOLE_SIDES, ids=[c[0] for c in WHOLE_SIDES])
def test_a_row_with_a_side_past_2_53_over_1e6_reads_its_whole_form(tmp_path, road, name, text, optimum, point):
    result = optimum_or_refusal(tmp_path, text, road, optimum)
    if point is not None:
        assert {k: result["solution"][k] for k in point} == point, result


# A comparison stated negated near 2**53: 3*x over x in 2**53 - 8..2**53 - 4 is 2.7e16, where doubles are 4
# apart; the column goes to the solvers shifted, which brings the row's threshold to -6442450940. The lowering
# writes !(e != s) as the row e == s; solve's check read it as the truth of e != s, in doubles there (its
# coefficient 2147483647 passes the whole-form limit), and refused the programs' right point (edge seed 120279).
NEAR_2_53 = ("dvar int x in 9007199254740984..9007199254740988;\ndvar int y in -2..1;\ndvar int z in -4..-1;\n"
             "maximize -y;\nsubject to {{\n  c: {};\n}}\n")
ROW_NEAR_2_53 = "2147483647*z + {}*y + 3*x {} 27021591321772012"


def near_2_53_optimum(holds):
    return max(-y for x in range(9007199254740984, 9007199254740989) for y in range(-2, 2) for z in range(-4, 0)
               if holds(2147483647 * z + y + 3 * x - 27021591321772012))


STATED_NEGATIONS = [
    ("not_unequal", "!(" + ROW_NEAR_2_53.format(1, "!=") + ")", near_2_53_optimum(lambda d: d == 0)),
    ("not_not_equal", "!!(" + ROW_NEAR_2_53.format(1, "==") + ")", near_2_53_optimum(lambda d: d == 0)),
    ("unequal_is_false", "(" + ROW_NEAR_2_53.format(1, "!=") + ") == false", near_2_53_optimum(lambda d: d == 0)),
    ("not_less", "!(" + ROW_NEAR_2_53.format(1, "<") + ")", near_2_53_optimum(lambda d: d >= 0)),
]
# the seed itself: 0.9999999999*y made whole by 10**10 puts the side near 2.7e26, past 2**53: refused
SEED_120279 = NEAR_2_53.format("!(" + ROW_NEAR_2_53.format("0.9999999999", "!=") + ")")


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, row, optimum", STATED_NEGATIONS, ids=[c[0] for c in STATED_NEGATIONS])
def test_a_stated_negation_is_checked_as_the_row_it_is(tmp_path, road, name, row, optimum):
    assert optimum == 2  # y = -2, z = -3, x = 2**53 - 7 (and x = 2**53 - 8 for the '>=')
    optimum_or_refusal(tmp_path, NEAR_2_53.format(row), road, optimum)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_edge_seed_120279_is_refused(tmp_path, road):
    assert "past 2**53" in refusal(tmp_path, SEED_120279, road)


# The same row as a disjunct: its side 27021591321772012 lies past 2**53 but is a multiple of 4, which a
# double holds, and the disjunct needs only the rows of its truth (no negation, whose side would be a unit
# off, no double): answered on every road, 2 as enumerated (its big-M rows once went to HiGHS as doubles 4
# apart and held y = -2 at x = 2**53 - 8, 3 short of the side).
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_truth_past_2_53_that_a_double_holds_is_answered(tmp_path, road):
    optimum_or_refusal(tmp_path, NEAR_2_53.format("(" + ROW_NEAR_2_53.format(1, "==") + ") || y >= 5"), road,
                       near_2_53_optimum(lambda d: d == 0))


def test_a_loop_of_rows_with_sides_past_2_53_over_1e6_reads_their_whole_forms_on_both_paths():
    # 0.3333333333*x[i] - i >= 45812984490.75204, each x[i] the least whole number past the side over the
    # coefficient as written, the same rows from the loop's template as from the general path
    from vantel.scipy_run import solve_built
    from vantel.tarnwick import SciPyCSCCodeGenerator

    text = ("dvar int x[1..2] in 137438953472..137438953500;\nminimize sum(i in 1..2) x[i];\nsubject to {\n"
            "  forall(i in 1..2) c: 0.3333333333*x[i] - i >= 45812984490.75204;\n}\n")
    want = sum(math.ceil((F("45812984490.75204") + i) / F("0.3333333333")) for i in (1, 2))
    ast, _, data = OPLCompiler().compile_model(text)
    rows = {}
    for templates in (True, False):
        g = SciPyCSCCodeGenerator(ast, data)
        g._use_templates = templates
        problem = g.build_problem()
        rows[templates] = ([list(r) for r in problem.A_ub], list(problem.b_ub))
        with contextlib.redirect_stdout(io.StringIO()):
            result = solve_built(g, problem)
        assert result["status"] == "OPTIMAL" and result["objective_value"] == want, (templates, result)
    assert rows[True] == rows[False], rows


@pytest.mark.parametrize("row, point, holds", [
    ("c: 1.0000000001*x >= 1000000000.05;", 1000000000, True),
    # read as written, within the plain rows' tolerance (1e-6 + 1e-9 * 2e9, about 2): short by 2.95
    ("c: 1.0000000001*x >= 1000000000.05;", 999999997, False),
    # a whole row at 2e9: one past it is never within a tolerance
    ("c: 2*x <= 3999999999;", 1999999999, True),
    ("c: 2*x <= 3999999999;", 2000000000, False),
    ("c: 0.5*x <= 999999999.5;", 1999999999, True),
    ("c: 0.5*x <= 999999999.5;", 2000000000, False),
])
def test_the_check_reads_plain_integer_rows(row, point, holds):
    from vantel.problem_record import check, record_of

    text = f"dvar int x in 0..3000000000;\nminimize x;\nsubject to {{\n  {row}\n}}\n"
    ast, _, data = OPLCompiler().compile_model(text)
    broken = check(record_of(ast, data), [float(point)])
    assert (broken is None) == holds, broken


@pytest.mark.parametrize("threshold, m", [
    # 0.000002*y <= 0.000006 is scaled to 2*y <= 6, which the solvers hold to 1e-7: y reaches 3 + 5e-8, so
    # b => y <= 2.99 keeps its row with the big-M 0.01 and a hair (y + m*b <= 2.99 + m)
    (2.99, 0.01),
    # past 3 + 5e-8 it holds wherever the solvers may put y: no row
    (3.01, None),
])
def test_a_row_is_dropped_only_where_it_holds_within_the_solvers_reach(threshold, m):
    from vantel.tarnwick import SciPyCSCCodeGenerator

    text = (f"dvar float y in 0..10;\ndvar boolean b;\nmaximize y + 3*b;\nsubject to {{\n"
            f"  c0: b => (y <= {threshold});\n  c1: 0.000002*y <= 0.000006;\n}}\n")
    ast, _, data = OPLCompiler().compile_model(text)
    problem = SciPyCSCCodeGenerator(ast, data).build_problem()
    rows = [list(r) for r in problem.A_ub]
    assert len(rows) == (1 if m is None else 2), rows
    if m is not None:
        assert rows[1][0] == 1.0 and rows[1][1] == pytest.approx(m, abs=1e-6), rows
        assert problem.b_ub[1] == pytest.approx(threshold + m, abs=1e-6), problem.b_ub


# ------------------------------------------------------------------ no bound

# 1e20 and more is no bound to either solver: each model is unbounded as the solvers read it, and
# solve says why.
NO_BOUND = [
    ("declared", "dvar float x in 0..1e20;\nmaximize x;\n", "1e+20"),
    ("row", "dvar float x;\nmaximize x;\nsubject to {\n  x <= 1e25;\n}\n", "1e+25"),
    ("negative_row", "dvar float x;\nminimize x;\nsubject to {\n  x >= -1e21;\n}\n", "-1e+21"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, number", NO_BOUND, ids=[c[0] for c in NO_BOUND])
def test_a_bound_of_1e20_or_more_is_none_and_solve_says_so(tmp_path, road, name, text, number):
    result = run(tmp_path, text, road)
    assert result["status"] == "UNBOUNDED", result
    if road[0] == "solve":
        assert f"The model holds the number {number}" in result["message"], result["message"]
        assert "no bound to the solvers" in result["message"], result["message"]
        assert ". The model holds" in result["message"] or ") The model holds" in result["message"], result["message"]


def test_a_bound_below_1e20_is_a_bound(tmp_path):
    result = run(tmp_path, "dvar float x in 0..9e19;\nmaximize x;\n", ("solve", "scipy"))
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 9e19, result


# Integers are written at most 2**63 - 1 in size; arithmetic on them is exact past it:
# (2**63 - 1) + 1 - 9223372036854775800 is 8.
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_integers_as_written_and_past_2_63_in_arithmetic(tmp_path, road):
    text = ("int N = 9223372036854775807;\ndvar int x;\nmaximize x;\nsubject to {\n"
            "  c: x <= N + 1 - 9223372036854775800;\n}\n")
    optimum_or_refusal(tmp_path, text, road, 2 ** 63 - 9223372036854775800)
    with pytest.raises(SemanticError, match="Unsupported integer 9223372036854775808"):
        run(tmp_path, "dvar int x;\nmaximize x;\nsubject to {\n  c: x <= 9223372036854775808;\n}\n", road)


# The comparison always holds (1000000*x >= 2**31 * 1e6, 2*z >= -6), so the row is 2147483647*z + 3*x <=
# 2147483661: z = -1 never fits, z = -2 needs u = x - 2**31 <= 3 (objective 6 - 6 = 0), z = -3 fits every u
# (9 - 8 = 1): the optimum is 0 at z = -2, u = 3 (enumerated). Without presolve HiGHS holds z 4.7e-10 below
# -2 at u = 4, which 2147483647 times that hair lets through; rounded, that point breaks the row by 1, and the
# MIP is solved again split at z.
SPLIT_AT_A_HAIR = """dvar int x in 2147483648..2147483652;
dvar boolean y;
dvar int z in -3..-1;
dvar int u in 0..4;
minimize 2*y - 3*z - 2*u;
subject to {
  link: x - u == 2147483648;
  2147483647*z + 3*x + 1.5*(2*z + 1000000*x >= 2147483647999994) <= 2147483662.5;
}
"""


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_point_a_hair_off_whole_is_split_on_every_road(tmp_path, road):
    result = run(tmp_path, SPLIT_AT_A_HAIR, road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 0, result
    assert (result["solution"]["z"], result["solution"]["u"]) == (-2, 3), result


def test_the_program_carries_the_split_search(tmp_path):
    from vantel._scipy_split import SPLIT_RUNS

    program = OPLCompiler().compile_model(SPLIT_AT_A_HAIR, None, solver="scipy")[1]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(program, "<program>", "exec"), {"results_container": {}})
    assert f"res, {SPLIT_RUNS}, mip_kept, gap_offset)" in program and "import vantel" not in program
    assert "the MIP solved again in" in out.getvalue()


# Plain MIPs (no logical rows) where HiGHS, run without presolve, holds an integer column beside a coefficient
# near 2**31 a hair off whole: the rounded point breaks the row, and the MIP is split at that column.
HAIR_OFF_WHOLE_PLAIN = [
    # x = u - 2**31 (link). The comparison in the objective never holds over the box (x + 10*z <= -2147483698
    # needs x + 10*z 10 below its least, -2147483688), so the objective is -2*y - z + 3*u. At z = -3, c0's left
    # side is -268435456 + u/8 - 6442450941 + 0.3333333333*y = -6710886397 + u/8 + 0.3333333333*y, above the side
    # for y >= 2: z <= -4, and z = -4 leaves 2147483647 to spare, so y = 3, u = 0 gives -6 + 4 = -2 (the 160
    # points enumerated in fractions agree). HiGHS's presolve called it infeasible, and the run without
    # presolve held z 4.7e-10 below -3, where 2147483647 times that hair met c0: solve refused the point
    # (c0 broken by 1), the program answered -2.9999999995
    ("a_plain_row_held_by_a_hair_in_place_of_infeasible",
     "dvar int x in -2147483648..-2147483644;\ndvar int y in 2..3;\ndvar int z in -4..-1;\n"
     "dvar int u in 0..4;\nminimize -2*y - z + 3*u + (0.1*x + z <= -214748369.8);\nsubject to {\n"
     "  link: x - u == -2147483648;\n  c0: 0.125*x + 2147483647*z + 0.3333333333*y <= -6710886397;\n}\n",
     -2, {"x": -2147483648, "y": 3, "z": -4, "u": 0}),
    # y = -1 holds the row at every u (-2147483648 - u <= -1.5): 3 + 3*u, least 3 at u = 0; y = 0 needs
    # u >= 1.5: 4.5; y >= 1 never. Presolve called 4.5 optimal; without it HiGHS held y 7e-10 below 0 with
    # u = 0 (objective 2e-9), which rounded needs u = 1.5: the polished point 4.5 is worse than the MIP's by
    # more than the gap, and split at y the MIP reaches 3
    ("a_polish_worse_than_the_mip_by_more_than_the_gap",
     "dvar int y in -1..2;\ndvar float u in 0..3;\nminimize -3*y + 3*u;\nsubject to {\n"
     "  c: 2147483648*y - u <= -1.5;\n}\n", 3, {"y": -1, "u": 0}),
]
HAIR_OFF_WHOLE_PLAIN_CASES = [(r, *c) for r in ROADS for c in HAIR_OFF_WHOLE_PLAIN[:1]]


# c0 is past what the solvers hold as written: made whole by 10**10, its coefficient on z is
# 2147483647 * 10**10. Refused on every road before the solve, where the solvers held it by a hair (its
# optimum by enumeration below).
@pytest.mark.parametrize("road, name, text, optimum, point", HAIR_OFF_WHOLE_PLAIN_CASES,
                         ids=[f"{c[1]}-{'-'.join(c[0])}" for c in HAIR_OFF_WHOLE_PLAIN_CASES])
def test_a_plain_mip_held_by_a_hair_is_refused(tmp_path, road, name, text, optimum, point):
    message = refusal(tmp_path, text, road)
    assert "past 2**53" in message or "span more than the solvers hold" in message, message


# 2147483648*y - u <= -1.5 is a row the solvers hold as written (entries of 1 and 2**31): handed to them
# so, not scaled down by 1e-9 (which would hold u a hundred times more loosely than written, and drop it as
# a coefficient of 4.7e-10), it is answered on every road, as HiGHS and Gurobi alone answer it.
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_row_the_solvers_hold_as_written_is_answered(tmp_path, road):
    _, text, optimum, point = HAIR_OFF_WHOLE_PLAIN[1]
    r = run(tmp_path, text, road)
    assert r["status"] == "OPTIMAL", r.get("message")
    assert r["objective_value"] == pytest.approx(optimum, abs=1e-6)
    assert {k: r["solution"][k] for k in point} == pytest.approx(point, abs=1e-6)


def test_hair_off_whole_plain_optima_by_enumeration():
    from fractions import Fraction as F

    first = min(-2 * y - z + 3 * u + (F(u - 2**31, 10) + z <= F("-214748369.8"))
                for u in range(5) for y in (2, 3) for z in range(-4, 0)
                if F(u - 2**31, 8) + 2147483647 * z + F("0.3333333333") * y <= -6710886397)
    # u continuous: at each y its least value max(0, 2**31*y + 1.5), where that is at most 3
    second = min(-3 * y + 3 * max(F(0), 2147483648 * y + F(3, 2)) for y in range(-1, 3)
                 if 2147483648 * y + F(3, 2) <= 3)
    assert [first, second] == [c[2] for c in HAIR_OFF_WHOLE_PLAIN]


# The fuzzer's model (seed 2026121405, input 625232) with the coefficient K on y in 0..3: K*y + x + 1 != -1
# fails only at y = 0, x = -2 whatever K > 0, so the optimum is -5 at x = -2, y = 3, b = c = 0 (by
# enumeration of its 192 points in fractions). Terms spanning 1e20 over their bounds are refused on every
# road: at 1e308 the SciPy big-M overflowed to a bare ValueError and Gurobi's search never ended; from 5e20
# on Gurobi answered 0.
def beyond_infinite_model(k):
    return ("dvar int x in -2..3;\ndvar int y in 0..3;\ndvar boolean b;\ndvar boolean c;\n"
            "minimize 1*x + -1*y + 3*b + 1*c;\nsubject to {\n"
            "  (((c && (-1*y + 3*x + 1 > 3)) => (((-1*b != 2)) == ((3*y + 1*b + 1 > 1.5))))) == true;\n"
            "  (((((-1*x + 2*b + 2 == 2)) != ((2*b < 1.5)))) == ((2*y + 2*x >= 1)));\n"
            f"  big: ((!(({k}*y + 1*x + 1 != -1))) != ((c => (3*b + 2 != 0))));\n}}\n")


def test_beyond_infinite_model_optimum_by_enumeration():
    from fractions import Fraction

    def value(k):
        best = None
        for x, y, b, c in itertools.product(range(-2, 4), range(4), (0, 1), (0, 1)):
            first = (not (c and -y + 3 * x + 1 > 3)) or ((-b != 2) == (3 * y + b + 1 > Fraction(3, 2)))
            second = ((-x + 2 * b + 2 == 2) != (2 * b < Fraction(3, 2))) == (2 * y + 2 * x >= 1)
            third = (not (Fraction(k) * y + x + 1 != -1)) != ((not c) or 3 * b + 2 != 0)
            if first and second and third:
                best = x - y + 3 * b + c if best is None else min(best, x - y + 3 * b + c)
        return best

    assert {value(k) for k in ("1e19", "5e20", "1e308")} == {-5}


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("k", ["1e19", "5e20", "1e308"])
def test_a_comparison_reaching_infinity_is_refused(tmp_path, road, k):
    text = beyond_infinite_model(k)
    message = refusal(tmp_path, text, road)
    if k == "1e19":  # spans 3e19 at most, but its coefficient 1e19 is past what HiGHS takes: refused alike
        assert "'big'" in message and "past what the solvers hold" in message, message
        return
    assert "span" in message and "infinite" in message and "Rescale" in message, message
    if road[0] == "solve" or road[1] == "scipy":
        assert "Line 9" in message and "'big'" in message, message


# Rows that hold at no point of the box: y = 1 (the first row; 2*z is at most 2), then z = 1 and
# x = -2147483645 (the second), where the third is 2147483648 - 715827881.45... = 1431655766.5, far from below
# -715826882: INFEASIBLE. Their bounds, propagated before the big-M of the objective's condition was taken,
# ran off to 8e307 (the box's sides crossed and pushed each other on), and the big-M became NaN.
ROWS_THAT_CROSS = ("dvar int x in -2147483648..-2147483644;\ndvar boolean y;\ndvar boolean z;\n"
                   "minimize -4*(y || (1e-06*z + 2147483648*y <= 1.000001));\nsubject to {\n"
                   "  2*z + 2147483648*y >= 2147483647.999999;\n  -x + y + 1000000*z == 2148483646;\n"
                   "  2147483648*z + 0.3333333333*x < -715826882.2617515;\n}\n")


# Infeasible models answered otherwise before (OPTIMAL at a rounded point that broke a row, and an error from
# a big-M taken over crossed bounds), whose comparisons are now past what the solvers hold as written (a
# side near 1e19 made whole, a whole coefficient 2147483648 * 10**6): refused on every road before the solve.
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("text", [STRICT_SIDE_OVER_2_31, ROWS_THAT_CROSS], ids=["rounded_point", "rows_that_cross"])
def test_an_infeasible_model_past_what_the_solvers_hold_is_refused(tmp_path, road, text):
    message = refusal(tmp_path, text, road)
    assert "past 2**53" in message or "past what the solvers hold" in message, message


# Comparisons the Gurobi programs refuse while SciPy's lowering never writes them: a tautology around a
# coefficient of 1e-9 ((z => P) || z holds for every z; minimize 2*y + z: y = -4, z = 0, -8), and a
# truth the box decides (0.001*y >= 2*x is false for x near 2**53) in a row whose threshold passes 2**53
# (3*x >= 27021597764222956 from x = 9007199254740986, 3 * 9007199254740985 = ...955 being short:
# x - y = 9007199254740983). Where Gurobi refuses, solve says why in the model's terms with the line,
# not as a failed read of the data.
REFUSED_BY_THE_GUROBI_PROGRAM = [
    ("tautology_around_1e-9", "dvar int y in -4..-3;\ndvar boolean z;\nminimize 2*y + z;\nsubject to {\n"
                              "  (z => (1e-09*y <= -0.500000004)) || z;\n}\n", -8, "ignore coefficients"),
    ("decided_truth_past_2_53", "dvar int x in 9007199254740984..9007199254740987;\ndvar int y in -1..3;\n"
                                "minimize x - y;\nsubject to {\n"
                                "  c1: 3*x - 4*(0.001*y >= 2*x) >= 27021597764222956;\n}\n",
     9007199254740983, "past 2**53"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum, why", REFUSED_BY_THE_GUROBI_PROGRAM,
                         ids=[c[0] for c in REFUSED_BY_THE_GUROBI_PROGRAM])
def test_a_refusal_of_the_gurobi_program_is_said_in_the_models_terms(tmp_path, road, name, text, optimum, why):
    if road[1] == "scipy":
        optimum_or_refusal(tmp_path, text, road, optimum)
        return
    try:
        optimum_or_refusal(tmp_path, text, road, optimum)
    except (SemanticError, ValueError) as exc:
        message = str(exc)
        assert why in message and "line 5 of the model" in message and "rescale" in message.lower(), message
        assert "failed while building" not in message and "index is outside" not in message, message


# x in {2**37, 2**37 + 1}: the count of three comparisons, the second made whole by 10**10 with its side
# near 1.4e21 (refused, above; the optimum by enumeration is 1).
WHOLE_FORM_THE_BOX_DECIDES = ("dvar int x in 137438953472..137438953473;\ndvar int y in -1..2;\nmaximize -y;\n"
                              "subject to {\n  c: (1000000*x != 2*y) + (0.9999999999*x + 2*y + 2e-09 >= "
                              "137438953459.7561) + (-2147483648*y + 0.3333333333*x + 3 >= 43665500840.9187) "
                              "<= 2;\n}\n")


# Sides a shift or a margin moved: the optimum, and where the model holds a single best point, its y.
SHIFTED_SIDES = [("a_decimal_side_past_what_its_double_holds", DECIMAL_SIDE_AT_2_37, -3, None),
                 # made whole by 10**10, its coefficient 2147483648 * 10**10: refused (as written, -4)
                 ("a_margin_row_keeps_its_margin_through_its_big_m_and_shift", MARGIN_KEPT_THROUGH_BIG_M, None, None)]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum, y", SHIFTED_SIDES, ids=[c[0] for c in SHIFTED_SIDES])
def test_a_shifted_side_keeps_what_it_was_written_with(tmp_path, road, name, text, optimum, y):
    if optimum is None:
        assert "past what the solvers hold" in refusal(tmp_path, text, road)
        return
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == optimum, result
    if y is not None:
        assert result["solution"]["y"] == y, result


# x = 1000000. The first comparison holds at y = 0 (333333.6676 >= 333333.3333 + 0.001*z), 3*x > z always:
# the count leaves y = 1 and 1000000*z >= 1e-06*y false. That comparison is the whole form 10**12*z >= y,
# false at z = 0 (y = 1): minimize -z gives 0 at z = 0. Gurobi once held the row of its false side at
# z = -9e-12 (whole within its integrality tolerance, times 1e6), a point that rounded breaks it.
HAIR_IN_AN_INDICATOR = ("dvar int x in 1000000..1000004;\ndvar boolean y;\ndvar int z in -2..2;\nminimize -z;\n"
                        "subject to {\n  link: x == 1000000;\n"
                        "  (333333.6676333333 >= 0.001*z + 2*y + 0.3333333333*x) + (3*x > z) + "
                        "(1000000*z >= 1e-06*y) <= 1;\n}\n")


# u = x - 9007199254740984. 1.0000000001*y < 1.0000000001 is y < 1 as read, false over y in 1..3, so the count
# needs 3*x <= 27021597764222960, x <= 9007199254740986 (3 * 9007199254740987 = 27021597764222961): u <= 2,
# y = 3, -5. The Gurobi programs took the big-M of that truth's row from the interval of 3*x summed in
# doubles, where 3 * 9007199254740987 rounds to the threshold itself, found the row always holding and wrote
# none: x = 9007199254740987 with the truth at 1 (solve ERROR, the program -6).
WHOLE_ROW_PAST_2_53 = ("dvar int x in 9007199254740984..9007199254740987;\ndvar int y in 1..3;\ndvar int u in 0..3;\n"
                       "minimize -y - u;\nsubject to {\n  link: x - u == 9007199254740984;\n"
                       "  (1.0000000001*y < 1.0000000001) + (3*x <= 27021597764222960) > 0;\n}\n")


# Gurobi's roads against the documented optimum, and the point where it is the only one.
GUROBI_READINGS = [("an_integer_a_hair_off_whole_in_an_indicator_row", HAIR_IN_AN_INDICATOR, 0, ("z", 0)),
                   ("a_truths_big_m_over_values_past_2_53", WHOLE_ROW_PAST_2_53, -5, ("x", 9007199254740986))]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum, point", GUROBI_READINGS, ids=[c[0] for c in GUROBI_READINGS])
def test_gurobi_holds_the_documented_reading(tmp_path, road, name, text, optimum, point):
    result = optimum_or_refusal(tmp_path, text, road, optimum)
    if point is not None:
        assert result["solution"][point[0]] == point[1], result


# Comparisons of logical constraints whose whole form (0.9999999999 times 10**10 on a column near 1e6 or
# 2**37) has a side past 2**53 that no double holds: refused on every road, where the columns go to the
# solvers shifted too (their optima by enumeration: 6 and 1).
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("text", [BIG_M_OF_A_NEAR_WHOLE, WHOLE_FORM_THE_BOX_DECIDES],
                         ids=["big_m_of_a_near_whole", "a_whole_comparison_the_box_decides"])
def test_a_logical_comparison_past_2_53_is_refused(tmp_path, road, text):
    message = refusal(tmp_path, text, road)
    assert "past 2**53" in message and ("'c0'" in message or "'c'" in message), message


# ------------------------------------------------------------------ sums of decimals past 2**32

# Past 2**32 a side reads as the decimal written, and numbers summed into it as the sum of their decimals (the
# double nearest it). 273667667104.09 + 2147483648 is 275815150752.09, and 0.01*x <= that is x <= 27581515075209
# exactly (100 times the side), so u = x - 27581515075207 <= 2. Their doubles sum to 275815150752.08997, one
# double below the decimal's, whose 100 times is 27581515075208.997: read so, x <= 27581515075208 (u <= 1).
MOVED_SIDE = "0.01*x - 2147483648 <= 273667667104.09"
MOVED_BOX = "dvar int x in 27581515075207..27581515075210;\ndvar int u in 0..3;\n"
DECIMAL_SUMS = [
    # maximize u: 2 (the doubles' sum gave 1)
    ("a_stated_row", MOVED_BOX + "maximize u;\nsubject to {\n  link: x - u == 27581515075207;\n"
                     f"  c: {MOVED_SIDE};\n}}\n", 2),
    # the comparison holds at u <= 2, where b = 0; at u = 3 b = 1: 10 - 9 = 1 beats 0 at u = 0 (the doubles' sum
    # made u = 2 outside it too: 10 - 6 = 4)
    ("a_condition", MOVED_BOX + "dvar int b in 0..1;\nmaximize 10*b - 3*u;\nsubject to {\n"
                    f"  link: x - u == 27581515075207;\n  c: ({MOVED_SIDE}) => b == 0;\n}}\n", 1),
    # the sum within a side, and in a parameter of the model: 2 (the Gurobi programs summed both in Python's doubles)
    ("a_sides_own_sum", MOVED_BOX + "maximize u;\nsubject to {\n  link: x - u == 27581515075207;\n"
                        "  c: 0.01*x <= 273667667104.09 + 2147483648;\n}\n", 2),
    ("a_parameters_sum", "float t = 273667667104.09 + 2147483648;\n" + MOVED_BOX + "maximize u;\nsubject to {\n"
                         "  link: x - u == 27581515075207;\n  c: 0.01*x <= t;\n}\n", 2),
    ("a_parameters_aggregate", "float s[1..2] = [273667667104.09, 2147483648];\nfloat t = sum(i in 1..2) s[i];\n"
                               + MOVED_BOX + "maximize u;\nsubject to {\n  link: x - u == 27581515075207;\n"
                               "  c: 0.01*x <= t;\n}\n", 2),
    # the row from data in a loop, each instance as the stated row: 2 + 2
    ("rows_of_a_loop", "float s[1..2] = [273667667104.09, 273667667104.09];\n"
                       "dvar int x[1..2] in 27581515075207..27581515075210;\ndvar int u[1..2] in 0..3;\n"
                       "maximize sum(i in 1..2) u[i];\nsubject to {\n"
                       "  forall(i in 1..2) link: x[i] - u[i] == 27581515075207;\n"
                       "  forall(i in 1..2) c: 0.01*x[i] - 2147483648 <= s[i];\n}\n", 4),
    # Edge seed 70488 shrunk: the consequence's 0.9999999999*x, x near 2**37, is made whole by 10**10 with its
    # side near 1.4e21, past 2**53: refused on every road (as written the optimum is 3).
    ("edge_seed_70488", "dvar int x in 137438953472..137438953475;\ndvar int y in -3..1;\ndvar int z in 1..2;\n"
                        "dvar int u in 0..3;\nmaximize -2*y - 3*u;\nsubject to {\n"
                        "  link: x - u == 137438953472;\n"
                        "  c: (0.125*x - 3000000 <= 17176869184.124998) => "
                        "(z + 0.9999999999*x + 1000*y >= 137438953460.7561);\n}\n", None),
    # the same side in a stated row: x <= 137438953472, u = 0 (the doubles' sum let u = 1)
    ("a_stated_row_rounded_twice", "dvar int x in 137438953472..137438953475;\ndvar int u in 0..3;\nmaximize u;\n"
                                   "subject to {\n  link: x - u == 137438953472;\n"
                                   "  c: 0.125*x - 3000000 <= 17176869184.124998;\n}\n", 0),
    # Sides summed from the numbers as written. 0.3333333333*(-2) + 3e-09 is -0.6666666636 exactly, so z = -2 holds
    # c (z = -1 does not) and 2*y + z is at most 4 - 2 = 2; the doubles' sum of the two sides' numbers printed as
    # -0.6666666666000001, which read as written put z = -2 outside (SciPy INFEASIBLE, Gurobi solve ERROR; fresh
    # edge seed 151956). 5999999.599999999 is written 1e-9 off 5999999.6 (its double within a unit in its last
    # place of it): 0.1*z <= -0.400000001 is z <= -5 (read as 5999999.6 the programs answered -4 and solve ERROR;
    # fresh edge seed 152215); under a condition that must hold, 4 - 2 + 10 and -5 + 10.
    ("rounded_sum", "dvar int y in -1..2;\ndvar int z in -2..-1;\nmaximize 2*y + z;\nsubject to {\n"
                    "  c: 0.3333333333*z + 3e-09 <= -0.6666666636;\n}\n", 2),
    ("rounded_sum_in_a_condition", "dvar int y in -1..2;\ndvar int z in -2..-1;\ndvar boolean b;\n"
                                   "maximize 2*y + z + 10*b;\nsubject to {\n"
                                   "  c: b => (0.3333333333*z + 3e-09 <= -0.6666666636);\n  d: b == 1;\n}\n", 12),
    # 0.9999999999*y - 4e-09 >= 0.9999999969 misses y = 1 by 1e-9 (0.9999999959): y = 2 (the Gurobi programs
    # held its doubles at y = 1 and Gurobi's solve refused that point; fresh edge seed 180411). 5.3333333333 - 5
    # is 0.3333333333 as written, so y = 1 holds 0.3333333333*y + 5 == 5.3333333333 exactly (read as its
    # doubles' 0.33333333329999994 no y did; seed 182178)
    ("a_hair_by_its_own_factor", "dvar int y in 0..2;\nminimize y;\nsubject to {\n"
                                 "  c: 0.9999999999*y - 4e-09 >= 0.9999999969;\n}\n", 2),
    ("numbers_that_cancel_written_off_a_fraction", "dvar int y in 0..2;\nmaximize y;\nsubject to {\n"
                                                   "  c: 0.3333333333*y + 5 == 5.3333333333;\n}\n", 1),
    ("off_its_fraction", "dvar int z in -5..-3;\nmaximize z;\nsubject to {\n"
                         "  c: 0.1*z + 6000000 <= 5999999.599999999;\n}\n", -5),
    ("off_its_fraction_in_a_condition", "dvar int z in -5..-3;\ndvar boolean b;\nmaximize z + 10*b;\n"
                                        "subject to {\n  c: b => (0.1*z + 6000000 <= 5999999.599999999);\n"
                                        "  d: b == 1;\n}\n", 5),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name, text, optimum", DECIMAL_SUMS, ids=[c[0] for c in DECIMAL_SUMS])
def test_a_side_sums_the_decimals_written(tmp_path, road, name, text, optimum):
    optimum_or_refusal(tmp_path, text, road, optimum)
