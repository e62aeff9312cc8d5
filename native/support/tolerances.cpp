#include "support/tolerances.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "support/ast.hpp"
#include "support/checked.hpp"
#include "support/pytext.hpp"

namespace vantel::tol {

namespace {

// The distance at which v reads as whole, measured from the number written:
// two units in the last place of v allow for the rounding of a decimal to its
// double (1.000000001 is within 1e-9 of 1 relatively, its double 1e-9 + 8e-17).
double written_eps(double v) { return std::min(kWholeCoef * std::max(1.0, std::fabs(v)), kWholeAbs); }
double whole_eps(double v) {
    const double a = std::fabs(v);
    return written_eps(v) + 2.0 * (std::nextafter(a, HUGE_VAL) - a);
}

// The least denominator q <= kMaxWholeScale with q * x whole, by the
// convergents of x's continued fraction; 0 when there is none.
int64_t denominator(double x) {
    x = std::fabs(x);
    if (!std::isfinite(x)) return 0;
    // Whether x is within the whole-number tolerance of some p / q, from the
    // exact product q * x (in doubles 3 * 137438953471.33333 rounds to
    // 412316860414.0, though the number is 5e-6 from 412316860414 / 3). A
    // number other than 0 is never read as the whole number 0 (1e-9 is no
    // whole number).
    const double eps = whole_eps(x);
    auto whole = [x, eps](int64_t q) {
        const double qd = static_cast<double>(q), p = std::nearbyint(qd * x);
        return p != 0.0 && std::isfinite(p) && std::fabs(std::fma(qd, x, -p)) <= qd * eps;
    };
    if (x == 0.0) return 1;
    if (whole(1)) return 1;
    double rest = x;
    int64_t k1 = 0, k2 = 1;  // denominators of the last two convergents (q_-1 = 0, q_-2 = 1)
    for (int step = 0; step < 64; ++step) {
        double a = std::floor(rest);
        // A partial quotient beyond the limit gives a denominator beyond it
        // (checked first: the product would overflow).
        if (k1 > 0 && a > kMaxWholeScale) return 0;
        int64_t q = static_cast<int64_t>(a) * k1 + k2;
        if (q > static_cast<int64_t>(kMaxWholeScale) || q <= 0) return 0;
        if (whole(q)) return q;
        k2 = k1;
        k1 = q;
        double frac = rest - a;
        if (frac < 1e-15) return 0;
        rest = 1.0 / frac;
        if (!std::isfinite(rest) || rest > 1e15) return 0;
    }
    return 0;
}

// Floor and ceil of n / d (d > 0), exactly.
__int128 floor_div(__int128 n, __int128 d) {
    __int128 q = n / d;
    return (n % d != 0 && n < 0) ? q - 1 : q;
}
__int128 ceil_div(__int128 n, __int128 d) {
    __int128 q = n / d;
    return (n % d != 0 && n > 0) ? q + 1 : q;
}

// A decimal: digits and the power of ten they are scaled by.
struct Decimal {
    __int128 digits = 0;
    int exp = 0;
};

// The decimal a number's text spells (digits, one point of any spelling, an exponent).
Decimal decimal_of(const std::string& t) {
    Decimal p;
    bool neg = false, frac = false;
    size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
        if (t[i] >= '0' && t[i] <= '9') {
            p.digits = p.digits * 10 + (t[i] - '0');
            if (frac) --p.exp;
        } else {
            frac = true;
        }
    }
    if (i + 1 < t.size()) p.exp += std::stoi(t.substr(i + 1));
    if (neg) p.digits = -p.digits;
    return p;
}

// n * 10**e: the decimal v is written with (see kCoarseDoubles).
bool decimal_of(double v, __int128& n, int& e) {
    if (!std::isfinite(v)) return false;
    const Decimal d = decimal_of(float_repr(v));
    n = d.digits;
    e = d.exp;
    return true;
}

bool exact_size(__int128 v) {
    const __int128 lim = static_cast<__int128>(kMaxExactWhole);
    return v <= lim && v >= -lim;
}

// The greatest common divisor of |a| and b (b > 0).
__int128 gcd_of(__int128 a, __int128 b) {
    if (a < 0) a = -a;
    while (b != 0) {
        const __int128 r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// n * 10**p (0 <= p), false past 128 bits.
bool times_ten(__int128 n, int p, __int128& out) {
    out = n;
    for (int i = 0; i < p; ++i)
        if (__builtin_mul_overflow(out, static_cast<__int128>(10), &out)) return false;
    return true;
}

// The whole thresholds of "s*a.x against rhs" with its numbers read as the
// decimals they are written with: every coefs[i] is the decimal of s times
// a[i], exactly, and rhs / s is placed exactly (lo = ceil, hi = floor).
// False where the decimals are not so (or do not fit in 128 bits).
bool decimal_thresholds(const std::vector<int64_t>& a, const double* coefs, size_t n, double rhs, __int128& lo,
                        __int128& hi) {
    size_t j = n;
    for (size_t i = 0; i < n && j == n; ++i)
        if (a[i] != 0) j = i;
    __int128 nj, nr;
    int ej, er;
    if (j == n || !decimal_of(coefs[j], nj, ej) || !decimal_of(rhs, nr, er) || nj == 0) return false;
    const __int128 aj = a[j];
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == 0 || i == j) continue;
        // coefs[i] * a[j] == coefs[j] * a[i], both at the lesser exponent
        __int128 ni, l, r;
        int ei;
        if (!decimal_of(coefs[i], ni, ei)) return false;
        const int e = std::min(ei, ej);
        if (!times_ten(ni, ei - e, l) || !times_ten(nj, ej - e, r) || __builtin_mul_overflow(l, aj, &l) ||
            __builtin_mul_overflow(r, static_cast<__int128>(a[i]), &r) || l != r)
            return false;
    }
    // rhs / s = nr * 10**er * a[j] / (nj * 10**ej)
    __int128 num, den = nj;
    if (__builtin_mul_overflow(nr, aj, &num)) return false;
    if (er >= ej ? !times_ten(num, er - ej, num) : !times_ten(den, ej - er, den)) return false;
    if (den < 0) {
        num = -num;
        den = -den;
    }
    lo = ceil_div(num, den);
    hi = floor_div(num, den);
    return true;
}

}  // namespace

