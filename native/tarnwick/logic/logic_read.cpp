// A point read as the lowering means it: while a ReadScope is open the
// evaluator's comparisons and connectives are decided at x (strict sides with
// their margin, the check's tolerance) instead of becoming truth columns.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/tolerances.hpp"
#include "tarnwick/exact.hpp"
#include "tarnwick/logic/logic_lowering.hpp"

namespace vantel::tarnwick::logic {

void Lowering::read_at(const double* x, size_t n) {
    point_ = x;
    npoint_ = n;
}

// wide: a comparison whose negation the lowering writes, read by its truth form (make_whole).
vantel::tol::Reading Lowering::reading_of(const Form& f, bool wide) {
    vantel::tol::Reading r;
    r.value = f.c;
    r.activity = std::fabs(f.c);
    // A side of truths alone (their weights and its constant, no column) reads exactly as well.
    bool whole = !f.terms.empty() || (folded(f) && f.truths != 0.0);
    std::vector<double> coefs, values;
    coefs.reserve(f.terms.size());
    values.reserve(f.terms.size());
    for (auto [col, a] : f.terms) {
        if (col < 0 || static_cast<size_t>(col) >= npoint_)
            raise_semantic("Internal error: a column outside the point being checked");
        double v = point_[static_cast<size_t>(col)];
        r.value += a * v;
        r.activity += std::fabs(a * v);
        whole = whole && info(col).integral;
        coefs.push_back(a);
        values.push_back(v);
    }
    r.margin = strict_margin(f);
    if (whole) {
        // The constant exactly where the model holds it past what its double does, as make_whole reads it.
        __int128 c_whole = 0;
        const bool exact_c = f.has_exact && exact::whole(constant_of(f), c_whole);
        const bool parts = !exact_c && folded(f);
        // The decided truths' weights are among the form's terms, as make_whole reads them.
        const vantel::tol::WholeForm w = wide ? exact::truth_form(coefs.data(), coefs.size(), constant_of(f))
                                              : vantel::tol::whole_form(coefs.data(), coefs.size());
        vantel::tol::read_whole(r, w, values.data(), parts ? exact::rest_read(f.rest, f.rest_x) : f.c, exact_c ? &c_whole : nullptr,
                                parts ? f.truths : 0.0);
        if (!exact_c) vantel::tol::read_summed(r, coefs.data(), values.data(), coefs.size(), f.c);
    }
    return r;
}

ast::Op Lowering::comparison_op(ast::Op op) {
    if (!ast::is_comparison(op))
        Generator::raise_error(Generator::unsupported_operator_error(nb::str("comparison"), nb::str(ast::text(op))));
    return op;
}

// "l op r" at the point, as the lowering decides it (the truth of a
// comparison whose negation may be read too).
bool Lowering::read_compare(const Form& l, const Form& r, ast::Op op) {
    ast::Op o = comparison_op(op);
    Form d = combine(l, 1.0, r, -1.0);
    if (std::isnan(d.c)) raise_semantic("A comparison has a side that is not a number (NaN)");
    return vantel::tol::truth(o, reading_of(d, true));
}

// The truth of a value at the point: "!= 0".
bool Lowering::read_truth(const Form& f) {
    if (f.terms.empty()) {
        if (std::isnan(f.c)) raise_semantic("A truth value is not a number (NaN)");
        return f.c != 0.0;
    }
    return vantel::tol::truth(ast::Op::Ne, reading_of(f, true));
}

// ---------------------------------------------------------------- entry points

ReadScope::ReadScope(Generator& g, const double* x, size_t n) : g_(g), saved_(std::move(g.lowering)) {
    g.lowering = std::make_shared<Lowering>(g);
    g.lowering->read_at(x, n);
    ++g.lowering_on;
}

ReadScope::~ReadScope() {
    --g_.lowering_on;
    g_.lowering = std::move(saved_);
}

bool read_truth(Generator& g, const Pair& p) {
    Lowering* lw = active(g);
    if (!lw || !lw->reading()) raise_semantic("Internal error: no point is being read");
    return lw->read_truth(lw->from_pair(p));
}

bool read_comparison(Generator& g, const Pair& l, const Pair& r, ast::Op op, double* amount) {
    Lowering* lw = active(g);
    if (!lw || !lw->reading()) raise_semantic("Internal error: no point is being read");
    Form d = combine(lw->from_pair(l), 1.0, lw->from_pair(r), -1.0);
    if (std::isnan(d.c)) raise_semantic("A comparison has a side that is not a number (NaN)");
    ast::Op o = Lowering::comparison_op(op);
    // A stated comparison: its negation is never read (a strict side and '!=' read their whole form where they have one).
    vantel::tol::Reading rd = lw->reading_of(d, o == ast::Op::Lt || o == ast::Op::Gt || o == ast::Op::Ne);
    bool ok = vantel::tol::holds(o, rd);
    if (amount) *amount = vantel::tol::violation(o, rd);
    return ok;
}

}  // namespace vantel::tarnwick::logic
