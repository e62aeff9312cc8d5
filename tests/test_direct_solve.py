"""vantel.solve builds the problem and solves it itself: the program text stays the reference.

Every model of the end-to-end tables (tests/models, the inline tables of
test_e2e_models.py, examples/) is solved directly, on each road (HiGHS
through SciPy's own binding, and linprog), and by running the program that
compile_model returns, and the results dictionaries must agree exactly:
status, objective, every solution value, messages and the solver's
statistics (only the wall time differs).
"""
import json
import math
import re
import struct
from pathlib import Path

import numpy as np
import pytest

import test_e2e_models as e2e
import test_number_limits as number_limits
from vantel.linear_problem import LinearProblem
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.scipy_run import _Direct, highs_binding, solve_built, solve_problem
from vantel.vantel_core import OPLCompiler
from solving import solve_text

ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / "tests" / "models"
EXAMPLES = ROOT / "examples"
EXPECTED = json.loads((MODELS / "expected.json").read_text(encoding="utf-8"))


def _files(mod):
    dat = mod.with_suffix(".dat")
    return mod.read_text(encoding="utf-8"), dat.read_text(encoding="utf-8") if dat.exists() else None


CASES = {f"models/{n}": _files(MODELS / f"{n}.mod") for n in sorted(EXPECTED)}
CASES.update({f"examples/{p.stem}": _files(p) for p in sorted(EXAMPLES.glob("*.mod"))})
CASES.update({f"inline/{name}": (model, data) for name, model, data, _ in e2e.INLINE + e2e.DATA_SHAPES})
CASES.update({
    # no columns, a constant row that fails by 2e-9: infeasible without a solver call
    "extra/no_columns_infeasible": ("int a = 1;\nminimize a;\nsubject to {\n  a * 2e-9 <= 0;\n}\n", None),
    "extra/no_columns_edge": ("int a = 1;\nminimize 3 * a;\nsubject to {\n  a * 1e-9 <= 0;\n}\n", None),
    # a maximisation whose optimum has zeros and values below the print threshold
    "extra/tiny_values": ("dvar float x in 0..1e-9;\ndvar float y in 0..4;\nmaximize x + y - 2;\n"
                          "subject to {\n  x + y <= 3;\n}\n", None),
    # MIPs with logical rows: solved, then polished (integer columns fixed, solved again)
    "extra/logic_disjunction": ("dvar float x in -5..5;\nminimize -x;\nsubject to {\n  x <= 1 || x >= 4;\n"
                                "  x <= 4.5;\n  x != 4.5;\n}\n", None),
    "extra/logic_implications": ("dvar float x in 0..10;\ndvar int k in 0..5;\ndvar boolean b;\nmaximize x + k;\n"
                                 "subject to {\n  b => x <= 3;\n  !b => k <= 1;\n  x + k <= 7.5;\n"
                                 "  k >= 4 || x <= 2;\n}\n", None),
    "extra/logic_count": ("dvar int y[1..3] in 0..4;\nmaximize 5*(0.5*y[1] < 0) + y[2];\nsubject to {\n"
                          "  y[2] <= 1;\n  (y[1] >= 2) + (y[3] <= 1) >= 1;\n}\n", None),
    # HiGHS's MIP point was whole and met its rows only within the gap (y = 2.00019) while the strict
    # side's margin was 1e-5 of its coefficient 200000; scaled, the margin is 1e-5 of 2 and the point stands
    "extra/logic_within_the_gap": (
        "dvar int x1 in 0..3;\ndvar int x2 in 0..2;\ndvar boolean b1;\ndvar float y in -4..5;\n"
        "maximize -1*x1 + -1*x2 + -3*b1 + -3*y;\nsubject to {\n"
        "  c0: ((2500*y == 5000.5) + (200000*y + -200000*x2 + 1*x1 > 400001)) == 1;\n"
        "  c1: (((-1*b1 >= 0) => (1*y + 300000*b1 + -200000*x1 == 99997)) && (1*y < 5));\n}\n", None),
})
POLISHED = ["extra/logic_disjunction", "extra/logic_implications", "extra/logic_count",
            "extra/logic_within_the_gap"]
# Of those, the cases whose MIP point stands as it is: proven optimal (gap 0),
# whole and on its rows exactly, its continuous columns' costs too small for
# a hair of theirs to move the objective past the gap. The others need the
# polish: the disjunction's x is past its margin within HiGHS's tolerance.
STANDING = ["extra/logic_implications", "extra/logic_count", "extra/logic_within_the_gap"]


def run_program(model, data):
    _, program, _ = OPLCompiler().compile_model(model, data, solver="scipy")
    namespace = {"results_container": {}}
    exec(compile(program, "<program>", "exec"), namespace)
    return namespace["results_container"]["scipy_output"]


ROADS = ["highs", "linprog"]


def built(model, data):
    ast, _, parsed = OPLCompiler().compile_model(model, data)
    g = SciPyCSCCodeGenerator(ast, parsed)
    return g, g.build_problem()


def solve_direct(tmp_path, model, data, road="highs"):
    """The direct solve: vantel.solve itself on its default road (HiGHS through
    SciPy's binding, each run in a child process; "here": each run in this
    process, as where no child can start), else the same solve on linprog's road."""
    if road == "highs":
        return solve_text(tmp_path, model, data)
    if road == "here":
        from vantel import scipy_run

        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(scipy_run, "_APART", False)
            return solve_text(tmp_path, model, data)
    g, p = built(model, data)
    return solve_built(g, p, road=road)


def same_value(a, b):
    # The direct solve's values are plain floats where the program holds numpy's (-0.0 read as 0.0).
    same_type = type(a) is type(b) or (type(a) is float and isinstance(b, float))
    return same_type and (a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b)))


