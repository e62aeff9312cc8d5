"""Solves a built problem with SciPy's HiGHS, as the generated program does.

``solve_built(generator, problem)`` gives the results dictionary that the
program text of the same generator would leave in
``results_container['scipy_output']``, without writing or running that text:
the same solver, options and numbers (the problem's arrays), the same status
words, objective in the model's sense with its constant, solution by column
name, statistics, messages and printed lines. The words, the lines and the
sign rule come from the table the program text is rendered from
(``vantel.tarnwick.solve_table()``); everything else the solve needs travels
with the problem (``program_rows``, ``no_columns_outcome``, ``polish``).

Two roads reach HiGHS, and give the same results:

- ``"highs"``: the HiGHS build inside SciPy, through the binding that
  ``linprog`` itself drives (``scipy.optimize._highspy``), handed exactly the
  model and options ``linprog(method="highs")`` would hand it, in one
  ``passModel`` of the problem's arrays; the solution is read as arrays.
- ``"linprog"``: ``scipy.optimize.linprog`` itself, the reference.

By default the first is taken where SciPy has that binding (see
``highs_binding``) and the problem holds only what it takes (finite costs,
coefficients and right-hand sides, rows in column order); anything else goes
to linprog, whose own checks then speak.
"""
from __future__ import annotations

import atexit
import contextlib
import contextvars
import logging
import math
import os
import re
import sys
import threading
import time
import types

from vantel import problem_record as _record
from vantel._scipy_split import SPLIT_RUNS as _REPAIR_RUNS
from vantel.problem_record import check

__all__ = ["solve_built", "solve_problem", "check", "checked", "outcome_without_solver", "highs_binding",
           "status_word", "ROADS", "DIRECT_SCIPY_VERSIONS"]

ROADS = ("highs", "linprog")
#: The SciPy versions whose private HiGHS binding the direct road drives as linprog does.
DIRECT_SCIPY_VERSIONS = "1.15 to 1.18"

_log = logging.getLogger("vantel")
_TABLE = None
_BINDING = None


def _table():
    global _TABLE
    if _TABLE is None:
        from vantel.tarnwick import solve_table

        _TABLE = solve_table()
    return _TABLE


def status_word(status):
    """The results' status word for the solver's numeric status."""
    table = _table()
    return table["status_words"].get(status, table["other_status"])


def _say(key, **fields):
    print(_table()["printed"][key].format(**fields))


class _Binding:
    __slots__ = ("core",)

    def __init__(self, core):
        self.core = core

    def status_message(self, highs_status, highs_message):
        """linprog's (status, message) for a HiGHS model status and its words."""
        return _status_message(self.core, highs_status, highs_message)

    @staticmethod
    def check_result(x, fun, status, slack, con, bounds, tol, message, integrality):
        return _check_result(x, fun, status, slack, con, bounds, tol, message, integrality)


_CORE = "scipy.optimize._highspy._core"


def _highs_core():
    """SciPy's HiGHS binding module. Where scipy.optimize is not imported yet it
    is loaded on its own, without the rest of that package (most of SciPy):
    registered under its own name, so that a later import of scipy.optimize
    takes this very module (a second load would register its types twice)."""
    import importlib.machinery
    import importlib.util
    import os

    if _CORE not in sys.modules and "scipy.optimize" not in sys.modules:
        import scipy

        folder = os.path.join(os.path.dirname(scipy.__file__), "optimize", "_highspy")
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            path = os.path.join(folder, "_core" + suffix)
            if os.path.isfile(path):
                spec = importlib.util.spec_from_file_location(_CORE, path)
                module = importlib.util.module_from_spec(spec)
                sys.modules[_CORE] = module
                try:
                    spec.loader.exec_module(module)
                except BaseException:
                    del sys.modules[_CORE]
                    raise
                return module
    from scipy.optimize._highspy import _core

    return _core


def highs_binding():
    """SciPy's own HiGHS binding, as linprog drives it.

    Raises ImportError naming the SciPy versions the direct road supports
    when this SciPy has no such binding.
    """
    global _BINDING
    if _BINDING is not None:
        return _BINDING
    import scipy

    try:
        _core = _highs_core()
        for name in ("_Highs", "HighsOptions", "HighsStatus", "HighsModelStatus", "MatrixFormat", "ObjSense",
                     "HighsDebugLevel", "simplex_constants", "kHighsInf"):
            getattr(_core, name)
        _core.simplex_constants.SimplexStrategy.kSimplexStrategyDual  # noqa: B018
    except (ImportError, AttributeError) as e:
        raise ImportError(
            f"Solving through HiGHS directly needs SciPy {DIRECT_SCIPY_VERSIONS} (the HiGHS binding that "
            f"linprog drives, scipy.optimize._highspy); SciPy {scipy.__version__} has none that fits. "
            "Solve with road='linprog' or install a supported SciPy.") from e
    _BINDING = _Binding(_core)
    return _BINDING


# linprog's own reading of a HiGHS run, on the direct road without importing
# scipy.optimize: its status numbers and words, and its check of the point it
# returns (the tests hold both to linprog's).
_LINPROG_WORDS = {"kNotset": (4, ""), "kLoadError": (4, ""), "kModelError": (2, ""), "kPresolveError": (4, ""),
                  "kSolveError": (4, ""), "kPostsolveError": (4, ""), "kModelEmpty": (4, ""),
                  "kObjectiveBound": (4, ""), "kObjectiveTarget": (4, ""),
                  "kOptimal": (0, "Optimization terminated successfully. "),
                  "kTimeLimit": (1, "Time limit reached. "), "kIterationLimit": (1, "Iteration limit reached. "),
                  "kInfeasible": (2, "The problem is infeasible. "), "kUnbounded": (3, "The problem is unbounded. "),
                  "kUnboundedOrInfeasible": (4, "The problem is unbounded or infeasible. ")}


def _status_message(core, highs_status, highs_message):
    """linprog's (status, message) for a HiGHS model status and its words."""
    if highs_status is None:
        status, words = 4, "HiGHS did not provide a status code. "
    else:
        status, words = next((v for k, v in _LINPROG_WORDS.items()
                              if getattr(core.HighsModelStatus, k, None) == highs_status),
                             (4, "The HiGHS status code was not recognized. "))
    code = int(highs_status) if highs_status is not None else None
    return status, f"{words}(HiGHS Status {code}: {highs_message})"


def _check_result(x, fun, status, slack, con, bounds, tol, message, integrality):
    """linprog's check of the point it returns: (status, message), an optimum
    outside its rows or bounds by more than 10 sqrt(tol) becoming status 4."""
    import numpy as np

    tol = np.sqrt(tol) * 10
    if x is None:
        if status == 0:
            status = 4
            message = ("The solver did not provide a solution nor did it report a failure. "
                       "Please submit a bug report.")
        return status, message
    if np.isnan(x).any() or np.isnan(fun) or np.isnan(slack).any() or np.isnan(con).any():
        feasible = False
    else:
        if integrality is None:
            integrality = 0
        within = (x >= bounds[:, 0] - tol) & (x <= bounds[:, 1] + tol)
        within |= (integrality > 1) & np.isclose(x, 0, atol=tol)
        feasible = not (not np.all(within) or (status != 3 and (slack < -tol).any())
                        or (status != 3 and (np.abs(con) > tol).any()))
    if status == 0 and not feasible:
        status = 4
        message = ("The solution does not satisfy the constraints within the required tolerance of "
                   f"{tol:.2E}, yet no errors were raised and there is no certificate of infeasibility or "
                   "unboundedness. Check whether the slack and constraint residuals are acceptable; if not, "
                   "consider enabling presolve, adjusting the tolerance option(s), and/or using a different "
                   "method. Please consider submitting a bug report.")
    elif status == 2 and feasible:
        status = 4
        message = "The solution is feasible, but the solver did not report that the solution was optimal. " \
                  "Please try a different method."
    return status, message


class _Result(dict):
    """What linprog returns (its OptimizeResult): a dict read and written by attribute."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value


def _road(road):
    """The binding for the direct road, or None for linprog's."""
    if road not in (None,) + ROADS:
        raise ValueError(f"road must be one of {ROADS} or None, not {road!r}")
    if road == "linprog":
        return None
    if road == "highs":
        return highs_binding()
    try:
        return highs_binding()
    except ImportError as e:
        if not getattr(_road, "told", False):
            _road.told = True
            _log.info("%s Solving with linprog.", e)
        return None


# ------------------------------------------------------------- linprog road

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


def cost_scale(c):
    """The power of ten the objective's costs c (an array) go to HiGHS times, as every road takes it
    (``_gurobi_helpers._vantel_cost_scale``): 1.0, as written, unless the largest lies outside the table's
    cost_least to infinite_bound (the build refused a spread no scale holds)."""
    import numpy as np

    from vantel._gurobi_helpers import _vantel_cost_scale

    c = np.asarray(c, dtype=np.float64)
    sizes = np.abs(c[np.isfinite(c) & (c != 0)])
    table = _table()
    # the rule reads only the least and the largest (the whole list cost 0.25 s at 600,000 costs)
    extremes = [float(sizes.min()), float(sizes.max())] if sizes.size else []
    return _vantel_cost_scale(extremes, table["cost_least"], table["infinite_bound"], table["cost_told"])


class _Linprog:
    """The problem as the program hands it to linprog."""

    def __init__(self, problem, m_eq, m_ub, b_eq, b_ub, integrality, scale=1.0):
        import numpy as np

        self.problem, self.b_eq, self.b_ub, self.integrality = problem, b_eq, b_ub, integrality
        self.A_ub, self.A_eq = _csr_rows(problem, "ub", m_ub), _csr_rows(problem, "eq", m_eq)
        # the costs as HiGHS gets them (`cost_scale`), and their scale
        self.costs, self.scale = np.asarray(problem.held("c"), dtype=np.float64) * scale, scale

    def run(self, bounds, mip, options, sides=None):
        """`sides`: (columns, lower, upper) of rows of their own that bound those columns (`_opened`)."""
        from scipy.optimize import linprog

        kwargs = {"integrality": self.integrality} if mip else {}
        A_ub, b_ub = self.A_ub, self.b_ub
        if sides is not None:
            A_ub, b_ub = _with_side_rows(A_ub, b_ub, len(bounds), sides)

        scale = self.scale
        # HiGHS's "solver" is linprog's method
        options = dict(options)
        method = "highs-ipm" if options.pop("solver", None) == "ipm" else "highs"
        res = linprog(self.costs, A_ub=A_ub, b_ub=b_ub if len(b_ub) else None,
                      A_eq=self.A_eq, b_eq=self.b_eq if len(self.b_eq) else None, bounds=bounds,
                      method=method, **kwargs, options=options)
        if res.fun is not None:
            res.fun = res.fun / scale
        if getattr(res, "mip_dual_bound", None) is not None:
            res.mip_dual_bound = res.mip_dual_bound / scale
        return res


