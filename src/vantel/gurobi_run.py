"""Run a generated gurobipy program and return its results dictionary.

gurobipy is needed only here, when a Gurobi program runs: ``import vantel``
and the SciPy back end work without it.
"""

from __future__ import annotations

import contextlib
import functools
import random
import re
import sys
import threading
import time

__all__ = ["GurobiUnavailableError", "checked", "run_gurobi_program"]

# Gurobi error codes that mean the licence does not allow the solve.
_LICENCE_ERRORS = {10009: "no valid Gurobi licence was found", 10010: "the model is too large for the Gurobi licence"}
_PROGRAM_FILE = "<vantel gurobi program>"
# Gurobi's error codes for memory that runs out and for an argument it refuses
# (a NaN or infinite number among them).
_OUT_OF_MEMORY = 10001
_INVALID_ARGUMENT = 10003


class GurobiUnavailableError(RuntimeError):
    """gurobipy is not installed, or its licence does not allow the solve."""


def _gurobipy():
    try:
        import gurobipy
    except ImportError as exc:
        raise GurobiUnavailableError(
            "The Gurobi back end needs the gurobipy package, which is not installed "
            "(pip install gurobipy); use solver='scipy' otherwise."
        ) from exc
    return gurobipy


# What a status that ends without a point means, as the results say it.
_NO_POINT_MESSAGES = {
    "INFEASIBLE": "Gurobi proved the model infeasible: no point satisfies all constraints and bounds",
    "UNBOUNDED": "Gurobi proved the model unbounded: the objective improves without limit",
    "INF_OR_UNBD": "Gurobi found the model infeasible or unbounded",
}


def _plain(value):
    """A float (numpy's too) as a plain float, -0.0 as 0.0; anything else as it is."""
    return float(value) + 0.0 if isinstance(value, float) else value


@functools.cache
def _statuses() -> dict:
    # The table the generator writes the program's status section from.
    from vantel.fellmark import status_table

    return status_table()


def _normalise(results: dict) -> dict:
    # The same status words and keys as the SciPy back end's results.
    table = _statuses()
    status = results.get("status")
    if status in _NO_POINT_MESSAGES:
        results.setdefault("message", _NO_POINT_MESSAGES[status])
    prefix = table["numbered_prefix"]
    if isinstance(status, str) and status.startswith(prefix):
        code = status[len(prefix):]
        known = table["stopped"].get(int(code)) if code.isdigit() else None
        if known is not None:
            results["status"] = known[0]
            found = ("; the best point it found is under best_solution, with best_objective, best_bound and gap"
                     if "best_solution" in results else "")
            results.setdefault("message", f"{known[1]} (status {code}) before it proved an optimum{found}")
        else:
            name = table["other"].get(int(code)) if code.isdigit() else None
            results["status"] = table["error"]
            results.setdefault("message", f"Gurobi ended with status {code}" + (f" ({name})" if name else ""))
    results.setdefault("objective_value", None)
    for key in ("objective_value", "best_objective", "best_bound", "gap"):
        if key in results:
            results[key] = _plain(results[key])
    for key in ("solution", "best_solution"):
        if isinstance(results.get(key), dict):
            results[key] = {name: _plain(value) for name, value in results[key].items()}
    return results


def _solve_line(program: str) -> int | None:
    """The line number (from 1) where the program's solve starts, if it has one."""
    for number, line in enumerate(program.split("\n"), 1):
        if line.lstrip().startswith(_statuses()["solve_starts"]):
            return number
    return None


def _failed_reading_data(exc: BaseException, program: str) -> bool:
    """Whether `exc` is a failed read of the data: an error of a read's kind
    (a missing key or position, a value of another type or shape, a division
    by zero, a value that is not a finite number) raised while the program
    built the model, not once it solves, nor a text that Python cannot decode."""
    if isinstance(exc, UnicodeError) or not isinstance(
            exc, (KeyError, IndexError, TypeError, ValueError, ZeroDivisionError)):
        return False
    solve = _solve_line(program)
    if solve is None:
        return True
    # The statement of the program that was running: its outermost frame.
    tb = exc.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename != _PROGRAM_FILE:
        tb = tb.tb_next
    return tb is None or tb.tb_lineno < solve


