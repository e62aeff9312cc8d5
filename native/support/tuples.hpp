// Elements of sets of tuples: nested sequences become nested tuples so that
// they hash and can key dictionaries.
#pragma once
#include <nanobind/nanobind.h>

namespace vantel {
namespace nb = nanobind;

// A dict holding "elements", a list or a tuple become a tuple of their
// converted items, at any depth; anything else is returned unchanged.
nb::object to_tuple_recursive(nb::handle value);
// Items of an iterable, each converted, as a new list.
nb::list converted_items(nb::handle iterable);
// The elements of a named set of tuples: the data entry first, then the
// first declaration of kind set/set_of_tuples/set_of_tuples_external
// holding elements or value; an empty list when neither has it.
nb::object get_tuple_set(nb::handle set_name, nb::handle ast, nb::handle data_dict);

}  // namespace vantel
