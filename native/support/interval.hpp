// Intervals of linear expressions.
//
// An end that nothing bounds is infinite; an interval is always sound (it
// holds every value the expression can take), never tight by promise.
#pragma once
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace vantel {

struct Interval {
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    double lo = -kInf;
    double hi = kInf;

    static Interval whole() { return {}; }
    static Interval point(double v) { return {v, v}; }
    static Interval of(double a, double b) { return {a, b}; }

    bool finite() const { return std::isfinite(lo) && std::isfinite(hi); }
    bool contains(double v) const { return lo <= v && v <= hi; }

    Interval operator+(const Interval& o) const { return {lo + o.lo, hi + o.hi}; }
    Interval operator-() const { return {-hi, -lo}; }
    Interval operator-(const Interval& o) const { return *this + (-o); }
    // Every product of a value of this and a value of o.
    Interval operator*(const Interval& o) const;
    Interval scaled(double k) const { return *this * point(k); }
    // The hull of both.
    Interval join(const Interval& o) const { return {std::min(lo, o.lo), std::max(hi, o.hi)}; }
    // Both at once (bounds from two sources that hold together).
    Interval meet(const Interval& o) const { return {std::max(lo, o.lo), std::min(hi, o.hi)}; }
    // n terms of this, when any of them may be left out (a filtered sum).
    Interval with_zero() const { return join(point(0.0)); }
};

}  // namespace vantel
