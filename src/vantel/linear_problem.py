"""The linear or mixed-integer problem that a SciPy generator builds.

A problem built by the generator holds NumPy arrays over the generator's
native buffers, made without copying: the constraint matrices in compressed
row form (``A_eq``/``A_ub`` are ``vantel.glenvarr.DenseRows`` views whose
``indptr``/``indices``/``data`` are int32/int32/float64 arrays), the
right-hand sides, the column bounds, the costs and the integrality marks.
The list interfaces read as before: ``A_eq``/``A_ub`` as lists of dense rows
(a row is built only when read; rows appended, assigned or edited in place
stay in the record, stored sparse again when the arrays are next read), and ``var_names``, ``bounds``,
``integrality``, ``c``, ``b_eq``, ``b_ub`` as plain lists, made from the
arrays the first time they are read; from then on that list is the
problem's value (changes to it count) and the array accessors convert it.

A problem may also be built by hand from lists (any field), and the sparse
form may be handed over as (rows, cols, data) triplets
(``A_eq_sparse``/``A_ub_sparse``) so that consumers never need to densify.

The array accessors (``cost_array``, ``bound_arrays``, ``integrality_array``,
``rhs_array``, ``csr``) return the arrays as they are held or convert the
lists, raising ValueError with the offending entry for anything that is not
a number where a number must be.
"""
from __future__ import annotations

import math
import operator
from enum import Enum
from typing import Any, Optional, Sequence, Tuple


class ObjectiveSense(str, Enum):
    MINIMIZE = "minimize"
    MAXIMIZE = "maximize"

    def __str__(self) -> str:  # "minimize", not "ObjectiveSense.MINIMIZE"
        return self.value


Triplets = Tuple[Sequence[int], Sequence[int], Sequence[float]]

# linprog's integrality marks, which HiGHS shares.
INTEGRALITY_MARKS = (0, 1, 2, 3)

_FIELDS = ("sense", "var_names", "bounds", "integrality", "c", "A_eq", "b_eq", "A_ub", "b_ub",
           "objective_offset", "A_eq_sparse", "A_ub_sparse")
# Fields that may be held as an array and read as a list.
_VECTORS = ("integrality", "c", "b_eq", "b_ub")


def _is_array(value: Any) -> bool:
    # Only NumPy arrays are held as arrays; numpy is not imported for that test.
    return type(value).__module__ == "numpy" and type(value).__name__ == "ndarray"


def _number(value: Any, what: str) -> float:
    if isinstance(value, (str, bytes)) or value is None:
        raise ValueError(f"{what} must be a number, not {value!r}")
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"{what} must be a number, not {value!r}") from None


def _bounds_list(pairs) -> list:
    """[[lower, upper], ...] from an (n, 2) array, an infinite side read as None."""
    lower, upper = pairs[:, 0].tolist(), pairs[:, 1].tolist()
    inf = math.inf
    return [[None if lo == -inf else lo, None if hi == inf else hi] for lo, hi in zip(lower, upper)]


