#include "frontend/values.hpp"
#include "support/rational.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frontend/spines.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"

namespace vantel::frontend {

std::string text_of(nb::handle s) { return std::string(vantel::str_view(s)); }

namespace {

// Long literals are shown by their start and their length.
std::string shown_literal(std::string_view text, bool negate) {
    std::string out = negate ? "-" : "";
    if (text.size() <= 24) return out + std::string(text);
    return out + std::string(text.substr(0, 12)) + "... (" + int_text(static_cast<long long>(text.size())) + " characters)";
}

nb::object int_value(const Token& t, bool negate) {
    std::string_view digits = t.text;
    size_t k = 0;
    while (k + 1 < digits.size() && digits[k] == '0') ++k;  // leading zeros
    digits.remove_prefix(k);
    unsigned long long v = 0;
    bool fits = digits.size() <= 19;
    for (char c : digits) {
        if (!fits) break;
        unsigned long long d = static_cast<unsigned long long>(c - '0');
        if (v > (static_cast<unsigned long long>(kMaxInt) - d) / 10) fits = false;
        else v = v * 10 + d;
    }
    if (!fits)
        throw TextError{"Unsupported integer " + shown_literal(t.text, negate) +
                            ": integers must lie between -9223372036854775807 and 9223372036854775807; "
                            "write a larger number as a float (for example 1.5e30)",
                        t.line};
    long long s = static_cast<long long>(v);
    return owned(PyLong_FromLongLong(negate ? -s : s));
}

nb::object float_value(const Token& t, bool negate) {
    const std::string_view text = t.text;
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
    // NULL overflow exception: huge literals come back as inf, refused below.
    double d = PyOS_string_to_double(p, nullptr, nullptr);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (std::isinf(d))
        throw TextError{"Unsupported number " + shown_literal(text, negate) +
                            ": it is beyond the range of floats (about 1.8e308); write infinity for an "
                            "unbounded value",
                        t.line};
    return owned(PyFloat_FromDouble(negate ? -d : d));
}

}  // namespace

nb::object number_value(const Token& t, bool negate) {
    return t.kind == Tok::Int ? int_value(t, negate) : float_value(t, negate);
}

nb::object unheld_whole(const Token& t, bool negate) {
    if (t.kind != Tok::Float) return nb::object();
    // The text as digits times a power of ten: [mantissa digits][.digits][e[+-]exp].
    std::string digits;
    long long scale = 0;  // value = digits * 10**scale
    size_t i = 0;
    const std::string_view s = t.text;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) digits += s[i];
    if (i < s.size() && s[i] == '.')
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            digits += s[i];
            --scale;
        }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
        long long e = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            if (e < 1000) e = e * 10 + (s[i] - '0');
        scale += neg ? -e : e;
    }
    if (i != s.size()) return nb::object();
    size_t k = digits.find_first_not_of('0');
    if (k == std::string::npos) return nb::object();
    digits.erase(0, k);
    // Whole: the digits dropped by a negative scale are zeros.
    while (scale < 0 && !digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++scale;
    }
    if (scale < 0) return nb::object();
    // Numbers past 2**53 up to the float range (309 digits) are asked about: past the solvers'
    // "no bound" (1e20) too, where a row over whole numbers may still divide them down.
    if (digits.size() + static_cast<size_t>(scale) > 309) return nb::object();
    digits.append(static_cast<size_t>(scale), '0');
    nb::object exact = owned(PyLong_FromString(digits.c_str(), nullptr, 10));
    const double d = PyLong_AsDouble(exact.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (!(d >= 9007199254740992.0)) return nb::object();
    nb::object back = owned(PyLong_FromDouble(d));
    const int same = PyObject_RichCompareBool(back.ptr(), exact.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (same) return nb::object();
    return negate ? owned(PyNumber_Negative(exact.ptr())) : exact;
}

nb::object spelled(const Token& t, bool negate) {
    if (nb::object whole = unheld_whole(t, negate); whole.is_valid()) return whole;
    if (t.kind != Tok::Float) return nb::object();
    const vantel::rat::Rat written = vantel::rat::of_text(t.text);
    if (!written.ok()) return nb::object();  // past 127 bits: its double stands
    nb::object d = float_value(t, false);
    const vantel::rat::Rat held = vantel::rat::of_double(PyFloat_AS_DOUBLE(d.ptr()));
    if (held.ok() && vantel::rat::cmp(written, held) == 0) return nb::object();
    return new_str((negate ? "-" : "") + std::string(t.text));
}

bool fits_int64(nb::handle v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0 && x >= -kMaxInt;
}

namespace {

// Exact str, int, float and bool values and tuples of them: their hash and
// equality run no Python code and cannot fail.
bool plain_key(PyObject* v, int depth = 0) {
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v)) return true;
    if (!PyTuple_CheckExact(v) || depth > 8) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i)
        if (!plain_key(PyTuple_GET_ITEM(v, i), depth + 1)) return false;
    return true;
}

