// The logical constraints written down as the check reads them (see
// check_record.hpp), and their decision at a point.
#include "tarnwick/solve/check_record.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/reading.hpp"
#include "tarnwick/exact.hpp"
#include "tarnwick/logic/logic_lowering.hpp"

namespace vantel::tarnwick {

namespace {

using logic::Form;
using Kind = CheckRecord::Kind;

// Every constraint a statement holds is logical: each of its instances is
// lowered (and so written down), none is a plain row.
bool all_logical(nb::handle c) {
    NestingGuard depth("A constraint");  // foralls nested thousands deep, on any thread's stack
    ast::Kind k = ast::kind(c);
    if (k == ast::Kind::ImplicationConstraint) return true;
    if (k == ast::Kind::Constraint) return logic::is_logical_constraint(c);
    if (k != ast::Kind::ForallConstraint) return false;
    if (dict_has(c, kstr("constraint"))) return all_logical(dict_get(c, "constraint"));
    nb::object cs = dict_get(c, "constraints");
    if (!PyList_Check(cs.ptr())) return false;
    for (nb::handle ic : cs)
        if (!all_logical(ic)) return false;
    return true;
}

// Set while the record is written without the interpreter (CheckRecord::materialize_free): a limit passed
// is raised once the interpreter is back.
thread_local bool writing_free = false;
struct LimitPassed {
    const char* message;
};

void limit_passed(const char* message) {
    if (writing_free) throw LimitPassed{message};
    raise_semantic(message);
}

uint32_t term_index(const CheckRecord& r) {
    if (r.cols.size() >= UINT32_MAX) limit_passed("The model's logical constraints have too many terms to check");
    return static_cast<uint32_t>(r.cols.size());
}

int32_t add_node(CheckRecord& r, CheckRecord::Node n) {
    if (r.nodes.size() >= static_cast<size_t>(INT32_MAX))
        limit_passed("The model's logical constraints have too many parts to check");
    r.nodes.push_back(n);
    return static_cast<int32_t>(r.nodes.size() - 1);
}

// Whether q is the number d reads as (its shortest decimal).
bool read_as(const vantel::rat::Rat& q, double d) {
    if (!q.ok()) return true;  // no exact number: its double stands
    const vantel::rat::Rat r = vantel::rat::of_double(d);
    return r.ok() && vantel::rat::cmp(q, r) == 0;
}

// Notes node k's constant exactly where its double does not read as it.
int32_t with_exact(CheckRecord& r, int32_t k, const vantel::rat::Rat& q, double d) {
    if (!read_as(q, d)) r.exact_constants.emplace_back(k, q);
    return k;
}

// Appends a term, noting its exact coefficient where its double does not read as it.
void push_term(CheckRecord& r, int64_t col, double a, const vantel::rat::Rat& q) {
    if (!read_as(q, a)) r.exact_coefs.emplace_back(static_cast<uint32_t>(r.cols.size()), q);
    r.cols.push_back(col >= CheckRecord::kVirtualBase ? ~(col - CheckRecord::kVirtualBase) : col);
    r.coefs.push_back(a);
}

int32_t form_node(CheckRecord& r, Kind kind, ast::Op op, const Form& f) {
    CheckRecord::Node n;
    n.kind = kind;
    n.op = op;
    n.c = f.c;
    n.t0 = term_index(r);
    for (size_t i = 0; i < f.terms.size(); ++i) push_term(r, f.terms[i].first, f.terms[i].second, f.term_q(i));
    n.t1 = term_index(r);
    return with_exact(r, add_node(r, n), f.exact_c(), f.c);
}

int32_t op_node(CheckRecord& r, Kind kind, int32_t a, int32_t b = -1) {
    CheckRecord::Node n;
    n.kind = kind;
    n.a = a;
    n.b = b;
    return add_node(r, n);
}

int32_t const_node(CheckRecord& r, bool v) {
    CheckRecord::Node n;
    n.kind = Kind::Const;
    n.value = v;
    return add_node(r, n);
}

Pair pair_of(int32_t node) {
    Pair p;
    p.coefs.add(CheckRecord::kVirtualBase + node, 1.0, vantel::rat::Rat::whole(1));
    p.val = Value::rational(0.0, vantel::rat::Rat::whole(0));
    return p;
}

// The node deciding "f != 0": f itself when it is one node's truth.
int32_t truth_node(CheckRecord& r, const Form& f) {
    if (f.c == 0.0 && f.terms.size() == 1 && f.terms[0].second == 1.0 && f.terms[0].first >= CheckRecord::kVirtualBase)
        return static_cast<int32_t>(f.terms[0].first - CheckRecord::kVirtualBase);
    return form_node(r, Kind::Truth, ast::Op::Ne, f);
}

// The evaluator's values under the record: truths become nodes, the build's
// own lowering and its caches stay untouched.
class RecordScope {
public:
    RecordScope(Generator& g, CheckRecord& r)
        : g_(g), saved_(std::move(g.lowering)), truths_(std::move(g.truth_cache)),
          subtrees_(std::move(g.subtree_cache)) {
        if (!r.recorder) {
            r.recorder = std::make_shared<logic::Lowering>(g);
            r.recorder->record_into(&r);
        }
        g.lowering = r.recorder;
        ++g.lowering_on;
    }
    ~RecordScope() {
        --g_.lowering_on;
        g_.lowering = std::move(saved_);
        g_.truth_cache = std::move(truths_);
        g_.subtree_cache = std::move(subtrees_);
    }
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;

private:
    Generator& g_;
    std::shared_ptr<logic::Lowering> saved_;
    nb::object truths_, subtrees_;
};

struct Unreadable {};

// A node of the terms of acc (exact coefficients in accq) from mark.
int32_t terms_node(CheckRecord& r, const logic::Terms& acc, const std::vector<vantel::rat::Rat>& accq, Kind kind,
                   ast::Op op, size_t mark, const Value& c) {
    CheckRecord::Node n;
    n.kind = kind;
    n.op = op;
    n.c = c.num;
    n.t0 = term_index(r);
    for (size_t i = mark; i < acc.size(); ++i)
        push_term(r, acc[i].first, acc[i].second, i < accq.size() ? accq[i] : vantel::rat::of_double(acc[i].second));
    n.t1 = term_index(r);
    return with_exact(r, add_node(r, n), c.exact(), c.num);
}

// Sorts terms [from, end) by column, sums equal columns (the exact coefficients in q alike) and drops exact zeros.
void normalize_exact(logic::Terms& t, std::vector<vantel::rat::Rat>& q, size_t from) {
    bool ordered = true;
    for (size_t i = from; ordered && i < t.size(); ++i)
        ordered = q[i].p != 0 && (i == from || t[i - 1].first < t[i].first);
    if (ordered) return;
    std::vector<size_t> order;
    for (size_t i = from; i < t.size(); ++i) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return t[a].first < t[b].first; });
    std::vector<std::pair<int64_t, double>> tt;
    std::vector<vantel::rat::Rat> qq;
    for (size_t k = 0; k < order.size();) {
        auto acc = t[order[k]];
        vantel::rat::Rat qa = q[order[k]];
        ++k;
        while (k < order.size() && t[order[k]].first == acc.first) {
            acc.second += t[order[k]].second;
            qa = vantel::rat::add(qa, q[order[k]]);
            ++k;
        }
        if (qa.ok() ? qa.p == 0 : std::fabs(acc.second) <= vantel::SparseRows::kDropTol) continue;
        tt.push_back(acc);
        qq.push_back(qa);
    }
    t.resize(from);
    q.resize(from);
    for (size_t i = 0; i < tt.size(); ++i) {
        t.push_back(tt[i]);
        q.push_back(qq[i]);
    }
}