def _with_side_rows(A_ub, b_ub, n, sides):
    """The "<=" rows with a row of its own for each finite side in `sides` (-x <= -lower, x <= upper)."""
    import numpy as np
    from scipy.sparse import csr_matrix, vstack

    columns, lower, upper = sides
    low, up = np.isfinite(lower), np.isfinite(upper)
    cols = np.concatenate((columns[low], columns[up]))
    signs = np.concatenate((np.full(int(low.sum()), -1.0), np.full(int(up.sum()), 1.0)))
    rows = csr_matrix((signs, (np.arange(len(cols)), cols)), shape=(len(cols), n))
    rhs = np.concatenate((np.asarray(b_ub, dtype=np.float64), -lower[low], upper[up]))
    return (rows if A_ub is None else vstack([A_ub, rows]).tocsr()), rhs


# --------------------------------------------------------------- HiGHS road

class _Direct:
    """The problem as linprog(method="highs") hands it to HiGHS: the "<=" rows,
    then the equality rows (lower side -inf, then b_eq; upper side b_ub, then
    b_eq), column-wise, minimised, bounds with an undefined side open."""

    def __init__(self, binding, n, c, lower, upper, csc, lhs, rhs, m_ub, marks, scale=1.0):
        # the costs as HiGHS gets them (`cost_scale`), and their scale
        self.scale = scale
        self.binding, self.n, self.c, self.lower, self.upper = binding, n, c, lower, upper
        self.start, self.index, self.value = csc
        self.lhs, self.rhs, self.m_ub, self.marks = lhs, rhs, m_ub, marks
        # the HiGHS object of the last MIP run that gave a point, or (the child process that holds it,)
        self.held = None

    def __del__(self):
        try:
            self._let_go()
        except Exception:  # noqa: BLE001 - at the interpreter's end the pool may be gone
            pass

    @classmethod
    def of(cls, binding, problem, m_eq, m_ub, b_eq, b_ub, shift=None, scale=1.0):
        """The direct model, or None when the problem holds what only linprog's checks should answer.
        `shift`: the columns' shifts (`_shift`), b_eq and b_ub already moved by them; `scale`: the power
        of ten the costs go to HiGHS times (`cost_scale`)."""
        import numpy as np

        from vantel.tarnwick import _stacked_csc

        n = problem.num_vars
        if n == 0:
            return None
        try:
            c = np.ascontiguousarray(problem.cost_array(), dtype=np.float64)
            lower, upper = problem.bound_arrays()
            marks = problem.integrality_array()
            parts = []
            for which, m in (("ub", m_ub), ("eq", m_eq)):
                indptr, indices, data = problem.csr(which)
                parts.append((np.ascontiguousarray(indptr, dtype=np.int32),
                              np.ascontiguousarray(indices, dtype=np.int32),
                              np.ascontiguousarray(data, dtype=np.float64), m))
        except (ValueError, TypeError, OverflowError):
            return None
        if scale != 1:
            c = c * scale
        b_eq = np.asarray(b_eq, dtype=np.float64)
        b_ub = np.asarray(b_ub, dtype=np.float64)
        if (c.shape != (n,) or len(lower) != n or len(upper) != n or len(marks) not in (0, n)
                or b_eq.shape != (m_eq,) or b_ub.shape != (m_ub,)):
            return None
        if not (np.isfinite(c).all() and np.isfinite(b_eq).all() and np.isfinite(b_ub).all()):
            return None
        csc = _stacked_csc(n, parts)
        if csc is None:
            return None
        # linprog reads an undefined side (None, NaN) as open.
        lower = np.ascontiguousarray(np.where(np.isnan(lower), -np.inf, lower) if np.isnan(lower).any() else lower,
                                     dtype=np.float64)
        upper = np.ascontiguousarray(np.where(np.isnan(upper), np.inf, upper) if np.isnan(upper).any() else upper,
                                     dtype=np.float64)
        if not len(marks):
            marks = np.zeros(n, dtype=np.int32)
        if shift is not None:
            lower, upper = lower - shift, upper - shift
        lhs = np.concatenate((np.full(m_ub, -np.inf), b_eq))
        rhs = np.concatenate((b_ub, b_eq))
        return cls(binding, n, c, lower, upper, csc, lhs, rhs, m_ub, np.ascontiguousarray(marks, dtype=np.int32), scale)

    def _settings(self, options):
        """HiGHS's option values for linprog's `options`, as linprog sets them."""
        core = self.binding.core
        rest = dict(options)
        disp = bool(rest.pop("disp", False))
        presolve = rest.pop("presolve", True)
        settings = {"presolve": "on" if presolve else "off",
                    "highs_debug_level": core.HighsDebugLevel.kHighsDebugLevelNone,
                    "log_to_console": disp, "output_flag": disp}
        primal = rest.pop("primal_feasibility_tolerance", None)
        if primal is not None:
            settings["primal_feasibility_tolerance"] = primal
        settings["simplex_strategy"] = core.simplex_constants.SimplexStrategy.kSimplexStrategyDual
        settings.update(rest)
        return settings

    def _options(self, options):
        core = self.binding.core
        opts = core.HighsOptions()
        for key, value in self._settings(options).items():
            setattr(opts, key, value)
        return opts

    def run(self, lower, upper, mip, options, sides=None):
        """linprog's result (status, message, x, fun, nit, ...) for these column bounds; `sides`:
        (columns, lower, upper) of rows of their own that bound those columns (`_opened`), the
        point then checked against those bounds. The run is in a child process (`vantel._highs_child`),
        where a run that must stop can be ended, unless none can start."""
        import numpy as np

        self._let_go()
        child = self._child()
        if child is not None:
            from vantel._highs_child import ChildGone

            message = ("run", {"model": self._arrays(), "lower": lower, "upper": upper, "mip": mip,
                               "options": options, "sides": sides})
            try:
                res = self._in_child(child, message, bool(options.get("disp")), options.get("time_limit"))
            except ChildGone as exc:
                if exc.started and not exc.crashed:
                    raise
                if exc.started:
                    # HiGHS failed in its process (signal 11 in its presolve, on a whole row with a side of
                    # 2.5e12): its internal error, which the runs after it take up with a setting changed
                    res = {"x": None, "fun": None, "status": self.binding.core.HighsModelStatus.kSolveError,
                           "message": str(exc)}
                else:
                    # No process here can run this package (an embedded interpreter): runs stay in this one.
                    global _APART
                    _APART = False
                    child = None
            else:
                if mip and res["x"] is not None:
                    self.held = (child,)
                else:
                    child.give_back()
        if child is None:
            h = self.binding.core._Highs()
            res = self._run_in(h, lower, upper, mip, options, sides, _Stop(), _watched_run)
            # The model stays with HiGHS for a polish of this point.
            self.held = h if mip and res["x"] is not None else None
        if sides is not None:
            columns, side_lower, side_upper = sides
            lower, upper = lower.copy(), upper.copy()
            lower[columns], upper[columns] = np.maximum(lower[columns], side_lower), np.minimum(upper[columns],
                                                                                               side_upper)
        return self._result(res, lower, upper, mip)

    def _run_in(self, h, lower, upper, mip, options, sides, stop, watched):
        """What a run of `h` read (`_read`): the model and options passed, then `watched(h, stop, limit)`,
        which gives HiGHS's status or None for a run left running."""
        import numpy as np

        core = self.binding.core
        res = {"x": None, "fun": None}
        opts = self._options(options)
        _callbacks(core, h, bool(opts.output_flag), stop)
        passed = self._pass(core, h, lower, upper, mip) if h.passOptions(opts) != core.HighsStatus.kError else None
        if sides is not None and passed not in (None, core.HighsStatus.kError):
            columns, side_lower, side_upper = sides
            k = len(columns)
            passed = h.addRows(k, side_lower, side_upper, k, np.arange(k, dtype=np.int32),
                               np.asarray(columns, dtype=np.int32), np.ones(k))
        if passed is None:
            res.update(status=h.getModelStatus(), message=h.modelStatusToString(h.getModelStatus()))
        elif passed == core.HighsStatus.kError:
            status = core.HighsModelStatus.kModelError
            res.update(status=status, message=h.modelStatusToString(status))
        elif (ran := watched(h, stop, options.get("time_limit"))) is None:
            _stopped_at(res, core, _LEFT_RUNNING, stop.point if mip else None)
        elif ran == core.HighsStatus.kError:
            res.update(status=h.getModelStatus(), message=h.modelStatusToString(h.getModelStatus()))
        else:
            self._read(core, h, mip, res, stop.why == "time")
        return res

    def polish(self, marked, rounded, x, options):
        """The result of the continuous part solved again with the integer
        columns `marked` fixed at `rounded`, in the model HiGHS holds from the
        MIP run: those columns' bounds changed and made continuous, the
        point given as the start; None when HiGHS holds no such model."""
        h, self.held = self.held, None
        if h is None:
            return None
        _, lower, upper = self._fixed(marked, rounded)
        if isinstance(h, tuple):
            child, = h
            res = self._in_child(child, ("polish", {"marked": marked, "rounded": rounded, "x": x,
                                                    "options": options}), False, options.get("time_limit"))
            child.give_back()
        else:
            res = self._polish_in(h, marked, rounded, x, options, _Stop(), _watched_run)
        return None if res is None else self._result(res, lower, upper, False)

    def _polish_in(self, h, marked, rounded, x, options, stop, watched):
        """What the polish's run of `h` read, None where `h` cannot take it."""
        import numpy as np

        core = self.binding.core
        if not hasattr(h, "changeColsBounds") or not hasattr(h, "changeColsIntegrality"):
            return None
        _callbacks(core, h, False, stop)
        cols, lower, upper = self._fixed(marked, rounded)
        k = len(cols)
        start = np.array(x, dtype=np.float64)
        start[cols] = rounded
        res = {"x": None, "fun": None}
        if (h.passOptions(self._options(options)) == core.HighsStatus.kError
                or h.changeColsBounds(k, cols, lower[cols], upper[cols]) == core.HighsStatus.kError
                or h.changeColsIntegrality(k, cols, np.zeros(k, dtype=np.uint8)) == core.HighsStatus.kError):
            return None
        h.setSolution(self.n, np.arange(self.n, dtype=np.int32), start)
        ran = watched(h, stop, options.get("time_limit"))
        if ran is None:
            res.update(status=core.HighsModelStatus.kTimeLimit, message=_LEFT_RUNNING)
        elif ran == core.HighsStatus.kError:
            res.update(status=h.getModelStatus(), message=h.modelStatusToString(h.getModelStatus()))
        else:
            self._read(core, h, False, res, stop.why == "time")
        return res

    def _fixed(self, marked, rounded):
        """The columns `marked`, and the model's bounds with those columns fixed at `rounded`."""
        import numpy as np

        cols = np.flatnonzero(marked).astype(np.int32)
        lower, upper = self.lower.copy(), self.upper.copy()
        lower[cols] = rounded
        upper[cols] = rounded
        return cols, lower, upper

    # --- runs in a child process

    def _let_go(self):
        """The model held for a polish is let go (a child holding it serves others again)."""
        held, self.held = self.held, None
        if isinstance(held, tuple):
            held[0].give_back()

    def _child(self):
        """A child process for this model's runs, None where they run here (no child can start)."""
        if not _runs_apart():
            return None
        from vantel import _highs_child

        return _highs_child.Child.take()

    def _arrays(self):
        return {"n": self.n, "c": self.c, "lower": self.lower, "upper": self.upper,
                "csc": (self.start, self.index, self.value), "lhs": self.lhs, "rhs": self.rhs, "m_ub": self.m_ub,
                "marks": self.marks, "scale": self.scale}

    def _in_child(self, child, message, log, seconds):
        """What the child read of its run (as `_run_in`), the status back in the binding's own terms.
        Ctrl-C, a cancel and the caller's deadline stop it as they stop a run here; a run that does not
        stop `_STOP_GRACE` after it was asked is ended with its process."""
        from vantel import _calls, _highs_child, _work

        core = self.binding.core
        cancel = _calls.cancel_event()
        deadline = _deadline.get()
        until = None if seconds is None or deadline is None else min(time.monotonic() + seconds, deadline)
        why = []

        def stop():
            if cancel is not None and cancel.is_set():
                why.append("cancel")
            elif until is not None and time.monotonic() >= until:
                why.append("time")
            elif _Runner._ending:
                why.append("exit")
            return why[0] if why else None

        _start_meanwhile()
        try:
            res = child.ask(message, log, stop)
        except _highs_child.ChildGone:
            if _Runner._ending:
                raise _work.Stopped("the interpreter is ending") from None
            raise
        # the child's peak is behind it now
        _start_meanwhile(late=True)
        if why and why[0] == "cancel":
            if res is not None:
                child.give_back()
            raise _work.Cancelled("the call was cancelled by its client")
        if why and why[0] == "exit":
            child.end()
            raise _work.Stopped("the interpreter is ending")
        if res is False:
            return None  # the child holds no model to polish
        if res is None:
            return _stopped_at({"x": None, "fun": None}, core, _ENDED if child.started else _ENDED_STARTING,
                               child.point)
        res["status"] = core.HighsModelStatus(res["status"])
        return res

    def _result(self, res, lower, upper, mip):
        """linprog's result of what a run read."""
        import numpy as np

        b = self.binding
        status, message = b.status_message(res.get("status"), res.get("message"))
        x = res["x"]
        slack = con = None
        if x is not None and "row_value" not in res:
            # a point kept from a run ended before it stopped (`_stopped_at`): its rows as HiGHS reads them
            res["row_value"] = _rows(self)[0](x)
        if "row_value" in res:
            residual = self.rhs - res.pop("row_value")[: len(self.rhs)]
            slack, con = residual[: self.m_ub], residual[self.m_ub:]
        bounds = np.column_stack((lower, upper))
        status, message = b.check_result(x, res["fun"], status, slack, con, bounds, 1e-9, message,
                                         self.marks if mip else None)
        fun = res["fun"] if res["fun"] is None else res["fun"] / self.scale
        bound = res.get("mip_dual_bound")
        bound = bound if bound is None else bound / self.scale
        return _Result(x=x, fun=fun, status=status, success=status == 0, message=message,
                       mip_gap=res.get("mip_gap"), mip_dual_bound=bound,
                       nit=res.get("simplex_nit", 0) or res.get("ipm_nit", 0), crossover_nit=res.get("crossover_nit"))

    def _pass(self, core, h, lower, upper, mip):
        """The model into HiGHS in one pass. linprog gives an LP no integrality
        at all, which the one-call passModel cannot say (HiGHS would warn of
        integrality without integers): an LP's rows and columns enter by
        addRows and addCols instead, the columns with all their entries."""
        import numpy as np

        if mip:
            return h.passModel(self.n, len(self.rhs), len(self.value), int(core.MatrixFormat.kColwise),
                               int(core.ObjSense.kMinimize), 0.0, self.c, lower, upper, self.lhs, self.rhs,
                               self.start, self.index, self.value, self.marks)
        m = len(self.rhs)
        status = h.addRows(m, self.lhs, self.rhs, 0, np.zeros(m, dtype=np.int32), np.zeros(0, dtype=np.int32),
                           np.zeros(0))
        if status == core.HighsStatus.kError:
            return status
        return h.addCols(self.n, self.c, lower, upper, len(self.value), self.start[:-1], self.index, self.value)

    @staticmethod
    def _read(core, h, mip, res, timed_out=False):
        """What linprog's wrapper reads after a run: no point unless the status allows one. `timed_out`:
        the run was interrupted at the caller's deadline, which reads as HiGHS's own time limit."""
        import numpy as np

        status = h.getModelStatus()
        if timed_out and status == core.HighsModelStatus.kInterrupt:
            status = core.HighsModelStatus.kTimeLimit
        info = h.getInfo()
        limits = (core.HighsModelStatus.kTimeLimit, core.HighsModelStatus.kIterationLimit,
                  core.HighsModelStatus.kSolutionLimit)
        mip_fail = status not in (core.HighsModelStatus.kOptimal,) + limits or (
            status in limits and info.objective_function_value == core.kHighsInf)
        if (mip and mip_fail) or (not mip and status != core.HighsModelStatus.kOptimal):
            res.update(status=status,
                       message=f"model_status is {h.modelStatusToString(status)}; primal_status is "
                               f"{h.solutionStatusToString(info.primal_solution_status)}",
                       simplex_nit=info.simplex_iteration_count, ipm_nit=info.ipm_iteration_count,
                       crossover_nit=info.crossover_iteration_count)
            return
        solution = h.getSolution()
        res.update(status=status, message=h.modelStatusToString(status), x=np.array(solution.col_value),
                   row_value=solution.row_value, fun=info.objective_function_value,
                   mip_gap=info.mip_gap if mip else None, mip_dual_bound=info.mip_dual_bound if mip else None,
                   simplex_nit=info.simplex_iteration_count, ipm_nit=info.ipm_iteration_count,
                   crossover_nit=info.crossover_iteration_count)


