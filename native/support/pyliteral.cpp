/*
 * Writes Python values as source text for a generated program. The core is append_py_literal,
 * which picks a form by type, appends to one output string and recurses, through append_items for
 * lists, tuples and sets. Text that needs no escaping is quoted directly, other text goes through
 * repr. json_literal starts from a double-quoted, ASCII-only form of text and falls back on the
 * core for what it does not handle itself.
 */
#include "support/pyliteral.hpp"

#include <cmath>
#include <cstdio>

#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/work.hpp"
#include "support/written.hpp"

namespace vantel {

namespace {

void append_items(std::string& out, nb::handle seq, const char* open, const char* close, bool one_tuple) {
    out += open;
    Py_ssize_t n = 0;
    // A list's items held: a long one is written while other threads may run.
    nb::object held = PyList_Check(seq.ptr()) ? owned(PyList_GetSlice(seq.ptr(), 0, PyList_GET_SIZE(seq.ptr())))
                                              : nb::borrow(seq);
    for (nb::handle item : held) {
        if (n++) out += ", ";
        append_py_literal(out, item);
    }
    // (5) would read back as the number 5, so a tuple of one item is written (5,).
    if (one_tuple && n == 1) out += ",";
    out += close;
}

// Printable ASCII without a quote or a backslash: repr() only adds quotes.
bool plain_text(std::string_view t) {
    // Bytes of a multi-byte UTF-8 character are 0x80 or more, so they fail the upper bound and the
    // text goes to repr. A double quote may pass: repr also keeps single quotes around a text that
    // holds only double ones.
    for (char ch : t)
        if (const auto c = static_cast<unsigned char>(ch); c < 0x20 || c > 0x7e || c == '\\' || c == '\'')
            return false;
    return true;
}

void append_quoted(std::string& out, std::string_view t) {
    out += '\'';
    out += t;
    out += '\'';
}

}  // namespace

void append_str_literal(std::string& out, std::string_view utf8) {
    if (plain_text(utf8)) append_quoted(out, utf8);
    else out += str_repr(utf8);
}

void append_str_literal(std::string& out, nb::handle s) {
    // An ASCII str stores one byte per character, so its buffer can be viewed as UTF-8 in place,
    // without encoding a copy.
    if (PyUnicode_IS_ASCII(s.ptr())) {
        std::string_view t(static_cast<const char*>(PyUnicode_DATA(s.ptr())),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr())));
        if (plain_text(t)) {
            append_quoted(out, t);
            return;
        }
    }
    out += py_repr(s);
}

// Builds the repr of a flat tuple without a call per None, bool, float or simple text. The first
// item of another type, a nested tuple included, drops the partial text and leaves the whole value
// to py_repr.
std::string fast_repr(nb::handle v) {
    PyObject* t = v.ptr();
    if (!PyTuple_CheckExact(t)) return py_repr(v);
    std::string out = "(";
    const Py_ssize_t n = PyTuple_GET_SIZE(t);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = PyTuple_GET_ITEM(t, i);
        if (i) out += ", ";
        if (o == Py_None || PyBool_Check(o)) {
            out += o == Py_None ? "None" : (o == Py_True ? "True" : "False");
        } else if (PyLong_CheckExact(o)) {
            out += py_repr(o);
        } else if (PyFloat_CheckExact(o)) {
            out += float_repr(PyFloat_AS_DOUBLE(o));
        } else if (PyUnicode_CheckExact(o)) {
            append_str_literal(out, o);
        } else {
            return py_repr(v);
        }
    }
    out += n == 1 ? ",)" : ")";
    return out;
}