// c += sign * v, exactly beside the doubles.
void add_constant(Value& c, const Value& v, double sign) {
    c = exact::add(c, exact::mul(v, Value::rational(sign, vantel::rat::of_double(sign))), false);
}

// One instance walked as the check reads it.
struct Writer {
    Generator& g;
    CheckRecord& r;
    logic::Reader& rd;

    // Terms of the forms being written, a stack: a nested truth writes
    // above its parent's terms and takes them off again.
    logic::Terms& acc;
    logic::Terms& tmp;
    std::vector<vantel::rat::Rat>& accq;

    // While a recipe is noted: the first node of the instance, the values'
    // indices, and the sources of the terms being written (a stack as acc).
    RecordRecipe* recipe = nullptr;
    size_t base = 0;
    const std::function<int32_t(PyObject*)>* value_index = nullptr;
    std::vector<RecordRecipe::Src> pending;

    int32_t noted(int32_t k, size_t smark) {
        if (!recipe) return k;
        const CheckRecord::Node& n = r.nodes[static_cast<size_t>(k)];
        RecordRecipe::Step st;
        st.kind = n.kind;
        st.op = n.op;
        st.value = n.value;
        st.a = n.a >= 0 ? n.a - static_cast<int32_t>(base) : -1;
        st.b = n.b >= 0 ? n.b - static_cast<int32_t>(base) : -1;
        st.s0 = static_cast<uint32_t>(recipe->srcs.size());
        recipe->srcs.insert(recipe->srcs.end(), pending.begin() + static_cast<std::ptrdiff_t>(smark), pending.end());
        st.s1 = static_cast<uint32_t>(recipe->srcs.size());
        pending.resize(smark);
        // every step one new node, its operands written by this instance
        if (static_cast<size_t>(k) != base + recipe->steps.size() || (n.a >= 0 && st.a < 0) || (n.b >= 0 && st.b < 0))
            recipe->usable = false;
        recipe->steps.push_back(st);
        return k;
    }
    int32_t write_op(Kind kind, int32_t a, int32_t b = -1) { return noted(op_node(r, kind, a, b), pending.size()); }
    int32_t write_const(bool v) { return noted(const_node(r, v), pending.size()); }

