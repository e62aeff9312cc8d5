"""The problem record of a model and the check of a point against it, for either back end.

A record holds what checking a point needs: the columns (declared variables
first), the rows, bounds, integrality, the logical constraints as the model
states them and the objective, with its ``checker``. The SciPy back end gets
its record from its own build (``SciPyCSCCodeGenerator.build_problem()``);
a back end that writes its own program gets one from ``record_of``, the same
lowering without a SciPy program: no SciPy generator is made.
"""
from __future__ import annotations

__all__ = ["record_of", "check", "checker_of", "not_held", "not_optimal"]


def record_of(ast, data):
    """The problem record of the model `ast` with its `data` (a LinearProblem), for checking a
    point of another solver: its ``checker`` reads one value per declared variable's column
    (``checker.column_of(name, key)`` finds them). Conditional rows keep no big-M, so a model
    the SciPy build refuses for want of one still has a record. Not for solving."""
    from vantel.tarnwick import ProblemRecordBuilder

    return ProblemRecordBuilder(ast, data).build()


def check(problem, point, objective=None):
    """What the point breaks of the model `problem` was built from, as (what, line or None,
    by how much), or None when it holds: bounds, integrality, every constraint with its own
    meaning, and the objective recomputed when the solver's `objective` is given. A function
    of the problem record alone (its ``checker``), for either back end's point."""
    checker = checker_of(problem)
    # A flat array is read natively (doubles as they lie); anything else as its list.
    values = point.tolist() if hasattr(point, "tolist") and getattr(point, "ndim", 1) != 1 else point
    return checker.check(values, objective)


def checker_of(problem):
    """The problem's ``checker``; ValueError for a problem made by hand, which has none."""
    if problem.checker is None:
        raise ValueError("This problem carries no check: only a problem a generator built has one")
    return problem.checker


def _broken(found):
    """What the check found broken, as a message says it: what, its line, by how much."""
    what, lineno, amount = found
    where = f" (line {lineno})" if lineno is not None else ""
    # A logical constraint fails as a whole (amount 0): no "by 0".
    by = f" by {amount:.3g}" if amount else ""
    return f"{what}{where}{by}"


def not_held(results, found, who):
    """`results` of a solve stopped at a limit once the check found (what, line or
    None, by how much) broken at the best point `who` found: the point moves
    from `best_solution` to `rejected_solution`, for inspection only, without
    its objective and gap, and the message says why; the status stays the
    limit's. Unchanged when nothing was found."""
    if found is None:
        return results
    said = (results.get("message") or "").rstrip()
    note = (f"{who}'s best point breaks {_broken(found)}; it is not reported as the best point found "
            "(it is kept under rejected_solution).")
    results["message"] = f"{said} {note}" if said else note
    results["rejected_solution"] = results.pop("best_solution")
    results.pop("best_objective", None)
    results.pop("gap", None)
    return results


def not_optimal(results, found, who, error):
    """`results` once the check found (what, line or None, by how much) broken
    at the point `who` reported as optimal: the status word `error` with a
    message naming it, no objective and no `solution` (only an optimum has
    one); the point is kept for inspection under `rejected_solution`.
    Unchanged when nothing was found. Both back ends report a failed check with it."""
    if found is None:
        return results
    # Said once, by the results: not also to the log (which, unconfigured, writes to stderr).
    message = (f"{who} reported an optimum, but its point breaks {_broken(found)}; "
               "it is not reported as optimal. Tighter bounds or better-scaled data usually help.")
    results["status"] = error
    results["message"] = message
    results["objective_value"] = None
    if "solution" in results:
        results["rejected_solution"] = results.pop("solution")
    return results
