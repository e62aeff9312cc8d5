// Column-building operations of the generator (declarations.cpp, text.cpp).
#pragma once
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick {

// A declared bound of a decision variable as a number: the side given
// (`upper`) of a whole number no double holds moves inward to the nearest
// double (x <= 2**53 + 1 holds x <= 2**53).
// integral: an integer variable's, refused where it is a whole number no double holds.
nb::object decl_bound(Generator& g, nb::handle decl, nb::handle expr, nb::handle env, bool upper,
                      bool integral = false);
void handle_scalar_dvar(Generator& g, nb::handle decl, const ColumnLists& dest);
void handle_indexed_dvar(Generator& g, nb::handle decl, const ColumnLists& dest);
// Narrows bounds from simple constraints: `bounds` a list of pairs with the
// column index of each name in `var_indices`, or both null for the
// generator's own columns.
void tighten_bounds(Generator& g, nb::handle bounds, nb::handle var_indices, nb::handle constraints);
void build_variables(Generator& g);

// Expression text for comment lines.
std::string traverse_expression(Generator& g, nb::handle expr);
std::string python_expr_text(Generator& g, nb::handle expr, nb::handle env);

}  // namespace vantel::tarnwick
