// Data files: `name = value;` assignments into a dict of plain Python values.
//
//   scalars      3, -2.5, "NY", true
//   arrays       [1, 2, 3], [[1, 2], [3, 4]]      -> (nested) lists
//   keyed arrays #[ "a": 1, "b": 2 ]#, [ "a": 1 ] -> dicts (tuple keys allowed)
//   sets         {1, 2}, {<1, "a">, <2, "b">}      -> lists
//   tuples       <1, "a">                          -> tuples
//   ranges       1..5                              -> {"type": "range_data", ...}
// Commas between items are optional, as in OPL data files. A bare name in a
// value stands for its text (NY is "NY"), wherever it appears.
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "frontend/frontend.hpp"
#include "frontend/lexer.hpp"
#include "frontend/values.hpp"
#include "support/pytext.hpp"
#include "support/work.hpp"
#include "support/written.hpp"

namespace vantel::frontend {

namespace {

// Objects of the reader keyed by their source text: open addressing over a
// power-of-two table, each slot keeping its hash (the keys are short texts
// looked up once per token, where a node-based map walks cold memory).
class TextTable {
public:
    TextTable() : slots_(64) {}
    TextTable(const TextTable&) = delete;
    TextTable& operator=(const TextTable&) = delete;
    ~TextTable() {
        for (Slot& s : slots_) Py_XDECREF(s.obj);
    }

    // The object stored under `text`, or null.
    PyObject* find(std::string_view text, uint64_t h) {
        if (!on_) return nullptr;
        // Texts that hardly repeat (names numbered one by one) only pay for
        // the table: it is given up when few lookups find anything, judged
        // over enough lookups to pass the sets that first list the names.
        if (++lookups_ >= kMaxEntries && lookups_ % kReview == 0 && hits_ * 8 < lookups_) on_ = false;
        for (size_t i = start(h);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot& s = slots_[i];
            if (!s.obj) return nullptr;
            if (s.hash == h && s.text == text) {
                ++hits_;
                return s.obj;
            }
        }
    }
    // Stores a new reference to `obj` under `text` (not present), while the table has room.
    void add(std::string_view text, uint64_t h, PyObject* obj) {
        if (!on_ || size_ >= kMaxEntries) return;
        if (2 * (size_ + 1) > slots_.size()) grow();
        place({text, h, Py_NewRef(obj)});
        ++size_;
    }

    static uint64_t hash(std::string_view text) {
        uint64_t h = 1469598103934665603ULL;  // FNV-1a
        for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        return h;
    }

private:
    struct Slot {
        std::string_view text;
        uint64_t hash = 0;
        PyObject* obj = nullptr;
    };
    // Beyond this many distinct texts, new ones are made afresh each time.
    static constexpr size_t kMaxEntries = size_t{1} << 16;
    static constexpr size_t kReview = 4096;  // lookups between two looks at the hits

    // The first slot to probe: the hash's bits spread by a multiply.
    size_t start(uint64_t h) const {
        return static_cast<size_t>((h * 0x9E3779B97F4A7C15ULL) >> 32) & (slots_.size() - 1);
    }
    void place(Slot s) {
        size_t i = start(s.hash);
        while (slots_[i].obj) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = s;
    }
    void grow() {
        std::vector<Slot> old(2 * slots_.size());
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.obj) place(s);
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
    size_t lookups_ = 0, hits_ = 0;
    bool on_ = true;
};

class DatReader {
public:
    DatReader(std::string_view text, nb::handle lines) : lex_(text, true), lines_(lines) {}

