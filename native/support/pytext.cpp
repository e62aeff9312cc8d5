/*
 * Converts Python objects and floats to UTF-8 C++ text, checks names, and sorts lists of strs.
 * Results of repr and str pass through steal_utf8, which takes over the new reference and turns a
 * failed call into a C++ exception. A str without a UTF-8 form ends in raise_unencodable, whether
 * it is met there or in str_view. Sorting first takes a checked copy of the list, then records raw
 * views of its strs, and only then gives up the GIL to compare them. Functions that touch Python
 * objects need the GIL held on entry.
 */
#include "support/pytext.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/errors.hpp"

namespace vantel {

// A str stored with one byte per code point ends at U+00FF, so it cannot hold a surrogate and is
// answered without a scan. For 'a' followed by U+D800 the result is {1, 0xD800}.
std::pair<Py_ssize_t, Py_UCS4> first_surrogate(nb::handle s) {
    PyObject* o = s.ptr();
    if (!PyUnicode_Check(o) || PyUnicode_KIND(o) == PyUnicode_1BYTE_KIND) return {-1, 0};
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return {i, c};
    }
    return {-1, 0};
}

namespace {

// A str without a UTF-8 form: the pending UnicodeEncodeError becomes the
// user's error, naming the text and the surrogate; any other error stays.
[[noreturn]] void raise_unencodable(PyObject* s) {
    // The kind of the pending error is tested before anything clears it. Any other error, such as
    // a MemoryError, leaves the position at -1 and is rethrown unchanged.
    auto [at, c] = PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) ? first_surrogate(s)
                                                                      : std::pair<Py_ssize_t, Py_UCS4>{-1, 0};
    if (at < 0) throw nb::python_error();
    PyErr_Clear();
    PyObject* r = PyObject_Repr(s);
    if (!r) throw nb::python_error();
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(r, &n);  // repr() escapes the surrogate: ASCII
    // p points into a buffer that r owns, so the shown part is copied before r is released. n
    // keeps the full length, which later decides whether dots are added.
    std::string shown = p ? std::string(p, static_cast<size_t>(std::min<Py_ssize_t>(n, 80))) : std::string("?");
    Py_DECREF(r);
    if (!p) throw nb::python_error();
    if (n > 80) shown += "...";
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    raise_semantic("The text " + shown + " holds a lone surrogate (" + code +
                   "), which is no character and has no UTF-8 form: write the character itself");
}

}  // namespace

std::string float_repr(double x) {
    // Format 'r' gives the shortest digits that read back to x, and the flag adds ".0" where they
    // would look like an int: 1.0 becomes "1.0", not "1". The buffer is ours and must go back
    // through PyMem_Free.
    char* buf = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!buf) throw nb::python_error();
    std::string out(buf);
    PyMem_Free(buf);
    return out;
}

// repr would give the bare words inf and nan, which are no Python literals and would be looked up
// as names, so these values are written as calls to float.
std::string float_code(double x) {
    if (std::isnan(x)) return "float('nan')";
    if (std::isinf(x)) return x > 0 ? "float('inf')" : "-float('inf')";
    return float_repr(x);
}

// Takes over the reference s and gives it up on success and failure alike, so callers can pass the
// result of an API call straight in. A null s means that call failed with its error still pending.
static std::string steal_utf8(PyObject* s) {
    if (!s) {
        // A value nested past what the interpreter prints is refused as every walk refuses one.
        if (PyErr_ExceptionMatches(PyExc_RecursionError)) {
            PyErr_Clear();
            raise_passing("A value is nested too deeply to be processed");
        }
        throw nb::python_error();
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        // The reference moves into held because raise_unencodable still reads s and never returns;
        // unwinding then releases it.
        nb::object held = nb::steal(s);
        raise_unencodable(s);
    }
    std::string out(p, static_cast<size_t>(n));
    Py_DECREF(s);
    return out;
}

std::string py_repr(nb::handle obj) { return steal_utf8(PyObject_Repr(obj.ptr())); }

std::string py_str(nb::handle obj) { return steal_utf8(PyObject_Str(obj.ptr())); }

// The text goes through a real str so that the interpreter picks the quotes: it's comes back as
// "it's" in double quotes. Malformed UTF-8 raises UnicodeDecodeError.
std::string str_repr(std::string_view utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
    if (!s) throw nb::python_error();
    PyObject* r = PyObject_Repr(s);
    Py_DECREF(s);
    return steal_utf8(r);
}

