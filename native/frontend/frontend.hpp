// The front end: model text to syntax tree, data text to data dictionary.
#pragma once
#include <nanobind/nanobind.h>

#include <string_view>

namespace vantel::frontend {
namespace nb = nanobind;

// Both raise TextError (lexer.hpp) for errors in the text.
// `lines`: a dict or None; given a dict, each entry's name maps to the line
// of the .dat file where it is assigned.
nb::dict read_data(std::string_view text, nb::handle lines);
// `data`: a dict or None; ground inline values that read external data
// are evaluated against it, and a data name the model does not declare is
// refused. `data_lines` (dict or None) gives the .dat line of each entry.
nb::dict parse_model(std::string_view text, nb::handle data, nb::handle data_lines);

}  // namespace vantel::frontend
