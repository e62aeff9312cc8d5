// The data pass of build_problem: data checked against the declarations,
// rewritten into the keyed forms the lookups read, and written as the data
// section of the program. Range ends go through the one range-bound
// evaluator; names enter the program only when they are safe and free.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/rangebound.hpp"
#include "support/setelems.hpp"
#include "support/tuples.hpp"
#include "tarnwick/program/build.hpp"

namespace vantel::tarnwick {

namespace {

using ast::Kind;

bool is_param_decl(nb::handle d) { return ast::is_parameter_declaration(ast::kind(d)); }

// Two dimensions: a first of kind `a` and a second of kind `b`.
bool dims_are(nb::handle dims, Kind a, Kind b) {
    // The length test comes first and short-circuits, so a list of fewer than two dimensions is
    // never indexed.
    return nb::len(dims) == 2 && ast::kind(nb::borrow(dims)[nb::int_(0)]) == a &&
           ast::kind(nb::borrow(dims)[nb::int_(1)]) == b;
}

// A text is a Python sequence too, but it does not count as a row here: only lists, tuples and
// their subclasses do.
bool is_seq(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// A list cannot be a dict key, so [1, [2, 3]] becomes (1, (2, 3)); a value that is neither list
// nor tuple is returned as it is.
nb::object as_key(nb::handle v) { return is_seq(v) ? vantel::to_tuple_recursive(v) : nb::borrow(v); }

// Values of two-dimensional data must be numbers; an index of a range an integer.
nb::object to_float(nb::handle v) {
    // Texts and bytes are refused before the conversion because Python's float would parse them:
    // '2.5' would otherwise pass as the number 2.5.
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || v.is_none())
        raise_semantic("Two-dimensional data must hold numbers, got " + safe_repr(v));
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) {
        // TypeError and ValueError mean "not a number" and become the semantic error below.
        // Anything else, such as the OverflowError of an integer too large for a double, goes on
        // to the caller as raised.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        // The Python error must be gone before the semantic error is built, since safe_repr calls
        // into Python again.
        PyErr_Clear();
        raise_semantic("Two-dimensional data must hold numbers, got " + safe_repr(v));
    }
    return nb::steal(f);
}

nb::object to_int(nb::handle v) {
    // An int is taken with a new reference, so that the steal at the end is balanced on this path
    // just as on the two that create an object. A bool is an int subclass and passes unchanged.
    PyObject* i = PyLong_Check(v.ptr()) ? (Py_INCREF(v.ptr()), v.ptr()) : nullptr;
    // Keys that came as text are read in base 10: "3" gives 3, while "3.0" fails and leaves a
    // ValueError set, which is cleared before the refusal.
    if (!i && PyUnicode_Check(v.ptr())) i = PyLong_FromUnicodeObject(v.ptr(), 10);
    if (!i && PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        // A float counts when it is whole: 3.0 gives 3, 2.5 is refused. The finite test is needed
        // because infinity equals its own floor and would reach the integer conversion.
        if (std::isfinite(d) && d == std::floor(d)) i = PyLong_FromDouble(d);
    }
    if (!i) {
        clear_error();
        raise_semantic("A row over a range must be keyed by integers, got the key " + safe_repr(v));
    }
    return nb::steal(i);
}

nb::list dims_of(nb::handle decl) {
    nb::object d = dict_get(decl, "dimensions");
    // The declaration's own list is handed out, not a copy, so callers must not change it.
    // Anything but a list reads as no dimensions, which the passes treat as a scalar.
    if (PyList_Check(d.ptr())) return nb::borrow<nb::list>(d);
    return new_list();
}

// True for an empty list, and bools count as ints. The callers use it to decide whether a list
// gets an index line, which needs hashable elements.
bool all_str_or_int(nb::handle list) {
    for (nb::handle v : list)
        if (!(PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()))) return false;
    return true;
}

// What the passes share: the generator, the data being rewritten, the
// declarations and the range-bound scope.
struct DataContext {
    Generator& g;
    // A borrowed handle: the caller keeps the dict alive for the whole pass. The rewrites store
    // into this very dict, so a later context built over it sees their results.
    nb::handle data;
    nb::object ast;
    // Stays an empty list when the tree has no list of declarations, so the loops over it simply
    // do nothing.
    nb::list decls = new_list();
    // Declared after ast because its initializer reads ast, and members are initialized in the
    // order of their declaration.
    BoundScope scope;

    DataContext(Generator& gen, nb::handle d)
        : g(gen), data(d), ast(gen.ast()), scope{ast, d, nb::handle(), true, gen.decl_finder()} {
        nb::object ds = dict_get(ast, "declarations");
        if (PyList_Check(ds.ptr())) decls = nb::borrow<nb::list>(ds);
    }

    long long bound(nb::handle expr) { return eval_range_bound_int(expr, scope); }

    // (start, end) of a range dimension: its own ends, else the named range.
    std::optional<std::pair<long long, long long>> range_dim(nb::handle node) {
        nb::object s = dict_get(node, "start"), e = dict_get(node, "end");
        // Both ends must be expression nodes for the dimension's own ends to count; with one of
        // them missing the name decides. Both ends belong to the range, so callers size it as end
        // - start + 1.
        if (PyDict_Check(s.ptr()) && PyDict_Check(e.ptr())) return std::make_pair(bound(s), bound(e));
        nb::object name = dict_get(node, "name");
        // No ends and no name: the caller gets nullopt and decides whether that is an error (pass
        // 5) or a reason to leave the data alone (pass 3).
        if (name.is_none()) return std::nullopt;
        return named_range_bounds(name, scope);
    }