    // Adds sign * (the value of node) to the terms from acc's end, its
    // constant to c: model columns, and nodes for the truths in it. Each
    // side is normalized as the general reading's forms are.
    void add(nb::handle node, double sign, Value& c) {
        const logic::Shape& sh = rd.shape(node);
        if (logic::is_truth_shape(sh)) {
            int32_t k = truth(node);
            acc.emplace_back(CheckRecord::kVirtualBase + k, sign);
            accq.push_back(vantel::rat::of_double(sign));
            if (recipe) pending.push_back({-1, k - static_cast<int32_t>(base), sign});
            return;
        }
        size_t mark = acc.size();
        double fc = 0.0;
        Value fv = Value::number(0.0);
        if (rd.form(node, tmp, fc)) {
            if (recipe) {
                int32_t v = (*value_index)(node.ptr());
                if (v < 0) recipe->usable = false;
                pending.push_back({v, -1, sign});
            }
            fv = Value::number(fc);
            for (auto [col, a] : tmp) {
                if (!std::isfinite(a))
                    raise_semantic("A logical constraint has a coefficient that is not a finite number (" +
                                   float_repr(a) + ")");
                acc.emplace_back(col, a);
                accq.push_back(vantel::rat::of_double(a));
            }
        } else {
            if (recipe) recipe->usable = false;  // a value only the evaluator reads
            nb::object env = rd.env();
            RecordScope scope(g, r);
            Generator::ZeroScope zero(g);
            Pair p = g.eval(sh.bare, env);
            Form f = r.recorder->from_pair(p);
            for (size_t i = 0; i < f.terms.size(); ++i) {
                acc.push_back(f.terms[i]);
                accq.push_back(f.term_q(i));
            }
            fv = Value::rational(f.c, f.exact_c());
        }
        normalize_from(mark);
        const vantel::rat::Rat s = vantel::rat::of_double(sign);
        for (size_t i = mark; i < acc.size(); ++i) {
            acc[i].second *= sign;
            accq[i] = vantel::rat::mul(accq[i], s);
        }
        add_constant(c, fv, sign);
    }

    void normalize_from(size_t mark) { normalize_exact(acc, accq, mark); }

