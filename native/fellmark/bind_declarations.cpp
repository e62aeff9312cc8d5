// The driver's sections as methods: the line writer, the data section, the
// declaration pass and the bounds of one variable declaration.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "fellmark/binders.hpp"
#include "support/pytext.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::fellmark {

void bind_declarations(GurobiClass& cls) {
    cls.def(
           "_add_code_line_impl", [](Gurobi& g, const nb::str& line) { g.append_line(str_view(line)); }, "line"_a)
        .def(
            "_generate_data_declarations",
            [](Gurobi& g, nb::dict data_dict) {
                // The section works on the dict it is given, in place.
                nb::dict own = g.data;
                g.data = std::move(data_dict);
                struct Back {
                    Gurobi& g;
                    nb::dict d;
                    ~Back() { g.data = d; }
                } back{g, own};
                g.data_section();
            },
            "data_dict"_a)
        .def(
            "_generate_declarations", [](Gurobi& g, const nb::list& declarations) { g.declarations(declarations); },
            "declarations"_a)
        .def(
            "_decl_dvar_bound_args", [](Gurobi& g, nb::handle decl) { return g.bound_args(decl); }, "decl"_a.none());
}

}  // namespace vantel::fellmark
