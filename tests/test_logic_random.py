"""Generated logical models (tests/logic_models.py) solved end to end.

Pure-integer models are checked against the optimum found by enumerating
every integer point; mixed ones (some float variables) by reading each back
end's returned point against the model, by a grid of points the optimum must
reach, and by the two back ends agreeing. A failure names its seed: run
`python tests/logic_models.py --seeds N:N+1 --solver both [--mixed]` to see
it shrunk.
"""
import importlib.util
import re

import pytest

from fractions import Fraction as F

from logic_models import check_point, contract_refusal, enumerate_optimum, generate, judge, parse

# a run of seeds, and seeds of longer command-line runs whose models showed
# distinct faults (margins absorbed, whole forms misread, solver errors, cut optima)
PURE_SEEDS = [*range(150), 182, 253, 378, 453, 750, 947, 973, 1282, 1351, 1717, 1960, 2127, 2399, 5739, 7031,
              7396, 8236, 8727]
MIXED_SEEDS = [*range(50), 490, 597, 737, 949, 1054, 1224, 1675, 1816, 2099, 5795, 8674]


def report(text, outcomes, want, fails):
    lines = [text.rstrip(), *(f"{s}: {o.brief()}" for s, o in outcomes.items()), f"expected: {want}"]
    lines += [f"[{f.solver}] {f.kind}: {f.detail}" for f in fails]
    return "\n".join(lines)


def backends(solver):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    return [solver]


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
@pytest.mark.parametrize("seed", PURE_SEEDS)
def test_pure_integer_models_reach_the_enumerated_optimum(seed, solver):
    text = generate(seed)
    fails, outcomes, want = judge(text, backends(solver))
    assert not fails, report(text, outcomes, want, fails)


@pytest.mark.parametrize("seed", MIXED_SEEDS)
def test_mixed_models_return_checked_points_and_agree(seed):
    # without gurobipy the SciPy back end is still checked on its own
    solvers = ["scipy", "gurobi"] if importlib.util.find_spec("gurobipy") else ["scipy"]
    text = generate(seed, mixed=True)
    fails, outcomes, want = judge(text, solvers)
    assert not fails, report(text, outcomes, want, fails)


MAGNITUDE_SEEDS = range(40)


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
@pytest.mark.parametrize("magnitude", ["big", "small", "offset"])
@pytest.mark.parametrize("seed", MAGNITUDE_SEEDS)
def test_models_at_every_magnitude_reach_the_enumerated_optimum(seed, magnitude, solver):
    # coefficients from 1e-3 to 3e7, whole rows near 2**31, comparisons as values in the objective
    text = generate(seed, magnitude=magnitude)
    fails, outcomes, want = judge(text, backends(solver))
    assert not fails, report(text, outcomes, want, fails)


@pytest.mark.parametrize("seed", MAGNITUDE_SEEDS)
def test_mixed_models_with_sides_of_thousands_return_checked_points_and_agree(seed):
    # strict comparisons and '!=' whose sides are tens of thousands
    solvers = ["scipy", "gurobi"] if importlib.util.find_spec("gurobipy") else ["scipy"]
    text = generate(seed, mixed=True, magnitude="wide")
    fails, outcomes, want = judge(text, solvers)
    assert not fails, report(text, outcomes, want, fails)


# Mixed models of longer command-line runs (--mixed --magnitude M) that showed faults: a strict margin
# too small for rows of thousands, Gurobi's presolve on indicator constraints, HiGHS's presolve at large
# magnitudes, a comparison decided by its bounds' rounding, truths written both ways on Gurobi, HiGHS's
# point leaning on a big-M of 1.25e6 through a binary 5e-11 off 0 (big 627).
MIXED_MAGNITUDE_SEEDS = [("wide", 134), ("wide", 169), ("big", 147), ("big", 153), ("big", 267), ("big", 627),
                         ("big", 779), ("big", 791), ("big", 1021), ("big", 1420), ("big", 2240), ("offset", 83),
                         ("offset", 198), ("offset", 1443), ("small", 803), ("small", 1258), ("small", 1327), ("small", 1403)]


@pytest.mark.parametrize("magnitude, seed", MIXED_MAGNITUDE_SEEDS, ids=[f"{m}-{s}" for m, s in MIXED_MAGNITUDE_SEEDS])
def test_mixed_models_of_longer_runs_at_every_magnitude_agree(magnitude, seed):
    solvers = ["scipy", "gurobi"] if importlib.util.find_spec("gurobipy") else ["scipy"]
    text = generate(seed, mixed=True, magnitude=magnitude)
    fails, outcomes, want = judge(text, solvers)
    assert not fails, report(text, outcomes, want, fails)


