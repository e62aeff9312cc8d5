"""The practitioner generator and its exact judge (tests/practitioner_models.py): the judge against
answers derived by hand, and a lean sample of each family through the four roads (the sweep,
scripts/sweep_practitioner.py, runs thousands)."""
from fractions import Fraction as F

import pytest

from practitioner_models import (FAMILIES, cheapest_plan, cheapest_shipping, cheapest_sites, dec, earliest, fill,
                                 generate, least_missed, most_value, roads_of)
from plain_rows import ROADS, run_road

SEEDS_PER_FAMILY = 24


@pytest.mark.parametrize("demand, offers, cost, taken", [
    # the penalty model: y (3 a unit) up to 5, then x (4 a unit) for the other 3: 15 + 12 = 27
    (8, [(4, 10, "x"), (3, 5, "y"), (10 ** 8, 10, "slack")], 27, {"y": 5, "x": 3, "slack": 0}),
    # short of the cheap capacity: the penalty pays for the rest, 2 * 1e12 + 6 * 1 + 2 * 2
    (10, [(1, 6, "x"), (2, 2, "y"), (10 ** 12, 5, "slack")], 2 * 10 ** 12 + 10, {"x": 6, "y": 2, "slack": 2}),
])
def test_fill_covers_cheapest_first(demand, offers, cost, taken):
    assert fill(F(demand), [(F(c), F(u), n) for c, u, n in offers]) == (cost, taken)


def test_fill_says_when_the_capacities_fall_short():
    assert fill(F(9), [(F(1), F(4), "x"), (F(2), F(4), "y")]) is None


@pytest.mark.parametrize("value, places, text", [
    (F("4.6018"), 4, "4.6018"), (F("3374.8"), 1, "3374.8"), (F(7917), 2, "7917"), (F("-0.05"), 3, "-0.05"),
    (F("3999999998.3562"), 4, "3999999998.3562"),
])
def test_numbers_are_written_as_the_decimals_they_are(value, places, text):
    assert dec(value, places) == text and F(text) == value


def test_the_seeds_draw_every_family_and_each_answer_is_the_drawn_one():
    cases = [generate(s) for s in range(120)]
    assert {c.family for c in cases} == set(FAMILIES)
    for c in cases[:12]:
        again = generate(c.seed)
        assert (again.mod, again.dat, again.objective) == (c.mod, c.dat, c.objective)


@pytest.mark.parametrize("family", FAMILIES)
def test_a_sample_of_each_family_is_answered_as_the_judge_says(family):
    pytest.importorskip("gurobipy")
    bad = []
    for seed in range(SEEDS_PER_FAMILY):
        case = generate(seed, family)
        verdicts = roads_of(case)
        if any(v.column in ("wrong", "refused") for v in verdicts):
            bad.append(f"{case}judge: {case.want()}\n" + "\n".join(
                f"  {v.road}: {v.column} {v.reason} | {v.answer}" for v in verdicts))
    assert not bad, "\n".join(bad)


@pytest.mark.parametrize("mode, demand, cap, unit, fixed, hold, pen, store, init, owed, target, cost", [
    # 2, 4, 2 made (every setup: no period can be skipped), stock 1 and 2 held: 300 + 20 + 1.05
    ("lost", [2, 3, 4], [3, 4, 2], [2.5] * 3, [100] * 3, 0.35, 10 ** 6, 5, 1, 0, None, "321.05"),
    # one setup makes both periods' units, one held a period: 50 + 2 + 0.5, not 100 + 2
    ("lost", [1, 1], [2, 2], [1, 1], [50, 50], 0.5, 10 ** 4, 5, 0, 0, None, "52.5"),
    # 3 short in period 1 (no capacity): lost, and nothing made after; carried, made up in period 2
    ("lost", [4, 0], [0, 6], [2, 2], [10, 10], 1, 10 ** 4, 5, 1, 0, None, 30000),
    ("backlog", [4, 0], [0, 6], [2, 2], [10, 10], 1, 10 ** 4, 5, 1, 3, None, 30016),
    # a backlog of 3 where 2 may be owed, or a stock of 2 at the end where nothing can be made
    ("backlog", [4, 0], [0, 6], [2, 2], [10, 10], 1, 10 ** 4, 5, 1, 2, None, None),
    ("lost", [0], [0], [1], [1], 1, 10 ** 4, 5, 0, 0, 2, None),
])
def test_cheapest_plan(mode, demand, cap, unit, fixed, hold, pen, store, init, owed, target, cost):
    got = cheapest_plan(demand, cap, [F(str(u)) for u in unit], [F(f) for f in fixed], F(str(hold)), F(pen), store,
                        init, mode, owed, target)
    assert got == (None if cost is None else F(str(cost)))


