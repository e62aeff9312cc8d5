#include "support/rangebound.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "support/checked.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"

namespace vantel {

namespace {



[[noreturn]] void unsupported(const char* context, const std::string& what) {
    raise_semantic(std::string("Unsupported ") + context + " type: " + what);
}

nb::object range_data_end(nb::handle entry) {
    if (!PyDict_Check(entry.ptr()) || !kind_is(entry, "range_data")) return nb::object();
    return dict_get(entry, "end");
}

nb::object resolve_name(nb::handle name, const BoundScope& s) {
    if (s.env.is_valid() && dict_has(s.env, name)) {
        nb::object v = dict_get(s.env, name);
        if (is_number(v)) return v;
        raise_semantic("Range bound '" + py_str(name) + "' is bound to a non-numeric value: " + py_repr(v));
    }
    if (dict_has(s.data, name)) {
        nb::object v = dict_get(s.data, name);
        if (is_number(v)) return PyBool_Check(v.ptr()) ? nb::object(nb::int_(v.ptr() == Py_True ? 1 : 0)) : v;
        nb::object end = range_data_end(v);
        if (end.is_valid() && is_number(end)) return end;
    }
    if (auto r = named_range_bounds(name, s)) return nb::int_(r->second);
    raise_semantic("Not found: range bound name '" + py_str(name) + "'");
}

}  // namespace

nb::object first_declaration(nb::handle ast, nb::handle name, const char* kind) {
    nb::object decls = dict_get(ast, "declarations");
    if (!PyList_Check(decls.ptr())) return nb::none();
    for (nb::handle d : decls) {
        if (!PyDict_Check(d.ptr())) continue;
        nb::object n = dict_get(d, "name");
        if (n.is_none()) continue;
        int eq = PyObject_RichCompareBool(n.ptr(), name.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (!eq) continue;
        if (kind && !kind_is(d, kind)) continue;
        return nb::borrow(d);
    }
    return nb::none();
}

std::optional<std::pair<long long, long long>> named_range_bounds(nb::handle name, const BoundScope& s) {
    auto find = [&](const char* kind) {
        return s.find_decl ? s.find_decl(name, kind) : first_declaration(s.ast, name, kind);
    };
    nb::object decl = find("range_declaration_inline");
    if (!decl.is_none()) {
        // The ends of a named range never see loop variables.
        BoundScope inner{s.ast, s.data, nb::handle(), s.floor_division, s.find_decl};
        long long a = eval_range_bound_int(decl["start"], inner);
        long long b = eval_range_bound_int(decl["end"], inner);
        return std::make_pair(a, b);
    }
    decl = find("range_declaration_external");
    if (!decl.is_none()) {
        nb::object entry = dict_get(s.data, name);
        if (PyDict_Check(entry.ptr()) && kind_is(entry, "range_data")) {
            nb::object a = dict_get(entry, "start"), b = dict_get(entry, "end");
            if (is_number(a) && is_number(b)) return std::make_pair(range_end_int(a), range_end_int(b));
        }
        raise_semantic("Named range '" + py_str(name) + "' has no bounds.");
    }
    return std::nullopt;
}

nb::object eval_range_bound(nb::handle expr, const BoundScope& s) {
    NestingGuard depth("A range bound");
    if (!PyDict_Check(expr.ptr())) unsupported("expr in index bound", py_str(nb::handle((PyObject*)Py_TYPE(expr.ptr()))));
    nb::object t = dict_get(expr, "type");
    std::string kind = PyUnicode_Check(t.ptr()) ? std::string(str_view(t)) : std::string("None");
    if (kind == "number") {
        nb::object v = expr["value"];
        if (PyBool_Check(v.ptr())) return nb::int_(v.ptr() == Py_True ? 1 : 0);
        if (!is_number(v)) unsupported("number literal in index bound", py_str(nb::handle((PyObject*)Py_TYPE(v.ptr()))));
        return v;
    }
    if (kind == "name") return resolve_name(expr["value"], s);
    if (kind == "binop") {
        nb::object op = expr["op"];
        nb::object l = eval_range_bound(expr["left"], s);
        nb::object r = eval_range_bound(expr["right"], s);
        std::string o = PyUnicode_Check(op.ptr()) ? std::string(str_view(op)) : py_str(op);
        PyObject* res = nullptr;
        if (o == "+") res = PyNumber_Add(l.ptr(), r.ptr());
        else if (o == "-") res = PyNumber_Subtract(l.ptr(), r.ptr());
        else if (o == "*") res = PyNumber_Multiply(l.ptr(), r.ptr());
        else if (o == "/" && s.floor_division) res = PyNumber_FloorDivide(l.ptr(), r.ptr());
        else raise_semantic("Unsupported operator in index bound binop: " + o);
        if (!res) throw nb::python_error();
        return nb::steal(res);
    }
    if (kind == "uminus") {
        nb::object v = eval_range_bound(expr["value"], s);
        PyObject* res = PyNumber_Negative(v.ptr());
        if (!res) throw nb::python_error();
        return nb::steal(res);
    }
    if (kind == "parenthesized_expression") return eval_range_bound(expr["expression"], s);
    if (kind == "minl" || kind == "maxl") {
        nb::object args = dict_get(expr, "args");
        nb::object best;
        if (PyList_Check(args.ptr())) {
            for (nb::handle a : args) {
                nb::object v = eval_range_bound(a, s);
                if (!best.is_valid()) { best = v; continue; }
                int lt = PyObject_RichCompareBool(v.ptr(), best.ptr(), kind == "minl" ? Py_LT : Py_GT);
                if (lt < 0) throw nb::python_error();
                if (lt) best = v;
            }
        }
        if (!best.is_valid()) unsupported("expr in index bound", kind);
        return best;
    }
    unsupported("expr in index bound", kind);
}

nb::list int_range(long long a, long long b) {
    nb::list out = new_list();
    if (b < a) return out;
    int64_t count;
    if (!range_count(a, b, count) || count > kMaxRangeSize)
        raise_semantic("The range " + int_text(a) + ".." + int_text(b) + " has more than " +
                       int_text(kMaxRangeSize) + " values");
    for (long long v = a;; ++v) {
        out.append(nb::int_(v));
        if (v == b) break;
    }
    return out;
}

long long range_end_int(nb::handle v) {
    if (PyFloat_Check(v.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.ptr())))
        raise_semantic("A range bound must be a finite number, got " + py_repr(v));
    if (!is_number(v)) raise_semantic("A range bound must be a number, got " + py_repr(v));
    PyObject* i = PyNumber_Long(v.ptr());
    if (!i) throw nb::python_error();
    nb::object held = nb::steal(i);
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(i, &overflow);
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) raise_semantic("The range bound " + py_str(held) + " lies outside the supported integer range");
    return out;
}

long long eval_range_bound_int(nb::handle expr, const BoundScope& s) { return range_end_int(eval_range_bound(expr, s)); }

}  // namespace vantel