    // Elements of a named set as a list (list or tuple elements as tuples), or None.
    nb::object set_elems(nb::handle set_name) {
        // Data win over the declaration. When the data hold the name but set_elements gives None
        // for its value, the answer is None and the declarations are not consulted.
        if (dict_has(data, set_name)) {
            nb::object v = dict_get(data, set_name);
            nb::object els = vantel::set_elements(v);
            if (els.is_none()) return nb::none();
            nb::list out = new_list();
            for (nb::handle e : els) out.append(as_key(e));
            return out;
        }
        for (nb::handle d : decls) {
            if (!nb::borrow(dict_get(d, "name")).equal(set_name)) continue;
            Kind k = ast::kind(d);
            if (k == Kind::TypedSet || k == Kind::SetDeclaration) {
                nb::object v = dict_get(d, "value");
                nb::list out = new_list();
                // A declared set without a value gives an empty list, not None: the set is known
                // and has no elements.
                if (!v.is_none())
                    for (nb::handle e : v) out.append(as_key(e));
                return out;
            }
            if (k == Kind::SetOfTuples) {
                nb::object v = dict_get(d, "value");
                // A tuple set without elements does not end the search, unlike the typed sets
                // above. If no other declaration of that name matches, the result is None.
                if (v.is_none() || !truthy(v)) continue;
                nb::list out = new_list();
                for (nb::handle e : v) out.append(vantel::to_tuple_recursive(e));
                return out;
            }
        }
        // None means the elements are unknown. Passes 3 and 4 then leave the parameter's data in
        // the form it came in.
        return nb::none();
    }

    std::string pname(nb::handle decl) { return py_str(dict_get(decl, "name")); }

};

// Passes 1 to 5: data checked against the declarations and rewritten into
// the keyed forms the lookups read. No program line.
struct DataRewrites : DataContext {
    using DataContext::DataContext;

    // ---- pass 1
    void keyed_scalars(nb::handle param_map) {
        // The items are copied into a list first, so the loop does not depend on the dict staying
        // unchanged while Python code runs.
        nb::object decls_of = owned(PyDict_Items(param_map.ptr()));
        for (nb::handle kd : decls_of) {
            nb::handle k = PyTuple_GET_ITEM(kd.ptr(), 0), decl = PyTuple_GET_ITEM(kd.ptr(), 1);
            nb::list dims = dims_of(decl);
            if (nb::len(dims) != 1) continue;
            Kind dk = ast::kind(dims[0]);
            // Just dimensions that refer to a set or range by name are checked; any other kind of
            // dimension is passed over.
            if (dk != Kind::NamedSetDimension && dk != Kind::NamedRangeDimension) continue;
            nb::object val = dict_get(data, k);
            if (!PyDict_Check(val.ptr())) continue;
            nb::object items = owned(PyDict_Items(val.ptr()));
            for (nb::handle kv : items) {
                nb::handle key = PyTuple_GET_ITEM(kv.ptr(), 0), v = PyTuple_GET_ITEM(kv.ptr(), 1);
                // The first container found is refused: {'a': 2.0} passes, {'a': [2.0]} raises.
                // Other values, texts among them, are not judged here.
                if (!(PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyDict_Check(v.ptr()))) continue;
                nb::object dn = dict_get(dims[0], "name");
                with_lineno(decl, [&] {
                    raise_semantic("Parameter '" + py_str(k) + "' declared as 1-D over '" +
                                   (dn.is_none() ? std::string() : py_str(dn)) +
                                   "' expects scalar values per key, but data provides an array for key " +
                                   safe_repr(key) + ". Use scalar values (e.g., 2.0), not [2.0].");
                });
            }
        }
    }

    // ---- pass 2
    void check_shape(nb::handle val, nb::handle dims, const std::string& name) {
        if (!PyList_Check(val.ptr())) return;
        Py_ssize_t n = PyList_GET_SIZE(val.ptr());
        Py_ssize_t nd = PyList_GET_SIZE(dims.ptr());
        if (nd == 1) {
            nb::handle node = PyList_GET_ITEM(dims.ptr(), 0);
            Kind dk = ast::kind(node);
            nb::object rname = dict_get(node, "name");
            if (dk == Kind::NamedRangeDimension) {
                nb::object rd = g.find_decl(rname, ast::Kind::RangeDeclarationInline);
                // A range without an inline declaration has no ends to read at this point, so the
                // count goes unchecked here.
                if (rd.is_none()) return;
                // Both ends are included: a range 0..3 expects 3 - 0 + 1 = 4 items.
                long long expected = bound(rd["end"]) - bound(rd["start"]) + 1;
                if (n != expected)
                    raise_semantic("Parameter '" + name + "' has " + int_text(n) + " items but declared range '" +
                                   py_str(rname) + "' expects " + int_text(expected) + ".");
            } else if (dk == Kind::NamedSetDimension) {
                // The set is looked up in the data first, then in its declaration. A set found in
                // neither place leaves the parameter unchecked.
                nb::object els = dict_get(data, rname);
                if (els.is_none()) {
                    nb::object sd = g.find_decl(rname);
                    Kind sk = ast::kind(sd);
                    if (sk == Kind::TypedSet || sk == Kind::SetDeclaration) {
                        els = dict_get(sd, "value");
                        if (els.is_none()) els = new_list();
                    }
                }
                if (els.is_none()) return;
                nb::object counted = vantel::set_elements(els);
                Py_ssize_t size = counted.is_none() ? 0 : static_cast<Py_ssize_t>(nb::len(counted));
                // Size 0 stands for an empty set as well as for a value whose elements cannot be
                // read, and neither is held against the parameter in this pass.
                if (size != 0 && size != n)
                    raise_semantic("Parameter '" + name + "' has " + int_text(n) + " items but declared set '" +
                                   py_str(rname) + "' has " + int_text(size) + " elements.");
            }
        } else if (nd == 2) {
            // -1 marks that no row has been seen yet; 0 would not do, as a first row may itself be
            // empty.
            Py_ssize_t first = -1;
            bool ragged = false;
            for (nb::handle row : val) {
                // One item that is not a row ends the check without an error, even after rows of
                // different lengths, because raggedness is reported after the loop.
                if (!is_seq(row)) return;
                Py_ssize_t len = PySequence_Size(row.ptr());
                if (first < 0) first = len;
                else if (len != first) ragged = true;
            }
            // Equal row lengths are the whole test for two dimensions; whether they fit the
            // declared range or sets is looked at in passes 3 to 5.
            if (ragged) raise_semantic("Parameter '" + name + "' 2-D data must be rectangular (all rows same length).");
        }
    }

