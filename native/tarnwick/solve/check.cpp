// The check of a solver's point against the model as written (see check.hpp).
#include "tarnwick/solve/check.hpp"

#include <nanobind/stl/vector.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "support/errors.hpp"
#include "support/exactsum.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/reading.hpp"
#include "support/tolerances.hpp"
#include "tarnwick/solve/check_record.hpp"
#include "tarnwick/logic/logic.hpp"
#include "tarnwick/templates/template.hpp"

namespace vantel::tarnwick {

namespace {

namespace tol = vantel::tol;

// Gives the node's source line, or -1 when it has none that fits a long. The verdict handed to
// Python turns a negative line into None.
long line_of(nb::handle node) {
    nb::object ln = dict_get(node, "lineno");
    if (!PyLong_Check(ln.ptr())) return -1;
    long v = PyLong_AsLong(ln.ptr());
    // PyLong_AsLong returns -1 both for a real -1 and for an int too large for a long. Only the
    // second leaves an exception pending, which has to be cleared before more Python calls are
    // made.
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return v;
}

// The label is used if it is text, then the name in the label template. Without either the wording
// stays general, so a failure can be reported for any node.
std::string describe(nb::handle c) {
    nb::object label = dict_get(c, "label");
    if (!PyUnicode_Check(label.ptr())) {
        nb::object tmpl = dict_get(c, "label_template");
        if (PyDict_Check(tmpl.ptr())) label = dict_get(tmpl, "name");
    }
    if (PyUnicode_Check(label.ptr())) return "the constraint '" + std::string(str_view(label)) + "'";
    return "a constraint";
}

// Whether rows [begin, end) read only columns the point has.
bool within(const vantel::RowStore& st, int64_t begin, int64_t end, size_t n) {
    // An empty range reads no columns, and returning here means its bounds are not used to index
    // `start`.
    if (begin >= end) return true;
    // The entries of consecutive rows lie side by side, so one pass covers the whole range: with
    // start = {0, 2, 5}, rows [0, 2) are entries 0 to 4.
    size_t k0 = static_cast<size_t>(st.start[static_cast<size_t>(begin)]);
    size_t k1 = static_cast<size_t>(st.start[static_cast<size_t>(end)]);
    // The cast to size_t turns a negative column into a huge number, so it is refused by the same
    // test as one past the end.
    for (size_t k = k0; k < k1; ++k)
        if (static_cast<size_t>(st.cols[k]) >= n) return false;
    return true;
}

// Reads one point against the model and keeps the first thing that fails. `x` is borrowed and must
// hold `n` values for the checker's lifetime. columns() has to run before rows(), which reads the
// integrality flags it fills.
struct Checker {
    Generator& g;
    const double* x;
    size_t n;
    CheckResult result;
    // One flag per column, filled by columns(). rows() indexes it, and `x`, without a bounds test,
    // so its caller first makes sure through within() that the rows stay inside the point.
    std::vector<uint8_t> integral;
    std::vector<uint8_t> fixed;  // the column's bounds fix its value (the reading scales as the lowering does)

    void fail(std::string what, long lineno, double amount) {
        // The first failure stands and later ones are dropped. The loops also test `result.ok`, so
        // that they stop early instead of working for a report that would be ignored.
        if (!result.ok) return;
        result.ok = false;
        result.what = std::move(what);
        result.lineno = lineno;
        result.amount = amount;
    }