def assert_same_results(direct, program):
    # solve's own key: the warnings the program gives as warnings alone
    direct = {k: v for k, v in direct.items() if k != "warnings"}
    assert list(direct) == list(program)  # the same keys, written in the same order
    for key in direct:
        if key == "stats":
            d, p = dict(direct["stats"]), dict(program["stats"])
            assert type(d.pop("time")) is float and type(p.pop("time")) is float
            assert d == p
        elif key == "solution":
            assert list(direct["solution"]) == list(program["solution"])
            for name, value in program["solution"].items():
                assert same_value(direct["solution"][name], value), name
        else:
            assert same_value(direct[key], program[key]), key


@pytest.mark.parametrize("road", ROADS + ["here"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_direct_solve_gives_the_programs_results(tmp_path, case, road):
    model, data = CASES[case]
    program = run_program(model, data)
    direct = solve_direct(tmp_path, model, data, road)
    assert_same_results(direct, program)


def test_where_no_child_process_can_start_the_runs_stay_in_this_one(tmp_path, monkeypatch):
    # an interpreter that cannot run this package as a child (an embedded one: its executable is no Python)
    import shutil
    import sys

    from vantel import _highs_child, scipy_run

    _highs_child.end_all()  # no idle child of an earlier test answers in its place
    monkeypatch.setattr(scipy_run, "_APART", True)
    monkeypatch.setattr(sys, "executable", shutil.which("false"))
    # by hand: x = 5 leaves y its bound 3.5 (22); x = 6 leaves y 1.7 (21.4)
    r = solve_text(tmp_path, "dvar int x in 0..10;\ndvar float y in 0..3.5;\nmaximize 3*x + 2*y;\n"
                             "subject to {\n  c: 2*x + y <= 13.7;\n}\n")
    assert (r["status"], r["objective_value"], r["solution"]) == ("OPTIMAL", 22.0, {"x": 5.0, "y": 3.5})
    assert scipy_run._APART is False  # and the next runs do not try again


@pytest.mark.parametrize("case", sorted(CASES))
def test_every_model_with_columns_takes_the_highs_road(case):
    # The default road must not quietly hand these models to linprog.
    p = built(*CASES[case])[1]
    if not p.num_vars:
        assert p.no_columns_outcome is not None
        return
    eq, ub = p.program_rows
    assert _Direct.of(highs_binding(), p, eq, ub, p.held("b_eq")[:eq], p.held("b_ub")[:ub]) is not None


def test_fixture_optima_hold_on_the_direct_path(tmp_path):
    # The table's hand-derived optima, so that agreement is not agreement on a wrong answer.
    for name, entry in EXPECTED.items():
        r = solve_direct(tmp_path, *CASES[f"models/{name}"])
        assert r["status"] == entry["status"], name
        if entry["objective"] is None:
            assert r["objective_value"] is None
        else:
            assert r["objective_value"] == pytest.approx(entry["objective"], abs=1e-6), name


def test_no_column_edge_cases(tmp_path):
    # Results of a solved model's shape: INFEASIBLE with a message and no point, OPTIMAL with statistics.
    infeasible = solve_direct(tmp_path, *CASES["extra/no_columns_infeasible"])
    assert infeasible.pop("message").startswith("The model has no decision variables")
    assert infeasible == {"status": "INFEASIBLE", "objective_value": None}
    # 1e-9 itself passes: the objective is the constant 3
    optimal = solve_direct(tmp_path, *CASES["extra/no_columns_edge"])
    assert optimal.pop("stats")["nit"] == 0
    assert optimal == {"status": "OPTIMAL", "objective_value": 3.0, "solution": {}}


def _our_lines(text, names):
    """The lines the program prints itself (not HiGHS's log), the time left out."""
    out = []
    for line in text.splitlines():
        if line.startswith("Vantel/SciPy-HiGHS:"):
            out.append(re.sub(r", time=[0-9.]+s$", "", line))
        elif line in ("Optimal solution found:",) or line.startswith(("Objective value:", "Optimization failed:")):
            out.append(line)
        elif ": " in line and line.rsplit(": ", 1)[0] in names:
            out.append(line)
    return out


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", ["models/lp_production", "models/infeasible", "examples/knapsack",
                                  "extra/tiny_values", "inline/three_dimensions"])
def test_direct_solve_prints_the_programs_lines(tmp_path, capfd, case, road):
    model, data = CASES[case]
    result = run_program(model, data)
    program_out = capfd.readouterr().out
    solve_direct(tmp_path, model, data, road)
    direct_out = capfd.readouterr().out
    ast, _, parsed = OPLCompiler().compile_model(model, data)
    names = set(SciPyCSCCodeGenerator(ast, parsed).build_problem().var_names)
    capfd.readouterr()
    ours = _our_lines(direct_out, names)
    assert ours == _our_lines(program_out, names)
    assert ours[0].startswith("Vantel/SciPy-HiGHS: variables=")
    if result["status"] == "OPTIMAL":
        assert ours[-1] == f"Objective value: {result['objective_value']}"


def _solver_lines(text, names):
    """What HiGHS prints (banner, log, report), with its clock readings masked."""
    ours = set(_our_lines(text, names))
    out = []
    for line in text.splitlines():
        if line in ours or re.sub(r", time=[0-9.]+s$", "", line) in ours:
            continue
        if line.strip().startswith(("Timing", "P-D integral", "HiGHS run time")):
            line = line.split()[0]
        out.append(re.sub(r"\b[0-9]+(\.[0-9]+)?s\b", "<t>", line))
    return out


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", ["models/lp_production", "models/infeasible", "models/unbounded",
                                  "models/milp_knapsack", "examples/knapsack", "extra/tiny_values"] + POLISHED)
