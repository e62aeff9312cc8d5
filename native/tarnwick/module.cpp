// Module set-up of vantel.tarnwick and the Python face of its two classes.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "support/errors.hpp"
#include "support/module_guard.hpp"
#include "support/nesting.hpp"
#include "support/plaindata.hpp"
#include "support/pytext.hpp"
#include "support/rangebound.hpp"
#include "support/setelems.hpp"
#include "support/walk.hpp"
#include "support/tuples.hpp"
#include "tarnwick/build.hpp"
#include "tarnwick/declarations.hpp"
#include "tarnwick/tarnwick.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::tarnwick {

// Never destroyed: it may outlive the interpreter at process exit.
vantel::PyLogger& module_logger = *new vantel::PyLogger();

namespace {

// Builds the native Generator in the storage nanobind has set aside for the instance, then fills
// the Python side: logger, ast, data_dict and the starting values of the problem attributes. The
// native part comes first because later steps write through it, and a failure in a later step
// leaves the constructor by an exception.
void init_generator(nb::pointer_and_handle<Generator> self, nb::handle ast, nb::handle data_dict,
                    nb::handle logger) {
    // Both type checks run before the placement new, so a refused argument raises while no
    // Generator has been constructed. The extra true lets data_dict be None, which is turned into
    // an empty dict further down.
    vantel::check_dict(ast, "ast");
    vantel::check_dict(data_dict, "data_dict", true);
    Generator* g = new (self.p) Generator();
    // A plain pointer with no reference taken: the native object lives inside this Python object,
    // so a counted reference to itself would keep it from being freed. Other methods wrap it again
    // with nb::handle(g.self) when they need to call through Python.
    g->self = self.h.ptr();
    nb::handle h = self.h;
    nb::object lg;
    // A logger passed in is used as it is, with its handlers and level untouched. Without one, the
    // logger is fetched by name and so is shared in the whole process; hasHandlers also looks at
    // the ancestors, so a second generator, or an application that has set up the root logger,
    // gets no extra handler and no doubled messages.
    if (!logger.is_none()) {
        lg = nb::borrow(logger);
    } else {
        nb::module_ logging = nb::module_::import_("logging");
        lg = logging.attr("getLogger")("SciPyCSCCodeGenerator");
        if (!nb::cast<bool>(lg.attr("hasHandlers")())) {
            try {
                nb::object handler = logging.attr("StreamHandler")();
                handler.attr("setFormatter")(logging.attr("Formatter")("[%(levelname)s] %(name)s: %(message)s"));
                lg.attr("addHandler")(handler);
            } catch (nb::python_error& e) {
                vantel::lock_failure_as_memory_error(e);
                throw;
            }
        }
        // Runs for each generator built without a logger of its own. Since the named logger is
        // shared, this replaces a level that was set on it earlier.
        lg.attr("setLevel")(logging.attr("INFO"));
    }
    nb::setattr(h, "logger", lg);
    nb::setattr(h, "ast", ast);
    // A copy in plain types: the build never runs code of the caller's data
    // (a key's __str__, an __int__ that empties a dict) and emits only text
    // it has checked.
    nb::dict data = data_dict.is_none() ? new_dict() : vantel::plain_data_dict(data_dict);
    // The attribute and `data` are the same dict object, so the inline parameter values added by
    // the loop below are seen through self.data_dict although it is set before them. The dict the
    // caller passed in is not the one being written.
    nb::setattr(h, "data_dict", data);
    nb::object decls = dict_get(ast, "declarations");
    if (!decls.is_none()) {
        // A malformed declaration is the user's error, as in the build.
        vantel::with_malformed_as_semantic([&] {
            for (nb::handle d : decls) {
                nb::object t = d.attr("get")("type");
                // The str test has to come first, because PyUnicode_CompareWithASCIIString may be
                // called only on a str. A declaration without a type gives None here and is passed
                // over like one of another kind.
                if (!(PyUnicode_Check(t.ptr()) && PyUnicode_CompareWithASCIIString(t.ptr(), "parameter_inline") == 0))
                    continue;
                nb::object name = d["name"];
                // Supplied data wins over the value in the model: with an inline N of 5 and a data
                // dict holding N = 7, the 7 stays. For the same reason the first of two inline
                // declarations of one name is the one that counts. The value is put in plain types
                // like the rest of the data.
                if (!dict_has(data, name)) data[name] = vantel::plain_data(d["value"]);
            }
        });
    }
    // Written to the instance dict: the per-column attributes are properties
    // whose native side starts empty (the dict keeps the initial values).
    {
        nb::object d = owned(PyObject_GenericGetDict(h.ptr(), nullptr));
        auto put = [&](const char* k, nb::handle v) {
            if (PyDict_SetItemString(d.ptr(), k, v.ptr()) < 0) throw nb::python_error();
        };
        vantel::initial_problem_attributes(put);
    }
    g->init_fields();
    // New dicts and lists are made for each instance rather than kept on the class, so what is
    // cached or collected for one generator cannot show up in another.
    nb::setattr(h, "_comparison_truth_cache", new_dict());
    nb::setattr(h, "_bool_subtree_cache", new_dict());
    nb::setattr(h, "obj_const_offset", nb::float_(0.0));
    nb::setattr(h, "lower_bounds", new_list());
    nb::setattr(h, "upper_bounds", new_list());
    nb::setattr(h, "var_index_map", new_dict());
    nb::setattr(h, "var_index_tuple_map", new_dict());
    nb::setattr(h, "var_bounds", new_list());
    nb::setattr(h, "var_integrality", new_list());
}

// The Python form of a Lookup, a tuple (is_var, value, symbolic). The resolving methods below
// return it, so Python code can unpack them alike; the order of the three items is part of that
// contract.
nb::object lookup_py(const Lookup& r) { return nb::make_tuple(nb::bool_(r.is_var), r.value, nb::bool_(r.symbolic)); }

// None becomes a fresh dict, while a dict given by the caller is passed on as the same object and
// not copied. Callers check the type first, so nothing but a dict or None gets here.
nb::object env_or_empty(nb::handle env) { return env.is_none() ? nb::object(new_dict()) : nb::borrow(env); }

// Turns one index into the text used inside a column name, calling itself for nested tuples and
// joining the parts with underscores. For example (1, ("a b", 2)) gives "1", then "a_b_2" for the
// inner tuple, and so "1_a_b_2". An empty tuple gives an empty string.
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
        // A float that normalize_index turns into an int is written as that int, so an index read
        // from data as a float and the same index written as an integer can lead to the same name.
        // Other floats keep their own text.
        nb::object n = normalize_index(v);
        if (PyLong_Check(n.ptr())) return py_str(n);
        return py_str(v);
    }
    if (PyLong_Check(v.ptr())) return py_str(v);
    std::string s = py_str(v), out;
    // A space becomes an underscore and both kinds of quote are dropped, so that the part can
    // stand in a name: New 'York' becomes New_York. Other characters pass unchanged.
    for (char c : s) {
        if (c == ' ') out.push_back('_');
        else if (c == '\'' || c == '"') continue;
        else out.push_back(c);
    }
    return out;
}

