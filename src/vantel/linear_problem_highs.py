"""HiGHS bridge: a ``LinearProblem`` as a ``highspy.Highs`` model, and its export.

The model keeps the problem's own sense: a maximisation is passed to HiGHS as
one (costs ``-c``, since ``LinearProblem.c`` holds the negated coefficients of
a maximisation) with ``objective_offset`` as the objective's constant, so the
objective value HiGHS reports, and the model written to a file, read as the
user wrote the model. Rows are the equality rows first, then the "<=" rows.

The constraint matrices are read as triplets (``LinearProblem.triplets``) and
never densified. highspy is imported inside the functions so that this module
imports without it.
"""
from __future__ import annotations

import math
import operator
import os
from typing import TYPE_CHECKING, Any, Sequence

if TYPE_CHECKING:  # pragma: no cover
    from .linear_problem import LinearProblem

__all__ = ["build_highs_model", "export_linear_problem", "EXPORT_SUFFIXES"]

#: File endings that ``export_linear_problem`` writes, with their format.
EXPORT_SUFFIXES = {".mps": "MPS", ".lp": "LP"}

# linprog's integrality marks, which HiGHS shares.
_INTEGRALITY_MARKS = {0: "kContinuous", 1: "kInteger", 2: "kSemiContinuous", 3: "kSemiInteger"}


def _number(value: Any, what: str) -> float:
    if isinstance(value, (str, bytes)) or value is None:
        raise ValueError(f"{what} must be a number, not {value!r}")
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be a number, not {value!r}") from None
    if math.isnan(x):
        raise ValueError(f"{what} is NaN")
    return x


def _column_bounds(bounds: Sequence[Any], names: Sequence[Any]):
    import numpy as np

    n = len(names)
    lower = np.empty(n)
    upper = np.empty(n)
    for j, pair in enumerate(bounds):
        try:
            lo, hi = pair
        except (TypeError, ValueError):
            raise ValueError(
                f"bounds of column {j} ({names[j]}) must be a (lower, upper) pair, not {pair!r}"
            ) from None
        lower[j] = -math.inf if lo is None else _number(lo, f"lower bound of column {j} ({names[j]})")
        upper[j] = math.inf if hi is None else _number(hi, f"upper bound of column {j} ({names[j]})")
        if lower[j] == math.inf or upper[j] == -math.inf:
            raise ValueError(f"bounds of column {j} ({names[j]}) leave no value: {pair!r}")
    return lower, upper


def _integrality(marks: Sequence[Any], n: int):
    import numpy as np

    out = np.zeros(n, dtype=np.int32)
    for j, mark in enumerate(marks):
        try:
            k = operator.index(mark)
        except TypeError:
            k = int(mark) if isinstance(mark, float) and mark.is_integer() else None
        if k not in _INTEGRALITY_MARKS:
            raise ValueError(f"integrality mark of column {j} must be 0, 1, 2 or 3, not {mark!r}")
        out[j] = k
    return out


def _part(problem: "LinearProblem", which: str, n: int):
    """Triplets and right-hand sides of one part, checked against the shape."""
    import numpy as np

    rhs_name = "b_eq" if which == "eq" else "b_ub"
    rhs = np.array([_number(b, f"{rhs_name}[{i}]") for i, b in enumerate(getattr(problem, rhs_name))],
                   dtype=float)
    m = len(rhs)
    sparse = problem.A_eq_sparse if which == "eq" else problem.A_ub_sparse
    if sparse is None:
        matrix = problem.A_eq if which == "eq" else problem.A_ub
        if len(matrix) != m:
            raise ValueError(f"A_{which} has {len(matrix)} rows but {rhs_name} has {m} entries")
    rows, cols, data = problem.triplets(which)
    rows = np.asarray(rows, dtype=np.int64).ravel()
    cols = np.asarray(cols, dtype=np.int64).ravel()
    data = np.asarray(data, dtype=float).ravel()
    if not (len(rows) == len(cols) == len(data)):
        raise ValueError(f"A_{which} triplets differ in length: {len(rows)}, {len(cols)}, {len(data)}")
    if len(rows):
        if rows.min() < 0 or rows.max() >= m:
            bad = int(rows[(rows < 0) | (rows >= m)][0])
            raise ValueError(f"A_{which} has row index {bad} but {rhs_name} has {m} entries")
        if cols.min() < 0 or cols.max() >= n:
            bad = int(cols[(cols < 0) | (cols >= n)][0])
            raise ValueError(f"A_{which} has column index {bad} but the problem has {n} columns")
        if not np.isfinite(data).all():
            k = int(np.flatnonzero(~np.isfinite(data))[0])
            raise ValueError(f"A_{which} has a non-finite coefficient {data[k]!r} "
                             f"in row {int(rows[k])}, column {int(cols[k])}")
    return rows, cols, data, rhs


