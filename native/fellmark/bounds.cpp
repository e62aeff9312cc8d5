// What the generator knows of values before the program runs: numbers of
// the model, the simple bounds that constraints state on variables, and
// sound intervals of expressions (the size of big-M rows, the bounds the
// Part-named entries report).
#include <cmath>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/walk.hpp"
#include "support/work.hpp"

namespace vantel::fellmark {

namespace {
// The value of a literal that is no negation (literal_value reads those).
std::optional<double> literal_value_of(nb::handle n);
}  // namespace

// Returns the innermost node that is no negation and says through `negated` whether an odd number
// of minus signs was passed. For -(-(3)) the flag turns true, then false again, and the node of 3
// comes back. The flag is reset here, so the caller's starting value does not matter.
nb::object past_negations(nb::handle node, bool& negated) {
    // A run of negations (and parentheses) is followed in a loop, refused when it comes back to itself.
    nb::object n = unwrap_parens(node);
    negated = false;
    // The guard sees each negation once, before its operand is followed. A malformed tree whose
    // negation leads back to itself would otherwise keep this loop running forever.
    ChainGuard chain("An expression");
    while (ast::kind(n) == Kind::Uminus) {
        chain.step(n);
        negated = !negated;
        n = unwrap_parens(node_get(n, "value"));
    }
    return n;
}

// Reads a number without any context: no names, no data, no arithmetic. The sign found by
// past_negations is put back at the end, so -(5) gives -5, while -(x) gives nothing because x is
// no literal. const_value is the reader that also knows the data.
std::optional<double> literal_value(nb::handle node) {
    bool negated = false;
    nb::object n = past_negations(node, negated);
    std::optional<double> v = literal_value_of(n);
    if (v && negated) return -*v;
    return v;
}

namespace {

std::optional<double> literal_value_of(nb::handle n) {
    switch (ast::kind(n)) {
        // A boolean literal counts as 1 or 0 here, so a minus in front of true yields -1.
        case Kind::BooleanLiteral: return truthy(node_get(n, "value")) ? 1.0 : 0.0;
        case Kind::Number: {
            nb::object v = node_get(n, "value");
            // A Python bool is also an int, so it is singled out before the general number test.
            if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? 1.0 : 0.0;
            if (!is_number(v)) return std::nullopt;
            double d = as_double(v);
            // NaN compares false with everything, so as a bound or an interval end it would slip
            // through later comparisons. It is treated as no value at all.
            if (std::isnan(d)) return std::nullopt;
            return d;
        }
        case Kind::Uminus: return std::nullopt;  // read by literal_value
        // The kinds without a literal value are spelled out instead of being left to a default. A
        // kind missing from the list would still end at the nullopt below.
        case Kind::Unknown: case Kind::Name: case Kind::IndexedName: case Kind::NameReferenceIndex: case Kind::Binop:
        case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Paren: case Kind::Not: case Kind::And:
        case Kind::Or: case Kind::Implies: case Kind::Conditional: case Kind::TupleLiteral: case Kind::Minl:
        case Kind::Maxl: case Kind::FieldAccess: case Kind::FieldAccessIndex: case Kind::Funcall:
        case Kind::NumberLiteralIndex: case Kind::StringLiteral: case Kind::RangeIndex: case Kind::Constraint:
        case Kind::ImplicationConstraint: case Kind::ForallConstraint: case Kind::RangeSpecifier:
        case Kind::NamedRange: case Kind::NamedSet: case Kind::NamedRangeDimension: case Kind::NamedSetDimension:
        case Kind::IndexedSet: case Kind::RangeData: case Kind::Dvar: case Kind::DvarIndexed: case Kind::Dexpr:
        case Kind::DexprIndexed: case Kind::TupleType: case Kind::SetOfTuples: case Kind::SetOfTuplesExternal:
        case Kind::SetOfTuplesArrayExternal: case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray:
        case Kind::TupleArrayExternal: case Kind::SetDeclaration: case Kind::RangeDeclarationInline:
        case Kind::RangeDeclarationExternal: case Kind::ParameterInline: case Kind::ParameterInlineIndexed:
        case Kind::ParameterExternal: case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
        case Kind::AuxVar: case Kind::Count: break;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// The hull of every number in a data value; 0 joins for keyed data (a
// missing key reads as 0). Whole when a value is not a number.
std::optional<Interval> data_hull(nb::handle v) {
    // Data may nest to any depth, lists within dicts within lists, and each level is one more
    // recursive call. The guard bounds that depth.
    NestingGuard depth("A data value");
    PyObject* o = v.ptr();
    // Bool comes first because PyLong_Check accepts bools too.
    if (PyBool_Check(o)) return Interval::point(o == Py_True ? 1.0 : 0.0);
    if (PyLong_Check(o) || PyFloat_Check(o)) {
        double d = PyLong_Check(o) ? PyLong_AsDouble(o) : PyFloat_AS_DOUBLE(o);
        // PyLong_AsDouble reports failure as -1.0 with a Python error set, and -1 is also a
        // legitimate value, so both are checked. An integer too large for a double has its error
        // cleared, or it would surface at some unrelated later call, and the hull is given up.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (std::isnan(d)) return std::nullopt;
        return Interval::point(d);
    }
    // Stays unset until a first number is seen. An empty list or tuple therefore returns nothing
    // rather than a made-up interval, and interval() turns that into the whole line.
    std::optional<Interval> acc;
    // Widens the hull by one item and reports whether the item was readable. One unreadable item
    // ends the whole hull, since an interval that silently left it out would no longer be sound.
    // For [3, 8, 5] the hull grows from [3, 3] to [3, 8] and stays there.
    auto add = [&](nb::handle item) {
        auto h = data_hull(item);
        if (!h) return false;
        acc = acc ? acc->join(*h) : *h;
        return true;
    };
    if (PyList_Check(o) || PyTuple_Check(o)) {
        for (nb::handle item : v)
            if (!add(item)) return std::nullopt;
        return acc;
    }
    if (PyDict_Check(o)) {
        PyObject *k, *x;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &x))
            if (!add(x)) return std::nullopt;
        // With {a: 4, b: 9} the values alone span [4, 9], and the zero of an absent key stretches
        // this to [0, 9]. An empty dict is exactly 0, as every lookup in it misses.
        return acc ? acc->with_zero() : Interval::point(0.0);
    }
    return std::nullopt;
}

// Tells indices that name one fixed element, as in x[3], from loop variables and computed indices.
// Bounds on fixed elements are stored and looked up per element, so bound() and var_interval()
// must both use this same test.
bool is_literal_index(nb::handle d) {
    Kind k = ast::kind(d);
    return k == Kind::NumberLiteralIndex || k == Kind::Number || k == Kind::StringLiteral;
}

// Key of one element: the variable and the printed literal indices.
std::string element_key(const std::string& var, nb::handle dims) {
    // Indices that print as 1 and 2 give the key "x[1,2,]" for x. The harvest writes and
    // var_interval() reads keys built here, so a change of format has to stay in this one
    // function. Only indices accepted by is_literal_index should be passed in.
    std::string key = var + "[";
    for (nb::handle d : dims) key += py_repr(normalize_index(node_get(d, "value"))) + ",";
    return key + "]";
}

bool is_decision_variable(Kind k) { return k == Kind::Dvar || k == Kind::DvarIndexed; }

}  // namespace

// ---------------------------------------------------------------- numbers

std::optional<double> Gurobi::const_value(nb::handle node, const Scope& scope) {
    // Evaluates numbers, negations, scalar parameters found in the data and arithmetic over them;
    // anything else has no constant value. With n = 5 in the data, 2 * n - 1 gives 9. Failure of
    // any part fails the whole, so the caller never gets a partial result.
    NestingGuard depth("An expression");
    nb::object n = unwrap_parens(node);
    switch (ast::kind(n)) {
        case Kind::Number: return literal_value(n);
        case Kind::Uminus: {
            auto v = const_value(node_get(n, "value"), scope);
            if (v) return -*v;
            return std::nullopt;
        }
        case Kind::Name: {
            nb::object name = node_get(n, "value");
            // A loop variable hides a data entry of the same name and has a different value on
            // each pass, so a name found in the scope is never constant.
            if (!PyUnicode_Check(name.ptr()) || scope.find(str_view(name))) return std::nullopt;
            nb::object decl = find_decl(name);
            Kind dk = ast::kind(decl);
            // A name without a declaration may still be read from the data, but a name declared as
            // something other than a parameter, such as a decision variable, may not, even when
            // the data has an entry for it.
            if (!decl.is_none() && !ast::is_parameter_declaration(dk)) return std::nullopt;
            nb::object v = dict_get(data, name);
            if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? 1.0 : 0.0;
            if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) return std::nullopt;
            double d = PyLong_Check(v.ptr()) ? PyLong_AsDouble(v.ptr()) : PyFloat_AS_DOUBLE(v.ptr());
            // Covers both an integer beyond the range of a double and a NaN. Clearing the error is
            // harmless in the second case, where none is set.
            if ((d == -1.0 && PyErr_Occurred()) || std::isnan(d)) {
                PyErr_Clear();
                return std::nullopt;
            }
            return d;
        }
        case Kind::Binop: {
            Op op = ast::op(n);
            if (!is_arith(op)) return std::nullopt;
            auto l = const_value(node_get(n, "left"), scope);
            if (!l) return std::nullopt;
            auto r = const_value(node_get(n, "right"), scope);
            if (!r) return std::nullopt;
            // The three operators that cannot fail return at once. What leaves the switch goes on
            // to the division below.
            switch (op) {
                case Op::Add: return *l + *r;
                case Op::Sub: return *l - *r;
                case Op::Mul: return *l * *r;
                case Op::Unknown: case Op::Div: case Op::IntDiv: case Op::Mod: case Op::Eq: case Op::Ne: case Op::Le:
                case Op::Ge: case Op::Lt: case Op::Gt: case Op::Count: break;
            }
            // A zero divisor gives no constant instead of an infinity or NaN, which would then
            // spread into bounds.
            if (*r == 0.0) return std::nullopt;
            return *l / *r;
        }
        case Kind::Unknown: case Kind::IndexedName: case Kind::NameReferenceIndex: case Kind::Sum: case Kind::MinAgg:
        case Kind::MaxAgg: case Kind::Paren: case Kind::Not: case Kind::And: case Kind::Or: case Kind::Implies:
        case Kind::BooleanLiteral: case Kind::Conditional: case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl:
        case Kind::FieldAccess: case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex:
        case Kind::StringLiteral: case Kind::RangeIndex: case Kind::Constraint: case Kind::ImplicationConstraint:
        case Kind::ForallConstraint: case Kind::RangeSpecifier: case Kind::NamedRange: case Kind::NamedSet:
        case Kind::NamedRangeDimension: case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData:
        case Kind::Dvar: case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType:
        case Kind::SetOfTuples: case Kind::SetOfTuplesExternal: case Kind::SetOfTuplesArrayExternal:
        case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray: case Kind::TupleArrayExternal:
        case Kind::SetDeclaration: case Kind::RangeDeclarationInline: case Kind::RangeDeclarationExternal:
        case Kind::ParameterInline: case Kind::ParameterInlineIndexed: case Kind::ParameterExternal:
        case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
        case Kind::AuxVar: case Kind::Count: break;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- bound harvest

struct Harvest {
    Gurobi& g;
    struct Loop {
        std::string var;
        nb::object range;
    };
    // The loops around the constraint being walked, outermost first. walk_forall() pushes and pops
    // them; bound() uses their number to tell an unconditional statement from a looped one, and
    // their ranges to see whether all elements are covered.
    std::vector<Loop> loops;
    Scope scope;  // the loop variables: no value of theirs is a constant

    // First and last value of a range node or a declared range dimension.
    std::optional<std::pair<double, double>> int_ends(nb::handle node, const Scope& within) {
        // Returns start and end as written, with no check that they are whole or in order, so an
        // empty range such as 5..3 comes back as (5, 3). Callers that count values have to deal
        // with that themselves.
        switch (ast::kind(node)) {
            case Kind::RangeSpecifier:
            case Kind::RangeIndex: {
                auto a = g.const_value(node_get(node, "start"), within), b = g.const_value(node_get(node, "end"), within);
                if (a && b) return std::make_pair(*a, *b);
                return std::nullopt;
            }
            case Kind::NamedRange:
            case Kind::NamedRangeDimension: {
                nb::object name = node_get(node, "name");
                nb::object rd = g.find_decl(name, {Kind::RangeDeclarationInline});
                if (!rd.is_none()) {
                    // A declared range stands outside every loop, so its ends are read in an empty
                    // scope and not in `within`. Once an inline declaration is found it decides
                    // the result: if its ends are not constant, the data is not asked.
                    auto a = g.const_value(node_get(rd, "start"), Scope()), b = g.const_value(node_get(rd, "end"), Scope());
                    if (a && b) return std::make_pair(*a, *b);
                    return std::nullopt;
                }
                nb::object entry = dict_get(g.data, name);
                // Without an inline declaration, the ends may come from the data, but only when
                // both are numbers already.
                if (ast::kind(entry) == Kind::RangeData) {
                    nb::object a = node_get(entry, "start"), b = node_get(entry, "end");
                    if (is_number(a) && is_number(b)) return std::make_pair(as_double(a), as_double(b));
                }
                return std::nullopt;
            }
            case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::IndexedName:
            case Kind::NameReferenceIndex: case Kind::Binop: case Kind::Uminus: case Kind::Sum: case Kind::MinAgg:
            case Kind::MaxAgg: case Kind::Paren: case Kind::Not: case Kind::And: case Kind::Or: case Kind::Implies:
            case Kind::BooleanLiteral: case Kind::Conditional: case Kind::TupleLiteral: case Kind::Minl:
            case Kind::Maxl: case Kind::FieldAccess: case Kind::FieldAccessIndex: case Kind::Funcall:
            case Kind::NumberLiteralIndex: case Kind::StringLiteral: case Kind::Constraint:
            case Kind::ImplicationConstraint: case Kind::ForallConstraint: case Kind::NamedSet:
            case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData: case Kind::Dvar:
            case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType:
            case Kind::SetOfTuples: case Kind::SetOfTuplesExternal: case Kind::SetOfTuplesArrayExternal:
            case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray: case Kind::TupleArrayExternal:
            case Kind::SetDeclaration: case Kind::RangeDeclarationInline: case Kind::RangeDeclarationExternal:
            case Kind::ParameterInline: case Kind::ParameterInlineIndexed: case Kind::ParameterExternal:
            case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
            case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
            case Kind::AuxVar: case Kind::Count: break;
        }
        return std::nullopt;
    }

    static bool named(Kind k) {
        return k == Kind::NamedRange || k == Kind::NamedSet || k == Kind::NamedSetDimension ||
               k == Kind::NamedRangeDimension;
    }

    // The two sides are not interchangeable: `rng` is the range of a loop, read in the loops'
    // scope, and `dim` is a dimension from a declaration, read in an empty one. A loop over i..5
    // inside a loop on i therefore has no constant ends and matches no dimension by value.
    bool same_domain(nb::handle rng, nb::handle dim) {
        Kind rk = ast::kind(rng), dk = ast::kind(dim);
        bool dnamed = dk == Kind::NamedRangeDimension || dk == Kind::NamedSetDimension;
        // Equal names settle the matter without evaluating anything, which is the only way two
        // sets can match here.
        if (named(rk) && dnamed && node_get(rng, "name").equal(node_get(dim, "name"))) return true;
        // Differently written ranges still match by value: with n = 5 in the data, 1..n equals
        // 1..5.
        auto a = int_ends(rng, scope), b = int_ends(dim, Scope());
        return a && b && *a == *b;
    }

    void record(std::unordered_map<std::string, Gurobi::HarvestBound>& map, const std::string& key, Op op, double v) {
        // Several bounds on one key keep the loosest of each side.
        auto& hb = map[key];
        // An equality counts on both sides, so x == 4 sets lo and hi to 4. After x >= 2 and x >= 5
        // the stored lo is 2, which still holds though it is weaker; in the same way hi values of
        // 8 and 10 leave 10. A side nobody stated stays unset.
        if (op == Op::Ge || op == Op::Eq)
            if (!hb.lo || v < *hb.lo) hb.lo = v;
        if (op == Op::Le || op == Op::Eq)
            if (!hb.hi || v > *hb.hi) hb.hi = v;
    }

    // Files one bound `var op v` where it holds: under the variable's name when it covers every
    // element, under an element key when it covers a single one, or nowhere. Leaving a bound out
    // only makes later intervals wider, while filing one too many would make them wrong, so every
    // doubtful case returns.
    void bound(nb::handle var, Kind k, Op op, double v) {
        nb::object name = node_get(var, k == Kind::Name ? "value" : "name");
        // A loop variable may share its name with a decision variable; the loop variable is meant
        // then, and it takes no bounds.
        if (!PyUnicode_Check(name.ptr()) || scope.find(str_view(name))) return;
        nb::object decl = g.find_decl(name);
        if (!is_decision_variable(ast::kind(decl))) return;
        std::string n(str_view(name));
        if (k == Kind::Name) {
            // In a loop over 1..0 a statement like x >= 3 produces no row at all, so a scalar's
            // bound is taken only from outside loops.
            if (loops.empty()) record(g.bounds_all_, n, op, v);
            return;
        }
        nb::object dims = node_get(var, "dimensions");
        if (!PyList_Check(dims.ptr()) || PyList_GET_SIZE(dims.ptr()) == 0) return;
        bool literal = true;
        for (nb::handle d : dims) literal = literal && is_literal_index(d);
        if (literal) {
            // A constraint inside a loop may never be written (an empty domain).
            if (loops.empty()) record(g.bounds_element_, element_key(n, dims), op, v);
            return;
        }
        // x[i, j] in loops over exactly the declared domains, each loop
        // variable once: the bound holds for every element.
        nb::object decl_dims = node_get(decl, "dimensions");
        // There must be one loop for each index. An extra loop could have an empty domain and
        // suppress the constraint, and a missing one would leave an index that no loop runs
        // through.
        if (!PyList_Check(decl_dims.ptr()) || nb::len(decl_dims) != nb::len(dims) || loops.size() != nb::len(dims))
            return;
        // Marks loops already matched to an index. For x[i, i] the second i finds its loop taken
        // and the bound is dropped, since only the diagonal is covered.
        std::vector<bool> used(loops.size(), false);
        Py_ssize_t j = 0;
        for (nb::handle d : dims) {
            Kind ik = ast::kind(d);
            if (ik != Kind::NameReferenceIndex && ik != Kind::Name) return;
            nb::object iv = node_get(d, ik == Kind::Name ? "value" : "name");
            if (!PyUnicode_Check(iv.ptr())) return;
            size_t at = loops.size();
            // The search goes on to the end, so of two loops with the same variable the inner one
            // wins, as it does in the scope.
            for (size_t i = 0; i < loops.size(); ++i)
                if (loops[i].var == str_view(iv)) at = i;
            // The domain is compared position by position. With x declared over 1..3 and 1..4, and
            // loops i in 1..3 and j in 1..4, x[i, j] passes, but x[j, i] fails at the first index
            // because 1..4 is not 1..3.
            if (at == loops.size() || used[at] || !same_domain(loops[at].range, PyList_GET_ITEM(decl_dims.ptr(), j)))
                return;
            used[at] = true;
            ++j;
        }
        record(g.bounds_all_, n, op, v);
    }

    // Looks for constraints of the form reference against constant, directly or under foralls.
    // Implications are passed over, because what they state holds only under their condition, and
    // so are strict comparisons.
    void walk(nb::handle node) {
        NestingGuard depth("A constraint");
        switch (ast::kind(node)) {
            case Kind::ForallConstraint: return walk_forall(node);
            case Kind::Constraint: break;
            case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::IndexedName:
            case Kind::NameReferenceIndex: case Kind::Binop: case Kind::Uminus: case Kind::Sum: case Kind::MinAgg:
            case Kind::MaxAgg: case Kind::Paren: case Kind::Not: case Kind::And: case Kind::Or: case Kind::Implies:
            case Kind::BooleanLiteral: case Kind::Conditional: case Kind::TupleLiteral: case Kind::Minl:
            case Kind::Maxl: case Kind::FieldAccess: case Kind::FieldAccessIndex: case Kind::Funcall:
            case Kind::NumberLiteralIndex: case Kind::StringLiteral: case Kind::RangeIndex:
            case Kind::ImplicationConstraint: case Kind::RangeSpecifier: case Kind::NamedRange: case Kind::NamedSet:
            case Kind::NamedRangeDimension: case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData:
            case Kind::Dvar: case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType:
            case Kind::SetOfTuples: case Kind::SetOfTuplesExternal: case Kind::SetOfTuplesArrayExternal:
            case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray: case Kind::TupleArrayExternal:
            case Kind::SetDeclaration: case Kind::RangeDeclarationInline: case Kind::RangeDeclarationExternal:
            case Kind::ParameterInline: case Kind::ParameterInlineIndexed: case Kind::ParameterExternal:
            case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
            case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
            case Kind::AuxVar: case Kind::Count: return;
        }
        Op op = ast::op(node);
        if (op != Op::Ge && op != Op::Le && op != Op::Eq) return;
        nb::object L = unwrap_parens(node_get(node, "left")), R = unwrap_parens(node_get(node, "right"));
        // Only a bare variable reference can take a bound, so 2 * x <= 8 is not resolved to x <=
        // 4.
        auto ref = [](nb::handle n) {
            Kind k = ast::kind(n);
            return k == Kind::Name || k == Kind::IndexedName ? k : Kind::Unknown;
        };
        if (Kind lk = ref(L); lk != Kind::Unknown) {
            if (auto v = number(R)) bound(L, lk, op, *v);
        } else if (Kind rk = ref(R); rk != Kind::Unknown) {
            // With the variable on the right the comparison is turned round: 5 >= x is stored as x
            // <= 5.
            if (auto v = number(L)) bound(R, rk, ast::mirrored(op), *v);
        }
    }

    // The value of a bound's side: a constant, or a number given as text ('7').
    std::optional<double> number(nb::handle side) {
        if (ast::kind(side) == Kind::Number) {
            nb::object v = node_get(side, "value");
            if (PyUnicode_Check(v.ptr())) {
                PyObject* f = PyFloat_FromString(v.ptr());
                if (!f) {
                    // Text that is no number bounds nothing.
                    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
                    PyErr_Clear();
                    return std::nullopt;
                }
                double d = PyFloat_AS_DOUBLE(f);
                Py_DECREF(f);
                // Python's float also accepts text like 'inf' and 'nan', which state no usable
                // bound.
                if (!std::isfinite(d)) return std::nullopt;
                return d;
            }
        }
        try {
            return g.const_value(side, scope);
        } catch (nb::python_error& e) {
            // A value that cannot be read (an integer past a float's range) bounds nothing.
            if (!e.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
    }

    void walk_forall(nb::handle node) {
        // A filter may leave elements out: nothing under it bounds them all.
        nb::object filter = node_get(node, "index_constraint");
        nb::object its = node_get(node, "iterators");
        // Without iterators the body stands once, as it is written.
        if (its.is_none()) its = new_list();
        if (!filter.is_none() || !PyList_Check(its.ptr())) return;
        // Loops and scope are put back to these values on the way out, early exits included, so
        // that constraints after this forall do not appear to be inside it. Nested foralls add to
        // what their parents pushed.
        size_t before = loops.size();
        Scope saved = scope;
        for (nb::handle it : its) {
            nb::object v = node_get(it, "iterator");
            if (!PyUnicode_Check(v.ptr())) {
                loops.resize(before);
                scope = saved;
                return;
            }
            loops.push_back({std::string(str_view(v)), node_get(it, "range")});
            // The variable is entered under its own name because no program text is written here.
            // Its presence alone is what makes const_value() refuse it, for the ranges that follow
            // as well as for the body.
            scope.add(std::string(str_view(v)), std::string(str_view(v)));
        }
        // A body can come as a single node, as a list, or both. Each constraint is walked with the
        // same loops in force.
        walk(node_get(node, "constraint"));
        nb::object many = node_get(node, "constraints");
        if (!many.is_none())
            for (nb::handle c : nb::iter(many)) walk(c);
        loops.resize(before);
        scope = saved;
    }
};

bool Gurobi::same_dimension(nb::handle a, nb::handle b) {
    // An empty harvest is enough, as no loops are involved and nothing is recorded. The declared
    // dimension belongs in `b`, because same_domain() matches by name only when its second
    // argument is a dimension node.
    Harvest h{*this, {}, Scope()};
    return h.same_domain(a, b);
}

// Fills bounds_all_ and bounds_element_, which var_interval() reads later. It has to run before
// the intervals are asked for if they are to profit from it; without it they rest on the declared
// bounds alone. The data must be in place by then, as the constants come from there.
void Gurobi::collect_bounds(nb::handle constraints) {
    // A later harvest widens what an earlier one found and adds to it.
    Harvest h{*this, {}, Scope()};
    for (nb::handle c : nb::iter(constraints)) {
        vantel::work::tick();  // a pass over every statement, before any line is written
        h.walk(c);
    }
}

// ---------------------------------------------------------------- intervals

Interval Gurobi::domain_values(nb::handle rng, const Scope& scope) {
    // The span of values a loop variable can take, for instance [1, 4] for 1..n with n = 4. Sets
    // and ranges without constant ends give the whole line, which stays correct but tells
    // interval() nothing.
    switch (ast::kind(rng)) {
        case Kind::RangeSpecifier: {
            auto a = const_value(node_get(rng, "start"), scope), b = const_value(node_get(rng, "end"), scope);
            if (a && b) return Interval::of(*a, *b);
            break;
        }
        case Kind::NamedRange: {
            Harvest h{*this, {}, Scope()};
            if (auto ends = h.int_ends(rng, scope)) return Interval::of(ends->first, ends->second);
            break;
        }
        case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::IndexedName: case Kind::NameReferenceIndex:
        case Kind::Binop: case Kind::Uminus: case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Paren:
        case Kind::Not: case Kind::And: case Kind::Or: case Kind::Implies: case Kind::BooleanLiteral:
        case Kind::Conditional: case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl: case Kind::FieldAccess:
        case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex: case Kind::StringLiteral:
        case Kind::RangeIndex: case Kind::Constraint: case Kind::ImplicationConstraint: case Kind::ForallConstraint:
        case Kind::NamedSet: case Kind::NamedRangeDimension: case Kind::NamedSetDimension: case Kind::IndexedSet:
        case Kind::RangeData: case Kind::Dvar: case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed:
        case Kind::TupleType: case Kind::SetOfTuples: case Kind::SetOfTuplesExternal:
        case Kind::SetOfTuplesArrayExternal: case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray:
        case Kind::TupleArrayExternal: case Kind::SetDeclaration: case Kind::RangeDeclarationInline:
        case Kind::RangeDeclarationExternal: case Kind::ParameterInline: case Kind::ParameterInlineIndexed:
        case Kind::ParameterExternal: case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
        case Kind::AuxVar: case Kind::Count: break;
    }
    return Interval::whole();
}

namespace {

Interval meet_harvest(Interval i, const Gurobi::HarvestBound* hb) {
    if (!hb) return i;
    // A side that was never stated becomes infinite and leaves that end of `i` alone: [0, inf) met
    // with only hi = 10 gives [0, 10].
    return i.meet(Interval::of(hb->lo ? *hb->lo : -Interval::kInf, hb->hi ? *hb->hi : Interval::kInf));
}

}  // namespace

// One interval that holds for all elements of the declared variable. It starts from the type, lets
// constant declared bounds replace the ends, and meets the result with the type's interval again.
Interval Gurobi::declared_interval(nb::handle decl) {
    VarType vt = var_type(decl);
    bool boolean = vt == VarType::Boolean;
    double lo = (vt == VarType::IntPlus || vt == VarType::FloatPlus || boolean) ? 0.0 : -Interval::kInf;
    double hi = boolean ? 1.0 : Interval::kInf;
    // The names of the declaration's own iterators, which vary from element to element.
    std::vector<std::string> iters;
    nb::object its = node_get(decl, "iterators");
    if (PyList_Check(its.ptr()))
        for (nb::handle it : its) {
            nb::object v = node_get(it, "iterator");
            if (PyUnicode_Check(v.ptr())) iters.emplace_back(str_view(v));
        }
    // A declared bound meets the type's own domain, as the program reads it
    // (_vantel_domains): a boolean is 0 or 1, float+ and int+ are non-negative.
    const Interval own = Interval::of(lo, hi);
    for (const char* key : {"lower_bound", "upper_bound"}) {
        if (!dict_has(decl, interned(key))) continue;
        nb::object b = node_get(decl, key);
        std::optional<double> v;
        // A bound that mentions an iterator differs per element and has no single value. The test
        // must come before const_value(), which gets an empty scope and would otherwise take a
        // data entry that happens to share the iterator's name.
        if (!mentions_name(b, iters)) v = const_value(b, Scope());
        double& end = key[0] == 'l' ? lo : hi;
        // A bound that cannot be read opens its end completely, since nothing may be assumed about
        // it.
        end = v ? *v : (key[0] == 'l' ? -Interval::kInf : Interval::kInf);
    }
    // A float+ variable declared with lower bound -5 first gets -5 and comes back to 0 here; a
    // boolean with upper bound 4 comes back to 1. The same step restores the type's limit where an
    // unreadable bound opened an end.
    return Interval::of(lo, hi).meet(own);
}

struct Logic {
    Gurobi& g;

    // The bounds the program gives a variable, met with the harvested ones.
    Interval var_interval(nb::handle decl, nb::handle ref, Kind ref_kind) {
        Interval out = g.declared_interval(decl);
        std::string n = str_of(node_get(decl, "name"));
        // Harvested bounds under the plain name hold for every element, so they apply whatever the
        // index is.
        auto all = g.bounds_all_.find(n);
        out = meet_harvest(out, all == g.bounds_all_.end() ? nullptr : &all->second);
        if (ref_kind == Kind::IndexedName) {
            nb::object dims = node_get(ref, "dimensions");
            bool literal = PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) > 0;
            if (literal)
                for (nb::handle d : dims) literal = literal && is_literal_index(d);
            // A fixed element can be narrowed further. If all x[i] <= 10 and also x[3] <= 4, then
            // x[3] of a non-negative x lies in [0, 4], while x[i] keeps [0, 10].
            if (literal) {
                auto el = g.bounds_element_.find(element_key(n, dims));
                out = meet_harvest(out, el == g.bounds_element_.end() ? nullptr : &el->second);
            }
        }
        return out;
    }

    // How many values a loop domain has; `exact` false when it is at most that.
    std::optional<double> domain_size(nb::handle rng, const Scope& scope, bool& exact) {
        Kind k = ast::kind(rng);
        if (k == Kind::RangeSpecifier) {
            auto a = g.const_value(node_get(rng, "start"), scope), b = g.const_value(node_get(rng, "end"), scope);
            // The count b - a + 1 is right only for whole ends: 2..6 has 5 values. An empty range
            // like 5..3 would give -1 and is raised to 0.
            if (!a || !b || *a != std::floor(*a) || *b != std::floor(*b)) return std::nullopt;
            return std::max(0.0, *b - *a + 1);
        }
        nb::object name = node_get(rng, "name");
        if (k == Kind::NamedRange) {
            Harvest h{g, {}, Scope()};
            if (auto ends = h.int_ends(rng, scope)) return std::max(0.0, ends->second - ends->first + 1);
        }
        if ((k == Kind::NamedRange || k == Kind::NamedSet || k == Kind::NamedSetDimension) && g.is_set_name(name)) {
            nb::object v = dict_get(g.data, name);
            nb::object decl = g.find_decl(name);
            nb::object own = node_get(decl, "value");
            // A non-empty value in the declaration takes precedence over the data entry of the
            // same name.
            if (!own.is_none() && truthy(own)) v = own;
            nb::object els = set_elements(v);
            if (els.is_none()) return std::nullopt;
            // Sets may lose repeated elements on the way: at most this many.
            exact = false;
            return static_cast<double>(nb::len(els));
        }
        return std::nullopt;
    }

    // Bounds a sum as the interval of one term times the number of terms. For i in 1..3, j in 1..2
    // and a term in [0, 10], the count is 6 and the sum lies in [0, 60].
    Interval sum_interval(nb::handle node, const Scope& scope) {
        nb::object its = node_get(node, "iterators");
        if (!PyList_Check(its.ptr())) return Interval::whole();
        Scope inner = scope;
        std::optional<double> count = 1.0;
        bool exact = true;
        for (nb::handle it : its) {
            nb::object v = node_get(it, "iterator");
            if (!PyUnicode_Check(v.ptr())) return Interval::whole();
            // Once a domain has no known size the count stays unknown, but the loop still runs on,
            // because the term needs all iterators in scope.
            if (count) {
                auto n = domain_size(node_get(it, "range"), inner, exact);
                count = n ? std::optional<double>(*count * *n) : std::nullopt;
            }
            // Added after its own range was measured, so that a range sees only the iterators
            // before it. The interval passed last is what interval() gets back from scope.values()
            // when the term uses this variable.
            inner.add(std::string(str_view(v)), std::string(str_view(v)), false, {},
                      g.domain_values(node_get(it, "range"), inner));
        }
        Interval term = g.interval(node_get(node, "expression"), inner);
        // A filter may drop any term, every term included.
        bool partial = !node_get(node, "index_constraint").is_none() || !exact;
        // With an unknown number of terms the sign is still known: non-negative terms cannot add
        // up to less than 0, nor non-positive ones to more.
        if (!count) return term.lo >= 0 ? Interval::of(0.0, Interval::kInf)
                           : term.hi <= 0 ? Interval::of(-Interval::kInf, 0.0) : Interval::whole();
        Interval total = term.scaled(*count);
        // Over a set of at most 3 elements, a term in [2, 5] gives [6, 15] for the full count.
        // Fewer terms could make the sum smaller, so the interval is stretched to [0, 15].
        return partial ? total.with_zero() : total;
    }
};

// Encloses every value the expression can take; what cannot be judged gives the whole line.
// Operands are treated as independent, so x - x with x in [0, 10] gives [-10, 10], which is wide
// but sound.
Interval Gurobi::interval(nb::handle node, const Scope& scope) {
    NestingGuard depth("An expression");
    nb::object n = unwrap_parens(node);
    // A formula used as a value counts as 0 or 1.
    if (is_formula(n)) return Interval::of(0.0, 1.0);
    Kind k = ast::kind(n);
    switch (k) {
        case Kind::Number: {
            auto v = literal_value(n);
            return v ? Interval::point(*v) : Interval::whole();
        }
        case Kind::Uminus: return -interval(node_get(n, "value"), scope);
        case Kind::Name:
        case Kind::IndexedName: {
            nb::object name = node_get(n, k == Kind::Name ? "value" : "name");
            if (!PyUnicode_Check(name.ptr())) return Interval::whole();
            // Loop variables are looked up before declarations, because they hide a declared name.
            if (k == Kind::Name && scope.find(str_view(name))) return scope.values(str_view(name));
            nb::object decl = find_decl(name);
            Kind dk = ast::kind(decl);
            if (is_decision_variable(dk)) return Logic{*this}.var_interval(decl, n, k);
            if (k == Kind::Name) {
                auto v = const_value(n, scope);
                return v ? Interval::point(*v) : Interval::whole();
            }
            // Named expressions and other declared things that are neither variable nor parameter
            // are not followed.
            if (!decl.is_none() && !ast::is_parameter_declaration(dk)) return Interval::whole();
            // The index is ignored and the hull of all the parameter's data is used: with cost =
            // [3, 8, 5], cost[i] lies in [3, 8] for any i. Values written in the declaration serve
            // when the data has none.
            nb::object v = param_data(name);
            if (v.is_none() && dk == Kind::ParameterInlineIndexed) v = node_get(decl, "value");
            auto h = data_hull(v);
            return h ? *h : Interval::whole();
        }
        case Kind::Binop: {
            Op op = ast::op(n);
            if (op == Op::Add || op == Op::Sub) {
                // A long a + b + c + ... is nested once per operator, so it is flattened and
                // folded in a loop rather than by recursion that would press against the nesting
                // guard. For [0, 1] - [2, 3] + [4, 5] the steps are [-3, -1] and then [1, 4].
                AddChain chain = additive_chain(n);
                // A '+' without both operands is no chain: its sides are read below.
                if (!chain.rest.empty()) {
                    Interval acc = interval(chain.first, scope);
                    for (auto& [operand, minus] : chain.rest) {
                        Interval o = interval(operand, scope);
                        acc = minus ? acc - o : acc + o;
                    }
                    return acc;
                }
            }
            if (!is_arith(op)) return Interval::whole();
            Interval l = interval(node_get(n, "left"), scope);
            Interval r = interval(node_get(n, "right"), scope);
            switch (op) {
                case Op::Add: return l + r;
                case Op::Sub: return l - r;
                case Op::Mul: return l * r;
                case Op::Unknown: case Op::Div: case Op::IntDiv: case Op::Mod: case Op::Eq: case Op::Ne: case Op::Le:
                case Op::Ge: case Op::Lt: case Op::Gt: case Op::Count: break;
            }
            // Only a divisor known to be one finite, non-zero number is handled, by scaling: [2,
            // 8] / 4 becomes [0.5, 2]. Any divisor that can vary gives the whole line, even one
            // that stays away from zero.
            if (r.lo == r.hi && std::isfinite(r.lo) && r.lo != 0.0) return l.scaled(1.0 / r.lo);
            return Interval::whole();
        }
        case Kind::Sum: return Logic{*this}.sum_interval(n, scope);
        case Kind::Conditional:
            // When no decision variable is in the condition, the result is one branch or the
            // other, and the join covers both: [1, 4] and 0 give [0, 4].
            if (!depends_on_dvar(node_get(n, "condition")))
                return interval(node_get(n, "then"), scope).join(interval(node_get(n, "else"), scope));
            return Interval::whole();
        case Kind::Unknown: case Kind::NameReferenceIndex: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Paren:
        case Kind::Not: case Kind::And: case Kind::Or: case Kind::Implies: case Kind::BooleanLiteral:
        case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl: case Kind::FieldAccess:
        case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex: case Kind::StringLiteral:
        case Kind::RangeIndex: case Kind::Constraint: case Kind::ImplicationConstraint: case Kind::ForallConstraint:
        case Kind::RangeSpecifier: case Kind::NamedRange: case Kind::NamedSet: case Kind::NamedRangeDimension:
        case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData: case Kind::Dvar:
        case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType:
        case Kind::SetOfTuples: case Kind::SetOfTuplesExternal: case Kind::SetOfTuplesArrayExternal:
        case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray: case Kind::TupleArrayExternal:
        case Kind::SetDeclaration: case Kind::RangeDeclarationInline: case Kind::RangeDeclarationExternal:
        case Kind::ParameterInline: case Kind::ParameterInlineIndexed: case Kind::ParameterExternal:
        case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
        case Kind::AuxVar: case Kind::Count: break;
    }
    return Interval::whole();
}

}  // namespace vantel::fellmark