def test_direct_solve_lets_highs_print_what_the_program_lets_it_print(tmp_path, capfd, case, road):
    # The same model and options reach the same HiGHS: its own output reads alike
    # (an LP passed with integrality marks, say, would add a warning).
    model, data = CASES[case]
    names = set(built(model, data)[1].var_names)
    capfd.readouterr()
    run_program(model, data)
    program_out = capfd.readouterr().out
    solve_direct(tmp_path, model, data, road)
    direct_out = capfd.readouterr().out
    assert "Running HiGHS" in program_out
    program_lines, direct_lines = _solver_lines(program_out, names), _solver_lines(direct_out, names)
    banners = [i for i, line in enumerate(program_lines) if line.startswith("Running HiGHS")]
    if case in POLISHED and case not in STANDING:
        # The program logs the polish solve in full; the direct solve in one line.
        assert len(banners) == 2
        program_lines = program_lines[:banners[1]]
        assert direct_lines[-1].startswith("Polish: ")
        direct_lines = direct_lines[:-1]
    else:
        assert len(banners) == 1 and not any(line.startswith("Polish: ") for line in direct_lines)
    assert direct_lines == program_lines


def test_float64_prints_as_the_float_it_holds():
    # The solution lines are written from Python floats; the program formats
    # numpy scalars. Both give the shortest round-trip text for every double.
    rng = np.random.default_rng(7)
    bits = rng.integers(0, 2**64, size=20000, dtype=np.uint64)
    values = np.frombuffer(bits.tobytes(), dtype=np.float64)
    special = [0.0, -0.0, 1.0, 1e16, 9999999999999998.0, 1e-4, 9.999e-5, 1e-5, 0.1, 1 / 3, 5e-324,
               1.7976931348623157e308, math.inf, -math.inf, math.nan, 123456789012345.6, 2.0**53]
    for v in list(values) + [np.float64(s) for s in special]:
        assert f"{v}" == f"{float(v)}", struct.pack("<d", float(v)).hex()


def _hand(**fields):
    base = dict(sense="minimize", var_names=["x", "y"], bounds=[[0, 4], [0, 4]], integrality=[0, 0],
                c=[1.0, 1.0], A_ub=[[-1.0, -1.0]], b_ub=[-3.0])
    base.update(fields)
    return LinearProblem(**base)


# Problems made by hand that hold what linprog checks refuse or read in its own
# way: every road gives linprog's outcome, word for word.
HAND_MADE = {
    "nan_cost": dict(c=[math.nan, 1.0]),
    "inf_cost": dict(c=[1.0, math.inf]),
    "inf_coefficient": dict(A_ub=[[-1.0, math.inf]]),
    "nan_equality_rhs": dict(A_eq=[[1.0, 0.0]], b_eq=[math.nan]),
    "inf_inequality_rhs": dict(b_ub=[math.inf]),
    "bad_integrality_mark": dict(integrality=[5, 0]),
    "bounds_too_short": dict(bounds=[[0, 4]]),
    # an undefined side (NaN) is an open one to linprog
    "nan_bound_is_open": dict(bounds=[[math.nan, 4], [0, math.nan]], c=[1.0, 2.0]),
    "none_bound_is_open": dict(bounds=[[None, 4], [0, None]], c=[-1.0, -1.0]),
    "infeasible_bounds": dict(bounds=[[3, 1], [0, 4]]),
    "unbounded": dict(c=[-1.0, 0.0], bounds=[[0, None], [0, 4]]),
    "infeasible_mip": dict(integrality=[1, 1], bounds=[[0, 1], [0, 1]]),
    "mip": dict(integrality=[1, 0], c=[1.0, 1.5], A_ub=[[-2.0, -1.0]], b_ub=[-3.5]),
    "duplicate_triplets_add_up": dict(A_ub=None, b_ub=[-3.0], A_ub_sparse=([0, 0, 0], [0, 1, 0], [-0.5, -1.0, -0.5])),
}


def _without_time(r):
    r = dict(r)
    if "stats" in r:
        r["stats"] = {k: v for k, v in r["stats"].items() if k != "time"}
    return r


@pytest.mark.parametrize("case", sorted(HAND_MADE))
def test_hand_made_problems_read_alike_on_every_road(case):
    results = [_without_time(solve_problem(_hand(**HAND_MADE[case]), road=road)) for road in (None,) + tuple(ROADS)]
    assert results[0] == results[1] == results[2]


def test_solver_errors_become_data():
    # linprog refuses a NaN cost before solving: the program's "ERROR" outcome, on each road
    p = LinearProblem(sense="minimize", var_names=["x"], bounds=[[0, 1]], integrality=[0], c=[math.nan])
    for road in ROADS:
        r = solve_problem(p, road=road)
        assert r["status"] == "ERROR" and r["objective_value"] is None and "linprog" in r["message"]


@pytest.mark.parametrize("road", ROADS)
def test_only_the_programs_rows_reach_the_solver(road):
    # A record may carry equality rows that the program does not hold (the
    # fix-ups); the direct solve passes the program's rows only.
    p = LinearProblem(sense="maximize", var_names=["x"], bounds=[[0, 5]], integrality=[0], c=[-1.0],
                      A_eq=[[1.0]], b_eq=[2.0])
    assert solve_problem(p, road=road)["objective_value"] == 2.0
    assert solve_problem(p, eq_rows=0, road=road)["objective_value"] == 5.0
    p.program_rows = (0, 0)
    assert solve_problem(p, road=road)["objective_value"] == 5.0


@pytest.mark.parametrize("case", ["models/lp_production", "examples/knapsack", "inline/three_dimensions",
                                  "extra/tiny_values"] + POLISHED)
def test_the_record_carries_what_the_program_holds(case):
    # The rows the program hands the solver, and whether it polishes, as the record says.
    model, data = CASES[case]
    _, program, _ = OPLCompiler().compile_model(model, data, solver="scipy")
    namespace = {"results_container": {}}
    exec(compile(program, "<program>", "exec"), namespace)
    p = built(model, data)[1]
    assert p.program_rows == (len(namespace["b_eq"]), len(namespace["b_ub"]))
    assert p.polish == ("polished = _vantel_lp(" in program) == (case in POLISHED)
    assert p.no_columns_outcome is None


