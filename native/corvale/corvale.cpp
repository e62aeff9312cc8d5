// vantel.corvale: the SciPy side's front door. SciPyCodeGenerator hands out
// the SciPy code generator for a mode; the module re-exports what callers of
// the SciPy side need.
#include <nanobind/nanobind.h>

#include "support/module_guard.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"

namespace nb = nanobind;
using namespace nb::literals;

// Fills the module at import: it copies names from other vantel modules, then builds the class
// SciPyCodeGenerator by hand around a __new__ that picks a generator. Calling that class with the
// mode "csc" returns what SciPyCSCCodeGenerator gives for the same ast and data_dict; a mode that
// does not equal "csc" raises ValueError.
VANTEL_MODULE(corvale, m) {
    m.attr("logging") = nb::module_::import_("logging");
    nb::module_ highs = nb::module_::import_("vantel.linear_problem_highs");
    m.attr("build_highs_model") = highs.attr("build_highs_model");
    m.attr("export_linear_problem") = highs.attr("export_linear_problem");
    m.attr("SciPyCodeGeneratorBase") = nb::module_::import_("vantel.glenvarr").attr("SciPyCodeGeneratorBase");
    nb::module_ tarnwick = nb::module_::import_("vantel.tarnwick");
    m.attr("LinearProblem") = tarnwick.attr("LinearProblem");
    nb::object csc = tarnwick.attr("SciPyCSCCodeGenerator");
    m.attr("SciPyCSCCodeGenerator") = csc;
    m.attr("SemanticError") = nb::module_::import_("vantel.wrenfold").attr("SemanticError");
    m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("vantel.corvale");

    // The lambda keeps its own reference to csc, so rebinding the module's SciPyCSCCodeGenerator
    // later does not change which class is called.
    nb::object new_fn = nb::cpp_function(
        [csc](nb::handle, nb::handle ast, nb::handle data_dict, nb::handle mode) -> nb::object {
            // This is Python's own ==, which can raise; -1 passes that error on.
            int eq = PyObject_RichCompareBool(mode.ptr(), vantel::new_str("csc").ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            if (eq) return csc(ast, data_dict);
            std::string msg = "Unknown mode: " + vantel::py_str(mode);
            PyErr_SetString(PyExc_ValueError, msg.c_str());
            throw nb::python_error();
        },
        nb::name("__new__"), "cls"_a.none(), "ast"_a.none(), "data_dict"_a.none() = nb::none(),
        "mode"_a.none() = "csc");
    nb::dict ns = vantel::new_dict();
    ns["__module__"] = "vantel.corvale";
    ns["__qualname__"] = "SciPyCodeGenerator";
    // Python wraps __new__ in staticmethod by itself only for functions written in Python, so this
    // native one is wrapped by hand.
    ns["__new__"] = nb::module_::import_("builtins").attr("staticmethod")(new_fn);
    // Calls type(name, bases, namespace); the empty tuple of bases makes object the base.
    m.attr("SciPyCodeGenerator") = nb::handle((PyObject*)&PyType_Type)("SciPyCodeGenerator", nb::tuple(), ns);

    nb::list all = vantel::new_list();
    for (const char* n : {"SciPyCodeGenerator", "SciPyCSCCodeGenerator", "LinearProblem", "build_highs_model",
                          "export_linear_problem", "SciPyCodeGeneratorBase", "SemanticError"})
        all.append(n);
    m.attr("__all__") = all;
}
