// A point read as the lowering means it: while a ReadScope is open the
// evaluator's comparisons and connectives are decided at x (strict sides with
// their margin, the check's tolerance) instead of becoming truth columns.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/reading.hpp"
#include "tarnwick/exact.hpp"
#include "tarnwick/logic/logic_lowering.hpp"

namespace vantel::tarnwick::logic {

void Lowering::read_at(const double* x, size_t n) {
    point_ = x;
    npoint_ = n;
}

vantel::reading::Terms Lowering::terms_at(const Form& f, std::vector<double>& values) {
    vantel::reading::Terms t;
    t.cq = f.exact_c();
    t.cd = f.c;
    values.resize(f.terms.size());
    for (size_t i = 0; i < f.terms.size(); ++i) {
        const int64_t col = f.terms[i].first;
        if (col < 0 || static_cast<size_t>(col) >= npoint_)
            raise_semantic("Internal error: a column outside the point being checked");
        values[i] = point_[static_cast<size_t>(col)];
        t.push(f.term_q(i), f.terms[i].second, info(col).integral, info(col).fixed());
    }
    return t;
}

ast::Op Lowering::comparison_op(ast::Op op) {
    if (!ast::is_comparison(op))
        Generator::raise_error(Generator::unsupported_operator_error(nb::str("comparison"), nb::str(ast::text(op))));
    return op;
}

// "l op r" at the point, as the lowering decides it (the truth of a
// comparison whose negation may be read too).
// Data alone on both sides, the same infinity on each (cap == infinity): the sides' own truth, as the build
// decides it; false where there is none.
static bool infinite_sides(const Form& l, const Form& r, ast::Op o, bool& truth) {
    if (!l.terms.empty() || !r.terms.empty() || !std::isinf(l.c) || std::isnan(r.c)) return false;
    truth = ast::holds(l.c, o, r.c);
    return true;
}

bool Lowering::read_compare(const Form& l, const Form& r, ast::Op op) {
    ast::Op o = comparison_op(op);
    Form d = combine(l, 1.0, r, -1.0);
    bool truth = false;
    if (std::isnan(d.c) && infinite_sides(l, r, o, truth)) return truth;
    if (std::isnan(d.c)) raise_semantic("A comparison has a side that is not a number (NaN)");
    std::vector<double> values;
    const vantel::reading::Terms t = terms_at(d, values);
    return vantel::reading::truth_at(t, values.data(), o);
}

// The truth of a value at the point: "!= 0".
bool Lowering::read_truth(const Form& f) {
    if (f.terms.empty()) {
        if (std::isnan(f.c)) raise_semantic("A truth value is not a number (NaN)");
        return f.c != 0.0;
    }
    std::vector<double> values;
    const vantel::reading::Terms t = terms_at(f, values);
    return vantel::reading::truth_at(t, values.data(), ast::Op::Ne);
}

bool Lowering::read_stated(const Form& d, ast::Op o, double* amount) {
    std::vector<double> values;
    const vantel::reading::Terms t = terms_at(d, values);
    return vantel::reading::stated_at(t, values.data(), o, amount);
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
    const Form lf = lw->from_pair(l), rf = lw->from_pair(r);
    Form d = combine(lf, 1.0, rf, -1.0);
    ast::Op o = Lowering::comparison_op(op);
    bool truth = false;
    if (std::isnan(d.c) && infinite_sides(lf, rf, o, truth)) {
        if (!truth && amount) *amount = std::numeric_limits<double>::infinity();
        return truth;
    }
    if (std::isnan(d.c)) raise_semantic("A comparison has a side that is not a number (NaN)");
    return lw->read_stated(d, o, amount);
}

}  // namespace vantel::tarnwick::logic
