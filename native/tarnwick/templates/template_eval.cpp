// Evaluating templates for one instance of their loops. Every evaluation
// step repeats the evaluator's own arithmetic in the evaluator's order, so
// that a templated row is bit for bit the row the general path appends; an
// instance on which anything is unusual throws Fail, and the general path
// takes it whole.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/pytext.hpp"
#include "support/rangebound.hpp"
#include "support/setelems.hpp"
#include "support/stack.hpp"
#include "support/tuples.hpp"
#include "support/work.hpp"
#include "tarnwick/exact.hpp"
#include "tarnwick/templates/template_nodes.hpp"
#include "support/tolerances.hpp"

namespace vantel::tarnwick::tmpl::detail {

namespace {

// `own`: the list is the domain's alone (a range made for it), which no other
// thread can reach while the walk lets them run.
void fill_domain(nb::handle lst, Domain& d, bool own = false) {
    d.list = nb::borrow(lst);
    d.items = own ? nb::borrow(lst) : owned(PyList_GetSlice(lst.ptr(), 0, PyList_GET_SIZE(lst.ptr())));
    Py_ssize_t n = PyList_GET_SIZE(d.items.ptr());
    d.elems.clear();
    d.elems.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (own) vantel::work::tick();
        Elem& e = d.elems.emplace_back();
        PyObject* o = PyList_GET_ITEM(d.items.ptr(), i);
        e.obj = o;
        e.at = i;
        if (PyLong_CheckExact(o)) {
            // An int is its own key; within 2**53 its float is exact.
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (!overflow && !(v == -1 && PyErr_Occurred()) && v >= -(1LL << 53) && v <= (1LL << 53)) {
                e.key = nb::borrow(o);
                e.ival = v, e.is_int = true;
                e.num = static_cast<double>(v), e.is_num = true;
                continue;
            }
            PyErr_Clear();
        }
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
            if (!e.is_int) e.is_num = false, e.is_big_int = true;  // beyond 64 bits: left to the general path
        } else if (PyFloat_Check(o)) {
            e.num = PyFloat_AS_DOUBLE(o);
            e.is_num = e.is_float = true;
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

}  // namespace

// The environment the general path would hold here: a new dict.
nb::object Program::make_env() {
    nb::object env = owned(PyDict_Copy(base_env_.ptr()));
    for (int s : active) {
        nb::str n = new_str(slot_names[static_cast<size_t>(s)]);
        if (PyDict_SetItem(env.ptr(), n.ptr(), cur[static_cast<size_t>(s)]->obj) < 0) throw nb::python_error();
    }
    return env;
}

// The field's value in the current element: the element must be a tuple
// holding the position (anything else is for the evaluator to read).
PyObject* Program::field_item(const FieldRef& f) const {
    PyObject* t = cur[static_cast<size_t>(f.slot)]->obj;
    if (!PyTuple_CheckExact(t) || f.pos >= PyTuple_GET_SIZE(t)) throw Fail{};
    return PyTuple_GET_ITEM(t, f.pos);
}

// A field's value as an index (normalize_index): an int, an integral float
// as its int, another float, or a text.
IVal Program::index_value(PyObject* o) {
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
double Program::number_value(PyObject* o) {
    if (PyFloat_Check(o) && !PyFloat_CheckExact(o)) throw Fail{};  // a decimal kept: the general path
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (!PyLong_Check(o)) throw Fail{};
    double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw Fail{};
    }
    // an int no double holds is the general path's, which keeps it exact
    if (!(std::fabs(d) < 9007199254740992.0)) throw Fail{};
    return d;
}

// A loop value as an index (read from the element's own flags: the value
// object is not touched).
VANTEL_HOT IVal Program::slot_value(const Elem& el) {
    IVal v;
    if (el.is_int) {
        v.kind = IVal::INT;
        v.i = el.ival;
    } else if (el.is_float) {
        v.kind = IVal::DBL;
        v.d = el.num;
    } else if (el.is_big_int) {
        throw Fail{};
    } else {
        v.kind = IVal::OBJ;
    }
    v.key = el.key.ptr();
    return v;
}

VANTEL_HOT IVal Program::index_at(const std::vector<int>& slots, const std::vector<int>& dims, size_t p) {
    int s = slots[p];
    return s >= 0 ? slot_value(*cur[static_cast<size_t>(s)]) : ieval(dims[p]);
}

// Leaves are read without a stack check: every node that recurses checks.
IVal Program::ieval(int e) {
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
            // A key is the exact value rounded once: a step whose double is another number is the general path's.
            if (!reads_exactly(p, x.kind == IExpr::SUB ? -q : q, r, x.kind == IExpr::MUL)) throw Fail{};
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
nb::object Program::key_of(const IVal& v) {
    if (v.key) return nb::borrow(v.key);
    if (v.kind == IVal::INT) return owned(PyLong_FromLongLong(v.i));
    return owned(PyFloat_FromDouble(v.d));
}

PyObject* Program::dict_lookup(PyObject* d, PyObject* key) {
    PyObject* r = PyDict_GetItemWithError(d, key);
    if (!r && PyErr_Occurred()) {
        PyErr_Clear();
        throw Fail{};
    }
    return r;
}

// The positions of a set dimension by the address of their key objects.
void Program::index_by_address(const BlockDim& d) {
    auto index = std::make_shared<std::unordered_map<const PyObject*, int64_t>>();
    if (!PyDict_CheckExact(d.positions().ptr())) {
        d.by_address = index;  // empty: every lookup takes the dict
        return;
    }
    index->reserve(static_cast<size_t>(PyDict_GET_SIZE(d.positions().ptr())));
    PyObject *k, *v;
    Py_ssize_t at = 0;
    while (PyDict_Next(d.positions().ptr(), &at, &k, &v)) {
        if (!PyLong_CheckExact(v)) continue;
        long long pos = PyLong_AsLongLong(v);
        if (pos == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        index->emplace(k, pos);
    }
    d.by_address = std::move(index);
}

int64_t Program::column(const VarRef& vr) {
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
            // A loop over the dimension's own set: the element at the loop's
            // position is mostly the very key object the block holds there.
            const int s = vr.slots[p];
            if (s >= 0 && v.key && d.values.is_valid()) {
                const int64_t at = cur[static_cast<size_t>(s)]->at;
                if (at < PyList_GET_SIZE(d.values.ptr()) && PyList_GET_ITEM(d.values.ptr(), at) == v.key) {
                    col += at * vb.stride[p];
                    continue;
                }
            }
            if (v.key) {
                if (!d.by_address) index_by_address(d);
                auto hit = d.by_address->find(v.key);
                if (hit != d.by_address->end()) {
                    col += hit->second * vb.stride[p];
                    continue;
                }
            }
            nb::object key = key_of(v);
            PyObject* pos = dict_lookup(d.positions().ptr(), key.ptr());
            if (!pos) throw Fail{};
            col += PyLong_AsLongLong(pos) * vb.stride[p];
        }
    }
    return col;
}

double Program::param(const ParamRead& pr) {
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
    if (pr.by_tuple && !PyFloat_CheckExact(found) && !PyLong_CheckExact(found)) throw Fail{};
    // a float the data keep the decimal of: the general path reads it exactly
    if (PyFloat_Check(found) && !PyFloat_CheckExact(found)) throw Fail{};
    if (PyFloat_Check(found)) return PyFloat_AS_DOUBLE(found);
    if (PyLong_Check(found)) {
        double d = PyLong_AsDouble(found);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw Fail{};
        }
        // an int no double holds is the general path's, which keeps it exact
        if (!(std::fabs(d) < 9007199254740992.0)) throw Fail{};
        return d;
    }
    throw Fail{};
}

// The domain of a fixed loop over `lst`: the one an earlier statement made
// of this list while its elements stand as they were, else made now (and
// kept when large and made of elements that are their own keys).
static std::shared_ptr<const Domain> shared_domain(Generator& g, nb::handle lst) {
    if (!g.loop_domains) g.loop_domains = std::make_shared<DomainCache>();
    DomainCache& cache = *g.loop_domains;
    const Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
    for (const auto& d : cache.slots) {
        if (!d || d->list.ptr() != lst.ptr() || static_cast<Py_ssize_t>(d->size()) != n) continue;
        bool same = true;
        for (Py_ssize_t i = 0; same && i < n; ++i) same = PyList_GET_ITEM(lst.ptr(), i) == (*d)[static_cast<size_t>(i)].obj;
        if (same) return d;
    }
    auto d = std::make_shared<Domain>();
    fill_domain(lst, *d);
    if (n >= DomainCache::kMinSize &&
        std::all_of(d->elems.begin(), d->elems.end(), [](const Elem& e) { return e.key.ptr() == e.obj; })) {
        cache.slots[cache.next] = d;
        cache.next = (cache.next + 1) % DomainCache::kSlots;
    }
    return d;
}

// The domain of a fixed loop over the integers first..last: made once per
// build for each such range (when large).
static std::shared_ptr<const Domain> range_domain(Generator& g, long long first, long long last) {
    if (!g.loop_domains) g.loop_domains = std::make_shared<DomainCache>();
    DomainCache& cache = *g.loop_domains;
    for (const auto& r : cache.ranges)
        if (r.domain && r.first == first && r.last == last) return r.domain;
    // The start of a range made already: its values where they are (the
    // list of the longer range holds them).
    for (const auto& r : cache.ranges)
        if (r.domain && r.first == first && last >= first && r.last > last) {
            auto d = std::make_shared<Domain>();
            d->list = r.domain->list;
            d->items = r.domain->items;
            d->base = r.domain;
            d->count = static_cast<size_t>(last - first + 1);
            return d;
        }
    auto d = std::make_shared<Domain>();
    // A longer range than one made already (1..N+1 beside 1..N): that one's values, and the rest made.
    nb::object made;
    for (const auto& r : cache.ranges)
        if (r.domain && r.first == first && r.last < last && r.last >= first) {
            check_range_size(first, last);
            nb::list rest = int_range(r.last + 1, last);
            const Py_ssize_t head = static_cast<Py_ssize_t>(r.domain->size()), tail = PyList_GET_SIZE(rest.ptr());
            nb::object lst = owned(PyList_New(head + tail));
            for (Py_ssize_t i = 0; i < head; ++i) {
                PyObject* v = PyList_GET_ITEM(r.domain->items.ptr(), i);
                Py_INCREF(v);
                PyList_SET_ITEM(lst.ptr(), i, v);
            }
            for (Py_ssize_t i = 0; i < tail; ++i) {
                PyObject* v = PyList_GET_ITEM(rest.ptr(), i);
                Py_INCREF(v);
                PyList_SET_ITEM(lst.ptr(), head + i, v);
            }
            made = lst;
            break;
        }
    fill_domain(made.is_valid() ? nb::handle(made) : nb::handle(int_range(first, last)), *d, true);
    if (static_cast<Py_ssize_t>(d->size()) >= DomainCache::kMinSize) {
        cache.ranges[cache.next_range] = DomainCache::Range{first, last, d};
        cache.next_range = (cache.next_range + 1) % DomainCache::kSlots;
    }
    return d;
}

const Domain& Program::level_domain(std::vector<Level>& levels, size_t k, Domain& local) {
    Level& lv = levels[k];
    if (lv.fixed && lv.cached) return *lv.domain;
    nb::object env = make_env();
    if (auto r = g_.range_domain(lv.it, env)) {
        // A large range whose next loop is empty past some value ends its walk
        // there, as the general path's walk does.
        if (k + 1 < levels.size() && vantel::walk_worth_cutting(r->first, r->second)) {
            std::vector<nb::handle> its;
            for (const Level& l : levels) its.push_back(l.it);
            if (auto last = g_.last_worth_walking(its, k, env); last && *last < r->second) {
                // Not kept as the level's fixed domain: the cut is decided on each visit.
                lv.cached = false;
                if (*last < r->first) {
                    fill_domain(new_list(), local);
                    return local;
                }
                lv.domain = range_domain(g_, r->first, *last);
                return *lv.domain;
            }
        }
        if (lv.fixed) {
            lv.domain = range_domain(g_, r->first, r->second);
            lv.cached = true;
            return *lv.domain;
        }
        fill_domain(int_range(r->first, r->second), local, true);
        return local;
    }
    nb::list lst = g_.domain_for(lv.it, env, true);
    if (!lv.fixed) {
        fill_domain(lst, local);
        return local;
    }
    lv.domain = shared_domain(g_, lst);
    lv.cached = true;
    return *lv.domain;
}

// A sum's domain: a failure belongs to the general path's evaluation.
const Domain& Program::sum_domain(std::vector<Level>& levels, size_t k, Domain& local) {
    try {
        return level_domain(levels, k, local);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        throw Fail{};
    }
}

double Program::scalar(int ni) {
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

// A body of terms over different columns, as the body's evaluation followed
// by its addition to the total would give: each term's coefficient and
// constant with the evaluator's arithmetic, the constants summed in order.
// False (nothing added) when two terms share a column.
bool Program::add_terms(const SumT& s, Acc& total) {
    const size_t n = s.terms.size();
    int64_t cols[SumT::kMaxTerms];
    double coefs[SumT::kMaxTerms], consts[SumT::kMaxTerms];
    for (size_t k = 0; k < n; ++k) {
        const SumT::Term& t = s.terms[k];
        if (t.coef < 0) {
            cols[k] = var_column(t.var);
            coefs[k] = 1.0;
            consts[k] = 0.0;
        } else if (t.coef_first) {
            double lc = scalar(t.coef);
            cols[k] = var_column(t.var);
            coefs[k] = kept_product(1.0, lc);
            consts[k] = 0.0;
        } else {
            cols[k] = var_column(t.var);
            double rc = scalar(t.coef);
            coefs[k] = kept_product(1.0, rc);
            consts[k] = 0.0;
        }
        for (size_t j = 0; j < k; ++j)
            if (cols[j] == cols[k]) return false;
    }
    double c = consts[0];
    for (size_t k = 0; k < n; ++k) {
        const bool minus = s.terms[k].subtract;
        total.add(cols[k], minus ? -coefs[k] : coefs[k]);
        if (k) c = kept_sum(c, minus ? -consts[k] : consts[k]);
    }
    total.c = kept_sum(total.c, c);
    return true;
}

void Program::sum_levels(SumT& s, size_t k, Acc& total, size_t depth, bool filter_met) {
    if (k == s.levels.size()) {
        if (s.filter >= 0 && !filter_met && !beval(s.filter, depth)) return;
        if (s.term_var >= 0) {
            // column (coefficient 1, constant 0) times a number, in the
            // evaluator's order of operands
            if (s.term_coef < 0) {
                total.add(var_column(s.term_var), 1.0);
                total.c = kept(total.c + 0.0);
            } else if (s.coef_first) {
                double lc = scalar(s.term_coef);
                total.add(var_column(s.term_var), kept_product(1.0, lc));
                total.c = kept(total.c + 0.0);
            } else {
                int64_t col = var_column(s.term_var);
                double rc = scalar(s.term_coef);
                total.add(col, kept_product(1.0, rc));
                total.c = kept(total.c + 0.0);
            }
            return;
        }
        if (!s.terms.empty() && add_terms(s, total)) return;
        Acc& t = tmp(depth);
        eval(s.body_node, t, depth + 1);
        for (auto& [col, v] : t.items) total.add(col, v);
        total.c = kept_sum(total.c, t.c);
        return;
    }
    Level& lv = s.levels[k];
    Domain local;
    const Domain& dom = sum_domain(s.levels, k, local);
    if (s.index.level == static_cast<int>(k)) {
        if (s.index.state == KeyIndex::UNBUILT) build_index(s.index, lv, dom, depth);
        if (s.index.state == KeyIndex::READY) {
            const KeyIndex::Span picked = index_lookup(s.index, side(s.index.outer, depth + 1));
            if (picked.begin == picked.end) return;
            Bind bind(*this, lv.slot);
            for (const uint32_t* at = picked.begin; at != picked.end; ++at) {
                vantel::work::tick();
                const uint32_t q = *at;
                cur[static_cast<size_t>(lv.slot)] = &dom[q];
                sum_levels(s, k + 1, total, depth, filter_met || s.index.whole_filter);
            }
            return;
        }
    }
    Bind bind(*this, lv.slot);
    for (const Elem& e : dom) {
        vantel::work::tick();
        cur[static_cast<size_t>(lv.slot)] = &e;
        sum_levels(s, k + 1, total, depth, filter_met);
    }
}

// The key of a filter side in an index: a number (0.0 for -0.0; none for
// NaN, which equals nothing) or a text, hashed by its contents as str does
// (a subclass's own __hash__ is not called: the filter compares contents).
bool Program::text_key(PyObject* str, KeyIndex::Text& out) {
    Py_hash_t h = PyUnicode_Type.tp_hash(str);
    if (h == -1) {
        PyErr_Clear();
        return false;
    }
    out = {str, h};
    return true;
}

void Program::build_index(KeyIndex& ix, Level& lv, const Domain& dom, size_t depth) {
    ix.state = KeyIndex::UNUSABLE;
    Bind bind(*this, lv.slot);
    // The id of each element's value (or none, for NaN), then the elements grouped by id.
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> ids(dom.size(), kNone);
    std::vector<uint32_t> counts;
    // The last few str objects seen and their ids: the same objects recur
    // (a data file holds one object per distinct text).
    constexpr size_t kRecent = 256;
    std::pair<PyObject*, uint32_t> recent[kRecent] = {};
    KeyIndex::Text key{};
    for (size_t q = 0; q < dom.size(); ++q) {
        vantel::work::tick();
        cur[static_cast<size_t>(lv.slot)] = &dom[q];
        Side e;
        try {
            e = side(ix.elem, depth + 1);
            for (int c : ix.checks) beval(c, depth + 1);
        } catch (Fail&) {
            ix.clear();
            return;
        }
        uint32_t id;
        if (e.is_num) {
            if (std::isnan(e.num)) continue;
            id = ix.nums.try_emplace(e.num == 0.0 ? 0.0 : e.num, static_cast<uint32_t>(counts.size())).first->second;
        } else {
            auto& hit = recent[(reinterpret_cast<uintptr_t>(e.str) >> 4) & (kRecent - 1)];
            if (hit.first == e.str) {
                id = hit.second;
            } else {
                if (!text_key(e.str, key)) {
                    ix.clear();
                    return;
                }
                id = ix.texts.try_emplace(key, static_cast<uint32_t>(counts.size())).first->second;
                hit = {e.str, id};
            }
        }
        if (id == counts.size()) counts.push_back(0);
        ++counts[id];
        ids[q] = id;
    }
    ix.start.assign(counts.size() + 1, 0);
    for (size_t k = 0; k < counts.size(); ++k) ix.start[k + 1] = ix.start[k] + counts[k];
    ix.members.resize(ix.start.back());
    std::vector<uint32_t> fill(ix.start.begin(), ix.start.end() - 1);
    for (size_t q = 0; q < ids.size(); ++q)
        if (ids[q] != kNone) ix.members[fill[ids[q]]++] = static_cast<uint32_t>(q);
    ix.state = KeyIndex::READY;
}

KeyIndex::Span Program::index_lookup(const KeyIndex& ix, const Side& o) {
    if (o.is_num) {
        if (std::isnan(o.num)) return {};
        auto it = ix.nums.find(o.num == 0.0 ? 0.0 : o.num);
        return it == ix.nums.end() ? KeyIndex::Span{} : ix.of(it->second);
    }
    KeyIndex::Text key{};
    if (!text_key(o.str, key)) throw Fail{};
    auto it = ix.texts.find(key);
    return it == ix.texts.end() ? KeyIndex::Span{} : ix.of(it->second);
}

void Program::eval(int ni, Acc& out, size_t depth) {
    const LNode& n = lnodes[static_cast<size_t>(ni)];
    // Too deep for this thread's stack: the general path reports it. Leaves
    // recurse no further and go unchecked.
    if (n.kind >= LNode::CHAIN && n.kind <= LNode::SUM && vantel::stack_low()) throw Fail{};
    switch (n.kind) {
        case LNode::NUM:
            out.clear();
            out.c = kept(n.num);
            return;
        case LNode::SLOTNUM: {
            const Elem& e = *cur[static_cast<size_t>(n.slot)];
            if (!e.is_num) throw Fail{};
            out.clear();
            out.c = kept(e.num);
            return;
        }
        case LNode::PARAM: {
            double v = param(params[static_cast<size_t>(n.ref)]);
            out.clear();
            out.c = kept(v);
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
                out.c = kept_sum(out.c, sub ? -t.c : t.c);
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
                for (auto& it : out.items) it.second = kept_product(it.second, rc);
                out.c = kept_product(out.c, rc);
            } else if (!t.items.empty()) {
                double lc = out.c;
                out.take_items_from(t);
                for (auto& it : out.items) it.second = kept_product(lc, it.second);
                out.c = kept_product(lc, t.c);
            } else {
                out.c = kept_product(out.c, t.c);
            }
            return;
        }
        case LNode::DIV: {
            eval(n.a, out, depth + 1);
            Acc& t = tmp(depth);
            eval(n.b, t, depth + 1);
            if (!t.items.empty()) throw Fail{};
            double rc = t.c;
            if (std::fabs(rc) < vantel::tol::kZeroDivisor) throw Fail{};
            // Only a division by 1 or -1 is exact in doubles here.
            if (rc != 1.0 && rc != -1.0) throw Fail{};
            for (auto& it : out.items) it.second = kept_product(it.second, rc);
            out.c = kept_product(out.c, rc);
            return;
        }
        case LNode::NEG:
            eval(n.a, out, depth + 1);
            for (auto& it : out.items) it.second = -it.second;
            out.c = kept(-out.c);
            return;
        case LNode::SUM: {
            out.clear();
            sum_levels(*sums[static_cast<size_t>(n.ref)], 0, out, depth + 1);
            return;
        }
        case LNode::FIELD: {
            double v = number_value(field_item(fields[static_cast<size_t>(n.ref)]));
            out.clear();
            out.c = kept(v);
            return;
        }
    }
}

Program::Side Program::side(const Operand& o, size_t depth) {
    Side s;
    // A whole number at or past 2**53 is compared exactly by the general path (2**53 + 1 > 2**53 as doubles).
    if (o.slot >= 0) {
        const Elem& e = *cur[static_cast<size_t>(o.slot)];
        if (e.is_num) s.is_num = true, s.num = e.is_float ? e.num : kept(e.num);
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

bool Program::beval(int bi, size_t depth) {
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

}  // namespace vantel::tarnwick::tmpl::detail