// The tuple type of a loop variable bound by a sum over a named set of tuples,
// searched depth first in the objective, then the constraints.
nb::object search_tuple_type(Generator& g, nb::handle root, nb::handle var) {
    nb::object found = nb::none();
    // The callback returns true to end the walk with `found` filled in, and false to go on, so the
    // first sum that binds the variable to a typed set decides. When no sum matches, `found` is
    // still None.
    vantel::walk_nodes<true>(root, [&](nb::handle node) {
        if (!new_str("sum").equal(dict_get(node, "type"))) return false;
        nb::object its = dict_get(node, "iterators");
        if (!PyList_Check(its.ptr())) return false;
        for (nb::handle it : its) {
            if (!nb::borrow(it["iterator"]).equal(var)) continue;
            nb::object r = it["range"];
            if (!new_str("named_range").equal(r["type"])) continue;
            nb::object set_name = dict_get(r, "name");
            nb::object decl = g.find_decl(set_name, "set_of_tuples");
            nb::object t;
            // The declaration of the set is asked first. Without one, the set's entry in the data
            // may itself be a dict that names its tuple_type.
            if (!decl.is_none()) {
                t = dict_get(decl, "tuple_type");
            } else {
                nb::object entry = dict_get(g.data(), set_name);
                if (PyDict_Check(entry.ptr()) && dict_has(entry, kstr("tuple_type"))) t = dict_get(entry, "tuple_type");
            }
            // `t` is still a null object when neither source gave a type, so is_valid has to be
            // tested before truthy. An empty or None type does not end the search; the next
            // iterator and the next sum get their turn.
            if (t.is_valid() && truthy(t)) {
                found = t;
                return true;
            }
        }
        return false;
    });
    return found;
}

nb::object find_tuple_type_for_iterator(Generator& g, nb::handle var) {
    nb::object ast = g.attr_or_none("ast");
    // The ast is an ordinary attribute that Python code can delete or replace after construction,
    // so it is tested again here. Without a usable one the answer is None rather than an error.
    if (!ast.is_valid() || !PyDict_Check(ast.ptr())) return nb::none();
    // The objective is searched before the constraints, so if the same iterator name runs over
    // differently typed sets in the two, the type from the objective is returned.
    for (const char* key : {"objective", "constraints"}) {
        if (!dict_has(ast, kstr(key))) continue;
        nb::object r = search_tuple_type(g, dict_get(ast, key), var);
        if (truthy(r)) {
            // The result is used as a key into tuple_types and put into messages, so a type name
            // that is not a str is refused here instead of failing as a missing type later.
            if (!PyUnicode_Check(r.ptr())) throw nb::type_error("tuple type name must be a str");
            return r;
        }
    }
    return nb::none();
}

}  // namespace

