// The Python face of name resolution: declarations, column names of
// references, the lookup chain, loop domains, range bounds and the error
// builders.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/bindings/binders.hpp"
#include "support/rangebound.hpp"
#include "support/tuples.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::tarnwick {

// Gives a lookup result its Python form, the triple (is_var, value, symbolic). The lookup entries
// below share it, so changing its order or length changes what their Python callers unpack.
nb::object lookup_py(const Lookup& r) { return nb::make_tuple(nb::bool_(r.is_var), r.value, nb::bool_(r.symbolic)); }

// None becomes a fresh empty dict, so no state carries over between calls. A given environment is
// passed on as the same object, not a copy.
nb::object env_or_empty(nb::handle env) { return env.is_none() ? nb::object(new_dict()) : nb::borrow(env); }

namespace {

// Makes one piece of a column name from an index value. Tuples are flattened with "_" at any
// depth, so ("a", (1, 2)) gives "a_1_2".
std::string format_part(nb::handle v) {
    if (PyTuple_Check(v.ptr())) {
        std::string out;
        bool first = true;
        for (nb::handle c : v) {
            out += (first ? "" : "_") + format_part(c);
            first = false;
        }
        return out;
    }
    if (PyFloat_Check(v.ptr())) {
        // A float that normalize_index turns into an int is written as that int, so both spellings
        // of the number lead to the same column name. Other floats keep their own text.
        nb::object n = normalize_index(v);
        if (PyLong_Check(n.ptr())) return py_str(n);
        return py_str(v);
    }
    if (PyLong_Check(v.ptr())) return py_str(v);
    // In text, spaces become "_" and quotes are dropped: "New York's" gives "New_Yorks".
    std::string s = py_str(v), out;
    for (char c : s) {
        if (c == ' ') out.push_back('_');
        else if (c == '\'' || c == '"') continue;
        else out.push_back(c);
    }
    return out;
}

void bind_declarations(GeneratorClass& cls) {
    cls
        // ---- declarations
        .def("_find_decl",
             [](Generator& g, nb::handle name, nb::handle decl_type) -> nb::object {
                 nb::object ast = g.ast();
                 // A missing declarations key is raised as a KeyError on purpose, so an incomplete
                 // AST is not mistaken for a name that was not found.
                 if (!dict_has(ast, kstr("declarations"))) {
                     PyErr_SetObject(PyExc_KeyError, kstr("declarations").ptr());
                     throw nb::python_error();
                 }
                 // Without a type, a declaration of any kind may answer.
                 if (decl_type.is_none()) return g.find_decl(name);
                 if (PyUnicode_Check(name.ptr())) {
                     // With a type, the first match in the order of find_decls is returned, or
                     // None when the list is empty.
                     nb::list all = g.find_decls(name, decl_type);
                     return nb::len(all) ? nb::object(all[0]) : nb::none();
                 }
                 // A name that is not text takes this path, and it gives None when the wanted type
                 // is not text either.
                 return PyUnicode_Check(decl_type.ptr()) ? first_declaration(ast, name, std::string(str_view(decl_type)).c_str())
                                                         : nb::none();
             },
             "name"_a.none(), "decl_type"_a.none() = nb::none())
        .def("_find_decls",
             [](Generator& g, nb::handle name, nb::handle decl_type) {
                 // Stricter than _find_decl, which also takes names that are not text.
                 vantel::check_str(name, "name");
                 vantel::check_str(decl_type, "decl_type", true);
                 return g.find_decls(name, decl_type);
             },
             "name"_a.none(), "decl_type"_a.none() = nb::none())
        .def("_is_tuple_indexed", [](Generator& g, nb::handle decl) { return !decl.is_none() && g.is_tuple_indexed(decl); },
             "decl"_a.none())
        .def("_is_number_literal_index",
             [](nb::handle, nb::handle dim) {
                 return ast::kind(dim) == ast::Kind::NumberLiteralIndex;
             },
             "dim"_a.none())
        .def("_is_field_access_index",
             [](nb::handle, nb::handle dim) {
                 return ast::kind(dim) == ast::Kind::FieldAccessIndex;
             },
             "dim"_a.none());
}

void bind_naming(GeneratorClass& cls) {
    cls
        // ---- naming
        .def("_multi_indexed_var_name",
             [](Generator& g, nb::handle expr, nb::handle env, nb::handle fn) {
                 return g.multi_indexed_var_name(expr, env, fn);
             },
             "expr"_a.none(), "env"_a.none(), "eval_index_expr"_a.none() = nb::none())
        .def("_format_varname",
             [](nb::handle, nb::handle base, nb::handle indices, nb::handle tuple_indexed) {
                 // A tuple-indexed name uses only the first index, in its repr: base x with [("a",
                 // 1)] gives x[('a', 1)]. _resolve_tuple_index_varname rebuilds this same spelling
                 // to find the column, so the two must change together.
                 if (truthy(tuple_indexed))
                     return py_str(base) + "[" + py_repr(nb::borrow(indices)[nb::int_(0)]) + "]";
                 vantel::check_str(base, "base");
                 // Plain indices are joined with "_", so x with [1, ("a", "b")] gives x_1_a_b. An
                 // empty index list still leaves the trailing "_".
                 std::string out = std::string(str_view(base)) + "_";
                 bool first = true;
                 for (nb::handle v : indices) {
                     out += (first ? "" : "_") + format_part(v);
                     first = false;
                 }
                 return out;
             },
             "base"_a.none(), "indices"_a.none(), "is_tuple_indexed"_a.none())
        .def("_normalize_index_for_varname", [](nb::handle, nb::handle idx) { return nb::borrow(idx); }, "idx"_a.none())
        .def_static("normalize_index", [](nb::handle idx) { return normalize_index(idx); }, "idx"_a.none())
        .def("_resolve_tuple_field",
             [](Generator& g, nb::handle t, nb::handle f, nb::handle v) { return g.resolve_tuple_field(t, f, v); },
             "tuple_type"_a.none(), "field"_a.none(), "tuple_val"_a.none());
    // Called by name by the rows of tuple-indexed references, on either face.
    def_lowering_method(
        cls, "_resolve_tuple_index_varname",
        +[](Generator& g, nb::handle vname) -> nb::object {
            // Finds the column of a tuple-indexed name whose key may be spaced or quoted
            // differently from the stored one. The key is parsed and written again by repr, so
            // x[("a",1)] is looked up as x[('a', 1)].
            vantel::check_str(vname, "vname");
            std::string s(str_view(vname));
            size_t b = s.find('[');
            // Finding a bracket proves the name is not empty, which makes reading s[0] valid. A
            // name that starts with a single quote is not split.
            if (b != std::string::npos && s[0] != '\'') {
                std::string key = s.substr(b + 1);
                while (!key.empty() && key.back() == ']') key.pop_back();
                // Only a key in parentheses is parsed, so x[3] goes straight to the error at the
                // end.
                if (key.size() >= 2 && key.front() == '(' && key.back() == ')') {
                    // Imported once, and the reference is given up on purpose, so no destructor
                    // tries to drop it after the interpreter has shut down.
                    static PyObject* literal_eval = nb::object(nb::module_::import_("ast").attr("literal_eval")).release().ptr();
                    PyObject* lit = PyObject_CallOneArg(literal_eval, new_str(key).ptr());
                    if (!lit) {
                        // A key that does not parse as a literal gives None, not the semantic
                        // error. Exceptions outside Exception, such as KeyboardInterrupt, are
                        // passed on.
                        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
                        clear_error();
                        return nb::none();
                    }
                    nb::object parsed = nb::steal(lit);
                    nb::str canon = new_str((s.substr(0, b) + "[" + py_repr(parsed) + "]"));
                    // An unknown name falls through to the error below, so None from this method
                    // means an unreadable key and not a missing column.
                    nb::object idx = dict_get(g.attr("var_indices"), canon);
                    if (!idx.is_none()) return nb::int_(idx);
                }
            }
            raise_semantic("Variable '" + s + "' not found in environment.");
        },
        "vname"_a.none());
}

// The index values of one index node, as the column naming reads them.
void bind_index_values(GeneratorClass& cls) {
    cls
        .def("_extract_normal_index",
             [](Generator& g, nb::dict dim, nb::dict env) -> nb::object {
                 // eval_py returns a pair, and item 1 is its value.
                 nb::object v = g.evaluator().eval_py(dim, env).attr("__getitem__")(1);
                 // A text result is tried as a name once, in the environment first and then in the
                 // data: "n" with {"n": 4} gives 4. What is found is not looked up again, and a
                 // text known to neither is the index itself.
                 if (PyUnicode_Check(v.ptr())) {
                     if (dict_has(env, v)) return dict_get(env, v);
                     if (dict_has(g.data(), v)) return dict_get(g.data(), v);
                 }
                 return v;
             },
             "dim"_a, "env"_a)
        .def("_extract_tuple_index",
             [](Generator& g, nb::dict dim, nb::dict env) -> nb::object {
                 // A node without elements is evaluated as a whole, and the value is returned
                 // without being made into a tuple.
                 if (!dict_has(dim, kstr("elements"))) return g.evaluator().eval_py(dim, env).attr("__getitem__")(1);
                 nb::list out = new_list();
                 for (nb::handle e : dict_get(dim, "elements")) {
                     // Bare text is taken literally and never looked up, unlike an element that is
                     // a dict with a name.
                     if (PyUnicode_Check(e.ptr())) {
                         out.append(e);
                     } else if (PyDict_Check(e.ptr()) && dict_has(e, kstr("name"))) {
                         nb::object n = dict_get(e, "name");
                         // A name not bound in the environment stands for itself. With {"i": 3},
                         // the elements "a" and {"name": "i"} give ("a", 3).
                         out.append(dict_has(env, n) ? dict_get(env, n) : n);
                     } else {
                         out.append(g.evaluator().eval_py(e, env).attr("__getitem__")(1));
                     }
                 }
                 // The list becomes a tuple so the result can serve as a dict key, as long as its
                 // items are hashable.
                 return nb::tuple(out);
             },
             "dim"_a, "env"_a)
        .def("_extract_field_access_index",
             [](Generator& g, nb::dict dim, nb::dict env) -> nb::object {
                 nb::object base = dim["base"];
                 nb::object field = dim["field"];
                 nb::object bt = base["type"];
                 nb::object v;
                 // A plain name is read from the environment without calling the evaluator. If it
                 // is not bound, the name's text becomes the value and the method ends in None.
                 if (new_str("name").equal(bt)) {
                     nb::object n = base["value"];
                     v = dict_has(env, n) ? dict_get(env, n) : n;
                 } else {
                     v = g.evaluator().eval_py(base, env).attr("__getitem__")(1);
                 }
                 // A sequence has no field names, so the field's position comes from the tuple
                 // type named by the base's sem_type. With fields from and to, field "to" of ("a",
                 // "b") gives "b".
                 if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
                     nb::object types = g.attr_or_none("tuple_types");
                     nb::object sem = dict_get(base, "sem_type");
                     if (types.is_valid() && dict_has(types, sem)) {
                         Py_ssize_t pos = 0;
                         for (nb::handle f : dict_get(types, sem)) {
                             if (nb::borrow(f["name"]).equal(field)) return v[nb::int_(pos)];
                             ++pos;
                         }
                     }
                     // When the type is not registered or has no such field, the first item is
                     // returned, or None for an empty sequence.
                     return PyObject_Length(v.ptr()) > 0 ? nb::object(v[nb::int_(0)]) : nb::none();
                 }
                 // A dict value is read by the field name directly, and its tuple type plays no
                 // part.
                 if (PyDict_Check(v.ptr())) return dict_get(v, field);
                 return nb::none();
             },
             "dim"_a, "env"_a);
}

