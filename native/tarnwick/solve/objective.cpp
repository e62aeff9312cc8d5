/*
 * Evaluates a linear objective at a point in exact arithmetic and rounds once, so a cost built as
 * 0.1 + 0.2 counts as 3/10. At build time exact_costs_of compares exact sums with the built
 * doubles and keeps the columns, and the constant, where they differ; exact_costs_text and
 * exact_costs_object hand that list on as program text or as a Python object. Later
 * objective_value walks the costs and the list together, taking an exact value where the double
 * beside it still matches. The list must stay ascending by column, with its three vectors in step.
 */
#include "tarnwick/solve/objective.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/exactsum.hpp"
#include "support/setelems.hpp"

namespace vantel::tarnwick {

using namespace nb::literals;
namespace rat = vantel::rat;
using rat::Rat;

namespace {

// A one-dimensional contiguous float64 buffer, held while alive.
struct Doubles {
    // The view is released by the destructor, so pointers from data() must not outlive this
    // object.
    Py_buffer view{};
    bool held = false;
    Doubles(nb::handle obj, const char* what) {
        if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) throw nb::python_error();
        held = true;
        // The buffer protocol lets an exporter leave the format null, meaning unsigned bytes; "B"
        // then fails the test for "d". A native or little-endian prefix is dropped, so "<d"
        // passes, while ">d" keeps its prefix and is refused.
        std::string_view fmt = view.format ? view.format : "B";
        if (!fmt.empty() && (fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@')) fmt.remove_prefix(1);
        if (view.ndim != 1 || view.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || fmt != "d")
            throw nb::type_error((std::string(what) + " must be a one-dimensional contiguous array of float64").c_str());
    }
    ~Doubles() {
        if (held) PyBuffer_Release(&view);
    }
    // A copy would release the same Py_buffer twice.
    Doubles(const Doubles&) = delete;
    Doubles& operator=(const Doubles&) = delete;
    size_t size() const { return static_cast<size_t>(view.len) / sizeof(double); }
    const double* data() const { return static_cast<const double*>(view.buf); }
};

// Python's face of an ExactCosts: the record holds it, the objective's sum reads it.
struct ExactCostsObject {
    std::shared_ptr<const ExactCosts> e;
};

// Goes through decimal text because a 128-bit value does not fit the C integer types that
// CPython's plain int constructors take.
nb::object py_int(rat::i128 v) { return owned(PyLong_FromString(rat::text(v).c_str(), nullptr, 10)); }

nb::object fraction_pair(const Rat& q) {
    const Rat r = rat::reduced(q);
    return nb::make_tuple(py_int(r.p), py_int(r.q));
}

// The objective at x: sum of the costs' exact values times x, the constant, a maximisation's sign, rounded
// once (an infinity past the largest double; a NaN or infinity of the costs or the point as the doubles give it).
double objective_value(nb::handle c_obj, nb::handle x_obj, const ExactCosts* e, double offset, bool negate) {
    Doubles c(c_obj, "c"), x(x_obj, "x");
    if (c.size() != x.size())
        throw nb::value_error(("c has " + std::to_string(c.size()) + " values and x " + std::to_string(x.size())).c_str());
    const double* cv = c.data();
    const double* xv = x.data();
    const size_t n = c.size();
    bool finite = std::isfinite(offset);
    // A zero cost makes its x irrelevant, even an infinite one: c = [0, 2], x = [inf, 3] still
    // takes the exact path and sums to 6. The loop below skips zero costs for the same reason,
    // since 0 * inf would be NaN.
    for (size_t j = 0; j < n && finite; ++j) finite = cv[j] == 0.0 || (std::isfinite(cv[j]) && std::isfinite(xv[j]));
    if (!finite) {
        double s = 0.0;
        for (size_t j = 0; j < n; ++j)
            if (cv[j] != 0.0) s += cv[j] * xv[j];
        // The sign applies to the costs' sum alone; the constant is already in the model's sense.
        return (negate ? -s : s) + offset;
    }
    vantel::exactsum::DotSum sum;
    // Moves forward only, as j does, so the merge is one pass over both lists; it relies on
    // e->cols ascending.
    size_t k = 0;  // the next exception
    const size_t ne = e ? e->cols.size() : 0;
    for (size_t j = 0; j < n; ++j) {
        const double a = cv[j];
        while (k < ne && e->cols[k] < static_cast<int64_t>(j)) ++k;
        if (a == 0.0) continue;
        // The double must equal the one recorded at build time, in the same sign. A cost changed
        // since then falls through to its own decimal, so a stale exact value is not used.
        if (k < ne && e->cols[k] == static_cast<int64_t>(j) && e->held[k] == a) {
            sum.add_fraction(e->values[k], xv[j]);
            continue;
        }
        sum.add_double(a, xv[j]);
    }
    // The constant follows the same rule as the costs: its exact value counts only while the
    // caller passes the double it was built as.
    if (e && e->offset.ok() && e->offset_held == offset) return sum.value(negate, e->offset);
    vantel::exactsum::Decimal d;
    vantel::exactsum::shortest_decimal(offset, d);
    return sum.value(negate, Rat::none(), &d);
}

}  // namespace

std::shared_ptr<const ExactCosts> exact_costs_of(const LinearForm& f, const std::vector<double>& c, bool maximize,
                                                 double offset) {
    auto out = std::make_shared<ExactCosts>();
    // The templates' costs are their doubles' decimals by construction (a step that is not exact leaves the
    // objective to the general path); the general path keeps each term's exact value beside it.
    if (f.q.size() == f.entries.size() && !f.entries.empty()) {
        // Running state of one column: q the exact sum so far, exact whether every term could be
        // read and added, needed whether the built double might be another number than q.
        struct Sum {
            Rat q = Rat::whole(0);
            bool exact = true;
            bool needed = false;
        };
        std::unordered_map<int64_t, Sum> by_col;
        for (size_t i = 0; i < f.entries.size(); ++i) {
            const int64_t col = f.entries[i].col;
            const double v = f.entries[i].coef.value;
            // A term without an exact value of its own stands for its double's decimal.
            Rat q = f.q[i].ok() ? f.q[i] : rat::of_double(v);
            auto [it, fresh] = by_col.try_emplace(col);
            Sum& s = it->second;
            // Adding doubles can round even when each term is exact: 0.1 + 0.2 gives
            // 0.30000000000000004, not 3/10.
            if (!fresh) s.needed = true;  // terms summed in doubles
            if (!q.ok()) {
                s.exact = false;
                continue;
            }
            // A column's first term needs an entry only if its exact value is not what its double
            // prints, as with 1/3.
            if (!s.needed && f.q[i].ok()) {
                const Rat d = rat::of_double(v);
                s.needed = !d.ok() || rat::cmp(d, q) != 0;
            }
            // Once an addition fails, exact stays false and the column is left out below, so its
            // cost is read from its double.
            s.q = s.exact ? rat::add(s.q, q) : s.q;
            s.exact = s.exact && s.q.ok();
        }
        for (const auto& [col, s] : by_col) {
            if (!s.needed || !s.exact || col < 0 || static_cast<size_t>(col) >= c.size()) continue;
            const double held = c[static_cast<size_t>(col)];
            const Rat d = rat::of_double(held);
            // needed was only a suspicion: 0.5 + 0.25 is 0.75 in doubles too, and such a column is
            // dropped here.
            if (d.ok() && rat::cmp(d, s.q) == 0) continue;
            out->cols.push_back(col);
        }
        // The hash map yields columns in no fixed order; sorting before values and held are filled
        // keeps the three vectors aligned and ascending.
        std::sort(out->cols.begin(), out->cols.end());
        for (int64_t col : out->cols) {
            const Rat q = by_col[col].q;
            // c is given before a maximisation's negation, so value and double are both flipped
            // here: 0.1 + 0.2 is stored as -3/10 beside -0.30000000000000004.
            out->values.push_back(maximize ? rat::neg(q) : q);
            const double held = c[static_cast<size_t>(col)];
            out->held.push_back(maximize ? -held : held);
        }
    }
    const Rat q = f.value.exact();
    const Rat d = rat::of_double(offset);
    // Unlike the costs, the constant is not negated for a maximisation.
    if (q.ok() && std::isfinite(offset) && (!d.ok() || rat::cmp(d, q) != 0)) {
        out->offset = q;
        out->offset_held = offset;
    }
    return out;
}

// With column 0 at 3/10 and no exact constant the text is "({0: (3, 10)}, None)"; with only a
// constant of 3/10 it is "({}, (3, 10))".
std::string exact_costs_text(const std::shared_ptr<const ExactCosts>& e) {
    if (!e || e->empty()) return "None";
    auto pair = [](const Rat& q) {
        const Rat r = rat::reduced(q);
        return "(" + rat::text(r.p) + ", " + rat::text(r.q) + ")";
    };
    std::string out = "({";
    for (size_t k = 0; k < e->cols.size(); ++k)
        out += (k ? ", " : "") + std::to_string(e->cols[k]) + ": " + pair(e->values[k]);
    out += "}, " + (e->offset.ok() ? pair(e->offset) : std::string("None")) + ")";
    return out;
}

nb::object exact_costs_object(const std::shared_ptr<const ExactCosts>& e) {
    // Returning None here means a wrapped pointer is never null, which the bound methods rely on
    // when they dereference it unchecked.
    if (!e || e->empty()) return nb::none();
    return nb::cast(ExactCostsObject{e});
}

void bind_objective(nb::module_& m) {
    // No constructor is bound, so Python gets instances from exact_costs_object. The length counts
    // columns alone: an object holding just a constant has length 0 and is falsy, so callers
    // should test against None.
    nb::class_<ExactCostsObject>(
        m, "ExactCosts",
        "The costs of a built objective whose exact value is another number than their double's shortest "
        "decimal (0.1 + 0.2 is 3/10; 1/3), and its constant where so: what objective_value reads beside the "
        "costs' doubles.")
        .def("__len__", [](const ExactCostsObject& o) { return o.e->cols.size(); })
        .def(
            "items",
            [](const ExactCostsObject& o) {
                nb::list out = new_list();
                for (size_t k = 0; k < o.e->cols.size(); ++k) {
                    nb::object item = nb::make_tuple(nb::int_(o.e->cols[k]), fraction_pair(o.e->values[k]),
                                                     nb::float_(o.e->held[k]));
                    if (PyList_Append(out.ptr(), item.ptr()) < 0) throw nb::python_error();
                }
                return out;
            },
            "[(column, (numerator, denominator), the cost's double)] in the record's sign (a maximisation's "
            "negated), by column.")
        .def(
            "offset",
            [](const ExactCostsObject& o) -> nb::object {
                if (!o.e->offset.ok()) return nb::none();
                return nb::make_tuple(fraction_pair(o.e->offset), nb::float_(o.e->offset_held));
            },
            "((numerator, denominator), the constant's double) of the objective's constant where its exact value "
            "is another number than its double's decimal, else None.");
    m.def(
        "objective_value",
        [](nb::handle c, nb::handle x, nb::handle exact, double offset, bool negate) {
            const ExactCosts* e = nullptr;
            // The raw pointer is borrowed; the argument object keeps the list alive for the length
            // of the call.
            if (!exact.is_none()) e = nb::cast<const ExactCostsObject&>(exact).e.get();
            return objective_value(c, x, e, offset, negate);
        },
        "c"_a, "x"_a, "exact"_a.none() = nb::none(), "offset"_a = 0.0, "negate"_a = false,
        "The objective at the point x (float64 arrays): the sum of each cost's exact value (its entry in exact, an "
        "ExactCosts, where its double is still the one built; else the shortest decimal of its double) times x, "
        "exactly, negated where negate, plus the constant (exact's where its double is offset, else offset's "
        "decimal), rounded once to the nearest double; an infinity past the largest double. A cost or value that "
        "is not finite gives what the doubles give.");
}

}  // namespace vantel::tarnwick
