// Constraint rows kept sparse from start to finish.
//
// SparseRows grows row by row into a compressed row store (row starts,
// column indices, values, one right-hand side per row). DenseRows is a
// read-only view that callers read as a list of dense rows; a dense row is
// only built when it is read, so memory stays O(nonzeros + rows), never
// rows x columns. A view shares the store it was made from, and NumPy
// arrays over the store (int32 starts and indices, float64 values, the
// form HiGHS and SciPy take) are made without copying; a SparseRows that
// grows after a view was taken copies its store first, so views never change.
// DenseRows is also written as a list of rows is (append, extend, a row
// replaced, a cell of a row set): a written row is held dense until the
// store is next read, then folded back into a new store of its own; a store
// another owner shares is never changed in place.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vantel {
namespace nb = nanobind;

// A coefficient as Python gave it: an int stays an int while it is exact
// in a double (|i| <= 2**53); anything else is held as a float.
struct Coef {
    double value = 0.0;
    bool is_int = false;
};

// Reads a real number: int (bool included), float, or an object with
// __index__ or __float__ (numpy scalars, Fraction, Decimal). Text and other
// types raise TypeError "<what> must be a real number, not '<type>'".
Coef to_coef(nb::handle obj, const char* what);

struct RowEntry {
    int64_t col;
    Coef coef;
};

// Rows in compressed form: row r holds entries start[r] .. start[r + 1] - 1,
// columns ascending without repeats. Indices are int32 because that is
// what the solvers take; the writers refuse anything that does not fit.
struct RowStore {
    std::vector<int32_t> start{0};  // nrows + 1 offsets
    std::vector<int32_t> cols;
    std::vector<double> vals;
    std::vector<uint8_t> is_int;    // per entry: the coefficient came as an exact int
    std::vector<double> rhs;        // per row (empty for a store made from bare triplets)

    int64_t nrows() const { return static_cast<int64_t>(start.size()) - 1; }
    size_t nnz() const { return vals.size(); }
};

class SparseRows {
public:
    // Coefficients whose absolute value is at most this are not stored.
    static constexpr double kDropTol = 1e-12;
    // Largest column index, row count and entry count a store can hold.
    static constexpr int64_t kMaxIndex = INT32_MAX;

    SparseRows();

    // Appends one row and returns its index. Entries come in any order;
    // duplicate columns add up, the row is stored in column order and
    // coefficients with |v| <= 1e-12 after merging are dropped. An empty row
    // still takes a row index and its right-hand side.
    // All or nothing: a negative or too large column, a non-finite
    // coefficient or a NaN right-hand side (ValueError) leaves the store
    // exactly as it was.
    int64_t append_row(std::vector<RowEntry> entries, double rhs) { return append_row_in_place(entries, rhs); }
    // The same, sorting and merging the caller's entries where they are.
    int64_t append_row_in_place(std::vector<RowEntry>& entries, double rhs);

    // The same from Python objects: `entries` a dict {column: coefficient}
    // or an iterable of (column, coefficient) pairs, `rhs` a real number.
    // Conversion errors (TypeError, ValueError) also leave nothing behind.
    int64_t append_row_py(nb::handle entries, nb::handle rhs);
    // A dense row from Python: a sequence whose position i holds the
    // coefficient of column i; near-zero entries are simply not stored.
    int64_t append_dense_row_py(nb::handle row, nb::handle rhs);

    // Room for `rows` more rows of `entries` entries in all (a hint: rows
    // appended later take it without growing the store step by step).
    void reserve(size_t rows, size_t entries);

    int64_t nrows() const { return store_->nrows(); }
    size_t nnz() const { return store_->nnz(); }
    // Least column count the stored rows fit in: largest column + 1, or 0.
    int64_t min_cols() const { return min_cols_; }

    const RowStore& store() const { return *store_; }
    // The store itself, for a view that keeps it alive.
    std::shared_ptr<const RowStore> share() const { return store_; }
    bool is_int(size_t k) const { return store_->is_int[k] != 0; }
    const std::vector<double>& rhs() const { return store_->rhs; }

    // New Python lists of the triplets and right-hand sides; data keeps
    // integer coefficients as int.
    nb::list rows_list() const;
    nb::list cols_list() const;
    nb::list data_list() const;
    nb::list rhs_list() const;

    void clear();

private:
    RowStore& writable();  // the store, copied first when a view shares it

