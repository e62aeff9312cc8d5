"""Inputs the fuzz harness (tests/fuzzing.py) found to break the interpreter,
each cut down to what shows the fault: they give a clean error now."""
import time

import pytest

from vantel.tarnwick import ProblemRecordBuilder, SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

# an implication and a disjunction: the build adds auxiliary binary columns
LOGIC = "dvar int x in 0..3;\ndvar boolean b;\nmaximize x;\nsubject to {\n  b => x <= 2;\n  x >= 1 || b;\n}\n"


def generator(cls=SciPyCSCCodeGenerator, model=LOGIC):
    return cls(OPLCompiler().parse_model(model, {}), {})


# A column list (or the program's lines) a caller replaced by something that
# is not a list, then a step that appends to it: PyList_Append was handed the
# object and the step ended in SystemError. (Its siblings aux_created, c,
# integrality and lower_bounds are in test_native_boundaries.py.)
@pytest.mark.parametrize("attr", ["var_names", "bounds", "scipy_code_lines"])
@pytest.mark.parametrize("value", [None, {}, (1,)])
def test_non_list_attribute_then_new_column_is_a_type_error(attr, value):
    g = generator()
    if attr == "scipy_code_lines":
        g.scipy_code_lines = value
        step = g._build_variables
    else:
        g._build_variables()
        setattr(g, attr, value)
        step = g._new_bool_aux_var
    with pytest.raises(TypeError, match=attr):
        step()


@pytest.mark.parametrize("value", [1, object(), None])
def test_bounds_without_a_length_then_the_logical_lowering_is_a_type_error(value):
    # the length of bounds failed and its error stayed pending while the
    # lowering went on: "returned a result with an exception set"
    model = "dvar int x in -2..3;\ndvar boolean b;\nsubject to {\n  (x == -1) => b;\n}\n"
    g = generator(ProblemRecordBuilder, model)
    g.build()
    g.integrality = g.integrality + [1]
    g.bounds = value
    with pytest.raises(TypeError, match="has no len"):
        g._build_constraints()


def test_a_generator_in_a_cycle_through_its_own_bound_is_collected():
    import gc
    import weakref

    model = "dvar float x_1 in 0..5;\ndvar float x[1..2] in 0..3;\nmaximize 2 * x_1 + x[1];\n"
    g = generator(model=model)
    # the bound of x reaches back to its generator, whose declarations the lookup indexed
    g.ast["declarations"][1]["upper_bound"]["value"] = [{"g": g}]
    with pytest.raises(SemanticError):
        g._eval_bound_dynamic(g.ast["objective"]["expression"]["left"], g.ast["objective"])
    alive = weakref.ref(g)
    del g
    gc.collect()
    assert alive() is None


def test_a_generator_in_a_cycle_through_a_key_it_read_as_zero_is_collected():
    """The keys the build reads as 0 (kept for the warning) are the tree's own index values: one that
    reaches back to the generator (a function whose globals hold it) left both alive for good."""
    import gc
    import weakref

    model = ("tuple P { int a; int b; }\nP arr[1..2][0..1] = ...;\ndvar float+ x;\nmaximize x;\n"
             "subject to {\n  x <= arr[2][0].b + arr[1][1].a;\n}\n")
    c = OPLCompiler()
    data = c.parse_data("arr = [[<1, 2>, <3, 4>], [<5, 6>, <7, 8>]];")
    g = SciPyCSCCodeGenerator(c.parse_model(model, data), data)
    index = g.ast["constraints"][0]["right"]["left"]["base"]["dimensions"][0]
    index["value"] = lambda held=g: held
    with pytest.raises(SemanticError, match="Not a linear expression"):
        g.generate_code()
    alive = weakref.ref(g)
    del g, index
    gc.collect()
    assert alive() is None


def test_checking_a_point_after_a_build_that_stopped_at_the_variables_is_a_semantic_error():
    # the build stops before its constraints (a range bound of a kind it cannot
    # read), so it never made its row state; the check read that missing state
    # as a row state (SIGSEGV)
    model = "range I = 1..4;\ndvar boolean b[I];\nsubject to {\n  b[1] == 1;\n}\n"
    ast = OPLCompiler().parse_model(model, {})
    ast["declarations"][0]["start"]["type"] = "bogus"
    g = SciPyCSCCodeGenerator(ast, {})
    with pytest.raises(SemanticError, match="index bound type: bogus"):
        g.generate_code()
    with pytest.raises(SemanticError, match="'b\\[1\\]'"):
        g._check_point(())


