// Linear forms of expressions, the objective vector and the constraint
// dispatcher: every linear comparison becomes one sparse row; logical forms
// go to the logical lowering (logic.hpp).
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "support/work.hpp"
#include "support/ast.hpp"
#include "support/walk.hpp"
#include "support/errors.hpp"
#include "support/reading.hpp"
#include "support/tolerances.hpp"
#include "tarnwick/exact.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/walk.hpp"
#include "tarnwick/solve/check_record.hpp"
#include "tarnwick/solve/objective.hpp"
#include "tarnwick/program/build.hpp"
#include "tarnwick/declarations.hpp"
#include "tarnwick/logic/logic.hpp"
#include "tarnwick/templates/template.hpp"
#include "tarnwick/logic/truths.hpp"

namespace vantel::tarnwick {

namespace {


// Walks the arithmetic of e (binary operators, unary minus, parentheses,
// sums), left operand before right; left spines are followed in a loop, so a
// written-out sum of thousands of terms never recurses that deep. `leaf`
// gives the phrase for a node that is not arithmetic (empty: nothing there).
template <class Leaf>
std::string arithmetic_walk(nb::handle e, bool in_sum, const Leaf& leaf) {
    // NestingGuard stands over the recursion into right operands, ChainGuard over the loop down
    // the left spine, which adds no recursion of its own.
    NestingGuard depth("An expression");
    // Right operands wait here with the in_sum flag they were met under, because a Sum further
    // down the left spine must not mark them. In sum(i) a[i] + b, the operand b keeps false while
    // a[i] is visited with true.
    std::vector<std::pair<nb::object, bool>> rights;
    nb::object cur = nb::borrow(e);
    std::string found;
    ChainGuard chain("An expression");
    while (true) {
        chain.step(cur);
        ast::Kind k = ast::kind(cur);
        if (k == ast::Kind::Binop && !ast::is_comparison(ast::op(cur))) {
            rights.emplace_back(ast::field(cur, "right"), in_sum);
            cur = ast::field(cur, "left");
        } else if (k == ast::Kind::Uminus) {
            cur = ast::field(cur, "value");
        } else if (k == ast::Kind::Paren) {
            cur = ast::field(cur, "expression");
        } else if (k == ast::Kind::Sum) {
            cur = ast::field(cur, "expression");
            in_sum = true;
        } else {
            // A comparison ends up here too, as only binary operators that are not comparisons are
            // followed. What lies inside such a node is left to the leaf.
            found = leaf(cur, k, in_sum);
            break;
        }
    }
    // The operand pushed last stands next to the leftmost leaf, so going backwards gives source
    // order: in a + b + c the leaf a is seen first, then b, then c. The first phrase found ends
    // the search.
    for (auto it = rights.rbegin(); found.empty() && it != rights.rend(); ++it)
        found = arithmetic_walk(it->first, it->second, leaf);
    return found;
}

// Names the first logical form in the arithmetic of e, or gives an empty string. With
// `comparisons` false a bare comparison passes as if it were a number, while connectives and
// negations are still named.
std::string logical_walk(nb::handle e, bool comparisons, bool in_sum) {
    return arithmetic_walk(e, in_sum, [comparisons](nb::handle, ast::Kind k, bool sum) -> std::string {
        switch (k) {
            case ast::Kind::And:
            case ast::Kind::Or: return "a conjunction or disjunction ('&&', '||')";
            case ast::Kind::Not: return "a negation ('!')";
            case ast::Kind::Implies: return "an implication ('=>')";
            case ast::Kind::Constraint: return "a comparison used as a truth value";
            // Arithmetic operators are followed by the walk itself, so a Binop that arrives here
            // is a comparison.
            case ast::Kind::Binop:
                if (comparisons) return sum ? "counting (a sum of comparisons)" : "a comparison used as a value";
                return {};
            // The remaining kinds are spelled out without a default, so a compiler that warns
            // about incomplete switches points here when a kind is added. The other switches over
            // ast::Kind in this file are written the same way.
            case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Name: case ast::Kind::IndexedName:
            case ast::Kind::NameReferenceIndex: case ast::Kind::Uminus: case ast::Kind::Sum: case ast::Kind::MinAgg:
            case ast::Kind::MaxAgg: case ast::Kind::Paren: case ast::Kind::BooleanLiteral:
            case ast::Kind::Conditional: case ast::Kind::TupleLiteral: case ast::Kind::Minl: case ast::Kind::Maxl:
            case ast::Kind::FieldAccess: case ast::Kind::FieldAccessIndex: case ast::Kind::Funcall:
            case ast::Kind::NumberLiteralIndex: case ast::Kind::StringLiteral: case ast::Kind::RangeIndex:
            case ast::Kind::ImplicationConstraint: case ast::Kind::ForallConstraint: case ast::Kind::RangeSpecifier:
            case ast::Kind::NamedRange: case ast::Kind::NamedSet: case ast::Kind::NamedRangeDimension:
            case ast::Kind::NamedSetDimension: case ast::Kind::IndexedSet: case ast::Kind::RangeData:
            case ast::Kind::Dvar: case ast::Kind::DvarIndexed: case ast::Kind::Dexpr: case ast::Kind::DexprIndexed:
            case ast::Kind::TupleType: case ast::Kind::SetOfTuples: case ast::Kind::SetOfTuplesExternal:
            case ast::Kind::SetOfTuplesArrayExternal: case ast::Kind::TypedSet: case ast::Kind::TypedSetExternal:
            case ast::Kind::TupleArray: case ast::Kind::TupleArrayExternal: case ast::Kind::SetDeclaration:
            case ast::Kind::RangeDeclarationInline: case ast::Kind::RangeDeclarationExternal:
            case ast::Kind::ParameterInline: case ast::Kind::ParameterInlineIndexed:
            case ast::Kind::ParameterExternal: case ast::Kind::ParameterExternalIndexed:
            case ast::Kind::ParameterExternalExplicit: case ast::Kind::ParameterExternalExplicitIndexed:
            case ast::Kind::Minimize: case ast::Kind::Maximize: case ast::Kind::Set: case ast::Kind::AuxVar:
            case ast::Kind::Count: break;
        }
        return {};
    });
}

// The base name of a name or indexed_name node that names a declared
// parameter without any data (no data entry, no inline value).
nb::object unbound_param_name(Generator& g, nb::handle node) {
    // Gives an invalid object for whatever is not a parameter lacking data, so callers test
    // is_valid() on the result and need no second lookup of the name.
    ast::Kind k = ast::kind(node);
    nb::object base;
    if (k == ast::Kind::Name) base = ast::field(node, "value");
    else if (k == ast::Kind::IndexedName) base = ast::field(node, "name");
    else return nb::object();
    if (base.is_none()) return nb::object();
    nb::object decl = g.find_decl(base);
    if (decl.is_none()) return nb::object();
    ast::Kind dk = ast::kind(decl);
    if (!ast::is_parameter_declaration(dk)) return nb::object();
    // An inline parameter that has a value needs no data entry. One whose value is None goes on to
    // the data lookup like an external one.
    if ((dk == ast::Kind::ParameterInline || dk == ast::Kind::ParameterInlineIndexed) &&
        !ast::field(decl, "value").is_none())
        return nb::object();
    nb::object d = g.data();
    // Data may be keyed by the name or by its mapped key, so both have to be absent before the
    // parameter counts as unbound. An entry holding None reads as absent.
    if (!dict_get(d, base).is_none() || !dict_get(d, g.map_key(base)).is_none()) return nb::object();
    return base;
}

}  // namespace

// A missing entry of a parameter reads as 0 in a constraint; a parameter
// with no data at all is an error wherever it appears (unless a resolver put
// in place of the lookup chain answers for it).
void check_params_have_data(Generator& g, nb::handle node) {
    if (g.replaced_resolver().is_valid()) return;
    // Returning false from the visitor keeps the walk going, so names at any depth of the node are
    // looked at, not just its top.
    vantel::walk_nodes(node, [&](nb::handle n) {
        nb::object base = unbound_param_name(g, n);
        if (base.is_valid()) g.raise_no_data(base, g.find_decl(base), "parameter");
        return false;
    });
}

// True as soon as one name in the node is declared as a decision variable or a decision
// expression. A decision expression counts by its declaration alone, without a look at what it is
// made of.
bool mentions_dvar(Generator& g, nb::handle node) {
    return vantel::walk_nodes(node, [&](nb::handle n) {
        ast::Kind k = ast::kind(n);
        nb::object name = k == ast::Kind::Name          ? ast::field(n, "value")
                          : k == ast::Kind::IndexedName ? ast::field(n, "name")
                                                        : nb::object();
        // Only a node whose name is a Python string can be looked up among the declarations; other
        // nodes are passed over and the walk continues below them.
        if (!name.is_valid() || !PyUnicode_Check(name.ptr())) return false;
        switch (ast::kind(g.find_decl(name))) {
            case ast::Kind::Dvar:
            case ast::Kind::DvarIndexed:
            case ast::Kind::Dexpr:
            case ast::Kind::DexprIndexed: return true;
            case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Name: case ast::Kind::IndexedName:
            case ast::Kind::NameReferenceIndex: case ast::Kind::Binop: case ast::Kind::Uminus: case ast::Kind::Sum:
            case ast::Kind::MinAgg: case ast::Kind::MaxAgg: case ast::Kind::Paren: case ast::Kind::Not:
            case ast::Kind::And: case ast::Kind::Or: case ast::Kind::Implies: case ast::Kind::BooleanLiteral:
            case ast::Kind::Conditional: case ast::Kind::TupleLiteral: case ast::Kind::Minl: case ast::Kind::Maxl:
            case ast::Kind::FieldAccess: case ast::Kind::FieldAccessIndex: case ast::Kind::Funcall:
            case ast::Kind::NumberLiteralIndex: case ast::Kind::StringLiteral: case ast::Kind::RangeIndex:
            case ast::Kind::Constraint: case ast::Kind::ImplicationConstraint: case ast::Kind::ForallConstraint:
            case ast::Kind::RangeSpecifier: case ast::Kind::NamedRange: case ast::Kind::NamedSet:
            case ast::Kind::NamedRangeDimension: case ast::Kind::NamedSetDimension: case ast::Kind::IndexedSet:
            case ast::Kind::RangeData: case ast::Kind::TupleType: case ast::Kind::SetOfTuples:
            case ast::Kind::SetOfTuplesExternal: case ast::Kind::SetOfTuplesArrayExternal: case ast::Kind::TypedSet:
            case ast::Kind::TypedSetExternal: case ast::Kind::TupleArray: case ast::Kind::TupleArrayExternal:
            case ast::Kind::SetDeclaration: case ast::Kind::RangeDeclarationInline:
            case ast::Kind::RangeDeclarationExternal: case ast::Kind::ParameterInline:
            case ast::Kind::ParameterInlineIndexed: case ast::Kind::ParameterExternal:
            case ast::Kind::ParameterExternalIndexed: case ast::Kind::ParameterExternalExplicit:
            case ast::Kind::ParameterExternalExplicitIndexed: case ast::Kind::Minimize: case ast::Kind::Maximize:
            case ast::Kind::Set: case ast::Kind::AuxVar: case ast::Kind::Count: break;
        }
        return false;
    });
}

namespace {

// Truth values of decision variables in the arithmetic of a side: refused
// before evaluating, since a comparison would otherwise be read as a number.
std::string atom_walk(Generator& g, nb::handle e, bool in_sum = false) {
    // Follows the same path as logical_walk but lets forms over data alone through: (n > 3) with n
    // a parameter can be evaluated to a number, while (x > 3) with x a decision variable is named
    // and refused by the caller.
    return arithmetic_walk(e, in_sum, [&g](nb::handle node, ast::Kind k, bool sum) -> std::string {
        switch (k) {
            // A node of this kind is named without asking whether it mentions a decision variable,
            // unlike the connectives and comparisons below.
            case ast::Kind::Constraint: return "a comparison used as a truth value";
            case ast::Kind::And:
            case ast::Kind::Or:
            case ast::Kind::Not:
            // logical_walk starts at the connective itself, so its leaf answers at once with the
            // phrase for this node. The phrases are thus kept in one place.
            case ast::Kind::Implies: return mentions_dvar(g, node) ? logical_walk(node, true, sum) : std::string();
            case ast::Kind::Binop:  // a comparison
                if (!mentions_dvar(g, node)) return {};
                return sum ? "counting (a sum of comparisons)" : "a comparison used as a value";
            case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Name: case ast::Kind::IndexedName:
            case ast::Kind::NameReferenceIndex: case ast::Kind::Uminus: case ast::Kind::Sum: case ast::Kind::MinAgg:
            case ast::Kind::MaxAgg: case ast::Kind::Paren: case ast::Kind::BooleanLiteral:
            case ast::Kind::Conditional: case ast::Kind::TupleLiteral: case ast::Kind::Minl: case ast::Kind::Maxl:
            case ast::Kind::FieldAccess: case ast::Kind::FieldAccessIndex: case ast::Kind::Funcall:
            case ast::Kind::NumberLiteralIndex: case ast::Kind::StringLiteral: case ast::Kind::RangeIndex:
            case ast::Kind::ImplicationConstraint: case ast::Kind::ForallConstraint: case ast::Kind::RangeSpecifier:
            case ast::Kind::NamedRange: case ast::Kind::NamedSet: case ast::Kind::NamedRangeDimension:
            case ast::Kind::NamedSetDimension: case ast::Kind::IndexedSet: case ast::Kind::RangeData:
            case ast::Kind::Dvar: case ast::Kind::DvarIndexed: case ast::Kind::Dexpr: case ast::Kind::DexprIndexed:
            case ast::Kind::TupleType: case ast::Kind::SetOfTuples: case ast::Kind::SetOfTuplesExternal:
            case ast::Kind::SetOfTuplesArrayExternal: case ast::Kind::TypedSet: case ast::Kind::TypedSetExternal:
            case ast::Kind::TupleArray: case ast::Kind::TupleArrayExternal: case ast::Kind::SetDeclaration:
            case ast::Kind::RangeDeclarationInline: case ast::Kind::RangeDeclarationExternal:
            case ast::Kind::ParameterInline: case ast::Kind::ParameterInlineIndexed:
            case ast::Kind::ParameterExternal: case ast::Kind::ParameterExternalIndexed:
            case ast::Kind::ParameterExternalExplicit: case ast::Kind::ParameterExternalExplicitIndexed:
            case ast::Kind::Minimize: case ast::Kind::Maximize: case ast::Kind::Set: case ast::Kind::AuxVar:
            case ast::Kind::Count: break;
        }
        return {};
    });
}

// Outside a build there are no rows for the truth columns a logical form needs.
[[noreturn]] void refuse_logical(const std::string& form, const std::string& where, const std::string& detail = {}) {
    // `detail` is the message of the evaluation error that led here and goes in brackets at the
    // end. Without one the sentence just closes with its full stop.
    raise_semantic("Logical form outside a build: " + form + " in " + where +
                   " becomes rows only while the objective and the constraints are built (build_problem)" +
                   (detail.empty() ? std::string(".") : " (" + detail + ")."));
}

// The message of a caught Python error, taken from its value; an error that carries no value gives
// an empty text, which refuse_logical then leaves out.
std::string error_text(nb::python_error& e) {
    nb::handle v = e.value();
    return v.is_valid() ? py_str(v) : std::string();
}

// Reads an attribute with a fallback. Only AttributeError counts as absence; another error, for
// instance one raised inside a property, is passed on so that it is not mistaken for a missing
// attribute.
nb::object py_attr_or(nb::handle self, const char* name, nb::handle dflt) {
    PyObject* v = PyObject_GetAttrString(self.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(dflt);
    }
    // PyObject_GetAttrString returns a new reference, so it is stolen here, while the default
    // above is borrowed and gets a count of its own.
    return nb::steal(v);
}

// Puts an attribute back when the scope ends, also while an exception leaves it.
struct RestoreAttr {
    // obj and name are held without ownership, so the object and the string must outlive this
    // scope. The value to put back holds its own reference.
    PyObject* obj;
    const char* name;
    nb::object value;
    ~RestoreAttr() {
        PyObject *t, *v, *tb;
        // A Python error may be set while the scope unwinds. It is taken aside so that the
        // attribute call runs without one pending and is put back afterwards; a failure of the
        // call itself is dropped, since a destructor must not throw.
        PyErr_Fetch(&t, &v, &tb);
        if (PyObject_SetAttrString(obj, name, value.ptr()) < 0) PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
};

}  // namespace

// The search starts outside a sum, so a comparison at the top is named as a value and only one
// below a Sum node as counting.
std::string logical_form(nb::handle expr, bool comparisons) { return logical_walk(expr, comparisons, false); }

namespace {

// A new lowering starts: the truth columns the caches name belong to the last one.
void forget_truths(Generator& g) {
    // The dicts are emptied in place instead of being replaced, so a holder of the same dict sees
    // it empty too. An attribute that is missing or is not a dict is skipped.
    for (const char* name : {"_comparison_truth_cache", "_bool_subtree_cache"}) {
        nb::object d = g.attr_or_none(name);
        if (d.is_valid() && PyDict_Check(d.ptr())) PyDict_Clear(d.ptr());
    }
}

}  // namespace

// Turns a strict side into one that a non-strict row can hold: `up` moves it to rhs + kMargin, as
// x > rhs needs, otherwise it moves to rhs - kMargin, as x < rhs needs.
double strict_adjusted(double rhs, bool up) {
    // On a large side the margin disappears in rounding. Near 1e20 neighbouring doubles are 16384
    // apart, so adding a small margin would leave the side unchanged and the strict comparison
    // would silently become a non-strict one.
    if (!vantel::reading::margin_holds(rhs, vantel::reading::kMargin))
        raise_semantic("A strict comparison " + vantel::reading::margin_lost(rhs));
    return up ? rhs + vantel::reading::kMargin : rhs - vantel::reading::kMargin;
}

// Sorts a row by column, adds up entries that share a column and drops zero terms, all in place:
// (3, 2.0), (1, 1.0), (3, -2.0) becomes (1, 1.0). Returns -1, or the first column whose sum is not
// finite. In that case es is half merged and not cut to size, so the caller must give the row up.
// bad_value may be null.
int64_t merge_row(std::vector<RowEntry>& es, std::vector<vantel::rat::Rat>& q, double* bad_value) {
    // The rationals count only when there is one for each entry. With any other size the doubles
    // decide alone and q is left as it was.
    const bool with_q = q.size() == es.size() && !es.empty();
    auto by_col = [](const RowEntry& a, const RowEntry& b) { return a.col < b.col; };
    // Rows mostly come in column order; sorting would still allocate a buffer.
    if (!std::is_sorted(es.begin(), es.end(), by_col)) {
        if (with_q) {
            // An index is sorted so that entries and rationals move together. The sort is stable,
            // so duplicates of a column are added in the order they were written, which fixes how
            // their double sum rounds.
            std::vector<size_t> order(es.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return es[a].col < es[b].col; });
            std::vector<RowEntry> e2;
            std::vector<vantel::rat::Rat> q2;
            e2.reserve(es.size());
            q2.reserve(es.size());
            for (size_t i : order) {
                e2.push_back(es[i]);
                q2.push_back(q[i]);
            }
            es.swap(e2);
            q.swap(q2);
        } else {
            std::stable_sort(es.begin(), es.end(), by_col);
        }
    }
    // `out` stays behind the read position, as each group has moved i on by at least one before it
    // is written. Merged entries therefore overwrite only entries already read.
    size_t out = 0;
    for (size_t i = 0; i < es.size();) {
        RowEntry acc = es[i];
        vantel::rat::Rat qa = with_q ? q[i] : vantel::rat::Rat::none();
        ++i;
        while (i < es.size() && es[i].col == acc.col) {
            acc.coef.value += es[i].coef.value;
            if (with_q) qa = vantel::rat::add(qa, q[i]);
            ++i;
        }
        // Tested on the sum and before the zero test, since finite entries can overflow together:
        // 1e308 + 1e308 is infinite. Columns ascend here, so the one reported is the lowest such
        // column.
        if (!std::isfinite(acc.coef.value)) {
            if (bad_value) *bad_value = acc.coef.value;
            return acc.col;
        }
        // An exact zero is no term (0.1*x + 0.2*x - 0.3*x), whatever its doubles left.
        const bool zero = qa.ok() ? qa.p == 0 : std::fabs(acc.coef.value) <= vantel::SparseRows::kDropTol;
        // With a rational, only an exact zero is dropped and a tiny true coefficient stays.
        // Without one, a sum within kDropTol of zero is taken as zero.
        if (!zero) {
            es[out] = acc;
            if (with_q) q[out] = qa;
            ++out;
        }
    }
    // Both vectors are cut to the same length, so q still runs parallel to es for
    // append_comparison, which compares the two sizes.
    es.resize(out);
    if (with_q) q.resize(out);
    return -1;
}

// The form for doubles alone: the empty vector makes with_q false, so zero terms are judged by
// kDropTol.
int64_t merge_row(std::vector<RowEntry>& es, double* bad_value) {
    std::vector<vantel::rat::Rat> none;
    return merge_row(es, none, bad_value);
}

namespace {

// Whether a column is handed to the solvers shifted to start at zero (scipy_run._shift).
bool shifted_col(Generator& g, int64_t col) {
    // The buffers are kept per thread because this is asked entry by entry while a row is written;
    // after the first calls they need no new allocation.
    thread_local std::vector<double> lo, hi;
    thread_local std::vector<uint8_t> integral;
    lo.clear(), hi.clear(), integral.clear();  // column_box appends
    g.column_box(static_cast<size_t>(col), static_cast<size_t>(col) + 1, lo, hi, integral);
    // A column for which column_box gave no bounds counts as not shifted, which also keeps lo[0]
    // from being read on an empty vector.
    return !lo.empty() && vantel::tol::shifted_column(lo[0], hi[0], integral[0] != 0);
}

}  // namespace

// The plain rows' shortcut of the reading (whole coefficients below 10 in size, one on a continuous column,
// a whole constant a double holds: the row as it stands) taken from the row's own entries, where the reading
// would take it; false for any other row.
static bool plain_entries(Generator& g, BuildState& st, const std::vector<RowEntry>& es,
                          const std::vector<vantel::rat::Rat>& q, const vantel::rat::Rat& cq, ast::Op op) {
    using ast::Op;
    // Returns true once the row has been appended. All tests come before the first write to st, so
    // after false the general path starts from unchanged stores.
    if (!ast::is_comparison(op) || op == Op::Ne) return false;
    // Needs one rational per entry and a constant with denominator 1. A constant such as 1/2
    // leaves the row to the general reading.
    if (!vantel::reading::shortcuts() || q.size() != es.size() || !cq.ok() || cq.q != 1 ||
        !vantel::rat::held_whole(cq.p))
        return false;
    // Looks for a nonzero coefficient on a column that is not integral. A row over integral
    // columns alone is not taken here, however plain its numbers are.
    bool continuous = false;
    for (size_t i = 0; i < es.size(); ++i) {
        const vantel::rat::Rat& r = q[i];
        if (!r.ok() || r.q != 1 || r.p >= 10 || r.p <= -10) return false;
        if (r.p != 0 && !continuous && !g.integral(es[i].col)) continuous = true;
    }
    if (!continuous) return false;
    // Rows are stored as "<=", so ">=" and ">" flip every sign: 2*x - 3 >= 0 gives the entry -2, c
    // = 3 and the side -3, that is -2*x <= -3.
    const bool negate = op == Op::Ge || op == Op::Gt;
    const double c0 = static_cast<double>(cq.p);
    double c = negate ? -c0 : c0;
    if (op == Op::Lt || op == Op::Gt) {
        // A side no margin holds apart: the general path decides it (its box, or its refusal).
        if (!vantel::reading::margin_holds(c, vantel::reading::kMargin)) return false;
        // The row reads a*x + c <= 0, so a strict one adds the margin to c: x - 5 < 0 gets c = -5
        // + kMargin and the side 5 - kMargin.
        c += vantel::reading::kMargin;
    }
    std::vector<RowEntry>& row = st.row;
    row.clear();
    for (size_t i = 0; i < es.size(); ++i) {
        // A zero coefficient writes no entry, in keeping with merge_row, which leaves none in the
        // rows it has merged.
        if (q[i].p == 0) continue;
        const double v = static_cast<double>(q[i].p);
        row.push_back({es[i].col, vantel::Coef{negate ? -v : v, false}});
    }
    // Subtracting from 0.0 instead of negating keeps a zero constant from producing the side -0.0.
    st.part(op == Op::Eq).append_row_in_place(row, 0.0 - c);
    return true;
}

// c is the left side minus the right side. 5 <= 3 arrives as c = 2, which is above the tolerance
// and fails; 3 >= 5 arrives as c = -2, and 0 - (-2) = 2 fails likewise.
bool numbers_fail(double c, ast::Op op) {
    using ast::Op;
    // As the row append_comparison writes holds it: a strict side by the margin.
    const double m = op == Op::Lt || op == Op::Gt ? vantel::reading::kMargin : 0.0;
    const double tol = vantel::tol::kPrimalFeasibility;
    return op == Op::Eq ? std::fabs(c) > tol : op == Op::Le || op == Op::Lt ? c + m > tol : m - c > tol;
}

// Writes "es + c op 0" as one sparse row, equalities to st.eq and the rest to st.ub. es has to be
// merged already, one entry per column. An empty RowRefusal means the comparison is dealt with,
// which may mean that no row was needed; a filled one holds the reason, and the caller raises it.
RowRefusal append_comparison(Generator& g, BuildState& st, const std::vector<RowEntry>& es,
                             const std::vector<vantel::rat::Rat>& q, const Value& c, ast::Op op) {
    using ast::Op;
    namespace rd = vantel::reading;
    const vantel::rat::Rat cq = c.exact();
    if (!es.empty() && plain_entries(g, st, es, q, cq, op)) return {};
    // terms, form and row belong to the build state and are used again for the next comparison, so
    // what the last one left in them has to be cleared first.
    rd::Terms& t = st.terms;
    t.clear();
    t.cq = cq;
    t.cd = c.num;
    const bool with_q = q.size() == es.size();
    // Terms go in by the order of es, and the code below relies on that: f.a[i], lo[i] and es[i]
    // speak of the same column. Where the sizes differ, the terms carry no rational and only the
    // doubles count.
    for (size_t i = 0; i < es.size(); ++i)
        t.push(with_q ? q[i] : vantel::rat::Rat::none(), es[i].coef.value, g.integral(es[i].col),
               g.fixed(es[i].col));
    const bool strict = op == Op::Lt || op == Op::Gt;
    if (es.empty()) {
        // A comparison of numbers alone: an empty row, which a model without columns decides within
        // its feasibility tolerance and the solvers within theirs.
        const double m = strict ? vantel::reading::kMargin : 0.0;
        // The row has no entries, so its side alone decides. 0 <= 3 has c = -3 and is stored as 0
        // <= 3; 5 >= 3 has c = 2 and is stored as 0 <= 2. A strict comparison takes the margin off
        // the side.
        std::vector<RowEntry> none;
        if (op == Op::Eq) st.eq.append_row_in_place(none, -c.num);
        else st.ub.append_row_in_place(none, (op == Op::Le || op == Op::Lt ? -c.num : c.num) - m);
        return {};
    }
    rd::LeForm& f = st.form;
    // Turns the terms into coefficients f.a, a constant f.c and a verdict f.kind; from here on the
    // row is written from the form and no longer from the doubles in es.
    rd::read_into(t, op, f);
    std::vector<RowEntry>& row = st.row;
    row.clear();
    // A row the solvers cannot hold is refused, unless the box of its columns decides it: never binding
    // (no row) or never holding (a row no point holds).
    auto box_decided = [&]() {
        // column_box appends, so calling it once per entry without clearing lines the bounds up
        // with the terms.
        std::vector<double> lo, hi;
        std::vector<uint8_t> integral;
        for (const RowEntry& e : es)
            g.column_box(static_cast<size_t>(e.col), static_cast<size_t>(e.col) + 1, lo, hi, integral);
        // The box test knows equalities and "<=" only, so ">=" and ">" are asked as "<=" of the
        // negated terms.
        const rd::Decided d = op == Op::Eq ? rd::box_eq(t, lo.data(), hi.data())
                              : op == Op::Le || op == Op::Lt ? rd::box_le(t, lo.data(), hi.data(), strict)
                                                              : rd::box_le(rd::negated(t), lo.data(), hi.data(), strict);
        // An empty row with the side -1 says 0 <= -1. The infeasibility thus reaches the solver as
        // an ordinary row instead of being raised as an error.
        if (d == rd::Decided::False) {
            std::vector<RowEntry> none;
            st.ub.append_row_in_place(none, -1.0);
        }
        return d != rd::Decided::Open;
    };
    // Gives the reason back only where the box leaves the row open. A row it decides is finished
    // at this point, with or without an entry in st.ub.
    auto refused = [&](std::string why) -> RowRefusal {
        if (box_decided()) return {};
        return RowRefusal{std::move(why)};
    };
    switch (f.kind) {
        case rd::LeForm::Refused: return refused(f.why);
        case rd::LeForm::Always: return {};
        // `row` was cleared above and nothing has been added since, so this also writes 0 <= -1.
        case rd::LeForm::Never: st.ub.append_row_in_place(row, -1.0); return {};
        case rd::LeForm::Row: break;
    }
    // A side HiGHS reads as infinite where it closes the row (an equality at 1e20, "<=" a side of -1e20:
    // it refuses the model): the box decides such a row where it can.
    if ((f.c >= rd::kInfinite || (op == Op::Eq && f.c <= -rd::kInfinite)) && box_decided()) return {};
    // A form in whole numbers is also measured against the spans of its columns: one whose reach
    // is not held is refused with that reach in the message, unless the box decides it.
    if (f.whole) {
        std::vector<rd::ColumnSpan> box;
        box.reserve(es.size());
        std::vector<double> lo, hi;
        std::vector<uint8_t> integral;
        for (const RowEntry& e : es) {
            lo.clear(), hi.clear(), integral.clear();  // column_box appends
            g.column_box(static_cast<size_t>(e.col), static_cast<size_t>(e.col) + 1, lo, hi, integral);
            box.push_back({lo[0], hi[0], vantel::tol::shifted_column(lo[0], hi[0], integral[0] != 0)});
        }
        if (!rd::reach_held(f, box)) return refused(rd::reach_past_exact(rd::whole_reach(f, box)));
    }
    row.reserve(es.size());
    bool shifted = false;
    // f.a runs parallel to es, and a coefficient the reading made 0.0 writes no entry. Whether a
    // column is shifted is asked only while the constant is not held and no shifted column has
    // been found.
    for (size_t i = 0; i < es.size(); ++i) {
        if (f.a[i] == 0.0) continue;
        row.push_back({es[i].col, vantel::Coef{f.a[i], false}});
        if (!f.c_held && !shifted) shifted = shifted_col(g, es[i].col);
    }
    // A whole side no double holds: over a column handed to the solvers shifted to start at zero the
    // shift moves it, exactly, from the number itself (BuildState::spelled); else no row can hold it.
    if (!f.c_held && !shifted) return refused(vantel::reading::past_exact_whole());
    // A scaled side no double's shortest decimal spells (1500000000000000.37 reads back as ...0.2, 100/3 as
    // 33.333333333333336): over a shifted column the shift moves it exactly too, from the number itself (as
    // text, "p/q"), or its few last digits go.
    vantel::rat::Rat side_exact = vantel::rat::Rat::none();
    // Concerns scaled forms with a fractional constant; a whole side that no double holds was
    // dealt with just above.
    if (!f.whole && t.cq.ok() && t.cq.q != 1) {
        bool over_shifted = false;
        // Goes over the entries written and not over es, since a column whose coefficient became
        // zero shifts nothing in this row.
        for (const RowEntry& e : row)
            if ((over_shifted = shifted_col(g, e.col))) break;
        // The exact constant is scaled by the same power of ten as the form, so that it can be set
        // against f.c.
        const vantel::rat::Rat ce = over_shifted ? vantel::rat::times_pow10(t.cq, f.scale) : vantel::rat::Rat::none();
        const double cd = ce.ok() ? vantel::rat::to_double(ce) : 0.0;
        // The double is read back as the decimal it prints. If that equals the exact constant
        // nothing is lost, and the row needs no separate text.
        const vantel::rat::Rat read = ce.ok() ? vantel::rat::of_double(cd) : vantel::rat::Rat::none();
        if (ce.ok() && read.ok() && vantel::rat::cmp(read, ce) != 0) {
            // the form's constant is ce or -ce (a ">=" row's is negated), and a strict side's holds its margin
            const vantel::rat::Rat signed_c = std::fabs(f.c - cd) <= std::fabs(f.c + cd) ? ce : vantel::rat::neg(ce);
            // The side of a row is minus its constant, hence the outer negation. The margin is
            // added before it, where the form's constant has it too.
            side_exact = vantel::rat::neg(strict ? vantel::rat::add(signed_c, vantel::rat::of_binary(rd::kMargin))
                                                 : signed_c);
        }
    }
    // The row's index is kept because the exact side is recorded apart from the store: slot 0 of
    // `spelled` is for equality rows and slot 1 for the others, each with the index in its own
    // store.
    const int64_t r = st.part(op == Op::Eq).append_row_in_place(row, 0.0 - f.c);
    if (!f.c_held) {
        // A whole side goes over as a Python int built from its digits, which has no size limit;
        // the scaled side below goes over as text, since it may be a fraction.
        const std::string side = vantel::rat::text(-f.c_exact);
        st.spelled[op == Op::Eq ? 0 : 1].emplace_back(r, owned(PyLong_FromString(side.c_str(), nullptr, 10)));
    } else if (side_exact.ok()) {
        st.spelled[op == Op::Eq ? 0 : 1].emplace_back(r, nb::str(vantel::rat::text(side_exact).c_str()));
    }
    return {};
}

// Puts a subject before the reason. A constraint without a string label is called "A constraint",
// so the text reads as a sentence in both cases.
std::string refused_comparison(nb::handle constr, const RowRefusal& why) {
    nb::object label = dict_get(constr, "label");
    std::string what = PyUnicode_Check(label.ptr()) ? "The constraint '" + std::string(str_view(label)) + "'"
                                                    : std::string("A constraint");
    return what + " " + why.why;
}

// Adds sign * expr to `out`. Called with 1 for the left side and -1 for the right, it leaves left
// minus right in a single form. Entries are appended without merging, so a column found on both
// sides occurs twice until merge_row has run.
void accumulate_linear(Generator& g, nb::handle expr, nb::handle env, double sign, LinearForm& out,
                       const std::string& where) {
    // While the constraints are built, comparisons in the arithmetic are truth
    // columns; outside a build they cannot be lowered.
    const bool lowering = logic::active(g) != nullptr;
    if (!lowering) {
        // Looks only at the arithmetic as written. A form it does not report can still make the
        // evaluation fail, which is why the catch below searches again with logical_form.
        std::string atom = atom_walk(g, expr);
        if (!atom.empty()) refuse_logical(atom, where);
    }
    Pair p;
    try {
        // The scope is opened inside the try block, so it covers the evaluation and has ended by
        // the time an error is examined.
        Generator::ZeroScope zero(g);
        p = g.eval(expr, env);
    } catch (nb::python_error& e) {
        // Only a semantic error met outside a build is reworded, and only if the expression holds
        // a logical form. Other errors leave with their own message.
        if (lowering || !e.matches(semantic_error_type())) throw;
        std::string form = logical_form(expr, true);
        if (form.empty()) throw;
        refuse_logical(form, where, error_text(e));
    }
    // An auxiliary part in the result means there is more to it than a linear form, and entries
    // and a constant cannot carry that part.
    if (p.aux.is_valid()) refuse_logical("a not-equal ('!=') between boolean expressions", where);
    double v;
    if (!p.val.numeric(v)) {
        // Outside a build a value that is not a number is put down to a logical form where there
        // is one; otherwise the message shows the value itself.
        std::string form = lowering ? std::string() : logical_form(expr, true);
        if (!form.empty()) refuse_logical(form, where);
        raise_semantic("Not a linear expression in " + where + ": it evaluates to " + safe_repr(p.val.to_python()));
    }
    // The constant is summed here in plain doubles, while `value` below carries the same sum with
    // its exact number. The two may differ in the last digits.
    out.constant += sign * v;
    // The sign is made a rational as well, so that 1 or -1 multiplies the exact numbers without
    // dropping them.
    const vantel::rat::Rat s = vantel::rat::of_double(sign);
    out.value = exact::add(out.value, exact::mul(p.val.is_num ? p.val : Value::number(v), Value::rational(sign, s)),
                           false);
    out.entries.reserve(out.entries.size() + p.coefs.size());
    out.q.reserve(out.q.size() + p.coefs.size());
    for (const CoefTerm& c : p.coefs.items()) {
        out.entries.push_back({c.col, vantel::Coef{sign * c.v, false}});
        // Pushed for every entry, also where the coefficient has no exact number, because
        // merge_row uses q only if it is as long as the entries.
        out.q.push_back(vantel::rat::mul(c.q, s));
    }
}

void accumulate_linear(Generator& g, nb::handle expr, nb::handle env, double sign, LinearForm& out) {
    accumulate_linear(g, expr, env, sign, out, "a constraint");
}

// ---------------------------------------------------------------- objective

namespace {

// Writes the iterators as Python loop clauses, joined by commas in their given order, for the
// comment that sum_comment prints.
std::string range_text(Generator& g, nb::handle its) {
    std::string out;
    for (nb::handle it : its) {
        if (!out.empty()) out += ", ";
        std::string var = py_str(it["iterator"]);
        nb::object r = it["range"];
        if (ast::kind(r) == ast::Kind::RangeSpecifier) {
            auto bound = [&](const char* key) {
                nb::object b = dict_get(r, key);
                return b.is_none() ? std::string() : traverse_expression(g, b);
            };
            // Python's range stops before its end while the model's range includes it, hence the
            // "+ 1": i in 1..n prints as "i in range(1, n + 1)".
            out += var + " in range(" + bound("start") + ", " + bound("end") + " + 1)";
        } else {
            // A range that is not spelled out by its bounds is printed by its name.
            out += var + " in " + py_str(ast::field(r, "name"));
        }
    }
    return out;
}

void sum_comment(Generator& g, nb::handle e) {
    std::string text;
    try {
        nb::object its = ast::field(e, "iterators");
        nb::dict env = new_dict();
        // Each iterator is bound to its own name, so the body is printed with the symbol i and not
        // with some value of it.
        for (nb::handle it : its) env[it["iterator"]] = it["iterator"];
        text = "sum(" + python_expr_text(g, ast::field(e, "expression"), env) + " for " + range_text(g, its) + ")";
    } catch (nb::python_error& err) {
        // The comment is a reading aid; the sum itself is evaluated below.
        if (!err.matches(PyExc_Exception)) throw;
        text = "sum(...)";
    }
    add_line(g, "# Symbolic objective: " + comment_text(text));
}

// One comment per sum of a +/- chain, left to right; the chain's left spine
// is followed in a loop.
void sum_comments(Generator& g, nb::handle e) {
    // Handles one +/- chain per call. A right operand may be a chain itself and is visited by
    // recursion, which is what the nesting guard is for.
    NestingGuard depth("An expression");
    std::vector<nb::object> rights;
    nb::object cur = nb::borrow(e);
    ChainGuard chain("An expression");
    // Only + and - are followed, so a sum inside a product or under a unary minus gets no comment
    // of its own.
    while (ast::kind(cur) == ast::Kind::Binop && (ast::op(cur) == ast::Op::Add || ast::op(cur) == ast::Op::Sub)) {
        chain.step(cur);
        rights.push_back(ast::field(cur, "right"));
        cur = ast::field(cur, "left");
    }
    // `cur` is now the leftmost term. The right operands were stored from the outside in, so going
    // through them backwards prints the sums in the order they are written.
    if (ast::kind(cur) == ast::Kind::Sum) sum_comment(g, cur);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) sum_comments(g, *it);
}

}  // namespace