// A number is the decimal written (its double's shortest decimal): whole only where it is.
bool near_whole(double v) { return std::isfinite(v) && v == std::floor(v); }
double floor_whole(double v) { return std::floor(v); }
double ceil_whole(double v) { return std::ceil(v); }

// The least denominator q <= kMaxWholeScale whose fraction p / q lies within
// the reading's distance of n / ten exactly (ten a power of ten), by the
// convergents of n / ten; false when there is none.
bool decimal_fraction(__int128 n, __int128 ten, int64_t& p, int64_t& q) {
    static_assert(kWholeAbs == 1e-6 && kWholeCoef == 1e-9, "the distances below are 10**-6 and 10**-9");
    const bool neg = n < 0;
    const __int128 an = neg ? -n : n;
    __int128 num = an, den = ten;
    __int128 h1 = 1, h2 = 0, k1 = 0, k2 = 1;  // the last two convergents
    const __int128 scale = static_cast<__int128>(kMaxWholeScale);
    while (den != 0) {
        const __int128 a = num / den, r = num - a * den;
        const __int128 h = a * h1 + h2, k = a * k1 + k2;
        if (k > scale) return false;
        // |an / ten - h / k| within min(1e-9 * max(1, an / ten), 1e-6), in whole numbers
        const __int128 diff = an * k - h * ten, ad = diff < 0 ? -diff : diff;
        // never a number other than 0 as 0 (1e-10 is no whole number)
        if (h != 0 && ad * 1000000 <= ten * k && ad * 1000000000 <= k * (an > ten ? an : ten)) {
            if (h > static_cast<__int128>(kMaxExactWhole)) return false;
            p = static_cast<int64_t>(neg ? -h : h);
            q = static_cast<int64_t>(k);
            return true;
        }
        h2 = h1;
        h1 = h;
        k2 = k1;
        k1 = k;
        num = den;
        den = r;
    }
    return false;
}

bool rational(double v, int64_t& p, int64_t& q) {
    __int128 n;
    int e;
    if (v != 0.0 && decimal_of(v, n, e) && e < 0 && e > -12) {
        // The decimal written, read as any number is, by its convergents: past
        // 2^32 its double is itself a fraction with a small denominator
        // (13743895347.398 is 6871947673699 / 500, whose double is 7.2e-7 off
        // it and itself p / 524288), and below it the double of 1.999999 lies
        // within the reading's distance of 1999997 / 999999 as well, which the
        // convergents of the double meet first.
        __int128 ten;
        times_ten(1, -e, ten);  // e > -12: no overflow
        return decimal_fraction(n, ten, p, q);
    }
    q = denominator(v);
    if (q == 0) return false;
    double pv = std::nearbyint(static_cast<double>(q) * v);
    if (!(std::fabs(pv) <= kMaxExactWhole)) return false;
    p = static_cast<int64_t>(pv);
    return true;
}

