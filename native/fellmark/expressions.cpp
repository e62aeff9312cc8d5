// Expression text of the program: the dispatch by kind, the leaves (numbers,
// names, literals, parentheses, function calls, minl/maxl, conditionals) and
// the operators. Indexed names are in indexed.cpp, sums in loops.cpp.
#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/walk.hpp"

namespace vantel::fellmark {

bool is_arith(Op op) { return op == Op::Add || op == Op::Sub || op == Op::Mul || op == Op::Div; }

Op checked_op(nb::handle node) {
    Op op = ast::op(node);
    if (!is_arith(op) && !ast::is_comparison(op))
        raise_semantic("Unsupported operator in expression: " + py_repr(node_get(node, "op")));
    return op;
}

std::string number_text(nb::handle v) {
    if (PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return py_literal(v);
    raise_semantic("A number in the model is not a number: " + py_repr(v));
}

namespace {

// A written-out sum of this many terms or more is written as one call over a list.
constexpr size_t kFlatSum = 8;

// ---- leaves

std::string emit_number(Gurobi& g, nb::handle node, const Scope&, bool) {
    // A float literal whose double is not the number it spells: a whole number past 2**53 as that int,
    // in a row any other as its text (the double is what Python computes with elsewhere).
    nb::object exact = node_get(node, "exact");
    nb::object value = node_req(node, "value");
    if (exact.is_valid() && PyLong_CheckExact(exact.ptr()))
        return g.exact() ? "_vantel_q(" + number_text(exact) + ")" : number_text(exact);
    if (g.data_exact() && PyFloat_Check(value.ptr())) {
        // read as the decimal written: its text where its double is another number
        if (exact.is_valid() && PyUnicode_CheckExact(exact.ptr()))
            return "fractions.Fraction(" + py_literal(exact) + ")";
        return "_vantel_x(" + number_text(value) + ")";
    }
    if (!g.exact() || PyBool_Check(value.ptr())) return number_text(value);
    if (exact.is_valid() && PyUnicode_CheckExact(exact.ptr()))
        return "_vantel_q(" + number_text(value) + ", " + py_literal(exact) + ")";
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        if (!overflow && v > -(1LL << 53) && v < (1LL << 53)) return number_text(value);
    }
    return "_vantel_q(" + number_text(value) + ")";
}

std::string emit_name(Gurobi& g, nb::handle node, const Scope& scope, bool symbolic) {
    return g.resolve_name(node_req(node, "value"), scope, symbolic);
}

std::string emit_boolean_literal(Gurobi&, nb::handle node, const Scope&, bool) {
    return truthy(node_req(node, "value")) ? "1" : "0";
}

// Through py_literal: a str subclass is written as the text it holds, never
// by its own __repr__.
std::string emit_string_literal(Gurobi&, nb::handle node, const Scope&, bool) {
    return py_literal(node_get(node, "value"));
}

std::string emit_paren(Gurobi& g, nb::handle node, const Scope& scope, bool) {
    return "(" + g.expr(node_req(node, "expression"), scope, false) + ")";
}

std::string emit_field_access(Gurobi& g, nb::handle node, const Scope& scope, bool) {
    return g.field_access(node, scope);
}

std::string emit_indexed_name(Gurobi& g, nb::handle node, const Scope& scope, bool symbolic) {
    return g.indexed_name(node, scope, symbolic);
}

std::string emit_sum(Gurobi& g, nb::handle node, const Scope& scope, bool symbolic) { return g.sum(node, scope, symbolic); }

std::string emit_funcall(Gurobi& g, nb::handle node, const Scope& scope, bool symbolic) {
    nb::object name = node_get(node, "name");
    nb::object args = node_get(node, "args");
    bool sqrt = PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "sqrt") == 0;
    if (!sqrt || !PyList_Check(args.ptr()) || PyList_GET_SIZE(args.ptr()) != 1)
        raise_semantic_as(PyExc_NotImplementedError, "Unsupported function call '" + str_of(name) + "' in expression.");
    if (g.depends_on_dvar(args))
        raise_semantic("Unsupported function call 'sqrt' of decision variables: only linear expressions are written.");
    const bool exact = g.exact();
    Gurobi::Exact plain(g, false);
    const std::string root = "math.sqrt(" + g.expr(PyList_GET_ITEM(args.ptr(), 0), scope, symbolic) + ")";
    // In a row a square root is its double: no rational of the model's numbers gives it.
    return exact ? "_vantel_qd(" + root + ")" : root;
}

std::string emit_minmax(Gurobi& g, nb::handle node, const Scope& scope, bool symbolic, bool min) {
    const char* kind = min ? "minl" : "maxl";
    nb::object args = node_get(node, "args");
    if (!PyList_Check(args.ptr()) || PyList_GET_SIZE(args.ptr()) == 0)
        raise_semantic(std::string(kind) + " needs at least one argument.");
    if (g.depends_on_dvar(args))
        raise_semantic("Unsupported form: minl/maxl over decision variables. Their arguments must be decided by "
                       "data and loop variables.");
    // In a row the arguments stay exact, picked by their doubles as min() and max() pick them.
    std::string out = g.exact() ? (min ? "_vantel_min(" : "_vantel_max(") : (min ? "min(" : "max(");
    bool first = true;
    for (nb::handle a : args) {
        if (!first) out += ", ";
        first = false;
        out += g.expr(a, scope, symbolic);
    }
    return out + ")";
}

std::string emit_minl(Gurobi& g, nb::handle node, const Scope& scope, bool symbolic) {
    return emit_minmax(g, node, scope, symbolic, true);
}

std::string emit_maxl(Gurobi& g, nb::handle node, const Scope& scope, bool symbolic) {
    return emit_minmax(g, node, scope, symbolic, false);
}

std::string emit_conditional(Gurobi& g, nb::handle node, const Scope& scope, bool symbolic) {
    nb::object c = node_req(node, "condition");
    if (g.depends_on_dvar(c))
        raise_semantic("Unsupported form: a conditional expression on decision variables. Conditions must be "
                       "decided by data and loop variables.");
    std::string ct = g.index_condition(c, scope);
    std::string t = g.expr(node_req(node, "then"), scope, symbolic);
    std::string e = g.expr(node_req(node, "else"), scope, symbolic);
    if (ct.size() >= 2 && ct.front() == '(' && ct.back() == ')') ct = ct.substr(1, ct.size() - 2);
    // In parentheses of its own: an operand of an operator stays one operand.
    return "(" + t + " if (" + ct + ") else " + e + ")";
}

// ---- operators

std::string emit_binop(Gurobi& g, nb::handle node, const Scope& scope, bool symbolic) {
    Op op = checked_op(node);
    nb::object l = node_req(node, "left"), r = node_req(node, "right");
    // A comparison of decision variables used as a value: its 0/1 truth
    // (as text alone, when the caller asks for that, it stays a comparison).
    if (!symbolic && ast::is_comparison(op) && g.depends_on_dvar(node)) return g.truth_term(node, scope);
    if ((op == Op::Mul && g.depends_on_dvar(l) && g.depends_on_dvar(r)) || (op == Op::Div && g.depends_on_dvar(r)))
        raise_semantic(std::string("Unsupported nonlinear term: a ") +
                       (op == Op::Mul ? "product of decision variables" : "division by a decision variable") +
                       ". Only linear expressions of decision variables are written.");
    bool arith = is_arith(op);
    auto side = [&](nb::handle s) {
        if (!symbolic && arith && is_comparison_node(s, true) && !g.depends_on_dvar(s))
            // A comparison of data used as a number is 1 or 0.
            return "(1 if (" + g.index_condition(s, scope) + ") else 0)";
        return g.expr(s, scope, symbolic);
    };
    if (op == Op::Add || op == Op::Sub) {
        // A written-out sum is a left spine thousands of nodes deep: read in a
        // loop. A short one is written as it stands, (a + b - c); a long one
        // as one call over a list, since Python reads a + b + c as a tree as
        // deep as the sum is long and compiles it recursively, one stack
        // frame per term.
        AddChain chain = additive_chain(node);
        if (chain.rest.size() + 1 < kFlatSum) {
            std::string out = "(" + side(chain.first);
            for (auto& [operand, minus] : chain.rest) {
                out += minus ? " - " : " + ";
                out += side(operand);
            }
            return out + ")";
        }
        std::string out = (g.exact() ? "_vantel_sum([" : g.depends_on_dvar(node) ? "gp.quicksum([" : "sum([") +
                          side(chain.first);
        for (auto& [operand, minus] : chain.rest) out += minus ? ", -(" + side(operand) + ")" : ", " + side(operand);
        return out + "])";
    }
    std::string lt = side(l);
    std::string rt = side(r);
    // In a row a quotient stays exact; so it does where the data are read exactly.
    if (op == Op::Div && g.exact()) return "_vantel_div(" + lt + ", " + rt + ")";
    if (op == Op::Div && g.data_exact()) return "_vantel_xdiv(" + lt + ", " + rt + ")";
    return "(" + lt + " " + ast::text(op) + " " + rt + ")";
}

std::string emit_uminus(Gurobi& g, nb::handle node, const Scope& scope, bool) {
    return "-(" + g.expr(node_req(node, "value"), scope, false) + ")";
}

// A comparison statement or an implication used as a value: its truth.
std::string emit_statement(Gurobi& g, nb::handle node, const Scope& scope, bool) {
    if (g.depends_on_dvar(node)) return g.truth_term(node, scope);
    return "(1 if " + g.index_condition(node, scope) + " else 0)";
}

std::string emit_not(Gurobi& g, nb::handle node, const Scope& scope, bool) {
    if (g.depends_on_dvar(node)) return g.truth_term(node, scope);
    // In parentheses of its own: "x + not (c)" is no Python expression.
    return "(not (" + g.expr(node_req(node, "value"), scope, false) + "))";
}

std::string emit_junction(Gurobi& g, nb::handle node, const Scope& scope, const char* word) {
    if (g.depends_on_dvar(node)) return g.truth_term(node, scope);
    std::string l = g.expr(node_req(node, "left"), scope, false);
    std::string r = g.expr(node_req(node, "right"), scope, false);
    return "((" + l + ") " + word + " (" + r + "))";
}

std::string emit_and(Gurobi& g, nb::handle node, const Scope& scope, bool) { return emit_junction(g, node, scope, "and"); }

std::string emit_or(Gurobi& g, nb::handle node, const Scope& scope, bool) { return emit_junction(g, node, scope, "or"); }

}  // namespace

