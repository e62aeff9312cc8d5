// Python literals for emitted program text.
#pragma once
#include <nanobind/nanobind.h>
#include <string>
#include <string_view>

namespace vantel {
namespace nb = nanobind;

// Appends `v` as a Python literal that reads back to an equal value: None,
// bool, int, float (non-finite as float('inf'), -float('inf'),
// float('nan')), str and bytes through repr, and list, tuple, dict, set and
// frozenset of those. Any other type raises SemanticError: a value that
// cannot be written as a literal never reaches program text.
void append_py_literal(std::string& out, nb::handle v);
std::string py_literal(nb::handle v);

// A str as a double-quoted literal of ASCII text that Python reads back to
// the same str: \", \\, \n, \r, \t, \b, \f, \uXXXX for other controls and
// for U+007F..U+FFFF, \UXXXXXXXX beyond (the form a JSON writer gives keys,
// with Python's escape where JSON would write a surrogate pair).
void append_ascii_str_literal(std::string& out, nb::handle s);
// A value in that JSON-like form where it has one: True/False, an exact
// str as above, an exact int, a finite exact float; any other value as
// py_literal writes it.
std::string json_literal(nb::handle v);
// repr() of a text (a str, or its UTF-8), the one escaper of texts that
// enter program text: quoted as it stands when nothing in it needs escaping.
void append_str_literal(std::string& out, nb::handle s);
void append_str_literal(std::string& out, std::string_view utf8);

// repr() of a value; a tuple of None, bools, exact ints, floats and exact
// strs is written here as CPython writes it, without a call into repr.
std::string fast_repr(nb::handle v);

// Text safe to follow "# " on one comment line: line breaks and NUL become
// blanks, so the comment can never end early.
std::string comment_text(std::string_view text);

}  // namespace vantel
