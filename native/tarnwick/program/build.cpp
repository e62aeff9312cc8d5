// build_problem with its fix-ups and problem record, generate_code with the
// program's head and solve section, and the Python face of the build.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/tolerances.hpp"
#include "support/work.hpp"
#include "support/pyliteral.hpp"
#include "support/progname.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/bindings/binders.hpp"
#include "tarnwick/program/build.hpp"
#include "tarnwick/solve/check.hpp"
#include "tarnwick/solve/objective.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::tarnwick {

namespace {

// The indentation of the lines written now.
std::string program_indent(Generator& g) { return py_str(nb::handle(g.self).attr("_indent")()); }

const char* const kMetaPrefix[META_COUNT] = {"var_names = ", "bounds = ", "integrality = ", "c = "};
const char* const kMetaKey[META_COUNT] = {"var_names", "bounds", "integrality", "c"};

nb::object meta_index(Generator& g) {
    nb::object d = g.attr_or_none("_metadata_line_index");
    if (!d.is_valid() || !PyDict_Check(d.ptr())) {
        d = new_dict();
        nb::setattr(nb::handle(g.self), "_metadata_line_index", d);
    }
    return d;
}

std::string meta_text(Generator& g, MetaLine which) {
    std::string out = kMetaPrefix[which];
    switch (which) {
        case META_VAR_NAMES: append_names_literal(g, out); break;
        case META_BOUNDS: append_bounds_literal(g, out, false); break;
        case META_INTEGRALITY: append_integrality_literal(g, out); break;
        default: append_cost_literal(g, out); break;
    }
    return out;
}

// c brought to the number of columns: padded with 0.0, or cut.
void fit_c(Generator& g) {
    nb::handle self(g.self);
    Py_ssize_t n = static_cast<Py_ssize_t>(g.ncols());
    if (g.native(F_COST)) {
        g.cost_.resize(static_cast<size_t>(n), 0.0);
        return;
    }
    nb::object c = g.attr("c");
    vantel::check_list(c, "c");
    while (PyList_GET_SIZE(c.ptr()) < n)
        if (PyList_Append(c.ptr(), nb::float_(0.0).ptr()) < 0) throw nb::python_error();
    if (PyList_GET_SIZE(c.ptr()) > n) nb::setattr(self, "c", owned(PyList_GetSlice(c.ptr(), 0, n)));
}

nb::object objective_type(Generator& g) {
    nb::object obj = dict_get(g.ast(), "objective");
    nb::object t = PyDict_Check(obj.ptr()) ? dict_get(obj, "type") : nb::object(nb::none());
    return t.is_none() ? nb::object(new_str("minimize")) : t;
}

const char* const kBuiltTwice =
    "build_problem() has already run on this generator; construct a new SciPyCSCCodeGenerator for another build";

bool has_built(Generator& g) {
    nb::object v = g.attr_or_none("_problem_built");
    return v.is_valid() && truthy(v);
}

nb::object state_or_new(Generator& g) {
    nb::object st = g.attr_or_none("_constraint_state");
    if (st.is_valid() && nb::isinstance<BuildState>(st)) return st;
    st = new_state();
    nb::setattr(nb::handle(g.self), "_constraint_state", st);
    return st;
}

void apply_top_level_binary_assignments(Generator& g) {
    nb::object cons = dict_get(g.ast(), "constraints");
    if (!PyList_Check(cons.ptr())) return;
    nb::object st_obj = state_or_new(g);
    BuildState& st = state_of(st_obj);
    bool added = false;
    // The values that rows holding one column with weight +-1 fix it to, made
    // once when the first assignment is met (not one scan of the rows each).
    std::unordered_multimap<int64_t, double> fixed;
    bool indexed_rows = false;
    vantel::SparseRows extra;  // the rows this pass adds
    for (nb::handle c : cons) {
        vantel::work::tick();
        if (ast::kind(c) != ast::Kind::Constraint || ast::op(c) != ast::Op::Eq) continue;
        nb::object left = ast::field(c, "left"), right = ast::field(c, "right");
        ast::Kind lk = ast::kind(left);
        if (lk != ast::Kind::IndexedName && lk != ast::Kind::Name) continue;
        if (ast::kind(right) != ast::Kind::Number) continue;
        nb::object value = ast::field(right, "value");
        bool zero = value.equal(nb::int_(0)), one = value.equal(nb::int_(1));
        if (!zero && !one) continue;
        std::optional<int64_t> at;
        try {
            at = g.reference_column(left, new_dict());
        } catch (nb::python_error& e) {
            // The constraint build has already reported a reference it could not place.
            if (!e.matches(semantic_error_type())) throw;
        }
        if (!at) continue;
        int64_t col = *at;
        double target = one ? 1.0 : 0.0;
        if (!indexed_rows) {
            const vantel::RowStore& rs = st.eq.store();
            for (int64_t r = 0; r < rs.nrows(); ++r) {
                const size_t k = static_cast<size_t>(rs.start[static_cast<size_t>(r)]);
                if (static_cast<size_t>(rs.start[static_cast<size_t>(r) + 1]) != k + 1) continue;
                if (std::fabs(rs.vals[k]) != 1.0) continue;
                fixed.emplace(rs.cols[k], rs.rhs[static_cast<size_t>(r)] / rs.vals[k]);
            }
            indexed_rows = true;
        }
        // Already there: a row holding only this column with weight +-1 and the same value.
        bool present = false;
        for (auto [it, end] = fixed.equal_range(col); it != end && !present; ++it)
            present = std::fabs(it->second - target) <= 1e-8;
        if (present) continue;
        st.eq.append_row({RowEntry{col, vantel::Coef{1.0, false}}}, target);
        extra.append_row({RowEntry{col, vantel::Coef{1.0, false}}}, target);
        fixed.emplace(col, target);
        nb::object b_eq = g.attr("b_eq");
        vantel::check_list(b_eq, "b_eq");
        if (PyList_Append(b_eq.ptr(), nb::float_(target).ptr()) < 0) throw nb::python_error();
        added = true;
    }
    if (!added) return;
    // Added to the rows the generator holds, so that rows a caller wrote there stay.
    nb::object a_eq = g.attr("A_eq");
    if (nb::isinstance<vantel::DenseRows>(a_eq)) {
        nb::cast<vantel::DenseRows&>(a_eq).append_rows(extra.store(), g.ncols());
    } else if (PyList_Check(a_eq.ptr())) {
        nb::object dense = dense_rows(extra, g.ncols());
        for (nb::handle row : dense)
            if (PyList_Append(a_eq.ptr(), owned(PySequence_List(row.ptr())).ptr()) < 0) throw nb::python_error();
    } else {
        nb::setattr(nb::handle(g.self), "A_eq", dense_rows(st.eq, g.ncols()));
    }
}

void reconcile_problem_metadata(Generator& g) {
    Py_ssize_t n = static_cast<Py_ssize_t>(g.ncols());
    if (g.native(F_BOUNDS)) {
        while (static_cast<Py_ssize_t>(g.lo_.size()) < n) {
            g.lo_.push_back(Bound::integer(0));
            g.hi_.push_back(Bound::integer(1));
        }
    } else {
        nb::object bounds = g.attr("bounds");
        vantel::check_list(bounds, "bounds");
        while (PyList_GET_SIZE(bounds.ptr()) < n) {
            nb::list pair = new_list();
            pair.append(nb::int_(0));
            pair.append(nb::int_(1));
            if (PyList_Append(bounds.ptr(), pair.ptr()) < 0) throw nb::python_error();
        }
    }
    if (g.native(F_INTEG)) {
        while (static_cast<Py_ssize_t>(g.integ_.size()) < n) g.integ_.push_back(1);
    } else {
        nb::object integ = g.attr("integrality");
        vantel::check_list(integ, "integrality");
        while (PyList_GET_SIZE(integ.ptr()) < n)
            if (PyList_Append(integ.ptr(), nb::int_(1).ptr()) < 0) throw nb::python_error();
    }
    fit_c(g);
}

nb::object copy_list(nb::handle v) { return owned(PySequence_List(v.ptr())); }

nb::object copy_matrix(nb::handle m) {
    // A row view is copied by sharing its store: a later write to either
    // copies the store first, so the record keeps the rows it was given.
    if (nb::isinstance<vantel::DenseRows>(m)) return nb::cast(vantel::DenseRows(nb::cast<const vantel::DenseRows&>(m)));
    if (!PyList_Check(m.ptr())) return nb::borrow(m);
    nb::list out = new_list();
    for (nb::handle row : m) out.append(copy_list(row));
    return out;
}

// The record holds NumPy arrays where the generator's lists convert
// exactly; anything else (a hand-edited list) is copied as a list, as given.
bool number_value(PyObject* p, double& out) {
    if (PyFloat_Check(p)) {
        out = PyFloat_AS_DOUBLE(p);
        return true;
    }
    if (PyLong_Check(p)) {
        out = PyLong_AsDouble(p);
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return false;
}

nb::object float_array_or_list(nb::handle v) {
    if (!PyList_Check(v.ptr())) return copy_list(v);
    const Py_ssize_t n = PyList_GET_SIZE(v.ptr());
    std::vector<double> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!number_value(PyList_GET_ITEM(v.ptr(), i), out[static_cast<size_t>(i)])) return copy_list(v);
    return vantel::owned_array(std::move(out));
}

nb::object marks_array_or_list(nb::handle v) {
    if (!PyList_Check(v.ptr())) return copy_list(v);
    const Py_ssize_t n = PyList_GET_SIZE(v.ptr());
    std::vector<int32_t> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* p = PyList_GET_ITEM(v.ptr(), i);
        if (!PyLong_Check(p)) return copy_list(v);
        int overflow = 0;
        long long k = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow || k < INT32_MIN || k > INT32_MAX) return copy_list(v);
        out[static_cast<size_t>(i)] = static_cast<int32_t>(k);
    }
    return vantel::owned_array(std::move(out));
}

