// The line buffer and the fixed frame of the program: imports, the model
// object, the sections in order, the solve and the results dictionary.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/written.hpp"

namespace vantel::fellmark {

// ---------------------------------------------------------------- statuses

namespace {

// Statuses the program names (GRB.<name>): what it prints and the word of
// the results, as the SciPy back end words them. GRB.OPTIMAL comes first
// and writes the solution.
struct NamedStatus {
    const char* grb;
    const char* printed;
    const char* word;
};
constexpr NamedStatus kNamedStatuses[] = {
    {"INF_OR_UNBD", "Model is infeasible or unbounded", "INF_OR_UNBD"},
    {"INFEASIBLE", "Model is infeasible", "INFEASIBLE"},
    {"UNBOUNDED", "Model is unbounded", "UNBOUNDED"},
};

// Any other status the program reports by number, as "<prefix><number>";
// the runner turns it into a word. The statuses below stopped before an
// optimum (a word and what it means); any other is an error, named when
// Gurobi has a name for it.
constexpr const char* kNumberedPrefix = "OPTIMIZATION_STATUS_";
struct StoppedStatus {
    int code;
    const char* word;
    const char* meaning;
};
constexpr StoppedStatus kStoppedStatuses[] = {
    {7, "ITERATION_LIMIT", "Gurobi stopped at its iteration limit"},
    {8, "NODE_LIMIT", "Gurobi stopped at its node limit"},
    {9, "TIME_LIMIT", "Gurobi stopped at its time limit"},
    {10, "SOLUTION_LIMIT", "Gurobi stopped at its solution limit"},
    {11, "INTERRUPTED", "the solve was interrupted"},
    {13, "SUBOPTIMAL", "Gurobi found a point it could not prove optimal (numerical trouble)"},
    {15, "OBJECTIVE_LIMIT", "Gurobi stopped at an objective limit it was given"},
    {16, "WORK_LIMIT", "Gurobi stopped at its work limit"},
    {17, "MEMORY_LIMIT", "Gurobi stopped at its memory limit"},
};
struct OtherStatus {
    int code;
    const char* name;
};
constexpr OtherStatus kOtherStatuses[] = {{1, "LOADED"}, {6, "CUTOFF"}, {12, "NUMERIC"}, {14, "INPROGRESS"}};
// What to change when an error status has a cause the user can act on.
struct Advice {
    int code;
    const char* text;
};
constexpr Advice kAdvice[] = {
    {12, "Gurobi met numerical trouble it could not get past. Rescale the model (coefficients, bounds and "
         "right-hand sides nearer 1), or leave presolve and crossover on and the method to Gurobi where a "
         "gurobi.env turns them off, or set NumericFocus 2 or 3 there"},
};
constexpr const char* kErrorWord = "ERROR";

// The first line of the solve: what runs from there on reads no data.
constexpr const char* kSolveStarts = "print(f'Vantel/Gurobi: variables=";

}  // namespace

nb::dict status_table() {
    nb::dict named = new_dict();
    for (const NamedStatus& s : kNamedStatuses) named[s.grb] = new_str(s.word);
    nb::dict stopped = new_dict();
    for (const StoppedStatus& s : kStoppedStatuses)
        stopped[nb::int_(s.code)] = nb::make_tuple(new_str(s.word), new_str(s.meaning));
    nb::dict other = new_dict();
    for (const OtherStatus& s : kOtherStatuses) other[nb::int_(s.code)] = new_str(s.name);
    nb::dict t = new_dict();
    t["named"] = named;
    t["numbered_prefix"] = new_str(kNumberedPrefix);
    t["stopped"] = stopped;
    t["other"] = other;
    t["error"] = new_str(kErrorWord);
    t["solve_starts"] = new_str(kSolveStarts);
    return t;
}

// ---------------------------------------------------------------- buffer

void Gurobi::append_line(std::string_view text) {
    std::string pad;
    for (long i = 0; i < indent; ++i) pad += "    ";
    nb::str item = new_str(pad + std::string(text));
    if (PyList_Append(lines_.ptr(), item.ptr()) < 0) throw nb::python_error();
    if (levels_) levels_->push_back(indent);
}

void Gurobi::line(std::string_view text) {
    // One item per line: a text with line ends is split.
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        std::string_view part = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        ++written_;
        if (!line_hook.is_none() && !levels_) {
            nb::object hook = line_hook;  // held: the call may replace it
            hook(new_str(part));
        } else {
            append_line(part);
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

void Gurobi::insert_line(size_t at, std::string_view text) {
    std::string pad;
    for (long i = 0; i < indent; ++i) pad += "    ";
    nb::str item = new_str(pad + std::string(text));
    Py_ssize_t n = PyList_GET_SIZE(lines_.ptr());
    Py_ssize_t pos = static_cast<Py_ssize_t>(at) < n ? static_cast<Py_ssize_t>(at) : n;
    if (PyList_Insert(lines_.ptr(), pos, item.ptr()) < 0) throw nb::python_error();
    if (levels_) levels_->insert(levels_->begin() + pos, indent);
}

void Gurobi::insert_block(size_t at, std::string_view text) {
    // Each line at the program's entry indentation, an empty line after the block.
    std::string pad;
    for (long i = 0; i < indent; ++i) pad += "    ";
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    nb::list block = new_list();
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        nb::str item = new_str(pad + std::string(text.substr(start, nl - start)));
        if (PyList_Append(block.ptr(), item.ptr()) < 0) throw nb::python_error();
        start = nl + 1;
    }
    nb::str empty = new_str(pad);
    if (PyList_Append(block.ptr(), empty.ptr()) < 0) throw nb::python_error();
    Py_ssize_t n = PyList_GET_SIZE(lines_.ptr());
    Py_ssize_t pos = static_cast<Py_ssize_t>(at) < n ? static_cast<Py_ssize_t>(at) : n;
    if (PyList_SetSlice(lines_.ptr(), pos, pos, block.ptr()) < 0) throw nb::python_error();
    if (levels_) levels_->insert(levels_->begin() + pos, static_cast<size_t>(PyList_GET_SIZE(block.ptr())), indent);
}

// ---------------------------------------------------------------- frame

namespace {

// The parameters that decide what a reported status means, by the objective's
// sense: the tolerances a point is held to, the gaps a MIP optimum is proven
// within, no objective cutoff (with one, a MIP whose optimum misses it is
// INFEASIBLE), no objective scaling (1e9 makes reduced costs of 1 look optimal),
// the global optimum, the names the results are read by, the variables a
// row may name before an update. Speed and limits are not among them.
// The tolerances and gaps come first: the results report them.
struct Pinned {
    const char* name;
    std::string value;
    bool tolerance;
};

std::vector<Pinned> pinned(bool maximize) {
    return {{"FeasibilityTol", float_repr(tol::kPrimalFeasibility), true},
            {"IntFeasTol", float_repr(tol::kIntegrality), true},
            {"OptimalityTol", float_repr(tol::kGurobiOptimality), true},
            {"BarConvTol", float_repr(tol::kGurobiBarrierConvergence), true},
            {"BarQCPConvTol", float_repr(tol::kGurobiBarrierQcpConvergence), true},
            {"PDHGAbsTol", float_repr(tol::kGurobiPdhgTolerance), true},
            {"PDHGRelTol", float_repr(tol::kGurobiPdhgTolerance), true},
            {"PDHGConvTol", float_repr(tol::kGurobiPdhgTolerance), true},
            {"MIPGap", float_repr(tol::kMipRelGap), true},
            {"MIPGapAbs", float_repr(tol::kMipAbsGap), true},
            {"Cutoff", float_code(maximize ? -INFINITY : INFINITY), false},
            {"ObjScale", "0.0", false},
            {"OptimalityTarget", "-1", false},
            {"IgnoreNames", "0", false},
            {"UpdateMode", "1", false}};
}

// The names of the pinned tolerances and gaps, as a Python tuple display.
std::string tolerance_names() {
    std::string out;
    for (const Pinned& p : pinned(false))
        if (p.tolerance) out += (out.empty() ? "" : ", ") + str_repr(p.name);
    return "(" + out + ")";
}

}  // namespace

void Gurobi::pinned_parameters() {
    nb::object objective = dict_get(ast, "objective");
    bool maximize = !objective.is_none() && ast::kind(objective) == Kind::Maximize;
    line("# What a status means is this program's, whatever a gurobi.env says: the");
    line("# tolerances and gaps a point is held to, no cutoff, no objective scaling.");
    line("# Speed, logging, threads and limits stay the environment's; any other setting");
    line("# of it is reset, with a notice of what the program takes (_vantel_settings).");
    line("_vantel_pinned = {");
    for (const Pinned& p : pinned(maximize)) {
        Indent entry(*this);
        line(str_repr(p.name) + ": " + p.value + ",");
    }
    line("}");
}

namespace {

// The most brackets a line of the program opens without closing them, its
// texts and comment passed over ('...' and "..." as repr writes them, each
// line on its own): a cheap first look at how deep Python will find it.
size_t deepest_line(std::string_view program) {
    size_t deepest = 0, depth = 0;
    char quote = 0;
    for (size_t i = 0; i < program.size(); ++i) {
        const char c = program[i];
        if (c == '\n') {
            depth = 0;
            quote = 0;
        } else if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '#') {
            while (i + 1 < program.size() && program[i + 1] != '\n') ++i;
        } else if (c == '(' || c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Python's parser takes 200 nested brackets; a program whose lines come near
// is compiled here, as the Gurobi road compiles it, and refused as that road
// refuses it: an exported program always compiles.
constexpr size_t kNearParserLimit = 150;

nb::str compiling(nb::str program) {
    if (deepest_line(str_view(program)) >= kNearParserLimit)
        nb::module_::import_("vantel.gurobi_run").attr("compiled")(program);
    return program;
}

}  // namespace

nb::str Gurobi::generate() {
    if (generated)
        throw nb::value_error(
            "generate_code() has already run on this generator; construct a new GurobiCodeGenerator for another "
            "program");
    generated = true;
    DvarMemo memo(*this);
    if (line_hook.is_none()) return compiling(generate_lines());
    // A replaced _add_code_line sees every line of the finished program in
    // order, each at its level: the program is written into a buffer of its
    // own first (the helpers go in ahead of the data once it is known which
    // the program needs), then handed over line by line.
    std::vector<long> levels;
    nb::list own = lines_;
    lines_ = new_list();
    levels_ = &levels;
    auto hand_over = [&] {
        nb::list written = lines_;
        lines_ = own;
        levels_ = nullptr;
        nb::object hook = line_hook;
        long saved = indent;
        struct Back {
            Gurobi& g;
            long level;
            ~Back() { g.indent = level; }
        } back{*this, saved};
        Py_ssize_t n = PyList_GET_SIZE(written.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            long level = levels[static_cast<size_t>(i)];
            std::string_view text = str_view(PyList_GET_ITEM(written.ptr(), i));
            indent = level;
            hook(new_str(text.substr(std::min(text.size(), static_cast<size_t>(level) * 4))));
        }
    };
    try {
        generate_lines();
    } catch (...) {
        // The lines written before the error are handed over as well.
        hand_over();
        throw;
    }
    hand_over();
    nb::str sep = new_str("\n");
    return compiling(nb::steal<nb::str>(owned(PyUnicode_Join(sep.ptr(), lines_.ptr())).release()));
}

nb::str Gurobi::generate_lines() {
    // A data float whose decimal is another number than its double is written as that decimal (the
    // program's rows read it so).
    vantel::WrittenLiterals written;
    index_decls();
    auto at = [&](int level, std::string_view text) {
        Indent in(*this, level);
        line(text);
    };
    for (const char* l : {"import gurobipy as gp", "from gurobipy import GRB",
                          "import itertools  # needed for multi-index forall", "import math  # for math.sqrt and friends",
                          ""})
        line(l);
    // Run on its own (python program.py) the program makes the container it fills.
    line("try:");
    at(1, "results_container");
    line("except NameError:");
    at(1, "results_container = {}");
    line("");
    line("def _safe_get(container, key, default=0):");
    at(1, "try:");
    at(2, "return container[key]");
    at(1, "except Exception:");
    at(2, "return default");
    line("");
    // The helpers go here when the program needs them.
    size_t helpers_at = line_count();
    uses_logic = uses_rows = writes_rows = defers = uses_integers = uses_whole_vars = false;
    bounding_at.clear();
    domains.clear();
    bound_pass = -1;
    bounds_only_memo.clear();
    has_bound_memo.clear();

    data_section();

    // Made by a helper: an environment that leaves no memory for it is the memory limit's status.
    line("model = _vantel_model('OPLModel', " + str_repr(kNumberedPrefix) + ")");
    pinned_parameters();
    size_t focus_at = line_count();
    line("_vantel_settings(model)");
    line("");

    nb::object decls = dict_get(ast, "declarations");
    declarations(decls.is_none() ? nb::object(new_list()) : decls);
    nb::object cons = dict_get(ast, "constraints");
    if (cons.is_none()) cons = new_list();
    // Bounds first: the objective's conditions size their rows with them too.
    collect_bounds(cons);
    struct Pass {
        int& p;
        ~Pass() { p = -1; }
    } pass{bound_pass};
    nb::object goal = dict_get(ast, "objective");
    if (reads_the_box(goal, cons)) {
        bound_pass = 0;
        bound_statements(cons);
        bound_pass = 1;
    }
    objective(goal);
    constraints(cons);
    bound_pass = -1;
    if (uses_logic || defers) {
        // The rows that bound one variable by the data, for the bounds a refused comparison is read over.
        for (size_t pos : bounding_at) {
            if (pos >= line_count()) continue;
            std::string text(str_view(PyList_GET_ITEM(lines_.ptr(), static_cast<Py_ssize_t>(pos))));
            size_t pad = text.find_first_not_of(' ');
            if (pad == std::string::npos) continue;
            nb::str item = new_str(text.substr(0, pad) + "_vantel_bounding(" + text.substr(pad) + ")");
            if (PyList_SetItem(lines_.ptr(), static_cast<Py_ssize_t>(pos), item.release().ptr()) < 0)
                throw nb::python_error();
        }
    }
    bounding_at.clear();
    // The later position first: inserting there leaves the earlier one in place.
    // Binaries that switch rows: solutions that hold once they are rounded.
    if (uses_logic) insert_line(focus_at, "_vantel_pinned['IntegralityFocus'] = 1");

    // Comparisons refused for their numbers wait for every row: the bounds the rows give may decide them.
    if (uses_logic || defers) line("_vantel_settle(model)");
    // Integer or binary columns: the program carries what reads them (the helpers' marked statements).
    const bool whole = uses_whole_vars || uses_logic || program_makes_binaries(lines_);
    // The counts read the model as built only once its pending changes are in.
    line("model.update()");
    // Coefficients the solvers cannot hold are refused before the solve, as the lowering refuses them.
    line(std::string(kSolveStarts) + "{model.NumVars}, constraints={model.NumConstrs}, sense={model.ModelSense}')");
    line("try:");
    at(1, "_vantel_progress_callback");
    line("except NameError:");
    at(1, "_vantel_progress_callback = None");
    // Integer columns far from zero go to Gurobi shifted (_vantel_shift), its objective as written
    // (_vantel_solve); the point and the objective are reported as the model's own.
    if (whole) line("_vantel_shift(model)");
    // One clock over all the solves that follow (re-solves, the polish, the split), at the model's
    // TimeLimit.
    line("_vantel_start_clock(model)");
    line("_vantel_status = _vantel_solve(model, _vantel_progress_callback)");
    // The point reported: polished when binaries switch rows.
    std::string point = "model";
    const bool polished = uses_logic || uses_whole_vars;
    if (uses_logic) {
        point = "_vantel_point";
        line("_vantel_point = model");
        line("if _vantel_status == GRB.OPTIMAL:");
        at(1, "_vantel_point, _vantel_status = _vantel_polish(model)");
    } else if (uses_whole_vars) {
        // Without logic, only a point that breaks a whole row by a unit, or whose breaks within Gurobi's
        // tolerance a continuous column's cost makes worth more than the gap.
        point = "_vantel_point";
        line("_vantel_point = model");
        line("if _vantel_status == GRB.OPTIMAL and (_vantel_whole_broken(model) or _vantel_hair_costs(model)):");
        at(1, "_vantel_point, _vantel_status = _vantel_polish(model)");
    }
    line("");

    line("results = {}");
    // A whole value past 2**53 that no double holds (an integer variable's, shifted: _vantel_shift), or an
    // objective past the largest double, cannot be reported: an error, never another number.
    std::string branch = "if";
    {
        line("_vantel_unheld_point = _vantel_unheld(" + point + ") if _vantel_status == GRB.OPTIMAL else None");
        line("if _vantel_unheld_point:");
        at(1, "print(_vantel_unheld_point)");
        at(1, "results['status'] = 'ERROR'");
        at(1, "results['message'] = _vantel_unheld_point");
        branch = "elif";
    }
    if (polished) {
        line(branch + " _vantel_status == GRB.OPTIMAL and _vantel_point is None:");
        at(1, "print('The optimal point does not hold once its integer variables are rounded')");
        at(1, "results['status'] = 'ERROR'");
        at(1, "results['message'] = (\"Gurobi's optimal point does not hold once its integer variables are rounded to \"");
        at(1, "                      'whole values: the model is too close to the solver tolerances')");
        line("elif _vantel_status == GRB.OPTIMAL:");
    } else {
        line(branch + " _vantel_status == GRB.OPTIMAL:");
    }
    at(1, "print('Optimal solution found:')");
    at(1, "solution = {}");
    // Shifted columns are reported as the model's own (_vantel_shift).
    const std::string value = "_vantel_point_value";
    const std::string objective = "_vantel_objective(" + point + ")";
    at(1, "for v, _vantel_point_value in zip(" + point + ".getVars(), _vantel_values(" + point + ")):");
    at(2, "print(f'{v.VarName}: {" + value + "}')");
    // Names Gurobi could not hold are reported as the model writes them.
    at(2, (uses_rows || uses_logic) ? "solution[_vantel_readable.get(v.VarName, v.VarName)] = " + value
                                    : "solution[v.VarName] = " + value);
    at(1, "print(f'Objective value: {" + objective + "}')");
    at(1, "results['solution'] = solution");
    at(1, "results['objective_value'] = " + objective);
    at(1, "results['status'] = 'OPTIMAL'");
    at(1, "stats = {}");
    at(1, "try:");
    at(2, "stats['MIPGap'] = model.MIPGap");
    at(1, "except AttributeError:");
    at(2, "stats['MIPGap'] = None");
    at(1, "stats['Runtime'] = model.Runtime");
    at(1, "stats['NodeCount'] = model.NodeCount");
    at(1, "stats['IterCount'] = model.IterCount");
    // The tolerances and gaps the solve held its point to, as Gurobi read them.
    at(1, "stats['tolerances'] = {p: model.getParamInfo(p)[2] for p in " + tolerance_names() +
              " if p in _vantel_pinned}");
    at(1, "results['stats'] = stats");
    for (const NamedStatus& s : kNamedStatuses) {
        line(std::string("elif _vantel_status == GRB.") + s.grb + ":");
        at(1, std::string("print('") + s.printed + "')");
        at(1, std::string("results['status'] = '") + s.word + "'");
        // A declared domain that holds no value, or a row no point holds, says why.
        if ((!domains.empty() || writes_rows) && std::string_view(s.grb) != "UNBOUNDED") {
            at(1, "if _vantel_empty:");
            at(2, "results['message'] = _vantel_empty[0]");
        }
    }
    line("else:");
    at(1, "print(f'Optimization ended with status {_vantel_status}')");
    at(1, std::string("results['status'] = f'") + kNumberedPrefix + "{_vantel_status}'");
    // Stopped before an optimum: the best point found, apart from an optimum's keys.
    std::string stopped;
    for (const StoppedStatus& st : kStoppedStatuses) stopped += (stopped.empty() ? "" : ", ") + int_text(st.code);
    at(1, "if _vantel_status in (" + stopped + "):");
    // the point and its objective as the model's own (the shift moves columns and scales the objective)
    // A polished program's point: the search's own where its breaks buy nothing, polished where they may, none
    // where its polish was stopped (_vantel_stopped_point).
    at(2, polished ? "_vantel_best(model, results, _vantel_values, _vantel_objective, _vantel_stopped_point(model) "
                     "if _vantel_point is model else False)"
                   : "_vantel_best(model, results, _vantel_values, _vantel_objective)");
    // A status with a cause the user can act on says what to change.
    for (const Advice& a : kAdvice) {
        std::string name;
        for (const OtherStatus& o : kOtherStatuses)
            if (o.code == a.code) name = o.name;
        at(1, "if _vantel_status == " + int_text(a.code) + ":");
        at(2, "results['message'] = " + str_repr("Gurobi ended with status " + int_text(a.code) + " (" + name +
                                                 "): " + a.text));
        at(2, "print(results['message'])");
    }
    line("results_container['gurobi_output'] = results");
    // The helpers the program names, once every line is written.
    std::string helpers = program_helpers(lines_, whole);
    if (!helpers.empty()) insert_block(helpers_at, helpers);
    nb::str sep = new_str("\n");
    return nb::steal<nb::str>(owned(PyUnicode_Join(sep.ptr(), lines_.ptr())).release());
}

}  // namespace vantel::fellmark
