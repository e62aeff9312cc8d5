// Conditions decided by the program from its data: forall filters, and
// comparisons over data used as values. The text is a plain Python truth
// expression; a decision variable in it is refused.
#include <algorithm>
#include <unordered_set>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/setelems.hpp"
#include "support/walk.hpp"
#include "support/written.hpp"

namespace vantel::fellmark {

// Turns a condition over model data into Python text, choosing for each comparison whether its
// data are read as doubles or exactly. index_condition walks the tree and, at a comparison, asks
// computes about both sides and unheld_data about the stored numbers; if one says yes, the
// data-exact state stays on while both sides are written. computes rests on reading_of, which
// grades a subtree 0 for whole numbers and truths, 1 for a possibly fractional value taken as it
// stands, and 2 for a result that must be worked out exactly. That state is set through scoped
// guards, so operands have to be written while the guard lives.
int Gurobi::reading_of(nb::handle node, const Scope& scope) {
    NestingGuard depth("A condition");
    if (!PyDict_Check(node.ptr())) return PyFloat_Check(node.ptr()) ? 1 : 0;
    const Kind k = ast::kind(node);
    // Grades a name. The scope is asked before the declarations, so a loop variable hides a
    // declaration of the same name.
    auto declared = [&](nb::handle name) {
        if (PyUnicode_Check(name.ptr()) && scope.find(str_view(name))) {
            // a loop variable: over a range it is whole; over a set of floats, a number as written
            if (scope.integral(str_view(name))) return 0;
            const std::string* set = scope.set_of(str_view(name));
            if (!set) return 0;
            nb::object sd = find_decl(new_str(*set));
            // Without a declaration for the set, et stays a null object, which is why is_valid()
            // is tested before its type is looked at.
            nb::object et = sd.is_none() ? nb::object() : node_get(sd, "element_type");
            return et.is_valid() && PyUnicode_Check(et.ptr()) && str_view(et) == "float" ? 1 : 0;
        }
        nb::object d = find_decl(name);
        if (d.is_none()) return 0;  // an inner sum's own variable
        nb::object t = node_get(d, "param_type");
        // With no type text, a declared name is graded 1, the careful side: arithmetic over it
        // then becomes 2.
        if (!PyUnicode_Check(t.ptr())) return ast::is_declaration(ast::kind(d)) ? 1 : 0;
        const std::string_view type = str_view(t);
        // Any type other than int and boolean counts as possibly fractional.
        return type == "int" || type == "boolean" ? 0 : 1;
    };
    // The highest grade among the given children. A child may be a node or a list of nodes, and
    // one that is None adds nothing, so the result is 0 when there is nothing to read.
    auto widest = [&](std::initializer_list<const char*> keys) {
        int r = 0;
        for (const char* key : keys) {
            nb::object c = node_get(node, key);
            if (PyList_Check(c.ptr()))
                for (nb::handle e : nb::borrow<nb::list>(c)) r = std::max(r, reading_of(e, scope));
            else if (!c.is_none()) r = std::max(r, reading_of(c, scope));
        }
        return r;
    };
    switch (k) {
        case Kind::Number: {
            // A number that carries its exact text is graded 2 even when it stands alone, so a
            // comparison with it is read exactly.
            if (PyUnicode_Check(node_get(node, "exact").ptr())) return 2;
            return PyFloat_Check(node_get(node, "value").ptr()) ? 1 : 0;
        }
        case Kind::Name: return declared(node_get(node, "value"));
        case Kind::IndexedName: return declared(node_get(node, "name"));
        case Kind::Paren: return reading_of(node_req(node, "expression"), scope);
        case Kind::Uminus: return reading_of(node_req(node, "value"), scope);
        case Kind::Binop: {
            const Op op = ast::op(node);
            if (!is_arith(op)) return 0;  // a truth
            // A quotient of whole numbers need not be whole, as in 1 / 3, so the operands are not
            // even looked at.
            if (op == Op::Div) return 2;
            int r = 0;
            if (op == Op::Mul) {
                r = std::max(reading_of(node_req(node, "left"), scope), reading_of(node_req(node, "right"), scope));
            } else {
                // a written-out sum is a spine thousands of nodes deep: its operands are read in a loop
                AddChain chain = additive_chain(node);
                r = reading_of(chain.first, scope);
                for (auto& [operand, minus] : chain.rest) r = std::max(r, reading_of(operand, scope));
            }
            // Arithmetic over a fractional value can round, so grade 1 rises to 2 here, while
            // whole operands stay at 0. For 0.1 + 0.2 both operands are 1 and the result is 2; for
            // n + 1 with an int n it is 0.
            return r >= 1 ? 2 : 0;
        }
        // Adding up fractional terms rounds just as a written-out sum does. The loops and the
        // filter pick the terms but are not added, so they do not count.
        case Kind::Sum: return widest({"expression"}) >= 1 ? 2 : 0;
        // A conditional hands on one of its branches without computing, so the grade is not
        // raised; its test does not become part of the value. The same holds for the arguments of
        // a minimum or maximum below.
        case Kind::Conditional: return widest({"then", "else"});
        case Kind::Minl:
        case Kind::Maxl: return widest({"args"});
        case Kind::Not: case Kind::And: case Kind::Or: case Kind::Implies: case Kind::Constraint:
        case Kind::BooleanLiteral: case Kind::StringLiteral: case Kind::TupleLiteral:
            return 0;
        // These kinds leave the switch and get 1: no exact reading on their own account, but
        // arithmetic around them asks for one. The kinds are listed without a default, so a
        // compiler's switch warning can point out a new one.
        case Kind::Unknown: case Kind::NameReferenceIndex: case Kind::MinAgg: case Kind::MaxAgg:
        case Kind::FieldAccess: case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex:
        case Kind::RangeIndex: case Kind::ImplicationConstraint: case Kind::ForallConstraint:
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
    return 1;
}

// Grade 1 is not enough: a lone fractional value can be compared by its double, and the exact
// reading is needed once something is worked out.
bool Gurobi::computes(nb::handle node, const Scope& scope) { return reading_of(node, scope) == 2; }

// Whether some number in the data or in an inline parameter is not fully held by its double. The
// answer covers the whole model and is kept in unheld_data_ (negative: not yet known), so data and
// declarations must be complete before the first call.
bool Gurobi::unheld_data() {
    if (unheld_data_ >= 0) return unheld_data_ == 1;
    std::vector<nb::handle> todo;
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(data.ptr(), &at, &key, &value)) todo.push_back(value);
    nb::object decls = dict_get(ast, "declarations");
    if (PyList_Check(decls.ptr()))
        for (nb::handle d : nb::borrow<nb::list>(decls)) {
            const Kind k = PyDict_Check(d.ptr()) ? ast::kind(d) : Kind::Unknown;
            // Inline parameter values sit in the tree, not in the data dictionary, so they are
            // added to the same work list.
            if (k == Kind::ParameterInline || k == Kind::ParameterInlineIndexed) todo.push_back(node_get(d, "value"));
        }
    bool found = false;
    std::string text;
    std::unordered_set<PyObject*> seen;  // a container that holds itself is walked once
    // A work list in place of recursion, so deeply nested data cannot exhaust the stack. The walk
    // stops at the first number found.
    while (!todo.empty() && !found) {
        nb::handle v = todo.back();
        todo.pop_back();
        PyObject* o = v.ptr();
        // A plain float has no written text to differ from; a subclass of float passes this test
        // and is asked for its text below.
        if (PyFloat_CheckExact(o) || PyUnicode_Check(o)) continue;
        if ((PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) && !seen.insert(o).second) continue;
        if (PyFloat_Check(o)) {
            found = written_text(o, text);
        } else if (PyLong_Check(o)) {
            // Doubles hold every whole number up to 2^53 = 9007199254740992 in size, but
            // 9007199254740993 would round to its neighbour. The limit itself therefore passes,
            // and a value too large for long long is reported through overflow, not as an
            // exception.
            int overflow = 0;
            const long long w = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (w == -1 && PyErr_Occurred()) PyErr_Clear();
            found = overflow != 0 || w > (1LL << 53) || w < -(1LL << 53);
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
            PyObject** items = PySequence_Fast_ITEMS(o);
            for (Py_ssize_t i = 0; i < n; ++i) todo.push_back(items[i]);
        } else if (PyDict_Check(o)) {
            // PyDict_Next keeps its place in `at`, so it has to start from 0 again for this
            // dictionary. Values are followed, keys are not.
            at = 0;
            while (PyDict_Next(o, &at, &key, &value)) todo.push_back(value);
        }
    }
    unheld_data_ = found ? 1 : 0;
    return found;
}

namespace {

// A leaf of the data in a condition: read exactly where the condition computes.
std::string exact_leaf(Gurobi& g, const std::string& text) { return g.data_exact() ? "_vantel_x(" + text + ")" : text; }

}  // namespace

std::string Gurobi::index_condition(nb::handle node, const Scope& scope) {
    NestingGuard depth("A condition");
    // A condition reads the data exactly where it computes (0.07 * 100 <= 7 holds), as the lowering and the
    // parameters read it; a plain comparison of values reads their doubles, which order as their decimals.
    Exact plain(*this, false);
    if (!PyDict_Check(node.ptr())) return py_literal(node);
    Kind k = ast::kind(node);
    // Both sides keep the reading in force outside; a comparison inside either of them decides for
    // itself. The parentheses keep the tree's grouping whatever Python's precedence is.
    auto junction = [&](const char* word) {
        std::string l = index_condition(node_req(node, "left"), scope);
        std::string r = index_condition(node_req(node, "right"), scope);
        return "((" + l + ") " + word + " (" + r + "))";
    };
    switch (k) {
        case Kind::BooleanLiteral: return truthy(node_get(node, "value")) ? "True" : "False";
        case Kind::Number: {
            if (!data_exact()) return number_text(node_req(node, "value"));
            return expr(node, scope, true);
        }
        case Kind::StringLiteral: return py_literal(node_req(node, "value"));
        case Kind::Name:
        case Kind::IndexedName: {
            nb::object base = node_req(node, k == Kind::Name ? "value" : "name");
            // A loop variable is a data value even if a decision variable has the same name, so it
            // must not trigger the refusal below. An indexed name gets no such exemption.
            bool loop_var = k == Kind::Name && PyUnicode_Check(base.ptr()) && scope.find(str_view(base));
            Kind dk = ast::kind(find_decl(base));
            if (!loop_var && (dk == Kind::Dvar || dk == Kind::DvarIndexed))
                refuse("Index constraint may not reference decision variables.");
            std::string text;
            {
                // Index keys are written with the exact reading off, so they stay the plain values
                // used for lookup. The block ends before exact_leaf, which then sees the outer
                // state again and wraps the finished read as a whole, not its keys.
                DataExact keys(*this, false);
                text = k == Kind::Name ? resolve_name(base, scope, false) : indexed_name(node, scope, false);
            }
            return exact_leaf(*this, text);
        }
        case Kind::Paren: return "(" + index_condition(node_req(node, "expression"), scope) + ")";
        case Kind::Not: return "(not (" + index_condition(node_req(node, "value"), scope) + "))";
        case Kind::And: return junction("and");
        case Kind::Or: return junction("or");
        // Written as "not left, or right". When the left side is false, Python stops there and
        // never evaluates the right, so a data read guarded by the left side is not attempted.
        case Kind::Implies: {
            std::string l = index_condition(node_req(node, "left"), scope);
            std::string r = index_condition(node_req(node, "right"), scope);
            return "((not (" + l + ")) or (" + r + "))";
        }
        case Kind::Binop:
        case Kind::Constraint: {
            Op op = checked_op(node);
            nb::object left = node_req(node, "left"), right = node_req(node, "right");
            // The reading stays in force for everything nested in either side, so both are
            // compared in the same terms. For 0.1 + 0.2 == 0.3 the left side grades 2 and the 0.3
            // is read exactly too; in doubles the sum is 0.30000000000000004 and the test would
            // fail.
            if (ast::is_comparison(op)) {
                // Both sides of a comparison in one reading: exact where either computes.
                DataExact reading(*this, data_exact() || computes(left, scope) || computes(right, scope) ||
                                             unheld_data());
                std::string l = index_condition(left, scope);
                std::string r = index_condition(right, scope);
                return "(" + l + " " + ast::text(op) + " " + r + ")";
            }
            std::string l = index_condition(left, scope);
            std::string r = index_condition(right, scope);
            // Inside an exact reading a division goes through its own helper in place of Python's
            // "/". The other operators are written as they are, between operands already written
            // for that reading.
            if (op == Op::Div && data_exact()) return "_vantel_xdiv(" + l + ", " + r + ")";
            return "(" + l + " " + ast::text(op) + " " + r + ")";
        }
        case Kind::Sum: {
            // The term and the filter are written in p.inner, the scope in which the sum's own
            // loop variables are bound; the outer scope would not know them.
            SumParts p = sum_parts(node, scope);
            // A truth value counts its combinations; a number is added.
            std::string t = index_condition(p.term, p.inner);
            t = is_formula(p.term) ? "(1 if (" + t + ") else 0)" : "(" + t + ")";
            // The filter becomes the generator's "if". When it rejects every combination, Python's
            // sum gives 0.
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
    // The remaining kinds are left to the general expression writer, so the search for decision
    // variables has to come first. It covers the whole subtree, including names deep inside a
    // minimum or a conditional.
    if (depends_on_dvar(node)) refuse("Index constraint may not reference decision variables.");
    return expr(node, scope, true);
}

}  // namespace vantel::fellmark
