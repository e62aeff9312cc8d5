"""The generators' methods given deep or self-holding trees and odd arguments, called directly: each ends
in its own answer or a clear "nested too deeply", in time that grows with the depth alone, never in a
segfault, a plain RecursionError, a search without end, or an error of a signal handler dropped."""
import os
import signal
import time

import pytest

from tarnwick_nodes import b, dvar_ix, it, ix, name, num, range_dim, ref, rng, sum_
from vantel.corvale import SciPyCodeGenerator
from vantel.tarnwick import SciPyCSCCodeGenerator, _ConstraintBuildContext, _ConstraintBuildState
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
# Work linear in the depth takes milliseconds here; the faults it replaces took seconds or ran on.
QUICK = 15.0 if SANITIZED else 1.5
NESTED = "nested too deeply"


def empty_model(*decls):
    return {"type": "model", "declarations": list(decls), "objective": None, "constraints": []}


def timed(call):
    began = time.monotonic()
    try:
        return call(), time.monotonic() - began
    except SemanticError as exc:
        return exc, time.monotonic() - began


# ---------------------------------------------------------------- index texts

@pytest.mark.parametrize("text, env, expected", [
    ("(" * 200 + "1" + ")" * 200, {}, 1),               # as deep as the interpreter's parser goes
    ("(" * 200 + "i + 1" + ")" * 200, {"i": 2}, 3),
    ("(" * 201 + "1" + ")" * 201, {}, None),            # one more: no expression, the text itself
    ("(" * 30000 + "1" + ")" * 30000, {}, None),        # overflowed the stack (5,000 under the sanitizer)
    ("(" * 30000 + "i" + ")" * 30000, {"i": 2}, None),
    ("(" * 30000 + "1," + ")" * 30000, {}, None),
    ("-" * 30000 + "1", {}, None),                       # the parser's "too complex", a MemoryError, is no want
])
def test_an_index_text_too_deep_for_the_parser_is_the_text_itself(text, env, expected):
    g = SciPyCSCCodeGenerator(empty_model(), {})
    got, took = timed(lambda: g._eval_index(text, env))
    assert got == (text if expected is None else expected)
    assert took < QUICK


# ---------------------------------------------------------------- bound tightening

def forall_chain(depth, inner):
    for k in range(depth):
        inner = {"type": "forall_constraint", "iterators": [it(f"i{k}", rng(1, 1))], "constraint": inner}
    return inner


def test_tightening_through_a_deep_chain_of_loops_is_linear():
    """Loops of one value nested 20,000 deep bound x by the constraint at the bottom (40,000: nested too
    deeply, or the bound); 25 s at 40,000 before, the bindings copied at every level."""
    g = SciPyCSCCodeGenerator(empty_model(), {})
    for depth in (20000, 40000):
        bounds = [[0, None]]
        chain = forall_chain(depth, {"type": "constraint", "op": "<=", "left": name("x"), "right": num(3)})
        got, took = timed(lambda: g._tighten_bounds_from_constraints(bounds, ["x"], {"x": 0}, [chain]))
        assert took < QUICK
        assert bounds == [[0, 3.0]] if got is None else NESTED in str(got)


@pytest.mark.parametrize("wrapped", [False, True], ids=["itself", "inside another loop"])
def test_tightening_refuses_a_loop_that_holds_itself(wrapped):
    """Before: a minute's work, then the loop dropped without a word."""
    loop = {"type": "forall_constraint", "iterators": [it("i", rng(1, 2))]}
    loop["constraint"] = loop
    top = forall_chain(3, loop) if wrapped else loop
    g = SciPyCSCCodeGenerator(empty_model(), {})
    with pytest.raises(SemanticError, match=NESTED):
        g._tighten_bounds_from_constraints([[0, None]], ["x"], {"x": 0}, [top])