    void flat_and_shapes() {
        nb::handle self(g.self);
        // The body is a lambda run once per declaration, so a return inside it skips to the next
        // declaration and does not leave the method. The later passes are built the same way.
        for (nb::handle d : decls) with_lineno(d, [&] {
            if (!is_param_decl(d)) return;
            nb::list dims = dims_of(d);
            if (nb::len(dims) == 0) return;
            nb::object name = d["name"];
            nb::object val = dict_get(data, name);
            // The conversion is called by name on the Python object, so a subclass's own version
            // is used. None means the value is not of the flat form.
            nb::object conv = self.attr("_convert_flat_kv_to_dict")(val);
            if (!conv.is_none()) {
                // Converted data are keyed from here on, so the list checks below no longer apply
                // and are skipped.
                data[name] = conv;
                return;
            }
            if (is_seq(val)) check_shape(val, dims, py_str(name));
        });
    }

    [[noreturn]] void bad_row(const std::string& name, nb::handle key, Py_ssize_t got, Py_ssize_t want,
                              const std::string& what) {
        raise_semantic("Parameter '" + name + "' has a row of " + int_text(got) + " items for key " + safe_repr(key) +
                       ", but " + what + " has " + int_text(want) + " elements.");
    }

    // Rows keyed by the first index: a dict row keeps its keys (through
    // inner_key), a sequence row must have `expected` values and is read by
    // row_of. None when some value is not a row at all.
    template <class InnerKey, class RowOf>
    nb::object keyed_rows(nb::handle name, nb::handle val, Py_ssize_t expected, const std::string& what,
                          InnerKey inner_key, RowOf row_of) {
        // Snapshots of the items: converting one runs no code that could free another.
        nb::object items = owned(PyDict_Items(val.ptr()));
        // Every value is looked at before the first one is converted. A dict that mixes rows and
        // plain values thus returns None as a whole, and the caller leaves the data unchanged.
        for (nb::handle kv : items) {
            nb::handle v = PyTuple_GET_ITEM(kv.ptr(), 1);
            if (!(is_seq(v) || PyDict_Check(v.ptr()))) return nb::none();
        }
        nb::dict out = new_dict();
        for (nb::handle kv : items) {
            nb::handle key = PyTuple_GET_ITEM(kv.ptr(), 0), row = PyTuple_GET_ITEM(kv.ptr(), 1);
            // A dict row is not compared with `expected`: it may hold fewer or other keys than the
            // range or set has. Its keys go through inner_key and its values must be numbers. Keys
            // that convert to the same value, such as "1" and 1 under to_int, share one entry,
            // which keeps the later number.
            if (PyDict_Check(row.ptr())) {
                nb::dict inner = new_dict();
                nb::object inner_items = owned(PyDict_Items(row.ptr()));
                for (nb::handle kv2 : inner_items)
                    inner[inner_key(PyTuple_GET_ITEM(kv2.ptr(), 0))] = to_float(PyTuple_GET_ITEM(kv2.ptr(), 1));
                out[as_key(key)] = inner;
            } else {
                Py_ssize_t len = PySequence_Size(row.ptr());
                // The length is settled before row_of runs, as row_of reads positions up to
                // `expected` without a check of its own.
                if (len != expected) bad_row(py_str(name), key, len, expected, what);
                out[as_key(key)] = row_of(row);
            }
        }
        return out;
    }

    // ---- pass 3: a set and a range
    void set_by_range() {
        for (nb::handle d : decls) with_lineno(d, [&] {
            if (!is_param_decl(d)) return;
            nb::list dims = dims_of(d);
            if (!dims_are(dims, Kind::NamedSetDimension, Kind::NamedRangeDimension)) return;
            nb::object name = d["name"];
            nb::object val = dict_get(data, name);
            if (val.is_none()) return;
            // Stays empty both when the dimension has no ends and when reading them raises a
            // semantic error; either way the parameter is skipped. Other Python errors are thrown
            // on.
            std::optional<std::pair<long long, long long>> r;
            try {
                r = range_dim(dims[1]);
            } catch (nb::python_error& e) {
                // Ends that cannot be read here are reported where the range is used.
                if (!e.matches(semantic_error_type())) throw;
            }
            if (!r) return;
            long long start = r->first, end = r->second;
            // For a range 2..4 this is 3, the number of values a list row must have.
            Py_ssize_t expected = static_cast<Py_ssize_t>(end - start + 1);
            std::string rname = "range '" + py_str(dict_get(dims[1], "name")) + "'";
            // Turns positions into range values: over 2..4 the row [5, 6, 7] becomes {2: 5.0, 3:
            // 6.0, 4: 7.0}. The row must already be known to have `expected` items.
            auto range_row = [&](nb::handle row) {
                nb::dict inner = new_dict();
                for (long long j = start; j <= end; ++j)
                    inner[nb::int_(j)] = to_float(nb::borrow(row)[nb::int_(j - start)]);
                return inner;
            };
            // An empty dict has nothing to rewrite and stays as it is.
            if (PyDict_Check(val.ptr()) && nb::len(val) > 0) {
                // Inner keys go through to_int, so a row keyed "2" is found later under the
                // integer 2. A key that is no whole number raises.
                nb::object out = keyed_rows(name, val, expected, rname, to_int, range_row);
                if (!out.is_none()) data[name] = out;
            } else if (PyList_Check(val.ptr())) {
                nb::object els = set_elems(dims[0]["name"]);
                // List rows are paired with the set's elements by position, so the counts must
                // agree. Where they do not, or the set is unknown, the list is left as given and
                // no error is raised here.
                if (els.is_none() || nb::len(els) != nb::len(val)) return;
                bool ok = true;
                // The && keeps PySequence_Size away from items that are not rows. A single misfit
                // leaves the whole value unchanged, so the data are never half rewritten.
                for (nb::handle row : val) ok = ok && is_seq(row) && PySequence_Size(row.ptr()) == expected;
                if (!ok) return;
                nb::dict out = new_dict();
                Py_ssize_t i = 0;
                // With the set ['a', 'b'] the first row is stored under 'a' and the second under
                // 'b'. The elements come from set_elems, where lists have already become tuples
                // and can serve as keys.
                for (nb::handle row : val) out[nb::borrow(els)[nb::int_(i++)]] = range_row(row);
                data[name] = out;
            }
        });
    }

