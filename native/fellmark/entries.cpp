// The generator's named steps as methods of GurobiCodeGenerator: each one a
// thin entry over the code the build itself runs (the handler tables, the
// section writers, the lowering), for callers that drive or extend one step.
// Loop variables arrive as a dict of model name -> program name.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::fellmark {

// Builds the Scope that the generator's own functions take from the caller's dict. None gives an
// empty scope, the case of a step outside every loop. Anything else passes check_dict first,
// because nb::borrow does not test the type itself. Most entries below call this afresh for each
// call, so a Scope is not kept between calls.
Scope scope_of(Gurobi& g, nb::handle current_iterators) {
    Scope s;
    if (current_iterators.is_none()) return s;
    vantel::check_dict(current_iterators, "current_iterators");
    for (auto [k, v] : nb::borrow<nb::dict>(current_iterators)) {
        std::string name = Gurobi::model_name(k, "loop variable");
        // The program's name of the loop variable when it is one, else its own.
        bool named = PyUnicode_Check(v.ptr()) && is_plain_identifier(str_view(v));
        // The str test comes first in the condition because str_view is meant for a str only. With
        // {"i": "i_1"} the scope maps i to i_1; with {"i": 5} or {"i": "a b"} the value is no
        // plain identifier and i gets g.pyname("i") instead.
        s.add(name, named ? std::string(str_view(v)) : g.pyname(name));
    }
    return s;
}

namespace {

// Infinity and NaN both fail isfinite and become None, so Python callers see either a real float
// or an open end and need no test for inf.
nb::object end_or_none(double v) { return std::isfinite(v) ? nb::object(nb::float_(v)) : nb::object(nb::none()); }

// An interval from 0 to infinity becomes (0.0, None); each end is converted on its own.
nb::object pair_of(Interval i) { return nb::make_tuple(end_or_none(i.lo), end_or_none(i.hi)); }

// Keeps the order and any duplicates of the input, since callers pair the result with other lists
// by position. An object that cannot be iterated raises the Python error of the loop itself.
std::vector<std::string> names_of(nb::handle list, const char* what) {
    std::vector<std::string> out;
    for (nb::handle v : list) out.push_back(Gurobi::model_name(v, what));
    return out;
}

// The loop variables of a scope key: a list or tuple of names.
std::vector<std::string> scope_vars_of(nb::handle meta) {
    // None and an empty sequence both end as an empty vector. The two accessors below read that as
    // "no scope" and answer with the bare name instead of a subscripted one.
    nb::object vars = dict_get(meta, "scope_vars");
    std::vector<std::string> out;
    if (vars.is_none() || !truthy(vars)) return out;
    for (nb::handle v : vars) out.push_back(str_of(v));
    return out;
}

// "(i,)", "(i, j)", "()": each loop variable as the caller's loop variables write it.
std::string scope_key_text(const std::vector<std::string>& vars, nb::handle current_iterators) {
    // With vars i and j and the iterators {"i": "i_1"}, the parts are i_1 and j, and the result is
    // "(i_1, j)". A variable the caller does not map keeps its model name.
    std::vector<std::string> parts;
    for (auto& v : vars) {
        // When there are no iterators, t is a null object, which is not the same as Python's None.
        // The next line therefore needs is_valid as well as is_none. Unlike scope_of, it takes the
        // mapped text without asking for a plain identifier.
        nb::object t = current_iterators.is_none() ? nb::object() : dict_get(current_iterators, new_str(v));
        parts.push_back(t.is_valid() && !t.is_none() ? str_of(t) : v);
    }
    // The comma makes a Python tuple of one. Without it "(i)" would be just i, a different key
    // from the tuple (i,).
    if (parts.size() == 1) return "(" + parts[0] + ",)";
    std::string out = "(";
    // The separator goes before each part but the first. With no parts the loop does not run and
    // the result is "()", the empty tuple.
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out + ")";
}

// Looks up a key that must be present and raises KeyError with the key as its argument otherwise.
// Use dict_get where a missing entry is acceptable.
nb::object required(nb::handle meta, const char* key) {
    PyObject* v = dict_item(meta, key);
    if (!v) {
        // The Python error must be set before the throw, because nb::python_error picks up the
        // error that is pending at that moment.
        PyErr_SetObject(PyExc_KeyError, new_str(key).ptr());
        throw nb::python_error();
    }
    // Takes a reference of its own, so the value stays alive even if the dict later drops it.
    return nb::borrow(v);
}

}  // namespace

