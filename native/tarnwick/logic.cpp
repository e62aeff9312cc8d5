// Logical constraints lowered to mixed-integer rows (see logic.hpp).
//
// Conventions: a Form is a linear expression a.x + c over column indices; an
// atom "e <= 0" on an integral expression (integral columns, integer
// coefficients) is rounded so that its negation is exactly "e >= 1"; on any
// other expression the negation is "e >= margin". A row "e <= 0 when every
// condition holds" gets the big-M U = sup(e) over the column bounds, so it is
// exact at its boundary and never cuts a point the bounds allow.
#include "tarnwick/logic.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/tolerances.hpp"
#include "tarnwick/propagate.hpp"

namespace vantel::tarnwick::logic {

// Named rather than anonymous: the Lowering class below holds these types.
namespace detail {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A big-M this large moves its row by M times the integrality tolerance when
// a binary sits within that tolerance of its value: reported, and the point
// is polished and checked after the solve.
constexpr double kLargeM = 1e6;
// Linear programs run to bound columns that propagation leaves open.
constexpr size_t kMaxBoundPrograms = 50;

using Terms = std::vector<std::pair<int64_t, double>>;

struct Form {
    Terms terms;  // by column, merged, no zero coefficients (after normalize)
    double c = 0.0;
};

void normalize(Form& f) {
    auto& t = f.terms;
    std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t out = 0;
    for (size_t i = 0; i < t.size();) {
        auto acc = t[i++];
        while (i < t.size() && t[i].first == acc.first) acc.second += t[i++].second;
        if (std::fabs(acc.second) > vantel::SparseRows::kDropTol) t[out++] = acc;
    }
    t.resize(out);
    if (f.c == 0.0) f.c = 0.0;  // no -0.0 in keys
}

// a * sa + b * sb
Form combine(const Form& a, double sa, const Form& b, double sb) {
    Form f;
    f.terms.reserve(a.terms.size() + b.terms.size());
    for (auto [col, v] : a.terms) f.terms.push_back({col, v * sa});
    for (auto [col, v] : b.terms) f.terms.push_back({col, v * sb});
    f.c = a.c * sa + b.c * sb;
    normalize(f);
    return f;
}

Form negated(const Form& a) { return combine(a, -1.0, Form{}, 0.0); }

// A truth value: a constant, or a binary column or its complement.
struct Truth {
    bool is_const = true;
    bool value = false;
    int64_t col = -1;
    bool neg = false;

    static Truth constant(bool v) { return Truth{true, v, -1, false}; }
    static Truth lit(int64_t c, bool n = false) { return Truth{false, false, c, n}; }
    Truth operator!() const { return is_const ? constant(!value) : lit(col, !neg); }
};

using Conds = std::vector<Truth>;

Form truth_form(const Truth& t) {
    Form f;
    if (t.is_const) {
        f.c = t.value ? 1.0 : 0.0;
    } else {
        f.terms.push_back({t.col, t.neg ? -1.0 : 1.0});
        f.c = t.neg ? 1.0 : 0.0;
    }
    return f;
}

Conds with(const Conds& base, const Truth& extra) {
    Conds c = base;
    c.push_back(extra);
    return c;
}

void put_bytes(std::string& k, const void* p, size_t n) { k.append(static_cast<const char*>(p), n); }

std::string form_key(char tag, const Form& f) {
    std::string k(1, tag);
    k.reserve(1 + 16 * f.terms.size() + 8);
    for (auto [col, v] : f.terms) {
        put_bytes(k, &col, sizeof col);
        put_bytes(k, &v, sizeof v);
    }
    put_bytes(k, &f.c, sizeof f.c);
    return k;
}

nb::object unwrap(nb::handle n) {
    nb::object cur = nb::borrow(n);
    ChainGuard chain("An expression");
    while (ast::kind(cur) == ast::Kind::Paren) {
        chain.step(cur);
        cur = ast::field(cur, "expression");
    }
    return cur;
}

}  // namespace detail

Shape read_shape(nb::handle node) {
    Shape s;
    s.bare = detail::unwrap(node);
    s.kind = ast::kind(s.bare);
    switch (s.kind) {
        case ast::Kind::BooleanLiteral: s.value = truthy(dict_get(s.bare, "value")); break;
        case ast::Kind::Not: s.a = dict_require(s.bare, "value"); break;
        case ast::Kind::And:
        case ast::Kind::Or:
        case ast::Kind::Implies:
            s.a = dict_require(s.bare, "left");
            s.b = dict_require(s.bare, "right");
            break;
        case ast::Kind::ImplicationConstraint:
            s.a = dict_require(s.bare, "antecedent");
            s.b = dict_require(s.bare, "consequent");
            break;
        case ast::Kind::Constraint:
        case ast::Kind::Binop:
            s.op = ast::op(s.bare);
            // the sides of a comparison only: another operator is refused unread
            if (ast::is_comparison(s.op)) {
                s.a = dict_require(s.bare, "left");
                s.b = dict_require(s.bare, "right");
            }
            break;
        default: break;
    }
    return s;
}

namespace detail {

bool is_comparison_node(ast::Kind k, ast::Op op) {
    return k == ast::Kind::Constraint || (k == ast::Kind::Binop && ast::is_comparison(op));
}

bool is_comparison_node(const Shape& s) { return is_comparison_node(s.kind, s.op); }

// A node whose value is a truth value by its shape.
bool is_truth_shape(const Shape& s) { return ast::is_truth_shape(s.kind) || is_comparison_node(s); }

bool is_truth_shape(nb::handle node) {
    nb::object n = unwrap(node);
    ast::Kind k = ast::kind(n);
    return ast::is_truth_shape(k) || is_comparison_node(k, ast::op(n));
}

// The general reading of an instance: every value through the evaluator
// under the instance's environment.
class GeneralReader final : public Reader {
public:
    GeneralReader(Generator& g, nb::handle env) : g_(g), env_(nb::borrow(env)) {}
    bool form(nb::handle, Terms&, double&) override { return false; }
    nb::object env() override { return env_; }
    // Kept for the reader's life: the lowering holds shapes while it recurses.
    const Shape& shape(nb::handle node) override { return kept_.emplace_back(read_shape(node)); }
    bool mentions_dvar(nb::handle node) override { return tarnwick::mentions_dvar(g_, node); }

private:
    Generator& g_;
    nb::object env_;
    std::deque<Shape> kept_;
};


}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------- the lowering

class Lowering {
public:
    explicit Lowering(Generator& g) : g_(g), state_obj_(new_state()), st_(&state_of(state_obj_)) {}
    // Rows into a given build state (a _ConstraintBuildState).
    Lowering(Generator& g, nb::object state) : g_(g), state_obj_(std::move(state)), st_(&state_of(state_obj_)) {}

