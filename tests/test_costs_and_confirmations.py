"""Costs as written, INFEASIBLE only when proven, ERROR only when nothing
answers: models whose answers were once wrong on some road, each with its
optimum derived by hand or by exact enumeration, on the four roads; the
confirmations of an integer INFEASIBLE under the settings a gurobi.env may
hold are in test_gurobi_settings.py (the suite in gurobi_settings_suite.py).
"""
import itertools
import math
import random
from fractions import Fraction

import pytest

from solving import ROAD_IDS, ROADS, on_road

pytestmark = pytest.mark.filterwarnings("ignore::vantel.MissingDataWarning")

PLAN = ("dvar int make[1..2] in 0..3;\ndvar int ot[1..2] in 0..2;\ndvar float inv[1..2] in 0..5;\n"
        "dvar float back[1..2] in 0..4;\nminimize 41.75*make[1] + 44.39*make[2] + 1000000000000*(ot[1] + ot[2])"
        " + 0.55*(inv[1] + inv[2]) + 25000.5*(back[1] + back[2]);\nsubject to {\n"
        "  make[1] + ot[1] - inv[1] + back[1] == 3;\n"
        "  inv[1] - back[1] + make[2] + ot[2] - inv[2] + back[2] == 3.8;\n}\n")

PLAN3 = ("dvar int make[1..3] in 0..3;\ndvar int ot[1..3] in 0..2;\ndvar float inv[1..3] in 0..5;\n"
         "dvar float back[1..3] in 0..4;\nminimize sum(t in 1..3) (40.25*make[t] + 1000000000000*ot[t]"
         " + 0.55*inv[t] + 25000.5*back[t]);\nsubject to {\n"
         "  make[1] + ot[1] - inv[1] + back[1] == 3;\n"
         "  forall(t in 2..3) inv[t-1] - back[t-1] + make[t] + ot[t] - inv[t] + back[t] == 3.8;\n"
         "  back[3] <= 0;\n}\n")

SWAPPED = ("dvar int make[1..2] in 0..3;\ndvar int ot[1..2] in 0..2;\ndvar float inv[1..2] in 0..3;\n"
           "dvar float back[1..2] in 0..4;\nminimize 41.75*make[1] + 44.39*make[2] + 25000.5*(ot[1] + ot[2])"
           " + 0.55*(inv[1] + inv[2]) + 1000000000000*(back[1] + back[2]);\nsubject to {\n"
           "  make[1] + ot[1] - inv[1] + back[1] == 4.50;\n"
           "  inv[1] - back[1] + make[2] + ot[2] - inv[2] + back[2] == 2;\n  back[2] <= 0;\n}\n")

F = Fraction


def plan_best(periods, demands, make_cost, ot_cost, inv_cost, back_cost, make_max, ot_max, inv_max, back_max,
              last_back_zero):
    """The least cost of a production plan by enumerating its integer columns in Fractions: given make and
    overtime, the cheapest inventory and backlog follow period by period (holding and backlogging both cost,
    so each period's net position is all inventory or all backlog, the balance fixing it)."""
    best = None
    for make in itertools.product(range(make_max + 1), repeat=periods):
        for ot in itertools.product(range(ot_max + 1), repeat=periods):
            net, cost = F(0), F(0)
            for t in range(periods):
                net += make[t] + ot[t] - demands[t]
                inv, back = max(net, F(0)), max(-net, F(0))
                if inv > inv_max or back > back_max or (last_back_zero and t == periods - 1 and back > 0):
                    break
                cost += make_cost[t] * make[t] + ot_cost * ot[t] + inv_cost * inv + back_cost * back
            else:
                best = cost if best is None or cost < best else best
    return best


