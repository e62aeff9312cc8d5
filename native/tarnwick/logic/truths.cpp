// Truth columns as the generator's methods hand them out (see truths.hpp).
#include "tarnwick/logic/truths.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <tuple>
#include <utility>
#include <vector>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/program/build.hpp"
#include "tarnwick/logic/logic.hpp"

namespace vantel::tarnwick {

namespace {

using ast::Kind;
using ast::Op;

// ---------------------------------------------------------------- node identity

// A node that only its identity tells apart: equal to itself alone, and
// holding the node so that its address can never pass to another while a
// cache keeps the key.
struct NodeIdentity {
    nb::object node;
};

// The node may lead back to the cache that holds its identity as a key.
int identity_traverse(PyObject* self, visitproc visit, void* arg) {
    // A Python type made at run time is itself collected, and each instance holds a reference to
    // it, so the traversal has to report the type as well as the node.
    Py_VISIT(Py_TYPE(self));
    // The collector may reach an instance whose C++ part is not constructed yet. There is no node
    // to read then, and touching the storage would read uninitialised memory.
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<NodeIdentity>(self)->node.ptr());
    return 0;
}

// No clear: the identity keeps its node to the end (its hash, equality and
// repr read it), and a cycle through it also runs through the tree's dicts
// and the caches, which the collector empties.
PyType_Slot identity_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(identity_traverse)}, {0, nullptr}};

// Each call makes a new wrapper, but equality and hash read the node's address, so two wrappers of
// one node find the same cache entry. The class must be registered through bind_node_identity
// before the first call, since the cast needs the type.
nb::object identity_of(nb::handle node) { return nb::cast(NodeIdentity{nb::borrow(node)}, nb::rv_policy::move); }

// The readiness test belongs to the check: identity_node reads the C++ object directly, so callers
// ask this first.
bool is_identity(nb::handle v) { return nb::isinstance<NodeIdentity>(v) && nb::inst_ready(v); }

// The pointer is borrowed from the wrapper and is good only as long as the wrapper lives.
PyObject* identity_node(nb::handle v) { return nb::inst_ptr<NodeIdentity>(v)->node.ptr(); }

// ---------------------------------------------------------------- key order

// A fixed order over every key: None, numbers, texts, tuples, then anything
// else (node identities by address); tuples element by element.
int rank(PyObject* o) {
    if (o == Py_None) return 0;
    // Python's bool is a kind of int, so True and False rank here too and compare as 1 and 0.
    if (PyLong_Check(o) || PyFloat_Check(o)) return 1;
    if (PyUnicode_Check(o)) return 2;
    if (PyTuple_Check(o)) return 3;
    return 4;
}

// Returns -1, 0 or 1. Ranks are settled before any Python comparison, because asking Python to
// order a text against a number would raise a TypeError.
int key_compare(PyObject* a, PyObject* b) {
    NestingGuard depth("A key");
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
        case 0: return 0;
        case 1:
        case 2: {
            // Values neither less nor greater give 0, so 1 and 1.0 tie. A negative result means
            // that the comparison itself raised, and that error is passed on.
            int lt = PyObject_RichCompareBool(a, b, Py_LT);
            if (lt < 0) throw nb::python_error();
            if (lt) return -1;
            int gt = PyObject_RichCompareBool(a, b, Py_GT);
            if (gt < 0) throw nb::python_error();
            return gt ? 1 : 0;
        }
        case 3: {
            Py_ssize_t na = PyTuple_GET_SIZE(a), nb_ = PyTuple_GET_SIZE(b);
            // The first differing element decides, and after an equal prefix the shorter tuple
            // comes first: (1, "a") stands before (1, "a", 0).
            for (Py_ssize_t i = 0; i < std::min(na, nb_); ++i)
                if (int c = key_compare(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i))) return c;
            return na == nb_ ? 0 : (na < nb_ ? -1 : 1);
        }
        default: {
            // Identities are ordered by their node's address and not by the wrapper's, since one
            // node can have several wrappers. std::less gives a total order over unrelated
            // pointers, which the plain operator does not promise. The order holds within one
            // process, not between runs.
            PyObject* pa = is_identity(a) ? identity_node(a) : a;
            PyObject* pb = is_identity(b) ? identity_node(b) : b;
            return pa == pb ? 0 : (std::less<PyObject*>()(pa, pb) ? -1 : 1);
        }
    }
}

// ---------------------------------------------------------------- forms

double numeric_side(const Pair& p) {
    // Gives the constant part of a side. A pair that carries an aux, or whose constant is no
    // number, is refused, so form_of needs sides already known to be numeric.
    double v;
    if (p.aux.is_valid() || !p.val.numeric(v))
        raise_semantic("A comparison needs numeric sides, got " + safe_repr(p.val.to_python()));
    return v;
}

