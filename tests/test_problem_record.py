"""The problem record lowered on its own (``problem_record.record_of``), against the SciPy build.

A back end that writes its own program checks its point against this record.
The SciPy build of the same model stays the reference: over every model of
the corpus the record has the same declared columns, reads the SciPy optimum
as holding, gives the same verdict at points moved off it, and refuses a bad
model with the SciPy build's own error.
"""
import contextlib
import io
import random

import pytest

import model_corpus
from vantel.problem_record import check, record_of
from vantel.scipy_run import solve_built
from vantel.tarnwick import ProblemRecordBuilder, SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

CASES = model_corpus.cases()


def parsed(model, data):
    c = OPLCompiler()
    values = c.parse_data(data) if data else {}
    return c.parse_model(model, values), values


def scipy_build(model, data):
    ast, values = parsed(model, data)
    g = SciPyCSCCodeGenerator(ast, values)
    return g, g.build_problem()


@pytest.mark.parametrize("name", sorted(CASES))
def test_the_record_reads_points_as_the_scipy_build_does(name):
    model, data = CASES[name]
    try:
        g, full = scipy_build(model, data)
    except Exception as exc:  # noqa: BLE001 - the refusals have a test of their own
        pytest.skip(f"the SciPy build refuses it: {type(exc).__name__}")
    with contextlib.redirect_stdout(io.StringIO()):
        solved = solve_built(g, full)
    record = record_of(*parsed(model, data))
    n = record.checker.columns
    names = list(full.var_names)
    assert record.checker.column_names == names[:n]
    if solved.get("status") != "OPTIMAL" or n == 0:
        return
    best = [solved["solution"][k] for k in names[:n]]
    assert check(record, best, solved["objective_value"]) is None
    # One column moved at a time; the SciPy build's own reading (every statement
    # through the model, truth columns at 0, never read) is the reference.
    rng = random.Random(name)
    for _ in range(8):
        x = list(best)
        j = rng.randrange(n)
        x[j] += rng.choice([-1, 1]) * (1 if full.integrality[j] else rng.choice([0.5, 1e-3, 2.0]))
        assert check(record, x) == g._check_point(x + [0.0] * (len(names) - n), None, True, False), (j, x)


REFUSED = sorted(name for name in CASES if name.startswith(("faithful/broken_", "loops/error_")))


@pytest.mark.parametrize("name", REFUSED)
def test_a_model_the_scipy_build_refuses_for_its_data_is_refused_alike(name):
    model, data = CASES[name]
    try:
        scipy_build(model, data)
    except SemanticError as exc:
        expected = str(exc)
    else:
        pytest.skip("the SciPy build takes it")
    if "needs an upper bound" in expected or "needs a lower bound" in expected:
        # big-M is the SciPy rows' own need: the record keeps the condition as written
        assert record_of(*parsed(model, data)).checker.columns > 0
        return
    with pytest.raises(SemanticError) as caught:
        record_of(*parsed(model, data))
    assert str(caught.value) == expected


def test_the_builder_builds_once_and_takes_only_a_tree_and_data():
    ast, values = parsed("dvar int x in 0..3;\ndvar int y in 0..3;\nmaximize x + y;\nsubject to {\n"
                         "  c: x + y <= 4;\n}\n", None)
    builder = ProblemRecordBuilder(ast, values)
    record = builder.build()
    assert record.checker.check([3.0, 1.0], 4.0) is None
    assert record.checker.check([3.0, 2.0], 5.0) == ("the constraint 'c'", 5, 1.0)
    with pytest.raises(ValueError, match="build\\(\\) has already run on this builder"):
        builder.build()
    for bad in ([ast], None):
        with pytest.raises(TypeError):
            ProblemRecordBuilder(bad, values)
    with pytest.raises(TypeError):
        ProblemRecordBuilder(ast, [values])
    with pytest.raises(TypeError):
        type("Mine", (ProblemRecordBuilder,), {})


# ------------------------------------------------------------ filters a program decides in Python

S_MODEL = ('{string} S = ...;\nint w[S] = ...;\ndvar int x[S] in 0..2;\nminimize sum(s in S) w[s]*x[s];\n'
           'subject to {\n  forall(s in S, t in S: s < t) x[s] >= 2 => x[t] == 0;\n'
           '  sum(s in S: s != "east") x[s] >= 3;\n}\n')
