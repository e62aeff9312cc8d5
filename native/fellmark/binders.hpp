// The Python face of GurobiCodeGenerator's named steps, one binder per topic:
// the module body (module.cpp) makes the class and calls each in turn. Each
// method is a thin entry over the code the build itself runs (the handler
// tables, the section writers, the lowering), for callers that drive or
// extend one step. Loop variables arrive as a dict of model name -> program
// name; the nodes of the tree stay untyped, so that a malformed one is the
// generator's own error rather than a refused argument.
#pragma once
#include <nanobind/nanobind.h>

#include "fellmark/fellmark.hpp"

namespace vantel::fellmark {

using GurobiClass = nb::class_<Gurobi>;

void bind_handlers(GurobiClass& cls);      // bind_handlers.cpp: one method per kind of the handler tables
void bind_declarations(GurobiClass& cls);  // bind_declarations.cpp: the driver's sections, declarations
void bind_expressions(GurobiClass& cls);   // bind_expressions.cpp: expressions, conditions, loops, lookups
void bind_constraints(GurobiClass& cls);   // bind_constraints.cpp: objective, constraints, names, bounds
void bind_logic(GurobiClass& cls);         // bind_logic.cpp: scope keys, accessors, conditions as binaries

}  // namespace vantel::fellmark
