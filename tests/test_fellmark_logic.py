"""vantel.fellmark, logical forms: the names read back from the gurobipy model,
the shape of the rows (big-M only where it is exact, indicators otherwise),
the bound harvest and the static intervals. The optima of logical models are
checked over both back ends in test_e2e_backends.py."""
import contextlib
import copy
import io

import pytest

from vantel.fellmark import GurobiCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError


def parse(model, data=None):
    return OPLCompiler().parse_model(model, data)


def program(model, data=None):
    return OPLCompiler().compile_model(model, data, solver="gurobi")[1]


def run(text):
    """Runs a program; its namespace (the gurobipy model under 'model')."""
    pytest.importorskip("gurobipy")
    ns = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    return ns


# ------------------------------------------------------------ names

NAMED = """dvar int x[1..3] in 0..5;
dvar boolean b;
dvar int _t1 in 0..4;
maximize sum(i in 1..3) x[i] + _t1;
subject to {
  forall(i in 1..2) cap: x[i] <= 3;
  lim: b => x[3] >= 2;
  diff: x[1] != x[2];
  atleast: sum(i in 1..3) (x[i] >= 2) >= 2;
  either: x[3] <= 1 || b == 0;
  forall(i in 1..3) x[i] == 4 => _t1 <= i;
  pair: (x[1] >= 3) == (x[2] >= 3);
}
"""


def test_constraint_names_users_wrote_are_in_the_model():
    ns = run(program(NAMED))
    model = ns["model"]
    linear = {c.ConstrName for c in model.getConstrs()}
    general = {c.GenConstrName for c in model.getGenConstrs()}
    assert {"cap[1]", "cap[2]", "diff", "atleast", "either", "pair"} <= linear
    # an implication switched by a boolean is one constraint of its name: over x[3] in 0..5 a big-M row
    assert "lim" in linear and not general
    assert ns["results_container"]["gurobi_output"]["status"] == "OPTIMAL"


def test_auxiliary_variables_have_names_of_their_own():
    ns = run(program(NAMED))
    names = [v.VarName for v in ns["model"].getVars()]
    assert len(names) == len(set(names))
    user = {"b", "_t1"} | {f"x[{i}]" for i in (1, 2, 3)}
    # every other variable is an auxiliary named apart from the model's names,
    # one per pass of its loop, its suffix before the loop values (cap narrows x[1] and x[2] to 0..3, so
    # x[i] == 4 is decided for them, as the lowering decides it: x[3] alone gets its binaries)
    aux = [n for n in names if n not in user]
    assert aux and all(n.startswith("_") and not n.startswith("_t1") for n in aux)
    assert any(n.endswith("_p[3]") for n in aux) and not any(n.endswith("_p[2]") for n in aux)
    # x[1] = x[2] is refused by diff; x = (5, 4, 5) or the like, and _t1 keeps its own value
    solution = ns["results_container"]["gurobi_output"]["solution"]
    assert set(user) <= set(solution)


# ------------------------------------------------------------ program shape

def test_linear_models_get_no_logical_helpers_and_logical_ones_get_them_once():
    linear = program("dvar float x in 0..5;\nmaximize x;\nsubject to {\n  x <= 3;\n}\n")
    assert "_vantel_truth" not in linear and "_vantel_polish" not in linear and "_vantel_when" not in linear
    # over integers the polish is there for a point that breaks a whole row by a unit, the logic is not
    whole = program("dvar int x in 0..5;\nmaximize x;\nsubject to {\n  x <= 3;\n}\n")
    assert "_vantel_truth" not in whole and "_vantel_when" not in whole
    assert "_vantel_whole_broken(model)" in whole and whole.count("def _vantel_polish(") == 1
    text = program(NAMED)
    assert text.count("def _vantel_truth(") == 1
    assert text.index("def _vantel_truth(") < text.index("_vantel_objective_set((gp.quicksum(")
    compile(text, "<program>", "exec")


def test_the_callers_tree_is_left_as_it_was():
    ast = parse(NAMED)
    before = copy.deepcopy(ast)
    GurobiCodeGenerator(ast).generate_code()
    assert ast == before


