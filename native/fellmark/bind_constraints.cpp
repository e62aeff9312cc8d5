// The objective, the constraints and their names, comparisons as text, and
// the bounds the logical lowering reads, as methods.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>

#include "fellmark/binders.hpp"
#include "support/pytext.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::fellmark {

namespace {

// Binds the methods that write the objective and the constraints, name them, and report intervals
// of values. Loop variables that arrive as a dict become a Scope before the generator is called.
// Intervals go back to Python as a pair (lower, upper) in which an end that is not finite becomes
// None, so a lower end of 0 with an infinite upper end is (0.0, None).
nb::object end_or_none(double v) { return std::isfinite(v) ? nb::object(nb::float_(v)) : nb::object(nb::none()); }

nb::object pair_of(Interval i) { return nb::make_tuple(end_or_none(i.lo), end_or_none(i.hi)); }

}  // namespace

void bind_constraints(GurobiClass& cls) {
    cls.def(
           "_generate_objective", [](Gurobi& g, nb::handle objective) { g.objective(objective); }, "objective"_a.none())
        .def(
            "_generate_constraints", [](Gurobi& g, const nb::list& constraints) { g.constraints(constraints); },
            "constraints"_a)
        .def(
            "_generate_single_constraint",
            [](Gurobi& g, nb::handle constraint_node, const std::string& constr_name_prefix,
               const std::optional<nb::dict>& current_iterators) {
                Gurobi::DvarMemo memo(g);  // one call: the tree stands still
                g.constraint(constraint_node, constr_name_prefix, scope_of(g, current_iterators));
            },
            "constraint_node"_a.none(), "constr_name_prefix"_a, "current_iterators"_a.none())
        .def(
            "_format_name_expr",
            [](Gurobi& g, const std::string& base_prefix, const std::string& suffix) { return g.name_expr(base_prefix, suffix); },
            "base_prefix"_a, "suffix"_a = "")
        .def(
            "_compute_label_expr",
            [](Gurobi& g, const nb::dict& label_template) {
                // The template's loop variables stand for themselves.
                Scope scope;
                // Only a list or a tuple is walked; with anything else the scope stays empty and
                // the label is built without loop variables.
                nb::object its = dict_get(label_template, "iterators");
                if (PyList_Check(its.ptr()) || PyTuple_Check(its.ptr()))
                    for (nb::handle it : its) {
                        std::string m = Gurobi::model_name(it, "label loop variable");
                        scope.add(m, g.pyname(m));
                    }
                // label_expr takes this flag by reference. Its value is not handed to Python,
                // which gets the label alone.
                bool fits = true;
                return g.label_expr(label_template, scope, fits);
            },
            "label_template"_a)
        .def(
            "_gurobi_comparison_expr",
            [](Gurobi&, nb::handle left_expr, nb::handle op, nb::handle right_expr) {
                // The sides and the operator as str() writes them: an operator
                // the generator does not know is written as given.
                std::string o = str_of(op);
                Op known = ast::op_named(o);
                std::string l = str_of(left_expr), r = str_of(right_expr);
                // For an unknown operator o between x and y the result is "x o y". A known one
                // goes on as an Op, and comparison_text decides how it is written.
                if (known == Op::Unknown) return l + " " + o + " " + r;
                return Gurobi::comparison_text(l, known, r);
            },
            "left_expr"_a.none(), "op"_a.none(), "right_expr"_a.none())
        .def(
            "_var_bounds_safe",
            [](Gurobi& g, nb::handle var_node) {
                Kind k = ast::kind(var_node);
                // Only a plain or an indexed name can lead to a declaration, so another kind of
                // node gets the whole interval, which claims no bound.
                if (k != Kind::Name && k != Kind::IndexedName) return pair_of(Interval::whole());
                // A plain name keeps its text under "value", an indexed one under "name".
                nb::object decl = g.find_decl(node_get(var_node, k == Kind::Name ? "value" : "name"));
                Kind dk = ast::kind(decl);
                // A name declared as something other than a decision variable also gets the whole
                // interval, not an error.
                if (dk != Kind::Dvar && dk != Kind::DvarIndexed) return pair_of(Interval::whole());
                // Only the declaration is passed on, so x[1] and x[2] get the same interval.
                return pair_of(g.declared_interval(decl));
            },
            "var_node"_a.none())
        .def(
            "_linear_bounds_safe",
            [](Gurobi& g, nb::handle node, const std::optional<nb::dict>& current_iterators) -> nb::object {
                // The memo lives until the return, so it covers both the linearity test and the
                // interval. The dict check below runs first, so nonlinear_term is called only with
                // a dict.
                Gurobi::DvarMemo memo(g);  // one call: the tree stands still
                // No estimate for what is no linear expression.
                if (!PyDict_Check(node.ptr()) || !g.nonlinear_term(node).empty()) return nb::none();
                // A pair (None, None) differs from a bare None: the pair is a linear expression
                // with both ends open, the bare None an expression that gets no estimate.
                return pair_of(g.interval(node, scope_of(g, current_iterators)));
            },
            "node"_a.none(), "current_iterators"_a.none() = nb::none(),
            "A sound interval (lower, upper) of a linear expression's values, None for an open end; None for "
            "an expression that is not linear.");
}

}  // namespace vantel::fellmark
