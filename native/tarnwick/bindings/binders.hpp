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

// The methods the lowering calls on its owner by name (the build's steps and
// the helpers its passes use) are bound on both faces from one definition:
// the SciPy generator's, where a subclass may replace them, and the record
// builder's. `fn` takes the lowering first.
template <class R, class... A, class... Extra>
void def_lowering_method(nb::handle scipy_cls, const char* name, R (*fn)(Generator&, A...), const Extra&... extra) {
    nb::cpp_function_def(fn, nb::scope(scipy_cls), nb::name(name), nb::is_method(), extra...);
    nb::cpp_function_def([fn](RecordLowering& r, A... a) -> R { return fn(r, std::forward<A>(a)...); },
                         nb::scope(nb::type<RecordLowering>()), nb::name(name), nb::is_method(), extra...);
}
// The same for a method that reads its owner as a Python object.
template <class R, class... A, class... Extra>
void def_lowering_method(nb::handle scipy_cls, const char* name, R (*fn)(nb::handle, A...), const Extra&... extra) {
    nb::cpp_function_def(fn, nb::scope(scipy_cls), nb::name(name), nb::is_method(), extra...);
    nb::cpp_function_def(fn, nb::scope(nb::type<RecordLowering>()), nb::name(name), nb::is_method(), extra...);
}

void bind_evaluation(GeneratorClass& cls);    // bind_evaluation.cpp: the evaluator bridge, sum terms
void bind_resolution(GeneratorClass& cls);    // bind_resolution.cpp: declarations, names, lookups, domains
void bind_columns(GeneratorClass& cls);       // bind_columns.cpp: columns, rows of coefficients, variables
void bind_program_text(GeneratorClass& cls);  // bind_program.cpp: program lines, expression text
void bind_logic(nb::module_& m, GeneratorClass& cls);  // bind_logic.cpp: bounds, big-Ms, truth columns

}  // namespace vantel::tarnwick
