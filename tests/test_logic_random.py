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

from logic_models import generate, judge, parse

PURE_SEEDS = range(150)
MIXED_SEEDS = range(50)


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
