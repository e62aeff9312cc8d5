"""Logical constraints through vantel.solve with SciPy's HiGHS.

OPL text in, the optimum out, compared with the optimum found by enumerating
every integer point of the model in plain Python (the model's logic written a
second time as Python predicates), never with anything the lowering computes.
The enumerated cases both back ends solve are in tests/logic_cases.py (run by
test_e2e_backends.py); here: the forms, random models, big-M and the tree
shapes particular to the SciPy lowering.
"""
import logging
import random

import pytest

from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError
from logic_cases import cases_named
from solving import enumerate_optimum, logical_model, rng, solve_text


def check_optimum(result, expected):
    if expected is None:
        assert result["status"] == "INFEASIBLE", result
    else:
        assert result["status"] == "OPTIMAL", result.get("message")
        assert result["objective_value"] == pytest.approx(expected, abs=1e-6)


model_text = logical_model
r = rng
B = r(0, 1)

# each form the back end used to refuse by name, under two objectives that make it bind
FORMS = [
    ("x >= 1 => y >= 1;", lambda v: v["x"] < 1 or v["y"] >= 1),
    ("x != y;", lambda v: v["x"] != v["y"]),
    ("(x >= 1) || (y >= 1);", lambda v: v["x"] >= 1 or v["y"] >= 1),
    ("!(x >= 1);", lambda v: not v["x"] >= 1),
    ("sum(i in 1..3) (b[i] == 1) >= 2;", lambda v: v["b1"] + v["b2"] + v["b3"] >= 2),
    ("b[1] == (x >= 2);", lambda v: v["b1"] == (v["x"] >= 2)),
    ("x + (y >= 1) <= 3;", lambda v: v["x"] + (v["y"] >= 1) <= 3),
]
FORM_OBJECTIVES = [
    ("maximize", "3*x - 2*y - b[1] - b[2] - b[3]", lambda v: 3 * v["x"] - 2 * v["y"] - v["b1"] - v["b2"] - v["b3"]),
    ("minimize", "x + y - 2*b[1] + b[2] + b[3]", lambda v: v["x"] + v["y"] - 2 * v["b1"] + v["b2"] + v["b3"]),
]


@pytest.mark.parametrize("sense, objective, pyobj", FORM_OBJECTIVES, ids=["max", "min"])
@pytest.mark.parametrize("constraint, pred", FORMS, ids=[f[0] for f in FORMS])
def test_each_logical_form_solves(tmp_path, constraint, pred, sense, objective, pyobj):
    decls = "dvar int x in 0..5;\ndvar int y in 0..5;\ndvar boolean b[1..3];"
    domains = {"x": r(0, 5), "y": r(0, 5), "b1": B, "b2": B, "b3": B}
    expected = enumerate_optimum(domains, [pred], pyobj, sense)
    check_optimum(solve_text(tmp_path, model_text(decls, sense, objective, [constraint])), expected)


# ---------------------------------------------------------------- random models

OPS = {"<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b, "==": lambda a, b: a == b,
       "!=": lambda a, b: a != b, "<": lambda a, b: a < b, ">": lambda a, b: a > b}
RANDOM_VARS = {"x": r(-2, 3), "y": r(0, 3), "b": B, "c": B}


def random_linear(rnd):
    terms = [(rnd.choice([1, 2, -1, 3]), v) for v in rnd.sample(["x", "y", "b"], rnd.randint(1, 2))]
    const = rnd.choice([0, 1, -1, 2])
    text = " + ".join(f"{k}*{v}" for k, v in terms) + (f" + {const}" if const else "")
    return text, lambda v: sum(k * v[n] for k, n in terms) + const


