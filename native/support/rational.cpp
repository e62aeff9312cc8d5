/*
 * Calculates with fractions p/q of 128-bit integers, where add, sub, mul and div give the exact
 * result or Rat::none(), never a rounded one. They try the plain products first, and when mul_ok
 * or add_ok reports an overflow they try again with reduced operands before giving up. A none
 * operand makes their result none, so a chain of calls needs one check at its end. Fractions are
 * not kept in lowest terms, so values must be compared with cmp and not field by field.
 * Denominators must stay positive, since floor, ceil and cmp rely on it.
 */
#include "support/rational.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vantel::rat {

namespace {

// All 128 bits set and shifted right by one: 2**127 - 1, the largest i128.
constexpr i128 kMax = static_cast<i128>(~static_cast<u128>(0) >> 1);
// Past this a result is brought to lowest terms before it grows further.
constexpr i128 kReduceAt = static_cast<i128>(1) << 96;

// The subtraction is unsigned, so even the lowest value, -2**127, gives its magnitude 2**127;
// negating it as a signed number would overflow.
u128 uabs(i128 v) { return v < 0 ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v); }

bool fits64(i128 v) { return static_cast<i128>(static_cast<int64_t>(v)) == v; }
bool mul_ok(i128 a, i128 b, i128& r) {
    // Two factors within 64 bits cannot pass 127: no overflow check (a library call) needed.
    if (fits64(a) && fits64(b)) {
        r = a * b;
        return true;
    }
    return !__builtin_mul_overflow(a, b, &r);
}
bool add_ok(i128 a, i128 b, i128& r) { return !__builtin_add_overflow(a, b, &r); }

// Reducing costs a gcd, so small results are left as they are: 2/4 stays 2/4.
Rat tidy(Rat r) {
    if (!r.ok()) return r;
    if (r.q > kReduceAt || r.p > kReduceAt || r.p < -kReduceAt) return reduced(r);
    return r;
}

}  // namespace

u128 gcd(u128 a, u128 b) {
    // A zero must be handled before the shifts, because counting the trailing zeros of 0 is
    // undefined.
    if (a == 0) return b;
    if (b == 0) return a;
    // Binary gcd on the halves' trailing zeros.
    auto ctz = [](u128 v) {
        const uint64_t lo = static_cast<uint64_t>(v);
        return lo ? __builtin_ctzll(lo) : 64 + __builtin_ctzll(static_cast<uint64_t>(v >> 64));
    };
    const int shift = std::min(ctz(a), ctz(b));
    // For 12 and 18 the shared shift is 1 and a becomes 3. b goes from 18 to 9, then 9 - 3 = 6,
    // then 3, then 0, and 3 << 1 gives 6.
    a >>= ctz(a);
    while (b != 0) {
        b >>= ctz(b);
        if (a > b) std::swap(a, b);
        // Both numbers are odd here, so the difference is even and the next round shifts out at
        // least one bit; this is what brings b down to zero.
        b -= a;
    }
    return a << shift;
}

// Divides before it multiplies to keep the product small. The result 0 also stands for an
// overflow, so a caller with nonzero arguments must read it as a failure.
i128 lcm(i128 a, i128 b) {
    if (a == 0 || b == 0) return 0;
    const i128 g = static_cast<i128>(gcd(uabs(a), uabs(b)));
    i128 r;
    if (!mul_ok(a / g, b, r)) return 0;
    return r < 0 ? -r : r;
}

// 10**38 is the largest power of ten below 2**127. Outside 0..38 the result is 0, so callers keep
// k within these limits first.
i128 pow10(int k) {
    static const auto table = [] {
        struct T {
            i128 v[39];
        } t{};
        t.v[0] = 1;
        for (int i = 1; i < 39; ++i) t.v[i] = t.v[i - 1] * 10;
        return t;
    }();
    return k >= 0 && k <= 38 ? table.v[k] : 0;
}

// Zero is brought to 0/1 whatever its denominator. Otherwise g divides the positive q and is no
// larger, so it fits an i128 again.
Rat reduced(const Rat& a) {
    if (!a.ok()) return a;
    if (a.p == 0) return Rat{0, 1};
    const u128 g = gcd(uabs(a.p), static_cast<u128>(a.q));
    if (g <= 1) return a;
    return Rat{a.p / static_cast<i128>(g), a.q / static_cast<i128>(g)};
}

