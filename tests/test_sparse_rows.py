"""SparseRows (row store of the SciPy generator) and DenseRows (its dense-row view)."""
import copy
import math
import pickle
from fractions import Fraction

import numpy as np
import pytest
from scipy.sparse import csr_matrix

from vantel.glenvarr import DenseRows, SparseRows
from vantel.linear_problem import LinearProblem


def snapshot(s):
    return (s.nrows, s.rows, s.cols, s.data, s.rhs, s.min_cols)


# ----------------------------------------------------------------- append_row

@pytest.mark.parametrize(
    "entries, rhs, cols, data",
    [
        pytest.param([(2, 1.5), (0, -1.0)], 3, [0, 2], [-1.0, 1.5], id="unordered-sorted-by-column"),
        pytest.param({3: 2.0, 1: 4.0}, 0, [1, 3], [4.0, 2.0], id="dict"),
        pytest.param([(1, 2), (1, 0.5), (0, 1)], 1, [0, 1], [1, 2.5], id="duplicates-add-up"),
        pytest.param([(1, 2), (1, -2), (0, 1)], 1, [0], [1], id="duplicates-cancel"),
        pytest.param([(0, 1e-12), (1, -1e-12), (2, 1.0000001e-12)], 0, [2], [1.0000001e-12],
                     id="threshold-is-strict"),
        pytest.param([(0, 5e-13), (0, 5e-13), (1, 3)], 0, [1], [3], id="drop-after-merge"),
        pytest.param([(0, 6e-13), (0, 6e-13)], 0, [0], [1.2e-12], id="merge-then-keep"),
        pytest.param([(0, 2), (2, -1.5)], 0, [0, 2], [2, -1.5], id="int-stays-int"),
        pytest.param([(0, True)], 0, [0], [1], id="bool-is-int"),
        pytest.param([(np.int64(4), np.int32(3)), (1, np.float32(0.5))], 2, [1, 4], [0.5, 3],
                     id="numpy-scalars"),
        pytest.param([(0, Fraction(1, 4))], 0, [0], [0.25], id="fraction"),
        pytest.param([], 7, [], [], id="empty-row"),
        pytest.param([(0, 0.0), (1, 5e-13)], 3, [], [], id="all-dropped"),
        pytest.param(((c, 1) for c in (2, 1)), 0, [1, 2], [1, 1], id="generator"),
    ],
)
def test_append_row_stores_merged_sorted_triplets(entries, rhs, cols, data):
    s = SparseRows()
    s.append_row({0: 9.0}, 1)  # row 0, so the new row is row 1
    assert s.append_row(entries, rhs) == 1
    assert s.nrows == len(s) == 2
    assert s.rows == [0] + [1] * len(cols)
    assert s.cols == [0] + cols
    assert s.data == [9.0] + data
    assert [type(v) for v in s.data[1:]] == [type(v) for v in data]
    assert s.rhs == [1.0, float(rhs)] and all(type(b) is float for b in s.rhs)


@pytest.mark.parametrize(
    "row, cols, data",
    [
        pytest.param([2, 0, -1.5], [0, 2], [2, -1.5], id="ints-and-floats"),
        pytest.param([0.0, 5e-13, 0.0], [], [], id="near-zero-row"),
        pytest.param([], [], [], id="empty"),
        pytest.param((0, 1e-12, 1.0000001e-12), [2], [1.0000001e-12], id="tuple-threshold"),
        pytest.param(np.array([0.0, 3.0]), [1], [3.0], id="numpy-row"),
    ],
)
def test_append_dense_row(row, cols, data):
    s = SparseRows()
    assert s.append_dense_row(row, 3) == 0
    assert (s.rows, s.cols, s.data, s.rhs) == ([0] * len(cols), cols, data, [3.0])


@pytest.mark.parametrize("row, error", [([1.0, "x"], TypeError), ([1.0, float("nan")], ValueError),
                                        ([1.0, None], TypeError), (7, TypeError)])
def test_append_dense_row_is_all_or_nothing(row, error):
    s = SparseRows()
    with pytest.raises(error):
        s.append_dense_row(row, 0)
    assert snapshot(s) == (0, [], [], [], [], 0)


def test_row_indices_count_from_zero_per_store():
    eq, ub = SparseRows(), SparseRows()
    assert [eq.append_row([(0, 1)], 0), eq.append_row([], 0)] == [0, 1]
    assert ub.append_row([(1, 1)], 0) == 0
    assert eq.append_row([(2, 1)], 0) == 2
    assert eq.rows == [0, 2] and ub.rows == [0]
    assert eq.min_cols == 3 and ub.min_cols == 2


