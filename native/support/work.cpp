#include "support/work.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/ast.hpp"
#include "support/checked.hpp"
#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/rangebound.hpp"
#include "support/setelems.hpp"

namespace vantel::work {

namespace detail {
std::atomic<int32_t> countdown{1};
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// The clock is read about once a millisecond, however much a unit of work
// costs: the units between two readings follow the time the last ones took,
// within [1, kMostUnits] (a reading costs tens of nanoseconds, the cheapest
// unit a few).
constexpr int64_t kReadEveryNs = 1'000'000;
constexpr int32_t kMostUnits = 1024;
// Other threads, signals and the stop are looked at this often.
constexpr int64_t kStopEveryNs = 20'000'000;

// Touched by the thread that holds the interpreter; atomic only so that a
// thread that ticks while another has released it reads whole values.
std::atomic<int64_t> g_last_read{0}, g_last_stop{0};
std::atomic<int32_t> g_units{64};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// vantel._work when something has imported it (nothing to ask otherwise).
nb::object work_module() {
    // Made on first success (a failed allocation is tried again next time, never kept).
    static PyObject* name = nullptr;
    if (!name && !(name = PyUnicode_InternFromString("vantel._work"))) throw nb::python_error();
    PyObject* m = PyImport_GetModule(name);
    if (!m && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(m);
}

}  // namespace

namespace detail {

void read_clock() {
    constexpr auto relaxed = std::memory_order_relaxed;
    const int64_t now = now_ns();
    const int64_t last = g_last_read.load(relaxed);
    int32_t units = g_units.load(relaxed);
    if (last != 0) {
        const double want = static_cast<double>(units) * static_cast<double>(kReadEveryNs) /
                            static_cast<double>(std::max<int64_t>(now - last, 1));
        units = static_cast<int32_t>(std::clamp(want, 1.0, static_cast<double>(kMostUnits)));
        g_units.store(units, relaxed);
    }
    g_last_read.store(now, relaxed);
    countdown.store(units, relaxed);
    if (now - g_last_stop.load(relaxed) >= kStopEveryNs) stop_point();
}

}  // namespace detail

void stop_point() {
    g_last_stop.store(now_ns(), std::memory_order_relaxed);
    if (!PyGILState_Check()) return;
    // A thread waiting for the interpreter (a server's event loop) takes it
    // here: releasing it hands it over to one that asked.
    PyThreadState* state = PyEval_SaveThread();
    PyEval_RestoreThread(state);
    // Nothing runs over an error a caller is about to raise.
    if (PyErr_Occurred()) return;
    if (PyErr_CheckSignals() < 0) {
        // A handler's error is the handler's, never a model's: no walk passes over it.
        nb::python_error raised;
        mark_passing(raised.value());
        throw raised;
    }
    nb::object m = work_module();
    if (!m.is_valid()) return;
    m.attr("check")();
}

// ---------------------------------------------------------------- the measure

namespace {

// A loop variable in scope while a statement is measured: the ends of its
// domain when it is a range of integers.
struct LoopVar {
    std::string name;
    bool ranged = false;
    long long first = 0, last = 0;
    double size = -1.0;  // the values of its domain, where they could be counted (-1: not)
};

double count_of(long long a, long long b) { return b < a ? 0.0 : static_cast<double>(saturated_range_count(a, b)); }

// The count as a message says it: exact while a double holds it.
std::string count_text(double n) {
    if (n < 9007199254740992.0) return int_text(static_cast<long long>(n));
    return "about " + float_repr(n);
}

class Measure {
public:
    Measure(nb::handle ast, nb::handle data) : ast_(ast), data_(data) {
        nb::object decls = dict_get(ast, "declarations");
        if (PyList_Check(decls.ptr()))
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decls.ptr()); ++i) {
                nb::object d = nb::borrow(PyList_GET_ITEM(decls.ptr(), i));
                PyObject* n = PyDict_Check(d.ptr()) ? dict_item(d, "name") : nullptr;
                if (n && PyUnicode_Check(n)) decls_[std::string(str_view(n))].push_back(d);
            }
    }

