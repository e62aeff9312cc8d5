// Set elements and index values as both generators read them.
#pragma once
#include <nanobind/nanobind.h>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/pytext.hpp"

namespace vantel {
namespace nb = nanobind;

// The elements of a set value: a list or tuple gives its items, a dict its
// "elements" (else its "value") list. Anything else (None, a number, a dict
// with neither key) gives None: the value is not a set.
nb::object set_elements(nb::handle value);

// Decimal text of an integer as Python writes it.
std::string int_text(long long v);
std::string int_text_unsigned(unsigned long long v);
// Sizes and counts print without a signed conversion at each call.
template <std::unsigned_integral U>
std::string int_text(U v) {
    return int_text_unsigned(v);
}

// Index normalisation: a float with an integral value becomes that int;
// every other value is returned unchanged.
nb::object normalize_index(nb::handle value);

// True for int (bool included) and float, subclasses counted.
inline bool is_number(nb::handle v) {
    return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

// A new reference from the C API, or the pending Python error raised.
inline nb::object owned(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// Clears a pending error that the caller turns into an error of the model
// or into a fallback; a MemoryError is raised as it is.
inline void clear_error() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw nb::python_error();
    PyErr_Clear();
}

// New empty containers. nanobind's default constructors leave a failed
// allocation unchecked (a null object and a pending MemoryError).
inline nb::dict new_dict() { return nb::steal<nb::dict>(owned(PyDict_New()).release()); }
inline nb::list new_list() { return nb::steal<nb::list>(owned(PyList_New(0)).release()); }
inline nb::set new_set() { return nb::steal<nb::set>(owned(PySet_New(nullptr)).release()); }

// Python objects told apart as a dict tells its keys (hash, then ==), in an
// open-addressing table sized once for at most n of them. It holds no
// references: the caller keeps the objects alive.
class ObjectTable {
public:
    explicit ObjectTable(size_t n) {
        while (cap_ < 2 * n) cap_ *= 2;
        slots_.assign(cap_, Slot{0, nullptr});
    }
    // 1 when an equal object is in, 0 when `item` was put in, -1 with the
    // Python error of its hash or of an == pending.
    int find_or_put(PyObject* item) {
        const Py_hash_t h = PyObject_Hash(item);
        if (h == -1) return -1;
        // Python hashes ints as themselves: multiples of a power of two would
        // all start at one slot. The multiply spreads them over the table.
        size_t at = static_cast<size_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ULL) >> 32) & (cap_ - 1);
        for (;; at = (at + 1) & (cap_ - 1)) {
            Slot& s = slots_[at];
            if (!s.item) {
                s = {h, item};
                return 0;
            }
            if (s.hash != h) continue;
            const int eq = PyObject_RichCompareBool(s.item, item, Py_EQ);
            if (eq != 0) return eq < 0 ? -1 : 1;
        }
    }

private:
    struct Slot {
        Py_hash_t hash;
        PyObject* item;
    };
    size_t cap_ = 16;
    std::vector<Slot> slots_;
};

// float(v) for an int or float, raising (OverflowError) instead of leaving
// an error pending.
inline double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// bool(v), raising instead of leaving an error pending.
inline bool truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The interned str for a key text, made once per process.
nb::handle interned(std::string_view key);
// Same, for key texts that are mostly literals: asked on every node access, so
// a small cache by address (checked against the text) skips the hashing.
nb::handle interned(const char* key);

// dict[key] by a key text, borrowed; nullptr when absent or not a dict.
PyObject* dict_item(nb::handle dict, const char* key);

// Key lookup in a dict without raising for an unhashable key (None when
// absent or unhashable).
nb::object dict_get(nb::handle dict, nb::handle key);
nb::object dict_get(nb::handle dict, const char* key);
bool dict_has(nb::handle dict, nb::handle key);

// True when node is a dict whose "type" is the text kind.
inline bool kind_is(nb::handle node, const char* kind) {
    if (!PyDict_Check(node.ptr())) return false;
    PyObject* t = dict_item(node, "type");
    return t && PyUnicode_Check(t) && PyUnicode_CompareWithASCIIString(t, kind) == 0;
}

// A node's "type" text, or "" when node is no dict or has none.
inline std::string kind_of(nb::handle node) {
    if (!PyDict_Check(node.ptr())) return {};
    PyObject* t = dict_item(node, "type");
    return t && PyUnicode_Check(t) ? std::string(str_view(t)) : std::string();
}

// dict[key] by a key text; KeyError when absent, as a plain subscript would.
inline nb::object dict_require(nb::handle dict, const char* key) {
    PyObject* v = dict_item(dict, key);
    if (!v) {
        PyErr_SetObject(PyExc_KeyError, new_str(key).ptr());
        throw nb::python_error();
    }
    return nb::borrow(v);
}

}  // namespace vantel
