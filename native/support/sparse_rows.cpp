/*
 * Keeps constraint rows in compressed form and shows them to Python as lists, dense rows and NumPy
 * arrays. SparseRows appends checked rows to a shared RowStore; DenseRows takes a share of such a
 * store or builds one from triplets, and holds overwritten rows dense in written_ until flush()
 * folds them into a new store. A writer first copies a store that has another owner, so views and
 * arrays keep the values they were made with. bind_sparse_rows must have registered the types
 * before any of these objects is handed to Python.
 */
#include "support/sparse_rows.hpp"
#include "support/setelems.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <nanobind/stl/string.h>

#include "support/pytext.hpp"

namespace vantel {

namespace {

// 2^53 = 9007199254740992: up to this size every integer has an exact double, so a coefficient can
// be stored as a double and still be given back as the same int.
constexpr int64_t kMaxExactInt = int64_t{1} << 53;
// Above this many cells repr() summarises instead of writing every row.
constexpr int64_t kReprCellLimit = 1'000'000;

// The Python error must be set before the throw, since nb::python_error takes over the error that
// is pending. raise_value follows the same order.
[[noreturn]] void raise_type(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw nb::python_error();
}

[[noreturn]] void raise_value(const std::string& msg) {
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw nb::python_error();
}

std::string tp_name_of(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Converts a Python int and marks it as an int only when the double holds it exactly. 5 gives
// {5.0, true}; 2^53 + 1 gives the nearest double, 2^53, marked as a float, so that the rounded
// value is never shown as an exact int.
Coef long_coef(PyObject* p) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    // -1 is also an ordinary value, so it means failure only together with a pending error. An int
    // too large for 64 bits sets `overflow` instead and goes on to the conversion below.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow && v >= -kMaxExactInt && v <= kMaxExactInt) return {static_cast<double>(v), true};
    double d = PyLong_AsDouble(p);  // OverflowError beyond the float range
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return {d, false};
}

// Two exact ints are summed in 64 bits, where the largest possible sum, 2^54, fits. The sum keeps
// its int mark only within 2^53: 2^53 + 1 becomes a float. One float operand makes the sum a
// float.
Coef add(Coef a, Coef b) {
    if (a.is_int && b.is_int) {
        int64_t s = static_cast<int64_t>(a.value) + static_cast<int64_t>(b.value);
        return {static_cast<double>(s), s >= -kMaxExactInt && s <= kMaxExactInt};
    }
    return {a.value + b.value, false};
}

// An int is dropped only when it is exactly zero, a float when it lies within kDropTol of zero.
// NaN fails the comparison too and so counts as not kept; callers have to test for it separately.
bool kept(Coef c) { return c.is_int ? c.value != 0.0 : std::fabs(c.value) > SparseRows::kDropTol; }

// Grows capacity geometrically so that `extra` more push_backs cannot throw.
template <class V>
void reserve_more(V& v, size_t extra) {
    // With 100 entries in a full vector of capacity 100, asking for 3 more reserves 200, not 103.
    // Reserving the exact need for each row would move the whole vector at every append.
    size_t need = v.size() + extra;
    if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

// An int from an int or an object with __index__ (not a float).
int64_t int_arg(nb::handle obj, const char* what) {
    // Accepts whatever has __index__, so NumPy integers and bools pass while 2.0 is refused. A
    // value beyond 64 bits leaves with the OverflowError of the conversion below.
    PyObject* p = obj.ptr();
    if (!PyLong_Check(p) && !PyIndex_Check(p))
        raise_type(std::string(what) + " must be an int, not '" + tp_name_of(obj) + "'");
    nb::object i = nb::steal(PyNumber_Index(p));
    if (!i.is_valid()) throw nb::python_error();
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<int64_t>(v);
}

// A non-negative index, as int_arg.
int64_t to_index(nb::handle obj, const char* what) {
    int64_t v = int_arg(obj, what);
    if (v < 0) raise_value(std::string(what) + " must be non-negative, got " + int_text(v));
    return v;
}

// Items of a sequence or other iterable as a new list.
nb::list as_list(nb::handle obj, const char* what) {
    if (PyList_CheckExact(obj.ptr())) return nb::borrow<nb::list>(obj);
    PyObject* seq = PySequence_List(obj.ptr());
    if (!seq) {
        PyErr_Clear();
        raise_type(std::string(what) + " must be an iterable, not '" + tp_name_of(obj) + "'");
    }
    return nb::steal<nb::list>(seq);
}

// One float object stands for the zero cells of all row lists. Floats cannot change, so sharing it
// is harmless, and a mostly zero row creates new objects only for its nonzeros.
nb::object zero_float() {
    static PyObject* zero = PyFloat_FromDouble(0.0);  // immortal enough: held for the process
    if (!zero) {
        zero = PyFloat_FromDouble(0.0);
        if (!zero) throw nb::python_error();
    }
    return nb::borrow(zero);
}

}  // namespace

// The order of the tests decides the int mark: floats and their subclasses come first and are
// never ints, then ints (bool included), then objects with __index__, and last those that only
// convert to float. An integer-like object that also has __float__ thus keeps its int mark.
Coef to_coef(nb::handle obj, const char* what) {
    PyObject* p = obj.ptr();
    if (PyFloat_Check(p)) return {PyFloat_AS_DOUBLE(p), false};
    if (PyLong_Check(p)) return long_coef(p);
    if (PyIndex_Check(p)) {  // numpy integers and the like
        nb::object i = nb::steal(PyNumber_Index(p));
        if (!i.is_valid()) throw nb::python_error();
        return long_coef(i.ptr());
    }
    // Checking the slot first gives objects without a float conversion, such as a str, the error
    // below, which names the argument, instead of Python's general one.
    PyNumberMethods* nm = Py_TYPE(p)->tp_as_number;
    if (nm && nm->nb_float) {
        double d = PyFloat_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return {d, false};
    }
    raise_type(std::string(what) + " must be a real number, not '" + tp_name_of(obj) + "'");
}

// ---------------------------------------------------------------- SparseRows

namespace {
[[noreturn]] void too_large(const char* what, int64_t v, int64_t limit) {
    raise_value(std::string(what) + " " + int_text(v) + " is beyond the limit of " + int_text(limit) +
                " that the solvers take");
}
}  // namespace

SparseRows::SparseRows() : store_(std::make_shared<RowStore>()) {}

// Every change to the rows has to go through the reference returned here. Take it anew for each
// change: a view made in between shares the store, and writing through an older reference would
// alter that view.
RowStore& SparseRows::writable() {
    // A view holds the store: give the views the old one and write a copy.
    if (store_.use_count() > 1) store_ = std::make_shared<RowStore>(*store_);
    return *store_;
}

// Makes room for a batch of known size. Growth is exact here, unlike in reserve_more, so calling
// this once per row would give up the geometric growth and could reallocate at each call.
void SparseRows::reserve(size_t rows, size_t entries) {
    RowStore& st = writable();
    auto room = [](auto& v, size_t extra) {
        if (v.size() + extra > v.capacity()) v.reserve(v.size() + extra);
    };
    room(st.cols, entries);
    room(st.vals, entries);
    room(st.is_int, entries);
    room(st.start, rows);
    room(st.rhs, rows);
}

// Checks, sorts and merges the row in the caller's vector, then commits it to the store. A refused
// row leaves the store as it was, but `entries` may already be reordered or merged by then. After
// success `entries` holds exactly the cells that were stored.
int64_t SparseRows::append_row_in_place(std::vector<RowEntry>& entries, double rhs) {
    // Only NaN is refused here: an infinite right-hand side is accepted, while an infinite
    // coefficient is not.
    if (std::isnan(rhs)) raise_value("right-hand side must not be NaN");
    for (const RowEntry& e : entries) {
        if (e.col < 0) raise_value("column index must be non-negative, got " + int_text(e.col));
        // The limit is checked on the 64-bit index because the commit below narrows columns to 32
        // bits.
        if (e.col >= kMaxIndex) too_large("column index", e.col, kMaxIndex - 1);
        if (!std::isfinite(e.coef.value))
            raise_value("coefficient of column " + int_text(e.col) + " is not finite: " +
                        float_repr(e.coef.value));
    }
    auto by_col = [](const RowEntry& a, const RowEntry& b) { return a.col < b.col; };
    // Rows mostly come in column order; sorting would still allocate a buffer.
    if (!std::is_sorted(entries.begin(), entries.end(), by_col))
        std::stable_sort(entries.begin(), entries.end(), by_col);
    // Merges in place: `out` never passes the read position, so no unread entry is overwritten.
    // (2, 1.5), (0, 1), (2, -1.5) is sorted to columns 0, 2, 2; the two cells of column 2 add up
    // to 0.0 and are dropped, which leaves out = 1.
    size_t out = 0;
    for (size_t i = 0; i < entries.size();) {
        RowEntry acc = entries[i++];
        while (i < entries.size() && entries[i].col == acc.col) acc.coef = add(acc.coef, entries[i++].coef);
        // Finite values can still overflow when added: 1e308 twice in one column gives infinity,
        // which the check on the single entries cannot see.
        if (!std::isfinite(acc.coef.value))
            raise_value("coefficient of column " + int_text(acc.col) + " is not finite after adding duplicates");
        if (kept(acc.coef)) entries[out++] = acc;
    }
    entries.resize(out);
    // Both limits are tested with the merged count and before the store is touched, since row
    // starts and columns are kept as 32-bit numbers.
    if (nrows() + 1 > kMaxIndex) too_large("row count", nrows() + 1, kMaxIndex);
    if (static_cast<int64_t>(nnz() + out) > kMaxIndex)
        too_large("nonzero count", static_cast<int64_t>(nnz() + out), kMaxIndex);

    // Commit: after these reservations nothing below can throw.
    RowStore& st = writable();
    reserve_more(st.cols, out);
    reserve_more(st.vals, out);
    reserve_more(st.is_int, out);
    reserve_more(st.start, 1);
    reserve_more(st.rhs, 1);
    const int64_t r = st.nrows();
    for (const RowEntry& e : entries) {
        st.cols.push_back(static_cast<int32_t>(e.col));
        st.vals.push_back(e.coef.value);
        st.is_int.push_back(e.coef.is_int ? 1 : 0);
    }
    // A row ends where the next one starts, so this pushes the entry count after the row; an empty
    // row repeats the previous start.
    st.start.push_back(static_cast<int32_t>(st.vals.size()));
    st.rhs.push_back(rhs);
    // The entries are sorted, so the last one has the highest column. Dropped cells do not count:
    // a row whose only cell is zero in column 9 does not raise min_cols_ to 10.
    if (out) min_cols_ = std::max(min_cols_, entries.back().col + 1);
    return r;
}

// Both input forms are converted into a local vector before append_row is called, so an item that
// fails to convert stores nothing, however many came before it.
int64_t SparseRows::append_row_py(nb::handle entries, nb::handle rhs) {
    double b = to_coef(rhs, "right-hand side").value;
    std::vector<RowEntry> row;
    auto add_entry = [&](nb::handle col, nb::handle coef) {
        int64_t c = to_index(col, "column index");
        std::string what = "coefficient of column " + int_text(c);
        row.push_back({c, to_coef(coef, what.c_str())});
    };
    if (PyDict_Check(entries.ptr())) {
        // A copy of the items: coefficient conversion may run Python code.
        nb::list items = nb::steal<nb::list>(PyDict_Items(entries.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        row.reserve(items.size());
        for (nb::handle item : items) add_entry(nb::handle(PyTuple_GET_ITEM(item.ptr(), 0)),
                                                nb::handle(PyTuple_GET_ITEM(item.ptr(), 1)));
    } else {
        nb::list items = as_list(entries, "row entries");
        row.reserve(items.size());
        for (nb::handle item : items) {
            PyObject* p = item.ptr();
            // Only tuples and lists pass as pairs. Another sequence of length two, such as the str
            // "ab", is refused here with a message about the pair.
            if (!(PyTuple_Check(p) || PyList_Check(p)) || PySequence_Size(p) != 2)
                raise_type("row entries must be (column, coefficient) pairs, got '" + tp_name_of(item) + "'");
            nb::object col = nb::steal(PySequence_GetItem(p, 0));
            nb::object coef = nb::steal(PySequence_GetItem(p, 1));
            if (!col.is_valid() || !coef.is_valid()) throw nb::python_error();
            add_entry(col, coef);
        }
    }
    return append_row(std::move(row), b);
}

// A cell's position is its column, so skipped zeros still advance the counter: [0, 3, 0, 2] gives
// the entries (1, 3) and (3, 2). Trailing zeros therefore do not raise min_cols_.
int64_t SparseRows::append_dense_row_py(nb::handle row, nb::handle rhs) {
    double b = to_coef(rhs, "right-hand side").value;
    nb::list items = as_list(row, "dense row");
    std::vector<RowEntry> entries;
    int64_t j = 0;
    for (nb::handle item : items) {
        std::string what = "coefficient of column " + int_text(j);
        Coef c = to_coef(item, what.c_str());
        // kept() is false for NaN, so without the second test a NaN would vanish like a zero.
        // Passing it on lets append_row refuse it.
        if (kept(c) || !std::isfinite(c.value)) entries.push_back({j, c});
        ++j;
    }
    return append_row(std::move(entries), b);
}

namespace {
// A new list of n items, item k made by make(k) (a new reference or null).
template <class Make>
nb::list build_list(size_t n, Make make) {
    nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!out.is_valid()) throw nb::python_error();
    for (size_t k = 0; k < n; ++k) {
        PyObject* v = make(k);
        // Leaving with part of the list filled is fine: the slots not yet set are null, and the
        // list's destructor skips them. A slot that was set belongs to the list, as
        // PyList_SET_ITEM takes over the reference.
        if (!v) throw nb::python_error();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), v);
    }
    return out;
}
}  // namespace

// Expands the row starts into one row number per entry: starts 0, 2, 3 give the list [0, 0, 1].
// Empty rows leave no trace in it, so the number of rows cannot be read from this list.
nb::list SparseRows::rows_list() const {
    const RowStore& st = *store_;
    nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(st.nnz())));
    if (!out.is_valid()) throw nb::python_error();
    for (int64_t r = 0; r < st.nrows(); ++r) {
        const size_t b = static_cast<size_t>(st.start[static_cast<size_t>(r)]);
        const size_t e = static_cast<size_t>(st.start[static_cast<size_t>(r) + 1]);
        for (size_t k = b; k < e; ++k) {
            PyObject* v = PyLong_FromLongLong(r);
            if (!v) throw nb::python_error();
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), v);
        }
    }
    return out;
}

