// The Python face of the rows: the constraint build state and its context,
// the sparse-row protocol, and the linear forms of the objective and the
// constraints (accumulated into coefficient dicts).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/bindings/binders.hpp"
#include "tarnwick/program/build.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::tarnwick {

namespace {

// Turns the sense into the flag that BuildState::part takes: true selects the equality part, false
// the "<=" part. The match is exact, so "EQ" or "" ends in the ValueError.
bool parse_sense(nb::handle sense) {
    vantel::check_str(sense, "sense");
    std::string_view s = str_view(sense);
    if (s == "eq") return true;
    if (s == "ub") return false;
    PyErr_SetString(PyExc_ValueError, ("Unsupported sparse row sense: " + std::string(s)).c_str());
    throw nb::python_error();
}

// Converts a right-hand side to a C double. PyNumber_Float would parse a string such as "1.5", so
// strings are turned away first; other objects go through their own float conversion, whose Python
// error is passed on.
double rhs_value(nb::handle rhs) {
    if (PyUnicode_Check(rhs.ptr())) throw nb::type_error("rhs must be a real number, not 'str'");
    PyObject* f = PyNumber_Float(rhs.ptr());
    if (!f) throw nb::python_error();
    double d = PyFloat_AS_DOUBLE(f);
    // PyNumber_Float returned a new reference; the value has been read out, so it is released
    // here.
    Py_DECREF(f);
    return d;
}

// Where a row goes and its right-hand side; `check` tests the row itself,
// after the state and before the rest.
struct RowTarget {
    // Not owned: this points into the BuildState, so a RowTarget must be used up while the Python
    // state object is still alive.
    vantel::SparseRows* part;
    double rhs;
};

// Validates the arguments common to both row-appending methods. The order is state, row, rhs,
// sense, so with several bad arguments the earliest in that order decides the error. Nothing is
// written to the state here.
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
    vantel::check_dict(coef_dict, "coef_dict");
    vantel::check_list(const_ref, "const_ref");
    // The box is a list of length one because a Python float is immutable: the caller sees the new
    // constant only if an element of a shared list is replaced.
    if (PyList_GET_SIZE(const_ref.ptr()) != 1) throw nb::value_error("const_ref must hold exactly one number");
    for (const RowEntry& e : f.entries) {
        nb::object key = by_index ? nb::object(nb::int_(e.col)) : g.column_name(e.col);
        // A missing key counts as 0.0. The dict is read again for each entry, so a column
        // occurring twice in the form sums up: with 2.0 stored, entries 3.0 and 1.0 leave 5.0 and
        // then 6.0.
        nb::object cur = dict_get(coef_dict, key);
        nb::borrow(coef_dict)[key] = nb::float_((cur.is_none() ? 0.0 : as_double(cur)) + e.coef.value);
    }
    // The constant is added to what the box holds, not assigned, so successive calls with the same
    // dict and box build up one combined form.
    nb::object c0 = nb::borrow(const_ref)[nb::int_(0)];
    nb::borrow(const_ref)[nb::int_(0)] = nb::float_(as_double(c0) + f.constant);
}

// Adds a linear form of the objective into the vector c and obj_const_offset.
void add_objective(Generator& g, const LinearForm& f, nb::handle c) {
    vantel::check_list(c, "c");
    Py_ssize_t n = PyList_GET_SIZE(c.ptr());
    for (const RowEntry& e : f.entries) {
        // The vector is never grown: c must already have a slot for each column used. With a list
        // of length 3, column 3 raises the not-found error.
        if (e.col >= n) Generator::raise_error(Generator::not_found_error(new_str("column index"), nb::int_(e.col)));
        nb::object cur = nb::borrow(c)[nb::int_(e.col)];
        nb::borrow(c)[nb::int_(e.col)] = nb::float_(as_double(cur) + e.coef.value);
    }
    // The vector c has room for coefficients only, so the form's constant is added to an attribute
    // on the generator. It accumulates there across calls.
    nb::object off = g.attr("obj_const_offset");
    nb::setattr(nb::handle(g.self), "obj_const_offset", nb::float_(as_double(off) + f.constant));
}


