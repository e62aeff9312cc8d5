#include "support/reading.hpp"

#include <algorithm>
#include <cmath>

#include "support/pytext.hpp"
#include "support/tolerances.hpp"

namespace vantel::reading {

namespace {

// Whether the double nearest v is v itself.
bool held(i128 v) {
    if (rat::held_whole(v)) return true;
    const double d = static_cast<double>(v);
    if (!std::isfinite(d) || std::fabs(d) >= 1.7e38) return false;
    return static_cast<i128>(d) == v;
}

LeForm refused(std::string why) {
    LeForm f;
    f.kind = LeForm::Refused;
    f.why = std::move(why);
    return f;
}

LeForm decided(bool holds) {
    LeForm f;
    f.kind = holds ? LeForm::Always : LeForm::Never;
    return f;
}

bool exact_and_whole(const Terms& t, bool& any) {
    any = false;
    bool all = t.cq.ok();
    for (size_t i = 0; i < t.size(); ++i) {
        if (t.q[i].ok() ? t.q[i].p == 0 : t.d[i] == 0.0) continue;
        any = true;
        all = all && t.q[i].ok() && t.whole[i];
    }
    return all;
}

// The whole form: a (gcd 1) and the factor L/g, exactly; false past 127 bits.
bool whole_coefficients(const Terms& t, std::vector<i128>& a, Rat& factor) {
    i128 l = 1;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t.q[i].p == 0) continue;
        const Rat r = rat::reduced(t.q[i]);
        l = rat::lcm(l, r.q);
        if (l == 0) return false;
    }
    a.assign(t.size(), 0);
    rat::u128 g = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t.q[i].p == 0) continue;
        const Rat r = rat::reduced(t.q[i]);
        i128 v;
        if (__builtin_mul_overflow(r.p, l / r.q, &v)) return false;
        a[i] = v;
        g = rat::gcd(g, v < 0 ? static_cast<rat::u128>(0) - static_cast<rat::u128>(v) : static_cast<rat::u128>(v));
    }
    const i128 gi = static_cast<i128>(g);
    for (i128& v : a) v /= gi;
    factor = rat::reduced(Rat{l, gi});
    return true;
}

// The constant c times the factor, thresholds and all, as a whole form "a.x + c' <= 0".
LeForm whole_le(const Terms& t, bool strict, bool negate) {
    std::vector<i128> a;
    Rat factor;
    if (!whole_coefficients(t, a, factor)) return refused(past_exact_whole());
    Rat c = rat::mul(t.cq, factor);
    if (!c.ok()) return refused(past_exact_whole());
    if (negate) {
        for (i128& v : a) v = -v;
        c = rat::neg(c);
    }
    // a.x + c <= 0 is a.x <= floor(-c); strict, a.x <= ceil(-c) - 1.
    const Rat side = rat::neg(c);
    const i128 threshold = strict ? rat::ceil(side) - 1 : rat::floor(side);
    LeForm f;
    f.whole = true;
    f.margin = 1.0;
    f.a.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        if (!held(a[i])) return refused(past_exact_whole());
        f.a[i] = static_cast<double>(a[i]);
        if (std::fabs(f.a[i]) >= kLargest) return refused(too_large(f.a[i]));
    }
    f.c_exact = -threshold;
    f.c_held = held(f.c_exact);
    f.c = static_cast<double>(f.c_exact);
    return f;
}