    nb::dict read() {
        nb::dict out = new_dict();
        while (lex_.peek().kind != Tok::End) {
            vantel::work::tick();
            Token name = lex_.next();
            if (name.kind != Tok::Ident) lex_.fail_at(name, "expected a name");
            refuse_unsupported_item(name);
            expect("=");
            entry_ = name.text;
            nb::object value = read_value();
            const Token& end = lex_.peek();
            if (end.kind == Tok::End)
                throw TextError{"Syntax error in .dat file at end of file: the assignment to '" +
                                    std::string(name.text) + "' (line " + int_text(name.line) +
                                    ") does not end with ';'",
                                end.line, false, lex_.column_of(end)};
            if (!end.punct(";"))
                throw TextError{"Syntax error in .dat file at or near token '" + std::string(end.text) +
                                    "': the assignment to '" + std::string(name.text) + "' (line " +
                                    int_text(name.line) + ") does not end with ';'. Hint: end each assignment "
                                    "with ';', as in '" + std::string(name.text) + " = ...;'",
                                end.line, false, lex_.column_of(end)};
            lex_.next();
            nb::str key = new_str(name.text);
            int dup = PyDict_Contains(out.ptr(), key.ptr());
            if (dup < 0) throw nb::python_error();
            if (dup) {
                throw TextError{"Duplicate data entry '" + std::string(name.text) + "' in .dat file", name.line};
            }
            if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
            if (!lines_.is_none() && PyDict_SetItem(lines_.ptr(), key.ptr(), nb::int_(name.line).ptr()) < 0)
                throw nb::python_error();
        }
        return out;
    }

private:
    // The guard of the reader's recursion: the thread's remaining stack.
    struct Depth : vantel::StackGuard {
        Depth(DatReader&, long line)
            : StackGuard([line] {
                  throw TextError{"Unsupported nesting depth in .dat file: the values are nested too deeply to be read",
                                  line};
              }) {}
    };

    void expect(std::string_view p) {
        Token t = lex_.next();
        if (!t.punct(p)) lex_.fail_at(t, "expected '" + std::string(p) + "'");
    }

    // Spreadsheet and database connections, scripts and includes, refused by name.
    void refuse_unsupported_item(const Token& name) {
        static constexpr std::string_view kConnections[] = {"SheetConnection", "DBConnection"};
        for (auto c : kConnections)
            if (name.text == c)
                throw TextError{"Unsupported " + std::string(name.text) +
                                    " in .dat file: reading data from spreadsheets or databases is not supported; "
                                    "write the values into the .dat file (name = value;)",
                                name.line};
        if (name.text == "prepare" && lex_.peek().punct("{"))
            throw TextError{"Unsupported prepare block in .dat file: scripts are not run; write the values "
                            "into the .dat file",
                            name.line};
        if (name.text == "include" && lex_.peek().kind == Tok::String)
            throw TextError{"Unsupported include in .dat file: paste the included data into this file", name.line};
        const Token& next = lex_.peek();
        if (next.is("from") || next.is("to")) {
            const Token& source = lex_.peek(1);
            throw TextError{"Unsupported data " + std::string(next.is("from") ? "source" : "target") + " '" +
                                std::string(name.text) + " " + std::string(next.text) +
                                (source.kind == Tok::Ident ? " " + std::string(source.text) : std::string()) +
                                "' in .dat file: reading or writing spreadsheets or databases is not supported; "
                                "write the values into the .dat file (name = value;)",
                            name.line};
        }
    }

    // Number with an optional sign; the sign folds into the value.
    nb::object read_number() {
        bool neg = false;
        Token t = lex_.next();
        if (t.punct("-") || t.punct("+")) {
            neg = t.punct("-");
            t = lex_.next();
        }
        if (t.is("infinity") || t.is("maxint")) {
            nb::object v = t.is("infinity") ? nb::object(nb::float_(HUGE_VAL)) : nb::object(nb::int_(2147483647));
            return neg ? owned(PyNumber_Negative(v.ptr())) : v;
        }
        if (t.kind != Tok::Int && t.kind != Tok::Float) lex_.fail_at(t, "expected a number");
        // Data repeat their numbers (costs, capacities): one object per
        // distinct literal, up to a bound, spares parsing and allocating each.
        TextTable& seen = numbers_[neg ? 1 : 0];
        const uint64_t h = TextTable::hash(t.text);
        if (PyObject* hit = seen.find(t.text, h)) return nb::borrow(hit);
        nb::object v = number_value(t, neg);
        // A float whose decimal is another number than its double keeps its text for the rows.
        if (t.kind == Tok::Float && spelled(t, neg).is_valid())
            v = vantel::make_written((neg ? "-" : "") + std::string(t.text));
        seen.add(t.text, h, v.ptr());
        return v;
    }