    // A node of "l - r op 0" (l, r: nodes of the tree).
    int32_t difference(Kind kind, ast::Op op, nb::handle l, nb::handle rt) {
        size_t mark = acc.size(), smark = pending.size();
        Value c = Value::rational(0.0, vantel::rat::Rat::whole(0));
        add(l, 1.0, c);
        const double left = c.num;
        add(rt, -1.0, c);
        normalize_from(mark);
        if (acc.size() == mark && std::isnan(c.num) && std::isinf(left)) {
            // data alone, both sides the same infinity (cap == infinity): decided as the build decides it
            Value right = Value::rational(0.0, vantel::rat::Rat::whole(0));
            add(rt, 1.0, right);
            acc.resize(mark);
            accq.resize(mark);
            if (!std::isnan(right.num)) {
                if (recipe) recipe->usable = false;  // another instance's sides may be numbers
                pending.resize(smark);
                return write_const(ast::holds(left, op, right.num));
            }
        }
        int32_t k = noted(terms_node(r, acc, accq, kind, op, mark, c), smark);
        acc.resize(mark);
        accq.resize(mark);
        return k;
    }

    int32_t truth(nb::handle node) {
        NestingGuard depth("A logical constraint");
        const logic::Shape& sh = rd.shape(node);
        ast::Kind k = sh.kind;
        auto part = [](const nb::object& p) { return p.is_valid() && PyDict_Check(p.ptr()); };
        bool unary = k == ast::Kind::Not, binary = !unary && k != ast::Kind::BooleanLiteral &&
                                                    (ast::is_truth_shape(k) || logic::is_comparison_node(sh));
        // A part the build never read (a branch its constant made moot) may
        // be malformed: the general reading decides such an instance.
        if ((unary && !part(sh.a)) || (binary && (!part(sh.a) || !part(sh.b))) ||
            (logic::is_comparison_node(sh) && !ast::is_comparison(sh.op)))
            throw Unreadable{};
        if (k == ast::Kind::BooleanLiteral) return write_const(sh.value);
        if (k == ast::Kind::Not) return write_op(Kind::Not, truth(sh.a));
        if (k == ast::Kind::And || k == ast::Kind::Or) {
            int32_t a = truth(sh.a);
            return write_op(k == ast::Kind::And ? Kind::And : Kind::Or, a, truth(sh.b));
        }
        if (k == ast::Kind::Implies || k == ast::Kind::ImplicationConstraint) {
            int32_t a = write_op(Kind::Not, truth(sh.a));
            return write_op(Kind::Or, a, truth(sh.b));
        }
        // A comparison, or a value read as "!= 0".
        if (logic::is_comparison_node(sh)) return difference(Kind::Compare, sh.op, sh.a, sh.b);
        size_t mark = acc.size(), smark = pending.size();
        Value cv = Value::rational(0.0, vantel::rat::Rat::whole(0));
        add(sh.bare, 1.0, cv);
        const double c = cv.num;  // cv itself goes to the node, exactly
        // "v != 0", or v itself when it is one node's truth
        int32_t node_id;
        if (acc.size() == mark + 1 && c == 0.0 && acc[mark].second == 1.0 &&
            acc[mark].first >= CheckRecord::kVirtualBase) {
            node_id = static_cast<int32_t>(acc[mark].first - CheckRecord::kVirtualBase);
            if (recipe) recipe->usable = false;  // no node of its own
            pending.resize(smark);
        } else {
            node_id = noted(terms_node(r, acc, accq, Kind::Truth, ast::Op::Ne, mark, cv), smark);
        }
        acc.resize(mark);
        accq.resize(mark);
        return node_id;
    }
};

bool valid_op(ast::Op op) { return ast::is_comparison(op); }

}  // namespace

void record_statement_begin(Generator& g, nb::handle statement) {
    if (!g.check_record) g.check_record = std::make_shared<CheckRecord>();
    CheckRecord& r = *g.check_record;
    CheckRecord::Statement s;
    s.n0 = s.n1 = r.nodes.size();
    s.complete = all_logical(statement);
    r.statements.push_back(s);
    if (!r.log.empty()) r.log.push_back({CheckRecord::Event::Kind::Begin, r.statements.size() - 1});
    r.current = s.complete ? static_cast<int64_t>(r.statements.size() - 1) : -1;
}

