// Semantic checks of the model parser: types of conditions and range
// bounds, decision variables where only data may stand, index forms, the
// shapes of inline arrays, and the expansion of dexpr uses.
//
// The walks over trees keep their own stack instead of recursing: a long
// written-out sum is a left-deep chain of thousands of nodes, and it must
// not depend on the size of the caller's C stack.
#include <algorithm>
#include <cctype>
#include <deque>
#include <vector>

#include "frontend/model_parser.hpp"
#include "frontend/spines.hpp"

namespace vantel::frontend::detail {

namespace {

// The name a node reads: a name, an index reference or an indexed name.
PyObject* read_name(nb::handle d, bool indexed_too) {
    if (is_kind(d, K::Name)) return item(d, "value");
    if (is_kind(d, K::NameReferenceIndex) || (indexed_too && is_kind(d, K::IndexedName))) return item(d, "name");
    return nullptr;
}

bool binds_loop(nb::handle d) {
    return is_kind(d, K::Sum) || is_kind(d, K::MinAgg) || is_kind(d, K::MaxAgg);
}

}  // namespace

// Decision variables named in a node (dexpr uses are already expanded).
bool ModelParser::mentions_dvar(nb::handle n, long) {
    return any_dict(n, [&](nb::handle d) {
        PyObject* name = is_kind(d, K::Name) ? item(d, "value") : is_kind(d, K::IndexedName) ? item(d, "name") : nullptr;
        if (!name || !PyUnicode_Check(name)) return false;
        std::string nm = text_of(name);
        Symbol* s = find_loop(nm) ? nullptr : find_symbol(nm);
        return s && s->is_dvar;
    });
}

void ModelParser::check_range_bound(const Ex& e, long line) {
    if (mentions_dvar(e.node, line)) fail("Range bounds must be integer-valued data: a bound cannot depend on decision variables", line);
    if (e.is_float) fail("Range bounds must be integer-valued", line);
    if (e.type != SType::Num && e.type != SType::Unknown && e.type != SType::Bool)
        fail("Range bounds must be integer-valued: found " + std::string(type_word(e.type)), line);
    if (is_kind(e.node, K::Number)) {
        nb::object v = e.node["value"];
        if (PyLong_Check(v.ptr()) && PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
            fail("Range bounds must be non-negative literals", line);
    }
}

// A ground bound of a decision variable must be a number: NaN (from
// infinity - infinity, say) would make every comparison false.
void ModelParser::check_bound_value(nb::handle bound, const std::string& owner, long line) {
    if (!is_ground(bound)) return;
    nb::object v;
    try {
        v = eval_top(bound, owner, line);
    } catch (const TextError&) {
        return;  // values that need data the generators read: checked there
    }
    if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())))
        fail("Unsupported bound of '" + owner + "': the bound is not a number (nan)", line);
}

// The number of positions of a dimension, or -1 when it is not known from
// the model and the data given.
long long ModelParser::dim_size(nb::handle dim, const std::string& owner, long line) {
    PyObject* start = item(dim, "start");
    PyObject* end = item(dim, "end");
    auto span = [&](nb::handle a, nb::handle b) -> long long {
        long long lo = 0, hi = 0;
        if (small_int(a, lo) && small_int(b, hi)) return span_size(lo, hi);
        return -1;
    };
    if (start && end) {
        if (!is_ground(nb::handle(start)) || !is_ground(nb::handle(end))) return -1;
        try {
            return span(eval_top(nb::handle(start), owner, line), eval_top(nb::handle(end), owner, line));
        } catch (const TextError&) {
            return -1;  // bounds that need data: the generators check the shape
        }
    }
    PyObject* name = item(dim, "name");
    if (!name || !PyUnicode_Check(name)) return -1;
    const std::string nm = text_of(name);
    Symbol* s = find_symbol(nm);
    if (!s) return -1;
    nb::object v = s->value;
    if (has_data_) {
        PyObject* d = PyDict_GetItemWithError(data_.ptr(), name);
        if (!d && PyErr_Occurred()) throw nb::python_error();
        if (d) v = nb::borrow(d);
    }
    if (!v.is_valid()) return -1;
    if (s->is_range) {
        PyObject* a = PyDict_Check(v.ptr()) ? item(v, "start") : nullptr;
        PyObject* b = PyDict_Check(v.ptr()) ? item(v, "end") : nullptr;
        return a && b ? span(nb::handle(a), nb::handle(b)) : -1;
    }
    if (s->is_set && PyList_Check(v.ptr())) return PyList_GET_SIZE(v.ptr());
    return -1;
}

