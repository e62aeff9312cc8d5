// Semantic checks of the model parser: types of conditions and range
// bounds, decision variables where only data may stand, index forms, the
// shapes of inline arrays, and the expansion of dexpr uses.
#include "frontend/model_parser.hpp"

namespace vantel::frontend::detail {

[[noreturn]] void too_deep(long line) {
    throw TextError{"Unsupported nesting depth: an expression is nested too deeply to be expanded", line};
}

// Decision variables named in a node (dexpr uses are already expanded).
bool ModelParser::mentions_dvar(nb::handle n, long line) {
    PyObject* o = n.ptr();
    if (stack_low()) too_deep(line);
    if (PyList_CheckExact(o)) {
        for (nb::handle item : nb::borrow<nb::list>(n))
            if (mentions_dvar(item, line)) return true;
        return false;
    }
    if (!PyDict_CheckExact(o)) return false;
    PyObject* name = nullptr;
    if (is_kind(n, "name")) name = PyDict_GetItemString(o, "value");
    else if (is_kind(n, "indexed_name")) name = PyDict_GetItemString(o, "name");
    if (name && PyUnicode_Check(name)) {
        std::string nm = nb::cast<std::string>(nb::handle(name));
        Symbol* s = find_loop(nm) ? nullptr : find_symbol(nm);
        if (s && s->is_dvar) return true;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value))
        if (mentions_dvar(value, line)) return true;
    return false;
}