void record_statement_end(Generator& g) {
    if (!g.check_record) return;
    CheckRecord& r = *g.check_record;
    if (!r.statements.empty()) {
        if (!r.log.empty()) r.log.push_back({CheckRecord::Event::Kind::End, r.statements.size() - 1});
        else r.statements.back().n1 = r.nodes.size();
    }
    r.current = -1;
}

// The parser gives !(a op b) as "!(a op b) == true". It is read as the
// stated row a op' b, as the lowering writes it, not as the truth of a op b,
// which reads a strict side and '!=' by their truth form
// (0.9999999999*y + 3*x != 27021591321772012 is no whole form, and its
// doubles near 2**54 are 4 apart).
nb::object stated_comparison(nb::handle c, bool& negated) {
    nb::object right = dict_get(c, "right");
    const ast::Op op = ast::op(c);
    if ((op != ast::Op::Eq && op != ast::Op::Ne) || !kind_is(right, "boolean_literal")) return nb::object();
    negated = (op == ast::Op::Ne) == truthy(dict_get(right, "value"));
    nb::object e = dict_get(c, "left");
    for (;;) {
        if (kind_is(e, "parenthesized_expression")) e = dict_get(e, "expression");
        else if (kind_is(e, "not")) e = dict_get(e, "value"), negated = !negated;
        else break;
    }
    if (!kind_is(e, "binop") || !ast::is_comparison(ast::op(e))) return nb::object();
    return e;
}

namespace {

// The origin of the instances of constr, as the record's index of it.
int32_t origin_of(CheckRecord& r, nb::handle constr) {
    if (r.origins.empty() || !r.origins.back().is(constr)) r.origins.push_back(nb::borrow(constr));
    return static_cast<int32_t>(r.origins.size() - 1);
}

// Writes the instance down; false when it could not be (the statement is then read from the model).
bool write_instance(Writer& w, nb::handle constr) {
    CheckRecord& r = w.r;
    CheckRecord::Statement& s = r.statements[static_cast<size_t>(r.current)];
    int32_t origin = origin_of(r, constr);
    int32_t top;
    try {
        // The reader's shape of the statement: its kind and parts, read once.
        const logic::Shape& sh = w.rd.shape(constr);
        if (sh.kind == ast::Kind::ImplicationConstraint) {
            int32_t a = w.truth(sh.a);
            top = w.write_op(Kind::Implied, a, w.truth(sh.b));
        } else if (bool neg = false; nb::object cmp = stated_comparison(constr, neg)) {
            const logic::Shape& cs = w.rd.shape(cmp);
            top = w.difference(Kind::Stated, neg ? ast::negated(cs.op) : cs.op, cs.a, cs.b);
        } else {
            ast::Op op = sh.op;
            if (!valid_op(op)) throw Unreadable{};
            top = w.difference(Kind::Stated, op, sh.a, sh.b);
        }
    } catch (Unreadable&) {
        s.complete = false;
        return false;
    } catch (nb::python_error& e) {
        // What the lowering left unread (the consequent of a false antecedent)
        // may not read at all: the general reading decides the statement.
        if (!e.matches(PyExc_Exception)) throw;
        s.complete = false;
        return false;
    }
    r.nodes[static_cast<size_t>(top)].origin = origin;
    return true;
}

}  // namespace

void record_instance(Generator& g, nb::handle constr, logic::Reader& rd) {
    if (!g.check_record || g.check_record->current < 0) return;
    CheckRecord& r = *g.check_record;
    r.materialize();
    r.acc.clear();
    r.accq.clear();
    Writer w{g, r, rd, r.acc, r.tmp, r.accq, nullptr, 0, nullptr, {}};
    write_instance(w, constr);
}

bool record_recipe(Generator& g, nb::handle constr, logic::Reader& rd, RecordRecipe& recipe,
                   const std::function<int32_t(PyObject*)>& value_index) {
    recipe = RecordRecipe();
    // Written into a record of its own: the build's record is left as it is
    // (and what it holds back stays held back).
    CheckRecord scratch;
    scratch.statements.push_back(CheckRecord::Statement{0, 0, true});
    scratch.current = 0;
    Writer w{g, scratch, rd, scratch.acc, scratch.tmp, scratch.accq, nullptr, 0, nullptr, {}};
    w.recipe = &recipe;
    w.value_index = &value_index;
    if (!write_instance(w, constr)) recipe.usable = false;
    return recipe.usable;
}

