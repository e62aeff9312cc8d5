// Logical constraints lowered to mixed-integer rows (see logic.hpp): linear
// forms and truths, node shapes, and the scopes that make a lowering active.
// The lowering's own topics live in logic_read.cpp, logic_rows.cpp,
// logic_truths.cpp and logic_walk.cpp (logic_lowering.hpp lists them).
//
// Conventions: a Form is a linear expression a.x + c over column indices; an
// atom "e <= 0" on an integral expression (integral columns, integer
// coefficients) is rounded so that its negation is exactly "e >= 1"; on any
// other expression the negation is "e >= margin". A row "e <= 0 when every
// condition holds" gets the big-M U = sup(e) over the column bounds, so it is
// exact at its boundary and never cuts a point the bounds allow.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/exact.hpp"
#include "tarnwick/logic/logic_lowering.hpp"

namespace vantel::tarnwick::logic {

namespace detail {

void normalize_terms(Terms& t, size_t from) {
    // Mostly a term or two, already in order: checked before anything moves.
    bool ordered = true;
    for (size_t i = from; ordered && i < t.size(); ++i)
        ordered = std::fabs(t[i].second) > vantel::SparseRows::kDropTol && (i == from || t[i - 1].first < t[i].first);
    if (ordered) return;
    auto first = t.begin() + static_cast<std::ptrdiff_t>(from);
    std::sort(first, t.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t out = from;
    for (size_t i = from; i < t.size();) {
        auto acc = t[i++];
        while (i < t.size() && t[i].first == acc.first) acc.second += t[i++].second;
        if (std::fabs(acc.second) > vantel::SparseRows::kDropTol) t[out++] = acc;
    }
    t.resize(out);
}

void normalize(Form& f) {
    if (f.q.size() != f.terms.size()) {
        normalize_terms(f.terms, 0);
        if (f.c == 0.0) f.c = 0.0;  // no -0.0 in keys
        return;
    }
    // In step with the exact coefficients: an exact zero is no term, whatever its doubles left.
    Terms& t = f.terms;
    bool ordered = true;
    for (size_t i = 0; ordered && i < t.size(); ++i) ordered = f.q[i].p != 0 && (i == 0 || t[i - 1].first < t[i].first);
    if (!ordered) {
        vantel::SmallVec<size_t, 8> order;
        order.reserve(t.size());
        for (size_t i = 0; i < t.size(); ++i) order.push_back(i);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return t[a].first < t[b].first; });
        Terms t2;
        vantel::SmallVec<vantel::rat::Rat, 4> q2;
        t2.reserve(t.size());
        q2.reserve(t.size());
        for (size_t k = 0; k < order.size();) {
            auto acc = t[order[k]];
            vantel::rat::Rat qa = f.q[order[k]];
            ++k;
            while (k < order.size() && t[order[k]].first == acc.first) {
                acc.second += t[order[k]].second;
                qa = vantel::rat::add(qa, f.q[order[k]]);
                ++k;
            }
            const bool zero = qa.ok() ? qa.p == 0 : std::fabs(acc.second) <= vantel::SparseRows::kDropTol;
            if (zero) continue;
            t2.push_back(acc);
            q2.push_back(qa);
        }
        f.terms = std::move(t2);
        f.q = std::move(q2);
    }
    if (f.c == 0.0) f.c = 0.0;
}

namespace {

// a * sa + b * sb for the two weights the lowering mostly uses, a - b and -a: the same doubles (x * 1 is
// x, x * -1 is -x) and the same exact values as the general product, without multiplying by one.
Form difference(const Form& a, const Form& b) {
    Form f;
    f.terms.reserve(a.terms.size() + b.terms.size());
    const bool exact = a.q.size() == a.terms.size() || b.q.size() == b.terms.size();
    if (exact) f.q.reserve(a.terms.size() + b.terms.size());
    for (size_t i = 0; i < a.terms.size(); ++i) {
        f.terms.push_back(a.terms[i]);
        if (exact) f.q.push_back(a.term_q(i));
    }
    for (size_t i = 0; i < b.terms.size(); ++i) {
        f.terms.push_back({b.terms[i].first, -b.terms[i].second});
        if (exact) f.q.push_back(vantel::rat::neg(b.term_q(i)));
    }
    const double c = a.c * 1.0 + b.c * -1.0;
    if (a.cq_set || b.cq_set || exact) f.set_c(c, vantel::rat::sub(a.exact_c(), b.exact_c()));
    else f.set_c(c);
    normalize(f);
    return f;
}

}  // namespace

// a * sa + b * sb, exactly beside the doubles.
Form combine(const Form& a, double sa, const Form& b, double sb) {
    if (sa == 1.0 && sb == -1.0) return difference(a, b);
    if (sa == -1.0 && sb == 0.0 && b.terms.empty() && !b.cq_set && b.c == 0.0) return difference(Form{}, a);
    Form f;
    f.terms.reserve(a.terms.size() + b.terms.size());
    const vantel::rat::Rat qa = vantel::rat::of_double(sa), qb = vantel::rat::of_double(sb);
    const bool exact = a.q.size() == a.terms.size() || b.q.size() == b.terms.size();
    if (exact) f.q.reserve(a.terms.size() + b.terms.size());
    for (size_t i = 0; i < a.terms.size(); ++i) {
        f.terms.push_back({a.terms[i].first, a.terms[i].second * sa});
        if (exact) f.q.push_back(vantel::rat::mul(a.term_q(i), qa));
    }
    for (size_t i = 0; i < b.terms.size(); ++i) {
        f.terms.push_back({b.terms[i].first, b.terms[i].second * sb});
        if (exact) f.q.push_back(vantel::rat::mul(b.term_q(i), qb));
    }
    const double c = a.c * sa + b.c * sb;
    if (a.cq_set || b.cq_set || exact)
        f.set_c(c, vantel::rat::add(vantel::rat::mul(a.exact_c(), qa), vantel::rat::mul(b.exact_c(), qb)));
    else
        f.set_c(c);
    normalize(f);
    return f;
}

Form negated(const Form& a) { return combine(a, -1.0, Form{}, 0.0); }

Form truth_form(const Truth& t) {
    Form f;
    if (t.is_const) {
        f.c = t.value ? 1.0 : 0.0;
    } else {
        f.terms.push_back({t.col, t.neg ? -1.0 : 1.0});
        f.c = t.neg ? 1.0 : 0.0;
    }
    return f;
}

bool stated(const Conds& conds) {
    return std::all_of(conds.begin(), conds.end(), [](const Truth& t) { return t.is_const && t.value; });
}

Conds with(const Conds& base, const Truth& extra) {
    Conds c = base;
    c.push_back(extra);
    return c;
}

std::string form_key(char tag, const Form& f) {
    std::string k(1, tag);
    k.reserve(1 + 16 * f.terms.size() + 8);
    for (auto [col, v] : f.terms) {
        put_bytes(k, &col, sizeof col);
        put_bytes(k, &v, sizeof v);
    }
    put_bytes(k, &f.c, sizeof f.c);
    // numbers a double cannot tell apart
    if (f.q.size() == f.terms.size())
        for (const vantel::rat::Rat& q : f.q) {
            const vantel::rat::Rat r = vantel::rat::reduced(q);
            put_bytes(k, &r, sizeof r);
        }
    if (f.cq_set) {
        const vantel::rat::Rat r = vantel::rat::reduced(f.cq);
        put_bytes(k, &r, sizeof r);
    }
    return k;
}

nb::object unwrap(nb::handle n) {
    nb::object cur = nb::borrow(n);
    ChainGuard chain("An expression");
    while (ast::kind(cur) == ast::Kind::Paren) {
        chain.step(cur);
        cur = ast::field(cur, "expression");
    }
    return cur;
}

}  // namespace detail

