// The column registry: every column has an identity (a declared variable and
// its index values, or a name of its own for auxiliary and plain columns)
// and a name for people. A declared variable's element is found by position
// arithmetic over its block, a hash only for set elements and tuples; names
// are never parsed back. Names of a block's columns are made by its rule
// when they are output, unless the rule could repeat a name; the per-column
// attributes (bounds, integrality marks, costs) live in native vectors until
// Python reads them.
#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/rangebound.hpp"
#include "support/setelems.hpp"
#include "support/tolerances.hpp"
#include "support/tuples.hpp"
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick {

namespace {

// A missing attribute is created as an empty list and stored on the instance at once, so that what
// a caller appends lands in the list Python sees. A present value is handed back whatever its
// type; callers check it with check_list.
nb::object list_attr(Generator& g, const char* name) {
    nb::object v = g.attr_or_none(name);
    if (!v.is_valid()) {
        v = new_list();
        nb::setattr(nb::handle(g.self), name, v);
    }
    return v;
}

// Both auxiliary-column makers call this before they choose a name or touch a list, so a refused
// request leaves the registry as it was.
void check_not_frozen(const Generator& g) {
    if (g.columns_frozen > 0)
        raise_semantic("No auxiliary column can be created while the decision variables are declared "
                       "(a logical expression in a variable bound or a bounding constraint)");
}

// The per-column lists are attributes a caller may assign: anything but a
// list is refused by name (PyList_Append would fail as the interpreter's own error).
void append(nb::handle list, nb::handle item, const char* what) {
    vantel::check_list(list, what);
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
}

// Indexed by Field, so the order must follow that enum. Each entry is also the key under which the
// field lies in the instance dict once Python holds it.
const char* const kFieldName[F_COUNT] = {"var_names", "var_indices", "bounds", "integrality", "c", "b_eq", "b_ub"};

bool starts_with(const std::string& s, const std::string& p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }

}  // namespace

// A bool passes, being an int subclass. An int too large for 64 bits raises the interpreter's
// OverflowError; since -1 is both a value and the error mark, the pending error decides which it
// was.
int64_t column_int(nb::handle v) {
    if (!PyLong_Check(v.ptr()))
        throw nb::type_error(("expected an int, got " + std::string(Py_TYPE(v.ptr())->tp_name)).c_str());
    long long x = PyLong_AsLongLong(v.ptr());
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return x;
}

// Built on first use and kept: ["a", "b"] gives {"a": 0, "b": 1}. The dict is not renewed
// afterwards, so `values` must not change once it has been asked for. Its elements must be
// hashable.
const nb::object& BlockDim::positions() const {
    if (!positions_.is_valid() && values.is_valid()) {
        nb::dict pos = new_dict();
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(values.ptr()); i < n; ++i) {
            nb::object at = owned(PyLong_FromSsize_t(i));
            if (PyDict_SetItem(pos.ptr(), PyList_GET_ITEM(values.ptr(), i), at.ptr()) < 0) throw nb::python_error();
        }
        positions_ = pos;
    }
    return positions_;
}

// ---------------------------------------------------------------- names

std::string VarBlock::elem_text(size_t i, size_t k, bool repr) const {
    // An empty vector means the texts of the whole dimension were not kept, not that one text is
    // empty.
    const std::vector<std::string>& made = repr ? repr_text[i] : str_text[i];
    if (!made.empty()) return made[k];
    // Not kept: every element is a literal tuple, whose str is its repr.
    return fast_repr(PyList_GET_ITEM(dims[i].values.ptr(), static_cast<Py_ssize_t>(k)));
}

// The offset into the block is split by the strides, first index first. With first 10, strides 3
// and 1 and both ranges starting at 1, column 14 of x has offset 4: position 1, remainder 1, so
// "x_2_2". A block named by element has one dimension, and a tuple element is written in brackets,
// as in "x[(1, 2)]".
std::string Naming::rule_name(const VarBlock& b, int64_t col) const {
    std::string n(str_view(b.name));
    int64_t off = col - b.first;
    if (b.by_element) {
        size_t k = static_cast<size_t>(off);
        return b.is_tuple[k] ? n + "[" + b.elem_text(0, k, true) + "]" : n + "_" + b.elem_text(0, k, false);
    }
    std::string out = n + "_";
    for (size_t i = 0; i < b.dims.size(); ++i) {
        int64_t pos = off / b.stride[i];
        off %= b.stride[i];
        if (i) out += "_";
        const BlockDim& d = b.dims[i];
        out += d.is_range ? int_text(d.start + pos) : b.elem_text(i, static_cast<size_t>(pos), false);
    }
    return out;
}

// A name of the column's own wins over the block's rule. The result is an invalid object, not an
// error, when the column has neither; callers must test it.
nb::object Naming::name(int64_t col) const {
    auto it = own.find(col);
    if (it != own.end()) return it->second;
    // Out of range counts as no block, and so does every negative mark in block_of.
    int32_t b = col >= 0 && col < static_cast<int64_t>(block_of.size()) ? block_of[static_cast<size_t>(col)] : -1;
    if (b < 0) return nb::object();
    std::string s = rule_name(blocks[static_cast<size_t>(b)], col);
    return new_str(s);
}