    // The instances the loops below `root` walk: a loop's values times the
    // instances of what it holds (at least one each), or the values of a
    // leading part of its domains where that is more (i in I, j in J with J
    // empty walks I).
    double instances(nb::handle root);
    // The columns of the declared decision variables.
    double columns();
    // The columns of one of them: the product of its dimensions that can be sized.
    double block(nb::handle decl);
    // The same, nullopt where a dimension cannot be sized.
    std::optional<double> sized_block(nb::handle decl);

private:
    struct Frame {
        nb::object node;
        Py_ssize_t pos = 0;        // the next child: a list's index, a dict's PyDict_Next position
        PyObject* skip = nullptr;  // a loop's iterators, not walked
        bool shared = false;       // measured once, by its address
        double sum = 0.0;
        double factor = 1.0;  // the loop's values: the product of its domains' sizes
        double walked = 0.0;  // the most values of a leading part of its domains (an empty last one
                              // still has the others walked)
        bool loop = false;
        size_t scope_mark = 0;
    };

    nb::object find_decl(nb::handle name, ast::Kind kind) const {
        if (!PyUnicode_Check(name.ptr())) return nb::none();
        auto it = decls_.find(std::string(str_view(name)));
        if (it == decls_.end()) return nb::none();
        for (const nb::object& d : it->second)
            if (kind == ast::Kind::Unknown || ast::kind(d) == kind) return d;
        return nb::none();
    }
    BoundScope scope(nb::handle env) const {
        return BoundScope{ast_, data_, env, true, [this](nb::handle n, ast::Kind k) { return find_decl(n, k); }};
    }
    // The innermost loop variable of that name in scope.
    const LoopVar* loop_var(const std::string& name) const {
        for (size_t i = vars_.size(); i-- > 0;)
            if (vars_[i].name == name) return &vars_[i];
        return nullptr;
    }
    // The loop variables in scope that an expression reads; false when it
    // reads more than a few, or one whose domain has no integer ends.
    bool loop_reads(nb::handle expr, std::vector<const LoopVar*>& out) const;
    // The ends of a range (with `env` binding loop variables), nullopt when
    // they cannot be evaluated here.
    std::optional<std::pair<long long, long long>> ends(nb::handle start, nb::handle end, nb::handle env) const;
    // The size of the k-th iterator's domain (and its ends when it is a
    // range of integers), nullopt when it cannot be told before the walk.
    std::optional<double> domain(nb::handle iterators, Py_ssize_t k, std::optional<std::pair<long long, long long>>& r);
    std::optional<double> set_size(nb::handle name) const;
    // E when the iterator after the k-th runs over `own`..E, E reading none
    // of the loop's own variables (at the largest value E takes over the
    // outer loops' values); nullopt otherwise.
    std::optional<long long> cut_at(nb::handle iterators, Py_ssize_t k) const;
    std::optional<double> dimension_size(nb::handle dim);
    // The elements a sum over one loop variable visits on one instance where its filter is served by an
    // index of the elements' values (see matched_share); nullopt where it walks them all.
    std::optional<double> matched(nb::handle node, double elements) const;
    // The size of a domain sized by a callable; a failure of the model's is "cannot tell".
    template <class F>
    static auto quietly(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
            return std::nullopt;
        }
    }
    void open(std::vector<Frame>& stack, nb::handle node, bool shared);

    nb::handle ast_, data_;
    std::unordered_map<std::string, std::vector<nb::object>> decls_;
    std::vector<LoopVar> vars_;
    // Nodes measured already (a tree made by hand may share them) and nodes
    // being measured (one that holds itself is left to the builders' own refusal).
    std::unordered_map<PyObject*, double> done_;
    std::unordered_set<PyObject*> open_;
};

bool is_loop(nb::handle node) {
    switch (ast::kind(node)) {
        case ast::Kind::Sum:
        case ast::Kind::MinAgg:
        case ast::Kind::MaxAgg:
        case ast::Kind::ForallConstraint: return true;
        default: return false;
    }
}

