// The lowering of logical constraints as its own files share it; the rest of
// the generator sees logic.hpp only.
//
//   logic.cpp         linear forms and truths, node shapes, the lowering's scopes
//   logic_read.cpp    a point read as the lowering means it (the solution check)
//   logic_rows.cpp    column bounds, rows, conditional rows and their big-M
//   logic_truths.cpp  truth columns for the evaluator: comparisons, xor, and/or
//   logic_walk.cpp    a constraint pushed down its and/or/not/implication
//                     structure, and the entry points that start it
#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/ast.hpp"
#include "support/reading.hpp"
#include "support/tolerances.hpp"
#include "tarnwick/logic/logic.hpp"

namespace vantel::tarnwick::logic {

// Named rather than anonymous: the Lowering class below holds these types,
// and every logic_*.cpp file sees the same ones.
namespace detail {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The terms from `from` on sorted by column, equal columns added up, sums of
// size kDropTol or less dropped (as the row store keeps a row).
void normalize_terms(Terms& t, size_t from);
void normalize(Form& f);
Form combine(const Form& a, double sa, const Form& b, double sb);
Form negated(const Form& a);

// A truth value: a constant, or a binary column or its complement.
struct Truth {
    int64_t col = -1;
    bool is_const = true;
    bool value = false;
    bool neg = false;

    static Truth constant(bool v) { return Truth{-1, true, v, false}; }
    static Truth lit(int64_t c, bool n = false) { return Truth{c, false, false, n}; }
    Truth operator!() const { return is_const ? constant(!value) : lit(col, !neg); }
};

using Conds = vantel::SmallVec<Truth, 4>;

Form truth_form(const Truth& t);
Conds with(const Conds& base, const Truth& extra);
// Every condition a constant that holds: the comparison is stated, its negation never written.
bool stated(const Conds& conds);
inline void put_bytes(std::string& k, const void* p, size_t n) { k.append(static_cast<const char*>(p), n); }
std::string form_key(char tag, const Form& f);
nb::object unwrap(nb::handle n);

bool is_comparison_node(ast::Kind k, ast::Op op);
bool is_comparison_node(const Shape& s);
bool is_truth_shape(const Shape& s);
bool is_truth_shape(nb::handle node);

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------- the lowering

class Lowering {
public:
    explicit Lowering(Generator& g) : g_(g), state_obj_(new_state()), st_(&state_of(state_obj_)) {}
    // Rows into a given build state (a _ConstraintBuildState).
    Lowering(Generator& g, nb::object state) : g_(g), state_obj_(std::move(state)), st_(&state_of(state_obj_)) {}
    // The Python objects it holds, for the collector (collector.cpp).
    int traverse(visitproc visit, void* arg) const;

    // ---- reading a point: comparisons are decided at x instead of lowered (logic_read.cpp)
    void read_at(const double* x, size_t n);
    bool reading() const { return point_ != nullptr; }
    // "f <= 0" (strict: "f < 0") in the units the lowering writes it in, with its columns' integrality.
    // (The form returned is the lowering's own: read it before the next reading.)
    const vantel::reading::LeForm& le_reading(const Form& f, bool strict);
    vantel::reading::LeForm le_reading_of(const Form& f, bool strict);  // read afresh
    static constexpr size_t kReadingsKept = 1 << 16;
    // f's terms (with their columns' integrality) and, in values, their columns' values at the point.
    vantel::reading::Terms terms_at(const Form& f, std::vector<double>& values);
    // Whether a stated "d op 0" holds at the point; *amount: by how much it fails.
    bool read_stated(const Form& d, ast::Op op, double* amount);
    // op itself when it is a comparison; the build's error otherwise.
    static ast::Op comparison_op(ast::Op op);
    bool read_compare(const Form& l, const Form& r, ast::Op op);
    bool read_truth(const Form& f);

    nb::object state() const { return state_obj_; }

    // ---- writing truths down for the check (check_record.cpp): while set,
    // the evaluator's comparisons and connectives become nodes of the record
    CheckRecord* record() const { return record_; }
    void record_into(CheckRecord* r) { record_ = r; }

    // ---- forms and truths between the evaluator and the rows (logic.cpp)
    Form from_pair(const Pair& p);
    static Form checked(Form f);
    Pair to_pair(const Truth& t);
    // (logic_walk.cpp)
    Form eval_form(nb::handle node, Reader& rd);

    // ---- value mode (logic_truths.cpp)
    Truth compare_forms(const Form& l, const Form& r, ast::Op op);
    Truth to_truth(const Form& f);
    Truth and_of(Conds ts) { return connective(std::move(ts), true); }
    Truth or_of(Conds ts) { return connective(std::move(ts), false); }

    // ---- statement mode (logic_walk.cpp)
    void enforce(nb::handle node, Reader& rd, const Conds& conds, bool pos);

