"""The Gurobi programs' run-time helpers (vantel/_gurobi_helpers.py): called
directly on small models, and as the generator copies them into programs —
only the helpers a program names, with what those name in turn, the text
as the file writes it. Expected values are derived by hand or by enumeration."""
import ast
import inspect
import itertools
import re
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import pytest

import model_corpus
from fellmark_util import program

gp = pytest.importorskip("gurobipy")

from vantel import _gurobi_helpers as H  # noqa: E402

OPENING = "# ---- program text\n"
SOURCE = Path(H.__file__).read_text(encoding="utf-8")
PART = SOURCE[SOURCE.index(OPENING) + len(OPENING):]
# What the program's part defines at its top level.
PART_NAMES = {n for node in ast.parse(PART).body for n in (
    [node.name] if isinstance(node, (ast.FunctionDef, ast.ClassDef)) else
    [a.asname or a.name for a in node.names] if isinstance(node, ast.Import) else
    [t.id for t in getattr(node, "targets", [getattr(node, "target", None)]) if isinstance(t, ast.Name)])}


@pytest.fixture
def m():
    """A fresh model for the helpers to add to, their state emptied."""
    model = gp.Model()
    model.Params.OutputFlag = 0
    # the tolerances a program sets
    model.Params.FeasibilityTol, model.Params.IntFeasTol = 1e-7, 1e-9
    H.model = model
    for state in (H._vantel_bins, H._vantel_taken, H._vantel_readable, H._vantel_sets, H._vantel_later):
        state.clear()
    yield model
    H.model = None
    model.dispose()


def value(t):
    return t if isinstance(t, (int, float)) else t.X if isinstance(t, gp.Var) else t.getValue()


# ------------------------------------------------------------ numbers as written

@pytest.mark.parametrize("number, text, read", [
    (2.0, None, 2), (True, None, 1), (-7, None, -7),
    (0.1, None, Fraction(1, 10)),
    (0.3333333333, None, Fraction(3333333333, 10 ** 10)),
    # the decimal, not the double's 412318860416 + 1/1024
    (412318860416.001, None, Fraction(412318860416001, 1000)),
    (137438953471.33333, None, Fraction(13743895347133333, 100000)),
    # past 2**53: the decimal that prints the double (10**300), an int as it is, a literal by its text
    (1e300, None, 10 ** 300), (2 ** 60 + 1, None, 2 ** 60 + 1),
    (9007199254740992.0, "9007199254740993.0", 2 ** 53 + 1),
    (0.1, "0.1000000000000000000001", Fraction(10 ** 21 + 1, 10 ** 22)),
])
def test_a_number_reads_as_the_decimal_written(number, text, read):
    got = H._vantel_q(number, text)
    got = got.c if isinstance(got, H._VL) else got
    assert got == read and type(got) in (int, Fraction)


def test_sums_and_quotients_of_written_numbers_are_exact(m):
    # 0.1 + 0.2 - 0.3 is 0 (its doubles leave 5.6e-17), x / 3 is a third of x (the double 1/3 is not)
    x = m.addVar(vtype=gp.GRB.INTEGER)
    m.update()
    e = H._vantel_q(0.1) * x + H._vantel_q(0.2) * x - H._vantel_q(0.3) * x + H._vantel_div(1, 3)
    assert [a for _, a in e.v.values()] == [0] and e.c == Fraction(1, 3)
    assert H._vantel_div(x, 3).v[id(x)][1] == Fraction(1, 3)
    assert H._vantel_sum([H._vantel_q(0.1)] * 10).c == 1


# ------------------------------------------------------------ whole forms

def integers(m, n, lb=-4, ub=4):
    xs = [m.addVar(lb=lb, ub=ub, vtype=gp.GRB.INTEGER) for _ in range(n)]
    m.update()
    return xs


def side(coefs, xs, c):
    """sum(coef * x) + c with every number read as written."""
    return H._vantel_sum([H._vantel_q(float(a), a) * x for a, x in zip(coefs, xs)] + [H._vantel_q(float(c), c)])


