// A point read as the lowering means it: while a ReadScope is open the
// evaluator's comparisons and connectives are decided at x (strict sides with
// their margin, the check's tolerance) instead of becoming truth columns.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/tolerances.hpp"
#include "tarnwick/logic_lowering.hpp"

namespace vantel::tarnwick::logic {

void Lowering::read_at(const double* x, size_t n) {
    point_ = x;
    npoint_ = n;
}

vantel::tol::Reading Lowering::reading_of(const Form& f) {
    vantel::tol::Reading r;
    r.constant = f.c;
    r.value = f.c;
    r.activity = std::fabs(f.c);
    bool whole = !f.terms.empty();
    std::vector<double> coefs;
    coefs.reserve(f.terms.size());
    for (auto [col, a] : f.terms) {
        if (col < 0 || static_cast<size_t>(col) >= npoint_)
            raise_semantic("Internal error: a column outside the point being checked");
        double v = point_[static_cast<size_t>(col)];
        r.value += a * v;
        r.activity += std::fabs(a * v);
        whole = whole && info(col).integral;
        coefs.push_back(a);
    }
    if (whole) r.whole_k = vantel::tol::whole_scale(coefs.data(), coefs.size());
    return r;
}

// "l op r" at the point, as the lowering means it (strict sides with their margin).
bool Lowering::read_compare(const Form& l, const Form& r, ast::Op op) {
    vantel::tol::Op o;
    if (!vantel::tol::parse_op(ast::text(op), o))
        Generator::raise_error(Generator::unsupported_operator_error(nb::str("comparison"), nb::str(ast::text(op))));
    Form d = combine(l, 1.0, r, -1.0);
    if (std::isnan(d.c)) raise_semantic("A comparison has a side that is not a number (NaN)");
    return vantel::tol::holds(o, reading_of(d));
}

// The truth of a value at the point: "!= 0".
bool Lowering::read_truth(const Form& f) {
    if (f.terms.empty()) {
        if (std::isnan(f.c)) raise_semantic("A truth value is not a number (NaN)");
        return f.c != 0.0;
    }
    return vantel::tol::holds(vantel::tol::Op::NE, reading_of(f));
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
    Form fl = lw->from_pair(l), fr = lw->from_pair(r);
    bool ok = lw->read_compare(fl, fr, op);
    if (amount) {
        vantel::tol::Op o;
        vantel::tol::parse_op(ast::text(op), o);
        *amount = vantel::tol::violation(o, lw->reading_of(combine(fl, 1.0, fr, -1.0)));
    }
    return ok;
}

}  // namespace vantel::tarnwick::logic
