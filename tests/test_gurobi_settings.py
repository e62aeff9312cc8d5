"""What a Gurobi program takes from the environment (gurobi.env): speed,
logging, threads and limits; every other setting is reset to its default,
and no setting makes a model of the suite report a wrong answer, hang or
crash, on `solve` and on the exported program alike."""
import subprocess
import sys
import types

import pytest

gp = pytest.importorskip("gurobipy")

from gurobi_settings_suite import SUITE, run_suite, wrong  # noqa: E402
from vantel import _gurobi_helpers as H  # noqa: E402
from vantel.vantel_core import OPLCompiler  # noqa: E402

# gurobi.env texts, each read by a fresh interpreter, with the parameters
# among them the program resets (with a notice naming them).
SETTINGS = [
    # knap OPTIMAL 689 at gap 0; lp -36 and impl -24 from the program; an infeasible LP never returned
    ("Method 6\nPresolve 0\n", {"Method"}),
    # bigind 1.0 or 0.0; the unbounded models ran for ever in the re-solve
    ("Method 6\nSolutionTarget 1\nFixVarsInIndicators 1\n", {"Method", "SolutionTarget", "FixVarsInIndicators"}),
    # a polished point not whole (b = 1.0000000000002394)
    ("Method 2\nSolutionTarget 1\n", {"SolutionTarget"}),
    # the unbounded LP raised on reading X; the unbounded MIP ended CUTOFF
    ("ResultFile res.ilp\n", {"ResultFile"}),
    # bigind never returned
    ("NoRelHeurSolutions 1\nNoRelHeurWork 0.5\n", {"NoRelHeurSolutions", "NoRelHeurWork"}),
    # a folder that does not exist, its path holding "inf": once read as a NaN coefficient
    ("SolFiles missing_inf/sol\n", {"SolFiles"}),
    # the polish met the limit and the answer was ERROR blaming the tolerances: a limit's status now
    ("Presolve 0\nIterationLimit 1\n", set()),
    # allowed settings at their extremes
    ("Threads 1\nMIPFocus 3\nCuts 3\nHeuristics 1\nPresolve 2\nNumericFocus 3\nScaleFlag 0\n", set()),
    ("Method 2\nCrossover 0\nNodeMethod 2\nBarHomogeneous 1\nSeed 2000000000\nConcurrentMIP 64\n", set()),
    ("TimeLimit 0\n", set()),
    # "Insufficient total thread count for concurrent MIP" raised from every MIP's optimize
    ("ConcurrentMIP 4\nThreads 2\n", {"ConcurrentMIP"}),
    # one thread runs the concurrent solves one after another: Gurobi takes any number (it was cut to 1)
    ("ConcurrentMIP 2\nThreads 1\n", set()),
    # barrier without its homogeneous algorithm: the unbounded LP and MIP ended NUMERIC after the re-solve
    # without dual reductions; without presolve the infeasible LP too
    ("Method 2\nCrossover 0\nBarHomogeneous 0\n", set()),
    ("Method 2\nCrossover 0\nBarHomogeneous 0\nPresolve 0\n", set()),
    # pinned parameters were replaced without a word (IntegralityFocus on the logical models only)
    ("MIPGap 0.5\nFeasibilityTol 0.001\nIntegralityFocus 0\nCutoff 100\n",
     {"MIPGap", "FeasibilityTol", "IntegralityFocus", "Cutoff"}),
    # the invoices were INFEASIBLE: a confirmation that inherited the cuts erred as the run did, one that
    # found the point under a limit dropped it, and Presolve 0 skipped the confirmation
    ("CutPasses 1\n", set()),
    ("SolutionLimit 1\n", set()),
    ("BestObjStop 0\n", set()),
    ("NodeLimit 1\n", set()),
    ("IterationLimit 5\n", set()),
    ("TimeLimit 0.01\n", set()),
    # barrier without crossover: 1e15*slack + 4*x + 3*y was 592.76
    ("Presolve 0\nMethod 2\nCrossover 0\n", set()),
]