// The names a small expression reads; false when it is too large to tell.
bool names_in(nb::handle expr, std::unordered_set<std::string>& out) {
    std::vector<nb::object> todo{nb::borrow(expr)};
    size_t seen = 0;
    while (!todo.empty()) {
        nb::object n = std::move(todo.back());
        todo.pop_back();
        if (++seen > 64) return false;
        if (PyList_Check(n.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(n.ptr()); ++i) todo.push_back(nb::borrow(PyList_GET_ITEM(n.ptr(), i)));
        } else if (PyDict_Check(n.ptr())) {
            if (ast::kind(n) == ast::Kind::Name) {
                PyObject* v = dict_item(n, "value");
                if (v && PyUnicode_Check(v)) out.insert(std::string(str_view(v)));
                continue;
            }
            nb::object values = owned(PyDict_Values(n.ptr()));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) todo.push_back(nb::borrow(PyList_GET_ITEM(values.ptr(), i)));
        }
    }
    return true;
}

bool Measure::loop_reads(nb::handle expr, std::vector<const LoopVar*>& out) const {
    std::unordered_set<std::string> read;
    if (!names_in(expr, read)) return false;  // a bound this large is read at the walk
    for (const std::string& n : read)
        if (const LoopVar* lv = loop_var(n)) {
            if (!lv->ranged) return false;
            out.push_back(lv);
        }
    return out.size() <= 3;
}

std::optional<std::pair<long long, long long>> Measure::ends(nb::handle start, nb::handle end, nb::handle env) const {
    return quietly([&]() -> std::optional<std::pair<long long, long long>> {
        BoundScope s = scope(env);
        return std::make_pair(eval_range_bound_int(start, s), eval_range_bound_int(end, s));
    });
}

std::optional<long long> Measure::cut_at(nb::handle iterators, Py_ssize_t k) const {
    nb::handle it = PyList_GET_ITEM(iterators.ptr(), k);
    nb::handle next = PyList_GET_ITEM(iterators.ptr(), k + 1);
    PyObject* own = PyDict_Check(it.ptr()) ? dict_item(it, "iterator") : nullptr;
    PyObject* rng = PyDict_Check(next.ptr()) ? dict_item(next, "range") : nullptr;
    if (!own || !PyUnicode_Check(own) || !rng || ast::kind(rng) != ast::Kind::RangeSpecifier) return std::nullopt;
    PyObject* start = dict_item(rng, "start");
    PyObject* end = dict_item(rng, "end");
    PyObject* sv = start && ast::kind(start) == ast::Kind::Name ? dict_item(start, "value") : nullptr;
    if (!end || !sv || !PyUnicode_Check(sv) || PyUnicode_Compare(sv, own) != 0) return std::nullopt;
    std::unordered_set<std::string> read;
    if (!names_in(end, read)) return std::nullopt;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(iterators.ptr()); ++j) {
        nb::handle other = PyList_GET_ITEM(iterators.ptr(), j);
        PyObject* v = PyDict_Check(other.ptr()) ? dict_item(other, "iterator") : nullptr;
        if (v && PyUnicode_Check(v) && read.count(std::string(str_view(v)))) return std::nullopt;
    }
    std::vector<const LoopVar*> reads;
    if (!loop_reads(end, reads)) return std::nullopt;
    std::optional<long long> most;
    for (unsigned combo = 0; combo < (1u << reads.size()); ++combo) {
        nb::dict env = new_dict();
        for (size_t v = 0; v < reads.size(); ++v)
            env[new_str(reads[v]->name)] = nb::int_((combo >> v) & 1u ? reads[v]->last : reads[v]->first);
        auto e = quietly([&]() -> std::optional<long long> { return eval_range_bound_int(nb::handle(end), scope(env)); });
        if (!e) return std::nullopt;
        most = most ? std::max(*most, *e) : *e;
    }
    return most;
}