// Adds sign * expr to `out` like accumulate_linear, but opens a lowering scope of its own and
// starts from an empty environment, as no iterator is bound around an objective.
void objective_form(Generator& g, nb::handle expr, double sign, LinearForm& out) {
    Pair p;
    {
        // Comparisons in the objective count through their truth columns.
        if (!logic::has_pending(g)) forget_truths(g);
        // The scope and the recorder end with this block, so truths are recorded during the
        // evaluation and no longer while the result is examined.
        logic::Scope lowering(g);
        RecordTruths record(g, g.attr("_comparison_truth_cache"), g.attr("_bool_subtree_cache"));
        // -1 stands for no usable line. A number too large for a long also yields -1, and its
        // Python error is cleared because the line is only a label.
        long lineno = -1;
        nb::object ln = dict_get(dict_get(g.ast(), "objective"), "lineno");
        if (PyLong_Check(ln.ptr())) {
            lineno = PyLong_AsLong(ln.ptr());
            if (lineno == -1 && PyErr_Occurred()) PyErr_Clear();
        }
        logic::set_origin(g, "The objective", lineno);
        p = g.eval(expr, new_dict());
    }
    double v;
    // A result with coefficients still has to have a numeric constant part, which is zero where
    // the objective has none.
    if (!p.val.numeric(v))
        raise_semantic("The objective is not a number or a linear expression: it evaluates to " +
                       safe_repr(p.val.to_python()));
    out.constant += sign * v;
    const vantel::rat::Rat s = vantel::rat::of_double(sign);
    out.value = exact::add(out.value, exact::mul(p.val.is_num ? p.val : Value::number(v), Value::rational(sign, s)),
                           false);
    for (const CoefTerm& c : p.coefs.items()) {
        out.entries.push_back({c.col, vantel::Coef{sign * c.v, false}});
        // Kept parallel to the entries, one rational each, as in accumulate_linear.
        out.q.push_back(vantel::rat::mul(c.q, s));
    }
}

