#include "support/errors.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "support/pytext.hpp"
#include "support/setelems.hpp"

namespace vantel {

void check_exact_type(nb::handle obj, PyTypeObject* type, const char* name, bool allow_none) {
    if (Py_TYPE(obj.ptr()) == type) return;
    if (allow_none && obj.is_none()) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, type->tp_name, Py_TYPE(obj.ptr())->tp_name);
    throw nb::python_error();
}

nb::object semantic_error_type() {
    // Held weakly: vantel.wrenfold owns the class. A strong reference here
    // (one per module linking this file) kept it and its nanobind __init__
    // alive past interpreter exit, which nanobind reports as a leak.
    static PyObject* ref = nullptr;
    if (ref) {
#if PY_VERSION_HEX >= 0x030D0000
        PyObject* cls = nullptr;
        if (PyWeakref_GetRef(ref, &cls) < 0) throw nb::python_error();
        if (cls) return nb::steal(cls);
#else
        PyObject* cls = PyWeakref_GetObject(ref);
        if (!cls) throw nb::python_error();
        if (cls != Py_None) return nb::borrow(cls);
#endif
    }
    nb::object cls = nb::module_::import_("vantel.wrenfold").attr("SemanticError");
    nb::weakref fresh(cls);
    Py_XDECREF(ref);
    ref = fresh.release().ptr();
    return cls;
}

nb::object make_semantic_error(const std::string& message) { return semantic_error_type()(new_str(message)); }

void raise_semantic(const std::string& message) {
    nb::object err = make_semantic_error(message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
}

void raise_semantic_at(const std::string& message, long lineno) {
    nb::object err = semantic_error_type()(new_str(message), nb::int_(lineno));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
}

void raise_semantic_as(PyObject* also, const std::string& message) {
    // The classes live in vantel.wrenfold (as SemanticError does), made on
    // first use: a static reference here would keep SemanticError and its
    // nanobind __init__ alive past interpreter exit (a leak).
    nb::object module = nb::module_::import_("vantel.wrenfold");
    nb::object made = owned(PyObject_GetAttrString(module.ptr(), "_semantic_as"));
    if (!PyDict_Check(made.ptr())) throw nb::type_error("vantel.wrenfold._semantic_as must be a dict");
    PyObject* found = PyDict_GetItemWithError(made.ptr(), also);
    nb::object cls;
    if (found) {
        cls = nb::borrow(found);
    } else {
        if (PyErr_Occurred()) throw nb::python_error();
        const char* base_name = reinterpret_cast<PyTypeObject*>(also)->tp_name;
        std::string name = std::string("vantel.wrenfold.Semantic") + base_name;
        nb::object bases = owned(PyTuple_Pack(2, semantic_error_type().ptr(), also));
        // Its text is SemanticError's, never a KeyError's repr of it.
        nb::dict ns = new_dict();
        ns["__str__"] = owned(PyObject_GetAttrString(PyExc_BaseException, "__str__"));
        cls = owned(PyErr_NewException(name.c_str(), bases.ptr(), ns.ptr()));
        if (PyDict_SetItem(made.ptr(), also, cls.ptr()) < 0) throw nb::python_error();
    }
    nb::object err = cls(new_str(message));
    PyErr_SetObject(cls.ptr(), err.ptr());
    throw nb::python_error();
}

void lock_failure_as_memory_error(nb::python_error& e) {
    if (!e.matches(PyExc_RuntimeError)) return;
    PyObject* text = PyObject_Str(e.value().ptr());
    if (!text) {
        PyErr_Clear();
        return;
    }
    // "can't allocate lock", "can't allocate read lock", ...
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    static constexpr char kPrefix[] = "can't allocate ";
    bool same = utf8 && size >= static_cast<Py_ssize_t>(sizeof kPrefix - 1) &&
                std::string_view(utf8, sizeof kPrefix - 1) == kPrefix;
    if (!utf8) PyErr_Clear();
    Py_DECREF(text);
    if (!same) return;
    PyErr_NoMemory();
    throw nb::python_error();
}

void malformed_as_semantic(nb::python_error& e) {
    if (e.matches(semantic_error_type())) return;
    const bool key = e.matches(PyExc_KeyError);
    if (!key && !e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError) && !e.matches(PyExc_IndexError))
        return;
    nb::object original = nb::borrow(e.value());
    // str(KeyError('x')) is "'x'": the missing entry's repr.
    std::string what = key ? "missing entry " + py_str(original) : py_str(original);
    nb::object err = make_semantic_error("Malformed syntax tree or data: " + what);
    PyException_SetCause(err.ptr(), original.release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
}

void attach_lineno(nb::python_error& e, nb::handle node) {
    if (!PyDict_Check(node.ptr()) || !e.matches(semantic_error_type())) return;
    // The error being raised stays the one reported: a failed lookup is ignored.
    PyObject* found = PyDict_GetItemWithError(node.ptr(), interned("lineno").ptr());
    if (!found) PyErr_Clear();
    if (!found || !PyLong_CheckExact(found)) return;
    const nb::object line = nb::borrow(found);  // held: the attribute reads below may run Python code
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
    // Of the error's own class: a SemanticError that is also a ValueError stays one.
    PyObject* made = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), message.ptr(),
                                                  line.ptr(), nullptr);
    if (!made || !PyObject_TypeCheck(made, reinterpret_cast<PyTypeObject*>(semantic_error_type().ptr()))) {
        Py_XDECREF(made);
        PyErr_Clear();
        made = semantic_error_type()(message, line).release().ptr();
    }
    nb::object lined = nb::steal(made);
    nb::object tb = e.traceback();
    if (tb.is_valid() && !tb.is_none()) PyException_SetTraceback(lined.ptr(), tb.ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(lined.ptr())), lined.ptr());
    throw nb::python_error();
}

void name_properties(nb::handle type) {
    nb::object items = owned(PyMapping_Items(owned(PyObject_GetAttrString(type.ptr(), "__dict__")).ptr()));
    for (nb::handle item : items) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyObject_TypeCheck(value.ptr(), &PyProperty_Type) || !PyObject_HasAttrString(value.ptr(), "__set_name__"))
            continue;
        nb::object r = owned(PyObject_CallMethod(value.ptr(), "__set_name__", "OO", type.ptr(), key.ptr()));
    }
}

}  // namespace vantel
