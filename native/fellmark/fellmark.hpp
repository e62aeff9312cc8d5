// The Gurobi generator: a syntax tree and its data in, the text of a gurobipy
// program out.
//
// Files: program.cpp (state, line buffer, the program frame), names.cpp
// (names, declaration lookup, the forms neither back end writes),
// datasection*.cpp (the data section and its parameter strategies),
// declarations.cpp (one writer per declaration kind), expressions.cpp (one
// emitter per expression kind), indexed.cpp (indexed names, index texts,
// tuple fields), conditions.cpp (conditions over data), loops.cpp (loop
// domains, foralls, sums), constraints.cpp (objective, one handler per
// constraint kind, names and labels), logic.cpp (truths, implications,
// '!='), bounds.cpp (harvested bounds and intervals), helpers.cpp (the
// program's own helper functions), module.cpp and the bind_*.cpp binders of
// binders.hpp (the Python face).
//
// Every pass reads a node's kind once, as an id (support/ast.hpp), and
// dispatches on it through a table or a switch.
//
// The program is written into one buffer. Everything from the model or the
// data enters it through a literal (repr) or, for names, through pyname(),
// which checks the identifier and moves it off the names the program binds
// itself.
#pragma once
#include <nanobind/nanobind.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/address_map.hpp"
#include "support/ast.hpp"
#include "support/interval.hpp"
#include "support/logging.hpp"
#include "support/setelems.hpp"
#include "support/tolerances.hpp"

namespace vantel::fellmark {
namespace nb = nanobind;
using ast::Kind;
using ast::Op;

// The module's EPS: the margin of a strict comparison between continuous
// expressions per unit of its largest coefficient; EQ_TOL: the tolerance
// within which a returned point holds a row.
constexpr double kEps = tol::kStrictMargin;
constexpr double kEqTol = tol::kCheckAbs;
constexpr double kBigMLimit = tol::kGurobiBigMLimit;
// Gurobi holds names of at most this many ASCII characters.
constexpr int kNameMax = 255;
// The most columns the program adds (or names) in one call of gurobipy's: a
// call runs to its end, and a time limit or Ctrl-C is seen between calls
// (25,000 columns: about 0.1 s of gurobipy's).
constexpr int kColumnChunk = 25'000;
// True when Gurobi holds `utf8` as a name as it is.
bool name_fits(std::string_view utf8);

extern vantel::PyLogger& module_logger;

// Loop variables open at a point of the program: model name -> program name,
// outermost first.
class Scope {
public:
    const std::string* find(std::string_view name) const {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
            if (it->first == name) return &it->second;
        return nullptr;
    }
    // `integral`: the loop runs over whole numbers (a range); `set`: the
    // declared set it runs over, when it is one.
    // `values`: an interval of the values it takes, when known.
    void add(std::string model, std::string program, bool integral = false, std::string set = {},
             Interval values = Interval::whole()) {
        for (size_t i = 0; i < vars_.size(); ++i)
            if (vars_[i].first == model) {
                vars_[i].second = std::move(program);
                integral_[i] = integral;
                sets_[i] = std::move(set);
                values_[i] = values;
                return;
            }
        vars_.emplace_back(std::move(model), std::move(program));
        integral_.push_back(integral);
        sets_.push_back(std::move(set));
        values_.push_back(values);
    }
    Interval values(std::string_view name) const {
        for (size_t i = vars_.size(); i-- > 0;)
            if (vars_[i].first == name) return values_[i];
        return Interval::whole();
    }
    bool integral(std::string_view name) const {
        for (size_t i = vars_.size(); i-- > 0;)
            if (vars_[i].first == name) return integral_[i];
        return false;
    }
    const std::string* set_of(std::string_view name) const {
        for (size_t i = vars_.size(); i-- > 0;)
            if (vars_[i].first == name) return sets_[i].empty() ? nullptr : &sets_[i];
        return nullptr;
    }
    bool empty() const { return vars_.empty(); }
    const std::vector<std::pair<std::string, std::string>>& vars() const { return vars_; }

private:
    std::vector<std::pair<std::string, std::string>> vars_;
    std::vector<bool> integral_;
    std::vector<std::string> sets_;
    std::vector<Interval> values_;
};

// One loop of an emitted header: its program variable and domain text.
struct Loop {
    std::string var;     // program name
    std::string domain;  // Python iterable text
    std::string model;   // model name
};

class Gurobi;

// ---- the handler tables: one entry per node kind, indexed by the kind's id.
// `method` is the generator's method of the kind ("_expr_binop"), nullptr
// for a kind the build handles without one of its own.
using ExprEmitter = std::string (*)(Gurobi&, nb::handle node, const Scope&, bool symbolic);
using DeclWriter = void (*)(Gurobi&, nb::handle decl);
using ConstraintWriter = void (*)(Gurobi&, nb::handle node, const std::string& prefix, const Scope&);
template <class F>
struct Handler {
    const char* method = nullptr;
    F run = nullptr;
};
using ExprTable = std::array<Handler<ExprEmitter>, ast::kKindCount>;
using DeclTable = std::array<Handler<DeclWriter>, ast::kKindCount>;
using ConstraintTable = std::array<Handler<ConstraintWriter>, ast::kKindCount>;
const ExprTable& expr_table();          // expressions.cpp
const DeclTable& decl_table();          // declarations.cpp
const ConstraintTable& constraint_table();  // constraints.cpp

class Gurobi {
public:
    Gurobi(nb::object tree, nb::dict data_dict) : ast(std::move(tree)), data(std::move(data_dict)) {}

