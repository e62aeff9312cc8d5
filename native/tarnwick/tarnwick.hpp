// The SciPy generator's native core: the generator object with its column and
// declaration indexes, name resolution, and the expression evaluator.
//
// Files: core.cpp (pair types, attributes, declarations, sets and ranges),
// columns.cpp (the column registry and column names), resolve.cpp (lookup chain, data walk, index texts, loop domains),
// evaluator.cpp (ExpressionEvaluator), collector.cpp (the garbage collector's
// hooks), naming.cpp (column names of indexed
// references, tuple fields, the evaluator bridge), declarations.cpp (declared
// columns, the variable section, bound tightening), text.cpp (expression
// text for comments), truths.cpp and bounds.cpp (truth columns, cache keys
// and big-M bounds as methods hand them out, truths.hpp), module.cpp (module
// body, construction) and the topic binders of the Python face
// (binders.hpp: bind_evaluation, bind_resolution, bind_columns,
// bind_program, bind_rows, bind_logic).
//
// For code built on top:
// - evaluate: Generator::eval(expr, env) -> Pair (coefs: column index ->
//   coefficient in insertion order, aux set only for a boolean '!=' node,
//   val a double or a Python object);
//   Generator::pair_to_py turns a Pair into the Python evaluation pair.
// - a lookup that reads a missing entry of a declared parameter as 0: hold a
//   Generator::ZeroScope for the duration.
// - every new column goes through Generator::add_column (ensure_aux_binary
//   and add_variable are its users). A column is an index: a declared
//   variable's element is found by (variable, index values) through the
//   registry (column_at, reference_column); its name is for people
//   (column_name), unique whatever the set elements spell.
// - loops: Generator::iterate (dependent domains, product order).
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "glenvarr/generator_base.hpp"
#include "support/ast.hpp"
#include "support/logging.hpp"
#include "support/rational.hpp"
#include "support/sparse_rows.hpp"

namespace vantel::tarnwick {
namespace nb = nanobind;

// ---------------------------------------------------------------- evaluation pair

// A coefficient: its double (Python's float arithmetic, as the evaluation
// pair shows it) and its exact value (support/rational.hpp), from which rows
// are built.
struct CoefTerm {
    int64_t col;
    double v;
    vantel::rat::Rat q;
};

// Column index -> coefficient in insertion order. Small sums scan; large ones
// hash. Columns are indices; names are made only at the Python face.
class Coefs {
public:
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    const std::vector<CoefTerm>& items() const { return items_; }
    void add(int64_t col, double v, const vantel::rat::Rat& q);
    void add(int64_t col, double v) { add(col, v, vantel::rat::of_double(v)); }
    void scale(double f, const vantel::rat::Rat& fq) {
        for (auto& it : items_) {
            it.v *= f;
            it.q = vantel::rat::mul(it.q, fq);
        }
    }
    void negate() {
        for (auto& it : items_) {
            it.v = -it.v;
            it.q = vantel::rat::neg(it.q);
        }
    }

private:
    std::vector<CoefTerm> items_;
    std::unordered_map<int64_t, size_t> pos_;  // filled once the row is large
};

// A value: a double, or any Python object (str, tuple, dict record, or an
// unconverted literal). A number also has its exact value (exact.hpp): the
// number written, and exact arithmetic on such numbers; `num` is its double
// as Python's float arithmetic gives it (filters, printed values, keys).
struct Value {
    bool is_num = true;
    // q is set (q_set); otherwise the number is num as written, its shortest decimal.
    bool q_set = false;
    double num = 0.0;
    vantel::rat::Rat q;
    nb::object obj;

    static Value number(double d) { return Value{true, false, d, vantel::rat::Rat::none(), nb::object()}; }
    // A number and its exact value (none: no exact value, the double stands).
    static Value rational(double d, const vantel::rat::Rat& q) { return Value{true, true, d, q, nb::object()}; }
    static Value object(nb::object o) {
        return Value{false, false, 0.0, vantel::rat::Rat::none(), std::move(o)};
    }
    // The exact value of a number (none: it has none).
    vantel::rat::Rat exact() const { return q_set ? q : vantel::rat::of_double(num); }

