#include "frontend/values.hpp"

#include "support/pytext.hpp"

#if defined(__linux__)
#endif

#include <cstdint>
#include <cstring>

namespace vantel::frontend {

nb::object int_value(std::string_view digits, bool negate) {
    // Up to 18 digits fit an int64 exactly; longer literals go through CPython.
    if (digits.size() <= 18) {
        long long v = 0;
        for (char c : digits) v = v * 10 + (c - '0');
        return owned(PyLong_FromLongLong(negate ? -v : v));
    }
    std::string buf;
    buf.reserve(digits.size() + 1);
    if (negate) buf += '-';
    buf.append(digits);
    PyObject* r = PyLong_FromString(buf.c_str(), nullptr, 10);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object float_value(std::string_view text, bool negate) {
    char small[64];
    std::string big;
    const char* p;
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
        p = small;
    } else {
        big.assign(text);
        p = big.c_str();
    }
    // NULL overflow exception: huge literals become inf, as float() does.
    double d = PyOS_string_to_double(p, nullptr, nullptr);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return owned(PyFloat_FromDouble(negate ? -d : d));
}

std::string int_text(long long v) { return vantel::py_str(owned(PyLong_FromLongLong(v))); }

nb::object first_duplicate(nb::handle items) {
    nb::object seen = owned(PySet_New(nullptr));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);
        int has = PySet_Contains(seen.ptr(), item);
        if (has < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        if (has) return nb::borrow(item);
        if (PySet_Add(seen.ptr(), item) < 0) throw nb::python_error();
    }
    return nb::object();
}

nb::str make_str(std::string_view utf8) {
    return nb::str(utf8.data(), utf8.size());
}

nb::object deep_copy(nb::handle v, long line) {
    if (stack_low())
        throw TextError{"Unsupported nesting depth: an expression is nested too deeply to be expanded", line};
    PyObject* o = v.ptr();
    if (PyDict_CheckExact(o)) {
        nb::dict out;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &value)) {
            nb::object c = deep_copy(value, line);
            if (PyDict_SetItem(out.ptr(), key, c.ptr()) < 0) throw nb::python_error();
        }
        return out;
    }
    if (PyList_CheckExact(o)) {
        Py_ssize_t n = PyList_GET_SIZE(o);
        nb::object out = owned(PyList_New(n));
        if (!out.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object c = deep_copy(PyList_GET_ITEM(o, i), line);
            PyList_SET_ITEM(out.ptr(), i, c.release().ptr());
        }
        return out;
    }
    return nb::borrow(v);
}

}  // namespace vantel::frontend
