"""Ctrl-C and time limits end the work they stop: the process of a script stopped by Ctrl-C ends within
seconds, whichever back end ran and wherever the solve was (the parser, HiGHS in a phase that looks at no
interrupt point, Gurobi), both back ends raise KeyboardInterrupt, and every time limit of a long-lived process
holds (many in a row, between solves that run to their end).
"""
import contextlib
import io
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

# HiGHS spends tens of seconds in stretches without an interrupt point on this one (its presolve and the
# search's first steps), long after the build has ended.
STRETCHED = ("range R = 1..80000;\ndvar int x[R] in 0..10;\nminimize sum(i in R) x[i];\nsubject to {\n"
             "  forall(i in R) x[i] != 3;\n  forall(i in R) (x[i] >= 2) || (x[i] <= 0);\n}\n")

# A market split (four rows of thirty booleans): Gurobi and HiGHS search it for minutes.
SPLIT_A = [[94, 62, 68, 89, 57, 77, 83, 22, 5, 30, 28, 87, 91, 0, 49, 82, 13, 79, 11, 46, 81, 30, 34, 27, 71, 25, 99,
            44, 47, 50],
           [58, 55, 50, 99, 80, 79, 70, 62, 34, 98, 46, 21, 84, 16, 85, 61, 11, 4, 44, 3, 14, 51, 97, 46, 80, 91, 82,
            62, 44, 51],
           [26, 49, 37, 24, 99, 1, 9, 19, 96, 69, 88, 20, 72, 36, 48, 0, 61, 83, 66, 15, 53, 26, 96, 88, 18, 50, 93,
            84, 70, 63],
           [4, 74, 47, 9, 24, 54, 72, 50, 61, 87, 68, 36, 64, 59, 10, 5, 66, 38, 59, 32, 22, 15, 38, 81, 40, 37, 57,
            97, 39, 58]]
SPLIT = ("range I = 1..4;\nrange J = 1..30;\n"
         f"int a[I][J] = {SPLIT_A};\nint b[I] = [790, 839, 779, 701];\n"
         "dvar boolean x[J];\ndvar float+ over[I];\ndvar float+ under[I];\n"
         "minimize sum(i in I) (over[i] + under[i]);\nsubject to {\n"
         "  forall(i in I) split: sum(j in J) a[i][j] * x[j] + under[i] - over[i] == b[i];\n}\n")

# A model text of 400,000 rows: its parse alone takes seconds.
LONG_TEXT = "dvar float+ x;\nminimize x;\nsubject to {\n" + "  x >= 1;\n" * 400_000 + "}\n"

# Solves the model on stdin and says how it ended; Python's own Ctrl-C handler, even where a shell started
# the tests with SIGINT ignored.
SOLVES = textwrap.dedent("""\
    import contextlib, io, signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import vantel
    text = sys.stdin.read()
    print("solving", flush=True)
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=text, solver=sys.argv[1])
    print("answered", result["status"], flush=True)
""")


