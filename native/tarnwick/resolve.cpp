// Name resolution: the lookup chain, columns, data, inline declarations,
// index texts and loop domains.
#include <algorithm>
#include <string>
#include <cmath>
#include <set>
#include <vector>

#include "support/walk.hpp"
#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/rangebound.hpp"
#include "support/setelems.hpp"
#include "support/tolerances.hpp"
#include "support/tuples.hpp"
#include "support/work.hpp"
#include "tarnwick/tarnwick.hpp"
#include "support/written.hpp"

namespace vantel::tarnwick {

namespace {


// A read without indices shows as None, which keeps it apart from an empty index list, written as
// [].
std::string indices_text(nb::handle indices) { return indices.is_none() ? "None" : py_str(indices); }

bool is_param_decl(nb::handle d) { return ast::is_parameter_declaration(ast::kind(d)); }

// key, value pairs of a flat KV list or a pair list as a dict, else None
nb::object convert_keyed_list(nb::handle given) {
    // Either form starts with a key (a text, or a pair): a list of numbers is
    // told at its first item, not copied whole at every read of one of them.
    if (PyList_GET_SIZE(given.ptr()) == 0) return nb::none();
    PyObject* first = PyList_GET_ITEM(given.ptr(), 0);
    if (!PyUnicode_Check(first) && !PyList_Check(first) && !PyTuple_Check(first)) return nb::none();
    // The items and every pair held: a key's hash may run code that changes the caller's lists.
    nb::object lst = owned(PyList_AsTuple(given.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(lst.ptr());
    // A bool passes as a value, since Python counts it as an int. Keys may be lists here; they are
    // made hashable when the dict is built.
    auto key_ok = [](PyObject* k) { return PyUnicode_Check(k) || PyList_Check(k) || PyTuple_Check(k); };
    auto val_ok = [](PyObject* v) { return PyLong_Check(v) || PyFloat_Check(v); };
    std::vector<std::pair<nb::object, nb::object>> pairs;
    // The flat form is tried first: ['a', 1, 'b', 2] gives {'a': 1, 'b': 2}. One wrong slot
    // rejects the form as a whole. Two pairs in a list are not mistaken for it, because the second
    // pair stands where a number must be.
    if (n > 0 && n % 2 == 0) {
        bool ok = true;
        for (Py_ssize_t i = 0; i < n && ok; i += 2)
            ok = key_ok(PyTuple_GET_ITEM(lst.ptr(), i)) && val_ok(PyTuple_GET_ITEM(lst.ptr(), i + 1));
        if (ok)
            for (Py_ssize_t i = 0; i < n; i += 2)
                pairs.emplace_back(nb::borrow(PyTuple_GET_ITEM(lst.ptr(), i)), nb::borrow(PyTuple_GET_ITEM(lst.ptr(), i + 1)));
    }
    // The pair form: [['a', 1], [['b', 2], 3]] gives {'a': 1, ('b', 2): 3}.
    if (pairs.empty() && n > 0) {
        bool ok = true;
        for (Py_ssize_t i = 0; i < n && ok; ++i) {
            PyObject* it = PyTuple_GET_ITEM(lst.ptr(), i);
            if (!(PyList_Check(it) || PyTuple_Check(it)) || PySequence_Size(it) != 2) {
                ok = false;
                break;
            }
            // The unchecked item reads are valid because the line above has made sure of a list or
            // tuple of length two.
            PyObject* k = PySequence_Fast_GET_ITEM(it, 0);
            PyObject* v = PySequence_Fast_GET_ITEM(it, 1);
            ok = key_ok(k) && val_ok(v);
            if (ok) pairs.emplace_back(nb::borrow(k), nb::borrow(v));
        }
        // Pairs gathered before the item that failed must not end up as a partial dict.
        if (!ok) pairs.clear();
    }
    if (pairs.empty()) return nb::none();
    nb::dict out = new_dict();
    for (auto& [k, v] : pairs) {
        // A list cannot be hashed, so a list key becomes a tuple; only its outer level is
        // converted. A key given twice keeps the later value.
        nb::object key = (PyList_Check(k.ptr()) || PyTuple_Check(k.ptr())) ? owned(PySequence_Tuple(k.ptr())) : k;
        out[key] = v;
    }
    return out;
}

// One tuple key is enough for walk_data to try the whole index list as a single key. A dict
// without any is scanned to its end.
bool dict_has_tuple_key(nb::handle d) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d.ptr(), &pos, &k, &v))
        if (PyTuple_Check(k)) return true;
    return false;
}

// ---- index texts: a small integer arithmetic over numbers and names

struct Arith {
    // The interpreter's parser takes 200 nested parentheses at most: past them the text is no expression.
    static constexpr int kMostParentheses = 200;

    // A recursive descent parser over s: expr reads + and -, term reads * and //, unary a leading
    // minus, and atom the numbers, names and parentheses. i only moves forward. failed is never
    // taken back, and once it is set the returned object has no meaning. The caller must also
    // check that i reached the end. s does not own its text, which has to outlive the parser.
    std::string_view s;
    size_t i = 0;
    Generator& g;
    nb::handle env;
    bool failed = false;
    int parentheses = 0;

