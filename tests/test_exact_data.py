"""Expressions over data alone are read one way everywhere: the numbers as the decimals they are written as, a
comparison by its exact truth, a number computed from them (a side, a bound, a key) as its exact value rounded
once. Parameters, asserts, filters, conditions, ternaries, sides, bounds and keys agree on the four roads
(`solve` and the exported program, on SciPy and on Gurobi), judged by exact Fraction arithmetic."""
import operator
import os
import random
from fractions import Fraction

import pytest

from solving import ROAD_IDS, ROADS, on_road

# model, the optimum derived by hand
REPRODUCERS = {
    # 0.07 * 100 is 7: the parameter, the assert and the filter count the same one element
    "filter": ('{string} P = {"a","b","c"}; float share[P] = [0.07, 0.5, 0.43]; '
               'int nSmall = sum(p in P) (share[p] * 100 <= 7); assert nSmall == 1; '
               'dvar float+ x[P] in 0..10; maximize sum(p in P) x[p]; '
               'subject to { forall(p in P: share[p] * 100 <= 7) small: x[p] <= 1; }', 21),
    "implication": ('float share = 0.07; dvar float+ x in 0..10; maximize x; '
                    'subject to { cap: (share * 100 <= 7) => x <= 1; }', 1),
    "ternary": ('float share = 0.07; dvar float+ x in 0..10; maximize x; '
                'subject to { cap: x <= (share * 100 <= 7 ? 1 : 10); }', 1),
    "literals": ('range I = 1..3; dvar float x[I] in 0..10; maximize sum(i in I) x[i]; '
                 'subject to { forall(i in I: 0.1 + 0.2 == 0.3) c: x[i] <= 2; }', 6),
    "sum in a filter": ('range I = 1..3; float w[I] = [0.1, 0.2, 0]; assert sum(i in I) w[i] <= 0.3; '
                        'dvar float x[I] in 0..10; maximize sum(i in I) x[i]; '
                        'subject to { forall(j in I: sum(i in I) w[i] <= 0.3) c: x[j] <= 2; }', 6),
    "side": ('float share = 0.07; dvar float+ x in 0..10; maximize x; subject to { cap: x <= share * 100; }', 7),
    "bound": ('float share = 0.07; dvar float+ x in 0..share * 100; maximize x; subject to { x >= 0; }', 7),
    "bound per index": ('range I = 1..2; float s[I] = [0.07, 0.5]; dvar float+ x[i in I] in 0..s[i] * 100; '
                        'maximize sum(i in I) x[i]; subject to { x[1] >= 0; }', 57),
    "quotient": ('float a = 0.3; float b = 0.1; dvar float+ x in 0..10; maximize x; '
                 'subject to { forall(i in 1..1: a / b >= 3) x <= 1; c: x >= a / b - 3; }', 1),
    "sum in a condition": ('range I = 1..3; float w[I] = [0.1, 0.2, 0]; dvar float+ x in 0..10; maximize x; '
                           'subject to { (sum(i in I) w[i] <= 0.3) => x <= 1; }', 1),
    "ternary side": ('float a = 0.1; dvar float+ x in 0..10; maximize x; '
                     'subject to { x <= (a * 3 == 0.3 ? a * 30 : 10); }', 3),
    # an exact number is a key equal to its plain value
    "key of a variable": ('{int} K = {7, 8}; float share = 0.07; dvar float+ x[K] in 0..10; '
                          'maximize sum(k in K) x[k]; subject to { x[share * 100] <= 1; }', 11),
    "key of data": ('range K = 1..10; float share = 0.07; float c[K] = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]; '
                    'dvar float+ x in 0..10; maximize x; subject to { x <= c[share * 100]; }', 7),
    "tuple key with a decimal field": (
        'tuple P { string a; int k; float q; } {P} Ps = {<"b", 1, 0.75>, <"b", 2, 1>}; dvar int y[Ps] in 0..1; '
        'maximize y[<"b", 1, 0.75>] + 2*y[<"b", 2, 1>]; subject to { y[<"b", 1, 0.75>] <= 1; }', 3),
    # a decimal field the model computes is the element it equals: 0.1 + 0.2 is 0.3, i * 0.1 is 0.1, 0.2, 0.3
    "tuple key with a computed field": (
        'tuple Q { string a; float r; } {Q} Qs = {<"a", 0.3>}; dvar float+ x[Qs] in 0..10; '
        'maximize x[<"a", 0.3>]; subject to { x[<"a", 0.1 + 0.2>] <= 4; }', 4),
    "tuple keys computed in a loop": (
        'tuple Q { int n; float r; } {Q} Qs = {<1, 0.1>, <2, 0.2>, <3, 0.3>}; dvar float+ x[Qs] in 0..10; '
        'maximize sum(i in 1..3) x[<i, i*0.1>]; subject to { forall(q in Qs) x[q] <= q.n; }', 6),
    "tuple key of data computed in a loop": (
        'tuple Q { int n; float r; } {Q} Qs = {<1, 0.1>, <2, 0.2>, <3, 0.3>}; float c[Qs] = [1, 2, 3]; '
        'dvar float+ x[1..3] in 0..10; maximize sum(i in 1..3) x[i]; '
        'subject to { forall(i in 1..3) x[i] <= c[<i, i*0.1>]; }', 6),
}