// Gives the same texts as calling name() for each column, but walks a block's columns in order and
// rewrites only the part of the name that changed. The list starts with null slots, so every index
// below n must be put exactly once before it is handed out.
nb::object Naming::names_list(int64_t n) const {
    nb::object out = owned(PyList_New(static_cast<Py_ssize_t>(n)));
    // Takes over the reference, as PyList_SET_ITEM steals it. A null name means a Python error is
    // already pending.
    auto put = [&](int64_t col, PyObject* name) {
        if (!name) throw nb::python_error();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(col), name);
    };
    auto text = [](const std::string& t) -> PyObject* {
        // Most names are ASCII: copied as they stand, without decoding.
        for (char ch : t)
            if (static_cast<unsigned char>(ch) >= 0x80) return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
        // A maximum character of 127 gives the compact one-byte layout, so the bytes can be copied
        // straight in; a byte of 0x80 or more here would make an invalid str, hence the scan
        // above.
        PyObject* u = PyUnicode_New(static_cast<Py_ssize_t>(t.size()), 127);
        if (u) std::memcpy(PyUnicode_DATA(u), t.data(), t.size());
        return u;
    };
    std::string buf;
    std::vector<int64_t> pos;
    std::vector<size_t> at;  // where each dimension's text starts in buf
    int64_t col = 0;
    while (col < n) {
        int32_t bi = col < static_cast<int64_t>(block_of.size()) ? block_of[static_cast<size_t>(col)] : -1;
        // The lookup is skipped when no column has a name of its own, the usual gain for a model
        // built from rule blocks alone.
        auto mine = own.empty() ? own.end() : own.find(col);
        if (mine != own.end() || bi < 0) {
            nb::object one = name(col);
            if (!one.is_valid()) throw std::runtime_error("column " + int_text(col) + " has no name");
            put(col, one.release().ptr());
            ++col;
            continue;
        }
        // A run of this block's columns, in order: the last index moves fastest.
        const VarBlock& b = blocks[static_cast<size_t>(bi)];
        // The run ends with the block or with the list, whichever comes first, as n may be smaller
        // than the number of columns named.
        const int64_t end = std::min(n, b.first + b.count);
        const std::string stem(str_view(b.name));
        if (b.by_element) {
            for (; col < end; ++col) {
                // A column with its own name breaks the run. The outer loop puts that one and then
                // enters the same block again in the middle.
                if (!own.empty() && own.count(col)) break;
                size_t k = static_cast<size_t>(col - b.first);
                put(col, text(b.is_tuple[k] ? stem + "[" + b.elem_text(0, k, true) + "]" : stem + "_" + b.elem_text(0, k, false)));
            }
            continue;
        }
        const size_t nd = b.dims.size();
        pos.assign(nd, 0);
        at.assign(nd, 0);
        // The start is worked out from the offset, not taken as zero, because a run may begin
        // inside a block after a column with its own name.
        int64_t off = col - b.first;
        for (size_t i = 0; i < nd; ++i) {
            pos[i] = off / b.stride[i];
            off %= b.stride[i];
        }
        auto dim_text = [&](size_t i) {
            const BlockDim& d = b.dims[i];
            return d.is_range ? int_text(d.start + pos[i]) : b.elem_text(i, static_cast<size_t>(pos[i]), false);
        };
        // buf holds the name; the texts of dimension `from` on are written again.
        auto rewrite = [&](size_t from) {
            // Reached with no dimensions, where nothing follows the stem.
            if (from >= nd) return;
            // Cuts the name back to where this dimension's text starts; the separator before it
            // survives, so only the later ones are added again. From "x_1_9" with from = 1 and
            // at[1] = 4, "x_1_" remains and becomes "x_1_10".
            buf.resize(at[from]);
            for (size_t i = from; i < nd; ++i) {
                if (i > from) {
                    buf += "_";
                    at[i] = buf.size();
                }
                buf += dim_text(i);
            }
        };
        buf = stem + "_";
        // The later entries of `at` are set by rewrite itself, so the first call has to start at
        // dimension 0.
        if (nd) at[0] = buf.size();
        rewrite(0);
        for (; col < end; ++col) {
            if (!own.empty() && own.count(col)) break;
            put(col, text(buf));
            // Next index: the odometer of the dimensions.
            size_t i = nd;
            // With sizes 2 and 3, position (0, 2) rolls its last index over to 0 and carries,
            // giving (1, 0). The loop leaves i at the leftmost dimension that changed, which is
            // where the rewriting must begin.
            while (i > 0) {
                --i;
                if (++pos[i] < b.dims[i].size) break;
                pos[i] = 0;
            }
            // After the last column of a block all positions have wrapped to zero and there is no
            // next name to write.
            if (col + 1 < end) rewrite(i);
        }
    }
    return out;
}

// The same order as name(), but as a C++ string, and a column without a name is an error here.
std::string Naming::name_text(int64_t col) const {
    auto it = own.find(col);
    if (it != own.end()) return std::string(str_view(it->second));
    int32_t b = col >= 0 && col < static_cast<int64_t>(block_of.size()) ? block_of[static_cast<size_t>(col)] : -1;
    if (b < 0) throw std::runtime_error("column " + int_text(col) + " has no name");
    return rule_name(blocks[static_cast<size_t>(b)], col);
}

// Copy on write: a Naming also held elsewhere, such as by the column names of a built problem, is
// copied before it is changed, so the other holder keeps the names it was given. Every change to
// the names or blocks has to go through here, and a reference to the old Naming must not be used
// for writing afterwards.
Naming& Generator::naming_w() {
    if (naming_.use_count() > 1) naming_ = std::make_shared<Naming>(*naming_);
    return *naming_;
}

// The column a name made by a block's rule belongs to, -1 when none: the
// blocks whose names could spell it are indexed once, when first asked.
int64_t Generator::lookup_rule_name(const std::string& name) {
    for (VarBlock& b : naming_->blocks) {
        // Elements of the other blocks were named one by one through add_column and are found in
        // named_elements_.
        if (!b.by_rule) continue;
        std::string n(str_view(b.name));
        // Keeps a block's index from being built for a name it could not spell. Both forms are
        // tested, "x_" for plain elements and "x[" for tuples.
        if (!starts_with(name, n + "_") && !starts_with(name, n + "[")) continue;
        // The index is derived from the rule alone and changes no name, so it is stored without
        // going through naming_w().
        if (!b.index) {
            auto idx = std::make_shared<std::unordered_map<std::string, int64_t>>();
            idx->reserve(static_cast<size_t>(b.count));
            for (int64_t c = b.first; c < b.first + b.count; ++c) idx->emplace(naming_->rule_name(b, c), c);
            b.index = idx;
        }
        auto it = b.index->find(name);
        if (it != b.index->end()) return it->second;
    }
    return -1;
}

// Once Python holds var_indices, that dict is the authority, since a caller may have changed it;
// the native indexes answer only while the field is native.
bool Generator::is_column(nb::handle name) {
    if (!native_[F_INDICES]) return dict_has(attr("var_indices"), name);
    if (!PyUnicode_Check(name.ptr())) return false;
    return is_column(std::string(str_view(name)));
}

bool Generator::is_column(const std::string& name) {
    // The other overload answers from the dict in this case and does not come back here, so the
    // two cannot call each other in circles.
    if (!native_[F_INDICES]) return is_column(new_str(name));
    if (column_by_name_.count(name) || named_elements_.count(name)) return true;
    return lookup_rule_name(name) >= 0;
}

