// TupleSetHelper: elements of sets of tuples from the data or the model.
#include <nanobind/nanobind.h>

#include "support/module_guard.hpp"
#include "support/tuples.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {
// Exposes two static methods on an otherwise empty class, so Python can call them on
// TupleSetHelper without an instance. Each forwards its handles to the vantel function that does
// the work, and the bindings let None through for every argument.
struct TupleSetHelper {};
}  // namespace

VANTEL_MODULE(brackling, m) {
    nb::class_<TupleSetHelper>(m, "TupleSetHelper")
        .def_static(
            "get_tuple_set",
            [](nb::handle set_name, nb::handle ast, nb::handle data_dict) {
                return vantel::get_tuple_set(set_name, ast, data_dict);
            },
            "set_name"_a.none(), "ast"_a.none(), "data_dict"_a.none(),
            "Elements of a set (of tuples) from the data, else from the declarations.")
        .def_static(
            "_to_tuple_recursive",
            [](nb::handle val) { return vantel::to_tuple_recursive(val); }, "val"_a.none());
}