// Registers the Python methods in two stages: first one per named row of the three handler tables,
// then the fixed entries written out below. A new table row with a method name gets its Python
// method here without further code. The lambdas copy the row's run into their capture, so a call
// does not go back to the table.
void bind_entries(nb::class_<Gurobi>& cls) {
    // ---- the handlers of the tables, one method per kind
    for (const auto& h : expr_table())
        if (h.method)
            cls.def(
                h.method,
                [run = h.run](Gurobi& g, nb::handle expr_node, nb::handle current_iterators, bool symbolic) {
                    // The binding lets None through, so None and any other object that is not a
                    // dict arrive here and are reported with their repr before a handler reads
                    // them as a node.
                    if (!PyDict_Check(expr_node.ptr())) malformed("an expression is not a node: " + py_repr(expr_node));
                    return run(g, expr_node, scope_of(g, current_iterators), symbolic);
                },
                "expr_node"_a.none(), "current_iterators"_a.none(), "symbolic"_a);
    std::vector<std::string> bound;
    for (const auto& h : decl_table()) {
        // Several rows may share one method name. Defining it again would add a second nanobind
        // overload with the same signature, so only the first row of each name is bound. The
        // comparison is by text, as bound holds std::string.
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
    // Constraint handlers take the name prefix beside the node, and a scope like the expression
    // handlers; declaration handlers take neither.
    for (const auto& h : constraint_table())
        if (h.method)
            cls.def(
                h.method,
                [run = h.run](Gurobi& g, nb::handle constraint_node, const std::string& constr_name_prefix,
                              nb::handle current_iterators) {
                    if (!PyDict_Check(constraint_node.ptr()))
                        malformed("a constraint is not a node: " + py_repr(constraint_node));
                    run(g, constraint_node, constr_name_prefix, scope_of(g, current_iterators));
                },
                "constraint_node"_a.none(), "constr_name_prefix"_a, "current_iterators"_a.none());

    // ---- driver and declarations
    cls.def(
           "_add_code_line_impl", [](Gurobi& g, const nb::str& line) { g.append_line(str_view(line)); }, "line"_a)
        .def(
            "_generate_data_declarations",
            [](Gurobi& g, nb::handle data_dict) {
                // Checked before g.data is touched, so a wrong argument leaves the generator's own
                // data in place.
                vantel::check_dict(data_dict, "data_dict");
                // The section works on the dict it is given, in place.
                nb::dict own = g.data;
                // Only the reference changes, not a copy of the dict, so the caller sees whatever
                // the section changes in it. The variable own keeps the generator's previous dict
                // alive meanwhile.
                g.data = nb::borrow<nb::dict>(data_dict);
                // Restores g.data in its destructor, and so on a normal return as well as when
                // data_section throws. Without it a failed call would leave the generator working
                // on the caller's dict.
                struct Back {
                    Gurobi& g;
                    nb::dict d;
                    ~Back() { g.data = d; }
                } back{g, own};
                g.data_section();
            },
            "data_dict"_a.none())
        .def(
            "_generate_declarations", [](Gurobi& g, nb::handle declarations) { g.declarations(declarations); },
            "declarations"_a.none())
        .def(
            "_decl_dvar_bound_args", [](Gurobi& g, nb::handle decl) { return g.bound_args(decl); }, "decl"_a.none());

    // ---- expressions, conditions, loops, lookups
    cls.def(
           "_emit_index_condition",
           [](Gurobi& g, nb::handle node, nb::handle current_iterators) {
               return g.index_condition(node, scope_of(g, current_iterators));
           },
           "node"_a.none(), "current_iterators"_a.none())
        .def(
            "_forall_range_expr",
            [](Gurobi& g, nb::handle rng, nb::handle current_iterators) {
                return g.domain(rng, scope_of(g, current_iterators), "forall");
            },
            "rng"_a.none(), "current_iterators"_a.none())
        .def(
            "_extract_forall_loops",
            [](Gurobi& g, nb::handle iterators, nb::handle current_iterators) {
                // forall_loops needs both of these as arguments, but they are not read afterwards.
                // The caller gets names and domains only and builds the scope of the loop body
                // itself.
                Scope inner;
                bool chained = false;
                std::vector<Loop> ls = g.forall_loops(iterators, scope_of(g, current_iterators), inner, chained);
                std::vector<std::string> vars, domains;
                for (auto& l : ls) {
                    // The two vectors run in parallel: entry n of one belongs to entry n of the
                    // other. They hold model names, not program names, which is the form
                    // _construct_loop_header expects for its loop_vars and loop_ranges.
                    vars.push_back(l.model);
                    domains.push_back(l.domain);
                }
                return std::make_pair(vars, domains);
            },
            "iterators"_a.none(), "current_iterators"_a.none())
        .def(
            "_emit_forall_inner_constraints",
            [](Gurobi& g, nb::handle constraint_node, const std::string& constr_name_prefix, nb::handle loop_vars,
               nb::handle new_iterators) {
                // The scope comes from new_iterators alone; the names in loop_vars are passed on
                // separately and are not added to it here.
                g.forall_body(constraint_node, constr_name_prefix, names_of(loop_vars, "loop variable"),
                              scope_of(g, new_iterators));
            },
            "constraint_node"_a.none(), "constr_name_prefix"_a, "loop_vars"_a.none(), "new_iterators"_a.none())
        .def(
            "_construct_loop_header",
            [](Gurobi& g, nb::handle loop_vars, nb::handle loop_ranges) {
                std::vector<std::string> vars = names_of(loop_vars, "loop variable");
                std::vector<Loop> ls;
                size_t i = 0;
                for (nb::handle r : loop_ranges) {
                    // Keeps vars[i] in range below.
                    if (i >= vars.size()) break;
                    // The order of the fields is program name, range text, model name. The program
                    // name is always g.pyname of the model name here, since this entry takes no
                    // iterators dict that could map it otherwise.
                    ls.push_back({g.pyname(vars[i]), str_of(r), vars[i]});
                    ++i;
                }
                // Two loop variables with one range end here, with "got 1 for 2" in the message,
                // before any header is built.
                if (ls.size() != vars.size())
                    refuse("A loop header needs one range per loop variable, got " + int_text(static_cast<long long>(ls.size())) +
                           " for " + int_text(static_cast<long long>(vars.size())));
                return g.loop_header(ls);
            },
            "loop_vars"_a.none(), "loop_ranges"_a.none())
        .def(
            "_emit_range_from_declaration",
            [](Gurobi& g, nb::handle name, nb::handle current_iterators, bool symbolic) {
                std::string r = g.range_text_of(name, scope_of(g, current_iterators), symbolic);
                // range_text_of signals an unknown range by an empty string. That must become an
                // error here, or the caller would paste nothing into the program text.
                if (r.empty()) raise_semantic("Range '" + str_of(name) + "' not found in declarations.");
                return r;
            },
            "name"_a.none(), "current_iterators"_a.none(), "symbolic"_a)
        .def(
            "_emit_set_name_if_declared",
            [](Gurobi& g, nb::handle name) -> nb::object {
                // A name that is not a set is an ordinary answer, None, and not an error as in the
                // range entry above; callers can use this to probe a name.
                if (!g.is_set_name(name)) return nb::none();
                return new_str(g.pyname(name));
            },
            "name"_a.none())
        .def(
            "_is_data_array",
            [](Gurobi& g, nb::handle name) {
                // The result has three values: 1, 0, and -1 for a Python error, such as a name
                // that cannot be hashed. Testing it as a plain bool would turn that error into
                // True.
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
                // The key is computed with an empty Scope, so it rests on the node without any
                // caller's mapping of loop variables.
                return new_str(g.sum_struct_key(node, Scope()));
            },
            "node"_a.none());

    // ---- objective, constraints, names
    cls.def(
           "_generate_objective", [](Gurobi& g, nb::handle objective) { g.objective(objective); }, "objective"_a.none())
        .def(
            "_generate_constraints", [](Gurobi& g, nb::handle constraints) { g.constraints(constraints); },
            "constraints"_a.none())
        .def(
            "_generate_single_constraint",
            [](Gurobi& g, nb::handle constraint_node, const std::string& constr_name_prefix, nb::handle current_iterators) {
                g.constraint(constraint_node, constr_name_prefix, scope_of(g, current_iterators));
            },
            "constraint_node"_a.none(), "constr_name_prefix"_a, "current_iterators"_a.none())
        .def(
            "_format_name_expr",
            [](Gurobi& g, const std::string& base_prefix, const std::string& suffix) { return g.name_expr(base_prefix, suffix); },
            "base_prefix"_a, "suffix"_a = "")
        .def(
            "_compute_label_expr",
            [](Gurobi& g, nb::handle label_template) {
                // The template's loop variables stand for themselves.
                Scope scope;
                nb::object its = dict_get(label_template, "iterators");
                // Iterators that are neither a list nor a tuple are passed over, and the label is
                // then built with an empty scope.
                if (PyList_Check(its.ptr()) || PyTuple_Check(its.ptr()))
                    for (nb::handle it : its) {
                        std::string m = Gurobi::model_name(it, "label loop variable");
                        scope.add(m, g.pyname(m));
                    }
                // Passed because label_expr takes it; only the text is returned to the caller.
                bool fits = true;
                return g.label_expr(label_template, scope, fits);
            },
            "label_template"_a.none())
        .def(
            "_gurobi_comparison_expr",
            [](Gurobi&, nb::handle left_expr, nb::handle op, nb::handle right_expr) {
                std::string o = str_of(op);
                Op known = ast::op_named(o);
                std::string l = str_of(left_expr), r = str_of(right_expr);
                // An operator the table of names does not know is put between the two sides as it
                // stands, with single spaces. Known ones go through comparison_text, the
                // generator's own way of writing a comparison.
                if (known == Op::Unknown) return l + " " + o + " " + r;
                return Gurobi::comparison_text(l, known, r);
            },
            "left_expr"_a.none(), "op"_a.none(), "right_expr"_a.none())
        .def(
            "_var_bounds_safe",
            [](Gurobi& g, nb::handle var_node) {
                // Narrows in steps: the node must be a plain or indexed name, and its declaration
                // must be a decision variable. Whatever fails a step gets the whole interval
                // instead of an error, so a caller can ask about any kind of node.
                Kind k = ast::kind(var_node);
                if (k != Kind::Name && k != Kind::IndexedName) return pair_of(Interval::whole());
                // A plain name keeps its text under "value", an indexed one under "name"; the
                // wrong key would look up the wrong thing.
                nb::object decl = g.find_decl(node_get(var_node, k == Kind::Name ? "value" : "name"));
                Kind dk = ast::kind(decl);
                // The name may belong to something other than a decision variable, or to no
                // declaration, and then there are no variable bounds to report.
                if (dk != Kind::Dvar && dk != Kind::DvarIndexed) return pair_of(Interval::whole());
                return pair_of(g.declared_interval(decl));
            },
            "var_node"_a.none())
        .def(
            "_linear_bounds_safe",
            [](Gurobi& g, nb::handle node, nb::handle current_iterators) -> nb::object {
                // No estimate for what is no linear expression.
                if (!PyDict_Check(node.ptr()) || !g.nonlinear_term(node).empty()) return nb::none();
                // A tuple (None, None) says the expression is linear but open at both ends, while
                // a bare None says it is not linear. Callers must keep the two apart.
                return pair_of(g.interval(node, scope_of(g, current_iterators)));
            },
            "node"_a.none(), "current_iterators"_a.none() = nb::none(),
            "A sound interval (lower, upper) of a linear expression's values, None for an open end; None for "
            "an expression that is not linear.");

    // ---- scope keys and accessors
    cls.def(
           "_active_scope_iterators",
           [](Gurobi& g, nb::handle current_iterators, nb::handle local_loop_vars) {
               // Two parallel lists in the order of active_ranges. With active ranges i: I, j: J,
               // k: K, current iterators i and j, and j local, the result is ([i], [I]): j is
               // dropped as local and k as not bound by the caller.
               nb::list vars = new_list(), ranges = new_list();
               // A snapshot: the membership tests below may run Python code.
               nb::list items = nb::borrow<nb::list>(owned(PyDict_Items(g.active_ranges.ptr())));
               for (nb::handle item : items) {
                   // Both handles are borrowed from the item tuple; the items list keeps them
                   // alive even if active_ranges changes during the loop.
                   nb::handle var = PyTuple_GET_ITEM(item.ptr(), 0), domain = PyTuple_GET_ITEM(item.ptr(), 1);
                   // Works by key for a dict and by element for a list or tuple, so either form
                   // will do. A negative result is a Python error from the test and is passed on.
                   int local = PySequence_Contains(local_loop_vars.ptr(), var.ptr());
                   if (local < 0) throw nb::python_error();
                   if (local) continue;
                   // A range may be active in the generator without being among the caller's
                   // iterators; only those in both count.
                   int bound_here = PySequence_Contains(current_iterators.ptr(), var.ptr());
                   if (bound_here < 0) throw nb::python_error();
                   if (!bound_here) continue;
                   vars.append(var);
                   ranges.append(domain);
               }
               return nb::make_tuple(vars, ranges);
           },
           "current_iterators"_a.none(), "local_loop_vars"_a.none() = nb::borrow<nb::tuple>(owned(PyTuple_New(0))))
        .def(
            "_format_scope_key_expr",
            [](Gurobi&, nb::handle scope_vars, nb::handle current_iterators) {
                std::vector<std::string> vars;
                // Iterates the argument directly, so an empty sequence gives "()", while None
                // raises instead of counting as empty.
                for (nb::handle v : scope_vars) vars.push_back(str_of(v));
                return scope_key_text(vars, current_iterators);
            },
            "scope_vars"_a.none(), "current_iterators"_a.none())
        .def(
            "_comparison_sum_accessors",
            [](Gurobi&, nb::handle meta, nb::handle current_iterators) {
                std::vector<std::string> scope = scope_vars_of(meta);
                // Without scope variables the stored objects are returned unsubscripted, and the
                // count is read from "len_var". The scoped branch below reads it from "len_name"
                // instead, so whoever fills meta must use the key that fits.
                if (scope.empty()) {
                    nb::object list = required(meta, "list_name");
                    return nb::make_tuple(list, dict_get(meta, "len_var"));
                }
                std::string key = scope_key_text(scope, current_iterators);
                // With list_name "L", len_name "n", scope_vars ["i"] and {"i": "i_1"}, the pair is
                // "L[(i_1,)]" and "n[(i_1,)]". Both use the same key, so list and count refer to
                // the same loop instance.
                std::string list = str_of(required(meta, "list_name")) + "[" + key + "]";
                nb::object len = dict_get(meta, "len_name");
                // A len_name that is None or empty gives None for the count, so no subscript is
                // written on an empty name.
                nb::object count = truthy(len) ? nb::object(new_str(str_of(len) + "[" + key + "]")) : nb::object(nb::none());
                return nb::make_tuple(new_str(list), count);
            },
            "meta"_a.none(), "current_iterators"_a.none())
        .def(
            "_comparison_expr_accessor",
            [](Gurobi&, nb::handle meta, nb::handle current_iterators) -> nb::object {
                std::vector<std::string> scope = scope_vars_of(meta);
                // Follows the same rule as the sum accessors: the stored name itself without a
                // scope, otherwise the name subscripted with the key tuple. A missing "name"
                // raises KeyError in both cases.
                if (scope.empty()) return required(meta, "name");
                std::string key = scope_key_text(scope, current_iterators);
                return new_str(str_of(required(meta, "name")) + "[" + key + "]");
            },
            "meta"_a.none(), "current_iterators"_a.none());

    // ---- conditions as binaries
    cls.def(
           "_is_boolean_expr_node", [](Gurobi&, nb::handle node) { return Gurobi::is_formula(node); }, "node"_a.none())
        .def(
            "_new_boolean_aux",
            [](Gurobi& g, const std::string& prefix, const std::string& constr_name_prefix) {
                (void)constr_name_prefix;  // the binary's name is unique without it
                // The prefix becomes part of a name in the generated program, so it is checked
                // before a name is taken or a line written.
                if (!is_plain_identifier(prefix)) refuse("The kind of an auxiliary binary must be a word, got " + str_repr(prefix));
                std::string base = g.aux_base(prefix.c_str());
                // The assignment is written before the name is returned, so program lines the
                // caller adds later can use the binary. Its name is built with an empty scope,
                // without loop indices.
                g.line(base + " = _vantel_binary(" + g.aux_name_of(base, Scope()) + ")");
                return base;
            },
            "prefix"_a, "constr_name_prefix"_a)
        .def(
            "_boolean_expr_to_binary_expr",
            [](Gurobi& g, nb::handle node, nb::handle current_iterators, const std::string& constr_name_prefix) {
                (void)constr_name_prefix;  // the binaries are named by their kind and number
                return g.truth(node, scope_of(g, current_iterators));
            },
            "node"_a.none(), "current_iterators"_a.none(), "constr_name_prefix"_a)
        .def(
            "_reify_scoped_comparison",
            [](Gurobi& g, nb::handle comp_node, nb::handle current_iterators) {
                Scope scope = scope_of(g, current_iterators);
                // Parentheses come off first, so that a comparison wrapped in them is still
                // recognised as one.
                nb::object n = unwrap_parens(comp_node);
                // Something that is no comparison is returned as its ordinary expression text, and
                // no truth is asked for it.
                if (!is_comparison_node(n, true)) return g.expr(n, scope);
                return g.truth(n, scope);
            },
            "comp_node"_a.none(), "current_iterators"_a.none())
        .def(
            "_emit_reify_comparison",
            [](Gurobi& g, nb::handle left_node, nb::handle right_node, nb::handle left_expr, nb::handle right_expr,
               nb::handle op, const std::string& aux_sym) {
                // The binary the caller declared is tied to the comparison's
                // truth, as the build writes that truth (same margins, same
                // big-M from the sides' intervals).
                Op o = PyUnicode_Check(op.ptr()) ? ast::op_named(str_view(op)) : Op::Unknown;
                // The range of left minus right: sides in [0, 10] and [2, 5] differ by a value in
                // [-5, 8]. An operator that is no known comparison skips this and takes the whole
                // interval; the operator itself still goes to reify_lines unchanged.
                Interval diff = ast::is_comparison(o) ? g.interval(left_node, Scope()) - g.interval(right_node, Scope())
                                                      : Interval::whole();
                // The text comes from left_expr and right_expr but the interval from the two
                // nodes, so the caller must pass nodes and texts that describe the same sides. For
                // aux_sym "b" the last argument is the quoted literal of b_truth.
                return g.reify_lines(str_of(left_expr), op, str_of(right_expr), diff, aux_sym,
                                     str_repr(aux_sym + "_truth"));
            },
            "left_node"_a.none(), "right_node"_a.none(), "left_expr"_a.none(), "right_expr"_a.none(), "op"_a.none(),
            "aux_sym"_a);
}

}  // namespace vantel::fellmark