void bind_linear_forms(nb::handle cls) {
    // Attaches a function to the already existing Python class as a method; is_method makes the
    // first parameter the bound self.
    auto def = [&](const char* name, auto&& fn, auto... extra) {
        nb::cpp_function_def(std::forward<decltype(fn)>(fn), nb::scope(cls), nb::name(name), nb::is_method(),
                             extra...);
    };
    // The unary plus turns the captureless lambda into a plain function pointer.
    def_lowering_method(cls, "_build_objective", +[](Generator& g) { build_objective(g); });
    def_lowering_method(cls, "_build_constraints", +[](Generator& g) { build_constraints(g); });
    def(
        "_accumulate_sum_to_dict",
        [](Generator& g, nb::handle expr, nb::handle env, nb::handle sign) {
            vantel::check_dict(expr, "expr");
            vantel::check_dict(env, "env", true);
            check_params_have_data(g, expr);
            LinearForm f;
            // A missing env becomes a fresh empty dict. The sign is handed to the accumulation
            // itself, so entries and constant arrive in f already signed.
            accumulate_linear(g, expr, env.is_none() ? nb::object(new_dict()) : nb::borrow(env), as_double(sign), f);
            nb::dict out = new_dict();
            // Entries are summed by column name, since the form may list a column more than once;
            // a plain assignment would keep just the last coefficient.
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
            // Both targets are checked before any operand is read, in contrast to
            // _accumulate_sum_expr, where add_into makes the first check.
            vantel::check_dict(coef_dict, "coef_dict");
            vantel::check_list(const_ref, "const_ref");
            check_params_have_data(g, expr);
            nb::object e = env.is_none() ? nb::object(new_dict()) : nb::borrow(env);
            double s = as_double(sign);
            // The raw operator is kept beside the decoded one because the error raised further
            // down reports it as the caller wrote it.
            nb::object op = ast::field(expr, "op");
            ast::Op o = ast::op(expr);
            // One operand's linear form, with a flag saying whether it is a sum node; the flag
            // later picks the key type used in coef_dict.
            struct Operand {
                LinearForm f;
                bool sum;
            } parts[2];
            const char* sides[] = {"left", "right"};
            for (int i = 0; i < 2; ++i) {
                nb::object side = ast::field(expr, sides[i]);
                parts[i].sum = ast::kind(side) == ast::Kind::Sum;
                // Operands are accumulated with sign 1.0 and scaled later. Neither target has been
                // touched at this point, so a failure in the right operand does not leave the left
                // one half applied.
                accumulate_linear(g, side, e, 1.0, parts[i].f);
            }
            if (o != ast::Op::Add && o != ast::Op::Sub)
                Generator::raise_error(Generator::unsupported_operator_error(new_str("binop-with-sum"), op));
            for (int i = 0; i < 2; ++i) {
                // Only the right operand of a subtraction is negated, on top of the overall sign.
                // For (sum + 2) - (x + 5) with sign -1 the factors are -1 and +1, so the constants
                // -2 and 5 add 3 to the box, which equals -(2 - 5).
                double factor = s * (i == 1 && o == ast::Op::Sub ? -1.0 : 1.0);
                LinearForm& f = parts[i].f;
                for (RowEntry& en : f.entries) en.coef.value *= factor;
                f.constant *= factor;
                // A non-sum operand is keyed by integer index, so coef_dict can end up with both
                // name and integer keys. _append_sparse_coef_row accepts either kind.
                add_into(g, f, coef_dict, const_ref, !parts[i].sum);
            }
        },
        "expr"_a.none(), "env"_a.none(), "coef_dict"_a.none(), "sign"_a.none(), "const_ref"_a.none());
    // Common path of the three objective methods: build the whole form first, then add it to c and
    // the generator's offset. An error while building therefore leaves c unchanged.
    auto objective_into = [](Generator& g, nb::handle expr, nb::handle c, double sign) {
        vantel::check_list(c, "c");
        objective_sum_comments(g, expr);
        LinearForm f;
        objective_form(g, expr, sign, f);
        add_objective(g, f, c);
    };
    // The lambda is copied into the bound function, which outlives this call; capturing it by
    // reference would dangle.
    def("_accumulate_objective", [objective_into](Generator& g, nb::handle expr, nb::handle c) {
            objective_into(g, expr, c, 1.0);
        }, "expr"_a.none(), "c"_a.none());
    def("_accumulate_objective_binop", [objective_into](Generator& g, nb::handle expr, nb::handle c) {
            objective_into(g, expr, c, 1.0);
        }, "expr"_a.none(), "c"_a.none());
    def("_accumulate_objective_sum", [objective_into](Generator& g, nb::handle expr, nb::handle c, nb::handle sign) {
            vantel::check_dict(expr, "expr");
            // The sign is converted to a Python float before it is read as a double; owned holds
            // that new reference until the call is done.
            objective_into(g, expr, c, as_double(owned(PyNumber_Float(sign.ptr()))));
        }, "expr"_a.none(), "c"_a.none(), "sign"_a.none() = 1.0);
}

}  // namespace