@pytest.mark.parametrize("env,reset", SETTINGS, ids=[e.split("\n")[0] for e, _ in SETTINGS])
def test_the_suite_under_a_gurobi_env(tmp_path, env, reset):
    got, log = run_suite(tmp_path, dict(line.split(" ", 1) for line in env.splitlines()))
    assert "Read parameters from file gurobi.env" in log
    faults = {name: wrong(name, got[name]) for name in SUITE}
    assert not any(faults.values()), faults
    named = {line.split("the parameter ")[1].split(",")[0] for line in log.splitlines()
             if line.startswith("Vantel/Gurobi: the parameter ") and ", set in gurobi.env," in line}
    assert named == reset


@pytest.mark.parametrize("env", ["", "Presolve 0\n", "Method 2\nCrossover 0\n", "CutPasses 1\n", "TimeLimit 0.01\n"],
                         ids=["defaults", "Presolve 0", "Method 2", "CutPasses 1", "TimeLimit 0.01"])
def test_a_constant_the_costs_cancel_keeps_the_gap_under_a_gurobi_env(tmp_path, env):
    # the gap held on the objective as written (hundreds), not on the costs alone (6e12), whatever the file sets
    got, _ = run_suite(tmp_path, env or None, models=("six_of_twelve",))
    assert not wrong("six_of_twelve", got["six_of_twelve"])


def test_a_limit_in_the_polish_is_its_status(tmp_path):
    # the MIP itself solves in presolve; the polish's fixed model then meets the iteration limit
    got, _ = run_suite(tmp_path, {"Presolve": 0, "IterationLimit": 1}, models=("impl",))
    assert got["impl"][0] == "ITERATION_LIMIT" and got["impl"][3] == "OPTIMIZATION_STATUS_7"


SOLVE = """
import sys, vantel
try:
    r = vantel.solve('m.mod', solver='gurobi', time_limit=None if sys.argv[1] == 'None' else float(sys.argv[1]))
    print('RESULT', r['status'], r.get('objective_value') if r['status'] == 'OPTIMAL' else r.get('message'))
except Exception as exc:
    print('RESULT', type(exc).__name__, exc)
"""


