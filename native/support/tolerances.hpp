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
// A strict comparison holds by this much per unit of its largest coefficient
// on a continuous variable (and never by less): x < 5 is x <= 5 - 1e-5, and
// 2500*y > 7500 is 2500*y >= 7500 + 0.025, which is y >= 3 + 1e-5 again. A
// margin in the comparison's own units would leave y only 4e-9 between the
// comparison and its negation: another row over y (3*y, say) would see a gap
// of 1.2e-8, inside the solvers' feasibility tolerance, and a point the
// rows forbid would pass them. Integer variables do not count: their values
// are whole, and a comparison over them alone is read exactly. Every back end
// and the check use strict_margin().
constexpr double kStrictMargin = 1e-5;
// A number is read as a whole number within this relative distance, and
// never farther than kWholeAbs: at 2e9 a relative 1e-9 would take 1999999999
// for 2e9. The cap is a few units in the last place of numbers near 2^31.
constexpr double kWholeCoef = 1e-9;
constexpr double kWholeAbs = 1e-6;
// Largest factor a row over integer columns is scaled by to make its
// coefficients whole (0.5*v becomes v), and largest whole coefficient after it
// and after their common divisor (the row as written: 2147483648*y < 0 is y < 0).
constexpr double kMaxWholeScale = 1e6;
constexpr double kMaxWholeCoef = 1e9;
// Past 2**32 the spacing of doubles passes 1 / kMaxWholeScale: a double there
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
// Whether a stated row's side reaches 2**53 / kMaxWholeScale (about 9.007e9)
// in size: over integer columns such a row is read and written by its whole
// form (0.3333333333*x >= 1e12 is x >= 3e12), as a comparison is, since its
// doubles, which the solvers hold to 1e-7 where doubles lie 1e-4 apart, are
// no reading of its own; below it a plain row goes as its doubles.
inline bool whole_side(double side) { return !(std::fabs(side) * kMaxWholeScale < kMaxExactWhole); }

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
// linprog's own tolerance when it accepts a point) is kept as it is; any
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
// Whether a row's coefficient is outside what the solvers hold: past
// kNoiseCoef and below kSmallestCoef in size.
bool too_small(double a);
// The words that follow "The constraint 'c' " in its refusal.
std::string small_coefficient(double a, const std::string& column, bool integral);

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

// Whether v reads as a whole number (see kWholeCoef).
bool near_whole(double v);
// The whole number v reads as: floor or ceil of v, a number that reads as
// whole taken as that whole number.
double floor_whole(double v);
double ceil_whole(double v);

// v as a fraction p / q with 0 < q <= kMaxWholeScale (q * v reads as whole,
// least such q) and |p| <= 2^53; false when there is none.
bool rational(double v, int64_t& p, int64_t& q);

