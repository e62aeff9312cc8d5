"""The plain-rows generator and its exact judge (tests/plain_rows.py): the judge
against answers derived by hand and against enumeration, the contract's
reading, and a sample of generated models through the four roads."""
import itertools
import math
from fractions import Fraction as F

import pytest

from plain_rows import (ROADS, comparisons, contract_refuses, generate, holds, judge, linear, parse, roads_of,
                        value, write)

# The numbers are being made exact: until then the sample's failures are expected and only reported.
PLAIN_ROWS_SAMPLE_STRICT = True


def model_text(decls, objective, *rows):
    body = "".join(f"  {r}\n" for r in rows)
    return f"{decls}\n{objective}\nsubject to {{\n{body}}}\n"


# Each with the value derived by hand in its comment.
HAND_ANSWERS = [
    # 1e-6 * 3 = 3e-6
    ("eq_1e-6", model_text("dvar int y in 0..9;", "minimize y;", "c: 0.000001*y == 0.000003;"), 3),
    ("ge_1e-6", model_text("dvar int y in 0..5;", "minimize y;", "c: 0.000001*y >= 0.000003;"), 3),
    # 1e-5 * 7 = 7e-5
    ("le_1e-5", model_text("dvar int y in 0..9;", "maximize y;", "c: 0.00001*y <= 0.00007;"), 7),
    # 2e-6 * 554 = 0.001108, not below it
    ("lt_on_the_side", model_text("dvar int y in 0..1000;", "maximize y;", "c: 2e-06*y < 0.001108;"), 553),
    # 4.2e-6 * 273 = 0.0011466, not above it
    ("gt_on_the_side", model_text("dvar int y in 0..1000;", "minimize y;", "c: 4.2e-06*y > 0.0011466;"), 274),
    # 2831.582879 / 3e-5 = 94386095.966...
    ("lt_3e-05", model_text("dvar int y in 0..100000000;", "maximize y;", "c: 3e-05*y < 2831.582879;"), 94386095),
    # 7.7e-6 * 126938844 = 977.4290988 < 977.42910265 < 977.4291065 = 7.7e-6 * 126938845
    ("lt_7.7e-06", model_text("dvar int y in 0..2000000000;", "maximize y;", "c: 7.7e-06*y < 977.42910265;"),
     126938844),
    # 0.00125 * 17505052 = 21881.315 > 21881.314999, and 17505051 gives 21881.31375
    ("gt_a_hair_below", model_text("dvar int y in 0..100000000;", "minimize y;",
                                   "c: 0.00125*y > 21881.314999;"), 17505052),
    # 0.001 * 40835014 = 40835.014 < 40835.014001
    ("lt_a_hair_above", model_text("dvar int y in 0..100000000;", "maximize y;", "c: 0.001*y < 40835.014001;"),
     40835014),
    # 0.0033 * 658262 = 2172.2646 exactly
    ("le_exactly_on", model_text("dvar int y in 0..1000000;", "maximize y;", "c: 0.0033*y <= 2172.2646;"), 658262),
    # 0.0001 * 1000003 = 100.0003
    ("eq_near_1e6", model_text("dvar int y in 1000000..1000009;", "minimize y;", "c: 0.0001*y == 100.0003;"),
     1000003),
    # 123456.789 * 2147483646 = 265121435365172.694 exactly
    ("ge_near_2_31", model_text("dvar int y in 2147483643..2147483652;", "minimize y;",
                                "c: 123456.789*y >= 265121435365172.694;"), 2147483646),
    # only y = 2 gives 3e-6 * y >= 6e-6, and b == 1 asks for it
    ("truth_held", model_text("dvar int y in 0..2;\ndvar boolean b;", "minimize y;",
                              "c: b == (0.000003*y >= 0.000006);", "b == 1;"), 2),
    ("and_with_a_bound", model_text("dvar int y in 0..5;", "minimize y;",
                                    "c: (0.000001*y >= 0.000003) && (y >= 0);"), 3),
    # 1e9 * x1 is 9.007199254740989e24 only at x1 = ...989, where 0.000001 * x2 (x2 < 0) moves it off; x2 is never 5
    ("or_never", model_text("dvar int x1 in 9007199254740989..9007199254740990;\ndvar int x2 in -3..-2;",
                            "maximize x1;", "c0: (1e9*x1 + 0.000001*x2 == 9.007199254740989e+24) || (x2 == 5);"),
     None),
    # x1 = 1e12 + 1 leaves 0.000003 * x2 > 370.170365, true for every x2: 2 * 1000000000001 - 3 * 123456789
    ("two_columns_near_1e12", model_text("dvar int x1 in 1000000000000..1000000000001;\n"
                                         "dvar int x2 in 123456789..123456793;", "maximize 2*x1 + -3*x2;",
                                         "c1: 0.2*x1 + 0.000003*x2 > 200000000370.370365;"), 1999629629635),
    # with b = 0 the implication holds whatever x: x = 0, b = 0
    ("truth_as_a_number", model_text("dvar int x in 0..1;\ndvar boolean b;", "minimize x + 3*b;",
                                     "c: b => ((-0.25*x + 2147483648*b >= 0.000001) + b >= 1);"), 0),
    # 0.2 / 3.5e-7 = 571428.57...
    ("small_coefficient", model_text("dvar int units in 0..1000000;", "maximize units;",
                                     "c: 0.00000035*units <= 0.2;"), 571428),
    ("coefficient_1e-7", model_text("dvar int n in 0..100000000;", "maximize n;", "c: 0.0000001*n <= 0.5;"), 5000000),
    ("past_2_53", model_text("dvar int t in 0..40000000000000000;", "maximize t;", "c: t <= 31536000000000000;"),
     31536000000000000),
    # from the data: 0.5 * y <= 2.2 over y <= 4, and !(y > 3) leaves 3; y != 3 leaves 2
    ("data_array", ("float p[1..2] = ...;\ndvar int y in 0..9;\nmaximize y;\nsubject to {\n"
                    "  c1: p[1]*y <= p[2];\n  c2: !(y > 3);\n  c3: y != 3;\n}\n", "p = [0.5, 2.2];\n"), 2),
    # k1 = -2.5e-7: -2.5e-7 * y >= -1e-6 is y <= 4; the objective's b is 1 only where 3e-05 * y < 1e-4, y <= 3:
    # y = 4 gives 4, y = 3 with b = 1 gives 3 + 5 = 8
    ("data_scalars", ("float k1 = ...;\nfloat k2 = ...;\ndvar int y in 0..9;\ndvar boolean b;\n"
                      "maximize y + 5*b;\nsubject to {\n  c1: k1*y >= k2;\n  c2: b == (3e-05*y < 1e-4);\n}\n",
                      "k1 = -2.5e-7;\nk2 = -1e-6;\n"), 8),
]