@pytest.mark.parametrize("supply, demand, cost, exact_supply, exact_demand, want", [
    # no route B-X: A sends 2 to X and 1 to Y, B 2 to Y, 1 unit of Y unmet
    ([3, 2], [2, 4], [["1.25", "2.5"], [None, "0.75"]], False, True, "10000006.5"),
    # all 3 must go: 2 to X and 1 to Y (4 + 5) beats 3 to X and Y unmet
    ([3], [1, 1], [["2", "5"]], True, False, 9),
    # 3 shipped where 2 are wanted and no more may arrive
    ([3], [1, 1], [["2", "5"]], True, True, None),
])
def test_cheapest_shipping(supply, demand, cost, exact_supply, exact_demand, want):
    table = [[None if c is None else F(c) for c in row] for row in cost]
    got = cheapest_shipping(supply, demand, table, F(10 ** 7), exact_supply, exact_demand)
    assert got == (None if want is None else F(want))


@pytest.mark.parametrize("order, latest, due, done", [
    # job 2 waits for its release at 1, job 1 for job 2
    ((1, 0), 10, None, {1: 4, 0: 6}),
    ((0, 1), 10, None, {0: 2, 1: 5}),
    ((1, 0), 3, None, None),       # job 1 would start at 4
    ((1, 0), 10, [5, 9], None),    # job 1 would end at 6, due at 5
])
def test_earliest_starts(order, latest, due, done):
    got = earliest(order, [F(2), F(3)], [F(0), F(1)], latest, due and [F(d) for d in due])
    assert got == done


@pytest.mark.parametrize("limit, op, want", [
    # x = 4: goal 1 met (8 >= 7), goal 2 over by 2, goal 3 under by 88
    (10, "<=", 2 * 10 ** 3 + 88),
    # x <= 3: goal 1 under by 1, goal 2 over by 1, goal 3 under by 91
    (4, "<", 10 ** 6 + 10 ** 3 + 91),
])
def test_least_missed(limit, op, want):
    got = least_missed([5], [[F(2)], [F(1)], [F(3)]], [F(7), F(2), F(100)], ["under", "over", "under"],
                       [F(10 ** 6), F(10 ** 3), F(1)], [F(1)], F(limit), op)
    assert got == want


@pytest.mark.parametrize("budget, op, cap, want", [
    # 4 valves cost 93827156.04 (16): under the budget strictly, or not when the budget is that
    ("100000000", "<", None, 16),
    ("93827156.04", "<=", None, 16),
    ("93827156.04", "<", None, 15),   # pump and 2 valves, 86913578.27
    ("93827156.04", "<=", 2, 14),     # 2 pumps
])
def test_most_value(budget, op, cap, want):
    assert most_value([F("40000000.25"), F("23456789.01")], [7, 4], [3, 4], F(budget), op, cap) == want


