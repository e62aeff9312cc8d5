// Expression text for the comment lines of the emitted program.
#include <vector>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/declarations.hpp"

namespace vantel::tarnwick {

namespace {


// Writes a field by position when the base's tuple type is known. With the fields name and cost,
// the field cost of base t gives t[1]. A base without a sem_type, a type not in tuple_types, or a
// field the type does not list gives t['cost'] instead. base is text already rendered by the
// caller; the node is read here only for its type.
std::string field_text(Generator& g, nb::handle e, const std::string& base) {
    nb::object field = ast::require(e, "field");
    nb::object b = ast::field(e, "base");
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

namespace {

using ast::Kind;

// The items of a list field joined by ", ", each through `text`.
template <class Text>
std::string joined(nb::handle items, const Text& text) {
    std::string out;
    bool first = true;
    // A value that is not a list is written as nothing, so a min node whose args are no list comes
    // out as min() without an error.
    if (PyList_Check(items.ptr()))
        for (nb::handle it : items) {
            out += (first ? "" : ", ") + text(it);
            first = false;
        }
    return out;
}

// A left-deep chain of binops (a written-out sum) in a loop, its text built
// in one pass: each operand through `text`.
template <class Get, class Text>
std::string binop_chain(nb::handle e, const Get& get, const Text& text) {
    // The left operands are followed down and kept outermost first. Each operator closes one
    // parenthesis, so as many are opened up front. For a + b - c the spine holds the minus, then
    // the plus; the text starts with ((a, and the walk back adds " + b)" and " - c)", which gives
    // ((a + b) - c).
    std::vector<nb::object> spine;
    nb::object cur = nb::borrow(e);
    // The loop does not pass through the renderers' own nesting guard, so the chain is checked
    // here, one step for each binop. A right operand that is itself a binop still recurses through
    // text.
    ChainGuard chain("An expression");
    while (ast::kind(cur) == Kind::Binop) {
        chain.step(cur);
        spine.push_back(cur);
        cur = get(cur, "left");
    }
    std::string out(spine.size(), '(');
    out += text(cur);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it)
        out += " " + py_str(get(*it, "op")) + " " + text(get(*it, "right")) + ")";
    return out;
}

// The forms both renderers write alike, each operand's text through `sub`.
template <class Sub>
std::string shared_form(Kind k, const Sub& sub) {
    // Meant for Uminus, Paren and Conditional. A kind that breaks out of the switch is written as
    // a conditional, so another kind needs its own case before a renderer may pass it here.
    switch (k) {
        case Kind::Uminus: return "-(" + sub("value") + ")";
        case Kind::Paren: return "(" + sub("expression") + ")";
        // The kinds are spelled out without a default, so a compiler that warns about unhandled
        // enum values points here when one is added.
        case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::IndexedName: case Kind::NameReferenceIndex:
        case Kind::Binop: case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Not: case Kind::And:
        case Kind::Or: case Kind::Implies: case Kind::BooleanLiteral: case Kind::Conditional: case Kind::TupleLiteral:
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
    // a conditional
    std::string c = sub("condition"), t = sub("then"), f = sub("else");  // in this order
    // Python puts the then part first, but the condition was rendered before it, so when several
    // parts are bad the condition's error is the one raised.
    return "(" + t + " if (" + c + ") else " + f + ")";
}

}  // namespace

// The lenient renderer of the two: fields are read with ast::field, a child that is no dict is
// written with its str, and a kind without a form gives an empty text. python_expr_text reads most
// fields with ast::require and falls back to log_text. What they share sits in binop_chain,
// shared_form and field_text, so a change there alters both.
std::string traverse_expression(Generator& g, nb::handle e) {
    vantel::check_dict(e, "expr");
    // Held until the return, so one guard stands for each level of the recursion through text and
    // R.
    NestingGuard depth("An expression");
    auto text = [&](nb::handle c) { return PyDict_Check(c.ptr()) ? traverse_expression(g, c) : py_str(c); };
    auto R = [&](const char* key) { return text(ast::field(e, key)); };
    Kind k = ast::kind(e);
    switch (k) {
        case Kind::Number: return py_str(ast::field(e, "value"));
        case Kind::Name: {
            nb::object v = ast::field(e, "value");
            // A name whose value is None leaves no text here, while python_expr_text writes None
            // for it.
            return v.is_none() ? std::string() : py_str(v);
        }
        case Kind::Binop: return binop_chain(e, ast::field, text);
        case Kind::Uminus:
        case Kind::Paren:
        case Kind::Conditional: return shared_form(k, R);
        case Kind::IndexedName:
            // The dimensions go straight to traverse_expression and so through its dict check;
            // text would have written an item that is no dict with its str.
            return py_str(ast::field(e, "name")) + "[" +
                   joined(ast::field(e, "dimensions"), [&](nb::handle it) { return traverse_expression(g, it); }) + "]";
        case Kind::TupleLiteral:
            return "(" + joined(ast::field(e, "elements"), [&](nb::handle it) { return traverse_expression(g, it); }) +
                   ")";
        case Kind::Minl:
        case Kind::Maxl:
            return (k == Kind::Minl ? "min(" : "max(") +
                   joined(ast::field(e, "args"), [&](nb::handle it) { return traverse_expression(g, it); }) + ")";
        case Kind::FieldAccess: return field_text(g, e, R("base"));
        case Kind::NameReferenceIndex:
        case Kind::NumberLiteralIndex:
            // An index node may carry either key. value wins when both are there, and a node with
            // neither is written whole.
            if (dict_has(e, kstr("value"))) return py_str(ast::field(e, "value"));
            if (dict_has(e, kstr("name"))) return py_str(ast::field(e, "name"));
            return log_text(e);
        case Kind::StringLiteral: return py_repr(ast::field(e, "value"));
        case Kind::Unknown: case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Not: case Kind::And:
        case Kind::Or: case Kind::Implies: case Kind::BooleanLiteral: case Kind::FieldAccessIndex: case Kind::Funcall:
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
    // Kinds without a form, such as a sum or a logical node, give an empty text and no error: x
    // plus a sum is written as (x + ).
    return std::string();
}

// env is None or a dict, and it replaces only the names of NameReferenceIndex nodes. With i bound
// to the text '3', an index i of that kind turns x[i] into x[3], while a Name node i is still
// written as i.
std::string python_expr_text(Generator& g, nb::handle e, nb::handle env) {
    vantel::check_dict(e, "expr");
    if (!env.is_none()) vantel::check_dict(env, "env");
    NestingGuard depth("An expression");
    auto text = [&](nb::handle c) { return python_expr_text(g, c, env); };
    auto R = [&](const char* key) { return text(ast::require(e, key)); };
    // Names have to be texts or None. A replacement from env that is the int 3, say, raises a
    // TypeError instead of being formatted.
    auto need_str = [](nb::handle v) {
        if (!v.is_none() && !PyUnicode_Check(v.ptr()))
            throw nb::type_error(("Expected str, got " + std::string(Py_TYPE(v.ptr())->tp_name)).c_str());
        return v.is_none() ? std::string("None") : std::string(str_view(v));
    };
    Kind k = ast::kind(e);
    switch (k) {
        case Kind::Number: return py_str(ast::require(e, "value"));
        case Kind::Name: return need_str(ast::require(e, "value"));
        case Kind::Binop: return binop_chain(e, ast::require, text);
        case Kind::Uminus:
        case Kind::Paren:
        case Kind::Conditional: return shared_form(k, R);
        case Kind::IndexedName: {
            std::string name = py_str(ast::require(e, "name"));
            nb::object dims = ast::require(e, "dimensions");
            std::string out;
            bool first = true;
            // Looped here and not through joined, which would write nothing for dimensions that
            // are no list. Here other iterables are written too, and a value that cannot be
            // iterated raises.
            for (nb::handle it : dims) {
                out += (first ? "" : ", ") + text(it);
                first = false;
            }
            return name + "[" + out + "]";
        }
        case Kind::FieldAccess: return field_text(g, e, R("base"));
        case Kind::BooleanLiteral: return truthy(ast::field(e, "value")) ? "True" : "False";
        case Kind::Minl:
        case Kind::Maxl: return (k == Kind::Minl ? "min(" : "max(") + joined(ast::field(e, "args"), text) + ")";
        case Kind::NameReferenceIndex: {
            nb::object n = ast::require(e, "name");
            // A binding in env wins; a name without one is written as it stands.
            nb::object v = (!env.is_none() && dict_has(env, n)) ? dict_get(env, n) : n;
            return need_str(v);
        }
        case Kind::NumberLiteralIndex: return py_str(ast::require(e, "value"));
        case Kind::StringLiteral: return py_repr(ast::require(e, "value"));
        // A node without a form of its own (a nested sum) is written as its
        // dict: through log_text, which CPython's repr cannot take down on a
        // small thread stack when the node is deep.
        case Kind::Unknown: case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Not: case Kind::And:
        case Kind::Or: case Kind::Implies: case Kind::TupleLiteral: case Kind::FieldAccessIndex: case Kind::Funcall:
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
    return log_text(e);
}

}  // namespace vantel::tarnwick