namespace {

// One instance's nodes from its recipe and values, written now.
void write_replay(CheckRecord& r, const RecordRecipe& recipe, int32_t origin, const logic::Form* values) {
    const int32_t base = static_cast<int32_t>(r.nodes.size());
    logic::Terms& acc = r.acc;
    std::vector<vantel::rat::Rat>& accq = r.accq;
    for (const RecordRecipe::Step& st : recipe.steps) {
        if (st.kind == Kind::Compare || st.kind == Kind::Stated || st.kind == Kind::Truth) {
            // as Writer::add for each source, then the node's own normalization
            acc.clear();
            accq.clear();
            Value c = Value::rational(0.0, vantel::rat::Rat::whole(0));
            for (uint32_t k = st.s0; k < st.s1; ++k) {
                const RecordRecipe::Src& src = recipe.srcs[k];
                const vantel::rat::Rat s = vantel::rat::of_double(src.sign);
                if (src.value < 0) {
                    acc.emplace_back(CheckRecord::kVirtualBase + base + src.step, src.sign);
                    accq.push_back(s);
                    continue;
                }
                size_t mark = acc.size();
                const logic::Form& v = values[src.value];
                for (size_t i = 0; i < v.terms.size(); ++i) {
                    acc.push_back(v.terms[i]);
                    accq.push_back(v.term_q(i));
                }
                normalize_exact(acc, accq, mark);
                for (size_t i = mark; i < acc.size(); ++i) {
                    acc[i].second *= src.sign;
                    accq[i] = vantel::rat::mul(accq[i], s);
                }
                add_constant(c, Value::rational(v.c, v.exact_c()), src.sign);
            }
            normalize_exact(acc, accq, 0);
            terms_node(r, acc, accq, st.kind, st.op, 0, c);
        } else if (st.kind == Kind::Const) {
            const_node(r, st.value);
        } else {
            op_node(r, st.kind, st.a >= 0 ? base + st.a : -1, st.b >= 0 ? base + st.b : -1);
        }
    }
    r.nodes.back().origin = origin;
}

}  // namespace

void record_replay(Generator& g, nb::handle constr, const std::shared_ptr<const RecordRecipe>& recipe,
                   const std::vector<CheckRecord::Batch::Held>& held, const logic::Form* values) {
    if (!g.check_record || g.check_record->current < 0) return;
    CheckRecord& r = *g.check_record;
    int32_t origin = origin_of(r, constr);
    using Held = CheckRecord::Batch::Held;
    if (r.log.empty() || r.log.back().kind != CheckRecord::Event::Kind::Batch ||
        r.batches[r.log.back().index].recipe != recipe || r.batches[r.log.back().index].origin != origin) {
        CheckRecord::Batch b;
        b.recipe = recipe;
        b.origin = origin;
        b.held = held;
        for (size_t k = 0; k < held.size(); ++k) b.fixed.push_back(held[k] == Held::Fixed ? values[k] : logic::Form());
        r.batches.push_back(std::move(b));
        r.log.push_back({CheckRecord::Event::Kind::Batch, r.batches.size() - 1});
    }
    CheckRecord::Batch& b = r.batches[r.log.back().index];
    for (size_t k = 0; k < held.size(); ++k) {
        const logic::Form& v = values[k];
        switch (held[k]) {
            case Held::Fixed: break;
            case Held::Column: b.cols.push_back(v.terms[0].first); break;
            case Held::Constant: b.nums.push_back(v.c); break;
            case Held::Form:
                b.nterms.push_back(static_cast<uint32_t>(v.terms.size()));
                for (const auto& [col, a] : v.terms) {
                    b.cols.push_back(col);
                    b.nums.push_back(a);
                }
                b.nums.push_back(v.c);
                break;
        }
    }
    ++b.count;
}