    // ---- pass 4: two sets
    void set_by_set() {
        for (nb::handle d : decls) with_lineno(d, [&] {
            if (!is_param_decl(d)) return;
            nb::list dims = dims_of(d);
            if (!dims_are(dims, Kind::NamedSetDimension, Kind::NamedSetDimension)) return;
            nb::object name = d["name"];
            nb::object val = dict_get(data, name);
            if (val.is_none()) return;
            nb::object k1 = set_elems(dims[0]["name"]), k2 = set_elems(dims[1]["name"]);
            // Both sets must be known and have elements; otherwise there is nothing to pair the
            // positions with and the data stay as they are.
            if (k1.is_none() || k2.is_none() || nb::len(k1) == 0 || nb::len(k2) == 0) return;
            Py_ssize_t n2 = static_cast<Py_ssize_t>(nb::len(k2));
            std::string sname = "set '" + py_str(dict_get(dims[1], "name")) + "'";
            // Pairs a row with the second set by position: over ['x', 'y'] the row [1, 2] becomes
            // {'x': 1.0, 'y': 2.0}. Both callers check the row's length against n2 first.
            auto set_row = [&](nb::handle row) {
                nb::dict inner = new_dict();
                for (Py_ssize_t j = 0; j < n2; ++j) inner[nb::borrow(k2)[nb::int_(j)]] = to_float(nb::borrow(row)[nb::int_(j)]);
                return inner;
            };
            if (PyList_Check(val.ptr())) {
                if (nb::len(val) != nb::len(k1)) return;
                // As in pass 3, list data that do not fit are left alone, whereas a sequence row
                // of the wrong length inside a dict is refused by keyed_rows.
                bool ok = true;
                for (nb::handle row : val) ok = ok && is_seq(row) && PySequence_Size(row.ptr()) == n2;
                if (!ok) return;
                nb::dict out = new_dict();
                Py_ssize_t i = 0;
                for (nb::handle row : val) out[nb::borrow(k1)[nb::int_(i++)]] = set_row(row);
                data[name] = out;
            } else if (PyDict_Check(val.ptr()) && nb::len(val) > 0) {
                // Inner keys go through as_key and not to_int, because elements of a set can be
                // texts or tuples. They are not compared with the second set.
                nb::object out = keyed_rows(name, val, n2, sname, as_key, set_row);
                if (!out.is_none()) data[name] = out;
            }
        });
    }

    // ---- pass 5: a set of tuples and a range, as list rows
    void tuple_set_by_range() {
        for (nb::handle d : decls) with_lineno(d, [&] {
            if (!is_param_decl(d)) return;
            nb::list dims = dims_of(d);
            nb::object name = d["name"];
            nb::object rows = dict_get(data, name);
            // Pass 3 handles the same pair of dimensions and turns the lists it can pair into
            // dicts. What is still a list here is what it left, for instance rows over a tuple set
            // it could not resolve.
            if (!PyList_Check(rows.ptr()) || !dims_are(dims, Kind::NamedSetDimension, Kind::NamedRangeDimension))
                return;
            nb::object set_name = dims[0]["name"];
            nb::object els;
            // The data's value decides when there is one; the declaration is read only when the
            // data do not have the name.
            if (dict_has(data, set_name)) {
                els = vantel::set_elements(dict_get(data, set_name));
            } else {
                nb::object sd = g.find_decl(set_name, ast::Kind::SetOfTuples);
                if (sd.is_none()) sd = g.find_decl(set_name, ast::Kind::SetOfTuplesExternal);
                nb::object v = sd.is_none() ? nb::object(nb::none()) : dict_get(sd, "value");
                if (!v.is_none() && truthy(v)) {
                    nb::list l = new_list();
                    // An element of a declared set may be a plain sequence or a node that carries
                    // its parts under "elements"; both end up as a sequence.
                    for (nb::handle item : v) l.append(is_seq(item) ? nb::borrow(item) : nb::object(item["elements"]));
                    els = l;
                }
            }
            // els is still an invalid object when neither the data nor a declaration gave
            // elements, and None when the data's value could not be read as a set.
            if (!els.is_valid() || els.is_none()) return;
            nb::list keys = new_list();
            // Keys are tuples in this pass throughout: [1, 2] becomes (1, 2) and a bare 7 becomes
            // (7,).
            for (nb::handle e : els) keys.append(is_seq(e) ? vantel::to_tuple_recursive(e) : nb::object(nb::make_tuple(e)));
            // Ends that cannot be read raise from here, and a range without ends is an error,
            // where pass 3 would skip the parameter.
            auto r = range_dim(dims[1]);
            if (!r) raise_semantic("Named range '" + py_str(dict_get(dims[1], "name")) + "' has no bounds.");
            long long start = r->first, end = r->second;
            Py_ssize_t expected = static_cast<Py_ssize_t>(end - start + 1);
            // The counts must agree before keys[i++] below pairs rows with tuples; otherwise the
            // rows stay a list.
            if (nb::len(keys) != nb::len(rows)) return;
            bool ok = true;
            for (nb::handle row : rows) ok = ok && is_seq(row) && PySequence_Size(row.ptr()) == expected;
            if (!ok) return;
            nb::dict out = new_dict();
            Py_ssize_t i = 0;
            for (nb::handle row : rows) {
                nb::dict inner = new_dict();
                for (long long j = start; j <= end; ++j) inner[nb::int_(j)] = to_float(nb::borrow(row)[nb::int_(j - start)]);
                out[keys[i++]] = inner;
            }
            data[name] = out;
        });
    }

    // The order matters. keyed_scalars judges the data as given, the flat conversion comes before
    // the passes that expect keyed rows, and check_shape measures lists, which passes 3 to 5
    // replace by dicts. Pass 5 takes what pass 3 left.
    void run() {
        nb::object param_map = nb::handle(g.self).attr("_get_param_decl_map")();
        keyed_scalars(param_map);
        flat_and_shapes();
        set_by_range();
        set_by_set();
        tuple_set_by_range();
    }
};