void objective_sum_comments(Generator& g, nb::handle expr) { sum_comments(g, expr); }

// Evaluates the objective, checks its numbers, stores the costs in g.cost_ and emits the matching
// program lines. If the objective makes truth columns, their rows stay pending in the build state,
// which build_constraints picks up afterwards instead of starting afresh.
void build_objective(Generator& g) {
    nb::handle self(g.self);
    add_line(g, "# Objective vector c");
    double offset = 0.0;
    nb::object obj = dict_get(g.ast(), "objective");
    bool maximize = false;
    LinearForm f;
    // A model without an objective is a feasibility problem: objective 0.
    int64_t cols_before = g.column_count();
    // Taken, like the column count, before the evaluation, so that the comparison afterwards shows
    // whether the objective added anything.
    size_t conditional_before = logic::conditional_count(g);
    if (!obj.is_none()) with_lineno(obj, [&] {
        nb::object type = obj["type"];
        nb::object expr = obj["expression"];
        maximize = ast::kind(obj) == ast::Kind::Maximize;
        sum_comments(g, expr);
        // The template gets the first try and fills f itself. Only when it declines is the
        // expression evaluated as a whole.
        if (!tmpl::objective(g, expr, f)) objective_form(g, expr, 1.0, f);
        offset = f.constant;
    });
    // Plain means that the objective made neither a new column nor a conditional; one truth column
    // is enough to make this false.
    g.objective_plain = g.column_count() == cols_before && logic::conditional_count(g) == conditional_before;
    // Counted after the objective: its truth columns are columns too.
    Py_ssize_t n = static_cast<Py_ssize_t>(g.ncols());
    std::vector<double> c(static_cast<size_t>(n), 0.0);
    // Entries are not merged here, so a column may occur more than once and its costs are added
    // up. An index outside the vector raises an error instead of writing past its end.
    for (const RowEntry& e : f.entries) {
        if (e.col < 0 || e.col >= n)
            Generator::raise_error(Generator::not_found_error(new_str("column index"), nb::int_(e.col)));
        c[static_cast<size_t>(e.col)] += e.coef.value;
    }
    // Looked at after the adding, since costs that are finite one by one can overflow together.
    // The message names the column, so the user can find the term.
    for (Py_ssize_t j = 0; j < n; ++j)
        if (!std::isfinite(c[static_cast<size_t>(j)]))
            with_lineno(obj, [&] {
                raise_semantic("The objective has a coefficient that is not a finite number (" +
                               float_repr(c[static_cast<size_t>(j)]) + ") for the column '" +
                               py_str(g.column_name(j)) + "'; rescale the data or the model");
            });
    // The constant belongs to no column, so the loop above cannot catch it.
    if (!std::isfinite(offset))
        with_lineno(obj, [&] {
            raise_semantic("The objective's constant is not a finite number (" + float_repr(offset) + ")");
        });
    // Costs HiGHS reads as infinite that no power of ten brings below that and keeps told from zero (the
    // programs' _vantel_cost_scale refuses them in the same words).
    double top = 0.0, least = HUGE_VAL;
    // Zeros are left out, as one of them would make `least` zero and the objective look impossible
    // to scale.
    for (double v : c)
        if (v != 0.0) top = std::max(top, std::fabs(v)), least = std::min(least, std::fabs(v));
    // Scaling brings the largest cost to between 1 and 10: with top = 3e25 the factor is 1e-25,
    // and a least cost of 1 would shrink to 1e-25. For an objective of zeros the first test is
    // false, so the logarithm of 0 is not taken.
    if (top >= vantel::tol::kInfiniteBound &&
        least * std::pow(10.0, -std::floor(std::log10(top))) < vantel::tol::kGurobiOptimality)
        with_lineno(obj, [&] {
            raise_semantic("The objective has costs from " + float_repr(least) + " to " + float_repr(top) +
                           ": HiGHS reads a cost of " + float_repr(vantel::tol::kInfiniteBound) +
                           " or more as infinite, and scaled below that the least would fall under " +
                           float_repr(vantel::tol::kGurobiOptimality) +
                           " beside 1, which the solvers cannot tell from zero. Rescale the objective (larger units "
                           "for its small costs or smaller ones for its large costs, or the variables they multiply)");
        });
    // Called before the signs are turned: it gets the costs as the model states them, together
    // with the direction.
    g.cost_exact_ = exact_costs_of(f, c, maximize, offset);
    if (maximize)
        for (double& v : c) v = -v;
    // c now holds costs to minimise, each one negated for a maximization. The offset written below
    // keeps the sign it has in the model.
    g.field_reset(F_COST);
    g.cost_ = std::move(c);
    nb::setattr(self, "obj_const_offset", nb::float_(offset));
    // The line is deferred: only its beginning is fixed here, and its kind marks it as the one
    // that stands for the cost vector.
    Generator::LineItem cost_line;
    cost_line.kind = Generator::LineItem::COST;
    cost_line.text = new_str("c = ");
    add_deferred(g, std::move(cost_line));
    // line_count - 1 is the index of the line just added, so nothing may be added between the two
    // calls.
    track_meta_line(g, META_C, static_cast<Py_ssize_t>(line_count(g)) - 1);
    add_line(g, "objective_offset = " + float_code(offset));
    // The costs (and constant) whose exact value their doubles do not print, for the objective at the point.
    add_line(g, "objective_exact = " + exact_costs_text(g.cost_exact_));
}