namespace {

// A few units in the last place of a number: the rounding of a decimal to its double.
constexpr double kSnapUlps = 4.0 * 0x1p-53;

// The whole form with its coefficients at most `cap` after their common divisor.
WholeForm capped_form(const double* coefs, size_t n, double cap) {
    WholeForm w;
    std::vector<int64_t> num(n, 0), den(n, 1);
    int64_t k = 1;
    for (size_t i = 0; i < n; ++i) {
        double a = coefs[i];
        if (a == 0.0) continue;
        if (!rational(a, num[i], den[i])) return w;
        k = std::lcm(k, den[i]);
        if (k > static_cast<int64_t>(kMaxWholeScale)) return w;
    }
    w.a.resize(n);
    int64_t d = 0;
    for (size_t i = 0; i < n; ++i) {
        int64_t v;
        if (!checked_mul(num[i], k / den[i], v) || v == std::numeric_limits<int64_t>::min()) {
            w.a.clear();
            return w;
        }
        w.a[i] = v;
        d = std::gcd(d, v);
    }
    // The limit is on the coefficients the row is written with, after their
    // common divisor: 2147483648*y < 0 is y < 0.
    for (int64_t& v : w.a) {
        if (d > 1) v /= d;
        if (std::fabs(static_cast<double>(v)) > cap) {
            w.a.clear();
            return w;
        }
    }
    w.k = k;
    w.d = d > 0 ? d : 1;
    return w;
}

// Whether every coefficient is k / d times its whole one to within its double's rounding.
bool coefficients_exact(const WholeForm& w, const double* coefs, size_t n) {
    if (w.k <= 0 || w.a.size() != n) return false;
    const double k = static_cast<double>(w.k), d = static_cast<double>(w.d);
    for (size_t i = 0; i < n; ++i) {
        const double a = coefs[i];
        if (a != 0.0 && std::fabs(std::fma(k, a, -(d * static_cast<double>(w.a[i])))) > kSnapUlps * k * std::fabs(a))
            return false;
    }
    return true;
}

}  // namespace

WholeForm whole_form(const double* coefs, size_t n) { return capped_form(coefs, n, kMaxWholeCoef); }

WholeForm truth_form(const double* coefs, size_t n) {
    WholeForm w = whole_form(coefs, n);
    if (w.k > 0) return w;
    // No larger than the row as written: a factor that scales it up (1e-06*z +
    // 2147483648*y is z + 2147483648000000*y, past what HiGHS takes) keeps the margin.
    double amax = 0.0;
    for (size_t i = 0; i < n; ++i) amax = std::max(amax, std::fabs(coefs[i]));
    if (!(amax > kMaxWholeCoef)) return w;
    w = capped_form(coefs, n, std::min(amax, kMaxExactWhole));
    if (!coefficients_exact(w, coefs, n)) return WholeForm{};
    w.as_written = true;
    return w;
}

WholeForm truth_form(const double* coefs, size_t n, const double* truths, size_t m) {
    WholeForm w = truth_form(coefs, n);
    if (m == 0 || w.k <= 0 || w.as_written) return w;
    std::vector<double> all(coefs, coefs + n);
    all.insert(all.end(), truths, truths + m);
    w.as_written = truth_form(all.data(), all.size()).as_written;
    return w;
}

double fraction_gcd(double a, double b) {
    if (a == 0.0 || b == 0.0) return std::fabs(a == 0.0 ? b : a);
    int64_t p1, q1, p2, q2;
    if (!rational(a, p1, q1) || !rational(b, p2, q2)) return 0.0;
    const int64_t q = std::lcm(q1, q2);
    const __int128 n1 = static_cast<__int128>(p1) * (q / q1);
    const __int128 n2 = static_cast<__int128>(p2 < 0 ? -p2 : p2) * (q / q2);
    return static_cast<double>(gcd_of(n1, n2)) / static_cast<double>(q);
}

namespace {

// Whether c is the fraction p / q to within `rel` of its size (by default
// its double's rounding).
bool is_fraction(double c, int64_t p, int64_t q, double rel = kSnapUlps) {
    return std::fabs(std::fma(static_cast<double>(q), c, -static_cast<double>(p))) <=
           rel * static_cast<double>(q) * std::fabs(c);
}

// The whole thresholds of (k / d) * c for c no fraction with a small
// denominator, exactly: a coarse double read as its decimal, any other as the
// double itself (m * 2**e). False past 2**53.
bool double_thresholds(double c, const WholeForm& w, __int128& lo, __int128& hi) {
    const int64_t k = w.k, d = w.d;
    const double t = static_cast<double>(k) * c / static_cast<double>(d);
    if (!(std::fabs(t) <= kMaxExactWhole)) return false;
    __int128 n;
    int e;
    if (std::fabs(c) >= kCoarseDoubles && decimal_of(c, n, e) && e < 0 && e > -12) {
        __int128 ten;
        times_ten(1, -e, ten);  // e > -12: no overflow
        lo = ceil_div(n * k, ten * d);
        hi = floor_div(n * k, ten * d);
        return true;
    }
    // c = m * 2**e exactly, |m| < 2**53; floor(floor(a / b) / c) is floor(a / (b c)), and so for ceil.
    int ex;
    const double f = std::frexp(c, &ex);
    const __int128 num = static_cast<__int128>(static_cast<int64_t>(std::ldexp(f, 53))) * k;
    e = ex - 53;
    if (e >= 0) {
        if (e > 40) return false;
        lo = ceil_div(num << e, d);
        hi = floor_div(num << e, d);
        return true;
    }
    const int s = -e;
    const __int128 fl = s >= 120 ? (num < 0 ? -1 : 0) : num >> s;
    const __int128 ce = s >= 120 ? (num > 0 ? 1 : 0) : -((-num) >> s);
    lo = ceil_div(ce, d);
    hi = floor_div(fl, d);
    return true;
}

// Whether the decimal c is written with is the fraction p / q it reads as, or
// no fraction with a small denominator at all. The decimal written may be
// another fraction its double holds as well: -999999.000003 is 999999000003 /
// 10**6 as written and reads as -(999999 + 1 / 333333), 3e-12 from it, closer
// than the double's spacing; -6442450940.999999 reads as -6442450941. Which
// one a side means decides whether a whole point holds it.
// strict: the decimal must be that fraction, whatever its denominator (a
// number a comparison folds into its side: 5999999.599999999 is written 1e-9
// off 5999999.6, though its double lies within a unit in its last place).
bool written_as(double c, int64_t p, int64_t q, bool strict = false) {
    __int128 num;
    int e;
    if (!decimal_of(c, num, e) || e >= 0 || e <= -30) return true;
    __int128 ten;
    times_ten(1, -e, ten);  // e > -30: no overflow
    const __int128 a = gcd_of(num, ten);
    if (!strict && ten / a > static_cast<__int128>(kMaxWholeScale)) return true;  // no fraction the form could read
    return num * static_cast<__int128>(q) == static_cast<__int128>(p) * ten;
}

}  // namespace

