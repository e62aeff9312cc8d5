#include "support/errors.hpp"
#include "support/pytext.hpp"

namespace vantel {

void check_exact_type(nb::handle obj, PyTypeObject* type, const char* name, bool allow_none) {
    if (Py_TYPE(obj.ptr()) == type) return;
    if (allow_none && obj.is_none()) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, type->tp_name, Py_TYPE(obj.ptr())->tp_name);
    throw nb::python_error();
}

nb::handle semantic_error_type() {
    // Held for the life of the process: the class outlives every module that uses it.
    static PyObject* cls = nullptr;
    if (!cls) {
        nb::object mod = nb::module_::import_("vantel.wrenfold");
        cls = nb::object(mod.attr("SemanticError")).release().ptr();
    }
    return cls;
}

nb::object make_semantic_error(const std::string& message) { return semantic_error_type()(text_object(message)); }

void raise_semantic(const std::string& message) {
    nb::object err = make_semantic_error(message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
}

void raise_semantic_at(const std::string& message, long lineno) {
    nb::object err = semantic_error_type()(text_object(message), nb::int_(lineno));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
}

void attach_lineno(nb::python_error& e, nb::handle node) {
    if (!PyDict_Check(node.ptr()) || !e.matches(semantic_error_type())) return;
    PyObject* line = PyDict_GetItemString(node.ptr(), "lineno");  // borrowed; no Python code runs here
    if (!line || !PyLong_CheckExact(line)) return;
    nb::handle err = e.value();
    PyObject* has = PyObject_GetAttrString(err.ptr(), "lineno");
    if (!has) {
        PyErr_Clear();
        return;
    }
    nb::object held = nb::steal(has);
    if (!held.is_none()) return;
    PyObject* msg = PyObject_GetAttrString(err.ptr(), "message");
    if (!msg) {
        PyErr_Clear();
        return;
    }
    nb::object message = nb::steal(msg);
    nb::object lined = semantic_error_type()(message, nb::borrow(line));
    nb::object tb = e.traceback();
    if (tb.is_valid() && !tb.is_none()) PyException_SetTraceback(lined.ptr(), tb.ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(lined.ptr())), lined.ptr());
    throw nb::python_error();
}

}  // namespace vantel
