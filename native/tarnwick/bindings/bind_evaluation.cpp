// The Python face of the evaluator: ExpressionEvaluator's own methods and
// handlers, and the generator's bridge to it (_eval_expr, sum terms).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/bindings/binders.hpp"
#include "support/walk.hpp"
#include "tarnwick/program/build.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::tarnwick {

namespace {

// The tuple type of a loop variable bound by a sum over a named set of tuples,
// searched depth first in the objective, then the constraints.
nb::object search_tuple_type(Generator& g, nb::handle root, nb::handle var) {
    // The walk's callback writes its answer here and returns true to stop. None is left when no
    // sum binds the variable to a range with a usable tuple type.
    nb::object found = nb::none();
    vantel::walk_nodes<true>(root, [&](nb::handle node) {
        if (ast::kind(node) != ast::Kind::Sum) return false;
        nb::object its = dict_get(node, "iterators");
        if (!PyList_Check(its.ptr())) return false;
        for (nb::handle it : its) {
            // A sum can have several iterators, and only one whose name equals the wanted variable
            // counts.
            if (!nb::borrow(it["iterator"]).equal(var)) continue;
            nb::object r = it["range"];
            // The type is read by subscript ahead of the kind test, so a matching iterator whose
            // range has no type raises instead of being skipped.
            nb::object rt = r["type"];
            if (ast::kind(r) != ast::Kind::NamedRange) continue;
            nb::object set_name = dict_get(r, "name");
            // The declaration has the first word on the tuple type. The data is asked only when
            // there is no such declaration, not when a declaration merely lacks its tuple_type.
            nb::object decl = g.find_decl(set_name, "set_of_tuples");
            nb::object t;
            if (!decl.is_none()) {
                t = dict_get(decl, "tuple_type");
            } else {
                nb::object entry = dict_get(g.data(), set_name);
                // Data that is not a dict, or has no tuple_type, leaves t unset, which is why the
                // test below asks is_valid before truthy.
                if (PyDict_Check(entry.ptr()) && dict_has(entry, kstr("tuple_type"))) t = dict_get(entry, "tuple_type");
            }
            if (t.is_valid() && truthy(t)) {
                // The first usable type in walk order wins, and an iterator without one lets the
                // search go on to later iterators and sums.
                found = t;
                return true;
            }
        }
        return false;
    });
    return found;
}

nb::object find_tuple_type_for_iterator(Generator& g, nb::handle var) {
    // A generator without an AST dict gives None, so the caller falls back to its other ways of
    // finding the field.
    nb::object ast = g.attr_or_none("ast");
    if (!ast.is_valid() || !PyDict_Check(ast.ptr())) return nb::none();
    // The objective comes first: if it and a constraint both use the variable name a, over sets of
    // different tuple types, the type from the objective is returned.
    for (const char* key : {"objective", "constraints"}) {
        if (!dict_has(ast, kstr(key))) continue;
        nb::object r = search_tuple_type(g, dict_get(ast, key), var);
        if (truthy(r)) {
            // The name goes on to be a key into tuple_types and part of error texts, so anything
            // but text is refused here.
            if (!PyUnicode_Check(r.ptr())) throw nb::type_error("tuple type name must be a str");
            return r;
        }
    }
    return nb::none();
}

// A field of a tuple value by its position in the tuple type of the loop
// variable (else the one type of its length that has it).
nb::object field_by_index(Evaluator& ev, nb::handle base, nb::handle field, nb::handle tuple_val) {
    vantel::check_dict(base, "base");
    vantel::check_str(field, "field");
    // The size macro used further down does no type check of its own and relies on this one.
    vantel::check_exact_type(tuple_val, &PyTuple_Type, "tuple_val");
    // Holds the generator for the whole call. The comparisons below can run Python code that drops
    // other references to it, and g is only a plain reference to the C++ object.
    nb::object keep = ev.live_parent();
    Generator& g = *ev.gen();
    nb::object bname = base["value"];
    nb::object tname = find_tuple_type_for_iterator(g, bname);
    nb::object types = g.attr_or_none("tuple_types");
    // Gives the position of the first field with the wanted name, or nothing. Zero is a valid
    // position, so callers test the optional and not the number.
    auto field_at = [&](nb::handle fields) -> std::optional<Py_ssize_t> {
        Py_ssize_t pos = 0;
        for (nb::handle f : fields) {
            if (nb::borrow(f["name"]).equal(field)) return pos;
            ++pos;
        }
        return std::nullopt;
    };
    // Once the variable's tuple type is known and registered, it alone decides. With fields from
    // and to, value ("a", "b") and field "to", the result is ({}, "b"); a field the type lacks
    // raises instead of trying types of the same length.
    if (truthy(tname) && types.is_valid() && dict_has(types, tname)) {
        // The answer is a (dict, value) pair with an empty dict, the shape _extract_index_value
        // unwraps. A tuple shorter than its type raises an index error at the subscript.
        if (auto p = field_at(dict_get(types, tname))) return nb::make_tuple(new_dict(), nb::borrow(tuple_val)[nb::int_(*p)]);
        Generator::raise_error(Generator::not_found_error(
            new_str("tuple field"),
            new_str((py_str(field) + " in tuple type " + py_str(tname) + " for value " + py_str(bname)))));
    }
    // With no type found through the sums, the length of the value narrows the choice.
    if (types.is_valid() && PyDict_Check(types.ptr())) {
        // A snapshot of the types, held: a field's name compares by Python code.
        nb::object values = owned(PyDict_Values(types.ptr()));
        for (nb::handle fields : values) {
            Py_ssize_t len = PyObject_Length(fields.ptr());
            // A negative length means a Python error is already pending, so it is passed on.
            if (len < 0) throw nb::python_error();
            // For types A(x, y) and B(x, y, z), a value of three items is matched against B only,
            // and field y gives its second item. If several types of that length have the field,
            // the first in dict order is used.
            if (len != PyTuple_GET_SIZE(tuple_val.ptr())) continue;
            if (auto p = field_at(fields)) return nb::make_tuple(new_dict(), nb::borrow(tuple_val)[nb::int_(*p)]);
        }
        // Reached when no type has both the length and the field, which includes an empty
        // tuple_types.
        Generator::raise_error(Generator::not_found_error(
            new_str("tuple field"),
            new_str((py_str(field) + " in tuple types for value " + py_str(bname)))));
    }
    // Without a tuple_types dict there is nothing to search, so the value is a text instead: base
    // t and field "to" give "t[to]".
    return nb::make_tuple(new_dict(), new_str((py_str(bname) + "[" + py_str(field) + "]")));
}

void bind_evaluator_core(nb::class_<Evaluator>& cls) {
    cls.def_static(
           "_extract_index_value",
           [](nb::handle idx) -> nb::object {
               // Only a two-item tuple that starts with a dict is taken for an evaluation result.
               // ({}, 3) gives 3, while ("a", "b") is an index in its own right and comes back
               // whole.
               if (PyTuple_Check(idx.ptr()) && PyTuple_GET_SIZE(idx.ptr()) == 2 && PyDict_Check(PyTuple_GET_ITEM(idx.ptr(), 0)))
                   return nb::borrow(PyTuple_GET_ITEM(idx.ptr(), 1));
               return nb::borrow(idx);
           },
           "idx"_a.none())
        .def(
            "__init__",
            [](nb::pointer_and_handle<Evaluator> self, nb::handle parent) {
                // The generator is looked up before anything is constructed, so a wrong parent
                // leaves no half-made evaluator.
                Generator* gen = generator_of(parent);
                if (!gen)
                    throw nb::type_error("ExpressionEvaluator(parent): parent must be a constructed SciPyCSCCodeGenerator or "
                                         "ProblemRecordBuilder");
                // A weak reference: a call after the generator is gone is refused
                // instead of reading freed memory, whatever happens to __dict__.
                nb::object weak = owned(PyWeakref_NewRef(parent.ptr(), nullptr));
                // nanobind hands over raw storage, so the object must be constructed in place
                // before any member is set.
                new (self.p) Evaluator(gen, parent.ptr(), weak);
                // This is a borrowed pointer to the evaluator's own Python object; owning it would
                // make the evaluator keep itself alive.
                self.p->self_py = self.h.ptr();
                // Held in __dict__ so the collector sees the generator <-> evaluator
                // cycle; the read-only property below keeps it from being replaced.
                nb::object d = owned(PyObject_GenericGetDict(self.h.ptr(), nullptr));
                if (!d.is_valid() || PyDict_SetItemString(d.ptr(), "parent", parent.ptr()) < 0) throw nb::python_error();
            },
            "parent"_a.none())
        .def_prop_ro("parent", [](Evaluator& ev) { return ev.live_parent(); })
        .def(
            "eval", [](Evaluator& ev, nb::handle expr, nb::handle env) { return ev.eval_py(expr, env); }, "expr"_a.none(),
            "env"_a.none() = nb::none(),
            "Evaluate an expression AST node with optional environment. Accepts float, str, or tuple results for "
            "handler compatibility.")
        .def("_get_handler",
             [](nb::handle self, nb::handle t) {
                 vantel::check_str(t, "t");
                 // The lookup goes through the Python object, so a subclass that defines its own
                 // _eval_ method is found first. For "binop" the name asked for is "_eval_binop".
                 return nb::getattr(self, ("_eval_" + std::string(str_view(t))).c_str(), nb::none());
             },
             "t"_a.none(), "Return the handler method for a given expression type, or None if not found.")
        .def("_rewrite_implies",
             [](nb::handle, nb::handle expr) {
                 // For a => b the result is an "or" node with not a on the left and b on the
                 // right. The dicts are new but the operands are shared with the input node, which
                 // is itself unchanged.
                 vantel::check_dict(expr, "expr");
                 nb::dict neg = new_dict();
                 neg["type"] = "not";
                 neg["value"] = expr["left"];
                 nb::dict out = new_dict();
                 out["type"] = "or";
                 out["left"] = neg;
                 out["right"] = expr["right"];
                 return out;
             },
             "expr"_a.none(), "Rewrite an 'implies' node as (not left) or right.")
        .def("_eval_index_expr",
             [](Evaluator& ev, nb::handle dim, nb::handle env) {
                 // The generator is held until the result has been turned into Python objects, and
                 // a call after it is gone is refused here.
                 nb::object keep = ev.live_parent();
                 return ev.pair_to_py(ev.index_expr(dim, env, false));
             },
             "dim_expr"_a.none(), "env"_a.none())
        .def("_handle_tuple_indexed",
             [](Evaluator& ev, nb::handle expr, nb::handle indices) {
                 nb::object keep = ev.live_parent();
                 return ev.pair_to_py(ev.tuple_indexed(expr, indices));
             },
             "expr"_a.none(), "indices"_a.none())
        .def("_handle_literal_fallback",
             [](nb::handle, nb::handle t, nb::handle expr, nb::handle env) -> nb::object {
                 vantel::check_str(t, "t");
                 vantel::check_dict(expr, "expr");
                 vantel::check_dict(env, "env");
                 std::string k(str_view(t));
                 // The argument t chooses the case, not the node's own type, which is read only
                 // for the message below.
                 if (k == "number_literal_index" || k == "string_literal") return nb::make_tuple(new_dict(), expr["value"]);
                 std::string msg = "Expression type '" + py_str(dict_get(expr, "type")) +
                                   "' is not supported by the SciPy code generator.";
                 // nb::python_error picks up the pending Python error, so it has to be set before
                 // the throw.
                 PyErr_SetString(PyExc_NotImplementedError, msg.c_str());
                 throw nb::python_error();
             },
             "t"_a.none(), "expr"_a.none(), "env"_a.none(),
             "Handle fallback for common literal types in eval, including tuple results. Always returns a tuple or raises.")
        .def("_find_tuple_type_for_iterator",
             [](Evaluator& ev, nb::handle iterator_name) -> nb::object {
                 vantel::check_str(iterator_name, "iterator_name");
                 // This must come before ev.gen(), which is dereferenced on the next line.
                 nb::object keep = ev.live_parent();
                 return find_tuple_type_for_iterator(*ev.gen(), iterator_name);
             },
             "iterator_name"_a.none())
        .def("_resolve_tuple_field_access_by_index",
             &field_by_index,
             "base"_a.none(), "field"_a.none(), "tuple_val"_a.none())
        .def("_sum_index_constraint_satisfied",
             [](Evaluator& ev, nb::handle expr, nb::handle env2) {
                 vantel::check_dict(expr, "expr");
                 vantel::check_dict(env2, "env2");
                 nb::object keep = ev.live_parent();
                 return ev.sum_filter(expr, env2);
             },
             "expr"_a.none(), "env2"_a.none());
}

void bind_evaluator_handlers(nb::class_<Evaluator>& cls) {
    // The names that get an _eval_ method of their own, which _get_handler can then find. The
    // lambdas below keep only the pointer to a name, so the entries must outlive the class, as
    // string literals do.
    static const char* const kinds[] = {"number", "name", "indexed_name", "name_reference_index", "binop",
                                        "uminus", "sum", "parenthesized_expression", "not", "and", "or",
                                        "boolean_literal", "conditional", "tuple_literal", "minl", "maxl",
                                        "field_access", "funcall"};
    for (const char* k : kinds) {
        std::string method = std::string("_eval_") + k;
        // The methods share one body and differ only in the kind they captured, which
        // call_handler_py receives along with the node and environment.
        cls.def(method.c_str(),
                [k](Evaluator& ev, nb::handle expr, nb::handle env) { return ev.call_handler_py(k, expr, env); },
                "expr"_a.none(), "env"_a.none());
    }
    // Wraps an evaluator method that takes just left, right and env. That fits mul and div; add
    // and sub share one method with a flag and cmp also needs its operator, so those are written
    // out.
    auto binary = [](Pair (Evaluator::*fn)(nb::handle, nb::handle, nb::handle)) {
        return [fn](Evaluator& ev, nb::handle l, nb::handle r, nb::handle env) {
            vantel::check_dict(env, "env");
            nb::object keep = ev.live_parent();
            return ev.pair_to_py((ev.*fn)(l, r, env));
        };
    };
    cls.def("_handle_binop_add",
            [](Evaluator& ev, nb::handle l, nb::handle r, nb::handle env) {
                vantel::check_dict(env, "env");
                nb::object keep = ev.live_parent();
                // The last argument chooses the operation: false adds here, true subtracts in
                // _handle_binop_sub.
                return ev.pair_to_py(ev.add_sub(l, r, env, false));
            },
            "left"_a.none(), "right"_a.none(), "env"_a.none())
        .def("_handle_binop_sub",
             [](Evaluator& ev, nb::handle l, nb::handle r, nb::handle env) {
                 vantel::check_dict(env, "env");
                 nb::object keep = ev.live_parent();
                 return ev.pair_to_py(ev.add_sub(l, r, env, true));
             },
             "left"_a.none(), "right"_a.none(), "env"_a.none())
        .def("_handle_binop_mul", binary(&Evaluator::mul), "left"_a.none(), "right"_a.none(), "env"_a.none())
        .def("_handle_binop_div", binary(&Evaluator::div), "left"_a.none(), "right"_a.none(), "env"_a.none())
        .def("_handle_binop_cmp",
             [](Evaluator& ev, nb::handle l, nb::handle r, nb::handle op, nb::handle env) {
                 // The operator is checked first because str_view below is given it as text.
                 vantel::check_str(op, "op");
                 vantel::check_dict(env, "env");
                 nb::object keep = ev.live_parent();
                 return ev.pair_to_py(ev.cmp(l, r, std::string(str_view(op)), env));
             },
             "left"_a.none(), "right"_a.none(), "op"_a.none(), "env"_a.none());
}

}  // namespace

