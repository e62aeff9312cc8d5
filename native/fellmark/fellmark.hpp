// The Gurobi generator: a syntax tree and its data in, the text of a gurobipy
// program out.
//
// Files: program.cpp (state, line buffer, the program frame, objective,
// constraint dispatch, names and labels), datasection.cpp (the data
// section and its parameter strategies), declarations.cpp (variables,
// ranges, sets, parameters), expressions.cpp (expression text, indices,
// conditions, loop domains, foralls, sums), module.cpp (the Python face).
//
// The program is written into one buffer. Everything from the model or the
// data enters it through a literal (repr) or, for names, through pyname(),
// which checks the identifier and moves it off the names the program binds
// itself.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/interval.hpp"
#include "support/logging.hpp"
#include "support/setelems.hpp"
#include "support/tolerances.hpp"

namespace vantel::fellmark {
namespace nb = nanobind;

// The module's EPS: the margin of a strict comparison between continuous
// expressions per unit of its largest coefficient; EQ_TOL: the tolerance
// within which a returned point holds a row.
constexpr double kEps = tol::kStrictMargin;
constexpr double kEqTol = tol::kCheckAbs;
// A big-M row only up to this M: M times the integrality tolerance stays far
// below the margin 1 of a whole comparison.
constexpr double kBigMLimit = 1e4;
static_assert(kBigMLimit * tol::kIntegrality <= 1e-4, "big-M rows must stay exact under the integrality tolerance");
// Gurobi holds names of at most this many ASCII characters.
constexpr int kNameMax = 255;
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

class Gurobi {
public:
    Gurobi(nb::object ast, nb::dict data) : ast(std::move(ast)), data(std::move(data)) {}

    nb::object ast;
    nb::dict data = new_dict();
    nb::dict var_map = new_dict();         // model name -> program name of each decision variable
    nb::object dict_params = nb::none();   // set of names the data section wrote (None before it runs)
    nb::object tuple_types = nb::none();   // tuple type name -> fields (None before the data section)
    nb::object active_label = nb::none();  // Python text of the active constraint name, or None
    // The active label gives names Gurobi holds as they are (no loop value
    // of a set, short enough for any suffix).
    bool active_label_fits = true;
    long indent = 0;

    // ---- line buffer (program.cpp): the list gurobi_code_lines itself
    void line(std::string_view text);
    size_t line_count() const { return static_cast<size_t>(PyList_GET_SIZE(lines_.ptr())); }
    const nb::list& lines() const { return lines_; }
    struct Indent {  // one level deeper for the life of the object
        Gurobi& g;
        int n;
        explicit Indent(Gurobi& gen, int levels = 1) : g(gen), n(levels) { g.indent += n; }
        ~Indent() { g.indent -= n; }
    };

    // ---- the program (program.cpp)
    nb::str generate();
    void objective(nb::handle node);
    void constraints(nb::handle list);
    void constraint(nb::handle node, const std::string& prefix, const Scope& scope);
    std::string name_expr(const std::string& prefix, const std::string& suffix = {});
    // The Python text of a label template's name; `fits` tells whether
    // Gurobi holds every name it gives as it is.
    std::string label_expr(nb::handle tmpl, const Scope& scope, bool& fits) const;

    // ---- names and declarations (program.cpp)
    std::string pyname(nb::handle name) const;
    std::string pyname(std::string_view name) const;
    static std::string model_name(nb::handle name, const char* what);
    nb::object find_decl(nb::handle name, std::initializer_list<const char*> kinds = {});
    nb::object find_decl_any(nb::handle name, nb::handle kinds);
    bool is_set_name(nb::handle name);
    // The data of a parameter: its keyed form under name + "__map" when given.
    nb::object param_data(nb::handle name);
    bool depends_on_dvar(nb::handle node);
    // Refuses, by name, the forms that neither back end writes (nonlinear
    // terms, decision variables in conditions, filters, indices, minl/maxl).
    void refuse_unsupported(nb::handle node, const char* where);
    std::string sum_struct_key(nb::handle sum_node, const Scope& scope);