// The records of a tuple array, keyed by its declared index values.
struct TupleRecords : DataContext {
    using DataContext::DataContext;

    // ---- tuple arrays
    // The values of one declared index of a tuple array, in order.
    nb::list index_values(nb::handle dim) {
        Kind dk = ast::kind(dim);
        // A range written in the dimension itself is evaluated directly, with no lookup by name.
        if (dk == Kind::RangeIndex) return int_range(bound(dim["start"]), bound(dim["end"]));
        nb::object n = dict_get(dim, "name");
        if (dk == Kind::NamedRangeDimension) {
            // A named range whose ends are not found falls through to the lookup as a set, so the
            // name may also stand for a set of values. The error comes after both have failed.
            if (auto r = g.range_of(n)) return int_range(r->first, r->second);
        }
        if (dk == Kind::NamedRangeDimension || dk == Kind::NamedSetDimension) {
            nb::object els = g.set_values(n);
            if (!els.is_none()) return nb::borrow<nb::list>(els);
            raise_semantic("Not found: range or set '" + py_str(n) + "'");
        }
        raise_semantic("Unsupported dimension type of a tuple array: " + ast::field_text(dim, "type"));
    }

    // One record {field: value} of a tuple given as a tuple, a list or a dict.
    nb::dict record(const std::string& name, nb::handle row, nb::handle fields) {
        nb::dict rec = new_dict();
        if (PyDict_Check(row.ptr())) {
            // A dict row is cut down to the declared fields: other keys are dropped, and a field
            // the row does not have is left out of the record without an error.
            for (nb::handle f : fields)
                if (dict_has(row, f)) rec[f] = dict_get(row, f);
            return rec;
        }
        if (!is_seq(row))
            raise_semantic("The tuple array '" + name + "' holds " + safe_repr(row) + " where a tuple belongs");
        nb::object items = owned(PySequence_List(row.ptr()));
        Py_ssize_t n = PyList_GET_SIZE(items.ptr()), nf = PyList_GET_SIZE(fields.ptr());
        // Fields are matched by position, so the counts must be equal. With the fields id and
        // cost, the row ("a", 3) becomes {id: "a", cost: 3}.
        if (n != nf)
            raise_semantic("The tuple array '" + name + "' holds the tuple " + safe_repr(row) + " of " + int_text(n) +
                           " fields; its tuple type has " + int_text(nf));
        // The field names held: a name's hash may change the list they came from.
        nb::object names = owned(PySequence_Tuple(fields.ptr()));
        for (Py_ssize_t i = 0; i < n && i < PyTuple_GET_SIZE(names.ptr()); ++i)
            rec[nb::handle(PyTuple_GET_ITEM(names.ptr(), i))] = nb::handle(PyList_GET_ITEM(items.ptr(), i));
        return rec;
    }

    // The rows of a tuple array as nested dicts keyed by the declared index
    // values (a list over 0..3 starts at 0, a list of lists gives two levels);
    // keyed data keep their keys, in their order.
    nb::object tuple_records(nb::handle decl, nb::handle rows, nb::handle fields) {
        std::string name = pname(decl);
        nb::list dims = dims_of(decl);
        Py_ssize_t nd = PyList_GET_SIZE(dims.ptr());
        // p counts the index levels already passed. For two dimensions, level 0 holds the outer
        // rows, level 1 the inner ones and level 2 the tuples themselves.
        std::function<nb::object(nb::handle, Py_ssize_t)> level = [&](nb::handle v, Py_ssize_t p) -> nb::object {
            // The maximum with 1 gives an array without a declared index one level of keys all the
            // same; otherwise the whole array would be read as a single record.
            if (p == std::max<Py_ssize_t>(nd, 1)) return record(name, v, fields);
            nb::dict out = new_dict();
            // Keyed data are taken with the keys they have: neither their number nor their values
            // are compared with the declared index.
            if (PyDict_Check(v.ptr())) {
                // Keyed rows in the order of their keys; keys that cannot be
                // ordered (texts and numbers mixed) keep the data's order.
                nb::object keys = owned(PyDict_Keys(v.ptr()));
                if (PyList_Sort(keys.ptr()) < 0) {
                    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
                    PyErr_Clear();
                    // Fetched again because a sort that fails may leave the list partly reordered,
                    // and the data's own order is wanted then.
                    keys = owned(PyDict_Keys(v.ptr()));
                }
                for (nb::handle k : keys) {
                    nb::object row = dict_get(v, k);
                    out[as_key(k)] = level(row, p + 1);
                }
                return out;
            }
            // Above the tuples a level must be a dict or a list. A tuple in this place would be a
            // record with too few index levels above it, and is refused.
            if (!PyList_Check(v.ptr()))
                raise_semantic("The data of the tuple array '" + name + "' are not an array of tuples: " + safe_repr(v));
            nb::list keys = new_list();
            if (nd > 0) {
                // In range, because p has not reached nd here: the record case above has already
                // returned for p == nd.
                keys = index_values(PyList_GET_ITEM(dims.ptr(), p));
            } else {
                // No declared index: the index set's values, else 1, 2, ...
                nb::object iv = dict_get(data, dict_get(decl, "index_set"));
                nb::object els = iv.is_none() ? nb::object(nb::none()) : vantel::set_elements(iv);
                // Without a readable index set a list of three entries gets the keys 1, 2 and 3.
                keys = els.is_none() ? int_range(1, PyList_GET_SIZE(v.ptr())) : nb::borrow<nb::list>(els);
            }
            Py_ssize_t n = PyList_GET_SIZE(v.ptr());
            // A count that does not fit raises at once, unlike the list rows of a parameter in
            // passes 3 to 5, which are left unchanged.
            if (n != PyList_GET_SIZE(keys.ptr()))
                raise_semantic("The tuple array '" + name + "' has " + int_text(n) + " entries where its index has " +
                               int_text(PyList_GET_SIZE(keys.ptr())) + " values");
            nb::object items = owned(PySequence_List(v.ptr()));
            // Items and keys are both held in copies, since building a key or a record hashes
            // Python values and may run their code. The loop is bounded by both lengths.
            nb::object held = owned(PySequence_Tuple(keys.ptr()));
            for (Py_ssize_t i = 0; i < n && i < PyTuple_GET_SIZE(held.ptr()); ++i)
                out[as_key(PyTuple_GET_ITEM(held.ptr(), i))] = level(PyList_GET_ITEM(items.ptr(), i), p + 1);
            return out;
        };
        return level(rows, 0);
    }

};

