// Truth columns for the evaluator (value mode): a comparison, negation,
// conjunction or disjunction becomes a 0/1 column that is 1 exactly when it
// holds, cached by its evaluated linear form so that equal ones meet.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "support/errors.hpp"
#include "support/tolerances.hpp"
#include "tarnwick/logic/logic_lowering.hpp"

namespace vantel::tarnwick::logic {

// Eq and Ne work on the difference l - r, each ordering on one le_truth. A strict comparison is
// the complement of the reversed weak one: x < 3 becomes the negation of 3 - x <= 0.
Truth Lowering::compare_forms(const Form& l, const Form& r, ast::Op op) {
    switch (op) {
        case ast::Op::Eq:
        case ast::Op::Ne: {
            // When simple reads both sides as truths, equality is the complement of xor, which
            // needs one flag at most instead of the order columns and the sum row of eq_truth.
            auto a = simple(l), b = simple(r);
            if (a && b) {
                Truth x = xor_of(*a, *b);
                return op == ast::Op::Ne ? x : !x;
            }
            Truth e = eq_truth(combine(l, 1.0, r, -1.0));
            return op == ast::Op::Eq ? e : !e;
        }
        case ast::Op::Le: return le_truth(combine(l, 1.0, r, -1.0));
        case ast::Op::Ge: return le_truth(combine(r, 1.0, l, -1.0));
        case ast::Op::Lt: return !le_truth(combine(r, 1.0, l, -1.0));
        case ast::Op::Gt: return !le_truth(combine(l, 1.0, r, -1.0));
        case ast::Op::Unknown:
        case ast::Op::Add:
        case ast::Op::Sub:
        case ast::Op::Mul:
        case ast::Op::Div:
        case ast::Op::IntDiv:
        case ast::Op::Mod:
        case ast::Op::Count: break;
    }
    Generator::raise_error(Generator::unsupported_operator_error(new_str("comparison"), new_str(ast::text(op))));
}

// The truth of a value: a 0/1 literal as it stands, anything else "!= 0".
Truth Lowering::to_truth(const Form& f) {
    // The NaN test has to come first, as NaN != 0.0 is true and would read as a true value.
    if (f.terms.empty()) {
        if (std::isnan(f.c)) raise_semantic("A truth value is not a number (NaN)");
        return Truth::constant(f.c != 0.0);
    }
    if (auto s = simple(f)) return *s;
    return !eq_truth(f);
}

// ---------------------------------------------------------------- truth columns

Truth Lowering::le_truth(Form e) {
    normalize(e);
    if (auto d = decided_le(e)) return Truth::constant(*d);
    Atom a = le_atom(std::move(e));
    // Constant only where every point reads so: e within half the margin
    // above 0 reads true (the rounding of 2 - 1.992 against 0.002 * 4 is not a side).
    switch (decided(a)) {
        case vantel::reading::Decided::True: return Truth::constant(true);
        case vantel::reading::Decided::False: return Truth::constant(false);
        case vantel::reading::Decided::Open: break;
    }
    // The key comes from the atom's form, not from the e passed in, so inputs that reduce to the
    // same atom share a column. The leading letter keeps the kinds of key apart in the one cache_.
    std::string key = form_key('L', a.e);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    Truth z = new_binary(g_.aux_name(Generator::AuxRole::Truth).c_str());
    comment("<=");
    // Both directions are needed: z forces a.e <= 0 and !z forces its negation. With the first
    // alone z could be 0 where the comparison holds, and callers such as compare_forms use !z as a
    // truth.
    implied_le(a.e, {z});
    implied_le(negation(a), {!z});
    cache_.emplace(std::move(key), z);
    return z;
}

Truth Lowering::eq_truth(Form d) {
    normalize(d);
    // With no terms left, or an infinite constant, the answer is fixed: an infinity is not 0 and
    // gives false.
    if (d.terms.empty() || !std::isfinite(d.c)) {
        if (std::isnan(d.c)) raise_semantic("A logical constraint compares with a value that is not a number (NaN)");
        return Truth::constant(d.c == 0.0);
    }
    // d == 0 and -d == 0 are the same question, so the key takes the sign with a positive first
    // coefficient: 3 - x and x - 3 meet in one entry.
    Form canon = d.terms[0].second < 0 ? negated(d) : d;
    std::string key = form_key('E', canon);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    Truth below = le_truth(d), above = le_truth(negated(d));
    Truth t;
    // A side that is constantly true leaves the other to decide; one that is constantly false
    // rules equality out.
    if (below.is_const) {
        t = below.value ? above : Truth::constant(false);
    } else if (above.is_const) {
        t = above.value ? below : Truth::constant(false);
    } else {
        // one of the two always holds, so both hold exactly when their sum is 2
        t = new_binary(g_.aux_name(Generator::AuxRole::Truth).c_str());
        comment("==");
        // The equation is t - (below + above) + 1 = 0. For x == 3 at x = 3 both sides are 1 and t
        // = 1; at x = 2 only below is 1 and t = 0.
        Form row = combine(truth_form(t), 1.0, combine(truth_form(below), 1.0, truth_form(above), 1.0), -1.0);
        row.c += 1.0;
        normalize(row);
        write(row, true);
    }
    cache_.emplace(std::move(key), t);
    return t;
}

Truth Lowering::xor_of(Truth a, Truth b) {
    if (a.is_const) return a.value ? !b : b;
    if (b.is_const) return b.value ? !a : a;
    // A negation on either side only flips the result, so both are taken off here and put back
    // through parity at the end. One cached flag thus serves all four sign combinations.
    bool parity = a.neg != b.neg;
    a.neg = b.neg = false;
    // Without its negation a column cannot differ from itself, so x against !x gives true and x
    // against x false.
    if (a.col == b.col) return Truth::constant(parity);
    if (a.col > b.col) std::swap(a, b);
    std::string key(1, 'X');
    put_bytes(key, &a.col, sizeof a.col);
    put_bytes(key, &b.col, sizeof b.col);
    Truth z;
    auto it = cache_.find(key);
    if (it != cache_.end()) {
        z = it->second;
    } else {
        z = new_binary("xor_flag");
        comment("!=");
        const Form fz = truth_form(z), fa = truth_form(a), fb = truth_form(b);
        // Writes cz*z + ca*a + cb*b <= rhs. With a = 1 and b = 0 the first row needs z >= 1; with
        // a = b = 1 the last leaves z <= 0.
        auto row = [&](double cz, double ca, double cb, double rhs) {
            Form f = combine(combine(fz, cz, fa, ca), 1.0, fb, cb);
            f.c -= rhs;
            normalize(f);
            write(f, false);
        };
        row(-1, 1, -1, 0);  // z >= a - b
        row(-1, -1, 1, 0);  // z >= b - a
        row(1, -1, -1, 0);  // z <= a + b
        row(1, 1, 1, 2);    // z <= 2 - a - b
        cache_.emplace(std::move(key), z);
    }
    return parity ? !z : z;
}

Truth Lowering::connective(Conds ts, bool is_and) {
    // the absorbing constant: false for and, true for or
    Conds lits;
    for (const Truth& t : ts) {
        if (t.is_const) {
            if (t.value != is_and) return Truth::constant(!is_and);
            continue;
        }
        lits.push_back(t);
    }
    // Sorting puts equal columns side by side, which the duplicate removal and the test for x with
    // its negation rely on, and makes the key independent of argument order.
    std::sort(lits.begin(), lits.end(), [](const Truth& a, const Truth& b) {
        return a.col != b.col ? a.col < b.col : a.neg < b.neg;
    });
    lits.erase(std::unique(lits.begin(), lits.end(),
                           [](const Truth& a, const Truth& b) { return a.col == b.col && a.neg == b.neg; }),
               lits.end());
    for (size_t i = 1; i < lits.size(); ++i)
        if (lits[i].col == lits[i - 1].col) return Truth::constant(!is_and);  // x and not x
    if (lits.empty()) return Truth::constant(is_and);
    if (lits.size() == 1) return lits[0];
    std::string key(1, is_and ? 'A' : 'O');
    for (const Truth& t : lits) {
        put_bytes(key, &t.col, sizeof t.col);
        key.push_back(t.neg ? '1' : '0');
    }
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    Truth z = new_binary(g_.aux_name(Generator::AuxRole::Boolean).c_str());
    comment(is_and ? "&&" : "||");
    const Form fz = truth_form(z);
    Form sum;
    for (const Truth& t : lits) {
        Form ft = truth_form(t);
        // and: z <= t; or: z >= t
        write(is_and ? combine(fz, 1.0, ft, -1.0) : combine(ft, 1.0, fz, -1.0), false);
        sum = combine(sum, 1.0, ft, 1.0);
    }
    double n = static_cast<double>(lits.size());
    // and: z >= sum - (n - 1); or: z <= sum
    Form last = is_and ? combine(sum, 1.0, fz, -1.0) : combine(fz, 1.0, sum, -1.0);
    // With three literals the row is sum - z - 2 <= 0: all at 1 force z to 1, two at 1 leave it
    // free to be 0.
    if (is_and) last.c -= n - 1;
    normalize(last);
    write(last, false);
    cache_.emplace(std::move(key), z);
    return z;
}

// ---------------------------------------------------------------- entry points

Pair compare(Lowering& lw, const Pair& l, const Pair& r, ast::Op op) {
    if (lw.record()) return recorded_compare(lw, l, r, op);
    if (lw.reading()) return lw.to_pair(Truth::constant(lw.read_compare(lw.from_pair(l), lw.from_pair(r), op)));
    return lw.to_pair(lw.compare_forms(lw.from_pair(l), lw.from_pair(r), op));
}

Pair negate(Lowering& lw, const Pair& p) {
    if (lw.record()) return recorded_negate(lw, p);
    if (lw.reading()) return lw.to_pair(Truth::constant(!lw.read_truth(lw.from_pair(p))));
    return lw.to_pair(!lw.to_truth(lw.from_pair(p)));
}

Pair connect(Lowering& lw, const Pair& l, const Pair& r, bool is_and) {
    if (lw.record()) return recorded_connect(lw, l, r, is_and);
    if (lw.reading()) {
        // Both sides are read before they are combined, so an error in the right one is raised
        // even when the left already settles the answer.
        bool a = lw.read_truth(lw.from_pair(l)), b = lw.read_truth(lw.from_pair(r));
        return lw.to_pair(Truth::constant(is_and ? (a && b) : (a || b)));
    }
    Conds ts{lw.to_truth(lw.from_pair(l)), lw.to_truth(lw.from_pair(r))};
    return lw.to_pair(is_and ? lw.and_of(std::move(ts)) : lw.or_of(std::move(ts)));
}

}  // namespace vantel::tarnwick::logic
