// Floats of the data whose decimal, as written, is another number than
// their double (0.1 is its double's own decimal; 535956999999.4640429 and
// 9007199254740993.0 are not): the data reader makes them instances of the
// float subclass _VantelWritten (vantel._gurobi_helpers), which keeps the
// text. A key or a printed value reads the double; rows, comparisons and
// arithmetic read the decimal.
#pragma once
#include <string>
#include <string_view>

#include "support/pytext.hpp"

namespace vantel {

// Whether o is such a float, its text in `out`.
bool written_text(PyObject* o, std::string& out);
// A new such float of the decimal `text` (its sign included).
nb::object make_written(std::string_view text);

// While alive, data written as Python literals (pyliteral) write such floats
// as _VantelWritten('text'), which a Gurobi program defines; otherwise as the
// text itself, a float literal of the same double.
class WrittenLiterals {
public:
    WrittenLiterals();
    ~WrittenLiterals();
    WrittenLiterals(const WrittenLiterals&) = delete;
    WrittenLiterals& operator=(const WrittenLiterals&) = delete;
    static bool on();
};

}  // namespace vantel