// The counterpart of is_column that gives the index, or -1 for no column. An entry of a
// Python-held var_indices that is not an int also counts as none.
int64_t Generator::column_index(nb::handle name) {
    if (!native_[F_INDICES]) {
        nb::object at = dict_get(attr("var_indices"), name);
        return PyLong_Check(at.ptr()) ? column_int(at) : -1;
    }
    if (!PyUnicode_Check(name.ptr())) return -1;
    std::string text(str_view(name));
    // The direct indexes come first because the rule lookup may have to build a block's whole name
    // index.
    if (auto it = column_by_name_.find(text); it != column_by_name_.end()) return it->second;
    if (auto it = named_elements_.find(text); it != named_elements_.end()) return it->second;
    return lookup_rule_name(text);
}

// Wider than is_column: reserved names belong to no column, yet a new column may not take them.
bool Generator::name_taken(const std::string& name) { return reserved_.count(name) > 0 || is_column(name); }

// While Python holds var_names its length is the count, so columns a caller appended there are
// included.
int64_t Generator::ncols() {
    if (native_[F_NAMES]) return naming_->count;
    nb::object names = attr("var_names");
    Py_ssize_t n = PyObject_Length(names.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// ---------------------------------------------------------------- per-column attributes

Bound Generator::to_bound(nb::handle v) {
    PyObject* o = v.ptr();
    if (o == Py_None) return {};
    // Exact types only: a subclass such as bool is kept as the object itself, so that reading the
    // bound returns what was given.
    if (PyFloat_CheckExact(o)) return Bound::real(PyFloat_AS_DOUBLE(o));
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        // A double holds every integer up to 2^53 exactly. Beyond that, 2^53 + 1 would come back
        // as 2^53, so larger ints are kept as objects.
        if (!overflow && x >= -(1LL << 53) && x <= (1LL << 53)) return Bound::integer(x);
    }
    return {Bound::OBJ, 0.0};
}

// The kind restores the type that was given: a bound of 5 reads back as the int 5, and 5.0 as a
// float.
nb::object Generator::bound_object(int64_t col, bool upper) const {
    const Bound& b = upper ? hi_[static_cast<size_t>(col)] : lo_[static_cast<size_t>(col)];
    switch (b.kind) {
        case Bound::NONE: return nb::none();
        case Bound::INT: return nb::int_(static_cast<long long>(b.v));
        case Bound::FLOAT: return nb::float_(b.v);
        // Objects are keyed by 2 * col, plus 1 for the upper side: column 3 uses keys 6 and 7. A
        // bound of kind OBJ without an entry throws, so the two must be kept in step.
        default: return bound_obj_.at(2 * col + (upper ? 1 : 0));
    }
}

void Generator::set_bound(int64_t col, bool upper, nb::handle v) {
    // Converted before anything is written, so a failing conversion leaves the old bound in place.
    Bound b = to_bound(v);
    (upper ? hi_ : lo_)[static_cast<size_t>(col)] = b;
    int64_t key = 2 * col + (upper ? 1 : 0);
    // A number put over an object must also drop the object, or the generator would go on holding
    // a reference nobody reads.
    if (b.kind == Bound::OBJ) bound_obj_[key] = nb::borrow(v);
    else if (!bound_obj_.empty()) bound_obj_.erase(key);
}

namespace {

// The solvers read a bound of 1e20 or more (and NaN) as none at all.
double bound_side(double d, double open) {
    // `open` is the value for no bound on that side. The test is on the magnitude, so it serves
    // lower and upper sides alike.
    return (std::isnan(d) || std::fabs(d) >= vantel::tol::kInfiniteBound) ? open : d;
}
double bound_side(nb::handle v, double open) { return v.is_none() ? open : bound_side(as_double(v), open); }

}  // namespace

// Appends the columns [from, to) to the three vectors without clearing them, one entry each per
// column. Bounds and integrality may each be native or a Python sequence, independently. A column
// past the end of the bounds is read as unbounded, and one past the end of integrality as
// continuous, because those lists may be shorter than the columns.
void Generator::column_box(size_t from, size_t to, std::vector<double>& lo, std::vector<double>& hi,
                           std::vector<uint8_t>& integral) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    nb::object bounds, integ;
    Py_ssize_t nbounds, ninteg;
    if (native(F_BOUNDS)) {
        nbounds = static_cast<Py_ssize_t>(lo_.size());
    } else {
        bounds = attr("bounds");
        nbounds = PySequence_Size(bounds.ptr());
        // Raised at once: nothing may call into Python with an error pending.
        if (nbounds < 0) throw nb::python_error();
    }
    if (native(F_INTEG)) {
        ninteg = static_cast<Py_ssize_t>(integ_.size());
    } else {
        integ = attr("integrality");
        ninteg = PySequence_Size(integ.ptr());
        if (ninteg < 0) throw nb::python_error();
    }
    if (to > from) {
        lo.reserve(lo.size() + (to - from));
        hi.reserve(hi.size() + (to - from));
        integral.reserve(integral.size() + (to - from));
    }
    for (size_t j = from; j < to; ++j) {
        Py_ssize_t i = static_cast<Py_ssize_t>(j);
        double l = -inf, h = inf;
        bool in = false;
        if (i < nbounds) {
            if (native(F_BOUNDS)) {
                for (bool upper : {false, true}) {
                    const Bound& b = upper ? hi_[j] : lo_[j];
                    double open = upper ? inf : -inf;
                    // Numbers are used as held; only a bound kept as an object goes back through
                    // Python to become a double.
                    double v = b.kind == Bound::NONE  ? open
                               : b.kind != Bound::OBJ ? bound_side(b.v, open)
                                                      : bound_side(bound_object(static_cast<int64_t>(j), upper), open);
                    (upper ? h : l) = v;
                }
            } else {
                nb::object pair = owned(PySequence_GetItem(bounds.ptr(), i));
                l = bound_side(owned(PySequence_GetItem(pair.ptr(), 0)), -inf);
                h = bound_side(owned(PySequence_GetItem(pair.ptr(), 1)), inf);
            }
        }
        if (i < ninteg) {
            if (native(F_INTEG)) in = integ_[j] != 0;
            else in = truthy(owned(PySequence_GetItem(integ.ptr(), i)));
        }
        lo.push_back(l);
        hi.push_back(h);
        integral.push_back(in ? 1 : 0);
    }
}

