"""The objective as the model writes it, on every road (solve and the exported
program, with SciPy and with Gurobi):

- costs go to the solvers as written, or scaled by a power of ten where the
  largest is tiny or past what HiGHS reads as finite (refused where that
  would lose the least): a penalty beside unit costs keeps both (each optimum
  derived by hand, or by enumeration in exact arithmetic for integer models);
- the objective at the point is the sum of the written decimals times the
  point, exactly, rounded once (against Fraction arithmetic);
- whole data past 2**26 stands on either side of a row of the Gurobi
  programs; numbers the doubles cannot hold give one answer or one refusal.
"""
import contextlib
import io
import itertools
import math
import random
import re
import struct
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

from solving import ROAD_IDS, ROADS, on_road

pytestmark = pytest.mark.filterwarnings("ignore::vantel.MissingDataWarning")


def optimal(tmp_path, text, road, data=None):
    result = on_road(tmp_path, text, road, data)
    assert result["status"] == "OPTIMAL", result
    return result["objective_value"]


# ------------------------------------------------------------ penalties beside unit costs

SLACK = ("dvar float x in 0..10;\ndvar float y in 0..10;\ndvar float slack in 0..10;\n"
         "minimize {p}*slack + 4*x + 3*y;\nsubject to {{\n  x + y + slack >= 8;\n  y <= 5;\n}}\n")
ROUTES = ('tuple Route {{ string o; string d; float cost; float cap; }}\n{{Route}} Routes = ...;\nfloat demand = ...;\n'
          'dvar float+ ship[Routes];\nminimize sum(r in Routes) r.cost * ship[r];\nsubject to {{\n'
          '  forall(r in Routes) ship[r] <= r.cap;\n  sum(r in Routes: r.d == "B") ship[r] >= demand;\n}}\n')
ROUTES_DATA = 'Routes = {{<"A","B",4,6>, <"C","B",3,5>, <"A","C",{p},10>}};\ndemand = 8;\n'

LOT_TINY = ("int T = ...; range P = 1..T;\n"
            "int d[P] = ...; float setup[P] = ...; float hold = ...; float back = ...; float final = ...; int cap = ...;\n"
            "dvar int prod[P] in 0..cap; dvar boolean y[P]; dvar float+ inv[P]; dvar float+ bl[P];\n"
            "minimize 0.0000001*(sum(t in P) (setup[t]*y[t] + hold*inv[t]) + sum(t in P: t < T) back*bl[t]"
            " + final*bl[T]);\n"
            "subject to {\n  forall(t in P) su: prod[t] <= cap*y[t];\n  bal1: prod[1] - d[1] == inv[1] - bl[1];\n"
            "  forall(t in P: t > 1) bal: inv[t-1] - bl[t-1] + prod[t] - d[t] == inv[t] - bl[t];\n}\n")
LOT_TINY_DATA = ("T = 12; cap = 120; hold = 0.37; back = 1000.00; final = 1000000.00;\n"
                 "d = [70, 44, 77, 54, 28, 58, 11, 57, 71, 45, 68, 39];\n"
                 "setup = [1685.88, 2769.49, 1967.40, 2746.21, 2922.76, 2547.91, 1720.67, 1684.45, 1831.27, 2741.45,"
                 " 2039.79, 997.81];\n")

