// Expression text for the comment lines of the emitted program.
#include <vector>

#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/declarations.hpp"

namespace vantel::tarnwick {

namespace {


// Turns expression nodes into text by recursing on the node's kind. traverse_expression is
// lenient: it renders a child that is no dict with py_str and gives an empty string for an unknown
// kind. python_expr_text fetches most children through req, renders an unknown kind as the whole
// node, and carries an env that replaces index names. Both walk a left-deep binop chain in a loop,
// and both send field accesses to field_text, which reads the generator's tuple types.
nb::object req(nb::handle d, const char* key) { return vantel::dict_require(d, key); }

// Where the base node's sem_type is a known tuple type, the field becomes its position among the
// type's declared fields: with fields a and b, `t.b` gives `t[1]`. A base that is no dict, an
// unknown type or a field the type does not list falls back to the quoted key, `t['b']`.
std::string field_text(Generator& g, nb::handle e, const std::string& base) {
    nb::object field = req(e, "field");
    nb::object b = dict_get(e, "base");
    nb::object types = g.attr_or_none("tuple_types");
    nb::object sem = PyDict_Check(b.ptr()) ? dict_get(b, "sem_type") : nb::none();
    if (types.is_valid() && truthy(sem) && dict_has(types, sem)) {
        Py_ssize_t pos = 0;
        for (nb::handle f : dict_get(types, sem)) {
            if (nb::borrow(f["name"]).equal(field)) return base + "[" + int_text(pos) + "]";
            ++pos;
        }
    }
    return base + "['" + py_str(field) + "']";
}

}  // namespace

// The depth guard counts recursive calls, so the binop loop below needs a ChainGuard of its own,
// stepped once per node.
std::string traverse_expression(Generator& g, nb::handle e) {
    vantel::check_dict(e, "expr");
    NestingGuard depth("An expression");
    // Evaluates a child by key; a plain value standing where a node could be is printed as it is.
    auto R = [&](const char* key) -> std::string {
        nb::object c = dict_get(e, key);
        return PyDict_Check(c.ptr()) ? traverse_expression(g, c) : py_str(c);
    };
    std::string k = kind_of(e);
    if (k == "number") return py_str(dict_get(e, "value"));
    if (k == "name") {
        nb::object v = dict_get(e, "value");
        return v.is_none() ? std::string() : py_str(v);
    }
    if (k == "binop") {
        // The left spine in a loop; each right operand and the leftmost one as usual.
        std::vector<nb::object> spine;
        // `a - b - c` is stored as ((a - b) - c), so the spine holds the outer node first. Two
        // opening brackets go out at once, then `a`; the reversed walk adds ` - b)` and ` - c)`,
        // giving `((a - b) - c)`. A long sum thus costs no stack for its length.
        nb::object cur = nb::borrow(e);
        ChainGuard chain("An expression");
        while (kind_of(cur) == "binop") {
            chain.step(cur);
            spine.push_back(cur);
            cur = dict_get(cur, "left");
        }
        auto operand_text = [&](nb::handle c) { return PyDict_Check(c.ptr()) ? traverse_expression(g, c) : py_str(c); };
        std::string out(spine.size(), '(');
        out += operand_text(cur);
        for (auto it = spine.rbegin(); it != spine.rend(); ++it)
            out += " " + py_str(dict_get(*it, "op")) + " " + operand_text(dict_get(*it, "right")) + ")";
        return out;
    }
    if (k == "uminus") return "-(" + R("value") + ")";
    if (k == "parenthesized_expression") return "(" + R("expression") + ")";
    if (k == "conditional") {
        // The parts are read in the node's order but written in Python's, so condition c with
        // branches t and f gives `(t if (c) else f)`.
        std::string c = R("condition"), t = R("then"), f = R("else");
        return "(" + t + " if (" + c + ") else " + f + ")";
    }
    if (k == "indexed_name" || k == "minl" || k == "maxl" || k == "tuple_literal") {
        const char* key = k == "indexed_name" ? "dimensions" : k == "tuple_literal" ? "elements" : "args";
        std::string out;
        nb::object items = dict_get(e, key);
        bool first = true;
        // Items that are not a list leave the text between the brackets empty instead of failing.
        if (PyList_Check(items.ptr()))
            for (nb::handle it : items) {
                out += (first ? "" : ", ") + traverse_expression(g, it);
                first = false;
            }
        if (k == "indexed_name") return py_str(dict_get(e, "name")) + "[" + out + "]";
        if (k == "tuple_literal") return "(" + out + ")";
        return (k == "minl" ? "min(" : "max(") + out + ")";
    }
    if (k == "field_access") return field_text(g, e, R("base"));
    if (k == "name_reference_index" || k == "number_literal_index") {
        // A `value` wins over a `name` when the node has both; with neither, the node itself is
        // printed.
        if (dict_has(e, kstr("value"))) return py_str(dict_get(e, "value"));
        if (dict_has(e, kstr("name"))) return py_str(dict_get(e, "name"));
        return py_str(e);
    }
    // The repr supplies the quotes and escapes, so the text reads back as a Python string.
    if (k == "string_literal") return py_repr(dict_get(e, "value"));
    return std::string();
}

// `env` is None or a dict and is passed down unchanged. Only name_reference_index consults it: a
// plain `name` node keeps its name even if env binds it.
std::string python_expr_text(Generator& g, nb::handle e, nb::handle env) {
    vantel::check_dict(e, "expr");
    if (!env.is_none()) vantel::check_dict(env, "env");
    NestingGuard depth("An expression");
    auto R = [&](const char* key) { return python_expr_text(g, req(e, key), env); };
    // Accepts a str as it is and None as the text `None`; another type raises a TypeError naming
    // it.
    auto need_str = [](nb::handle v) {
        if (!v.is_none() && !PyUnicode_Check(v.ptr()))
            throw nb::type_error(("Expected str, got " + std::string(Py_TYPE(v.ptr())->tp_name)).c_str());
        return v.is_none() ? std::string("None") : std::string(str_view(v));
    };
    std::string k = kind_of(e);
    if (k == "number") return py_str(req(e, "value"));
    if (k == "name") return need_str(req(e, "value"));
    if (k == "binop") {
        // A left-deep chain (a written-out sum) in a loop, its text built in one pass.
        std::vector<nb::object> spine;
        // Same scheme as in traverse_expression, except that the leftmost operand must be a node
        // too, since it goes straight into the recursion.
        nb::object cur = nb::borrow(e);
        ChainGuard chain("An expression");
        while (kind_of(cur) == "binop") {
            chain.step(cur);
            spine.push_back(cur);
            cur = req(cur, "left");
        }
        std::string out(spine.size(), '(');
        out += python_expr_text(g, cur, env);
        for (auto it = spine.rbegin(); it != spine.rend(); ++it)
            out += " " + py_str(req(*it, "op")) + " " + python_expr_text(g, req(*it, "right"), env) + ")";
        return out;
    }
    if (k == "uminus") return "-(" + R("value") + ")";
    if (k == "parenthesized_expression") return "(" + R("expression") + ")";
    if (k == "conditional") {
        std::string c = R("condition"), t = R("then"), f = R("else");
        return "(" + t + " if (" + c + ") else " + f + ")";
    }
    if (k == "indexed_name") {
        std::string name = py_str(req(e, "name"));
        std::string out;
        bool first = true;
        for (nb::handle it : req(e, "dimensions")) {
            out += (first ? "" : ", ") + python_expr_text(g, it, env);
            first = false;
        }
        return name + "[" + out + "]";
    }
    if (k == "field_access") return field_text(g, e, R("base"));
    if (k == "boolean_literal") return truthy(dict_get(e, "value")) ? "True" : "False";
    if (k == "minl" || k == "maxl") {
        std::string out;
        bool first = true;
        nb::object args = dict_get(e, "args");
        if (PyList_Check(args.ptr()))
            for (nb::handle it : args) {
                out += (first ? "" : ", ") + python_expr_text(g, it, env);
                first = false;
            }
        return (k == "minl" ? "min(" : "max(") + out + ")";
    }
    if (k == "name_reference_index") {
        nb::object n = req(e, "name");
        // A name that env does not bind stays as written. The bound value passes through need_str,
        // so it has to be a str or None.
        nb::object v = (!env.is_none() && dict_has(env, n)) ? dict_get(env, n) : n;
        return need_str(v);
    }
    if (k == "number_literal_index") return py_str(req(e, "value"));
    if (k == "string_literal") return py_repr(req(e, "value"));
    return py_str(e);
}

}  // namespace vantel::tarnwick