bool snaps_exactly(const WholeForm& w, const double* coefs, size_t n, double c) {
    if (!coefficients_exact(w, coefs, n)) return false;
    int64_t p, q;
    if (c == 0.0 || !rational(c, p, q)) return true;
    // The form is the row only where the fraction is the number written too.
    return is_fraction(c, p, q) && written_as(c, p, q);
}

double whole_scale(const double* coefs, size_t n) { return static_cast<double>(whole_form(coefs, n).k); }

bool written_thresholds(const WholeForm& w, const double* coefs, size_t n, double rhs, __int128& lo, __int128& hi) {
    if (w.k <= 0 || w.a.size() != n || !std::isfinite(rhs)) return false;
    double s = 0.0;
    // Whether the doubles are s times the whole form's; their decimals may be where the doubles are not
    // (0.9999999999 is 3 times 0.3333333333, though 0.9999999999 / 3 is not the double 0.3333333333).
    bool doubles = true;
    for (size_t i = 0; i < n; ++i) {
        const double a = static_cast<double>(w.a[i]);
        if (w.a[i] == 0) {
            if (coefs[i] != 0.0) return false;
            continue;
        }
        if (s == 0.0) s = coefs[i] / a;
        if (!(s > 0.0) || !std::isfinite(s)) return false;
        doubles = doubles && std::fma(s, a, -coefs[i]) == 0.0;
    }
    if (s == 0.0) return false;
    const long double t = static_cast<long double>(rhs) / static_cast<long double>(s);
    if (!(std::fabs(t) < static_cast<long double>(kMaxExactWhole))) return false;
    // The row as written: its doubles may fall on the other side of a whole
    // point than its decimals (1.0000000001*x >= 1000000003.1 holds at x =
    // 1000000003 by 3e-10; its doubles miss it by 1.5e-8, the rounding of the side).
    if (decimal_thresholds(w.a, coefs, n, rhs, lo, hi)) return true;
    if (!doubles) return false;
    // s * f <= rhs < s * (f + 1) exactly: an fma's sign is the exact product's.
    double f = std::floor(static_cast<double>(t));
    while (std::fma(s, f, -rhs) > 0.0) f -= 1.0;
    while (std::fma(s, f + 1.0, -rhs) <= 0.0) f += 1.0;
    hi = static_cast<__int128>(f);
    lo = std::fma(s, f, -rhs) == 0.0 ? hi : hi + 1;
    return true;
}

