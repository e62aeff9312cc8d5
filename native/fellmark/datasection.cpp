// The data section of the program: tuple types, sets of tuples, typed sets,
// tuple arrays and the model's parameters, each written once as a literal
// keyed the way the expressions read it. Strategies are tried in a fixed
// order over three walks of the data; the checks refuse data that do not fit
// their declaration.
#include <climits>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/rangebound.hpp"
#include "support/setelems.hpp"
#include "support/tuples.hpp"

namespace vantel::fellmark {

namespace {

nb::list dims_of(nb::handle decl) {
    nb::object d = dict_get(decl, "dimensions");
    if (PyList_Check(d.ptr())) return nb::borrow<nb::list>(d);
    return new_list();
}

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
        if (ndims == 1 && PyTuple_GET_SIZE(t.ptr()) == 1) return nb::borrow(PyTuple_GET_ITEM(t.ptr(), 0));
        return t;
    }
    if (ndims == 1) return nb::borrow(k);
    return nb::make_tuple(k);
}

Py_ssize_t length(nb::handle v) {
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) {
        PyErr_Clear();
        raise_semantic("Expected a list of values, got " + py_repr(v));
    }
    return n;
}

bool matches_ordinary_error(nb::python_error& e) { return e.matches(PyExc_Exception); }

// The number of values of a..b (0 when b < a), saturated: a count past the
// 64-bit range matches no data length, and never overflows.
long long range_count(long long a, long long b) {
    __int128 n = static_cast<__int128>(b) - a + 1;
    if (n < 0) return 0;
    return n > LLONG_MAX ? LLONG_MAX : static_cast<long long>(n);
}

// ---- large literals
//
// A dictionary of this many entries or more is written as its keys and its
// values apart: dict(zip(KEYS, VALUES, strict=True)). Python spends seconds
// and gigabytes compiling a display of a million keyed entries; keys made by
// itertools.product and numbers in one string compile in milliseconds, and
// build the same dictionary (same keys and values of the same types, in the
// same order). Smaller ones keep the display.
constexpr Py_ssize_t kLargeLiteral = 1000;

// Exact builtin scalars, and tuples of them: their literal is their repr,
// and hashing or comparing them runs none of the data's own code.
bool plain_key_part(PyObject* o) {
    if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || PyFloat_CheckExact(o))
        return true;
    if (!PyTuple_CheckExact(o)) return false;
    NestingGuard depth("A data value");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
        if (!plain_key_part(PyTuple_GET_ITEM(o, i))) return false;
    return true;
}

// Two plain key parts that read back as the same object: equal is not enough
// (1, 1.0 and True are equal keys, 0.0 and -0.0 too).
bool same_literal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyFloat_CheckExact(a)) {
        double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (PyTuple_CheckExact(a)) {
        if (PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b)) return false;
        NestingGuard depth("A data value");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i)
            if (!same_literal(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i))) return false;
        return true;
    }
    int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq == 1;
}

// The labels of one key position: range(a, b) for consecutive ints, else
// their list.
std::string labels_text(const nb::list& labels) {
    Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    long long first = 0;
    bool run = n > 0;
    for (Py_ssize_t i = 0; run && i < n; ++i) {
        PyObject* o = PyList_GET_ITEM(labels.ptr(), i);
        int overflow = 0;
        long long v = PyLong_CheckExact(o) ? PyLong_AsLongLongAndOverflow(o, &overflow) : 0;
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (i == 0) first = v;
        run = PyLong_CheckExact(o) && !overflow && first <= LLONG_MAX - n && v == first + i;
    }
    if (run) return "range(" + int_text(first) + ", " + int_text(first + n) + ")";
    return py_literal(labels);
}