def random_formula(rnd, depth):
    if depth <= 0 or rnd.random() < 0.3:
        if rnd.random() < 0.2:
            n = rnd.choice(["b", "c"])
            return n, lambda v: v[n] == 1
        lt, lf = random_linear(rnd)
        op, k = rnd.choice(list(OPS)), rnd.choice([0, 1, 2, 3, -1, 1.5])
        return f"({lt} {op} {k})", lambda v: OPS[op](lf(v), k)
    kind = rnd.choice(["and", "or", "not", "implies", "eq", "ne"])
    a, af = random_formula(rnd, depth - 1)
    if kind == "not":
        return f"!({a})", lambda v: not af(v)
    b, bf = random_formula(rnd, depth - 1)
    text = {"and": f"({a} && {b})", "or": f"({a} || {b})", "implies": f"({a} => {b})",
            "eq": f"(({a}) == ({b}))", "ne": f"(({a}) != ({b}))"}[kind]
    fn = {"and": lambda v: af(v) and bf(v), "or": lambda v: af(v) or bf(v),
          "implies": lambda v: (not af(v)) or bf(v), "eq": lambda v: af(v) == bf(v),
          "ne": lambda v: af(v) != bf(v)}[kind]
    return text, fn


def random_statement(rnd):
    f, ff = random_formula(rnd, 2)
    pick = rnd.random()
    if pick < 0.6:
        return f + ";", ff
    if pick < 0.8:
        lit = rnd.choice(["true", "false", "1", "0"])
        return f"({f}) == {lit};", lambda v: ff(v) == (lit in ("true", "1"))
    g, gf = random_formula(rnd, 1)
    op, k = rnd.choice(list(OPS)), rnd.choice([1, 1.5, 2])
    return f"({f}) + ({g}) {op} {k};", lambda v: OPS[op](int(ff(v)) + int(gf(v)), k)


@pytest.mark.parametrize("seed", range(40))
def test_random_logical_models_match_enumeration(tmp_path, seed):
    rnd = random.Random(seed)
    stmts = [random_statement(rnd) for _ in range(rnd.randint(1, 3))]
    coefs = {n: rnd.choice([-3, -2, -1, 1, 2, 3]) for n in RANDOM_VARS}
    objective = " + ".join(f"{k}*{n}" for n, k in coefs.items())
    value_part = None
    if rnd.random() < 0.3:
        value_part = random_formula(rnd, 1)
        objective += f" + 4*({value_part[0]})"
    sense = rnd.choice(["minimize", "maximize"])

    def pyobj(v):
        total = sum(k * v[n] for n, k in coefs.items())
        return total + (4 * int(value_part[1](v)) if value_part else 0)

    decls = "dvar int x in -2..3;\ndvar int y in 0..3;\ndvar boolean b;\ndvar boolean c;"
    text = model_text(decls, sense, objective, [s for s, _ in stmts])
    expected = enumerate_optimum(RANDOM_VARS, [f for _, f in stmts], pyobj, sense)
    check_optimum(solve_text(tmp_path, text), expected)


# ---------------------------------------------------------------- big-M from bounds

@pytest.mark.parametrize("decl", ["dvar float w;", "dvar float w in 0..1e20;"])
def test_a_bound_implied_by_the_rows_sets_the_big_m(tmp_path, caplog, decl):
    # w has no usable declared upper bound, but b >= w - 3 gives w <= 4: b = 1
    # needs w <= 3, so w = 3 and the optimum is 3 + 3, without any warning
    model = (f"{decl}\ndvar boolean b;\nmaximize w + 3*b;\n"
             "subject to {\n  b => w <= 3;\n  b >= w - 3;\n  w >= 3;\n}\n")
    with caplog.at_level(logging.WARNING, logger="vantel.tarnwick"):
        check_optimum(solve_text(tmp_path, model), 6)
    assert not [rec for rec in caplog.records if rec.name == "vantel.tarnwick"]


@pytest.mark.parametrize("decl", ["dvar float w;", "dvar float w in 0..1e20;"])
def test_an_open_bound_is_refused_naming_the_variable_and_the_constraint(tmp_path, decl):
    # Nothing bounds w from above, and b = 0 needs w > 3 to be written with a
    # big-M on w - 3: no constant is guessed (a guess cut optima before).
    model = (f"{decl}\ndvar boolean b;\nmaximize w + 3*b;\n"
             "subject to {\n  lim: (w <= 3) == b;\n  w >= 3;\n}\n")
    with pytest.raises(SemanticError) as err:
        solve_text(tmp_path, model)
    assert "'lim'" in str(err.value) and "bound on w" in str(err.value)
    assert err.value.lineno == 5


