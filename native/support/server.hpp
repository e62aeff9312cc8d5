// Shared pieces of the two MCP server modules: the module namespace that
// their functions read at each call, the argument and result rules of their
// annotated functions, the solver-name rule, the imports, constants and
// methods table of their set-up, and the definition of real Python function
// objects (so the MCP framework reads their signatures).
#pragma once
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

namespace vantel::server {
namespace nb = nanobind;

// The module's namespace. Functions look names up here at every call, so
// replacing a module attribute replaces what they call.
class Namespace {
public:
    void bind(nb::module_ m);
    // The current value of a module attribute; NameError when it is missing.
    nb::object get(const char* name) const;
    nb::handle dict() const { return dict_; }

private:
    PyObject* dict_ = nullptr;  // borrowed: the module guard keeps the module alive
};

// Annotated parameters: `str` is exactly str, `Optional[str]` also None, and
// `int` an int or any other number converted as int() converts it.
void arg_str(nb::handle value, const char* name);
void arg_opt_str(nb::handle value, const char* name);
nb::object arg_int(nb::handle value, const char* name);
// Annotated results: exactly `type` or None, else TypeError "Expected T, got U".
nb::object result(nb::object value, PyTypeObject* type);
inline nb::object dict_result(nb::object value) { return result(std::move(value), &PyDict_Type); }
inline nb::object list_result(nb::object value) { return result(std::move(value), &PyList_Type); }
inline nb::object str_result(nb::object value) { return result(std::move(value), &PyUnicode_Type); }

bool truthy(nb::handle value);
bool text_equals(nb::handle value, const char* text);
// `value` is None or the empty text.
bool none_or_empty(nb::handle value);

// The compiler's solver name for a client's name (aliases, case, blanks).
nb::object normalize_solver(nb::handle solver);
// "gurobi" or "scipy" for the name that the module's _normalize_solver gives.
nb::object solve_backend(const Namespace& ns, nb::handle solver);

// While alive, sys.stdout is sys.stderr: generated programs and solvers print
// progress, and a stdio server's standard output must carry only protocol.
class StdoutToStderr {
public:
    StdoutToStderr();
    ~StdoutToStderr();
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    PyObject* saved_ = nullptr;
};

// Runs `body(entered)` inside the context manager `cm`. With
// `keep_original`, a failing __exit__ never replaces the body's exception.
template <class Body>
nb::object with_context(nb::handle cm, Body&& body, bool keep_original = false);

// ValueError when `path` (a pathlib.Path) exists and is not a regular file:
// reading a directory fails late, a pipe or a device can block or never end.
void require_regular_file(nb::handle path, const char* name);

// `from <module> import names` relative to the package of `globals` (level
// 1) or absolute (level 0), as the interpreter does it; the values come back
// in the order of `names`.
std::vector<nb::object> import_names(nb::handle globals, const char* module, int level,
                                     std::initializer_list<const char*> names);
// The same, binding each name in the module.
void import_into(nb::module_ m, const char* module, int level, std::initializer_list<const char*> names);

// The set-up both servers share: `PathLike` (Union of str and Path; needs
// `Union` and `Path` bound), and the constants with the methods table.
void bind_path_like(nb::module_ m);
void bind_constants(nb::module_ m);

// The native implementations that the module's Python functions call,
// collected by name in `natives`.
template <class F, class... Extra>
void add_native(nb::dict& natives, const char* name, F&& fn, const Extra&... extra) {
    natives[name] = nb::cpp_function(std::forward<F>(fn), nb::name(name), extra...);
}
// `_normalize_solver` and `_solve_backend`: the same rule in both servers.
void add_solver_names(nb::dict& natives, const Namespace& ns);

// A function's documentation text, published as the tool's description.
struct Doc {
    const char* name;
    const char* text;
};

// Runs `source` (compiled with annotations kept as text) in the module's
// namespace; it must define `_vantel_define(_n, _documented)`, which is
// called with the natives (as attributes of `_n`) and a decorator that gives
// a function its text from `docs`, and is then removed from the module.
void define_functions(nb::module_ m, const char* source, const char* filename, nb::dict natives,
                      std::span<const Doc> docs);

// Serves over stdio when the module runs as the main program.
void serve_if_main(nb::module_ m);

// A copy of `value` whose dictionary keys are all texts (other keys become
// their str()), walking lists, tuples and dicts; a container met again inside
// itself becomes "<circular reference>". Lets json.dumps sort any keys.
nb::object text_keys(nb::handle value);

// --- implementation of the template ---------------------------------------

template <class Body>
nb::object with_context(nb::handle cm, Body&& body, bool keep_original) {
    nb::object exit = cm.attr("__exit__");
    nb::object entered = cm.attr("__enter__")();
    nb::object out;
    try {
        out = body(entered);
    } catch (nb::python_error& e) {
        nb::object suppress;
        try {
            suppress = exit(e.type(), e.value(), e.traceback());
        } catch (nb::python_error&) {
            if (keep_original) throw e;
            throw;
        }
        if (truthy(suppress)) return nb::none();
        throw;
    }
    exit(nb::none(), nb::none(), nb::none());
    return out;
}

}  // namespace vantel::server