std::optional<double> Measure::set_size(nb::handle name) const {
    if (!PyUnicode_Check(name.ptr())) return std::nullopt;
    nb::object v = dict_get(data_, name);
    nb::object els = v.is_none() ? nb::object() : set_elements(v);
    if (!els.is_valid() || els.is_none()) {
        nb::object decl = find_decl(name, ast::Kind::Unknown);
        if (PyDict_Check(decl.ptr())) {
            PyObject* inline_els = dict_item(decl, "elements");
            if (!inline_els) inline_els = dict_item(decl, "value");
            if (inline_els && (PyList_Check(inline_els) || PyTuple_Check(inline_els))) els = nb::borrow(inline_els);
        }
    }
    if (!els.is_valid() || els.is_none()) return std::nullopt;
    Py_ssize_t n = PyObject_Length(els.ptr());
    if (n < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<double>(n);
}

std::optional<double> Measure::domain(nb::handle iterators, Py_ssize_t k,
                                      std::optional<std::pair<long long, long long>>& r) {
    r.reset();
    nb::handle it = PyList_GET_ITEM(iterators.ptr(), k);
    PyObject* rng = PyDict_Check(it.ptr()) ? dict_item(it, "range") : nullptr;
    if (!rng) return std::nullopt;
    nb::handle range(rng);
    switch (ast::kind(range)) {
        case ast::Kind::RangeSpecifier: {
            PyObject* start = dict_item(range, "start");
            PyObject* end = dict_item(range, "end");
            if (!start || !end) return std::nullopt;
            std::vector<const LoopVar*> reads;
            if (!loop_reads(range, reads)) return std::nullopt;
            if (reads.empty()) {
                r = ends(start, end, nb::handle());
                if (!r) return std::nullopt;
            } else {
                // Sized at the extreme values of the loop variables it reads,
                // the mean of their sizes: exact where a size follows the
                // values linearly (i..n, 1..i, i+1..n over a range).
                double sum = 0.0;
                for (unsigned combo = 0; combo < (1u << reads.size()); ++combo) {
                    nb::dict env = new_dict();
                    for (size_t v = 0; v < reads.size(); ++v) {
                        const LoopVar& lv = *reads[v];
                        env[new_str(lv.name)] = nb::int_((combo >> v) & 1u ? lv.last : lv.first);
                    }
                    auto e = ends(start, end, env);
                    if (!e) return std::nullopt;
                    sum += count_of(e->first, e->second);
                    // A later loop reading this one sees its widest ends.
                    if (!r) r = e;
                    r = std::make_pair(std::min(r->first, e->first), std::max(r->second, e->second));
                }
                return sum / static_cast<double>(1u << reads.size());
            }
            // A large range whose next loop runs over `own`..E ends at E, as
            // the builders' walks do (E naming none of this loop's variables).
            if (walk_worth_cutting(r->first, r->second) && k + 1 < PyList_GET_SIZE(iterators.ptr()))
                if (auto e = cut_at(iterators, k)) r->second = std::max(std::min(r->second, *e), r->first - 1);
            // One range past the largest is refused as the walk would refuse it.
            check_range_size(r->first, r->second);
            return count_of(r->first, r->second);
        }
        case ast::Kind::NamedRange:
        case ast::Kind::NamedSet:
        case ast::Kind::NamedSetDimension: {
            PyObject* name = dict_item(range, "name");
            if (!name) return std::nullopt;
            r = quietly([&] { return named_range_bounds(nb::handle(name), scope(nb::handle())); });
            if (!r) return set_size(name);
            if (walk_worth_cutting(r->first, r->second) && k + 1 < PyList_GET_SIZE(iterators.ptr()))
                if (auto e = cut_at(iterators, k)) r->second = std::max(std::min(r->second, *e), r->first - 1);
            check_range_size(r->first, r->second);
            return count_of(r->first, r->second);
        }
        case ast::Kind::IndexedSet: {
            // The largest of the array's sets: an upper bound whatever the index.
            PyObject* name = dict_item(range, "name");
            if (!name) return std::nullopt;
            nb::object v = dict_get(data_, name);
            nb::object entries;
            if (PyDict_Check(v.ptr())) entries = owned(PyDict_Values(v.ptr()));
            else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) entries = v;
            else return std::nullopt;
            double most = 0.0;
            nb::object seq = owned(PySequence_Fast(entries.ptr(), "entries"));
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
                nb::object els = set_elements(PySequence_Fast_GET_ITEM(seq.ptr(), i));
                if (els.is_none()) return std::nullopt;
                Py_ssize_t n = PyObject_Length(els.ptr());
                if (n < 0) {
                    PyErr_Clear();
                    return std::nullopt;
                }
                most = std::max(most, static_cast<double>(n));
            }
            return most;
        }
        default: return std::nullopt;
    }
}