// The order of the tests matters. bool is a subclass of int and would come out as 1 or 0 if int
// were tested first; an integer scalar of another library may offer a float conversion too, so the
// index test precedes the float one.
void append_py_literal(std::string& out, nb::handle v) {
    NestingGuard depth("A data value");
    work::tick();
    PyObject* o = v.ptr();
    if (o == Py_None || PyBool_Check(o)) {
        out += o == Py_None ? "None" : (o == Py_True ? "True" : "False");
    } else if (PyLong_Check(o)) {
        // int subclasses (enums) are written as the plain number they hold
        nb::object plain = nb::steal(PyNumber_Long(o));
        if (!plain.is_valid()) throw nb::python_error();
        out += py_repr(plain);
    } else if (PyFloat_Check(o)) {
        std::string text;
        // A float that carries its own text is written from that text, not from its double: 0.1
        // appears bare, or inside a _VantelWritten call while WrittenLiterals is on.
        if (written_text(o, text))
            out += WrittenLiterals::on() ? "_VantelWritten(" + str_repr(text) + ")" : text;
        else
            out += float_code(PyFloat_AS_DOUBLE(o));
    } else if (PyUnicode_Check(o)) {
        // Reduced to an exact str first, since text that needs escaping ends in repr, where a
        // subclass could supply its own.
        nb::object plain = nb::steal(PyUnicode_FromObject(o));
        if (!plain.is_valid()) throw nb::python_error();
        append_str_literal(out, plain);
    } else if (PyBytes_CheckExact(o)) {
        out += py_repr(v);
    } else if (PyList_Check(o)) {
        append_items(out, v, "[", "]", false);
    } else if (PyTuple_Check(o)) {
        append_items(out, v, "(", ")", true);
    } else if (PyDict_Check(o)) {
        // A snapshot of the items: writing a key may run its own code (an
        // int subclass's __int__), which must not free the value written next.
        nb::object items = nb::steal(PyDict_Items(o));
        if (!items.is_valid()) throw nb::python_error();
        out += "{";
        Py_ssize_t n = 0;
        for (nb::handle kv : items) {
            if (n++) out += ", ";
            append_py_literal(out, PyTuple_GET_ITEM(kv.ptr(), 0));
            out += ": ";
            append_py_literal(out, PyTuple_GET_ITEM(kv.ptr(), 1));
        }
        out += "}";
    } else if (PyAnySet_Check(o)) {
        bool frozen = PyFrozenSet_Check(o);
        // Empty braces would read back as a dict, so an empty set needs the call form.
        if (PySet_GET_SIZE(o) == 0) {
            out += frozen ? "frozenset()" : "set()";
        } else {
            if (frozen) out += "frozenset(";
            append_items(out, v, "{", "}", false);
            if (frozen) out += ")";
        }
    } else if (PyIndex_Check(o)) {
        // Integer scalars of other libraries (numpy.int64) as plain ints.
        nb::object plain = nb::steal(PyNumber_Index(o));
        if (!plain.is_valid()) throw nb::python_error();
        out += py_repr(plain);
    } else if (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float) {
        double d = PyFloat_AsDouble(o);
        // -1.0 is both a valid result and the error return; only a pending exception tells them
        // apart.
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        out += float_code(d);
    } else {
        raise_semantic("A value of type '" + std::string(Py_TYPE(o)->tp_name) +
                       "' cannot be written into the generated program: " + py_repr(v));
    }
}

std::string py_literal(nb::handle v) {
    std::string out;
    append_py_literal(out, v);
    return out;
}

void append_ascii_str_literal(std::string& out, nb::handle s) {
    // By code points, so that a character beyond the BMP is one escape.
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    out += '"';
    // The longest escape, \U and eight digits, takes 10 characters and the terminator.
    char tmp[16];
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s.ptr(), i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (c < 0x20 || (c >= 0x7f && c <= 0xffff)) {
            std::snprintf(tmp, sizeof tmp, "\\u%04x", static_cast<unsigned>(c));
            out += tmp;
        } else if (c > 0xffff) {
            std::snprintf(tmp, sizeof tmp, "\\U%08x", static_cast<unsigned>(c));
            out += tmp;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Only the outermost value gets the double-quoted form: a str inside a list is written by
// append_py_literal. Booleans keep Python's spelling, True and False.
std::string json_literal(nb::handle v) {
    PyObject* o = v.ptr();
    if (PyBool_Check(o)) return o == Py_True ? "True" : "False";
    std::string out;
    if (PyUnicode_CheckExact(o)) {
        append_ascii_str_literal(out, v);
    } else if (PyLong_CheckExact(o)) {
        out = py_repr(v);
    } else if (PyFloat_CheckExact(o) && std::isfinite(PyFloat_AS_DOUBLE(o))) {
        // Finite values only: the repr of an infinity or NaN is inf or nan, which Python reads as
        // a plain name, so those go to append_py_literal.
        out = float_repr(PyFloat_AS_DOUBLE(o));
    } else {
        append_py_literal(out, v);
    }
    return out;
}

// A line break would end the comment and turn the rest of the text into code. Each such character
// becomes one space, so the length stays the same.
std::string comment_text(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\0') c = ' ';
    return out;
}

}  // namespace vantel