    nb::object ast;
    nb::dict data = new_dict();
    nb::dict var_map = new_dict();         // model name -> program name of each decision variable
    nb::object dict_params = nb::none();   // set of names the data section wrote (None before it runs)
    nb::object tuple_types = nb::none();   // tuple type name -> fields (None before the data section)
    nb::object active_label = nb::none();  // Python text of the active constraint name, or None
    // The active label gives names Gurobi holds as they are (no loop value
    // of a set, short enough for any suffix).
    bool active_label_fits = true;
    long active_line = 0;  // the line of the constraint being written, 0 when it has none
    // Its Python text, for the helpers that name the line in a refusal.
    std::string active_line_text() const;
    // Writes a declaration's lines (write) so that a failed read there is
    // said with the declared name and line, as a statement's is.
    void declaration_placed(nb::handle decl, const std::function<void()>& write);
    // The arrays the statement being written indexes, as _vantel_placed reads
    // them: "(name, container, declaration line or None, domains...)" each,
    // once; nullptr outside a statement.
    std::vector<std::string>* reads = nullptr;
    // Levels of indentation that are such a statement's try, not a loop or a
    // guard: what runs inside them is straight-line code.
    long try_levels = 0;
    long indent = 0;
    // The loops around the point being written, model name -> domain text,
    // outermost first (foralls and sums), and how many of them are foralls.
    nb::dict active_ranges = new_dict();
    long loop_depth = 0;
    // Sums of comparisons written as lists of binaries (loops.cpp): the
    // records by the identity of their sum (id -> record) and by structural
    // key, and what reuse needs: id -> (node, record, written outside loops).
    nb::dict sum_meta = new_dict();
    nb::dict sum_key_map = new_dict();
    nb::dict sum_seen_ = new_dict();
    // Plain sums being written around the point of writing, outermost first:
    // their loop variables are bound only inside the generator expression.
    // Each with its loops and the text of its filter (empty when none).
    struct Comprehension {
        std::vector<Loop> loops;
        std::string filter;
    };
    std::vector<Comprehension> comprehensions;
    // The sums whose filter an index of their elements answers (_vantel_matching), numbered in the program.
    int matching_sites = 0;
    // The comment and the row that tie the binary `aux` to the truth of
    // "lhs op rhs", as the build writes that truth; `truth_name`: the text of
    // the truth's own name; an operator that is no comparison fixes aux at 0.
    std::string reify_lines(const std::string& lhs, nb::handle op, const std::string& rhs, Interval diff,
                            const std::string& aux, const std::string& truth_name);