def stopped_by_ctrl_c(solver, text, after):
    """(seconds from the SIGINT to the end of the process, its return code, its stderr, its stdout): the
    script solving `text` sent SIGINT `after` seconds into its solve."""
    child = subprocess.Popen([sys.executable, "-c", SOLVES, solver], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        child.stdin.write(text)
        child.stdin.close()
        assert child.stdout.readline().strip() == "solving", child.stderr.read()[-3000:]
        time.sleep(after)
        assert child.poll() is None, "the solve ended before the Ctrl-C"
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            child.wait(30)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - sent
    finally:
        child.kill()
        out, err = child.stdout.read(), child.stderr.read()
        child.wait()
    return took, child.returncode, err, out


def test_ctrl_c_ends_the_process_while_highs_looks_at_no_interrupt():
    # KeyboardInterrupt reached the script at once, then its process took 33-47 s to end: the interpreter's
    # end waited for HiGHS's run to reach an interrupt point
    took, code, err, out = stopped_by_ctrl_c("scipy", STRETCHED, 9.0)
    assert "KeyboardInterrupt" in err, err[-3000:]
    assert "answered" not in out
    assert took < 5.0, err[-3000:]
    assert code == -signal.SIGINT, err[-3000:]


ANSWERS_AT_ITS_LIMIT = textwrap.dedent("""\
    import contextlib, io, sys
    import vantel
    text = sys.stdin.read()
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=text, time_limit=float(sys.argv[1]))
    print("answered", result["status"], flush=True)
""")


def test_a_script_answered_at_its_limit_ends_while_highs_looks_at_no_interrupt():
    # solve answered TIME_LIMIT at 10 s; the process ended 55 s later, its end waiting for HiGHS
    child = subprocess.Popen([sys.executable, "-c", ANSWERS_AT_ITS_LIMIT, "9"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        child.stdin.write(STRETCHED)
        child.stdin.close()
        said = child.stdout.readline().split()
        answered = time.monotonic()
        try:
            child.wait(30)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - answered
    finally:
        child.kill()
        err = child.stderr.read()
        child.wait()
    assert said == ["answered", "TIME_LIMIT"], err[-3000:]
    assert took < 5.0
    assert child.returncode == 0 and "terminate called" not in err, err[-3000:]


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_ctrl_c_in_the_search_raises_keyboard_interrupt_on_both_back_ends(solver):
    # Gurobi took the Ctrl-C for itself: solve answered INTERRUPTED with its best point, no exception, and
    # the caller's script went on
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    took, code, err, out = stopped_by_ctrl_c(solver, SPLIT, 6.0 if SANITIZED else 3.0)
    assert "KeyboardInterrupt" in err and "answered" not in out, (out, err[-3000:])
    assert took < 5.0, err[-3000:]
    assert code == -signal.SIGINT, err[-3000:]


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_ctrl_c_stops_the_parse_of_a_long_model(solver):
    # the parser looked at neither: Ctrl-C took effect 3.9 s late
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    took, code, err, out = stopped_by_ctrl_c(solver, LONG_TEXT, 0.3)
    assert "KeyboardInterrupt" in err, err[-3000:]
    assert took < (3.0 if SANITIZED else 1.0), err[-3000:]


@pytest.mark.parametrize("solver, limit", [("scipy", 0.3), ("scipy", 2.0), ("gurobi", 0.3), ("gurobi", 2.0)])
def test_a_time_limit_holds_on_a_long_model_text(solver, limit):
    # time_limit=2 answered at 5.3 s: neither the parser nor the lowering's pass over many small statements
    # looked at the deadline
    import vantel

    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    started = time.monotonic()
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=LONG_TEXT, solver=solver, time_limit=limit)
    took = time.monotonic() - started
    assert result["status"] == "TIME_LIMIT" and result["objective_value"] is None
    assert took < limit + (3.0 if SANITIZED else 1.0)


# Every time limit holds in one long-lived process: limited solves stopped in the build (the Gurobi
# program's Python loops, the SciPy build) and in the solver, between solves that run to their end.
MANY_LIMITS = textwrap.dedent("""\
    import contextlib, io, json, sys, time
    import vantel
    solver, rounds = sys.argv[1], int(sys.argv[2])
    cases = json.loads(sys.stdin.read())
    said = []
    with contextlib.redirect_stdout(io.StringIO()):
        for k in range(rounds):
            for text, limit in cases:
                started = time.monotonic()
                result = vantel.solve(None, model_text=text, solver=solver, time_limit=limit)
                said.append([limit, time.monotonic() - started, result["status"], result["objective_value"]])
    print(json.dumps(said), flush=True)
""")
CUBE = ("range R = 1..350;\ndvar float t in 0..100;\nminimize t;\nsubject to {\n"
        "  forall(i in R, j in R, k in R) t >= 1;\n}\n")
SMALL = "dvar float+ x;\nminimize x;\nsubject to {\n  x >= 2.5;\n}\n"


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_many_time_limits_in_one_process_each_hold(solver):
    # Gurobi's program: the stop raised in its build while a weakref's finalizer ran was dropped by Python
    # ("Exception ignored in: <finalize object>"), and that solve never answered (60 s, 400 s)
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    cases = [[CUBE, 0.2], [SMALL, None], [SPLIT, 0.5], [CUBE, 0.35], [SMALL, None], [CUBE, 0.1]]
    rounds = 1 if SANITIZED else 3
    child = subprocess.run([sys.executable, "-c", MANY_LIMITS, solver, str(rounds)], input=json.dumps(cases),
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    said = json.loads(child.stdout.strip().splitlines()[-1])
    assert len(said) == rounds * len(cases)
    slack = 3.0 if SANITIZED else 1.0
    for limit, took, status, objective in said:
        if limit is None:
            assert (status, objective) == ("OPTIMAL", 2.5)
        else:
            assert status == "TIME_LIMIT" and objective is None, (limit, took, status)
            assert took < limit + slack, (limit, took, status)


# Half of its time in a weakref's finalizer, where an exception raised is dropped by Python ("Exception
# ignored in: <finalize object>"): a stop raised at a random instant falls there every second time.
IN_FINALIZERS = textwrap.dedent("""\
    import time, weakref

    class Box:
        pass

    def busy():
        t = time.monotonic()
        while time.monotonic() - t < 0.002:
            pass

    until = time.monotonic() + 30
    while time.monotonic() < until:
        busy()
        box = Box()
        weakref.finalize(box, busy)
        del box
""")

STOPPED_IN_FINALIZERS = textwrap.dedent("""\
    import json, sys, time
    from vantel import _work
    from vantel.gurobi_run import run_gurobi_program
    program = sys.stdin.read()
    took = []
    for k in range(6):
        started = time.monotonic()
        try:
            with _work.deadline(0.2), _work.stops_kept():
                run_gurobi_program(program)
            took.append(None)
        except _work.TimeLimitReached:
            took.append(time.monotonic() - started)
    print(json.dumps(took), flush=True)
""")


def test_a_time_limit_dropped_by_a_finalizer_is_raised_again_in_the_gurobi_program():
    # the stop was lost, and the solve never answered (2 of 93 limited solves of a fuzzer)
    pytest.importorskip("gurobipy")
    child = subprocess.run([sys.executable, "-c", STOPPED_IN_FINALIZERS], input=IN_FINALIZERS, capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    took = json.loads(child.stdout.strip().splitlines()[-1])
    # (half the time in finalizers, a stop raised again falls there every second time too)
    assert all(t is not None and t < 0.2 + (6.0 if SANITIZED else 3.0) for t in took), took


INTERRUPTED_IN_FINALIZERS = textwrap.dedent("""\
    import json, signal, sys, threading, os, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from vantel import _work
    program = sys.stdin.read()
    said = []
    for k in range(6):
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            with _work.stops_kept():
                exec(program, {})
            said.append(None)
        except KeyboardInterrupt:
            said.append(time.monotonic() - started)
    print(json.dumps(said), flush=True)
""")


def test_a_ctrl_c_dropped_by_a_finalizer_is_raised_again_in_a_solve():
    # (the child's status is Python's own after a KeyboardInterrupt that exec() let through and a handler
    # took: -SIGINT; its last line says what came)
    child = subprocess.run([sys.executable, "-c", INTERRUPTED_IN_FINALIZERS], input=IN_FINALIZERS,
                           capture_output=True, text=True, timeout=240)
    assert child.stdout.strip(), child.stderr[-3000:]
    took = json.loads(child.stdout.strip().splitlines()[-1])
    assert all(t is not None and t < 1.0 for t in took), took


# HiGHS's MIP solver prints a line of its own to C's stdout, whatever its log settings, where a run is
# stopped while it checks a new point; here every run prints it (and a line that is not HiGHS's). The runs
# are kept in this process, as where no child process can start (a child's C stdout goes nowhere).
PRINTS_ITS_OWN = textwrap.dedent("""\
    import contextlib, ctypes, io, json, sys
    import vantel
    from vantel import scipy_run
    scipy_run._APART = False
    libc = ctypes.CDLL(None)
    run = scipy_run._Job.run

    def printing(self):
        h = self.h

        class Printing:  # HiGHS's run, printing as it runs
            def run(_):
                libc.printf(b"HighsMipSolverData::transformNewIntegerFeasibleSolution tmpSolver.run();\\n")
                libc.printf(b"not of HiGHS\\n")
                try:
                    return h.run()
                finally:  # left in C's buffer as the run ends (before the waiting thread is told)
                    libc.printf(b"HighsMipSolverData::transformNewIntegerFeasibleSolution tmpSolver.run();\\n")

        self.h = Printing()
        return run(self)

    scipy_run._Job.run = printing
    with contextlib.redirect_stdout(io.StringIO()) as caught:
        result = vantel.solve(None, model_text=sys.stdin.read())
    print(json.dumps([result["status"], result["objective_value"], caught.getvalue().count("tmpSolver.run();")]),
          flush=True)
""")


def test_highs_own_printed_line_goes_where_its_log_goes():
    # it reached the process's stdout past the caller's redirect_stdout (3 of 3 runs stopped at a limit)
    child = subprocess.run([sys.executable, "-c", PRINTS_ITS_OWN], input=SMALL, capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    lines = child.stdout.splitlines()
    assert not any("tmpSolver" in line for line in lines), child.stdout[-3000:]
    assert "not of HiGHS" in lines  # what is not HiGHS's own still reaches the output
    status, objective, logged = json.loads(lines[-1])
    assert (status, objective) == ("OPTIMAL", 2.5) and logged == 2  # one run, which logs


# Ctrl-C at many instants of many solves in one process (the parse, the build, the solver's run), each
# followed by a solve that must answer as ever; the process's output still reaches its descriptor at the end.
MANY_INTERRUPTS = textwrap.dedent("""\
    import contextlib, io, json, os, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import vantel
    solver = sys.argv[1]
    texts, small = json.loads(sys.stdin.read())
    said = []
    with contextlib.redirect_stdout(io.StringIO()):
        vantel.solve(None, model_text=small, solver=solver)
        for k in range(8):
            delay = 0.05 + 0.2 * k
            sent = []
            timer = threading.Timer(delay, lambda: (sent.append(time.monotonic()),
                                                    os.kill(os.getpid(), signal.SIGINT)))
            timer.start()
            try:
                vantel.solve(None, model_text=texts[k % 2], solver=solver)
                late = None
            except KeyboardInterrupt:
                late = time.monotonic() - sent[0]
            after = vantel.solve(None, model_text=small, solver=solver)
            said.append([delay, late, after["status"], after["objective_value"]])
    print(json.dumps(said), flush=True)
    os.write(1, b"descriptor 1 as it was\\n")
""")


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_many_ctrl_cs_in_one_process_each_stop_their_solve(solver):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    texts = json.dumps([[SPLIT, LONG_TEXT], SMALL])
    child = subprocess.run([sys.executable, "-c", MANY_INTERRUPTS, solver], input=texts, capture_output=True, text=True,
                           timeout=180)
    assert child.returncode == 0, child.stderr[-3000:]
    lines = child.stdout.splitlines()
    assert lines[-1] == "descriptor 1 as it was", child.stdout[-2000:]
    for delay, late, status, objective in json.loads(lines[-2]):
        assert late is not None and late < (3.0 if SANITIZED else 1.0), (delay, late)
        assert (status, objective) == ("OPTIMAL", 2.5), delay


# One block of 3,000,000 columns: gurobipy adds it in one call that runs to its end (about 10 s) unless the
# program adds it in chunks.
COLUMNS = "range R = 1..3000000;\ndvar float x[R] in 0..1;\nminimize sum(i in R) x[i];\n"
# 9,000,000 columns keyed by pairs, which the program reads from an iterator.
PAIRED_COLUMNS = "range R = 1..3000;\ndvar float+ x[R][R];\nminimize sum(i in R, j in R) x[i][j];\n"


@pytest.mark.parametrize("text", [COLUMNS, PAIRED_COLUMNS], ids=["range", "pairs"])
def test_a_time_limit_holds_while_the_gurobi_program_adds_a_large_block_of_columns(text):
    # 9,000,000 columns added in one call answered 15 s past a limit of 2 s; keyed by pairs, in chunks, the
    # list of their keys made at once still answered 1.5 to 2 s past a limit of 1 s
    import vantel

    pytest.importorskip("gurobipy")
    started = time.monotonic()
    with contextlib.redirect_stdout(io.StringIO()):
        result = vantel.solve(None, model_text=text, solver="gurobi", time_limit=1.0)
    took = time.monotonic() - started
    assert result["status"] == "TIME_LIMIT" and result["objective_value"] is None, result
    assert "being built" in result["message"]
    assert took < 1.0 + (3.0 if SANITIZED else 1.0), took


# Per row i: 6 x[i] (up to cap[i]) and j y[i][j] (up to i + j) share a budget of 10. Each row fills x first,
# then y[i][5], then y[i][4]: rows 3*6+6*5+1*4, 5*6+5*5, 2*6+8*5, 4*6+6*5 = 52 + 55 + 52 + 54 = 213.
CHUNKED = ("range I = 1..4;\nrange J = 1..5;\nfloat cap[I] = [3, 5, 2, 4];\n"
           "dvar float x[i in I] in 0..cap[i];\ndvar int y[i in I][j in J] in 0..i + j;\n"
           "maximize sum(i in I) 6 * x[i] + sum(i in I, j in J) j * y[i][j];\n"
           "subject to {\n  forall(i in I) x[i] + sum(j in J) y[i][j] <= 10;\n}\n")


def test_a_program_whose_blocks_are_added_in_chunks_answers_as_one_added_whole():
    pytest.importorskip("gurobipy")
    import inspect

    from vantel import _gurobi_helpers
    from vantel.gurobi_run import run_gurobi_program
    from vantel.vantel_core import OPLCompiler

    whole = OPLCompiler().compile_model(CHUNKED, None, solver="gurobi")[1]
    # blocks this small are one call each
    assert "_vantel_add_vars" not in whole and whole.count(" = model.addVars(") == 2
    # the same program with its blocks added three columns at a time (4 and 20 columns: 2 and 7 chunks)
    helper = "_VANTEL_CHUNK = 3\n\n" + inspect.getsource(_gurobi_helpers._vantel_add_vars) + "\n"
    chunked = whole.replace(" = model.addVars(", " = _vantel_add_vars(").replace(
        "# Decision Variables and Parameters\n", helper + "# Decision Variables and Parameters\n", 1)
    with contextlib.redirect_stdout(io.StringIO()):
        one, parts = run_gurobi_program(whole), run_gurobi_program(chunked)
    assert one["status"] == parts["status"] == "OPTIMAL"
    assert one["objective_value"] == parts["objective_value"] == 213
    assert parts["solution"] == one["solution"]
    assert [parts["solution"][f"x[{i}]"] for i in range(1, 5)] == [3, 5, 2, 4]
    assert [parts["solution"][f"y[{i},5]"] for i in range(1, 5)] == [6, 5, 8, 6]
    assert parts["solution"]["y[1,4]"] == 1 and list(parts["solution"]) == list(one["solution"])


def test_a_deadline_stops_the_gurobi_program_before_its_first_solve_as_in_its_build():
    # the solve section's own work before the solve (the costs handed over, the shift of whole columns) ran
    # to its end: 5.7 s past the limit on 2,000,000 columns, then the licence's refusal in place of TIME_LIMIT
    pytest.importorskip("gurobipy")
    from vantel import _work
    from vantel.gurobi_run import run_gurobi_program
    from vantel.vantel_core import OPLCompiler

    text = OPLCompiler().compile_model(SMALL, None, solver="gurobi")[1]
    # a long stretch of the program's own between its clock's start and its first solve
    slow = "import time as _t\n_s = _t.monotonic()\nwhile _t.monotonic() - _s < 20:\n    pass\n"
    before = text.replace("_vantel_start_clock(model)\n", "_vantel_start_clock(model)\n" + slow, 1)
    after = text.replace("results = {}\n", slow + "results = {}\n", 1)
    assert before != text and after != text
    started = time.monotonic()
    with pytest.raises(_work.TimeLimitReached), _work.deadline(0.5), _work.stops_kept():
        with contextlib.redirect_stdout(io.StringIO()):
            run_gurobi_program(before)
    assert time.monotonic() - started < 0.5 + (3.0 if SANITIZED else 1.0)
    # once solved, the answer stands (the program's report is not stopped): shortened stretch, same limit
    short = after.replace("< 20:", "< 1:")
    with _work.deadline(0.5), _work.stops_kept(), contextlib.redirect_stdout(io.StringIO()):
        result = run_gurobi_program(short)
    assert (result["status"], result["objective_value"]) == ("OPTIMAL", 2.5)


@pytest.mark.parametrize("inside", ["logging", "own code"])
def test_a_stop_is_not_raised_inside_the_log_gurobi_hands_to_python(inside):
    # gurobipy passes its log to Python's logging from native code and prints an exception raised there (a
    # traceback of TimeLimitReached on the user's terminal, the build going on): the watch raises its stop only
    # once the program's own code runs again
    import logging
    import threading

    from vantel import gurobi_run

    entered, leave = threading.Event(), threading.Event()

    class Hold(logging.Handler):
        def emit(self, record):
            entered.set()
            leave.wait(10)

    log = logging.getLogger("vantel-test-hold")
    log.addHandler(Hold())
    log.propagate = False
    log.setLevel(logging.INFO)
    text = "log.info('Set parameter')" if inside == "logging" else "entered.set()\nleave.wait(10)"
    code = compile(text, gurobi_run._PROGRAM_FILE, "exec")
    thread = threading.Thread(target=exec, args=(code, {"log": log, "entered": entered, "leave": leave}))
    thread.start()
    try:
        assert entered.wait(10)
        assert gurobi_run._building(thread.ident, None, {}) == (inside == "own code")
    finally:
        leave.set()
        thread.join()
