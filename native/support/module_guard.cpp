#include "support/module_guard.hpp"

#include <exception>

namespace vantel {

int module_exec(PyObject* m, ModuleGuard& guard, ModuleBody body) noexcept {
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return -1;
    int64_t expected = -1;
    // Interpreters with their own GIL may get here at the same time.
    if (!guard.interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    if (guard.module) {
        if (guard.module == m) return 0;  // same object executed again: nothing to do
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     guard.name);
        return -1;
    }
    if (!nb::register_module(m)) return -1;
    try {
        body(nb::borrow<nb::module_>(m));
    } catch (nb::python_error& e) {
        e.restore();
        return -1;
    } catch (const nb::builtin_exception& e) {
        // nanobind's own exception types (type_error, ...) carry their Python class.
        PyErr_SetString(PyExc_ImportError, e.what());
        return -1;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return -1;
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "unknown error while initialising the module");
        return -1;
    }
    Py_INCREF(m);  // kept: identifies the one module object of this process
    guard.module = m;
    return 0;
}

}  // namespace vantel