namespace {

// The walk of check_shape once the sizes are known: it reads the lists alone.
// Thrown with the dimension whose size the values miss.
struct ShapeError {
    TextError error;
    size_t dimension;
};

void check_levels(nb::handle value, const std::vector<long long>& sizes, size_t k, const std::string& owner,
                  long line, const char* where) {
    if (k >= sizes.size()) return;
    vantel::StackGuard depth(
        [&] { throw TextError{"Unsupported nesting depth: the value of '" + owner + "' is nested too deeply", line}; });
    if (PyDict_Check(value.ptr())) {
        // keyed data: each value is one row of the next dimension (its keys are checked where they are read)
        // (a tuple key may name several dimensions at once: such data are left to the read)
        const nb::object keys = owned(PyDict_Keys(value.ptr()));
        for (nb::handle key : keys)
            if (PyTuple_Check(key.ptr())) return;
        const nb::object rows = owned(PyDict_Values(value.ptr()));
        for (nb::handle row : rows) check_levels(row, sizes, k + 1, owner, line, where);
        return;
    }
    if (!PyList_Check(value.ptr())) return;
    const long long expected = sizes[k];
    const long long got = PyList_GET_SIZE(value.ptr());
    if (expected >= 0 && got != expected)
        throw ShapeError{TextError{"Wrong number of values for '" + owner + "'" + where + ": " + int_text(got) +
                                       " given where dimension " + int_text(static_cast<long long>(k) + 1) +
                                       " has " + int_text(expected),
                                   line},
                         k};
    for (Py_ssize_t i = 0; i < got; ++i) check_levels(PyList_GET_ITEM(value.ptr(), i), sizes, k + 1, owner, line, where);
}

}  // namespace

// Why a dimension is empty, from where it is declared: "It is the range 'R'
// = 1..0 (line 2 of the model), which is empty: 'T' is 0 in the data (line 1
// of the .dat file)"; "" when that cannot be told.
std::string ModelParser::why_empty(nb::handle dim) {
    std::string why = empty_dimension(dim);
    if (why.empty()) return why;
    std::string out = "It is " + why;
    PyObject* name = item(dim, "name");
    Symbol* s = name && PyUnicode_Check(name) ? find_symbol(text_of(name)) : nullptr;
    if (!s) return out;
    out.insert(out.find(", which is empty"), " (line " + int_text(s->line) + " of the model)");
    // The bounds the data give, where a bound is a name.
    std::string given;
    for (const char* side : {"start", "end"}) {
        PyObject* bound = s->decl.is_valid() ? item(s->decl, side) : nullptr;
        PyObject* bound_name = bound && is_kind(nb::handle(bound), K::Name) ? item(nb::handle(bound), "value") : nullptr;
        if (!has_data_ || !bound_name || !PyUnicode_Check(bound_name)) continue;
        PyObject* v = PyDict_GetItemWithError(data_.ptr(), bound_name);
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        const long at = data_line(bound_name);
        given += std::string(given.empty() ? ": " : ", and ") + "'" + text_of(bound_name) + "' is " +
                 vantel::py_repr(v) + " in the data" +
                 (at > 0 ? " (line " + int_text(at) + " of the .dat file)" : std::string());
    }
    return out + given;
}

// The length of each level of an array value against its dimension, when
// that dimension's size is known.
void ModelParser::check_shape(nb::handle value, nb::handle dims, size_t k, const std::string& owner, long line,
                              const char* where) {
    nb::list dl = nb::borrow<nb::list>(dims);
    if (k >= dl.size() || !(PyList_Check(value.ptr()) || PyDict_Check(value.ptr()))) return;
    // Each size is found once, not once per row, and before the walk: finding
    // one may evaluate or read the data, which may run Python code.
    std::vector<long long> sizes(k, -1);
    for (size_t i = k; i < dl.size(); ++i) sizes.push_back(dim_size(dl[i], owner, line));
    try {
        check_levels(value, sizes, k, owner, line, where);
    } catch (ShapeError& e) {
        // Values for a dimension its data left empty: the mistake is more likely the range's.
        if (sizes[e.dimension] == 0)
            if (const std::string why = why_empty(dl[e.dimension]); !why.empty()) e.error.message += ". " + why;
        throw e.error;
    }
}