    // ---- logical forms (logic.cpp)
    // Simple bounds stated by the constraints, kept where they provably hold
    // for every element they are applied to.
    void collect_bounds(nb::handle constraints);
    // Two dimensions (or a loop domain and a dimension) over the same values:
    // one named range or set, or ranges with the same known ends.
    bool same_dimension(nb::handle a, nb::handle b);
    // A sound interval of the expression's values (open ends infinite).
    Interval interval(nb::handle node, const Scope& scope);
    // A number of the model known now (literals, scalar data and their arithmetic).
    std::optional<double> const_value(nb::handle node, const Scope& scope);
    // Program text of the 0/1 truth of a condition: 0, 1, a binary variable
    // or an expression over them.
    std::string truth(nb::handle node, const Scope& scope);
    // The statements that make a condition hold, or fail.
    void assert_true(nb::handle node, const std::string& name, const Scope& scope);
    void assert_false(nb::handle node, const std::string& name, const Scope& scope);
    void implication(nb::handle antecedent, nb::handle consequent, const std::string& name, const Scope& scope);
    void comparison(nb::handle left, std::string op, nb::handle right, const std::string& name, const Scope& scope);
    bool is_bool_var(nb::handle node);
    // Python text of a new auxiliary variable's name (made unique per loop pass).
    std::string aux_name(const char* kind, const Scope& scope);
    // The program makes binaries for conditions (and polishes its point).
    bool uses_logic = false;
    // The program reads indexed data through its checked helpers.
    bool uses_reads = false;
    // The program calls its helpers of rows and names.
    bool uses_rows = false;
    // Python text of a name argument: as it is when Gurobi holds it, else
    // through the program's _vantel_cname.
    std::string solver_name(const std::string& text, bool fits);
    struct HarvestBound {
        std::optional<double> lo, hi;
    };
    // Harvested bounds: by variable name (every element), and by element.
    std::unordered_map<std::string, HarvestBound> bounds_all_;
    std::unordered_map<std::string, HarvestBound> bounds_element_;

    // ---- data section (datasection.cpp)
    void data_section();

    // ---- declarations (declarations.cpp)
    void declarations(nb::handle decls);

    // ---- expressions (expressions.cpp)
    std::string expr(nb::handle node, const Scope& scope, bool symbolic = false);
    std::string index_condition(nb::handle node, const Scope& scope);
    std::string indexed_name(nb::handle node, const Scope& scope, bool symbolic);
    std::string field_access(nb::handle node, const Scope& scope);
    std::string domain(nb::handle range, const Scope& scope, const char* context);
    std::string range_text_of(nb::handle name, const Scope& scope);
    std::string list_position(nb::handle dim, const std::string& index_text, const std::string& name);
    // Python text of the index values of a declared dimension: a range, or
    // the set's name. Empty when unknown; `required` refuses a missing range
    // or set instead.
    std::string dimension_values(nb::handle dim, bool required);
    void forall(nb::handle node, const std::string& prefix, const Scope& scope);
    std::vector<Loop> loops(nb::handle iterators, const Scope& scope, const char* context, bool chained,
                            Scope& inner);
    std::string sum(nb::handle node, const Scope& scope, bool symbolic);
    std::string bound_text(nb::handle expr);

    // The values of a loop domain, when they can be read now.
    Interval domain_values(nb::handle range, const Scope& scope);
    // Ends of a range dimension or a named range, when they can be read now.
    bool range_bounds(nb::handle dim_or_name, long long& start, long long& end, bool by_name);
    // Python text of the first value of a range dimension, or empty.
    std::string range_start_text(nb::handle dim);

    // While the constraints are written, keyed data read missing keys as 0.
    bool in_constraints = false;

    // Garbage-collector support: the Python objects this generator holds.
    int traverse(visitproc visit, void* arg);
    void clear();

private:
    void index_decls();
    // Puts a block of program lines in at a position of the buffer written before.
    void insert_block(size_t at, std::string_view text);
    long aux_counter_ = 0;
    nb::list lines_ = new_list();
    bool decls_indexed_ = false;
    nb::object decl_list_;
    std::unordered_map<std::string, std::vector<nb::object>> decls_by_name_;
};

// ---- small helpers shared by the files
bool is_seq(nb::handle v);
nb::object node_get(nb::handle node, const char* key);       // None when absent
nb::object node_req(nb::handle node, const char* key);       // SemanticError when absent
std::string str_of(nb::handle v);                             // str() text
std::string json_text(nb::handle v);                          // JSON-like text that reads back in Python
bool is_comparison_node(nb::handle node, bool with_neq);      // after parentheses
nb::object unwrap_parens(nb::handle node);
// True when the subtree names one of `names` (a `name` or a loop-variable index).
bool mentions_name(nb::handle node, const std::vector<std::string>& names);
[[noreturn]] void malformed(const std::string& what);

const char* const kParamKinds[] = {"parameter_external", "parameter_external_indexed",
                                   "parameter_external_explicit", "parameter_external_explicit_indexed",
                                   "parameter_inline", "parameter_inline_indexed"};
bool is_param_kind(const std::string& k);
// The program's helper functions (helpers.cpp): checked reads, and rows,
// logical forms, names and the polish.
std::string program_helpers(bool reads, bool rows);

}  // namespace vantel::fellmark
