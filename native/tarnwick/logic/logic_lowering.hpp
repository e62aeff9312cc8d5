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
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/ast.hpp"
#include "support/tolerances.hpp"
#include "tarnwick/logic/logic.hpp"

namespace vantel::tarnwick::logic {

// Named rather than anonymous: the Lowering class below holds these types,
// and every logic_*.cpp file sees the same ones.
namespace detail {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

using Terms = std::vector<std::pair<int64_t, double>>;

struct Form {
    Terms terms;  // by column, merged, no zero coefficients (after normalize)
    double c = 0.0;
    // The constant as the evaluator's arithmetic holds it (exact.hpp): a
    // whole number at or past 2**53 exactly, or a number no double holds
    // (computed from one); no row is written from a c that is not the number.
    bool inexact = false, has_exact = false;
    nb::object exact = nb::object();  // the Python int c stands for, with has_exact
};
Value constant_of(const Form& f);
void set_constant(Form& f, const Value& v);
// c is the number it stands for.
bool held(const Form& f);

void normalize(Form& f);
Form combine(const Form& a, double sa, const Form& b, double sb);
Form negated(const Form& a);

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

Form truth_form(const Truth& t);
Conds with(const Conds& base, const Truth& extra);
void put_bytes(std::string& k, const void* p, size_t n);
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

    // ---- reading a point: comparisons are decided at x instead of lowered (logic_read.cpp)
    void read_at(const double* x, size_t n);
    bool reading() const { return point_ != nullptr; }
    vantel::tol::Reading reading_of(const Form& f);
    // The margin of a strict side of "f op 0" (its continuous columns' scale).
    double strict_margin(const Form& f);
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

    size_t deferred_count() const { return deferred_.size(); }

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
    CheckRecord* record_ = nullptr;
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

    // ---- columns (logic_rows.cpp)
    const ColInfo& info(int64_t col);
    bool binary(int64_t col);
    std::string column_name(int64_t col);
    Truth new_binary(const char* base) { return Truth::lit(g_.ensure_aux_binary_column(base)); }
    std::optional<Truth> simple(const Form& f);
    Range range(const Form& f);
    bool make_whole(Form& f);
    // Refuses what is being lowered: `why` follows its origin ("The constraint 'c' ").
    [[noreturn]] void refuse(const std::string& why);
    Atom le_atom(Form f);
    // not (e <= 0), as "margin - e <= 0"; refused where doubles lose the margin.
    Form negation(const Atom& a);
    // The atom over its columns' box, as the check reads it (tol::decide_le).
    vantel::tol::Decided decided(const Atom& a);
    static std::optional<bool> decided_le(const Form& e);
    void warn_large(const Form& e, double m);

    // ---- rows (logic_rows.cpp)
    void write(const Form& f, bool is_eq);
    void infeasible(const Conds& conds);
    void implied_le(Form e, const Conds& conds);
    [[noreturn]] void refuse_open(const Deferred& d, const std::vector<std::pair<int64_t, bool>>& open);
    bool whole_valued(const Form& e);
    void write_conditional(const Form& e, const Conds& lits, double u);
    void le(const Form& e, const Conds& conds);
    void gt(const Form& e, const Conds& conds);
    void equal_zero(const Form& e, const Conds& conds);
    void not_equal(const Form& d, const Conds& conds);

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

// The evaluator's truths while a record is being written (check_record.cpp).
Pair recorded_compare(Lowering& lw, const Pair& l, const Pair& r, ast::Op op);
Pair recorded_negate(Lowering& lw, const Pair& p);
Pair recorded_connect(Lowering& lw, const Pair& l, const Pair& r, bool is_and);

}  // namespace vantel::tarnwick::logic