# "a.x + c <= 0" over integers, its whole form by hand: times the lcm of the denominators, over the gcd of the
# numerators, its side the floor.
@pytest.mark.parametrize("coefs, c, a, t", [
    (["0.5", "0.3333333333"], "0", [5000000000, 3333333333], 0),  # lcm 10**10, the gcd 1
    (["2", "4"], "-7", [1, 2], -3),                                  # over 2: x + 2y <= 3.5, so <= 3
    (["-0.5", "0.25"], "0.75", [-2, 1], 3),                          # times 4: -2x + y + 3 <= 0
    (["1e10"], "-3e10", [1], -3),                                    # over 1e10
    (["-2147483648", "4294967296"], "0", [-1, 2], 0),
    (["0.1", "0.000001"], "-0.3", [100000, 1], -300000),             # 1e-6 of 0.1 is no spread here
    (["0.000001"], "-0.000003", [1], -3),                            # y <= 3, as the issue has it
    (["0.0033"], "-2172.2646", [1], -658262),                        # 33 y <= 21722646: 658262 exactly
    (["0.5", "100000000000000"], "0", [1, 200000000000000], 0),      # 2e14 is held
])
def test_whole_form(m, coefs, c, a, t):
    r = H._vantel_le(side(coefs, integers(m, len(coefs)), c), "the row")
    assert r.whole and r.a == a and r.t == t and r.c == t and r.margin == 1


@pytest.mark.parametrize("coefs, c, refused", [
    # a whole coefficient of 1e15 and more
    (["1e15", "1"], "0", "coefficient 1000000000000000.0 in its whole form"),
    (["0.5", "500000000000000"], "0", "coefficient 1000000000000000.0 in its whole form"),
    # a threshold past 2**53 that no double holds
    (["1"], str(-(2 ** 53 + 1)), "past 2**53"),
    (["0.5"], "-4503599627370496.5", "past 2**53"),  # 2x <= 2**53 + 1
])
def test_whole_forms_the_solvers_cannot_hold_are_refused(m, coefs, c, refused):
    # over a box the row can bind in (open): no reading of the box decides it
    with pytest.raises(ValueError, match=re.escape(refused)):
        H._vantel_le(side(coefs, integers(m, len(coefs), -gp.GRB.INFINITY, gp.GRB.INFINITY), c), "the row")


# The same rows over a box that decides them (-4..4, the sides far past what the terms reach): a row
# that never binds is no row (True), one that never holds is False.
@pytest.mark.parametrize("coefs, c, strict, negate, decided", [
    (["1"], str(-(2 ** 53 + 1)), False, False, True),                 # x <= 2**53 + 1 over x <= 4
    (["1"], str(-(2 ** 53 + 1)), False, True, False),                 # x >= 2**53 + 1 over x <= 4
    # < 1900000000 is <= 18999999999999999 times 10**7, which no double holds; the terms reach 3372.2
    (["0.7559157", "842.3095"], "-1900000000", True, False, True),
])
def test_whole_forms_their_box_decides_are_decided(m, coefs, c, strict, negate, decided):
    e = side(coefs, integers(m, len(coefs)), c)
    assert H._vantel_le(e, "the row", strict=strict, negate=negate) is decided


# The threshold "x op c" reads, by hand; a strict side the next whole number.
@pytest.mark.parametrize("op, c, bound", [
    ("<=", "0.5", ("<=", 0)), ("<=", "-0.5", ("<=", -1)), ("<", "3", ("<=", 2)), ("<", "2.5", ("<=", 2)),
    (">", "-0.5", (">=", 0)), (">=", "0.3333333333", (">=", 1)), (">", "7", (">=", 8)),
    # past 2**53 where a double holds the threshold
    ("<=", str(2 ** 54), ("<=", 2 ** 54)), ("<=", "9007199254740992", ("<=", 2 ** 53)),
    (">=", "31536000000000000", (">=", 31536000000000000)),
])
def test_thresholds_are_exact(m, op, c, bound):
    x, = integers(m, 1, lb=-gp.GRB.INFINITY, ub=gp.GRB.INFINITY)
    e = x - H._vantel_q(float(c), c)
    r = H._vantel_le(e, "the row", strict=op in ("<", ">"), negate=op in (">", ">="))
    sense, v = bound
    # "a x + c <= 0" with a = 1 is x <= -c, with a = -1 x >= c
    assert r.a == [1.0 if sense == "<=" else -1.0]
    assert (-r.t if sense == "<=" else r.t) == v and r.c == float(r.t)


OPS = {"<": lambda v: v < 0, "<=": lambda v: v <= 0, ">": lambda v: v > 0, ">=": lambda v: v >= 0,
       "==": lambda v: v == 0, "!=": lambda v: v != 0}


def holds_in_model(m, point):
    """Whether every row of the model holds at the integer point (by the variables' positions), in exact
    arithmetic on the whole numbers the rows hold."""
    for r in m.getConstrs():
        row = m.getRow(r)
        v = sum(Fraction(row.getCoeff(i)) * point[row.getVar(i).index] for i in range(row.size()))
        rhs = Fraction(r.RHS)
        if not (v <= rhs if r.Sense == "<" else v >= rhs if r.Sense == ">" else v == rhs):
            return False
    return True


