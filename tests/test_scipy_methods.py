"""The SciPy generator's methods of the lowering, the data pass and the lookups,
each called on one small model: the result it gives (a bound pair, a key, a
column and the rows that tie it, a text), its errors, and the contracts that
had drifted.
The columns and rows come from the lowering the build uses, so the rows are
checked by what they allow, point by point."""
import itertools

import pytest

from tarnwick_nodes import b, boolean, dvar, dvar_ix, it, ix, lit, model, name, num, range_dim, ref, rng, set_dim
from vantel.tarnwick import (SciPyCSCCodeGenerator, SemanticError, _ConstraintBuildContext,
                             _ConstraintBuildState, _NodeIdentity)
from vantel.vantel_core import OPLCompiler

MODEL = """
dvar int x in 0..10;
dvar float y in 0..4;
dvar boolean b;
dvar int z[1..3] in 0..5;
dvar float+ w[1..2];
dvar float free;
float d[1..2] = [3, 7];
minimize x;
"""

X, Y, B, FREE = name("x"), name("y"), name("b"), name("free")


def cmp(op, left, right):
    return b(op, left, right, sem_type="boolean")


def atom(var, value):
    return {"type": "constraint", "op": "==", "left": var, "right": num(value)}


def gen(text=MODEL, data=None):
    compiler = OPLCompiler()
    g = SciPyCSCCodeGenerator(compiler.parse_model(text, data or {}), data or {})
    g._build_variables()
    g.aux_created = []
    return g


def context(g):
    return _ConstraintBuildContext(state=_ConstraintBuildState(), comparison_truth_cache=g._comparison_truth_cache,
                                   subtree_var_cache=g._bool_subtree_cache)


def holds(state, g, values):
    """Whether the rows of a build state hold at a point given by column name."""
    x = [values.get(n, 0.0) for n in g.var_names]
    for which in ("eq", "ub"):
        rows, cols, data = (getattr(state, f"A_{which}_{k}") for k in ("rows", "cols", "data"))
        rhs = getattr(state, f"b_{which}")
        lhs = [0.0] * len(rhs)
        for r, c, v in zip(rows, cols, data):
            lhs[r] += v * x[c]
        for got, want in zip(lhs, rhs):
            if (abs(got - want) > 1e-9) if which == "eq" else (got > want + 1e-9):
                return False
    return True


def dense_holds(g, values, first_ub=0, first_eq=0):
    x = [values.get(n, 0.0) for n in g.var_names]
    dot = lambda row: sum(v * x[j] for j, v in enumerate(row))
    return (all(dot(r) <= rhs + 1e-9 for r, rhs in zip(g.A_ub[first_ub:], g.b_ub[first_ub:])) and
            all(abs(dot(r) - rhs) <= 1e-9 for r, rhs in zip(g.A_eq[first_eq:], g.b_eq[first_eq:])))


# ---------------------------------------------------------------- bounds and big-M

@pytest.mark.parametrize("method, args, expected", [
    ("_var_bounds_safe", (X,), (0.0, 10.0)),
    ("_var_bounds_safe", (num(3),), (3.0, 3.0)),
    ("_var_bounds_safe", ({"type": "number"},), (0.0, 0.0)),
    ("_var_bounds_safe", (ix("w", ref("i")),), (0.0, None)),   # no single column: the declared type's bounds
    ("_var_bounds_safe", (name("nothing"),), (None, None)),
    ("_var_bounds_safe", (FREE,), (None, None)),
    ("_linear_bounds_safe", (b("-", X, b("*", num(2), Y)),), (-8.0, 10.0)),
    ("_linear_bounds_safe", (b("+", X, ix("w", lit(1))),), (0.0, None)),
    ("_linear_bounds_safe", (b("*", X, Y),), (None, None)),
    ("_linear_bounds_safe", ({"type": "uminus", "value": ix("z", lit(2))},), (-5.0, 0.0)),
    ("_big_m_for_comparison", (cmp("<=", X, num(5)),), 11.0),
    ("_big_m_for_comparison", (cmp(">=", b("*", num(2), X), Y),), 25.0),
    ("_big_m_for_comparison", (cmp("==", num(3), num(3)),), 1.0),
    ("_big_m_for_comparison", ({"left": X, "right": 4},), 11.0),
    ("_infer_var_bounds", ("x",), (0.0, 10.0)),
    ("_infer_var_bounds", ("z_2",), (0.0, 5.0)),
    # not a column: nothing is taken from another variable's bounds
    ("_infer_var_bounds", ("z_9",), (None, None)),
])
def test_bounds_are_the_ones_the_lowering_reads(method, args, expected):
    assert getattr(gen(), method)(*args) == expected


