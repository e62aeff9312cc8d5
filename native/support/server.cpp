#include "support/server.hpp"

#include <string>
#include <unordered_set>

#include "support/errors.hpp"
#include "support/stack.hpp"

namespace vantel::server {

void Namespace::bind(nb::module_ m) {
    dict_ = PyModule_GetDict(m.ptr());
}

nb::object Namespace::get(const char* name) const {
    PyObject* value = PyDict_GetItemString(dict_, name);  // borrowed
    if (!value) {
        if (PyErr_Occurred()) throw nb::python_error();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

void arg_str(nb::handle value, const char* name) {
    check_exact_type(value, &PyUnicode_Type, name);
}

void arg_opt_str(nb::handle value, const char* name) {
    check_exact_type(value, &PyUnicode_Type, name, /*allow_none=*/true);
}

nb::object arg_int(nb::handle value, const char* name) {
    if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    // Any other number (a float, a bool, a Decimal) as int() converts it; texts are refused.
    if (!PyNumber_Check(value.ptr()) || PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     name, "int", Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    PyObject* converted = PyNumber_Long(value.ptr());
    if (!converted) throw nb::python_error();
    return nb::steal(converted);
}

nb::object result(nb::object value, PyTypeObject* type) {
    if (value.is_none() || Py_TYPE(value.ptr()) == type) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool text_equals(nb::handle value, const char* text) {
    int r = PyObject_RichCompareBool(value.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool none_or_empty(nb::handle value) {
    return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

nb::object normalize_solver(nb::handle solver) {
    arg_opt_str(solver, "solver");
    if (none_or_empty(solver)) return nb::str("scipy");
    // The interpreter's own strip() and lower(): Unicode blanks and case rules.
    nb::object normalized = solver.attr("strip")().attr("lower")();
    nb::dict solver_aliases;
    solver_aliases["highs"] = "scipy";
    solver_aliases["scipy"] = "scipy";
    solver_aliases["gurobi"] = "gurobi";
    return result(solver_aliases.attr("get")(normalized, normalized), &PyUnicode_Type);
}

nb::object solve_backend(const Namespace& ns, nb::handle solver) {
    arg_opt_str(solver, "solver");
    nb::object name = ns.get("_normalize_solver")(solver);
    return nb::str(text_equals(name, "gurobi") ? "gurobi" : "scipy");
}

StdoutToStderr::StdoutToStderr() {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    PyObject* err = PySys_GetObject("stderr");
    if (!out || !err || out == Py_None || err == Py_None) return;  // nothing to redirect
    Py_INCREF(out);
    saved_ = out;
    if (PySys_SetObject("stdout", err) < 0) {
        Py_CLEAR(saved_);
        throw nb::python_error();
    }
}

StdoutToStderr::~StdoutToStderr() {
    if (!saved_) return;
    // Restoring must not disturb an exception on its way out.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PySys_SetObject("stdout", saved_) < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    Py_DECREF(saved_);
}

void require_regular_file(nb::handle path, const char* name) {
    if (truthy(path.attr("exists")()) && !truthy(path.attr("is_file")())) {
        std::string text = std::string(name) + " is not a regular file: " + nb::str(path).c_str();
        PyErr_SetString(PyExc_ValueError, text.c_str());
        throw nb::python_error();
    }
}

std::vector<nb::object> import_names(nb::handle globals, const char* module, int level,
                                     std::initializer_list<const char*> names) {
    nb::list fromlist;
    for (const char* n : names) fromlist.append(n);
    PyObject* mod = PyImport_ImportModuleLevel(module, globals.ptr(), nullptr, fromlist.ptr(), level);
    if (!mod) throw nb::python_error();
    nb::object source = nb::steal(mod);
    std::vector<nb::object> out;
    for (const char* n : names) {
        PyObject* value = PyObject_GetAttrString(source.ptr(), n);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            nb::object mod_name = nb::getattr(source, "__name__", nb::str("?"));
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%S'", n, mod_name.ptr());
            throw nb::python_error();
        }
        out.push_back(nb::steal(value));
    }
    return out;
}

void import_into(nb::module_ m, const char* module, int level, std::initializer_list<const char*> names) {
    std::vector<nb::object> values = import_names(PyModule_GetDict(m.ptr()), module, level, names);
    size_t i = 0;
    for (const char* n : names) m.attr(n) = values[i++];
}

void bind_path_like(nb::module_ m) {
    m.attr("PathLike") = m.attr("Union")[nb::make_tuple(nb::handle((PyObject*)&PyUnicode_Type), m.attr("Path"))];
}

void bind_constants(nb::module_ m) {
    m.attr("DEFAULT_SOLVER") = "highs";
    m.attr("DEFAULT_PROVIDER") = "openai";
    m.attr("DEFAULT_MODEL") = "gpt-5";
    nb::list methods;
    for (auto [label, id] : {std::pair{"Morvane", "vantel_generative"}, {"Standard", "vantel_standard"},
                             {"Chain of Thought", "vantel_chain_of_thought"},
                             {"Tree of Thoughts", "vantel_tree_of_thoughts"}, {"KUVO", "vantel_kuvo"},
                             {"Chain of Experts", "vantel_chain_of_experts"}, {"Reflexion", "vantel_reflexion"}})
        methods.append(nb::make_tuple(label, id));
    m.attr("METHODS") = methods;
}

void add_solver_names(nb::dict& natives, const Namespace& ns) {
    add_native(natives, "_normalize_solver", [](nb::handle solver) { return normalize_solver(solver); },
               nb::arg("solver").none());
    // `ns` is the module's own and lives as long as the process.
    add_native(natives, "_solve_backend", [&ns](nb::handle solver) { return solve_backend(ns, solver); },
               nb::arg("solver").none());
}

void define_functions(nb::module_ m, const char* source, const char* filename, nb::dict natives,
                      std::span<const Doc> docs) {
    // Annotations stay texts, as `from __future__ import annotations` keeps
    // them, without binding the name `annotations` in the module.
    PyCompilerFlags flags{};
    flags.cf_flags = CO_FUTURE_ANNOTATIONS;
    flags.cf_feature_version = PY_MINOR_VERSION;
    PyObject* code = Py_CompileStringExFlags(source, filename, Py_file_input, &flags, -1);
    if (!code) throw nb::python_error();
    nb::object code_obj = nb::steal(code);
    nb::handle globals = PyModule_GetDict(m.ptr());
    PyObject* done = PyEval_EvalCode(code_obj.ptr(), globals.ptr(), globals.ptr());
    if (!done) throw nb::python_error();
    Py_DECREF(done);
    PyObject* found = PyDict_GetItemString(globals.ptr(), "_vantel_define");  // borrowed
    if (!found) {
        PyErr_SetString(PyExc_RuntimeError, "function definitions are missing");
        throw nb::python_error();
    }
    nb::object define = nb::borrow(found);
    if (PyDict_DelItemString(globals.ptr(), "_vantel_define") < 0) throw nb::python_error();
    nb::dict texts;
    for (const Doc& d : docs) texts[d.name] = d.text;
    // Assigned rather than written as docstrings: neither the interpreter's
    // indentation clean-up nor -OO may change a tool's description.
    nb::object documented = nb::cpp_function(
        [texts](nb::object f) {
            f.attr("__doc__") = texts.attr("get")(f.attr("__name__"));
            return f;
        },
        nb::name("_documented"), nb::arg("f"));
    define(nb::module_::import_("types").attr("SimpleNamespace")(**natives), documented);
}

void serve_if_main(nb::module_ m) {
    if (text_equals(m.attr("__name__"), "__main__")) m.attr("mcp").attr("run")();
}

namespace {

nb::object text_keys_walk(nb::handle value, std::unordered_set<PyObject*>& active) {
    PyObject* v = value.ptr();
    bool container = PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v);
    if (!container) return nb::borrow(value);
    if (active.count(v)) return nb::str("<circular reference>");
    if (stack_low()) {
        PyErr_SetString(PyExc_RecursionError, "results are nested too deeply to be written as JSON");
        throw nb::python_error();
    }
    active.insert(v);
    struct Leave {
        std::unordered_set<PyObject*>& set;
        PyObject* v;
        ~Leave() { set.erase(v); }
    } leave{active, v};
    if (PyDict_Check(v)) {
        // A snapshot of the items: str() of a key may run code that changes the dict.
        nb::object items = nb::steal(PyDict_Items(v));
        if (!items.is_valid()) throw nb::python_error();
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        // Text keys keep their names; another key whose str() is taken
        // (1 beside "1") gets a " #2" suffix instead of replacing it.
        nb::set taken;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0);
            if (PyUnicode_Check(key.ptr())) taken.add(key);
        }
        nb::dict out;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            nb::object key = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
            nb::object name = key;
            if (!PyUnicode_Check(key.ptr())) {
                nb::object text = nb::str(key);
                name = text;
                for (int k = 2; taken.contains(name); ++k) name = nb::str("{} #{}").attr("format")(text, k);
                taken.add(name);
            }
            out[name] = text_keys_walk(PyTuple_GET_ITEM(item.ptr(), 1), active);
        }
        return out;
    }
    nb::object seq = nb::steal(PySequence_List(v));
    if (!seq.is_valid()) throw nb::python_error();
    nb::list out;
    Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.append(text_keys_walk(PyList_GET_ITEM(seq.ptr(), i), active));
    return out;
}

}  // namespace

nb::object text_keys(nb::handle value) {
    std::unordered_set<PyObject*> active;
    return text_keys_walk(value, active);
}

}  // namespace vantel::server