Shape read_shape(nb::handle node) {
    Shape s;
    s.bare = detail::unwrap(node);
    s.kind = ast::kind(s.bare);
    switch (s.kind) {
        case ast::Kind::BooleanLiteral: s.value = truthy(dict_get(s.bare, "value")); break;
        case ast::Kind::Not: s.a = dict_require(s.bare, "value"); break;
        case ast::Kind::And:
        case ast::Kind::Or:
        case ast::Kind::Implies:
            s.a = dict_require(s.bare, "left");
            s.b = dict_require(s.bare, "right");
            break;
        case ast::Kind::ImplicationConstraint:
            s.a = dict_require(s.bare, "antecedent");
            s.b = dict_require(s.bare, "consequent");
            break;
        case ast::Kind::Constraint:
        case ast::Kind::Binop:
            s.op = ast::op(s.bare);
            // the sides of a comparison only: another operator is refused unread
            if (ast::is_comparison(s.op)) {
                s.a = dict_require(s.bare, "left");
                s.b = dict_require(s.bare, "right");
            }
            break;
        case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Name: case ast::Kind::IndexedName:
        case ast::Kind::NameReferenceIndex: case ast::Kind::Uminus: case ast::Kind::Sum: case ast::Kind::MinAgg:
        case ast::Kind::MaxAgg: case ast::Kind::Paren: case ast::Kind::Conditional: case ast::Kind::TupleLiteral:
        case ast::Kind::Minl: case ast::Kind::Maxl: case ast::Kind::FieldAccess: case ast::Kind::FieldAccessIndex:
        case ast::Kind::Funcall: case ast::Kind::NumberLiteralIndex: case ast::Kind::StringLiteral:
        case ast::Kind::RangeIndex: case ast::Kind::ForallConstraint: case ast::Kind::RangeSpecifier:
        case ast::Kind::NamedRange: case ast::Kind::NamedSet: case ast::Kind::NamedRangeDimension:
        case ast::Kind::NamedSetDimension: case ast::Kind::IndexedSet: case ast::Kind::RangeData:
        case ast::Kind::Dvar: case ast::Kind::DvarIndexed: case ast::Kind::Dexpr: case ast::Kind::DexprIndexed:
        case ast::Kind::TupleType: case ast::Kind::SetOfTuples: case ast::Kind::SetOfTuplesExternal:
        case ast::Kind::SetOfTuplesArrayExternal: case ast::Kind::TypedSet: case ast::Kind::TypedSetExternal:
        case ast::Kind::TupleArray: case ast::Kind::TupleArrayExternal: case ast::Kind::SetDeclaration:
        case ast::Kind::RangeDeclarationInline: case ast::Kind::RangeDeclarationExternal:
        case ast::Kind::ParameterInline: case ast::Kind::ParameterInlineIndexed: case ast::Kind::ParameterExternal:
        case ast::Kind::ParameterExternalIndexed: case ast::Kind::ParameterExternalExplicit:
        case ast::Kind::ParameterExternalExplicitIndexed: case ast::Kind::Minimize: case ast::Kind::Maximize:
        case ast::Kind::Set: case ast::Kind::AuxVar: case ast::Kind::Count: break;
    }
    return s;
}

