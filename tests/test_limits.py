"""A solve stopped at a limit keeps what it found: the best point, its
objective, the bound the search proved and the gap, under keys of their own
(never `solution` or `objective_value`, which only an optimum has), on both
back ends and both roads; the point is checked as any point is.
"""
import contextlib
import io
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vantel
from vantel import _calls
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
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
# long enough for a point on a loaded machine (the build counts), far short of an optimum; under the sanitizer
# HiGHS's process, slower too, was once still short of a point it could be stopped at after 3 s
SECONDS = 8.0 if SANITIZED else 3.0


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


# --- limits that hold: the time limit over the whole solve, Ctrl-C and a cancel reaching HiGHS --------------

# x[i] != 3 and a disjunction over 40000 columns: HiGHS's symmetry detection looks at neither its clock nor
# its interrupt for about 10 s (about 50 s at 80000), then its root finds the optimum 0 (every x at 0).
SYMMETRIC = ("range R = 1..40000;\ndvar int x[R] in 0..10;\nminimize sum(i in R) x[i];\nsubject to {\n"
             "  forall(i in R) x[i] != 3;\n  forall(i in R) (x[i] >= 2) || (x[i] <= 0);\n}\n")
# Switches on a chain of 20000 columns: past its presolve HiGHS runs for seconds with no interrupt point.
LOGICAL = ("range R = 1..20000;\ndvar float x[R] in 0..10;\ndvar boolean b[R];\nminimize sum(i in R) (x[i] - b[i]);\n"
           "subject to {\n  forall(i in R) b[i] == 1 => x[i] >= 3;\n  forall(i in R: i > 1) x[i] + x[i-1] >= 1;\n}\n")
SMALL = "dvar float+ x;\nminimize x;\nsubject to {\n  x >= 2.5;\n}\n"

# The CPU seconds the process and its children spend in the second after a solve has answered: a run of
# HiGHS stopped at a limit or at Ctrl-C goes on in neither (an idle child process may stay, spending nothing).
AFTERWARDS = textwrap.dedent("""\
    def afterwards():
        import os, time

        def cpu():
            ticks = 0
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(pid) == os.getpid() or int(fields[1]) == os.getpid():
                    ticks += int(fields[11]) + int(fields[12])
            return ticks / os.sysconf("SC_CLK_TCK")

        before = cpu()
        time.sleep(1.0)
        return cpu() - before
""")

# The child says what it found and is then ended: a run of HiGHS left to stop at its next interrupt point is
# waited for when an interpreter ends, which here would be the symmetry detection's end.
HELD_TO_TIME = textwrap.dedent("""\
    import contextlib, io, json, sys, time
    import vantel
    text, limit = sys.stdin.read(), float(sys.argv[1])
    %s
    started = time.monotonic()
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=text, time_limit=limit)
        took = time.monotonic() - started
        after = vantel.solve(None, model_text=%r)
    print(json.dumps([took, result, after["status"], after["objective_value"], afterwards()]), flush=True)
""") % (AFTERWARDS, SMALL)


def said_and_ended(script, text, *args):
    """The JSON line a child prints, the child ended once it has."""
    import json

    child = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        child.stdin.write(text)
        child.stdin.close()
        line = child.stdout.readline()
    finally:
        child.kill()
        err = child.stderr.read()
        child.wait()
    assert line, err[-3000:]
    return json.loads(line)


# The same chain on 3000 switches: a small MIP, whose symmetry detection still runs 2 s with no interrupt point.
LOGICAL_SMALL = LOGICAL.replace("1..20000", "1..3000")


@pytest.mark.parametrize("text, limit", [(SYMMETRIC, 2.0), (LOGICAL, 2.0), (LOGICAL_SMALL, 0.5)],
                         ids=["presolve", "root", "small"])
def test_the_time_limit_holds_where_highs_looks_at_nothing(text, limit):
    # it answered after 43 s at a limit of 3: HiGHS, started once the limit had passed, ran through its
    # symmetry detection, and the objective and the check after it ignored the limit
    limit = 8.0 if SANITIZED else limit
    took, result, status, objective, spent = said_and_ended(HELD_TO_TIME, text, limit)
    assert took < limit + 3.0
    # nothing of the run goes on once the solve has answered (it held a core for 8 s more)
    assert spent < 0.3
    assert result["status"] == "TIME_LIMIT" and result["objective_value"] is None
    assert f"Of the time limit ({limit:g} s), the model's read and build took" in result["message"]
    if not SANITIZED:  # where the build is quick, HiGHS ran and was stopped
        assert "1 run of HiGHS" in result["message"]
    assert (status, objective) == ("OPTIMAL", 2.5)