namespace {

// Whether n1 * 10**e1 == n2 * 10**e2 (false where aligning them overflows).
bool same_decimal(__int128 n1, int e1, __int128 n2, int e2) {
    const int e = std::min(e1, e2);
    __int128 a, b;
    return times_ten(n1, e1 - e, a) && times_ten(n2, e2 - e, b) && a == b;
}

// The double nearest n * 10**e (strtod rounds correctly).
double nearest_decimal(__int128 n, int e) {
    std::string digits;
    const bool neg = n < 0;
    __int128 m = neg ? -n : n;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m != 0);
    const std::string text = (neg ? "-" : "") + digits + "e" + std::to_string(e);
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

namespace {

// The exact sum s * 10**e of the decimals a and b print as (each of 1 to 11 places, or whole).
bool decimal_sum(double a, double b, __int128& s, int& e) {
    __int128 na, nb, sa, sb;
    int ea, eb;
    if (!decimal_of(a, na, ea) || !decimal_of(b, nb, eb) || ea <= -12 || eb <= -12) return false;
    e = std::min(ea, eb);
    return times_ten(na, ea - e, sa) && times_ten(nb, eb - e, sb) && !__builtin_add_overflow(sa, sb, &s);
}

// r as the double nearest the sum of a's and b's decimals (1 to 11 places, or whole), where it is
// not that double already (true then).
bool written_decimals(double a, double b, double& r) {
    // Whole numbers below 2**53 sum exactly.
    if (a == std::floor(a) && b == std::floor(b)) return false;
    __int128 s, nr;
    int e, er;
    if (!decimal_sum(a, b, s, e)) return false;
    if (!decimal_of(r, nr, er) || same_decimal(nr, er, s, e)) return false;
    const double d = nearest_decimal(s, e);
    if (d == r) return false;
    r = d;
    return true;
}

}  // namespace

bool written_sum(double a, double b, double& r) {
    if (!std::isfinite(r) || !(std::fabs(r) >= kCoarseDoubles) || !(std::fabs(r) < kMaxExactWhole)) return false;
    return written_decimals(a, b, r);
}

bool written_side(double a, double b, double& r) {
    if (!std::isfinite(r) || !(std::fabs(r) < kMaxExactWhole) || a == 0.0 || b == 0.0) return false;
    if (std::fabs(r) >= kCoarseDoubles) return written_decimals(a, b, r);
    double d = r;
    if (!written_decimals(a, b, d)) return false;
    // Below 2**32 only the doubles' rounding goes: the side reads as the same fraction (or as none) either way.
    // 999999.997999999 - 1000000 is -0.002000001 written, exactly 1e-9 from -1/500, and stays its
    // doubles' -0.0020000010263174772, which is no fraction, as a number written off its fraction is.
    int64_t p1 = 0, q1 = 0, p2 = 0, q2 = 0;
    const bool f1 = rational(r, p1, q1), f2 = rational(d, p2, q2);
    if (f1 != f2 || (f1 && (p1 != p2 || q1 != q2))) return false;
    r = d;
    return true;
}

bool printed_plus(double c, double w, double& r) {
    __int128 whole, s, nd;
    int e, ed;
    if (c == std::floor(c) || !whole_of(w, whole) || !decimal_sum(c, w, s, e)) return false;
    const double d = nearest_decimal(s, e);
    if (!decimal_of(d, nd, ed) || !same_decimal(nd, ed, s, e)) return false;
    r = d;
    return true;
}

bool exact_whole(__int128 v) { return exact_size(v); }

bool whole_of(double d, __int128& out) {
    if (!std::isfinite(d) || d != std::floor(d) || !(std::fabs(d) < kExactLimit)) return false;
    out = static_cast<__int128>(d);
    return true;
}

double nearest(__int128 v) { return static_cast<double>(v); }

bool held(__int128 v) {
    const double d = nearest(v);
    __int128 back;
    return whole_of(d, back) && back == v;
}

bool whole_thresholds(double c, const WholeForm& w, __int128& lo, __int128& hi, const __int128* exact) {
    const int64_t k = w.k, d = w.d;
    if (k <= 0 || d <= 0) return false;
    if (exact) {
        // |c| < 2^100 and k <= 1e6 < 2^20: the product stays inside 128 bits.
        if (!(std::fabs(nearest(*exact)) < kExactLimit)) return false;
        const __int128 n = *exact * k;
        lo = ceil_div(n, d);
        hi = floor_div(n, d);
        return true;
    }
    if (!std::isfinite(c)) return false;
    int64_t p, q;
    // A side past the limit of whole coefficients reads as written unless it is a fraction to within the
    // rounding of arithmetic on the data and the solvers' tolerance (a hundred 0.03 add up to 3).
    const bool fraction = rational(c, p, q);
    if (w.as_written && !(fraction && is_fraction(c, p, q, std::min(kSideRounding, kPrimalFeasibility / std::fabs(c)))))
        return double_thresholds(c, w, lo, hi);
    if (fraction) {
        __int128 n = static_cast<__int128>(p) * k, m = static_cast<__int128>(q) * d;
        lo = ceil_div(n, m);
        hi = floor_div(n, m);
        return true;
    }
    __int128 whole;
    if (whole_of(c, whole)) {
        // A whole c past what rational() reads (2^53 and beyond): exactly, times k.
        const __int128 n = whole * k;
        lo = ceil_div(n, d);
        hi = floor_div(n, d);
        return true;
    }
    // No fraction with a small denominator: k * c is no whole number.
    return double_thresholds(c, w, lo, hi);
}

bool folded_thresholds(double c, double truths, const WholeForm& w, __int128& lo, __int128& hi) {
    int64_t p1, q1, p2, q2;
    if (truths != 0.0 && w.k > 0 && w.d > 0 && c != 0.0 && std::isfinite(c) && !rational(c, p1, q1) &&
        rational(truths, p2, q2)) {
        // c is no fraction (1e-12 is no whole number): the side is the truths' fraction n / m moved by c, which
        // their sum in doubles loses (-1 + 1e-12 reads as -1, and 1000*y + (z > y) < 1e-12 then cut y = 0).
        // Moved by less than half of 1/m it lies strictly between the whole numbers around n / m.
        const __int128 n = static_cast<__int128>(p2) * w.k, m = static_cast<__int128>(q2) * w.d;
        const double moved = c * static_cast<double>(w.k) / static_cast<double>(w.d);
        if (std::fabs(moved) * static_cast<double>(m) < 0.5) {
            const __int128 f = floor_div(n, m);
            const bool whole = f * m == n;
            lo = whole ? (moved > 0 ? f + 1 : f) : f + 1;
            hi = whole ? (moved > 0 ? f : f - 1) : f;
            return true;
        }
    }
    if (truths == 0.0 || w.k <= 0 || w.d <= 0 || !rational(c, p1, q1) || !rational(truths, p2, q2) ||
        (w.as_written && !is_fraction(c, p1, q1, std::min(kSideRounding, kPrimalFeasibility / std::fabs(c)))))
        return whole_thresholds(c + truths, w, lo, hi);
    // |p| <= 2**53 and q, k <= 1e6: the products stay far inside 128 bits.
    const __int128 n = (static_cast<__int128>(p1) * q2 + static_cast<__int128>(p2) * q1) * w.k;
    const __int128 m = static_cast<__int128>(q1) * q2 * w.d;
    lo = ceil_div(n, m);
    hi = floor_div(n, m);
    return true;
}

bool off_its_fraction(double c) {
    int64_t p, q;
    return c != 0.0 && std::isfinite(c) && rational(c, p, q) && !is_fraction(c, p, q, kSideRounding);
}

namespace {

// v as the fraction p / q its numbers are written as: a whole double as
// itself, any other as the fraction rational() reads where v is that fraction
// to within its double's rounding and written so (not 999999.997999999, which
// reads as 999999.998: 1e-9 is 1e-15 of its size, but a digit written, which
// a fold that cancels to 0.002 keeps).
bool side_fraction(double v, __int128& p, __int128& q) {
    if (!std::isfinite(v)) return false;
    if (v == std::floor(v) && std::fabs(v) <= kMaxExactWhole) {
        p = static_cast<__int128>(v);
        q = 1;
        return true;
    }
    int64_t a, b;
    if (!rational(v, a, b) || !is_fraction(v, a, b) || !written_as(v, a, b, true)) return false;
    p = a;
    q = b;
    return true;
}

// The double of p / q (q > 0) where it reads as that fraction; NaN otherwise.
double fraction_double(__int128 p, __int128 q) {
    const __int128 g = gcd_of(p, q);
    if (g > 1) p /= g, q /= g;
    if (q > static_cast<__int128>(kMaxWholeScale) || !exact_size(p)) return NAN;
    const double d = static_cast<double>(p) / static_cast<double>(q);  // both exact: one rounding
    if (q == 1) return d;
    int64_t a, b;
    return rational(d, a, b) && a == p && b == q ? d : NAN;
}

}  // namespace

double folded_sum(double a, double b) {
    __int128 p1, q1, p2, q2;
    if (!side_fraction(a, p1, q1) || !side_fraction(b, p2, q2)) return NAN;
    // |p| <= 2**53 and q <= 1e6: far inside 128 bits.
    return fraction_double(p1 * q2 + p2 * q1, q1 * q2);
}

double folded_product(double a, double b) {
    __int128 p1, q1, p2, q2;
    if (!side_fraction(a, p1, q1) || !side_fraction(b, p2, q2)) return NAN;
    return fraction_double(p1 * p2, q1 * q2);
}

bool side_as_written(double c, const WholeForm& w, __int128& lo, __int128& hi) {
    if (w.k <= 0 || w.d <= 0 || !std::isfinite(c)) return false;
    return double_thresholds(c, w, lo, hi);
}

bool whole_thresholds(double c, const WholeForm& w, int64_t& lo, int64_t& hi) {
    // The check reads a threshold as the lowering does.
    __int128 l, h;
    if (!whole_thresholds(c, w, l, h)) return false;
    if (!exact_size(l) || !exact_size(h)) return false;
    lo = static_cast<int64_t>(l);
    hi = static_cast<int64_t>(h);
    return true;
}

double check_tolerance(const Reading& r) {
    return r.summed ? kCheckAbs + kWholeRowRounding * r.activity + r.err : kCheckAbs + kCheckRel * r.activity;
}

void read_summed(Reading& r, const double* coefs, const double* values, size_t n, double c) {
    r.summed = false;
    if (r.whole || whole_side(c)) return;
    OutwardSum sum;
    double activity = std::fabs(c);
    for (size_t i = 0; i < n; ++i) {
        const double v = values[i], w = std::nearbyint(v);
        if (!(std::fabs(v) <= kMaxExactWhole) || std::fabs(v - w) > kCheckAbs) return;
        sum.add(coefs[i], w);
        activity += std::fabs(coefs[i] * w);
    }
    sum.add(c);
    if (!std::isfinite(sum.s) || !std::isfinite(activity)) return;
    r.summed = true;
    r.exact = sum.s;
    r.err = sum.err;
    r.activity = activity;
}

double checked_value(const Reading& r) { return r.summed ? r.exact : r.value; }

double strict_margin(const double* coefs, size_t n) {
    double amax = 1.0;
    for (size_t i = 0; i < n; ++i) amax = std::max(amax, std::fabs(coefs[i]));
    return kStrictMargin * amax;
}

namespace {

// v to one significant digit, rounded down: a size for people to read.
double about(double v) {
    if (!(v > 0.0) || !std::isfinite(v)) return v;
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    return std::floor(v / p) * p;
}

}  // namespace

double margin_slack(double r, double moved, double m) {
    return std::fabs(moved - r) - (kTruthSplit * m + kPrimalFeasibility);
}

bool margin_holds(double r, double moved, double m) { return margin_slack(r, moved, m) > 0.0; }

namespace {

// The decimal v prints as (its shortest, as Python prints it).
Decimal printed(double v) { return decimal_of(float_repr(v)); }

// a - b for two decimals, as a double: exactly where they align within 128
// bits, else as their doubles' difference (sizes so far apart that one
// rounding is all either loses: 1e-5 against 1e-100).
double decimal_less(const Decimal& a, const Decimal& b) {
    const int e = std::min(a.exp, b.exp);
    __int128 x, y, d;
    if (times_ten(a.digits, a.exp - e, x) && times_ten(b.digits, b.exp - e, y) && !__builtin_sub_overflow(x, y, &d))
        return static_cast<double>(d) * std::pow(10.0, e);
    return nearest_decimal(a.digits, a.exp) - nearest_decimal(b.digits, b.exp);
}

}  // namespace

double printed_below(double v) {
    if (!std::isfinite(v) || !(std::fabs(v) < 1e17)) return 0.0;
    // v's double itself to 31 places, far below what the difference needs
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.30e", v);
    return decimal_less(decimal_of(buf), printed(v));
}

double margin_printed(double r, double moved, double m, double& slack) {
    const double need = kTruthSplit * m + kPrimalFeasibility, away = moved > r ? HUGE_VAL : -HUGE_VAL;
    const Decimal at = printed(r);
    for (int k = 0; k < 64; ++k, moved = std::nextafter(moved, away)) {
        const double s = std::min(std::fabs(moved - r), std::fabs(decimal_less(printed(moved), at))) - need;
        if (s > 0.0) {
            slack = s;
            return moved;
        }
    }
    slack = 0.0;
    return moved;
}

std::string margin_lost(double threshold, double margin) {
    const double t = std::fabs(threshold);
    const double gap = std::nextafter(t, std::numeric_limits<double>::infinity()) - t;
    return "cannot hold its strict side apart from its threshold in double precision: the side holds by the margin " +
           float_repr(margin) + ", and next to a threshold of size " + float_repr(t) + " doubles are " +
           float_repr(gap) +
           " apart, so the side would close onto the threshold (the solvers would accept the threshold itself). "
           "Rescale the data (larger units) so that its thresholds stay below about " +
           float_repr(about(margin * kMaxExactWhole)) + ".";
}

std::string past_exact_whole() {
    return "compares integer variables with a whole number past 2**53 (after scaling to whole coefficients): the "
           "solvers cannot hold its whole numbers exactly. Rescale the data or bound its sides below 2**53.";
}

std::string inexact_side() {
    return "compares with a whole number past 2**53 that no double holds exactly, or with a number computed from "
           "one (past 2**53 a double holds only some whole numbers): the solvers would compare with another number. "
           "Rescale the data or keep its whole numbers below 2**53.";
}

std::string beyond_infinite(double reach) {
    return "compares terms that span " + float_repr(reach) + " over the bounds of their variables: the "
           "solvers read numbers of " + float_repr(kInfiniteBound) + " or more as infinite and cannot hold such a "
           "comparison. Rescale the data (larger units) or tighten the variables' bounds.";
}

bool too_small(double a) {
    const double m = std::fabs(a);
    return m > kNoiseCoef && m < kSmallestCoef;
}

std::string small_coefficient(double a, const std::string& column, bool integral) {
    const std::string what = "has the coefficient " + float_repr(a) + " on " +
                             (integral ? "the integer variable " : "") + column + ": ";
    const std::string rescale = " Rescale the data (smaller units for the row) so that its coefficients are at least " +
                                float_repr(kSmallestCoef) + ".";
    if (std::fabs(a) <= kDroppedCoef)
        return what + "the solvers ignore coefficients of size " + float_repr(kDroppedCoef) +
               " or less, and would solve another row." + rescale;
    return what + "the solvers hold a row to " + float_repr(kPrimalFeasibility) + ", which lets " + column +
           " pass it by " + float_repr(kPrimalFeasibility / std::fabs(a)) +
           (integral ? " (one unit of it moves the row by only " + float_repr(std::fabs(a)) +
                           ": too little for the solvers to tell its values apart)."
                     : ".") +
           rescale;
}

void read_whole(Reading& r, const WholeForm& w, const double* values, double c, const __int128* exact_c,
                double truths) {
    r.whole = false;
    if (w.k <= 0) return;
    __int128 lo, hi;
    const __int128 minus_c = exact_c ? -*exact_c : 0;
    const bool read = exact_c ? whole_thresholds(-c, w, lo, hi, &minus_c) : folded_thresholds(-c, -truths, w, lo, hi);
    // Thresholds past 2**53 are read too: the lowering holds them where a
    // column shifted to start near zero moves them back within it (3*x ==
    // 27021591321772012 over x near 2**53), and whole arithmetic at the point
    // reads them exactly where doubles would not.
    const __int128 lim = static_cast<__int128>(INT64_MAX);
    if (!read || lo > lim || lo < -lim || hi > lim || hi < -lim) return;
    __int128 t = 0;
    for (size_t i = 0; i < w.a.size(); ++i) {
        double v = values[i];
        // The check has read integrality already; a value far from whole,
        // or too large to add up exactly, leaves the float reading.
        if (!(std::fabs(v) <= kMaxExactWhole) || std::fabs(v - std::nearbyint(v)) > kCheckAbs) return;
        t += static_cast<__int128>(w.a[i]) * static_cast<int64_t>(std::nearbyint(v));
    }
    r.whole = true;
    r.k = w.k;
    r.d = w.d;
    r.t = t;
    r.lo = static_cast<int64_t>(lo);
    r.hi = static_cast<int64_t>(hi);
}

namespace {

// Whole forms: whether t op g holds, g between the thresholds lo and hi.
bool whole_holds(Op op, const Reading& r) {
    switch (op) {
        case Op::Le: return r.t <= r.hi;
        case Op::Lt: return r.t < r.lo;
        case Op::Ge: return r.t >= r.lo;
        case Op::Gt: return r.t > r.hi;
        case Op::Eq: return r.lo == r.hi && r.t == r.lo;
        case Op::Ne: return !(r.lo == r.hi && r.t == r.lo);
        case Op::Unknown: case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::IntDiv: case Op::Mod:
        case Op::Count: break;
    }
    return false;
}

// Signed shortfall of a float reading: <= 0 when it holds exactly, in the
// units of a.x + c; strict sides and '!=' by the margin.
double shortfall(Op op, double d, double m) {
    switch (op) {
        case Op::Le: return d;
        case Op::Lt: return d + m;
        case Op::Ge: return -d;
        case Op::Gt: return m - d;
        case Op::Eq: return std::fabs(d);
        case Op::Ne: return m - std::fabs(d);
        case Op::Unknown: case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::IntDiv: case Op::Mod:
        case Op::Count: break;
    }
    return std::numeric_limits<double>::infinity();
}

}  // namespace

bool truth(Op op, const Reading& r) {
    if (r.whole) return whole_holds(op, r);
    const double s = shortfall(op, r.value, r.margin), split = kTruthSplit * r.margin;
    // Strict sides and '!=' are the negations of '>=', '<=' and '==': true on the split.
    return (op == Op::Lt || op == Op::Gt || op == Op::Ne) ? s <= split : s < split;
}

Decided decide_le(double lo, double hi, double margin) {
    Reading r;
    r.margin = margin;
    r.value = hi;
    if (truth(Op::Le, r)) return Decided::True;
    r.value = lo;
    if (!truth(Op::Le, r)) return Decided::False;
    return Decided::Open;
}

bool holds(Op op, const Reading& r) {
    if (r.whole || op == Op::Lt || op == Op::Gt || op == Op::Ne) return truth(op, r);
    // Rows of stated sides carry no margin: read within the unit margin's half
    // (or the solver's tolerance), whatever the coefficients.
    return shortfall(op, checked_value(r), r.margin) <= std::max(kTruthSplit * kStrictMargin, check_tolerance(r));
}

double violation(Op op, const Reading& r) {
    if (!r.whole) return std::max(0.0, shortfall(op, checked_value(r), r.margin));
    if (whole_holds(op, r)) return 0.0;
    // In the units of a.x + c: how far t is from the nearest whole t that holds.
    double t = static_cast<double>(r.t), lo = static_cast<double>(r.lo), hi = static_cast<double>(r.hi);
    double off = 0.0;
    switch (op) {
        case Op::Le: off = t - hi; break;
        case Op::Lt: off = t - (lo - 1.0); break;
        case Op::Ge: off = lo - t; break;
        case Op::Gt: off = hi + 1.0 - t; break;
        case Op::Eq: off = lo == hi ? std::fabs(t - lo) : std::min(std::fabs(t - lo), std::fabs(t - hi)); break;
        case Op::Ne: off = 1.0; break;
        case Op::Unknown: case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::IntDiv: case Op::Mod:
        case Op::Count: break;
    }
    return off * static_cast<double>(r.d) / static_cast<double>(r.k);
}

}  // namespace vantel::tol
