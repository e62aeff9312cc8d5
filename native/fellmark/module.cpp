// Module set-up of vantel.fellmark and the Python face of GurobiCodeGenerator:
// construction, generate_code and the generator's state. The named steps are
// bound by topic (binders.hpp).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "fellmark/binders.hpp"
#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/module_guard.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/reading.hpp"
#include "support/tolerances.hpp"
#include "support/work.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::fellmark {

// Never destroyed: it may outlive the interpreter at process exit.
vantel::PyLogger& module_logger = *new vantel::PyLogger();


namespace {

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<Gurobi>(self)->traverse(visit, arg);
}

int gen_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<Gurobi>(self)->clear();
    return 0;
}

PyType_Slot gen_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
                           {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
                           {0, nullptr}};

nb::dict data_copy(nb::handle data_dict) {
    if (data_dict.is_none()) return new_dict();
    // Any mapping the dict constructor takes; the caller's object is never kept.
    return nb::borrow<nb::dict>(owned(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), data_dict.ptr())));
}

nb::dict checked_dict(nb::handle value, const char* name) {
    vantel::check_dict(value, name);
    return nb::borrow<nb::dict>(value);
}

}  // namespace

namespace {

nb::object collected_view(Gurobi& g, bool upper) {
    nb::dict d = vantel::new_dict();
    for (auto& [name, b] : g.bounds_all_) {
        const std::optional<double>& side = upper ? b.hi : b.lo;
        if (side) d[vantel::new_str(name)] = nb::float_(*side);
    }
    return owned(PyDictProxy_New(d.ptr()));
}

// Replaces one side of the harvested bounds: names are texts, bounds real
// numbers (None: no bound on that side). Checked in full before anything changes.
void set_collected(Gurobi& g, nb::handle value, bool upper) {
    const char* what = upper ? "_collected_ubs" : "_collected_lbs";
    vantel::check_dict(value, what);
    std::vector<std::pair<std::string, std::optional<double>>> items;
    nb::object pairs = owned(PyDict_Items(value.ptr()));
    for (nb::handle item : pairs) {
        nb::handle k = PyTuple_GET_ITEM(item.ptr(), 0), v = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(k.ptr()))
            throw nb::type_error((std::string(what) + " keys must be variable names (str), got " +
                                  Py_TYPE(k.ptr())->tp_name).c_str());
        std::optional<double> bound;
        if (!v.is_none()) {
            if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())))
                throw nb::type_error((std::string(what) + " values must be numbers or None, got " +
                                      Py_TYPE(v.ptr())->tp_name).c_str());
            double x = vantel::as_double(v);
            if (std::isnan(x)) throw nb::value_error((std::string(what) + " values must not be NaN").c_str());
            bound = x;
        }
        items.emplace_back(vantel::py_str(k), bound);
    }
    for (auto& [name, b] : g.bounds_all_) (upper ? b.hi : b.lo).reset();
    for (auto& [name, bound] : items) (upper ? g.bounds_all_[name].hi : g.bounds_all_[name].lo) = bound;
}

}  // namespace

}  // namespace vantel::fellmark

using vantel::fellmark::Gurobi;