void bind_evaluator(nb::module_& m) {
    auto cls = nb::class_<Evaluator>(m, "ExpressionEvaluator", nb::dynamic_attr());
    cls.def_static(
           "_extract_index_value",
           [](nb::handle idx) -> nb::object {
               // An evaluated index arrives as a pair (coefficients, value) and is reduced to its
               // value: ({}, 3) gives 3. The dict test on the first item is what keeps a real
               // tuple index whole, so (1, 2) comes back as (1, 2).
               if (PyTuple_Check(idx.ptr()) && PyTuple_GET_SIZE(idx.ptr()) == 2 && PyDict_Check(PyTuple_GET_ITEM(idx.ptr(), 0)))
                   return nb::borrow(PyTuple_GET_ITEM(idx.ptr(), 1));
               return nb::borrow(idx);
           },
           "idx"_a.none())
        .def(
            "__init__",
            [](nb::pointer_and_handle<Evaluator> self, nb::handle parent) {
                // inst_ready catches a subclass whose __init__ has not yet called the base one.
                // Such an object passes isinstance, but its native storage holds no Generator yet,
                // and inst_ptr would hand out a pointer to it.
                if (!nb::isinstance<Generator>(parent) || !nb::inst_ready(parent))
                    throw nb::type_error("ExpressionEvaluator(parent): parent must be a constructed SciPyCSCCodeGenerator");
                // A weak reference: a call after the generator is gone is refused
                // instead of reading freed memory, whatever happens to __dict__.
                nb::object weak = owned(PyWeakref_NewRef(parent.ptr(), nullptr));
                new (self.p) Evaluator(nb::inst_ptr<Generator>(parent), parent.ptr(), weak);
                // Held in __dict__ so the collector sees the generator <-> evaluator
                // cycle; the read-only property below keeps it from being replaced.
                nb::object d = owned(PyObject_GenericGetDict(self.h.ptr(), nullptr));
                // The entry in __dict__ is a strong reference, in contrast to the weak one given
                // to the native Evaluator. It keeps the generator alive for as long as the
                // evaluator's dict still holds it.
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
                 // The handler is looked up on the Python object by its name, "_eval_" plus the
                 // type, so a method defined by a subclass or set on the instance is found before
                 // the native one. A type without a handler gives None, not an AttributeError.
                 return nb::getattr(self, ("_eval_" + std::string(str_view(t))).c_str(), nb::none());
             },
             "t"_a.none(), "Return the handler method for a given expression type, or None if not found.")
        .def("_rewrite_implies",
             [](nb::handle, nb::handle expr) {
                 vantel::check_dict(expr, "expr");
                 // An implication a => b becomes {"type": "or", "left": {"type": "not", "value":
                 // a}, "right": b}. The operand nodes are shared with the input and not copied,
                 // the input itself is left as it was, and other keys it may carry are not taken
                 // over.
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
                 // live_parent gives a strong reference, held until the result has been converted.
                 // The evaluation can run Python code, and that code could drop the last other
                 // reference to the generator while native code still works on it. The other
                 // methods here that hold `keep` do so for the same reason.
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
                 // Just these two kinds have a value that can be read straight from the node; the
                 // empty dict says that no column takes part. For other kinds the error message
                 // names the type stored in the node, which need not be the `t` passed in.
                 if (k == "number_literal_index" || k == "string_literal") return nb::make_tuple(new_dict(), expr["value"]);
                 std::string msg = "Expression type '" + py_str(dict_get(expr, "type")) +
                                   "' is not supported by the SciPy code generator.";
                 PyErr_SetString(PyExc_NotImplementedError, msg.c_str());
                 throw nb::python_error();
             },
             "t"_a.none(), "expr"_a.none(), "env"_a.none(),
             "Handle fallback for common literal types in eval, including tuple results. Always returns a tuple or raises.")
        .def("_find_tuple_type_for_iterator",
             [](Evaluator& ev, nb::handle iterator_name) -> nb::object {
                 vantel::check_str(iterator_name, "iterator_name");
                 nb::object keep = ev.live_parent();
                 return find_tuple_type_for_iterator(*ev.gen(), iterator_name);
             },
             "iterator_name"_a.none())
        .def("_resolve_tuple_field_access_by_index",
             [](Evaluator& ev, nb::handle base, nb::handle field, nb::handle tuple_val) -> nb::object {
                 vantel::check_dict(base, "base");
                 vantel::check_str(field, "field");
                 vantel::check_exact_type(tuple_val, &PyTuple_Type, "tuple_val");
                 nb::object keep = ev.live_parent();
                 Generator& g = *ev.gen();
                 // Finds the item of tuple_val that belongs to a field name in up to three steps:
                 // by the tuple type of the iterator, by a search through the tuple types of
                 // matching length, and, if the generator has no tuple_types, by giving back text.
                 // With a type whose fields are "from" and "to", the field "to" of (3, 7) is at
                 // position 1, so the result is ({}, 7).
                 nb::object bname = base["value"];
                 nb::object tname = find_tuple_type_for_iterator(g, bname);
                 nb::object types = g.attr_or_none("tuple_types");
                 // Position of the field counted from 0, or nullopt. The optional keeps a field at
                 // position 0 apart from a field that does not exist, which a plain integer test
                 // would mix up.
                 auto field_at = [&](nb::handle fields) -> std::optional<Py_ssize_t> {
                     Py_ssize_t pos = 0;
                     for (nb::handle f : fields) {
                         if (nb::borrow(f["name"]).equal(field)) return pos;
                         ++pos;
                     }
                     return std::nullopt;
                 };
                 // Once the iterator's type is known, it alone decides: a field missing from it is
                 // an error, and the search below is not tried, since it could pick a field of the
                 // same name from an unrelated type.
                 if (truthy(tname) && types.is_valid() && dict_has(types, tname)) {
                     if (auto p = field_at(dict_get(types, tname))) return nb::make_tuple(new_dict(), nb::borrow(tuple_val)[nb::int_(*p)]);
                     Generator::raise_error(Generator::not_found_error(
                         new_str("tuple field"),
                         new_str((py_str(field) + " in tuple type " + py_str(tname) + " for value " + py_str(bname)))));
                 }
                 if (types.is_valid()) {
                     PyObject *k, *fields;
                     Py_ssize_t it = 0;
                     while (PyDict_Next(types.ptr(), &it, &k, &fields)) {
                         // Without a known type, a tuple type can match only if it has as many
                         // fields as the value has items. The first such type in dict order that
                         // has the field wins, so the order in which types were declared can
                         // matter.
                         if (PyObject_Length(fields) != PyTuple_GET_SIZE(tuple_val.ptr())) continue;
                         if (auto p = field_at(fields)) return nb::make_tuple(new_dict(), nb::borrow(tuple_val)[nb::int_(*p)]);
                     }
                     Generator::raise_error(Generator::not_found_error(
                         new_str("tuple field"),
                         new_str((py_str(field) + " in tuple types for value " + py_str(bname)))));
                 }
                 // Reached only if the generator has no tuple_types attribute. The access is then
                 // returned as text, for instance "t[from]", with no coefficients.
                 return nb::make_tuple(new_dict(), new_str((py_str(bname) + "[" + py_str(field) + "]")));
             },
             "base"_a.none(), "field"_a.none(), "tuple_val"_a.none())
        .def("_sum_index_constraint_satisfied",
             [](Evaluator& ev, nb::handle expr, nb::handle env2) {
                 vantel::check_dict(expr, "expr");
                 vantel::check_dict(env2, "env2");
                 nb::object keep = ev.live_parent();
                 return ev.sum_filter(expr, env2);
             },
             "expr"_a.none(), "env2"_a.none());
    // Each name here becomes a method "_eval_<kind>", which is the spelling _get_handler builds,
    // so the two have to stay in step. The lambda captures the pointer `k` by value; it points to
    // a string literal and therefore stays valid after the loop.
    static const char* const kinds[] = {"number", "name", "indexed_name", "name_reference_index", "binop",
                                        "uminus", "sum", "parenthesized_expression", "not", "and", "or",
                                        "boolean_literal", "conditional", "tuple_literal", "minl", "maxl",
                                        "field_access", "funcall"};
    for (const char* k : kinds) {
        std::string method = std::string("_eval_") + k;
        cls.def(method.c_str(),
                [k](Evaluator& ev, nb::handle expr, nb::handle env) { return ev.call_handler_py(k, expr, env); },
                "expr"_a.none(), "env"_a.none());
    }
    // Makes a binding from a member function that takes (left, right, env). It fits mul and div;
    // addition and subtraction share add_sub with a flag, and a comparison needs its operator, so
    // those are written out.
    auto binary = [](Pair (Evaluator::*fn)(nb::handle, nb::handle, nb::handle)) {
        return [fn](Evaluator& ev, nb::handle l, nb::handle r, nb::handle env) {
            vantel::check_dict(env, "env");
            nb::object keep = ev.live_parent();
            return ev.pair_to_py((ev.*fn)(l, r, env));
        };
    };
    // Addition and subtraction are one native routine; the last argument is false for left + right
    // and true for left - right.
    cls.def("_handle_binop_add",
            [](Evaluator& ev, nb::handle l, nb::handle r, nb::handle env) {
                vantel::check_dict(env, "env");
                nb::object keep = ev.live_parent();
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
                 vantel::check_str(op, "op");
                 vantel::check_dict(env, "env");
                 nb::object keep = ev.live_parent();
                 return ev.pair_to_py(ev.cmp(l, r, std::string(str_view(op)), env));
             },
             "left"_a.none(), "right"_a.none(), "op"_a.none(), "env"_a.none());
}