// True when both sides are the same finite number. The values are compared, not the kinds, so a
// lower bound of 3 and an upper bound of 3.0 fix the column.
bool Generator::fixed(int64_t col) {
    if (col < 0) return false;
    const size_t j = static_cast<size_t>(col);
    if (native_[F_BOUNDS] && j < lo_.size() && j < hi_.size()) {
        // This short path avoids the vectors below. It can settle the matter unless a side is an
        // object.
        const Bound &l = lo_[j], &h = hi_[j];
        // numbers as held; a bound given as an object is read below
        if (l.kind == Bound::NONE || h.kind == Bound::NONE) return false;
        if (l.kind != Bound::OBJ && h.kind != Bound::OBJ)
            return l.v == h.v && std::fabs(l.v) < vantel::tol::kInfiniteBound;  // 1e20 and more: no bound
    }
    std::vector<double> lo, hi;
    std::vector<uint8_t> integ;
    // Also covers bounds held by Python. A column past their end comes back as -inf and inf, which
    // are not equal, so it is not fixed.
    column_box(j, j + 1, lo, hi, integ);
    return !lo.empty() && !hi.empty() && lo[0] == hi[0] && std::isfinite(lo[0]);
}

// Stricter than column_box: a column without an integrality entry is an error here, not a
// continuous column.
bool Generator::integral(int64_t col) {
    if (native_[F_INTEG]) {
        // The same error that indexing the Python list would give, so callers see no difference
        // between the two forms.
        if (col < 0 || col >= static_cast<int64_t>(integ_.size())) throw nb::index_error("list index out of range");
        return integ_[static_cast<size_t>(col)] != 0;
    }
    nb::object integ = attr("integrality");
    return truthy(nb::borrow(integ)[nb::int_(col)]);
}

// The first read turns a native field into a Python object, stores it in the instance dict and
// hands authority over to it: the caller may change that object in place, so the native data can
// no longer be trusted to match. Later reads return the same object.
nb::object Generator::field_get(Field f) {
    nb::object dict = owned(PyObject_GenericGetDict(self, nullptr));
    nb::str key = new_str(kFieldName[f]);
    if (!native_[f]) {
        // The dict only lends this reference, hence the borrow on return. A missing key sets no
        // error by itself, so the AttributeError is raised here.
        PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_SetString(PyExc_AttributeError, (std::string("'SciPyCSCCodeGenerator' object has no attribute '") +
                                                   kFieldName[f] + "'").c_str());
            throw nb::python_error();
        }
        return nb::borrow(v);
    }
    nb::object out;
    const Naming& nm = *naming_;
    switch (f) {
        case F_NAMES: out = nm.names_list(nm.count); break;
        case F_INDICES: {
            // Filled in place: the dict is never replaced.
            PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
            if (!v && PyErr_Occurred()) throw nb::python_error();
            // Others may hold this dict, so it is reused and emptied first; only a missing or
            // foreign value gets a new one.
            out = v && PyDict_Check(v) ? nb::borrow(v) : nb::object(new_dict());
            PyDict_Clear(out.ptr());
            for (int64_t i = 0; i < nm.count; ++i) {
                nb::object n = nm.name(i);
                if (!n.is_valid()) throw std::runtime_error("column " + int_text(i) + " has no name");
                if (PyDict_SetItem(out.ptr(), n.ptr(), nb::int_(i).ptr()) < 0) throw nb::python_error();
            }
            break;
        }
        case F_BOUNDS: {
            Py_ssize_t n = static_cast<Py_ssize_t>(lo_.size());
            out = owned(PyList_New(n));
            // PyList_New leaves null slots and SET_ITEM takes over each pair, so the list must be
            // full before it is stored.
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::list pair = new_list();
                pair.append(bound_object(i, false));
                pair.append(bound_object(i, true));
                PyList_SET_ITEM(out.ptr(), i, pair.release().ptr());
            }
            break;
        }
        case F_INTEG: {
            Py_ssize_t n = static_cast<Py_ssize_t>(integ_.size());
            out = owned(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i)
                PyList_SET_ITEM(out.ptr(), i, owned(PyLong_FromLong(integ_[static_cast<size_t>(i)])).release().ptr());
            break;
        }
        case F_BEQ:
        // Slot 0 holds the equality store and slot 1 the inequality store, as hold_rhs placed
        // them.
        case F_BUB: out = vantel::float_list(rhs_[f == F_BEQ ? 0 : 1]->rhs); break;
        default: out = vantel::float_list(cost_); break;
    }
    if (PyDict_SetItem(dict.ptr(), key.ptr(), out.ptr()) < 0) throw nb::python_error();
    // Cleared only after the object is stored: had a step above failed, the field would still be
    // native and could be read again. The native vectors keep their content, which is not to be
    // read until field_reset empties them.
    native_[f] = false;
    return out;
}

// Takes any object. Its type is checked only when a column is appended, by name of the list.
void Generator::field_set(Field f, nb::handle v) {
    nb::object dict = owned(PyObject_GenericGetDict(self, nullptr));
    if (PyDict_SetItemString(dict.ptr(), kFieldName[f], v.ptr()) < 0) throw nb::python_error();
    native_[f] = false;
}

// A native field counts as present although the dict may have no entry for it. Deleting it then
// only drops the flag, and the next read raises AttributeError.
void Generator::field_del(Field f) {
    nb::object dict = owned(PyObject_GenericGetDict(self, nullptr));
    bool present = vantel::dict_item(dict, kFieldName[f]) != nullptr;
    if (!native_[f] && !present) {
        PyErr_SetString(PyExc_AttributeError, kFieldName[f]);
        throw nb::python_error();
    }
    if (present && PyDict_DelItem(dict.ptr(), vantel::interned(kFieldName[f]).ptr()) < 0) throw nb::python_error();
    native_[f] = false;
}

// Makes a field native and empty again. The var_indices dict is left in place because field_get
// refills that same object. Names and right-hand sides are not cleared here, as they live in
// naming_ and rhs_, which their callers replace.
void Generator::field_reset(Field f) {
    nb::object dict = owned(PyObject_GenericGetDict(self, nullptr));
    // A stale list of an earlier build must not be read as the value.
    if (f != F_INDICES && vantel::dict_item(dict, kFieldName[f]) &&
        PyDict_DelItem(dict.ptr(), vantel::interned(kFieldName[f]).ptr()) < 0)
        throw nb::python_error();
    native_[f] = true;
    if (f == F_BOUNDS) {
        lo_.clear();
        hi_.clear();
        bound_obj_.clear();
    } else if (f == F_INTEG) {
        integ_.clear();
    } else if (f == F_COST) {
        cost_.clear();
    }
}