void ModelParser::check_bool(const Ex& e, long line, const char* where) {
    if (e.type == SType::Num || e.type == SType::Str || e.type == SType::Tuple || e.type == SType::Set)
        fail(std::string("Condition does not evaluate to boolean: ") + where + " is " + type_word(e.type), line);
}

nb::object ModelParser::to_index(const Ex& e, long line) {
    nb::handle n = e.node;
    if (mentions_dvar(n, line))
        fail("Unsupported index expression type: an index cannot depend on decision variables", line);
    if (is_kind(n, K::Number)) {
        nb::object v = n["value"];
        if (PyLong_Check(v.ptr())) {
            if (PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
                fail("Negative literal indices are not allowed", line);
            nb::dict d = node(K::NumberLiteralIndex);
            put(d, "value", v);
            return d;
        }
        if (PyFloat_AS_DOUBLE(v.ptr()) < 0) fail("Negative literal indices are not allowed", line);
        return e.node;
    }
    if (is_kind(n, K::Name)) {
        nb::dict d = node(K::NameReferenceIndex);
        put(d, "name", n["value"]);
        return d;
    }
    if (is_kind(n, K::FieldAccess)) {
        nb::dict d = node(K::FieldAccessIndex);
        put(d, "base", n["base"]);
        put(d, "field", n["field"]);
        return d;
    }
    return e.node;
}

// The index form of an index node back as an expression.
nb::object index_to_expr(nb::handle idx) {
    if (is_kind(idx, K::NumberLiteralIndex)) {
        nb::dict n = node(K::Number);
        put(n, "value", idx["value"]);
        return n;
    }
    if (is_kind(idx, K::NameReferenceIndex)) {
        nb::dict n = node(K::Name);
        put(n, "value", idx["name"]);
        return n;
    }
    if (is_kind(idx, K::FieldAccessIndex)) {
        nb::dict n = node(K::FieldAccess);
        put(n, "base", idx["base"]);
        put(n, "field", idx["field"]);
        return n;
    }
    return nb::borrow(idx);
}

// Every name a node reads (loop variables, parameters, variables).
void free_names(nb::handle v, std::set<std::string>& out) {
    any_dict(v, [&](nb::handle d) {
        PyObject* nm = read_name(d, true);
        if (nm && PyUnicode_Check(nm)) out.insert(text_of(nm));
        return false;
    });
}

// Names a node reads that no sum inside it binds.
void unbound_names(nb::handle v, std::set<std::string>& bound, std::set<std::string>& out) {
    // Work items in the order of a recursive walk: an iterator's range is
    // read before its variable is bound, the sum's term after all are.
    struct Step {
        enum Kind { Visit, Bind, Unbind } kind;
        PyObject* node;   // Visit
        std::string name; // Bind
        size_t scope;     // Bind, Unbind: the names this sum added
    };
    std::vector<std::vector<std::string>> added;
    std::vector<Step> todo{{Step::Visit, v.ptr(), {}, 0}};
    while (!todo.empty()) {
        Step step = std::move(todo.back());
        todo.pop_back();
        if (step.kind == Step::Bind) {
            if (bound.insert(step.name).second) added[step.scope].push_back(step.name);
            continue;
        }
        if (step.kind == Step::Unbind) {
            for (auto& a : added[step.scope]) bound.erase(a);
            continue;
        }
        PyObject* o = step.node;
        if (PyList_Check(o)) {
            for (Py_ssize_t i = PyList_GET_SIZE(o); i-- > 0;) todo.push_back({Step::Visit, PyList_GET_ITEM(o, i), {}, 0});
            continue;
        }
        if (!PyDict_Check(o)) continue;
        nb::handle d(o);
        PyObject* nm = read_name(d, true);
        if (nm && PyUnicode_Check(nm)) {
            std::string n = text_of(nm);
            if (!bound.count(n)) out.insert(n);
        }
        PyObject* iters = item(d, "iterators");
        if (binds_loop(d) && iters && PyList_Check(iters)) {
            const size_t scope = added.size();
            added.emplace_back();
            todo.push_back({Step::Unbind, nullptr, {}, scope});
            for (const char* k : {"index_constraint", "expression"})
                if (PyObject* c = item(d, k)) todo.push_back({Step::Visit, c, {}, 0});
            for (Py_ssize_t i = PyList_GET_SIZE(iters); i-- > 0;) {
                PyObject* it = PyList_GET_ITEM(iters, i);
                if (!PyDict_Check(it)) continue;
                PyObject* b = item(it, "iterator");
                if (b && PyUnicode_Check(b)) todo.push_back({Step::Bind, nullptr, text_of(b), scope});
                if (PyObject* r = item(it, "range")) todo.push_back({Step::Visit, r, {}, 0});
            }
            continue;
        }
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &value))
            if (PyList_Check(value) || PyDict_Check(value)) todo.push_back({Step::Visit, value, {}, 0});
    }
}

