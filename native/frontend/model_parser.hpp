// The model parser: its state, the tree-node helpers and the kinds of
// static types it tracks. Parsing (model_parser.cpp), the semantic checks
// and dexpr expansion (semantics.cpp) and the evaluation of ground values
// (evaluate.cpp) are methods of one class: they share its symbol table.
#pragma once
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nanobind/stl/string.h>

#include "frontend/frontend.hpp"
#include "frontend/lexer.hpp"
#include "support/ast.hpp"
#include "frontend/values.hpp"
#include "support/logging.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"

namespace vantel::frontend::detail {

using K = ast::Kind;

// Work allowed for evaluating the inline values of one model (loop steps
// and generated elements): a runaway sum is an error, not a hang.
constexpr long long kEvalBudget = 5'000'000;
// Expression nodes that the expansion of dexpr uses may make in one model:
// a dexpr that uses the previous one twice doubles at each step.
constexpr long long kMaxExpandedNodes = 1'000'000;

// What the parser knows of an expression's value without evaluating it.
enum class SType { Unknown, Num, Bool, Str, Tuple, Set };

struct Ex {
    Ex() = default;
    Ex(nb::object n, SType t = SType::Unknown, bool f = false, std::string tu = {}, bool ch = false)
        : node(std::move(n)), type(t), is_float(f), tuple(std::move(tu)), chain(ch) {}
    nb::object node;
    SType type = SType::Unknown;
    bool is_float = false;   // known to be a float (range bounds must be integers)
    std::string tuple;       // tuple type name when type == Tuple
    bool chain = false;      // `a <= b <= c`, built as `and` of two comparisons
};

struct Symbol {
    ast::Kind kind = ast::Kind::Unknown;  // declaration kind
    std::string elem;        // element/value type: int, float, string, boolean or a tuple type
    int ndims = 0;
    bool is_set = false, is_range = false, is_dvar = false, is_param = false;
    bool is_tuple_type = false, is_dexpr = false, is_set_array = false;
    std::string var_type;
    nb::object decl;
    nb::object value;        // evaluated inline value, when there is one
    nb::object body;         // dexpr expression
    std::vector<std::string> params;  // index variables of an indexed dexpr
    SType body_type = SType::Unknown;
    std::string body_tuple;
    long line = 0;           // the declaration's line
    // tuple types: field names and types in order, and the key fields
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<size_t> key_fields;
};

struct LoopVar {
    std::string name;
    SType type;
    std::string tuple;
    bool is_float;
};


// d[key] = value with an interned key (and an interned value for literals).
inline void put(nb::handle d, const char* key, const char* value) {
    if (PyDict_SetItem(d.ptr(), interned(key).ptr(), interned(value).ptr()) < 0) throw nb::python_error();
}
inline void put(nb::handle d, const char* key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), interned(key).ptr(), value.ptr()) < 0) throw nb::python_error();
}
template <class Impl>
void put(nb::handle d, const char* key, const nb::detail::accessor<Impl>& value) {
    nb::object v = value;
    put(d, key, nb::handle(v));
}
inline void put(nb::handle d, const char* key, long value) { put(d, key, nb::handle(nb::int_(value))); }

inline nb::dict node(K kind) {
    nb::dict d = new_dict();
    if (PyDict_SetItem(d.ptr(), interned("type").ptr(), interned(ast::text(kind)).ptr()) < 0) throw nb::python_error();
    return d;
}

inline bool is_kind(nb::handle n, K kind) { return ast::kind(n) == kind; }

// n[key] of a node, borrowed; nullptr when absent.
inline PyObject* item(nb::handle n, const char* key) { return vantel::dict_item(n, key); }

inline SType type_of_elem(const std::string& elem, bool tuple_known) {
    if (elem == "int" || elem == "float") return SType::Num;
    if (elem == "boolean") return SType::Bool;
    if (elem == "string") return SType::Str;
    if (tuple_known) return SType::Tuple;
    return SType::Unknown;
}

inline const char* type_word(SType t) {
    switch (t) {
        case SType::Num: return "a number";
        case SType::Bool: return "a boolean";
        case SType::Str: return "a string";
        case SType::Tuple: return "a tuple";
        case SType::Set: return "a set";
        default: return "a value";
    }
}

inline bool numeric_like(SType t) { return t == SType::Num || t == SType::Bool; }

// A number (bools as 0/1) for arithmetic, else a type mismatch at `line`.
nb::object to_number(nb::handle v, const std::string& owner, long line);
bool truth(nb::handle v);

