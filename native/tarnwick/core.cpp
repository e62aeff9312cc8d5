// Evaluation-pair types, generator attributes, columns, declarations, sets.
#include <cmath>
#include <cstring>
#include <vector>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/rangebound.hpp"
#include "support/setelems.hpp"
#include "support/tuples.hpp"
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick {

// Supplies the lookups that the rest of the generator leans on: printable text for messages,
// merged linear terms, attribute reads, declarations by name, and the elements and positions of
// sets. Name lookups go through an index of the declaration list, which sync_decls rebuilds when
// that list changes, so it has to run before the index or the remembered last lookup is read. Set
// lookups first ask set_source where the elements come from, then reuse cached tuples or positions
// while that source and its count stay the same. The index checks at the end combine range bounds
// with those set positions. Failures leave as C++ exceptions, either a pending Python error or a
// semantic error with a message.
nb::handle kstr(const char* s) { return vantel::interned(s); }

// True when containers nest deeper than `limit` below obj: CPython's own
// printing recurses once per level on the C stack.
static bool nested_deeper_than(nb::handle obj, int limit) {
    // An explicit stack, so measuring the depth does not itself recurse. The pointers are
    // borrowed: the walk runs no Python code that could release them.
    std::vector<std::pair<PyObject*, int>> work{{obj.ptr(), 0}};
    // A list that holds itself gains a level at each visit, so it ends as too deep and not as an
    // endless walk. When the budget runs out first, the answer is false.
    size_t budget = 100000;  // containers looked at; a wide value is not deep
    while (!work.empty() && budget-- > 0) {
        auto [o, d] = work.back();
        work.pop_back();
        if (d > limit) return true;
        if (PyDict_Check(o)) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(o, &pos, &k, &v))
                if (PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v)) work.emplace_back(v, d + 1);
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* v = PySequence_Fast_GET_ITEM(o, i);
                if (PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v)) work.emplace_back(v, d + 1);
            }
        }
    }
    return false;
}

namespace {
// repr() or str() of an object for a message or a log line: a placeholder
// instead of a failure for an object too deep or raising.
std::string printable(nb::handle obj, PyObject* (*render)(PyObject*)) {
    // Has to come before render: the handling below deals with a raised Python exception, not with
    // an exhausted C stack.
    if (nested_deeper_than(obj, 200)) return std::string("<") + Py_TYPE(obj.ptr())->tp_name + " nested too deeply to print>";
    PyObject* s = render(obj.ptr());
    if (!s) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the
        // caller and are not turned into a placeholder.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return std::string("<unprintable ") + Py_TYPE(obj.ptr())->tp_name + ">";
    }
    // Takes over the new reference that render returned; the characters are copied into the result
    // before it is released.
    nb::object text = nb::steal(s);
    return std::string(str_view(text));
}
}  // namespace

std::string safe_repr(nb::handle obj) { return printable(obj, PyObject_Repr); }

std::string log_text(nb::handle obj) { return printable(obj, PyObject_Str); }

// ---------------------------------------------------------------- Coefs / Value

void Coefs::add(int64_t col, double v, const vantel::rat::Rat& q) {
    // An empty pos_ means the list is still short and is scanned; once filled, pos_ has an entry
    // for each term, so a miss there proves the column is new.
    if (!pos_.empty()) {
        auto it = pos_.find(col);
        if (it != pos_.end()) {
            // The double and the exact fraction are updated together, so both keep describing the
            // same coefficient. Adding 2.0 and then -2.0 to one column leaves a term with v 0.0 in
            // the list; it is not removed.
            CoefTerm& t = items_[it->second];
            t.v += v;
            t.q = vantel::rat::add(t.q, q);
            return;
        }
    } else {
        for (auto& item : items_)
            if (item.col == col) {
                item.v += v;
                item.q = vantel::rat::add(item.q, q);
                return;
            }
    }
    // New columns go at the end, so terms keep the order in which their columns were first added.
    items_.push_back(CoefTerm{col, v, q});
    if (!pos_.empty()) {
        pos_.emplace(col, items_.size() - 1);
    } else if (items_.size() > 16) {
        // The 17th term triggers this, and the loop indexes all 17, the new one included; later
        // terms are indexed one by one above. Positions are stored, not pointers, because
        // push_back may move the terms.
        for (size_t i = 0; i < items_.size(); ++i) pos_.emplace(items_[i].col, i);
    }
}

