"""Inputs that once ended the interpreter inside the native modules: an empty
tuple as a subscript, column lists out of step with the generator, lookups
given indices that are not a list, a var_names reassigned after a build,
nodes that contain themselves. Each ends in a clean error or the right answer."""
import os

import pytest

from solving import solve_text
from tarnwick_nodes import b, ix, lit, name, num
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

SOLVERS = ["scipy", "gurobi"]
# The sanitizers reserve address space of their own, and their frames are about five times larger.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def need(solver):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")


# ---------------------------------------------------------------- an empty tuple as a subscript

RANGE_HEAD = "range R = 1..3;\nfloat p[R] = [1, 2, 3];\ndvar float x[R] in 0..1;\n"
KEYED_HEAD = '{string} S = ...;\nfloat p[S] = ...;\ndvar float x[S] in 0..1;\n'
KEYED_DATA = 'S = {"a", "b"};\np = #["a": 1, "b": 2]#;\n'

# (model, data, the index as refused, the domain it is not in); the faulty
# line is the fourth, or the fifth where a forall filter holds it.
EMPTY_TUPLE_CASES = {
    "objective": (RANGE_HEAD + "maximize p[<>] * x[1];\n", None, "()", "[1..3]"),
    "sum": (RANGE_HEAD + "maximize sum(i in R) p[<>] * x[i];\n", None, "()", "[1..3]"),
    "forall filter": (RANGE_HEAD + "maximize sum(i in R) x[i];\nsubject to { forall(i in R: p[<>] > 1) x[i] <= 0.5; }\n",
                      None, "()", "[1..3]"),
    "keyed data": (KEYED_HEAD + 'maximize p[<>] * x["a"];\n', KEYED_DATA, "()", "S"),
    "keyed data in a sum": (KEYED_HEAD + "maximize sum(s in S) p[<>] * x[s];\n", KEYED_DATA, "()", "S"),
    "keyed data in a forall filter": (
        KEYED_HEAD + "maximize sum(s in S) x[s];\nsubject to { forall(s in S: p[<>] > 1) x[s] <= 0.5; }\n",
        KEYED_DATA, "()", "S"),
    "variable": (RANGE_HEAD + "maximize x[<>];\n", None, "()", "[1..3]"),
    "second of two indices": ("range R = 1..3;\nfloat q[R][R] = [[1, 2, 3], [4, 5, 6], [7, 8, 9]];\n"
                              "dvar float x[R] in 0..1;\nmaximize q[1][<>] * x[1];\n", None, "1, ()", "[1..3]"),
}


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("road", ["compile_model", "solve"])
@pytest.mark.parametrize("case", list(EMPTY_TUPLE_CASES))
def test_empty_tuple_subscript_is_out_of_the_declared_domain(tmp_path, case, road, solver):
    need(solver)
    model, data, shown, domain = EMPTY_TUPLE_CASES[case]
    target = "x" if case == "variable" else ("q" if "two" in case else "p")
    with pytest.raises(SemanticError) as err:
        if road == "solve":
            solve_text(tmp_path, model, data, solver=solver)
        else:
            OPLCompiler().compile_model(model, data, solver=solver)
    text = str(err.value)
    assert f"Index [{shown}] for '{target}' is out of declared domain (() not in {domain})" in text
    assert f"Line {5 if 'filter' in case else 4}" in text


@pytest.mark.parametrize("solver", SOLVERS)
def test_keyed_data_read_by_its_keys_still_solves(tmp_path, solver):
    # The refusal is of the empty tuple alone: p["a"] + 2 p["b"] at x = 1 is 1 + 4.
    need(solver)
    model = KEYED_HEAD + 'maximize p["a"] * x["a"] + 2 * sum(s in S: s == "b") p[s] * x[s];\n'
    result = solve_text(tmp_path, model, KEYED_DATA, solver=solver)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(5.0)


def test_gurobi_refuses_a_tuple_index_without_a_list_of_elements():
    from vantel.fellmark import GurobiCodeGenerator

    c = OPLCompiler()
    tree = c.parse_model(RANGE_HEAD + "maximize p[<1>] * x[1];\n", {})
    objective = tree["objective"]["expression"]
    tuple_node = objective["left"]["dimensions"][0]
    for elements in [(), "ab", None]:
        tuple_node["elements"] = elements
        with pytest.raises(SemanticError, match="Malformed syntax tree|out of declared domain"):
            GurobiCodeGenerator(tree, {}).generate_code()