# The best point HiGHS found before a phase that looks at no interrupt point (on 10,000 switches, 4 s
# between its first point and its next log line; 3,000 switches took 2 s once, and 0.7 s on a faster machine,
# where HiGHS came out of it before it was ended): kept where the run is ended with its process (before: lost
# with it) and where, in this process, it is left to end there.
QUIET_SWITCHES = 10000
KEPT_WHEN_LEFT = textwrap.dedent("""\
    import contextlib, io, json, sys
    from vantel import scipy_run, solve
    scipy_run._APART = sys.argv[2] == "child"
    with contextlib.redirect_stdout(io.StringIO()):
        result = solve(None, model_text=sys.stdin.read(), time_limit=float(sys.argv[1]))
    print(json.dumps(result), flush=True)
""")


@pytest.mark.skipif(SANITIZED, reason="under the sanitizer the build takes the time limit, before HiGHS runs")
@pytest.mark.parametrize("where, said", [("child", "the run was ended with its process"),
                                         ("here", "the run was left to end at its next interrupt point")])
def test_a_run_stopped_where_highs_looks_at_nothing_keeps_its_best_point(where, said):
    n = QUIET_SWITCHES
    result = said_and_ended(KEPT_WHEN_LEFT, LOGICAL.replace("1..20000", f"1..{n}"), 0.5, where)
    assert result["status"] == "TIME_LIMIT" and said in result["message"], result["message"]
    best = result["best_solution"]
    x = [best[f"x_{i}"] for i in range(1, n + 1)]
    b = [best[f"b_{i}"] for i in range(1, n + 1)]
    # the chain as written: a switch on only where its x is at least 3, neighbours at least 1 together
    assert all(v in (0.0, 1.0) for v in b) and all(0 <= v <= 10 for v in x)
    assert all(x[i] >= 3 for i in range(n) if b[i]) and all(x[i] + x[i - 1] >= 1 for i in range(1, n))
    assert result["best_objective"] == pytest.approx(sum(x) - sum(b))


def test_no_run_of_highs_starts_once_the_deadline_has_passed(monkeypatch):
    from vantel import scipy_run

    runs = []
    shift = scipy_run._shift

    limit = 3.0 if SANITIZED else 0.5  # the build itself in time

    def slow(*args):
        time.sleep(limit + 0.1)  # the arrays for HiGHS made past the deadline
        return shift(*args)

    monkeypatch.setattr(scipy_run, "_shift", slow)
    monkeypatch.setattr(scipy_run, "_watched_run", lambda *args: runs.append(args))
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=SPLIT, data_text=SPLIT_DATA, time_limit=limit)
    assert runs == []
    assert result["status"] == "TIME_LIMIT" and result["objective_value"] is None
    assert result["message"].startswith(f"The time limit ({limit:g} s) passed before the solver started: no point.")
    assert "HiGHS did not start" in result["message"]


# Optimum by hand: y = (7 - x) / 2 makes the objective x + 500*(7 - x), largest at x = 0 (x != 3 holds), y = 3.5;
# y's cost makes a hair on it count, so the point is polished.
POLISHED = ("dvar int x in 0..10;\ndvar float y in 0..5;\nmaximize x + 1000*y;\nsubject to {\n  x + 2*y <= 7;\n"
            "  x != 3;\n}\n")