// ---------------------------------------------------------------- constraints

namespace {

// Folds one more bound into d[key]. With lower bounds 2 and 5, a column's entry becomes 5 and a
// family's entry 2; for upper bounds the choice is the other way round.
void record_bound(nb::handle d, nb::handle key, double val, bool lower, bool loosest) {
    nb::object cur = dict_get(d, key);
    double v = val;
    if (!cur.is_none()) {
        double c = as_double(cur);
        // Column entries keep the tightest bound; a family's entry the loosest,
        // so that it holds for every element.
        v = (lower != loosest) ? std::max(c, val) : std::min(c, val);
        // An equal float is left in place. An equal number of another type is still replaced, so
        // entries written here are floats.
        if (PyFloat_CheckExact(cur.ptr()) && c == v) return;  // unchanged
    }
    d[key] = nb::float_(v);
}

}  // namespace

// Recognises a comparison that is nothing but a variable against a literal number, in either
// order. Strict operators, parentheses, a unary minus or a parameter in place of the number give
// nullopt, which only means that no bound is recorded.
std::optional<BoundShape> bound_shape(nb::handle constr) {
    ast::Op op = ast::op(constr);
    if (op != ast::Op::Ge && op != ast::Op::Le && op != ast::Op::Eq) return std::nullopt;
    nb::object left = dict_get(constr, "left"), right = dict_get(constr, "right");
    auto is_var = [](nb::handle n) {
        ast::Kind k = ast::kind(n);
        return k == ast::Kind::Name || k == ast::Kind::IndexedName;
    };
    auto is_num = [](nb::handle n) { return ast::kind(n) == ast::Kind::Number; };
    BoundShape b;
    bool flipped = false;
    nb::object num;
    if (is_var(left) && is_num(right)) b.var = left, num = right;
    else if (is_num(left) && is_var(right)) b.var = right, num = left, flipped = true;
    else return std::nullopt;
    nb::object v = dict_get(num, "value");
    if (!is_number(v)) return std::nullopt;
    b.value = as_double(v);
    // A flipped comparison turns the direction: 5 >= x has the operator Ge with flipped true, so
    // lower is false and upper true. An equality sets both.
    b.lower = op == ast::Op::Eq || (op == ast::Op::Ge) != flipped;
    b.upper = op == ast::Op::Eq || (op == ast::Op::Le) != flipped;
    // For x[3] the family is x, while a plain name leaves it invalid. record_variable_bound tests
    // for that.
    if (ast::kind(b.var) == ast::Kind::IndexedName) b.family = new_str(py_str(dict_get(b.var, "name")));
    return b;
}