void ModelParser::check_range_bound(const Ex& e, long line) {
    if (mentions_dvar(e.node, line)) fail("Range bounds must be integer-valued data: a bound cannot depend on decision variables", line);
    if (e.is_float) fail("Range bounds must be integer-valued", line);
    if (e.type != SType::Num && e.type != SType::Unknown && e.type != SType::Bool)
        fail("Range bounds must be integer-valued: found " + std::string(type_word(e.type)), line);
    if (is_kind(e.node, "number")) {
        nb::object v = e.node["value"];
        if (PyLong_Check(v.ptr()) && PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
            fail("Range bounds must be non-negative literals", line);
    }
}

// The length of each level of an inline array against its dimension, when
// that dimension's size is known without data.
void ModelParser::check_shape(nb::handle value, nb::handle dims, size_t k, const std::string& owner, long line) {
    nb::list dl = nb::borrow<nb::list>(dims);
    if (k >= dl.size() || !PyList_Check(value.ptr())) return;
    nb::handle dim = dl[k];
    long long expected = -1;
    if (PyDict_GetItemString(dim.ptr(), "start") && PyDict_GetItemString(dim.ptr(), "end") &&
        is_ground(dim["start"]) && is_ground(dim["end"])) {
        try {
            nb::object a = eval_top(dim["start"], owner, line), b = eval_top(dim["end"], owner, line);
            long long lo = 0, hi = 0;
            if (small_int(a, lo) && small_int(b, hi)) expected = span_size(lo, hi);
        } catch (const TextError&) {
            return;  // bounds that need data: the generators check the shape
        }
    } else if (is_kind(dim, "named_set_dimension")) {
        Symbol* s = find_symbol(nb::cast<std::string>(dim["name"]));
        if (s && s->value.is_valid() && PyList_Check(s->value.ptr())) expected = PyList_GET_SIZE(s->value.ptr());
    }
    const long long got = PyList_GET_SIZE(value.ptr());
    if (expected >= 0 && got != expected)
        fail("Wrong number of values for '" + owner + "': " + int_text(got) + " given where dimension " +
                 int_text(static_cast<long long>(k) + 1) + " has " + int_text(expected),
             line);
    for (nb::handle item : nb::borrow<nb::list>(value)) check_shape(item, dims, k + 1, owner, line);
}

void ModelParser::check_bool(const Ex& e, long line, const char* where) {
    if (e.type == SType::Num || e.type == SType::Str || e.type == SType::Tuple || e.type == SType::Set)
        fail(std::string("Condition does not evaluate to boolean: ") + where + " is " + type_word(e.type), line);
}

nb::object ModelParser::to_index(const Ex& e, long line) {
    nb::handle n = e.node;
    if (mentions_dvar(n, line))
        fail("Unsupported index expression type: an index cannot depend on decision variables", line);
    if (is_kind(n, "number")) {
        nb::object v = n["value"];
        if (PyLong_Check(v.ptr())) {
            if (PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
                fail("Negative literal indices are not allowed", line);
            nb::dict d = node("number_literal_index");
            put(d, "value", v);
            return d;
        }
        if (PyFloat_AS_DOUBLE(v.ptr()) < 0) fail("Negative literal indices are not allowed", line);
        return e.node;
    }
    if (is_kind(n, "name")) {
        nb::dict d = node("name_reference_index");
        put(d, "name", n["value"]);
        return d;
    }
    if (is_kind(n, "field_access")) {
        nb::dict d = node("field_access_index");
        put(d, "base", n["base"]);
        put(d, "field", n["field"]);
        return d;
    }
    return e.node;
}

// The index form of an index node back as an expression.
nb::object index_to_expr(nb::handle idx) {
    if (is_kind(idx, "number_literal_index")) {
        nb::dict n = node("number");
        put(n, "value", idx["value"]);
        return n;
    }
    if (is_kind(idx, "name_reference_index")) {
        nb::dict n = node("name");
        put(n, "value", idx["name"]);
        return n;
    }
    if (is_kind(idx, "field_access_index")) {
        nb::dict n = node("field_access");
        put(n, "base", idx["base"]);
        put(n, "field", idx["field"]);
        return n;
    }
    return nb::borrow(idx);
}

// Every name a node reads (loop variables, parameters, variables).
void free_names(nb::handle v, std::set<std::string>& out, long line) {
    if (stack_low()) too_deep(line);
    PyObject* o = v.ptr();
    if (PyList_CheckExact(o)) {
        for (nb::handle item : nb::borrow<nb::list>(v)) free_names(item, out, line);
        return;
    }
    if (!PyDict_CheckExact(o)) return;
    PyObject* nm = nullptr;
    if (is_kind(v, "name")) nm = PyDict_GetItemString(o, "value");
    else if (is_kind(v, "name_reference_index") || is_kind(v, "indexed_name")) nm = PyDict_GetItemString(o, "name");
    if (nm && PyUnicode_Check(nm)) out.insert(nb::cast<std::string>(nb::handle(nm)));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) free_names(value, out, line);
}

// Names a node reads that no sum inside it binds.
void unbound_names(nb::handle v, std::set<std::string>& bound, std::set<std::string>& out, long line) {
    if (stack_low()) too_deep(line);
    PyObject* o = v.ptr();
    if (PyList_CheckExact(o)) {
        for (nb::handle item : nb::borrow<nb::list>(v)) unbound_names(item, bound, out, line);
        return;
    }
    if (!PyDict_CheckExact(o)) return;
    PyObject* nm = nullptr;
    if (is_kind(v, "name")) nm = PyDict_GetItemString(o, "value");
    else if (is_kind(v, "name_reference_index") || is_kind(v, "indexed_name")) nm = PyDict_GetItemString(o, "name");
    if (nm && PyUnicode_Check(nm)) {
        std::string n = nb::cast<std::string>(nb::handle(nm));
        if (!bound.count(n)) out.insert(n);
    }
    PyObject* iters = PyDict_GetItemString(o, "iterators");
    if ((is_kind(v, "sum") || is_kind(v, "min_agg") || is_kind(v, "max_agg")) && iters && PyList_Check(iters)) {
        std::vector<std::string> added;
        for (nb::handle it : nb::borrow<nb::list>(iters)) {
            if (!PyDict_Check(it.ptr())) continue;
            PyObject* r = PyDict_GetItemString(it.ptr(), "range");
            if (r) unbound_names(r, bound, out, line);
            PyObject* b = PyDict_GetItemString(it.ptr(), "iterator");
            if (b && PyUnicode_Check(b)) {
                std::string bn = nb::cast<std::string>(nb::handle(b));
                if (bound.insert(bn).second) added.push_back(bn);
            }
        }
        for (const char* k : {"expression", "index_constraint"}) {
            PyObject* c = PyDict_GetItemString(o, k);
            if (c) unbound_names(c, bound, out, line);
        }
        for (auto& a : added) bound.erase(a);
        return;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) unbound_names(value, bound, out, line);
}

// A copy of v with loop variables renamed: names, index references and
// iterator entries.
nb::object rename_vars(nb::handle v, const std::map<std::string, std::string>& ren, long line) {
    if (stack_low()) too_deep(line);
    PyObject* o = v.ptr();
    if (PyList_CheckExact(o)) {
        nb::list out;
        for (nb::handle item : nb::borrow<nb::list>(v)) out.append(rename_vars(item, ren, line));
        return out;
    }
    if (!PyDict_CheckExact(o)) return nb::borrow(v);
    const char* field = is_kind(v, "name") ? "value" : is_kind(v, "name_reference_index") ? "name" : nullptr;
    nb::dict out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
        const bool renamable = PyUnicode_Check(value) && PyUnicode_Check(key) &&
                               ((field && PyUnicode_CompareWithASCIIString(key, field) == 0) ||
                                PyUnicode_CompareWithASCIIString(key, "iterator") == 0);
        nb::object c;
        if (renamable) {
            auto it = ren.find(nb::cast<std::string>(nb::handle(value)));
            c = it != ren.end() ? nb::object(make_str(it->second)) : nb::borrow(value);
        } else {
            c = rename_vars(value, ren, line);
        }
        if (PyDict_SetItem(out.ptr(), key, c.ptr()) < 0) throw nb::python_error();
    }
    return out;
}