// Passes 6 to 9: the declarations' stores and the program lines of the data.
struct DataLines : TupleRecords {
    using TupleRecords::TupleRecords;

    // ---- emission helpers
    // `name = value`, the value written as a literal when the program text is
    // read: a data value of plain types (None, bool, int, float, str, and
    // lists, tuples and dicts of them) is copied now and written then, as it
    // is now; any other value is written at once (and refused at once when
    // it cannot be written).
    bool emit_assignment(nb::handle name, nb::handle value) {
        // The value is deferred when the name is a text and free to assign, the lines are still
        // held natively and the value can be copied. If one of these fails, the overload taking
        // text writes the line now, or a comment when the name is not usable.
        if (PyUnicode_Check(name.ptr()) && g.lines_native_) {
            std::string_view n = str_view(name);
            if (is_safe_python_name(n) && !is_program_name(n)) {
                // An invalid copy is no error: it means the value holds something that has to be
                // rendered at once.
                if (nb::object copy = plain_copy(value); copy.is_valid()) {
                    Generator::LineItem it;
                    it.kind = Generator::LineItem::LITERAL;
                    it.text = new_str(std::string(n) + " = ");
                    it.value = std::move(copy);
                    add_deferred(g, std::move(it));
                    return true;
                }
            }
        }
        return emit_assignment(name, py_literal(value));
    }