nb::object copy_bounds(nb::handle bounds) {
    nb::list out = new_list();
    for (nb::handle pair : bounds) out.append(copy_list(pair));
    return out;
}

// Bounds as an (n, 2) float array, None read as an open side (-inf, inf).
nb::object bounds_array_or_list(nb::handle bounds) {
    if (!PyList_Check(bounds.ptr())) return copy_bounds(bounds);
    const Py_ssize_t n = PyList_GET_SIZE(bounds.ptr());
    std::vector<double> both(2 * static_cast<size_t>(n));
    const double inf = std::numeric_limits<double>::infinity();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(bounds.ptr(), i);
        if (!(PyList_Check(pair) || PyTuple_Check(pair)) || PySequence_Fast_GET_SIZE(pair) != 2)
            return copy_bounds(bounds);
        PyObject* lo = PySequence_Fast_GET_ITEM(pair, 0);
        PyObject* hi = PySequence_Fast_GET_ITEM(pair, 1);
        double& l = both[static_cast<size_t>(i)];
        double& h = both[static_cast<size_t>(n + i)];
        if (lo == Py_None) l = -inf;
        else if (!number_value(lo, l)) return copy_bounds(bounds);
        if (hi == Py_None) h = inf;
        else if (!number_value(hi, h)) return copy_bounds(bounds);
    }
    return vantel::owned_pair_array(std::move(both), static_cast<size_t>(n));
}