# Decimals as written over integers, near 0 and far from it: the row holds at exactly the integer points
# where the comparison holds in exact arithmetic on the decimals.
WHOLE_ROWS = [
    (["1"], "0.5", range(-4, 5)),
    (["0.5"], "-1", range(-4, 5)),
    (["0.3333333333", "2"], "-0.5", range(-4, 5)),
    (["2", "-2"], "1", range(-4, 5)),
    (["0.000001"], "-0.000003", range(0, 9)),
    (["2e-06"], "-0.001108", range(550, 559)),
    (["0.0033"], "-2172.2646", range(658255, 658270)),
    (["0.00125"], "-21881.314999", range(17505048, 17505057)),
    (["0.0001"], "-100.0003", range(1000000, 1000009)),
]


@pytest.mark.parametrize("op", ["<", "<=", ">", ">=", "=="])
@pytest.mark.parametrize("coefs, c, values", WHOLE_ROWS, ids=[str(i) for i in range(len(WHOLE_ROWS))])
def test_a_whole_row_holds_at_exactly_the_integer_points_of_its_comparison(m, op, coefs, c, values):
    xs = integers(m, len(coefs), lb=values[0], ub=values[-1])
    H._vantel_row(side(coefs, xs, c), op, 0, "c", 1)
    m.update()
    for point in itertools.product(values, repeat=len(xs)):
        want = OPS[op](sum(Fraction(a) * v for a, v in zip(coefs, point)) + Fraction(c))
        assert holds_in_model(m, point) == want, point


# A strict side over a continuous column: held by the margin 1e-5 in the units of the row, scaled so that its
# largest coefficient on a continuous column lies in [1, 10). "a.x + c <= 0" by hand.
@pytest.mark.parametrize("coefs, integral, op, rhs, a, c", [
    (["1"], [False], "<", "4", [1.0], -4 + 1e-5),                   # x < 4: x <= 3.99999
    (["1"], [False], ">", "4", [-1.0], 4 + 1e-5),                   # x > 4: x >= 4.00001
    (["0.5", "0.25"], [False, False], "<", "4", [5.0, 2.5], -40 + 1e-5),  # times 10: 5x + 2.5y < 40
    (["2500", "3"], [False, False], "<", "4", [2.5, 0.003], -0.004 + 1e-5),  # over 1000
    # an integer column's coefficient sets no scale: the continuous term keeps its own units
    (["2e7", "-1"], [True, False], "<", "4", [2e7, -1.0], -4 + 1e-5),
    (["0.000001"], [False], ">", "0.000003", [-1.0], 3 + 1e-5),     # 1e-6 x > 3e-6 is x > 3 in its units
])
def test_a_strict_side_holds_by_the_margin_in_the_units_of_its_row(m, coefs, integral, op, rhs, a, c):
    xs = [m.addVar(lb=-10, ub=10, vtype=gp.GRB.INTEGER if i else gp.GRB.CONTINUOUS) for i in integral]
    m.update()
    r = H._vantel_le(side(coefs, xs, "-" + rhs), "c", strict=True, negate=op == ">")
    assert not r.whole and r.margin == 1e-5
    assert r.a == pytest.approx(a, rel=1e-15) and r.c == pytest.approx(c, rel=1e-12)


def test_a_strict_side_doubles_cannot_keep_apart_is_refused(m):
    # next to 2e11 doubles are 3e-5 apart: a margin of 1e-5 would close onto the side
    x = m.addVar(ub=1e12)
    m.update()
    with pytest.raises(ValueError, match="cannot hold its strict side apart"):
        H._vantel_le(x - 2e11, "c", strict=True)
    assert H._vantel_le(x - 2e10, "c", strict=True).c == -2e10 + 1e-5


@pytest.mark.parametrize("threshold, refused", [
    (2 ** 60, False),            # a double holds it: the row is x <= 2**60
    (2 ** 60 + 1, True),         # no double does, and x is not shifted
])
def test_a_whole_threshold_past_2_53_is_refused_only_where_no_double_holds_it(m, threshold, refused):
    x = m.addVar(vtype=gp.GRB.INTEGER, ub=gp.GRB.INFINITY)
    m.update()
    e = x - H._vantel_q(threshold)
    if refused:
        with pytest.raises(ValueError, match="past 2\\*\\*53"):
            H._vantel_le(e, "the constraint 'big'")
        # over a column handed to Gurobi shifted, a stated row's side moves exactly: no refusal; a logical
        # comparison keeps its side as written and is refused still
        # (2**60 + 256 is the next double: 2**60 + 8 is 2**60, a box that decides the row)
        x.LB, x.UB = 2.0 ** 60, 2.0 ** 60 + 256
        m.update()
        assert H._vantel_le(e, "big", stated=True).t == -(2 ** 60 + 1)
        with pytest.raises(ValueError, match="past 2\\*\\*53"):
            H._vantel_le(e, "the constraint 'big'")
    else:
        assert H._vantel_le(e, "big").t == -(2 ** 60)