// Binds the generator class. It must be weakly referenceable because the evaluator's constructor
// takes a weak reference to its parent, and that call fails for a type without this support.
// dynamic_attr gives instances the __dict__ that init_generator and the evaluator rely on.
void bind_generator(nb::module_& m) {
    auto cls = nb::class_<Generator, vantel::SciPyCodeGeneratorBase>(m, "SciPyCSCCodeGenerator", nb::dynamic_attr(),
                                                                      nb::is_weak_referenceable());
    cls.def("__init__", &init_generator, "ast"_a.none(), "data_dict"_a.none() = nb::none(),
            "logger"_a.none() = nb::none());
    // These five attributes are properties on the class, and a property with a setter comes before
    // an instance dict entry of the same name. Reads from Python thus reach field_get even though
    // init_generator has put starting values in the dict under attribute names.
    static const std::pair<const char*, Field> fields[] = {
        {"var_names", F_NAMES}, {"var_indices", F_INDICES}, {"bounds", F_BOUNDS}, {"integrality", F_INTEG}, {"c", F_COST}};
    for (auto [name, f] : fields)
        cls.def_prop_rw(
            name, [f](Generator& g) { return g.field_get(f); },
            [f](Generator& g, nb::handle v) { g.field_set(f, v); }, nb::for_setter(nb::arg("value").none()));
    cls.def_prop_rw(
        "_use_templates", [](Generator& g) { return g.use_templates; },
        [](Generator& g, bool on) { g.use_templates = on; },
        "Loops, sums and the objective evaluated through templates; False keeps to the general evaluator.");
    cls.def("_indent",
            [](nb::handle self) {
                // The level is read through the Python attribute, so a change made by Python code
                // counts at once. Each level adds four spaces: level 2 gives eight, and zero or a
                // negative level gives an empty string.
                long lvl = static_cast<long>(column_int(nb::getattr(self, "indent_level")));
                std::string out;
                for (long i = 0; i < lvl; ++i) out += "    ";
                return out;
            })
        .def("_add_code_line",
             [](Generator& g, nb::handle line) {
                 vantel::check_str(line, "line");
                 // _indent is called through the Python object and not as a native function, so
                 // that a subclass that overrides it also changes the lines added here.
                 nb::object ind = nb::handle(g.self).attr("_indent")();
                 nb::object text = owned(PyUnicode_Concat(ind.ptr(), line.ptr()));
                 lines_append_text(g, text);
             },
             "line"_a.none())
        .def_prop_rw(
            "scipy_code_lines", [](Generator& g) { return lines_get(g); },
            [](Generator& g, nb::handle v) { lines_set(g, v); }, nb::for_setter(nb::arg("value").none()))
        // ---- evaluator bridge
        .def("_eval_expr",
             [](Generator& g, nb::handle expr, nb::handle env) { return g.evaluator().eval_py(expr, env); },
             "expr"_a.none(), "env"_a.none() = nb::none())
        .def("_eval_index_expr",
             [](Generator& g, nb::handle dim, nb::handle env) {
                 // Unlike the evaluator's method of the same name, this one insists on a dict for
                 // the index node. No extra reference is kept, because the caller already holds
                 // the generator as self for the whole call.
                 vantel::check_dict(dim, "dim_expr");
                 vantel::check_dict(env, "env");
                 Evaluator& ev = g.evaluator();
                 return ev.pair_to_py(ev.index_expr(dim, env, false));
             },
             "dim_expr"_a.none(), "env"_a.none())
        // ---- declarations
        .def("_find_decl",
             [](Generator& g, nb::handle name, nb::handle decl_type) -> nb::object {
                 nb::object ast = g.ast();
                 // A model without a "declarations" key raises KeyError here, so a broken ast is
                 // told apart from a name that is not declared, which gives None.
                 if (!dict_has(ast, kstr("declarations"))) {
                     PyErr_SetObject(PyExc_KeyError, kstr("declarations").ptr());
                     throw nb::python_error();
                 }
                 // Without a type the first declaration of the name is returned. With a type and a
                 // str name it is the first entry of find_decls, or None when that list is empty.
                 if (decl_type.is_none()) return g.find_decl(name);
                 if (PyUnicode_Check(name.ptr())) {
                     nb::list all = g.find_decls(name, decl_type);
                     return nb::len(all) ? nb::object(all[0]) : nb::none();
                 }
                 // Handles a name that is not a str. The temporary std::string lives until the end
                 // of the full expression, so the pointer from c_str() is good for the whole call
                 // to first_declaration. A type that is not a str matches nothing.
                 return PyUnicode_Check(decl_type.ptr()) ? first_declaration(ast, name, std::string(str_view(decl_type)).c_str())
                                                         : nb::none();
             },
             "name"_a.none(), "decl_type"_a.none() = nb::none())
        .def("_find_decls",
             [](Generator& g, nb::handle name, nb::handle decl_type) {
                 vantel::check_str(name, "name");
                 vantel::check_str(decl_type, "decl_type", true);
                 return g.find_decls(name, decl_type);
             },
             "name"_a.none(), "decl_type"_a.none() = nb::none())
        .def("_is_tuple_indexed", [](Generator& g, nb::handle decl) { return !decl.is_none() && g.is_tuple_indexed(decl); },
             "decl"_a.none())
        .def("_is_number_literal_index",
             [](nb::handle, nb::handle dim) {
                 // Something that is not a dict, and a dict without a type, both count as "no" and
                 // do not raise.
                 return PyDict_Check(dim.ptr()) && nb::borrow(dict_get(dim, "type")).equal(new_str("number_literal_index"));
             },
             "dim"_a.none())
        .def("_is_field_access_index",
             [](nb::handle, nb::handle dim) {
                 return PyDict_Check(dim.ptr()) && nb::borrow(dict_get(dim, "type")).equal(new_str("field_access_index"));
             },
             "dim"_a.none())
        // ---- naming
        .def("_multi_indexed_var_name",
             [](Generator& g, nb::handle expr, nb::handle env, nb::handle fn) {
                 return g.multi_indexed_var_name(expr, env, fn);
             },
             "expr"_a.none(), "env"_a.none(), "eval_index_expr"_a.none() = nb::none())
        .def("_format_varname",
             [](nb::handle, nb::handle base, nb::handle indices, nb::handle tuple_indexed) {
                 // A tuple-indexed name uses the repr of the first index alone: base "x" with [(1,
                 // 'a')] gives "x[(1, 'a')]". Otherwise the formatted parts are joined, so "x"
                 // with [1, "New York"] gives "x_1_New_York". An empty index list raises in the
                 // first form and gives "x_" in the second.
                 if (truthy(tuple_indexed))
                     return py_str(base) + "[" + py_repr(nb::borrow(indices)[nb::int_(0)]) + "]";
                 vantel::check_str(base, "base");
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
        .def("_extract_normal_index",
             [](Generator& g, nb::handle dim, nb::handle env) -> nb::object {
                 // The evaluator returns a pair and item 1 is its value. If that is a str it is
                 // taken as a name and looked up, first in env and then in the data, so a loop
                 // variable hides a data entry of the same name. A name found in neither place is
                 // returned as it stands.
                 nb::object v = g.evaluator().eval_py(dim, env).attr("__getitem__")(1);
                 if (PyUnicode_Check(v.ptr())) {
                     if (dict_has(env, v)) return dict_get(env, v);
                     if (dict_has(g.data(), v)) return dict_get(g.data(), v);
                 }
                 return v;
             },
             "dim"_a.none(), "env"_a.none())
        .def("_extract_tuple_index",
             [](Generator& g, nb::handle dim, nb::handle env) -> nb::object {
                 // A node without "elements" is evaluated as a whole; otherwise the tuple is put
                 // together item by item, in order, and returned as a real tuple so that it can
                 // serve as a key.
                 if (!dict_has(dim, kstr("elements"))) return g.evaluator().eval_py(dim, env).attr("__getitem__")(1);
                 nb::list out = new_list();
                 for (nb::handle e : dict_get(dim, "elements")) {
                     // A plain str is taken literally, even if env has an entry of that name,
                     // while a node with a "name" is looked up in env. With env {"i": 2}, the
                     // elements "a" and {"name": "i"} give ("a", 2). A name not bound in env stays
                     // as text; the data is not asked here, unlike in _extract_normal_index.
                     if (PyUnicode_Check(e.ptr())) {
                         out.append(e);
                     } else if (PyDict_Check(e.ptr()) && dict_has(e, kstr("name"))) {
                         nb::object n = dict_get(e, "name");
                         out.append(dict_has(env, n) ? dict_get(env, n) : n);
                     } else {
                         out.append(g.evaluator().eval_py(e, env).attr("__getitem__")(1));
                     }
                 }
                 return nb::tuple(out);
             },
             "dim"_a.none(), "env"_a.none())
        .def("_extract_field_access_index",
             [](Generator& g, nb::handle dim, nb::handle env) -> nb::object {
                 nb::object base = dim["base"];
                 nb::object field = dim["field"];
                 nb::object bt = base["type"];
                 nb::object v;
                 // A name is read straight from env, and if it is not bound there the name itself
                 // becomes the value. Being a str, it then matches neither the sequence nor the
                 // dict case below, and the result is None.
                 if (new_str("name").equal(bt)) {
                     nb::object n = base["value"];
                     v = dict_has(env, n) ? dict_get(env, n) : n;
                 } else {
                     v = g.evaluator().eval_py(base, env).attr("__getitem__")(1);
                 }
                 if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
                     nb::object types = g.attr_or_none("tuple_types");
                     nb::object sem = dict_get(base, "sem_type");
                     // The base node's sem_type picks the field list, and the field's place in
                     // that list is its place in the value: fields "from", "to" and the value (3,
                     // 7) give 7 for "to".
                     if (types.is_valid() && dict_has(types, sem)) {
                         Py_ssize_t pos = 0;
                         for (nb::handle f : dict_get(types, sem)) {
                             if (nb::borrow(f["name"]).equal(field)) return v[nb::int_(pos)];
                             ++pos;
                         }
                     }
                     // When the type or the field is not known, the first item of the value is
                     // returned, and None for an empty one. Callers therefore get no error for an
                     // unknown field of a sequence.
                     return PyObject_Length(v.ptr()) > 0 ? nb::object(v[nb::int_(0)]) : nb::none();
                 }
                 if (PyDict_Check(v.ptr())) return dict_get(v, field);
                 return nb::none();
             },
             "dim"_a.none(), "env"_a.none())
        .def("_resolve_tuple_field",
             [](Generator& g, nb::handle t, nb::handle f, nb::handle v) { return g.resolve_tuple_field(t, f, v); },
             "tuple_type"_a.none(), "field"_a.none(), "tuple_val"_a.none())
        .def("_resolve_tuple_index_varname",
             [](Generator& g, nb::handle vname) -> nb::object {
                 // Finds a column by a name whose tuple index may be spelled differently from the
                 // stored one. "x[(1,2)]" is cut at the first bracket, the closing bracket is
                 // stripped, "(1,2)" is parsed to a tuple, and its repr gives "x[(1, 2)]", which
                 // is then looked up in var_indices.
                 vantel::check_str(vname, "vname");
                 std::string s(str_view(vname));
                 size_t b = s.find('[');
                 if (b != std::string::npos && s[0] != '\'') {
                     std::string key = s.substr(b + 1);
                     while (!key.empty() && key.back() == ']') key.pop_back();
                     // Only an index in parentheses is parsed. A name such as "x[3]" goes directly
                     // to the error at the end, as does a well-formed tuple whose column does not
                     // exist.
                     if (key.size() >= 2 && key.front() == '(' && key.back() == ')') {
                         // The function is imported once and its reference is released on purpose.
                         // A static nb::object would be destroyed at process exit, possibly after
                         // the interpreter has gone.
                         static PyObject* literal_eval = nb::object(nb::module_::import_("ast").attr("literal_eval")).release().ptr();
                         PyObject* lit = PyObject_CallOneArg(literal_eval, new_str(key).ptr());
                         if (!lit) {
                             // Text that literal_eval cannot parse gives None, but
                             // KeyboardInterrupt and other errors outside Exception are passed on
                             // and not swallowed.
                             if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
                             clear_error();
                             return nb::none();
                         }
                         nb::object parsed = nb::steal(lit);
                         nb::str canon = new_str((s.substr(0, b) + "[" + py_repr(parsed) + "]"));
                         nb::object idx = dict_get(g.attr("var_indices"), canon);
                         // The test is for None and not for truth, because 0 is a valid column
                         // index.
                         if (!idx.is_none()) return nb::int_(idx);
                     }
                 }
                 raise_semantic("Variable '" + s + "' not found in environment.");
             },
             "vname"_a.none())
        // ---- columns
        .def("_ensure_aux_binary",
             [](Generator& g, nb::handle base) { return g.ensure_aux_binary(py_str(base)); }, "base_name"_a.none())
        .def("_add_variable",
             [](Generator& g, nb::handle base, nb::handle lower, nb::handle upper) {
                 return g.add_variable(py_str(base), lower, upper);
             },
             "base_name"_a.none(), "lower"_a.none() = 0.0, "upper"_a.none() = 1.0)
        .def("_get_param_decl_map",
             [](Generator& g) {
                 // Maps a parameter's name to its declaration, which is the ast's own node and not
                 // a copy. Declarations of other kinds are left out, and if a name occurs twice
                 // the later declaration replaces the earlier one.
                 static const char* const kinds[] = {"parameter_external", "parameter_external_indexed",
                                                     "parameter_external_explicit", "parameter_external_explicit_indexed",
                                                     "parameter_inline", "parameter_inline_indexed"};
                 nb::dict out = new_dict();
                 nb::object decls = g.ast().attr("get")("declarations", new_list());
                 for (nb::handle d : decls) {
                     nb::object t = d.attr("get")("type");
                     for (const char* k : kinds)
                         if (PyUnicode_Check(t.ptr()) && PyUnicode_CompareWithASCIIString(t.ptr(), k) == 0) {
                             out[d["name"]] = d;
                             break;
                         }
                 }
                 return out;
             })
        .def("_convert_flat_kv_to_dict",
             [](nb::handle, nb::handle data) -> nb::object {
                 if (!PyList_Check(data.ptr())) return nb::none();
                 Py_ssize_t n = PyList_GET_SIZE(data.ptr());
                 // An even, non-zero length is needed before the loop below, which reads item i +
                 // 1 for each key at i.
                 if (n == 0 || n % 2) return nb::none();
                 // The whole list is checked before a dict is made, so one bad pair gives None and
                 // not a partial result. ["a", 1, "b", 2.5] becomes {"a": 1, "b": 2.5}. A bool
                 // passes as a number because it is a subclass of int, and a repeated key keeps
                 // its last value.
                 for (Py_ssize_t i = 0; i < n; i += 2) {
                     PyObject* v = PyList_GET_ITEM(data.ptr(), i + 1);
                     if (!PyUnicode_Check(PyList_GET_ITEM(data.ptr(), i)) || !(PyLong_Check(v) || PyFloat_Check(v)))
                         return nb::none();
                 }
                 nb::dict out = new_dict();
                 for (Py_ssize_t i = 0; i < n; i += 2)
                     out[nb::handle(PyList_GET_ITEM(data.ptr(), i))] = nb::handle(PyList_GET_ITEM(data.ptr(), i + 1));
                 return out;
             },
             "param_data"_a.none())
        .def("_make_constraint_row",
             [](Generator& g, nb::handle coef) {
                 nb::object names = g.attr("var_names");
                 Py_ssize_t n = nb::len(names);
                 // A dense row with one entry for each column, zero where nothing is given. With
                 // three columns, x at 0 and y at 2, the coefficients {x: 1.5, y: -1} give [1.5,
                 // 0.0, -1.0]. Names without a column are skipped.
                 std::vector<double> row(n, 0.0);
                 nb::object vi = g.attr("var_indices");
                 for (nb::handle item : coef.attr("items")()) {
                     nb::object k = item[nb::int_(0)];
                     nb::object idx = dict_get(vi, k);
                     if (idx.is_none()) continue;
                     // at() checks the range, so an index beyond var_names raises instead of
                     // writing outside the row; a negative one becomes a huge size_t and is caught
                     // too. The += lets two names that share a column add up.
                     row.at(static_cast<size_t>(column_int(idx))) += as_double(item[nb::int_(1)]);
                 }
                 nb::list out = new_list();
                 for (double d : row) out.append(nb::float_(d));
                 return out;
             },
             "coef_dict"_a.none())
        .def("_update_vector_from_coef_dict",
             [](Generator& g, nb::handle coef, nb::handle vector, nb::handle op) {
                 vantel::check_dict(coef, "coef_dict");
                 vantel::check_list(vector, "vector");
                 vantel::check_str(op, "op", true);
                 nb::object vi = g.attr("var_indices");
                 // "+" adds the coefficient to the vector's entry and "-" subtracts it. None, or
                 // another string, replaces the entry.
                 std::string o = op.is_none() ? "" : std::string(str_view(op));
                 // A snapshot of the items: an operand's own methods may change the dict.
                 nb::object items = owned(PyDict_Items(coef.ptr()));
                 for (nb::handle kv : items) {
                     nb::handle k = PyTuple_GET_ITEM(kv.ptr(), 0), v = PyTuple_GET_ITEM(kv.ptr(), 1);
                     nb::object idx = dict_get(vi, k);
                     if (idx.is_none()) continue;
                     // The present entry is read even when it is about to be replaced, so an index
                     // outside the list raises before anything is written for that name. Entries
                     // handled earlier in the loop keep their new values.
                     nb::object cur = nb::borrow(vector)[idx];
                     // The three branches must each yield a new reference, because nb::steal takes
                     // ownership of the result below. The arithmetic calls return one already; the
                     // replacing branch has to add its own with Py_INCREF, or the value's count
                     // would end up one too low.
                     PyObject* res = o == "+" ? PyNumber_Add(cur.ptr(), v.ptr())
                                   : o == "-" ? PyNumber_Subtract(cur.ptr(), v.ptr())
                                              : (Py_INCREF(v.ptr()), v.ptr());
                     if (!res) throw nb::python_error();
                     nb::borrow(vector)[idx] = nb::steal(res);
                 }
             },
             "coef_dict"_a.none(), "vector"_a.none(), "op"_a.none() = nb::none())
        .def_static("_strict_adjusted_rhs",
                    [](nb::handle op, nb::handle rhs) {
                        // PyNumber_Float would parse a str such as "3" into 3.0, so text is
                        // refused first.
                        if (PyUnicode_Check(rhs.ptr())) throw nb::type_error("must be real number, not str");
                        PyObject* f = PyNumber_Float(rhs.ptr());
                        if (!f) throw nb::python_error();
                        double r = PyFloat_AS_DOUBLE(f);
                        Py_DECREF(f);
                        vantel::check_str(op, "op");
                        std::string o(str_view(op));
                        // A strict side becomes a non-strict one moved inwards by s =
                        // strict_shift(r), which depends on the size of r: x > 5 turns into x >= 5
                        // + s, and x < 5 into x <= 5 - s. Other operators come back unchanged,
                        // with the right-hand side as a float.
                        if (o == ">") return nb::make_tuple(new_str(">="), nb::float_(r + strict_shift(r)));
                        if (o == "<") return nb::make_tuple(new_str("<="), nb::float_(r - strict_shift(r)));
                        return nb::make_tuple(op, nb::float_(r));
                    },
                    "op"_a.none(), "rhs_value"_a.none())
        // ---- sum terms
        .def("_get_tuple_set_names",
             [](Generator& g, nb::handle iterators) {
                 nb::set out = new_set();
                 for (nb::handle it : iterators) {
                     nb::object r = it.attr("get")("range", new_dict());
                     nb::object t = r.attr("get")("type");
                     // Collects the iterators that run over a named set declared as a set of
                     // tuples. _should_include_sum_term takes such a set of names to know which
                     // loop values must be tuples.
                     if (!(PyUnicode_Check(t.ptr()) && PyUnicode_CompareWithASCIIString(t.ptr(), "named_set") == 0)) continue;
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
                 // The loop variables go into a copy of env, so the caller's environment stays as
                 // it was and one term's values do not leak into the next.
                 nb::dict env2 = nb::borrow<nb::dict>(owned(PyDict_Copy(env.ptr())));
                 // Names and values are paired up to the shorter of the two; what is left over on
                 // either side is ignored.
                 Py_ssize_t n = std::min(PyList_GET_SIZE(loop_vars.ptr()), PyTuple_GET_SIZE(idx_tuple.ptr()));
                 for (Py_ssize_t i = 0; i < n; ++i) {
                     nb::handle name = PyList_GET_ITEM(loop_vars.ptr(), i);
                     nb::object v = nb::borrow(PyTuple_GET_ITEM(idx_tuple.ptr(), i));
                     int in = PySet_Contains(tuple_set_names.ptr(), name.ptr());
                     if (in < 0) throw nb::python_error();
                     // A member of a tuple set may come from the data as a list. It is made into a
                     // tuple, [1, 2] to (1, 2), because a list cannot be hashed and so cannot be
                     // used as a key.
                     if (in && !PyTuple_Check(v.ptr())) v = owned(PySequence_Tuple(v.ptr())) ;
                     if (!v.is_valid()) throw nb::python_error();
                     env2[name] = v;
                 }
                 // Without a filter the term is kept. The result has the same form in both cases:
                 // the extended environment and whether to include the term.
                 if (index_constraint.is_none()) return nb::make_tuple(env2, true);
                 // A filter that cannot be decided is an error, never a kept term.
                 Pair p = g.eval(index_constraint, env2);
                 // A decided filter has no column coefficients, no auxiliary part and a value that
                 // is not text. A str would mean that something in the filter stayed unresolved,
                 // and reading its truth would settle the filter by the text.
                 if (!p.coefs.empty() || p.aux.is_valid() || p.val.is_str())
                     raise_semantic("Sum filter must be ground (decided from data and loop variables), got: " + p.val.text());
                 return nb::make_tuple(env2, p.val.truthy());
             },
             "loop_vars"_a.none(), "idx_tuple"_a.none(), "tuple_set_names"_a.none(), "env"_a.none(),
             "index_constraint"_a.none(), "expr"_a.none(), "eval_env"_a.none() = nb::none())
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
                 bool z = truthy(zero);
                 nb::object inst = owned(PyObject_GenericGetDict(g.self, nullptr));
                 if (!inst.is_valid()) throw nb::python_error();
                 // Only the instance dict is searched, so a replacement set on this one object is
                 // honoured, while the class's own _resolve_param_value, bound below, does not
                 // count as one. The replacement gets the arguments before they are type-checked.
                 nb::object over = dict_get(inst, "_resolve_param_value");
                 if (!over.is_none()) {
                     nb::object r = over(name, indices, env, nb::bool_(z));
                     // A replacement may return None or a tuple. Its result is handed on as it is,
                     // so it has to follow the (is_var, value, symbolic) form that lookup_py
                     // makes.
                     if (!r.is_none() && !PyTuple_Check(r.ptr())) throw nb::type_error("_resolve_param_value must return a tuple");
                     return r;
                 }
                 vantel::check_str(name, "name");
                 vantel::check_list(indices, "indices", true);
                 vantel::check_dict(env, "env", true);
                 return lookup_py(g.lookup(name, indices, env_or_empty(env), z));
             },
             "name"_a.none(), "indices"_a.none() = nb::none(), "env"_a.none() = nb::none(),
             "default_zero_if_missing"_a.none() = false)
        .def("_resolve_param_value",
             [](Generator& g, nb::handle name, nb::handle indices, nb::handle env, nb::handle zero) {
                 vantel::check_str(name, "name");
                 vantel::check_list(indices, "indices", true);
                 vantel::check_dict(env, "env", true);
                 return lookup_py(g.lookup(name, indices, env_or_empty(env), truthy(zero)));
             },
             "name"_a.none(), "indices"_a.none() = nb::none(), "env"_a.none() = nb::none(),
             "default_zero_if_missing"_a.none() = false)
        .def("_missing_reads_as_zero",
             [](Generator& g, nb::handle fn) {
                 // The scope object sets the mode for the length of this call and ends it when the
                 // call returns or raises. The function has to do its lookups before it returns: a
                 // lazy result, such as a Python generator, would do them after the scope has
                 // closed.
                 Generator::ZeroScope scope(g);
                 return nb::borrow(fn)();
             },
             "fn"_a.none(), "Call fn() with every lookup treating a missing entry of a declared parameter as 0.")
        .def("_resolve_variable",
             [](Generator& g, nb::handle name, nb::handle indices) -> nb::object {
                 vantel::check_str(name, "name");
                 vantel::check_list(indices, "indices", true);
                 // An empty optional means that the name is not a variable and becomes None, so
                 // the caller can go on to try it as a parameter.
                 auto r = g.resolve_variable(name, indices, true);
                 return r ? lookup_py(*r) : nb::none();
             },
             "name"_a.none(), "indices"_a.none())
        .def("_resolve_parameter",
             [](Generator& g, nb::handle name, nb::handle indices, nb::handle env, nb::handle zero) {
                 vantel::check_str(name, "name");
                 vantel::check_list(indices, "indices", true);
                 vantel::check_dict(env, "env");
                 return lookup_py(g.resolve_parameter(name, indices, env, truthy(zero)));
             },
             "name"_a.none(), "indices"_a.none(), "env"_a.none(), "default_zero_if_missing"_a.none() = false)
        .def("_resolve_ast_parameter",
             [](Generator& g, nb::handle name, nb::handle indices) { return lookup_py(g.resolve_ast_parameter(name, indices)); },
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
                 return g.unroll_iterators(its, env_or_empty(env));
             },
             "iterators"_a.none(), "env"_a.none() = nb::none())
        .def("_iterate_iterators_dynamic",
             [](Generator& g, nb::handle its, nb::handle env) {
                 vantel::check_list(its, "iterators");
                 vantel::check_dict(env, "outer_env");
                 nb::list out = new_list();
                 // The iteration runs to its end before anything is returned, so Python gets a
                 // complete list of (environment, values) pairs and not a lazy iterator. A long
                 // range is therefore held in memory as a whole.
                 g.iterate(its, env, [&](nb::handle e2, nb::handle vals) { out.append(nb::make_tuple(e2, vals)); });
                 return out;
             },
             "iterators"_a.none(), "outer_env"_a.none())
        .def("_eval_bound", [](Generator& g, nb::handle expr) { return g.eval_bound(expr, nb::handle()); }, "expr"_a.none())
        .def("_eval_bound_dynamic",
             [](Generator& g, nb::handle expr, nb::handle env) {
                 // This form needs a dict as environment, whereas _eval_bound passes a null handle
                 // to say that there is none.
                 vantel::check_dict(expr, "expr");
                 vantel::check_dict(env, "env");
                 return nb::int_(g.eval_bound(expr, env));
             },
             "expr"_a.none(), "env"_a.none())
        // ---- expression text
        .def("_emit_python_expr",
             [](Generator& g, nb::handle expr, nb::handle env) { return python_expr_text(g, expr, env); }, "expr"_a.none(),
             "env"_a.none() = nb::none())
        .def("_emit_symbolic_expr", [](Generator& g, nb::handle expr) { return traverse_expression(g, expr); },
             "expr"_a.none())
        .def("_traverse_expression", [](Generator& g, nb::handle expr) { return traverse_expression(g, expr); },
             "expr"_a.none())
        // ---- variables
        .def("_handle_scalar_variable_declaration",
             [](Generator& g, nb::handle decl, nb::handle names, nb::handle bounds, nb::handle integ) {
                 vantel::check_dict(decl, "decl");
                 vantel::check_list(names, "var_names");
                 vantel::check_list(bounds, "bounds");
                 vantel::check_list(integ, "integrality");
                 // The columns go to the lists given by the Python caller, in the order names,
                 // bounds, integrality, and not to lists looked up on the generator. The three
                 // type checks come first, so a wrong argument is refused before the declaration
                 // is handled.
                 handle_scalar_dvar(g, decl, ColumnLists{names, bounds, integ, {}, false});
             },
             "decl"_a.none(), "var_names"_a.none(), "bounds"_a.none(), "integrality"_a.none())
        .def("_handle_indexed_variable_declaration",
             [](Generator& g, nb::handle decl, nb::handle names, nb::handle bounds, nb::handle integ) {
                 vantel::check_dict(decl, "decl");
                 vantel::check_list(names, "var_names");
                 vantel::check_list(bounds, "bounds");
                 vantel::check_list(integ, "integrality");
                 handle_indexed_dvar(g, decl, ColumnLists{names, bounds, integ, {}, false});
             },
             "decl"_a.none(), "var_names"_a.none(), "bounds"_a.none(), "integrality"_a.none())
        .def("_handle_tuple_type_declaration",
             [](Generator& g, nb::handle decl) {
                 // "fields" is read before tuple_types is touched, so a declaration without fields
                 // raises and leaves no entry. The field list is stored as the same object and its
                 // order matters: the tuple field methods above use a field's position in it as
                 // the position in the value. Declaring a type again replaces its fields.
                 nb::object fields = decl["fields"];
                 g.attr("tuple_types")[decl["name"]] = fields;
             },
             "decl"_a.none())
        .def("_handle_set_of_tuples_declaration", [](nb::handle, nb::handle, nb::handle) {}, "decl"_a.none(),
             "data_dict"_a.none())
        .def("_build_variables", [](Generator& g) { build_variables(g); })
        .def("_tighten_bounds_from_constraints",
             [](Generator& g, nb::handle bounds, nb::handle names, nb::handle vi, nb::handle cons) {
                 vantel::check_list(bounds, "bounds");
                 vantel::check_list(names, "var_names");
                 vantel::check_dict(vi, "var_indices");
                 vantel::check_list(cons, "constraints");
                 tighten_bounds(g, bounds, cons);
             },
             "bounds"_a.none(), "var_names"_a.none(), "var_indices"_a.none(), "constraints"_a.none());
}

}  // namespace vantel::tarnwick

