// The Python face of the program text: the emitted lines and the text of
// expressions for comments.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/bindings/binders.hpp"
#include "tarnwick/program/build.hpp"
#include "tarnwick/declarations.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::tarnwick {

void bind_program_text(GeneratorClass& cls) {
    // The lines the lowering notes as it goes are written through these two, by name, on either face.
    def_lowering_method(cls, "_indent", +[](nb::handle self) {
        long lvl = static_cast<long>(column_int(nb::getattr(self, "indent_level")));
        std::string out;
        for (long i = 0; i < lvl; ++i) out += "    ";
        return out;
    });
    def_lowering_method(
        cls, "_add_code_line",
        +[](Generator& g, nb::handle line) {
            vantel::check_str(line, "line");
            nb::object ind = nb::handle(g.self).attr("_indent")();
            nb::object text = owned(PyUnicode_Concat(ind.ptr(), line.ptr()));
            lines_append_text(g, text);
        },
        "line"_a.none());
    cls.def_prop_rw(
            "scipy_code_lines", [](Generator& g) { return lines_get(g); },
            [](Generator& g, nb::handle v) { lines_set(g, v); }, nb::for_setter(nb::arg("value").none()))
        // ---- expression text
        .def("_emit_python_expr",
             [](Generator& g, nb::handle expr, nb::handle env) { return python_expr_text(g, expr, env); }, "expr"_a.none(),
             "env"_a.none() = nb::none())
        .def("_emit_symbolic_expr", [](Generator& g, nb::handle expr) { return traverse_expression(g, expr); },
             "expr"_a.none())
        .def("_traverse_expression", [](Generator& g, nb::handle expr) { return traverse_expression(g, expr); },
             "expr"_a.none());
}

}  // namespace vantel::tarnwick