def test_a_collection_during_a_deep_walk_has_the_stack_to_free_a_nested_list():
    # A batch of the harness's inputs (seed and numbers are the reproducer): a
    # generator left in a cycle with a nested list was collected while another
    # walk was deep in the stack, and CPython freed the list a frame per level
    # into the 160 KB the walks kept free: SIGSEGV at input 25583.
    import subprocess
    import sys
    from pathlib import Path

    harness = Path(__file__).parent / "fuzzing.py"
    out = subprocess.run([sys.executable, str(harness), "--child", "--seed", "1797190909", "--start", "25500",
                          "--count", "84", "--end", "9999999999"], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.rstrip().endswith("DONE")


# ---------------------------------------------------------------------------
# Hangs: inputs that ran past the harness's time. Each runs in a child process
# with a deadline, so that a regression fails the test instead of stalling the run.

def _in_child(code, seconds=60):
    """The last line the child prints, as JSON; fails when the child overruns `seconds`."""
    import json
    import subprocess
    import sys
    import textwrap

    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                             timeout=seconds, check=True).stdout
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {seconds} s")
    return json.loads(out.strip().splitlines()[-1])


_RUN_ROAD = '''
import contextlib, io, json, logging, sys
logging.disable(logging.WARNING)
import vantel
from vantel import scipy_run, tarnwick
from vantel.vantel_core import OPLCompiler
model, road = sys.argv[1:] if len(sys.argv) > 2 else ({model!r}, {road!r})
with contextlib.redirect_stdout(io.StringIO()):
    if road == "program":
        ns = {{"results_container": {{}}}}
        exec(compile(OPLCompiler().compile_model(model, None, solver="scipy")[1], "<program>", "exec"), ns)
        r = ns["results_container"]["scipy_output"]
    elif road == "gurobi":
        r = vantel.solve("m.mod", None, solver="gurobi", model_text=model)
    else:
        p = tarnwick.SciPyCSCCodeGenerator(OPLCompiler().parse_model(model, {{}}), {{}}).build_problem()
        r = scipy_run.checked(p, *scipy_run._solve(p, None, None, road))
print(json.dumps([r.get("status"), r.get("objective_value"), r.get("solution", {{}}).get("x")]))
'''

# x's bound maxint (2**31 - 1) took SciPy's HiGHS (1.12), searching without presolve (the big-M of
# 3x is 6.4e9), into a loop at its root that its time limit did not end. By hand: c = 1 and the
# first constraint give x + y >= 2 with y <= 1; the second holds always (-b + 1 >= 3 never does);
# -x + 2y - 3b + 2 is best at y = 1, x = 1, b = 0: 3.
MAXINT_MIP = ("dvar int x in -2..maxint;\ndvar int y in 0..3;\ndvar boolean b;\ndvar boolean c;\n"
              "maximize -1*x + 2*y + -3*b + 2*c;\nsubject to {\n"
              "  ((((-1*x + -1*y < -1) && (-1*y >= -1)) && c)) == true;\n"
              "  ((((2*y + 3*x + 1 < 1)) != ((2*b + 2*y < 1.5))) || ((-1*b + 1 >= 3) => (3*y + 3*x + 2 == 1)));\n"
              "  c;\n}\n")
# The search is handed x's far side open first; an optimum past it (here: none, the search
# without that side is unbounded) sends the model to the search as given: x = maxint.
MAXINT_TOP = "dvar int x in 0..maxint;\ndvar int y in 0..1;\nmaximize x + y;\nsubject to {\n  2*y <= 1;\n}\n"


@pytest.mark.parametrize("road", ["highs", "linprog", "program", "gurobi"])
@pytest.mark.parametrize("model, optimum, x", [(MAXINT_MIP, 3.0, 1.0), (MAXINT_TOP, 2147483647.0, 2147483647.0)],
                         ids=["maxint-mip", "maxint-top"])
def test_a_mip_over_an_integer_column_up_to_maxint_ends_with_its_optimum(road, model, optimum, x):
    if road == "gurobi":
        pytest.importorskip("gurobipy")
    assert _in_child(_RUN_ROAD.format(model=model, road=road)) == ["OPTIMAL", optimum, x]