    bool is_str() const { return !is_num && PyUnicode_Check(obj.ptr()); }
    bool is_tuple() const { return !is_num && PyTuple_Check(obj.ptr()); }
    bool is_dict() const { return !is_num && PyDict_Check(obj.ptr()); }
    // int (bool included) or float, as a double
    bool numeric(double& out) const;
    nb::object to_python() const;
    std::string text() const;  // str unchanged, anything else through str()
    bool truthy() const;
};

struct Pair {
    Coefs coefs;
    nb::object aux;  // set only for the boolean '!=' node (the aux_var dict)
    Value val;
};

// (is a variable, value or column name, is symbolic); col is the column of
// a variable.
struct Lookup {
    bool is_var = false;
    nb::object value;
    bool symbolic = false;
    int64_t col = -1;
};

class Generator;
struct ExactCosts;  // solve/objective.hpp
struct CheckRecord;
namespace logic {
class Lowering;
}
namespace tmpl::detail {
struct DomainCache;
}

// ---------------------------------------------------------------- evaluator

class Evaluator {
public:
    // `weak_parent` is a weak reference to the generator: the evaluator never
    // keeps it alive, and a Python call after it is gone raises ReferenceError.
    Evaluator(Generator* gen, PyObject* parent, nb::object weak_parent)
        : gen_(gen), parent_(parent), weak_parent_(std::move(weak_parent)) {}

    // The evaluation pair of expr under env (a dict).
    Pair eval(nb::handle expr, nb::handle env);
    // Same, refusing the boolean '!=' node in the coefficient slot.
    Pair operand(nb::handle expr, nb::handle env);
    // (coefficients, index value) of one index node. `strict`: an index that
    // cannot be computed (it depends on a decision variable, or only a text
    // can stand for it) raises SemanticError instead of giving a text.
    Pair index_expr(nb::handle dim, nb::handle env, bool strict = true);
    Pair tuple_indexed(nb::handle expr, nb::handle indices);

    // Python-facing forms.
    nb::object eval_py(nb::handle expr, nb::handle env);
    // The evaluator's Python object (it owns this evaluator), whose handlers
    // are found by name: a subclass's or an instance's own, where given.
    PyObject* self_py = nullptr;
    nb::object call_handler_py(const char* kind, nb::handle expr, nb::handle env);
    nb::object pair_to_py(const Pair& p) const;

    Generator* gen() const { return gen_; }
    PyObject* parent() const { return parent_; }
    // The generator, for a call from Python: ReferenceError when it is gone.
    // The returned reference keeps it alive for the call.
    nb::object live_parent() const;

    // handlers, by node kind
    Pair h_number(nb::handle e, nb::handle env);
    Pair h_name(nb::handle e, nb::handle env);
    Pair h_indexed_name(nb::handle e, nb::handle env);
    Pair h_name_reference_index(nb::handle e, nb::handle env);
    Pair h_binop(nb::handle e, nb::handle env);
    Pair h_uminus(nb::handle e, nb::handle env);
    Pair h_sum(nb::handle e, nb::handle env);
    Pair h_paren(nb::handle e, nb::handle env);
    Pair h_not(nb::handle e, nb::handle env);
    Pair h_and(nb::handle e, nb::handle env);
    Pair h_or(nb::handle e, nb::handle env);
    Pair h_boolean_literal(nb::handle e, nb::handle env);
    Pair h_conditional(nb::handle e, nb::handle env);
    Pair h_tuple_literal(nb::handle e, nb::handle env);
    Pair h_minl(nb::handle e, nb::handle env);
    Pair h_maxl(nb::handle e, nb::handle env);
    Pair h_field_access(nb::handle e, nb::handle env);
    Pair h_funcall(nb::handle e, nb::handle env);

    Pair add_sub(nb::handle l, nb::handle r, nb::handle env, bool sub);
    // A left-deep chain of '+' and '-' from its top node, walked iteratively.
    Pair add_chain(nb::handle e, nb::handle env);
    Pair mul(nb::handle l, nb::handle r, nb::handle env);
    Pair div(nb::handle l, nb::handle r, nb::handle env);
    Pair cmp(nb::handle l, nb::handle r, ast::Op op, nb::handle env);
    // The same for an operator given as text by a caller.
    Pair cmp(nb::handle l, nb::handle r, const std::string& op, nb::handle env);
    Pair connective(nb::handle e, nb::handle env, bool is_and);
    Pair min_max(nb::handle e, nb::handle env, bool is_min);
    bool sum_filter(nb::handle sum_node, nb::handle env2);
    nb::object tuple_item(nb::handle e, nb::handle env, bool as_index);