def market_split(seed, n=14, rows=3):
    """A market split with slacks at 1e15 and its optimum by enumerating the booleans: a slack is the
    row's distance from its side, and j per chosen column."""
    rnd = random.Random(seed)
    a = [[rnd.randint(0, 99) for _ in range(n)] for _ in range(rows)]
    b = [sum(r) // 2 for r in a]
    best = min(100 + sum(10**15 * abs(sum(r[j] for j in range(n) if x[j]) - bk) for r, bk in zip(a, b))
               + sum(j + 1 for j in range(n) if x[j]) for x in itertools.product((0, 1), repeat=n))
    text = (f"range J = 1..{n};\nrange K = 1..{rows};\nint a[K][J] = {a};\nint b[K] = {b};\n"
            "dvar boolean x[J];\ndvar float+ sp[K];\ndvar float+ sm[K];\n"
            "minimize 100 + sum(k in K) (1e15*sp[k] + 1e15*sm[k]) + sum(j in J) j*x[j];\n"
            "subject to {\n  forall(k in K) sum(j in J) a[k][j]*x[j] + sp[k] - sm[k] == b[k];\n}\n")
    return text, best


PRODUCTS = ('{string} Products = {"chairs", "tables"};\nrange T = 1..3;\n'
            "float demand[Products][T] = [[12.5, 20, 18.25], [4, 6.5, 5]];\nfloat hours[Products] = [1.5, 4.25];\n"
            "float capacity[T] = [40, 42.5, 40];\nfloat cost[Products] = [17.35, 61.9];\nfloat holding = 0.85;\n"
            "float shortPenalty = 1e9;\ndvar int+ make[Products][T];\ndvar float+ stock[Products][0..3];\n"
            "dvar float+ short[Products][T];\n"
            "minimize sum(p in Products, t in T) (cost[p]*make[p][t] + holding*stock[p][t] + shortPenalty*short[p][t]);"
            "\nsubject to {\n  forall(p in Products) stock[p][0] == 0;\n"
            "  forall(p in Products, t in T) stock[p][t-1] + make[p][t] + short[p][t] - stock[p][t] == demand[p][t];\n"
            "  forall(t in T) sum(p in Products) hours[p]*make[p][t] <= capacity[t];\n"
            "  forall(p in Products, t in T: demand[p][t] * 2 >= 37) make[p][t] >= 1;\n}\n")


def products_best():
    """The least cost of PRODUCTS by dynamic programming over the periods in Fractions: every make the hours
    allow, the stock each product carries as the state; given what is made, a product holds what is left
    and falls short of the rest (holding costs less than a shortage)."""
    demand = {"c": [F("12.5"), F(20), F("18.25")], "t": [F(4), F("6.5"), F(5)]}
    hours, cost = {"c": F("1.5"), "t": F("4.25")}, {"c": F("17.35"), "t": F("61.9")}
    capacity = [F(40), F("42.5"), F(40)]
    states = {(F(0), F(0)): F(0)}
    for t in range(3):
        after = {}
        for held, v in states.items():
            for mc in range(1 if t == 1 else 0, int(capacity[t] / hours["c"]) + 1):  # chairs' demand 20 >= 18.5
                for mt in range(int((capacity[t] - hours["c"] * mc) / hours["t"]) + 1):
                    total, left = v + cost["c"] * mc + cost["t"] * mt, []
                    for p, s, m in zip("ct", held, (mc, mt)):
                        have = s + m - demand[p][t]
                        total += F("0.85") * have if have >= 0 else -10**9 * have
                        left.append(max(have, F(0)))
                    key = tuple(left)
                    if key not in after or total < after[key]:
                        after[key] = total
        states = after
    return min(states.values())


ERR1_RIGHT = F(1327, 100) * F("987654321.37525") / F(57, 1000)

BLEND = ("dvar float+ q1;\ndvar float+ q2;\n{n}dvar float+ sp[1..2];\ndvar float+ sm[1..2];\n"
         "minimize {cost}2.61*q1 + 1.89*q2 + 1e12*sum(k in 1..2) (sp[k] + sm[k]);\nsubject to {{\n"
         "  q1 + q2{plus} == {total};\n  0.29*q1 + 0.46*q2 + sm[1] - sp[1] == 11;\n"
         "  0.04*q1 + 0.63*q2 + sm[2] - sp[2] == 49;\n}}\n")


def blend_best(total, lots):
    """The least cost of the blend of `total` units with `lots` units of a third ingredient at most (cost 3
    each): with q1 = total - n - q2, the first row's slack is 0.29total - 11 - 0.29n + 0.17q2 (positive
    here), the second's |0.59q2 - (49 - 0.04total) - 0.04n|, least at the q2 that zeroes it; n by
    enumeration."""
    best = None
    for n in range(lots + 1):
        q2 = (49 - F("0.04") * total + F("0.04") * n) / F("0.59")
        slack = F("0.29") * total - 11 - F("0.29") * n + F("0.17") * q2
        cost = 3 * n + F("2.61") * (total - n - q2) + F("1.89") * q2 + 10**12 * slack
        best = cost if best is None or cost < best else best
    return best


BLEND_LP = BLEND.format(n="", cost="", plus="", total=100)
BLEND_MIP = BLEND.format(n="dvar int n in 0..5;\n", cost="3*n + ", plus=" + n", total=101)

CASES = [
    # make 3 and 3, the 0.8 short backlogged at the end: 41.75*3 + 44.39*3 + 25000.5*0.8
    ("plan_penalties", PLAN, "OPTIMAL", F("20258.82")),
    ("plan_three_periods", PLAN3, "OPTIMAL",
     plan_best(3, [3, F("3.8"), F("3.8")], [F("40.25")] * 3, 10**12, F("0.55"), F("25000.5"), 3, 2, 5, 4, True)),
    ("plan_swapped_penalties", SWAPPED, "OPTIMAL",
     plan_best(2, [F("4.50"), 2], [F("41.75"), F("44.39")], F("25000.5"), F("0.55"), 10**12, 3, 2, 3, 4, True)),
    # the polish of the search's point in the model HiGHS held from it ended "Unknown" (costs 1e9 apart): ERROR
    ("products_short_at_1e9", PRODUCTS, "OPTIMAL", products_best()),
    # x = -1 (x = 0 breaks the row), y = 1 fits beside it: 987654314 - 32769 >= 1
    ("two_variables", "dvar int x in -3..1;\ndvar int y in 0..1;\nmaximize 2147483648*x + 0.001*y;\n"
                      "subject to {\n  987654314*x + 32769*y <= -1;\n}\n", "OPTIMAL", F("-2147483647.999")),
    # z = 10, y = 7 (x costs most): 1e6*7 + 0.01*10
    ("three_levels", "dvar float x in 0..10;\ndvar float y in 0..10;\ndvar float z in 0..10;\n"
                     "minimize 1e13*x + 1e6*y + 0.01*z;\nsubject to {\n  x + y + z >= 17;\n}\n",
     "OPTIMAL", F("7000000.1")),
    # y = 0 leaves u its whole room
    ("error_where_highs_answers", "dvar int y in 0..5;\ndvar float+ u;\nmaximize 13.27*u;\nsubject to {\n"
                                  "  r1: 987654321*y + 0.057*u <= 987654321.37525;\n}\n", "OPTIMAL", ERR1_RIGHT),
    # y = 0, k = 8 or more, u grows without end: 1e9*0 - 0.07*u + 0.058*k <= -0.501 holds for u large
    ("unbounded_told_apart", "dvar int y in 0..2;\ndvar int k in 0..3;\ndvar float+ u;\n"
                             "minimize 1.3*y - 3.37*u - 0.53*k;\nsubject to {\n"
                             "  1e9*y - 0.07*u + 0.058*k <= -0.501;\n  u + k >= 8;\n}\n", "UNBOUNDED", None),
    # HiGHS's dual simplex stops on its internal error beside penalties of 1e12, with presolve or without
    # (ERROR on the SciPy roads; in the MIP, the polish of its point in a model of its own)
    ("blend_penalties_lp", BLEND_LP, "OPTIMAL", blend_best(100, 0)),
    ("blend_penalties_mip", BLEND_MIP, "OPTIMAL", blend_best(101, 5)),
    # x + y is at most 11
    ("side_at_1e20", "dvar int x in 0..6;\ndvar int y in 0..5;\nmaximize x + y;\nsubject to {\n"
                     "  x + y == 1e20;\n}\n", "INFEASIBLE", None),
] + [(f"market_split_{seed}", text, "OPTIMAL", best) for seed in (2, 4) for text, best in [market_split(seed)]]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name,text,status,best", CASES, ids=[c[0] for c in CASES])
def test_the_answer_derived_apart(tmp_path, name, text, status, best, road):
    result = on_road(tmp_path, text, road)
    assert result["status"] == status, result
    if best is not None:
        got = result["objective_value"]
        assert abs(F(got) - best) <= abs(best) * F(1, 10**12) + F(1, 10**9), (got, float(best))


def test_the_plans_judge_by_hand():
    # the judge against hand derivations: 6.8 to make with 6 units of capacity
    assert plan_best(2, [3, F("3.8")], [F("41.75"), F("44.39")], 10**12, F("0.55"), F("25000.5"), 3, 2, 5, 4,
                     False) == F("20258.82")
    # 6.5 to make with 6: overtime (25000.5) beats a backlog (1e12), and period 1's 4.5 needs two of it
    assert plan_best(2, [F("4.50"), 2], [F("41.75"), F("44.39")], F("25000.5"), F("0.55"), 10**12, 3, 2, 3, 4,
                     True) == 3 * F("41.75") + 2 * F("44.39") + 2 * F("25000.5") + F("0.55") * 1


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_costs_no_power_of_ten_can_hold_are_refused_naming_them(tmp_path, road):
    text = "dvar float x in 0..10;\ndvar float y in 0..10;\nminimize 1e50*y + 4*x;\nsubject to {\n  x + y >= 8;\n}\n"
    with pytest.raises(Exception, match=r"costs from 4(\.0)? to 1e\+50"):
        on_road(tmp_path, text, road)


# A MIP's gap is held on the objective as written where its constant makes that the stricter: a constant the
# costs cancel (1e12 times the items left out) leaves the objective in the hundreds, where 1e-4 of the costs
# alone (7e12) let any point with seven items stand; a constant that makes the objective larger leaves the gap on
# the costs, so its optimum stays exact too.
def knapsack(seed, sense, constant, n=14):
    """(model text, optimum by enumerating the booleans in Fractions) of a knapsack whose values follow its
    weights (the hard kind: many fillings near the best), half its items at most: `constant` "cancel"
    rewards (or, minimised, charges) 1e12 per item short of seven, written as 1e12*(7 - the items chosen);
    "plain" adds 1e12; "shifted" puts each item at 100000 or 100001, the constant taking 100000 of each off."""
    rnd = random.Random(seed)
    w = [rnd.randint(30, 300) for _ in range(n)]
    v = [a + rnd.randint(0, 30) + F(rnd.randint(0, 99), 100) for a in w]
    cap, k, big = sum(w) // 2, n // 2, 10**12
    lo = 100000 if constant == "shifted" else 0
    text = (f"range I = 1..{n};\nfloat v[I] = [{', '.join(str(float(x)) for x in v)}];\n"
            f"int w[I] = {w};\ndvar int x[I] in {lo}..{lo + 1};\n")
    sign = 1 if sense == "maximize" else -1
    objective = {"cancel": f" {'-' if sign > 0 else '+'} 1000000000000*({k} - sum(i in I) x[i])",
                 "plain": " + 1000000000000", "shifted": f" - {lo}*sum(i in I) v[i]"}[constant]
    text += (f"{sense} sum(i in I) v[i]*x[i]{objective};\nsubject to {{\n"
             f"  sum(i in I) w[i]*(x[i] - {lo}) <= {cap};\n  sum(i in I) (x[i] - {lo}) <= {k};\n}}\n")
    values = []
    for pick in itertools.product((0, 1), repeat=n):
        if sum(a * b for a, b in zip(w, pick)) > cap or sum(pick) > k:
            continue
        gain = sum(a * b for a, b in zip(v, pick))
        values.append({"cancel": gain - sign * big * (k - sum(pick)), "plain": gain + big, "shifted": gain}[constant])
    return text, max(values) if sign > 0 else min(values)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("seed,sense,constant", [(0, "maximize", "cancel"), (2, "maximize", "cancel"),
                                                 (5, "maximize", "cancel"), (1, "minimize", "cancel"),
                                                 (0, "maximize", "plain"), (3, "minimize", "plain"),
                                                 (3, "maximize", "shifted")])
def test_a_constant_beside_the_costs_leaves_the_optimum_exact(tmp_path, seed, sense, constant, road):
    text, best = knapsack(seed, sense, constant)
    result = on_road(tmp_path, text, road)
    assert result["status"] == "OPTIMAL", result
    # within the doubles' rounding of the sum (1e12 a unit of the constant), not the MIP gap
    assert abs(F(result["objective_value"]) - best) <= F(1, 1000), (result["objective_value"], float(best))


def test_the_knapsack_judge_by_hand():
    # four items, two at most: the pairs and the single items that fit listed apart, 1e12 for each item short
    # of two
    text, best = knapsack(0, "maximize", "cancel", n=4)
    assert "1000000000000*(2 - sum(i in I) x[i])" in text
    rnd = random.Random(0)
    w = [rnd.randint(30, 300) for _ in range(4)]
    v = [a + rnd.randint(0, 30) + F(rnd.randint(0, 99), 100) for a in w]
    cap = sum(w) // 2
    fits = [(v[i] + v[j], 2) for i in range(4) for j in range(i + 1, 4) if w[i] + w[j] <= cap]
    fits += [(v[i], 1) for i in range(4) if w[i] <= cap] + [(F(0), 0)]
    assert best == max(g - 10**12 * (2 - c) for g, c in fits)


class _Run:
    def __init__(self, status, fun, bound, x=(1.0,), message=""):
        self.status, self.fun, self.mip_dual_bound, self.x, self.message = status, fun, bound, x, message
        self.success = status == 0


@pytest.mark.parametrize("first, offset, again, want", [
    # the gap holds against the objective with its constant (-9e5 + 1e6): no second run
    (_Run(0, -900000.0, -900000.05), 1e6, None, ("first", 0)),
    # no constant: HiGHS's gap stands as it proved it
    (_Run(0, -900000.0, -900080.0), 0.0, None, ("first", 0)),
    # 30 wide at 654.87: solved again with the absolute gap that holds it between bound and point
    (_Run(0, -5.54e12 - 654.0, -5.54e12 - 684.0), 5.54e12, _Run(0, -5.54e12 - 684.0, -5.54e12 - 684.0),
     ("again", 0)),
    # the second run stopped by the time limit without a point: the limit's status on the first point
    (_Run(0, -5.54e12 - 654.0, -5.54e12 - 684.0), 5.54e12, _Run(1, None, None, None, "Time limit reached."),
     ("first", 1)),
    # stopped by the time limit on a worse point: the limit's status on the first point, the better bound
    (_Run(0, -5.54e12 - 654.0, -5.54e12 - 684.0), 5.54e12, _Run(1, -5.54e12 - 600.0, -5.54e12 - 700.0, (2.0,),
                                                                "Time limit reached."), ("first", 1)),
    # a second run that errs leaves the first
    (_Run(0, -5.54e12 - 654.0, -5.54e12 - 684.0), 5.54e12, _Run(4, None, None, None), ("first", 0)),
])
def test_the_gap_of_the_objective_as_written(first, offset, again, want):
    import time

    from vantel._scipy_presolve import _vantel_gap_held

    asked = []

    def run(options):
        asked.append(options)
        return again

    options = {"mip_rel_gap": 1e-4, "mip_abs_gap": 1e-6, "time_limit": 600.0}
    x, fun = first.x, first.fun
    got = _vantel_gap_held(first, options, offset, run, time.monotonic())
    assert len(asked) == (0 if again is None else 1)
    if asked:
        # every value between the bound and the point within 1e-4 of itself: 1e-4 of the nearer to zero
        gap = asked[0]["mip_abs_gap"]
        assert asked[0]["mip_rel_gap"] == 0.0 and gap == pytest.approx(1e-4 * 654.0, rel=1e-3)
        assert 0 < asked[0]["time_limit"] <= 600.0
    assert got.status == want[1]
    if want[0] == "first":
        assert (got.x, got.fun) == (x, fun)
        if got.status == 1:
            assert got.mip_dual_bound == max(-5.54e12 - 684.0, again.mip_dual_bound or -math.inf)
    else:
        assert got is again


@pytest.mark.parametrize("offset, split_called, want", [
    # the constant cancels the costs (as written 100, polished 150): 1e-4 of 1e9 let the polish lose half
    (-1e9, True, 1e9 + 100.001),
    # no constant: 50 is within 1e-4 of 1e9, the polished point stands
    (0.0, False, 1e9 + 150.0),
    # a constant that moves the objective away from zero leaves the gap as HiGHS measures it
    (1e9, False, 1e9 + 150.0),
])
def test_the_polish_and_the_split_hold_the_gap_of_the_objective_as_written(offset, split_called, want):
    from types import SimpleNamespace

    from vantel._scipy_presolve import _vantel_gap_at
    from vantel._scipy_split import _vantel_settled

    res = SimpleNamespace(status=0, fun=1e9 + 100.0)
    polished = SimpleNamespace(status=0, fun=1e9 + 150.0)
    called = []

    def split():
        called.append(True)
        return SimpleNamespace(status=0, fun=1e9 + 100.001)

    got = _vantel_settled(res, polished, _vantel_gap_at((1e-4, 1e-6), res.fun, offset), split)
    assert bool(called) == split_called and got.fun == want


def test_a_retry_the_time_limit_leaves_no_room_for_is_the_limit_not_the_error(tmp_path, monkeypatch):
    # the blend's first run stopped on HiGHS's internal error with the time spent: the retry was skipped and the
    # answer was ERROR, where the time limit stopped the work
    import vantel
    from vantel import scipy_run

    real = scipy_run._run_with
    runs = []

    def first_then_out_of_time(*args, **kwargs):
        runs.append(1)
        res = real(*args, **kwargs)
        monkeypatch.setattr(scipy_run, "_out_of_time", lambda: True)
        return res

    monkeypatch.setattr(scipy_run, "_run_with", first_then_out_of_time)
    (tmp_path / "m.mod").write_text(BLEND_LP)
    result = vantel.solve(str(tmp_path / "m.mod"), time_limit=60)
    assert result["status"] == "TIME_LIMIT", result


SETUP = ('{{string}} P = {{"a", "b", "c", "d"}};\nfloat demand[P] = [{demand}];\nfloat minLot[P] = [0.2, 5, 3, 0.01];\n'
         "float setup[P] = [300.5, 410.25, 1800, 0.5];\nfloat pen = {pen};\nfloat M = {big_m};\n"
         "dvar float+ x[P];\ndvar boolean y[P];\ndvar float+ short[P];\n"
         "minimize sum(p in P) (setup[p] * y[p] + 2.35 * x[p] + pen * short[p]);\nsubject to {{\n"
         "  forall(p in P) {{\n    x[p] + short[p] == demand[p];\n    x[p] <= M * y[p];\n"
         "    x[p] >= minLot[p] * y[p];\n  }}\n}}\n")


def setup_best(demand, pen, big_m):
    """The least cost of the setup model in Fractions: each product apart, left short (pen a unit) or set up
    and made whole (its minimum lot and the big-M allowing)."""
    total = F(0)
    for d, lot, cost in zip(map(F, demand.split(", ")), map(F, ("0.2", "5", "3", "0.01")),
                            map(F, ("300.5", "410.25", "1800", "0.5"))):
        made = cost + F("2.35") * d if lot <= d <= F(big_m) else None
        total += min(F(pen) * d, made) if made is not None else F(pen) * d
    return total


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("demand, pen, big_m", [
    # a big-M whose integrality tolerance covers the small orders: HiGHS's presolve fixed their setups at 0 and
    # called the plan with them short optimal (50000002548.585 for 2549.2025); without presolve a setup sat a
    # hair above 0, and a part of the split whose polish held only at the penalty was taken as settled
    ("0.4, 12.5, 3.2, 0.05", "1e9", "1e8"),
    ("0.4, 12.5, 3.2, 0.05", "1000", "1000000"),
    # a part of that split whose point was whole, its continuous part a hair off at a penalty of 1e12: split
    # further, where there was no column left to split at
    ("0.4, 12.5, 3.2, 0.05", "1e12", "1000000"),
    ("0.4, 12.5, 3.2, 0.05", "1000", "100000000000"),
    ("0.4, 12.5, 3.2, 0.01", "1000", "100000"),
    # the small order cheaper short (0.5 + 0.00235 against 0.001): left short on every road
    ("0.4, 12.5, 3.2, 0.000001", "1000", "1000000"),
])
def test_a_setup_a_big_m_opens_for_a_small_order(tmp_path, road, demand, pen, big_m):
    result = on_road(tmp_path, SETUP.format(demand=demand, pen=pen, big_m=big_m), road)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(float(setup_best(demand, pen, big_m)), rel=1e-9)


def test_a_split_a_limit_stops_gives_the_limit_on_the_best_point_that_holds():
    # the split of c59's point stopped at the time limit, and the point the comparison had kept was reported
    # OPTIMAL at 3650000439.625
    from types import SimpleNamespace

    from vantel._scipy_split import _vantel_settled

    res = SimpleNamespace(status=0, fun=448.2, kept=SimpleNamespace(status=0, fun=3650000439.625, x=[1.0]))
    polished = SimpleNamespace(status=0, fun=450002247.145, x=[0.0])
    stopped = SimpleNamespace(status=1, fun=None, x=None, message="Time limit reached.")
    got = _vantel_settled(res, polished, (1e-4, 1e-6), lambda: stopped)
    assert (got.status, got.fun, got.message) == (1, 450002247.145, "Time limit reached.")
    # nothing holds: the limit, with no point
    polished.status = res.kept.status = 4
    got = _vantel_settled(res, polished, (1e-4, 1e-6), lambda: stopped)
    assert got.status == 1 and got.x is None


def test_the_split_of_a_setup_the_time_limit_stops_is_the_limit(tmp_path, monkeypatch):
    import vantel
    from vantel import scipy_run

    real = scipy_run._repaired
    spent = []

    def split_out_of_time(*args, **kwargs):
        spent.append(True)
        return real(*args, **kwargs)

    monkeypatch.setattr(scipy_run, "_repaired", split_out_of_time)
    monkeypatch.setattr(scipy_run, "_out_of_time", lambda: bool(spent))
    (tmp_path / "m.mod").write_text(SETUP.format(demand="0.4, 12.5, 3.2, 0.05", pen="1e9", big_m="1e8"))
    result = vantel.solve(str(tmp_path / "m.mod"), time_limit=60)
    assert spent and result["status"] == "TIME_LIMIT", result
    assert result["best_objective"] >= float(setup_best("0.4, 12.5, 3.2, 0.05", "1e9", "1e8"))


def test_the_confirmation_over_rows_divided_a_limit_stops_is_the_limit(tmp_path, monkeypatch):
    # called infeasible over its whole forms with presolve on and off; the run over the rows divided, which
    # finds y = 1198877896, b = 1, stopped by the time limit: the limit's status, never INFEASIBLE unproven
    import vantel
    from vantel import scipy_run

    real = scipy_run._divided

    def divided_out_of_time(model):
        monkeypatch.setattr(scipy_run, "_out_of_time", lambda: True)
        return real(model)

    monkeypatch.setattr(scipy_run, "_divided", divided_out_of_time)
    (tmp_path / "m.mod").write_text("dvar int y in 0..2000000000;\ndvar boolean b;\nminimize y - 3*b;\n"
                                    "subject to {\n  c1: -0.000036975*y + 0.00062*b == -44328.5095846;\n"
                                    "  c2: -524.5*y + 67.98*b == -628811456384.02;\n}\n")
    result = vantel.solve(str(tmp_path / "m.mod"), time_limit=60)
    assert result["status"] == "TIME_LIMIT", result