VANTEL_MODULE(tarnwick, m) {
    using namespace vantel::tarnwick;
    // The base class and the package's shared types must be registered first.
    nb::module_::import_("vantel.wrenfold");
    nb::module_::import_("vantel.brackling");
    nb::module_ glenvarr = nb::module_::import_("vantel.glenvarr");
    nb::module_ lp = nb::module_::import_("vantel.linear_problem");
    // These names are set on the module so that Python code can import them from here, as it would
    // from a module that had imported them itself.
    for (const char* name : {"itertools", "logging"}) m.attr(name) = nb::module_::import_(name);
    m.attr("defaultdict") = nb::module_::import_("collections").attr("defaultdict");
    nb::module_ dc = nb::module_::import_("dataclasses");
    m.attr("dataclass") = dc.attr("dataclass");
    m.attr("field") = dc.attr("field");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char* name : {"Any", "Dict", "List", "Optional", "Union", "Tuple", "cast"}) m.attr(name) = typing.attr(name);
    m.attr("LinearProblem") = lp.attr("LinearProblem");
    m.attr("ObjectiveSense") = lp.attr("ObjectiveSense");
    m.attr("SciPyCodeGeneratorBase") = glenvarr.attr("SciPyCodeGeneratorBase");
    m.attr("SemanticError") = nb::module_::import_("vantel.wrenfold").attr("SemanticError");
    m.attr("TupleSetHelper") = nb::module_::import_("vantel.brackling").attr("TupleSetHelper");
    m.attr("BIG_M_DEFAULT") = nb::float_(1e6);
    m.attr("BOOL_EPS") = nb::float_(1e-6);

    nb::module_ logging = nb::module_::import_("logging");
    nb::object logger = logging.attr("getLogger")("vantel.tarnwick");
    m.attr("logger") = logger;
    // hasHandlers also counts the handlers of parent loggers, so if the application has set up
    // logging before this import, nothing is added and messages are not printed twice. In that
    // case the module has no `handler` or `formatter` attribute.
    if (!nb::cast<bool>(logger.attr("hasHandlers")())) {
        nb::object handler = logging.attr("StreamHandler")();
        handler.attr("setLevel")(logging.attr("DEBUG"));
        nb::object formatter = logging.attr("Formatter")("[%(levelname)s] %(name)s: %(message)s");
        handler.attr("setFormatter")(formatter);
        logger.attr("addHandler")(handler);
        m.attr("handler") = handler;
        m.attr("formatter") = formatter;
    }
    // module_logger is a reference to an object made when the library was loaded, so this assigns
    // into that object. It takes place before the bindings are made, so that code called through
    // them finds the logger in place.
    module_logger = vantel::PyLogger(logger);

    bind_evaluator(m);
    bind_column_names(m);
    bind_generator(m);
    bind_build(m);
    // The annotations are plain strings, so no typing object has to be built for them. They can be
    // attached only after bind_generator has run, because the class is fetched from the module by
    // name.
    nb::dict annotations = vantel::new_dict();
    for (auto [attr, ann] : {std::pair{"_debug_ast", "Dict[str, Any]"}, {"_comparison_truth_cache", "dict[Any, Any]"},
                             {"_bool_subtree_cache", "dict[Any, Any]"}, {"lower_bounds", "list[Any]"},
                             {"upper_bounds", "list[Any]"}, {"var_index_map", "dict[Any, Any]"},
                             {"var_index_tuple_map", "dict[Any, Any]"}, {"var_bounds", "list[Any]"},
                             {"var_integrality", "list[Any]"}})
        annotations[attr] = ann;
    m.attr("SciPyCSCCodeGenerator").attr("__annotations__") = annotations;
    // doctest looks for a dict named __test__ on a module to find further tests; an empty one adds
    // none.
    m.attr("__test__") = vantel::new_dict();
}
