// The tolerances both generators rely on, in one place.
//
// A lowering is only as exact as the solver reading it: a strict comparison
// becomes a non-strict one with a margin, a condition becomes a binary whose
// big-M rows hold while the binary is within the integrality tolerance of
// 0 or 1. The solvers are told these tolerances explicitly (never their
// defaults), the margins sit far above them, and a returned point is checked
// against the model with a tolerance between the two.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantel::ast {
enum class Op : uint8_t;  // support/ast.hpp: the comparison operators of the tree
}

namespace vantel::tol {

using Op = ast::Op;

// ---- what the solvers are told
// Row and bound feasibility of a linear program (HiGHS primal_feasibility_tolerance,
// Gurobi FeasibilityTol).
constexpr double kPrimalFeasibility = 1e-7;
// Row and integrality feasibility of a mixed-integer program (HiGHS
// mip_feasibility_tolerance, which serves both). Tighter values made HiGHS's
// MIP search stop on internal errors on small models; 100 times below the
// margin, and a MIP with logical rows (or a row spread past kPresolveSpread)
// is polished and checked after its solve.
constexpr double kMipFeasibility = 1e-7;
// Integrality of a mixed-integer program (Gurobi IntFeasTol; its least value).
constexpr double kIntegrality = 1e-9;
// The gap a mixed-integer program's optimum is proven within: the search
// stops once the best point is within kMipRelGap * |best bound| or
// kMipAbsGap of the bound (HiGHS mip_rel_gap/mip_abs_gap, Gurobi
// MIPGap/MIPGapAbs), whatever an environment file says. The solvers' usual
// relative gap; an objective of whole values below 10,000 in size is exact.
constexpr double kMipRelGap = 1e-4;
constexpr double kMipAbsGap = 1e-6;
// Gurobi's own convergence tolerances, held at its defaults whatever an
// environment file says: loosened, each lets a solve stop as OPTIMAL away
// from the optimum at a feasible point, which no check of the point sees
// (OptimalityTol for simplex, BarConvTol for barrier without crossover,
// BarQCPConvTol, and the PDHG first-order method's three).
constexpr double kGurobiOptimality = 1e-6;
constexpr double kGurobiBarrierConvergence = 1e-8;
constexpr double kGurobiBarrierQcpConvergence = 1e-6;
constexpr double kGurobiPdhgTolerance = 1e-6;

// ---- margins of the lowering
// A strict comparison holds by this much in its scaled units (its largest
// coefficient between 1 and 10): x < 5 is x <= 5 - 1e-5 (support/reading.hpp,
// whose kMargin it is; BOOL_EPS of the SciPy generator).
constexpr double kStrictMargin = 1e-5;
// Past 2**32 the spacing of doubles passes 1e-6: a double there
// is itself a fraction with a small (power of two) denominator, which the
// number written need not be (412318860416.001 is held as
// 412318860416.0009765625, which is 422214513066017 / 1024). A number of this
// size with a fractional part is read as the decimal it is written with, the
// shortest that gives its double (as Python prints it), where the lowering
// reads it as a fraction. (A side moved by a shifted column is moved from
// the row's numbers as written at every size: scipy_run._exact_less.)
constexpr double kCoarseDoubles = 4294967296.0;  // 2^32
// Whole numbers a double holds exactly: a whole-valued row whose thresholds
// pass this size cannot be written exactly and is refused.
constexpr double kMaxExactWhole = 9007199254740992.0;  // 2^53

// An integer column whose bounds are both whole and at least this far from
// zero on one side is handed to the solver shifted to start at zero (its
// values less its lower bound; the rows' sides moved by the same amounts,
// exactly, rounded once), and the point shifted back. Both solvers hold rows
// to absolute tolerances that the rounding of rows near 1e9 already reaches:
// over such columns HiGHS cut the optimum off x1 in -1e9..-999999996; and the
// MIP gap is relative to the objective, which such columns make large (over x
// near 2**37 Gurobi stopped at 274877906955 for 274877906956).
constexpr double kShiftFrom = 1e5;
// Whether a column with these bounds is handed to the solvers so shifted.
inline bool shifted_column(double lo, double hi, bool integral) {
    return integral && std::isfinite(lo) && std::isfinite(hi) && lo == std::nearbyint(lo) &&
           hi == std::nearbyint(hi) && lo * hi > 0.0 && std::min(std::fabs(lo), std::fabs(hi)) >= kShiftFrom;
}

// A MIP point the search proved optimal (gap 0), whole on its integer columns
// and within this of every row and bound (relative to the side, at least 1:
// linprog's own tolerance when it accepts a point; of a row, at most half a
// unit, which a whole row's values are apart) is kept as it is; any
// other is polished (integer columns fixed at their rounded values, the
// continuous part solved again).
constexpr double kPolishExact = 1e-9;

// ---- the check of a returned point
// A plain row holds at a point when it is violated by at most
// kCheckAbs + kCheckRel * (the sum of |a_i x_i| and |constant|): the solver's
// own tolerance with room for rounding. Whole-valued rows are read exactly.
constexpr double kCheckAbs = 1e-6;
constexpr double kCheckRel = 1e-9;
// A row over integer columns at whole values whose whole form is not the row
// its doubles write (0.9999999999*x - 0.9999999999*y >= 0.5) is summed with
// its rounding tracked: it needs no room for the check's own rounding, only
// for the solver's sum in doubles and a side moved from the decimals written
// (a few units in the last place of its magnitude). 1e-9 of a magnitude near
// 4e9 let such a row pass by 4: x = y held the row above.
constexpr double kWholeRowRounding = 0x1p-48;
// The truth of a comparison whose negation the lowering also writes (strict
// sides, '!=', comparisons in logical constraints and used as values) is
// decided at this fraction of its margin, whatever the magnitudes: its true
// side is written d <= 0 and its false side d >= margin, so the two readings
// never overlap.
constexpr double kTruthSplit = 0.5;

// Bounds and right-hand sides at or above this size are no bound to the solvers.
constexpr double kInfiniteBound = 1e20;

// ---- the objective
// The costs go to the solvers as written where the largest lies between this
// size and kInfiniteBound; else times the power of ten that brings it between
// 1 and 10 (the same optimum): they hold optimality to absolute tolerances
// (HiGHS's dual feasibility 1e-7, Gurobi's OptimalityTol), so smaller reduced
// costs read as zero (minimize 3e-9*x + 2e-9*y missed its optimum), and HiGHS
// reads a cost of kInfiniteBound or more as infinite. Scaled down, a cost that
// falls below kGurobiOptimality beside 1 is refused.
constexpr double kCostLeast = 1e-3;
// The words that follow "The constraint 'c' " in the refusal of a comparison
// in a logical constraint whose terms span kInfiniteBound over its variables'
// bounds (span: max minus min, or infinity): its big-M row cannot be written,
// and Gurobi's indicator over such terms has answered wrong.
std::string beyond_infinite(double span);

// ---- coefficients too small to be held
// HiGHS ignores matrix entries of this size or less (its small_matrix_value):
// a row written with one is another row.
constexpr double kDroppedCoef = 1e-9;
// The solvers hold a row to kPrimalFeasibility absolutely, so a column with
// the coefficient a may pass it by kPrimalFeasibility / |a|: below this
// coefficient, more than 0.1 of the column (a unit of an integer one is
// then within the check's tolerance, and no whole form holds such a
// coefficient: a factor of at most kMaxWholeScale makes nothing below 1e-6 whole).
constexpr double kSmallestCoef = 1e-6;
// Coefficients of this size or less are the rounding left by terms that
// cancel (0.1*x + 0.2*x - 0.3*x is 5.6e-17*x), not numbers of the model: the
// row store drops them (SparseRows::kDropTol).
constexpr double kNoiseCoef = 1e-12;

// ---- big-M
// The Gurobi programs write a condition as big-M rows only up to this M (an
// indicator constraint above it): M times the integrality tolerance stays far
// below the margin 1 of a whole comparison.
constexpr double kGurobiBigMLimit = 1e4;
static_assert(kGurobiBigMLimit * kIntegrality <= 1e-4, "big-M rows must stay exact under the integrality tolerance");
// Gurobi's presolve has been seen to cut feasible points off models whose
// indicator constraints have coefficients this large (generated models with
// terms of 1e3 to 3e7): a program that writes one turns presolve off. Lower
// ones keep it: without it a facility model of 30 x 40 took 8 s for 0.14 s.
constexpr double kGurobiPresolveCoef = 1e3;
// A big-M of the SciPy lowering this large moves its row by M times the MIP
// feasibility tolerance (0.1 at 1e6) when a binary sits within that tolerance
// of its value: reported, and the point is polished and checked after the solve.
constexpr double kLargeBigM = 1e6;
// Exported as vantel.tarnwick.BIG_M_DEFAULT for callers that read it; no
// lowering uses a default big-M (a side nothing bounds is refused).
constexpr double kBigMDefault = 1e6;

// ---- retries and arithmetic
// HiGHS's presolve has been seen to call a feasible model infeasible once its
// rows reach this size (a right-hand side, or a coefficient times its
// column's bound: 3e5 with an equality fixing a column, 6.4e9 over columns
// near 2^31), where its tolerance of 1e-7 is near the rounding of the
// reductions it makes: there an infeasible answer is confirmed without presolve.
constexpr double kPresolveDoubt = 1e5;
// HiGHS's MIP presolve (1.12, inside SciPy) tightens a row's coefficient on
// an integer column over a bound it implied without rounding it whole: a
// bound a hair (within its tolerance) past a whole value, times the column's
// coefficient, moves the row by a unit of another column once that
// coefficient is this many times the other's (1 / kPrimalFeasibility), and
// the optimum is cut off while the worse point is called optimal
// (2147483648*y - u <= -1.5 over y in -1..2, u in 0..3: y = 0, u = 2 for
// y = -1, u = 0; from a ratio of about 1.8e7 on). A MIP with such a row has
// an optimum found with presolve compared with a run without it, and its
// point polished: without presolve HiGHS holds that column only within its
// integrality tolerance, which the coefficient turns into a broken row.
constexpr double kPresolveSpread = 1e7;
static_assert(kPresolveSpread * kPrimalFeasibility == 1.0, "a spread whose tolerance reaches a unit");
// HiGHS's MIP search at times stops on an internal error: one retry runs with
// this tighter MIP feasibility tolerance (after one without presolve).
constexpr double kMipRetryFeasibility = 1e-8;
// A divisor this close to 0 is a division by zero for the evaluators (data
// read as floats: 1e-12 is far below any meaningful value and far above the
// rounding of a difference of ordinary numbers).
constexpr double kZeroDivisor = 1e-12;

// The whole numbers below and above v.
double floor_whole(double v);
double ceil_whole(double v);

// Whole numbers beyond what a double holds, exactly: the model's integers
// past 2**53 and whole arithmetic that passes it are carried as __int128 up
// to this size (past it a number is no threshold any row could hold).
constexpr double kExactLimit = 1.2676506002282294e30;  // 2^100
// A sum of products a * x and constants whose rounding is tracked (each
// product's by fma, each addition's by two-sum), so that a bound computed
// from it can be rounded outward: a big-M, or a side the lowering reads as
// always holding, never cuts a point of the box by the rounding of its sum.
// Exact sums (whole numbers below 2**53, as in a whole form) stay exact, and
// so does a sum whose rounding stays below kRoundingFloor: a thousandth of
// the solvers' row tolerance, which the rows they hold absorb.
constexpr double kRoundingFloor = 1e-10;
struct OutwardSum {
    double s = 0.0;
    double err = 0.0;  // at least the distance of s from the exact sum
    void add(double v) {
        const double t = s + v, bb = t - s;
        err += std::fabs((s - (t - bb)) + (v - bb));
        s = t;
    }
    void add(double a, double x) {
        const double p = a * x;
        err += std::fabs(std::fma(a, x, -p));
        add(p);
    }
    // At most how far b lies past the exact sum, above it (up) or below it.
    double past(double b, bool up) const { return up ? b - (s - err) : (s + err) - b; }
    // The least double at or above the exact sum (up), or the greatest at or below it.
    double bound(bool up) const {
        if (err <= kRoundingFloor || !std::isfinite(s)) return s;
        const double inf = up ? HUGE_VAL : -HUGE_VAL;
        return std::nextafter(up ? s + err : s - err, inf);
    }
};

// d as a whole number within kExactLimit; false for any other double.
bool whole_of(double d, __int128& out);
// The double nearest v, and whether it is v itself.
double nearest(__int128 v);
bool held(__int128 v);

// A plain row's side this close to a fraction, relatively, is that fraction:
// the rounding of arithmetic on the data (a hundred 0.03 add up to
// 2.999999999999995, which is 3), far below the distance of a number written
// past one (3.000000001 is 3.3e-10 from 3).
constexpr double kSideRounding = 0x1p-40;

// The sum r (a + b in doubles) of two numbers as written, where r reaches
// 2**32 (below 2**53) and both are decimals of 1 to 11 places or whole
// (kCoarseDoubles: there a number reads as the decimal it prints as): r is
// set to the double nearest the sum of their decimals where it is not that
// double already (true then). Their doubles' sum rounds twice:
// 17176869184.124998 + 3000000 is 17179869184.124998, nearest the double
// that prints as 17179869184.124996, while the doubles summed give
// 17179869184.125, which took 0.125*x <= that side to hold at x =
// 137438953473; 273667667104.09 + 2147483648 gave 275815150752.08997, not
// 275815150752.09, and 0.01*x <= that side missed x = 27581515075209.
bool written_sum(double a, double b, double& r);

}  // namespace vantel::tol
