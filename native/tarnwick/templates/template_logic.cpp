// Logical constraints in loops (see template_nodes.hpp, LogicPlan): each
// instance is lowered by the one lowering, reading its values through the
// loop's templates.
//
// Where the constraint's structure allows, it is read once into a plan: the
// disjuncts its and/or/not/implication structure gives, as the lowering's
// walk collects them, and the values they read. An instance then reads those
// values natively and hands them to the lowering's own steps (the literal a
// disjunct stands for, the disjunction, the comparison's rows, margins,
// whole-number scaling and big-M), so that it gives exactly the rows and the
// record the walk gives. An instance whose values are unusual (a value the
// templates cannot read, a number that is not finite, a disjunct the walk
// would lower another way) is lowered by the walk, before anything is done.
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "support/ast.hpp"
#include "support/setelems.hpp"
#include "support/nesting.hpp"
#include "support/stack.hpp"
#include "tarnwick/logic/logic_lowering.hpp"
#include "tarnwick/logic/truths.hpp"
#include "tarnwick/solve/check_record.hpp"
#include "tarnwick/templates/template_nodes.hpp"

namespace vantel::tarnwick::tmpl::detail {

namespace {

using logic::Form;
using logic::Lowering;
using Part = LogicPlan::Part;

// A node's templates, compiled on first use in the constraint's scope: a
// truth-shaped node as a ground truth (0 or 1, as the evaluator gives it),
// anything else as a linear form.
LogicT::Node& compiled(Program& P, LogicT& t, nb::handle node) {
    LogicT::Node& n = t.entry(node);
    if (n.compiled) return n;
    n.compiled = true;
    auto saved = std::move(P.scope);
    P.scope = t.scope;
    try {
        nb::object bare = nb::borrow(node);
        vantel::ChainGuard chain("An expression");
        while (ast::kind(bare) == ast::Kind::Paren) {
            chain.step(bare);
            bare = dict_get(bare, "expression");
        }
        ast::Kind k = ast::kind(bare);
        bool truth = k == ast::Kind::And || k == ast::Kind::Or || k == ast::Kind::Not ||
                     k == ast::Kind::BooleanLiteral || (k == ast::Kind::Binop && ast::is_comparison(ast::op(bare)));
        // A comparison statement inside a logical one is a truth value while
        // the lowering runs, as the evaluator reads it then.
        if (k == ast::Kind::Constraint && ast::is_comparison(ast::op(bare))) n.bnode = P.compile_comparison(bare);
        else if (truth) n.bnode = P.compile_bool(node);
        else n.lnode = P.compile(node);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        n.lnode = n.bnode = -1;
    }
    P.scope = std::move(saved);
    P.cur.resize(P.slot_names.size(), nullptr);
    return n;
}

// The value of a compiled node at the bound instance, as the evaluator's
// terms (in its order) and constant; false when the templates cannot read it.
bool read_value(Program& P, const LogicT::Node& n, logic::Terms& terms, double& constant) {
    try {
        if (n.lnode >= 0) {
            // A column or a number, as eval gives them.
            const LNode& ln = P.lnodes[static_cast<size_t>(n.lnode)];
            if (ln.kind == LNode::VAR) {
                int64_t col = P.var_column(n.lnode);
                terms.clear();
                terms.emplace_back(col, 1.0);
                constant = 0.0;
                return true;
            }
            if (ln.kind == LNode::NUM) {
                terms.clear();
                constant = kept(ln.num);
                return true;
            }
            Acc& a = P.tmp(0);
            P.eval(n.lnode, a, 1);
            terms.assign(a.items.begin(), a.items.end());
            constant = a.c;
            return true;
        }
        if (n.bnode >= 0) {
            terms.clear();
            constant = P.beval(n.bnode, 1) ? 1.0 : 0.0;
            return true;
        }
    } catch (Fail&) {
    }
    return false;
}

// The lowering's reading of one instance: values through the constraint's
// templates, each read once per instance; a value they cannot give is the
// evaluator's, under the instance's environment.
class TemplateReader final : public logic::Reader {
public:
    TemplateReader(Program& P, LogicT& t) : P_(P), t_(t) { t_.values.clear(); }

    bool form(nb::handle node, logic::Terms& terms, double& constant) override {
        // the lowering may ask for a value twice: read once per instance
        for (const LogicT::Value& v : t_.values)
            if (v.node == node.ptr()) {
                terms = v.terms;
                constant = v.c;
                return true;
            }
        if (!read_value(P_, compiled(P_, t_, node), terms, constant)) return false;
        hold(node.ptr(), terms, constant);
        return true;
    }

