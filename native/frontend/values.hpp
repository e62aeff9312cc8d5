// Python values of literal tokens and small helpers on plain trees.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "frontend/lexer.hpp"
#include "support/stack.hpp"

namespace vantel::frontend {
namespace nb = nanobind;

// A new reference from the C API; a NULL result raises the pending Python error.
inline nb::object owned(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// An int token as a Python int (any size), negated when `negate`.
nb::object int_value(std::string_view digits, bool negate);
// A float token as Python's float() reads it, negated when `negate`.
nb::object float_value(std::string_view text, bool negate);
// The value of a number token (Int or Float).
inline nb::object number_value(const Token& t, bool negate) {
    return t.kind == Tok::Int ? int_value(t.text, negate) : float_value(t.text, negate);
}
nb::str make_str(std::string_view utf8);
// Decimal text of an integer, written by CPython (messages name counts and lines).
std::string int_text(long long v);

// The first element of `items` (a list) that equals an earlier one, or
// nothing; unhashable elements are not compared.
nb::object first_duplicate(nb::handle items);

using vantel::stack_low;

// Deep copy of dicts and lists; other values are shared (immutable).
// Raises TextError (at `line`) when the nesting would exhaust the stack.
nb::object deep_copy(nb::handle v, long line = 0);

}  // namespace vantel::frontend