@pytest.mark.parametrize("name, text, optimum", HAND_ANSWERS, ids=[c[0] for c in HAND_ANSWERS])
def test_the_judge_gives_the_hand_derived_answer(name, text, optimum):
    model = parse(*text) if isinstance(text, tuple) else parse(text)
    answer = judge(model)
    if optimum is None:
        assert answer.status == "INFEASIBLE", answer
    else:
        assert (answer.status, answer.objective) == ("OPTIMAL", optimum), answer
        assert holds(model, answer.point) == [], answer


@pytest.mark.parametrize("v, style, text", [
    (F(3, 10 ** 6), "plain", "0.000003"), (F("21881.314999"), "plain", "21881.314999"),
    (F(1000), "plain", "1000"), (F(1000), "point", "1000.0"), (F(1, 10), "plain", "0.1"),
    (F(25, 10 ** 8), "sci", "2.5e-7"), (F(3, 10 ** 5), "repr", "3e-05"), (F(-7, 10 ** 4), "sci", "-7e-4"),
    (F(5774599999994225400000), "repr", "5.7745999999942254e+21"), (F(-123456789, 1000), "plain", "-123456.789"),
])
def test_decimals_are_written_as_users_write_them(v, style, text):
    assert write(v, style) == text
    assert F(text) == v


@pytest.mark.parametrize("name, text, refused", [
    # whole y >= 2147483646 (or y' >= 3, y shifted to start at 2147483643)
    ("shifted_near_2_31", model_text("dvar int y in 2147483643..2147483652;", "minimize y;",
                                     "c: 123456.789*y >= 265121435365172.694;"), None),
    # both shifted: 200000 * x1' + 3 * x2' > -2 (unshifted, its whole threshold is 2e17)
    ("two_shifted_columns", model_text("dvar int x1 in 1000000000000..1000000000001;\n"
                                       "dvar int x2 in 123456789..123456793;", "maximize x1;",
                                       "c: 0.2*x1 + 0.000003*x2 > 200000000370.370365;"), None),
    # 10**15 * x1' + x2 == 0 over the shifted x1: a whole coefficient of 1e15, which HiGHS refuses
    ("spread_1e15", model_text("dvar int x1 in 9007199254740989..9007199254740990;\ndvar int x2 in -3..-2;",
                               "maximize x1;", "c: (1e9*x1 + 0.000001*x2 == 9.007199254740989e+24) || (x2 == 5);"),
     "1e15 or more"),
    # y + 300000 * b <= 2**53 + 1 (not shifted: y starts at 0)
    ("threshold_past_2_53", model_text("dvar int y in 0..10000000000;\ndvar boolean b;", "maximize y;",
                                       "c: 0.000001*y + 0.3*b <= 9007199254.740993;"), "past 2**53"),
    ("threshold_at_2_53", model_text("dvar int y in 0..10000000000;\ndvar boolean b;", "maximize y;",
                                     "c: 0.000001*y + 0.3*b <= 9007199254.740992;"), None),
    # whole forms of any spread: 10**9 * y + b, 10**10 * y + b
    ("spread_1e9", model_text("dvar int y in 0..9;\ndvar boolean b;", "maximize y;",
                              "c: y + 0.000000001*b <= 5;"), None),
    ("spread_1e10", model_text("dvar int y in 0..9;\ndvar boolean b;", "maximize y;",
                               "c: b == (y + 0.0000000001*b <= 5);"), None),
    # past 2**53, a number a double holds (4 * 7884000000000000)
    ("t_past_2_53", model_text("dvar int t in 0..40000000000000000;", "maximize t;", "c: t <= 31536000000000000;"),
     None),
    ("t_unheld_past_2_53", model_text("dvar int t in 0..40000000000000000;", "maximize t;",
                                      "c: t <= 31536000000000001;"), "past 2**53"),
])
def test_the_contract_reads_whole_forms(name, text, refused):
    why = contract_refuses(parse(text))
    assert (why is None) if refused is None else (refused in why), why


