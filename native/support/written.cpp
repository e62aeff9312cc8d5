/*
 * Recognises and builds floats that carry their decimal text, through one Python class imported on
 * first use, and keeps a nesting count that tells writers of literals which spelling to use.
 */
#include "support/written.hpp"

#include "support/errors.hpp"
#include "support/setelems.hpp"

namespace vantel {

namespace {

PyObject* written_type() {
    // Held for the life of the module (under the GIL: the first caller makes it).
    static PyObject* type = [] {
        // If the import throws, the static stays uninitialised and the next call tries again.
        nb::object t = nb::module_::import_("vantel._gurobi_helpers").attr("_VantelWritten");
        return t.release().ptr();
    }();
    return type;
}

// A count, not a flag: when an inner WrittenLiterals ends, the outer one still holds.
int literal_depth = 0;  // under the GIL

}  // namespace

bool written_text(PyObject* o, std::string& out) {
    // Plain floats leave here, before written_type() can import anything.
    if (PyFloat_CheckExact(o) || !PyFloat_Check(o)) return false;
    if (Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(written_type())) return false;
    PyObject* dict = PyObject_GenericGetDict(o, nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    PyObject* text = PyDict_GetItemString(dict, "_vantel_text");  // borrowed
    const bool ok = text && PyUnicode_Check(text);
    if (ok) out = std::string(str_view(text));
    Py_DECREF(dict);
    return ok;
}

nb::object make_written(std::string_view text) {
    return owned(PyObject_CallOneArg(written_type(), new_str(std::string(text)).ptr()));
}

WrittenLiterals::WrittenLiterals() { ++literal_depth; }
WrittenLiterals::~WrittenLiterals() { --literal_depth; }
bool WrittenLiterals::on() { return literal_depth > 0; }

}  // namespace vantel