def test_the_seeds_cover_every_form():
    # the suite's seeds must exercise each construct the generator knows
    texts = [generate(s) for s in PURE_SEEDS] + [generate(s, mixed=True) for s in MIXED_SEEDS]
    joined = "\n".join(texts)
    for needle in (" < ", " <= ", " > ", " >= ", " == ", " != ", " => ", " || ", " && ", "!(", ") != (",
                   "dvar boolean", "dvar float", "in -", "0.5*", "1.5*", "maximize", "minimize"):
        assert needle in joined, needle
    models = [parse(t) for t in texts]
    # counts of conditions, a comparison in the objective, labels
    assert any(re.search(r"\) \+ \(.*\) [<>=!]+ [\d.]+;", t) for t in texts)
    assert any(re.search(r"(maximize|minimize) .*\*\(.*(<|>|==|!=)", t) for t in texts)
    assert any(label for m in models for label, _ in m.constraints)
    # the reference reads every text back to the same model
    assert all(m.text() == t for m, t in zip(models, texts))


# The reference's reading of a point, on points placed by hand around the
# margins: if it drifted, every verdict above would be wrong.
NE = "dvar float x in -5..5;\nminimize -x;\nsubject to {\n  x != 4.5;\n}\n"
HALF = "dvar int v in -4..-1;\nminimize v;\nsubject to {\n  0.5*v + 2 > 0;\n}\n"
ROW = "dvar float x in 0..10;\ndvar float y in 0..10;\nmaximize x;\nsubject to {\n  3*x + y < 6;\n}\n"
COUNT = "dvar float x in 0..5;\nmaximize x;\nsubject to {\n  (x >= 2) + (x <= 1) >= 1;\n}\n"
OBJ = "dvar float x in 0..5;\nmaximize 3*x - 5*(x >= 2);\n"
WHOLE = "dvar int k in 0..5;\nmaximize k;\n"
BIG = "dvar int x in 0..2000000000;\nmaximize x;\nsubject to {\n  2*x <= 1999999999;\n}\n"
WIDE = "dvar float y in 0..7;\nmaximize y;\nsubject to {\n  7000*y <= 21000;\n}\n"
WIDE_NOT = "dvar float y in 0..7;\nminimize y;\nsubject to {\n  !(2500*y > 7501.25);\n  y >= 3.0005;\n}\n"
# at x = -2**37, y = 2, z = 4 the comparison's left side less its right is 7.824e-7 exactly (0.3333333333*x is
# -45812984486.0853...): over integer variables it is read exactly, so "<= 0" is false and the objective 12
COARSE = ("dvar int x in -137438953472..-137438953471;\ndvar int y in 1..3;\ndvar int z in 1..4;\n"
          "maximize 3*z - 4*(-y + 0.3333333333*x + 1e-06*z <= -45812984488.085365);\n")


POINTS = [
    ("ne_by_the_margin", NE, {"x": 4.49999}, -4.49999, True),
    ("ne_inside_the_margin", NE, {"x": 4.499996}, -4.499996, False),
    ("whole_strict_holds", HALF, {"v": -3}, -3, True),
    ("whole_strict_at_equality", HALF, {"v": -4}, -4, False),         # v > -4 on whole numbers
    # the margin is 1e-5 in the units of the row scaled so that its largest coefficient lies between 1 and 10:
    # 3x + y <= 6 - 1e-5, read at half of it: x <= 2 - 1e-5 / 6
    ("margin_beyond", ROW, {"x": 2 - 1e-5, "y": 0}, 2 - 1e-5, True),
    ("inside_the_margin", ROW, {"x": 2 - 1e-6, "y": 0}, 2 - 1e-6, False),
    ("by_the_margin_in_its_scaled_units", ROW, {"x": 2 - 1e-5 / 3, "y": 0}, 2 - 1e-5 / 3, True),
    ("count_exact", COUNT, {"x": 2}, 2, True),
    ("count_within_tolerance", COUNT, {"x": 1 + 5e-7}, 1 + 5e-7, True),
    ("count_in_the_gap", COUNT, {"x": 2 - 6e-6}, 2 - 6e-6, False),   # neither comparison holds
    ("objective_term_false", OBJ, {"x": 1.99999}, 5.99997, True),
    # x >= 2 is decided at half the margin: true 4e-6 below 2, false 6e-6 below
    ("objective_term_true_within_half_margin", OBJ, {"x": 1.999996}, 0.999988, True),
    ("objective_term_false_past_half_margin", OBJ, {"x": 1.999994}, 0.999982, False),
    ("objective_term_false_past_half_margin_read_so", OBJ, {"x": 1.999994}, 5.999982, True),
    ("objective_term_true", OBJ, {"x": 5}, 10, True),                 # 15 - 5
    ("objective_misreported", OBJ, {"x": 5}, 15, False),
    ("integer_whole", WHOLE, {"k": 3}, 3, True),
    ("integer_off_by_5e-6", WHOLE, {"k": 3.000005}, 3.000005, False),
    # whole rows are read exactly whatever their size: 2x <= 1999999999 forbids x = 1e9
    ("whole_row_broken_by_one_at_2e9", BIG, {"x": 1e9}, 1e9, False),
    ("whole_row_held_at_2e9", BIG, {"x": 999999999}, 999999999, True),
    # a stated '<=' of thousands holds within 1e-6 + 1e-9 of its size (2.2e-5 here), a '<' only by the margin
    ("stated_row_of_thousands_within_tolerance", WIDE, {"y": 3 + 2e-5 / 7000}, 3 + 2e-5 / 7000, True),
    ("negated_row_of_thousands_at_its_boundary", WIDE_NOT, {"y": 3.0005}, 3.0005, True),
    ("terms_near_5e10_read_exactly", COARSE, {"x": -137438953472, "y": 2, "z": 4}, 12, True),
    ("terms_near_5e10_read_exactly_misreported", COARSE, {"x": -137438953472, "y": 2, "z": 4}, 8, False),
]