    // Only blanks are skipped. A tab stops the reading, and the text is then turned down as an
    // expression.
    void ws() {
        while (i < s.size() && s[i] == ' ') ++i;
    }
    bool eat(std::string_view t) {
        ws();
        // i never passes the end of s, so substr is in range; near the end it gives a shorter
        // piece, which does not match.
        if (s.substr(i, t.size()) == t) {
            i += t.size();
            return true;
        }
        return false;
    }
    // The None is just something to return; failed is what the callers test.
    nb::object fail() {
        failed = true;
        return nb::none();
    }
    // The op '/' stands for floor division, so 7 // 2 gives 3 and -7 // 2 gives -4. An operation
    // that fails, such as a division by zero, marks the text as no expression.
    nb::object num_op(nb::object a, nb::object b, char op) {
        if (failed || !is_number(a) || !is_number(b)) return fail();
        PyObject* r = nullptr;
        if (op == '+') r = PyNumber_Add(a.ptr(), b.ptr());
        else if (op == '-') r = PyNumber_Subtract(a.ptr(), b.ptr());
        else if (op == '*') r = PyNumber_Multiply(a.ptr(), b.ptr());
        else r = PyNumber_FloorDivide(a.ptr(), b.ptr());
        if (!r) {
            clear_error();
            return fail();
        }
        return nb::steal(r);
    }
    nb::object expr() {
        nb::object a = term();
        // The loop makes the operators left associative: 7 - 2 - 1 is (7 - 2) - 1, so 4. When the
        // right side fails, num_op sees the flag and keeps the failure.
        while (!failed) {
            if (eat("+")) a = num_op(a, term(), '+');
            else if (eat("-")) a = num_op(a, term(), '-');
            else break;
        }
        return a;
    }
    nb::object term() {
        nb::object a = unary();
        while (!failed) {
            // A single slash matches neither operator and stays unread, so a text with a true
            // division is turned down.
            if (eat("//")) a = num_op(a, unary(), '/');
            else if (eat("*")) a = num_op(a, unary(), '*');
            else break;
        }
        return a;
    }
    nb::object unary() {
        if (eat("-")) {
            // A chain too deep for the stack is no index (the interpreter's reading fails on it too).
            if (stack_low()) return fail();
            nb::object v = unary();
            if (failed || !is_number(v)) return fail();
            return owned(PyNumber_Negative(v.ptr()));
        }
        return atom();
    }
    nb::object atom() {
        ws();
        if (i >= s.size()) return fail();
        if (eat("(")) {
            if (++parentheses > kMostParentheses || stack_low()) return fail();
            // From here on each way out lowers the count, so it holds the parentheses open at this
            // moment and not the total read: (1) + (2) never gets past one.
            struct Close {
                int& n;
                ~Close() { --n; }
            } close{parentheses};
            nb::object first = expr();
            if (failed) return first;
            // Parentheses around one value give that value, and a comma makes a tuple: (3) is 3,
            // while (3,) and (3, 4) are tuples.
            if (eat(")")) return first;
            nb::list items = new_list();
            items.append(first);
            while (eat(",")) {
                ws();
                if (i < s.size() && s[i] == ')') break;
                items.append(expr());
                if (failed) return fail();
            }
            if (!eat(")")) return fail();
            return nb::tuple(items);
        }
        char c = s[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            // Digits and points are taken together, so 1.2.3 reaches the float conversion as one
            // text and fails there. Exponents are not read: 1e3 stops at the e and leaves text
            // over.
            size_t j = i;
            while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
            std::string lit(s.substr(i, j - i));
            i = j;
            // numbers enter as their integer part
            PyObject* f = PyFloat_FromString(new_str(lit).ptr());
            if (!f) {
                clear_error();
                return fail();
            }
            PyObject* r = PyNumber_Long(f);
            Py_DECREF(f);
            // A literal too large for a double has become infinity by now, which has no integer,
            // so it fails here.
            if (!r) {
                clear_error();
                return fail();
            }
            return nb::steal(r);
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
            std::string name(s.substr(i, j - i));
            i = j;
            // Read before any lookup, so an entry of that name in env or the data cannot replace
            // them.
            if (name == "True") return nb::int_(1);
            if (name == "False") return nb::int_(0);
            nb::str key = new_str(name);
            nb::object v;
            // A binding in env hides a data entry of the same name. A name that leads to no number
            // fails the whole text.
            if (dict_has(env, key)) v = dict_get(env, key);
            else v = dict_get(g.data(), key);
            if (!is_number(v)) return fail();
            if (PyBool_Check(v.ptr())) return nb::int_(v.ptr() == Py_True ? 1 : 0);
            return normalize_index(v);
        }
        return fail();
    }
};

}  // namespace

// ---------------------------------------------------------------- index texts

namespace {

// The pending MemoryError is the interpreter's parser giving up on a text
// too deep for its stack.
bool parser_overflowed() {
    PyObject *type, *value, *tb;
    // Fetching clears the error flag, which must not be set while str() runs on the exception. The
    // restore below puts the same error back, so the caller finds it pending as before.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    bool overflowed = false;
    if (value) {
        PyObject* text = PyObject_Str(value);
        const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
        overflowed = utf8 && std::string_view(utf8).starts_with("Parser stack overflowed");
        Py_XDECREF(text);
        if (!utf8) PyErr_Clear();  // no text to read: a want of memory after all
    }
    PyErr_Restore(type, value, tb);
    return overflowed;
}

}  // namespace

// The readings are tried in order: a value that is no text is returned as it is, a plain name is
// looked up, then come a Python literal, the arithmetic of Arith and int(). When they fail the
// text itself is the index. '(1, 2)' gives a tuple, 'i + 1' with i bound to 4 gives 5, and 'a b'
// comes back unchanged.
nb::object Generator::eval_index(nb::handle idx, nb::handle env) {
    if (!PyUnicode_Check(idx.ptr())) return nb::borrow(idx);
    std::string_view text = str_view(idx);
    // A plain name (the common case: a set element) never parses as a literal.
    if (is_plain_identifier(text) && text != "True" && text != "False" && text != "None") {
        // A binding in env wins over the data. A name without a numeric value stands for itself,
        // which is how the text of a set element gets through.
        nb::object v = dict_has(env, idx) ? dict_get(env, idx) : dict_get(data(), idx);
        if (is_number(v)) {
            if (PyBool_Check(v.ptr())) return nb::int_(v.ptr() == Py_True ? 1 : 0);
            return normalize_index(v);
        }
        return nb::borrow(idx);
    }
    // Held for the life of the process.
    static PyObject* literal_eval = nb::object(nb::module_::import_("ast").attr("literal_eval")).release().ptr();
    PyObject* lit = PyObject_CallOneArg(literal_eval, idx.ptr());
    if (lit) return nb::steal(lit);
    // An interrupt or exit is passed on; an ordinary exception only means that the text is no
    // literal.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    // A text too deep for the interpreter's parser (its "Parser stack overflowed", a MemoryError that is no
    // want of memory) is no expression either: the reading goes on with the integer.
    const bool too_deep = PyErr_ExceptionMatches(PyExc_MemoryError) && parser_overflowed();
    if (too_deep) PyErr_Clear();
    else clear_error();
    Arith a{text, 0, *this, env};
    nb::object r = too_deep ? nb::none() : a.expr();
    a.ws();
    // Text left over rejects the reading: '1 2' gives 1 but stops before the 2, so the result is
    // not used.
    if (!too_deep && !a.failed && a.i == text.size()) return normalize_index(r);
    // int() still takes texts that both readings above refuse, such as '+007': a literal may not
    // have the leading zeros, and Arith has no leading plus.
    PyObject* asint = PyNumber_Long(idx.ptr());
    if (asint) return nb::steal(asint);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    clear_error();
    return nb::borrow(idx);
}

// ---------------------------------------------------------------- the chain

bool Generator::is_known_name(nb::handle name) {
    // A name is known when it is declared, has data under its plain or its mapped key, or is a
    // column. Whether it has a usable value is not asked.
    if (!find_decl(name).is_none()) return true;
    nb::object d = data();
    if (dict_has(d, name)) return true;
    return dict_has(d, map_key(name)) || is_column(name);
}

namespace {

// A number of the data as a lookup gives it: a float, but an int that a
// double may not hold (2**53 and past) stays the int, exact.
nb::object number_object(nb::handle v) {
    // a float the data keep the decimal of stays itself (support/written.hpp)
    if (PyFloat_Check(v.ptr()) && !PyFloat_CheckExact(v.ptr())) {
        std::string text;
        if (vantel::written_text(v.ptr(), text)) return nb::borrow(v);
    }
    const double d = as_double(v);
    // An int such as 3 becomes 3.0, but 2**53 + 1 would be rounded to 2**53 as a double and so
    // comes back as itself.
    if (PyLong_Check(v.ptr()) && !(std::fabs(d) < vantel::tol::kMaxExactWhole)) return nb::borrow(v);
    return nb::float_(d);
}

// ok tells whether the item is of a type listed here; when it is false the returned Lookup is
// empty and must not be used. The callers differ then: chain hands the item back as it is,
// resolve_parameter treats it as not found.
Lookup classify(nb::handle item, bool& ok) {
    ok = true;
    PyObject* o = item.ptr();
    // A bool is an int to this test and goes through number_object, whereas scalar_data returns it
    // unchanged.
    if (PyLong_Check(o) || PyFloat_Check(o)) return {false, number_object(item), false};
    if (PyUnicode_Check(o) || PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o))
        return {false, nb::borrow(item), false};
    ok = false;
    return {};
}