std::optional<double> Measure::dimension_size(nb::handle dim) {
    switch (ast::kind(dim)) {
        case ast::Kind::RangeIndex: {
            PyObject* start = dict_item(dim, "start");
            PyObject* end = dict_item(dim, "end");
            if (!start || !end) return std::nullopt;
            auto e = ends(start, end, nb::handle());
            if (!e) return std::nullopt;
            return count_of(e->first, e->second);
        }
        case ast::Kind::NamedRangeDimension:
        case ast::Kind::NamedSetDimension: {
            PyObject* name = dict_item(dim, "name");
            if (!name) return std::nullopt;
            auto r = quietly([&] { return named_range_bounds(nb::handle(name), scope(nb::handle())); });
            if (r) return count_of(r->first, r->second);
            return set_size(name);
        }
        default: return std::nullopt;
    }
}

double Measure::block(nb::handle decl) {
    PyObject* dims = dict_item(decl, "dimensions");
    if (!dims || !PyList_Check(dims)) return 1.0;
    nb::object dl = nb::borrow(dims);
    double n = 1.0;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(dl.ptr()); ++j)
        if (auto s = dimension_size(PyList_GET_ITEM(dl.ptr(), j))) n = std::min(n * *s, 1e300);
    return n;
}

std::optional<double> Measure::sized_block(nb::handle decl) {
    PyObject* dims = dict_item(decl, "dimensions");
    if (!dims || !PyList_Check(dims)) return std::nullopt;
    nb::object dl = nb::borrow(dims);
    double n = 1.0;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(dl.ptr()); ++j) {
        auto s = dimension_size(PyList_GET_ITEM(dl.ptr(), j));
        if (!s) return std::nullopt;
        n = std::min(n * *s, 1e300);
    }
    return n;
}

