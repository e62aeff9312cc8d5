// Expression text of the program: leaves, operators, indexed names and their
// index texts, conditions over data, loop domains, foralls and sums. Loops
// and sums are written as loops of the program, never unrolled here.
#include <cctype>
#include <optional>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/walk.hpp"

namespace vantel::fellmark {

namespace {

bool is_arith(const std::string& op) { return op == "+" || op == "-" || op == "*" || op == "/"; }

// A written-out sum of this many terms or more is written as one call over a list.
constexpr size_t kFlatSum = 8;

std::string checked_op(nb::handle node) {
    std::string op = op_of(node);
    if (!is_arith(op) && !is_comparison_op(op)) raise_semantic("Unsupported operator in expression: " + py_repr(dict_get(node, "op")));
    return op;
}

std::string number_text(nb::handle v) {
    if (PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return py_literal(v);
    raise_semantic("A number in the model is not a number: " + py_repr(v));
}

bool is_boolish(nb::handle node) {
    nb::object n = unwrap_parens(node);
    std::string k = kind_of(n);
    return is_comparison_node(n, true) || k == "and" || k == "or" || k == "not" || k == "implies" ||
           k == "boolean_literal";
}

}  // namespace

// ---------------------------------------------------------------- names

// A name the program binds: loop variable, decision variable, data or a
// declared parameter, range or set.
static std::string resolve_name(Gurobi& g, nb::handle name_obj, const Scope& scope, bool symbolic) {
    std::string n = Gurobi::model_name(name_obj, "model");
    if (const std::string* p = scope.find(n)) return *p;
    nb::object var = dict_get(g.var_map, name_obj);
    if (!var.is_none()) return str_of(var);
    if (dict_has(g.data, name_obj)) return g.pyname(n);
    nb::object decl = g.find_decl(name_obj);
    std::string dk = kind_of(decl);
    if (dk == "parameter_inline" || dk == "parameter_inline_indexed") return g.pyname(n);
    if (symbolic && !decl.is_none() && !is_param_kind(dk)) return g.pyname(n);
    for (const char* k : {"parameter_external", "parameter_external_indexed", "parameter_external_explicit",
                          "parameter_external_explicit_indexed"})
        if (!g.find_decl(name_obj, {k}).is_none())
            raise_semantic("Parameter '" + n + "' is declared as external in the model but no value was provided in the data file.");
    raise_semantic("Undeclared variable or unhandled context: " + n);
}

// ---------------------------------------------------------------- dispatch

std::string Gurobi::expr(nb::handle node, const Scope& scope, bool symbolic) {
    NestingGuard depth("An expression");
    if (!PyDict_Check(node.ptr())) malformed("an expression is not a node: " + py_repr(node));
    std::string k = kind_of(node);
    if (k == "number") return number_text(node_req(node, "value"));
    if (k == "name") return resolve_name(*this, node_req(node, "value"), scope, symbolic);
    if (k == "indexed_name") return indexed_name(node, scope, symbolic);
    if (k == "sum") return sum(node, scope, symbolic);
    if (k == "field_access") return field_access(node, scope);
    if (k == "boolean_literal") return truthy(node_req(node, "value")) ? "1" : "0";
    // Through py_literal: a str subclass is written as the text it holds,
    // never by its own __repr__.
    if (k == "string_literal") return py_literal(dict_get(node, "value"));
    if (k == "parenthesized_expression") return "(" + expr(node_req(node, "expression"), scope, false) + ")";
    if (k == "binop") {
        std::string op = checked_op(node);
        // A comparison of decision variables used as a value: its 0/1 truth.
        if (is_comparison_op(op) && depends_on_dvar(node)) return truth(node, scope);
        nb::object l = node_req(node, "left"), r = node_req(node, "right");
        if (is_arith(op) && ((op == "*" && depends_on_dvar(l) && depends_on_dvar(r)) || (op == "/" && depends_on_dvar(r))))
            raise_semantic(std::string("Unsupported nonlinear term: a ") +
                           (op == "*" ? "product of decision variables" : "division by a decision variable") +
                           ". Only linear expressions of decision variables are written.");
        auto side = [&](nb::handle s) {
            if (!symbolic && is_arith(op) && is_comparison_node(s, true) && !depends_on_dvar(s))
                // A comparison of data used as a number is 1 or 0.
                return "(1 if (" + index_condition(s, scope) + ") else 0)";
            return expr(s, scope, symbolic);
        };
        if (op == "+" || op == "-") {
            // A written-out sum is a left spine thousands of nodes deep: read
            // in a loop. A short one is written as it stands, (a + b - c); a
            // long one as one call over a list, since Python reads a + b + c
            // as a tree as deep as the sum is long and compiles it
            // recursively, one stack frame per term.
            AddChain chain = additive_chain(node);
            if (chain.rest.size() + 1 < kFlatSum) {
                std::string out = "(" + side(chain.first);
                for (auto& [operand, minus] : chain.rest) {
                    out += minus ? " - " : " + ";
                    out += side(operand);
                }
                return out + ")";
            }
            std::string out = (depends_on_dvar(node) ? "gp.quicksum([" : "sum([") + side(chain.first);
            for (auto& [operand, minus] : chain.rest) out += minus ? ", -(" + side(operand) + ")" : ", " + side(operand);
            return out + "])";
        }
        std::string lt = side(l);
        std::string rt = side(r);
        return "(" + lt + " " + op + " " + rt + ")";
    }
    if (k == "constraint" || k == "implies") {
        if (depends_on_dvar(node)) return truth(node, scope);
        return "(1 if " + index_condition(node, scope) + " else 0)";
    }
    if (k == "uminus") return "-(" + expr(node_req(node, "value"), scope, false) + ")";
    if (k == "not" || k == "and" || k == "or") {
        if (depends_on_dvar(node)) return truth(node, scope);
        if (k == "not") return "not (" + expr(node_req(node, "value"), scope, false) + ")";
        std::string l = expr(node_req(node, "left"), scope, false);
        std::string r = expr(node_req(node, "right"), scope, false);
        return "((" + l + ") " + k + " (" + r + "))";
    }
    if (k == "conditional") {
        nb::object c = node_req(node, "condition");
        if (depends_on_dvar(c))
            raise_semantic("Unsupported form: a conditional expression on decision variables. Conditions must be "
                           "decided by data and loop variables.");
        std::string ct = index_condition(c, scope);
        std::string t = expr(node_req(node, "then"), scope, symbolic);
        std::string e = expr(node_req(node, "else"), scope, symbolic);
        if (ct.size() >= 2 && ct.front() == '(' && ct.back() == ')') ct = ct.substr(1, ct.size() - 2);
        // In parentheses of its own: an operand of an operator stays one operand.
        return "(" + t + " if (" + ct + ") else " + e + ")";
    }
    if (k == "funcall") {
        nb::object name = dict_get(node, "name");
        nb::object args = dict_get(node, "args");
        bool sqrt = PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "sqrt") == 0;
        if (!sqrt || !PyList_Check(args.ptr()) || PyList_GET_SIZE(args.ptr()) != 1)
            raise_semantic("Unsupported function call '" + str_of(name) + "' in expression.");
        if (depends_on_dvar(args))
            raise_semantic("Unsupported function call 'sqrt' of decision variables: only linear expressions are written.");
        return "math.sqrt(" + expr(PyList_GET_ITEM(args.ptr(), 0), scope, symbolic) + ")";
    }
    if (k == "minl" || k == "maxl") {
        nb::object args = dict_get(node, "args");
        if (!PyList_Check(args.ptr()) || PyList_GET_SIZE(args.ptr()) == 0)
            raise_semantic(k + " needs at least one argument.");
        if (depends_on_dvar(args))
            raise_semantic("Unsupported form: minl/maxl over decision variables. Their arguments must be decided by "
                           "data and loop variables.");
        std::string out = k == "minl" ? "min(" : "max(";
        bool first = true;
        for (nb::handle a : args) {
            if (!first) out += ", ";
            first = false;
            out += expr(a, scope, symbolic);
        }
        return out + ")";
    }
    raise_semantic("Expression type '" + (k.empty() ? py_repr(dict_get(node, "type")) : k) +
                   "' is not supported by the Gurobi code generator.");
}

std::string Gurobi::bound_text(nb::handle e) {
    if (depends_on_dvar(e)) raise_semantic("Decision variables are not supported in bounds and range ends.");
    return expr(e, Scope(), true);
}

// ---------------------------------------------------------------- conditions

std::string Gurobi::index_condition(nb::handle node, const Scope& scope) {
    NestingGuard depth("A condition");
    if (!PyDict_Check(node.ptr())) return py_literal(node);
    std::string k = kind_of(node);
    if (k == "boolean_literal") return truthy(dict_get(node, "value")) ? "True" : "False";
    if (k == "number") return number_text(node_req(node, "value"));
    if (k == "string_literal") return py_literal(node_req(node, "value"));
    if (k == "name" || k == "indexed_name") {
        nb::object base = node_req(node, k == "name" ? "value" : "name");
        bool loop_var = k == "name" && PyUnicode_Check(base.ptr()) && scope.find(str_view(base));
        std::string dk = kind_of(find_decl(base));
        if (!loop_var && (dk == "dvar" || dk == "dvar_indexed"))
            raise_semantic("Index constraint may not reference decision variables.");
        return k == "name" ? resolve_name(*this, base, scope, false) : indexed_name(node, scope, false);
    }
    if (k == "parenthesized_expression") return "(" + index_condition(node_req(node, "expression"), scope) + ")";
    if (k == "not") return "(not (" + index_condition(node_req(node, "value"), scope) + "))";
    if (k == "and" || k == "or") {
        std::string l = index_condition(node_req(node, "left"), scope);
        std::string r = index_condition(node_req(node, "right"), scope);
        return "((" + l + ") " + k + " (" + r + "))";
    }
    if (k == "implies") {
        std::string l = index_condition(node_req(node, "left"), scope);
        std::string r = index_condition(node_req(node, "right"), scope);
        return "((not (" + l + ")) or (" + r + "))";
    }
    if (k == "binop" || k == "constraint") {
        std::string op = checked_op(node);
        std::string l = index_condition(node_req(node, "left"), scope);
        std::string r = index_condition(node_req(node, "right"), scope);
        return "(" + l + " " + op + " " + r + ")";
    }
    if (k == "sum") {
        nb::object its = node_req(node, "iterators");
        nb::object term = node_req(node, "expression");
        nb::object filter = dict_get(node, "index_constraint");
        Scope inner;
        std::vector<Loop> ls = loops(its, scope, "sum", true, inner);
        std::string clauses;
        for (auto& l : ls) clauses += (clauses.empty() ? "" : " ") + ("for " + l.var + " in " + l.domain);
        std::string t = index_condition(term, inner);
        // A truth value counts its combinations; a number is added.
        t = is_boolish(term) ? "(1 if (" + t + ") else 0)" : "(" + t + ")";
        std::string guard = filter.is_none() ? std::string() : " if " + index_condition(filter, inner);
        return "sum(" + t + " " + clauses + guard + ")";
    }
    if (depends_on_dvar(node)) raise_semantic("Index constraint may not reference decision variables.");
    return expr(node, scope, true);
}

// ---------------------------------------------------------------- indexed names

std::string Gurobi::range_start_text(nb::handle dim) {
    std::string dk = kind_of(dim);
    nb::object s = dict_get(dim, "start");
    if (PyDict_Check(s.ptr())) return bound_text(s);
    if (dk != "named_range_dimension") return "1";
    nb::object name = dict_get(dim, "name");
    nb::object rd = find_decl(name, {"range_declaration_inline"});
    if (!rd.is_none()) return bound_text(node_req(rd, "start"));
    long long a = 0, b = 0;
    if (kind_of(dict_get(data, name)) == "range_data" && range_bounds(name, a, b, true)) return int_text(a);
    return "1";
}

std::string Gurobi::list_position(nb::handle dim, const std::string& index_text, const std::string& name) {
    if (kind_of(dim) == "named_set_dimension") {
        nb::object set_name = node_req(dim, "name");
        if (!find_decl(set_name, {"typed_set", "typed_set_external"}).is_none())
            return pyname(set_name) + "_index[" + index_text + "]";
        if (is_set_name(set_name)) return "list(" + pyname(set_name) + ").index(" + index_text + ")";
    }
    // A list holds the first value of a range at position 0; an index below
    // it is out of the domain, never an item counted from the end.
    std::string start = PyDict_Check(dim.ptr()) ? range_start_text(dim) : std::string("1");
    uses_reads = true;
    return "_vantel_pos(" + index_text + ", " + start + ", " + str_repr(name) + ")";
}

static std::string index_text(Gurobi& g, nb::handle dim, const Scope& scope, bool symbolic) {
    NestingGuard depth("An index");
    if (!PyDict_Check(dim.ptr())) malformed("an index is not a node: " + py_repr(dim));
    std::string k = kind_of(dim);
    if (k == "field_access_index" || k == "field_access") return g.field_access(dim, scope);
    if (k == "number_literal_index" || k == "number") return number_text(node_req(dim, "value"));
    if (k == "name_reference_index") return resolve_name(g, node_req(dim, "name"), scope, false);
    if (k == "name") return resolve_name(g, node_req(dim, "value"), scope, false);
    if (k == "indexed_name") return g.indexed_name(dim, scope, symbolic);
    if (k == "string_literal") return py_literal(node_req(dim, "value"));
    if (k == "boolean_literal") return truthy(node_req(dim, "value")) ? "True" : "False";
    if (k == "binop") {
        std::string op = checked_op(dim);
        std::string l = index_text(g, node_req(dim, "left"), scope, symbolic);
        std::string r = index_text(g, node_req(dim, "right"), scope, symbolic);
        return "(" + l + " " + op + " " + r + ")";
    }
    if (k == "uminus") return "-(" + index_text(g, node_req(dim, "value"), scope, symbolic) + ")";
    if (k == "parenthesized_expression") return "(" + index_text(g, node_req(dim, "expression"), scope, symbolic) + ")";
    if (k == "tuple_literal") {
        nb::object els = dict_get(dim, "elements");
        std::vector<std::string> parts;
        if (!els.is_none())
            for (nb::handle e : els) {
                if (kind_of(e) == "boolean_literal") parts.push_back(truthy(dict_get(e, "value")) ? "True" : "False");
                else if (PyDict_Check(e.ptr())) parts.push_back(g.expr(e, scope, symbolic));
                else parts.push_back(py_literal(e));
            }
        if (parts.size() == 1) return "(" + parts[0] + ",)";
        std::string out = "(";
        for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
        return out + ")";
    }
    raise_semantic("Unsupported index expr type: " + (k.empty() ? std::string("None") : k));
}

std::string Gurobi::indexed_name(nb::handle node, const Scope& scope, bool symbolic) {
    nb::object base = node_req(node, "name");
    std::string bname = model_name(base, "indexed");
    nb::object dims = node_req(node, "dimensions");
    if (!PyList_Check(dims.ptr()) || PyList_GET_SIZE(dims.ptr()) == 0)
        malformed("'" + bname + "' is indexed by no index");
    if (depends_on_dvar(dims))
        raise_semantic("Unsupported form: a decision variable used as an index. Indices must be decided by data and "
                       "loop variables.");
    nb::object decl = find_decl(base);
    std::string dk = kind_of(decl);
    bool is_var = dict_has(var_map, base);
    bool is_data = !is_var && dk != "tuple_array" && dk != "tuple_array_external";
    if (is_data && !dict_has(data, base) && decl.is_none())
        raise_semantic("Undeclared variable or unhandled context: " + bname);
    std::string B = is_var ? str_of(dict_get(var_map, base)) : pyname(bname);
    nb::list decl_dims = decl.is_none() ? new_list() : [&] {
        nb::object d = dict_get(decl, "dimensions");
        return PyList_Check(d.ptr()) ? nb::borrow<nb::list>(d) : new_list();
    }();
    // Keyed data read in a constraint: an entry the data lack reads as 0, an
    // index outside the declared domain stops the program.
    auto safe_read = [&](const std::string& key) {
        uses_reads = true;
        std::string out = "_vantel_get(" + B + ", " + key + ", " + str_repr(bname);
        for (nb::handle d : decl_dims) {
            std::string values = dimension_values(d, false);
            out += ", " + (values.empty() ? std::string("None") : values);
        }
        return out + ")";
    };
    auto keyed = [&](const std::string& key) {
        return (is_data && in_constraints) ? safe_read(key) : B + "[" + key + "]";
    };

    // Declared over one set of tuples: the index is the tuple.
    bool tuple_indexed = nb::len(decl_dims) == 1 && kind_of(decl_dims[0]) == "named_set_dimension" &&
                         !find_decl(dict_get(decl_dims[0], "name"), {"set_of_tuples", "set_of_tuples_external"}).is_none();
    if (tuple_indexed) {
        nb::handle idx = PyList_GET_ITEM(dims.ptr(), 0);
        std::string ik = kind_of(idx);
        if (ik == "name_reference_index" || ik == "name") {
            std::string t = resolve_name(*this, node_req(idx, ik == "name" ? "value" : "name"), scope, false);
            return keyed(t);
        }
        if (ik == "tuple_literal") {
            std::string tuple_expr = index_text(*this, idx, scope, symbolic);
            std::string list_access = B;
            nb::object els = dict_get(idx, "elements");
            if (!els.is_none())
                for (nb::handle e : els) {
                    std::string t = PyDict_Check(e.ptr()) ? expr(e, scope, symbolic) : py_literal(e);
                    list_access += "[((" + t + ") - 1)]";
                }
            return "(" + keyed(tuple_expr) + " if isinstance(" + B + ", dict) else " + list_access + ")";
        }
    }
    if (is_var) {
        if (PyList_GET_SIZE(dims.ptr()) == 1) return B + "[" + index_text(*this, PyList_GET_ITEM(dims.ptr(), 0), scope, symbolic) + "]";
        std::string out = B + "[(";
        bool first = true;
        for (nb::handle d : dims) {
            out += (first ? "" : ", ") + index_text(*this, d, scope, symbolic);
            first = false;
        }
        return out + ")]";
    }
    if (dk == "tuple_array" || dk == "tuple_array_external") {
        std::string out = B;
        for (nb::handle d : dims) out += "[" + index_text(*this, d, scope, symbolic) + "]";
        return out;
    }

    nb::list idx_nodes = nb::borrow<nb::list>(dims);
    if (PyList_GET_SIZE(dims.ptr()) == 1 && kind_of(PyList_GET_ITEM(dims.ptr(), 0)) == "tuple_literal") {
        nb::object els = dict_get(PyList_GET_ITEM(dims.ptr(), 0), "elements");
        idx_nodes = PyList_Check(els.ptr()) ? nb::borrow<nb::list>(els) : new_list();
        for (nb::handle e : idx_nodes)
            if (!PyDict_Check(e.ptr())) malformed("a tuple index holds a bare value: " + py_repr(e));
    }
    nb::object container = param_data(base);
    bool is_dict_param = PyDict_Check(container.ptr());
    if (!is_dict_param && !dict_params.is_none() && dict_params.is_valid()) {
        int in = PySequence_Contains(dict_params.ptr(), base.ptr());
        if (in < 0) throw nb::python_error();
        is_dict_param = in == 1;
    }
    bool tuple_keys = false;
    if (PyDict_Check(container.ptr()))
        for (nb::handle key : nb::borrow<nb::dict>(container).keys())
            if (PyTuple_Check(key.ptr())) {
                tuple_keys = true;
                break;
            }
    std::vector<std::string> raw, pos;
    Py_ssize_t i = 0;
    for (nb::handle d : idx_nodes) {
        raw.push_back(index_text(*this, d, scope, symbolic));
        nb::object ddim = i < static_cast<Py_ssize_t>(nb::len(decl_dims)) ? nb::object(decl_dims[i]) : nb::object(nb::none());
        pos.push_back(list_position(ddim, raw.back(), bname));
        ++i;
    }
    std::string list_access = B;
    for (auto& p : pos) list_access += "[" + p + "]";
    if (is_dict_param && (tuple_keys || raw.size() > 1)) {
        std::string tuple_expr = "(";
        for (size_t j = 0; j < raw.size(); ++j) tuple_expr += (j ? ", " : "") + raw[j];
        tuple_expr += raw.size() == 1 ? ",)" : ")";
        const std::string& raw0 = raw[0];
        const std::string& fallback = pos.size() >= 2 ? pos[1] : pos[0];
        return "(" + keyed(tuple_expr) + " if isinstance(" + B + ", dict) and (" + tuple_expr + ") in " + B + " else (" + B +
               "[" + raw0 + "][" + fallback + "] if isinstance(" + B + ", dict) and " + raw0 + " in " + B +
               " and isinstance(" + B + "[" + raw0 + "], (list,tuple)) else " +
               (in_constraints ? "(" + safe_read(tuple_expr) + " if isinstance(" + B + ", dict) else " + list_access + ")"
                               : list_access) +
               "))";
    }
    if (is_dict_param) return "(" + keyed(raw[0]) + " if isinstance(" + B + ", dict) else " + B + "[" + pos[0] + "])";
    return list_access;
}

std::string Gurobi::field_access(nb::handle node, const Scope& scope) {
    nb::object base = node_req(node, "base");
    nb::object field = node_req(node, "field");
    if (!PyUnicode_Check(field.ptr())) malformed("a field name is not a text: " + py_repr(field));
    std::string b = expr(base, scope, false);
    nb::object ttype;
    nb::object st = dict_get(base, "sem_type");
    if (PyUnicode_Check(st.ptr()) && !tuple_types.is_none() && dict_has(tuple_types, st)) {
        ttype = st;
    } else if (kind_of(base) == "name") {
        // A loop variable's tuple type is that of the set it runs over.
        nb::object v = dict_get(base, "value");
        const std::string* set = PyUnicode_Check(v.ptr()) ? scope.set_of(str_view(v)) : nullptr;
        if (set) {
            nb::object sd = find_decl(new_str(*set), {"set_of_tuples", "set_of_tuples_external"});
            if (!sd.is_none()) ttype = dict_get(sd, "tuple_type");
        }
    }
    std::string f = str_repr(str_view(field));
    if (ttype.is_valid() && !ttype.is_none() && !tuple_types.is_none() && dict_has(tuple_types, ttype)) {
        Py_ssize_t i = 0;
        for (nb::handle fd : dict_get(tuple_types, ttype)) {
            nb::object fname = dict_get(fd, "name");
            if (fname.equal(field))
                return "(" + b + "[" + f + "] if isinstance(" + b + ", dict) else " + b + "[" + int_text(i) + "])";
            ++i;
        }
    }
    return b + "[" + f + "]";
}

// ---------------------------------------------------------------- domains

std::string Gurobi::range_text_of(nb::handle name, const Scope& scope) {
    nb::object rd = find_decl(name, {"range_declaration_inline"});
    if (!rd.is_none()) {
        nb::object s = node_req(rd, "start"), e = node_req(rd, "end");
        if (depends_on_dvar(s) || depends_on_dvar(e))
            raise_semantic("Decision variables are not supported in bounds and range ends.");
        std::string st = expr(s, scope, true);
        return "range(" + st + ", " + expr(e, scope, true) + " + 1)";
    }
    long long a = 0, b = 0;
    if (!find_decl(name, {"range_declaration_external"}).is_none() && kind_of(dict_get(data, name)) == "range_data" &&
        range_bounds(name, a, b, true))
        return "range(" + int_text(a) + ", " + int_text(b) + " + 1)";
    return {};
}

std::string Gurobi::domain(nb::handle rng, const Scope& scope, const char* context) {
    if (!PyDict_Check(rng.ptr())) malformed("a loop domain is not a node: " + py_repr(rng));
    std::string k = kind_of(rng);
    if (k == "range_specifier") {
        nb::object s = node_req(rng, "start"), e = node_req(rng, "end");
        if (depends_on_dvar(s) || depends_on_dvar(e))
            raise_semantic("Decision variables are not supported in bounds and range ends.");
        std::string st = expr(s, scope, true);
        return "range(" + st + ", " + expr(e, scope, true) + " + 1)";
    }
    if (k == "indexed_set") {
        nb::object name = node_req(rng, "name");
        nb::object dims = dict_get(rng, "dimensions");
        if (dims.is_none()) dims = new_list();
        nb::dict n = new_dict();
        n["type"] = interned("indexed_name");
        n["name"] = name;
        n["dimensions"] = dims;
        std::string text = indexed_name(n, scope, true);
        if (text.find(" if isinstance(") != std::string::npos) return text;
        if (PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) == 1 &&
            kind_of(PyList_GET_ITEM(dims.ptr(), 0)) == "name_reference_index") {
            std::string S = pyname(name);
            std::string key = resolve_name(*this, node_req(PyList_GET_ITEM(dims.ptr(), 0), "name"), scope, false);
            return "(" + S + "[" + key + "] if isinstance(" + S + ", dict) else " + text + ")";
        }
        return text;
    }
    if (k == "named_range") {
        nb::object name = node_req(rng, "name");
        std::string r = range_text_of(name, scope);
        if (!r.empty()) return r;
        if (is_set_name(name)) return pyname(name);
        raise_semantic("Range or set '" + str_of(name) + "' not found in declarations.");
    }
    if (k == "named_set" || k == "named_set_dimension") {
        nb::object name = node_req(rng, "name");
        if (is_set_name(name)) return pyname(name);
        raise_semantic("Set '" + str_of(name) + "' not found in declarations.");
    }
    raise_semantic(std::string("Unsupported range type for ") + context + ": " + (k.empty() ? "None" : k));
}