const ExprTable& expr_table() {
    static const ExprTable table = [] {
        ExprTable t{};
        auto put = [&](Kind k, const char* method, ExprEmitter f) { t[size_t(k)] = {method, f}; };
        put(Kind::Conditional, "_expr_conditional", emit_conditional);
        put(Kind::Funcall, "_expr_funcall", emit_funcall);
        put(Kind::Minl, "_expr_minl", emit_minl);
        put(Kind::Maxl, "_expr_maxl", emit_maxl);
        put(Kind::Number, "_expr_number", emit_number);
        put(Kind::Name, "_expr_name", emit_name);
        put(Kind::IndexedName, "_expr_indexed_name", emit_indexed_name);
        put(Kind::Binop, "_expr_binop", emit_binop);
        put(Kind::Uminus, "_expr_uminus", emit_uminus);
        put(Kind::Not, "_expr_not", emit_not);
        put(Kind::And, "_expr_and", emit_and);
        put(Kind::Or, "_expr_or", emit_or);
        put(Kind::Sum, "_expr_sum", emit_sum);
        put(Kind::FieldAccess, "_expr_field_access", emit_field_access);
        put(Kind::BooleanLiteral, "_expr_boolean_literal", emit_boolean_literal);
        put(Kind::StringLiteral, "_expr_string_literal", emit_string_literal);
        put(Kind::Paren, "_expr_parenthesized_expression", emit_paren);
        // Statements nested in an expression are their truth.
        put(Kind::Constraint, nullptr, emit_statement);
        put(Kind::Implies, nullptr, emit_statement);
        return t;
    }();
    return table;
}