@pytest.mark.parametrize("where", ["check", "polish", "polish_cut"])
def test_a_point_found_in_time_stays_the_answer_past_the_deadline(monkeypatch, where):
    """What follows HiGHS's run keeps its point: the check (it polled the deadline that had just passed and
    the point was dropped: 6 of 20 runs at limits of 2 to 5 s), the polish (given 1 ms once the deadline had
    passed), and where the polish does not finish within what it may take past the deadline, the point
    HiGHS found, rounded and checked."""
    from vantel import scipy_run

    limit = 5.0 if SANITIZED else 2.0  # the build and HiGHS's run in time, beside other tests

    def late(f):
        def after_the_deadline(*args, **kwargs):
            time.sleep(limit + 0.2)
            return f(*args, **kwargs)
        return after_the_deadline

    polishes = []
    if where == "check":
        monkeypatch.setattr(scipy_run, "checked", late(scipy_run.checked))
        text = SLOW_BUILD_20000
        expected = 0.0
        # its runs go to a child process: one started beforehand, whose start (a third of a second, more
        # beside other tests) does not take from the time the build and the run have
        from vantel import _highs_child

        _highs_child.Child.warm()
    else:
        # the search's point (beside a continuous column) is polished, past the deadline
        run = scipy_run._polish_run
        if where == "polish_cut":
            def cut(*args, **kwargs):
                polishes.append(True)
                return scipy_run._Result(x=None, fun=None, status=1, success=False, nit=0, message="Time limit")
            monkeypatch.setattr(scipy_run, "_polish_run", late(cut))
        else:
            monkeypatch.setattr(scipy_run, "_polish_run", late(lambda *args: polishes.append(True) or run(*args)))
        text = POLISHED
        expected = 3500.0
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=text, time_limit=limit)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(expected, abs=1e-9)
    if where != "check":
        assert polishes and result["solution"]["x"] == 0.0 and result["solution"]["y"] == pytest.approx(3.5)


SLOW_BUILD_20000 = ("range R = 1..20000;\ndvar int x[R] in 0..10;\nminimize sum(i in R) x[i];\n"
                    "subject to {\n  forall(i in R) x[i] != 3;\n}\n")

# SIGINT a given time after HiGHS's first run starts; Python's own Ctrl-C handler, even where a shell started
# the tests with SIGINT ignored.
INTERRUPTED_RUN = textwrap.dedent("""\
    import contextlib, io, json, os, signal, sys, threading, time
    import vantel
    from vantel import scipy_run
    %s
    model, data = sys.stdin.read().split("\\n%%%%\\n")
    delay = float(sys.argv[1])
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sent = []
    run = scipy_run._Direct.run

    def first(*args, **kwargs):
        if not sent:
            sent.append(time.monotonic() + delay)
            threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT)).start()
        return run(*args, **kwargs)

    scipy_run._Direct.run = first
    late = None
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            finished = vantel.solve(None, model_text=model, data_text=data or None)["status"]
        except KeyboardInterrupt:
            late, finished = time.monotonic() - sent[0], None
        after = vantel.solve(None, model_text=%r)
    print(json.dumps([late, finished, after["status"], after["objective_value"], afterwards()]), flush=True)
""") % (AFTERWARDS, SMALL)


# In the search, and in the symmetry detection (its presolve over by then), which calls nothing back.
@pytest.mark.parametrize("text, data, delay", [(SPLIT, SPLIT_DATA, 1.0), (SYMMETRIC, "", 4.0), (LOGICAL, "", 2.0),
                                               (LOGICAL_SMALL, "", 0.5)],
                         ids=["search", "symmetry", "root", "small"])
def test_ctrl_c_reaches_a_running_highs_within_a_second(text, data, delay):
    # it came when HiGHS returned (2 to 105 s late), and 2 times of 4 it was lost: solve returned OPTIMAL
    late, finished, status, objective, spent = said_and_ended(INTERRUPTED_RUN, text + "\n%%\n" + data, delay)
    assert finished is None and late is not None and late < 1.0
    # and nothing of it goes on in the process that caught the Ctrl-C (a notebook's)
    assert spent < 0.3
    assert (status, objective) == ("OPTIMAL", 2.5)


@pytest.mark.parametrize("where", ["child", "here"])
def test_a_cancelled_call_stops_its_highs_run_within_a_second(monkeypatch, where):
    """A server call's solve (run here as the server runs it, in a thread of its own) cancelled while HiGHS
    searches: the call ends and so does HiGHS's run (it went on to its end: 4.25 s on a 660,000-row model),
    in a child process or, where none can start, in this one."""
    from vantel import _highs_child, scipy_run

    started, ended = [], []
    if where == "here":
        monkeypatch.setattr(scipy_run, "_APART", False)
        owner, name = scipy_run._Job, "run"
    else:
        owner, name = _highs_child.Child, "ask"  # it returns once the child's run has ended, or the child
    run = getattr(owner, name)

    def timed(*args):
        started.append(time.monotonic())
        try:
            return run(*args)
        finally:
            ended.append(time.monotonic())

    monkeypatch.setattr(owner, name, timed)
    call, outcome = _calls.Call(), {}

    def work():
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                _calls.run(call, vantel.solve, {"model_path": None, "model_text": SPLIT, "data_text": SPLIT_DATA})
        except BaseException as exc:  # noqa: BLE001 - what ended the call is the answer
            outcome["exc"] = exc
        outcome["at"] = time.monotonic()

    worker = threading.Thread(target=work)
    worker.start()
    while not started and worker.is_alive():
        time.sleep(0.01)
    time.sleep(1.0)
    cancelled = time.monotonic()
    call.cancel()
    worker.join(30)
    while len(ended) < len(started) and time.monotonic() < cancelled + 30:
        time.sleep(0.01)
    assert isinstance(outcome.get("exc"), _calls.CallCancelled)
    assert outcome["at"] - cancelled < 1.0
    assert len(started) == 1 and ended[0] - cancelled < 1.0