def line_with(text, needle):
    found = [ln.strip() for ln in text.split("\n") if needle in ln]
    assert found, needle
    return found[0]


def rows_with(model, var_prefix, skip="b"):
    """The linear rows that read a variable named with this prefix (and not
    the variable `skip`), as text ('x + 8 _t1 <= 10'), and the number of
    general constraints."""
    out = set()
    for r in model.getConstrs():
        e = model.getRow(r)
        names = [e.getVar(i).VarName for i in range(e.size())]
        if not any(n.startswith(var_prefix) for n in names) or skip in names:
            continue
        terms = ""
        for i, n in enumerate(names):
            c = e.getCoeff(i)
            sign = " - " if c < 0 else " + "
            mag = "" if abs(c) == 1 else f"{abs(c):g} "
            terms += (("-" if c < 0 else "") if not terms else sign) + mag + n
        out.add(f"{terms} {dict(zip('<>=', ('<=', '>=', '==')))[r.Sense]} {r.RHS:g}")
    return out, model.NumGenConstrs


# A row is a big-M row where the program reads a whole form and the declared
# box of its columns gives an M up to 1e4; that M is exact: the distance from
# the row's threshold to the far end of the box. Continuous rows, open ends
# and wide ranges are indicator constraints. Rows are "a.x <= side".
@pytest.mark.parametrize("decls,constraint,rows,general", [
    # x >= 0 always holds over [0, 10]: decided from the box as solve's lowering decides it, no row
    ("dvar int x in 0..10;", "b == (x >= 0);", set(), 0),
    # x < 3 is x <= 2 (M 10 - 2); its negation x >= 3 (M 3 - 0)
    ("dvar int x in 0..10;", "b == (x < 3);", {"x + 8 _t1 <= 10", "-x - 3 _t1 <= -3"}, 0),
    # 2x - y over x in 0..10 and y bounded by top-level rows only: they narrow y's box to 0..5, as the
    # lowering narrows it, so the same big-M rows as over y in 0..5 declared
    ("dvar int x in 0..10;\ndvar int y;", "y <= 5;\n  y >= 0;\n  b == (2*x - y >= 1);",
     {"-2 x + y + 6 _t1 <= 5", "2 x - y - 20 _t1 <= 0"}, 0),
    # ... and over y in 0..5 declared: 2x - y in [-5, 20]
    ("dvar int x in 0..10;\ndvar int y in 0..5;", "b == (2*x - y >= 1);",
     {"-2 x + y + 6 _t1 <= 5", "2 x - y - 20 _t1 <= 0"}, 0),
    # a fractional threshold of a whole expression: x >= 3 and x <= 2
    ("dvar int x in 0..10;", "b == (x > 2.5);", {"-x + 3 _t1 <= 0", "x - 8 _t1 <= 2"}, 0),
    # fractional coefficients over whole variables: 0.5 x >= 1.5 is x >= 3
    ("dvar int x in 0..10;", "b == (0.5*x >= 1.5);", {"-x + 3 _t1 <= 0", "x - 8 _t1 <= 2"}, 0),
    # and 0.000001 x >= 0.000003 too, exactly
    ("dvar int x in 0..10;", "b == (0.000001*x >= 0.000003);", {"-x + 3 _t1 <= 0", "x - 8 _t1 <= 2"}, 0),
    # x != 4 over [0, 10]: x >= 5 or x <= 3
    ("dvar int x in 0..10;", "x != 4;", {"_ne1_p + _ne1_q == 1", "-x + 5 _ne1_p <= 0", "x + 7 _ne1_q <= 10"}, 0),
    ("dvar float x in 0..10;", "b == (x >= 3);", set(), 2),
    ("dvar int x;", "b == (x >= 3);", set(), 2),
    # the side toward 0 is a big-M row, the side toward 50000 an indicator
    ("dvar int x in 0..50000;", "b == (x >= 3);", {"-x + 3 _t1 <= 0"}, 1),
])
def test_big_m_only_where_it_is_exact(decls, constraint, rows, general):
    text = program(f"{decls}\ndvar boolean b;\nmaximize b;\nsubject to {{\n  {constraint}\n}}\n")
    prefix = "_ne" if "!=" in constraint else "_t"
    assert rows_with(run(text)["model"], prefix) == (rows, general)