    // One str object per distinct text: the elements of a tuple set name the
    // same few plants and customers many times over, and a shared str
    // keeps its hash for every later set and dict lookup.
    nb::object shared_str(std::string_view text) {
        const uint64_t h = TextTable::hash(text);
        if (PyObject* hit = strings_.find(text, h)) return nb::borrow(hit);
        nb::object v = new_str(text);
        strings_.add(text, h, v.ptr());
        return v;
    }

    nb::object read_value() {
        const Token& t = lex_.peek();
        if (t.kind == Tok::Int || t.kind == Tok::Float || t.punct("-") || t.punct("+") || t.is("infinity") ||
            t.is("maxint")) {
            const long line = t.line;
            nb::object v = read_number();
            const Token& op = lex_.peek();
            if (op.punct("*") || op.punct("/"))
                throw TextError{"Unsupported computed value in .dat file: data values are not calculated; write "
                                "the resulting value, or compute it in the model",
                                op.line};
            if (!lex_.peek().punct("..")) return v;
            lex_.next();
            nb::object end = read_number();
            if (!PyLong_CheckExact(v.ptr()) || !PyLong_CheckExact(end.ptr()))
                throw TextError{"Range bounds must be integer-valued in .dat file", line};
            nb::dict r = new_dict();
            r["type"] = "range_data";
            r["start"] = v;
            r["end"] = end;
            return r;
        }
        if (t.kind == Tok::String) {
            Token s = lex_.next();
            return s.escaped ? nb::object(new_str(unescape(s))) : shared_str(s.text);
        }
        if (t.kind == Tok::Ident) {
            Token s = lex_.next();
            if (s.text == "true") return nb::bool_(true);
            if (s.text == "false") return nb::bool_(false);
            if (lex_.peek().punct("("))
                throw TextError{"Unsupported function call '" + std::string(s.text) +
                                    "(...)' in .dat file: write the values into the .dat file",
                                s.line};
            return shared_str(s.text);
        }
        if (t.punct("[")) return read_sequence("[", "]", true);
        if (t.punct("{")) {
            const long line = t.line;
            nb::object items = read_sequence("{", "}", false);
            check_one_kind(items, line, entry_);
            nb::object dup = first_duplicate(items);
            if (dup.is_valid())
                throw TextError{"Duplicate element " + vantel::py_repr(dup) + " in a set of the data of '" +
                                    std::string(entry_) + "' in .dat file",
                                line};
            return items;
        }
        if (t.punct("<")) return read_tuple();
        if (t.punct("#[")) return read_keyed("#[", "]#");
        lex_.fail_at(t);
    }

    // The elements of one set are all numbers, all strings, all booleans or
    // all tuples: {1, "1"} is two different things under one type.
    static void check_one_kind(nb::handle items, long line, std::string_view entry) {
        auto kind = [](PyObject* v) {
            if (PyBool_Check(v)) return "a boolean";
            if (PyLong_Check(v) || PyFloat_Check(v)) return "a number";
            if (PyUnicode_Check(v)) return "a string";
            if (PyTuple_Check(v)) return "a tuple";
            return "a list";
        };
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        if (n == 0) return;
        const char* first = kind(PyList_GET_ITEM(items.ptr(), 0));
        for (Py_ssize_t i = 1; i < n; ++i) {
            const char* k = kind(PyList_GET_ITEM(items.ptr(), i));
            if (k != first)
                throw TextError{"Type mismatch in the data for '" + std::string(entry) + "': a set in .dat file mixes " +
                                    first + " and " + k + " (" + vantel::py_repr(PyList_GET_ITEM(items.ptr(), 0)) +
                                    " and " + vantel::py_repr(PyList_GET_ITEM(items.ptr(), i)) +
                                    "); the elements of a set are of one type",
                                line};
        }
    }