nb::list SparseRows::cols_list() const {
    const auto& cols = store_->cols;
    return build_list(cols.size(), [&](size_t k) { return PyLong_FromLong(cols[k]); });
}

// Gives entries back with the type they came in: those marked as ints lie within 2^53, so the cast
// from double is exact, and 3 comes back as 3 instead of 3.0.
nb::list SparseRows::data_list() const {
    const RowStore& st = *store_;
    return build_list(st.vals.size(), [&](size_t k) {
        return st.is_int[k] ? PyLong_FromLongLong(static_cast<long long>(st.vals[k])) : PyFloat_FromDouble(st.vals[k]);
    });
}

nb::list float_list(const std::vector<double>& v) {
    return build_list(v.size(), [&](size_t k) { return PyFloat_FromDouble(v[k]); });
}

nb::list SparseRows::rhs_list() const { return float_list(store_->rhs); }

void SparseRows::clear() {
    // Views keep the rows they were given.
    store_ = std::make_shared<RowStore>();
    // Reset along with the rows, or to_dense() without a column count would still use the width of
    // the rows that were dropped.
    min_cols_ = 0;
}

// ----------------------------------------------------------------- DenseRows

namespace {
void check_ncols(int64_t ncols) {
    if (ncols < 0) raise_value("ncols must be non-negative, got " + int_text(ncols));
    if (ncols > SparseRows::kMaxIndex) too_large("ncols", ncols, SparseRows::kMaxIndex);
}
}  // namespace