# ---------------------------------------------------------------- column lists handed to the declaration handlers

SCALAR = {"type": "dvar", "name": "v", "var_type": "int"}
INDEXED = {"type": "dvar_indexed", "name": "v", "var_type": "int", "dimensions": [{"type": "range_index",
           "start": num(1), "end": num(2)}], "iterators": []}
HANDLERS = {"scalar": ("_handle_scalar_variable_declaration", SCALAR),
            "indexed": ("_handle_indexed_variable_declaration", INDEXED)}


@pytest.mark.parametrize("handler", list(HANDLERS))
def test_declaration_handler_appends_to_the_generators_own_columns(handler):
    method, decl = HANDLERS[handler]
    g = SciPyCSCCodeGenerator({"declarations": []}, {})
    names, bounds, integ = [], [], []
    getattr(g, method)(decl, names, bounds, integ)
    expected = ["v"] if handler == "scalar" else ["v_1", "v_2"]
    assert names == expected
    assert dict(g.var_indices) == {n: i for i, n in enumerate(expected)}
    assert bounds == [[None, None]] * len(expected) and integ == [1] * len(expected)
    # The same lists again: a second declaration follows the first.
    getattr(g, method)(dict(decl, name="w"), names, bounds, integ)
    assert list(g.var_indices) == names and len(names) == 2 * len(expected)


@pytest.mark.parametrize("handler", list(HANDLERS))
@pytest.mark.parametrize("columns_before, given", [(0, ["a"]), (0, ["a", "b", "c"]), (1, []), (3, ["x"])],
                         ids=["longer", "much longer", "shorter", "shorter by two"])
def test_declaration_handler_refuses_a_column_list_out_of_step(handler, columns_before, given):
    method, decl = HANDLERS[handler]
    g = SciPyCSCCodeGenerator({"declarations": []}, {})
    own = []
    for k in range(columns_before):
        g._handle_scalar_variable_declaration({"type": "dvar", "name": f"c{k}"}, own, [], [])
    before = dict(g.var_indices)
    names = list(given)
    with pytest.raises(ValueError, match="var_names holds"):
        getattr(g, method)(decl, names, [], [])
    # Refused before anything changed, on either side.
    assert names == given
    assert dict(g.var_indices) == before
    assert g.var_names == own


# ---------------------------------------------------------------- indices of an inline parameter lookup

def inline_param_generator():
    tree = OPLCompiler().parse_model("float q[1..2] = [1, 2];\ndvar float x in 0..1;\nmaximize x;\n", {})
    return SciPyCSCCodeGenerator(tree, {})


def test_resolve_ast_parameter_reads_a_listed_index():
    g = inline_param_generator()
    assert g._resolve_ast_parameter("q", [2]) == (False, 2.0, False)
    with pytest.raises(SemanticError, match="AST parameter 'q'"):
        g._resolve_ast_parameter("q", [3])


class StrName(str):
    pass


class ListIndices(list):
    pass


@pytest.mark.parametrize("name_arg, indices", [
    ("q", (1,)), ("q", "1"), ("q", 1), ("q", {1: 1}), ("q", {1}), ("q", ListIndices([1])),
    (StrName("q"), [1]), (1, [1]), (None, [1]),
])
def test_resolve_ast_parameter_refuses_other_argument_types(name_arg, indices):
    with pytest.raises(TypeError):
        inline_param_generator()._resolve_ast_parameter(name_arg, indices)


# ---------------------------------------------------------------- var_names reassigned after a build

BUILT_MODEL = """range R = 1..6;
dvar float x[R] in 0..10;
dvar int z[R] in 0..5;
dvar boolean w[R];
maximize sum(i in R) (x[i] + z[i]);
subject to {
  forall(i in R) (x[i] >= 3) => (z[i] <= 2);
  forall(i in R) w[i] == 1 => x[i] <= 5;
  sum(i in R) x[i] <= 20;
}
"""

X3 = ix("x", lit(3))
Z2 = ix("z", lit(2))
# x[3] + z[2] - 4 lies in [-4, 11]: a big-M of max(4, 11, 15) + 1.
COMPARISON = b("<=", b("+", X3, Z2), num(4), sem_type="boolean")
BOUND_CALLS = {
    "_infer_var_bounds": (("x_3",), (0.0, 10.0)),
    "_var_bounds_safe": ((X3,), (0.0, 10.0)),
    "_linear_bounds_safe": ((b("+", X3, Z2),), (0.0, 15.0)),
    "_big_m_for_comparison": ((COMPARISON,), 16.0),
}