// Reset first, so that a list from an earlier build cannot hide the new store. The rows are
// shared, not copied, and become a Python list only when read. Only F_BEQ and F_BUB have a slot.
void Generator::hold_rhs(Field f, std::shared_ptr<const vantel::RowStore> store) {
    field_reset(f);
    rhs_[f == F_BEQ ? 0 : 1] = std::move(store);
}

// ---------------------------------------------------------------- new columns

void Generator::check_column_list(nb::handle names) {
    vantel::check_list(names, "var_names");
    // A caller's column list is the generator's columns: entry i names column
    // i, and a new column takes the next index of both.
    Py_ssize_t given = PyList_GET_SIZE(names.ptr());
    // For a list of 4 names against 5 columns, the new column would get index 4 in the list, an
    // index already in use, so the mismatch is refused.
    int64_t own = ncols();
    if (given != own)
        throw nb::value_error(("var_names holds " + int_text(given) + " column(s) but the generator has " +
                               int_text(own) + "; a declaration handler appends to the generator's own column list")
                                  .c_str());
}

// Adds one column, by way of the generator's own fields or of lists the caller passed, and returns
// its index. The order is checks, name, names list, registry, then attributes. An invalid pair,
// integ or cost means that list does not grow. `block` is -1 for a column known only by its name,
// else the id of the variable it is an element of.
Py_ssize_t Generator::add_column(const ColumnLists& lists, const std::string& name, nb::handle pair, nb::handle integ,
                                 nb::handle cost, int block, const std::function<std::string()>& alternate) {
    if (!lists.native) {
        check_column_list(lists.names);
    } else {
        // Every list the column goes into is checked before any of them grows.
        if (!native_[F_NAMES]) vantel::check_list(attr("var_names"), "var_names");
        if (pair.is_valid() && !native_[F_BOUNDS]) vantel::check_list(list_attr(*this, "bounds"), "bounds");
        if (integ.is_valid() && !native_[F_INTEG] && has_attr("integrality"))
            vantel::check_list(attr("integrality"), "integrality");
        if (cost.is_valid() && !native_[F_COST]) vantel::check_list(list_attr(*this, "c"), "c");
    }
    std::string chosen = name;
    if (name_taken(chosen)) {
        // Without an alternate the numbering starts from the name asked for: if "x_1" is taken,
        // "x_1#2" is tried, then "x_1#3". An alternate that is free is used as it stands.
        std::string base = name;
        if (alternate) {
            base = alternate();
            chosen = base;
        }
        // Every spelling is taken by another column: a numbered form, itself checked.
        for (long long k = 2; name_taken(chosen); ++k) chosen = base + "#" + int_text(k);
        module_logger.debug([&] {
            return "[SciPyCSCCodeGenerator] The column name '" + name +
                   "' is taken by another column; this column is named '" + chosen + "'";
        });
    }
    nb::str pyname = new_str(chosen);
    // The index as var_names counts it.
    Py_ssize_t idx;
    if (lists.native) {
        // Read before the name is appended, since ncols() may be the length of that very list.
        idx = static_cast<Py_ssize_t>(ncols());
        if (!native_[F_NAMES]) append(attr("var_names"), pyname, "var_names");
    } else {
        idx = PyList_GET_SIZE(lists.names.ptr());
        append(lists.names, pyname, "var_names");
    }
    // A dict held by Python has to be kept up to date by hand. While the field is native,
    // field_get makes it from the registry.
    if (!native_[F_INDICES]) {
        nb::object vi = attr("var_indices");
        if (PyObject_SetItem(vi.ptr(), pyname.ptr(), nb::int_(idx).ptr()) < 0) throw nb::python_error();
    }
    Naming& nm = naming_w();
    size_t at = static_cast<size_t>(idx);
    // Any gap is filled with -1, the mark for no block.
    if (at >= nm.block_of.size()) nm.block_of.resize(at + 1, -1);
    nm.block_of[at] = block;
    // Recorded as its own name even for an element of a block, so the block's rule is not asked
    // about this column.
    nm.own[idx] = pyname;
    // The maximum, because a Python-held names list may put the index below the count already
    // reached.
    nm.count = std::max<int64_t>(nm.count, idx + 1);
    // Only columns known by their name are looked up by it.
    if (block == -1) column_by_name_[chosen] = idx;
    else named_elements_[chosen] = idx;
    if (lists.native) {
        // Each attribute grows by one entry, as the lists did (a column
        // without bounds leaves the bounds shorter until the fix-ups pad them).
        if (pair.is_valid()) {
            if (native_[F_BOUNDS]) {
                lo_.emplace_back();
                hi_.emplace_back();
                // The position within the bounds, which can lag behind the column index: with 3
                // bounds held, the new pair goes to 3 even when idx is 5.
                int64_t k = static_cast<int64_t>(lo_.size()) - 1;
                set_bound(k, false, nb::borrow(pair)[nb::int_(0)]);
                set_bound(k, true, nb::borrow(pair)[nb::int_(1)]);
            } else {
                append(list_attr(*this, "bounds"), pair, "bounds");
            }
        }
        if (integ.is_valid()) {
            // An absent integrality attribute starts a native field here instead of an error or a
            // new Python list.
            if (!native_[F_INTEG] && !has_attr("integrality")) field_reset(F_INTEG);
            if (native_[F_INTEG]) integ_.push_back(static_cast<int32_t>(column_int(integ)));
            else append(attr("integrality"), integ, "integrality");
        }
        if (cost.is_valid()) {
            if (native_[F_COST]) cost_.push_back(as_double(cost));
            else append(list_attr(*this, "c"), cost, "c");
        }
    } else {
        // A list the caller did not pass is skipped, as is a value that was not given.
        if (lists.bounds.is_valid() && pair.is_valid()) append(lists.bounds, pair, "bounds");
        if (lists.integrality.is_valid() && integ.is_valid()) append(lists.integrality, integ, "integrality");
        if (lists.cost.is_valid() && cost.is_valid()) append(lists.cost, cost, "c");
    }
    return idx;
}

Py_ssize_t Generator::add_column(const ColumnLists& lists, nb::handle name, nb::handle pair, nb::handle integ,
                                 nb::handle cost) {
    vantel::check_str(name, "name");
    return add_column(lists, std::string(str_view(name)), pair, integ, cost, -1);
}