// The power of ten that brings the largest coefficient on a continuous column
// into [1, 10), scaling up only as far as brings the largest coefficient of
// all there. The solvers hold a row to an absolute tolerance, which scaling
// down loosens: an integer column's coefficient, however large, takes whole
// values and must not loosen the continuous terms beside it (10000*ys + tot >
// -3.5 scaled by 1e-4 held tot to 1e-3 and its strict side by 0.1; as written,
// to the solvers' 1e-7 and the margin 1e-5); so does a column its bounds fix,
// which takes one value. Scaled up past its largest
// coefficient, a row's side would grow past what doubles keep a margin apart
// from (4000000000*z + 0.054*u < 3999999998.3562 stays as written).
int scale_of(const Terms& t) {
    double big = 0.0, big_any = 0.0;
    size_t at = t.size(), at_any = t.size();
    for (size_t i = 0; i < t.size(); ++i) {
        const double v = std::fabs(t.q[i].ok() ? rat::to_double(t.q[i]) : t.d[i]);
        if (v > big_any) {
            big_any = v;
            at_any = i;
        }
        if (!t.whole[i] && !t.fixed[i] && v > big) {
            big = v;
            at = i;
        }
    }
    if (at_any == t.size() || !std::isfinite(big_any)) return 0;
    auto power = [&](size_t i, double v) {
        return t.q[i].ok() ? -rat::decimal_exponent(t.q[i]) : -static_cast<int>(std::floor(std::log10(v)));
    };
    const int k_any = power(at_any, big_any);
    if (at == t.size() || !std::isfinite(big)) return k_any;
    return std::max(k_any, std::min(power(at, big), 0));
}

double scaled(const Rat& q, double d, int k) {
    const Rat r = rat::times_pow10(q.ok() ? q : rat::of_binary(d), k);
    if (r.ok()) return rat::to_double(r);
    return d * std::pow(10.0, k);
}

LeForm scaled_le(const Terms& t, bool strict, bool negate) {
    const int k = scale_of(t);
    LeForm f;
    f.scale = k;
    f.a.resize(t.size());
    double least = HUGE_VAL;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t.q[i].ok() ? t.q[i].p == 0 : t.d[i] == 0.0) {
            f.a[i] = 0.0;
            continue;
        }
        const double v = scaled(t.q[i], t.d[i], k);
        if (!std::isfinite(v)) return refused(spread_refused(0.0));
        f.a[i] = negate ? -v : v;
        least = std::min(least, std::fabs(v));
    }
    if (least < kLeastScaled) return refused(spread_refused(least));
    for (double v : f.a)
        if (std::fabs(v) >= kLargest) return refused(spread_too_large(std::fabs(v)));
    const double c = scaled(t.cq, t.cd, k);
    f.c = negate ? -c : c;
    if (strict) {
        if (!margin_holds(f.c, kMargin)) return refused(margin_lost(f.c));
        f.c += kMargin;
    }
    return f;
}

LeForm constant_le(const Terms& t, bool strict, bool negate) {
    if (t.cq.ok()) {
        const int s = negate ? -t.cq.sign() : t.cq.sign();
        return decided(strict ? s < 0 : s <= 0);
    }
    const double c = negate ? -t.cd : t.cd;
    if (std::isnan(c)) return decided(false);
    return decided(strict ? c < 0 : c <= 0);
}

// The most common row: whole coefficients below 10 in size, one of them on a continuous column, and a whole
// constant a double holds. Scaled by 10**0 it is itself, as scaled_le reads it; read here without the
// general path's exact arithmetic (tests compare the two).
bool plain_row(const Terms& t) {
    if (!t.cq.ok() || t.cq.q != 1 || !rat::held_whole(t.cq.p)) return false;
    bool continuous = false;
    for (size_t i = 0; i < t.size(); ++i) {
        const Rat& q = t.q[i];
        if (!q.ok() || q.q != 1) return false;
        if (q.p == 0) continue;
        if (q.p >= 10 || q.p <= -10) return false;
        if (!t.whole[i]) continuous = true;
    }
    return continuous;
}

// Into `f`, whose storage is reused.
void plain_into(const Terms& t, bool strict, bool negate, LeForm& f) {
    f.kind = LeForm::Row;
    f.whole = false;
    f.c_exact = 0;
    f.c_held = true;
    f.margin = kMargin;
    f.scale = 0;
    f.why.clear();
    f.a.resize(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        const double v = static_cast<double>(t.q[i].p);
        f.a[i] = t.q[i].p == 0 ? 0.0 : negate ? -v : v;
    }
    const double c = static_cast<double>(t.cq.p);
    f.c = negate ? -c : c;
    if (strict) {
        if (!margin_holds(f.c, kMargin)) {
            f = refused(margin_lost(f.c));
            return;
        }
        f.c += kMargin;
    }
}