# ------------------------------------------------------------------ the judge against enumeration

def windows(model, y, env, answer):
    """Values of y worth reading one by one: the ends, the judge's optimum and
    every comparison's threshold (from its linear form, not the judge's runs)."""
    lo, hi = model.vars[y]
    around = {lo, hi} | ({answer.point[y]} if answer.point else set())
    for _, node in model.constraints:
        for _, left, right in comparisons(node):
            (a, c), (b, d) = linear(left), linear(right)
            k = a.get(y, 0) - b.get(y, 0)
            if k:
                rest = c - d + sum((a.get(n, 0) - b.get(n, 0)) * v for n, v in env.items())
                around.add(math.floor(-rest / k))
    return sorted({v for t in around for v in range(t - 3, t + 4) if lo <= v <= hi})


@pytest.mark.parametrize("seed", range(400))
def test_the_judge_agrees_with_reading_points_one_by_one(seed):
    # every point of small domains; for wide ones every point near an end, a threshold or the optimum
    model = generate(seed).model()
    answer = judge(model)
    y = max(model.vars, key=lambda n: model.vars[n][1] - model.vars[n][0])
    rest = [n for n in model.vars if n != y]
    maximize = model.sense == "maximize"
    for values in itertools.product(*(range(model.vars[n][0], model.vars[n][1] + 1) for n in rest)):
        env = dict(zip(rest, values))
        lo, hi = model.vars[y]
        ys = range(lo, hi + 1) if hi - lo <= 20000 else windows(model, y, env, answer)
        for v in ys:
            point = {y: v, **env}
            if not holds(model, point):
                assert answer.status == "OPTIMAL", (point, answer)
                o = value(model.objective, point)
                assert (o <= answer.objective) if maximize else (o >= answer.objective), (point, o, answer)
    if answer.status == "OPTIMAL":
        assert not holds(model, answer.point) and value(model.objective, answer.point) == answer.objective


def test_the_seeds_mix_the_flavours_with_plain_rows_most():
    cases = [generate(s) for s in range(1000)]
    count = {f: sum(c.flavour == f for c in cases) for f in ("plain", "data", "two", "logic")}
    assert count["plain"] > 400 and min(count.values()) > 80, count
    # most rows bind: an answer strictly inside the domain, or an equality's point
    optimal = [judge(c.model()) for c in cases if c.flavour == "plain"]
    assert sum(a.status == "OPTIMAL" for a in optimal) > 0.85 * len(optimal)
    # a flavour asked for is the one given
    assert all(generate(s, f).flavour == f for s in range(20) for f in count)
    assert all(generate(s, "data").dat for s in range(20))


# ------------------------------------------------------------------ the four roads

SAMPLE = [(s, r) for s in range(30) for r in ROADS[:2]] + [(s, r) for s in range(10) for r in ROADS[2:]]
# seeds a sweep once found wrong or refused against the contract, on the roads that showed it
FOUND = [(400050, "solve-scipy"), (400098, "program-scipy"), (400149, "solve-scipy"),
         (500635, "solve-gurobi"), (500808, "solve-gurobi")]
SAMPLE += FOUND


@pytest.mark.parametrize("seed, road", SAMPLE, ids=[f"{s}-{r}" for s, r in SAMPLE])
def test_generated_models_get_the_exact_answer_on_every_road(seed, road):
    if road.endswith("gurobi"):
        pytest.importorskip("gurobipy")
    case = generate(seed)
    _, want, (got,) = roads_of(case, [road])
    if got.column in ("wrong", "refused-outside-contract"):
        message = f"{case}judge: {want}\n{road}: {got.column}: {got.reason} | {got.answer}"
        if not PLAIN_ROWS_SAMPLE_STRICT:
            pytest.xfail(message)
        pytest.fail(message)