    // Tests each value for being finite, then for its bounds, then for integrality, and stops at
    // the first column that fails. It also fills `integral` and `fixed` for the checks that
    // follow.
    void columns() {
        std::vector<double> lo, hi;
        g.column_box(0, n, lo, hi, integral);
        // Columns count as not fixed until equal, finite bounds show otherwise. Without the finite
        // test, two equal infinities would pass for a fixed value.
        fixed.assign(n, 0);
        for (size_t j = 0; j < n && j < lo.size() && j < hi.size(); ++j)
            fixed[j] = lo[j] == hi[j] && std::isfinite(lo[j]) ? 1 : 0;
        for (size_t j = 0; j < n && result.ok; ++j) {
            double v = x[j];
            // This has to come before the comparisons below. They are all false for a NaN, and an
            // infinite value makes its own tolerance infinite, so either would pass as within
            // bounds and integral.
            if (!std::isfinite(v)) {
                fail("the value of " + py_str(g.column_name(static_cast<int64_t>(j))) + " (not a finite number)", -1,
                     0.0);
                break;
            }
            // The slack for bounds grows with the size of the value, while integrality gets the
            // absolute part alone. `below` and `above` are positive only on the wrong side of a
            // bound: lo = 0 and v = -0.5 give below = 0.5. An infinite bound gives minus infinity
            // and so cannot fail.
            double t = tol::kCheckAbs + tol::kCheckRel * std::fabs(v);
            double below = lo[j] - v, above = v - hi[j];
            if (below > t || above > t)
                fail("the bounds of " + py_str(g.column_name(static_cast<int64_t>(j))), -1, std::max(below, above));
            else if (integral[j] && std::fabs(v - std::nearbyint(v)) > tol::kCheckAbs)
                fail("the integrality of " + py_str(g.column_name(static_cast<int64_t>(j))), -1,
                     std::fabs(v - std::nearbyint(v)));
        }
    }

    // Rows "a.x <= b" (or "== b") of one part, [begin, end), as the lowering
    // wrote them: a whole row (integral columns, whole coefficients and side,
    // a side no double holds as spelled) exactly at the rounded point, any
    // other (scaled) within the check's tolerance in its units.
    void rows(const vantel::RowStore& st, const std::vector<std::pair<int64_t, nb::object>>& spelled, int64_t begin,
              int64_t end, bool is_eq, nb::handle c) {
        namespace rd = vantel::reading;
        // Runs parallel to `f.a`: values[i] is the point's value for the coefficient f.a[i]. Both
        // are emptied for each row and filled together, so the pairing holds.
        std::vector<double> values;
        for (int64_t r = begin; r < end && result.ok; ++r) {
            size_t k0 = static_cast<size_t>(st.start[static_cast<size_t>(r)]);
            size_t k1 = static_cast<size_t>(st.start[static_cast<size_t>(r) + 1]);
            const double b = st.rhs[static_cast<size_t>(r)];
            rd::LeForm f;
            // The row is read with its side moved to the left, so the constant is the negated
            // side: 2x <= 6 becomes 2x - 6 <= 0.
            f.c = -b;
            // A row without entries is not treated as whole. The limit on the side keeps the cast
            // to a 128-bit integer below in range, since that type ends just above 1.7e38; it also
            // turns away an infinite side, and a NaN fails the equality.
            bool whole = k1 > k0 && b == std::nearbyint(b) && std::fabs(b) < 1.7e38;
            values.clear();
            f.a.clear();
            for (size_t k = k0; k < k1; ++k) {
                size_t j = static_cast<size_t>(st.cols[k]);
                f.a.push_back(st.vals[k]);
                values.push_back(x[j]);
                // A single continuous column or a coefficient such as 0.5 settles it for the row:
                // once false, `whole` stays false.
                whole = whole && integral[j] && st.vals[k] == std::nearbyint(st.vals[k]);
            }
            if (whole) {
                f.whole = true;
                f.c_exact = -static_cast<__int128>(b);
                // A whole side beyond 2^53 may have no double of its own: 9007199254740993 is
                // stored as 9007199254740992. Where the row has a spelled side, that exact number
                // replaces the constant taken from the double.
                for (const auto& [row, side] : spelled)
                    if (row == r) {
                        // The side may be an int or a "p/q" text, so it goes through str() and is
                        // parsed as a rational. The floor of a whole rational is the number
                        // itself; a true fraction leaves the constant as it was.
                        const vantel::rat::Rat q = vantel::rat::of_text(str_view(owned(PyObject_Str(side.ptr()))));
                        if (q.is_whole()) f.c_exact = -vantel::rat::floor(q);
                    }
            }
            // Equality and inequality rows share one reading of the point and differ only in the
            // test applied to it. The amount reported is the distance from zero for an equality,
            // taken from the integer or the double according to `at.exact`, and the shortfall for
            // an inequality.
            const rd::At at = rd::at_point(f, values.data());
            const bool ok = is_eq ? rd::eq_holds(at) : rd::le_holds(at);
            if (!ok)
                fail(describe(c), line_of(c),
                     is_eq ? (at.exact ? std::fabs(static_cast<double>(at.whole)) : std::fabs(at.value)) : rd::shortfall(at));
        }
    }

