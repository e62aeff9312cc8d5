"""HiGHS bridge: a ``LinearProblem`` as a ``highspy.Highs`` model, and its export.

The model keeps the problem's own sense: a maximisation is passed to HiGHS as
one (costs ``-c``, since ``LinearProblem.c`` holds the negated coefficients of
a maximisation) with ``objective_offset`` as the objective's constant, so the
objective value HiGHS reports, and the model written to a file, read as the
user wrote the model. Rows are the equality rows first, then the "<=" rows.

The problem's arrays (``LinearProblem.csr`` and the other array accessors:
no copies for a problem the generator built) go to HiGHS in one
``passModel``; the matrices are never densified. highspy is imported inside
the functions so that this module imports without it.
"""
from __future__ import annotations

import math
import os
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # pragma: no cover
    from .linear_problem import LinearProblem

__all__ = ["build_highs_model", "export_linear_problem", "EXPORT_SUFFIXES"]

#: File endings that ``export_linear_problem`` writes, with their format.
EXPORT_SUFFIXES = {".mps": "MPS", ".lp": "LP"}


def _first(mask) -> int:
    import numpy as np

    return int(np.flatnonzero(mask)[0])


def _model_arrays(problem: "LinearProblem") -> dict:
    """The problem as HiGHS takes it, checked: columns, then the rows (equality rows first)."""
    import numpy as np

    from .linear_problem import ObjectiveSense

    sense = ObjectiveSense(problem.sense)
    n = problem.num_vars

    def label(j):
        return f"column {j} ({problem.var_names[j]})"

    cost = problem.cost_array()
    if len(cost) != n:
        raise ValueError(f"c has {len(cost)} entries but the problem has {n} columns")
    lower, upper = problem.bound_arrays()
    if len(lower) != n:
        raise ValueError(f"bounds has {len(lower)} entries but the problem has {n} columns")
    integrality = problem.integrality_array()
    if len(integrality) not in (0, n):
        raise ValueError(f"integrality has {len(integrality)} entries but the problem has {n} columns")
    if not len(integrality):
        integrality = np.zeros(n, dtype=np.int32)
    if not np.isfinite(cost).all():
        j = _first(~np.isfinite(cost))
        raise ValueError(f"c[{j}] is not finite: {float(cost[j])!r}")
    offset = problem.objective_offset
    if not math.isfinite(offset):
        raise ValueError(f"objective_offset is not finite: {offset!r}")
    for side, values in (("lower", lower), ("upper", upper)):
        if np.isnan(values).any():
            j = _first(np.isnan(values))
            raise ValueError(f"{side} bound of {label(j)} is NaN")
    empty = (lower == math.inf) | (upper == -math.inf)
    if empty.any():
        j = _first(empty)
        raise ValueError(f"bounds of {label(j)} leave no value: lower {float(lower[j])!r}, "
                         f"upper {float(upper[j])!r}")

    parts = {}
    for which in ("eq", "ub"):
        rhs = problem.rhs_array(which)
        indptr, indices, data = problem.csr(which)
        if len(data) and not np.isfinite(data).all():
            k = _first(~np.isfinite(data))
            row = int(np.searchsorted(indptr, k, side="right")) - 1
            raise ValueError(f"A_{which} has a non-finite coefficient {float(data[k])!r} "
                             f"in row {row}, column {int(indices[k])}")
        parts[which] = (indptr, indices, data, rhs)
    b_eq, b_ub = parts["eq"][3], parts["ub"][3]
    if np.isinf(b_eq).any() or np.isnan(b_eq).any():
        i = _first(~np.isfinite(b_eq))
        raise ValueError(f"b_eq[{i}] is not finite: {float(b_eq[i])!r}")
    if (b_ub == -math.inf).any():
        i = _first(b_ub == -math.inf)
        raise ValueError(f"b_ub[{i}] is -inf: no point satisfies that row")
    if np.isnan(b_ub).any():
        i = _first(np.isnan(b_ub))
        raise ValueError(f"b_ub[{i}] is NaN")

    # One row-wise matrix: the equality rows, then the "<=" rows.
    eq_ptr, eq_idx, eq_val, _ = parts["eq"]
    ub_ptr, ub_idx, ub_val, _ = parts["ub"]
    nnz = len(eq_val) + len(ub_val)
    if nnz > np.iinfo(np.int32).max:
        raise ValueError(f"the problem has {nnz} nonzeros, more than HiGHS takes")
    # By row counts, not entries: "<=" rows without entries still need their starts.
    if len(b_ub) == 0:
        start, index, value = eq_ptr, eq_idx, eq_val
    elif len(b_eq) == 0:
        start, index, value = ub_ptr, ub_idx, ub_val
    else:
        start = np.concatenate([eq_ptr, ub_ptr[1:] + np.int32(len(eq_val))])
        index = np.concatenate([eq_idx, ub_idx])
        value = np.concatenate([eq_val, ub_val])
    if sense is ObjectiveSense.MAXIMIZE:
        cost = -cost  # back to the model's own coefficients
    return dict(
        sense=sense, n=n, m=len(b_eq) + len(b_ub), offset=offset, cost=cost, lower=lower, upper=upper,
        integrality=integrality, row_lower=np.concatenate([b_eq, np.full(len(b_ub), -math.inf)]),
        row_upper=np.concatenate([b_eq, b_ub]), start=start, index=index, value=value,
    )