// Nothing is copied: the view points into the UTF-8 form cached inside the str, so it must not
// outlive that str.
std::string_view str_view(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) throw nb::type_error("expected str");
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) raise_unencodable(s.ptr());
    return {p, static_cast<size_t>(n)};
}

nb::str new_str(std::string_view utf8) {
    PyObject* o = PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

// Letters are compared by ASCII ranges, independent of the locale. A name such as é, which Python
// itself accepts, is therefore false here, and so is an empty text.
bool is_plain_identifier(std::string_view t) {
    if (t.empty()) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(t[0])) return false;
    for (char c : t)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// The table holds the reserved keywords. Soft keywords such as match and case pass, since Python
// allows them as names.
bool is_safe_python_name(std::string_view t) {
    static constexpr std::string_view keywords[] = {
        "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class",
        "continue", "def", "del", "elif", "else", "except", "finally", "for", "from", "global",
        "if", "import", "in", "is", "lambda", "nonlocal", "not", "or", "pass", "raise",
        "return", "try", "while", "with", "yield"};
    if (!is_plain_identifier(t)) return false;
    for (auto k : keywords)
        if (k == t) return false;
    return true;
}

namespace {

// The raw storage of one str: width of a code point, buffer and length. It owns nothing, so the
// str must stay alive while the view is in use.
struct TextView {
    int kind;
    const void* data;
    Py_ssize_t n;
};

// Python's order of strs: code point by code point, a prefix first.
int compare_texts(const TextView& a, const TextView& b) {
    const Py_ssize_t n = std::min(a.n, b.n);
    // One-byte strs hold one code point per byte and memcmp compares unsigned bytes, so the order
    // is the same as in the slower loop, which also handles strs of different widths.
    if (a.kind == PyUnicode_1BYTE_KIND && b.kind == PyUnicode_1BYTE_KIND) {
        const int c = n ? std::memcmp(a.data, b.data, static_cast<size_t>(n)) : 0;
        if (c != 0) return c;
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 x = PyUnicode_READ(a.kind, a.data, i), y = PyUnicode_READ(b.kind, b.data, i);
            if (x != y) return x < y ? -1 : 1;
        }
    }
    // The common part is equal here, so length decides: "ab" comes before "abc".
    return a.n < b.n ? -1 : a.n > b.n ? 1 : 0;
}

}  // namespace

nb::list str_list_snapshot(nb::handle texts) {
    if (!PyList_Check(texts.ptr())) {
        PyErr_Format(PyExc_TypeError, "texts must be a list, got %.200s", Py_TYPE(texts.ptr())->tp_name);
        throw nb::python_error();
    }
    // The items are checked in the copy, not in the caller's list, so later changes to that list
    // cannot bring in an item that was not checked.
    nb::list items = nb::steal<nb::list>(PySequence_List(texts.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "texts[%zd] must be a str, got %.200s", i, Py_TYPE(item)->tp_name);
            throw nb::python_error();
        }
    }
    return items;
}

nb::list sorted_distinct_texts(nb::handle texts) {
    nb::list items = str_list_snapshot(texts);
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    std::vector<TextView> views;
    views.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);
        views.push_back(TextView{PyUnicode_KIND(item), PyUnicode_DATA(item), PyUnicode_GET_LENGTH(item)});
    }
    // Positions are sorted instead of objects. For ["b", "a", "b"] the order 0, 1, 2 becomes 1, 0,
    // 2 and, without duplicates, 1, 0, which gives ["a", "b"].
    std::vector<Py_ssize_t> order(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
    {
        // Nothing in this block may touch a Python object or its reference count; it reads only
        // the views, whose strs items keeps alive. The GIL is back when the block ends, before the
        // result list is made.
        nb::gil_scoped_release unlocked;
        auto view = [&](Py_ssize_t i) -> const TextView& { return views[static_cast<size_t>(i)]; };
        // The stable sort leaves equal texts in list order and unique keeps the first of each run,
        // so the str returned is the one that came first in the input.
        std::stable_sort(order.begin(), order.end(),
                         [&](Py_ssize_t a, Py_ssize_t b) { return compare_texts(view(a), view(b)) < 0; });
        order.erase(std::unique(order.begin(), order.end(),
                                [&](Py_ssize_t a, Py_ssize_t b) { return compare_texts(view(a), view(b)) == 0; }),
                    order.end());
    }
    nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(order.size())));
    if (!out.is_valid()) throw nb::python_error();
    for (size_t k = 0; k < order.size(); ++k) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), order[k]);
        // PyList_SET_ITEM takes over a reference while items keeps its own, so a new one is made
        // for each slot.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), Py_NewRef(item));
    }
    return out;
}

}  // namespace vantel
