// The check of a solver's point against the model as written.
//
// A point is reported OPTIMAL only when it holds: every column within its
// bounds and integral where it must be, every constraint with its own
// meaning (linear rows of plain constraints read as one product, logical
// ones instance by instance through the evaluator, comparisons decided at
// the point as the lowering means them), and the objective recomputed from
// the point equal to the solver's.
#pragma once
#include <string>

#include "tarnwick/program/build.hpp"

namespace vantel::tarnwick {

struct CheckResult {
    bool ok = true;
    std::string what;  // "the constraint 'cap'", "the bounds of x", "the objective"
    long lineno = -1;
    double amount = 0.0;  // how far it is off
};

// Reads x (one value per column) against the model. `rows_built`: the
// generator's last build wrote the rows (its plain statements are read from
// them); otherwise every constraint goes through the evaluator.
// `objective`: the value the solver reported (NaN: not compared; an infinite one fails).
// `by_record`: logical constraints written down by the build are decided
// from that record (false: through the evaluator, the reference).
CheckResult check_point(Generator& g, const double* x, size_t n, bool rows_built, double objective,
                        bool by_record = true);

// The objective's value at x, as the model states it.
double objective_at(Generator& g, const double* x, size_t n);

// The check a built problem carries (its `checker`).
nb::object point_check_of(Generator& g);

void bind_check(nb::module_& m, nb::handle cls);

}  // namespace vantel::tarnwick
