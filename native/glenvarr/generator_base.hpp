// The native side of SciPyCodeGeneratorBase. Generators of other modules
// derive from this type (same nanobind domain); all generator state that
// callers read lives in the instance __dict__.
#pragma once
#include <nanobind/nanobind.h>

#include "support/setelems.hpp"

namespace vantel {

struct SciPyCodeGeneratorBase {
    virtual ~SciPyCodeGeneratorBase() = default;
};

// The emitted-lines and problem-array attributes every SciPy generator
// starts with, from `scipy_code_lines` to `results_varname`, in that order,
// each handed to put(name, value).
template <class Put>
void initial_problem_attributes(Put&& put) {
    put("scipy_code_lines", new_list());
    put("indent_level", nanobind::int_(0));
    put("var_names", new_list());
    put("var_indices", new_dict());
    put("bounds", new_list());
    put("c", new_list());
    put("A_eq", new_list());
    put("b_eq", new_list());
    put("A_ub", new_list());
    put("b_ub", new_list());
    put("results_varname", new_str("results"));
}

// The same, set as attributes of `self`.
inline void set_initial_problem_attributes(nanobind::handle self) {
    initial_problem_attributes([&](const char* name, nanobind::handle v) { nanobind::setattr(self, name, v); });
}

}  // namespace vantel