// An int that fits a C long long, else nothing.
inline bool small_int(nb::handle v, long long& out) {
    if (!PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0;
}

// Number of integers in lo..hi (0 when empty), saturated far above any budget.
inline long long span_size(long long lo, long long hi) {
    if (hi < lo) return 0;
    unsigned long long n = static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo);
    return n >= (1ULL << 62) ? (1LL << 62) : static_cast<long long>(n) + 1;
}

// What declared the type a value is checked against, for the messages of
// ModelParser::conform: "'n' is declared int", "'S' is declared a set of
// int", "field 'a' of tuple type 'T' is declared int". The text is made only
// for an error: the check runs once per data value.
struct Declared {
    bool set = false;                    // the owner is a set of elem
    const std::string* field = nullptr;  // or a field of a tuple type
    const std::string* tuple = nullptr;
};

// The elements a dimension admits when the model and the data tell them:
// a range lo..hi, or the elements of a set (a Python set, for Python's key
// equality). `label` names it in messages.
struct DimDomain {
    bool known = false;
    bool is_range = false;
    long long lo = 0, hi = -1;
    nb::object elems;
    nb::object listed;  // the elements in their order, for messages
    std::string label;
    bool admits(PyObject* key) const;
};

// One step into an array value: the key of keyed data (borrowed from the
// value being walked), else the position in a list.
struct ArrayStep {
    PyObject* key;
    Py_ssize_t index;
};

// While a value is evaluated, the floats its arithmetic makes keep the exact
// rational they round (1/3 stays 1/3 for the next step): the value is the
// double nearest the exact result of the numbers written.
struct ExactScope {
    ExactScope();
    ~ExactScope();
    ExactScope(const ExactScope&) = delete;
    ExactScope& operator=(const ExactScope&) = delete;
};

class ModelParser {
public:
    ModelParser(std::string_view text, nb::handle data, nb::handle data_lines) : lex_(text, false) {
        if (!data.is_none()) data_ = nb::borrow(data);
        if (!data_lines.is_none()) data_lines_ = nb::borrow(data_lines);
    }

    nb::dict parse();

private:
    // ----- helpers -------------------------------------------------------
    // The guard of the parser's recursion: the thread's remaining stack.
    struct Depth : vantel::StackGuard {
        Depth(ModelParser&, long line)
            : StackGuard([line] {
                  throw TextError{"Unsupported nesting depth: expressions or blocks are nested too deeply to be read",
                                  line};
              }) {}
    };

    [[noreturn]] void fail(const std::string& msg, long line) { throw TextError{msg, line}; }
    // At a token: the error also carries its column.
    [[noreturn]] void fail(const std::string& msg, const Token& t) {
        throw TextError{msg, t.line, false, lex_.column_of(t)};
    }
    Token expect(std::string_view p) {
        Token t = lex_.next();
        if (!t.punct(p)) lex_.fail_at(t, "expected '" + std::string(p) + "'");
        return t;
    }
    Token expect_ident() {
        Token t = lex_.next();
        if (t.kind != Tok::Ident) lex_.fail_at(t, "expected a name");
        return t;
    }
    bool accept(std::string_view p) {
        if (lex_.peek().punct(p)) {
            lex_.next();
            return true;
        }
        return false;
    }
    bool peek_word(std::string_view w, size_t k = 0) {
        const Token& t = lex_.peek(k);
        return t.kind == Tok::Ident && t.text == w;
    }

    Symbol* find_symbol(const std::string& name) {
        auto it = symbols_.find(name);
        return it == symbols_.end() ? nullptr : &it->second;
    }
    const LoopVar* find_loop(const std::string& name) const {
        for (auto it = scope_.rbegin(); it != scope_.rend(); ++it)
            if (it->name == name) return &*it;
        return nullptr;
    }
    Symbol* tuple_type(const std::string& name) {
        Symbol* s = find_symbol(name);
        return s && s->is_tuple_type ? s : nullptr;
    }
    void declare(const std::string& name, Symbol sym, long line) {
        if (symbols_.count(name)) fail("Duplicate declaration of '" + name + "'", line);
        Symbol& s = symbols_.emplace(name, std::move(sym)).first->second;
        if (has_data_ && (s.is_param || s.is_set || s.is_range)) {
            check_data(s, name);
            take_data_value(s, name);
        }
    }
    void add_decl(nb::handle decl) { append(decls_, decl); }