    // A value read by the caller, given as the reader would give it.
    void hold(PyObject* node, const logic::Terms& terms, double constant) {
        t_.values.push_back(LogicT::Value{node, terms, constant});
    }

    nb::object env() override {
        if (!env_.is_valid()) env_ = P_.make_env();
        return env_;
    }

    bool mentions_dvar(nb::handle node) override {
        LogicT::Node& n = t_.entry(node);
        if (n.dvar < 0) n.dvar = tarnwick::mentions_dvar(P_.g_, node) ? 1 : 0;
        return n.dvar == 1;
    }

    const logic::Shape& shape(nb::handle node) override {
        LogicT::Node& n = t_.entry(node);
        if (!n.shaped) {
            n.shape = logic::read_shape(node);
            n.shaped = true;
        }
        return n.shape;
    }

private:
    Program& P_;
    LogicT& t_;
    nb::object env_;
};

// ---------------------------------------------------------------- the plan

// Reads a constraint's structure as the walk (logic_walk.cpp: enforce,
// collect, try_literal, reduce) reads it at every instance, for the forms
// whose reading does not depend on the instance; false for any other.
struct Planner {
    Program& P;
    LogicT& t;
    TemplateReader& rd;
    LogicPlan& pl;

    int leaf(nb::handle node) {
        const LogicT::Node& n = compiled(P, t, node);
        if (n.lnode < 0 && n.bnode < 0) return -1;
        for (size_t i = 0; i < pl.leaves.size(); ++i)
            if (pl.leaves[i].node == node.ptr()) return static_cast<int>(i);
        pl.leaves.push_back(LogicPlan::Leaf{node.ptr(), n.lnode, n.bnode});
        return static_cast<int>(pl.leaves.size()) - 1;
    }

    // The reduction of a comparison of a truth value with a constant written
    // as a number or a boolean: none (the comparison stands), or the reading
    // the walk gives it at every instance; false when it would depend on the instance.
    bool reduce(const logic::Shape& sh, std::optional<Lowering::Reduced>& out) {
        out.reset();
        if (!ast::is_comparison(sh.op)) return true;
        const logic::Shape& ls = rd.shape(sh.a);
        const logic::Shape& rs = rd.shape(sh.b);
        bool lv = rd.mentions_dvar(ls.bare), rv = rd.mentions_dvar(rs.bare);
        int side = Lowering::reducible_side(ls, rs, lv, rv);
        if (side == 0) return true;
        const logic::Shape& other = side == 1 ? rs : ls;
        if (other.kind != ast::Kind::Number && other.kind != ast::Kind::BooleanLiteral) return false;
        const LogicT::Node& n = compiled(P, t, other.bare);
        Form k;
        if (n.lnode >= 0 && P.lnodes[static_cast<size_t>(n.lnode)].kind == LNode::NUM) {
            if (!(std::fabs(P.lnodes[static_cast<size_t>(n.lnode)].num) < 9007199254740992.0)) return false;
            k.c = P.lnodes[static_cast<size_t>(n.lnode)].num;
        } else if (n.bnode >= 0 && P.bnodes[static_cast<size_t>(n.bnode)].kind == BNode::TRUTH &&
                   P.lnodes[static_cast<size_t>(P.bnodes[static_cast<size_t>(n.bnode)].lnode)].kind == LNode::NUM) {
            k.c = P.lnodes[static_cast<size_t>(P.bnodes[static_cast<size_t>(n.bnode)].lnode)].num != 0.0 ? 1.0 : 0.0;
        } else {
            return false;
        }
        if (std::isnan(k.c)) return false;
        out = Lowering::reduction(sh.op, side == 1, k, side == 1 ? ls.bare : rs.bare);
        return true;
    }

    // A comparison's sides: linear values (leaves), or a comparison of
    // linear values used as a value (the truth the lowering makes of it).
    bool sides(const logic::Shape& sh, Part& p) {
        return side(sh.a, p.a, p.ta) && side(sh.b, p.b, p.tb);
    }