# The kinds of callback a run may have started (known once one has).
_CALLBACK_KINDS: list = []


def _callbacks(core, h, log, stop):
    """The one callback a HiGHS object holds: its log written through
    sys.stdout (a caller's redirection sees it) when `log`, and its interrupt
    points asking whether the run is to stop (`stop`: Ctrl-C, a server call's
    cancel, the caller's deadline; see `_watched_run`). Where the binding
    lacks callbacks, the log goes as HiGHS writes it and the run stops only
    at its own time limit."""
    try:
        cb = core.cb
        logging_kind = cb.HighsCallbackType.kCallbackLogging
        interrupts = (cb.kCallbackSimplexInterrupt, cb.kCallbackIpmInterrupt, cb.kCallbackMipInterrupt)
    except AttributeError:
        return
    improving = getattr(cb, "kCallbackMipImprovingSolution", None)  # a binding without it keeps no point
    logging_id, improving_id = int(logging_kind), None if improving is None else int(improving)
    asked = stop.asked
    stop.log = log

    # Runs in HiGHS's thread: it reads nothing of the caller's context, only `stop`.
    def callback(kind, message, data_out, data_in, user_data):
        if int(kind) == logging_id:
            # a run left to stop on its own writes nothing more into a caller's output
            if log and not asked.is_set():
                sys.stdout.write(message)
        elif int(kind) == improving_id:
            stop.found(data_out)
        elif asked.is_set():
            data_in.user_interrupt = True

    if h.setCallback(callback, None) == core.HighsStatus.kError:
        return
    kinds = interrupts if improving is None else (*interrupts, improving)
    if not _CALLBACK_KINDS:
        _CALLBACK_KINDS.extend((logging_kind, *kinds))
    if log:
        h.startCallback(logging_kind)
    for kind in kinds:
        h.startCallback(kind)


class _Stop:
    """Why a HiGHS run is to stop: set by the thread that waits for it, read at the run's interrupt points;
    `log`: whether the run's log is written; `point`: the best point the MIP search has found (what a run
    read of it: x, fun, mip_dual_bound, mip_gap), kept for a run that is left or ended before it stops."""
    __slots__ = ("asked", "why", "log", "point")

    def __init__(self):
        self.asked = threading.Event()
        self.why = None
        self.log = False
        self.point = None

    def ask(self, why):
        if self.why is None:
            self.why = why
        self.asked.set()

    def found(self, data_out):
        import numpy as np

        self.point = {"x": np.array(data_out.mip_solution, dtype=np.float64),
                      "fun": data_out.objective_function_value, "mip_dual_bound": data_out.mip_dual_bound,
                      "mip_gap": data_out.mip_gap}


def _stopped_at(res, core, message, point):
    """`res` as a run stopped at the time limit reads, with `message` and the best `point` found (what
    `_Stop.point` holds), if any."""
    res.update(status=core.HighsModelStatus.kTimeLimit, message=message)
    if point is not None:
        res.update(point, message=f"{message}; the best point it had found is kept")
    return res


# How often the waiting thread looks at the deadline and the cancel; how long a run asked to stop is waited
# for before it is left to stop at its next interrupt point (some phases of HiGHS, its presolve and its
# symmetry detection among them, look at neither its clock nor its callback for many seconds).
_POLL = 0.05
_STOP_GRACE = 0.5
_LEFT_RUNNING = ("the time limit passed in a phase of HiGHS that looks at neither its clock nor its interrupt: the "
                 "run was left to end at its next interrupt point")
_ENDED = ("the time limit passed in a phase of HiGHS that looks at neither its clock nor its interrupt: the run "
          "was ended with its process")
_ENDED_STARTING = "the time limit passed while HiGHS's process was still starting: it was ended before HiGHS ran"
# Runs of HiGHS go to a child process (`_Direct._child`) wherever one can start: a phase without interrupt
# points can last seconds even on a small MIP (symmetry detection on 6,000 columns: 3 s), and only a run in a
# process of its own can be ended there. False once a child could not start (an embedded interpreter).
_APART = os.name == "posix"


def _runs_apart():
    # A frozen application's executable is the application itself, not a Python that runs the child's code.
    return _APART and not getattr(sys, "frozen", False)


def warm_child():
    """A child for this solve's runs starts loading now, unless one is idle (see `_highs_child.Child.warm`)."""
    if _runs_apart():
        from vantel import _highs_child

        _highs_child.Child.warm()


def _quietly(work):
    """`work()` in a thread of its own, whose errors its own caller meets again later (the check's record:
    the check raises what its write raised)."""
    try:
        work()
    except BaseException:  # noqa: BLE001
        pass


def _start_meanwhile(late=False):
    """The work the caller left to do while HiGHS runs (`_meanwhile`), each in a thread of its own; `late`:
    the work that holds memory, started once a child process has answered rather than beside its peak."""
    meanwhile = _meanwhile.get()
    todo = None if meanwhile is None else meanwhile[2 if late else 0]
    while todo:
        # not a daemon: a daemon thread that comes back to the interpreter as it ends is ended
        # inside C++ code, which aborts the process
        worker = threading.Thread(target=_quietly, args=(todo.pop(),), name="vantel meanwhile")
        worker.start()
        meanwhile[1].append(worker)


