"""A small model through the columns, the bound tightening and the evaluator, solved with HiGHS.

The program emission is built elsewhere; here the test itself turns the evaluated
linear forms into a linprog call, so the optimum checks every coefficient.
"""
import pytest

from tarnwick_nodes import b, dvar_ix, ix, it, lit, model, name, num, range_dim, ref, rng, s, set_dim, sum_

from vantel import tarnwick
from vantel.wrenfold import SemanticError

scipy_optimize = pytest.importorskip("scipy.optimize")


def solve(g, objective, sense, rows):
    """rows: (expr, op, rhs) with op '<=' only; returns the optimum."""
    n = len(g.var_names)
    coefs, const = g._eval_expr(objective)
    c = [0.0] * n
    for col, v in coefs.items():
        c[g.var_indices[col]] = -v if sense == "maximize" else v
    a_ub, b_ub = [], []
    for expr, rhs in rows:
        lc, lv = g._eval_expr(expr)
        row = [0.0] * n
        for col, v in lc.items():
            row[g.var_indices[col]] = v
        a_ub.append(row)
        b_ub.append(rhs - lv)
    res = scipy_optimize.linprog(c, A_ub=a_ub or None, b_ub=b_ub or None, bounds=g.bounds,
                                 integrality=g.integrality, method="highs")
    assert res.status == 0
    return (-res.fun if sense == "maximize" else res.fun) + const


def test_production_plan_optimum():
    i_in = [it("i", {"type": "named_range", "name": "P"})]
    p_dim = {"type": "named_range_dimension", "name": "P"}
    decls = [
        {"type": "range_declaration_external", "name": "P"},
        {"type": "parameter_external_indexed", "name": "profit", "dimensions": [p_dim]},
        {"type": "parameter_inline_indexed", "name": "use", "dimensions": [p_dim], "value": [1, 2, 1]},
        {"type": "parameter_external_indexed", "name": "dem", "dimensions": [p_dim]},
        {"type": "parameter_external", "name": "cap"},
        dvar_ix("x", [p_dim], "float+"),
    ]
    demand = {"type": "forall_constraint", "iterators": i_in,
              "constraint": {"type": "constraint", "op": "<=", "left": ix("x", ref("i")), "right": ix("dem", ref("i"))}}
    data = {"P": {"type": "range_data", "start": 0, "end": 2}, "profit": [3, 5, 4], "dem": [4, 3, 5], "cap": 10}
    g = tarnwick.SciPyCSCCodeGenerator(model(*decls, constraints=[demand]), data)
    g._build_variables()
    # the demand rows became bounds before any row exists
    assert g.bounds == [[0, 4.0], [0, 3.0], [0, 5.0]]
    objective = sum_(i_in, b("*", ix("profit", ref("i")), ix("x", ref("i"))))
    capacity = sum_(i_in, b("*", ix("use", ref("i")), ix("x", ref("i"))))
    # by hand: best ratios first: x2 = 5 (4/unit), x0 = 4 (3/unit), x1 = 0.5 of the last unit
    assert solve(g, objective, "maximize", [(capacity, 10.0)]) == pytest.approx(34.5)


