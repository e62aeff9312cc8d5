// The compiled form of templates (see template.hpp), shared by the three
// files that make and use it: template_compile.cpp analyses a loop, sum or
// constraint into it, template_eval.cpp evaluates it for one instance, and
// template_run.cpp runs the loops into rows and bounds. Internal to them.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/rational.hpp"

#include "support/ast.hpp"
#include "tarnwick/exact.hpp"
#include "tarnwick/program/build.hpp"
#include "tarnwick/logic/logic.hpp"
#include "tarnwick/solve/check_record.hpp"

namespace vantel::tarnwick::tmpl::detail {

// The per-term helpers are inlined whatever the module is optimised for.
#define VANTEL_HOT inline __attribute__((always_inline))

// ---------------------------------------------------------------- loop values

// One value of a loop domain, with the forms the evaluator reads it in.
struct Elem {
    PyObject* obj = nullptr;  // borrowed: the domain's list holds it
    nb::object key;           // to_tuple_recursive(normalize_index(obj)): its key in dicts
    int64_t at = 0;           // its position in the domain
    double num = 0.0;         // float(obj) when is_num
    int64_t ival = 0;         // the index value when is_int
    bool is_num = false;      // a number the evaluator computes with
    bool is_int = false;      // an integral index value within 64 bits
    bool is_str = false;
    bool is_float = false;    // a float (is_num)
    bool is_big_int = false;  // an int beyond 64 bits
};

struct Domain {
    nb::object list;
    // The list's items as they were when the domain was made (a list of the
    // data's may change while a walk lets other threads run): the elements'
    // objects are theirs.
    nb::object items;
    std::vector<Elem> elems;
    // A domain that is the start of another (1..N-1 of 1..N): its first
    // `count` values, read where they are.
    std::shared_ptr<const Domain> base;
    size_t count = 0;

    const Elem* data() const { return base ? base->data() : elems.data(); }
    size_t size() const { return base ? count : elems.size(); }
    const Elem* begin() const { return data(); }
    const Elem* end() const { return data() + size(); }
    const Elem& operator[](size_t i) const { return data()[i]; }
};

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
    bool by_tuple = false;  // over a set of tuples: a number only (the evaluator's own reading of the rest)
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
    std::shared_ptr<const Domain> domain;  // fixed: made once (perhaps shared with other statements)
};