// The right-hand sides of a part: the view's own store when the generator's
// list reads exactly the same, else the list copied as given.
nb::object rhs_for(nb::handle matrix, nb::handle rhs) {
    if (nb::isinstance<vantel::DenseRows>(matrix) && PyList_Check(rhs.ptr())) {
        std::shared_ptr<const vantel::RowStore> store = nb::cast<const vantel::DenseRows&>(matrix).share();
        const auto& b = store->rhs;
        bool same = static_cast<size_t>(PyList_GET_SIZE(rhs.ptr())) == b.size();
        for (size_t k = 0; same && k < b.size(); ++k) {
            double v;
            PyObject* p = PyList_GET_ITEM(rhs.ptr(), static_cast<Py_ssize_t>(k));
            same = PyFloat_Check(p) && number_value(p, v) && (v == b[k] || (std::isnan(v) && std::isnan(b[k])));
        }
        if (same) return vantel::store_rhs_array(std::move(store));
    }
    return copy_list(rhs);
}

// The right-hand sides still held natively are those of the rows' own store
// when the matrix is still its view.
nb::object rhs_of(Generator& g, Field f, nb::handle matrix) {
    const auto& held = g.rhs_[f == F_BEQ ? 0 : 1];
    if (g.native(f) && held && nb::isinstance<vantel::DenseRows>(matrix) &&
        nb::cast<const vantel::DenseRows&>(matrix).share() == held)
        return vantel::store_rhs_array(held);
    return rhs_for(matrix, g.attr(f == F_BEQ ? "b_eq" : "b_ub"));
}

// A model without columns is decided here: feasible when every equality
// right-hand side is within 1e-9 of 0 and every "<=" one at least -1e-9; its
// objective is the objective's constant.
std::pair<bool, double> no_columns_outcome(Generator& g) {
    bool feasible = true;
    nb::object beq = g.attr_or_none("b_eq"), bub = g.attr_or_none("b_ub");
    if (beq.is_valid() && !beq.is_none())
        for (nb::handle b : beq) feasible = feasible && std::fabs(as_double(b)) <= 1e-9;
    if (bub.is_valid() && !bub.is_none())
        for (nb::handle b : bub) feasible = feasible && as_double(b) >= -1e-9;
    double constant = 0.0;
    nb::object obj = dict_get(g.ast(), "objective");
    if (PyDict_Check(obj.ptr())) {
        // Failures propagate: a model whose objective cannot be evaluated is no optimum.
        nb::object pair = nb::handle(g.self).attr("_eval_expr")(obj["expression"], new_dict());
        nb::object v = pair[nb::int_(1)];
        if (!is_number(v))
            raise_semantic("The objective of a model without decision variables must be a number, got " + safe_repr(v));
        constant = as_double(v);
    }
    return {feasible, constant};
}

// The record's class: the module global, which a caller may replace.
nb::object lp_class() { return nb::module_::import_("vantel.tarnwick").attr("LinearProblem"); }

