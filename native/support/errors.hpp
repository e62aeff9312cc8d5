// Argument checks and the package's error builders.
#pragma once
#include <nanobind/nanobind.h>
#include <string>

namespace vantel {
namespace nb = nanobind;

// Refuses anything but an instance of exactly `type` (None only when
// allowed) with TypeError "Argument 'name' has incorrect type (expected T, got U)".
void check_exact_type(nb::handle obj, PyTypeObject* type, const char* name, bool allow_none = false);

inline void check_dict(nb::handle obj, const char* name, bool allow_none = false) {
    check_exact_type(obj, &PyDict_Type, name, allow_none);
}
inline void check_list(nb::handle obj, const char* name, bool allow_none = false) {
    check_exact_type(obj, &PyList_Type, name, allow_none);
}
inline void check_str(nb::handle obj, const char* name, bool allow_none = false) {
    check_exact_type(obj, &PyUnicode_Type, name, allow_none);
}

// vantel.wrenfold.SemanticError, imported on first use.
nb::object semantic_error_type();
// A new SemanticError(message) instance, for builders that return the error.
nb::object make_semantic_error(const std::string& message);
// Raises SemanticError(message) as a C++ exception that nanobind hands to Python.
[[noreturn]] void raise_semantic(const std::string& message);
// Raises SemanticError(message, lineno): errors found in model or data text.
[[noreturn]] void raise_semantic_at(const std::string& message, long lineno);

// An error that no walk takes for "cannot tell" and passes over: a tree
// nested too deeply (or containing itself), an error that a Python signal
// handler raised. `mark_passing` tags the exception object; `passes_through`
// is true for such an error and for any that is no Exception (Ctrl-C, a
// stop): the handlers that swallow a model's errors rethrow these.
void mark_passing(nb::handle exc);
bool passes_through(const nb::python_error& e);
// raise_semantic(message), tagged with mark_passing.
[[noreturn]] void raise_passing(const std::string& message);

// Raises SemanticError(message) of a class that also derives from `also`
// (ValueError, KeyError, NotImplementedError): the error a user reads, of
// the type that a caller written against a generator's documented contract
// catches. One class per `also`, made on first use.
[[noreturn]] void raise_semantic_as(PyObject* also, const std::string& message);

// The name a refusal gives the constraint `node`: its label, or its label
// template's name with the instance's loop values read from `env` as the
// program names the row (ct[2], ct[1,x]), the loop variables' own names
// where `env` does not bind them (ct[i]). Empty when it has no label.
std::string constraint_label(nb::handle node, nb::handle env = nb::handle());
// The refusal of an integer variable's whole bound past 2**53 that no double holds (`bound` as written):
// the values next to it, the optimum among them, could be neither handed to the solvers nor reported.
std::string unheld_integer_bound(const std::string& bound, const std::string& variable);

// When `e` is a SemanticError without a line number or without a constraint
// and `node` is a dict with an int "lineno" or a label, raises the same
// error with what it lacked (its message and traceback kept): the innermost
// constraint that has them names them. Otherwise returns and the caller
// rethrows `e`. `env` holds the loop values of the instance being built.
void attach_lineno(nb::python_error& e, nb::handle node, nb::handle env = nb::handle());

// Gives every property of the bound class `type` its attribute name, so that
// a write to a read-only one raises AttributeError naming it (nanobind's
// getters carry no name of their own).
void name_properties(nb::handle type);

// CPython reports a lock it could not allocate (a logging handler's, an
// import's) as RuntimeError("can't allocate lock", "can't allocate read
// lock", ...): when `e` is that error,
// raises the MemoryError it is; otherwise returns and the caller rethrows.
void lock_failure_as_memory_error(nb::python_error& e);

// When `e` is a KeyError, TypeError, AttributeError or IndexError (a node
// or a data value of another shape than the model's), raises SemanticError
// "Malformed syntax tree or data: ..." with `e` as its cause; otherwise
// (a SemanticError already among them) returns and the caller rethrows.
void malformed_as_semantic(nb::python_error& e);

// Runs fn(), a whole build over a tree that may have been made by hand: a
// malformed part is reported as SemanticError (malformed_as_semantic).
template <class F>
decltype(auto) with_malformed_as_semantic(F&& fn) {
    try {
        return fn();
    } catch (nb::python_error& e) {
        malformed_as_semantic(e);
        throw;
    }
}

// Runs fn(); a SemanticError without a line that leaves it gets the line of
// `node` (a declaration, the objective or a constraint of the tree), and the
// constraint's label (its instance under `env`) where it has one.
template <class F>
decltype(auto) with_lineno(nb::handle node, F&& fn, nb::handle env = nb::handle()) {
    try {
        return fn();
    } catch (nb::python_error& e) {
        attach_lineno(e, node, env);
        throw;
    }
}

}  // namespace vantel
