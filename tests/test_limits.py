"""A solve stopped at a limit keeps what it found: the best point, its
objective, the bound the search proved and the gap, under keys of their own
(never `solution` or `objective_value`, which only an optimum has), on both
back ends and both roads; the point is checked as any point is.
"""
import contextlib
import io
import subprocess
import sys

import pytest

import vantel
from vantel.vantel_core import OPLCompiler

# Market split with slack (a known hard MIP for branch and bound): x = 0
# with the slacks at b is a point at once, while no search proves an optimum
# within seconds.
SPLIT_A = [[94, 62, 68, 89, 57, 77, 83, 22, 5, 30, 28, 87, 91, 0, 49, 82, 13, 79, 11, 46, 81, 30, 34, 27, 71, 25, 99,
            44, 47, 50],
           [58, 55, 50, 99, 80, 79, 70, 62, 34, 98, 46, 21, 84, 16, 85, 61, 11, 4, 44, 3, 14, 51, 97, 46, 80, 91, 82,
            62, 44, 51],
           [26, 49, 37, 24, 99, 1, 9, 19, 96, 69, 88, 20, 72, 36, 48, 0, 61, 83, 66, 15, 53, 26, 96, 88, 18, 50, 93,
            84, 70, 63],
           [4, 74, 47, 9, 24, 54, 72, 50, 61, 87, 68, 36, 64, 59, 10, 5, 66, 38, 59, 32, 22, 15, 38, 81, 40, 37, 57,
            97, 39, 58]]
SPLIT_B = [790, 839, 779, 701]
SPLIT = """range I = 1..4;
range J = 1..30;
int a[I][J] = ...;
int b[I] = ...;
dvar boolean x[J];
dvar float+ over[I];
dvar float+ under[I];
minimize sum(i in I) (over[i] + under[i]);
subject to {
  forall(i in I) split: sum(j in J) a[i][j] * x[j] + under[i] - over[i] == b[i];
}
"""
SPLIT_DATA = f"a = {SPLIT_A};\nb = {SPLIT_B};\n"
# long enough for a point on a loaded machine (the build counts), far short of an optimum
SECONDS = 3.0


def names(solver):
    """The column names of x[j], over[i] and under[i] on a back end."""
    if solver == "scipy":
        return lambda v, i: f"{v}_{i}"
    return lambda v, i: f"{v}[{i}]"


def holds_split(best, solver):
    """The objective of a market-split point, each row checked by hand (the point must hold them)."""
    at = names(solver)
    x = [best[at("x", j)] for j in range(1, 31)]
    assert all(v in (0.0, 1.0) for v in x)
    total = 0.0
    for i in range(4):
        over, under = best[at("over", i + 1)], best[at("under", i + 1)]
        # continuous columns, held to the solvers' tolerance
        assert over >= -1e-9 and under >= -1e-9
        assert sum(a * v for a, v in zip(SPLIT_A[i], x)) + under - over == pytest.approx(SPLIT_B[i], abs=1e-6)
        total += over + under
    return total


def stopped_with_a_point(result, solver, status):
    assert result["status"] == status, result.get("message")
    # nothing an optimum's keys would hold
    assert result["objective_value"] is None and "solution" not in result
    assert "best_solution" in result, result.get("message")
    assert "rejected_solution" not in result
    best = result["best_solution"]
    return best


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_a_time_limit_keeps_the_best_point_on_solve(tmp_path, solver):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    (tmp_path / "m.mod").write_text(SPLIT)
    (tmp_path / "m.dat").write_text(SPLIT_DATA)
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(str(tmp_path / "m.mod"), str(tmp_path / "m.dat"), solver=solver, time_limit=SECONDS)
    best = stopped_with_a_point(result, solver, "TIME_LIMIT")
    objective = holds_split(best, solver)
    assert result["best_objective"] == pytest.approx(objective, abs=1e-6)
    # a lower bound of the minimum: the split's objective is a sum of slacks
    assert 0.0 <= result["best_bound"] <= result["best_objective"] + 1e-6
    assert 0.0 <= result["gap"] <= 1.0
    assert "best_solution" in result["message"]


def test_a_time_limit_keeps_the_best_point_in_the_exported_scipy_program():
    program = OPLCompiler().compile_model(SPLIT, SPLIT_DATA, solver="scipy")[1]
    assert program.count("'time_limit': 600.0") == 1
    program = program.replace("'time_limit': 600.0", f"'time_limit': {SECONDS}")
    namespace = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(program, "program.py", "exec"), namespace)
    result = namespace["results_container"]["scipy_output"]
    best = stopped_with_a_point(result, "scipy", "TIME_LIMIT")
    assert result["best_objective"] == pytest.approx(holds_split(best, "scipy"), abs=1e-6)
    assert 0.0 <= result["best_bound"] <= result["best_objective"] + 1e-6


def test_a_time_limit_keeps_the_best_point_in_the_exported_gurobi_program():
    gp = pytest.importorskip("gurobipy")
    from vantel.gurobi_run import _normalise

    program = OPLCompiler().compile_model(SPLIT, SPLIT_DATA, solver="gurobi")[1]
    before = gp.getParamInfo("TimeLimit")[2]
    gp.setParam("TimeLimit", SECONDS)
    try:
        namespace = {"results_container": {}}
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(program, "program.py", "exec"), namespace)
    finally:
        gp.setParam("TimeLimit", before)
    raw = namespace["results_container"]["gurobi_output"]
    assert raw["status"] == "OPTIMIZATION_STATUS_9"
    result = _normalise(dict(raw))
    best = stopped_with_a_point(result, "gurobi", "TIME_LIMIT")
    assert result["best_objective"] == pytest.approx(holds_split(best, "gurobi"), abs=1e-6)


