"""The point a solver returns is read against the model before it is called optimal.

Points are written by hand here and judged by the model's own meaning (every
expected verdict below is worked out from the constraint as written), so the
check is tested apart from the lowering that the solver saw.
"""
import copy
import pickle

import numpy as np
import pytest

from vantel.linear_problem import LinearProblem
from vantel.scipy_run import _solve, checked, solve_built
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler


def built(model, data=None):
    c = OPLCompiler()
    parsed = c.parse_data(data) if data else {}
    g = SciPyCSCCodeGenerator(c.parse_model(model, parsed), parsed)
    return g, g.build_problem()


def point(problem, **values):
    """A full point: the named columns as given, every other column 0."""
    names = problem.var_names
    x = [0.0] * len(names)
    for k, v in values.items():
        x[names.index(k)] = v
    return x


DISJUNCTION = ("dvar float x in -5..5;\nminimize -x;\nsubject to {\n  pick: x <= 1 || x >= 4;\n  x <= 4.5;\n"
               "  away: x != 4.5;\n}\n")
COUNT = ("dvar int y[1..3] in 0..4;\nmaximize 5*(0.5*y[1] < 0) + y[2];\nsubject to {\n  y[2] <= 1;\n"
         "  c: (y[1] >= 2) + (y[3] <= 1) >= 1;\n}\n")
LINEAR = "dvar float a in 0..10;\ndvar float b in 0..10;\nmaximize a + b;\nsubject to {\n  cap: a + 2*b <= 8;\n}\n"


@pytest.mark.parametrize("model, values, verdict", [
    # x != 4.5 holds by the margin 1e-5 or not at all
    (DISJUNCTION, {"x": 4.5}, ("'away'", 6)),
    (DISJUNCTION, {"x": 4.5 - 1e-5}, None),
    # x in (1, 4) breaks the disjunction whatever the auxiliary column says
    (DISJUNCTION, {"x": 3.0, "or_flag_0": 1.0}, ("'pick'", 4)),
    (DISJUNCTION, {"x": 1.0}, None),
    # a column outside its bounds, an integer column that is not whole
    (DISJUNCTION, {"x": 5.1}, ("the bounds of x", None)),
    (COUNT, {"y_1": 1.5, "y_2": 1.0}, ("the integrality of y_1", None)),
    # the count needs y[1] >= 2 or y[3] <= 1
    (COUNT, {"y_1": 1.0, "y_3": 3.0}, ("'c'", 5)),
    (COUNT, {"y_1": 2.0, "y_3": 3.0}, None),
    # a plain row read by the product: 2 + 2*3.1 = 8.2 > 8
    (LINEAR, {"a": 2.0, "b": 3.1}, ("'cap'", 5)),
    (LINEAR, {"a": 2.0, "b": 3.0 + 1e-8}, None),
], ids=["ne_at_the_value", "ne_by_the_margin", "disjunction_gap", "disjunction_left", "bound", "integrality",
        "count_short", "count_met", "plain_row", "plain_row_within_tolerance"])
def test_points_are_read_as_the_model_states(model, values, verdict):
    g, p = built(model)
    found = g._check_point(point(p, **values))
    if verdict is None:
        assert found is None
    else:
        what, lineno = verdict
        assert found is not None and what in found[0] and found[1] == lineno, found


# The same point in the forms a caller may hand it over: the verdict and the
# amount are those of the list of its values, whether the array is read as
# it lies or not.
@pytest.mark.parametrize("form", [
    lambda x: np.array(x),
    lambda x: np.array(x, dtype=">f8"),
    lambda x: np.repeat(np.array(x), 2)[::2],
    lambda x: np.array(x, dtype=np.float32),
    tuple,
], ids=["float64", "big_endian", "strided", "float32", "tuple"])
@pytest.mark.parametrize("values", [{"a": 2.0, "b": 3.1}, {"a": 2.0, "b": 3.0}])
def test_a_point_is_read_the_same_whatever_holds_it(form, values):
    g, p = built(LINEAR)
    held = form(point(p, **values))
    x = [float(v) for v in held]
    want = p.checker.check(x, None)
    assert (want is None) == (values["b"] == 3.0)
    assert p.checker.check(held, None) == want
    assert g._check_point(held) == g._check_point(x)
    with pytest.raises(TypeError):
        p.checker.check(np.array([x, x]), None)


