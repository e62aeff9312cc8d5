// Templates over loop instances (see template.hpp). Every evaluation step
// repeats the evaluator's own arithmetic in the evaluator's order, so that a
// templated row is bit for bit the row the general path appends.
#include "tarnwick/template.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/ast.hpp"
#include "support/nesting.hpp"
#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/rangebound.hpp"
#include "support/setelems.hpp"
#include "support/stack.hpp"
#include "support/tuples.hpp"
#include "support/walk.hpp"
#include "tarnwick/logic.hpp"

namespace vantel::tarnwick::tmpl {

namespace {

constexpr int kMaxDepth = 100;  // deeper trees stay with the general path

// The per-term helpers are inlined whatever the module is optimised for.
#define VANTEL_HOT inline __attribute__((always_inline))

std::string str_of(nb::handle v) { return PyUnicode_Check(v.ptr()) ? std::string(str_view(v)) : std::string(); }

// ---------------------------------------------------------------- loop values

// One value of a loop domain, with the forms the evaluator reads it in.
struct Elem {
    PyObject* obj = nullptr;  // borrowed: the domain's list holds it
    nb::object key;           // to_tuple_recursive(normalize_index(obj)): its key in dicts
    double num = 0.0;         // float(obj) when is_num
    int64_t ival = 0;         // the index value when is_int
    bool is_num = false;      // a number the evaluator computes with
    bool is_int = false;      // an integral index value within 64 bits
    bool is_str = false;
};

struct Domain {
    nb::object list;
    std::vector<Elem> elems;
};

void fill_domain(nb::handle lst, Domain& d) {
    d.list = nb::borrow(lst);
    Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
    d.elems.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Elem& e = d.elems[static_cast<size_t>(i)];
        PyObject* o = PyList_GET_ITEM(lst.ptr(), i);
        e.obj = o;
        nb::object norm = normalize_index(o);
        e.key = to_tuple_recursive(norm);
        if (PyLong_Check(o)) {
            double x = PyLong_AsDouble(o);
            if (x == -1.0 && PyErr_Occurred()) PyErr_Clear();
            else e.num = x, e.is_num = true;
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (v == -1 && PyErr_Occurred()) PyErr_Clear();
            else if (!overflow) e.ival = v, e.is_int = true;
            if (!e.is_int) e.is_num = false;  // beyond 64 bits: left to the general path
        } else if (PyFloat_Check(o)) {
            e.num = PyFloat_AS_DOUBLE(o);
            e.is_num = true;
            if (PyLong_Check(norm.ptr())) {
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(norm.ptr(), &overflow);
                if (v == -1 && PyErr_Occurred()) PyErr_Clear();
                else if (!overflow) e.ival = v, e.is_int = true;
            }
        } else if (PyUnicode_Check(o)) {
            e.is_str = true;
        }
    }
}

// ---------------------------------------------------------------- index values

struct IVal {
    enum Kind { INT, DBL, OBJ } kind = INT;
    int64_t i = 0;
    double d = 0.0;
    PyObject* key = nullptr;  // the key object (borrowed); OBJ always, INT and DBL when one exists
};

struct IExpr {
    enum Kind { SLOT, INT, DBL, OBJ, ADD, SUB, MUL, NEG, FIELD } kind = INT;
    int slot = -1;  // SLOT; FIELD: the FieldRef
    int64_t i = 0;
    double d = 0.0;
    nb::object key;
    int a = -1, b = -1;
};

// ---------------------------------------------------------------- compiled nodes

struct ParamDim {
    nb::object positions;  // list walk over a set dimension: element -> position; else none
    long long start = 1;   // list walk over a range: the first index
};

struct ParamRead {
    nb::object value;  // the data entry the lookups read (held)
    bool tuple_keys = false;
    std::vector<int> dims;   // IExpr per index
    std::vector<int> slots;  // per index: the loop variable it is, or -1
    std::vector<ParamDim> pos;
};

// A field of a loop variable bound to a tuple, at the position its tuple
// type gives the field (resolved once, as resolve_tuple_field finds it).
struct FieldRef {
    int slot = -1;
    Py_ssize_t pos = 0;
};

struct VarRef {
    int block = -1;
    int64_t col = -1;        // a fixed column (no index depends on a loop)
    std::vector<int> dims;   // IExpr per index
    std::vector<int> slots;  // per index: the loop variable it is, or -1
};

struct Level {
    int slot = -1;
    nb::object name;
    nb::object it;  // the iterator node
    bool fixed = false;  // its domain reads no loop variable
    bool cached = false;
    Domain domain;
};

struct Operand {  // a side of a filter comparison
    int lnode = -1;
    int slot = -1;         // a bare loop variable (it may hold a text)
    int field = -1;        // a field of a loop variable (it may hold a text)
    nb::object literal;    // a text literal
};

// A sum filtered by `elem == outer` (and possibly other conditions on the
// same elements alone), where elem reads the elements of one level only and
// outer none of the levels from there on: the elements of that level by the
// value of elem, made on first use. An instance then visits the elements
// whose value equals outer's (the whole filter is still evaluated on each);
// an element on which elem or another condition cannot be read here leaves
// the index unusable, and every instance scans the level.
struct KeyIndex {
    int level = -1;
    Operand elem, outer;
    std::vector<int> checks;  // the filter's other conditions (BNodes): read on every element
    enum State { UNBUILT, READY, UNUSABLE } state = UNBUILT;
    std::unordered_map<double, std::vector<uint32_t>> nums;
    std::unordered_map<std::string, std::vector<uint32_t>> texts;
};

struct SumT {
    std::vector<Level> levels;
    int filter = -1;  // BNode
    nb::object body;
    int body_node = -1;
    KeyIndex index;
    // A term that is one column, alone or times a number: added straight
    // into the total, with the arithmetic the general evaluation does.
    int term_var = -1, term_coef = -1;  // LNodes (-1: none)
    bool coef_first = false;
};

struct LNode {
    enum Kind { NUM, SLOTNUM, PARAM, VAR, CHAIN, MUL, DIV, NEG, SUM, FIELD } kind = NUM;
    double num = 0.0;
    int slot = -1;
    int ref = -1;  // ParamRead / VarRef / SumT / FieldRef index
    int a = -1, b = -1;
    std::vector<std::pair<int, bool>> chain;  // (node, subtract) after the first operand in a
};

struct BNode {
    enum Kind { CMP, AND, OR, NOT, TRUTH } kind = TRUTH;
    ast::Op op = ast::Op::Unknown;
    Operand l, r;
    int a = -1, b = -1;
    int lnode = -1;
};

struct ConsT {
    nb::object node;
    std::string op;  // as append_comparison_row reads it
    int left = -1, right = -1;
    // `reference op number`: the bound the dispatcher records, and the LNode of the reference
    std::optional<BoundShape> bound;
    int bound_var = -1;
};

// A constraint read for a bound: one column compared with a value.
struct BoundT {
    ast::Op op = ast::Op::Unknown;  // as it applies to the column (mirrored when the column is on the right)
    int var = -1;                   // LNode of the column; -1: the constraint gives no bound
    int num = -1;                   // LNode of the value
};

// A logical constraint in a loop, lowered instance by instance by the one
// lowering, which reads its values through templates compiled on first use
// (in the loop's scope) and knows once which subtrees name a variable.
struct LogicT {
    nb::object node;
    std::vector<std::pair<std::string, int>> scope;  // the loop variables where it stands
    struct Node {
        nb::object ref;     // held: the key is its address
        bool compiled = false;
        int lnode = -1;     // an arithmetic value
        int bnode = -1;     // a ground truth value (0 or 1)
        int8_t dvar = -1;   // names a decision variable: unknown, no, yes
        bool shaped = false;
        logic::Shape shape;
    };
    std::unordered_map<PyObject*, Node> nodes;
    // the last nodes asked for, by address (the map's nodes stay in place)
    std::array<std::pair<PyObject*, Node*>, 64> recent{};

