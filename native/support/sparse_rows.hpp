// Constraint rows kept sparse from start to finish.
//
// SparseRows grows row by row as (row, column, value) triplets with one
// right-hand side per row. DenseRows is a read-only view that callers read
// as a list of dense rows; a dense row is only built when it is read, so
// memory stays O(nonzeros + rows), never rows x columns.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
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

class SparseRows {
public:
    // Coefficients whose absolute value is at most this are not stored.
    static constexpr double kDropTol = 1e-12;

    // Appends one row and returns its index. Entries come in any order;
    // duplicate columns add up, the row is stored in column order and
    // coefficients with |v| <= 1e-12 after merging are dropped. An empty row
    // still takes a row index and its right-hand side.
    // All or nothing: a negative column or a non-finite coefficient
    // (ValueError), or a NaN right-hand side (ValueError), leaves the store
    // exactly as it was.
    int64_t append_row(std::vector<RowEntry> entries, double rhs);

    // The same from Python objects: `entries` a dict {column: coefficient}
    // or an iterable of (column, coefficient) pairs, `rhs` a real number.
    // Conversion errors (TypeError, ValueError) also leave nothing behind.
    int64_t append_row_py(nb::handle entries, nb::handle rhs);
    // A dense row from Python: a sequence whose position i holds the
    // coefficient of column i; near-zero entries are simply not stored.
    int64_t append_dense_row_py(nb::handle row, nb::handle rhs);

    int64_t nrows() const { return static_cast<int64_t>(rhs_.size()); }
    size_t nnz() const { return vals_.size(); }
    // Least column count the stored rows fit in: largest column + 1, or 0.
    int64_t min_cols() const { return min_cols_; }

    // Triplet k: row_index(k), col_index(k), value(k) (is_int(k): an int).
    const std::vector<int64_t>& row_indices() const { return rows_; }
    const std::vector<int64_t>& col_indices() const { return cols_; }
    const std::vector<double>& values() const { return vals_; }
    bool is_int(size_t k) const { return is_int_[k]; }
    const std::vector<double>& rhs() const { return rhs_; }

    // New Python lists of the triplets and right-hand sides; data keeps
    // integer coefficients as int.
    nb::list rows_list() const;
    nb::list cols_list() const;
    nb::list data_list() const;
    nb::list rhs_list() const;

    void clear();

private:
    std::vector<int64_t> rows_;
    std::vector<int64_t> cols_;
    std::vector<double> vals_;
    std::vector<bool> is_int_;
    std::vector<double> rhs_;
    int64_t min_cols_ = 0;
};

class DenseRows {
public:
    // A view of `rows` with `ncols` columns (ValueError when a stored
    // column does not fit).
    DenseRows(const SparseRows& rows, int64_t ncols);
    // From triplets in any order; duplicate (row, column) cells add up, as
    // scipy's csr_matrix does. Indices out of range raise ValueError.
    DenseRows(const std::vector<int64_t>& rows, const std::vector<int64_t>& cols,
              const std::vector<double>& data, int64_t nrows, int64_t ncols);

    int64_t nrows() const { return nrows_; }
    int64_t ncols() const { return ncols_; }
    size_t nnz() const { return vals_.size(); }

    // Entries of row r (0 <= r < nrows): columns ascending, no duplicates.
    size_t row_begin(int64_t r) const { return static_cast<size_t>(start_[r]); }
    size_t row_end(int64_t r) const { return static_cast<size_t>(start_[r + 1]); }
    int64_t col_at(size_t k) const { return cols_[k]; }
    double value_at(size_t k) const { return vals_[k]; }

    // Row r as a new list of ncols floats.
    nb::list row_list(int64_t r) const;
    // (rows, cols, data) as new lists, row-major, columns ascending.
    nb::tuple triplets() const;
    // Same cells (absent entries read as 0.0).
    bool same_cells(const DenseRows& other) const;

private:
    void build(const std::vector<int64_t>& rows, const std::vector<int64_t>& cols,
               const std::vector<double>& data);

    int64_t nrows_ = 0;
    int64_t ncols_ = 0;
    std::vector<int64_t> start_;  // nrows + 1 offsets into cols_/vals_
    std::vector<int64_t> cols_;
    std::vector<double> vals_;
};

// The Python object of a DenseRows (the type is registered by
// vantel.glenvarr, which must be loaded).
nb::object make_dense_rows(DenseRows&& rows);

// Registers SparseRows, DenseRows and the row iterator in module m.
void bind_sparse_rows(nb::module_& m);

}  // namespace vantel