// A copy of a dexpr body with its index variables replaced by the indices
// of the use. Loop variables of sums in the body that share a name with
// something the indices read are renamed, so nothing is captured; a loop
// variable of a sum hides an index variable of the same name.
nb::object ModelParser::substitute(nb::handle root, const Subst& subst, const std::set<std::string>& avoid,
                                   CopyBudget& budget) {
    struct Scope {
        Subst subst;
        std::map<std::string, std::string> ren;
    };
    std::deque<Scope> scopes;  // stable addresses while frames point at them
    scopes.push_back({subst, {}});
    auto renamed = [](const Scope& sc, const std::string& n) -> const std::string& {
        auto it = sc.ren.find(n);
        return it == sc.ren.end() ? n : it->second;
    };
    struct Frame {
        PyObject* src;
        PyObject* dst;
        Py_ssize_t pos;
        const Scope* scope;
        const char* field;  // the key that holds a loop variable's name, if any
    };
    std::vector<Frame> todo;
    CopyHold* held = nullptr;

    // The copy of one child, or its replacement; containers get an empty
    // copy here and are filled when their frame is on top.
    auto take = [&](PyObject* child, const Scope* sc) -> nb::object {
        if (PyList_Check(child)) {
            nb::object out = owned(PyList_New(PyList_GET_SIZE(child)));
            todo.push_back({child, out.ptr(), 0, sc, nullptr});
            return out;
        }
        if (!PyDict_Check(child)) return nb::borrow(child);
        nb::handle d(child);
        const bool is_name = is_kind(d, K::Name);
        const bool is_ref = !is_name && is_kind(d, K::NameReferenceIndex);
        if (is_name || is_ref) {
            PyObject* val = item(d, is_name ? "value" : "name");
            if (val && PyUnicode_Check(val)) {
                auto it = sc->subst.find(renamed(*sc, text_of(val)));
                if (it != sc->subst.end()) return deep_copy(is_name ? it->second.first : it->second.second, &budget);
            }
        }
        const Scope* inner = sc;
        PyObject* iters = item(d, "iterators");
        if (binds_loop(d) && iters && PyList_Check(iters)) {
            std::vector<std::string> bound;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iters); ++i) {
                PyObject* it = PyList_GET_ITEM(iters, i);
                PyObject* nm = PyDict_Check(it) ? item(it, "iterator") : nullptr;
                if (nm && PyUnicode_Check(nm)) bound.push_back(renamed(*sc, text_of(nm)));
            }
            Scope next{sc->subst, sc->ren};
            for (auto& b : bound) {
                next.subst.erase(b);
                if (!avoid.count(b)) continue;
                for (int k = 1;; ++k) {
                    std::string cand = b + "__" + int_text(k);
                    if (!avoid.count(cand) && !subst.count(cand) && !find_symbol(cand) && !find_loop(cand)) {
                        // Names inside were already renamed by outer scopes: map both.
                        for (auto& [from, to] : next.ren)
                            if (to == b) to = cand;
                        next.ren[b] = cand;
                        break;
                    }
                }
            }
            scopes.push_back(std::move(next));
            inner = &scopes.back();
        }
        budget.spend();
        if (held) held->add();
        nb::object out = new_dict();
        todo.push_back({child, out.ptr(), 0, inner, is_name ? "value" : is_ref ? "name" : nullptr});
        return out;
    };

    nb::object result = take(root.ptr(), &scopes.front());
    // A copy of a long sum is held as the original is.
    CopyHold hold_copy(result);
    held = &hold_copy;
    hold_copy.add();
    while (!todo.empty()) {
        Frame& f = todo.back();
        PyObject* dst = f.dst;
        const Scope* sc = f.scope;
        if (PyList_Check(f.src)) {
            if (f.pos >= PyList_GET_SIZE(f.src)) {
                todo.pop_back();
                continue;
            }
            const Py_ssize_t slot = f.pos++;
            nb::object c = take(PyList_GET_ITEM(f.src, slot), sc);  // may push: `f` is not used after
            PyList_SET_ITEM(dst, slot, c.release().ptr());
            continue;
        }
        PyObject *key, *value;
        if (!PyDict_Next(f.src, &f.pos, &key, &value)) {
            todo.pop_back();
            continue;
        }
        const bool renamable = PyUnicode_Check(value) && PyUnicode_Check(key) &&
                               ((f.field && PyUnicode_CompareWithASCIIString(key, f.field) == 0) ||
                                PyUnicode_CompareWithASCIIString(key, "iterator") == 0);
        nb::object c;
        if (renamable) {
            auto it = sc->ren.find(text_of(value));
            c = it != sc->ren.end() ? nb::object(new_str(it->second)) : nb::borrow(value);
        } else {
            c = take(value, sc);
        }
        if (PyDict_SetItem(dst, key, c.ptr()) < 0) throw nb::python_error();
    }
    hold_copy.finish();
    return result;
}