# y's bound -maxint: the search without it is unbounded, and with it as y's own bound (the search
# without presolve: the big-M of y's rows is 2.1e9) it ran past its time limit. By hand: y at its
# bound keeps y <= -4 and leaves x + y >= -7 false; x <= -3 would need y >= -2, so x >= -2: the
# optimum is -2 + 2 * -2147483647 = -4294967296, and any answer within the MIP gap (1e-4 of it) of
# that is OPTIMAL too, its x between -2 and 5.
MAXINT_BOTTOM = ("dvar int x in -5..5;\ndvar int y in -maxint..5;\nminimize x + 2*y;\nsubject to {\n"
                 "  x <= -3 => y >= -2;\n  y <= -4 || x >= -1;\n  x + y >= -7 => x - y <= -3;\n}\n")


@pytest.mark.parametrize("road", ["highs", "linprog", "program", "gurobi"])
def test_a_mip_with_an_integer_column_down_to_minus_maxint_ends_within_its_gap(road):
    if road == "gurobi":
        pytest.importorskip("gurobipy")
    status, objective, x = _in_child(_RUN_ROAD.format(model=MAXINT_BOTTOM, road=road))
    assert status == "OPTIMAL" and -2 <= x <= 5
    assert objective == x - 2 * 2147483647 and objective <= -4294967296 * (1 - 1e-4)


def test_the_callers_time_limit_bounds_the_whole_solve_not_each_run(monkeypatch):
    import contextlib
    import io
    import time

    from vantel import scipy_run

    # logical rows: the MIP run, then its polish, each given what the runs before it left (a polish past the
    # deadline may take up to scipy_run._KEEP: tests/test_limits.py)
    p = generator(model="dvar int x in 0..3;\ndvar float z in 0..2.5;\ndvar boolean b;\nmaximize x + z;\n"
                  "subject to {\n  b => x + z <= 2.5;\n  !b => x <= 1;\n}\n").build_problem()
    given = []
    for name in ("run", "polish"):
        real = getattr(scipy_run._Direct, name)

        def slow(self, *args, _real=real, **kwargs):
            given.append(args[-1].get("time_limit"))
            time.sleep(0.6)
            return _real(self, *args, **kwargs)

        monkeypatch.setattr(scipy_run._Direct, name, slow)
    monkeypatch.setattr(scipy_run, "_stands", lambda *args: False)  # the point is polished
    token = scipy_run.time_limit.set(3.0)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            scipy_run._solve(p, None, None, "highs")
    finally:
        scipy_run.time_limit.reset(token)
    assert len(given) >= 2 and given[0] <= 3.0
    assert given[1] <= 2.45, given  # 3 s less the 0.6 s the first run took


# A forall and a sum over 1..maxint whose inner range i..3 is empty for every i past 3: each
# generator walked (or its program ran) 2**31 values of i. By hand: the objective is the sum of
# all nine x; the bounds are x[i][j] >= i*j for j >= i, and x[2][2], x[3][3] >= 10:
# 1 + 2 + 3 + 10 + 6 + 10 = 32.
DEPENDENT_EMPTY = ("int n = maxint;\nrange I = 1..maxint;\ndvar float+ x[1..3][1..3];\n"
                   "minimize sum(i in {outer}, j in i..3) x[i][j] + sum(i in 1..3, j in 1..3: j < i) x[i][j];\n"
                   "subject to {{\n  forall(i in {outer}, j in i..3) x[i][j] >= i * j;\n"
                   "  forall(i in 1..3: i >= 2) x[i][i] >= 10;\n}}\n")


@pytest.mark.parametrize("outer", ["1..maxint", "1..n", "I"], ids=["written", "parameter", "named-range"])
@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_a_loop_whose_inner_range_empties_for_good_stops_there(solver, outer):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    model = DEPENDENT_EMPTY.format(outer=outer)
    code = f'''
        import contextlib, io, json, logging
        logging.disable(logging.WARNING)
        import vantel
        from vantel.vantel_core import OPLCompiler
        model = {model!r}
        OPLCompiler().compile_model(model, None, solver={solver!r})
        with contextlib.redirect_stdout(io.StringIO()):
            r = vantel.solve("m.mod", None, solver={solver!r}, model_text=model)
        print(json.dumps([r["status"], r["objective_value"]]))
        '''
    assert _in_child(code) == ["OPTIMAL", 32.0]