nb::object snapshot(Generator& g) {
    nb::object t = objective_type(g);
    nb::str sense = t.equal(new_str("maximize")) ? new_str("maximize") : new_str("minimize");
    nb::object lp = lp_class();
    nb::object a_eq = g.attr("A_eq"), a_ub = g.attr("A_ub");
    // Native attributes give arrays (and names made when first read), exactly
    // what the lists would give.
    nb::object names = g.native(F_NAMES) ? column_names_object(g.naming(), g.naming()->count)
                                          : copy_list(g.attr("var_names"));
    nb::object bounds;
    if (g.native(F_BOUNDS) && g.bound_obj_.empty()) {
        const size_t n = g.lo_.size();
        std::vector<double> both(2 * n);
        const double inf = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < n; ++i) {
            both[i] = g.lo_[i].kind == Bound::NONE ? -inf : g.lo_[i].v;
            both[n + i] = g.hi_[i].kind == Bound::NONE ? inf : g.hi_[i].v;
        }
        bounds = vantel::owned_pair_array(std::move(both), n);
    } else {
        bounds = bounds_array_or_list(g.attr("bounds"));
    }
    nb::object integ = g.native(F_INTEG) ? vantel::owned_array(std::vector<int32_t>(g.integ_))
                                         : marks_array_or_list(g.attr("integrality"));
    nb::object c = g.native(F_COST) ? vantel::owned_array(std::vector<double>(g.cost_)) : float_array_or_list(g.attr("c"));
    nb::object prob = lp("sense"_a = sense, "var_names"_a = names, "bounds"_a = bounds, "integrality"_a = integ, "c"_a = c,
              "A_eq"_a = copy_matrix(a_eq), "b_eq"_a = rhs_of(g, F_BEQ, a_eq), "A_ub"_a = copy_matrix(a_ub),
              "b_ub"_a = rhs_of(g, F_BUB, a_ub),
              "objective_offset"_a = nb::float_(as_double(owned(PyNumber_Float(g.attr("obj_const_offset").ptr())))));
    // Everything the solve needs travels with the record.
    nb::setattr(prob, "checker", point_check_of(g));
    // The costs whose exact value their doubles do not print, for the objective at the point.
    nb::setattr(prob, "exact_costs", g.native(F_COST) ? exact_costs_object(g.cost_exact_) : nb::object(nb::none()));
    const RowFacts facts = row_facts(g);  // one read of the box and the rows for all three
    nb::setattr(prob, "polish", nb::bool_(polished_after_solve(g, facts)));
    nb::setattr(prob, "confirm_infeasible", nb::bool_(facts.past_presolve));
    nb::setattr(prob, "presolve", nb::bool_(!g.large_big_m && !facts.trickle));
    nb::setattr(prob, "confirm_optimal", nb::bool_(has_integer_columns(g) && facts.spread));
    // A declared domain that holds no value: infeasible as built, and why.
    // So is a constraint that no point holds.
    const std::string& infeasible = g.empty_domain.empty() ? g.unheld_row : g.empty_domain;
    nb::setattr(prob, "empty_domain", infeasible.empty() ? nb::object(nb::none()) : nb::object(new_str(infeasible)));
    // Keys of keyed data left out and read as 0: [(name, [keys], line)].
    nb::setattr(prob, "missing_data", g.missing_data());
    // The rows the program holds: the fix-ups append rows to the record only.
    nb::object rows = g.attr_or_none("_program_rows");
    nb::setattr(prob, "program_rows", rows.is_valid() ? rows : nb::object(nb::none()));
    // Sides no double holds, spelled: ({row: int or "p/q"} of the equalities, of the "<=" rows) or None.
    nb::object spelled = g.attr_or_none("_spelled_sides");
    nb::setattr(prob, "spelled_sides", spelled.is_valid() ? spelled : nb::object(nb::none()));
    // Without columns the outcome is decided here, as the program's short-circuit does.
    if (g.ncols() == 0) {
        auto [feasible, constant] = no_columns_outcome(g);
        nb::setattr(prob, "no_columns_outcome", nb::make_tuple(nb::bool_(feasible), nb::float_(constant)));
    }
    return prob;
}

// The build allocates millions of small objects and frees few: the cyclic
// collector would walk them again and again for nothing.
struct NoCyclicGC {
    int was_enabled = PyGC_Disable();
    ~NoCyclicGC() {
        if (was_enabled) PyGC_Enable();
    }
};

}  // namespace