// Shares the store instead of copying it; the first write on either side makes that side's copy.
// min_cols() is one more than the highest column held, so a matrix of 3 columns accepts rows up to
// column 2.
DenseRows::DenseRows(const SparseRows& rows, int64_t ncols) : store_(rows.share()), ncols_(ncols) {
    check_ncols(ncols);
    if (rows.min_cols() > ncols)
        raise_value("rows hold column " + int_text(rows.min_cols() - 1) + " but there are only " +
                    int_text(ncols) + " columns");
}

// Builds a matrix from triplets in any order. Unlike append_row, it keeps cells that are zero or
// add up to zero as stored entries, and it leaves the right-hand sides empty. The store is built
// in a local and assigned last.
DenseRows::DenseRows(const std::vector<int64_t>& rows, const std::vector<int64_t>& cols,
                     const std::vector<double>& data, int64_t nrows, int64_t ncols)
    : ncols_(ncols) {
    if (nrows < 0) raise_value("nrows must be non-negative, got " + int_text(nrows));
    if (nrows > SparseRows::kMaxIndex) too_large("nrows", nrows, SparseRows::kMaxIndex);
    check_ncols(ncols);
    if (rows.size() != cols.size() || rows.size() != data.size())
        raise_value("rows, cols and data must have the same length");
    if (static_cast<int64_t>(rows.size()) > SparseRows::kMaxIndex)
        too_large("nonzero count", static_cast<int64_t>(rows.size()), SparseRows::kMaxIndex);
    for (size_t k = 0; k < rows.size(); ++k) {
        // These range checks must come before the bucketing, which uses the row numbers as vector
        // positions without further tests.
        if (rows[k] < 0 || rows[k] >= nrows)
            raise_value("row index " + int_text(rows[k]) + " out of range for " + int_text(nrows) + " rows");
        if (cols[k] < 0 || cols[k] >= ncols)
            raise_value("column index " + int_text(cols[k]) + " out of range for " + int_text(ncols) +
                        " columns");
    }
    // Bucket by row, then sort each row by column and add up duplicate cells.
    const size_t n = rows.size();
    const size_t m = static_cast<size_t>(nrows);
    // A counting sort by row. With rows 1, 0, 1 and m = 2 the counts are 0, 1, 2 and the running
    // sums 0, 1, 3: row 0 has cell 0, row 1 has cells 1 and 2. `next` starts as a copy and moves
    // on as cells are placed, while `first` keeps the bounds for the second pass.
    std::vector<size_t> first(m + 1, 0);
    for (int64_t r : rows) ++first[static_cast<size_t>(r) + 1];
    for (size_t r = 0; r < m; ++r) first[r + 1] += first[r];
    std::vector<size_t> next(first.begin(), first.end() - 1);
    std::vector<std::pair<int64_t, double>> cells(n);
    for (size_t k = 0; k < n; ++k) cells[next[static_cast<size_t>(rows[k])]++] = {cols[k], data[k]};
    auto st = std::make_shared<RowStore>();
    st->start.assign(m + 1, 0);
    st->cols.reserve(n);
    st->vals.reserve(n);
    for (size_t r = 0; r < m; ++r) {
        auto b = cells.begin() + static_cast<std::ptrdiff_t>(first[r]);
        auto e = cells.begin() + static_cast<std::ptrdiff_t>(first[r + 1]);
        // Stable, so duplicate cells are added in the order of the input and the rounded sum does
        // not depend on the sort.
        std::stable_sort(b, e, [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto it = b; it != e;) {
            auto acc = *it++;
            while (it != e && it->first == acc.first) acc.second += (it++)->second;
            st->cols.push_back(static_cast<int32_t>(acc.first));
            st->vals.push_back(acc.second);
        }
        // Taken from the merged values and not from `first`, which still counts duplicates.
        st->start[r + 1] = static_cast<int32_t>(st->vals.size());
    }
    st->is_int.assign(st->vals.size(), 0);
    // Room was reserved for all n triplets; merged duplicates leave part of it unused.
    st->cols.shrink_to_fit();
    st->vals.shrink_to_fit();
    store_ = std::move(st);
}

// Builds row r as a new list of ncols_ floats. All slots get the shared zero first and then the
// nonzeros replace it. The list is independent of the matrix, so changing it changes no cell.
nb::list DenseRows::row_list(int64_t r) const {
    nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(ncols_)));
    if (!out.is_valid()) throw nb::python_error();
    nb::object zero = zero_float();
    for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(ncols_); ++j)
        PyList_SET_ITEM(out.ptr(), j, nb::object(zero).release().ptr());
    auto w = written_.find(r);
    if (w != written_.end()) {
        const std::vector<double>& v = w->second;
        // A written row may be shorter than the matrix, when a short row was assigned or the
        // matrix was widened later; the cells beyond its end keep the zero.
        for (size_t j = 0; j < v.size() && static_cast<int64_t>(j) < ncols_; ++j) {
            if (v[j] == 0.0) continue;
            PyObject* f = PyFloat_FromDouble(v[j]);
            if (!f) throw nb::python_error();
            // PyList_SetItem releases the zero already in the slot; the macro used for the first
            // fill would leak that reference.
            PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(j), f);
        }
        return out;
    }
    for (size_t k = row_begin(r); k < row_end(r); ++k) {
        PyObject* v = PyFloat_FromDouble(value_at(k));
        if (!v) throw nb::python_error();
        PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(col_at(k)), v);  // drops the shared zero
    }
    return out;
}

// Entry k of the store goes to position k of each list, because the rows lie one after another in
// the store. The lists can be passed back to the five-argument constructor.
nb::tuple DenseRows::triplets() const {
    const Py_ssize_t n = static_cast<Py_ssize_t>(nnz());
    nb::list rows = nb::steal<nb::list>(PyList_New(n));
    nb::list cols = nb::steal<nb::list>(PyList_New(n));
    nb::list data = nb::steal<nb::list>(PyList_New(n));
    if (!rows.is_valid() || !cols.is_valid() || !data.is_valid()) throw nb::python_error();
    for (int64_t r = 0; r < nrows(); ++r) {
        for (size_t k = row_begin(r); k < row_end(r); ++k) {
            PyObject* a = PyLong_FromLongLong(r);
            PyObject* b = PyLong_FromLongLong(col_at(k));
            PyObject* c = PyFloat_FromDouble(value_at(k));
            const Py_ssize_t i = static_cast<Py_ssize_t>(k);
            // SET_ITEM on a fresh list: a NULL slot is released safely on error.
            PyList_SET_ITEM(rows.ptr(), i, a);
            PyList_SET_ITEM(cols.ptr(), i, b);
            PyList_SET_ITEM(data.ptr(), i, c);
            if (!a || !b || !c) throw nb::python_error();
        }
    }
    return nb::make_tuple(rows, cols, data);
}

