// The rows of the lowering: column bounds as it reads them, atoms with their
// margins, rows that must hold while conditions do, and the big-M of each
// conditional row, resolved once the build's linear rows bound its columns.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/reading.hpp"
#include "support/tolerances.hpp"
#include "tarnwick/exact.hpp"
#include "tarnwick/logic/logic_lowering.hpp"
#include "tarnwick/logic/propagate.hpp"

namespace vantel::tarnwick::logic {

namespace {

constexpr double kLargeM = vantel::tol::kLargeBigM;
// Linear programs run to bound columns that propagation leaves open.
constexpr size_t kMaxBoundPrograms = 50;

}  // namespace

// ---------------------------------------------------------------- columns

const Lowering::ColInfo& Lowering::info_of_new(int64_t col) {
    if (col < 0) raise_semantic("Internal error: negative column index in a logical constraint");
    if (static_cast<size_t>(col) < cols_.size()) return cols_[static_cast<size_t>(col)];
    std::vector<double> lo, hi;
    std::vector<uint8_t> integral;
    // Every column there is now, at once: the columns' bounds stand while
    // the lowering runs, and a loop asks for its columns one after another.
    size_t from = cols_.size(),
           to = std::max(static_cast<size_t>(col) + 1, static_cast<size_t>(std::max<int64_t>(0, g_.column_count())));
    g_.column_box(from, to, lo, hi, integral);
    cols_.reserve(to);
    for (size_t i = 0; i < to - from; ++i) cols_.push_back(ColInfo{lo[i], hi[i], integral[i] != 0});
    return cols_[static_cast<size_t>(col)];
}

bool Lowering::binary(int64_t col) {
    const ColInfo& ci = info(col);
    return ci.integral && ci.lo >= 0.0 && ci.hi <= 1.0;
}

std::string Lowering::column_name(int64_t col) {
    nb::object name = g_.column_name(col);
    return PyUnicode_Check(name.ptr()) ? std::string(str_view(name)) : py_str(name);
}

// 0/1 literal or 0/1 constant as it stands
std::optional<Truth> Lowering::simple(const Form& f) {
    if (f.terms.empty()) {
        if (f.c == 0.0 || f.c == 1.0) return Truth::constant(f.c == 1.0);
        return std::nullopt;
    }
    if (f.terms.size() != 1) return std::nullopt;
    auto [col, a] = f.terms[0];
    if (!binary(col)) return std::nullopt;
    std::optional<Truth> t;
    if (a == 1.0 && f.c == 0.0) t = Truth::lit(col);
    if (a == -1.0 && f.c == 1.0) t = Truth::lit(col, true);
    // A variable fixed by its bounds is a constant: no big-M rides on it.
    const ColInfo& ci = info(col);
    if (t && ci.lo == ci.hi) return Truth::constant((ci.lo == 1.0) != t->neg);
    return t;
}

Lowering::Range Lowering::range(const Form& f) {
    // Rounded outward: the range holds every value e takes on the box.
    vantel::tol::OutwardSum lo_sum, hi_sum;
    lo_sum.add(f.c);
    hi_sum.add(f.c);
    bool open_lo = false, open_hi = false;
    for (auto [col, a] : f.terms) {
        const ColInfo& ci = info(col);
        double lo = a > 0 ? ci.lo : ci.hi, hi = a > 0 ? ci.hi : ci.lo;
        if (std::isinf(lo)) open_lo = true;
        else lo_sum.add(a, lo);
        if (std::isinf(hi)) open_hi = true;
        else hi_sum.add(a, hi);
    }
    Range r;
    r.lo = open_lo ? -kInf : lo_sum.bound(false);
    r.hi = open_hi ? kInf : hi_sum.bound(true);
    return r;
}

void Lowering::refuse(const std::string& why) {
    std::string what = origin_->what.empty() ? std::string("A logical constraint") : origin_->what;
    if (what[0] >= 'a' && what[0] <= 'z') what[0] = static_cast<char>(what[0] - 'a' + 'A');
    std::string msg = what + " " + why;
    if (origin_->lineno >= 0) raise_semantic_at(msg, origin_->lineno);
    raise_semantic(msg);
}

const vantel::reading::LeForm& Lowering::le_reading(const Form& f, bool strict) {
    std::string& k = reading_key_;
    k.clear();
    const bool exact_terms = f.q.size() == f.terms.size();
    const char head[3] = {static_cast<char>(strict), static_cast<char>(exact_terms), static_cast<char>(f.cq_set)};
    put_bytes(k, head, sizeof head);
    for (size_t i = 0; i < f.terms.size(); ++i) {
        const ColInfo& ci = info(f.terms[i].first);
        const char whole = static_cast<char>(ci.integral | (ci.fixed() << 1));
        put_bytes(k, &whole, 1);
        put_bytes(k, &f.terms[i].second, sizeof(double));
        if (exact_terms) put_bytes(k, &f.q[i], sizeof(vantel::rat::Rat));
    }
    put_bytes(k, &f.c, sizeof f.c);
    if (f.cq_set) put_bytes(k, &f.cq, sizeof f.cq);
    if (auto it = readings_.find(k); it != readings_.end()) return it->second;
    if (readings_.size() < kReadingsKept) return readings_.emplace(k, le_reading_of(f, strict)).first->second;
    reading_ = le_reading_of(f, strict);
    return reading_;
}

vantel::reading::LeForm Lowering::le_reading_of(const Form& f, bool strict) {
    vantel::reading::Terms t;
    t.cq = f.exact_c();
    t.cd = f.c;
    for (size_t i = 0; i < f.terms.size(); ++i) {
        const ColInfo& ci = info(f.terms[i].first);
        t.push(f.term_q(i), f.terms[i].second, ci.integral, ci.fixed());
    }
    return vantel::reading::le_form(t, strict);
}

Lowering::Atom Lowering::le_atom(Form f, bool strict) {
    normalize(f);
    check_reach(f);
    const vantel::reading::LeForm& r = le_reading(f, strict);
    Atom a;
    auto constant = [&](bool holds) {
        // A constant comparison: e is the whole constant -1 (holds) or 1 (fails).
        a.e = Form{};
        a.e.set_c(holds ? -1.0 : 1.0);
        return a;
    };
    // A comparison no form holds is refused, unless the box of its columns decides it (with room to spare).
    auto box_decided = [&]() {
        vantel::reading::Terms t;
        t.cq = f.exact_c();
        t.cd = f.c;
        std::vector<double> lo, hi;
        for (size_t i = 0; i < f.terms.size(); ++i) {
            const ColInfo& ci = info(f.terms[i].first);
            t.push(f.term_q(i), f.terms[i].second, ci.integral, ci.fixed());
            lo.push_back(ci.lo);
            hi.push_back(ci.hi);
        }
        return vantel::reading::box_le(t, lo.data(), hi.data(), strict);
    };
    auto refused = [&](const std::string& why) {
        const vantel::reading::Decided d = box_decided();
        if (d == vantel::reading::Decided::Open) refuse(why);
        return constant(d == vantel::reading::Decided::True);
    };
    switch (r.kind) {
        case vantel::reading::LeForm::Refused: return refused(r.why);
        case vantel::reading::LeForm::Always:
        case vantel::reading::LeForm::Never: return constant(r.kind == vantel::reading::LeForm::Always);
        case vantel::reading::LeForm::Row: break;
    }
    if (r.whole && !r.c_held) return refused(vantel::reading::past_exact_whole());
    if (r.whole) {
        std::vector<vantel::reading::ColumnSpan> box;
        box.reserve(f.terms.size());
        for (const auto& term : f.terms) {
            const ColInfo& ci = info(term.first);
            box.push_back({ci.lo, ci.hi, vantel::tol::shifted_column(ci.lo, ci.hi, ci.integral)});
        }
        if (!vantel::reading::reach_held(r, box))
            return refused(vantel::reading::reach_past_exact(vantel::reading::whole_reach(r, box)));
    }
    Form e;
    e.terms.reserve(f.terms.size());
    for (size_t i = 0; i < f.terms.size(); ++i)
        if (r.a[i] != 0.0) e.terms.push_back({f.terms[i].first, r.a[i]});
    e.set_c(r.c);
    normalize(e);
    a.e = std::move(e);
    a.margin = r.margin;
    return a;
}

// not (e <= 0), as "margin - e <= 0"
Form Lowering::negation(const Atom& a) {
    Form n = negated(a.e);
    const double at = n.c;
    if (a.margin != 1.0 && !vantel::reading::margin_holds(at, a.margin)) refuse(vantel::reading::margin_lost(at));
    if (a.margin == 1.0) {
        // whole: the next whole number, exactly, where a double holds it
        const __int128 next = static_cast<__int128>(at) + 1;
        if (!vantel::tol::held(next)) refuse(vantel::reading::past_exact_whole());
        n.set_c(static_cast<double>(next));
    } else {
        n.set_c(at + a.margin);
    }
    normalize(n);
    return n;
}

namespace {

// e's least (up false) or largest value over the box of its columns, exactly, where its coefficients, its
// constant and the bounds that value is taken at are whole numbers (a whole form's are) and the sum stays
// within 127 bits; nothing otherwise.
template <class Info>
std::optional<__int128> whole_end(const Form& e, bool up, Info&& info) {
    __int128 sum;
    if (!vantel::tol::whole_of(e.c, sum)) return std::nullopt;
    for (auto [col, a] : e.terms) {
        const auto& ci = info(col);
        __int128 wa, wx, term;
        if (!vantel::tol::whole_of(a, wa) || !vantel::tol::whole_of((a > 0) == up ? ci.hi : ci.lo, wx) ||
            __builtin_mul_overflow(wa, wx, &term) || __builtin_add_overflow(sum, term, &sum))
            return std::nullopt;
    }
    return sum;
}

}  // namespace

vantel::reading::Decided Lowering::decided(const Atom& a, Range* out) {
    Range local;
    Range& r = out ? *out : local;
    r = range(a.e);
    const vantel::reading::Decided d = vantel::reading::decide_le(r.lo, r.hi, a.margin);
    // A whole form takes whole values, and its ends are read exactly where doubles may round them: past
    // 2**53 the outward sums leave a unit or more open that the exact ends decide (the Gurobi programs read
    // the box in exact fractions).
    if (d != vantel::reading::Decided::Open || a.margin != 1.0) return d;
    auto at = [this](int64_t col) -> const ColInfo& { return info(col); };
    if (auto hi = whole_end(a.e, true, at); hi && *hi <= 0) return vantel::reading::Decided::True;
    if (auto lo = whole_end(a.e, false, at); lo && *lo >= 1) return vantel::reading::Decided::False;
    return d;
}

// The truth of a constant comparison "c <= 0", or nothing when e has columns.
std::optional<bool> Lowering::decided_le(const Form& e) {
    if (std::isnan(e.c)) raise_semantic("A logical constraint compares with a value that is not a number (NaN)");
    if (std::isinf(e.c)) return e.c < 0;
    if (e.terms.empty()) {
        const vantel::rat::Rat q = e.exact_c();
        return q.ok() ? q.p <= 0 : e.c <= 0.0;
    }
    return std::nullopt;
}

void Lowering::warn_large(const Form& e, double m) {
    if (warned_large_) return;
    warned_large_ = true;
    module_logger.warning([&] {
        std::string names;
        for (size_t i = 0; i < e.terms.size(); ++i) names += (i ? ", " : "") + column_name(e.terms[i].first);
        return "The bounds of " + names + " give a logical constraint the big-M " + float_repr(m) +
               ": a binary within the solver's integrality tolerance (" + float_repr(vantel::tol::kMipFeasibility) +
               ") of its value moves that row by " + float_repr(m * vantel::tol::kMipFeasibility) +
               ". Tighter bounds keep the lowering exact.";
    });
}

// ---------------------------------------------------------------- rows

void Lowering::write(const Form& f, bool is_eq) {
    std::vector<RowEntry>& es = row_;
    es.clear();
    for (auto [col, a] : f.terms) es.push_back({col, vantel::Coef{a, false}});
    st_->part(is_eq).append_row_in_place(es, -f.c);
}

// Not every condition may hold.
void Lowering::infeasible(const Conds& conds) {
    Form row;
    double k = 0;
    for (const Truth& t : conds) {
        if (t.is_const) {
            if (!t.value) return;
            continue;
        }
        row.terms.push_back({t.col, t.neg ? -1.0 : 1.0});
        row.c += t.neg ? 1.0 : 0.0;
        k += 1;
    }
    row.c -= k - 1;
    normalize(row);
    write(row, false);
}

// A comparison written with a condition (a big-M row, or an indicator on
// Gurobi) whose terms span kInfiniteBound over their columns' bounds: its
// row cannot be held. The span, not the size: columns far from zero are
// handed to the solvers shifted. Open sides are the big-M's own refusal.
void Lowering::check_reach(const Form& e) {
    double span = 0.0;
    for (const auto& [col, a] : e.terms) {
        const ColInfo& ci = info(col);
        if (std::fabs(ci.lo) < vantel::tol::kInfiniteBound && std::fabs(ci.hi) < vantel::tol::kInfiniteBound)
            span += std::fabs(a) * (ci.hi - ci.lo);
    }
    if (!(span < vantel::tol::kInfiniteBound)) refuse(vantel::tol::beyond_infinite(span));
}

// e <= 0 whenever every condition holds.
void Lowering::implied_le(Form e, const Conds& conds, const Range* known) {
    normalize(e);
    if (auto d = decided_le(e)) {
        if (!*d) infeasible(conds);
        return;
    }
    Conds lits;
    for (const Truth& t : conds) {
        if (t.is_const) {
            if (!t.value) return;  // a false condition forces nothing
            continue;
        }
        lits.push_back(t);
    }
    if ((known ? known->hi : range(e).hi) <= 0) return;
    if (lits.empty()) {
        write(e, false);
        return;
    }
    check_reach(e);
    // The big-M waits for the end of the build: every linear row then
    // bounds the columns of e (whole, or scaled by le_atom).
    deferred_.push(e, lits, origin_);
}

void Lowering::DeferredRows::push(const Form& e, const Conds& conds, const std::shared_ptr<const Origin>& from) {
    if (terms.size() + e.terms.size() > UINT32_MAX || lits.size() + conds.size() > UINT32_MAX)
        raise_semantic("The model's logical constraints have too many conditional rows");
    terms.insert(terms.end(), e.terms.begin(), e.terms.end());
    term_end.push_back(static_cast<uint32_t>(terms.size()));
    c.push_back(e.c);
    lits.insert(lits.end(), conds.begin(), conds.end());
    lit_end.push_back(static_cast<uint32_t>(lits.size()));
    if (origins.empty() || origins.back() != from) origins.push_back(from);
    origin.push_back(static_cast<uint32_t>(origins.size() - 1));
}

void Lowering::DeferredRows::reserve(size_t n, size_t nterms, size_t nlits) {
    terms.reserve(terms.size() + n * nterms);
    term_end.reserve(term_end.size() + n);
    c.reserve(c.size() + n);
    lits.reserve(lits.size() + n * nlits);
    lit_end.reserve(lit_end.size() + n);
    origin.reserve(origin.size() + n);
}

Form Lowering::DeferredRows::form(size_t k) const {
    Form f;
    f.terms.assign(terms.data() + (k ? term_end[k - 1] : 0), terms.data() + term_end[k]);
    f.c = c[k];
    return f;
}

void Lowering::refuse_open(const Origin& origin, const std::vector<std::pair<int64_t, bool>>& open) {
    std::string need;
    for (size_t i = 0; i < open.size(); ++i) {
        if (i) need += i + 1 == open.size() ? " and " : ", ";
        need += std::string(open[i].second ? "an upper" : "a lower") + " bound on " + column_name(open[i].first);
    }
    std::string what = origin.what.empty() ? std::string("A logical constraint") : origin.what;
    std::string msg = what + " needs " + need +
                      ": a condition on an expression is written with a big-M, which needs the expression bounded, "
                      "and neither the declarations nor the linear constraints bound " +
                      (open.size() == 1 ? "it" : "them") +
                      ". Give the variable finite bounds (for instance `dvar float x in 0..1000;`) or add a "
                      "constraint that bounds it.";
    if (origin.lineno >= 0) raise_semantic_at(msg, origin.lineno);
    raise_semantic(msg);
}

// Whether a column of e is handed to the solvers shifted to start at zero
// (scipy_run._shift): integral, its bounds whole and both tol::kShiftFrom or
// more from zero on one side.
bool Lowering::shifted(const Form& e) {
    for (auto [col, a] : e.terms) {
        const ColInfo& ci = info(col);
        if (vantel::tol::shifted_column(ci.lo, ci.hi, ci.integral)) return true;
    }
    return false;
}

// Integral columns, whole coefficients and constant: e takes whole values.
bool Lowering::whole_valued(const Form& e) {
    auto whole = [](double v) { return v == std::nearbyint(v); };
    if (!whole(e.c)) return false;
    for (auto [col, a] : e.terms)
        if (!whole(a) || !info(col).integral) return false;
    return true;
}

// e <= U * sum(1 - t)
void Lowering::write_conditional(const Form& e, const Truth* lits, size_t nlits, double u) {
    if (u >= vantel::reading::kLargest)
        refuse("needs the big-M " + float_repr(u) + " over the bounds of its variables, past what the solvers "
               "hold (HiGHS refuses matrix entries of 1e15 and more): tighten the variables' bounds or rescale the "
               "data");
    if (u >= kLargeM) {
        warn_large(e, u);
        g_.large_big_m = true;
    }
    Form row = e;
    // e + sum(u * lit) - u * nlits, a negated literal being 1 - col: the constant moves by u per plain
    // literal, in one step, rounded so that the row written is e itself where every literal holds, never
    // e cut by the rounding; where none holds u's own pad absorbs it. Over a whole e a whole big-M keeps
    // the row whole: exact while its numbers stay within 2**53.
    size_t plain = 0;
    for (size_t i = 0; i < nlits; ++i)
        if (!lits[i].neg) ++plain;
    // The first plain literal's big-M, larger than u where the row's constant needs it.
    double first = u;
    std::optional<double> whole_c;
    if (whole_valued(e)) {
        // A whole big-M whose row constant a double holds: past 2**53 the first plain literal's is larger by
        // what brings the constant down to the double below it (any larger big-M is one too; Gurobi's
        // indicator constraints need none).
        u = std::ceil(u);
        first = u;
        __int128 c = static_cast<__int128>(e.c) - static_cast<__int128>(u) * static_cast<__int128>(plain);
        if (plain > 0 && !vantel::tol::held(c)) {
            double below = vantel::tol::nearest(c);
            if (static_cast<__int128>(below) > c) below = std::nextafter(below, -HUGE_VAL);
            first = u + static_cast<double>(c - static_cast<__int128>(below));
            c = static_cast<__int128>(below);
            if (first >= vantel::reading::kLargest || !vantel::tol::held(c)) refuse(vantel::reading::past_exact_whole());
        }
        whole_c = static_cast<double>(c);
    }
    bool firsted = false;
    for (size_t i = 0; i < nlits; ++i) {
        double m = u;
        if (!lits[i].neg && !firsted) {
            m = first;
            firsted = true;
        }
        row.terms.push_back({lits[i].col, lits[i].neg ? -m : m});
    }
    if (whole_c) {
        row.c = *whole_c;  // exactly
    } else {
        vantel::tol::OutwardSum moved;
        moved.add(row.c);
        moved.add(-u, static_cast<double>(plain));
        row.c = moved.bound(false);
    }
    normalize(row);
    write(row, false);
}

// A comparison is decided from the box as value mode decides it
// (le_truth): wherever it stands, one that always reads true writes no row.
void Lowering::le(const Form& e, const Conds& conds) {
    if (auto d = decided_le(e)) {
        if (!*d) infeasible(conds);
        return;
    }
    Atom a = le_atom(e);
    Range r;
    switch (decided(a, &r)) {
        case vantel::reading::Decided::True: return;
        case vantel::reading::Decided::False: infeasible(conds); return;
        case vantel::reading::Decided::Open: implied_le(std::move(a.e), conds, &r); return;  // a.e's own range
    }
}

void Lowering::gt(const Form& e, const Conds& conds) {
    if (auto d = decided_le(e)) {
        if (*d) infeasible(conds);
        return;
    }
    {
        // Over whole-valued columns, e > 0 is read at once as -e < 0, its next whole number, as a row written
        // alone reads it, stated or forced by a condition: the side of e <= 0 may be one no double holds where
        // the next one is. Where both are held the rows are the same.
        Form n = negated(e);  // normalized
        const bool whole_row = all_integral(n) && [&] {
            const vantel::reading::LeForm& r = le_reading(n, true);
            return r.kind == vantel::reading::LeForm::Row && r.whole;
        }();
        if (whole_row) {
            Atom s = le_atom(std::move(n), true);
            Range range_of;
            switch (decided(s, &range_of)) {
                case vantel::reading::Decided::True: return;
                case vantel::reading::Decided::False: infeasible(conds); return;
                case vantel::reading::Decided::Open: implied_le(std::move(s.e), conds, &range_of); return;
            }
        }
    }
    Atom a = le_atom(e);  // a strict side, stated or not: its whole form where it has one
    switch (decided(a)) {
        case vantel::reading::Decided::True: infeasible(conds); return;
        case vantel::reading::Decided::False: return;
        case vantel::reading::Decided::Open: implied_le(negation(a), conds); return;
    }
}

void Lowering::equal_zero(const Form& e, const Conds& conds) {
    if (e.terms.empty() || !std::isfinite(e.c)) {
        if (std::isnan(e.c)) raise_semantic("A logical constraint compares with a value that is not a number (NaN)");
        if (e.c != 0.0) infeasible(conds);
        return;
    }
    const bool unconditional = stated(conds);
    if (std::any_of(conds.begin(), conds.end(), [](const Truth& t) { return t.is_const && !t.value; })) return;
    if (unconditional) {
        // One row, whole or scaled as the check reads it: over integer columns
        // one whole point or none (y - u == 2e-9 holds at no whole point).
        vantel::reading::Terms t;
        t.cq = e.exact_c();
        t.cd = e.c;
        for (size_t i = 0; i < e.terms.size(); ++i)
            t.push(e.term_q(i), e.terms[i].second, info(e.terms[i].first).integral, info(e.terms[i].first).fixed());
        const vantel::reading::LeForm r = vantel::reading::eq_form(t);
        // refused, unless the box keeps e away from 0 (with room to spare): then no point holds it
        auto refused = [&](const std::string& why) {
            std::vector<double> lo, hi;
            for (const auto& term : e.terms) {
                lo.push_back(info(term.first).lo);
                hi.push_back(info(term.first).hi);
            }
            if (vantel::reading::box_eq(t, lo.data(), hi.data()) == vantel::reading::Decided::Open) refuse(why);
            infeasible(conds);
        };
        switch (r.kind) {
            case vantel::reading::LeForm::Refused: refused(r.why); return;
            case vantel::reading::LeForm::Always: return;
            case vantel::reading::LeForm::Never: infeasible(conds); return;
            case vantel::reading::LeForm::Row: break;
        }
        if (r.whole && !r.c_held) {
            refused(vantel::reading::past_exact_whole());
            return;
        }
        Form row;
        for (size_t i = 0; i < e.terms.size(); ++i)
            if (r.a[i] != 0.0) row.terms.push_back({e.terms[i].first, r.a[i]});
        row.set_c(r.c);
        normalize(row);
        write(row, true);
        return;
    }
    le(e, conds);
    le(negated(e), conds);
}

// Whether every column of f takes whole values: only then can its reading be whole (a continuous one's
// never is, and is not asked for).
bool Lowering::all_integral(const Form& f) {
    for (const auto& term : f.terms)
        if (!info(term.first).integral) return false;
    return true;
}

std::optional<bool> Lowering::not_equal_sides(const Form& d, Form& above, Form& below) {
    Form n = d;
    normalize(n);
    if (all_integral(n) && [&] {
            const vantel::reading::LeForm& r = le_reading(n, true);
            return r.kind == vantel::reading::LeForm::Row && r.whole;
        }()) {
        // Whole: each strict side read at once (d > 0, d < 0), as gt reads one, never through its opposite.
        Atom a = le_atom(negated(d), true), b = le_atom(d, true);
        const vantel::reading::Decided da = decided(a), db = decided(b);
        if (da == vantel::reading::Decided::True || db == vantel::reading::Decided::True) return true;
        if (da == vantel::reading::Decided::False && db == vantel::reading::Decided::False) return false;
        above = std::move(a.e);
        below = std::move(b.e);
        return std::nullopt;
    }
    Atom up = le_atom(d), down = le_atom(negated(d));
    const vantel::reading::Decided du = decided(up), dd = decided(down);
    // d != 0 reads true where d <= 0 or -d <= 0 reads false
    if (du == vantel::reading::Decided::False || dd == vantel::reading::Decided::False) return true;
    if (du == vantel::reading::Decided::True && dd == vantel::reading::Decided::True) return false;
    above = negation(up);    // d >= margin
    below = negation(down);  // d <= -margin
    return std::nullopt;
}

void Lowering::not_equal(const Form& d, const Conds& conds) {
    if (d.terms.empty() || !std::isfinite(d.c)) {
        if (std::isnan(d.c)) raise_semantic("A logical constraint compares with a value that is not a number (NaN)");
        if (d.c == 0.0) infeasible(conds);
        return;
    }
    Form above, below;
    if (auto truth = not_equal_sides(d, above, below)) {
        if (!*truth) infeasible(conds);
        return;
    }
    Range ra = range(above), rb = range(below);
    bool can_above = ra.lo <= 0, can_below = rb.lo <= 0;
    if (!can_above && !can_below) {
        infeasible(conds);
    } else if (!can_above) {
        implied_le(below, conds);
    } else if (!can_below) {
        implied_le(above, conds);
    } else {
        Truth dir = new_binary(g_.aux_name(Generator::AuxRole::Truth).c_str());
        implied_le(above, with(conds, dir));
        implied_le(below, with(conds, !dir));
    }
}

// ---------------------------------------------------------------- big-M of the conditional rows

// Writes the conditional rows held back during the build, each with the
// big-M of its expression over the column bounds that the linear rows
// imply; refuses an expression that no bound limits.
void Lowering::resolve() {
    if (deferred_.empty()) return;
    size_t n = static_cast<size_t>(std::max(g_.ncols(), g_.column_count()));
    ColumnBox box;
    box.lo.resize(n);
    box.hi.resize(n);
    box.integral.resize(n);
    for (size_t j = 0; j < n; ++j) {
        const ColInfo& ci = info(static_cast<int64_t>(j));
        box.lo[j] = ci.lo;
        box.hi[j] = ci.hi;
        box.integral[j] = ci.integral ? 1 : 0;
    }
    propagate_bounds(box, st_->ub, st_->eq);
    n = box.size();
    std::vector<std::pair<int64_t, bool>> wanted;
    std::unordered_set<int64_t> seen;  // 2 * col + upper
    for (auto [col, a] : deferred_.terms) {
        bool upper = a > 0;
        size_t j = static_cast<size_t>(col);
        if (j < n && std::isinf(upper ? box.hi[j] : box.lo[j]) && seen.insert(2 * col + upper).second)
            wanted.push_back({col, upper});
    }
    if (!wanted.empty()) {
        bool consistent = true;
        for (size_t j = 0; j < n && consistent; ++j) consistent = !(box.lo[j] > box.hi[j]);
        if (consistent) {
            try {
                bound_by_lp(box, st_->ub, st_->eq, wanted, kMaxBoundPrograms);
            } catch (nb::python_error& e) {
                vantel::lock_failure_as_memory_error(e);
                throw;
            }
        }
    }
    DeferredRows todo = std::move(deferred_);
    deferred_ = DeferredRows();
    st_->ub.reserve(todo.size(), todo.terms.size() + todo.lits.size());
    std::vector<std::pair<int64_t, bool>> open;
    for (size_t k = 0; k < todo.size(); ++k) {
        const Form e = todo.form(k);
        // The big-M rounded up, and by the rounding of the constant the row is written with
        // (e.c - u per literal): the row holds at every point of the box as doubles write it.
        vantel::tol::OutwardSum sum;
        sum.add(e.c);
        open.clear();
        for (auto [col, a] : e.terms) {
            size_t j = static_cast<size_t>(col);
            double side = j < n ? (a > 0 ? box.hi[j] : box.lo[j]) : (a > 0 ? kInf : -kInf);
            if (std::isinf(side)) open.push_back({col, a > 0});
            else sum.add(a, side);
        }
        if (!open.empty()) refuse_open(*todo.origins[todo.origin[k]], open);
        double u = sum.bound(true);
        const size_t nlits = static_cast<size_t>(todo.lits_end(k) - todo.lits_begin(k));
        const double pad = 2.0 * std::ldexp(std::fabs(e.c) + std::fabs(u) * static_cast<double>(nlits), -52);
        if (pad > vantel::tol::kRoundingFloor && !whole_valued(e)) u = std::nextafter(u + pad, kInf);
        // e <= 0 at every point the rows allow (to within the rounding pads
        // of derived bounds, or below 1 on a whole-valued e): no row. A
        // coefficient of that size would only strain the solver.
        const bool holds = u <= vantel::tol::kPrimalFeasibility || (u < 1.0 && whole_valued(e));
        // Where a column's bound comes from a row with a small coefficient, the solvers may put
        // it past that bound within their tolerance: e must hold there too for the row to go.
        vantel::tol::OutwardSum far = sum;
        for (auto [col, a] : e.terms) {
            const size_t j = static_cast<size_t>(col);
            if (j < n) far.add(std::fabs(a), box.slack(j, a > 0));
        }
        const double u_far = far.bound(true);
        if (holds && (u_far <= vantel::tol::kPrimalFeasibility || (u_far < 1.0 && whole_valued(e)))) continue;
        // written over the box the solvers may reach (a scaled row holds a column of a small coefficient
        // only to its tolerance over that coefficient: a big-M over the box alone cut such points)
        u = std::max(u, u_far);
        origin_ = todo.origins[todo.origin[k]];  // the constraint a refusal names
        write_conditional(e, todo.lits_begin(k), static_cast<size_t>(todo.lits_end(k) - todo.lits_begin(k)), u);
    }
}

size_t conditional_count(Generator& g) { return g.lowering ? g.lowering->deferred_count() : 0; }
size_t value_count(Generator& g) { return g.lowering ? g.lowering->value_count() : 0; }

void resolve_deferred(Generator& g) {
    if (g.check_only) return;  // the rows are read, never solved: no big-M needed
    if (g.lowering) g.lowering->resolve();
}

}  // namespace vantel::tarnwick::logic
