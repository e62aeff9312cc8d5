"""Tuple fields, indexed sum filters, logical constraints and bound tightening through templates.

Every case is built twice, through templates and through the general
evaluator alone (`_use_templates = False`), and both must give the same
problem record (or the same error). The data here are plain Python values
that a .dat file cannot spell (mixed element types, None, NaN), so that the
cases where a template must hand an instance to the general path are met.
"""
import math
import random
import re

import pytest

import program_reference
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler


def both_ways(model, data, parse_data=None):
    """The record (or the error) of one model built through templates and through the general path."""
    ast = OPLCompiler().parse_model(model, parse_data if parse_data is not None else data)

    def build(templates):
        g = SciPyCSCCodeGenerator(ast, data)
        g._use_templates = templates
        try:
            return program_reference.record_fields(g.build_problem())
        except Exception as exc:  # the error is part of what must agree
            return program_reference._error(exc)

    return build(True), build(False)


def same(a, b):
    """Records equal, NaN included."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


# ---------------------------------------------------------------- tuple fields and indexed filters

ROUTES = """tuple R { string o; float c; }
{R} Routes = ...;
{string} P = ...;
dvar float+ s[Routes];
minimize sum(r in Routes) r.c * s[r];
subject to {
  forall(p in P) sum(r in Routes: r.o == p) s[r] >= 1;
  forall(p in P) sum(r in Routes: p == r.o) (r.c * s[r] + s[r]) <= 10;
}
"""
ROUTES_PARSE = {"Routes": [("a", 1.0)], "P": ["a"]}


@pytest.mark.parametrize("routes, plants, error", [
    # texts and numbers never equal; True equals 1
    ([(1, 1.0), ("1", 2.0), (True, 4.0), (2.5, 1.5)], [1, "1", 2, 2.5], None),
    # -0.0 equals 0; NaN equals nothing, on either side
    ([(math.nan, 1.0), (2.0, 2.0), (-0.0, 3.0), (0, 4.0)], [math.nan, 2, 0.0], None),
    # a field the evaluator cannot compare as a scalar: the index is unusable, both ways agree
    ([("a", 1.0), (("n", 1), 2.0)], ["a"], None),
    # a field that is no value at all: the error of the general path
    ([("a", 1.0), (None, 3.0)], ["a"], "Not found: field 'o'"),
    # a plant that no route leaves, an empty set of routes
    ([("a", 1.0), ("b", 2.0)], ["a", "idle", "b"], None),
    ([], ["a"], None),
    # a cost that is a text: the row's arithmetic fails on that element
    ([("a", 1.0), ("b", "x")], ["a", "b"], "x"),
    # equal routes as distinct objects, and routes equal through 1 == 1.0 == True: one column each
    ([("a", 1.0), tuple(["a", 1.0]), ("b", 2.0), tuple(["b", 2.0])], ["a", "b"], None),
    ([("a", 1), ("a", 1.0), ("a", True), ("b", 2)], ["a", "b"], None),
    # routes given as lists: converted to tuples
    ([["a", 1.0], ["b", 2.0], ["a", 3.0]], ["a", "b"], None),
])
def test_field_filters_agree_with_the_general_path(routes, plants, error):
    got, want = both_ways(ROUTES, {"Routes": routes, "P": plants}, ROUTES_PARSE)
    assert same(got, want)
    if error:
        assert "error" in want and error in want["message"]
    else:
        assert "error" not in want


@pytest.mark.parametrize("filter_text", [
    "owner[j] == i", "i == owner[j]", "owner[j] == i + 0.5", "owner[j] * 2 == i", "owner[j] == owner[i]",
])
@pytest.mark.parametrize("owner", [
    {"p": 1, "q": 2, "r": 1, "s": 3},
    {"p": 1.0, "q": 2, "r": -0.0, "s": True},
    {"p": 1, "q": 2, "r": 1},          # a missing entry reads as 0 in a constraint
    {"p": 1, "q": "2", "r": 1, "s": 3},  # a text among numbers
])
def test_keyed_data_filters_agree_with_the_general_path(filter_text, owner):
    model = ("{string} J = ...;\nrange I = 0..3;\nfloat owner[J] = ...;\ndvar float+ x[J];\n"
             "maximize sum(j in J) x[j];\nsubject to {\n"
             f"  forall(i in I) sum(j in J: {filter_text}) x[j] <= 2 * i + 1;\n"
             "  forall(j in J) x[j] <= 5;\n}\n")
    parse = {"J": ["p"], "owner": {"p": 1.0}}
    got, want = both_ways(model, {"J": ["p", "q", "r", "s"], "owner": owner}, parse)
    assert same(got, want)


@pytest.mark.parametrize("flt", [
    "r.o == p && r.c > 1",          # another condition on the route alone
    "r.c > 1 && p == r.o && r.c < 5",
    "r.o == p && r.c > q",          # a condition on the route and data
    'r.o == p && (r.c > 1 || p == "a")',  # a condition that reads the plant: every route is read
    "r.o == p || r.c > 4",
    "r.o == p && r.w == 1",         # a field the type lacks: the general path's error
])
@pytest.mark.parametrize("routes", [
    [("a", 1.0), ("a", 2.0), ("b", 3.0), ("b", 0.5), ("c", 6.0)],
    [("a", 1.0), ("a", "x"), ("b", 3.0)],  # a cost that is a text
])
def test_filters_with_several_conditions_agree_with_the_general_path(flt, routes):
    model = ("tuple R { string o; float c; }\n{R} Routes = ...;\n{string} P = ...;\nfloat q = 2;\n"
             "dvar float+ s[Routes] in 0..10;\nmaximize sum(r in Routes) s[r];\nsubject to {\n"
             f"  forall(p in P) sum(r in Routes: {flt}) s[r] <= 4;\n}}\n")
    try:
        got, want = both_ways(model, {"Routes": routes, "P": ["a", "b", "z"]}, ROUTES_PARSE)
    except Exception as exc:  # a filter the front end refuses is no case here
        assert "w" in flt, exc
        return
    assert same(got, want)


# ---------------------------------------------------------------- bounds read off constraints

BOUND_DECLS = ("{string} S = ...;\nrange I = 1..4;\nfloat d[S] = ...;\nint n[S] = ...;\n"
               "dvar float x[S][I] in -100..100;\ndvar int k[I] in -50..50;\ndvar float+ y[1..3];\n")


@pytest.mark.parametrize("constraint", [
    "forall(s in S, i in I) x[s][i] <= d[s] + i;",
    "forall(s in S, i in I: d[s] > 1) x[s][i] >= -d[s];",
    "forall(s in S, i in I) d[s] * i >= x[s][i];",                  # the column on the right
    "forall(i in I, j in i..4) k[j] <= 10 * i;",                    # dependent domains
    "forall(i in 1..3, j in i..i + 1) y[j] <= 1.5 * i;",            # one instance outside the domain
    "forall(i in I) k[i] <= 2.5 + i / 2;",                          # integer columns: whole bounds
    "forall(i in I) k[i] == i / 3;",                                # no whole value: empty domain
    "forall(i in I: i != 2) k[i] >= i;",
    "forall(s in S) forall(i in I) x[s][i] <= n[s];",               # a nested loop
    "forall(i in 1..3) { y[i] <= i; y[i] >= 0.5; y[i] + 1 <= 4; }",
    "forall(i in 1..3) y[i] <= y[i];",                              # columns on both sides
    "forall(i in 1..5) y[i] <= 7;",                                 # indices outside the domain
    "forall(s in S, i in I) x[s][i] <= q[s];",                      # a missing entry gives no bound
    "forall(s in S, i in I: q[s] >= 1) x[s][i] <= 3;",              # a filter that cannot be read skips
    "forall(i in I, j in T[i]) k[j] <= 3 + i;",                     # a domain that fails part way (T[3])
    "forall(i in 1..2, j in T[i]) k[j] <= 3 + i;",                  # sets that depend on the loop
    "forall(i in I) 3 >= k[i];",
    "forall(i in I) k[i] <= 3 && k[i] >= -3;",                      # no bound from logic
    "forall(s in S, i in I) x[s][i] - k[i] >= d[s];",               # no column alone: nothing read
    "forall(s in S, i in I) n[s] * x[s][i] + k[i] <= 4;",           # a zero coefficient (n[c]) still no bound
    "forall(s in S, i in I) { x[s][i] + k[i] <= 4; x[s][i] <= i; }",  # one row of the loop gives bounds
])
def test_bounds_read_off_loops_agree_with_the_general_path(constraint):
    model = (BOUND_DECLS + "{int} T[I] = ...;\nfloat q[S] = ...;\nminimize sum(i in I) k[i];\n"
             f"subject to {{\n  {constraint}\n}}\n")
    data = {"S": ["a", "b", "c"], "d": {"a": 1, "b": 2.5, "c": -1}, "n": {"a": 2, "b": 4, "c": 0},
            "q": {"a": 1, "c": 2}, "T": {1: [1, 2], 2: [3], 4: [1]}}

    def bounds(templates):
        ast = OPLCompiler().parse_model(model, data)
        g = SciPyCSCCodeGenerator(ast, data)
        g._use_templates = templates
        g._build_variables()
        return [list(b) for b in g.bounds]

    assert same(bounds(True), bounds(False))


def test_the_bounds_argument_is_tightened_in_place_both_ways():
    model = BOUND_DECLS + "minimize 0;\nsubject to {\n  forall(s in S, i in I: d[s] > 0) x[s][i] <= d[s] * i;\n}\n"
    data = {"S": ["a", "b"], "d": {"a": 1, "b": -2}, "n": {"a": 1, "b": 1}}
    out = []
    for templates in (True, False):
        ast = OPLCompiler().parse_model(model, data)
        g = SciPyCSCCodeGenerator(ast, data)
        g._use_templates = templates
        g._build_variables()
        bounds = [[None, None] for _ in g.bounds]
        g._tighten_bounds_from_constraints(bounds, list(g.var_names), dict(g.var_indices), ast["constraints"])
        out.append(bounds)
    assert out[0] == out[1]
    assert out[0][:4] == [[None, 1.0], [None, 2.0], [None, 3.0], [None, 4.0]] and out[0][4] == [None, None]


# ---------------------------------------------------------------- logical constraints in loops

def _in_loop(statement, with_data):
    """A random statement over x, y, b, c written for x[i], y[i], b[i], c[i], its constants shifted by d[i]."""
    text = re.sub(r"\b([xybc])\b", r"\1[i]", statement)
    if with_data:
        text = re.sub(r"([<>]=?|[!=]=) (-?[\d.]+)\)", r"\1 \2 + d[i])", text)
    return text


# Sides whose numbers the doubles' sum rounds: a loop reads its two sides' numbers as written, as the general
# path does (-0.6666666636 - 3e-09 is -0.6666666666, not -0.6666666666000001). Over the integer z each row is
# its whole form, by hand: times 10**10 over 3333333333, z <= -2, z <= 0.2 / 0.3333333333 (0), z <= 1 and
# z <= 0.199999999 / 0.3333333333 (0.59999999, so 0).
def test_a_loop_sums_its_sides_as_written_as_the_general_path_does():
    model = ("range I = 1..4;\nfloat a[I] = ...;\nfloat b[I] = ...;\ndvar int z[I] in -3..3;\n"
             "maximize sum(i in I) z[i];\nsubject to {\n  forall(i in I) 0.3333333333*z[i] + a[i] <= b[i];\n}\n")
    data = "a = [3e-09, 0.1, 0.25, 1e-09];\nb = [-0.6666666636, 0.3, 0.75, 0.2];\n"
    got = program_reference.observe(model, data, templates=True, with_check=True)
    want = program_reference.observe(model, data, templates=False, with_check=True)
    assert got == want
    assert "A_ub_data = [1.0, 1.0, 1.0, 1.0]" in want["text"], want["text"]
    assert "b_ub = [-2.0, 0.0, 1.0, 0.0]" in want["text"], want["text"]


@pytest.mark.parametrize("seed", range(60))
def test_random_logical_statements_in_loops_agree_with_the_general_path(seed):
    import test_scipy_logic as lg

    rnd = random.Random(seed)
    statements = [lg.random_statement(rnd)[0] for _ in range(rnd.randint(1, 3))]
    with_data = seed % 2 == 1
    loop = "forall(i in I: d[i] != 1)" if seed % 3 == 0 else "forall(i in I)"
    decls = ("range I = 1..3;\nfloat d[I] = ...;\ndvar int x[I] in -2..3;\ndvar int y[I] in 0..3;\n"
             "dvar boolean b[I];\ndvar boolean c[I];")
    objective = " + ".join(f"{rnd.choice([-3, -1, 1, 2])}*{n}[i]" for n in "xybc")
    model = lg.model_text(decls, rnd.choice(["minimize", "maximize"]), f"sum(i in I) ({objective})",
                          [f"{loop} {_in_loop(s, with_data)}" for s in statements])
    data = "d = [0, 1, 2.5];\n"
    got = program_reference.observe(model, data, templates=True, with_check=True)
    want = program_reference.observe(model, data, templates=False, with_check=True)
    assert got == want
    assert "text" in want, want


LOGIC_LOOP = """{string} S = ...;
float a[S] = ...;
dvar boolean on[S];
dvar float z[S] in 0..20;
minimize sum(s in S) (z[s] + on[s]);
subject to {
  forall(s in S) on[s] == 1 => z[s] >= a[s];
  forall(s in S) on[s] == 0 => z[s] <= a[s] / 2 + 1;
  forall(s in S) (a[s] > 2) => on[s] == 1;
}
"""


@pytest.mark.parametrize("values", [
    {"p": 2, "q": 5.5, "r": 0},
    {"p": 2, "r": 3},                 # a missing entry reads as 0 in a constraint
    {"p": math.nan, "q": 1, "r": 3},  # NaN: the lowering's own error
    {"p": math.inf, "q": 1, "r": 3},
    {"p": "x", "q": 1, "r": 3},       # a text where a number belongs
    {"p": True, "q": -0.0, "r": 1e300},
])
def test_logical_loops_over_unusual_data_agree_with_the_general_path(values):
    got, want = both_ways(LOGIC_LOOP, {"S": ["p", "q", "r"], "a": values}, {"S": ["p"], "a": {"p": 1.0}})
    assert same(got, want)


@pytest.mark.parametrize("constraint", [
    "forall(i in I) b[i] == 1 => x[i] <= maxl(d[i], 1);",           # a value the templates leave to the evaluator
    "forall(i in I) (x[i] >= 2) + (x[i] <= 1) >= b[i];",            # truth values inside arithmetic
    "forall(i in I) b[i] == 1 => sum(j in I: j <= i) x[j] <= 2 * i;",
    "forall(i in I) b[i] == 1 => x[i] <= d[i + 1];",                # an index outside the data on the last instance
    "forall(i in I) b[i] == 1 => (x[i] <= 1 || x[i] >= d[i]);",
    "forall(i in I: d[i] > 0) b[i] != (x[i] >= 1);",
    "forall(i in I) forall(j in I: j != i) b[i] + b[j] <= 1 || x[i] == x[j];",
    "forall(i in I) b[i] == 1 => k == i;",                          # a scalar variable
])
def test_logical_loops_the_templates_read_in_part_agree_with_the_general_path(constraint):
    model = ("range I = 1..3;\nfloat d[1..4] = ...;\ndvar float x[I] in 0..5;\ndvar boolean b[I];\n"
             "dvar int k in 0..4;\nmaximize sum(i in I) (x[i] + b[i]) + k;\n"
             f"subject to {{\n  {constraint}\n}}\n")
    data = "d = [1, -2.5, 3, 0];\n"
    got = program_reference.observe(model, data, templates=True, with_check=True)
    want = program_reference.observe(model, data, templates=False, with_check=True)
    assert got == want


# ---------------------------------------------------------------- sums of several terms

TERMS_DECLS = ("range I = 1..4;\nfloat w[I] = ...;\ndvar float x[I] in -5..5;\ndvar float y[I] in -5..5;\n"
               "dvar int k[I] in 0..3;\n")


@pytest.mark.parametrize("body", [
    "2 * x[i] + y[i]",
    "x[i] - w[i] * y[i] + k[i] * 3",
    "w[i] * x[i] - y[i] - w[i] * k[i]",
    "x[i] + x[i]",                        # one column twice: merged in the body first
    "x[i] + y[i] - x[i]",                 # ... and cancelled
    "x[i] + x[5 - i] + y[i]",             # the same column in some instances only
    "-0.0 * x[i] + w[i] * y[i]",          # signed zeros in coefficients and constants
    "x[i] + y[i] + k[i] + x[i] * w[i] + y[i] * 2 + k[i] - x[5 - i] * 0.5 + y[5 - i]",
])
@pytest.mark.parametrize("where", ["objective", "constraint"])
def test_sums_of_several_terms_agree_with_the_general_path(body, where):
    total = f"sum(i in I) ({body})"
    if where == "objective":
        model = TERMS_DECLS + f"minimize {total} + 0.5 * sum(i in I) k[i];\nsubject to {{\n  {total} >= -7;\n}}\n"
    else:
        model = TERMS_DECLS + f"minimize sum(i in I) (x[i] + y[i]);\nsubject to {{\n  0.1 - {total} <= 3;\n}}\n"
    data = {"w": {1: 0.1, 2: -0.0, 3: 1e-7, 4: 3.0}}
    templated, general = both_ways(model, data)
    assert "error" not in templated
    assert same(templated, general)


# Decimal products and sums in a loop: where the doubles read as the exact result (0.5 * 200, 0.001 * 3,
# 2.5 + 2) the templates take them, where not (0.1 * 3, 0.1 + 0.2, 1e-7 * 3) the general path; both give one
# build.
@pytest.mark.parametrize("body", [
    "0.5 * w[i] * x[i] + 0.25 * y[i] <= 0.001 * w[i] + 100",
    "0.001 * w[i] * x[i] - 0.1 * 3 * y[i] >= 0.1 + 0.2 - w[i]",
    "(w[i] + 2.5) * x[i] + 1.5 * k[i] == 0.75 * w[i]",
    "x[i] * (0.1 + 0.2) + y[i] * 1e-7 * 3 <= 2.5 * 2.5 + w[i] * 0.003",
    "0.5 * sum(j in I) (w[j] * x[j]) - 2.5 * y[i] >= -1000",
])
def test_decimal_arithmetic_in_loops_agrees_with_the_general_path(body):
    model = TERMS_DECLS + ("maximize 0.001 * sum(i in I) (w[i] * x[i]) - 0.5 * sum(i in I) y[i];\n"
                           f"subject to {{\n  forall(i in I) {body};\n}}\n")
    data = {"w": {1: 0.1, 2: 200.0, 3: 1e-7, 4: 3.0}}
    templated, general = both_ways(model, data)
    assert same(templated, general)


# ---------------------------------------------------------------- keyed data over a set of tuples

KEYED = """tuple R { string o; float c; }
{R} Routes = ...;
{string} P = ...;
float k[Routes] = ...;
dvar float+ s[Routes];
minimize sum(r in Routes) k[r] * s[r];
subject to {
  forall(p in P) sum(r in Routes: r.o == p) k[r] * s[r] >= 1;
  forall(r in Routes) s[r] <= k[r] + 1;
  forall(r in Routes: k[r] >= 2) 2 * s[r] >= k[r];
}
"""
KEYED_ROUTES = [("a", 1.0), ("b", 2.0), ("a", 3.0)]


@pytest.mark.parametrize("k", [
    {("a", 1.0): 2.0, ("b", 2.0): 3, ("a", 3.0): 0.5},   # by the tuple
    [2.0, 3, 0.5],                                       # an array in the set's order
    {("a", 1.0): 2.0, ("b", 2.0): 3},                    # an entry missing
    {("a", 1): 2.0, ("b", 2): 3, ("a", 3): 0.5},         # keys equal to the tuples, not the same
    {("a", 1.0): True, ("b", 2.0): 3, ("a", 3.0): 1},    # a truth value
    {("a", 1.0): "x", ("b", 2.0): 3, ("a", 3.0): 1},     # a text
    [2.0, 3],                                            # an array too short
])
def test_keyed_data_over_tuples_agree_with_the_general_path(k):
    got, want = both_ways(KEYED, {"Routes": KEYED_ROUTES, "P": ["a", "b"], "k": k},
                          {"Routes": KEYED_ROUTES, "P": ["a"], "k": {("a", 1.0): 1.0}})
    assert same(got, want)


def test_keyed_data_over_tuples_reach_the_optimum():
    # Plant a: 2 s1 + 0.5 s3 >= 1 at costs 2 and 0.5 per unit: either costs 1; s1 >= 1
    # (k >= 2) costs 2 already and covers it; plant b: 3 s2 >= 1 and s2 >= 1.5: 4.5. Total 6.5.
    from vantel.scipy_run import solve_built

    for templates in (True, False):
        data = {"Routes": KEYED_ROUTES, "P": ["a", "b"], "k": {("a", 1.0): 2.0, ("b", 2.0): 3, ("a", 3.0): 0.5}}
        ast = OPLCompiler().parse_model(KEYED, data)
        g = SciPyCSCCodeGenerator(ast, data)
        g._use_templates = templates
        r = solve_built(g, g.build_problem())
        assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(6.5)


# ---------------------------------------------------------------- logical statements read once (plans)

PLAN_DECLS = ("range I = 1..4;\nfloat d[I] = ...;\ndvar float x[I] in 0..10;\ndvar float y[I] in -5..5;\n"
              "dvar int k[I] in 0..6;\ndvar boolean b[I];\ndvar boolean c[I];\ndvar int f[I] in 1..1;\n"
              "dvar float z[I];\ndvar int w[I] in 0..10;\n")
PLAN_DATA = "d = [1, 2.5, 4, 0];\n"


def plan_model(constraint):
    return (PLAN_DECLS + "minimize sum(i in I) (x[i] - y[i] + k[i] + b[i] + c[i]);\n"
            f"subject to {{\n  {constraint}\n}}\n")


def planned_instances(model, data):
    compiler = OPLCompiler()
    parsed = compiler.parse_data(data)
    g = SciPyCSCCodeGenerator(compiler.parse_model(model, parsed), parsed)
    try:
        g.build_problem()
    except Exception:  # the refusal is compared in full below
        pass
    return g._planned_instances


@pytest.mark.parametrize("constraint, planned", [
    ("forall(i in I) b[i] == 0 => x[i] <= 5;", 4),
    ("forall(i in 1..3) x[i] >= 7 => b[i+1] == 1;", 3),
    ("forall(i in I) b[i] == 1 => x[i] <= d[i];", 4),
    # strict: the margin; the plans add and multiply whole numbers only (exact in doubles): 2.5 + 2 is the walk's
    ("forall(i in I) b[i] == 1 => x[i] < d[i] + 2;", 4),          # 2.5 + 2 is 4.5 in doubles too
    ("forall(i in I) k[i] >= 3 => c[i] == 1;", 4),                # whole numbers: a margin of 1
    ("forall(i in I) 2 * k[i] > 2.5 * d[i] => b[i] == 1;", 4),    # whole-number scaling; 2.5 * 2.5 reads exactly
    ("forall(i in I) x[i] <= 2 || x[i] >= 7;", 4),                # two of their own: an indicator each way
    ("forall(i in I) x[i] <= 1 || x[i] >= 9 || y[i] >= 4;", 4),   # three: one indicator each
    ("forall(i in I) x[i] != y[i];", 4),                          # a comparison that must hold
    ("forall(i in I) x[i] != 3;", 4),
    ("forall(i in I) k[i] != d[i];", 4),                          # never equal at a fraction: no row
    ("forall(i in I) (d[i] > 2) => b[i] == 1;", 4),               # a ground disjunct
    ("forall(i in I) f[i] == 1 => x[i] >= 1;", 4),                # a binary its bounds fix
    ("forall(i in I) !(b[i] == 1) || x[i] >= 2;", 4),
    ("forall(i in I) (b[i] == 1 || x[i] <= 3) == true;", 4),
    ("forall(i in I) b[i] || x[i] >= 5;", 4),                     # a boolean as a disjunct
    ("forall(i in I) b[i] == 1 => c[i] == 1;", 4),                # literals alone: a clause
    ("forall(i in I) b[i] == 1 => b[i] == 1;", 4),                # b or not b: nothing
    ("forall(i in I: d[i] != 4) b[i] == 0 => x[i] <= d[i];", 3),  # a filter
    ("forall(i in I) forall(j in I: j > i) b[i] + b[j] <= 1 || x[i] <= x[j];", 6),
    ("forall(i in I) b[i] == 1 => x[i] <= d[i + 1];", 3),         # past the data on the last: the walk
    ("forall(i in I) b[i] == 1 => x[i] <= d[i - 1];", 0),         # ... on the first: the walk's error
    ("forall(i in I) b[i] == 1 => (x[i] <= 1 && y[i] >= 2);", 0),  # a conjunction: the walk
    ("forall(i in I) b[i] == (x[i] >= 5);", 4),                   # a comparison as a value: its truth column
    ("forall(i in I) b[i] != (x[i] + y[i] < d[i]);", 4),
    ("forall(i in I) (k[i] >= 2) == (x[i] <= d[i]);", 4),         # two of them: truth columns made in order
    ("forall(i in I) b[i] == 1 => c[i] == (x[i] <= 3);", 4),      # inside a disjunct
    ("forall(i in I) b[i] == (d[i] >= 2);", 0),                   # a ground truth as a value: the walk
    ("forall(i in I) (x[i] >= 2) + (x[i] <= 1) >= b[i];", 0),     # truths inside arithmetic: the walk
    ("forall(i in I) b[i] == 1 => z[i] <= 5;", 4),                # unbounded: the big-M's refusal
    ("forall(i in I) b[i] == 1 => w[i] >= 1e17;", 0),             # past 2**53: the whole threshold's refusal
])
def test_logical_plans_give_the_walks_rows_record_and_errors(constraint, planned):
    model = plan_model(constraint)
    got = program_reference.observe(model, PLAN_DATA, templates=True, with_check=True)
    want = program_reference.observe(model, PLAN_DATA, templates=False, with_check=True)
    assert got == want
    assert planned_instances(model, PLAN_DATA) == planned


@pytest.mark.parametrize("values", [
    [math.inf, 1, 2, 3],        # the first instance's value is not finite: the walk's, the others the plan's
    [1, 2, -math.inf, 4],       # a bound that can never hold: the walk writes its row
])
def test_a_loop_whose_instances_take_the_walk_and_the_plan_by_turns_is_the_walks(values):
    model = plan_model("forall(i in I) b[i] == 0 => x[i] <= d[i];")
    data = {"d": values}
    got, want = both_ways(model, data, {"d": [1, 2, 3, 4]})
    assert same(got, want)
    ast = OPLCompiler().parse_model(model, {"d": [1, 2, 3, 4]})
    checks = []
    for templates in (True, False):
        g = SciPyCSCCodeGenerator(ast, data)
        g._use_templates = templates
        try:
            g.build_problem()
            checks.append(g._check_record())
        except Exception as exc:
            checks.append(program_reference._error(exc))
        if templates:
            assert g._planned_instances == sum(1 for v in values if math.isfinite(v))
    assert same(checks[0], checks[1])


# ---------------------------------------------------------------- plans at the limits of the numbers

# Each instance of a plan reads its numbers natively where they are whole
# numbers below 2**53 (a fraction or a quotient is the walk's); the walk keeps
# every number exact, refuses a whole threshold no double holds and a margin
# doubles cannot hold, and decides a comparison from its box by the check's
# reading. e[2] = 2**53 - 1: each side holds it, their difference 2**54 - 2 a
# double holds too; m[2] = 2e11: a margin of 1e-5 is lost there; t: 200000 y <
# t[i] over y in 0..4 is always true at 800001, open at 400000 and 800000,
# never at -1; v's bounds -2.5..3.5 are -2..3 once whole.
LIMIT_DECLS = ("range I = 1..4;\nfloat t[I] = ...;\nint e[I] = ...;\nfloat m[I] = ...;\n"
               "int N = 9007199254740993;\ndvar float x[I] in 0..10;\ndvar float y[I] in 0..4;\n"
               "dvar float u[I] in 0..1e12;\ndvar int w[I] in 0..10;\ndvar int v[I] in -2.5..3.5;\n"
               "dvar int W[I] in 0..9007199254740992;\ndvar boolean b[I];\n")
LIMIT_DATA = ("t = [800001, 400000, 800000, -1];\ne = [1, 9007199254740991, 3, 4];\n"
              "m = [1e11, 2e11, 1e11, 1e11];\n")
PAST = "past 2**53"
MARGIN = "cannot hold its strict side apart"


@pytest.mark.parametrize("constraint, planned, refused", [
    # whole thresholds from the exact integer: a number node past 2**53 is the walk's
    # (w's box, 0..10, never reaches this side: its box decides it before any refusal)
    ("b[i] == 1 => w[i] <= 9007199254740995;", 0, None),
    # W's box (0..2**53) decides these exactly: never, always
    ("b[i] == 1 => W[i] >= 9007199254740993;", 0, None),
    ("b[i] == 1 => W[i] < 9007199254740993;", 0, None),
    # W + w reaches 2**53 + 10: open, and the whole side no double holds (2**53 + 3 for both: the strict
    # side read as its own next whole number below 2**53 + 4)
    ("b[i] == 1 => W[i] + w[i] >= 9007199254740995;", 0, PAST),
    ("b[i] == 1 => W[i] + w[i] < 9007199254740996;", 0, PAST),
    ("b[i] == 1 => w[i] + N <= N + i;", 0, None),               # exactly w[i] <= i
    ("b[i] == 1 => w[i] + e[i] <= e[i] + 3;", 3, None),         # e[2] + 3 passes 2**53: that instance the walk's
    ("b[i] == 1 => w[i] - e[i] <= e[i];", 4, None),             # w <= 2**54 - 2, held by a double: always
    # a continuous row's side is its double: x <= 2**54 - 9 and y <= 2**53 + 1 hold on their boxes
    ("b[i] == 1 => x[i] - e[i] <= e[i] - 7;", 4, None),
    ("b[i] == 1 => y[i] <= N;", 0, None),
    # margins doubles cannot hold: the first instance planned, the second refused
    ("b[i] == 1 => u[i] < m[i];", 1, MARGIN),
    ("b[i] == 1 => u[i] != m[i];", 1, MARGIN),
    ("b[i] == (u[i] <= m[i]);", 1, MARGIN),                     # a truth value writes the negation too
    # a comparison decided by its box, wherever it stands
    ("b[i] == 1 => 200000*y[i] < t[i];", 4, None),
    ("b[i] == (200000*y[i] < t[i]);", 4, None),
    ("(200000*y[i] < t[i]) == true;", 4, None),
    ("b[i] == 1 || 200000*y[i] >= t[i];", 4, None),
    # 10.0001 and -70.0001 never met over 0..10, x <= 9.99999 at 10; a quotient: the walk's
    ("x[i] != t[i] / 10000 - 70;", 0, None),
    # integer bounds rounded inward: v in -2..3
    ("b[i] == 1 => v[i] <= -3;", 4, None),
    ("b[i] == 1 => v[i] >= i - 1.5;", 4, None),                 # a fraction its doubles read exactly
    ("v[i] >= 3 || b[i] == 1;", 4, None),
])
def test_logical_plans_at_the_limits_of_the_numbers_give_the_walks_rows_record_and_errors(
        constraint, planned, refused):
    model = (LIMIT_DECLS + "maximize sum(i in I) (x[i] + y[i] + w[i] + v[i] - b[i]);\n"
             f"subject to {{\n  forall(i in I) c: {constraint}\n}}\n")
    got = program_reference.observe(model, LIMIT_DATA, templates=True, with_check=True)
    want = program_reference.observe(model, LIMIT_DATA, templates=False, with_check=True)
    assert got == want
    assert planned_instances(model, LIMIT_DATA) == planned
    if refused is None:
        assert "text" in want and "check_record" in want, want
    else:
        message = want["record_error"]["message"]
        assert "'c'" in message and refused in message, message


# Per i, b2[i] = 1 would need v[i] <= -3 below v's whole lower bound -2: b2 = 0, v = 3 (not 3.5).
# 200000 y < t[i] is the row 2 y < t[i] / 100000 scaled, held by the margin 1e-5 there: y = 4 at
# t = 800001 (the box decides it), (4 - 1e-5) / 2 = 1.999995 at 400000, 3.999995 at 800000, and
# no y at -1, where b = 1 (cost 3) frees y = 4. 4 + 1.999995 + 3.999995 + 4 + 4 * 3 - 3 = 22.99999.
LIMITS_SOLVED = """range I = 1..4;
float t[I] = [800001, 400000, 800000, -1];
dvar float y[I] in 0..4;
dvar int v[I] in -2.5..3.5;
dvar boolean b[I];
dvar boolean b2[I];
maximize sum(i in I) (y[i] + v[i] - 3*b[i] + b2[i]);
subject to {
  forall(i in I) c1: b[i] == 0 => 200000*y[i] < t[i];
  forall(i in I) c2: b2[i] == 1 => v[i] <= -3;
}
"""


def _solved_counting_plans(model, templates, planned):
    """The model solved with its loop templates on or off, after checking how many instances went
    through a logical plan."""
    from vantel.scipy_run import solve_built

    ast, _, data = OPLCompiler().compile_model(model)
    g = SciPyCSCCodeGenerator(ast, data)
    g._use_templates = templates
    result = solve_built(g, g.build_problem())
    assert g._planned_instances == planned
    return result


@pytest.mark.parametrize("templates, planned", [(True, 8), (False, 0)], ids=["plan", "walk"])
def test_a_plan_at_the_limits_reaches_the_optimum_derived_by_hand(templates, planned, capsys):
    result = _solved_counting_plans(LIMITS_SOLVED, templates, planned)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == pytest.approx(22.99999, abs=1e-9)
    assert [result["solution"][f"y_{i}"] for i in range(1, 5)] == pytest.approx([4, 1.999995, 3.999995, 4], abs=1e-9)
    assert [result["solution"][f"v_{i}"] for i in range(1, 5)] == [3, 3, 3, 3]


def test_a_plan_over_a_variable_without_a_whole_value_is_infeasible_as_the_walk_says(capsys):
    # v in 0.5..0.7 holds no whole value: rounded inward its bounds cross (1 and 0)
    model = ("range I = 1..3;\ndvar int v[I] in 0.5..0.7;\ndvar boolean b[I];\ndvar float x[I] in 0..10;\n"
             "maximize sum(i in I) (x[i] + b[i]);\nsubject to {\n"
             "  forall(i in I) c: b[i] == 1 => v[i] >= 1 || x[i] <= 2;\n}\n")
    assert (program_reference.observe(model, None, templates=True, with_check=True)
            == program_reference.observe(model, None, templates=False, with_check=True))
    for templates, planned in ((True, 3), (False, 0)):
        result = _solved_counting_plans(model, templates, planned)
        assert result["status"] == "INFEASIBLE", result
        assert "The integer variable 'v' (line 2) has no whole value between its bounds" in result["message"]


# ---------------------------------------------------------------- sums past 2**32

# A sum that reaches 2**32 is the double nearest the decimals written, which the doubles' sum may round past
# (273667667104.09 + 2147483648 is 275815150752.09, the doubles sum to 275815150752.08997): the templates hand
# such an instance to the general path, and the rows agree. s[2] sums as its doubles do; s[3] is whole.
@pytest.mark.parametrize("constraint", [
    "forall(i in I) 0.01*x[i] - 2147483648 <= s[i];",          # the two sides' constants
    "forall(i in I) 0.01*x[i] <= s[i] + 2147483648;",          # a side's own sum
    "forall(i in I) 0.01*x[i] <= s[i] + 2147483647 + 1;",      # a chain of them
    "forall(i in I) b[i] == 1 => 0.01*x[i] - 2147483648 <= s[i];",
    "forall(i in I) (0.01*x[i] - 2147483648 <= s[i]) + b[i] >= 1;",
])
def test_sums_past_2_32_agree_with_the_general_path(constraint):
    model = ("range I = 1..3;\nfloat s[I] = ...;\ndvar int x[I] in 27581515075207..27581515075210;\n"
             f"dvar boolean b[I];\nminimize sum(i in I) b[i];\nsubject to {{\n  {constraint}\n}}\n")
    templated, general = both_ways(model, {"s": {1: 273667667104.09, 2: 273667667104.5, 3: 273667667104.0}})
    assert "error" not in templated, templated
    assert same(templated, general)
