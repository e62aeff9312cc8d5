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

// n * 10**p (0 <= p), false past 128 bits.
bool times_ten(__int128 n, int p, __int128& out) {
    out = n;
    for (int i = 0; i < p; ++i)
        if (__builtin_mul_overflow(out, static_cast<__int128>(10), &out)) return false;
    return true;
}

}  // namespace

double floor_whole(double v) { return std::floor(v); }
double ceil_whole(double v) { return std::ceil(v); }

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

std::string beyond_infinite(double reach) {
    return "compares terms that span " + float_repr(reach) + " over the bounds of their variables: the "
           "solvers read numbers of " + float_repr(kInfiniteBound) + " or more as infinite and cannot hold such a "
           "comparison. Rescale the data (larger units) or tighten the variables' bounds.";
}

}  // namespace vantel::tol
