// Exact rational numbers: the numbers a model writes, and what its rows are
// computed from.
//
// A number written in a model or its data is the rational its text spells:
// 0.1 is 1/10, 21881.314999 is 21881314999/10**6. A double that came from
// such a text is read back as the shortest decimal that gives it (what Python
// prints), which is the text itself for any number written with up to 15
// significant digits. Sums, differences, products and quotients of rationals
// are exact while numerator and denominator fit in 127 bits; past that, and
// for what no rational of written numbers gives (a square root), a number has
// no exact value and is its double.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vantel::rat {

using i128 = __int128;
using u128 = unsigned __int128;

struct Rat {
    // p / q with q > 0 (not always in lowest terms: reduced when it grows);
    // q == 0: no exact value.
    i128 p = 0;
    i128 q = 0;

    static Rat none() { return Rat{0, 0}; }
    static Rat whole(i128 v) { return Rat{v, 1}; }
    bool ok() const { return q > 0; }
    bool is_zero() const { return ok() && p == 0; }
    // Whether it is a whole number (false without an exact value).
    bool is_whole() const { return ok() && (q == 1 || p % q == 0); }
    int sign() const { return p > 0 ? 1 : p < 0 ? -1 : 0; }
};

// The shortest decimal that reads back as d (whole doubles below 2**53: the
// number itself); none for inf and nan, or past 127 bits (about 1.7e38, or
// below 1e-38 in size).
Rat of_double(double d);
// The same, always by printing d: the reference of_double's shortcut is tested against.
Rat of_double_general(double d);
// The double's own (binary) value, exactly; none past 127 bits.
Rat of_binary(double d);
// The number a decimal text spells: [-]digits[.digits][(e|E)[+-]digits];
// none for any other text or past 127 bits.
Rat of_text(std::string_view text);

Rat add(const Rat& a, const Rat& b);
Rat sub(const Rat& a, const Rat& b);
Rat mul(const Rat& a, const Rat& b);
Rat div(const Rat& a, const Rat& b);  // none for b == 0
Rat neg(const Rat& a);
Rat abs(const Rat& a);
// In lowest terms.
Rat reduced(const Rat& a);

// -1, 0, 1 for a < b, a == b, a > b (both must be ok()).
int cmp(const Rat& a, const Rat& b);
// floor / ceil of a (ok()).
i128 floor(const Rat& a);
i128 ceil(const Rat& a);
// The double nearest a (within a unit in the last place); nan for none.
double to_double(const Rat& a);
// Whether v is within 2**53 in size: a whole number every double holds.
inline bool held_whole(i128 v) {
    constexpr i128 kLimit = static_cast<i128>(1) << 53;
    return v >= -kLimit && v <= kLimit;
}
// 10**k for 0 <= k <= 38.
i128 pow10(int k);
// The exponent e with 10**e <= |a| < 10**(e+1) (a nonzero).
int decimal_exponent(const Rat& a);
// a times 10**k (k of either sign), exactly; none past 127 bits.
Rat times_pow10(const Rat& a, int k);

// Greatest common divisor and least common multiple (of nonnegative values);
// lcm gives 0 past 127 bits.
u128 gcd(u128 a, u128 b);
i128 lcm(i128 a, i128 b);

// A whole number as text (for messages and Python ints).
std::string text(i128 v);
std::string text(const Rat& a);

}  // namespace vantel::rat