def test_large_int_coefficients_keep_their_value():
    s = SparseRows()
    s.append_row([(0, 2**53), (1, 2**53), (1, 1), (2, 10**20)], 0)
    assert s.data == [2**53, float(2**53 + 1), 1e20]
    assert type(s.data[0]) is int and type(s.data[1]) is float


@pytest.mark.parametrize(
    "entries, rhs, error",
    [
        pytest.param([(0, 1), (1, "x")], 1, TypeError, id="text-coefficient"),
        pytest.param([(0, 1), (1, None)], 1, TypeError, id="none-coefficient"),
        pytest.param([(0, 1), (1, 1j)], 1, TypeError, id="complex-coefficient"),
        pytest.param([(0, 1), (1, float("nan"))], 1, ValueError, id="nan-coefficient"),
        pytest.param([(0, 1), (1, float("inf"))], 1, ValueError, id="inf-coefficient"),
        pytest.param([(0, 1e308), (0, 1e308)], 1, ValueError, id="overflow-after-merge"),
        pytest.param([(0, 1), (-1, 1)], 1, ValueError, id="negative-column"),
        pytest.param([(0, 1), (1.0, 1)], 1, TypeError, id="float-column"),
        pytest.param([(0, 1), ("x", 1)], 1, TypeError, id="text-column"),
        pytest.param([(0, 1), (1, 2, 3)], 1, TypeError, id="triple"),
        pytest.param([(0, 1), 5], 1, TypeError, id="not-a-pair"),
        pytest.param(5, 1, TypeError, id="not-iterable"),
        pytest.param([(0, 1)], "3", TypeError, id="text-rhs"),
        pytest.param([(0, 1)], None, TypeError, id="none-rhs"),
        pytest.param([(0, 1)], float("nan"), ValueError, id="nan-rhs"),
        pytest.param([(0, 1), (1, 10**400)], 1, OverflowError, id="int-beyond-float"),
    ],
)
def test_append_row_is_all_or_nothing(entries, rhs, error):
    s = SparseRows()
    s.append_row([(1, 2.0), (0, 1)], 4)
    before = snapshot(s)
    with pytest.raises(error):
        s.append_row(entries, rhs)
    assert snapshot(s) == before
    # The next row is row 1 and does not merge with anything of the failed one.
    assert s.append_row([(3, 1.0)], 5) == 1
    assert s.rows == [0, 0, 1] and s.cols == [0, 1, 3] and s.rhs == [4.0, 5.0]


def test_error_messages_name_the_column():
    s = SparseRows()
    with pytest.raises(TypeError, match="coefficient of column 7 must be a real number, not 'str'"):
        s.append_row([(7, "a")], 0)
    with pytest.raises(ValueError, match="column index must be non-negative, got -2"):
        s.append_row([(-2, 1)], 0)


def test_infinite_rhs_is_kept():
    s = SparseRows()
    s.append_row([(0, 1)], float("inf"))
    assert s.rhs == [math.inf]


def test_clear_and_repr():
    s = SparseRows()
    s.append_row([(0, 1), (2, 1)], 1)
    assert repr(s) == "SparseRows(nrows=1, nnz=2)"
    s.clear()
    assert snapshot(s) == (0, [], [], [], [], 0)


# ------------------------------------------------------------------ DenseRows

@pytest.fixture
def rows3x4():
    s = SparseRows()
    s.append_row([(3, 2), (0, 1.5)], 1)
    s.append_row([], 2)
    s.append_row([(1, -1)], 3)
    return s.to_dense(4)


DENSE3x4 = [[1.5, 0.0, 0.0, 2.0], [0.0, 0.0, 0.0, 0.0], [0.0, -1.0, 0.0, 0.0]]


def test_dense_rows_read_like_a_list_of_lists(rows3x4):
    d = rows3x4
    assert len(d) == 3 and d.shape == (3, 4) and d.nnz == 3
    assert d[0] == DENSE3x4[0] and d[-1] == DENSE3x4[2] and d[-3] == DENSE3x4[0]
    assert all(type(v) is float for v in d[0])
    assert list(d) == DENSE3x4 and list(reversed(d)) == DENSE3x4[::-1]
    assert d[::2] == DENSE3x4[::2] and d[5:] == [] and d[-2:] == DENSE3x4[-2:]
    assert d.tolist() == DENSE3x4
    assert DENSE3x4[1] in d
    assert repr(d) == repr(DENSE3x4)
    assert d.triplets() == ([0, 0, 2], [0, 3, 1], [1.5, 2.0, -1.0])