@pytest.mark.parametrize("case, outcome", [
    ("extra/no_columns_infeasible", (False, 1.0)),
    ("extra/no_columns_edge", (True, 3.0)),
])
def test_the_record_carries_the_outcome_without_columns(case, outcome):
    p = built(*CASES[case])[1]
    assert p.num_vars == 0 and p.no_columns_outcome == outcome


# ---------------------------------------------------------------- the polish

# The optima of the polished cases, by hand: x just below 4.5 (the strict
# margin 1e-5); b = 1, k = 5, x = 2.5; the first term is 0 as y[1] >= 0, y[2] = 1.
# Within the gap: b1 = 0 would ask y = 99997 + 200000*x1 > 5, so b1 = 1; then exactly
# one of y = 2.0002 and 200000y - 200000x2 + x1 > 400001 holds, the second scaled by 1e-5 to
# 2y - 2x2 + 1e-5*x1 >= 4.00001 + 1e-5 (the margin). Minimising x1 + x2 + 3b1 + 3y: the
# second with x1 = x2 = 0 and y = 2.00001 costs 3 + 6.00003; the first needs x2 >= 1.
POLISHED_OPTIMA = {"extra/logic_disjunction": -(4.5 - 1e-5), "extra/logic_implications": 7.5,
                   "extra/logic_count": 1.0, "extra/logic_within_the_gap": -9.00003}


@pytest.fixture
def solver_calls(monkeypatch):
    """The MIP flag of every solver run (retries inside), and the warm polishes, as they happen."""
    import vantel.scipy_run as sr

    calls = {"runs": [], "warm": []}
    run, polish = sr._solver_run, _Direct.polish

    def counted_run(model, bounds, integrality, mip, **kw):
        calls["runs"].append(mip)
        return run(model, bounds, integrality, mip, **kw)

    def counted_polish(self, *args):
        got = polish(self, *args)
        calls["warm"].append(got is not None)
        return got

    monkeypatch.setattr(sr, "_solver_run", counted_run)
    monkeypatch.setattr(_Direct, "polish", counted_polish)
    return calls


def polished_once(calls, road):
    """The MIP, then one polish: warm in the model HiGHS holds, else a run of its own."""
    return calls == ({"runs": [True], "warm": [True]} if road == "highs" else {"runs": [True, False], "warm": []})


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", POLISHED)
def test_a_logical_mips_point_is_polished_unless_it_stands_as_the_program_decides(tmp_path, solver_calls, case,
                                                                                  road):
    # A point whole and on its rows exactly but only within the gap is polished
    # (the program solves it again); one the search proved optimal stands.
    model, data = CASES[case]
    program = run_program(model, data)
    solver_calls["runs"].clear()
    direct = solve_direct(tmp_path, model, data, road)
    if case in STANDING:
        assert solver_calls == {"runs": [True], "warm": []}
        assert direct["stats"]["MIPGap"] == 0
    else:
        assert polished_once(solver_calls, road)
    assert_same_results(direct, program)
    assert direct["objective_value"] == pytest.approx(POLISHED_OPTIMA[case], abs=1e-9)


def test_the_strict_side_of_a_large_coefficient_holds_its_scaled_margin_on_both_back_ends(tmp_path):
    # 200000*y ... > 400001 holds by the margin in its scaled units: y = 2.00001, on every road.
    model, data = CASES["extra/logic_within_the_gap"]
    for r in (solve_direct(tmp_path, model, data), run_program(model, data), solve_text(tmp_path, model, data,
                                                                                        solver="gurobi")):
        # Gurobi may stop within its gap (1e-4 of 9): at y = 2.0002 on the other side of the sum
        assert r["status"] == "OPTIMAL"
        assert r["objective_value"] == pytest.approx(-9.00003, rel=1e-4), r
        assert (r["solution"]["x1"], r["solution"]["x2"], r["solution"]["b1"]) == (0.0, 0.0, 1.0)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", POLISHED)
def test_the_statistics_of_a_polished_mip_are_the_mips(tmp_path, case, road):
    # The MIP's own iterations, as the same MIP solved without the polish reports them.
    model, data = CASES[case]
    p = built(model, data)[1]
    p.polish = False
    mip = solve_problem(p, road=road)["stats"]
    for r in (solve_direct(tmp_path, model, data, road), run_program(model, data)):
        assert (r["stats"]["nit"], r["stats"]["crossover_nit"]) == (mip["nit"], mip["crossover_nit"])
        assert r["stats"]["MIPGap"] == mip["MIPGap"]


@pytest.mark.parametrize("road", ROADS)
def test_a_whole_point_short_of_a_margin_is_polished(solver_calls, road):
    # HiGHS's MIP point of x != 4.5 is whole but x = 4.5 - 1e-5 + 9.5e-9, past the
    # margin within HiGHS's tolerance: the polish gives x = 4.5 - 1e-5 exactly.
    model, data = CASES["extra/logic_disjunction"]
    program = run_program(model, data)
    g, p = built(model, data)
    direct = solve_built(g, p, road=road)
    assert solver_calls == ({"runs": [True], "warm": [True]} if road == "highs"
                            else {"runs": [True, False], "warm": []})
    assert_same_results(direct, program)
    assert direct["objective_value"] == POLISHED_OPTIMA["extra/logic_disjunction"]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", POLISHED)
