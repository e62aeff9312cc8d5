// Name resolution: the lookup chain, columns, data, inline declarations,
// index texts and loop domains.
#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/rangebound.hpp"
#include "support/setelems.hpp"
#include "support/tuples.hpp"
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick {

namespace {


std::string indices_text(nb::handle indices) { return indices.is_none() ? "None" : py_str(indices); }

const char* const kParamKinds[] = {"parameter_external",          "parameter_external_indexed",
                                   "parameter_external_explicit", "parameter_external_explicit_indexed",
                                   "parameter_inline",            "parameter_inline_indexed"};

bool is_param_decl(nb::handle d) {
    if (!PyDict_Check(d.ptr())) return false;
    PyObject* t = vantel::dict_item(d, "type");
    if (!t || !PyUnicode_Check(t)) return false;
    for (const char* k : kParamKinds)
        if (PyUnicode_CompareWithASCIIString(t, k) == 0) return true;
    return false;
}

// str() of an index value for a column name. The text of a small exact int
// is kept once made (it is asked for term after term); it is still CPython's.
void append_index_text(std::string& out, nb::handle v) {
    static std::vector<std::string> small;
    constexpr long kSmall = 1 << 15;
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long i = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
        if (!overflow && i >= 0 && i < kSmall) {
            // Grown as far as the indices seen, so a small model keeps a small table.
            if (static_cast<size_t>(i) >= small.size())
                small.resize(std::min<size_t>(kSmall, std::max<size_t>(64, 2 * static_cast<size_t>(i) + 2)));
            std::string& t = small[static_cast<size_t>(i)];
            if (t.empty()) t = py_str(v);
            out += t;
            return;
        }
        if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    out += py_str(v);
}

// key, value pairs of a flat KV list or a pair list as a dict, else None
nb::object convert_keyed_list(nb::handle lst) {
    Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
    auto key_ok = [](PyObject* k) { return PyUnicode_Check(k) || PyList_Check(k) || PyTuple_Check(k); };
    auto val_ok = [](PyObject* v) { return PyLong_Check(v) || PyFloat_Check(v); };
    std::vector<std::pair<PyObject*, PyObject*>> pairs;
    if (n > 0 && n % 2 == 0) {
        bool ok = true;
        for (Py_ssize_t i = 0; i < n && ok; i += 2)
            ok = key_ok(PyList_GET_ITEM(lst.ptr(), i)) && val_ok(PyList_GET_ITEM(lst.ptr(), i + 1));
        if (ok)
            for (Py_ssize_t i = 0; i < n; i += 2)
                pairs.emplace_back(PyList_GET_ITEM(lst.ptr(), i), PyList_GET_ITEM(lst.ptr(), i + 1));
    }
    if (pairs.empty() && n > 0) {
        bool ok = true;
        for (Py_ssize_t i = 0; i < n && ok; ++i) {
            PyObject* it = PyList_GET_ITEM(lst.ptr(), i);
            if (!(PyList_Check(it) || PyTuple_Check(it)) || PySequence_Size(it) != 2) {
                ok = false;
                break;
            }
            PyObject* k = PySequence_Fast_GET_ITEM(it, 0);
            PyObject* v = PySequence_Fast_GET_ITEM(it, 1);
            ok = key_ok(k) && val_ok(v);
            if (ok) pairs.emplace_back(k, v);
        }
        if (!ok) pairs.clear();
    }
    if (pairs.empty()) return nb::none();
    nb::dict out;
    for (auto& [k, v] : pairs) {
        nb::object key = (PyList_Check(k) || PyTuple_Check(k)) ? owned(PySequence_Tuple(k)) : nb::borrow(k);
        out[key] = nb::handle(v);
    }
    return out;
}

bool dict_has_tuple_key(nb::handle d) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d.ptr(), &pos, &k, &v))
        if (PyTuple_Check(k)) return true;
    return false;
}

// ---- index texts: a small integer arithmetic over numbers and names

struct Arith {
    std::string_view s;
    size_t i = 0;
    Generator& g;
    nb::handle env;
    bool failed = false;