@pytest.mark.parametrize("outer", ["1..3", "1..1000", "1..5000", "1..maxint", "1..n", "I"])
def test_the_cut_walk_gives_the_rows_of_the_whole_walk_on_both_paths(outer):
    # the templates and the general evaluator, cut or not (1000: under the size a walk is cut from)
    model = DEPENDENT_EMPTY.format(outer=outer)
    records = []
    for templates in (True, False):
        g = generator(model=model)
        g._use_templates = templates
        p = g.build_problem()
        indptr, indices, data = p.csr("ub")
        rows = (indptr.tolist(), indices.tolist(), data.tolist(), list(p.held("b_ub")))
        records.append(rows + (p.cost_array().tolist(),))
    assert records[0] == records[1]
    # six rows x[i][j] >= i*j (j >= i) and the two of x[i][i] >= 10, as -x <= -rhs
    assert sorted(records[0][3]) == sorted([-1.0, -2.0, -3.0, -4.0, -6.0, -9.0, -10.0, -10.0])


def _self_holding_list():
    row = [1, 2]
    row.append(row)
    return [row]


def _row_holding_the_set():
    row = [1, 2]
    rows = [row]
    row.append(rows)
    return rows


# Tuple-set data that holds itself: the Gurobi generator's data section ended in a bare RecursionError
# ("while converting a tuple element") that named neither the set nor the data.
@pytest.mark.parametrize("elements", [_self_holding_list, _row_holding_the_set],
                         ids=["row-holds-itself", "row-holds-set"])
@pytest.mark.parametrize("face, names_set", [("gurobi", True), ("scipy", False)])
def test_tuple_set_data_that_holds_itself_is_a_semantic_error(elements, face, names_set):
    from vantel.fellmark import GurobiCodeGenerator

    model = "tuple T { int a; int b; }\n{T} S = ...;\ndvar float x in 0..1;\nmaximize x;\n"
    ast = OPLCompiler().parse_model(model, {"S": []})
    cls = GurobiCodeGenerator if face == "gurobi" else SciPyCSCCodeGenerator
    with pytest.raises(SemanticError, match="nested too deeply") as err:
        cls(ast, {"S": elements()}).generate_code()
    assert ("'S'" in str(err.value)) is names_set


# A forall over a range of 2**63 values: the SciPy build refused it, the Gurobi program walked it.
# Both generators now refuse it alike, at its line.
@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
@pytest.mark.parametrize("declared", [True, False], ids=["named-range", "written-range"])
def test_a_forall_over_more_values_than_any_range_holds_is_refused_alike(solver, declared):
    top = "9223372036854775807"
    head = f"range I = 0..{top};\n" if declared else ""
    over = "I" if declared else f"0..{top}"
    model = (head + "dvar float+ x[1..3];\nmaximize sum(i in 1..3) x[i];\nsubject to {\n"
             f"  forall(i in {over}) sum(j in 1..3: j == i) x[j] <= 2 * i;\n}}\n")
    with pytest.raises(SemanticError, match=f"The range 0..{top} has more than 100000000 values") as err:
        OPLCompiler().compile_model(model, None, solver=solver)
    assert f"Line {5 if declared else 4})" in str(err.value)


# A comparison in a forall whose side is an `or` that is both its own sides: the templates compiled the
# second side after the first had failed, at every level, 2**depth times (the fuzz harness: seed 390391).
@pytest.mark.parametrize("face", [SciPyCSCCodeGenerator, ProblemRecordBuilder], ids=["scipy", "record"])
@pytest.mark.parametrize("side", ["left", "right"])
def test_an_or_that_is_both_its_own_sides_in_a_forall_is_refused_at_once(face, side):
    model = ("dvar float x[1..3] in 0..5;\nmaximize sum(i in 1..3) x[i];\nsubject to {\n"
             "  forall(i in 1..3) x[i] <= 3 * i;\n}\n")
    ast = OPLCompiler().parse_model(model, {})
    node = {"type": "or"}
    node["left"] = node["right"] = node
    ast["constraints"][0]["constraint"][side] = node
    g = face(ast, {})
    with pytest.raises(SemanticError, match="nested too deeply"):
        g.build_problem() if face is SciPyCSCCodeGenerator else g.build()


