// Values checked against their declarations: the same rules for a value
// written in the model and for one read from the data, so that a value the
// model refuses is refused in the data too.
//
// A value is returned as the model stores it (an integral 3.0 declared int
// becomes 3, 2 declared float becomes 2.0); containers are copied only
// where something changed.
#include <algorithm>

#include "frontend/model_parser.hpp"
#include "support/written.hpp"

namespace vantel::frontend::detail {

namespace {

constexpr const char* kDataHint =
    " Hint: give the value in the .dat file in the type of its declaration, or change the declaration.";

// repr() of a value, shortened: a value may be a whole array.
std::string shown(nb::handle v) {
    std::string r = vantel::py_repr(v);
    if (r.size() > 80) r = r.substr(0, 60) + "...";
    return r;
}

[[noreturn]] void refuse(const std::string& message, long line) { throw TextError{message, line}; }

// Numbers of other libraries (numpy's among them) count as numbers.
bool real_number(PyObject* p) {
    if (PyLong_Check(p) || PyFloat_Check(p) || PyIndex_Check(p)) return true;
    PyNumberMethods* nm = Py_TYPE(p)->tp_as_number;
    return nm && nm->nb_float && !PyComplex_Check(p) && !PyUnicode_Check(p);
}

// The list inside a {"elements": [...]} (or "value") form of a set or tuple, else nullptr.
PyObject* wrapped_elements(PyObject* p) {
    if (!PyDict_Check(p)) return nullptr;
    for (const char* key : {"elements", "value"}) {
        PyObject* inner = item(nb::handle(p), key);
        if (inner && (PyList_Check(inner) || PyTuple_Check(inner))) return inner;
    }
    return nullptr;
}

std::string kind_word(const Symbol& s) {
    if (s.is_range) return "the range";
    if (s.is_set_array) return "the array of sets";
    if (s.is_set) return "the set";
    if (s.ndims > 0) return "the array";
    return "the parameter";
}

// A flat key-value list: an even number of items, texts at the even
// positions and numbers at the odd ones.
bool flat_pairs(PyObject* list) {
    if (!PyList_Check(list)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0 || n % 2) return false;
    for (Py_ssize_t i = 0; i < n; i += 2) {
        PyObject* value = PyList_GET_ITEM(list, i + 1);
        if (!PyUnicode_Check(PyList_GET_ITEM(list, i)) || PyBool_Check(value) ||
            !(PyLong_Check(value) || PyFloat_Check(value)))
            return false;
    }
    return true;
}

// The items of a list or tuple, held: converting an item may call back into
// Python (__index__, __float__), and a callback may change the container.
nb::object snapshot(PyObject* seq) { return owned(PySequence_Tuple(seq)); }

bool is_range_data(nb::handle v) {
    PyObject* t = item(v, "type");
    return t && PyUnicode_Check(t) && PyUnicode_CompareWithASCIIString(t, "range_data") == 0;
}

bool external_kind(ast::Kind kind) { return ast::is_external_declaration(kind); }

// `note`, a sentence, put after the message's own text and before its hint.
std::string with_note(const std::string& message, const std::string& note) {
    const size_t at = message.find(" Hint:");
    std::string head = message.substr(0, at);
    if (head.empty() || head.back() != '.') head += '.';
    return head + " " + note + "." + (at == std::string::npos ? std::string() : message.substr(at));
}

// Pushes one step of the position inside an array for as long as it lives;
// its text is made only for an error.
struct Step {
    std::vector<ArrayStep>& path;
    Step(std::vector<ArrayStep>& p, PyObject* key, Py_ssize_t index) : path(p) { path.push_back({key, index}); }
    ~Step() { path.pop_back(); }
};

// [2][1] (positions counted from 1, as a reader counts the values) or ['a'] (keys).
std::string position_text(const std::vector<ArrayStep>& path) {
    std::string out;
    for (const ArrayStep& step : path)
        out += "[" + (step.key ? shown(step.key) : int_text(static_cast<long long>(step.index) + 1)) + "]";
    return out;
}

// The scalar types whose values conform() may keep as they are.
enum class Scalar : uint8_t { None, Int, Float, String, Boolean };

Scalar scalar_kind(const std::string& elem) {
    if (elem == "int") return Scalar::Int;
    if (elem == "float") return Scalar::Float;
    if (elem == "string") return Scalar::String;
    if (elem == "boolean") return Scalar::Boolean;
    return Scalar::None;
}

// True when conform() returns `v` itself for a value of scalar type `k`:
// the common case of a large set, tested without its general steps. False
// leaves the value to conform(), which converts or refuses it.
bool kept_as_is(PyObject* v, Scalar k) {
    switch (k) {
        case Scalar::Int: return PyLong_CheckExact(v) && fits_int64(nb::handle(v));
        case Scalar::Float: return PyFloat_CheckExact(v) && !std::isnan(PyFloat_AS_DOUBLE(v));
        case Scalar::String: return PyUnicode_Check(v);
        case Scalar::Boolean: return PyBool_Check(v);
        case Scalar::None: break;
    }
    return false;
}

}  // namespace

bool DimDomain::admits(PyObject* key) const {
    if (!known) return true;
    if (is_range) {
        long long v = 0;
        if (PyLong_Check(key)) return small_int(nb::handle(key), v) && v >= lo && v <= hi;
        if (PyFloat_Check(key)) {
            const double x = PyFloat_AS_DOUBLE(key);
            return std::floor(x) == x && x >= static_cast<double>(lo) && x <= static_cast<double>(hi);
        }
        return false;
    }
    const int in = PySet_Contains(elems.ptr(), key);
    if (in < 0) {
        PyErr_Clear();  // an unhashable key is no element
        return false;
    }
    return in == 1;
}

// What the data (or the model) says a dimension holds; unknown when its
// bounds or elements need more than the model's ground values and the data.
DimDomain ModelParser::dim_domain(nb::handle dim, const std::string& owner, long line) {
    DimDomain d;
    auto as_range = [&](nb::handle a, nb::handle b) {
        if (!small_int(a, d.lo) || !small_int(b, d.hi)) return;
        d.known = d.is_range = true;
        if (d.label.empty()) d.label = int_text(d.lo) + ".." + int_text(d.hi);
    };
    auto evaluated = [&](PyObject* n) -> nb::object {
        if (!n || !is_ground(nb::handle(n))) return nb::object();
        try {
            return eval_top(nb::handle(n), owner, line);
        } catch (const TextError&) {
            return nb::object();
        }
    };
    PyObject* start = item(dim, "start");
    PyObject* end = item(dim, "end");
    PyObject* name = item(dim, "name");
    if (name && PyUnicode_Check(name)) d.label = text_of(name);
    if (start && end) {
        nb::object a = evaluated(start), b = evaluated(end);
        if (a.is_valid() && b.is_valid()) as_range(a, b);
        return d;
    }
    if (!name || !PyUnicode_Check(name)) return d;
    // A set's elements are made into a Python set once, whatever number of
    // arrays it indexes: its data were checked (and settled) at its declaration.
    if (auto hit = domain_cache_.find(d.label); hit != domain_cache_.end()) return hit->second;
    Symbol* s = find_symbol(d.label);
    if (!s || !(s->is_set || s->is_range) || s->is_set_array) return d;
    nb::object v = s->value;
    PyObject* given = PyDict_GetItemWithError(data_.ptr(), name);
    if (!given && PyErr_Occurred()) throw nb::python_error();
    if (given) v = nb::borrow(given);
    if (!v.is_valid()) return d;
    if (s->is_range) {
        PyObject* a = PyDict_Check(v.ptr()) ? item(v, "start") : nullptr;
        PyObject* b = PyDict_Check(v.ptr()) ? item(v, "end") : nullptr;
        if (a && b) as_range(nb::handle(a), nb::handle(b));
        return d;
    }
    PyObject* list = PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) ? v.ptr() : wrapped_elements(v.ptr());
    if (!list) return d;
    const nb::object items = snapshot(list);
    nb::object set = owned(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
        PyObject* e = PyTuple_GET_ITEM(items.ptr(), i);
        nb::object held = PyList_Check(e) ? owned(PyList_AsTuple(e)) : nb::borrow(e);
        if (PySet_Add(set.ptr(), held.ptr()) < 0) {
            PyErr_Clear();
            return d;  // elements that are not keys: no check
        }
    }
    d.elems = set;
    d.listed = owned(PySequence_List(items.ptr()));
    d.known = true;
    domain_cache_.emplace(d.label, d);
    return d;
}

