// Statement mode: a constraint that must hold is pushed down its and/or/not/
// implication structure and written as rows, disjunctions with indicator
// binaries that only force their disjunct.
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/solve/check_record.hpp"
#include "tarnwick/logic/logic_lowering.hpp"

namespace vantel::tarnwick::logic {

namespace {

// The general reading of an instance: every value through the evaluator
// under the instance's environment.
class GeneralReader final : public Reader {
public:
    GeneralReader(Generator& g, nb::handle env) : g_(g), env_(nb::borrow(env)) {}
    // Returning false sends eval_form to the generator's evaluator for every node.
    bool form(nb::handle, Terms&, double&) override { return false; }
    nb::object env() override { return env_; }
    // Kept for the reader's life: the lowering holds shapes while it recurses.
    const Shape& shape(nb::handle node) override { return kept_.emplace_back(read_shape(node)); }
    bool mentions_dvar(nb::handle node) override { return tarnwick::mentions_dvar(g_, node); }

private:
    Generator& g_;
    nb::object env_;
    // A deque keeps references to its elements valid while emplace_back adds more. In a vector,
    // growth would leave the shapes held by enforce and collect dangling during their recursion.
    std::deque<Shape> kept_;
};

}  // namespace

// The value of node at the instance: the reader's own reading, else the
// evaluator's (a missing entry of declared data reading as 0).
Form Lowering::eval_form(nb::handle node, Reader& rd) {
    Form f;
    if (rd.form(node, f.terms, f.c)) return checked(std::move(f));
    Pair p;
    {
        // The scope covers the evaluation alone and is closed before from_pair converts the
        // result.
        Generator::ZeroScope zero(g_);
        p = g_.eval(node, rd.env());
    }
    return from_pair(p);
}

// ---------------------------------------------------------------- the walk

// A comparison of a truth-shaped side with a ground side: which truth
// values of the first satisfy it.
std::optional<Lowering::Reduced> Lowering::reduce(const Shape& n, Reader& rd) {
    // Only the ground side is evaluated; the truth-shaped side is handed back as a node for the
    // caller to go on with. An empty result means that the comparison has to be treated as an
    // ordinary one.
    ast::Op op = n.op;
    if (!ast::is_comparison(op)) return std::nullopt;
    const Shape& ls = rd.shape(n.a);
    const Shape& rs = rd.shape(n.b);
    nb::object l = ls.bare, r = rs.bare;
    bool lv = rd.mentions_dvar(l), rv = rd.mentions_dvar(r);
    int side = reducible_side(ls, rs, lv, rv);
    if (side == 0) return std::nullopt;
    Form k = eval_form(side == 1 ? r : l, rd);
    return reduction(op, side == 1, k, side == 1 ? l : r);
}

// Returns 1 for the left side, 2 for the right and 0 for neither. The chosen side must have a
// truth shape and be the only one that mentions a dvar.
int Lowering::reducible_side(const Shape& ls, const Shape& rs, bool left_dvar, bool right_dvar) {
    if (left_dvar && !right_dvar && is_truth_shape(ls)) return 1;
    if (right_dvar && !left_dvar && is_truth_shape(rs)) return 2;
    return 0;
}

// The truth side can only be 0 or 1, so the comparison is tried at both. For (A) <= 0 it holds at
// 0 and fails at 1, so A must be false and pos is false; for (A) >= 0 it holds at both and the
// result is constantly true.
std::optional<Lowering::Reduced> Lowering::reduction(ast::Op op, bool left_side, const Form& k, nb::handle side) {
    if (!k.terms.empty()) return std::nullopt;
    if (std::isnan(k.c)) raise_semantic("A logical constraint compares with a value that is not a number (NaN)");
    auto test = [&](double v) { return left_side ? ast::holds(v, op, k.c) : ast::holds(k.c, op, v); };
    bool h0 = test(0.0), h1 = test(1.0);
    Reduced red;
    if (h0 == h1) {
        red.is_const = true;
        red.value = h0;
        return red;
    }
    red.node = nb::borrow(side);
    red.pos = h1;
    return red;
}

// The truth of a disjunct that needs no row of its own: a constant, a
// binary variable, or a binary variable compared with a constant.
std::optional<Truth> Lowering::try_literal(nb::handle node, Reader& rd, bool pos) {
    // An empty result says that the disjunct needs rows of its own. The guard covers the recursion
    // through nested negations, each of which flips pos.
    NestingGuard depth("A logical constraint");
    const Shape& sh = rd.shape(node);
    nb::handle n = sh.bare;
    ast::Kind k = sh.kind;
    if (k == ast::Kind::BooleanLiteral) return Truth::constant(sh.value == pos);
    if (!rd.mentions_dvar(n)) return ground_literal(eval_form(n, rd), pos);
    if (k == ast::Kind::Not) return try_literal(sh.a, rd, !pos);
    if (k == ast::Kind::Name || k == ast::Kind::IndexedName) return value_literal(eval_form(n, rd), pos);
    if (!is_comparison_node(sh)) return std::nullopt;
    ast::Op op = sh.op;
    if (!ast::is_comparison(op)) return std::nullopt;
    const Shape& ls = rd.shape(sh.a);
    const Shape& rs = rd.shape(sh.b);
    nb::object l = ls.bare, r = rs.bare;
    // Sides such as x + y are turned away before anything is evaluated, so such a comparison is
    // left whole for enforce.
    auto cheap = [&](const Shape& s) {
        return s.kind == ast::Kind::Name || s.kind == ast::Kind::IndexedName || !rd.mentions_dvar(s.bare);
    };
    if (!cheap(ls) || !cheap(rs)) return std::nullopt;
    Form fl = eval_form(l, rd), fr = eval_form(r, rd);
    return comparison_literal(fl, fr, op, pos);
}

std::optional<Truth> Lowering::ground_literal(const Form& f, bool pos) {
    if (!f.terms.empty()) return std::nullopt;
    Truth t = to_truth(f);
    return pos ? t : !t;
}

std::optional<Truth> Lowering::value_literal(const Form& f, bool pos) {
    auto s = simple(f);
    if (!s) return std::nullopt;
    return pos ? *s : !*s;
}

// The constant side may be either one, and test keeps the operands in their written order: 1 <= x
// is tried as 1 <= 0 and 1 <= 1, which gives the literal x. With pos false the answer is the
// complement.
std::optional<Truth> Lowering::comparison_literal(const Form& fl, const Form& fr, ast::Op op, bool pos) {
    auto polar = [&](Truth t) { return pos ? t : !t; };
    bool left_var = fr.terms.empty();
    const Form& var = left_var ? fl : fr;
    const Form& con = left_var ? fr : fl;
    if (!con.terms.empty()) return std::nullopt;
    auto s = simple(var);
    if (!s) return std::nullopt;
    auto test = [&](double v) { return left_var ? ast::holds(v, op, con.c) : ast::holds(con.c, op, v); };
    if (s->is_const) return Truth::constant(test(s->value ? 1.0 : 0.0) == pos);
    bool h0 = test(0.0), h1 = test(1.0);
    // Both values of the variable give the same answer, as in x <= 1, so no literal is left.
    if (h0 == h1) return Truth::constant(h0 == pos);
    return polar(h1 ? *s : !*s);
}

// Flattens nested disjunctions into one list, with pos carrying the negations met on the way. A
// negated conjunction counts as a disjunction of negated parts, while a conjunction that must hold
// stays whole as one child.
void Lowering::collect(nb::handle node, Reader& rd, bool pos, std::vector<Child>& out) {
    NestingGuard depth("A logical constraint");
    const Shape& sh = rd.shape(node);
    ast::Kind k = sh.kind;
    if (k == ast::Kind::Not) {
        collect(sh.a, rd, !pos, out);
    } else if ((k == ast::Kind::Or && pos) || (k == ast::Kind::And && !pos)) {
        collect(sh.a, rd, pos, out);
        collect(sh.b, rd, pos, out);
    } else if ((k == ast::Kind::Implies || k == ast::Kind::ImplicationConstraint) && pos) {
        // An implication a => b is the disjunction of not a and b.
        collect(sh.a, rd, false, out);
        collect(sh.b, rd, true, out);
    } else if (auto red = is_comparison_node(sh) ? reduce(sh, rd) : std::optional<Reduced>()) {
        // The two polarities multiply: under a negation, (A) == 0 reduces to a false A, and the
        // two negatives make A a child that must hold.
        if (red->is_const) out.push_back(Child{nb::object(), pos, true, red->value == pos});
        else collect(red->node, rd, red->pos == pos, out);
    } else {
        out.push_back(Child{sh.bare, pos, false, false});
    }
}

// Gives disjunction_of two callbacks over the children: the first sorts a child into holding,
// failing, a literal or one that needs rows, and the second enforces a child under the conditions
// it is handed.
void Lowering::disjunction(const std::vector<Child>& children, Reader& rd, const Conds& conds) {
    disjunction_of(
        children.size(),
        [&](size_t i) {
            const Child& ch = children[i];
            Disjunct d;
            if (ch.is_const) {
                d.kind = ch.value ? Disjunct::Holds : Disjunct::Fails;
            } else if (auto t = try_literal(ch.node, rd, ch.pos)) {
                // try_literal may also return a constant, which has to count as holding or failing
                // and not as a literal, since it has no column.
                d.kind = !t->is_const ? Disjunct::Literal : t->value ? Disjunct::Holds : Disjunct::Fails;
                d.lit = *t;
            } else {
                d.pos = ch.pos;
            }
            return d;
        },
        [&](size_t i, const Conds& c, bool pos) { enforce(children[i].node, rd, c, pos); }, conds);
}

// Reduction is tried first, so that a comparison such as (A || B) == 1 goes back to enforce as a
// statement about A || B and its structure is kept.
void Lowering::comparison(const Shape& n, Reader& rd, const Conds& conds, bool pos) {
    if (auto red = reduce(n, rd)) {
        if (red->is_const) {
            if (red->value != pos) infeasible(conds);
        } else {
            enforce(red->node, rd, conds, red->pos == pos);
        }
        return;
    }
    ast::Op op = n.op;
    if (!ast::is_comparison(op))
        Generator::raise_error(Generator::unsupported_operator_error(new_str("constraint"), dict_get(n.bare, "op")));
    // From here op is the comparison to be written, while n.op remains the one in the source; the
    // strict-side test below depends on the latter.
    if (!pos) op = ast::negated(op);
    Form l = eval_form(n.a, rd);
    Form r = eval_form(n.b, rd);
    // A strict side met negated under a condition (an implication's own) is
    // written as its negation alone, but it is still a strict side of the
    // model: where doubles lose its margin it is refused, as where it is
    // written. Stated negated (!(x < T)), it is the row x >= T and no more.
    // Over whole values it has no margin to lose: the row written is exact,
    // and the next whole number it never writes need not be a double.
    if (!pos && !stated(conds)) {
        if (n.op == ast::Op::Lt || n.op == ast::Op::Gt) {
            Atom a = le_atom(n.op == ast::Op::Lt ? combine(r, 1.0, l, -1.0) : combine(l, 1.0, r, -1.0));
            // The negation is built for its refusal alone and the result is dropped. For x < T the
            // atom is T - x <= 0, so its negation is the strict side itself.
            if (a.margin != 1.0 && decided(a) == vantel::reading::Decided::Open) negation(a);
        } else if (n.op == ast::Op::Ne) {
            // An Ne has two strict sides, above and below. They too are built only to be checked
            // and then discarded; a constant or non-finite difference is passed over.
            Form d = combine(l, 1.0, r, -1.0), above, below;
            if (!d.terms.empty() && std::isfinite(d.c) && le_atom(d).margin != 1.0) not_equal_sides(d, above, below);
        }
    }
    compare_statement(l, r, op, conds);
}

// Each operator becomes a difference set against zero. The last branch takes whatever is left as
// Gt, so a caller must have ruled out operators that do not compare, as comparison does.
void Lowering::compare_statement(const Form& l, const Form& r, ast::Op op, const Conds& conds) {
    if (op == ast::Op::Ne) {
        auto a = simple(l), b = simple(r);
        // Equal literals would sum to 0 or 2, so one equation replaces the two-sided not_equal.
        // Constants have no column to put in it and take the general path.
        if (a && b && !a->is_const && !b->is_const) {
            // two literals differ: a + b == 1
            Form f = combine(truth_form(*a), 1.0, truth_form(*b), 1.0);
            f.c -= 1.0;
            normalize(f);
            equal_zero(f, conds);
            return;
        }
        not_equal(combine(l, 1.0, r, -1.0), conds);
    } else if (op == ast::Op::Eq) {
        equal_zero(combine(l, 1.0, r, -1.0), conds);
    } else if (op == ast::Op::Le) {
        le(combine(l, 1.0, r, -1.0), conds);
    } else if (op == ast::Op::Ge) {
        le(combine(r, 1.0, l, -1.0), conds);
    } else if (op == ast::Op::Lt) {
        gt(combine(r, 1.0, l, -1.0), conds);
    } else {
        gt(combine(l, 1.0, r, -1.0), conds);
    }
}

// A bare value counts as true when it is not 0, so pos asks for a nonzero value and its absence
// for exactly 0.
void Lowering::value_statement(nb::handle n, Reader& rd, const Conds& conds, bool pos) {
    Form f = eval_form(n, rd);
    if (f.terms.empty()) {
        if (std::isnan(f.c)) raise_semantic("A logical constraint has a value that is not a number (NaN)");
        if ((f.c != 0.0) != pos) infeasible(conds);
        return;
    }
    if (auto s = simple(f)) {
        Truth t = pos ? *s : !*s;
        // For a negated literal !x the form is 1 - x, and the row 1 - (1 - x) <= 0 comes down to x
        // <= 0.
        Form need = truth_form(t);  // 1 - t <= 0
        Form one;
        one.set_c(1.0);
        implied_le(combine(one, 1.0, need, -1.0), conds);
        return;
    }
    if (pos) not_equal(f, conds);
    else equal_zero(f, conds);
}

// Negations are not written but carried in pos down to the leaves. Parts that must all hold are
// enforced one by one under the same conds; only a real choice between parts goes through collect
// and disjunction.
void Lowering::enforce(nb::handle node, Reader& rd, const Conds& conds, bool pos) {
    NestingGuard depth("A logical constraint");
    const Shape& sh = rd.shape(node);
    nb::handle n = sh.bare;
    ast::Kind k = sh.kind;
    if (k == ast::Kind::BooleanLiteral) {
        if (sh.value != pos) infeasible(conds);
    } else if (k == ast::Kind::Not) {
        enforce(sh.a, rd, conds, !pos);
    } else if (k == ast::Kind::And || k == ast::Kind::Or) {
        // True for a conjunction that must hold and for a disjunction that must fail, since !(a ||
        // b) is !a and !b.
        if ((k == ast::Kind::And) == pos) {
            enforce(sh.a, rd, conds, pos);
            enforce(sh.b, rd, conds, pos);
        } else {
            std::vector<Child> ch;
            // The whole node is collected, not its two operands, so a || (b || c) becomes one
            // disjunction with three children.
            collect(n, rd, pos, ch);
            disjunction(ch, rd, conds);
        }
    } else if (k == ast::Kind::Implies || k == ast::Kind::ImplicationConstraint) {
        if (pos) {
            std::vector<Child> ch;
            collect(n, rd, pos, ch);
            disjunction(ch, rd, conds);
        } else {
            // An implication fails only where a holds and b does not, which makes two separate
            // statements.
            enforce(sh.a, rd, conds, true);
            enforce(sh.b, rd, conds, false);
        }
    } else if (is_comparison_node(sh)) {
        comparison(sh, rd, conds, pos);
    } else {
        value_statement(n, rd, conds, pos);
    }
}

// ---------------------------------------------------------------- entry points

bool is_logical_constraint(nb::handle constr) {
    // Decided from the operator and the shape of the two sides alone, without evaluating anything.
    if (ast::op(constr) == ast::Op::Ne) return true;
    return is_truth_shape(dict_get(constr, "left")) || is_truth_shape(dict_get(constr, "right"));
}

void lower_constraint(Generator& g, nb::handle constr, nb::handle env) {
    GeneralReader rd(g, env);
    lower_constraint(g, constr, rd);
}

void lower_constraint(Generator& g, nb::handle constr, Reader& rd) {
    // The scope stays open to the end of the call, so the origin, the rows and the record are all
    // made inside it. The origin is set before enforce so that it is in place while rows are
    // written, and an exception there skips the record.
    Scope scope(g);
    set_origin_of(g, constr);
    active(g)->enforce(constr, rd, {}, true);
    record_instance(g, constr, rd);
}

void set_origin(Generator& g, const std::string& what, long lineno) {
    if (Lowering* lw = active(g)) lw->set_origin(what, lineno);
}

void set_origin_of(Generator& g, nb::handle constr) {
    Lowering* lw = active(g);
    // The origin is left as it is when no lowering is active or it already stems from this
    // constraint, which saves the label lookups.
    if (!lw || lw->origin_from(constr)) return;
    std::string what = "The constraint";
    nb::object label = ast::field(constr, "label");
    // A label that is not a string gives way to the name in label_template; if that is no string
    // either, the text stays without a name.
    if (!PyUnicode_Check(label.ptr())) {
        nb::object tmpl = ast::field(constr, "label_template");
        if (PyDict_Check(tmpl.ptr())) label = ast::field(tmpl, "name");
    }
    if (PyUnicode_Check(label.ptr())) what += " '" + std::string(str_view(label)) + "'";
    long lineno = -1;
    nb::object ln = ast::field(constr, "lineno");
    if (PyLong_Check(ln.ptr())) {
        lineno = PyLong_AsLong(ln.ptr());
        // A result of -1 can be a real value or a failure such as overflow. The pending Python
        // error must be cleared, or it would surface in some later call; the line then stays at
        // -1, as when none is given.
        if (lineno == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    lw->set_origin(std::move(what), lineno, constr);
}

}  // namespace vantel::tarnwick::logic