    // Evaluates the node under `env` and reads the result as a truth value. It relies on the
    // ReadScope that check_point holds open around the statements.
    bool truth(nb::handle node, nb::handle env) {
        Pair p = g.eval(node, env);
        return logic::read_truth(g, p);
    }

    // Decides one constraint with all its indices bound in `env`. An implication fails only when
    // its antecedent holds and its consequent does not, and is then reported with amount 0; a
    // comparison also reports by how much it is missed.
    void instance(nb::handle c, nb::handle env) {
        Generator::ZeroScope zero(g);
        bool ok;
        double amount = 0.0;
        if (kind_is(c, "implication_constraint")) {
            // The consequent is not evaluated when the antecedent is false, so nothing in it can
            // raise in that case.
            ok = !truth(dict_require(c, "antecedent"), env) || truth(dict_require(c, "consequent"), env);
        } else if (bool neg = false; nb::object cmp = stated_comparison(c, neg)) {
            // For a negated comparison the operator is negated, not the result, so the amount is
            // measured for the condition that really has to hold.
            Pair l = g.eval(dict_require(cmp, "left"), env), r = g.eval(dict_require(cmp, "right"), env);
            ok = logic::read_comparison(g, l, r, neg ? ast::negated(ast::op(cmp)) : ast::op(cmp), &amount);
        } else {
            Pair l = g.eval(dict_require(c, "left"), env), r = g.eval(dict_require(c, "right"), env);
            ok = logic::read_comparison(g, l, r, ast::op(c), &amount);
        }
        if (!ok) fail(describe(c), line_of(c), amount);
    }