// The keys as the product of one list of labels per position, when they are
// exactly that product in row-major order (complete data over its
// dimensions); nullopt otherwise.
std::optional<std::string> product_keys_text(const nb::list& keys) {
    Py_ssize_t count = PyList_GET_SIZE(keys.ptr());
    PyObject* k0 = PyList_GET_ITEM(keys.ptr(), 0);
    bool tuples = PyTuple_CheckExact(k0) && PyTuple_GET_SIZE(k0) > 0;
    Py_ssize_t n = tuples ? PyTuple_GET_SIZE(k0) : 1;
    std::vector<nb::dict> index;
    std::vector<nb::list> labels;
    std::vector<std::vector<Py_ssize_t>> at(static_cast<size_t>(n));
    for (Py_ssize_t d = 0; d < n; ++d) {
        index.push_back(new_dict());
        labels.push_back(new_list());
        at[d].reserve(static_cast<size_t>(count));
    }
    for (Py_ssize_t p = 0; p < count; ++p) {
        PyObject* k = PyList_GET_ITEM(keys.ptr(), p);
        if (tuples ? !(PyTuple_CheckExact(k) && PyTuple_GET_SIZE(k) == n) : PyTuple_CheckExact(k)) return std::nullopt;
        for (Py_ssize_t d = 0; d < n; ++d) {
            PyObject* part = tuples ? PyTuple_GET_ITEM(k, d) : k;
            if (!plain_key_part(part)) return std::nullopt;
            PyObject* got = PyDict_GetItemWithError(index[d].ptr(), part);
            Py_ssize_t i;
            if (got) {
                i = PyLong_AsSsize_t(got);
                if (!same_literal(part, PyList_GET_ITEM(labels[d].ptr(), i))) return std::nullopt;
            } else {
                if (PyErr_Occurred()) throw nb::python_error();
                i = PyList_GET_SIZE(labels[d].ptr());
                nb::object pos = owned(PyLong_FromSsize_t(i));
                if (PyDict_SetItem(index[d].ptr(), part, pos.ptr()) < 0 || PyList_Append(labels[d].ptr(), part) < 0)
                    throw nb::python_error();
            }
            at[d].push_back(i);
        }
    }
    // Complete: as many keys as the product of the label counts, each in its
    // row-major place.
    Py_ssize_t total = 1;
    for (Py_ssize_t d = 0; d < n; ++d) {
        Py_ssize_t s = PyList_GET_SIZE(labels[d].ptr());
        if (s > count / total) return std::nullopt;
        total *= s;
    }
    if (total != count) return std::nullopt;
    for (Py_ssize_t p = 0; p < count; ++p) {
        Py_ssize_t rest = p;
        for (Py_ssize_t d = n; d-- > 0;) {
            Py_ssize_t s = PyList_GET_SIZE(labels[d].ptr());
            if (at[d][p] != rest % s) return std::nullopt;
            rest /= s;
        }
    }
    if (!tuples) return labels_text(labels[0]);
    if (n == 1) return "((k,) for k in " + labels_text(labels[0]) + ")";
    // product() holds each position's labels once: every key shares them.
    std::string out = "itertools.product(";
    for (Py_ssize_t d = 0; d < n; ++d) out += (d ? ", " : "") + labels_text(labels[d]);
    return out + ")";
}

