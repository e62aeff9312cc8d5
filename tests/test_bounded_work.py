"""Bounded work: the loops of each statement (sums, foralls, min/max over loops, the dexprs expanded into
them) are counted before any is walked, on both back ends, and a statement that walks more than
100000000 instances is refused at its line; a build stops within a second at vantel.solve's time limit,
at Ctrl-C and at the cancel of a server call, and the process stays sound.

The big figures (a build of hours, a Gurobi program of minutes) are the issue's models, refused or
stopped here in seconds."""
import contextlib
import io
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vantel
from solving import solve_text
from vantel import _calls, _work
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

BACK_ENDS = ["scipy", "gurobi"]
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def nested(kind, depth, domain="I"):
    """`depth` loops over `domain`: nested sums, or one forall with that many iterators."""
    if kind == "sums":
        return " ".join(f"sum(i{k} in {domain})" for k in range(depth)) + " t >= 1;"
    return "forall(" + ", ".join(f"i{k} in {domain}" for k in range(depth)) + ") t >= 1;"


def model(body, head="range I = 1..2;", objective="minimize t;"):
    return f"{head}\ndvar float t in 0..100;\n{objective}\nsubject to {{\n  {body}\n}}\n"


# Each refused with its count, at the line of its statement (model(): 5, its objective 3).
REFUSED = [
    # four loops over 1..1000 took about 3.4 hours
    ("four_sums", model("sum(i in R, j in R, k in R, l in R) t >= 1;", "range R = 1..1000;"), 5, 10**12),
    # nested sums over 1..2: 67 s at depth 30, no end at depth 40
    ("forty_nested_sums", model(nested("sums", 40)), 5, 2**40),
    ("forall_of_forty", model(nested("forall", 40)), 5, 2**40),
    # a dexpr's loops counted in each instance of the loop that uses it
    ("dexpr_in_a_forall", "range R = 1..1000;\ndvar float t in 0..100;\ndexpr float d = sum(i in R, j in R) t;\n"
                          "minimize t;\nsubject to {\n  forall(k in R) d >= k;\n}\n", 6, 10**9),
    ("objective", model("t >= 1;", "range R = 1..1000;", "minimize sum(i in R, j in R, k in R) t;"), 3, 10**9),
    # a range whose start is an outer loop's value: i..n holds n - i + 1 values
    ("triangle", model("forall(i in 1..30000, j in i..30000) t >= 1;", ""), 5, 30000 * 30001 // 2),
    ("min_over_loops", model("min(i in R, j in R, k in R) (i + j + k) <= t;", "range R = 1..1000;"), 5, 10**9),
    # k's range is empty for every i, but the walk still visits every (i, j)
    ("empty_last_range", model("sum(i in R, j in R, k in i + 1..1) t >= 1;", "range R = 1..20000;"), 5, 4 * 10**8),
]


@pytest.mark.parametrize("solver", BACK_ENDS)
@pytest.mark.parametrize("name, text, line, count", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_statement_past_the_loop_limit_is_refused_before_it_is_walked(name, text, line, count, solver):
    started = time.monotonic()
    # The deadline stops a walk that the count missed: a failure, never a test that runs for hours.
    with pytest.raises(SemanticError) as err, _work.deadline(30):
        OPLCompiler().compile_model(text, None, solver=solver)
    assert time.monotonic() - started < 10
    message = str(err.value)
    assert f"(model text, Line {line})" in message
    assert f"walk {count} instances" in message and "more than the 100000000" in message
    assert err.value.lineno == line


def counted(statement):
    """The loop instances the build counts for a model of one statement (read off the refusal of a size
    limit of 0)."""
    text = model(statement, "")
    with pytest.raises(SemanticError) as err, _work.limited_size(0, "here"):
        OPLCompiler().compile_model(text, None, solver="scipy")
    return int(re.search(r"its loops walk (\d+) instances", str(err.value)).group(1))


def walked(levels):
    """The instances of nested loops walked one by one: levels is [(name, values(env))], innermost last."""
    def walk(k, env):
        if k == len(levels):
            return 1
        name, values = levels[k]
        return sum(walk(k + 1, {**env, name: v}) for v in values(env))
    return walk(0, {})


@pytest.mark.parametrize("statement, levels", [
    ("sum(i in 1..50, j in i..50) t >= 0;", [("i", lambda e: range(1, 51)), ("j", lambda e: range(e["i"], 51))]),
    ("sum(i in 1..50, j in 1..i) t >= 0;", [("i", lambda e: range(1, 51)), ("j", lambda e: range(1, e["i"] + 1))]),
    ("forall(i in 1..50) sum(j in i + 1..50) t >= 0;",
     [("i", lambda e: range(1, 51)), ("j", lambda e: range(e["i"] + 1, 51))]),
    ("forall(i in 1..10) sum(j in 1..20) sum(k in 1..3) t >= 0;",
     [("i", lambda e: range(1, 11)), ("j", lambda e: range(1, 21)), ("k", lambda e: range(1, 4))]),
    # the walk stops where the next range empties for good (j in i..3 past 3)
    ("forall(i in 1..maxint, j in i..3) t >= 0;", [("i", lambda e: range(1, 4)), ("j", lambda e: range(e["i"], 4))]),
], ids=["i..n", "1..i", "nested i+1..n", "three nested", "cut at 3"])
def test_the_count_is_what_the_walk_visits(statement, levels):
    assert counted(statement) == walked(levels)


def test_a_loop_whose_last_range_is_empty_counts_the_values_walked_before_it():
    # k in i + 1..1 is empty for every i in 1..50: the walk visits the 50 * 40 pairs (i, j) and nothing more
    assert counted("sum(i in 1..50, j in 1..40, k in i + 1..1) t >= 0;") == 50 * 40


def test_a_loop_sized_from_the_data_is_counted_and_solve_names_the_file(tmp_path):
    data = "S = {" + ", ".join(str(k) for k in range(20000)) + "};\nn = 20000;\n"
    text = ("{int} S = ...;\nint n = ...;\ndvar float t in 0..100;\nminimize t;\nsubject to {\n"
            "  forall(a in S, b in S) t >= 1;\n  forall(a in 1..n) t >= 1;\n}\n")
    for solver in BACK_ENDS:
        with pytest.raises(SemanticError, match=r"Semantic Error \(.*m\.mod, Line 6\).*walk 400000000 instances"), \
                _work.deadline(30):
            solve_text(tmp_path, text, data, solver=solver)


def at_the_limit(n):
    # n * n instances of one sum of t, all walked: t * n * n >= n * n holds from t = 1.
    return (f"dvar float t in 0..100000000000;\nminimize t;\nsubject to {{\n"
            f"  sum(i in 1..{n}, j in 1..{n}) t >= {n * n};\n}}\n")


def test_a_statement_at_the_limit_is_built_and_one_past_it_is_refused(tmp_path):
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=at_the_limit(10000))
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(1.0)
    OPLCompiler().compile_model(at_the_limit(10000), None, solver="gurobi")
    for solver in BACK_ENDS:
        with pytest.raises(SemanticError, match="walk 100020001 instances"), _work.deadline(30):
            OPLCompiler().compile_model(at_the_limit(10001), None, solver=solver)


def test_a_sum_an_index_answers_counts_the_elements_it_visits():
    # forall i: sum over j of x[j] with j == i is x[i] >= i: the builders find the one j through an index
    # (counted as n * n instances before, and refused past n = 10000); the optimum is 1 + ... + n.
    n = 10001
    text = (f"dvar float+ x[1..{n}];\nminimize sum(k in 1..{n}) x[k];\nsubject to {{\n"
            f"  forall(i in 1..{n}) sum(j in 1..{n}: j == i) x[j] >= i;\n}}\n")
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=text)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == n * (n + 1) // 2
    assert "_vantel_matching(" in OPLCompiler().compile_model(text, None, solver="gurobi")[1]