    // A comparison of a truth value with a ground value ("(a || b) == true")
    // read as the truth values of the first that satisfy it: a constant, or
    // the truth-valued side with a polarity.
    struct Reduced {
        bool is_const = false;
        bool value = false;
        nb::object node;
        bool pos = true;
    };
    // Which side is such a truth value: 1 the left, 2 the right, 0 neither
    // (from the sides' shapes and whether they name a decision variable).
    static int reducible_side(const Shape& ls, const Shape& rs, bool left_dvar, bool right_dvar);
    // The reading of "side op k" (left_side) or "k op side"; none when k has terms.
    static std::optional<Reduced> reduction(ast::Op op, bool left_side, const Form& k, nb::handle side);

    // The steps of statement mode that read values, for a statement whose
    // structure was read once (the loop templates' plans) as for one read
    // instance by instance. The literal a disjunct stands for at its values:
    // a ground value, a reference to a variable, a comparison of such sides.
    std::optional<Truth> ground_literal(const Form& f, bool pos);
    std::optional<Truth> value_literal(const Form& f, bool pos);
    std::optional<Truth> comparison_literal(const Form& l, const Form& r, ast::Op op, bool pos);
    // "l op r" holds while every condition does.
    void compare_statement(const Form& l, const Form& r, ast::Op op, const Conds& conds);
    // What one disjunct is at the instance: true (the disjunction holds),
    // false (it drops out), a literal, or a constraint of its own.
    struct Disjunct {
        enum Kind : uint8_t { Holds, Fails, Literal, Complex } kind = Complex;
        Truth lit;
        bool pos = true;  // Complex: its polarity
    };
    // A disjunction of n disjuncts: read(i) gives disjunct i (read in order,
    // none after one that holds), enforce_one(i, conds, pos) makes disjunct i
    // hold while conds do.
    template <class Read, class Enforce>
    void disjunction_of(size_t n, Read&& read, Enforce&& enforce_one, const Conds& conds);

    size_t deferred_count() const { return deferred_.size(); }
    size_t value_count() const { return values_; }
    // Room for n more conditional rows of about `terms` terms and `lits` conditions each.
    void reserve_deferred(size_t n, size_t terms, size_t lits) { deferred_.reserve(n, terms, lits); }
    // The conditional rows waiting so far: rows, terms and conditions.
    std::array<size_t, 3> deferred_sizes() const {
        return {deferred_.size(), deferred_.terms.size(), deferred_.lits.size()};
    }

    void set_origin(std::string what, long lineno, nb::handle node = nb::handle()) {
        origin_ = std::make_shared<const Origin>(Origin{std::move(what), lineno});
        origin_node_ = node.is_valid() ? nb::borrow(node) : nb::object();
    }
    // The origin was last read from this node: it still holds.
    bool origin_from(nb::handle node) const { return origin_node_.is_valid() && origin_node_.is(node); }

    // (logic_rows.cpp)
    void resolve();

private:
    struct ColInfo {
        double lo = -kInf, hi = kInf;
        bool integral = false;
        // one value: a comparison reads its term as a number, which loosens no other term
        bool fixed() const { return lo == hi && std::isfinite(lo); }
    };
    struct Range {
        double lo = 0.0, hi = 0.0;  // -inf, inf where a column is open on that side
    };
    struct Atom {
        Form e;  // e <= 0, whole or scaled (reading.hpp)
        double margin = 1.0;
    };
    struct Child {
        nb::object node;
        bool pos = true;
        bool is_const = false;
        bool value = false;
    };

    Generator& g_;
    nb::object state_obj_;
    BuildState* st_;
    const double* point_ = nullptr;
    size_t npoint_ = 0;
    CheckRecord* record_ = nullptr;
    std::vector<ColInfo> cols_;
    std::unordered_map<std::string, Truth> cache_;
    // Readings by what they read (a loop's instances share a few): a reading is a function of its terms'
    // exact values, doubles and integrality and its constant's, and of its strictness alone.
    std::unordered_map<std::string, vantel::reading::LeForm> readings_;
    std::string reading_key_;
    vantel::reading::LeForm reading_;  // the last reading not kept
    std::vector<RowEntry> row_;  // the row being written
    bool warned_large_ = false;

    // Where the rows being lowered come from, for messages.
    struct Origin {
        std::string what;  // "the logical constraint 'c'", "the objective"
        long lineno = -1;
    };
    std::shared_ptr<const Origin> origin_ = std::make_shared<const Origin>();
    nb::object origin_node_;  // the constraint it was read from (none: given as text)
    // The conditional rows "e <= 0 while every literal holds", in flat
    // arrays (a few dozen bytes a row: there may be millions).
    struct DeferredRows {
        std::vector<std::pair<int64_t, double>> terms;
        std::vector<uint32_t> term_end;  // row k: terms [term_end[k - 1], term_end[k])
        std::vector<double> c;
        std::vector<Truth> lits;
        std::vector<uint32_t> lit_end;
        std::vector<uint32_t> origin;  // into origins
        std::vector<std::shared_ptr<const Origin>> origins;