def _watched_run(h, stop, seconds):
    """HiGHS's status of h.run(), run in a thread of its own while the calling thread waits and watches: a
    Ctrl-C (KeyboardInterrupt in the waiting thread), a server call's cancel (vantel._work.Cancelled) and,
    where the caller has a deadline, `seconds` from now (the run's time limit) ask the run to stop at its next
    interrupt point. A run that is not done `_STOP_GRACE` after it was asked is left to end there on its
    own: the exception is raised then all the same, and a run past its time gives None. The thread holds
    only HiGHS's object, none of the caller's."""
    from vantel import _calls, _work

    cancel = _calls.cancel_event()
    # `seconds` was what was left before the model went into HiGHS, which takes a while for a large one: the
    # caller's deadline itself holds too
    deadline = _deadline.get()
    until = None if seconds is None or deadline is None else min(time.monotonic() + seconds, deadline)
    job = _Job(h, stop)
    try:
        with _native_out(stop.log):
            _Runner.take().start(job)
            _start_meanwhile()
            _start_meanwhile(late=True)
            while not job.done.wait(_POLL):
                if cancel is not None and cancel.is_set():
                    stop.ask("cancel")
                elif until is not None and time.monotonic() >= until:
                    stop.ask("time")
                else:
                    continue
                job.done.wait(_STOP_GRACE)
                break
    except BaseException:
        # Ctrl-C (or another exception raised in this thread while it waits): the run stops at its next
        # interrupt point, and the exception goes on now
        stop.ask("interrupt")
        raise
    if stop.why == "cancel":
        raise _work.Cancelled("the call was cancelled by its client")
    if stop.why == "exit":
        raise _work.Stopped("the interpreter is ending")
    if not job.done.is_set():
        return None
    if job.error is not None:
        raise job.error
    return job.status


# A line HiGHS prints to C's stdout whatever its log settings (its MIP solver, where a run is stopped while
# it checks a new point: "HighsMipSolverData::transformNewIntegerFeasibleSolution tmpSolver.run();").
_HIGHS_PRINTED = re.compile(rb"Highs\w*::\w+ [^\n]*;\r?\n")


class _NativeOut:
    """While runs of HiGHS are waited for, the process's standard output (descriptor 1) passes through a pipe:
    what HiGHS prints there itself goes where its log goes (sys.stdout, a caller's redirection, when the run
    logs; nowhere otherwise), the rest on to the descriptor as it comes."""
    lock = threading.Lock()
    users = 0
    logging = 0
    saved = None  # descriptor 1 as it was
    reader = None  # the thread that passes the pipe on

    @classmethod
    def enter(cls, log, mine):
        with cls.lock:
            cls.users += 1
            cls.logging += bool(log)
            mine["in"] = True
            if cls.users > 1:
                return
            try:
                _c_flush()
                sys.stdout.flush()
            except Exception:  # noqa: BLE001 - a stream that cannot flush keeps what it holds
                pass
            try:
                saved = os.dup(1)
            except OSError:
                return  # no descriptor 1: nothing reaches it either
            try:
                read_end, write_end = os.pipe()
            except OSError:
                os.close(saved)
                return
            try:
                # the reader's own copy of the output: it may outlive the wait (a child process started
                # meanwhile holds the pipe open)
                cls.reader = threading.Thread(target=cls._pass_on, args=(read_end, os.dup(saved)),
                                              name="vantel HiGHS output", daemon=True)
                cls.reader.start()
                cls.saved = saved
                os.dup2(write_end, 1)
            except BaseException:
                os.close(write_end)  # the reader sees the pipe's end
                cls.reader, cls.saved = None, None
                os.close(saved)
                raise
            os.close(write_end)

    @classmethod
    def leave(cls, log, mine):
        if not mine.get("in"):
            return
        with cls.lock:
            cls.users -= 1
            if cls.users:
                cls.logging -= bool(log)
                return
            saved, reader, cls.saved, cls.reader = cls.saved, cls.reader, None, None
            try:
                if saved is not None:
                    try:
                        _c_flush()
                    finally:
                        os.dup2(saved, 1)  # the pipe's last writer goes: the reader sees its end
                        os.close(saved)
                    # what it still holds goes where it goes (the log of this run too) before the count drops
                    reader.join(_READER_GRACE)
            finally:
                cls.logging = 0

    @classmethod
    def _pass_on(cls, read_end, to):
        held = b""
        try:
            while True:
                chunk = os.read(read_end, 65536)
                if not chunk:
                    break
                held += chunk
                cut = held.rfind(b"\n") + 1
                # a last piece that may still become a line of HiGHS's waits for its end
                if not held[cut:].startswith(b"Highs"[:len(held) - cut]) or len(held) - cut > 4096:
                    cut = len(held)
                cls._write(held[:cut], to)
                held = held[cut:]
            cls._write(held, to)
        finally:
            os.close(read_end)
            os.close(to)

    @classmethod
    def _write(cls, data, to):
        if not data:
            return
        for said in _HIGHS_PRINTED.findall(data):
            if cls.logging:
                try:
                    sys.stdout.write(said.decode("utf-8", "replace"))
                except Exception:  # noqa: BLE001 - a caller's stream that fails loses a line of HiGHS's log
                    pass
        data = _HIGHS_PRINTED.sub(b"", data)
        while data:
            try:
                data = data[os.write(to, data):]
            except OSError:
                return  # a closed output takes nothing more


def _c_flush():
    """C's own output buffers written out (HiGHS prints through them)."""
    import ctypes

    ctypes.CDLL(None).fflush(None)


# How long the end of a wait gives the reader to pass on what the pipe still holds (the pipe ends at once
# unless a child process started meanwhile holds it open).
_READER_GRACE = 1.0


@contextlib.contextmanager
def _native_out(log):
    """The output passed through `_NativeOut` inside the block; a Ctrl-C waits while the descriptor changes
    hands (it would leave it to a pipe nobody reads)."""
    if os.name != "posix":
        yield
        return
    from vantel import _work

    mine = {}
    try:
        with _work.uninterrupted():
            _NativeOut.enter(log, mine)
        yield
    finally:
        with _work.uninterrupted():
            _NativeOut.leave(log, mine)


class _Job:
    """One h.run() for a runner: its status or error once `done`; `stop` asks it to end."""
    __slots__ = ("h", "stop", "done", "status", "error")

    def __init__(self, h, stop):
        self.h, self.stop, self.done, self.status, self.error = h, stop, threading.Event(), None, None

    def run(self):
        try:
            self.status = self.h.run()
        except BaseException as exc:  # noqa: BLE001 - handed to the waiting thread
            self.error = exc
        finally:
            self.h = None  # HiGHS's object goes with the last of its callers
            with _Runner._lock:
                _Runner._running.discard(self)
            self.done.set()


# A runner idle this long ends, and HiGHS's threads with it: a burst of runs at once leaves no pool behind
# it, and runs in quick succession still share one.
_RUNNER_IDLE = 5.0


class _Runner:
    """A thread that runs HiGHS's runs one after another. HiGHS starts its pool of threads once per thread
    that calls its run: a runner that is kept saves starting one per run. A runner is taken by one run at a
    time; one whose run was left running comes back once that run ends. Runners left idle end after
    _RUNNER_IDLE seconds."""
    _idle: list = []
    _running: set = set()
    _ending = False  # the interpreter is ending: no run starts
    _lock = threading.Lock()

    def __init__(self):
        import queue

        self.jobs = queue.SimpleQueue()
        threading.Thread(target=self._serve, name="vantel HiGHS runs", daemon=True).start()

    @classmethod
    def take(cls):
        with cls._lock:
            if cls._idle:
                return cls._idle.pop()
        return cls()

    def start(self, job):
        from vantel import _work

        with self._lock:
            if _Runner._ending:
                raise _work.Stopped("the interpreter is ending")
            self._running.add(job)
        self.jobs.put(job)

    def _serve(self):
        import queue

        while True:
            try:
                job = self.jobs.get(timeout=_RUNNER_IDLE)
            except queue.Empty:
                with self._lock:
                    # Not taken meanwhile (a run given to it is in its queue).
                    if self in self._idle and self.jobs.empty():
                        self._idle.remove(self)
                        break
                continue
            job.run()
            del job
            with self._lock:
                self._idle.append(self)
        # HiGHS's threads of this thread end with it.


# How long the interpreter's end waits for the runs it asked to stop before it leaves them.
_EXIT_GRACE = 1.0


def _end_runs():
    """At the interpreter's end, every run of HiGHS still going (one left to end on its own, one of a thread
    the interpreter does not wait for: a server call's) is asked to stop and waited for, `_EXIT_GRACE` at
    most: some phases of HiGHS look at no interrupt point for tens of seconds, and a process must not stay
    alive that long after its script has ended (a Ctrl-C). A run still going then is left where it stands:
    where the script ended by an exception (Ctrl-C among them) the process ends at once with the status the
    interpreter would give; otherwise the run no longer calls into Python and its objects are kept, so that
    the interpreter ends without it (HiGHS's frames cannot be unwound by a thread that the ending
    interpreter would stop, nor its object freed under it). Ctrl-C meanwhile ends the process at once."""
    try:
        left = _left_running(_EXIT_GRACE)
        if not left:
            return
        # the exception that ended a script (an interactive session keeps the last one it showed)
        ended = None if hasattr(sys, "ps1") else getattr(sys, "last_exc", None) or getattr(sys, "last_value", None)
        if isinstance(ended, BaseException):
            _exit_now(ended)
        for job in left:
            _abandon(job)
        # a run that was in its callback when it was left is let out of it
        time.sleep(0.05)
    except KeyboardInterrupt as exc:
        _exit_now(exc)


def _left_running(within):
    """The runs of HiGHS still going (one left to end on its own, one of a call's thread) once each was asked
    to stop and waited for, `within` seconds at most; none starts from now on."""
    with _Runner._lock:
        _Runner._ending = True
        running = list(_Runner._running)
    if "vantel._highs_child" in sys.modules:
        # a run in a child process ends with it at once
        sys.modules["vantel._highs_child"].end_all()
    for job in running:
        job.stop.ask("exit")
    until = time.monotonic() + within
    for job in running:
        job.done.wait(max(0.0, until - time.monotonic()))
    return [job for job in running if not job.done.is_set()]


def runs_ended(within):
    """Whether every run of HiGHS still going ends within `within` seconds, each asked to stop: a server whose
    client has gone asks before the interpreter ends, which a run that returns later would abort."""
    return not _left_running(within)


