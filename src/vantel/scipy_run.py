"""Solves a built problem with SciPy's linprog (HiGHS), as the generated program does.

``solve_built(generator, problem)`` gives the results dictionary that the
program text of the same generator would leave in
``results_container['scipy_output']``, without writing or running that text:
the same solver call on the same numbers (the problem's arrays), the same
status words, objective in the model's sense with its constant, solution by
column name, statistics, messages and printed progress lines.
"""
from __future__ import annotations

import logging
import sys
import time

__all__ = ["solve_built", "solve_problem", "checked", "outcome_without_solver", "program_rows", "STATUS_WORDS"]

STATUS_WORDS = {0: "OPTIMAL", 1: "ITERATION_LIMIT", 2: "INFEASIBLE", 3: "UNBOUNDED"}


def _csr_rows(problem, which, nrows):
    """The first `nrows` rows of A_eq or A_ub as a csr_matrix, or None without rows."""
    from scipy.sparse import csr_matrix

    if nrows == 0:
        return None
    indptr, indices, data = problem.csr(which)
    if nrows < len(indptr) - 1:
        end = int(indptr[nrows])
        indptr, indices, data = indptr[: nrows + 1], indices[:end], data[:end]
    return csr_matrix((data, indices, indptr), shape=(nrows, problem.num_vars))


def _rhs(problem, which, nrows):
    b = problem.held("b_eq" if which == "eq" else "b_ub")
    return b[:nrows]


def solve_problem(problem, *, eq_rows=None, ub_rows=None):
    """The results dictionary of the program's solve section for `problem`.

    `eq_rows`/`ub_rows` limit the rows passed to the solver to the first ones
    (the rows the program holds; the problem record may carry more), all rows
    by default. Solver trouble becomes data as in the program: a status word,
    the solver's message and no objective; an exception becomes "ERROR".
    """
    return _solve(problem, eq_rows, ub_rows)[0]


def _linprog(problem, A_ub, b_ub, A_eq, b_eq, bounds, integrality, mip):
    import warnings

    from scipy.optimize import OptimizeWarning, linprog

    from vantel.tarnwick import highs_options

    from vantel.tarnwick import highs_retries

    kwargs = {"integrality": integrality} if mip else {}
    options = {"disp": True, **highs_options(mip)}

    def run(options):
        return linprog(problem.held("c"), A_ub=A_ub, b_ub=b_ub if len(b_ub) else None, A_eq=A_eq,
                       b_eq=b_eq if len(b_eq) else None, bounds=bounds, method="highs", **kwargs, options=options)

    with warnings.catch_warnings():
        # HiGHS's MIP tolerance is an option linprog passes on as it stands, with a warning.
        warnings.simplefilter("ignore", OptimizeWarning)
        res = run(options)
        if mip:
            # HiGHS's MIP search at times stops on an internal error: again with one setting changed.
            for retry in highs_retries():
                if res.status != 4:
                    break
                res = run({**options, **retry})
    return res


def _polished(problem, res, A_ub, b_ub, A_eq, b_eq, bounds, integrality):
    """The integer columns at their rounded values and the continuous part solved again."""
    import numpy as np

    lower, upper = (np.array(side, dtype=float) for side in problem.bound_arrays())
    marked = np.asarray(integrality) != 0
    rounded = np.round(res.x[marked])
    lower[marked] = rounded
    upper[marked] = rounded
    fixed = np.column_stack((lower, upper))
    polished = _linprog(problem, A_ub, b_ub, A_eq, b_eq, fixed, integrality, False)
    if polished.status == 0:
        return polished
    res.status, res.success = 4, False
    res.message = "The solver's point does not hold once its integer columns are rounded: " + polished.message
    return res