// The scalar value of data read without indices: a text or a truth value
// unchanged, a number as a float; nullopt for anything else.
std::optional<Lookup> scalar_data(nb::handle val) {
    PyObject* o = val.ptr();
    // The bool test has to come before the int test, which a bool would pass too. Lists and dicts
    // give nullopt, so reading an indexed parameter without indices ends in the callers' not-found
    // path.
    if (PyUnicode_Check(o) || PyBool_Check(o)) return Lookup{false, nb::borrow(val), false};
    if (PyLong_Check(o) || PyFloat_Check(o)) return Lookup{false, number_object(val), false};
    return std::nullopt;
}

}  // namespace

// The item that the index values reach in a parameter's data, walked with
// the values as they are (a text is only ever a key, never read as a number
// or an expression). nullopt when the walk fails; keyed_miss tells that it
// failed on a key that keyed data lack.
static std::optional<nb::object> walk_data(Generator& g, nb::handle decl, nb::handle val, nb::handle given,
                                           bool& keyed_miss) {
    keyed_miss = false;
    // A copy, held: a key's __eq__ or __hash__ may change the caller's list.
    nb::object indices = owned(PyList_GetSlice(given.ptr(), 0, PyList_GET_SIZE(given.ptr())));
    Py_ssize_t n = PyList_GET_SIZE(indices.ptr());
    // Data keyed by whole tuples, such as {('a', 1): 5}, are found both by the indices 'a', 1 and
    // by the single index ('a', 1). A miss here is not final: the walk level by level is tried
    // next.
    if (PyDict_Check(val.ptr()) && dict_has_tuple_key(val)) {
        nb::object key;
        nb::handle first = n == 1 ? nb::handle(PyList_GET_ITEM(indices.ptr(), 0)) : nb::handle();
        if (first.is_valid() && (PyTuple_Check(first.ptr()) || PyList_Check(first.ptr()))) {
            key = to_tuple_recursive(first);
        } else {
            nb::list norm = new_list();
            for (Py_ssize_t i = 0; i < n; ++i) norm.append(normalize_index(PyList_GET_ITEM(indices.ptr(), i)));
            key = nb::tuple(norm);
        }
        if (dict_has(val, key)) return dict_get(val, key);
    }
    nb::object v = nb::borrow(val);
    // Each index goes one level down. With fewer indices than levels the result is the inner
    // container, and with none it is val itself.
    for (Py_ssize_t p = 0; p < n; ++p) {
        nb::object idx = normalize_index(PyList_GET_ITEM(indices.ptr(), p));
        if (PyDict_Check(v.ptr())) {
            nb::object key = to_tuple_recursive(idx);
            if (!dict_has(v, key)) {
                // Only a key that a dict lacks is reported this way. An index past a list or
                // tuple, or one applied to a plain value, leaves keyed_miss false, and
                // parameter_miss then raises even where zeros are allowed.
                keyed_miss = true;
                return std::nullopt;
            }
            v = dict_get(v, key);
        } else if (PyList_Check(v.ptr())) {
            // The position depends on the declaration and on the level p, so an index is not taken
            // as a plain offset into the list.
            auto pos = g.list_position(decl, p, idx);
            if (!pos || *pos >= PyList_GET_SIZE(v.ptr())) return std::nullopt;
            v = nb::borrow(PyList_GET_ITEM(v.ptr(), *pos));
        } else if (PyTuple_Check(v.ptr())) {
            // Tuples, unlike lists, are read by their plain position from 0, without the
            // declaration. A negative index fails and does not count from the end.
            if (!PyLong_Check(idx.ptr())) return std::nullopt;
            Py_ssize_t i = PyLong_AsSsize_t(idx.ptr());
            // An int too large for Py_ssize_t is simply out of range, so the error is dropped. The
            // flag is tested because -1 is also a valid conversion.
            if (i == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return std::nullopt;
            }
            if (i < 0 || i >= PyTuple_GET_SIZE(v.ptr())) return std::nullopt;
            v = nb::borrow(PyTuple_GET_ITEM(v.ptr(), i));
        } else {
            return std::nullopt;
        }
    }
    return v;
}

// A list of keys and values (flat, or as pairs) read with indices becomes a
// dict, stored back under the plain name.
static nb::object keyed_form(Generator& g, nb::handle name, nb::object val) {
    // Values that are no keyed list are returned as they came and nothing is stored.
    if (!PyList_Check(val.ptr())) return val;
    nb::object conv = convert_keyed_list(val);
    if (conv.is_none()) return val;
    // This read changes the data: other readers of the plain name see the dict from here on, and
    // an entry found under that name need not be converted again.
    g.data()[name] = conv;
    if (g.debug_enabled()) module_logger.debug([&] {
        return "[resolve_parameter] Converted flat KV list to dict for param '" + py_str(name) + "': " + log_text(conv);
    });
    return conv;
}

// Decides what a failed walk means, and either raises or gives 0.0. The order matters: an index
// outside the declared domain is reported first, so it can never read as zero; then comes the
// entry that keyed data lack, and last the general not-found error.
Lookup Generator::parameter_miss(nb::handle name, nb::handle indices, bool keyed_miss, bool zero) {
    nb::object decl = find_decl(name);
    if (!indices.is_none() && is_param_decl(decl)) {
        nb::object dims = dict_get(decl, "dimensions");
        // The domain check needs one index for each declared dimension. With another count the two
        // cannot be paired, and the later errors speak instead.
        if (PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) == PyList_GET_SIZE(indices.ptr())) {
            std::vector<std::string> details;
            nb::list norm = new_list();
            for (Py_ssize_t p = 0; p < PyList_GET_SIZE(indices.ptr()); ++p) {
                nb::object idx = normalize_index(PyList_GET_ITEM(indices.ptr(), p));
                norm.append(idx);
                auto out = outside_dimension(PyList_GET_ITEM(dims.ptr(), p), idx);
                if (out && !out->empty()) details.push_back(*out);
            }
            // Outside the declared domain: an error wherever it is read.
            if (!details.empty()) {
                std::string msg = "Index " + py_str(norm) + " for '" + py_str(name) + "' is out of declared domain (";
                for (size_t i = 0; i < details.size(); ++i) msg += (i ? "; " : "") + details[i];
                raise_semantic(msg + ")");
            }
        }
    }
    // Only an entry that keyed data lack reads as 0, and only where asked;
    // the user is told of it. Elsewhere such a read is an error that says so.
    if (keyed_miss && !indices.is_none() && PyList_GET_SIZE(indices.ptr()) > 0) {
        nb::object key;
        // The key is put in the form keyed data use: a single index by itself, several as one
        // tuple. A read at 'a' reports 'a', and one at 'a', 1 reports ('a', 1).
        if (PyList_GET_SIZE(indices.ptr()) == 1) {
            key = to_tuple_recursive(normalize_index(PyList_GET_ITEM(indices.ptr(), 0)));
        } else {
            nb::list norm = new_list();
            for (nb::handle i : indices) norm.append(to_tuple_recursive(normalize_index(i)));
            key = nb::tuple(norm);
        }
        // raise_left_out ends in raise_semantic, so the note and the 0.0 below are reached only
        // when zero is set.
        if (!zero) raise_left_out(name, key);
        note_zero_read(name, key);
        return {false, nb::float_(0.0), false};
    }
    std::string msg = "Parameter or variable '" + py_str(name) + "' with indices " + indices_text(indices) +
                      " not found in environment.";
    if (!quiet_lookups) module_logger.debug([&] { return "[resolve_param_value] SemanticError: " + msg; });
    raise_semantic(msg);
}

