#include "support/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vantel::redact {

namespace {

// One character folded: letters and digits kept, in lower case (one
// character for one, as the pieces are folded); false for the others.
inline bool fold(Py_UCS4 c, Py_UCS4& out) {
    if (c < 128) {
        if (c >= 'A' && c <= 'Z') {
            out = c + 32;
            return true;
        }
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out = c;
            return true;
        }
        return false;
    }
    if (!Py_UNICODE_ISALNUM(c)) return false;
    out = Py_UNICODE_TOLOWER(c);
    return true;
}

// Polynomial hashes over the folded characters, modulo 2^64, so that the
// hash of the last L characters moves on by one character in O(1).
constexpr uint64_t kBase = 0x100000001B3ULL;

uint64_t power(uint64_t base, long n) {
    uint64_t out = 1;
    for (long i = 0; i < n; ++i) out *= base;
    return out;
}

// A slot of the filter for the hash of a piece of length `length`.
inline size_t filter_slot(uint64_t hash, size_t length) {
    uint64_t x = (hash ^ (static_cast<uint64_t>(length) * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<size_t>(x >> 44);  // 20 bits
}

// The pieces of one length: their exact texts, for the rare hash that
// passes the filter.
struct Length {
    size_t length;
    uint64_t drop;  // kBase^length: what the character leaving the piece weighed
    std::unordered_set<std::u32string> pieces;
};

class Matcher {
public:
    void add(const std::u32string& piece) {
        auto found = std::find_if(lengths_.begin(), lengths_.end(), [&](const Length& l) { return l.length == piece.size(); });
        if (found == lengths_.end()) {
            lengths_.push_back(Length{piece.size(), power(kBase, static_cast<long>(piece.size())), {}});
            found = lengths_.end() - 1;
        }
        found->pieces.insert(piece);
        uint64_t hash = 0;
        for (char32_t c : piece) hash = hash * kBase + c;
        const size_t slot = filter_slot(hash, piece.size());
        filter_[slot / 64] |= uint64_t{1} << (slot % 64);
    }

    bool empty() const { return lengths_.empty(); }

    // The runs [first, last] of the text (character indices) that hold a
    // piece, merged where they touch, in order.
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> runs(int kind, const void* data, Py_ssize_t n) const {
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> out;
        // The last kRing folded characters and where each stands in the text.
        constexpr size_t kRing = 128;
        static_assert(kRing > static_cast<size_t>(kMaxWindow));
        std::array<Py_UCS4, kRing> codes{};
        std::array<Py_ssize_t, kRing> where{};
        std::vector<uint64_t> hashes(lengths_.size(), 0);
        size_t seen = 0;
        std::u32string piece;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c;
            if (!fold(PyUnicode_READ(kind, data, i), c)) continue;
            codes[seen % kRing] = c;
            where[seen % kRing] = i;
            ++seen;
            for (size_t k = 0; k < lengths_.size(); ++k) {
                const Length& l = lengths_[k];
                uint64_t h = hashes[k] * kBase + c;
                if (seen > l.length) h -= static_cast<uint64_t>(codes[(seen - 1 - l.length) % kRing]) * l.drop;
                hashes[k] = h;
                if (seen < l.length) continue;
                const size_t slot = filter_slot(h, l.length);
                if (!(filter_[slot / 64] >> (slot % 64) & 1)) continue;
                piece.clear();
                for (size_t j = seen - l.length; j < seen; ++j) piece.push_back(static_cast<char32_t>(codes[j % kRing]));
                if (!l.pieces.count(piece)) continue;
                Py_ssize_t first = where[(seen - l.length) % kRing];
                while (!out.empty() && first <= out.back().second + 1) {
                    first = std::min(first, out.back().first);
                    out.pop_back();
                }
                out.emplace_back(first, i);
            }
        }
        return out;
    }

private:
    std::vector<Length> lengths_;
    std::vector<uint64_t> filter_ = std::vector<uint64_t>((size_t{1} << 20) / 64, 0);
};

std::u32string folded(nb::handle text) {
    std::u32string out;
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c;
        if (fold(PyUnicode_READ(kind, data, i), c)) out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

Matcher matcher_of(nb::handle forms) {
    Matcher m;
    for (nb::handle entry : forms) {
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3 ||
            !PyUnicode_Check(PyTuple_GET_ITEM(entry.ptr(), 0)) || !PyLong_Check(PyTuple_GET_ITEM(entry.ptr(), 1))) {
            PyErr_SetString(PyExc_TypeError, "a form is a tuple (text, window, whole)");
            throw nb::python_error();
        }
        const long window = PyLong_AsLong(PyTuple_GET_ITEM(entry.ptr(), 1));
        if (window == -1 && PyErr_Occurred()) throw nb::python_error();
        if (window < 1 || window > kMaxWindow) {
            PyErr_Format(PyExc_ValueError, "a form's window must be 1 to %ld characters, got %ld", kMaxWindow, window);
            throw nb::python_error();
        }
        const int whole = PyObject_IsTrue(PyTuple_GET_ITEM(entry.ptr(), 2));
        if (whole < 0) throw nb::python_error();
        const std::u32string form = folded(PyTuple_GET_ITEM(entry.ptr(), 0));
        if (form.empty()) continue;
        const std::u32string reversed(form.rbegin(), form.rend());
        const size_t w = static_cast<size_t>(window);
        for (const std::u32string& f : {form, reversed}) {
            if (f.size() >= w) {
                for (size_t i = 0; i + w <= f.size(); ++i) m.add(f.substr(i, w));
            } else if (whole) {
                m.add(f);
            }
        }
    }
    return m;
}

// Texts from this many characters on are read without the GIL.
constexpr Py_ssize_t kUnlockedFrom = 1 << 16;

nb::object redacted(nb::handle text, const Matcher& m) {
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> runs;
    if (n < kUnlockedFrom) {
        runs = m.runs(kind, data, n);
    } else {
        // The text is immutable and held: other threads (the server's event
        // loop among them) run while a large one is read.
        nb::gil_scoped_release unlocked;
        runs = m.runs(kind, data, n);
    }
    if (runs.empty()) return nb::borrow(text);
    nb::list parts;
    nb::str stars("***");
    Py_ssize_t at = 0;
    for (auto [first, last] : runs) {
        PyObject* part = PyUnicode_Substring(text.ptr(), at, first);
        if (!part) throw nb::python_error();
        parts.append(nb::steal(part));
        parts.append(stars);
        at = last + 1;
    }
    PyObject* tail = PyUnicode_Substring(text.ptr(), at, n);
    if (!tail) throw nb::python_error();
    parts.append(nb::steal(tail));
    PyObject* joined = PyUnicode_Join(nb::str("").ptr(), parts.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

}  // namespace

nb::list redact_texts(nb::handle texts, nb::handle forms) {
    if (!PyList_Check(texts.ptr())) {
        PyErr_Format(PyExc_TypeError, "texts must be a list, got %.200s", Py_TYPE(texts.ptr())->tp_name);
        throw nb::python_error();
    }
    // A snapshot: nothing below runs Python code, but the list is the caller's.
    nb::object items = nb::steal(PySequence_List(texts.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!PyUnicode_Check(PyList_GET_ITEM(items.ptr(), i))) {
            PyErr_Format(PyExc_TypeError, "texts[%zd] must be a str, got %.200s", i,
                         Py_TYPE(PyList_GET_ITEM(items.ptr(), i))->tp_name);
            throw nb::python_error();
        }
    }
    const Matcher m = matcher_of(forms);
    if (m.empty()) return nb::borrow<nb::list>(items);
    PyObject* raw = PyList_New(count);
    if (!raw) throw nb::python_error();
    nb::list out = nb::steal<nb::list>(raw);
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object one = redacted(PyList_GET_ITEM(items.ptr(), i), m);
        PyList_SET_ITEM(out.ptr(), i, one.release().ptr());
    }
    return out;
}

}  // namespace vantel::redact
