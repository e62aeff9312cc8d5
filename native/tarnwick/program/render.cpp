// Text of the per-column attributes as the program writes them, from the
// native data or from the attribute lists, whichever holds them.
#include "support/errors.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/work.hpp"
#include "tarnwick/program/build.hpp"
#include "tarnwick/declarations.hpp"

namespace vantel::tarnwick {

namespace {

// str.isalnum() of a UTF-8 text, by the character test CPython's own method uses.
bool is_alnum_text(const std::string& utf8) {
    // An empty text is no match, as str.isalnum() has it. alias_line relies on this: for 'x__'
    // nothing is left once the underscores are dropped, and no alias is written.
    if (utf8.empty()) return false;
    bool ascii = true;
    // ASCII bytes are judged here without making a Python string. The first byte of 0x80 or more
    // stops the scan and leaves the whole text to the code point loop below, since a single byte
    // of a longer UTF-8 sequence says nothing about its character.
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        if (!std::isalnum(c)) return false;
    }
    if (ascii) return true;
    nb::str f = new_str(utf8);
    Py_ssize_t n = PyUnicode_GET_LENGTH(f.ptr());
    int kind = PyUnicode_KIND(f.ptr());
    const void* data = PyUnicode_DATA(f.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISALNUM(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// A bound side as the variable section writes it.
void append_side_text(std::string& out, nb::handle v) {
    if (v.is_none()) {
        out += "None";
    } else if (PyFloat_Check(v.ptr())) {
        out += float_code(PyFloat_AS_DOUBLE(v.ptr()));
    } else if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
        out += py_str(v);
    } else {
        // Whatever is left, a bool included, goes through Python's float conversion, so True is
        // written as the float 1. As -1.0 is also a valid bound, the error flag decides whether
        // the conversion failed.
        double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        out += float_code(d);
    }
}

// Writes one side of one column's bounds. The three kinds held natively are written straight from
// the number whatever side_format says; any other kind is fetched as a Python object and written
// in the style the caller asks for.
void append_bound(std::string& out, Generator& g, int64_t col, bool upper, bool side_format) {
    const Bound& b = upper ? g.hi_[static_cast<size_t>(col)] : g.lo_[static_cast<size_t>(col)];
    switch (b.kind) {
        case Bound::NONE: out += "None"; return;
        case Bound::INT: out += int_text(static_cast<long long>(b.v)); return;
        case Bound::FLOAT: out += float_code(b.v); return;
        default: {
            nb::object o = g.bound_object(col, upper);
            if (side_format) append_side_text(out, o);
            else append_py_literal(out, o);
        }
    }
}

}  // namespace

// A count below zero or past the end means the whole list: with five names, 3 writes three of
// them, while -1 and 9 write five. When the names are not held natively the attribute is written
// whole and count has no effect.
void append_names_literal(Generator& g, std::string& out, int64_t count) {
    if (!g.native(F_NAMES)) {
        out += py_repr(g.attr("var_names"));
        return;
    }
    std::shared_ptr<const Naming> nm = g.naming();
    int64_t n = count < 0 || count > nm->count ? nm->count : count;
    out += '[';
    for (int64_t i = 0; i < n; ++i) {
        vantel::work::tick();
        if (i) out += ", ";
        append_str_literal(out, nm->name_text(i));
    }
    out += ']';
}

// Both branches write the same shape, a list of [lower, upper] pairs, so a reader of the text
// cannot tell where the bounds came from. side_format picks how a Python value is written, not the
// layout.
void append_bounds_literal(Generator& g, std::string& out, bool side_format) {
    if (!g.native(F_BOUNDS)) {
        out += '[';
        bool first = true;
        for (nb::handle pair : g.attr("bounds")) {
            if (!first) out += ", ";
            first = false;
            out += '[';
            if (side_format) append_side_text(out, pair[nb::int_(0)]);
            else append_py_literal(out, pair[nb::int_(0)]);
            out += ", ";
            if (side_format) append_side_text(out, pair[nb::int_(1)]);
            else append_py_literal(out, pair[nb::int_(1)]);
            out += ']';
        }
        out += ']';
        return;
    }
    // The room is an estimate that saves regrowth; longer pairs still fit, as the string grows
    // when it must.
    out.reserve(out.size() + g.lo_.size() * 14);
    out += '[';
    for (size_t i = 0; i < g.lo_.size(); ++i) {
        vantel::work::tick();
        if (i) out += ", ";
        out += '[';
        append_bound(out, g, static_cast<int64_t>(i), false, side_format);
        out += ", ";
        append_bound(out, g, static_cast<int64_t>(i), true, side_format);
        out += ']';
    }
    out += ']';
}

void append_integrality_literal(Generator& g, std::string& out) {
    if (!g.native(F_INTEG)) {
        out += py_literal(g.attr("integrality"));
        return;
    }
    append_int_list(out, g.integ_, g.integ_.size());
}

void append_cost_literal(Generator& g, std::string& out) {
    if (!g.native(F_COST)) {
        out += py_literal(g.attr("c"));
        return;
    }
    append_float_list(out, g.cost_, g.cost_.size());
}

// Splits at the first underscore: x_a_1 gives "# Alias: x['a_1']". A name with a bracket, without
// an underscore, or with nothing before or after the first one has no alias. line is written only
// when the result is true.
bool alias_line(const std::string& s, std::string& line) {
    if (s.find('[') != std::string::npos) return false;
    size_t u = s.find('_');
    if (u == std::string::npos || u == 0 || u + 1 >= s.size()) return false;
    std::string rest = s.substr(u + 1), flat;
    for (char c : rest)
        if (c != '_') flat.push_back(c);
    // The underscores are dropped for this test alone; the alias keeps them in its key.
    if (!is_alnum_text(flat)) return false;
    line = "# Alias: " + s.substr(0, u) + "['" + rest + "']";
    return true;
}

// Queues the parts of the section as items that hold a prefix and the column count; no list is
// rendered here. The count is read once, so the items agree on it.
void emit_variable_section(Generator& g) {
    using Item = Generator::LineItem;
    int64_t n = g.ncols();
    auto deferred = [&](Item::Kind kind, const char* text) {
        Item it;
        it.kind = kind;
        it.text = new_str(text);
        it.count = n;
        add_deferred(g, std::move(it));
    };
    deferred(Item::NAMES, "var_names = ");
    deferred(Item::ALIASES, "");
    deferred(Item::BOUNDS_SIDE, "bounds = ");
    deferred(Item::INTEG, "integrality = ");
}

}  // namespace vantel::tarnwick