    int field_depth = 0;  // running field-access evaluations
    bool debug_on = false;
    int depth = 0;

private:
    // One node's dispatch: the pair of the evaluator's own handler, or (py
    // set) the checked result of a handler found by name in Python.
    Pair dispatch(nb::handle expr, nb::handle env, nb::object& py);
    // Whether the node's kind is read by the evaluator's own methods (none given by name).
    bool reads_own_methods(ast::Kind kind);
    Pair by_name(nb::handle t, ast::Kind kind, nb::handle expr, nb::handle env, nb::object& py);
    Pair own_handler(nb::handle t, ast::Kind kind, nb::handle expr, nb::handle env);
    Pair from_py(nb::handle t, nb::handle pair);

    Generator* gen_;
    PyObject* parent_;
    nb::object weak_parent_;
};

// Notes the class's own handlers, once it is made: a handler given by name
// in their place is called instead (see Evaluator::dispatch).
void note_own_handlers(nb::handle cls);

// ---------------------------------------------------------------- generator

// One side of a column's bound as the generator's bounds list holds it: none
// (an open side), an int (exact in a double), a float, or another object.
struct Bound {
    enum Kind : uint8_t { NONE, INT, FLOAT, OBJ } kind = NONE;
    double v = 0.0;
    static Bound integer(long long i) { return {INT, static_cast<double>(i)}; }
    static Bound real(double d) { return {FLOAT, d}; }
};

// The per-column attributes of the generator and the right-hand sides of
// the finished rows, each held natively until Python reads or sets it; from
// then on the attribute in the instance __dict__ is the value, as the lists
// always were.
enum Field { F_NAMES = 0, F_INDICES, F_BOUNDS, F_INTEG, F_COST, F_BEQ, F_BUB, F_COUNT };

// Where one new column goes: the given lists, or (native) the generator's
// own per-column attributes, wherever each is held.
struct ColumnLists {
    nb::handle names;
    nb::handle bounds;       // may be null
    nb::handle integrality;  // may be null
    nb::handle cost;         // may be null
    bool native = false;     // the generator's attributes; the handles are unused
};

// One dimension of a decision variable's block of columns: an integer range
// (position = value - start) or a set (position from an element -> position
// dict, so element types stay apart: 1, "1", "01" and (1,) are different
// elements, while 1 == 1.0 == True as for any dict key).
struct BlockDim {
    bool is_range = true;
    long long start = 0;
    int64_t size = 0;
    // set: every element a tuple of None, bools, exact ints and strs and
    // finite floats, whose reprs read back as the tuple: distinct elements
    // have distinct texts, known without comparing them
    bool texts_apart = false;
    nb::object values;     // set: its distinct elements in order (a list; position -> element)
    // set: dict element -> position, made from `values` when first asked for
    const nb::object& positions() const;
    mutable nb::object positions_;
    nb::object label;      // set: its name, for messages
    // set: the position of each key object of `positions` by its address, made
    // on first use: the elements a loop reads are mostly those very objects,
    // found without hashing their value (the dict holds them, so no address
    // is reused while this lives).
    mutable std::shared_ptr<std::unordered_map<const PyObject*, int64_t>> by_address;
};

// The columns of one declared decision variable: `count` consecutive columns
// from `first`, in product order (the last dimension varies fastest).
struct VarBlock {
    nb::object name;  // exact str
    bool scalar = false;
    int64_t first = 0;
    int64_t count = 0;
    std::vector<BlockDim> dims;
    std::vector<int64_t> stride;
    // Naming by rule (names made when asked for): over one set, by the
    // element (a tuple in brackets); else the name and the index texts
    // joined by "_". Per set dimension the str()/repr() of its elements.
    bool by_rule = false;
    bool by_element = false;
    // Left empty for a dimension whose texts are made when asked (elem_text).
    std::vector<std::vector<std::string>> str_text, repr_text;
    std::vector<uint8_t> is_tuple;  // by_element: element k is a tuple
    // The str() (repr() when `repr`) of element k of set dimension i.
    std::string elem_text(size_t i, size_t k, bool repr) const;
    std::shared_ptr<std::unordered_map<std::string, int64_t>> index;  // name -> column, made on first need
};

// Names of columns: by the rule of their block, or their own.
struct Naming {
    std::vector<VarBlock> blocks;
    std::vector<int32_t> block_of;                  // per column: block, -1 (own name), -2 (block being built)
    std::unordered_map<int64_t, nb::object> own;    // column -> its own name (exact str)
    int64_t count = 0;