@pytest.fixture(scope="module")
def built():
    g = SciPyCSCCodeGenerator(OPLCompiler().parse_model(BUILT_MODEL, {}), {})
    g.build_problem()
    return g


@pytest.mark.parametrize("names", [["x_1"], [], ["n"] * 200], ids=["shorter", "empty", "longer"])
@pytest.mark.parametrize("method", list(BOUND_CALLS))
def test_bounds_read_the_builds_columns_whatever_var_names_holds(built, method, names):
    args, expected = BOUND_CALLS[method]
    original = list(built.var_names)
    assert getattr(built, method)(*args) == pytest.approx(expected)
    built.var_names = names
    try:
        assert getattr(built, method)(*args) == pytest.approx(expected)
    finally:
        built.var_names = original


# ---------------------------------------------------------------- per-column lists a caller assigned

@pytest.mark.parametrize("attr, value, call", [
    ("aux_created", 5, lambda g: g._ensure_aux_binary("q")),
    ("aux_created", ("a",), lambda g: g._ensure_aux_binary("q")),
    ("lower_bounds", "ab", lambda g: g._add_variable("v")),
    ("c", 3, lambda g: g._ensure_aux_binary("q")),
    ("integrality", {}, lambda g: g._ensure_aux_binary("q")),
])
def test_a_per_column_list_that_is_no_list_is_refused_before_any_column_is_added(attr, value, call):
    g = SciPyCSCCodeGenerator({"declarations": []}, {})
    g.lower_bounds, g.upper_bounds = [], []
    setattr(g, attr, value)
    with pytest.raises(TypeError, match=attr):
        call(g)
    assert dict(g.var_indices) == {}


# ---------------------------------------------------------------- nodes that contain themselves

SELF_PLAIN = "dvar float x in 0..10;\nmaximize x;\nsubject to {\n  %s;\n}\n"
SELF_LOOP = "range R = 1..3;\ndvar float x[R] in 0..10;\nmaximize sum(i in R) x[i];\nsubject to {\n  forall(i in R) %s;\n}\n"

# Run apart: a fault here is a process that never ends or eats the memory.
SELF_SCRIPT = r"""
import os, resource, sys
if "asan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
from vantel.fellmark import GurobiCodeGenerator
from vantel.problem_record import record_of
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

text, place, kind = sys.argv[1], sys.argv[2], sys.argv[3]
tree = OPLCompiler().parse_model(text, {})
node = {"type": kind}
if kind == "paren":
    node["expression"] = node
elif kind == "binop":
    node.update(op="+", left=node, right={"type": "number", "value": 1})
elif kind == "sum":
    one = {"type": "number", "value": 1}
    node.update(expression=node, iterators=[{"iterator": "k", "range": {"type": "range_specifier", "start": one,
                                                                         "end": {"type": "number", "value": 2}}}])
else:
    node["value"] = node
if place == "bound":
    tree["declarations"][0]["upper_bound"] = node
elif place == "objective":
    tree["objective"]["expression"] = {"type": "binop", "op": "+", "left": tree["objective"]["expression"],
                                       "right": node}
else:
    c = tree["constraints"][0]
    c = c["constraint"] if c["type"] == "forall_constraint" else c
    if c["type"] == "implication_constraint":
        c["consequent"] = node
    else:
        c["left"]["right"] = node   # the second operand of the disjunction
for name, run in [("scipy", lambda: SciPyCSCCodeGenerator(tree, {}).build_problem()),
                  ("record", lambda: record_of(tree, {})),
                  ("gurobi", lambda: GurobiCodeGenerator(tree, {}).generate_code())]:
    try:
        run()
        print(name, "built")
    except (SemanticError, NotImplementedError):
        # A cycle through parentheses may be refused as an unsupported form.
        print(name, "refused")
"""


@pytest.mark.parametrize("kind", ["not", "paren", "uminus", "binop"])
@pytest.mark.parametrize("where", ["plain", "loop"])
@pytest.mark.parametrize("form", ["(x%s >= 1) => (x%s <= 5)", "(x%s >= 1) || (x%s <= 5)"],
                         ids=["implication", "disjunction"])
