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
// starts with, from `scipy_code_lines` to `results_varname`, in that order.
inline void set_initial_problem_attributes(nanobind::handle self) {
    namespace nb = nanobind;
    nb::setattr(self, "scipy_code_lines", new_list());
    nb::setattr(self, "indent_level", nb::int_(0));
    nb::setattr(self, "var_names", new_list());
    nb::setattr(self, "var_indices", new_dict());
    nb::setattr(self, "bounds", new_list());
    nb::setattr(self, "c", new_list());
    nb::setattr(self, "A_eq", new_list());
    nb::setattr(self, "b_eq", new_list());
    nb::setattr(self, "A_ub", new_list());
    nb::setattr(self, "b_ub", new_list());
    nb::setattr(self, "results_varname", new_str("results"));
}

}  // namespace vantel
