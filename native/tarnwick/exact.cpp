#include "tarnwick/exact.hpp"

#include "support/setelems.hpp"

namespace vantel::tarnwick::exact {

namespace {

Value inexact_number(double d) {
    Value v = Value::number(d);
    v.inexact = true;
    return v;
}

// A Python int as a value: the double itself below 2**53, else the double
// nearest it and the int (an int beyond any double: inexact).
Value of_python_int(nb::object n) {
    double d = PyLong_AsDouble(n.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        int sign = PyObject_RichCompareBool(n.ptr(), owned(PyLong_FromLong(0)).ptr(), Py_LT);
        if (sign < 0) throw nb::python_error();
        return inexact_number(sign ? -HUGE_VAL : HUGE_VAL);
    }
    Value v = Value::number(d);
    if (large(d)) {
        v.has_exact = true;
        v.obj = std::move(n);
    }
    return v;
}

// A whole value as a Python int; null for any other.
nb::object python_int(const Value& v) {
    if (v.has_exact) return v.obj;
    if (!std::isfinite(v.num) || v.num != std::floor(v.num)) return nb::object();
    return owned(PyLong_FromDouble(v.num));
}

using PyOp = PyObject* (*)(PyObject*, PyObject*);

// a op b for whole values, exactly; the double r for any other (inexact
// when an exact whole number past 2**53 meets a fraction).
Value whole_op(const Value& a, const Value& b, PyOp op, double r) {
    nb::object x = python_int(a), y = python_int(b);
    if (x.is_valid() && y.is_valid()) return of_python_int(owned(op(x.ptr(), y.ptr())));
    if (a.has_exact || b.has_exact) return inexact_number(r);
    return Value::number(r);
}

// The parts of a folded value (see Value::folded): the numbers written and
// the truths' constants; a value that folds nothing is all numbers written.
double rest_of(const Value& v) { return v.folded ? v.rest : v.num; }
double truths_of(const Value& v) { return v.folded ? v.truths : 0.0; }
double rest_x_of(const Value& v) { return v.folded ? v.rest_x : v.num; }

// r with the parts (rest, truths), where r is a plain double (an exact whole
// number past 2**53 is its own reading).
Value with_parts(Value r, double rest, double truths, double wgcd = 0.0, double wmax = 0.0) {
    if (r.has_exact || r.inexact || !r.is_num) return r;
    r.folded = true;
    r.rest = rest;
    r.truths = truths;
    r.wgcd = wgcd;
    r.wmax = wmax;
    return r;
}

}  // namespace

Value of_int(PyObject* n) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    // Below 2**53 the double is the number itself.
    constexpr long long kExactDouble = 1LL << 53;
    if (!overflow && x > -kExactDouble && x < kExactDouble) return Value::number(static_cast<double>(x));
    return of_python_int(nb::borrow(n));
}

namespace {

Value add_numbers(const Value& a, const Value& b, bool sub, bool sides) {
    const double r = sub ? a.num - b.num : a.num + b.num;
    const bool marked = a.inexact || b.inexact || a.has_exact || b.has_exact;
    if (!marked && !large(a.num) && !large(b.num) && !large(r)) {
        // Past 2**32 a sum is the one of the decimals written, which its double may round past (a row's
        // two sides below it too).
        double w = r;
        if (sides)
            vantel::tol::written_side(a.num, sub ? -b.num : b.num, w);
        else
            vantel::tol::written_sum(a.num, sub ? -b.num : b.num, w);
        return Value::number(w);
    }
    if (a.inexact || b.inexact) return inexact_number(r);
    return whole_op(a, b, sub ? PyNumber_Subtract : PyNumber_Add, r);
}

Value mul_numbers(const Value& a, const Value& b) {
    const double r = a.num * b.num;
    const bool marked = a.inexact || b.inexact || a.has_exact || b.has_exact;
    if (!marked && !large(r)) return Value::number(r);
    if (a.inexact || b.inexact) return inexact_number(r);
    return whole_op(a, b, PyNumber_Multiply, r);
}

}  // namespace