@pytest.mark.parametrize("index", [3, -4, 10**30])
def test_dense_rows_index_past_the_end(rows3x4, index):
    with pytest.raises(IndexError):
        rows3x4[index]


def test_dense_rows_refuse_other_keys(rows3x4):
    with pytest.raises(TypeError, match="integers or slices"):
        rows3x4["0"]


def test_a_row_edited_in_place_stays_edited(rows3x4):
    d = rows3x4
    row = d[0]
    row[0] = 99.0
    row[-1] = 0
    assert d[0] == [99.0, 0.0, 0.0, 0.0] and row == [99.0, 0.0, 0.0, 0.0]
    for r in d:  # rows met while iterating are the matrix's rows too
        r[2] = 4
    assert d == [[99.0, 0.0, 4.0, 0.0], [0.0, 0.0, 4.0, 0.0], [0.0, -1.0, 4.0, 0.0]]
    # the store the arrays read is the edited one, and still sparse
    assert d.indptr.tolist() == [0, 2, 3, 5] and d.indices.tolist() == [0, 2, 2, 1, 2]
    assert d.data.tolist() == [99.0, 4.0, 4.0, -1.0, 4.0]
    with pytest.raises(IndexError):
        row[4] = 1.0
    with pytest.raises(TypeError, match="real number"):
        row[0] = "1"
    with pytest.raises(ValueError, match="finite"):
        row[0] = float("nan")
    assert d[0] == [99.0, 0.0, 4.0, 0.0]


def test_rows_append_extend_and_assign_as_in_a_list(rows3x4):
    d = rows3x4
    expected = [list(r) for r in DENSE3x4]
    d.append([0, 2.5, 0, 0])
    d.extend([[1, 0, 0, 0], (0.0, 0.0, 0.0, -3.0)])
    d[1] = [0.0, 7.0, 0.0, 0.0]
    expected += [[0.0, 2.5, 0.0, 0.0], [1.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, -3.0]]
    expected[1] = [0.0, 7.0, 0.0, 0.0]
    assert d == expected and len(d) == 6 and d.nnz == 7
    assert d.triplets() == ([0, 0, 1, 2, 3, 4, 5], [0, 3, 1, 1, 1, 0, 3], [1.5, 2.0, 7.0, -1.0, 2.5, 1.0, -3.0])
    # a longer row widens the matrix: the earlier rows read 0.0 in the new column
    d.append([0, 0, 0, 0, 1])
    assert d.shape == (7, 5) and d[0] == [1.5, 0.0, 0.0, 2.0, 0.0] and d[6][4] == 1.0


@pytest.mark.parametrize("write, error", [
    pytest.param(lambda d: d.append(["a", 0, 0, 0]), TypeError, id="text"),
    pytest.param(lambda d: d.append([0, float("inf"), 0, 0]), ValueError, id="infinite"),
    pytest.param(lambda d: d.append(5), TypeError, id="not-a-row"),
    pytest.param(lambda d: d.extend([[0, 0, 0, 1], [0, None, 0, 0]]), TypeError, id="extend-half-bad"),
    pytest.param(lambda d: d.__setitem__(3, [0, 0, 0, 0]), IndexError, id="assign-past-end"),
    pytest.param(lambda d: d.__setitem__(slice(0, 1), [[0, 0, 0, 0]]), TypeError, id="assign-slice"),
])
def test_a_refused_write_changes_nothing(rows3x4, write, error):
    with pytest.raises(error):
        write(rows3x4)
    assert rows3x4 == DENSE3x4 and rows3x4.shape == (3, 4)


