"""One answer on every road where a column is fixed: by its own box, or by
another statement that bounds it by the data (before or after the logical
constraint that reads it). The lowering narrows the box by such statements
before it reads a logical constraint; the Gurobi roads must judge a big-M, a
span and a comparison over the same box, or they refuse (or answer) what the
SciPy roads answer. Each answer is derived by hand or by exact enumeration
of the small integer boxes."""
import random
from fractions import Fraction

import pytest

from solving import ROAD_IDS, ROADS, on_road, rng


def check(result, status, objective):
    """The result has this status and (None: no) objective value (a program leaves none out)."""
    assert result["status"] == status, result.get("message")
    if objective is None:
        assert result.get("objective_value") is None
    else:
        assert result["objective_value"] == pytest.approx(objective, abs=1e-6)

# (model, status, objective): reproducers, each answer by hand.
REPRODUCERS = {
    # ys is 0 at every point, so both sides read tot > -3.5: the '!=' never holds.
    "ne-fixed-by-box-1e4": (
        "dvar float tot in -10..10; dvar float ys in 0..0; minimize tot; "
        "subject to { c0: (10000*ys + tot > -3.5) != (tot > -3.5); }",
        "INFEASIBLE", None),
    "ne-fixed-by-box-1e2": (
        "dvar float tot in -10..10; dvar float ys in 0..0; minimize tot; "
        "subject to { c0: (100*ys + tot > -3.5) != (tot > -3.5); }",
        "INFEASIBLE", None),
    # ys is 0: the comparison reads tot > -3.5, which tot = -3.45 holds (ys's coefficient loosens nothing).
    "truth-fixed-by-box": (
        "dvar float tot in -10..10; dvar float ys in 0..0; dvar boolean b; maximize b; "
        "subject to { b == (10000*ys + tot > -3.5); tot <= -3.45; }",
        "OPTIMAL", 1),
    "truth-fixed-by-statement": (
        "dvar float tot in -10..10; dvar float ys; dvar boolean b; maximize b; "
        "subject to { b == (10000*ys + tot > -3.5); tot <= -3.49999; ys == 0; }",
        "OPTIMAL", 1),
    # c == 0, so the comparison must hold: 1e15*p - 3*p >= 1, p = 1; then x = 6, y = 0, b = 1: 12 + 3 + 1.
    "ne-literal-fixed-by-statement": (
        "dvar int x in -3..6; dvar int y in 0..5; dvar boolean b; dvar boolean c; dvar boolean p; "
        "maximize 2*x - y + 3*b - 3*c + p; "
        "subject to { c == 0; (3*c + 1000000000000000*p >= 3*p + 1) != c; }",
        "OPTIMAL", 16),
    # z <= 2 (a later statement) bounds the span to 2e12: b = 1, z = 1 and b = 0, z = 0 both give 0.
    "implication-span-bounded-later": (
        "dvar int z in 0..maxint; dvar boolean b; maximize b - z; "
        "subject to { b == 1 => 1000000000000 * z >= 1; z <= 2; }",
        "OPTIMAL", 0),
    # a loop of bounds (filtered) after the loop that reads them: x[i] <= cap[i] keeps each span at 5e12;
    # each i gives at most 0 (b = 0, x = 0; or b = 1, x = 1 where cap allows it)
    "loop-of-bounds-later": (
        "range I = 1..3; int cap[I] = [2, 0, 5]; dvar int x[I] in 0..maxint; dvar boolean b[I]; "
        "maximize sum(i in I) (b[i] - x[i]); subject to { forall(i in I) b[i] == 1 => 1000000000000 * x[i] >= 1; "
        "forall(i in I: cap[i] >= 0) x[i] <= cap[i]; }",
        "OPTIMAL", 0),
    # fractional bounds of an integer variable read whole: x in 1..2, so 1e12*x >= 2 always holds, b = 1, x = 1
    "whole-bounds-from-fractions": (
        "dvar int x in 0..maxint; dvar boolean b; maximize 3*b - x; "
        "subject to { (1000000000000*x >= 2) == b; x <= 2.7; x >= 0.5; }",
        "OPTIMAL", 2),
    # the objective's truth reads the box the bound narrows: z = 0 or z = 1 both give 0
    "objective-truth-span-bounded": (
        "dvar int z in 0..maxint; maximize (1000000000000*z >= 1) - z; subject to { z <= 2; }",
        "OPTIMAL", 0),
    # a bound inside the loop of the implication it narrows, after it
    "bound-beside-implication-in-a-loop": (
        "range I = 1..2; dvar int z[I] in 0..maxint; dvar boolean b[I]; maximize sum(i in I) (b[i] - z[i]); "
        "subject to { forall(i in I) { b[i] == 1 => 1000000000000 * z[i] >= 1; z[i] <= 2; } }",
        "OPTIMAL", 0),
    # x >= 3.5 and x <= 3.2 leave an integer x no value
    "bounds-leave-no-value": (
        "dvar int x in 0..10; dvar boolean b; maximize b; subject to { b => x >= 1; x >= 3.5; x <= 3.2; }",
        "INFEASIBLE", None),
}


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name", list(REPRODUCERS))
def test_reproducers_on_every_road(tmp_path, name, road):
    model, status, objective = REPRODUCERS[name]
    check(on_road(tmp_path, model, road), status, objective)


