// Logical forms of the program: comparisons used as values, '!=', and, or,
// not, implications and counting, written as binaries tied to conditions.
//
// A truth is 0, 1, a binary variable or 1 minus one. Helper functions that
// the program defines once (ahead of the data section) make the binaries and
// their rows when the program runs, so a truth can stand wherever an
// expression can, in the generator expression of a sum too, where every
// pass makes its own binary.
//
// Exactness: every comparison over decision variables goes to the program's
// helpers, which read it on the gurobipy expression by the rule of
// support/tolerances.cpp (whole forms with margin 1, continuous strict sides
// with a small margin). A row is a big-M row only over whole forms whose
// interval gives an M below kBigMLimit; every other row is an indicator
// constraint, exact without any M.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"

namespace vantel::fellmark {

namespace {

bool is_comparison(nb::handle n) {
    Kind k = ast::kind(n);
    return (k == Kind::Binop || k == Kind::Constraint) && ast::is_comparison(ast::op(n));
}

nb::dict make_node(Kind kind) {
    nb::dict d = new_dict();
    d["type"] = interned(ast::text(kind));
    return d;
}

nb::object not_node(nb::handle value) {
    nb::dict d = make_node(Kind::Not);
    d["value"] = value;
    return d;
}

nb::object bool_node(bool v) {
    nb::dict d = make_node(Kind::BooleanLiteral);
    d["value"] = nb::bool_(v);
    return d;
}

// Which truth values of a condition satisfy "truth op k": bit 0 for 0, bit 1 for 1.
int truth_mask(Op op, double k) { return (ast::holds(0.0, op, k) ? 1 : 0) | (ast::holds(1.0, op, k) ? 2 : 0); }

// A condition compared with a literal is that condition, its negation, or a
// constant: (c) == true is c, (c) == false and (c) != true are !c.
nb::object reduce_literal(nb::handle node) {
    NestingGuard depth("A condition");
    nb::object n = unwrap_parens(node);
    if (!is_comparison(n)) return n;
    nb::object L = unwrap_parens(node_req(n, "left")), R = unwrap_parens(node_req(n, "right"));
    Op op = ast::op(n);
    nb::object f;
    std::optional<double> k;
    if ((k = literal_value(R)) && Gurobi::is_formula(L) && !literal_value(L)) {
        f = L;
    } else if ((k = literal_value(L)) && Gurobi::is_formula(R) && !literal_value(R)) {
        f = R;
        op = ast::mirrored(op);
    } else {
        return n;
    }
    switch (truth_mask(op, *k)) {
        case 3: return bool_node(true);
        case 0: return bool_node(false);
        case 2: return reduce_literal(f);
        default: return not_node(f);
    }
}

// !(l op r) as l negop r, !!c as c, !(a && b) as !a || !b, !(a || b) as
// !a && !b; any other node as it is.
nb::object push_not(nb::handle node) {
    NestingGuard depth("A condition");
    nb::object n = reduce_literal(node);
    if (ast::kind(n) != Kind::Not) return n;
    nb::object inner = reduce_literal(node_req(n, "value"));
    switch (ast::kind(inner)) {
        case Kind::Not: return push_not(node_req(inner, "value"));
        case Kind::And:
        case Kind::Or: {
            nb::dict d = make_node(ast::kind(inner) == Kind::And ? Kind::Or : Kind::And);
            d["left"] = not_node(node_req(inner, "left"));
            d["right"] = not_node(node_req(inner, "right"));
            return d;
        }
        case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::IndexedName: case Kind::NameReferenceIndex:
        case Kind::Binop: case Kind::Uminus: case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Paren:
        case Kind::Implies: case Kind::BooleanLiteral: case Kind::Conditional: case Kind::TupleLiteral:
        case Kind::Minl: case Kind::Maxl: case Kind::FieldAccess: case Kind::FieldAccessIndex: case Kind::Funcall:
        case Kind::NumberLiteralIndex: case Kind::StringLiteral: case Kind::RangeIndex: case Kind::Constraint:
        case Kind::ImplicationConstraint: case Kind::ForallConstraint: case Kind::RangeSpecifier:
        case Kind::NamedRange: case Kind::NamedSet: case Kind::NamedRangeDimension: case Kind::NamedSetDimension:
        case Kind::IndexedSet: case Kind::RangeData: case Kind::Dvar: case Kind::DvarIndexed: case Kind::Dexpr:
        case Kind::DexprIndexed: case Kind::TupleType: case Kind::SetOfTuples: case Kind::SetOfTuplesExternal:
        case Kind::SetOfTuplesArrayExternal: case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray:
        case Kind::TupleArrayExternal: case Kind::SetDeclaration: case Kind::RangeDeclarationInline:
        case Kind::RangeDeclarationExternal: case Kind::ParameterInline: case Kind::ParameterInlineIndexed:
        case Kind::ParameterExternal: case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
        case Kind::AuxVar: case Kind::Count: break;
    }
    if (!is_comparison(inner)) return n;
    nb::dict d = make_node(Kind::Constraint);
    d["op"] = interned(ast::text(ast::negated(ast::op(inner))));
    d["left"] = node_req(inner, "left");
    d["right"] = node_req(inner, "right");
    return d;
}

[[noreturn]] void not_a_condition(const char* what, nb::handle n) {
    std::string k = ast::field_text(n, "type");
    refuse(std::string(what) + ", got " + (k.empty() ? py_repr(n) : "a '" + k + "' expression") + ".");
}

}  // namespace

bool Gurobi::is_formula(nb::handle node) {
    nb::object n = unwrap_parens(node);
    switch (ast::kind(n)) {
        case Kind::And:
        case Kind::Or:
        case Kind::Not:
        case Kind::Implies:
        case Kind::BooleanLiteral: return true;
        case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::IndexedName: case Kind::NameReferenceIndex:
        case Kind::Binop: case Kind::Uminus: case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Paren:
        case Kind::Conditional: case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl: case Kind::FieldAccess:
        case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex: case Kind::StringLiteral:
        case Kind::RangeIndex: case Kind::Constraint: case Kind::ImplicationConstraint: case Kind::ForallConstraint:
        case Kind::RangeSpecifier: case Kind::NamedRange: case Kind::NamedSet: case Kind::NamedRangeDimension:
        case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData: case Kind::Dvar:
        case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType:
        case Kind::SetOfTuples: case Kind::SetOfTuplesExternal: case Kind::SetOfTuplesArrayExternal:
        case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray: case Kind::TupleArrayExternal:
        case Kind::SetDeclaration: case Kind::RangeDeclarationInline: case Kind::RangeDeclarationExternal:
        case Kind::ParameterInline: case Kind::ParameterInlineIndexed: case Kind::ParameterExternal:
        case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
        case Kind::AuxVar: case Kind::Count: break;
    }
    return is_comparison(n);
}

// ---------------------------------------------------------------- names

bool Gurobi::data_condition(nb::handle node) {
    if (depends_on_dvar(node)) return false;
    if (is_formula(node)) return true;
    nb::object n = unwrap_parens(node);
    Kind k = ast::kind(n);
    if (k != Kind::Name && k != Kind::IndexedName) return false;
    nb::object name = node_get(n, k == Kind::Name ? "value" : "name");
    if (!PyUnicode_Check(name.ptr())) return false;
    nb::object decl = find_decl(name);
    if (!PyDict_Check(decl.ptr())) return false;
    nb::object type = node_get(decl, "param_type");
    return PyUnicode_Check(type.ptr()) && str_view(type) == "boolean";
}

bool Gurobi::is_bool_var(nb::handle node) {
    Kind k = ast::kind(node);
    if (k != Kind::Name && k != Kind::IndexedName) return false;
    nb::object n = node_get(node, k == Kind::Name ? "value" : "name");
    if (!PyUnicode_Check(n.ptr())) return false;
    nb::object decl = find_decl(n);
    Kind dk = ast::kind(decl);
    if (dk != Kind::Dvar && dk != Kind::DvarIndexed) return false;
    return var_type(decl) == VarType::Boolean;
}

std::string Gurobi::aux_base(const char* kind) {
    uses_logic = true;
    // A base that no declared name starts with: the solver names of the
    // auxiliaries (base, base_p, base[1,2], ...) never meet a model name.
    if (!decls_indexed_ || !decl_list_.is(dict_get(ast, "declarations"))) index_decls();
    std::string base;
    for (;;) {
        base = std::string("_") + kind + int_text(++aux_counter_);
        bool taken = false;
        for (auto& [name, ds] : decls_by_name_)
            if (name.compare(0, base.size(), base) == 0) {
                taken = true;
                break;
            }
        if (!taken) return base;
    }
}

std::string Gurobi::aux_name_of(const std::string& base, const Scope& scope) {
    std::string lit = str_repr(base);
    if (scope.empty()) return lit;
    std::string out = "_vantel_key(" + lit;
    for (auto& v : scope.vars()) out += ", " + v.second;
    return out + ")";
}

std::string Gurobi::aux_name(const char* kind, const Scope& scope) { return aux_name_of(aux_base(kind), scope); }

// ---------------------------------------------------------------- comparisons

namespace {

// A comparison made ready for the program's helpers: "e op 0" with e the
// difference of its sides, written exact (the numbers as the model writes
// them: Gurobi::Exact), and the interval of e. Its rows and margins are
// decided when the program runs, on the numbers the sides come to (often data).
struct Compared {
    std::string lhs, rhs;
    Op op = Op::Unknown;
    Interval diff;