def checked(ast, data, var_map, namespace, results):
    """`results` after reading Gurobi's point against the model as written.

    The point is read back by (variable, index) from the containers the
    program binds, with the values the results report, onto the columns of
    the model's problem record (``problem_record.record_of``: the lowering
    alone, no SciPy generator), and checked by that record (bounds, integrality, every constraint with its own
    meaning, the objective recomputed). A point that fails becomes "ERROR" naming what
    fails, never "OPTIMAL".
    """
    best = "best_solution" in results
    if results.get("status") in ("INFEASIBLE", "INF_OR_UNBD") and results.get("message") == _NO_POINT_MESSAGES.get(
            results["status"]):
        # A constraint no point holds (numbers alone once its sums are taken) is named, as on the SciPy road.
        from vantel.problem_record import record_of

        why = record_of(ast, data).empty_domain
        if why:
            results["message"] = why
    if results.get("status") != "OPTIMAL" and not best:
        return results
    import logging

    import gurobipy as gp

    from vantel.problem_record import check, not_held, not_optimal, record_of

    problem = record_of(ast, data)
    checker = problem.checker
    x = [None] * checker.columns
    readable = namespace.get("_vantel_readable") or {}
    solution = results.get("best_solution" if best else "solution") or {}
    for decl in ast.get("declarations", []):
        if decl.get("type") not in ("dvar", "dvar_indexed"):
            continue
        name = decl["name"]
        held = namespace.get(var_map.get(name, name))
        if isinstance(held, gp.Var):
            pairs = [((), held)]
        elif isinstance(held, gp.tupledict):
            pairs = held.items()
        else:
            continue
        for key, var in pairs:
            col = checker.column_of(name, key)
            value = solution.get(readable.get(var.VarName, var.VarName))
            if col is not None and value is not None:
                x[col] = value
    missing = [j for j, v in enumerate(x) if v is None]
    if missing:
        # The point cannot be read back whole: it is reported as the solver gave it.
        names = checker.column_names
        logging.getLogger("vantel").warning("The Gurobi point could not be checked: no value for %s",
                                            ", ".join(names[j] for j in missing[:5]))
        return results
    if best:
        return not_held(results, check(problem, x, results.get("best_objective")), "Gurobi")
    return not_optimal(results, check(problem, x, results.get("objective_value")), "Gurobi", _statuses()["error"])


# Where a program's error says it arose: "the constraint 'cap[2]' (line 7 of
# the model)", "the objective (line 3 of the model)", a label as its repr.
_PLACE = re.compile(r"(?:\b[Tt]he constraint (?P<label>'(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\") )?"
                    r"\(line (?P<line>\d+) of the model\)")


def _place_said(text: str) -> tuple:
    """(line, constraint label) that a program's error text names, each None where it names none."""
    import ast

    found = _PLACE.search(text)
    if found is None:
        return None, None
    label = found.group("label")
    try:
        label = ast.literal_eval(label) if label else None
    except (ValueError, SyntaxError):
        label = None
    return int(found.group("line")), label if isinstance(label, str) else None


def _statement_line(exc: BaseException) -> int | None:
    """The line of the program's statement that was running when `exc` was raised."""
    tb = exc.__traceback__
    line = None
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == _PROGRAM_FILE:
            line = tb.tb_lineno
        tb = tb.tb_next
    return line


def _raiser():
    """raise_in(thread_id, exc_type): raises `exc_type` in the thread `thread_id` when it next runs Python
    code (None: takes back one raised so that has not been delivered yet). Made before it is needed: an
    import at the deadline would wait for the interpreter the program holds."""
    import ctypes

    set_async = ctypes.pythonapi.PyThreadState_SetAsyncExc
    set_async.restype = ctypes.c_int

    def raise_in(thread_id: int, exc_type) -> None:
        set_async(ctypes.c_ulong(thread_id), None if exc_type is None else ctypes.py_object(exc_type))

    return raise_in


def _swallowing() -> frozenset:
    import logging
    import weakref

    return frozenset(m.__file__ for m in (logging, weakref))


_SWALLOWING = _swallowing()


def _building(thread_id: int, solve_line, namespace: dict) -> bool:
    """Whether the program running in `thread_id` is still building its model (a statement before its
    solve section, or one of that section before its first solve starts: the objective handed to Gurobi,
    the shift of its columns), where it runs Python code of its own; not once it solves."""
    frame = sys._current_frames().get(thread_id)
    line = None
    while frame is not None:
        if frame.f_code.co_filename == _PROGRAM_FILE:
            line = frame.f_lineno  # the outermost: the program's statement
        elif line is None and frame.f_code.co_filename in _SWALLOWING:
            # Not inside Gurobi's log handed to Python's logging, nor a weakref's finalizer, that the program
            # called: gurobipy prints a stop raised there and goes on (a traceback of TimeLimitReached on the
            # user's terminal), Python drops it. It is raised once the program's own code runs again.
            return False
        frame = frame.f_back
    if line is None:
        return False
    clock = namespace.get("_vantel_clock")
    unsolved = isinstance(clock, dict) and not clock.get("started")
    return solve_line is None or line < solve_line or unsolved