// Collects the digits in m and the place of the point in scale: "12.50" gives 1250 and -2, then
// 125 and -1, and so 125/10. A text without digits, with blanks or with anything left over at the
// end gives none.
Rat of_text(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    i128 m = 0;
    int scale = 0;  // value = m * 10**scale
    bool digits = false, lost = false;
    auto digit = [&](char c, bool fraction) {
        digits = true;
        const int d = c - '0';
        // Leading zeros take no room in m, but after the point they still move the scale: "0.001"
        // ends with m = 1 and scale = -3.
        if (m == 0 && d == 0) {
            if (fraction) --scale;
            return;
        }
        i128 next;
        if (!lost && mul_ok(m, 10, next) && add_ok(next, d, next)) {
            m = next;
            if (fraction) --scale;
        } else {
            // More digits than 127 bits hold: exact only if the rest are zeros.
            if (d != 0) lost = true;
            // A zero that no longer fits is left out of m. Before the point it still stands for a
            // factor of ten; after the point it changes nothing.
            if (!fraction) ++scale;
        }
    };
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) digit(s[i], false);
    if (i < s.size() && s[i] == '.')
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) digit(s[i], true);
    if (!digits || lost) return Rat::none();
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
        if (i >= s.size()) return Rat::none();
        long e = 0;
        // The exponent stops growing once it reaches 100000, so a long run of digits cannot
        // overflow it, while the loop still consumes them.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            if (e < 100000) e = e * 10 + (s[i] - '0');
        scale += static_cast<int>(eneg ? -e : e);
    }
    if (i != s.size()) return Rat::none();
    if (m == 0) return Rat{0, 1};
    while (scale < 0 && m % 10 == 0) {
        m /= 10;
        ++scale;
    }
    // The sign is applied last, so the digits above were collected as a positive number.
    if (negative) m = -m;
    return times_pow10(Rat{m, 1}, scale);
}