LeForm plain_le(const Terms& t, bool strict, bool negate) {
    LeForm f;
    plain_into(t, strict, negate, f);
    return f;
}

bool general_only = false;

}  // namespace

bool shortcuts() { return !general_only; }

namespace {

LeForm side_le(const Terms& t, bool strict, bool negate) {
    if (!general_only && plain_row(t)) return plain_le(t, strict, negate);
    bool any = false;
    const bool whole = exact_and_whole(t, any);
    if (!any) return constant_le(t, strict, negate);
    return whole ? whole_le(t, strict, negate) : scaled_le(t, strict, negate);
}

}  // namespace

void general_reading_only(bool on) { general_only = on; }

void read_into(const Terms& t, ast::Op op, LeForm& f) {
    const bool strict = op == ast::Op::Lt || op == ast::Op::Gt;
    const bool known = op == ast::Op::Eq || op == ast::Op::Le || op == ast::Op::Lt || op == ast::Op::Ge ||
                       op == ast::Op::Gt;
    if (known && !general_only && plain_row(t))
        plain_into(t, strict, op == ast::Op::Ge || op == ast::Op::Gt, f);
    else
        f = op == ast::Op::Eq                       ? eq_form(t)
            : op == ast::Op::Le || op == ast::Op::Lt ? le_form(t, strict)
                                                     : ge_form(t, strict);
}

LeForm le_form(const Terms& t, bool strict) { return side_le(t, strict, false); }
LeForm ge_form(const Terms& t, bool strict) { return side_le(t, strict, true); }

LeForm eq_form(const Terms& t) {
    bool any = false;
    const bool whole = exact_and_whole(t, any);
    if (!any) {
        if (t.cq.ok()) return decided(t.cq.p == 0);
        return decided(t.cd == 0.0);
    }
    if (!whole) return !general_only && plain_row(t) ? plain_le(t, false, false) : scaled_le(t, false, false);
    std::vector<i128> a;
    Rat factor;
    if (!whole_coefficients(t, a, factor)) return refused(past_exact_whole());
    const Rat c = rat::mul(t.cq, factor);
    if (!c.ok()) return refused(past_exact_whole());
    if (!c.is_whole()) return decided(false);
    LeForm f;
    f.whole = true;
    f.margin = 1.0;
    f.a.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        if (!held(a[i])) return refused(past_exact_whole());
        f.a[i] = static_cast<double>(a[i]);
        if (std::fabs(f.a[i]) >= kLargest) return refused(too_large(f.a[i]));
    }
    f.c_exact = rat::floor(c);
    f.c_held = held(f.c_exact);
    f.c = static_cast<double>(f.c_exact);
    return f;
}

At at_point(const LeForm& f, const double* x) {
    At at;
    at.margin = f.margin;
    at.value = f.c;
    at.activity = std::fabs(f.c);
    bool exact = f.whole;
    i128 sum = f.c_exact;
    for (size_t i = 0; i < f.a.size(); ++i) {
        if (f.a[i] == 0.0) continue;
        const double t = f.a[i] * x[i];
        at.value += t;
        at.activity += std::fabs(t);
        if (!exact) continue;
        const double w = std::nearbyint(x[i]);
        i128 term;
        if (!(std::fabs(w) < 9.2e18) || std::fabs(x[i] - w) > kCheckAbs ||
            __builtin_mul_overflow(static_cast<i128>(f.a[i]), static_cast<i128>(w), &term) ||
            __builtin_add_overflow(sum, term, &sum))
            exact = false;
    }
    at.exact = exact;
    at.whole = sum;
    return at;
}

bool le_true(const At& at) {
    if (at.exact) return at.whole <= 0;
    return at.value < 0.5 * at.margin;
}

bool le_holds(const At& at) {
    if (at.exact) return at.whole <= 0;
    return at.value <= kCheckAbs + kCheckRel * at.activity;
}