    // ---- reading a point: comparisons are decided at x instead of lowered
    void read_at(const double* x, size_t n) {
        point_ = x;
        npoint_ = n;
    }
    bool reading() const { return point_ != nullptr; }

    vantel::tol::Reading reading_of(const Form& f) {
        vantel::tol::Reading r;
        r.constant = f.c;
        r.value = f.c;
        r.activity = std::fabs(f.c);
        bool whole = !f.terms.empty();
        std::vector<double> coefs;
        coefs.reserve(f.terms.size());
        for (auto [col, a] : f.terms) {
            if (col < 0 || static_cast<size_t>(col) >= npoint_)
                raise_semantic("Internal error: a column outside the point being checked");
            double v = point_[static_cast<size_t>(col)];
            r.value += a * v;
            r.activity += std::fabs(a * v);
            whole = whole && info(col).integral;
            coefs.push_back(a);
        }
        if (whole) r.whole_k = vantel::tol::whole_scale(coefs.data(), coefs.size());
        return r;
    }

    // "l op r" at the point, as the lowering means it (strict sides with their margin).
    bool read_compare(const Form& l, const Form& r, const std::string& op) {
        vantel::tol::Op o;
        if (!vantel::tol::parse_op(op.c_str(), o))
            Generator::raise_error(Generator::unsupported_operator_error(nb::str("comparison"), nb::str(op.c_str())));
        Form d = combine(l, 1.0, r, -1.0);
        if (std::isnan(d.c)) raise_semantic("A comparison has a side that is not a number (NaN)");
        return vantel::tol::holds(o, reading_of(d));
    }

    // The truth of a value at the point: "!= 0".
    bool read_truth(const Form& f) {
        if (f.terms.empty()) {
            if (std::isnan(f.c)) raise_semantic("A truth value is not a number (NaN)");
            return f.c != 0.0;
        }
        return vantel::tol::holds(vantel::tol::Op::NE, reading_of(f));
    }

    nb::object state() const { return state_obj_; }

    // ---- forms and truths between the evaluator and the rows
    Form from_pair(const Pair& p) {
        double v;
        if (!p.val.numeric(v))
            raise_semantic("A comparison or logical operator needs numeric sides, got " + safe_repr(p.val.to_python()));
        Form f;
        f.c = v;
        f.terms = p.coefs.items();
        return checked(std::move(f));
    }

    // A value's terms in the evaluator's order, refused when one is not finite.
    static Form checked(Form f) {
        for (const auto& [col, a] : f.terms)
            if (!std::isfinite(a))
                raise_semantic("A logical constraint has a coefficient that is not a finite number (" +
                               float_repr(a) + ")");
        normalize(f);
        return f;
    }

    Pair to_pair(const Truth& t) {
        Pair p;
        if (t.is_const) {
            p.val = Value::number(t.value ? 1.0 : 0.0);
            return p;
        }
        p.coefs.add(t.col, t.neg ? -1.0 : 1.0);
        p.val = Value::number(t.neg ? 1.0 : 0.0);
        return p;
    }

    // The value of node at the instance: the reader's own reading, else the
    // evaluator's (a missing entry of declared data reading as 0).
    Form eval_form(nb::handle node, Reader& rd) {
        Form f;
        if (rd.form(node, f.terms, f.c)) return checked(std::move(f));
        Pair p;
        {
            Generator::ZeroScope zero(g_);
            p = g_.eval(node, rd.env());
        }
        return from_pair(p);
    }

