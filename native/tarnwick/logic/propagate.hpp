// Column bounds implied by the linear rows of a build.
//
// The big-M of a conditional row must hold for every point the model allows:
// it comes from the columns' bounds, and where a column is not bounded by its
// declaration, from what the rows imply (activity-based propagation), and
// where that too leaves a side open, from a linear program over the rows.
#pragma once
#include <cstdint>
#include <vector>

#include "support/sparse_rows.hpp"
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick {

struct ColumnBox {
    std::vector<double> lo, hi;       // +-inf when open
    std::vector<uint8_t> integral;
    size_t size() const { return lo.size(); }
    // Every column below n has an entry: one the box did not hold is open and
    // continuous (the rows may name columns a caller's lists no longer count).
    void cover(int64_t n);
};

// Narrows box by the rows of `ub` ("a.x <= b") and `eq` ("a.x == b"),
// pass after pass until nothing moves by more than a small relative amount
// or the pass cap is reached. Only ever narrows; every bound stays implied by
// the rows (each derived bound is widened by a rounding pad).
void propagate_bounds(ColumnBox& box, const vantel::SparseRows& ub, const vantel::SparseRows& eq);

// Bounds of the columns in `wanted` (column, upper side?) by linear programs
// over the same rows and box: one program per entry, through SciPy's HiGHS.
// The result of each: the bound found (+-inf when the program is unbounded).
// Entries beyond `cap` are not solved (left open).
void bound_by_lp(ColumnBox& box, const vantel::SparseRows& ub, const vantel::SparseRows& eq,
                 const std::vector<std::pair<int64_t, bool>>& wanted, size_t cap);

}  // namespace vantel::tarnwick
