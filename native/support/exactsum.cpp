/*
 * Adds products of coefficients and doubles without rounding until the final conversion. A double
 * stands for the shortest decimal that reads back as it, so 0.1 counts as 1/10. Terms land in
 * groups keyed by denominator and power of ten, each holding its sum as 32-bit digits in signed
 * 64-bit words, carried only now and then. Terms that would open a group past kMaxGroups are set
 * aside in lists. value() joins both with Python fractions and comes after the last term, since
 * reading a group can flip the sign of its digits.
 */
#include "support/exactsum.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace vantel::exactsum {

namespace rat = vantel::rat;
using rat::i128;
using rat::u128;

namespace {

// Past this many groups the rest of the terms are added as Python fractions (many denominators: rare).
constexpr size_t kMaxGroups = 256;
// Carries are made before a 32-bit digit word can pass 63 bits.
constexpr uint32_t kCarryEvery = 1u << 28;

u128 uabs(i128 v) { return v < 0 ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v); }

nb::object py_int(i128 v) { return owned(PyLong_FromString(rat::text(v).c_str(), nullptr, 10)); }

// exp must not be negative, or Python would return a float and the sum would stop being exact.
nb::object pow_int(long base, long exp) {
    nb::object b = owned(PyLong_FromLong(base)), e = owned(PyLong_FromLong(exp));
    return owned(PyNumber_Power(b.ptr(), e.ptr(), Py_None));
}

nb::object times(nb::handle a, nb::handle b) { return owned(PyNumber_Multiply(a.ptr(), b.ptr())); }

}  // namespace

bool shortest_decimal(double d, Decimal& out) {
    if (!std::isfinite(d)) return false;
    out.negative = std::signbit(d);
    const double a = std::fabs(d);
    if (a < 9007199254740992.0 && a == std::trunc(a)) {
        out.digits = static_cast<uint64_t>(a);
        out.exponent = 0;
        return true;
    }
    // The shortest decimal that reads back as a (what Python's repr writes), as digits and an exponent.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    if (res.ec != std::errc()) return false;
    uint64_t digits = 0;
    int fraction_digits = 0;
    bool after_point = false;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p == '.') {
            after_point = true;
            continue;
        }
        digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        if (after_point) ++fraction_digits;
    }
    int exp10 = 0;
    if (p < res.ptr && *p == 'e') std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, exp10);
    out.digits = digits;
    // 12.5 is written 1.25e+01: digits 125, two of them after the point, so the exponent is 1 - 2
    // = -1.
    out.exponent = exp10 - fraction_digits;
    return true;
}

void DotSum::Group::add(u128 mag, bool negative, int shift) {
    if (mag == 0) return;
    // One call moves a digit by less than 2**33, so 2**28 calls stay within 2**61, well inside a
    // signed 64-bit word.
    if (++since_carry >= kCarryEvery) carry();
    const int at = shift - kLow;  // >= 0: a double's least bit is 2**-1074
    // A bit offset of 70 gives k = 2 and r = 6: the lowest 32-bit piece moves up 6 bits and is
    // split between digits 2 and 3.
    const int k = at >> 5, r = at & 31;
    for (int i = 0; i < 4 && mag != 0; ++i, mag >>= 32) {
        const uint64_t v = static_cast<uint64_t>(static_cast<uint32_t>(mag)) << r;
        const int64_t lo = static_cast<int64_t>(v & 0xffffffffu), hi = static_cast<int64_t>(v >> 32);
        if (negative) {
            digit[k + i] -= lo;
            digit[k + i + 1] -= hi;
        } else {
            digit[k + i] += lo;
            digit[k + i + 1] += hi;
        }
    }
}

void DotSum::Group::carry() {
    since_carry = 0;
    for (int i = 0; i + 1 < kDigits; ++i) {
        // A digit of -1 gives c = -1, becomes 4294967295 and takes 1 from the next. Afterwards
        // every digit but the top one lies in 0 to 2**32 - 1, and the top one carries the sign.
        const int64_t c = digit[i] >> 32;  // floor: an arithmetic shift
        digit[i] -= c * 4294967296LL;
        digit[i + 1] += c;
    }
}

DotSum::Group& DotSum::group(i128 den, int exponent) {
    if (last_ < groups_.size() && groups_[last_].den == den && groups_[last_].exponent == exponent)
        return groups_[last_];
    for (size_t i = 0; i < groups_.size(); ++i)
        if (groups_[i].den == den && groups_[i].exponent == exponent) return groups_[last_ = i];
    groups_.emplace_back();
    groups_.back().den = den;
    groups_.back().exponent = exponent;
    last_ = groups_.size() - 1;
    return groups_.back();
}

void DotSum::add_decimal(const Decimal& dec, double x) {
    Decimal xd;
    if (dec.digits == 0 || x == 0.0 || !shortest_decimal(x, xd)) return;
    // 0.1 times 2.5 has digits 1 and 25 and exponents -1 and -1: 25 goes to the group of exponent
    // -2.
    const int exponent = dec.exponent + xd.exponent;
    if (groups_.size() >= kMaxGroups && !(last_ < groups_.size() && groups_[last_].den == 1 &&
                                          groups_[last_].exponent == exponent)) {
        bool found = false;
        // A full table still accepts terms for a group it already has; only a new key is set
        // aside.
        for (const Group& gr : groups_) found = found || (gr.den == 1 && gr.exponent == exponent);
        if (!found) {
            rest_decimal_.push_back({dec, x});
            return;
        }
    }
    // both below 10**17: the product stays under 2**113
    group(1, exponent).add(static_cast<u128>(dec.digits) * xd.digits, xd.negative != dec.negative, 0);
}

