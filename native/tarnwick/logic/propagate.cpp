// Column bounds implied by the linear rows of a build (see propagate.hpp).
#include "tarnwick/logic/propagate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/errors.hpp"
#include "support/setelems.hpp"
#include "support/tolerances.hpp"

namespace vantel::tarnwick {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Passes over the rows, and a bound on the work (entries visited) in all.
constexpr int kMaxPasses = 20;
constexpr double kMaxWork = 2e8;
// A bound moves only by more than this, relative to its size: propagation on
// continuous columns can creep forever by ever smaller steps.
constexpr double kMinMove = 1e-6;
// Relative rounding pad on a derived bound: the sums behind it are rounded.
constexpr double kPad = 1e-9;

struct RowPass {
    ColumnBox& box;
    bool changed = false;

    void tighten(int64_t col, double a, double limit, double magnitude) {
        // a * x <= limit
        size_t j = static_cast<size_t>(col);
        double v = limit / a;
        if (!std::isfinite(v)) return;
        double pad = (kPad * magnitude + 1e-12) / std::fabs(a);
        // The solvers hold the row to their tolerance: the column may pass v by this much.
        const double reach = std::fabs(a) < 1.0 ? vantel::tol::kPrimalFeasibility / std::fabs(a) : 0.0;
        if (a > 0) {
            v += pad;
            double far = v + reach;
            if (box.integral[j]) {
                v = std::floor(v + 1e-6);
                far = std::floor(far + 1e-6);
            }
            double cur = box.hi[j];
            // Past the other side: the rows hold at no point of the box. The
            // side stays (still implied), or the sides run off to +-1e308.
            if (v < box.lo[j]) return;
            if (v < cur - kMinMove * std::max(1.0, std::fabs(v))) {
                box.hi[j] = v;
                box.slack_hi[j] = std::min(far, cur) - v;
                changed = true;
            }
        } else {
            v -= pad;
            double far = v - reach;
            if (box.integral[j]) {
                v = std::ceil(v - 1e-6);
                far = std::ceil(far - 1e-6);
            }
            double cur = box.lo[j];
            if (v > box.hi[j]) return;
            if (v > cur + kMinMove * std::max(1.0, std::fabs(v))) {
                box.lo[j] = v;
                box.slack_lo[j] = v - std::max(far, cur);
                changed = true;
            }
        }
    }

    // sign * (a.x) <= sign * b over the entries [begin, end) of a store
    void row(const vantel::RowStore& st, size_t begin, size_t end, double b, double sign) {
        double finite = 0.0, magnitude = std::fabs(b);
        int open = 0;
        int64_t open_col = -1;
        for (size_t k = begin; k < end; ++k) {
            size_t j = static_cast<size_t>(st.cols[k]);
            double a = sign * st.vals[k];
            double side = a > 0 ? box.lo[j] : box.hi[j];
            if (std::isinf(side)) {
                ++open;
                open_col = st.cols[k];
                if (open > 1) return;
            } else {
                finite += a * side;
                magnitude += std::fabs(a * side);
            }
        }
        double limit = sign * b;
        for (size_t k = begin; k < end; ++k) {
            int64_t col = st.cols[k];
            size_t j = static_cast<size_t>(col);
            double a = sign * st.vals[k];
            double rest;
            if (open == 0) {
                rest = finite - a * (a > 0 ? box.lo[j] : box.hi[j]);
            } else if (col == open_col) {
                rest = finite;
            } else {
                continue;
            }
            tighten(col, a, limit - rest, magnitude);
        }
    }

    void store(const vantel::RowStore& st, bool is_eq) {
        for (int64_t r = 0; r < st.nrows(); ++r) {
            size_t begin = static_cast<size_t>(st.start[static_cast<size_t>(r)]);
            size_t end = static_cast<size_t>(st.start[static_cast<size_t>(r) + 1]);
            if (begin == end) continue;
            double b = st.rhs[static_cast<size_t>(r)];
            if (!std::isfinite(b)) continue;
            row(st, begin, end, b, 1.0);
            if (is_eq) row(st, begin, end, b, -1.0);
        }
    }
};

}  // namespace

void ColumnBox::cover(int64_t n) {
    if (n <= 0 || static_cast<size_t>(n) <= size()) return;
    constexpr double inf = std::numeric_limits<double>::infinity();
    lo.resize(static_cast<size_t>(n), -inf);
    hi.resize(static_cast<size_t>(n), inf);
    integral.resize(static_cast<size_t>(n), 0);
}