# ------------------------------------------------------------ truths, solved

def fix(x, v):
    x.LB = x.UB = v


# "e op 0" over x in 0..6 with its truth z, by hand. A whole comparison whose box gives a small M is written as
# big-M rows; an open box as indicators.
TRUTH_SIDES = [("1", "3"), ("0.000003", "0.000009"), ("0.5", "1.25")]


@pytest.mark.parametrize("bounded", [True, False], ids=["big-M", "indicator"])
@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("coef, c", TRUTH_SIDES, ids=[f"{a}x-{c}" for a, c in TRUTH_SIDES])
def test_a_truth_is_1_exactly_when_its_comparison_holds(m, op, bounded, coef, c):
    # "coef x - c op 0": its truth against exact arithmetic on the decimals, x fixed at each of 0..6
    x = m.addVar(lb=0 if bounded else -gp.GRB.INFINITY, ub=6 if bounded else gp.GRB.INFINITY,
                 vtype=gp.GRB.INTEGER)
    m.update()
    z = H._vantel_truth(side([coef], [x], "-" + c), op, None, None, "z")
    m.update()
    assert (m.NumGenConstrs == 0) == bounded
    for v in range(7):
        fix(x, v)
        m.optimize()
        assert m.Status == gp.GRB.OPTIMAL
        assert round(value(z)) == int(OPS[op](Fraction(coef) * v - Fraction(c))), v


# Over a continuous column the truth is 1 from the threshold on, 0 a margin (1e-5 in the row's units) short of
# it, and no point lies between.
@pytest.mark.parametrize("coef, threshold, below", [
    (1, 3, 3 - 1e-5),
    (2500, 7500, 3 - 4e-6),             # 2.5 y >= 7.5 in its units
    ("0.000001", "0.000003", 3 - 1e-5),  # y >= 3 in its units
])
def test_a_truth_over_a_continuous_column_leaves_no_point_between_its_sides(m, coef, threshold, below):
    y = m.addVar(lb=0, ub=6)
    m.update()
    z = H._vantel_truth(side([str(coef)], [y], "-" + str(threshold)), ">=", None, None, "z")
    m.update()
    for v, want in ((3.0, 1), (4.0, 1), (below, 0), (below - 1e-3, 0), ((3.0 + below) / 2, None)):
        fix(y, v)
        m.optimize()
        if want is None:
            assert m.Status == gp.GRB.INFEASIBLE, v
        else:
            assert m.Status == gp.GRB.OPTIMAL and round(z.X) == want, v


@pytest.mark.parametrize("sides", [1, 2], ids=["on-side", "off-side"])
@pytest.mark.parametrize("op", list(OPS))
def test_a_truth_written_one_way_binds_only_that_way(m, op, sides):
    # sides 1: the truth may be 1 only where "x - 3 op 0" holds, 0 anywhere;
    # sides 2: it may be 0 only where the comparison fails, 1 anywhere.
    x = m.addVar(lb=0, ub=6, vtype=gp.GRB.INTEGER)
    z = H._vantel_truth(x - 3, op, -3, 3, "z", sides)  # a binary, or 1 minus one for '!='
    m.update()
    for v in range(7):
        holds = OPS[op](v - 3)
        for want in (0, 1):
            x.LB = x.UB = v
            m.addConstr(z == want, name="pin")
            m.optimize()
            feasible = m.Status == gp.GRB.OPTIMAL
            m.remove(m.getConstrByName("pin"))
            m.update()
            if sides == 1:
                assert feasible == (holds if want == 1 else True), (v, want)
            else:
                assert feasible == (not holds if want == 0 else True), (v, want)