P = '{string} P = {"a","b","c"}; float share[P] = [0.07, 0.5, 0.43]; dvar float+ x[P] in 0..10; '
# the same readings inside loops (the loop templates and the logical plans read them apart)
REPRODUCERS.update({
    "implication in a loop": (P + 'maximize sum(p in P) x[p]; '
                              'subject to { forall(p in P) (share[p] * 100 <= 7) => x[p] <= 1; }', 21),
    "filter of the objective's sum": (P + 'maximize sum(p in P: share[p] * 100 <= 7) x[p]; '
                                      'subject to { forall(p in P) x[p] <= 1; }', 1),
    "filter of a row's sum": (P + 'maximize sum(p in P) x[p]; '
                              'subject to { sum(p in P: share[p] * 100 > 7) x[p] <= 1; }', 11),
    "ternary in a loop": (P + 'maximize sum(p in P) x[p]; '
                          'subject to { forall(p in P) x[p] <= (share[p] * 100 <= 7 ? 1 : 10); }', 21),
    "truth of data as a number": (P + 'maximize sum(p in P) x[p]; '
                                  'subject to { forall(p in P) x[p] <= 10 - 9 * (share[p] * 100 <= 7); }', 21),
    # a loop over a set of floats: 0.1 * 3 is 0.3, in a filter and as a key
    "filter over a set of floats": ('{float} S = {0.1, 0.2}; dvar float+ x[S] in 0..10; maximize sum(s in S) x[s]; '
                                    'subject to { forall(s in S: s * 3 <= 0.3) x[s] <= 1; }', 11),
    "key over a set of floats": ('{float} S = {0.1, 0.2}; {float} T = {0.3, 0.6}; dvar float+ x[T] in 0..10; '
                                 'maximize sum(t in T) x[t]; subject to { forall(s in S) x[s * 3] <= 1; }', 2),
    # whole numbers no double holds compare as the numbers they are: 2**53 + 1 > 2**53
    "whole number past 2**53": ('int n = 9007199254740993; float f = 9007199254740992.0; dvar float+ x in 0..10; '
                                'maximize x; subject to { forall(i in 1..1: n > f) x <= 1; }', 1),
})

# a decimal of the data no double holds is the decimal, in a plain comparison too
WRITTEN = {
    "scalar": ('float p = ...; dvar float+ x in 0..10; maximize x; '
               'subject to { forall(i in 1..1: p > 0.1) x <= 1; }', 'p = 0.1000000000000000001;', 1),
    "array": ('range I = 1..2; float p[I] = ...; dvar float+ x[I] in 0..10; maximize sum(i in I) x[i]; '
              'subject to { forall(i in I: p[i] > 0.1) x[i] <= 1; }', 'p = [0.1000000000000000001, 0.1];', 11),
    "two values": ('float p = ...; float q = ...; dvar float+ x in 0..10; maximize x; '
                   'subject to { forall(i in 1..1: p > q) x <= 1; }', 'p = 0.1000000000000000001; q = 0.1;', 1),
}


# A boolean parameter stands wherever a condition does: the data decide it when the model is read (the Gurobi
# roads refused it as "no condition").
REPRODUCERS.update({
    "boolean parameter, or, true": ('boolean strict = true; dvar int y in 0..5; maximize y; subject to { strict || y <= 4; }', 5),
    "boolean parameter, or, false": ('boolean strict = false; dvar int y in 0..5; maximize y; subject to { y <= 4 || strict; }', 4),
    "boolean parameter as antecedent": ('boolean flag = true; dvar int x in 0..5; maximize x; subject to { flag => x <= 2; }', 2),
    "boolean parameter as consequent": ('boolean strict = false; dvar int y in 0..5; maximize y; subject to { (y <= 4) => strict; }', 5),
    "boolean parameter, and": ('boolean flag = true; dvar int x in 0..5; maximize x; subject to { flag && x <= 4; }', 4),
    "boolean parameter, not and": ('boolean flag = true; dvar int x in 0..5; maximize x; subject to { !(flag && x >= 4); }', 3),
    "boolean array in a loop": ('boolean active[1..3] = [true, false, true]; dvar int x[1..3] in 0..5; '
                        'maximize sum(i in 1..3) x[i]; subject to { forall(i in 1..3) active[i] || x[i] <= 1; }', 11),
    # inside a condition over a variable: flag || b holds, so x <= 3
    "boolean parameter beside a variable": ('boolean flag = true; dvar int x in 0..5; dvar boolean b; maximize x + b; '
                          'subject to { (flag || b) => x <= 3; b == 1; }', 4),
})