bool eq_holds(const At& at) {
    if (at.exact) return at.whole == 0;
    return std::fabs(at.value) <= kCheckAbs + kCheckRel * at.activity;
}

double shortfall(const At& at) {
    if (at.exact) return at.whole > 0 ? static_cast<double>(at.whole) : 0.0;
    return std::max(0.0, at.value);
}

Decided decide_le(double lo, double hi, double margin) {
    if (margin == 1.0) {
        // whole: e takes whole values, and the split at half a unit is exact
        if (hi < 0.5) return Decided::True;
        if (!(lo < 0.5)) return Decided::False;
        return Decided::Open;
    }
    // Scaled: decided only where its rows would decide it, e <= 0 everywhere (true) or e >= margin (false).
    // A box that reaches between the two is left to the rows, which hold neither side there: a point
    // strictly inside a comparison's margin holds neither it nor its negation, whether the box or the
    // rows read it (b == (y > 3) over y in 3.000001..3.000002 is infeasible on both back ends).
    if (hi <= 0.0) return Decided::True;
    if (lo >= margin) return Decided::False;
    return Decided::Open;
}

namespace {

// e's least and largest value over the box (infinite where a side is open), rounded outward, and the
// room a decision needs past them.
struct BoxRange {
    double lo = 0.0, hi = 0.0, room = 0.0;
};

BoxRange box_range(const Terms& t, const double* lo, const double* hi) {
    tol::OutwardSum low, high;
    double size = std::fabs(t.cd);
    low.add(t.cd);
    high.add(t.cd);
    bool open_lo = !std::isfinite(t.cd), open_hi = open_lo;
    for (size_t i = 0; i < t.size(); ++i) {
        const double a = t.d[i];
        if (a == 0.0) continue;
        const double at_lo = a > 0 ? lo[i] : hi[i], at_hi = a > 0 ? hi[i] : lo[i];
        if (std::isinf(at_lo) || std::isnan(at_lo)) open_lo = true;
        else low.add(a, at_lo), size += std::fabs(a * at_lo);
        if (std::isinf(at_hi) || std::isnan(at_hi)) open_hi = true;
        else high.add(a, at_hi), size += std::fabs(a * at_hi);
    }
    BoxRange r;
    r.lo = open_lo ? -HUGE_VAL : low.s - low.err;
    r.hi = open_hi ? HUGE_VAL : high.s + high.err;
    // The doubles of decimals written differ from them by their last place: 1e-12 of the terms' size
    // covers that many times over.
    r.room = 1e-12 * size;
    return r;
}

// A column's bound as a whole number; false for an open or fractional one.
bool whole_bound(double b, i128& out) { return std::fabs(b) < kInfinite && tol::whole_of(b, out); }

// e times the least common multiple of its denominators (a positive number, so e's sign is kept): its
// constant and coefficients as whole numbers, where every number is exact, every column with a coefficient
// takes whole values and each stays within 127 bits (the Gurobi programs take the same steps).
bool whole_terms(const Terms& t, i128& c, std::vector<i128>& w) {
    if (!t.cq.ok()) return false;
    const Rat cq = rat::reduced(t.cq);
    i128 l = cq.q;
    for (size_t i = 0; i < t.size(); ++i) {
        const Rat& a = t.q[i];
        if (a.is_zero()) continue;
        if (!a.ok() || !t.whole[i]) return false;
        l = rat::lcm(l, rat::reduced(a).q);
        if (l == 0) return false;
    }
    if (__builtin_mul_overflow(cq.p, l / cq.q, &c)) return false;
    w.assign(t.size(), 0);
    for (size_t i = 0; i < t.size(); ++i) {
        if (t.q[i].is_zero()) continue;
        const Rat a = rat::reduced(t.q[i]);
        if (__builtin_mul_overflow(a.p, l / a.q, &w[i])) return false;
    }
    return true;
}

// e's least and largest value over the box exactly (times whole_terms' multiple), where whole_terms reads it,
// every bound is whole and the sums stay within 127 bits: such a comparison is read exactly at a point too,
// so it needs no room.
bool exact_ends(const Terms& t, const double* lo, const double* hi, i128& least, i128& most) {
    std::vector<i128> w;
    if (!whole_terms(t, least, w)) return false;
    most = least;
    for (size_t i = 0; i < t.size(); ++i) {
        if (w[i] == 0) continue;
        i128 b_lo, b_hi, at_lo, at_hi;
        if (!whole_bound(lo[i], b_lo) || !whole_bound(hi[i], b_hi) ||
            __builtin_mul_overflow(w[i], w[i] > 0 ? b_lo : b_hi, &at_lo) ||
            __builtin_mul_overflow(w[i], w[i] > 0 ? b_hi : b_lo, &at_hi) ||
            __builtin_add_overflow(least, at_lo, &least) || __builtin_add_overflow(most, at_hi, &most))
            return false;
    }
    return true;
}

}  // namespace

