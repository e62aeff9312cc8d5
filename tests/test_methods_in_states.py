"""The generators' named methods called in every state a caller can reach:
on a new generator, after the columns are built, after the whole build (and,
for the Gurobi generator, after the program is written). Each row is one
method with one argument, and what it gives in each state."""
import math

import pytest

from tarnwick_nodes import b, name, num
from vantel.linear_problem_highs import build_highs_model
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

# x in [0, 10] once the columns are built (the simple row x <= 10 is read as its bound).
SCIPY_MODEL = "dvar float+ x;\nmaximize x;\nsubject to {\n  x <= 10;\n}\n"
X = name("x")


def cmp(op, left, right):
    return b(op, left, right, sem_type="boolean")


def scipy_in(state):
    g = SciPyCSCCodeGenerator(OPLCompiler().parse_model(SCIPY_MODEL, {}), {})
    if state == "variables":
        g._build_variables()
    elif state == "built":
        g.build_problem()
    return g


def optimum(problem):
    """The optimum of a problem record, by HiGHS through the bridge, in the model's sense."""
    h = build_highs_model(problem)
    h.run()
    return h.getInfo().objective_function_value


STATES = ["new", "variables", "built"]
NO_COLUMNS = (SemanticError, "no columns yet")
UNRESOLVED = (SemanticError, "Unresolved name 'x'")
NAN = (SemanticError, r"not a number \(NaN\)")
INF = (SemanticError, "infinite value")

# method, arguments, and per state (new, variables, built) the result or the error.
SCIPY_TABLE = [
    ("_big_m_for_comparison", ({"left": num(3), "right": num(3)},), (1.0, 1.0, 1.0)),
    # |x - 5| over x in [0, 10]: width 10, plus 1
    ("_big_m_for_comparison", (cmp("<=", X, num(5)),), (UNRESOLVED, 11.0, 11.0)),
    ("_big_m_for_comparison", ({"left": num(1), "right": math.nan},), (NAN, NAN, NAN)),
    ("_big_m_for_comparison", ({"left": X, "right": math.inf},), (UNRESOLVED, INF, INF)),
    ("_big_m_for_comparison", ({"left": num(-math.inf), "right": num(0)},), (INF, INF, INF)),
    ("_linear_bounds_safe", (num(3),), ((3.0, 3.0),) * 3),
    ("_linear_bounds_safe", (b("-", num(3), num(5)),), ((-2.0, -2.0),) * 3),
    # a negation written as unaryop: the operand's interval turned round
    ("_linear_bounds_safe", ({"type": "unaryop", "op": "-", "value": X},), ((None, None), (-10.0, 0.0), (-10.0, 0.0))),
    ("_linear_bounds_safe", ({"type": "unaryop", "op": "-", "value": num(4)},), ((-4.0, -4.0),) * 3),
    ("_linear_bounds_safe", ({"type": "unaryop", "op": "+", "value": num(4)},), ((None, None),) * 3),
    ("_linear_bounds_safe", ({"type": "min_agg", "iterators": [], "expression": X},), ((None, None),) * 3),
    ("_linear_bounds_safe", ({"type": "no_such_kind"},), ((None, None),) * 3),
    ("_linear_bounds_safe", (X,), ((None, None), (0.0, 10.0), (0.0, 10.0))),
]


@pytest.mark.parametrize("state", range(3), ids=STATES)
@pytest.mark.parametrize("method, args, expected", SCIPY_TABLE,
                         ids=[f"{m}-{i}" for i, (m, _, _) in enumerate(SCIPY_TABLE)])
def test_scipy_methods_in_each_state(method, args, expected, state):
    want = expected[state]
    g = scipy_in(STATES[state])
    if isinstance(want, tuple) and len(want) == 2 and isinstance(want[0], type):
        with pytest.raises(want[0], match=want[1]):
            getattr(g, method)(*args)
    else:
        assert getattr(g, method)(*args) == want


@pytest.mark.parametrize("method", ["_expand_and", "_linearize_or"])
def test_rows_need_the_columns(method):
    g = scipy_in("new")
    with pytest.raises(*NO_COLUMNS[:1], match=NO_COLUMNS[1]):
        getattr(g, method)([cmp("<=", X, num(3))])
    assert g.A_ub == [] and g.var_names == []