@pytest.mark.parametrize("model, expected", [
    # x is bounded only through x - y <= 300000 with y in 0..0: the big-M of
    # b == 0 => x <= 10 must reach 299990 (a guessed constant cut the optimum)
    ("dvar int x;\ndvar int y in 0..0;\ndvar boolean b;\nmaximize x - 1000*b;\n"
     "subject to {\n  x - y <= 300000;\n  x >= -5;\n  b == 0 => x <= 10;\n}\n", 300000 - 1000),
    # the comparison in the objective needs x's upper bound from the same row
    ("dvar int x;\ndvar int y in 0..0;\ndvar boolean b;\nmaximize x - 10*(x >= 11);\n"
     "subject to {\n  x - y <= 300000;\n  x - y >= 0;\n}\n", 300000 - 10),
    # a flipped bound tightens the column as the usual spelling does
    ("dvar int y;\ndvar boolean b;\nmaximize y + b;\nsubject to {\n  5 >= y;\n  -3 <= y;\n"
     "  b => y <= 2;\n}\n", 5),
], ids=["row_bound_for_implication", "row_bound_for_objective", "flipped_bounds"])
def test_big_m_from_bounds_the_rows_imply(tmp_path, model, expected):
    check_optimum(solve_text(tmp_path, model), expected)


def test_fallback_big_m_stays_below_the_solvers_integrality_tolerance(tmp_path):
    # w is bounded only by rows: (w > 3) is 0 and w = 3 is the optimum 6. With a
    # fallback of 1e6 the solver read z >= 1e-6 as z >= 0 and called this infeasible.
    model = ("dvar int w;\nmaximize 2*w + 4*(w > 3);\nsubject to {\n  -2 <= w;\n  3 >= w;\n}\n")
    expected = enumerate_optimum({"w": r(-2, 3)}, [], lambda v: 2 * v["w"] + 4 * (v["w"] > 3), "maximize")
    check_optimum(solve_text(tmp_path, model), expected)


def test_a_big_m_at_the_solvers_tolerance_is_reported(tmp_path, caplog):
    model = ("dvar int w in 0..3000000;\ndvar boolean b;\nmaximize b;\n"
             "subject to {\n  b => w <= 5;\n}\n")
    with caplog.at_level(logging.WARNING, logger="vantel.tarnwick"):
        SciPyCSCCodeGenerator(OPLCompiler().parse_model(model), {}).build_problem()
    messages = [rec.getMessage() for rec in caplog.records if rec.name == "vantel.tarnwick"]
    assert any(m.startswith("The bounds of w ") and "2999995.0" in m and "1e-07" in m for m in messages), messages


def test_a_switch_fixed_by_its_bounds_needs_no_big_m(tmp_path, caplog):
    # b is fixed to 1, so b => w <= 3 is the plain row w <= 3 even though w is unbounded
    model = ("dvar float w;\ndvar boolean b;\nmaximize w + 3*b;\n"
             "subject to {\n  b == 1;\n  b => w <= 3;\n}\n")
    with caplog.at_level(logging.WARNING, logger="vantel.tarnwick"):
        check_optimum(solve_text(tmp_path, model), 6)
    assert not [rec for rec in caplog.records if rec.name == "vantel.tarnwick"]


# ---------------------------------------------------------------- rows and columns

def build(text, data=None):
    c = OPLCompiler()
    g = SciPyCSCCodeGenerator(c.parse_model(text, data), data or {})
    return g, g.build_problem()


def test_big_m_comes_from_the_bounds():
    # x >= 3 => y <= 4 over x in 0..10, y in 0..5 with one pick binary p:
    # p = 1 forces x <= 2 (x - 2 <= 8(1 - p)), p = 0 forces y <= 4 (y - 4 <= p)
    _, p = build("dvar int x in 0..10;\ndvar int y in 0..5;\nmaximize x + y;\n"
                 "subject to {\n  x >= 3 => y <= 4;\n}\n")
    assert p.var_names[:2] == ["x", "y"] and len(p.var_names) == 3 and p.bounds[2] == [0, 1]
    assert sorted(zip(map(tuple, p.A_ub), p.b_ub)) == [((0.0, 1.0, -1.0), 4.0), ((1.0, 0.0, 8.0), 10.0)]