# The same for a product (and a product in a subscript): a plain constraint's side, the objective, a forall's
# row and an index each cost 2**depth before the first side's failure stopped the node.
@pytest.mark.timed
@pytest.mark.parametrize("face", [SciPyCSCCodeGenerator, ProblemRecordBuilder], ids=["scipy", "record"])
@pytest.mark.parametrize("where", ["constraint", "objective", "forall", "index"])
def test_a_product_that_is_both_its_own_sides_is_refused_at_once(face, where):
    model = ("dvar float x[1..3] in 0..5;\nmaximize sum(i in 1..3) x[i];\nsubject to {\n"
             "  c: x[1] * 2 <= 1;\n  forall(i in 1..3) x[i] <= 3 * i;\n}\n")
    ast = OPLCompiler().parse_model(model, {})
    node = {"type": "binop", "op": "*"}
    node["left"] = node["right"] = node
    if where == "constraint":
        ast["constraints"][0]["left"] = node
    elif where == "objective":
        ast["objective"]["expression"] = node
    elif where == "forall":
        ast["constraints"][1]["constraint"]["right"] = node
    else:
        ast["constraints"][1]["constraint"]["left"]["dimensions"] = [node]
    g = face(ast, {})
    started = time.monotonic()
    with pytest.raises(SemanticError, match="nested too deeply"):
        g.build_problem() if face is SciPyCSCCodeGenerator else g.build()
    assert time.monotonic() - started < 5


def unaryop_chain(depth, inner):
    node = inner
    for _ in range(depth):
        node = {"type": "unaryop", "op": "-", "value": node}
    return node


# A negation written "unaryop" that holds itself, or a chain of them far past the C stack's depth:
# the bounds walk followed it down the stack and the process ended (SIGSEGV).
def test_a_negation_that_holds_itself_is_refused_in_the_bounds_walk():
    g = SciPyCSCCodeGenerator({"declarations": []})
    e = {"type": "unaryop", "op": "-"}
    e["value"] = e
    with pytest.raises(SemanticError, match="nested too deeply"):
        g._linear_bounds_safe(e)


@pytest.mark.parametrize("depth, want", [
    # an odd number of negations turns [0, 1] round; an even one leaves it
    (18001, (-1.0, -0.0)), (100000, (0.0, 1.0)), (1, (-1.0, -0.0)),
])
def test_a_long_chain_of_negations_is_bounded_without_the_stack(depth, want):
    g = generator(model="dvar boolean b;\nminimize b;\n")
    g._build_variables()
    assert g._linear_bounds_safe(unaryop_chain(depth, {"type": "name", "value": "b"})) == want


def test_a_negation_of_a_one_sided_interval_is_open():
    # x in [0, inf): -x, and --x as well, have no finite interval of both sides
    g = generator(model="dvar float+ x;\nminimize x;\n")
    g._build_variables()
    assert g._linear_bounds_safe({"type": "name", "value": "x"}) == (0.0, None)
    assert g._linear_bounds_safe(unaryop_chain(2, {"type": "name", "value": "x"})) == (None, None)


def right_chain(depth, kind, field, op="+"):
    node = {"type": "number", "value": 1}
    for _ in range(depth):
        node = {"type": kind, "op": op, "left": {"type": "number", "value": 1}, "right": {"type": "number", "value": 2},
                "value": {"type": "number", "value": 1}, "sem_type": "boolean", field: [node] if field == "args" else node}
    return node


# A chain nested on its right (or under '!') given to the Gurobi generator's named steps: each level walked
# its whole subtree again (does it read a decision variable, a coarse decimal), 40,000 levels for minutes.
# Each node's answer is now kept for the call: the chain is written, or refused as too deep, at once.
@pytest.mark.parametrize("method, kind, field, op", [
    ("_traverse_expression", "binop", "right", "+"), ("_traverse_expression", "binop", "right", "=="),
    ("_traverse_expression", "not", "value", "+"), ("_reify_scoped_comparison", "and", "right", "+"),
    ("_reify_scoped_comparison", "or", "left", "+"), ("_emit_index_condition", "minl", "args", "+"),
])
@pytest.mark.timed
def test_a_deep_chain_is_written_in_one_pass_by_the_gurobi_steps(method, kind, field, op):
    from vantel.fellmark import GurobiCodeGenerator

    g = GurobiCodeGenerator(OPLCompiler().parse_model("dvar float x in 0..4;\nminimize x;\n"), {})
    g.generate_code()
    node = right_chain(20000, kind, field, op)
    start = time.perf_counter()
    try:
        text = getattr(g, method)(node, {})
        assert isinstance(text, str) and len(text) > 20000
    except SemanticError as e:
        assert "nested too deeply" in str(e)
    assert time.perf_counter() - start < 60