def test_a_false_boolean_parameter_that_must_hold_leaves_no_point(tmp_path):
    text = 'boolean flag = false; dvar int x in 0..5; maximize x; subject to { flag && x <= 4; }'
    assert {on_road(tmp_path, text, road)["status"] for road in ROADS} == {"INFEASIBLE"}


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name", list(REPRODUCERS))
def test_data_expressions_are_read_exactly_on_every_road(tmp_path, name, road):
    text, want = REPRODUCERS[name]
    r = on_road(tmp_path, text, road)
    assert (r["status"], r["objective_value"]) == ("OPTIMAL", want), r.get("message")


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name", list(WRITTEN))
def test_a_decimal_no_double_holds_is_compared_as_written(tmp_path, name, road):
    text, data, want = WRITTEN[name]
    r = on_road(tmp_path, text, road, data)
    assert (r["status"], r["objective_value"]) == ("OPTIMAL", want), r.get("message")


def test_a_comparison_of_parameters_is_its_exact_truth():
    from vantel.vantel_core import OPLCompiler

    text = ('float a = 0.1 + 0.2; int t = (a == 0.3); int u = (0.07 * 100 <= 7); int v = (1e16 + 1 == 1e16); '
            'float f = floor(0.1 * 3 * 10); float q = 5 / 3; assert t == 1; '
            'dvar float+ x; minimize x; subject to { x >= 0; }')
    ast = OPLCompiler().compile_model(text)[0]
    value = {d["name"]: d.get("value") for d in ast["declarations"]}
    # rounded once where a number is kept; compared exactly (1e16 + 1 is not 1e16, though its double is)
    assert [value[n] for n in "atuvfq"] == [0.3, 1, 1, 0, 3, 5 / 3]


# ------------------------------------------------------------------ a generated table near ties

DECIMALS = ["0.07", "0.1", "0.2", "0.3", "0.43", "0.57", "1.1", "2.675", "0.29", "0.58", "1.15", "0.35",
            "4.35", "0.69", "8.2", "0.01", "0.7", "0.15", "1.005", "3.3"]
FACTORS = ["100", "3", "10", "0.1", "1000", "7", "0.3"]
OPS = {"<=": operator.le, "<": operator.lt, "==": operator.eq, "!=": operator.ne, ">=": operator.ge,
       ">": operator.gt}
PLACES = ["filter", "condition", "ternary", "side"]


def py_double(shape, texts):
    """The expression computed in Python's doubles, the reading this replaces."""
    a, b, c = (float(t) for t in texts)
    return {"product": a * b, "sum": a + b, "sum3": a + b + c, "quotient": a / b}[shape]


def exact_of(shape, texts):
    a, b, c = (Fraction(t) for t in texts)
    return {"product": a * b, "sum": a + b, "sum3": a + b + c, "quotient": a / b}[shape]


def texts_of(rnd, shape):
    return [rnd.choice(DECIMALS), rnd.choice(FACTORS if shape in ("product", "quotient") else DECIMALS),
            rnd.choice(DECIMALS)]


def drawn(rnd):
    """The shape of a seed's expression and the texts of its three numbers."""
    shape = rnd.choice(["product", "sum", "sum3", "quotient"])
    return shape, texts_of(rnd, shape)


def threshold_near(rnd, shape, texts):
    """The text of a threshold near the exact value: the value itself, the double Python's arithmetic gives,
    or a hair either side."""
    exact = exact_of(shape, texts)
    near = rnd.choice(["tie", "tie", "double", "above", "below"])
    threshold = {"tie": exact, "double": Fraction(repr(py_double(shape, texts))),
                 "above": exact + Fraction(1, 10 ** 12), "below": exact - Fraction(1, 10 ** 12)}[near]
    return decimal_text(threshold) if near != "double" and terminates(threshold) else repr(float(threshold))


def formula(shape, a, b, c):
    return {"product": f"{a} * {b}", "sum": f"{a} + {b}", "sum3": f"{a} + {b} + {c}", "quotient": f"{a} / {b}"}[shape]