void Generator::raise_left_out(nb::handle name, nb::handle key) {
    nb::object decl = find_decl(name);
    nb::object line = PyDict_Check(decl.ptr()) ? dict_get(decl, "lineno") : nb::none();
    if (!PyLong_Check(line.ptr()) || PyBool_Check(line.ptr())) line = nb::int_(0);
    // Worded where the Gurobi programs word it when they refuse such a read.
    nb::object text = nb::module_::import_("vantel._gurobi_helpers").attr("_vantel_missing_text");
    // The helper takes a list of keys, so the one missing key is wrapped.
    nb::list keys = new_list();
    keys.append(key);
    std::string msg = py_str(text(new_str(py_str(name)), keys, line, true));
    if (!quiet_lookups) module_logger.debug([&] { return "[resolve_param_value] SemanticError: " + msg; });
    raise_semantic(msg);
}

// zero_reads maps a name to a dict used as an ordered set: its values are None, a repeated read
// adds nothing, and the keys keep the order of their first read for missing_data. The outer dict
// is made at the first note, so readers must allow for its absence.
void Generator::note_zero_read(nb::handle name, nb::handle key) {
    if (!zero_reads.is_valid()) zero_reads = new_dict();
    nb::object keys = dict_get(zero_reads, name);
    if (keys.is_none()) {
        keys = new_dict();
        zero_reads[name] = keys;
    }
    if (PyDict_SetItem(keys.ptr(), key.ptr(), Py_None) < 0) throw nb::python_error();
}

// Gives one (name, keys, line) tuple for each name noted by note_zero_read, such as ('cost', ['a',
// 'b'], 12), and an empty list when no read was noted.
nb::list Generator::missing_data() {
    nb::list out = new_list();
    if (!zero_reads.is_valid()) return out;
    // The items are copied first, so the loop does not depend on zero_reads staying unchanged
    // while find_decl runs.
    const nb::object items = owned(PyDict_Items(zero_reads.ptr()));
    for (nb::handle item : items) {
        nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::object decl = find_decl(name);
        nb::object line = PyDict_Check(decl.ptr()) ? dict_get(decl, "lineno") : nb::none();
        if (!PyLong_Check(line.ptr()) || PyBool_Check(line.ptr())) line = nb::int_(0);
        // A list made from a dict holds its keys; the None values are dropped here.
        nb::object keys = owned(PySequence_List(PyTuple_GET_ITEM(item.ptr(), 1)));
        if (!keys.is_valid()) throw nb::python_error();
        out.append(nb::make_tuple(nb::borrow(name), keys, line));
    }
    return out;
}

// The entry point for a read that must respect a resolver set from Python. A direct call of chain
// passes such a replacement by.
Lookup Generator::lookup(nb::handle name, nb::handle indices, nb::handle env, bool zero) {
    if (nb::object resolver = replaced_resolver(); resolver.is_valid())
        return ask_resolver(resolver, name, indices, env, zero);
    return chain(name, indices, env, zero);
}

// Gives the callable that replaces the chain, or a null object when the chain itself is in force.
// An entry in the instance's own dict wins over a method that a subclass defines, as it does in
// Python for a plain method.
nb::object Generator::replaced_resolver() {
    nb::handle key = kstr("_resolve_param_value");
    // Either face as the module made it holds the chain, and its instance
    // dict lies at the type's offset (asked on every lookup: a probe, no call).
    static PyTypeObject* const faces[] = {reinterpret_cast<PyTypeObject*>(nb::type<Generator>().ptr()),
                                          reinterpret_cast<PyTypeObject*>(nb::type<RecordLowering>().ptr())};
    PyTypeObject* t = Py_TYPE(self);
    const bool face = t == faces[0] || t == faces[1];
    if (face && t->tp_dictoffset > 0) {
        PyObject* inst = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + t->tp_dictoffset);
        // The slot is null until the instance has a dict; with no dict there can be no replacement
        // of its own.
        if (!inst) return nb::object();
        if (PyObject* own = PyDict_GetItemWithError(inst, key.ptr())) return nb::borrow(own);
        // The lookup gives null both for a missing key and for a failure, so the error flag tells
        // them apart.
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    nb::object inst = owned(PyObject_GenericGetDict(self, nullptr));
    if (!inst.is_valid()) throw nb::python_error();
    if (PyObject* own = PyDict_GetItemWithError(inst.ptr(), key.ptr())) return nb::borrow(own);
    if (PyErr_Occurred()) throw nb::python_error();
    if (face) return nb::object();
    // A Python subclass may define a method of its own.
    nb::object mine = owned(PyObject_GetAttr(reinterpret_cast<PyObject*>(t), key.ptr()));
    nb::object base = owned(PyObject_GetAttr(reinterpret_cast<PyObject*>(faces[0]), key.ptr()));
    if (!mine.is_valid() || !base.is_valid()) throw nb::python_error();
    // An inherited method is the same object on both types, so the chain stays in force. An
    // override is fetched through self below, so that it comes bound to the instance.
    if (mine.ptr() == base.ptr()) return nb::object();
    return owned(PyObject_GetAttr(self, key.ptr()));
}

