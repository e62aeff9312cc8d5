#include "support/plaindata.hpp"

#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/setelems.hpp"
#include "support/written.hpp"

namespace vantel {

namespace {

bool is_plain_scalar(PyObject* o) {
    return o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) ||
           PyBytes_CheckExact(o);
}

// The exact-type copy of an instance of a str, int or float subclass, made
// by the base type's own slot so that no method of the subclass runs.
nb::object exact_scalar(PyObject* o) {
    if (PyUnicode_Check(o)) return owned(PyUnicode_Type.tp_str(o));
    if (PyLong_Check(o)) return owned(PyLong_Type.tp_as_number->nb_int(o));
    std::string text;
    if (written_text(o, text)) return make_written(text);  // the reader's own, remade: its decimal kept
    if (PyFloat_Check(o)) return owned(PyFloat_FromDouble(PyFloat_AS_DOUBLE(o)));
    return nb::object();
}

// Items of a container as a new list: a snapshot that holds each item, so
// that code run while converting one cannot free another.
nb::object items_of(nb::handle v) { return owned(PySequence_List(v.ptr())); }

}  // namespace

nb::object plain_data(nb::handle value) {
    NestingGuard depth("A data value");
    PyObject* o = value.ptr();
    if (is_plain_scalar(o)) return nb::borrow(value);
    nb::object s = exact_scalar(o);
    if (s.is_valid()) return s;
    if (PyTuple_CheckExact(o)) {
        // A tuple of plain scalars is its own copy: nothing in it can change
        // or run code, so no snapshot is needed (10^5 routes, 10^5 tuples).
        bool plain = true;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(o); plain && i < n; ++i)
            plain = is_plain_scalar(PyTuple_GET_ITEM(o, i));
        if (plain) return nb::borrow(value);
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        nb::object items = items_of(value);
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        bool same = PyList_CheckExact(o) || PyTuple_CheckExact(o);
        nb::list out = nb::borrow<nb::list>(owned(PyList_New(n)));
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle item = PyList_GET_ITEM(items.ptr(), i);
            nb::object p = plain_data(item);
            same = same && p.ptr() == item.ptr();
            PyList_SET_ITEM(out.ptr(), i, p.release().ptr());
        }
        // The caller's list is never shared: its length could change under us.
        if (same && PyTuple_CheckExact(o)) return nb::borrow(value);
        if (PyTuple_Check(o)) return owned(PyList_AsTuple(out.ptr()));
        return out;
    }
    if (PyDict_Check(o)) {
        nb::object items = owned(PyDict_Items(o));
        nb::dict out = new_dict();
        for (nb::handle kv : items) {
            nb::object k = plain_data(PyTuple_GET_ITEM(kv.ptr(), 0));
            nb::object v = plain_data(PyTuple_GET_ITEM(kv.ptr(), 1));
            if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
        }
        return out;
    }
    if (PyAnySet_Check(o)) {
        nb::object items = items_of(value);
        nb::list conv = new_list();
        for (nb::handle item : items) conv.append(plain_data(item));
        return owned(PyFrozenSet_Check(o) ? PyFrozenSet_New(conv.ptr()) : PySet_New(conv.ptr()));
    }
    // Numbers of other libraries: their value, once, here. An object that
    // refuses the conversion stays as it is.
    auto converted = [&](PyObject* r) -> nb::object {
        if (r) return nb::steal(r);
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    };
    if (PyIndex_Check(o))
        if (nb::object r = converted(PyNumber_Index(o)); r.is_valid()) return r;
    if (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float)
        if (nb::object r = converted(PyNumber_Float(o)); r.is_valid()) return r;
    return nb::borrow(value);
}

nb::dict plain_data_dict(nb::handle data) {
    nb::object items = owned(PyDict_Items(data.ptr()));
    nb::dict out = new_dict();
    for (nb::handle kv : items) {
        nb::handle k = PyTuple_GET_ITEM(kv.ptr(), 0);
        nb::object key = PyUnicode_Check(k.ptr()) ? exact_scalar(k.ptr()) : nb::borrow(k);
        nb::object v = plain_data(PyTuple_GET_ITEM(kv.ptr(), 1));
        if (PyDict_SetItem(out.ptr(), key.ptr(), v.ptr()) < 0) throw nb::python_error();
    }
    return out;
}

}  // namespace vantel