def solve_in(tmp_path, env, model, time_limit=None):
    (tmp_path / "gurobi.env").write_text(env)
    (tmp_path / "m.mod").write_text(model)
    done = subprocess.run([sys.executable, "-c", SOLVE, str(time_limit)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.split("RESULT ")[1].strip()


def test_a_time_limit_is_another_bound_beside_the_gurobi_env_s(tmp_path):
    # time_limit=60 replaced the file's TimeLimit 0.05: the market split ran on to its optimum
    from test_limits import SPLIT, SPLIT_A, SPLIT_B

    model = (SPLIT.replace("int a[I][J] = ...;", f"int a[I][J] = {SPLIT_A};")
             .replace("int b[I] = ...;", f"int b[I] = {SPLIT_B};"))
    assert solve_in(tmp_path, "TimeLimit 0.05\n", model, 60).startswith("TIME_LIMIT")


# gurobi.env texts that make Gurobi record its calls as it starts, read as Gurobi reads them: a name and its
# value apart by blanks or by '=', and a Record once on stays on
RECORDING = ["Record 1\n", "Record=1\n", "record\t= 1\n", "Record 0\nRecord 1\n", "Record 1\nRecord 0\n"]


@pytest.mark.parametrize("time_limit", [None, 60])
@pytest.mark.parametrize("env", RECORDING)
def test_a_setting_read_only_at_start_stops_the_program_naming_it(tmp_path, env, time_limit):
    # Record cannot be reset once the environment has started; left on, the polish's fixed copy crashed. It
    # is refused before Gurobi starts: each refused run had left a recording file in the working folder (so
    # did every run with a time limit, which set it in the environment that had started reading the file)
    out = solve_in(tmp_path, env, SUITE["impl"][0], time_limit)
    assert out.startswith("RuntimeError The parameter Record, set in gurobi.env,")
    assert "remove it from gurobi.env" in out
    assert sorted(p.name for p in tmp_path.iterdir()) == ["gurobi.env", "m.mod"]


@pytest.mark.parametrize("env", ["Record = 0\n", "Record 2\n", "# Record 1\n"])
def test_a_record_gurobi_does_not_take_is_no_refusal(tmp_path, env):
    # Gurobi reads 0, refuses 2 (it keeps 0) and skips a comment: the model solves, and nothing is recorded
    out = solve_in(tmp_path, env, SUITE["impl"][0])
    assert out.startswith(f"OPTIMAL {SUITE['impl'][2]}"), out
    assert sorted(p.name for p in tmp_path.iterdir()) == ["gurobi.env", "m.mod"]


NOTICES = [
    # what each notice says the program takes instead
    ("MIPGap 0.5\n", "lp", "the parameter MIPGap, set in gurobi.env, asks for 0.5", "takes MIPGap 0.0001 instead"),
    ("IntegralityFocus 0\n", "impl", "the parameter IntegralityFocus, set in gurobi.env, asks for 0",
     "takes IntegralityFocus 1 instead"),
    ("Method 6\n", "lp", "the parameter Method, set in gurobi.env, asks for 6",
     "the methods a program takes are -1 to 5"),
    ("ResultFile res.sol\n", "lp", "the parameter ResultFile, set in gurobi.env, asks for 'res.sol'",
     "the point is in the results, 'solution'"),
    ("ConcurrentMIP 8\nThreads 3\n", "knap", "the parameter ConcurrentMIP, set in gurobi.env, asks for 8",
     "takes ConcurrentMIP 3 instead"),
    # a name and its value apart by '=' (the notices said "set in the Gurobi environment"), the last line of a
    # name the one that stands
    ("MIPGap=0.5\n", "lp", "the parameter MIPGap, set in gurobi.env, asks for 0.5", "takes MIPGap 0.0001 instead"),
    ("Method = 6\n", "lp", "the parameter Method, set in gurobi.env, asks for 6",
     "the methods a program takes are -1 to 5"),
    ("MIPGap 0.0001\nMIPGap 0.5\n", "lp", "the parameter MIPGap, set in gurobi.env, asks for 0.5",
     "takes MIPGap 0.0001 instead"),
    # values Gurobi refuses (it keeps its default): the notice names the file's (it named Gurobi's default, and
    # said nothing of MIPGap -1, whose default is the program's own)
    ("FeasibilityTol 0.5\n", "lp", "the parameter FeasibilityTol, set in gurobi.env, asks for 0.5",
     "takes FeasibilityTol 1e-07 instead"),
    ("MIPGap -1\n", "knap", "the parameter MIPGap, set in gurobi.env, asks for -1", "takes MIPGap 0.0001 instead"),
    ("IntegralityFocus -1\n", "impl", "the parameter IntegralityFocus, set in gurobi.env, asks for -1",
     "takes IntegralityFocus 1 instead"),
]


@pytest.mark.parametrize("env,model,asked,takes", NOTICES, ids=[n[0].split()[0] for n in NOTICES])
def test_a_setting_the_program_does_not_take_is_said_with_what_it_takes(tmp_path, env, model, asked, takes):
    got, log = run_suite(tmp_path, env, models=(model,))
    assert not wrong(model, got[model]), got
    said = [line for line in log.splitlines() if asked in line]
    # once per road, each naming what the program takes
    assert len(said) == 2 and all(takes in line for line in said), said


LATER = """
import contextlib, io, os, vantel
from vantel.vantel_core import OPLCompiler
program = OPLCompiler().compile_model(open('m.mod').read(), None, solver='gurobi')[1]
for step in ('before', 'written', 'removed'):
    if step == 'written':
        open('gurobi.env', 'w').write('MIPGap 0.5\\n')
    if step == 'removed':
        os.remove('gurobi.env')
    for road in ('solve', 'program'):
        log = io.StringIO()
        with contextlib.redirect_stdout(log):
            if road == 'solve':
                r = vantel.solve('m.mod', solver='gurobi', time_limit=60)
            else:
                ns = {'__name__': '__main__'}
                exec(compile(program, 'program.py', 'exec'), ns)
                r = ns['results_container']['gurobi_output']
        said = [line for line in log.getvalue().splitlines() if line.startswith(('Vantel/Gurobi: the', 'Set param'))]
        print('RESULT', step, road, r['status'], r['objective_value'], said)
"""


def test_a_gurobi_env_written_after_gurobi_started_is_said(tmp_path):
    # Gurobi reads gurobi.env once per process, when it starts: a file written later (in a notebook, say)
    # changed nothing without a word, and the time limit's own "Set parameter" lines were printed
    (tmp_path / "m.mod").write_text(SUITE["lp"][0])
    done = subprocess.run([sys.executable, "-c", LATER], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    runs = [line.split(" ", 5)[1:] for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    later = ("['Vantel/Gurobi: the gurobi.env of the working directory was written or changed after Gurobi started "
             "in this process, and Gurobi reads it only when it starts: this solve takes the settings it read then. "
             "Start a new Python process (restart the kernel) to solve with the file as it is now']")
    assert runs == [[step, road, "OPTIMAL", "36.0", later if step == "written" else "[]"]
                    for step in ("before", "written", "removed") for road in ("solve", "program")]


def test_the_log_is_the_environment_s_and_the_program_sets_its_parameters_quietly(tmp_path):
    # every solve printed 17 "Set parameter" lines, and OutputFlag 0 was set back to 1
    _, log = run_suite(tmp_path, None, models=("impl",))
    assert "Gurobi Optimizer version" in log and "Set parameter" not in log
    for env in ("OutputFlag 0\n", "LogToConsole 0\n"):
        got, log = run_suite(tmp_path, dict([env.split()]), models=("impl",))
        assert not wrong("impl", got["impl"])
        assert "Gurobi Optimizer version" not in log and "Explored" not in log, log


class Refusing:
    """A model whose optimize Gurobi refuses, as it refused ConcurrentMIP past the threads allowed."""

    IsMIP = False

    def update(self):
        pass

    def optimize(self, callback=None):
        raise gp.GurobiError(10003, "Insufficient total thread count for concurrent MIP")


def test_a_solve_gurobi_refuses_is_said_with_the_settings(tmp_path, monkeypatch):
    # the safety net under the settings the program adjusts: never gurobipy's bare error
    (tmp_path / "gurobi.env").write_text("# threads\nConcurrentMIP 4\nThreads 2  # two\n")
    monkeypatch.chdir(tmp_path)
    # the file as Gurobi reads it when it starts (in this process it started before the file was written)
    monkeypatch.setattr(H, "_vantel_env_started", lambda: False)
    with pytest.raises(RuntimeError) as caught:
        H._vantel_optimize(Refusing())
    assert not isinstance(caught.value, gp.GurobiError)
    assert str(caught.value) == ("Gurobi refused to solve the model (Insufficient total thread count for concurrent "
                                 "MIP; error 10003). The gurobi.env of the working directory sets ConcurrentMIP 4, "
                                 "Threads 2: change or remove the setting this names")


def test_an_unreachable_compute_server_is_said_with_the_setting(tmp_path):
    # gurobipy's "Failed to connect" from every model, on both roads
    out = solve_in(tmp_path, "ComputeServer 127.0.0.1:1\n", SUITE["lp"][0])
    assert out.startswith("GurobiUnavailableError Gurobi could not start")
    assert "(ComputeServer)" in out and "solver='scipy'" in out
    (tmp_path / "program.py").write_text(OPLCompiler().compile_model(SUITE["lp"][0], None, solver="gurobi")[1])
    ran = subprocess.run([sys.executable, "-c", RUN_PROGRAM], cwd=tmp_path, capture_output=True, text=True,
                         timeout=300)
    assert "_VantelUnavailable: Gurobi could not start" in ran.stderr and "GurobiError" not in ran.stderr


def test_out_of_memory_is_the_memory_limit(tmp_path):
    # MemLimit 0: the first variable added runs out of memory
    out = solve_in(tmp_path, "MemLimit 0\n", SUITE["lp"][0])
    assert out.startswith("MEMORY_LIMIT Gurobi stopped at its memory limit (status 17)")


RUN_PROGRAM = """
ns = {}
try:
    exec(compile(open('program.py').read(), 'program.py', 'exec'), ns)
except SystemExit as exc:
    print('EXIT', exc.code)
print('RESULT', ns['results_container']['gurobi_output'])
"""


def test_out_of_memory_for_the_model_itself_is_the_memory_limit_of_the_program(tmp_path):
    # MemLimit 0 leaves no memory even for gp.Model(): the exported program reports the memory limit's
    # status as its solve would (status 17), run as a script and run in a namespace, not gurobipy's error
    (tmp_path / "gurobi.env").write_text("MemLimit 0\n")
    (tmp_path / "program.py").write_text(OPLCompiler().compile_model(SUITE["lp"][0], None, solver="gurobi")[1])
    script = subprocess.run([sys.executable, "program.py"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert script.returncode == 0, script.stderr[-3000:]
    assert "Gurobi ran out of memory" in script.stdout and "Traceback" not in script.stderr
    ran = subprocess.run([sys.executable, "-c", RUN_PROGRAM], cwd=tmp_path, capture_output=True, text=True,
                         timeout=300)
    assert ran.returncode == 0, ran.stderr[-3000:]
    assert "EXIT 0" in ran.stdout and "RESULT {'status': 'OPTIMIZATION_STATUS_17'}" in ran.stdout
    from vantel.gurobi_run import _statuses

    assert _statuses()["stopped"][17][0] == "MEMORY_LIMIT"


def test_barrier_without_crossover_or_presolve_decides_the_infeasible_lp(tmp_path):
    # it ended with status 12 (NUMERIC); barrier's homogeneous algorithm tells infeasible from unbounded
    out = solve_in(tmp_path, "Method 2\nCrossover 0\nPresolve 0\n", SUITE["infeasible_lp"][0])
    assert out.startswith("INFEASIBLE")


# ------------------------------------------------------------ the list itself

def test_every_parameter_off_the_list_is_reset_and_those_on_it_kept(tmp_path):
    allowed = H._vantel_allowed()
    m = gp.Model()
    m.Params.OutputFlag = 0
    off, on = {}, {}
    for name in dir(gp.GRB.Param):
        if name.startswith("_"):
            continue
        _, kind, _, lo, hi, default = m.getParamInfo(name)
        value = str(tmp_path / "elsewhere.log") if kind is str else hi if hi != default else lo
        if value == 0 and default == float("inf"):
            value = 1000.0  # a limit that leaves memory to set the rest
        try:
            m.setParam(name, value)
        except gp.GurobiError:
            continue  # read only when the environment starts, or no such file
        if m.getParamInfo(name)[2] == default:
            continue
        if name in allowed and (allowed[name] is None or value in allowed[name]):
            on[name] = m.getParamInfo(name)[2]
        else:
            off[name] = default
    # those on it whose largest values keep Gurobi past its time limit are taken at most at their bound
    # (concurrent MIP solves are cut at the solve, where Gurobi would refuse them)
    for name, (most, _) in H._vantel_bounded().items():
        if name in on and on[name] > most:
            on[name] = most
    H._vantel_settings(m)
    assert {n: m.getParamInfo(n)[2] for n in off} == off
    assert {n: m.getParamInfo(n)[2] for n in on} == on
    # the known cases are off the list
    assert {"SolutionTarget", "FixVarsInIndicators", "NoRelHeurSolutions", "NoRelHeurTime", "NoRelHeurWork",
            "Cutoff"} <= set(off)
    assert m.getParamInfo("Method")[2] == -1  # the first-order method (6 and past it) is off the list
    m.dispose()


class FutureModel:
    """A model of a later Gurobi: a parameter the list has never seen, set, beside an allowed one."""

    def __init__(self):
        self.values = {"FutureParam": 1, "Threads": 3}

    def getParamInfo(self, name):
        return name, int, self.values[name], 0, 8, 0

    def setParam(self, name, value):
        self.values[name] = value


def test_a_parameter_of_a_later_gurobi_is_reset_until_it_is_checked(monkeypatch, capsys):
    monkeypatch.setattr(H, "GRB", types.SimpleNamespace(Param=types.SimpleNamespace(FutureParam=0, Threads=0)))
    m = FutureModel()
    H._vantel_settings(m)
    assert m.values == {"FutureParam": 0, "Threads": 3}
    assert "the parameter FutureParam, set in the Gurobi environment," in capsys.readouterr().out


# ------------------------------------------------------------ statuses on both Gurobi roads

def both_roads(tmp_path, text):
    import vantel

    (tmp_path / "m.mod").write_text(text)
    r = vantel.solve(str(tmp_path / "m.mod"), solver="gurobi")
    ns = {"__name__": "__main__"}
    exec(compile(OPLCompiler().compile_model(text, None, solver="gurobi")[1], "program.py", "exec"), ns)
    p = ns["results_container"]["gurobi_output"]
    return (r["status"], r["objective_value"]), (p["status"], p.get("objective_value"))


BOUNDED = [
    # Gurobi's presolve reads a bound of 1e11 as none: INF_OR_UNBD, then UNBOUNDED; the optimum is the bound
    ("dvar float x in 0..100000000000;\nmaximize x;\nsubject to {\n  x >= 0;\n}\n", 1e11),
    ("float ub = 2000000000000;\ndvar float x in 0..ub;\nmaximize x;\nsubject to {\n  x >= 0;\n}\n", 2e12),
    # with a binary, through the polish: b = 1 gives 5e10 + 1, b = 0 the bound
    ("dvar float x in 0..100000000000;\ndvar boolean b;\nmaximize x + b;\nsubject to {\n"
     "  b => x <= 50000000000;\n}\n", 1e11),
]


@pytest.mark.parametrize("text,best", BOUNDED)
def test_an_optimum_at_a_large_bound_is_not_unbounded(tmp_path, text, best):
    assert both_roads(tmp_path, text) == (("OPTIMAL", best), ("OPTIMAL", best))


def test_a_comparison_of_small_coefficients_is_decided_exactly_on_both_roads(tmp_path):
    # 2e-9*x == 2e-9 over the integers is x == 1, whole, with no tolerance: b is 1 at x = 1 alone, and
    # -x - b is -2 at x = 2 (b = 0) and at x = 1 (b = 1). Held to the row tolerance as written, x = 2 passed
    # it too (2e-9 off), which took it for b = 1: -3.
    text = ("dvar int x in 0..2;\ndvar boolean b;\nminimize -x - b;\nsubject to {\n"
            "  c: b == (0.000000002*x == 0.000000002);\n}\n")
    assert both_roads(tmp_path, text) == (("OPTIMAL", -2), ("OPTIMAL", -2))


@pytest.mark.parametrize("errno,message,nan", [
    (10003, "Element 0 of a double array is Nan or Inf.", True),
    (10003, "Element 0 of a double array is Nan.", True),
    (10013, "Unable to write to file '/tmp/no_inf/sol_0.sol'", False),
    (10003, "Unable to modify parameter Record after environment started (/tmp/inf/x)", False),
])
def test_a_gurobi_error_is_reported_as_what_it_is(errno, message, nan):
    from vantel.gurobi_run import run_gurobi_program
    from vantel.wrenfold import SemanticError

    program = f"import gurobipy\nraise gurobipy.GurobiError({errno}, {message!r})\n"
    with pytest.raises(SemanticError if nan else gp.GurobiError) as got:
        run_gurobi_program(program)
    assert message in str(got.value)


@pytest.mark.parametrize("env", ["BestObjStop -20000004400\n", "TimeLimit 0.005\n", "SolutionLimit 2\n",
                                 "Presolve 0\nMethod 2\nCrossover 0\nBestObjStop -20000004400\n",
                                 "CutPasses 1\nTimeLimit 0.004\n"],
                         ids=["BestObjStop", "TimeLimit", "SolutionLimit", "Method 2", "CutPasses 1"])
def test_a_point_found_before_a_limit_reads_no_better_than_the_optimum(tmp_path, env):
    # A search stopped at a limit on the point that breaks a balance by 6e-10 reported it as found, 30 better
    # than the optimum (BestObjStop between the two stops only there); it is polished as an optimum would be
    got, _ = run_suite(tmp_path, env, models=("hair_beside_a_penalty",))
    assert not wrong("hair_beside_a_penalty", got["hair_beside_a_penalty"])
