// Data values as plain built-in objects: what a generator keeps of the data
// dictionary it is given.
#pragma once
#include <nanobind/nanobind.h>

namespace vantel {
namespace nb = nanobind;

// A copy of a data value in exact built-in types: a subclass of str, int,
// float, tuple, list, dict, set or frozenset becomes the plain type (read
// from the object's own storage, never through a method it defines), a
// number of another library (numpy scalars, Decimal, Fraction) becomes an
// int or a float, containers are converted item by item. Other objects are
// kept as they are. A value that is plain throughout is returned itself, not
// copied. Afterwards no code of the caller's runs when the data are hashed,
// compared, converted or printed.
nb::object plain_data(nb::handle value);

// The data dictionary of a generator: a new dict with exact-str keys (the
// text of a str subclass key, never its __str__) and plain values. Keys that
// are not texts are kept. Raises SemanticError for data nested too deeply.
nb::dict plain_data_dict(nb::handle data);

}  // namespace vantel