# How long a stop raised in the building program is given to end it before it is raised again.
_RAISE_AGAIN = 0.25


@contextlib.contextmanager
def _stopped_when_asked(namespace: dict, gp, program: str):
    """The program stops when its caller's deadline passes (vantel._work.deadline) or, in a server call,
    when the client has gone: while it builds its model (its loops run in Python) by the exception
    vantel._work raises for either, in its thread; once it solves, by its model told to stop (Gurobi
    stops at its next interrupt point, and again at each later optimize). Yields the watch's state:
    "expired" once the deadline has passed. Without a deadline or a server call nothing watches."""
    from vantel import _calls, _work

    event = _calls.cancel_event()
    at = _work.deadline_at()
    state = {"expired": False}
    if event is None and at is None:
        yield state
        return
    _calls.check_cancelled()
    done = threading.Event()
    lock = threading.Lock()
    running = {"program": True, "raised": None}
    thread_id = threading.get_ident()
    solve_line = _solve_line(program)
    raise_in = _raiser()

    def watch():
        wait = 0.05
        while not done.wait(wait):
            # at random instants once a stop is raised: at a fixed period it can fall in step with the
            # program's own cycle, into its finalizer each time (seen 3.6 s late)
            wait = 0.05 if running["raised"] is None else random.uniform(0.005, 0.05)
            expired = at is not None and time.monotonic() >= at
            cancelled = event is not None and event.is_set()
            if not (expired or cancelled):
                continue
            state["expired"] = state["expired"] or expired
            with lock:
                # Raised again while the program still builds: Python drops an exception raised while a
                # finalizer or a weakref's callback runs ("Exception ignored in"), and the build went on.
                raised = running["raised"]
                if (running["program"] and (raised is None or time.monotonic() - raised >= _RAISE_AGAIN
                                            or _work.dropped(thread_id) is not None)
                        and _building(thread_id, solve_line, namespace)):
                    _work.dropped(thread_id, take=True)
                    raise_in(thread_id, _work.Cancelled if cancelled else _work.TimeLimitReached)
                    running["raised"] = time.monotonic()
            # The program's clock (_vantel_clock in its helpers): the model it is solving, and when the polish
            # of an optimum found in time started, which may take a second more.
            clock = namespace.get("_vantel_clock")
            clock = clock if isinstance(clock, dict) else {}
            keeping = clock.get("keeping")
            if (not cancelled and isinstance(keeping, float)
                    and time.monotonic() < keeping + namespace.get("_VANTEL_KEEP", 0.0)):
                continue
            model = clock.get("solving") or namespace.get("model")
            if isinstance(model, gp.Model):
                clock["stopped"] = True  # its INTERRUPTED is this stop, no Ctrl-C
                try:
                    model.terminate()
                except gp.GurobiError:
                    pass  # disposed of or not yet built

    watcher = threading.Thread(target=watch, name="vantel gurobi watch", daemon=True)
    watcher.start()
    try:
        with _work.stops_kept():
            yield state
    finally:
        with lock:
            running["program"] = False
            if running["raised"] is not None:
                raise_in(thread_id, None)  # not delivered while the program ran: nothing to stop now
        done.set()
        watcher.join()
    _calls.check_cancelled()


def compiled(program: str):
    """The code of a Gurobi program; SemanticError where Python cannot compile it: one nested past what its
    compiler takes (its parser has a limit of 200 parentheses), and, as the program writer's own fault, any
    other. The program writer asks this of a program that comes near the limit, so that no exported
    program fails to compile."""
    try:
        return compile(program, _PROGRAM_FILE, "exec")
    except (RecursionError, SyntaxError, MemoryError) as exc:
        # Python's compiler nests one level per level of the program's
        # expressions (its parser has a limit of 200 parentheses, and a stack
        # it overflows: "too complex", a MemoryError). Any other error is the
        # program writer's own, and is not the model's depth.
        from vantel.wrenfold import SemanticError

        if isinstance(exc, MemoryError) and "too complex" not in str(exc):
            raise  # a want of memory
        if isinstance(exc, SyntaxError) and "nested" not in str(exc):
            raise SemanticError(
                f"The Gurobi program of this model does not compile ({type(exc).__name__}: {exc}): a fault of "
                "vantel's Gurobi program writer; solve the model with solver='scipy' meanwhile"
            ) from exc
        raise SemanticError(
            f"The Gurobi program of this model is too deeply nested for Python to compile ({type(exc).__name__}: "
            f"{exc}): write deeply nested expressions with fewer levels of parentheses"
        ) from exc