def test_a_point_off_whole_is_polished_in_the_model_highs_holds(monkeypatch, solver_calls, case, road):
    # The MIP's integer columns nudged off their whole values, within HiGHS's
    # integrality tolerance: the polish rounds them and solves the rest again,
    # warm on the HiGHS road; the results are the program's, which polishes too.
    import vantel.scipy_run as sr

    counted = sr._solver_run

    def nudged(model, bounds, integrality, mip, **kw):
        res = counted(model, bounds, integrality, mip, **kw)
        if mip and res.x is not None:
            res.x = res.x + 1e-7 * (np.asarray(integrality) != 0)
        return res

    monkeypatch.setattr(sr, "_solver_run", nudged)
    model, data = CASES[case]
    program = run_program(model, data)
    g, p = built(model, data)
    direct = solve_built(g, p, road=road)
    if road == "highs":
        assert solver_calls == {"runs": [True], "warm": [True]}
    else:
        assert solver_calls == {"runs": [True, False], "warm": []}
    assert_same_results(direct, program)


class _Recorded:
    """A problem's check that keeps the points it reads."""

    def __init__(self, checker):
        self.checker, self.seen = checker, []

    def check(self, values, objective=None):
        self.seen.append(list(values))
        return self.checker.check(values, objective)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", ["extra/logic_disjunction", "extra/logic_implications"])
def test_the_point_reported_alone_is_checked(solver_calls, road, case):
    # The polished point, or the MIP's where it stands: checked once.
    model, data = CASES[case]
    g, p = built(model, data)
    check = p.checker = _Recorded(p.checker)
    direct = solve_built(g, p, road=road)
    assert polished_once(solver_calls, road) == (case not in STANDING)
    assert check.seen == [[direct["solution"][name] for name in p.var_names]]


@pytest.mark.parametrize("case", POLISHED + ["models/milp_knapsack", "examples/knapsack"])
def test_the_warm_polish_gives_the_cold_polishs_point(case):
    # The same rounded point polished in the model HiGHS holds and in a model of its own.
    from vantel.scipy_run import _polished, _solver_run, _whole

    g, p = built(*CASES[case])
    eq, ub = p.program_rows
    integrality = p.held("integrality")
    models = [_Direct.of(highs_binding(), p, eq, ub, p.held("b_eq")[:eq], p.held("b_ub")[:ub]) for _ in "ab"]
    res = _solver_run(models[0], (models[0].lower, models[0].upper), integrality, True)
    assert res.status == 0 and models[0].held is not None and models[1].held is None
    whole = _whole(res, integrality)
    warm = _polished(p, models[0], None, res, integrality, whole)
    cold = _polished(p, models[1], None, res, integrality, whole)
    assert models[0].held is None  # handed over once
    assert (warm.status, warm.fun, warm.message, warm.nit) == (cold.status, cold.fun, cold.message, cold.nit)
    assert np.array_equal(warm.x, cold.x)
    marked = np.asarray(integrality) != 0
    assert np.array_equal(warm.x[marked], np.round(res.x[marked]))


def test_a_check_that_raises_raises_to_the_caller(solver_calls):
    # The check's own error reaches the caller, after the polish.
    g, p = built(*CASES["extra/logic_disjunction"])

    class Raises:
        def check(self, values, objective):
            raise RuntimeError("the check itself fails")

    p.checker = Raises()
    with pytest.raises(RuntimeError, match="the check itself fails"):
        solve_built(g, p)
    assert solver_calls["warm"] == [True]


# ------------------------------------------------------------ rows past what HiGHS's presolve holds

# x near 2**31 with 3x in the rows: sizes near 6.4e9
NEAR_2_31 = "dvar int x in 2147483636..2147483637;\ndvar int y in -3..-1;\ndvar float z in -4..-1;\n"
PAST_PRESOLVE = {
    # 2z - 3x == -6442450914 holds at x = 2147483636, z = -3 (and x = ...637, z = -1.5); y - z - 3x !=
    # -6442450908 is y + 3 != 0 there, true for y = -2: 3. HiGHS's presolve called it infeasible.
    "feasible": (NEAR_2_31 + "maximize 3*(y - z - 3*x != -6442450908);\nsubject to {\n"
                 "  2*z - 3*x == -6442450914;\n}\n", "OPTIMAL", 3.0),
    # 3x = 2z + 6442450900 lies in [6442450892, 6442450898]: x in [2147483630.7, 2147483632.7], outside x's range
    "infeasible": (NEAR_2_31 + "minimize z;\nsubject to {\n  2*z - 3*x == -6442450900;\n}\n", "INFEASIBLE", None),
    # c3 needs x - 3y < 2147483636 (its other side asks y >= x + 0.8), so x = 2147483636 and y > 0 (x = ...637
    # would need y > 1/3 and the first row y < 0); the implication's antecedent never fails and its
    # consequent y >= x never holds: -3 * 2147483636. The big-M of 6.4e9 sends it without presolve first,
    # where HiGHS called it infeasible: confirmed with presolve.
    "large_big_m_confirmed_with_presolve": (
        "dvar int x in 2147483636..2147483641;\ndvar float y in -1.5..0.5;\n"
        "minimize -3*x + 2*((-3*y - 3*x != -6442450911) => (-2*y <= -2*x));\nsubject to {\n"
        "  3*y + 2*x < 4294967274;\n  (-4 < 3*y) || (y <= 0);\n"
        "  c3: (2147483636 > x - 3*y) || (-3*x + 2 >= -3*y + 4.5);\n}\n", "OPTIMAL", -6442450908.0),
    # x = -3 fixes z = 2, where -100000z <= -200000 holds: -1. Rows of 3e5.
    "fixed_by_an_equality": ("dvar int x in -3..-3;\ndvar float z in 1.5..2.5;\nmaximize -1*(-100000*z <= -200000);\n"
                             "subject to {\n  100000*x + z == -299998;\n}\n", "OPTIMAL", -1.0),
}


@pytest.mark.parametrize("how", ["highs", "linprog", "program"])
@pytest.mark.parametrize("case", sorted(PAST_PRESOLVE))
def test_an_infeasible_answer_past_presolves_sizes_is_confirmed(tmp_path, case, how):
    model, status, objective = PAST_PRESOLVE[case]
    result = run_program(model, None) if how == "program" else solve_direct(tmp_path, model, None, road=how)
    assert result["status"] == status, result
    if objective is not None:
        assert result["objective_value"] == pytest.approx(objective, abs=1e-9)