def _solve(problem, eq_rows, ub_rows):
    """(results, the solver's point or None), as solve_problem."""
    import numpy as np

    m_eq = len(problem.held("b_eq")) if eq_rows is None else eq_rows
    m_ub = len(problem.held("b_ub")) if ub_rows is None else ub_rows
    integrality = problem.held("integrality")
    results = {}
    x = None
    try:
        start_time = time.time()
        b_eq = _rhs(problem, "eq", m_eq)
        b_ub = _rhs(problem, "ub", m_ub)
        print(f"Vantel/SciPy-HiGHS: variables={problem.num_vars}, equalities={len(b_eq)}, "
              f"inequalities={len(b_ub)}, integrality={int(np.count_nonzero(integrality))}")
        mip = bool(np.any(integrality))
        A_ub, A_eq = _csr_rows(problem, "ub", m_ub), _csr_rows(problem, "eq", m_eq)
        bounds = problem.held("bounds")
        res = _linprog(problem, A_ub, b_ub, A_eq, b_eq, bounds, integrality, mip)
        if res.status == 0 and mip and getattr(problem, "polish", False):
            res = _polished(problem, res, A_ub, b_ub, A_eq, b_eq, bounds, integrality)
        end_time = time.time()
        print(f"Vantel/SciPy-HiGHS: status={res.status}, success={res.success}, "
              f"iterations={getattr(res, 'nit', None)}, time={end_time - start_time:.3f}s")
        status_str = STATUS_WORDS.get(res.status, "ERROR")
        if res.success and res.status == 0:
            print("Optimal solution found:")
            x = res.x
            var_names = problem.var_names
            solution = dict(zip(var_names, x))
            _print_nonzero(var_names, x)
            objective_value = res.fun
            if problem.sense == "maximize":
                objective_value = -objective_value
            objective_value += problem.objective_offset
            print(f"Objective value: {objective_value}")
            results["solution"] = solution
            results["objective_value"] = objective_value
            results["status"] = status_str
            results["stats"] = {
                "status": res.status,
                "message": res.message,
                "nit": res.nit,
                "crossover_nit": getattr(res, "crossover_nit", None),
                "time": end_time - start_time,
            }
        else:
            print("Optimization failed: " + res.message)
            results["status"] = status_str
            results["message"] = res.message
            results["objective_value"] = None
    except Exception as e:
        results["status"] = "ERROR"
        results["message"] = str(e)
        results["objective_value"] = None
    return results, x


def checked(generator, results, x, *, rows_built=True):
    """`results` after reading the solver's point x against the model.

    An OPTIMAL whose point breaks a constraint, a bound or integrality, or
    whose objective is not the point's, becomes "ERROR" with a message naming
    what fails; the point stays in the results for inspection.
    """
    if results.get("status") != "OPTIMAL" or x is None:
        return results
    found = generator._check_point(x, results.get("objective_value"), rows_built)
    if found is None:
        return results
    what, lineno, amount = found
    where = f" (line {lineno})" if lineno is not None else ""
    message = (f"The solver reported an optimum, but its point breaks {what}{where} by {amount:.3g}; "
               "it is not reported as optimal. Tighter bounds or better-scaled data usually help.")
    logging.getLogger("vantel").warning("%s", message)
    results["status"] = "ERROR"
    results["message"] = message
    results["objective_value"] = None
    return results


def _print_nonzero(var_names, x):
    """The program's "name: value" line for every value above 1e-8 in size, in one write."""
    import numpy as np

    idx = np.flatnonzero(np.abs(x) > 1e-8)
    if not len(idx):
        return
    # A float64 prints as the float it holds (shortest round-trip text), so
    # Python floats give the program's lines, much faster than NumPy scalars.
    values = x[idx].tolist()
    lines = [f"{var_names[i]}: {v}" for i, v in zip(idx.tolist(), values)]
    sys.stdout.write("\n".join(lines) + "\n")


def outcome_without_solver(generator, problem):
    """The results of a problem without columns (decided without a solver), else None."""
    if problem.num_vars:
        return None
    feasible, constant = generator._no_columns_outcome(problem)
    if feasible:
        return {"status": "OPTIMAL", "objective_value": constant, "solution": {}}
    return {"status": "INFEASIBLE", "objective_value": None, "solution": {}}


def program_rows(generator):
    """(equality rows, "<=" rows) that the generator's program holds: the rows the solver gets."""
    rows = getattr(generator, "_program_rows", None)
    return tuple(rows) if rows is not None else (None, None)


def solve_built(generator, problem, *, check=True):
    """The results dictionary of `generator`'s program, from the problem its build_problem() returned,
    with the solver's point checked against the model (check=False: exactly the program's results)."""
    done = outcome_without_solver(generator, problem)
    if done is not None:
        return done
    eq_rows, ub_rows = program_rows(generator)
    results, x = _solve(problem, eq_rows, ub_rows)
    return checked(generator, results, x) if check else results