@pytest.mark.parametrize("n, walked", [(14141, 99991011), (14142, 100005153)])
def test_a_range_over_an_outer_value_counts_what_it_walks(n, walked):
    # i..n holds n - i + 1 values: the pair walks n (n + 1) / 2 instances, under the limit up to n = 14141
    # (counted at the outer loop's widest range, n * n, it would be refused from 10001).
    text = model(f"sum(i in 1..{n}, j in i..{n}) t >= {walked};", "")
    if walked > 10**8:
        for solver in BACK_ENDS:
            with pytest.raises(SemanticError, match=f"walk {walked} instances"), _work.deadline(30):
                OPLCompiler().compile_model(text, None, solver=solver)
        return
    OPLCompiler().compile_model(text, None, solver="gurobi")
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=text)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(1.0)


@pytest.mark.parametrize("solver", BACK_ENDS)
def test_a_loop_cut_where_its_next_range_empties_is_counted_as_walked(tmp_path, solver):
    # j in i..3 is empty once i passes 3: the walk over 1..maxint stops there. x[j] >= i for i <= j: x[j] = j.
    text = ("dvar float x[1..3] in 0..10;\nminimize sum(k in 1..3) x[k];\nsubject to {\n"
            "  forall(i in 1..maxint, j in i..3) x[j] >= i;\n}\n")
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    with contextlib.redirect_stdout(io.StringIO()):
        result = solve_text(tmp_path, text, solver=solver)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(6)