def test_a_node_that_contains_itself_is_refused_by_every_walk(form, where, kind):
    index = "[i]" if where == "loop" else ""
    text = (SELF_LOOP if where == "loop" else SELF_PLAIN) % (form % (index, index))
    assert_refused_apart(text, "constraint", kind)


def assert_refused_apart(text, place, kind):
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", SELF_SCRIPT, text, place, kind], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split("\n")[:3] == ["scipy refused", "record refused", "gurobi refused"]


@pytest.mark.parametrize("kind", ["sum", "not", "uminus"])
@pytest.mark.parametrize("place", ["bound", "objective"])
def test_a_node_that_contains_itself_in_a_bound_or_the_objective_is_refused(place, kind):
    # A sum inside itself copied its enclosing sums at every level: memory ran out first.
    assert_refused_apart(SELF_PLAIN % "x <= 9", place, kind)


# ---------------------------------------------------------------- long chains

CHAIN = 2000 if SANITIZED else 12000
# Walked once per level the 12000 levels took about ten seconds (quadratic); linear, a fraction of one.
CHAIN_SECONDS = 60 if SANITIZED else 5


@pytest.mark.timed
@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("count, sense, expected", [(CHAIN + 1, "maximize", 7), (CHAIN, "minimize", 8)],
                         ids=["odd", "even"])
def test_a_long_run_of_negations_solves_in_time(tmp_path, solver, count, sense, expected):
    # An odd run of '!' before x >= 8 leaves x <= 7, an even one x >= 8 (x whole in 0..10).
    import time

    need(solver)
    model = f"dvar int x in 0..10;\n{sense} x;\nsubject to {{\n  {'!' * count}(x >= 8);\n}}\n"
    start = time.perf_counter()
    result = solve_text(tmp_path, model, solver=solver)
    assert time.perf_counter() - start < CHAIN_SECONDS
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(expected)


@pytest.mark.timed
@pytest.mark.parametrize("solver", SOLVERS)
def test_a_long_conjunction_with_its_variable_first_solves_in_time(tmp_path, solver):
    # x <= 7 then conditions on data that all hold: the optimum is 7.
    import time

    need(solver)
    chain = " && ".join(["x <= 7"] + [f"p >= {-(i % 5)}" for i in range(CHAIN)])
    model = f"int p = 1;\ndvar float x in 0..10;\nmaximize x;\nsubject to {{\n  {chain};\n}}\n"
    start = time.perf_counter()
    result = solve_text(tmp_path, model, solver=solver)
    assert time.perf_counter() - start < CHAIN_SECONDS
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(7.0)


# ---------------------------------------------------------------- callers' containers changed by their own elements
# A read past a list's end or through a freed item is reported by the
# sanitizer run; a release build may read stale memory that still looks right.

class ClearingName(str):
    """A name whose hash empties the list that holds it."""
    victim = None

    def __hash__(self):
        if ClearingName.victim is not None:
            ClearingName.victim.clear()
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def test_flat_keys_and_values_are_read_from_a_copy():
    g = SciPyCSCCodeGenerator({"declarations": []}, {})
    given = [ClearingName("a"), 1, "b", 2]
    ClearingName.victim = given
    try:
        assert g._convert_flat_kv_to_dict(given) == {"a": 1, "b": 2}
    finally:
        ClearingName.victim = None


def test_sum_term_loop_variables_are_read_from_a_copy():
    g = SciPyCSCCodeGenerator({"declarations": []}, {})
    loop_vars = [ClearingName("i"), "j"]
    ClearingName.victim = loop_vars
    try:
        env, keep = g._should_include_sum_term(loop_vars, (1, 2), set(), {}, None, num(0))
    finally:
        ClearingName.victim = None
    assert keep is True and env == {"i": 1, "j": 2}


# ---------------------------------------------------------------- every method, odd arguments

SWEEP_MODEL = """range R = 1..3;
{string} S = {"a", "b"};
float p[R] = [1, 2, 3];
dvar float x[R] in 0..10;
dvar int y[S] in 0..4;
dvar boolean z;
maximize sum(i in R) p[i] * x[i] + sum(s in S) y[s] + z;
subject to {
  forall(i in R) (x[i] >= 2) => (z == 1);
  (x[1] <= 3) || (y["a"] >= 2);
  c1: x[2] + x[3] <= 12;
}
"""