# Gurobi's own limits, each read from a gurobi.env by a fresh interpreter (solve, then the program).
KNAP_V = [61, 39, 70, 26, 29, 88, 32, 66, 94, 27, 84, 47, 24, 31, 75, 73, 28, 50, 31, 90, 74, 27, 92, 35, 48, 94, 27,
          93, 94, 70]
KNAP_W = [13, 24, 12, 45, 18, 28, 36, 19, 44, 17, 46, 29, 45, 53, 21, 16, 47, 46, 50, 22, 33, 16, 45, 55, 14, 46, 13,
          49, 23, 41]
# its optimum, by dynamic programming in gurobi_settings_suite: 983
KNAP = ("range I = 1..30;\nint v[I] = " + str(KNAP_V) + ";\nint w[I] = " + str(KNAP_W) + ";\n"
        "dvar boolean t[I];\nmaximize sum(i in I) v[i]*t[i];\nsubject to {\n  sum(i in I) w[i]*t[i] <= 322;\n}\n")
KNAP_BEST = 983

BOTH_ROADS = """
import contextlib, io, json, vantel
from vantel.gurobi_run import _normalise
from vantel.vantel_core import OPLCompiler
out = []
with contextlib.redirect_stdout(io.StringIO()):
    out.append(vantel.solve('m.mod', solver='gurobi'))
    ns = {'__name__': '__main__'}
    exec(compile(OPLCompiler().compile_model(open('m.mod').read(), None, solver='gurobi')[1], 'program.py', 'exec'), ns)
    out.append(_normalise(ns['results_container']['gurobi_output']))
print('RESULT', json.dumps(out))
"""


@pytest.mark.parametrize("env,status,least", [
    # the first point Gurobi finds ends the solve
    ("SolutionLimit 1\nPresolve 0\nHeuristics 0\n", "SOLUTION_LIMIT", None),
    # the first point worth 900 or more ends it
    ("BestObjStop 900\nPresolve 0\n", "OBJECTIVE_LIMIT", 900),
])
def test_a_gurobi_limit_keeps_the_best_point_on_both_roads(tmp_path, env, status, least):
    pytest.importorskip("gurobipy")
    import json

    (tmp_path / "gurobi.env").write_text(env)
    (tmp_path / "m.mod").write_text(KNAP)
    done = subprocess.run([sys.executable, "-c", BOTH_ROADS], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    for result in json.loads(done.stdout.split("RESULT ")[1]):
        if result["status"] == "OPTIMAL":
            # Gurobi proved the optimum before the limit took: nothing to keep apart
            assert result["objective_value"] == KNAP_BEST
            continue
        best = stopped_with_a_point(result, "gurobi", status)
        taken = [best[f"t[{i}]"] for i in range(1, 31)]
        assert all(t in (0.0, 1.0) for t in taken)
        assert sum(w * t for w, t in zip(KNAP_W, taken)) <= 322
        value = sum(v * t for v, t in zip(KNAP_V, taken))
        assert result["best_objective"] == value <= KNAP_BEST
        assert least is None or value >= least
        # an upper bound of the maximum
        assert result["best_bound"] >= KNAP_BEST - 1e-6


def test_a_limit_of_an_unbounded_search_keeps_its_point_without_a_bound(tmp_path):
    # the first point worth 0 or more ends a search that proves no bound: the bound is none (it raised
    # OverflowError reading an infinite bound)
    pytest.importorskip("gurobipy")
    import json

    (tmp_path / "gurobi.env").write_text("BestObjStop 0\n")
    (tmp_path / "m.mod").write_text("dvar int+ x;\ndvar int+ y;\nmaximize x + y;\nsubject to {\n  x - y <= 1;\n}\n")
    done = subprocess.run([sys.executable, "-c", BOTH_ROADS], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    for result in json.loads(done.stdout.split("RESULT ")[1]):
        if result["status"] == "UNBOUNDED":
            continue  # proved before a point was found
        best = stopped_with_a_point(result, "gurobi", "OBJECTIVE_LIMIT")
        x, y = best["x"], best["y"]
        assert x >= 0 and y >= 0 and x - y <= 1 and result["best_objective"] == x + y
        assert result["best_bound"] is None and result["gap"] is None


def test_a_best_point_that_breaks_the_model_is_not_reported_as_the_best():
    # the check every point goes through: x = 2, y = 1 breaks x + y <= 2
    from vantel.corvale import SciPyCodeGenerator
    from vantel.scipy_run import checked

    compiler = OPLCompiler()
    text = "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + y;\nsubject to {\n  cap: x + y <= 2;\n}\n"
    problem = SciPyCodeGenerator(compiler.parse_model(text, {}), {}).build_problem()
    stopped = {"status": "TIME_LIMIT", "message": "HiGHS stopped at its time limit.", "objective_value": None,
               "best_solution": {"x": 2.0, "y": 1.0}, "best_objective": 3.0, "best_bound": 5.0, "gap": 0.4}
    result = checked(problem, dict(stopped), [2.0, 1.0])
    assert result["status"] == "TIME_LIMIT" and result["rejected_solution"] == {"x": 2.0, "y": 1.0}
    assert not {"best_solution", "best_objective", "gap"} & set(result)
    assert "breaks" in result["message"] and "'cap'" in result["message"]
    # a point that holds stays
    held = checked(problem, dict(stopped, best_solution={"x": 1.0, "y": 1.0}, best_objective=2.0), [1.0, 1.0])
    assert held["best_solution"] == {"x": 1.0, "y": 1.0} and held["best_objective"] == 2.0
