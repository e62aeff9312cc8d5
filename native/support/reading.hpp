// How a comparison of the model reaches the solvers, and how a point is read
// against it: one rule for the lowering, both program writers and the check.
//
// A comparison "a.x + c op 0" is built from the exact numbers the model
// writes (support/rational.hpp). Over whole-valued columns (integer, boolean,
// truth columns) with every number exact it is read exactly: multiplied by
// the least common multiple of its coefficients' denominators and divided by
// their greatest common divisor, its coefficients are whole numbers and its
// thresholds are the whole numbers on either side of its side (a strict side
// the next one), with no margin and no tolerance. Any other comparison is
// scaled by the power of ten that brings its largest coefficient on a
// continuous column into [1, 10) (an integer column's, whole-valued, never
// loosens the continuous terms), scaling up only as far as brings its
// largest coefficient there: the solvers hold it to their tolerance in
// those units, a strict side holds by kMargin there, and the check reads it
// within kCheckAbs there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/ast.hpp"
#include "support/rational.hpp"

namespace vantel::reading {

using rat::i128;
using rat::Rat;

// A strict side, a '!=', and the negation of a comparison hold by this much
// in a scaled comparison's units (a whole one's margin is 1).
constexpr double kMargin = 1e-5;
// The check reads a scaled row within this (plus kCheckRel of its terms' size):
// ten times the solvers' tolerance, a tenth of the margin.
constexpr double kCheckAbs = 1e-6;
constexpr double kCheckRel = 1e-9;
// A scaled comparison's coefficients: the least in size after scaling. HiGHS
// drops matrix entries of 1e-9 and less, which would make the row another
// one; a row whose coefficients span more than this is refused (rescale).
constexpr double kLeastScaled = 1e-8;
// Sides of this size and more are no bound to the solvers.
constexpr double kInfinite = 1e20;
// A coefficient of this size or more (a whole form's, or a big-M) is refused:
// HiGHS refuses matrix entries of 1e15 and more as a model error, and Gurobi
// lost a unit beside one of 1e16 (bench/bench_row_spread.py).
constexpr double kLargest = 1e15;

// A comparison's terms and constant as the evaluator gives them.
struct Terms {
    std::vector<Rat> q;           // exact coefficients (an entry may be none)
    std::vector<double> d;        // their doubles
    std::vector<uint8_t> whole;   // the column takes whole values
    std::vector<uint8_t> fixed;   // the column's bounds fix its value
    Rat cq = Rat{0, 1};           // the constant, exactly (none: it has no exact value)
    double cd = 0.0;              // and its double
    void clear() {
        q.clear();
        d.clear();
        whole.clear();
        fixed.clear();
        cq = Rat{0, 1};
        cd = 0.0;
    }
    void push(const Rat& qi, double di, bool w, bool f = false) {
        q.push_back(qi);
        d.push_back(di);
        whole.push_back(w ? 1 : 0);
        fixed.push_back(f ? 1 : 0);
    }
    size_t size() const { return d.size(); }
};

// "a.x + c <= 0" in the units the solvers get it in.
struct LeForm {
    enum Kind : uint8_t { Row, Always, Never, Refused } kind = Row;
    bool whole = false;
    std::vector<double> a;  // whole: whole numbers; scaled: the coefficients times 10**scale
    double c = 0.0;         // whole: a whole number (the threshold's negation); scaled: c times 10**scale
    i128 c_exact = 0;       // whole: c exactly (where a double does not hold it)
    bool c_held = true;     // whole: c's double is c_exact itself
    double margin = kMargin;  // 1 for a whole form
    int scale = 0;          // scaled: the power of ten
    std::string why;        // Refused: the words that follow "The constraint 'c' "
};

// "e op 0", op one of <, <=, >, >= (== and != are two sides: see equal_sides).
// `strict`: e < 0. The form is of e itself ("e <= 0") or, for ">=", of -e.
LeForm le_form(const Terms& t, bool strict);
LeForm ge_form(const Terms& t, bool strict);
// "e op 0" for op one of ==, <, <=, >, >= (le_form, ge_form or eq_form) into `f`, whose storage is reused
// where it can be (the build reads a row at a time).
void read_into(const Terms& t, ast::Op op, LeForm& f);
// Tests: every comparison read by the general path alone (the reference the plain rows' shortcut is
// compared with).
void general_reading_only(bool on);
// Whether the shortcuts are on (callers that take the plain rows' shortcut straight from their own entries).
bool shortcuts();
// "e == 0" over whole-valued columns: the whole form's equality "a.x + c == 0"
// (Never where its side is no whole number); any other as a scaled row.
LeForm eq_form(const Terms& t);

// ---- a point read against a form "e' = a.x + c <= 0" (a[i] for x[i])

// e' at a point: whole forms at the point's values rounded to whole numbers,
// exactly (where each lies within kCheckAbs of one; else in doubles).
struct At {
    bool exact = false;   // `whole` holds e' exactly
    i128 whole = 0;
    double value = 0.0;   // e' in doubles
    double activity = 0.0;  // sum |a_i x_i| + |c|
    double margin = kMargin;
};
At at_point(const LeForm& f, const double* x);
// Whether "e' <= 0" reads true as a truth value (its negation written as
// e' >= margin): exactly for a whole form, below half the margin for a
// scaled one, so that a comparison and its negation are complements.
bool le_true(const At& at);
// Whether a stated "e' <= 0" holds (no negation is written): exactly for a
// whole form, within the check's tolerance for a scaled one.
bool le_holds(const At& at);
// Whether a stated "e' == 0" holds.
bool eq_holds(const At& at);
// By how much a stated side fails (0 when it holds), for messages.
double shortfall(const At& at);

// What "e' <= 0" reads as over [lo, hi], the values e' takes on the box of
// its columns: true at every point, false at every point, or either. A whole
// form splits at half its unit; a scaled one is decided only as its rows
// would decide it (e' <= 0 everywhere, or e' >= margin everywhere).
enum class Decided : uint8_t { True, False, Open };
Decided decide_le(double lo, double hi, double margin);

// What the box of its columns decides of "e <= 0" (strict: "e < 0"), where
// its form is refused: True where every point of the box holds it, False
// where none does, else Open. Exactly where every number is exact and every
// column whole-valued between whole bounds (the check reads such a point
// exactly); any other only with room to spare (a millionth of a millionth
// of its terms' size, past the rounding of the doubles read). A
// row the solvers cannot hold but the box never lets bind (or never lets
// hold) needs no row: lo[i], hi[i] the bounds of term i's column.
Decided box_le(const Terms& t, const double* lo, const double* hi, bool strict);
// The same of "e == 0": False where the box keeps e away from 0, else Open.
Decided box_eq(const Terms& t, const double* lo, const double* hi);

// -e, exactly.
Terms negated(const Terms& t);
// "e op 0" at a point (x[i] the value of term i's column) as a truth value
// of a logical constraint reads it, the lowering writing its negation too:
// l < r is not (r - l <= 0), l == r both sides, l != r not that.
bool truth_at(const Terms& e, const double* x, ast::Op op);
// A stated "e op 0" at the point (its negation never written); *amount: by
// how much it fails (0 when it holds).
bool stated_at(const Terms& e, const double* x, ast::Op op, double* amount);

// The words of a refusal (after "The constraint 'c' ").
std::string past_exact_whole();
std::string too_large(double coefficient);
// A whole form of two terms or more: the most its terms reach over their
// columns' box (a column handed to the solvers shifted counted by its span,
// an open side not at all). Past 2**53 the solvers' doubles cannot tell its
// whole numbers apart, and it is refused (reach_past_exact).
struct ColumnSpan {
    double lo, hi;
    bool shifted;
};
double whole_reach(const LeForm& f, const std::vector<ColumnSpan>& box);
bool reach_held(const LeForm& f, const std::vector<ColumnSpan>& box);
std::string reach_past_exact(double reach);
std::string spread_refused(double least);
std::string spread_too_large(double largest);
std::string margin_lost(double side);

// Whether doubles near `side` keep a margin of m apart from it (and the
// half of it where the check splits a comparison from its negation).
bool margin_holds(double side, double m);

}  // namespace vantel::reading
