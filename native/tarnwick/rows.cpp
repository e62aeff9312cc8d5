// The constraint build state and the sparse-row protocol: every row enters
// as triplets (all or nothing), and dense rows exist only as a lazy view.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "support/errors.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/tolerances.hpp"
#include "support/work.hpp"
#include "tarnwick/program/build.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::tarnwick {

namespace {

// Neighbouring entries often repeat (a row's index, a coefficient of 1.0):
// the text CPython gave for the previous value is reused for an equal one.
struct LastText {
    bool set = false;
    bool is_int = false;
    uint64_t bits = 0;
    std::string text;

    const std::string& of_int(long long v) {
        uint64_t b = static_cast<uint64_t>(v);
        if (!set || !is_int || bits != b) {
            text = int_text(v);
            set = true, is_int = true, bits = b;
        }
        return text;
    }
    const std::string& of_float(double v) {
        uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        if (!set || is_int || bits != b) {
            text = float_code(v);
            set = true, is_int = false, bits = b;
        }
        return text;
    }
};

}  // namespace

// The row index of every stored entry of the first `nrows` rows, in entry order.
void append_row_index_list(std::string& out, const vantel::RowStore& st, int64_t nrows) {
    LastText last;
    out += '[';
    bool first = true;
    for (int64_t r = 0; r < nrows; ++r) {
        const int32_t b = st.start[static_cast<size_t>(r)], e = st.start[static_cast<size_t>(r) + 1];
        if (b == e) continue;
        const std::string& t = last.of_int(static_cast<long long>(r));
        vantel::work::tick(e - b);
        for (int32_t k = b; k < e; ++k) {
            if (!first) out += ", ";
            first = false;
            out += t;
        }
    }
    out += ']';
}

void append_int_list(std::string& out, const std::vector<int32_t>& v, size_t n) {
    LastText last;
    out += '[';
    for (size_t k = 0; k < n; ++k) {
        vantel::work::tick();
        if (k) out += ", ";
        out += last.of_int(static_cast<long long>(v[k]));
    }
    out += ']';
}

void append_data_list(std::string& out, const vantel::RowStore& st, size_t n) {
    LastText last;
    out += '[';
    for (size_t k = 0; k < n; ++k) {
        vantel::work::tick();
        if (k) out += ", ";
        if (st.is_int[k]) out += last.of_int(static_cast<long long>(st.vals[k]));
        else out += last.of_float(st.vals[k]);
    }
    out += ']';
}

void append_float_list(std::string& out, const std::vector<double>& v, size_t n) {
    LastText last;
    out += '[';
    for (size_t k = 0; k < n; ++k) {
        vantel::work::tick();
        if (k) out += ", ";
        out += last.of_float(v[k]);
    }
    out += ']';
}


BuildState& state_of(nb::handle state) {
    if (!state.is_valid() || !nb::isinstance<BuildState>(state) || !nb::inst_ready(state))
        throw nb::type_error("state must be a _ConstraintBuildState");
    BuildState& st = *nb::inst_ptr<BuildState>(state);
    if (!st.pending[0].empty() || !st.pending[1].empty()) st.fold();
    return st;
}

void BuildState::fold() {
    for (bool is_eq : {true, false}) {
        const char* p = is_eq ? "A_eq" : "A_ub";
        Pending& w = pending_of(is_eq);
        if (w.empty()) continue;
        auto refuse = [](const std::string& msg) {
            PyErr_SetString(PyExc_ValueError, msg.c_str());
            throw nb::python_error();
        };
        if (w.rows.size() != w.cols.size() || w.rows.size() != w.data.size())
            refuse(std::string(p) + "_rows, " + p + "_cols and " + p + "_data differ in length: a row is stored "
                   "as one entry in each");
        const int64_t first = part(is_eq).nrows(), k = static_cast<int64_t>(w.rhs.size());
        std::vector<std::vector<RowEntry>> rows(static_cast<size_t>(k));
        for (size_t i = 0; i < w.rows.size(); ++i) {
            if (w.rows[i] < first || w.rows[i] >= first + k)
                refuse(std::string(p) + "_rows holds row " + int_text(w.rows[i]) + ": the rows written through the "
                       "fields are " + int_text(first) + " to " + int_text(first + k - 1) + ", one right-hand side "
                       "each in b_" + (is_eq ? "eq" : "ub"));
            if (w.cols[i] < 0 || w.cols[i] >= vantel::SparseRows::kMaxIndex)
                refuse(std::string(p) + "_cols holds column " + int_text(w.cols[i]) + ", not a column index");
            rows[static_cast<size_t>(w.rows[i] - first)].push_back({w.cols[i], w.data[i]});
        }
        for (size_t r = 0; r < rows.size(); ++r) part(is_eq).append_row(std::move(rows[r]), w.rhs[r]);
        w = Pending();
    }
}

nb::object new_state() { return nb::cast(BuildState(), nb::rv_policy::move); }

