// The solve in one table: what HiGHS is told, the status words, the printed
// lines and the sign rule. The program's solve section is rendered from it
// and vantel.solve reads it (solve_table()), so the two cannot drift apart.
// Also the array work of the direct solve: the stacked column-wise matrix
// HiGHS takes, and the solution dictionary with its printed lines.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/reading.hpp"
#include "support/setelems.hpp"
#include "support/sparse_rows.hpp"
#include "support/tolerances.hpp"
#include "tarnwick/program/build.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::tarnwick {

namespace {

// ---------------------------------------------------------------- the table

// The options the solve gives HiGHS: the tolerances the lowering relies on,
// never the solver's defaults.
struct HighsOption {
    const char* name;
    double value;
    bool mip_only;
};
const HighsOption kHighsOptions[] = {
    {"primal_feasibility_tolerance", vantel::tol::kPrimalFeasibility, false},
    {"mip_feasibility_tolerance", vantel::tol::kMipFeasibility, true},
    {"mip_rel_gap", vantel::tol::kMipRelGap, true},
    {"mip_abs_gap", vantel::tol::kMipAbsGap, true},
    // HiGHS's MIP search has run for hours on models of six columns that
    // Gurobi solves in a second: a MIP stops here, reported as TIME_LIMIT.
    {"time_limit", 600.0, true},
};

// HiGHS's MIP search at times stops on an internal error ("Solve error") on
// small, well-posed models; the same model solves with one setting changed.
// Tried in order while the status stays that error. The last is HiGHS's own
// default: its final check of a point against a row near 1e9 failed by the
// doubles' spacing there (1.19e-7 for 987654321*y + 0.057*u <= 987654321.37525),
// and the check reads the point it gives.
struct HighsRetry {
    const char* name;
    const char* text;  // the value as program text
    int kind;          // 0: bool, 1: float, 2: int
    double value;
};
const HighsRetry kHighsRetries[] = {
    {"presolve", "False", 0, 0.0},
    {"mip_feasibility_tolerance", "1e-08", 1, vantel::tol::kMipRetryFeasibility},
    {"random_seed", "1", 2, 1.0},
    {"mip_feasibility_tolerance", "1e-06", 1, 1e-6},
};

// linprog files HiGHS's refusal of the model (a matrix entry of 1e15 or
// more, say) under "infeasible", where nothing was solved: a failure whose
// status is that and whose message holds these words is an error, with this
// message over linprog's.
const char* const kModelErrorSays = "Model error";
const char* const kModelErrorMessage =
    "HiGHS refused the model as given ({message}): a coefficient, bound or right-hand side is beyond the "
    "magnitudes it accepts (matrix entries below 1e15, costs, bounds and right-hand sides below 1e20 are "
    "finite). Rescale the data.";

// linprog's words of a run that ended without a point, and the sentence the
// results say in their place (as the Gurobi back end words them; the solver's
// own words are printed).
struct Said {
    const char* says;
    const char* sentence;
};
const Said kSaid[] = {
    {"The problem is infeasible. (HiGHS Status",
     "HiGHS proved the model infeasible: no point satisfies all constraints and bounds"},
    {"The problem is unbounded. (HiGHS Status", "HiGHS proved the model unbounded: the objective improves without limit"},
    {"The problem is unbounded or infeasible. (HiGHS Status",
     "HiGHS found the model infeasible or unbounded, and could not tell which"},
    {"Iteration limit reached. (HiGHS Status", "HiGHS stopped at its iteration limit before it proved an optimum"},
};

// linprog's words of HiGHS's "infeasible or unbounded", which a run with every
// cost 0 tells apart: a point there makes the model unbounded (HiGHS found a
// ray along which the costs improve without limit; over integers too, the
// numbers being rational), none infeasible. The message of the first.
const char* const kUndecidedSays = "unbounded or infeasible";
const char* const kToldUnbounded =
    "The problem is unbounded. (HiGHS Status 10: a point holds, found with every cost 0, and the costs improve "
    "without limit)";

// The sentences as a Python list of (words, sentence) pairs.
std::string said_text() {
    std::string out = "[";
    for (const Said& s : kSaid)
        out += std::string(out.size() > 1 ? ", " : "") + "(" + py_literal(new_str(s.says)) + ", " +
               py_literal(new_str(s.sentence)) + ")";
    return out + "]";
}

// A run stopped by the time limit: linprog's status 1 (the iteration
// limit's too) with these words, reported under a word of its own.
const char* const kTimeLimitSays = "Time limit";
const char* const kTimeLimitWord = "TIME_LIMIT";
const char* const kTimeLimitMessage =
    "HiGHS stopped at its time limit ({message}) before it proved an optimum: no optimal point is reported (the "
    "best point it found, if any, is under best_solution, with best_objective, best_bound and gap). A smaller "
    "model, tighter bounds or Gurobi may solve it.";

// As the program's comment writes tol::kPresolveSpread.
const char* const kPresolveSpreadText = "1e7";
static_assert(vantel::tol::kPresolveSpread == 1e7, "kPresolveSpreadText spells kPresolveSpread");

// Columns handed to HiGHS shifted: see tol::kShiftFrom.
constexpr double kShiftFrom = vantel::tol::kShiftFrom;
// As the program text writes it.
const char* const kShiftFromText = "1e5";
static_assert(kShiftFrom == 1e5, "kShiftFromText spells kShiftFrom");
// A side the shift moves to kInfiniteBound or past is none to HiGHS (one
// below it a bound it refuses as a model error). Where the row's terms over
// the shifted box stay within half of this, the row holds at no point of the
// box, or at every one, and this side, the largest HiGHS reads as finite,
// keeps that answer.
const double kInfiniteSide = std::nextafter(vantel::tol::kInfiniteBound, 0.0);

// Past this size doubles next to a column's value are farther apart than the
// MIP feasibility tolerance (2**53 times it): HiGHS cannot hold an integer
// column whole there. Where a column's finite bound passes it, HiGHS's
// internal error is reported as it stands and not tried again: without
// presolve it claimed an optimum (gap 0) that a point a third lower beat.
constexpr double kWideInteger = 9007199254740992.0 * vantel::tol::kMipFeasibility;
// HiGHS's MIP search (the build inside SciPy: HiGHS 1.12) keeps an integer
// column's bounds as 32-bit whole numbers: its reduced-cost fixing at the root
// steps through a domain that reaches near 2**31 with an overflowing step, a loop
// that neither its time limit nor an interrupt ends. An integer column's finite
// side of this size or more goes to it open first; that answer stands when it
// decides the model as given (infeasible, or optimal inside those sides).
constexpr double kHighsWhole = 1073741824.0;
const char* const kHighsWholeText = "1073741824.0";
// Said after a polish that no split could mend, where a row spreads kPresolveSpread wide over an integer column.
const char* const kSpreadUnheld =
    " Rows spread 1e7 wide or more over integer columns (a big-M of 1e9 beside amounts near 1) hold those columns "
    "whole only to HiGHS's integrality tolerance of 1e-7, which such a coefficient makes an amount: tighten each "
    "big-M to the most its row must allow.";
const char* const kWideMessage =
    "HiGHS stopped on an internal error over integer columns whose bounds reach {size:.6g} in size: past "
    "{wide:.6g} it cannot hold a column to whole values within its tolerance, and a second try could report an "
    "optimum it has not found. Tighten the bounds or rescale the data. ";

// The solver's numeric status (linprog's res.status) as a word; any other
// status is kOtherStatus.
// NumericalTrouble (4) has no word of its own: it is also what a MIP's
// failed polish and HiGHS's internal error are reported as.
enum class Status : int { Optimal = 0, IterationLimit = 1, Infeasible = 2, Unbounded = 3, NumericalTrouble = 4 };
struct StatusWord {
    Status status;
    const char* word;
};
constexpr StatusWord kStatusWords[] = {
    {Status::Optimal, "OPTIMAL"},
    {Status::IterationLimit, "ITERATION_LIMIT"},
    {Status::Infeasible, "INFEASIBLE"},
    {Status::Unbounded, "UNBOUNDED"},
};
const char* const kOtherStatus = "ERROR";

// The status as the program compares it.
std::string code(Status s) { return int_text(static_cast<long long>(s)); }

const char* status_word(Status s) {
    for (const StatusWord& w : kStatusWords)
        if (w.status == s) return w.word;
    return kOtherStatus;
}
// The solver minimises c, which holds the negated objective of this sense:
// its optimum is negated back, then the objective's constant is added.
const char* const kNegatedSense = "maximize";
// Solution values larger than this in size are printed (the text is how
// the program writes the number).
constexpr double kPrintAbove = 1e-8;
// A model without columns (every variable over an empty set) is decided
// without the solver; its results read as a solved model's do: a message
// when it is infeasible, statistics when it is optimal.
const char* const kNoColumnsInfeasible =
    "The model has no decision variables (every variable is declared over an empty set) and a constraint "
    "between its constants does not hold, so the model is infeasible.";
const char* const kNoColumnsDecided = "No decision variables: decided without the solver";
const char* const kPrintAboveText = "1e-8";

// A field of a printed line and the program's expression for it.
struct Field {
    const char* name;
    const char* program;
};
const Field kFields[] = {
    {"variables", "len(var_names)"},
    {"equalities", "len(b_eq)"},
    {"inequalities", "len(b_ub)"},
    {"integrality", "sum(1 for v in integrality if v)"},
    {"status", "res.status"},
    {"success", "res.success"},
    {"iterations", "getattr(res, \"nit\", None)"},
    {"seconds", "end_time - start_time"},
    {"name", "name"},
    {"value", "res.x[i]"},
    {"objective", "objective_value"},
    {"message", "res.message"},
};

// The printed lines as format strings over the fields. A joined line ends
// in its one field and is written as text + field, not as an f-string.
struct Printed {
    const char* key;
    const char* format;
    bool joined;
};
const Printed kPrinted[] = {
    {"size",
     "Vantel/SciPy-HiGHS: variables={variables}, equalities={equalities}, inequalities={inequalities}, "
     "integrality={integrality}",
     false},
    {"outcome",
     "Vantel/SciPy-HiGHS: status={status}, success={success}, iterations={iterations}, time={seconds:.3f}s", false},
    {"optimal", "Optimal solution found:", false},
    {"value", "{name}: {value}", false},
    {"objective", "Objective value: {objective}", false},
    {"failed", "Optimization failed: {message}", true},
};

const char* field_program(std::string_view name) {
    for (const Field& f : kFields)
        if (name == f.name) return f.program;
    throw std::logic_error("solve table: a printed line names an unknown field");
}

const char* printed_format(std::string_view key, bool* joined = nullptr) {
    for (const Printed& p : kPrinted)
        if (key == p.key) {
            if (joined) *joined = p.joined;
            return p.format;
        }
    throw std::logic_error("solve table: unknown printed line");
}

// The program's print statement of a printed line.
std::string print_statement(std::string_view key) {
    bool joined = false;
    std::string_view f = printed_format(key, &joined);
    size_t open = f.find('{');
    if (open == std::string_view::npos) return "print('" + std::string(f) + "')";
    if (joined) {
        size_t close = f.find('}', open);
        return "print('" + std::string(f.substr(0, open)) + "' + " +
               field_program(f.substr(open + 1, close - open - 1)) + ")";
    }
    std::string out = "print(f'";
    size_t at = 0;
    while ((open = f.find('{', at)) != std::string_view::npos) {
        size_t close = f.find('}', open);
        std::string_view inner = f.substr(open + 1, close - open - 1);
        size_t colon = inner.find(':');
        std::string_view name = inner.substr(0, colon);
        out += f.substr(at, open - at);
        out += '{';
        out += field_program(name);
        if (colon != std::string_view::npos) out += inner.substr(colon);
        out += '}';
        at = close + 1;
    }
    out += f.substr(at);
    return out + "')";
}

std::string status_map_text() {
    std::string out = "{";
    for (const StatusWord& w : kStatusWords)
        out += (out.size() > 1 ? ", " : "") + int_text(static_cast<long long>(w.status)) + ": '" + w.word + "'";
    return out + "}";
}

// ------------------------------------------------------- reading arrays

// A one-dimensional C-contiguous buffer of T (format char `code`), held.
template <class T>
struct Array {
    Py_buffer view{};
    bool held = false;
    Array(nb::handle obj, char code, const char* what) {
        if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) throw nb::python_error();
        held = true;
        std::string_view fmt = view.format ? view.format : "B";
        if (!fmt.empty() && (fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@')) fmt.remove_prefix(1);
        if (view.ndim != 1 || view.itemsize != static_cast<Py_ssize_t>(sizeof(T)) || fmt.size() != 1 ||
            fmt[0] != code)
            throw nb::type_error((std::string(what) + " must be a one-dimensional contiguous array of " +
                                  (code == 'd' ? "float64" : "int32"))
                                     .c_str());
    }
    ~Array() {
        if (held) PyBuffer_Release(&view);
    }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    size_t size() const { return static_cast<size_t>(view.len) / sizeof(T); }
    const T* data() const { return static_cast<const T*>(view.buf); }
};

// The stacked matrix of row parts (each (indptr, indices, data, rows)) in
// column-wise form, rows in the order given: what scipy's csc conversion of
// the stacked row-wise parts gives for rows whose columns ascend without
// repeats. None when a part is not of that kind or holds a value that is
// not finite, so that the caller takes the general road.
nb::object stacked_csc(int64_t ncols, nb::handle parts) {
    if (ncols < 0 || ncols > vantel::SparseRows::kMaxIndex) throw nb::value_error("ncols out of range");
    struct Part {
        std::unique_ptr<Array<int32_t>> ptr, idx;
        std::unique_ptr<Array<double>> val;
        int64_t rows;
    };
    std::vector<Part> ps;
    int64_t total_rows = 0, nnz = 0;
    for (nb::handle p : parts) {
        if (!PyTuple_Check(p.ptr()) || PyTuple_GET_SIZE(p.ptr()) != 4)
            throw nb::type_error("each part must be a tuple (indptr, indices, data, rows)");
        Part q;
        q.ptr = std::make_unique<Array<int32_t>>(nb::handle(PyTuple_GET_ITEM(p.ptr(), 0)), 'i', "indptr");
        q.idx = std::make_unique<Array<int32_t>>(nb::handle(PyTuple_GET_ITEM(p.ptr(), 1)), 'i', "indices");
        q.val = std::make_unique<Array<double>>(nb::handle(PyTuple_GET_ITEM(p.ptr(), 2)), 'd', "data");
        q.rows = PyLong_AsLongLong(PyTuple_GET_ITEM(p.ptr(), 3));
        if (q.rows == -1 && PyErr_Occurred()) throw nb::python_error();
        if (q.rows < 0 || static_cast<size_t>(q.rows) + 1 > q.ptr->size()) return nb::none();
        const int32_t* s = q.ptr->data();
        if (s[0] != 0) return nb::none();
        for (int64_t r = 0; r < q.rows; ++r)
            if (s[r + 1] < s[r]) return nb::none();
        const size_t used = static_cast<size_t>(s[q.rows]);
        if (used > q.idx->size() || used > q.val->size()) return nb::none();
        total_rows += q.rows;
        nnz += static_cast<int64_t>(used);
        ps.push_back(std::move(q));
    }
    if (total_rows > vantel::SparseRows::kMaxIndex || nnz > vantel::SparseRows::kMaxIndex) return nb::none();
    std::vector<int32_t> start(static_cast<size_t>(ncols) + 1, 0);
    for (const Part& q : ps) {
        const int32_t* s = q.ptr->data();
        const int32_t* c = q.idx->data();
        const double* v = q.val->data();
        for (int64_t r = 0; r < q.rows; ++r) {
            int32_t prev = -1;
            for (int32_t k = s[r]; k < s[r + 1]; ++k) {
                if (c[k] <= prev || c[k] >= ncols || !std::isfinite(v[k])) return nb::none();
                prev = c[k];
                ++start[static_cast<size_t>(c[k]) + 1];
            }
        }
    }
    for (size_t j = 0; j < static_cast<size_t>(ncols); ++j) start[j + 1] += start[j];
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    std::vector<int32_t> index(static_cast<size_t>(nnz));
    std::vector<double> value(static_cast<size_t>(nnz));
    int32_t row = 0;
    for (const Part& q : ps) {
        const int32_t* s = q.ptr->data();
        const int32_t* c = q.idx->data();
        const double* v = q.val->data();
        for (int64_t r = 0; r < q.rows; ++r, ++row)
            for (int32_t k = s[r]; k < s[r + 1]; ++k) {
                const int32_t at = next[static_cast<size_t>(c[k])]++;
                index[static_cast<size_t>(at)] = row;
                value[static_cast<size_t>(at)] = v[k];
            }
    }
    return nb::make_tuple(vantel::owned_array(std::move(start)), vantel::owned_array(std::move(index)),
                          vantel::owned_array(std::move(value)));
}

// The text of recent values: solutions repeat values (0, 1, a bound, the
// same level across a block), and the text is the costly part of a line.
class ReprCache {
public:
    const std::string& of(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        Slot& s = slots_[(bits ^ (bits >> 29) ^ (bits >> 47)) % kSlots];
        if (!s.used || s.bits != bits) {
            s.text = float_repr(v);
            s.bits = bits;
            s.used = true;
        }
        return s.text;
    }

private:
    static constexpr size_t kSlots = 1024;
    struct Slot {
        bool used = false;
        uint64_t bits = 0;
        std::string text;
    };
    std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

// The solution dictionary (name -> the array's own scalar; plain: a float,
// 0.0 for -0.0) and the printed value lines of every value above the print
// threshold in size, in one pass.
nb::tuple solution_of(nb::handle names, nb::handle x, bool plain) {
    Array<double> xs(x, 'd', "x");
    const size_t n = xs.size();
    if (!PyList_Check(names.ptr()) || static_cast<size_t>(PyList_GET_SIZE(names.ptr())) != n)
        throw nb::value_error("names must be a list with one name per value of x");
    // Sized once: a million names would otherwise rebuild the table twenty times.
    nb::dict solution = nb::steal<nb::dict>(owned(_PyDict_NewPresized(static_cast<Py_ssize_t>(n))).release());
    nb::object it = plain ? nb::object() : owned(PyObject_GetIter(x.ptr()));
    std::string text;
    ReprCache texts;
    const double* v = xs.data();
    for (size_t i = 0; i < n; ++i) {
        nb::object value = plain ? owned(PyFloat_FromDouble(v[i] + 0.0)) : nb::steal(PyIter_Next(it.ptr()));
        if (!value.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            throw nb::value_error("x ended early");
        }
        if (static_cast<size_t>(PyList_GET_SIZE(names.ptr())) != n)
            throw nb::value_error("names changed while the solution was made");
        nb::object name = nb::borrow(PyList_GET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i)));
        if (PyDict_SetItem(solution.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
        if (std::fabs(v[i]) > kPrintAbove) {
            if (PyUnicode_Check(name.ptr())) text += str_view(name);
            else text += py_str(name);
            text += ": ";
            text += texts.of(v[i]);
            text += '\n';
        }
    }
    return nb::make_tuple(solution, new_str(text));
}

}  // namespace

// ------------------------------------------------------------ the options

std::string highs_retries_text() {
    std::string out = "(";
    for (const HighsRetry& r : kHighsRetries)
        out += (out.size() > 1 ? ", {'" : "{'") + std::string(r.name) + "': " + r.text + "}";
    return out + ")";
}

nb::list highs_retries() {
    nb::list out = new_list();
    for (const HighsRetry& r : kHighsRetries) {
        nb::dict d = new_dict();
        if (r.kind == 0) d[r.name] = nb::bool_(r.value != 0.0);
        else if (r.kind == 1) d[r.name] = nb::float_(r.value);
        else d[r.name] = nb::int_(static_cast<long>(r.value));
        out.append(d);
    }
    return out;
}

std::string highs_options_text(bool mip, bool disp) {
    std::string out = disp ? "{'disp': True" : "{";
    bool first = !disp;
    for (const HighsOption& o : kHighsOptions) {
        if (o.mip_only && !mip) continue;
        out += (first ? "'" : ", '") + std::string(o.name) + "': " + float_repr(o.value);
        first = false;
    }
    return out + "}";
}

nb::dict highs_options(bool mip) {
    nb::dict d = new_dict();
    for (const HighsOption& o : kHighsOptions)
        if (mip || !o.mip_only) d[o.name] = nb::float_(o.value);
    return d;
}

// ------------------------------------------------------- the program text

void append_no_columns_section(Generator& g, bool feasible, double constant) {
    add_line(g, "");
    add_line(g, "# No decision variables: short-circuit without linprog");
    add_line(g, "results = {}");
    if (feasible) {
        add_line(g, std::string("results['status'] = '") + status_word(Status::Optimal) + "'");
        add_line(g, "results['objective_value'] = " + float_code(constant));
        add_line(g, "results['solution'] = {}");
        add_line(g, "results['stats'] = {'status': " + code(Status::Optimal) + ", 'message': " +
                        py_literal(new_str(kNoColumnsDecided)) +
                        ", 'nit': 0, 'crossover_nit': None, 'time': 0.0, 'MIPGap': None}");
    } else {
        add_line(g, "print(" + py_literal(new_str(kNoColumnsInfeasible)) + ")");
        add_line(g, std::string("results['status'] = '") + status_word(Status::Infeasible) + "'");
        add_line(g, "results['message'] = " + py_literal(new_str(kNoColumnsInfeasible)));
        add_line(g, "results['objective_value'] = None");
    }
    add_line(g, "results_container['scipy_output'] = results");
}

void append_empty_domain_section(Generator& g, const std::string& message, const char* comment) {
    add_line(g, "");
    add_line(g, comment);
    add_line(g, "results = {}");
    add_line(g, "print(" + py_literal(new_str(message)) + ")");
    add_line(g, std::string("results['status'] = '") + status_word(Status::Infeasible) + "'");
    add_line(g, "results['message'] = " + py_literal(new_str(message)));
    add_line(g, "results['objective_value'] = None");
    add_line(g, "results_container['scipy_output'] = results");
}

bool integer_bounds_past_whole(Generator& g) {
    const size_t n = static_cast<size_t>(g.ncols());
    std::vector<double> lo, hi;
    std::vector<uint8_t> integral;
    g.column_box(0, n, lo, hi, integral);
    for (size_t j = 0; j < n && j < integral.size(); ++j) {
        if (!integral[j]) continue;
        for (double v : {lo[j], hi[j]})
            if (std::isfinite(v) && std::fabs(v) >= kHighsWhole) return true;
    }
    return false;
}

namespace {

// The functions a program carries from a module of the package (its program_text()), one line each
// at the program's top level, then an empty line.
std::vector<SolveLine> carried_lines(const char* module) {
    const std::string text = py_str(nb::module_::import_(module).attr("program_text")());
    std::vector<SolveLine> defs;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        defs.push_back({0, text.substr(at, end - at)});
        at = end + 1;
    }
    defs.push_back({0, ""});
    return defs;
}

}  // namespace

namespace {
// The model's rows in a program, as vantel._scipy_presolve._vantel_holds reads them: lower <= activity <= upper.
constexpr const char* kRowLower =
    "[-np.inf] * (len(b_ub) if A_ub is not None else 0) + (list(b_eq) if A_eq is not None else [])";
constexpr const char* kRowUpper = "(list(b_ub) if A_ub is not None else []) + (list(b_eq) if A_eq is not None else [])";
// The rows' values at x, as a function of x.
std::string rows_activity() {
    return "lambda x: np.concatenate([A @ np.asarray(x, dtype=float) for A in (A_ub, A_eq) if A is not None] + "
           "[np.zeros(0)])";
}

// A MIP's run of linprog over the rows given by these names.
std::string mip_linprog(const std::string& a_ub, const std::string& b_ub, const std::string& a_eq,
                        const std::string& b_eq, const std::string& options) {
    return "linprog(c, A_ub=" + a_ub + ", b_ub=" + b_ub + " if " + b_ub + " else None, A_eq=" + a_eq + ", b_eq=" +
           b_eq + " if " + b_eq + " else None, bounds=bounds, method='highs', integrality=integrality, " + options +
           ")";
}
}  // namespace

std::vector<SolveLine> solve_section(const std::string& R, bool integral, bool polish, bool confirm_infeasible,
                                    bool presolve, bool far_integers, bool confirm_optimal, bool spelled) {
    const std::string linprog_call =
        "linprog(c, A_ub=A_ub, b_ub=b_ub if b_ub else None, A_eq=A_eq, b_eq=b_eq if b_eq else None, "
        "bounds=bounds, method='highs', ";
    std::string call = integral ? "res = " + mip_linprog("A_ub", "b_ub", "A_eq", "b_eq", "options=options")
                                : "res = " + linprog_call + "options=" + highs_options_text(false, true) + ")";
    // Integer columns with a side of kHighsWhole or more: each MIP run goes through mip_run.
    if (integral && far_integers) call = "res = mip_run(bounds, options=options)";
    std::vector<SolveLine> body;
    // Rows this large: an infeasible answer is confirmed by a solve with
    // presolve the other way (without it, or with it where the MIP went without).
    auto confirm = [&](int level) {
        if (!confirm_infeasible && !integral) return;
        const std::string opts = integral ? "options" : highs_options_text(false, true);
        // a MIP run gets what is left of the time limit (_vantel_timed)
        const std::string run_opts = integral ? "_vantel_timed(options)" : opts;
        const bool had_presolve = !integral || presolve;
        body.push_back({level, std::string(integral ? "# An integer model's" : "# Rows past " +
                                           float_repr(vantel::tol::kPresolveDoubt) + ": an") +
                                   " infeasible answer is confirmed " + (had_presolve ? "without" : "with") +
                                   " presolve, whose answer stands"});
        body.push_back({level, "if res.status == " + code(Status::Infeasible) + ":"});
        const std::string confirm_opts =
            "options={**" + run_opts + ", 'presolve': " + (had_presolve ? "False" : "True") + "}";
        body.push_back({level + 1, "confirmed = " +
                                       call.substr(6, call.size() - 6 - ("options=" + opts + ")").size()) +
                                       confirm_opts + ")"});
        // A run stopped on HiGHS's internal error says nothing of a point: the infeasible answer stands.
        body.push_back({level + 1, "if confirmed.status != " + code(Status::NumericalTrouble) + ":"});
        body.push_back({level + 2, "res = confirmed"});
        if (!integral) return;
        // the whole forms' sides, past what HiGHS's tolerance holds (vantel._scipy_presolve._vantel_divisors)
        body.push_back({level, "# and once more over its rows with sides of 1e5 or more divided by their largest "
                               "coefficient, where a point stands that holds the rows as given"});
        body.push_back({level, "if res.status == " + code(Status::Infeasible) + ":"});
        body.push_back({level + 1, "divided = (*_vantel_divided(A_ub, b_ub), *_vantel_divided(A_eq, b_eq))"});
        body.push_back({level + 1, "if divided[0] is not A_ub or divided[2] is not A_eq:"});
        body.push_back({level + 2, far_integers ? "confirmed = mip_run(bounds, " + confirm_opts + ", given=divided)"
                                                : "confirmed = " + mip_linprog("divided[0]", "divided[1]", "divided[2]",
                                                                               "divided[3]", confirm_opts)});
        body.push_back({level + 2, "res = _vantel_confirmed(res, confirmed, lambda x: _vantel_holds(x, " +
                                       rows_activity() + ","});
        body.push_back({level + 3, std::string(kRowLower) + ","});
        body.push_back({level + 3, std::string(kRowUpper) + ", bounds, integrality,"});
        body.push_back({level + 3, "options['primal_feasibility_tolerance']))"});
    };
    // HiGHS could not tell an infeasible model from an unbounded one: a run with every cost 0 tells them apart.
    auto apart = [&](int level) {
        const std::string opts = integral ? "_vantel_timed(options)" : highs_options_text(false, true);
        body.push_back({level, "if res.status == " + code(Status::NumericalTrouble) + " and " +
                                   py_literal(new_str(kUndecidedSays)) + " in str(res.message):"});
        body.push_back({level + 1, "# infeasible or unbounded: a point with every cost 0 makes it unbounded, none "
                                   "infeasible"});
        body.push_back({level + 1, "zero = linprog(np.zeros(len(c)), " + linprog_call.substr(11) +
                                       (integral ? "integrality=integrality, " : "") + "options=" + opts + ")"});
        body.push_back({level + 1, "if zero.status == " + code(Status::Optimal) + ":"});
        body.push_back({level + 2, "res.status, res.success, res.x, res.fun = " + code(Status::Unbounded) +
                                       ", False, None, None"});
        body.push_back({level + 2, "res.message = " + py_literal(new_str(kToldUnbounded))});
        body.push_back({level + 1, "elif zero.status == " + code(Status::Infeasible) + ":"});
        body.push_back({level + 2, "res = zero"});
    };
    body = {
        {0, ""},
        {0, "def objective_as_written():"},
        {1, "# (the costs' exact values where their doubles print other numbers, the constant, the sign rule)"},
        {1, "exact, offset = objective_exact or (None, None)"},
        {1, std::string("return exact, objective_offset if offset is None else offset, sense == '") + kNegatedSense +
                "'"},
        {0, ""},
        {0, R + " = {}"},
        {0, "try:"},
        {1, "start_time = time.time()"},
        {1, print_statement("size")},
        {1, std::string("# Integer columns whose whole bounds lie ") + kShiftFromText +
                " or more from zero (on one side) go to HiGHS"},
        {1, "# shifted to start at zero: its tolerances are absolute, and rows that large round past them"},
        {1, "shift = np.array([float(p[0]) if k and p[0] is not None and p[1] is not None and np.isfinite(p[0]) "
            "and np.isfinite(p[1]) and p[0] == round(p[0]) and p[1] == round(p[1]) and p[0] * p[1] > 0 and "
            "min(abs(p[0]), abs(p[1])) >= " + std::string(kShiftFromText) +
            " else 0.0 for p, k in zip(bounds, integrality)], dtype=float)"},
        {1, "# The costs go to HiGHS as written, or times a power of ten where the largest is below " +
                float_repr(vantel::tol::kCostLeast) + " or 1e20 or more"},
        {1, "c_model = c"},
        {1, "obj_scale = _vantel_cost_scale(c_model, " + float_repr(vantel::tol::kCostLeast) + ", " +
                float_repr(vantel::tol::kInfiniteBound) + ", " + float_repr(vantel::tol::kGurobiOptimality) + ")"},
        {1, "c = [v * obj_scale for v in c_model]"},
        {1, "if _vantel_scale_line(obj_scale):"},
        {2, "print(_vantel_scale_line(obj_scale))"},
        {1, "if shift.any():"},
        {2, "from fractions import Fraction"},
        {2, ""},
        {2, "def exact_less(v, a, s, written=False, up=False):"},
        {3, "# v - a . s computed exactly, rounded once: the rows keep the model's numbers (written: as the"},
        {3, "# decimals they are written with, 0.1 as 1/10; a decimal without a fraction is the double's own"},
        {3, "# whole number, which past 2**53 it may only spell shorter)"},
        {3, "def read(x):"},
        {4, "decimal = Fraction(repr(float(x))) if written else Fraction(float(x))"},
        {4, "return decimal if decimal.denominator != 1 else Fraction(float(x))"},
        {3, "exact = read(v) - sum((read(x) * Fraction(float(y)) for x, y in zip(a, s)), Fraction(0))"},
        {3, "held = float(exact)"},
        {3, "# up: a `<=` side rounded up, so the rounding cuts no point the row holds"},
        {3, "return np.nextafter(held, np.inf) if up and Fraction(held) < exact else held"},
        {2, ""},
        {2, "def unheld_whole(x, shift):"},
        {3, "# an integer column's value past 2**53 that no double holds cannot come back: an error, never"},
        {3, "# another number"},
        {3, "for j, s in enumerate(shift):"},
        {4, "if s and integrality[j]:"},
        {5, "exact = int(s) + round(float(x[j]))"},
        {5, "if float(exact) != exact:"},
        {6, "return ('The optimum sets ' + var_names[j] + ' to the whole number ' + str(exact) + ', which no '"},
        {6, "        'double holds (past 2**53): it cannot be reported exactly. Bound the variables below 2**53 '"},
        {6, "        'or rescale them.')"},
        {3, "return None"},
        {2, ""},
        {2, "def held(A, i, side):"},
        {3, "# A side moved to " + float_repr(vantel::tol::kInfiniteBound) +
                " or past in size is none to HiGHS (an upper one below zero, a bound it"},
        {3, "# refuses). Where the row's terms on the shifted box stay within half of that, the row holds at"},
        {3, "# no point of the box (or at every one), and the largest side HiGHS reads as finite keeps the answer"},
        {3, "row = slice(A.indptr[i], A.indptr[i + 1])"},
        {3, "reach = sum(abs(float(a)) * max(np.inf if v is None else abs(float(v)) for v in bounds[j]) "
            "for a, j in zip(A.data[row], A.indices[row]))"},
        {3, "return float(np.copysign(" + float_repr(kInfiniteSide) + ", side)) if abs(side) >= " +
                float_repr(vantel::tol::kInfiniteBound) + " and reach < " + float_repr(kInfiniteSide / 2) +
                " else side"},
        {2, ""},
        {2, spelled ? "def moved(A, b, up=False, spelled={}):" : "def moved(A, b, up=False):"},
        {3, "b = [float(v) for v in b]"},
        {3, "for i in np.flatnonzero(abs(A) @ np.abs(shift)):"},
        {4, std::string("b[i] = held(A, i, exact_less(") + (spelled ? "spelled.get(i, b[i])" : "b[i]") +
                ", A.data[A.indptr[i]:A.indptr[i + 1]], shift[A.indices[A.indptr[i]:A.indptr[i + 1]]], True, up))"},
        {3, "return b"},
        {2, ""},
        {2, "bounds = [[p[0] - s, p[1] - s] if s else p for p, s in zip(bounds, shift)]"},
        {2, std::string("b_ub = moved(A_ub, b_ub, True") + (spelled ? ", b_ub_spelled" : "") +
                ") if A_ub is not None else b_ub"},
        {2, std::string("b_eq = moved(A_eq, b_eq") + (spelled ? ", False, b_eq_spelled" : "") +
                ") if A_eq is not None else b_eq"},
    };
    if (!integral) {
        // Only integer columns are shifted: a program without them carries none of it.
        auto from = std::find_if(body.begin(), body.end(), [](const SolveLine& l) {
            return l.text.rfind("# Integer columns whose whole bounds", 0) == 0;
        });
        auto scale = std::find_if(from, body.end(), [](const SolveLine& l) {
            return l.text.rfind("# The costs go to HiGHS as written", 0) == 0;
        });
        body.erase(from, scale);
        auto shifted = std::find_if(body.begin(), body.end(), [](const SolveLine& l) { return l.text == "if shift.any():"; });
        body.erase(shifted, body.end());
    }
    if (spelled && integral) {
        // A side no double holds, spelled as a whole number (an int of b_ub_spelled) or as the fraction it is
        // (a str), is read as it.
        auto read = std::find_if(body.begin(), body.end(), [](const SolveLine& l) { return l.text == "def read(x):"; });
        body.insert(read + 1, {{4, "if isinstance(x, (int, str)):"}, {5, "return Fraction(x)"}});
    }
    {
        // The objective's scale and its value at a point: vantel._scipy_objective.
        const std::vector<SolveLine> defs = carried_lines("vantel._scipy_objective");
        body.insert(body.begin() + 1, defs.begin(), defs.end());
    }
    if (integral && far_integers) {
        const std::string whole = kHighsWholeText;
        const std::string mip_call = mip_linprog("a_ub", "b_u", "a_eq", "b_e", "options=options");
        const SolveLine run[] = {
            {1, "# HiGHS's search keeps an integer column's bounds as 32-bit whole numbers (a domain near 2**31"},
            {1, "# can stall it past its time limit): sides of " + whole + " or more go to it open first; an"},
            {1, "# answer that decides the model as given (infeasible, or optimal inside those sides) stands;"},
            {1, "# `given`: (A_ub, b_ub, A_eq, b_eq) in place of the model's"},
            {1, "def mip_run(bounds, options, given=None):"},
            {2, "a_ub, b_u, a_eq, b_e = given if given is not None else (A_ub, b_ub, A_eq, b_eq)"},
            {2, "far = [bool(k) and any(v is not None and np.isfinite(v) and abs(v) >= " + whole +
                    " for v in p) for p, k in zip(bounds, integrality)]"},
            {2, "kept = bounds"},
            {2, "bounds = [[None if v is not None and np.isfinite(v) and abs(v) >= " + whole +
                    " else v for v in p] if f else p for p, f in zip(bounds, far)]"},
            {2, "res = " + mip_call},
            {2, "if res.status == " + code(Status::Infeasible) + " or (res.status == " + code(Status::Optimal) +
                    " and res.x is not None and all(abs(float(v)) < " + whole +
                    " for v, f in zip(res.x, far) if f)):"},
            {3, "return res"},
            {2, "# those sides as the columns' bounds stall its search as well: rows of their own instead"},
            {2, "sides = [(j, s, v) for j, (p, f) in enumerate(zip(kept, far)) if f for s, v in zip((-1.0, 1.0), p) "
                    "if v is not None and np.isfinite(v) and abs(v) >= " + whole + "]"},
            {2, "from scipy.sparse import vstack"},
            {2, "rows = csr_matrix(([s for _, s, _ in sides], (list(range(len(sides))), [j for j, _, _ in sides])), "
                    "shape=(len(sides), len(c)))"},
            {2, "A_sides = rows if a_ub is None else vstack([a_ub, rows]).tocsr()"},
            {2, "b_sides = list(b_u) + [s * v for _, s, v in sides]"},
            {2, "return linprog(c, A_ub=A_sides, b_ub=b_sides, A_eq=a_eq, b_eq=b_e if b_e else None, bounds=bounds, "
                    "method='highs', integrality=integrality, options=_vantel_timed(options))"},
            {1, ""},
        };
        body.insert(body.end(), std::begin(run), std::end(run));
    }
    if (integral) {
        // HiGHS's MIP tolerance is an option linprog passes on as it stands, with a warning.
        body.push_back({1, "with warnings.catch_warnings():"});
        body.push_back({2, "warnings.simplefilter('ignore', OptimizeWarning)"});
        std::string mip_options = highs_options_text(true, true);
        if (!presolve) mip_options = mip_options.substr(0, mip_options.size() - 1) + ", 'presolve': False}";
        body.push_back({2, "options = " + mip_options});
        // Every run (retries, confirmations, a split's parts) within the one limit, as the README says a MIP stops.
        body.push_back({2, "# Each run of HiGHS gets what is left of the time limit, counted from here"});
        body.push_back({2, "_vantel_until = time.monotonic() + options['time_limit']"});
        body.push_back({2, ""});
        body.push_back({2, "def _vantel_timed(options):"});
        body.push_back({3, "return {**options, 'time_limit': max(min(options.get('time_limit', np.inf), "
                           "_vantel_until - time.monotonic()), 1e-3)}"});
        body.push_back({2, ""});
        // One home for a MIP run's steps: the solve and each part of a split (vantel._scipy_split) take them.
        body.push_back({2, "def mip_solve(bounds, options):"});
        body.push_back({3, "# One MIP solve: the model's, and each part's of a split"});
        body.push_back({3, "# the largest finite bound of an integer column as HiGHS gets it"});
        body.push_back({3, "widest = max([abs(float(v)) for p, k in zip(bounds, integrality) if k for v in p "
                           "if v is not None and np.isfinite(v)], default=0.0)"});
        body.push_back({3, "options = _vantel_timed(options)"});
        body.push_back({3, call});
        body.push_back({3, "# HiGHS's MIP search at times stops on an internal error: again with one setting changed,"});
        body.push_back({3, "# unless its integer columns pass what its tolerance holds whole"});
        body.push_back({3, "for retry in (" + highs_retries_text() + " if widest <= " + float_repr(kWideInteger) +
                               " else ()):"});
        body.push_back({4, "if res.status != " + code(Status::NumericalTrouble) + ":"});
        body.push_back({5, "break"});
        body.push_back({4, call.substr(0, call.size() - std::string("options=options)").size()) +
                               "options=_vantel_timed({**options, **retry}))"});
        body.push_back({3, "if res.status == " + code(Status::NumericalTrouble) + " and widest > " +
                               float_repr(kWideInteger) + ":"});
        body.push_back({4, "res.message = " + py_literal(new_str(kWideMessage)) + ".format(size=widest, wide=" +
                               float_repr(kWideInteger) + ") + res.message"});
        confirm(3);
        apart(3);
        body.push_back({3, "return res"});
        body.push_back({2, ""});
        {
            // A row spread past what presolve holds (see tol::kPresolveSpread), or a point past HiGHS's own
            // bound: vantel._scipy_presolve.
            const std::vector<SolveLine> defs = carried_lines("vantel._scipy_presolve");
            body.insert(body.begin() + 1, defs.begin(), defs.end());
        }
        if (confirm_optimal) {
            // The integer bounds such a row implies, exactly (vantel._scipy_whole), as solve narrows them.
            const std::vector<SolveLine> whole_defs = carried_lines("vantel._scipy_whole");
            body.insert(body.begin() + 1, whole_defs.begin(), whole_defs.end());
            body.push_back({2, std::string("# A row's coefficient on an integer column ") + kPresolveSpreadText +
                                   " or more times another's: the integer columns' bounds it implies, exactly"});
            body.push_back({2, "whole_sides = (np.array([-np.inf if p[0] is None else float(p[0]) for p in bounds]), "
                               "np.array([np.inf if p[1] is None else float(p[1]) for p in bounds]))"});
            body.push_back({2, "narrowed = _vantel_whole_bounds([(A_ub, None, b_ub), (A_eq, b_eq, b_eq)], *whole_sides, "
                               "integrality, options['primal_feasibility_tolerance'])"});
            body.push_back({2, "if narrowed[0] is not whole_sides[0]:"});
            body.push_back({3, "bounds = [[float(lo) if np.isfinite(lo) else None, float(up) if np.isfinite(up) else "
                               "None] for lo, up in zip(*narrowed)]"});
        }
        // A MIP run with its optimum confirmed by a run with presolve the other way where it may be HiGHS's:
        // the model's, and each part's of a split.
        body.push_back({2, "def mip_kept(bounds, options):"});
        body.push_back({3, "started = time.monotonic()"});
        body.push_back({3, "res = mip_solve(bounds, options)"});
        body.push_back({3, "# the gap of the objective as written where its constant is the stricter"});
        body.push_back({3, "gap = _vantel_gap_at((options['mip_rel_gap'], options['mip_abs_gap']), res.fun, gap_offset)"});
        if (confirm_optimal) {
            body.push_back({3, std::string("# A row's coefficient on an integer column ") + kPresolveSpreadText +
                                   " or more times another's (or a whole row's that large): an optimum found"});
            body.push_back({3, "# is compared with a run with presolve the other way"});
            body.push_back({3, "if res.status == " + code(Status::Optimal) + ":"});
        } else {
            body.push_back({3, "# A point worse than HiGHS's own bound by more than the gap: compared with a run "
                               "with presolve the other way"});
            body.push_back({3, "if _vantel_lost(res, gap):"});
        }
        // the other run as the first, retried where HiGHS stops on an internal error
        body.push_back({4, "# searched to the gap of the objective as written, as the point it is compared with is held, "
                           "in what is left of the time"});
        body.push_back({4, "other = mip_solve(bounds, {**options, 'presolve': not options.get('presolve', True), "
                           "'time_limit': max(options.get('time_limit', float('inf')) - (time.monotonic() - started), "
                           "1e-3), **({'mip_rel_gap': 0.0, 'mip_abs_gap': gap[1]} if gap[0] == 0.0 else {})})"});
        body.push_back({4, "res = _vantel_presolve_kept(res, other, " +
                               rows_activity() + ","});
        body.push_back({5, std::string(kRowLower) + ","});
        body.push_back({5, std::string(kRowUpper) + ", bounds, integrality,"});
        body.push_back({5, "gap, options['primal_feasibility_tolerance'])"});
        body.push_back({3, "# The gap of the objective as written, its constant counted"});
        body.push_back({3, "return _vantel_gap_held(res, options, gap_offset, lambda again: mip_solve(bounds, again), "
                           "started)"});
        body.push_back({2, ""});
        // In HiGHS's units (the costs scaled, the columns shifted), as res.fun is until the end.
        body.push_back({2, "# The objective's constant in the minimised costs' terms, with the shifted columns' part, "
                           "as HiGHS holds them"});
        body.push_back({2, "_, gap_offset, negate = objective_as_written()"});
        body.push_back({2, "gap_offset = (float(np.dot(np.asarray(c, dtype=float), shift)) + (-1.0 if negate else "
                           "1.0) * (gap_offset[0] / gap_offset[1] if isinstance(gap_offset, tuple) else "
                           "float(gap_offset)) * obj_scale)"});
        body.push_back({2, "res = mip_kept(bounds, options)"});
        // The gap the search proved, before a polish re-solves the point as a linear program.
        body.push_back({1, "mip_gap = getattr(res, 'mip_gap', None)"});
    } else {
        // HiGHS's internal error on a linear program: tried again (_vantel_lp).
        body.push_back({1, "res = _vantel_lp(c, A_ub, b_ub, A_eq, b_eq, bounds, " + highs_options_text(false, true) + ")"});
        confirm(1);
        apart(1);
        body.push_back({1, "mip_gap = None"});
    }
    if (polish) {
        const std::string exact = float_repr(vantel::tol::kPolishExact);
        // The split search is Python of the package, copied in whole: the program stands alone.
        const std::string split_runs = py_str(nb::module_::import_("vantel._scipy_split").attr("SPLIT_RUNS"));
        const std::vector<SolveLine> defs = carried_lines("vantel._scipy_split");
        body.insert(body.begin() + 1, defs.begin(), defs.end());
        const SolveLine more[] = {
            {1, "if res.status == " + code(Status::Optimal) + ":"},
            {2, std::string("# Logical rows, or a row spread ") + kPresolveSpreadText +
                    " wide (a whole row's unit counted): a point the search proved optimal (gap 0), whole on the"},
            {2, "# integer columns and within " + exact + " of every row and bound, where that hair on a continuous"},
            {2, "# column moves the objective by no more than the absolute gap, stands; any other (a slack of"},
            {2, "# 2.9999999999999836 at 1e15 a unit) has its integer columns fixed at their rounded values and"},
            {2, "# the continuous part solved again."},
            {2, "x_mip = np.asarray(res.x, dtype=float)"},
            {2, "marks = np.asarray(integrality) != 0"},
            {2, "exact = getattr(res, 'mip_gap', None) == 0 and np.array_equal(x_mip[marks], np.round(x_mip[marks]))"},
            {2, "for A, b, signs in ((A_ub, b_ub, (1,)), (A_eq, b_eq, (1, -1))):"},
            {3, "if exact and A is not None:"},
            {4, "b = np.asarray(b, dtype=float)"},
            {4, "excess = A @ x_mip - b"},
            {4, "# within half a unit at most: a whole row's values are a unit apart"},
            {4, "exact = all(np.all(s * excess <= np.minimum(" + exact + " * np.maximum(1.0, np.abs(b)), 0.5)) "
                "for s in signs)"},
            {2, "if exact:"},
            {3, "# an undefined side (None, NaN) is open, as linprog reads it"},
            {3, "lo = np.array([np.nan if p[0] is None else p[0] for p in bounds], dtype=float)"},
            {3, "up = np.array([np.nan if p[1] is None else p[1] for p in bounds], dtype=float)"},
            {3, "lo, up = np.where(np.isnan(lo), -np.inf, lo), np.where(np.isnan(up), np.inf, up)"},
            {3, "exact = np.all(lo - x_mip <= " + exact + " * np.maximum(1.0, np.abs(lo))) and np.all("},
            {4, "x_mip - up <= " + exact + " * np.maximum(1.0, np.abs(up)))"},
            {2, "if exact:"},
            {3, "exact = np.all(np.abs(np.asarray(c, dtype=float)[~marks]) * " + exact +
                " * np.maximum(1.0, np.abs(x_mip[~marks])) <= options['mip_abs_gap'])"},
            {2, "if not exact:"},
            {3, "fixed_bounds = [[float(round(v))] * 2 if k else b for v, k, b in zip(res.x, integrality, bounds)]"},
            {3, "polished = _vantel_lp(c, A_ub, b_ub, A_eq, b_eq, fixed_bounds, " + highs_options_text(false, true) + ")"},
            {3, "if polished.x is not None:"},
            {4, "# HiGHS holds a bound within its tolerance of a scaled row: the point within the bounds"},
            {4, "polished.x = np.clip(polished.x, [-np.inf if p[0] is None else p[0] for p in fixed_bounds], "
                "[np.inf if p[1] is None else p[1] for p in fixed_bounds])"},
            {3, "# A rounded point that breaks a row, or holds it only at a cost past the gap: the MIP split"},
            {3, "# at the columns left off whole"},
            {3, "# held to the gap of the objective as written (its constant counted), as the search is"},
            {3, "settled = _vantel_settled(res, polished, _vantel_gap_at((options['mip_rel_gap'], "
                "options['mip_abs_gap']), res.fun, gap_offset), "
                "lambda: _vantel_split(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, options, " +
                    highs_options_text(false, true) + ", res, " + split_runs + ", mip_kept, gap_offset))"},
            {3, "if settled is None:"},
            {4, "res.status, res.success = " + code(Status::NumericalTrouble) + ", False"},
            {4, "res.message = (\"The solver's point does not hold once its integer columns are rounded: \" + "
                "polished.message)"},
            {3, "elif getattr(settled, 'repaired', False):"},
            {4, "mip_gap = settled.mip_gap if settled.status == " + code(Status::Optimal) + " else mip_gap"},
            {4, "res = settled"},
            {3, "else:"},
            {4, "# The statistics keep the MIP's own figures."},
            {4, "settled.nit, settled.crossover_nit = res.nit, getattr(res, 'crossover_nit', None)"},
            {4, "res = settled"},
        };
        body.insert(body.end(), std::begin(more), std::end(more));
        if (confirm_optimal) {
            // A row spread that wide: the failure names the big-M (kSpreadUnheld)
            auto said = std::find_if(body.begin(), body.end(), [](const SolveLine& l) {
                return l.text.rfind("res.message = (\"The solver's point does not hold", 0) == 0;
            });
            if (said != body.end()) body.insert(said + 1, {4, "res.message += " + py_literal(new_str(kSpreadUnheld))});
        }
    }
    const SolveLine rest[] = {
        {1, "if res.x is not None and any(integrality):"},
        {2, "# integer columns whole (the solver holds them within its tolerance)"},
        {2, "res.x = np.asarray(res.x, dtype=float).copy()"},
        {2, "res.x[np.asarray(integrality, dtype=bool)] = np.round(res.x[np.asarray(integrality, dtype=bool)])"},
        {1, "unheld = unheld_whole(res.x, shift) if shift.any() and res.x is not None else None"},
        {1, "if unheld:"},
        {2, "res.status, res.success, res.x, res.fun, res.message = " + code(Status::NumericalTrouble) +
                ", False, None, None, unheld"},
        {1, "elif shift.any() and res.x is not None:"},
        {2, "# the point and its objective as the model's columns hold them (the bound the search proved with it)"},
        {2, "res.x = res.x + shift"},
        {2, "moved = -exact_less(-res.fun, np.asarray(c, dtype=float)[shift != 0], shift[shift != 0])"},
        {2, "if getattr(res, 'mip_dual_bound', None) is not None:"},
        {3, "res.mip_dual_bound = res.mip_dual_bound + (moved - res.fun)"},
        {2, "res.fun = moved"},
        {1, "if res.fun is not None:"},
        {2, "res.fun = res.fun / obj_scale"},
        {1, "if getattr(res, 'mip_dual_bound', None) is not None:"},
        {2, "res.mip_dual_bound = res.mip_dual_bound / obj_scale"},
        {1, "if res.success and res.status == " + code(Status::Optimal) +
                " and _vantel_past_doubles(_vantel_objective_value(c_model, res.x, *objective_as_written())):"},
        {2, "res.status, res.success = " + code(Status::NumericalTrouble) + ", False"},
        {2, "res.message = _vantel_past_doubles(_vantel_objective_value(c_model, res.x, *objective_as_written()))"},
        {1, "end_time = time.time()"},
        {1, print_statement("outcome")},
        {1, "status_map = " + status_map_text()},
        {1, std::string("status_str = status_map.get(res.status, '") + kOtherStatus + "')"},
        {1, "if res.success and res.status == " + code(Status::Optimal) + ":"},
        {2, print_statement("optimal")},
        {2, "solution = {}"},
        {2, "for i, name in enumerate(var_names):"},
        {3, "solution[name] = res.x[i]"},
        {3, std::string("if abs(res.x[i]) > ") + kPrintAboveText + ":"},
        {4, print_statement("value")},
        {2, "# The objective at the point: the costs as written times the point, exactly, rounded once"},
        {2, "objective_value = _vantel_objective_value(c_model, res.x, *objective_as_written())"},
        {2, print_statement("objective")},
        {2, R + "['solution'] = solution"},
        {2, R + "['objective_value'] = objective_value"},
        {2, R + "['status'] = status_str"},
        {2, "stats = {}"},
        {2, "stats['status'] = res.status"},
        {2, "stats['message'] = res.message"},
        {2, "stats['nit'] = res.nit"},
        {2, "stats['crossover_nit'] = getattr(res, 'crossover_nit', None)"},
        {2, "stats['time'] = end_time - start_time"},
        {2, "stats['MIPGap'] = mip_gap"},
        {2, R + "['stats'] = stats"},
        {1, "else:"},
        {2, print_statement("failed")},
        {2, R + "['status'] = status_str"},
        {2, R + "['message'] = next((said for says, said in " + said_text() +
                " if str(res.message).startswith(says)), res.message)"},
        {2, R + "['objective_value'] = None"},
        {2, "if res.status == " + code(Status::Infeasible) + " and " + py_literal(new_str(kModelErrorSays)) +
                " in str(res.message):"},
        {3, "# linprog files HiGHS's refusal of the model under \"infeasible\": nothing was solved"},
        {3, R + "['status'] = '" + kOtherStatus + "'"},
        {3, R + "['message'] = " + py_literal(new_str(kModelErrorMessage)) + ".format(message=res.message)"},
        {2, "if res.status == " + code(Status::IterationLimit) + " and " + py_literal(new_str(kTimeLimitSays)) +
                " in str(res.message):"},
        {3, R + "['status'] = '" + kTimeLimitWord + "'"},
        {3, R + "['message'] = " + py_literal(new_str(kTimeLimitMessage)) + ".format(message=res.message)"},
        {2, "if res.status == " + code(Status::IterationLimit) + " and res.x is not None and np.all(np.isfinite(res.x)):"},
        {3, "# A limit met after a point was found: that point, apart from an optimum's keys"},
        {3, "best = {}"},
        {3, "for i, name in enumerate(var_names):"},
        {4, "best[name] = res.x[i]"},
        {3, "bound = getattr(res, 'mip_dual_bound', None)"},
        {3, std::string("if sense == '") + kNegatedSense + "':"},
        {4, "bound = None if bound is None else -bound"},
        {3, R + "['best_solution'] = best"},
        {3, R + "['best_objective'] = _vantel_objective_value(c_model, res.x, *objective_as_written())"},
        {3, R + "['best_bound'] = bound + objective_offset if bound is not None and np.isfinite(bound) else None"},
        {3, "# the gap of the objective as written, as Gurobi's (HiGHS's is of the costs alone)"},
        {3, "found, bound = " + R + "['best_objective'], " + R + "['best_bound']"},
        {3, "gap = (None if bound is None else 0.0 if found == bound else abs(found - bound) / abs(found) if found "
                "else None)"},
        {3, R + "['gap'] = gap if gap is not None and np.isfinite(gap) else None"},
        {0, "except Exception as e:"},
        {1, R + "['status'] = '" + kOtherStatus + "'"},
        {1, R + "['message'] = str(e)"},
        {1, R + "['objective_value'] = None"},
        {0, "results_container['scipy_output'] = " + R},
    };
    const size_t rest_at = body.size();
    body.insert(body.end(), std::begin(rest), std::end(rest));
    if (!integral) {
        // Whole values and shifted columns are the integer columns' alone.
        auto from = body.begin() + static_cast<std::ptrdiff_t>(rest_at);
        auto to = std::find_if(from, body.end(), [](const SolveLine& l) { return l.text == "if res.fun is not None:"; });
        body.erase(from, to);
    }
    return body;
}

// ------------------------------------------------------------ Python face

void bind_solve(nb::module_& m) {
    m.def("highs_options", [](bool mip) { return highs_options(mip); }, "mip"_a,
          "The options the solve gives HiGHS (the tolerances the lowering relies on), for a MIP or an LP.");
    m.def("highs_retries", [] { return highs_retries(); },
          "Option changes tried in turn while a MIP solve ends on HiGHS's internal error (status 4).");
    m.def(
        "solve_table",
        [] {
            nb::dict words = new_dict();
            for (const StatusWord& w : kStatusWords) words[nb::int_(static_cast<long>(w.status))] = new_str(w.word);
            nb::dict printed = new_dict();
            for (const Printed& p : kPrinted) printed[p.key] = new_str(p.format);
            nb::dict t = new_dict();
            t["status_words"] = words;
            t["other_status"] = new_str(kOtherStatus);
            t["printed"] = printed;
            t["negated_sense"] = new_str(kNegatedSense);
            t["print_above"] = nb::float_(kPrintAbove);
            t["polish_exact"] = nb::float_(vantel::tol::kPolishExact);
            t["no_columns_infeasible"] = new_str(kNoColumnsInfeasible);
            t["no_columns_decided"] = new_str(kNoColumnsDecided);
            t["shift_from"] = nb::float_(kShiftFrom);
            t["infinite_bound"] = nb::float_(vantel::tol::kInfiniteBound);
            t["infinite_side"] = nb::float_(kInfiniteSide);
            t["wide_integer"] = nb::float_(kWideInteger);
            t["wide_message"] = new_str(kWideMessage);
            t["spread_unheld"] = new_str(kSpreadUnheld);
            t["highs_whole"] = nb::float_(kHighsWhole);
            t["cost_least"] = nb::float_(vantel::tol::kCostLeast);
            t["cost_told"] = nb::float_(vantel::tol::kGurobiOptimality);
            t["undecided"] = new_str(kUndecidedSays);
            t["told_unbounded"] = new_str(kToldUnbounded);
            nb::dict refused = new_dict();
            refused["says"] = new_str(kModelErrorSays);
            refused["message"] = new_str(kModelErrorMessage);
            t["model_error"] = refused;
            nb::dict stopped = new_dict();
            stopped["says"] = new_str(kTimeLimitSays);
            stopped["word"] = new_str(kTimeLimitWord);
            stopped["message"] = new_str(kTimeLimitMessage);
            t["time_limit"] = stopped;
            nb::list said = new_list();
            for (const Said& s : kSaid) said.append(nb::make_tuple(new_str(s.says), new_str(s.sentence)));
            t["said"] = said;
            return t;
        },
        "What the solve reports, as the program text writes it: status words by the solver's status (any other: "
        "other_status), the printed lines as format strings, the sense whose optimum is negated back, the "
        "size above which a solution value is printed, and how near its rows and bounds a MIP point proven "
        "optimal stands without a polish (relative to each side, at least 1), the messages of a model without "
        "columns (no_columns_infeasible, no_columns_decided), how far from zero an integer "
        "column's bounds must lie for it to be handed to HiGHS shifted (shift_from), the size from which a side is "
        "none to HiGHS (infinite_bound) and the largest side it reads as finite, at which a row the shift moved "
        "to that size is handed to it when its terms on the box stay within half of it (infinite_side), the "
        "size of an integer "
        "column's bound past which HiGHS's internal error is not tried again (wide_integer, wide_message), what "
        "a failed polish adds beside rows spread wide (spread_unheld), the "
        "size of an integer column's bound from which HiGHS's search is given that side open first (highs_whole), "
        "the size below which the largest cost brings the objective's costs to the solver times a power of ten "
        "(cost_least) and the least such a scale may leave a cost (cost_told), the words of HiGHS's infeasible-or-unbounded (undecided) and the message of such a model "
        "found unbounded by a run with every cost 0 (told_unbounded), "
        "the words, status word and message of a run stopped by its time limit (time_limit), the sentences "
        "the results say in place of linprog's words of a run without a point ((words, sentence) pairs: said) and "
        "the words of HiGHS's "
        "refusal of a model with the message that replaces linprog's (model_error).");
    m.def("_stacked_csc", &stacked_csc, "ncols"_a, "parts"_a,
          "(start, index, value) of the row parts (indptr, indices, data, rows) stacked in the order given, "
          "column-wise; None when a part's rows do not ascend in column without repeats or hold a value that "
          "is not finite.");
    m.def("_general_reading_only", &vantel::reading::general_reading_only, "on"_a,
          "Tests: every comparison of later builds read by the general path alone (on) or with the shortcuts "
          "for common rows (off, the default); the two must build the same problem.");
    m.def("_solution_of", &solution_of, "names"_a, "x"_a, "plain"_a = false,
          "(solution dict, printed value lines) of the point x (float64) over the column names; the dict's values "
          "are x's own scalars, or with plain=True floats (0.0 for -0.0).");
}

}  // namespace vantel::tarnwick