// Returns a free name but does not claim it; the name is taken only once a column is made with it.
std::string Generator::fresh_name(const std::string& base) {
    if (!is_column(base)) return base;
    // The hint stays at the number returned, not the next one. With "y" taken the result is "y_1"
    // and the hint 1; the next call tests "y_1" again and moves on to "y_2" only if a column was
    // made.
    size_t& k = aux_hint[base];
    if (k == 0) k = 1;
    // The hint only skips suffixes known to be taken; each candidate is still tested.
    for (;; ++k) {
        std::string cand = base + "_" + int_text(static_cast<long long>(k));
        if (!is_column(cand)) return cand;
    }
}

std::string Generator::aux_name(AuxRole role) {
    // Indexed by AuxRole, as aux_serial is, so all three must keep the same order.
    static const char* const kPrefix[] = {"cmp_flag_", "_baux", "or_flag_", "implication_flag_c"};
    size_t r = static_cast<size_t>(role);
    int64_t& k = aux_serial[r];
    // A combination's number counts every auxiliary column of the build.
    if (role == AuxRole::Boolean) {
        nb::object aux = attr_or_none("aux_created");
        Py_ssize_t n = aux.is_valid() ? PyObject_Length(aux.ptr()) : 0;
        if (n < 0) throw nb::python_error();
        // Never moves backwards: with 3 auxiliary columns listed and the counter at 1, numbering
        // goes on from 3; with the counter at 5 it stays at 5.
        k = std::max<int64_t>(k, n);
    }
    for (;; ++k) {
        std::string name = kPrefix[r] + int_text(static_cast<long long>(k));
        if (!is_column(name)) {
            // Moved past the number before returning, so the same name is not offered twice even
            // if the caller makes no column of it. This differs from fresh_name.
            ++k;
            return name;
        }
    }
}

int64_t Generator::ensure_aux_binary_column(const std::string& base) {
    ensure_aux_binary(base);
    // The column just made was appended, so it is the last one.
    return ncols() - 1;
}

// Makes a column with bounds 0 and 1, integrality mark 1 and cost 0.0 on the generator's own
// fields, and lists it in aux_created.
std::string Generator::ensure_aux_binary(const std::string& base) {
    check_not_frozen(*this);
    std::string name = fresh_name(base);
    nb::list pair = new_list();
    pair.append(nb::int_(0));
    pair.append(nb::int_(1));
    ColumnLists native;
    native.native = true;
    // Fetched and checked before the column is added, so that a wrong aux_created does not leave a
    // column that is missing from it.
    nb::object aux = list_attr(*this, "aux_created");
    vantel::check_list(aux, "aux_created");
    Py_ssize_t idx = add_column(native, name, pair, nb::int_(1), nb::float_(0.0));
    append(aux, column_name(idx), "aux_created");
    return name;
}

// The bounds go to the lower_bounds and upper_bounds lists, and only when both exist. The column
// itself is added with no bounds pair, no integrality mark and no cost, so those lists do not
// grow.
nb::tuple Generator::add_variable(const std::string& base, nb::handle lower, nb::handle upper) {
    check_not_frozen(*this);
    std::string name = fresh_name(base);
    ColumnLists native;
    native.native = true;
    nb::object lb = attr_or_none("lower_bounds"), ub = attr_or_none("upper_bounds");
    if (lb.is_valid() && ub.is_valid()) {
        vantel::check_list(lb, "lower_bounds");
        vantel::check_list(ub, "upper_bounds");
    }
    Py_ssize_t idx = add_column(native, name, {}, {}, {});
    if (lb.is_valid() && ub.is_valid()) {
        append(lb, lower, "lower_bounds");
        append(ub, upper, "upper_bounds");
    }
    // The name is read back by index, as add_column may have had to choose another spelling than
    // the one asked for.
    return nb::make_tuple(column_name(idx), nb::int_(idx));
}

// ---------------------------------------------------------------- lookups

nb::object Generator::column_name(int64_t col) const {
    // Falls from the registry to a Python-held var_names, which may contain columns the registry
    // does not know, and last to a placeholder such as "<column 7>". It is therefore usable in
    // messages for any index.
    if (col >= 0 && col < naming_->count) {
        nb::object n = naming_->name(col);
        if (n.is_valid()) return n;
    }
    if (!native_[F_NAMES]) {
        nb::object names = attr_or_none("var_names");
        if (names.is_valid() && PyList_Check(names.ptr()) && col >= 0 && col < PyList_GET_SIZE(names.ptr()))
            return nb::borrow(PyList_GET_ITEM(names.ptr(), col));
    }
    return new_str(("<column " + int_text(col) + ">"));
}

// Finds plain and auxiliary columns only; an element of a declared variable gives -1, even when
// its name is spelled out in full.
int64_t Generator::named_column(nb::handle name) const {
    if (!PyUnicode_Check(name.ptr())) return -1;
    auto it = column_by_name_.find(std::string(str_view(name)));
    if (it == column_by_name_.end()) return -1;
    // Only columns known by their name are in this index: never an element of a variable.
    return naming_->block_of[static_cast<size_t>(it->second)] == -1 ? it->second : -1;
}

int Generator::find_block(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()) || block_by_name_.empty()) return -1;
    // The same name object recurs term after term; it is held, so its address is its own.
    if (last_block_name_.is_valid() && last_block_name_.ptr() == name.ptr()) return last_block_;
    auto it = block_by_name_.find(std::string(str_view(name)));
    last_block_name_ = nb::borrow(name);
    // A miss is remembered as well, which is why register_block must drop the cache: the name it
    // adds may have been asked for before.
    last_block_ = it == block_by_name_.end() ? -1 : it->second;
    return last_block_;
}

ColumnHit Generator::column_at(nb::handle name, nb::handle indices) {
    int b = find_block(name);
    if (b < 0) return {};
    return column_at(b, indices);
}