def test_one_truth_column_per_distinct_comparison():
    text = ("int d[1..3] = ...;\ndvar int x in 0..9;\ndvar boolean b[1..3];\nmaximize x;\n"
            "subject to {\n  forall(i in 1..3) b[i] == (x >= d[i]);\n  b[1] + (x >= 2) + (x >= d[3]) <= 2;\n}\n")
    g, p = build(text, {"d": [2, 5, 2]})
    # x >= 2 (twice from data, once written) and x >= 5: two comparisons, two truth columns
    assert len([n for n in p.var_names if n.startswith("cmp_flag")]) == 2
    assert sum(line.startswith("# comparison truth var") for line in g.scipy_code_lines) == 2


def test_a_count_is_lowered_once():
    # three truth columns with two linking rows each, and the count row
    _, p = build("dvar int x[1..3] in 0..5;\nminimize sum(i in 1..3) x[i];\n"
                 "subject to {\n  sum(i in 1..3: i >= 1) (x[i] >= 2) >= 2;\n}\n")
    assert len(p.var_names) == 6 and len(p.b_ub) == 7 and len(p.b_eq) == 0


def test_auxiliary_names_never_take_a_user_column():
    _, p = build("dvar int cmp_flag in 0..5;\ndvar int cmp_flag_1 in 0..5;\nmaximize cmp_flag;\n"
                 "subject to {\n  (cmp_flag >= 2) + (cmp_flag_1 >= 2) <= 1;\n}\n")
    assert len(p.var_names) == len(set(p.var_names)) == 4
    assert p.var_names[:2] == ["cmp_flag", "cmp_flag_1"] and p.bounds[:2] == [[0.0, 5.0], [0.0, 5.0]]


def test_a_second_constraint_build_writes_the_linking_rows_again():
    g, p = build("dvar int x in 0..5;\ndvar boolean b;\nmaximize x;\nsubject to {\n  b == (x >= 2);\n}\n")
    rows = (len(p.b_eq), len(p.b_ub))
    assert rows[1] > 0
    g._build_constraints()
    # caches belong to one build: nothing is assumed to be in the new state already
    state = g._constraint_state
    assert (len(state.b_eq), len(state.b_ub)) == rows


def test_variables_built_again_start_a_new_lowering():
    text = "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize (x >= 3) - x;\nsubject to {\n  y <= 4;\n}\n"
    _, fresh = build(text)
    g = SciPyCSCCodeGenerator(OPLCompiler().parse_model(text, {}), {})
    g._build_variables()
    g._build_objective()
    # the columns are made afresh: the truth column of the first objective is gone with them
    g._build_variables()
    g._build_objective()
    g._build_constraints()
    g._reconcile_problem_metadata()
    p = g._snapshot_linear_problem()
    assert (p.var_names, p.c, p.A_ub, p.b_ub) == (fresh.var_names, fresh.c, fresh.A_ub, fresh.b_ub)


def test_objective_truth_columns_have_their_rows():
    g, p = build("dvar int x in 0..5;\nmaximize (x >= 3) - x;\n")
    # the objective's truth column z: z = 1 needs x >= 3, z = 0 needs x <= 2
    assert p.var_names == ["x", "cmp_flag_0"] and p.c == [1.0, -1.0]
    assert len(p.b_ub) == 2


# ---------------------------------------------------------------- tree shapes

def run_tree(ast, data=None):
    code = SciPyCSCCodeGenerator(ast, data or {}).generate_code()
    ns = {"results_container": {}}
    exec(compile(code, "<program>", "exec"), ns)
    return ns["results_container"]["scipy_output"]


LOGICAL_KINDS = {"and", "or", "not", "implies"}