double Measure::columns() {
    double total = 0.0;
    nb::object decls = dict_get(ast_, "declarations");
    if (!PyList_Check(decls.ptr())) return 0.0;
    nb::object held = owned(PyList_GetSlice(decls.ptr(), 0, PyList_GET_SIZE(decls.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
        nb::handle d = PyList_GET_ITEM(held.ptr(), i);
        ast::Kind k = ast::kind(d);
        if (k == ast::Kind::Dvar) total += 1.0;
        // A dimension that cannot be sized here counts one value.
        else if (k == ast::Kind::DvarIndexed) total += block(d);
    }
    return total;
}

namespace {

// The conjuncts of a filter (a few levels of `&&`; deeper ones count as one).
void conjuncts_of(nb::handle f, std::vector<nb::handle>& out, int depth = 0) {
    if (depth < 32 && ast::kind(f) == ast::Kind::And) {
        PyObject* l = dict_item(f, "left");
        PyObject* r = dict_item(f, "right");
        if (l && r) {
            conjuncts_of(l, out, depth + 1);
            conjuncts_of(r, out, depth + 1);
            return;
        }
    }
    out.push_back(f);
}

}  // namespace

// A sum over one loop variable v filtered by `elem == u` (one conjunct of its filter), elem reading v and
// no other loop variable and u an enclosing loop's variable: the builders find the elements whose elem
// equals u by an index of their values (the templates' key index, the Gurobi programs' groups), and as u
// runs over its domain's distinct values each element is met once. An instance visits elements / |u's
// domain| of them on average, and the enclosing loops' instances together the elements (times the
// loops that u does not read).
std::optional<double> Measure::matched(nb::handle node, double elements) const {
    if (ast::kind(node) != ast::Kind::Sum) return std::nullopt;
    PyObject* its = dict_item(node, "iterators");
    PyObject* filter = dict_item(node, "index_constraint");
    if (!its || !PyList_Check(its) || PyList_GET_SIZE(its) != 1 || !filter || !PyDict_Check(filter))
        return std::nullopt;
    PyObject* it = PyList_GET_ITEM(its, 0);
    PyObject* own = PyDict_Check(it) ? dict_item(it, "iterator") : nullptr;
    if (!own || !PyUnicode_Check(own)) return std::nullopt;
    const std::string v(str_view(own));
    std::vector<nb::handle> parts;
    conjuncts_of(filter, parts);
    // The other conjuncts are read on each element met: they may read v, but no enclosing loop's variable.
    auto reads_own_only = [&](nb::handle e) {
        std::unordered_set<std::string> read;
        if (!names_in(e, read)) return false;
        for (const std::string& n : read)
            if (n != v && loop_var(n)) return false;
        return true;
    };
    auto named = [](nb::handle e, const std::string& name) {
        PyObject* n = ast::kind(e) == ast::Kind::Name ? dict_item(e, "value") : nullptr;
        return n && PyUnicode_Check(n) && str_view(n) == name;
    };
    for (nb::handle c : parts) {
        if (ast::kind(c) != ast::Kind::Binop || ast::op(c) != ast::Op::Eq) continue;
        PyObject* sides[2] = {dict_item(c, "left"), dict_item(c, "right")};
        if (!sides[0] || !sides[1]) continue;
        for (int k = 0; k < 2; ++k) {
            nb::handle elem = sides[k], outer = sides[1 - k];
            // v itself, or a field of it.
            PyObject* base = ast::kind(elem) == ast::Kind::FieldAccess ? dict_item(elem, "base") : nullptr;
            if (!named(elem, v) && !(base && named(base, v))) continue;
            PyObject* u = ast::kind(outer) == ast::Kind::Name ? dict_item(outer, "value") : nullptr;
            if (!u || !PyUnicode_Check(u) || str_view(u) == v) continue;
            const LoopVar* lu = loop_var(std::string(str_view(u)));
            if (!lu || !(lu->size >= 1.0)) continue;
            bool rest = true;
            for (nb::handle other : parts)
                if (!other.is(c)) rest = rest && reads_own_only(other);
            if (!rest) continue;
            return elements / lu->size;
        }
    }
    return std::nullopt;
}

void Measure::open(std::vector<Frame>& stack, nb::handle node, bool shared) {
    Frame f;
    f.node = nb::borrow(node);
    f.shared = shared;
    f.scope_mark = vars_.size();
    PyObject* its = PyDict_Check(node.ptr()) && is_loop(node) ? dict_item(node, "iterators") : nullptr;
    if (its && PyList_Check(its)) {
        f.loop = true;
        // The iterators' own nodes hold no loops worth counting.
        f.skip = its;
        nb::object iters = owned(PyList_GetSlice(its, 0, PyList_GET_SIZE(its)));
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(iters.ptr()); ++k) {
            std::optional<std::pair<long long, long long>> r;
            std::optional<double> n = domain(iters, k, r);
            const double values = n ? *n : -1.0;
            // A sum served by an index of its elements' values visits the matches alone.
            if (n && k == 0 && PyList_GET_SIZE(iters.ptr()) == 1)
                if (auto m = matched(node, *n)) n = m;
            // A domain that cannot be sized here is sized by its walk.
            f.walked = std::max(f.walked, f.factor);
            if (n) f.factor = std::min(f.factor * *n, 1e300);
            nb::handle it = PyList_GET_ITEM(iters.ptr(), k);
            PyObject* name = PyDict_Check(it.ptr()) ? dict_item(it, "iterator") : nullptr;
            if (name && PyUnicode_Check(name))
                vars_.push_back(LoopVar{std::string(str_view(name)), r.has_value(), r ? r->first : 0,
                                        r ? r->second : 0, values});
        }
    }
    if (shared) open_.insert(node.ptr());
    stack.push_back(std::move(f));
}

double Measure::instances(nb::handle root) {
    if (!PyDict_Check(root.ptr()) && !PyList_Check(root.ptr())) return 0.0;
    std::vector<Frame> stack;
    double result = 0.0;
    open(stack, root, true);
    while (!stack.empty()) {
        tick();
        Frame& f = stack.back();
        // The next child (borrowed: the node, held by the frame, holds it).
        PyObject* c = nullptr;
        if (PyList_Check(f.node.ptr())) {
            if (f.pos < PyList_GET_SIZE(f.node.ptr())) c = PyList_GET_ITEM(f.node.ptr(), f.pos++);
        } else {
            PyObject* key;
            if (!PyDict_Next(f.node.ptr(), &f.pos, &key, &c)) c = nullptr;
        }
        if (c) {
            if (c == f.skip || (!PyDict_Check(c) && !PyList_Check(c))) continue;
            // A node held once (every node a parsed model has) is met once; one that is held more often
            // (a tree made by hand may share nodes, or hold one in itself) is measured once and followed
            // only where it is not open already.
            const bool shared = Py_REFCNT(c) > 1;
            if (shared) {
                if (auto d = done_.find(c); d != done_.end()) {
                    f.sum = std::min(f.sum + d->second, 1e300);
                    continue;
                }
                if (open_.count(c)) continue;
            }
            open(stack, c, shared);  // `f` is not used after this
            continue;
        }
        const double value = f.loop ? std::max(f.walked, std::min(f.factor * std::max(1.0, f.sum), 1e300)) : f.sum;
        if (f.shared) {
            open_.erase(f.node.ptr());
            done_[f.node.ptr()] = value;
        }
        vars_.resize(f.scope_mark);
        stack.pop_back();
        if (stack.empty()) result = value;
        else stack.back().sum = std::min(stack.back().sum + value, 1e300);
    }
    return result;
}

}  // namespace

