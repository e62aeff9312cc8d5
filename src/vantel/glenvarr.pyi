from typing import ClassVar


class SciPyCodeGeneratorBase:
    """
    Abstract base class for SciPy code generators.
    Subclasses must implement the required methods.
    """

    def __init__(self, ast: object | None, data_dict: object | None = None) -> None: ...

    def generate_code(self) -> object: ...

class DenseRows:
    """
    List of dense constraint rows over sparse triplets.

    DenseRows(rows, cols, data, nrows, ncols): duplicate cells add up.
    A row is built as a list of floats only when it is read, and held dense
    only once it is written (append, extend, item assignment, a cell of a row).
    """

    def __init__(self, rows: object, cols: object, data: object, nrows: object, ncols: object) -> None: ...

    def __len__(self) -> int: ...

    def __getitem__(self, index: object) -> object:
        """
        Row `index` as a DenseRows.Row (reads and writes go to this matrix), or a list of them for a slice.
        """

    def __setitem__(self, index: object, row: object) -> None:
        """Replaces row `index` with a sequence of numbers."""

    def append(self, row: object) -> None:
        """
        Appends a row: a sequence of numbers, one per column (a longer row widens the matrix).
        """

    def extend(self, rows: object) -> None:
        """Appends every row of an iterable of rows."""

    def __iter__(self) -> DenseRows.Iterator: ...

    def __reversed__(self) -> DenseRows.Iterator: ...

    def __eq__(self, other: object, /) -> bool: ...

    def __ne__(self, other: object, /) -> bool: ...

    def __repr__(self) -> str: ...

    def triplets(self) -> tuple:
        """(rows, cols, data) as new lists: row-major, columns ascending."""

    def tolist(self) -> list:
        """
        Every row as a new list of floats (rows x columns: only for small problems).
        """

    @property
    def shape(self) -> tuple: ...

    @property
    def nnz(self) -> int: ...

    @property
    def indptr(self) -> object:
        """Row starts as a read-only int32 NumPy array over the rows (no copy)."""

    @property
    def indices(self) -> object:
        """Column indices as a read-only int32 NumPy array (no copy)."""

    @property
    def data(self) -> object:
        """Values as a read-only float64 NumPy array (no copy)."""

    def __copy__(self) -> DenseRows: ...

    def __deepcopy__(self, memo: object) -> DenseRows: ...

    def copy(self) -> DenseRows:
        """A new DenseRows with the same rows."""

    def __reduce__(self) -> tuple: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    class Iterator:
        def __iter__(self) -> object: ...

        def __next__(self) -> object: ...

        def __length_hint__(self) -> int: ...

    class Row:
        """
        One row of a DenseRows: reads as a list of floats; a cell set here is set in the matrix (the row is held dense from then on).
        """

        def __len__(self) -> int: ...

        def __getitem__(self, index: object) -> object: ...

        def __setitem__(self, index: object, value: object) -> None: ...

        def __iter__(self) -> object: ...

        def __eq__(self, other: object, /) -> bool: ...

        def __ne__(self, other: object, /) -> bool: ...

        def __repr__(self) -> str: ...

        def tolist(self) -> list:
            """The row as a new list of floats."""

        def __copy__(self) -> list: ...

        def __deepcopy__(self, memo: object) -> list: ...

        def __reduce__(self) -> tuple: ...

        __hash__: ClassVar[None]  # type: ignore[assignment]

class SparseRows:
    """
    Constraint rows stored as (row, column, value) triplets with one
    right-hand side per row.
    """

    def __init__(self) -> None: ...

    def append_row(self, entries: object, rhs: object) -> int:
        """
        Appends a row from a dict {column: coefficient} or (column, coefficient) pairs
        and returns its index. Duplicate columns add up, |v| <= 1e-12 is dropped;
        on any error nothing is stored.
        """

    def append_dense_row(self, row: object, rhs: object) -> int:
        """
        Appends a dense row (position i holds column i's coefficient) and returns
        its index; same rules as append_row.
        """

    def __len__(self) -> int: ...

    @property
    def nrows(self) -> int: ...

    @property
    def nnz(self) -> int: ...

    @property
    def min_cols(self) -> int: ...

    @property
    def rows(self) -> object: ...

    @property
    def cols(self) -> object: ...

    @property
    def data(self) -> object: ...

    @property
    def rhs(self) -> object: ...

    def to_dense(self, ncols: object | None = None) -> DenseRows:
        """A DenseRows view with ncols columns (default: the least that fits)."""

    def clear(self) -> None: ...

    def __repr__(self) -> str: ...