// Adds position times stride over the dimensions to the block's first column. With first 10,
// strides 3 and 1 and ranges 1..2 and 1..3, [2, 3] gives 10 + 1 * 3 + 2 * 1 = 15. A wrong number
// of indices or a value outside the domain is reported in the status and message, not raised, so
// that the caller decides.
ColumnHit Generator::column_at(int b, nb::handle indices) {
    const VarBlock& vb = naming_->blocks[static_cast<size_t>(b)];
    auto vname = [&] { return std::string(str_view(vb.name)); };
    ColumnHit hit;
    // None stands for a use without brackets, which only a scalar allows. An empty list is not the
    // same: for a scalar it is refused below.
    if (indices.is_none()) {
        if (vb.scalar) return {ColumnHit::Found, vb.first, {}};
        hit.status = ColumnHit::WrongArity;
        hit.message = "The decision variable '" + vname() + "' is indexed; it is used without its indices";
        return hit;
    }
    vantel::check_list(indices, "indices");
    Py_ssize_t k = PyList_GET_SIZE(indices.ptr());
    if (vb.scalar || static_cast<size_t>(k) != vb.dims.size()) {
        hit.status = ColumnHit::WrongArity;
        hit.message = "The decision variable '" + vname() + "' has " + int_text(static_cast<long long>(vb.dims.size())) +
                      (vb.dims.size() == 1 ? " index" : " indices") + " but is used with " + int_text(k);
        return hit;
    }
    auto norm_at = [&](Py_ssize_t p) {
        nb::object v = normalize_index(nb::handle(PyList_GET_ITEM(indices.ptr(), p)));
        // True and False become 1 and 0, so they find the same element as the ints and appear as
        // numbers in the message.
        if (PyBool_Check(v.ptr())) v = nb::int_(v.ptr() == Py_True ? 1 : 0);
        return v;
    };
    int64_t col = vb.first;
    std::vector<std::string> details;
    // The loop goes on after a bad index, to name every one of them in a single message. The sum
    // in col is then incomplete and is not returned.
    for (Py_ssize_t p = 0; p < k; ++p) {
        const BlockDim& d = vb.dims[static_cast<size_t>(p)];
        nb::object v = norm_at(p);
        if (d.is_range) {
            bool inside = false;
            if (PyLong_Check(v.ptr())) {
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
                if (x == -1 && PyErr_Occurred()) throw nb::python_error();
                // An int beyond 64 bits cannot lie in the range, so it is reported as outside it
                // instead of raising OverflowError.
                auto at = overflow ? std::nullopt : range_position(x, d.start, d.size);
                if (at) {
                    col += *at * vb.stride[static_cast<size_t>(p)];
                    inside = true;
                }
            }
            if (!inside)
                details.push_back(py_str(v) + " not in [" + int_text(d.start) + ".." +
                                  int_text(d.start + d.size - 1) + "]");
        } else {
            // Lists cannot be dict keys, so the index is brought into tuple form before the
            // lookup.
            nb::object pos = dict_get(d.positions(), to_tuple_recursive(v));
            // Positions are ints, so None can only mean that the element is missing.
            if (pos.is_none()) {
                details.push_back(py_str(v) + " not in " + py_str(d.label));
            } else {
                col += PyLong_AsLongLong(pos.ptr()) * vb.stride[static_cast<size_t>(p)];
            }
        }
    }
    if (!details.empty()) {
        nb::list norm = new_list();
        for (Py_ssize_t p = 0; p < k; ++p) norm.append(norm_at(p));
        hit.status = ColumnHit::OutOfDomain;
        hit.message = "Index " + py_str(norm) + " for '" + vname() + "' is out of declared domain (";
        for (size_t i = 0; i < details.size(); ++i) hit.message += (i ? "; " : "") + details[i];
        hit.message += ")";
        return hit;
    }
    return {ColumnHit::Found, col, {}};
}

// The single column a node stands for, or nullopt when it is a value or some other expression. A
// declared variable used with wrong or outside indices raises instead, since that is a mistake in
// the model and not a different kind of term.
std::optional<int64_t> Generator::reference_column(nb::handle node, nb::handle env) {
    ast::Kind k = ast::kind(node);
    if ((k == ast::Kind::Name || k == ast::Kind::IndexedName) && replaced_resolver().is_valid()) {
        // A resolver put in place of the chain says what the reference stands
        // for, as the evaluator reads it: a column, or a value (no column).
        try {
            Pair p = eval(node, env);
            // Only a lone term with coefficient 1.0 is the column itself; a multiple of it is not.
            if (p.coefs.size() == 1 && p.coefs.items()[0].v == 1.0) return p.coefs.items()[0].col;
        } catch (nb::python_error& e) {
            // A reference the resolver rejects on semantic grounds is simply no column here. Other
            // Python errors are passed on.
            if (!e.matches(semantic_error_type())) throw;
        }
        return std::nullopt;
    }
    if (k == ast::Kind::Name) {
        nb::object v = dict_get(node, "value");
        // A name bound in the environment, such as a loop index, hides a variable of the same
        // name.
        if (!PyUnicode_Check(v.ptr()) || dict_has(env, v)) return std::nullopt;
        int b = find_block(v);
        if (b >= 0) {
            if (!block(b).scalar) return std::nullopt;
            return block(b).first;
        }
        int64_t c = named_column(v);
        if (c >= 0) return c;
        return std::nullopt;
    }
    if (k != ast::Kind::IndexedName) return std::nullopt;
    int b = find_block(dict_get(node, "name"));
    if (b < 0) return std::nullopt;
    nb::object dims = dict_get(node, "dimensions");
    if (!PyList_Check(dims.ptr())) return std::nullopt;
    nb::list indices = new_list();
    // Indices are evaluated in the current environment first, so x[i + 1] with i = 2 asks for
    // element 3.
    for (nb::handle d : dims) indices.append(evaluator().index_expr(d, env).val.to_python());
    ColumnHit hit = column_at(b, indices);
    if (hit.status != ColumnHit::Found) raise_semantic(hit.message);
    return hit.col;
}

// ---------------------------------------------------------------- the variable build

void Generator::reset_columns(const std::vector<std::string>& reserved) {
    // The cached block id points into the block list that is being replaced.
    last_block_name_ = nb::object();
    last_block_ = -1;
    // A new object rather than a cleared one, so that a built problem still holding the old Naming
    // keeps its names.
    naming_ = std::make_shared<Naming>();
    block_by_name_.clear();
    column_by_name_.clear();
    named_elements_.clear();
    reserved_.clear();
    for (const std::string& r : reserved) reserved_[r] = true;
    // Truth columns, their rows and the bounds read for big-Ms belong to the
    // columns that are being replaced.
    lowering.reset();
    entry_lowering.reset();
    for (int64_t& k : aux_serial) k = 0;
    // The previous columns are gone with the lists the build replaces.
    if (!native_[F_INDICES]) {
        nb::object vi = attr("var_indices");
        // Emptied in place, as a caller may hold the dict. The field stays Python-held, and
        // add_column fills it from then on.
        if (PyDict_Check(vi.ptr())) PyDict_Clear(vi.ptr());
    }
    field_reset(F_NAMES);
    field_reset(F_BOUNDS);
    field_reset(F_INTEG);
}

