// The objective as written, at a point: its costs' exact values and their sum.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/rational.hpp"
#include "tarnwick/program/build.hpp"

namespace vantel::tarnwick {

// The costs whose exact value is another number than their double's shortest
// decimal (0.1 + 0.2 is 3/10, its double's decimal 0.30000000000000004; 1/3;
// a decimal the data keep past 17 digits), by column, in the record's sign
// (a maximisation's negated), with the double each was built as: any other
// cost is the decimal its double prints. Most models have none. So too the
// objective's constant, in the model's sense.
struct ExactCosts {
    std::vector<int64_t> cols;  // ascending
    std::vector<vantel::rat::Rat> values;
    std::vector<double> held;
    vantel::rat::Rat offset = vantel::rat::Rat::none();
    double offset_held = 0.0;
    bool empty() const { return cols.empty() && !offset.ok(); }
};

// The exceptions of the objective just built: `f` the objective's linear form (its exact coefficients in
// step with its entries where the general path made it), `c` the costs as built (before a maximisation's
// negation), `offset` the constant as built.
std::shared_ptr<const ExactCosts> exact_costs_of(const LinearForm& f, const std::vector<double>& c, bool maximize,
                                                 double offset);

// The program's text of them: "None", or "({column: (numerator, denominator), ...}, (numerator, denominator) or None)".
std::string exact_costs_text(const std::shared_ptr<const ExactCosts>& e);

// The record's ExactCosts object (None without exceptions).
nb::object exact_costs_object(const std::shared_ptr<const ExactCosts>& e);

void bind_objective(nb::module_& m);

}  // namespace vantel::tarnwick
