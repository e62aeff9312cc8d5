// The Python face of SciPyCSCCodeGenerator, one binder per topic: the
// module body (module.cpp) makes the class and calls each in turn.
#pragma once
#include <nanobind/nanobind.h>

#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick {

using GeneratorClass = nb::class_<Generator, vantel::SciPyCodeGeneratorBase>;

// The lookup triple (is a variable, value, is symbolic) as Python sees it.
nb::object lookup_py(const Lookup& r);
// env, or a new empty dict for None.
nb::object env_or_empty(nb::handle env);

void bind_evaluation(GeneratorClass& cls);    // bind_evaluation.cpp: the evaluator bridge, sum terms
void bind_resolution(GeneratorClass& cls);    // bind_resolution.cpp: declarations, names, lookups, domains
void bind_columns(GeneratorClass& cls);       // bind_columns.cpp: columns, rows of coefficients, variables
void bind_program_text(GeneratorClass& cls);  // bind_program.cpp: program lines, expression text
void bind_logic(nb::module_& m, GeneratorClass& cls);  // bind_logic.cpp: bounds, big-Ms, truth columns

}  // namespace vantel::tarnwick