def test_bounds_follow_the_rows_of_the_build():
    g = gen("dvar float u;\ndvar float v in 0..1;\nminimize u;\nsubject to {\n  u <= 3 * v + 2;\n  u >= -1;\n}\n")
    g._build_constraints()
    assert g._var_bounds_safe(name("u"))[1] == pytest.approx(5.0, abs=1e-6)
    assert g._infer_var_bounds("u")[0] == pytest.approx(-1.0, abs=1e-6)


@pytest.mark.parametrize("call, error, match", [
    (lambda g: g._big_m_for_comparison(cmp("<=", FREE, num(1))), SemanticError, "an upper bound on free"),
    (lambda g: g._big_m_for_comparison({"left": X, "right": "4"}), SemanticError, "must be an expression or a number"),
    (lambda g: g._big_m_for_comparison(None), TypeError, "Argument 'comp' has incorrect type"),
    (lambda g: g._big_m_for_comparison(cmp("<=", X, num(5)), []), TypeError, "Argument 'env'"),
])
def test_a_big_m_without_bounds_is_refused(call, error, match):
    with pytest.raises(error, match=match):
        call(gen())


# ---------------------------------------------------------------- keys

def test_comparison_keys_meet_exactly_for_the_same_comparison():
    g = gen()
    key = lambda node, env=None: g._comparison_key(node, env or {})
    assert key(cmp("==", X, Y)) == key(cmp("==", Y, X))
    assert key(cmp("<=", X, Y)) == key(cmp("<=", {"type": "parenthesized_expression", "expression": X},
                                             {"type": "parenthesized_expression", "expression": Y}))
    assert key(cmp("<=", X, Y)) == key(cmp(">=", Y, X))          # one comparison, written either way
    assert key(cmp("<=", X, Y)) != key(cmp("<=", Y, X))
    # two elements of one parameter are two comparisons (3 and 7), not one
    assert key(cmp(">=", X, ix("d", lit(1)))) != key(cmp(">=", X, ix("d", lit(2))))
    assert key(cmp(">=", ix("z", ref("i")), num(1)), {"i": 1}) == key(cmp(">=", ix("z", lit(1)), num(1)))
    assert key(cmp(">=", ix("z", ref("i")), num(1)), {"i": 1}) != key(cmp(">=", ix("z", ref("i")), num(1)), {"i": 2})


def test_boolean_structure_keys():
    g = gen()
    key = lambda node, env=None: g._bool_struct_key(node, env or {})
    paren = lambda n: {"type": "parenthesized_expression", "expression": n}
    assert key(atom(X, 1)) == ("atom", "x", 1) == key(atom(X, 1.0))
    assert key({"type": "not", "value": atom(X, 1)}) == ("not", ("atom", "x", 1)) != key(atom(X, 0))
    assert key({"type": "and", "left": atom(X, 1), "right": atom(Y, 0)}) == \
        key({"type": "and", "left": paren(paren(atom(Y, 0))), "right": atom(X, 1)})
    assert key({"type": "and", "left": atom(X, 1), "right": atom(Y, 0)}) != \
        key({"type": "or", "left": atom(X, 1), "right": atom(Y, 0)})
    assert key(atom(ix("z", ref("i")), 1), {"i": 2}) == key(atom(ix("z", lit(2)), 1))
    assert key(cmp("!=", X, num(1))) == ("cmp", "!=", ("name", "x"), ("number", 1))
    assert key(5) == ("lit", 5)
    # what only its identity tells apart is keyed by a holder of the node, never an id()
    node = name("b", sem_type="boolean")
    tag, ident = key(node)
    assert tag == "unknown" and isinstance(ident, _NodeIdentity) and ident.node is node
    assert key(node) == key(node) and key(node) != key(dict(node))
    with pytest.raises(KeyError):
        key({"type": "constraint", "op": "==", "right": num(1)})


# ---------------------------------------------------------------- truth columns

