"""The linear or mixed-integer problem that a SciPy generator builds.

``A_eq``/``A_ub`` read as lists of dense rows: plain lists, or a
``vantel.glenvarr.DenseRows`` view that builds a row only when it is read.
Generators may also hand over the sparse form (``A_eq_sparse``/``A_ub_sparse``
as (rows, cols, data) triplets) so that consumers never need to densify.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum
from typing import Any, Optional, Sequence, Tuple


class ObjectiveSense(str, Enum):
    MINIMIZE = "minimize"
    MAXIMIZE = "maximize"

    def __str__(self) -> str:  # "minimize", not "ObjectiveSense.MINIMIZE"
        return self.value


Triplets = Tuple[Sequence[int], Sequence[int], Sequence[float]]


@dataclass
class LinearProblem:
    sense: ObjectiveSense
    var_names: list
    bounds: list
    integrality: list
    c: list
    A_eq: Any = field(default_factory=list)
    b_eq: list = field(default_factory=list)
    A_ub: Any = field(default_factory=list)
    b_ub: list = field(default_factory=list)
    objective_offset: float = 0.0
    A_eq_sparse: Optional[Triplets] = None
    A_ub_sparse: Optional[Triplets] = None

    def __post_init__(self) -> None:
        self.sense = ObjectiveSense(self.sense)
        self.objective_offset = float(self.objective_offset)

    @property
    def num_vars(self) -> int:
        return len(self.var_names)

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