nb::object build_problem(Generator& g) {
    nb::handle self(g.self);
    if (has_built(g)) throw nb::value_error(kBuiltTwice);
    NoCyclicGC no_gc;
    nb::setattr(self, "_problem_built", nb::bool_(true));
    // The loops' size is told before any of them is walked.
    vantel::work::check_model_work(g.ast(), g.data());
    self.attr("_generate_data_declarations")(g.attr("data_dict"));
    add_line(g, "");
    add_line(g, "# Build LP vectors/matrices");
    Py_ssize_t start = static_cast<Py_ssize_t>(line_count(g));
    const std::string lead = program_indent(g);
    self.attr("_build_variables")();
    g.declared_columns = g.column_count();
    Py_ssize_t end = static_cast<Py_ssize_t>(line_count(g));
    using Item = Generator::LineItem;
    nb::object lines = g.lines_native_ ? nb::object() : g.attr("scipy_code_lines");
    for (Py_ssize_t i = start; i < end; ++i) {
        // A line counts by its text from the first character, indentation
        // included: a recipe line's text is what comes before its value.
        nb::object line;
        if (g.lines_native_) {
            const Item& it = g.lines_[static_cast<size_t>(i)];
            if (it.kind != Item::TEXT && it.kind != Item::NAMES && it.kind != Item::BOUNDS_SIDE &&
                it.kind != Item::INTEG)
                continue;
            line = it.text;
        } else {
            line = lines[nb::int_(i)];
        }
        if (!PyUnicode_Check(line.ptr())) continue;
        std::string_view s = str_view(line);
        for (int k = 0; k < META_C; ++k) {
            std::string want = lead + kMetaPrefix[k];
            if (s.substr(0, want.size()) == want) track_meta_line(g, MetaLine(k), i);
        }
    }
    self.attr("_build_objective")();
    self.attr("_build_constraints")();
    self.attr("_apply_top_level_binary_assignments")();
    self.attr("_reconcile_problem_metadata")();
    self.attr("_refresh_problem_metadata_code_lines")();
    nb::object problem = self.attr("_snapshot_linear_problem")();
    // A snapshot step a subclass replaced still hands on the build's check:
    // a point is read against the model through its record alone.
    if (PyObject_IsInstance(problem.ptr(), lp_class().ptr()) == 1 &&
        nb::getattr(problem, "checker", nb::none()).is_none())
        nb::setattr(problem, "checker", point_check_of(g));
    if (PyErr_Occurred()) throw nb::python_error();
    g.loop_domains.reset();  // the loops' domains serve this build only
    return problem;
}

namespace {

std::string results_name(Generator& g) {
    nb::object r = g.attr("results_varname");
    if (PyUnicode_Check(r.ptr())) {
        std::string_view s = str_view(r);
        if (is_safe_python_name(s) && (s == "results" || !is_program_name(s))) return std::string(s);
    }
    throw nb::value_error(("results_varname must be a Python identifier that the program does not use itself, got " +
                           py_repr(r)).c_str());
}

}  // namespace

namespace {

// Whether some column's integrality is `integral` (nonzero) or not.
bool has_column_marked(Generator& g, bool integral) {
    if (g.native(F_INTEG)) {
        for (int32_t v : g.integ_)
            if ((v != 0) == integral) return true;
        return false;
    }
    for (nb::handle v : g.attr("integrality"))
        if (truthy(v) == integral) return true;
    return false;
}

}  // namespace

bool has_integer_columns(Generator& g) { return has_column_marked(g, true); }

bool has_continuous_columns(Generator& g) { return has_column_marked(g, false); }

namespace {

// The build's row state (its equalities and "<=" rows: state_of), held, with the
// columns' box read into lo, hi and integral; None when the build kept no rows.
nb::object rows_with_box(Generator& g, std::vector<double>& lo, std::vector<double>& hi,
                         std::vector<uint8_t>& integral) {
    nb::object state = g.attr_or_none("_constraint_state");
    if (!state.is_valid() || state.is_none()) return nb::none();
    g.column_box(0, static_cast<size_t>(g.ncols()), lo, hi, integral);
    return state;
}

}  // namespace