void record_variable_bound(Generator& g, const BoundShape& b, int64_t col) {
    nb::object name = g.column_name(col);
    // A name that is a str subclass is copied into a plain str, so that the keys of the bound
    // dicts are of one type.
    if (!PyUnicode_CheckExact(name.ptr())) name = new_str(std::string(str_view(name)));
    nb::handle self(g.self);
    // Two passes, the lower bound first; an equality goes through both and so fixes the column
    // from each side.
    for (bool lower : {true, false}) {
        if (!(lower ? b.lower : b.upper)) continue;
        nb::object d = nb::getattr(self, lower ? "_collected_lbs" : "_collected_ubs");
        record_bound(d, name, b.value, lower, false);
        if (b.family.is_valid()) record_bound(d, b.family, b.value, lower, true);
    }
}

namespace {

// Whether rows [begin, end) of a store read a column in [lo, hi).
bool reads_columns(const vantel::RowStore& s, int64_t begin, int64_t end, int64_t lo, int64_t hi) {
    // Columns are stored row after row, with start[r] to start[r + 1] marking the entries of row
    // r. An empty column range answers at once without reading the rows.
    if (lo >= hi) return false;
    for (int64_t r = begin; r < end; ++r)
        for (int32_t k = s.start[static_cast<size_t>(r)]; k < s.start[static_cast<size_t>(r) + 1]; ++k)
            if (s.cols[static_cast<size_t>(k)] >= lo && s.cols[static_cast<size_t>(k)] < hi) return true;
    return false;
}

// Sends each constraint down its path: handle chooses by kind, comparison chooses between logical
// lowering, a template and a linear row, and forall comes back to handle for each element. One
// instance serves a whole build, so `checked` spans all statements.
struct Dispatcher {
    Generator& g;
    BuildState& st;
    bool dbg;
    std::unordered_set<PyObject*> checked;  // nodes of the tree, which outlives the build