@pytest.mark.parametrize(
    "other, equal",
    [
        pytest.param(DENSE3x4, True, id="same-lists"),
        pytest.param([[1.5, 0, 0, 2], [0, 0, 0, 0], [0, -1, 0, 0]], True, id="ints-equal-floats"),
        pytest.param([[1.5, 0.0, 0.0, 2.0], [0.0] * 4], False, id="fewer-rows"),
        pytest.param(DENSE3x4 + [[0.0] * 4], False, id="more-rows"),
        pytest.param([[1.5, 0.0, 0.0, 2.0], [0.0] * 4, [0.0, -1.0, 0.0]], False, id="short-row"),
        pytest.param([[1.5, 0.0, 0.0, 2.0], [0.0] * 4, [0.0, -1.0, 0.0, 1e-9]], False, id="one-cell"),
        pytest.param([tuple(r) for r in DENSE3x4], False, id="tuple-rows"),
        pytest.param(tuple(DENSE3x4), False, id="tuple"),
        pytest.param(3, False, id="number"),
        pytest.param(DenseRows([0, 2, 0], [3, 1, 0], [2.0, -1.0, 1.5], 3, 4), True, id="dense-rows"),
        pytest.param(DenseRows([0, 0, 2, 1], [0, 3, 1, 2], [1.5, 2.0, -1.0, 0.0], 3, 4), True,
                     id="dense-rows-explicit-zero"),
        pytest.param(DenseRows([0, 0], [0, 3], [1.5, 2.0], 3, 4), False, id="dense-rows-missing"),
        pytest.param(DenseRows([], [], [], 3, 5), False, id="dense-rows-other-shape"),
    ],
)
def test_dense_rows_equality(rows3x4, other, equal):
    assert (rows3x4 == other) is equal
    assert (other == rows3x4) is equal
    assert (rows3x4 != other) is (not equal)


def test_dense_rows_are_unhashable_copy_apart_and_pickle(rows3x4):
    with pytest.raises(TypeError):
        hash(rows3x4)
    with pytest.raises(TypeError):
        hash(rows3x4[0])
    arrays = rows3x4.data
    for dup in (copy.copy(rows3x4), copy.deepcopy(rows3x4), rows3x4.copy()):
        assert dup is not rows3x4 and dup == rows3x4
        dup[0][0] = -1.0
        dup.append([0.0] * 4)
        assert rows3x4 == DENSE3x4 and dup[0][0] == -1.0 and len(dup) == 4
    assert arrays.tolist() == [1.5, 2.0, -1.0]  # arrays read earlier never change
    rows3x4[2][1] = 8
    again = pickle.loads(pickle.dumps(rows3x4))
    assert again == rows3x4 and again.shape == (3, 4) and again[2] == [0.0, 8.0, 0.0, 0.0]
    assert pickle.loads(pickle.dumps(rows3x4[2])) == [0.0, 8.0, 0.0, 0.0]


def test_dense_rows_from_triplets_add_duplicates_like_csr_matrix():
    rows, cols, data = [1, 0, 1, 1], [2, 1, 2, 0], [1.0, 4.0, 2.5, -3]
    d = DenseRows(rows, cols, data, 3, 3)
    expected = csr_matrix((data, (rows, cols)), shape=(3, 3)).toarray().tolist()
    assert d == expected
    assert d.triplets() == ([0, 1, 1], [1, 0, 2], [4.0, -3.0, 3.5])


def test_dense_rows_accept_numpy_arrays():
    d = DenseRows(np.array([0, 1]), np.array([1, 0]), np.array([2.0, 3.0]), 2, 2)
    assert d == [[0.0, 2.0], [3.0, 0.0]]


@pytest.mark.parametrize(
    "args, error",
    [
        pytest.param(([0], [0], [], 1, 1), ValueError, id="length-mismatch"),
        pytest.param(([1], [0], [1.0], 1, 1), ValueError, id="row-out-of-range"),
        pytest.param(([0], [1], [1.0], 1, 1), ValueError, id="column-out-of-range"),
        pytest.param(([-1], [0], [1.0], 1, 1), ValueError, id="negative-row"),
        pytest.param(([], [], [], -1, 1), ValueError, id="negative-nrows"),
        pytest.param(([], [], [], 1, 2.0), TypeError, id="float-ncols"),
        pytest.param(([0], [0], ["a"], 1, 1), TypeError, id="text-value"),
        pytest.param((None, [0], [1.0], 1, 1), TypeError, id="rows-not-iterable"),
    ],
)
def test_dense_rows_constructor_refuses_bad_input(args, error):
    with pytest.raises(error):
        DenseRows(*args)


def test_to_dense_needs_room_for_every_column():
    s = SparseRows()
    s.append_row([(4, 1.0)], 0)
    assert s.to_dense().shape == (1, 5)
    assert s.to_dense(7)[0] == [0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0]
    with pytest.raises(ValueError, match="column 4"):
        s.to_dense(4)