    // ---- line buffer (program.cpp): the list gurobi_code_lines itself
    void line(std::string_view text);
    // Appends one item, indented, as it is (the class's _add_code_line_impl).
    void append_line(std::string_view text);
    // How many lines the emitters have written, wherever they went.
    size_t lines_written() const { return written_; }
    size_t line_count() const { return static_cast<size_t>(PyList_GET_SIZE(lines_.ptr())); }
    const nb::list& lines() const { return lines_; }
    // The callable that receives every line in place of the buffer (the
    // object's _add_code_line when it was replaced), or None.
    nb::object line_hook = nb::none();
    struct Indent {  // one level deeper for the life of the object
        Gurobi& g;
        int n;
        explicit Indent(Gurobi& gen, int levels = 1) : g(gen), n(levels) { g.indent += n; }
        ~Indent() { g.indent -= n; }
    };

    // ---- the program (program.cpp)
    // One program per generator: a second one would follow the first in the
    // line buffer, and the text would build and solve the model twice.
    bool generated = false;
    nb::str generate();
    // The parameters the program sets whatever a gurobi.env says.
    void pinned_parameters();

    // ---- objective, constraints, names (constraints.cpp)
    void objective(nb::handle node);
    void constraints(nb::handle list);
    // A statement that only bounds variables by the data ("x <= 5", or a forall of such); one that holds
    // such a statement (a loop of bounds beside other statements).
    bool bounds_only(nb::handle node);
    bool has_bound(nb::handle node);
    // Whether the objective or a constraint holds a logical form (a truth, an implication, a '!=' or a
    // strict side), which reads the variables' box: only then do the bounds go first.
    bool reads_the_box(nb::handle objective, nb::handle constraints);
    // The statements of the list that bound a variable by the data (bound_pass 0).
    void bound_statements(nb::handle list);
    void constraint(nb::handle node, const std::string& prefix, const Scope& scope);
    std::string name_expr(const std::string& prefix, const std::string& suffix = {});
    // Makes `text` (Python text of a name, or None) the active label.
    void set_active_label(nb::handle text);
    // The Python text of a label template's name; `fits` tells whether
    // Gurobi holds every name it gives as it is.
    std::string label_expr(nb::handle tmpl, const Scope& scope, bool& fits) const;
    // The text of a row "lhs op rhs"; a strict side keeps the margin kEps.
    static std::string comparison_text(const std::string& lhs, Op op, const std::string& rhs);
    std::string sum_struct_key(nb::handle sum_node, const Scope& scope);

    // ---- names and declarations (names.cpp)
    std::string pyname(nb::handle name) const;
    std::string pyname(std::string_view name) const;
    static std::string model_name(nb::handle name, const char* what);
    nb::object find_decl(nb::handle name, std::initializer_list<Kind> kinds = {});
    nb::object find_decl_any(nb::handle name, nb::handle kinds);
    bool is_set_name(nb::handle name);
    // The data of a parameter: its keyed form under name + "__map" when given.
    nb::object param_data(nb::handle name);
    bool depends_on_dvar(nb::handle node);
    // Whether this one node names a decision variable (its children aside).
    bool names_dvar(nb::handle n);
    // While one is alive, depends_on_dvar keeps each node's answer (the
    // program is being written and the tree does not change).
    class DvarMemo {
    public:
        explicit DvarMemo(Gurobi& g);
        ~DvarMemo();
        DvarMemo(const DvarMemo&) = delete;
        DvarMemo& operator=(const DvarMemo&) = delete;

