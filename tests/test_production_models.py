"""The production generator and its exact judge (tests/production_models.py): the judge against answers
derived by hand and against a vertex enumeration of its own, and a lean sample of seeds through the roads
(scripts/sweep_production.py runs thousands)."""
import itertools
import random
from fractions import Fraction as F

import pytest

from plain_rows import ROADS, run_road
from practitioner_models import verdict
from production_models import (APART_FAMILIES, DATA_FAMILIES, HAIR_BESIDE_A_PENALTY, HAIR_OPTIMUM, PLAIN_FAMILIES, Case, Problem, Var,
                               coarse, exact_optimum, generate, lp_min, roads_of)

SCIPY_ROADS = [r for r in ROADS if r.endswith("scipy")]
GUROBI_ROADS = [r for r in ROADS if r.endswith("gurobi")]


def vertex_optimum(cost, rows, lo, hi):
    """min cost.x by enumeration: every choice of n tight constraints among the rows and the bounds solved by
    Gaussian elimination in Fractions, the feasible vertices compared; the LP is unbounded where a feasible
    point moves along an improving ray, which this only meets as a missing vertex, so callers box every
    column."""
    n = len(cost)
    planes = [(list(c), s) for c, op, s in rows]
    planes += [([F(int(k == j)) for k in range(n)], b) for j in range(n) for b in (lo[j], hi[j])]
    ok = {"<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b, "==": lambda a, b: a == b}
    best = None
    for pick in itertools.combinations(range(len(planes)), n):
        a = [list(planes[i][0]) + [planes[i][1]] for i in pick]
        # elimination; a singular pick is no vertex
        for col in range(n):
            piv = next((r for r in range(col, n) if a[r][col] != 0), None)
            if piv is None:
                break
            a[col], a[piv] = a[piv], a[col]
            for r in range(n):
                if r != col and a[r][col]:
                    f = a[r][col] / a[col][col]
                    a[r] = [x - f * y for x, y in zip(a[r], a[col])]
        else:
            x = [a[i][n] / a[i][i] for i in range(n)]
            if all(lo[j] <= x[j] <= hi[j] for j in range(n)) and all(
                    ok[op](sum(ci * xi for ci, xi in zip(c, x)), s) for c, op, s in rows):
                v = sum(ci * xi for ci, xi in zip(cost, x))
                best = v if best is None or v < best else best
    return ("INFEASIBLE", None) if best is None else ("OPTIMAL", best)


def test_the_simplex_finds_every_vertex_optimum():
    r = random.Random(67)
    for _ in range(300):
        n, m = r.randint(1, 3), r.randint(0, 3)
        cost = [F(r.randint(-9, 9), r.choice([1, 2, 10])) for _ in range(n)]
        rows = [([F(r.randint(-4, 4)) for _ in range(n)], r.choice(["<=", ">=", "=="]), F(r.randint(-6, 12), 2))
                for _ in range(m)]
        lo = [F(r.randint(-3, 1)) for _ in range(n)]
        hi = [lo[j] + r.randint(0, 5) for j in range(n)]
        assert lp_min(cost, rows, lo, hi) == vertex_optimum(cost, rows, lo, hi), (cost, rows, lo, hi)


@pytest.mark.parametrize("cost, rows, hi, want", [
    # maximise x + y under x + 2y <= 4, 3x + y <= 6: (8/5, 6/5)
    ([-1, -1], [([1, 2], "<=", 4), ([3, 1], "<=", 6)], [None, None], ("OPTIMAL", F(-14, 5))),
    ([-1], [], [None], ("UNBOUNDED", None)),
    ([1], [([1], ">=", 5)], [3], ("INFEASIBLE", None)),
    # a redundant equality: its artificial stays basic at 0 and its row goes
    ([1, 1], [([1, 1], "==", 2), ([2, 2], "==", 4)], [None, None], ("OPTIMAL", F(2))),
    # unbounded only along a ray the rows leave open
    ([1, -1], [([1, -1], "<=", 1)], [None, None], ("UNBOUNDED", None)),
])
def test_the_simplex_on_hand_derived_programs(cost, rows, hi, want):
    rows = [([F(a) for a in c], op, F(s)) for c, op, s in rows]
    assert lp_min([F(c) for c in cost], rows, [F(0)] * len(cost), [None if h is None else F(h) for h in hi]) == want


# The two-period plan: make[1] = 3 meets period 1; period 2 needs 3.8 of which make[2] = 3 and a
# backlog of 0.8 at 25000.5 (overtime at 1e12, or carrying a unit more from period 1, costs more):
# 3*41.75 + 3*44.39 + 0.8*25000.5 = 20258.82. The staged objective answered 95127.15 (a backlog of 3.8).
TWO_PERIODS = ("dvar int make[1..2] in 0..3;\ndvar int ot[1..2] in 0..2;\ndvar float inv[1..2] in 0..5;\n"
               "dvar float back[1..2] in 0..4;\n"
               "minimize 41.75*make[1] + 44.39*make[2] + 1000000000000*(ot[1] + ot[2]) + 0.55*(inv[1] + inv[2])"
               " + 25000.5*(back[1] + back[2]);\n"
               "subject to {\n  make[1] + ot[1] - inv[1] + back[1] == 3;\n"
               "  inv[1] - back[1] + make[2] + ot[2] - inv[2] + back[2] == 3.8;\n}\n")


def two_periods():
    vs = [Var(f"{n}[{t}]", F(0), F(hi), n in ("make", "ot")) for t in (1, 2)
          for n, hi in (("make", 3), ("ot", 2), ("inv", 5), ("back", 4))]
    p = Problem(vs, objective={"make[1]": F("41.75"), "make[2]": F("44.39"), "ot[1]": F(10 ** 12),
                               "ot[2]": F(10 ** 12), "inv[1]": F("0.55"), "inv[2]": F("0.55"),
                               "back[1]": F("25000.5"), "back[2]": F("25000.5")})
    p.add({"make[1]": 1, "ot[1]": 1, "inv[1]": -1, "back[1]": 1}, "==", 3)
    p.add({"inv[1]": 1, "back[1]": -1, "make[2]": 1, "ot[2]": 1, "inv[2]": -1, "back[2]": 1}, "==", F("3.8"))
    return p


def test_the_judge_answers_the_two_period_plan_by_hand():
    assert exact_optimum(two_periods()) == ("OPTIMAL", F("20258.82"))
    # period 2 held to no backlog: a unit of overtime, 4 made for 3.8, 0.2 held
    p = two_periods()
    p.add({"back[2]": 1}, "<=", 0)
    assert exact_optimum(p) == ("OPTIMAL", 3 * F("41.75") + 3 * F("44.39") + 10 ** 12 + F("0.2") * F("0.55"))
    p.add({"ot[2]": 1}, "<=", 0)
    p.add({"ot[1]": 1}, "<=", 0)
    assert exact_optimum(p) == ("INFEASIBLE", None)


@pytest.mark.parametrize("road", ROADS)
def test_the_two_period_plan_on_every_road(road):
    if road.endswith("gurobi"):
        pytest.importorskip("gurobipy")
    case = Case(0, "plan", TWO_PERIODS, None, two_periods())
    got = run_road(case, road)
    assert not isinstance(got, Exception), got
    assert got["status"] == "OPTIMAL"
    assert got["objective_value"] == pytest.approx(20258.82, rel=1e-12)


def test_the_seeds_draw_every_plain_family_and_again_the_same():
    cases = [generate(s) for s in range(40)]
    assert {c.family for c in cases} == set(PLAIN_FAMILIES)
    assert {c.status for c in cases} >= {"OPTIMAL", "INFEASIBLE"}
    for c in cases[:6]:
        again = generate(c.seed)
        assert (again.mod, again.dat, again.objective) == (c.mod, c.dat, c.objective)


def disagreements(seeds, roads, family=None, allowed=("ok",)):
    bad = []
    for seed in seeds:
        case = generate(seed, family)
        verdicts = roads_of(case, roads, strict=False)
        if any(v.column not in allowed for v in verdicts):
            bad.append(f"{case}judge: {case.want()}\n" + "\n".join(
                f"  {v.road}: {v.column} {v.reason} | {v.answer}" for v in verdicts))
    return bad


# Each answer is the judge's, status and objective (within 1e-9 of it, or 1e-6 near zero): no MIP gap allowed
@pytest.mark.parametrize("roads, seeds", [(SCIPY_ROADS, range(30)), (GUROBI_ROADS, range(100, 110))],
                         ids=["scipy", "gurobi"])
def test_a_sample_of_seeds_is_answered_as_the_judge_says(roads, seeds):
    if roads is GUROBI_ROADS:
        pytest.importorskip("gurobipy")
    bad = disagreements(seeds, roads)
    assert not bad, "\n".join(bad)


def test_data_expressions_are_judged_exactly():
    # share["c"] = 0.14: `share["c"] * 100 != 14` is false, so x["c"] <= 7 (in doubles 14.000000000000002, true:
    # x["c"] <= 2); units <= 28, x["a"] <= 2 (0.28 * 100 > 14), x["b"] at 10:
    # 7.45*2 + 8.05*10 + 12.65*7 + 2.7*28 = 259.55, or 196.3 with the condition read in doubles
    case = generate(2, "data")
    assert "(share[\"c\"] * 100 != 14 ? 2 : 7)" in case.mod
    assert case.status == "OPTIMAL" and case.objective == F("259.55")
    assert generate(2, "data", doubles=True).objective == F("196.3")


# the setups: a big-M whose integrality tolerance covers a small order had SciPy leave it short (51 of 150 seeds)
@pytest.mark.parametrize("family, roads, seeds", [
    *((family, SCIPY_ROADS, range(12)) for family in APART_FAMILIES),
    ("setup", GUROBI_ROADS, range(100, 106)),
], ids=[*(f"{family}-scipy" for family in APART_FAMILIES), "setup-gurobi"])
def test_a_sample_of_the_families_run_apart_is_answered_as_the_judge_says(family, roads, seeds):
    if roads is GUROBI_ROADS:
        pytest.importorskip("gurobipy")
    # a setup's search holds the documented MIP gap, as Gurobi's does
    bad = disagreements(seeds, roads, family, ("ok", "gap") if family == "setup" else ("ok",))
    assert not bad, "\n".join(bad)


def test_the_verdict_takes_no_objective_a_hair_past_the_optimum():
    case = Case(0, "plan", TWO_PERIODS, None, two_periods())
    answer = {"status": "OPTIMAL", "objective_value": 20258.82 * (1 - 1e-8), "solution": {}}
    assert verdict(case, "solve-scipy", answer).column == "wrong"
    answer["objective_value"] = 20258.82
    assert verdict(case, "solve-scipy", answer).column == "ok"


def test_an_answer_whose_integers_are_not_optimal_is_coarse():
    # make[2] = 2 leaves 1.8 of period 2 to the backlog: 45214.93, though within 1e-9 of nothing here
    case = Case(0, "plan", TWO_PERIODS, None, two_periods())
    ok = verdict(case, "solve-gurobi", {"status": "OPTIMAL", "objective_value": 20258.82, "solution": {}})
    point = {"make[1]": 3, "make[2]": 2, "ot[1]": 0, "ot[2]": 0}
    assert coarse(case, ok, {"status": "OPTIMAL", "solution": point}).column == "coarse"
    point["make[2]"] = 3.0000000001
    assert coarse(case, ok, {"status": "OPTIMAL", "solution": point}).column == "ok"


# Answers the sweep found off the exact optimum, each derived by hand; the marked roads answer otherwise for now.
FOUND = {
    # sell at its bound 0.9: the objective is 0.9; read at the double of 0.9 (0.9 + 2.2e-17) the 4e11 made it
    # 0.900008881784197 on every road, past the maximum: a point is read as the decimals it prints
    "bound_times_penalty": ("dvar float sell in 0..0.9;\nmaximize sell - 400000000000*(0.9 - sell);\n"
                            "subject to {\n  sell <= 5;\n}\n", 0.9, ()),
    # 6 units for 5.9 (the two of overtime in periods 1 and 4), 1.1 held: 2e11 + 13 + 1.1. Gurobi's point holds
    # back[4] at -1.99e-10, below its bound, and reported 199999998025.1 (the 1e13 times that), below the minimum; it is read within its bounds
    "backlog_below_its_bound": (
        "dvar int make[1..4] in 0..1;\ndvar int ot[1..4] in 0..2;\ndvar float inv[1..4] in 0..3;\n"
        "dvar float back[1..4] in 0..1;\n"
        "minimize 1.00*make[1] + 10.00*make[2] + 1.00*make[3] + 1.00*make[4] + 100000000000*(ot[1] + ot[2] + ot[3]"
        " + ot[4]) + 1.00*(inv[1] + inv[2] + inv[3] + inv[4]) + 10000000000000*(back[1] + back[2] + back[3]"
        " + back[4]);\nsubject to {\n  make[1] + ot[1] - inv[1] + back[1] == 2.0;\n"
        "  inv[1] - back[1] + make[2] + ot[2] - inv[2] + back[2] == 0.0;\n"
        "  inv[2] - back[2] + make[3] + ot[3] - inv[3] + back[3] == 2.0;\n"
        "  inv[3] - back[3] + make[4] + ot[4] - inv[4] + back[4] == 1.9;\n}\n", 200000000014.1, ()),
    # every unit sold (6.93) from 7 made, (2, 3, 2), the third period's cheaper unit made in period 2 and held:
    # 843.9638 of sales - 186.63 made - 2.68 * 0.92 held = 654.8682. SciPy made (2, 3, 3), 626.098: within a
    # relative gap of 1e-4 of the costs without the constant 8e11 * 6.93 they cancel (the gap is now held on the
    # objective as written). Every road said 654.86815: the sales at the doubles of 1.71 and 0.97, times
    # 8e11, as in the first
    "gap_beside_a_constant": (
        "float demand[1..3] = [1.71, 0.97, 4.25];\nfloat price[1..3] = [113.35, 137.24, 121.65];\n"
        "float unit[1..3] = [37.67, 18.53, 27.85];\ndvar int make[1..3] in 0..3;\ndvar int ot[1..3] in 0..1;\n"
        "dvar float+ inv[0..3];\ndvar float sell[t in 1..3] in 0..demand[t];\n"
        "maximize sum(t in 1..3) (price[t]*sell[t] - unit[t]*make[t] - 800000000000*ot[t] - 0.92*inv[t])"
        " - 800000000000*sum(t in 1..3) (demand[t] - sell[t]);\n"
        "subject to {\n  inv[0] == 0;\n  forall(t in 1..3) inv[t-1] + make[t] + ot[t] - inv[t] == sell[t];\n}\n",
        654.8682, ()),
    # 7 made for 6.1 (0.2 in stock), (3, 2, 2), no overtime: 701.211 of sales - 460.85 made - 2.9 * 1.87 held
    # - 154.7 = 80.238. Gurobi bought a unit of overtime at 240902510.25 in place of making it in period 2,
    # -240902341.94: 6.4e-5 of the costs without the constant 6e11 * 6.3 (held on the objective as written now);
    # every road said 80.2378934 (the doubles of the sales times 6e11)
    "overtime_beside_a_constant": (
        "float demand[1..3] = [1.8, 2.8, 1.7];\nfloat price[1..3] = [126.86, 95.81, 120.35];\n"
        "float unit[1..3] = [62.99, 88.07, 47.87];\ndvar int make[1..3] in 0..3;\ndvar int ot[1..3] in 0..1;\n"
        "dvar float inv[0..3] in 0..3;\ndvar float sell[t in 1..3] in 0..demand[t];\n"
        "maximize sum(t in 1..3) (price[t]*sell[t] - unit[t]*make[t] - 240902510.25*ot[t] - 1.87*inv[t])"
        " - 600000000000*sum(t in 1..3) (demand[t] - sell[t]) - 154.7;\n"
        "subject to {\n  inv[0] == 0.2;\n  forall(t in 1..3) inv[t-1] + make[t] + ot[t] - inv[t] == sell[t];\n}\n",
        80.238, ()),
    # every unit sold (4.8) from 5 made, 3 in period 1 and 2 in period 3: 499.312 of sales - 386.49 made
    # - 0.55 * 1.6 held = 111.942. SciPy made a third unit in period 3, 50.762: HiGHS's presolve called it
    # optimal beside the costs of 2e11 the constant cancels, and the run without presolve, asked to confirm,
    # stopped within 1e-4 of those costs; it now searches to the gap of the objective as written
    "presolve_beside_a_constant": (
        "float demand[1..3] = [2.2, 0.2, 2.4];\nfloat price[1..3] = [85.99, 118.71, 119.33];\n"
        "float unit[1..3] = [88.41, 97.27, 60.63];\ndvar int make[1..3] in 0..3;\ndvar int ot[1..3] in 0..1;\n"
        "dvar float inv[0..3] in 0..5;\ndvar float sell[t in 1..3] in 0..demand[t];\n"
        "maximize sum(t in 1..3) (price[t]*sell[t] - unit[t]*make[t] - 2e9*ot[t] - 0.55*inv[t])"
        " - 200000000000*sum(t in 1..3) (demand[t] - sell[t]);\n"
        "subject to {\n  inv[0] == 0;\n  forall(t in 1..3) inv[t-1] + make[t] + ot[t] - inv[t] == sell[t];\n}\n",
        111.942, ()),
    # Gurobi's point sold 0.7 + 6e-10 in period 1; the polish found the optimum and was set aside as worse than
    # the MIP's
    "hair_in_a_balance_beside_a_penalty": (HAIR_BESIDE_A_PENALTY, HAIR_OPTIMUM, ()),
}


@pytest.mark.parametrize("name, road", [
    pytest.param(name, road, id=f"{name}-{road}", marks=[pytest.mark.xfail(reason="answered off the optimum",
                                                                           strict=False)] if road in off else [])
    for name, (_, _, off) in FOUND.items() for road in ROADS])
def test_found_models_are_answered_at_the_optimum(name, road):
    if road.endswith("gurobi"):
        pytest.importorskip("gurobipy")
    mod, best, _ = FOUND[name]

    class Text:
        pass
    case = Text()
    case.mod, case.dat = mod, None
    got = run_road(case, road)
    assert not isinstance(got, Exception), got
    assert got["status"] == "OPTIMAL"
    assert got["objective_value"] == pytest.approx(best, rel=1e-9, abs=1e-6)


@pytest.mark.parametrize("road", ["solve-scipy", "program-scipy"])
def test_a_confirmation_stopped_by_its_limit_proves_nothing(road, monkeypatch):
    # HiGHS's presolve calls 50.762 optimal on the model above and its own bound says otherwise; the run without
    # presolve that settles it, stopped by the time limit, reported OPTIMAL 50.762. A limit's status now, on the
    # better point, a bound that holds the optimum 111.942, and the gap of the objective as written (HiGHS's,
    # of the costs beside the constant 9.6e11 they cancel, was 7.6e-11)
    import scipy.optimize

    from vantel import scipy_run

    if road == "solve-scipy":
        run = scipy_run._run

        def limited(model, bounds, integrality, mip, options):
            if options.get("presolve") is False:
                options = {**options, "time_limit": 1e-9}
            return run(model, bounds, integrality, mip, options)
        monkeypatch.setattr(scipy_run, "_run", limited)
    else:
        linprog = scipy.optimize.linprog

        def limited(*args, options=None, **kwargs):
            if options and options.get("presolve") is False:
                options = {**options, "time_limit": 1e-9}
            return linprog(*args, options=options, **kwargs)
        monkeypatch.setattr(scipy.optimize, "linprog", limited)

    class Text:
        mod, dat = FOUND["presolve_beside_a_constant"][0], None
    got = run_road(Text(), road)
    assert got["status"] in ("TIME_LIMIT", "INFEASIBLE"), got
    best, bound = got["best_objective"], got["best_bound"]
    assert best <= 111.942 + 1e-6 and bound >= 111.942 - 1e-6
    assert got["gap"] == pytest.approx(abs(bound - best) / abs(best), rel=1e-9)


def test_every_run_of_the_scipy_program_keeps_to_its_one_time_limit(monkeypatch):
    # The program's MIP stops after its time limit (600 s unless edited): each run after the first (the
    # confirmation of an infeasible answer, a retry, a split's part) had the whole of it again. Each run of
    # HiGHS slowed by 0.6 s under a limit of 0.5 s: the confirmation gets what is left, a millisecond
    import contextlib
    import io
    import time

    import scipy.optimize

    from vantel.vantel_core import OPLCompiler

    linprog, asked = scipy.optimize.linprog, []

    def slow(*args, options=None, **kwargs):
        asked.append((time.monotonic(), (options or {}).get("time_limit")))
        time.sleep(0.6)
        return linprog(*args, options=options, **kwargs)
    monkeypatch.setattr(scipy.optimize, "linprog", slow)
    text = "dvar int x in 0..3;\ndvar int y in 0..3;\nminimize x + y;\nsubject to {\n  2*x + 2*y == 3;\n}\n"
    program = OPLCompiler().compile_model(text, None, solver="scipy")[1]
    assert "'time_limit': 600.0" in program
    namespace = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(program.replace("'time_limit': 600.0", "'time_limit': 0.5"), "<program>", "exec"), namespace)
    got = namespace["results_container"]["scipy_output"]
    assert len(asked) >= 2, asked
    first = asked[0][0]
    for at, limit in asked:
        assert limit <= max(0.5 - (at - first), 1e-3) + 0.05, asked
    assert got["status"] in ("TIME_LIMIT", "INFEASIBLE"), got