namespace {

// Indexed as [part][which], the numbering used by StateField. The same names serve as Python
// properties, in error messages and in the repr, so the order of the entries must agree with the
// switches below.
const char* const kFieldNames[2][4] = {{"A_eq_rows", "A_eq_cols", "A_eq_data", "b_eq"},
                                        {"A_ub_rows", "A_ub_cols", "A_ub_data", "b_ub"}};

// One list field of a state: part 0 equality, 1 "<="; which 0 row indices,
// 1 column indices, 2 coefficients, 3 right-hand sides.
struct StateField {
    // A strong reference to the Python state. A field taken from a state stays usable after the
    // caller drops the state itself.
    nb::object owner;
    int part, which;

    // inst_ptr does no type check, so a StateField must be built only with an owner that is a
    // _ConstraintBuildState.
    BuildState& st() const { return *nb::inst_ptr<BuildState>(owner); }
    // BuildState::part takes an is-equality flag while part numbers equality as 0, hence the
    // comparison instead of passing part through.
    const vantel::SparseRows& stored() const { return st().part(part == 0); }
    const BuildState::Pending& written() const { return st().pending[part]; }
    // Right-hand sides come one per row; row indices, column indices and coefficients come one per
    // stored entry.
    size_t stored_size() const { return which == 3 ? stored().rhs().size() : stored().nnz(); }
    size_t written_size() const {
        const BuildState::Pending& w = written();
        return which == 0 ? w.rows.size() : which == 1 ? w.cols.size() : which == 2 ? w.data.size() : w.rhs.size();
    }
    size_t size() const { return stored_size() + written_size(); }

    // Reads element k of the stored rows followed by the pending values, as if they were one list.
    // The caller must ensure k < size(), as get and list do; there is no check here.
    nb::object at(size_t k) const {
        size_t n = stored_size();
        if (k < n) {
            const vantel::RowStore& rs = stored().store();
            switch (which) {
                case 0: {
                    // Stored rows keep start offsets, not a row index per entry. The row holding
                    // entry k lies just before the first offset greater than k. With offsets 0, 2,
                    // 2, 5, entry 1 gives row 0, and entry 2 gives row 2, skipping the empty row
                    // 1.
                    auto it = std::upper_bound(rs.start.begin(), rs.start.end(), static_cast<int32_t>(k));
                    return nb::int_(static_cast<int64_t>(it - rs.start.begin()) - 1);
                }
                case 1: return nb::int_(rs.cols[k]);
                case 2:
                    // Values are held as doubles with an integer flag, so a coefficient given as a
                    // Python int reads back as an int and not as a float.
                    return rs.is_int[k] ? nb::object(nb::int_(static_cast<long long>(rs.vals[k])))
                                        : nb::object(nb::float_(rs.vals[k]));
                default: return nb::float_(rs.rhs[k]);
            }
        }
        // From here k counts within the pending values: with 5 stored and k = 6, this reads
        // pending element 1.
        k -= n;
        const BuildState::Pending& w = written();
        switch (which) {
            case 0: return nb::int_(w.rows[k]);
            case 1: return nb::int_(w.cols[k]);
            case 2:
                return w.data[k].is_int ? nb::object(nb::int_(static_cast<long long>(w.data[k].value)))
                                        : nb::object(nb::float_(w.data[k].value));
            default: return nb::float_(w.rhs[k]);
        }
    }