    // Walks a statement down to its single instances. A forall binds its iterators and calls this
    // method again for each inner statement, which may itself be a forall; a failure already found
    // ends the walk.
    void statement(nb::handle c, nb::handle env) {
        NestingGuard depth("A constraint");
        if (!result.ok) return;
        std::string k = kind_of(c);
        if (k == "constraint" || k == "implication_constraint") {
            instance(c, env);
            return;
        }
        if (k != "forall_constraint") return;  // the build refused it already
        nb::object its = dict_get(c, "iterators");
        if (!PyList_Check(its.ptr())) return;
        // A forall may carry one "constraint" or a list of "constraints". The single one is
        // wrapped in a list so that both take the same loop, and it wins if both keys are present.
        nb::list inner = new_list();
        if (dict_has(c, kstr("constraint"))) {
            inner.append(dict_get(c, "constraint"));
        } else {
            nb::object cs = dict_get(c, "constraints");
            if (!PyList_Check(cs.ptr())) return;
            inner = nb::borrow<nb::list>(cs);
        }
        nb::object filter = dict_get(c, "index_constraint");
        g.iterate(its, env, [&](nb::handle env2, nb::handle) {
            // The callback returns nothing and so cannot tell the iteration to stop. After a
            // failure the remaining index values are still visited, but each returns here at once.
            if (!result.ok) return;
            if (!filter.is_none()) {
                // An instance counts only if its filter gives a plain true value. One whose result
                // still has column terms, is a string or is false is skipped, not reported as a
                // failure.
                Pair p = g.eval(filter, env2);
                if (!p.coefs.empty() || p.val.is_str() || !p.val.truthy()) return;
            }
            // The inner statements get the extended environment, so a nested forall sees the
            // indices of the outer ones.
            for (nb::handle ic : inner) statement(ic, env2);
        });
    }
};

}  // namespace

// Tries the template form of the objective first and falls back to the evaluator when that does
// not apply. Each way keeps two sums: a running double, and an exact one that is returned unless
// something in it is not finite. A model without an objective gives 0.
double objective_at(Generator& g, const double* x, size_t n) {
    nb::object obj = dict_get(g.ast(), "objective");
    if (!PyDict_Check(obj.ptr())) return 0.0;
    nb::object expr = dict_require(obj, "expression");
    LinearForm f;
    double value;
    bool inside = tmpl::objective(g, expr, f);
    // A term on a column the point lacks (a truth column a check-only
    // build made): the objective is read through the model instead.
    for (const RowEntry& e : f.entries)
        if (inside && e.col >= 0 && static_cast<size_t>(e.col) >= n) inside = false;
    // The sum of the costs as written times the point, exactly, rounded once, as the solve reports it (the
    // templates' costs are their doubles' decimals; the evaluator's keep their exact values).
    vantel::exactsum::DotSum sum;
    vantel::exactsum::Decimal dec;
    // Returns false for a term that the exact sum cannot take. The caller then stops adding to
    // that sum and returns the running double instead.
    auto decimal = [&](double a, double xv) {
        if (!std::isfinite(a) || !std::isfinite(xv)) return false;
        sum.add_double(a, xv);
        return true;
    };
    bool finite = true;
    if (inside) {
        value = f.constant;
        for (const RowEntry& e : f.entries) {
            if (e.col < 0 || static_cast<size_t>(e.col) >= n) raise_semantic("Internal error: objective column outside the point");
            // The running double gathers a rounding at each step, which is why it is only the
            // fallback: costs 0.1 and 0.2 at the point (1, 1) give 0.30000000000000004 here, while
            // the exact sum rounds once to 0.3.
            value += e.coef.value * x[static_cast<size_t>(e.col)];
            // A zero cost is left out, so an infinite value in its column does not switch the
            // exact sum off.
            if (finite && e.coef.value != 0.0) finite = decimal(e.coef.value, x[static_cast<size_t>(e.col)]);
        }
        if (!finite || !vantel::exactsum::shortest_decimal(f.constant, dec)) return value;
        return sum.value(false, vantel::rat::Rat::none(), &dec);
    }
    // The scope has to stay open while the expression is evaluated, since it supplies the point.
    // The environment starts empty because the objective stands outside any forall.
    logic::ReadScope read(g, x, n);
    Pair p = g.eval(expr, new_dict());
    double v;
    if (!p.val.numeric(v)) raise_semantic("The objective is not a number at the solver's point");
    value = v;
    for (const auto& [col, a, aq] : p.coefs.items()) {
        if (col < 0 || static_cast<size_t>(col) >= n) raise_semantic("Internal error: objective column outside the point");
        const double xv = x[static_cast<size_t>(col)];
        value += a * xv;
        if (!finite || a == 0.0) continue;
        // An exact fraction is used for the coefficient where the evaluator has kept one;
        // otherwise the double is added as in the template case.
        if (aq.ok() && std::isfinite(xv)) sum.add_fraction(aq, xv);
        else finite = decimal(a, xv);
    }
    // The constant follows the same order of preference: its exact value, then the shortest
    // decimal of its double, and if neither can be had the running double is returned.
    const vantel::rat::Rat constant = p.val.exact();
    if (!finite || !std::isfinite(v)) return value;
    if (constant.ok()) return sum.value(false, constant);
    if (!vantel::exactsum::shortest_decimal(v, dec)) return value;
    return sum.value(false, vantel::rat::Rat::none(), &dec);
}

// Checks columns, then constraints, then the objective, and returns the first failure. A point of
// the wrong length raises an error instead of giving a verdict. A NaN `objective` means there is
// none to compare.
CheckResult check_point(Generator& g, const double* x, size_t n, bool rows_built, double objective, bool by_record) {
    // The record is written down before any of it is read; the statements and nodes used below
    // depend on this.
    if (g.check_record) g.check_record->materialize();
    Checker ck{g, x, n, {}, {}, {}};
    // A check-only build reads a point of the declared columns alone.
    int64_t want = g.check_only && g.declared_columns >= 0 ? g.declared_columns : g.column_count();
    if (static_cast<int64_t>(n) != want)
        raise_semantic("The point has " + int_text(static_cast<int64_t>(n)) + " values for " + int_text(want) +
                       " columns");
    // Comes first because the row and record checks need the integrality flags, and the record
    // check the fixed ones too.
    ck.columns();
    nb::object cons = dict_get(g.ast(), "constraints");
    if (ck.result.ok && PyList_Check(cons.ptr())) {
        // With `rows_built` false the stored rows are ignored, and each constraint is read through
        // the model.
        nb::object state = rows_built ? g.attr_or_none("_constraint_state") : nb::object(nb::none());
        // No state at all (a build that stopped before its constraints) is no rows.
        const BuildState* st = !state.is_valid() || state.is_none() ? nullptr : &state_of(state);
        // The rows are matched to constraints by position, so they are used only when there is one
        // entry per constraint. The record has to pass the same length test.
        bool by_rows = st && g.statement_rows.size() == static_cast<size_t>(PyList_GET_SIZE(cons.ptr()));
        const CheckRecord* rec = by_rows && by_record ? g.check_record.get() : nullptr;
        if (rec && rec->statements.size() != g.statement_rows.size()) rec = nullptr;
        logic::ReadScope read(g, x, n);
        Py_ssize_t i = 0;
        for (nb::handle c : cons) {
            if (!ck.result.ok) break;
            const Generator::StatementRows* sr =
                by_rows && g.statement_rows[static_cast<size_t>(i)].plain && !g.statement_rows[static_cast<size_t>(i)].logical &&
                        !g.statement_rows[static_cast<size_t>(i)].reads_truths
                    ? &g.statement_rows[static_cast<size_t>(i)]
                                                                         : nullptr;
            // The record is consulted only for a constraint that is not checked by its rows, and
            // only where its entry is complete.
            const CheckRecord::Statement* rs =
                !sr && rec && rec->statements[static_cast<size_t>(i)].complete ? &rec->statements[static_cast<size_t>(i)]
                                                                               : nullptr;
            // Also stands for "no record was tried", so a constraint without one ends up in the
            // last branch and is read through the model.
            RecordVerdict verdict = RecordVerdict::Unreadable;
            if (rs) {
                RecordFailure f;
                with_lineno(c, [&] { verdict = check_recorded(*rec, *rs, x, n, ck.integral, ck.fixed, f); });
                // The report names the origin that the record gives for the failure, which can be
                // more precise than the whole statement `c`.
                if (verdict == RecordVerdict::Fails) ck.fail(describe(f.origin), line_of(f.origin), f.amount);
            }
            // The rows may use columns that a shorter point lacks. `verdict` is then still
            // Unreadable, since no record is tried when `sr` is set, and the constraint is read
            // through the model instead.
            if (sr && within(st->eq.store(), sr->eq_begin, sr->eq_end, n) &&
                within(st->ub.store(), sr->ub_begin, sr->ub_end, n)) {
                ck.rows(st->eq.store(), st->spelled[0], sr->eq_begin, sr->eq_end, true, c);
                ck.rows(st->ub.store(), st->spelled[1], sr->ub_begin, sr->ub_end, false, c);
            } else if (verdict != RecordVerdict::Unreadable) {
                // decided from the record
            } else {
                with_lineno(c, [&] { ck.statement(c, new_dict()); });
            }
            // Has to advance whichever branch was taken, as `i` ties the constraint to its rows
            // and its record.
            ++i;
        }
    }
    // An infinite objective reported for a point is no optimum: the point's own value is finite (a cost the
    // solver read as infinite, 1e20 to HiGHS, gave -inf at a point of finite cost).
    if (ck.result.ok && !std::isnan(objective)) {
        double value = objective_at(g, x, n);
        double off = std::fabs(value - objective);
        // Written as a negated <= so that a NaN difference fails too. The tolerance is relative
        // above 1 and absolute below: a value of 2000 allows 2000 times kCheckAbs, a value of 0.5
        // just kCheckAbs.
        if (!(off <= tol::kCheckAbs * std::max(1.0, std::fabs(value))) || !std::isfinite(objective))
            ck.fail("the objective (the solver reports " + float_repr(objective) + ", the point gives " +
                        float_repr(value) + ")",
                    line_of(dict_get(g.ast(), "objective")), off);
    }
    return ck.result;
}

namespace {

// Answers None for an unknown name, a key of the wrong shape or an index without a column, so a
// caller can probe without catching errors. A scalar variable ignores the key.
nb::object column_of(Generator& g, nb::handle name, nb::handle key) {
    int b = g.find_block(name);
    if (b < 0) return nb::none();
    const VarBlock& blk = g.block(b);
    if (blk.scalar) return nb::int_(blk.first);
    nb::list indices = new_list();
    // With one dimension the key is the index itself, even if it is a tuple. With more, it must be
    // a tuple of exactly that many values: for two dimensions (1, "a") is looked up, while 1 or
    // (1, 2, 3) gives None.
    if (blk.dims.size() == 1) {
        indices.append(key);
    } else {
        if (!PyTuple_Check(key.ptr()) || static_cast<size_t>(PyTuple_GET_SIZE(key.ptr())) != blk.dims.size())
            return nb::none();
        for (nb::handle k : key) indices.append(k);
    }
    ColumnHit hit = g.column_at(b, indices);
    if (hit.status != ColumnHit::Found) return nb::none();
    return nb::int_(hit.col);
}

// Copies the point into doubles, so the check does not depend on the caller's object afterwards.
std::vector<double> point_values(nb::handle x) {
    std::vector<double> v;
    // A contiguous array of doubles (a solver's NumPy point) is read as it
    // lies, without a Python float per value; anything else as a sequence.
    if (PyObject_CheckBuffer(x.ptr()) && !PyBytes_Check(x.ptr()) && !PyByteArray_Check(x.ptr())) {
        Py_buffer view;
        // The format has to be asked for, or the test below could not tell doubles from other
        // items of eight bytes. Contiguity lets the data be copied as one range.
        if (PyObject_GetBuffer(x.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
            const bool doubles = view.ndim == 1 && view.itemsize == sizeof(double) && view.format &&
                                 (std::string_view(view.format) == "d" || std::string_view(view.format) == "=d");
            if (doubles) {
                const double* p = static_cast<const double*>(view.buf);
                // `view.len` counts bytes, not items: 24 bytes are 3 doubles.
                v.assign(p, p + view.len / static_cast<Py_ssize_t>(sizeof(double)));
            }
            // Released whether or not the items were doubles, and only after the values were
            // copied out. An array of another type goes on to the sequence path.
            PyBuffer_Release(&view);
            if (doubles) return v;
        } else {
            // An object that refuses this kind of view, such as a strided array, may still be a
            // sequence, so the error is dropped and the slower path tried.
            PyErr_Clear();
        }
    }
    // A tuple of the values, held (a list would be the caller's own): a
    // value's __float__ may change the sequence it came from.
    PyObject* t = PySequence_Tuple(x.ptr());
    if (!t) {
        // Only a TypeError is reworded as "not a sequence"; an exception of another kind, raised
        // while the object is iterated, reaches the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        throw nb::type_error("the point must be a sequence of numbers");
    }
    nb::object seq = nb::steal(t);
    Py_ssize_t m = PyTuple_GET_SIZE(seq.ptr());
    v.reserve(static_cast<size_t>(m));
    for (Py_ssize_t i = 0; i < m; ++i) {
        double d = PyFloat_AsDouble(PyTuple_GET_ITEM(seq.ptr(), i));
        // -1.0 is a valid value as well as the error mark, so the pending exception decides.
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        v.push_back(d);
    }
    return v;
}

nb::object verdict(const CheckResult& r) {
    if (r.ok) return nb::none();
    return nb::make_tuple(nb::str(r.what.c_str()), r.lineno < 0 ? nb::object(nb::none()) : nb::int_(r.lineno),
                          nb::float_(r.amount));
}

// The check a built problem carries: what its build wrote down (rows,
// bounds, integrality, the logical record, the objective), read at a point.
struct PointCheck {
    // A strong reference: the checker keeps its generator alive until the collector clears it.
    nb::object generator;
    // Every use of the checker goes through here, so one whose reference was cleared raises an
    // error instead of following a null pointer.
    Generator& g() const {
        Generator* gen = generator.is_valid() ? generator_of(generator) : nullptr;
        if (!gen) raise_semantic("This problem's check was released with its build");
        return *gen;
    }
};

// A generator and its problem may hold each other (a cycle the collector
// must be able to break).
int point_check_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type holds a reference to its type, and the collector has to be told
    // of it.
    Py_VISIT(Py_TYPE(self));
    // The collector can meet an object whose C++ part has not been constructed; its `generator`
    // field must not be read then.
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<PointCheck>(self)->generator.ptr());
    return 0;
}

// Dropping this reference breaks the cycle. The object may still be reachable for a moment, and
// g() then raises.
int point_check_clear(PyObject* self) {
    nb::inst_ptr<PointCheck>(self)->generator.reset();
    return 0;
}

PyType_Slot point_check_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(point_check_traverse)},
                                   {Py_tp_clear, reinterpret_cast<void*>(point_check_clear)},
                                   {0, nullptr}};

}  // namespace