    // A list of values; `[` also opens a keyed array when its first item is
    // followed by ':'.
    nb::object read_sequence(std::string_view open, std::string_view close, bool may_be_keyed) {
        Depth guard(*this, lex_.line());
        expect(open);
        nb::list out = new_list();
        bool first = true;
        while (!lex_.peek().punct(close)) {
            vantel::work::tick();
            if (!first && lex_.peek().punct(",")) lex_.next();
            if (lex_.peek().punct(close)) break;  // trailing comma
            nb::object v = read_value();
            if (first && may_be_keyed && lex_.peek().punct(":")) return read_keyed_rest(std::move(v), close);
            first = false;
            if (PyList_Append(out.ptr(), v.ptr()) < 0) throw nb::python_error();
        }
        lex_.next();
        return out;
    }

    // <a, b, ...>: the fields gathered natively, the tuple made once.
    nb::object read_tuple() {
        Depth guard(*this, lex_.line());
        expect("<");
        std::vector<nb::object> fields;
        fields.reserve(4);
        bool first = true;
        while (!lex_.peek().punct(">")) {
            if (!first && lex_.peek().punct(",")) lex_.next();
            if (lex_.peek().punct(">")) break;  // trailing comma
            fields.push_back(read_value());
            first = false;
        }
        lex_.next();
        nb::object out = owned(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
        for (size_t i = 0; i < fields.size(); ++i)
            PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), fields[i].release().ptr());
        return out;
    }

    nb::object read_keyed(std::string_view open, std::string_view close) {
        Depth guard(*this, lex_.line());
        expect(open);
        if (lex_.peek().punct(close)) {
            lex_.next();
            return new_dict();
        }
        nb::object key = read_value();
        return read_keyed_rest(std::move(key), close);
    }

    // After the first key: ':' value, then more `key: value` items.
    nb::object read_keyed_rest(nb::object key, std::string_view close) {
        nb::dict out = new_dict();
        while (true) {
            const long line = lex_.line();
            expect(":");
            nb::object value = read_value();
            bool stored = false;
            if (!PyList_CheckExact(key.ptr()) && !PyDict_CheckExact(key.ptr())) {
                // A key given twice would keep only its last value, silently.
                int dup = PyDict_Contains(out.ptr(), key.ptr());
                if (dup > 0) {
                    nb::object shown = nb::steal(PyObject_Repr(key.ptr()));
                    if (!shown.is_valid()) throw nb::python_error();
                    throw TextError{"Duplicate key " + std::string(str_view(shown)) +
                                        " in keyed data in .dat file: each key may be given once. Hint: remove or "
                                        "correct the repeated entry",
                                    line};
                }
                if (dup < 0 && !PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
                if (dup < 0) {
                    PyErr_Clear();  // an unhashable key, such as a tuple holding a list: refused below
                } else if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) == 0) {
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
            key = read_value();
        }
    }

    Lexer lex_;
    nb::handle lines_;
    std::string_view entry_;  // the name of the item being read, for its messages
    // Keys view the source text, which outlives the reader.
    TextTable strings_;
    TextTable numbers_[2];  // [negated]
};

}  // namespace

namespace {

// The line of the first 'dvar' of a text that reads as a whole model: a
// 'dvar' and an objective or a constraint block; 0 otherwise (a data file
// with a stray model line gets the general hint).
long model_at(std::string_view text) {
    auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    long line = 1, dvar_line = 0;
    bool body = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            continue;
        }
        if (!std::isalpha(static_cast<unsigned char>(text[i])) || (i > 0 && word_char(text[i - 1]))) continue;
        size_t n = 0;
        while (i + n < text.size() && word_char(text[i + n])) ++n;
        std::string_view w = text.substr(i, n);
        if (w == "dvar" && dvar_line == 0) dvar_line = line;
        body = body || w == "minimize" || w == "maximize" || w == "subject";
        i += n - 1;
    }
    return body ? dvar_line : 0;
}

}  // namespace

nb::dict read_data(std::string_view text, nb::handle lines) {
    try {
        return DatReader(text, lines).read();
    } catch (TextError& e) {
        // A model given where the data belong: most often the two files in swapped order.
        if (e.message.starts_with("Syntax error")) {
            if (const long at = model_at(text))
                e.message += " Hint: this data text holds a model ('dvar' at line " + int_text(at) +
                             "): were the model and the data given in swapped order? The model (.mod) comes "
                             "first, then its data (.dat)";
        }
        throw;
    }
}

}  // namespace vantel::frontend