std::vector<Loop> Gurobi::loops(nb::handle iterators, const Scope& scope, const char* context, bool chained,
                                Scope& inner) {
    if (!PyList_Check(iterators.ptr()) || PyList_GET_SIZE(iterators.ptr()) == 0)
        raise_semantic(std::string("A ") + context + " needs at least one iterator.");
    std::vector<Loop> out;
    inner = scope;
    for (nb::handle it : iterators) {
        std::string var = model_name(node_req(it, "iterator"), "loop variable");
        Loop l;
        l.model = var;
        l.var = pyname(var);
        nb::object rng = node_req(it, "range");
        l.domain = domain(rng, chained ? inner : scope, context);
        std::string rk = kind_of(rng);
        bool whole = rk == "range_specifier" ||
                     (rk == "named_range" &&
                      !find_decl(dict_get(rng, "name"), {"range_declaration_inline", "range_declaration_external"}).is_none());
        std::string set;
        if (!whole && (rk == "named_range" || rk == "named_set" || rk == "named_set_dimension")) {
            nb::object sn = dict_get(rng, "name");
            if (PyUnicode_Check(sn.ptr())) set = std::string(str_view(sn));
        }
        inner.add(var, l.var, whole, set, domain_values(rng, chained ? inner : scope));
        out.push_back(std::move(l));
    }
    return out;
}