    // A snapshot: a new Python list that does not follow later appends and whose changes do not
    // reach the state. Comparison, iteration, slicing, copying and repr all go through it.
    nb::list list() const {
        nb::list out = new_list();
        const size_t n = size();
        for (size_t k = 0; k < n; ++k) out.append(at(k));
        return out;
    }

    nb::object get(nb::handle key) const {
        // Slicing a snapshot leaves steps, negative bounds and clipping to Python's own list; the
        // result is a plain list, not a live view.
        if (PySlice_Check(key.ptr())) return nb::steal(PyObject_GetItem(list().ptr(), key.ptr()));
        Py_ssize_t i = PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError);
        // -1 is both a legal index and the error marker, so only a pending Python error tells the
        // two apart.
        if (i == -1 && PyErr_Occurred()) throw nb::python_error();
        const Py_ssize_t n = static_cast<Py_ssize_t>(size());
        // Negative indices count from the end. With 5 elements, -1 becomes 4, while -6 becomes -1
        // and fails the range check.
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw nb::index_error((std::string(kFieldNames[part][which]) + " index out of range").c_str());
        return at(static_cast<size_t>(i));
    }

    // Validates one value and adds it to the pending vector of this field only. The method is
    // const because the view itself does not change, only the state it refers to. A rejected value
    // leaves the vector as it was.
    void append(nb::handle v) const {
        BuildState::Pending& w = st().pending[part];
        const char* name = kFieldNames[part][which];
        if (which <= 1) {
            // Python bools support __index__, so they need their own test; without it True would
            // be stored as row or column 1.
            if (!PyIndex_Check(v.ptr()) || PyBool_Check(v.ptr()))
                throw nb::type_error((std::string(name) + " holds integers, not " + Py_TYPE(v.ptr())->tp_name).c_str());
            // Its __index__ may fail (a NumPy array of several values) or give an int past 64 bits.
            nb::object index = nb::steal(PyNumber_Index(v.ptr()));
            if (!index.is_valid()) throw nb::python_error();
            const long long i = PyLong_AsLongLong(index.ptr());
            if (i == -1 && PyErr_Occurred()) throw nb::python_error();
            (which == 0 ? w.rows : w.cols).push_back(static_cast<int64_t>(i));
        } else if (which == 2) {
            vantel::Coef c = vantel::to_coef(v, name);
            // Coefficients must be finite, whereas right-hand sides below reject only NaN, so an
            // infinite bound is accepted there.
            if (!std::isfinite(c.value)) throw nb::value_error((std::string(name) + " values must be finite").c_str());
            w.data.push_back(c);
        } else {
            // rhs_value rejects strings as well, but its message speaks of an argument called rhs,
            // which a caller appending to a list never passed.
            if (PyUnicode_Check(v.ptr())) throw nb::type_error("a right-hand side must be a real number, not 'str'");
            double b = rhs_value(v);
            if (std::isnan(b)) throw nb::value_error("a right-hand side must not be NaN");
            w.rhs.push_back(b);
        }
    }
};

// Compares by content, against another field or a plain list. For other types NotImplemented lets
// Python try the reflected comparison. Elements compare as Python objects, so 1 equals 1.0.
nb::object field_eq(const StateField& f, nb::handle other) {
    if (nb::isinstance<StateField>(other)) return nb::bool_(f.list().equal(nb::cast<const StateField&>(other).list()));
    if (PyList_Check(other.ptr())) return nb::bool_(f.list().equal(other));
    return nb::borrow(Py_NotImplemented);
}