    // Only notes the bound; the row is still written by linear. A reference that leads to no
    // column is passed over.
    void variable_bounds(nb::handle constr, nb::handle env) {
        auto shape = bound_shape(constr);
        if (!shape) return;
        if (auto at = g.reference_column(shape->var, env)) record_variable_bound(g, *shape, *at);
    }

    void linear(nb::handle constr, nb::handle env, ast::Op op) {
        // Once per constraint node of the tree, not per loop instance.
        if (checked.insert(constr.ptr()).second) check_params_have_data(g, constr);
        LinearForm f;
        // Both sides go into one form as left minus right: 2*x + 1 <= 5 gives the coefficient 2
        // and the constant -4, so the side is 4.
        accumulate_linear(g, constr["left"], env, 1.0, f);
        accumulate_linear(g, constr["right"], env, -1.0, f);
        // Merge in column order so the integrality test sees final coefficients.
        auto& es = f.entries;
        double bad_value = 0.0;
        int64_t bad = merge_row(es, f.q, &bad_value);
        // An overflowed coefficient is the model's error, named by its column.
        if (bad >= 0)
            raise_semantic("A constraint has a coefficient that is not a finite number (" + float_repr(bad_value) +
                           ") for the column '" + py_str(g.column_name(bad)) + "'; rescale the data or the model");
        // Taken from f.value, whose double is rounded from the exact sum, and not from f.constant.
        // It serves the debug line and the tests for NaN and infinity; append_comparison gets
        // f.value itself.
        const double rhs = -f.value.num;
        if (dbg)
            module_logger.debug([&] {
                std::string s = "[SciPyCSCCodeGenerator] Final constraint row: {";
                for (size_t i = 0; i < es.size(); ++i)
                    s += (i ? ", " : "") + int_text(es[i].col) + ": " + float_repr(es[i].coef.value);
                return s + "}, rhs_value: " + float_repr(rhs);
            });
        if (std::isnan(rhs)) raise_semantic("A constraint's right-hand side is not a number (NaN)");
        if (std::isinf(rhs)) {
            // linprog takes only finite right-hand sides: a bound at infinity on the
            // open side always holds; on the other side it never does.
            bool holds = (rhs > 0) ? (op == ast::Op::Le || op == ast::Op::Lt) : (op == ast::Op::Ge || op == ast::Op::Gt);
            if (holds) return;
            // Writes 0 <= -1. An equality with an infinite side comes here too, since no finite
            // point can meet it.
            st.ub.append_row({}, -1.0);
            return;
        }
        // Only the first constraint that fails this way is kept, as the text is not overwritten
        // once set. Its row is still appended below.
        if (es.empty() && g.unheld_row.empty()) note_unheld(constr, env, f.value.num, op);
        if (RowRefusal why = append_comparison(g, st, es, f.q, f.value, op)) raise_semantic(refused_comparison(constr, why));
    }

