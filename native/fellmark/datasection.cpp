// The data section of the program: tuple types, sets of tuples, typed sets,
// tuple arrays and the model's parameters, each written once as a literal
// keyed the way the expressions read it. Strategies are tried in a fixed
// order over three walks of the data; the checks refuse data that do not fit
// their declaration.
//
// This file runs the steps in order and writes the declarations' own data;
// the parameters' strategies live in datasection_params.cpp, the literal
// forms in datasection_literals.cpp (datasection.hpp lists them).
#include <algorithm>
#include <climits>
#include <functional>
#include <optional>
#include <vector>

#include "fellmark/datasection.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/rangebound.hpp"
#include "support/setelems.hpp"
#include "support/tuples.hpp"

namespace vantel::fellmark::datasection {

// A missing or non-list "dimensions" entry gives a fresh empty list, so callers can take the
// length and index without a test of their own. Zero dimensions then means a scalar.
nb::list dims_of(nb::handle decl) {
    nb::object d = dict_get(decl, "dimensions");
    if (PyList_Check(d.ptr())) return nb::borrow<nb::list>(d);
    return new_list();
}

// Turns sequences into tuples at every depth so that the result can serve as a dictionary key: [1,
// [2, 3]] becomes (1, (2, 3)), where a list left inside would make the tuple unhashable. Anything
// that is not a sequence comes back unchanged.
nb::object to_key(nb::handle x) {
    NestingGuard depth("A data value");
    if (!is_seq(x)) return nb::borrow(x);
    nb::list items = new_list();
    for (nb::handle i : x) items.append(to_key(i));
    return owned(PyList_AsTuple(items.ptr()));
}

// A key as one level of tuple: a list or tuple key gives the tuple of its
// items; a key of one dimension is its bare element.
nb::object flat_key(nb::handle k, Py_ssize_t ndims) {
    if (is_seq(k)) {
        nb::object t = owned(PySequence_Tuple(k.ptr()));
        // With one dimension, ["a"] gives "a", but ["a", "b"] stays the pair ("a", "b"): one
        // element that is itself a tuple.
        if (ndims == 1 && PyTuple_GET_SIZE(t.ptr()) == 1) return nb::borrow(PyTuple_GET_ITEM(t.ptr(), 0));
        return t;
    }
    if (ndims == 1) return nb::borrow(k);
    return nb::make_tuple(k);
}

Py_ssize_t length(nb::handle v) {
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) {
        // A failed length call leaves a Python error set; it is cleared so that the semantic error
        // raised next is the only one pending.
        PyErr_Clear();
        raise_semantic("Expected a list of values, got " + py_repr(v));
    }
    return n;
}

// KeyboardInterrupt and SystemExit derive from BaseException, not Exception, so they do not match
// here and a caller that swallows ordinary errors still passes them on.
bool matches_ordinary_error(nb::python_error& e) { return e.matches(PyExc_Exception); }

// When "declarations" is not a list, decls keeps its empty default and the loops over it do
// nothing.
DataSection::DataSection(Gurobi& gen) : g(gen), data(gen.data) {
    nb::object ds = dict_get(g.ast, "declarations");
    if (PyList_Check(ds.ptr())) decls = nb::borrow<nb::list>(ds);
}

// Builds the scope in which a bound expression is evaluated, with d as the data it reads. The
// shape check passes the raw data, because working is still empty at that step; dim_bounds passes
// working. The lambda captures this, so a scope must not outlive the DataSection.
BoundScope DataSection::scope_in(nb::handle d) {
    return BoundScope{g.ast, d, nb::handle(), true,
                      [this](nb::handle name, ast::Kind kind) { return g.find_decl(name, {kind}); }};
}

// Ends of a range dimension: its own start and end, else those of the
// named range (inline, or external with a range_data entry in the
// working data); nullopt when neither can be read.
std::optional<std::pair<long long, long long>> DataSection::dim_bounds(nb::handle dim) {
    nb::object s = dict_get(dim, "start"), e = dict_get(dim, "end");
    // Both ends must be expression nodes; if only one is, the dimension is looked up by its name
    // instead.
    if (PyDict_Check(s.ptr()) && PyDict_Check(e.ptr())) {
        // The start is evaluated in a statement of its own because C++ leaves the order of
        // function arguments open; this way an error in the start is met before one in the end.
        long long a = bound(s, working);
        return std::make_pair(a, bound(e, working));
    }
    nb::object name = dict_get(dim, "name");
    if (name.is_none()) return std::nullopt;
    if (!g.find_decl(name, {Kind::RangeDeclarationExternal}).is_none() &&
        ast::kind(dict_get(working, name)) != Kind::RangeData)
        return std::nullopt;
    return named_range_bounds(name, scope_in(working));
}

