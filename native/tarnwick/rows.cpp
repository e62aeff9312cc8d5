// The constraint build state and the sparse-row protocol: every row enters
// as triplets (all or nothing), and dense rows exist only as a lazy view.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstring>

#include "support/errors.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/build.hpp"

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
        if (k) out += ", ";
        out += last.of_int(static_cast<long long>(v[k]));
    }
    out += ']';
}

void append_data_list(std::string& out, const vantel::RowStore& st, size_t n) {
    LastText last;
    out += '[';
    for (size_t k = 0; k < n; ++k) {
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
        if (k) out += ", ";
        out += last.of_float(v[k]);
    }
    out += ']';
}

namespace {

bool parse_sense(nb::handle sense) {
    vantel::check_str(sense, "sense");
    std::string_view s = str_view(sense);
    if (s == "eq") return true;
    if (s == "ub") return false;
    PyErr_SetString(PyExc_ValueError, ("Unsupported sparse row sense: " + std::string(s)).c_str());
    throw nb::python_error();
}

double rhs_value(nb::handle rhs) {
    if (PyUnicode_Check(rhs.ptr())) throw nb::type_error("rhs must be a real number, not 'str'");
    PyObject* f = PyNumber_Float(rhs.ptr());
    if (!f) throw nb::python_error();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

}  // namespace

BuildState& state_of(nb::handle state) {
    if (!nb::isinstance<BuildState>(state) || !nb::inst_ready(state))
        throw nb::type_error("state must be a _ConstraintBuildState");
    return *nb::inst_ptr<BuildState>(state);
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
    nb::setattr(self, "b_eq", st.eq.rhs_list());
    nb::setattr(self, "A_ub", dense_rows(st.ub, n));
    nb::setattr(self, "b_ub", st.ub.rhs_list());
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
    for (bool is_eq : {true, false}) {
        const vantel::SparseRows& s = is_eq ? st.eq : st.ub;
        std::string p = is_eq ? "eq" : "ub";
        add_line(g, "A_" + p + " = csr_matrix((A_" + p + "_data, (A_" + p + "_rows, A_" + p + "_cols)), shape=(" +
                        int_text(s.nrows()) + ", " + int_text(n) + ")) if len(b_" + p + ") > 0 else None");
    }
}

void bind_rows(nb::module_& m, nb::handle cls) {
    // The native row store is the one truth: a field read here is a copy, and
    // a read-only one, so that a write into it fails instead of being lost.
    nb::class_<BuildState> state(m, "_ConstraintBuildState",
                                 "The rows of one constraint build: equality and '<=' triplets with their "
                                 "right-hand sides. The fields read here are read-only copies; rows enter through "
                                 "the generator's _append_sparse_row and _append_sparse_coef_row.");
    auto read_only = [&](const char* name, auto get) {
        state.def_prop_rw(
            name, get,
            [name](BuildState&, nb::handle) {
                PyErr_Format(PyExc_AttributeError,
                             "_ConstraintBuildState.%s is read-only: rows enter through the generator's "
                             "_append_sparse_row and _append_sparse_coef_row",
                             name);
                throw nb::python_error();
            },
            nb::arg("value").none());
    };
    using vantel::readonly_copy;
    read_only("A_eq_rows", [](BuildState& s) { return readonly_copy(s.eq.rows_list()); });
    read_only("A_eq_cols", [](BuildState& s) { return readonly_copy(s.eq.cols_list()); });
    read_only("A_eq_data", [](BuildState& s) { return readonly_copy(s.eq.data_list()); });
    read_only("b_eq", [](BuildState& s) { return readonly_copy(s.eq.rhs_list()); });
    read_only("A_ub_rows", [](BuildState& s) { return readonly_copy(s.ub.rows_list()); });
    read_only("A_ub_cols", [](BuildState& s) { return readonly_copy(s.ub.cols_list()); });
    read_only("A_ub_data", [](BuildState& s) { return readonly_copy(s.ub.data_list()); });
    read_only("b_ub", [](BuildState& s) { return readonly_copy(s.ub.rhs_list()); });
    read_only("eq_row_idx", [](BuildState& s) { return s.eq.nrows(); });
    read_only("ub_row_idx", [](BuildState& s) { return s.ub.nrows(); });
    state.def(nb::init<>())
        .def("__repr__", [](BuildState& s) {
            return "_ConstraintBuildState(eq_rows=" + int_text(s.eq.nrows()) + ", eq_nnz=" +
                   int_text(static_cast<long long>(s.eq.nnz())) + ", ub_rows=" + int_text(s.ub.nrows()) +
                   ", ub_nnz=" + int_text(static_cast<long long>(s.ub.nnz())) + ")";
        });

    nb::module_ dc = nb::module_::import_("dataclasses");
    nb::object field = dc.attr("field");
    nb::object dict_type = nb::borrow((PyObject*)&PyDict_Type);
    nb::list fields = new_list();
    fields.append(nb::make_tuple("state", "_ConstraintBuildState"));
    fields.append(nb::make_tuple("comparison_truth_cache", "dict[Any, Any]"));
    fields.append(nb::make_tuple("subtree_var_cache", "dict[Any, Any]"));
    fields.append(nb::make_tuple("expr_memo", "dict[Any, Any]", field("default_factory"_a = dict_type)));
    fields.append(nb::make_tuple("neg_cache", "dict[Any, Any]", field("default_factory"_a = dict_type)));
    // make_dataclass takes module= only from 3.12 on; setting it afterwards works everywhere.
    nb::object context = dc.attr("make_dataclass")("_ConstraintBuildContext", fields);
    context.attr("__module__") = "vantel.tarnwick";
    m.attr("_ConstraintBuildContext") = context;

    auto def = [&](const char* name, auto&& fn, auto... extra) {
        nb::cpp_function_def(std::forward<decltype(fn)>(fn), nb::scope(cls), nb::name(name), nb::is_method(),
                             extra...);
    };
    def(
        "_append_sparse_row",
        [](Generator& g, nb::handle state, nb::handle row, nb::handle rhs, nb::handle sense) {
            BuildState& st = state_of(state);
            vantel::check_list(row, "row");
            double b = rhs_value(rhs);
            bool is_eq = parse_sense(sense);
            (void)g;
            st.part(is_eq).append_dense_row_py(row, nb::float_(b));
        },
        "state"_a.none(), "row"_a.none(), "rhs"_a.none(), nb::kw_only(), "sense"_a.none());
    def(
        "_append_sparse_coef_row",
        [](Generator& g, nb::handle state, nb::handle coefs, nb::handle rhs, nb::handle sense) {
            BuildState& st = state_of(state);
            vantel::check_dict(coefs, "coef_by_var");
            double b = rhs_value(rhs);
            bool is_eq = parse_sense(sense);
            nb::object vi = g.attr("var_indices");
            int64_t n = g.ncols();
            std::vector<RowEntry> entries;
            // A copy of the items, holding them: a name lookup or a coefficient's
            // conversion may run Python code that changes the dict.
            nb::object items = owned(PyDict_Items(coefs.ptr()));
            for (nb::handle item : items) {
                PyObject* k = PyTuple_GET_ITEM(item.ptr(), 0);
                PyObject* v = PyTuple_GET_ITEM(item.ptr(), 1);
                int64_t col;
                if (PyLong_Check(k) && !PyBool_Check(k)) {
                    col = column_int(nb::handle(k));
                } else {
                    auto c = column_index(g, vi, k);
                    // A silently dropped term would change the row.
                    if (!c) Generator::raise_error(Generator::not_found_error(new_str("column"), k));
                    col = *c;
                }
                if (col < 0 || col >= n)
                    Generator::raise_error(Generator::not_found_error(new_str("column index"), nb::int_(col)));
                entries.push_back({col, vantel::to_coef(v, "coefficient")});
            }
            st.part(is_eq).append_row(std::move(entries), b);
        },
        "state"_a.none(), "coef_by_var"_a.none(), "rhs"_a.none(), nb::kw_only(), "sense"_a.none());
    def(
        "_finalize_constraint_state", [](Generator& g, nb::handle state) { finalize_constraint_state(g, state); },
        "state"_a.none());
}

}  // namespace vantel::tarnwick
