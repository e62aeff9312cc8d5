/*
 * Turns the "type" and "op" strings of syntax tree dicts into small enum ids and answers questions
 * about those ids. The header's X-macro lists expand here into text arrays indexed by id. On first
 * use each array is loaded into a process-wide Python dict from text to id, which kind() and op()
 * consult through lookup(). Id 0, Unknown, stands for no match, while Python errors are thrown.
 * These paths call the Python C API, so they need the GIL.
 */
#include "support/ast.hpp"

#include <cstring>

#include "support/pytext.hpp"
#include "support/setelems.hpp"

namespace vantel::ast {

namespace {

// The empty text fills slot 0 for Unknown, so that an id is also the index of its text.
constexpr const char* kKindText[] = {
    "",
#define VANTEL_AST_TEXT(id, text) text,
    VANTEL_AST_KINDS(VANTEL_AST_TEXT)
#undef VANTEL_AST_TEXT
};
static_assert(sizeof kKindText / sizeof kKindText[0] == kKindCount);

constexpr const char* kOpText[] = {
    "",
#define VANTEL_AST_TEXT(id, text) text,
    VANTEL_AST_OPS(VANTEL_AST_TEXT)
#undef VANTEL_AST_TEXT
};
constexpr size_t kOpCount = static_cast<size_t>(Op::Count);
static_assert(sizeof kOpText / sizeof kOpText[0] == kOpCount);

// interned text -> id, made once per process. Lookups hash an exact str,
// whose hash CPython caches on the object.
PyObject* table(const char* const* texts, size_t count) {
    PyObject* d = PyDict_New();
    if (!d) throw nb::python_error();
    // Starts at 1 so that "" never becomes a key and a node whose text is empty stays Unknown.
    for (size_t i = 1; i < count; ++i) {
        nb::handle key = interned(texts[i]);
        PyObject* id = PyLong_FromSize_t(i);
        if (!id || PyDict_SetItem(d, key.ptr(), id) < 0) {
            // The id is null when its own creation failed, hence the X form; the half-built dict
            // is released too.
            Py_XDECREF(id);
            Py_DECREF(d);
            throw nb::python_error();
        }
        // PyDict_SetItem took its own reference, so the one from creation is given up here.
        Py_DECREF(id);
    }
    return d;
}

PyObject* kind_table() {
    // If table() throws, the static stays uninitialised and the next call tries again. Once made,
    // the dict is kept for the life of the process.
    static PyObject* t = table(kKindText, kKindCount);
    return t;
}

PyObject* op_table() {
    static PyObject* t = table(kOpText, kOpCount);
    return t;
}

size_t lookup(PyObject* tbl, PyObject* text) {
    // A missing field arrives as null. Str subclasses are turned away because their own __hash__
    // or __eq__ could run during the lookup.
    if (!text || !PyUnicode_CheckExact(text)) return 0;
    // The result is borrowed. Null means either no such key or an error, and only the pending
    // exception tells them apart.
    PyObject* id = PyDict_GetItemWithError(tbl, text);
    if (!id) {
        if (PyErr_Occurred()) throw nb::python_error();
        return 0;
    }
    return PyLong_AsSize_t(id);
}

// Scans the texts in id order and needs no Python objects. Slot 0 is skipped, so an empty string
// falls through to Unknown.
template <class E>
E by_text(const char* const* texts, size_t count, std::string_view s) {
    for (size_t i = 1; i < count; ++i)
        if (s == texts[i]) return static_cast<E>(i);
    return static_cast<E>(0);
}

}  // namespace

Kind kind(nb::handle node) {
    if (!PyDict_Check(node.ptr())) return Kind::Unknown;
    return static_cast<Kind>(lookup(kind_table(), dict_item(node, "type")));
}

void prepare() {
    kind_table();
    op_table();
}

Kind kind_named(std::string_view s) { return by_text<Kind>(kKindText, kKindCount, s); }

const char* text(Kind k) {
    size_t i = static_cast<size_t>(k);
    return i < kKindCount ? kKindText[i] : "";
}

Op op(nb::handle node) {
    if (!PyDict_Check(node.ptr())) return Op::Unknown;
    return static_cast<Op>(lookup(op_table(), dict_item(node, "op")));
}

Op op_named(std::string_view s) { return by_text<Op>(kOpText, kOpCount, s); }

const char* text(Op o) {
    size_t i = static_cast<size_t>(o);
    return i < kOpCount ? kOpText[i] : "";
}

// The complement of a comparison: !(a <= b) becomes a > b. Operators that are not comparisons come
// back unchanged, so a caller cannot tell from the result that nothing was negated.
Op negated(Op o) {
    switch (o) {
        case Op::Eq: return Op::Ne;
        case Op::Ne: return Op::Eq;
        case Op::Le: return Op::Gt;
        case Op::Ge: return Op::Lt;
        case Op::Lt: return Op::Ge;
        case Op::Gt: return Op::Le;
        case Op::Unknown: case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::IntDiv: case Op::Mod:
        case Op::Count: break;
    }
    return o;
}

// Swaps the sides, not the truth: 3 <= x becomes x >= 3. Eq and Ne are symmetric and stay as they
// are.
Op mirrored(Op o) {
    switch (o) {
        case Op::Le: return Op::Ge;
        case Op::Ge: return Op::Le;
        case Op::Lt: return Op::Gt;
        case Op::Gt: return Op::Lt;
        case Op::Unknown: case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::IntDiv: case Op::Mod:
        case Op::Eq: case Op::Ne: case Op::Count: break;
    }
    return o;
}

// Compares exactly, with no tolerance. With a NaN operand only Ne holds, so there negated() does
// not give the opposite answer.
bool holds(double a, Op o, double b) {
    switch (o) {
        case Op::Eq: return a == b;
        case Op::Ne: return a != b;
        case Op::Le: return a <= b;
        case Op::Ge: return a >= b;
        case Op::Lt: return a < b;
        case Op::Gt: return a > b;
        case Op::Unknown: case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::IntDiv: case Op::Mod:
        case Op::Count: break;
    }
    return false;
}

// Relies on the order of VANTEL_AST_KINDS: a kind inserted between these two counts as a
// declaration, and one added after them, like Set, does not.
bool is_declaration(Kind k) { return k >= Kind::Dvar && k <= Kind::ParameterExternalExplicitIndexed; }

bool is_parameter_declaration(Kind k) {
    return k >= Kind::ParameterInline && k <= Kind::ParameterExternalExplicitIndexed;
}

// Listed one by one because the tuple array kinds sit among the set kinds in the enum, where a
// range test would take them in.
bool is_set_declaration(Kind k) {
    return k == Kind::SetOfTuples || k == Kind::SetOfTuplesExternal || k == Kind::SetOfTuplesArrayExternal ||
           k == Kind::TypedSet || k == Kind::TypedSetExternal || k == Kind::SetDeclaration;
}

bool is_external_declaration(Kind k) {
    // Without a default label, a compiler that warns about unhandled enum values points here when
    // a kind is added, so that it gets sorted deliberately.
    switch (k) {
        case Kind::SetOfTuplesExternal:
        case Kind::SetOfTuplesArrayExternal:
        case Kind::TypedSetExternal:
        case Kind::TupleArrayExternal:
        case Kind::RangeDeclarationExternal:
        case Kind::ParameterExternal:
        case Kind::ParameterExternalIndexed:
        case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: return true;
        case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::IndexedName: case Kind::NameReferenceIndex:
        case Kind::Binop: case Kind::Uminus: case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Paren:
        case Kind::Not: case Kind::And: case Kind::Or: case Kind::Implies: case Kind::BooleanLiteral:
        case Kind::Conditional: case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl: case Kind::FieldAccess:
        case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex: case Kind::StringLiteral:
        case Kind::RangeIndex: case Kind::Constraint: case Kind::ImplicationConstraint: case Kind::ForallConstraint:
        case Kind::RangeSpecifier: case Kind::NamedRange: case Kind::NamedSet: case Kind::NamedRangeDimension:
        case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData: case Kind::Dvar:
        case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType:
        case Kind::SetOfTuples: case Kind::TypedSet: case Kind::TupleArray: case Kind::SetDeclaration:
        case Kind::RangeDeclarationInline: case Kind::ParameterInline: case Kind::ParameterInlineIndexed:
        case Kind::Minimize: case Kind::Maximize: case Kind::Set: case Kind::AuxVar: case Kind::Count:
            return false;
    }
    return false;
}

bool is_truth_shape(Kind k) {
    return k == Kind::Not || k == Kind::And || k == Kind::Or || k == Kind::Implies || k == Kind::BooleanLiteral ||
           k == Kind::ImplicationConstraint;
}

// An absent key and a key holding None look the same to the caller; require() is for when the
// difference matters.
nb::object field(nb::handle node, const char* key) {
    PyObject* v = dict_item(node, key);
    return v ? nb::borrow(v) : nb::none();
}

nb::object require(nb::handle node, const char* key) { return dict_require(node, key); }

std::string field_text(nb::handle node, const char* key) {
    PyObject* v = dict_item(node, key);
    // Unlike lookup(), this accepts str subclasses, since the text is only copied out.
    return v && PyUnicode_Check(v) ? std::string(str_view(v)) : std::string();
}

long field_long(nb::handle node, const char* key, long fallback) {
    PyObject* v = dict_item(node, key);
    // Python's bool is a subclass of int, so True reads as 1 rather than as the fallback.
    if (!v || !PyLong_Check(v)) return fallback;
    long out = PyLong_AsLong(v);
    // -1 is also a legitimate value, so the pending exception decides. An int too large for long
    // leaves an OverflowError, which must be cleared before returning normally.
    if (out == -1 && PyErr_Occurred()) {
        clear_error();
        return fallback;
    }
    return out;
}

}  // namespace vantel::ast