// For callers that cannot go on without bounds: an empty result from dim_bounds becomes a semantic
// error naming the range, while an error raised during evaluation passes through unchanged.
std::pair<long long, long long> DataSection::range_bounds(nb::handle dim) {
    auto r = dim_bounds(dim);
    if (!r) raise_semantic("Named range '" + str_of(dict_get(dim, "name")) + "' has no bounds.");
    return *r;
}

// Gives the elements as hashable keys in iteration order, duplicates kept. None gives an empty
// list, a dictionary with "elements" is unwrapped first, and another dictionary contributes its
// keys. The type check also refuses a plain string, which would otherwise be split into
// characters.
nb::list DataSection::normalize_set(nb::handle obj) {
    nb::list out = new_list();
    if (obj.is_none()) return out;
    nb::object src = nb::borrow(obj);
    if (PyDict_Check(obj.ptr()) && dict_has(obj, interned("elements"))) src = dict_get(obj, "elements");
    if (!PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr()) && !PyDict_Check(src.ptr()) &&
        !PyAnySet_Check(src.ptr()))
        raise_semantic("The data of a set must be a list of elements, got " + py_repr(src));
    for (nb::handle e : src) out.append(to_key(e));
    return out;
}

void DataSection::write(nb::handle name, const std::string& literal) {
    g.line(g.pyname(name) + " = " + literal);
}

void DataSection::record(nb::handle name, bool also_emitted) {
    g.dict_params.attr("add")(name);
    if (also_emitted) emitted.add(name);
}

void DataSection::info(const char* fmt, nb::handle name, size_t n) {
    module_logger.info([&] {
        // "%s" (the name) stands before "%d" (the count) in every message.
        std::string f(fmt);
        // The count goes in first: with the name already in place, a name containing "%d" would be
        // hit instead of the placeholder. Each message must hold both placeholders, since replace
        // throws when find comes back with no position.
        f.replace(f.find("%d"), 2, int_text(static_cast<long long>(n)));
        f.replace(f.find("%s"), 2, str_of(name));
        return f;
    });
}

// ---- step 2
void DataSection::wrap_tuple_sets() {
    // A bare list of tuples becomes {"elements": list} in data itself. Entries that are not lists
    // are left alone, so an already wrapped set is not wrapped twice.
    for (nb::handle d : decls) {
        Kind k = ast::kind(d);
        if (k != Kind::SetOfTuples && k != Kind::SetOfTuplesExternal) continue;
        nb::object name = node_req(d, "name");
        nb::object v = dict_get(data, name);
        if (!PyList_Check(v.ptr())) continue;
        nb::dict wrapped = new_dict();
        wrapped["elements"] = v;
        data[name] = wrapped;
    }
}