    private:
        Gurobi& g_;
        bool was_;
    };
    // Whether the expression reads a whole number at or past 2**53 (a literal,
    // or a parameter whose value holds one): Python holds it exactly, gurobipy
    // as the double nearest it, so its comparisons keep it apart (see
    // _vantel_exact in the helpers).
    bool reads_big_whole(nb::handle node);
    // A float other than a whole number of at most 2**26 is read (a literal or a parameter's value): a side
    // whose coefficients may be NaN or infinite or decimals, which the program reads exactly.
    bool reads_float(nb::handle node);
    // A float that is a whole number of at most 2**26 (the int it equals where no product of the data reads
    // it: two of them multiplied may pass what doubles hold whole, or what the solvers take unscaled).
    bool reads_whole_float(nb::handle node);
    // A whole number of 1e8 or more in size is read: a row that reads one is written as solve's lowering
    // writes it (its whole form's limits, the spread of its scaled form), not as it stands.
    bool reads_large_whole(nb::handle node);
    // A quotient is read: Python makes one of whole numbers (x / 3) its double.
    bool reads_quotient(nb::handle node);
    // A product of two values of the data is read.
    bool reads_data_product(nb::handle node);
    // A sum with a filter is read: over the data it may take no term, a row of numbers alone that the exact
    // writing names where no point holds it.
    bool reads_filtered_sum(nb::handle node);
    // A condition on decision variables is read (a comparison, a logical operator, a conditional): its
    // truth, or the list of a sum of them, is written where the expression is.
    bool holds_condition(nb::handle node);
    bool reads_value(nb::handle node, std::unordered_map<std::string, bool>& by_param, bool (*leaf)(PyObject*));
    // The first nonlinear term of the expression ("a product of decision
    // variables"), empty when it is linear.
    std::string nonlinear_term(nb::handle node);
    // Refuses, by name, the forms that neither back end writes (nonlinear
    // terms, decision variables in conditions, filters, indices, minl/maxl).
    void refuse_unsupported(nb::handle node, const std::string& where);

    // ---- logical forms (logic.cpp)
    // Which sides of a truth's definition a use needs: kOnSide (the truth is
    // 1 only where its condition holds) when the use only gains from a
    // larger truth, kOffSide (0 only where it fails) when it only gains from
    // a smaller one, both otherwise. A side left out lets the solver reach
    // points between the two sides' rows, which the check reads by its split.
    static constexpr int kOnSide = 1, kOffSide = 2, kBothSides = 3;
    static int swapped(int sides) { return ((sides & kOnSide) << 1) | ((sides & kOffSide) >> 1); }
    // Program text of the 0/1 truth of a condition: 0, 1, a binary variable
    // or an expression over them.
    std::string truth(nb::handle node, const Scope& scope, int sides = kBothSides);
    // A truth used as a number (a term of a sum, a side of a comparison).
    std::string truth_term(nb::handle node, const Scope& scope);
    // The call that makes the binary of "lhs op rhs" (sides written exact) when the program runs,
    // named by the Python text `name`; `diff` bounds lhs - rhs.
    std::string truth_call(const std::string& lhs, Op op, const std::string& rhs, Interval diff,
                           const std::string& name, int sides = kBothSides);
    // The statements that make a condition hold (`want`), or fail.
    void assert_value(nb::handle node, bool want, const std::string& name, const Scope& scope);
    void some_of(nb::handle n, Kind k, bool want, const std::string& name, const Scope& scope);
    void assert_true(nb::handle node, const std::string& name, const Scope& scope) { assert_value(node, true, name, scope); }
    void assert_false(nb::handle node, const std::string& name, const Scope& scope) {
        assert_value(node, false, name, scope);
    }
    void implication(nb::handle antecedent, nb::handle consequent, const std::string& name, const Scope& scope);
    // asserted: a comparison a logical constraint asserts (a conjunct, a negation), which solve's lowering
    // reads by its whole form as any comparison there, not as a plain row.
    void comparison(nb::handle left, Op op, nb::handle right, const std::string& name, const Scope& scope,
                    bool asserted = false);
    bool is_bool_var(nb::handle node);
    // A condition by its shape: and, or, not, =>, a boolean literal or a
    // comparison (a boolean variable alone is none: it is also a number).
    static bool is_formula(nb::handle node);
    // A condition the data alone decide when the program runs: a formula over data, or a boolean
    // parameter (which the front end lets stand wherever a condition does).
    bool data_condition(nb::handle node);
    // Python text of a new auxiliary variable's name (made unique per loop
    // pass); aux_base is the base alone ("_and3").
    std::string aux_name(const char* kind, const Scope& scope);
    std::string aux_base(const char* kind);
    std::string aux_name_of(const std::string& base, const Scope& scope);
    // The program makes binaries for conditions (and polishes its point).
    bool uses_logic = false;
    // The program calls its helpers of rows and names.
    bool uses_rows = false;
    // It writes stated rows through _vantel_row, which says why where one holds at no point.
    bool writes_rows = false;
    // It writes rows or comparisons over variables that a refusal may leave for the bounds of every row.
    bool defers = false;
    // The stated row being written bounds one variable by data ("x <= 5"): the rows the lowering reads as
    // the variable's bounds, which the program's refusals read too.
    bool bounding_row = false;
    // The lines of such rows written as plain rows, by position.
    std::vector<size_t> bounding_at;
    // Which statements constraint() writes: -1 every one; 0 those that bound a variable by the data (and
    // the loops that hold one), written before the objective; 1 the rest.
    int bound_pass = -1;
    // bounds_only's and has_bound's answers for the nodes asked (held by the tree while it is written)
    std::unordered_map<PyObject*, bool> bounds_only_memo, has_bound_memo;
    // Expressions written now are sides of rows or comparisons: their numbers
    // are written exact (_vantel_q), their sums as _vantel_sum, so that the helpers read
    // the numbers the model writes, not their doubles.
    int exact_depth = 0;
    bool exact() const { return exact_depth > 0; }
    // Sets (or, with on = false, clears) exact writing for its scope.
    class Exact {
    public:
        Exact(Gurobi& g, bool on) : g_(g), saved_(g.exact_depth) { g.exact_depth = on ? saved_ + 1 : 0; }
        ~Exact() { g_.exact_depth = saved_; }
        Exact(const Exact&) = delete;
        Exact& operator=(const Exact&) = delete;