std::string Gurobi::expr(nb::handle node, const Scope& scope, bool symbolic) {
    NestingGuard depth("An expression");
    if (!PyDict_Check(node.ptr())) malformed("an expression is not a node: " + py_repr(node));
    const Kind k = ast::kind(node);
    const auto& h = expr_table()[size_t(k)];
    if (!h.run) unsupported_kind("Expression", node);
    if (exact() && !symbolic) {
        // In a row, a value of the data (a parameter, a loop variable, a field, a truth of data) is read as
        // the number it is written as; what it is made from is read as Python reads it.
        const bool value = k == Kind::Name || k == Kind::IndexedName || k == Kind::FieldAccess ||
                           (k == Kind::Binop && ast::is_comparison(ast::op(node))) || k == Kind::Not ||
                           k == Kind::And || k == Kind::Or || k == Kind::Constraint || k == Kind::Implies;
        if (value && !depends_on_dvar(node)) {
            std::string text;
            {
                Exact plain(*this, false);
                text = h.run(*this, node, scope, symbolic);
            }
            return "_vantel_q(" + text + ")";
        }
    }
    if (data_exact() && (k == Kind::Name || k == Kind::IndexedName || k == Kind::FieldAccess) &&
        !depends_on_dvar(node)) {
        // A value of the data where the data are read exactly; its keys as they are.
        std::string text;
        {
            DataExact keys(*this, false);
            text = h.run(*this, node, scope, symbolic);
        }
        return "_vantel_x(" + text + ")";
    }
    return h.run(*this, node, scope, symbolic);
}