// first_duplicate over plain elements: their hashes in a table sized once,
// equality asked only of equal hashes, no Python set made and dropped.
// `plain` is set false (and nothing returned) at the first element that is
// not plain, before anything of it is hashed.
nb::object first_plain_duplicate(PyObject* list, bool& plain) {
    plain = true;
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(list));
    ObjectTable table(n);  // borrowed items: the list is not changed while it is read
    for (size_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
        if (!plain_key(item)) {
            plain = false;
            return nb::object();
        }
        const int seen = table.find_or_put(item);
        if (seen < 0) throw nb::python_error();
        if (seen) return nb::borrow(item);
    }
    return nb::object();
}

}  // namespace

nb::object first_duplicate(nb::handle items) {
    bool plain = true;
    nb::object dup = first_plain_duplicate(items.ptr(), plain);
    if (plain) return dup;
    nb::object seen = owned(PySet_New(nullptr));
    // __hash__ and __eq__ of an element may change the list: each element is
    // held while it is compared, and the length is read at every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        int has = PySet_Contains(seen.ptr(), item.ptr());
        if (has < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        if (has) return item;
        if (PySet_Add(seen.ptr(), item.ptr()) < 0) throw nb::python_error();
    }
    return nb::object();
}

nb::object deep_copy(nb::handle v, CopyBudget* budget) {
    CopyHold* hold = nullptr;
    auto shell = [&](PyObject* src) -> nb::object {
        if (PyDict_Check(src)) {
            if (budget) budget->spend();
            if (hold) hold->add();
            return new_dict();
        }
        // Slots are filled in order below; a list dropped half-filled is freed cleanly.
        return owned(PyList_New(PyList_GET_SIZE(src)));
    };
    PyObject* root_src = v.ptr();
    if (!PyDict_Check(root_src) && !PyList_Check(root_src)) return nb::borrow(v);
    struct Frame {
        PyObject* src;  // borrowed: the source is not changed while it is copied
        PyObject* dst;  // owned by its parent (or by `root`)
        Py_ssize_t pos;
    };
    nb::object root = shell(root_src);
    // A copy of a long sum is held as the original is.
    CopyHold held(root);
    hold = &held;
    std::vector<Frame> todo{{root_src, root.ptr(), 0}};
    while (!todo.empty()) {
        Frame& f = todo.back();
        PyObject* src = f.src;
        PyObject* dst = f.dst;
        PyObject* child;
        PyObject* key = nullptr;
        Py_ssize_t slot = 0;
        if (PyDict_Check(src)) {
            if (!PyDict_Next(src, &f.pos, &key, &child)) {
                todo.pop_back();
                continue;
            }
        } else {
            if (f.pos >= PyList_GET_SIZE(src)) {
                todo.pop_back();
                continue;
            }
            slot = f.pos++;
            child = PyList_GET_ITEM(src, slot);
        }
        const bool container = PyDict_Check(child) || PyList_Check(child);
        nb::object c = container ? shell(child) : nb::borrow(child);
        if (key) {
            if (PyDict_SetItem(dst, key, c.ptr()) < 0) throw nb::python_error();
        } else {
            PyList_SET_ITEM(dst, slot, Py_NewRef(c.ptr()));
        }
        if (container) todo.push_back({child, c.ptr(), 0});
    }
    held.finish();
    return root;
}

}  // namespace vantel::frontend
