// Data files: `name = value;` assignments into a dict of plain Python values.
//
//   scalars      3, -2.5, "NY", true
//   arrays       [1, 2, 3], [[1, 2], [3, 4]]      -> (nested) lists
//   keyed arrays #[ "a": 1, "b": 2 ]#, [ "a": 1 ] -> dicts (tuple keys allowed)
//   sets         {1, 2}, {<1, "a">, <2, "b">}      -> lists
//   tuples       <1, "a">                          -> tuples
//   ranges       1..5                              -> {"type": "range_data", ...}
// Commas between items are optional, as in OPL data files.
#include "frontend/frontend.hpp"
#include "frontend/lexer.hpp"
#include "frontend/values.hpp"
#include "support/pytext.hpp"

namespace vantel::frontend {

namespace {

constexpr int kMaxDepth = 200;

class DatReader {
public:
    explicit DatReader(std::string_view text) : lex_(text, true) {}

    nb::dict read() {
        nb::dict out;
        while (lex_.peek().kind != Tok::End) {
            Token name = lex_.next();
            if (name.kind != Tok::Ident) lex_.fail_at(name);
            expect("=");
            nb::object value = read_value();
            expect(";");
            nb::str key = make_str(name.text);
            int dup = PyDict_Contains(out.ptr(), key.ptr());
            if (dup < 0) throw nb::python_error();
            if (dup) {
                throw TextError{"Duplicate data entry '" + std::string(name.text) + "' in .dat file", name.line};
            }
            if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
        }
        return out;
    }

private:
    struct Depth {
        DatReader& r;
        Depth(DatReader& reader, long line) : r(reader) {
            if (++r.depth_ > kMaxDepth || stack_low())
                throw TextError{"Syntax error in .dat file at or near token '[': nesting deeper than " +
                                    int_text(kMaxDepth) + " levels",
                                line};
        }
        ~Depth() { --r.depth_; }
    };

    void expect(std::string_view p) {
        Token t = lex_.next();
        if (!t.punct(p)) lex_.fail_at(t);
    }

    // Number with an optional sign; the sign folds into the value.
    nb::object read_number() {
        bool neg = false;
        Token t = lex_.next();
        if (t.punct("-") || t.punct("+")) {
            neg = t.punct("-");
            t = lex_.next();
        }
        if (t.kind != Tok::Int && t.kind != Tok::Float) lex_.fail_at(t);
        return number_value(t, neg);
    }

    nb::object read_value() {
        const Token& t = lex_.peek();
        if (t.kind == Tok::Int || t.kind == Tok::Float || t.punct("-") || t.punct("+")) {
            const long line = t.line;
            nb::object v = read_number();
            if (!lex_.peek().punct("..")) return v;
            lex_.next();
            nb::object end = read_number();
            if (!PyLong_CheckExact(v.ptr()) || !PyLong_CheckExact(end.ptr()))
                throw TextError{"Range bounds must be integer-valued in .dat file", line};
            nb::dict r;
            r["type"] = "range_data";
            r["start"] = v;
            r["end"] = end;
            return r;
        }
        if (t.kind == Tok::String) {
            Token s = lex_.next();
            return make_str(unescape(s));
        }
        if (t.kind == Tok::Ident) {
            Token s = lex_.next();
            if (s.text == "true") return nb::bool_(true);
            if (s.text == "false") return nb::bool_(false);
            lex_.fail_at(s);
        }
        if (t.punct("[")) return read_sequence("[", "]", true);
        if (t.punct("{")) {
            const long line = t.line;
            nb::object items = read_sequence("{", "}", false);
            nb::object dup = first_duplicate(items);
            if (dup.is_valid())
                throw TextError{"Duplicate element " + vantel::py_repr(dup) + " in a set in .dat file", line};
            return items;
        }
        if (t.punct("<")) {
            nb::object items = read_sequence("<", ">", false);
            return owned(PyList_AsTuple(items.ptr()));
        }
        if (t.punct("#[")) return read_keyed("#[", "]#");
        lex_.fail_at(t);
    }

    // A key of a keyed array: a value, or a bare name standing for its text.
    nb::object read_key() {
        const Token& t = lex_.peek();
        if (t.kind == Tok::Ident && t.text != "true" && t.text != "false" && lex_.peek(1).punct(":")) {
            Token name = lex_.next();
            return make_str(name.text);
        }
        return read_value();
    }

    // A list of values; `[` also opens a keyed array when its first item is
    // followed by ':'.
    nb::object read_sequence(std::string_view open, std::string_view close, bool may_be_keyed) {
        Depth guard(*this, lex_.line());
        expect(open);
        nb::list out;
        bool first = true;
        while (!lex_.peek().punct(close)) {
            if (!first && lex_.peek().punct(",")) lex_.next();
            if (lex_.peek().punct(close)) break;  // trailing comma
            nb::object v = first && may_be_keyed ? read_key() : read_value();
            if (first && may_be_keyed && lex_.peek().punct(":")) return read_keyed_rest(std::move(v), close);
            first = false;
            if (PyList_Append(out.ptr(), v.ptr()) < 0) throw nb::python_error();
        }
        lex_.next();
        return out;
    }

    nb::object read_keyed(std::string_view open, std::string_view close) {
        Depth guard(*this, lex_.line());
        expect(open);
        if (lex_.peek().punct(close)) {
            lex_.next();
            return nb::dict();
        }
        nb::object key = read_key();
        return read_keyed_rest(std::move(key), close);
    }

    // After the first key: ':' value, then more `key: value` items.
    nb::object read_keyed_rest(nb::object key, std::string_view close) {
        nb::dict out;
        while (true) {
            const long line = lex_.line();
            expect(":");
            nb::object value = read_value();
            bool stored = false;
            if (!PyList_CheckExact(key.ptr()) && !PyDict_CheckExact(key.ptr())) {
                if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) == 0) {
                    stored = true;
                } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                    PyErr_Clear();  // an unhashable key, such as a tuple holding a list
                } else {
                    throw nb::python_error();
                }
            }
            if (!stored)
                throw TextError{"Syntax error in .dat file at or near token ':': a key must be a number, a "
                                "string or a tuple of them",
                                line};
            if (lex_.peek().punct(",")) lex_.next();
            if (lex_.peek().punct(close)) {
                lex_.next();
                return out;
            }
            key = read_key();
        }
    }

    Lexer lex_;
    int depth_ = 0;
};

}  // namespace

nb::dict read_data(std::string_view text) { return DatReader(text).read(); }

}  // namespace vantel::frontend