# --- builds that stop -----------------------------------------------------------------------------

# About four seconds of SciPy build at 600000: each instance's != is lowered with a truth column.
SLOW_BUILD = ("range R = 1..{n};\ndvar int x[R] in 0..10;\nminimize sum(i in R) x[i];\n"
              "subject to {{\n  forall(i in R) x[i] != 3;\n}}\n")
# The Gurobi program walks this sum of 3**16 = 43046721 terms in Python: minutes.
PYTHON_LOOPS = model(nested("sums", 16) .replace(">= 1", ">= 43046721"), "range I = 1..3;")


@pytest.mark.parametrize("solver, text", [("scipy", SLOW_BUILD.format(n=600000)), ("gurobi", PYTHON_LOOPS)],
                         ids=BACK_ENDS)
def test_the_time_limit_stops_the_build(solver, text):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    started = time.monotonic()
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=text, solver=solver, time_limit=0.5)
    assert time.monotonic() - started < 2.0
    assert result["status"] == "TIME_LIMIT" and result["objective_value"] is None
    assert "time limit (0.5 s) passed while the model was being built" in result["message"]


def test_the_solver_gets_what_the_build_left_of_the_time_limit(monkeypatch):
    from vantel import scipy_run

    given = []
    run_with = scipy_run._run_with

    def spy(model, bounds, mip, options, sides=None):
        given.append((time.monotonic(), scipy_run._time_left()))
        return run_with(model, bounds, mip, options, sides)

    monkeypatch.setattr(scipy_run, "_run_with", spy)
    started = time.monotonic()
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=SLOW_BUILD.format(n=50000), time_limit=30)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 0
    at, left = given[0]
    # counted from the call: the first run is given 30 s less the time the build took
    assert at - started > 0.05 and abs(at - started + left - 30) < 0.05


INTERRUPTED = textwrap.dedent("""\
    import contextlib, io, os, signal, sys, threading, time
    import vantel
    solver, text = sys.argv[1], sys.stdin.read()
    # Python's own Ctrl-C handler, even where a shell started the tests with SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)
    with contextlib.redirect_stdout(io.StringIO()):
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        sent = time.monotonic() + 0.5
        try:
            vantel.solve(None, model_text=text, solver=solver)
            print("finished")
        except KeyboardInterrupt:
            late = time.monotonic() - sent
        after = vantel.solve(None, model_text="dvar float+ x;\\nminimize x;\\nsubject to {\\n  x >= 2.5;\\n}\\n",
                             solver=solver)
    print(f"{late:.3f} {after['status']} {after['objective_value']}")
""")


@pytest.mark.parametrize("solver, text", [("scipy", SLOW_BUILD.format(n=600000)), ("gurobi", PYTHON_LOOPS)],
                         ids=BACK_ENDS)