RowFacts row_facts(Generator& g) {
    RowFacts facts;
    std::vector<double> lo, hi;
    std::vector<uint8_t> integral;
    nb::object state = rows_with_box(g, lo, hi, integral);
    if (state.is_none()) return facts;
    const BuildState& st = state_of(state);
    const size_t n = lo.size();
    std::vector<double> size(n, 0.0);
    for (size_t j = 0; j < n; ++j) {
        if (std::isfinite(lo[j])) size[j] = std::fabs(lo[j]);
        if (std::isfinite(hi[j])) size[j] = std::max(size[j], std::fabs(hi[j]));
    }
    // The least amount the data ask of each continuous column: a nonzero side over the column's coefficient
    // there, or a nonzero bound of its own.
    // A linear program has no big-M: the pass is skipped.
    std::vector<double> amount(n, std::numeric_limits<double>::infinity());
    const bool any_integral = std::any_of(integral.begin(), integral.end(), [](uint8_t m) { return m != 0; });
    for (size_t j = 0; any_integral && j < n; ++j)
        for (double b : {lo[j], hi[j]})
            if (std::isfinite(b) && b != 0.0) amount[j] = std::min(amount[j], std::fabs(b));
    for (const vantel::SparseRows* part : {&st.eq, &st.ub}) {
        if (!any_integral) break;
        const vantel::RowStore& rows = part->store();
        for (size_t r = 0; r + 1 < rows.start.size(); ++r) {
            const double b = rows.rhs[r];
            if (!std::isfinite(b) || b == 0.0) continue;
            for (size_t k = static_cast<size_t>(rows.start[r]); k < static_cast<size_t>(rows.start[r + 1]); ++k) {
                const size_t j = static_cast<size_t>(rows.cols[k]);
                if (j < n && rows.vals[k] != 0.0) amount[j] = std::min(amount[j], std::fabs(b / rows.vals[k]));
            }
        }
    }
    for (const vantel::SparseRows* part : {&st.eq, &st.ub}) {
        const vantel::RowStore& rows = part->store();
        for (double b : rows.rhs)
            if (std::isfinite(b) && std::fabs(b) >= vantel::tol::kPresolveDoubt) facts.past_presolve = true;
        for (size_t r = 0; r + 1 < rows.start.size(); ++r) {
            double widest = 0.0;  // on an integer column
            double least = std::numeric_limits<double>::infinity();
            double least_term = std::numeric_limits<double>::infinity();  // of a continuous column's amount
            bool whole = true;  // whole coefficients over integer columns: its values a unit apart
            for (size_t k = static_cast<size_t>(rows.start[r]); k < static_cast<size_t>(rows.start[r + 1]); ++k) {
                const double a = std::fabs(rows.vals[k]);
                const size_t j = static_cast<size_t>(rows.cols[k]);
                if (j < n && a * size[j] >= vantel::tol::kPresolveDoubt) facts.past_presolve = true;
                if (j < n && integral[j]) widest = std::max(widest, a);
                else whole = false;
                if (j < n && !integral[j]) least_term = std::min(least_term, a * amount[j]);
                whole = whole && a == std::nearbyint(a);
                least = std::min(least, a);
            }
            if (widest > 0.0 && widest >= vantel::tol::kPresolveSpread * least) facts.spread = true;
            // A big-M whose integrality tolerance covers the least amount the data ask of a continuous column
            // beside it: HiGHS's presolve has fixed the binary at 0 and called the worse plan optimal (x <=
            // 1000000*y beside an order of 0.05: the order left short at 50 for 0.6175). Without presolve the
            // binary sits a hair above 0, and the polish splits there.
            if (widest * vantel::tol::kMipFeasibility >= least_term) facts.trickle = true;
            // A whole row with a coefficient that large: one point from a tie, HiGHS's presolve has cut its
            // optimum off (8000*b + 4.6018*s < 8013.8054, whole 80000000*b + 46018*s <= 80138053: b = 1,
            // s = 2 called optimal for b = 0, s = 3).
            if (whole && widest >= vantel::tol::kPresolveSpread) facts.spread = true;
            // A whole row tells points a unit apart: spread that wide, a unit is within the solvers'
            // tolerance of its scaled row (6e10*y + 8131*b >= 120000008132 held at y = 2, b = 1). That
            // asks for the polish, not for a second search.
            if (whole && widest > 0.0 && widest >= vantel::tol::kPresolveSpread * std::min(least, 1.0))
                facts.spread_unit = true;
        }
    }
    facts.spread_unit = facts.spread_unit || facts.spread;
    return facts;
}

bool has_logical_rows(Generator& g) {
    if (!g.objective_plain) return true;
    for (const Generator::StatementRows& r : g.statement_rows)
        if (!r.plain) return true;
    return false;
}

bool polished_after_solve(Generator& g, const RowFacts& facts) {
    return has_integer_columns(g) && (has_logical_rows(g) || facts.spread_unit || has_continuous_columns(g));
}