void bind_lookups(GeneratorClass& cls) {
    cls
        // ---- errors
        .def("_not_found_error", [](nb::handle, nb::handle w, nb::handle n) { return Generator::not_found_error(w, n); },
             "what"_a.none(), "name"_a.none())
        .def("_unsupported_type_error",
             [](nb::handle, nb::handle c, nb::handle t) { return Generator::unsupported_type_error(c, t); },
             "context"_a.none(), "typ"_a.none())
        .def("_unsupported_operator_error",
             [](nb::handle, nb::handle c, nb::handle o) { return Generator::unsupported_operator_error(c, o); },
             "context"_a.none(), "op"_a.none())
        // ---- name resolution
        .def("_lookup_var_or_param",
             [](Generator& g, nb::handle name, nb::handle indices, nb::handle env, nb::handle zero) -> nb::object {
                 vantel::check_str(name, "name");
                 vantel::check_list(indices, "indices", true);
                 vantel::check_dict(env, "env", true);
                 // The flag is reduced to a plain bool once, so a replacement and the built-in
                 // chain get the same reading of it.
                 bool z = truthy(zero);
                 // A replacement's answer is handed on as it comes (None included).
                 if (nb::object over = g.replaced_resolver(); over.is_valid()) {
                     nb::object r = over(name, indices, env, nb::bool_(z));
                     // A replacement may be arbitrary Python code, so its answer is limited to a
                     // tuple or None before it reaches callers that unpack it.
                     if (!r.is_none() && !PyTuple_Check(r.ptr())) throw nb::type_error("_resolve_param_value must return a tuple");
                     return r;
                 }
                 return lookup_py(g.chain(name, indices, env_or_empty(env), z));
             },
             "name"_a.none(), "indices"_a.none() = nb::none(), "env"_a.none() = nb::none(),
             "default_zero_if_missing"_a.none() = false)
        .def("_resolve_param_value",
             [](Generator& g, nb::handle name, nb::handle indices, nb::handle env, nb::handle zero) {
                 vantel::check_str(name, "name");
                 vantel::check_list(indices, "indices", true);
                 vantel::check_dict(env, "env", true);
                 // Goes straight to the chain without asking for a replacement, unlike
                 // _lookup_var_or_param. A replacement can therefore call this one for the default
                 // answer without being called again itself.
                 return lookup_py(g.chain(name, indices, env_or_empty(env), truthy(zero)));
             },
             "name"_a.none(), "indices"_a.none() = nb::none(), "env"_a.none() = nb::none(),
             "default_zero_if_missing"_a.none() = false)
        .def("_missing_reads_as_zero",
             [](Generator& g, nb::callable fn) {
                 // The scope object ends when fn returns or raises, so the zero reading does not
                 // leak into later lookups.
                 Generator::ZeroScope scope(g);
                 return fn();
             },
             "fn"_a, "Call fn() with every lookup treating a missing entry of a declared parameter as 0.")
        .def("_resolve_variable",
             [](Generator& g, nb::handle name, nb::handle indices) -> nb::object {
                 vantel::check_str(name, "name");
                 vantel::check_list(indices, "indices", true);
                 auto r = g.resolve_variable(name, indices, true);
                 // None means the name did not resolve as a variable, which lets a caller go on to
                 // try a parameter.
                 return r ? lookup_py(*r) : nb::none();
             },
             "name"_a.none(), "indices"_a.none())
        .def("_resolve_parameter",
             [](Generator& g, nb::handle name, nb::handle indices, nb::handle env, nb::handle zero) {
                 vantel::check_str(name, "name");
                 vantel::check_list(indices, "indices", true);
                 // The environment is required here: None is refused, not replaced by an empty
                 // dict as in _resolve_param_value.
                 vantel::check_dict(env, "env");
                 return lookup_py(g.resolve_parameter(name, indices, env, truthy(zero)));
             },
             "name"_a.none(), "indices"_a.none(), "env"_a.none(), "default_zero_if_missing"_a.none() = false)
        .def("_resolve_ast_parameter",
             [](Generator& g, nb::handle name, nb::handle indices) {
                 vantel::check_str(name, "name");
                 vantel::check_list(indices, "indices", true);
                 return lookup_py(g.resolve_ast_parameter(name, indices));
             },
             "name"_a.none(), "indices"_a.none())
        .def("_eval_index",
             [](Generator& g, nb::handle idx, nb::handle env) {
                 vantel::check_dict(env, "env");
                 return g.eval_index(idx, env);
             },
             "idx"_a.none(), "env"_a.none())
        .def("_unroll_iterators",
             [](Generator& g, nb::handle its, nb::handle env) {
                 vantel::check_list(its, "iterators");
                 vantel::check_dict(env, "env", true);
                 // Without an environment the iterators are unrolled from an empty one.
                 return g.unroll_iterators(its, env_or_empty(env));
             },
             "iterators"_a.none(), "env"_a.none() = nb::none())
        .def("_iterate_iterators_dynamic",
             [](Generator& g, nb::handle its, nb::handle env) {
                 vantel::check_list(its, "iterators");
                 vantel::check_dict(env, "outer_env");
                 nb::list out = new_list();
                 // The combinations are gathered into a list of (environment, values) pairs before
                 // returning, so the loops have run in full by the time Python sees the first
                 // pair.
                 g.iterate(its, env, [&](nb::handle e2, nb::handle vals) { out.append(nb::make_tuple(e2, vals)); });
                 return out;
             },
             "iterators"_a.none(), "outer_env"_a.none())
        // The static bound: "/" is refused (the build's bounds take it as floor division).
        .def("_eval_bound",
             [](Generator& g, nb::handle expr) {
                 // No environment is passed into this scope, so the bound is worked out from the
                 // AST, the data and the declarations. A bound that depends on a loop variable
                 // belongs to _eval_bound_dynamic, which takes the environment.
                 BoundScope scope{g.ast(), g.data(), nb::handle(), false, g.decl_finder()};
                 return eval_range_bound(expr, scope);
             },
             "expr"_a.none())
        .def("_eval_bound_dynamic",
             [](Generator& g, nb::handle expr, nb::handle env) {
                 vantel::check_dict(expr, "expr");
                 vantel::check_dict(env, "env");
                 return nb::int_(g.eval_bound(expr, env));
             },
             "expr"_a.none(), "env"_a.none());
}

}  // namespace

void bind_resolution(GeneratorClass& cls) {
    bind_declarations(cls);
    bind_naming(cls);
    bind_index_values(cls);
    bind_lookups(cls);
}

}  // namespace vantel::tarnwick