    private:
        Gurobi& g_;
        int saved_;
    };
    // Expressions written now are numbers of the data compared or used as numbers outside the rows
    // (conditions, bounds): each number is read exactly (_vantel_x: a float as the decimal it is written
    // as), a quotient as _vantel_xdiv, as the lowering reads them.
    int data_exact_depth = 0;
    bool data_exact() const { return data_exact_depth > 0 && exact_depth == 0; }
    class DataExact {
    public:
        DataExact(Gurobi& g, bool on) : g_(g), saved_(g.data_exact_depth) { g.data_exact_depth = on ? saved_ + 1 : 0; }
        ~DataExact() { g_.data_exact_depth = saved_; }
        DataExact(const DataExact&) = delete;
        DataExact& operator=(const DataExact&) = delete;

    private:
        Gurobi& g_;
        int saved_;
    };
    // Whether Python's arithmetic on a data expression may give another number than its exact value (a
    // quotient, a sum or product of values not declared int, a literal no double holds): only then is it
    // written to be read exactly. Whole numbers add and multiply exactly in Python.
    bool computes(nb::handle node, const Scope& scope);
    // 0: a whole number; 1: a number read as written; 2: a number Python's arithmetic may round.
    int reading_of(nb::handle node, const Scope& scope);
    // Whether the data (or the model's own parameters) hold a float whose decimal is another number than its
    // double, or an int no double holds: then every comparison of the data is read exactly, plain ones too.
    bool unheld_data();
    int unheld_data_ = -1;
    // The model declares integer variables (other than booleans): the program
    // shifts those far from zero before the solve (_vantel_shift).
    bool uses_integers = false;
    // The model declares integer or boolean variables: a row over them alone
    // may have a whole form (_vantel_row).
    bool uses_whole_vars = false;
    // Conditions of decision variables whose truth the program has written so
    // far (a comparison whose sides add to it holds a condition).
    size_t conditions_written = 0;
    // Declared domains the program reads when it runs ("(v, 'v', 3)" each:
    // variable, name, line): integer bounds rounded inward, a domain that
    // holds no value said in the results (_vantel_domains).
    std::vector<std::string> domains;
    // Python text of a name argument: as it is when Gurobi holds it, else
    // through the program's _vantel_cname.
    std::string solver_name(const std::string& text, bool fits);

    // ---- bounds (bounds.cpp)
    struct HarvestBound {
        std::optional<double> lo, hi;
    };
    // Harvested bounds: by variable name (every element), and by element.
    std::unordered_map<std::string, HarvestBound> bounds_all_;
    std::unordered_map<std::string, HarvestBound> bounds_element_;
    // Simple bounds stated by the constraints, kept where they provably hold
    // for every element they are applied to.
    void collect_bounds(nb::handle constraints);
    // Two dimensions (or a loop domain and a dimension) over the same values:
    // one named range or set, or ranges with the same known ends.
    bool same_dimension(nb::handle a, nb::handle b);
    // A sound interval of the expression's values (open ends infinite).
    Interval interval(nb::handle node, const Scope& scope);
    // The bounds a variable's declaration gives it (type and declared bounds).
    Interval declared_interval(nb::handle decl);
    // A number of the model known now (literals, scalar data and their arithmetic).
    std::optional<double> const_value(nb::handle node, const Scope& scope);