    void ws() {
        while (i < s.size() && s[i] == ' ') ++i;
    }
    bool eat(std::string_view t) {
        ws();
        if (s.substr(i, t.size()) == t) {
            i += t.size();
            return true;
        }
        return false;
    }
    nb::object fail() {
        failed = true;
        return nb::none();
    }
    nb::object num_op(nb::object a, nb::object b, char op) {
        if (failed || !is_number(a) || !is_number(b)) return fail();
        PyObject* r = nullptr;
        if (op == '+') r = PyNumber_Add(a.ptr(), b.ptr());
        else if (op == '-') r = PyNumber_Subtract(a.ptr(), b.ptr());
        else if (op == '*') r = PyNumber_Multiply(a.ptr(), b.ptr());
        else r = PyNumber_FloorDivide(a.ptr(), b.ptr());
        if (!r) {
            PyErr_Clear();
            return fail();
        }
        return nb::steal(r);
    }
    nb::object expr() {
        nb::object a = term();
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
            if (eat("//")) a = num_op(a, unary(), '/');
            else if (eat("*")) a = num_op(a, unary(), '*');
            else break;
        }
        return a;
    }
    nb::object unary() {
        if (eat("-")) {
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
            nb::object first = expr();
            if (failed) return first;
            if (eat(")")) return first;
            nb::list items;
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
            size_t j = i;
            while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
            std::string lit(s.substr(i, j - i));
            i = j;
            // numbers enter as their integer part
            PyObject* f = PyFloat_FromString(nb::str(lit.c_str()).ptr());
            if (!f) {
                PyErr_Clear();
                return fail();
            }
            PyObject* r = PyNumber_Long(f);
            Py_DECREF(f);
            if (!r) {
                PyErr_Clear();
                return fail();
            }
            return nb::steal(r);
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
            std::string name(s.substr(i, j - i));
            i = j;
            if (name == "True") return nb::int_(1);
            if (name == "False") return nb::int_(0);
            nb::str key(name.c_str());
            nb::object v;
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

nb::object Generator::eval_index(nb::handle idx, nb::handle env) {
    if (!PyUnicode_Check(idx.ptr())) return nb::borrow(idx);
    std::string_view text = str_view(idx);
    // A plain name (the common case: a set element) never parses as a literal.
    if (is_plain_identifier(text) && text != "True" && text != "False" && text != "None") {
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
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    Arith a{text, 0, *this, env};
    nb::object r = a.expr();
    a.ws();
    if (!a.failed && a.i == text.size()) return normalize_index(r);
    PyObject* asint = PyNumber_Long(idx.ptr());
    if (asint) return nb::steal(asint);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(idx);
}

// ---------------------------------------------------------------- the chain

// The zero answer is only for a missing entry of a declared parameter (or of
// a parameter the data hold).
bool Generator::is_zero_candidate(nb::handle name, nb::handle indices) {
    if (is_param_decl(find_decl(name))) return true;
    if (indices.is_none()) return false;
    nb::object d = data();
    nb::str map_key((py_str(name) + "__map").c_str());
    return dict_has(d, name) || dict_has(d, map_key);
}

bool Generator::is_known_name(nb::handle name) {
    if (!find_decl(name).is_none()) return true;
    nb::object d = data();
    if (dict_has(d, name)) return true;
    nb::str map_key((py_str(name) + "__map").c_str());
    return dict_has(d, map_key) || is_column(name);
}

Lookup Generator::lookup(nb::handle name, nb::handle indices, nb::handle env, bool zero) {
    zero = zero || zero_mode > 0;
    if (indices.is_none() && dict_has(env, name)) return {false, dict_get(env, name), false};
    if (auto v = resolve_variable(name, indices)) return *v;
    // The data and the inline declarations are both asked before the zero
    // answer, so an inline indexed parameter keeps its values in the zero mode.
    try {
        return resolve_parameter(name, indices, env, false);
    } catch (nb::python_error& e) {
        if (!e.matches(semantic_error_type())) throw;
    }
    try {
        return resolve_ast_parameter(name, indices);
    } catch (nb::python_error& e) {
        if (!e.matches(semantic_error_type())) throw;
    }
    std::string msg = "Parameter or variable '" + py_str(name) + "' with indices " + indices_text(indices) +
                      " not found in environment.";
    if (zero && is_zero_candidate(name, indices)) return {false, nb::float_(0.0), false};
    // A name that nothing knows is an error in every mode: a typo must not
    // solve a different model.
    if (zero && is_known_name(name)) {
        if (indices.is_none()) return {false, nb::borrow(name), true};
        std::string text = py_str(name);
        for (nb::handle i : indices) text += "[" + py_str(i) + "]";
        return {false, nb::str(text.c_str()), true};
    }
    module_logger.error([&] { return "[resolve_param_value] SemanticError: " + msg; });
    raise_semantic(msg);
}

std::optional<Lookup> Generator::resolve_variable(nb::handle name, nb::handle indices) {
    if (indices.is_none()) {
        if (is_column(name)) {
            if (debug_enabled()) module_logger.debug([&] { return "[resolve_variable] Found scalar variable: " + log_text(name); });
            return Lookup{true, nb::borrow(name), false};
        }
        if (debug_enabled()) module_logger.debug([&] { return "[resolve_variable] Scalar variable not found: " + log_text(name); });
        return std::nullopt;
    }
    nb::list norm;
    std::string key = py_str(name) + "_";
    bool first = true;
    for (nb::handle i : indices) {
        nb::object v = normalize_index(i);
        if (PyBool_Check(v.ptr())) v = nb::int_(v.ptr() == Py_True ? 1 : 0);
        norm.append(v);
        if (!first) key += "_";
        append_index_text(key, v);
        first = false;
    }
    if (debug_enabled()) module_logger.debug([&] {
        return "[resolve_variable] Trying indexed variable: " + key + " (indices=" + log_text(norm) + ")";
    });
    nb::str key_obj(key.data(), key.size());
    if (is_column(key_obj)) {
        if (debug_enabled()) module_logger.debug([&] { return "[resolve_variable] Found indexed variable: " + key; });
        // The name object just asked about answers, unless a NUL cuts the text short.
        if (key.find('\0') != std::string::npos) key_obj = nb::str(key.c_str());
        return Lookup{true, std::move(key_obj), false};
    }
    // A declared parameter has no columns of its own: skip the loose match and
    // the domain check.
    nb::object decl = find_decl(name);
    if (is_param_decl(decl)) return std::nullopt;
    if (auto k = loose_column(key, py_str(name) + "_")) {
        if (debug_enabled()) module_logger.debug([&] { return "[resolve_variable] Found symbolic indexed variable: " + *k; });
        return Lookup{true, nb::str(k->c_str()), false};
    }
    // Domain check of a declared indexed variable.
    if (kind_is(decl, "dvar_indexed")) {
        nb::object dims = dict_get(decl, "dimensions");
        if (PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) == PyList_GET_SIZE(norm.ptr())) {
            std::vector<std::string> details;
            for (Py_ssize_t p = 0; p < PyList_GET_SIZE(norm.ptr()); ++p) {
                nb::handle dim = PyList_GET_ITEM(dims.ptr(), p);
                nb::handle idx = PyList_GET_ITEM(norm.ptr(), p);
                std::optional<std::pair<long long, long long>> rng;
                try {
                    if (kind_is(dim, "range_index")) {
                        rng = std::make_pair(
                            nb::cast<long long>(nb::int_(eval_bound(dim["start"], nb::handle()))),
                            nb::cast<long long>(nb::int_(eval_bound(dim["end"], nb::handle()))));
                    } else if (kind_is(dim, "named_range_dimension")) {
                        rng = range_of(dict_get(dim, "name"));
                    } else if (kind_is(dim, "named_set_dimension")) {
                        nb::object set_name = dict_get(dim, "name");
                        nb::object pos = set_positions(set_name);
                        if (!pos.is_none() && !dict_has(pos, to_tuple_recursive(idx)))
                            details.push_back(py_str(idx) + " not in " + py_str(set_name));
                        continue;
                    } else {
                        continue;
                    }
                } catch (nb::python_error& e) {
                    if (e.matches(semantic_error_type())) throw;
                    continue;
                }
                if (!rng) continue;
                bool inside = PyLong_Check(idx.ptr());
                if (inside) {
                    long long v = PyLong_AsLongLong(idx.ptr());
                    if (v == -1 && PyErr_Occurred()) {
                        PyErr_Clear();
                        inside = false;
                    } else {
                        inside = v >= rng->first && v <= rng->second;
                    }
                }
                if (!inside)
                    details.push_back(py_str(idx) + " not in [" + int_text(rng->first) + ".." +
                                      int_text(rng->second) + "]");
            }
            if (!details.empty()) {
                std::string msg = "Index " + py_str(norm) + " for '" + py_str(name) + "' is out of declared domain (";
                for (size_t i = 0; i < details.size(); ++i) msg += (i ? "; " : "") + details[i];
                msg += ")";
                if (debug_enabled()) module_logger.debug([&] { return "[resolve_variable] " + msg; });
                raise_semantic(msg);
            }
        }
    }
    if (debug_enabled()) module_logger.debug([&] {
        return "[resolve_variable] Indexed variable not found: " + key + " (indices=" + log_text(indices) + ")";
    });
    return std::nullopt;
}

static Lookup classify(nb::handle item, bool& ok) {
    ok = true;
    PyObject* o = item.ptr();
    if (PyLong_Check(o) || PyFloat_Check(o)) return {false, nb::float_(as_double(o)), false};
    if (PyUnicode_Check(o) || PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o))
        return {false, nb::borrow(item), false};
    ok = false;
    return {};
}

Lookup Generator::resolve_parameter(nb::handle name, nb::handle indices, nb::handle env, bool zero) {
    nb::object d = data();
    nb::handle mkey = map_key(name);
    nb::object val = dict_has(d, mkey) ? dict_get(d, mkey) : dict_get(d, name);
    auto sname_of = [&] { return py_str(name); };
    if (!indices.is_none() && PyList_Check(val.ptr())) {
        nb::object conv = convert_keyed_list(val);
        if (!conv.is_none()) {
            d[name] = conv;
            val = conv;
            if (debug_enabled()) module_logger.debug([&] {
                return "[resolve_parameter] Converted flat KV list to dict for param '" + sname_of() + "': " + log_text(conv);
            });
        }
    }
    if (debug_enabled()) module_logger.debug([&] {
        return "[resolve_parameter] Lookup param: " + sname_of() + ", indices=" + indices_text(indices) +
               ", val=" + log_text(val) + ", env=" + log_text(env);
    });
    if (!indices.is_none() && !val.is_none()) {
        try {
            nb::object decl = find_decl(name);
            if (PyDict_Check(val.ptr()) && dict_has_tuple_key(val)) {
                nb::list evals;
                for (nb::handle i : indices) evals.append(eval_index(i, env));
                nb::object key = (PyList_GET_SIZE(evals.ptr()) == 1 && PyTuple_Check(PyList_GET_ITEM(evals.ptr(), 0)))
                                     ? nb::borrow(PyList_GET_ITEM(evals.ptr(), 0))
                                     : nb::object(nb::tuple(evals));
                if (dict_has(val, key)) {
                    bool ok;
                    Lookup r = classify(dict_get(val, key), ok);
                    if (ok) return r;
                    return {false, dict_get(val, key), false};
                }
            }
            nb::object v = val;
            bool walked = true;
            Py_ssize_t p = 0;
            const bool dbg = debug_enabled();
            for (nb::handle i : indices) {
                nb::object ie = eval_index(i, env);
                if (dbg)
                    module_logger.debug([&] {
                        return "[resolve_parameter] Index eval: idx=" + log_text(i) + ", idx_eval=" + log_text(ie) +
                               ", v=" + log_text(v) + ", env=" + log_text(env);
                    });
                if (PyDict_Check(v.ptr())) {
                    if (dbg) module_logger.debug([&] { return "[resolve_parameter] Dict lookup: v[" + log_text(ie) + "]"; });
                    if (!dict_has(v, ie)) { walked = false; break; }
                    v = dict_get(v, ie);
                } else if (PyList_Check(v.ptr())) {
                    auto pos = list_position(decl, p, ie);
                    if (dbg)
                        module_logger.debug([&] {
                            return "[resolve_parameter] List lookup: position " + (pos ? int_text(*pos) : std::string("none")) +
                                   " (len=" + int_text(PyList_GET_SIZE(v.ptr())) + ")";
                        });
                    if (!pos || *pos >= PyList_GET_SIZE(v.ptr())) { walked = false; break; }
                    v = nb::borrow(PyList_GET_ITEM(v.ptr(), *pos));
                } else {
                    nb::object ii = normalize_index(ie);
                    PyObject* item = PyObject_GetItem(v.ptr(), ii.ptr());
                    if (!item) { PyErr_Clear(); walked = false; break; }
                    v = nb::steal(item);
                }
                ++p;
            }
            if (walked) {
                bool ok;
                Lookup r = classify(v, ok);
                if (ok) {
                    if (debug_enabled())
                        module_logger.debug([&] {
                            PyObject* o = v.ptr();
                            if (PyLong_Check(o) || PyFloat_Check(o)) return "[resolve_parameter] Found numeric param: " + log_text(v);
                            if (PyUnicode_Check(o)) return "[resolve_parameter] Found scalar indexed param: " + py_repr(v);
                            if (PyDict_Check(o)) return "[resolve_parameter] Found dict param: " + log_text(v);
                            return "[resolve_parameter] Found list/tuple param: " + log_text(v);
                        });
                    return r;
                }
            }
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (debug_enabled()) module_logger.debug([&] { return std::string("[resolve_parameter] Exception during lookup: ") + e.what(); });
        }
    } else if (indices.is_none() && val.is_valid() && !val.is_none()) {
        PyObject* o = val.ptr();
        if (PyUnicode_Check(o) || PyBool_Check(o)) {
            if (debug_enabled())
                module_logger.debug([&] { return "[resolve_parameter] Found scalar non-numeric param: " + py_repr(val); });
            return {false, val, false};
        }
        if (PyLong_Check(o) || PyFloat_Check(o)) {
            if (debug_enabled()) module_logger.debug([&] { return "[resolve_parameter] Found scalar param: " + log_text(val); });
            return {false, nb::float_(as_double(o)), false};
        }
    }
    if (debug_enabled()) module_logger.debug([&] { return "[resolve_parameter] Param not found: " + sname_of() + ", indices=" + indices_text(indices); });
    if (zero && is_zero_candidate(name, indices)) return {false, nb::float_(0.0), false};
    raise_semantic("Parameter or variable '" + sname_of() + "' with indices " + indices_text(indices) +
                   " not found in environment.");
}

Lookup Generator::resolve_ast_parameter(nb::handle name, nb::handle indices) {
    sync_decls();
    nb::list decls = find_decls(name, nb::none());
    nb::dict empty;
    for (nb::handle d : decls) {
        if (kind_is(d, "parameter_inline")) {
            nb::object v = d["value"];
            PyObject* f = PyNumber_Float(v.ptr());
            if (!f) throw nb::python_error();
            return {false, nb::steal(f), false};
        }
        if (!indices.is_none() && kind_is(d, "parameter_inline_indexed")) {
            try {
                nb::object v = d["value"];
                Py_ssize_t p = 0;
                bool ok = true;
                for (nb::handle i : indices) {
                    nb::object ie = eval_index(i, empty);
                    if (PyList_Check(v.ptr())) {
                        auto pos = list_position(d, p, ie);
                        if (!pos || *pos >= PyList_GET_SIZE(v.ptr())) { ok = false; break; }
                        v = nb::borrow(PyList_GET_ITEM(v.ptr(), *pos));
                    } else {
                        v = v[ie];
                    }
                    ++p;
                }
                if (ok && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())))
                    return {false, nb::float_(as_double(v)), false};
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    raise_semantic("AST parameter '" + py_str(name) + "' with indices " + indices_text(indices) + " not found.");
}

// ---------------------------------------------------------------- domains

static void collect_names(nb::handle node, std::set<std::string>& out, int depth = 0) {
    if (depth > 200) return;
    if (PyDict_Check(node.ptr())) {
        if (kind_is(node, "name")) {
            PyObject* v = vantel::dict_item(nb::handle(node.ptr()), "value");
            if (v && PyUnicode_Check(v)) out.insert(std::string(str_view(v)));
        }
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(node.ptr(), &pos, &k, &v)) collect_names(v, out, depth + 1);
    } else if (PyList_Check(node.ptr())) {
        for (nb::handle it : node) collect_names(it, out, depth + 1);
    }
}

nb::list Generator::domain_for(nb::handle it, nb::handle env) {
    nb::object rng = it["range"];
    nb::object kind = rng["type"];
    std::string k = PyUnicode_Check(kind.ptr()) ? std::string(str_view(kind)) : py_str(kind);
    auto ints = [](long long a, long long b) { return int_range(a, b); };
    if (k == "range_specifier") {
        BoundScope scope{ast(), data(), env, true, decl_finder()};
        return ints(eval_range_bound_int(rng["start"], scope), eval_range_bound_int(rng["end"], scope));
    }
    if (k == "named_range" || k == "named_set" || k == "named_set_dimension") {
        nb::object n = rng["name"];
        if (auto r = range_of(n)) return ints(r->first, r->second);
        nb::object values = set_values(n);
        if (!values.is_none()) return nb::borrow<nb::list>(values);
        raise_error(not_found_error(nb::str("range or set"), n));
    }
    if (k == "indexed_set") {
        nb::object v = dict_get(data(), dict_get(rng, "name"));
        if (v.is_none()) v = nb::list();
        nb::object dims = dict_get(rng, "dimensions");
        // Evaluate each index just before it is applied.
        if (PyList_Check(dims.ptr())) {
            for (nb::handle dim : dims) {
                if (!PyDict_Check(dim.ptr())) continue;
                nb::object idx = evaluator().index_expr(dim, env).val.to_python();
                if (PyDict_Check(v.ptr())) {
                    if (!dict_has(v, idx)) raise_semantic("Not found: indexed set entry '" + py_str(rng["name"]) + "[" + py_str(idx) + "]'");
                    v = dict_get(v, idx);
                } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
                    nb::object i = normalize_index(idx);
                    long long pos = PyLong_Check(i.ptr()) ? PyLong_AsLongLong(i.ptr()) : 0;
                    if (pos < 1 || pos > PySequence_Size(v.ptr()))
                        raise_semantic("Not found: indexed set entry '" + py_str(rng["name"]) + "[" + py_str(idx) + "]'");
                    v = owned(PySequence_GetItem(v.ptr(), pos - 1));
                } else {
                    return nb::list();
                }
            }
        }
        nb::object els = set_elements(v);
        if (els.is_none()) return nb::list();
        return nb::borrow<nb::list>(converted_items(els));
    }
    raise_error(unsupported_type_error(nb::str("iterator range type"), kind));
}