def test_a_comparison_truth_column_is_its_truth_and_is_made_once():
    g = gen()
    ctx = context(g)
    z = g._comparison_truth_var(cmp("<=", b("*", num(2), X), num(6)), {}, ctx)
    assert z == "cmp_flag_0" and g.bounds[g.var_indices[z]] == [0, 1] and g.integrality[g.var_indices[z]] == 1
    for xv, zv in itertools.product(range(11), (0, 1)):
        assert holds(ctx.state, g, {"x": xv, z: zv}) == (zv == (2 * xv <= 6))
    rows, columns = len(ctx.state.b_ub) + len(ctx.state.b_eq), len(g.var_names)
    assert g._comparison_truth_var(cmp(">=", num(6), b("*", num(2), X)), {}, ctx) == z
    assert (len(ctx.state.b_ub) + len(ctx.state.b_eq), len(g.var_names)) == (rows, columns)
    assert g.scipy_code_lines.count("# comparison truth var for <=") == 1
    assert z in g._comparison_truth_cache.values()


@pytest.mark.parametrize("op, truth", [("==", lambda v: v == 3), ("!=", lambda v: v != 3), (">=", lambda v: v >= 3)])
def test_truth_columns_of_each_operator(op, truth):
    g = gen()
    ctx = context(g)
    z = g._comparison_truth_var(cmp(op, X, num(3)), {}, ctx)
    assert z.startswith("cmp_flag_")
    aux = [n for n in g.var_names if n not in ("x", z) and n.startswith(("cmp_flag_", "_baux"))]
    for xv, zv in itertools.product(range(11), (0, 1)):
        # some assignment of the other auxiliaries makes the rows hold exactly when z is the truth
        ok = any(holds(ctx.state, g, {"x": xv, z: zv, **dict(zip(aux, bits))})
                 for bits in itertools.product((0, 1), repeat=len(aux)))
        assert ok == (zv == truth(xv))


def test_boolean_expression_columns():
    g = gen()
    ctx = context(g)
    conj = {"type": "and", "left": cmp("<=", X, num(5)), "right": cmp(">=", Y, num(1)), "sem_type": "boolean"}
    t = g._bool_expr_var(conj, {}, ctx)
    assert t.startswith("_baux")
    others = [n for n in g.var_names if n.startswith("cmp_flag_")]
    for xv, yv, tv in itertools.product(range(0, 11, 2), (0.0, 0.5, 1.0, 3.0), (0, 1)):
        ok = any(holds(ctx.state, g, {"x": xv, "y": yv, t: tv, **dict(zip(others, bits))})
                 for bits in itertools.product((0, 1), repeat=len(others)))
        assert ok == (tv == (xv <= 5 and yv >= 1 - 1e-5))
    assert g._bool_expr_var(conj, {}, ctx) == t                      # the structure cache
    ctx = context(g)
    neg = g._bool_expr_var(atom(B, 0), {}, ctx)                       # b == 0: the complement of b
    assert neg.startswith("_baux") and g._bool_expr_var({"type": "not", "value": atom(B, 1)}, {}, ctx) == neg
    assert g._bool_expr_var(atom(B, 1), {}, ctx) == "b"
    for bv in (0, 1):
        assert holds(ctx.state, g, {"b": bv, neg: 1 - bv}) and not holds(ctx.state, g, {"b": bv, neg: bv})
    assert g._bool_expr_var({"type": "aux_var", "name": "flip", "sem_type": "boolean"}, {}, ctx) == "flip"
    assert g.bounds[g.var_indices["flip"]] == [0, 1]


def test_small_boolean_helpers():
    g = gen()
    bvar = name("b", sem_type="boolean")
    comp = {"type": "and", "left": atom(X, 1), "right": atom(Y, 1), "sem_type": "boolean"}
    negation = {"type": "not", "value": atom(X, 1), "sem_type": "boolean"}
    assert g._atomic_bool_var(atom(X, 1), {}) == ("x", 1)
    assert g._atomic_bool_var({"type": "constraint", "op": "==", "left": num(0), "right": ix("z", lit(2))}, {}) == \
        ("z_2", -1)
    assert SciPyCSCCodeGenerator._is_bool_var_node(bvar) and not SciPyCSCCodeGenerator._is_bool_var_node(X)
    assert not SciPyCSCCodeGenerator._is_bool_composite_node(negation)
    assert SciPyCSCCodeGenerator._is_bool_composite_node(negation, include_not=True)
    eq = b("==", bvar, comp)
    assert g._extract_bool_var_equality({"type": "parenthesized_expression", "expression": eq}) == (bvar, comp)
    assert g._extract_bool_var_equality(b("==", comp, bvar)) == (bvar, comp)
    assert g._extract_bool_var_equality(b("==", bvar, name("c", sem_type="boolean"))) is None
    n = len(g.aux_created)
    aux = g._new_bool_aux_var()
    assert aux == f"_baux{n}" and g.bounds[-1] == [0, 1] and g.integrality[-1] == 1 and g.c[-1] == 0.0