    // A copy of a value of plain types that no later change of the data can
    // reach (immutable parts shared), or an invalid object for any other value.
    static nb::object plain_copy(nb::handle v) {
        // Taken on each call, as the recursion goes as deep as the data are nested.
        NestingGuard depth("A data value");
        PyObject* o = v.ptr();
        // The exact checks exclude subclasses, whose instances can have a repr or state of their
        // own. Plain values cannot change, so the copy may share them.
        if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o))
            return nb::borrow(v);
        if (PyTuple_CheckExact(o)) {
            // A tuple of plain values is returned itself: (1, 'a') is shared. At the first item of
            // another kind, as in (1, [2]), a new tuple is built and the scan ends there.
            for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(o); i < n; ++i) {
                PyObject* x = PyTuple_GET_ITEM(o, i);
                if (x == Py_None || PyBool_Check(x) || PyLong_CheckExact(x) || PyFloat_CheckExact(x) ||
                    PyUnicode_CheckExact(x))
                    continue;
                // a tuple holding a container: copied item by item
                nb::list items = new_list();
                // Starts again at 0, since the new tuple needs the plain items before the
                // container too.
                for (Py_ssize_t j = 0; j < n; ++j) {
                    nb::object c = plain_copy(PyTuple_GET_ITEM(o, j));
                    if (!c.is_valid()) return nb::object();
                    items.append(c);
                }
                return owned(PyList_AsTuple(items.ptr()));
            }
            return nb::borrow(v);
        }
        if (PyList_CheckExact(o)) {
            // A snapshot first: a copy of an item runs no code, but stays safe if it did.
            nb::object snap = owned(PyList_GetSlice(o, 0, PyList_GET_SIZE(o)));
            Py_ssize_t n = PyList_GET_SIZE(snap.ptr());
            // The new list has empty slots until they are filled. PyList_SET_ITEM takes over the
            // reference, hence the release; leaving early is harmless, as freeing a list skips
            // empty slots.
            nb::object out = owned(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object c = plain_copy(PyList_GET_ITEM(snap.ptr(), i));
                if (!c.is_valid()) return nb::object();
                PyList_SET_ITEM(out.ptr(), i, c.release().ptr());
            }
            return out;
        }
        if (PyDict_CheckExact(o)) {
            nb::object items = owned(PyDict_Items(o));
            nb::object out = new_dict();
            for (nb::handle kv : items) {
                nb::object k = plain_copy(PyTuple_GET_ITEM(kv.ptr(), 0));
                nb::object val = plain_copy(PyTuple_GET_ITEM(kv.ptr(), 1));
                // One key or value that cannot be copied makes the whole dict invalid, and through
                // the recursion the whole data value, so a line is either deferred entirely or
                // written now.
                if (!k.is_valid() || !val.is_valid()) return nb::object();
                if (PyDict_SetItem(out.ptr(), k.ptr(), val.ptr()) < 0) throw nb::python_error();
            }
            // Keys equal to each other (1 and 1.0) would merge in the copy: written at once instead.
            if (PyDict_GET_SIZE(out.ptr()) != PyDict_GET_SIZE(o)) return nb::object();
            return out;
        }
        return nb::object();
    }

    // Returns true when a real assignment was written. Callers rely on that before they add a line
    // that reads the name, which would fail in the program if it had become a comment.
    bool emit_assignment(nb::handle name, const std::string& value_text) {
        if (PyUnicode_Check(name.ptr())) {
            std::string_view n = str_view(name);
            if (is_safe_python_name(n) && !is_program_name(n)) {
                add_line(g, std::string(n) + " = " + value_text);
                return true;
            }
        }
        // Kept for the reader, out of the program's namespace.
        add_line(g, "# data " + comment_text(py_repr(name)) + " = " + comment_text(value_text) +
                        "  (not assigned: the name is not free in this program)");
        return false;
    }

    // Called after emit_assignment assigned `name`: the text checked there is
    // the text written here (never the name's __str__).
    void emit_index_line(nb::handle name) {
        if (!PyUnicode_Check(name.ptr())) return;
        std::string_view base = str_view(name);
        std::string n = std::string(base) + "_index";
        // Both names are tested because both appear in the line. The base is not compared with the
        // program's own names here, as emit_assignment did that before it returned true.
        if (!is_safe_python_name(base) || !is_safe_python_name(n) || is_program_name(n)) return;
        // Positions count from 0: a list ['a', 'b'] gives {'a': 0, 'b': 1} when the program runs.
        // A repeated element keeps its last position.
        add_line(g, n + " = {v: i for i, v in enumerate(" + std::string(base) + ")}");
    }

    // ---- pass 6: each declaration's store and program line
    void set_of_tuples_store(nb::handle d) {
        nb::object name = d["name"];
        nb::object els = vantel::get_tuple_set(name, ast, data);
        // A tuple set without elements gets neither a line nor a stored value here.
        if (!truthy(els)) return;
        emit_assignment(name, nb::handle(els));
        // Stored so that later lookups find the elements that were just written to the program.
        g.data()[name] = els;
    }

    void typed_set_store(nb::handle d, bool external) {
        nb::object name = d["name"];
        nb::object value;
        // A value in the data goes before the declared one. An internal set with neither is
        // written as an empty list, so that its name exists in the program.
        if (dict_has(g.data(), name)) value = dict_get(g.data(), name);
        else if (external) return;  // no data: reported where the set is used
        else {
            value = dict_get(d, "value");
            if (value.is_none() || !truthy(value)) value = new_list();
        }
        bool assigned = emit_assignment(name, nb::handle(value));
        // Index lines are for lists of texts and integers; a list with other elements, tuples for
        // example, is assigned without one.
        if (assigned && PyList_Check(value.ptr()) && all_str_or_int(value)) emit_index_line(name);
        nb::object els = vantel::set_elements(value);
        // The line above carries the value in the form it was given, while the store receives a
        // fresh list of its elements. A value that cannot be read as a set is left as it was.
        if (!els.is_none()) g.data()[name] = owned(PySequence_List(els.ptr()));
    }

    void tuple_array_store(nb::handle d) {
        nb::object name = d["name"];
        nb::object rows = dict_get(data, name);
        nb::object types = g.attr_or_none("tuple_types");
        nb::object ttype = d["tuple_type"];
        // tuple_types is filled as declarations_pass meets the tuple types, so a type has to come
        // before the arrays that use it. Without rows or type the array gets no line from this
        // method.
        if (rows.is_none() || !types.is_valid() || !dict_has(types, ttype)) return;
        nb::list fields = new_list();
        // The order of the declared fields is kept, because record matches the values of a tuple
        // to them by position.
        for (nb::handle f : dict_get(types, ttype)) fields.append(f["name"]);
        nb::object records = tuple_records(d, rows, fields);
        // Passed on as finished text, so it is written at once and not deferred.
        emit_assignment(name, py_literal(records));
        // The records replace the rows under the array's name, so lookups after this point go by
        // index value and field name.
        g.data()[name] = records;
    }

    // True when the parameter is written keyed by the tuples of its set (its
    // data then get no line of their own).
    bool inline_indexed_store(nb::handle d) {
        nb::object name = d["name"];
        nb::list dims = dims_of(d);
        // Applies to a single dimension over a set declared as a set of tuples; other inline
        // parameters are written with the value they were declared with.
        if (nb::len(dims) == 1 && ast::kind(dims[0]) == Kind::NamedSetDimension &&
            !g.find_decl(dims[0]["name"], Kind::SetOfTuples).is_none()) {
            nb::object els = vantel::get_tuple_set(dims[0]["name"], ast, data);
            nb::object value = d["value"];
            nb::dict paired = new_dict();
            Py_ssize_t nv = static_cast<Py_ssize_t>(nb::len(value)), i = 0;
            for (nb::handle e : els) {
                // Elements and values are paired in order, and an element beyond the last value
                // gets no entry. The set {(1, 2), (1, 3)} with [5, 6] gives {(1, 2): 5, (1, 3):
                // 6}.
                if (i >= nv) break;
                // Keys are always tuples, so a bare element e is written as (e,).
                nb::object key = PyTuple_Check(e.ptr()) ? nb::borrow(e) : nb::object(nb::make_tuple(e));
                paired[key] = nb::borrow(value)[nb::int_(i++)];
            }
            emit_assignment(name, py_literal(paired));
            // The true result puts the name into the set that data_lines skips; otherwise a plain
            // data line could assign the same name again and undo the pairing. Unlike the other
            // branch, this one stores nothing in the data.
            return true;
        }
        nb::object value = d["value"];
        emit_assignment(name, py_literal(value));
        g.data()[name] = value;
        return false;
    }

    std::set<std::string> declarations_pass() {
        std::set<std::string> inline_tuple_params;
        nb::handle self(g.self);
        for (nb::handle d : decls) with_lineno(d, [&] {
            // The kinds without a store are spelled out and there is no default, so a compiler
            // that warns about unhandled enumerators points here when a Kind is added.
            switch (ast::kind(d)) {
                case Kind::TupleType:
                    // The attribute is created when the first tuple type is met; one that already
                    // exists is kept and added to.
                    if (!g.has_attr("tuple_types")) nb::setattr(self, "tuple_types", new_dict());
                    g.attr("tuple_types")[d["name"]] = d["fields"];
                    break;
                case Kind::SetOfTuples: set_of_tuples_store(d); break;
                case Kind::TypedSet: typed_set_store(d, false); break;
                case Kind::TypedSetExternal: typed_set_store(d, true); break;
                case Kind::TupleArray:
                case Kind::TupleArrayExternal: tuple_array_store(d); break;
                case Kind::ParameterInlineIndexed:
                    if (inline_indexed_store(d)) inline_tuple_params.insert(py_str(d["name"]));
                    break;
                case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::IndexedName:
                case Kind::NameReferenceIndex: case Kind::Binop: case Kind::Uminus: case Kind::Sum: case Kind::MinAgg:
                case Kind::MaxAgg: case Kind::Paren: case Kind::Not: case Kind::And: case Kind::Or:
                case Kind::Implies: case Kind::BooleanLiteral: case Kind::Conditional: case Kind::TupleLiteral:
                case Kind::Minl: case Kind::Maxl: case Kind::FieldAccess: case Kind::FieldAccessIndex:
                case Kind::Funcall: case Kind::NumberLiteralIndex: case Kind::StringLiteral: case Kind::RangeIndex:
                case Kind::Constraint: case Kind::ImplicationConstraint: case Kind::ForallConstraint:
                case Kind::RangeSpecifier: case Kind::NamedRange: case Kind::NamedSet: case Kind::NamedRangeDimension:
                case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData: case Kind::Dvar:
                case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::SetOfTuplesExternal:
                case Kind::SetOfTuplesArrayExternal: case Kind::SetDeclaration: case Kind::RangeDeclarationInline:
                case Kind::RangeDeclarationExternal: case Kind::ParameterInline: case Kind::ParameterExternal:
                case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
                case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
                case Kind::AuxVar: case Kind::Count: break;
            }
        });
        return inline_tuple_params;
    }

    // ---- pass 8
    void count_check(nb::handle name, nb::handle value, nb::handle param_map) {
        nb::object decl = dict_get(param_map, name);
        if (decl.is_none() || !is_param_decl(decl)) return;
        // An empty list is accepted whatever the size of its index.
        if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) == 0) return;
        nb::list dims = dims_of(decl);
        // Counts are compared for one dimension; parameters with more were dealt with by the shape
        // check and the rewrites.
        if (nb::len(dims) != 1) return;
        nb::handle node = dims[0];
        Py_ssize_t n = PyList_GET_SIZE(value.ptr());
        nb::object rname = dict_get(node, "name");
        Kind dk = ast::kind(node);
        if (dk == Kind::NamedRangeDimension) {
            nb::object rd = g.find_decl(rname, ast::Kind::RangeDeclarationInline);
            if (rd.is_none()) return;
            long long expected = bound(rd["end"]) - bound(rd["start"]) + 1;
            if (n != expected)
                raise_semantic("Parameter '" + py_str(name) + "' has " + int_text(n) + " items but declared range '" +
                               py_str(rname) + "' expects " + int_text(expected) + ".");
        } else if (dk == Kind::NamedSetDimension) {
            nb::object s = dict_get(data, rname);
            // A set the data do not hold is not checked here; check_shape has already compared
            // against the declared value.
            if (s.is_none()) return;
            nb::object els = vantel::set_elements(s);
            // When the value cannot be read as set elements, its own length is used.
            // PyObject_Length returns -1 with a Python error set if it has none, and the test
            // below throws that error.
            Py_ssize_t size = els.is_none() ? static_cast<Py_ssize_t>(PyObject_Length(s.ptr()))
                                            : static_cast<Py_ssize_t>(nb::len(els));
            if (size < 0) throw nb::python_error();
            // Here a set of size 0 does count: a list with items over an empty set is refused,
            // which check_shape lets pass.
            if (n != size)
                raise_semantic("Parameter '" + py_str(name) + "' has " + int_text(n) + " items but declared set '" +
                               py_str(rname) + "' has " + int_text(size) + " elements.");
        }
    }

    // ---- passes 7 to 9
    void data_lines(const std::set<std::string>& inline_tuple_params, nb::handle param_map) {
        // Without data the section is one blank line. Lines from declarations_pass may already
        // stand before it.
        if (nb::len(data) == 0) {
            add_line(g, "");
            return;
        }
        add_line(g, "# Data from .dat file");
        std::set<std::string> tuple_arrays, tuple_sets;
        for (nb::handle d : decls) with_lineno(d, [&] {
            ast::Kind k = ast::kind(d);
            bool array = k == ast::Kind::TupleArray || k == ast::Kind::TupleArrayExternal;
            if (array) tuple_arrays.insert(py_str(dict_get(d, "name")));
            // Tuple arrays are in both sets: tuple_arrays keeps them from being written twice,
            // tuple_sets keeps names from getting an index line.
            if (array || k == ast::Kind::SetOfTuples || k == ast::Kind::SetOfTuplesExternal)
                tuple_sets.insert(py_str(dict_get(d, "name")));
        });
        // A list of the items taken now, so that the loop walks fixed entries in the order of the
        // dict.
        nb::list items = nb::borrow<nb::list>(owned(PyDict_Items(data.ptr())));
        for (nb::handle item : items) {
            nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
            std::string sname = py_str(name);
            // Tested before the count check: these parameters were written keyed by tuples, and
            // their list form is not wanted in the program.
            if (inline_tuple_params.count(sname)) continue;
            count_check(name, value, param_map);
            // tuple_array_store has written these as records already.
            if (tuple_arrays.count(sname)) continue;
            // A range in the data is a node that describes its ends, not a value to assign, so it
            // gets no line.
            if (ast::kind(value) == ast::Kind::RangeData) continue;
            bool assigned = emit_assignment(name, value);
            // The index line needs a name that was really assigned, a list with items, and
            // elements that are texts or integers.
            if (assigned && PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0 && !tuple_sets.count(sname) &&
                all_str_or_int(value))
                emit_index_line(name);
        }
        add_line(g, "");
    }

    void run() {
        // Taken afresh: the rewrites may have changed what the data hold.
        nb::object param_map = nb::handle(g.self).attr("_get_param_decl_map")();
        // Must come first: its result tells data_lines which names to leave out, and the lines of
        // declared sets and arrays are added ahead of the data lines.
        std::set<std::string> inline_tuple_params = declarations_pass();
        data_lines(inline_tuple_params, param_map);
    }
};

}  // namespace

// Checks and rewrites data_dict in place, then writes its lines. The rewrites finish before the
// first line is added, so a refusal there leaves no part of the data section behind, though values
// rewritten up to that point stay changed in the dict.
void generate_data_declarations(Generator& g, nb::handle data_dict) {
    vantel::check_dict(data_dict, "data_dict");
    DataRewrites(g, data_dict).run();
    // A second context over the same dict, so what it reads and writes is the rewritten form.
    DataLines(g, data_dict).run();
}

}  // namespace vantel::tarnwick