    std::shared_ptr<RowStore> store_;
    int64_t min_cols_ = 0;
};

class DenseRows {
public:
    // A view of `rows` with `ncols` columns (ValueError when a stored
    // column does not fit). Shares the store: nothing is copied.
    DenseRows(const SparseRows& rows, int64_t ncols);
    // From triplets in any order; duplicate (row, column) cells add up, as
    // scipy's csr_matrix does. Indices out of range raise ValueError.
    DenseRows(const std::vector<int64_t>& rows, const std::vector<int64_t>& cols,
              const std::vector<double>& data, int64_t nrows, int64_t ncols);

    int64_t nrows() const { return store_->nrows(); }
    int64_t ncols() const { return ncols_; }
    size_t nnz() const { return flushed().nnz(); }
    const RowStore& store() const { return flushed(); }
    std::shared_ptr<const RowStore> share() const {
        flushed();
        return store_;
    }

    // Entries of row r (0 <= r < nrows): columns ascending, no duplicates.
    size_t row_begin(int64_t r) const { return static_cast<size_t>(flushed().start[static_cast<size_t>(r)]); }
    size_t row_end(int64_t r) const { return static_cast<size_t>(flushed().start[static_cast<size_t>(r) + 1]); }
    int64_t col_at(size_t k) const { return flushed().cols[k]; }
    double value_at(size_t k) const { return flushed().vals[k]; }

    // Row r as a new list of ncols floats; cell (r, j) as a double.
    nb::list row_list(int64_t r) const;
    double cell(int64_t r, int64_t j) const;
    // (rows, cols, data) as new lists, row-major, columns ascending.
    nb::tuple triplets() const;
    // Same cells (absent entries read as 0.0).
    bool same_cells(const DenseRows& other) const;

    // Writes, as to a list of rows. A row is a sequence of real numbers, one
    // per column; a longer row widens the matrix (earlier rows read 0.0 in
    // the new columns), a shorter one reads 0.0 past its end. Values must
    // be finite (ValueError) and real (TypeError); a refused row changes
    // nothing.
    void append_py(nb::handle row);
    void set_row_py(int64_t r, nb::handle row);
    void set_cell(int64_t r, int64_t j, nb::handle value);
    // Appends the rows of `src` (sparse, as stored), widening to `ncols`.
    void append_rows(const RowStore& src, int64_t ncols);

private:
    const RowStore& flushed() const {  // written rows folded into the store
        if (!written_.empty()) flush();
        return *store_;
    }
    void flush() const;
    RowStore& writable();             // the store, copied first when shared
    void widen(int64_t ncols);
    std::vector<double> dense_values(nb::handle row);

    mutable std::shared_ptr<const RowStore> store_;
    int64_t ncols_ = 0;
    // Rows written since the store was last read, dense, by row.
    mutable std::map<int64_t, std::vector<double>> written_;
};

// The Python object of a DenseRows (the type is registered by
// vantel.glenvarr, which must be loaded).
nb::object make_dense_rows(DenseRows&& rows);

// Read-only NumPy arrays over a store, keeping it alive: the row starts,
// column indices and values (int32, int32, float64) and the right-hand
// sides (float64). NumPy is imported on first use only.
nb::object store_start_array(std::shared_ptr<const RowStore> store);
nb::object store_cols_array(std::shared_ptr<const RowStore> store);
nb::object store_vals_array(std::shared_ptr<const RowStore> store);
nb::object store_rhs_array(std::shared_ptr<const RowStore> store);
// A writable float64 / int32 array that owns `v`.
nb::object owned_array(std::vector<double>&& v);
nb::object owned_array(std::vector<int32_t>&& v);
// A writable (n, 2) float64 array over two owned columns (lower, upper):
// each column is contiguous, as the solvers take them.
nb::object owned_pair_array(std::vector<double>&& both, size_t n);

// A new list of Python floats with the values of v.
nb::list float_list(const std::vector<double>& v);

// A read-only copy of rows held natively, for a record's fields: a list
// (it compares, prints and iterates as one) whose changes raise TypeError
// instead of being lost with the copy; copy() and pickling give a plain list.
nb::object readonly_copy(nb::list rows);

// Registers SparseRows, DenseRows and the row iterator in module m.
void bind_sparse_rows(nb::module_& m);

}  // namespace vantel
