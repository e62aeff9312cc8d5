#include "support/tolerances.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace vantel::tol {

namespace {

bool near_whole(double v) { return std::fabs(v - std::nearbyint(v)) <= kWholeCoef * std::max(1.0, std::fabs(v)); }

// The least denominator q <= kMaxWholeScale with q * x whole, by the
// convergents of x's continued fraction; 0 when there is none.
int64_t denominator(double x) {
    x = std::fabs(x);
    if (!std::isfinite(x)) return 0;
    if (near_whole(x)) return 1;
    double rest = x;
    int64_t k1 = 0, k2 = 1;  // denominators of the last two convergents (q_-1 = 0, q_-2 = 1)
    for (int step = 0; step < 64; ++step) {
        double a = std::floor(rest);
        // A partial quotient beyond the limit gives a denominator beyond it
        // (checked first: the product would overflow).
        if (k1 > 0 && a > kMaxWholeScale) return 0;
        int64_t q = static_cast<int64_t>(a) * k1 + k2;
        if (q > static_cast<int64_t>(kMaxWholeScale) || q <= 0) return 0;
        if (near_whole(static_cast<double>(q) * x)) return q;
        k2 = k1;
        k1 = q;
        double frac = rest - a;
        if (frac < 1e-15) return 0;
        rest = 1.0 / frac;
        if (!std::isfinite(rest) || rest > 1e15) return 0;
    }
    return 0;
}

}  // namespace

double whole_scale(const double* coefs, size_t n) {
    int64_t k = 1;
    double amax = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double a = coefs[i];
        if (a == 0.0) continue;
        amax = std::max(amax, std::fabs(a));
        if (near_whole(static_cast<double>(k) * a)) continue;
        int64_t q = denominator(a);
        if (q == 0) return 0.0;
        k = std::lcm(k, q);
        if (k > static_cast<int64_t>(kMaxWholeScale)) return 0.0;
    }
    if (static_cast<double>(k) * amax > kMaxWholeCoef) return 0.0;
    return static_cast<double>(k);
}

bool parse_op(const char* text, Op& out) {
    static const struct {
        const char* t;
        Op op;
    } table[] = {{"<=", Op::LE}, {"<", Op::LT}, {">=", Op::GE}, {">", Op::GT}, {"==", Op::EQ}, {"!=", Op::NE}};
    for (const auto& e : table)
        if (std::strcmp(text, e.t) == 0) {
            out = e.op;
            return true;
        }
    return false;
}

double check_tolerance(const Reading& r) { return kCheckAbs + kCheckRel * r.activity; }

namespace {

// Signed shortfall of the comparison: <= 0 when it holds exactly (whole
// forms in the units of k * a.x, else of a.x + c).
double shortfall(Op op, const Reading& r, bool& whole_units) {
    whole_units = r.whole_k > 0.0;
    if (whole_units) {
        double k = r.whole_k;
        double t = k * (r.value - r.constant);  // k * a.x, whole at an integral point
        double g = -k * r.constant;
        double eps = kWholeCoef * std::max(1.0, std::fabs(g));
        double lt = std::ceil(g - eps) - 1.0, le = std::floor(g + eps);
        double ge = std::ceil(g - eps), gt = std::floor(g + eps) + 1.0;
        switch (op) {
            case Op::LE: return t - le;
            case Op::LT: return t - lt;
            case Op::GE: return ge - t;
            case Op::GT: return gt - t;
            case Op::EQ: return std::fabs(t - g);
            case Op::NE: return std::min(t - lt, gt - t);
        }
        return 0.0;
    }
    double d = r.value;
    double m = kStrictMargin;
    switch (op) {
        case Op::LE: return d;
        case Op::LT: return d + m;
        case Op::GE: return -d;
        case Op::GT: return m - d;
        case Op::EQ: return std::fabs(d);
        case Op::NE: return m - std::fabs(d);
    }
    return 0.0;
}

}  // namespace

bool holds(Op op, const Reading& r) {
    bool whole;
    double s = shortfall(op, r, whole);
    double tol = check_tolerance(r) * (whole ? r.whole_k : 1.0);
    return s <= tol;
}

double violation(Op op, const Reading& r) {
    bool whole;
    double s = shortfall(op, r, whole);
    if (whole) s /= r.whole_k;
    return std::max(0.0, s);
}

}  // namespace vantel::tol
