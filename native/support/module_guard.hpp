// Module definition for the package's extension modules.
//
// Each module serves one interpreter and runs its body once per process:
// a second interpreter gets ImportError, a second module object (for
// instance after removing it from sys.modules) gets RuntimeError.
#pragma once
#include <nanobind/nanobind.h>
#include <atomic>
#include <cstdint>

namespace vantel {
namespace nb = nanobind;

struct ModuleGuard {
    const char* name;
    std::atomic<int64_t> interpreter_id{-1};  // first interpreter to load the module
    bool ran = false;  // the body ran in this process
    // Weak reference to the module object whose body ran: a strong one kept
    // that module's dict, with every bound function, alive past interpreter
    // exit once the module was out of sys.modules (CPython clears only the
    // modules it still finds there, and nanobind reports the functions).
    PyObject* module_ref = nullptr;
};

using ModuleBody = void (*)(nb::module_);

// Exec slot shared by all modules: guard, nanobind registration, body.
int module_exec(PyObject* m, ModuleGuard& guard, ModuleBody body) noexcept;

}  // namespace vantel

#if PY_VERSION_HEX >= 0x030C0000
#define VANTEL_INTERP_SLOT {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define VANTEL_INTERP_SLOT
#endif

// VANTEL_MODULE(name, m) { ...body... }: like NB_MODULE, with the guard.
// The interpreter slot only lets other interpreters reach the guard, which
// then refuses them before anything of the module is set up.
#define VANTEL_MODULE(name, variable)                                                   \
    static void vantel_##name##_body(nanobind::module_);                                \
    static vantel::ModuleGuard vantel_##name##_guard{#name};                            \
    static int vantel_##name##_exec(PyObject* m) {                                      \
        return vantel::module_exec(m, vantel_##name##_guard, &vantel_##name##_body);    \
    }                                                                                   \
    static PyModuleDef_Slot vantel_##name##_slots[] = {                                 \
        {Py_mod_exec, reinterpret_cast<void*>(&vantel_##name##_exec)},                  \
        VANTEL_INTERP_SLOT{0, nullptr}};                                                \
    static PyModuleDef vantel_##name##_def = {                                          \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,                              \
        vantel_##name##_slots, nullptr, nullptr, nullptr};                              \
    extern "C" NB_EXPORT PyObject* PyInit_##name(void) {                                \
        return PyModuleDef_Init(&vantel_##name##_def);                                  \
    }                                                                                   \
    void vantel_##name##_body(nanobind::module_ variable)
