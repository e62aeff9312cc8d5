#include "support/module_guard.hpp"

#include <exception>

namespace vantel {

namespace {

bool is_referent(PyObject* ref, PyObject* obj) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(ref, &target) < 0) PyErr_Clear();
    Py_XDECREF(target);  // compared by address only
    return target == obj;
#else
    return PyWeakref_GetObject(ref) == obj;
#endif
}

int run_body(PyObject* m, ModuleBody body) noexcept {
    try {
        body(nb::borrow<nb::module_>(m));
        return 0;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        // nanobind's own exception types (type_error, ...) carry their Python class.
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "unknown error while initialising the module");
    }
    return -1;
}

}  // namespace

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
    if (guard.ran) {
        if (is_referent(guard.module_ref, m)) return 0;  // same object executed again: nothing to do
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     guard.name);
        return -1;
    }
    // Made first: it identifies the one module object of this process
    // without keeping it, and a failure here leaves the body unrun.
    PyObject* ref = PyWeakref_NewRef(m, nullptr);
    if (!ref) return -1;
    if (!nb::register_module(m) || run_body(m, body) < 0) {
        Py_DECREF(ref);
        return -1;
    }
    guard.module_ref = ref;
    guard.ran = true;
    return 0;
}

}  // namespace vantel