def test_the_objective_is_recomputed_from_the_point():
    g, p = built(COUNT)
    x = point(p, y_1=0.0, y_2=1.0)
    # the comparison in the objective is false at y[1] = 0: 5*0 + 1
    assert g._objective_at(x) == 1.0
    assert g._check_point(x, 1.0) is None
    found = g._check_point(x, 6.0)
    assert found is not None and found[0].startswith("the objective")


def test_a_point_that_breaks_the_model_is_never_optimal(caplog):
    # The row cap is loosened behind the model's back (8 -> 80): the solver
    # then returns a + b = 10 + 10, which the model forbids.
    g, p = built(LINEAR)
    results, x = _solve(loosened(p), None, None)
    assert results["status"] == "OPTIMAL" and results["objective_value"] == pytest.approx(20.0)
    results = checked(p, results, x)
    assert results["status"] == "ERROR" and results["objective_value"] is None
    assert "'cap'" in results["message"] and "line 5" in results["message"]
    # said once, in the results (the log wrote it to stderr too)
    assert not any("'cap'" in r.getMessage() for r in caplog.records)


def loosened(p):
    """p with the row cap loosened behind the model's back (8 -> 80)."""
    loose = np.array(p.held("b_ub"), dtype=float)
    loose[0] = 80.0
    p.b_ub = loose
    return p


class OwnSnapshot(SciPyCSCCodeGenerator):
    """A generator whose record step makes a LinearProblem of its own, without a check."""

    def _snapshot_linear_problem(self):
        return LinearProblem(sense="maximize", var_names=list(self.var_names), bounds=self.bounds,
                             integrality=self.integrality, c=self.c, A_ub=self.A_ub, b_ub=self.b_ub)


@pytest.mark.parametrize("problem_of", [
    lambda: built(LINEAR)[1],
    lambda: copy.copy(built(LINEAR)[1]),
    lambda: copy.deepcopy(built(LINEAR)[1]),
    lambda: OwnSnapshot(OPLCompiler().parse_model(LINEAR, {}), {}).build_problem(),
], ids=["built", "copied", "deep_copied", "own_snapshot"])
def test_every_built_problem_is_checked_through_its_record(problem_of, capsys):
    # a + b = 20 at a = b = 10 breaks cap; the check reads the model, not the arrays solved
    p = problem_of()
    assert p.checker is not None
    assert solve_built(None, p)["objective_value"] == 8.0  # a = 8, b = 0
    results = solve_built(None, loosened(p))
    assert results["status"] == "ERROR" and "'cap'" in results["message"] and "line 5" in results["message"]


def test_a_problem_made_by_hand_is_refused_before_it_is_solved(capsys):
    p = LinearProblem(sense="minimize", var_names=["x"], bounds=[[0, 1]], integrality=[0], c=[1.0])
    with pytest.raises(ValueError, match="carries no check"):
        solve_built(None, p)
    assert capsys.readouterr().out == ""
    assert solve_built(None, p, check=False)["objective_value"] == 0.0
    assert pickle.loads(pickle.dumps(built(LINEAR)[1])).checker is None  # a check stays in its process


@pytest.mark.parametrize("model, expected", [
    (DISJUNCTION, 4.5 - 1e-5),
    # a MIP with logical rows: x = 3 and the binaries come back exactly whole
    ("dvar float x in 0..10;\ndvar int k in 0..5;\ndvar boolean b;\nmaximize x + k;\nsubject to {\n"
     "  b => x <= 3;\n  !b => k <= 1;\n  x + k <= 7.5;\n  k >= 4 || x <= 2;\n}\n", 7.5),
])
def test_logical_mips_are_polished_and_checked(model, expected):
    g, p = built(model)
    results = solve_built(g, p)
    assert results["status"] == "OPTIMAL", results.get("message")
    sense = 1 if "maximize" in model else -1
    assert results["objective_value"] * sense == pytest.approx(expected, abs=2e-7)
    for name, mark in zip(p.var_names, p.integrality):
        if mark:
            v = results["solution"][name]
            assert v == round(v), (name, v)
    assert g._check_point([results["solution"][n] for n in p.var_names], results["objective_value"]) is None


# ---------------------------------------------------------------- the Gurobi back end

def gurobi_checked(model, tamper=None):
    """Solve `model` with Gurobi's program and check the point, after `tamper`
    (a function of the results) has had its way with the results."""
    pytest.importorskip("gurobipy")
    from vantel.fellmark import GurobiCodeGenerator
    from vantel.gurobi_run import checked, run_gurobi_program

    ast = OPLCompiler().parse_model(model, {})
    generator = GurobiCodeGenerator(ast, {})
    program = generator.generate_code()
    var_map = dict(generator.gurobi_var_map)

    def check(ns, results):
        if tamper is not None:
            tamper(results)
        return checked(ast, {}, var_map, ns, results)

    return run_gurobi_program(program, check=check)