// Goes through the shortest decimal that reads back to d, so 0.1 becomes 1/10 and not the binary
// fraction stored for it. The result is none when that decimal does not fit, as for 1e300.
Rat of_double_general(double d) {
    if (!std::isfinite(d)) return Rat::none();
    if (d == 0.0) return Rat{0, 1};
    // within 2**53: converted through 64 bits, not by the 128-bit library call
    if (std::fabs(d) < 9007199254740992.0 && d == std::trunc(d))
        return Rat{static_cast<i128>(static_cast<long long>(d)), 1};
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (res.ec != std::errc()) return Rat::none();
    return of_text(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

Rat of_double(double d) {
    if (!std::isfinite(d) || d == 0.0) return of_double_general(d);
    const double ad = std::fabs(d);
    if (ad < 9007199254740992.0 && d == std::trunc(d)) return Rat{static_cast<i128>(static_cast<long long>(d)), 1};
    // A short decimal without printing it: the least k for which some whole m reads back as d from m / 10**k
    // gives the shortest decimal (m has no trailing zero, as of_text leaves it). While 10**-k is wider than
    // d's spacing, one m at most reads back, and it lies within 1 of d * 10**k rounded.
    static constexpr double kTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
                                      1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
    const double spacing = std::nextafter(ad, HUGE_VAL) - ad;
    for (int k = 1; k < 18; ++k) {
        // Once 10**-k is no wider than the spacing, several m may read back as d, and the first
        // one found need not be the one a printer would choose; the general way decides then.
        if (1.0 / kTen[k] <= spacing) break;
        const double scaled = d * kTen[k];
        // Below 2**52 the numbers n - 1, n and n + 1 are all exact doubles.
        if (std::fabs(scaled) >= 4503599627370496.0) break;
        const double n = std::nearbyint(scaled);
        // The product d * 10**k is itself rounded, so the neighbours are tried too. m and 10**k
        // are exact, so the one division rounds just as reading the decimal would. For 0.25, k = 1
        // tries 2, 1 and 3 in vain and k = 2 finds 25/100.
        for (double m : {n, n - 1.0, n + 1.0})
            if (m != 0.0 && m / kTen[k] == d) return Rat{static_cast<i128>(static_cast<long long>(m)), pow10(k)};
    }
    return of_double_general(d);
}

// Gives the exact value stored in d, unlike of_double: 0.1 becomes 3602879701896397 / 2**55.
// to_double needs this to measure its rounding error.
Rat of_binary(double d) {
    if (!std::isfinite(d)) return Rat::none();
    if (d == 0.0) return Rat{0, 1};
    int e = 0;
    const double m = std::frexp(d, &e);  // d = m * 2**e, 0.5 <= |m| < 1
    i128 mant = static_cast<i128>(std::ldexp(m, 53));
    int shift = e - 53;
    // Dropping the zero bits gives lowest terms and keeps the denominator small: for 0.75 the pair
    // 3 * 2**51 and -53 becomes 3 and -2, which is 3/4.
    while (shift < 0 && (mant & 1) == 0) {
        mant >>= 1;
        ++shift;
    }
    if (shift >= 0) {
        // The mantissa has at most 53 bits, so a shift of up to 72 stays within 125 bits.
        if (shift > 72) return Rat::none();
        return Rat{mant * (static_cast<i128>(1) << shift), 1};
    }
    if (-shift > 125) return Rat::none();
    return Rat{mant, static_cast<i128>(1) << (-shift)};
}

Rat times_pow10(const Rat& a, int k) {
    if (!a.ok() || a.p == 0 || k == 0) return a;
    if (k > 38 || k < -38) {
        // In steps, reducing between them.
        Rat r = a;
        while (k != 0 && r.ok()) {
            // A step is at most 18, so the inner call does not come back to this branch. The first
            // step that does not fit gives none and ends the loop, even for a huge k.
            const int step = k > 0 ? std::min(k, 18) : std::max(k, -18);
            r = reduced(times_pow10(r, step));
            k -= step;
        }
        return r;
    }
    Rat r = a;
    if (k > 0) {
        // Divide out of the denominator first.
        while (k > 0 && r.q % 10 == 0) {
            // For 3/100 and k = 3 the denominator falls to 1 and k to 1, so only 3 * 10 is left to
            // multiply.
            r.q /= 10;
            --k;
        }
        i128 p;
        if (mul_ok(r.p, pow10(k), p)) return Rat{p, r.q};
        r = reduced(r);
        if (mul_ok(r.p, pow10(k), p)) return Rat{p, r.q};
        return Rat::none();
    }
    k = -k;
    while (k > 0 && r.p % 10 == 0) {
        // The same in the other direction: 500 and k = -2 give 5/1 without a growing denominator.
        r.p /= 10;
        --k;
    }
    i128 q;
    if (mul_ok(r.q, pow10(k), q)) return Rat{r.p, q};
    r = reduced(r);
    if (mul_ok(r.q, pow10(k), q)) return Rat{r.p, q};
    return Rat::none();
}

// Equal denominators need only the sum of the numerators. The other case multiplies crosswise, and
// an overflow in either leads to the slower way below.
Rat add(const Rat& a, const Rat& b) {
    if (!a.ok() || !b.ok()) return Rat::none();
    i128 p;
    if (a.q == b.q) {
        if (add_ok(a.p, b.p, p)) return tidy(Rat{p, a.q});
    } else {
        i128 x, y, q;
        if (mul_ok(a.p, b.q, x) && mul_ok(b.p, a.q, y) && add_ok(x, y, p) && mul_ok(a.q, b.q, q))
            return tidy(Rat{p, q});
    }
    // Over the least common denominator, in lowest terms.
    const Rat ra = reduced(a), rb = reduced(b);
    const i128 l = lcm(ra.q, rb.q);
    // Both denominators are nonzero, so a 0 from lcm can only mean an overflow.
    if (l == 0) return Rat::none();
    i128 x, y;
    if (mul_ok(ra.p, l / ra.q, x) && mul_ok(rb.p, l / rb.q, y) && add_ok(x, y, p)) return reduced(Rat{p, l});
    return Rat::none();
}

// -2**127 has no positive counterpart in an i128, so its negation is none.
Rat neg(const Rat& a) {
    if (!a.ok() || a.p == -kMax - 1) return a.ok() ? Rat::none() : a;
    return Rat{-a.p, a.q};
}

Rat abs(const Rat& a) { return a.p < 0 ? neg(a) : a; }

// If b cannot be negated, neg gives none and add passes it on.
Rat sub(const Rat& a, const Rat& b) { return add(a, neg(b)); }

Rat mul(const Rat& a, const Rat& b) {
    if (!a.ok() || !b.ok()) return Rat::none();
    if (a.p == 0 || b.p == 0) return Rat{0, 1};
    i128 p, q;
    if (mul_ok(a.p, b.p, p) && mul_ok(a.q, b.q, q)) return tidy(Rat{p, q});
    // Cross-reduced.
    const Rat ra = reduced(a), rb = reduced(b);
    // Each numerator is reduced against the other denominator before multiplying. For 4/9 times
    // 3/8, g1 = 4 and g2 = 3 leave 1/3 times 1/2, which is 1/6. The result is in lowest terms and
    // needs no tidy.
    const i128 g1 = static_cast<i128>(gcd(uabs(ra.p), static_cast<u128>(rb.q)));
    const i128 g2 = static_cast<i128>(gcd(uabs(rb.p), static_cast<u128>(ra.q)));
    if (mul_ok(ra.p / g1, rb.p / g2, p) && mul_ok(ra.q / g2, rb.q / g1, q)) return Rat{p, q};
    return Rat::none();
}

// Multiplies by the reciprocal and moves the sign of b into its numerator, so the denominator
// stays positive: 1/2 by -3/4 becomes 1/2 times -4/3, or -4/6. A zero divisor gives none.
Rat div(const Rat& a, const Rat& b) {
    if (!a.ok() || !b.ok() || b.p == 0) return Rat::none();
    Rat inv = b.p < 0 ? Rat{-b.q, -b.p} : Rat{b.q, b.p};
    if (b.p == -kMax - 1) return Rat::none();
    return mul(a, inv);
}

// C++ division cuts toward zero, so a negative remainder means the quotient is one too high: -7/2
// gives -3 with remainder -1, and so -4.
i128 floor(const Rat& a) {
    i128 d = a.p / a.q, r = a.p % a.q;
    return r < 0 ? d - 1 : d;
}

// Only a positive remainder lifts the quotient: 7/2 gives 4, while -7/2 is already right at -3.
i128 ceil(const Rat& a) {
    i128 d = a.p / a.q, r = a.p % a.q;
    return r > 0 ? d + 1 : d;
}

int cmp(const Rat& a0, const Rat& b0) {
    Rat a = a0, b = b0;
    // Continued fractions: whole parts first, then the reciprocals of what is left.
    int flip = 1;
    // Each round is a step of Euclid's algorithm on both fractions, which takes fewer than 190
    // steps for 127-bit numbers, so the limit of 400 is not what ends the loop.
    for (int guard = 0; guard < 400; ++guard) {
        if (a.q == b.q) return flip * (a.p < b.p ? -1 : a.p > b.p ? 1 : 0);
        i128 x, y;
        // Both denominators are positive, so the cross products stand in the same order as the
        // fractions. Only an overflow leads on to the whole parts.
        if (mul_ok(a.p, b.q, x) && mul_ok(b.p, a.q, y)) return flip * (x < y ? -1 : x > y ? 1 : 0);
        const i128 fa = floor(a), fb = floor(b);
        if (fa != fb) return flip * (fa < fb ? -1 : 1);
        const i128 ra = a.p - fa * a.q, rb = b.p - fb * b.q;  // 0 <= r < q
        // The whole parts are equal here, so a side without a remainder is the smaller one, unless
        // neither has any. The test also keeps a zero from becoming a denominator.
        if (ra == 0 || rb == 0) return flip * (ra == rb ? 0 : ra == 0 ? -1 : 1);
        // ra/a.q against rb/b.q is the reverse of a.q/ra against b.q/rb.
        a = Rat{a.q, ra};
        b = Rat{b.q, rb};
        flip = -flip;
    }
    return 0;
}

double to_double(const Rat& a) {
    if (!a.ok()) return std::nan("");
    constexpr i128 k53 = static_cast<i128>(1) << 53;
    if (a.q == 1 && a.p > -k53 && a.p < k53) return static_cast<double>(a.p);
    // Both numbers are exact as doubles, so the single division gives the correctly rounded
    // result.
    if (a.p > -k53 && a.p < k53 && a.q < k53) return static_cast<double>(a.p) / static_cast<double>(a.q);
    const Rat r = reduced(a);
    double d = static_cast<double>(static_cast<long double>(r.p) / static_cast<long double>(r.q));
    // The quotient of long doubles is rounded twice: the nearest of it and its neighbours, exactly
    // (a half to the even one), wherever the differences hold in 127 bits.
    if (!std::isfinite(d)) return d;
    const double around[2] = {std::nextafter(d, -HUGE_VAL), std::nextafter(d, HUGE_VAL)};
    Rat best = abs(sub(r, of_binary(d)));
    // If the exact error of d does not fit, there is nothing to compare against and d stays as the
    // long double quotient gave it.
    if (!best.ok()) return d;
    for (const double c : around) {
        const Rat off = abs(sub(r, of_binary(c)));
        if (!off.ok() || !std::isfinite(c)) continue;
        const int k = cmp(off, best);
        uint64_t bits;
        std::memcpy(&bits, &c, sizeof bits);
        // The lowest bit of the pattern is the lowest bit of the significand, so 0 marks the even
        // neighbour, which wins a tie.
        if (k < 0 || (k == 0 && (bits & 1) == 0)) {
            best = off;
            d = c;
        }
    }
    return d;
}

namespace {

// 10**k as a rational (times_pow10(1, k) without its loops).
Rat power_of_ten(int k) {
    if (k >= 0 && k <= 38) return Rat{pow10(k), 1};
    if (k < 0 && k >= -38) return Rat{1, pow10(-k)};
    // Beyond 38 either way the power may not fit and is then none, so callers test ok() before
    // they compare.
    return times_pow10(Rat{1, 1}, k);
}

}  // namespace

// Finds the e for which 10**e <= |a| < 10**(e + 1): 1234 gives 3 and 1/50 gives -2. a must not be
// zero, since no power of ten lies below it.
int decimal_exponent(const Rat& a) {
    const Rat m = abs(a);
    if (m.q == 1 && m.p > 0 && m.p < static_cast<i128>(1000000000000000000LL)) {
        // A whole number's digits, counted.
        const auto v = static_cast<unsigned long long>(m.p);
        int e = 0;
        for (unsigned long long t = 10; e < 18 && v >= t; t *= 10) ++e;
        return e;
    }
    int e = static_cast<int>(std::floor(std::log10(std::fabs(to_double(m)))));
    // The logarithm of a double may be a unit off at the powers of ten.
    for (int i = 0; i < 3; ++i) {
        const Rat lo = power_of_ten(e);
        // The exact comparison corrects the estimate: if m lies below 10**e, e is one too high,
        // and if it reaches 10**(e + 1), one too low. A power that does not fit is not compared.
        if (lo.ok() && cmp(m, lo) < 0) {
            --e;
            continue;
        }
        const Rat hi = power_of_ten(e + 1);
        if (hi.ok() && cmp(m, hi) >= 0) {
            ++e;
            continue;
        }
        break;
    }
    return e;
}

std::string text(i128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    // The magnitude is taken unsigned, so the lowest i128 can be written as well.
    u128 u = uabs(v);
    std::string s;
    while (u) {
        // The digits come out lowest first, so each one goes in front of the text.
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    return negative ? "-" + s : s;
}

// Writes lowest terms whatever the stored form: 2/4 gives "1/2" and 4/2 gives "2".
std::string text(const Rat& a) {
    if (!a.ok()) return "none";
    const Rat r = reduced(a);
    return r.q == 1 ? text(r.p) : text(r.p) + "/" + text(r.q);
}

}  // namespace vantel::rat