    bool side(nb::handle node, int& value, int& truth) {
        const logic::Shape& s = rd.shape(node);
        if (!logic::is_truth_shape(s)) {
            value = leaf(node);
            return value >= 0 && pl.leaves[static_cast<size_t>(value)].lnode >= 0;
        }
        // a comparison inside an expression, of sides that are no truths
        if (s.kind != ast::Kind::Binop || !ast::is_comparison(s.op) || !rd.mentions_dvar(s.bare) ||
            logic::is_truth_shape(rd.shape(s.a)) || logic::is_truth_shape(rd.shape(s.b)))
            return false;
        LogicPlan::TruthSide ts;
        ts.op = s.op;
        ts.l = leaf(s.a);
        ts.r = leaf(s.b);
        if (ts.l < 0 || ts.r < 0 || pl.leaves[static_cast<size_t>(ts.l)].lnode < 0 ||
            pl.leaves[static_cast<size_t>(ts.r)].lnode < 0)
            return false;
        pl.leaves[static_cast<size_t>(ts.l)].raw = pl.leaves[static_cast<size_t>(ts.r)].raw = true;
        pl.truths.push_back(ts);
        truth = static_cast<int>(pl.truths.size()) - 1;
        return true;
    }

    bool enforce(nb::handle node, bool pos) {
        if (vantel::stack_low()) return false;
        vantel::TailBarrier barrier;
        const logic::Shape& sh = rd.shape(node);
        switch (sh.kind) {
            case ast::Kind::Not: return enforce(sh.a, !pos);
            case ast::Kind::And:
            case ast::Kind::Or:
                if ((sh.kind == ast::Kind::And) == pos) return false;  // a conjunction: constraints of their own
                return collect(sh.bare, pos);
            case ast::Kind::Implies:
            case ast::Kind::ImplicationConstraint: return pos && collect(sh.bare, pos);
            default: break;
        }
        if (!logic::is_comparison_node(sh) || !ast::is_comparison(sh.op)) return false;
        std::optional<Lowering::Reduced> red;
        if (!reduce(sh, red)) return false;
        if (red) return !red->is_const && enforce(red->node, red->pos == pos);
        pl.disjunction = false;
        Part p;
        p.kind = Part::Compare;
        p.pos = pos;
        p.op = sh.op;
        if (!sides(sh, p)) return false;
        pl.parts.push_back(p);
        return true;
    }

    bool collect(nb::handle node, bool pos) {
        if (vantel::stack_low()) return false;
        vantel::TailBarrier barrier;
        const logic::Shape& sh = rd.shape(node);
        ast::Kind k = sh.kind;
        if (k == ast::Kind::Not) return collect(sh.a, !pos);
        if ((k == ast::Kind::Or && pos) || (k == ast::Kind::And && !pos))
            return collect(sh.a, pos) && collect(sh.b, pos);
        if ((k == ast::Kind::Implies || k == ast::Kind::ImplicationConstraint) && pos)
            return collect(sh.a, false) && collect(sh.b, true);
        if (logic::is_comparison_node(sh)) {
            std::optional<Lowering::Reduced> red;
            if (!reduce(sh, red)) return false;
            if (red && red->is_const) {
                Part p;
                p.kind = Part::Const;
                p.value = red->value == pos;
                pl.parts.push_back(p);
                return true;
            }
            if (red) return collect(red->node, red->pos == pos);
        }
        return disjunct(sh.bare, pos);
    }