def _exit_now(ended):
    """Ends the process now, its standard streams flushed, as an uncaught `ended` would end it."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:  # noqa: BLE001 - nothing more can be said on the way out
            pass
    if isinstance(ended, KeyboardInterrupt):
        # as the interpreter ends after an uncaught Ctrl-C: by the signal, for the shell to see
        try:
            import signal

            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGINT)
        except Exception:  # noqa: BLE001 - no signal here: the status the shell reads for one
            pass
        os._exit(130)
    os._exit(1)


def _abandon(job):
    """A run left running as the interpreter ends: its callbacks stop (a thread that asks for the ending
    interpreter is ended where it stands) and it keeps its objects for good."""
    import ctypes

    h = job.h
    if h is not None:
        for kind in _CALLBACK_KINDS:
            try:
                h.stopCallback(kind)
            except Exception:  # noqa: BLE001 - a binding without it has none started either
                pass
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(job))
    if h is not None:
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(h))


def _forget_runners():
    # A child process made by fork has none of its parent's threads.
    _Runner._idle = []
    _Runner._running = set()
    _Runner._lock = threading.Lock()


def _serve(message, stop, state):
    """In a child process (`vantel._highs_child`): the run or polish `message` asks for, answered as
    `_Direct._run_in` reads it, the status as a number. `state` keeps the model of the last MIP run that
    gave a point, for its polish."""
    import numpy as np

    kind, spec = message
    binding = highs_binding()
    core = binding.core

    def watched(h, stop, seconds):
        return h.run()

    if kind == "run":
        state.clear()
        m = spec["model"]
        model = _Direct(binding, m["n"], m["c"], m["lower"], m["upper"], m["csc"], m["lhs"], m["rhs"], m["m_ub"],
                        m["marks"], m["scale"])
        h = core._Highs()
        res = model._run_in(h, spec["lower"], spec["upper"], spec["mip"], spec["options"], spec["sides"], stop,
                            watched)
        if spec["mip"] and res["x"] is not None:
            state.update(model=model, h=h)
    else:
        model, h = state.pop("model", None), state.pop("h", None)
        if h is None:
            return False
        res = model._polish_in(h, spec["marked"], spec["rounded"], spec["x"], spec["options"], stop, watched)
        if res is None:
            return False
    res["status"] = int(res["status"])
    if res.get("row_value") is not None:
        res["row_value"] = np.asarray(res["row_value"], dtype=np.float64)
    return res


atexit.register(_end_runs)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_runners)


# -------------------------------------------------------------- the solve

def solve_problem(problem, *, eq_rows=None, ub_rows=None, road=None):
    """The results dictionary of the program's solve section for `problem`.

    `eq_rows`/`ub_rows` limit the rows passed to the solver to the first ones;
    by default the rows the problem's program holds (``program_rows``), all
    rows when it names none. `road` is "highs", "linprog" or None (see the
    module). Solver trouble becomes data as in the program: a status word,
    the solver's message and no objective; an exception becomes "ERROR".
    """
    return _solve(problem, eq_rows, ub_rows, road)[0]


def _run(model, bounds, integrality, mip, options):
    """One run. A MIP whose integer columns have a bound past what HiGHS's search holds
    (`_opened`) is solved with those sides open first; that answer stands when it
    decides the model as given (infeasible, or optimal at a point inside those bounds),
    else the model is solved as given."""
    from vantel import _calls, _work

    if _calls.cancelled():  # each run (retries, polish) starts only for a caller who still waits
        raise _work.Cancelled("the call was cancelled by its client")
    if mip:
        opened, far, sides = _opened(model, bounds, integrality)
        if opened is not None:
            res = _run_with(model, opened, mip, options)
            if res.status == 2 or (res.status == 0 and res.x is not None and _inside(res.x, far)):
                return res
            # Those sides as the columns' bounds stall its search as well: rows of their own instead.
            return _run_with(model, opened, mip, options, sides)
    return _run_with(model, bounds, mip, options)


def _inside(x, far):
    """Whether the point keeps the opened columns `far` within HiGHS's whole bounds (and so their own)."""
    import numpy as np

    return bool(np.all(np.abs(np.asarray(x, dtype=np.float64)[far]) < _table()["highs_whole"]))


def _run_with(model, bounds, mip, options, sides=None):
    spent = _spent.get()
    if _out_of_time():
        if spent is not None and not spent["runs"]:
            raise _NoTimeLeft
        # The caller's time is spent: no further run starts (a retry, a confirmation, a part of a split).
        return _Result(x=None, fun=None, status=1, success=False, nit=0, crossover_nit=None, mip_gap=None,
                       mip_dual_bound=None, message="Time limit reached. (No time was left for this run of HiGHS.)")
    left = _time_left()
    if left is not None:
        # the caller's limit bounds the whole solve: each run has what the runs before it left
        options = {**options, "time_limit": left}
    started = time.monotonic()
    try:
        if isinstance(model, _Direct):
            lower, upper = bounds
            return model.run(lower, upper, mip, options, sides=sides)
        return model.run(bounds if bounds is not None else model.problem.held("bounds"), mip, options, sides=sides)
    finally:
        if spent is not None:
            spent["runs"] += 1
            spent["highs"] += time.monotonic() - started


def _opened(model, bounds, integrality):
    """(bounds as `_run` takes them with every integer column's finite side of the
    table's highs_whole or more in size open, the columns opened, those sides as
    (columns, lower, upper) with the others open), or (None, None, None): HiGHS's
    search keeps an integer column's bounds as 32-bit whole numbers, and a domain
    near 2**31 can stall it past its time limit (see the table)."""
    import numpy as np

    marks = np.asarray(integrality) != 0
    if not marks.any():
        return None, None, None
    lower, upper = _bound_sides(getattr(model, "problem", None), model, bounds)
    with np.errstate(invalid="ignore"):
        whole = _table()["highs_whole"]
        far_lo = marks & np.isfinite(lower) & (np.abs(lower) >= whole)
        far_up = marks & np.isfinite(upper) & (np.abs(upper) >= whole)
    far = far_lo | far_up
    if not far.any():
        return None, None, None
    columns = np.flatnonzero(far)
    sides = (columns, np.where(far_lo, lower, -np.inf)[columns], np.where(far_up, upper, np.inf)[columns])
    lower[far_lo] = -np.inf
    upper[far_up] = np.inf
    return ((lower, upper) if isinstance(model, _Direct) else np.column_stack((lower, upper))), far, sides


def _widest(model, problem, bounds, integrality):
    """The largest finite bound of an integer column as HiGHS gets it (0 without one)."""
    import numpy as np

    marks = np.asarray(integrality) != 0
    sides = np.concatenate([side[marks] for side in _bound_sides(problem, model, bounds)])
    sides = np.abs(sides[np.isfinite(sides)])
    return float(sides.max()) if len(sides) else 0.0


# A caller's bound on the solver's time in seconds (vantel.solve's time_limit), over the table's
# limit of a MIP: set for the duration of one solve, and bounding all of it (every run: retries,
# polish, split runs), from the moment the solve starts (`_deadline`).
time_limit = contextvars.ContextVar("time_limit", default=None)
_deadline = contextvars.ContextVar("deadline", default=None)
# What a run is given once the caller's time is spent: HiGHS then stops at its first check.
_NO_TIME = 1e-3
# Where the time of a solve with a deadline went: {"start", "solver" (when the solve reached the solver),
# "runs", "highs" (seconds in HiGHS's runs)}; None without a deadline.
_spent = contextvars.ContextVar("spent", default=None)
# Work done beside the first run of HiGHS, each in a thread of its own (work that lets go of the interpreter, or
# that is short beside the run, done while the caller only waits for a child process):
# ([work not started], [threads started]); the solve waits for the threads before it returns.
_meanwhile = contextvars.ContextVar("meanwhile", default=None)
# What a polish of the point HiGHS found may take past the deadline: the point found in time is kept.
_KEEP = 1.0


class _NoTimeLeft(BaseException):
    """The caller's deadline passed before the first run of HiGHS started."""


@contextlib.contextmanager
def _kept():
    """The runs inside the block (a polish of a point found in time) may go on `_KEEP` seconds past the
    caller's deadline: they make that point whole, and the point stays the answer."""
    deadline = _deadline.get()
    if deadline is None:
        yield
        return
    token = _deadline.set(max(deadline, time.monotonic() + _KEEP))
    try:
        yield
    finally:
        _deadline.reset(token)


def _time_left():
    """Seconds left of the caller's limit in this solve, None without one."""
    deadline = _deadline.get()
    if deadline is None:
        return None
    return max(deadline - time.monotonic(), _NO_TIME)


def _out_of_time():
    deadline = _deadline.get()
    return deadline is not None and time.monotonic() >= deadline


def _options(mip):
    """The table's HiGHS options for a run, with the caller's time limit where one is set."""
    from vantel.tarnwick import highs_options

    options = highs_options(mip)
    limit = time_limit.get()
    if limit is not None:
        options["time_limit"] = limit
    left = _time_left()
    if left is not None:
        options["time_limit"] = left
    return options


def _solver_run(model, bounds, integrality, mip, log=True, confirm_infeasible=False, presolve=True, widest=0.0,
                confirm_optimal=False):
    """linprog's result of a run; `widest`: the largest finite bound of an
    integer column (`_widest`), past the table's wide_integer HiGHS's
    internal error is reported and not tried again; `confirm_optimal`: a
    MIP's optimum found with presolve is compared with a run without it
    (`_vantel_presolve_kept`)."""
    import warnings

    import numpy as np

    from vantel.tarnwick import highs_retries

    started = time.monotonic()
    options = {"disp": log, **_options(mip)}
    if mip and not presolve:
        options["presolve"] = False
    if mip and confirm_optimal:
        bounds = _whole_bounds(model, bounds, integrality, options["primal_feasibility_tolerance"])
    wide = _table()["wide_integer"]
    with warnings.catch_warnings():
        if not isinstance(model, _Direct):
            from scipy.optimize import OptimizeWarning

            # HiGHS's MIP tolerance is an option linprog passes on as it stands, with a warning.
            warnings.simplefilter("ignore", OptimizeWarning)
        res = _run(model, bounds, integrality, mip, options)

        def retried(res, options):
            # HiGHS's MIP search at times stops on an internal error: again with one setting changed (not
            # the presolve a confirmation runs without).
            for retry in highs_retries() if widest <= wide else ():
                if res.status != 4 or _out_of_time():
                    break
                if "presolve" in retry and "presolve" in options:
                    continue
                res = _run(model, bounds, integrality, mip, {**options, **retry})
            return res

        if mip:
            res = retried(res, options)
            if res.status == 4 and widest > wide:
                res.message = _table()["wide_message"].format(size=widest, wide=wide) + res.message
            from vantel._scipy_presolve import _vantel_gap_at, _vantel_lost

            # the gap of the objective as written where its constant is the stricter (HiGHS's presolve called
            # a plan 61 below the optimum optimal beside costs of 2e11 that the constant cancels)
            gap = _vantel_gap_at((options["mip_rel_gap"], options["mip_abs_gap"]), res.fun,
                                 getattr(model, "offset", 0.0))
            if res.status == 0 and (confirm_optimal or _vantel_lost(res, gap)):
                # A row spread past what presolve holds, or a point past HiGHS's own bound: the run with
                # presolve the other way, where it is better and holds (without presolve, as a large big-M
                # has it, HiGHS too has called a worse point optimal).
                from vantel._scipy_presolve import _vantel_presolve_kept

                other_options = {**options, "presolve": not options.get("presolve", True)}
                if gap[0] == 0.0:
                    # searched to the gap of the objective as written, as the point it is compared with is held
                    other_options.update(mip_rel_gap=0.0, mip_abs_gap=gap[1])
                other = retried(_run(model, bounds, integrality, mip, other_options), other_options)
                activity, row_lower, row_upper = _rows(model)
                lower, upper = _bound_sides(getattr(model, "problem", None), model, bounds)
                res = _vantel_presolve_kept(res, other, activity, row_lower, row_upper,
                                            np.column_stack((lower, upper)), integrality, gap,
                                            options["primal_feasibility_tolerance"])
            from vantel._scipy_presolve import _vantel_gap_held

            # the gap of the objective as written, its constant counted (the model's `offset`)
            res = _vantel_gap_held(res, options, getattr(model, "offset", 0.0),
                                   lambda again: retried(_run(model, bounds, integrality, mip, again), again), started,
                                   model.scale)
        else:
            # HiGHS's internal error on a linear program: once more with presolve the other way, then by its
            # interior point method (as the programs' _vantel_lp)
            # (a retry the time limit leaves no room for is that limit's answer, not the error)
            for again in ({"presolve": not options.get("presolve", True)}, {"solver": "ipm"}):
                if res.status != 4:
                    break
                other = _run(model, bounds, integrality, mip, {**options, **again})
                if other.status != 4:
                    res = other
        if res.status == 2 and (mip or confirm_infeasible):
            # An integer model's infeasible answer (or one over rows this large) is confirmed with presolve
            # the other way, whose answer stands: a point, or the limit that stopped it. A run stopped on
            # HiGHS's internal error says nothing of a point: the infeasible answer stands.
            other = {**options, "presolve": not options.get("presolve", True)}
            confirmed = _run(model, bounds, integrality, mip, other)
            if confirmed.status != 4:
                res = confirmed
            twin = _divided(model) if res.status == 2 and mip else None
            if twin is not None:
                # and an integer model's once more over its rows divided (`_divided`), where a point stands
                # that holds the rows as given
                from vantel._scipy_presolve import _vantel_confirmed, _vantel_holds

                activity, row_lower, row_upper = _rows(model)
                sides = np.column_stack(_bound_sides(getattr(model, "problem", None), model, bounds))
                divided = _run(twin, bounds, integrality, mip, other)
                res = _vantel_confirmed(res, divided, lambda x: _vantel_holds(
                    x, activity, row_lower, row_upper, sides, integrality, options["primal_feasibility_tolerance"]))
        if res.status == 4 and _table()["undecided"] in str(res.message):
            res = _told_apart(model, bounds, integrality, mip, options, res)
    return res