// ---- shape check (pre-pass and the end of the second walk)
void DataSection::check_shape(nb::handle value, nb::handle dims, nb::handle d, const std::string& name, long dim) {
    NestingGuard depth("A data value");
    Py_ssize_t nd = PyList_Check(dims.ptr()) ? PyList_GET_SIZE(dims.ptr()) : 0;
    // With no dimensions left, whatever stands here is accepted; the type of the value is not
    // tested.
    if (nd == 0) {
        module_logger.debug([&] { return "shape " + name + ": reached scalar at dim " + int_text(dim); });
        return;
    }
    nb::handle node = PyList_GET_ITEM(dims.ptr(), 0);
    Kind dk = ast::kind(node);
    nb::object dname = dict_get(node, "name");
    // Stays empty when no length can be told, as for a range that is not declared inline or a set
    // without an entry in the data. The check then ends at this level and does not descend into
    // the later dimensions.
    std::optional<long long> expected;
    if (dk == Kind::NamedRangeDimension) {
        nb::object rd = g.find_decl(dname, {Kind::RangeDeclarationInline});
        if (!rd.is_none()) {
            long long a = bound(node_req(rd, "start"), d);
            expected = saturated_range_count(a, bound(node_req(rd, "end"), d));
        }
    } else if (dk == Kind::NamedSetDimension) {
        nb::object set = dict_get(d, dname);
        // A wrapped set counts its "elements", another value its own length; counting the wrapper
        // itself would give its number of keys.
        if (!set.is_none()) {
            if (PyDict_Check(set.ptr()) && dict_has(set, interned("elements")))
                expected = length(dict_get(set, "elements"));
            else
                expected = length(set);
        }
    }
    module_logger.debug([&] {
        return "shape " + name + ": dim " + int_text(dim + 1) +
               " expected_len=" + (expected ? int_text(*expected) : std::string("None")) +
               " actual=" + (is_seq(value) ? int_text(length(value)) : std::string("scalar")) +
               " dim_type=" + ast::field_text(node, "type") + " dim_name=" + str_of(dname);
    });
    // keyed data (a row `#[1: 3]#`) is checked by its keys where it is read
    if (!expected || PyDict_Check(value.ptr())) return;
    if (!is_seq(value))
        raise_semantic("Parameter '" + name + "' expected a " + int_text(nd) + "D array, got scalar at dimension " +
                       int_text(dim + 1) + ".");
    Py_ssize_t n = length(value);
    if (n != *expected)
        raise_semantic("Parameter '" + name + "' data length " + int_text(n) + " does not match declared dimension '" +
                       str_of(dname) + "' of length " + int_text(*expected) + " at dimension " +
                       int_text(dim + 1) + ".");
    if (nd > 1) {
        nb::list rest = nb::borrow<nb::list>(owned(PyList_GetSlice(dims.ptr(), 1, nd)));
        for (nb::handle sub : value) check_shape(sub, rest, d, name, dim + 1);
    }
}

// ---- step 3
void DataSection::pre_pass() {
    // Handles parameters with dimensions only. A flat list of alternating names and numbers is
    // rewritten as a dictionary in data; any other sequence goes to check_shape, and scalars or
    // keyed data pass through untouched.
    for (nb::handle d : decls) {
        if (!ast::is_parameter_declaration(ast::kind(d))) continue;
        nb::list dims = dims_of(d);
        if (nb::len(dims) == 0) continue;
        nb::object name = node_req(d, "name");
        nb::object v = dict_get(data, name);
        // A candidate needs at least one whole pair. ["a", 1, "b", 2.5] becomes {"a": 1, "b":
        // 2.5}, while ["a", 1, "b"] has an odd length and stays a list for the shape check. A
        // single pair of another type also stops the conversion.
        bool flat = PyList_Check(v.ptr()) && PyList_GET_SIZE(v.ptr()) >= 2 && PyList_GET_SIZE(v.ptr()) % 2 == 0;
        if (flat) {
            for (Py_ssize_t i = 0; flat && i < PyList_GET_SIZE(v.ptr()); i += 2) {
                PyObject* k = PyList_GET_ITEM(v.ptr(), i);
                PyObject* x = PyList_GET_ITEM(v.ptr(), i + 1);
                flat = PyUnicode_Check(k) && (PyLong_Check(x) || PyFloat_Check(x));
            }
        }
        if (flat) {
            nb::dict conv = new_dict();
            // The items held: a key's hash may run code that changes the list.
            nb::object items = owned(PyList_AsTuple(v.ptr()));
            // When a name occurs twice, the later pair replaces the value of the earlier one.
            for (Py_ssize_t i = 0; i + 1 < PyTuple_GET_SIZE(items.ptr()); i += 2)
                conv[nb::handle(PyTuple_GET_ITEM(items.ptr(), i))] = nb::handle(PyTuple_GET_ITEM(items.ptr(), i + 1));
            data[name] = conv;
            continue;
        }
        if (is_seq(v)) check_shape(v, dims, data, str_of(name), 0);
    }
}