def test_an_error_of_a_signal_handler_passes_through_tightening():
    """A TimeoutError that an alarm's handler raises in the middle of nine million instances ends the call
    (it was taken for a model's error in a filter and passed over)."""
    def alarm(*_):
        raise TimeoutError("the alarm went off")

    big = {"type": "forall_constraint", "iterators": [it("i", rng(1, 3000)), it("j", rng(1, 3000))],
           "constraint": {"type": "constraint", "op": "<=", "left": name("x"), "right": b("+", name("i"), name("j"))}}
    g = SciPyCSCCodeGenerator(empty_model(), {})
    before = signal.signal(signal.SIGALRM, alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(TimeoutError, match="the alarm went off"):
            g._tighten_bounds_from_constraints([[0, None]], ["x"], {"x": 0}, [big])
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)


# ---------------------------------------------------------------- the build state's lists

class NoIndex:
    def __index__(self):
        raise ValueError("no index for this one")


@pytest.mark.parametrize("value, error", [
    (NoIndex(), ValueError), (2 ** 70, OverflowError), ("3", TypeError), (True, TypeError),
])
def test_an_index_list_refuses_what_gives_no_64_bit_index(value, error):
    state = _ConstraintBuildState()
    with pytest.raises(error):
        state.A_ub_rows.append(value)
    with pytest.raises(error):
        _ConstraintBuildState(A_eq_cols=[value])
    assert state.A_ub_rows == []


def test_an_index_list_refuses_a_numpy_array():
    """An array's __index__ fails for more than one value: that error, where a null was dereferenced."""
    numpy = pytest.importorskip("numpy")
    state = _ConstraintBuildState()
    with pytest.raises(TypeError):
        state.A_eq_rows.append(numpy.array([1, 2]))
    state.A_eq_rows.append(numpy.int64(4))
    assert state.A_eq_rows == [4]


# ---------------------------------------------------------------- bound inference

@pytest.mark.parametrize("bad", [None, [1], 5, "ab", {}], ids=["None", "one item", "int", "text", "dict"])
def test_one_malformed_bounds_entry_spoils_only_its_own_column(bad):
    """Each other column answers from its own entry; the malformed one falls to the recorded bounds."""
    g = SciPyCSCCodeGenerator(OPLCompiler().parse_model(
        "dvar float x[1..3] in 0..10;\ndvar float y in 2..5;\nminimize y;\n", {}), {})
    g.build_problem()
    g.bounds = [[0, 10], bad, [1, 4], [2, 5]]
    g._collected_ubs = {"x_2": 7.0}
    assert [g._infer_var_bounds(n) for n in ("x_1", "x_2", "x_3", "y")] == \
        [(0.0, 10.0), (None, 7.0), (1.0, 4.0), (2.0, 5.0)]


def test_a_column_past_a_short_bounds_list_falls_to_the_recorded_bounds():
    g = SciPyCSCCodeGenerator(OPLCompiler().parse_model("dvar float x in 0..10;\ndvar float y;\nminimize y;\n", {}), {})
    g.build_problem()
    g.bounds = [[0, 10]]
    g._collected_lbs, g._collected_ubs = {"y": -1.0}, {"y": 7.0}
    assert g._infer_var_bounds("x") == (0.0, 10.0)
    assert g._infer_var_bounds("y") == (-1.0, 7.0)


# ---------------------------------------------------------------- keys and truth columns

def built_generator():
    g = SciPyCSCCodeGenerator(OPLCompiler().parse_model("dvar boolean a;\ndvar float x in 0..10;\nminimize x;\n",
                                                        {}), {})
    g.build_problem()
    return g


def chain(kind, depth, leaf):
    for _ in range(depth):
        leaf = {"not": lambda n: {"type": "not", "value": n},
                "and": lambda n: {"type": "and", "left": n, "right": name("a")},
                "uminus": lambda n: {"type": "uminus", "value": n}}[kind](leaf)
    return leaf


@pytest.mark.parametrize("method, kind", [("_bool_struct_key", "not"), ("_bool_struct_key", "and"),
                                          ("_comparison_key", "uminus")])