Lookup Generator::ask_resolver(nb::handle resolver, nb::handle name, nb::handle indices, nb::handle env, bool zero) {
    // A replacement may ask the generator again, which would recurse without end if nothing
    // watched the depth.
    NestingGuard guard("A lookup through _resolve_param_value");
    zero = zero || zero_mode > 0;
    nb::object answer = owned(PyObject_CallFunctionObjArgs(resolver.ptr(), name.ptr(), indices.ptr(), env.ptr(),
                                                           zero ? Py_True : Py_False, nullptr));
    if (!answer.is_valid()) throw nb::python_error();
    // The answer comes from foreign code, so its shape is checked before the unchecked tuple reads
    // below.
    if (!PyTuple_Check(answer.ptr()) || PyTuple_GET_SIZE(answer.ptr()) != 3)
        throw nb::type_error(("_resolve_param_value must return a lookup triple (is a variable, value, is symbolic), "
                              "got " + safe_repr(answer) + " for '" + py_str(name) + "'").c_str());
    Lookup r{truthy(PyTuple_GET_ITEM(answer.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(answer.ptr(), 1)),
             truthy(PyTuple_GET_ITEM(answer.ptr(), 2))};
    // The replacement names a variable by its column name. The index is looked up here, and a name
    // the model lacks is refused, so a Lookup marked as a variable does not leave here with a
    // negative column.
    if (r.is_var) {
        r.col = column_index(r.value);
        if (r.col < 0)
            throw nb::value_error(("_resolve_param_value gave '" + py_str(name) + "' the column " + safe_repr(r.value) +
                                   ", which the model does not have").c_str());
    }
    return r;
}

// The order of precedence: a binding in env when no indices are given, then the model's columns,
// then the data, then the value written in an inline declaration. Data therefore hide an inline
// value, and a column hides both.
Lookup Generator::chain(nb::handle name, nb::handle indices, nb::handle env, bool zero) {
    // A zero_mode above zero acts as if the caller had passed zero.
    zero = zero || zero_mode > 0;
    if (indices.is_none() && dict_has(env, name)) return {false, dict_get(env, name), false};
    if (auto v = resolve_variable(name, indices)) return *v;
    nb::object d = data();
    nb::handle mkey = map_key(name);
    bool has_map = dict_has(d, mkey);
    nb::object decl = find_decl(name);
    if (has_map || dict_has(d, name)) {
        // An entry under the mapped key is preferred to one under the plain name.
        nb::object val = has_map ? dict_get(d, mkey) : dict_get(d, name);
        if (indices.is_none()) {
            if (auto r = scalar_data(val)) return *r;
        } else if (!val.is_none()) {
            val = keyed_form(*this, name, val);
            bool keyed_miss = false;
            if (auto item = walk_data(*this, decl, val, indices, keyed_miss)) {
                bool ok;
                Lookup r = classify(*item, ok);
                if (ok) return r;
                // An item that classify does not list, such as None, still counts as found,
                // because the walk did reach it.
                return {false, *item, false};
            }
            return parameter_miss(name, indices, keyed_miss, zero);
        }
    } else if (ast::kind(decl) == ast::Kind::ParameterInlineIndexed && !indices.is_none()) {
        nb::object value = dict_get(decl, "value");
        bool keyed_miss = false;
        if (!value.is_none()) {
            if (auto item = walk_data(*this, decl, value, indices, keyed_miss)) {
                // Only a number is accepted from an inline value. A walk that ends at an inner
                // list or a text falls to parameter_miss as well, with keyed_miss false, so it
                // raises and never reads as 0.
                if (PyLong_Check(item->ptr()) || PyFloat_Check(item->ptr())) return {false, number_object(*item), false};
            }
            return parameter_miss(name, indices, keyed_miss, zero);
        }
    } else if (ast::kind(decl) == ast::Kind::ParameterInline) {
        return resolve_ast_parameter(name, indices);
    }
    // Declared, but neither the model nor the data give it a value.
    bool has_data = has_map || dict_has(d, name);
    if (!has_data && dict_get(decl, "value").is_none()) {
        if (is_param_decl(decl)) raise_no_data(name, decl, "parameter");
        ast::Kind dk = ast::kind(decl);
        if (dk == ast::Kind::TupleArrayExternal || dk == ast::Kind::TupleArray) raise_no_data(name, decl, "tuple array");
    }
    std::string msg = "Parameter or variable '" + py_str(name) + "' with indices " + indices_text(indices) +
                      " not found in environment.";
    // A name that nothing knows is an error in every mode: a typo must not
    // solve a different model.
    if (zero && is_known_name(name)) {
        // The symbolic answer: the read comes back as text with the last flag set. cost at the
        // indices a and 1 gives cost[a][1]; without indices the name itself is returned.
        if (indices.is_none()) return {false, nb::borrow(name), true};
        std::string text = py_str(name);
        for (nb::handle i : indices) text += "[" + py_str(i) + "]";
        return {false, new_str(text), true};
    }
    if (!quiet_lookups) module_logger.debug([&] { return "[resolve_param_value] SemanticError: " + msg; });
    raise_semantic(msg);
}

// Finds the column for a name. A name that has a block is decided by that block alone; the looser
// search by text in var_indices needs both loose and a name without a block. nullopt means that
// the name is no variable at these indices, and chain then turns to the data.
std::optional<Lookup> Generator::resolve_variable(nb::handle name, nb::handle indices, bool loose) {
    int b = find_block(name);
    if (indices.is_none()) {
        // A block with indices read without any gives -1 and not its first column, so the read is
        // not found.
        int64_t col = b >= 0 ? (block(b).scalar ? block(b).first : -1) : named_column(name);
        if (col < 0 && loose && b < 0 && is_column(name)) col = column_int(dict_get(attr("var_indices"), name));
        if (col >= 0) {
            if (debug_enabled()) module_logger.debug([&] { return "[resolve_variable] Found scalar variable: " + log_text(name); });
            return Lookup{true, column_name(col), false, col};
        }
        if (debug_enabled()) module_logger.debug([&] { return "[resolve_variable] Scalar variable not found: " + log_text(name); });
        return std::nullopt;
    }
    if (b >= 0) {
        ColumnHit hit = column_at(b, indices);
        if (hit.status == ColumnHit::Found) {
            if (debug_enabled())
                module_logger.debug([&] { return "[resolve_variable] Found indexed variable: " + log_text(column_name(hit.col)); });
            return Lookup{true, column_name(hit.col), false, hit.col};
        }
        // An index outside the variable's domain is an error at once, so it cannot go on to the
        // data under the same name. Another kind of miss gives nullopt.
        if (hit.status == ColumnHit::OutOfDomain) {
            if (debug_enabled()) module_logger.debug([&] { return "[resolve_variable] " + hit.message; });
            raise_semantic(hit.message);
        }
        return std::nullopt;
    }
    if (!loose || !PyUnicode_Check(name.ptr())) return std::nullopt;
    // Columns made by hand under a name of their own: the name followed by
    // the index texts, matched exactly and then without parentheses.
    std::string key = py_str(name) + "_";
    bool first = true;
    for (nb::handle i : indices) {
        nb::object v = normalize_index(i);
        // Truth values are written as 1 and 0, where str would give True and False.
        if (PyBool_Check(v.ptr())) v = nb::int_(v.ptr() == Py_True ? 1 : 0);
        if (!first) key += "_";
        key += py_str(v);
        first = false;
    }
    nb::object vi = attr("var_indices");
    if (!PyDict_Check(vi.ptr())) return std::nullopt;
    nb::str key_obj = new_str(key);
    // For x at the indices 'a' and 2 the key is x_a_2. An exact match is preferred to the search
    // below, which goes through all the entries.
    if (dict_has(vi, key_obj)) return Lookup{true, key_obj, false, column_int(dict_get(vi, key_obj))};
    auto strip = [](std::string t) {
        t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == '(' || c == ')'; }), t.end());
        return t;
    };
    // A tuple index puts parentheses into the key: x at (1, 2) gives x_(1, 2), which is compared
    // as x_1, 2. Column names are stripped the same way, so either spelling matches.
    std::string want = strip(key), prefix = py_str(name) + "_";
    nb::object items = owned(PyDict_Items(vi.ptr()));
    for (nb::handle item : items) {
        nb::handle k = PyTuple_GET_ITEM(item.ptr(), 0);
        if (!PyUnicode_Check(k.ptr())) continue;
        std::string ks(str_view(k));
        // The prefix is compared before anything is stripped, so the name part has to match
        // exactly. When several columns fit, the first in dict order wins.
        if (ks.compare(0, prefix.size(), prefix) != 0 || strip(ks) != want) continue;
        nb::handle at = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyLong_Check(at.ptr())) continue;
        return Lookup{true, nb::borrow(k), false, column_int(at)};
    }
    return std::nullopt;
}