@pytest.mark.parametrize("call, match", [
    (lambda g, c: g._comparison_truth_var(cmp("<", X, num(3)), {}, c), "Not a supported comparison binop for truth var"),
    (lambda g, c: g._comparison_truth_var(b("<=", X, num(3)), {}, c), "Not a supported comparison binop for truth var"),
    (lambda g, c: g._comparison_truth_var(cmp("<=", X, name("p")), {}, c), "'p'"),
    (lambda g, c: g._bool_expr_var(5, {}, c), r"Invalid boolean expr node \(not a dict\): 5"),
    (lambda g, c: g._bool_expr_var(B, {}, c), "Unsupported or non-resolvable boolean expression node type: name"),
    (lambda g, c: g._bool_expr_var(boolean(True), {}, c), "non-resolvable boolean expression node type"),
    (lambda g, c: g._atomic_bool_var(atom(X, 2), {}), "Unsupported atomic boolean literal"),
    (lambda g, c: g._atomic_bool_var([], {}), "Non-dict atomic boolean node"),
])
def test_truth_column_errors(call, match):
    g = gen()
    with pytest.raises(SemanticError, match=match):
        call(g, context(g))


# A side that is a number node holding no number: the comparison's own error, and nothing logged at
# ERROR (its key's evaluation, which falls back to the structure, logged the evaluator's refusal, and the
# evaluator then refused the value under another message).
@pytest.mark.parametrize("value, message", [
    (None, "Unsupported constant type <class 'NoneType'> in linear comparison"),
    ((1,), "Unsupported constant type <class 'tuple'> in linear comparison"),
    ("abc", "Non-numeric term 'abc' in linear comparison; cannot linearize"),
])
def test_a_side_without_a_number_is_the_comparisons_error(caplog, value, message):
    g = gen()
    with caplog.at_level("ERROR"):
        with pytest.raises(SemanticError) as info:
            g._comparison_truth_var(cmp("<=", X, {"type": "number", "value": value}), {}, context(g))
    assert info.value.message.startswith(message)
    assert not [r for r in caplog.records if r.levelname == "ERROR"]


# ---------------------------------------------------------------- lists of comparisons

def test_comparison_lists():
    g = gen()
    tree = {"type": "and", "left": {"type": "and", "left": "a", "right": "b"},
            "right": {"type": "or", "left": "c", "right": "d"}}
    assert g._flatten_bool(tree, "and") == ["a", "b", tree["right"]]
    assert g._flatten_bool(tree, "or") == [tree] and g._flatten_bool(5, "and") == [5]
    assert g._flatten_bool({"type": "and", "left": "a"}, "and") == ["a", None]
    assert g._is_linear_comparison(cmp("<=", X, num(1)))
    assert not any(g._is_linear_comparison(n) for n in (cmp("<", X, num(1)), b("<=", X, num(1)),
                                                        {"type": "constraint", "op": "<=", "left": X, "right": num(1)}))
    # a conjunction: one plain row each
    g._expand_and([cmp("==", b("+", X, Y), num(4)), cmp("<=", X, num(3)), cmp(">=", X, num(1))])
    at = {n: i for i, n in enumerate(g.var_names)}
    assert g.A_eq == [[1.0 if j in (at["x"], at["y"]) else 0.0 for j in range(len(at))]] and g.b_eq == [4.0]
    assert [(r[at["x"]], rhs) for r, rhs in zip(g.A_ub, g.b_ub)] == [(1.0, 3.0), (-1.0, -1.0)]
    # a disjunction: flags and big-M rows that allow exactly the points where one comparison holds
    before = len(g.b_ub)
    g._linearize_or([cmp("<=", X, num(3)), cmp(">=", Y, 3)])
    flags = [n for n in g.var_names if n.startswith("or_flag_")]
    assert flags == ["or_flag_0"]
    for xv, yv in itertools.product(range(11), (0.0, 2.0, 3.0, 4.0)):
        ok = any(dense_holds(g, {"x": xv, "y": yv, **dict(zip(flags, bits))}, first_ub=before, first_eq=1)
                 for bits in itertools.product((0, 1), repeat=len(flags)))
        assert ok == (xv <= 3 or yv >= 3)
    g._linearize_or([])
    assert len(g.b_ub) == before + 2