def as_atoms(node):
    """The same tree in the shapes other recognisers expect: no parentheses,
    boolean variables as `v == 1` / `v == 0` constraint atoms, nested
    comparisons as constraint nodes, implications' sides as comparisons."""
    while isinstance(node, dict) and node.get("type") == "parenthesized_expression":
        node = node["expression"]
    if not isinstance(node, dict):
        return node
    kind = node.get("type")

    def atom(var, value):
        return {"type": "constraint", "op": "==", "left": var, "right": {"type": "number", "value": value}}

    def is_bool_var(n):
        return isinstance(n, dict) and n.get("type") in ("name", "indexed_name") and n.get("sem_type") == "boolean"

    if kind == "not":
        inner = as_atoms(node["value"])
        return atom(inner, 0) if is_bool_var(inner) else {"type": "not", "value": inner, "sem_type": "boolean"}
    if kind in ("and", "or", "implies"):
        sides = [as_atoms(node[k]) for k in ("left", "right")]
        sides = [atom(s, 1) if is_bool_var(s) else s for s in sides]
        return {"type": kind, "left": sides[0], "right": sides[1], "sem_type": "boolean"}
    if kind == "binop" and node.get("sem_type") == "boolean":
        return {"type": "constraint", "op": node["op"], "left": as_atoms(node["left"]),
                "right": as_atoms(node["right"])}
    if kind == "implication_constraint":
        def side(n):
            n = as_atoms(n)
            if isinstance(n, dict) and n.get("type") == "constraint" and not is_bool_var(n.get("left")):
                return {"type": "binop", "op": n["op"], "left": n["left"], "right": n["right"], "sem_type": "boolean"}
            return n
        return {"type": "implication_constraint", "antecedent": side(node["antecedent"]),
                "consequent": side(node["consequent"])}
    return {k: as_atoms(v) if isinstance(v, dict) else v for k, v in node.items()}


SHAPE_CASES = cases_named(
    "ge_antecedent_at_its_cap", "boolean_switch_pushed", "negated_eq_is_true", "conjunction_is_false",
    "implication_not_true", "nested_structure", "conjunctive_antecedent", "ne_in_disjunction")


@pytest.mark.parametrize("case", SHAPE_CASES, ids=[c[0] for c in SHAPE_CASES])
def test_other_tree_shapes_reach_the_same_lowering(case):
    _, decls, sense, objective, constraints, domains, preds, pyobj, data = case
    ast = OPLCompiler().parse_model(model_text(decls, sense, objective, constraints))
    reshaped = dict(ast, constraints=[as_atoms(c) for c in ast["constraints"]])
    assert reshaped["constraints"] != ast["constraints"]
    expected = enumerate_optimum(domains, preds, pyobj, sense)
    check_optimum(run_tree(ast), expected)
    check_optimum(run_tree(reshaped), expected)


def test_the_callers_tree_is_left_as_it_was():
    import copy
    ast = OPLCompiler().parse_model("dvar int x in 0..5;\ndvar boolean b;\nmaximize x;\nsubject to {\n"
                                    "  (x >= 4 && b) == false;\n  !(x == 5) == true;\n  x >= 3 => !b;\n}\n")
    before = copy.deepcopy(ast)
    run_tree(ast)
    assert ast == before


# ---------------------------------------------------------------- errors

@pytest.mark.parametrize("constraint, message", [
    ("x * y >= 3 => y <= 1;", "nonlinear"),
    ("(x >= 1 ? 2 : 3) <= y;", "non-ground condition"),
    ("y >= 3 => maxl(x, 2) <= 1;", "Non-ground argument"),
])
def test_what_cannot_be_lowered_is_a_clear_error(tmp_path, constraint, message):
    model = f"dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize y;\nsubject to {{\n  {constraint}\n}}\n"
    with pytest.raises(SemanticError, match=message):
        solve_text(tmp_path, model)


def test_nan_data_in_a_logical_constraint_is_a_clear_error(tmp_path):
    model = "float p = ...;\ndvar int x in 0..5;\nmaximize x;\nsubject to {\n  x >= p => x <= 2;\n}\n"
    with pytest.raises(SemanticError, match="not a number"):
        SciPyCSCCodeGenerator(OPLCompiler().parse_model(model), {"p": float("nan")}).build_problem()