# ---- a small generated table, judged by exact enumeration

OPS = {">=": lambda a, b: a >= b, ">": lambda a, b: a > b, "<=": lambda a, b: a <= b, "<": lambda a, b: a < b}
X = rng(-3, 3)


def _case(seed):
    """A model reading a column y fixed at k (by its box, or by the statement y == k before or after the
    logical constraint, over a box that alone would make the big-M or span too large), with its
    enumerated optimum."""
    r = random.Random(seed)
    kind = r.choice(["int", "float"])
    # 1e12 on a continuous y beside x's 1 is a row no solver holds (refused alike on every road)
    coef = r.choice([1, 100, 10000, 10**12, 10**12] if kind == "int" else [1, 100, 10000])
    k = r.choice([0, 1, 2])
    how = r.choice(["box", "before", "after"])
    form = r.choice(["ne", "same", "implies"])
    op1, op2 = r.choice(list(OPS)), r.choice(list(OPS))
    t, s = Fraction(r.randint(-5, 5), 2 if kind == "float" else 1), Fraction(r.randint(-3, 3))
    wx, wb = r.choice([-3, -1, 1, 2]), r.choice([-2, 1, 3])
    sense = r.choice(["maximize", "minimize"])
    t_text = str(t.numerator) if t.denominator == 1 else f"{float(t)!r}"
    if how == "box":
        ydecl = f"dvar {kind} y in {k}..{k};"
    else:
        ydecl = f"dvar {kind} y in 0..{'maxint' if kind == 'int' else '1e9'};"
    fixing = f"y == {k};"
    if form == "same":
        # the same comparison once y is read as k: the '!=' never holds
        op2, s = op1, t - coef * k
    if form in ("ne", "same"):
        s_text = str(s.numerator) if s.denominator == 1 else f"{float(s)!r}"
        logic = f"({coef}*y + x {op1} {t_text}) != (x {op2} {s_text});"
        preds = [lambda v: OPS[op1](coef * k + v["x"], t) != OPS[op2](v["x"], s)]
    else:
        logic = f"b == 1 => {coef}*y + x {op1} {t_text};"
        preds = [lambda v: not v["b"] or OPS[op1](coef * k + v["x"], t)]
    body = [logic] if how == "box" else [fixing, logic] if how == "before" else [logic, fixing]
    # the same comparison twice never differs, whatever x takes: continuous x too (the rows scaled alike)
    xkind = r.choice(["int", "float"]) if form == "same" else "int"
    model = (f"dvar {xkind} x in -3..3; {ydecl} dvar boolean b; {sense} {wx}*x + {wb}*b; "
             f"subject to {{ {' '.join(body)} }}")
    best = None
    for x in X if xkind == "int" else ():
        for b in (0, 1):
            v = {"x": x, "b": b}
            if all(p(v) for p in preds):
                o = wx * x + wb * b
                if best is None or (o > best if sense == "maximize" else o < best):
                    best = o
    return model, best


SEEDS = range(40)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("seed", SEEDS)
def test_fixed_column_table(tmp_path, seed, road):
    model, best = _case(seed)
    result = on_road(tmp_path, model, road)
    if best is None:
        check(result, "INFEASIBLE", None)
    else:
        check(result, "OPTIMAL", best)