@pytest.mark.parametrize("lot, exclusive, want", [
    # 4 needed, 3 a site: both open, 3 from the cheaper and 1 from the other: 11 + 3 + 2
    ([0, 0], False, 16),
    ([0, 2], False, 17),              # site 2 ships its lot of 2: 11 + 2 + 4
    ([0, 0], True, None),             # one site alone ships 3
])
def test_cheapest_sites(lot, exclusive, want):
    got = cheapest_sites([3, 3], lot, [F(1), F(2)], [F(10), F(1)], 4, False,
                         lambda opened: not (exclusive and all(opened)))
    assert got == want


# Knapsacks priced in cents whose best-valued order misses the budget by one cent, with the hand-derived
# optimum: SciPy answered 284 for the first, Gurobi 118 for the second, each a feasible point but not the best.
# The solvers held the order a cent over by an integer a hair off whole; of the parts the point was split
# into, SciPy's presolve called a worse point of one optimal (no run confirmed it), and Gurobi dropped the
# part whose own point broke the row again.
CENT_FROM_A_TIE = [
    ("three_items", "dvar int p in 0..3;\ndvar int v in 2..4;\ndvar int m in 3..5;\nmaximize 4*p + 10*v + 50*m;\n"
     "subject to {\n  spend: 42725307.29*p + 42030570.42*v + 43193624.05*m <= 426815709.21;\n}\n",
     # m = 5 and v = 4 leave 42725307.28 of the budget, a cent short of p: (0, 4, 5); v = 3 gives p = 1, 284
     290),
    ("pieces_dropped", "dvar int p in 0..2;\ndvar int v in 0..2;\ndvar int m in 1..2;\nmaximize 44*p + 16*v + 30*m;\n"
     "subject to {\n  spend: 57673329.76*p + 56363929.13*v + 50347271.98*m <= 216041203.46;\n}\n",
     # (2, 0, 2) costs 216041203.48, two cents over: (1, 1, 2) costs 214731802.85; (2, 0, 1) is 118
     120),
    # Gurobi answered 22.6 at (2, 0, 0): its presolve called that optimal, and the run without presolve that
    # checks it found (1, 0, 1), a cent over, so neither's point was the answer.
    ("strict_under_presolve", "dvar int a in 0..2;\ndvar int b in 0..3;\ndvar int c in 0..5;\n"
     "maximize 11.3*a + 35.8*b + 49.7*c;\n"
     "subject to {\n  spend: 39049352.22*a + 44097258.52*b + 43248826.71*c < 82298178.92;\n}\n",
     # every pair but (2, 0, 0) (78098704.44, 22.6) is over: (1, 0, 1) costs 82298178.93; one c alone is 49.7
     49.7),
]


@pytest.mark.parametrize("mod, best, road", [
    pytest.param(mod, best, road, id=f"{name}-{road}") for name, mod, best in CENT_FROM_A_TIE for road in ROADS])
def test_a_budget_a_cent_from_a_tie_is_answered_at_the_best_order(mod, best, road):
    if road.endswith("gurobi"):
        pytest.importorskip("gurobipy")

    class Case:
        pass
    case = Case()
    case.mod, case.dat = mod, None
    got = run_road(case, road)
    assert not isinstance(got, Exception), got
    assert (got["status"], got["objective_value"]) == ("OPTIMAL", best)


# z = 1 + 1.7e-10, within Gurobi's integrality tolerance, held the row at u = 48, which z = 1 breaks by 0.33:
# the best left side is 2000000018.816.
@pytest.mark.parametrize("op", [">", ">="])
@pytest.mark.parametrize("road", ROADS)
def test_a_row_held_only_by_an_integer_a_hair_off_whole_is_no_point(op, road):
    if road.endswith("gurobi"):
        pytest.importorskip("gurobipy")

    class Case:
        pass
    case = Case()
    case.mod = ("dvar int z in -1..1;\ndvar float u in 0..48;\nmaximize -1*z + 2*u;\n"
                f"subject to {{\n  c: 2000000000*z + 0.392*u {op} 2000000019.1496;\n}}\n")
    case.dat = None
    got = run_road(case, road)
    assert not isinstance(got, Exception), got
    assert got["status"] == "INFEASIBLE", got