Decided box_le(const Terms& t, const double* lo, const double* hi, bool strict) {
    i128 least, most;
    if (exact_ends(t, lo, hi, least, most)) {
        if (strict ? most < 0 : most <= 0) return Decided::True;
        if (strict ? least >= 0 : least > 0) return Decided::False;
        return Decided::Open;
    }
    // room to spare on either side decides a strict side as it decides the other
    const BoxRange r = box_range(t, lo, hi);
    if (r.hi < -r.room) return Decided::True;
    if (r.lo > r.room) return Decided::False;
    return Decided::Open;
}

Decided box_eq(const Terms& t, const double* lo, const double* hi) {
    i128 least, most;
    if (exact_ends(t, lo, hi, least, most)) return most < 0 || least > 0 ? Decided::False : Decided::Open;
    const BoxRange r = box_range(t, lo, hi);
    if (r.hi < -r.room || r.lo > r.room) return Decided::False;
    return Decided::Open;
}

Terms negated(const Terms& t) {
    Terms n = t;
    for (size_t i = 0; i < n.size(); ++i) {
        n.q[i] = rat::neg(n.q[i]);
        n.d[i] = -n.d[i];
    }
    n.cq = rat::neg(n.cq);
    n.cd = -n.cd;
    return n;
}

namespace {

// The sign of e at a point exactly (as box_le reads its box), where whole_terms reads it and the point's
// values lie within the check's tolerance of whole numbers.
bool exact_at(const Terms& e, const double* x, int& sign) {
    i128 sum;
    std::vector<i128> w;
    if (!whole_terms(e, sum, w)) return false;
    for (size_t i = 0; i < e.size(); ++i) {
        if (w[i] == 0) continue;
        const double v = std::nearbyint(x[i]);
        i128 term;
        if (!(std::fabs(v) < 9.2e18) || std::fabs(x[i] - v) > kCheckAbs ||
            __builtin_mul_overflow(w[i], static_cast<i128>(v), &term) || __builtin_add_overflow(sum, term, &sum))
            return false;
    }
    sign = sum > 0 ? 1 : sum < 0 ? -1 : 0;
    return true;
}

bool le_true_at(const Terms& e, const double* x) {
    const LeForm f = le_form(e, false);
    switch (f.kind) {
        case LeForm::Always: return true;
        case LeForm::Never: return false;
        case LeForm::Refused: {
            // no form holds it: the build refused it, or its box decided it, exactly where its numbers are
            // exact over whole values (as the point is read here), else with room to spare, which the
            // doubles at the point read alike
            int sign;
            if (exact_at(e, x, sign)) return sign <= 0;
            double v = e.cd;
            for (size_t i = 0; i < e.size(); ++i) v += e.d[i] * x[i];
            return v <= 0.0;
        }
        case LeForm::Row: break;
    }
    return le_true(at_point(f, x));
}

bool le_stated_at(const Terms& e, const double* x, double* amount) {
    const LeForm f = le_form(e, false);
    if (f.kind != LeForm::Row) return f.kind != LeForm::Never;
    const At at = at_point(f, x);
    if (amount) *amount = shortfall(at);
    return le_holds(at);
}

}  // namespace

