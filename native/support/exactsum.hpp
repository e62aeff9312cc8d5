// Sums of products of exact numbers and doubles, exact, rounded once.
//
// The objective at a point is the sum of its costs, each the decimal it is
// written as (a double's shortest decimal, 0.1 as 1/10) or an exact fraction
// (1/3), times the point's doubles. Each product is a whole number times a
// power of two times a power of ten over a denominator: the products are
// added in wide binary fixed point, one accumulator per power of ten and
// denominator, and only the few accumulators meet as Python integers at the
// end, where the sum is rounded once to the nearest double.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "support/rational.hpp"
#include "support/setelems.hpp"

namespace vantel::exactsum {

// The shortest decimal that reads back as a finite double d: |d| == digits * 10**exponent.
struct Decimal {
    uint64_t digits = 0;
    int exponent = 0;
    bool negative = false;
};
// false for an infinity or NaN.
bool shortest_decimal(double d, Decimal& out);

// The sum of terms (a / b * 10**e) * x: a whole a, b > 0, e a decimal exponent, x a double read as its
// shortest decimal (a point's 0.9 is the 0.9 it prints, not 0.9 + 2.2e-17: a cost of 4e11 would show the
// difference).
class DotSum {
public:
    // a decimal term: dec * x
    void add_decimal(const Decimal& dec, double x);
    // a double read as its shortest decimal: a * x (a finite; the decimals of the last costs kept by their bits)
    void add_double(double a, double x);
    // a fraction term: q * x (q.ok())
    void add_fraction(const vantel::rat::Rat& q, double x);
    // The sum, times -1 where `negate`, plus a constant (`offset` where it is ok(), else `decimal` where
    // given), rounded once to the nearest double (an infinity past the largest double).
    double value(bool negate, const vantel::rat::Rat& offset, const Decimal* decimal = nullptr);

    // The binary fixed point of one group: 32-bit digits in int64 words, the lowest at 2**kLow.
    static constexpr int kLow = -1088;
    static constexpr int kDigits = 76;

private:
    struct Group {
        vantel::rat::i128 den = 1;
        int exponent = 0;
        int64_t digit[kDigits] = {};
        uint32_t since_carry = 0;
        void add(vantel::rat::u128 mag, bool negative, int shift);
        void carry();
    };
    Group& group(vantel::rat::i128 den, int exponent);
    static nb::object group_int(Group& g);  // the group's sum over 2**kLow, as a Python int
    std::vector<Group> groups_;
    size_t last_ = 0;
    // the decimals of the doubles read last, by their bits: a model's costs take few values
    struct Seen {
        uint64_t bits = 0;
        Decimal dec{};
        bool set = false;
    };
    Seen seen_[64];
    // terms past kMaxGroups groups (many denominators), added as Python fractions
    std::vector<std::pair<Decimal, double>> rest_decimal_;
    std::vector<std::pair<vantel::rat::Rat, double>> rest_fraction_;
};

}  // namespace vantel::exactsum