    // ---- value mode
    Truth compare_forms(const Form& l, const Form& r, const std::string& op) {
        if (op == "==" || op == "!=") {
            auto a = simple(l), b = simple(r);
            if (a && b) {
                Truth x = xor_of(*a, *b);
                return op == "!=" ? x : !x;
            }
            Truth e = eq_truth(combine(l, 1.0, r, -1.0));
            return op == "==" ? e : !e;
        }
        if (op == "<=") return le_truth(combine(l, 1.0, r, -1.0));
        if (op == ">=") return le_truth(combine(r, 1.0, l, -1.0));
        if (op == "<") return !le_truth(combine(r, 1.0, l, -1.0));
        if (op == ">") return !le_truth(combine(l, 1.0, r, -1.0));
        Generator::raise_error(Generator::unsupported_operator_error(new_str("comparison"), new_str(op)));
    }

    // The truth of a value: a 0/1 literal as it stands, anything else "!= 0".
    Truth to_truth(const Form& f) {
        if (f.terms.empty()) {
            if (std::isnan(f.c)) raise_semantic("A truth value is not a number (NaN)");
            return Truth::constant(f.c != 0.0);
        }
        if (auto s = simple(f)) return *s;
        return !eq_truth(f);
    }

    Truth and_of(Conds ts) { return connective(std::move(ts), true); }
    Truth or_of(Conds ts) { return connective(std::move(ts), false); }

    // ---- statement mode
    void enforce(nb::handle node, Reader& rd, const Conds& conds, bool pos);

    size_t deferred_count() const { return deferred_.size(); }

    void set_origin(std::string what, long lineno, nb::handle node = nb::handle()) {
        origin_ = std::make_shared<const Origin>(Origin{std::move(what), lineno});
        origin_node_ = node.is_valid() ? nb::borrow(node) : nb::object();
    }
    // The origin was last read from this node: it still holds.
    bool origin_from(nb::handle node) const { return origin_node_.is_valid() && origin_node_.is(node); }

