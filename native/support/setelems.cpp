/*
 * Looks up dict entries and reads set values and indices from Python objects. Text keys are turned
 * into interned str objects that stay for the process, and dict_item, the lookup by text, hands
 * these to the dict; set_elements reads a set node through the same lookup. A lookup by object key
 * treats an unhashable key as absent, while the one by text raises any error. The key tables are
 * plain statics and the calls touch Python objects, so callers must hold the GIL.
 */
#include "support/setelems.hpp"

#include "support/pytext.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace vantel {

nb::object dict_get(nb::handle dict, nb::handle key) {
    if (!PyDict_Check(dict.ptr())) return nb::none();
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) {
            // An unhashable key such as a list raises TypeError, which counts as absent; any other
            // error must reach the caller.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
        }
        return nb::none();
    }
    return nb::borrow(v);
}

nb::handle interned(std::string_view key) {
    // The map's keys view the UTF-8 text of the interned objects, which live
    // for the life of the process.
    static std::unordered_map<std::string_view, PyObject*> table;
    auto it = table.find(key);
    if (it != table.end()) return it->second;
    PyObject* o = PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
    if (!o) throw nb::python_error();
    // Interning may replace `o` by an equal object made earlier, so the text viewed by the table's
    // key is taken from `o` after this step.
    PyUnicode_InternInPlace(&o);
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &n);
    if (!text) throw nb::python_error();
    table.emplace(std::string_view(text, static_cast<size_t>(n)), o);
    return o;
}

nb::handle interned(const char* key) {
    struct Slot {
        const char* key = nullptr;
        const char* text = nullptr;  // the object's own UTF-8, for the check
        PyObject* obj = nullptr;
    };
    static Slot slots[256];
    uintptr_t a = reinterpret_cast<uintptr_t>(key);
    // Two addresses that fall on one slot overwrite each other, which costs only a lookup in the
    // process-wide table.
    Slot& s = slots[((a >> 3) ^ (a >> 11)) & 255];
    // The text is compared too: a key need not be a literal, and a buffer
    // may hold another text at the same address later.
    if (s.key == key && std::strcmp(s.text, key) == 0) return s.obj;
    nb::handle o = interned(std::string_view(key));
    const char* text = PyUnicode_AsUTF8(o.ptr());
    if (!text) throw nb::python_error();
    s = Slot{key, text, o.ptr()};
    return o;
}

PyObject* dict_item(nb::handle dict, const char* key) {
    if (!PyDict_Check(dict.ptr())) return nullptr;
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), interned(key).ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

nb::object dict_get(nb::handle dict, const char* key) {
    PyObject* v = dict_item(dict, key);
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
    if (PyList_Check(v)) return owned(PyList_GetSlice(v, 0, PyList_GET_SIZE(v)));
    if (PyTuple_Check(v)) return owned(PySequence_List(v));
    if (PyDict_Check(v)) {
        // A stored None counts as absent: {"elements": None, "value": [1]} gives [1].
        nb::object inner = dict_get(value, "elements");
        if (inner.is_none()) inner = dict_get(value, "value");
        if (inner.is_none()) return nb::none();
        if (PyList_Check(inner.ptr()) || PyTuple_Check(inner.ptr()))
            return owned(PySequence_List(inner.ptr()));
        return nb::none();
    }
    return nb::none();
}

std::string int_text(long long v) { return py_str(nb::int_(v)); }
std::string int_text_unsigned(unsigned long long v) { return py_str(nb::int_(v)); }

nb::object normalize_index(nb::handle value) {
    if (PyFloat_Check(value.ptr())) {
        double d = PyFloat_AS_DOUBLE(value.ptr());
        // 3.0 becomes 3 and 2.5 stays; infinity and NaN are kept out because PyLong_FromDouble
        // raises for them.
        if (std::isfinite(d) && d == std::floor(d)) return owned(PyLong_FromDouble(d));
    }
    return nb::borrow(value);
}

}  // namespace vantel
