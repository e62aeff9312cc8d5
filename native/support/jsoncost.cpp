#include "support/jsoncost.hpp"

#include <algorithm>
#include <cstdint>

namespace vantel::jsoncost {

namespace {

// The interpreter's sizes (64-bit CPython, with the collector's header),
// each rounded up: a dict with its first table, a list with its first
// slots, a text's header, a number, what a dict entry and a container's slot
// take, and the decoder's own (its scanner, its memo of keys).
constexpr uint64_t kDict = 192, kList = 112, kText = 64, kNumber = 32, kEntry = 48, kSlot = 16, kDecoder = 4096;

// Bytes per character of a text holding this UTF-8 lead byte (or escape).
inline int width_of_lead(unsigned char b) {
    if (b < 0xC4) return 1;  // ASCII and U+0080..U+00FF
    if (b < 0xF0) return 2;
    return 4;
}

inline int width_of_code(unsigned long c) { return c < 0x100 ? 1 : c < 0x10000 ? 2 : 4; }

inline int hex4(const unsigned char* p, const unsigned char* end, unsigned long& out) {
    if (end - p < 4) return -1;
    out = 0;
    for (int k = 0; k < 4; ++k) {
        const unsigned char c = p[k];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        out = out * 16 + static_cast<unsigned long>(d);
    }
    return 0;
}

struct Cost {
    uint64_t bytes = 0;
    uint64_t depth = 0;
};

Cost cost_of(const unsigned char* p, const unsigned char* end) {
    Cost cost;
    uint64_t depth = 0, chars = 0;
    int widest = 1;
    for (const unsigned char* q = p; q < end; ++q) {
        if ((*q & 0xC0) != 0x80) ++chars;
        if (*q >= 0x80) widest = std::max(widest, width_of_lead(*q));
    }
    // The whole text decoded first, as one str.
    cost.bytes = kDecoder + kText + chars * static_cast<uint64_t>(widest);
    while (p < end) {
        const unsigned char c = *p;
        if (c == '{' || c == '[') {
            cost.bytes += (c == '{' ? kDict : kList) + kSlot;
            if (++depth > cost.depth) cost.depth = depth;
            ++p;
        } else if (c == '}' || c == ']') {
            if (depth) --depth;
            ++p;
        } else if (c == ':') {
            cost.bytes += kEntry;
            ++p;
        } else if (c == '"') {
            uint64_t n = 0;
            int width = 1;
            for (++p; p < end && *p != '"'; ++n) {
                if (*p == '\\' && p + 1 < end) {
                    unsigned long code;
                    if (p[1] == 'u' && hex4(p + 2, end, code) == 0) {
                        width = std::max(width, (code >= 0xD800 && code < 0xDC00) ? 4 : width_of_code(code));
                        p += 6;
                    } else {
                        p += 2;
                    }
                } else {
                    if (*p >= 0x80) width = std::max(width, width_of_lead(*p));
                    ++p;
                    while (p < end && (*p & 0xC0) == 0x80) ++p;
                }
            }
            ++p;
            cost.bytes += kText + kSlot + n * static_cast<uint64_t>(width);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const unsigned char* start = p;
            while (p < end && ((*p >= '0' && *p <= '9') || *p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E'))
                ++p;
            // An int of many digits takes 4 bytes per 9 of them.
            cost.bytes += kNumber + kSlot + static_cast<uint64_t>(p - start) / 2;
        } else if (c == 't' || c == 'f' || c == 'n') {
            cost.bytes += kSlot;  // the singletons themselves are shared
            while (p < end && *p >= 'a' && *p <= 'z') ++p;
        } else {
            ++p;
        }
    }
    return cost;
}

}  // namespace

nb::tuple json_cost(nb::handle body) {
    if (!PyBytes_Check(body.ptr()) && !PyByteArray_Check(body.ptr())) {
        PyErr_Format(PyExc_TypeError, "body must be bytes or bytearray, got %.200s", Py_TYPE(body.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_buffer view;
    // The view holds a bytearray's size while the bytes are read without the GIL.
    if (PyObject_GetBuffer(body.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    const auto* data = static_cast<const unsigned char*>(view.buf);
    Cost cost;
    {
        nb::gil_scoped_release unlocked;
        cost = cost_of(data, data + view.len);
    }
    PyBuffer_Release(&view);
    return nb::make_tuple(nb::int_(cost.bytes), nb::int_(cost.depth));
}

}  // namespace vantel::jsoncost