    Node& entry(nb::handle node) {
        auto& slot = recent[(reinterpret_cast<uintptr_t>(node.ptr()) >> 4) & 63];
        if (slot.first == node.ptr()) return *slot.second;
        Node& n = nodes[node.ptr()];
        if (!n.ref.is_valid()) n.ref = nb::borrow(node);
        slot = {node.ptr(), &n};
        return n;
    }
};

struct ForallT;

struct Item {
    enum Kind { CONS, BOUND, LOGIC, FORALL, GENERAL } kind = GENERAL;
    nb::object node;
    int ref = -1;  // ConsT / BoundT / LogicT
    std::unique_ptr<ForallT> sub;
};

struct ForallT {
    nb::object node;
    std::vector<Level> levels;
    nb::object filter;     // the filter node (None: none)
    int filter_b = -1;     // its compiled form, -1 when evaluated by the general path
    std::vector<Item> items;
};

// ---------------------------------------------------------------- accumulators

struct Fail {};  // an instance the general path must take

// Where a large accumulator finds its columns: column -> position + 1 (0:
// absent), sized on first use and grown with the columns, lent to one
// accumulator at a time.
struct DenseIndex {
    std::vector<int32_t> pos;
    bool busy = false;
};

// The dense indexes of one program: as many as accumulators grow at once
// (a sum inside a sum), made when first needed.
struct DensePool {
    size_t hint = 0;  // the columns expected
    std::vector<std::unique_ptr<DenseIndex>> all;
    DenseIndex* acquire() {
        for (auto& d : all)
            if (!d->busy) return d.get();
        all.push_back(std::make_unique<DenseIndex>());
        return all.back().get();
    }
};

// Coefficients in first-insertion order, equal columns merged as they come,
// as the evaluator's Coefs does. Small sums scan; a sum that grows finds its
// columns through the dense index when it is free, else through a hash.
struct Acc {
    static constexpr size_t kScan = 16;
    std::vector<std::pair<int64_t, double>> items;
    std::unordered_map<int64_t, size_t> pos;
    DensePool* dense_src = nullptr;  // where an index may be borrowed once the sum grows
    DenseIndex* dense = nullptr;     // borrowed now
    double c = 0.0;

    Acc() = default;
    Acc(const Acc&) = delete;
    Acc& operator=(const Acc&) = delete;
    ~Acc() { release(); }
    void release() {
        if (!dense) return;
        for (auto& e : items) dense->pos[static_cast<size_t>(e.first)] = 0;
        dense->busy = false;
        dense = nullptr;
    }
    void clear() {
        release();
        items.clear();
        if (!pos.empty()) pos.clear();
        c = 0.0;
    }
    void index_items() {
        if (dense_src) {
            dense = dense_src->acquire();
            dense->busy = true;
            size_t need = dense_src->hint;
            for (auto& e : items) need = std::max(need, static_cast<size_t>(e.first) + 1);
            if (dense->pos.size() < need) dense->pos.resize(need, 0);
            for (size_t i = 0; i < items.size(); ++i)
                dense->pos[static_cast<size_t>(items[i].first)] = static_cast<int32_t>(i + 1);
            return;
        }
        pos.reserve(items.size() * 2);
        for (size_t i = 0; i < items.size(); ++i) pos.emplace(items[i].first, i);
    }
    void add(int64_t col, double v) {
        if (col < 0) throw Fail{};
        if (!dense && pos.empty() && items.size() >= kScan) index_items();
        if (dense) {
            size_t j = static_cast<size_t>(col);
            if (j >= dense->pos.size()) dense->pos.resize(j + 1, 0);
            int32_t& at = dense->pos[j];
            if (at) {
                items[static_cast<size_t>(at - 1)].second += v;
            } else {
                items.emplace_back(col, v);
                at = static_cast<int32_t>(items.size());
            }
            return;
        }
        if (!pos.empty()) {
            auto [it, fresh] = pos.try_emplace(col, items.size());
            if (fresh) items.emplace_back(col, v);
            else items[it->second].second += v;
            return;
        }
        for (auto& e : items)
            if (e.first == col) {
                e.second += v;
                return;
            }
        items.emplace_back(col, v);
    }
    // Items that came from another accumulator: its index is not ours, and
    // one is made for them when they grow further.
    void take_items_from(Acc& o) {
        release();
        o.release();
        std::swap(items, o.items);
        std::swap(pos, o.pos);
    }
};

// ---------------------------------------------------------------- the program

class Program {
public:
    Program(Generator& g, nb::handle base_env) : g_(g), base_env_(nb::borrow(base_env)) {
        dense.hint = static_cast<size_t>(std::max<int64_t>(0, g.column_count()));
        left.dense_src = right.dense_src = &dense;
    }

    Generator& g_;
    nb::object base_env_;
    std::vector<IExpr> iexprs;
    std::vector<ParamRead> params;
    std::vector<VarRef> vars;
    std::vector<FieldRef> fields;
    std::vector<std::unique_ptr<SumT>> sums;
    std::vector<LNode> lnodes;
    std::vector<BNode> bnodes;
    std::vector<ConsT> conses;
    std::vector<BoundT> bounds;
    std::vector<std::unique_ptr<LogicT>> logics;
    std::vector<std::string> slot_names;

    // compile-time scope: loop variable name -> slot (innermost last)
    std::vector<std::pair<std::string, int>> scope;

    int lookup_slot(const std::string& n) const {
        for (auto it = scope.rbegin(); it != scope.rend(); ++it)
            if (it->first == n) return it->second;
        return -1;
    }
    int new_slot(const std::string& n) {
        slot_names.push_back(n);
        return static_cast<int>(slot_names.size()) - 1;
    }

    // ---- compilation (returns -1: not templatable)

    int add_i(IExpr e) {
        iexprs.push_back(std::move(e));
        return static_cast<int>(iexprs.size()) - 1;
    }

    int const_index(nb::handle v) {
        IExpr e;
        nb::object norm = normalize_index(v);
        if (PyLong_Check(norm.ptr())) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(norm.ptr(), &overflow);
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
    int compile_field(nb::handle node) {
        nb::object base = dict_get(node, "base"), field = dict_get(node, "field");
        if (ast::kind(base) != ast::Kind::Name || !PyUnicode_CheckExact(field.ptr())) return -1;
        nb::object v = dict_get(base, "value");
        if (!PyUnicode_CheckExact(v.ptr())) return -1;
        int s = lookup_slot(str_of(v));
        nb::object sem = dict_get(base, "sem_type");
        if (s < 0 || !PyUnicode_CheckExact(sem.ptr()) || PyUnicode_GET_LENGTH(sem.ptr()) == 0) return -1;
        nb::object types = g_.attr_or_none("tuple_types");
        if (!types.is_valid() || !PyDict_CheckExact(types.ptr())) return -1;
        nb::object decl = dict_get(types, sem);
        if (!PyList_CheckExact(decl.ptr())) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decl.ptr()); ++i) {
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
    int compile_index(nb::handle dim, int depth) {
        if (depth > kMaxDepth || vantel::stack_low()) return -1;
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
                if (s >= 0) {
                    IExpr e;
                    e.kind = IExpr::SLOT;
                    e.slot = s;
                    return add_i(std::move(e));
                }
                if (dict_has(base_env_, n)) return -1;
                nb::object d = dict_get(g_.data(), n);
                if (is_number(d) || PyUnicode_Check(d.ptr()) || PyTuple_Check(d.ptr())) return const_index(d);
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
                if (op != ast::Op::Add && op != ast::Op::Sub && op != ast::Op::Mul) return -1;
                nb::object l = dict_get(dim, "left"), r = dict_get(dim, "right");
                int a = compile_index(l, depth + 1), b = compile_index(r, depth + 1);
                if (a < 0 || b < 0) return -1;
                if (iexprs[static_cast<size_t>(a)].kind == IExpr::OBJ || iexprs[static_cast<size_t>(b)].kind == IExpr::OBJ)
                    return -1;
                IExpr e;
                e.kind = op == ast::Op::Add ? IExpr::ADD : op == ast::Op::Sub ? IExpr::SUB : IExpr::MUL;
                e.a = a, e.b = b;
                return add_i(std::move(e));
            }
            case ast::Kind::Uminus: {
                int a = compile_index(dict_get(dim, "value"), depth + 1);
                if (a < 0 || iexprs[static_cast<size_t>(a)].kind == IExpr::OBJ) return -1;
                IExpr e;
                e.kind = IExpr::NEG;
                e.a = a;
                return add_i(std::move(e));
            }
            case ast::Kind::Paren: return compile_index(dict_get(dim, "expression"), depth + 1);
            default: return -1;
        }
    }

    std::vector<int> slots_of(const std::vector<int>& idx) const {
        std::vector<int> out;
        for (int e : idx) out.push_back(iexprs[static_cast<size_t>(e)].kind == IExpr::SLOT ? iexprs[static_cast<size_t>(e)].slot : -1);
        return out;
    }

    int add_l(LNode n) {
        lnodes.push_back(std::move(n));
        return static_cast<int>(lnodes.size()) - 1;
    }

    int number_node(nb::handle v) {
        if (!is_number(v)) return -1;
        double d = PyFloat_Check(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyLong_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return -1;
        }
        LNode n;
        n.kind = LNode::NUM;
        n.num = d;
        return add_l(std::move(n));
    }

    int var_node(int64_t col) {
        vars.push_back(VarRef{-1, col, {}, {}});
        LNode n;
        n.kind = LNode::VAR;
        n.ref = static_cast<int>(vars.size()) - 1;
        return add_l(std::move(n));
    }

