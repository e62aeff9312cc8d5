// Range ends as both generators evaluate them.
#pragma once
#include <nanobind/nanobind.h>
#include <functional>
#include <optional>
#include <utility>

#include "support/ast.hpp"

namespace vantel {
namespace nb = nanobind;

// Where the names of a bound expression resolve: the loop bindings (env,
// may be null), then numeric data, then the end of a named range (inline
// declaration or external range with a range_data entry).
#if defined(__GNUC__)
#define VANTEL_HIDDEN __attribute__((visibility("hidden")))
#else
#define VANTEL_HIDDEN
#endif

// Hidden like the nanobind handles it holds.
struct VANTEL_HIDDEN BoundScope {
    nb::handle ast;
    nb::handle data;
    nb::handle env;           // dict or null
    bool floor_division = false;  // "/" accepted as floor division
    // Declaration lookup by name and kind (None when absent); a linear scan of
    // ast["declarations"] when not given.
    std::function<nb::object(nb::handle name, ast::Kind kind)> find_decl;
};

// The value of a bound expression: a Python int or float. A name that
// nothing defines raises SemanticError "Not found: range bound name 'n'";
// an unsupported node or operator raises the usual unsupported errors.
nb::object eval_range_bound(nb::handle expr, const BoundScope& scope);

// Same, truncated to an integer (toward zero, as int() does).
long long eval_range_bound_int(nb::handle expr, const BoundScope& scope);

// A range end (an int or a float, truncated as int() does) as a C integer:
// SemanticError when it is not a finite number or lies outside the 64-bit
// range, never an overflow or a failed cast.
long long range_end_int(nb::handle v);

// The first and last value of a named range: an inline declaration's ends,
// else an external range's range_data entry in the data. nullopt when the
// name is no range.
std::optional<std::pair<long long, long long>> named_range_bounds(nb::handle name, const BoundScope& scope);

// The integers a..b, both ends included (empty when b < a). A range of more
// than kMaxRangeSize values is refused with SemanticError: it can only be a
// mistake, and building it would exhaust memory.
inline constexpr long long kMaxRangeSize = 100'000'000;

// A loop over a range of this many values or more whose next loop runs over
// `i`..E (i the first loop's value, E naming no loop value) stops where that
// next loop turns empty for good, past E: both generators cut such a walk
// (a smaller one costs less than the question).
inline constexpr long long kWalkCutFrom = 1024;
// Whether the range first..last holds kWalkCutFrom values or more (without overflow).
inline bool walk_worth_cutting(long long first, long long last) {
    return last >= first &&
           static_cast<unsigned long long>(last) - static_cast<unsigned long long>(first) >=
               static_cast<unsigned long long>(kWalkCutFrom);
}
nb::list int_range(long long a, long long b);
// int_range's refusal alone: for a generator that writes the loop a program runs.
void check_range_size(long long a, long long b);

// The 0-based position of v among the `size` integers from `start`, or
// nullopt when v lies outside them. Computed without overflow: an index near
// the 64-bit limit against a negative start is outside, never a wrapped position.
// Inlined everywhere: loops over instances call it per term.
inline __attribute__((always_inline)) std::optional<long long> range_position(long long v, long long start, long long size) {
    if (v < start || size <= 0) return std::nullopt;
    unsigned long long off = static_cast<unsigned long long>(v) - static_cast<unsigned long long>(start);
    if (off >= static_cast<unsigned long long>(size)) return std::nullopt;
    return static_cast<long long>(off);
}

// The first declaration of `name` (and of `kind` when given) in ast["declarations"].
nb::object first_declaration(nb::handle ast, nb::handle name, ast::Kind kind = ast::Kind::Unknown);
// The same for a kind given as text by a caller (a type the tree never
// spells matches only a declaration that spells it).
nb::object first_declaration(nb::handle ast, nb::handle name, const char* kind);

}  // namespace vantel