// Setting a counter never changes it: the assignment passes only if the value is already right.
// With three equality rows, 3 is accepted and 2 raises ValueError.
void set_counter(BuildState& s, bool is_eq, const char* name, nb::handle value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw nb::type_error((std::string(name) + " must be an int").c_str());
    const long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // The counter is the part's row count: a row is counted by its right-hand side.
    if (v != s.rows_of(is_eq))
        throw nb::value_error((std::string(name) + " must equal the number of rows written (" +
                               int_text(s.rows_of(is_eq)) + "): a row is counted by its right-hand side in b_" +
                               (is_eq ? "eq" : "ub")).c_str());
}

void init_state(nb::pointer_and_handle<BuildState> self, nb::handle a_eq_rows, nb::handle a_eq_cols,
                nb::handle a_eq_data, nb::handle b_eq, nb::handle a_ub_rows, nb::handle a_ub_cols,
                nb::handle a_ub_data, nb::handle b_ub, nb::handle eq_row_idx, nb::handle ub_row_idx) {
    // nanobind hands over raw storage, so the object must be constructed before any StateField
    // reaches into it through self.
    new (self.p) BuildState();
    nb::handle lists[2][4] = {{a_eq_rows, a_eq_cols, a_eq_data, b_eq}, {a_ub_rows, a_ub_cols, a_ub_data, b_ub}};
    for (int part = 0; part < 2; ++part)
        for (int which = 0; which < 4; ++which) {
            nb::handle given = lists[part][which];
            if (given.is_none()) continue;
            vantel::check_list(given, kFieldNames[part][which]);
            StateField f{nb::borrow(self.h), part, which};
            // Iterates over a copy, because converting a value may run Python code that alters the
            // caller's list.
            for (nb::handle v : owned(PySequence_List(given.ptr()))) f.append(v);
        }
    // The counters are compared after all lists have been read, since the number of rows depends
    // on the right-hand sides given.
    if (!eq_row_idx.is_none()) set_counter(*self.p, true, "eq_row_idx", eq_row_idx);
    if (!ub_row_idx.is_none()) set_counter(*self.p, false, "ub_row_idx", ub_row_idx);
    // Folding comes last: the four lists of a part are filled one after another, so the rows are
    // complete only once both parts have been read.
    self.p->fold();
}

// Two states are equal when all eight lists match element by element, so the same rows in another
// order are unequal. Since list() joins stored and pending values, it does not matter which of the
// two holds a value. The counters follow from the right-hand sides and need no comparison.
nb::object state_eq(nb::handle a, nb::handle b) {
    if (!nb::isinstance<BuildState>(b)) return nb::borrow(Py_NotImplemented);
    for (int part = 0; part < 2; ++part)
        for (int which = 0; which < 4; ++which)
            if (!StateField{nb::borrow(a), part, which}.list().equal(StateField{nb::borrow(b), part, which}.list()))
                return nb::bool_(false);
    return nb::bool_(true);
}

std::string state_repr(nb::handle self) {
    BuildState& s = *nb::inst_ptr<BuildState>(self);
    // Every field while that stays readable; counts for a large build.
    if (s.eq.nnz() + s.ub.nnz() + static_cast<size_t>(s.rows_of(true) + s.rows_of(false)) > 1000)
        return "_ConstraintBuildState(eq_rows=" + int_text(s.rows_of(true)) + ", eq_nnz=" +
               int_text(static_cast<long long>(s.eq.nnz())) + ", ub_rows=" + int_text(s.rows_of(false)) +
               ", ub_nnz=" + int_text(static_cast<long long>(s.ub.nnz())) + ")";
    // The long form has the shape of a constructor call, using the keyword names that __init__
    // accepts.
    std::string out = "_ConstraintBuildState(";
    for (int part = 0; part < 2; ++part)
        for (int which = 0; which < 4; ++which)
            out += std::string(kFieldNames[part][which]) + "=" + py_repr(StateField{nb::borrow(self), part, which}.list()) + ", ";
    return out + "eq_row_idx=" + int_text(s.rows_of(true)) + ", ub_row_idx=" + int_text(s.rows_of(false)) + ")";
}

}  // namespace