// Reads the data only: neither columns nor inline values are asked, and env serves just the debug
// line. Here zero covers more than in chain: any read that fails gives 0.0, not just a key that is
// lacking, and nothing is noted for missing_data.
Lookup Generator::resolve_parameter(nb::handle name, nb::handle indices, nb::handle env, bool zero) {
    nb::object d = data();
    nb::handle mkey = map_key(name);
    nb::object val = dict_has(d, mkey) ? dict_get(d, mkey) : dict_get(d, name);
    auto sname_of = [&] { return py_str(name); };
    if (!indices.is_none() && !val.is_none()) val = keyed_form(*this, name, val);
    if (debug_enabled()) module_logger.debug([&] {
        return "[resolve_parameter] Lookup param: " + sname_of() + ", indices=" + indices_text(indices) +
               ", val=" + log_text(val) + ", env=" + log_text(env);
    });
    if (!indices.is_none() && !val.is_none()) {
        bool keyed_miss = false;
        // When the walk fails or classify refuses the item, control falls through to the zero or
        // the error at the end; keyed_miss is not looked at.
        if (auto item = walk_data(*this, find_decl(name), val, indices, keyed_miss)) {
            bool ok;
            Lookup r = classify(*item, ok);
            if (ok) return r;
        }
    } else if (indices.is_none() && !val.is_none()) {
        if (auto r = scalar_data(val)) return *r;
    }
    if (debug_enabled()) module_logger.debug([&] { return "[resolve_parameter] Param not found: " + sname_of() + ", indices=" + indices_text(indices); });
    if (zero) return {false, nb::float_(0.0), false};
    raise_semantic("Parameter or variable '" + sname_of() + "' with indices " + indices_text(indices) +
                   " not found in environment.");
}

// Goes through the declarations of the name in order and takes the first that gives a number. A
// scalar inline declaration answers whatever the indices are; an indexed one needs indices and is
// passed over when its walk fails.
Lookup Generator::resolve_ast_parameter(nb::handle name, nb::handle indices) {
    sync_decls();
    nb::list decls = find_decls(name, nb::none());
    for (nb::handle d : decls) {
        ast::Kind k = ast::kind(d);
        if (k == ast::Kind::ParameterInline) {
            nb::object v = d["value"];
            // An int stays exact through number_object. Other values go through Python's float(),
            // so the text '2.5' gives 2.5, and one that float() cannot read raises.
            if (PyLong_Check(v.ptr())) return {false, number_object(v), false};
            PyObject* f = PyNumber_Float(v.ptr());
            if (!f) throw nb::python_error();
            return {false, nb::steal(f), false};
        }
        if (!indices.is_none() && k == ast::Kind::ParameterInlineIndexed) {
            nb::object value = dict_get(d, "value");
            bool keyed_miss = false;
            if (value.is_none()) continue;
            if (auto item = walk_data(*this, d, value, indices, keyed_miss))
                if (PyLong_Check(item->ptr()) || PyFloat_Check(item->ptr())) return {false, number_object(*item), false};
        }
    }
    raise_semantic("AST parameter '" + py_str(name) + "' with indices " + indices_text(indices) + " not found.");
}

// ---------------------------------------------------------------- domains

// The identifiers of every name node below `node`, walked with a work list.
static void collect_names(nb::handle node, std::set<std::string>& out) {
    vantel::walk_nodes(node, [&](nb::handle n) {
        // A Name node whose value is no text is passed over. Names are added to out, which is not
        // cleared, and the set keeps each of them once.
        if (ast::kind(n) == ast::Kind::Name) {
            PyObject* v = vantel::dict_item(n, "value");
            if (v && PyUnicode_Check(v)) out.insert(std::string(str_view(v)));
        }
        return false;
    });
}

static nb::list indexed_set_domain(Generator& g, nb::handle rng, nb::handle env);

// Gives a range by its two ends without building the list, so iterate can lower the end first.
// nullopt means that the iterator has no such ends here, and domain_for then reads it as a set or
// rejects it.
std::optional<std::pair<long long, long long>> Generator::range_domain(nb::handle it, nb::handle env) {
    nb::object rng = it["range"];
    ast::Kind k = ast::kind(rng);
    if (k == ast::Kind::RangeSpecifier) {
        BoundScope scope{ast(), data(), env, true, decl_finder()};
        // The start is evaluated in a statement of its own. C++ does not fix the order in which
        // arguments are evaluated, and an error in the start should come before one in the end.
        long long a = eval_range_bound_int(rng["start"], scope);
        return std::make_pair(a, eval_range_bound_int(rng["end"], scope));
    }
    if (k == ast::Kind::NamedRange || k == ast::Kind::NamedSet || k == ast::Kind::NamedSetDimension)
        return range_of(rng["name"]);
    return std::nullopt;
}

