// The problem build of the SciPy generator: the data section, the objective,
// the constraint rows, the fix-ups, the problem record and the program text.
//
// Files: rows.cpp (the build state, the sparse-row protocol, the matrices),
// linear.cpp (linear forms, the objective, the constraint dispatcher),
// datasection.cpp (data checks, rewrites and the data lines), build.cpp
// (build_problem, the fix-ups, the record, generate_code, the Python face).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "support/reading.hpp"
#include "support/sparse_rows.hpp"
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick {

// The rows of one constraint build: the equality and the "<=" part, each a
// triplet store with one right-hand side per row. Its Python face is
// `_ConstraintBuildState`.
struct BuildState {
    vantel::SparseRows eq;
    vantel::SparseRows ub;
    vantel::SparseRows& part(bool is_eq) { return is_eq ? eq : ub; }
    const vantel::SparseRows& part(bool is_eq) const { return is_eq ? eq : ub; }

    // Triplets and right-hand sides a caller appended to the Python fields
    // (A_eq_rows, ..., b_ub), not yet rows of the parts: folded into them,
    // as new rows, when the state is next used (state_of).
    struct Pending {
        std::vector<int64_t> rows, cols;
        std::vector<vantel::Coef> data;
        std::vector<double> rhs;
        bool empty() const { return rows.empty() && cols.empty() && data.empty() && rhs.empty(); }
    };
    Pending pending[2];  // [0] the equality part, [1] the "<=" part
    // Rows whose side no double holds, as spelled, by part ([0] equality) and
    // row: a whole number (9.007199254740984e+21, which the solvers read as no
    // bound) as an int, a scaled side as its fraction's text "p/q"
    // (1500000000000000.37). Over columns shifted to start at zero the side
    // moves back within reach, and moves as spelled.
    std::vector<std::pair<int64_t, nb::object>> spelled[2];
    Pending& pending_of(bool is_eq) { return pending[is_eq ? 0 : 1]; }
    // Buffers a comparison's reading reuses from row to row (no allocation per row).
    vantel::reading::Terms terms;
    vantel::reading::LeForm form;
    std::vector<RowEntry> row;
    // Rows of a part, those still pending included.
    int64_t rows_of(bool is_eq) const {
        return part(is_eq).nrows() + static_cast<int64_t>(pending[is_eq ? 0 : 1].rhs.size());
    }
    // ValueError (and nothing folded) when the written triplets do not form
    // whole new rows: three lists of one length, each row index one of the
    // rows whose right-hand side was written with them.
    void fold();
};

// ---- rows.cpp
void bind_rows(nb::module_& m, nb::handle cls);
BuildState& state_of(nb::handle state);  // TypeError unless a _ConstraintBuildState
nb::object new_state();
// The dense view of a part over ncols columns.
nb::object dense_rows(const vantel::SparseRows& rows, int64_t ncols);
// Emits the triplet, right-hand-side and csr_matrix lines and sets A_eq,
// b_eq, A_ub, b_ub on the generator.
void finalize_constraint_state(Generator& g, nb::handle state);
// Column index of a column name; nullopt when no column has it (tuple-indexed
// names written another way are resolved too).
std::optional<int64_t> column_index(Generator& g, nb::handle vi, nb::handle name);

// ---- linear.cpp
struct LinearForm {
    std::vector<RowEntry> entries;  // unmerged, column order not guaranteed
    std::vector<vantel::rat::Rat> q;  // the entries' exact coefficients, in step
    double constant = 0.0;
    // The constant as the evaluator's arithmetic holds it (its exact value too).
    Value value = Value::rational(0.0, vantel::rat::Rat::whole(0));
};
// Adds sign * expr, evaluated under env with missing entries of declared
// parameters read as 0, into `out`. Anything that is not a linear form of
// the columns raises SemanticError.
void accumulate_linear(Generator& g, nb::handle expr, nb::handle env, double sign, LinearForm& out);
// SemanticError when expr reads a declared parameter that has no data at all.
void check_params_have_data(Generator& g, nb::handle expr);
void build_objective(Generator& g);
// sign * expr of the objective (no zero reading of missing data) into out.
void objective_form(Generator& g, nb::handle expr, double sign, LinearForm& out);
// The "# Symbolic objective: sum(...)" comments of the sums of a +/- chain.
void objective_sum_comments(Generator& g, nb::handle expr);
void build_constraints(Generator& g);
// The bound a comparison of one variable reference with a number states
// (`x <= 5`, `5 >= x[i]`); nullopt for any other comparison.
struct BoundShape {
    nb::object var;     // the reference
    double value = 0.0;
    bool lower = false, upper = false;
    nb::object family;  // an indexed reference: the variable's name, whose entry holds for every element
};
std::optional<BoundShape> bound_shape(nb::handle constr);
// Records it for the reference's column in `_collected_lbs` / `_collected_ubs`
// (a column's entry keeps the tightest, the variable's own entry the loosest).
void record_variable_bound(Generator& g, const BoundShape& b, int64_t col);
// True when the subtree names a decision variable (or a decision expression).
bool mentions_dvar(Generator& g, nb::handle node);
// The first logical form (and/or/not/implies/boolean atom/comparison) in the
// arithmetic of expr, as a phrase for messages; empty when there is none.
std::string logical_form(nb::handle expr, bool comparisons);
// The right-hand side of a strict comparison between continuous expressions
// moved by the margin (up for '>'); refused where doubles lose the move.
double strict_adjusted(double rhs, bool up);
// Sorts a row's entries (and their exact coefficients, in step) by column,
// adds duplicates and drops exact zeros (and doubles at or below the drop
// tolerance where there is no exact value); returns the column of the first
// sum that is not finite (the row is then left unfinished; *bad_value gets
// the sum), or -1. `q` may be empty (no exact values: the doubles stand).
int64_t merge_row(std::vector<RowEntry>& es, std::vector<vantel::rat::Rat>& q, double* bad_value = nullptr);
int64_t merge_row(std::vector<RowEntry>& es, double* bad_value = nullptr);
// Why a comparison's row cannot be written: the words that follow "The constraint 'c' ".
struct RowRefusal {
    std::string why;
    explicit operator bool() const { return !why.empty(); }
};
// Appends the rows of "es . x + c op 0" (merged, q in step, c the constant
// as the evaluator holds it) to st, as support/reading.hpp reads it: a whole
// form over whole-valued columns, exactly, any other scaled; ">=" and ">"
// negated into "<=" rows. Nothing is appended when the row is refused.
// Whether "c op 0", numbers alone, fails by more than the solvers' tolerance.
bool numbers_fail(double c, ast::Op op);
RowRefusal append_comparison(Generator& g, BuildState& st, const std::vector<RowEntry>& es,
                             const std::vector<vantel::rat::Rat>& q, const Value& c, ast::Op op);
// The refusal of such a row, naming the constraint.
std::string refused_comparison(nb::handle constr, const RowRefusal& why);

// ---- datasection.cpp
void generate_data_declarations(Generator& g, nb::handle data_dict);

// ---- build.cpp
// Names the emitted program defines or uses itself; data lines never assign them.
bool is_program_name(std::string_view name);
void add_line(Generator& g, const std::string& line);
void bind_build(nb::module_& m);
// The build of either face: its steps called by name on the owner, then the
// problem record. ValueError when it has run already.
nb::object build_problem(Generator& g);
bool has_integer_columns(Generator& g);
bool has_continuous_columns(Generator& g);
// The last build lowered a logical constraint or a comparison in the
// objective: a MIP solve is then polished (integer columns fixed, the rest
// solved again).
bool has_logical_rows(Generator& g);

// ---- solve.cpp: the solve table (options, status words, printed lines, sign rule)
// The options given to HiGHS (a dict; as program text with 'disp': True first).
nb::dict highs_options(bool mip);
std::string highs_options_text(bool mip, bool disp);
// Option changes tried in turn while a MIP solve ends on HiGHS's internal error.
nb::list highs_retries();
std::string highs_retries_text();
// A line of the program's solve section at its indentation step.
struct SolveLine {
    int level;
    std::string text;
};
// The solve section after the problem lines; R names the results dictionary.
// What the rows tell the solve, read from the columns' box and the rows at once.
struct RowFacts {
    // A row reaches tol::kPresolveDoubt in size (its right-hand side, or a coefficient times its column's
    // largest finite bound): an infeasible answer is then confirmed by a solve with presolve the other way.
    bool past_presolve = false;
    // A row's coefficient on an integer column is tol::kPresolveSpread or more times another of its
    // coefficients, or a whole row's is that large: an optimum found with presolve is then compared with a
    // run with presolve the other way.
    bool spread = false;
    // The same, or that many times the unit of a whole row: the point is polished.
    bool spread_unit = false;
    // A row's coefficient on an integer column, times the MIP feasibility tolerance, reaches the least
    // amount the data ask of a continuous column beside it: the MIP runs without presolve.
    bool trickle = false;
};
RowFacts row_facts(Generator& g);
// Whether a MIP's point is polished after its solve (integer columns fixed at
// their rounded values, the rest solved again; a point that breaks a row so
// is split; the program lets a point stand that is whole and exact, solve.cpp):
// with continuous columns (a hair off a bound that a large cost makes large:
// a slack of 2.9999999999999836 at 1e15 a unit), with logical
// rows, whose big-Ms a hair off whole opens, or with a row spread as above,
// whose large coefficient does the same and whose second run (without
// presolve) HiGHS holds such a column only within its integrality tolerance.
bool polished_after_solve(Generator& g, const RowFacts& facts);
// Whether an integer column has a finite bound of the solve table's highs_whole or more in size.
bool integer_bounds_past_whole(Generator& g);
// spelled: the program holds b_eq_spelled and b_ub_spelled (BuildState::spelled), which the shift reads.
std::vector<SolveLine> solve_section(const std::string& R, bool integral, bool polish, bool confirm_infeasible,
                                    bool presolve, bool far_integers, bool confirm_optimal, bool spelled);
// The short-circuit of a program without columns.
void append_no_columns_section(Generator& g, bool feasible, double constant);
// The program of a model a declared domain makes infeasible: its results, and why.
void append_empty_domain_section(Generator& g, const std::string& message,
                                 const char* comment = "# A declared domain holds no value: infeasible without linprog");
void bind_solve(nb::module_& m);

// Positions of the metadata lines in scipy_code_lines, tracked as they are
// emitted so that only these lines are ever rewritten.
enum MetaLine { META_VAR_NAMES = 0, META_BOUNDS, META_INTEGRALITY, META_C, META_COUNT };
void track_meta_line(Generator& g, MetaLine which, Py_ssize_t index);
void rewrite_meta_lines(Generator& g, bool append_missing);

// ---- rows.cpp: the triplet lists of the first rows / entries of a store
void append_row_index_list(std::string& out, const vantel::RowStore& st, int64_t nrows);
void append_int_list(std::string& out, const std::vector<int32_t>& v, size_t n);
void append_data_list(std::string& out, const vantel::RowStore& st, size_t n);
void append_float_list(std::string& out, const std::vector<double>& v, size_t n);

// ---- lines.cpp: the program lines, kept natively until Python reads
// scipy_code_lines; the large lines are recipes rendered at output.
// A recipe line under the current indentation (rendered at once when the
// lines are already Python's).
void add_deferred(Generator& g, Generator::LineItem item);
// The number of entries of scipy_code_lines as tracked positions count them.
int64_t line_count(Generator& g);
// The attribute as Python reads it (rendered the first time).
nb::object lines_get(Generator& g);
void lines_set(Generator& g, nb::handle v);
void lines_append_text(Generator& g, nb::handle text);
// The whole program text, the lines joined by newlines.
nb::object lines_joined(Generator& g);

// ---- render.cpp: the per-column attributes as program text
// The names of the first `count` columns (-1: all).
void append_names_literal(Generator& g, std::string& out, int64_t count = -1);
// The alias comment of a column name ("# Alias: x['1_2']"), when it has one.
bool alias_line(const std::string& name, std::string& line);
// side_format: as the variable section writes a bound (a bool as a float),
// else as a Python literal (the metadata lines).
void append_bounds_literal(Generator& g, std::string& out, bool side_format);
void append_integrality_literal(Generator& g, std::string& out);
void append_cost_literal(Generator& g, std::string& out);
// The var_names line, the alias comments and the bounds and integrality lines.
void emit_variable_section(Generator& g);

}  // namespace vantel::tarnwick
