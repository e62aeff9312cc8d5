// The Python face of the logical lowering: the bounds and big-Ms it reads,
// the keys of its caches, the truth columns of comparisons and boolean
// expressions, and lists of comparisons made into a disjunction or a
// conjunction. Every one is an entry over the lowering the build uses.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "support/setelems.hpp"
#include "tarnwick/bindings/binders.hpp"
#include "tarnwick/logic/truths.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::tarnwick {

namespace {

// Exposes the bound and big-M queries by passing the arguments straight to the lowering functions.
// A None for node, comp or vname is let through by the binding, so how it is treated is decided in
// those functions and not by a signature error here.
void bind_bounds(GeneratorClass& cls) {
    cls.def("_var_bounds_safe", [](Generator& g, nb::handle node) { return var_bounds_safe(g, node); }, "node"_a.none())
        .def("_linear_bounds_safe", [](Generator& g, nb::handle node) { return linear_bounds_safe(g, node); },
             "node"_a.none())
        .def("_big_m_for_comparison",
             [](Generator& g, nb::handle comp, nb::handle env) { return big_m_for_comparison(g, comp, env); },
             "comp"_a.none(), "env"_a.none() = nb::none())
        .def("_infer_var_bounds", [](Generator& g, nb::handle vname) { return infer_var_bounds(g, vname); },
             "vname"_a.none());
}

// The environment is declared as a dict in these signatures, so nanobind refuses None or another
// type with a TypeError before the lowering runs. Node and ctx are looser and accept None, except
// in _comparison_key, where the node must be a dict as well. The two node tests are static because
// their answer depends on the node alone.
void bind_truths(GeneratorClass& cls) {
    cls.def("_comparison_key", [](Generator& g, nb::dict node, nb::dict env) { return comparison_key(g, node, env); },
            "node"_a, "env"_a)
        .def("_comparison_truth_var",
             [](Generator& g, nb::handle node, nb::dict env, nb::handle ctx) {
                 // Unlike _atomic_bool_var, this entry and _bool_expr_var also take a ctx, which
                 // is required from Python even when it is None.
                 return comparison_truth_var(g, node, env, ctx);
             },
             "node"_a.none(), "env"_a, "ctx"_a.none())
        .def("_bool_struct_key",
             [](Generator& g, nb::handle node, nb::dict env) { return bool_struct_key(g, node, env); },
             "node"_a.none(), "env"_a)
        .def("_bool_expr_var",
             [](Generator& g, nb::handle node, nb::dict env, nb::handle ctx) { return bool_expr_var(g, node, env, ctx); },
             "node"_a.none(), "env"_a, "ctx"_a.none())
        .def("_new_bool_aux_var", [](Generator& g) { return new_bool_aux_var(g); })
        .def("_atomic_bool_var",
             [](Generator& g, nb::handle node, nb::dict env) { return atomic_bool_var(g, node, env); }, "node"_a.none(),
             "env"_a)
        .def_static("_is_bool_var_node", [](nb::handle node) { return is_bool_var_node(node); }, "node"_a.none())
        .def_static(
            "_is_bool_composite_node",
            [](nb::handle node, bool include_not) { return is_bool_composite_node(node, include_not); }, "node"_a.none(),
            nb::kw_only(), "include_not"_a = false)
        .def("_extract_bool_var_equality", [](Generator&, nb::handle node) { return extract_bool_var_equality(node); },
             "node"_a.none());
}

// The linear test and the flattening are called as methods but leave the generator out of the
// work, so they answer from their arguments alone. _linearize_or and _expand_and are the opposite:
// they return nothing to Python, and they are called for what they do through the generator.
void bind_comparison_lists(GeneratorClass& cls) {
    cls.def("_is_linear_comparison", [](Generator&, nb::handle node) { return is_linear_comparison(node); },
            "node"_a.none())
        .def("_flatten_bool", [](Generator&, nb::handle node, nb::handle t) { return flatten_bool(node, t); },
             "node"_a.none(), "target_type"_a.none())
        .def("_linearize_or",
             [](Generator& g, nb::handle comparisons, nb::handle env) { linearize_or(g, comparisons, env); },
             "comparisons"_a.none(), "env"_a.none() = nb::none())
        .def("_expand_and", [](Generator& g, nb::handle comparisons, nb::handle env) { expand_and(g, comparisons, env); },
             "comparisons"_a.none(), "env"_a.none() = nb::none());
}

}  // namespace

// Needs the module as well as the class, because the node identity binding goes on the module
// while the other groups add methods to the generator class.
void bind_logic(nb::module_& m, GeneratorClass& cls) {
    bind_node_identity(m);
    bind_bounds(cls);
    bind_truths(cls);
    bind_comparison_lists(cls);
}

}  // namespace vantel::tarnwick