def _divided(model):
    """A copy of `model` whose rows are divided as `_vantel_divisors` says (its point is the model's), or
    None where no row is."""
    import copy

    import numpy as np
    from scipy.sparse import csc_matrix

    from vantel._scipy_presolve import _vantel_divided, _vantel_divisors

    twin = copy.copy(model)
    if isinstance(model, _Direct):
        twin.held = None  # the HiGHS model held for a polish stays the model's
        rows = np.asarray(model.index)
        with np.errstate(invalid="ignore"):
            sides = np.fmax(np.where(np.isfinite(model.lhs), np.abs(model.lhs), 0.0),
                            np.where(np.isfinite(model.rhs), np.abs(model.rhs), 0.0))
        by = _vantel_divisors(csc_matrix((model.value, rows, model.start), shape=(len(model.rhs), model.n)), sides)
        if not (by != 1.0).any():
            return None
        twin.value = np.ascontiguousarray(model.value / by[rows])
        twin.lhs, twin.rhs = model.lhs / by, model.rhs / by
        return twin
    twin.A_ub, twin.b_ub = _vantel_divided(model.A_ub, model.b_ub)
    twin.A_eq, twin.b_eq = _vantel_divided(model.A_eq, model.b_eq)
    return None if twin.A_ub is model.A_ub and twin.A_eq is model.A_eq else twin


def _told_apart(model, bounds, integrality, mip, options, res):
    """`res`, HiGHS's "infeasible or unbounded", told apart by a run with every cost 0: a point there makes the
    model unbounded (HiGHS found a ray along which its costs improve without limit; over integers too, its
    numbers being rational), none infeasible. Any other answer leaves `res`."""
    import numpy as np

    costs = "c" if isinstance(model, _Direct) else "costs"
    kept = getattr(model, costs)
    setattr(model, costs, np.zeros_like(kept))
    try:
        zero = _run(model, bounds, integrality, mip, options)
    finally:
        setattr(model, costs, kept)
    if zero.status == 0:
        return _Result(x=None, fun=None, status=3, success=False, nit=zero.nit, crossover_nit=None, mip_gap=None,
                       mip_dual_bound=None, message=_table()["told_unbounded"])
    return zero if zero.status == 2 else res


def _whole_bounds(model, bounds, integrality, tol):
    """`bounds` (as `_run` takes them) with the integer columns' bounds a row spread 1e7 wide implies
    (vantel._scipy_whole._vantel_whole_bounds), as the generated programs narrow them."""
    import numpy as np
    from scipy.sparse import csc_matrix

    from vantel._scipy_whole import _vantel_whole_bounds

    lower, upper = _bound_sides(getattr(model, "problem", None), model, bounds)
    if isinstance(model, _Direct):
        A = csc_matrix((np.asarray(model.value, dtype=np.float64), np.asarray(model.index),
                        np.asarray(model.start)), shape=(len(model.rhs), model.n))
        parts = [(A, np.asarray(model.lhs, dtype=np.float64), np.asarray(model.rhs, dtype=np.float64))]
    else:
        parts = [(matrix, None if not equal else np.asarray(b, dtype=np.float64), np.asarray(b, dtype=np.float64))
                 for matrix, b, equal in ((model.A_ub, model.b_ub, False), (model.A_eq, model.b_eq, True))
                 if matrix is not None]
    narrowed = _vantel_whole_bounds(parts, lower, upper, integrality, tol)
    if narrowed[0] is lower and narrowed[1] is upper:
        return bounds
    return narrowed if isinstance(model, _Direct) else np.column_stack(narrowed)


def _stands(model, problem, bounds, res, integrality):
    """Whether the MIP's point needs no polish, as the program decides it: the
    search proved it optimal (gap 0), it is whole on the integer columns and
    within the table's polish_exact of every row and bound it was solved with
    (of a row, within half a unit at most)."""
    import numpy as np

    if getattr(res, "mip_gap", None) != 0 or res.x is None:
        return False
    x = np.asarray(res.x, dtype=np.float64)
    marks = np.asarray(integrality) != 0
    if not np.array_equal(x[marks], np.round(x[marks])):
        return False
    exact = _table()["polish_exact"]

    def within(excess, side, cap=np.inf):
        return bool(np.all(excess <= np.minimum(exact * np.maximum(1.0, np.abs(side)), cap)))

    lower, upper = _bound_sides(problem, model, bounds)
    # an undefined side is open, as linprog reads it
    lower, upper = np.where(np.isnan(lower), -np.inf, lower), np.where(np.isnan(upper), np.inf, upper)
    activity, row_lower, row_upper = _rows(model)
    act = activity(x)
    sides = ((act - row_upper, row_upper), (row_lower - act, row_lower))
    # a row is held within half a unit at most: a whole row's values are a unit apart
    if not (all(within(excess, side, 0.5) for excess, side in sides)
            and within(lower - x, lower) and within(x - upper, upper)):
        return False
    # that hair on a continuous column moves the objective by its cost: within the absolute gap at most
    costs = model.c if isinstance(model, _Direct) else model.costs
    from vantel.tarnwick import highs_options

    gap = highs_options(True).get("mip_abs_gap", 1e-6)
    return bool(np.all(np.abs(costs[~marks]) * exact * np.maximum(1.0, np.abs(x[~marks])) <= gap))


def _rows(model):
    """(activity(x), lower, upper): every row of a run's model, lower <= activity(x) <= upper
    (an open side infinite)."""
    import numpy as np

    if isinstance(model, _Direct):
        # the rows as HiGHS holds them, column-wise: lhs <= A x <= rhs
        def activity(x):
            return np.bincount(model.index, weights=model.value * np.repeat(np.asarray(x, dtype=np.float64),
                                                                            np.diff(model.start)),
                               minlength=len(model.rhs))

        return activity, np.asarray(model.lhs, dtype=np.float64), np.asarray(model.rhs, dtype=np.float64)
    parts = [(matrix, np.asarray(b, dtype=np.float64), equal)
             for matrix, b, equal in ((model.A_ub, model.b_ub, False), (model.A_eq, model.b_eq, True))
             if matrix is not None]

    def activity(x):
        x = np.asarray(x, dtype=np.float64)
        return np.concatenate([matrix @ x for matrix, _, _ in parts] + [np.zeros(0)])

    lower = np.concatenate([b if equal else np.full(len(b), -np.inf) for _, b, equal in parts] + [np.zeros(0)])
    upper = np.concatenate([b for _, b, _ in parts] + [np.zeros(0)])
    return activity, lower, upper


def _whole(res, integrality):
    """(integer columns, their values in the point rounded)."""
    import numpy as np

    marked = np.asarray(integrality) != 0
    return marked, np.round(np.asarray(res.x, dtype=np.float64)[marked])


def _bound_sides(problem, model, bounds):
    """Copies of the column bounds of a run (`bounds` as `_run` takes them, None: the model's own)
    as two float arrays."""
    import numpy as np

    if isinstance(model, _Direct):
        sides = bounds if bounds is not None else (model.lower, model.upper)
    elif bounds is not None:
        sides = (bounds[:, 0], bounds[:, 1])
    else:
        sides = problem.bound_arrays()
    return tuple(np.array(side, dtype=np.float64) for side in sides)


def _polish_run(problem, model, bounds, res, integrality, whole=None):
    """The result of the continuous part solved again with the integer columns
    at their rounded values: on the HiGHS road in the model HiGHS holds from the
    MIP run, else in a model of its own. `bounds` as the MIP run had them."""
    import numpy as np

    marked, rounded = whole if whole is not None else _whole(res, integrality)
    polished = None
    with _kept():
        if isinstance(model, _Direct):
            polished = model.polish(marked, rounded, res.x, {"disp": False, **_options(False)})
        # Without an optimum there (HiGHS has ended "Unknown" in the MIP's model, its start beside costs 1e9
        # apart, where a model of its own solves), in a model of its own.
        if polished is None or polished.status not in (0, 1):
            lower, upper = _bound_sides(problem, model, bounds)
            lower[marked] = rounded
            upper[marked] = rounded
            fixed = (lower, upper) if isinstance(model, _Direct) else np.column_stack((lower, upper))
            polished = _solver_run(model, fixed, integrality, False, log=False)
    if polished.x is not None:
        # HiGHS holds a bound within its tolerance of a scaled row: the point within the bounds
        lower, upper = _bound_sides(problem, model, bounds)
        polished.x = np.clip(np.asarray(polished.x, dtype=np.float64), np.where(np.isnan(lower), -np.inf, lower),
                             np.where(np.isnan(upper), np.inf, upper))
    return polished