nb::object ModelParser::conform(nb::handle v, const std::string& elem, const std::string& owner, long line, bool data,
                                const Declared& by) {
    vantel::StackGuard depth(
        [&] { fail("Unsupported nesting depth: the value of '" + owner + "' is nested too deeply", line); });
    auto tail = [&] { return data ? "." + std::string(kDataHint) : std::string(); };
    const char* value_word = data ? "data value" : "value";
    auto mismatch = [&](const std::string& what) {
        std::string head = data ? "Type mismatch in the data for '" + owner + "': " : "Type mismatch in arithmetic: ";
        if (by.field) head += "field '" + *by.field + "' of tuple type '" + *by.tuple + "' is declared " + elem;
        else head += "'" + owner + "' is declared " + (by.set ? "a set of " : "") + elem;
        refuse(head + " but its " + what + tail(), line);
    };
    // A number of another library that does not convert (a numpy array of
    // several values, say) is a value of the wrong type.
    auto converted = [&](PyObject* r) -> nb::object {
        if (!r) {
            clear_error();
            mismatch(std::string(value_word) + " is " + shown(v));
        }
        return nb::steal(r);
    };
    PyObject* p = v.ptr();
    if (elem == "int") {
        if (PyBool_Check(p)) return nb::int_(p == Py_True ? 1 : 0);
        nb::object i;
        if (PyLong_Check(p)) {
            i = nb::borrow(v);
        } else if (PyIndex_Check(p)) {
            i = converted(PyNumber_Index(p));
        } else if (real_number(p)) {
            nb::object f = converted(PyNumber_Float(p));
            double x = PyFloat_AS_DOUBLE(f.ptr());
            if (!std::isfinite(x) || std::floor(x) != x)
                mismatch(std::string(value_word) + " " + shown(v) + " is not integral");
            i = owned(PyNumber_Long(f.ptr()));
        } else {
            mismatch(std::string(value_word) + " is " + shown(v));
        }
        if (!fits_int64(i))
            fail("Unsupported value for '" + owner + "': " + shown(v) +
                     " is beyond the 64-bit integers that solvers use (about 9.2e18)" + tail(),
                 line);
        return i;
    }
    if (elem == "float") {
        if (!real_number(p)) mismatch(std::string(value_word) + " is " + shown(v));
        // A whole number no double holds stays the int it is written as: as a float it would be another number.
        if (PyLong_Check(p) && !PyBool_Check(p)) {
            const double d = PyLong_AsDouble(p);
            if (d == -1.0 && PyErr_Occurred()) PyErr_Clear();
            else if (std::fabs(d) > 9007199254740992.0) {
                nb::object back = owned(PyLong_FromDouble(d));
                const int same = PyObject_RichCompareBool(back.ptr(), p, Py_EQ);
                if (same < 0) throw nb::python_error();
                if (!same) return nb::borrow(v);
            }
        }
        // A float the reader keeps the decimal of stays itself (it is a float).
        std::string written;
        if (vantel::written_text(p, written)) return nb::borrow(v);
        PyObject* f = PyNumber_Float(p);
        if (!f && PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            fail("Unsupported value for '" + owner + "': " + shown(v) + " is beyond the range of floats" + tail(), line);
        }
        nb::object out = converted(f);
        if (std::isnan(PyFloat_AS_DOUBLE(f)))
            fail("Unsupported value for '" + owner + "': its " + value_word + " is not a number (nan)" + tail(), line);
        return out;
    }
    if (elem == "string") {
        if (!PyUnicode_Check(p)) mismatch(std::string(value_word) + " is " + shown(v));
        return nb::borrow(v);
    }
    if (elem == "boolean") {
        if (PyBool_Check(p)) return nb::borrow(v);
        if (PyLong_Check(p)) {
            long long x = 0;
            if (small_int(v, x) && (x == 0 || x == 1)) return nb::bool_(x == 1);
        }
        mismatch(std::string(value_word) + " is " + shown(v) + " (a boolean is true, false, 1 or 0)");
    }
    Symbol* tt = tuple_type(elem);
    if (!tt) return nb::borrow(v);
    if (PyObject* inner = wrapped_elements(p)) p = inner;
    if (!PyTuple_Check(p) && !PyList_Check(p))
        mismatch(std::string(value_word) + " is " + shown(v) + ", not a tuple <...>");
    nb::object seq = owned(PySequence_Tuple(p));
    const size_t n = static_cast<size_t>(PyTuple_GET_SIZE(seq.ptr()));
    if (n != tt->fields.size())
        fail((data ? "Type mismatch in the data for '" + owner + "': the tuple " : "Type mismatch in comparison: the tuple ") +
                 shown(seq) + " has " + int_text(static_cast<long long>(n)) + (n == 1 ? " field" : " fields") +
                 " where tuple type '" + elem + "' has " + int_text(static_cast<long long>(tt->fields.size())) + tail(),
             line);
    bool changed = !PyTuple_Check(v.ptr());
    nb::object out = owned(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (size_t k = 0; k < n; ++k) {
        PyObject* field = PyTuple_GET_ITEM(seq.ptr(), k);
        nb::object c = conform(field, tt->fields[k].second, owner, line, data, {false, &tt->fields[k].first, &elem});
        changed = changed || c.ptr() != field;
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), c.release().ptr());
    }
    return changed ? out : nb::borrow(v);
}

