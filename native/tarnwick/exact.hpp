// The arithmetic of numeric values: the exact value (support/rational.hpp)
// and its double, the exact value rounded once (0.07 * 100 is 7, as the
// front end reads a parameter), which keys and printed values read. A value
// with no exact number (past 127 bits, a square root) is Python's double.
#pragma once
#include <cmath>

#include "support/rational.hpp"
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick::exact {

using vantel::rat::Rat;

// A Python int as a value: its double, and the int itself where it fits 127 bits.
Value of_int(PyObject* n);
// A Python float as a value: the number written (its shortest decimal).
inline Value of_float(double d) { return Value::number(d); }
// A float object of the model or the data as a value: one the data reader keeps
// the text of (support/written.hpp) is that decimal.
Value of_float(PyObject* f);
Value add(const Value& a, const Value& b, bool sub);
Value mul(const Value& a, const Value& b);
Value neg(const Value& a);
// a / b (b nonzero), as the double a * inv with inv = 1 / b (as the coefficients are scaled).
Value quotient(const Value& a, const Value& b, double inv);
// a op b (a comparison) by the exact values where both have one, else by the doubles.
bool holds(const Value& a, ast::Op op, const Value& b);
// Whether v's double is its exact number itself (false where it has none).
bool held(const Value& v);
// A value's exact number as a Python int when it is whole (null otherwise).
nb::object python_int(const Value& v);
// The double on the inner side of v's exact number: the greatest at or below
// it (`below`) or the least at or above it; v's double where it has none.
double inward(const Value& v, bool below);

}  // namespace vantel::tarnwick::exact