# Ctrl-C in the middle of numpy's first import, inside the first solve of a process (the import of the
# module named is where it comes); Python's own handler, even where a shell left SIGINT ignored.
INTERRUPTED_IMPORT = textwrap.dedent("""\
    import contextlib, io, json, os, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)

    class Trip:
        fired = False

        def find_spec(self, name, path=None, target=None):
            if name == sys.argv[1] and not Trip.fired:
                Trip.fired = True
                os.kill(os.getpid(), signal.SIGINT)
            return None

    sys.meta_path.insert(0, Trip())
    import vantel
    text = sys.stdin.read()
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            first = vantel.solve(None, model_text=text)["status"]
        except KeyboardInterrupt:
            first = "KeyboardInterrupt"
        again = vantel.solve(None, model_text=text)
    print(json.dumps([Trip.fired, first, again["status"], again["objective_value"], again.get("message")]))
""")


# numpy's submodules kept the half-made numpy: every later solve ERROR, "module 'numpy' has no attribute
# 'logical_or'"; a native module of numpy made before the Ctrl-C cannot be loaded again.
@pytest.mark.parametrize("module", ["numpy._core._ufunc_config", "numpy._core.records", "numpy.exceptions"])
def test_ctrl_c_in_the_first_solve_leaves_the_process_able_to_solve(module):
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_IMPORT, module], input=POLISHED, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    import json

    fired, first, status, objective, message = json.loads(done.stdout.strip().splitlines()[-1])
    assert fired and first == "KeyboardInterrupt"
    assert (status, objective) == ("OPTIMAL", 3500.0), message


# --- Gurobi: no allowed setting runs past the time limit ------------------------------------------------

def facility(fixed, demand, cost):
    """An uncapacitated facility model with indicator rows (a facility that is closed ships nothing), and its
    optimum by enumeration of the facilities opened: each customer served whole by the cheapest open one."""
    import itertools

    text = (f"range F = 1..{len(fixed)};\nrange C = 1..{len(demand)};\nint fixed[F] = {fixed};\n"
            f"int dem[C] = {demand};\nint cost[F][C] = {cost};\ndvar boolean open[F];\ndvar float+ x[F][C];\n"
            "minimize sum(f in F) fixed[f]*open[f] + sum(f in F, c in C) cost[f][c]*x[f][c];\nsubject to {\n"
            "  forall(c in C) sum(f in F) x[f][c] == dem[c];\n"
            "  forall(f in F) (open[f] == 0) => (sum(c in C) x[f][c] <= 0);\n}\n")
    best = min(sum(fixed[f] for f in opened) + sum(d * min(cost[f][c] for f in opened) for c, d in enumerate(demand))
               for k in range(1, len(fixed) + 1) for opened in itertools.combinations(range(len(fixed)), k))
    return text, best


FACILITY, FACILITY_BEST = facility(
    [31, 57, 44, 24, 53, 40], [7, 2, 9, 4, 1, 6, 8, 3, 5, 2, 9, 6],
    [[3, 8, 1, 6, 2, 9, 4, 7, 5, 3, 8, 2], [9, 2, 7, 3, 8, 1, 6, 4, 2, 9, 3, 7], [4, 6, 3, 9, 1, 5, 8, 2, 7, 4, 6, 1],
     [7, 1, 9, 2, 6, 4, 3, 8, 1, 5, 2, 9], [2, 9, 5, 8, 4, 7, 1, 3, 9, 6, 4, 5], [6, 4, 8, 1, 7, 3, 9, 5, 4, 2, 7, 3]])