Value add(const Value& a, const Value& b, bool sub, bool sides) {
    Value r = add_numbers(a, b, sub, sides);
    const double s = sub ? -1.0 : 1.0;
    if (!a.folded && !b.folded) {
        // Two numbers whose sum a side may read: kept exactly as well where
        // their double is not that sum's.
        if (!(a.is_num && b.is_num && vantel::tol::folds(a.num, s * b.num))) return r;
        const double x = vantel::tol::folded_sum(a.num, s * b.num);
        if (std::isnan(x) || x == r.num) return r;
    }
    const double ga = a.folded ? a.wgcd : 0.0, gb = b.folded ? b.wgcd : 0.0;
    r = with_parts(std::move(r), rest_of(a) + s * rest_of(b), truths_of(a) + s * truths_of(b),
                   vantel::tol::fraction_gcd(ga, gb), std::max(a.folded ? a.wmax : 0.0, b.folded ? b.wmax : 0.0));
    if (r.folded) r.rest_x = vantel::tol::folded_sum(rest_x_of(a), s * rest_x_of(b));
    return r;
}

Value mul(const Value& a, const Value& b) {
    Value r = mul_numbers(a, b);
    // A truth times a number (a product of two is no linear form, and refused).
    if (a.folded == b.folded) return r;
    const Value& f = a.folded ? a : b;
    const double by = a.folded ? b.num : a.num;
    r = with_parts(std::move(r), f.rest * by, f.truths * by, f.wgcd * std::fabs(by), f.wmax * std::fabs(by));
    if (r.folded) r.rest_x = vantel::tol::folded_product(f.rest_x, by);
    return r;
}

Value neg(const Value& a) {
    if (!a.has_exact) {
        Value v = a;
        v.num = -a.num;
        v.rest = -a.rest;
        v.truths = -a.truths;
        v.rest_x = -a.rest_x;
        return v;
    }
    Value v = of_python_int(owned(PyNumber_Negative(a.obj.ptr())));
    v.inexact = a.inexact;
    return v;
}

Value quotient(const Value& a, const Value& b, double inv) {
    const double r = a.num * inv;
    if (a.inexact || b.inexact || a.has_exact || b.has_exact) return inexact_number(r);
    // The truths' constants scaled as their coefficients are (by 1 / b).
    if (a.folded) {
        Value v = with_parts(Value::number(r), a.rest * inv, a.truths * inv, a.wgcd * std::fabs(inv),
                             a.wmax * std::fabs(inv));
        v.rest_x = vantel::tol::folded_product(a.rest_x, inv);
        return v;
    }
    return Value::number(r);
}

bool whole(const Value& v, __int128& out) {
    if (!v.is_num || v.inexact) return false;
    if (!v.has_exact) return vantel::tol::whole_of(v.num, out);
    // Beyond the limit no threshold could be held: the caller refuses it.
    if (!(std::fabs(v.num) < vantel::tol::kExactLimit)) return false;
    nb::object sixty_four = owned(PyLong_FromLong(64));
    nb::object high = owned(PyNumber_Rshift(v.obj.ptr(), sixty_four.ptr()));
    int overflow = 0;
    long long h = PyLong_AsLongLongAndOverflow(high.ptr(), &overflow);
    if (h == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return false;
    unsigned long long low = PyLong_AsUnsignedLongLongMask(v.obj.ptr());
    if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    out = static_cast<__int128>(h) * (static_cast<__int128>(1) << 64) + static_cast<__int128>(low);
    return true;
}

bool held(const Value& v) {
    if (v.inexact) return false;
    // At the solvers' "no bound" and past it every whole number reads alike.
    if (!v.has_exact || std::fabs(v.num) >= vantel::tol::kInfiniteBound) return true;
    return the_double(v);
}

bool the_double(const Value& v) {
    if (v.inexact) return false;
    if (!v.has_exact) return true;
    nb::object d = owned(PyFloat_FromDouble(v.num));
    int same = PyObject_RichCompareBool(d.ptr(), v.obj.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same == 1;
}

double inward(const Value& v, bool below) {
    if (held(v) || !v.has_exact) return v.num;
    nb::object d = owned(PyFloat_FromDouble(v.num));
    int past = PyObject_RichCompareBool(d.ptr(), v.obj.ptr(), below ? Py_GT : Py_LT);
    if (past < 0) throw nb::python_error();
    return past ? std::nextafter(v.num, below ? -HUGE_VAL : HUGE_VAL) : v.num;
}

vantel::tol::WholeForm truth_form(const double* coefs, size_t n, const Value& side) {
    const double weights[2] = {side.wgcd, side.wmax};
    const size_t m = side.folded && side.wgcd > 0.0 && side.wmax > 0.0 ? 2 : 0;
    return vantel::tol::truth_form(coefs, n, weights, m);
}

}  // namespace vantel::tarnwick::exact