@pytest.mark.parametrize("text, point, reported, holds", [c[1:] for c in POINTS], ids=[c[0] for c in POINTS])
def test_the_reference_reads_points_as_documented(text, point, reported, holds):
    assert (not check_point(parse(text), point, reported)) == holds


# Models with numbers at the edges (logic_models.EdgeGenerator: offsets near 1e6 to 2**53, coefficients from
# 1e-10 to 2**31, thresholds a hair from a witness point) on the four roads: the enumerated optimum, as
# written or as the documented reading takes near fractions. A refusal must be one of the README's, each
# of which names what to rescale (a whole threshold past 2**53, a strict side doubles cannot keep apart
# from its threshold, a number the solvers cannot hold).
# a run of seeds (but 9, 28, 46 and 47, whose models lie outside the numbers answered exactly) and seeds
# whose models were answered wrong before: rows near 2**31 and 2**37 over shifted columns on SciPy, big-M
# from near-whole coefficients on Gurobi (false INFEASIBLE), and seeds the reference misjudged (a point
# that holds as read where both optima agree, 1e-12 read as 0, 412318860416.001 read as its decimal where
# the package holds the double) or Gurobi answered wrong (an equality at 1.4e11 no whole point holds, OPTIMAL;
# a comparison the box decides cut off between its sides' rows; sides read as fractions they are 5e-6 from,
# or not as those they are 1.3e-8 from, by the rounding of q * x), and on SciPy an equality asserted through a
# negated '!=' 2e-9 off whole, a row one factor off its whole form held within the solvers' tolerance, and rows
# with a condition's truth among their terms written as doubles where the check reads them whole; on SciPy
# an optimum HiGHS's presolve cut off beside 2**31 over a column near 2**37, and the run without presolve
# whose better point holds only a hair off whole
EDGE_SEEDS = [*(s for s in range(40) if s not in (9, 28, 46, 47)), 59, 67, 90, 103, 111, 117, 125, 134, 139, 151,
              160, 224, 231, 233, 272, 359, 374, 457, 488, 634, 692, 708, 750, 872, 998, 1048, 2009, 2623, 50682,
              52867]
ROADS = ["scipy", "gurobi", "scipy-program", "gurobi-program"]
# on the Gurobi roads: a row holding a condition's truth read by its whole form (OPTIMAL 2 and an ERROR for
# the optimum 0), a whole threshold past 2**53 and a small coefficient in a conclusion never forced refused
# by solve and answered by the program, an equality off whole by 2e-9 held within the row tolerance, a
# plain row whose side's double lies 9.5e-7 past a whole point, held there by Gurobi (70297)
GUROBI_EDGE_SEEDS = [272, 297, 304, 708, 70297]


@pytest.mark.parametrize("seed, road", [(s, r) for s in EDGE_SEEDS for r in ROADS]
                         + [(s, r) for s in GUROBI_EDGE_SEEDS for r in ROADS[1::2]])
def test_models_with_numbers_at_the_edges_reach_the_enumerated_optimum(seed, road):
    text = generate(seed, magnitude="edge")
    fails, outcomes, want = judge(text, backends(road.split("-")[0]) and [road])
    fails = [f for f in fails if not (f.kind.startswith("refused:") and "rescale" in f.detail.lower())]
    assert not fails, report(text, outcomes, want, fails)