// The whole form of a row over integral columns: k * coefs[i] == d * a[i]
// exactly as rationals, k the least factor that makes them whole and d the
// greatest common divisor of the results (the row is written over a, small
// whole numbers: 3e8*w <= -1.875e8 is w <= -1).
struct WholeForm {
    int64_t k = 0;  // 0: no whole form within the limits
    int64_t d = 1;
    std::vector<int64_t> a;
    // A comparison's form past kMaxWholeCoef (truth_form): its side is read as
    // written (side_as_written), not as a nearby fraction.
    bool as_written = false;
};
// The factor k > 0 that makes every k * coefs[i] a whole number (each read
// as a fraction), with k <= kMaxWholeScale and k * |coef| / d <= kMaxWholeCoef;
// k = 0 when there is none. k = 1 for whole coefficients.
WholeForm whole_form(const double* coefs, size_t n);
double whole_scale(const double* coefs, size_t n);  // whole_form(...).k as a double
// The whole form of a comparison whose negation the lowering writes as well
// (one under a condition or used as a value, a '!=') or that holds by a
// margin (a strict side): whole_form(), or, where
// only kMaxWholeCoef stands in its way and every coefficient is its fraction
// to within its double's rounding (2147483648, not 0.9999999999), the form
// past that limit (its coefficients no larger than the row's as written, and
// below 2**53), its side read as written (whole_thresholds). Both
// truth values then read the same whole threshold: with a margin in doubles
// in its place, x + 2147483648*y >= -1147483646.999999 at x + 2147483648*y =
// -1147483647 (1e-6 short) held neither its row (d <= 0) nor its negation's
// (d >= 1e-5), and a model whose only point lay there was INFEASIBLE.
WholeForm truth_form(const double* coefs, size_t n);
// The truth form of a comparison's column terms where its conditions' truths,
// among its terms too, are folded into its side (the check, at a point): the
// lowering writes those truths as columns, so the form reads its side as
// written wherever the form over all the terms would (2147483647*z - (x >= 1)
// passes the limit, though 2147483647*z alone is z).
WholeForm truth_form(const double* coefs, size_t n, const double* truths, size_t m);
// The greatest common divisor of two fractions (rational()), |a| where b is
// 0 and |b| where a is; 0 where either reads as no fraction.
double fraction_gcd(double a, double b);
// The whole thresholds of a plain row "coefs.x <= rhs" (or '>=', '==') as it
// is written, where every coefficient is one double s > 0 times the whole
// form's (0.9999999999*x + 0.9999999999*y): s*a.x against rhs is a.x against
// rhs / s, placed exactly (lo = ceil, hi = floor), its numbers read as the
// decimals they are written with where those are one number times the whole
// form's too, else as their doubles. False for any other row, or past 2**53.
// The solvers would let such a row pass by their tolerance at a whole point
// it excludes.
bool written_thresholds(const WholeForm& w, const double* coefs, size_t n, double rhs, __int128& lo, __int128& hi);
// Whether the whole form of "coefs.x + c" is the row the doubles write, to
// within their rounding (a few units in the last place): 0.1 is 1/10, but
// 1.0000000001 is not 1, nor 1000000000.05 (at 1e9) 1000000000, nor
// -999999.000003 (a fraction as written) -(999999 + 1/333333), which its
// double holds as well. A plain row goes to the solvers as its doubles: it is
// read whole only where its whole form is that row.
bool snaps_exactly(const WholeForm& w, const double* coefs, size_t n, double c);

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

// Whether |v| <= 2**53: a whole threshold the solvers hold exactly.
bool exact_whole(__int128 v);
// d as a whole number within kExactLimit; false for any other double.
bool whole_of(double d, __int128& out);
// The double nearest v, and whether it is v itself.
double nearest(__int128 v);
bool held(__int128 v);

