// The handlers of the tables as methods, one per kind: `_expr_<kind>`,
// `_decl_<kind>` and `_constraint_<kind>`, each running the table's entry.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>

#include "fellmark/binders.hpp"
#include "support/pytext.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::fellmark {

Scope scope_of(Gurobi& g, const std::optional<nb::dict>& current_iterators) {
    Scope s;
    if (!current_iterators) return s;
    for (auto [k, v] : *current_iterators) {
        std::string name = Gurobi::model_name(k, "loop variable");
        // The program's name of the loop variable when it is one, else its own.
        bool named = PyUnicode_Check(v.ptr()) && is_plain_identifier(str_view(v));
        s.add(name, named ? std::string(str_view(v)) : g.pyname(name));
    }
    return s;
}

void bind_handlers(GurobiClass& cls) {
    for (const auto& h : expr_table())
        if (h.method)
            cls.def(
                h.method,
                [run = h.run](Gurobi& g, nb::handle expr_node, const std::optional<nb::dict>& current_iterators,
                              bool symbolic) {
                    Gurobi::DvarMemo memo(g);  // one call: the tree stands still
                    if (!PyDict_Check(expr_node.ptr())) malformed("an expression is not a node: " + py_repr(expr_node));
                    return run(g, expr_node, scope_of(g, current_iterators), symbolic);
                },
                "expr_node"_a.none(), "current_iterators"_a.none(), "symbolic"_a);
    // Two kinds may share one handler: its method is defined once.
    std::vector<std::string> bound;
    for (const auto& h : decl_table()) {
        if (!h.method || std::find(bound.begin(), bound.end(), h.method) != bound.end()) continue;
        bound.emplace_back(h.method);
        cls.def(
            h.method,
            [run = h.run](Gurobi& g, nb::handle decl) {
                if (!PyDict_Check(decl.ptr())) malformed("a declaration is not a node: " + py_repr(decl));
                run(g, decl);
            },
            "decl"_a.none());
    }
    for (const auto& h : constraint_table())
        if (h.method)
            cls.def(
                h.method,
                [run = h.run](Gurobi& g, nb::handle constraint_node, const std::string& constr_name_prefix,
                              const std::optional<nb::dict>& current_iterators) {
                    Gurobi::DvarMemo memo(g);  // one call: the tree stands still
                    if (!PyDict_Check(constraint_node.ptr()))
                        malformed("a constraint is not a node: " + py_repr(constraint_node));
                    run(g, constraint_node, constr_name_prefix, scope_of(g, current_iterators));
                },
                "constraint_node"_a.none(), "constr_name_prefix"_a, "current_iterators"_a.none());
}

}  // namespace vantel::fellmark