namespace {

nb::object generate_code(Generator& g) {
    nb::handle self(g.self);
    if (has_built(g)) throw nb::value_error(kBuiltTwice);
    std::string R = results_name(g);
    for (const char* l : {"import numpy as np", "import time", "import warnings",
                          "from scipy.optimize import OptimizeWarning, linprog", "from scipy.sparse import csr_matrix",
                          "try:"})
        add_line(g, l);
    auto indent = [&](int d) {
        nb::setattr(self, "indent_level", nb::int_(static_cast<long>(column_int(g.attr("indent_level"))) + d));
    };
    indent(1);
    add_line(g, "results_container");
    indent(-1);
    add_line(g, "except NameError:");
    indent(1);
    add_line(g, "results_container = {}");
    indent(-1);
    add_line(g, "sense = " + py_literal(objective_type(g)));
    add_line(g, "");
    nb::object prob = self.attr("build_problem")();
    // Keys of keyed data left out and read as 0: one warning per parameter
    // when the program runs, worded as `solve` words it.
    nb::list missing = g.missing_data();
    if (PyList_GET_SIZE(missing.ptr()) > 0) {
        nb::object text = nb::module_::import_("vantel._gurobi_helpers").attr("_vantel_missing_text");
        for (const char* l : {"try:", "    from vantel import MissingDataWarning", "except ImportError:",
                              "    MissingDataWarning = UserWarning"})
            add_line(g, l);
        for (nb::handle m : missing)
            add_line(g, "warnings.warn(" + py_literal(text(m[0], m[1], m[2])) + ", MissingDataWarning)");
    }
    if (g.ncols() == 0) {
        nb::object outcome = prob.attr("no_columns_outcome");
        append_no_columns_section(g, truthy(outcome[nb::int_(0)]), as_double(outcome[nb::int_(1)]));
    } else if (!g.empty_domain.empty()) {
        append_empty_domain_section(g, g.empty_domain);
    } else if (!g.unheld_row.empty()) {
        append_empty_domain_section(g, g.unheld_row, "# A constraint no point holds: infeasible without linprog");
    } else {
        bool integral = has_integer_columns(g);
        int level = 0;
        const RowFacts facts = row_facts(g);
        for (const SolveLine& l :
             solve_section(R, integral, polished_after_solve(g, facts), facts.past_presolve,
                           !g.large_big_m && !facts.trickle,
                           integral && integer_bounds_past_whole(g), integral && facts.spread,
                           !prob.attr("spelled_sides").is_none())) {
            indent(l.level - level);
            level = l.level;
            add_line(g, l.text);
        }
    }
    return lines_joined(g);
}

}  // namespace

bool is_program_name(std::string_view n) {
    static constexpr std::string_view names[] = {
        "np", "time", "linprog", "csr_matrix", "results_container", "sense", "var_names", "bounds", "integrality",
        "c", "objective_offset", "A_eq_rows", "A_eq_cols", "A_eq_data", "b_eq", "A_ub_rows", "A_ub_cols",
        "A_ub_data", "b_ub", "A_eq", "A_ub", "results", "start_time", "end_time", "res", "status_map",
        "status_str", "solution", "i", "v", "name", "objective_value", "stats", "e", "print", "len", "sum",
        "enumerate", "abs", "getattr", "str", "float", "Exception", "NameError", "set", "frozenset", "mip_gap",
        "warnings", "OptimizeWarning", "MissingDataWarning", "Fraction", "math", "scipy", "highspy", "sys"};
    // The program's helpers and every builtin it may call stay the program's: a data line that rebound
    // one would stop the program after its solve.
    if (n.substr(0, 1) == "_" || is_python_builtin(n)) return true;
    for (auto p : names)
        if (p == n) return true;
    return false;
}

void add_line(Generator& g, const std::string& line) {
    nb::handle(g.self).attr("_add_code_line")(new_str(line));
}

void track_meta_line(Generator& g, MetaLine which, Py_ssize_t index) {
    if (g.lines_native_) g.meta_item_[which] = index;
    else meta_index(g)[kMetaKey[which]] = index;
}

namespace {

// The blanks a program line starts with (none for anything but a str).
std::string indentation_of(nb::handle line) {
    if (!PyUnicode_Check(line.ptr())) return {};
    std::string_view s = str_view(line);
    return std::string(s.substr(0, std::min(s.find_first_not_of(' '), s.size())));
}

}  // namespace

