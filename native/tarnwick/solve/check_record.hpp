// The logical constraints of a build in the form their check reads them.
//
// While a build lowers a logical constraint instance, the instance is also
// written down as the check means it: every comparison as a sparse linear
// form over the model's columns (plus a constant) with its operator, and
// the not/and/or/implication structure over them. A nested truth that
// arithmetic uses (a count "(a) + (b) >= 1") is a term on the node that
// decides it. Nothing here depends on a big-M: the form is captured from the
// instance, not from its rows, so a model the rows refuse still has one.
//
// The check then decides the nodes at a point in the order they were
// written (a node only names nodes written before it): one pass over the
// nonzeros, with the meaning the general reading of the model gives them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/ast.hpp"
#include "tarnwick/logic/logic.hpp"
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick {

namespace logic {
class Lowering;
class Reader;
}  // namespace logic

struct RecordRecipe;

struct CheckRecord {
    enum class Kind : uint8_t {
        Const,    // value
        Compare,  // the form op 0, decided as the lowering means it (a nested truth)
        Truth,    // the form != 0
        Not,      // !a
        And,      // a && b
        Or,       // a || b
        Stated,   // an instance "l op r": the form op 0 as stated (within the check's tolerance)
        Implied,  // an instance "a => b"
    };
    struct Node {
        Kind kind = Kind::Const;
        ast::Op op = ast::Op::Unknown;
        bool value = false;
        int32_t a = -1, b = -1;  // operand nodes
        int32_t origin = -1;     // Stated/Implied: the constraint node it is an instance of
        uint32_t t0 = 0, t1 = 0;  // its terms [t0, t1) (32 bytes a node: one or a few an instance)
        double c = 0.0;
    };
    // A term's column: a model column (>= 0), or ~k for the truth of node k.
    std::vector<int64_t> cols;
    std::vector<double> coefs;
    std::vector<Node> nodes;
    // The exact numbers of nodes and terms whose double is not read as them (its shortest decimal is
    // another number: 0.1 + 0.2, a whole number past 2**53), in order (few).
    std::vector<std::pair<int32_t, vantel::rat::Rat>> exact_constants;  // by node
    std::vector<std::pair<uint32_t, vantel::rat::Rat>> exact_coefs;     // by term
    std::vector<nb::object> origins;

    // The nodes of each top-level constraint, [n0, n1); `complete`: every
    // instance of it was written here (its check reads them, not the model).
    struct Statement {
        size_t n0 = 0, n1 = 0;
        bool complete = false;
    };
    std::vector<Statement> statements;
    // The statement being built (-1: instances are not written down).
    int64_t current = -1;
    // Evaluates instance sides that no reader gives natively.
    std::shared_ptr<logic::Lowering> recorder;
    // Scratch terms of the instance being written (acc's exact coefficients in step in accq).
    logic::Terms acc, tmp;
    std::vector<vantel::rat::Rat> accq;

    // Instances lowered through a plan are held as their values (a few
    // numbers each) and written down as nodes when the record is first read
    // (materialize): a build that is never checked never writes them. The
    // log keeps the order of everything written meanwhile: statements begun
    // and ended, and batches of such instances; anything written directly
    // writes the log out first.
    struct Batch {
        std::shared_ptr<const RecordRecipe> recipe;
        int32_t origin = -1;
        // Per value of the recipe: held once (fixed), or per instance as its
        // column (a variable's element), its constant, or its whole form.
        enum class Held : uint8_t { Fixed, Column, Constant, Form };
        std::vector<Held> held;
        std::vector<logic::Form> fixed;
        std::vector<int64_t> cols;
        std::vector<double> nums;
        std::vector<uint32_t> nterms;
        size_t count = 0;
    };
    struct Event {
        enum class Kind : uint8_t { Begin, End, Batch } kind;
        size_t index;  // the statement, or the batch
    };
    std::vector<Event> log;
    std::vector<Batch> batches;
    // Writes the logged events down (the record as if written all along).
    void materialize();
    // The same without the interpreter held (nothing of Python is touched): the message of a limit the
    // record passed, empty when it is written.
    std::string materialize_free();
    void write_log();
    std::string failed;  // why a write of the log failed (nothing: none did)

    // Room for `n` more nodes and `terms` more terms (a loop's instances still to come).
    void reserve(size_t n, size_t terms) {
        if (nodes.size() + n > nodes.capacity()) nodes.reserve(nodes.size() + n);
        if (cols.size() + terms > cols.capacity()) {
            cols.reserve(cols.size() + terms);
            coefs.reserve(coefs.size() + terms);
        }
    }

    // Pairs name the truth of node k by this column while the evaluator runs.
    static constexpr int64_t kVirtualBase = int64_t(1) << 52;
};

// How one instance of a statement is written down, as steps over the values
// it reads (recorded while an instance is written, then replayed for the
// next instances from their values): each step one node, in order.
struct RecordRecipe {
    struct Src {
        int32_t value = -1;  // a value the caller reads (its index), or
        int32_t step = -1;   // a node an earlier step wrote (its truth)
        double sign = 1.0;
    };
    struct Step {
        CheckRecord::Kind kind = CheckRecord::Kind::Const;
        ast::Op op = ast::Op::Unknown;
        bool value = false;
        int32_t a = -1, b = -1;  // operand steps
        uint32_t s0 = 0, s1 = 0;  // its terms' sources [s0, s1)
    };
    std::vector<Src> srcs;
    std::vector<Step> steps;
    bool usable = true;
};

// Starts (begin) and ends a top-level constraint of a build: its instances
// are written down when every inner constraint of it is logical.
void record_statement_begin(Generator& g, nb::handle statement);
void record_statement_end(Generator& g);
// The comparison a op b of a constraint "!(a op b) == true" (the parser's
// !(a op b); any parentheses and '!', and "== false", "!= true"), which the
// lowering writes as the row a op b, or its negation (negated); none for
// any other constraint.
nb::object stated_comparison(nb::handle constr, bool& negated);
// Writes down one lowered instance (a no-op outside a recorded statement).
void record_instance(Generator& g, nb::handle constr, logic::Reader& rd);
// The recipe of writing down such an instance, into `recipe` (the record is
// left unchanged): the values it reads through rd are known to the caller by
// value_index(node) (-1: not a value the caller reads); false when the recipe
// cannot be replayed (a value of another kind, or nothing to write down).
bool record_recipe(Generator& g, nb::handle constr, logic::Reader& rd, RecordRecipe& recipe,
                   const std::function<int32_t(PyObject*)>& value_index);
// Writes down one instance from its recipe and its values: value k as the
// reader gives it (values[k]); `held` says how each value is kept until the
// record is read (Fixed: the same at every instance of the recipe).
void record_replay(Generator& g, nb::handle constr, const std::shared_ptr<const RecordRecipe>& recipe,
                   const std::vector<CheckRecord::Batch::Held>& held, const logic::Form* values);

// The record's decision at x. On a failing instance: false, with *origin
// the constraint node and *amount how far it is off.
struct RecordFailure {
    nb::object origin;
    double amount = 0.0;
};
// Unreadable: the record names a column the point lacks.
enum class RecordVerdict { Holds, Fails, Unreadable };
RecordVerdict check_recorded(const CheckRecord& rec, const CheckRecord::Statement& s, const double* x, size_t n,
                             const std::vector<uint8_t>& integral, const std::vector<uint8_t>& fixed,
                             RecordFailure& failure);

}  // namespace vantel::tarnwick