nb::object ModelParser::conform_set(nb::handle v, const std::string& elem, const std::string& owner, long line,
                                    bool data) {
    const nb::object held = nb::borrow(v);  // a callback may drop the container that holds it
    PyObject* p = held.ptr();
    if (PyObject* inner = wrapped_elements(p)) return conform_set(inner, elem, owner, line, data);
    if (!PyList_Check(p) && !PyTuple_Check(p))
        fail("Type mismatch in the data for '" + owner + "': '" + owner + "' is declared a set of " + elem +
                 " but its data is " + shown(v) + "; write a set as {a, b, ...}." + kDataHint,
             line);
    const nb::object items = snapshot(p);
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    // What the element type asks of each element, worked out once for the set.
    const Scalar whole = scalar_kind(elem);
    std::vector<Scalar> fields;
    if (const Symbol* tt = whole == Scalar::None ? tuple_type(elem) : nullptr) {
        for (const auto& field : tt->fields) fields.push_back(scalar_kind(field.second));
        // A tuple field: each element goes through conform().
        if (std::find(fields.begin(), fields.end(), Scalar::None) != fields.end()) fields.clear();
    }
    auto kept = [&](PyObject* e) {
        if (whole != Scalar::None) return kept_as_is(e, whole);
        if (fields.empty() || !PyTuple_CheckExact(e) || static_cast<size_t>(PyTuple_GET_SIZE(e)) != fields.size())
            return false;
        for (size_t k = 0; k < fields.size(); ++k)
            if (!kept_as_is(PyTuple_GET_ITEM(e, static_cast<Py_ssize_t>(k)), fields[k])) return false;
        return true;
    };
    nb::object out;  // made on the first change
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyTuple_GET_ITEM(items.ptr(), i);
        if (kept(e)) continue;  // conform() would return e itself
        nb::object c;
        try {
            c = conform(e, elem, owner, line, data, {true});
        } catch (TextError&) {
            if (data && failed_at_.empty()) failed_at_ = "element " + int_text(static_cast<long long>(i) + 1);
            throw;
        }
        if (c.ptr() != e && !out.is_valid()) out = owned(PySequence_List(items.ptr()));
        if (out.is_valid() && PyList_SetItem(out.ptr(), i, c.release().ptr()) < 0) throw nb::python_error();
    }
    if (!out.is_valid() && PyTuple_Check(p)) out = owned(PySequence_List(items.ptr()));
    nb::handle result = out.is_valid() ? nb::handle(out) : nb::handle(held);
    nb::object dup = first_duplicate(result);
    if (dup.is_valid())
        fail("Duplicate element " + shown(dup) + " in the set '" + owner + "'" + (data ? " of the data" : ""), line);
    if (Symbol* tt = tuple_type(elem)) check_tuple_keys(result, *tt, elem, owner, line, data);
    return out.is_valid() ? out : held;
}