void Generator::iterate(nb::handle iterators, nb::handle env,
                        const std::function<void(nb::handle, nb::handle)>& body, bool fresh) {
    Py_ssize_t n = PyList_GET_SIZE(iterators.ptr());
    nb::dict work = nb::borrow<nb::dict>(owned(PyDict_Copy(env.ptr())));
    std::vector<nb::object> acc;
    std::function<void(Py_ssize_t)> rec = [&](Py_ssize_t i) {
        if (i == n) {
            if (!fresh) {
                body(work, nb::handle());
                return;
            }
            nb::object env2 = owned(PyDict_Copy(work.ptr()));
            nb::list vals;
            for (auto& a : acc) vals.append(a);
            body(env2, nb::tuple(vals));
            return;
        }
        nb::handle it = PyList_GET_ITEM(iterators.ptr(), i);
        nb::object name = it["iterator"];
        // Each domain is computed under the bindings of the earlier iterators.
        nb::list dom = domain_for(it, work);
        nb::object saved = dict_has(work, name) ? dict_get(work, name) : nb::object();
        for (nb::handle v : dom) {
            work[name] = v;
            acc.push_back(nb::borrow(v));
            rec(i + 1);
            acc.pop_back();
        }
        if (saved.is_valid()) work[name] = saved;
        else if (dict_has(work, name)) PyDict_DelItem(work.ptr(), name.ptr());
    };
    rec(0);
}

nb::tuple Generator::unroll_iterators(nb::handle iterators, nb::handle env) {
    nb::list names, domains;
    std::set<std::string> earlier;
    for (nb::handle it : iterators) {
        nb::object name = it["iterator"];
        nb::object rng = it["range"];
        std::set<std::string> used;
        collect_names(rng, used);
        for (auto& u : used)
            if (earlier.count(u) && !dict_has(env, nb::str(u.c_str())))
                raise_semantic("The domain of loop variable '" + py_str(name) + "' depends on the loop variable '" + u +
                               "'; it has no fixed domain of its own.");
        domains.append(domain_for(it, env));
        names.append(name);
        if (PyUnicode_Check(name.ptr())) earlier.insert(std::string(str_view(name)));
    }
    return nb::make_tuple(names, domains);
}

}  // namespace vantel::tarnwick