// The whole thresholds of (k / d) * c, exactly: lo = ceil, hi = floor
// (lo == hi when it is whole). c is read as a fraction where it is one
// (where w.as_written, only within min(kSideRounding * |c|,
// kPrimalFeasibility) of it: 2.999999999999995 as 3, -1147483646.999999 as
// written), otherwise as the double itself (a coarse double its decimal);
// `exact`, when given, is c itself as a
// whole number (an integer of the model that the double only approximates).
// False when they cannot be computed (c not finite, or far past 2**53); a
// caller checks the threshold it writes with exact_whole().
bool whole_thresholds(double c, const WholeForm& w, __int128& lo, __int128& hi, const __int128* exact = nullptr);
// The same, false when either passes 2**53 (a reading that needs both).
bool whole_thresholds(double c, const WholeForm& w, int64_t& lo, int64_t& hi);
// The whole thresholds of (k / d) * (c + truths), where truths is what the
// conditions' truths among a comparison's terms fold into its side (the
// weight w of a term w*t whose t is 1 - a column, or a constant 1): c and
// truths each read as a fraction and summed exactly, so that the rounding of
// the fold moves no threshold (1e-06 + 2 is 2000001 / 10**6, whereas its
// double 2.000001 reads as 1999999 / 999999). Where either reads as no
// fraction, their sum in doubles, as whole_thresholds() reads it.
bool folded_thresholds(double c, double truths, const WholeForm& w, __int128& lo, __int128& hi);
// A plain row's side this close to a fraction, relatively, is that fraction:
// the rounding of arithmetic on the data (a hundred 0.03 add up to
// 2.999999999999995, which is 3), far below the distance of a number written
// past one (3.000000001 is 3.3e-10 from 3).
constexpr double kSideRounding = 0x1p-40;
// Whether c reads as a fraction (rational()) but lies farther than
// kSideRounding from it: a plain row's side that is then read as written,
// the double itself, not as that fraction (-y <= -3.000000001 is -y <= -4,
// not -y <= -3, which the solvers, holding its doubles to 1e-7, would let
// hold at y = 3).
bool off_its_fraction(double c);
// The constants of a comparison folded into its side: a + b, or a * b, with
// a and b each read as the fraction it is written as (rational(), to within
// its double's rounding: a number written off its fraction is none) and combined
// exactly, as the double that reads as the result (its denominator within
// kMaxWholeScale); NaN where there is none. A side is read from it, so that
// the rounding of the fold is never taken for a number written: 1.000001 - 1
// is 9.99999999917733e-07 in doubles, 8.2e-11 of its size off 1/10**6, and
// read as written it made 1e-06*y + 1 <= 1.000001 cut y = 1.
double folded_sum(double a, double b);
double folded_product(double a, double b);
// Whether a + b is such a fold: not both whole (whole doubles below 2**53
// sum exactly), and cancelling to below half the larger, where the rounding
// of a and b grows past a few units in the last place of the sum; a sum of
// another kind reads as its double as any number does.
inline bool folds(double a, double b) {
    return a != 0.0 && b != 0.0 && !(a == std::floor(a) && b == std::floor(b)) &&
           2.0 * std::fabs(a + b) < std::max(std::fabs(a), std::fabs(b));
}
// The whole thresholds of (k / d) * c with c the double itself, exactly (a
// coarse double its decimal), as such a side is read. False as whole_thresholds().
bool side_as_written(double c, const WholeForm& w, __int128& lo, __int128& hi);

// The margin of a strict side of "a.x + c op 0": kStrictMargin * max(1, max |a_i|)
// over its continuous columns (coefs: their coefficients, merged per column).
double strict_margin(const double* coefs, size_t n);

// Whether a threshold r moved by the margin m to `moved` (r - m or r + m, as
// a row holds it in doubles) stays apart from r: by more than the half of the
// margin where the check splits the two sides plus the solvers' feasibility
// tolerance. Doubles of r's size are spaced 2**-52 |r| or so apart: once that
// passes twice the margin the move rounds back onto r (a margin of 1e-5
// holds below r - 1e-5 up to r = 2**37 = 137438953472, above r + 1e-5 up to
// the double below it). A whole form's margin of 1 holds up to 2**53.
bool margin_holds(double r, double moved, double m);
// How far past that half and the tolerance `moved` lies from r (> 0 where the
// margin holds): what a later rounding of the row may still take from it. A
// big-M row's constant is rounded toward the comparison only within it.
double margin_slack(double r, double moved, double m);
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
// The same for the two sides' constants of a row, at any size below 2**53
// (numbers that cancel and read as fractions are then folds, folded_sum):
// -0.6666666636 - 3e-09 is -0.6666666666000001 in doubles, and
// 0.3333333333*z <= that side, read as written, excluded z = -2, which holds
// the row as written exactly; 5.3333333333 - 5 is 0.33333333329999994.
bool written_side(double a, double b, double& r);

// The double that prints as c's decimal plus the whole number w exactly
// (c with 1 to 11 decimals), where one does: a side moved over columns
// shifted to start at zero is read as the decimal it prints, and near 4e11,
// where doubles are 6.1e-5 apart, a big-M row's side rounded outward from
// -418759311350.6667 + 8589934592.000214 moved the comparison by 4.6e-5.
bool printed_plus(double c, double w, double& r);

