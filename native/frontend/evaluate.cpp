// Evaluation of ground values in the model (inline parameters, asserts,
// folded function calls) with Python's own arithmetic, a float result being
// the double nearest the exact result of the numbers as written.
#include "frontend/model_parser.hpp"

#include <cmath>
#include <unordered_map>

#include "support/rational.hpp"
#include "support/tolerances.hpp"
#include "support/written.hpp"

namespace vantel::frontend::detail {

// The raw result of eval_top is handed to conform together with elem, so the caller gets what
// conform returns and not the evaluated object itself.
nb::object ModelParser::eval_value(const Ex& e, const std::string& owner, const std::string& elem, long line) {
    return conform(eval_top(e.node, owner, line), elem, owner, line, false);
}

namespace {

// The floats made by the evaluation in progress and the exact values they
// round, each float held so that its address names it until the end.
struct Made {
    // Number of ExactScope objects now alive. made_float records exact values only while it is
    // above zero.
    int depth = 0;
    // Keyed by object address, with the float held in the entry. Without that reference a freed
    // float's address could be reused by another float, which would then be read with the wrong
    // exact value.
    std::unordered_map<PyObject*, std::pair<nb::object, vantel::rat::Rat>> exact;
};
Made& made() {
    static Made m;  // under the GIL
    return m;
}

// Rounds z once and, inside an ExactScope, remembers z under the new object. Outside a scope the
// float is returned unrecorded, and rational_of later reads it by its decimal text like any other
// float.
nb::object made_float(const vantel::rat::Rat& z) {
    nb::object f = owned(PyFloat_FromDouble(vantel::rat::to_double(z)));
    if (made().depth > 0) made().exact[f.ptr()] = {f, z};
    return f;
}

}  // namespace

// Scopes may nest: all of them share one table, so an inner evaluation can read the exact values
// of floats made by the outer one.
ExactScope::ExactScope() { ++made().depth; }
ExactScope::~ExactScope() {
    // Only the outermost scope empties the table. Going from depth 2 to 1 keeps every entry, since
    // the outer evaluation may still hold those floats. Clearing drops Python references, so the
    // GIL must be held here.
    if (--made().depth == 0) made().exact.clear();
}

// A number as the rational it is: a float this evaluation made as the exact
// value it rounds, any other float as its shortest decimal (the number
// written), an int as itself (false past 127 bits, inf, nan).
static bool rational_of(nb::handle v, vantel::rat::Rat& out) {
    if (PyFloat_Check(v.ptr())) {
        // The lookup is by identity, not by value: an equal double in another object is not found.
        // Code that passes a made float along must therefore pass the same object to keep its
        // exact value.
        auto it = made().exact.find(v.ptr());
        std::string text;
        out = it != made().exact.end()           ? it->second.second
              : vantel::written_text(v.ptr(), text) ? vantel::rat::of_text(text)
                                                    : vantel::rat::of_double(PyFloat_AS_DOUBLE(v.ptr()));
        return out.ok();
    }
    if (!PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    // On overflow this call returns -1 and sets the flag without raising. An int outside the range
    // of long long thus gives false, and the callers fall back on Python's own arithmetic.
    const long long w = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow || (w == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = vantel::rat::Rat::whole(w);
    return true;
}

// A float result r of a and b is the double nearest their exact result, the
// numbers read as written: a hundred 0.03 sum to 3, not 2.999999999999995.
static nb::object written_result(ast::Op op, nb::handle a, nb::handle b, nb::object r) {
    // An int result is already exact and stays an int, and inf or nan has no rational, so both are
    // returned as Python computed them.
    if (!PyFloat_Check(r.ptr()) || !std::isfinite(PyFloat_AS_DOUBLE(r.ptr()))) return r;
    vantel::rat::Rat x, y;
    // If either operand has no rational, Python's rounded result stands and is not recorded, so
    // later steps read it as a written number.
    if (!rational_of(a, x) || !rational_of(b, y)) return r;
    // The last branch takes every operator that is not Add, Sub or Mul. apply_arith calls this for
    // those three and Div alone, and has refused a zero divisor by then.
    const vantel::rat::Rat z = op == ast::Op::Add   ? vantel::rat::add(x, y)
                               : op == ast::Op::Sub ? vantel::rat::sub(x, y)
                               : op == ast::Op::Mul ? vantel::rat::mul(x, y)
                                                    : vantel::rat::div(x, y);
    if (!z.ok()) return r;
    // The float Python computed is dropped for one rounded from z. 1/3 is recorded as the rational
    // 1/3, so a following * 3 gives exactly 1.
    return made_float(z);
}

nb::object to_number(nb::handle v, const std::string& owner, long line) {
    // A Python bool is also an int, so this test must come first. Otherwise True would pass the
    // next line and stay a bool instead of becoming a plain 1.
    if (PyBool_Check(v.ptr())) return nb::int_(v.ptr() == Py_True ? 1 : 0);
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return nb::borrow(v);
    throw TextError{"Type mismatch in arithmetic: " + vantel::py_repr(v) + " in the value of '" + owner + "'", line};
}

// PyObject_IsTrue gives -1 when the object's own truth test raises. That exception is passed on
// rather than read as true.
bool truth(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Looks in the given data first and then at the value held by the symbol, so an entry in the data
// wins over an inline value. A symbol found in neither place is an error, except for an inline
// range.
nb::object ModelParser::symbol_value(Symbol& s, const std::string& name, const std::string& owner, long line) {
    if (has_data_) {
        PyObject* v = PyDict_GetItemWithError(data_.ptr(), new_str(name).ptr());
        // A null result means either a missing key or a raised exception, and only the error
        // indicator tells them apart.
        if (!v && PyErr_Occurred()) throw nb::python_error();
        if (v) return nb::borrow(v);
    }
    if (s.value.is_valid()) return s.value;
    // An inline range has its bounds in the declaration and no value object. None tells the caller
    // to evaluate the bounds itself, as card() does in eval_funcall.
    if (s.kind == K::RangeDeclarationInline) return nb::none();
    fail("Parameter '" + name + "' not found in the data: the value of '" + owner + "' needs it" +
             (has_data_ ? std::string() : std::string(" (no data was given)")),
         line);
}

nb::object ModelParser::eval_name(const std::string& name, const std::string& owner, long line) {
    // The bindings are searched from the newest back, and before the symbols, so an inner iterator
    // hides an outer one of the same name and either hides a parameter.
    for (auto it = env_.rbegin(); it != env_.rend(); ++it)
        if (it->first == name) return it->second;
    Symbol* s = find_symbol(name);
    if (!s) fail("Undeclared symbol '" + name + "'", line);
    // Decision variables and decision expressions have no value before solving, so neither can
    // appear in a ground value.
    if (s->is_dvar || s->is_dexpr)
        fail("Unsupported use of the decision variable '" + name + "' in the value of '" + owner + "'", line);
    if (s->kind == K::RangeDeclarationInline) {
        // A range used as a number means its end.
        return eval(s->decl["end"], owner, line);
    }
    if (s->kind == K::RangeDeclarationExternal) {
        nb::object r = symbol_value(*s, name, owner, line);
        // A range from the data that is a dict with an end is read as that end, matching the
        // inline case above. Data of another shape is returned as it came.
        if (PyDict_Check(r.ptr()) && item(r, "end")) return r["end"];
        return r;
    }
    return symbol_value(*s, name, owner, line);
}

// Evaluates all indices first, then looks the element up in one of two ways: by key when the value
// is a dict, or level by level through nested lists, where each index is turned into a zero-based
// position by its declared dimension.
nb::object ModelParser::eval_indexed(nb::handle n, const std::string& owner, long line) {
    const std::string name = text_of(n["name"]);
    Symbol* s = find_symbol(name);
    if (!s) fail("Undeclared symbol '" + name + "'", line);
    if (s->is_dvar) fail("Unsupported use of the decision variable '" + name + "' in the value of '" + owner + "'", line);
    nb::object cur = symbol_value(*s, name, owner, line);
    nb::list dims = nb::borrow<nb::list>(n["dimensions"]);
    std::vector<nb::object> keys;
    for (nb::handle d : dims) keys.push_back(eval(index_to_expr(d), owner, line));
    if (PyDict_Check(cur.ptr())) {
        nb::object key = keys[0];
        // Several indices form one tuple key, while a single index is used bare: p[1, 2] looks up
        // (1, 2), and p[3] looks up 3 and not (3,).
        if (keys.size() > 1) {
            nb::list kl = new_list();
            for (auto& k : keys) kl.append(k);
            key = owned(PyList_AsTuple(kl.ptr()));
        }
        PyObject* v = PyDict_GetItemWithError(cur.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            fail("Parameter '" + name + "' not found for the index " + vantel::py_repr(key) + " in the value of '" +
                     owner + "'",
                 line);
        }
        return nb::borrow(v);
    }
    nb::list decl_dims = new_list();
    if (PyObject* dd = item(s->decl, "dimensions")) decl_dims = nb::borrow<nb::list>(dd);
    // Each pass goes down one list level. With fewer indices than levels the result is the inner
    // list that was reached; with more, the list test below fails.
    for (size_t k = 0; k < keys.size(); ++k) {
        if (!PyList_Check(cur.ptr()))
            fail("Parameter '" + name + "' not found with " + int_text(keys.size()) + " indices in the value of '" +
                     owner + "'",
                 line);
        // Stays -1 unless a branch below finds a place, so an index that fits no branch ends in
        // the range check as not found.
        Py_ssize_t pos = -1;
        nb::handle dim = k < decl_dims.size() ? decl_dims[k] : nb::handle();
        if (dim.is_valid() && item(dim, "start")) {
            nb::object start = eval(dim["start"], owner, line);
            // With a dimension declared 5..9, the key 7 gives position 7 - 5 = 2.
            nb::object off = owned(PyNumber_Subtract(to_number(keys[k], owner, line).ptr(), start.ptr()));
            if (!off.is_valid()) throw nb::python_error();
            // A float offset is refused even when it is whole: key 2.0 less start 1 is 1.0, which
            // leaves -1.
            pos = PyLong_Check(off.ptr()) ? PyLong_AsSsize_t(off.ptr()) : -1;
            // An offset too large for Py_ssize_t raises and returns -1. The exception is cleared
            // so that the check below reports the index in the model's own terms.
            if (pos == -1 && PyErr_Occurred()) PyErr_Clear();
        } else if (dim.is_valid() && (is_kind(dim, K::NamedSetDimension) || is_kind(dim, K::NamedRangeDimension))) {
            std::string sn = text_of(dim["name"]);
            Symbol* ss = find_symbol(sn);
            nb::object elems = ss ? symbol_value(*ss, sn, owner, line) : nb::none();
            if (PyDict_Check(elems.ptr()) && item(elems, "start")) {
                // The same offset rule for a range that came from the data. A non-integer offset
                // makes the conversion raise, which is cleared two lines on and leaves the
                // position at -1.
                nb::object off = owned(PyNumber_Subtract(keys[k].ptr(), elems["start"].ptr()));
                if (!off.is_valid()) throw nb::python_error();
                pos = PyLong_AsSsize_t(off.ptr());
                if (pos == -1 && PyErr_Occurred()) PyErr_Clear();
            } else if (PyList_Check(elems.ptr())) {
                // An element's __eq__ may change the set: each element is held
                // while it is compared, and the length is read at every step.
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elems.ptr()); ++i) {
                    nb::object el = nb::borrow(PyList_GET_ITEM(elems.ptr(), i));
                    int eq = PyObject_RichCompareBool(el.ptr(), keys[k].ptr(), Py_EQ);
                    if (eq < 0) throw nb::python_error();
                    if (eq) {
                        pos = i;
                        break;
                    }
                }
            }
        } else if (PyLong_Check(keys[k].ptr())) {
            // Without a usable dimension, indices count from 1. A failed conversion returns -1,
            // which becomes -2 after the subtraction; hence the test for -2 on the next line. Key
            // -1 also gives -2 but sets no error.
            pos = PyLong_AsSsize_t(keys[k].ptr()) - 1;
            if (pos == -2 && PyErr_Occurred()) PyErr_Clear();
        }
        // Negative positions are refused here because they must not count from the end as they
        // would in Python, and PyList_GET_ITEM below does no bounds check.
        if (pos < 0 || pos >= PyList_GET_SIZE(cur.ptr()))
            fail("Parameter '" + name + "' not found for the index " + vantel::py_repr(keys[k]) + " in the value of '" +
                     owner + "'",
                 line);
        // The element gets its own reference before the old list is released, so it survives even
        // if that list was its last owner.
        cur = nb::borrow(PyList_GET_ITEM(cur.ptr(), pos));
    }
    return cur;
}

nb::object ModelParser::eval_funcall(nb::handle n, const std::string& owner, long line) {
    const std::string nm = text_of(n["name"]);
    nb::list args = nb::borrow<nb::list>(n["args"]);
    // card() is handled before the arguments are evaluated, since it needs the named set or range
    // itself. A range passed through eval would turn into its end.
    if (nm == "card") {
        nb::handle a = args[0];
        if (!is_kind(a, K::Name)) fail("Unsupported argument of card() in the value of '" + owner + "'", line);
        std::string sn = text_of(a["value"]);
        Symbol* s = find_symbol(sn);
        if (!s) fail("Undeclared symbol '" + sn + "'", line);
        nb::object v = symbol_value(*s, sn, owner, line);
        // Both bounds belong to a range, so 3..7 has 7 - 3 + 1 = 5 members.
        if (PyDict_Check(v.ptr()) && item(v, "type")) {
            nb::object span = owned(PyNumber_Subtract(v["end"].ptr(), v["start"].ptr()));
            if (!span.is_valid()) throw nb::python_error();
            return owned(PyNumber_Add(span.ptr(), nb::int_(1).ptr()));
        }
        // symbol_value gives no bounds for an inline range, so they are evaluated from the
        // declaration.
        if (s->kind == K::RangeDeclarationInline) {
            nb::object a0 = eval(s->decl["start"], owner, line), b0 = eval(s->decl["end"], owner, line);
            nb::object span = owned(PyNumber_Subtract(b0.ptr(), a0.ptr()));
            if (!span.is_valid()) throw nb::python_error();
            return owned(PyNumber_Add(span.ptr(), nb::int_(1).ptr()));
        }
        Py_ssize_t len = PyObject_Length(v.ptr());
        if (len < 0) {
            clear_error();
            fail("Unsupported argument of card() in the value of '" + owner + "'", line);
        }
        return nb::int_(len);
    }
    // The other functions use the first argument alone, as a number; a bool counts as 0 or 1.
    nb::object x = to_number(eval(args[0], owner, line), owner, line);
    nb::object math = nb::module_::import_("math");
    // Of an exact number, the exact result: floor(0.1 * 3 * 10) is 3, as the back ends read it.
    vantel::rat::Rat q;
    // sqrt is left out because a root is in general not rational. Ints skip this block and are
    // handled by Python below, as are floats with no rational.
    if (PyFloat_Check(x.ptr()) && nm != "sqrt" && rational_of(x, q)) {
        if (nm == "abs") return made_float(vantel::rat::abs(q));
        vantel::rat::i128 w = 0;
        // Truncation goes toward zero, so the sign picks the direction: 2.5 is floored to 2, and
        // -2.5 goes to the ceiling, -2.
        if (nm == "floor" || (nm == "trunc" && q.p >= 0)) w = vantel::rat::floor(q);
        else if (nm == "ceil" || nm == "trunc") w = vantel::rat::ceil(q);
        else if (nm == "round") {
            // Rounds half to even, as Python does: take the floor, then compare the remaining
            // fraction with 1/2. For 2.5 the floor 2 is even and stays; for 3.5 the floor 3 is odd
            // and becomes 4; for -2.5 the floor -3 is odd and becomes -2.
            w = vantel::rat::floor(q);
            vantel::rat::i128 m = q.p % q.q;
            // The remainder takes the sign of the dividend in C++. For -5/2 it is -1, and adding 2
            // gives 1, the distance above the floor -3 in halves.
            if (m < 0) m += q.q;
            const int c = vantel::rat::cmp(vantel::rat::Rat{m, q.q}, vantel::rat::Rat{1, 2});
            if (c > 0 || (c == 0 && w % 2 != 0)) ++w;
        }
        if (nm == "floor" || nm == "ceil" || nm == "trunc" || nm == "round")
            return owned(PyLong_FromString(vantel::rat::text(w).c_str(), nullptr, 10));
    }
    if (nm == "abs") return owned(PyNumber_Absolute(x.ptr()));
    if (nm == "sqrt") {
        if (PyObject_RichCompareBool(x.ptr(), nb::int_(0).ptr(), Py_LT) == 1) fail("Unsupported sqrt of a negative number in the value of '" + owner + "'", line);
        return math.attr("sqrt")(x);
    }
    // A float can get here only without an exact rational. For inf and nan, math.floor, math.ceil
    // and math.trunc raise, and that Python exception goes to the caller.
    if (nm == "floor") return math.attr("floor")(x);
    if (nm == "ceil") return math.attr("ceil")(x);
    if (nm == "trunc") return math.attr("trunc")(x);
    if (nm == "round") return nb::module_::import_("builtins").attr("round")(x);
    fail("Unsupported function '" + nm + "'", line);
}

// Returns a new list of the values an iterator runs over. Ranges include both ends, and a start
// above the end gives an empty list.
nb::list ModelParser::domain(nb::handle range, const std::string& owner, long line) {
    nb::list out = new_list();
    auto span = [&](nb::handle a, nb::handle b) {
        nb::object lo = to_number(a, owner, line), hi = to_number(b, owner, line);
        // A float bound is refused even when it is whole, such as 3.0; a bool has already become
        // an int.
        if (!PyLong_Check(lo.ptr()) || !PyLong_Check(hi.ptr())) fail("Range bounds must be integer-valued", line);
        long long l = 0, h = 0;
        if (!small_int(lo, l) || !small_int(hi, h)) fail("Unsupported size: range bounds in the value of '" + owner + "' are too large", line);
        // The size is charged to the evaluation budget before the list is filled, so an oversized
        // range is refused before it takes memory.
        spend(span_size(l, h), owner, line);
        for (long long i = l; i <= h; ++i) out.append(nb::int_(i));
    };
    if (is_kind(range, K::RangeSpecifier)) {
        span(eval(range["start"], owner, line), eval(range["end"], owner, line));
        return out;
    }
    const std::string name = text_of(range["name"]);
    Symbol* s = find_symbol(name);
    if (!s) fail("Undeclared symbol '" + name + "'", line);
    if (s->kind == K::RangeDeclarationInline) {
        span(eval(s->decl["start"], owner, line), eval(s->decl["end"], owner, line));
        return out;
    }
    if (is_kind(range, K::IndexedSet)) fail("Unsupported iteration over an array of sets in the value of '" + owner + "'", line);
    nb::object v = symbol_value(*s, name, owner, line);
    if (PyDict_Check(v.ptr()) && item(v, "start") && item(v, "end")) {
        span(v["start"], v["end"]);
        return out;
    }
    // Python can iterate dicts and strings, but would yield keys or single characters, so they are
    // refused before the iterator is requested.
    if (PyDict_Check(v.ptr()) || PyUnicode_Check(v.ptr()))
        fail("Unsupported data for the set '" + name + "' in the value of '" + owner + "'", line);
    PyObject* it = PyObject_GetIter(v.ptr());
    if (!it) {
        clear_error();
        fail("Unsupported data for the set '" + name + "' in the value of '" + owner + "'", line);
    }
    nb::object iter = nb::steal(it);
    while (PyObject* item = PyIter_Next(it)) {
        nb::object held = nb::steal(item);
        // tuples of a set of tuples arrive from the data as lists
        if (PyList_Check(item)) held = owned(PyList_AsTuple(item));
        out.append(held);
    }
    // PyIter_Next returns null both at the end and on failure, so the error indicator must be
    // checked after the loop.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// Walks every combination of the iterators, folding the expression into result. Each loop variable
// is pushed on env_, where eval_name finds it. A sum is kept twice, as Python's running total and
// as an exact rational, and the end of the function chooses between them.
nb::object ModelParser::eval_aggregate(nb::handle n, K kind, const std::string& owner, long line) {
    nb::list iters = nb::borrow<nb::list>(n["iterators"]);
    PyObject* filter = item(n, "index_constraint");
    nb::object result;
    // A sum over nothing is the int 0. For min and max the result stays invalid until the first
    // value arrives, which is how an empty range is recognised at the end.
    if (kind == K::Sum) result = nb::int_(0);
    // A sum of floats is the double nearest the sum of the numbers written.
    vantel::rat::Rat sum = vantel::rat::Rat::whole(0);
    // Once a term has no rational or the sum no longer fits, this stays false and the rational sum
    // is left alone.
    bool exact = true;
    const size_t mark = env_.size();
    // Odometer over the iterators; each domain is taken when its loop starts.
    std::vector<nb::list> domains;
    std::vector<size_t> pos;
    // One level per iterator. A domain is taken after the outer variables are bound, so it may
    // depend on them: i in 1..3 with j in i..3 visits 3 + 2 + 1 = 6 combinations.
    std::function<void(size_t)> walk = [&](size_t k) {
        vantel::StackGuard depth(
            [&] { fail("Unsupported nesting depth: the value of '" + owner + "' has too many iterators", line); });
        if (k == iters.size()) {
            // Charged before the filter is tested, so rejected combinations use up budget too.
            spend(1, owner, line);
            if (filter && !truth(eval(filter, owner, line))) return;
            nb::object v = to_number(eval(n["expression"], owner, line), owner, line);
            if (kind == K::Sum) {
                vantel::rat::Rat q;
                exact = exact && rational_of(v, q);
                if (exact) exact = (sum = vantel::rat::add(sum, q)).ok();
            }
            if (!result.is_valid()) {
                result = v;
                return;
            }
            PyObject* r;
            if (kind == K::Sum) {
                r = PyNumber_Add(result.ptr(), v.ptr());
            } else {
                // The comparison is strict, so the first of equal values is kept: the min of 1 and
                // then 1.0 stays the int 1. Keeping the object itself also keeps its recorded
                // exact value.
                int less = PyObject_RichCompareBool(v.ptr(), result.ptr(), kind == K::MinAgg ? Py_LT : Py_GT);
                if (less < 0) throw nb::python_error();
                r = less ? v.ptr() : result.ptr();
                // steal below takes over one reference. PyNumber_Add returns a new one, but here r
                // is borrowed and needs its own.
                Py_INCREF(r);
            }
            if (!r) throw nb::python_error();
            result = nb::steal(r);
            return;
        }
        nb::handle it = iters[k];
        nb::list dom = domain(it["range"], owner, line);
        const std::string var = text_of(it["iterator"]);
        for (nb::handle value : dom) {
            env_.emplace_back(var, nb::borrow(value));
            walk(k + 1);
            env_.pop_back();
        }
    };
    // Loops over domains fixed before the walk count their product first: a walk past the budget is refused
    // before it runs, not after five million steps.
    if (iters.size() > 1) {
        std::vector<std::string> own;
        for (nb::handle it : iters) own.push_back(text_of(it["iterator"]));
        // A range that reads one of this aggregate's own iterators cannot be evaluated before the
        // walk has bound it, so such loops go without the count in advance.
        bool fixed = true;
        for (nb::handle it : iters) fixed = fixed && !reads_any(it["range"], own);
        if (fixed) {
            long long product = 1;
            for (nb::handle it : iters) {
                const long long size = static_cast<long long>(domain(it["range"], owner, line).size());
                // Dividing instead of multiplying avoids overflow, and the product is held at one
                // past the budget. With a budget of 100, sizes 20 and 30 give 20, then 20 > 100 /
                // 30 = 3, hence 101. An empty domain brings it back to 0.
                product = size != 0 && product > kEvalBudget / size ? kEvalBudget + 1 : product * size;
            }
            // Called only when the product exceeds what is left. Otherwise the walk charges its
            // own steps, and spending here as well would count them twice.
            if (product > kEvalBudget - eval_steps_) spend(product, owner, line);
        }
    }
    try {
        walk(0);
    } catch (...) {
        // An exception skips the pop_back calls, so the bindings made by this walk are removed
        // here. Left in place, they would hide symbols in a later evaluation.
        env_.resize(mark);
        throw;
    }
    if (!result.is_valid()) fail("Unsupported " + std::string(kind == K::MinAgg ? "min" : "max") +
                                     " over an empty range in the value of '" + owner + "'",
                                 line);
    // Ten terms of 0.1 give 1.0 here, where adding doubles gives 0.9999999999999999. An all-int
    // sum is returned as Python's int.
    if (kind == K::Sum && exact && PyFloat_Check(result.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(result.ptr())))
        return made_float(sum);
    return result;
}

// Dispatches on the node's kind and recurses into its children, with owner and line carried along
// for error messages. Names come from env_ and the symbols, so any iterator bindings must be in
// place before the call.
nb::object ModelParser::eval(nb::handle n, const std::string& owner, long line) {
    // Anything but a plain dict is taken as an evaluated value, not a node, and returned
    // unchanged.
    if (!PyDict_CheckExact(n.ptr())) return nb::borrow(n);
    vantel::StackGuard depth(
        [&] { fail("Unsupported nesting depth: the value of '" + owner + "' is nested too deeply to evaluate", line); });
    const K kind = ast::kind(n);
    switch (kind) {
        case K::Sum:
        case K::MinAgg:
        case K::MaxAgg: return eval_aggregate(n, kind, owner, line);
        case K::FieldAccess: {
            nb::object base = eval(n["base"], owner, line);
            const std::string field = text_of(n["field"]);
            // A record from the data is a dict and is read by field name. A tuple carries no
            // names, so its position comes from the field order of the tuple type noted on the
            // base node.
            if (PyDict_Check(base.ptr())) {
                PyObject* v = PyDict_GetItemWithError(base.ptr(), new_str(field).ptr());
                if (!v && PyErr_Occurred()) throw nb::python_error();
                if (v) return nb::borrow(v);
            }
            PyObject* st = item(n["base"], "sem_type");
            Symbol* tt = st && PyUnicode_Check(st) ? tuple_type(text_of(st)) : nullptr;
            if (tt && PyTuple_Check(base.ptr())) {
                for (size_t k = 0; k < tt->fields.size(); ++k)
                    if (tt->fields[k].first == field && static_cast<Py_ssize_t>(k) < PyTuple_GET_SIZE(base.ptr()))
                        return nb::borrow(PyTuple_GET_ITEM(base.ptr(), k));
            }
            fail("Unsupported field access '." + field + "' in the value of '" + owner + "'", line);
        }
        case K::Number:
        case K::StringLiteral:
        case K::BooleanLiteral: return n["value"];
        case K::Paren: return eval(n["expression"], owner, line);
        case K::Name: return eval_name(text_of(n["value"]), owner, line);
        case K::IndexedName: return eval_indexed(n, owner, line);
        case K::Uminus: {
            nb::object v = to_number(eval(n["value"], owner, line), owner, line);
            vantel::rat::Rat q;
            // Negation creates a new object that is not in the table, so a made float is negated
            // exactly and recorded again; otherwise -(1/3) would fall back to its rounded decimal.
            // A written float needs no such care, since the shortest decimal of -0.1 is just that
            // of 0.1 with a sign.
            if (PyFloat_Check(v.ptr()) && made().exact.count(v.ptr()) && rational_of(v, q))
                return made_float(vantel::rat::neg(q));
            return owned(PyNumber_Negative(v.ptr()));
        }
        case K::Not: return nb::bool_(!truth(eval(n["value"], owner, line)));
        case K::And:
        case K::Or:
        case K::Implies: {
            // a || b || c is left-deep: its spine is walked, not recursed into.
            std::vector<nb::handle> spine;
            nb::handle cur = n;
            while (kind != K::Implies && is_kind(cur, kind)) {
                spine.push_back(cur);
                cur = nb::handle(item(cur, "left"));
                if (!cur.is_valid())
                    fail("Unsupported expression in the value of '" + owner + "': " + ast::text(kind), line);
            }
            // An implication contributes a single node and its left side is evaluated by
            // recursion; the loop above does not run for it.
            if (kind == K::Implies) spine.push_back(n), cur = nb::handle(item(n, "left"));
            bool acc = truth(eval(cur, owner, line));
            // The spine was gathered from the outermost node inward, so going backwards combines
            // the operands from left to right.
            for (size_t i = spine.size(); i-- > 0;) {
                // The right side is evaluated even when acc already settles the result, so an
                // error in it surfaces: false && 1 / 0 > 1 reports the division by zero.
                const bool b = truth(eval(spine[i]["right"], owner, line));
                acc = kind == K::And ? (acc && b) : kind == K::Or ? (acc || b) : (!acc || b);
            }
            return nb::bool_(acc);
        }
        case K::Conditional:
            // Only the chosen branch is evaluated, so n != 0 ? 1 / n : 0 works when n is 0.
            return truth(eval(n["condition"], owner, line)) ? eval(n["then"], owner, line)
                                                            : eval(n["else"], owner, line);
        case K::TupleLiteral: {
            nb::list vals = new_list();
            for (nb::handle e : n["elements"]) vals.append(eval(e, owner, line));
            return owned(PyList_AsTuple(vals.ptr()));
        }
        case K::Minl:
        case K::Maxl: {
            nb::list vals = new_list();
            for (nb::handle e : n["args"]) vals.append(to_number(eval(e, owner, line), owner, line));
            // Python's min and max return one of the list's own objects, so a made float keeps its
            // exact value.
            return nb::module_::import_("builtins").attr(kind == K::Minl ? "min" : "max")(vals);
        }
        case K::Funcall: return eval_funcall(n, owner, line);
        case K::Binop: return eval_binop(n, owner, line);
        // These kinds have no ground value and end in the error below. As they are listed without
        // a default, a compiler that checks enum switches can point out a newly added kind.
        case K::Unknown: case K::NameReferenceIndex: case K::FieldAccessIndex: case K::NumberLiteralIndex:
        case K::RangeIndex: case K::Constraint: case K::ImplicationConstraint: case K::ForallConstraint:
        case K::RangeSpecifier: case K::NamedRange: case K::NamedSet: case K::NamedRangeDimension:
        case K::NamedSetDimension: case K::IndexedSet: case K::RangeData: case K::Dvar: case K::DvarIndexed:
        case K::Dexpr: case K::DexprIndexed: case K::TupleType: case K::SetOfTuples: case K::SetOfTuplesExternal:
        case K::SetOfTuplesArrayExternal: case K::TypedSet: case K::TypedSetExternal: case K::TupleArray:
        case K::TupleArrayExternal: case K::SetDeclaration: case K::RangeDeclarationInline:
        case K::RangeDeclarationExternal: case K::ParameterInline: case K::ParameterInlineIndexed:
        case K::ParameterExternal: case K::ParameterExternalIndexed: case K::ParameterExternalExplicit:
        case K::ParameterExternalExplicitIndexed: case K::Minimize: case K::Maximize: case K::Set: case K::AuxVar:
        case K::Count:
            break;
    }
    fail("Unsupported expression in the value of '" + owner + "': " + text_of(n["type"]), line);
}

namespace {

// Decides which path eval_binop takes, and where its walk down the left side stops.
bool arithmetic_op(ast::Op op) {
    switch (op) {
        case ast::Op::Add:
        case ast::Op::Sub:
        case ast::Op::Mul:
        case ast::Op::Div:
        case ast::Op::IntDiv:
        case ast::Op::Mod: return true;
        case ast::Op::Unknown:
        case ast::Op::Eq:
        case ast::Op::Ne:
        case ast::Op::Le:
        case ast::Op::Ge:
        case ast::Op::Lt:
        case ast::Op::Gt:
        case ast::Op::Count: return false;
    }
    return false;
}

// Python computes first, which settles whether the result is an int or a float; written_result
// then replaces a float by the one nearest the exact value. So 2 + 3 stays an int, while 6 / 3 is
// the float 2.0.
nb::object apply_arith(ast::Op op, nb::object a, nb::object b, const std::string& owner, long line) {
    a = to_number(a, owner, line);
    b = to_number(b, owner, line);
    if (op == ast::Op::Add || op == ast::Op::Sub) {
        nb::object r = owned(op == ast::Op::Add ? PyNumber_Add(a.ptr(), b.ptr()) : PyNumber_Subtract(a.ptr(), b.ptr()));
        return written_result(op, a, b, r);
    }
    if (op == ast::Op::Mul) return written_result(op, a, b, owned(PyNumber_Multiply(a.ptr(), b.ptr())));
    // Catches both 0 and 0.0 for Div, IntDiv and Mod, so the error names the owner and line
    // instead of being Python's ZeroDivisionError.
    if (!truth(b)) throw TextError{"Division by zero in the value of '" + owner + "'", line};
    if (op == ast::Op::Div) return written_result(op, a, b, owned(PyNumber_TrueDivide(a.ptr(), b.ptr())));
    // div and mod truncate toward zero, as in OPL (not Python's floor).
    if (!PyLong_Check(a.ptr()) || !PyLong_Check(b.ptr()))
        throw TextError{"Type mismatch in arithmetic: '" + std::string(ast::text(op)) +
                            "' needs integers in the value of '" + owner + "'",
                        line};
    // Floor division of the magnitudes truncates, and the sign is put back after. For -7 div 2, 7
    // // 2 = 3 becomes -3, where Python's floor would give -4.
    nb::object aa = owned(PyNumber_Absolute(a.ptr())), ab = owned(PyNumber_Absolute(b.ptr()));
    nb::object q = owned(PyNumber_FloorDivide(aa.ptr(), ab.ptr()));
    const bool neg = (PyObject_RichCompareBool(a.ptr(), nb::int_(0).ptr(), Py_LT) == 1) !=
                     (PyObject_RichCompareBool(b.ptr(), nb::int_(0).ptr(), Py_LT) == 1);
    if (neg) q = owned(PyNumber_Negative(q.ptr()));
    if (op == ast::Op::IntDiv) return q;
    // The remainder follows from the truncated quotient and takes the sign of the dividend: -7 mod
    // 2 is -7 - 2 * -3 = -1, and 7 mod -2 is 7 - (-2 * -3) = 1.
    nb::object prod = owned(PyNumber_Multiply(b.ptr(), q.ptr()));
    return owned(PyNumber_Subtract(a.ptr(), prod.ptr()));
}

// The rich comparison of a comparison operator, -1 for any other.
int rich_compare_op(ast::Op op) {
    switch (op) {
        case ast::Op::Eq: return Py_EQ;
        case ast::Op::Ne: return Py_NE;
        case ast::Op::Lt: return Py_LT;
        case ast::Op::Le: return Py_LE;
        case ast::Op::Gt: return Py_GT;
        case ast::Op::Ge: return Py_GE;
        case ast::Op::Unknown:
        case ast::Op::Add:
        case ast::Op::Sub:
        case ast::Op::Mul:
        case ast::Op::Div:
        case ast::Op::IntDiv:
        case ast::Op::Mod:
        case ast::Op::Count: return -1;
    }
    return -1;
}

}  // namespace

// Arithmetic is folded along the left spine; any other operator must be a comparison and yields a
// bool.
nb::object ModelParser::eval_binop(nb::handle n, const std::string& owner, long line) {
    const ast::Op op = ast::op(n);
    if (arithmetic_op(op)) {
        // 1 + 2 + ... + k is left-deep: its spine is walked, not recursed into.
        std::vector<nb::handle> spine;
        std::vector<ast::Op> ops;
        nb::handle cur = n;
        while (is_kind(cur, K::Binop)) {
            const ast::Op o = ast::op(cur);
            // A comparison on the left ends the spine and is evaluated by eval as the first
            // operand, as is anything that is not a binop.
            if (!arithmetic_op(o)) break;
            spine.push_back(cur);
            ops.push_back(o);
            cur = nb::handle(item(cur, "left"));
            if (!cur.is_valid()) fail("Unsupported expression in the value of '" + owner + "': binop", line);
        }
        nb::object acc = eval(cur, owner, line);
        // Each node keeps its own operator. For 10 - 4 + 3 the spine holds + and then -, so
        // walking it backwards gives 10 - 4 = 6, then 6 + 3 = 9.
        for (size_t i = spine.size(); i-- > 0;)
            acc = apply_arith(ops[i], acc, eval(spine[i]["right"], owner, line), owner, line);
        return acc;
    }
    nb::object a = eval(n["left"], owner, line);
    nb::object b = eval(n["right"], owner, line);
    const int cmp = rich_compare_op(op);
    if (cmp < 0) fail("Unsupported operator '" + text_of(n["op"]) + "' in the value of '" + owner + "'", line);
    const std::string op_text = ast::text(op);
    // A Python bool passes PyLong_Check, so true counts as the number 1 and may be compared with
    // numbers.
    const bool na = PyLong_Check(a.ptr()) || PyFloat_Check(a.ptr());
    const bool nbv = PyLong_Check(b.ptr()) || PyFloat_Check(b.ptr());
    // A number against a non-number is an error even for == and !=, where Python would simply find
    // them unequal. Two non-numbers must have exactly the same type.
    if (na != nbv || (!na && Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())))
        fail("Type mismatch in comparison: " + vantel::py_repr(a) + " " + op_text + " " + vantel::py_repr(b) +
                 " in the value of '" + owner + "'",
             line);
    // Numbers compare by their exact values: 0.1 + 0.2 == 0.3 holds, and 0.07 * 100 <= 7.
    vantel::rat::Rat x, y;
    if (na && rational_of(a, x) && rational_of(b, y)) {
        const int c = vantel::rat::cmp(x, y);
        return nb::bool_(cmp == Py_EQ ? c == 0 : cmp == Py_NE ? c != 0 : cmp == Py_LT ? c < 0 : cmp == Py_LE ? c <= 0
                                                                  : cmp == Py_GT ? c > 0 : c >= 0);
    }
    // Reached by strings, tuples and numbers without a rational, such as inf or very large ints.
    // Floats inside tuples are thus compared as doubles, not by their exact values.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), cmp);
    if (r < 0) {
        // Types without an ordering make < raise. That exception is cleared so the error carries
        // the model's line.
        clear_error();
        fail("Type mismatch in comparison in the value of '" + owner + "'", line);
    }
    return nb::bool_(r == 1);
}

}  // namespace vantel::frontend::detail