    // The name of column `col` (a new str for a column named by rule).
    nb::object name(int64_t col) const;
    std::string name_text(int64_t col) const;
    std::string rule_name(const VarBlock& b, int64_t col) const;
    // The names of columns 0..n-1 as a new list: the names `name` gives, made
    // block by block without working each index out again.
    nb::object names_list(int64_t n) const;
};

// The answer of the registry for (variable, index values).
struct ColumnHit {
    enum Status { Found, NoVariable, WrongArity, OutOfDomain } status = NoVariable;
    int64_t col = -1;
    std::string message;  // OutOfDomain / WrongArity: the text of the error
};

class Generator : public vantel::SciPyCodeGeneratorBase {
public:
    PyObject* self = nullptr;  // the owning Python instance (it owns us)
    // The templates' domains of large fixed loops, shared by the statements of a build.
    std::shared_ptr<tmpl::detail::DomainCache> loop_domains;

    // For the collector (collector.cpp): every Python object the native
    // state holds; the state itself, leaving a new, empty one in its place.
    int traverse(visitproc visit, void* arg) const;
    Generator take_state();

    nb::object attr(const char* name) const;
    nb::object attr_or_none(const char* name) const;
    bool has_attr(const char* name) const;
    nb::object ast() const { return attr("ast"); }
    nb::object data() const { return attr("data_dict"); }
    bool allow_symbolic() const;

    // ---- columns: the one path every new column takes. The column is named
    // `name` when that is free, else `alternate()` when given and free, else
    // the last of them followed by "#2", "#3", ... (the first free); a debug
    // record says when a name was taken. Returns the column index. `block`:
    // -1 for a column known by its name, -2 for an element of a variable
    // whose block is being built. `pair` (a [lower, upper] list), `integ`
    // and `cost` may be null.
    // A caller's column list in step with the columns (ValueError otherwise).
    void check_column_list(nb::handle names);
    Py_ssize_t add_column(const ColumnLists& lists, const std::string& name, nb::handle pair, nb::handle integ,
                          nb::handle cost, int block = -1, const std::function<std::string()>& alternate = {});
    // The same for a column known by its name (a str).
    Py_ssize_t add_column(const ColumnLists& lists, nb::handle name, nb::handle pair, nb::handle integ,
                          nb::handle cost);
    bool is_column(nb::handle name);
    bool is_column(const std::string& name);
    std::string fresh_name(const std::string& base);  // base, base_1, base_2, ...
    std::string ensure_aux_binary(const std::string& base);
    // The name of the lowering's next auxiliary column of a role: a
    // comparison's truth "cmp_flag_<k>", a combination of truths "_baux<k>"
    // (k the number of auxiliary columns so far), a disjunct's flag
    // "or_flag_<k>", an implication's flag "implication_flag_c<k>". A number
    // whose name a column has already is passed over: a user's column keeps
    // its name.
    enum class AuxRole : uint8_t { Truth = 0, Boolean, Disjunct, Implication, Count };
    std::string aux_name(AuxRole role);
    int64_t ensure_aux_binary_column(const std::string& base);  // the same, giving its column
    nb::tuple add_variable(const std::string& base, nb::handle lower, nb::handle upper);

    // ---- the column registry
    int64_t column_count() const { return naming_->count; }
    // The number of columns as the var_names attribute counts them.
    int64_t ncols();
    // The name of column `col` (a str); "<column N>" for an unknown index.
    nb::object column_name(int64_t col) const;
    // The column of an auxiliary or plain column by its name (variables are
    // found by find_block). -1 when none.
    int64_t named_column(nb::handle name) const;
    // The block of a declared decision variable, -1 when `name` is none.
    int find_block(nb::handle name);
    const VarBlock& block(int b) const { return naming_->blocks[static_cast<size_t>(b)]; }
    // The column of `name` at the index values `indices` (a list).
    ColumnHit column_at(nb::handle name, nb::handle indices);
    ColumnHit column_at(int b, nb::handle indices);
    // The column a reference node (name or indexed_name) stands for under
    // env; nullopt when it is no decision variable. Errors of the index
    // evaluation and domain errors propagate.
    std::optional<int64_t> reference_column(nb::handle node, nb::handle env);
    // Starts a variable build: forgets the declared columns; scalar variable
    // names are reserved so that they keep their own name.
    void reset_columns(const std::vector<std::string>& reserved);
    void end_variable_build() { reserved_.clear(); }
    void release_reserved(const std::string& name) { reserved_.erase(name); }
    int register_block(VarBlock&& b);  // after its columns exist
    // A block whose columns are named by rule: `count` columns appended at
    // once to the native attributes with the same bounds and mark. false when
    // the rule could give a name that another column has (the caller names
    // each column then).
    bool can_name_by_rule(const VarBlock& b);
    void add_rule_block(VarBlock&& b, const Bound& lo, const Bound& hi, int integ);
    // The naming of the columns as it stands (shared; never changed in place
    // while another holder has it).
    std::shared_ptr<const Naming> naming() const { return naming_; }