# Gurobi's presolve has cut feasible points off models with indicators of coefficients of a thousand or more.
# A scaled row's coefficients lie below 10, so only a whole form can write such an indicator (an open box).
@pytest.mark.parametrize("coefs, integral, bounded, indicator, off", [
    (["2000", "1"], True, False, True, True),     # whole 2000 x + y, y open: an indicator that turns it off
    (["999", "1"], True, False, True, False),
    (["-2500", "1"], True, False, True, True),
    (["2000", "1"], True, True, False, False),    # a box that gives an M of 2004: big-M rows
    (["2500", "1"], False, False, True, False),   # scaled to 2.5 and 0.001
])
def test_presolve_is_off_exactly_when_an_indicator_of_large_coefficients_is_written(
        m, coefs, integral, bounded, indicator, off):
    kind = gp.GRB.INTEGER if integral else gp.GRB.CONTINUOUS
    xs = [m.addVar(lb=0, ub=1, vtype=kind), m.addVar(lb=0, ub=6 if bounded else gp.GRB.INFINITY, vtype=kind)]
    m.update()
    H._vantel_truth(side(coefs, xs, "-3"), "<", None, None, "z")
    m.update()
    assert (m.NumGenConstrs > 0) == indicator
    assert (m.Params.Presolve == 0) == off


def test_a_truth_of_a_constant_is_a_constant(m):
    # a comparison of numbers alone is 0 or 1 as a number, read exactly (1 - 1.000002 < 0 holds); the logical
    # helpers pass such numbers through without a variable or a row
    cases = [("<", 1 - H._vantel_q(1.000002), 1), ("!=", H._vantel_q(0.1) + H._vantel_q(0.2) - H._vantel_q(0.3), 0),
             ("==", H._vantel_q(0.1) * 3 - H._vantel_q(0.3), 1), (">", gp.LinExpr(2.0), 1), (">=", 0, 1)]
    for op, e, want in cases:
        t = H._vantel_truth(e, op, None, None, "t")
        assert t == want and H._vantel_const(1 - t) == 1 - want
        assert H._vantel_const(H._vantel_not(t, "n")) == 1 - want
        assert H._vantel_const(H._vantel_and(t, t, "a")) == want and H._vantel_const(H._vantel_or(t, 0, "o")) == want
    m.update()
    assert m.NumVars == 0 and m.NumConstrs == 0


@pytest.mark.parametrize("which", ["and", "or"])
def test_and_or_of_binaries(m, which):
    a, b = m.addVar(vtype=gp.GRB.BINARY), m.addVar(vtype=gp.GRB.BINARY)
    z = getattr(H, f"_vantel_{which}")(a, b, "z")
    for va, vb in itertools.product((0, 1), repeat=2):
        for var, v in ((a, va), (b, vb)):
            var.LB = var.UB = v
        m.optimize()
        assert round(z.X) == (va and vb if which == "and" else va or vb)


def test_and_or_with_a_constant_side_add_no_row(m):
    a = m.addVar(vtype=gp.GRB.BINARY)
    assert H._vantel_and(1, a, "z") is a and H._vantel_const(H._vantel_and(a, 0, "z")) == 0
    assert H._vantel_or(0, a, "z") is a and H._vantel_const(H._vantel_or(a, 1, "z")) == 1
    m.update()
    assert m.NumVars == 1 and m.NumConstrs == 0


def test_require_not_equal_holds_by_one_strict_side(m):
    # maximise x in 0..5 with x != 5 and x != 4: 3
    x = m.addVar(lb=0, ub=5, vtype=gp.GRB.INTEGER)
    for c in (5, 4):
        H._vantel_require(x - c, "!=", -5, 5, f"v{c}", f"ne{c}")
    m.setObjective(x, gp.GRB.MAXIMIZE)
    m.optimize()
    assert m.Status == gp.GRB.OPTIMAL and round(x.X) == 3


# ------------------------------------------------------------ names and reads

def test_a_name_gurobi_cannot_hold_is_escaped_and_cut_with_a_digest():
    import hashlib

    assert H._vantel_cname("x[1]") == "x[1]"
    assert H._vantel_cname("é") == "\\xe9"
    long = "y" * 300
    got = H._vantel_cname(long)
    assert len(got) == 255 and got == "y" * 238 + "~" + hashlib.sha256(long.encode()).hexdigest()[:16]


def test_variable_names_stay_one_to_one(m):
    assert [H._vantel_vname(n) for n in ("a", "a", "é", "\\xe9")] == ["a", "a~1", "\\xe9", "\\xe9~1"]
    # results show the model's own names where the one written differs
    assert H._vantel_readable == {"a~1": "a", "\\xe9": "é", "\\xe9~1": "\\xe9"}


def columns_of(model, v):
    """What a block of columns is: its keys in order, and each column's position, name, bounds and type."""
    model.update()
    return list(v.keys()), [(x.index, x.VarName, x.LB, x.UB, x.VType) for x in v.values()]


