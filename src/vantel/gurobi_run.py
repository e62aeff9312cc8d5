"""Run a generated gurobipy program and return its results dictionary.

gurobipy is needed only here, when a Gurobi program runs: ``import vantel``
and the SciPy back end work without it.
"""

from __future__ import annotations

__all__ = ["GurobiUnavailableError", "run_gurobi_program"]

# Gurobi error codes that mean the licence does not allow the solve.
_LICENCE_ERRORS = {10009: "no valid Gurobi licence was found", 10010: "the model is too large for the Gurobi licence"}
# Solver status codes without a word of their own in the results (see GRB.Status).
_STATUS_WORDS = {7: "ITERATION_LIMIT"}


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
        word = _STATUS_WORDS.get(int(code)) if code.isdigit() else None
        results["status"] = word or "ERROR"
        results.setdefault("message", f"Gurobi ended with status {code}")
    results.setdefault("objective_value", None)
    return results


def run_gurobi_program(program: str) -> dict:
    """Run `program` in a fresh namespace and return ``results_container['gurobi_output']``."""
    gp = _gurobipy()
    results_container: dict = {}
    namespace = {"__name__": "__vantel_program__", "results_container": results_container}
    try:
        code = compile(program, "<vantel gurobi program>", "exec")
    except (RecursionError, SyntaxError) as exc:
        # Python's compiler nests one level per operand of a written-out sum;
        # some thousands of operands pass its limit.
        from vantel.wrenfold import SemanticError

        raise SemanticError(
            f"The Gurobi program of this model is too deeply nested for Python to compile ({type(exc).__name__}: "
            f"{exc}): write a long written-out sum as a sum over a range, e.g. sum(i in 1..n) x[i]"
        ) from exc
    try:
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
    return _normalise(results)