Ex ModelParser::expand_dexpr(Symbol& s, const std::vector<Ex>& args, long line) {
    const std::string name = text_of(s.decl["name"]);
    if (args.size() != s.params.size())
        fail("Wrong number of indices for dexpr: " + int_text(args.size()) + " given, " +
                 int_text(s.params.size()) + " declared",
             line);
    // The body reads model names; a loop variable of the same name at the
    // place of use would take their place.
    {
        std::set<std::string> bound(s.params.begin(), s.params.end()), reads;
        unbound_names(s.body, bound, reads);
        for (auto& r : reads)
            if (find_loop(r))
                fail("Unsupported use of dexpr '" + name + "' inside a loop over '" + r +
                         "': its definition reads the model's '" + r + "', which the loop variable hides; rename the "
                         "loop variable",
                     line);
    }
    expand_budget_.message = "Unsupported size: expanding the dexpr '" + name +
                             "' makes the model larger than " + int_text(kMaxExpandedNodes) +
                             " expression nodes (every use of a dexpr copies its expression); for a shared part "
                             "used many times declare a decision variable and constrain it to equal the part";
    expand_budget_.line = line;
    nb::object body;
    if (args.empty()) {
        body = deep_copy(s.body, &expand_budget_);
    } else {
        Subst subst;
        std::set<std::string> avoid;
        for (size_t i = 0; i < args.size(); ++i) {
            nb::object idx = to_index(args[i], line);
            subst[s.params[i]] = {index_to_expr(idx), idx};
            free_names(args[i].node, avoid);
        }
        body = substitute(s.body, subst, avoid, expand_budget_);
    }
    nb::dict n = node(K::Paren);
    put(n, "expression", body);
    if (s.body_type == SType::Bool) put(n, "sem_type", "boolean");
    Ex out{n, s.body_type, s.elem == "float", s.body_tuple};
    return out;
}

bool ModelParser::is_ground(nb::handle n) {
    auto loop_or_var = [&](PyObject* name) {
        if (!name || !PyUnicode_Check(name)) return false;
        std::string nm = text_of(name);
        if (find_loop(nm)) return true;
        Symbol* s = find_symbol(nm);
        return s && (s->is_dvar || s->is_dexpr);
    };
    // The loop variables of a nested sum are out of scope here: only names
    // of enclosing loops and decision variables make a node non-ground.
    return !any_dict(n, [&](nb::handle d) { return loop_or_var(read_name(d, true)); });
}

// Whether a node reads one of the names (a loop's own iterators, say).
bool ModelParser::reads_any(nb::handle n, const std::vector<std::string>& names) {
    return any_dict(n, [&](nb::handle d) {
        PyObject* name = read_name(d, true);
        if (!name || !PyUnicode_Check(name)) return false;
        const std::string nm = text_of(name);
        return std::find(names.begin(), names.end(), nm) != names.end();
    });
}