REPRODUCERS = [
    # the slack unused, y at its bound 5, x = 3: 4*3 + 3*5
    ("slack_1e8", SLACK.format(p="1e8"), None, 27),
    ("slack_1e12", SLACK.format(p="1e12"), None, 27),
    # uniform costs past what HiGHS reads as finite, times 1e-25: y = 8 costs less than x = 8
    ("both_past_1e20", "dvar float x in 0..10;\ndvar float y in 0..10;\nminimize 2e25*x + 1e25*y;\n"
                       "subject to {\n  x + y >= 8;\n}\n", None, 8e25),
    # tiny costs, times 1e9 (as written HiGHS stopped at 5e-08, reading their reduced costs as zero): x = 8
    # and y = 1 at the vertex of x + y >= 9, y - x <= 1, x + 2*y <= 10 that costs least
    ("tiny_costs", "dvar float x in 0..10;\ndvar float y in 0..10;\ndvar float s in 0..10;\n"
                   "minimize 3e-9*x + 2e-9*y + 5e-9*s;\nsubject to {\n  x + y + s >= 9;\n  y - x <= 1;\n"
                   "  x + 2*y <= 10;\n}\n", None, 2.6e-08),
    # B takes 5 from C at 3 and 3 from A at 4; the costly route carries nothing
    ("costly_route_1e9", ROUTES.format(), ROUTES_DATA.format(p="1000000000"), 27),
    ("costly_route_1e12", ROUTES.format(), ROUTES_DATA.format(p="1e12"), 27),
    # u = 1 earns 1e7; k = 2 (k != 1) lets t = 0
    ("earning_beside_a_unit", "dvar int k in 0..3;\ndvar float t in 0..1000000;\ndvar float u in 0..1;\n"
                              "minimize -10000000*u + t;\nsubject to {\n  k != 1;\n  t >= 1 - k;\n}\n", None, -10000000),
    # a plan written in units of 1e-7: holding costs of 3.7e-8 beside a final backlog of 0.1, which Gurobi read
    # as zero and called a plan optimal 0.5% above the optimum, 276924/25 * 1e-7 (a dynamic programme over the
    # net stock, in cents; HiGHS finds it as well)
    ("holding_cost_below_the_tolerance", LOT_TINY, LOT_TINY_DATA, 0.001107696),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name,text,data,optimum", REPRODUCERS, ids=[r[0] for r in REPRODUCERS])
def test_penalties_keep_the_unit_costs_beside_them(tmp_path, road, name, text, data, optimum):
    assert optimal(tmp_path, text, road, data) == optimum


def enumerated(sense, objective, constraints):
    """The optimum over x, y in 0..4, s in 0..5 in exact arithmetic, or None."""
    points = [dict(x=x, y=y, s=s) for x, y, s in itertools.product(range(5), range(5), range(6))
              if all(c(x=x, y=y, s=s) for c in constraints)]
    values = [objective(**p) for p in points]
    return (min if sense == "minimize" else max)(values) if values else None


# The penalty table: a penalty P on s beside unit costs on x and y, with a
# constant, minimised and maximised, its numbers written in the model or
# read from the data. MIP: x, y in 0..4, s in 0..5, the optimum by
# enumeration. LP: the same rows over floats, its optimum by hand.
PENALTIES = ["1e6", "1e9", "1e12", "1e15"]


def penalty_model(p, sense, integer, data):
    kind = "int" if integer else "float"
    cost = "P" if data else p
    head = "float P = ...;\n" if data else ""
    if sense == "minimize":
        objective = f"{cost}*s + 3*x + 2*y + 7.5"
    else:
        objective = f"5*x + 4*y - {cost}*s - 2.25"
    text = (f"{head}dvar {kind} x in 0..4;\ndvar {kind} y in 0..4;\ndvar {kind} s in 0..5;\n"
            f"{sense} {objective};\nsubject to {{\n  x + y + s >= 9;\n  y - x <= 1;\n  x + 2*y <= 10;\n}}\n")
    return text, (f"P = {p};\n" if data else None)


def penalty_optimum(p, sense, integer):
    P = Fraction(p)
    rows = [lambda x, y, s: x + y + s >= 9, lambda x, y, s: y - x <= 1, lambda x, y, s: x + 2 * y <= 10]
    if integer:
        if sense == "minimize":
            return enumerated(sense, lambda x, y, s: P * s + 3 * x + 2 * y + Fraction("7.5"), rows)
        return enumerated(sense, lambda x, y, s: 5 * x + 4 * y - P * s - Fraction("2.25"), rows)
    # Over floats (by hand): x + y is at most 4 + 3 = 7 (x <= 4; x + 2y <= 10 gives y <= 3 at x = 4; y - x
    # <= 1 holds), so s >= 2 and every unit of s past that costs P, far more than x + y saves: s = 9 - (x + y)
    # with x + y = 7 at (4, 3), the only point where it is 7 (x + 2y <= 10 and x <= 4).
    if sense == "minimize":
        return P * 2 + 3 * 4 + 2 * 3 + Fraction("7.5")
    return 5 * 4 + 4 * 3 - P * 2 - Fraction("2.25")


PENALTY_CASES = [(p, sense, integer, data) for p in PENALTIES for sense in ("minimize", "maximize")
                 for integer in (False, True) for data in (False, True)]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("p,sense,integer,data", PENALTY_CASES,
                         ids=[f"{p}-{s[:3]}-{'mip' if i else 'lp'}-{'dat' if d else 'inline'}"
                              for p, s, i, d in PENALTY_CASES])
def test_the_penalty_table(tmp_path, road, p, sense, integer, data):
    text, dat = penalty_model(p, sense, integer, data)
    want = penalty_optimum(p, sense, integer)
    got = optimal(tmp_path, text, road, dat)
    # the objective at the point, exactly, rounded once
    assert got == float(want)


def test_the_lp_optimum_of_the_penalty_table_is_the_enumerated_one_at_whole_points():
    # The hand derivation of the LP lands on a whole point: the enumeration over the integers agrees.
    for p, sense in itertools.product(PENALTIES, ("minimize", "maximize")):
        assert penalty_optimum(p, sense, False) == penalty_optimum(p, sense, True)


# ------------------------------------------------------------ the scale, as every road takes it

@pytest.mark.parametrize("costs,scale", [
    # the largest between 1e-3 and 1e20: as written, however wide the spread
    ([1e8, 4, 3], 1.0), ([0.001, 1e9], 1.0), ([1e12, 4, 3], 1.0), ([1e13, 1e6, 0.01], 1.0), ([1e19, 1e-9], 1.0),
    # below 1e-3: times the power that brings the largest between 1 and 10
    ([5e-9, 2e-9], 1e9), ([-0.0005], 1e4), ([1e-300, 1e-310], 1e300),
    # from 1e20: the same, while the least stays at 1e-6 beside 1 or more
    ([1e25, 2e25], 1e-25), ([3e20, 3e14], 1e-20), ([1e20, 1e14], 1e-20),
    ([], 1.0), ([0.0, 0.0], 1.0),
])
def test_the_scale_of_an_objective(costs, scale):
    from vantel._gurobi_helpers import _vantel_cost_scale

    got = _vantel_cost_scale(costs, 1e-3, 1e20, 1e-6)
    assert got == pytest.approx(scale, rel=1e-12)
    if costs and any(costs):
        assert 1 <= max(abs(c) for c in costs) * got < 10 or got == 1.0


@pytest.mark.parametrize("costs,scale", [
    # a least cost below 1e-6 beside a largest from 1e-3: up to 1e-5, the largest kept below 1000
    ([0.1, 3.7e-8, 1e-4], 1e3), ([1.0, 1e-7], 1e2), ([10, 1e-9], 10.0), ([-0.002, 5e-7], 1e2),
    # the largest already at 100 or more: as written
    ([500, 1e-9], 1.0), ([1e19, 1e-9], 1.0),
])
def test_costs_the_solvers_cannot_tell_from_zero_go_up(costs, scale):
    from vantel._gurobi_helpers import _vantel_cost_scale

    got = _vantel_cost_scale(costs, 1e-3, 1e20, 1e-6)
    assert got == pytest.approx(scale, rel=1e-12)
    top, low = max(abs(c) for c in costs), min(abs(c) for c in costs)
    assert top * got < 1000 or got == 1.0
    assert low * got >= 1e-5 or top * got * 10 >= 1000


@pytest.mark.parametrize("costs", [[1e50, 4], [1e20, 1], [1e20, 1e13], [1e100, 1]])
def test_costs_no_scale_keeps_told_apart_are_refused_naming_them(costs):
    from vantel._gurobi_helpers import _vantel_cost_scale

    with pytest.raises(ValueError, match=re.escape(f"costs from {float(min(costs))!r} to {float(max(costs))!r}")):
        _vantel_cost_scale(costs, 1e-3, 1e20, 1e-6)


REFUSED_COSTS = [
    ("dvar float x in 0..10;\ndvar float y in 0..10;\nminimize 1e50*y + 4*x;\nsubject to {\n  x + y >= 8;\n}\n",
     None, "costs from 4.0 to 1e+50"),
    ('tuple T { string n; float c; }\n{T} Ts = ...;\ndvar float x[Ts] in 0..1;\nmaximize sum(t in Ts) t.c * x[t];\n',
     'Ts = {<"a", 1e100>, <"b", 1>};\n', "costs from 1.0 to 1e+100"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("text,data,named", REFUSED_COSTS, ids=["1e50_beside_4", "1e100_in_tuple_data"])
def test_an_objective_no_scale_holds_is_refused_on_every_road(tmp_path, road, text, data, named):
    from vantel import SemanticError

    with pytest.raises((SemanticError, ValueError), match="objective") as refused:
        on_road(tmp_path, text, road, data)
    assert named in str(refused.value) and "infinite" in str(refused.value)


def test_a_scaled_objective_says_so(tmp_path):
    import vantel

    (tmp_path / "m.mod").write_text(dict((r[0], r[1]) for r in REPRODUCERS)["tiny_costs"])
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        vantel.solve(str(tmp_path / "m.mod"))
    assert "Objective: the costs go to the solver times 1000000000.0" in out.getvalue()


# ------------------------------------------------------------ the logs show the model's objective

LOGGED = SLACK.format(p="1e8")


def test_the_solvers_logs_show_the_objective_as_written(tmp_path):
    # HiGHS's and Gurobi's own logs report 27, the model's optimum (they reported 5.5e-07 and 2.7e-07: the
    # objective scaled so that its largest cost was near 1)
    pytest.importorskip("gurobipy")
    (tmp_path / "m.mod").write_text(LOGGED)
    code = ("import vantel\n"
            "vantel.solve('m.mod')\n"
            "vantel.solve('m.mod', solver='gurobi')\n")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "Objective value     :  2.7000000000e+01" in done.stdout
    assert "Optimal objective  2.700000000e+01" in done.stdout


# ------------------------------------------------------------ the objective exactly at the point

EXACT = [
    # 1/10 + 2/10 at (1, 1)
    ("decimals", "dvar int x in 1..5;\ndvar int y in 1..5;\nminimize 0.1*x + 0.2*y;\n", None,
     Fraction(1, 10) + Fraction(2, 10)),
    # 0.1 + 0.2 on one column is 3/10 (its double 0.30000000000000004 is another number)
    ("one_column", "dvar int x in 1..5;\nminimize 0.1*x + 0.2*x;\n", None, Fraction(3, 10)),
    # a quotient stays a fraction: 7/3 at x = 7
    ("quotient", "dvar int x in 7..9;\nminimize x/3;\n", None, Fraction(7, 3)),
    # the constant too: 1/10 + 2/10
    ("constant", "dvar int x in 1..5;\nminimize 0.1*x + 0.2;\n", None, Fraction(3, 10)),
    ("constant_fraction", "dvar int x in 1..5;\nminimize 0.1*x + 1/3;\n", None, Fraction(1, 10) + Fraction(1, 3)),
    # a decimal of the data past 17 digits, beside the one it nearly cancels
    ("written_data", "float c = ...;\ndvar int x in 1..1;\nminimize c*x - 535956999999.464*x;\n",
     "c = 535956999999.4640429;\n", Fraction("535956999999.4640429") - Fraction("535956999999.464")),
    # maximised, the sign rule before the constant: y = 3, x = 1
    ("maximised", "dvar int x in 0..3;\ndvar int y in 0..3;\nmaximize 0.1*x + 0.7*y - 0.3;\n"
                  "subject to {\n  x + y <= 4;\n}\n", None, Fraction(1, 10) + Fraction(21, 10) - Fraction(3, 10)),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name,text,data,exact", EXACT, ids=[e[0] for e in EXACT])
def test_the_objective_is_the_written_decimals_exact_sum(tmp_path, road, name, text, data, exact):
    assert optimal(tmp_path, text, road, data) == float(exact)


def test_the_exact_sums_differ_from_the_doubles_sums():
    # what the cases above tell apart: the doubles' own arithmetic gives other numbers
    assert 0.1 * 1 + 0.2 * 1 != float(Fraction(3, 10))
    assert (1 / 3) * 7 != float(Fraction(7, 3))
    assert 535956999999.4640429 - 535956999999.464 != float(Fraction("535956999999.4640429")
                                                          - Fraction("535956999999.464"))


def reference(c, x, exact=None, offset=0.0, negate=False):
    """The objective by Fraction arithmetic on the decimals the doubles print, the point's as well."""
    exact = exact or {}
    total = sum(((Fraction(*exact[j]) if j in exact else Fraction(repr(float(a)))) * Fraction(repr(float(v)))
                 for j, (a, v) in enumerate(zip(c, x)) if a), Fraction(0))
    total = (-total if negate else total) + (Fraction(*offset) if isinstance(offset, tuple) else Fraction(repr(offset)))
    try:
        return float(total)
    except OverflowError:
        return math.inf if total > 0 else -math.inf


def random_double(r):
    k = r.random()
    if k < 0.2:
        return float(r.randint(-10**6, 10**6))
    if k < 0.4:
        return round(r.uniform(-100, 100), r.randint(0, 6))
    if k < 0.6:
        return r.uniform(-1, 1) * 10 ** r.randint(-300, 300)
    if k < 0.75:
        v = struct.unpack("d", struct.pack("Q", r.getrandbits(64)))[0]
        return v if math.isfinite(v) else 1.5
    if k < 0.85:
        return 0.0
    return r.choice([0.1, 0.2, 0.3, 1 / 3, 5e-324, 1.7976931348623157e308, -2.2250738585072014e-308, 1e16 + 2])


@pytest.mark.parametrize("seed", range(4))
def test_the_native_sum_is_the_fraction_sum(seed):
    # the native accumulator (solve) and the programs' pure Python against Fraction arithmetic
    from vantel._scipy_objective import _vantel_objective_value
    from vantel.tarnwick import objective_value

    r = random.Random(seed)
    for _ in range(400):
        n = r.randint(0, 12)
        c = [random_double(r) for _ in range(n)]
        x = [random_double(r) for _ in range(n)]
        offset, negate = random_double(r), r.random() < 0.5
        want = reference(c, x, None, offset, negate)
        assert objective_value(np.array(c), np.array(x), None, offset, negate) == want
        assert _vantel_objective_value(c, x, None, offset, negate) == want


def test_the_exceptions_of_a_build_are_read_where_their_doubles_stand():
    from vantel.tarnwick import SciPyCSCCodeGenerator, objective_value
    from vantel.vantel_core import OPLCompiler

    text = "dvar int x in 1..5;\ndvar int y in 1..5;\nmaximize 0.1*x + 0.2*x + y/3 + 1/3;\n"
    ast, _, data = OPLCompiler().compile_model(text)
    problem = SciPyCSCCodeGenerator(ast, data).build_problem()
    exact = problem.exact_costs
    # the record's sign: a maximisation's costs negated
    assert [(j, q) for j, q, _ in exact.items()] == [(0, (-3, 10)), (1, (-1, 3))]
    assert exact.offset()[0] == (1, 3)
    c = np.asarray(problem.c, dtype=float)
    point = np.array([2.0, 4.0])
    want = float(Fraction(3, 10) * 2 + Fraction(4, 3) + Fraction(1, 3))
    assert objective_value(c, point, exact, problem.objective_offset, True) == want
    # a cost changed since the build is read by its own decimal
    changed = c.copy()
    changed[0] = -0.5
    assert objective_value(changed, point, exact, problem.objective_offset, True) == float(
        Fraction(1, 2) * 2 + Fraction(4, 3) + Fraction(1, 3))


@pytest.mark.timed
def test_a_large_sum_takes_no_python_object_per_column():
    # the implications model's 6e5 columns: well under the second Fractions took (1.7 s of a 3.9 s solve)
    import time

    from vantel.tarnwick import objective_value

    n = 600000
    at = np.arange(n)
    c = np.where(at % 2 == 0, -(1.0 + (at * 37 % 11) / 10), 20.0 + at * 53 % 17)
    x = np.where(at % 3 == 0, 90 - 1e-5, 100.0)
    start = time.perf_counter()
    objective_value(c, x)
    assert time.perf_counter() - start < 1.0
    assert objective_value(c[:20000], x[:20000]) == reference(c[:20000], x[:20000])


# ------------------------------------------------------------ numbers the doubles cannot hold

@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_an_objective_past_the_largest_double_is_an_error_with_its_reason(tmp_path, road):
    # 1.7976931348623157e308 * 10 has no double: no optimum can be reported (an OverflowError on Gurobi)
    result = on_road(tmp_path, "dvar float x in 0..10;\nmaximize 1.7976931348623157e308 * x;\n", road)
    assert result["status"] == "ERROR" and result.get("objective_value") is None
    assert "past the largest double" in result["message"]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_comparison_of_data_with_infinity_holds_as_written(tmp_path, road):
    # 0 <= infinity holds: x = 1 (Gurobi refused the model: "not a finite number (-inf)")
    text = "float cap = ...;\ndvar float x in 0..1;\nmaximize x;\nsubject to {\n  c: 0 <= cap;\n}\n"
    assert optimal(tmp_path, text, road, "cap = infinity;\n") == 1


DATA_SUM = ("float cap = 5;\nrange R = 1..2;\nfloat p[R] = [1.5, 2];\ndvar {kind} x in 0..10;\n"
            "dexpr float D0 = sum(i in R) p[i] + 4e12;\nmaximize x;\nsubject to {{\n  c: (D0 {op} -1e-3) == (x <= cap);\n}}\n")


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("kind,op,optimum", [
    # D0 = 3.5 + 4e12 > -0.001: x <= 5 holds, x = 5
    ("float", ">", 5), ("int", ">", 5), ("float", "!=", 5),
    # D0 < -0.001 fails: x <= 5 fails, x = 10
    ("float", "<", 10), ("int", "==", 10),
])
def test_a_condition_over_a_sum_of_data(tmp_path, road, kind, op, optimum):
    # gurobipy's sum of numbers is a linear form: the Gurobi program raised NotImplementedError (GurobiError
    # for !=) comparing it
    assert optimal(tmp_path, DATA_SUM.format(kind=kind, op=op), road) == optimum


# ------------------------------------------------------------ whole data past 2**26, either side

BIG = 100000000  # 1e8, past 2**26 (the Gurobi programs keep such a number exact)
LARGE_DATA = [
    # each: the constraint, its optimum minimising x (x in 0..1e10, u in 0..10)
    ("x >= p", BIG), ("p <= x", BIG), ("x - u == p", BIG), ("p == x - u", BIG), ("x + u >= p", BIG - 10),
    ("p - u <= x", BIG - 10), ("2*x >= p + p", BIG), ("x >= p * 2 - p", BIG), ("-x <= -p", BIG),
    ("x == p", BIG), ("p == x", BIG),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("where", ["dat", "inline"])
@pytest.mark.parametrize("kind", ["float", "int"])
@pytest.mark.parametrize("row,optimum", LARGE_DATA, ids=[r for r, _ in LARGE_DATA])
def test_whole_data_past_2_26_on_either_side_of_a_row(tmp_path, road, where, kind, row, optimum):
    head = "int p = ...;\n" if where == "dat" else f"int p = {BIG};\n"
    text = (f"{head}dvar {kind} x in 0..10000000000;\ndvar {kind} u in 0..10;\nminimize x;\n"
            f"subject to {{\n  c: {row};\n}}\n")
    assert optimal(tmp_path, text, road, f"p = {BIG};\n" if where == "dat" else None) == optimum


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("row", ["x[i] <= cap[i]", "cap[i] >= x[i]", "x[i] - cap[i] <= 0", "cap[i] - x[i] >= 0"])
def test_whole_data_past_2_26_in_an_array(tmp_path, road, row):
    # each x[i] at its capacity: 1e8 + 2e8 + 5
    text = (f"int cap[1..3] = ...;\ndvar float x[1..3] in 0..1e10;\nmaximize sum(i in 1..3) x[i];\n"
            f"subject to {{\n  forall(i in 1..3) {row};\n}}\n")
    assert optimal(tmp_path, text, road, "cap = [100000000, 200000000, 5];\n") == 300000005


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("objective,optimum", [
    # x = 3 at the least: 3 + 1e8, 1e8 + 3, 3 * 1e8
    ("x + p", 3 + BIG), ("p + x", BIG + 3), ("p * x", 3 * BIG), ("x * p - p", 2 * BIG),
])
def test_whole_data_past_2_26_in_the_objective(tmp_path, road, objective, optimum):
    text = f"int p = ...;\ndvar int x in 3..9;\nminimize {objective};\n"
    assert optimal(tmp_path, text, road, f"p = {BIG};\n") == optimum


# ------------------------------------------------------------ Gurobi's objective limits in the model's units

@pytest.mark.parametrize("env,status", [
    # the bound 1500 of the model (500 without its constant) is never reached: solved to the optimum (the
    # search stopped at once where the objective went to Gurobi scaled, the bound it met the scaled one)
    ("BestBdStop 1500\nPresolve 0\n", "OPTIMAL"),
    # a proven bound of 2100 or less stops the search: the bound reported is the model's
    ("BestBdStop 2100\nPresolve 0\n", "OBJECTIVE_LIMIT"),
    # the first point worth 1900 or more stops it (it ran to the optimum: 1900 scaled was out of reach)
    ("BestObjStop 1900\nPresolve 0\n", "OBJECTIVE_LIMIT"),
])
def test_gurobis_objective_limits_are_the_models_values(tmp_path, env, status):
    pytest.importorskip("gurobipy")
    import json

    from test_limits import BOTH_ROADS, KNAP, KNAP_BEST, KNAP_V, KNAP_W

    (tmp_path / "gurobi.env").write_text(env)
    # the knapsack of the limit tests with a constant: its optimum 983 + 1000
    (tmp_path / "m.mod").write_text(KNAP.replace("maximize sum(i in I) v[i]*t[i];",
                                                 "maximize sum(i in I) v[i]*t[i] + 1000;"))
    done = subprocess.run([sys.executable, "-c", BOTH_ROADS], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    best = KNAP_BEST + 1000
    for result in json.loads(done.stdout.split("RESULT ")[1]):
        if result["status"] == "OPTIMAL":
            # proven before a limit took (a search that finds the optimum first may prove it at once)
            assert result["objective_value"] == best
            continue
        assert result["status"] == status, result
        taken = [result["best_solution"][f"t[{i}]"] for i in range(1, 31)]
        assert sum(w * t for w, t in zip(KNAP_W, taken)) <= 322
        assert result["best_objective"] == sum(v * t for v, t in zip(KNAP_V, taken)) + 1000
        limit = float(env.split()[1])
        assert best - 1e-6 <= result["best_bound"]
        if "BestObjStop" in env:
            assert result["best_objective"] >= limit
        else:
            assert result["best_bound"] <= limit


@pytest.mark.parametrize("road", ["highs", "linprog"])
@pytest.mark.parametrize("name,text,data,optimum", [r for r in REPRODUCERS if r[2] is None],
                         ids=[r[0] for r in REPRODUCERS if r[2] is None])
def test_both_roads_of_solve_to_highs_take_the_objective_alike(road, name, text, data, optimum):
    # SciPy's HiGHS driven directly and through linprog, the reference: the same costs, the same optimum
    from vantel.scipy_run import solve_built
    from vantel.tarnwick import SciPyCSCCodeGenerator
    from vantel.vantel_core import OPLCompiler

    ast, _, parsed = OPLCompiler().compile_model(text)
    g = SciPyCSCCodeGenerator(ast, parsed)
    with contextlib.redirect_stdout(io.StringIO()):
        result = solve_built(g, g.build_problem(), road=road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == optimum


def test_the_best_objective_at_a_limit_is_the_exact_sum_at_its_point(tmp_path):
    # the market split of the limit tests stopped by its time limit: the best point's objective is the sum of its
    # slacks read exactly (it was the solver's own value, 1396.0000000000002 for a whole knapsack)
    import vantel
    from test_limits import SECONDS, SPLIT, SPLIT_DATA, stopped_with_a_point

    (tmp_path / "m.mod").write_text(SPLIT)
    (tmp_path / "m.dat").write_text(SPLIT_DATA)
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(str(tmp_path / "m.mod"), str(tmp_path / "m.dat"), time_limit=SECONDS)
    best = stopped_with_a_point(result, "scipy", "TIME_LIMIT")
    slacks = [v for name, v in best.items() if name.startswith(("over", "under"))]
    assert len(slacks) == 8
    # each value the decimal it prints (1.0000000000000102 + 2.9999999999999676 + 0.9999999999999818 is
    # 4.99999999999996 so read; their binary values sum to 4.999999999999959)
    assert result["best_objective"] == float(sum(Fraction(repr(v)) for v in slacks))