    // ---- per-column attributes
    // Construction: the names, indices, bounds and costs held natively (empty);
    // the integrality marks not yet made.
    void init_fields() {
        native_[F_NAMES] = native_[F_INDICES] = native_[F_BOUNDS] = native_[F_COST] = true;
        native_[F_INTEG] = false;
    }
    bool native(Field f) const { return native_[f]; }
    // The attribute as Python reads it (made from the native data the first time).
    nb::object field_get(Field f);
    void field_set(Field f, nb::handle v);
    void field_del(Field f);
    // Held natively from now on, with these contents.
    void field_reset(Field f);
    std::vector<Bound> lo_, hi_;
    std::unordered_map<int64_t, nb::object> bound_obj_;  // OBJ sides: key 2*col (lower) or 2*col+1 (upper)
    std::vector<int32_t> integ_;
    std::vector<double> cost_;
    // The costs whose exact value their doubles do not print (solve/objective.hpp), of the last objective built.
    std::shared_ptr<const ExactCosts> cost_exact_;
    // The rows b_eq (0) and b_ub (1) are read from while held natively.
    std::shared_ptr<const vantel::RowStore> rhs_[2];
    void hold_rhs(Field f, std::shared_ptr<const vantel::RowStore> store);
    static Bound to_bound(nb::handle v);
    nb::object bound_object(int64_t col, bool upper) const;
    void set_bound(int64_t col, bool upper, nb::handle v);
    // The integrality mark of a column is true (an integer column).
    bool integral(int64_t col);
    // Whether the column's bounds fix its value (one finite number).
    bool fixed(int64_t col);
    // Appends the bounds (open sides, and sides of 1e20 or more, as +-inf)
    // and the integrality marks of columns [from, to) as the solver gets
    // them, from the native attributes or the lists Python holds.
    void column_box(size_t from, size_t to, std::vector<double>& lo, std::vector<double>& hi,
                    std::vector<uint8_t>& integral);

    // ---- declarations
    nb::object find_decl(nb::handle name, const char* kind = nullptr);  // None when absent
    nb::object find_decl(nb::handle name, ast::Kind kind);  // Unknown: of any kind
    nb::list find_decls(nb::handle name, nb::handle kind);
    std::function<nb::object(nb::handle, ast::Kind)> decl_finder();
    bool is_tuple_set_decl(nb::handle decl) const;
    bool is_tuple_indexed(nb::handle decl);

    // ---- sets and ranges
    // Elements of a set (a new list), or None for a name that is no set. A
    // set declared without a value that the data do not give raises.
    // `shared`: the caller only reads the list, which may then be the cached one.
    nb::object set_values(nb::handle set_name, bool shared = false);
    nb::object set_positions(nb::handle set_name);  // dict element -> 0-based position, or None
    std::optional<std::pair<long long, long long>> range_of(nb::handle name);
    nb::object eval_bound(nb::handle expr, nb::handle env);  // env may be null
    long long eval_bound_int(nb::handle expr, nb::handle env);
    // list position of index value idx for dimension p of `name`'s declaration
    std::optional<Py_ssize_t> list_position(nb::handle decl, Py_ssize_t p, nb::handle idx);
    // "" when idx lies in dimension `dim` (a declaration's dimension node),
    // else the detail text ("5 not in [1..3]", "SF not in C"); nullopt when
    // the dimension has no domain to test.
    std::optional<std::string> outside_dimension(nb::handle dim, nb::handle idx);