// Every line that begins with one of the four prefixes is rewritten where it
// stands (a caller may have moved the lines since they were written), and
// the generator's own line of each kind wherever it is, indented or not;
// a kind with no such line is appended when `append_missing`.
void rewrite_meta_lines(Generator& g, bool append_missing) {
    // At the program's own indentation (none unless a caller nests the program).
    const std::string lead = program_indent(g);
    auto starts = [&](nb::handle line, const char* prefix) {
        std::string want = lead + prefix;
        return PyUnicode_Check(line.ptr()) && str_view(line).substr(0, want.size()) == want;
    };
    if (g.lines_native_) {
        using Item = Generator::LineItem;
        const Item::Kind kinds[META_COUNT] = {Item::NAMES, Item::BOUNDS_META, Item::INTEG, Item::COST};
        for (int k = 0; k < META_COUNT; ++k) {
            MetaLine which = MetaLine(k);
            if (which == META_C && !g.native(F_COST) && !g.has_attr("c")) continue;
            auto item = [&](std::string indentation) {
                Item it;
                it.kind = kinds[k];
                it.text = new_str(indentation + kMetaPrefix[k]);
                return it;
            };
            bool found = false;
            for (size_t i = 0; i < g.lines_.size(); ++i) {
                Item& line = g.lines_[i];
                bool own = line.kind == kinds[k] || (which == META_BOUNDS && line.kind == Item::BOUNDS_SIDE) ||
                           static_cast<int64_t>(i) == g.meta_item_[k];
                if (!own && !(line.kind == Item::TEXT && starts(line.text, kMetaPrefix[k]))) continue;
                if (!found && which == META_C) fit_c(g);
                found = true;
                // The whole line is replaced; it keeps its indentation.
                line = item(indentation_of(line.text));
            }
            if (found || !append_missing) continue;
            if (which == META_C) fit_c(g);
            add_deferred(g, item(""));
            track_meta_line(g, which, static_cast<Py_ssize_t>(line_count(g)) - 1);
        }
        return;
    }
    nb::object idx = meta_index(g);
    nb::object lines = g.attr("scipy_code_lines");
    vantel::check_list(lines, "scipy_code_lines");
    for (int k = 0; k < META_COUNT; ++k) {
        MetaLine which = MetaLine(k);
        if (which == META_C && !g.has_attr("c")) continue;
        // The generator's own line, if it is still where it was written.
        Py_ssize_t own = -1;
        nb::object at = dict_get(idx, kMetaKey[k]);
        if (!at.is_none()) {
            Py_ssize_t i = static_cast<Py_ssize_t>(column_int(at));
            if (i >= 0 && i < PyList_GET_SIZE(lines.ptr())) {
                nb::handle line = PyList_GET_ITEM(lines.ptr(), i);
                std::string ind = indentation_of(line);
                if (PyUnicode_Check(line.ptr()) && str_view(line).substr(ind.size()).substr(0, std::strlen(kMetaPrefix[k])) == kMetaPrefix[k])
                    own = i;
            }
        }
        bool found = false;
        std::string text;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i) {
            nb::object line = nb::borrow(PyList_GET_ITEM(lines.ptr(), i));
            if (i != own && !starts(line, kMetaPrefix[k])) continue;
            if (!found) {
                if (which == META_C) fit_c(g);
                text = meta_text(g, which);
                found = true;
            }
            if (i >= PyList_GET_SIZE(lines.ptr())) break;  // shortened by a caller's hook
            if (PyList_SetItem(lines.ptr(), i, new_str(indentation_of(line) + text).release().ptr()) < 0)
                throw nb::python_error();
            if (PyDict_SetItemString(idx.ptr(), kMetaKey[k], nb::int_(i).ptr()) < 0) throw nb::python_error();
        }
        if (found || !append_missing) continue;
        if (which == META_C) fit_c(g);
        add_line(g, meta_text(g, which));
        track_meta_line(g, which, static_cast<Py_ssize_t>(nb::len(g.attr("scipy_code_lines"))) - 1);
    }
}

namespace {

}  // namespace

void bind_build(nb::module_& m) {
    nb::handle cls = nb::type<Generator>();
    bind_rows(m, cls);
    bind_check(m, cls);
    bind_solve(m);
    bind_objective(m);
    auto def = [&](const char* name, auto&& fn, auto... extra) {
        nb::cpp_function_def(std::forward<decltype(fn)>(fn), nb::scope(cls), nb::name(name), nb::is_method(),
                             extra...);
    };
    // A tree made by hand may lack a part or hold a value of another kind:
    // the whole build reports that as the user's error, as the Gurobi
    // generator does; the methods called one by one keep their own errors.
    def("generate_code", [](Generator& g) { return vantel::with_malformed_as_semantic([&] { return generate_code(g); }); },
        "Return the text of a Python program that solves the model with scipy.optimize.linprog (HiGHS) and "
        "stores its results dictionary in results_container['scipy_output'].");
    def("build_problem", [](Generator& g) { return vantel::with_malformed_as_semantic([&] { return build_problem(g); }); },
        "Build the problem once: the program lines and the LinearProblem record.");
    // The build's steps, called by name on either face.
    def_lowering_method(cls, "_snapshot_linear_problem", +[](Generator& g) { return snapshot(g); });
    def_lowering_method(cls, "_apply_top_level_binary_assignments",
                        +[](Generator& g) { apply_top_level_binary_assignments(g); });
    def_lowering_method(cls, "_reconcile_problem_metadata", +[](Generator& g) { reconcile_problem_metadata(g); });
    def_lowering_method(cls, "_refresh_problem_metadata_code_lines", +[](Generator& g) { rewrite_meta_lines(g, true); });
    def_lowering_method(cls, "_generate_data_declarations",
                        +[](Generator& g, nb::handle data) { generate_data_declarations(g, data); }, "data_dict"_a.none());
}

}  // namespace vantel::tarnwick