def test_memory_follows_nonzeros_not_rows_times_columns():
    # 10^4 x 10^9 cells: only the three stored entries and the row offsets exist.
    big = DenseRows([0, 9999, 5000], [0, 999_999_999, 17], [1.0, 2.0, 3.0], 10_000, 10**9)
    assert len(big) == 10_000 and big.nnz == 3
    assert big.triplets() == ([0, 5000, 9999], [0, 17, 999_999_999], [1.0, 3.0, 2.0])
    assert big == DenseRows([5000, 0, 9999], [17, 0, 999_999_999], [3.0, 1.0, 2.0], 10_000, 10**9)
    assert repr(big) == "DenseRows(shape=(10000, 1000000000), nnz=3)"


def test_rows_appended_after_new_columns_still_fit():
    s = SparseRows()
    s.append_row([(0, 1)], 0)   # stored while there was one column
    s.append_row([(2, 1)], 0)   # a later auxiliary column
    assert s.to_dense(3) == [[1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]


# ------------------------------------------------------- LinearProblem.triplets

def test_linear_problem_reads_dense_rows_sparsely():
    A = DenseRows([0, 1], [1, 0], [2.0, -1.0], 2, 2)
    p = LinearProblem(sense="minimize", var_names=["x", "y"], bounds=[[0, None]] * 2,
                      integrality=[0, 0], c=[1.0, 1.0], A_eq=A, b_eq=[1.0, 2.0])
    assert p.triplets("eq") == ([0, 1], [1, 0], [2.0, -1.0])
    assert p.triplets("ub") == ([], [], [])
    p.A_eq_sparse = ([0], [0], [5.0])
    assert p.triplets("eq") == ([0], [0], [5.0])
    with pytest.raises(ValueError, match="'eq' or 'ub'"):
        p.triplets("le")


# ------------------------------------------------------- arrays over the store

def test_dense_rows_arrays_are_the_csr_of_the_rows(rows3x4):
    d = rows3x4
    assert d.indptr.dtype == np.int32 and d.indices.dtype == np.int32 and d.data.dtype == np.float64
    expected = csr_matrix(np.array(DENSE3x4))
    assert d.indptr.tolist() == expected.indptr.tolist()
    assert d.indices.tolist() == expected.indices.tolist()
    assert d.data.tolist() == expected.data.tolist()
    for a in (d.indptr, d.indices, d.data):
        assert not a.flags.writeable
        with pytest.raises(ValueError):
            a[0] = 1


def test_arrays_share_the_store_and_outlive_its_owners():
    s = SparseRows()
    s.append_row([(0, 1.5), (2, -1)], 1)
    d = s.to_dense(3)
    first, again = d.data, d.data
    assert np.shares_memory(first, again)  # views, not copies
    indices = d.indices
    del d, s
    assert first.tolist() == [1.5, -1.0] and indices.tolist() == [0, 2]


def test_a_store_that_grows_leaves_earlier_views_unchanged():
    s = SparseRows()
    s.append_row([(0, 1.0)], 1)
    view = s.to_dense(5)
    data, indptr = view.data, view.indptr
    for k in range(2000):  # enough to move the store many times over
        s.append_row([(k % 5, float(k + 2))], k)
    assert view == [[1.0, 0.0, 0.0, 0.0, 0.0]] and len(view) == 1
    assert data.tolist() == [1.0] and indptr.tolist() == [0, 1]
    later = s.to_dense(5)
    assert len(later) == 2001 and later[2000] == [0.0, 0.0, 0.0, 0.0, 2001.0]
    s.clear()
    assert len(later) == 2001 and later.data[-1] == 2001.0


def test_empty_rows_give_empty_arrays():
    d = SparseRows().to_dense(0)
    assert d.indptr.tolist() == [0] and d.indices.tolist() == [] and d.data.tolist() == []
    d = DenseRows([], [], [], 2, 3)
    assert d.indptr.tolist() == [0, 0, 0]


@pytest.mark.parametrize("make", [
    pytest.param(lambda: SparseRows().append_row([(2**31 - 1, 1.0)], 0), id="column-index"),
    pytest.param(lambda: SparseRows().to_dense(2**31), id="to-dense-columns"),
    pytest.param(lambda: DenseRows([], [], [], 1, 2**31), id="dense-columns"),
    pytest.param(lambda: DenseRows([], [], [], 2**31, 1), id="dense-rows"),
])
def test_indices_beyond_what_the_solvers_take_are_refused(make):
    with pytest.raises(ValueError, match="beyond the limit"):
        make()


def test_largest_column_the_solvers_take_is_kept():
    s = SparseRows()
    s.append_row([(2**31 - 2, 1.0)], 0)
    assert s.cols == [2**31 - 2] and s.min_cols == 2**31 - 1
    assert s.to_dense().shape == (1, 2**31 - 1)