// The linear form sa * a + sb * b, merged by column and without the entries
// the rows drop, as ((column name, coefficient), ...) and its constant.
nb::object form_of(Generator& g, const Pair& a, double sa, const Pair* b, double sb) {
    // Called with 1 and -1 this moves a comparison to one side. For 2x + 3 against x + 5 the terms
    // are 2x and -x, merged to x with coefficient 1, and the constant is 3 - 5 = -2.
    std::vector<std::pair<int64_t, double>> t;
    for (const auto& [col, v, vq] : a.coefs.items()) t.push_back({col, sa * v});
    double c = sa * numeric_side(a);
    if (b) {
        for (const auto& [col, v, vq] : b->coefs.items()) t.push_back({col, sb * v});
        c += sb * numeric_side(*b);
    }
    // Sorting by column index brings entries of one column together, so a single sweep can merge
    // them, and it makes the order of terms independent of how the expression was written.
    std::sort(t.begin(), t.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::pair<int64_t, double>> merged;
    for (size_t i = 0; i < t.size();) {
        auto acc = t[i++];
        while (i < t.size() && t[i].first == acc.first) acc.second += t[i++].second;
        // The tolerance is applied to the merged sum and not to the single entries, so x - x
        // leaves no term at all.
        if (std::fabs(acc.second) > vantel::SparseRows::kDropTol) merged.push_back(acc);
    }
    // The slots start empty and PyTuple_SET_ITEM takes over the reference it is given, hence the
    // release below. Each slot must be filled before the tuple is handed out.
    nb::object terms = owned(PyTuple_New(static_cast<Py_ssize_t>(merged.size())));
    for (size_t i = 0; i < merged.size(); ++i) {
        nb::object item = nb::make_tuple(g.column_name(merged[i].first), nb::float_(merged[i].second + 0.0));
        PyTuple_SET_ITEM(terms.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    // Adding 0.0 turns a negative zero into a plain zero, so the constant also prints the same
    // way.
    return nb::make_tuple(terms, nb::float_(c + 0.0));
}

// The node inside any enclosing parentheses (None for a wrapper without one).
nb::object without_parens(nb::handle node) {
    // A loop rather than recursion, so a long run of parentheses does not use up the C stack.
    nb::object cur = nb::borrow(node);
    ChainGuard chain("An expression");
    while (ast::kind(cur) == Kind::Paren) {
        chain.step(cur);
        cur = ast::field(cur, "expression");
    }
    return cur;
}

// ---------------------------------------------------------------- side keys

// The printed form of a value in a key (equal content, equal text). A value
// nested past what the interpreter prints is refused as nested too deeply,
// as the rest of the key's walk refuses it.
nb::object printed(nb::handle v) {
    PyObject* text = PyObject_Repr(v.ptr());
    if (!text && PyErr_ExceptionMatches(PyExc_RecursionError)) {
        // The pending Python error has to be cleared before another one is raised in its place.
        // Only a RecursionError is replaced.
        PyErr_Clear();
        raise_passing("An expression is nested too deeply to be processed");
    }
    return owned(text);
}

nb::object side_key(Generator& g, nb::handle part, nb::handle env);

// Gives the environment as sorted (name, printed value) pairs, without the names the sum binds
// itself, so that an outer value of such a name does not split the key. With {i: 1, j: 2} and a
// sum over j, the result is (("i", "1"),).
nb::object snapshot_without(nb::handle env, nb::handle iterators) {
    nb::object own = new_set();
    if (PyList_Check(iterators.ptr()))
        for (nb::handle it : iterators) {
            nb::object v = ast::field(it, "iterator");
            if (!v.is_none() && truthy(v)) nb::borrow<nb::set>(own).add(v);
        }
    nb::list pairs = new_list();
    if (PyDict_Check(env.ptr())) {
        // The items are copied into a list first, because printing a value can run Python code,
        // which must not disturb a walk over the live dict.
        nb::object items = owned(PyDict_Items(env.ptr()));
        for (nb::handle kv : items) {
            nb::handle k = PyTuple_GET_ITEM(kv.ptr(), 0);
            int in = PySet_Contains(own.ptr(), k.ptr());
            if (in < 0) throw nb::python_error();
            if (!in) pairs.append(nb::make_tuple(k, printed(PyTuple_GET_ITEM(kv.ptr(), 1))));
        }
    }
    // Sorting removes the dict's insertion order from the key. The names in a dict are distinct,
    // so the comparison is settled by the name and does not reach the printed value.
    if (PyList_Sort(pairs.ptr()) < 0) throw nb::python_error();
    return owned(PyList_AsTuple(pairs.ptr()));
}

// An element of an indexed variable or parameter: its column name, else its
// name with the index values (two elements of one parameter never meet),
// else, when its indices cannot be read, its written form.
nb::object indexed_side_key(Generator& g, nb::handle part, nb::handle env) {
    try {
        // The name is resolved under the environment, so x[i] gets different keys for i = 1 and i
        // = 2.
        std::string name = g.multi_indexed_var_name(part, env, nb::none());
        nb::str n = new_str(name);
        if (g.is_column(n)) return nb::make_tuple(kstr("indexed"), n);
        nb::list values = new_list();
        nb::object dims = ast::field(part, "dimensions");
        if (PyList_Check(dims.ptr()))
            for (nb::handle d : dims) values.append(g.evaluator().index_expr(d, env, false).val.to_python());
        return nb::make_tuple(kstr("indexed"), n, owned(PyList_AsTuple(values.ptr())));
    } catch (nb::python_error& e) {
        // Ordinary exceptions lead to the written form below. A MemoryError, and what is not an
        // Exception, such as KeyboardInterrupt, goes on to the caller.
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
    }
    return nb::make_tuple(kstr("indexed_raw"), ast::field(part, "name"), printed(ast::field(part, "dimensions")));
}

// Builds a nested tuple from the structure of a side, for comparisons that have no linear form to
// be keyed by. The text at the front of each tuple keeps different kinds of node apart even when
// their contents agree.
nb::object side_key(Generator& g, nb::handle part0, nb::handle env) {
    NestingGuard depth("An expression");
    nb::object part = without_parens(part0);
    // A part that is no node stands for itself; this is what a sum without an index constraint
    // gives for that field.
    if (!PyDict_Check(part.ptr())) return nb::make_tuple(kstr("lit"), part);
    nb::object t = ast::field(part, "type");
    switch (ast::kind(part)) {
        case Kind::IndexedName: return indexed_side_key(g, part, env);
        case Kind::Name: {
            nb::object v = ast::field(part, "value");
            // A bound name is keyed by its value and an unbound one by its own text: with i = 3 in
            // the environment, i gives ("name", 3).
            return nb::make_tuple(kstr("name"), dict_has(env, v) ? dict_get(env, v) : v);
        }
        case Kind::Number:
        case Kind::StringLiteral:
        // The node's type is part of the key, so the number 1 and the string "1" stay distinct.
        case Kind::BooleanLiteral: return nb::make_tuple(t, ast::field(part, "value"));
        case Kind::Binop:
            // Operands keep their written order, so a + b and b + a get different keys. That costs
            // a reuse at most; it cannot merge two different expressions.
            return nb::make_tuple(kstr("binop"), ast::field(part, "op"), side_key(g, ast::field(part, "left"), env),
                                  side_key(g, ast::field(part, "right"), env));
        case Kind::Sum: {
            // The body is keyed once and not per iteration, so what it can depend on goes in
            // beside it: the iterators as printed and the rest of the environment.
            nb::object its = ast::field(part, "iterators");
            return nb::make_tuple(kstr("sum"), printed(its), snapshot_without(env, its),
                                  side_key(g, ast::field(part, "expression"), env),
                                  side_key(g, ast::field(part, "index_constraint"), env));
        }
        // The remaining kinds are listed instead of being left to a default, so that a compiler's
        // warning about unhandled enumerators can point to a kind added later.
        case Kind::Unknown: case Kind::NameReferenceIndex: case Kind::Uminus: case Kind::MinAgg: case Kind::MaxAgg:
        case Kind::Paren: case Kind::Not: case Kind::And: case Kind::Or: case Kind::Implies: case Kind::Conditional:
        case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl: case Kind::FieldAccess:
        case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex: case Kind::RangeIndex:
        case Kind::Constraint: case Kind::ImplicationConstraint: case Kind::ForallConstraint:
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
    return nb::make_tuple(t, printed(part));
}

// Two keys in key order.
std::pair<nb::object, nb::object> ordered(nb::object a, nb::object b) {
    // Lets a symmetric operator have one key whichever way round it was written. On a tie the
    // given order stays.
    if (key_compare(a.ptr(), b.ptr()) <= 0) return {std::move(a), std::move(b)};
    return {std::move(b), std::move(a)};
}

// Evaluations that only read: no truth column is made while a key is computed.
struct NoLowering {
    Generator& g;
    int saved;
    // The earlier setting is remembered and put back by the destructor, also when an evaluation
    // throws, so these scopes can be nested.
    explicit NoLowering(Generator& gen) : g(gen), saved(gen.lowering_on) { g.lowering_on = 0; }
    ~NoLowering() { g.lowering_on = saved; }
};

// ---------------------------------------------------------------- boolean structure keys

bool is_var(nb::handle n) {
    Kind k = ast::kind(n);
    return k == Kind::Name || k == Kind::IndexedName;
}

// Recognises the constant of an atom such as x == 1. The test is exact: 0.5 is not taken, and
// neither is a number node whose value is not a number.
bool is_num01(nb::handle n) {
    if (ast::kind(n) != Kind::Number) return false;
    nb::object v = ast::field(n, "value");
    if (!is_number(v)) return false;
    double d = as_double(v);
    return d == 0.0 || d == 1.0;
}

bool boolean_sem(nb::handle n) { return ast::field_text(n, "sem_type") == "boolean"; }

// The column a variable node stands for in an atom: an element's column
// name, a plain name as written.
nb::object atom_column(Generator& g, nb::handle var, nb::handle env) {
    // Unlike indexed_side_key, nothing is caught here: an element whose name cannot be resolved
    // raises out of the key computation.
    if (ast::kind(var) == Kind::IndexedName) return new_str(g.multi_indexed_var_name(var, env, nb::none()));
    return ast::require(var, "value");
}

nb::object struct_key(Generator& g, nb::handle node0, nb::handle env);

nb::object link_stripped(nb::object k) {
    if (PyTuple_Check(k.ptr()) && PyTuple_GET_SIZE(k.ptr()) >= 3) {
        PyObject* tag = PyTuple_GET_ITEM(k.ptr(), 0);
        if (PyUnicode_Check(tag) && PyUnicode_CompareWithASCIIString(tag, "eq_link") == 0)
            return nb::borrow(PyTuple_GET_ITEM(k.ptr(), 2));
    }
    return k;
}

// Builds the key under which bool_expr_var looks up a boolean subtree. The environment enters
// through resolved column names and bound values, so one node can have different keys in different
// iterations.
nb::object struct_key(Generator& g, nb::handle node0, nb::handle env) {
    NestingGuard depth("A boolean expression");
    nb::object node = without_parens(node0);
    if (!PyDict_Check(node.ptr())) return nb::make_tuple(kstr("lit"), node);
    Kind k = ast::kind(node);
    Op op = ast::op(node);
    if (k == Kind::Constraint && op == Op::Eq) {
        nb::object l = ast::require(node, "left"), r = ast::require(node, "right");
        // Both branches put the column first, so x == 1 and 1 == x share the key ("atom", "x", 1).
        if (is_var(l) && is_num01(r)) return nb::make_tuple(kstr("atom"), atom_column(g, l, env), ast::field(r, "value"));
        if (is_var(r) && is_num01(l)) return nb::make_tuple(kstr("atom"), atom_column(g, r, env), ast::field(l, "value"));
    }
    // Negations are kept as written: a double negation gets a key of its own and is not reduced to
    // its operand.
    if (k == Kind::Not) return nb::make_tuple(kstr("not"), struct_key(g, ast::require(node, "value"), env));
    if (k == Kind::And || k == Kind::Or) {
        nb::object k1 = link_stripped(struct_key(g, ast::require(node, "left"), env));
        nb::object k2 = link_stripped(struct_key(g, ast::require(node, "right"), env));
        // Operands are sorted, so p and q has the key of q and p. Nesting is not flattened,
        // though: (p and q) and r differs from p and (q and r).
        auto [a, b] = ordered(std::move(k1), std::move(k2));
        return nb::make_tuple(ast::field(node, "type"), nb::make_tuple(a, b));
    }
    if (k == Kind::Binop && boolean_sem(node) &&
        (op == Op::Le || op == Op::Ge || op == Op::Ne || op == Op::Eq)) {
        nb::object l = ast::field(node, "left"), r = ast::field(node, "right");
        if (op == Op::Eq && PyDict_Check(l.ptr()) && PyDict_Check(r.ptr())) {
            // The variable's key comes first in both branches, so b == (p and q) and (p and q) ==
            // b meet. A negation does not count as a composite here, so b == (not c) is keyed as a
            // plain comparison below.
            if (is_bool_var_node(l) && is_bool_composite_node(r, false))
                return nb::make_tuple(kstr("eq_link"), side_key(g, l, env), struct_key(g, r, env));
            if (is_bool_var_node(r) && is_bool_composite_node(l, false))
                return nb::make_tuple(kstr("eq_link"), side_key(g, r, env), struct_key(g, l, env));
        }
        // Operator and side order stay as written, even for ==, so a <= b and b >= a are two keys
        // here. A missed match means no reuse under this key, not a wrong one.
        return nb::make_tuple(kstr("cmp"), ast::field(node, "op"), side_key(g, l, env), side_key(g, r, env));
    }
    return nb::make_tuple(kstr("unknown"), identity_of(node));
}

// ---------------------------------------------------------------- truth columns

struct EntryContext {
    // What the entry points need from a caller's context, held by reference count for the length
    // of a call. The truth cache maps comparison keys to column names, the subtree cache maps
    // structure keys and operand forms to column names, and the negation cache maps a column's
    // name to that of its complement.
    nb::object state, truth_cache, subtree_cache, neg_cache;
};

EntryContext context_of(nb::handle ctx) {
    EntryContext c;
    c.state = nb::getattr(ctx, "state");
    state_of(c.state);
    c.truth_cache = nb::getattr(ctx, "comparison_truth_cache");
    c.subtree_cache = nb::getattr(ctx, "subtree_var_cache");
    c.neg_cache = nb::getattr(ctx, "neg_cache");
    // Checked here once, because the later nb::borrow<nb::dict> on these caches does no type check
    // of its own.
    vantel::check_dict(c.truth_cache, "comparison_truth_cache");
    vantel::check_dict(c.subtree_cache, "subtree_var_cache");
    vantel::check_dict(c.neg_cache, "neg_cache");
    return c;
}

// A cached column, when the cache holds one under `key` that still exists.
nb::object cached_column(Generator& g, nb::handle cache, nb::handle key) {
    // An empty object means not found, and callers test is_valid(). An entry whose column is gone
    // counts as not found too; it stays in the dict until the caller stores a new name under the
    // same key.
    nb::object v = dict_get(cache, key);
    if (PyUnicode_Check(v.ptr()) && g.is_column(v)) return v;
    return nb::object();
}

nb::object new_aux(Generator& g, Generator::AuxRole role) { return new_str(g.ensure_aux_binary(g.aux_name(role))); }

// The 0/1 column whose value is the truth the lowering gave: a column as it
// stands, a column's complement (one negation column per column, row
// z + x = 1) or a constant (a column fixed by the row z = v).
nb::object truth_column(Generator& g, const EntryContext& c, const Pair& t, Generator::AuxRole role) {
    // Three shapes are accepted. With no terms, the constant must be 0 or 1; a lone x with
    // constant 0 is the column itself; and -x with constant 1 is 1 - x, the complement. Rows go to
    // the state of the context, so this must run before the caller ends its scope.
    double v;
    if (t.aux.is_valid() || !t.val.numeric(v)) raise_semantic("Not a truth value: " + safe_repr(t.val.to_python()));
    BuildState& st = state_of(c.state);
    if (t.coefs.empty()) {
        if (v != 0.0 && v != 1.0) raise_semantic("Not a truth value: " + float_repr(v));
        nb::object z = new_aux(g, role);
        // The row is written over the last column, taken to be the one new_aux has just made, so
        // nothing may add a column between the two. For the constant 1 it reads z = 1.
        st.eq.append_row({{g.ncols() - 1, vantel::Coef{1.0, true}}}, v);
        return z;
    }
    if (t.coefs.size() == 1) {
        auto [col, a, aq] = t.coefs.items()[0];
        if (a == 1.0 && v == 0.0) return g.column_name(col);
        if (a == -1.0 && v == 1.0) {
            nb::object x = g.column_name(col);
            // A second request for the complement of the same column returns the first one and
            // adds neither a column nor a row.
            nb::object known = cached_column(g, c.neg_cache, x);
            if (known.is_valid()) return known;
            nb::object z = new_aux(g, role);
            // As above, z is taken as the last column. With z + x = 1, x = 1 forces z = 0 and x =
            // 0 forces z = 1.
            st.eq.append_row({{g.ncols() - 1, vantel::Coef{1.0, true}}, {col, vantel::Coef{1.0, true}}}, 1.0);
            nb::borrow<nb::dict>(c.neg_cache)[x] = z;
            return z;
        }
    }
    // Other forms, such as x + y or 2x, could take values besides 0 and 1, so no column can stand
    // for them as a truth.
    raise_semantic("Not a truth value: a linear expression of the columns");
}

// A side's constant made a number: a text that spells one is read as it.
void coerce_side(Pair& p) {
    // Changes the pair in place and leaves a numeric constant untouched. Afterwards the constant
    // is a number, or an error has been raised, so the comparison that follows can put it into a
    // row.
    double v;
    if (p.aux.is_valid())
        raise_semantic("A '!=' between two boolean expressions cannot be a side of a comparison");
    if (p.val.numeric(v)) return;
    if (p.val.is_str()) {
        // Python's own float parsing is used, so surrounding blanks and exponents are accepted: "
        // 2.5 " gives 2.5 and "1e3" gives 1000.
        PyObject* f = PyFloat_FromString(p.val.obj.ptr());
        if (!f) {
            // The failed parse leaves its own error pending, which must go before the message that
            // names the term is raised.
            clear_error();
            raise_semantic("Non-numeric term '" + p.val.text() + "' in linear comparison; cannot linearize");
        }
        p.val = Value::number(PyFloat_AS_DOUBLE(f));
        // The double has been copied out by now, so the temporary float can be released.
        Py_DECREF(f);
        return;
    }
    raise_semantic("Unsupported constant type " + py_str(nb::handle((PyObject*)Py_TYPE(p.val.obj.ptr()))) +
                   " in linear comparison");
}

// Decides whether a side of a != constraint can be read as a truth. An == constraint counts as
// soon as one of its sides is a variable.
bool is_bool_expr(nb::handle e) {
    if (!PyDict_Check(e.ptr())) return false;
    if (boolean_sem(e)) return true;
    Kind k = ast::kind(e);
    if (k == Kind::BooleanLiteral) return true;
    if (k == Kind::Constraint && ast::op(e) == Op::Eq)
        return is_var(ast::field(e, "left")) || is_var(ast::field(e, "right"));
    return k == Kind::And || k == Kind::Or || k == Kind::Not;
}

[[noreturn]] void unsupported_boolean(nb::handle node) {
    raise_semantic("Unsupported or non-resolvable boolean expression node type: " +
                   py_str(ast::field(node, "type")) + " (" + safe_repr(node) + ")");
}

// The comparison's right side as the lowering reads it: a node, or a number
// given in its place.
nb::object comparison_node(nb::handle comp) {
    // A right side that is a node passes through unchanged. A bare 5 becomes {"type": "number",
    // "value": 5.0}; other values are refused.
    vantel::check_dict(comp, "comparison");
    nb::object left = ast::require(comp, "left"), right = ast::require(comp, "right");
    if (PyDict_Check(right.ptr())) return nb::borrow(comp);
    if (!is_number(right))
        raise_semantic("The right side of a comparison must be an expression or a number, got " + safe_repr(right));
    nb::dict num = new_dict();
    num["type"] = kstr("number");
    num["value"] = nb::float_(as_double(right));
    // The comparison is copied before its right side is replaced, so the caller's dict keeps the
    // bare number. The copy is shallow and the left node stays shared.
    nb::dict out = nb::borrow<nb::dict>(owned(PyDict_Copy(comp.ptr())));
    out["right"] = num;
    return out;
}

// Lowers each statement into a new build state and appends its rows to the
// generator's A_eq/b_eq and A_ub/b_ub: dense over the columns as they then
// stand to lists (before a build), sparse as stored to the row views a
// build leaves.
void lower_into_lists(Generator& g, const std::vector<nb::object>& statements, nb::handle env) {
    // Rows are over columns: a model whose variables have none yet has nothing to write them over.
    if (g.ncols() == 0 && !statements.empty()) {
        // Having no columns is an error only when the model declares decision variables; a model
        // without them goes on.
        nb::object decls = g.ast().attr("get")("declarations", new_list());
        for (nb::handle d : decls)
            if (ast::kind(d) == ast::Kind::Dvar || ast::kind(d) == ast::Kind::DvarIndexed)
                raise_semantic("The decision variables have no columns yet: call _build_variables() or "
                               "build_problem() before adding rows");
    }
    // None or an empty environment is replaced by a fresh dict, so the lowering is always given a
    // dict.
    nb::object env_used = PyDict_Check(env.ptr()) && PyDict_GET_SIZE(env.ptr()) > 0 ? nb::borrow(env)
                                                                                      : nb::object(new_dict());
    // The rows are collected in a state of their own, so that this call's rows alone are appended
    // to the generator afterwards.
    nb::object state = new_state();
    {
        logic::StateScope scope(g, state);
        for (const nb::object& s : statements) logic::lower_constraint(g, s, env_used);
        // Reached only when each statement was lowered. An error before this leaves the scope
        // without finish(), and no row of this call is appended to the lists.
        scope.finish();
    }
    BuildState& st = state_of(state);
    // Read after the lowering, because lowering can add columns; an earlier count would be too
    // small for rows that use them.
    int64_t n = g.ncols();
    for (bool is_eq : {true, false}) {
        const vantel::SparseRows& rows = is_eq ? st.eq : st.ub;
        if (rows.nrows() == 0) continue;
        nb::object a = g.attr(is_eq ? "A_eq" : "A_ub"), b = g.attr(is_eq ? "b_eq" : "b_ub");
        vantel::check_list(b, is_eq ? "b_eq" : "b_ub");
        nb::object rhs = rows.rhs_list();
        if (nb::isinstance<vantel::DenseRows>(a)) {
            // Compared before anything is appended: row i of the matrix and entry i of the right
            // side belong together, and appending to unequal lengths would pair new rows with the
            // wrong values.
            if (PyList_GET_SIZE(b.ptr()) != nb::cast<vantel::DenseRows&>(a).nrows())
                raise_semantic(std::string("The generator's ") + (is_eq ? "A_eq and b_eq" : "A_ub and b_ub") +
                               " differ in length: no row can be added to them");
            nb::cast<vantel::DenseRows&>(a).append_rows(rows.store(), n);
            for (nb::handle v : rhs)
                if (PyList_Append(b.ptr(), v.ptr()) < 0) throw nb::python_error();
            continue;
        }
        vantel::check_list(a, is_eq ? "A_eq" : "A_ub");
        nb::object dense = dense_rows(rows, n);
        for (int64_t r = 0; r < rows.nrows(); ++r) {
            // Each dense row is copied into a Python list of its own, and its right side is
            // appended in the same step, so the two lists grow together.
            nb::object row = owned(PySequence_List(nb::object(dense[nb::int_(r)]).ptr()));
            if (PyList_Append(a.ptr(), row.ptr()) < 0 ||
                PyList_Append(b.ptr(), nb::object(rhs[nb::int_(r)]).ptr()) < 0)
                throw nb::python_error();
        }
    }
}

std::vector<nb::object> comparison_list(nb::handle comparisons) {
    // The whole list is converted before any statement is lowered, so a malformed comparison is
    // reported while the generator is still unchanged.
    std::vector<nb::object> out;
    for (nb::handle c : comparisons) out.push_back(comparison_node(c));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- keys

nb::object form_comparison_key(Generator& g, const std::string& op, const Pair& l, const Pair& r) {
    // Keys a comparison by the one-sided form left - right, so that different spellings meet. For
    // x >= 3 the sides are swapped, giving 3 - x with "<=", which is also what 3 <= x gives. Forms
    // are not scaled: 2x <= 6 and x <= 3 have different keys.
    Op o = ast::op_named(op);
    // >= and > turned round; == and != with a fixed sign
    bool swap = o == Op::Ge || o == Op::Gt;
    const char* canon = o == Op::Ge ? "<=" : o == Op::Gt ? "<" : ast::text(o);
    if (!ast::is_comparison(o)) raise_semantic("Not a comparison operator: " + op);
    nb::object form = swap ? form_of(g, r, 1.0, &l, -1.0) : form_of(g, l, 1.0, &r, -1.0);
    if (o == Op::Eq || o == Op::Ne) {
        nb::handle terms = PyTuple_GET_ITEM(form.ptr(), 0);
        double c = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(form.ptr(), 1));
        // Equality holds for a form and its negative alike, so one sign is chosen: the term of the
        // lowest column is made positive or, without terms, the constant is made non-negative. For
        // 3 == x the form 3 - x starts with -1 and is turned into x - 3, the same as for x == 3.
        bool negative = PyTuple_GET_SIZE(terms.ptr()) > 0
                            ? PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(PyTuple_GET_ITEM(terms.ptr(), 0), 1)) < 0
                            : c < 0;
        if (negative) form = swap ? form_of(g, l, 1.0, &r, -1.0) : form_of(g, r, 1.0, &l, -1.0);
    }
    return nb::make_tuple(kstr("cmp"), kstr(canon), nb::handle(PyTuple_GET_ITEM(form.ptr(), 0)),
                          nb::handle(PyTuple_GET_ITEM(form.ptr(), 1)));
}

namespace {

// How deep a tuple the interpreter compares (and hashes) safely: its own limit of nested comparisons, half
// of it, the caller's frames being below.
size_t key_depth_budget() {
#if defined(Py_C_RECURSION_LIMIT)
    return Py_C_RECURSION_LIMIT / 2;
#elif defined(C_RECURSION_LIMIT)
    return C_RECURSION_LIMIT / 2;
#else
    // Taking at least 2 before halving keeps the budget at 1 or more, so the conversion to size_t
    // cannot meet a negative number.
    return static_cast<size_t>(std::max(Py_GetRecursionLimit(), 2)) / 2;
#endif
}

// `key` as made, when the interpreter can compare it with another: a key nested deeper (a chain of
// thousands of `not`) is refused as its expression is, nested too deeply, where comparing it raised a
// RecursionError (and hashing it, deeper still, overflowed the stack).
nb::object compared_safely(nb::object key) {
    // Walks the tuples depth first with a stack on the heap, so the check itself cannot overflow
    // the C stack. ("not", ("atom", "x", 1)) has height 2: the inner tuple has 1 and the outer one
    // more. Elements that are not tuples are not entered.
    if (!PyTuple_Check(key.ptr())) return key;
    const size_t budget = key_depth_budget();
    auto refuse = [] { raise_passing("A boolean expression is nested too deeply to be processed"); };
    // The height of each tuple (1 for one that holds no tuple), found without recursion, shared ones once.
    std::unordered_map<PyObject*, size_t> height;
    // One tuple on the path from the root: the next element to look at and the greatest height
    // found so far. The size of the stack is therefore the depth of the tuple on top.
    struct Frame {
        PyObject* tuple;
        Py_ssize_t next;
        size_t height;
    };
    std::vector<Frame> stack{{key.ptr(), 0, 1}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == PyTuple_GET_SIZE(top.tuple)) {
            // The height is copied out first, because the reference to the top frame is dead once
            // the frame is popped.
            const size_t h = top.height;
            height[top.tuple] = h;
            stack.pop_back();
            if (!stack.empty()) stack.back().height = std::max(stack.back().height, h + 1);
            continue;
        }
        // The position is advanced before a child is pushed. The push can move the stack's
        // storage, after which the reference to the top frame may not be used.
        PyObject* item = PyTuple_GET_ITEM(top.tuple, top.next++);
        if (!PyTuple_Check(item)) continue;
        auto known = height.find(item);
        if (known != height.end()) {
            // A tuple measured before is not walked again; its height is added to the present
            // depth. At depth 3, a known height of 4 reaches 7 levels. Without this, a key that
            // shares subtrees could take exponential time.
            if (stack.size() + known->second > budget) refuse();
            top.height = std::max(top.height, known->second + 1);
            continue;
        }
        // The child would sit one level below the current depth, so a stack already at the budget
        // leaves no room for it.
        if (stack.size() >= budget) refuse();
        stack.push_back({item, 0, 1});
    }
    return key;
}

}  // namespace

nb::object comparison_key(Generator& g, nb::handle node, nb::handle env) {
    // The depth is checked before the key is handed out, since a caller's first cache lookup
    // already hashes it and may compare it.
    return compared_safely(unchecked_comparison_key(g, node, env));
}

// Tries the linear form first, under which different spellings of one comparison meet, and turns
// to the structure of the sides when a side has an aux, no numeric constant or cannot be
// evaluated.
nb::object unchecked_comparison_key(Generator& g, nb::handle node, nb::handle env) {
    nb::object op = ast::field(node, "op");
    nb::object left = ast::field(node, "left"), right = ast::field(node, "right");
    if (ast::is_comparison(ast::op(node)) && PyDict_Check(left.ptr()) && PyDict_Check(right.ptr())) {
        try {
            // The guards cover just this evaluation and end with the try block, so they are undone
            // on the error path too, before side_key runs.
            NoLowering off(g);
            Generator::ZeroScope zero(g);
            // A side the evaluator refuses is keyed by its structure: its error is no error here.
            Generator::QuietLookups quiet(g);
            Pair l = g.eval(left, env), r = g.eval(right, env);
            double a, b;
            if (!l.aux.is_valid() && !r.aux.is_valid() && l.val.numeric(a) && r.val.numeric(b))
                return form_comparison_key(g, std::string(str_view(op)), l, r);
        } catch (nb::python_error& e) {
            // Only a semantic error leads to the structural key. Other failures say nothing about
            // the comparison's shape and are passed on.
            if (!e.matches(semantic_error_type())) throw;
        }
    }
    // Not a linear form of the columns: keyed by structure.
    nb::object a = side_key(g, left, env), b = side_key(g, right, env);
    Op o = ast::op(node);
    // Only == and != may have their sides exchanged; for the ordered operators that would change
    // the meaning.
    if (o == Op::Eq || o == Op::Ne) std::tie(a, b) = ordered(std::move(a), std::move(b));
    return nb::make_tuple(kstr("cmp"), op, a, b);
}

nb::object bool_struct_key(Generator& g, nb::handle node, nb::handle env) {
    return compared_safely(struct_key(g, node, env));
}

void bind_node_identity(nb::module_& m) {
    // Equality and hash both rest on the node's address, so equal identities hash alike. The shift
    // drops low bits that are mostly zero through alignment, and it also rules out -1, which
    // Python reserves for a failed hash.
    nb::class_<NodeIdentity>(m, "_NodeIdentity",
                             "A syntax-tree node in a key by its identity: equal to itself alone; it keeps the node "
                             "alive, so that no other node can take its place in a cache.",
                             nb::type_slots(identity_slots))
        .def_prop_ro("node", [](NodeIdentity& n) { return n.node; })
        .def("__eq__", [](NodeIdentity& a, nb::handle b) { return is_identity(b) && identity_node(b) == a.node.ptr(); })
        .def("__ne__", [](NodeIdentity& a, nb::handle b) { return !(is_identity(b) && identity_node(b) == a.node.ptr()); })
        .def("__hash__", [](NodeIdentity& a) { return static_cast<Py_ssize_t>(reinterpret_cast<uintptr_t>(a.node.ptr()) >> 4); })
        .def("__repr__", [](NodeIdentity& a) {
            return "_NodeIdentity(" + std::string(ast::text(ast::kind(a.node))) + " node at " +
                   py_str(nb::int_(reinterpret_cast<uintptr_t>(a.node.ptr()))) + ")";
        });
}

// ---------------------------------------------------------------- recording

RecordTruths::RecordTruths(Generator& g, nb::handle truth_cache, nb::handle subtree_cache)
    : g_(g), truth_(std::move(g.truth_cache)), subtree_(std::move(g.subtree_cache)) {
    // The generator's own caches have been moved into the members by now, so they stay alive even
    // if the caller passes those same dicts. From here on, record_comparison and
    // record_combination write into the given ones.
    g.truth_cache = nb::borrow(truth_cache);
    g.subtree_cache = nb::borrow(subtree_cache);
}

RecordTruths::~RecordTruths() {
    // Runs on errors as well, so the generator does not keep a caller's caches. Nested instances
    // must end in reverse order, as scoped objects do.
    g_.truth_cache = std::move(truth_);
    g_.subtree_cache = std::move(subtree_);
}

namespace {

// The new column a result stands for, and whether it stands for it as it
// is (true) or as its complement (false).
std::optional<std::pair<int64_t, bool>> new_literal(const Pair& t, int64_t before) {
    double v;
    if (t.coefs.size() != 1 || t.aux.is_valid() || !t.val.numeric(v)) return std::nullopt;
    auto [col, a, aq] = t.coefs.items()[0];
    // Columns below the earlier count existed before the lowering, so they were not made for this
    // result. With 10 columns before, 1 - x for column 12 gives (12, false), and a result on
    // column 4 gives nothing.
    if (col < before) return std::nullopt;
    if (a == 1.0 && v == 0.0) return std::make_pair(col, true);
    if (a == -1.0 && v == 1.0) return std::make_pair(col, false);
    return std::nullopt;
}

}  // namespace

void record_comparison(Generator& g, const std::string& op, const Pair& l, const Pair& r, const Pair& result,
                       int64_t before) {
    // Without a cache in place, nothing is recorded.
    if (!g.truth_cache.is_valid() || !PyDict_Check(g.truth_cache.ptr())) return;
    auto lit = new_literal(result, before);
    if (!lit) return;
    // The column is the truth of the comparison, or of its negation.
    std::string key_op = lit->second ? op : ast::text(ast::negated(ast::op_named(op)));
    nb::object key = form_comparison_key(g, key_op, l, r);
    nb::borrow<nb::dict>(g.truth_cache)[key] = g.column_name(lit->first);
}

Pair lowered_comparison(Generator& g, logic::Lowering& lw, const Pair& l, const Pair& r, ast::Op op) {
    // The count must be taken before the comparison is lowered, since new_literal tells new
    // columns from old ones by it.
    int64_t before = g.column_count();
    Pair t = logic::compare(lw, l, r, op);
    record_comparison(g, ast::text(op), l, r, t, before);
    return t;
}

void record_combination(Generator& g, const char* tag, const Pair& l, const Pair* r, const Pair& result,
                        int64_t before) {
    if (!g.subtree_cache.is_valid() || !PyDict_Check(g.subtree_cache.ptr())) return;
    auto lit = new_literal(result, before);
    // Only a column that stands for the combination directly is kept; a complement would be the
    // truth of something else than the tag says.
    if (!lit || !lit->second) return;
    nb::list operands = new_list();
    operands.append(form_of(g, l, 1.0, nullptr, 0.0));
    if (r) operands.append(form_of(g, *r, 1.0, nullptr, 0.0));
    // Sorting makes the key independent of operand order. These operands start with a tuple of
    // terms, while those of a structure key start with a text tag, so the two sorts of key can
    // share one cache without meeting.
    if (PyList_Sort(operands.ptr()) < 0) throw nb::python_error();
    nb::object key = nb::make_tuple(kstr(tag), owned(PyList_AsTuple(operands.ptr())));
    nb::borrow<nb::dict>(g.subtree_cache)[key] = g.column_name(lit->first);
}

// ---------------------------------------------------------------- the methods

nb::object comparison_truth_var(Generator& g, nb::handle node, nb::handle env, nb::handle ctx) {
    // The key is computed first, with lowering switched off, so a hit adds no column or row. On a
    // miss both sides are evaluated and compared inside a scope on the context's state, and the
    // result is turned into a single column.
    Op op = ast::op(node);
    if (!(ast::kind(node) == Kind::Binop && boolean_sem(node) &&
          (op == Op::Le || op == Op::Ge || op == Op::Ne || op == Op::Eq)))
        raise_semantic("Not a supported comparison binop for truth var");
    EntryContext c = context_of(ctx);
    // A side that is a number node holding no number (None, a tuple) has no constant for a row: the
    // comparison says so, as it does of any side whose constant is no number.
    for (const char* side : {"left", "right"}) {
        nb::object n = ast::require(node, side);
        if (ast::kind(n) != Kind::Number) continue;
        nb::object v = ast::field(n, "value");
        // A text passes this test, because coerce_side may still read it as a number later.
        if (!is_number(v) && !PyUnicode_Check(v.ptr()))
            raise_semantic("Unsupported constant type " + py_str(nb::handle((PyObject*)Py_TYPE(v.ptr()))) +
                           " in linear comparison");
    }
    nb::object key = comparison_key(g, node, env);
    nb::object known = cached_column(g, c.truth_cache, key);
    if (known.is_valid()) return known;
    nb::object name;
    {
        // The state scope opens before the recording and so closes after it. An error in between
        // skips finish() and the store at the end, while both destructors still run.
        logic::StateScope scope(g, c.state);
        RecordTruths record(g, c.truth_cache, c.subtree_cache);
        Pair l, r;
        {
            Generator::ZeroScope zero(g);
            l = g.eval(ast::require(node, "left"), env);
            r = g.eval(ast::require(node, "right"), env);
        }
        // Text constants become numbers before the comparison, so that the rows and the recorded
        // key both see numbers.
        coerce_side(l);
        coerce_side(r);
        int64_t before = g.column_count();
        Pair t = logic::compare(*logic::active(g), l, r, op);
        record_comparison(g, ast::text(op), l, r, t, before);
        name = truth_column(g, c, t, Generator::AuxRole::Truth);
        scope.finish();
    }
    // record_comparison files new columns only, and a complement under the negated comparison.
    // This store also covers a reused column, a constant and the complement column made by
    // truth_column.
    nb::borrow<nb::dict>(c.truth_cache)[key] = name;
    return name;
}

// Works like comparison_truth_var for a whole boolean tree: key, lookup, check of the node's kind,
// lowering in a scope, one column, store. The kind is checked before the scope opens, so an
// unsupported node leaves the state alone.
nb::object bool_expr_var(Generator& g, nb::handle given, nb::handle env, nb::handle ctx) {
    NestingGuard depth("A boolean expression");
    EntryContext c = context_of(ctx);
    // Parentheses key and lower as what they hold: the whole chain is passed at once (a level at a
    // time, each level read the rest of the chain again for its key).
    const nb::object inner = without_parens(given);
    nb::handle node0 = inner;
    nb::object sk = bool_struct_key(g, node0, env);
    nb::object known = cached_column(g, c.subtree_cache, sk);
    if (known.is_valid()) return known;
    if (!PyDict_Check(node0.ptr())) raise_semantic("Invalid boolean expr node (not a dict): " + safe_repr(node0));
    Kind k = ast::kind(node0);
    Op op = ast::op(node0);
    Generator::AuxRole role = Generator::AuxRole::Boolean;
    if (k == Kind::AuxVar && boolean_sem(node0)) {
        // A column the evaluator named for a '!=' between truths: made when missing.
        nb::object name = ast::require(node0, "name");
        vantel::check_str(name, "name");
        if (!g.is_column(name)) {
            nb::list pair = new_list();
            pair.append(nb::int_(0));
            pair.append(nb::int_(1));
            ColumnLists native;
            native.native = true;
            g.add_column(native, std::string(str_view(name)), pair, nb::int_(1), nb::float_(0.0));
        }
        nb::borrow<nb::dict>(c.subtree_cache)[sk] = name;
        return name;
    }
    switch (k) {
        case Kind::Paren: return bool_expr_var(g, ast::field(node0, "expression"), env, ctx);
        case Kind::Binop:
            if (!(boolean_sem(node0) && (op == Op::Le || op == Op::Ge || op == Op::Ne || op == Op::Eq)))
                unsupported_boolean(node0);
            // The role only affects the name of a column that truth_column may have to make:
            // comparisons take the truth role, the other kinds the boolean one.
            role = Generator::AuxRole::Truth;
            break;
        case Kind::Constraint:
            if (op == Op::Eq) {
                // Called for its error alone and its result is dropped: an == that is not a
                // variable against 0 or 1 stops here.
                atomic_bool_var(g, node0, env);  // an atom, or its error
            } else if (op != Op::Ne || !is_bool_expr(ast::require(node0, "left")) ||
                       !is_bool_expr(ast::require(node0, "right"))) {
                unsupported_boolean(node0);
            }
            break;
        case Kind::Not:
        case Kind::And:
        case Kind::Or:
        case Kind::Implies: break;
        // Listed for the same reason as in side_key. The call at the end does not return, so
        // nothing runs on past the switch.
        case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::IndexedName: case Kind::NameReferenceIndex:
        case Kind::Uminus: case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::BooleanLiteral:
        case Kind::Conditional: case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl: case Kind::FieldAccess:
        case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex: case Kind::StringLiteral:
        case Kind::RangeIndex: case Kind::ImplicationConstraint: case Kind::ForallConstraint:
        case Kind::RangeSpecifier: case Kind::NamedRange: case Kind::NamedSet: case Kind::NamedRangeDimension:
        case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData: case Kind::Dvar:
        case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType:
        case Kind::SetOfTuples: case Kind::SetOfTuplesExternal: case Kind::SetOfTuplesArrayExternal:
        case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray: case Kind::TupleArrayExternal:
        case Kind::SetDeclaration: case Kind::RangeDeclarationInline: case Kind::RangeDeclarationExternal:
        case Kind::ParameterInline: case Kind::ParameterInlineIndexed: case Kind::ParameterExternal:
        case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
        case Kind::AuxVar: case Kind::Count: unsupported_boolean(node0);
    }
    nb::object name;
    {
        logic::StateScope scope(g, c.state);
        RecordTruths record(g, c.truth_cache, c.subtree_cache);
        Pair t;
        {
            Generator::ZeroScope zero(g);
            t = g.eval(node0, env);
        }
        // Must stay inside the scope and before finish(), because it can add a column and a row to
        // the same state.
        name = truth_column(g, c, t, role);
        scope.finish();
    }
    nb::borrow<nb::dict>(c.subtree_cache)[sk] = name;
    return name;
}

std::string new_bool_aux_var(Generator& g) { return g.ensure_aux_binary(g.aux_name(Generator::AuxRole::Boolean)); }

// Gives the column and a polarity: x == 1 gives (x, 1), while x == 0 and 0 == x give (x, -1).
nb::object atomic_bool_var(Generator& g, nb::handle node, nb::handle env) {
    if (!PyDict_Check(node.ptr())) raise_semantic("Non-dict atomic boolean node");
    if (ast::kind(node) == Kind::Constraint && ast::op(node) == Op::Eq) {
        nb::object l = ast::require(node, "left"), r = ast::require(node, "right");
        // is_num01 has been asked before this is used, so a value other than 1 can only be 0.
        auto polarity = [](nb::handle num) { return as_double(ast::field(num, "value")) == 1.0 ? 1 : -1; };
        if (is_var(l) && is_num01(r)) return nb::make_tuple(atom_column(g, l, env), nb::int_(polarity(r)));
        if (is_var(r) && is_num01(l)) return nb::make_tuple(atom_column(g, r, env), nb::int_(polarity(l)));
    }
    raise_semantic("Unsupported atomic boolean literal");
}

bool is_bool_var_node(nb::handle node) { return is_var(node) && boolean_sem(node); }

// The flag exists because callers differ: extract_bool_var_equality accepts a negation as the
// composite side, while struct_key does not.
bool is_bool_composite_node(nb::handle node, bool include_not) {
    if (!PyDict_Check(node.ptr()) || !boolean_sem(node)) return false;
    Kind k = ast::kind(node);
    return k == Kind::And || k == Kind::Or || k == Kind::Binop || k == Kind::Paren || (include_not && k == Kind::Not);
}

// Returns (variable, composite) whichever side the variable was on, or None. An equality of two
// variables gives None, since neither side is a composite.
nb::object extract_bool_var_equality(nb::handle node0) {
    nb::object node = without_parens(node0);
    if (ast::kind(node) != Kind::Binop || ast::op(node) != Op::Eq) return nb::none();
    nb::object l = ast::field(node, "left"), r = ast::field(node, "right");
    if (!PyDict_Check(l.ptr()) || !PyDict_Check(r.ptr())) return nb::none();
    if (is_bool_var_node(l) && is_bool_composite_node(r, true)) return nb::make_tuple(l, r);
    if (is_bool_var_node(r) && is_bool_composite_node(l, true)) return nb::make_tuple(r, l);
    return nb::none();
}

// Parentheses are not looked through: a comparison wrapped in them gives False. An argument that
// is not a dict is an error rather than False.
bool is_linear_comparison(nb::handle node) {
    vantel::check_dict(node, "node");
    if (ast::kind(node) != Kind::Binop || !boolean_sem(node)) return false;
    Op op = ast::op(node);
    return op == Op::Le || op == Op::Ge || op == Op::Eq || op == Op::Ne;
}

namespace {

// The leaves of a `target` tree, left to right: the left spine in a loop,
// right operands by recursion.
void flatten_into(nb::handle node, nb::handle target, nb::list& out) {
    // For ((a and b) and c) and d the loop collects d, c, b and stops at a; a is written first and
    // the rest in reverse, giving a, b, c, d. Long left-leaning chains thus need no recursion.
    NestingGuard depth("A boolean expression");
    std::vector<nb::object> rights;
    nb::object cur = nb::borrow(node);
    ChainGuard chain("A boolean expression");
    // The type is compared as text with the caller's target, so a parenthesised operand is a leaf,
    // even if it holds a node of the target type.
    auto of_target = [&](nb::handle n) {
        if (!PyDict_Check(n.ptr())) return false;
        nb::object t = ast::field(n, "type");
        return PyUnicode_Check(t.ptr()) && PyUnicode_Compare(t.ptr(), target.ptr()) == 0;
    };
    while (of_target(cur)) {
        chain.step(cur);
        rights.push_back(ast::field(cur, "right"));
        cur = ast::field(cur, "left");
    }
    out.append(cur);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
        if (of_target(*it)) flatten_into(*it, target, out);
        else out.append(*it);
    }
}

}  // namespace

nb::list flatten_bool(nb::handle node, nb::handle target_type) {
    vantel::check_str(target_type, "target_type");
    // A node that is not of the target type comes back as the only element of the list.
    nb::list out = new_list();
    flatten_into(node, target_type, out);
    return out;
}

void linearize_or(Generator& g, nb::handle comparisons, nb::handle env) {
    vantel::check_list(comparisons, "comparisons");
    vantel::check_dict(env, "env", true);
    std::vector<nb::object> cs = comparison_list(comparisons);
    // With no comparisons there is no statement to lower, so an empty list adds no row instead of
    // counting as a false disjunction.
    if (cs.empty()) return;
    // One statement: the disjunction of the comparisons.
    nb::object tree = cs[0];
    // Three comparisons become or(or(c1, c2), c3). A single one is left as it is and lowered as an
    // ordinary constraint.
    for (size_t i = 1; i < cs.size(); ++i) {
        nb::dict d = new_dict();
        d["type"] = kstr("or");
        d["left"] = tree;
        d["right"] = cs[i];
        tree = std::move(d);
    }
    lower_into_lists(g, {tree}, env);
}

void expand_and(Generator& g, nb::handle comparisons, nb::handle env) {
    vantel::check_list(comparisons, "comparisons");
    vantel::check_dict(env, "env", true);
    // Each comparison is a statement of its own, since rows of a model hold together anyway and
    // need no tree joining them. They share one state, so their rows are appended in one go.
    lower_into_lists(g, comparison_list(comparisons), env);
}

}  // namespace vantel::tarnwick
