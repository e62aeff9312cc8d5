// The Python face of the rows: the constraint build state and its context,
// the sparse-row protocol, and the linear forms of the objective and the
// constraints (accumulated into coefficient dicts).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/build.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::tarnwick {

namespace {

// True picks the equality part, false the '<=' part. Any other text raises ValueError, so a
// misspelt sense never falls into one of the two by default.
bool parse_sense(nb::handle sense) {
    vantel::check_str(sense, "sense");
    std::string_view s = str_view(sense);
    if (s == "eq") return true;
    if (s == "ub") return false;
    PyErr_SetString(PyExc_ValueError, ("Unsupported sparse row sense: " + std::string(s)).c_str());
    throw nb::python_error();
}

double rhs_value(nb::handle rhs) {
    // PyNumber_Float would parse text, turning "3" into 3.0, so strings are refused before it
    // runs.
    if (PyUnicode_Check(rhs.ptr())) throw nb::type_error("rhs must be a real number, not 'str'");
    PyObject* f = PyNumber_Float(rhs.ptr());
    if (!f) throw nb::python_error();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

// Where a row goes and its right-hand side; `check` tests the row itself,
// after the state and before the rest.
struct RowTarget {
    // Not owned: it points into the BuildState, so it may be used only while the caller's `state`
    // object is alive.
    vantel::SparseRows* part;
    double rhs;
};

// The order of the steps decides which error a caller with several bad arguments sees: state, then
// the row, then rhs, then sense. Nothing is appended here, so a failure at any of them leaves the
// state's rows as they were.
template <class Check>
RowTarget row_target(nb::handle state, nb::handle rhs, nb::handle sense, const Check& check) {
    BuildState& st = state_of(state);
    check();
    double b = rhs_value(rhs);
    bool is_eq = parse_sense(sense);
    return {&st.part(is_eq), b};
}

}  // namespace

namespace {

// Adds a linear form into a coefficient dict keyed by column name and a
// one-element constant box, as the accumulation entry points do.
// `by_index`: keyed by the column's index instead of its name.
void add_into(Generator& g, const LinearForm& f, nb::handle coef_dict, nb::handle const_ref, bool by_index = false) {
    // Both containers are tested before the first write, so a wrong const_ref is reported while
    // coef_dict is still untouched.
    vantel::check_dict(coef_dict, "coef_dict");
    vantel::check_list(const_ref, "const_ref");
    if (PyList_GET_SIZE(const_ref.ptr()) != 1) throw nb::value_error("const_ref must hold exactly one number");
    for (const RowEntry& e : f.entries) {
        nb::object key = by_index ? nb::object(nb::int_(e.col)) : g.column_name(e.col);
        nb::object cur = dict_get(coef_dict, key);
        // Adds to what the key holds, and a key that reads as None starts from 0. With {x: 1.0},
        // entries of 2 and 3 for x leave 6.0, so a column may occur more than once in the form.
        nb::borrow(coef_dict)[key] = nb::float_((cur.is_none() ? 0.0 : as_double(cur)) + e.coef.value);
    }
    nb::object c0 = nb::borrow(const_ref)[nb::int_(0)];
    nb::borrow(const_ref)[nb::int_(0)] = nb::float_(as_double(c0) + f.constant);
}

// Adds a linear form of the objective into the vector c and obj_const_offset.
void add_objective(Generator& g, const LinearForm& f, nb::handle c) {
    vantel::check_list(c, "c");
    Py_ssize_t n = PyList_GET_SIZE(c.ptr());
    for (const RowEntry& e : f.entries) {
        // The list is never grown: its length is the bound. With three elements in c, column 3 is
        // refused.
        if (e.col >= n) Generator::raise_error(Generator::not_found_error(new_str("column index"), nb::int_(e.col)));
        nb::object cur = nb::borrow(c)[nb::int_(e.col)];
        // Adds instead of overwriting, so several terms on one column, or several calls on the
        // same c, sum up: 1.0 in place and an entry of 0.5 give 1.5.
        nb::borrow(c)[nb::int_(e.col)] = nb::float_(as_double(cur) + e.coef.value);
    }
    // A constant has no column in c, so it gathers on the generator. It also adds to the value
    // already there, which means each call builds on the ones before it.
    nb::object off = g.attr("obj_const_offset");
    nb::setattr(nb::handle(g.self), "obj_const_offset", nb::float_(as_double(off) + f.constant));
}


// Adds the accumulation methods to the generator class. They share one path: check the arguments,
// gather the whole expression into a local LinearForm, then add that form to the caller's
// containers or to a new dict. An error while gathering therefore leaves the coefficients in the
// caller's containers unchanged.
void bind_linear_forms(nb::handle cls) {
    auto def = [&](const char* name, auto&& fn, auto... extra) {
        // is_method makes Python pass the instance as the first argument, which arrives as the
        // Generator& of each lambda.
        nb::cpp_function_def(std::forward<decltype(fn)>(fn), nb::scope(cls), nb::name(name), nb::is_method(),
                             extra...);
    };
    def("_build_objective", [](Generator& g) { build_objective(g); });
    def("_build_constraints", [](Generator& g) { build_constraints(g); });
    def(
        "_accumulate_sum_to_dict",
        [](Generator& g, nb::handle expr, nb::handle env, nb::handle sign) {
            // The arguments are declared with .none(), so None gets past the binding and meets
            // these checks. For env it is a valid value and stands for an empty environment.
            vantel::check_dict(expr, "expr");
            vantel::check_dict(env, "env", true);
            check_params_have_data(g, expr);
            LinearForm f;
            accumulate_linear(g, expr, env.is_none() ? nb::object(new_dict()) : nb::borrow(env), as_double(sign), f);
            // The form may list a column twice; the dict merges them, so entries of 2 and 3 for x
            // come back as {x: 5.0}. The constant is returned beside the dict, not inside it.
            nb::dict out = new_dict();
            for (const RowEntry& e : f.entries) {
                nb::object key = g.column_name(e.col);
                nb::object cur = dict_get(out, key);
                out[key] = nb::float_((cur.is_none() ? 0.0 : as_double(cur)) + e.coef.value);
            }
            return nb::make_tuple(out, nb::float_(f.constant));
        },
        "expr"_a.none(), "env"_a.none(), "sign"_a.none() = 1);
    // The same accumulation, into a caller's dict and constant box.
    auto accumulate_into = [](Generator& g, nb::handle expr, nb::handle env, nb::handle coef_dict, nb::handle sign,
                              nb::handle const_ref) {
        vantel::check_dict(expr, "expr");
        vantel::check_dict(env, "env", true);
        check_params_have_data(g, expr);
        LinearForm f;
        accumulate_linear(g, expr, env.is_none() ? nb::object(new_dict()) : nb::borrow(env), as_double(sign), f);
        // coef_dict and const_ref are first checked in here, so an error in the expression is
        // reported ahead of a wrong container.
        add_into(g, f, coef_dict, const_ref);
    };
    def("_accumulate_sum_expr", accumulate_into, "expr"_a.none(), "env"_a.none(), "coef_dict"_a.none(),
        "sign"_a.none(), "const_ref"_a.none());
    // A sum operand adds its columns by name, the other operand by column
    // index; both operands are read before the operator is.
    def(
        "_accumulate_binop_with_sum",
        [](Generator& g, nb::handle expr, nb::handle env, nb::handle coef_dict, nb::handle sign, nb::handle const_ref) {
            vantel::check_dict(expr, "expr");
            vantel::check_dict(env, "env", true);
            // Checked up front here, unlike in the plain accumulation, because the containers are
            // only reached after both operands have been walked. The one-element test of const_ref
            // still happens in add_into.
            vantel::check_dict(coef_dict, "coef_dict");
            vantel::check_list(const_ref, "const_ref");
            check_params_have_data(g, expr);
            nb::object e = env.is_none() ? nb::object(new_dict()) : nb::borrow(env);
            double s = as_double(sign);
            // The raw field is kept for the error message; the branches below go by the parsed
            // `o`.
            nb::object op = ast::field(expr, "op");
            ast::Op o = ast::op(expr);
            struct Operand {
                LinearForm f;
                bool sum;
            } parts[2];
            const char* sides[] = {"left", "right"};
            for (int i = 0; i < 2; ++i) {
                nb::object side = ast::field(expr, sides[i]);
                parts[i].sum = ast::kind(side) == ast::Kind::Sum;
                // Gathered with sign 1.0; the caller's sign and the minus of a subtraction are
                // applied together further down.
                accumulate_linear(g, side, e, 1.0, parts[i].f);
            }
            // Comes after both operands, so an error inside an operand wins over an unsupported
            // operator. Nothing has been written to coef_dict at this point.
            if (o != ast::Op::Add && o != ast::Op::Sub)
                Generator::raise_error(Generator::unsupported_operator_error(new_str("binop-with-sum"), op));
            for (int i = 0; i < 2; ++i) {
                // Only the right side of a subtraction is flipped. With sign -1 and a - b, the
                // left factor is -1 and the right one is +1, which gives -a + b.
                double factor = s * (i == 1 && o == ast::Op::Sub ? -1.0 : 1.0);
                LinearForm& f = parts[i].f;
                for (RowEntry& en : f.entries) en.coef.value *= factor;
                f.constant *= factor;
                // The key kinds differ per operand, so a column found in both a sum and a non-sum
                // operand ends up under two keys, its name and its index, and is not merged.
                add_into(g, f, coef_dict, const_ref, !parts[i].sum);
            }
        },
        "expr"_a.none(), "env"_a.none(), "coef_dict"_a.none(), "sign"_a.none(), "const_ref"_a.none());
    // Common body of the three objective methods. The form is complete before add_objective
    // touches c, so an expression that fails to accumulate changes no coefficient.
    auto objective_into = [](Generator& g, nb::handle expr, nb::handle c, double sign) {
        vantel::check_list(c, "c");
        objective_sum_comments(g, expr);
        LinearForm f;
        objective_form(g, expr, sign, f);
        add_objective(g, f, c);
    };
    // The helper is captured by value because the bound method outlives this function. This method
    // and the binop one below run the same code with sign 1.0.
    def("_accumulate_objective", [objective_into](Generator& g, nb::handle expr, nb::handle c) {
            objective_into(g, expr, c, 1.0);
        }, "expr"_a.none(), "c"_a.none());
    def("_accumulate_objective_binop", [objective_into](Generator& g, nb::handle expr, nb::handle c) {
            objective_into(g, expr, c, 1.0);
        }, "expr"_a.none(), "c"_a.none());
    def("_accumulate_objective_sum", [objective_into](Generator& g, nb::handle expr, nb::handle c, nb::handle sign) {
            vantel::check_dict(expr, "expr");
            // Follows Python's float() conversion, so an int or an object with __float__ serves as
            // the sign.
            objective_into(g, expr, c, as_double(owned(PyNumber_Float(sign.ptr()))));
        }, "expr"_a.none(), "c"_a.none(), "sign"_a.none() = 1.0);
}

}  // namespace

// Registers the row state and its context class on the module, then the row methods on the
// generator class `cls`, which must already exist. Rows travel from an append method through
// row_target into the equality or '<=' part of the state.
void bind_rows(nb::module_& m, nb::handle cls) {
    // The native row store is the one truth: a field read here is a copy, and
    // a read-only one, so that a write into it fails instead of being lost.
    nb::class_<BuildState> state(m, "_ConstraintBuildState",
                                 "The rows of one constraint build: equality and '<=' triplets with their "
                                 "right-hand sides. The fields read here are read-only copies; rows enter through "
                                 "the generator's _append_sparse_row and _append_sparse_coef_row.");
    // The property has a setter only so that assignment raises a message saying how rows do enter.
    // `name` is captured as a bare pointer, so pass string literals.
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
    // A list read earlier does not show rows appended later, and each read makes its copy again:
    // code that loops over a field should read it once.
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
            // Prints counts instead of contents, which keeps it short for large models: eq_rows=2,
            // eq_nnz=5, ub_rows=1, ub_nnz=3.
            return "_ConstraintBuildState(eq_rows=" + int_text(s.eq.nrows()) + ", eq_nnz=" +
                   int_text(static_cast<long long>(s.eq.nnz())) + ", ub_rows=" + int_text(s.ub.nrows()) +
                   ", ub_nnz=" + int_text(static_cast<long long>(s.ub.nnz())) + ")";
        });

    nb::module_ dc = nb::module_::import_("dataclasses");
    nb::object field = dc.attr("field");
    nb::object dict_type = nb::borrow((PyObject*)&PyDict_Type);
    nb::list fields = new_list();
    // Fields without a default must precede those with one, or make_dataclass raises TypeError; a
    // new required field belongs in this first group. The types are given as strings and serve as
    // annotations only.
    fields.append(nb::make_tuple("state", "_ConstraintBuildState"));
    fields.append(nb::make_tuple("comparison_truth_cache", "dict[Any, Any]"));
    fields.append(nb::make_tuple("subtree_var_cache", "dict[Any, Any]"));
    // A factory gives each context its own dict, so memo entries do not leak from one build into
    // another.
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
        [](Generator&, nb::handle state, nb::handle row, nb::handle rhs, nb::handle sense) {
            RowTarget t = row_target(state, rhs, sense, [&] { vantel::check_list(row, "row"); });
            // Passes on the number already converted by row_target, so the caller's rhs object is
            // not converted a second time.
            t.part->append_dense_row_py(row, nb::float_(t.rhs));
        },
        "state"_a.none(), "row"_a.none(), "rhs"_a.none(), nb::kw_only(), "sense"_a.none());
    def(
        "_append_sparse_coef_row",
        [](Generator& g, nb::handle state, nb::handle coefs, nb::handle rhs, nb::handle sense) {
            RowTarget t = row_target(state, rhs, sense, [&] { vantel::check_dict(coefs, "coef_by_var"); });
            nb::object vi = g.attr("var_indices");
            int64_t n = g.ncols();
            std::vector<RowEntry> entries;
            // A copy of the items, holding them: a name lookup or a coefficient's
            // conversion may run Python code that changes the dict.
            nb::object items = owned(PyDict_Items(coefs.ptr()));
            for (nb::handle item : items) {
                // k and v are borrowed from the tuple, which `items` keeps alive for the whole
                // loop.
                PyObject* k = PyTuple_GET_ITEM(item.ptr(), 0);
                PyObject* v = PyTuple_GET_ITEM(item.ptr(), 1);
                int64_t col;
                // bool is a subclass of int in Python: without the second test, True would be
                // taken as column 1. It goes through the name lookup instead.
                if (PyLong_Check(k) && !PyBool_Check(k)) {
                    col = column_int(nb::handle(k));
                } else {
                    auto c = column_index(g, vi, k);
                    // A silently dropped term would change the row.
                    if (!c) Generator::raise_error(Generator::not_found_error(new_str("column"), k));
                    col = *c;
                }
                // Covers both ways of naming a column. With n = 4, columns 0 to 3 pass, while -1
                // and 4 raise.
                if (col < 0 || col >= n)
                    Generator::raise_error(Generator::not_found_error(new_str("column index"), nb::int_(col)));
                // An index and a name may mean the same column; each then gives its own entry, and
                // append_row receives both.
                entries.push_back({col, vantel::to_coef(v, "coefficient")});
            }
            // Reached only when every key and coefficient has been accepted, so a bad item leaves
            // no partial row in the state.
            t.part->append_row(std::move(entries), t.rhs);
        },
        "state"_a.none(), "coef_by_var"_a.none(), "rhs"_a.none(), nb::kw_only(), "sense"_a.none());
    def(
        "_finalize_constraint_state", [](Generator& g, nb::handle state) { finalize_constraint_state(g, state); },
        "state"_a.none());
    bind_linear_forms(cls);
}

}  // namespace vantel::tarnwick
