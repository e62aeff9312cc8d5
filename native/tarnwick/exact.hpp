// Whole numbers past 2**53 held exactly through the evaluator's arithmetic.
//
// A double holds every whole number up to 2**53 and only some past it: the
// model's integers (Python ints, of any size) and whole arithmetic that
// reaches 2**53 keep their exact value (a Python int) beside the double
// nearest it, so that a whole row's threshold is computed from the integer
// itself (x < N + 1 with N = 2**53 is x <= 2**53), and a row whose number no
// double holds is refused rather than written with another. Below 2**53
// whole arithmetic in doubles is exact already and nothing changes there,
// which the loop templates rely on (they hand any number of 2**53 or more to
// the general path).
#pragma once
#include <cmath>

#include "support/tolerances.hpp"
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick::exact {

// Whether a number of this size may need its exact value (|d| >= 2**53).
inline bool large(double d) { return std::fabs(d) >= vantel::tol::kMaxExactWhole; }
// Whether a sum of this size is read as the decimals written (tol::written_sum).
inline bool coarse(double d) { return std::fabs(d) >= vantel::tol::kCoarseDoubles; }
// A Python int as a value.
Value of_int(PyObject* n);
// The arithmetic of numeric values: Python's for whole numbers (exact),
// doubles otherwise; a fraction that meets an exact whole number past 2**53
// gives an inexact value. Past 2**32 a sum is that of the decimals written
// (tol::written_sum). A folded value's parts (Value::folded) are carried
// through apart.
// sides: a row's two sides' constants (tol::written_side).
Value add(const Value& a, const Value& b, bool sub, bool sides = false);
// The numbers written of a folded value as a side reads them: their exact sum
// (Value::rest_x) where they all read as fractions, else their sum in doubles.
inline double rest_read(double rest, double rest_x) { return std::isnan(rest_x) ? rest : rest_x; }
Value mul(const Value& a, const Value& b);
Value neg(const Value& a);
// a / b, computed as a times inv = 1 / b in doubles (as the coefficients are).
Value quotient(const Value& a, const Value& b, double inv);
// Whether the double of a numeric value is the number it stands for.
bool held(const Value& v);
// Whether v is its double itself, at any size.
bool the_double(const Value& v);
// The exact whole value of v as __int128 (a whole double, or the exact
// value); false when v is none or it is beyond tol::kExactLimit.
bool whole(const Value& v, __int128& out);
// The double on the inner side of v's number: the greatest at or below it
// (`below`) or the least at or above it.
double inward(const Value& v, bool below);
// The truth form (tol::truth_form) of a comparison's column terms, counting
// among them the decided truths whose constants its side carries, true or
// false (Value::wgcd, wmax): the lowering reads such a truth as a term of its
// own, so 2147483647*z + (x >= 0) passes the limit of whole coefficients and
// its side reads as written, though 2147483647*z alone is z.
vantel::tol::WholeForm truth_form(const double* coefs, size_t n, const Value& side);

}  // namespace vantel::tarnwick::exact