def sweep_subjects():
    from vantel.fellmark import GurobiCodeGenerator
    from vantel.tarnwick import ExpressionEvaluator

    tree = OPLCompiler().parse_model(SWEEP_MODEL, {})

    def scipy(state):
        g = SciPyCSCCodeGenerator(tree, {})
        if state == "built":
            g.build_problem()
        return g

    def gurobi(state):
        g = GurobiCodeGenerator(tree, {})
        if state == "built":
            g.generate_code()
        return g

    return {("scipy", "new"): lambda: scipy("new"), ("scipy", "built"): lambda: scipy("built"),
            ("gurobi", "new"): lambda: gurobi("new"), ("gurobi", "built"): lambda: gurobi("built"),
            ("evaluator", "built"): lambda: ExpressionEvaluator(scipy("built"))}


def odd_arguments():
    """Wrong types, subclasses, containers that hold themselves, numbers at the
    edges, nodes without their fields, and lists shorter and longer than a
    generator's own; each method gets them alone and in pairs and triples."""
    loop = []
    loop.append(loop)
    ring = {}
    ring["value"] = ring
    ring["type"] = "not"
    values = [None, 0, 2 ** 70, float("nan"), float("inf"), -0.0, True, "", "x_1", ClearingName("x"),
              [], ["x_1"], ["n"] * 100, loop, ListIndices([1]), (), (1,), {}, {"x_1": 1.0}, {1: 2}, ring, {1},
              ix("x", lit(2)), b("<=", ix("x", lit(2)), num(3), sem_type="boolean"), {"type": None}, {"type": "binop"},
              ix("p", {"type": "tuple_literal", "elements": []}), object()]
    out = [()] + [(v,) for v in values]
    out += [(values[i], values[(3 * i + 1) % len(values)]) for i in range(len(values))]
    out += [(values[i], values[(5 * i + 2) % len(values)], values[(7 * i + 3) % len(values)]) for i in range(len(values))]
    # Arguments that name what the model holds, with the rest out of shape.
    dvar = {"type": "dvar", "name": "v", "var_type": "int"}
    out += [("p", (1,)), ("p", "1"), ("p", {1: 1}), ("x", [2, 2]), ("x", []), (dvar, ["a"], [], []),
            (dvar, [], [], []), (dvar, ["n"] * 100, [[0, 1]], [1]), ({"x_1": 1.0}, [0.0, 1.0]), ({"x_1": 1.0}, [])]
    return out


SUBJECTS = sweep_subjects()


def sweep_methods():
    out = []
    for key, make in SUBJECTS.items():
        for attr in dir(make()):
            if attr.startswith("__") or attr in ("build_problem", "generate_code"):
                continue
            out.append((key, attr))
    return out


# What a clean refusal of odd arguments is: the errors a Python caller can
# act on. SystemError, MemoryError, a bare RuntimeError (RecursionError
# included) or any other class is a fault and fails the test by name.
CLEAN_REFUSALS = (TypeError, ValueError, LookupError, AttributeError, ArithmeticError, NotImplementedError,
                  SemanticError)


def refuses_cleanly(call, what):
    try:
        call()
    except CLEAN_REFUSALS:
        pass
    except Exception as e:
        pytest.fail(f"{what}: {type(e).__name__}: {e}")


@pytest.mark.parametrize("key, method", sweep_methods(), ids=lambda v: v if isinstance(v, str) else "-".join(v))
def test_every_method_refuses_odd_arguments_cleanly(key, method):
    subject = SUBJECTS[key]()
    if not callable(getattr(subject, method, None)):
        return
    for i, args in enumerate(odd_arguments()):
        if i % 20 == 19:  # a call may leave the generator in any state; a fresh one now and then
            subject = SUBJECTS[key]()
        refuses_cleanly(lambda: getattr(subject, method)(*args), f"{method}{args!r:.200}")


STATE_READERS = [("_infer_var_bounds", ("x_3",)), ("_var_bounds_safe", (X3,)), ("_linear_bounds_safe", (b("+", X3, Z2),)),
                 ("_big_m_for_comparison", (COMPARISON,)), ("_make_constraint_row", ({"x_3": 1.0},)),
                 ("_reconcile_problem_metadata", ()), ("_refresh_problem_metadata_code_lines", ()),
                 ("_snapshot_linear_problem", ()), ("_ensure_aux_binary", ("q",))]