S_DATA = 'S = {"north","south","east","west"};\nw = #["north":3,"south":5,"east":2,"west":4]#;\n'
W = {"north": 3, "south": 5, "east": 2, "west": 4}
# groups of tuples sharing a field: at most 3 units over each group, each unit worth its tuple's b
T_MODEL = ("tuple E { string a; int b; }\n{E} Es = ...;\ndvar int y[Es] in 0..3;\nmaximize sum(e in Es) e.b * y[e];\n"
           "subject to {\n  forall(e in Es) y[e] + sum(f in Es: f.a == e.a && f != e) y[f] <= 3;\n}\n")
T_DATA = 'Es = {<"p", 1>, <"p", 2>, <"q", 5>, <"q", 1>, <"r", 4>};\n'
ES = [("p", 1), ("p", 2), ("q", 5), ("q", 1), ("r", 4)]
# the objective's own filter: x[t] costs the weights of the elements before t
O_MODEL = ('{string} S = ...;\nint w[S] = ...;\ndvar int x[S] in 0..2;\nminimize sum(s in S, t in S: s < t) w[s]*x[t];\n'
           'subject to {\n  sum(s in S) x[s] >= 3;\n}\n')


def s_optimum():
    best = None
    for v in __import__("itertools").product(range(3), repeat=4):
        x = dict(zip(W, v))
        if sum(x[s] for s in W if s != "east") >= 3 and all(
                not (x[s] >= 2 and x[t] != 0) for s in W for t in W if s < t):
            cost = sum(W[s] * x[s] for s in W)
            best = cost if best is None else min(best, cost)
    return best


def t_optimum():
    best = None
    for v in __import__("itertools").product(range(4), repeat=len(ES)):
        y = dict(zip(ES, v))
        if all(y[e] + sum(y[f] for f in ES if f[0] == e[0] and f != e) <= 3 for e in ES):
            value = sum(e[1] * y[e] for e in ES)
            best = value if best is None else max(best, value)
    return best


def o_optimum():
    costs = [sum(W[s] * x for s in W if s < t) for t in W for x in [1]]
    best = None
    for v in __import__("itertools").product(range(3), repeat=4):
        if sum(v) >= 3:
            cost = sum(c * x for c, x in zip(costs, v))
            best = cost if best is None else min(best, cost)
    return best


FILTERED = {"texts by order": (S_MODEL, S_DATA, s_optimum), "tuples by !=": (T_MODEL, T_DATA, t_optimum),
            "texts in the objective": (O_MODEL, S_DATA, o_optimum)}


@pytest.mark.parametrize("case", sorted(FILTERED))
def test_the_gurobi_road_solves_a_filter_python_decides(tmp_path, case):
    pytest.importorskip("gurobipy")
    import vantel

    model, data, optimum = FILTERED[case]
    (tmp_path / "m.mod").write_text(model)
    (tmp_path / "m.dat").write_text(data)
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(tmp_path / "m.mod", tmp_path / "m.dat", solver="gurobi")
        ns = {}
        exec(OPLCompiler().compile_model(model, data, solver="gurobi")[1], ns)
    # the optimum, checked against the record; the exported program gives it too
    assert result["status"] == "OPTIMAL" and result["objective_value"] == optimum(), result
    assert ns["results_container"]["gurobi_output"]["objective_value"] == optimum()


def test_the_record_reads_a_text_order_filter_as_python_does():
    record = record_of(*parsed(S_MODEL, S_DATA))
    col = {s: record.checker.column_of("x", s) for s in W}

    def point(**x):
        values = [0.0] * record.checker.columns
        for s, v in x.items():
            values[col[s]] = float(v)
        return values

    # north < west ('n' before 'w'): x[north] = 2 forces x[west] = 0; west < north does not hold
    assert record.checker.check(point(north=1, west=2)) is None
    assert record.checker.check(point(north=2, west=1)) is not None
    # east < north: x[east] = 2 forces x[north] = 0
    assert record.checker.check(point(east=2, north=1, west=2)) is not None


@pytest.mark.parametrize("model,data,what,quoted", [
    (S_MODEL, S_DATA, "texts with '<'", "this forall's filter compares 'north' < 'north' at s = 'north', t = 'north'"),
    (T_MODEL, T_DATA, "tuples with '!='", "this sum's filter compares ('p', 1) != ('p', 1) at e = ('p', 1), f = ('p', 1)"),
    (O_MODEL, S_DATA, "texts with '<'", "this sum's filter compares 'north' < 'north' at s = 'north', t = 'north'"),
], ids=["forall", "sum", "objective"])
def test_scipy_names_the_comparison_it_does_not_decide(model, data, what, quoted):
    with pytest.raises(SemanticError) as caught:
        scipy_build(model, data)
    text = str(caught.value)
    assert f"Comparing {what} in a filter is not supported by the SciPy back end: {quoted} (its first instance)" in text
    assert "solver='gurobi'" in text
