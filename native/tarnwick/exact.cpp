#include "tarnwick/exact.hpp"

#include <cmath>

#include "support/setelems.hpp"
#include "support/tolerances.hpp"

namespace vantel::tarnwick::exact {

namespace {

Value number(double d) { return Value::number(d); }

Value inexact_number(double d) {
    Value v = Value::number(d);
    v.inexact = true;
    return v;
}

Value of_whole(__int128 z) {
    Value v = Value::number(vantel::tol::nearest(z));
    if (large(v.num) || !vantel::tol::held(z)) {
        v.has_exact = true;
        v.exact = z;
    }
    return v;
}

bool within(__int128 z) { return std::fabs(vantel::tol::nearest(z)) < vantel::tol::kExactLimit; }

}  // namespace

bool large(double d) { return std::fabs(d) >= vantel::tol::kMaxExactWhole; }

bool whole(const Value& v, __int128& out) {
    if (!v.is_num || v.inexact) return false;
    if (v.has_exact) {
        out = v.exact;
        return true;
    }
    return vantel::tol::whole_of(v.num, out);
}

bool held(const Value& v) { return !v.inexact && (!v.has_exact || vantel::tol::held(v.exact)); }

Value of_int(PyObject* n) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow) return of_whole(static_cast<__int128>(x));
    // Past 64 bits: the high part and the low 64 bits.
    nb::object sixty_four = owned(PyLong_FromLong(64));
    nb::object high = owned(PyNumber_Rshift(n, sixty_four.ptr()));
    long long h = PyLong_AsLongLongAndOverflow(high.ptr(), &overflow);
    if (h == -1 && PyErr_Occurred()) throw nb::python_error();
    double d = PyLong_AsDouble(n);
    if (d == -1.0 && PyErr_Occurred()) {
        // Beyond any double: an infinity, and no exact value a row could hold.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        d = std::copysign(HUGE_VAL, h < 0 ? -1.0 : 1.0);
        return inexact_number(d);
    }
    if (overflow) return inexact_number(d);
    unsigned long long low = PyLong_AsUnsignedLongLongMask(n);
    if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    __int128 z = static_cast<__int128>(h) * (static_cast<__int128>(1) << 64) + static_cast<__int128>(low);
    if (!within(z)) return inexact_number(d);
    return of_whole(z);
}

Value add(const Value& a, const Value& b, bool sub) {
    const double r = sub ? a.num - b.num : a.num + b.num;
    if (a.inexact || b.inexact) return inexact_number(r);
    if (!a.has_exact && !b.has_exact && !large(a.num) && !large(b.num) && !large(r)) return number(r);
    __int128 x, y;
    if (whole(a, x) && whole(b, y)) {
        const __int128 z = sub ? x - y : x + y;
        return within(z) ? of_whole(z) : inexact_number(r);
    }
    // A fraction meets an exact whole number past 2**53: no double holds the sum.
    if (a.has_exact || b.has_exact) return inexact_number(r);
    return number(r);
}

Value mul(const Value& a, const Value& b) {
    const double r = a.num * b.num;
    if (a.inexact || b.inexact) return inexact_number(r);
    if (!a.has_exact && !b.has_exact && !large(r)) return number(r);
    __int128 x, y;
    if (whole(a, x) && whole(b, y) && within(x) && within(y) && std::fabs(r) < vantel::tol::kExactLimit) {
        // |x|, |y| < 2^100 and |x y| < 2^100 (its double says so, to rounding): no overflow.
        return of_whole(x * y);
    }
    if (a.has_exact || b.has_exact) return inexact_number(r);
    return number(r);
}

Value neg(const Value& a) {
    Value v = a;
    v.num = -a.num;
    v.exact = -a.exact;
    return v;
}

Value quotient(const Value& a, const Value& b, double r) {
    if (a.inexact || b.inexact || a.has_exact || b.has_exact) return inexact_number(r);
    return number(r);
}

std::string text(__int128 v) {
    if (v == 0) return "0";
    const bool minus = v < 0;
    std::string digits;
    while (v != 0) {
        int d = static_cast<int>(v % 10);
        digits.push_back(static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    if (minus) digits.push_back('-');
    return std::string(digits.rbegin(), digits.rend());
}

}  // namespace vantel::tarnwick::exact