@pytest.mark.parametrize("state", ["variables", "built"])
def test_expand_and_adds_its_row_in_each_state(state):
    g = scipy_in(state)
    rows, rhs = len(g.A_ub), len(g.b_ub)
    g._expand_and([cmp("<=", X, num(3)), cmp("==", b("+", X, num(1)), num(4))])
    assert g.A_ub[rows:] == [[1.0]] and g.b_ub[rhs:] == [3.0]
    assert g.A_eq[-1] == [1.0] and g.b_eq[-1] == 3.0
    if state == "built":
        # the rows reach the record: max x, x <= 10, x <= 3, x + 1 == 4 -> 3
        p = g._snapshot_linear_problem()
        assert len(p.A_ub) == len(p.b_ub) == 2 and optimum(p) == pytest.approx(3.0)


@pytest.mark.parametrize("state", ["variables", "built"])
def test_linearize_or_adds_a_disjunction_in_each_state(state):
    g = scipy_in(state)
    g._linearize_or([cmp("<=", X, num(3)), cmp(">=", X, num(12))])
    rows = len(g.b_ub)
    g._linearize_or([cmp("<=", X, num(3)), cmp(">=", X, num(8))])
    flags = [n for n in g.var_names if n.startswith("or_flag")]
    assert flags and len(g.A_ub) == len(g.b_ub) > rows
    if state == "built":
        g._reconcile_problem_metadata()
        # max x over x <= 10, (x <= 3 or x >= 12) and (x <= 3 or x >= 8): x >= 12 is out of reach, so 3
        assert optimum(g._snapshot_linear_problem()) == pytest.approx(3.0)
    # the second call's rows over its flags, by enumeration: they allow x exactly when x <= 3 or x >= 8
    at = {n: i for i, n in enumerate(g.var_names)}
    for xv in [0, 2, 3, 3.5, 5, 7.9, 8, 10]:
        ok = False
        for bits in range(2 ** len(flags)):
            point = [0.0] * len(g.var_names)
            point[at["x"]] = xv
            for k, f in enumerate(flags):
                point[at[f]] = (bits >> k) & 1
            ok = ok or all(sum(a * v for a, v in zip(r, point)) <= rhs + 1e-9
                           for r, rhs in zip(list(g.A_ub)[rows:], g.b_ub[rows:]))
        assert ok == (xv <= 3 or xv >= 8), xv


# ---------------------------------------------------------------- Gurobi generator

GUROBI_MODEL = "dvar float x;\nminimize x;\nsubject to {\n  x <= 10;\n  x >= 2;\n}\n"


def gurobi_in(state):
    from vantel.fellmark import GurobiCodeGenerator
    g = GurobiCodeGenerator(OPLCompiler().parse_model(GUROBI_MODEL, {}), {})
    if state == "generated":
        g.generate_code()
    return g


@pytest.mark.parametrize("state", ["new", "generated"])
def test_collected_bounds_refuse_lost_writes_and_take_a_whole_dict(state):
    g = gurobi_in(state)
    seen = ({"x": 2.0}, {"x": 10.0}) if state == "generated" else ({}, {})
    assert (g._collected_lbs, g._collected_ubs) == seen
    with pytest.raises(TypeError):
        g._collected_lbs["x"] = 5.0          # a write into a copy would be lost
    g._collected_lbs = {"x": 3, "y": -1.5}
    assert (g._collected_lbs, g._collected_ubs) == ({"x": 3.0, "y": -1.5}, seen[1])
    g._collected_ubs = {}
    assert g._collected_ubs == {} and g._collected_lbs["x"] == 3.0
    for bad, error in [({1: 2.0}, TypeError), ({"x": "2"}, TypeError), ({"x": math.nan}, ValueError), ([], TypeError)]:
        with pytest.raises(error):
            g._collected_lbs = bad
    assert g._collected_lbs == {"x": 3.0, "y": -1.5}


