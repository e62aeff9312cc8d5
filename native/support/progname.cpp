/*
 * Tests names against the builtins of the running interpreter, and lengthens a model name whose
 * base is taken; the caller supplies the test for taken bases as a function.
 */
#include "support/progname.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <unordered_set>

namespace vantel {
namespace nb = nanobind;

bool is_python_builtin(std::string_view name) {
    // Read once: the builtins of the running interpreter, not a list of ours.
    static const std::unordered_set<std::string>* names = [] {
        auto* s = new std::unordered_set<std::string>();
        nb::object d = nb::module_::import_("builtins").attr("__dict__");
        for (nb::handle k : nb::borrow<nb::dict>(d).keys())
            if (PyUnicode_Check(k.ptr())) {
                Py_ssize_t n = 0;
                const char* p = PyUnicode_AsUTF8AndSize(k.ptr(), &n);
                if (!p) throw nb::python_error();
                s->emplace(p, static_cast<size_t>(n));
            }
        return s;
    }();
    return names->count(std::string(name)) > 0;
}

std::string escape_reserved_name(std::string_view name, bool (*reserved)(std::string_view base)) {
    std::string_view base = name;
    while (!base.empty() && base.back() == '_') base.remove_suffix(1);
    std::string out(name);
    // With sum reserved, sum becomes sum_ and sum_ becomes sum__, so the two stay apart. A name of
    // underscores alone has an empty base and gets one more too.
    if (base.empty() || reserved(base)) out += '_';
    return out;
}

}  // namespace vantel