    // ----- items ---------------------------------------------------------
    void parse_item();
    void parse_tuple_decl();
    void parse_range_decl();
    void parse_dvar();
    void parse_dexpr();
    void parse_data_decl();
    void parse_objective(bool maximize, long line);
    void parse_constraint_block();
    void parse_script(const Token& kw);
    void parse_assert();

    // ----- declarations --------------------------------------------------
    struct Dims {
        nb::list dimensions = new_list();
        std::vector<std::string> iterator_names;  // "" where a position has none
        std::string first_set;                    // name of a first named-set dimension
        std::vector<nb::object> ranges;           // range node per position (for iterators)
    };
    Dims parse_dims(bool allow_iterators, const std::string& owner);
    nb::object parse_array_init(const std::string& owner, const std::string& elem, int dims_left);
    nb::object parse_set_init(const std::string& owner, const std::string& elem, bool tuple_elems);
    void refuse_set_operator(size_t k, const std::string& owner);  // at the k-th token ahead
    void check_tuple_keys(nb::handle elems, const Symbol& tt, const std::string& type_name, const std::string& owner,
                          long line, bool data);
    nb::object eval_value(const Ex& e, const std::string& owner, const std::string& elem, long line);

    // ----- statements ----------------------------------------------------
    void parse_statements(nb::list out, const std::string& close);
    void parse_statement(nb::list out);
    void statement_nodes(const Ex& e, long line, nb::list out);
    nb::object implication_side(nb::object n, SType t);

    // ----- expressions ---------------------------------------------------
    Ex parse_expr();
    Ex parse_implies();
    Ex parse_cond();
    // The binary logical operators from `level` of their table on (0: all).
    Ex parse_logical(size_t level);
    Ex parse_cmp();
    void refuse_membership();
    Ex parse_add();
    Ex parse_mul();
    Ex parse_unary();
    Ex parse_postfix();
    Ex parse_primary();
    Ex parse_name(const Token& id);
    Ex parse_aggregate(const Token& kw);
    Ex parse_funcall(const Token& id);
    std::vector<Ex> parse_index_list();
    nb::object to_index(const Ex& e, long line);
    // iterators: pushes loop variables onto the scope; the caller pops.
    nb::list parse_iterators(size_t& pushed, nb::object& filter);
    nb::object parse_iterator_range(SType& type, std::string& tuple, bool& is_float);
    void check_bool(const Ex& e, long line, const char* where);
    void check_range_bound(const Ex& e, long line);
    Ex expand_dexpr(Symbol& s, const std::vector<Ex>& args, long line);
    using Subst = std::map<std::string, std::pair<nb::object, nb::object>>;
    nb::object substitute(nb::handle root, const Subst& subst, const std::set<std::string>& avoid,
                          CopyBudget& budget);