SET_MODEL = ('{string} S = {"é", "z"};\ndvar int x[S] in 0..3;\ndvar float w in 0..1;\nmaximize sum(s in S) x[s] + w;\n'
             'subject to {\n  lim: x["z"] + w <= 2.5;\n  x["é"] <= 1 || x["é"] >= 3;\n}\n')


def test_gurobi_points_are_checked_by_variable_and_index():
    # x[z] + w <= 2.5 with x[z] whole: x[z] = 2, w = 0.5; x[é] = 3: 5.5
    results = gurobi_checked(SET_MODEL)
    assert results["status"] == "OPTIMAL" and results["objective_value"] == pytest.approx(5.5)


@pytest.mark.parametrize("name, value, what", [
    ("x[z]", 3.0, "'lim'"),        # 3 + 0.5 > 2.5
    ("x[é]", 2.0, "a constraint"),  # neither side of the disjunction
    ("w", 1.5, "the bounds of w"),
])
def test_a_gurobi_point_that_breaks_the_model_is_never_optimal(name, value, what):
    def tamper(results):
        results["solution"][name] = value

    results = gurobi_checked(SET_MODEL, tamper)
    assert results["status"] == "ERROR" and results["objective_value"] is None
    assert what in results["message"], results["message"]


def _census(cls):
    import gc

    return sum(1 for o in gc.get_objects() if type(o) is cls)


def test_the_gurobi_check_lowers_the_model_without_a_scipy_generator(monkeypatch):
    # A lowering stays in a cycle (its evaluator, its record's checker): with the
    # collector off, every one made while the point is checked is still there to count.
    import gc

    from vantel import tarnwick

    made = []
    real = tarnwick.SciPyCSCCodeGenerator

    def by_name(*args, **kwargs):
        made.append(args)
        return real(*args, **kwargs)

    monkeypatch.setattr(tarnwick, "SciPyCSCCodeGenerator", by_name)
    gc.collect()
    gc.disable()
    try:
        scipy_before, records_before = _census(real), _census(tarnwick.ProblemRecordBuilder)
        results = gurobi_checked(SET_MODEL, lambda r: r["solution"].__setitem__("x[z]", 3.0))
        scipy_after, records_after = _census(real), _census(tarnwick.ProblemRecordBuilder)
        # the census sees a SciPy generator when one is made
        real(OPLCompiler().parse_model(SET_MODEL, {}), {}).build_problem()
        scipy_control = _census(real)
    finally:
        gc.enable()
    assert results["status"] == "ERROR" and "'lim'" in results["message"], results  # the point was read, and failed
    assert made == [] and scipy_after == scipy_before and scipy_control == scipy_before + 1
    assert records_after == records_before + 1


def test_bound_tightening_does_not_log_the_lookups_it_drops(tmp_path, caplog):
    # cap["q"] is missing: the row x[q] <= cap[q] reads 0 there, as documented;
    # the tightening pass, which only looks for bounds, stays quiet about it
    import logging

    model = ('{string} P = {"p", "q"};\nfloat cap[P] = ...;\ndvar float x[P] in 0..10;\nmaximize sum(p in P) x[p];\n'
             'subject to {\n  forall(p in P) x[p] <= cap[p];\n}\n')
    data = 'cap = #[ "p": 4 ]#;\n'
    from solving import solve_text

    with caplog.at_level(logging.ERROR):
        for solver in ("scipy",) + (("gurobi",) if _has_gurobi() else ()):
            r = solve_text(tmp_path, model, data, solver=solver)
            assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(4)
    assert not [rec for rec in caplog.records if "resolve_param_value" in rec.getMessage()]


def _has_gurobi():
    try:
        import gurobipy  # noqa: F401
    except ImportError:
        return False
    return True


BIG_ROW = ("dvar int x in 0..2000000000;\ndvar int y in 0..10;\nmaximize x + y;\n"
           "subject to {\n  cap: 2*x + y <= 1999999999;\n}\n")
BIG_STRICT = ("dvar int x in 0..2000000000;\ndvar boolean b;\nmaximize x + b;\n"
              "subject to {\n  c: b == 1 => 2*x < 2000000000;\n}\n")
