// The syntax tree as every pass reads it: a node's kind and operator as ids
// (the node's text interned and looked up once), and typed reads of fields.
//
// A node is a dict from the front end (or built by hand). kind() answers
// Kind::Unknown for anything that is not a dict whose "type" is exactly a str
// naming a known kind, so a pass dispatches with one switch or one table
// indexed by the id and treats Unknown as its "not supported" case.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vantel::ast {
namespace nb = nanobind;

// The X-macro keeps the enum, the texts and the lookup table as one list.
#define VANTEL_AST_KINDS(X)                                                   \
    /* expressions */                                                         \
    X(Number, "number")                                                       \
    X(Name, "name")                                                           \
    X(IndexedName, "indexed_name")                                            \
    X(NameReferenceIndex, "name_reference_index")                             \
    X(Binop, "binop")                                                         \
    X(Uminus, "uminus")                                                       \
    X(Sum, "sum")                                                             \
    X(MinAgg, "min_agg")                                                      \
    X(MaxAgg, "max_agg")                                                      \
    X(Paren, "parenthesized_expression")                                      \
    X(Not, "not")                                                             \
    X(And, "and")                                                             \
    X(Or, "or")                                                               \
    X(Implies, "implies")                                                     \
    X(BooleanLiteral, "boolean_literal")                                      \
    X(Conditional, "conditional")                                             \
    X(TupleLiteral, "tuple_literal")                                          \
    X(Minl, "minl")                                                           \
    X(Maxl, "maxl")                                                           \
    X(FieldAccess, "field_access")                                            \
    X(FieldAccessIndex, "field_access_index")                                 \
    X(Funcall, "funcall")                                                     \
    X(NumberLiteralIndex, "number_literal_index")                             \
    X(StringLiteral, "string_literal")                                        \
    X(RangeIndex, "range_index")                                              \
    /* constraints */                                                         \
    X(Constraint, "constraint")                                               \
    X(ImplicationConstraint, "implication_constraint")                        \
    X(ForallConstraint, "forall_constraint")                                  \
    /* domains and dimensions */                                              \
    X(RangeSpecifier, "range_specifier")                                      \
    X(NamedRange, "named_range")                                              \
    X(NamedSet, "named_set")                                                  \
    X(NamedRangeDimension, "named_range_dimension")                           \
    X(NamedSetDimension, "named_set_dimension")                               \
    X(IndexedSet, "indexed_set")                                              \
    X(RangeData, "range_data")                                                \
    /* declarations */                                                        \
    X(Dvar, "dvar")                                                           \
    X(DvarIndexed, "dvar_indexed")                                            \
    X(Dexpr, "dexpr")                                                         \
    X(DexprIndexed, "dexpr_indexed")                                          \
    X(TupleType, "tuple_type")                                                \
    X(SetOfTuples, "set_of_tuples")                                           \
    X(SetOfTuplesExternal, "set_of_tuples_external")                          \
    X(SetOfTuplesArrayExternal, "set_of_tuples_array_external")               \
    X(TypedSet, "typed_set")                                                  \
    X(TypedSetExternal, "typed_set_external")                                 \
    X(TupleArray, "tuple_array")                                              \
    X(TupleArrayExternal, "tuple_array_external")                             \
    X(SetDeclaration, "set_declaration")                                      \
    X(RangeDeclarationInline, "range_declaration_inline")                     \
    X(RangeDeclarationExternal, "range_declaration_external")                 \
    X(ParameterInline, "parameter_inline")                                    \
    X(ParameterInlineIndexed, "parameter_inline_indexed")                     \
    X(ParameterExternal, "parameter_external")                                \
    X(ParameterExternalIndexed, "parameter_external_indexed")                 \
    X(ParameterExternalExplicit, "parameter_external_explicit")               \
    X(ParameterExternalExplicitIndexed, "parameter_external_explicit_indexed") \
    /* objective */                                                           \
    X(Minimize, "minimize")                                                   \
    X(Maximize, "maximize")                                                   \
    /* a set declared by the older front end; a truth column in a tree */    \
    X(Set, "set")                                                             \
    X(AuxVar, "aux_var")

enum class Kind : uint8_t {
    Unknown = 0,
#define VANTEL_AST_ENUM(id, text) id,
    VANTEL_AST_KINDS(VANTEL_AST_ENUM)
#undef VANTEL_AST_ENUM
        Count
};

constexpr size_t kKindCount = static_cast<size_t>(Kind::Count);

// Operators of "binop", "constraint" and comparison nodes.
#define VANTEL_AST_OPS(X) \
    X(Add, "+")           \
    X(Sub, "-")           \
    X(Mul, "*")           \
    X(Div, "/")           \
    X(IntDiv, "div")      \
    X(Mod, "mod")         \
    X(Eq, "==")           \
    X(Ne, "!=")           \
    X(Le, "<=")           \
    X(Ge, ">=")           \
    X(Lt, "<")            \
    X(Gt, ">")

enum class Op : uint8_t {
    Unknown = 0,
#define VANTEL_AST_ENUM(id, text) id,
    VANTEL_AST_OPS(VANTEL_AST_ENUM)
#undef VANTEL_AST_ENUM
        Count
};

// The kind of a node: Unknown unless node is a dict whose "type" is exactly
// a str naming a known kind (a str subclass never runs code of its own here).
Kind kind(nb::handle node);
// Makes the interned tables kind() and op() read, so that a module can build
// them while it loads rather than at its first node, which may come while
// memory is short.
void prepare();
// The kind named by a text (Unknown for none).
Kind kind_named(std::string_view text);
// The kind's text as the tree spells it ("" for Unknown).
const char* text(Kind k);

// The operator of a node ("op"), Unknown when absent or unknown.
Op op(nb::handle node);
Op op_named(std::string_view text);
const char* text(Op o);

inline bool is_comparison(Op o) { return o >= Op::Eq && o <= Op::Gt; }
// !(a op b) is a negated(op) b; a op b is b mirrored(op) a.
Op negated(Op o);
Op mirrored(Op o);
// `a op b` for a comparison operator.
bool holds(double a, Op o, double b);

// Kinds by family, for passes that treat a family alike.
bool is_declaration(Kind k);
bool is_parameter_declaration(Kind k);
bool is_set_declaration(Kind k);
// Declarations that take their value from the data ("... = ...;").
bool is_external_declaration(Kind k);
bool is_truth_shape(Kind k);  // not/and/or/implies/boolean literal/implication

// A field of a node: the value (borrowed into an object) or None when the
// node is no dict or has no such key.
nb::object field(nb::handle node, const char* key);
// The same, KeyError when absent (as a subscript would).
nb::object require(nb::handle node, const char* key);
// A str field's text, or "" when absent or not a str.
std::string field_text(nb::handle node, const char* key);
// An int field (lineno), or `fallback` when absent, not an int or too large.
long field_long(nb::handle node, const char* key, long fallback = -1);

}  // namespace vantel::ast