// Finds where a loop may stop early because the next one would be empty. For i in 1..1000000 and j
// in i..n with n = 5, no i past 5 gives a j, so 5 is returned. nullopt means no cut: there is no
// next iterator, its range does not start at exactly this iterator's name, or its end uses an
// iterator.
std::optional<long long> Generator::last_worth_walking(const std::vector<nb::handle>& iterators, size_t at,
                                                       nb::handle env) {
    if (at + 1 >= iterators.size()) return std::nullopt;
    PyObject* own = vantel::dict_item(iterators[at], "iterator");
    if (!own || !PyUnicode_Check(own)) return std::nullopt;
    std::set<std::string> names;
    // The names of the whole loop nest are gathered, those already bound in env included. Counting
    // too many can only give up a cut, never make a wrong one.
    for (nb::handle it : iterators) {
        PyObject* v = PyDict_Check(it.ptr()) ? vantel::dict_item(it, "iterator") : nullptr;
        if (v && PyUnicode_Check(v)) names.insert(std::string(str_view(v)));
    }
    // The next iterator only: an iterator between the two could fail on a value past the cut.
    nb::handle next = iterators[at + 1];
    PyObject* rng = PyDict_Check(next.ptr()) ? vantel::dict_item(next, "range") : nullptr;
    if (!rng || ast::kind(rng) != ast::Kind::RangeSpecifier) return std::nullopt;
    PyObject* start = vantel::dict_item(rng, "start");
    PyObject* end = vantel::dict_item(rng, "end");
    // The start must be the bare name. A range from i + 1 is a binop and is not cut.
    if (!start || !end || ast::kind(start) != ast::Kind::Name) return std::nullopt;
    PyObject* v = vantel::dict_item(start, "value");
    if (!v || !PyUnicode_Check(v) || PyUnicode_Compare(v, own) != 0) return std::nullopt;
    std::set<std::string> used;
    collect_names(end, used);
    // An end that uses an iterator may change as the loops advance, so one value of it could not
    // bound this whole loop.
    if (std::any_of(used.begin(), used.end(), [&](const std::string& u) { return names.count(u) != 0; }))
        return std::nullopt;
    try {
        BoundScope scope{ast(), data(), env, true, decl_finder()};
        return eval_range_bound_int(nb::handle(end), scope);
    } catch (nb::python_error& err) {
        // the walk itself meets this end and says what is wrong with it
        if (!err.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

nb::list Generator::domain_for(nb::handle it, nb::handle env, bool shared) {
    // Tried first, so a named range or set comes to the switch only when range_of gave it no ends.
    if (auto r = range_domain(it, env)) return int_range(r->first, r->second);
    nb::object rng = it["range"];
    nb::object kind = rng["type"];
    switch (ast::kind(rng)) {
        case ast::Kind::RangeSpecifier: break;  // range_domain's
        case ast::Kind::NamedRange:
        case ast::Kind::NamedSet:
        case ast::Kind::NamedSetDimension: {
            nb::object n = rng["name"];
            nb::object values = set_values(n, shared);
            // Only None means that there is no such set. An empty list is a valid domain, and its
            // loop simply does not run.
            if (!values.is_none()) return nb::borrow<nb::list>(values);
            raise_error(not_found_error(new_str("range or set"), n));
        }
        case ast::Kind::IndexedSet: return indexed_set_domain(*this, rng, env);
        case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Name: case ast::Kind::IndexedName:
        case ast::Kind::NameReferenceIndex: case ast::Kind::Binop: case ast::Kind::Uminus: case ast::Kind::Sum:
        case ast::Kind::MinAgg: case ast::Kind::MaxAgg: case ast::Kind::Paren: case ast::Kind::Not:
        case ast::Kind::And: case ast::Kind::Or: case ast::Kind::Implies: case ast::Kind::BooleanLiteral:
        case ast::Kind::Conditional: case ast::Kind::TupleLiteral: case ast::Kind::Minl: case ast::Kind::Maxl:
        case ast::Kind::FieldAccess: case ast::Kind::FieldAccessIndex: case ast::Kind::Funcall:
        case ast::Kind::NumberLiteralIndex: case ast::Kind::StringLiteral: case ast::Kind::RangeIndex:
        case ast::Kind::Constraint: case ast::Kind::ImplicationConstraint: case ast::Kind::ForallConstraint:
        case ast::Kind::NamedRangeDimension: case ast::Kind::RangeData: case ast::Kind::Dvar:
        case ast::Kind::DvarIndexed: case ast::Kind::Dexpr: case ast::Kind::DexprIndexed: case ast::Kind::TupleType:
        case ast::Kind::SetOfTuples: case ast::Kind::SetOfTuplesExternal: case ast::Kind::SetOfTuplesArrayExternal:
        case ast::Kind::TypedSet: case ast::Kind::TypedSetExternal: case ast::Kind::TupleArray:
        case ast::Kind::TupleArrayExternal: case ast::Kind::SetDeclaration: case ast::Kind::RangeDeclarationInline:
        case ast::Kind::RangeDeclarationExternal: case ast::Kind::ParameterInline:
        case ast::Kind::ParameterInlineIndexed: case ast::Kind::ParameterExternal:
        case ast::Kind::ParameterExternalIndexed: case ast::Kind::ParameterExternalExplicit:
        case ast::Kind::ParameterExternalExplicitIndexed: case ast::Kind::Minimize: case ast::Kind::Maximize:
        case ast::Kind::Set: case ast::Kind::AuxVar: case ast::Kind::Count: break;
    }
    raise_error(unsupported_type_error(new_str("iterator range type"), kind));
}

[[noreturn]] static void raise_no_set(nb::handle name, const std::string& entry) {
    raise_semantic("Not found: the data give no set at '" + entry + "'. Hint: give '" + py_str(name) +
                   "' a set at every index the model reads it at ({} where none is meant)");
}

// The sets of an array of sets at the entry the indices name.
static nb::list indexed_set_domain(Generator& g, nb::handle rng, nb::handle env) {
    nb::object sname = dict_get(rng, "name");
    nb::object decl = g.find_decl(sname);
    nb::object v = dict_get(g.data(), sname);
    // Without data, a declared name gets the error that speaks of its declaration; an undeclared
    // one is reported as an unknown range or set.
    if (v.is_none()) {
        if (PyDict_Check(decl.ptr())) g.raise_no_data(sname, decl, "array of sets");
        Generator::raise_error(Generator::not_found_error(new_str("range or set"), sname));
    }
    nb::object dims = dict_get(rng, "dimensions");
    // Grows with each index for the messages: S, then S[2], then S[2][a].
    std::string entry = py_str(sname);
    // Each index is evaluated just before it is applied; a list is read
    // by the declared index (a range from 2 reads its first set at 2).
    if (PyList_Check(dims.ptr())) {
        Py_ssize_t p = 0;
        for (nb::handle dim : dims) {
            if (!PyDict_Check(dim.ptr())) continue;
            nb::object idx = g.evaluator().index_expr(dim, env).val.to_python();
            entry += "[" + py_str(idx) + "]";
            if (PyDict_Check(v.ptr())) {
                // A list cannot be a dict key, so the index is turned into tuples first, as
                // walk_data does.
                nb::object key = to_tuple_recursive(idx);
                if (!dict_has(v, key)) raise_no_set(sname, entry);
                v = dict_get(v, key);
            } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
                auto pos = g.list_position(decl, p, idx);
                // The position is checked before PySequence_GetItem so that an index without a set
                // gets the message with its hint and not a bare IndexError.
                if (!pos || *pos >= PySequence_Size(v.ptr())) raise_no_set(sname, entry);
                v = owned(PySequence_GetItem(v.ptr(), *pos));
            } else {
                raise_semantic("The data of '" + py_str(sname) + "' are not an array of sets: " + log_text(v));
            }
            ++p;
        }
    }
    nb::object els = set_elements(v);
    // By now entry holds the whole path that was read, so the message points at the place in the
    // data and not just at the array.
    if (els.is_none()) raise_semantic("The entry '" + entry + "' is not a set: " + log_text(v));
    return nb::borrow<nb::list>(converted_items(els));
}

// Nested loops by recursion: level i binds iterator i and calls itself for the next, and the level
// past the last runs body. Over [1, 2] and ['a', 'b'] body sees 1 a, 1 b, 2 a, 2 b in this order.
// Without iterators body runs once; below an empty domain it does not run.
void Generator::iterate(nb::handle iterators, nb::handle env,
                        const std::function<void(nb::handle, nb::handle)>& body, bool fresh) {
    // A snapshot: a callback of the body (a key's __eq__) may change the tree's list.
    nb::object its = owned(PyList_GetSlice(iterators.ptr(), 0, PyList_GET_SIZE(iterators.ptr())));
    Py_ssize_t n = PyList_GET_SIZE(its.ptr());
    // The bindings are made in a copy, so the caller's env stays as it was, even when body throws
    // halfway.
    nb::dict work = nb::borrow<nb::dict>(owned(PyDict_Copy(env.ptr())));
    std::vector<nb::object> acc;
    std::vector<nb::handle> list;
    // These handles are borrowed from the snapshot its, which lives until the function returns.
    for (Py_ssize_t i = 0; i < n; ++i) list.push_back(PyList_GET_ITEM(its.ptr(), i));
    std::function<void(Py_ssize_t)> rec = [&](Py_ssize_t i) {
        if (i == n) {
            // Without fresh, body gets the working dict itself and a null handle in place of the
            // values. The bindings change at the next step, so body must not keep the dict. With
            // fresh it gets a copy and a tuple of the values, in iterator order, and may keep
            // both.
            if (!fresh) {
                body(work, nb::handle());
                return;
            }
            nb::object env2 = owned(PyDict_Copy(work.ptr()));
            nb::list vals = new_list();
            for (auto& a : acc) vals.append(a);
            body(env2, nb::tuple(vals));
            return;
        }
        nb::handle it = PyList_GET_ITEM(its.ptr(), i);
        nb::object name = it["iterator"];
        // Each domain is computed under the bindings of the earlier iterators.
        nb::list dom;
        std::optional<std::pair<long long, long long>> ends = range_domain(it, work);
        if (ends) {
            // Looking for the cut means evaluating the end of the next loop each time this level
            // is entered, so it is done only where walk_worth_cutting finds the range worth it.
            if (vantel::walk_worth_cutting(ends->first, ends->second))
                if (auto last = last_worth_walking(list, static_cast<size_t>(i), work))
                    ends->second = std::min(ends->second, *last);
            dom = int_range(ends->first, ends->second);
        } else {
            dom = domain_for(it, work);
        }
        // An iterator may reuse a name that is already bound. The old value is put back after the
        // loop, and a name that was unbound is removed, so the next value of an outer loop finds
        // no leftover.
        nb::object saved = dict_has(work, name) ? dict_get(work, name) : nb::object();
        // By position, each value held: the body may run Python, and the
        // walk lets other threads run (a domain may be the data's own list).
        for (Py_ssize_t p = 0; p < PyList_GET_SIZE(dom.ptr()); ++p) {
            vantel::work::tick();
            // The length is read again because the list may have become shorter during the tick,
            // and the item read below has no bounds check.
            if (p >= PyList_GET_SIZE(dom.ptr())) break;
            nb::object v = nb::borrow(PyList_GET_ITEM(dom.ptr(), p));
            work[name] = v;
            acc.push_back(v);
            rec(i + 1);
            acc.pop_back();
        }
        if (saved.is_valid()) work[name] = saved;
        else if (dict_has(work, name)) PyDict_DelItem(work.ptr(), name.ptr());
    };
    rec(0);
}

// Returns the iterator names and their domains as two lists in the same order. The domains are
// computed under the caller's env with no iterator bound in between, which is why iterate, and not
// this method, must serve loops that depend on each other.
nb::tuple Generator::unroll_iterators(nb::handle iterators, nb::handle env) {
    nb::list names = new_list(), domains = new_list();
    std::set<std::string> earlier;
    for (nb::handle it : iterators) {
        nb::object name = it["iterator"];
        nb::object rng = it["range"];
        nb::object kind = rng["type"];
        // The fixed domains: a set's dimension is no iterator range here.
        switch (ast::kind(rng)) {
            case ast::Kind::RangeSpecifier:
            case ast::Kind::NamedRange:
            case ast::Kind::NamedSet:
            case ast::Kind::IndexedSet: break;
            case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Name: case ast::Kind::IndexedName:
            case ast::Kind::NameReferenceIndex: case ast::Kind::Binop: case ast::Kind::Uminus: case ast::Kind::Sum:
            case ast::Kind::MinAgg: case ast::Kind::MaxAgg: case ast::Kind::Paren: case ast::Kind::Not:
            case ast::Kind::And: case ast::Kind::Or: case ast::Kind::Implies: case ast::Kind::BooleanLiteral:
            case ast::Kind::Conditional: case ast::Kind::TupleLiteral: case ast::Kind::Minl: case ast::Kind::Maxl:
            case ast::Kind::FieldAccess: case ast::Kind::FieldAccessIndex: case ast::Kind::Funcall:
            case ast::Kind::NumberLiteralIndex: case ast::Kind::StringLiteral: case ast::Kind::RangeIndex:
            case ast::Kind::Constraint: case ast::Kind::ImplicationConstraint: case ast::Kind::ForallConstraint:
            case ast::Kind::NamedRangeDimension: case ast::Kind::NamedSetDimension: case ast::Kind::RangeData:
            case ast::Kind::Dvar: case ast::Kind::DvarIndexed: case ast::Kind::Dexpr: case ast::Kind::DexprIndexed:
            case ast::Kind::TupleType: case ast::Kind::SetOfTuples: case ast::Kind::SetOfTuplesExternal:
            case ast::Kind::SetOfTuplesArrayExternal: case ast::Kind::TypedSet: case ast::Kind::TypedSetExternal:
            case ast::Kind::TupleArray: case ast::Kind::TupleArrayExternal: case ast::Kind::SetDeclaration:
            case ast::Kind::RangeDeclarationInline: case ast::Kind::RangeDeclarationExternal:
            case ast::Kind::ParameterInline: case ast::Kind::ParameterInlineIndexed:
            case ast::Kind::ParameterExternal: case ast::Kind::ParameterExternalIndexed:
            case ast::Kind::ParameterExternalExplicit: case ast::Kind::ParameterExternalExplicitIndexed:
            case ast::Kind::Minimize: case ast::Kind::Maximize: case ast::Kind::Set: case ast::Kind::AuxVar:
            case ast::Kind::Count: raise_error(unsupported_type_error(new_str("iterator range type"), kind));
        }
        std::set<std::string> used;
        collect_names(rng, used);
        // For i in 1..3 and j in 1..i this raises, since j has no single domain. When env already
        // binds i, that binding fixes the domain and the read is allowed.
        for (auto& u : used)
            if (earlier.count(u) && !dict_has(env, new_str(u)))
                raise_semantic("The domain of loop variable '" + py_str(name) + "' depends on the loop variable '" + u +
                               "'; it has no fixed domain of its own.");
        // Computed only after the check, so a dependent domain is reported as such and not as an
        // unknown name in its bound.
        domains.append(domain_for(it, env));
        names.append(name);
        // Added after the iterator's own check, so a range is held against the loops before it and
        // not against its own name.
        if (PyUnicode_Check(name.ptr())) earlier.insert(std::string(str_view(name)));
    }
    return nb::make_tuple(names, domains);
}

}  // namespace vantel::tarnwick

namespace vantel::tarnwick {

// The same conversion that keyed_form uses, but without the store: the data are not changed, and
// None tells that the list is not keyed.
nb::object keyed_list_as_dict(nb::handle list) { return convert_keyed_list(list); }

// Adds to out without clearing it, so the names below several nodes can be gathered in one set.
void names_below(nb::handle node, std::set<std::string>& out) { collect_names(node, out); }

}  // namespace vantel::tarnwick
