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

from logic_models import check_point, generate, judge, parse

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


POINTS = [
    ("ne_by_the_margin", NE, {"x": 4.49999}, -4.49999, True),
    ("ne_inside_the_margin", NE, {"x": 4.499995}, -4.499995, False),
    ("whole_strict_holds", HALF, {"v": -3}, -3, True),
    ("whole_strict_at_equality", HALF, {"v": -4}, -4, False),         # v > -4 on whole numbers
    # the margin is 1e-5 in the comparison's own units: 3x <= 6 - 1e-5
    ("margin_in_the_rows_units", ROW, {"x": 2 - 1e-5 / 3, "y": 0}, 2 - 1e-5 / 3, True),
    ("inside_the_margin", ROW, {"x": 2 - 1e-6, "y": 0}, 2 - 1e-6, False),
    ("count_exact", COUNT, {"x": 2}, 2, True),
    ("count_within_tolerance", COUNT, {"x": 1 + 5e-7}, 1 + 5e-7, True),
    ("count_in_the_gap", COUNT, {"x": 2 - 5e-6}, 2 - 5e-6, False),   # neither comparison holds
    ("objective_term_false", OBJ, {"x": 1.99999}, 5.99997, True),
    ("objective_term_undecided", OBJ, {"x": 1.999995}, 0.999985, False),
    ("objective_term_true", OBJ, {"x": 5}, 10, True),                 # 15 - 5
    ("objective_misreported", OBJ, {"x": 5}, 15, False),
    ("integer_whole", WHOLE, {"k": 3}, 3, True),
    ("integer_off_by_5e-6", WHOLE, {"k": 3.000005}, 3.000005, False),
]


@pytest.mark.parametrize("text, point, reported, holds", [c[1:] for c in POINTS], ids=[c[0] for c in POINTS])
def test_the_reference_reads_points_as_documented(text, point, reported, holds):
    assert (not check_point(parse(text), point, reported)) == holds