// Reads one cell without building the row. The caller must pass r and j within the matrix, as the
// bindings do through position(). A written row is looked up first because the store still holds
// its former values.
double DenseRows::cell(int64_t r, int64_t j) const {
    auto w = written_.find(r);
    if (w != written_.end()) return static_cast<size_t>(j) < w->second.size() ? w->second[static_cast<size_t>(j)] : 0.0;
    const RowStore& st = *store_;
    auto b = st.cols.begin() + st.start[static_cast<size_t>(r)];
    auto e = st.cols.begin() + st.start[static_cast<size_t>(r) + 1];
    // Works because the columns of a stored row ascend without duplicates.
    auto it = std::lower_bound(b, e, static_cast<int32_t>(j));
    return it != e && *it == j ? st.vals[static_cast<size_t>(it - st.cols.begin())] : 0.0;
}

RowStore& DenseRows::writable() {
    // Pending rows are folded in before the reference is taken: flush() puts a new store in place,
    // so a reference obtained earlier would point to the replaced one.
    flushed();
    // Another owner (a SparseRows, a copy, a NumPy array) sees the store as it was.
    if (store_.use_count() != 1) store_ = std::make_shared<RowStore>(*store_);
    // Every store a DenseRows holds was made as a non-const RowStore.
    return const_cast<RowStore&>(*store_);
}

// Only ever grows the width. Stored rows need no change, since a column without an entry reads as
// zero.
void DenseRows::widen(int64_t ncols) {
    if (ncols <= ncols_) return;
    check_ncols(ncols);
    ncols_ = ncols;
}

// Converts and checks a whole row before the caller changes anything, so a refused row leaves the
// matrix as it was.
std::vector<double> DenseRows::dense_values(nb::handle row) {
    // A tuple of the values (a list would be the caller's own): a value's
    // conversion may run Python code that changes the row.
    PyObject* t = PySequence_Tuple(row.ptr());
    if (!t) {
        // Only the TypeError for something that cannot be iterated is reworded; an error of
        // another type raised while iterating passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise_type("a row must be a sequence of numbers");
    }
    nb::object seq = nb::steal(t);
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    if (n > SparseRows::kMaxIndex) too_large("row length", n, SparseRows::kMaxIndex);
    std::vector<double> out(static_cast<size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) {
        nb::object item = nb::borrow(PyTuple_GET_ITEM(seq.ptr(), j));
        double v = to_coef(item, "row value").value;
        if (!std::isfinite(v)) raise_value("row values must be finite, got " + float_repr(v));
        out[static_cast<size_t>(j)] = v;
    }
    return out;
}

// A row shorter than the matrix is accepted, its missing cells being zero; a longer one widens the
// matrix. Conversion and limit checks come before widen() and writable(), so a refused row changes
// nothing.
void DenseRows::append_py(nb::handle row) {
    std::vector<double> v = dense_values(row);
    if (nrows() >= SparseRows::kMaxIndex) too_large("row count", nrows() + 1, SparseRows::kMaxIndex);
    size_t nz = 0;
    for (double x : v) nz += x != 0.0;
    if (static_cast<int64_t>(nnz() + nz) > SparseRows::kMaxIndex)
        too_large("nonzero count", static_cast<int64_t>(nnz() + nz), SparseRows::kMaxIndex);
    widen(static_cast<int64_t>(v.size()));
    RowStore& st = writable();
    // The right-hand sides are the caller's list: a row appended here has none of its own.
    bool with_rhs = st.rhs.size() == static_cast<size_t>(st.nrows());
    for (size_t j = 0; j < v.size(); ++j) {
        if (v[j] == 0.0) continue;
        st.cols.push_back(static_cast<int32_t>(j));
        st.vals.push_back(v[j]);
        st.is_int.push_back(0);
    }
    st.start.push_back(static_cast<int32_t>(st.vals.size()));
    // NaN marks a row without a right-hand side and keeps the vector at one value per row. It
    // cannot be confused with a real one, as append_row_in_place refuses NaN.
    if (with_rhs) st.rhs.push_back(std::numeric_limits<double>::quiet_NaN());
}

// Appends all rows of another store after checking the counts and every column, so a refusal
// leaves this matrix unchanged.
void DenseRows::append_rows(const RowStore& src, int64_t ncols) {
    if (nrows() + src.nrows() > SparseRows::kMaxIndex)
        too_large("row count", nrows() + src.nrows(), SparseRows::kMaxIndex);
    if (static_cast<int64_t>(nnz() + src.nnz()) > SparseRows::kMaxIndex)
        too_large("nonzero count", static_cast<int64_t>(nnz() + src.nnz()), SparseRows::kMaxIndex);
    for (int32_t c : src.cols)
        if (c >= ncols) raise_value("rows hold column " + int_text(c) + " but there are only " + int_text(ncols) +
                                    " columns");
    widen(ncols);
    RowStore& st = writable();
    bool with_rhs = st.rhs.size() == static_cast<size_t>(st.nrows()) &&
                    src.rhs.size() == static_cast<size_t>(src.nrows());
    // Right-hand sides are kept here only when both parts have one for each row; a vector covering
    // only some of the rows could not be matched to them.
    if (!with_rhs) st.rhs.clear();
    const int32_t base = static_cast<int32_t>(st.vals.size());
    st.cols.insert(st.cols.end(), src.cols.begin(), src.cols.end());
    st.vals.insert(st.vals.end(), src.vals.begin(), src.vals.end());
    st.is_int.insert(st.is_int.end(), src.is_int.begin(), src.is_int.end());
    // Starts at 1 because this store's last start already marks where the first new row begins.
    // With 5 entries held and source starts 0, 2, 3, the values pushed are 7 and 8.
    for (int64_t r = 1; r <= src.nrows(); ++r) st.start.push_back(base + src.start[static_cast<size_t>(r)]);
    if (with_rhs) st.rhs.insert(st.rhs.end(), src.rhs.begin(), src.rhs.end());
}

// Holds the new row beside the store until a flush, so repeated assignments do not rebuild the
// store each time. r must be a valid row, which set_item ensures. A shorter row leaves its
// remaining cells zero and does not narrow the matrix.
void DenseRows::set_row_py(int64_t r, nb::handle row) {
    std::vector<double> v = dense_values(row);
    widen(static_cast<int64_t>(v.size()));
    written_[r] = std::move(v);
}

