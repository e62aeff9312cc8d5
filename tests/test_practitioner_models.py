"""The practitioner generator and its exact judge (tests/practitioner_models.py): the judge against
answers derived by hand, and a lean sample of each family through the four roads (the sweep,
scripts/sweep_practitioner.py, runs thousands)."""
from fractions import Fraction as F

import pytest

from practitioner_models import FAMILIES, dec, fill, generate, roads_of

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