std::string CheckRecord::materialize_free() {
    writing_free = true;
    try {
        materialize();
    } catch (const LimitPassed& e) {
        writing_free = false;
        return e.message;
    } catch (...) {
        writing_free = false;
        throw;
    }
    writing_free = false;
    return {};
}

void CheckRecord::materialize() {
    // `prepare` writes the record without the interpreter, while a solver runs: a check in another
    // thread waits for it here.
    static std::mutex writing;
    std::lock_guard<std::mutex> hold(writing);
    // a write that failed half-way is no record to read: every later reader meets its error
    if (!failed.empty()) limit_passed(failed.c_str());
    if (log.empty()) return;
    failed = "The check's record of the model's logical constraints could not be written";
    try {
        write_log();
    } catch (const LimitPassed& e) {
        failed = e.message;
        throw;
    }
    failed.clear();
}

void CheckRecord::write_log() {
    std::vector<Event> events = std::move(log);
    log.clear();
    size_t more = 0;
    for (const Batch& b : batches) more += b.count * b.recipe->steps.size();
    if (nodes.size() + more > nodes.capacity()) nodes.reserve(nodes.size() + more);
    std::vector<logic::Form> values;
    using Held = Batch::Held;
    for (const Event& e : events) {
        if (e.kind == Event::Kind::Begin) {
            statements[e.index].n0 = statements[e.index].n1 = nodes.size();
            continue;
        }
        if (e.kind == Event::Kind::End) {
            statements[e.index].n1 = nodes.size();
            continue;
        }
        const Batch& b = batches[e.index];
        values = b.fixed;
        size_t ic = 0, in = 0, it = 0;
        for (size_t i = 0; i < b.count; ++i) {
            for (size_t k = 0; k < b.held.size(); ++k) {
                logic::Form& v = values[k];
                switch (b.held[k]) {
                    case Held::Fixed: break;
                    case Held::Column:
                        v.terms.clear();
                        v.q.clear();
                        v.terms.emplace_back(b.cols[ic++], 1.0);
                        break;
                    case Held::Constant: v.set_c(b.nums[in++]); break;
                    case Held::Form: {
                        v.terms.clear();
                        v.q.clear();
                        for (uint32_t t = 0; t < b.nterms[it]; ++t) v.terms.emplace_back(b.cols[ic++], b.nums[in++]);
                        ++it;
                        v.set_c(b.nums[in++]);
                        break;
                    }
                }
            }
            size_t t0 = cols.size();
            write_replay(*this, *b.recipe, b.origin, values.data());
            // room for the batch's other instances' terms, as many as this one's
            if (i == 0 && b.count > 1) reserve(0, (b.count - 1) * (cols.size() - t0));
        }
    }
    batches.clear();
    batches.shrink_to_fit();
}

// ---------------------------------------------------------------- the evaluator's truths

namespace logic {

Pair recorded_compare(Lowering& lw, const Pair& l, const Pair& r, ast::Op op) {
    Form d = combine(lw.from_pair(l), 1.0, lw.from_pair(r), -1.0);
    if (!valid_op(op)) Lowering::comparison_op(op);  // raises the build's error
    return pair_of(form_node(*lw.record(), Kind::Compare, op, d));
}

Pair recorded_negate(Lowering& lw, const Pair& p) {
    CheckRecord& r = *lw.record();
    return pair_of(op_node(r, Kind::Not, truth_node(r, lw.from_pair(p))));
}

Pair recorded_connect(Lowering& lw, const Pair& l, const Pair& r, bool is_and) {
    CheckRecord& rec = *lw.record();
    int32_t a = truth_node(rec, lw.from_pair(l));
    int32_t b = truth_node(rec, lw.from_pair(r));
    return pair_of(op_node(rec, is_and ? Kind::And : Kind::Or, a, b));
}

}  // namespace logic

// ---------------------------------------------------------------- the decision at a point