void propagate_bounds(ColumnBox& box, const vantel::SparseRows& ub, const vantel::SparseRows& eq) {
    box.cover(std::max(ub.min_cols(), eq.min_cols()));
    box.slack_lo.assign(box.size(), 0.0);
    box.slack_hi.assign(box.size(), 0.0);
    double per_pass = static_cast<double>(ub.nnz() + 2 * eq.nnz()) + 1.0;
    int passes = static_cast<int>(std::min<double>(kMaxPasses, std::max(1.0, kMaxWork / per_pass)));
    for (int p = 0; p < passes; ++p) {
        RowPass pass{box};
        pass.store(ub.store(), false);
        pass.store(eq.store(), true);
        if (!pass.changed) break;
    }
}

void bound_by_lp(ColumnBox& box, const vantel::SparseRows& ub, const vantel::SparseRows& eq,
                 const std::vector<std::pair<int64_t, bool>>& wanted, size_t cap) {
    if (wanted.empty()) return;
    box.cover(std::max(ub.min_cols(), eq.min_cols()));
    size_t n = box.size();
    nb::module_ sparse = nb::module_::import_("scipy.sparse");
    nb::object linprog = nb::module_::import_("scipy.optimize").attr("linprog");
    nb::object np = nb::module_::import_("numpy");
    auto matrix = [&](const vantel::SparseRows& rows) -> nb::object {
        if (rows.nrows() == 0) return nb::none();
        auto s = rows.share();
        nb::object shape = nb::make_tuple(nb::int_(rows.nrows()), nb::int_(static_cast<Py_ssize_t>(n)));
        return sparse.attr("csr_matrix")(
            nb::make_tuple(store_vals_array(s), store_cols_array(s), store_start_array(s)), nb::arg("shape") = shape);
    };
    auto rhs = [&](const vantel::SparseRows& rows) -> nb::object {
        if (rows.nrows() == 0) return nb::none();
        return store_rhs_array(rows.share());
    };
    nb::object A_ub = matrix(ub), b_ub = rhs(ub), A_eq = matrix(eq), b_eq = rhs(eq);
    nb::list bounds = new_list();
    auto side = [](double v) -> nb::object { return std::isinf(v) ? nb::object(nb::none()) : nb::object(nb::float_(v)); };
    for (size_t j = 0; j < n; ++j) bounds.append(nb::make_tuple(side(box.lo[j]), side(box.hi[j])));
    nb::dict options = new_dict();
    options["primal_feasibility_tolerance"] = nb::float_(vantel::tol::kPrimalFeasibility);
    size_t done = 0;
    for (auto [col, upper] : wanted) {
        if (done++ >= cap) break;
        size_t j = static_cast<size_t>(col);
        if (j >= n) continue;
        if (upper ? !std::isinf(box.hi[j]) : !std::isinf(box.lo[j])) continue;
        nb::object c = np.attr("zeros")(nb::int_(static_cast<Py_ssize_t>(n)));
        c[nb::int_(col)] = nb::float_(upper ? -1.0 : 1.0);
        nb::object res;
        try {
            res = linprog(c, nb::arg("A_ub") = A_ub, nb::arg("b_ub") = b_ub, nb::arg("A_eq") = A_eq,
                          nb::arg("b_eq") = b_eq, nb::arg("bounds") = bounds, nb::arg("method") = "highs",
                          nb::arg("options") = options);
        } catch (nb::python_error& e) {
            // A program that cannot be solved bounds nothing: the side stays
            // open (and the caller says what needs a bound).
            vantel::lock_failure_as_memory_error(e);
            if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
            continue;
        }
        int status = nb::cast<int>(res.attr("status"));
        double v;
        if (status == 0) {
            v = nb::cast<double>(res.attr("x")[nb::int_(col)]);
            double pad = 1e-6 * std::max(1.0, std::fabs(v));
            v = upper ? v + pad : v - pad;
            if (box.integral[j]) v = upper ? std::floor(v) : std::ceil(v);
        } else if (status == 2) {
            // No point holds the rows at all: any bound is implied, and the
            // solver reports the model infeasible.
            v = upper ? std::max(0.0, box.lo[j]) : std::min(0.0, box.hi[j]);
            if (std::isinf(v)) v = 0.0;
        } else {
            continue;  // unbounded or undecided: the side stays open
        }
        (upper ? box.hi[j] : box.lo[j]) = v;
        bounds[j] = nb::make_tuple(side(box.lo[j]), side(box.hi[j]));
    }
}

}  // namespace vantel::tarnwick
