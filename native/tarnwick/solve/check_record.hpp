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
    // Scratch terms of the instance being written.
    logic::Terms acc, tmp;

    // Pairs name the truth of node k by this column while the evaluator runs.
    static constexpr int64_t kVirtualBase = int64_t(1) << 52;
};

// Starts (begin) and ends a top-level constraint of a build: its instances
// are written down when every inner constraint of it is logical.
void record_statement_begin(Generator& g, nb::handle statement);
void record_statement_end(Generator& g);
// Writes down one lowered instance (a no-op outside a recorded statement).
void record_instance(Generator& g, nb::handle constr, logic::Reader& rd);

// The record's decision at x. On a failing instance: false, with *origin
// the constraint node and *amount how far it is off.
struct RecordFailure {
    nb::object origin;
    double amount = 0.0;
};
// Unreadable: the record names a column the point lacks.
enum class RecordVerdict { Holds, Fails, Unreadable };
RecordVerdict check_recorded(const CheckRecord& rec, const CheckRecord::Statement& s, const double* x, size_t n,
                             const std::vector<uint8_t>& integral, RecordFailure& failure);

}  // namespace vantel::tarnwick