// Tuples of a set that agree on all the key fields of their type.
void ModelParser::check_tuple_keys(nb::handle elems, const Symbol& tt, const std::string& type_name,
                                   const std::string& owner, long line, bool data) {
    if (tt.key_fields.empty() || tt.key_fields.size() == tt.fields.size()) return;
    nb::list keys = new_list();
    const Py_ssize_t n = PyList_GET_SIZE(elems.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* tup = PyList_GET_ITEM(elems.ptr(), i);
        if (!PyTuple_Check(tup)) return;
        nb::object key = owned(PyTuple_New(static_cast<Py_ssize_t>(tt.key_fields.size())));
        for (size_t k = 0; k < tt.key_fields.size(); ++k) {
            if (static_cast<Py_ssize_t>(tt.key_fields[k]) >= PyTuple_GET_SIZE(tup)) return;
            PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(k),
                             Py_NewRef(PyTuple_GET_ITEM(tup, static_cast<Py_ssize_t>(tt.key_fields[k]))));
        }
        append(keys, key);
    }
    nb::object dup = first_duplicate(keys);
    if (!dup.is_valid()) return;
    std::string fields;
    for (size_t k : tt.key_fields) fields += (fields.empty() ? "'" : ", '") + tt.fields[k].first + "'";
    fail("Duplicate key " + vantel::py_repr(dup) + " in the set '" + owner + "'" + (data ? " of the data" : "") +
             ": tuples of type '" + type_name + "' must differ in their key fields (" + fields + ")",
         line);
}

}  // namespace vantel::frontend::detail

namespace vantel::frontend::detail {

namespace {

// Edits (insert, delete, replace, swap of neighbours) from a to b, letters
// compared without case; stops counting past `limit`.
size_t edits(const std::string& a, const std::string& b, size_t limit) {
    const size_t n = a.size(), m = b.size();
    if ((n > m ? n - m : m - n) > limit) return limit + 1;
    auto low = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    std::vector<size_t> prev2(m + 1), prev(m + 1), cur(m + 1);
    for (size_t j = 0; j <= m; ++j) prev[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
                cur[j] = std::min(cur[j], prev2[j - 2] + 1);
        }
        std::swap(prev2, prev);
        std::swap(prev, cur);
    }
    return prev[m];
}

// The closest of the names `each` offers to `name`, or "" when none is close:
// about a third of the name's letters at most (one from three letters on);
// a name of one or two letters is close only by case. A candidate is
// compared without its blanks ("subject to" for "subjectto").
struct Closest {
    explicit Closest(const std::string& n)
        : name(n), limit(n.size() < 3 ? 0 : std::max<size_t>(1, (n.size() + 1) / 3)), best_d(limit + 1) {}
    void consider(const std::string& cand) {
        if (cand == name) return;
        std::string bare;
        for (char c : cand)
            if (c != ' ') bare += c;
        const size_t d = edits(name, bare, limit);
        if (d < best_d || (d == best_d && cand < best)) {
            best_d = d;
            best = cand;
        }
    }
    std::string found() const { return best_d <= limit ? best : std::string(); }
    const std::string& name;
    size_t limit;
    std::string best;
    size_t best_d;
};

}  // namespace

std::string keyword_hint(const std::string& word) {
    Closest c(word);
    for (const char* k : {"minimize", "maximize", "subject to", "constraints", "dvar", "dexpr", "range", "tuple",
                          "int", "float", "string", "boolean", "assert", "execute", "forall", "sum"})
        c.consider(k);
    const std::string found = c.found();
    if (found.empty()) return found;
    std::string hint = ". Did you mean '" + found + "'? Hint: OPL's keywords are written in lower case";
    if (found == "minimize" || found == "maximize") hint += ", minimize and maximize with a z";
    if (found == "subject to") hint += ", subject to in two words";
    return hint;
}

std::string field_hint(const std::string& field, const std::vector<std::pair<std::string, std::string>>& fields) {
    Closest c(field);
    std::string all;
    for (const auto& [name, type] : fields) {
        c.consider(name);
        all += (all.empty() ? "" : ", ") + name;
    }
    const std::string found = c.found();
    return (found.empty() ? std::string() : ". Did you mean '" + found + "'?") + " Hint: its fields are " + all;
}

std::string ModelParser::did_you_mean(const std::string& name, bool data_only) const {
    Closest close(name);
    auto consider = [&](const std::string& cand) { close.consider(cand); };
    for (const auto& [cand, sym] : symbols_) {
        if (sym.is_tuple_type) continue;
        if (data_only && !(sym.is_param || sym.is_set || sym.is_range)) continue;
        consider(cand);
    }
    if (!data_only)
        for (const LoopVar& lv : scope_) consider(lv.name);
    const std::string best = close.found();
    return best.empty() ? std::string() : " Did you mean '" + best + "'?";
}