std::string Gurobi::bound_text(nb::handle e) {
    if (depends_on_dvar(e)) raise_semantic("Decision variables are not supported in bounds and range ends.");
    if (!computes(e, Scope())) return expr(e, Scope(), true);
    // A bound the data compute is their exact value rounded once (0.07 * 100 is 7).
    DataExact reading(*this, true);
    return "_vantel_xd(" + expr(e, Scope(), true) + ")";
}

// A name the program binds: loop variable, decision variable, data or a
// declared parameter, range or set.
std::string Gurobi::resolve_name(nb::handle name_obj, const Scope& scope, bool symbolic) {
    std::string n = model_name(name_obj, "model");
    if (const std::string* p = scope.find(n)) return *p;
    nb::object var = dict_get(var_map, name_obj);
    if (!var.is_none()) return str_of(var);
    if (dict_has(data, name_obj)) return pyname(n);
    nb::object decl = find_decl(name_obj);
    Kind dk = ast::kind(decl);
    if (dk == Kind::ParameterInline || dk == Kind::ParameterInlineIndexed) return pyname(n);
    bool external = !find_decl(name_obj, {Kind::ParameterExternal, Kind::ParameterExternalIndexed,
                                          Kind::ParameterExternalExplicit, Kind::ParameterExternalExplicitIndexed})
                         .is_none();
    // Written as it stands when the caller asks for the text alone; a
    // parameter the data lack is still refused here rather than left to
    // fail when the program runs.
    if (symbolic && !external) return pyname(n);
    if (external)
        refuse("Parameter '" + n + "' is declared as external in the model but no value was provided in the data file.");
    refuse("Undeclared variable or unhandled context: " + n);
}

}  // namespace vantel::fellmark