def run_gurobi_program(program: str, check=None, explain=None) -> dict:
    """Run `program` in a fresh namespace and return ``results_container['gurobi_output']``.

    `check`, when given, is called as check(namespace, results) after the
    run and its results are returned (the solution check of vantel.solve).
    `explain`, when given, is called when the program fails while building
    the model: a SemanticError it raises (the model's line and what failed)
    is raised in place of the program's own error.
    """
    gp = _gurobipy()
    results_container: dict = {}
    namespace = {"__name__": "__vantel_program__", "results_container": results_container}
    code = compiled(program)
    try:
        with _stopped_when_asked(namespace, gp, program) as watched:
            exec(code, namespace)
    except SystemExit:
        # A program ends early once it has reported its outcome (no memory
        # for its model: the memory limit's status); any other exit is not its own.
        if "gurobi_output" not in results_container:
            raise
    except RuntimeError as exc:
        # Gurobi cannot run the model here (no licence that allows it, no
        # server where the settings send it): the program has said why.
        if getattr(exc, "_vantel_unavailable", False):
            raise GurobiUnavailableError(str(exc)) from exc
        raise
    except gp.GurobiError as exc:
        reason = _LICENCE_ERRORS.get(getattr(exc, "errno", None))
        if reason is not None:
            raise GurobiUnavailableError(f"Gurobi cannot solve this model: {reason} ({exc}).") from exc
        errno = getattr(exc, "errno", None)
        if errno == _OUT_OF_MEMORY:
            # MemLimit, or the machine's memory, met while the model was built
            code = next(c for c, (word, _) in _statuses()["stopped"].items() if word == "MEMORY_LIMIT")
            results_container["gurobi_output"] = {"status": _statuses()["numbered_prefix"] + str(code)}
        elif errno == _INVALID_ARGUMENT and re.search(r"\bis (Nan|Inf)\b", str(exc)):
            from vantel.wrenfold import SemanticError

            raise SemanticError("A coefficient or bound of the model is not a finite number (NaN or infinity): "
                                f"check the data or rescale the model ({exc})") from exc
        else:
            raise
    except (KeyError, IndexError, TypeError, ValueError, ZeroDivisionError) as exc:
        if not _failed_reading_data(exc, program):
            raise
        from vantel.wrenfold import SemanticError

        if explain is not None:
            try:
                explain()
            except SemanticError as found:
                raise found from exc
            except Exception:  # noqa: BLE001 - no explanation: the program's own error is reported
                pass
        if getattr(exc, "_vantel_placed", False) or getattr(exc, "_vantel_numbers", False):
            # The program has said it in the model's terms: a failed read
            # (_vantel_placed), or numbers the solvers cannot hold (_vantel_refused).
            text = str(exc)
            raise SemanticError(text[:1].upper() + text[1:], *_place_said(text)) from exc
        # The program reads the data as the model states them: a failed read
        # is an index outside a declared domain or an entry the data lack.
        line = _statement_line(exc)
        where = f" at line {line} of the program" if line is not None else ""
        what = f"the key {exc.args[0]!r} is missing" if isinstance(exc, KeyError) and exc.args else str(exc)
        raise SemanticError(
            f"The Gurobi program failed while building the model{where} ({type(exc).__name__}: {what}): "
            "an index is outside the domain of a variable or a parameter, or the data lack an entry the model reads"
        ) from exc
    results = results_container.get("gurobi_output")
    if results is None:
        raise RuntimeError("The generated Gurobi program left no results under 'gurobi_output'")
    results = _normalise(results)
    if watched["expired"] and results.get("status") == "INTERRUPTED":
        # Stopped by the watch at the caller's deadline, which Gurobi's own TimeLimit (counted from its
        # solve) had not reached.
        results["status"] = "TIME_LIMIT"
        results["message"] = "The time limit passed while Gurobi solved the model (it was stopped): " + (
            "the best point it found is under best_solution, with best_objective, best_bound and gap"
            if "best_solution" in results else "no point")
    return check(namespace, results) if check is not None else results