def _contiguous(a, dtype):
    import numpy as np

    return np.ascontiguousarray(a, dtype=dtype)


def build_highs_model(problem: "LinearProblem", names: bool = False):
    """A new ``highspy.Highs`` holding ``problem``, with solver output off.

    The arrays go to HiGHS in one ``passModel``: no loop over the entries.
    Bounds of None (or an infinite float) are open sides; integrality marks are
    linprog's (0 continuous, 1 integer, 2 semi-continuous, 3 semi-integer; an
    empty list means all continuous). Inconsistent shapes, non-numeric or NaN
    entries raise ValueError naming the offending entry. With ``names`` the
    columns carry ``var_names`` (exports want them; solving does not). Call
    ``run()`` on the result to solve it; ``getInfo().objective_function_value``
    is then the objective in the model's own sense, constant included.
    """
    import highspy
    import numpy as np

    from .linear_problem import ObjectiveSense

    a = _model_arrays(problem)
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    obj_sense = highspy.ObjSense.kMaximize if a["sense"] is ObjectiveSense.MAXIMIZE else highspy.ObjSense.kMinimize
    f64, i32 = np.float64, np.int32
    status = h.passModel(
        a["n"], a["m"], len(a["value"]), int(highspy.MatrixFormat.kRowwise), int(obj_sense), a["offset"],
        _contiguous(a["cost"], f64), _contiguous(a["lower"], f64), _contiguous(a["upper"], f64),
        _contiguous(a["row_lower"], f64), _contiguous(a["row_upper"], f64),
        _contiguous(a["start"], i32), _contiguous(a["index"], i32), _contiguous(a["value"], f64),
        _contiguous(a["integrality"], i32),
    )
    if status == highspy.HighsStatus.kError:
        raise ValueError("HiGHS refused the problem (run with output_flag on to see why)")
    if names:
        for j, name in enumerate(problem.var_names):
            h.passColName(j, str(name))
    return h


def export_linear_problem(problem: "LinearProblem", path: str | os.PathLike) -> str:
    """Writes ``problem`` through HiGHS as MPS (".mps") or LP (".lp") and returns the path.

    The format follows the file's ending (case-insensitive); any other ending
    raises ValueError before anything is written. Column names that the format
    cannot hold are replaced by HiGHS's own (c0, c1, ...); rows are r0, r1, ...:
    the equality rows first, then the "<=" rows.
    """
    path = os.fspath(path)
    if not isinstance(path, str):
        path = os.fsdecode(path)
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in EXPORT_SUFFIXES:
        known = ", ".join(f'"{s}" ({fmt})' for s, fmt in EXPORT_SUFFIXES.items())
        raise ValueError(f"Cannot export to {path!r}: unknown file ending {suffix or '(none)'!r}; "
                         f"use {known}")
    import highspy

    h = build_highs_model(problem, names=True)
    status = h.writeModel(path)
    if status == highspy.HighsStatus.kError:
        raise OSError(f"HiGHS could not write {path!r}")
    return path