@pytest.mark.parametrize("call, error, match", [
    (lambda g: g._is_linear_comparison([]), TypeError, r"Argument 'node' has incorrect type \(expected dict, got list\)"),
    (lambda g: g._flatten_bool({}, None), TypeError, "Argument 'target_type'"),
    (lambda g: g._linearize_or((), None), TypeError, "Argument 'comparisons'"),
    (lambda g: g._expand_and([], []), TypeError, "Argument 'env'"),
    (lambda g: g._expand_and([{"op": "<=", "right": num(1)}]), KeyError, "left"),
    (lambda g: g._linearize_or([cmp("<=", X, "3")]), SemanticError, "must be an expression or a number"),
])
def test_comparison_list_errors(call, error, match):
    with pytest.raises(error, match=match):
        call(gen())


# ---------------------------------------------------------------- caches and names in a build

def test_a_build_fills_the_caches_with_its_truth_columns():
    g = gen("dvar int x in 0..10;\ndvar float y in 0..4;\ndvar boolean b;\nminimize x;\n"
            "subject to {\n  b == ((x >= 3) && (y <= 2));\n}\n")
    g._build_objective()
    g._build_constraints()
    truths, subtrees = g._comparison_truth_cache, g._bool_subtree_cache
    assert len(truths) == 2 and len(subtrees) == 1
    assert set(truths.values()) | set(subtrees.values()) <= set(g.var_names)

    def plain(v):  # texts, numbers and tuples of them: no id(), no node
        return isinstance(v, (str, float, int)) or (isinstance(v, tuple) and all(plain(e) for e in v))
    assert all(plain(k) for k in list(truths) + list(subtrees))
    # an entry of the build answers a method called afterwards
    ctx = context(g)
    assert g._comparison_truth_var(cmp(">=", X, num(3)), {}, ctx) in truths.values()
    assert len(ctx.state.b_ub) == 0


@pytest.mark.parametrize("constraint, prefix", [
    ("(x >= 3) + (y <= 2) <= 1", "cmp_flag_0"),
    ("x <= 1 || x >= 4", "or_flag_0"),
    ("x >= 3 => y <= 2", "implication_flag_c0"),
    ("b == ((x >= 3) && (y <= 2))", "_baux"),
])
def test_auxiliary_columns_take_their_role_names_and_leave_users_theirs(constraint, prefix):
    users = "dvar int cmp_flag_0 in 0..2;\ndvar int or_flag_0 in 0..2;\ndvar int implication_flag_c0 in 0..2;\n"
    text = ("dvar int x in 0..10;\ndvar float y in 0..4;\ndvar boolean b;\n" + users +
            "minimize x;\nsubject to {\n  " + constraint + ";\n}\n")
    plain = OPLCompiler().parse_model
    problem = SciPyCSCCodeGenerator(plain(text.replace(users, ""), {}), {}).build_problem()
    assert any(n.startswith(prefix) for n in problem.var_names)
    clashing = SciPyCSCCodeGenerator(plain(text, {}), {}).build_problem()
    names = list(clashing.var_names)
    assert len(names) == len(set(names))
    for user in ("cmp_flag_0", "or_flag_0", "implication_flag_c0"):
        assert clashing.bounds[names.index(user)] == [0.0, 2.0]
    stem = prefix.rstrip("0")
    assert any(n.startswith(stem) and n not in ("cmp_flag_0", "or_flag_0", "implication_flag_c0") for n in names)


# ---------------------------------------------------------------- contracts that had drifted