@pytest.mark.parametrize("keys, bounds", [
    (range(1, 11), {"lb": 0, "ub": 1}),
    (range(-3, 8), {"lb": [k / 2 for k in range(11)], "ub": float("inf")}),  # by position, in slices
    (itertools.product(range(1, 4), ["a", "b", "c"]), {"ub": {(i, s): i for i in range(1, 4) for s in "ab"}}),
    ([(1, "p"), (2, "q"), (2, "r"), (5, "s"), (7, "t")], {"lb": -1, "vtype": gp.GRB.INTEGER}),
    (["u", "v", "w", "z"], {}),
])
def test_a_block_added_in_chunks_is_the_block_of_one_call(m, monkeypatch, keys, bounds):
    keys = list(keys)
    whole = columns_of(m, m.addVars(keys, name="x", **bounds))
    one = gp.Model()
    one.Params.OutputFlag = 0
    H.model = one
    monkeypatch.setattr(H, "_VANTEL_CHUNK", 3)
    try:
        assert columns_of(one, H._vantel_add_vars(iter(keys), name="x", **bounds)) == whole
    finally:
        one.dispose()


def test_a_bound_list_of_another_length_is_refused_as_one_call_refuses_it(m, monkeypatch):
    monkeypatch.setattr(H, "_VANTEL_CHUNK", 3)
    for lb in ([0.0] * 9, [0.0] * 11):
        with pytest.raises(Exception) as chunked:
            H._vantel_add_vars(range(10), lb=lb)
        with pytest.raises(Exception) as one:
            m.addVars(range(10), lb=lb)
        assert type(chunked.value) is type(one.value)
    m.update()
    assert m.NumVars == 0


def test_a_block_renamed_in_chunks_keeps_one_name_each(m, monkeypatch):
    monkeypatch.setattr(H, "_VANTEL_CHUNK", 3)
    keys = ["k" * 250, "k" * 250 + "2", "a", "b", "é", "\\xe9", "c"]
    v = H._vantel_vars(H._vantel_add_vars(keys), "x")
    m.update()
    names = [x.VarName for x in v.values()]
    assert names[2:4] == ["x[a]", "x[b]"] and names[-1] == "x[c]"
    assert len(set(names)) == len(keys) and all(len(n) <= 255 for n in names)


def test_reads_of_indexed_data():
    with pytest.raises(IndexError, match="out of declared domain"):
        H._vantel_pos(0, 1, "a")
    assert H._vantel_pos(3, 1, "a") == 2
    assert H._vantel_get({1: 2.5}, 1, "p", range(1, 4)) == 2.5
    assert H._vantel_get({1: 2.5}, 3, "p", range(1, 4)) == 0
    with pytest.raises(KeyError, match="out of declared domain"):
        H._vantel_get({1: 2.5}, 4, "p", range(1, 4))
    with pytest.raises(KeyError, match="out of declared domain"):
        H._vantel_get({("a", 1): 1}, ("b", 1), "q", ["a"], range(1, 2))


# ------------------------------------------------------------ as programs carry them

def top_level(text):
    """Names a program defines at its top level, and the helper names it loads anywhere."""
    tree = ast.parse(text)
    defined = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            defined.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            defined |= {(a.asname or a.name).split(".")[0] for a in node.names}
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            for t in node.targets if isinstance(node, ast.Assign) else [node.target]:
                defined |= {n.id for n in ast.walk(t) if isinstance(n, ast.Name)}
    loaded = {n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and n.id in PART_NAMES}
    return defined, loaded, tree


WHOLE_ONLY = "  # whole columns only"


def as_carried(text, whole):
    """The file's text as a program carries it: no comment or empty lines; the
    statements marked for whole columns, with their blocks, only where the
    program has such columns (whole), and without the mark."""
    out, dropping = [], None
    for line in text.split("\n"):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        indent = len(line) - len(line.lstrip(" "))
        if dropping is not None and indent > dropping:
            continue
        dropping = None
        if line.endswith(WHOLE_ONLY):
            if not whole:
                dropping = indent
                continue
            line = line[:-len(WHOLE_ONLY)]
        out.append(line)
    return "\n".join(out)


def uses(name, whole=True):
    """The part's names a helper loads as a program carries it (none for the part's data and imports)."""
    f = getattr(H, name)
    if not (inspect.isfunction(f) or inspect.isclass(f)):
        return set()
    tree = ast.parse(as_carried(inspect.getsource(f), whole))
    return {n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and n.id in PART_NAMES} - {name}


def corpus_programs():
    out = []
    for name, (model, data) in sorted(model_corpus.cases().items()):
        try:
            out.append((name, program(model, data)))
        except Exception:  # models the corpus keeps for their errors
            pass
    return out