    // ---- data section (datasection.cpp; datasection.hpp for its own files)
    void data_section();

    // ---- declarations (declarations.cpp)
    void declarations(nb::handle decls);
    // ", lb=..., ub=..." of a variable's declared bounds.
    std::string bound_args(nb::handle decl);

    // ---- expressions (expressions.cpp, indexed.cpp, conditions.cpp)
    std::string expr(nb::handle node, const Scope& scope, bool symbolic = false);
    std::string index_condition(nb::handle node, const Scope& scope);
    std::string indexed_name(nb::handle node, const Scope& scope, bool symbolic);
    std::string field_access(nb::handle node, const Scope& scope);
    std::string resolve_name(nb::handle name, const Scope& scope, bool symbolic);
    std::string list_position(nb::handle dim, const std::string& index_text, const std::string& name);
    // Python text of one index as a key (a name, a literal, a computed key).
    std::string key_text(nb::handle dim, const Scope& scope, bool symbolic);
    // Python text of the index values of a declared dimension: a range, or
    // the set's name. Empty when unknown; `required` refuses a missing range
    // or set instead.
    std::string dimension_values(nb::handle dim, bool required);
    std::string bound_text(nb::handle expr);
    // Python text of the first value of a range dimension, or empty.
    std::string range_start_text(nb::handle dim);
    // Ends of a range dimension or a named range, when they can be read now.
    bool range_bounds(nb::handle dim_or_name, long long& start, long long& end, bool by_name);

    // ---- loops (loops.cpp)
    std::string domain(nb::handle range, const Scope& scope, const char* context);
    // "range(start, end + 1)" of a declared range; empty when none is declared.
    std::string range_text_of(nb::handle name, const Scope& scope, bool symbolic = true);
    std::vector<Loop> loops(nb::handle iterators, const Scope& scope, const char* context, bool chained,
                            Scope& inner);
    // The loops of a forall's iterators, and whether a later domain reads an
    // earlier loop variable (then they are written nested).
    std::vector<Loop> forall_loops(nb::handle iterators, const Scope& scope, Scope& inner, bool& chained);
    // The header of one loop over several variables at once; writes the
    // import line before a product.
    std::string loop_header(const std::vector<Loop>& loops);
    void forall(nb::handle node, const std::string& prefix, const Scope& scope);
    void forall_body(nb::handle node, const std::string& prefix, const std::vector<std::string>& loop_vars,
                     const Scope& inner);
    // A sum's term and filter, its loops, the scope inside them and its "for" clauses.
    struct SumParts {
        nb::object term, filter;
        std::vector<Loop> loops;
        Scope inner;
        std::string clauses;
    };
    SumParts sum_parts(nb::handle node, const Scope& scope);
    std::string sum(nb::handle node, const Scope& scope, bool symbolic);
    // The domain text of a sum over one loop whose filter holds `elem == u` (elem the loop's variable or a
    // field of it, u an enclosing loop's variable): its elements by their elem's value, made once, so that
    // each of u's values visits its matches alone; empty where the filter has no such conjunct.
    std::string matching_domain(const SumParts& p, const Scope& scope);
    std::string comparison_sum(nb::handle node, const SumParts& p, const Scope& scope);
    // The values of a loop domain, when they can be read now.
    Interval domain_values(nb::handle range, const Scope& scope);

    // While the constraints are written, keyed data read missing keys as 0.
    bool in_constraints = false;
    // The parameters read so, with their declarations' lines, in the order
    // met: the program tells the user of the keys it read as 0 (_vantel_warn_missing).
    std::vector<std::pair<std::string, long>> zero_read_params;

    // Garbage-collector support: the Python objects this generator holds.
    int traverse(visitproc visit, void* arg);
    void clear();

