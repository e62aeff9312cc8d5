"""Whole comparisons near 2**53 over small boxes of integer variables, stated, forced by a boolean, as a
truth and as a disjunct, on the four roads. Each is judged by enumerating its box in exact fractions: a
comparison the box decides (its least and largest value over the box lie on one side, the whole form within
127 bits) is never refused, every answer is the enumerated optimum, and the four roads give one answer or
one refusal. The generator draws bounds that are doubles (past 2**53 a box steps by their spacing)."""
import itertools
import math
import random
from fractions import Fraction as F

import pytest

from solving import ROAD_IDS, ROADS, on_road
from vantel.wrenfold import SemanticError

OPS = {"<=": lambda u, v: u <= v, "<": lambda u, v: u < v, ">=": lambda u, v: u >= v, ">": lambda u, v: u > v,
       "==": lambda u, v: u == v, "!=": lambda u, v: u != v}
BASES = [2 ** 53 - 3, 2 ** 53, 2 ** 53 + 2, 2 ** 54 - 8, 137438953472, -2 ** 53, 10 ** 15, 0, 2 ** 52 + 1,
         -137438953472, 1000000]
COEFS = [1, 2, -1, 3, 7, 1000000, F("1.0000000001"), F("0.5"), F("0.1"), F("0.3333333333"), 10 ** 15, -2147483648]


def _spelled(v):
    v = F(v)
    if v.denominator == 1:
        return str(v.numerator)
    return repr(float(v))


def box_model(seed):
    """(model text, enumerated optimum or None, whether the box decides the comparison)."""
    r = random.Random(seed)
    names = ["x", "y", "z"][:r.choice([1, 2, 3])]
    boxes = []
    for _ in names:
        base = r.choice(BASES)
        step = 2 ** max(0, abs(base).bit_length() - 53)
        boxes.append((base, base + r.choice([0, 1, 2, 3]) * step))
    coefs = [r.choice(COEFS) for _ in names]
    least = sum(min(a * lo, a * hi) for a, (lo, hi) in zip(coefs, boxes))
    most = sum(max(a * lo, a * hi) for a, (lo, hi) in zip(coefs, boxes))
    op = r.choice(list(OPS))
    d = r.choice([0, 1, 2, 3, 5, 17, F(1, 10)])
    side = r.choice([least - d - 1, most + d + 1, (least + most) / 2, least - d, most + d])
    side_text = _spelled(side)
    side = F(side_text)
    form = r.choice(["stated", "forced", "truth", "disjunct"])
    comparison = f"{' + '.join(f'{_spelled(a)}*{x}' for a, x in zip(coefs, names))} {op} {side_text}"
    body = {"stated": f"c: {comparison};", "forced": f"c: b => ({comparison});",
            "truth": f"c: b == ({comparison});", "disjunct": f"c: ({comparison}) || (b == 0);"}[form]
    text = ("".join(f"dvar int {x} in {lo}..{hi};\n" for x, (lo, hi) in zip(names, boxes)) + "dvar boolean b;\n"
            f"maximize {' + '.join(names)} + 3*b;\nsubject to {{\n  {body}\n}}\n")
    best = None
    for point in itertools.product(*[range(lo, hi + 1) for lo, hi in boxes]):
        holds = OPS[op](sum(a * v for a, v in zip(coefs, point)), side)
        for b in (0, 1):
            if {"stated": holds, "forced": not b or holds, "truth": b == holds, "disjunct": holds or b == 0}[form]:
                value = sum(point) + 3 * b
                best = value if best is None else max(best, value)
    always, never = {"<=": (most <= side, least > side), "<": (most < side, least >= side),
                     ">=": (least >= side, most < side), ">": (least > side, most <= side),
                     "==": (least == most == side, most < side or least > side),
                     "!=": (most < side or least > side, least == most == side)}[op]
    lcm = side.denominator
    for a in coefs:
        lcm = math.lcm(lcm, F(a).denominator)
    within = all(abs(v * lcm) < 2 ** 127 for v in [least, most, side] + [a * e for a in coefs for bx in boxes
                                                                           for e in bx])
    return text, best, (always or never) and within


SEEDS = range(1000, 1040)


@pytest.mark.parametrize("seed", SEEDS)
def test_a_comparison_its_box_decides_is_answered_alike_on_every_road(tmp_path, seed):
    text, best, decided = box_model(seed)
    answers = []
    for road in ROADS:
        try:
            r = on_road(tmp_path, text, road)
        except (SemanticError, ValueError) as refusal:
            message = str(refusal)
            # bounds and integers past what the model may write are refused before any comparison is read
            assert not decided or "The bound" in message or "Unsupported integer" in message, (road, message, text)
            answers.append("refused")
            continue
        if best is None:
            assert r["status"] == "INFEASIBLE", (road, r, text)
        elif r["status"] == "ERROR":
            # an optimum no double holds cannot be reported
            assert "no double holds" in r["message"], (road, r, text)
        else:
            assert r["status"] == "OPTIMAL", (road, r, text)
            # exactly, or as the double nearest it past 2**53
            assert F(r["objective_value"]) in (best, F(float(best))), (road, r, best, text)
        answers.append(r["status"])
    assert len(set(answers)) == 1, (answers, text)


def test_the_generator_reaches_both_decided_and_open_comparisons():
    decided = [box_model(s)[2] for s in SEEDS]
    assert any(decided) and not all(decided)