    // ---- name resolution
    // What a name stands for: the resolver a caller put in place of the
    // chain when there is one, else the chain. `zero` (or a ZeroScope):
    // a missing entry of a declared parameter reads as 0.
    Lookup lookup(nb::handle name, nb::handle indices, nb::handle env, bool zero);
    // The lookup chain itself: environment, columns, data, inline declarations
    // (the class's _resolve_param_value).
    Lookup chain(nb::handle name, nb::handle indices, nb::handle env, bool zero);
    // The callable that replaces the chain for every lookup: an instance
    // attribute `_resolve_param_value`, or a subclass's own method of that
    // name; unset while the chain serves (one dict probe).
    nb::object replaced_resolver();
    // The answer of `resolver` for one lookup, as the chain's (a variable's
    // column found by the name it gives).
    Lookup ask_resolver(nb::handle resolver, nb::handle name, nb::handle indices, nb::handle env, bool zero);
    // The column of the given name, -1 when no column has it.
    int64_t column_index(nb::handle name);
    // loose: the Python face's text matching for columns without a variable
    // block; the evaluator never uses it.
    std::optional<Lookup> resolve_variable(nb::handle name, nb::handle indices, bool loose = false);
    Lookup resolve_parameter(nb::handle name, nb::handle indices, nb::handle env, bool zero);
    Lookup resolve_ast_parameter(nb::handle name, nb::handle indices);
    nb::object eval_index(nb::handle idx, nb::handle env);
    bool is_known_name(nb::handle name);
    // SemanticError for a declared parameter or set that has neither a value
    // in the model nor data (named, with its declaration's line).
    // `lead`: a text the message begins with.
    [[noreturn]] void raise_no_data(nb::handle name, nb::handle decl, const char* what, const char* lead = nullptr);
    // domains
    nb::list domain_for(nb::handle it, nb::handle env, bool shared = false);
    // The ends of an iterator's domain when it is a range of integers (a
    // range written out, or a named range), evaluated as domain_for does;
    // nullopt for a set (nothing evaluated).
    std::optional<std::pair<long long, long long>> range_domain(nb::handle it, nb::handle env);
    // The last value of the iterator `it` (the `at`-th of `iterators`, a range
    // of integers) worth walking: a later iterator over `it`..E, with E naming
    // none of the iterators, is empty for every value past E, and so is every
    // combination under it (a walk over 1..maxint with `j in i..3` inside
    // stops at 3). nullopt when the next iterator has not that form. Asked of
    // ranges of kWalkCutFrom values or more (support/rangebound.hpp).
    std::optional<long long> last_worth_walking(const std::vector<nb::handle>& iterators, size_t at, nb::handle env);
    // Every combination of the iterators, each domain under the bindings of
    // the earlier ones, in itertools.product order. With `fresh` each call
    // gets its own environment dict and the tuple of values; without it the
    // body gets one working dict (valid only during the call) and no values.
    void iterate(nb::handle iterators, nb::handle env,
                 const std::function<void(nb::handle env2, nb::handle values)>& body, bool fresh = true);
    nb::tuple unroll_iterators(nb::handle iterators, nb::handle env);

    // ---- naming
    // `columns`: the column names to accept (a dict name -> index) in place
    // of the generator's own columns.
    std::string multi_indexed_var_name(nb::handle expr, nb::handle env, nb::handle eval_index_expr,
                                       nb::handle columns = nb::handle());
    nb::object resolve_tuple_field(nb::handle tuple_type, nb::handle field, nb::handle value);

    // ---- errors (built, not raised)
    static nb::object not_found_error(nb::handle what, nb::handle name);
    static nb::object unsupported_type_error(nb::handle ctx, nb::handle typ);
    static nb::object unsupported_operator_error(nb::handle ctx, nb::handle op);
    [[noreturn]] static void raise_error(nb::object err);

    // ---- evaluator
    Evaluator& evaluator();
    Pair eval(nb::handle expr, nb::handle env);
    nb::object pair_to_py(const Pair& p) const;

    // Debug logging: decided once per top-level evaluation, else asked each time.
    int eval_depth = 0;
    bool eval_debug = false;
    bool debug_enabled() const;

    // "missing reads as zero": scoped, restored on every exit
    // Errors of a lookup are logged where they are raised, except while a
    // pass that only looks for hints (bound tightening) reads the model: it
    // drops those errors, and the build reports the real ones.
    int quiet_lookups = 0;
    struct QuietLookups {
        Generator& g;
        explicit QuietLookups(Generator& gen) : g(gen) { ++g.quiet_lookups; }
        ~QuietLookups() { --g.quiet_lookups; }
    };

    int zero_mode = 0;
    struct ZeroScope {
        Generator& g;
        explicit ZeroScope(Generator& gen) : g(gen) { ++g.zero_mode; }
        ~ZeroScope() { --g.zero_mode; }
    };

    std::unordered_map<std::string, size_t> aux_hint;  // next free suffix per base name
    int64_t aux_serial[static_cast<size_t>(AuxRole::Count)] = {};  // next number per role