@pytest.mark.parametrize("rows, past", [
    ("x <= 5", False),
    ("x <= 99999", False),
    ("x <= 100000", True),                             # a right-hand side of 1e5
    ("0.5*y <= 3", True),                              # 0.5 times y's bound 2e9
    ("0.000001*y <= 3", True),                         # scaled: y <= 3000000
])
def test_rows_past_presolve_are_told_by_size(rows, past):
    model = (f"dvar float x in 0..10;\ndvar float y in 0..2000000000;\nminimize x;\n"
             f"subject to {{\n  {rows};\n}}\n")
    assert built(model, None)[1].confirm_infeasible is past


# An integer column's coefficient 1e7 or more times another of its row's: HiGHS's presolve has cut the optimum
# off there (the big coefficient times a bound a hair past whole moves the row by a unit of the other column).
@pytest.mark.parametrize("row, spread", [
    ("k - 9999999*b <= 0", False),                     # an ordinary big-M
    ("k - 10000000*b <= 0", True),
    ("0.1*k - 1000000*b <= 0", True),                  # 1e7 as a ratio, not a size
    ("x - 10000000*b <= 0", True),                     # the other column continuous
    ("10000000*x - k <= 0", False),                    # the large coefficient on a continuous column
    ("20000000*b <= 1", False),                        # no other coefficient
])
def test_rows_spread_past_presolve_are_told_by_ratio(row, spread):
    model = (f"dvar int k in 0..10;\ndvar boolean b;\ndvar float x in 0..10;\nminimize k + x;\n"
             f"subject to {{\n  {row};\n}}\n")
    problem = built(model, None)[1]
    # the optimum confirmed with presolve the other way where the row spreads; beside its continuous column
    # the point is polished where it does not stand (the test of the run's point decides)
    assert problem.confirm_optimal is spread and problem.polish


# y = -1 holds the row at every u (objective 3); y = 0 needs u >= 1.5, so u = 2 (objective 6); y >= 1 never.
# With presolve HiGHS called 6 optimal (from a ratio of about 1.8e7 on); 3 without.
SPREAD_ROW = ("dvar int y in -1..2;\ndvar int u in 0..3;\nminimize -3*y + 3*u;\n"
              "subject to {\n  c: 2147483648*y - u <= -1.5;\n}\n")


@pytest.mark.parametrize("how", ["highs", "linprog", "program"])
def test_an_optimum_presolve_cuts_off_is_found(tmp_path, how):
    result = run_program(SPREAD_ROW, None) if how == "program" else solve_direct(tmp_path, SPREAD_ROW, None, road=how)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 3, result
    assert result["solution"]["y"] == -1 and result["solution"]["u"] == 0, result


# The MIP whose run without presolve held an integer column a hair off whole, answered by enumeration in
# tests/test_number_limits.py: the linprog road splits it as the HiGHS road does.
def test_a_mip_held_a_hair_off_whole_is_split_on_the_linprog_road(tmp_path):
    result = solve_direct(tmp_path, number_limits.SPLIT_AT_A_HAIR, None, road="linprog")
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 0, result
    assert (result["solution"]["z"], result["solution"]["u"]) == (-2, 3), result


# Whole forms with sides of 1.8e12 and 3.1e13: HiGHS called them infeasible with presolve on and off; the
# confirmation over the rows divided finds their one point (y = 1198877896, b = 1; by hand in
# tests/test_rows_as_written.py), on the linprog road as on HiGHS's.
@pytest.mark.parametrize("how", ["highs", "linprog", "program"])
def test_whole_sides_past_the_tolerance_are_confirmed_over_rows_divided(tmp_path, how):
    text = ("dvar int y in 0..2000000000;\ndvar boolean b;\nminimize y - 3*b;\nsubject to {\n"
            "  c1: -0.000036975*y + 0.00062*b == -44328.5095846;\n  c2: -524.5*y + 67.98*b == -628811456384.02;\n}\n")
    result = run_program(text, None) if how == "program" else solve_direct(tmp_path, text, None, road=how)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 1198877893, result


# x, z and w bound a condition's sides of terms of 1e7: z = 4.5 (its top) holds both constraints at
# x = -0.5, y = -3.5, w = -1.5 (the first's sum is 1, the second's 2); HiGHS's presolve, tightening those
# rows by its tolerances, stopped at z = 3 while they went to it as written. Scaled, their big-M is small
# and presolve stays on; a big-M of 1e7 in a row's own units (x over 0..1e7) turns it off.
LARGE_IN_ITS_UNITS = ("dvar float x in 0..10000000;\ndvar boolean b;\nmaximize x + 10000000*b;\nsubject to {\n"
                      "  b => x <= 5;\n}\n")
LARGE_BIG_M = ("dvar float x in -0.5..3;\ndvar float y in -4..-3.5;\ndvar float z in 0.5..4.5;\n"
               "dvar float w in -1.5..2.5;\nmaximize z;\nsubject to {\n"
               "  (10000000*z - w + 10000000*x > 9374998) + ((-10000000*y - 30000000*z <= -6250000) => "
               "(10000000*y <= -35625000)) < 2;\n"
               "  c1: (-30000000*y + 30000000 != 0) + (-20000000*z - 3*w - 2*y > -59999996) + (-z != -40000000) < 3;\n}\n")


@pytest.mark.parametrize("how", ["highs", "linprog", "program"])
def test_a_mip_with_a_large_big_m_is_solved_without_presolve(tmp_path, how):
    assert built(LARGE_IN_ITS_UNITS, None)[1].presolve is False
    assert built(NEAR_2_31 + "maximize y;\n", None)[1].presolve is True
    result = run_program(LARGE_BIG_M, None) if how == "program" else solve_direct(tmp_path, LARGE_BIG_M, None, road=how)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(4.5, abs=1e-6), result