def test_every_corpus_program_defines_what_it_uses_and_copies_the_helpers_verbatim():
    programs = corpus_programs()
    assert len(programs) > 100
    carried, kinds = set(), set()
    for name, text in programs:
        defined, loaded, tree = top_level(text)
        # Python's own reading of the program: every helper name it loads is defined
        assert loaded <= defined, (name, loaded - defined)
        # with or without whole columns, each helper as the file writes it for that kind of program
        whole = "_vantel_shift(model)" in text
        kinds.add(whole)
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and node.name in PART_NAMES:
                own = as_carried(inspect.getsource(getattr(H, node.name)), whole)
                assert ast.get_source_segment(text, node) == own, (name, node.name)
                carried.add(node.name)
        # and nothing else: the helpers it loads, with the names those load
        needed, todo = set(), list(loaded)
        while todo:
            n = todo.pop()
            if n not in needed:
                needed.add(n)
                todo += uses(n, whole)
        assert defined & PART_NAMES == needed, name
        if not whole:
            # a program without whole columns makes no binary of its own and declares no integer variable
            assert "_vantel_binary" not in defined
            assert "vtype=GRB.INTEGER" not in text and "vtype=GRB.BINARY" not in text
    # the corpus reaches most helpers, in programs of both kinds
    assert {"_vantel_truth", "_vantel_get", "_vantel_vars", "_vantel_polish", "_vantel_require"} <= carried
    assert kinds == {False, True}


def test_a_program_naming_every_helper_carries_the_whole_part_as_written():
    # A string in the model's data names every helper (_vantel_binary among
    # them, so the program has whole columns): the program then carries the
    # file's whole part, line for line without its comments, its limits
    # written by the generator from its tolerances equal to the file's.
    names = " ".join(sorted(PART_NAMES - {"fractions", "hashlib"}))
    text = program(f'string s = "{names}";\ndvar float x in 0..1;\nminimize x;\nsubject to {{ x >= 0; }}\n')
    lines = text.split("\n")
    start = lines.index("def _vantel_pos(index, start, name):")
    part = as_carried(PART, True).split("\n")
    assert [line for line in lines[start:] if line.strip()][:len(part)] == part
    compile(text, "<program>", "exec")


PLAIN_LP = ("dvar float+ x;\ndvar float+ y;\nmaximize 3*x + 2*y;\n"
            "subject to {\n  x + y <= 4;\n  x + 3*y <= 6;\n}\n")


# What every program carries: the settings it takes from the environment, its model and its solve.
# The objective is kept as written (a number that is not finite refused), its costs scaled by a power of
# ten only where the solvers need it, and its value read back from the point, exactly. A model without
# integer columns carries none of their machinery (no shift, no confirmation of an integer status).
FRAME_HELPERS = {"_vantel_connection", "_vantel_allowed", "_vantel_why", "_vantel_quiet", "_vantel_set",
                 "_vantel_settings", "_vantel_asked", "_vantel_notice", "_vantel_env_text", "_vantel_kept",
                 "_vantel_env_lines", "_vantel_env_file", "_vantel_env_started", "_vantel_unrecorded",
                 "_vantel_model", "_vantel_optimize", "_vantel_decide", "_vantel_vertex", "_vantel_start_clock",
                 "_vantel_timed", "_vantel_clock", "_vantel_bounded", "_vantel_too_large", "_vantel_bins",
                 "_vantel_best", "_vantel_readable", "_vantel_values", "_vantel_objective", "_vantel_moved",
                 "_vantel_unmoved", "_vantel_where", "_vantel_refused", "_vantel_nonfinite",
                 "_vantel_objective_set", "_vantel_cost_scale", "_vantel_scale_line", "_vantel_past_doubles",
                 "_vantel_solve", "_vantel_unheld", "_vantel_later", "_vantel_double_max_whole"}


def test_a_plain_lp_carries_only_the_frame_helpers():
    text = program(PLAIN_LP)
    defined, _, _ = top_level(text.split("model = _vantel_model(")[0])
    assert {n for n in defined if n.startswith("_vantel_")} == FRAME_HELPERS
    assert "import hashlib" not in text and "class _VL" not in text


def test_names_alone_carry_no_logical_helpers():
    text = program('{string} S = {"a b", "c"};\ndvar float x[S] in 0..1;\nmaximize sum(s in S) x[s];\n'
                   "subject to {\n  sum(s in S) x[s] <= 1.5;\n}\n")
    defined, loaded, _ = top_level(text)
    assert "_vantel_vars" in defined
    assert not {"_vantel_truth", "_vantel_when", "_vantel_binary", "_vantel_polish"} & defined