void bind_evaluator(nb::module_& m) {
    auto cls = nb::class_<Evaluator>(m, "ExpressionEvaluator", nb::dynamic_attr());
    bind_evaluator_core(cls);
    bind_evaluator_handlers(cls);
    // Comes last, when the class already carries its full set of built-in handlers.
    note_own_handlers(cls);
}

void bind_evaluation(GeneratorClass& cls) {
    // ---- evaluator bridge (the build reads the objective through it by name, on either face)
    def_lowering_method(
        cls, "_eval_expr", +[](Generator& g, nb::handle expr, nb::handle env) { return g.evaluator().eval_py(expr, env); },
        "expr"_a.none(), "env"_a.none() = nb::none());
    cls.def("_eval_index_expr",
             [](Generator& g, nb::handle dim, nb::handle env) {
                 // Both arguments are checked before the generator is asked for its evaluator.
                 vantel::check_dict(dim, "dim_expr");
                 vantel::check_dict(env, "env");
                 Evaluator& ev = g.evaluator();
                 return ev.pair_to_py(ev.index_expr(dim, env, false));
             },
             "dim_expr"_a.none(), "env"_a.none())
        // ---- sum terms
        .def("_get_tuple_set_names",
             [](Generator& g, nb::handle iterators) {
                 // Collects loop variable names, not set names: for a in Arcs, with Arcs declared
                 // as a set of tuples, the result is {"a"}. It is the form
                 // _should_include_sum_term expects as tuple_set_names.
                 nb::set out = new_set();
                 for (nb::handle it : iterators) {
                     // An iterator without a range is read as having an empty one, so it fails the
                     // kind test and is skipped.
                     nb::object r = it.attr("get")("range", new_dict());
                     nb::object t = r.attr("get")("type");
                     if (ast::kind(r) != ast::Kind::NamedSet) continue;
                     if (g.is_tuple_set_decl(g.find_decl(r.attr("get")("name")))) out.add(it.attr("get")("iterator"));
                 }
                 return out;
             },
             "iterators"_a.none())
        .def("_should_include_sum_term",
             [](Generator& g, nb::handle loop_vars, nb::handle idx_tuple, nb::handle tuple_set_names, nb::handle env,
                nb::handle index_constraint, nb::handle expr, nb::handle eval_env) {
                 vantel::check_list(loop_vars, "loop_vars");
                 vantel::check_exact_type(idx_tuple, &PyTuple_Type, "idx_tuple");
                 vantel::check_exact_type(tuple_set_names, &PySet_Type, "tuple_set_names");
                 vantel::check_dict(env, "env");
                 vantel::check_dict(index_constraint, "index_constraint", true);
                 vantel::check_dict(expr, "expr");
                 vantel::check_dict(eval_env, "eval_env", true);
                 // The loop variables go into a copy, so the caller's environment stays the same
                 // from one term to the next.
                 nb::dict env2 = nb::borrow<nb::dict>(owned(PyDict_Copy(env.ptr())));
                 // A copy of the names, held: a name's hash may change the caller's list.
                 nb::object names = owned(PyList_AsTuple(loop_vars.ptr()));
                 // The shorter side sets the count: names [i, j] with the tuple (1,) bind only i.
                 Py_ssize_t n = std::min(PyTuple_GET_SIZE(names.ptr()), PyTuple_GET_SIZE(idx_tuple.ptr()));
                 for (Py_ssize_t i = 0; i < n; ++i) {
                     nb::handle name = PyTuple_GET_ITEM(names.ptr(), i);
                     nb::object v = nb::borrow(PyTuple_GET_ITEM(idx_tuple.ptr(), i));
                     // Membership hashes the name and can fail, with -1 marking a pending error
                     // rather than a yes or no.
                     int in = PySet_Contains(tuple_set_names.ptr(), name.ptr());
                     if (in < 0) throw nb::python_error();
                     // A tuple-set variable is bound as a tuple even when the value comes as a
                     // list, so ["a", "b"] becomes ("a", "b"). Values of other variables are bound
                     // as they are.
                     if (in && !PyTuple_Check(v.ptr())) v = owned(PySequence_Tuple(v.ptr())) ;
                     if (!v.is_valid()) throw nb::python_error();
                     // A loop variable hides an outer entry of the same name, but only in the
                     // copy.
                     env2[name] = v;
                 }
                 // A sum without a filter keeps the term. The extended environment is returned in
                 // both cases, so the caller need not bind the variables again.
                 if (index_constraint.is_none()) return nb::make_tuple(env2, true);
                 // The filter is judged in the extended environment and can therefore use loop
                 // variables as well as outer names.
                 return nb::make_tuple(env2, filter_keeps(g, "Sum", index_constraint, env2));
             },
             "loop_vars"_a.none(), "idx_tuple"_a.none(), "tuple_set_names"_a.none(), "env"_a.none(),
             "index_constraint"_a.none(), "expr"_a.none(), "eval_env"_a.none() = nb::none());
}

}  // namespace vantel::tarnwick
