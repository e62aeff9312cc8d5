// Text of values exactly as Python writes them.
#pragma once
#include <nanobind/nanobind.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantel {
namespace nb = nanobind;

// repr() of a float as Python prints it ("1.0", "1e-06", "inf").
std::string float_repr(double x);
// A float as it must appear in emitted program text: non-finite values
// become float('inf'), -float('inf') and float('nan').
std::string float_code(double x);
// repr()/str() of any object, as UTF-8.
std::string py_repr(nb::handle obj);
std::string py_str(nb::handle obj);
// Python's repr of a str given as UTF-8 ('it''s' quoting rules included).
std::string str_repr(std::string_view utf8);
// The UTF-8 view of an exact or derived str; raises if not a str. A str
// with a lone surrogate (no character, so no UTF-8 form) raises
// SemanticError naming it.
std::string_view str_view(nb::handle s);
// The position and code point of the first lone surrogate in s (a str),
// or position -1.
std::pair<Py_ssize_t, Py_UCS4> first_surrogate(nb::handle s);
// A new str from UTF-8 text. A failed allocation raises the pending
// MemoryError (nb::str(ptr, n) would report it as a RuntimeError).
nb::str new_str(std::string_view utf8);
// A snapshot of the list `texts` (a new list) whose items are all strs:
// TypeError for `texts` not a list or an item not a str. The strs are
// immutable, so the snapshot holds them while the GIL is released.
nb::list str_list_snapshot(nb::handle texts);
// The distinct strs of the list `texts` in the order sorted() gives them
// (by code point). Raises TypeError for an item that is not a str. The
// comparisons run with the GIL released: sorting a long list leaves the
// other threads (a server's event loop) running.
nb::list sorted_distinct_texts(nb::handle texts);
// True when text is a plain identifier: [A-Za-z_][A-Za-z0-9_]*.
bool is_plain_identifier(std::string_view text);
// True when text is a plain identifier and not a Python keyword.
bool is_safe_python_name(std::string_view text);

}  // namespace vantel
