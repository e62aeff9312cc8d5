// Whole numbers past 2**53 held exactly through the evaluator's arithmetic.
//
// A double holds every whole number up to 2**53 and only some past it: the
// model's integers (Python ints, of any size) and whole arithmetic that
// passes 2**53 keep their exact value beside the double nearest it, so that
// a whole row's threshold is computed from the integer itself (x < N + 1
// with N = 2**53 is x <= 2**53), and a row whose number no double holds is
// refused rather than written with another. Below 2**53 whole arithmetic in
// doubles is exact already: nothing changes there, which the loop templates
// rely on (they hand any number at or past 2**53 to the general path).
#pragma once
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick::exact {

// Whether a number of this size may need its exact value (|d| >= 2**53).
bool large(double d);
// A Python int as a value.
Value of_int(PyObject* n);
// The arithmetic of numeric values: Python's for whole numbers (exact),
// doubles otherwise; a fraction that meets an exact whole number past 2**53
// gives an inexact value.
Value add(const Value& a, const Value& b, bool sub);
Value mul(const Value& a, const Value& b);
Value neg(const Value& a);
// a / b, computed as `r` in doubles.
Value quotient(const Value& a, const Value& b, double r);
// Whether the double of a numeric value is the number it stands for.
bool held(const Value& v);
// The exact whole value of v when it has one (past 2**53, or a whole double).
bool whole(const Value& v, __int128& out);
// The decimal text of a whole number, for messages.
std::string text(__int128 v);

}  // namespace vantel::tarnwick::exact
