// SciPyCodeGeneratorBase: the attributes every SciPy generator holds.
#include <nanobind/nanobind.h>

#include "glenvarr/generator_base.hpp"
#include "support/module_guard.hpp"
#include "support/sparse_rows.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantel::SciPyCodeGeneratorBase;

namespace {

// Builds the C++ object in the storage nanobind has set aside, then fills the Python instance
// through its handle. An exception from any step here reaches the caller of the constructor.
void init_base(nb::pointer_and_handle<SciPyCodeGeneratorBase> self, nb::handle ast,
               nb::handle data_dict) {
    new (self.p) SciPyCodeGeneratorBase();
    nb::handle h = self.h;
    // Asked before any attribute is set, because truth testing may run Python code and fail.
    int truthy = PyObject_IsTrue(data_dict.ptr());
    if (truthy < 0) throw nb::python_error();
    // Insertion order is the attribute order callers see in __dict__.
    nb::setattr(h, "ast", ast);
    // None and an empty dict are both falsy, so either gives the instance a fresh dict; a caller's
    // own empty dict is therefore not shared with it.
    nb::setattr(h, "data_dict", truthy ? nb::borrow(data_dict) : nb::object(vantel::new_dict()));
    vantel::set_initial_problem_attributes(h);
    nb::setattr(h, "integrality", vantel::new_list());
    nb::setattr(h, "tuple_types", vantel::new_dict());
}

}  // namespace

VANTEL_MODULE(glenvarr, m) {
    // dynamic_attr gives instances the __dict__ that init_base's setattr calls write to.
    nb::class_<SciPyCodeGeneratorBase>(m, "SciPyCodeGeneratorBase", nb::dynamic_attr(),
                                       "\n    Abstract base class for SciPy code generators.\n"
                                       "    Subclasses must implement the required methods.\n    ")
        .def("__init__", &init_base, "ast"_a.none(), "data_dict"_a.none() = nb::none())
        .def("generate_code", [](nb::handle) -> nb::object {
            PyErr_SetString(PyExc_NotImplementedError, "Subclasses must implement generate_code()");
            throw nb::python_error();
        });
    // Constraint-row storage shared by the SciPy generators.
    vantel::bind_sparse_rows(m);
}
