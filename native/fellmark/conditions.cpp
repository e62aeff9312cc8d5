// Conditions decided by the program from its data: forall filters, and
// comparisons over data used as values. The text is a plain Python truth
// expression; a decision variable in it is refused.
#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/setelems.hpp"

namespace vantel::fellmark {

std::string Gurobi::index_condition(nb::handle node, const Scope& scope) {
    NestingGuard depth("A condition");
    // A condition reads the data as Python does (its doubles), wherever it stands.
    Exact plain(*this, false);
    if (!PyDict_Check(node.ptr())) return py_literal(node);
    Kind k = ast::kind(node);
    auto junction = [&](const char* word) {
        std::string l = index_condition(node_req(node, "left"), scope);
        std::string r = index_condition(node_req(node, "right"), scope);
        return "((" + l + ") " + word + " (" + r + "))";
    };
    switch (k) {
        case Kind::BooleanLiteral: return truthy(node_get(node, "value")) ? "True" : "False";
        case Kind::Number: return number_text(node_req(node, "value"));
        case Kind::StringLiteral: return py_literal(node_req(node, "value"));
        case Kind::Name:
        case Kind::IndexedName: {
            nb::object base = node_req(node, k == Kind::Name ? "value" : "name");
            bool loop_var = k == Kind::Name && PyUnicode_Check(base.ptr()) && scope.find(str_view(base));
            Kind dk = ast::kind(find_decl(base));
            if (!loop_var && (dk == Kind::Dvar || dk == Kind::DvarIndexed))
                refuse("Index constraint may not reference decision variables.");
            return k == Kind::Name ? resolve_name(base, scope, false) : indexed_name(node, scope, false);
        }
        case Kind::Paren: return "(" + index_condition(node_req(node, "expression"), scope) + ")";
        case Kind::Not: return "(not (" + index_condition(node_req(node, "value"), scope) + "))";
        case Kind::And: return junction("and");
        case Kind::Or: return junction("or");
        case Kind::Implies: {
            std::string l = index_condition(node_req(node, "left"), scope);
            std::string r = index_condition(node_req(node, "right"), scope);
            return "((not (" + l + ")) or (" + r + "))";
        }
        case Kind::Binop:
        case Kind::Constraint: {
            Op op = checked_op(node);
            std::string l = index_condition(node_req(node, "left"), scope);
            std::string r = index_condition(node_req(node, "right"), scope);
            return "(" + l + " " + ast::text(op) + " " + r + ")";
        }
        case Kind::Sum: {
            SumParts p = sum_parts(node, scope);
            // A truth value counts its combinations; a number is added.
            std::string t = index_condition(p.term, p.inner);
            t = is_formula(p.term) ? "(1 if (" + t + ") else 0)" : "(" + t + ")";
            std::string guard = p.filter.is_none() ? std::string() : " if " + index_condition(p.filter, p.inner);
            return "sum(" + t + " " + p.clauses + guard + ")";
        }
        case Kind::Unknown: case Kind::NameReferenceIndex: case Kind::Uminus: case Kind::MinAgg: case Kind::MaxAgg:
        case Kind::Conditional: case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl: case Kind::FieldAccess:
        case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex: case Kind::RangeIndex:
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
    if (depends_on_dvar(node)) refuse("Index constraint may not reference decision variables.");
    return expr(node, scope, true);
}

}  // namespace vantel::fellmark