void DenseRows::set_cell(int64_t r, int64_t j, nb::handle value) {
    // Converted and checked first, so a bad value does not turn the row dense.
    double v = to_coef(value, "row value").value;
    if (!std::isfinite(v)) raise_value("row values must be finite, got " + float_repr(v));
    auto w = written_.find(r);
    if (w == written_.end()) {
        // The row becomes dense only now that it is written.
        std::vector<double> row(static_cast<size_t>(ncols_), 0.0);
        // Row r is not in written_ at this point, so the store has its current values.
        const RowStore& st = *store_;
        for (size_t k = static_cast<size_t>(st.start[static_cast<size_t>(r)]);
             k < static_cast<size_t>(st.start[static_cast<size_t>(r) + 1]); ++k)
            row[static_cast<size_t>(st.cols[k])] = st.vals[k];
        w = written_.emplace(r, std::move(row)).first;
    }
    // A row written while it was shorter than the matrix is now filled with zeros to the full
    // width, which makes room for column j.
    if (static_cast<size_t>(j) >= w->second.size()) w->second.resize(static_cast<size_t>(ncols_), 0.0);
    w->second[static_cast<size_t>(j)] = v;
}

// Merges the written rows into a new store and leaves the old one untouched for its other owners.
// It is const because the matrix reads the same before and after. The cost is that of all entries,
// so many writes should be folded in together instead of one by one.
void DenseRows::flush() const {
    const RowStore& old = *store_;
    auto st = std::make_shared<RowStore>();
    st->start.reserve(old.start.size());
    st->rhs = old.rhs;
    size_t extra = 0;
    for (const auto& [r, v] : written_) extra += v.size();
    st->cols.reserve(old.cols.size() + extra);
    st->vals.reserve(old.vals.size() + extra);
    st->is_int.reserve(old.cols.size() + extra);
    for (int64_t r = 0; r < old.nrows(); ++r) {
        auto w = written_.find(r);
        if (w != written_.end()) {
            for (size_t j = 0; j < w->second.size(); ++j) {
                // Zeros of a dense row are not stored, so setting a cell to zero removes its entry
                // here.
                if (w->second[j] == 0.0) continue;
                st->cols.push_back(static_cast<int32_t>(j));
                st->vals.push_back(w->second[j]);
                st->is_int.push_back(0);
            }
        } else {
            for (size_t k = static_cast<size_t>(old.start[static_cast<size_t>(r)]);
                 k < static_cast<size_t>(old.start[static_cast<size_t>(r) + 1]); ++k) {
                st->cols.push_back(old.cols[k]);
                st->vals.push_back(old.vals[k]);
                st->is_int.push_back(old.is_int.empty() ? 0 : old.is_int[k]);
            }
        }
        // Checked before the count is narrowed to 32 bits below. store_ and written_ are changed
        // only after the loop, so this error loses no pending row.
        if (st->vals.size() > static_cast<size_t>(SparseRows::kMaxIndex))
            too_large("nonzero count", static_cast<int64_t>(st->vals.size()), SparseRows::kMaxIndex);
        st->start.push_back(static_cast<int32_t>(st->vals.size()));
    }
    store_ = std::move(st);
    // Cleared only after the new store is in place, since until then written_ has the only copy of
    // these rows.
    written_.clear();
}

// Walks both rows by ascending column like a merge. An entry found on one side only must be zero,
// so {0: 1, 2: 0.0} equals {0: 1}. NaN equals nothing, so a matrix holding one does not even equal
// itself.
bool DenseRows::same_cells(const DenseRows& o) const {
    if (nrows() != o.nrows() || ncols_ != o.ncols_) return false;
    for (int64_t r = 0; r < nrows(); ++r) {
        size_t i = row_begin(r), ie = row_end(r), j = o.row_begin(r), je = o.row_end(r);
        while (i < ie || j < je) {
            if (j >= je || (i < ie && col_at(i) < o.col_at(j))) {
                if (!(value_at(i++) == 0.0)) return false;
            } else if (i >= ie || o.col_at(j) < col_at(i)) {
                if (!(o.value_at(j++) == 0.0)) return false;
            } else {
                if (!(value_at(i++) == o.value_at(j++))) return false;
            }
        }
    }
    return true;
}

// ------------------------------------------------------------ NumPy arrays

namespace {

// Memory that NumPy views through the buffer protocol; the object keeps its
// owner alive. (nanobind's ndarray export ends the process when one of its
// own small allocations fails; this path makes only checked Python calls.)
struct ArrayMemory {
    std::shared_ptr<const void> keep;
    void* data = nullptr;
    Py_ssize_t bytes = 0;
    bool writable = false;
};

// The view takes a reference to `self`, whose `keep` owns the memory, so the data lives as long as
// the array does. For read-only memory a request for a writable buffer fails with BufferError.
int array_memory_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    ArrayMemory* m = nb::inst_ptr<ArrayMemory>(self);
    return PyBuffer_FillInfo(view, self, m->data, m->bytes, m->writable ? 0 : 1, flags);
}

PyType_Slot array_memory_slots[] = {{Py_bf_getbuffer, reinterpret_cast<void*>(array_memory_getbuffer)},
                                    {0, nullptr}};

// A one-dimensional array of `dtype` over `bytes` bytes at `data`.
nb::object view_array(std::shared_ptr<const void> keep, const void* data, size_t bytes, bool writable,
                      const char* dtype) {
    static double dummy = 0.0;  // NumPy wants an address even for no bytes
    ArrayMemory m;
    m.keep = std::move(keep);
    m.data = const_cast<void*>(bytes ? data : &dummy);
    m.bytes = static_cast<Py_ssize_t>(bytes);
    m.writable = writable;
    // From here the Python object owns the share of the memory. For an array over a store that
    // share also counts as another owner, so later writes to the matrix go to a copy and the array
    // does not change.
    nb::object mem = nb::cast(std::move(m), nb::rv_policy::move);
    nb::object numpy = owned(PyImport_ImportModule("numpy"));
    return numpy.attr("frombuffer")(mem, new_str(dtype));
}

// Any type other than double is labelled int32, so only vectors of double and int32_t may be
// viewed through this.
template <class T>
const char* dtype_of() {
    return std::is_same_v<T, double> ? "float64" : "int32";
}

// `v` must be a vector inside `store`: the share handed on is all that keeps its memory alive. The
// array is read-only because others may hold the same store.
template <class T>
nb::object store_view(std::shared_ptr<const RowStore> store, const std::vector<T>& v) {
    const T* data = v.data();
    size_t bytes = v.size() * sizeof(T);
    return view_array(std::move(store), data, bytes, false, dtype_of<T>());
}

// Moves the vector into a holder that belongs to the array alone, which is why this array may be
// writable. Address and size are read before the holder is moved into the call.
template <class T>
nb::object owned_view(std::vector<T>&& v) {
    auto holder = std::make_shared<std::vector<T>>(std::move(v));
    const T* data = holder->data();
    size_t bytes = holder->size() * sizeof(T);
    return view_array(std::move(holder), data, bytes, true, dtype_of<T>());
}

}  // namespace

nb::object store_start_array(std::shared_ptr<const RowStore> store) {
    // The reference is bound before the pointer is moved. It stays valid because the moved pointer
    // still owns the same store; the three functions below rely on this too.
    const auto& v = store->start;
    return store_view(std::move(store), v);
}

nb::object store_cols_array(std::shared_ptr<const RowStore> store) {
    const auto& v = store->cols;
    return store_view(std::move(store), v);
}

nb::object store_vals_array(std::shared_ptr<const RowStore> store) {
    const auto& v = store->vals;
    return store_view(std::move(store), v);
}

nb::object store_rhs_array(std::shared_ptr<const RowStore> store) {
    const auto& v = store->rhs;
    return store_view(std::move(store), v);
}

nb::object owned_array(std::vector<double>&& v) { return owned_view(std::move(v)); }
nb::object owned_array(std::vector<int32_t>&& v) { return owned_view(std::move(v)); }