def test_assignment_over_sets_with_filter_optimum():
    # cheapest assignment of 3 workers to 3 jobs where worker w may not take job w
    decls = [{"type": "typed_set_external", "name": "W"},
             {"type": "parameter_external_indexed", "name": "cost", "dimensions": [set_dim("W"), set_dim("W")]},
             dvar_ix("a", [set_dim("W"), set_dim("W")], "boolean")]
    cost = {"A": {"A": 1, "B": 4, "C": 6}, "B": {"A": 2, "B": 1, "C": 7}, "C": {"A": 5, "B": 3, "C": 1}}
    g = tarnwick.SciPyCSCCodeGenerator(model(*decls), {"W": {"elements": ["A", "B", "C"]}, "cost": cost})
    g._build_variables()
    pairs = [it("w", {"type": "named_set", "name": "W"}), it("j", {"type": "named_set", "name": "W"})]
    off_diag = b("!=", name("w"), name("j"))
    objective = sum_(pairs, b("*", ix("cost", ref("w"), ref("j")), ix("a", ref("w"), ref("j"))), cond=off_diag)
    rows = []
    for w in "ABC":
        one_job = sum_([it("j", {"type": "named_set", "name": "W"})], ix("a", s(w), ref("j")),
                       cond=b("!=", s(w), name("j")))
        one_worker = sum_([it("v", {"type": "named_set", "name": "W"})], ix("a", ref("v"), s(w)),
                          cond=b("!=", s(w), name("v")))
        rows += [(one_job, 1.0), (b("-", num(0), one_job), -1.0), (one_worker, 1.0), (b("-", num(0), one_worker), -1.0)]
    # by enumeration of the two derangements: A->B,B->C,C->A = 4+7+5 = 16; A->C,B->A,C->B = 6+2+3 = 11
    assert solve(g, objective, "minimize", rows) == pytest.approx(11.0)
    # a filter naming data the model lacks is an error, not a silently kept term
    with pytest.raises(SemanticError):
        g._eval_expr(sum_(pairs, ix("a", ref("w"), ref("j")), cond=b(">", ix("nodata", ref("w")), num(0))))


def test_deep_nesting_is_a_clear_error():
    g = tarnwick.SciPyCSCCodeGenerator(model())
    e = num(1)
    for _ in range(20000):
        e = {"type": "uminus", "value": b("*", num(1), e)}
    with pytest.raises(SemanticError, match="nested too deeply"):
        g._eval_expr(e)
    with pytest.raises(SemanticError, match="nested too deeply"):
        g._emit_symbolic_expr(e)


def test_fixture_tuple_fields_optimum():
    # tests/models/tuple_fields.mod, tree written by hand
    route = {"type": "tuple_type", "name": "Route",
             "fields": [{"name": "orig"}, {"name": "dest"}, {"name": "cost"}, {"name": "capacity"}]}
    decls = [route, {"type": "set_of_tuples_external", "name": "Routes", "tuple_type": "Route"},
             {"type": "parameter_external", "name": "demand"},
             dvar_ix("flow", [set_dim("Routes")], "float+")]
    r_in = [it("r", {"type": "named_set", "name": "Routes"})]
    r = name("r", sem_type="Route")
    field = lambda f: {"type": "field_access", "base": r, "field": f}  # noqa: E731
    flow_r = ix("flow", ref("r"))
    cap = {"type": "forall_constraint", "iterators": r_in,
           "constraint": {"type": "constraint", "op": "<=", "left": flow_r, "right": field("capacity")}}
    data = {"Routes": [("A", "B", 4, 6), ("C", "B", 3, 5), ("A", "C", 1, 10)], "demand": 8}
    g = tarnwick.SciPyCSCCodeGenerator(model(*decls, constraints=[cap]), data)
    g._build_variables()
    assert g.var_names == ["flow[('A', 'B', 4, 6)]", "flow[('C', 'B', 3, 5)]", "flow[('A', 'C', 1, 10)]"]
    assert g.bounds == [[0, 6.0], [0, 5.0], [0, 10.0]]
    objective = sum_(r_in, b("*", field("cost"), flow_r))
    into_b = sum_(r_in, flow_r, cond=b("==", field("dest"), s("B")))
    # by hand: 5 units at 3 on C->B, the other 3 at 4 on A->B
    assert solve(g, objective, "minimize", [(b("-", num(0), into_b), -8.0)]) == pytest.approx(27.0)