// The values as one string of numbers when they are all floats or all ints
// (each number as repr writes it, read back by float() or int() exactly),
// else as one list.
std::string values_text(const nb::list& values) {
    Py_ssize_t count = PyList_GET_SIZE(values.ptr());
    bool floats = true, ints = true;
    for (Py_ssize_t i = 0; i < count && (floats || ints); ++i) {
        PyObject* v = PyList_GET_ITEM(values.ptr(), i);
        floats = floats && PyFloat_CheckExact(v);
        if (ints) {
            int overflow = 0;
            ints = PyLong_CheckExact(v) && (PyLong_AsLongLongAndOverflow(v, &overflow), !overflow);
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    if (!floats && !ints) return py_literal(values);
    std::string out = floats ? "map(float, '" : "map(int, '";
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* v = PyList_GET_ITEM(values.ptr(), i);
        if (i) out += ' ';
        out += floats ? float_repr(PyFloat_AS_DOUBLE(v)) : int_text(PyLong_AsLongLong(v));
    }
    return out + "'.split())";
}

std::string large_dict_text(const nb::dict& d) {
    // Snapshots: writing a key or a value may run the data's own code.
    nb::list keys = nb::borrow<nb::list>(owned(PyDict_Keys(d.ptr())));
    nb::list values = nb::borrow<nb::list>(owned(PyDict_Values(d.ptr())));
    std::optional<std::string> k = product_keys_text(keys);
    return "dict(zip(" + (k ? *k : py_literal(keys)) + ", " + values_text(values) + ", strict=True))";
}

// A parameter's dictionary as the program writes it: its display, or keys
// and values apart when it is large.
std::string dict_literal(const nb::dict& d) {
    return PyDict_GET_SIZE(d.ptr()) >= kLargeLiteral ? large_dict_text(d) : py_literal(d);
}

struct DataSection {
    Gurobi& g;
    nb::dict data = new_dict();
    nb::dict working = new_dict(), pref = new_dict(), param_map = new_dict();
    nb::set emitted = new_set();
    nb::list decls = new_list();

    explicit DataSection(Gurobi& gen) : g(gen), data(gen.data) {
        nb::object ds = dict_get(g.ast, "declarations");
        if (PyList_Check(ds.ptr())) decls = nb::borrow<nb::list>(ds);
    }

    BoundScope scope_in(nb::handle d) {
        return BoundScope{g.ast, d, nb::handle(), true,
                          [this](nb::handle name, const char* kind) { return g.find_decl(name, {ast::kind_named(kind)}); }};
    }
    long long bound(nb::handle expr, nb::handle d) { return eval_range_bound_int(expr, scope_in(d)); }

    // Ends of a range dimension: its own start and end, else those of the
    // named range (inline, or external with a range_data entry in the
    // working data); nullopt when neither can be read.
    std::optional<std::pair<long long, long long>> dim_bounds(nb::handle dim) {
        nb::object s = dict_get(dim, "start"), e = dict_get(dim, "end");
        if (PyDict_Check(s.ptr()) && PyDict_Check(e.ptr())) {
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

    std::pair<long long, long long> range_bounds(nb::handle dim) {
        auto r = dim_bounds(dim);
        if (!r) raise_semantic("Named range '" + str_of(dict_get(dim, "name")) + "' has no bounds.");
        return *r;
    }

    nb::list normalize_set(nb::handle obj) {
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

    void write(nb::handle name, const std::string& literal) {
        g.line(g.pyname(name) + " = " + literal);
    }

    void record(nb::handle name, bool also_emitted) {
        g.dict_params.attr("add")(name);
        if (also_emitted) emitted.add(name);
    }

    void info(const char* fmt, nb::handle name, size_t n) {
        module_logger.info([&] {
            // "%s" (the name) stands before "%d" (the count) in every message.
            std::string f(fmt);
            f.replace(f.find("%d"), 2, int_text(static_cast<long long>(n)));
            f.replace(f.find("%s"), 2, str_of(name));
            return f;
        });
    }

    // ---- step 2
    void wrap_tuple_sets() {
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
    void check_shape(nb::handle value, nb::handle dims, nb::handle d, const std::string& name, long dim) {
        NestingGuard depth("A data value");
        Py_ssize_t nd = PyList_Check(dims.ptr()) ? PyList_GET_SIZE(dims.ptr()) : 0;
        if (nd == 0) {
            module_logger.debug([&] { return "shape " + name + ": reached scalar at dim " + int_text(dim); });
            return;
        }
        nb::handle node = PyList_GET_ITEM(dims.ptr(), 0);
        Kind dk = ast::kind(node);
        nb::object dname = dict_get(node, "name");
        std::optional<long long> expected;
        if (dk == Kind::NamedRangeDimension) {
            nb::object rd = g.find_decl(dname, {Kind::RangeDeclarationInline});
            if (!rd.is_none()) {
                long long a = bound(node_req(rd, "start"), d);
                expected = range_count(a, bound(node_req(rd, "end"), d));
            }
        } else if (dk == Kind::NamedSetDimension) {
            nb::object set = dict_get(d, dname);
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
        if (!expected) return;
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
    void pre_pass() {
        for (nb::handle d : decls) {
            if (!ast::is_parameter_declaration(ast::kind(d))) continue;
            nb::list dims = dims_of(d);
            if (nb::len(dims) == 0) continue;
            nb::object name = node_req(d, "name");
            nb::object v = dict_get(data, name);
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
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); i += 2)
                    conv[nb::handle(PyList_GET_ITEM(v.ptr(), i))] = nb::handle(PyList_GET_ITEM(v.ptr(), i + 1));
                data[name] = conv;
                continue;
            }
            if (is_seq(v)) check_shape(v, dims, data, str_of(name), 0);
        }
    }

    // ---- steps 5 and 11
    nb::dict keyed_items(nb::handle value, nb::handle index_values) {
        nb::dict out = new_dict();
        if (PyDict_Check(value.ptr())) {
            nb::list keys = nb::borrow<nb::list>(owned(PyDict_Keys(value.ptr())));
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
    nb::object index_values_of(nb::handle dim, Py_ssize_t n) {
        Kind dk = ast::kind(dim);
        if (dk == Kind::NamedSetDimension) {
            nb::object v = dict_get(data, dict_get(dim, "name"));
            nb::object els = set_elements(v);
            return els.is_none() ? nb::object(nb::none()) : els;
        }
        if (dk == Kind::NamedRangeDimension || dk == Kind::RangeIndex) {
            std::optional<std::pair<long long, long long>> r;
            try {
                r = dim_bounds(dim);
            } catch (nb::python_error& e) {
                if (!matches_ordinary_error(e)) throw;
            }
            if (r && range_count(r->first, r->second) == n) return int_range(r->first, r->second);
        }
        return nb::none();
    }

    void typed_set_lines(nb::handle name, nb::handle elements) {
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

    void decl_pass() {
        for (nb::handle d : decls) {
            Kind k = ast::kind(d);
            if (k == Kind::TupleType) {
                if (g.tuple_types.is_none()) g.tuple_types = new_dict();
                nb::object fields = node_req(d, "fields");
                g.tuple_types[node_req(d, "name")] = fields;
            } else if (k == Kind::SetOfTuples || k == Kind::SetOfTuplesExternal) {
                nb::object name = node_req(d, "name");
                nb::object els = get_tuple_set(name, g.ast, data);
                if (!truthy(els)) continue;
                write(name, py_literal(els));
            } else if (k == Kind::SetOfTuplesArrayExternal) {
                nb::object name = node_req(d, "name");
                nb::list dims = dims_of(d);
                nb::object value = dict_get(data, name);
                if (value.is_none()) continue;
                nb::object index_values = nb::none();
                if (nb::len(dims) == 1 && is_seq(value)) index_values = index_values_of(dims[0], length(value));
                nb::dict keyed = keyed_items(value, index_values);
                nb::dict out = new_dict();
                for (auto [key, el] : keyed) {
                    nb::list items = new_list();
                    if (!el.is_none()) {
                        nb::object src = PyDict_Check(el.ptr()) && dict_has(el, interned("elements"))
                                             ? dict_get(el, "elements")
                                             : nb::borrow(el);
                        for (nb::handle it : src) items.append(it);
                    }
                    out[key] = items;
                }
                write(name, py_literal(out));
            } else if (k == Kind::TypedSet || k == Kind::TypedSetExternal) {
                nb::object name = node_req(d, "name");
                nb::object els = dict_get(d, "value");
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
                nb::object index_values = set_elements(dict_get(data, iset));
                nb::dict keyed = keyed_items(value, index_values);
                nb::dict records = new_dict();
                for (auto [key, row] : keyed) {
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
                    records[key] = rec;
                }
                write(name, py_literal(records));
            }
        }
    }

    // ---- step 6
    void working_copies() {
        working = nb::borrow<nb::dict>(owned(PyDict_Copy(data.ptr())));
        for (nb::handle d : decls) {
            Kind k = ast::kind(d);
            bool add = k == Kind::TypedSet || k == Kind::TypedSetExternal || k == Kind::ParameterInline ||
                       k == Kind::ParameterInlineIndexed;
            if (!add) continue;
            nb::object name = node_req(d, "name");
            nb::object v = dict_get(d, "value");
            if (!dict_has(working, name) && !v.is_none()) working[name] = v;
        }
        pref = nb::borrow<nb::dict>(owned(PyDict_Copy(working.ptr())));
        nb::list keys = nb::borrow<nb::list>(owned(PyDict_Keys(working.ptr())));
        for (nb::handle k : keys) {
            if (!PyUnicode_Check(k.ptr())) continue;
            std::string_view s = str_view(k);
            if (s.size() > 5 && s.substr(s.size() - 5) == "__map")
                pref[new_str(s.substr(0, s.size() - 5))] = dict_get(working, k);
        }
    }

    void build_param_map() {
        param_map = new_dict();
        for (nb::handle d : decls)
            if (ast::is_parameter_declaration(ast::kind(d))) param_map[node_req(d, "name")] = d;
    }

    // ---- step 8
    void keyed_array_check() {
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

    // ---- first walk: nested lists over two or more dimensions
    struct DimKeys {
        bool is_range = false;
        long long start = 0, count = 0;
        nb::list labels = new_list();
        Py_ssize_t size() const {
            return is_range ? static_cast<Py_ssize_t>(count) : static_cast<Py_ssize_t>(nb::len(labels));
        }
        bool key(Py_ssize_t p, nb::object& out) const {
            if (p < 0) return false;
            if (is_range) {
                if (p >= count) return false;
                out = nb::int_(start + p);
                return true;
            }
            if (p >= static_cast<Py_ssize_t>(nb::len(labels))) return false;
            out = labels[p];
            return true;
        }
    };

    bool dim_keys(nb::handle dims, std::vector<DimKeys>& out) {
        try {
            for (nb::handle dim : dims) {
                Kind dk = ast::kind(dim);
                DimKeys k;
                if (dk == Kind::NamedRangeDimension || dk == Kind::RangeIndex) {
                    auto r = dim_bounds(dim);
                    if (!r) return false;
                    k.is_range = true;
                    k.start = r->first;
                    k.count = range_count(r->first, r->second);
                } else if (dk == Kind::NamedSetDimension) {
                    k.labels = normalize_set(dict_get(working, node_req(dim, "name")));
                } else {
                    return false;
                }
                out.push_back(std::move(k));
            }
        } catch (nb::python_error& e) {
            if (!matches_ordinary_error(e)) throw;
            return false;
        }
        return true;
    }

    bool flatten_positions(nb::handle arr, std::vector<Py_ssize_t>& pos, const std::vector<DimKeys>& keys,
                           nb::dict& out) {
        NestingGuard depth("A data value");
        bool nested = false;
        if (is_seq(arr))
            for (nb::handle item : arr)
                if (is_seq(item)) {
                    nested = true;
                    break;
                }
        auto leaf = [&](nb::handle v) {
            if (pos.size() != keys.size()) return false;
            nb::list key = new_list();
            for (size_t i = 0; i < keys.size(); ++i) {
                nb::object c;
                if (!keys[i].key(pos[i], c)) return false;
                key.append(c);
            }
            out[owned(PyList_AsTuple(key.ptr()))] = v;
            return true;
        };
        if (is_seq(arr)) {
            Py_ssize_t i = 0;
            for (nb::handle item : arr) {
                pos.push_back(i++);
                bool ok = nested ? flatten_positions(item, pos, keys, out) : leaf(item);
                pos.pop_back();
                if (!ok) return false;
            }
            return true;
        }
        return leaf(arr);
    }

    void first_walk() {
        for (auto [name, value] : pref) {
            nb::object decl = dict_get(param_map, name);
            if (decl.is_none() || !is_seq(value)) continue;
            nb::list dims = dims_of(decl);
            if (nb::len(dims) < 2) continue;
            std::vector<DimKeys> keys;
            if (!dim_keys(dims, keys)) continue;
            nb::dict out = new_dict();
            std::vector<Py_ssize_t> pos;
            if (!flatten_positions(value, pos, keys, out)) continue;
            write(name, dict_literal(out));
            info("Emitting flattened dict for '%s' with %d entries", name, nb::len(out));
            record(name, true);
        }
    }

    // ---- second walk
    bool is_full_key(nb::handle k, nb::handle dims) {
        if (!is_seq(k) || length(k) != static_cast<Py_ssize_t>(nb::len(dims))) return false;
        Py_ssize_t i = 0;
        for (nb::handle dim : dims) {
            nb::handle c = nb::borrow(k)[nb::int_(i++)];
            bool tuple_set = ast::kind(dim) == Kind::NamedSetDimension &&
                             !g.find_decl(dict_get(dim, "name"), {Kind::SetOfTuples, Kind::SetOfTuplesExternal}).is_none();
            if (tuple_set != is_seq(c)) return false;
        }
        return true;
    }

    bool tuple_key_block(nb::handle name, nb::handle value, nb::handle dims) {
        Py_ssize_t nd = static_cast<Py_ssize_t>(nb::len(dims));
        bool has_list_vals = false, all_full = true;
        for (auto [k, v] : nb::borrow<nb::dict>(value)) {
            has_list_vals = has_list_vals || is_seq(v);
            all_full = all_full && is_full_key(k, dims);
        }
        if (!has_list_vals && all_full) {
            nb::dict out = new_dict();
            for (auto [k, v] : nb::borrow<nb::dict>(value)) out[flat_key(k, nd)] = v;
            write(name, dict_literal(out));
            info("Emitting normalized scalar mapping for '%s' with %d entries", name, nb::len(out));
            record(name, true);
            return true;
        }
        if (has_list_vals && !all_full && nd == 2 && ast::kind(dims[0]) == Kind::NamedSetDimension &&
            ast::kind(dims[1]) == Kind::NamedSetDimension) {
            nb::object els;
            try {
                els = get_tuple_set(node_req(dims[1], "name"), g.ast, working);
            } catch (nb::python_error& e) {
                if (!matches_ordinary_error(e)) throw;
                els = new_list();
            }
            if (!els.is_none() && truthy(els)) {
                nb::list set1 = new_list();
                for (nb::handle e : els) set1.append(is_seq(e) ? owned(PySequence_Tuple(e.ptr())) : nb::borrow(e));
                nb::dict flat = new_dict();
                bool ok = true;
                for (auto [k, row] : nb::borrow<nb::dict>(value)) {
                    if (!is_seq(row) || length(row) != static_cast<Py_ssize_t>(nb::len(set1))) {
                        ok = false;
                        break;
                    }
                    nb::object kt = owned(PySequence_Tuple(k.ptr()));
                    Py_ssize_t i = 0;
                    for (nb::handle item : row) flat[nb::make_tuple(kt, set1[i++])] = item;
                }
                if (ok && nb::len(flat) > 0) {
                    write(name, dict_literal(flat));
                    info("Emitting expanded flat mapping for '%s' with %d entries", name, nb::len(flat));
                    record(name, true);
                    return true;
                }
            }
        }
        nb::dict norm = new_dict();
        for (auto [k, v] : nb::borrow<nb::dict>(value)) norm[flat_key(k, nd)] = v;
        write(name, dict_literal(norm));
        info("Emitting fallback normalized mapping for '%s' with %d entries", name, nb::len(norm));
        record(name, true);
        return true;
    }

    // Per-dimension labels of a dictionary over two or more dimensions.
    struct Labels {
        std::string name;
        std::vector<std::optional<DimKeys>> keys;  // nullopt: positions from 1
        std::vector<std::string> dim_names;        // "set 'S'", "range 'R'"
    };
    // A list whose length differs from its dimension: bad data, not a shape
    // for another strategy.
    struct RowMismatch {
        std::string message;
    };

    nb::object pos_label(const Labels& L, size_t d, Py_ssize_t j, Py_ssize_t provided_len) {
        const auto& k = L.keys[d];
        if (k && k->is_range) return nb::int_(k->start + j);
        nb::object out;
        if (k && k->size() == provided_len && k->key(j, out)) return out;
        return nb::int_(j + 1);
    }

    void flatten_labels(const Labels& L, nb::handle node, size_t d, const nb::list& prefix, nb::dict& out) {
        NestingGuard depth("A data value");
        size_t last = L.keys.size() - 1;
        auto extend = [&](nb::handle comp) {
            nb::list p = nb::borrow<nb::list>(owned(PyList_GetSlice(prefix.ptr(), 0, PyList_GET_SIZE(prefix.ptr()))));
            p.append(comp);
            return p;
        };
        auto store_or_descend = [&](const nb::list& p, nb::handle v) {
            if (d == last) out[owned(PyList_AsTuple(p.ptr()))] = v;
            else flatten_labels(L, v, d + 1, p, out);
        };
        if (PyDict_Check(node.ptr())) {
            for (auto [k, v] : nb::borrow<nb::dict>(node)) store_or_descend(extend(to_key(k)), v);
        } else if (is_seq(node)) {
            Py_ssize_t n = length(node), j = 0;
            const auto& keys = L.keys[d];
            if (keys && keys->size() != n)
                throw RowMismatch{"Parameter '" + L.name + "' has a row of " + int_text(n) + " items for key " +
                                  (nb::len(prefix) == 1 ? py_repr(prefix[0]) : py_repr(owned(PyList_AsTuple(prefix.ptr())))) +
                                  ", but " + L.dim_names[d] + " has " + int_text(keys->size()) + " elements."};
            for (nb::handle v : node) {
                store_or_descend(extend(pos_label(L, d, j, n)), v);
                ++j;
            }
        } else {
            store_or_descend(extend(pos_label(L, d, 0, 1)), node);
        }
    }

    bool label_strategy(nb::handle name, nb::handle value, nb::handle dims) {
        Labels L;
        try {
            for (nb::handle dim : dims) {
                Kind dk = ast::kind(dim);
                std::optional<DimKeys> keys;
                if (dk == Kind::NamedSetDimension) {
                    nb::object set_name = node_req(dim, "name");
                    nb::object v = dict_get(working, set_name);
                    if (v.is_none()) {
                        nb::object sd = g.find_decl(set_name, {Kind::TypedSet, Kind::TypedSetExternal, Kind::SetDeclaration, Kind::SetOfTuples, Kind::SetOfTuplesExternal});
                        if (!sd.is_none()) v = dict_get(sd, "value");
                    }
                    if (!v.is_none()) {
                        keys.emplace();
                        keys->labels = normalize_set(v);
                    }
                } else if (dk == Kind::NamedRangeDimension || dk == Kind::RangeIndex) {
                    // A range that cannot be read here positions from 1; one
                    // that can is its first value and count, never a list of them.
                    if (auto r = dim_bounds(dim)) {
                        keys.emplace();
                        keys->is_range = true;
                        keys->start = r->first;
                        keys->count = range_count(r->first, r->second);
                    }
                }
                L.keys.push_back(std::move(keys));
                nb::object dn = dict_get(dim, "name");
                L.dim_names.push_back(dk == Kind::NamedSetDimension ? "set '" + str_of(dn) + "'"
                                      : dn.is_none()              ? std::string("the range")
                                                                  : "range '" + str_of(dn) + "'");
            }
        } catch (nb::python_error& e) {
            if (!matches_ordinary_error(e)) throw;
            return false;
        }
        L.name = str_of(name);
        nb::dict out = new_dict();
        try {
            flatten_labels(L, value, 0, new_list(), out);
        } catch (nb::python_error& e) {
            if (!matches_ordinary_error(e)) throw;
            return false;
        } catch (RowMismatch& m) {
            raise_semantic(m.message);
        }
        if (nb::len(out) == 0) return false;
        write(name, dict_literal(out));
        record(name, true);
        return true;
    }

    void second_walk() {
        for (auto [name, value] : pref) {
            if (emitted.contains(name)) continue;
            nb::object decl = dict_get(param_map, name);
            nb::list dims = decl.is_none() ? new_list() : dims_of(decl);
            if (!decl.is_none() && PyDict_Check(value.ptr())) {
                bool tuple_keys = false;
                std::set<Py_ssize_t> lens;
                for (auto [k, v] : nb::borrow<nb::dict>(value)) {
                    tuple_keys = tuple_keys || is_seq(k);
                    lens.insert(is_seq(k) ? length(k) : 1);
                }
                if (tuple_keys && lens.size() == 1 && *lens.begin() == static_cast<Py_ssize_t>(nb::len(dims))) {
                    bool done = false;
                    try {
                        done = tuple_key_block(name, value, dims);
                    } catch (nb::python_error& e) {
                        if (!matches_ordinary_error(e)) throw;
                    }
                    if (done) continue;
                }
                if (nb::len(dims) > 1 && label_strategy(name, value, dims)) continue;
            }
            if (!decl.is_none() && is_seq(value)) check_shape(value, dims, working, str_of(name), 0);
        }
    }

    // ---- third walk
    bool set_by_range_table(nb::handle name, nb::handle value, nb::handle dims) {
        if (!PyDict_Check(value.ptr()) || nb::len(dims) != 2 || ast::kind(dims[0]) != Kind::NamedSetDimension ||
            ast::kind(dims[1]) != Kind::NamedRangeDimension)
            return false;
        for (auto [k, row] : nb::borrow<nb::dict>(value))
            if (!is_seq(row)) return false;
        auto [start, end] = range_bounds(dims[1]);
        long long expected = range_count(start, end);
        nb::dict table = new_dict();
        for (auto [k, row] : nb::borrow<nb::dict>(value)) {
            Py_ssize_t n = length(row);
            if (n != expected)
                raise_semantic("Parameter '" + str_of(name) + "' row for key " + str_of(k) + " has length " + int_text(n) +
                               "; expected " + int_text(expected) + ".");
            for (long long i = 0; i < expected; ++i)
                table[nb::make_tuple(k, nb::int_(start + i))] = nb::borrow(row)[nb::int_(i)];
        }
        write(name, dict_literal(table));
        record(name, false);
        return true;
    }

    bool set_by_range_lists(nb::handle name, nb::handle value, nb::handle dims) {
        if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) == 0 || nb::len(dims) != 2 ||
            ast::kind(dims[0]) != Kind::NamedSetDimension || ast::kind(dims[1]) != Kind::NamedRangeDimension)
            return false;
        nb::object els = get_tuple_set(node_req(dims[0], "name"), g.ast, working);
        nb::list set_elems = new_list();
        if (!els.is_none() && truthy(els))
            for (nb::handle e : els) set_elems.append(is_seq(e) ? owned(PySequence_Tuple(e.ptr())) : nb::borrow(e));
        auto [start, end] = range_bounds(dims[1]);
        long long expected = range_count(start, end);
        bool pairs = true;
        for (nb::handle item : value) pairs = pairs && is_seq(item) && length(item) == 2;
        if (pairs) {
            nb::dict flat = new_dict();
            bool ok = true;
            for (nb::handle item : value) {
                nb::object key = nb::borrow(item)[nb::int_(0)], row = nb::borrow(item)[nb::int_(1)];
                if (is_seq(key)) key = owned(PySequence_Tuple(key.ptr()));
                if (!is_seq(row) || length(row) != expected) {
                    ok = false;
                    break;
                }
                long long k = 0;
                for (nb::handle v : row) flat[nb::make_tuple(key, nb::int_(start + k++))] = v;
            }
            if (ok && nb::len(flat) > 0) {
                write(name, dict_literal(flat));
                info("Emitting tuple-range flattened dict for '%s' with %d entries", name, nb::len(flat));
                record(name, false);
                return true;
            }
        }
        if (PyList_GET_SIZE(value.ptr()) != static_cast<Py_ssize_t>(nb::len(set_elems))) return false;
        for (nb::handle item : value)
            if (!is_seq(item) || length(item) != expected) return false;
        nb::dict flat = new_dict();
        Py_ssize_t i = 0;
        for (nb::handle item : value) {
            nb::object el = set_elems[i++];
            for (long long p = 0; p < expected; ++p) flat[nb::make_tuple(el, nb::int_(start + p))] = nb::borrow(item)[nb::int_(p)];
        }
        write(name, dict_literal(flat));
        info("Emitting row-major flattened dict for '%s' with %d entries", name, nb::len(flat));
        record(name, false);
        return true;
    }

    std::string json_keyed(nb::handle keys, nb::handle values, bool int_keys, long long start = 0) {
        std::string out = "{";
        Py_ssize_t i = 0;
        // Insertion order with the last value for a repeated key, as a dict would keep them.
        nb::dict d = new_dict();
        for (nb::handle v : values) {
            nb::object k = int_keys ? nb::object(nb::int_(start + i)) : nb::borrow(keys)[nb::int_(i)];
            d[k] = v;
            ++i;
        }
        if (PyDict_GET_SIZE(d.ptr()) >= kLargeLiteral) return large_dict_text(d);
        bool first = true;
        for (auto [k, v] : d) {
            if (!first) out += ", ";
            first = false;
            out += int_keys ? py_repr(k) : json_text(k);
            out += ": ";
            out += json_text(v);
        }
        return out + "}";
    }

    nb::dict paired(nb::handle keys, nb::handle values) {
        nb::dict d = new_dict();
        Py_ssize_t i = 0;
        for (nb::handle v : values) d[nb::borrow(keys)[nb::int_(i++)]] = v;
        return d;
    }

    bool one_dim_lists(nb::handle name, nb::handle value, nb::handle decl) {
        if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) == 0) return false;
        nb::list dims = dims_of(decl);
        if (nb::len(dims) != 1) return false;
        nb::handle dim = dims[0];
        Py_ssize_t n = PyList_GET_SIZE(value.ptr());
        Kind dk = ast::kind(dim);
        if (dk == Kind::NamedRangeDimension) {
            nb::object rname = node_req(dim, "name");
            nb::object set_decl = g.find_decl(rname, {Kind::TypedSet, Kind::TypedSetExternal});
            if (!set_decl.is_none() && dict_has(data, rname)) {
                nb::object els = set_elements(dict_get(data, rname));
                if (els.is_none()) els = new_list();
                Py_ssize_t m = static_cast<Py_ssize_t>(nb::len(els));
                if (m != n)
                    raise_semantic("Parameter '" + str_of(name) + "' has " + int_text(n) + " items but declared set '" +
                                   str_of(rname) + "' has " + int_text(m) + " elements.");
                write(name, json_keyed(els, value, false));
                record(name, false);
                return true;
            }
            // An inline range, or an external one whose ends the data give.
            bool declared = !g.find_decl(rname, {Kind::RangeDeclarationInline}).is_none() ||
                            (!g.find_decl(rname, {Kind::RangeDeclarationExternal}).is_none() &&
                             ast::kind(dict_get(working, rname)) == Kind::RangeData);
            if (!declared) return false;
            nb::dict by_name = new_dict();
            by_name["name"] = rname;
            auto [start, end] = range_bounds(by_name);
            long long expected = range_count(start, end);
            if (n != expected)
                raise_semantic("Parameter '" + str_of(name) + "' has " + int_text(n) + " items but declared range '" +
                               str_of(rname) + "' expects " + int_text(expected) + ".");
            write(name, json_keyed(nb::none(), value, true, start));
            record(name, false);
            return true;
        }
        if (dk != Kind::NamedSetDimension) return false;
        nb::object set_name = node_req(dim, "name");
        nb::object set_decl = g.find_decl(
            set_name, {Kind::SetOfTuples, Kind::SetOfTuplesExternal, Kind::TypedSet, Kind::TypedSetExternal, Kind::SetDeclaration});
        if (!set_decl.is_none()) {
            Kind sk = ast::kind(set_decl);
            nb::object els;
            if (sk == Kind::SetOfTuples || sk == Kind::SetOfTuplesExternal) {
                els = get_tuple_set(set_name, g.ast, data);
                if (!truthy(els)) els = new_list();
            } else if (dict_has(data, set_name)) {
                els = dict_get(data, set_name);
            } else {
                els = dict_get(set_decl, "value");
                if (els.is_none()) els = new_list();
            }
            nb::object unwrapped = set_elements(els);
            if (!unwrapped.is_none() && static_cast<Py_ssize_t>(nb::len(unwrapped)) == n) {
                nb::list keys = new_list();
                for (nb::handle e : unwrapped) keys.append(to_key(e));
                write(name, dict_literal(paired(keys, value)));
                record(name, false);
                return true;
            }
        }
        if (dict_has(data, set_name)) {
            nb::object unwrapped = set_elements(dict_get(data, set_name));
            if (!unwrapped.is_none() && static_cast<Py_ssize_t>(nb::len(unwrapped)) == n) {
                nb::list keys = new_list();
                for (nb::handle e : unwrapped) keys.append(to_key(e));
                write(name, json_keyed(keys, value, false));
                record(name, false);
                return true;
            }
            Py_ssize_t m = unwrapped.is_none() ? 0 : static_cast<Py_ssize_t>(nb::len(unwrapped));
            raise_semantic("Parameter '" + str_of(name) + "' has " + int_text(n) + " items but declared set '" +
                           str_of(set_name) + "' has " + int_text(m) + " elements.");
        }
        if (!set_decl.is_none()) {
            // Elements known from the model: a count that differs is an error.
            Kind sk = ast::kind(set_decl);
            nb::object els = sk == Kind::SetOfTuples || sk == Kind::SetOfTuplesExternal ? get_tuple_set(set_name, g.ast, data)
                                                                                        : dict_get(set_decl, "value");
            nb::object unwrapped = set_elements(els);
            if (!unwrapped.is_none() && nb::len(unwrapped) > 0)
                raise_semantic("Parameter '" + str_of(name) + "' has " + int_text(n) + " items but declared set '" +
                               str_of(set_name) + "' has " + int_text(static_cast<long long>(nb::len(unwrapped))) +
                               " elements.");
        }
        return false;
    }

    void third_walk() {
        for (auto [name, value] : pref) {
            if (emitted.contains(name)) continue;
            nb::object decl = dict_get(param_map, name);
            if (!decl.is_none()) {
                nb::list dims = dims_of(decl);
                if (set_by_range_table(name, value, dims)) continue;
                if (set_by_range_lists(name, value, dims)) continue;
                module_logger.debug([&] {
                    return "_generate_data_declarations: Emitting parameter " + str_of(name) + " type=" +
                           str_of(dict_get(decl, "type")) + " dims=" + py_repr(dict_get(decl, "dimensions"));
                });
            }
            if (!g.find_decl(name, {Kind::TypedSet, Kind::TypedSetExternal}).is_none()) {
                nb::object els = set_elements(value);
                typed_set_lines(name, els.is_none() ? nb::object(new_list()) : els);
                continue;
            }
            if (!decl.is_none()) one_dim_lists(name, value, decl);
        }
    }

    void run() {
        module_logger.debug([] { return std::string("Entering _generate_data_declarations"); });
        wrap_tuple_sets();
        pre_pass();
        g.dict_params = new_set();
        decl_pass();
        working_copies();
        g.line("# Data from .dat file");
        build_param_map();
        keyed_array_check();
        first_walk();
        second_walk();
        decl_pass();
        build_param_map();
        third_walk();
    }
};

}  // namespace

void Gurobi::data_section() { DataSection(*this).run(); }

bool Gurobi::range_bounds(nb::handle dim_or_name, long long& start, long long& end, bool by_name) {
    DataSection ds(*this);
    ds.working = data;
    nb::object dim;
    if (by_name) {
        nb::dict d = new_dict();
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