// Registers the state type and the context dataclass on module m, and the row and linear-form
// methods on the generator class cls.
void bind_rows(nb::module_& m, nb::handle cls) {
    // A record of ten fields over the native row store: the eight lists are
    // live views (what is appended to one lands in the state and reaches the
    // build as new rows), the two counters the row counts of the parts.
    nb::class_<BuildState> state_cls(m, "_ConstraintBuildState",
                                 "The rows of one constraint build: equality and '<=' triplets with their "
                                 "right-hand sides, and the row counts. The eight list fields are live: "
                                 "triplets and right-hand sides appended to them are stored as new rows.");
    nb::class_<StateField> field_cls(state_cls, "Field",
                                     "One list field of a _ConstraintBuildState: reads as a list; append and "
                                     "extend store into the state.");
    field_cls.def("__len__", [](const StateField& f) { return static_cast<Py_ssize_t>(f.size()); })
        .def("__getitem__", &StateField::get, "index"_a)
        .def("__iter__", [](const StateField& f) { return nb::steal(PyObject_GetIter(f.list().ptr())); })
        .def("append", &StateField::append, "value"_a.none())
        .def(
            "extend",
            [](StateField& f, nb::handle values) {
                // Copying the values first lets a field be extended with itself: the loop runs
                // over the old contents and does not chase its own appends. Values go in one by
                // one, so those before a rejected one stay.
                for (nb::handle v : owned(PySequence_List(values.ptr()))) f.append(v);
            },
            "values"_a)
        .def("copy", [](const StateField& f) { return f.list(); }, "The field's values as a new list.")
        .def("__copy__", [](const StateField& f) { return f.list(); })
        .def("__deepcopy__", [](const StateField& f, nb::handle) { return f.list(); }, "memo"_a)
        .def("__reduce__", [](const StateField& f) {
            // Pickling reduces a field to list(values). What is loaded back is a plain list with
            // no tie to a state.
            return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyList_Type)), nb::make_tuple(f.list()));
        })
        .def("__eq__", &field_eq, nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def(
            "__ne__",
            [](const StateField& f, nb::handle other) -> nb::object {
                nb::object eq = field_eq(f, other);
                // NotImplemented has to be returned untouched; it is a signal to Python and not a
                // truth value to negate.
                if (eq.is(Py_NotImplemented)) return eq;
                return nb::bool_(!nb::cast<bool>(eq));
            },
            nb::sig("def __ne__(self, other: object, /) -> bool"))
        .def("__repr__", [](const StateField& f) { return nb::repr(f.list()); });
    // Equality depends on contents that can change, so a hash could not stay consistent; None
    // makes the type unhashable.
    field_cls.attr("__hash__") = nb::none();

    for (int part = 0; part < 2; ++part) {
        for (int which = 0; which < 4; ++which) {
            const char* name = kFieldNames[part][which];
            state_cls.def_prop_rw(
                name,
                [part, which](nb::handle self) { return StateField{nb::borrow(self), part, which}; },
                [name](BuildState&, nb::handle) {
                    // Replacing a list would cut the link between field and state, so assignment
                    // always fails. The captured name points into the static table and stays
                    // valid.
                    PyErr_Format(PyExc_AttributeError,
                                 "_ConstraintBuildState.%s is the state's own list: append to it instead", name);
                    throw nb::python_error();
                },
                nb::arg("value").none());
        }
        const char* counter = part == 0 ? "eq_row_idx" : "ub_row_idx";
        state_cls.def_prop_rw(
            counter, [part](BuildState& s) { return s.rows_of(part == 0); },
            [part, counter](BuildState& s, nb::handle value) { set_counter(s, part == 0, counter, value); },
            nb::arg("value").none(), "The number of rows of the part: the index of its next row.");
    }
    state_cls.def("__init__", &init_state, "A_eq_rows"_a.none() = nb::none(), "A_eq_cols"_a.none() = nb::none(),
              "A_eq_data"_a.none() = nb::none(), "b_eq"_a.none() = nb::none(), "A_ub_rows"_a.none() = nb::none(),
              "A_ub_cols"_a.none() = nb::none(), "A_ub_data"_a.none() = nb::none(), "b_ub"_a.none() = nb::none(),
              "eq_row_idx"_a.none() = nb::none(), "ub_row_idx"_a.none() = nb::none(),
              "A state holding the given triplets and right-hand sides (each list empty when left out); a "
              "counter given must equal its part's row count.")
        .def("__eq__", &state_eq, nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def(
            "__ne__",
            [](nb::handle a, nb::handle b) -> nb::object {
                nb::object eq = state_eq(a, b);
                if (eq.is(Py_NotImplemented)) return eq;
                return nb::bool_(!nb::cast<bool>(eq));
            },
            nb::sig("def __ne__(self, other: object, /) -> bool"))
        .def("__repr__", &state_repr);
    state_cls.attr("__hash__") = nb::none();  // a mutable record

    nb::module_ dc = nb::module_::import_("dataclasses");
    // dataclasses.field is needed for the two dict defaults below: each context gets its own dict
    // from the factory, where one shared default would mix the memos of separate builds.
    nb::object field = dc.attr("field");
    nb::object dict_type = nb::borrow((PyObject*)&PyDict_Type);
    nb::list fields = new_list();
    // The first three fields have no default and must be passed. Dataclasses require such fields
    // to precede those with defaults, so a new required field belongs before expr_memo.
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
        [](Generator&, nb::handle state, nb::handle row, nb::handle rhs, nb::handle sense) {
            RowTarget t = row_target(state, rhs, sense, [&] { vantel::check_list(row, "row"); });
            // The right-hand side is wrapped again from the converted double, so the caller's
            // object is not converted a second time.
            t.part->append_dense_row_py(row, nb::float_(t.rhs));
        },
        "state"_a.none(), "row"_a.none(), "rhs"_a.none(), nb::kw_only(), "sense"_a.none());
    def(
        "_append_sparse_coef_row",
        [](Generator& g, nb::handle state, nb::handle coefs, nb::handle rhs, nb::handle sense) {
            RowTarget t = row_target(state, rhs, sense, [&] { vantel::check_dict(coefs, "coef_by_var"); });
            nb::object vi = g.attr("var_indices");
            int64_t n = g.ncols();
            // Entries are gathered locally and appended in one go at the end, so a bad key or
            // coefficient anywhere in the dict leaves the state without a partial row.
            std::vector<RowEntry> entries;
            // A copy of the items, holding them: a name lookup or a coefficient's
            // conversion may run Python code that changes the dict.
            nb::object items = owned(PyDict_Items(coefs.ptr()));
            for (nb::handle item : items) {
                // These are borrowed references, kept alive by the tuples in items.
                PyObject* k = PyTuple_GET_ITEM(item.ptr(), 0);
                PyObject* v = PyTuple_GET_ITEM(item.ptr(), 1);
                int64_t col;
                // Integer keys are taken as column indices directly and other keys are looked up
                // through var_indices. A bool is excluded, so True is not silently read as column
                // 1.
                if (PyLong_Check(k) && !PyBool_Check(k)) {
                    col = column_int(nb::handle(k));
                } else {
                    auto c = column_index(g, vi, k);
                    // A silently dropped term would change the row.
                    if (!c) Generator::raise_error(Generator::not_found_error(new_str("column"), k));
                    col = *c;
                }
                // Applies to both kinds of key. With 4 columns, indices 0 to 3 pass, and a
                // negative index is an error instead of counting from the end.
                if (col < 0 || col >= n)
                    Generator::raise_error(Generator::not_found_error(new_str("column index"), nb::int_(col)));
                entries.push_back({col, vantel::to_coef(v, "coefficient")});
            }
            t.part->append_row(std::move(entries), t.rhs);
        },
        "state"_a.none(), "coef_by_var"_a.none(), "rhs"_a.none(), nb::kw_only(), "sense"_a.none());
    def(
        "_finalize_constraint_state", [](Generator& g, nb::handle state) { finalize_constraint_state(g, state); },
        "state"_a.none());
    bind_linear_forms(cls);
}

}  // namespace vantel::tarnwick
