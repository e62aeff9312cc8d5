// Compiling templates: a loop's levels, an arithmetic expression, a filter,
// a constraint and a whole forall analysed once into the nodes of
// template_nodes.hpp. Each form is taken only where its evaluation repeats
// the evaluator's own steps; anything else returns -1 (or null) and stays
// with the general path.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/ast.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/stack.hpp"
#include "support/tuples.hpp"
#include "support/walk.hpp"
#include "tarnwick/logic/logic.hpp"
#include "tarnwick/templates/template_nodes.hpp"

namespace vantel::tarnwick::tmpl::detail {

namespace {

// Gives an empty string for anything that is not text. The callers here test for exact text first,
// so this fallback only keeps the helper total.
std::string str_of(nb::handle v) { return PyUnicode_Check(v.ptr()) ? std::string(str_view(v)) : std::string(); }

}  // namespace

// ---------------------------------------------------------------- expressions

int Program::add_i(IExpr e) {
    // Nodes refer to each other by position in these vectors, not by pointer, so growth does not
    // break a link; a reference taken to an element, though, does not survive a later add. A form
    // refused halfway leaves the nodes it already pushed, and no returned index reaches them.
    iexprs.push_back(std::move(e));
    return static_cast<int>(iexprs.size()) - 1;
}

// Folds a constant into an INT, DBL or OBJ node after normalize_index, so the kind is chosen from
// the normalized value and not from the one passed in. Any other type gives -1.
int Program::const_index(nb::handle v) {
    IExpr e;
    nb::object norm = normalize_index(v);
    if (PyLong_Check(norm.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(norm.ptr(), &overflow);
        // -1 is both a legal value and the error result, so the error state and the overflow flag
        // decide. The int -1 is kept, while 2**63 sets the flag and is refused.
        if ((x == -1 && PyErr_Occurred()) || overflow) {
            PyErr_Clear();
            return -1;
        }
        e.kind = IExpr::INT;
        e.i = x;
        e.key = norm;
    } else if (PyFloat_Check(norm.ptr())) {
        e.kind = IExpr::DBL;
        e.d = PyFloat_AS_DOUBLE(norm.ptr());
        e.key = norm;
    } else if (PyUnicode_Check(norm.ptr()) || PyTuple_Check(norm.ptr())) {
        // Text and tuples stay Python objects. The arithmetic cases of compile_index look for this
        // kind to refuse such operands.
        e.kind = IExpr::OBJ;
        e.key = to_tuple_recursive(norm);
    } else {
        return -1;
    }
    return add_i(std::move(e));
}

// The tuple-field position of a field_access node whose base is a loop
// variable with a tuple type; -1 when the evaluator could decide it
// another way (no such type or field: a record, or the tuple types of
// the value's length).
int Program::compile_field(nb::handle node) {
    // The result is an index into `fields`, not the position itself: the entry pairs the loop
    // variable's slot with the field's place in the declared list. The third field of a tuple held
    // in slot s gives FieldRef{s, 2}.
    nb::object base = dict_get(node, "base"), field = dict_get(node, "field");
    if (ast::kind(base) != ast::Kind::Name || !PyUnicode_CheckExact(field.ptr())) return -1;
    nb::object v = dict_get(base, "value");
    if (!PyUnicode_CheckExact(v.ptr())) return -1;
    int s = lookup_slot(str_of(v));
    nb::object sem = dict_get(base, "sem_type");
    // The type name on the base node is what selects the declaration below. Without it the field's
    // place cannot be fixed at compile time, so the node is refused.
    if (s < 0 || !PyUnicode_CheckExact(sem.ptr()) || PyUnicode_GET_LENGTH(sem.ptr()) == 0) return -1;
    nb::object types = g_.attr_or_none("tuple_types");
    if (!types.is_valid() || !PyDict_CheckExact(types.ptr())) return -1;
    nb::object decl = dict_get(types, sem);
    if (!PyList_CheckExact(decl.ptr())) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decl.ptr()); ++i) {
        // The fields are read in declaration order up to the match; an entry without a proper text
        // name before that point refuses the node rather than being skipped, since the positions
        // after it could not be relied on.
        PyObject* fname = vantel::dict_item(PyList_GET_ITEM(decl.ptr(), i), "name");
        if (!fname || !PyUnicode_CheckExact(fname)) return -1;
        if (PyUnicode_Compare(fname, field.ptr()) == 0) {
            fields.push_back(FieldRef{s, i});
            return static_cast<int>(fields.size()) - 1;
        }
    }
    return -1;
}