void DotSum::add_double(double a, double x) {
    uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    // The top 6 bits of the product pick a slot from 0 to 63. The full bit pattern is compared
    // next, so a collision overwrites the slot instead of returning another number's decimal.
    Seen& at = seen_[(bits * 0x9E3779B97F4A7C15ULL) >> 58];
    if (!at.set || at.bits != bits) {
        shortest_decimal(a, at.dec);
        at.bits = bits;
        at.set = true;
    }
    add_decimal(at.dec, x);
}

void DotSum::add_fraction(const rat::Rat& q, double x) {
    Decimal xd;
    if (q.p == 0 || x == 0.0 || !shortest_decimal(x, xd)) return;
    bool found = last_ < groups_.size() && groups_[last_].den == q.q && groups_[last_].exponent == xd.exponent;
    for (size_t i = 0; !found && i < groups_.size(); ++i)
        found = groups_[i].den == q.q && groups_[i].exponent == xd.exponent;
    if (!found && groups_.size() >= kMaxGroups) {
        rest_fraction_.push_back({q, x});
        return;
    }
    Group& g = group(q.q, xd.exponent);
    const u128 a = uabs(q.p);
    const bool neg = xd.negative != (q.p < 0);
    // |p| * digits past 128 bits: its two 64-bit halves apart
    g.add(static_cast<u128>(static_cast<uint64_t>(a)) * xd.digits, neg, 0);
    // With |p| = 2**64 + 3 and digits 5, the two calls add 15 at shift 0 and 5 at shift 64.
    g.add(static_cast<u128>(static_cast<uint64_t>(a >> 64)) * xd.digits, neg, 64);
}

nb::object DotSum::group_int(Group& g) {
    g.carry();
    // After a carry the top digit alone tells the sign. Negating each digit leaves borrows behind,
    // hence the second carry before the digits are written out.
    bool negative = g.digit[kDigits - 1] < 0;
    if (negative) {
        for (int64_t& d : g.digit) d = -d;
        g.carry();
    }
    std::string hex;
    hex.reserve(kDigits * 8);
    static const char kHex[] = "0123456789abcdef";
    for (int i = kDigits - 1; i >= 0; --i) {
        const uint64_t d = static_cast<uint64_t>(g.digit[i]);
        // Each digit becomes exactly 8 hex characters, leading zeros included, so a digit 1
        // followed by a digit 2 reads as 2**32 + 2.
        for (int s = 28; s >= 0; s -= 4) hex.push_back(kHex[(d >> s) & 0xf]);
    }
    nb::object n = owned(PyLong_FromString(hex.c_str(), nullptr, 16));
    if (negative) n = owned(PyNumber_Negative(n.ptr()));
    return n;
}

double DotSum::value(bool negate, const rat::Rat& offset, const Decimal* decimal) {
    nb::object fraction = nb::module_::import_("fractions").attr("Fraction");
    nb::object total = fraction(nb::int_(0));
    nb::object low = pow_int(2, -kLow);
    auto add = [&](nb::handle f) { total = owned(PyNumber_Add(total.ptr(), f.ptr())); };
    for (Group& g : groups_) {
        nb::object num = group_int(g);
        // The group's integer counts units of 2**kLow, so 2**-kLow joins the denominator.
        nb::object den = times(py_int(g.den), low);
        if (g.exponent >= 0) num = times(num, pow_int(10, g.exponent));
        else den = times(den, pow_int(10, -g.exponent));
        add(fraction(num, den));
    }
    auto decimal_of = [&](const Decimal& dec) {
        nb::object num = py_int(static_cast<i128>(dec.digits)), den = nb::int_(1);
        if (dec.negative) num = owned(PyNumber_Negative(num.ptr()));
        if (dec.exponent >= 0) num = times(num, pow_int(10, dec.exponent));
        else den = pow_int(10, -dec.exponent);
        return fraction(num, den);
    };
    auto of_double = [&](double x) {
        Decimal d;
        shortest_decimal(x, d);
        return decimal_of(d);
    };
    for (const auto& [dec, x] : rest_decimal_) add(times(decimal_of(dec), of_double(x)));
    for (const auto& [q, x] : rest_fraction_) add(times(fraction(py_int(q.p), py_int(q.q)), of_double(x)));
    // The sign change comes before the offset: a sum of 3 with negate and an offset of 1 gives -2.
    if (negate) total = owned(PyNumber_Negative(total.ptr()));
    if (offset.ok()) {
        if (offset.p != 0) add(fraction(py_int(offset.p), py_int(offset.q)));
    } else if (decimal && decimal->digits != 0) {
        add(decimal_of(*decimal));
    }
    // The one rounding of the whole sum. A fraction too large for a double raises OverflowError,
    // which becomes an infinity below; other errors are passed on.
    PyObject* f = PyNumber_Float(total.ptr());
    if (f) return as_double(owned(f));
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    // past the largest double: an infinity of the sum's sign
    const int sign = PyObject_RichCompareBool(total.ptr(), nb::int_(0).ptr(), Py_LT);
    if (sign < 0) throw nb::python_error();
    return sign ? -HUGE_VAL : HUGE_VAL;
}

}  // namespace vantel::exactsum