@pytest.mark.parametrize("attr", ["var_names", "bounds", "integrality", "c", "b_ub", "aux_created"])
@pytest.mark.parametrize("change", ["first only", "empty", "doubled"])
def test_a_built_generator_survives_its_lists_reassigned(attr, change):
    for method, args in STATE_READERS:
        g = SciPyCSCCodeGenerator(OPLCompiler().parse_model(BUILT_MODEL, {}), {})
        g.build_problem()
        own = list(getattr(g, attr))
        setattr(g, attr, {"first only": own[:1], "empty": [], "doubled": own + own}[change])
        refuses_cleanly(lambda: getattr(g, method)(*args), f"{method} after {attr} {change}")


# ---------------------------------------------------------------- through the Vantel MCP server

def test_the_server_refuses_an_empty_tuple_subscript_and_stays_up(tmp_path):
    import asyncio
    import json

    from test_mcp_stdio import connect
    from test_mcp_dunmere import SMALL_MODEL, SMALL_OPTIMUM

    pytest.importorskip("gurobipy")
    model = EMPTY_TUPLE_CASES["objective"][0]

    async def scenario():
        async with connect("vantel.dunmere", tmp_path) as s:
            await s.initialize()
            refused = [await s.call_tool(tool, {"model_text": model, "solver": solver})
                       for tool in ("export_py_strings_tool", "solve_strings_tool") for solver in SOLVERS]
            after = await s.call_tool("solve_strings_tool", {"model_text": SMALL_MODEL, "solver": "gurobi"})
            return refused, after

    refused, after = asyncio.run(scenario())
    for r in refused:
        assert r.isError
        assert "Index [()] for 'p' is out of declared domain" in r.content[0].text
    assert not after.isError
    assert json.loads(after.content[0].text)["objective_value"] == pytest.approx(SMALL_OPTIMUM)


class ClearingFloat(float):
    """A number whose conversion empties the list that holds it."""
    victim = None

    def __float__(self):
        if ClearingFloat.victim is not None:
            ClearingFloat.victim.clear()
        return float.__float__(self)

    def __index__(self):
        raise TypeError("not an index")


def clearing_row():
    row = [ClearingFloat(1.0), 2.0, 3.0]
    ClearingFloat.victim = row
    return row


@pytest.mark.parametrize("road", ["DenseRows.append", "SparseRows.append_dense_row"])
def test_a_dense_row_is_read_from_a_copy(road):
    from vantel.glenvarr import DenseRows, SparseRows

    row = clearing_row()
    try:
        if road == "DenseRows.append":
            rows = DenseRows([], [], [], 0, 3)
            rows.append(row)
        else:
            sparse = SparseRows()
            sparse.append_dense_row(row, 0.0)
            rows = sparse.to_dense(3)
    finally:
        ClearingFloat.victim = None
    assert rows.tolist() == [[1.0, 2.0, 3.0]]


def test_a_point_is_read_from_a_copy():
    from vantel.problem_record import check

    g = SciPyCSCCodeGenerator(OPLCompiler().parse_model("dvar float x in 0..1;\ndvar float y in 0..1;\n"
                                                        "dvar float z in 0..1;\nmaximize x + y + z;\n", {}), {})
    problem = g.build_problem()
    point = [ClearingFloat(1.0), 1.0, 1.0]
    ClearingFloat.victim = point
    try:
        assert check(problem, point) is None
    finally:
        ClearingFloat.victim = None


@pytest.mark.parametrize("solver", SOLVERS)
def test_flat_keyed_data_is_read_from_a_copy(solver):
    # q["a"] + 2 q["b"] at y = 1: 1 + 4, whatever a key's hash does to the data's list.
    from vantel.fellmark import GurobiCodeGenerator

    model = '{string} S = ...;\nfloat q[S] = ...;\ndvar float y[S] in 0..1;\nmaximize sum(s in S) q[s] * y[s];\n'
    data = {"S": ["a", "b"]}
    flat = [ClearingName("a"), 1, "b", 2]
    data["q"] = flat
    ClearingName.victim = flat
    try:
        if solver == "scipy":
            problem = SciPyCSCCodeGenerator(OPLCompiler().parse_model(model, data), data).build_problem()
            assert list(problem.c) in ([-1.0, -2.0], [1.0, 2.0])
        else:
            code = GurobiCodeGenerator(OPLCompiler().parse_model(model, data), data).generate_code()
            assert "'a': 1" in code and "'b': 2" in code
    finally:
        ClearingName.victim = None