@pytest.mark.parametrize("constraint,row", [
    # a boolean switch: the comparison forced while the literal holds (an indicator)
    ("b == 1 => x <= 3;", "_vantel_imply(b, x - (3), '<=', None, None, None, 'c0', 8)"),
    ("b == 0 => x < 3;", "_vantel_imply((1 - b), x - (3), '<', None, None, None, 'c0', 8)"),
    ("!b => w > 2;", "_vantel_imply((1 - b), w - (2), '>', None, None, None, 'c0', 8)"),
    # the contrapositive of a comparison that sets a boolean
    ("x >= 5 => b == 1;", "_vantel_imply((1 - b), x - (5), '<', None, None, None, 'c0', 8)"),
    ("w > 5 => b == 0;", "_vantel_imply(b, w - (5), '<=', None, None, None, 'c0', 8)"),
    # conditions compared with literals, and booleans that differ
    ("(x >= 3) == true;", "model.addConstr(x >= 3, name='c0')"),
    ("(x >= 3) == false;", "_vantel_require(x - (3), '<', -3.0, 7.0, None, 'c0', 8)"),
    ("b != c;", "model.addConstr(b + c == 1, name='c0')"),
    # a right side from the data is moved left, never read as 0 or 1
    # the antecedent's truth need only be 1 where it holds (its off-side alone, 2)
    ("b == p => x <= 3;", "_vantel_imply(_vantel_truth(b - (_vantel_q(p)), '==', -1.0, 0.0, '_t1', 2, line=8), x - (3), '<=', "
     "None, None, '_i2', 'c0', 8)"),
    # a condition on data is decided when the program runs
    ("p == 0 => x <= 3;", "if (p == 0):"),
])
def test_statement_forms(constraint, row):
    text = program("int p = 1;\ndvar int x in 0..10;\ndvar float w in 0..10;\ndvar boolean b;\ndvar boolean c;\n"
                   f"maximize x;\nsubject to {{\n  {constraint}\n}}\n")
    assert row in [ln.strip() for ln in text.split("\n")]


# A boolean switch is one constraint and no variable of its own: a big-M row over a whole comparison whose box
# gives a small M (x in 0..10), an indicator over a continuous one.
@pytest.mark.parametrize("constraint,general,row", [
    ("b == 1 => x <= 3;", 0, "x + 7 b <= 10"),
    ("!b => w > 2;", 1, None),
    ("x >= 5 => b == 1;", 0, "x - 6 b <= 4"),    # its contrapositive: x <= 4 unless b
])
def test_a_boolean_switch_is_one_constraint(constraint, general, row):
    text = program("dvar int x in 0..10;\ndvar float w in 0..10;\ndvar boolean b;\n"
                   f"maximize x;\nsubject to {{\n  {constraint}\n}}\n")
    model = run(text)["model"]
    assert model.NumGenConstrs == general and model.NumConstrs == 1 - general and model.NumVars == 3
    if row:
        assert rows_with(model, "x", skip=None) == ({row}, 0)


def test_a_row_that_always_holds_leaves_a_valid_loop():
    # x[i] != 2.5 holds for whole x: no row, and the loop still compiles and runs
    ns = run(program("dvar int x[1..2] in 0..3;\nmaximize sum(i in 1..2) x[i];\n"
                     "subject to {\n  forall(i in 1..2) x[i] != 2.5;\n}\n"))
    assert ns["results_container"]["gurobi_output"]["objective_value"] == pytest.approx(6)


# ------------------------------------------------------------ harvest and intervals

def bounds(model, node_of, data=None):
    ast = parse(model, data)
    g = GurobiCodeGenerator(ast, data)
    g._collect_variable_bounds(ast["constraints"])
    return g._linear_bounds_safe(node_of(ast))


def ix(name, *idx):
    return {"type": "indexed_name", "name": name,
            "dimensions": [{"type": "number_literal_index", "value": i} for i in idx]}


