// Templates: a forall body, a constraint or the objective analysed once into
// a compiled form over the loop variables, then evaluated per instance
// straight into the row store, with no Python object per term.
//
// The general path (Evaluator and the dispatcher) stays the reference: a
// template takes only the forms whose every step it computes exactly as the
// evaluator does (same operations in the same order), and an instance on
// which anything is unusual (a missing or non-numeric entry, an index
// outside its domain, a non-finite value, a product of two variables, a
// division by zero) is handed to the general path whole, which then gives
// its result or raises its error with its message and line. A template
// evaluation has no effect until its row is appended.
#pragma once
#include <functional>

#include "tarnwick/build.hpp"

namespace vantel::tarnwick::tmpl {

// Runs the general path for one constraint node under env (a dict of its own).
using General = std::function<void(nb::handle constr, nb::handle env)>;

// A forall at the top level (empty environment). false when no part of it
// can be templated: nothing was done and the caller takes the general path.
bool run_forall(Generator& g, BuildState& st, nb::handle constr, const General& general);

// A comparison at the top level. false: nothing was done.
bool run_constraint(Generator& g, BuildState& st, nb::handle constr);

// The objective's linear form (as objective_form with sign 1 gives it) into
// `out`. false: nothing was done.
bool objective(Generator& g, nb::handle expr, LinearForm& out);

}  // namespace vantel::tarnwick::tmpl