// ---- steps 5 and 11
nb::dict DataSection::keyed_items(nb::handle value, nb::handle index_values) {
    // Brings an array to one form, key to item. Keyed data keep their own keys; a list takes
    // index_values as keys when the lengths agree, and otherwise its positions from 1, so [x, y]
    // becomes {1: x, 2: y}.
    nb::dict out = new_dict();
    if (PyDict_Check(value.ptr())) {
        nb::list keys = nb::borrow<nb::list>(owned(PyDict_Keys(value.ptr())));
        // Sorting makes the written order independent of the order in the data. Keys that Python
        // cannot compare, such as a number and a string, end in the semantic error below.
        if (PyList_Sort(keys.ptr()) < 0) {
            PyErr_Clear();
            raise_semantic("The keys of an array cannot be ordered: " + py_repr(keys));
        }
        for (nb::handle k : keys) out[k] = dict_get(value, k);
        return out;
    }
    if (!is_seq(value)) raise_semantic("An array must be given as a list or keyed data, got " + py_repr(value));
    Py_ssize_t n = length(value);
    if (PyList_Check(index_values.ptr()) && PyList_GET_SIZE(index_values.ptr()) == n) {
        Py_ssize_t i = 0;
        for (nb::handle item : value) {
            // Index values may be lists, which cannot be dictionary keys, hence the conversion to
            // tuples.
            nb::object key = to_key(PyList_GET_ITEM(index_values.ptr(), i++));
            out[key] = item;
        }
        return out;
    }
    long long i = 1;
    for (nb::handle item : value) out[nb::int_(i++)] = item;
    return out;
}

// The index values of a one-dimensional array of n items: the set's
// elements, or the values of a range of n values (its positions would
// misplace a range not from 1).
nb::object DataSection::index_values_of(nb::handle dim, Py_ssize_t n) {
    Kind dk = ast::kind(dim);
    if (dk == Kind::NamedSetDimension) return elements_of(dict_get(dim, "name"));
    if (dk == Kind::NamedRangeDimension || dk == Kind::RangeIndex) {
        std::optional<std::pair<long long, long long>> r;
        try {
            r = dim_bounds(dim);
        } catch (nb::python_error& e) {
            // A range whose bounds cannot be evaluated is not an error here: the result is None,
            // and keyed_items falls back to positions.
            if (!matches_ordinary_error(e)) throw;
        }
        // The count must equal n before the values are used. Three items over a range of three
        // values from 0 are keyed 0, 1, 2, where positions would give 1, 2, 3.
        if (r && saturated_range_count(r->first, r->second) == n) return int_range(r->first, r->second);
    }
    return nb::none();
}

// The elements of a set as the data give them, else as the model writes them (None: neither does). A list
// of the data over a set the model writes out is keyed by those elements, not by its positions.
nb::object DataSection::elements_of(nb::handle set_name) {
    nb::object decl = g.find_decl(set_name, {Kind::SetOfTuples, Kind::SetOfTuplesExternal, Kind::TypedSet,
                                             Kind::TypedSetExternal, Kind::SetDeclaration});
    Kind k = decl.is_none() ? Kind::Unknown : ast::kind(decl);
    nb::object els;
    if (k == Kind::SetOfTuples || k == Kind::SetOfTuplesExternal) els = get_tuple_set(set_name, g.ast, data);
    else if (dict_has(data, set_name)) els = dict_get(data, set_name);
    else if (!decl.is_none()) els = dict_get(decl, "value");
    // els is never assigned when the set is neither declared nor in the data, so validity is
    // tested before None.
    if (!els.is_valid() || els.is_none()) return nb::none();
    return set_elements(els);
}

// The items of one set of an array of sets, as a list.
nb::object DataSection::set_items(nb::handle el) {
    // Always builds a new list: None gives an empty one, and a dictionary with "elements" is
    // unwrapped before its items are copied.
    nb::list items = new_list();
    if (!el.is_none()) {
        nb::object src = PyDict_Check(el.ptr()) && dict_has(el, interned("elements")) ? dict_get(el, "elements")
                                                                                    : nb::borrow(el);
        for (nb::handle it : src) items.append(it);
    }
    return items;
}

