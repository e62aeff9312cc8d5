/*
 * Turns failures into Python exceptions thrown as nb::python_error. The raising functions set
 * Python's error indicator and then construct nb::python_error, which takes the pending error
 * over, so that order must hold. The functions that receive a caught nb::python_error either
 * return, leaving the caller to rethrow it, or throw a replacement built from it. The
 * SemanticError class is reached through semantic_error_type(), which keeps a weak reference
 * between calls. Lookups that fail while an error is being labelled are cleared, so the first
 * error stays the one reported.
 */
#include "support/errors.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "support/pytext.hpp"
#include "support/setelems.hpp"

namespace vantel {

void check_exact_type(nb::handle obj, PyTypeObject* type, const char* name, bool allow_none) {
    // Types are compared by identity, so a subclass is refused as well: an OrderedDict fails where
    // PyDict_Type is expected.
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
    // A live reference ends the call here; a dead one (the class was freed) falls through to the
    // import below, as on the first call.
    if (ref) {
#if PY_VERSION_HEX >= 0x030D0000
        PyObject* cls = nullptr;
        if (PyWeakref_GetRef(ref, &cls) < 0) throw nb::python_error();
        // PyWeakref_GetRef hands out a new reference, so it is stolen; PyWeakref_GetObject lends
        // one, so that branch borrows.
        if (cls) return nb::steal(cls);
#else
        PyObject* cls = PyWeakref_GetObject(ref);
        if (!cls) throw nb::python_error();
        if (cls != Py_None) return nb::borrow(cls);
#endif
    }
    nb::object cls = nb::module_::import_("vantel.wrenfold").attr("SemanticError");
    nb::weakref fresh(cls);
    // The old reference is dropped only once the new one exists: an import or weakref that throws
    // leaves `ref` as it was.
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

namespace {
// Returns null with a Python error set when the name cannot be made; both callers clear that
// error.
PyObject* passing_name() {
    // Made on first success (a failed allocation is tried again next time, never kept).
    static PyObject* name = nullptr;
    if (!name) name = PyUnicode_InternFromString("__vantel_passes__");
    return name;
}
}  // namespace

void mark_passing(nb::handle exc) {
    PyObject* name = passing_name();
    // A mark that cannot be made leaves the error as it is (taken like any other).
    if (!name || PyObject_SetAttr(exc.ptr(), name, Py_True) < 0) PyErr_Clear();
}

bool passes_through(const nb::python_error& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass without a lookup
    // of the mark.
    if (!e.matches(PyExc_Exception)) return true;
    PyObject* name = passing_name();
    if (!name) {
        PyErr_Clear();
        return false;
    }
    PyObject* value = e.value().ptr();
    if (!value || Py_TYPE(value)->tp_dictoffset == 0) return false;
    // The instance's own dictionary: nothing of the class (a property, __getattr__) runs.
    PyObject* dict = PyObject_GenericGetDict(value, nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    PyObject* mark = PyDict_GetItemWithError(dict, name);  // borrowed, held by dict
    if (!mark) PyErr_Clear();
    // Identity with True is the test, as mark_passing stores that very object; a 1 or another
    // truthy value does not count.
    const bool passes = mark == Py_True;
    Py_DECREF(dict);
    return passes;
}

void raise_passing(const std::string& message) {
    try {
        raise_semantic(message);
    } catch (nb::python_error& e) {
        mark_passing(e.value());
        throw;
    }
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
    // This dict on the module is the cache: the base class is the key, the class made for it the
    // value.
    nb::object made = owned(PyObject_GetAttrString(module.ptr(), "_semantic_as"));
    if (!PyDict_Check(made.ptr())) throw nb::type_error("vantel.wrenfold._semantic_as must be a dict");
    PyObject* found = PyDict_GetItemWithError(made.ptr(), also);
    nb::object cls;
    if (found) {
        cls = nb::borrow(found);
    } else {
        // Null means either no entry or a failed lookup; only the pending error tells them apart.
        if (PyErr_Occurred()) throw nb::python_error();
        const char* base_name = reinterpret_cast<PyTypeObject*>(also)->tp_name;
        // PyErr_NewException splits this at its last dot into module and class: ValueError gives
        // SemanticValueError in vantel.wrenfold.
        std::string name = std::string("vantel.wrenfold.Semantic") + base_name;
        // SemanticError comes first, so where both bases define a method, its own is the one
        // found.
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
    // The length is tested before the view is made: the prefix has 15 characters, and a shorter
    // text must not be read past its end. The bytes belong to `text`, which is released only after
    // the comparison.
    bool same = utf8 && size >= static_cast<Py_ssize_t>(sizeof kPrefix - 1) &&
                std::string_view(utf8, sizeof kPrefix - 1) == kPrefix;
    if (!utf8) PyErr_Clear();
    Py_DECREF(text);
    if (!same) return;
    PyErr_NoMemory();
    throw nb::python_error();
}

void malformed_as_semantic(nb::python_error& e) {
    // Must come first: a class made by raise_semantic_as may also be a KeyError and would
    // otherwise be wrapped a second time.
    if (e.matches(semantic_error_type())) return;
    const bool key = e.matches(PyExc_KeyError);
    if (!key && !e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError) && !e.matches(PyExc_IndexError))
        return;
    nb::object original = nb::borrow(e.value());
    // str(KeyError('x')) is "'x'": the missing entry's repr.
    std::string what = key ? "missing entry " + py_str(original) : py_str(original);
    nb::object err = make_semantic_error("Malformed syntax tree or data: " + what);
    // PyException_SetCause steals its argument, so the reference is released to it.
    PyException_SetCause(err.ptr(), original.release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
}

// A string label wins; otherwise the label template's name and iterators are joined. With name ct,
// iterators i and j, and an env that binds only i, to 1, the result is ct[1,j].
std::string constraint_label(nb::handle node, nb::handle env) {
    if (!PyDict_Check(node.ptr())) return {};
    // Lookups that fail leave the constraint unnamed: the error being raised stays the one reported.
    auto field = [](nb::handle d, const char* key) -> nb::object {
        PyObject* found = PyDict_GetItemWithError(d.ptr(), interned(key).ptr());
        if (!found) PyErr_Clear();
        return found ? nb::borrow(found) : nb::object();
    };
    nb::object label = field(node, "label");
    if (label.is_valid() && PyUnicode_Check(label.ptr())) return std::string(str_view(label));
    nb::object tmpl = field(node, "label_template");
    if (!tmpl.is_valid() || !PyDict_Check(tmpl.ptr())) return {};
    nb::object name = field(tmpl, "name");
    if (!name.is_valid() || !PyUnicode_Check(name.ptr())) return {};
    std::string out(str_view(name));
    nb::object its = field(tmpl, "iterators");
    if (!its.is_valid() || !PyList_Check(its.ptr()) || PyList_GET_SIZE(its.ptr()) == 0) return out;
    out += '[';
    // The size is read again on each pass and the item is held, because str() below may run Python
    // code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(its.ptr()); ++i) {
        nb::object it = nb::borrow(PyList_GET_ITEM(its.ptr(), i));
        if (!PyUnicode_Check(it.ptr())) return std::string(str_view(name));
        if (i) out += ',';
        PyObject* v = env.is_valid() && PyDict_Check(env.ptr()) ? PyDict_GetItemWithError(env.ptr(), it.ptr()) : nullptr;
        if (!v) PyErr_Clear();
        if (!v) {
            out += str_view(it);
            continue;
        }
        const nb::object held = nb::borrow(v);  // str() may run Python code
        PyObject* text = PyObject_Str(held.ptr());
        if (!text) {
            PyErr_Clear();
            out += str_view(it);
            continue;
        }
        out += str_view(nb::steal(text));
    }
    return out + ']';
}

void attach_lineno(nb::python_error& e, nb::handle node, nb::handle env) {
    if (!PyDict_Check(node.ptr()) || !e.matches(semantic_error_type())) return;
    // The error being raised stays the one reported: a failed lookup is ignored.
    PyObject* found = PyDict_GetItemWithError(node.ptr(), interned("lineno").ptr());
    if (!found) PyErr_Clear();
    // The exact check keeps out True and False, which are ints to Python.
    nb::object line = found && PyLong_CheckExact(found) ? nb::borrow(found) : nb::none();
    const std::string label = constraint_label(node, env);
    if (line.is_none() && label.empty()) return;
    nb::handle err = e.value();
    auto attr = [&](const char* key) -> nb::object {
        PyObject* has = PyObject_GetAttrString(err.ptr(), key);
        if (!has) PyErr_Clear();
        return has ? nb::steal(has) : nb::object();
    };
    nb::object has_line = attr("lineno"), has_label = attr("constraint");
    if (!has_line.is_valid()) return;
    if (!has_label.is_valid()) has_label = nb::none();
    const bool add_line = has_line.is_none() && !line.is_none();
    const bool add_label = has_label.is_none() && !label.empty();
    if (!add_line && !add_label) return;
    nb::object message = attr("message");
    if (!message.is_valid()) return;
    nb::object new_line = add_line ? line : has_line;
    nb::object new_label = add_label ? nb::object(new_str(label)) : has_label;
    // Of the error's own class: a SemanticError that is also a ValueError stays one.
    PyObject* made = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), message.ptr(),
                                                  new_line.ptr(), new_label.ptr(), nullptr);
    // A class that refuses these three arguments, or yields something that is no SemanticError,
    // gives way to plain SemanticError; the extra base is then lost.
    if (!made || !PyObject_TypeCheck(made, reinterpret_cast<PyTypeObject*>(semantic_error_type().ptr()))) {
        Py_XDECREF(made);
        PyErr_Clear();
        made = semantic_error_type()(message, new_line, new_label).release().ptr();
    }
    nb::object lined = nb::steal(made);
    // What the error carried beside its message (a cause, attributes a raiser
    // set on it) stays with it.
    if (PyObject* cause = PyException_GetCause(err.ptr())) PyException_SetCause(lined.ptr(), cause);
    // The instance attributes are copied too, the mark of mark_passing among them, so that
    // passes_through still answers true for the new error.
    nb::object own = attr("__dict__");
    PyObject* fresh = PyObject_GetAttrString(lined.ptr(), "__dict__");
    if (!fresh) PyErr_Clear();
    nb::object fresh_dict = fresh ? nb::steal(fresh) : nb::object();
    if (own.is_valid() && PyDict_Check(own.ptr()) && fresh_dict.is_valid() && PyDict_Check(fresh_dict.ptr())) {
        // A separate list is walked, as setting attributes may run Python code that touches the
        // dictionary itself.
        nb::object items = nb::steal(PyDict_Items(own.ptr()));
        if (!items.is_valid()) PyErr_Clear();
        else
            for (nb::handle item : items) {
                nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
                // The new error's own message, line and constraint stay.
                const int has = PyDict_Contains(fresh_dict.ptr(), key.ptr());
                if (has < 0) PyErr_Clear();
                if (has != 0) continue;
                if (PyObject_SetAttr(lined.ptr(), key.ptr(), PyTuple_GET_ITEM(item.ptr(), 1)) < 0) PyErr_Clear();
            }
    }
    nb::object tb = e.traceback();
    if (tb.is_valid() && !tb.is_none()) PyException_SetTraceback(lined.ptr(), tb.ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(lined.ptr())), lined.ptr());
    throw nb::python_error();
}

void name_properties(nb::handle type) {
    nb::object items = owned(PyMapping_Items(owned(PyObject_GetAttrString(type.ptr(), "__dict__")).ptr()));
    for (nb::handle item : items) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        // Where Python's property type has no __set_name__, its properties are left as they are.
        if (!PyObject_TypeCheck(value.ptr(), &PyProperty_Type) || !PyObject_HasAttrString(value.ptr(), "__set_name__"))
            continue;
        nb::object r = owned(PyObject_CallMethod(value.ptr(), "__set_name__", "OO", type.ptr(), key.ptr()));
    }
}


// Only builds the text; deciding that no double holds the bound is the caller's part. Past 2**53
// doubles lie at least 2 apart, so 9007199254740993 falls between 9007199254740992 and
// 9007199254740994.
std::string unheld_integer_bound(const std::string& bound, const std::string& variable) {
    return "The bound " + bound + " of the integer variable '" + variable +
           "' is a whole number past 2**53 that no double holds: the solvers could not tell the values next to "
           "it apart. Bound it within 2**53 (9007199254740992), or write it as an offset from a number "
           "(x = 9007199254740993 + y, y from 0).";
}

}  // namespace vantel