RecordVerdict check_recorded(const CheckRecord& rec, const CheckRecord::Statement& s, const double* x, size_t n,
                             const std::vector<uint8_t>& integral, const std::vector<uint8_t>& fixed,
                             RecordFailure& failure) {
    for (size_t k = s.n0; k < s.n1; ++k)
        for (size_t t = rec.nodes[k].t0; t < rec.nodes[k].t1; ++t)
            if (rec.cols[t] >= 0 && static_cast<size_t>(rec.cols[t]) >= n) return RecordVerdict::Unreadable;
    std::vector<uint8_t> truth(s.n1 - s.n0);
    auto at = [&](int32_t k) { return truth[static_cast<size_t>(k) - s.n0] != 0; };
    // A node's form as the general reading forms it at x: the truths it names
    // are whole columns with their values, the model's columns theirs.
    vantel::reading::Terms terms;
    std::vector<double> values;
    auto form = [&](size_t k) {
        const CheckRecord::Node& nd = rec.nodes[k];
        terms.clear();
        values.clear();
        terms.cd = nd.c;
        auto ex = std::lower_bound(rec.exact_constants.begin(), rec.exact_constants.end(), static_cast<int32_t>(k),
                                   [](const auto& e, int32_t key) { return e.first < key; });
        terms.cq = ex != rec.exact_constants.end() && ex->first == static_cast<int32_t>(k) ? ex->second
                                                                                         : vantel::rat::of_double(nd.c);
        auto eq = std::lower_bound(rec.exact_coefs.begin(), rec.exact_coefs.end(), nd.t0,
                                   [](const auto& e, uint32_t key) { return e.first < key; });
        for (uint32_t t = nd.t0; t < nd.t1; ++t) {
            while (eq != rec.exact_coefs.end() && eq->first < t) ++eq;
            const vantel::rat::Rat q = eq != rec.exact_coefs.end() && eq->first == t
                                           ? eq->second
                                           : vantel::rat::of_double(rec.coefs[t]);
            const int64_t col = rec.cols[t];
            if (col < 0) {
                terms.push(q, rec.coefs[t], true);
                values.push_back(at(static_cast<int32_t>(~col)) ? 1.0 : 0.0);
            } else {
                const size_t c = static_cast<size_t>(col);
                terms.push(q, rec.coefs[t], integral[c] != 0, c < fixed.size() && fixed[c] != 0);
                values.push_back(x[col]);
            }
        }
    };
    for (size_t k = s.n0; k < s.n1; ++k) {
        const CheckRecord::Node& nd = rec.nodes[k];
        bool v = false;
        switch (nd.kind) {
            case Kind::Const: v = nd.value; break;
            case Kind::Not: v = !at(nd.a); break;
            case Kind::And: v = at(nd.a) && at(nd.b); break;
            case Kind::Or: v = at(nd.a) || at(nd.b); break;
            case Kind::Compare: {
                form(k);
                if (std::isnan(nd.c)) raise_semantic("A comparison has a side that is not a number (NaN)");
                v = vantel::reading::truth_at(terms, values.data(), logic::Lowering::comparison_op(nd.op));
                break;
            }
            case Kind::Truth: {
                form(k);
                if (terms.size() == 0) {
                    if (std::isnan(nd.c)) raise_semantic("A truth value is not a number (NaN)");
                    v = nd.c != 0.0;
                } else {
                    v = vantel::reading::truth_at(terms, values.data(), ast::Op::Ne);
                }
                break;
            }
            case Kind::Stated: {
                ast::Op o = logic::Lowering::comparison_op(nd.op);
                form(k);
                if (std::isnan(nd.c)) raise_semantic("A comparison has a side that is not a number (NaN)");
                double amount = 0.0;
                v = vantel::reading::stated_at(terms, values.data(), o, &amount);
                if (!v) failure.amount = amount;
                break;
            }
            case Kind::Implied:
                v = !at(nd.a) || at(nd.b);
                if (!v) failure.amount = 0.0;
                break;
        }
        truth[k - s.n0] = v ? 1 : 0;
        if (!v && (nd.kind == Kind::Stated || nd.kind == Kind::Implied)) {
            failure.origin = rec.origins[static_cast<size_t>(nd.origin)];
            return RecordVerdict::Fails;
        }
    }
    return RecordVerdict::Holds;
}

}  // namespace vantel::tarnwick
static_assert(sizeof(vantel::tarnwick::CheckRecord::Node) <= 32, "a node per instance part: keep it small");