    // ----- evaluation of ground values -----------------------------------
    nb::object eval(nb::handle n, const std::string& owner, long line);
    // eval, with arithmetic failures of Python (overflow, math domain) as errors of the model.
    nb::object eval_top(nb::handle n, const std::string& owner, long line) {
        ExactScope exact;  // the exact values of the floats this evaluation makes
        try {
            return eval(n, owner, line);
        } catch (nb::python_error& e) {
            if (!(e.matches(PyExc_ArithmeticError) || e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))) throw;
            std::string what = vantel::py_repr(e.value());
            fail("Unsupported value for '" + owner + "': evaluating it fails with " + what, line);
        }
    }
    nb::object eval_name(const std::string& name, const std::string& owner, long line);
    nb::object eval_indexed(nb::handle n, const std::string& owner, long line);
    nb::object eval_funcall(nb::handle n, const std::string& owner, long line);
    nb::object symbol_value(Symbol& s, const std::string& name, const std::string& owner, long line);
    nb::list domain(nb::handle range, const std::string& owner, long line);
    nb::object eval_aggregate(nb::handle n, K kind, const std::string& owner, long line);
    nb::object eval_binop(nb::handle n, const std::string& owner, long line);
    bool is_ground(nb::handle n);
    static bool reads_any(nb::handle n, const std::vector<std::string>& names);
    bool mentions_dvar(nb::handle n, long line);
    void check_shape(nb::handle value, nb::handle dims, size_t k, const std::string& owner, long line,
                     const char* where = "");
    long long dim_size(nb::handle dim, const std::string& owner, long line);
    void check_bound_value(nb::handle bound, const std::string& owner, long line);

    // ----- data checked against the declarations --------------------------
    void check_data(Symbol& s, const std::string& name);
    // A declaration with a value of its own that the data give too takes the
    // data's: it becomes its external twin, which every back end reads from
    // the data, and the model is warned of it (given_twice_).
    void take_data_value(Symbol& s, const std::string& name);
    struct GivenTwice {
        std::string name;
        long model_line, data_line;
    };
    std::vector<GivenTwice> given_twice_;
    void check_data_names();
    void explain_missing_data(const std::string& missing);
    // The line of a declaration of `name` further on in the text, 0 when none.
    long declared_later(const std::string& name);
    // ": it is declared at line N, after its use. Hint: ..." where the model declares `name` further on, else "".
    std::string after_its_use(const std::string& name);
    TextError data_name_error(PyObject* key, const std::string& name, const Symbol* found) const;
    DimDomain dim_domain(nb::handle dim, const std::string& owner, long line);
    std::vector<DimDomain> domains_;    // of the array being checked, one per dimension
    std::unordered_map<std::string, DimDomain> domain_cache_;  // of the named sets met so far
    std::vector<ArrayStep> position_;    // where in that array the check is
    std::string failed_at_;              // where it failed
    // " Did you mean 'x'?" for the declared name closest to `name` (loop
    // variables in scope too, unless `data_only`), or "" when none is close.
    std::string did_you_mean(const std::string& name, bool data_only) const;
    nb::object conform(nb::handle v, const std::string& elem, const std::string& owner, long line, bool data,
                       const Declared& by = {});
    nb::object conform_array(nb::handle v, const Symbol& s, nb::handle dims, size_t k, const std::string& owner,
                             long line, bool sets);
    nb::object conform_set(nb::handle v, const std::string& elem, const std::string& owner, long line, bool data);

    Lexer lex_;
    nb::object data_;
    nb::object data_lines_;  // name -> line of the .dat file, when known
    long data_line(PyObject* key) const;  // the entry's line of the .dat file, 0 when not known
    bool has_data_ = false;
    std::unordered_map<std::string, Symbol> symbols_;
    std::vector<LoopVar> scope_;
    std::vector<std::string> forall_vars_;  // loop variables of the enclosing foralls
    void name_constraint(TextError& err, const std::string& label) const;
    // The label written after the forall header that starts at `header` (just
    // past "forall ("), and after the headers of foralls nested in it without
    // braces; empty when there is none. Leaves the lexer past what it read.
    std::string label_after_header(const Lexer::State& header);
    std::string inherited_label_;           // label written before an enclosing forall
    std::unordered_map<std::string, long> labels_;           // label written -> the line it is first written on
    std::vector<std::pair<std::string, std::pair<long, long>>> labels_twice_;  // and again, on a later line
    // Warnings (vantel.ModelWarning) for a model that is valid but likely not
    // what was meant: decision variables declared over an empty domain, one
    // label given to two constraints. Only with data: a check of the text alone
    // (a server's) says nothing.
    void warn_model();
    std::string empty_dimension(nb::handle dim);
    std::string why_empty(nb::handle dim);
    nb::list decls_ = new_list();
    nb::object objective_;
    nb::list constraints_ = new_list();
    bool seen_constraints_ = false;
    long pending_script_line_ = 0;
    bool in_value_ = false;  // parsing an inline value: evaluation-only functions allowed
    bool in_assert_ = false;  // parsing an assertion, which the front end evaluates itself
    CopyBudget expand_budget_{kMaxExpandedNodes, {}, 0};  // nodes left for the expansion of dexpr uses
    std::vector<std::pair<std::string, nb::object>> env_;  // loop variables while evaluating
    long long eval_steps_ = 0;
    void spend(long long steps, const std::string& owner, long line) {
        eval_steps_ += steps;
        if (eval_steps_ > kEvalBudget)
            fail("Unsupported size: evaluating the value of '" + owner + "' takes more than " + int_text(kEvalBudget) +
                     " steps; give large values in the data",
                 line);
    }
};

// The index form of an index node back as an expression.
nb::object index_to_expr(nb::handle idx);

// ". Did you mean 'minimize'? Hint: ..." for a word close to one of OPL's
// keywords, else "".
std::string keyword_hint(const std::string& word);
// ". Did you mean 'cost'?" for a field name close to one of `fields`, and the
// fields it has.
std::string field_hint(const std::string& field, const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vantel::frontend::detail