nb::object dense_rows(const vantel::SparseRows& rows, int64_t ncols) {
    return vantel::make_dense_rows(vantel::DenseRows(rows, ncols));
}

std::optional<int64_t> column_index(Generator& g, nb::handle vi, nb::handle name) {
    nb::object idx = dict_get(vi, name);
    if (!idx.is_none()) return column_int(idx);
    // A tuple-indexed column written with another spelling of its tuple.
    if (!PyUnicode_Check(name.ptr())) return std::nullopt;
    nb::object r;
    try {
        r = nb::handle(g.self).attr("_resolve_tuple_index_varname")(name);
    } catch (nb::python_error& e) {
        if (!e.matches(semantic_error_type())) throw;
        return std::nullopt;
    }
    if (r.is_none()) return std::nullopt;
    return column_int(r);
}

void finalize_constraint_state(Generator& g, nb::handle state) {
    BuildState& st = state_of(state);
    nb::handle self(g.self);
    int64_t n = g.ncols();
    nb::setattr(self, "A_eq", dense_rows(st.eq, n));
    nb::setattr(self, "A_ub", dense_rows(st.ub, n));
    // Millions of floats at scale: made into lists only when Python reads them.
    g.hold_rhs(F_BEQ, st.eq.share());
    g.hold_rhs(F_BUB, st.ub.share());
    // The program holds these rows; the fix-ups may append more to the record only.
    nb::setattr(self, "_program_rows", nb::make_tuple(st.eq.nrows(), st.ub.nrows()));
    add_line(g, "from scipy.sparse import csr_matrix");
    // The lists can hold millions of entries: written when the text is read,
    // from the rows as they stand now (the store is never changed in place).
    for (bool is_eq : {true, false}) {
        const vantel::SparseRows& s = is_eq ? st.eq : st.ub;
        std::string p = is_eq ? "A_eq" : "A_ub";
        using K = Generator::LineItem;
        for (K::Kind k : {K::ROWS, K::COLS, K::DATA, K::RHS}) {
            K item;
            item.kind = k;
            item.text = new_str((k == K::ROWS ? p + "_rows = "
                                 : k == K::COLS ? p + "_cols = "
                                 : k == K::DATA ? p + "_data = "
                                                : std::string(is_eq ? "b_eq = " : "b_ub = ")));
            item.count = s.nrows();
            item.nnz = static_cast<int64_t>(s.nnz());
            item.store = s.share();
            add_deferred(g, std::move(item));
        }
    }
    nb::setattr(self, "_spelled_sides", nb::none());
    // Sides no double holds, spelled (whole numbers as ints, fractions as "p/q"), by row, where the row has
    // a column handed to the solvers shifted to start at zero (scipy_run._shift): the shift moves them as
    // spelled; any other stays as its double.
    std::vector<double> lo, hi;
    std::vector<uint8_t> integral;
    if (!st.spelled[0].empty() || !st.spelled[1].empty()) g.column_box(0, static_cast<size_t>(n), lo, hi, integral);
    auto moved = [&](const vantel::SparseRows& s, int64_t row) {
        const vantel::RowStore& r = s.store();
        for (int32_t k = r.start[static_cast<size_t>(row)]; k < r.start[static_cast<size_t>(row) + 1]; ++k) {
            const size_t j = static_cast<size_t>(r.cols[static_cast<size_t>(k)]);
            if (j < lo.size() && vantel::tol::shifted_column(lo[j], hi[j], integral[j] != 0)) return true;
        }
        return false;
    };
    for (int k = 0; k < 2; ++k)
        std::erase_if(st.spelled[k], [&](const auto& e) { return !moved(k == 0 ? st.eq : st.ub, e.first); });
    if (!st.spelled[0].empty() || !st.spelled[1].empty()) {
        nb::object parts[2];
        for (int k = 0; k < 2; ++k) {
            nb::dict d;
            std::string text = std::string(k == 0 ? "b_eq" : "b_ub") + "_spelled = {";
            for (size_t i = 0; i < st.spelled[k].size(); ++i) {
                const auto& [row, v] = st.spelled[k][i];
                d[nb::int_(row)] = v;
                text += (i ? ", " : "") + int_text(row) + ": " + py_repr(v);
            }
            parts[k] = d;
            add_line(g, text + "}");
        }
        nb::setattr(self, "_spelled_sides", nb::make_tuple(parts[0], parts[1]));
    }
    for (bool is_eq : {true, false}) {
        const vantel::SparseRows& s = is_eq ? st.eq : st.ub;
        std::string p = is_eq ? "eq" : "ub";
        add_line(g, "A_" + p + " = csr_matrix((A_" + p + "_data, (A_" + p + "_rows, A_" + p + "_cols)), shape=(" +
                        int_text(s.nrows()) + ", " + int_text(n) + ")) if len(b_" + p + ") > 0 else None");
    }
}

}  // namespace vantel::tarnwick