THOUSANDS = ("dvar float y in 0..7;\nminimize y + 13*(2500*y <= 7501.25);\n"
             "subject to {\n  c4: y >= 3.0005;\n}\n")
# rows one factor off their whole form over integers near 2**31: their terms reach 4.3e9, and 1e-9 of that
# let x = y pass, 0.5 short (1.0000000001 * 2147483600 - 0.9999999999 * 2147483600 = 0.42949672 is 0.0705 short)
NEAR_2_31 = "dvar int x in 2147483000..2147483647;\ndvar int y in 2147483000..2147483647;\nminimize x - y;\n"
FACTOR_OFF = NEAR_2_31 + "subject to {\n  c: 0.9999999999*x - 0.9999999999*y >= 0.5;\n}\n"
FACTORS_APART = NEAR_2_31 + "subject to {\n  c: 1.0000000001*x - 0.9999999999*y >= 0.5;\n}\n"


@pytest.mark.parametrize("rows_built", [True, False], ids=["by_rows", "by_the_evaluator"])
@pytest.mark.parametrize("model, values, objective, verdict", [
    # whole rows are read exactly: 2e9 + 0 breaks 1999999999 by 1 (1e-6 + 1e-9 * 4e9 would have let it by)
    (BIG_ROW, {"x": 1e9, "y": 0.0}, None, ("'cap'", 5)),
    (BIG_ROW, {"x": 999999999.0, "y": 1.0}, None, None),
    # 2x < 2e9 under b: x = 1e9 breaks it, 999999999 holds it
    (BIG_STRICT, {"x": 1e9, "b": 1.0}, None, ("'c'", 5)),
    (BIG_STRICT, {"x": 999999999.0, "b": 1.0}, None, None),
    # 2500y <= 7501.25, scaled to 2.5y <= 7.50125, is false once 2.5y - 7.50125 >= 1e-5 (y = 3.000504):
    # the objective is y; it is read true below half that margin (y = 3.000501), false above it (y = 3.000503)
    (THOUSANDS, {"y": 3.00051}, 3.00051, None),
    (THOUSANDS, {"y": 3.0005}, 16.0005, None),
    (THOUSANDS, {"y": 3.00051}, 16.00051, ("the objective", 2)),
    (THOUSANDS, {"y": 3.000501}, 16.000501, None),
    (THOUSANDS, {"y": 3.000503}, 3.000503, None),
    (FACTOR_OFF, {"x": 2147483600.0, "y": 2147483600.0}, None, ("'c'", 5)),
    (FACTOR_OFF, {"x": 2147483601.0, "y": 2147483600.0}, None, None),
    (FACTORS_APART, {"x": 2147483600.0, "y": 2147483600.0}, None, ("'c'", 5)),
    (FACTORS_APART, {"x": 2147483601.0, "y": 2147483600.0}, None, None),
], ids=["whole_row_broken_by_one", "whole_row_held", "strict_broken_by_one", "strict_held",
        "value_false_past_half_margin", "value_true_at_equality", "value_misread", "value_true_below_half_margin",
        "value_false_above_half_margin", "factor_off_short_by_half", "factor_off_held", "factors_apart_short",
        "factors_apart_held"])
def test_magnitudes_are_read_by_the_lowerings_rule(model, values, objective, verdict, rows_built):
    g, p = built(model)
    found = g._check_point(point(p, **values), objective, rows_built)
    if verdict is None:
        assert found is None, found
    else:
        assert found is not None and verdict[0] in found[0] and found[1] == verdict[1], found


@pytest.mark.parametrize("who", ["The solver", "Gurobi"])
def test_one_message_for_a_point_that_fails(who):
    from vantel.scipy_run import not_optimal

    results = {"status": "OPTIMAL", "objective_value": 3.0, "solution": {"x": 1.0}}
    assert not_optimal(dict(results), None, who) == results
    out = not_optimal(dict(results), ("the constraint 'c'", 4, 1.0), who)
    # only an optimum carries a solution: the point that failed is kept under its own name
    assert out["status"] == "ERROR" and out["objective_value"] is None and "solution" not in out
    assert out["rejected_solution"] == {"x": 1.0}
    assert out["message"].startswith(f"{who} reported an optimum, but its point breaks the constraint 'c' (line 4) by 1;")
    # a logical constraint fails as a whole: its amount is 0, and the message gives none
    out = not_optimal(dict(results), ("the constraint 'imp'", 6, 0.0), who)
    assert out["message"].startswith(f"{who} reported an optimum, but its point breaks the constraint 'imp' (line 6); ")