@pytest.mark.parametrize("attribute", ["gurobi_var_map", "dict_params", "tuple_types", "_comparison_sum_meta", "ast"])
def test_a_read_only_attribute_is_named_when_assigned(attribute):
    with pytest.raises(AttributeError, match=f"property '{attribute}' of 'GurobiCodeGenerator' object has no setter"):
        setattr(gurobi_in("new"), attribute, {})


def qq_name():
    return {"type": "name", "value": "qq"}


PLUS = b("+", b(">=", X, num(1)), num(2))

# method, arguments, and per state (new, generated) the text or the error.
GUROBI_TABLE = [
    ("_expr_name", (qq_name(), {}, True), ("qq", "qq")),
    ("_expr_name", (qq_name(), {}, False), ((ValueError, "Undeclared variable or unhandled context: qq"),) * 2),
    ("_expr_name", (X, {}, True), ("x", "x")),
    # as text alone a comparison operand stays a comparison: no truth, no helper binary
    ("_expr_binop", (PLUS, {}, True), ("((x >= 1) + 2)", "((x >= 1) + 2)")),
    ("_emit_reify_comparison", (X, num(3), "x", "3", "<>", "_cmp_expr_9"),
     ("# Reify (x <> 3) -> _cmp_expr_9\nmodel.addConstr(_cmp_expr_9 == 0, name=_vantel_cname('aux_reify_unk__cmp_expr_9'))",) * 2),
]


@pytest.mark.parametrize("state", range(2), ids=["new", "generated"])
@pytest.mark.parametrize("method, args, expected", GUROBI_TABLE,
                         ids=[f"{m}-{i}" for i, (m, _, _) in enumerate(GUROBI_TABLE)])
def test_gurobi_methods_in_each_state(method, args, expected, state):
    g = gurobi_in(["new", "generated"][state])
    want = expected[state]
    lines = list(g.gurobi_code_lines)
    if isinstance(want, tuple):
        with pytest.raises(want[0], match=want[1]):
            getattr(g, method)(*args)
    else:
        assert getattr(g, method)(*args) == want
    assert list(g.gurobi_code_lines) == lines  # these write nothing into the program


@pytest.mark.parametrize("op, sense, held, optimum", [
    (">=", "minimize", 1, 3.0),            # the binary at 1 forces x >= 3
    (">=", "maximize", 0, 3.0 - 1e-5),     # at 0 it forces x < 3, by the strict margin
    ("==", "maximize", 1, 3.0),
    ("!=", "minimize", 0, 3.0),            # at 0, x == 3
    ("<>", "maximize", 0, 10.0),           # not a comparison: the binary is 0 and x is free
])
def test_reify_comparison_ties_the_callers_binary(op, sense, held, optimum):
    gp = pytest.importorskip("gurobipy")
    from vantel.fellmark import GurobiCodeGenerator
    from vantel.gurobi_run import run_gurobi_program
    # a logical row brings the program's helpers; it holds whatever x is (x <= 10 < 100)
    text = f"dvar float x in 0..10;\ndvar boolean b;\n{sense} x;\nsubject to {{\n  b == (x >= 100);\n}}\n"
    g = GurobiCodeGenerator(OPLCompiler().parse_model(text, {}), {})
    program = g.generate_code()
    rows = g._emit_reify_comparison(X, num(3), "x", "3", op, "_cmp_expr_9")
    extra = ["_cmp_expr_9 = model.addVar(vtype=GRB.BINARY, name='held')", *rows.split("\n"),
             f"model.addConstr(_cmp_expr_9 == {held})"]
    program = program.replace("# Constraints\n", "# Constraints\n" + "\n".join(extra) + "\n", 1)
    try:
        results = run_gurobi_program(program)
    except gp.GurobiError as e:  # pragma: no cover - licence
        pytest.skip(str(e))
    assert results["objective_value"] == pytest.approx(optimum, abs=1e-9)


# ---------------------------------------------------------------- sums of comparisons

COUNT_MODEL = """dvar int x[1..3] in 0..3;
minimize sum(i in 1..3) x[i];
subject to {
  sum(i in 1..3) (x[i] >= 1) >= 2;
  sum(i in 1..3) (x[i] >= 1) <= 3;
  forall(k in 1..2)
    sum(i in 1..3: i != k) (x[i] >= k) >= 1;
}
"""