namespace {

// Whole columns under whole coefficients and a whole constant (b[i] == 1, x >= 2 over integers, the usual
// sides of a logical row): the sign of e at the point rounded, exactly, as its whole form reads it (the
// form's factor divides out). False where the general reading decides: a value off a whole number by more
// than kCheckAbs, a sum past 127 bits, any other number.
bool whole_sign(const Terms& e, const double* x, int& sign) {
    if (general_only || !e.cq.ok() || e.cq.q != 1) return false;
    i128 sum = e.cq.p;
    for (size_t i = 0; i < e.size(); ++i) {
        const Rat& q = e.q[i];
        if (q.ok() && q.p == 0) continue;
        if (!q.ok() || q.q != 1 || !e.whole[i]) return false;
        const double w = std::nearbyint(x[i]);
        i128 term;
        if (!(std::fabs(w) < 9.2e18) || std::fabs(x[i] - w) > kCheckAbs ||
            __builtin_mul_overflow(q.p, static_cast<i128>(w), &term) || __builtin_add_overflow(sum, term, &sum))
            return false;
    }
    sign = sum > 0 ? 1 : sum < 0 ? -1 : 0;
    return true;
}

}  // namespace

bool truth_at(const Terms& e, const double* x, ast::Op op) {
    if (int s = 0; whole_sign(e, x, s)) {
        switch (op) {
            case ast::Op::Le: return s <= 0;
            case ast::Op::Ge: return s >= 0;
            case ast::Op::Lt: return s < 0;
            case ast::Op::Gt: return s > 0;
            case ast::Op::Eq: return s == 0;
            case ast::Op::Ne: return s != 0;
            case ast::Op::Unknown: case ast::Op::Add: case ast::Op::Sub: case ast::Op::Mul: case ast::Op::Div:
            case ast::Op::IntDiv: case ast::Op::Mod: case ast::Op::Count: break;
        }
    }
    switch (op) {
        case ast::Op::Le: return le_true_at(e, x);
        case ast::Op::Ge: return le_true_at(negated(e), x);
        case ast::Op::Lt: return !le_true_at(negated(e), x);
        case ast::Op::Gt: return !le_true_at(e, x);
        case ast::Op::Eq: return le_true_at(e, x) && le_true_at(negated(e), x);
        case ast::Op::Ne: return !(le_true_at(e, x) && le_true_at(negated(e), x));
        case ast::Op::Unknown: case ast::Op::Add: case ast::Op::Sub: case ast::Op::Mul: case ast::Op::Div:
        case ast::Op::IntDiv: case ast::Op::Mod: case ast::Op::Count: break;
    }
    return false;
}

bool stated_at(const Terms& e, const double* x, ast::Op op, double* amount) {
    if (amount) *amount = 0.0;
    if (e.size() == 0 && amount && !truth_at(e, x, op)) {
        // numbers alone: broken by the constant's own distance (a truth read as 0 where 1 is stated: 1)
        const double c = e.cq.ok() ? rat::to_double(e.cq) : e.cd;
        *amount = op == ast::Op::Le ? c : op == ast::Op::Ge ? -c : op == ast::Op::Eq ? std::fabs(c) : kMargin;
        return false;
    }
    switch (op) {
        case ast::Op::Le: return le_stated_at(e, x, amount);
        case ast::Op::Ge: return le_stated_at(negated(e), x, amount);
        case ast::Op::Eq: {
            const LeForm f = eq_form(e);
            if (f.kind != LeForm::Row) return f.kind != LeForm::Never;
            const At at = at_point(f, x);
            if (amount) *amount = at.exact ? std::fabs(static_cast<double>(at.whole)) : std::fabs(at.value);
            return eq_holds(at);
        }
        case ast::Op::Lt:
        case ast::Op::Gt:
        case ast::Op::Ne: {
            const bool ok = truth_at(e, x, op);
            if (!ok && amount) *amount = kMargin;
            return ok;
        }
        case ast::Op::Unknown: case ast::Op::Add: case ast::Op::Sub: case ast::Op::Mul: case ast::Op::Div:
        case ast::Op::IntDiv: case ast::Op::Mod: case ast::Op::Count: break;
    }
    return false;
}