// Borrowing adds a reference to the generator's Python object, so `g.self` must be set by the time
// this is called.
nb::object point_check_of(Generator& g) { return nb::cast(PointCheck{nb::borrow(nb::handle(g.self))}); }

// Adds `record_of` to the module, nests the checker class in `cls`, and attaches the private check
// methods to `cls` itself.
void bind_check(nb::module_& m, nb::handle cls) {
    using namespace nb::literals;
    m.def(
        "record_of",
        [](nb::handle ast, nb::handle data) {
            return nb::type<RecordLowering>()(ast, data).attr("build")();
        },
        "ast"_a, "data"_a.none(),
        "The problem record of a model, lowered without a program of its own (ProblemRecordBuilder(ast, "
        "data).build()): what a back end that writes its own program checks its point against through the "
        "record's `checker`, which reads a point of the declared variables' columns. Not for solving.");
    nb::class_<PointCheck>(cls, "_PointCheck",
                           "The check of a point against the model as its build wrote it down (a problem's "
                           "`checker`).",
                           nb::type_slots(point_check_slots))
        .def(
            "check",
            [](const PointCheck& pc, nb::handle x, nb::handle objective) {
                std::vector<double> v = point_values(x);
                // None becomes NaN, which check_point takes as "no objective to compare".
                double obj = objective.is_none() ? std::nan("") : as_double(objective);
                return verdict(check_point(pc.g(), v.data(), v.size(), true, obj));
            },
            "x"_a, "objective"_a.none() = nb::none(),
            "None when the point x holds the model, else (what fails, its line or None, by how much).")
        .def(
            "prepare",
            [](const PointCheck& pc) {
                // The copied shared_ptr keeps the record alive while the interpreter is released,
                // even if another thread gives the generator a new one meanwhile.
                std::shared_ptr<CheckRecord> rec = pc.g().check_record;
                if (!rec) return;
                // pure C++ on the record alone: a solver's thread that calls into Python meanwhile runs on
                std::string failed;
                {
                    // Nothing in this scope may touch a Python object. That is why a failure comes
                    // back as text and is raised only after the scope has ended and the
                    // interpreter is held again.
                    nb::gil_scoped_release free;
                    failed = rec->materialize_free();
                }
                if (!failed.empty()) raise_semantic(failed);
            },
            "Writes down now what a check reads (once), without holding the interpreter: while a solver "
            "runs, the check's own time shrinks by it.")
        .def(
            "column_of", [](const PointCheck& pc, nb::handle name, nb::handle key) { return column_of(pc.g(), name, key); },
            "name"_a, "key"_a.none(),
            "The column of the decision variable `name` at the index key (a value, or a tuple of one value per "
            "dimension), None when it has none.")
        .def_prop_ro(
            "columns",
            [](const PointCheck& pc) {
                Generator& g = pc.g();
                // Must follow the same rule as the length test in check_point, or points built to
                // this size would be turned away.
                return g.check_only && g.declared_columns >= 0 ? g.declared_columns : g.column_count();
            },
            "How many values a point has: every column, or the declared variables' alone for a problem built "
            "for checking.")
        .def_prop_ro(
            "column_names",
            [](const PointCheck& pc) {
                Generator& g = pc.g();
                int64_t n = g.check_only && g.declared_columns >= 0 ? g.declared_columns : g.column_count();
                nb::list names = new_list();
                for (int64_t j = 0; j < n; ++j) names.append(g.column_name(j));
                return names;
            },
            "The names of the columns a point gives, in order.");

    using namespace nb::literals;
    // Attaches a function to the existing class `cls`; `is_method` makes the Generator argument
    // the bound instance.
    auto def = [&](const char* name, auto&& fn, auto... extra) {
        nb::cpp_function_def(std::forward<decltype(fn)>(fn), nb::scope(cls), nb::name(name), nb::is_method(),
                             extra...);
    };
    // Captured by value in the lambdas below, which are called long after this function has
    // returned.
    auto values = point_values;
    def("_check_point",
        [values](Generator& g, nb::handle x, nb::handle objective, bool rows_built, bool by_record) -> nb::object {
            std::vector<double> v = values(x);
            double obj = objective.is_none() ? std::nan("") : as_double(objective);
            return verdict(check_point(g, v.data(), v.size(), rows_built, obj, by_record));
        },
        "x"_a, "objective"_a.none() = nb::none(), "rows_built"_a = true, "by_record"_a = true,
        "None when the point x (one value per column) holds the model, else (what fails, its line or None, by "
        "how much). by_record=False: logical constraints read through the model instance by instance (the "
        "reference of their record).");
    def(
        "_check_record",
        [](Generator& g) -> nb::object {
            if (!g.check_record) return nb::none();
            // Without this the lists copied below could be read before the record is written down.
            g.check_record->materialize();
            const CheckRecord& r = *g.check_record;
            nb::list nodes = new_list(), statements = new_list(), origins = new_list();
            for (const CheckRecord::Node& n : r.nodes)
                nodes.append(nb::make_tuple(static_cast<int>(n.kind), ast::text(n.op), n.value, n.a, n.b, n.origin,
                                            n.t0, n.t1, n.c));
            for (const CheckRecord::Statement& st : r.statements)
                statements.append(nb::make_tuple(st.n0, st.n1, st.complete));
            for (const nb::object& o : r.origins) origins.append(nb::make_tuple(ast::field(o, "type"), ast::field(o, "lineno")));
            nb::dict out = new_dict();
            out["cols"] = nb::cast(r.cols);
            out["coefs"] = nb::cast(r.coefs);
            out["nodes"] = nodes;
            out["statements"] = statements;
            out["origins"] = origins;
            return out;
        },
        "The logical constraints of the last build as its check reads them (for tests): terms (cols: a model "
        "column, or ~k for the truth of node k; coefs), nodes (kind, operator, value, operands, origin, terms "
        "[t0, t1), constant), statements (first node, end, complete) and origins (type, line).");
    def("_column_of", column_of, "name"_a, "key"_a.none(),
        "The column of the decision variable `name` at the index key (a value, or a tuple of one value per "
        "dimension), None when it has none.");
    def("_objective_at",
        [values](Generator& g, nb::handle x) {
            std::vector<double> v = values(x);
            // No length is tested here. A point too short for the template form is read through
            // the model, and an error is raised if a cost still falls on a column outside it.
            return objective_at(g, v.data(), v.size());
        },
        "x"_a, "The objective's value at the point x, as the model states it.");
}

}  // namespace vantel::tarnwick