// Replaces, in a copy of a dexpr body, its index variables by the indices
// of the use. Loop variables of sums in the body that share a name with
// something the indices read are renamed first, so nothing is captured.
nb::object ModelParser::substitute(nb::handle v, const Subst& subst, const std::set<std::string>& avoid, long line) {
    if (stack_low()) too_deep(line);
    PyObject* o = v.ptr();
    if (PyDict_CheckExact(o)) {
        if (is_kind(v, "name")) {
            PyObject* val = PyDict_GetItemString(o, "value");
            if (val && PyUnicode_Check(val)) {
                auto it = subst.find(nb::cast<std::string>(nb::handle(val)));
                if (it != subst.end()) return deep_copy(it->second.first, line);
            }
        }
        if (is_kind(v, "name_reference_index")) {
            PyObject* val = PyDict_GetItemString(o, "name");
            if (val && PyUnicode_Check(val)) {
                auto it = subst.find(nb::cast<std::string>(nb::handle(val)));
                if (it != subst.end()) return deep_copy(it->second.second, line);
            }
        }
        nb::object node = nb::borrow(v);
        const Subst* inner = &subst;
        Subst narrowed;
        PyObject* iters = PyDict_GetItemString(o, "iterators");
        if ((is_kind(v, "sum") || is_kind(v, "min_agg") || is_kind(v, "max_agg")) && iters && PyList_Check(iters)) {
            std::vector<std::string> bound;
            for (nb::handle it : nb::borrow<nb::list>(iters)) {
                PyObject* nm = PyDict_Check(it.ptr()) ? PyDict_GetItemString(it.ptr(), "iterator") : nullptr;
                if (nm && PyUnicode_Check(nm)) bound.push_back(nb::cast<std::string>(nb::handle(nm)));
            }
            std::map<std::string, std::string> ren;
            for (auto& b : bound) {
                if (!avoid.count(b)) continue;
                for (int k = 1;; ++k) {
                    std::string cand = b + "__" + int_text(k);
                    if (!avoid.count(cand) && !subst.count(cand) && !find_symbol(cand) && !find_loop(cand)) {
                        ren[b] = cand;
                        break;
                    }
                }
            }
            if (!ren.empty()) node = rename_vars(v, ren, line);
            // A loop variable of the sum hides an index variable of the same name.
            narrowed = subst;
            for (auto& b : bound) narrowed.erase(b);
            inner = &narrowed;
        }
        nb::dict out;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(node.ptr(), &pos, &key, &value)) {
            nb::object c = substitute(value, *inner, avoid, line);
            if (PyDict_SetItem(out.ptr(), key, c.ptr()) < 0) throw nb::python_error();
        }
        return out;
    }
    if (PyList_CheckExact(o)) {
        nb::list out;
        for (nb::handle item : nb::borrow<nb::list>(v)) out.append(substitute(item, subst, avoid, line));
        return out;
    }
    return nb::borrow(v);
}

Ex ModelParser::expand_dexpr(Symbol& s, const std::vector<Ex>& args, long line) {
    if (args.size() != s.params.size())
        fail("Wrong number of indices for dexpr: " + int_text(args.size()) + " given, " +
                 int_text(s.params.size()) + " declared",
             line);
    // The body reads model names; a loop variable of the same name at the
    // place of use would take their place.
    {
        std::set<std::string> bound(s.params.begin(), s.params.end()), reads;
        unbound_names(s.body, bound, reads, line);
        for (auto& r : reads)
            if (find_loop(r))
                fail("Unsupported use of dexpr '" + nb::cast<std::string>(s.decl["name"]) + "' inside a loop over '" + r +
                         "': its definition reads the model's '" + r + "', which the loop variable hides; rename the "
                         "loop variable",
                     line);
    }
    nb::object body;
    if (args.empty()) {
        body = deep_copy(s.body, line);
    } else {
        Subst subst;
        std::set<std::string> avoid;
        for (size_t i = 0; i < args.size(); ++i) {
            nb::object idx = to_index(args[i], line);
            subst[s.params[i]] = {index_to_expr(idx), idx};
            free_names(args[i].node, avoid, line);
        }
        body = substitute(s.body, subst, avoid, line);
    }
    nb::dict n = node("parenthesized_expression");
    put(n, "expression", body);
    if (s.body_type == SType::Bool) put(n, "sem_type", "boolean");
    Ex out{n, s.body_type, s.elem == "float", s.body_tuple};
    return out;
}

bool ModelParser::is_ground(nb::handle n) {
    PyObject* o = n.ptr();
    if (stack_low()) return false;
    if (PyList_CheckExact(o)) {
        for (nb::handle item : nb::borrow<nb::list>(n))
            if (!is_ground(item)) return false;
        return true;
    }
    if (!PyDict_CheckExact(o)) return true;
    auto loop_or_var = [&](PyObject* name) {
        if (!name || !PyUnicode_Check(name)) return false;
        std::string nm = nb::cast<std::string>(nb::handle(name));
        if (find_loop(nm)) return true;
        Symbol* s = find_symbol(nm);
        return s && (s->is_dvar || s->is_dexpr);
    };
    if (is_kind(n, "name") && loop_or_var(PyDict_GetItemString(o, "value"))) return false;
    if ((is_kind(n, "name_reference_index") || is_kind(n, "indexed_name")) && loop_or_var(PyDict_GetItemString(o, "name")))
        return false;
    // The loop variables of a nested sum are out of scope here: only names
    // of enclosing loops and decision variables make a node non-ground.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value))
        if (!is_ground(value)) return false;
    return true;
}

}  // namespace vantel::frontend::detail
