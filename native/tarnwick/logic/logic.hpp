// Logical constraints lowered to mixed-integer rows.
//
// Two modes share one set of truth columns:
// - value mode: a comparison, negation, conjunction or disjunction met by the
//   evaluator while a lowering is active becomes a 0/1 truth column (fully
//   reified: 1 exactly when it holds), cached by its evaluated linear form;
// - statement mode: a constraint that must hold is pushed down its and/or/not/
//   implication structure and written as rows, disjunctions with indicator
//   binaries that only force their disjunct (no full reification needed).
// Every big-M comes from the interval of the expression over the column
// bounds; integral expressions use exact margins of 1.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/ast.hpp"
#include "support/small_vec.hpp"
#include "tarnwick/program/build.hpp"

namespace vantel::tarnwick::logic {

// The terms of a linear form, (column, coefficient): a few per form, held in place.
using Terms = vantel::SmallVec<std::pair<int64_t, double>, 4>;
// A linear form a.x + c over column indices.
struct Form {
    Terms terms;  // by column, merged, no zero coefficients (after normalize)
    // The terms' exact coefficients in step with them (support/rational.hpp);
    // empty: each is its double's shortest decimal (a form the lowering made,
    // whole or already scaled).
    vantel::SmallVec<vantel::rat::Rat, 4> q;
    double c = 0.0;
    vantel::rat::Rat cq = vantel::rat::Rat{0, 0};  // c exactly; none: c's shortest decimal
    bool cq_set = false;                           // cq is set (else read from c)
    // The exact coefficient of term i and the exact constant.
    vantel::rat::Rat term_q(size_t i) const {
        return q.size() == terms.size() ? q[i] : vantel::rat::of_double(terms[i].second);
    }
    vantel::rat::Rat exact_c() const { return cq_set ? cq : vantel::rat::of_double(c); }
    void set_c(double d, const vantel::rat::Rat& r) {
        c = d;
        cq = r;
        cq_set = true;
    }
    void set_c(double d) {
        c = d;
        cq_set = false;
    }
};

class Lowering;

// The lowering of g while one is active (a Scope is open), else null.
Lowering* active(Generator& g);

// Activates the lowering of g (made on first use) for its lifetime.
class Scope {
public:
    explicit Scope(Generator& g);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Generator& g_;
};

// The state that receives the rows of the current build: the one that the
// objective's truth columns already wrote into, else a new one.
nb::object build_state(Generator& g);
// Drops the lowering and its caches: the next build starts afresh.
void end_build(Generator& g);
// True when the objective already made truth columns for this build.
bool has_pending(Generator& g);

// While a ReadScope is open, the evaluator's comparisons, negations and
// and/or are decided at the point x (one value per column) with the meaning
// the lowering gives them (strict sides with their margin, the check's
// tolerance), instead of becoming truth columns.
class ReadScope {
public:
    ReadScope(Generator& g, const double* x, size_t n);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

private:
    Generator& g_;
    std::shared_ptr<Lowering> saved_;
};
// Under a ReadScope: the truth of a value ("!= 0") at the point, and the
// comparison "l op r" at the point (*amount: by how much it fails, 0 if not).
bool read_truth(Generator& g, const Pair& p);
bool read_comparison(Generator& g, const Pair& l, const Pair& r, ast::Op op, double* amount);

// ---- value mode (called by the evaluator)
Pair compare(Lowering& lw, const Pair& l, const Pair& r, ast::Op op);
Pair negate(Lowering& lw, const Pair& p);
Pair connect(Lowering& lw, const Pair& l, const Pair& r, bool is_and);

// ---- statement mode (called by the constraint dispatcher)
// True when a "constraint" node needs the logical lowering: a '!=' or a side
// that is itself a truth value (comparison, and/or/not/implication, literal).
bool is_logical_constraint(nb::handle constr);
// A node as the statement lowering reads it, parentheses unwrapped.
struct Shape {
    nb::object bare;
    ast::Kind kind = ast::Kind::Unknown;
    ast::Op op = ast::Op::Unknown;  // of a comparison
    // its parts as written: a negation's operand; the two sides of and/or,
    // of an implication (antecedent, consequent) and of a comparison
    nb::object a, b;
    bool value = false;  // a boolean literal's truth
};
Shape read_shape(nb::handle node);

// What the statement lowering reads of the nodes of one constraint instance.
class Reader {
public:
    virtual ~Reader() = default;
    // The value of node as a linear form (its terms in the evaluator's order
    // and its constant), when the reader computes it itself; false: the
    // evaluator gives it under env(), missing entries of declared data as 0.
    virtual bool form(nb::handle node, Terms& terms, double& constant) = 0;
    // The instance's environment (a dict).
    virtual nb::object env() = 0;
    // Whether the subtree names a decision variable or expression.
    virtual bool mentions_dvar(nb::handle node) = 0;
    // The node's shape (read_shape, or a reading of it kept from before),
    // valid for the reader's life.
    virtual const Shape& shape(nb::handle node) = 0;
};

// Lowers a "constraint" or "implication_constraint" node under env.
void lower_constraint(Generator& g, nb::handle constr, nb::handle env);
// The same, reading the instance through rd: one lowering for both readings.
void lower_constraint(Generator& g, nb::handle constr, Reader& rd);
// Names where the truths made next come from, for messages ("The objective").
void set_origin(Generator& g, const std::string& what, long lineno);
// The same for a constraint node ("The constraint 'c'" and its line).
void set_origin_of(Generator& g, nb::handle constr);
// Writes the rows whose big-M waited for every linear row of the build
// (called once the constraints are built); SemanticError when an expression
// that needs one has no bound.
void resolve_deferred(Generator& g);
// Conditional rows waiting for resolve_deferred (0 without a lowering).
size_t conditional_count(Generator& g);
// How many truths the lowering has handed to the evaluator as values: a
// comparison whose terms read one (a column made before included) is read by
// its meaning.
size_t value_count(Generator& g);

// The lowering of a method called on its own (the generator's truth-column
// methods): rows go into `state`, through the running build's lowering when
// it writes there, else through one the generator keeps for that state (so
// calls with the same state share their truth columns). finish() writes the
// conditional rows that wait for their big-M; the build writes its own at
// its end.
class StateScope {
public:
    StateScope(Generator& g, nb::handle state);
    ~StateScope();
    StateScope(const StateScope&) = delete;
    StateScope& operator=(const StateScope&) = delete;
    void finish();

private:
    Generator& g_;
    std::shared_ptr<Lowering> saved_;
    bool own_ = false;
};

}  // namespace vantel::tarnwick::logic