    // A disjunct as try_literal reads it.
    bool disjunct(nb::handle node, bool pos) {
        const logic::Shape& sh = rd.shape(node);
        Part p;
        p.pos = pos;
        if (sh.kind == ast::Kind::BooleanLiteral) {
            p.kind = Part::Const;
            p.value = sh.value == pos;
        } else if (!rd.mentions_dvar(sh.bare)) {
            p.kind = Part::Ground;
            p.a = leaf(sh.bare);
            if (p.a < 0) return false;
        } else if (sh.kind == ast::Kind::Name || sh.kind == ast::Kind::IndexedName) {
            p.kind = Part::Value;
            p.a = leaf(sh.bare);
            if (p.a < 0 || pl.leaves[static_cast<size_t>(p.a)].lnode < 0) return false;
        } else if (logic::is_comparison_node(sh) && ast::is_comparison(sh.op)) {
            p.kind = Part::Compare;
            p.op = sh.op;
            auto cheap = [&](const logic::Shape& s) {
                return s.kind == ast::Kind::Name || s.kind == ast::Kind::IndexedName || !rd.mentions_dvar(s.bare);
            };
            p.cheap = cheap(rd.shape(sh.a)) && cheap(rd.shape(sh.b));
            if (!sides(sh, p)) return false;
        } else {
            return false;  // a conjunction or a value as a disjunct: the walk's own
        }
        pl.parts.push_back(p);
        return true;
    }
};

bool make_plan(Program& P, LogicT& t, TemplateReader& rd) {
    Planner pr{P, t, rd, t.plan};
    bool ok;
    try {
        ok = pr.enforce(t.node, true);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        ok = false;
    }
    if (!ok || t.plan.parts.empty()) {
        t.plan = LogicPlan();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- an instance through the plan

// The instance through its plan; false (nothing done) when its values ask
// for the walk.
// The instance written down for the check: from the plan's recipe, noted
// from the first instance the plan lowers.
void record_planned(Program& P, LogicT& t, TemplateReader& rd) {
    LogicPlan& pl = t.plan;
    if (pl.recipe_state == LogicPlan::Recipe::Usable) {
        record_replay(P.g_, t.node, pl.recipe, pl.held, t.forms.data());
        return;
    }
    if (pl.recipe_state == LogicPlan::Recipe::Unusable) {
        record_instance(P.g_, t.node, rd);
        return;
    }
    // The values the recipe may name: the leaves, by node.
    std::function<int32_t(PyObject*)> index = [&](PyObject* node) -> int32_t {
        for (size_t i = 0; i < pl.leaves.size(); ++i)
            if (pl.leaves[i].node == node) return static_cast<int32_t>(i);
        return -1;
    };
    // Nothing recorded (a statement the check reads from the model): asked again next time.
    if (!P.g_.check_record || P.g_.check_record->current < 0) return;
    pl.recipe = std::make_shared<RecordRecipe>();
    pl.recipe_state = record_recipe(P.g_, t.node, rd, *pl.recipe, index) ? LogicPlan::Recipe::Usable
                                                                          : LogicPlan::Recipe::Unusable;
    if (pl.recipe_state == LogicPlan::Recipe::Unusable) {
        record_instance(P.g_, t.node, rd);
        return;
    }
    // A leaf's value as the record keeps it: a number node once, a variable's
    // element as its column, a number read per instance as itself.
    using Held = CheckRecord::Batch::Held;
    pl.held.clear();
    for (const LogicPlan::Leaf& lf : pl.leaves) {
        Held h = Held::Form;
        if (lf.bnode >= 0) {
            h = Held::Constant;
        } else {
            switch (P.lnodes[static_cast<size_t>(lf.lnode)].kind) {
                case LNode::NUM: h = Held::Fixed; break;
                case LNode::VAR: h = Held::Column; break;
                case LNode::SLOTNUM: case LNode::PARAM: case LNode::FIELD: h = Held::Constant; break;
                case LNode::CHAIN: case LNode::MUL: case LNode::DIV: case LNode::NEG: case LNode::SUM: break;
            }
        }
        pl.held.push_back(h);
    }
    record_replay(P.g_, t.node, pl.recipe, pl.held, t.forms.data());
}

bool run_plan(Program& P, LogicT& t, TemplateReader& rd) {
    const LogicPlan& pl = t.plan;
    const size_t nleaves = pl.leaves.size();
    t.forms.resize(nleaves);
    t.raw.resize(nleaves);
    std::vector<Form>& forms = t.forms;
    for (size_t i = 0; i < nleaves; ++i) {
        const LogicPlan::Leaf& lf = pl.leaves[i];
        LogicT::Node n;
        n.lnode = lf.lnode;
        n.bnode = lf.bnode;
        Form& f = forms[i];
        if (!read_value(P, n, f.terms, f.c)) return false;
        if (!std::isfinite(f.c)) return false;
        for (const auto& tm : f.terms)
            if (!std::isfinite(tm.second)) return false;
        if (lf.raw) t.raw[i] = f.terms;
    }
    // A comparison used as a value becomes a truth only over columns (ground,
    // the evaluator decides it from the numbers: the walk's).
    for (const LogicPlan::TruthSide& ts : pl.truths)
        if (forms[static_cast<size_t>(ts.l)].terms.empty() && forms[static_cast<size_t>(ts.r)].terms.empty())
            return false;
    // As the lowering reads them (normalizing again, as the record's writer
    // does, changes nothing).
    for (size_t i = 0; i < nleaves; ++i) {
        logic::normalize(forms[i]);
        if (pl.recipe_state != LogicPlan::Recipe::Usable) rd.hold(pl.leaves[i].node, forms[i].terms, forms[i].c);
    }
    Generator& g = P.g_;
    logic::Scope scope(g);
    Lowering& lw = *logic::active(g);
    auto form = [&](int leaf) -> const Form& { return forms[static_cast<size_t>(leaf)]; };
    // A side of a comparison, read when the walk reads it: a truth is made then.
    auto side = [&](int leaf, int truth) -> Form {
        if (truth < 0) return form(leaf);
        const LogicPlan::TruthSide& ts = pl.truths[static_cast<size_t>(truth)];
        Pair sides[2];
        for (int k = 0; k < 2; ++k) {
            size_t at = static_cast<size_t>(k ? ts.r : ts.l);
            for (const auto& [col, a] : t.raw[at]) sides[k].coefs.add(col, a);
            sides[k].val = Value::number(forms[at].c);
        }
        return lw.from_pair(lowered_comparison(g, lw, sides[0], sides[1], ts.op));
    };
    auto holds = [&](const Part& p, bool pos, const logic::Conds& conds) {
        Form l = side(p.a, p.ta);
        Form r = side(p.b, p.tb);
        lw.compare_statement(l, r, pos ? p.op : ast::negated(p.op), conds);
    };
    if (!pl.disjunction) {
        logic::set_origin_of(g, t.node);
        holds(pl.parts[0], pl.parts[0].pos, {});
        record_planned(P, t, rd);
        return true;
    }
    // Each disjunct as the walk reads it, up to the first that holds.
    using D = Lowering::Disjunct;
    vantel::SmallVec<D, 4> read;
    for (const Part& p : pl.parts) {
        D d;
        std::optional<logic::Truth> lit;
        switch (p.kind) {
            case Part::Const: d.kind = p.value ? D::Holds : D::Fails; break;
            case Part::Ground:
                lit = lw.ground_literal(form(p.a), p.pos);
                if (!lit) return false;
                break;
            case Part::Value:
                lit = lw.value_literal(form(p.a), p.pos);
                if (!lit) return false;  // a value that is no literal: the walk's
                break;
            case Part::Compare:
                if (p.cheap) lit = lw.comparison_literal(form(p.a), form(p.b), p.op, p.pos);
                d.pos = p.pos;
                break;
        }
        if (lit) {
            d.kind = !lit->is_const ? D::Literal : lit->value ? D::Holds : D::Fails;
            d.lit = *lit;
        }
        read.push_back(d);
        if (d.kind == D::Holds) break;
    }
    logic::set_origin_of(g, t.node);
    lw.disjunction_of(
        read.size(), [&](size_t i) { return read[i]; },
        [&](size_t i, const logic::Conds& conds, bool pos) { holds(pl.parts[i], pos, conds); },
        {});
    record_planned(P, t, rd);
    return true;
}

}  // namespace

namespace {

// What an instance adds: conditional rows (rows, terms, conditions) and record (nodes, terms).
std::array<size_t, 5> sizes(Generator& g) {
    std::array<size_t, 5> s{};
    if (Lowering* lw = logic::active(g)) {
        auto d = lw->deferred_sizes();
        s[0] = d[0], s[1] = d[1], s[2] = d[2];
    }
    if (g.check_record) s[3] = g.check_record->nodes.size(), s[4] = g.check_record->cols.size();
    return s;
}

// Room for the loop's other instances as large as the first planned one:
// the arrays grow once instead of step by step.
void make_room(Program& P, const std::array<size_t, 5>& before) {
    Generator& g = P.g_;
    std::array<size_t, 5> after = sizes(g);
    size_t more = P.outer_count > 1 ? P.outer_count - 1 : 0;
    if (!more) return;
    if (Lowering* lw = logic::active(g); lw && after[0] > before[0]) {
        size_t rows = after[0] - before[0];
        lw->reserve_deferred(more * rows, (after[1] - before[1]) / rows, (after[2] - before[2]) / rows);
    }
    if (g.check_record) g.check_record->reserve(more * (after[3] - before[3]), more * (after[4] - before[4]));
}

}  // namespace

void lower_logic(Program& P, LogicT& t) {
    TemplateReader rd(P, t);
    if (t.planned == LogicT::Planned::Untried)
        t.planned = make_plan(P, t, rd) ? LogicT::Planned::Yes : LogicT::Planned::No;
    if (t.planned == LogicT::Planned::Yes) {
        logic::Scope scope(P.g_);  // the lowering made before its arrays are measured
        std::array<size_t, 5> before{};
        if (!t.reserved) before = sizes(P.g_);
        if (run_plan(P, t, rd)) {
            ++P.g_.planned_instances;
            if (!t.reserved && t.plan.recipe_state == LogicPlan::Recipe::Usable) {
                t.reserved = true;
                make_room(P, before);
            }
            return;
        }
        t.values.clear();
    }
    logic::lower_constraint(P.g_, t.node, rd);
}

}  // namespace vantel::tarnwick::tmpl::detail