    // ---- program lines: kept natively, the large ones as a recipe rendered
    // when the text is read (build.hpp, lines.cpp).
    struct LineItem {
        enum Kind : uint8_t { TEXT, NAMES, ALIASES, BOUNDS_SIDE, BOUNDS_META, INTEG, COST, ROWS, COLS, DATA, RHS, LITERAL };
        Kind kind = TEXT;
        nb::object value;  // LITERAL: a copy of the data value, written as a Python literal when read
        nb::object text;  // TEXT: the line; else the text before the value (indentation included)
        int64_t count = -1;  // NAMES, ALIASES: the first `count` columns (-1: all); ROWS..RHS: rows
        int64_t nnz = 0;     // COLS, DATA: entries
        std::shared_ptr<const vantel::RowStore> store;
    };
    std::vector<LineItem> lines_;
    bool lines_native_ = true;
    int64_t meta_item_[4] = {-1, -1, -1, -1};

    // Loops, sums and the objective evaluated through templates (false: the
    // general evaluator alone, the reference the templates are tested against).
    bool use_templates = true;
    // Logical instances lowered through a plan (template_logic.cpp), for the tests.
    int64_t planned_instances = 0;

    // The logical lowering of the running build (truth columns, their caches
    // and the rows they need) and the number of scopes that activate it.
    std::shared_ptr<logic::Lowering> lowering;
    int lowering_on = 0;
    // The lowering of the truth-column methods called on their own (see
    // logic::StateScope); dropped with the columns.
    std::shared_ptr<logic::Lowering> entry_lowering;
    // Where the truth columns the lowering makes are recorded (the comparison
    // and the boolean-structure cache of the running build or method); unset
    // when nothing records.
    nb::object truth_cache, subtree_cache;

    // The rows each top-level constraint wrote in the last build, and whether
    // they are the constraint itself (no truth column, no conditional row):
    // the check of a solution reads those rows with one product and the
    // others through the model.
    struct StatementRows {
        int64_t eq_begin = 0, eq_end = 0, ub_begin = 0, ub_end = 0;
        bool plain = true;
        // A logical constraint: checked by its meaning even where its rows are plain (a truth
        // it reuses, made by the objective or an earlier statement, writes no column of its own).
        bool logical = false;
        // Plain rows that read a truth column made before the statement (by the objective or an
        // earlier statement): checked by their meaning, as the point may hold that column at odds
        // with its comparison.
        bool reads_truths = false;
    };
    std::vector<StatementRows> statement_rows;
    bool objective_plain = true;
    // The logical constraints of the last build as the check reads them.
    std::shared_ptr<CheckRecord> check_record;
    // A build for checking another solver's point: the conditional rows'
    // big-M is never resolved (nor refused), the rows are not solved; texts
    // compared by their order and tuples by equality are decided as the
    // program being checked decides them, by Python's comparison.
    bool check_only = false;
    // The lowering wrote a big-M of tol::kLargeBigM or more: HiGHS's presolve,
    // which tightens such rows by its tolerances, is left out of the MIP solve.
    bool large_big_m = false;
    // The build notes its program lines (false for a record alone: the lines
    // are worked out as ever, so their errors stay, but none is kept).
    bool writes_program = true;
    // The columns of the declared variables (they come first), once built.
    int64_t declared_columns = -1;
    // The first declared domain that holds no value (an integer variable's
    // bounds with no whole number between them, a lower bound above the
    // upper): the message of the model's infeasibility; empty when none.
    std::string empty_domain;
    // The first constraint that no point holds, numbers alone once its sums
    // are taken (sum(i in I: c[i] > 5) x[i] >= 1 with no c[i] above 5): the
    // message of the model's infeasibility; empty when none.
    std::string unheld_row;
    // Keys of keyed data left out and read as 0 (in a constraint), by
    // parameter, in the order met: name -> {key: None}. Told to the user as
    // one warning per parameter (missing_data()).
    nb::object zero_reads;
    void note_zero_read(nb::handle name, nb::handle key);
    // The error of a read of keyed data whose key lies in the declared
    // domain but that the data leave out, outside a constraint.
    [[noreturn]] void raise_left_out(nb::handle name, nb::handle key);
    // [(name, [keys], declaration line or 0)] of the reads above.
    nb::list missing_data();

    // While the declared columns are being built no other column may appear:
    // their positions are taken from lists the generator does not hold yet.
    int columns_frozen = 0;
    struct FreezeColumns {
        Generator& g;
        explicit FreezeColumns(Generator& gen) : g(gen) { ++g.columns_frozen; }
        ~FreezeColumns() { --g.columns_frozen; }
    };

private:
    void sync_decls();
    bool name_taken(const std::string& name);
    // The value of a parameter that the data do not hold: the data's entry
    // misses at one index (reported by the caller) or there is no entry.
    Lookup parameter_miss(nb::handle name, nb::handle indices, bool keyed_miss, bool zero);