std::optional<double> declared_columns(nb::handle ast, nb::handle data, nb::handle decl) {
    if (!PyDict_Check(ast.ptr()) || !PyDict_Check(decl.ptr())) return std::nullopt;
    nb::object held_ast = nb::borrow(ast);
    nb::object held_data = PyDict_Check(data.ptr()) ? nb::borrow(data) : nb::object(new_dict());
    nb::object held_decl = nb::borrow(decl);
    Measure m(held_ast, held_data);
    return m.sized_block(held_decl);
}

void check_model_work(nb::handle ast, nb::handle data) {
    if (!PyDict_Check(ast.ptr())) return;
    // The nodes measured are held by the tree; the tree is held here.
    nb::object held_ast = nb::borrow(ast);
    nb::object held_data = PyDict_Check(data.ptr()) ? nb::borrow(data) : nb::object(new_dict());
    Measure m(held_ast, held_data);
    double total = 0.0;
    auto statement = [&](nb::handle node, const char* what) {
        double n = with_lineno(node, [&] { return m.instances(node); });
        if (n > kMaxInstances)
            with_lineno(node, [&] {
                raise_semantic(std::string("Unsupported size: the loops of ") + what + " walk " + count_text(n) +
                               " instances (each loop's values for every value of the loops around it), more than "
                               "the " + count_text(kMaxInstances) + " one statement may walk. Hint: loop over the "
                               "combinations that matter (a set of tuples, or a filter on an outer loop) instead of "
                               "whole ranges, or loop over fewer values.");
            });
        total += n;
    };
    nb::object objective = dict_get(held_ast, "objective");
    if (PyDict_Check(objective.ptr())) statement(objective, "the objective");
    nb::object constraints = dict_get(held_ast, "constraints");
    if (PyList_Check(constraints.ptr())) {
        nb::object cons = owned(PyList_GetSlice(constraints.ptr(), 0, PyList_GET_SIZE(constraints.ptr())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cons.ptr()); ++i)
            statement(PyList_GET_ITEM(cons.ptr(), i), "this constraint");
    }
    nb::object mod = work_module();
    if (!mod.is_valid()) return;
    nb::object limit = mod.attr("size_limit")();
    if (limit.is_none()) return;
    mod.attr("check_size")(nb::int_(static_cast<long long>(std::min(m.columns(), 9e18))),
                           nb::int_(static_cast<long long>(std::min(total, 9e18))));
}

}  // namespace vantel::work