def build_highs_model(problem: "LinearProblem"):
    """A new ``highspy.Highs`` holding ``problem``, with solver output off.

    Bounds of None (or an infinite float) are open sides; integrality marks are
    linprog's (0 continuous, 1 integer, 2 semi-continuous, 3 semi-integer; an
    empty list means all continuous). Inconsistent shapes, non-numeric or NaN
    entries raise ValueError naming the offending entry. Call ``run()`` on the
    result to solve it; ``getInfo().objective_function_value`` is then the
    objective in the model's own sense, constant included.
    """
    import highspy
    import numpy as np
    from scipy.sparse import csr_matrix

    from .linear_problem import ObjectiveSense

    sense = ObjectiveSense(problem.sense)
    names = [str(v) for v in problem.var_names]
    n = len(names)
    if len(problem.c) != n:
        raise ValueError(f"c has {len(problem.c)} entries but the problem has {n} columns")
    if len(problem.bounds) != n:
        raise ValueError(f"bounds has {len(problem.bounds)} entries but the problem has {n} columns")
    if len(problem.integrality) not in (0, n):
        raise ValueError(
            f"integrality has {len(problem.integrality)} entries but the problem has {n} columns")

    cost = np.array([_number(v, f"c[{j}]") for j, v in enumerate(problem.c)], dtype=float)
    if not np.isfinite(cost).all():
        j = int(np.flatnonzero(~np.isfinite(cost))[0])
        raise ValueError(f"c[{j}] is not finite: {cost[j]!r}")
    offset = _number(problem.objective_offset, "objective_offset")
    if not math.isfinite(offset):
        raise ValueError(f"objective_offset is not finite: {offset!r}")
    if sense is ObjectiveSense.MAXIMIZE:
        cost = -cost  # back to the model's own coefficients
    lower, upper = _column_bounds(problem.bounds, names)
    integrality = _integrality(problem.integrality, n)

    eq_rows, eq_cols, eq_data, b_eq = _part(problem, "eq", n)
    ub_rows, ub_cols, ub_data, b_ub = _part(problem, "ub", n)
    if np.isinf(b_eq).any():
        i = int(np.flatnonzero(np.isinf(b_eq))[0])
        raise ValueError(f"b_eq[{i}] is not finite: {b_eq[i]!r}")
    if (b_ub == -math.inf).any():
        i = int(np.flatnonzero(b_ub == -math.inf)[0])
        raise ValueError(f"b_ub[{i}] is -inf: no point satisfies that row")
    m_eq, m_ub = len(b_eq), len(b_ub)
    m = m_eq + m_ub

    # One row-wise matrix; csr_matrix adds up duplicate cells as linprog does.
    matrix = csr_matrix(
        (np.concatenate([eq_data, ub_data]),
         (np.concatenate([eq_rows, ub_rows + m_eq]), np.concatenate([eq_cols, ub_cols]))),
        shape=(m, n),
    )
    matrix.sum_duplicates()
    matrix.eliminate_zeros()
    row_lower = np.concatenate([b_eq, np.full(m_ub, -math.inf)])
    row_upper = np.concatenate([b_eq, b_ub])

    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    obj_sense = highspy.ObjSense.kMaximize if sense is ObjectiveSense.MAXIMIZE else highspy.ObjSense.kMinimize
    status = h.passModel(
        n, m, int(matrix.nnz), int(highspy.MatrixFormat.kRowwise), int(obj_sense), offset,
        cost, lower, upper, row_lower, row_upper,
        matrix.indptr.astype(np.int32), matrix.indices.astype(np.int32), matrix.data.astype(float),
        integrality,
    )
    if status == highspy.HighsStatus.kError:
        raise ValueError("HiGHS refused the problem (run with output_flag on to see why)")
    for j, name in enumerate(names):
        h.passColName(j, name)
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

    h = build_highs_model(problem)
    status = h.writeModel(path)
    if status == highspy.HighsStatus.kError:
        raise OSError(f"HiGHS could not write {path!r}")
    return path