TIMED_ROADS = """
import contextlib, io, json, time, vantel
from vantel.gurobi_run import _normalise
from vantel.vantel_core import OPLCompiler
out, log = [], io.StringIO()
with contextlib.redirect_stdout(log):
    started = time.monotonic()
    r = vantel.solve('m.mod', solver='gurobi', time_limit=5)
    out.append([time.monotonic() - started, r['status'], r['objective_value']])
    ns = {'__name__': '__main__'}
    started = time.monotonic()
    exec(compile(OPLCompiler().compile_model(open('m.mod').read(), None, solver='gurobi')[1], 'program.py', 'exec'), ns)
    r = _normalise(ns['results_container']['gurobi_output'])
    out.append([time.monotonic() - started, r['status'], r['objective_value']])
print('RESULT', json.dumps([out, log.getvalue()]))
"""


# Each kept a facility model running past a limit of 5 s for over a minute (Threads 1024: 30 s); plain
# gurobipy runs past its own TimeLimit there too, and terminate() does not stop it either.
@pytest.mark.parametrize("env, bounded", [
    ("DegenMoves 2000000000\nNumericFocus 2\n", "DegenMoves"),
    ("Threads 1024\nNumericFocus 2\n", "Threads"),
])
def test_no_allowed_gurobi_setting_runs_past_the_time_limit(tmp_path, env, bounded):
    pytest.importorskip("gurobipy")
    import json

    (tmp_path / "gurobi.env").write_text(env + "TimeLimit 5\n")
    (tmp_path / "m.mod").write_text(FACILITY)
    done = subprocess.run([sys.executable, "-c", TIMED_ROADS], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    roads, log = json.loads(done.stdout.split("RESULT ", 1)[1])
    for took, status, objective in roads:
        assert took < 15
        assert (status, objective) == ("OPTIMAL", pytest.approx(FACILITY_BEST, abs=1e-6))
    assert f"Vantel/Gurobi: the parameter {bounded}, set in gurobi.env, asks for" in log
    assert f"so the program takes {bounded} " in log


def test_the_gurobi_programs_solves_share_one_time_limit():
    """Each optimize counts Gurobi's TimeLimit from its own start; the program's solves (a status decided
    again, the polish, the split) share the one the solve section starts."""
    gp = pytest.importorskip("gurobipy")
    program = OPLCompiler().compile_model(SPLIT, SPLIT_DATA, solver="gurobi")[1]
    namespace = {"__name__": "__vantel_program__"}
    # the program up to its solve (the program's own helpers set its objective)
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(program.split("_vantel_start_clock(model)")[0], "program.py", "exec"), namespace)
    m = namespace["model"]
    m.Params.OutputFlag = 0
    m.Params.TimeLimit = 1.0
    try:
        started = time.monotonic()
        with contextlib.redirect_stdout(io.StringIO()):
            namespace["_vantel_start_clock"](m)
            first = namespace["_vantel_solve"](m)
            m.reset()
            again = namespace["_vantel_solve"](m)
        took = time.monotonic() - started
    finally:
        namespace["_vantel_clock"].clear()
        m.dispose()
    assert (first, again) == (gp.GRB.TIME_LIMIT, gp.GRB.TIME_LIMIT)
    assert took < 1.8  # 2 s, a limit for each


# The interpreter ends while a thread it does not wait for (a server call's) has HiGHS running.
ENDED_MID_RUN = textwrap.dedent("""\
    import sys, threading, time
    import vantel
    from vantel import scipy_run
    from vantel import _highs_child
    model, data = sys.stdin.read().split("\\n%%\\n")
    started = threading.Event()
    if sys.argv[1] == "here":
        scipy_run._APART = False
        owner, name = scipy_run, "_watched_run"
    else:
        owner, name = _highs_child.Child, "ask"
    run = getattr(owner, name)

    def watched(*args):
        started.set()
        return run(*args)

    setattr(owner, name, watched)
    threading.Thread(target=vantel.solve, args=(None,), kwargs={"model_text": model, "data_text": data},
                     daemon=True).start()
    started.wait(60)
    time.sleep(0.5)
""")