// The sets of an array of sets over several dimensions, each under the key of every dimension (a list is
// keyed by its dimension's values; keyed data by its keys, or by keys of every dimension at once).
void DataSection::flatten_sets(nb::handle name, nb::handle value, nb::handle dims, size_t level,
                               const nb::list& prefix, nb::dict& out) {
    NestingGuard depth("A data value");
    // level counts the dimensions already passed and prefix holds one key for each of them. Over
    // sets (a, b) and (x, y), the nested list [[s1, s2], [s3, s4]] puts s3 under ("b", "x").
    const size_t nd = nb::len(dims);
    if (level == nd) {
        out[nb::tuple(prefix)] = set_items(value);
        return;
    }
    if (!PyDict_Check(value.ptr()) && !is_seq(value))
        raise_semantic("The data of the array of sets '" + str_of(name) + "' hold " + py_repr(value) +
                       " where a list or keyed data over its dimension " + int_text(static_cast<long long>(level + 1)) +
                       " stand");
    if (level == 0 && PyDict_Check(value.ptr())) {
        // Keys of every dimension at once are recognised only at the top, and only if each key is
        // a tuple of nd items. One other key sends the whole dictionary down the nested path; an
        // empty dictionary takes that path too and adds nothing.
        bool whole = nb::len(value) > 0;
        for (auto [k, v] : nb::borrow<nb::dict>(value))
            whole = whole && PyTuple_Check(k.ptr()) && static_cast<size_t>(PyTuple_GET_SIZE(k.ptr())) == nd;
        if (whole) {
            for (auto [k, v] : nb::borrow<nb::dict>(value)) out[k] = set_items(v);
            return;
        }
    }
    nb::object index_values = is_seq(value) ? index_values_of(dims[level], length(value)) : nb::object(nb::none());
    for (auto [k, v] : keyed_items(value, index_values)) {
        // Each branch gets its own copy of the prefix; appending to the shared list would carry
        // one sibling's key into the next.
        nb::list more = nb::borrow<nb::list>(owned(PySequence_List(prefix.ptr())));
        more.append(k);
        flatten_sets(name, v, dims, level + 1, more, out);
    }
}

// Writes two lines: the elements as a list, and a dictionary from element to zero-based position,
// so elements a and b get 0 and 1. For a repeated element the last position stands. No elements
// still give an empty list and an empty index.
void DataSection::typed_set_lines(nb::handle name, nb::handle elements) {
    std::string n = g.pyname(name);
    std::string line = n + " = [";
    bool first = true;
    if (!elements.is_none())
        for (nb::handle e : elements) {
            if (!first) line += ", ";
            first = false;
            append_py_literal(line, e);
        }
    g.line(line + "]");
    g.line(n + "_index = {v:i for i,v in enumerate(" + n + ")}");
}