    // A row of numbers alone, "c op 0", that fails by more than the solvers' tolerance: the model is
    // infeasible, and this constraint is why.
    void note_unheld(nb::handle constr, nb::handle env, double c, ast::Op op) {
        if (!numbers_fail(c, op)) return;
        const std::string label = constraint_label(constr, env);
        std::string what = label.empty() ? "A constraint" : "The constraint '" + label + "'";
        // Without a positive line number the message simply leaves the place out.
        if (const long line = ast::field_long(constr, "lineno"); line > 0)
            what += " (line " + int_text(line) + " of the model)";
        // The row is told as "0 op side" with everything moved to the right: 5 <= 3 has c = 2 and
        // reads "0 <= -2" once the ".0" is cut. Subtracting from 0.0 avoids printing "-0.0".
        std::string side = float_repr(0.0 - c);
        if (side.size() > 2 && side.compare(side.size() - 2, 2, ".0") == 0) side.resize(side.size() - 2);
        g.unheld_row = what + " has no decision variable left once its sums are taken over the data: it reads 0 " +
                       ast::text(op) + " " + side + ", which no point holds, so the model is infeasible.";
    }

    // Implications, '!=', and/or/not and comparisons used as truth values.
    void logical(nb::handle constr, nb::handle env) {
        // Shares `checked` with linear, so a node inside a loop has its parameters checked at the
        // first element only, whichever path it takes.
        if (checked.insert(constr.ptr()).second) check_params_have_data(g, constr);
        logic::lower_constraint(g, constr, env);
    }

    void forall(nb::handle constr, nb::handle env) {
        nb::object its = ast::field(constr, "iterators");
        if (its.is_none())
            Generator::raise_error(
                Generator::unsupported_type_error(new_str("forall_constraint"), new_str("missing iterators")));
        vantel::check_list(its, "iterators");
        // A forall carries one constraint or a list of them. Both become a list here, so the loop
        // below needs one form; a single constraint wins if both keys exist.
        nb::list inner = new_list();
        if (dict_has(constr, kstr("constraint"))) inner.append(ast::field(constr, "constraint"));
        else if (dict_has(constr, kstr("constraints"))) {
            nb::object cs = ast::field(constr, "constraints");
            vantel::check_list(cs, "constraints");
            inner = nb::borrow<nb::list>(cs);
        }
        else
            Generator::raise_error(
                Generator::unsupported_type_error(new_str("forall_constraint"), new_str("missing constraint(s)")));
        nb::object filter = ast::field(constr, "index_constraint");
        // Only a forall with no iterator bound around it is offered to the template. The callback
        // lets the template hand constraints back to handle, and true means that the whole loop is
        // done.
        if (PyDict_Check(env.ptr()) && PyDict_GET_SIZE(env.ptr()) == 0 &&
            tmpl::run_forall(g, st, constr, [&](nb::handle c, nb::handle env2) { handle(c, env2); }))
            return;
        g.iterate(its, env, [&](nb::handle env2, nb::handle) {
            // The filter is asked before the body, so an element it drops writes no row and does
            // not evaluate the constraints either.
            if (!filter.is_none() && !filter_keeps(g, "Forall", filter, env2)) return;
            for (nb::handle c : inner) with_lineno(c, [&] { handle(c, env2); }, env2);
        });
    }

