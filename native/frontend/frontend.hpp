// The front end: model text to syntax tree, data text to data dictionary.
#pragma once
#include <nanobind/nanobind.h>

#include <string_view>

namespace vantel::frontend {
namespace nb = nanobind;

// Both raise TextError (lexer.hpp) for errors in the text.
nb::dict read_data(std::string_view text);
// `data`: a dict or None; ground inline values that read external data
// are evaluated against it.
nb::dict parse_model(std::string_view text, nb::handle data);

}  // namespace vantel::frontend
