// How the data section writes a dictionary: its display, or keys and values
// apart when it is large.
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fellmark/datasection.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/work.hpp"

namespace vantel::fellmark::datasection {

namespace {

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
    auto u = [](Py_ssize_t i) { return static_cast<size_t>(i); };
    for (Py_ssize_t d = 0; d < n; ++d) {
        index.push_back(new_dict());
        labels.push_back(new_list());
        at[u(d)].reserve(u(count));
    }
    for (Py_ssize_t p = 0; p < count; ++p) {
        PyObject* k = PyList_GET_ITEM(keys.ptr(), p);
        if (tuples ? !(PyTuple_CheckExact(k) && PyTuple_GET_SIZE(k) == n) : PyTuple_CheckExact(k)) return std::nullopt;
        for (Py_ssize_t d = 0; d < n; ++d) {
            PyObject* part = tuples ? PyTuple_GET_ITEM(k, d) : k;
            if (!plain_key_part(part)) return std::nullopt;
            PyObject* got = PyDict_GetItemWithError(index[u(d)].ptr(), part);
            Py_ssize_t i;
            if (got) {
                i = PyLong_AsSsize_t(got);
                if (!same_literal(part, PyList_GET_ITEM(labels[u(d)].ptr(), i))) return std::nullopt;
            } else {
                if (PyErr_Occurred()) throw nb::python_error();
                i = PyList_GET_SIZE(labels[u(d)].ptr());
                nb::object pos = owned(PyLong_FromSsize_t(i));
                if (PyDict_SetItem(index[u(d)].ptr(), part, pos.ptr()) < 0 || PyList_Append(labels[u(d)].ptr(), part) < 0)
                    throw nb::python_error();
            }
            at[u(d)].push_back(i);
        }
    }
    // Complete: as many keys as the product of the label counts, each in its
    // row-major place.
    Py_ssize_t total = 1;
    for (Py_ssize_t d = 0; d < n; ++d) {
        Py_ssize_t s = PyList_GET_SIZE(labels[u(d)].ptr());
        if (s > count / total) return std::nullopt;
        total *= s;
    }
    if (total != count) return std::nullopt;
    for (Py_ssize_t p = 0; p < count; ++p) {
        Py_ssize_t rest = p;
        for (Py_ssize_t d = n; d-- > 0;) {
            Py_ssize_t s = PyList_GET_SIZE(labels[u(d)].ptr());
            if (at[u(d)][u(p)] != rest % s) return std::nullopt;
            rest /= s;
        }
    }
    if (!tuples) return labels_text(labels[0]);
    if (n == 1) return "((k,) for k in " + labels_text(labels[0]) + ")";
    // product() holds each position's labels once: every key shares them.
    std::string out = "itertools.product(";
    for (Py_ssize_t d = 0; d < n; ++d) out += (d ? ", " : "") + labels_text(labels[u(d)]);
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
        vantel::work::tick();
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

}  // namespace

// A parameter's dictionary as the program writes it: its display, or keys
// and values apart when it is large.
std::string dict_literal(const nb::dict& d) {
    return PyDict_GET_SIZE(d.ptr()) >= kLargeLiteral ? large_dict_text(d) : py_literal(d);
}

std::string DataSection::json_keyed(nb::handle keys, nb::handle values, bool int_keys, long long start) {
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

}  // namespace vantel::fellmark::datasection