// A side moved over columns shifted to start at zero is read as the decimal
// it prints (the shortest that gives its double, as Python prints it:
// scipy_run._exact_less, _vantel_shift): near 4.8e10 -47960468134.0853729
// prints as -47960468134.08537, 5e-6 from the threshold -47960468134.085365,
// on the split. `moved` taken away from r, a double at a time, until that
// decimal holds the margin too (margin_holds first); the slack of the two
// readings, the lesser, in `slack`.
double margin_printed(double r, double moved, double m, double& slack);
// How far the decimal v prints as lies below v (negative: above it).
double printed_below(double v);

// Why the solvers cannot be given a comparison, as the words that follow
// "The constraint 'c' " in a refusal: its margin is lost next to a threshold
// of this size; its whole threshold passes 2**53; a side is a whole number
// no double holds.
std::string margin_lost(double threshold, double margin);
std::string past_exact_whole();
std::string inexact_side();

// How "a.x + c op 0" reads at a returned point.
struct Reading {
    double value = 0.0;     // a.x + c
    double activity = 0.0;  // sum |a_i x_i| + |c|
    double margin = kStrictMargin;  // strict_margin() of the comparison's coefficients
    // Whole-valued form, when every column is integral and a factor k makes
    // the coefficients whole: t = (k / d) * a.x at the point rounded to whole
    // values, exactly, against the thresholds of -(k / d) * c.
    bool whole = false;
    int64_t k = 0, d = 1;  // t = (k / d) * a.x
    __int128 t = 0;
    int64_t lo = 0, hi = 0;  // ceil(-k c), floor(-k c)
    // Summed exactly, when every column is integral, near a whole value, and
    // the reading is no whole form: a.x + c at the point rounded to whole
    // values (to within err), read by stated sides and plain rows.
    bool summed = false;
    double exact = 0.0, err = 0.0;
};

// Fills the whole part of r from the whole form of a row, the values of its
// columns and its constant c + truths (exact_c: the constant exactly, where
// it is a whole number past 2**53 that its double need not hold, as the
// lowering reads it; truths: what conditions' truths fold into it, read as
// folded_thresholds() reads it); r stays a float reading when a value is not
// near a whole number or a threshold is too large.
void read_whole(Reading& r, const WholeForm& w, const double* values, double c, const __int128* exact_c = nullptr,
                double truths = 0.0);

// Fills the summed part of r (see Reading) from a row over integral columns
// that reads no whole form; r is left as it is where a value is not near a
// whole number or whole_side(c) (there a side is read by the row's whole
// form, 0.3333333333*x >= 1e12 as x >= 3e12, which its doubles need not hold).
void read_summed(Reading& r, const double* coefs, const double* values, size_t n, double c);

// The readings below take the six comparison operators (ast::is_comparison);
// any other operator reads as false.

// The truth of "a.x + c op 0" at the point, as the lowering decides it:
// whole forms exactly; otherwise the side is taken at kTruthSplit of the
// margin (r.margin) between the row of the true side and the row of the false
// side. A comparison and its negation read as complements at every point: the
// split itself reads as the side of '<=', '>=' and '==' that fails (d <= 0 is
// d < m/2, so d < 0, its negation's negation, is d <= -m/2).
bool truth(Op op, const Reading& r);

// What "e <= 0" reads as over the values [lo, hi] e takes on the box of its
// columns, read at either end as truth() reads a point (margin: the
// comparison's): true at every point, false at every point, or either. The
// lowering drops a comparison as always true, or fixes it as always false,
// only by this, so the check accepts at every point what the lowering dropped.
enum class Decided : uint8_t { True, False, Open };
Decided decide_le(double lo, double hi, double margin);
// Whether a stated comparison (a constraint of its own, whose negation is
// never read) holds: as truth() for whole forms and for strict sides and
// '!='; '<=', '>=' and '==' within the larger of half the margin and the
// check's tolerance, as plain rows are read.
bool holds(Op op, const Reading& r);
// The amount by which the comparison fails (0 when it holds), for messages.
double violation(Op op, const Reading& r);
// The check's tolerance for a reading, and the value it reads (a.x + c, summed where it is).
double check_tolerance(const Reading& r);
double checked_value(const Reading& r);

}  // namespace vantel::tol