    void handle(nb::handle constr, nb::handle env) {
        // handle and forall call each other for nested loops, so the depth is guarded here, where
        // every round passes.
        NestingGuard depth("A constraint");
        vantel::check_dict(constr, "constr");
        switch (ast::kind(constr)) {
            case ast::Kind::Constraint: comparison(constr, env); return;
            case ast::Kind::ForallConstraint: forall(constr, env); return;
            case ast::Kind::ImplicationConstraint: logical(constr, env); return;
            case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Name: case ast::Kind::IndexedName:
            case ast::Kind::NameReferenceIndex: case ast::Kind::Binop: case ast::Kind::Uminus: case ast::Kind::Sum:
            case ast::Kind::MinAgg: case ast::Kind::MaxAgg: case ast::Kind::Paren: case ast::Kind::Not:
            case ast::Kind::And: case ast::Kind::Or: case ast::Kind::Implies: case ast::Kind::BooleanLiteral:
            case ast::Kind::Conditional: case ast::Kind::TupleLiteral: case ast::Kind::Minl: case ast::Kind::Maxl:
            case ast::Kind::FieldAccess: case ast::Kind::FieldAccessIndex: case ast::Kind::Funcall:
            case ast::Kind::NumberLiteralIndex: case ast::Kind::StringLiteral: case ast::Kind::RangeIndex:
            case ast::Kind::RangeSpecifier: case ast::Kind::NamedRange: case ast::Kind::NamedSet:
            case ast::Kind::NamedRangeDimension: case ast::Kind::NamedSetDimension: case ast::Kind::IndexedSet:
            case ast::Kind::RangeData: case ast::Kind::Dvar: case ast::Kind::DvarIndexed: case ast::Kind::Dexpr:
            case ast::Kind::DexprIndexed: case ast::Kind::TupleType: case ast::Kind::SetOfTuples:
            case ast::Kind::SetOfTuplesExternal: case ast::Kind::SetOfTuplesArrayExternal: case ast::Kind::TypedSet:
            case ast::Kind::TypedSetExternal: case ast::Kind::TupleArray: case ast::Kind::TupleArrayExternal:
            case ast::Kind::SetDeclaration: case ast::Kind::RangeDeclarationInline:
            case ast::Kind::RangeDeclarationExternal: case ast::Kind::ParameterInline:
            case ast::Kind::ParameterInlineIndexed: case ast::Kind::ParameterExternal:
            case ast::Kind::ParameterExternalIndexed: case ast::Kind::ParameterExternalExplicit:
            case ast::Kind::ParameterExternalExplicitIndexed: case ast::Kind::Minimize: case ast::Kind::Maximize:
            case ast::Kind::Set: case ast::Kind::AuxVar: case ast::Kind::Count: {
                // The error names the node's own type; a type that is not a string is reported as
                // None.
                nb::object t = ast::field(constr, "type");
                Generator::raise_error(Generator::unsupported_type_error(
                    new_str("constraint"), PyUnicode_Check(t.ptr()) ? t : nb::object(nb::none())));
            }
        }
    }

    void comparison(nb::handle constr, nb::handle env) {
        // A side that is nothing but a parameter without data gets this more pointed message.
        // Names deeper in a side are found later by check_params_have_data.
        for (const char* side : {"left", "right"}) {
            nb::object base = unbound_param_name(g, ast::field(constr, side));
            if (base.is_valid())
                g.raise_no_data(base, g.find_decl(base), "parameter",
                                "Constraint references parameter with no data provided. ");
        }
        if (dbg) module_logger.debug([&] { return "[SciPyCSCCodeGenerator] handle_constraint: " + py_str(constr); });
        // Set before the paths part, because evaluating the sides of a linear row can make truth
        // columns just as logical lowering does.
        logic::set_origin_of(g, constr);
        if (logic::is_logical_constraint(constr)) {
            logical(constr, env);
            return;
        }
        ast::Op o = ast::op(constr);
        // What is left must be an ordering or an equality. A "!=" that was not taken as logical
        // has no linear row and is refused here.
        if (!ast::is_comparison(o) || o == ast::Op::Ne)
            Generator::raise_error(Generator::unsupported_operator_error(new_str("constraint"), ast::field(constr, "op")));
        // As with forall, only a constraint outside any loop is offered. If the template takes it,
        // neither variable_bounds nor linear runs for it here.
        if (PyDict_Check(env.ptr()) && PyDict_GET_SIZE(env.ptr()) == 0 && tmpl::run_constraint(g, st, constr)) return;
        try {
            variable_bounds(constr, env);
        } catch (nb::python_error& e) {
            // Recording bounds is a hint for later stages; the row below decides.
            if (!e.matches(PyExc_Exception)) throw;
        }
        linear(constr, env, o);
    }
};

}  // namespace

// Builds the rows of all constraints in model order. Shared state and caches are set up first,
// each statement is then dispatched and its row range noted, and the deferred work and the
// finalizing come last, once no statement can add rows any more.
void build_constraints(Generator& g) {
    nb::handle self(g.self);
    add_line(g, "# Constraints (sparse)");
    module_logger.debug([] { return std::string("[SciPyCSCCodeGenerator] Entering _build_constraints"); });
    // Remembered so that it can be put back. If the attribute did not exist, it is left as False
    // afterwards and not removed.
    nb::object prev = py_attr_or(self, "_allow_symbolic_bool", Py_False);
    // The objective's truth columns already have their rows in this build's state.
    bool pending = logic::has_pending(g);
    // With an objective pending the caches must stay, as they name the truth columns it made;
    // clearing them would cut the constraints off from those columns.
    if (!pending) forget_truths(g);
    nb::object state = logic::build_state(g);
    // Ends the build however the function is left. It is declared outside the inner block, so it
    // runs last, after the deferred work and the finalizing.
    struct EndBuild {
        Generator& g;
        ~EndBuild() { logic::end_build(g); }
    } end_build{g};
    {
        // Made first in the block and so undone last. The flag is back at its old value before
        // resolve_deferred runs.
        RestoreAttr restore{self.ptr(), "_allow_symbolic_bool", prev};
        logic::Scope lowering(g);
        RecordTruths record(g, g.attr("_comparison_truth_cache"), g.attr("_bool_subtree_cache"));
        nb::setattr(self, "_allow_symbolic_bool", nb::bool_(true));
        // Each made where missing, the other kept: one preset alone left the upper bounds nowhere to go.
        for (const char* collected : {"_collected_lbs", "_collected_ubs"})
            if (!g.has_attr(collected)) nb::setattr(self, collected, new_dict());
        // With an objective pending the list may already name its columns, so a new one is made
        // only for a fresh build.
        if (!pending) nb::setattr(self, "aux_created", new_list());
        // Hands the Python side the build state together with both truth caches, so its code can
        // work on the build in progress.
        nb::object ctx = nb::module_::import_("vantel.tarnwick")
                             .attr("_ConstraintBuildContext")(state, g.attr("_comparison_truth_cache"),
                                                              g.attr("_bool_subtree_cache"));
        nb::setattr(self, "_constraint_context", ctx);
        // The closing braces are the empty `checked` set. Whether debug logging is on is read once
        // here and not again for each constraint.
        Dispatcher d{g, state_of(state), module_logger.enabled(vantel::LogLevel::Debug), {}};
        nb::object cons = dict_get(g.ast(), "constraints");
        // Drops what an earlier build left, so that statement_rows ends up with one entry per
        // top-level statement, in model order.
        g.statement_rows.clear();
        g.unheld_row.clear();
        g.check_record = std::make_shared<CheckRecord>();
        if (!cons.is_none()) {
            vantel::check_list(cons, "constraints");
            BuildState& st = state_of(state);
            for (nb::handle c : cons) {
                vantel::work::tick();  // many small statements stop as one long loop does
                Generator::StatementRows rows;
                // Begin and end form a half-open range in each store. A statement may add to both
                // stores, or to neither when its rows always hold.
                rows.eq_begin = st.eq.nrows();
                rows.ub_begin = st.ub.nrows();
                // Also the upper end of the search below: columns from declared_columns up to this
                // count were made before this statement. With 10 declared columns and a count of
                // 12, its rows are searched for columns 10 and 11.
                int64_t cols = g.column_count();
                size_t conditional = logic::conditional_count(g);
                record_statement_begin(g, c);
                // A logical statement is read by its meaning, never by its rows: a truth it
                // reuses (an earlier statement's, the objective's) writes no column of its own.
                const bool logical = g.check_record && !g.check_record->statements.empty() &&
                                     g.check_record->statements.back().complete;
                // Each statement starts with an empty environment, and that is what lets
                // comparison and forall offer it to the templates.
                with_lineno(c, [&] { d.handle(c, new_dict()); });
                record_statement_end(g);
                rows.eq_end = st.eq.nrows();
                rows.ub_end = st.ub.nrows();
                rows.plain = g.column_count() == cols && logic::conditional_count(g) == conditional;
                // A truth read as a number ((x >= 1) + b >= 2) whose column the objective or an earlier
                // statement made: the point may hold that column at odds with its comparison, so the
                // statement is decided at the point, never by its row.
                rows.reads_truths = rows.plain && g.declared_columns >= 0 &&
                                    (reads_columns(st.ub.store(), rows.ub_begin, rows.ub_end, g.declared_columns, cols) ||
                                     reads_columns(st.eq.store(), rows.eq_begin, rows.eq_end, g.declared_columns, cols));
                rows.logical = logical;
                g.statement_rows.push_back(rows);
            }
        }
    }
    // Comes after the last statement and before the state is finalized, so whatever it still
    // settles is part of the finished state.
    logic::resolve_deferred(g);
    nb::setattr(self, "_constraint_state", state);
    finalize_constraint_state(g, state);
    rewrite_meta_lines(g, false);
}

}  // namespace vantel::tarnwick