def test_a_key_too_deep_to_compare_is_refused_as_nested_too_deeply(method, kind):
    """At 2,000 levels (400 under the sanitizer) the key is made and equals itself made again; at 20,000,
    where the interpreter's comparison of two such keys raised a plain RecursionError, the key is refused
    like its expression."""
    g = built_generator()

    def node(depth):
        if kind == "uminus":
            return b("<=", chain(kind, depth, name("x")), num(3))
        return chain(kind, depth, b("<=", name("x"), num(3)))

    shallow = node(400 if SANITIZED else 2000)  # the sanitizer's frames are about five times larger
    assert getattr(g, method)(shallow, {}) == getattr(g, method)(shallow, {})
    with pytest.raises(SemanticError, match=NESTED):
        getattr(g, method)(node(20000), {})


def test_a_truth_column_through_a_deep_chain_of_parentheses_is_linear():
    """The unsupported node at the bottom of 16,000 parentheses is refused at once (4.2 s before: each level
    read the rest of the chain again); the chain around a comparison gives the comparison's own column."""
    g = built_generator()
    ctx = _ConstraintBuildContext(state=_ConstraintBuildState(), comparison_truth_cache={}, subtree_var_cache={})

    def parens(node, depth=16000):
        for _ in range(depth):
            node = {"type": "parenthesized_expression", "expression": node, "sem_type": "boolean"}
        return node

    got, took = timed(lambda: g._bool_expr_var(parens({"type": "sum", "iterators": [], "expression": num(1)}), {}, ctx))
    assert isinstance(got, SemanticError) and "node type: sum" in str(got) and took < QUICK
    comparison = b("<=", name("x"), num(3), sem_type="boolean")
    assert g._bool_expr_var(parens(comparison), {}, ctx) == g._bool_expr_var(comparison, {}, ctx)


# ---------------------------------------------------------------- whole builds of hand-made trees

def sum_holding_itself():
    s = sum_([it("i", rng(1, 3))], ix("x", ref("i")))
    s["index_constraint"] = b(">=", s, num(0))
    return s


@pytest.mark.parametrize("where", ["objective", "constraint"])
@pytest.mark.parametrize("road", ["build_problem", "generate_code"])
def test_the_scipy_generator_refuses_a_sum_whose_filter_holds_it(where, road):
    """The corvale factory's generator ran without end (each level read the filter again for a better
    word); it is refused at once, as the Gurobi generator refuses it."""
    s = sum_holding_itself()
    ast = empty_model(dvar_ix("x", [range_dim(1, 3)]))
    ast["objective"] = {"type": "minimize", "expression": s if where == "objective" else num(0)}
    if where == "constraint":
        ast["constraints"] = [{"type": "constraint", "op": "<=", "left": s, "right": num(5)}]
    got, took = timed(lambda: getattr(SciPyCodeGenerator(ast, {}), road)())
    assert isinstance(got, SemanticError) and NESTED in str(got) and took < QUICK


# ---------------------------------------------------------------- programs Python can compile

def nested_model(depth):
    expression = "x"
    for _ in range(depth):
        expression = f"({expression} + 1)"
    return f"dvar float x in 0..10;\nminimize x;\nsubject to {{ {expression} >= 3; }}\n"


def test_an_exported_gurobi_program_always_compiles(tmp_path):
    """A statement whose program nests past Python's 200 brackets is refused as the program is written,
    with the words of the Gurobi road (the exported program failed to compile); one less deep is exported
    and compiles, and both roads solve it alike."""
    from solving import solve_text

    compiler = OPLCompiler()
    with pytest.raises(SemanticError, match="too deeply nested for Python to compile"):
        compiler.compile_model(nested_model(120), None, solver="gurobi")
    program = compiler.compile_model(nested_model(60), None, solver="gurobi")[1]
    compile(program, "exported", "exec")
    for solver in ("scipy", "gurobi"):
        if solver == "gurobi":
            pytest.importorskip("gurobipy")
        result = solve_text(tmp_path, nested_model(60), solver=solver)
        # x + 60 >= 3 holds for every x in 0..10: the least x is 0.
        assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(0.0)