def nm(name):
    return {"type": "name", "value": name}


def objective(ast):
    return ast["objective"]["expression"]


@pytest.mark.parametrize("model,node,expected", [
    # declared types and bounds (a declared range meets the type's own domain)
    ("dvar boolean b;\nminimize b;", lambda a: nm("b"), (0.0, 1.0)),
    ("dvar int+ v in -3..4;\nminimize v;", lambda a: nm("v"), (0.0, 4.0)),
    ("dvar boolean b in -2..5;\nminimize b;", lambda a: nm("b"), (0.0, 1.0)),
    ("dvar float w;\nminimize w;", lambda a: nm("w"), (None, None)),
    ("dvar boolean b;\nminimize b + 5;", objective, (5.0, 6.0)),
    ("dvar float w in 1..4;\nminimize -2 * w;", objective, (-8.0, -2.0)),
    ("dvar float w in 1..4;\nminimize w / 2;", objective, (0.5, 2.0)),
    # data coefficients: their hull
    ("float c[1..2] = [1, 5];\ndvar int x[1..2] in 0..10;\nminimize sum(i in 1..2) c[i] * x[i];", objective,
     (0.0, 100.0)),
    # a filtered sum may keep no term at all: 0 is in
    ("dvar int x[1..3] in 1..5;\nminimize sum(i in 1..3: i != 2) x[i];", objective, (0.0, 15.0)),
    ("dvar int x[1..3] in 1..5;\nminimize sum(i in 1..3) x[i];", objective, (3.0, 15.0)),
    ("dvar int x[1..3] in 1..5;\nminimize sum(i in 3..1) x[i];", objective, (0.0, 0.0)),
    # the loop variable's own values
    ("dvar int x[1..3] in 0..5;\nminimize sum(i in 1..3) (x[i] - i);", objective, (-9.0, 12.0)),
    # counts of comparisons
    ("dvar int x[1..3] in 0..5;\nminimize sum(i in 1..3) (x[i] >= 2);", objective, (0.0, 3.0)),
    # harvested: simple top-level bounds, the loosest of several
    ("dvar float w;\nminimize w;\nsubject to {\n  w <= 10;\n  w <= 7;\n  3 <= w;\n}", lambda a: nm("w"),
     (3.0, 10.0)),
    ("dvar float w;\nminimize w;\nsubject to {\n  w == 4;\n}", lambda a: nm("w"), (4.0, 4.0)),
    # strict sides, implications and disjunctions bound nothing
    ("dvar float w;\ndvar boolean b;\nminimize w;\nsubject to {\n  w < 5;\n  b => w <= 1;\n  w <= 2 || w >= 9;\n}",
     lambda a: nm("w"), (None, None)),
])
def test_linear_bounds(model, node, expected):
    assert bounds(model, node) == expected


ELEMENTS = "dvar int+ x[1..3];\nminimize sum(i in 1..3) x[i];\nsubject to {{\n  {}\n}}"


@pytest.mark.parametrize("constraints,upper", [
    # one element bounds that element only
    ("x[1] <= 5;", (5.0, None, None)),
    # a loop over the whole declared domain bounds every element; both bounds hold
    ("forall(i in 1..3) x[i] <= 6;\n  x[2] <= 4;", (6.0, 4.0, 6.0)),
    # a filter or a smaller domain leaves elements out: no bound for the unreached ones
    ("forall(i in 1..3: i != 2) x[i] <= 4;", (None, None, None)),
    ("forall(i in 1..2) x[i] <= 4;", (None, None, None)),
    # a bound on one element inside a loop is written only when the loop runs
    ("forall(i in 1..3) x[2] <= 4;", (None, None, None)),
])
def test_harvested_bounds_cover_only_what_they_prove(constraints, upper):
    got = tuple(bounds(ELEMENTS.format(constraints), lambda a, i=i: ix("x", i))[1] for i in (1, 2, 3))
    assert got == upper