// Domains of fixed loops by their list, for the next statement that loops
// over the very same list (a set of tuples is one cached list): a few of
// the latest, each held with its list.
struct DomainCache {
    static constexpr size_t kSlots = 4;
    static constexpr Py_ssize_t kMinSize = 256;  // smaller domains are made again
    std::shared_ptr<const Domain> slots[kSlots];
    size_t next = 0;
    // Ranges of integers by their ends: the same range in another statement
    // (a named range, or the same ends written out) is the same domain.
    struct Range {
        long long first = 0, last = -1;
        std::shared_ptr<const Domain> domain;
    };
    Range ranges[kSlots];
    size_t next_range = 0;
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
    // The filter is the equality alone: an element the index gives meets it
    // (equal numbers, or texts equal as the comparison reads them).
    bool whole_filter = false;
    enum State { UNBUILT, READY, UNUSABLE } state = UNBUILT;
    // A text by its str object (held by the level's cached domain) and its
    // hash: equal texts meet in one entry, the same object found by address.
    struct Text {
        PyObject* str;
        Py_hash_t hash;
        bool operator==(const Text& o) const { return str == o.str || (hash == o.hash && PyUnicode_Compare(str, o.str) == 0); }
    };
    struct TextHash {
        size_t operator()(const Text& t) const { return static_cast<size_t>(t.hash); }
    };
    // Each distinct value an id; the elements of id k are members[start[k]]
    // to members[start[k + 1]], in the level's order.
    std::unordered_map<double, uint32_t> nums;
    std::unordered_map<Text, uint32_t, TextHash> texts;
    std::vector<uint32_t> start, members;
    struct Span {
        const uint32_t* begin = nullptr;
        const uint32_t* end = nullptr;
    };
    Span of(uint32_t id) const { return {members.data() + start[id], members.data() + start[id + 1]}; }
    void clear() {
        nums.clear();
        texts.clear();
        start.clear();
        members.clear();
    }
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
    // A body that is a few such terms added and subtracted: each added
    // straight into the total when their columns differ (a column twice is
    // merged in the body first, so that instance takes the body's way).
    struct Term {
        int var = -1, coef = -1;  // LNodes (coef -1: none)
        bool coef_first = false, subtract = false;
    };
    static constexpr size_t kMaxTerms = 8;
    std::vector<Term> terms;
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
    ast::Op op = ast::Op::Unknown;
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

// The structure of a logical constraint read once (template_logic.cpp), as
// the lowering's walk would read it at every instance: the disjuncts its
// and/or/not/implication structure gives (or the one comparison it is) and
// the values each reads. What depends on the values (which disjunct is a
// literal, the rows and their big-M) is decided per instance by the
// lowering's own steps.
struct LogicPlan {
    // A value read at each instance: a linear form (LNode) or a ground truth (BNode).
    struct Leaf {
        PyObject* node = nullptr;  // held by the constraint's node entries
        int lnode = -1, bnode = -1;
        bool raw = false;  // its terms as read are kept too (a side of a truth compared as a value)
    };
    // A comparison used as a value (`b[i] == (x[i] >= 5)`): the truth the
    // lowering gives it, of leaves l and r.
    struct TruthSide {
        int l = -1, r = -1;
        ast::Op op = ast::Op::Unknown;
    };
    struct Part {
        enum Kind : uint8_t {
            Const,    // a disjunct whose truth the structure gives
            Ground,   // a disjunct that names no decision variable: its value (leaf a)
            Value,    // a reference to a variable read as a truth (leaf a)
            Compare,  // a comparison of leaves a and b
        } kind = Const;
        bool pos = true;
        bool value = false;  // Const
        bool cheap = false;  // Compare: each side a reference or ground (a literal where a binary is compared)
        ast::Op op = ast::Op::Unknown;
        int a = -1, b = -1;
        int ta = -1, tb = -1;  // Compare: a side that is a truth (TruthSide) in place of a leaf
    };
    bool disjunction = true;  // a disjunction of the parts; else parts[0] is a comparison that must hold
    std::vector<Leaf> leaves;
    std::vector<TruthSide> truths;
    std::vector<Part> parts;
    // How an instance is written down for the check, noted at the first
    // instance the plan lowers (its values: the leaves).
    enum class Recipe : uint8_t { Unknown, Usable, Unusable } recipe_state = Recipe::Unknown;
    std::shared_ptr<RecordRecipe> recipe;
    // how each leaf's value is kept until the record is read
    std::vector<CheckRecord::Batch::Held> held;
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
    // Its plan, made at the first instance (when the structure allows one).
    enum class Planned : uint8_t { Untried, Yes, No } planned = Planned::Untried;
    bool reserved = false;  // room made for the loop's instances, from the first one
    LogicPlan plan;
    // The instance's values read so far (the reader's), by node.
    struct Value {
        PyObject* node;
        logic::Terms terms;
        double c;
    };
    std::vector<Value> values;
    // the plan's leaves at the instance, as the lowering reads them (and as read, where kept)
    std::vector<logic::Form> forms;
    std::vector<logic::Terms> raw;