STANDALONE = [
    # vertices (0,0) 0, (4,0) 12, (0,2) 4, (3,1) 11
    (PLAIN_LP, None, 12.0),
    # x in 0..10 with x <= 3 or x >= 8, x != 10: by enumeration
    ("dvar int x in 0..10;\nmaximize x;\nsubject to {\n  x <= 3 || x >= 8;\n  x != 10;\n}\n", None,
     max(v for v in range(11) if (v <= 3 or v >= 8) and v != 10)),
    # long names and data read by key: 2*1 + 3*1 with the cheap item b left out by x[b] <= 0
    ('{string} S = ...;\nfloat w[S] = ...;\ndvar float x[S] in 0..1;\nmaximize sum(s in S) w[s] * x[s];\n'
     'subject to {\n  x["b é"] <= 0;\n}\n', 'S = {"a", "b é", "c"};\nw = [2, 7, 3];\n', 5.0),
]


@pytest.mark.parametrize("model,data,objective", STANDALONE, ids=["lp", "logic", "names"])
def test_programs_run_standalone(tmp_path, model, data, objective):
    path = tmp_path / "prog.py"
    path.write_text(program(model, data) + "\nprint('OBJ', results_container['gurobi_output']['objective_value'])\n",
                    encoding="utf-8")
    out = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout.rsplit("OBJ ", 1)[1]) == pytest.approx(objective)


# A scaled row (over a continuous column) holds coefficients within 1e8 of each other; a whole one holds any
# whose whole form stays below 1e15; numbers that cancel as written leave no coefficient at all.
@pytest.mark.parametrize("coef, integer, refused", [
    ("1e-8", False, None),
    ("1e-9", False, "the least is 1e-09, below 1e-08"),
    ("-1e-9", False, "the least is 1e-09, below 1e-08"),
    ("1e-9", True, None),                                   # the whole form x + 1000000000 y
    ("1e-15", True, "coefficient 1000000000000000.0 in its whole form"),
])
def test_the_spread_of_a_rows_coefficients(m, coef, integer, refused):
    kind = gp.GRB.INTEGER if integer else gp.GRB.CONTINUOUS
    x, y = m.addVar(vtype=kind, name="x", ub=10), m.addVar(vtype=kind, name="y", ub=10)
    m.update()
    lhs = H._vantel_q(float(coef)) * x + y
    if refused is not None:
        # refused once every row is in and the box has not decided it (a program settles before its solve)
        with pytest.raises(ValueError, match=re.escape(refused)) as exc:
            H._vantel_row(lhs, "<=", 3, "c", 7)
            H._vantel_settle(m)
        assert str(exc.value).startswith("the constraint 'c' (line 7 of the model) has ")
        return
    H._vantel_row(lhs, "<=", 3, "c", 7)
    m.update()
    row, = m.getConstrs()
    got = m.getRow(row)
    a = {got.getVar(i).VarName: got.getCoeff(i) for i in range(got.size())}
    assert a == ({"x": 1.0, "y": 1e9} if integer else {"x": 1e-8, "y": 1.0})
    assert row.RHS == (3e9 if integer else 3.0)


def test_terms_that_cancel_as_written_leave_no_coefficient(m):
    # 0.1 x + 0.2 x - 0.3 x is 0 x: in doubles 5.6e-17 x, which the spread would refuse
    x, y = m.addVar(name="x", ub=10), m.addVar(name="y", ub=10)
    m.update()
    H._vantel_row(H._vantel_q(0.1) * x + H._vantel_q(0.2) * x - H._vantel_q(0.3) * x + y, "<=", 3, "c", 7)
    m.update()
    row, = m.getConstrs()
    assert m.getRow(row).size() == 1 and m.getRow(row).getVar(0).VarName == "y" and row.RHS == 3.0


def test_the_constant_gurobi_holds_is_taken_out_of_its_figures_once(monkeypatch):
    # 2x - 10 at costs times 10: Gurobi holds 20x with ObjCon -100, so its -40 (x = 3) is the model's 2*3 - 10;
    # a limit on the objective in Gurobi's units moves with the constant, and back
    m = gp.Model()
    m.Params.OutputFlag = 0
    x = m.addVar(ub=5)
    m.update()
    monkeypatch.setattr(H, "_vantel_unmoved", {"objective": ([(x, Fraction(2))], Fraction(-10)), "scale": 10.0})
    monkeypatch.setattr(H, "_vantel_moved", {})
    m.setParam("BestObjStop", 20.0)
    H._vantel_objcon(m, -100.0)
    m.update()
    assert m.ObjCon == -100.0 and m.Params.BestObjStop == -80.0
    assert H._vantel_objective(m, -40.0) == -4.0
    H._vantel_objcon(m, 0.0)
    assert m.Params.BestObjStop == 20.0
    assert H._vantel_objective(m, 60.0) == -4.0