def generated(seed):
    """(model text, the optimum by exact arithmetic, a line saying what it is). A third of the seeds read
    arrays in a loop over 1..3 (the loop templates and the logical plans), the rest scalars, some of them
    numbers written in the expression itself."""
    rnd = random.Random(seed)
    shape, texts = drawn(rnd)
    place = PLACES[seed % len(PLACES)]
    if seed % 3 == 2:
        draws = [texts] + [texts_of(rnd, shape) for _ in range(2)]
        exacts = [exact_of(shape, t) for t in draws]
        decls = "range I = 1..3; " + " ".join(
            f"float {n}[I] = [{', '.join(t[k] for t in draws)}];" for k, n in enumerate("abc"))
        expr = formula(shape, "a[i]", "b[i]", "c[i]")
        if place == "side":
            # the objective: the point's doubles (each side rounded once), summed exactly and rounded once
            want = float(sum(Fraction(float(e)) for e in exacts))
            return (f"{decls} dvar float+ x[I] in 0..100000; maximize sum(i in I) x[i]; "
                    f"subject to {{ forall(i in I) c1: x[i] <= {expr}; }}", want,
                    f"{place} in a loop: {expr} over {draws}")
        t_texts = [threshold_near(rnd, shape, t) for t in draws]
        op = rnd.choice(list(OPS))
        truths = [OPS[op](e, Fraction(t)) for e, t in zip(exacts, t_texts)]
        cond = f"{expr} {op} t[i]"
        decls += f" float t[I] = [{', '.join(t_texts)}]; assert sum(i in I) ({cond}) == {sum(truths)};"
        body = {"filter": f"forall(i in I: {cond}) c1: x[i] <= 1;",
                "condition": f"forall(i in I) c1: ({cond}) => x[i] <= 1;",
                "ternary": f"forall(i in I) c1: x[i] <= ({cond} ? 1 : 10);"}[place]
        return (f"{decls} dvar float+ x[I] in 0..10; maximize sum(i in I) x[i]; subject to {{ {body} }}",
                sum(1 if t else 10 for t in truths), f"{place} in a loop: {cond} is {truths} over {draws}, t {t_texts}")
    literal = rnd.random() < 0.3  # the numbers written in the expression, not read from parameters
    expr = formula(shape, *(texts if literal else ("a", "b", "c")))
    exact = exact_of(shape, texts)
    decls = f"float a = {texts[0]}; float b = {texts[1]}; float c = {texts[2]};"
    if place == "side":
        body = f"c1: x <= {expr};"
        return (f"{decls} dvar float+ x in 0..100000; maximize x; subject to {{ {body} }}", float(exact),
                f"{place}: {expr} over {texts}")
    t_text = threshold_near(rnd, shape, texts)
    op = rnd.choice(list(OPS))
    truth = OPS[op](exact, Fraction(t_text))
    cond = f"{expr} {op} {t_text}"
    # the assert reads the condition as a parameter does: it must agree with the rows
    check = f"assert {cond};" if truth else f"assert !({cond});"
    body = {"filter": f"forall(i in 1..1: {cond}) c1: x <= 1;",
            "condition": f"c1: ({cond}) => x <= 1;",
            "ternary": f"c1: x <= ({cond} ? 1 : 10);"}[place]
    return (f"{decls} {check} dvar float+ x in 0..10; maximize x; subject to {{ {body} }}", 1 if truth else 10,
            f"{place}: {cond} is {truth} over {texts}")


def terminates(q):
    d = q.denominator
    for p in (2, 5):
        while d % p == 0:
            d //= p
    return d == 1


def decimal_text(q):
    """A Fraction whose denominator divides a power of ten, written as a decimal."""
    sign = "-" if q < 0 else ""
    q = abs(q)
    places = 0
    while (q * 10 ** places).denominator != 1:
        places += 1
    whole = q * 10 ** places
    digits = str(whole.numerator).rjust(places + 1, "0")
    return sign + (digits[:-places] + "." + digits[-places:] if places else digits)


# a lean sample here; VANTEL_EXACT_DATA_SEEDS=5000 sweeps more
SEEDS = int(os.environ.get("VANTEL_EXACT_DATA_SEEDS", "36"))


@pytest.mark.parametrize("seed", range(SEEDS))
def test_generated_data_expressions_near_a_tie_agree_with_exact_arithmetic(tmp_path, seed):
    text, want, what = generated(seed)
    for road in ROADS:
        r = on_road(tmp_path, text, road)
        got = (r["status"], r["objective_value"])
        assert got == ("OPTIMAL", want), f"{'-'.join(road)} on {what}: {got} ({text})"


def test_the_table_meets_the_doubles_where_they_differ():
    # the generator is worth its time only where Python's doubles give another truth or number
    differ = 0
    for seed in range(SEEDS):
        shape, texts = drawn(random.Random(seed))
        differ += Fraction(repr(py_double(shape, texts))) != exact_of(shape, texts)
    assert differ >= SEEDS // 4