// Runs twice within run. Tuple types must be known before a tuple array that uses them can be
// written, and a value that is missing or not yet readable is skipped or keyed by position rather
// than refused.
void DataSection::decl_pass() {
    for (nb::handle d : decls) {
        Kind k = ast::kind(d);
        if (k == Kind::TupleType) {
            if (g.tuple_types.is_none()) g.tuple_types = new_dict();
            nb::object fields = node_req(d, "fields");
            g.tuple_types[node_req(d, "name")] = fields;
        } else if (k == Kind::SetOfTuples || k == Kind::SetOfTuplesExternal) {
            nb::object name = node_req(d, "name");
            nb::object els = get_tuple_set(name, g.ast, data);
            // A tuple set without elements writes no line at all, unlike a typed set, which is
            // written empty.
            if (!truthy(els)) continue;
            write(name, py_literal(els));
        } else if (k == Kind::SetOfTuplesArrayExternal) {
            nb::object name = node_req(d, "name");
            nb::list dims = dims_of(d);
            nb::object value = dict_get(data, name);
            if (value.is_none()) continue;
            if (nb::len(dims) > 1) {
                // Over several dimensions, in whatever form the data give it (nested lists, keyed rows, keys of
                // every dimension): one key of every dimension for each set, read as keyed data is.
                nb::dict flat = new_dict();
                nb::list prefix = new_list();
                flatten_sets(name, value, dims, 0, prefix, flat);
                write(name, py_literal(flat));
                // Within this pass only arrays of sets over several dimensions are entered in
                // dict_params and emitted; the other forms are just written.
                record(name, true);
                continue;
            }
            nb::object index_values = nb::none();
            if (nb::len(dims) == 1 && is_seq(value)) index_values = index_values_of(dims[0], length(value));
            nb::dict keyed = keyed_items(value, index_values);
            nb::dict out = new_dict();
            for (auto [key, el] : keyed) out[key] = set_items(el);
            write(name, py_literal(out));
        } else if (k == Kind::TypedSet || k == Kind::TypedSetExternal) {
            nb::object name = node_req(d, "name");
            nb::object els = dict_get(d, "value");
            // The model's own elements win; the data are consulted only when those are absent or
            // empty.
            if ((els.is_none() || !truthy(els)) && dict_has(data, name)) els = dict_get(data, name);
            nb::object unwrapped = set_elements(els);
            typed_set_lines(name, unwrapped.is_none() ? nb::object(new_list()) : unwrapped);
        } else if (k == Kind::TupleArray || k == Kind::TupleArrayExternal) {
            nb::object name = node_req(d, "name");
            nb::object ttype = node_req(d, "tuple_type");
            nb::object iset = node_req(d, "index_set");
            nb::object value = dict_get(data, name);
            if (value.is_none() || g.tuple_types.is_none() || !dict_has(g.tuple_types, ttype)) continue;
            nb::list fields = new_list();
            for (nb::handle f : dict_get(g.tuple_types, ttype)) fields.append(node_req(f, "name"));
            nb::list dims = dims_of(d);
            // Makes a field-to-value dictionary of one row. Keyed rows keep only declared fields;
            // sequences are matched by position, so with fields id and cost, [7] gives id alone
            // and [7, 2, 9] drops the 9. Inside this branch the lambda hides the method of the
            // same name.
            auto record = [&](nb::handle row) {
                nb::dict rec = new_dict();
                if (PyDict_Check(row.ptr())) {
                    for (nb::handle f : fields)
                        if (dict_has(row, f)) rec[f] = dict_get(row, f);
                } else if (is_seq(row)) {
                    Py_ssize_t n = length(row), i = 0;
                    for (nb::handle f : fields) {
                        if (i >= n) break;
                        rec[f] = nb::borrow(row)[nb::int_(i++)];
                    }
                } else {
                    raise_semantic("A record of tuple array '" + str_of(name) + "' must be a tuple, got " + py_repr(row));
                }
                return rec;
            };
            // Keyed by each dimension's values (a range from 0 is keyed 0, 1, ...), nested as the program
            // reads it: info[i][j].
            const size_t nd = std::max<size_t>(nb::len(dims), 1);
            // A std::function because the lambda calls itself. It descends one dimension per level
            // and builds a record at level nd. An array without dimensions still has one level,
            // keyed by the elements of its index set.
            std::function<nb::object(nb::handle, size_t)> nest = [&](nb::handle v, size_t level) -> nb::object {
                NestingGuard depth("A data value");
                if (level == nd) return record(v);
                nb::object index_values = nb::none();
                if (is_seq(v))
                    index_values = level < nb::len(dims) ? index_values_of(dims[level], length(v))
                                                         : elements_of(iset);
                nb::dict out = new_dict();
                for (auto [key, el] : keyed_items(v, index_values)) out[key] = nest(el, level + 1);
                return out;
            };
            nb::object records = nest(value, 0);
            write(name, py_literal(records));
        }
    }
}

// ---- step 6
void DataSection::working_copies() {
    // working is a shallow copy of data plus the model's inline values, and pref is working with
    // keyed forms put in place. Additions to either leave data as it was.
    working = nb::borrow<nb::dict>(owned(PyDict_Copy(data.ptr())));
    for (nb::handle d : decls) {
        Kind k = ast::kind(d);
        bool add = k == Kind::TypedSet || k == Kind::TypedSetExternal || k == Kind::ParameterInline ||
                   k == Kind::ParameterInlineIndexed;
        if (!add) continue;
        nb::object name = node_req(d, "name");
        nb::object v = dict_get(d, "value");
        // An entry from the data takes precedence over the value written in the model.
        if (!dict_has(working, name) && !v.is_none()) working[name] = v;
    }
    pref = nb::borrow<nb::dict>(owned(PyDict_Copy(working.ptr())));
    nb::list keys = nb::borrow<nb::list>(owned(PyDict_Keys(working.ptr())));
    for (nb::handle k : keys) {
        if (!PyUnicode_Check(k.ptr())) continue;
        // An entry "cost__map" replaces "cost" in pref only; working keeps both as they were. The
        // length test leaves out a bare "__map", which would yield an empty name.
        std::string_view s = str_view(k);
        // a name the model declares is the user's own, never a keyed form
        if (s.size() > 5 && s.substr(s.size() - 5) == "__map" && g.find_decl(k).is_none())
            pref[new_str(s.substr(0, s.size() - 5))] = dict_get(working, k);
    }
}