    // Puts a block of program lines in at a position of the buffer written before.
    void insert_block(size_t at, std::string_view text);
    void insert_line(size_t at, std::string_view text);
    void index_decls();

private:
    nb::str generate_lines();
    long aux_counter_ = 0;
    size_t written_ = 0;
    nb::list lines_ = new_list();
    // While a program is written for a replaced _add_code_line: the level
    // of each line of the private buffer, replayed through the hook at the end.
    std::vector<long>* levels_ = nullptr;
    // The declarations of a name in model order, or nullptr.
    const std::vector<nb::object>* decls_named(nb::handle name);
    bool decls_indexed_ = false;
    nb::object decl_list_;
    std::unordered_map<std::string, std::vector<nb::object>> decls_by_name_;
    std::unordered_map<std::string, bool> big_params_;  // reads_big_whole's answers by parameter
    // depends_on_dvar's answers while a DvarMemo is alive, and the nodes they are of (kept for every
    // memo below); the answers of reads_value by its parameter map (big, float).
    bool dvar_memo_on_ = false;
    AddressMap<bool> dvar_memo_;
    std::vector<nb::object> dvar_memo_keep_;
    std::unordered_map<const void*, AddressMap<bool>> value_memo_;
    // Between two statements: the memos forgotten once they hold many answers. A chain is asked level
    // by level within its statement; kept for the whole of a long model, they grew by millions.
    void statement_ends();
    // Whether test(n) holds for a dict at or below node (see walk_nodes), each
    // node's answer kept in memo while a DvarMemo is alive.
    template <class Test>
    bool any_below(nb::handle node, Test&& test, AddressMap<bool>& memo);
    std::unordered_map<std::string, bool> float_params_;  // reads_float's answers by parameter
    std::unordered_map<std::string, bool> whole_float_params_;  // reads_whole_float's answers by parameter
    std::unordered_map<std::string, bool> large_params_;  // reads_large_whole's answers by parameter
};

// ---- small helpers shared by the files
// The statuses the program reports and how the runner words them (program.cpp).
nb::dict status_table();
bool is_seq(nb::handle v);
// The entry of a node, None when absent.
inline nb::object node_get(nb::handle node, const char* key) { return ast::field(node, key); }
// The entry of a node; a missing one is the model's error (also a KeyError).
nb::object node_req(nb::handle node, const char* key);
std::string str_of(nb::handle v);                             // str() text
// The text of a node's "type" for messages: the kind, or the repr of what stands there.
std::string type_text(nb::handle node);
// The type of a decision variable's declaration ("var_type").
enum class VarType { Unknown, Boolean, IntPlus, Int, FloatPlus, Float };
VarType var_type(nb::handle decl);
// The loop variables of a dict of model name -> program name.
Scope scope_of(Gurobi& g, const std::optional<nb::dict>& current_iterators);
// The value of a literal: true/false, a number, or minus a number.
std::optional<double> literal_value(nb::handle node);
// node past its parentheses and a run of unary minus signs (negated: an odd run).
nb::object past_negations(nb::handle node, bool& negated);
bool is_arith(Op op);
// The operator of a binop: arithmetic or a comparison, else the model's error.
Op checked_op(nb::handle node);
// The text of a number of the model (the value of a number node).
std::string number_text(nb::handle v);
// JSON-like text that reads back in Python (support/pyliteral).
std::string json_text(nb::handle v);
bool is_comparison_node(nb::handle node, bool with_neq);      // after parentheses
nb::object unwrap_parens(nb::handle node);
// True when the subtree names one of `names` (a `name` or a loop-variable index).
bool mentions_name(nb::handle node, const std::vector<std::string>& names);
[[noreturn]] void malformed(const std::string& what);
// A kind without a handler: "<What> type '<kind>' is not supported by the
// Gurobi code generator." (also a NotImplementedError); no kind at all is a
// missing entry (also a KeyError).
[[noreturn]] void unsupported_kind(const char* what, nb::handle node);
// A form the generator cannot resolve (also a ValueError).
[[noreturn]] void refuse(const std::string& message);

// The program's helper functions (helpers.cpp): those its lines name, with
// those they name in turn.
std::string program_helpers(nb::handle lines, bool whole);
// Whether the helpers the lines name make binaries of their own (the logical forms).
bool program_makes_binaries(nb::handle lines);

}  // namespace vantel::fellmark
