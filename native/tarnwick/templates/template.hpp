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
//
// Besides linear rows: fields of tuple-valued loop variables; sums filtered
// by `elem == outer` through an index of the filtered level (so a sum costs
// what it selects); logical constraints in loops, lowered per instance by
// the one lowering (logic.cpp) reading its values through templates; and
// the bounds the tightening pass reads off loops.
#pragma once
#include <functional>

#include "support/ast.hpp"
#include "tarnwick/program/build.hpp"

namespace vantel::tarnwick::tmpl {

// Runs the general path for one constraint node under env (a dict of its own).
using General = std::function<void(nb::handle constr, nb::handle env)>;

// A forall at the top level (empty environment). false when no part of it
// can be templated: nothing was done and the caller takes the general path.
bool run_forall(Generator& g, BuildState& st, nb::handle constr, const General& general);

// A comparison at the top level. false: nothing was done.
bool run_constraint(Generator& g, BuildState& st, nb::handle constr);

// A bound read off one instance: column, operator (>=, <= or ==), value.
using BoundSink = std::function<void(int64_t col, ast::Op op, double value)>;
// The general reading of a forall's filter under env: keep the instance?
using Decide = std::function<bool(nb::handle filter, nb::handle env)>;

// The bounds that the constraints of a top-level forall give, instance by
// instance, in the order of the general reading: each to `bound`; a
// constraint the templates cannot read (a nested loop, an index outside its
// domain) to `general` with its environment, a filter to `decide`. A loop
// whose domains cannot be made gives nothing. false: nothing was done.
bool tighten_forall(Generator& g, nb::handle constr, const BoundSink& bound, const General& general,
                    const Decide& decide);

// The objective's linear form (as objective_form with sign 1 gives it) into
// `out`. false: nothing was done.
bool objective(Generator& g, nb::handle expr, LinearForm& out);

}  // namespace vantel::tarnwick::tmpl