// Starts from a new dictionary, so a second call replaces the map instead of adding to it. If a
// name is declared twice, the later declaration is kept.
void DataSection::build_param_map() {
    param_map = new_dict();
    for (nb::handle d : decls)
        if (ast::is_parameter_declaration(ast::kind(d))) param_map[node_req(d, "name")] = d;
}

// ---- step 8
void DataSection::keyed_array_check() {
    // Reads pref, so a keyed form taken from a "__map" entry is checked as well; it therefore
    // needs working_copies and build_param_map to have run. {"a": 2.0} passes, {"a": [2.0]} is
    // refused, and plain lists are not looked at here.
    for (auto [name, decl] : param_map) {
        nb::list dims = dims_of(decl);
        if (nb::len(dims) != 1) continue;
        Kind dk = ast::kind(dims[0]);
        if (dk != Kind::NamedSetDimension && dk != Kind::NamedRangeDimension) continue;
        nb::object v = dict_get(pref, name);
        if (!PyDict_Check(v.ptr())) continue;
        for (auto [key, x] : nb::borrow<nb::dict>(v)) {
            if (!(is_seq(x) || PyDict_Check(x.ptr()))) continue;
            nb::object dn = dict_get(dims[0], "name");
            raise_semantic("Parameter '" + str_of(name) + "' declared as 1-D over '" +
                           (dn.is_none() ? std::string() : str_of(dn)) +
                           "' expects scalar values per key, but data provides an array for key " + py_literal(key) +
                           ". Use scalar values (e.g., 2.0), not [2.0].");
        }
    }
}

void DataSection::run() {
    module_logger.debug([] { return std::string("Entering _generate_data_declarations"); });
    // The order matters: tuple sets are wrapped and flat lists converted in data before
    // working_copies copies it, and the walks come after the copies and the parameter map are
    // filled.
    wrap_tuple_sets();
    pre_pass();
    // Must precede decl_pass, which adds names to this set.
    g.dict_params = new_set();
    decl_pass();
    working_copies();
    g.line("# Data from .dat file");
    build_param_map();
    keyed_array_check();
    first_walk();
    second_walk();
    // In the first pass working was still empty, so a range with its bounds in the data could not
    // give its values and lists were keyed from 1. Now working is filled, and the new assignments
    // replace the earlier ones when the program runs. Tuple arrays declared ahead of their type
    // are also written now.
    decl_pass();
    build_param_map();
    third_walk();
}

}  // namespace vantel::fellmark::datasection

namespace vantel::fellmark {

using datasection::DataSection;

// A new DataSection for each call, so its working copies and its emitted set do not carry over.
void Gurobi::data_section() { DataSection(*this).run(); }

// With by_name the argument is a range's name, otherwise a dimension node. False means no bounds
// were found and leaves start and end untouched; errors raised while evaluating a bound still
// propagate.
bool Gurobi::range_bounds(nb::handle dim_or_name, long long& start, long long& end, bool by_name) {
    DataSection ds(*this);
    // dim_bounds reads working, which is empty in a new DataSection. Only the data are supplied
    // here, without the inline values that working_copies would add.
    ds.working = data;
    nb::object dim;
    if (by_name) {
        nb::dict d = new_dict();
        // A bare name is wrapped as a node with no start or end, which leads dim_bounds to its
        // lookup by name.
        d["name"] = dim_or_name;
        dim = d;
    } else {
        dim = nb::borrow(dim_or_name);
    }
    auto r = ds.dim_bounds(dim);
    if (!r) return false;
    start = r->first;
    end = r->second;
    return true;
}

}  // namespace vantel::fellmark