bool margin_holds(double side, double m) {
    if (!std::isfinite(side)) return false;
    // The side moved by m stays past the half where the check splits the two sides, and the solvers' tolerance.
    return std::fabs((side + m) - side) > 0.5 * m + 1e-7 && std::fabs((side - m) - side) > 0.5 * m + 1e-7;
}

std::string past_exact_whole() {
    return "compares integer variables with a whole number past 2**53 (after scaling to whole coefficients): the "
           "solvers cannot hold its whole numbers exactly. Rescale the data or bound its sides below 2**53.";
}

double whole_reach(const LeForm& f, const std::vector<ColumnSpan>& box) {
    double reach = 0.0;
    for (size_t i = 0; i < f.a.size() && i < box.size(); ++i) {
        if (f.a[i] == 0.0) continue;
        const ColumnSpan& b = box[i];
        if (!(std::fabs(b.lo) < kInfinite && std::fabs(b.hi) < kInfinite)) continue;
        reach += std::fabs(f.a[i]) * (b.shifted ? b.hi - b.lo : std::max(std::fabs(b.lo), std::fabs(b.hi)));
    }
    return reach;
}

bool reach_held(const LeForm& f, const std::vector<ColumnSpan>& box) {
    if (f.kind != LeForm::Row || !f.whole) return true;
    size_t terms = 0;
    for (double v : f.a) terms += v != 0.0;
    // one term is a bound (its whole form's coefficient is 1): the doubles hold it where its side is held
    return terms < 2 || whole_reach(f, box) <= 9007199254740992.0;
}

std::string reach_past_exact(double reach) {
    return "has terms that reach " + float_repr(reach) +
           " over the bounds of its variables in its whole form (its coefficients made whole), past 2**53, where "
           "the solvers' doubles cannot tell its whole numbers apart. Rescale the data or tighten the variables' "
           "bounds.";
}

std::string too_large(double coefficient) {
    return "has the coefficient " + float_repr(coefficient) +
           " in its whole form (its coefficients made whole and divided by their common divisor), " +
           "past what the solvers hold (HiGHS refuses matrix entries of 1e15 and more); rescale the data so that "
           "its coefficients lie within 1e14 of each other";
}

std::string spread_refused(double least) {
    return "has coefficients whose sizes span more than the solvers hold in one row: scaled so that its largest "
           "coefficient on a continuous variable is between 1 and 10, the least is " +
           float_repr(least) + ", below " + float_repr(kLeastScaled) +
           " (HiGHS drops coefficients of 1e-9 and less, which would make it another row); rescale the variables "
           "so that the row's coefficients lie within 1e8 of each other";
}

std::string spread_too_large(double largest) {
    return "has coefficients whose sizes span more than the solvers hold in one row: scaled so that its largest "
           "coefficient on a continuous variable is between 1 and 10, the largest is " +
           float_repr(largest) +
           ", past what the solvers hold (HiGHS refuses matrix entries of 1e15 and more); rescale the variables "
           "so that the row's coefficients lie within 1e14 of each other";
}

std::string margin_lost(double side) {
    const double t = std::fabs(side);
    const double gap = std::nextafter(t, HUGE_VAL) - t;
    return "cannot hold its strict side apart from its threshold in double precision: the side holds by the margin " +
           float_repr(kMargin) + " (in the row's units: scaled so that its largest coefficient on a continuous variable "
           "is between 1 and 10), and next to "
           "a threshold of size " + float_repr(t) + " doubles are " + float_repr(gap) +
           " apart, so the side would close onto the threshold (the solvers would accept the threshold itself). "
           "Rescale the data (larger units) so that its thresholds stay below about 1e11.";
}

}  // namespace vantel::reading