long ModelParser::data_line(PyObject* key) const {
    if (!data_lines_.is_valid() || !PyDict_Check(data_lines_.ptr())) return 0;
    PyObject* at = PyDict_GetItemWithError(data_lines_.ptr(), key);
    if (!at && PyErr_Occurred()) throw nb::python_error();
    long long v = 0;
    return at && small_int(nb::handle(at), v) && v > 0 ? static_cast<long>(v) : 0;
}

// The error for a data entry the model cannot take: a decision variable's
// or expression's name, or a name the model does not declare (`found` null).
TextError ModelParser::data_name_error(PyObject* key, const std::string& name, const Symbol* found) const {
    const long line = data_line(key);
    const bool known_line = line > 0;
    // The solver chooses a decision variable's value: a value in the data would be dropped unseen.
    if (found)
        return TextError{"Data given for '" + name + "' in the .dat file" +
                             (known_line ? " (line " + int_text(line) + ")" : std::string()) + ": '" + name +
                             "' is a decision " + (found->is_dvar ? "variable" : "expression") +
                             (found->line > 0 ? " (line " + int_text(found->line) + " of the model)" : std::string()) +
                             ", whose value the solver chooses. Hint: remove the entry, or fix the value with a constraint ('" + name +
                             " == ...;')",
                         known_line ? line : 0, known_line};
    return TextError{"Unknown data name '" + name + "' in the .dat file" +
                         (known_line ? " (line " + int_text(line) + ")" : std::string()) +
                         ": the model declares no '" + name + "'." + did_you_mean(name, true) +
                         " Hint: write the name as the model declares it, or declare it in the model (for "
                         "example 'float " + name + " = ...;')",
                     known_line ? line : 0, known_line};
}

// Every entry of the data must be a name the model declares: a misspelt
// name would otherwise leave the model without the value it was meant to give.
void ModelParser::check_data_names() {
    if (!has_data_ || !PyDict_Check(data_.ptr())) return;
    const nb::object keys = owned(PyDict_Keys(data_.ptr()));  // held: the dict may change under a callback
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.ptr(), i);
        if (!PyUnicode_Check(key)) continue;
        const std::string name = text_of(key);
        const Symbol* found = find_symbol(name);
        if (found && !found->is_dvar && !found->is_dexpr) continue;
        throw data_name_error(key, name, found);
    }
}

// A declaration that finds no data is most often explained by a misspelt
// entry: a data name the model has not declared (so far) and that is close
// to `missing` is reported first, as the mistake to fix.
void ModelParser::explain_missing_data(const std::string& missing) {
    if (!PyDict_Check(data_.ptr())) return;
    const nb::object keys = owned(PyDict_Keys(data_.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.ptr(), i);
        if (!PyUnicode_Check(key)) continue;
        const std::string name = text_of(key);
        if (find_symbol(name)) continue;
        const size_t limit = name.size() < 3 ? 0 : std::max<size_t>(1, (name.size() + 1) / 3);
        // A name the model declares further on is no misspelling.
        if (edits(name, missing, limit) <= limit && !declared_later(name)) throw data_name_error(key, name, nullptr);
    }
}

std::string ModelParser::after_its_use(const std::string& name) {
    const long later = declared_later(name);
    if (!later) return {};
    return ": it is declared at line " + int_text(later) + ", after its use. Hint: move the declaration of '" + name +
           "' above its first use (a model is read from top to bottom)";
}

long ModelParser::declared_later(const std::string& name) {
    const Lexer::State at = lex_.save();
    struct Back {
        Lexer& lex;
        const Lexer::State& at;
        ~Back() { lex.restore(at); }
    } back{lex_, at};
    auto type_word = [](const Token& t) {
        return t.kind == Tok::Ident && (t.text == "int" || t.text == "float" || t.text == "string" ||
                                        t.text == "boolean" || t.text == "range" || t.text == "tuple");
    };
    Token p1, p2, p3;
    try {
        for (Token t = lex_.next(); t.kind != Tok::End; t = lex_.next()) {
            if (t.kind == Tok::Ident && t.text == name) {
                const bool decl = type_word(p1) || (p1.punct("+") && type_word(p2)) ||
                                  (p1.punct("}") && p2.kind == Tok::Ident && p3.punct("{"));
                if (decl) return t.line;
            }
            p3 = p2;
            p2 = p1;
            p1 = t;
        }
    } catch (const TextError&) {
        // the rest of the text does not scan: no declaration found in it
    }
    return 0;
}

}  // namespace vantel::frontend::detail