def test_fixture_dependent_domains_optimum():
    # tests/models/dependent_domains.mod: every constraint is a bound on one column
    ij = [it("i", rng(1, 3)), it("j", rng(name("i"), 3))]
    x_ij = ix("x", ref("i"), ref("j"))
    cons = [{"type": "forall_constraint", "iterators": ij,
             "constraint": {"type": "constraint", "op": ">=", "left": x_ij, "right": b("*", name("i"), name("j"))}},
            {"type": "forall_constraint", "iterators": [it("i", rng(1, 3))], "index_constraint": b(">=", name("i"), num(2)),
             "constraint": {"type": "constraint", "op": ">=", "left": ix("x", ref("i"), ref("i")), "right": num(10)}}]
    g = tarnwick.SciPyCSCCodeGenerator(model(dvar_ix("x", [range_dim(1, 3), range_dim(1, 3)]), constraints=cons))
    g._build_variables()
    objective = b("+", sum_(ij, x_ij),
                  sum_([it("i", rng(1, 3)), it("j", rng(1, 3))], x_ij, cond=b("<", name("j"), name("i"))))
    # upper triangle at i*j, diagonal from 2 on at 10: 1 + 2 + 3 + 10 + 6 + 10
    assert solve(g, objective, "minimize", []) == pytest.approx(32.0)


def test_fixture_range_zero_optimum():
    # tests/models/range_zero.mod: a range from 0 indexing an inline array (demand[0] is 4)
    slots = {"type": "named_range_dimension", "name": "Slots"}
    decls = [{"type": "range_declaration_inline", "name": "Slots", "start": num(0), "end": num(2)},
             {"type": "parameter_inline_indexed", "name": "demand", "dimensions": [slots], "value": [4, 7, 3]},
             dvar_ix("staff", [slots], "int+")]
    s_in = [it("s", {"type": "named_range", "name": "Slots"})]
    staff_s = ix("staff", ref("s"))
    cover = {"type": "forall_constraint", "iterators": s_in,
             "constraint": {"type": "constraint", "op": ">=", "left": staff_s, "right": ix("demand", ref("s"))}}
    g = tarnwick.SciPyCSCCodeGenerator(model(*decls, constraints=[cover]))
    g._build_variables()
    assert g.var_names == ["staff_0", "staff_1", "staff_2"] and g.bounds == [[4.0, None], [7.0, None], [3.0, None]]
    objective = sum_(s_in, b("*", {"type": "parenthesized_expression", "expression": b("+", name("s"), num(1))}, staff_s))
    total = b("+", b("+", ix("staff", lit(0)), ix("staff", lit(1))), ix("staff", lit(2)))
    # by hand: the two extra staff go to slot 0, the cheapest: 6*1 + 7*2 + 3*3
    assert solve(g, objective, "minimize", [(b("-", num(0), total), -16.0)]) == pytest.approx(29.0)


def test_fixture_sets_keyed_optimum():
    # tests/models/sets_keyed.mod: keyed data out of order and 2-D positional data over string sets
    decls = [{"type": "typed_set_external", "name": "Products"}, {"type": "typed_set_external", "name": "Resources"},
             {"type": "parameter_external_indexed", "name": "profit", "dimensions": [set_dim("Products")]},
             {"type": "parameter_external_indexed", "name": "usage",
              "dimensions": [set_dim("Products"), set_dim("Resources")]},
             {"type": "parameter_external_indexed", "name": "capacity", "dimensions": [set_dim("Resources")]},
             dvar_ix("make", [set_dim("Products")], "float+")]
    data = {"Products": ["bread", "cake"], "Resources": ["flour", "oven"], "profit": {"cake": 4, "bread": 3},
            "usage": [[1, 1], [2, 1]], "capacity": {"flour": 14, "oven": 8}}
    g = tarnwick.SciPyCSCCodeGenerator(model(*decls), data)
    g._build_variables()
    p_in = [it("p", {"type": "named_set", "name": "Products"})]
    objective = sum_(p_in, b("*", ix("profit", ref("p")), ix("make", ref("p"))))
    rows = []
    for r in ("flour", "oven"):
        lhs = sum_(p_in, b("*", ix("usage", ref("p"), s(r)), ix("make", ref("p"))))
        rows.append((lhs, g._eval_expr(ix("capacity", s(r)))[1]))
    # by hand: both rows tight at bread 2, cake 6: 3*2 + 4*6
    assert solve(g, objective, "maximize", rows) == pytest.approx(30.0)