def _polished(problem, model, bounds, res, integrality, whole=None):
    """The point polished (`_polish_run`); when the rounded point breaks a row,
    or holds it only at a cost past the gap, the MIP solved again split at the
    column that let it hold (`_repaired`), as `_vantel_settled` decides."""
    from vantel._scipy_presolve import _vantel_gap_at
    from vantel._scipy_split import _vantel_settled
    from vantel.tarnwick import highs_options

    polished = _polish_run(problem, model, bounds, res, integrality, whole)
    # One line for the polish, not a second full log.
    print(f"Polish: integer columns fixed at their rounded values, continuous part solved again: {polished.message}")
    if polished.status == 1 and _out_of_time():
        # Not done within what it may take past the deadline: the point HiGHS found in time stands as found,
        # its integer columns rounded, and is checked as any point is.
        return res
    options = highs_options(True)
    gap = _vantel_gap_at((options["mip_rel_gap"], options["mip_abs_gap"]), res.fun, getattr(model, "offset", 0.0))
    settled = _vantel_settled(res, polished, gap, lambda: _repaired(problem, model, bounds, res, integrality))
    if settled is not None:
        return settled
    if _out_of_time():
        res.status, res.success, res.x, res.fun = 1, False, None, None
        res.message = "Time limit reached. (The time ran out while the search's point was polished.)"
        return res
    res.status, res.success = 4, False
    res.message = "The solver's point does not hold once its integer columns are rounded: " + polished.message
    if problem.confirm_optimal:
        res.message += _table()["spread_unheld"]
    return res




def _column_weights(problem, model):
    """Per column, the largest |coefficient| of its rows and cost (at least 1):
    how far a hair off a whole value moves a row."""
    import numpy as np

    if isinstance(model, _Direct):
        weight = np.zeros(model.n)
        np.maximum.at(weight, np.repeat(np.arange(model.n), np.diff(model.start)), np.abs(model.value))
        cost = model.c
    else:
        weight = np.zeros(problem.num_vars)
        for matrix in (model.A_ub, model.A_eq):
            if matrix is not None and matrix.nnz:
                weight = np.maximum(weight, abs(matrix).max(axis=0).toarray().ravel())
        cost = problem.held("c")
    return np.maximum(np.maximum(weight, np.abs(np.asarray(cost, dtype=np.float64))), 1.0)


def _repaired(problem, model, bounds, res, integrality):
    """The MIP solved again when its point fails once rounded, or None: the
    split search of vantel._scipy_split over this run's model, within
    _REPAIR_RUNS MIP runs."""
    import numpy as np

    from vantel._scipy_presolve import _vantel_gap_at
    from vantel._scipy_split import _vantel_split_search
    from vantel.tarnwick import highs_options

    marked = np.asarray(integrality) != 0
    lower, upper = _bound_sides(problem, model, bounds)
    options = highs_options(True)
    gap = _vantel_gap_at((options.get("mip_rel_gap", 1e-4), options.get("mip_abs_gap", 1e-6)), res.fun,
                         getattr(model, "offset", 0.0))

    def sides(lo, up):
        return (lo, up) if isinstance(model, _Direct) else np.column_stack((lo, up))

    def mip_part(lo, up):
        if _out_of_time():
            # the caller's deadline passed: no further part is solved, the failure stands
            return types.SimpleNamespace(status=1, nit=0, x=None, fun=None,
                                         message="Time limit reached. (The time ran out while the MIP was split.)")
        part_bounds = sides(lo, up)
        # each part's optimum confirmed as the whole MIP's is (HiGHS's presolve has called a worse point of a
        # part optimal)
        return _solver_run(model, part_bounds, integrality, True, log=False,
                           confirm_infeasible=problem.confirm_infeasible, presolve=problem.presolve,
                           widest=_widest(model, problem, part_bounds, integrality),
                           confirm_optimal=problem.confirm_optimal)

    def polish_part(lo, up, found):
        return _polish_run(problem, model, sides(lo, up), found, integrality)

    return _vantel_split_search(res, lower, upper, marked, _column_weights(problem, model), gap, mip_part,
                                polish_part, _REPAIR_RUNS)


def outcome_without_solver(problem):
    """The results of a problem decided when it was built, else None: one without
    columns, or one that a declared domain holding no value makes infeasible.
    They have the shape of a solved model's: a message when infeasible, statistics when optimal."""
    if problem.num_vars and problem.empty_domain is not None:
        return {"status": status_word(2), "message": problem.empty_domain, "objective_value": None}
    if problem.num_vars or problem.no_columns_outcome is None:
        return None
    feasible, constant = problem.no_columns_outcome
    table = _table()
    if feasible:
        stats = {"status": 0, "message": table["no_columns_decided"], "nit": 0, "crossover_nit": None,
                 "time": 0.0, "MIPGap": None}
        return {"status": status_word(0), "objective_value": float(constant) + 0.0, "solution": {}, "stats": stats}
    return {"status": status_word(2), "message": table["no_columns_infeasible"], "objective_value": None}


def _shift(problem, m_eq, m_ub):
    """(shift, b_eq moved, b_ub moved) for the columns handed to HiGHS shifted
    to start at zero, as the program shifts them: integer columns whose bounds
    are whole and both at least the table's shift_from from zero on one side;
    None when there is none."""
    import numpy as np

    marks = np.asarray(problem.integrality_array()) != 0
    if not marks.any():
        return None
    lower, upper = (np.asarray(side, dtype=np.float64) for side in problem.bound_arrays())
    with np.errstate(invalid="ignore"):
        far = (marks & np.isfinite(lower) & np.isfinite(upper) & (lower == np.round(lower))
               & (upper == np.round(upper)) & (lower * upper > 0)
               & (np.minimum(np.abs(lower), np.abs(upper)) >= _table()["shift_from"]))
    if not far.any():
        return None
    shift = np.where(far, lower, 0.0)
    # the largest size a column takes on the shifted box
    with np.errstate(invalid="ignore"):
        widest = np.maximum(np.abs(lower - shift), np.abs(upper - shift))
    moved = []
    # sides no double holds, spelled (whole numbers past 1e20, fractions as "p/q"), by row: moved from that number
    spelled = getattr(problem, "spelled_sides", None) or ({}, {})
    for which, m, as_spelled in (("eq", m_eq, spelled[0]), ("ub", m_ub, spelled[1])):
        b = np.array(problem.held("b_" + which)[:m], dtype=np.float64)
        matrix = _csr_rows(problem, which, m)
        if matrix is not None:
            # each side moved exactly, then rounded once: the rows keep the model's numbers
            # (a `<=` side rounded up, so the rounding cuts no point the row holds)
            for i in np.flatnonzero(abs(matrix) @ np.abs(shift)):
                start, end = matrix.indptr[i], matrix.indptr[i + 1]
                cols = matrix.indices[start:end]
                side = _exact_less(as_spelled.get(int(i), b[i]), matrix.data[start:end], shift[cols], written=True,
                                   up=which == "ub")
                b[i] = _held_side(side, float(np.sum(np.abs(matrix.data[start:end]) * widest[cols])))
        moved.append(b)
    return shift, moved[0], moved[1]


def _held_side(side, reach):
    """A side the shift moved to the table's infinite_bound or past is none to
    HiGHS (one below it, a bound it refuses as a model error: 1000000*x over x
    near 2**53); where the row's terms on the shifted box reach less than half
    of infinite_side, the row holds at no point of the box (or at every one),
    and that side, the largest HiGHS reads as finite, keeps the answer."""
    table = _table()
    if abs(side) >= table["infinite_bound"] and reach < table["infinite_side"] / 2:
        return math.copysign(table["infinite_side"], side)
    return side


def _exact_less(v, a, s, written=False, up=False):
    """v - a . s computed exactly, rounded once to a double; `written`: v and a
    are a row of the model, read as the decimals they are written with (0.1 as
    1/10: a side moved by 0.1 * 137438953472 is moved by 13743895347.2, not by
    7.6e-7 more, which the row's double passes by more than the solver's
    tolerance once it is shifted). A decimal without a fraction is the
    double's own whole number: past 2**53 its shortest spelling is another
    one (1.3743895347400006e+17 spells ...060 for the double ...064, the
    side of a big-M row, which that reading moved past the model's point).
    `up`: rounded up, not to nearest (a `<=` side: at 2**31 the nearest double
    can lie 1e-7 inside the row, which a coefficient of 0.1 makes 1e-6 of an
    integer column, past what HiGHS holds it whole to)."""
    from fractions import Fraction

    def read(x):
        if isinstance(x, (int, str)):
            return Fraction(x)  # a side no double holds, spelled (problem.spelled_sides)
        held = Fraction(float(x))
        if not written:
            return held
        decimal = Fraction(repr(float(x)))
        return decimal if decimal.denominator != 1 else held

    exact = read(v) - sum((read(x) * Fraction(float(y)) for x, y in zip(a, s)), Fraction(0))
    held = float(exact)
    return math.nextafter(held, math.inf) if up and Fraction(held) < exact else held


def unheld_whole(x, shift, integrality, names):
    """Why the point cannot be reported, where an integer column's value shifted back is a whole number past
    2**53 that no double holds (it would come back as another number); else None. The SciPy programs carry it."""
    for j, s in enumerate(shift):
        if s and integrality[j]:
            exact = int(s) + round(float(x[j]))
            if float(exact) != exact:
                return (f"The optimum sets {names[j]} to the whole number {exact}, which no double holds (past "
                        "2**53): it cannot be reported exactly. Bound the variables below 2**53 or rescale them.")
    return None


def _shifted_back(problem, res, shift, costs):
    """The result's point and objective in the model's columns (see `_shift`), its integer columns whole (the
    solver holds them within its tolerance; the check reads them rounded). `costs`: the objective's, as the
    model states them."""
    import numpy as np

    if res.x is not None and any(problem.integrality):
        res.x = np.asarray(res.x, dtype=np.float64).copy()
        whole = np.asarray(problem.integrality, dtype=bool)
        res.x[whole] = np.round(res.x[whole])
    if shift is not None and res.x is not None:
        unheld = unheld_whole(res.x, shift, problem.integrality, problem.var_names)
        if unheld:
            res.status, res.success, res.x, res.fun, res.message = 4, False, None, None, unheld
            return res
        res.x = np.asarray(res.x, dtype=np.float64) + shift
        cols = np.flatnonzero(shift)
        moved = -_exact_less(-res.fun, np.asarray(costs, dtype=np.float64)[cols], shift[cols])
        # the bound the search proved moves with the objective
        if getattr(res, "mip_dual_bound", None) is not None:
            res.mip_dual_bound = res.mip_dual_bound + (moved - res.fun)
        res.fun = moved
    return res


def _objective(problem, fun, x=None):
    """The model's objective: at the point x, the sum of the costs as written (each the
    decimal it is written as, or the exact value the build kept: ``exact_costs``) times
    the point, exactly, with the sign rule and the constant, rounded once; else from the
    solver's minimum of c, the sign rule, then the constant."""
    negate = problem.sense == _table()["negated_sense"]
    if x is not None:
        import numpy as np

        from vantel.tarnwick import objective_value

        c = np.ascontiguousarray(problem.held("c"), dtype=np.float64)
        return objective_value(c, np.ascontiguousarray(x, dtype=np.float64), getattr(problem, "exact_costs", None),
                               float(problem.objective_offset), negate)
    if negate:
        fun = -fun
    return fun + problem.objective_offset


