// Running templates (see template.hpp): the instances of a compiled forall
// into rows, bounds or the logical lowering, single comparisons and the
// objective; what a template gives up goes to the general path.
#include "tarnwick/templates/template.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/setelems.hpp"
#include "support/stack.hpp"
#include "support/work.hpp"
#include "tarnwick/logic/logic.hpp"
#include "tarnwick/templates/template_nodes.hpp"

namespace vantel::tarnwick::tmpl {

namespace detail {
namespace {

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
    // The two sides' constants and coefficients, where their doubles are the exact numbers.
    double constant = 0.0;
    try {
        constant = kept_sum(L.c, -R.c);
    } catch (Fail&) {
        return false;
    }
    if (!std::isfinite(constant)) return false;
    es.clear();
    std::vector<vantel::rat::Rat>& q = P.row_q;
    q.clear();
    // Whole coefficients below 2**40 (the most common rows) are their own exact values, and so is any sum of
    // a few thousand of them: the check below that a merged coefficient is its double's reading holds at once.
    bool small_whole = L.items.size() + R.items.size() <= 4096;
    auto small = [](double v) { return std::fabs(v) < 1099511627776.0 && v == std::trunc(v); };
    for (auto& [col, v] : L.items) {
        es.push_back({col, vantel::Coef{v, false}});
        small_whole = small_whole && small(v);
    }
    for (auto& [col, v] : R.items) {
        es.push_back({col, vantel::Coef{-v, false}});
        small_whole = small_whole && small(v);
    }
    if (small_whole) {
        // Merged as doubles, which are exact here; the exact values read off the merged row.
        if (merge_row(es) >= 0) return false;
        for (const RowEntry& e : es)
            q.push_back(vantel::rat::Rat{static_cast<vantel::rat::i128>(static_cast<long long>(e.coef.value)), 1});
    } else {
        for (const RowEntry& e : es) q.push_back(vantel::rat::of_double(e.coef.value));
        // An overflowed coefficient: the general path names it.
        if (merge_row(es, q) >= 0) return false;
        for (size_t i = 0; i < es.size(); ++i) {
            const vantel::rat::Rat d = vantel::rat::of_double(es[i].coef.value);
            if (!d.ok() || vantel::rat::cmp(d, q[i]) != 0) return false;  // a sum of two columns' numbers
        }
    }
    // A row no point holds: the general path names the constraint.
    if (es.empty() && P.g_.unheld_row.empty() && numbers_fail(constant, c.op)) return false;
    try {
        // A row the solvers cannot hold: the general path names the constraint.
        return !append_comparison(P.g_, st, es, q, Value::number(constant), c.op);
    } catch (nb::python_error& err) {
        if (!err.matches(PyExc_Exception)) throw;
        return false;
    }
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
    const Domain& dom = P.level_domain(f.levels, k, local);
    if (k == 0) P.outer_count = dom.size();
    Program::Bind bind(P, lv.slot);
    for (const Elem& e : dom) {
        vantel::work::tick();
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
            return filter_keeps(P.g_, "Forall", f.filter, env);
        });
        if (!keep) return;
        for (Item& it : f.items) {
            try {
                if (it.kind == Item::CONS) instance_cons(P.conses[static_cast<size_t>(it.ref)]);
                else if (it.kind == Item::LOGIC) instance_logic(*P.logics[static_cast<size_t>(it.ref)]);
                // Running a loop takes more stack than compiling it did: where the
                // stack runs low, the general path runs the nested forall (or refuses it).
                else if (it.kind == Item::FORALL && !vantel::stack_low()) forall(*it.sub);
                else general(it.node, P.make_env());
            } catch (nb::python_error& e) {
                // The instance's loop values, made only for a refusal that names it.
                attach_lineno(e, it.node, P.make_env());
                throw;
            }
        }
    }

    void instance_logic(LogicT& t) { lower_logic(P, t); }

    void forall(ForallT& f) { each_instance(P, f, 0, [&] { instance(f); }); }
};

// Templates read the data themselves: a resolver put in place of the lookup
// chain leaves every reading to the general path, which asks it.
bool templates_on(Generator& g) {
    return g.use_templates && !module_logger.enabled(vantel::LogLevel::Debug) && !g.replaced_resolver().is_valid();
}

}  // namespace
}  // namespace detail

using namespace detail;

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
    // Rows with no column alone on a side give no bound in any instance:
    // the instances need not be visited.
    if (std::all_of(f->items.begin(), f->items.end(), [&](const Item& it) {
            return it.kind == Item::BOUND && P.bounds[static_cast<size_t>(it.ref)].var < 0;
        }))
        return true;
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
        if (passes_through(e)) throw;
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
        n = P.compile(expr);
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
    out.value = exact::add(out.value, Value::number(acc.c), false);
    // The costs alone: the objective's readers take its doubles (the exact value is read back from the
    // point), so no exact coefficient is made for each of them.
    out.entries.reserve(out.entries.size() + acc.items.size());
    for (const auto& [col, v] : acc.items) out.entries.push_back({col, vantel::Coef{1.0 * v, false}});
    return true;
}

}  // namespace vantel::tarnwick::tmpl