def test_a_sum_of_comparisons_is_a_list_of_binaries():
    from vantel.fellmark import GurobiCodeGenerator
    from fellmark_util import unwrapped
    g = GurobiCodeGenerator(OPLCompiler().parse_model(COUNT_MODEL, {}), {})
    text = unwrapped(g.generate_code())
    body = text[text.index("# Constraints\n") + len("# Constraints\n"):text.index("\nprint(")].splitlines()
    assert body[:5] == [
        "_cmp_sum_list_1 = []  # auxiliaries for sum of comparisons",
        "for i in range(1, 3 + 1):",
        "    _cmp_sum_list_1_aux = _vantel_binary(_vantel_named(_vantel_key('_t2', i), '_aux'))"
        "  # reified (x[i] >= 1)",
        "    # Reify (x[i] >= 1) -> _cmp_sum_list_1_aux",
        "    model.addConstr(_cmp_sum_list_1_aux == _vantel_truth(x[i] - (1), '>=', -1.0, 2.0, "
        "_vantel_key('_t2', i), line=4), name=_vantel_cname(_vantel_named(_vantel_key('_t2', i), '_link')))",
    ]
    assert body[5:9] == [
        "    _cmp_sum_list_1.append(_cmp_sum_list_1_aux)",
        "_cmp_sum_list_1_len = len(_cmp_sum_list_1)  # cardinality of comparison terms",
        "model.addConstr(_vantel_sum(_cmp_sum_list_1) >= 2, name='c0')",
        # an equal sum at the top level reuses the list
        "model.addConstr(_vantel_sum(_cmp_sum_list_1) <= 3, name='c1')",
    ]
    # inside an emitted loop the list is written anew for each pass, where it stands
    assert body[9:12] == ["for k in range(1, 2 + 1):",
                          "    _cmp_sum_list_3 = []  # auxiliaries for sum of comparisons",
                          "    for i in range(1, 3 + 1):"]
    assert "        if (i != k):" in body and "    model.addConstr(_vantel_sum(_cmp_sum_list_3) >= 1, name='c2_k')" in body
    meta = list(g._comparison_sum_meta.values())
    assert [m["list_name"] for m in meta] == ["_cmp_sum_list_1", "_cmp_sum_list_3"]
    assert meta[0] == {"list_name": "_cmp_sum_list_1", "len_var": "_cmp_sum_list_1_len", "len_name": None,
                       "scope_vars": ()}
    assert g._comparison_sum_accessors(meta[0], {}) == ("_cmp_sum_list_1", "_cmp_sum_list_1_len")


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_sums_of_comparisons_solve_to_the_enumerated_optimum(tmp_path, solver):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    from solving import enumerate_optimum, solve_text
    domains = {f"x{i}": range(0, 4) for i in (1, 2, 3)}
    xs = lambda v: [v["x1"], v["x2"], v["x3"]]
    predicates = [lambda v: sum(a >= 1 for a in xs(v)) >= 2,
                  lambda v: all(sum(xs(v)[i - 1] >= k for i in (1, 2, 3) if i != k) >= 1 for k in (1, 2))]
    optimum = enumerate_optimum(domains, predicates, lambda v: sum(xs(v)), "minimize")
    result = solve_text(tmp_path, COUNT_MODEL, solver=solver)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(optimum)


def test_a_list_written_in_a_guarded_block_is_not_reused_outside_it(tmp_path):
    pytest.importorskip("gurobipy")
    from solving import solve_text
    # the guard is false: a list written only under it does not exist after it
    model = ("int n = 0;\ndvar int x[1..3] in 0..3;\nminimize sum(i in 1..3) x[i];\nsubject to {\n"
             "  (n >= 1) => (sum(i in 1..3) (x[i] >= 1) >= 3);\n  sum(i in 1..3) (x[i] >= 1) >= 2;\n}\n")
    result = solve_text(tmp_path, model, solver="gurobi")
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(2.0)