def test_a_bound_from_one_element_never_sizes_another():
    # x[1] <= 5 must not shrink the M of x[2] >= 50 (x[2] up to 100)
    text = program("dvar int x[1..2] in 0..100;\ndvar boolean b;\nmaximize x[2] + b;\n"
                   "subject to {\n  x[1] <= 5;\n  b == (x[2] >= 50);\n}\n")
    assert "_vantel_truth(x[2] - (50), '>=', -50.0, 50.0, '_t1', line=6)" in text
    assert run(text)["results_container"]["gurobi_output"]["objective_value"] == pytest.approx(101)


HARVEST_DECLS = "dvar float x;\ndvar float y;\ndvar boolean b;\ndvar float z[1..3];\ndvar float w[1..3][1..2];\nminimize 0;\n"


def harvested(g):
    return g._collected_lbs, g._collected_ubs


def harvest_of(constraints):
    ast = parse(HARVEST_DECLS + "subject to {\n" + "".join(f"  {c}\n" for c in constraints) + "}\n")
    g = GurobiCodeGenerator(ast)
    g._collect_variable_bounds(ast["constraints"])
    return harvested(g)


@pytest.mark.parametrize("constraints,lbs,ubs", [
    # several bounds keep the loosest of each side
    (["x >= 2;", "x >= 5;"], {"x": 2.0}, {}),
    (["x <= 10;", "x <= 7;"], {}, {"x": 10.0}),
    # an equality bounds both sides, widening what is there
    (["x == 4;"], {"x": 4.0}, {"x": 4.0}),
    (["x >= 2;", "x == 4;", "x <= 6;"], {"x": 2.0}, {"x": 6.0}),
    (["x >= 5;", "x == 4;", "x <= 3;"], {"x": 4.0}, {"x": 4.0}),
    # the variable on the right: the operator turned around
    (["5 >= x;"], {}, {"x": 5.0}),
    (["3 <= x;"], {"x": 3.0}, {}),
    (["4 == x;"], {"x": 4.0}, {"x": 4.0}),
    # strict sides, '!=', expressions, two variables, two numbers: nothing
    (["x > 5;", "x < 5;", "x != 5;"], {}, {}),
    (["2 * x >= 4;", "x >= y;", "3 >= 1;"], {}, {}),
    # every element of an indexed variable shares its name's entry
    (["forall(i in 1..3) z[i] >= 0;"], {"z": 0.0}, {}),
    (["forall(i in 1..3) z[i] >= 0;", "forall(j in 1..3) z[j] >= -1;"], {"z": -1.0}, {}),
    # a forall nested in a forall is searched; an implication's consequent is not
    (["forall(i in 1..3) forall(j in 1..2) w[i][j] <= 8;"], {}, {"w": 8.0}),
    (["b == 1 => x <= 3;"], {}, {}),
    ([], {}, {}),
])
def test_the_harvest_keeps_the_loosest_simple_bound(constraints, lbs, ubs):
    assert harvest_of(constraints) == (lbs, ubs)


def bound_node(value, op=">="):
    return {"type": "constraint", "op": op, "left": nm("x"), "right": value}


@pytest.mark.parametrize("value,lbs", [
    # a number given as text is read as one
    ({"type": "number", "value": "7"}, {"x": 7.0}),
    ({"type": "number", "value": " -2.5 "}, {"x": -2.5}),
    # text that is no number, no value, a number too large for a float: nothing, and no error
    ({"type": "number", "value": "seven"}, {}),
    ({"type": "number", "value": "nan"}, {}),
    ({"type": "number"}, {}),
    ({"type": "number", "value": 10 ** 400}, {}),
])
def test_a_bound_read_from_the_number_as_given(value, lbs):
    g = GurobiCodeGenerator(parse(HARVEST_DECLS))
    g._collect_variable_bounds([bound_node(value)])
    assert harvested(g) == (lbs, {})


def test_a_second_harvest_widens_the_first():
    g = GurobiCodeGenerator(parse(HARVEST_DECLS))
    g._collect_variable_bounds([bound_node(num(2)), bound_node(num(8), "<=")])
    g._collect_variable_bounds([])
    assert harvested(g) == ({"x": 2.0}, {"x": 8.0})
    # looser bounds widen the entries, tighter ones leave them, new names are added
    g._collect_variable_bounds((bound_node(num(1)), bound_node(num(5), "<="),
                                {"type": "constraint", "op": "<=", "left": nm("y"), "right": num(3)}))
    assert harvested(g) == ({"x": 1.0}, {"x": 8.0, "y": 3.0})


