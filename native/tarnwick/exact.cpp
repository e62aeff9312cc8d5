/*
 * Keeps a numeric value as a double beside an exact rational and works on the rationals wherever
 * both operands have one. The double of a sum, product or quotient is then that rational rounded
 * once, else the result of the plain double arithmetic. Comparisons prefer the rationals in the
 * same way, and the last functions turn a value back into a Python int or into a double on a
 * chosen side of it.
 */
#include "tarnwick/exact.hpp"

#include "support/setelems.hpp"
#include "support/written.hpp"

namespace vantel::tarnwick::exact {

namespace rat = vantel::rat;

Value of_float(PyObject* f) {
    const double d = PyFloat_AS_DOUBLE(f);
    std::string text;
    // Only a float subclass is asked for its written text; text that gives no rational falls
    // through to the plain double.
    if (!PyFloat_CheckExact(f) && written_text(f, text)) {
        const Rat q = vantel::rat::of_text(text);
        if (q.ok()) return Value::rational(d, q);
    }
    return Value::number(d);
}

Value of_int(PyObject* n) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(n, &overflow);
    // -1 is also a legal value, so the pending Python error decides.
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow) return Value::rational(static_cast<double>(x), Rat::whole(x));
    // Past 64 bits: through its text, which holds it exactly within 127 bits.
    double d = PyLong_AsDouble(n);
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        // Past the double range only the sign survives: 10**400 becomes +infinity with no exact
        // number.
        int sign = PyObject_RichCompareBool(n, owned(PyLong_FromLong(0)).ptr(), Py_LT);
        if (sign < 0) throw nb::python_error();
        return Value::rational(sign ? -HUGE_VAL : HUGE_VAL, Rat::none());
    }
    nb::object s = owned(PyObject_Str(n));
    return Value::rational(d, rat::of_text(str_view(s)));
}

namespace {

// The exact result q, its double rounded once; Python's double r where q is none.
Value result(double r, const Rat& q) { return Value::rational(q.ok() ? rat::to_double(q) : r, q); }

}  // namespace

Value add(const Value& a, const Value& b, bool sub) {
    const double r = sub ? a.num - b.num : a.num + b.num;
    return result(r, sub ? rat::sub(a.exact(), b.exact()) : rat::add(a.exact(), b.exact()));
}

Value mul(const Value& a, const Value& b) { return result(a.num * b.num, rat::mul(a.exact(), b.exact())); }

Value neg(const Value& a) { return Value::rational(-a.num, rat::neg(a.exact())); }

Value quotient(const Value& a, const Value& b, double inv) {
    return result(a.num * inv, rat::div(a.exact(), b.exact()));
}

bool holds(const Value& a, ast::Op op, const Value& b) {
    // Two doubles read as their shortest decimals order as the doubles do.
    if (!a.q_set && !b.q_set) return ast::holds(a.num, op, b.num);
    const Rat qa = a.exact(), qb = b.exact();
    if (!qa.ok() || !qb.ok()) return ast::holds(a.num, op, b.num);
    // The sign of cmp is set against 0: for 1/3 <= 1/2, c is -1 and -1 <= 0 holds.
    const int c = rat::cmp(qa, qb);
    return ast::holds(static_cast<double>(c), op, 0.0);
}

bool held(const Value& v) {
    const Rat q = v.exact(), d = rat::of_binary(v.num);
    return q.ok() && d.ok() && rat::cmp(q, d) == 0;
}

nb::object python_int(const Value& v) {
    const Rat q = v.exact();
    if (!q.is_whole()) return nb::object();
    // Reduced first so that p alone is the number; its text also carries values past 64 bits.
    const rat::Rat r = rat::reduced(q);
    return owned(PyLong_FromString(rat::text(r.p).c_str(), nullptr, 10));
}

double inward(const Value& v, bool below) {
    const Rat q = v.exact();
    if (!q.ok()) return v.num;
    double d = rat::to_double(q);
    // Rounding to nearest may land on the wrong side. For 1/10 with `below`, the nearest double
    // lies just above, so one step down is returned.
    for (int i = 0; i < 4; ++i) {
        const Rat dv = rat::of_binary(d);
        if (!dv.ok()) return d;
        const int c = rat::cmp(dv, q);
        if (below ? c <= 0 : c >= 0) return d;
        d = std::nextafter(d, below ? -HUGE_VAL : HUGE_VAL);
    }
    return d;
}

}  // namespace vantel::tarnwick::exact