// ---------------------------------------------------------------- forall

void Gurobi::forall(nb::handle node, const std::string& prefix, const Scope& scope) {
    nb::object its = node_req(node, "iterators");
    nb::object filter = dict_get(node, "index_constraint");
    // A later domain that reads an earlier loop variable needs nested loops.
    bool chained = false;
    if (PyList_Check(its.ptr())) {
        std::vector<std::string> seen;
        for (nb::handle it : its) {
            if (!seen.empty() && mentions_name(dict_get(it, "range"), seen)) chained = true;
            nb::object v = dict_get(it, "iterator");
            if (PyUnicode_Check(v.ptr())) seen.emplace_back(str_view(v));
        }
    }
    Scope inner;
    std::vector<Loop> ls = loops(its, scope, "forall", chained, inner);
    nb::object body_one = dict_get(node, "constraint");
    nb::object body_many = dict_get(node, "constraints");
    if (body_one.is_none() && !PyList_Check(body_many.ptr()))
        malformed("Forall constraint node missing 'constraint' or 'constraints' key.");
    int levels = 0;
    if (chained || ls.size() == 1) {
        for (auto& l : ls) {
            Indent in(*this, levels);
            line("for " + l.var + " in " + l.domain + ":");
            ++levels;
        }
    } else {
        line("import itertools  # needed for multi-index forall");
        std::string vars, doms;
        for (size_t i = 0; i < ls.size(); ++i) {
            vars += (i ? ", " : "") + ls[i].var;
            doms += (i ? ", " : "") + ls[i].domain;
        }
        line("for " + vars + " in itertools.product(" + doms + "):");
        levels = 1;
    }
    Indent body(*this, levels);
    std::optional<Indent> filtered;
    if (!filter.is_none()) {
        if (depends_on_dvar(filter)) raise_semantic("Index constraint may not reference decision variables.");
        line("if " + index_condition(filter, inner) + ":");
        filtered.emplace(*this);
    }
    std::string child = prefix + "_";
    for (size_t i = 0; i < ls.size(); ++i) child += (i ? "_" : "") + ls[i].model;
    auto emit = [&](nb::handle c, const std::string& p) {
        nb::object saved = active_label;
        bool saved_fits = active_label_fits;
        try {
            if (PyDict_Check(c.ptr()) && dict_has(c, interned("label_template"))) {
                bool fits = true;
                active_label = new_str(label_expr(dict_get(c, "label_template"), inner, fits));
                active_label_fits = fits;
            }
            constraint(c, p, inner);
        } catch (...) {
            active_label = saved;
            active_label_fits = saved_fits;
            throw;
        }
        active_label = saved;
        active_label_fits = saved_fits;
    };
    size_t before = line_count();
    if (!body_one.is_none()) {
        emit(body_one, child);
    } else {
        Py_ssize_t i = 0;
        for (nb::handle c : body_many) emit(c, child + "_" + int_text(i++));
    }
    // A body that needs no row (a condition that always holds) still needs a statement.
    if (line_count() == before) line("pass");
}

// ---------------------------------------------------------------- sums

std::string Gurobi::sum(nb::handle node, const Scope& scope, bool symbolic) {
    nb::object its = node_req(node, "iterators");
    nb::object term = node_req(node, "expression");
    nb::object filter = dict_get(node, "index_constraint");
    Scope inner;
    std::vector<Loop> ls = loops(its, scope, "sum", true, inner);
    std::string clauses;
    for (auto& l : ls) clauses += (clauses.empty() ? "" : " ") + ("for " + l.var + " in " + l.domain);
    // A term that is a condition counts: 1 when it holds.
    std::string t = is_boolish(term) && !depends_on_dvar(term) ? "(1 if (" + index_condition(term, inner) + ") else 0)"
                                                                 : expr(term, inner, false);
    std::string gen = t + " " + clauses;
    if (!filter.is_none()) {
        if (depends_on_dvar(filter))
            raise_semantic("Unsupported form: a sum filtered on decision variables. Filters must be decided by data "
                           "and loop variables.");
        gen += " if " + index_condition(filter, inner);
    }
    // Bounds and domains need a plain number; the model's sums a linear form.
    return (symbolic ? "sum(" : "gp.quicksum(") + gen + ")";
}

}  // namespace vantel::fellmark