    // A bare name as h_name resolves it: a loop variable, a scalar decision
    // variable, an auxiliary column, a number of the data.
    int compile_name(nb::handle node) {
        nb::object v = dict_get(node, "value");
        if (!v.is_valid() || !PyUnicode_CheckExact(v.ptr())) return -1;
        std::string n = str_of(v);
        int s = lookup_slot(n);
        if (s >= 0) {
            LNode ln;
            ln.kind = LNode::SLOTNUM;
            ln.slot = s;
            return add_l(std::move(ln));
        }
        if (dict_has(base_env_, v)) return -1;
        int b = g_.find_block(v);
        if (b >= 0) return g_.block(b).scalar ? var_node(g_.block(b).first) : -1;
        int64_t col = g_.named_column(v);
        if (col >= 0) return var_node(col);
        nb::object d = g_.data();
        nb::handle mkey = g_.map_key(v);
        nb::object val = dict_has(d, mkey) ? dict_get(d, mkey) : dict_has(d, v) ? dict_get(d, v) : nb::object();
        if (!val.is_valid()) return -1;
        if (PyFloat_Check(val.ptr()) || PyLong_Check(val.ptr())) return number_node(val);
        return -1;
    }

    ParamDim param_dim(nb::handle decl, Py_ssize_t p) {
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
                    if (pd.start == -1 && PyErr_Occurred()) throw nb::python_error();
                } else {
                    pd.start = g_.eval_bound_int(st, nb::handle());
                }
            } else if (dk == ast::Kind::NamedRangeDimension) {
                if (auto r = g_.range_of(dict_get(dim, "name"))) pd.start = r->first;
            }
        }
        return pd;
    }

    int compile_indexed(nb::handle node, int depth) {
        nb::object name = dict_get(node, "name"), dims = dict_get(node, "dimensions");
        if (!name.is_valid() || !PyUnicode_CheckExact(name.ptr()) || !dims.is_valid() || !PyList_Check(dims.ptr()))
            return -1;
        std::vector<int> idx;
        for (nb::handle d : dims) {
            if (!PyDict_Check(d.ptr())) return -1;
            int e = compile_index(d, depth + 1);
            if (e < 0) return -1;
            idx.push_back(e);
        }
        int b = g_.find_block(name);
        if (b >= 0) {
            const VarBlock& vb = g_.block(b);
            if (vb.scalar || vb.dims.size() != idx.size()) return -1;
            vars.push_back(VarRef{b, -1, idx, slots_of(idx)});
            LNode n;
            n.kind = LNode::VAR;
            n.ref = static_cast<int>(vars.size()) - 1;
            return add_l(std::move(n));
        }
        nb::object decl = g_.find_decl(name);
        if (decl.is_none() || g_.is_tuple_indexed(decl)) return -1;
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
        pr.value = val;
        if (PyDict_Check(val.ptr())) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(val.ptr(), &pos, &k, &v))
                if (PyTuple_Check(k)) {
                    pr.tuple_keys = true;
                    break;
                }
        }
        pr.dims = idx;
        pr.slots = slots_of(idx);
        for (size_t p = 0; p < idx.size(); ++p) pr.pos.push_back(param_dim(decl, static_cast<Py_ssize_t>(p)));
        params.push_back(std::move(pr));
        LNode n;
        n.kind = LNode::PARAM;
        n.ref = static_cast<int>(params.size()) - 1;
        return add_l(std::move(n));
    }

    // Names that a range node reads (conservatively: every text under "name" or "value").
    static void range_names(nb::handle node, std::set<std::string>& out) {
        vantel::walk_nodes(node, [&](nb::handle n) {
            for (const char* key : {"name", "value"}) {
                PyObject* v = vantel::dict_item(n, key);
                if (v && PyUnicode_Check(v)) out.insert(std::string(str_view(v)));
            }
            return false;
        });
    }

    // Loop levels of an iterator list; the slots enter the scope in order.
    bool compile_levels(nb::handle its, std::vector<Level>& out) {
        if (!PyList_Check(its.ptr())) return false;
        for (nb::handle it : its) {
            nb::object name = dict_get(it, "iterator"), rng = dict_get(it, "range");
            if (!name.is_valid() || !PyUnicode_CheckExact(name.ptr()) || !rng.is_valid() || !PyDict_Check(rng.ptr()))
                return false;
            Level lv;
            lv.name = name;
            lv.it = nb::borrow(it);
            ast::Kind rk = ast::kind(rng);
            if (rk == ast::Kind::NamedRange || rk == ast::Kind::NamedSet || rk == ast::Kind::NamedSetDimension) {
                lv.fixed = true;
            } else if (rk == ast::Kind::RangeSpecifier) {
                std::set<std::string> used;
                range_names(rng, used);
                lv.fixed = true;
                for (const auto& u : used)
                    if (lookup_slot(u) >= 0 || dict_has(base_env_, new_str(u))) lv.fixed = false;
            }
            lv.slot = new_slot(str_of(name));
            scope.emplace_back(str_of(name), lv.slot);
            out.push_back(std::move(lv));
        }
        return true;
    }

    int compile_sum(nb::handle node, int depth) {
        nb::object its = dict_get(node, "iterators"), body = dict_get(node, "expression");
        if (!its.is_valid() || !body.is_valid()) return -1;
        size_t mark = scope.size();
        auto sum = std::make_unique<SumT>();
        int result = -1;
        if (compile_levels(its, sum->levels)) {
            nb::object f = dict_get(node, "index_constraint");
            int fb = -2;
            if (!f.is_valid() || f.is_none()) fb = -1;
            else fb = compile_bool(f, depth + 1);
            if (fb != -2 && !(f.is_valid() && !f.is_none() && fb < 0)) {
                sum->filter = fb;
                sum->body = body;
                sum->body_node = compile(body, depth + 1);
                if (fb >= 0) plan_index(*sum);
                if (sum->body_node >= 0) plan_term(*sum);
                if (sum->body_node >= 0) {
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
    bool operand_slots(const Operand& o, std::vector<int>& out) const {
        if (o.slot >= 0) out.push_back(o.slot);
        else if (o.field >= 0) out.push_back(fields[static_cast<size_t>(o.field)].slot);
        else if (o.lnode >= 0) return lnode_slots(o.lnode, out);
        return true;
    }

    bool iexpr_slots(int e, std::vector<int>& out) const {
        const IExpr& x = iexprs[static_cast<size_t>(e)];
        switch (x.kind) {
            case IExpr::SLOT: out.push_back(x.slot); return true;
            case IExpr::FIELD: out.push_back(fields[static_cast<size_t>(x.slot)].slot); return true;
            case IExpr::INT:
            case IExpr::DBL:
            case IExpr::OBJ: return true;
            case IExpr::NEG: return iexpr_slots(x.a, out);
            default: return iexpr_slots(x.a, out) && iexpr_slots(x.b, out);
        }
    }

    bool lnode_slots(int ni, std::vector<int>& out) const {
        const LNode& n = lnodes[static_cast<size_t>(ni)];
        switch (n.kind) {
            case LNode::NUM: return true;
            case LNode::SLOTNUM: out.push_back(n.slot); return true;
            case LNode::FIELD: out.push_back(fields[static_cast<size_t>(n.ref)].slot); return true;
            case LNode::PARAM:
                for (int d : params[static_cast<size_t>(n.ref)].dims)
                    if (!iexpr_slots(d, out)) return false;
                return true;
            case LNode::VAR:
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
    bool bnode_slots(int bi, std::vector<int>& out) const {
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

    void conjuncts(int bi, std::vector<int>& out) const {
        const BNode& b = bnodes[static_cast<size_t>(bi)];
        if (b.kind == BNode::AND) {
            conjuncts(b.a, out);
            conjuncts(b.b, out);
        } else {
            out.push_back(bi);
        }
    }

    void plan_index(SumT& s) {
        std::vector<int> parts;
        conjuncts(s.filter, parts);
        for (int b : parts)
            if (bnodes[static_cast<size_t>(b)].kind == BNode::CMP && bnodes[static_cast<size_t>(b)].op == ast::Op::Eq &&
                plan_index_on(s, b, parts))
                return;
    }

    // The index on the equality `b`, the filter's other parts read on the same elements alone.
    bool plan_index_on(SumT& s, int b, const std::vector<int>& parts) {
        const BNode& cmp = bnodes[static_cast<size_t>(b)];
        for (int side = 0; side < 2; ++side) {
            const Operand& elem = side == 0 ? cmp.l : cmp.r;
            const Operand& outer = side == 0 ? cmp.r : cmp.l;
            std::vector<int> es, os;
            if (elem.literal.is_valid() || !operand_slots(elem, es) || !operand_slots(outer, os) || es.empty())
                continue;
            int slot = es[0];
            if (std::any_of(es.begin(), es.end(), [&](int x) { return x != slot; })) continue;
            size_t k = 0;
            while (k < s.levels.size() && s.levels[k].slot != slot) ++k;
            if (k == s.levels.size()) continue;
            bool ok = true;
            for (size_t j = k; j < s.levels.size(); ++j) {
                ok = ok && s.levels[j].fixed;
                for (int x : os) ok = ok && x != s.levels[j].slot;
            }
            std::vector<int> checks;
            for (int other : parts) {
                if (other == b) continue;
                std::vector<int> cs;
                ok = ok && bnode_slots(other, cs) && std::all_of(cs.begin(), cs.end(), [&](int x) { return x == slot; });
                checks.push_back(other);
            }
            if (!ok) continue;
            s.index.level = static_cast<int>(k);
            s.index.elem = elem;
            s.index.outer = outer;
            s.index.checks = std::move(checks);
            return true;
        }
        return false;
    }

    // A number read without an accumulator: a literal, a loop value, a
    // parameter, a field.
    VANTEL_HOT bool scalar_leaf(int ni) const {
        LNode::Kind k = lnodes[static_cast<size_t>(ni)].kind;
        return k == LNode::NUM || k == LNode::SLOTNUM || k == LNode::PARAM || k == LNode::FIELD;
    }

    void plan_term(SumT& s) {
        const LNode& b = lnodes[static_cast<size_t>(s.body_node)];
        if (b.kind == LNode::VAR) {
            s.term_var = s.body_node;
        } else if (b.kind == LNode::MUL) {
            bool av = lnodes[static_cast<size_t>(b.a)].kind == LNode::VAR, bv = lnodes[static_cast<size_t>(b.b)].kind == LNode::VAR;
            if (av && scalar_leaf(b.b)) s.term_var = b.a, s.term_coef = b.b, s.coef_first = false;
            else if (bv && scalar_leaf(b.a)) s.term_var = b.b, s.term_coef = b.a, s.coef_first = true;
        }
    }

    // An arithmetic expression as the evaluator evaluates it.
    int compile(nb::handle node, int depth) {
        if (depth > kMaxDepth || vantel::stack_low() || !PyDict_Check(node.ptr())) return -1;
        switch (ast::kind(node)) {
            case ast::Kind::Number: return number_node(dict_get(node, "value"));
            case ast::Kind::Name: return compile_name(node);
            case ast::Kind::IndexedName: return compile_indexed(node, depth);
            case ast::Kind::Paren: return compile(dict_get(node, "expression"), depth + 1);
            case ast::Kind::FieldAccess: {
                int f = compile_field(node);
                if (f < 0) return -1;
                LNode n;
                n.kind = LNode::FIELD;
                n.ref = f;
                return add_l(std::move(n));
            }
            case ast::Kind::Uminus: {
                int a = compile(dict_get(node, "value"), depth + 1);
                if (a < 0) return -1;
                LNode n;
                n.kind = LNode::NEG;
                n.a = a;
                return add_l(std::move(n));
            }
            case ast::Kind::Sum: return compile_sum(node, depth);
            case ast::Kind::Binop: break;
            default: return -1;
        }
        ast::Op op = ast::op(node);
        if (op == ast::Op::Add || op == ast::Op::Sub) {
            // The left spine of a +/- chain, walked in a loop as add_chain does.
            std::vector<std::pair<nb::object, bool>> rights;
            nb::object cur = nb::borrow(node);
            vantel::ChainGuard chain("An expression");
            while (ast::kind(cur) == ast::Kind::Binop) {
                ast::Op o = ast::op(cur);
                if (o != ast::Op::Add && o != ast::Op::Sub) break;
                // A chain that comes back to itself: the general path refuses it.
                try {
                    chain.step(cur);
                } catch (nb::python_error&) {
                    return -1;
                }
                nb::object l = dict_get(cur, "left"), r = dict_get(cur, "right");
                if (!PyDict_Check(l.ptr()) || !PyDict_Check(r.ptr())) return -1;
                rights.emplace_back(r, o == ast::Op::Sub);
                cur = l;
            }
            LNode n;
            n.kind = LNode::CHAIN;
            n.a = compile(cur, depth + 1);
            if (n.a < 0) return -1;
            for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
                int r = compile(it->first, depth + 1);
                if (r < 0) return -1;
                n.chain.emplace_back(r, it->second);
            }
            return add_l(std::move(n));
        }
        if (op == ast::Op::Mul || op == ast::Op::Div) {
            int a = compile(dict_get(node, "left"), depth + 1), b = compile(dict_get(node, "right"), depth + 1);
            if (a < 0 || b < 0) return -1;
            LNode n;
            n.kind = op == ast::Op::Mul ? LNode::MUL : LNode::DIV;
            n.a = a, n.b = b;
            return add_l(std::move(n));
        }
        return -1;
    }

    int add_b(BNode n) {
        bnodes.push_back(std::move(n));
        return static_cast<int>(bnodes.size()) - 1;
    }

    bool compile_operand(nb::handle node, Operand& out, int depth) {
        ast::Kind k = ast::kind(node);
        if (k == ast::Kind::Name) {
            nb::object v = dict_get(node, "value");
            if (PyUnicode_CheckExact(v.ptr())) {
                int s = lookup_slot(str_of(v));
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
            return out.field >= 0;
        }
        out.lnode = compile(node, depth + 1);
        return out.lnode >= 0;
    }

    // A ground filter: comparisons of numbers or texts, and, or, not.
    int compile_bool(nb::handle node, int depth) {
        if (depth > kMaxDepth || vantel::stack_low() || !PyDict_Check(node.ptr())) return -1;
        ast::Kind k = ast::kind(node);
        switch (k) {
            case ast::Kind::Paren: return compile_bool(dict_get(node, "expression"), depth + 1);
            case ast::Kind::And:
            case ast::Kind::Or: {
                BNode n;
                n.kind = k == ast::Kind::And ? BNode::AND : BNode::OR;
                n.a = compile_bool(dict_get(node, "left"), depth + 1);
                n.b = compile_bool(dict_get(node, "right"), depth + 1);
                if (n.a < 0 || n.b < 0) return -1;
                return add_b(std::move(n));
            }
            case ast::Kind::Not: {
                BNode n;
                n.kind = BNode::NOT;
                n.a = compile_bool(dict_get(node, "value"), depth + 1);
                if (n.a < 0) return -1;
                return add_b(std::move(n));
            }
            case ast::Kind::BooleanLiteral: {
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
                ast::Op op = ast::op(node);
                if (!ast::is_comparison(op)) break;
                nb::object l = dict_get(node, "left"), r = dict_get(node, "right");
                if (!PyDict_Check(l.ptr()) || !PyDict_Check(r.ptr())) return -1;
                BNode n;
                n.kind = BNode::CMP;
                n.op = op;
                if (!compile_operand(l, n.l, depth) || !compile_operand(r, n.r, depth)) return -1;
                return add_b(std::move(n));
            }
            case ast::Kind::Constraint: return -1;
            default: break;
        }
        BNode n;
        n.kind = BNode::TRUTH;
        n.lnode = compile(node, depth + 1);
        if (n.lnode < 0) return -1;
        return add_b(std::move(n));
    }

    // ---- evaluation

    // A filter side: a number, or a text (a loop value, a field or a literal).
    struct Side {
        bool is_num = false;
        double num = 0.0;
        PyObject* str = nullptr;
    };

    std::vector<const Elem*> cur;     // slot -> its current value
    std::vector<int> active;          // slots bound now, outermost first

    // A loop's slot is bound while the loop runs and unbound on every exit:
    // an instance that fails inside a sum goes to the general path, whose
    // environment must not hold the sum's variable (its value may live in a
    // domain that is already gone).
    struct Bind {
        Program& p;
        size_t slot, mark;
        Bind(Program& prog, int s) : p(prog), slot(static_cast<size_t>(s)), mark(prog.active.size()) {
            p.active.push_back(s);
        }
        ~Bind() {
            p.active.resize(mark);
            p.cur[slot] = nullptr;
        }
        Bind(const Bind&) = delete;
        Bind& operator=(const Bind&) = delete;
    };
    DensePool dense;
    std::vector<std::unique_ptr<Acc>> pool;
    Acc left, right;  // the two sides of a comparison

    Acc& tmp(size_t depth) {
        while (pool.size() <= depth) {
            pool.push_back(std::make_unique<Acc>());
            pool.back()->dense_src = &dense;
        }
        return *pool[depth];
    }

    // The environment the general path would hold here: a new dict.
    nb::object make_env() {
        nb::object env = owned(PyDict_Copy(base_env_.ptr()));
        for (int s : active) {
            nb::str n = new_str(slot_names[static_cast<size_t>(s)]);
            if (PyDict_SetItem(env.ptr(), n.ptr(), cur[static_cast<size_t>(s)]->obj) < 0) throw nb::python_error();
        }
        return env;
    }

    // The field's value in the current element: the element must be a tuple
    // holding the position (anything else is for the evaluator to read).
    PyObject* field_item(const FieldRef& f) const {
        PyObject* t = cur[static_cast<size_t>(f.slot)]->obj;
        if (!PyTuple_CheckExact(t) || f.pos >= PyTuple_GET_SIZE(t)) throw Fail{};
        return PyTuple_GET_ITEM(t, f.pos);
    }

    // A field's value as an index (normalize_index): an int, an integral float
    // as its int, another float, or a text.
    static IVal index_value(PyObject* o) {
        IVal v;
        if (PyLong_Check(o)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
            if ((x == -1 && PyErr_Occurred()) || overflow) {
                PyErr_Clear();
                throw Fail{};
            }
            v.kind = IVal::INT;
            v.i = x;
        } else if (PyFloat_Check(o)) {
            double d = PyFloat_AS_DOUBLE(o);
            if (std::isfinite(d) && d == std::floor(d)) {
                if (d < -9.2e18 || d > 9.2e18) throw Fail{};
                v.kind = IVal::INT;
                v.i = static_cast<int64_t>(d);
            } else {
                v.kind = IVal::DBL;
                v.d = d;
            }
        } else if (PyUnicode_Check(o)) {
            v.kind = IVal::OBJ;
            v.key = o;
        } else {
            throw Fail{};
        }
        return v;
    }

    // A field's value as a number (as eval reads an int or a float).
    static double number_value(PyObject* o) {
        if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
        if (!PyLong_Check(o)) throw Fail{};
        double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw Fail{};
        }
        return d;
    }

    // A loop value as an index.
    static VANTEL_HOT IVal slot_value(const Elem& el) {
        IVal v;
        if (el.is_int) {
            v.kind = IVal::INT;
            v.i = el.ival;
        } else if (PyFloat_Check(el.obj)) {
            v.kind = IVal::DBL;
            v.d = el.num;
        } else if (PyLong_Check(el.obj)) {
            throw Fail{};
        } else {
            v.kind = IVal::OBJ;
        }
        v.key = el.key.ptr();
        return v;
    }

    VANTEL_HOT IVal index_at(const std::vector<int>& slots, const std::vector<int>& dims, size_t p) {
        int s = slots[p];
        return s >= 0 ? slot_value(*cur[static_cast<size_t>(s)]) : ieval(dims[p]);
    }

    // Leaves are read without a stack check: every node that recurses checks.
    IVal ieval(int e) {
        const IExpr& x = iexprs[static_cast<size_t>(e)];
        IVal v;
        switch (x.kind) {
            case IExpr::SLOT: return slot_value(*cur[static_cast<size_t>(x.slot)]);
            case IExpr::FIELD: return index_value(field_item(fields[static_cast<size_t>(x.slot)]));
            case IExpr::INT: v.kind = IVal::INT; v.i = x.i; v.key = x.key.ptr(); return v;
            case IExpr::DBL: v.kind = IVal::DBL; v.d = x.d; v.key = x.key.ptr(); return v;
            case IExpr::OBJ: v.kind = IVal::OBJ; v.key = x.key.ptr(); return v;
            case IExpr::NEG: {
                if (vantel::stack_low()) throw Fail{};
                IVal a = ieval(x.a);
                a.key = nullptr;
                if (a.kind == IVal::OBJ) throw Fail{};
                if (a.kind == IVal::INT) {
                    if (a.i == INT64_MIN) throw Fail{};
                    a.i = -a.i;
                } else {
                    a.d = -a.d;
                }
                return a;
            }
            default: {
                if (vantel::stack_low()) throw Fail{};
                IVal a = ieval(x.a), b = ieval(x.b);
                if (a.kind == IVal::OBJ || b.kind == IVal::OBJ) throw Fail{};
                if (a.kind == IVal::INT && b.kind == IVal::INT) {
                    long long r;
                    bool over = x.kind == IExpr::ADD   ? __builtin_add_overflow(a.i, b.i, &r)
                                : x.kind == IExpr::SUB ? __builtin_sub_overflow(a.i, b.i, &r)
                                                       : __builtin_mul_overflow(a.i, b.i, &r);
                    if (over) throw Fail{};
                    v.kind = IVal::INT;
                    v.i = r;
                    return v;
                }
                double p = a.kind == IVal::INT ? static_cast<double>(a.i) : a.d;
                double q = b.kind == IVal::INT ? static_cast<double>(b.i) : b.d;
                if ((a.kind == IVal::INT && (a.i > (int64_t(1) << 53) || a.i < -(int64_t(1) << 53))) ||
                    (b.kind == IVal::INT && (b.i > (int64_t(1) << 53) || b.i < -(int64_t(1) << 53))))
                    throw Fail{};
                double r = x.kind == IExpr::ADD ? p + q : x.kind == IExpr::SUB ? p - q : p * q;
                // normalize_index: an integral float is its int
                if (std::isfinite(r) && r == std::floor(r)) {
                    if (r < -9.2e18 || r > 9.2e18) throw Fail{};
                    v.kind = IVal::INT;
                    v.i = static_cast<int64_t>(r);
                } else {
                    v.kind = IVal::DBL;
                    v.d = r;
                }
                return v;
            }
        }
    }

    // The dict key of an index value (a new or borrowed reference).
    static nb::object key_of(const IVal& v) {
        if (v.key) return nb::borrow(v.key);
        if (v.kind == IVal::INT) return owned(PyLong_FromLongLong(v.i));
        return owned(PyFloat_FromDouble(v.d));
    }

    static PyObject* dict_lookup(PyObject* d, PyObject* key) {
        PyObject* r = PyDict_GetItemWithError(d, key);
        if (!r && PyErr_Occurred()) {
            PyErr_Clear();
            throw Fail{};
        }
        return r;
    }

    int64_t column(const VarRef& vr) {
        if (vr.col >= 0) return vr.col;
        const VarBlock& vb = g_.block(vr.block);
        int64_t col = vb.first;
        for (size_t p = 0; p < vr.dims.size(); ++p) {
            const BlockDim& d = vb.dims[p];
            IVal v = index_at(vr.slots, vr.dims, p);
            if (d.is_range) {
                if (v.kind != IVal::INT) throw Fail{};
                auto off = vantel::range_position(v.i, d.start, d.size);
                if (!off) throw Fail{};
                col += *off * vb.stride[p];
            } else {
                nb::object key = key_of(v);
                PyObject* pos = dict_lookup(d.positions.ptr(), key.ptr());
                if (!pos) throw Fail{};
                col += PyLong_AsLongLong(pos) * vb.stride[p];
            }
        }
        return col;
    }

    double param(const ParamRead& pr) {
        size_t n = pr.dims.size();
        PyObject* v = pr.value.ptr();
        PyObject* found = nullptr;
        if (pr.tuple_keys) {
            // The whole index as one tuple key first, as the data walk tries it.
            IVal vals[8];
            if (n > 8) throw Fail{};
            for (size_t p = 0; p < n; ++p) vals[p] = index_at(pr.slots, pr.dims, p);
            nb::object key;
            if (n == 1 && vals[0].kind == IVal::OBJ && PyTuple_Check(vals[0].key)) {
                key = nb::borrow(vals[0].key);
            } else {
                key = owned(PyTuple_New(static_cast<Py_ssize_t>(n)));
                for (size_t p = 0; p < n; ++p)
                    PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(p), key_of(vals[p]).release().ptr());
            }
            found = dict_lookup(v, key.ptr());
        }
        if (!found) {
            for (size_t p = 0; p < n; ++p) {
                const IVal iv = index_at(pr.slots, pr.dims, p);
                if (PyDict_Check(v)) {
                    nb::object key = key_of(iv);
                    v = dict_lookup(v, key.ptr());
                    if (!v) throw Fail{};
                } else if (PyList_Check(v)) {
                    const ParamDim& pd = pr.pos[p];
                    Py_ssize_t at;
                    if (pd.positions.is_valid()) {
                        nb::object key = key_of(iv);
                        PyObject* pos = dict_lookup(pd.positions.ptr(), key.ptr());
                        if (!pos) throw Fail{};
                        at = PyLong_AsSsize_t(pos);
                    } else {
                        if (iv.kind != IVal::INT) throw Fail{};
                        auto off = vantel::range_position(iv.i, pd.start, PyList_GET_SIZE(v));
                        if (!off) throw Fail{};
                        at = static_cast<Py_ssize_t>(*off);
                    }
                    if (at < 0 || at >= PyList_GET_SIZE(v)) throw Fail{};
                    v = PyList_GET_ITEM(v, at);
                } else if (PyTuple_Check(v)) {
                    if (iv.kind != IVal::INT || iv.i < 0 || iv.i >= PyTuple_GET_SIZE(v)) throw Fail{};
                    v = PyTuple_GET_ITEM(v, static_cast<Py_ssize_t>(iv.i));
                } else {
                    throw Fail{};
                }
            }
            found = v;
        }
        if (PyFloat_Check(found)) return PyFloat_AS_DOUBLE(found);
        if (PyLong_Check(found)) {
            double d = PyLong_AsDouble(found);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                throw Fail{};
            }
            return d;
        }
        throw Fail{};
    }

    const Domain& level_domain(Level& lv, Domain& local) {
        if (lv.fixed && lv.cached) return lv.domain;
        nb::object env = make_env();
        nb::list lst = g_.domain_for(lv.it, env);
        Domain& d = lv.fixed ? lv.domain : local;
        fill_domain(lst, d);
        if (lv.fixed) lv.cached = true;
        return d;
    }

    // A sum's domain: a failure belongs to the general path's evaluation.
    const Domain& sum_domain(Level& lv, Domain& local) {
        try {
            return level_domain(lv, local);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            throw Fail{};
        }
    }

    double scalar(int ni) {
        const LNode& n = lnodes[static_cast<size_t>(ni)];
        switch (n.kind) {
            case LNode::NUM: return n.num;
            case LNode::SLOTNUM: {
                const Elem& e = *cur[static_cast<size_t>(n.slot)];
                if (!e.is_num) throw Fail{};
                return e.num;
            }
            case LNode::PARAM: return param(params[static_cast<size_t>(n.ref)]);
            case LNode::FIELD: return number_value(field_item(fields[static_cast<size_t>(n.ref)]));
            default: throw Fail{};
        }
    }

    VANTEL_HOT int64_t var_column(int ni) { return column(vars[static_cast<size_t>(lnodes[static_cast<size_t>(ni)].ref)]); }

    void sum_levels(SumT& s, size_t k, Acc& total, size_t depth) {
        if (k == s.levels.size()) {
            if (s.filter >= 0 && !beval(s.filter, depth)) return;
            if (s.term_var >= 0) {
                // column (coefficient 1, constant 0) times a number, in the
                // evaluator's order of operands
                if (s.term_coef < 0) {
                    total.add(var_column(s.term_var), 1.0);
                    total.c = total.c + 0.0;
                } else if (s.coef_first) {
                    double lc = scalar(s.term_coef);
                    total.add(var_column(s.term_var), 1.0 * lc);
                    total.c = total.c + lc * 0.0;
                } else {
                    int64_t col = var_column(s.term_var);
                    double rc = scalar(s.term_coef);
                    total.add(col, 1.0 * rc);
                    total.c = total.c + 0.0 * rc;
                }
                return;
            }
            Acc& t = tmp(depth);
            eval(s.body_node, t, depth + 1);
            for (auto& [col, v] : t.items) total.add(col, v);
            total.c = total.c + t.c;
            return;
        }
        Level& lv = s.levels[k];
        Domain local;
        const Domain& dom = sum_domain(lv, local);
        if (s.index.level == static_cast<int>(k)) {
            if (s.index.state == KeyIndex::UNBUILT) build_index(s.index, lv, dom, depth);
            if (s.index.state == KeyIndex::READY) {
                const std::vector<uint32_t>* picked = index_lookup(s.index, side(s.index.outer, depth + 1));
                if (!picked) return;
                Bind bind(*this, lv.slot);
                for (uint32_t q : *picked) {
                    cur[static_cast<size_t>(lv.slot)] = &dom.elems[q];
                    sum_levels(s, k + 1, total, depth);
                }
                return;
            }
        }
        Bind bind(*this, lv.slot);
        for (const Elem& e : dom.elems) {
            cur[static_cast<size_t>(lv.slot)] = &e;
            sum_levels(s, k + 1, total, depth);
        }
    }

    // The key of a filter side in an index: a number (0.0 for -0.0; none for
    // NaN, which equals nothing) or a text's UTF-8 form.
    static bool text_key(PyObject* str, std::string& out) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(str, &n);
        if (!p) {
            PyErr_Clear();
            return false;
        }
        out.assign(p, static_cast<size_t>(n));
        return true;
    }

    void build_index(KeyIndex& ix, Level& lv, const Domain& dom, size_t depth) {
        ix.state = KeyIndex::UNUSABLE;
        Bind bind(*this, lv.slot);
        std::string key;
        for (size_t q = 0; q < dom.elems.size(); ++q) {
            cur[static_cast<size_t>(lv.slot)] = &dom.elems[q];
            Side e;
            try {
                e = side(ix.elem, depth + 1);
                for (int c : ix.checks) beval(c, depth + 1);
            } catch (Fail&) {
                ix.nums.clear();
                ix.texts.clear();
                return;
            }
            if (e.is_num) {
                if (std::isnan(e.num)) continue;
                ix.nums[e.num == 0.0 ? 0.0 : e.num].push_back(static_cast<uint32_t>(q));
            } else {
                if (!text_key(e.str, key)) {
                    ix.nums.clear();
                    ix.texts.clear();
                    return;
                }
                ix.texts[key].push_back(static_cast<uint32_t>(q));
            }
        }
        ix.state = KeyIndex::READY;
    }

    const std::vector<uint32_t>* index_lookup(const KeyIndex& ix, const Side& o) {
        if (o.is_num) {
            if (std::isnan(o.num)) return nullptr;
            auto it = ix.nums.find(o.num == 0.0 ? 0.0 : o.num);
            return it == ix.nums.end() ? nullptr : &it->second;
        }
        std::string key;
        if (!text_key(o.str, key)) throw Fail{};
        auto it = ix.texts.find(key);
        return it == ix.texts.end() ? nullptr : &it->second;
    }

    void eval(int ni, Acc& out, size_t depth) {
        const LNode& n = lnodes[static_cast<size_t>(ni)];
        // Too deep for this thread's stack: the general path reports it. Leaves
        // recurse no further and go unchecked.
        if (n.kind >= LNode::CHAIN && n.kind <= LNode::SUM && vantel::stack_low()) throw Fail{};
        switch (n.kind) {
            case LNode::NUM:
                out.clear();
                out.c = n.num;
                return;
            case LNode::SLOTNUM: {
                const Elem& e = *cur[static_cast<size_t>(n.slot)];
                if (!e.is_num) throw Fail{};
                out.clear();
                out.c = e.num;
                return;
            }
            case LNode::PARAM: {
                double v = param(params[static_cast<size_t>(n.ref)]);
                out.clear();
                out.c = v;
                return;
            }
            case LNode::VAR: {
                int64_t col = column(vars[static_cast<size_t>(n.ref)]);
                out.clear();
                out.items.emplace_back(col, 1.0);
                return;
            }
            case LNode::CHAIN: {
                eval(n.a, out, depth + 1);
                Acc& t = tmp(depth);
                for (const auto& [r, sub] : n.chain) {
                    eval(r, t, depth + 1);
                    for (auto& [col, v] : t.items) out.add(col, sub ? -v : v);
                    out.c = sub ? out.c - t.c : out.c + t.c;
                }
                return;
            }
            case LNode::MUL: {
                eval(n.a, out, depth + 1);
                Acc& t = tmp(depth);
                eval(n.b, t, depth + 1);
                if (!out.items.empty() && !t.items.empty()) throw Fail{};
                if (!out.items.empty()) {
                    double rc = t.c;
                    for (auto& it : out.items) it.second *= rc;
                    out.c = out.c * rc;
                } else if (!t.items.empty()) {
                    double lc = out.c;
                    out.take_items_from(t);
                    for (auto& it : out.items) it.second *= lc;
                    out.c = lc * t.c;
                } else {
                    out.c = out.c * t.c;
                }
                return;
            }
            case LNode::DIV: {
                eval(n.a, out, depth + 1);
                Acc& t = tmp(depth);
                eval(n.b, t, depth + 1);
                if (!t.items.empty()) throw Fail{};
                double rc = t.c;
                if (std::fabs(rc) < 1e-12) throw Fail{};
                double inv = 1.0 / rc;
                for (auto& it : out.items) it.second *= inv;
                out.c = out.c * inv;
                return;
            }
            case LNode::NEG:
                eval(n.a, out, depth + 1);
                for (auto& it : out.items) it.second = -it.second;
                out.c = -out.c;
                return;
            case LNode::SUM: {
                out.clear();
                sum_levels(*sums[static_cast<size_t>(n.ref)], 0, out, depth + 1);
                return;
            }
            case LNode::FIELD: {
                double v = number_value(field_item(fields[static_cast<size_t>(n.ref)]));
                out.clear();
                out.c = v;
                return;
            }
        }
    }

    Side side(const Operand& o, size_t depth) {
        Side s;
        if (o.slot >= 0) {
            const Elem& e = *cur[static_cast<size_t>(o.slot)];
            if (e.is_num) s.is_num = true, s.num = e.num;
            else if (e.is_str) s.str = e.obj;
            else throw Fail{};
            return s;
        }
        if (o.literal.is_valid()) {
            s.str = o.literal.ptr();
            return s;
        }
        if (o.field >= 0) {
            PyObject* v = field_item(fields[static_cast<size_t>(o.field)]);
            if (PyUnicode_Check(v)) s.str = v;
            else s.is_num = true, s.num = number_value(v);
            return s;
        }
        s.is_num = true;
        if (scalar_leaf(o.lnode)) {
            s.num = scalar(o.lnode);
            return s;
        }
        Acc& t = tmp(depth);
        eval(o.lnode, t, depth + 1);
        if (!t.items.empty()) throw Fail{};
        s.num = t.c;
        return s;
    }

    bool beval(int bi, size_t depth) {
        const BNode& b = bnodes[static_cast<size_t>(bi)];
        if (b.kind != BNode::CMP && b.kind != BNode::TRUTH && vantel::stack_low()) throw Fail{};
        switch (b.kind) {
            case BNode::TRUTH: {
                Acc& t = tmp(depth);
                eval(b.lnode, t, depth + 1);
                if (!t.items.empty()) throw Fail{};
                return t.c != 0.0;
            }
            case BNode::NOT: return !beval(b.a, depth + 1);
            case BNode::AND:
            case BNode::OR: {
                // Both sides are evaluated, as the evaluator does.
                bool l = beval(b.a, depth + 1), r = beval(b.b, depth + 1);
                return b.kind == BNode::AND ? (l && r) : (l || r);
            }
            case BNode::CMP: {
                Side l = side(b.l, depth + 1), r = side(b.r, depth + 1);
                if (l.is_num && r.is_num) return ast::holds(l.num, b.op, r.num);
                if (l.str && r.str && (b.op == ast::Op::Eq || b.op == ast::Op::Ne)) {
                    int c = PyUnicode_Compare(l.str, r.str);
                    if (c == -1 && PyErr_Occurred()) {
                        PyErr_Clear();
                        throw Fail{};
                    }
                    return b.op == ast::Op::Eq ? c == 0 : c != 0;
                }
                throw Fail{};
            }
        }
        return false;
    }
};

// ---------------------------------------------------------------- rows

// The bound `x <= 5` states, as the dispatcher records it before the row.
void record_bound(Program& P, const ConsT& c) {
    if (P.lnodes[static_cast<size_t>(c.bound_var)].kind != LNode::VAR) return;  // no column
    Acc& a = P.tmp(0);
    P.eval(c.bound_var, a, 1);
    try {
        record_variable_bound(P.g_, *c.bound, a.items.at(0).first);
    } catch (nb::python_error& e) {
        // A hint for later stages; the row decides.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The row of a comparison from its two sides, as the dispatcher's linear
// lowering builds it (with the bound it records); false when the general
// path must decide.
bool build_row(Program& P, BuildState& st, const ConsT& c, std::vector<RowEntry>& es) {
    if (c.bound) record_bound(P, c);
    Acc& L = P.left;
    P.eval(c.left, L, 0);
    Acc& R = P.right;
    P.eval(c.right, R, 0);
    double constant = 0.0;
    constant += 1.0 * L.c;
    constant += -1.0 * R.c;
    double rhs = -constant;
    if (!std::isfinite(rhs)) return false;
    es.clear();
    for (auto& [col, v] : L.items) es.push_back({col, vantel::Coef{1.0 * v, false}});
    for (auto& [col, v] : R.items) es.push_back({col, vantel::Coef{-1.0 * v, false}});
    // An overflowed coefficient: the general path names it.
    if (merge_row(es) >= 0) return false;
    const std::string& op = c.op;
    bool integral = false;
    if (op == "<" || op == ">") {
        try {
            integral = integral_row(P.g_, es);
        } catch (nb::python_error& err) {
            if (!err.matches(PyExc_Exception)) throw;
            return false;
        }
    }
    append_comparison_row(st, es, rhs, op, integral);  // es is the caller's buffer: copied
    return true;
}

// ---------------------------------------------------------------- compiling constraints

// A comparison whose general handling is one row (with, for `x <= 5`, the
// bound it records); logical forms stay with the general path.
bool plain_comparison(Generator& g, nb::handle c) {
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
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    return true;
}

int compile_cons(Program& P, nb::handle c) {
    if (!plain_comparison(P.g_, c)) return -1;
    ConsT t;
    t.node = nb::borrow(c);
    t.op = ast::text(ast::op(c));
    nb::object left = dict_get(c, "left"), right = dict_get(c, "right");
    t.left = P.compile(left, 0);
    if (t.left < 0) return -1;
    t.right = P.compile(right, 0);
    if (t.right < 0) return -1;
    t.bound = bound_shape(c);
    if (t.bound) t.bound_var = t.bound->var.is(left) ? t.left : t.right;
    P.conses.push_back(std::move(t));
    return static_cast<int>(P.conses.size()) - 1;
}

// A logical constraint (implication, '!=', truth values compared) as the
// dispatcher hands it to the lowering; -1 when what the dispatcher checks
// first (parameters without data) would stop it.
int compile_logic(Program& P, nb::handle c) {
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
    int l = P.compile(left, 0);
    if (l < 0) return -1;
    if (is_ref(left) && is_var(l)) {
        b.var = l;
        b.num = P.compile(right, 0);
        if (b.num < 0) return -1;
    } else if (is_ref(right)) {
        // Nothing on the left is a column: the right side is tried.
        int r = P.compile(right, 0);
        if (r < 0) return -1;
        if (is_var(r)) {
            b.var = r;
            b.num = l;
            b.op = ast::mirrored(op);
        }
    }
    P.bounds.push_back(b);
    return static_cast<int>(P.bounds.size()) - 1;
}

// What a forall's body becomes: rows (the constraint build) or bounds (the
// tightening pass, which leaves nested loops to its general reading).
enum class Purpose { Rows, Bounds };

std::unique_ptr<ForallT> compile_forall(Program& P, nb::handle c, int depth, bool& any, Purpose purpose) {
    nb::object its = dict_get(c, "iterators");
    if (!PyList_Check(its.ptr()) || depth > 20) return nullptr;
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
    f->filter = filt;
    if (!filt.is_none()) {
        f->filter_b = P.compile_bool(filt, 0);
        if (f->filter_b >= 0) any = true;
    }
    for (nb::handle ic : inner) {
        Item it;
        it.node = nb::borrow(ic);
        if (ast::kind(ic) == ast::Kind::ForallConstraint) {
            if (purpose == Purpose::Rows) it.sub = compile_forall(P, ic, depth + 1, any, purpose);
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
    P.scope.resize(mark);
    return f;
}

// ---------------------------------------------------------------- running

// Every instance of a compiled forall, in the order of the general path's
// loops: `on` is called with each combination bound.
template <class On>
void each_instance(Program& P, ForallT& f, size_t k, On&& on) {
    if (k == f.levels.size()) {
        on();
        return;
    }
    Level& lv = f.levels[k];
    Domain local;
    const Domain& dom = P.level_domain(lv, local);
    Program::Bind bind(P, lv.slot);
    for (const Elem& e : dom.elems) {
        P.cur[static_cast<size_t>(lv.slot)] = &e;
        each_instance(P, f, k + 1, on);
    }
}

// The forall's filter on the bound instance; `general` decides it under its
// environment where the template cannot.
template <class General>
bool keep_instance(Program& P, ForallT& f, const General& general) {
    if (f.filter.is_none()) return true;
    if (f.filter_b >= 0) {
        try {
            return P.beval(f.filter_b, 0);
        } catch (Fail&) {
        }
    }
    return general(P.make_env());
}

// The lowering's reading of one instance of a logical constraint: values
// through the constraint's templates, compiled on first use; a value they
// cannot give is the evaluator's, under the instance's environment.
class TemplateReader final : public logic::Reader {
public:
    TemplateReader(Program& P, LogicT& t) : P_(P), t_(t) {}

    bool form(nb::handle node, std::vector<std::pair<int64_t, double>>& terms, double& constant) override {
        // the lowering may ask for a value twice: read once per instance
        for (const Value& v : values_)
            if (v.node == node.ptr()) {
                terms = v.terms;
                constant = v.c;
                return true;
            }
        LogicT::Node& n = entry(node);
        if (!n.compiled) compile(n, node);
        try {
            if (n.lnode >= 0) {
                Acc& a = P_.tmp(0);
                P_.eval(n.lnode, a, 1);
                terms.assign(a.items.begin(), a.items.end());
                constant = a.c;
            } else if (n.bnode >= 0) {
                terms.clear();
                constant = P_.beval(n.bnode, 1) ? 1.0 : 0.0;
            } else {
                return false;
            }
        } catch (Fail&) {
            return false;
        }
        values_.push_back(Value{node.ptr(), terms, constant});
        return true;
    }

    nb::object env() override {
        if (!env_.is_valid()) env_ = P_.make_env();
        return env_;
    }

    bool mentions_dvar(nb::handle node) override {
        LogicT::Node& n = entry(node);
        if (n.dvar < 0) n.dvar = tarnwick::mentions_dvar(P_.g_, node) ? 1 : 0;
        return n.dvar == 1;
    }

    const logic::Shape& shape(nb::handle node) override {
        LogicT::Node& n = entry(node);
        if (!n.shaped) {
            n.shape = logic::read_shape(node);
            n.shaped = true;
        }
        return n.shape;
    }

private:
    LogicT::Node& entry(nb::handle node) { return t_.entry(node); }

    // A truth-shaped value reads as the evaluator gives it: 1 or 0.
    void compile(LogicT::Node& n, nb::handle node) {
        n.compiled = true;
        auto saved = std::move(P_.scope);
        P_.scope = t_.scope;
        try {
            nb::object bare = nb::borrow(node);
            while (ast::kind(bare) == ast::Kind::Paren) bare = dict_get(bare, "expression");
            ast::Kind k = ast::kind(bare);
            bool truth = k == ast::Kind::And || k == ast::Kind::Or || k == ast::Kind::Not ||
                         k == ast::Kind::BooleanLiteral || (k == ast::Kind::Binop && ast::is_comparison(ast::op(bare)));
            if (truth) n.bnode = P_.compile_bool(node, 0);
            else n.lnode = P_.compile(node, 0);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            n.lnode = n.bnode = -1;
        }
        P_.scope = std::move(saved);
        P_.cur.resize(P_.slot_names.size(), nullptr);
    }

    struct Value {
        PyObject* node;  // held by the constraint's entries
        std::vector<std::pair<int64_t, double>> terms;
        double c;
    };

    Program& P_;
    LogicT& t_;
    nb::object env_;
    std::vector<Value> values_;
};

struct Runner {
    Program& P;
    BuildState& st;
    const General& general;
    std::vector<RowEntry> es;

    void instance_cons(const ConsT& c) {
        bool done = false;
        try {
            done = build_row(P, st, c, es);
        } catch (Fail&) {
            done = false;
        }
        // The general path records the bound again: the same entries.
        if (!done) general(c.node, P.make_env());
    }

    void instance(ForallT& f) {
        bool keep = keep_instance(P, f, [&](nb::handle env) {
            // As the dispatcher decides it.
            Pair p = P.g_.eval(f.filter, env);
            if (!p.coefs.empty() || p.aux.is_valid() || p.val.is_str())
                raise_semantic("Forall filter must be ground (decided from data and loop variables), got: " +
                               p.val.text());
            return p.val.truthy();
        });
        if (!keep) return;
        for (Item& it : f.items) {
            with_lineno(it.node, [&] {
                if (it.kind == Item::CONS) instance_cons(P.conses[static_cast<size_t>(it.ref)]);
                else if (it.kind == Item::LOGIC) instance_logic(*P.logics[static_cast<size_t>(it.ref)]);
                else if (it.kind == Item::FORALL) forall(*it.sub);
                else general(it.node, P.make_env());
            });
        }
    }

    void instance_logic(LogicT& t) {
        TemplateReader rd(P, t);
        logic::lower_constraint(P.g_, t.node, rd);
    }

    void forall(ForallT& f) { each_instance(P, f, 0, [&] { instance(f); }); }
};

bool templates_on(Generator& g) { return g.use_templates && !module_logger.enabled(vantel::LogLevel::Debug); }

// A top-level forall compiled for `purpose`; null when no part of it can be
// templated (nothing is done then: the caller takes the general path).
std::unique_ptr<ForallT> compile_top(Program& P, nb::handle constr, Purpose purpose) {
    bool any = false;
    std::unique_ptr<ForallT> f;
    try {
        f = compile_forall(P, constr, 0, any, purpose);
    } catch (nb::python_error& e) {
        // What the analysis cannot read, the general path reads (and reports).
        if (!e.matches(PyExc_Exception)) throw;
        return nullptr;
    }
    if (!f || !any) return nullptr;
    P.cur.assign(P.slot_names.size(), nullptr);
    return f;
}

}  // namespace

bool run_forall(Generator& g, BuildState& st, nb::handle constr, const General& general) {
    if (!templates_on(g)) return false;
    nb::dict env = new_dict();
    Program P(g, env);
    std::unique_ptr<ForallT> f = compile_top(P, constr, Purpose::Rows);
    if (!f) return false;
    Runner r{P, st, general, {}};
    r.forall(*f);
    return true;
}

bool run_constraint(Generator& g, BuildState& st, nb::handle constr) {
    if (!templates_on(g)) return false;
    nb::dict env = new_dict();
    Program P(g, env);
    int c;
    try {
        c = compile_cons(P, constr);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (c < 0) return false;
    P.cur.assign(P.slot_names.size(), nullptr);
    std::vector<RowEntry> es;
    try {
        return build_row(P, st, P.conses[static_cast<size_t>(c)], es);
    } catch (Fail&) {
        return false;
    }
}

bool tighten_forall(Generator& g, nb::handle constr, const BoundSink& bound, const General& general,
                    const Decide& decide) {
    if (!templates_on(g)) return false;
    nb::dict env = new_dict();
    Program P(g, env);
    std::unique_ptr<ForallT> f = compile_top(P, constr, Purpose::Bounds);
    if (!f) return false;
    // The general reading applies nothing of a loop whose domains fail part
    // way: the bounds wait for the end of the loop unless every domain is
    // known before the first instance.
    bool eager = std::all_of(f->levels.begin(), f->levels.end(), [](const Level& lv) { return lv.fixed; });
    struct Action {
        int64_t col;
        ast::Op op;
        double value;
        nb::object node, env;  // a constraint left to the general reading
    };
    std::vector<Action> waiting;
    auto act = [&](Action a) {
        if (!eager) waiting.push_back(std::move(a));
        else if (a.node.is_valid()) general(a.node, a.env);
        else bound(a.col, a.op, a.value);
    };
    Acc acc;
    try {
        each_instance(P, *f, 0, [&] {
            if (!keep_instance(P, *f, [&](nb::handle e) { return decide(f->filter, e); })) return;
            for (Item& it : f->items) {
                if (it.kind == Item::BOUND) {
                    const BoundT& b = P.bounds[static_cast<size_t>(it.ref)];
                    if (b.var < 0) continue;
                    int64_t col;
                    double value;
                    try {
                        col = P.var_column(b.var);
                        if (P.scalar_leaf(b.num)) {
                            value = P.scalar(b.num);
                        } else {
                            P.eval(b.num, acc, 0);
                            if (!acc.items.empty()) continue;  // a column on both sides: no bound
                            value = acc.c;
                        }
                    } catch (Fail&) {
                        act({0, ast::Op::Unknown, 0.0, it.node, P.make_env()});
                        continue;
                    }
                    act({col, b.op, value, {}, {}});
                } else {
                    act({0, ast::Op::Unknown, 0.0, it.node, P.make_env()});
                }
            }
        });
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;  // a domain that cannot be made: the loop gives nothing
    }
    for (Action& a : waiting) {
        if (a.node.is_valid()) general(a.node, a.env);
        else bound(a.col, a.op, a.value);
    }
    return true;
}

bool objective(Generator& g, nb::handle expr, LinearForm& out) {
    if (!templates_on(g)) return false;
    nb::dict env = new_dict();
    Program P(g, env);
    int n;
    try {
        n = P.compile(expr, 0);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (n < 0) return false;
    P.cur.assign(P.slot_names.size(), nullptr);
    Acc acc;
    acc.dense_src = &P.dense;
    try {
        P.eval(n, acc, 0);
    } catch (Fail&) {
        return false;
    }
    out.constant += 1.0 * acc.c;
    out.entries.reserve(out.entries.size() + acc.items.size());
    for (const auto& [col, v] : acc.items) out.entries.push_back({col, vantel::Coef{1.0 * v, false}});
    return true;
}

}  // namespace vantel::tarnwick::tmpl
