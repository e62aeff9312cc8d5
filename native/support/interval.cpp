#include "support/interval.hpp"

namespace vantel {

namespace {

// 0 times an open end is 0: a zero factor leaves nothing to scale.
double mul(double a, double b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }

}  // namespace

Interval Interval::operator*(const Interval& o) const {
    double p[4] = {mul(lo, o.lo), mul(lo, o.hi), mul(hi, o.lo), mul(hi, o.hi)};
    return {*std::min_element(p, p + 4), *std::max_element(p, p + 4)};
}

}  // namespace vantel