// An array over `dims` from position k on: nested lists (one level per
// dimension) or keyed arrays, whose tuple keys may stand for several
// dimensions at once.
nb::object ModelParser::conform_array(nb::handle v, const Symbol& s, nb::handle dims, size_t k,
                                      const std::string& owner, long line, bool sets) {
    vantel::StackGuard depth(
        [&] { fail("Unsupported nesting depth: the value of '" + owner + "' is nested too deeply", line); });
    nb::list dl = nb::borrow<nb::list>(dims);
    const size_t ndims = dl.size();
    const bool checked_keys = domains_.size() == ndims;
    if (k >= ndims) {
        try {
            return sets ? conform_set(v, s.elem, owner, line, true) : conform(v, s.elem, owner, line, true);
        } catch (TextError&) {
            if (failed_at_.empty() && !position_.empty()) failed_at_ = "position " + position_text(position_);
            throw;
        }
    }
    PyObject* p = v.ptr();
    if (PyList_Check(p)) {
        // key, value, key, value, ...: the values are checked, the keys kept.
        // Keys that are not elements of the dimension make it a plain list.
        bool pairs = ndims == 1 && !sets && flat_pairs(p);
        const nb::object items = snapshot(p);
        const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        if (pairs && checked_keys)
            for (Py_ssize_t i = 0; pairs && i + 1 < n; i += 2)
                pairs = domains_[0].admits(PyTuple_GET_ITEM(items.ptr(), i));
        nb::object out;
        for (Py_ssize_t i = pairs ? 1 : 0; i < n; i += pairs ? 2 : 1) {
            PyObject* e = PyTuple_GET_ITEM(items.ptr(), i);
            Step at(position_, pairs ? PyTuple_GET_ITEM(items.ptr(), i - 1) : nullptr, i);
            nb::object c = conform_array(e, s, dims, k + 1, owner, line, sets);
            if (c.ptr() != e && !out.is_valid()) out = owned(PySequence_List(items.ptr()));
            if (out.is_valid() && PyList_SetItem(out.ptr(), i, c.release().ptr()) < 0) throw nb::python_error();
        }
        return out.is_valid() ? out : nb::borrow(v);
    }
    if (PyDict_Check(p) && !is_range_data(v)) {
        // A tuple key covers as many dimensions as it has parts, unless the
        // dimension is a set of tuples (its elements are the keys).
        nb::handle dim = dl[k];
        bool tuple_dim = false;
        if (is_kind(dim, K::NamedSetDimension)) {
            Symbol* ds = find_symbol(text_of(dim["name"]));
            tuple_dim = ds && tuple_type(ds->elem);
        }
        nb::object out;
        const nb::object entries = owned(PyDict_Items(p));  // held, as above
        std::vector<std::pair<nb::object, nb::object>> changes;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
            PyObject* pair = PyList_GET_ITEM(entries.ptr(), i);
            PyObject* key = PyTuple_GET_ITEM(pair, 0);
            PyObject* value = PyTuple_GET_ITEM(pair, 1);
            size_t step = 1;
            if (PyTuple_Check(key) && !tuple_dim) step = static_cast<size_t>(PyTuple_GET_SIZE(key));
            if (step == 0 || k + step > ndims)
                fail("Type mismatch in the data for '" + owner + "': the key " + shown(key) + " has more parts than '" +
                         owner + "' has dimensions (" + int_text(static_cast<long long>(ndims)) + ")." + kDataHint,
                     line);
            if (checked_keys)
                for (size_t j = 0; j < step; ++j) {
                    PyObject* part = step == 1 ? key : PyTuple_GET_ITEM(key, static_cast<Py_ssize_t>(j));
                    const DimDomain& dom = domains_[k + j];
                    if (dom.admits(part)) continue;
                    std::string set_text = dom.is_range ? "" : " " + shown(dom.listed);
                    fail("Unknown key in the data for '" + owner + "': the key " + shown(part) +
                             (step > 1 ? " (in " + shown(key) + ")" : std::string()) + " is not an element of " +
                             (dom.is_range ? "the range " : "the set ") + "'" + dom.label + "'" + set_text +
                             ", which indexes dimension " + int_text(static_cast<long long>(k + j) + 1) + " of '" +
                             owner + "'. Hint: write each key as an element of '" + dom.label +
                             "' (keys are compared exactly, case included), or add the element to '" + dom.label +
                             "'",
                         line);
                }
            Step at(position_, key, 0);
            nb::object c = conform_array(value, s, dims, k + step, owner, line, sets);
            if (c.ptr() != value) changes.emplace_back(nb::borrow(key), std::move(c));
        }
        if (changes.empty()) return nb::borrow(v);
        out = owned(PyDict_Copy(p));
        for (auto& [key_, c] : changes)
            if (PyDict_SetItem(out.ptr(), key_.ptr(), c.ptr()) < 0) throw nb::python_error();
        return out;
    }
    fail("Type mismatch in the data for '" + owner + "': '" + owner + "' has " +
             int_text(static_cast<long long>(ndims)) + (ndims == 1 ? " dimension" : " dimensions") + " but its data has " +
             shown(v) + " where a list [..] or a keyed array #[..]# of the remaining " +
             int_text(static_cast<long long>(ndims - k)) + " is expected." + kDataHint,
         line);
}