// Gives the value as a double, from the native number or from a Python float or int. A bool is an
// int to Python, so True gives 1.0. For other types the result is false and `out` is left
// untouched.
bool Value::numeric(double& out) const {
    if (is_num) {
        out = num;
        return true;
    }
    PyObject* o = obj.ptr();
    if (PyFloat_Check(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_Check(o)) {
        out = PyLong_AsDouble(o);
        // -1.0 is also a legitimate result, so the error indicator decides. An int too large for a
        // double ends here as an OverflowError.
        if (out == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return true;
    }
    return false;
}

// A native number comes back as a Python float even when whole: 3 becomes 3.0.
nb::object Value::to_python() const { return is_num ? nb::object(nb::float_(num)) : obj; }

std::string Value::text() const {
    if (is_num) return float_repr(num);
    if (PyUnicode_Check(obj.ptr())) return std::string(str_view(obj));
    return py_str(obj);
}

bool Value::truthy() const {
    // NaN differs from 0.0 and so counts as true, as it does in Python.
    if (is_num) return num != 0.0;
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// ---------------------------------------------------------------- attributes

nb::object Generator::attr(const char* name) const {
    PyObject* v = PyObject_GetAttr(self, kstr(name).ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// A missing attribute gives a null nb::object, not Python's None. An attribute that holds None is
// therefore still valid here, and has_attr reports it as present.
nb::object Generator::attr_or_none(const char* name) const {
    PyObject* v = PyObject_GetAttr(self, kstr(name).ptr());
    if (!v) {
        // Only AttributeError means absent; an error raised inside a property, for instance, is
        // passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(v);
}

bool Generator::has_attr(const char* name) const { return attr_or_none(name).is_valid(); }

bool Generator::debug_enabled() const {
    // During an evaluation the eval_debug flag answers, so the logger is not asked again on each
    // call.
    return eval_depth > 0 ? eval_debug : module_logger.enabled(vantel::LogLevel::Debug);
}

bool Generator::allow_symbolic() const {
    nb::object v = attr_or_none("_allow_symbolic_bool");
    if (!v.is_valid()) return false;
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// ---------------------------------------------------------------- errors

nb::object Generator::not_found_error(nb::handle what, nb::handle name) {
    // Builds the exception without raising it, as the two functions below do; raise_error throws
    // it. With "range" and "R" the text is "Not found: range 'R'".
    return make_semantic_error("Not found: " + py_str(what) + " '" + py_str(name) + "'");
}
nb::object Generator::unsupported_type_error(nb::handle ctx, nb::handle typ) {
    return make_semantic_error("Unsupported " + py_str(ctx) + " type: " + py_str(typ));
}
nb::object Generator::unsupported_operator_error(nb::handle ctx, nb::handle op) {
    return make_semantic_error("Unsupported operator in " + py_str(ctx) + ": " + py_str(op));
}
void Generator::raise_error(nb::object err) {
    // The indicator has to be set first, because nb::python_error takes the pending Python error
    // over when it is constructed.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------- declarations

void Generator::sync_decls() {
    nb::object decls = dict_get(ast(), "declarations");
    Py_ssize_t n = PyList_Check(decls.ptr()) ? PyList_GET_SIZE(decls.ptr()) : -1;
    // The index is kept while the list is the same object with the same length; nothing else is
    // compared. A size of -1 stands for declarations that are not a list.
    if (decls.ptr() == decl_list_.ptr() && n == decl_size_) return;
    decls_by_name_.clear();
    map_keys_.clear();  // which keyed forms are the user's own names follows the declarations
    if (n > 0) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* d = PyList_GET_ITEM(decls.ptr(), i);
            if (!PyDict_Check(d)) continue;
            PyObject* name = vantel::dict_item(nb::handle(d), "name");
            if (!name || !PyUnicode_Check(name)) continue;
            // Declarations sharing a name are kept in their written order, which is why find_decl
            // returns the first match.
            decls_by_name_[std::string(str_view(name))].push_back(nb::borrow(d));
        }
    }
    // Holding the list keeps its address from being reused by another one, which the pointer
    // comparison above relies on.
    decl_list_ = decls;
    decl_size_ = n;
    // last_decls_ points into the map that was just cleared, so the remembered lookup has to be
    // dropped with it.
    last_decl_name_ = nb::object();
    last_decls_ = nullptr;
}

static bool kind_eq(PyObject* decl, ast::Kind kind) { return ast::kind(nb::handle(decl)) == kind; }

nb::object Generator::find_decl(nb::handle name, const char* kind) {
    // Kind::Unknown passed to the other overload means "any kind".
    if (!kind) return find_decl(name, ast::Kind::Unknown);
    if (!PyUnicode_Check(name.ptr())) return first_declaration(ast(), name, kind);
    // Because Unknown means "any kind" there, an unrecognised kind text must be stopped here;
    // passed on, it would match every declaration of that name.
    ast::Kind k = ast::kind_named(kind);
    // A kind the tree never spells matches no declaration.
    return k == ast::Kind::Unknown ? nb::object(nb::none()) : find_decl(name, k);
}

nb::object Generator::find_decl(nb::handle name, ast::Kind kind) {
    if (!PyUnicode_Check(name.ptr()))
        return first_declaration(ast(), name, kind);
    sync_decls();
    const std::vector<nb::object>* found = nullptr;
    // Repeated lookups with the same str object skip building and hashing a std::string. The name
    // is held, so the pointer test is sound, and a failed lookup is remembered too, as a null
    // last_decls_. An equal text in another object goes through the map.
    if (last_decl_name_.is_valid() && last_decl_name_.ptr() == name.ptr()) {
        found = last_decls_;
    } else {
        auto it = decls_by_name_.find(std::string(str_view(name)));
        found = it == decls_by_name_.end() ? nullptr : &it->second;
        last_decl_name_ = nb::borrow(name);
        last_decls_ = found;
    }
    if (!found) return nb::none();
    for (const nb::object& d : *found)
        if (kind == ast::Kind::Unknown || kind_eq(d.ptr(), kind)) return d;
    return nb::none();
}

// Gives the keyed form of a name, "x" becoming "x__map", and caches it by the address of the name
// object. The returned handle is borrowed from the cache, which a later call may clear, so use it
// before asking for another key or hold a reference.
nb::handle Generator::map_key(nb::handle name) {
    auto it = map_keys_.find(name.ptr());
    if (it != map_keys_.end()) return it->second.second;
    if (map_keys_.size() > 4096) map_keys_.clear();
    nb::object key = owned(PyUnicode_Concat(nb::str(name).ptr(), vantel::interned("__map").ptr()));
    // A name the model declares is the user's own, never the keyed form of
    // another: its lookups take a key no data holds.
    sync_decls();
    if (decls_by_name_.count(std::string(str_view(key))))
        key = owned(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    // The name is held, so its address cannot be reused while it is a key here.
    auto& slot = map_keys_[name.ptr()];
    // Filled in after sync_decls, which empties this cache when the declarations have changed.
    slot = {nb::borrow(name), key};
    return slot.second;
}

// Collects every declaration of the name, in written order, into a new list. Unlike find_decl it
// compares the "type" entry with Python's ==, takes None as "any kind", and needs a name that is
// already a str.
nb::list Generator::find_decls(nb::handle name, nb::handle kind) {
    nb::list out = new_list();
    sync_decls();
    auto it = decls_by_name_.find(std::string(str_view(name)));
    if (it == decls_by_name_.end()) return out;
    for (const nb::object& d : it->second) {
        if (!kind.is_none()) {
            PyObject* t = vantel::dict_item(nb::handle(d.ptr()), "type");
            if (!t) continue;
            int eq = PyObject_RichCompareBool(t, kind.ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            if (!eq) continue;
        }
        out.append(d);
    }
    return out;
}

std::function<nb::object(nb::handle, ast::Kind)> Generator::decl_finder() {
    // Captures `this`, so the returned function must not outlive the generator.
    return [this](nb::handle name, ast::Kind kind) { return find_decl(name, kind); };
}

bool Generator::is_tuple_set_decl(nb::handle decl) const {
    if (!PyDict_Check(decl.ptr())) return false;
    ast::Kind k = ast::kind(decl);
    return k == ast::Kind::SetOfTuples || k == ast::Kind::SetOfTuplesExternal;
}

bool Generator::is_tuple_indexed(nb::handle decl) {
    if (!PyDict_Check(decl.ptr())) return false;
    nb::object dims = dict_get(decl, "dimensions");
    if (!PyList_Check(dims.ptr()) || PyList_GET_SIZE(dims.ptr()) != 1) return false;
    PyObject* d0 = PyList_GET_ITEM(dims.ptr(), 0);
    if (!kind_eq(d0, ast::Kind::NamedSetDimension)) return false;
    nb::object set_name = dict_get(nb::handle(d0), "name");
    // An undeclared set gives None, which is_tuple_set_decl answers with false.
    return is_tuple_set_decl(find_decl(set_name));
}

// ---------------------------------------------------------------- sets and ranges

void Generator::raise_no_data(nb::handle name, nb::handle decl, const char* what, const char* lead) {
    std::string msg = std::string(lead ? lead : "") + "No data provided for the " + what + " '" + py_str(name) +
                      "': it is declared without a value and the data do not give one";
    nb::object line = PyDict_Check(decl.ptr()) ? dict_get(decl, "lineno") : nb::none();
    if (PyLong_Check(line.ptr()) && !PyBool_Check(line.ptr())) {
        long l = PyLong_AsLong(line.ptr());
        // A line number beyond a C long leaves an OverflowError pending; it is cleared and the
        // message goes out without a line.
        if (!(l == -1 && PyErr_Occurred())) raise_semantic_at(msg, l);
        PyErr_Clear();
    }
    raise_semantic(msg);
}

// Looks in the data first, then at the declared value; a plain set kind with neither gives an
// empty list, and anything else gives None. With `shared`, a set of tuples may come back as the
// cached list itself, which the caller must not change.
nb::object Generator::set_values(nb::handle set_name, bool shared) {
    nb::object decl = find_decl(set_name);
    nb::object d = data();
    bool in_data = dict_has(d, set_name);
    // A set declared with "= ..." (or without a value) and absent from the
    // data is an error, never an empty set.
    if (!in_data && PyDict_Check(decl.ptr()) &&
        (kind_eq(decl.ptr(), ast::Kind::TypedSetExternal) || kind_eq(decl.ptr(), ast::Kind::SetOfTuplesExternal)))
        raise_no_data(set_name, decl, "set");
    if (is_tuple_set_decl(decl)) {
        // Converted once while its source stands; each caller gets its own list.
        Py_ssize_t size = -1;
        nb::object source = set_source(set_name, size);
        SetCache& c = set_cache_[py_str(set_name)];
        if (c.tuples.is_valid() && c.tuples_source.ptr() == source.ptr() && c.tuples_size == size)
            return shared ? c.tuples : owned(PyList_GetSlice(c.tuples.ptr(), 0, PyList_GET_SIZE(c.tuples.ptr())));
        nb::object tuples = get_tuple_set(set_name, ast(), d);
        if (PyList_Check(tuples.ptr())) {
            // With an unknown count a later change could not be noticed, so the tuples are handed
            // out uncached.
            if (size >= 0) {
                // The cache keeps its own copy, so a caller changing the returned list does not
                // alter what later callers get.
                c.tuples = owned(PyList_GetSlice(tuples.ptr(), 0, PyList_GET_SIZE(tuples.ptr())));
                c.tuples_source = source;
                c.tuples_size = size;
                if (shared) return c.tuples;
            }
            return tuples;
        }
        raise_semantic("The data of the set of tuples '" + py_str(set_name) + "' is not a list of tuples: " +
                       py_repr(tuples));
    }
    if (in_data) {
        // A data entry from which no elements can be read falls through to the declaration.
        nb::object v = set_elements(dict_get(d, set_name));
        if (!v.is_none()) return converted_items(v);
    }
    if (PyDict_Check(decl.ptr())) {
        nb::object v = dict_get(decl, "value");
        if (!v.is_none()) {
            nb::object els = set_elements(v);
            if (!els.is_none()) return converted_items(els);
        }
        ast::Kind k = ast::kind(decl);
        if (k == ast::Kind::TypedSet || k == ast::Kind::SetDeclaration || k == ast::Kind::Set)
            return new_list();
    }
    return nb::none();
}

// What a set's elements are read from (its data entry, else its declaration)
// and their count (-1: unknown): a cache of the set holds while both stay.
nb::object Generator::set_source(nb::handle set_name, Py_ssize_t& size) {
    nb::object src = dict_get(data(), set_name);
    nb::object source = src.is_none() ? find_decl(set_name) : src;
    size = -1;
    if (PyList_Check(source.ptr()) || PyTuple_Check(source.ptr()) || PyDict_Check(source.ptr())) {
        // For a dict the elements inside it are counted, not its keys, so that a set growing in
        // place changes the size and makes the cached results stale.
        nb::object inner = PyDict_Check(source.ptr()) ? set_elements(source) : nb::borrow(source);
        size = inner.is_none() ? -1 : PyObject_Length(inner.ptr());
        // An object without a length leaves an error pending; the count simply stays unknown.
        if (size < 0) PyErr_Clear();
    }
    return source;
}

nb::object Generator::set_positions(nb::handle set_name) {
    // Cached per set; valid while the set's source object and its size stay.
    Py_ssize_t source_size = -1;
    nb::object source = set_source(set_name, source_size);
    std::string key = py_str(set_name);
    SetCache& c = set_cache_[key];
    if (c.positions.is_valid() && c.source.ptr() == source.ptr() && c.size == source_size) return c.positions;
    nb::object values = set_values(set_name);
    // None means no such set is known; callers test for it and treat it differently from an empty
    // set.
    if (values.is_none()) return values;
    // Held as a tuple: an element's hash may change the list it came from.
    nb::object held = owned(PyList_AsTuple(values.ptr()));
    Py_ssize_t size = PyTuple_GET_SIZE(held.ptr());
    nb::dict pos = new_dict();
    for (Py_ssize_t i = 0; i < size; ++i) {
        nb::handle e = PyTuple_GET_ITEM(held.ptr(), i);
        // An element that cannot be hashed gets no entry but still uses up its place: if the
        // second of three is skipped, the others stay at 0 and 2.
        if (PyObject_Hash(e.ptr()) == -1) {
            PyErr_Clear();
            continue;
        }
        // The first of equal elements wins and later ones keep their gap: 5, 7, 5, 9 gives 5 at 0,
        // 7 at 1 and 9 at 3.
        if (!dict_has(pos, e)) pos[e] = nb::int_(i);
    }
    // Stored after the loop, so an exception on the way leaves the earlier entry intact. These
    // fields are separate from tuples_source and tuples_size, which set_values keeps in the same
    // record.
    c.source = source;
    c.size = source_size;
    c.positions = pos;
    return pos;
}

std::optional<std::pair<long long, long long>> Generator::range_of(nb::handle name) {
    BoundScope scope{ast(), data(), nb::handle(), true, decl_finder()};
    return named_range_bounds(name, scope);
}

// `env` carries the loop bindings the expression may read; a null handle means there are none.
nb::object Generator::eval_bound(nb::handle expr, nb::handle env) {
    BoundScope scope{ast(), data(), env, true, decl_finder()};
    return eval_range_bound(expr, scope);
}

long long Generator::eval_bound_int(nb::handle expr, nb::handle env) {
    BoundScope scope{ast(), data(), env, true, decl_finder()};
    return eval_range_bound_int(expr, scope);
}

// Three outcomes: no value when the dimension cannot be judged, an empty string when the index
// lies inside, and otherwise a text saying what it is not in. For 1..5, index 3 gives "" and 7
// gives "7 not in [1..5]".
std::optional<std::string> Generator::outside_dimension(nb::handle dim, nb::handle idx) {
    std::optional<std::pair<long long, long long>> rng;
    nb::object set_name;
    ast::Kind k = ast::kind(dim);
    if (k == ast::Kind::RangeIndex) {
        rng = std::make_pair(eval_bound_int(dim["start"], nb::handle()), eval_bound_int(dim["end"], nb::handle()));
    } else if (k == ast::Kind::NamedRangeDimension || k == ast::Kind::NamedSetDimension) {
        nb::object n = dict_get(dim, "name");
        if (k == ast::Kind::NamedRangeDimension) rng = range_of(n);
        // A name that turns out not to be a range is tried as a set.
        if (!rng) set_name = n;
    } else {
        return std::nullopt;
    }
    nb::object v = normalize_index(idx);
    // True and False are checked, and shown in the message, as 1 and 0.
    if (PyBool_Check(v.ptr())) v = nb::int_(v.ptr() == Py_True ? 1 : 0);
    if (rng) {
        if (PyLong_Check(v.ptr())) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            if (x == -1 && PyErr_Occurred()) throw nb::python_error();
            // Both ends are inclusive. An int too large for long long sets `overflow` without
            // raising, and so is reported as outside the range.
            if (!overflow && x >= rng->first && x <= rng->second) return std::string();
        }
        return py_str(v) + " not in [" + int_text(rng->first) + ".." + int_text(rng->second) + "]";
    }
    nb::object pos = set_positions(set_name);
    if (pos.is_none()) return std::nullopt;
    // Lists become tuples first, since a list cannot be looked up in a dict.
    if (dict_has(pos, to_tuple_recursive(v))) return std::string();
    return py_str(v) + " not in " + py_str(set_name);
}

std::optional<Py_ssize_t> Generator::list_position(nb::handle decl, Py_ssize_t p, nb::handle idx) {
    nb::object dims = PyDict_Check(decl.ptr()) ? dict_get(decl, "dimensions") : nb::none();
    // Lists count from 1 unless the dimension says otherwise, and this also holds when `p` is past
    // the declared dimensions or a named range is not found.
    long long start = 1;
    if (PyList_Check(dims.ptr()) && p < PyList_GET_SIZE(dims.ptr())) {
        nb::handle dim = PyList_GET_ITEM(dims.ptr(), p);
        ast::Kind k = ast::kind(dim);
        if (k != ast::Kind::Unknown) {
            if (k == ast::Kind::NamedSetDimension) {
                // A set dimension: the element's position in the set.
                nb::object pos = set_positions(dict_get(dim, "name"));
                // An unknown set falls through to the integer rule below with start 1, while an
                // element missing from a known set has no position.
                if (!pos.is_none()) {
                    nb::object key = to_tuple_recursive(idx);
                    nb::object at = dict_get(pos, key);
                    if (at.is_none()) return std::nullopt;
                    return static_cast<Py_ssize_t>(column_int(at));
                }
            } else if (k == ast::Kind::RangeIndex) {
                nb::object st = dim["start"];
                // A literal start is read straight from the tree, which spares an evaluation on
                // each lookup.
                PyObject* lit = kind_eq(st.ptr(), ast::Kind::Number) ? vantel::dict_item(nb::handle(st.ptr()), "value") : nullptr;
                if (lit && PyLong_CheckExact(lit)) {
                    start = PyLong_AsLongLong(lit);
                    if (start == -1 && PyErr_Occurred()) throw nb::python_error();
                } else {
                    start = eval_bound_int(st, nb::handle());
                }
            } else if (k == ast::Kind::NamedRangeDimension) {
                if (auto r = range_of(dict_get(dim, "name"))) start = r->first;
            }
        }
    }
    nb::object i = normalize_index(idx);
    if (!PyLong_Check(i.ptr())) return std::nullopt;
    long long v = PyLong_AsLongLong(i.ptr());
    // An index too large for long long has no position and is no error, unlike a literal start of
    // that size, which throws above.
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    // Never read from the end of a list, nor at a position that wrapped around.
    auto at = range_position(v, start, PY_SSIZE_T_MAX);
    if (!at) return std::nullopt;
    return static_cast<Py_ssize_t>(*at);
}

}  // namespace vantel::tarnwick