# ------------------------------------------------------------ a point that fails once rounded

# HiGHS's MIP point (-4 at x = 6, y = 2, w = 2) reads 600000 <= x + 300000*w - 3*y as false only through
# its flag at 5e-11 (600010 * 5e-11 is the whole 3e-5 margin); rounded, it breaks that row. By hand: the
# constraint needs x >= 6; then w = -1, 0, 1 cost 2, 0, -2 (the comparison fails), w = 2, 3, 4 cost
# 1, -1, -3 (it holds, as x >= 6 >= 3y): the optimum is -3.
ROUNDED_FAILS = ("dvar int x in 3..7;\ndvar float y in -1..2;\ndvar int w in -1..4;\n"
                 "minimize -2*w + 5*(600000 <= x + 300000*w - 3*y);\nsubject to {\n"
                 "  300000*x + 5*(100000*x - 200000*y + 200000*w == 450000) > 1650001;\n}\n")


@pytest.mark.parametrize("road", ROADS)
def test_a_point_that_fails_once_rounded_is_solved_again_in_parts(tmp_path, road):
    result = solve_direct(tmp_path, ROUNDED_FAILS, None, road=road)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == -3.0
    assert result["solution"]["w"] == 4.0 and result["solution"]["x"] in (6.0, 7.0)


def _first_mip_point(monkeypatch, problem, values):
    """The first MIP run answers OPTIMAL at `values` (name -> value), as a
    solver whose integrality tolerance let a binary stand a hair off 0 would;
    every later run is HiGHS's own."""
    import vantel.scipy_run as sr
    from scipy.optimize import OptimizeResult

    run, calls = sr._solver_run, []
    names = list(problem.var_names)
    x = np.array([values[name] for name in names], dtype=np.float64)
    fun = float(np.dot(problem.cost_array(), x))

    def faked(model, bounds, integrality, mip, **kw):
        calls.append(mip)
        if mip and calls.count(True) == 1:
            return OptimizeResult(x=x.copy(), fun=fun, status=0, success=True, message="Optimal",
                                  mip_gap=0.0, nit=0, crossover_nit=None)
        return run(model, bounds, integrality, mip, **kw)

    monkeypatch.setattr(sr, "_solver_run", faked)
    return calls


# x = 6, w = 2, y = 2 make x + 300000*w - 3*y exactly 600000: neither side of the disjunction holds.
LEAK_INFEASIBLE = ("dvar int x in 3..7;\ndvar float y in -1..2;\ndvar int w in -1..4;\nminimize -2*w;\n"
                   "subject to {\n  (600000 > x + 300000*w - 3*y) || (w >= 4);\n  w == 2;\n  x == 6;\n  y == 2;\n}\n")


@pytest.mark.parametrize("road", ROADS)
def test_parts_that_are_all_infeasible_make_the_model_infeasible(monkeypatch, road):
    g, p = built(LEAK_INFEASIBLE, None)
    point = {name: 0.0 for name in p.var_names}
    flag = next(name for name in p.var_names if name not in ("x", "y", "w"))
    point.update(x=6.0, y=2.0, w=2.0, **{flag: 5e-11})
    calls = _first_mip_point(monkeypatch, p, point)
    result = solve_built(g, p, road=road)
    assert result["status"] == "INFEASIBLE", result
    assert calls.count(True) == 3  # the point, then the flag at 0 and at 1


@pytest.mark.parametrize("road", ROADS)
def test_the_parts_find_the_optimum_whatever_point_failed(monkeypatch, road):
    # A point past the optimum (x and k at their tops, b a hair above 0) breaks !b => k <= 1
    # once rounded: the parts find the optimum 7.5 the model has.
    g, p = built(*CASES["extra/logic_implications"])
    point = {"x": 10.0, "k": 5.0 - 1e-10, "b": 1e-10, "or_flag_0": 1e-10}
    _first_mip_point(monkeypatch, p, point)
    result = solve_built(g, p, road=road)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(7.5, abs=1e-7), result


def test_parts_past_their_budget_leave_the_failure_reported(monkeypatch):
    import vantel.scipy_run as sr

    monkeypatch.setattr(sr, "_REPAIR_RUNS", 1)
    g, p = built(LEAK_INFEASIBLE, None)
    point = {name: 0.0 for name in p.var_names}
    flag = next(name for name in p.var_names if name not in ("x", "y", "w"))
    point.update(x=6.0, y=2.0, w=2.0, **{flag: 5e-11})
    _first_mip_point(monkeypatch, p, point)
    result = solve_built(g, p)
    assert result["status"] == "ERROR"
    assert result["message"].startswith("The solver's point does not hold once its integer columns are rounded")


# ---------------------------------------------------------------- the point that stands without a polish

STANDS = ("dvar float x in 0..10;\ndvar float y in 2..5;\ndvar boolean b;\nminimize x + y + b;\n"
          "subject to {\n  x >= 3;\n  b == 0 => x <= 4;\n}\n")  # x = 3 on its row, y = 2 on its bound, b = 0