VANTEL_MODULE(fellmark, m) {
    vantel::fellmark::module_logger = vantel::PyLogger::get("vantel.fellmark");
    m.attr("EPS") = nb::float_(vantel::fellmark::kEps);
    m.attr("EQ_TOL") = nb::float_(vantel::fellmark::kEqTol);
    // Both generators raise the package's SemanticError; loaded here so that
    // a broken install fails at import, not in the middle of a model.
    vantel::semantic_error_type();

    // How a comparison reaches the solvers (support/reading.hpp), which the
    // programs' helpers port (_vantel_le), for tests that hold the two
    // together: "a.x + c <= 0" (strict: "< 0"; negate: of -a.x - c) with the
    // numbers given as texts ("0.1", "1/3"), as (kind, whole, a, c, c's exact
    // text, margin); kind "row", "always", "never" or "refused".
    m.def(
        "_le_form",
        [](const std::vector<std::string>& coefs, const std::vector<bool>& whole, const std::string& c, bool strict,
           bool negate, double bound) {
            auto number = [](const std::string& text) {
                const size_t bar = text.find('/');
                if (bar == std::string::npos) return vantel::rat::of_text(text);
                return vantel::rat::div(vantel::rat::of_text(text.substr(0, bar)),
                                        vantel::rat::of_text(text.substr(bar + 1)));
            };
            if (coefs.size() != whole.size()) throw nb::value_error("one integrality mark per coefficient");
            vantel::reading::Terms t;
            for (size_t i = 0; i < coefs.size(); ++i) {
                const vantel::rat::Rat q = number(coefs[i]);
                t.push(q, vantel::rat::to_double(q), whole[i]);
            }
            t.cq = number(c);
            t.cd = vantel::rat::to_double(t.cq);
            const vantel::reading::LeForm f =
                negate ? vantel::reading::ge_form(t, strict) : vantel::reading::le_form(t, strict);
            // A whole side no double holds is refused where no column is shifted (none here), and so is a
            // whole form whose terms reach past 2**53 over the columns' box (-bound..bound).
            const std::vector<vantel::reading::ColumnSpan> box(coefs.size(), {-bound, bound, false});
            const bool unheld = f.kind == vantel::reading::LeForm::Row && f.whole &&
                                (!f.c_held || !vantel::reading::reach_held(f, box));
            const char* kind = unheld                                          ? "refused"
                               : f.kind == vantel::reading::LeForm::Row      ? "row"
                               : f.kind == vantel::reading::LeForm::Always ? "always"
                               : f.kind == vantel::reading::LeForm::Never  ? "never"
                                                                           : "refused";
            if (std::string_view(kind) == "refused") {
                // what the box decides of a comparison no form holds, as the lowering and _vantel_le read it
                const std::vector<double> lo(coefs.size(), -bound), hi(coefs.size(), bound);
                const vantel::reading::Decided d = vantel::reading::box_le(
                    negate ? vantel::reading::negated(t) : t, lo.data(), hi.data(), strict);
                if (d != vantel::reading::Decided::Open) {
                    const char* decided = d == vantel::reading::Decided::True ? "always" : "never";
                    return nb::make_tuple(vantel::new_str(decided), nb::bool_(false), nb::list(), nb::float_(0.0),
                                          vantel::new_str(std::string()), nb::float_(0.0), vantel::new_str(std::string()));
                }
            }
            nb::list a;
            for (double v : f.a) a.append(nb::float_(v));
            return nb::make_tuple(vantel::new_str(kind), nb::bool_(f.whole), a, nb::float_(f.c),
                                  vantel::new_str(f.whole ? vantel::rat::text(f.c_exact) : std::string()),
                                  nb::float_(f.margin), vantel::new_str(f.why));
        },
        "coefs"_a, "whole"_a, "c"_a, "strict"_a = false, "negate"_a = false, "bound"_a = 100.0);

    // The exact value a double is read as (its shortest decimal) as (numerator, denominator) texts, or None;
    // general: by printing it, the reference of the shortcut the build takes.
    m.def(
        "_exact_of_double",
        [](double d, bool general) -> nb::object {
            const vantel::rat::Rat r = general ? vantel::rat::of_double_general(d) : vantel::rat::of_double(d);
            if (!r.ok()) return nb::none();
            return nb::make_tuple(vantel::new_str(vantel::rat::text(r.p)), vantel::new_str(vantel::rat::text(r.q)));
        },
        "d"_a, "general"_a = false);

    m.def("status_table", &vantel::fellmark::status_table,
          "The statuses a program reports and their words: 'named' (GRB name to word), 'numbered_prefix' "
          "(of any other status, followed by its number), 'stopped' (number to (word, meaning): stopped before "
          "an optimum), 'other' (number to Gurobi's name), 'error' (the word of any other status), "
          "'solve_starts' (the text the solve's first line starts with).");

    auto cls = nb::class_<Gurobi>(m, "GurobiCodeGenerator", nb::type_slots(vantel::fellmark::gen_slots));
    cls.def(
           "__init__",
           [](nb::pointer_and_handle<Gurobi> self, nb::handle ast, nb::handle data_dict) {
               vantel::check_dict(ast, "ast");
               nb::dict data = vantel::fellmark::data_copy(data_dict);
               // Inline parameters complete the data; the data win.
               nb::object decls = vantel::dict_get(ast, "declarations");
               if (PyList_Check(decls.ptr()))
                   for (nb::handle d : decls) {
                       if (vantel::ast::kind(d) != vantel::ast::Kind::ParameterInline) continue;
                       nb::object name = vantel::dict_get(d, "name");
                       // A name that is no text is refused with the declarations.
                       if (!PyUnicode_Check(name.ptr())) continue;
                       if (!vantel::dict_has(data, name)) data[name] = vantel::dict_get(d, "value");
                   }
               new (self.p) Gurobi(nb::borrow(ast), data);
               // A subclass's own _add_code_line_impl receives every line.
               nb::handle own_type = reinterpret_cast<PyObject*>(Py_TYPE(self.h.ptr()));
               nb::handle base = nb::type<Gurobi>();
               if (!own_type.is(base) &&
                   !nb::getattr(own_type, "_add_code_line_impl").is(nb::getattr(base, "_add_code_line_impl")))
                   self.p->line_hook = nb::getattr(self.h, "_add_code_line_impl");
           },
           "ast"_a.none(), "data_dict"_a.none() = nb::none(),
           "Initialize the code generator with AST and optional data dictionary.")
        .def(
            "generate_code",
            [](Gurobi& g) {
                // A tree or data of another shape than a model's is the model's
                // error, as in the SciPy generator.
                return vantel::with_malformed_as_semantic([&] {
                    // The program walks its loops when it runs: their size is told now.
                    vantel::work::check_model_work(g.ast, g.data);
                    return g.generate();
                });
            },
            "Generate the full GurobiPy Python code as a string.")
        .def_prop_ro("ast", [](Gurobi& g) { return g.ast; })
        .def_prop_ro("data_dict", [](Gurobi& g) { return g.data; })
        .def_prop_ro("gurobi_var_map", [](Gurobi& g) { return g.var_map; })
        .def_prop_ro("dict_params", [](Gurobi& g) { return g.dict_params; })
        .def_prop_ro("tuple_types", [](Gurobi& g) { return g.tuple_types; })
        .def_prop_rw(
            "_active_label_name_expr", [](Gurobi& g) { return g.active_label; },
            [](Gurobi& g, nb::handle value) {
                if (!value.is_none() && !PyUnicode_Check(value.ptr()))
                    throw nb::type_error("_active_label_name_expr must be a str or None");
                g.set_active_label(value);
            },
            nb::arg("value").none())
        .def_prop_rw(
            "_active_iterator_ranges", [](Gurobi& g) { return g.active_ranges; },
            [](Gurobi& g, nb::handle value) { g.active_ranges = vantel::fellmark::checked_dict(value, "value"); },
            nb::arg("value").none())
        .def_prop_rw(
            "_materialized_loop_depth", [](Gurobi& g) { return g.loop_depth; },
            [](Gurobi& g, long depth) {
                if (depth < 0) throw nb::value_error("_materialized_loop_depth must not be negative");
                g.loop_depth = depth;
            })
        .def_prop_ro("_comparison_sum_meta", [](Gurobi& g) { return g.sum_meta; },
                     "The lists of binaries written for sums of comparisons, by id() of their sum node.")
        .def_prop_ro("_comparison_sum_key_map", [](Gurobi& g) { return g.sum_key_map; },
                     "The same records by the structural key of their sum.")
        .def_prop_ro("gurobi_code_lines", [](Gurobi& g) { return g.lines(); },
                     "The program written so far, one line per item: the list the generator writes to and joins.")
        .def_prop_rw(
            "indent_level", [](Gurobi& g) { return g.indent; },
            [](Gurobi& g, long level) {
                if (level < 0) throw nb::value_error("indent_level must not be negative");
                g.indent = level;
            })
        .def_prop_rw(
            "_add_code_line",
            [](nb::pointer_and_handle<Gurobi> self) -> nb::object {
                if (!self.p->line_hook.is_none()) return self.p->line_hook;
                return nb::getattr(self.h, "_add_code_line_impl");
            },
            [](Gurobi& g, nb::handle hook) {
                // None puts the object's own writer back.
                if (!hook.is_none() && !PyCallable_Check(hook.ptr())) throw nb::type_error("_add_code_line must be callable");
                g.line_hook = nb::borrow(hook);
            },
            nb::arg("hook").none(),
            "The writer of every line the generator emits: the class's _add_code_line_impl, or any callable "
            "taking one text assigned to this object.")
        .def(
            "_traverse_expression",
            [](Gurobi& g, nb::handle expr_node, const std::optional<nb::dict>& current_iterators, bool symbolic) {
                Gurobi::DvarMemo memo(g);  // one call: the tree stands still
                return g.expr(expr_node, vantel::fellmark::scope_of(g, current_iterators), symbolic);
            },
            "expr_node"_a.none(), "current_iterators"_a.none(), "symbolic"_a = false)
        .def(
            "_find_declaration_by_name",
            [](Gurobi& g, nb::handle name, nb::handle types) { return g.find_decl_any(name, types); }, "name"_a.none(),
            "types"_a.none() = nb::none(),
            "Find a declaration by name and (optionally) type(s) in the AST declarations.")
        .def(
            "_collect_variable_bounds", [](Gurobi& g, nb::handle constraints) { g.collect_bounds(constraints); },
            "constraints"_a.none(), "Harvest the simple bounds that the constraints state.")
        // Read-only views: a write into one would be lost with a copy, so it
        // fails; assigning a whole dict replaces that side of the harvest.
        .def_prop_rw("_collected_lbs", [](Gurobi& g) { return vantel::fellmark::collected_view(g, false); },
                     [](Gurobi& g, nb::handle value) { vantel::fellmark::set_collected(g, value, false); }, nb::arg("value").none(),
                     "Lower bounds harvested from the constraints, by variable name (read-only view).")
        .def_prop_rw("_collected_ubs", [](Gurobi& g) { return vantel::fellmark::collected_view(g, true); },
                     [](Gurobi& g, nb::handle value) { vantel::fellmark::set_collected(g, value, true); }, nb::arg("value").none(),
                     "Upper bounds harvested from the constraints, by variable name (read-only view).")
        .def(
            "_sum_struct_key",
            [](Gurobi& g, nb::handle node, const std::optional<nb::dict>& current_iterators) {
                Gurobi::DvarMemo memo(g);  // one call: the tree stands still
                return g.sum_struct_key(node, vantel::fellmark::scope_of(g, current_iterators));
            },
            "node"_a.none(), "current_iterators"_a.none() = nb::none());
    vantel::fellmark::bind_handlers(cls);
    vantel::fellmark::bind_declarations(cls);
    vantel::fellmark::bind_expressions(cls);
    vantel::fellmark::bind_constraints(cls);
    vantel::fellmark::bind_logic(cls);
    vantel::name_properties(cls);
}