// The data entry of a declaration of data: required when the declaration
// is external, and in either case checked against the declaration. The
// checked value replaces the entry, so that the generators read what the
// model declares.
void ModelParser::check_data(Symbol& s, const std::string& name) {
    const long line = s.line;
    nb::str key = new_str(name);
    PyObject* v = PyDict_GetItemWithError(data_.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        if (!external_kind(s.kind)) return;
        explain_missing_data(name);
        fail("Parameter '" + name + "' not found in the data: " + kind_word(s) + " '" + name + "' (line " +
                 int_text(line) + ") takes its value from the data, which gives none. Hint: add '" + name +
                 " = ...;' to the .dat file, or give the value in the model",
             line);
    }
    const nb::object value = nb::borrow(v);  // the checks may call back into Python
    nb::list dims = new_list();
    if (PyObject* d = item(s.decl, "dimensions")) dims = nb::borrow<nb::list>(d);
    nb::object c;
    if (s.is_range) {
        PyObject* a = PyDict_Check(v) ? item(value, "start") : nullptr;
        PyObject* b = PyDict_Check(v) ? item(value, "end") : nullptr;
        if (!a || !b || !PyLong_Check(a) || !PyLong_Check(b))
            fail("Type mismatch in the data for '" + name + "': '" + name + "' is declared a range but its data is " +
                     shown(value) + "; write a range as " + name + " = 1..10;." + kDataHint,
                 line);
        if (!fits_int64(nb::handle(a)) || !fits_int64(nb::handle(b)))
            fail("Unsupported value for '" + name + "': the range bounds of its data are beyond the 64-bit integers "
                 "that solvers use",
                 line);
        return;
    }
    struct Reset {
        ModelParser& m;
        ~Reset() {
            m.domains_.clear();
            m.position_.clear();
            m.failed_at_.clear();
        }
    } reset{*this};
    try {
        if (s.is_set_array || s.ndims > 0) {
            domains_.clear();
            std::vector<DimDomain> found;
            for (size_t i = 0; i < dims.size(); ++i) found.push_back(dim_domain(dims[i], name, line));
            domains_ = std::move(found);
        }
        if (s.is_set_array) {
            c = conform_array(value, s, dims, 0, name, line, true);
            check_shape(c, dims, 0, name, line, " in the data");
        } else if (s.is_set) {
            c = conform_set(value, s.elem, name, line, true);
        } else if (s.ndims > 0) {
            c = conform_array(value, s, dims, 0, name, line, false);
            bool pairs = dims.size() == 1 && flat_pairs(c.ptr());
            if (pairs) {
                const nb::object items = snapshot(c.ptr());  // held: a key's __eq__ may change the list
                for (Py_ssize_t i = 0; pairs && i + 1 < PyTuple_GET_SIZE(items.ptr()); i += 2)
                    pairs = domains_[0].admits(PyTuple_GET_ITEM(items.ptr(), i));
            }
            if (!pairs) check_shape(c, dims, 0, name, line, " in the data");
        } else {
            c = conform(value, s.elem, name, line, true);
        }
    } catch (TextError& e) {
        // The error is at the entry's line of the .dat file where it is known,
        // else at the declaration's: the note says where the other one is.
        const std::string at = failed_at_.empty() ? "" : "The value is at " + failed_at_ + " of '" + name + "'; ";
        e.message = with_note(e.message, at + "'" + name + "' is declared at line " +
                                             int_text(line) + " of the model file");
        if (const long dat = data_line(key.ptr()); dat > 0) {
            e.line = dat;
            e.in_data = true;
        }
        throw;
    }
    if (c.ptr() != value.ptr() && PyDict_SetItem(data_.ptr(), key.ptr(), c.ptr()) < 0) throw nb::python_error();
}

void ModelParser::take_data_value(Symbol& s, const std::string& name) {
    K external = K::Unknown;
    switch (s.kind) {
        case K::ParameterInline: external = K::ParameterExternalExplicit; break;
        case K::ParameterInlineIndexed: external = K::ParameterExternalExplicitIndexed; break;
        case K::TypedSet: external = K::TypedSetExternal; break;
        case K::SetOfTuples: external = K::SetOfTuplesExternal; break;
        case K::RangeDeclarationInline: external = K::RangeDeclarationExternal; break;
        default: return;  // external already, or a kind the data alone give
    }
    nb::str key = new_str(name);
    const int given = PyDict_Contains(data_.ptr(), key.ptr());
    if (given < 0) throw nb::python_error();
    if (!given) return;
    for (const char* own : {"value", "elements", "start", "end"})
        if (PyDict_DelItem(s.decl.ptr(), interned(own).ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
    put(s.decl, "type", ast::text(external));
    s.kind = external;
    s.value = nb::object();
    given_twice_.push_back({name, s.line, data_line(key.ptr())});
}

}  // namespace vantel::frontend::detail