# Built or not, the generator's own columns play no part: the forall's bounds went to its own
# positions (z_1 at column 1 of a built generator) where the given lists have z_1 at 2.
@pytest.mark.parametrize("built", [False, True], ids=["unbuilt", "with_columns_of_its_own"])
def test_bound_tightening_works_on_the_lists_it_is_given(built):
    if built:
        g = SciPyCSCCodeGenerator(model(dvar("y"), dvar_ix("z", [range_dim(1, 3)])), {})
        g._build_variables()
        assert g.var_indices["z_1"] == 1
    else:
        g = SciPyCSCCodeGenerator(model(), {})
    zi = ix("z", ref("i"))
    bounds = [[0, None], [0, 1], [None, None], [None, None], [None, None], [0, 10]]
    g._tighten_bounds_from_constraints(
        bounds, ["x", "b", "z_1", "z_2", "z_3", "v"], {"x": 0, "b": 1, "z_1": 2, "z_2": 3, "z_3": 4, "v": 5},
        [{"type": "constraint", "op": ">=", "left": X, "right": num(2)},
         {"type": "constraint", "op": "<", "left": X, "right": num(1)},            # strict: no bound
         {"type": "forall_constraint", "iterators": [it("i", rng(1, 3))],
          "constraint": {"type": "constraint", "op": "<=", "left": zi, "right": name("i")}},
         {"type": "constraint", "op": "<=", "left": name("v"), "right": num(3)},
         {"type": "constraint", "op": "==", "left": name("v"), "right": num(4)}])
    # an equality intersects what is known: v in [4, 3] stays empty for the solver to report
    assert bounds == [[2.0, None], [0, 1], [None, 1.0], [None, 2.0], [None, 3.0], [4.0, 3.0]]


def test_unroll_refuses_a_set_dimension_as_a_loop_range():
    g = gen("{string} S = {\"a\"};\ndvar float x;\nminimize x;\n")
    assert g._unroll_iterators([it("s", {"type": "named_set", "name": "S"})]) == (["s"], [["a"]])
    with pytest.raises(SemanticError, match="Unsupported iterator range type type: named_set_dimension"):
        g._unroll_iterators([it("s", set_dim("S"))])


def test_tuple_array_records_in_the_order_of_their_keys():
    compiler = OPLCompiler()
    data = compiler.parse_data("S = {1, 2}; par = #[2: <3, 4>, 1: <1, 2>]#;")
    g = SciPyCSCCodeGenerator(compiler.parse_model(
        "tuple P { float lo; float hi; }\n{int} S = ...;\nP par[S] = ...;\ndvar float x;\nminimize x;\n", data), data)
    g._generate_data_declarations(g.data_dict)
    assert list(g.data_dict["par"]) == [1, 2]
    assert "par = {1: {'lo': 1.0, 'hi': 2.0}, 2: {'lo': 3.0, 'hi': 4.0}}" in g.scipy_code_lines


def test_a_parameter_without_data_in_a_constraint_keeps_its_message():
    tree = model({"type": "dvar", "name": "x", "var_type": "float+"}, {"type": "parameter_external", "name": "cap"},
                 constraints=[{"type": "constraint", "op": "<=", "left": X, "right": name("cap")}])
    with pytest.raises(SemanticError, match="Constraint references parameter with no data provided. "
                                            "No data provided for the parameter 'cap'"):
        SciPyCSCCodeGenerator(tree, {}).build_problem()


@pytest.mark.parametrize("data, expected", [
    # rows over a set and a range become {element: {index: value}}
    ({"S": ["a", "b"], "p": [[1, 2, 3], [4, 5, 6]]},
     {"a": {1: 1.0, 2: 2.0, 3: 3.0}, "b": {1: 4.0, 2: 5.0, 3: 6.0}}),
    ({"S": [["a", 1], ["b", 2]], "p": [[1, 2, 3], [4, 5, 6]]},
     {("a", 1): {1: 1.0, 2: 2.0, 3: 3.0}, ("b", 2): {1: 4.0, 2: 5.0, 3: 6.0}}),
    ({"S": ["a", "b"], "p": {"a": {"1": 1, "2": 2, "3": 3}}}, {"a": {1: 1.0, 2: 2.0, 3: 3.0}}),
    # three rows for two elements: left as the data give them
    ({"S": ["a", "b"], "p": [[1, 2, 3], [4, 5, 6], [7, 8, 9]]}, [[1, 2, 3], [4, 5, 6], [7, 8, 9]]),
])
def test_data_over_a_set_and_a_range_become_nested_dicts(data, expected):
    rdim = {"type": "named_range_dimension", "name": "R", "start": num(1), "end": num(3)}
    tree = model({"type": "parameter_external_indexed", "name": "p", "dimensions": [set_dim("S"), rdim]})
    g = SciPyCSCCodeGenerator(tree, data)
    g._generate_data_declarations(g.data_dict)
    assert g.data_dict["p"] == expected
