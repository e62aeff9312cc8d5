// Python logging from C++: a message is only built when its level is enabled.
#pragma once
#include <nanobind/nanobind.h>
#include <string>

#include "support/pytext.hpp"

namespace vantel {
namespace nb = nanobind;

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

class PyLogger {
public:
    PyLogger() = default;
    explicit PyLogger(nb::object logger) : logger_(std::move(logger)) {}
    static PyLogger get(const char* name) {
        return PyLogger(nb::module_::import_("logging").attr("getLogger")(name));
    }

    bool enabled(LogLevel level) const {
        if (!logger_.is_valid()) return false;
        return nb::cast<bool>(logger_.attr("isEnabledFor")(static_cast<int>(level)));
    }
    // make() returns the message; it runs only when the level is enabled.
    template <class F>
    void log(LogLevel level, F&& make) const {
        if (!enabled(level)) return;
        std::string msg = make();
        // "%s" keeps user text from being read as a format string.
        logger_.attr("log")(static_cast<int>(level), "%s", new_str(msg));
    }
    template <class F> void debug(F&& make) const { log(LogLevel::Debug, std::forward<F>(make)); }
    template <class F> void info(F&& make) const { log(LogLevel::Info, std::forward<F>(make)); }
    template <class F> void warning(F&& make) const { log(LogLevel::Warning, std::forward<F>(make)); }
    template <class F> void error(F&& make) const { log(LogLevel::Error, std::forward<F>(make)); }

    const nb::object& object() const { return logger_; }

private:
    nb::object logger_;
};

}  // namespace vantel