    Node& entry(nb::handle at) {
        auto& slot = recent[(reinterpret_cast<uintptr_t>(at.ptr()) >> 4) & 63];
        if (slot.first == at.ptr()) return *slot.second;
        Node& n = nodes[at.ptr()];
        if (!n.ref.is_valid()) n.ref = nb::borrow(at);
        slot = {at.ptr(), &n};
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

// The template's numbers are doubles read as the numbers they spell (their
// shortest decimals), which the general path computes exactly: a number
// written (a literal, a data value) is so, and so is a whole number below
// 2**53. A step whose double is not its exact result (0.1 * 3, 1 / 3, a sum
// of 0.1 and 0.2) leaves the instance to the general path.
inline bool whole53(double v) { return v == std::trunc(v) && std::fabs(v) < 9007199254740992.0; }
// A number read: one at or past 2**53 is left to the general path.
inline double kept(double c) {
    if (!(std::fabs(c) < 9007199254740992.0)) throw Fail{};
    return c;
}
// Whether the double r reads as exact (its shortest decimal is that number): then the general path's
// exact arithmetic, which computes r in doubles beside the exact number, gives what the template gives.
inline bool reads_as(double r, const vantel::rat::Rat& exact) {
    if (!exact.ok()) return false;
    const vantel::rat::Rat d = vantel::rat::of_double(r);
    return d.ok() && vantel::rat::cmp(d, exact) == 0;
}
// Whether a op b (sum or product) reads as the exact result, remembered for the last few pairs: a loop
// meets the same few numbers again and again (a cost times each of a few weights).
inline bool reads_exactly(double a, double b, double r, bool product) {
    struct Seen {
        double a, b;
        bool product, ok, set;
    };
    static thread_local Seen seen[64] = {};
    uint64_t ba, bb;
    std::memcpy(&ba, &a, sizeof ba);
    std::memcpy(&bb, &b, sizeof bb);
    auto mix = [](uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    const uint64_t h = mix(ba) ^ mix(bb + (product ? 1 : 0) * 0x9E3779B97F4A7C15ULL) * 3;
    Seen& e = seen[h & 63];
    if (e.set && e.product == product && std::memcmp(&e.a, &a, sizeof a) == 0 && std::memcmp(&e.b, &b, sizeof b) == 0)
        return e.ok;
    const vantel::rat::Rat qa = vantel::rat::of_double(a), qb = vantel::rat::of_double(b);
    const bool ok = std::isfinite(r) && reads_as(r, product ? vantel::rat::mul(qa, qb) : vantel::rat::add(qa, qb));
    e = Seen{a, b, product, ok, true};
    return ok;
}
// a + b, where its double reads as the exact sum (0.5 + 0.25; not 0.1 + 0.2).
inline double kept_sum(double a, double b) {
    if (b == 0.0) return kept(a + 0.0);
    if (a == 0.0) return kept(b);
    const double r = a + b;
    if (whole53(a) && whole53(b) && whole53(r)) return r;
    if (reads_exactly(a, b, r, false)) return kept(r);
    throw Fail{};
}
// a * b, where its double reads as the exact product (0.5 * 200, 0.001 * 3; not 0.1 * 3).
inline double kept_product(double a, double b) {
    if (a == 1.0 || b == 0.0) return kept(b * a);
    if (b == 1.0 || a == 0.0) return kept(a * b);
    if (a == -1.0 || b == -1.0) return kept(a * b);
    const double r = a * b;
    if (whole53(a) && whole53(b) && whole53(r)) return r;
    if (r != 0.0 && reads_exactly(a, b, r, true)) return kept(r);
    throw Fail{};
}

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
                double& w = items[static_cast<size_t>(at - 1)].second;
                w = kept_sum(w, v);
            } else {
                items.emplace_back(col, v);
                at = static_cast<int32_t>(items.size());
            }
            return;
        }
        if (!pos.empty()) {
            auto [it, fresh] = pos.try_emplace(col, items.size());
            if (fresh) items.emplace_back(col, v);
            else items[it->second].second = kept_sum(items[it->second].second, v);
            return;
        }
        for (auto& e : items)
            if (e.first == col) {
                e.second = kept_sum(e.second, v);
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

// One top-level statement's templates: the compiled nodes, which refer to
// each other by index, the loop variables' slots and, while it runs, the
// values they hold.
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
    // The size of the outermost loop running now (a hint for the room its
    // instances' rows and records take).
    size_t outer_count = 0;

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

    // ---- compilation (template_compile.cpp; returns -1: not templatable)

    int add_i(IExpr e);
    int const_index(nb::handle v);
    int compile_field(nb::handle node);
    int compile_index(nb::handle dim);
    std::vector<int> slots_of(const std::vector<int>& idx) const;
    int add_l(LNode n);
    int number_node(nb::handle v);
    int var_node(int64_t col);
    int compile_name(nb::handle node);
    ParamDim param_dim(nb::handle decl, Py_ssize_t p);
    int compile_indexed(nb::handle node);
    static void range_names(nb::handle node, std::set<std::string>& out);
    bool compile_levels(nb::handle its, std::vector<Level>& out);
    int compile_sum(nb::handle node);
    bool operand_slots(const Operand& o, std::vector<int>& out) const;
    bool iexpr_slots(int e, std::vector<int>& out) const;
    bool lnode_slots(int ni, std::vector<int>& out) const;
    bool bnode_slots(int bi, std::vector<int>& out) const;
    void conjuncts(int bi, std::vector<int>& out) const;
    void plan_index(SumT& s);
    bool plan_index_on(SumT& s, int b, const std::vector<int>& parts);
    void plan_term(SumT& s);
    bool add_terms(const SumT& s, Acc& total);
    int compile(nb::handle node);
    int add_b(BNode n);
    bool compile_operand(nb::handle node, Operand& out);
    int compile_comparison(nb::handle node);
    int compile_bool(nb::handle node);

    // A number read without an accumulator: a literal, a loop value, a
    // parameter, a field.
    VANTEL_HOT bool scalar_leaf(int ni) const {
        LNode::Kind k = lnodes[static_cast<size_t>(ni)].kind;
        return k == LNode::NUM || k == LNode::SLOTNUM || k == LNode::PARAM || k == LNode::FIELD;
    }

    // ---- evaluation (template_eval.cpp)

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
    std::vector<vantel::rat::Rat> row_q;  // the exact coefficients of the row being built

    Acc& tmp(size_t depth) {
        while (pool.size() <= depth) {
            pool.push_back(std::make_unique<Acc>());
            pool.back()->dense_src = &dense;
        }
        return *pool[depth];
    }

    nb::object make_env();
    PyObject* field_item(const FieldRef& f) const;
    static IVal index_value(PyObject* o);
    static double number_value(PyObject* o);
    static VANTEL_HOT IVal slot_value(const Elem& el);
    VANTEL_HOT IVal index_at(const std::vector<int>& slots, const std::vector<int>& dims, size_t p);
    IVal ieval(int e);
    static nb::object key_of(const IVal& v);
    static PyObject* dict_lookup(PyObject* d, PyObject* key);
    static void index_by_address(const BlockDim& d);
    int64_t column(const VarRef& vr);
    double param(const ParamRead& pr);
    const Domain& level_domain(std::vector<Level>& levels, size_t k, Domain& local);
    const Domain& sum_domain(std::vector<Level>& levels, size_t k, Domain& local);
    double scalar(int ni);
    // filter_met: the sum's filter is known to hold for the elements bound so far
    void sum_levels(SumT& s, size_t k, Acc& total, size_t depth, bool filter_met = false);
    static bool text_key(PyObject* str, KeyIndex::Text& out);
    void build_index(KeyIndex& ix, Level& lv, const Domain& dom, size_t depth);
    KeyIndex::Span index_lookup(const KeyIndex& ix, const Side& o);
    void eval(int ni, Acc& out, size_t depth);
    Side side(const Operand& o, size_t depth);
    bool beval(int bi, size_t depth);

    VANTEL_HOT int64_t var_column(int ni) { return column(vars[static_cast<size_t>(lnodes[static_cast<size_t>(ni)].ref)]); }
};

// What a forall's body becomes: rows (the constraint build) or bounds (the
// tightening pass, which leaves nested loops to its general reading).
enum class Purpose { Rows, Bounds };

// A comparison compiled into P.conses (its index); -1 when the general path must take it.
int compile_cons(Program& P, nb::handle c);

// A top-level forall compiled for `purpose`; null when no part of it can be
// templated (nothing is done then: the caller takes the general path).
std::unique_ptr<ForallT> compile_top(Program& P, nb::handle constr, Purpose purpose);

// One instance of a logical constraint (template_logic.cpp): through its
// plan where the instance's values allow, else through the lowering's walk
// reading the values through templates (and the evaluator where they cannot).
void lower_logic(Program& P, LogicT& t);

}  // namespace vantel::tarnwick::tmpl::detail