@pytest.mark.parametrize("road", ["highs", "linprog"])
@pytest.mark.parametrize("change, stands", [
    ({}, True),                         # the MIP's own point: proven optimal, whole, on its rows
    ({"mip_gap": 1e-5}, False),         # only within the gap
    ({"mip_gap": None}, False),         # no gap reported
    ({"b": 1e-12}, False),              # an integer column a hair off whole
    ({"x": -1.5e-8}, False),            # the row x >= 3 passed by more than 1e-9 of its side (3e-9)
    ({"x": -1.5e-9}, True),             # ... by less
    ({"y": -4e-9}, False),              # the bound y >= 2 passed by more than 2e-9
    ({"y": -1e-9}, True),
])
def test_a_point_stands_without_a_polish_only_when_proven_exact(change, stands, road):
    from vantel.scipy_run import _Linprog, _solver_run, _stands

    g, p = built(STANDS, None)
    eq, ub = p.program_rows
    b_eq, b_ub = p.held("b_eq")[:eq], p.held("b_ub")[:ub]
    integrality = p.held("integrality")
    if road == "highs":
        model = _Direct.of(highs_binding(), p, eq, ub, b_eq, b_ub)
        bounds = (model.lower, model.upper)
    else:
        model, bounds = _Linprog(p, eq, ub, b_eq, b_ub, integrality), None
    res = _solver_run(model, bounds, integrality, True, log=False)
    x = np.array(res.x, dtype=float)
    names = list(p.var_names)
    assert res.status == 0 and res.mip_gap == 0 and x.tolist() == [3.0, 2.0, 0.0] and names == ["x", "y", "b"]
    assert _stands(model, p, bounds, res, integrality)
    for name, step in change.items():
        if name == "mip_gap":
            res.mip_gap = step
        else:
            x[names.index(name)] += step
    res.x = x
    assert _stands(model, p, bounds, res, integrality) is stands


def _market_split(rows=4, cols=30, seed=5):
    """A market-split model (hit half of each row's weights with binaries, deviations as cost): a few
    dozen columns that HiGHS's search does not finish within seconds."""
    import random

    r = random.Random(seed)
    a = [[r.randint(0, 99) for _ in range(cols)] for _ in range(rows)]
    table = ",\n  ".join("[" + ", ".join(map(str, row)) + "]" for row in a)
    return (f"int a[1..{rows}][1..{cols}] = [\n  {table}];\n"
            f"int b[1..{rows}] = [{', '.join(str(sum(row) // 2) for row in a)}];\n"
            f"dvar boolean x[1..{cols}];\ndvar int s[1..{rows}] in 0..1000;\n"
            f"minimize sum(i in 1..{rows}) s[i];\nsubject to {{\n"
            f"  forall(i in 1..{rows}) sum(j in 1..{cols}) a[i][j]*x[j] - b[i] <= s[i];\n"
            f"  forall(i in 1..{rows}) b[i] - sum(j in 1..{cols}) a[i][j]*x[j] <= s[i];\n}}\n")


@pytest.mark.parametrize("road", ["solve", "program"])
def test_a_mip_stops_at_its_time_limit_with_a_status_of_its_own(tmp_path, monkeypatch, road):
    import contextlib
    import io

    import vantel.tarnwick as tarnwick

    # both roads read the limit from the one table: 600 s, shortened here
    assert tarnwick.highs_options(True)["time_limit"] == 600.0 and "time_limit" not in tarnwick.highs_options(False)
    text = _market_split()
    if road == "solve":
        table = tarnwick.highs_options
        monkeypatch.setattr(tarnwick, "highs_options", lambda mip: {**table(mip), **({"time_limit": 0.5} if mip else {})})
        with contextlib.redirect_stdout(io.StringIO()):
            result = solve_text(tmp_path, text)
    else:
        program = OPLCompiler().compile_model(text, None, solver="scipy")[1]
        assert program.count("'time_limit': 600.0") == 1
        namespace = {"results_container": {}}
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(program.replace("'time_limit': 600.0", "'time_limit': 0.5"), "<program>", "exec"), namespace)
        result = namespace["results_container"]["scipy_output"]
    assert result["status"] == "TIME_LIMIT", result
    assert result["objective_value"] is None and "solution" not in result
    assert result["message"].startswith("HiGHS stopped at its time limit") and "Time limit reached" in result["message"]


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_a_caller_bounds_the_run_with_time_limit(tmp_path, solver):
    import contextlib
    import io

    import vantel

    if solver == "gurobi":
        gp = pytest.importorskip("gurobipy")
    path = tmp_path / "m.mod"
    path.write_text(_market_split())
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(str(path), solver=solver, time_limit=0.5)
    assert result["status"] == "TIME_LIMIT", result
    assert result["objective_value"] is None and "solution" not in result and result["message"]
    if solver == "gurobi":
        # the default environment's limit is the caller's own again
        assert gp.getParamInfo("TimeLimit")[2] == float("inf")


@pytest.mark.parametrize("limit, error", [(0, ValueError), (-1.0, ValueError), (float("nan"), ValueError),
                                          (float("inf"), ValueError), ("10", TypeError), (True, TypeError)])
def test_a_time_limit_that_is_no_number_of_seconds_is_refused(tmp_path, limit, error):
    import vantel

    path = tmp_path / "m.mod"
    path.write_text("dvar float x in 0..1;\nmaximize x;\n")
    with pytest.raises(error, match="time_limit"):
        vantel.solve(str(path), time_limit=limit)


def test_a_frozen_application_runs_highs_in_its_own_process(tmp_path, monkeypatch):
    # its executable is the application: started as a child, it would run the application again
    import sys

    from vantel import _highs_child

    _highs_child.end_all()  # no idle child of an earlier test answers in its place
    ran = tmp_path / "ran"
    app = tmp_path / "app"
    app.write_text(f'#!/bin/sh\ntouch "{ran}"\n')
    app.chmod(0o755)
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    monkeypatch.setattr(sys, "executable", str(app))
    # by hand: x = 5 leaves y its bound 3.5 (22); x = 6 leaves y 1.7 (21.4)
    r = solve_text(tmp_path, "dvar int x in 0..10;\ndvar float y in 0..3.5;\nmaximize 3*x + 2*y;\n"
                             "subject to {\n  c: 2*x + y <= 13.7;\n}\n")
    assert (r["status"], r["objective_value"], r["solution"]) == ("OPTIMAL", 22.0, {"x": 5.0, "y": 3.5})
    assert not ran.exists() and not _highs_child.Child._all