// An index node as Evaluator::index_expr reads it.
int Program::compile_index(nb::handle dim) {
    // The recursion follows the depth of the tree. Running low on stack is answered like an
    // unsupported form, with -1, so the caller needs no separate case for it.
    if (vantel::stack_low()) return -1;
    ast::Kind k = ast::kind(dim);
    switch (k) {
        case ast::Kind::NumberLiteralIndex: {
            nb::object v = dict_get(dim, "value");
            if (!(is_number(v) || PyUnicode_Check(v.ptr()))) return -1;
            return const_index(v);
        }
        case ast::Kind::Number: {  // read through its "value", as any node that has one
            nb::object v = dict_get(dim, "value");
            return is_number(v) ? const_index(v) : -1;
        }
        case ast::Kind::NameReferenceIndex:
        case ast::Kind::Name: {
            nb::object n = dict_get(dim, k == ast::Kind::Name ? "value" : "name");
            if (!PyUnicode_CheckExact(n.ptr())) return -1;
            int s = lookup_slot(str_of(n));
            // The order is the scoping rule: a loop variable hides data of the same name. Its
            // value changes per instance, so only the slot is recorded here.
            if (s >= 0) {
                IExpr e;
                e.kind = IExpr::SLOT;
                e.slot = s;
                return add_i(std::move(e));
            }
            // A name bound in the base environment has no slot, and reading the data instead would
            // take the wrong value, so the node is refused.
            if (dict_has(base_env_, n)) return -1;
            nb::object d = dict_get(g_.data(), n);
            // A number, text or tuple of the data is folded into the node now, so the compiled
            // program holds the value the data had at compile time.
            if (is_number(d) || PyUnicode_Check(d.ptr()) || PyTuple_Check(d.ptr())) return const_index(d);
            // A name with no such value in the data stands for its own text: a bare `north` used
            // as an index becomes the key "north".
            return const_index(n);
        }
        case ast::Kind::FieldAccess:
        case ast::Kind::FieldAccessIndex: {
            int f = compile_field(dim);
            if (f < 0) return -1;
            IExpr e;
            e.kind = IExpr::FIELD;
            e.slot = f;
            return add_i(std::move(e));
        }
        // Quoted text goes in as it is, without the normalization that const_index applies and
        // without a look at loop variables or data of the same spelling.
        case ast::Kind::StringLiteral: {
            nb::object v = dict_get(dim, "value");
            if (!PyUnicode_Check(v.ptr())) return -1;
            IExpr e;
            e.kind = IExpr::OBJ;
            e.key = nb::borrow(v);
            return add_i(std::move(e));
        }
        case ast::Kind::Binop: {
            ast::Op op = ast::op(dim);
            // Only +, - and * are compiled for indices; an index with a division or any other
            // operator goes to the general path.
            if (op != ast::Op::Add && op != ast::Op::Sub && op != ast::Op::Mul) return -1;
            nb::object l = dict_get(dim, "left"), r = dict_get(dim, "right");
            // The first side's failure fails the node (see compile_bool).
            int a = compile_index(l);
            if (a < 0) return -1;
            int b = compile_index(r);
            if (b < 0) return -1;
            // Text or tuple constants are known here and refused at once. A slot or a field has no
            // value yet, so its type cannot be checked at this point.
            if (iexprs[static_cast<size_t>(a)].kind == IExpr::OBJ || iexprs[static_cast<size_t>(b)].kind == IExpr::OBJ)
                return -1;
            IExpr e;
            e.kind = op == ast::Op::Add ? IExpr::ADD : op == ast::Op::Sub ? IExpr::SUB : IExpr::MUL;
            e.a = a, e.b = b;
            return add_i(std::move(e));
        }
        case ast::Kind::Uminus: {
            int a = compile_index(dict_get(dim, "value"));
            if (a < 0 || iexprs[static_cast<size_t>(a)].kind == IExpr::OBJ) return -1;
            IExpr e;
            e.kind = IExpr::NEG;
            e.a = a;
            return add_i(std::move(e));
        }
        // Parentheses leave no node: the inner expression's index is returned directly, so the
        // checks on operand kinds see through them.
        case ast::Kind::Paren: return compile_index(dict_get(dim, "expression"));
        // The refused kinds are written out with no default label, so a compiler that checks
        // switches over enums can point at this place when a kind is added.
        case ast::Kind::Unknown: case ast::Kind::IndexedName: case ast::Kind::Sum: case ast::Kind::MinAgg:
        case ast::Kind::MaxAgg: case ast::Kind::Not: case ast::Kind::And: case ast::Kind::Or:
        case ast::Kind::Implies: case ast::Kind::BooleanLiteral: case ast::Kind::Conditional:
        case ast::Kind::TupleLiteral: case ast::Kind::Minl: case ast::Kind::Maxl: case ast::Kind::Funcall:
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
        case ast::Kind::Set: case ast::Kind::AuxVar: case ast::Kind::Count: return -1;
    }
    return -1;  // not a kind of the table
}

// Runs parallel to `idx`, with -1 wherever an index is more than a bare loop variable. For the
// indices i, i+1 and 3 it gives the slot of i, then -1, then -1.
std::vector<int> Program::slots_of(const std::vector<int>& idx) const {
    std::vector<int> out;
    for (int e : idx) out.push_back(iexprs[static_cast<size_t>(e)].kind == IExpr::SLOT ? iexprs[static_cast<size_t>(e)].slot : -1);
    return out;
}

int Program::add_l(LNode n) {
    lnodes.push_back(std::move(n));
    return static_cast<int>(lnodes.size()) - 1;
}

