#include "support/setelems.hpp"

#include <cmath>

namespace vantel {

nb::object dict_get(nb::handle dict, nb::handle key) {
    if (!PyDict_Check(dict.ptr())) return nb::none();
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
        }
        return nb::none();
    }
    return nb::borrow(v);
}

nb::object dict_get(nb::handle dict, const char* key) {
    if (!PyDict_Check(dict.ptr())) return nb::none();
    PyObject* v = PyDict_GetItemString(dict.ptr(), key);
    return v ? nb::borrow(v) : nb::none();
}

bool dict_has(nb::handle dict, nb::handle key) {
    if (!PyDict_Check(dict.ptr())) return false;
    int r = PyDict_Contains(dict.ptr(), key.ptr());
    if (r < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

nb::object set_elements(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyList_Check(v)) return nb::steal(PyList_GetSlice(v, 0, PyList_GET_SIZE(v)));
    if (PyTuple_Check(v)) return nb::steal(PySequence_List(v));
    if (PyDict_Check(v)) {
        nb::object inner = dict_get(value, "elements");
        if (inner.is_none()) inner = dict_get(value, "value");
        if (inner.is_none()) return nb::none();
        if (PyList_Check(inner.ptr()) || PyTuple_Check(inner.ptr()))
            return nb::steal(PySequence_List(inner.ptr()));
        return nb::none();
    }
    return nb::none();
}

nb::object normalize_index(nb::handle value) {
    if (PyFloat_Check(value.ptr())) {
        double d = PyFloat_AS_DOUBLE(value.ptr());
        if (std::isfinite(d) && d == std::floor(d)) return nb::steal(PyLong_FromDouble(d));
    }
    return nb::borrow(value);
}

}  // namespace vantel