    // Writes the conditional rows held back during the build, each with the
    // big-M of its expression over the column bounds that the linear rows
    // imply; refuses an expression that no bound limits.
    void resolve() {
        if (deferred_.empty()) return;
        size_t n = static_cast<size_t>(g_.ncols());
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
        std::vector<std::pair<int64_t, bool>> wanted;
        std::unordered_set<int64_t> seen;  // 2 * col + upper
        for (const Deferred& d : deferred_)
            for (auto [col, a] : d.e.terms) {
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
        std::vector<Deferred> todo = std::move(deferred_);
        deferred_.clear();
        for (const Deferred& d : todo) {
            double u = d.e.c;
            std::vector<std::pair<int64_t, bool>> open;
            for (auto [col, a] : d.e.terms) {
                size_t j = static_cast<size_t>(col);
                double side = j < n ? (a > 0 ? box.hi[j] : box.lo[j]) : (a > 0 ? kInf : -kInf);
                if (std::isinf(side)) open.push_back({col, a > 0});
                else u += a * side;
            }
            if (!open.empty()) refuse_open(d, open);
            // e <= 0 at every point the rows allow (to within the rounding pads
            // of derived bounds, or below 1 on a whole-valued e): no row. A
            // coefficient of that size would only strain the solver.
            if (u <= vantel::tol::kPrimalFeasibility || (u < 1.0 && whole_valued(d.e))) continue;
            write_conditional(d.e, d.lits, u);
        }
    }

private:
    struct ColInfo {
        double lo = -kInf, hi = kInf;
        bool integral = false;
    };
    struct Range {
        double lo = 0.0, hi = 0.0;
        std::vector<int64_t> open_lo, open_hi;
    };
    struct Atom {
        Form e;  // e <= 0
        double margin = 1.0;
    };
    struct Child {
        nb::object node;
        bool pos = true;
        bool is_const = false;
        bool value = false;
    };
    struct Reduced {
        bool is_const = false;
        bool value = false;
        nb::object node;
        bool pos = true;
    };

    Generator& g_;
    nb::object state_obj_;
    BuildState* st_;
    const double* point_ = nullptr;
    size_t npoint_ = 0;
    std::vector<ColInfo> cols_;
    std::unordered_map<std::string, Truth> cache_;
    bool warned_large_ = false;

    // Where the rows being lowered come from, for messages.
    struct Origin {
        std::string what;  // "the logical constraint 'c'", "the objective"
        long lineno = -1;
    };
    std::shared_ptr<const Origin> origin_ = std::make_shared<const Origin>();
    nb::object origin_node_;  // the constraint it was read from (none: given as text)
    struct Deferred {
        Form e;  // e <= 0 while every literal holds
        Conds lits;
        std::shared_ptr<const Origin> origin;
    };
    std::vector<Deferred> deferred_;

    // ---- columns
    const ColInfo& info(int64_t col) {
        if (col < 0) raise_semantic("Internal error: negative column index in a logical constraint");
        if (static_cast<size_t>(col) < cols_.size()) return cols_[static_cast<size_t>(col)];
        std::vector<double> lo, hi;
        std::vector<uint8_t> integral;
        size_t from = cols_.size(), to = static_cast<size_t>(col) + 1;
        g_.column_box(from, to, lo, hi, integral);
        for (size_t i = 0; i < to - from; ++i) cols_.push_back(ColInfo{lo[i], hi[i], integral[i] != 0});
        return cols_[static_cast<size_t>(col)];
    }

    bool binary(int64_t col) {
        const ColInfo& ci = info(col);
        return ci.integral && ci.lo >= 0.0 && ci.hi <= 1.0;
    }

    std::string column_name(int64_t col) {
        nb::object name = g_.column_name(col);
        return PyUnicode_Check(name.ptr()) ? std::string(str_view(name)) : py_str(name);
    }

    Truth new_binary(const char* base) { return Truth::lit(g_.ensure_aux_binary_column(base)); }

    // 0/1 literal or 0/1 constant as it stands
    std::optional<Truth> simple(const Form& f) {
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

    Range range(const Form& f) {
        Range r;
        r.lo = r.hi = f.c;
        for (auto [col, a] : f.terms) {
            const ColInfo& ci = info(col);
            double lo = a > 0 ? ci.lo : ci.hi, hi = a > 0 ? ci.hi : ci.lo;
            if (std::isinf(lo)) r.open_lo.push_back(col);
            else r.lo += a * lo;
            if (std::isinf(hi)) r.open_hi.push_back(col);
            else r.hi += a * hi;
        }
        if (!r.open_lo.empty()) r.lo = -kInf;
        if (!r.open_hi.empty()) r.hi = kInf;
        return r;
    }

    // Integral columns whose coefficients a factor k > 0 makes whole: the
    // form is scaled by k (coefficients snapped); false otherwise.
    bool make_whole(Form& f) {
        std::vector<double> coefs;
        coefs.reserve(f.terms.size());
        for (auto [col, a] : f.terms) {
            if (!info(col).integral) return false;
            coefs.push_back(a);
        }
        double k = vantel::tol::whole_scale(coefs.data(), coefs.size());
        if (k <= 0.0) return false;
        for (auto& t : f.terms) t.second = std::nearbyint(t.second * k);
        f.c *= k;
        return true;
    }

    Atom le_atom(Form f) {
        Atom a;
        if (!f.terms.empty() && make_whole(f)) {
            // k*a.x + k*c <= 0 with k*a.x whole: k*a.x <= floor(-k*c)
            double g = -f.c;
            f.c = -std::floor(g + vantel::tol::kWholeCoef * std::max(1.0, std::fabs(g)));
            a.margin = 1.0;
        } else {
            a.margin = vantel::tol::kStrictMargin;
        }
        normalize(f);
        a.e = std::move(f);
        return a;
    }

    // not (e <= 0), as "margin - e <= 0"
    static Form negation(const Atom& a) {
        Form n = negated(a.e);
        n.c += a.margin;
        normalize(n);
        return n;
    }

    // The truth of a constant comparison "c <= 0", or nothing when e has columns.
    static std::optional<bool> decided_le(const Form& e) {
        if (std::isnan(e.c)) raise_semantic("A logical constraint compares with a value that is not a number (NaN)");
        if (std::isinf(e.c)) return e.c < 0;
        if (e.terms.empty()) return e.c <= 0.0;
        return std::nullopt;
    }

    void warn_large(const Form& e, double m) {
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

    // ---- rows
    void write(const Form& f, bool is_eq) {
        std::vector<RowEntry> es;
        es.reserve(f.terms.size());
        for (auto [col, a] : f.terms) es.push_back({col, vantel::Coef{a, false}});
        st_->part(is_eq).append_row(std::move(es), -f.c);
    }

    // Not every condition may hold.
    void infeasible(const Conds& conds) {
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

    // e <= 0 whenever every condition holds.
    void implied_le(Form e, const Conds& conds) {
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
        Range r = range(e);
        if (r.hi <= 0) return;
        if (lits.empty()) {
            write(e, false);
            return;
        }
        // The big-M waits for the end of the build: every linear row then
        // bounds the columns of e.
        deferred_.push_back(Deferred{std::move(e), std::move(lits), origin_});
    }

    [[noreturn]] void refuse_open(const Deferred& d, const std::vector<std::pair<int64_t, bool>>& open) {
        std::string need;
        for (size_t i = 0; i < open.size(); ++i) {
            if (i) need += i + 1 == open.size() ? " and " : ", ";
            need += std::string(open[i].second ? "an upper" : "a lower") + " bound on " + column_name(open[i].first);
        }
        std::string what = d.origin->what.empty() ? std::string("A logical constraint") : d.origin->what;
        std::string msg = what + " needs " + need +
                          ": a condition on an expression is written with a big-M, which needs the expression bounded, "
                          "and neither the declarations nor the linear constraints bound " +
                          (open.size() == 1 ? "it" : "them") +
                          ". Give the variable finite bounds (for instance `dvar float x in 0..1000;`) or add a "
                          "constraint that bounds it.";
        if (d.origin->lineno >= 0) raise_semantic_at(msg, d.origin->lineno);
        raise_semantic(msg);
    }

    // Integral columns, whole coefficients and constant: e takes whole values.
    bool whole_valued(const Form& e) {
        auto whole = [](double v) { return v == std::nearbyint(v); };
        if (!whole(e.c)) return false;
        for (auto [col, a] : e.terms)
            if (!whole(a) || !info(col).integral) return false;
        return true;
    }

    // e <= U * sum(1 - t)
    void write_conditional(const Form& e, const Conds& lits, double u) {
        if (u >= kLargeM) warn_large(e, u);
        Form row = e;
        for (const Truth& t : lits) {
            row.terms.push_back({t.col, t.neg ? -u : u});
            row.c += t.neg ? u : 0.0;
        }
        row.c -= u * static_cast<double>(lits.size());
        normalize(row);
        write(row, false);
    }

    void le(const Form& e, const Conds& conds) {
        if (auto d = decided_le(e)) {
            if (!*d) infeasible(conds);
            return;
        }
        implied_le(le_atom(e).e, conds);
    }

    void gt(const Form& e, const Conds& conds) {
        if (auto d = decided_le(e)) {
            if (*d) infeasible(conds);
            return;
        }
        implied_le(negation(le_atom(e)), conds);
    }

    void equal_zero(const Form& e, const Conds& conds) {
        if (e.terms.empty() || !std::isfinite(e.c)) {
            if (std::isnan(e.c)) raise_semantic("A logical constraint compares with a value that is not a number (NaN)");
            if (e.c != 0.0) infeasible(conds);
            return;
        }
        bool unconditional = std::all_of(conds.begin(), conds.end(), [](const Truth& t) {
            return t.is_const && t.value;
        });
        if (std::any_of(conds.begin(), conds.end(), [](const Truth& t) { return t.is_const && !t.value; })) return;
        if (unconditional) {
            write(e, true);
            return;
        }
        le(e, conds);
        le(negated(e), conds);
    }

    void not_equal(const Form& d, const Conds& conds) {
        if (d.terms.empty() || !std::isfinite(d.c)) {
            if (std::isnan(d.c)) raise_semantic("A logical constraint compares with a value that is not a number (NaN)");
            if (d.c == 0.0) infeasible(conds);
            return;
        }
        Form above = negation(le_atom(d));           // d >= margin
        Form below = negation(le_atom(negated(d)));  // d <= -margin
        Range ra = range(above), rb = range(below);
        if (ra.hi <= 0 || rb.hi <= 0) return;  // one side always holds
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

    // ---- truth columns
    void comment(const std::string& what) { add_line(g_, "# comparison truth var for " + what); }

    Truth le_truth(Form e) {
        normalize(e);
        if (auto d = decided_le(e)) return Truth::constant(*d);
        Atom a = le_atom(std::move(e));
        Range r = range(a.e);
        if (r.hi <= 0) return Truth::constant(true);
        if (r.lo > 0) return Truth::constant(false);
        std::string key = form_key('L', a.e);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
        Truth z = new_binary(g_.aux_name(Generator::AuxRole::Truth).c_str());
        comment("<=");
        implied_le(a.e, {z});
        implied_le(negation(a), {!z});
        cache_.emplace(std::move(key), z);
        return z;
    }

    Truth eq_truth(Form d) {
        normalize(d);
        if (d.terms.empty() || !std::isfinite(d.c)) {
            if (std::isnan(d.c)) raise_semantic("A logical constraint compares with a value that is not a number (NaN)");
            return Truth::constant(d.c == 0.0);
        }
        Form canon = d.terms[0].second < 0 ? negated(d) : d;
        std::string key = form_key('E', canon);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
        Truth below = le_truth(d), above = le_truth(negated(d));
        Truth t;
        if (below.is_const) {
            t = below.value ? above : Truth::constant(false);
        } else if (above.is_const) {
            t = above.value ? below : Truth::constant(false);
        } else {
            // one of the two always holds, so both hold exactly when their sum is 2
            t = new_binary(g_.aux_name(Generator::AuxRole::Truth).c_str());
            comment("==");
            Form row = combine(truth_form(t), 1.0, combine(truth_form(below), 1.0, truth_form(above), 1.0), -1.0);
            row.c += 1.0;
            normalize(row);
            write(row, true);
        }
        cache_.emplace(std::move(key), t);
        return t;
    }

    Truth xor_of(Truth a, Truth b) {
        if (a.is_const) return a.value ? !b : b;
        if (b.is_const) return b.value ? !a : a;
        bool parity = a.neg != b.neg;
        a.neg = b.neg = false;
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

    Truth connective(Conds ts, bool is_and) {
        // the absorbing constant: false for and, true for or
        Conds lits;
        for (const Truth& t : ts) {
            if (t.is_const) {
                if (t.value != is_and) return Truth::constant(!is_and);
                continue;
            }
            lits.push_back(t);
        }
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
        if (is_and) last.c -= n - 1;
        normalize(last);
        write(last, false);
        cache_.emplace(std::move(key), z);
        return z;
    }

    // ---- statement mode helpers
    // A comparison of a truth-shaped side with a ground side: which truth
    // values of the first satisfy it.
    std::optional<Reduced> reduce(const Shape& n, Reader& rd) {
        ast::Op op = n.op;
        if (!ast::is_comparison(op)) return std::nullopt;
        const Shape& ls = rd.shape(n.a);
        const Shape& rs = rd.shape(n.b);
        nb::object l = ls.bare, r = rs.bare;
        bool lv = rd.mentions_dvar(l), rv = rd.mentions_dvar(r);
        nb::object side, other;
        bool left_side;
        if (lv && !rv && is_truth_shape(ls)) {
            side = l, other = r, left_side = true;
        } else if (rv && !lv && is_truth_shape(rs)) {
            side = r, other = l, left_side = false;
        } else {
            return std::nullopt;
        }
        Form k = eval_form(other, rd);
        if (!k.terms.empty()) return std::nullopt;
        if (std::isnan(k.c)) raise_semantic("A logical constraint compares with a value that is not a number (NaN)");
        auto test = [&](double v) { return left_side ? ast::holds(v, op, k.c) : ast::holds(k.c, op, v); };
        bool h0 = test(0.0), h1 = test(1.0);
        Reduced red;
        if (h0 == h1) {
            red.is_const = true;
            red.value = h0;
            return red;
        }
        red.node = side;
        red.pos = h1;
        return red;
    }

    // The truth of a disjunct that needs no row of its own: a constant, a
    // binary variable, or a binary variable compared with a constant.
    std::optional<Truth> try_literal(nb::handle node, Reader& rd, bool pos) {
        NestingGuard depth("A logical constraint");
        const Shape& sh = rd.shape(node);
        nb::handle n = sh.bare;
        ast::Kind k = sh.kind;
        auto polar = [&](Truth t) { return pos ? t : !t; };
        if (k == ast::Kind::BooleanLiteral) return Truth::constant(sh.value == pos);
        if (!rd.mentions_dvar(n)) {
            Form f = eval_form(n, rd);
            if (!f.terms.empty()) return std::nullopt;
            return polar(to_truth(f));
        }
        if (k == ast::Kind::Not) return try_literal(sh.a, rd, !pos);
        if (k == ast::Kind::Name || k == ast::Kind::IndexedName) {
            auto s = simple(eval_form(n, rd));
            if (!s) return std::nullopt;
            return polar(*s);
        }
        if (!is_comparison_node(sh)) return std::nullopt;
        ast::Op op = sh.op;
        if (!ast::is_comparison(op)) return std::nullopt;
        const Shape& ls = rd.shape(sh.a);
        const Shape& rs = rd.shape(sh.b);
        nb::object l = ls.bare, r = rs.bare;
        auto cheap = [&](const Shape& s) {
            return s.kind == ast::Kind::Name || s.kind == ast::Kind::IndexedName || !rd.mentions_dvar(s.bare);
        };
        if (!cheap(ls) || !cheap(rs)) return std::nullopt;
        Form fl = eval_form(l, rd), fr = eval_form(r, rd);
        bool left_var = fr.terms.empty();
        const Form& var = left_var ? fl : fr;
        const Form& con = left_var ? fr : fl;
        if (!con.terms.empty()) return std::nullopt;
        auto s = simple(var);
        if (!s) return std::nullopt;
        auto test = [&](double v) { return left_var ? ast::holds(v, op, con.c) : ast::holds(con.c, op, v); };
        if (s->is_const) return Truth::constant(test(s->value ? 1.0 : 0.0) == pos);
        bool h0 = test(0.0), h1 = test(1.0);
        if (h0 == h1) return Truth::constant(h0 == pos);
        return polar(h1 ? *s : !*s);
    }

    void collect(nb::handle node, Reader& rd, bool pos, std::vector<Child>& out) {
        NestingGuard depth("A logical constraint");
        const Shape& sh = rd.shape(node);
        ast::Kind k = sh.kind;
        if (k == ast::Kind::Not) {
            collect(sh.a, rd, !pos, out);
        } else if ((k == ast::Kind::Or && pos) || (k == ast::Kind::And && !pos)) {
            collect(sh.a, rd, pos, out);
            collect(sh.b, rd, pos, out);
        } else if ((k == ast::Kind::Implies || k == ast::Kind::ImplicationConstraint) && pos) {
            collect(sh.a, rd, false, out);
            collect(sh.b, rd, true, out);
        } else if (auto red = is_comparison_node(sh) ? reduce(sh, rd) : std::optional<Reduced>()) {
            if (red->is_const) out.push_back(Child{nb::object(), pos, true, red->value == pos});
            else collect(red->node, rd, red->pos == pos, out);
        } else {
            out.push_back(Child{sh.bare, pos, false, false});
        }
    }

    void disjunction(const std::vector<Child>& children, Reader& rd, const Conds& conds) {
        Conds lits;
        std::vector<const Child*> complex;
        for (const Child& ch : children) {
            if (ch.is_const) {
                if (ch.value) return;
                continue;
            }
            if (auto t = try_literal(ch.node, rd, ch.pos)) {
                if (t->is_const) {
                    if (t->value) return;
                    continue;
                }
                lits.push_back(*t);
            } else {
                complex.push_back(&ch);
            }
        }
        for (size_t i = 0; i < lits.size(); ++i)
            for (size_t j = i + 1; j < lits.size(); ++j)
                if (lits[i].col == lits[j].col && lits[i].neg != lits[j].neg) return;  // b or not b
        // When no literal holds, one of the others must.
        Conds unless = conds;
        for (const Truth& t : lits) unless.push_back(!t);
        if (complex.empty()) {
            if (lits.empty()) {
                infeasible(conds);
                return;
            }
            Form f;
            f.c = 1.0;
            for (const Truth& t : lits) f = combine(f, 1.0, truth_form(t), -1.0);
            implied_le(f, conds);
            return;
        }
        if (complex.size() == 1) {
            enforce(complex[0]->node, rd, unless, complex[0]->pos);
            return;
        }
        if (complex.size() == 2) {
            Truth pick = new_binary(g_.aux_name(!complex[0]->pos && complex[1]->pos ? Generator::AuxRole::Implication
                                                                                : Generator::AuxRole::Disjunct)
                                         .c_str());
            enforce(complex[0]->node, rd, with(unless, pick), complex[0]->pos);
            enforce(complex[1]->node, rd, with(unless, !pick), complex[1]->pos);
            return;
        }
        Form need;
        need.c = 1.0;
        std::vector<Truth> picks;
        for (size_t i = 0; i < complex.size(); ++i) {
            picks.push_back(new_binary(g_.aux_name(Generator::AuxRole::Disjunct).c_str()));
            need = combine(need, 1.0, truth_form(picks.back()), -1.0);
        }
        implied_le(need, unless);
        for (size_t i = 0; i < complex.size(); ++i) enforce(complex[i]->node, rd, {picks[i]}, complex[i]->pos);
    }

    void comparison(const Shape& n, Reader& rd, const Conds& conds, bool pos) {
        if (auto red = reduce(n, rd)) {
            if (red->is_const) {
                if (red->value != pos) infeasible(conds);
            } else {
                enforce(red->node, rd, conds, red->pos == pos);
            }
            return;
        }
        ast::Op op = n.op;
        if (!ast::is_comparison(op))
            Generator::raise_error(Generator::unsupported_operator_error(new_str("constraint"), dict_get(n.bare, "op")));
        if (!pos) op = ast::negated(op);
        Form l = eval_form(n.a, rd);
        Form r = eval_form(n.b, rd);
        if (op == ast::Op::Ne) {
            auto a = simple(l), b = simple(r);
            if (a && b && !a->is_const && !b->is_const) {
                // two literals differ: a + b == 1
                Form f = combine(truth_form(*a), 1.0, truth_form(*b), 1.0);
                f.c -= 1.0;
                normalize(f);
                equal_zero(f, conds);
                return;
            }
            not_equal(combine(l, 1.0, r, -1.0), conds);
        } else if (op == ast::Op::Eq) {
            equal_zero(combine(l, 1.0, r, -1.0), conds);
        } else if (op == ast::Op::Le) {
            le(combine(l, 1.0, r, -1.0), conds);
        } else if (op == ast::Op::Ge) {
            le(combine(r, 1.0, l, -1.0), conds);
        } else if (op == ast::Op::Lt) {
            gt(combine(r, 1.0, l, -1.0), conds);
        } else {
            gt(combine(l, 1.0, r, -1.0), conds);
        }
    }

    void value_statement(nb::handle n, Reader& rd, const Conds& conds, bool pos) {
        Form f = eval_form(n, rd);
        if (f.terms.empty()) {
            if (std::isnan(f.c)) raise_semantic("A logical constraint has a value that is not a number (NaN)");
            if ((f.c != 0.0) != pos) infeasible(conds);
            return;
        }
        if (auto s = simple(f)) {
            Truth t = pos ? *s : !*s;
            Form need = truth_form(t);  // 1 - t <= 0
            implied_le(combine(Form{{}, 1.0}, 1.0, need, -1.0), conds);
            return;
        }
        if (pos) not_equal(f, conds);
        else equal_zero(f, conds);
    }
};

void Lowering::enforce(nb::handle node, Reader& rd, const Conds& conds, bool pos) {
    NestingGuard depth("A logical constraint");
    const Shape& sh = rd.shape(node);
    nb::handle n = sh.bare;
    ast::Kind k = sh.kind;
    if (k == ast::Kind::BooleanLiteral) {
        if (sh.value != pos) infeasible(conds);
    } else if (k == ast::Kind::Not) {
        enforce(sh.a, rd, conds, !pos);
    } else if (k == ast::Kind::And || k == ast::Kind::Or) {
        if ((k == ast::Kind::And) == pos) {
            enforce(sh.a, rd, conds, pos);
            enforce(sh.b, rd, conds, pos);
        } else {
            std::vector<Child> ch;
            collect(n, rd, pos, ch);
            disjunction(ch, rd, conds);
        }
    } else if (k == ast::Kind::Implies || k == ast::Kind::ImplicationConstraint) {
        if (pos) {
            std::vector<Child> ch;
            collect(n, rd, pos, ch);
            disjunction(ch, rd, conds);
        } else {
            enforce(sh.a, rd, conds, true);
            enforce(sh.b, rd, conds, false);
        }
    } else if (is_comparison_node(sh)) {
        comparison(sh, rd, conds, pos);
    } else {
        value_statement(n, rd, conds, pos);
    }
}

// ---------------------------------------------------------------- entry points

Lowering* active(Generator& g) { return g.lowering_on > 0 ? g.lowering.get() : nullptr; }

Scope::Scope(Generator& g) : g_(g) {
    if (!g.lowering) g.lowering = std::make_shared<Lowering>(g);
    ++g.lowering_on;
}

Scope::~Scope() { --g_.lowering_on; }

nb::object build_state(Generator& g) {
    if (!g.lowering) g.lowering = std::make_shared<Lowering>(g);
    return g.lowering->state();
}

void end_build(Generator& g) { g.lowering.reset(); }

bool has_pending(Generator& g) { return static_cast<bool>(g.lowering); }

Pair compare(Lowering& lw, const Pair& l, const Pair& r, const std::string& op) {
    if (lw.reading()) return lw.to_pair(Truth::constant(lw.read_compare(lw.from_pair(l), lw.from_pair(r), op)));
    return lw.to_pair(lw.compare_forms(lw.from_pair(l), lw.from_pair(r), op));
}

Pair negate(Lowering& lw, const Pair& p) {
    if (lw.reading()) return lw.to_pair(Truth::constant(!lw.read_truth(lw.from_pair(p))));
    return lw.to_pair(!lw.to_truth(lw.from_pair(p)));
}

Pair connect(Lowering& lw, const Pair& l, const Pair& r, bool is_and) {
    if (lw.reading()) {
        bool a = lw.read_truth(lw.from_pair(l)), b = lw.read_truth(lw.from_pair(r));
        return lw.to_pair(Truth::constant(is_and ? (a && b) : (a || b)));
    }
    Conds ts{lw.to_truth(lw.from_pair(l)), lw.to_truth(lw.from_pair(r))};
    return lw.to_pair(is_and ? lw.and_of(std::move(ts)) : lw.or_of(std::move(ts)));
}

ReadScope::ReadScope(Generator& g, const double* x, size_t n) : g_(g), saved_(std::move(g.lowering)) {
    g.lowering = std::make_shared<Lowering>(g);
    g.lowering->read_at(x, n);
    ++g.lowering_on;
}

ReadScope::~ReadScope() {
    --g_.lowering_on;
    g_.lowering = std::move(saved_);
}

bool read_truth(Generator& g, const Pair& p) {
    Lowering* lw = active(g);
    if (!lw || !lw->reading()) raise_semantic("Internal error: no point is being read");
    return lw->read_truth(lw->from_pair(p));
}

bool read_comparison(Generator& g, const Pair& l, const Pair& r, const std::string& op, double* amount) {
    Lowering* lw = active(g);
    if (!lw || !lw->reading()) raise_semantic("Internal error: no point is being read");
    Form fl = lw->from_pair(l), fr = lw->from_pair(r);
    bool ok = lw->read_compare(fl, fr, op);
    if (amount) {
        vantel::tol::Op o;
        vantel::tol::parse_op(op.c_str(), o);
        *amount = vantel::tol::violation(o, lw->reading_of(combine(fl, 1.0, fr, -1.0)));
    }
    return ok;
}

bool is_logical_constraint(nb::handle constr) {
    if (ast::op(constr) == ast::Op::Ne) return true;
    return is_truth_shape(dict_get(constr, "left")) || is_truth_shape(dict_get(constr, "right"));
}

void lower_constraint(Generator& g, nb::handle constr, nb::handle env) {
    GeneralReader rd(g, env);
    lower_constraint(g, constr, rd);
}

void lower_constraint(Generator& g, nb::handle constr, Reader& rd) {
    Scope scope(g);
    set_origin_of(g, constr);
    active(g)->enforce(constr, rd, {}, true);
}

void set_origin(Generator& g, const std::string& what, long lineno) {
    if (Lowering* lw = active(g)) lw->set_origin(what, lineno);
}

void set_origin_of(Generator& g, nb::handle constr) {
    Lowering* lw = active(g);
    if (!lw || lw->origin_from(constr)) return;
    std::string what = "The constraint";
    nb::object label = ast::field(constr, "label");
    if (!PyUnicode_Check(label.ptr())) {
        nb::object tmpl = ast::field(constr, "label_template");
        if (PyDict_Check(tmpl.ptr())) label = ast::field(tmpl, "name");
    }
    if (PyUnicode_Check(label.ptr())) what += " '" + std::string(str_view(label)) + "'";
    long lineno = -1;
    nb::object ln = ast::field(constr, "lineno");
    if (PyLong_Check(ln.ptr())) {
        lineno = PyLong_AsLong(ln.ptr());
        if (lineno == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    lw->set_origin(std::move(what), lineno, constr);
}

size_t conditional_count(Generator& g) { return g.lowering ? g.lowering->deferred_count() : 0; }

void resolve_deferred(Generator& g) {
    if (g.lowering) g.lowering->resolve();
}

// ---------------------------------------------------------------- entries over a given state

StateScope::StateScope(Generator& g, nb::handle state) : g_(g) {
    state_of(state);
    Lowering* running = active(g);
    if (running && running->state().is(state)) {
        ++g.lowering_on;
        return;
    }
    own_ = true;
    saved_ = std::move(g.lowering);
    if (!(g.entry_lowering && g.entry_lowering->state().is(state)))
        g.entry_lowering = std::make_shared<Lowering>(g, nb::borrow(state));
    g.lowering = g.entry_lowering;
    ++g.lowering_on;
}

StateScope::~StateScope() {
    --g_.lowering_on;
    if (own_) g_.lowering = std::move(saved_);
}

void StateScope::finish() {
    if (own_) g_.lowering->resolve();
}

}  // namespace vantel::tarnwick::logic
