// The logical lowering as methods: the loop variables a comparison's binary
// is keyed by, the accessors of comparison sums, and conditions and
// comparisons made into binaries.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "fellmark/binders.hpp"
#include "support/pytext.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::fellmark {

namespace {

using Iterators = std::optional<nb::dict>;

// The loop variables of a scope key: a list or tuple of names.
std::vector<std::string> scope_vars_of(const nb::dict& meta) {
    nb::object vars = dict_get(meta, "scope_vars");
    std::vector<std::string> out;
    // A missing, None or empty entry gives an empty vector, which the accessors below read as "not
    // keyed by loop variables".
    if (vars.is_none() || !truthy(vars)) return out;
    for (nb::handle v : vars) out.push_back(str_of(v));
    return out;
}

// "(i,)", "(i, j)", "()": each loop variable as the caller's loop variables write it.
std::string scope_key_text(const std::vector<std::string>& vars, const Iterators& current_iterators) {
    std::vector<std::string> parts;
    for (auto& v : vars) {
        // A variable that the caller's dict lacks or maps to None keeps its own name. With the
        // variables i and j and the dict {"i": "k"}, the parts are k and j.
        nb::object t = current_iterators ? dict_get(*current_iterators, new_str(v)) : nb::object();
        parts.push_back(t.is_valid() && !t.is_none() ? str_of(t) : v);
    }
    // Python reads "(i)" as plain i, so the comma is needed to make a tuple of one. Without it the
    // text would look up i where the key is (i,).
    if (parts.size() == 1) return "(" + parts[0] + ",)";
    std::string out = "(";
    // The comma goes before each part but the first; with no parts the result is "()".
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out + ")";
}

// Raises KeyError for a missing entry, as meta[key] does in Python. Used for entries an accessor
// cannot do without, while dict_get serves the optional ones. The returned object holds its own
// reference, so it outlives a change to the dict.
nb::object required(const nb::dict& meta, const char* key) {
    PyObject* v = dict_item(meta, key);
    if (!v) {
        PyErr_SetObject(PyExc_KeyError, new_str(key).ptr());
        throw nb::python_error();
    }
    return nb::borrow(v);
}

// Binds the methods that pick the active loops around an expression and those that write
// subscripts from them. The subscripts all come from scope_key_text, so one set of loop variables
// is spelled the same way in each accessor.
void bind_scope_keys(GurobiClass& cls) {
    cls.def(
           "_active_scope_iterators",
           [](Gurobi& g, const nb::dict& current_iterators, nb::handle local_loop_vars) {
               // Two parallel lists, in the order of active_ranges. With i, j and t active, i and
               // j in current_iterators and j local, only i and its domain are returned.
               nb::list vars = new_list(), ranges = new_list();
               // A snapshot: the membership tests below may run Python code.
               nb::list items = nb::borrow<nb::list>(owned(PyDict_Items(g.active_ranges.ptr())));
               for (nb::handle item : items) {
                   // Both handles are borrowed from the tuple, which the snapshot list keeps alive
                   // even if active_ranges changes during the loop.
                   nb::handle var = PyTuple_GET_ITEM(item.ptr(), 0), domain = PyTuple_GET_ITEM(item.ptr(), 1);
                   int local = PySequence_Contains(local_loop_vars.ptr(), var.ptr());
                   if (local < 0) throw nb::python_error();
                   if (local) continue;
                   // On a dict this tests the keys, so a variable counts as bound here whatever
                   // text it is mapped to.
                   int bound_here = PySequence_Contains(current_iterators.ptr(), var.ptr());
                   if (bound_here < 0) throw nb::python_error();
                   if (!bound_here) continue;
                   vars.append(var);
                   ranges.append(domain);
               }
               return nb::make_tuple(vars, ranges);
           },
           // Any container answers `in`: the loop variables are a tuple, a list or a set.
           "current_iterators"_a, "local_loop_vars"_a.none() = nb::borrow<nb::tuple>(owned(PyTuple_New(0))))
        .def(
            "_format_scope_key_expr",
            [](Gurobi&, const nb::sequence& scope_vars, const Iterators& current_iterators) {
                // The names are turned into text first, so this method and the accessors give
                // scope_key_text the same kind of input.
                std::vector<std::string> vars;
                for (nb::handle v : scope_vars) vars.push_back(str_of(v));
                return scope_key_text(vars, current_iterators);
            },
            "scope_vars"_a, "current_iterators"_a.none())
        .def(
            "_comparison_sum_accessors",
            [](Gurobi&, const nb::dict& meta, const Iterators& current_iterators) {
                std::vector<std::string> scope = scope_vars_of(meta);
                if (scope.empty()) {
                    nb::object list = required(meta, "list_name");
                    // Without loop variables there is one list, so the stored name is returned as
                    // it is, with the length under "len_var". The keyed case below reads
                    // "len_name" instead.
                    return nb::make_tuple(list, dict_get(meta, "len_var"));
                }
                std::string key = scope_key_text(scope, current_iterators);
                // With the list name L and the single loop variable i this gives "L[(i,)]".
                std::string list = str_of(required(meta, "list_name")) + "[" + key + "]";
                nb::object len = dict_get(meta, "len_name");
                // The length is optional: a missing or empty name gives None, so the caller does
                // not get a subscript with nothing before it.
                nb::object count = truthy(len) ? nb::object(new_str(str_of(len) + "[" + key + "]")) : nb::object(nb::none());
                return nb::make_tuple(new_str(list), count);
            },
            "meta"_a, "current_iterators"_a.none())
        .def(
            "_comparison_expr_accessor",
            [](Gurobi&, const nb::dict& meta, const Iterators& current_iterators) -> nb::object {
                std::vector<std::string> scope = scope_vars_of(meta);
                // An unkeyed comparison is reached by its bare name; a keyed one gets the same
                // subscript as the lists above.
                if (scope.empty()) return required(meta, "name");
                std::string key = scope_key_text(scope, current_iterators);
                return new_str(str_of(required(meta, "name")) + "[" + key + "]");
            },
            "meta"_a, "current_iterators"_a.none());
}

// Binds the methods that turn conditions into binaries. Some write lines into the program and hand
// back text that stands for the result, so calling one twice can add its lines twice.
void bind_binaries(GurobiClass& cls) {
    cls.def(
           "_is_boolean_expr_node", [](Gurobi&, nb::handle node) { return Gurobi::is_formula(node); }, "node"_a.none())
        .def(
            "_new_boolean_aux",
            [](Gurobi& g, const std::string& prefix, const std::string& constr_name_prefix) {
                (void)constr_name_prefix;  // the binary's name is unique without it
                // The prefix goes into a name that the next lines write as an assignment's target,
                // so text that is no identifier would break the program.
                if (!is_plain_identifier(prefix)) refuse("The kind of an auxiliary binary must be a word, got " + str_repr(prefix));
                std::string base = g.aux_base(prefix.c_str());
                // The empty Scope makes this a single binary with no loop variables in its name.
                // The line is written before the name is returned, so the caller can use the name
                // in what it writes next.
                g.line(base + " = _vantel_binary(" + g.aux_name_of(base, Scope()) + ")");
                return base;
            },
            "prefix"_a, "constr_name_prefix"_a)
        .def(
            "_boolean_expr_to_binary_expr",
            [](Gurobi& g, nb::handle node, const Iterators& current_iterators, const std::string& constr_name_prefix) {
                Gurobi::DvarMemo memo(g);  // one call: the tree stands still
                (void)constr_name_prefix;  // the binaries are named by their kind and number
                // Returns the text for the node's truth.
                return g.truth(node, scope_of(g, current_iterators));
            },
            "node"_a.none(), "current_iterators"_a.none(), "constr_name_prefix"_a)
        .def(
            "_reify_scoped_comparison",
            [](Gurobi& g, nb::handle comp_node, const Iterators& current_iterators) {
                Gurobi::DvarMemo memo(g);  // one call: the tree stands still
                Scope scope = scope_of(g, current_iterators);
                // Parentheses are taken off first, so that (x <= 3) is still seen as a comparison.
                nb::object n = unwrap_parens(comp_node);
                // The flag true lets '!=' count as a comparison too, unlike in _struct_key. A node
                // that is no comparison comes back as its ordinary expression text.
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
                // The interval of left minus right: sides in [0, 10] and [2, 5] give [-5, 8]. Both
                // sides are read with an empty Scope, since this method gets no loop variables. An
                // operator that is no comparison gets the whole interval, and the sides are not
                // examined.
                Interval diff = ast::is_comparison(o) ? g.interval(left_node, Scope()) - g.interval(right_node, Scope())
                                                      : Interval::whole();
                // The operator goes on as the object the caller gave, not as o, which only served
                // to choose the interval. The last argument is a quoted name made from the
                // binary's: for b it is the literal 'b_truth'.
                return g.reify_lines(str_of(left_expr), op, str_of(right_expr), diff, aux_sym,
                                     str_repr(aux_sym + "_truth"));
            },
            "left_node"_a.none(), "right_node"_a.none(), "left_expr"_a.none(), "right_expr"_a.none(), "op"_a.none(),
            "aux_sym"_a);
}

}  // namespace

// Both groups of methods go onto the same class, and neither needs the other to be bound first.
void bind_logic(GurobiClass& cls) {
    bind_scope_keys(cls);
    bind_binaries(cls);
}

}  // namespace vantel::fellmark
