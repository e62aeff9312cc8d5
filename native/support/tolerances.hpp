// The tolerances both generators rely on, in one place.
//
// A lowering is only as exact as the solver reading it: a strict comparison
// becomes a non-strict one with a margin, a condition becomes a binary whose
// big-M rows hold while the binary is within the integrality tolerance of
// 0 or 1. The solvers are told these tolerances explicitly (never their
// defaults), the margins sit far above them, and a returned point is checked
// against the model with a tolerance between the two.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vantel::tol {

// ---- what the solvers are told
// Row and bound feasibility of a linear program (HiGHS primal_feasibility_tolerance,
// Gurobi FeasibilityTol).
constexpr double kPrimalFeasibility = 1e-7;
// Row and integrality feasibility of a mixed-integer program (HiGHS
// mip_feasibility_tolerance, which serves both). Tighter values made HiGHS's
// MIP search stop on internal errors on small models; 100 times below the
// margin, and a MIP with logical rows is polished and checked after its solve.
constexpr double kMipFeasibility = 1e-7;
// Integrality of a mixed-integer program (Gurobi IntFeasTol; its least value).
constexpr double kIntegrality = 1e-9;

// ---- margins of the lowering
// A strict comparison between continuous expressions holds by this much, in
// the units of the comparison as written (x < 5 is x <= 5 - 1e-5): 100 times
// the feasibility tolerance. One number whatever the coefficients, so that
// every back end and the check read a comparison alike.
constexpr double kStrictMargin = 1e-5;
// A coefficient is read as a whole number within this relative distance.
constexpr double kWholeCoef = 1e-9;
// Largest factor a row over integer columns is scaled by to make its
// coefficients whole (0.5*v becomes v), and largest whole coefficient after it.
constexpr double kMaxWholeScale = 1e6;
constexpr double kMaxWholeCoef = 1e9;

// ---- the check of a returned point
// A row holds at a point when it is violated by at most
// kCheckAbs + kCheckRel * (the sum of |a_i x_i| and |constant|).
constexpr double kCheckAbs = 1e-6;
constexpr double kCheckRel = 1e-9;

// Bounds and right-hand sides at or above this size are no bound to the solvers.
constexpr double kInfiniteBound = 1e20;

// The factor k > 0 that makes every k * coefs[i] a whole number (each within
// kWholeCoef), with k <= kMaxWholeScale and k * |coef| <= kMaxWholeCoef;
// 0 when there is none. 1 for whole coefficients.
double whole_scale(const double* coefs, size_t n);

// Comparison operators of the model.
enum class Op : uint8_t { LE, LT, GE, GT, EQ, NE };
bool parse_op(const char* text, Op& out);

// How "a.x + c op 0" reads at a returned point.
struct Reading {
    double value = 0.0;     // a.x + c
    double activity = 0.0;  // sum |a_i x_i| + |c|
    // Whole-valued form: k > 0 when every column is integral and k * a is
    // whole; then the comparison is read on k * a.x against -k * c.
    double whole_k = 0.0;
    double constant = 0.0;  // c (used when whole_k > 0)
};

// Whether "a.x + c op 0" holds at the point within the check's tolerance,
// strict sides with the margin the lowering gave them (1 on whole-valued
// forms, kStrictMargin otherwise).
bool holds(Op op, const Reading& r);
// The amount by which the comparison fails (0 when it holds), for messages.
double violation(Op op, const Reading& r);
// The check's tolerance for a reading.
double check_tolerance(const Reading& r);

}  // namespace vantel::tol