// Takes a number only if the double stands for it exactly. The limit on ints is strict because
// 2**53 + 1 rounds to 2**53: a converted value equal to the limit may have come from either, so
// 2**53 - 1 is the largest int accepted.
int Program::number_node(nb::handle v) {
    if (!is_number(v)) return -1;
    if (PyFloat_Check(v.ptr()) && !PyFloat_CheckExact(v.ptr())) return -1;  // a decimal the data keep: general path
    double d = PyFloat_Check(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyLong_AsDouble(v.ptr());
    // PyLong_AsDouble answers -1.0 with an error set when the int is too large for a double. The
    // error must be cleared, or it would surface in some later, unrelated Python call; a plain -1
    // sets no error and goes on.
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    // an int no double holds: the general path keeps it exact
    if (PyLong_Check(v.ptr()) && !(std::fabs(d) < 9007199254740992.0)) return -1;
    LNode n;
    n.kind = LNode::NUM;
    n.num = d;
    return add_l(std::move(n));
}

int Program::var_node(int64_t col) {
    // A reference to one known column: block -1, the column fixed, no indices. compile_indexed
    // builds the opposite shape, with a block and indices and the column left at -1.
    vars.push_back(VarRef{-1, col, {}, {}});
    LNode n;
    n.kind = LNode::VAR;
    n.ref = static_cast<int>(vars.size()) - 1;
    return add_l(std::move(n));
}

// A bare name as h_name resolves it: a loop variable, a scalar decision
// variable, an auxiliary column, a number of the data.
int Program::compile_name(nb::handle node) {
    nb::object v = dict_get(node, "value");
    if (!v.is_valid() || !PyUnicode_CheckExact(v.ptr())) return -1;
    std::string n = str_of(v);
    // The lookups run from the innermost meaning outwards and the first hit decides, even when it
    // ends in a refusal. Reordering them would change what a name shared by two of these sources
    // means.
    int s = lookup_slot(n);
    if (s >= 0) {
        LNode ln;
        ln.kind = LNode::SLOTNUM;
        ln.slot = s;
        return add_l(std::move(ln));
    }
    if (dict_has(base_env_, v)) return -1;
    int b = g_.find_block(v);
    // A block that is not scalar, named without indices, is refused here; the search does not go
    // on to the data.
    if (b >= 0) return g_.block(b).scalar ? var_node(g_.block(b).first) : -1;
    int64_t col = g_.named_column(v);
    if (col >= 0) return var_node(col);
    nb::object d = g_.data();
    nb::handle mkey = g_.map_key(v);
    // The mapped key is tried before the plain name, as compile_indexed does too. A number found
    // either way becomes a constant of the program.
    nb::object val = dict_has(d, mkey) ? dict_get(d, mkey) : dict_has(d, v) ? dict_get(d, v) : nb::object();
    if (!val.is_valid()) return -1;
    if (PyFloat_Check(val.ptr()) || PyLong_Check(val.ptr())) return number_node(val);
    return -1;
}

// Collects what turns an index value into a place along dimension p: the positions of a named set,
// or the first value of a range. A dimension that is not declared, is of another kind or cannot be
// resolved keeps ParamDim's defaults.
ParamDim Program::param_dim(nb::handle decl, Py_ssize_t p) {
    ParamDim pd;
    nb::object dims = PyDict_Check(decl.ptr()) ? dict_get(decl, "dimensions") : nb::none();
    if (PyList_Check(dims.ptr()) && p < PyList_GET_SIZE(dims.ptr())) {
        nb::handle dim = PyList_GET_ITEM(dims.ptr(), p);
        ast::Kind dk = ast::kind(dim);
        if (dk == ast::Kind::NamedSetDimension) {
            nb::object pos = g_.set_positions(dict_get(dim, "name"));
            if (!pos.is_none()) pd.positions = pos;
        } else if (dk == ast::Kind::RangeIndex) {
            nb::object st = dim["start"];
            PyObject* lit = ast::kind(st) == ast::Kind::Number ? vantel::dict_item(st, "value") : nullptr;
            if (lit && PyLong_CheckExact(lit)) {
                pd.start = PyLong_AsLongLong(lit);
                // A literal start beyond long long raises instead of returning -1. While a forall
                // is being compiled, compile_top catches this and gives the whole forall to the
                // general path.
                if (pd.start == -1 && PyErr_Occurred()) throw nb::python_error();
            } else {
                // A start that is not an int literal is evaluated once, without an environment, so
                // it cannot depend on a loop variable.
                pd.start = g_.eval_bound_int(st, nb::handle());
            }
        } else if (dk == ast::Kind::NamedRangeDimension) {
            if (auto r = g_.range_of(dict_get(dim, "name"))) pd.start = r->first;
        }
    }
    return pd;
}

int Program::compile_indexed(nb::handle node) {
    nb::object name = dict_get(node, "name"), dims = dict_get(node, "dimensions");
    if (!name.is_valid() || !PyUnicode_CheckExact(name.ptr()) || !dims.is_valid() || !PyList_Check(dims.ptr()))
        return -1;
    // The indices are compiled before it is known whether the name is a decision variable or data,
    // since both need them. One index that does not compile refuses the whole reference.
    std::vector<int> idx;
    for (nb::handle d : dims) {
        if (!PyDict_Check(d.ptr())) return -1;
        int e = compile_index(d);
        if (e < 0) return -1;
        idx.push_back(e);
    }
    int b = g_.find_block(name);
    if (b >= 0) {
        const VarBlock& vb = g_.block(b);
        // The number of indices must equal the block's dimensions: neither a partial reference nor
        // a scalar with indices is compiled.
        if (vb.scalar || vb.dims.size() != idx.size()) return -1;
        vars.push_back(VarRef{b, -1, idx, slots_of(idx)});
        LNode n;
        n.kind = LNode::VAR;
        n.ref = static_cast<int>(vars.size()) - 1;
        return add_l(std::move(n));
    }
    nb::object decl = g_.find_decl(name);
    if (decl.is_none()) return -1;
    // Keyed data over a set of tuples, read at a loop variable's tuple: its
    // entry by the tuple, or its place in the set for an array.
    const bool by_tuple = g_.is_tuple_indexed(decl);
    // With exactly one plain loop variable as index, the lookup key is the loop's own tuple. A
    // computed index or a constant is refused.
    if (by_tuple && (idx.size() != 1 || iexprs[static_cast<size_t>(idx[0])].kind != IExpr::SLOT)) return -1;
    nb::object d = g_.data();
    nb::handle mkey = g_.map_key(name);
    nb::object val = dict_has(d, mkey) ? dict_get(d, mkey) : dict_has(d, name) ? dict_get(d, name) : nb::object();
    if (!val.is_valid()) return -1;
    if (PyList_Check(val.ptr())) {
        // The lookups would read a list of keys and values as a dict.
        if (!keyed_list_as_dict(val).is_none()) return -1;
    } else if (!PyDict_Check(val.ptr())) {
        return -1;
    }
    ParamRead pr;
    // This holds a reference to the data's own list or dict, not a copy of its entries.
    pr.value = val;
    pr.by_tuple = by_tuple;
    if (PyDict_Check(val.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        // One tuple among the keys is enough to set the flag, so it means that some key is a
        // tuple, not that all are. The references PyDict_Next gives are borrowed, and the dict
        // must not change during the scan.
        while (PyDict_Next(val.ptr(), &pos, &k, &v))
            if (PyTuple_Check(k)) {
                pr.tuple_keys = true;
                break;
            }
    }
    pr.dims = idx;
    pr.slots = slots_of(idx);
    // `dims`, `slots` and `pos` are parallel, one entry per index. Code that changes one of them
    // must keep the others the same length.
    for (size_t p = 0; p < idx.size(); ++p) pr.pos.push_back(param_dim(decl, static_cast<Py_ssize_t>(p)));
    params.push_back(std::move(pr));
    LNode n;
    n.kind = LNode::PARAM;
    n.ref = static_cast<int>(params.size()) - 1;
    return add_l(std::move(n));
}

// Names that a range node reads (conservatively: every text under "name" or "value").
void Program::range_names(nb::handle node, std::set<std::string>& out) {
    // Collecting too much is the harmless side: an extra name can only clear `fixed` in
    // compile_levels and cost an index. A missed one would let a range that depends on an outer
    // loop pass as fixed.
    vantel::walk_nodes(node, [&](nb::handle n) {
        for (const char* key : {"name", "value"}) {
            PyObject* v = vantel::dict_item(n, key);
            if (v && PyUnicode_Check(v)) out.insert(std::string(str_view(v)));
        }
        return false;
    });
}

// Loop levels of an iterator list; the slots enter the scope in order.
bool Program::compile_levels(nb::handle its, std::vector<Level>& out) {
    // A refusal partway leaves the earlier iterators in the scope. Both callers, compile_sum and
    // compile_forall, remember the scope's size beforehand and cut it back.
    if (!PyList_Check(its.ptr())) return false;
    for (nb::handle it : its) {
        nb::object name = dict_get(it, "iterator"), rng = dict_get(it, "range");
        if (!name.is_valid() || !PyUnicode_CheckExact(name.ptr()) || !rng.is_valid() || !PyDict_Check(rng.ptr()))
            return false;
        Level lv;
        lv.name = name;
        lv.it = nb::borrow(it);
        ast::Kind rk = ast::kind(rng);
        // A range or set given by name reads no loop variable, so its elements are the same for
        // each pass of the loops around it. plan_index_on relies on this.
        if (rk == ast::Kind::NamedRange || rk == ast::Kind::NamedSet || rk == ast::Kind::NamedSetDimension) {
            lv.fixed = true;
        } else if (rk == ast::Kind::RangeSpecifier) {
            std::set<std::string> used;
            range_names(rng, used);
            // Fixed until a name in the range turns out to be a loop variable or part of the base
            // environment. In `i in 1..n, j in i..n`, with n from the data, the level of i is
            // fixed and that of j is not.
            lv.fixed = true;
            for (const auto& u : used)
                if (lookup_slot(u) >= 0 || dict_has(base_env_, new_str(u))) lv.fixed = false;
        }
        // The slot is made and entered only after the range was examined. A range that mentions
        // its own iterator's name is therefore checked against the loops outside, while later
        // iterators, the filter and the body see the new slot.
        lv.slot = new_slot(str_of(name));
        scope.emplace_back(str_of(name), lv.slot);
        out.push_back(std::move(lv));
    }
    return true;
}

int Program::compile_sum(nb::handle node) {
    nb::object its = dict_get(node, "iterators"), body = dict_get(node, "expression");
    if (!its.is_valid() || !body.is_valid()) return -1;
    // Whatever happens below, the scope is cut back to this size at the end, so the sum's
    // iterators are invisible to the expression around it.
    size_t mark = scope.size();
    auto sum = std::make_unique<SumT>();
    int result = -1;
    if (compile_levels(its, sum->levels)) {
        nb::object f = dict_get(node, "index_constraint");
        int fb = -2;
        if (!f.is_valid() || f.is_none()) fb = -1;
        else fb = compile_bool(f);
        // A result of -1 means either that there is no filter or that the filter did not compile.
        // Only the first may go on: dropping a filter that failed would add terms that the model
        // excludes.
        if (fb != -2 && !(f.is_valid() && !f.is_none() && fb < 0)) {
            sum->filter = fb;
            sum->body = body;
            sum->body_node = compile(body);
            // Both plans are optional. They record a quicker way to run the same sum when its
            // shape allows one, and otherwise leave it as it is; neither can make the compilation
            // fail.
            if (fb >= 0) plan_index(*sum);
            if (sum->body_node >= 0) plan_term(*sum);
            if (sum->body_node >= 0) {
                // The sum is stored only once its levels, filter and body have all compiled. It is
                // held through a pointer, so its address stays the same when nested sums or later
                // ones make the vector grow.
                sums.push_back(std::move(sum));
                LNode n;
                n.kind = LNode::SUM;
                n.ref = static_cast<int>(sums.size()) - 1;
                result = add_l(std::move(n));
            }
        }
    }
    scope.resize(mark);
    return result;
}

// The slots an operand reads; false when it reads more than loop values
// and data (a column, a nested sum).
bool Program::operand_slots(const Operand& o, std::vector<int>& out) const {
    // Literal text reads no slot and answers true. In this family of walks a slot may be listed
    // more than once, and after a false answer the list may be half filled and must not be used.
    if (o.slot >= 0) out.push_back(o.slot);
    else if (o.field >= 0) out.push_back(fields[static_cast<size_t>(o.field)].slot);
    else if (o.lnode >= 0) return lnode_slots(o.lnode, out);
    return true;
}

// The walks below answer false (reads more) when the stack runs low: the
// sum then scans its level instead of using an index.
bool Program::iexpr_slots(int e, std::vector<int>& out) const {
    if (vantel::stack_low()) return false;
    const IExpr& x = iexprs[static_cast<size_t>(e)];
    switch (x.kind) {
        case IExpr::SLOT: out.push_back(x.slot); return true;
        // For a FIELD node `slot` is an index into `fields`, so the loop variable's slot has to be
        // fetched through that entry.
        case IExpr::FIELD: out.push_back(fields[static_cast<size_t>(x.slot)].slot); return true;
        case IExpr::INT:
        case IExpr::DBL:
        case IExpr::OBJ: return true;
        case IExpr::NEG: return iexpr_slots(x.a, out);
        // What remains are the binary nodes ADD, SUB and MUL.
        default: return iexpr_slots(x.a, out) && iexpr_slots(x.b, out);
    }
}

bool Program::lnode_slots(int ni, std::vector<int>& out) const {
    if (vantel::stack_low()) return false;
    const LNode& n = lnodes[static_cast<size_t>(ni)];
    switch (n.kind) {
        case LNode::NUM: return true;
        case LNode::SLOTNUM: out.push_back(n.slot); return true;
        case LNode::FIELD: out.push_back(fields[static_cast<size_t>(n.ref)].slot); return true;
        case LNode::PARAM:
            // A data read depends on the loop variables in its indices and on nothing else, so
            // those are its slots.
            for (int d : params[static_cast<size_t>(n.ref)].dims)
                if (!iexpr_slots(d, out)) return false;
            return true;
        case LNode::VAR:
        // A column has no value while rows are being built, and a nested sum has loops of its own,
        // so neither can serve as a key or a check of an index.
        case LNode::SUM: return false;
        case LNode::CHAIN:
            if (!lnode_slots(n.a, out)) return false;
            for (const auto& [r, sub] : n.chain)
                if (!lnode_slots(r, out)) return false;
            return true;
        case LNode::NEG: return lnode_slots(n.a, out);
        default: return lnode_slots(n.a, out) && lnode_slots(n.b, out);
    }
}

// A filter `elem == outer` that an index of one level's elements answers
// (see KeyIndex): that level's domain fixed, the levels after it too, so
// that the elements it skips are the ones whose filter is false.
bool Program::bnode_slots(int bi, std::vector<int>& out) const {
    if (vantel::stack_low()) return false;
    const BNode& b = bnodes[static_cast<size_t>(bi)];
    switch (b.kind) {
        case BNode::CMP: return operand_slots(b.l, out) && operand_slots(b.r, out);
        case BNode::AND:
        case BNode::OR: return bnode_slots(b.a, out) && bnode_slots(b.b, out);
        case BNode::NOT: return bnode_slots(b.a, out);
        case BNode::TRUTH: return lnode_slots(b.lnode, out);
    }
    return false;
}

// Splits nested ANDs into their parts from left to right: `a and (b and c)` gives a, b, c. An OR
// or a NOT stays one part, since its sides need not hold separately.
void Program::conjuncts(int bi, std::vector<int>& out) const {
    const BNode& b = bnodes[static_cast<size_t>(bi)];
    // Too deep to split further: the rest stays one part, read whole on each element.
    if (b.kind == BNode::AND && !vantel::stack_low()) {
        conjuncts(b.a, out);
        conjuncts(b.b, out);
    } else {
        out.push_back(bi);
    }
}

// Tries the equalities among the filter's parts in their written order and keeps the first that
// can drive an index. If none fits, nothing is recorded and the sum runs over all its elements.
void Program::plan_index(SumT& s) {
    std::vector<int> parts;
    conjuncts(s.filter, parts);
    for (int b : parts)
        if (bnodes[static_cast<size_t>(b)].kind == BNode::CMP && bnodes[static_cast<size_t>(b)].op == ast::Op::Eq &&
            plan_index_on(s, b, parts))
            return;
}

// The index on the equality `b`, the filter's other parts read on the same elements alone.
bool Program::plan_index_on(SumT& s, int b, const std::vector<int>& parts) {
    const BNode& cmp = bnodes[static_cast<size_t>(b)];
    // Either side may be the indexed one. For `i == j` in `sum(i in I, j in J)`, side 0 takes i as
    // the element but needs j, a later level, and fails; side 1 takes j as the element and i as
    // the outer value, which is known by then.
    for (int side = 0; side < 2; ++side) {
        const Operand& elem = side == 0 ? cmp.l : cmp.r;
        const Operand& outer = side == 0 ? cmp.r : cmp.l;
        std::vector<int> es, os;
        if (elem.literal.is_valid() || !operand_slots(elem, es) || !operand_slots(outer, os) || es.empty())
            continue;
        int slot = es[0];
        // All that the element side reads must belong to one level, because the index is built
        // over the elements of a single level.
        if (std::any_of(es.begin(), es.end(), [&](int x) { return x != slot; })) continue;
        size_t k = 0;
        while (k < s.levels.size() && s.levels[k].slot != slot) ++k;
        // The slot belongs to a loop outside this sum, so there is no level here to index; the
        // other side may still do.
        if (k == s.levels.size()) continue;
        bool ok = true;
        // From the indexed level inwards each domain must be fixed, and the outer value must not
        // read any of these levels, as it has to be known before the first of them starts. It may
        // read earlier levels of the sum and the loops around it.
        for (size_t j = k; j < s.levels.size(); ++j) {
            ok = ok && s.levels[j].fixed;
            for (int x : os) ok = ok && x != s.levels[j].slot;
        }
        std::vector<int> checks;
        for (int other : parts) {
            if (other == b) continue;
            std::vector<int> cs;
            // The remaining parts are checked on the selected elements, so they may read the
            // indexed level only. With an index on j, `j == i and d[j] > 0` qualifies, whereas `j
            // == i and d[i] > 0` does not. A part that reads no loop variable passes as well.
            ok = ok && bnode_slots(other, cs) && std::all_of(cs.begin(), cs.end(), [&](int x) { return x == slot; });
            checks.push_back(other);
        }
        if (!ok) continue;
        // The plan is written only after all tests have passed, so a side that failed leaves no
        // trace in it.
        s.index.level = static_cast<int>(k);
        s.index.elem = elem;
        s.index.outer = outer;
        s.index.checks = std::move(checks);
        // True when the equality was the entire filter, so that a selected element needs no
        // further check.
        s.index.whole_filter = s.index.checks.empty();
        return true;
    }
    return false;
}

// Recognizes a body made of simple terms, each a column with at most one numeric factor. `2*x - y`
// gives two terms: x with the factor 2 written first, then y marked as subtracted.
void Program::plan_term(SumT& s) {
    // A column alone, or times a number on either side.
    auto term = [&](int node, SumT::Term& t) {
        const LNode& b = lnodes[static_cast<size_t>(node)];
        if (b.kind == LNode::VAR) {
            t.var = node;
            return true;
        }
        if (b.kind != LNode::MUL) return false;
        bool av = lnodes[static_cast<size_t>(b.a)].kind == LNode::VAR, bv = lnodes[static_cast<size_t>(b.b)].kind == LNode::VAR;
        // The side the factor stood on is remembered, so `3*x` and `x*3` can each be multiplied in
        // their written order, as the evaluator does.
        if (av && scalar_leaf(b.b)) t.var = b.a, t.coef = b.b, t.coef_first = false;
        else if (bv && scalar_leaf(b.a)) t.var = b.b, t.coef = b.a, t.coef_first = true;
        else return false;
        return true;
    };
    SumT::Term one;
    if (term(s.body_node, one)) {
        s.term_var = one.var, s.term_coef = one.coef, s.coef_first = one.coef_first;
        return;
    }
    const LNode& b = lnodes[static_cast<size_t>(s.body_node)];
    // A chain with more than kMaxTerms terms gets no plan, and neither does one with a single term
    // of another shape. The sum then keeps only its general body.
    if (b.kind != LNode::CHAIN || b.chain.size() + 1 > SumT::kMaxTerms) return;
    std::vector<SumT::Term> terms(b.chain.size() + 1);
    if (!term(b.a, terms[0])) return;
    for (size_t k = 0; k < b.chain.size(); ++k) {
        if (!term(b.chain[k].first, terms[k + 1])) return;
        terms[k + 1].subtract = b.chain[k].second;
    }
    // Assigned only when the whole chain fits; a partial list would drop terms from the row.
    s.terms = std::move(terms);
}

// An arithmetic expression as the evaluator evaluates it.
int Program::compile(nb::handle node) {
    // Too deep for this thread's stack: the general path takes the tree (and
    // refuses it if it must), as for anything else the templates do not read.
    if (vantel::stack_low() || !PyDict_Check(node.ptr())) return -1;
    switch (ast::kind(node)) {
        // A literal whose double is not the number its text spells: the general path reads that number.
        case ast::Kind::Number: return dict_has(node, kstr("exact")) ? -1 : number_node(dict_get(node, "value"));
        case ast::Kind::Name: return compile_name(node);
        case ast::Kind::IndexedName: return compile_indexed(node);
        case ast::Kind::Paren: return compile(dict_get(node, "expression"));
        case ast::Kind::FieldAccess: {
            int f = compile_field(node);
            if (f < 0) return -1;
            LNode n;
            n.kind = LNode::FIELD;
            n.ref = f;
            return add_l(std::move(n));
        }
        case ast::Kind::Uminus: {
            int a = compile(dict_get(node, "value"));
            if (a < 0) return -1;
            LNode n;
            n.kind = LNode::NEG;
            n.a = a;
            return add_l(std::move(n));
        }
        case ast::Kind::Sum: return compile_sum(node);
        case ast::Kind::Binop: break;
        case ast::Kind::Unknown: case ast::Kind::NameReferenceIndex: case ast::Kind::MinAgg: case ast::Kind::MaxAgg:
        case ast::Kind::Not: case ast::Kind::And: case ast::Kind::Or: case ast::Kind::Implies:
        case ast::Kind::BooleanLiteral: case ast::Kind::Conditional: case ast::Kind::TupleLiteral:
        case ast::Kind::Minl: case ast::Kind::Maxl: case ast::Kind::FieldAccessIndex: case ast::Kind::Funcall:
        case ast::Kind::NumberLiteralIndex: case ast::Kind::StringLiteral: case ast::Kind::RangeIndex:
        case ast::Kind::Constraint: case ast::Kind::ImplicationConstraint: case ast::Kind::ForallConstraint:
        case ast::Kind::RangeSpecifier: case ast::Kind::NamedRange: case ast::Kind::NamedSet:
        case ast::Kind::NamedRangeDimension: case ast::Kind::NamedSetDimension: case ast::Kind::IndexedSet:
        case ast::Kind::RangeData: case ast::Kind::Dvar: case ast::Kind::DvarIndexed: case ast::Kind::Dexpr:
        case ast::Kind::DexprIndexed: case ast::Kind::TupleType: case ast::Kind::SetOfTuples:
        case ast::Kind::SetOfTuplesExternal: case ast::Kind::SetOfTuplesArrayExternal: case ast::Kind::TypedSet:
        case ast::Kind::TypedSetExternal: case ast::Kind::TupleArray: case ast::Kind::TupleArrayExternal:
        case ast::Kind::SetDeclaration: case ast::Kind::RangeDeclarationInline:
        case ast::Kind::RangeDeclarationExternal: case ast::Kind::ParameterInline:
        case ast::Kind::ParameterInlineIndexed: case ast::Kind::ParameterExternal:
        case ast::Kind::ParameterExternalIndexed: case ast::Kind::ParameterExternalExplicit:
        case ast::Kind::ParameterExternalExplicitIndexed: case ast::Kind::Minimize: case ast::Kind::Maximize:
        case ast::Kind::Set: case ast::Kind::AuxVar: case ast::Kind::Count: return -1;
    }
    ast::Op op = ast::op(node);
    if (op == ast::Op::Add || op == ast::Op::Sub) {
        // The left spine of a +/- chain, walked in a loop as add_chain does.
        std::vector<std::pair<nb::object, bool>> rights;
        // Each step of this loop moves to the left operand, so a sum of thousands of terms takes
        // no recursion for its length, only for the depth of its operands.
        nb::object spine = nb::borrow(node);
        vantel::ChainGuard chain("An expression");
        while (ast::kind(spine) == ast::Kind::Binop) {
            ast::Op o = ast::op(spine);
            // Anything but a + or - ends the spine, including a parenthesis: in `(a + b) - c` the
            // bracketed part is the leading operand and becomes a chain of its own.
            if (o != ast::Op::Add && o != ast::Op::Sub) break;
            // A chain that comes back to itself: the general path refuses it.
            try {
                chain.step(spine);
            } catch (nb::python_error&) {
                return -1;
            }
            nb::object l = dict_get(spine, "left"), r = dict_get(spine, "right");
            if (!PyDict_Check(l.ptr()) || !PyDict_Check(r.ptr())) return -1;
            rights.emplace_back(r, o == ast::Op::Sub);
            spine = l;
        }
        LNode n;
        n.kind = LNode::CHAIN;
        n.a = compile(spine);
        if (n.a < 0) return -1;
        // The operands were gathered from the outermost inwards: `a - b + c` collects c, then b.
        // Reading backwards restores a, -b, +c. The order has to be kept, because floating-point
        // addition gives different results when regrouped.
        for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
            int r = compile(it->first);
            if (r < 0) return -1;
            n.chain.emplace_back(r, it->second);
        }
        return add_l(std::move(n));
    }
    if (op == ast::Op::Mul || op == ast::Op::Div) {
        // The first side's failure fails the node (see compile_bool).
        int a = compile(dict_get(node, "left"));
        if (a < 0) return -1;
        int b = compile(dict_get(node, "right"));
        if (b < 0) return -1;
        LNode n;
        n.kind = op == ast::Op::Mul ? LNode::MUL : LNode::DIV;
        n.a = a, n.b = b;
        return add_l(std::move(n));
    }
    // Other operators, comparisons among them, have no arithmetic node here; filters read
    // comparisons through compile_bool.
    return -1;
}

int Program::add_b(BNode n) {
    bnodes.push_back(std::move(n));
    return static_cast<int>(bnodes.size()) - 1;
}

// On success exactly one of slot, literal, field and lnode is set. Loop variables, texts and
// fields are kept out of the arithmetic nodes because a comparison may be between texts, while
// compile would read a loop variable as a number.
bool Program::compile_operand(nb::handle node, Operand& out) {
    ast::Kind k = ast::kind(node);
    if (k == ast::Kind::Name) {
        nb::object v = dict_get(node, "value");
        if (PyUnicode_CheckExact(v.ptr())) {
            int s = lookup_slot(str_of(v));
            // A name that is no loop variable falls through to compile below and is read as a
            // column or a number of the data.
            if (s >= 0) {
                out.slot = s;
                return true;
            }
        }
    } else if (k == ast::Kind::StringLiteral) {
        nb::object v = dict_get(node, "value");
        if (!PyUnicode_Check(v.ptr())) return false;
        out.literal = v;
        return true;
    } else if (k == ast::Kind::FieldAccess) {
        out.field = compile_field(node);
        // A field that cannot be resolved ends the attempt here, as compile would ask
        // compile_field the same question.
        return out.field >= 0;
    }
    out.lnode = compile(node);
    return out.lnode >= 0;
}

// A comparison of numbers or texts (its operator a comparison's).
int Program::compile_comparison(nb::handle node) {
    nb::object l = dict_get(node, "left"), r = dict_get(node, "right");
    if (!PyDict_Check(l.ptr()) || !PyDict_Check(r.ptr())) return -1;
    BNode n;
    n.kind = BNode::CMP;
    n.op = ast::op(node);
    if (!compile_operand(l, n.l) || !compile_operand(r, n.r)) return -1;
    return add_b(std::move(n));
}

// A ground filter: comparisons of numbers or texts, and, or, not.
int Program::compile_bool(nb::handle node) {
    // Returns an index into `bnodes`, or -1 when some part of the condition is not supported; a
    // condition is never compiled in part.
    if (vantel::stack_low() || !PyDict_Check(node.ptr())) return -1;
    ast::Kind k = ast::kind(node);
    switch (k) {
        case ast::Kind::Paren: return compile_bool(dict_get(node, "expression"));
        case ast::Kind::And:
        case ast::Kind::Or: {
            BNode n;
            n.kind = k == ast::Kind::And ? BNode::AND : BNode::OR;
            // A side that fails fails the node: the other is not compiled (a node
            // that is both its own sides would otherwise cost 2**depth).
            n.a = compile_bool(dict_get(node, "left"));
            if (n.a < 0) return -1;
            n.b = compile_bool(dict_get(node, "right"));
            if (n.b < 0) return -1;
            return add_b(std::move(n));
        }
        case ast::Kind::Not: {
            BNode n;
            n.kind = BNode::NOT;
            n.a = compile_bool(dict_get(node, "value"));
            if (n.a < 0) return -1;
            return add_b(std::move(n));
        }
        case ast::Kind::BooleanLiteral: {
            // Taking the truth of a value can raise. The error is cleared and the node refused, so
            // that no Python error stays pending.
            int t = PyObject_IsTrue(dict_get(node, "value").ptr());
            if (t < 0) {
                PyErr_Clear();
                return -1;
            }
            LNode ln;
            ln.kind = LNode::NUM;
            ln.num = t ? 1.0 : 0.0;
            BNode n;
            n.kind = BNode::TRUTH;
            n.lnode = add_l(std::move(ln));
            return add_b(std::move(n));
        }
        case ast::Kind::Binop: {
            // A Binop with an arithmetic operator leaves the switch and is read as a number whose
            // truth decides, like the kinds listed below.
            if (!ast::is_comparison(ast::op(node))) break;
            return compile_comparison(node);
        }
        // A constraint node used as a condition is refused outright, not read as the comparison it
        // contains.
        case ast::Kind::Constraint: return -1;
        case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Name: case ast::Kind::IndexedName:
        case ast::Kind::NameReferenceIndex: case ast::Kind::Uminus: case ast::Kind::Sum: case ast::Kind::MinAgg:
        case ast::Kind::MaxAgg: case ast::Kind::Implies: case ast::Kind::Conditional: case ast::Kind::TupleLiteral:
        case ast::Kind::Minl: case ast::Kind::Maxl: case ast::Kind::FieldAccess: case ast::Kind::FieldAccessIndex:
        case ast::Kind::Funcall: case ast::Kind::NumberLiteralIndex: case ast::Kind::StringLiteral:
        case ast::Kind::RangeIndex: case ast::Kind::ImplicationConstraint: case ast::Kind::ForallConstraint:
        case ast::Kind::RangeSpecifier: case ast::Kind::NamedRange: case ast::Kind::NamedSet:
        case ast::Kind::NamedRangeDimension: case ast::Kind::NamedSetDimension: case ast::Kind::IndexedSet:
        case ast::Kind::RangeData: case ast::Kind::Dvar: case ast::Kind::DvarIndexed: case ast::Kind::Dexpr:
        case ast::Kind::DexprIndexed: case ast::Kind::TupleType: case ast::Kind::SetOfTuples:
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
    // The remaining kinds are tried as arithmetic. Those that compile does not take come back as
    // -1, so listing them above with a plain break admits nothing new.
    BNode n;
    n.kind = BNode::TRUTH;
    n.lnode = compile(node);
    if (n.lnode < 0) return -1;
    return add_b(std::move(n));
}

// ---------------------------------------------------------------- compiling constraints

namespace {

// A comparison whose general handling is one row (with, for `x <= 5`, the
// bound it records); logical forms stay with the general path.
bool plain_comparison(Generator& g, nb::handle c) {
    // These tests only select; a false answer leaves the constraint untouched. `!=` and the
    // logical forms are turned away because they do not come down to a single row.
    if (ast::kind(c) != ast::Kind::Constraint) return false;
    ast::Op op = ast::op(c);
    if (!ast::is_comparison(op) || op == ast::Op::Ne) return false;
    if (logic::is_logical_constraint(c)) return false;
    nb::object left = dict_get(c, "left"), right = dict_get(c, "right");
    if (!left.is_valid() || !right.is_valid() || !PyDict_Check(left.ptr()) || !PyDict_Check(right.ptr())) return false;
    // What the dispatcher refuses before any row stays with it.
    try {
        check_params_have_data(g, c);
    } catch (nb::python_error& e) {
        // Ordinary exceptions mean that the general path should report the problem.
        // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    return true;
}

}  // namespace

// Compiles both sides and stores them with the operator. The index into `conses` is returned only
// when both sides compiled, so a stored constraint is complete.
int compile_cons(Program& P, nb::handle c) {
    if (!plain_comparison(P.g_, c)) return -1;
    ConsT t;
    t.node = nb::borrow(c);
    t.op = ast::op(c);
    nb::object left = dict_get(c, "left"), right = dict_get(c, "right");
    t.left = P.compile(left);
    if (t.left < 0) return -1;
    t.right = P.compile(right);
    if (t.right < 0) return -1;
    t.bound = bound_shape(c);
    // Compares object identity with the left node to see which side holds the bounded variable,
    // then keeps that side's compiled node, so it need not be compiled a second time.
    if (t.bound) t.bound_var = t.bound->var.is(left) ? t.left : t.right;
    P.conses.push_back(std::move(t));
    return static_cast<int>(P.conses.size()) - 1;
}

namespace {

// A logical constraint (implication, '!=', truth values compared) as the
// dispatcher hands it to the lowering; -1 when what the dispatcher checks
// first (parameters without data) would stop it.
int compile_logic(Program& P, nb::handle c) {
    // Compiles no expression here: it only accepts the logical kinds whose parameters have data
    // and keeps the node for the lowering.
    ast::Kind k = ast::kind(c);
    if (k != ast::Kind::ImplicationConstraint && !(k == ast::Kind::Constraint && logic::is_logical_constraint(c)))
        return -1;
    try {
        check_params_have_data(P.g_, c);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1;
    }
    auto t = std::make_unique<LogicT>();
    t->node = nb::borrow(c);
    // This must be a copy. compile_forall cuts P.scope back when its items are done, and the names
    // visible at this constraint would be lost.
    t->scope = P.scope;
    P.logics.push_back(std::move(t));
    return static_cast<int>(P.logics.size()) - 1;
}

// The bound a `constraint` node gives, as the bound-tightening pass reads
// it: the column of a variable reference on the left (else on the right, the
// operator mirrored) and a ground value on the other side. -1 when the
// general reading must decide it.
int compile_bound(Program& P, nb::handle c) {
    if (ast::kind(c) != ast::Kind::Constraint) return -1;
    ast::Op op = ast::op(c);
    // Only these three operators give a bound; a strict comparison or `!=` is left to the general
    // reading.
    if (op != ast::Op::Ge && op != ast::Op::Le && op != ast::Op::Eq) return -1;
    nb::object left = dict_get(c, "left"), right = dict_get(c, "right");
    if (!PyDict_Check(left.ptr()) || !PyDict_Check(right.ptr())) return -1;
    auto is_ref = [](nb::handle n) {
        ast::Kind k = ast::kind(n);
        return k == ast::Kind::Name || k == ast::Kind::IndexedName;
    };
    auto is_var = [&](int l) { return l >= 0 && P.lnodes[static_cast<size_t>(l)].kind == LNode::VAR; };
    BoundT b;
    b.op = op;
    int l = P.compile(left);
    if (l < 0) return -1;
    // Being a column is not enough: the node itself must be a name or an indexed name. In `(x) >=
    // 3` the left side compiles to a column, but its node is a parenthesis, so this branch is not
    // taken.
    if (is_ref(left) && is_var(l)) {
        b.var = l;
        b.num = P.compile(right);
        if (b.num < 0) return -1;
    } else if (is_ref(right)) {
        // Nothing on the left is a column: the right side is tried.
        int r = P.compile(right);
        if (r < 0) return -1;
        if (is_var(r)) {
            b.var = r;
            b.num = l;
            // The column is always stored as if it stood on the left, so the operator turns round
            // with it: `5 <= x` is kept as x >= 5.
            b.op = ast::mirrored(op);
        }
    }
    // With no column reference on either side the entry is stored without a variable and its index
    // is still returned. The constraint then counts as read and is not sent to the general
    // reading.
    P.bounds.push_back(b);
    return static_cast<int>(P.bounds.size()) - 1;
}

// A forall too deep for the stack is null: nested, it runs on the general
// path per instance of the loops around it.
std::unique_ptr<ForallT> compile_forall(Program& P, nb::handle c, bool& any, Purpose purpose) {
    nb::object its = dict_get(c, "iterators");
    if (!PyList_Check(its.ptr()) || vantel::stack_low()) return nullptr;
    // A forall carries either one constraint or a list of them. Both are brought to a list, so the
    // loop below has one form to deal with.
    nb::list inner = new_list();
    if (dict_has(c, kstr("constraint"))) inner.append(dict_get(c, "constraint"));
    else if (dict_has(c, kstr("constraints"))) {
        nb::object cs = dict_get(c, "constraints");
        if (!PyList_Check(cs.ptr())) return nullptr;
        inner = nb::borrow<nb::list>(cs);
    } else {
        return nullptr;
    }
    auto f = std::make_unique<ForallT>();
    f->node = nb::borrow(c);
    size_t mark = P.scope.size();
    if (!P.compile_levels(its, f->levels)) {
        P.scope.resize(mark);
        return nullptr;
    }
    nb::object filt = dict_get(c, "index_constraint");
    // The filter's tree is kept beside its compiled form. Unlike in compile_sum, a filter that
    // does not compile does not refuse the loop: `filter_b` stays negative and the tree is there
    // for the general reading.
    f->filter = filt;
    if (!filt.is_none()) {
        f->filter_b = P.compile_bool(filt);
        if (f->filter_b >= 0) any = true;
    }
    // Each constraint gets an item in its original place, compiled or not, which keeps the order
    // of the rows. An item that nothing below could read keeps its default kind and its node, for
    // the general path to run per instance.
    for (nb::handle ic : inner) {
        Item it;
        it.node = nb::borrow(ic);
        if (ast::kind(ic) == ast::Kind::ForallConstraint) {
            // Nested loops are compiled for rows only. `any` is passed on by reference, so one
            // compiled part deep inside is enough to keep the outermost loop. A nested loop that
            // gives null stays an ordinary uncompiled item.
            if (purpose == Purpose::Rows) it.sub = compile_forall(P, ic, any, purpose);
            if (it.sub) it.kind = Item::FORALL;
        } else if (purpose == Purpose::Bounds) {
            it.ref = compile_bound(P, ic);
            if (it.ref >= 0) it.kind = Item::BOUND, any = true;
        } else if ((it.ref = compile_cons(P, ic)) >= 0) {
            it.kind = Item::CONS, any = true;
        } else if ((it.ref = compile_logic(P, ic)) >= 0) {
            it.kind = Item::LOGIC, any = true;
        }
        f->items.push_back(std::move(it));
    }
    // Drops this loop's iterators, so that the constraints after it in an enclosing loop do not
    // see them.
    P.scope.resize(mark);
    return f;
}

}  // namespace

// A top-level forall compiled for `purpose`; null when no part of it can be
// templated (nothing is done then: the caller takes the general path).
std::unique_ptr<ForallT> compile_top(Program& P, nb::handle constr, Purpose purpose) {
    bool any = false;
    std::unique_ptr<ForallT> f;
    try {
        f = compile_forall(P, constr, any, purpose);
    } catch (nb::python_error& e) {
        // What the analysis cannot read, the general path reads (and reports).
        if (!e.matches(PyExc_Exception)) throw;
        return nullptr;
    }
    // A loop in which neither a filter nor a constraint compiled would gain nothing from a
    // template, so it is given up as a whole.
    if (!f || !any) return nullptr;
    // Must come after the compilation, which is what creates the slots. Each slot gets one entry,
    // null until a loop sets its current value.
    P.cur.assign(P.slot_names.size(), nullptr);
    return f;
}

}  // namespace vantel::tarnwick::tmpl::detail