def _solve(problem, eq_rows, ub_rows, road=None):
    """(results, the solver's point or None), as solve_problem; the caller's time limit from here on."""
    from vantel import _work

    limit = time_limit.get()
    now = time.monotonic()
    at = None if limit is None else now + limit
    # A caller's deadline for the whole solve (vantel.solve's, which the build counts against) holds too.
    whole = _work.deadline_at()
    if whole is not None:
        at = whole if at is None else min(at, whole)
    if at is None:
        return _solve_within(problem, eq_rows, ub_rows, road)
    # counted from the call of vantel.solve where its limit holds, else from here
    start = whole - limit if whole is not None and limit is not None and whole == at else now
    spent = {"start": start, "solver": now, "runs": 0, "highs": 0.0}
    token, spent_token = _deadline.set(at), _spent.set(spent)
    try:
        results, x = _solve_within(problem, eq_rows, ub_rows, road)
    except _NoTimeLeft:
        results, x = {"status": _table()["time_limit"]["word"], "objective_value": None,
                      "message": f"The time limit ({at - start:g} s) passed before the solver started: no point. "
                                 "Give a larger time_limit, or make the model smaller."}, None
    finally:
        _deadline.reset(token)
        _spent.reset(spent_token)
    if results.get("status") == _table()["time_limit"]["word"]:
        results["message"] = _where_the_time_went(results.get("message") or "", spent, at)
    return results, x


def _where_the_time_went(message, spent, at):
    """A time limit's message with what took the time: the model's read and build, HiGHS's runs, the rest."""
    built = spent["solver"] - spent["start"]
    runs = spent["runs"]
    rest = max(time.monotonic() - spent["start"] - built - spent["highs"], 0.0)
    highs = (f"{runs} run{'s' if runs != 1 else ''} of HiGHS {spent['highs']:.2f} s" if runs
             else "HiGHS did not start")
    return (f"{message.rstrip()} Of the time limit ({at - spent['start']:g} s), the model's read and build took "
            f"{built:.2f} s, {highs}, the rest (the arrays for HiGHS, a polish, the check) {rest:.2f} s.")


def _solve_within(problem, eq_rows, ub_rows, road):
    done = outcome_without_solver(problem)
    if done is not None:
        return done, None
    checker = getattr(problem, "checker", None)
    # the check's record written down while HiGHS runs (a no-op for the check when it comes), and the
    # columns' names an optimum is reported under (a tenth of a second a million columns)
    meanwhile = ([checker.prepare] if hasattr(checker, "prepare") else [], [], [lambda: problem.var_names])
    token = _meanwhile.set(meanwhile)
    try:
        return _solve_within_runs(problem, eq_rows, ub_rows, road)
    finally:
        _meanwhile.reset(token)
        # nothing of this solve runs on once it returns (a run stopped early returns before the record is
        # written; the work is short)
        for worker in meanwhile[1]:
            worker.join()


def _solve_within_runs(problem, eq_rows, ub_rows, road):
    import numpy as np

    binding = _road(road)
    program_eq, program_ub = problem.program_rows or (None, None)
    eq_rows = program_eq if eq_rows is None else eq_rows
    ub_rows = program_ub if ub_rows is None else ub_rows
    m_eq = len(problem.held("b_eq")) if eq_rows is None else eq_rows
    m_ub = len(problem.held("b_ub")) if ub_rows is None else ub_rows
    integrality = problem.held("integrality")
    results = {}
    x = None
    try:
        start_time = time.time()
        b_eq = problem.held("b_eq")[:m_eq]
        b_ub = problem.held("b_ub")[:m_ub]
        _say("size", variables=problem.num_vars, equalities=len(b_eq), inequalities=len(b_ub),
             integrality=int(np.count_nonzero(integrality)))
        mip = bool(np.any(integrality))
        if binding is not None:
            warm_child()
        shifted = _shift(problem, m_eq, m_ub)
        shift = None
        if shifted is not None:
            shift, b_eq, b_ub = shifted
        from vantel._gurobi_helpers import _vantel_scale_line

        scale = cost_scale(problem.held("c"))
        if scale != 1:
            print(_vantel_scale_line(scale))
        model = _Direct.of(binding, problem, m_eq, m_ub, b_eq, b_ub, shift, scale) if binding is not None else None
        bounds = None
        if model is None:
            model = _Linprog(problem, m_eq, m_ub, b_eq, b_ub, integrality, scale)
            if shift is not None:
                lower, upper = problem.bound_arrays()
                bounds = np.column_stack((np.asarray(lower, dtype=np.float64) - shift,
                                          np.asarray(upper, dtype=np.float64) - shift))
        else:
            bounds = (model.lower, model.upper)
        # The objective's constant in the minimised costs' terms, with the shifted columns' part: a MIP's gap
        # is measured with it (`_vantel_gap_held`)
        model.offset = float(problem.objective_offset) * (-1.0 if problem.sense == _table()["negated_sense"] else 1.0)
        if shift is not None:
            model.offset += float(np.dot(np.asarray(problem.held("c"), dtype=np.float64), shift))
        widest = _widest(model, problem, bounds, integrality) if mip else 0.0
        res = _solver_run(model, bounds, integrality, mip, confirm_infeasible=problem.confirm_infeasible,
                          presolve=problem.presolve, widest=widest, confirm_optimal=problem.confirm_optimal)
        # The gap the search proved, before a polish re-solves the point as a linear program.
        mip_gap = getattr(res, "mip_gap", None) if mip else None
        if res.status == 0 and mip and problem.polish and not _stands(model, problem, bounds, res, integrality):
            # As the program does: the integer columns fixed at their rounded
            # values and the continuous part solved again, so the point is whole
            # and the rest optimal for it (a MIP point is only within the gap,
            # and a hair off a bound that a large cost makes large); the
            # statistics keep the MIP's own figures.
            found = res
            res = _polished(problem, model, bounds, res, integrality)
            if res.status == 0 and res is not found:
                res.nit = getattr(res, "mip_nit", found.nit)
                res.crossover_nit = getattr(found, "crossover_nit", None)
            if getattr(res, "repaired", False):
                mip_gap = getattr(res, "mip_gap", None)
        res = _shifted_back(problem, res, shift, problem.held("c"))
        at_point = None  # the objective at the optimum's point, summed once
        if res.success and res.status == 0:
            from vantel._gurobi_helpers import _vantel_past_doubles

            at_point = _objective(problem, res.fun, res.x)
            # the objective at the point is no number a double holds: no optimum can be reported
            past = _vantel_past_doubles(at_point)
            if past:
                res.status, res.success, res.message = 4, False, past
        end_time = time.time()
        _say("outcome", status=res.status, success=res.success, iterations=getattr(res, "nit", None),
             seconds=end_time - start_time)
        status_str = status_word(res.status)
        if res.success and res.status == 0:
            _say("optimal")
            from vantel.tarnwick import _solution_of

            x = res.x
            names = problem.var_names
            # Plain floats, 0.0 for -0.0: the values read as the Gurobi back end's do.
            solution, lines = _solution_of(names if isinstance(names, list) else list(names),
                                           np.ascontiguousarray(x, dtype=np.float64), plain=True)
            sys.stdout.write(lines)
            objective_value = float(at_point) + 0.0
            _say("objective", objective=objective_value)
            results["solution"] = solution
            results["objective_value"] = objective_value
            results["status"] = status_str
            results["stats"] = {
                "status": res.status,
                "message": res.message,
                "nit": res.nit,
                "crossover_nit": getattr(res, "crossover_nit", None),
                "time": end_time - start_time,
                "MIPGap": None if mip_gap is None else float(mip_gap),
            }
        else:
            _say("failed", message=res.message)
            results["status"] = status_str
            results["message"] = next((said for says, said in _table()["said"] if str(res.message).startswith(says)),
                                      res.message)
            results["objective_value"] = None
            refused = _table()["model_error"]
            if res.status == 2 and refused["says"] in str(res.message):
                # linprog files HiGHS's refusal of the model under "infeasible": nothing was solved.
                results["status"] = status_word(None)
                results["message"] = refused["message"].format(message=res.message)
            stopped = _table()["time_limit"]
            if res.status == 1 and stopped["says"] in str(res.message):
                results["status"] = stopped["word"]
                results["message"] = stopped["message"].format(message=res.message)
            if res.status == 1 and res.x is not None and np.all(np.isfinite(res.x)):
                # A limit met after a point was found: that point, apart from an optimum's keys.
                from vantel.tarnwick import _solution_of

                names = problem.var_names
                best, _ = _solution_of(names if isinstance(names, list) else list(names),
                                       np.ascontiguousarray(res.x, dtype=np.float64), plain=True)
                bound = getattr(res, "mip_dual_bound", None)
                results["best_solution"] = best
                found = results["best_objective"] = float(_objective(problem, res.fun, res.x)) + 0.0
                bound = results["best_bound"] = (float(_objective(problem, bound)) + 0.0
                                                 if bound is not None and math.isfinite(bound) else None)
                # the gap of the objective as written, as Gurobi's (HiGHS's is of the costs alone, which
                # a constant they cancel makes tiny)
                gap = (None if bound is None else 0.0 if found == bound
                       else abs(found - bound) / abs(found) if found else None)
                results["gap"] = gap if gap is not None and math.isfinite(gap) else None
                x = res.x
    except Exception as e:
        results["status"] = status_word(None)
        results["message"] = str(e)
        results["objective_value"] = None
    return results, x


def checked(problem, results, x):
    """`results` after reading the solver's point x against the model `problem` was built from
    (its record's ``checker``).

    An OPTIMAL whose point breaks a constraint, a bound or integrality, or
    whose objective is not the point's, becomes "ERROR" with a message naming
    what fails; the point stays in the results under "rejected_solution".
    """
    if x is None:
        return results
    if "best_solution" in results:
        return _record.not_held(results, check(problem, x, results.get("best_objective")), "The solver")
    if results.get("status") != status_word(0):
        return results
    return not_optimal(results, check(problem, x, results.get("objective_value")), "The solver")


def not_optimal(results, found, who):
    """`results` once the check found broken what the point `who` reported as optimal
    (``problem_record.not_optimal`` with this back end's error word)."""
    return _record.not_optimal(results, found, who, status_word(None))


def warn_missing_data(problem):
    """One vantel.MissingDataWarning per parameter whose left-out keys the build read as 0
    in a constraint (the record's ``missing_data``), worded as the programs word it."""
    missing = getattr(problem, "missing_data", None)
    if not missing:
        return
    import warnings

    from vantel import MissingDataWarning
    from vantel._gurobi_helpers import _vantel_missing_text

    # Shown at the caller's line, the first outside this package where Python can tell.
    import os

    where = ({"skip_file_prefixes": (os.path.dirname(__file__) + os.sep,)} if sys.version_info >= (3, 12)
             else {"stacklevel": 3})
    from vantel import _note

    for name, keys, line in missing:
        said = _vantel_missing_text(name, list(keys), line)
        warnings.warn(said, MissingDataWarning, **where)
        _note(said)


def solve_built(generator, problem, *, check=True, road=None):
    """The results dictionary of `generator`'s program, from the problem its build_problem() returned,
    with the solver's point checked against the model through the problem's record
    (check=False: exactly the program's results)."""
    if check:
        _record.checker_of(problem)  # a problem made by hand is refused before it is solved
    warn_missing_data(problem)
    results, x = _solve(problem, None, None, road)
    if not check:
        return results
    from vantel import _work

    # The point found in time is checked whatever is left of the time: an OPTIMAL is a checked point.
    with _work.no_deadline():
        return checked(problem, results, x)
