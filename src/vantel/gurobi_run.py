"""Run a generated gurobipy program and return its results dictionary.

gurobipy is needed only here, when a Gurobi program runs: ``import vantel``
and the SciPy back end work without it.
"""

from __future__ import annotations

import contextlib
import threading

__all__ = ["GurobiUnavailableError", "checked", "run_gurobi_program"]

# Gurobi error codes that mean the licence does not allow the solve.
_LICENCE_ERRORS = {10009: "no valid Gurobi licence was found", 10010: "the model is too large for the Gurobi licence"}
# Solver status codes that the program reports by number (see GRB.Status): a
# word of the results for each, and what it means. None of them is an optimum.
_STATUS_WORDS = {
    7: ("ITERATION_LIMIT", "Gurobi stopped at its iteration limit"),
    8: ("NODE_LIMIT", "Gurobi stopped at its node limit"),
    9: ("TIME_LIMIT", "Gurobi stopped at its time limit"),
    10: ("SOLUTION_LIMIT", "Gurobi stopped at its solution limit"),
    11: ("INTERRUPTED", "the solve was interrupted"),
    13: ("SUBOPTIMAL", "Gurobi found a point it could not prove optimal (numerical trouble)"),
    15: ("OBJECTIVE_LIMIT", "Gurobi stopped at an objective limit it was given"),
    16: ("WORK_LIMIT", "Gurobi stopped at its work limit"),
    17: ("MEMORY_LIMIT", "Gurobi stopped at its memory limit"),
}
_GUROBI_STATUS_NAMES = {1: "LOADED", 6: "CUTOFF", 12: "NUMERIC", 14: "INPROGRESS"}
# The first line of the program's solve: what runs from there on reads no data.
_SOLVE_STARTS = "print(f'Vantel/Gurobi: variables="
_PROGRAM_FILE = "<vantel gurobi program>"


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


def _normalise(results: dict) -> dict:
    # The same status words and keys as the SciPy back end's results.
    status = results.get("status")
    if isinstance(status, str) and status.startswith("OPTIMIZATION_STATUS_"):
        code = status[len("OPTIMIZATION_STATUS_"):]
        known = _STATUS_WORDS.get(int(code)) if code.isdigit() else None
        if known is not None:
            results["status"] = known[0]
            results.setdefault("message", f"{known[1]} (status {code}) before it proved an optimum")
        else:
            name = _GUROBI_STATUS_NAMES.get(int(code)) if code.isdigit() else None
            results["status"] = "ERROR"
            results.setdefault("message", f"Gurobi ended with status {code}" + (f" ({name})" if name else ""))
    results.setdefault("objective_value", None)
    return results


def _solve_line(program: str) -> int | None:
    """The line number (from 1) where the program's solve starts, if it has one."""
    for number, line in enumerate(program.split("\n"), 1):
        if line.lstrip().startswith(_SOLVE_STARTS):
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
    program binds, with the values the results report, and checked by the
    SciPy generator's reading of the model (bounds, integrality, every
    constraint with its own meaning, the objective recomputed). A point that
    fails becomes "ERROR" naming what fails, never "OPTIMAL".
    """
    if results.get("status") != "OPTIMAL":
        return results
    import logging

    import gurobipy as gp

    from vantel.tarnwick import SciPyCSCCodeGenerator

    generator = SciPyCSCCodeGenerator(ast, data)
    generator._build_variables()
    n = len(generator.var_names)
    x = [None] * n
    readable = namespace.get("_vantel_readable") or {}
    solution = results.get("solution") or {}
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
            col = generator._column_of(name, key)
            value = solution.get(readable.get(var.VarName, var.VarName))
            if col is not None and value is not None:
                x[col] = value
    missing = [generator.var_names[j] for j, v in enumerate(x) if v is None]
    if missing:
        # The point cannot be read back whole: it is reported as the solver gave it.
        logging.getLogger("vantel").warning("The Gurobi point could not be checked: no value for %s",
                                            ", ".join(missing[:5]))
        return results
    found = generator._check_point(x, results.get("objective_value"), False)
    if found is None:
        return results
    what, lineno, amount = found
    where = f" (line {lineno})" if lineno is not None else ""
    message = (f"Gurobi reported an optimum, but its point breaks {what}{where} by {amount:.3g}; "
               "it is not reported as optimal. Tighter bounds or better-scaled data usually help.")
    logging.getLogger("vantel").warning("%s", message)
    results["status"] = "ERROR"
    results["message"] = message
    results["objective_value"] = None
    return results


@contextlib.contextmanager
def _stop_on_cancel(namespace: dict, gp):
    """In a server call whose client has gone, the program's model is told to stop (Gurobi stops at its
    next interrupt point, and again at each later optimize); outside a server call nothing watches."""
    from vantel import _calls

    event = _calls.cancel_event()
    if event is None:
        yield
        return
    _calls.check_cancelled()
    done = threading.Event()

    def watch():
        while not done.wait(0.05):
            model = namespace.get("model") if event.is_set() else None
            if isinstance(model, gp.Model):
                try:
                    model.terminate()
                except gp.GurobiError:
                    pass  # disposed of or not yet built

    watcher = threading.Thread(target=watch, name="vantel gurobi cancel", daemon=True)
    watcher.start()
    try:
        yield
    finally:
        done.set()
        watcher.join()
    _calls.check_cancelled()


def run_gurobi_program(program: str, check=None) -> dict:
    """Run `program` in a fresh namespace and return ``results_container['gurobi_output']``.

    `check`, when given, is called as check(namespace, results) after the
    run and its results are returned (the solution check of vantel.solve).
    """
    gp = _gurobipy()
    results_container: dict = {}
    namespace = {"__name__": "__vantel_program__", "results_container": results_container}
    try:
        code = compile(program, _PROGRAM_FILE, "exec")
    except (RecursionError, SyntaxError) as exc:
        # Python's compiler nests one level per level of the program's
        # expressions (its parser has a limit of 200 parentheses).
        from vantel.wrenfold import SemanticError

        raise SemanticError(
            f"The Gurobi program of this model is too deeply nested for Python to compile ({type(exc).__name__}: "
            f"{exc}): write deeply nested expressions with fewer levels of parentheses"
        ) from exc
    try:
        with _stop_on_cancel(namespace, gp):
            exec(code, namespace)
    except gp.GurobiError as exc:
        reason = _LICENCE_ERRORS.get(getattr(exc, "errno", None))
        if reason is not None:
            raise GurobiUnavailableError(f"Gurobi cannot solve this model: {reason} ({exc}).") from exc
        if "nan" in str(exc).lower() or "inf" in str(exc).lower():
            from vantel.wrenfold import SemanticError

            raise SemanticError("A coefficient or bound of the model is not a finite number (NaN or infinity): "
                                f"check the data or rescale the model ({exc})") from exc
        raise
    except (KeyError, IndexError, TypeError, ValueError, ZeroDivisionError) as exc:
        if not _failed_reading_data(exc, program):
            raise
        # The program reads the data as the model states them: a failed read
        # is an entry the data lack or a value of another shape.
        from vantel.wrenfold import SemanticError

        raise SemanticError(
            f"The Gurobi program failed while building the model ({type(exc).__name__}: {exc}): "
            "the model reads data that are missing or not of the declared shape"
        ) from exc
    results = results_container.get("gurobi_output")
    if results is None:
        raise RuntimeError("The generated Gurobi program left no results under 'gurobi_output'")
    results = _normalise(results)
    return check(namespace, results) if check is not None else results