    std::string e() const { return lhs + " - (" + rhs + ")"; }
    // ", op, lo, hi" of the helper calls: the operator and the interval (None for an open end).
    std::string args() const {
        auto end = [](double v) { return std::isfinite(v) ? float_repr(v) : std::string("None"); };
        return ", " + str_repr(ast::text(op)) + ", " + end(diff.lo) + ", " + end(diff.hi);
    }
    // A comparison whose row the program writes as it is: non-strict.
    bool plain() const { return op == Op::Le || op == Op::Ge || op == Op::Eq; }
};

Compared compare_sides(Gurobi& g, nb::handle left, Op op, nb::handle right, const Scope& scope) {
    Compared c;
    Gurobi::Exact exact(g, true);
    c.lhs = g.expr(left, scope);
    c.rhs = g.expr(right, scope);
    c.op = op;
    c.diff = g.interval(left, scope) - g.interval(right, scope);
    return c;
}

}  // namespace

std::string Gurobi::truth_call(const std::string& lhs, Op op, const std::string& rhs, Interval diff,
                               const std::string& name, int sides) {
    uses_logic = true;
    Compared c{lhs, rhs, op, diff};
    // The statement's line, for a refusal that names the comparison by its binary.
    std::string at = active_line > 0 ? ", line=" + active_line_text() : "";
    // and the constraint's name where it is a plain word
    if (PyUnicode_Check(active_label.ptr()) && active_label_fits) at += ", within=" + std::string(str_view(active_label));
    return "_vantel_truth(" + c.e() + c.args() + ", " + name + (sides == kBothSides ? "" : ", " + int_text(sides)) + at +
           ")";
}

std::string Gurobi::reify_lines(const std::string& lhs, nb::handle op, const std::string& rhs, Interval diff,
                                const std::string& aux, const std::string& truth_name) {
    uses_logic = true;
    Op o = PyUnicode_Check(op.ptr()) ? ast::op_named(str_view(op)) : Op::Unknown;
    std::string out = "# Reify (" + lhs + " " + str_of(op) + " " + rhs + ") -> " + aux + "\n";
    if (!ast::is_comparison(o))
        return out + "model.addConstr(" + aux + " == 0, name=_vantel_cname(" + str_repr("aux_reify_unk_" + aux) + "))";
    return out + "model.addConstr(" + aux + " == " +
           truth_call(lhs, o, rhs, diff, truth_name, kBothSides) +
           ", name=_vantel_cname(_vantel_named(" + truth_name + ", '_link')))";
}

// ---------------------------------------------------------------- truths

std::string Gurobi::truth(nb::handle node, const Scope& scope, int sides) {
    NestingGuard depth("A condition");
    nb::object n = reduce_literal(node);
    Kind k = ast::kind(n);
    if (k == Kind::BooleanLiteral) return truthy(node_req(n, "value")) ? "1" : "0";
    if (data_condition(n)) return "(1 if " + index_condition(n, scope) + " else 0)";
    if (is_bool_var(n)) return expr(n, scope);
    ++conditions_written;
    switch (k) {
        case Kind::Not: {
            std::string t = truth(node_req(n, "value"), scope, swapped(sides));
            return "_vantel_not(" + t + ", " + aux_name("not", scope) + ")";
        }
        case Kind::And:
        case Kind::Or: {
            std::string l = truth(node_req(n, "left"), scope, sides);
            std::string r = truth(node_req(n, "right"), scope, sides);
            const char* word = k == Kind::And ? "and" : "or";
            return std::string("_vantel_") + word + "(" + l + ", " + r + ", " + aux_name(word, scope) + ")";
        }
        case Kind::Implies: {
            std::string l = truth(node_req(n, "left"), scope, swapped(sides));
            std::string r = truth(node_req(n, "right"), scope, sides);
            return "_vantel_or((1 - " + l + "), " + r + ", " + aux_name("or", scope) + ")";
        }
        case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::IndexedName: case Kind::NameReferenceIndex:
        case Kind::Binop: case Kind::Uminus: case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Paren:
        case Kind::BooleanLiteral: case Kind::Conditional: case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl:
        case Kind::FieldAccess: case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex:
        case Kind::StringLiteral: case Kind::RangeIndex: case Kind::Constraint: case Kind::ImplicationConstraint:
        case Kind::ForallConstraint: case Kind::RangeSpecifier: case Kind::NamedRange: case Kind::NamedSet:
        case Kind::NamedRangeDimension: case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData:
        case Kind::Dvar: case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType:
        case Kind::SetOfTuples: case Kind::SetOfTuplesExternal: case Kind::SetOfTuplesArrayExternal:
        case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray: case Kind::TupleArrayExternal:
        case Kind::SetDeclaration: case Kind::RangeDeclarationInline: case Kind::RangeDeclarationExternal:
        case Kind::ParameterInline: case Kind::ParameterInlineIndexed: case Kind::ParameterExternal:
        case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
        case Kind::AuxVar: case Kind::Count: break;
    }
    if (is_comparison(n)) {
        nb::object L = node_req(n, "left"), R = node_req(n, "right");
        Op op = ast::op(n);
        // b == 1, b == 0 and the like are b or 1 - b themselves.
        for (int side = 0; side < 2; ++side) {
            nb::object v = unwrap_parens(side ? R : L), lit = side ? L : R;
            auto kv = literal_value(lit);
            if (is_bool_var(v) && kv) {
                int mask = truth_mask(side ? ast::mirrored(op) : op, *kv);
                if (mask == 3) return "1";
                if (mask == 0) return "0";
                std::string b = expr(v, scope);
                return mask == 2 ? b : "_vantel_not(" + b + ", " + aux_name("not", scope) + ")";
            }
        }
        Compared c = compare_sides(*this, L, op, R, scope);
        return truth_call(c.lhs, op, c.rhs, c.diff, aux_name("t", scope), sides);
    }
    not_a_condition("A logical operator needs conditions (comparisons, boolean variables, &&, ||, !, =>)", n);
}

// A decided truth is a binary fixed at 1 or 0 here, not the number: gurobipy
// would sum the 1 into the side of the comparison it is a term of in doubles
// (1.000002 - 1 reads as 1/499999, not 1/500000), and a 0 would leave its
// terms, whose whole form then reads the side otherwise.
std::string Gurobi::truth_term(nb::handle node, const Scope& scope) {
    std::string t = truth(node, scope);
    if (t == "1") return "_vantel_one(" + aux_name("one", scope) + ")";
    if (t == "0") return "_vantel_zero(" + aux_name("zero", scope) + ")";
    return t;
}

// ---------------------------------------------------------------- statements

namespace {

void infeasible(Gurobi& g, const std::string& name) {
    g.line("model.addConstr(gp.LinExpr() >= 1, name=" + name + ")");
}

// Conditions joined by `kind` (Or / And), nested ones and "=>" flattened
// (a => b is !a || b).
void flatten(nb::handle node, Kind kind, std::vector<nb::object>& out) {
    NestingGuard depth("A condition");
    nb::object n = reduce_literal(node);
    Kind k = ast::kind(n);
    if (k == kind) {
        flatten(node_req(n, "left"), kind, out);
        flatten(node_req(n, "right"), kind, out);
    } else if (k == Kind::Implies && kind == Kind::Or) {
        out.push_back(not_node(node_req(n, "left")));
        flatten(node_req(n, "right"), kind, out);
    } else {
        out.push_back(n);
    }
}

// A statement read as solve's lowering reads it: a disjunction of parts, each a constant, a literal (a
// boolean variable or its negation, keyed by the variable as written) or anything else. It holds as
// written where one part is true or two literals are one variable's two values: the lowering then writes
// and refuses none of its parts, and neither may the program.
struct Disjunction {
    bool holds = false;
    std::vector<std::pair<std::string, bool>> literals;
};

void disjuncts(Gurobi& g, nb::handle node, bool pos, const Scope& scope, Disjunction& out) {
    NestingGuard depth("A condition");
    if (out.holds) return;
    nb::object n = unwrap_parens(node);
    Kind k = ast::kind(n);
    if (k == Kind::BooleanLiteral) {
        out.holds = truthy(node_req(n, "value")) == pos;
    } else if (k == Kind::Not) {
        disjuncts(g, node_req(n, "value"), !pos, scope, out);
    } else if ((k == Kind::Or && pos) || (k == Kind::And && !pos)) {
        disjuncts(g, node_req(n, "left"), pos, scope, out);
        disjuncts(g, node_req(n, "right"), pos, scope, out);
    } else if (pos && (k == Kind::Implies || k == Kind::ImplicationConstraint)) {
        disjuncts(g, node_req(n, k == Kind::Implies ? "left" : "antecedent"), false, scope, out);
        disjuncts(g, node_req(n, k == Kind::Implies ? "right" : "consequent"), true, scope, out);
    } else if (is_comparison(n)) {
        // a condition or a boolean variable compared with a number: itself, its negation or a constant
        nb::object L = unwrap_parens(node_req(n, "left")), R = unwrap_parens(node_req(n, "right"));
        for (int side = 0; side < 2; ++side) {
            nb::object f = side ? R : L;
            auto kv = literal_value(side ? L : R);
            if (!kv || literal_value(f) || !(Gurobi::is_formula(f) || g.is_bool_var(f))) continue;
            switch (truth_mask(side ? ast::mirrored(ast::op(n)) : ast::op(n), *kv)) {
                case 3: out.holds = pos; return;
                case 0: out.holds = !pos; return;
                case 2: disjuncts(g, f, pos, scope, out); return;
                default: disjuncts(g, f, !pos, scope, out); return;
            }
        }
    } else if (g.is_bool_var(n)) {
        std::string v = g.expr(n, scope);
        for (auto& [w, p] : out.literals)
            if (w == v && p != pos) {
                out.holds = true;
                return;
            }
        out.literals.emplace_back(std::move(v), pos);
    }
}

bool holds_as_written(Gurobi& g, nb::handle node, bool pos, const Scope& scope) {
    Disjunction d;
    disjuncts(g, node, pos, scope, d);
    return d.holds;
}

}  // namespace

void Gurobi::comparison(nb::handle left, Op op, nb::handle right, const std::string& name, const Scope& scope,
                        bool asserted) {
    nb::object L = unwrap_parens(left), R = unwrap_parens(right);
    // A condition compared with a literal: the condition, its negation or a constant.
    for (int side = 0; side < 2; ++side) {
        nb::object f = side ? R : L, lit = side ? L : R;
        auto k = literal_value(lit);
        if (!k || !is_formula(f) || literal_value(f)) continue;
        switch (truth_mask(side ? ast::mirrored(op) : op, *k)) {
            case 3: return;
            case 0: infeasible(*this, name); return;
            case 2: assert_true(f, name, scope); return;
            default: assert_false(f, name, scope); return;
        }
    }
    if (!depends_on_dvar(L) && !depends_on_dvar(R)) {
        // Data only: the program decides it when it runs, by the rule of rows.
        uses_rows = true;
        Compared c = compare_sides(*this, left, op, right, scope);
        c.diff = Interval::whole();
        line("_vantel_require(" + c.e() + c.args() + ", None, " + name + ", " + active_line_text() + ")");
        return;
    }
    // Two conditions that differ: exactly one holds.
    bool lcond = is_formula(L) || is_bool_var(L), rcond = is_formula(R) || is_bool_var(R);
    if (op == Op::Ne && lcond && rcond) {
        line("model.addConstr(" + truth(L, scope) + " + " + truth(R, scope) + " == 1, name=" + name + ")");
        return;
    }
    // Sides of whole numbers only (no decimal, no quotient, no whole number of 1e8 or more) are exact as
    // gurobipy holds them.
    const bool whole_sides =
        (op == Op::Le || op == Op::Ge || op == Op::Eq) &&
        !(reads_float(left) || reads_float(right) || reads_big_whole(left) || reads_big_whole(right) ||
          reads_quotient(left) || reads_quotient(right) || reads_large_whole(left) || reads_large_whole(right) ||
          ((reads_whole_float(left) || reads_whole_float(right)) &&
           (reads_data_product(left) || reads_data_product(right) || reads_filtered_sum(left) ||
            reads_filtered_sum(right))));
    // marked once the program is known to need it (a comparison its bounds may decide)
    auto plain_row = [&](const std::string& lhs, const std::string& rhs) {
        if (bounding_row && (line_hook.is_none() || levels_)) bounding_at.push_back(line_count());
        line("model.addConstr(" + comparison_text(lhs, op, rhs) + ", name=" + name + ")");
    };
    const size_t conditions = conditions_written;
    if (whole_sides && !holds_condition(left) && !holds_condition(right)) {
        // No condition in them: written once, as they stand, gurobipy's own sums and comparisons.
        std::string lhs, rhs;
        {
            Exact as_written(*this, false);
            lhs = expr(left, scope);
            rhs = expr(right, scope);
        }
        if (conditions_written == conditions) {
            plain_row(lhs, rhs);
            return;
        }
    }
    Compared c = compare_sides(*this, left, op, right, scope);
    // A side that holds a condition's truth makes the comparison a logical one,
    // written as the check reads it (its whole form where it has one).
    if (whole_sides && conditions_written == conditions) {
        // A sum, and a whole number of the data past 2**26, is written exact (a _VL): on the right of a
        // variable, gurobipy's own comparison would take it as a term and refuse the row (on the left, the
        // _VL's own comparison holds).
        const std::string rhs = c.rhs.find("_vantel_sum(") == std::string::npos &&
                                        c.rhs.find("_vantel_q(") == std::string::npos
                                    ? c.rhs
                                    : "_vantel_lin(" + c.rhs + ")";
        plain_row(c.lhs, rhs);
        return;
    }
    if (!asserted && op != Op::Ne) {
        // Any other stated row, strict or holding a condition's truth, is written as solve's lowering
        // writes it (_vantel_row: its whole form over integer variables, scaled otherwise).
        uses_rows = true;
        writes_rows = true;
        defers = true;
        line("_vantel_row(" + c.lhs + ", " + str_repr(ast::text(op)) + ", " + c.rhs + ", " + name + ", " +
             active_line_text() + (bounding_row ? ", bounding=True" : "") + ")");
        return;
    }
    // '!=' and comparisons a logical constraint asserts: read as the logical
    // lowering reads them.
    uses_rows = true;
    defers = true;
    std::string var = op == Op::Ne ? aux_name("ne", scope) : std::string("None");
    line("_vantel_require(" + c.e() + c.args() + ", " + var + ", " + name + ", " + active_line_text() + ")");
}

// a || b holds: one at least; a && b fails: not all. Apart from assert_value, whose frame every level of a
// long run of '!' takes.
[[gnu::noinline]] void Gurobi::some_of(nb::handle n, Kind k, bool want, const std::string& name, const Scope& scope) {
    if (holds_as_written(*this, n, want, scope)) return;
    std::vector<nb::object> parts, rest;
    flatten(n, k, parts);
    // A part on data alone decides when the program runs: one that settles the statement leaves the
    // others unread (as solve's lowering, which writes and refuses none of them), and one that does
    // not drops out.
    std::string settles;
    for (auto& p : parts) {
        if (ast::kind(p) == Kind::BooleanLiteral) {
            if (truthy(node_req(p, "value")) == want) return;
            continue;
        }
        if (data_condition(p)) {
            settles += (settles.empty() ? "" : want ? " or " : " and ") + ("(" + index_condition(p, scope) + ")");
            continue;
        }
        rest.push_back(p);
    }
    std::optional<Indent> guarded;
    if (!settles.empty()) {
        line(want ? "if not (" + settles + "):" : "if " + settles + ":");
        guarded.emplace(*this);
    }
    if (rest.empty()) {
        infeasible(*this, name);
        return;
    }
    std::string sum;
    // At least one (want) or not all: each truth counts only one way.
    for (auto& p : rest) sum += (sum.empty() ? "" : " + ") + truth(p, scope, want ? kOnSide : kOffSide);
    line("model.addConstr(" + sum +
         (want ? std::string(" >= 1") : " <= " + int_text(static_cast<long long>(rest.size()) - 1)) +
         ", name=" + name + ")");
}

void Gurobi::assert_value(nb::handle node, bool want, const std::string& name, const Scope& scope) {
    NestingGuard depth("A condition");
    nb::object n = reduce_literal(node);
    Kind k = ast::kind(n);
    if (k == Kind::BooleanLiteral) {
        if (truthy(node_req(n, "value")) != want) infeasible(*this, name);
        return;
    }
    if (is_comparison(n)) {
        Op op = ast::op(n);
        comparison(node_req(n, "left"), want ? op : ast::negated(op), node_req(n, "right"), name, scope, true);
        return;
    }
    if (data_condition(n)) {
        line((want ? "if not " : "if ") + index_condition(n, scope) + ":");
        Indent in(*this);
        infeasible(*this, name);
        return;
    }
    if (is_bool_var(n)) {
        line("model.addConstr(" + expr(n, scope) + (want ? " == 1" : " == 0") + ", name=" + name + ")");
        return;
    }
    switch (k) {
        case Kind::Not: return assert_value(node_req(n, "value"), !want, name, scope);
        case Kind::Implies:
            if (want) return implication(node_req(n, "left"), node_req(n, "right"), name, scope);
            assert_value(node_req(n, "left"), true, name, scope);
            assert_value(node_req(n, "right"), false, name, scope);
            return;
        case Kind::And:
        case Kind::Or: {
            // a && b holds, a || b fails: each side alike.
            if ((k == Kind::And) == want) {
                assert_value(node_req(n, "left"), want, name, scope);
                assert_value(node_req(n, "right"), want, name, scope);
                return;
            }
            return some_of(n, k, want, name, scope);
        }
        case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::IndexedName: case Kind::NameReferenceIndex:
        case Kind::Binop: case Kind::Uminus: case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Paren:
        case Kind::BooleanLiteral: case Kind::Conditional: case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl:
        case Kind::FieldAccess: case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex:
        case Kind::StringLiteral: case Kind::RangeIndex: case Kind::Constraint: case Kind::ImplicationConstraint:
        case Kind::ForallConstraint: case Kind::RangeSpecifier: case Kind::NamedRange: case Kind::NamedSet:
        case Kind::NamedRangeDimension: case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData:
        case Kind::Dvar: case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType:
        case Kind::SetOfTuples: case Kind::SetOfTuplesExternal: case Kind::SetOfTuplesArrayExternal:
        case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray: case Kind::TupleArrayExternal:
        case Kind::SetDeclaration: case Kind::RangeDeclarationInline: case Kind::RangeDeclarationExternal:
        case Kind::ParameterInline: case Kind::ParameterInlineIndexed: case Kind::ParameterExternal:
        case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
        case Kind::AuxVar: case Kind::Count: break;
    }
    not_a_condition("A constraint needs a condition (a comparison, a boolean variable, &&, ||, !, =>)", n);
}

namespace {

// A boolean variable that a condition sets: b, !b, b == 1, b == 0, b >= 1,
// b <= 0 and the like; the variable's node and the value it takes.
std::optional<std::pair<nb::object, int>> bool_literal(Gurobi& g, nb::handle node) {
    nb::object n = reduce_literal(node);
    if (g.is_bool_var(n)) return std::make_pair(n, 1);
    if (ast::kind(n) == Kind::Not) {
        nb::object inner = reduce_literal(node_req(n, "value"));
        if (g.is_bool_var(inner)) return std::make_pair(inner, 0);
        return std::nullopt;
    }
    if (!is_comparison(n)) return std::nullopt;
    Op op = ast::op(n);
    nb::object L = unwrap_parens(node_req(n, "left")), R = unwrap_parens(node_req(n, "right"));
    for (int side = 0; side < 2; ++side) {
        nb::object v = side ? R : L;
        auto k = literal_value(side ? L : R);
        if (!g.is_bool_var(v) || !k) continue;
        int mask = truth_mask(side ? ast::mirrored(op) : op, *k);
        if (mask == 1 || mask == 2) return std::make_pair(v, mask == 2 ? 1 : 0);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

void Gurobi::implication(nb::handle antecedent, nb::handle consequent, const std::string& name, const Scope& scope) {
    NestingGuard depth("A condition");
    {
        Disjunction d;
        disjuncts(*this, antecedent, false, scope, d);
        disjuncts(*this, consequent, true, scope, d);
        if (d.holds) return;
    }
    nb::object a = push_not(antecedent), c = push_not(consequent);
    Kind ak = ast::kind(a), ck = ast::kind(c);
    if (ak == Kind::BooleanLiteral) {
        if (truthy(node_req(a, "value"))) assert_true(c, name, scope);
        return;
    }
    // A condition on data decides when the program runs.
    auto guarded = [&](const std::string& head, auto&& body) {
        line(head);
        size_t before = lines_written();
        {
            Indent in(*this);
            body();
        }
        if (lines_written() == before) {
            Indent in(*this);
            line("pass");
        }
    };
    if (data_condition(a)) {
        guarded("if " + index_condition(a, scope) + ":", [&] { assert_true(c, name, scope); });
        return;
    }
    if (ck == Kind::BooleanLiteral) {
        if (!truthy(node_req(c, "value"))) assert_false(a, name, scope);
        return;
    }
    if (data_condition(c)) {
        guarded("if not " + index_condition(c, scope) + ":", [&] { assert_false(a, name, scope); });
        return;
    }
    if (ck == Kind::And) {
        implication(a, node_req(c, "left"), name, scope);
        implication(a, node_req(c, "right"), name, scope);
        return;
    }
    if (ak == Kind::Or) {
        implication(node_req(a, "left"), c, name, scope);
        implication(node_req(a, "right"), c, name, scope);
        return;
    }
    if (ck == Kind::Implies) {
        nb::dict both = make_node(Kind::And);
        both["left"] = a;
        both["right"] = node_req(c, "left");
        implication(both, node_req(c, "right"), name, scope);
        return;
    }
    // Implications are written as indicator constraints: exact without any M.
    auto imply = [&](const std::string& t, nb::handle cmp, Op op, const std::string& var) {
        Compared cc = compare_sides(*this, node_req(cmp, "left"), op, node_req(cmp, "right"), scope);
        cc.diff = Interval::whole();
        uses_logic = true;
        line("_vantel_imply(" + t + ", " + cc.e() + cc.args() + ", " + var + ", " + name + ", " + active_line_text() + ")");
    };
    auto literal_text = [&](const std::pair<nb::object, int>& lit, int value) {
        std::string b = expr(lit.first, scope);
        return value ? b : "(1 - " + b + ")";
    };
    // A boolean variable switches a comparison: one indicator constraint.
    auto la = bool_literal(*this, a);
    if (la && is_comparison(c) && ast::op(c) != Op::Ne) {
        imply(literal_text(*la, la->second), c, ast::op(c), "None");
        return;
    }
    // A comparison that sets a boolean variable: its contrapositive.
    auto lc = bool_literal(*this, c);
    if (lc && is_comparison(a) && ast::op(a) != Op::Eq) {
        Op op = ast::op(a);
        if (op == Op::Lt || op == Op::Gt || op == Op::Ne) {
            // Only the negation is written, but the condition is a strict side of the model all the same.
            Compared cc = compare_sides(*this, node_req(a, "left"), op, node_req(a, "right"), scope);
            uses_logic = true;
            line("_vantel_held_apart(" + cc.e() + cc.args() + ", " + name + ", " + active_line_text() + ")");
        }
        imply(literal_text(*lc, 1 - lc->second), a, ast::negated(op), "None");
        return;
    }
    // The antecedent's truth need only be 1 where it holds.
    std::string t = truth(a, scope, kOffSide);
    if (is_comparison(c)) {
        nb::object L = node_req(c, "left"), R = node_req(c, "right");
        bool lcond = is_formula(L) || is_bool_var(L), rcond = is_formula(R) || is_bool_var(R);
        if (!(ast::op(c) == Op::Ne && lcond && rcond)) {
            imply(t, c, ast::op(c), aux_name("i", scope));
            return;
        }
    }
    line("model.addConstr(" + t + " <= " + truth(c, scope, kOnSide) + ", name=" + name + ")");
}

}  // namespace vantel::fellmark