@pytest.mark.parametrize("where", ["child", "here"])
def test_the_interpreter_ends_cleanly_while_a_thread_has_highs_running(where):
    # HiGHS, taking the interpreter back as it returned (or to ask its interrupt) while the interpreter shut
    # down, was ended by it mid-frame: "terminate called without an active exception", 6 times of 7; a retry
    # started after the run was stopped did the same
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", ENDED_MID_RUN, where], input=SPLIT + "\n%%\n" + SPLIT_DATA,
                          capture_output=True, text=True, timeout=120)
    assert "terminate called" not in done.stderr, done.stderr[-2000:]
    assert time.monotonic() - started < 30
    # (the test build's leak check may end it with SIGABRT: the thread's solve holds its problem to the end)
    assert done.returncode in (0, -6), done.stderr[-2000:]


# A process that forked (as multiprocessing does) with a child of HiGHS idle, then ended without its own clean-up.
FORKED_WITH_A_CHILD = textwrap.dedent("""\
    import contextlib, io, json, os, time
    import vantel
    from vantel import _highs_child
    with contextlib.redirect_stdout(io.StringIO()):
        vantel.solve(None, model_text=%r)
    highs = [c.proc.pid for c in _highs_child.Child._all]
    forked = os.fork()
    if forked == 0:
        for fd in (1, 2):  # its parent's output ends with its parent
            os.dup2(os.open(os.devnull, os.O_WRONLY), fd)
        time.sleep(60)
        os._exit(0)
    print(json.dumps([highs, forked]), flush=True)
    os._exit(0)
""") % SMALL


@pytest.mark.skipif(not hasattr(os, "fork"), reason="forks")
def test_a_child_of_highs_ends_with_its_parent_whatever_the_parent_forked():
    # the forked copy held the child's command pipe open: the child outlived its parent for as long as the copy
    import json

    script = subprocess.Popen([sys.executable, "-c", FORKED_WITH_A_CHILD], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    line = script.stdout.readline()
    script.wait(30)
    highs, forked = json.loads(line)

    def alive(pid):
        try:
            stat = open(f"/proc/{pid}/stat").read()
        except OSError:
            return False
        return stat[stat.rindex(")") + 2] != "Z"  # an orphan's end may be left unreaped here

    try:
        assert highs
        until = time.monotonic() + 10
        while any(map(alive, highs)) and time.monotonic() < until:
            time.sleep(0.05)
        assert not any(map(alive, highs))
    finally:
        os.kill(forked, signal.SIGKILL)


def test_the_time_limit_holds_while_the_highs_process_is_starting(tmp_path, monkeypatch):
    # a child that takes 3 s to start (a loaded machine, a slow file system), under a limit of 1 s: ended
    # with the limit, and said as it is (not as a phase of HiGHS's own)
    from vantel import _highs_child

    _highs_child.end_all()  # no idle child of an earlier test answers in its place
    slow = tmp_path / "python"
    slow.write_text(f'#!/bin/sh\nsleep 3\nexec "{sys.executable}" "$@"\n')
    slow.chmod(0o755)
    monkeypatch.setattr(sys, "executable", str(slow))
    started = time.monotonic()
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=POLISHED, time_limit=1.0)
    assert time.monotonic() - started < (4.0 if SANITIZED else 2.0)
    assert result["status"] == "TIME_LIMIT" and result["objective_value"] is None
    assert "the time limit passed while HiGHS's process was still starting" in result["message"]
    assert not _highs_child.Child._all  # nothing of it goes on


# The first solves of a fresh process, in threads at once: a thread's build read the module another was still
# importing ("partially initialized module 'vantel._calls' has no attribute 'cancelled'"), 1 or 2 of 8.
FIRST_SOLVES_AT_ONCE = textwrap.dedent("""\
    import contextlib, io, sys, threading
    import vantel
    model = sys.stdin.read()
    got = []
    def work():
        try:
            got.append(vantel.solve(None, model_text=model, solver=sys.argv[1])["objective_value"])
        except Exception as exc:
            got.append(repr(exc))
    with contextlib.redirect_stdout(io.StringIO()):
        threads = [threading.Thread(target=work) for _ in range(8)]
        [t.start() for t in threads]
        [t.join() for t in threads]
    print(got)
""")


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_the_first_solves_of_a_process_in_threads_at_once(solver):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", FIRST_SOLVES_AT_ONCE, solver], input=SMALL, capture_output=True,
                              text=True, timeout=120)
        assert done.stdout.strip() == str([2.5] * 8), (done.stdout, done.stderr[-2000:])