nb::object owned_pair_array(std::vector<double>&& both, size_t n) {
    if (both.size() != 2 * n) throw std::invalid_argument("owned_pair_array: size mismatch");
    // Column-major (n, 2): lower bounds first, then upper bounds.
    nb::object flat = owned_view(std::move(both));
    // For n = 2 the values l0, l1, u0, u1 become the rows (l0, l1) and (u0, u1), and the transpose
    // gives the pairs (l0, u0) and (l1, u1) without copying.
    return flat.attr("reshape")(2, n).attr("T");
}

// ------------------------------------------------------------ read-only copies

namespace {

// Sets the error that all refusing slots share. The null result suits slots that return an object;
// those that return an int have to answer -1 instead, hence the small wrappers below.
PyObject* refuse_change(PyObject*) {
    PyErr_SetString(PyExc_TypeError,
                    "this list is a read-only copy of rows held natively, a change to it would be lost: "
                    "rows enter through the row methods (_append_sparse_row, _append_sparse_coef_row of "
                    "the generator; append_row, append_dense_row of SparseRows)");
    return nullptr;
}
PyObject* refuse_method(PyObject* self, PyObject*, PyObject*) { return refuse_change(self); }
int refuse_assign(PyObject* self, PyObject*, PyObject*) {
    refuse_change(self);
    return -1;
}
int refuse_item(PyObject* self, Py_ssize_t, PyObject*) {
    refuse_change(self);
    return -1;
}
PyObject* refuse_inplace(PyObject* self, PyObject*) { return refuse_change(self); }
PyObject* refuse_repeat(PyObject* self, Py_ssize_t) { return refuse_change(self); }
// list.__init__ replaces the contents of an existing list, so calling it again on the copy would
// be a change as well.
int refuse_init(PyObject* self, PyObject*, PyObject*) {
    refuse_change(self);
    return -1;
}
// copy.copy, deepcopy and pickle rebuild a plain list.
PyObject* plain_reduce(PyObject* self, PyObject*) {
    PyObject* items = PyList_GetSlice(self, 0, PyList_GET_SIZE(self));
    if (!items) return nullptr;
    return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(&PyList_Type), items);
}

// With these flags the interpreter calls the function with three arguments, so the cast matches
// the real signature. Accepting keywords lets sort(key=f) reach the refusal instead of failing
// over its keyword.
#define VANTEL_REFUSE(name) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_method)), \
                             METH_VARARGS | METH_KEYWORDS, nullptr}
PyMethodDef readonly_methods[] = {
    VANTEL_REFUSE("append"), VANTEL_REFUSE("extend"), VANTEL_REFUSE("insert"), VANTEL_REFUSE("pop"),
    VANTEL_REFUSE("remove"), VANTEL_REFUSE("clear"),  VANTEL_REFUSE("sort"),   VANTEL_REFUSE("reverse"),
    {"__reduce__", plain_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};
#undef VANTEL_REFUSE

PyType_Slot readonly_slots[] = {
    {Py_tp_doc, const_cast<char*>("A read-only copy of rows held natively.")},
    {Py_tp_methods, readonly_methods},
    {Py_tp_init, reinterpret_cast<void*>(refuse_init)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(refuse_assign)},
    {Py_sq_ass_item, reinterpret_cast<void*>(refuse_item)},
    {Py_sq_inplace_concat, reinterpret_cast<void*>(refuse_inplace)},
    {Py_sq_inplace_repeat, reinterpret_cast<void*>(refuse_repeat)},
    {0, nullptr}};

// The size of 0 takes over the layout of list, so C code that reads lists directly also works on
// the copies. Without the base-type flag Python code cannot subclass it.
PyType_Spec readonly_spec = {"vantel._ReadOnlyRows", 0, 0, Py_TPFLAGS_DEFAULT, readonly_slots};

}  // namespace

nb::object readonly_copy(nb::list rows) {
    // Made once per process and kept.
    static PyObject* type = nullptr;
    // A failed creation leaves the pointer null, so the next call tries again.
    if (!type) type = PyType_FromSpecWithBases(&readonly_spec, reinterpret_cast<PyObject*>(&PyList_Type));
    if (!type) throw nb::python_error();
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(type);
    // Allocated directly because calling the type would run the refusing __init__. A fresh
    // allocation is zeroed, which for a list means empty.
    nb::object out = owned(tp->tp_alloc(tp, 0));
    // The list's own slice assignment, past the refusing slots.
    if (PyList_SetSlice(out.ptr(), 0, 0, rows.ptr()) < 0) throw nb::python_error();
    return out;
}

nb::object make_dense_rows(DenseRows&& rows) { return nb::cast(std::move(rows), nb::rv_policy::move); }

// ------------------------------------------------------------------- binding