    // the column registry
    std::shared_ptr<Naming> naming_ = std::make_shared<Naming>();
    Naming& naming_w();  // the naming, copied first when a record shares it
    std::unordered_map<std::string, int> block_by_name_;
    nb::object last_block_name_;  // the last name asked for, and its answer
    int last_block_ = -1;
    std::unordered_map<std::string, int64_t> column_by_name_;  // columns known by their own name
    std::unordered_map<std::string, int64_t> named_elements_;  // elements named one by one
    std::unordered_map<std::string, bool> reserved_;
    bool native_[F_COUNT] = {false, true, false, false, true, false, false};
    int64_t lookup_rule_name(const std::string& name);

    nb::object decl_list_;
    Py_ssize_t decl_size_ = -1;
    std::unordered_map<std::string, std::vector<nb::object>> decls_by_name_;
    // The last name asked for (the same str object recurs term after term).
    nb::object last_decl_name_;
    const std::vector<nb::object>* last_decls_ = nullptr;
    // name -> name + "__map", per name object
    std::unordered_map<PyObject*, std::pair<nb::object, nb::object>> map_keys_;

public:
    nb::handle map_key(nb::handle name);

private:

    struct SetCache {
        nb::object source;
        Py_ssize_t size = -1;
        nb::object positions;
        // a set of tuples' elements as set_values gives them, while their source stands
        nb::object tuples, tuples_source;
        Py_ssize_t tuples_size = -1;
    };
    nb::object set_source(nb::handle set_name, Py_ssize_t& size);
    std::unordered_map<std::string, SetCache> set_cache_;
};

// The face of the lowering that writes no program: a model lowered to its
// problem record alone (ProblemRecordBuilder), for a back end that writes its
// own program and checks its point against the record. The lowering is the
// generator's; this face only has a type of its own, so that building a
// record constructs no SciPy generator.
class RecordLowering final : public Generator {};

// The collector's hooks of either face: the instance dict and the native
// state (`g`, null while the instance is not constructed).
int face_traverse(PyObject* self, const Generator* g, visitproc visit, void* arg);
int face_clear(PyObject* self, Generator* g);

// The lowering an object of either face holds (a constructed
// SciPyCSCCodeGenerator or ProblemRecordBuilder); nullptr for anything else.
Generator* generator_of(nb::handle obj);

// Whether a forall's or a sum's filter (`which`: "Forall" or "Sum") keeps
// the instance under env, p being its evaluation there. A filter that data
// and loop variables do not decide is refused, by what it compares where
// that is the reason.
bool filter_keeps(Generator& g, const char* which, nb::handle filter, nb::handle env, const Pair& p);
// The same, the filter evaluated here: a comparison it cannot decide is refused naming its instance.
bool filter_keeps(Generator& g, const char* which, nb::handle filter, nb::handle env);
// Refuses such a filter when what it compares is the reason; returns otherwise.
void refuse_undecided_filter(Generator& g, const char* which, nb::handle filter, nb::handle env);

// A Python int as a C integer (a column index, a count): TypeError for
// anything else and OverflowError past 64 bits, never a failed cast.
int64_t column_int(nb::handle v);

// str() of an object for a log line; an object that cannot be printed (too
// deep, or raising) gives a placeholder instead of failing the evaluation.
std::string log_text(nb::handle obj);
// repr() of a value of the model or the data for an error message, the same
// way (a value nested too deeply to print gives a placeholder).
std::string safe_repr(nb::handle obj);

// The dict that the lookups make of a list of keys and values (flat, or as
// pairs), or None when the list is not of that form.
nb::object keyed_list_as_dict(nb::handle list);
// The identifiers of every name node below `node`.
void names_below(nb::handle node, std::set<std::string>& out);

// The names of the first n columns of `naming`, made when read: a sequence
// object with tolist() for the problem record.
nb::object column_names_object(std::shared_ptr<const Naming> naming, int64_t n);
void bind_column_names(nb::module_& m);

// Interned strings used across the module.
nb::handle kstr(const char* s);

extern vantel::PyLogger& module_logger;

// Registration of the Python classes (module.cpp calls them in order).
void bind_evaluator(nb::module_& m);
void bind_generator(nb::module_& m);

}  // namespace vantel::tarnwick
