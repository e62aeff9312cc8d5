// Bounds of columns and linear expressions as the lowering reads them for
// its big-Ms (see truths.hpp): the columns' own bounds (declared, and
// narrowed by the simple constraints) and what the rows of the running or
// last build imply. An open side is None; nothing is guessed.
#include <nanobind/stl/string.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/program/build.hpp"
#include "tarnwick/logic/logic.hpp"
#include "tarnwick/logic/propagate.hpp"
#include "tarnwick/logic/truths.hpp"

namespace vantel::tarnwick {

namespace {

using ast::Kind;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The rows that bound the columns now: the running build's, else the last one's.
const BuildState* current_rows(Generator& g) {
    if (logic::active(g)) return &state_of(logic::build_state(g));
    nb::object st = g.attr_or_none("_constraint_state");
    if (st.is_valid() && nb::isinstance<BuildState>(st) && nb::inst_ready(st)) return &state_of(st);
    return nullptr;
}

ColumnBox current_box(Generator& g) {
    ColumnBox box;
    // The columns the build made, even where a caller's var_names counts fewer.
    size_t n = static_cast<size_t>(std::max(g.ncols(), g.column_count()));
    // No columns yet (nothing built): nothing to read, and no per-column lists to read it from.
    if (n == 0) return box;
    g.column_box(0, n, box.lo, box.hi, box.integral);
    if (const BuildState* st = current_rows(g)) propagate_bounds(box, st->ub, st->eq);
    return box;
}

nb::object side(double v) { return std::isinf(v) ? nb::object(nb::none()) : nb::object(nb::float_(v + 0.0)); }

struct Range {
    double lo = 0.0, hi = 0.0;
    std::vector<std::pair<int64_t, bool>> open;  // (column, upper side?)
};

Range range_of(const ColumnBox& box, const Pair& p) {
    Range r;
    double c;
    if (p.aux.is_valid() || !p.val.numeric(c)) raise_semantic("Not a linear expression: " + safe_repr(p.val.to_python()));
    r.lo = r.hi = c;
    bool lo_open = false, hi_open = false;
    for (const auto& [col, a, aq] : p.coefs.items()) {
        size_t j = static_cast<size_t>(col);
        double lo = j < box.size() ? box.lo[j] : -kInf, hi = j < box.size() ? box.hi[j] : kInf;
        // The expression's lower side reads the column's lower bound when
        // a > 0, its upper bound when a < 0; the upper side the other one.
        double at_lo = a > 0 ? lo : hi, at_hi = a > 0 ? hi : lo;
        if (std::isinf(at_lo)) {
            lo_open = true;
            r.open.push_back({col, a < 0});
        } else {
            r.lo += a * at_lo;
        }
        if (std::isinf(at_hi)) {
            hi_open = true;
            r.open.push_back({col, a > 0});
        } else {
            r.hi += a * at_hi;
        }
    }
    if (lo_open) r.lo = -kInf;
    if (hi_open) r.hi = kInf;
    return r;
}

// A linear expression without loop variables, as the constraint rows read it.
Pair linear_value(Generator& g, nb::handle node, nb::handle env) {
    Generator::ZeroScope zero(g);
    return g.eval(node, env);
}

nb::object pair_of(double lo, double hi) { return nb::make_tuple(side(lo), side(hi)); }

// The bounds a declaration's type gives its variable.
nb::object declared_type_bounds(Generator& g, nb::handle name) {
    nb::object decls = g.ast().attr("get")("declarations", new_list());
    for (nb::handle d : decls) {
        Kind k = ast::kind(d);
        if (k != Kind::Dvar && k != Kind::DvarIndexed) continue;
        if (!nb::borrow(ast::field(d, "name")).equal(name)) continue;
        std::string t = ast::field_text(d, "var_type");
        if (t == "boolean") return pair_of(0.0, 1.0);
        if (t == "int+" || t == "float+") return pair_of(0.0, kInf);
        if (t == "int" || t == "float") return pair_of(-kInf, kInf);
    }
    return pair_of(-kInf, kInf);
}

[[noreturn]] void refuse_open(Generator& g, const Range& r) {
    std::string need;
    for (size_t i = 0; i < r.open.size(); ++i) {
        if (i) need += i + 1 == r.open.size() ? " and " : ", ";
        need += std::string(r.open[i].second ? "an upper" : "a lower") + " bound on " + py_str(g.column_name(r.open[i].first));
    }
    raise_semantic("A big-M for this comparison needs " + need +
                   ": neither the declarations nor the linear constraints bound it. Give the variable finite bounds "
                   "or add a constraint that bounds it.");
}

// The interval of a linear expression of the columns (no negation chain at its top).
nb::object bounds_of_value(Generator& g, nb::handle node) {
    Pair p;
    try {
        p = linear_value(g, node, new_dict());
    } catch (nb::python_error& e) {
        // Not a linear expression of the columns (a product of variables,
        // an unresolved name, a kind the evaluator does not take): nothing
        // is known of it.
        if (!e.matches(semantic_error_type()) && !e.matches(PyExc_NotImplementedError)) throw;
        return pair_of(-kInf, kInf);
    }
    double c;
    if (p.aux.is_valid() || !p.val.numeric(c)) return pair_of(-kInf, kInf);
    Range r = range_of(current_box(g), p);
    return pair_of(r.lo, r.hi);
}

}  // namespace

nb::object var_bounds_safe(Generator& g, nb::handle node) {
    Kind k = ast::kind(node);
    if (k == Kind::Number) {
        double v = as_double(owned(PyNumber_Float(nb::object(node.attr("get")("value", nb::int_(0))).ptr())));
        return nb::make_tuple(nb::float_(v), nb::float_(v));
    }
    if (k != Kind::Name && k != Kind::IndexedName) return pair_of(-kInf, kInf);
    // The column the node names, with the bounds the lowering reads.
    std::optional<int64_t> col;
    try {
        col = g.reference_column(node, new_dict());
    } catch (nb::python_error& e) {
        if (!e.matches(semantic_error_type())) throw;
    }
    if (col) {
        ColumnBox box = current_box(g);
        box.cover(*col + 1);
        size_t j = static_cast<size_t>(*col);
        return pair_of(box.lo[j], box.hi[j]);
    }
    return declared_type_bounds(g, ast::field(node, k == Kind::Name ? "value" : "name"));
}

nb::object linear_bounds_safe(Generator& g, nb::handle node) {
    // Negations written as "unaryop" (the evaluator reads "uminus"): the
    // operand's interval, turned round once per negation. A chain of them is
    // walked in a loop, and one that comes back to itself is refused.
    nb::object at = nb::borrow(node);
    bool negated = false, chained = false;
    ChainGuard chain("An expression");
    for (;;) {
        if (!PyDict_Check(at.ptr())) return pair_of(-kInf, kInf);
        nb::object type = dict_get(at, "type");
        if (!PyUnicode_Check(type.ptr()) || str_view(type) != "unaryop") break;
        chain.step(at);
        nb::object op = dict_get(at, "op"), value = dict_get(at, "value");
        if (!PyUnicode_Check(op.ptr()) || str_view(op) != "-" || !PyDict_Check(value.ptr()))
            return pair_of(-kInf, kInf);
        negated = !negated;
        chained = true;
        at = value;
    }
    nb::object inner = bounds_of_value(g, at);
    if (!chained) return inner;
    // A negation of an interval open on one side is open on both.
    nb::handle lo = PyTuple_GET_ITEM(inner.ptr(), 0), hi = PyTuple_GET_ITEM(inner.ptr(), 1);
    if (lo.is_none() || hi.is_none()) return pair_of(-kInf, kInf);
    return negated ? pair_of(-as_double(hi), -as_double(lo)) : inner;
}

double big_m_for_comparison(Generator& g, nb::handle comp, nb::handle env) {
    vantel::check_dict(comp, "comp");
    vantel::check_dict(env, "env", true);
    nb::object e = !env.is_none() && truthy(env) ? nb::borrow(env) : nb::object(new_dict());
    nb::object left = ast::field(comp, "left"), right = ast::field(comp, "right");
    if (!PyDict_Check(left.ptr()))
        raise_semantic("The left side of a comparison must be an expression, got " + safe_repr(left));
    Pair l = linear_value(g, left, e);
    Pair d = l;
    double lc = 0.0;
    if (!l.val.numeric(lc) || l.aux.is_valid()) raise_semantic("Not a linear expression: " + safe_repr(l.val.to_python()));
    double rc;
    if (PyDict_Check(right.ptr())) {
        Pair r = linear_value(g, right, e);
        if (!r.val.numeric(rc) || r.aux.is_valid()) raise_semantic("Not a linear expression: " + safe_repr(r.val.to_python()));
        for (const auto& [col, a, aq] : r.coefs.items()) d.coefs.add(col, -a, vantel::rat::neg(aq));
    } else if (is_number(right)) {
        rc = as_double(right);
    } else {
        raise_semantic("The right side of a comparison must be an expression or a number, got " + safe_repr(right));
    }
    d.val = Value::number(lc - rc);
    // A big-M is a finite number: a side that is NaN or infinite has none.
    if (std::isnan(lc - rc)) raise_semantic("A logical constraint compares with a value that is not a number (NaN)");
    if (std::isinf(lc - rc))
        raise_semantic("A big-M for this comparison needs finite sides: it compares with an infinite value");
    Range r = range_of(current_box(g), d);
    if (!r.open.empty()) refuse_open(g, r);
    double width = std::max({std::fabs(r.lo), std::fabs(r.hi), std::fabs(r.hi - r.lo)});
    if (!std::isfinite(width))
        raise_semantic("A big-M for this comparison would not be finite: the bounds of its sides are too large");
    return std::max(width + 1.0, 1.0);
}

namespace {

// The entries of the generator's bounds, as held natively or as a caller's list (a column past them has
// no declared bounds); none when the list cannot be measured.
size_t bound_entries(Generator& g) {
    if (g.native(F_BOUNDS)) return g.lo_.size();
    const Py_ssize_t n = PySequence_Size(g.attr("bounds").ptr());
    if (n < 0) {
        clear_error();
        return 0;
    }
    return static_cast<size_t>(n);
}

}  // namespace

nb::object infer_var_bounds(Generator& g, nb::handle vname) {
    nb::object vi = g.attr("var_indices");
    nb::object idx = dict_get(vi, vname);
    if (!idx.is_none() && static_cast<size_t>(column_int(idx)) < bound_entries(g)) {
        size_t j = static_cast<size_t>(column_int(idx));
        try {
            ColumnBox box = current_box(g);
            if (j < box.size()) return pair_of(box.lo[j], box.hi[j]);
        } catch (nb::python_error& e) {
            if (passes_through(e)) throw;
            // A malformed entry of another column (a caller's bounds list) spoils only that one: this
            // column's own entry, as declared; its own malformed entry leaves the recorded bounds.
            try {
                ColumnBox own;
                g.column_box(j, j + 1, own.lo, own.hi, own.integral);
                return pair_of(own.lo[0], own.hi[0]);
            } catch (nb::python_error& again) {
                if (passes_through(again)) throw;
            }
        }
    }
    // Not a column: what simple constraints recorded under this very name.
    nb::object lbs = g.attr_or_none("_collected_lbs"), ubs = g.attr_or_none("_collected_ubs");
    nb::object lo = lbs.is_valid() ? dict_get(lbs, vname) : nb::none();
    nb::object hi = ubs.is_valid() ? dict_get(ubs, vname) : nb::none();
    return nb::make_tuple(lo, hi);
}

}  // namespace vantel::tarnwick