        size_t size() const { return c.size(); }
        bool empty() const { return c.empty(); }
        void push(const Form& e, const Conds& conds, const std::shared_ptr<const Origin>& from);
        void reserve(size_t n, size_t nterms, size_t nlits);
        Form form(size_t k) const;
        const Truth* lits_begin(size_t k) const { return lits.data() + (k ? lit_end[k - 1] : 0); }
        const Truth* lits_end(size_t k) const { return lits.data() + lit_end[k]; }
    };
    DeferredRows deferred_;
    // Truths handed to the evaluator as values (to_pair), cached ones too.
    size_t values_ = 0;

    // ---- columns (logic_rows.cpp)
    const ColInfo& info(int64_t col) {
        if (col >= 0 && static_cast<size_t>(col) < cols_.size()) return cols_[static_cast<size_t>(col)];
        return info_of_new(col);
    }
    const ColInfo& info_of_new(int64_t col);
    bool binary(int64_t col);
    std::string column_name(int64_t col);
    Truth new_binary(const char* base) { return Truth::lit(g_.ensure_aux_binary_column(base)); }
    std::optional<Truth> simple(const Form& f);
    Range range(const Form& f);
    // Refuses what is being lowered: `why` follows its origin ("The constraint 'c' ").
    [[noreturn]] void refuse(const std::string& why);
    // "e <= 0" (strict: "e < 0") as its whole or scaled form (reading.hpp): what the rows and the check read.
    Atom le_atom(Form f, bool strict = false);
    // not (e <= 0), as "margin - e <= 0"; refused where doubles lose the margin.
    Form negation(const Atom& a);
    // The atom over its columns' box, as the check reads it (reading::decide_le).
    vantel::reading::Decided decided(const Atom& a, Range* range_out = nullptr);
    static std::optional<bool> decided_le(const Form& e);
    void warn_large(const Form& e, double m);

    // ---- rows (logic_rows.cpp)
    void write(const Form& f, bool is_eq);
    void infeasible(const Conds& conds);
    // known: e's range, when the caller has just computed it
    void implied_le(Form e, const Conds& conds, const Range* known = nullptr);
    void check_reach(const Form& e);
    [[noreturn]] void refuse_open(const Origin& origin, const std::vector<std::pair<int64_t, bool>>& open);
    bool whole_valued(const Form& e);
    bool shifted(const Form& e);
    void write_conditional(const Form& e, const Truth* lits, size_t nlits, double u);
    void le(const Form& e, const Conds& conds);
    void gt(const Form& e, const Conds& conds);
    void equal_zero(const Form& e, const Conds& conds);
    void not_equal(const Form& d, const Conds& conds);
    // d != 0 as its strict sides d >= margin and d <= -margin, each refused
    // where doubles lose its margin; or its truth, where the box decides it.
    std::optional<bool> not_equal_sides(const Form& d, Form& above, Form& below);
    bool all_integral(const Form& f);

    // ---- truth columns (logic_truths.cpp)
    void comment(const std::string& what) { add_line(g_, "# comparison truth var for " + what); }
    Truth le_truth(Form e);
    Truth eq_truth(Form d);
    Truth xor_of(Truth a, Truth b);
    Truth connective(Conds ts, bool is_and);

    // ---- statement mode helpers (logic_walk.cpp)
    std::optional<Reduced> reduce(const Shape& n, Reader& rd);
    std::optional<Truth> try_literal(nb::handle node, Reader& rd, bool pos);
    void collect(nb::handle node, Reader& rd, bool pos, std::vector<Child>& out);
    void disjunction(const std::vector<Child>& children, Reader& rd, const Conds& conds);
    void comparison(const Shape& n, Reader& rd, const Conds& conds, bool pos);
    void value_statement(nb::handle n, Reader& rd, const Conds& conds, bool pos);
};

template <class Read, class Enforce>
void Lowering::disjunction_of(size_t n, Read&& read, Enforce&& enforce_one, const Conds& conds) {
    Conds lits;
    vantel::SmallVec<std::pair<size_t, bool>, 4> complex;  // (disjunct, its polarity)
    for (size_t i = 0; i < n; ++i) {
        Disjunct d = read(i);
        if (d.kind == Disjunct::Holds) return;
        if (d.kind == Disjunct::Fails) continue;
        if (d.kind == Disjunct::Literal) lits.push_back(d.lit);
        else complex.push_back({i, d.pos});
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
        enforce_one(complex[0].first, unless, complex[0].second);
        return;
    }
    if (complex.size() == 2) {
        Truth pick = new_binary(g_.aux_name(!complex[0].second && complex[1].second ? Generator::AuxRole::Implication
                                                                                     : Generator::AuxRole::Disjunct)
                                    .c_str());
        enforce_one(complex[0].first, with(unless, pick), complex[0].second);
        enforce_one(complex[1].first, with(unless, !pick), complex[1].second);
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
    for (size_t i = 0; i < complex.size(); ++i) enforce_one(complex[i].first, Conds{picks[i]}, complex[i].second);
}

// The evaluator's truths while a record is being written (check_record.cpp).
Pair recorded_compare(Lowering& lw, const Pair& l, const Pair& r, ast::Op op);
Pair recorded_negate(Lowering& lw, const Pair& p);
Pair recorded_connect(Lowering& lw, const Pair& l, const Pair& r, bool is_and);

}  // namespace vantel::tarnwick::logic