class LinearProblem:
    """min (or max) c·x + objective_offset over A_eq x = b_eq, A_ub x <= b_ub, bounds, integrality.

    ``c`` holds the negated coefficients of a maximisation, so minimising it
    maximises the objective; ``objective_offset`` is the objective's constant
    in the model's own sense.

    A problem built by a generator also carries what its solve needs:
    ``program_rows`` (the number of equality and "<=" rows the solver gets,
    the first ones; None for all), ``no_columns_outcome`` (for a problem
    without columns, (feasible, objective constant) as decided without a
    solver) and ``polish`` (a MIP whose integer columns are fixed at their
    rounded values and the rest solved again after its solve),
    ``empty_domain`` (the message of a declared domain that holds no value,
    which makes the problem infeasible as built; None when every one holds
    one), ``confirm_infeasible`` (a row reaches ``tarnwick.PRESOLVE_DOUBT`` in size,
    where HiGHS's presolve has been seen to call a feasible model infeasible:
    such an answer is confirmed without presolve), ``confirm_optimal`` (a row's
    coefficient on an integer column is ``tarnwick.PRESOLVE_SPREAD`` or more times
    another of its coefficients, where HiGHS's presolve has been seen to cut the
    optimum off: an optimum found with presolve is compared with a run without
    it), ``presolve`` (False where
    the build wrote a big-M of 1e6 or more: the MIP is
    solved without HiGHS's presolve, which tightens such rows by its
    tolerances) and ``checker``
    (what checking a point needs, as the build wrote it down: rows, bounds,
    integrality, the logical constraints in their checkable form, the
    objective; see ``vantel.problem_record.check``).
    """

    program_rows: Optional[Tuple[int, int]] = None
    no_columns_outcome: Optional[Tuple[bool, float]] = None
    empty_domain: Optional[str] = None
    polish: bool = False
    confirm_infeasible: bool = False
    confirm_optimal: bool = False
    presolve: bool = True
    #: The build's check of a point (``checker.check(x, objective)``), None for a problem made by hand.
    checker: Any = None
    #: The costs (and constant) whose exact value is another number than their double's shortest decimal
    #: (``tarnwick.ExactCosts``: 0.1 + 0.2 is 3/10, 1/3), which the objective at a point reads; None: every
    #: cost is the decimal its double prints.
    exact_costs: Any = None

    def __init__(self, sense, var_names, bounds, integrality, c, A_eq=None, b_eq=None, A_ub=None,
                 b_ub=None, objective_offset=0.0, A_eq_sparse: Optional[Triplets] = None,
                 A_ub_sparse: Optional[Triplets] = None):
        self.sense = ObjectiveSense(sense)
        self.var_names = var_names
        self.bounds = bounds
        self.integrality = integrality
        self.c = c
        self.A_eq = [] if A_eq is None else A_eq
        self.b_eq = [] if b_eq is None else b_eq
        self.A_ub = [] if A_ub is None else A_ub
        self.b_ub = [] if b_ub is None else b_ub
        self.objective_offset = float(objective_offset)
        self.A_eq_sparse = A_eq_sparse
        self.A_ub_sparse = A_ub_sparse

    # ------------------------------------------------ fields held as arrays

    def _get(self, name):
        store = self.__dict__
        value = store["_" + name]
        if _is_array(value):
            value = value.tolist()
            store["_" + name] = value
        return value

    def _set(self, name, value):
        self.__dict__["_" + name] = value

    @property
    def var_names(self):
        # A built problem's names are made on first read (solving needs none).
        value = self.__dict__["_var_names"]
        if not isinstance(value, list) and callable(getattr(value, "tolist", None)) and not _is_array(value):
            value = value.tolist()
            self.__dict__["_var_names"] = value
        return value

    @var_names.setter
    def var_names(self, value):
        self.__dict__["_var_names"] = value

    integrality = property(lambda self: self._get("integrality"), lambda self, v: self._set("integrality", v))
    c = property(lambda self: self._get("c"), lambda self, v: self._set("c", v))
    b_eq = property(lambda self: self._get("b_eq"), lambda self, v: self._set("b_eq", v))
    b_ub = property(lambda self: self._get("b_ub"), lambda self, v: self._set("b_ub", v))

    @property
    def bounds(self):
        value = self.__dict__["_bounds"]
        if _is_array(value):
            value = _bounds_list(value)
            self.__dict__["_bounds"] = value
        return value

    @bounds.setter
    def bounds(self, value):
        self.__dict__["_bounds"] = value

    def held(self, name: str):
        """A field as it is held (an array or a list), without turning an array into a list."""
        if name in _VECTORS or name == "bounds":
            return self.__dict__["_" + name]
        return getattr(self, name)

    def holds_arrays(self) -> bool:
        """True while every vector field is still held as the array it was built with."""
        return all(_is_array(self.__dict__["_" + f]) for f in _VECTORS + ("bounds",))

    # ------------------------------------------------------- array accessors

    def cost_array(self):
        """c as a float64 array."""
        import numpy as np

        value = self.__dict__["_c"]
        if _is_array(value):
            return value
        return np.array([_number(v, f"c[{j}]") for j, v in enumerate(value)], dtype=float)

    def bound_arrays(self):
        """(lower, upper) float64 arrays, an open side (None) as -inf / inf."""
        import numpy as np

        value = self.__dict__["_bounds"]
        if _is_array(value):
            return value[:, 0], value[:, 1]
        names = self.var_names
        n = len(value)
        lower, upper = np.empty(n), np.empty(n)

        def label(j):
            return f"column {j} ({names[j]})" if j < len(names) else f"column {j}"

        for j, pair in enumerate(value):
            try:
                lo, hi = pair
            except (TypeError, ValueError):
                raise ValueError(f"bounds of {label(j)} must be a (lower, upper) pair, not {pair!r}") from None
            lower[j] = -math.inf if lo is None else _number(lo, f"lower bound of {label(j)}")
            upper[j] = math.inf if hi is None else _number(hi, f"upper bound of {label(j)}")
        return lower, upper

    def integrality_array(self):
        """The integrality marks as an int32 array (ValueError for a mark other than 0..3)."""
        import numpy as np

        value = self.__dict__["_integrality"]
        if _is_array(value):
            # Integer marks are checked by their range (two passes, not a set test).
            if value.dtype.kind in "iu" and (not len(value) or (value.min() >= 0 and value.max() <= 3)):
                return value
            bad = ~np.isin(value, INTEGRALITY_MARKS)
            if bad.any():
                j = int(np.flatnonzero(bad)[0])
                raise ValueError(f"integrality mark of column {j} must be 0, 1, 2 or 3, not {value[j]!r}")
            return value
        out = np.zeros(len(value), dtype=np.int32)
        for j, mark in enumerate(value):
            try:
                k = operator.index(mark)
            except TypeError:
                k = int(mark) if isinstance(mark, float) and mark.is_integer() else None
            if k not in INTEGRALITY_MARKS:
                raise ValueError(f"integrality mark of column {j} must be 0, 1, 2 or 3, not {mark!r}")
            out[j] = k
        return out

    def rhs_array(self, which: str):
        """b_eq (``"eq"``) or b_ub (``"ub"``) as a float64 array."""
        import numpy as np

        name = _rhs_name(which)
        value = self.__dict__["_" + name]
        if _is_array(value):
            return value
        return np.array([_number(b, f"{name}[{i}]") for i, b in enumerate(value)], dtype=float)

    def csr(self, which: str):
        """(indptr, indices, data) of A_eq or A_ub in compressed row form.

        int32, int32 and float64 arrays; the matrix's own arrays when it is a
        ``DenseRows`` view (no copy), else made from the triplets with
        duplicate cells added up as ``csr_matrix`` does. The row count is the
        length of the right-hand sides; an index outside the problem's shape
        raises ValueError.
        """
        import numpy as np

        _rhs_name(which)
        sparse = self.A_eq_sparse if which == "eq" else self.A_ub_sparse
        matrix = self.A_eq if which == "eq" else self.A_ub
        m = len(self.rhs_array(which))
        n = self.num_vars
        if sparse is None and hasattr(matrix, "indptr") and hasattr(matrix, "shape"):
            rows, cols = matrix.shape
            if rows != m:
                raise ValueError(f"A_{which} has {rows} rows but {_rhs_name(which)} has {m} entries")
            if len(matrix.indices) and int(matrix.indices.max()) >= n:
                raise ValueError(f"A_{which} has column index {int(matrix.indices.max())} "
                                 f"but the problem has {n} columns")
            return matrix.indptr, matrix.indices, matrix.data
        if sparse is None and len(matrix) != m:
            raise ValueError(f"A_{which} has {len(matrix)} rows but {_rhs_name(which)} has {m} entries")
        rows, cols, data = self.triplets(which)
        rows = np.asarray(rows, dtype=np.int64).ravel()
        cols = np.asarray(cols, dtype=np.int64).ravel()
        data = np.asarray(data, dtype=float).ravel()
        if not (len(rows) == len(cols) == len(data)):
            raise ValueError(f"A_{which} triplets differ in length: {len(rows)}, {len(cols)}, {len(data)}")
        if len(rows):
            if rows.min() < 0 or rows.max() >= m:
                bad = int(rows[(rows < 0) | (rows >= m)][0])
                raise ValueError(f"A_{which} has row index {bad} but {_rhs_name(which)} has {m} entries")
            if cols.min() < 0 or cols.max() >= n:
                bad = int(cols[(cols < 0) | (cols >= n)][0])
                raise ValueError(f"A_{which} has column index {bad} but the problem has {n} columns")
        from scipy.sparse import csr_matrix

        a = csr_matrix((data, (rows, cols)), shape=(m, n))
        a.sum_duplicates()
        return a.indptr.astype(np.int32), a.indices.astype(np.int32), a.data.astype(float)

    # ------------------------------------------------------------- reading

    @property
    def num_vars(self) -> int:
        """The number of columns (without making the names)."""
        return len(self.__dict__["_var_names"])

    def triplets(self, which: str) -> Triplets:
        """(rows, cols, data) of ``"eq"`` or ``"ub"``, never densifying.

        The sparse form comes first when given, then the matrix's own
        ``triplets()`` (a sparse row view such as ``DenseRows``); only a plain
        list of dense rows is scanned.
        """
        if which not in ("eq", "ub"):
            raise ValueError(f"which must be 'eq' or 'ub', not {which!r}")
        sparse = self.A_eq_sparse if which == "eq" else self.A_ub_sparse
        if sparse is not None:
            return sparse
        dense = self.A_eq if which == "eq" else self.A_ub
        own = getattr(dense, "triplets", None)
        if callable(own):
            return own()
        rows, cols, data = [], [], []
        for i, row in enumerate(dense):
            for j, v in enumerate(row):
                if v != 0:
                    rows.append(i)
                    cols.append(j)
                    data.append(float(v))
        return rows, cols, data

    def _value(self, name):
        # A field as a list, without changing how it is held.
        value = self.__dict__.get("_" + name, self.__dict__.get(name))
        if _is_array(value):
            return _bounds_list(value) if name == "bounds" else value.tolist()
        if name == "var_names" and not isinstance(value, list) and callable(getattr(value, "tolist", None)):
            return value.tolist()
        return value

    def __getstate__(self):
        # The check reads the build it came from: it stays with that build.
        state = self.__dict__.copy()
        state.pop("checker", None)
        return state

    def __copy__(self):
        # A copy in this process keeps the check of the build it came from.
        new = self.__class__.__new__(self.__class__)
        new.__dict__.update(self.__dict__)
        return new

    def __deepcopy__(self, memo):
        import copy

        new = self.__class__.__new__(self.__class__)
        memo[id(self)] = new
        for key, value in self.__dict__.items():
            new.__dict__[key] = value if key == "checker" else copy.deepcopy(value, memo)
        return new

    def __eq__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        return all(self._value(f) == other._value(f) for f in _FIELDS)

    __hash__ = None

    def __repr__(self) -> str:
        parts = []
        for f in _FIELDS:
            value = self.__dict__.get("_" + f, self.__dict__.get(f))
            text = f"<array of {len(value)}>" if _is_array(value) and len(value) > 20 else repr(self._value(f))
            parts.append(f"{f}={text}")
        return f"LinearProblem({', '.join(parts)})"


def _rhs_name(which: str) -> str:
    if which not in ("eq", "ub"):
        raise ValueError(f"which must be 'eq' or 'ub', not {which!r}")
    return "b_eq" if which == "eq" else "b_ub"