def test_ctrl_c_ends_the_build_within_a_second_and_the_process_stays_sound(solver, text):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    done = subprocess.run([sys.executable, "-c", INTERRUPTED, solver], input=text, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    late, status, objective = done.stdout.split()
    assert float(late) < 1.0
    assert (status, float(objective)) == ("OPTIMAL", 2.5)


@pytest.mark.parametrize("solver, text", [("scipy", SLOW_BUILD.format(n=600000)), ("gurobi", PYTHON_LOOPS)],
                         ids=BACK_ENDS)
def test_a_cancelled_call_stops_its_build_within_a_second(solver, text):
    """A server call's work (here run as the server runs it, in a thread of its own) stops when the call is
    cancelled; the thread that waits meanwhile is never kept from the interpreter for long."""
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    call = _calls.Call()
    ended = {}

    def work():
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                _calls.run(call, vantel.solve, {"model_path": None, "model_text": text, "solver": solver})
        except BaseException as exc:  # noqa: BLE001 - what ended the call is the answer
            ended["exc"] = exc
        ended["at"] = time.monotonic()

    worker = threading.Thread(target=work)
    worker.start()
    worst, last = 0.0, time.monotonic()
    cancel_at = last + 1.0
    while worker.is_alive() and time.monotonic() < cancel_at + 10:
        time.sleep(0.01)
        now = time.monotonic()
        worst, last = max(worst, now - last), now
        if now >= cancel_at and not call.cancelled.is_set():
            cancelled = now
            call.cancel()
    worker.join()
    assert isinstance(ended["exc"], (_work.Cancelled, _calls.CallCancelled))
    assert ended["at"] - cancelled < 1.0
    # under the sanitizer a full collection of a long test process's objects alone has taken 0.6 s
    assert worst < (1.5 if SANITIZED else 0.5)


def test_a_deadline_and_its_context_end_together():
    text = SLOW_BUILD.format(n=600000)
    started = time.monotonic()
    with pytest.raises(_work.TimeLimitReached), _work.deadline(0.3):
        OPLCompiler().compile_model(text, None, solver="scipy")
    assert time.monotonic() - started < 1.3
    assert _work.deadline_at() is None
    OPLCompiler().compile_model(SLOW_BUILD.format(n=3), None, solver="scipy")


# --- the Vantel MCP server ------------------------------------------------------------------------

def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def server_process():
    """The pid of the server's interpreter, started by this process's client through `sh | tee`."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            if argv[1:3] == [b"-m", b"vantel.dunmere"] and parent_of(parent_of(int(pid))) == os.getpid():
                return int(pid)
        except (OSError, IndexError, ValueError):
            continue
    return None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# 2,000,000 columns and loop instances at most per call: the issue's export (120 bytes of text, 1.3 GB)
# declares 3,000,000 columns and walks 6,000,000 instances.
HUGE = ("range R = 1..3000000; dvar float+ x[R]; minimize sum(r in R) x[r]; "
        "subject to { forall(r in R) x[r] + x[1] >= 1; }")


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="reads the server's CPU time from /proc")
def test_the_server_bounds_a_call_answers_pings_while_it_builds_and_stops_a_cancelled_build(tmp_path):
    import asyncio
    import json

    from test_mcp_races import outcome, send_cancel, started
    from test_mcp_stdio import connect, text_of

    async def pinged(s, worst):
        while True:
            sent = time.monotonic()
            await s.send_ping()
            worst[0] = max(worst[0], time.monotonic() - sent)
            await asyncio.sleep(0.05)

    async def scenario():
        async with connect("vantel.dunmere", tmp_path) as s:
            await s.initialize()
            refusals = []
            for tool, solver in [("export_py_strings_tool", "highs"), ("solve_strings_tool", "highs"),
                                 ("export_py_strings_tool", "gurobi")]:
                sent = time.monotonic()
                got = await s.call_tool(tool, {"model_text": HUGE, "solver": solver})
                refusals.append((time.monotonic() - sent, got.isError, got.content[0].text))
            # The loops of a Gurobi program count too, though the program walks them.
            got = await s.call_tool("export_py_strings_tool", {"model_text": PYTHON_LOOPS, "solver": "gurobi"})
            refusals.append((0.0, got.isError, got.content[0].text))

            pid = server_process()
            worst = [0.0]
            call, request_id = await started(s, s.call_tool("export_py_strings_tool",
                                                             {"model_text": SLOW_BUILD.format(n=600000)}))
            pings = asyncio.create_task(pinged(s, worst))
            await asyncio.sleep(1.0)
            cancelled = time.monotonic()
            await send_cancel(s, request_id)
            answer = await outcome(call)
            answered = time.monotonic() - cancelled
            await asyncio.sleep(1.0)
            cpu = cpu_seconds(pid) if pid else None
            await asyncio.sleep(1.0)
            cpu_later = cpu_seconds(pid) if pid else None
            pings.cancel()
            small = json.loads(text_of(await s.call_tool("solve_strings_tool",
                                                         {"model_text": SLOW_BUILD.format(n=3)})))
            return refusals, answer, answered, worst[0], (cpu, cpu_later), small

    refusals, answer, answered, worst_ping, (cpu, cpu_later), small = asyncio.run(scenario())
    for took, is_error, text in refusals:
        assert is_error and took < 5
        assert "Unsupported size" in text and "that one call of the Vantel MCP server builds" in text
    assert "declares 3000000 columns and its loops walk 6000000 instances" in refusals[0][2]
    assert "walk 43046721 instances" in refusals[3][2]
    assert answer == "Request cancelled" and answered < 1.0
    assert worst_ping < 0.5
    if cpu is not None:
        assert cpu_later - cpu < 0.3  # the cancelled build no longer runs
    assert small["status"] == "OPTIMAL" and small["objective_value"] == 0


# --- what the fuzz harness's bounded-work family found ------------------------------------------------

# A range of 100000000 values (the most one may hold) was made as a list of its values in one go, without
# a look at the deadline: 5 s and 3.5 GB under a deadline of 0.2 s, in a sum, the objective or a dexpr.
@pytest.mark.parametrize("where", ["constraint", "objective", "dexpr"])
def test_a_build_stops_while_it_makes_the_values_of_a_large_range(where):
    loop = "sum(i in 1..100000000) t"
    text = {"constraint": model(f"{loop} >= 1;", ""),
            "objective": model("t >= 0;", "", f"minimize {loop};"),
            "dexpr": "dvar float t in 0..100;\n" f"dexpr float d = {loop};\nminimize t;\n"
                      "subject to {\n  d >= 1;\n}\n"}[where]
    started = time.monotonic()
    with pytest.raises(_work.TimeLimitReached), _work.deadline(0.2):
        OPLCompiler().compile_model(text, None, solver="scipy")
    # under the sanitizer, run after the server's large builds, the stop has come 1.25 s after the start
    assert time.monotonic() - started < (3.0 if SANITIZED else 1.2)


# The Gurobi program's watch imported what it raises with at the deadline, and waited for the interpreter
# the program's loops held: stopped 2.5 s late.
def test_the_gurobi_programs_loops_stop_at_the_time_limit_at_once():
    pytest.importorskip("gurobipy")
    text = model("sum(i in 1..1000000, j in 1..7, k in j..3) t >= 1;", "")
    took = []
    # The fault was late on every run; one run of a busy two-core machine was once 2.95 s, so the best of two
    for _ in range(2):
        started = time.monotonic()
        with contextlib.redirect_stdout(io.StringIO()):
            result = vantel.solve(None, model_text=text, solver="gurobi", time_limit=1.0)
        took.append(time.monotonic() - started)
        assert result["status"] == "TIME_LIMIT"
        if took[-1] < 1.6:
            break
    assert min(took) < 1.6, took


def test_a_gurobi_point_found_in_time_is_checked_past_the_time_limit(monkeypatch):
    """The check builds the model's record anew after Gurobi's solve: a deadline that passes meanwhile leaves
    the point found in time its answer (a record build stopped there had made it TIME_LIMIT)."""
    pytest.importorskip("gurobipy")
    from vantel import gurobi_run

    check = gurobi_run.checked

    def late(*args):
        time.sleep(1.2)  # the time limit passes: the check's build walks 20000 instances after it
        return check(*args)

    monkeypatch.setattr(gurobi_run, "checked", late)
    text = model("sum(i in 1..20000) t >= 1;", "")
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=text, solver="gurobi", time_limit=1.0)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(1 / 20000)


@pytest.mark.parametrize("row", ["z == sum(i in R, j in R) x[i][j]", "sum(i in R, j in R) x[i][j] <= z",
                                 "z >= cost"])
def test_a_sum_beside_a_bare_variable_costs_what_its_row_costs(row):
    # The pass that reads bounds off `z op side` read a side over variables whole before finding it no bound:
    # ten times the row itself (5.5 s against 0.4 s at 490000 terms).
    from vantel.tarnwick import SciPyCSCCodeGenerator

    def built(constraint):
        ast, _, data = OPLCompiler().compile_model(
            "range R = 1..300;\ndvar float+ x[R][R] in 0..1;\ndvar float z;\n"
            "dexpr float cost = sum(i in R, j in R) x[i][j];\nminimize z;\n"
            f"subject to {{\n  {constraint};\n}}\n")
        started = time.perf_counter()
        SciPyCSCCodeGenerator(ast, data).build_problem()
        return time.perf_counter() - started

    plain = min(built("sum(i in R, j in R) x[i][j] - z <= 0") for _ in range(2))
    beside = min(built(row) for _ in range(2))
    assert beside < 3 * plain + 0.05, (beside, plain)