# Seeds of the SciPy sweep (`--solver scipy --programs --magnitude edge`) whose models were answered wrong on
# the SciPy roads: whole forms over a common divisor past 1e9 (321, 986, 1831, 2533), a plain row a hair from
# a whole point (2954), decimals past 2**32 read through their doubles (151, 634, 2074), and the reference's
# own readings (a point right as written or as read, which the margins flagged: 67, 103, 813, 1594, 2004,
# 2812, 2813).
# A MIP point whose rounding breaks a row, split by solve, and now by the SciPy program alike: 797, 1021,
# 1079, 1284, 1337, 2021, 2648. A float literal past 1e20 read through its double: 839. A stated != whose
# constant past 2**53 the check read through its double: 2641. A big-M row's constant rounded past 2**53: 1232.
# The reference's reading of a decimal side near 2**53 as the whole number 0.2 from it (INFEASIBLE as read):
# 92522. A stated row whose side passes 2**53 / 1e6 written as its doubles, beside a comparison read by its
# whole form: 91457. The reference's reading of a decimal side below 2**32 from its double, not the decimal
# (-2999999999.997 as -2000999999998/667: OPTIMAL 3 as read for the 0 every road answers): 60535. A side past
# 2**32 whose numbers' doubles summed round past the double nearest their decimals' sum: 70488.
EDGE_SCIPY_SEEDS = [67, 103, 151, 302, 321, 634, 797, 813, 839, 986, 1021, 1079, 1232, 1284, 1337, 1594, 1831, 2004,
                    2021, 2068, 2074, 2533, 2551, 2641, 2648, 2812, 2813, 2954, 60028, 60287, 60314, 60352, 60535,
                    60967, 60983, 62043, 62866, 70488, 71974, 72381, 82076, 91457, 92522, 130087]
EDGE_SCIPY_CASES = [(s, r) for s in EDGE_SCIPY_SEEDS for r in ["scipy", "gurobi", "scipy-program", "gurobi-program"]]


@pytest.mark.parametrize("seed, road", EDGE_SCIPY_CASES, ids=[f"{s}-{r}" for s, r in EDGE_SCIPY_CASES])
def test_edge_models_answered_wrong_on_scipy_reach_the_enumerated_optimum(seed, road):
    text = generate(seed, magnitude="edge")
    fails, outcomes, want = judge(text, backends(road.split("-")[0]) and [road])
    fails = [f for f in fails if not (f.kind.startswith("refused:") and "rescale" in f.detail.lower())]
    assert not fails, report(text, outcomes, want, fails)


def test_the_reference_reads_a_whole_point_as_written():
    # 0.9999999999 * 1e6 + 2 = 1000001.9999 lies 1e-9 from the side: over an integer variable the
    # comparison is read exactly, and '!=' holds there
    text = ("dvar int x in 1000000..1000004;\nminimize x;\nsubject to {\n"
            "  c: 0.9999999999*x + 2 != 1000001.999899999;\n}\n")
    model = parse(text)
    assert check_point(model, {"x": 1e6}, 1e6) == []
    # x = 1e6 with 1.0000001 * x read as written breaks it by 0.1
    broken = parse(text.replace("0.9999999999*x + 2 != 1000001.999899999", "1.0000001*x <= 1000000"))
    assert check_point(broken, {"x": 1e6}, 1e6) != []


# The edge sweep's judge reads the contract's refusals from the numbers as written, apart from the
# package: each case by hand.
CONTRACT = [
    # x near 1e9 goes shifted in a stated row: 1.0000000001*x - 1000000000.1 is small there
    ("dvar int x in 1000000000..1000000002;\nminimize x;\nsubject to {\n  c: 1.0000000001*x >= 999999999.1;\n}\n",
     None),
    # != is a logical form, held as written: its whole side is 999999999.1 * 10**10, near 1e19
    ("dvar int x in 1000000000..1000000002;\ndvar boolean y;\nminimize x;\nsubject to {\n"
     "  c: y + 1.0000000001*x != 999999999.1;\n}\n", "a whole threshold no double holds"),
    # its side held, its terms not: 10000000001*x reaches 1e19
    ("dvar int x in 1000000000..1000000002;\ndvar boolean y;\nminimize x;\nsubject to {\n"
     "  c: y + 1.0000000001*x != 1;\n}\n", "terms that reach past 2**53"),
    ("dvar int x in 0..3;\nminimize x;\nsubject to {\n  c: (x >= 1) || (x <= 9007199254740993);\n}\n",
     "a whole threshold no double holds"),
    ("dvar int x in 0..3;\ndvar int y in 0..3;\nminimize x;\nsubject to {\n  c: 0.000000000000001*x + y >= 1;\n}\n",
     "a whole coefficient of 1e15 or more"),
    ("dvar int x in 0..3;\ndvar boolean b;\nminimize x;\nsubject to {\n  c: b == (0.3333333333*x >= 1);\n}\n",
     None),
]


@pytest.mark.parametrize("text, why", CONTRACT, ids=range(len(CONTRACT)))
def test_the_edge_judge_reads_the_contract_refusals_by_hand(text, why):
    assert contract_refusal(parse(text)) == why