namespace {

// Each step compares the position with the current number of rows, so rows appended during a
// forward loop are visited too. `rows` points into the object that `owner` holds.
struct DenseRowsIterator {
    nb::object owner;  // keeps the DenseRows alive
    const DenseRows* rows;
    int64_t pos;
    int64_t step;  // +1 forward, -1 reversed
};

// Python list equality, row by row; each row is built only while compared.
bool equals_list(const DenseRows& self, nb::handle other) {
    PyObject* lst = other.ptr();
    if (PyList_GET_SIZE(lst) != self.nrows()) return false;
    for (int64_t r = 0; r < self.nrows(); ++r) {
        if (r >= PyList_GET_SIZE(lst)) return false;  // shrunk by an element's __eq__
        nb::object item = nb::borrow(PyList_GET_ITEM(lst, static_cast<Py_ssize_t>(r)));
        nb::list row = self.row_list(r);
        int eq = PyObject_RichCompareBool(row.ptr(), item.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (!eq) return false;
    }
    // Comparing elements can run Python code that changes the list, so its length is tested again:
    // a list that has grown meanwhile is not equal.
    return PyList_GET_SIZE(lst) == self.nrows();
}

// For other types NotImplemented lets Python ask the other operand before it falls back to
// identity.
nb::object rich_eq(nb::handle self_h, nb::handle other) {
    const DenseRows& self = nb::cast<const DenseRows&>(self_h);
    if (nb::isinstance<DenseRows>(other)) return nb::bool_(self.same_cells(nb::cast<const DenseRows&>(other)));
    if (PyList_Check(other.ptr())) return nb::bool_(equals_list(self, other));
    return nb::borrow(Py_NotImplemented);
}

std::string dense_repr(const DenseRows& d) {
    // Dividing the limit avoids a product that could overflow, and the first test keeps the
    // divisor from being zero. With 3 rows the quotient is 333333, so 333333 columns are written
    // out and 333334 are summarised.
    if (d.nrows() > 0 && d.ncols() > kReprCellLimit / d.nrows())
        return "DenseRows(shape=(" + int_text(d.nrows()) + ", " + int_text(d.ncols()) + "), nnz=" +
               int_text(static_cast<int64_t>(d.nnz())) + ")";
    const std::string zero = float_repr(0.0);
    std::string out = "[";
    for (int64_t r = 0; r < d.nrows(); ++r) {
        if (r) out += ", ";
        out += '[';
        size_t k = d.row_begin(r);
        const size_t e = d.row_end(r);
        for (int64_t j = 0; j < d.ncols(); ++j) {
            if (j) out += ", ";
            // `k` moves on only when its column is reached, which relies on the columns ascending
            // without duplicates.
            if (k < e && d.col_at(k) == j) out += float_repr(d.value_at(k++));
            else out += zero;
        }
        out += ']';
    }
    out += ']';
    return out;
}

std::vector<int64_t> index_vector(nb::handle obj, const char* what) {
    nb::list items = as_list(obj, what);
    std::vector<int64_t> out;
    out.reserve(items.size());
    for (nb::handle item : items) out.push_back(to_index(item, what));
    return out;
}

int64_t count_arg(nb::handle obj, const char* what) {
    return int_arg(obj, what);  // the constructor refuses negatives
}

// All arguments are converted before the object is constructed in the storage that nanobind
// provides, so a failed conversion leaves nothing to destroy. Values go in as plain doubles,
// without an int mark.
void init_dense(DenseRows* self, nb::handle rows, nb::handle cols, nb::handle data, nb::handle nrows,
                nb::handle ncols) {
    int64_t m = count_arg(nrows, "nrows"), n = count_arg(ncols, "ncols");
    std::vector<int64_t> r = index_vector(rows, "row index");
    std::vector<int64_t> c = index_vector(cols, "column index");
    nb::list d_items = as_list(data, "data");
    std::vector<double> d;
    d.reserve(d_items.size());
    for (nb::handle item : d_items) d.push_back(to_coef(item, "data value").value);
    new (self) DenseRows(r, c, d, m, n);
}

// Row r of a DenseRows object: read through it, written through it.
struct DenseRowRef {
    nb::object owner;
    int64_t r;
    DenseRows& rows() const { return nb::cast<DenseRows&>(owner); }
};

nb::object row_ref(nb::handle owner, int64_t r) { return nb::cast(DenseRowRef{nb::borrow(owner), r}); }

// A position of a sequence of n items: negative counts from the end.
Py_ssize_t position(nb::handle key, Py_ssize_t n, const char* what) {
    // An int too large for Py_ssize_t raises IndexError here, as it does for a list.
    Py_ssize_t i = PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    // With n = 5, -1 becomes 4, while -6 becomes -1 and is refused below.
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw nb::index_error((std::string(what) + " index out of range").c_str());
    return i;
}

// A single index and a slice both give references into the matrix, so writing to a row taken from
// a slice changes the matrix itself, whereas a slice of a list of lists would need no matrix at
// all.
nb::object get_item(nb::handle self_h, nb::handle key) {
    const DenseRows& self = nb::cast<const DenseRows&>(self_h);
    PyObject* k = key.ptr();
    const Py_ssize_t n = static_cast<Py_ssize_t>(self.nrows());
    if (PySlice_Check(k)) {
        Py_ssize_t start = 0, stop = 0, step = 0;
        if (PySlice_Unpack(k, &start, &stop, &step) < 0) throw nb::python_error();
        // Clips the bounds to the rows and returns how many are selected: with 5 rows, [::-2]
        // gives start 4, step -2 and length 3, so the rows 4, 2, 0.
        Py_ssize_t len = PySlice_AdjustIndices(n, &start, &stop, step);
        nb::list out = nb::steal<nb::list>(PyList_New(len));
        if (!out.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < len; ++i)
            PyList_SET_ITEM(out.ptr(), i, row_ref(self_h, start + i * step).release().ptr());
        return out;
    }
    if (PyIndex_Check(k)) return row_ref(self_h, position(key, n, "DenseRows"));
    raise_type("DenseRows indices must be integers or slices, not " + tp_name_of(key));
}

void set_item(DenseRows& self, nb::handle key, nb::handle row) {
    if (!PyIndex_Check(key.ptr()))
        raise_type("DenseRows assignment indices must be integers, not " + tp_name_of(key));
    self.set_row_py(position(key, static_cast<Py_ssize_t>(self.nrows()), "DenseRows assignment"), row);
}

// Builds this row as a list, and the other too if it is a row reference, so rows of two matrices
// compare by value. A tuple is never equal, just as with a list.
nb::object row_eq(const DenseRowRef& self, nb::handle other) {
    nb::list mine = self.rows().row_list(self.r);
    if (nb::isinstance<DenseRowRef>(other)) {
        const DenseRowRef& o = nb::cast<const DenseRowRef&>(other);
        return nb::bool_(mine.equal(o.rows().row_list(o.r)));
    }
    if (PyList_Check(other.ptr())) {
        int eq = PyObject_RichCompareBool(mine.ptr(), other.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        return nb::bool_(eq != 0);
    }
    return nb::borrow(Py_NotImplemented);
}

}  // namespace

void bind_sparse_rows(nb::module_& m) {
    using namespace nb::literals;

    nb::class_<ArrayMemory>(m, "_ArrayMemory", nb::type_slots(array_memory_slots),
                            "Native memory that a NumPy array views (the array's base).");

    nb::class_<DenseRows> dense(m, "DenseRows",
                                "List of dense constraint rows over sparse triplets.\n\n"
                                "DenseRows(rows, cols, data, nrows, ncols): duplicate cells add up.\n"
                                "A row is built as a list of floats only when it is read, and held dense\n"
                                "only once it is written (append, extend, item assignment, a cell of a row).");
    dense.def("__init__", &init_dense, "rows"_a, "cols"_a, "data"_a, "nrows"_a, "ncols"_a)
        .def("__len__", [](const DenseRows& d) { return static_cast<Py_ssize_t>(d.nrows()); })
        .def("__getitem__", &get_item, "index"_a,
             "Row `index` as a DenseRows.Row (reads and writes go to this matrix), or a list of them for a slice.")
        .def("__setitem__", &set_item, "index"_a, "row"_a, "Replaces row `index` with a sequence of numbers.")
        .def("append", &DenseRows::append_py, "row"_a,
             "Appends a row: a sequence of numbers, one per column (a longer row widens the matrix).")
        .def(
            "extend",
            [](DenseRows& d, nb::handle rows) {
                // All rows are read first: a refused one leaves the matrix unchanged.
                DenseRows trial = d;
                // The rows are listed before the first append, so extending a matrix by itself
                // ends and adds each row once.
                for (nb::handle row : owned(PySequence_List(rows.ptr()))) trial.append_py(row);
                d = std::move(trial);
            },
            "rows"_a, "Appends every row of an iterable of rows.")
        .def("__iter__",
             [](nb::handle self) {
                 return DenseRowsIterator{nb::borrow(self), &nb::cast<const DenseRows&>(self), 0, 1};
             })
        .def("__reversed__",
             [](nb::handle self) {
                 const DenseRows& d = nb::cast<const DenseRows&>(self);
                 return DenseRowsIterator{nb::borrow(self), &d, d.nrows() - 1, -1};
             })
        // Typed as object.__eq__ is: NotImplemented is no value a caller sees.
        .def("__eq__", &rich_eq, nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def(
            "__ne__",
            [](nb::handle self, nb::handle other) -> nb::object {
                nb::object eq = rich_eq(self, other);
                // Passed on as it is: NotImplemented is not a bool, and negating it would hide
                // from Python that the comparison was declined.
                if (eq.is(Py_NotImplemented)) return eq;
                return nb::bool_(!nb::cast<bool>(eq));
            },
            nb::sig("def __ne__(self, other: object, /) -> bool"))
        .def("__repr__", [](const DenseRows& d) { return dense_repr(d); })
        .def("triplets", &DenseRows::triplets,
             "(rows, cols, data) as new lists: row-major, columns ascending.")
        .def("tolist",
             [](const DenseRows& d) {
                 nb::list out = new_list();
                 for (int64_t r = 0; r < d.nrows(); ++r) out.append(d.row_list(r));
                 return out;
             },
             "Every row as a new list of floats (rows x columns: only for small problems).")
        .def_prop_ro("shape", [](const DenseRows& d) { return nb::make_tuple(d.nrows(), d.ncols()); })
        .def_prop_ro("nnz", [](const DenseRows& d) { return d.nnz(); })
        .def_prop_ro("indptr", [](const DenseRows& d) { return store_start_array(d.share()); },
                     "Row starts as a read-only int32 NumPy array over the rows (no copy).")
        .def_prop_ro("indices", [](const DenseRows& d) { return store_cols_array(d.share()); },
                     "Column indices as a read-only int32 NumPy array (no copy).")
        .def_prop_ro("data", [](const DenseRows& d) { return store_vals_array(d.share()); },
                     "Values as a read-only float64 NumPy array (no copy).")
        // A copy shares the store until either of them is written.
        .def("__copy__", [](const DenseRows& d) { return DenseRows(d); })
        .def("__deepcopy__", [](const DenseRows& d, nb::handle) { return DenseRows(d); }, "memo"_a)
        .def("copy", [](const DenseRows& d) { return DenseRows(d); }, "A new DenseRows with the same rows.")
        .def("__reduce__", [](nb::handle self) {
            const DenseRows& d = nb::cast<const DenseRows&>(self);
            // Pickle calls the five-argument constructor with these triplets and the shape, which
            // keeps empty rows and unused columns. Right-hand sides are not among its arguments.
            nb::tuple t = d.triplets();
            return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))),
                                  nb::make_tuple(t[0], t[1], t[2], d.nrows(), d.ncols()));
        });
    dense.attr("__hash__") = nb::none();  // a list is unhashable; so is this

    // The iterator type lives in DenseRows' namespace, not the module's.
    nb::class_<DenseRowsIterator>(dense, "Iterator")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__",
             [](DenseRowsIterator& it) -> nb::object {
                 if (it.pos < 0 || it.pos >= it.rows->nrows()) throw nb::stop_iteration();
                 int64_t r = it.pos;
                 it.pos += it.step;
                 return row_ref(it.owner, r);
             })
        .def("__length_hint__", [](const DenseRowsIterator& it) -> Py_ssize_t {
            if (it.pos < 0 || it.pos >= it.rows->nrows()) return 0;
            // Backwards from position 2 the rows 2, 1 and 0 remain, hence pos + 1.
            return static_cast<Py_ssize_t>(it.step > 0 ? it.rows->nrows() - it.pos : it.pos + 1);
        });

    nb::class_<DenseRowRef> row_cls(dense, "Row",
                            "One row of a DenseRows: reads as a list of floats; a cell set here is set in the "
                            "matrix (the row is held dense from then on).");
    row_cls.def("__len__", [](const DenseRowRef& w) { return static_cast<Py_ssize_t>(w.rows().ncols()); })
        .def(
            "__getitem__",
            [](const DenseRowRef& w, nb::handle key) -> nb::object {
                if (PySlice_Check(key.ptr()))
                    return nb::steal(PyObject_GetItem(w.rows().row_list(w.r).ptr(), key.ptr()));
                if (!PyIndex_Check(key.ptr()))
                    raise_type("row indices must be integers or slices, not " + tp_name_of(key));
                Py_ssize_t j = position(key, static_cast<Py_ssize_t>(w.rows().ncols()), "row");
                // Looks up the one cell, so reading a value does not build a list of all the
                // columns.
                return nb::float_(w.rows().cell(w.r, j));
            },
            "index"_a)
        .def(
            "__setitem__",
            [](DenseRowRef& w, nb::handle key, nb::handle value) {
                if (!PyIndex_Check(key.ptr()))
                    raise_type("row assignment indices must be integers, not " + tp_name_of(key));
                DenseRows& d = w.rows();
                d.set_cell(w.r, position(key, static_cast<Py_ssize_t>(d.ncols()), "row assignment"), value);
            },
            "index"_a, "value"_a)
        .def("__iter__", [](const DenseRowRef& w) { return nb::steal(PyObject_GetIter(w.rows().row_list(w.r).ptr())); })
        .def("__eq__", &row_eq, nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def(
            "__ne__",
            [](const DenseRowRef& w, nb::handle other) -> nb::object {
                nb::object eq = row_eq(w, other);
                if (eq.is(Py_NotImplemented)) return eq;
                return nb::bool_(!nb::cast<bool>(eq));
            },
            nb::sig("def __ne__(self, other: object, /) -> bool"))
        .def("__repr__", [](const DenseRowRef& w) { return nb::repr(w.rows().row_list(w.r)); })
        .def("tolist", [](const DenseRowRef& w) { return w.rows().row_list(w.r); }, "The row as a new list of floats.")
        .def("__copy__", [](const DenseRowRef& w) { return w.rows().row_list(w.r); })
        .def("__deepcopy__", [](const DenseRowRef& w, nb::handle) { return w.rows().row_list(w.r); }, "memo"_a)
        .def("__reduce__", [](const DenseRowRef& w) {
            // A row leaves through pickle as a plain list of its values, with no tie to the
            // matrix; copy and deepcopy above do the same.
            return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyList_Type)),
                                  nb::make_tuple(w.rows().row_list(w.r)));
        });
    row_cls.attr("__hash__") = nb::none();  // edited in place: unhashable, as a list is

    nb::class_<SparseRows>(m, "SparseRows",
                           "Constraint rows stored as (row, column, value) triplets with one\n"
                           "right-hand side per row.")
        .def(nb::init<>())
        .def("append_row", &SparseRows::append_row_py, "entries"_a, "rhs"_a,
             "Appends a row from a dict {column: coefficient} or (column, coefficient) pairs\n"
             "and returns its index. Duplicate columns add up, |v| <= 1e-12 is dropped;\n"
             "on any error nothing is stored.")
        .def("append_dense_row", &SparseRows::append_dense_row_py, "row"_a, "rhs"_a,
             "Appends a dense row (position i holds column i's coefficient) and returns\n"
             "its index; same rules as append_row.")
        .def("__len__", [](const SparseRows& s) { return static_cast<Py_ssize_t>(s.nrows()); })
        .def_prop_ro("nrows", &SparseRows::nrows)
        .def_prop_ro("nnz", &SparseRows::nnz)
        .def_prop_ro("min_cols", &SparseRows::min_cols)
        .def_prop_ro("rows", [](const SparseRows& s) { return readonly_copy(s.rows_list()); })
        .def_prop_ro("cols", [](const SparseRows& s) { return readonly_copy(s.cols_list()); })
        .def_prop_ro("data", [](const SparseRows& s) { return readonly_copy(s.data_list()); })
        .def_prop_ro("rhs", [](const SparseRows& s) { return readonly_copy(s.rhs_list()); })
        .def(
            "to_dense",
            [](const SparseRows& s, nb::handle ncols) {
                // The default width is that of the highest column stored, so a trailing column
                // that is zero in all rows is missing unless ncols is given. The result shares the
                // rows, and later appends to the SparseRows do not show in it.
                int64_t n = ncols.is_none() ? s.min_cols() : count_arg(ncols, "ncols");
                return DenseRows(s, n);
            },
            "ncols"_a = nb::none(), "A DenseRows view with ncols columns (default: the least that fits).")
        .def("clear", &SparseRows::clear)
        .def("__repr__", [](const SparseRows& s) {
            return "SparseRows(nrows=" + int_text(s.nrows()) + ", nnz=" + int_text(static_cast<int64_t>(s.nnz())) +
                   ")";
        });
}

}  // namespace vantel