int Generator::register_block(VarBlock&& b) {
    std::string n(str_view(b.name));
    if (block_by_name_.count(n)) raise_semantic("The decision variable '" + n + "' is declared more than once");
    Naming& nm = naming_w();
    int id = static_cast<int>(nm.blocks.size());
    // Marks the columns that already have a place in block_of. Elements created after the
    // registration are marked one at a time by add_column.
    for (int64_t c = b.first; c < b.first + b.count; ++c)
        if (static_cast<size_t>(c) < nm.block_of.size()) nm.block_of[static_cast<size_t>(c)] = id;
    nm.blocks.push_back(std::move(b));
    block_by_name_[n] = id;
    // An earlier lookup may have cached that this name has no block.
    last_block_name_ = nb::object();
    return id;
}

// Decides whether a block may leave its names unmade. It holds only if no rule name can equal a
// name already known or another of the same block; otherwise the elements need names that are
// checked one by one.
bool Generator::can_name_by_rule(const VarBlock& b) {
    // A field held by Python needs a real entry for each column, which a rule block does not make.
    if (!native_[F_NAMES] || !native_[F_INDICES] || !native_[F_BOUNDS] || !native_[F_INTEG]) return false;
    std::string n(str_view(b.name));
    std::string under = n + "_", bracket = n + "[";
    // No earlier name may begin as this block's names do.
    for (const auto& [r, _] : reserved_)
        if (starts_with(r, under) || starts_with(r, bracket)) return false;
    for (const auto* m : {&column_by_name_, &named_elements_})
        for (const auto& [name, _] : *m)
            if (starts_with(name, under) || starts_with(name, bracket)) return false;
    for (const VarBlock& o : naming_->blocks) {
        std::string on(str_view(o.name));
        // Tested both ways: for variables x and x_1, index 2 of x_1 and indices (1, 2) of x would
        // both be spelled "x_1_2".
        if (starts_with(n, on + "_") || starts_with(on, under)) return false;
    }
    // Within the block: texts apart and free of "_", so that joining them is one to one.
    for (size_t i = 0; i < b.dims.size(); ++i) {
        // The texts of a range are distinct integers and contain no underscore.
        if (b.dims[i].is_range) continue;
        // Elements of a set are distinct: over one set of such tuples their
        // bracketed texts are too.
        if (b.by_element && b.dims[i].texts_apart) continue;
        // Texts seen, apart by how they are written ("[t]" for a tuple, "_t" else).
        std::unordered_set<std::string_view> seen[2];
        // The views point into the block's own texts, which stay unchanged while this runs.
        seen[0].reserve(b.str_text[i].size());
        for (size_t k = 0; k < b.str_text[i].size(); ++k) {
            const bool in_brackets = b.by_element && b.is_tuple[k];
            const std::string& t = in_brackets ? b.repr_text[i][k] : b.str_text[i][k];
            // Distinct elements may still be written alike: the int 1 and the str "1" both give
            // "_1".
            if (!seen[in_brackets ? 1 : 0].emplace(t).second) return false;
            // With two dimensions, ("a_b", "c") and ("a", "b_c") would both end in "_a_b_c". A
            // block named by element joins nothing, so underscores do no harm there.
            if (!b.by_element && t.find('_') != std::string::npos) return false;
        }
    }
    return true;
}

// Adds a whole block without making a single name. The names, indices, bounds and integrality must
// all be native, as can_name_by_rule requires, because the vectors are extended here without
// testing the flags. An OBJ bound would also need its bound_obj_ entries from the caller.
void Generator::add_rule_block(VarBlock&& b, const Bound& lo, const Bound& hi, int integ) {
    Naming& nm = naming_w();
    // Any start set by the caller is overwritten: the block follows the last column.
    b.first = nm.count;
    b.by_rule = true;
    size_t end = static_cast<size_t>(b.first + b.count);
    size_t n = static_cast<size_t>(b.count);
    // The places must exist before register_block runs, as it marks only columns that have one; it
    // then replaces -2 with the block's id.
    nm.block_of.resize(end, -2);
    nm.count = static_cast<int64_t>(end);
    // These vectors are read by column index, so they must already reach up to b.first for the new
    // entries to line up.
    lo_.insert(lo_.end(), n, lo);
    hi_.insert(hi_.end(), n, hi);
    integ_.insert(integ_.end(), n, integ);
    register_block(std::move(b));
}

}  // namespace vantel::tarnwick

namespace vantel::tarnwick {

namespace {

// The column names of a built problem, made when they are read.
struct ColumnNames {
    // Shared and const: if the generator goes on to change its names, naming_w() gives it a copy
    // and this one stays as it was.
    std::shared_ptr<const Naming> naming;
    int64_t n = 0;
};

nb::object names_list(const ColumnNames& c) { return c.naming->names_list(c.n); }

}  // namespace

nb::object column_names_object(std::shared_ptr<const Naming> naming, int64_t n) {
    return nb::cast(ColumnNames{std::move(naming), n}, nb::rv_policy::move);
}

void bind_column_names(nb::module_& m) {
    nb::class_<ColumnNames>(m, "_ColumnNames", "Column names of a built problem, made when they are read.")
        .def("__len__", [](const ColumnNames& c) { return c.n; })
        .def("__getitem__",
             [](const ColumnNames& c, int64_t i) {
                 // Counts from the end as Python lists do: with 5 names, -1 becomes 4. What is
                 // still negative after that is out of range.
                 if (i < 0) i += c.n;
                 // The IndexError also ends a Python for loop, which walks an object without
                 // __iter__ by index until this error.
                 if (i < 0 || i >= c.n) throw nb::index_error("column index out of range");
                 return c.naming->name(i);
             })
        .def("tolist", [](const ColumnNames& c) { return names_list(c); }, "The names as a new list of str.")
        // Pickled as the list it stands for.
        .def("__reduce__", [](const ColumnNames& c) {
            // Unpickling calls list on the names, so the copy is a plain list that needs neither
            // this class nor the Naming.
            return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyList_Type)), nb::make_tuple(names_list(c)));
        });
}

}  // namespace vantel::tarnwick