namespace detail {

bool is_comparison_node(ast::Kind k, ast::Op op) {
    return k == ast::Kind::Constraint || (k == ast::Kind::Binop && ast::is_comparison(op));
}

bool is_comparison_node(const Shape& s) { return is_comparison_node(s.kind, s.op); }

// A node whose value is a truth value by its shape.
bool is_truth_shape(const Shape& s) { return ast::is_truth_shape(s.kind) || is_comparison_node(s); }

bool is_truth_shape(nb::handle node) {
    nb::object n = unwrap(node);
    ast::Kind k = ast::kind(n);
    return ast::is_truth_shape(k) || is_comparison_node(k, ast::op(n));
}

}  // namespace detail

// ---------------------------------------------------------------- forms between the evaluator and the rows

Form Lowering::from_pair(const Pair& p) {
    double v;
    if (!p.val.numeric(v))
        raise_semantic("A comparison or logical operator needs numeric sides, got " + safe_repr(p.val.to_python()));
    Form f;
    const Value c = p.val.is_num ? p.val : Value::number(v);
    f.set_c(c.num, c.exact());
    f.terms.reserve(p.coefs.size());
    f.q.reserve(p.coefs.size());
    for (const CoefTerm& t : p.coefs.items()) {
        f.terms.push_back({t.col, t.v});
        f.q.push_back(t.q);
    }
    return checked(std::move(f));
}

// A value's terms in the evaluator's order, refused when one is not finite.
Form Lowering::checked(Form f) {
    for (const auto& [col, a] : f.terms)
        if (!std::isfinite(a))
            raise_semantic("A logical constraint has a coefficient that is not a finite number (" +
                           float_repr(a) + ")");
    normalize(f);
    return f;
}

Pair Lowering::to_pair(const Truth& t) {
    ++values_;
    Pair p;
    if (!t.is_const) p.coefs.add(t.col, t.neg ? -1.0 : 1.0);
    p.val = (t.is_const ? t.value : t.neg) ? Value::rational(1.0, vantel::rat::Rat::whole(1))
                                           : Value::rational(0.0, vantel::rat::Rat::whole(0));
    return p;
}

// ---------------------------------------------------------------- scopes

Lowering* active(Generator& g) { return g.lowering_on > 0 ? g.lowering.get() : nullptr; }

Scope::Scope(Generator& g) : g_(g) {
    if (!g.lowering) g.lowering = std::make_shared<Lowering>(g);
    ++g.lowering_on;
}

Scope::~Scope() { --g_.lowering_on; }

nb::object build_state(Generator& g) {
    if (!g.lowering) g.lowering = std::make_shared<Lowering>(g);
    return g.lowering->state();
}

void end_build(Generator& g) { g.lowering.reset(); }

bool has_pending(Generator& g) { return static_cast<bool>(g.lowering); }

// ---------------------------------------------------------------- entries over a given state

StateScope::StateScope(Generator& g, nb::handle state) : g_(g) {
    state_of(state);
    Lowering* running = active(g);
    if (running && running->state().is(state)) {
        ++g.lowering_on;
        return;
    }
    own_ = true;
    saved_ = std::move(g.lowering);
    if (!(g.entry_lowering && g.entry_lowering->state().is(state)))
        g.entry_lowering = std::make_shared<Lowering>(g, nb::borrow(state));
    g.lowering = g.entry_lowering;
    ++g.lowering_on;
}

StateScope::~StateScope() {
    --g_.lowering_on;
    if (own_) g_.lowering = std::move(saved_);
}

void StateScope::finish() {
    if (own_) g_.lowering->resolve();
}

}  // namespace vantel::tarnwick::logic
