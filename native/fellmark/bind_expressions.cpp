// Expressions, index conditions, forall loops and name lookups as methods.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "fellmark/binders.hpp"
#include "support/errors.hpp"
#include "support/pytext.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::fellmark {

namespace {

// Binds the methods through which Python asks the generator for index conditions, forall loops,
// ranges and facts about names. Where the caller's loop variables come as an optional dict,
// scope_of turns them into a Scope before the generator runs. Forall loops cross the border as two
// parallel lists: _extract_forall_loops splits each Loop into its model name and its domain, and
// _construct_loop_header joins names and ranges into Loops again.
std::vector<std::string> names_of(const nb::sequence& list, const char* what) {
    std::vector<std::string> out;
    for (nb::handle v : list) out.push_back(Gurobi::model_name(v, what));
    return out;
}

}  // namespace

void bind_expressions(GurobiClass& cls) {
    using Iterators = std::optional<nb::dict>;
    cls.def(
           "_emit_index_condition",
           [](Gurobi& g, nb::handle node, const Iterators& current_iterators) {
               // The memo is a local, so it ends with the call, and the tree may change before the
               // next one.
               Gurobi::DvarMemo memo(g);  // one call: the tree stands still
               return g.index_condition(node, scope_of(g, current_iterators));
           },
           "node"_a.none(), "current_iterators"_a.none())
        .def(
            "_forall_range_expr",
            [](Gurobi& g, nb::handle rng, const Iterators& current_iterators) {
                Gurobi::DvarMemo memo(g);  // one call: the tree stands still
                return g.domain(rng, scope_of(g, current_iterators), "forall");
            },
            "rng"_a.none(), "current_iterators"_a.none())
        .def(
            "_extract_forall_loops",
            [](Gurobi& g, nb::handle iterators, const Iterators& current_iterators) {
                Gurobi::DvarMemo memo(g);  // one call: the tree stands still
                // forall_loops fills inner and chained by reference, and neither goes back to
                // Python. A caller that goes on to the loops' body supplies the scope itself, as
                // new_iterators of _emit_forall_inner_constraints.
                Scope inner;
                bool chained = false;
                std::vector<Loop> ls = g.forall_loops(iterators, scope_of(g, current_iterators), inner, chained);
                std::vector<std::string> vars, domains;
                for (auto& l : ls) {
                    // Position n in both lists belongs to the same loop. The name is the model's,
                    // not the program's, because _construct_loop_header takes model names and
                    // applies pyname itself.
                    vars.push_back(l.model);
                    domains.push_back(l.domain);
                }
                return std::make_pair(vars, domains);
            },
            "iterators"_a.none(), "current_iterators"_a.none())
        .def(
            "_emit_forall_inner_constraints",
            [](Gurobi& g, nb::handle constraint_node, const std::string& constr_name_prefix, const nb::sequence& loop_vars,
               const Iterators& new_iterators) {
                Gurobi::DvarMemo memo(g);  // one call: the tree stands still
                // The loop variables arrive twice, as names in loop_vars and inside the scope made
                // from new_iterators. The caller must make the two agree, since both are passed on
                // as they are.
                g.forall_body(constraint_node, constr_name_prefix, names_of(loop_vars, "loop variable"),
                              scope_of(g, new_iterators));
            },
            "constraint_node"_a.none(), "constr_name_prefix"_a, "loop_vars"_a, "new_iterators"_a.none())
        .def(
            "_construct_loop_header",
            [](Gurobi& g, const nb::sequence& loop_vars, const nb::sequence& loop_ranges) {
                std::vector<std::string> vars = names_of(loop_vars, "loop variable");
                std::vector<Loop> ls;
                size_t i = 0;
                for (nb::handle r : loop_ranges) {
                    // Keeps vars[i] below within bounds.
                    if (i >= vars.size()) break;
                    // A Loop gets the program's name first, then the range as str() writes it,
                    // then the model's name.
                    ls.push_back({g.pyname(vars[i]), str_of(r), vars[i]});
                    ++i;
                }
                // Two loop variables with one range leave ls at size 1 against 2, so the header is
                // refused with both counts in the message. Without this test the header would lack
                // a loop that its body relies on.
                if (ls.size() != vars.size())
                    refuse("A loop header needs one range per loop variable, got " + int_text(static_cast<long long>(ls.size())) +
                           " for " + int_text(static_cast<long long>(vars.size())));
                return g.loop_header(ls);
            },
            "loop_vars"_a, "loop_ranges"_a)
        .def(
            "_emit_range_from_declaration",
            [](Gurobi& g, nb::handle name, const Iterators& current_iterators, bool symbolic) {
                Gurobi::DvarMemo memo(g);  // one call: the tree stands still
                std::string r = g.range_text_of(name, scope_of(g, current_iterators), symbolic);
                // An empty text is how range_text_of says it found no range; here it becomes a
                // semantic error, so Python does not receive an empty string.
                if (r.empty()) raise_semantic("Range '" + str_of(name) + "' not found in declarations.");
                return r;
            },
            "name"_a.none(), "current_iterators"_a.none(), "symbolic"_a)
        .def(
            "_emit_set_name_if_declared",
            [](Gurobi& g, nb::handle name) -> nb::object {
                // None tells the caller that the name is no set, so it can try another reading of
                // the name; a set gives its program name.
                if (!g.is_set_name(name)) return nb::none();
                return new_str(g.pyname(name));
            },
            "name"_a.none())
        .def(
            "_is_data_array",
            [](Gurobi& g, nb::handle name) {
                // The test hashes the name, so an unhashable one such as a list gives -1. That
                // error is raised in Python instead of being taken for "not in the data".
                int in = PyDict_Contains(g.data.ptr(), name.ptr());
                if (in < 0) throw nb::python_error();
                return in == 1;
            },
            "name"_a.none(), "Returns True if name is a parameter loaded from data_dict (not a decision variable).")
        .def(
            "_expr_depends_on_decision_var", [](Gurobi& g, nb::handle node) { return g.depends_on_dvar(node); },
            "node"_a.none())
        .def(
            "_struct_key",
            [](Gurobi& g, nb::handle node) -> nb::object {
                // Only a sum whose term is a comparison other than '!=' has one;
                // it holds the domains, so sums over different values never share it.
                if (ast::kind(node) != Kind::Sum || !is_comparison_node(node_get(node, "expression"), false))
                    return nb::none();
                // The key is taken in an empty Scope, so the loop variables around the sum are not
                // supplied to it.
                return new_str(g.sum_struct_key(node, Scope()));
            },
            "node"_a.none());
}

}  // namespace vantel::fellmark