def test_a_forall_without_iterators_is_walked():
    g = GurobiCodeGenerator(parse(HARVEST_DECLS))
    g._collect_variable_bounds([{"type": "forall_constraint", "constraint": bound_node(num(3))},
                                {"type": "forall_constraint", "constraints": [bound_node(num(9), "<=")]}])
    assert harvested(g) == ({"x": 3.0}, {"x": 9.0})
    with pytest.raises(TypeError):
        g._collect_variable_bounds(5)


# ------------------------------------------------------------ tuple fields

def strip_sem_types(node):
    if isinstance(node, dict):
        return {k: strip_sem_types(v) for k, v in node.items() if k != "sem_type"}
    if isinstance(node, list):
        return [strip_sem_types(v) for v in node]
    return node


def test_a_field_of_a_loop_variable_is_read_by_the_type_of_its_set():
    # P (first) and Q hold tuples of different types; the loop runs over Q,
    # whose field b comes first: q.b is 2, then 5
    model = ('tuple T { string a; int b; }\ntuple U { int b; string a; }\n{T} P = ...;\n{U} Q = ...;\n'
             'dvar float+ x[Q];\nminimize sum(q in Q) x[q];\nsubject to {\n  forall(q in Q) x[q] >= q.b;\n}\n')
    data = 'P = {<"p", 9>};\nQ = {<2, "u">, <5, "v">};\n'
    c = OPLCompiler()
    parsed = c.parse_data(data)
    ast = strip_sem_types(c.parse_model(model, parsed))
    ns = run(GurobiCodeGenerator(ast, parsed).generate_code())
    assert ns["results_container"]["gurobi_output"]["objective_value"] == pytest.approx(7)


# ------------------------------------------------------------ errors

def num(v):
    return {"type": "number", "value": v}


def test_a_side_that_is_no_condition_is_a_clear_error():
    # a tree that reaches the generator with a number as an antecedent
    ast = parse("dvar int x in 0..5;\nmaximize x;\nsubject to {\n  x >= 1 => x <= 3;\n}\n")
    ast["constraints"][0]["antecedent"] = {"type": "and", "left": num(3), "right": ast["constraints"][0]["consequent"]}
    with pytest.raises(SemanticError, match="needs conditions"):
        GurobiCodeGenerator(ast).generate_code()


# A coefficient or side of NaN or an infinity (data a .dat file cannot give, handed to the generator) is refused
# naming the constraint, wherever it stands: it was read as a decimal ("Invalid literal for Fraction: 'nan'",
# said as a failed read of the data).
@pytest.mark.parametrize("value", [float("nan"), float("inf")], ids=["nan", "inf"])
@pytest.mark.parametrize("constraint", [
    "x >= p => x <= 2;", "b == (x * p >= 1);", "x != p;", "c: x * p <= 1;", "c: x + p <= 3;", "c: w * p + x >= 1;",
    "b == (w * p >= 1);", "c: x / p <= 1;", "c: b => x * p <= 1;",
])
def test_data_that_is_not_a_number_is_a_clear_error(constraint, value):
    pytest.importorskip("gurobipy")
    if value == float("inf") and constraint in ("x >= p => x <= 2;", "x != p;", "c: x + p <= 3;"):
        pytest.skip("an infinite side is no bound, not an error (tests/test_domains_and_infinity.py)")
    from vantel.gurobi_run import run_gurobi_program

    ast = parse("float p = ...;\ndvar int x in 0..5;\ndvar float w in 0..5;\ndvar boolean b;\nmaximize x;\n"
                f"subject to {{\n  {constraint}\n}}\n")
    code = GurobiCodeGenerator(ast, {"p": value}).generate_code()
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(SemanticError, match="not a (finite )?number") as exc:
        run_gurobi_program(code)
    if constraint.startswith("c:"):
        assert "The constraint 'c' (line 7 of the model)" in str(exc.value)
