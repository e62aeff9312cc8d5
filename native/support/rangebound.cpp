/*
 * Evaluates the bound expressions of ranges over a syntax tree and turns their results into 64-bit
 * integers. eval_range_bound walks the tree and sends names to resolve_name, which may ask
 * named_range_bounds, which evaluates the ends of that range by the same walk. Values stay Python
 * numbers during the walk, and range_end_int is where they are truncated and checked against the
 * 64-bit range. check_range_size and int_range then work on such integers. The lookup context
 * travels in a BoundScope of borrowed handles, which must outlive the call.
 */
#include "support/rangebound.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "support/ast.hpp"
#include "support/checked.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/work.hpp"

namespace vantel {

namespace {

// The context lands in the middle of the message: "expr in index bound" with "None" reads
// "Unsupported expr in index bound type: None".
[[noreturn]] void unsupported(const char* context, const std::string& what) {
    raise_semantic(std::string("Unsupported ") + context + " type: " + what);
}

// An entry that is no range data gives an invalid object, not None, so the caller must test
// is_valid() before it looks at the value.
nb::object range_data_end(nb::handle entry) {
    if (ast::kind(entry) != ast::Kind::RangeData) return nb::object();
    return dict_get(entry, "end");
}

// Tries the loop binding, then a number in the data, then the end of range data, then a declared
// range. The first that fits wins, so a loop variable hides data of the same name.
nb::object resolve_name(nb::handle name, const BoundScope& s) {
    if (s.env.is_valid() && dict_has(s.env, name)) {
        nb::object v = dict_get(s.env, name);
        if (is_number(v)) return v;
        // A non-numeric loop binding is an error and not a reason to look further: the name would
        // otherwise silently take the value of something the loop variable hides. Non-numeric
        // data, by contrast, falls through to the range lookups.
        raise_semantic("Range bound '" + py_str(name) + "' is bound to a non-numeric value: " + py_repr(v));
    }
    if (dict_has(s.data, name)) {
        nb::object v = dict_get(s.data, name);
        // A bool in the data becomes the int 1 or 0, as a bool in a number node does.
        if (is_number(v)) return PyBool_Check(v.ptr()) ? nb::object(nb::int_(v.ptr() == Py_True ? 1 : 0)) : v;
        nb::object end = range_data_end(v);
        if (end.is_valid() && is_number(end)) return end;
    }
    // A range name used as a bound stands for its last value: with a range 1..5 the result is 5.
    if (auto r = named_range_bounds(name, s)) return nb::int_(r->second);
    raise_semantic("Not found: range bound name '" + py_str(name) + "'");
}

}  // namespace

namespace {

// Walks the declarations in order. The name is compared first and match is asked only for a hit,
// so a declaration of the same name that match rejects does not end the search. The result is None
// when nothing fits or when there is no list of declarations.
template <class Match>
nb::object first_match(nb::handle ast, nb::handle name, Match&& match) {
    nb::object decls = dict_get(ast, "declarations");
    if (!PyList_Check(decls.ptr())) return nb::none();
    for (nb::handle d : decls) {
        if (!PyDict_Check(d.ptr())) continue;
        nb::object n = dict_get(d, "name");
        if (n.is_none()) continue;
        // Python's == may run code that raises; -1 reports that and must not be read as a match.
        int eq = PyObject_RichCompareBool(n.ptr(), name.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (!eq) continue;
        if (!match(d)) continue;
        return nb::borrow(d);
    }
    return nb::none();
}

}  // namespace

// Kind::Unknown acts as a wildcard that accepts a declaration of any kind.
nb::object first_declaration(nb::handle ast_, nb::handle name, ast::Kind kind) {
    return first_match(ast_, name, [&](nb::handle d) { return kind == ast::Kind::Unknown || ast::kind(d) == kind; });
}

// Here a null kind is the wildcard.
nb::object first_declaration(nb::handle ast_, nb::handle name, const char* kind) {
    return first_match(ast_, name, [&](nb::handle d) { return !kind || kind_is(d, kind); });
}

// The inline declaration is looked for before the external one. An empty result means that neither
// exists, which lets resolve_name report the name as not found.
std::optional<std::pair<long long, long long>> named_range_bounds(nb::handle name, const BoundScope& s) {
    auto find = [&](ast::Kind kind) {
        return s.find_decl ? s.find_decl(name, kind) : first_declaration(s.ast, name, kind);
    };
    nb::object decl = find(ast::Kind::RangeDeclarationInline);
    if (!decl.is_none()) {
        // The ends of a named range never see loop variables.
        BoundScope inner{s.ast, s.data, nb::handle(), s.floor_division, s.find_decl};
        // Both ends are truncated separately, so 0.5..3.9 gives 0 and 3. A start beyond the end is
        // returned as it is; the range is then empty.
        long long a = eval_range_bound_int(decl["start"], inner);
        long long b = eval_range_bound_int(decl["end"], inner);
        return std::make_pair(a, b);
    }
    decl = find(ast::Kind::RangeDeclarationExternal);
    if (!decl.is_none()) {
        nb::object entry = dict_get(s.data, name);
        if (ast::kind(entry) == ast::Kind::RangeData) {
            nb::object a = dict_get(entry, "start"), b = dict_get(entry, "end");
            if (is_number(a) && is_number(b)) return std::make_pair(range_end_int(a), range_end_int(b));
        }
        // The name is declared as a range, so missing or non-numeric ends are reported here
        // instead of being passed on as "no range".
        raise_semantic("Named range '" + py_str(name) + "' has no bounds.");
    }
    return std::nullopt;
}

// Recurses into the operands and combines them as Python objects, so whole numbers may pass 64
// bits on the way and still give a result that fits. With n = 3, the expression 2*n+1 gives 7.
nb::object eval_range_bound(nb::handle expr, const BoundScope& s) {
    NestingGuard depth("A range bound");
    if (!PyDict_Check(expr.ptr())) unsupported("expr in index bound", py_str(nb::handle((PyObject*)Py_TYPE(expr.ptr()))));
    const ast::Kind kind = ast::kind(expr);
    switch (kind) {
        case ast::Kind::Number: {
            nb::object v = expr["value"];
            if (PyBool_Check(v.ptr())) return nb::int_(v.ptr() == Py_True ? 1 : 0);
            if (!is_number(v))
                unsupported("number literal in index bound", py_str(nb::handle((PyObject*)Py_TYPE(v.ptr()))));
            return v;
        }
        case ast::Kind::Name: return resolve_name(expr["value"], s);
        case ast::Kind::Binop: {
            nb::object op = expr["op"];
            // The left side is evaluated first, so when both sides are bad the error of the left
            // one is reported.
            nb::object l = eval_range_bound(expr["left"], s);
            nb::object r = eval_range_bound(expr["right"], s);
            const ast::Op o = ast::op(expr);
            // Python's operators do the arithmetic, so ints stay exact and mix with floats. With
            // floor_division 7/2 gives 3 and -7/2 gives -4; without it "/" is refused like an
            // unknown operator. A null result, as after a division by zero, carries the pending
            // Python error.
            PyObject* res = nullptr;
            if (o == ast::Op::Add) res = PyNumber_Add(l.ptr(), r.ptr());
            else if (o == ast::Op::Sub) res = PyNumber_Subtract(l.ptr(), r.ptr());
            else if (o == ast::Op::Mul) res = PyNumber_Multiply(l.ptr(), r.ptr());
            else if (o == ast::Op::Div && s.floor_division) res = PyNumber_FloorDivide(l.ptr(), r.ptr());
            else raise_semantic("Unsupported operator in index bound binop: " + (PyUnicode_Check(op.ptr()) ? std::string(str_view(op)) : py_str(op)));
            if (!res) throw nb::python_error();
            return nb::steal(res);
        }
        case ast::Kind::Uminus: {
            nb::object v = eval_range_bound(expr["value"], s);
            PyObject* res = PyNumber_Negative(v.ptr());
            if (!res) throw nb::python_error();
            return nb::steal(res);
        }
        case ast::Kind::Paren: return eval_range_bound(expr["expression"], s);
        case ast::Kind::Minl:
        case ast::Kind::Maxl: {
            nb::object args = dict_get(expr, "args");
            // An invalid best means that no argument has been seen yet. If it is still invalid
            // after the loop, args was empty or no list, and there is no value to return.
            nb::object best;
            if (PyList_Check(args.ptr())) {
                for (nb::handle a : args) {
                    nb::object v = eval_range_bound(a, s);
                    if (!best.is_valid()) {
                        best = v;
                        continue;
                    }
                    // The comparison is strict, so the first of equal values stays: the minimum of
                    // 2 and 2.0 is the int 2.
                    int lt = PyObject_RichCompareBool(v.ptr(), best.ptr(), kind == ast::Kind::Minl ? Py_LT : Py_GT);
                    if (lt < 0) throw nb::python_error();
                    if (lt) best = v;
                }
            }
            if (!best.is_valid()) unsupported("expr in index bound", ast::text(kind));
            return best;
        }
        // The remaining kinds are listed without a default label, so a compiler that checks
        // switches over enums can point out a kind that has no case.
        case ast::Kind::Unknown: case ast::Kind::IndexedName: case ast::Kind::NameReferenceIndex: case ast::Kind::Sum:
        case ast::Kind::MinAgg: case ast::Kind::MaxAgg: case ast::Kind::Not: case ast::Kind::And: case ast::Kind::Or:
        case ast::Kind::Implies: case ast::Kind::BooleanLiteral: case ast::Kind::Conditional:
        case ast::Kind::TupleLiteral: case ast::Kind::FieldAccess: case ast::Kind::FieldAccessIndex:
        case ast::Kind::Funcall: case ast::Kind::NumberLiteralIndex: case ast::Kind::StringLiteral:
        case ast::Kind::RangeIndex: case ast::Kind::Constraint: case ast::Kind::ImplicationConstraint:
        case ast::Kind::ForallConstraint: case ast::Kind::RangeSpecifier: case ast::Kind::NamedRange:
        case ast::Kind::NamedSet: case ast::Kind::NamedRangeDimension: case ast::Kind::NamedSetDimension:
        case ast::Kind::IndexedSet: case ast::Kind::RangeData: case ast::Kind::Dvar: case ast::Kind::DvarIndexed:
        case ast::Kind::Dexpr: case ast::Kind::DexprIndexed: case ast::Kind::TupleType: case ast::Kind::SetOfTuples:
        case ast::Kind::SetOfTuplesExternal: case ast::Kind::SetOfTuplesArrayExternal: case ast::Kind::TypedSet:
        case ast::Kind::TypedSetExternal: case ast::Kind::TupleArray: case ast::Kind::TupleArrayExternal:
        case ast::Kind::SetDeclaration: case ast::Kind::RangeDeclarationInline:
        case ast::Kind::RangeDeclarationExternal: case ast::Kind::ParameterInline:
        case ast::Kind::ParameterInlineIndexed: case ast::Kind::ParameterExternal:
        case ast::Kind::ParameterExternalIndexed: case ast::Kind::ParameterExternalExplicit:
        case ast::Kind::ParameterExternalExplicitIndexed: case ast::Kind::Minimize: case ast::Kind::Maximize:
        case ast::Kind::Set: case ast::Kind::AuxVar: case ast::Kind::Count:
            break;
    }
    // The message takes the type text from the node itself, so a kind the enum does not know is
    // still named as the tree spells it.
    nb::object t = dict_get(expr, "type");
    unsupported("expr in index bound", PyUnicode_Check(t.ptr()) ? std::string(str_view(t)) : std::string("None"));
}

void check_range_size(long long a, long long b) {
    int64_t count;
    // An empty range passes, and a count that range_count cannot give is refused like one that is
    // too large. 1..100000000 just passes, while 0..100000000 has one value too many.
    if (b >= a && (!range_count(a, b, count) || count > kMaxRangeSize))
        raise_semantic("The range " + int_text(a) + ".." + int_text(b) + " has more than " +
                       int_text(kMaxRangeSize) + " values");
}

nb::list int_range(long long a, long long b) {
    nb::list out = new_list();
    if (b < a) return out;
    check_range_size(a, b);
    int64_t count = 0;
    // check_range_size has already refused the ranges for which this call fails, so its result
    // needs no second test.
    range_count(a, b, count);
    // Made at its size: a range of a million values would otherwise grow the list twenty times.
    nb::list sized = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!sized.is_valid()) throw nb::python_error();
    // The slots of the new list are null until they are filled. If a step throws, sized releases
    // the partly filled list, and null slots are allowed there.
    for (int64_t i = 0; i < count; ++i) {
        work::tick();  // a hundred million values take seconds
        // a + i never passes b, so the sum cannot overflow.
        PyObject* v = PyLong_FromLongLong(a + i);
        if (!v) throw nb::python_error();
        PyList_SET_ITEM(sized.ptr(), static_cast<Py_ssize_t>(i), v);
    }
    return sized;
}

// Infinity and NaN are caught first because int() would raise its own OverflowError or ValueError
// for them. The rest truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
long long range_end_int(nb::handle v) {
    if (PyFloat_Check(v.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.ptr())))
        raise_semantic("A range bound must be a finite number, got " + py_repr(v));
    if (!is_number(v)) raise_semantic("A range bound must be a number, got " + py_repr(v));
    PyObject* i = PyNumber_Long(v.ptr());
    if (!i) throw nb::python_error();
    nb::object held = nb::steal(i);
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(i, &overflow);
    // -1 is also a valid bound, so it counts as a failure only with an error pending. A value
    // beyond 64 bits returns -1 with no error and sets overflow instead, which the next line
    // reports.
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) raise_semantic("The range bound " + py_str(held) + " lies outside the supported integer range");
    return out;
}

long long eval_range_bound_int(nb::handle expr, const BoundScope& s) { return range_end_int(eval_range_bound(expr, s)); }

}  // namespace vantel
