"""Rows as users write them, on the four roads (solve and the exported
program, on SciPy and on Gurobi): every number is the decimal written, rows
over integers are exact, other rows and the objective are scaled. Each
answer is derived here in fractions from the numbers as written, never
taken from what a road printed.
"""
import itertools
import math
import random
import struct
from fractions import Fraction as F

import pytest

from solving import ROAD_IDS, ROADS, on_road as run
from vantel.wrenfold import SemanticError


def least(lo, hi, holds):
    return next(y for y in range(lo, hi + 1) if holds(y))


def most(lo, hi, holds):
    return next(y for y in range(hi, lo - 1, -1) if holds(y))


# One integer column, one row: the threshold is the whole number the row allows, found by walking the
# domain from the side the objective wants (the domains are small, or start right by the threshold).
ONE_ROW = [
    ("y in 0..9", "minimize", "0.000001*y == 0.000003", 3),
    ("y in 0..5", "minimize", "0.000001*y >= 0.000003", least(0, 5, lambda y: F("0.000001") * y >= F("0.000003"))),
    ("y in 0..9", "maximize", "0.00001*y <= 0.00007", most(0, 9, lambda y: F("0.00001") * y <= F("0.00007"))),
    ("y in 0..1000", "maximize", "2e-06*y < 0.001108", most(0, 1000, lambda y: F("2e-06") * y < F("0.001108"))),
    ("y in 0..1000", "minimize", "4.2e-06*y > 0.0011466", least(0, 1000, lambda y: F("4.2e-06") * y > F("0.0011466"))),
    ("y in 0..100000000", "maximize", "3e-05*y < 2831.582879",
     math.ceil(F("2831.582879") / F("3e-05")) - 1),
    ("y in 0..2000000000", "maximize", "7.7e-06*y < 977.42910265",
     math.ceil(F("977.42910265") / F("7.7e-06")) - 1),
    ("y in 0..100000000", "minimize", "0.00125*y > 21881.314999",
     math.floor(F("21881.314999") / F("0.00125")) + 1),
    ("y in 0..100000000", "maximize", "0.001*y < 40835.014001", math.ceil(F("40835.014001") / F("0.001")) - 1),
    ("y in 0..1000000", "maximize", "0.0033*y <= 2172.2646", math.floor(F("2172.2646") / F("0.0033"))),
    ("y in 1000000..1000009", "minimize", "0.0001*y == 100.0003", 1000003),
    ("y in 2147483643..2147483652", "minimize", "123456.789*y >= 265121435365172.694",
     math.ceil(F("265121435365172.694") / F("123456.789"))),
    # units a practitioner writes at their natural scale
    ("units in 0..1000000", "maximize", "0.00000035*units <= 0.2", math.floor(F("0.2") / F("0.00000035"))),
    ("n in 0..100000000", "maximize", "0.0000001*n <= 0.5", 5000000),
    # a threshold past 2**53 that a double holds
    ("t in 0..40000000000000000", "maximize", "t <= 31536000000000000", 31536000000000000),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("domain, sense, row, optimum", ONE_ROW, ids=[c[2] for c in ONE_ROW])
def test_one_row_over_an_integer_is_exact(tmp_path, road, domain, sense, row, optimum):
    var = domain.split()[0]
    text = f"dvar int {domain};\n{sense} {var};\nsubject to {{\n  c: {row};\n}}\n"
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == optimum, result


# Logical constraints and continuous rows: (model, optimum by hand)
LOGICAL_AND_CONTINUOUS = [
    # 3e-6*y >= 6e-6 is y >= 2
    ("dvar int y in 0..2;\ndvar boolean b;\nminimize y;\nsubject to {\n  c: b == (0.000003*y >= 0.000006);\n"
     "  d: b == 1;\n}\n", 2),
    ("dvar int y in 0..5;\nminimize y;\nsubject to {\n  c: (0.000001*y >= 0.000003) && (y >= 0);\n}\n", 3),
    # a 1e-6 coefficient gets the margin a coefficient of 1 gets: y >= 4, no more
    ("dvar float y in 0..4;\nminimize y;\nsubject to {\n  c: (0.000001*y >= 0.000004) && (y >= 0);\n}\n", 4),
    ("dvar float y in 0..4;\ndvar boolean b;\nminimize y;\nsubject to {\n  c: b == (0.000001*y >= 0.000004);\n"
     "  d: b == 1;\n}\n", 4),
    # with b = 0 the implication holds: x = 0, b = 0
    ("dvar int x in 0..1;\ndvar boolean b;\nminimize x + 3*b;\nsubject to {\n"
     "  c: b => ((-0.25*x + 2147483648*b >= 0.000001) + b >= 1);\n}\n", 0),
    # interest per second: bal <= 0.001 / 0.0000000015854896
    ("dvar float bal in 0..1000000;\nmaximize bal;\nsubject to {\n  c: 0.0000000015854896*bal <= 0.001;\n}\n",
     F("0.001") / F("0.0000000015854896")),
    ("dvar float wh in 0..5000000000000;\nmaximize wh;\nsubject to {\n  cap: 0.000000000001*wh <= 3.5;\n}\n",
     F("3.5e12")),
    # w2 costs more per unit of the first row than w1 (0.09/0.0005 > 0.04/0.0003): the row binds on w1 and w3,
    # 0.0003*w1 + 0.0000008*(1 - w1) = 0.0002, w1 = 0.0001992/0.0002992 = 249/374
    ("dvar float+ w1;\ndvar float+ w2;\ndvar float+ w3;\nminimize 0.04*w1 + 0.09*w2;\nsubject to {\n"
     "  a: 0.0003*w1 + 0.0005*w2 + 0.0000008*w3 >= 0.0002;\n  b: w1 + w2 + w3 == 1;\n}\n", F("0.04") * 249 / 374),
    # shifted columns: at x1 = 1e12 + 1 the row holds at every x2 (0.2*x1 alone is 200000000000.2, and
    # 0.000003*x2 is past 370.37), so the least x2, 123456789, gives 2*(1e12 + 1) - 3*123456789; at x1 = 1e12
    # the objective is 2 less at best
    ("dvar int x1 in 1000000000000..1000000000001;\ndvar int x2 in 123456789..123456793;\n"
     "maximize 2*x1 + -3*x2;\nsubject to {\n  c1: 0.2*x1 + 0.000003*x2 > 200000000370.370365;\n}\n",
     2 * 1000000000001 - 3 * 123456789),
    # the objective scaled to the solvers: costs of 1e25 and 1e300 are numbers, not infinity
    ("dvar float x in 1..10;\nminimize 1e25*x;\n", F("1e25")),
    ("dvar float x in 1..10;\ndvar float y in 1..10;\nminimize 1e25*x + 1e25*y;\n", F("2e25")),
    ("dvar float x in 1..10;\nmaximize 1e300*x;\n", F("1e301")),
    # a cost of 1e-9 kept by the polish: b = 1 and f = 5e8, 1 + 0.5
    ("dvar boolean b;\ndvar float f in 0..1000000000;\nmaximize b + 0.000000001*f;\nsubject to {\n"
     "  c: b == 1 => f <= 500000000;\n}\n", F("1.5")),
    # the truth is never 1 (3e10*z == 30000000010 + y has no whole solution), and z = 3 holds the row at
    # either y: 3. Its big-M of 6e10 has HiGHS run without presolve, which cut z = 3 off
    ("dvar boolean y;\ndvar int z in 0..3;\nmaximize z + 3*(1e-10*y - 3*z + 1 == -2.000000001);\nsubject to {\n"
     "  1000000*y + 1000*z >= 3000;\n}\n", 3),
    # an asserted strict side is its next whole number, read at once: times 1e10 the row is
    # 2e10*y + 10000000001*(z + x) <= -10000030000990000, held by a double, where the side of its
    # negation, -10000030000989999, is not (edge seed 980391: refused on three roads, answered on the
    # fourth). z = 1, and at x = -1000000, y = -2 the row reads -1000003.0000999999 < -1000003.0000989999: -2
    *((f"dvar int x in -1000000..-999998;\ndvar int y in -2..0;\ndvar boolean z;\n"
       f"minimize -2*(z || (1.0000000001*z + 0.125*x < 1e-06*y));\nsubject to {{\n  c0: {c0};\n}}\n", -2)
      for c0 in ("z && (2*y + 1.0000000001*z + 1.0000000001*x < -1000003.0000989999)",
                 "!(!z || (2*y + 1.0000000001*z + 1.0000000001*x >= -1000003.0000989999))")),
    # the condition of an implication writes its negation's row alone, times 1e10
    # 10000000001*x + z + 9999990001000000 <= 0, exact; the strict side it never writes (its next whole
    # number, past 2**53 and odd) is no reason to refuse it (edge seed 990121: refused on three roads).
    # At x = -1000000 the condition is false (-1000004.0001 + 1e-10*z), and the objective is -4 anywhere
    ("dvar int x in -1000000..-999999;\ndvar int y in 1..1;\ndvar boolean z;\n"
     "minimize -4*(-2147483648*y <= -2147483647.5);\nsubject to {\n"
     "  (1.0000000001*x + 1e-10*z - 4 > -1000003.0001) => (1000000*z + 0.001*y - 0.5*x == 499999.501);\n}\n", -4),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("text, optimum", LOGICAL_AND_CONTINUOUS, ids=range(len(LOGICAL_AND_CONTINUOUS)))
def test_logical_and_continuous_rows_reach_the_optimum_written(tmp_path, road, text, optimum):
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL", result
    assert abs(F(result["objective_value"]) - optimum) <= F("1e-7") * max(1, abs(optimum)), result


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_grams_to_tonnes_from_the_data(tmp_path, road):
    # 0.000001 * (0.25*l1 + 0.5*l2 + 1.5*l3) <= 2.5: lots of the lightest, l1 = 2.5 / 0.00000025 = 1e7
    text = ("range I = 1..3;\nfloat gpl[I] = ...;\ndvar int lots[I] in 0..100000000;\nmaximize sum(i in I) lots[i];\n"
            "subject to {\n  c: sum(i in I) 0.000001*gpl[i]*lots[i] <= 2.5;\n}\n")
    result = run(tmp_path, text, road, "gpl = [0.25, 0.5, 1.5];\n")
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 10000000, result


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_whole_form_past_what_the_solvers_hold_is_refused_on_every_road(tmp_path, road):
    # the disjunct made whole by 10**6 has the coefficient 1e15 on x1, which HiGHS refuses: refused before any
    # solve on every road, where one road answered at a point that broke it and another INFEASIBLE
    text = ("dvar int x1 in 9007199254740989..9007199254740990;\ndvar int x2 in -3..-2;\nmaximize x1;\n"
            "subject to {\n  c0: (1e9*x1 + 0.000001*x2 == 9.007199254740989e+24) || (x2 == 5);\n}\n")
    with pytest.raises((SemanticError, ValueError), match="c0.*1000000000000000.0|1000000000000000.0.*c0"):
        run(tmp_path, text, road)


# Whole rows whose unit lies within the solvers' tolerance of the scaled row: each solver alone held them
# at a point a unit short (6e10*y + 8131*b >= 120000008132 at y = 2, b = 1) or cut the optimum off.
# (declarations, objective as a function of the point, its text, rows as functions of the point, their text)
UNIT_ROWS = [
    ("dvar int y in 0..5;\ndvar boolean b;", lambda y, b: y - 2 * b, "minimize y - 2*b;",
     [lambda y, b: 600 * y + F("8.131e-5") * b > F("1200.00008131"),
      lambda y, b: F("0.0000685") * y + F("0.0528") * b >= F("0.05293699")],
     "c1: 600*y + 8.131e-5*b > 1200.00008131;\n  c2: 0.0000685*y + 0.0528*b >= 0.05293699;"),
    ("dvar int y in 0..5;\ndvar boolean b;", lambda y, b: y - 2 * b, "minimize y - 2*b;",
     [lambda y, b: 34100997 * y + b >= 34100999], "c: 34100997*y + b >= 34100999;"),
    ("dvar boolean y;\ndvar boolean b;", lambda y, b: y + b, "maximize y + b;",
     [lambda y, b: 60000000000 * y + 8131 * b <= 60000008130], "c: 60000000000*y + 8131*b <= 60000008130;"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("decls, cost, objective, rows, text", UNIT_ROWS, ids=range(len(UNIT_ROWS)))
def test_whole_rows_a_unit_apart_at_any_spread(tmp_path, road, decls, cost, objective, rows, text):
    box = [range(0, 6) if "int y" in decls else range(0, 2), range(0, 2)]
    pick = min if objective.startswith("minimize") else max
    best = pick((cost(y, b), y, b) for y in box[0] for b in box[1] if all(r(y, b) for r in rows))
    result = run(tmp_path, f"{decls}\n{objective}\nsubject to {{\n  {text}\n}}\n", road)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert (result["objective_value"], result["solution"]["y"], result["solution"]["b"]) == best


# The whole forms of these equalities have sides of 1.8e12 and 3.1e13, past what HiGHS's tolerance of 1e-7
# holds: it called the model infeasible with presolve on and off, where y = 1198877896, b = 1 holds both
# exactly. The confirmation of an infeasible answer over the rows divided finds it.
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_equalities_with_whole_sides_past_the_solvers_tolerance_reach_their_one_point(tmp_path, road):
    a1, b1, r1 = F("-0.000036975"), F("0.00062"), F("-44328.5095846")
    a2, b2, r2 = F("-524.5"), F("67.98"), F("-628811456384.02")
    points = [(int(y), b) for b in (0, 1) for y in [(r2 - b2 * b) / a2]
              if y.denominator == 1 and 0 <= y <= 2000000000 and a1 * y + b1 * b == r1]
    assert len(points) == 1
    y, b = points[0]
    text = ("dvar int y in 0..2000000000;\ndvar boolean b;\nminimize y - 3*b;\nsubject to {\n"
            "  c1: -0.000036975*y + 0.00062*b == -44328.5095846;\n"
            "  c2: -524.5*y + 67.98*b == -628811456384.02;\n}\n")
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert (result["objective_value"], result["solution"]) == (y - 3 * b, {"y": y, "b": b})


# An invoice in cents with a side of 2.5e12: HiGHS's presolve ended its process on signal 11, which was
# ERROR; the runs after it (presolve off) answer. By hand: 224945*x1 + 3483927*x2 + 4990200*y ==
# 2475922886345 over the 42 pairs (x1, x2), each y by exact division. The SciPy program runs HiGHS in its own
# process, which that fault ends: not on its road.
IN_A_CHILD = [(road, name) for road, name in zip(ROADS, ROAD_IDS) if road != ("program", "scipy")]


@pytest.mark.parametrize("road", [r for r, _ in IN_A_CHILD], ids=[n for _, n in IN_A_CHILD])
def test_an_invoice_whose_presolve_ends_highs_process_is_answered(tmp_path, road):
    points = [(x1, x2, (F("24759228863.45") - F("2249.45") * x1 - F("34839.27") * x2) / F("49902.00"))
              for x1 in range(21) for x2 in range(2)]
    points = [(x1, x2, int(y)) for x1, x2, y in points if y.denominator == 1 and 100000 <= y <= 1100000]
    best = min(points, key=lambda p: p[2])
    text = ("dvar int x1 in 0..20;\ndvar boolean x2;\ndvar int y in 100000..1100000;\nminimize y;\nsubject to {\n"
            "  r1: 2249.45*x1 + 34839.27*x2 + 49902.00*y == 24759228863.45;\n}\n")
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert (result["objective_value"], result["solution"]) == (best[2], dict(zip(("x1", "x2", "y"), best)))


# A side whose decimals no double holds, beside an integer column far from zero: the row reaches the solvers
# with that column shifted to start at zero, and its side moves by the shift exactly, from the decimals written
# (the double of 1500000000000000.37 is ...0.25, which once shifted left r = 0.2 or 0.25, or no r in 0.3..1).
# The right r: y's two values, each leaving the interval of r its row allows, in fractions.
FAR_SIDES = [
    ("dvar int y in 300000000..300000001;\ndvar float r in 0.3..1;", "minimize r + 2*y;",
     "5000000*y + r == 1500000000000000.37", 300000000, 5000000, "1500000000000000.37", "=="),
    ("dvar int y in 300000000..300000001;\ndvar float r in 0..1;", "minimize r + 2*y;",
     "5000000*y + r >= 1500000000000000.37", 300000000, 5000000, "1500000000000000.37", ">="),
    ("dvar int y in 300000000..300000001;\ndvar float r in 0..1;", "maximize r - 2*y;",
     "-5000000*y - r >= -1500000000000000.37", 300000000, 5000000, "1500000000000000.37", "<="),
    ("dvar int y in 10000000..10000001;\ndvar float r in 0.45..1;", "minimize r + 2*y;",
     "1000000*y + r == 10000000000000.45", 10000000, 1000000, "10000000000000.45", "=="),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("decls, objective, row, low, a, side, op", FAR_SIDES, ids=["eq", "ge", "le", "eq13"])
def test_a_side_no_double_holds_moves_exactly_with_a_shifted_column(tmp_path, road, decls, objective, row, low,
                                                                    a, side, op):
    lo, hi = (F(v) for v in decls.split(" in ")[-1].rstrip(";").split(".."))
    points = []
    for y in (low, low + 1):
        rest = F(side) - a * y  # r == rest, r >= rest or r <= rest
        r = {"==": rest, ">=": max(lo, rest), "<=": min(hi, rest)}[op]
        if lo <= r <= hi and (op != "==" or r == rest):
            points.append((r + 2 * y if objective.startswith("minimize") else r - 2 * y, y, r))
    value, y, r = (min if objective.startswith("minimize") else max)(points)
    result = run(tmp_path, f"{decls}\n{objective}\nsubject to {{\n  c: {row};\n}}\n", road)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["solution"]["y"] == y
    assert result["solution"]["r"] == pytest.approx(float(r), abs=1e-9)
    assert result["objective_value"] == pytest.approx(float(value), abs=1e-6)


# An invoice whose count y lies far from zero: shifted, its side moves by 12345.67 * 300000000 as written; moved
# by the double of 12345.67 it fell 2.2e-5 short of the one point (5, 6, 2, 300000086) with r = 0 (Gurobi:
# INFEASIBLE). By enumeration in fractions, each y leaving r its one value.
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_an_invoice_with_a_far_count_moves_its_side_by_the_decimals_written(tmp_path, road):
    prices, unit, total = [F("1332.98"), F("631.18"), F("247.72")], F("12345.67"), F("3703702072675.04")
    costs = [F("5.31"), 1, F("0.94")]
    best = min((sum(c * n for c, n in zip(costs, abc)) + y + F("2.72") * r, abc, y, r)
               for abc in itertools.product(range(7), range(7), range(6)) if sum(abc) <= 13
               for rest in [total - sum(p * n for p, n in zip(prices, abc))]
               for y in range(300000000, 300000101) for r in [rest - unit * y] if 0 <= r <= F("0.05"))
    text = ("dvar int a in 0..6;\ndvar int b in 0..6;\ndvar int c in 0..5;\ndvar int y in 300000000..300000100;\n"
            "dvar float r in 0..0.05;\nminimize 5.31*a + b + 0.94*c + y + 2.72*r;\nsubject to {\n"
            "  billed: 3703702072675.04 == 1332.98*a + 631.18*b + 247.72*c + 12345.67*y + r;\n"
            "  items: a + b + c <= 13;\n}\n")
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL", result.get("message")
    value, (a, b, c), y, r = best
    assert result["objective_value"] == pytest.approx(float(value), rel=1e-12)
    assert result["solution"] == pytest.approx({"a": a, "b": b, "c": c, "y": y, "r": float(r)}, abs=1e-7)


# A big-M of 1e9 between a site and its shipments: Gurobi's presolve under the solvers' tight tolerances
# called both sites open (2128.4) optimal, where only the second serves the demand for less (by enumeration,
# gurobi_settings_suite.big_m_best).
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_big_m_of_1e9_keeps_the_cheaper_site(tmp_path, road):
    from gurobi_settings_suite import BIG_M_BEST, BIG_M_TEXT

    result = run(tmp_path, BIG_M_TEXT, road)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert (result["objective_value"], result["solution"]["open1"], result["solution"]["open2"]) == \
        pytest.approx((BIG_M_BEST, 0, 1))


def facilities(seed, sites, customers):
    """A facility location with big-Ms of 1e9 (its text), and its optimum: each set of open sites enumerated, its
    transport solved as a linear program of its own, with no big-M."""
    from scipy.optimize import linprog

    rng = random.Random(seed)
    fixed = [round(rng.uniform(2000, 9000), 2) for _ in range(sites)]
    cap = [round(rng.uniform(80, 300), 1) for _ in range(sites)]
    dem = [round(rng.uniform(5, 40), 2) for _ in range(customers)]
    cost = [[round(rng.uniform(1, 30), 2) for _ in range(customers)] for _ in range(sites)]
    best = math.inf
    for pick in itertools.product((0, 1), repeat=sites):
        open_ = [i for i in range(sites) if pick[i]]
        if sum(cap[i] for i in open_) < sum(dem):
            continue
        rows = [[-(j == k) for _ in open_ for k in range(customers)] for j in range(customers)]
        rows += [[int(i == k) for k in range(len(open_)) for _ in range(customers)] for i in range(len(open_))]
        lp = linprog([cost[i][j] for i in open_ for j in range(customers)], A_ub=rows,
                     b_ub=[-d for d in dem] + [cap[i] for i in open_], method="highs")
        best = min(best, lp.fun + sum(fixed[i] for i in open_))
    text = (f"range Fac = 1..{sites};\nrange Cus = 1..{customers};\nfloat fixedCost[Fac] = {fixed};\n"
            f"float capacity[Fac] = {cap};\nfloat demand[Cus] = {dem};\nfloat shipCost[Fac][Cus] = {cost};\n"
            "dvar boolean open[Fac];\ndvar float+ ship[Fac][Cus];\n"
            "minimize sum(i in Fac) fixedCost[i]*open[i] + sum(i in Fac, j in Cus) shipCost[i][j]*ship[i][j];\n"
            "subject to {\n  forall(j in Cus) sum(i in Fac) ship[i][j] >= demand[j];\n"
            "  forall(i in Fac, j in Cus) ship[i][j] <= 1000000000*open[i];\n"
            "  forall(i in Fac) sum(j in Cus) ship[i][j] <= capacity[i];\n}\n")
    return text, best


# Six sites and eight customers linked by big-Ms of 1e9: HiGHS holds a binary whole only to 1e-7, which such a
# coefficient makes 100 units, and without presolve it closes every site and ships through them; no split of
# its point mends that, and the answer is an ERROR that names the big-M, never a wrong optimum. Gurobi's
# tolerance of 1e-9 keeps it to a unit, and it reaches the optimum.
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("seed", [0, 3])
def test_facilities_behind_big_ms_of_1e9_reach_the_optimum_or_name_the_big_m(tmp_path, road, seed):
    text, best = facilities(seed, 6, 8)
    result = run(tmp_path, text, road)
    if road[1] == "scipy" and result["status"] == "ERROR":
        assert "tighten each big-M" in result["message"], result["message"]
        return
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(best, rel=1e-6)


# An invoice no point pays: Gurobi held its whole form a unit short, at y a hair off 615 (shifted) and then,
# with the columns fixed, at x1 = 7e-8 inside its bound tolerance; that point was refused as an ERROR. By
# hand: over the 122 pairs (x1, x2) no y in its range divides exactly.
@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_an_invoice_no_point_pays_is_infeasible(tmp_path, road):
    a1, a2, a3, side = F("14.617178"), F("1451.992587"), F("17900.299878"), F("17911311466.410145")
    ys = [(side - a1 * x1 - a2 * x2) / a3 for x1 in range(2) for x2 in range(61)]
    assert not [y for y in ys if y.denominator == 1 and 1000000 <= y <= 1001000]
    text = ("dvar int x1 in 0..1;\ndvar int x2 in 0..60;\ndvar int y in 1000000..1001000;\n"
            "minimize -1.24*x1 + 4.41*x2 - 1.35*y;\nsubject to {\n"
            "  c1: 14.617178*x1 + 1451.992587*x2 + 17900.299878*y == 17911311466.410145;\n}\n")
    result = run(tmp_path, text, road)
    assert result["status"] == "INFEASIBLE", result.get("message")


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("op", ["==", "<="])
def test_an_optimum_no_double_holds_is_an_error_never_another_number(tmp_path, road, op):
    # x reaches the solvers shifted to start at 2**53, and its optimum 2**53 + 5 is no double: reported as it
    # came back it would be 2**53 + 4, one off the row; it is an ERROR naming the value on every road
    text = (f"dvar int x in 9007199254740992..9007199254741002;\nmaximize x;\nsubject to {{\n"
            f"  c: x {op} 9007199254740997;\n}}\n")
    result = run(tmp_path, text, road)
    assert result["status"] == "ERROR" and "9007199254740997" in result["message"], result
    assert "solution" not in result or not result["solution"], result


# Floats of the data are the decimals written, past what their doubles print: each k2 has 16 or 17
# significant digits, and its double's shortest decimal is another number. With the least y wanted:
# k1*y <= k2 with k1 < 0 is y >= k2 / k1; k1*y > k2 with k1 > 0 is y > k2 / k1 (a whole quotient here, so
# one more); the equality holds at the whole quotient alone.
DATA_DECIMALS = [
    ("k1 = -0.009143089;\nk2 = -832396.09365224601;\n", "<=",
     math.ceil(F("-832396.09365224601") / F("-0.009143089"))),
    ("k1 = 834.8003;\nk2 = 1382098080598.1717;\n", ">", math.floor(F("1382098080598.1717") / F("834.8003")) + 1),
    ("k1 = -99.53186;\nk2 = -73829352750.24766;\n", "==", F("-73829352750.24766") / F("-99.53186")),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("dat, op, want", DATA_DECIMALS, ids=["le", "gt", "eq"])
def test_the_data_are_the_decimals_written(tmp_path, road, dat, op, want):
    assert want.denominator == 1 if isinstance(want, F) else True
    text = (f"float k1 = ...;\nfloat k2 = ...;\ndvar int y in 0..2000000000;\nminimize y;\nsubject to {{\n"
            f"  c1: k1*y {op} k2;\n}}\n")
    result = run(tmp_path, text, road, dat)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == want, result


def test_a_double_reads_as_its_shortest_decimal_on_the_shortcut_too():
    # The build reads most doubles without printing them (the least k for which m / 10**k reads back);
    # the printed reading is the reference: both are Python's repr as a fraction, for short decimals, sums
    # of them (0.1 + 0.2), doubles near powers of two and ten, and random bits.
    from vantel import fellmark

    r = random.Random(20261215)

    def doubles():
        for _ in range(4000):
            digits = r.randint(1, 15)
            yield float(f"{r.randrange(10 ** digits)}e{r.randint(-12, 15) - digits}") * r.choice((1, -1))
            yield round(r.uniform(-1e6, 1e6), r.randint(0, 9)) + round(r.uniform(-10, 10), r.randint(0, 7))
            b = r.choice((2.0 ** r.randint(-60, 60), 10.0 ** r.randint(-15, 16)))
            yield math.nextafter(b, r.choice((math.inf, -math.inf)))
            d = struct.unpack("d", struct.pack("Q", r.getrandbits(64)))[0]
            if math.isfinite(d):
                yield d
        yield from (0.1 + 0.2, 1.3, -2.675, 1e-5, 123456789012345.67, 4503599627370495.5, 5e-324,
                    1.7976931348623157e308)

    for d in doubles():
        fast, printed = fellmark._exact_of_double(d), fellmark._exact_of_double(d, True)
        assert fast == printed, d
        if printed is not None:
            assert F(int(printed[0]), int(printed[1])) == F(repr(d)), d
