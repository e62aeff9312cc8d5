// Model files: a recursive-descent parser that builds the syntax tree as
// plain dicts and lists and annotates it on the way.
//
// OPL wants every name declared before use, so the annotation needs no
// second pass: dimensions and iterator ranges are classified by the kind
// of the declaration they name, `sem_type` is set from the declarations
// and the loop variables in scope, uses of `dexpr` names are expanded in
// place, and inline parameter values are evaluated as they are declared.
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
#include "frontend/values.hpp"
#include "support/logging.hpp"
#include "support/pytext.hpp"

namespace vantel::frontend {

namespace {

constexpr int kMaxDepth = 200;
// Work allowed for evaluating the inline values of one model (loop steps
// and generated elements): a runaway sum is an error, not a hang.
constexpr long long kEvalBudget = 5'000'000;

// What the parser knows of an expression's value without evaluating it.
enum class SType { Unknown, Num, Bool, Str, Tuple, Set };

struct Ex {
    nb::object node;
    SType type = SType::Unknown;
    bool is_float = false;   // known to be a float (range bounds must be integers)
    std::string tuple;       // tuple type name when type == Tuple
    bool chain = false;      // `a <= b <= c`, built as `and` of two comparisons
};

struct Symbol {
    std::string kind;        // declaration kind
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
};

struct LoopVar {
    std::string name;
    SType type;
    std::string tuple;
    bool is_float;
};

// Interned Python text of a short string, made once per distinct text.
nb::handle interned(const char* text) {
    static std::unordered_map<std::string, PyObject*> cache;
    std::string key(text);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    cache.emplace(std::move(key), s);  // kept for the life of the process
    return s;
}

// d[key] = value with an interned key (and an interned value for literals).
void put(nb::handle d, const char* key, const char* value) {
    if (PyDict_SetItem(d.ptr(), interned(key).ptr(), interned(value).ptr()) < 0) throw nb::python_error();
}
void put(nb::handle d, const char* key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), interned(key).ptr(), value.ptr()) < 0) throw nb::python_error();
}
template <class Impl>
void put(nb::handle d, const char* key, const nb::detail::accessor<Impl>& value) {
    nb::object v = value;
    put(d, key, nb::handle(v));
}
void put(nb::handle d, const char* key, long value) { put(d, key, nb::handle(nb::int_(value))); }

nb::dict node(const char* kind) {
    nb::dict d;
    if (PyDict_SetItem(d.ptr(), interned("type").ptr(), interned(kind).ptr()) < 0) throw nb::python_error();
    return d;
}

bool is_kind(nb::handle n, const char* kind) {
    if (!PyDict_CheckExact(n.ptr())) return false;
    PyObject* t = PyDict_GetItemString(n.ptr(), "type");
    return t && PyUnicode_Check(t) && PyUnicode_CompareWithASCIIString(t, kind) == 0;
}

SType type_of_elem(const std::string& elem, bool tuple_known) {
    if (elem == "int" || elem == "float") return SType::Num;
    if (elem == "boolean") return SType::Bool;
    if (elem == "string") return SType::Str;
    if (tuple_known) return SType::Tuple;
    return SType::Unknown;
}

const char* type_word(SType t) {
    switch (t) {
        case SType::Num: return "a number";
        case SType::Bool: return "a boolean";
        case SType::Str: return "a string";
        case SType::Tuple: return "a tuple";
        case SType::Set: return "a set";
        default: return "a value";
    }
}

bool numeric_like(SType t) { return t == SType::Num || t == SType::Bool; }

nb::object to_number(nb::handle v, const std::string& owner, long line);
bool truth(nb::handle v);

// An int that fits a C long long, else nothing.
bool small_int(nb::handle v, long long& out) {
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
long long span_size(long long lo, long long hi) {
    if (hi < lo) return 0;
    unsigned long long n = static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo);
    return n >= (1ULL << 62) ? (1LL << 62) : static_cast<long long>(n) + 1;
}

class ModelParser {
public:
    ModelParser(std::string_view text, nb::handle data) : lex_(text, false) {
        if (!data.is_none()) data_ = nb::borrow(data);
    }

    nb::dict parse();

private:
    // ----- helpers -------------------------------------------------------
    struct Depth {
        ModelParser& p;
        Depth(ModelParser& parser, long line) : p(parser) {
            if (++p.depth_ > kMaxDepth || stack_low()) {
                --p.depth_;
                throw TextError{"Unsupported nesting depth: expressions and blocks may nest at most " +
                                    int_text(kMaxDepth) + " levels",
                                line};
            }
        }
        ~Depth() { --p.depth_; }
    };

    [[noreturn]] void fail(const std::string& msg, long line) { throw TextError{msg, line}; }
    Token expect(std::string_view p) {
        Token t = lex_.next();
        if (!t.punct(p)) lex_.fail_at(t);
        return t;
    }
    Token expect_ident() {
        Token t = lex_.next();
        if (t.kind != Tok::Ident) lex_.fail_at(t);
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
        symbols_.emplace(name, std::move(sym));
    }
    void add_decl(nb::dict decl) { decls_.append(decl); }

    // ----- items ---------------------------------------------------------
    void parse_item();
    void parse_tuple_decl();
    void parse_range_decl();
    void parse_dvar();
    void parse_dexpr();
    void parse_data_decl();
    void parse_objective(bool maximize);
    void parse_constraint_block();
    void parse_script(const Token& kw);
    void parse_assert();

    // ----- declarations --------------------------------------------------
    struct Dims {
        nb::list dimensions;
        std::vector<std::string> iterator_names;  // "" where a position has none
        std::string first_set;                    // name of a first named-set dimension
        std::vector<nb::object> ranges;           // range node per position (for iterators)
    };
    Dims parse_dims(bool allow_iterators);
    nb::object parse_array_init(const std::string& owner, const std::string& elem, int dims_left);
    nb::object parse_set_init(const std::string& owner, const std::string& elem, bool tuple_elems);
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
    Ex parse_or();
    Ex parse_and();
    Ex parse_cmp();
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
    nb::object substitute(nb::handle v, const Subst& subst, const std::set<std::string>& avoid, long line);

    // ----- evaluation of ground values -----------------------------------
    nb::object eval(nb::handle n, const std::string& owner, long line);
    // eval, with arithmetic failures of Python (overflow, math domain) as errors of the model.
    nb::object eval_top(nb::handle n, const std::string& owner, long line) {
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
    nb::object eval_aggregate(nb::handle n, const std::string& kind, const std::string& owner, long line);
    bool is_ground(nb::handle n);
    bool mentions_dvar(nb::handle n);
    void check_shape(nb::handle value, nb::handle dims, size_t k, const std::string& owner, long line);

    Lexer lex_;
    nb::object data_;
    bool has_data_ = false;
    std::unordered_map<std::string, Symbol> symbols_;
    std::vector<LoopVar> scope_;
    std::vector<std::string> forall_vars_;  // loop variables of the enclosing foralls
    std::string inherited_label_;           // label written before an enclosing forall
    nb::list decls_;
    nb::object objective_;
    nb::list constraints_;
    bool seen_constraints_ = false;
    long pending_script_line_ = 0;
    int depth_ = 0;
    bool in_value_ = false;  // parsing an inline value: evaluation-only functions allowed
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

// ======================================================================
// Items
// ======================================================================

nb::dict ModelParser::parse() {
    has_data_ = data_.is_valid();
    while (lex_.peek().kind != Tok::End) parse_item();
    if (pending_script_line_) {
        PyLogger log = PyLogger::get("vantel.frontend");
        const long line = pending_script_line_;
        log.warning([line] {
            return "Skipping the script block at line " + int_text(line) +
                   ": execute/main blocks after the model are not run";
        });
    }
    nb::dict tree;
    put(tree, "declarations", decls_);
    if (objective_.is_valid()) {
        put(tree, "objective", objective_);
    } else {
        nb::dict obj;
        put(obj, "type", "minimize");
        nb::dict zero = node("number");
        put(zero, "value", nb::int_(0));
        put(obj, "expression", zero);
        put(tree, "objective", obj);
    }
    put(tree, "constraints", constraints_);
    return tree;
}

void ModelParser::parse_item() {
    const Token t = lex_.peek();
    if (t.punct(";")) {
        lex_.next();
        return;
    }
    if (t.kind == Tok::Ident && (t.text == "execute" || t.text == "main")) {
        parse_script(lex_.next());
        return;
    }
    if (pending_script_line_) {
        fail("Unsupported script block: execute/main blocks are not supported before or between "
             "model parts (they could change the data or the model)",
             pending_script_line_);
    }
    if (t.kind != Tok::Ident && !t.punct("{")) lex_.fail_at(t);
    if (t.punct("{")) {
        parse_data_decl();
        return;
    }
    const std::string_view w = t.text;
    if (w == "tuple") return parse_tuple_decl();
    if (w == "range") return parse_range_decl();
    if (w == "dvar") return parse_dvar();
    if (w == "dexpr") return parse_dexpr();
    if (w == "minimize" || w == "maximize") {
        lex_.next();
        return parse_objective(w == "maximize");
    }
    if (w == "subject" || w == "constraints") return parse_constraint_block();
    if (w == "assert") return parse_assert();
    if (w == "using") fail("Unsupported directive 'using': only linear and mixed-integer models are supported", t.line);
    if (w == "int" || w == "float" || w == "string" || w == "boolean" || tuple_type(std::string(w))) {
        parse_data_decl();
        return;
    }
    lex_.fail_at(t);
}

void ModelParser::parse_script(const Token& kw) {
    if (lex_.peek().kind == Tok::Ident) lex_.next();  // execute NAME { ... }
    if (!lex_.peek().punct("{")) lex_.fail_at(lex_.peek());
    if (!objective_.is_valid() && !seen_constraints_) {
        fail("Unsupported " + std::string(kw.text) +
                 " block before the objective: scripts that could change the data or the model are "
                 "not supported",
             kw.line);
    }
    lex_.skip_braced_block();
    if (!pending_script_line_) pending_script_line_ = kw.line;
}

// assert cond;  checked now when its values are known (inline, or from the
// data given); without the data it needs, it is left to the data's owner.
void ModelParser::parse_assert() {
    const long line = lex_.next().line;
    Ex e = parse_expr();
    expect(";");
    check_bool(e, line, "the assertion");
    if (!is_ground(e.node))
        fail("Unsupported assert over decision variables or loop variables: write it as a constraint", line);
    nb::object v;
    try {
        v = eval_top(e.node, "assert", line);
    } catch (const TextError& err) {
        if (!has_data_ && err.message.rfind("Parameter '", 0) == 0) return;  // needs the data
        throw;
    }
    if (!truth(v)) fail("Assertion failed: the data or parameters do not satisfy the assert", line);
}

void ModelParser::parse_tuple_decl() {
    const long line = lex_.next().line;  // tuple
    Token name = expect_ident();
    expect("{");
    nb::list fields;
    std::vector<std::string> seen;
    while (!accept("}")) {
        if (peek_word("key")) lex_.next();
        Token ft = expect_ident();
        std::string ftype(ft.text);
        if (!(ftype == "int" || ftype == "float" || ftype == "string" || ftype == "boolean" || tuple_type(ftype)))
            lex_.fail_at(ft);
        Token fname = expect_ident();
        expect(";");
        for (auto& s : seen)
            if (s == fname.text) fail("Duplicate field '" + s + "' in tuple type '" + std::string(name.text) + "'", fname.line);
        seen.emplace_back(fname.text);
        nb::dict f;
        put(f, "name", make_str(fname.text));
        put(f, "type", make_str(ftype));
        fields.append(f);
    }
    accept(";");
    nb::dict d = node("tuple_type");
    put(d, "name", make_str(name.text));
    put(d, "fields", fields);
    put(d, "lineno", line);
    Symbol s;
    s.kind = "tuple_type";
    s.is_tuple_type = true;
    s.decl = d;
    declare(std::string(name.text), std::move(s), name.line);
    add_decl(d);
}

// Decision variables named in a node (dexpr uses are already expanded).
bool ModelParser::mentions_dvar(nb::handle n) {
    PyObject* o = n.ptr();
    if (stack_low()) return false;
    if (PyList_CheckExact(o)) {
        for (nb::handle item : nb::borrow<nb::list>(n))
            if (mentions_dvar(item)) return true;
        return false;
    }
    if (!PyDict_CheckExact(o)) return false;
    PyObject* name = nullptr;
    if (is_kind(n, "name")) name = PyDict_GetItemString(o, "value");
    else if (is_kind(n, "indexed_name")) name = PyDict_GetItemString(o, "name");
    if (name && PyUnicode_Check(name)) {
        std::string nm = nb::cast<std::string>(nb::handle(name));
        Symbol* s = find_loop(nm) ? nullptr : find_symbol(nm);
        if (s && s->is_dvar) return true;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value))
        if (mentions_dvar(value)) return true;
    return false;
}

void ModelParser::check_range_bound(const Ex& e, long line) {
    if (mentions_dvar(e.node)) fail("Range bounds must be integer-valued data: a bound cannot depend on decision variables", line);
    if (e.is_float) fail("Range bounds must be integer-valued", line);
    if (e.type != SType::Num && e.type != SType::Unknown && e.type != SType::Bool)
        fail("Range bounds must be integer-valued: found " + std::string(type_word(e.type)), line);
    if (is_kind(e.node, "number")) {
        nb::object v = e.node["value"];
        if (PyLong_Check(v.ptr()) && PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
            fail("Range bounds must be non-negative literals", line);
    }
}

void ModelParser::parse_range_decl() {
    const long line = lex_.next().line;  // range
    Token name = expect_ident();
    expect("=");
    nb::dict d;
    Symbol s;
    s.is_range = true;
    s.elem = "int";
    if (accept("...")) {
        d = node("range_declaration_external");
        s.kind = "range_declaration_external";
    } else {
        const long bl = lex_.line();
        Ex a = parse_add();
        check_range_bound(a, bl);
        expect("..");
        Ex b = parse_add();
        check_range_bound(b, bl);
        d = node("range_declaration_inline");
        put(d, "start", a.node);
        put(d, "end", b.node);
        s.kind = "range_declaration_inline";
    }
    expect(";");
    put(d, "name", make_str(name.text));
    put(d, "lineno", line);
    s.decl = d;
    declare(std::string(name.text), std::move(s), name.line);
    add_decl(d);
}

// Dimensions of a declaration: [1..n], [R], [S], and in dvar/dexpr
// declarations also [i in R].
ModelParser::Dims ModelParser::parse_dims(bool allow_iterators) {
    Dims out;
    while (lex_.peek().punct("[")) {
        lex_.next();
        while (true) {
            const Token t = lex_.peek();
            std::string iter;
            if (allow_iterators && t.kind == Tok::Ident && lex_.peek(1).is("in")) {
                iter = std::string(t.text);
                lex_.next();
                lex_.next();
            }
            const Token first = lex_.peek();
            nb::object dim;
            nb::object rng;
            const Token after = lex_.peek(1);
            if (first.kind == Tok::Ident && (after.punct("]") || after.punct(","))) {
                std::string nm(first.text);
                lex_.next();
                Symbol* s = find_symbol(nm);
                if (!s) fail("Undeclared symbol '" + nm + "' used as a dimension", first.line);
                if (s->is_range) {
                    nb::dict d = node("named_range_dimension");
                    put(d, "name", make_str(nm));
                    if (s->kind == "range_declaration_inline") {
                        put(d, "start", deep_copy(s->decl["start"]));
                        put(d, "end", deep_copy(s->decl["end"]));
                    }
                    dim = d;
                    nb::dict r = node("named_range");
                    put(r, "name", make_str(nm));
                    rng = r;
                } else if (s->is_set && !s->is_set_array) {
                    nb::dict d = node("named_set_dimension");
                    put(d, "name", make_str(nm));
                    dim = d;
                    nb::dict r = node("named_set");
                    put(r, "name", make_str(nm));
                    rng = r;
                    if (out.dimensions.size() == 0) out.first_set = nm;
                } else {
                    fail("Unsupported dimension '" + nm + "': a dimension must be a range or a set", first.line);
                }
                if (!iter.empty()) {
                    SType st = s->is_range ? SType::Num : type_of_elem(s->elem, tuple_type(s->elem) != nullptr);
                    scope_.push_back({iter, st, tuple_type(s->elem) ? s->elem : "", s->elem == "float"});
                }
            } else {
                const long bl = first.line;
                Ex a = parse_add();
                check_range_bound(a, bl);
                expect("..");
                Ex b = parse_add();
                check_range_bound(b, bl);
                nb::dict d = node("range_index");
                put(d, "start", a.node);
                put(d, "end", b.node);
                dim = d;
                nb::dict r = node("range_specifier");
                put(r, "start", deep_copy(a.node));
                put(r, "end", deep_copy(b.node));
                rng = r;
                if (!iter.empty()) scope_.push_back({iter, SType::Num, "", false});
            }
            out.dimensions.append(dim);
            out.iterator_names.push_back(iter);
            out.ranges.push_back(rng);
            if (accept(",")) continue;
            expect("]");
            break;
        }
    }
    return out;
}

void ModelParser::parse_dvar() {
    const long line = lex_.next().line;  // dvar
    Token vt = expect_ident();
    std::string var_type(vt.text);
    if (var_type == "bool") var_type = "boolean";
    if (var_type == "int" || var_type == "float") {
        if (accept("+")) var_type += "+";
    } else if (var_type != "boolean") {
        if (var_type == "interval" || var_type == "sequence")
            fail("Unsupported decision variable type '" + var_type + "'", vt.line);
        lex_.fail_at(vt);
    }
    Token name = expect_ident();
    const size_t scope_mark = scope_.size();
    Dims dims = parse_dims(true);
    nb::object lo, hi;
    if (peek_word("in")) {
        const long bl = lex_.next().line;
        lo = parse_add().node;
        expect("..");
        hi = parse_add().node;
        if (mentions_dvar(lo) || mentions_dvar(hi))
            fail("Unsupported bound of '" + std::string(name.text) + "': declared bounds cannot depend on decision "
                 "variables; write a constraint instead",
                 bl);
    }
    expect(";");
    scope_.resize(scope_mark);
    nb::dict d = node(dims.dimensions.size() ? "dvar_indexed" : "dvar");
    put(d, "name", make_str(name.text));
    put(d, "var_type", make_str(var_type));
    if (dims.dimensions.size()) {
        put(d, "dimensions", dims.dimensions);
        // Loop variables are bound by position: positions before the last
        // named one get placeholder names that no model can use.
        int last = -1;
        for (size_t i = 0; i < dims.iterator_names.size(); ++i)
            if (!dims.iterator_names[i].empty()) last = static_cast<int>(i);
        if (last >= 0) {
            nb::list iters;
            for (int i = 0; i <= last; ++i) {
                nb::dict it;
                std::string nm = dims.iterator_names[i];
                if (nm.empty()) {
                    // A placeholder that no name of the model can be shadowed by.
                    nm = "__dim" + int_text(i + 1);
                    auto taken = [&](const std::string& c) {
                        if (symbols_.count(c) || c == std::string(name.text)) return true;
                        for (auto& other : dims.iterator_names)
                            if (other == c) return true;
                        return false;
                    };
                    while (taken(nm)) nm += "_";
                }
                put(it, "iterator", make_str(nm));
                put(it, "range", dims.ranges[i]);
                iters.append(it);
            }
            put(d, "iterators", iters);
        }
    }
    if (lo.is_valid()) {
        put(d, "lower_bound", lo);
        put(d, "upper_bound", hi);
    }
    put(d, "lineno", line);
    Symbol s;
    s.kind = nb::cast<std::string>(d["type"]);
    s.is_dvar = true;
    s.var_type = var_type;
    s.elem = var_type == "boolean" ? "boolean" : (var_type.rfind("float", 0) == 0 ? "float" : "int");
    s.ndims = static_cast<int>(dims.dimensions.size());
    s.decl = d;
    declare(std::string(name.text), std::move(s), name.line);
    add_decl(d);
}

void ModelParser::parse_dexpr() {
    const long line = lex_.next().line;  // dexpr
    Token vt = expect_ident();
    std::string t(vt.text);
    if (t != "int" && t != "float" && t != "boolean") lex_.fail_at(vt);
    accept("+");
    Token name = expect_ident();
    const size_t scope_mark = scope_.size();
    Dims dims = parse_dims(true);
    expect("=");
    Ex body = parse_expr();
    expect(";");
    scope_.resize(scope_mark);
    Symbol s;
    s.is_dexpr = true;
    s.ndims = static_cast<int>(dims.dimensions.size());
    for (size_t i = 0; i < dims.iterator_names.size(); ++i) {
        if (dims.iterator_names[i].empty())
            fail("Unsupported dexpr '" + std::string(name.text) +
                     "': every dimension of an indexed dexpr needs an index variable (i in R)",
                 name.line);
        s.params.push_back(dims.iterator_names[i]);
    }
    nb::dict d = node(s.ndims ? "dexpr_indexed" : "dexpr");
    put(d, "name", make_str(name.text));
    put(d, "expression", body.node);
    if (s.ndims) {
        put(d, "dimensions", dims.dimensions);
        nb::list iters;
        for (size_t i = 0; i < s.params.size(); ++i) {
            nb::dict it;
            put(it, "iterator", make_str(s.params[i]));
            put(it, "range", dims.ranges[i]);
            iters.append(it);
        }
        put(d, "iterators", iters);
    }
    put(d, "lineno", line);
    s.kind = nb::cast<std::string>(d["type"]);
    s.body = body.node;
    s.body_type = body.type;
    s.body_tuple = body.tuple;
    s.elem = t;
    s.decl = d;
    declare(std::string(name.text), std::move(s), name.line);
    add_decl(d);
}

// int n = 3;  float c[I] = [...];  {string} S = ...;  T arr[I] = ...;  ...
void ModelParser::parse_data_decl() {
    const long line = lex_.line();
    bool is_set = false;
    std::string elem;
    if (accept("{")) {
        is_set = true;
        Token et = expect_ident();
        elem = std::string(et.text);
        if (!(elem == "int" || elem == "float" || elem == "string" || elem == "boolean" || tuple_type(elem)))
            fail("Undeclared symbol '" + elem + "' used as a set element type", et.line);
        expect("}");
    } else {
        Token et = expect_ident();
        elem = std::string(et.text);
    }
    const bool tuple_elem = tuple_type(elem) != nullptr;
    Token name = expect_ident();
    const std::string nm(name.text);
    Dims dims = parse_dims(false);
    const bool indexed = dims.dimensions.size() > 0;
    nb::dict d;
    Symbol s;
    s.elem = elem;
    s.ndims = static_cast<int>(dims.dimensions.size());
    bool external_marker = false;
    bool has_init = false;
    if (accept("=")) {
        has_init = true;
        if (accept("...")) external_marker = true;
    }

    if (is_set) {
        s.is_set = true;
        if (indexed) {
            // An array of sets: its values come from the data.
            if (has_init && !external_marker)
                fail("Unsupported inline value for the array of sets '" + nm + "': give it in the data", name.line);
            d = node("set_of_tuples_array_external");
            if (tuple_elem) put(d, "tuple_type", make_str(elem));
            put(d, "element_type", make_str(elem));
            put(d, "dimensions", dims.dimensions);
            s.is_set_array = true;
        } else if (!has_init || external_marker) {
            d = node(tuple_elem ? "set_of_tuples_external" : "typed_set_external");
            if (tuple_elem) put(d, "tuple_type", make_str(elem));
            else put(d, "element_type", make_str(elem));
        } else {
            nb::object value = parse_set_init(nm, elem, tuple_elem);
            if (tuple_elem) {
                d = node("set_of_tuples");
                put(d, "tuple_type", make_str(elem));
                nb::list elements;
                for (nb::handle tup : value) {
                    nb::dict tl = node("tuple_literal");
                    put(tl, "elements", owned(PySequence_List(tup.ptr())));
                    elements.append(tl);
                }
                put(d, "elements", elements);
            } else {
                d = node("typed_set");
                put(d, "element_type", make_str(elem));
                put(d, "value", value);
            }
            s.value = value;
        }
    } else if (tuple_elem) {
        if (!indexed)
            fail("Unsupported tuple parameter '" + nm + "': declare a set of tuples or a tuple array", name.line);
        if (has_init && !external_marker)
            fail("Unsupported inline value for the tuple array '" + nm + "': give it in the data", name.line);
        d = node("tuple_array_external");
        put(d, "tuple_type", make_str(elem));
        nb::handle first = dims.dimensions[0];
        put(d, "index_set", nb::none());
        if (PyDict_GetItemString(first.ptr(), "name")) put(d, "index_set", first["name"]);
        put(d, "dimensions", dims.dimensions);
        s.is_param = true;
    } else {
        if (!(elem == "int" || elem == "float" || elem == "string" || elem == "boolean"))
            fail("Undeclared symbol '" + elem + "' used as a type", line);
        s.is_param = true;
        if (!has_init) {
            d = node(indexed ? "parameter_external_indexed" : "parameter_external");
        } else if (external_marker) {
            d = node(indexed ? "parameter_external_explicit_indexed" : "parameter_external_explicit");
        } else if (indexed) {
            d = node("parameter_inline_indexed");
            const long vl = lex_.line();
            s.value = parse_array_init(nm, elem, s.ndims);
            check_shape(s.value, dims.dimensions, 0, nm, vl);
            put(d, "value", s.value);
        } else {
            d = node("parameter_inline");
            const long vl = lex_.line();
            in_value_ = true;
            Ex e = parse_expr();
            in_value_ = false;
            s.value = eval_value(e, nm, elem, vl);
            put(d, "value", s.value);
        }
        if (indexed) put(d, "dimensions", dims.dimensions);
        put(d, "param_type", make_str(elem));
    }
    expect(";");
    s.kind = nb::cast<std::string>(d["type"]);
    put(d, "name", make_str(nm));
    put(d, "lineno", line);
    s.decl = d;
    declare(nm, std::move(s), name.line);
    add_decl(d);
}

nb::object ModelParser::eval_value(const Ex& e, const std::string& owner, const std::string& elem, long line) {
    nb::object v = eval_top(e.node, owner, line);
    PyObject* p = v.ptr();
    if (elem == "int") {
        if (PyBool_Check(p)) return nb::int_(p == Py_True ? 1 : 0);
        if (PyLong_Check(p)) return v;
        if (PyFloat_Check(p)) {
            double x = PyFloat_AS_DOUBLE(p);
            if (std::isfinite(x) && std::floor(x) == x) return owned(PyNumber_Long(p));
            fail("Type mismatch in arithmetic: '" + owner + "' is declared int but its value " + vantel::py_repr(v) +
                     " is not integral",
                 line);
        }
    } else if (elem == "float") {
        if (PyLong_Check(p) || PyFloat_Check(p)) {
            PyObject* f = PyNumber_Float(p);
            if (!f) throw nb::python_error();
            return nb::steal(f);
        }
    } else if (elem == "string") {
        if (PyUnicode_Check(p)) return v;
    } else if (elem == "boolean") {
        if (PyBool_Check(p)) return v;
        if (PyLong_Check(p)) return nb::bool_(PyObject_IsTrue(p) == 1);
    }
    if (elem != "int" && elem != "float" && elem != "string" && elem != "boolean") return v;  // tuple fields
    fail("Type mismatch in arithmetic: '" + owner + "' is declared " + elem + " but its value is " +
             vantel::py_repr(v),
         line);
}

// The length of each level of an inline array against its dimension, when
// that dimension's size is known without data.
void ModelParser::check_shape(nb::handle value, nb::handle dims, size_t k, const std::string& owner, long line) {
    nb::list dl = nb::borrow<nb::list>(dims);
    if (k >= dl.size() || !PyList_Check(value.ptr())) return;
    nb::handle dim = dl[k];
    long long expected = -1;
    if (PyDict_GetItemString(dim.ptr(), "start") && PyDict_GetItemString(dim.ptr(), "end") &&
        is_ground(dim["start"]) && is_ground(dim["end"])) {
        try {
            nb::object a = eval_top(dim["start"], owner, line), b = eval_top(dim["end"], owner, line);
            long long lo = 0, hi = 0;
            if (small_int(a, lo) && small_int(b, hi)) expected = span_size(lo, hi);
        } catch (const TextError&) {
            return;  // bounds that need data: the generators check the shape
        }
    } else if (is_kind(dim, "named_set_dimension")) {
        Symbol* s = find_symbol(nb::cast<std::string>(dim["name"]));
        if (s && s->value.is_valid() && PyList_Check(s->value.ptr())) expected = PyList_GET_SIZE(s->value.ptr());
    }
    const long long got = PyList_GET_SIZE(value.ptr());
    if (expected >= 0 && got != expected)
        fail("Wrong number of values for '" + owner + "': " + int_text(got) + " given where dimension " +
                 int_text(static_cast<long long>(k) + 1) + " has " + int_text(expected),
             line);
    for (nb::handle item : nb::borrow<nb::list>(value)) check_shape(item, dims, k + 1, owner, line);
}

// [1, 2, [3]]: nested lists of ground values, one level per dimension.
nb::object ModelParser::parse_array_init(const std::string& owner, const std::string& elem, int dims_left) {
    Depth guard(*this, lex_.line());
    if (dims_left > 0 && lex_.peek().punct("[")) {
        lex_.next();
        nb::list out;
        while (!lex_.peek().punct("]")) {
            out.append(parse_array_init(owner, elem, dims_left - 1));
            if (!accept(",")) break;
        }
        expect("]");
        return out;
    }
    if (dims_left > 0 && lex_.peek().punct("#["))
        fail("Unsupported keyed array value for '" + owner + "' in the model: give it in the data", lex_.line());
    const long line = lex_.line();
    if (dims_left > 0) lex_.fail_at(lex_.peek());
    in_value_ = true;
    Ex e = parse_add();
    in_value_ = false;
    return eval_value(e, owner, elem, line);
}

// {1, 2, 3}, {<1, "a">, ...}, asSet(1..n): a list of ground values.
nb::object ModelParser::parse_set_init(const std::string& owner, const std::string& elem, bool tuple_elems) {
    nb::list out;
    if (peek_word("asSet") && lex_.peek(1).punct("(")) {
        const long line = lex_.line();
        lex_.next();
        lex_.next();
        in_value_ = true;
        Ex a = parse_add();
        expect("..");
        Ex b = parse_add();
        in_value_ = false;
        expect(")");
        nb::object lo = eval_value(a, owner, "int", line), hi = eval_value(b, owner, "int", line);
        long long l = 0, h = 0;
        if (!small_int(lo, l) || !small_int(hi, h)) fail("Unsupported size: asSet bounds of '" + owner + "' are too large", line);
        spend(span_size(l, h), owner, line);
        for (long long i = l; i <= h; ++i) out.append(nb::int_(i));
        return out;
    }
    expect("{");
    Symbol* tt = tuple_elems ? tuple_type(elem) : nullptr;
    while (!lex_.peek().punct("}")) {
        const long line = lex_.line();
        if (tt) {
            expect("<");
            nb::list fields = nb::borrow<nb::list>(tt->decl["fields"]);
            nb::list vals;
            size_t k = 0;
            while (!lex_.peek().punct(">")) {
                if (k >= fields.size())
                    fail("Type mismatch in comparison: tuple for '" + owner + "' has more fields than type '" +
                             elem + "'",
                         line);
                std::string ft = nb::cast<std::string>(fields[k]["type"]);
                in_value_ = true;
                Ex e = parse_add();
                in_value_ = false;
                vals.append(eval_value(e, owner, ft == "int" || ft == "float" || ft == "string" || ft == "boolean" ? ft : "", line));
                ++k;
                if (!accept(",")) break;
            }
            expect(">");
            if (k != fields.size())
                fail("Type mismatch in comparison: tuple for '" + owner + "' has " + int_text(k) +
                         " fields, type '" + elem + "' has " + int_text(fields.size()),
                     line);
            out.append(owned(PyList_AsTuple(vals.ptr())));
        } else {
            in_value_ = true;
            Ex e = parse_add();
            in_value_ = false;
            out.append(eval_value(e, owner, elem, line));
        }
        if (!accept(",")) break;
    }
    expect("}");
    nb::object dup = first_duplicate(out);
    if (dup.is_valid()) fail("Duplicate element " + vantel::py_repr(dup) + " in the set '" + owner + "'", lex_.line());
    return out;
}

void ModelParser::parse_objective(bool maximize) {
    const long line = lex_.line();
    if (objective_.is_valid()) fail("Unsupported second objective: a model has one objective", line);
    Ex e = parse_expr();
    if (e.type == SType::Str || e.type == SType::Tuple || e.type == SType::Set)
        fail("Type mismatch in arithmetic: the objective is " + std::string(type_word(e.type)), line);
    expect(";");
    nb::dict obj;
    put(obj, "type", maximize ? "maximize" : "minimize");
    put(obj, "expression", e.node);
    objective_ = obj;
}

void ModelParser::parse_constraint_block() {
    Token kw = lex_.next();
    if (kw.text == "subject") {
        Token to = expect_ident();
        if (to.text != "to") lex_.fail_at(to);
    }
    expect("{");
    seen_constraints_ = true;
    parse_statements(constraints_, "}");
    expect("}");
}

// ======================================================================
// Statements
// ======================================================================

void ModelParser::parse_statements(nb::list out, const std::string& close) {
    Depth guard(*this, lex_.line());
    while (!lex_.peek().punct(close)) {
        if (lex_.peek().kind == Tok::End) lex_.fail_at(lex_.peek());
        parse_statement(out);
    }
}

void ModelParser::parse_statement(nb::list out) {
    if (accept(";")) return;
    const Token t = lex_.peek();
    std::string label;
    if (t.kind == Tok::Ident && lex_.peek(1).punct(":")) {
        label = std::string(t.text);
        lex_.next();
        lex_.next();
    }
    // `ct: forall(i in I) c;` names the rows of c after the loop variables.
    if (label.empty()) label = inherited_label_;
    const long line = lex_.line();
    if (peek_word("forall") && lex_.peek(1).punct("(")) {
        lex_.next();
        lex_.next();
        size_t pushed = 0;
        nb::object filter;
        nb::list iters = parse_iterators(pushed, filter);
        expect(")");
        for (nb::handle it : iters) forall_vars_.push_back(nb::cast<std::string>(it["iterator"]));
        nb::dict f = node("forall_constraint");
        put(f, "iterators", iters);
        if (filter.is_valid()) put(f, "index_constraint", filter);
        nb::list inner;
        const std::string outer_label = inherited_label_;
        inherited_label_ = label;
        if (accept("{")) {
            parse_statements(inner, "}");
            expect("}");
            put(f, "constraints", inner);
        } else {
            Depth guard(*this, line);
            parse_statement(inner);
            if (inner.size() == 1) put(f, "constraint", inner[0]);
            else put(f, "constraints", inner);
        }
        inherited_label_ = outer_label;
        forall_vars_.resize(forall_vars_.size() - iters.size());
        scope_.resize(scope_.size() - pushed);
        out.append(f);
        return;
    }
    if (peek_word("if") && lex_.peek(1).punct("("))
        fail("Unsupported 'if' statement in constraints: use a forall filter or an implication (=>)", line);
    Ex e = parse_expr();
    expect(";");
    const size_t before = out.size();
    statement_nodes(e, line, out);
    if (!label.empty()) {
        for (size_t i = before; i < out.size(); ++i) {
            nb::handle c = out[i];
            if (forall_vars_.empty()) {
                put(c, "label", make_str(label));
            } else {
                nb::dict tpl;
                put(tpl, "name", make_str(label));
                nb::list names;
                for (auto& v : forall_vars_) names.append(make_str(v));
                put(tpl, "iterators", names);
                put(c, "label_template", tpl);
            }
        }
    }
}

nb::object strip_parens(nb::object n) {
    while (is_kind(n, "parenthesized_expression")) n = n["expression"];
    return n;
}

bool is_comparison(nb::handle n) {
    if (!is_kind(n, "binop")) return false;
    std::string op = nb::cast<std::string>(n["op"]);
    return op == "==" || op == "!=" || op == "<=" || op == ">=" || op == "<" || op == ">";
}

nb::dict comparison_to_constraint(nb::handle n) {
    nb::dict c = node("constraint");
    put(c, "op", n["op"]);
    put(c, "left", n["left"]);
    put(c, "right", n["right"]);
    return c;
}

bool is_bool_var(nb::handle n) {
    if (!(is_kind(n, "name") || is_kind(n, "indexed_name"))) return false;
    PyObject* st = PyDict_GetItemString(n.ptr(), "sem_type");
    return st && PyUnicode_Check(st) && PyUnicode_CompareWithASCIIString(st, "boolean") == 0;
}

nb::object ModelParser::implication_side(nb::object n, SType) {
    nb::object inner = strip_parens(n);
    if (is_comparison(inner)) return comparison_to_constraint(inner);
    if (is_bool_var(inner)) {
        nb::dict c = node("constraint");
        put(c, "op", "==");
        put(c, "left", inner);
        nb::dict one = node("number");
        put(one, "value", nb::int_(1));
        put(c, "right", one);
        return c;
    }
    return n;
}

void ModelParser::statement_nodes(const Ex& e, long line, nb::list out) {
    nb::object n = e.node;
    if (e.chain) {
        out.append(comparison_to_constraint(n["left"]));
        out.append(comparison_to_constraint(n["right"]));
        return;
    }
    nb::object inner = strip_parens(n);
    if (is_comparison(inner)) {
        out.append(comparison_to_constraint(inner));
        return;
    }
    if (is_kind(inner, "implies")) {
        nb::dict c = node("implication_constraint");
        put(c, "antecedent", implication_side(inner["left"], SType::Bool));
        put(c, "consequent", implication_side(inner["right"], SType::Bool));
        out.append(c);
        return;
    }
    if (e.type != SType::Bool)
        fail("Condition does not evaluate to boolean: a constraint must be a comparison or a logical "
             "expression, found " + std::string(type_word(e.type)),
             line);
    nb::dict c = node("constraint");
    put(c, "op", "==");
    put(c, "left", n);
    nb::dict t = node("boolean_literal");
    put(t, "value", nb::bool_(true));
    put(c, "right", t);
    out.append(c);
}

// ======================================================================
// Expressions
// ======================================================================

void ModelParser::check_bool(const Ex& e, long line, const char* where) {
    if (e.type == SType::Num || e.type == SType::Str || e.type == SType::Tuple || e.type == SType::Set)
        fail(std::string("Condition does not evaluate to boolean: ") + where + " is " + type_word(e.type), line);
}

Ex ModelParser::parse_expr() {
    Depth guard(*this, lex_.line());
    return parse_implies();
}

Ex ModelParser::parse_implies() {
    Ex l = parse_cond();
    if (!lex_.peek().punct("=>")) return l;
    const long line = lex_.next().line;
    Depth guard(*this, line);
    Ex r = parse_implies();
    check_bool(l, line, "the left side of '=>'");
    check_bool(r, line, "the right side of '=>'");
    nb::dict n = node("implies");
    put(n, "left", l.node);
    put(n, "right", r.node);
    put(n, "sem_type", "boolean");
    return {n, SType::Bool};
}

Ex ModelParser::parse_cond() {
    Ex c = parse_or();
    if (!lex_.peek().punct("?")) return c;
    const long line = lex_.next().line;
    Depth guard(*this, line);
    check_bool(c, line, "the condition of '?'");
    Ex a = parse_cond();
    expect(":");
    Ex b = parse_cond();
    nb::dict n = node("conditional");
    put(n, "condition", c.node);
    put(n, "then", a.node);
    put(n, "else", b.node);
    Ex out{n, a.type == b.type ? a.type : SType::Unknown};
    if (numeric_like(a.type) && numeric_like(b.type)) out.type = a.type == b.type ? a.type : SType::Num;
    out.is_float = a.is_float || b.is_float;
    if (a.type == SType::Tuple && b.type == SType::Tuple && a.tuple == b.tuple) out.tuple = a.tuple;
    if (out.type == SType::Bool) put(n, "sem_type", "boolean");
    return out;
}

Ex ModelParser::parse_or() {
    Ex l = parse_and();
    while (lex_.peek().punct("||") || peek_word("or")) {
        const long line = lex_.next().line;
        Ex r = parse_and();
        check_bool(l, line, "an operand of '||'");
        check_bool(r, line, "an operand of '||'");
        nb::dict n = node("or");
        put(n, "left", l.node);
        put(n, "right", r.node);
        put(n, "sem_type", "boolean");
        l = {n, SType::Bool};
    }
    return l;
}

Ex ModelParser::parse_and() {
    Ex l = parse_cmp();
    while (lex_.peek().punct("&&") || peek_word("and")) {
        const long line = lex_.next().line;
        Ex r = parse_cmp();
        check_bool(l, line, "an operand of '&&'");
        check_bool(r, line, "an operand of '&&'");
        nb::dict n = node("and");
        put(n, "left", l.node);
        put(n, "right", r.node);
        put(n, "sem_type", "boolean");
        l = {n, SType::Bool};
    }
    return l;
}

bool cmp_token(const Token& t) {
    return t.punct("==") || t.punct("!=") || t.punct("<=") || t.punct(">=") || t.punct("<") || t.punct(">");
}

Ex ModelParser::parse_cmp() {
    Ex l = parse_add();
    if (!cmp_token(lex_.peek())) return l;
    auto compare = [&](const Ex& a, const Token& op, const Ex& b) {
        bool mismatch = false;
        if (a.type != SType::Unknown && b.type != SType::Unknown) {
            if (numeric_like(a.type)) mismatch = !numeric_like(b.type);
            else mismatch = a.type != b.type || (a.type == SType::Tuple && a.tuple != b.tuple);
        }
        if (mismatch)
            fail("Type mismatch in comparison: " + std::string(type_word(a.type)) + " compared with " +
                     type_word(b.type),
                 op.line);
        nb::dict n = node("binop");
        put(n, "op", make_str(op.text));
        put(n, "left", a.node);
        put(n, "right", b.node);
        put(n, "sem_type", "boolean");
        return n;
    };
    Token op = lex_.next();
    Ex r = parse_add();
    nb::dict first = compare(l, op, r);
    if (!cmp_token(lex_.peek())) return {first, SType::Bool};
    // lo <= e <= hi: two comparisons sharing the middle operand.
    Token op2 = lex_.next();
    Ex r2 = parse_add();
    Ex mid{deep_copy(r.node), r.type, r.is_float, r.tuple};
    nb::dict second = compare(mid, op2, r2);
    if (cmp_token(lex_.peek())) lex_.fail_at(lex_.peek());
    nb::dict n = node("and");
    put(n, "left", first);
    put(n, "right", second);
    put(n, "sem_type", "boolean");
    Ex out{n, SType::Bool};
    out.chain = true;
    return out;
}

Ex arith(const char* op, Ex l, Ex r) {
    nb::dict n = node("binop");
    put(n, "op", op);
    put(n, "left", l.node);
    put(n, "right", r.node);
    Ex out{n, SType::Num};
    out.is_float = l.is_float || r.is_float || std::string(op) == "/";
    return out;
}

Ex ModelParser::parse_add() {
    Ex l = parse_mul();
    while (lex_.peek().punct("+") || lex_.peek().punct("-")) {
        Token op = lex_.next();
        Ex r = parse_mul();
        for (const Ex* e : {&l, &r})
            if (!numeric_like(e->type) && e->type != SType::Unknown)
                fail("Type mismatch in arithmetic: '" + std::string(op.text) + "' applied to " + type_word(e->type),
                     op.line);
        l = arith(op.punct("+") ? "+" : "-", l, r);
    }
    return l;
}

Ex ModelParser::parse_mul() {
    Ex l = parse_unary();
    while (lex_.peek().punct("*") || lex_.peek().punct("/") || lex_.peek().punct("%") || peek_word("div") ||
           peek_word("mod")) {
        Token op = lex_.next();
        std::string o(op.text);
        if (o == "%") o = "mod";
        if ((o == "mod" || o == "div") && !in_value_)
            fail("Unsupported operator '" + o + "' outside parameter values: precompute the value in the data or a parameter",
                 op.line);
        Ex r = parse_unary();
        for (const Ex* e : {&l, &r})
            if (!numeric_like(e->type) && e->type != SType::Unknown)
                fail("Type mismatch in arithmetic: '" + std::string(op.text) + "' applied to " + type_word(e->type),
                     op.line);
        l = arith(o == "mod" ? "mod" : o == "div" ? "div" : o.c_str(), l, r);
        if (o == "mod" || o == "div") l.is_float = false;
    }
    return l;
}

Ex ModelParser::parse_unary() {
    const Token t = lex_.peek();
    if (t.punct("-")) {
        lex_.next();
        const Token& nx = lex_.peek();
        if (nx.kind == Tok::Int || nx.kind == Tok::Float) {
            // -3 is the number -3; -3[..] or -3.f cannot follow, so fold here.
            Token num = lex_.next();
            nb::dict n = node("number");
            put(n, "value", number_value(num, true));
            return {n, SType::Num, num.kind == Tok::Float};
        }
        Depth guard(*this, t.line);
        Ex v = parse_unary();
        if (!numeric_like(v.type) && v.type != SType::Unknown)
            fail("Type mismatch in arithmetic: unary '-' applied to " + std::string(type_word(v.type)), t.line);
        if (is_kind(v.node, "number")) {
            // -infinity, -maxint: constants fold like literals.
            nb::dict n = node("number");
            put(n, "value", owned(PyNumber_Negative(nb::handle(v.node["value"]).ptr())));
            return {n, SType::Num, v.is_float};
        }
        nb::dict n = node("uminus");
        put(n, "value", v.node);
        return {n, SType::Num, v.is_float};
    }
    if (t.punct("+")) {
        lex_.next();
        Depth guard(*this, t.line);
        return parse_unary();
    }
    if (t.punct("!") || (t.kind == Tok::Ident && t.text == "not")) {
        lex_.next();
        Depth guard(*this, t.line);
        Ex v = parse_unary();
        check_bool(v, t.line, "the operand of '!'");
        nb::dict n = node("not");
        put(n, "value", v.node);
        put(n, "sem_type", "boolean");
        return {n, SType::Bool};
    }
    return parse_postfix();
}

Ex ModelParser::parse_postfix() {
    Ex e = parse_primary();
    while (lex_.peek().punct(".")) {
        lex_.next();
        Token f = expect_ident();
        std::string field(f.text);
        nb::dict n = node("field_access");
        put(n, "base", e.node);
        put(n, "field", make_str(field));
        Ex out{n};
        if (e.type == SType::Tuple && !e.tuple.empty()) {
            Symbol* tt = tuple_type(e.tuple);
            bool found = false;
            if (tt) {
                for (nb::handle fd : tt->decl["fields"]) {
                    if (nb::cast<std::string>(fd["name"]) == field) {
                        found = true;
                        std::string ft = nb::cast<std::string>(fd["type"]);
                        out.type = type_of_elem(ft, tuple_type(ft) != nullptr);
                        out.is_float = ft == "float";
                        if (out.type == SType::Tuple) out.tuple = ft;
                    }
                }
            }
            if (!found)
                fail("Undeclared symbol '" + field + "': tuple type '" + e.tuple + "' has no such field", f.line);
        } else if (e.type != SType::Unknown) {
            fail("Type mismatch in arithmetic: field access '." + field + "' on " + type_word(e.type), f.line);
        }
        if (out.type == SType::Tuple) put(n, "sem_type", make_str(out.tuple));
        if (out.type == SType::Bool) put(n, "sem_type", "boolean");
        e = out;
    }
    return e;
}

Ex ModelParser::parse_primary() {
    const Token t = lex_.peek();
    if (t.kind == Tok::Int || t.kind == Tok::Float) {
        lex_.next();
        nb::dict n = node("number");
        put(n, "value", number_value(t, false));
        return {n, SType::Num, t.kind == Tok::Float};
    }
    if (t.kind == Tok::String) {
        lex_.next();
        nb::dict n = node("string_literal");
        put(n, "value", make_str(unescape(t)));
        return {n, SType::Str};
    }
    if (t.punct("(")) {
        lex_.next();
        Ex inner = parse_expr();
        expect(")");
        nb::dict n = node("parenthesized_expression");
        put(n, "expression", inner.node);
        if (inner.type == SType::Bool) put(n, "sem_type", "boolean");
        Ex out = inner;
        out.node = n;
        out.chain = false;
        return out;
    }
    if (t.punct("<")) {
        lex_.next();
        Depth guard(*this, t.line);
        nb::list elems;
        while (!lex_.peek().punct(">")) {
            elems.append(parse_add().node);
            if (!accept(",")) break;
        }
        expect(">");
        nb::dict n = node("tuple_literal");
        put(n, "elements", elems);
        return {n, SType::Tuple};
    }
    if (t.kind != Tok::Ident) lex_.fail_at(t);
    lex_.next();
    const std::string_view w = t.text;
    if (w == "true" || w == "false") {
        nb::dict n = node("boolean_literal");
        put(n, "value", nb::bool_(w == "true"));
        return {n, SType::Bool};
    }
    if (w == "infinity" || w == "maxint") {
        nb::dict n = node("number");
        if (w == "infinity") put(n, "value", nb::float_(HUGE_VAL));
        else put(n, "value", nb::int_(2147483647));
        return {n, SType::Num, w == "infinity"};
    }
    if ((w == "sum" || w == "min" || w == "max") && lex_.peek().punct("(")) return parse_aggregate(t);
    if (lex_.peek().punct("(")) return parse_funcall(t);
    return parse_name(t);
}

// sum(i in I: f) e;  min(i in I) e;  min(a, b, ...)
Ex ModelParser::parse_aggregate(const Token& kw) {
    Depth guard(*this, kw.line);
    expect("(");
    if (kw.text != "sum" && !(lex_.peek().kind == Tok::Ident && lex_.peek(1).is("in"))) {
        // min/max over a list of values
        nb::list args;
        SType type = SType::Unknown;
        bool flt = false;
        while (!lex_.peek().punct(")")) {
            Ex a = parse_expr();
            if (!numeric_like(a.type) && a.type != SType::Unknown)
                fail("Type mismatch in arithmetic: " + std::string(kw.text) + "() of " + type_word(a.type), kw.line);
            type = SType::Num;
            flt = flt || a.is_float;
            args.append(a.node);
            if (!accept(",")) break;
        }
        expect(")");
        if (args.size() == 0) fail("Syntax error at or near token ')': " + std::string(kw.text) + "() needs arguments", kw.line);
        nb::dict n = node(kw.text == "min" ? "minl" : "maxl");
        put(n, "args", args);
        return {n, type, flt};
    }
    size_t pushed = 0;
    nb::object filter;
    nb::list iters = parse_iterators(pushed, filter);
    expect(")");
    Ex body = parse_mul();
    scope_.resize(scope_.size() - pushed);
    if (!numeric_like(body.type) && body.type != SType::Unknown)
        fail("Type mismatch in arithmetic: " + std::string(kw.text) + " over " + type_word(body.type), kw.line);
    const char* kind = kw.text == "sum" ? "sum" : kw.text == "min" ? "min_agg" : "max_agg";
    nb::dict n = node(kind);
    put(n, "iterators", iters);
    put(n, "expression", body.node);
    if (filter.is_valid()) put(n, "index_constraint", filter);
    return {n, SType::Num, body.is_float};
}

// i in I, j in 1..n, k in Succ[i], a, b in S : filter
nb::list ModelParser::parse_iterators(size_t& pushed, nb::object& filter) {
    nb::list iters;
    std::vector<Token> pending;
    while (true) {
        if (lex_.peek().punct("<"))
            fail("Unsupported tuple pattern in an iterator: write 'a in Set' and use the fields as a.field",
                 lex_.line());
        Token v = expect_ident();
        if (v.text == "ordered" && lex_.peek().kind == Tok::Ident)
            fail("Unsupported 'ordered' iterators: write 'i in I, j in I: i < j'", v.line);
        if (lex_.peek().punct(",")) {
            lex_.next();
            pending.push_back(v);
            continue;
        }
        const Token in = lex_.next();
        if (!in.is("in")) lex_.fail_at(in);
        pending.push_back(v);
        SType type = SType::Unknown;
        std::string tuple;
        bool flt = false;
        nb::object rng = parse_iterator_range(type, tuple, flt);
        for (size_t k = 0; k < pending.size(); ++k) {
            nb::dict it;
            put(it, "iterator", make_str(pending[k].text));
            put(it, "range", k + 1 == pending.size() ? rng : deep_copy(rng));
            iters.append(it);
            scope_.push_back({std::string(pending[k].text), type, tuple, flt});
            ++pushed;
        }
        pending.clear();
        if (lex_.peek().punct(":")) {
            // Filters may follow any iterator; several are joined with `and`.
            const long line = lex_.next().line;
            Ex f = parse_expr();
            check_bool(f, line, "the filter");
            if (mentions_dvar(f.node))
                fail("Unsupported filter over decision variables: a filter selects index values from the data; "
                     "use a constraint or an implication (=>) instead",
                     line);
            if (filter.is_valid()) {
                nb::dict both = node("and");
                put(both, "left", filter);
                put(both, "right", f.node);
                put(both, "sem_type", "boolean");
                filter = both;
            } else {
                filter = f.node;
            }
        }
        if (lex_.peek().punct(",")) {
            lex_.next();
            continue;
        }
        break;
    }
    return iters;
}

nb::object ModelParser::parse_iterator_range(SType& type, std::string& tuple, bool& is_float) {
    const Token t = lex_.peek();
    if (t.kind == Tok::Ident && !find_loop(std::string(t.text))) {
        std::string nm(t.text);
        Symbol* s = find_symbol(nm);
        const Token after = lex_.peek(1);
        if (s && !after.punct("..") && !after.punct("+") && !after.punct("-") && !after.punct("*")) {
            if (s->is_range && !after.punct("[")) {
                lex_.next();
                nb::dict r = node("named_range");
                put(r, "name", make_str(nm));
                type = SType::Num;
                return r;
            }
            if (s->is_set && !s->is_set_array && !after.punct("[")) {
                lex_.next();
                nb::dict r = node("named_set");
                put(r, "name", make_str(nm));
                type = type_of_elem(s->elem, tuple_type(s->elem) != nullptr);
                if (type == SType::Tuple) tuple = s->elem;
                is_float = s->elem == "float";
                return r;
            }
            if (s->is_set_array && after.punct("[")) {
                lex_.next();
                std::vector<Ex> idx = parse_index_list();
                if (static_cast<int>(idx.size()) != s->ndims)
                    fail("Wrong number of indices for '" + nm + "': " + int_text(idx.size()) +
                             " given, " + int_text(s->ndims) + " declared",
                         t.line);
                nb::list dims;
                for (auto& e : idx) dims.append(to_index(e, t.line));
                nb::dict r = node("indexed_set");
                put(r, "name", make_str(nm));
                put(r, "dimensions", dims);
                type = type_of_elem(s->elem, tuple_type(s->elem) != nullptr);
                if (type == SType::Tuple) tuple = s->elem;
                is_float = s->elem == "float";
                return r;
            }
        }
        if (!s && !after.punct("..") && !after.punct("("))
            fail("Undeclared symbol '" + nm + "' used as an iteration range", t.line);
    }
    const long line = t.line;
    if (t.punct("{"))
        fail("Unsupported iteration over a set written in place: declare the set and iterate over its name", line);
    Ex a = parse_add();
    if (!lex_.peek().punct("..")) {
        if (a.type == SType::Set) lex_.fail_at(lex_.peek());
        fail("Unsupported iteration range: iterate over a range (a..b), a declared range or a set", line);
    }
    lex_.next();
    check_range_bound(a, line);
    Ex b = parse_add();
    check_range_bound(b, line);
    nb::dict r = node("range_specifier");
    put(r, "start", a.node);
    put(r, "end", b.node);
    type = SType::Num;
    return r;
}

// [e][f] or [e, f]
std::vector<Ex> ModelParser::parse_index_list() {
    std::vector<Ex> out;
    while (lex_.peek().punct("[")) {
        lex_.next();
        while (true) {
            out.push_back(parse_expr());
            if (!accept(",")) break;
        }
        expect("]");
    }
    return out;
}

nb::object ModelParser::to_index(const Ex& e, long line) {
    nb::handle n = e.node;
    if (mentions_dvar(n))
        fail("Unsupported index expression type: an index cannot depend on decision variables", line);
    if (is_kind(n, "number")) {
        nb::object v = n["value"];
        if (PyLong_Check(v.ptr())) {
            if (PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
                fail("Negative literal indices are not allowed", line);
            nb::dict d = node("number_literal_index");
            put(d, "value", v);
            return d;
        }
        if (PyFloat_AS_DOUBLE(v.ptr()) < 0) fail("Negative literal indices are not allowed", line);
        return e.node;
    }
    if (is_kind(n, "name")) {
        nb::dict d = node("name_reference_index");
        put(d, "name", n["value"]);
        return d;
    }
    if (is_kind(n, "field_access")) {
        nb::dict d = node("field_access_index");
        put(d, "base", n["base"]);
        put(d, "field", n["field"]);
        return d;
    }
    return e.node;
}

// The index form of an index node back as an expression.
nb::object index_to_expr(nb::handle idx) {
    if (is_kind(idx, "number_literal_index")) {
        nb::dict n = node("number");
        put(n, "value", idx["value"]);
        return n;
    }
    if (is_kind(idx, "name_reference_index")) {
        nb::dict n = node("name");
        put(n, "value", idx["name"]);
        return n;
    }
    if (is_kind(idx, "field_access_index")) {
        nb::dict n = node("field_access");
        put(n, "base", idx["base"]);
        put(n, "field", idx["field"]);
        return n;
    }
    return nb::borrow(idx);
}

Ex ModelParser::parse_name(const Token& id) {
    const std::string nm(id.text);
    if (const LoopVar* lv = find_loop(nm)) {
        if (lex_.peek().punct("["))
            fail("Unsupported index expression type: loop variable '" + nm + "' cannot be indexed", id.line);
        nb::dict n = node("name");
        put(n, "value", make_str(nm));
        if (lv->type == SType::Tuple && !lv->tuple.empty()) put(n, "sem_type", make_str(lv->tuple));
        Ex out{n, lv->type, lv->is_float, lv->tuple};
        return out;
    }
    Symbol* s = find_symbol(nm);
    if (!s || s->is_tuple_type) fail("Undeclared symbol '" + nm + "'", id.line);
    if (s->is_dexpr) {
        std::vector<Ex> args;
        if (lex_.peek().punct("[")) args = parse_index_list();
        return expand_dexpr(*s, args, id.line);
    }
    SType type = SType::Unknown;
    if (s->is_set) type = SType::Set;
    else if (s->is_range) type = SType::Num;
    else type = type_of_elem(s->elem, tuple_type(s->elem) != nullptr);
    const bool flt = s->elem == "float";
    const bool boolean_var = s->is_dvar && s->var_type == "boolean";
    if (lex_.peek().punct("[")) {
        std::vector<Ex> idx = parse_index_list();
        if (s->ndims == 0 && !s->is_set_array)
            fail("Unsupported index expression type: '" + nm + "' is not an array", id.line);
        if (static_cast<int>(idx.size()) != s->ndims)
            fail("Wrong number of indices for '" + nm + "': " + int_text(idx.size()) + " given, " +
                     int_text(s->ndims) + " declared",
                 id.line);
        nb::list dims;
        for (auto& e : idx) dims.append(to_index(e, id.line));
        nb::dict n = node("indexed_name");
        put(n, "name", make_str(nm));
        put(n, "dimensions", dims);
        if (boolean_var) put(n, "sem_type", "boolean");
        if (s->is_set_array) type = SType::Set;
        Ex out{n, type, flt};
        if (type == SType::Tuple) {
            out.tuple = s->elem;
            put(n, "sem_type", make_str(s->elem));
        }
        return out;
    }
    if (s->ndims > 0 && (s->is_dvar || s->is_param))
        fail("Wrong number of indices for '" + nm + "': 0 given, " + int_text(s->ndims) + " declared", id.line);
    nb::dict n = node("name");
    put(n, "value", make_str(nm));
    if (boolean_var) put(n, "sem_type", "boolean");
    Ex out{n, type, flt};
    return out;
}

// Every name a node reads (loop variables, parameters, variables).
void free_names(nb::handle v, std::set<std::string>& out) {
    if (stack_low()) return;
    PyObject* o = v.ptr();
    if (PyList_CheckExact(o)) {
        for (nb::handle item : nb::borrow<nb::list>(v)) free_names(item, out);
        return;
    }
    if (!PyDict_CheckExact(o)) return;
    PyObject* nm = nullptr;
    if (is_kind(v, "name")) nm = PyDict_GetItemString(o, "value");
    else if (is_kind(v, "name_reference_index")) nm = PyDict_GetItemString(o, "name");
    if (nm && PyUnicode_Check(nm)) out.insert(nb::cast<std::string>(nb::handle(nm)));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) free_names(value, out);
}

// Names a node reads that no sum inside it binds.
void unbound_names(nb::handle v, std::set<std::string>& bound, std::set<std::string>& out) {
    if (stack_low()) return;
    PyObject* o = v.ptr();
    if (PyList_CheckExact(o)) {
        for (nb::handle item : nb::borrow<nb::list>(v)) unbound_names(item, bound, out);
        return;
    }
    if (!PyDict_CheckExact(o)) return;
    PyObject* nm = nullptr;
    if (is_kind(v, "name")) nm = PyDict_GetItemString(o, "value");
    else if (is_kind(v, "name_reference_index")) nm = PyDict_GetItemString(o, "name");
    if (nm && PyUnicode_Check(nm)) {
        std::string n = nb::cast<std::string>(nb::handle(nm));
        if (!bound.count(n)) out.insert(n);
    }
    PyObject* iters = PyDict_GetItemString(o, "iterators");
    if ((is_kind(v, "sum") || is_kind(v, "min_agg") || is_kind(v, "max_agg")) && iters && PyList_Check(iters)) {
        std::vector<std::string> added;
        for (nb::handle it : nb::borrow<nb::list>(iters)) {
            if (!PyDict_Check(it.ptr())) continue;
            PyObject* r = PyDict_GetItemString(it.ptr(), "range");
            if (r) unbound_names(r, bound, out);
            PyObject* b = PyDict_GetItemString(it.ptr(), "iterator");
            if (b && PyUnicode_Check(b)) {
                std::string bn = nb::cast<std::string>(nb::handle(b));
                if (bound.insert(bn).second) added.push_back(bn);
            }
        }
        for (const char* k : {"expression", "index_constraint"}) {
            PyObject* c = PyDict_GetItemString(o, k);
            if (c) unbound_names(c, bound, out);
        }
        for (auto& a : added) bound.erase(a);
        return;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) unbound_names(value, bound, out);
}

// A copy of v with loop variables renamed: names, index references and
// iterator entries.
nb::object rename_vars(nb::handle v, const std::map<std::string, std::string>& ren, long line) {
    if (stack_low())
        throw TextError{"Unsupported nesting depth: an expression is nested too deeply to be expanded", line};
    PyObject* o = v.ptr();
    if (PyList_CheckExact(o)) {
        nb::list out;
        for (nb::handle item : nb::borrow<nb::list>(v)) out.append(rename_vars(item, ren, line));
        return out;
    }
    if (!PyDict_CheckExact(o)) return nb::borrow(v);
    const char* field = is_kind(v, "name") ? "value" : is_kind(v, "name_reference_index") ? "name" : nullptr;
    nb::dict out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
        const bool renamable = PyUnicode_Check(value) && PyUnicode_Check(key) &&
                               ((field && PyUnicode_CompareWithASCIIString(key, field) == 0) ||
                                PyUnicode_CompareWithASCIIString(key, "iterator") == 0);
        nb::object c;
        if (renamable) {
            auto it = ren.find(nb::cast<std::string>(nb::handle(value)));
            c = it != ren.end() ? nb::object(make_str(it->second)) : nb::borrow(value);
        } else {
            c = rename_vars(value, ren, line);
        }
        if (PyDict_SetItem(out.ptr(), key, c.ptr()) < 0) throw nb::python_error();
    }
    return out;
}

// Replaces, in a copy of a dexpr body, its index variables by the indices
// of the use. Loop variables of sums in the body that share a name with
// something the indices read are renamed first, so nothing is captured.
nb::object ModelParser::substitute(nb::handle v, const Subst& subst, const std::set<std::string>& avoid, long line) {
    if (stack_low())
        throw TextError{"Unsupported nesting depth: an expression is nested too deeply to be expanded", line};
    PyObject* o = v.ptr();
    if (PyDict_CheckExact(o)) {
        if (is_kind(v, "name")) {
            PyObject* val = PyDict_GetItemString(o, "value");
            if (val && PyUnicode_Check(val)) {
                auto it = subst.find(nb::cast<std::string>(nb::handle(val)));
                if (it != subst.end()) return deep_copy(it->second.first, line);
            }
        }
        if (is_kind(v, "name_reference_index")) {
            PyObject* val = PyDict_GetItemString(o, "name");
            if (val && PyUnicode_Check(val)) {
                auto it = subst.find(nb::cast<std::string>(nb::handle(val)));
                if (it != subst.end()) return deep_copy(it->second.second, line);
            }
        }
        nb::object node = nb::borrow(v);
        const Subst* inner = &subst;
        Subst narrowed;
        PyObject* iters = PyDict_GetItemString(o, "iterators");
        if ((is_kind(v, "sum") || is_kind(v, "min_agg") || is_kind(v, "max_agg")) && iters && PyList_Check(iters)) {
            std::vector<std::string> bound;
            for (nb::handle it : nb::borrow<nb::list>(iters)) {
                PyObject* nm = PyDict_Check(it.ptr()) ? PyDict_GetItemString(it.ptr(), "iterator") : nullptr;
                if (nm && PyUnicode_Check(nm)) bound.push_back(nb::cast<std::string>(nb::handle(nm)));
            }
            std::map<std::string, std::string> ren;
            for (auto& b : bound) {
                if (!avoid.count(b)) continue;
                for (int k = 1;; ++k) {
                    std::string cand = b + "__" + int_text(k);
                    if (!avoid.count(cand) && !subst.count(cand) && !find_symbol(cand) && !find_loop(cand)) {
                        ren[b] = cand;
                        break;
                    }
                }
            }
            if (!ren.empty()) node = rename_vars(v, ren, line);
            // A loop variable of the sum hides an index variable of the same name.
            narrowed = subst;
            for (auto& b : bound) narrowed.erase(b);
            inner = &narrowed;
        }
        nb::dict out;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(node.ptr(), &pos, &key, &value)) {
            nb::object c = substitute(value, *inner, avoid, line);
            if (PyDict_SetItem(out.ptr(), key, c.ptr()) < 0) throw nb::python_error();
        }
        return out;
    }
    if (PyList_CheckExact(o)) {
        nb::list out;
        for (nb::handle item : nb::borrow<nb::list>(v)) out.append(substitute(item, subst, avoid, line));
        return out;
    }
    return nb::borrow(v);
}

Ex ModelParser::expand_dexpr(Symbol& s, const std::vector<Ex>& args, long line) {
    if (args.size() != s.params.size())
        fail("Wrong number of indices for dexpr: " + int_text(args.size()) + " given, " +
                 int_text(s.params.size()) + " declared",
             line);
    // The body reads model names; a loop variable of the same name at the
    // place of use would take their place.
    {
        std::set<std::string> bound(s.params.begin(), s.params.end()), reads;
        unbound_names(s.body, bound, reads);
        for (auto& r : reads)
            if (find_loop(r))
                fail("Unsupported use of dexpr '" + nb::cast<std::string>(s.decl["name"]) + "' inside a loop over '" + r +
                         "': its definition reads the model's '" + r + "', which the loop variable hides; rename the "
                         "loop variable",
                     line);
    }
    nb::object body;
    if (args.empty()) {
        body = deep_copy(s.body, line);
    } else {
        Subst subst;
        std::set<std::string> avoid;
        for (size_t i = 0; i < args.size(); ++i) {
            nb::object idx = to_index(args[i], line);
            subst[s.params[i]] = {index_to_expr(idx), idx};
            free_names(args[i].node, avoid);
        }
        body = substitute(s.body, subst, avoid, line);
    }
    nb::dict n = node("parenthesized_expression");
    put(n, "expression", body);
    if (s.body_type == SType::Bool) put(n, "sem_type", "boolean");
    Ex out{n, s.body_type, s.elem == "float", s.body_tuple};
    return out;
}

Ex ModelParser::parse_funcall(const Token& id) {
    const std::string nm(id.text);
    static const char* const kValueOnly[] = {"abs", "floor", "ceil", "round", "card", "minl", "maxl", "trunc"};
    bool value_only = false;
    for (const char* f : kValueOnly)
        if (nm == f) value_only = true;
    if (nm == "minl" || nm == "maxl") value_only = false;  // lists of values are tree nodes
    if (nm != "sqrt" && nm != "minl" && nm != "maxl" && !value_only) fail("Unsupported function '" + nm + "'", id.line);
    Depth guard(*this, id.line);
    expect("(");
    nb::list args;
    SType t = SType::Num;
    while (!lex_.peek().punct(")")) {
        // card(S) takes a set name.
        if (nm == "card" && lex_.peek().kind == Tok::Ident) {
            Token sn = lex_.next();
            Symbol* s = find_symbol(std::string(sn.text));
            if (!s) fail("Undeclared symbol '" + std::string(sn.text) + "'", sn.line);
            nb::dict n = node("name");
            put(n, "value", make_str(sn.text));
            args.append(n);
        } else {
            Ex a = parse_expr();
            if (!numeric_like(a.type) && a.type != SType::Unknown)
                fail("Type mismatch in arithmetic: " + nm + "() of " + type_word(a.type), id.line);
            args.append(a.node);
        }
        if (!accept(",")) break;
    }
    expect(")");
    if (nm == "minl" || nm == "maxl") {
        nb::dict n = node(nm.c_str());
        put(n, "args", args);
        return {n, t};
    }
    if (args.size() != 1) fail("Unsupported function '" + nm + "' with " + int_text(args.size()) + " arguments", id.line);
    nb::dict n = node("funcall");
    put(n, "name", make_str(nm));
    put(n, "args", args);
    if (in_value_) return {n, t, nm == "sqrt"};
    // Outside parameter values only sqrt stays a call; a ground call is
    // folded into its value now.
    if (is_ground(args)) {
        std::string where = nm + "()";
        nb::object v = eval_top(n, where, id.line);
        nb::dict num = node("number");
        put(num, "value", v);
        return {num, SType::Num, PyFloat_Check(v.ptr()) != 0};
    }
    if (nm != "sqrt")
        fail("Unsupported function '" + nm + "' over decision variables or loop variables: precompute its values "
             "in the data or in a parameter",
             id.line);
    return {n, t, true};
}

// ======================================================================
// Ground evaluation of inline values
// ======================================================================


nb::object to_number(nb::handle v, const std::string& owner, long line) {
    if (PyBool_Check(v.ptr())) return nb::int_(v.ptr() == Py_True ? 1 : 0);
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return nb::borrow(v);
    throw TextError{"Type mismatch in arithmetic: " + vantel::py_repr(v) + " in the value of '" + owner + "'", line};
}

bool truth(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object ModelParser::symbol_value(Symbol& s, const std::string& name, const std::string& owner, long line) {
    if (has_data_) {
        PyObject* v = PyDict_GetItemString(data_.ptr(), name.c_str());
        if (v) return nb::borrow(v);
    }
    if (s.value.is_valid()) return s.value;
    if (s.kind == "range_declaration_inline") return nb::none();
    fail("Parameter '" + name + "' not found in the data: the value of '" + owner + "' needs it" +
             (has_data_ ? std::string() : std::string(" (no data was given)")),
         line);
}

nb::object ModelParser::eval_name(const std::string& name, const std::string& owner, long line) {
    for (auto it = env_.rbegin(); it != env_.rend(); ++it)
        if (it->first == name) return it->second;
    Symbol* s = find_symbol(name);
    if (!s) fail("Undeclared symbol '" + name + "'", line);
    if (s->is_dvar || s->is_dexpr)
        fail("Unsupported use of the decision variable '" + name + "' in the value of '" + owner + "'", line);
    if (s->kind == "range_declaration_inline") {
        // A range used as a number means its end.
        return eval(s->decl["end"], owner, line);
    }
    if (s->kind == "range_declaration_external") {
        nb::object r = symbol_value(*s, name, owner, line);
        if (PyDict_Check(r.ptr()) && PyDict_GetItemString(r.ptr(), "end")) return r["end"];
        return r;
    }
    return symbol_value(*s, name, owner, line);
}

nb::object ModelParser::eval_indexed(nb::handle n, const std::string& owner, long line) {
    const std::string name = nb::cast<std::string>(n["name"]);
    Symbol* s = find_symbol(name);
    if (!s) fail("Undeclared symbol '" + name + "'", line);
    if (s->is_dvar) fail("Unsupported use of the decision variable '" + name + "' in the value of '" + owner + "'", line);
    nb::object cur = symbol_value(*s, name, owner, line);
    nb::list dims = nb::borrow<nb::list>(n["dimensions"]);
    std::vector<nb::object> keys;
    for (nb::handle d : dims) keys.push_back(eval(index_to_expr(d), owner, line));
    if (PyDict_Check(cur.ptr())) {
        nb::object key = keys[0];
        if (keys.size() > 1) {
            nb::list kl;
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
    nb::list decl_dims;
    if (PyDict_GetItemString(s->decl.ptr(), "dimensions")) decl_dims = nb::borrow<nb::list>(s->decl["dimensions"]);
    for (size_t k = 0; k < keys.size(); ++k) {
        if (!PyList_Check(cur.ptr()))
            fail("Parameter '" + name + "' not found with " + int_text(keys.size()) + " indices in the value of '" +
                     owner + "'",
                 line);
        Py_ssize_t pos = -1;
        nb::handle dim = k < decl_dims.size() ? decl_dims[k] : nb::handle();
        if (dim.is_valid() && PyDict_GetItemString(dim.ptr(), "start")) {
            nb::object start = eval(dim["start"], owner, line);
            nb::object off = owned(PyNumber_Subtract(to_number(keys[k], owner, line).ptr(), start.ptr()));
            if (!off.is_valid()) throw nb::python_error();
            pos = PyLong_Check(off.ptr()) ? PyLong_AsSsize_t(off.ptr()) : -1;
            if (pos == -1 && PyErr_Occurred()) PyErr_Clear();
        } else if (dim.is_valid() && is_kind(dim, "named_set_dimension") || (dim.is_valid() && is_kind(dim, "named_range_dimension"))) {
            std::string sn = nb::cast<std::string>(dim["name"]);
            Symbol* ss = find_symbol(sn);
            nb::object elems = ss ? symbol_value(*ss, sn, owner, line) : nb::none();
            if (PyDict_Check(elems.ptr()) && PyDict_GetItemString(elems.ptr(), "start")) {
                nb::object off = owned(PyNumber_Subtract(keys[k].ptr(), elems["start"].ptr()));
                if (!off.is_valid()) throw nb::python_error();
                pos = PyLong_AsSsize_t(off.ptr());
                if (pos == -1 && PyErr_Occurred()) PyErr_Clear();
            } else if (PyList_Check(elems.ptr())) {
                Py_ssize_t n_el = PyList_GET_SIZE(elems.ptr());
                for (Py_ssize_t i = 0; i < n_el; ++i) {
                    int eq = PyObject_RichCompareBool(PyList_GET_ITEM(elems.ptr(), i), keys[k].ptr(), Py_EQ);
                    if (eq < 0) throw nb::python_error();
                    if (eq) {
                        pos = i;
                        break;
                    }
                }
            }
        } else if (PyLong_Check(keys[k].ptr())) {
            pos = PyLong_AsSsize_t(keys[k].ptr()) - 1;
            if (pos == -2 && PyErr_Occurred()) PyErr_Clear();
        }
        if (pos < 0 || pos >= PyList_GET_SIZE(cur.ptr()))
            fail("Parameter '" + name + "' not found for the index " + vantel::py_repr(keys[k]) + " in the value of '" +
                     owner + "'",
                 line);
        cur = nb::borrow(PyList_GET_ITEM(cur.ptr(), pos));
    }
    return cur;
}

nb::object ModelParser::eval_funcall(nb::handle n, const std::string& owner, long line) {
    const std::string nm = nb::cast<std::string>(n["name"]);
    nb::list args = nb::borrow<nb::list>(n["args"]);
    if (nm == "card") {
        nb::handle a = args[0];
        if (!is_kind(a, "name")) fail("Unsupported argument of card() in the value of '" + owner + "'", line);
        std::string sn = nb::cast<std::string>(a["value"]);
        Symbol* s = find_symbol(sn);
        if (!s) fail("Undeclared symbol '" + sn + "'", line);
        nb::object v = symbol_value(*s, sn, owner, line);
        if (PyDict_Check(v.ptr()) && PyDict_GetItemString(v.ptr(), "type")) {
            nb::object span = owned(PyNumber_Subtract(v["end"].ptr(), v["start"].ptr()));
            if (!span.is_valid()) throw nb::python_error();
            return owned(PyNumber_Add(span.ptr(), nb::int_(1).ptr()));
        }
        if (s->kind == "range_declaration_inline") {
            nb::object a0 = eval(s->decl["start"], owner, line), b0 = eval(s->decl["end"], owner, line);
            nb::object span = owned(PyNumber_Subtract(b0.ptr(), a0.ptr()));
            if (!span.is_valid()) throw nb::python_error();
            return owned(PyNumber_Add(span.ptr(), nb::int_(1).ptr()));
        }
        Py_ssize_t len = PyObject_Length(v.ptr());
        if (len < 0) {
            PyErr_Clear();
            fail("Unsupported argument of card() in the value of '" + owner + "'", line);
        }
        return nb::int_(len);
    }
    nb::object x = to_number(eval(args[0], owner, line), owner, line);
    nb::object math = nb::module_::import_("math");
    if (nm == "abs") return owned(PyNumber_Absolute(x.ptr()));
    if (nm == "sqrt") {
        if (PyObject_RichCompareBool(x.ptr(), nb::int_(0).ptr(), Py_LT) == 1) fail("Unsupported sqrt of a negative number in the value of '" + owner + "'", line);
        return math.attr("sqrt")(x);
    }
    if (nm == "floor") return math.attr("floor")(x);
    if (nm == "ceil") return math.attr("ceil")(x);
    if (nm == "trunc") return math.attr("trunc")(x);
    if (nm == "round") return nb::module_::import_("builtins").attr("round")(x);
    fail("Unsupported function '" + nm + "'", line);
}

nb::list ModelParser::domain(nb::handle range, const std::string& owner, long line) {
    nb::list out;
    auto span = [&](nb::handle a, nb::handle b) {
        nb::object lo = to_number(a, owner, line), hi = to_number(b, owner, line);
        if (!PyLong_Check(lo.ptr()) || !PyLong_Check(hi.ptr())) fail("Range bounds must be integer-valued", line);
        long long l = 0, h = 0;
        if (!small_int(lo, l) || !small_int(hi, h)) fail("Unsupported size: range bounds in the value of '" + owner + "' are too large", line);
        spend(span_size(l, h), owner, line);
        for (long long i = l; i <= h; ++i) out.append(nb::int_(i));
    };
    if (is_kind(range, "range_specifier")) {
        span(eval(range["start"], owner, line), eval(range["end"], owner, line));
        return out;
    }
    const std::string name = nb::cast<std::string>(range["name"]);
    Symbol* s = find_symbol(name);
    if (!s) fail("Undeclared symbol '" + name + "'", line);
    if (s->kind == "range_declaration_inline") {
        span(eval(s->decl["start"], owner, line), eval(s->decl["end"], owner, line));
        return out;
    }
    if (is_kind(range, "indexed_set")) fail("Unsupported iteration over an array of sets in the value of '" + owner + "'", line);
    nb::object v = symbol_value(*s, name, owner, line);
    if (PyDict_Check(v.ptr()) && PyDict_GetItemString(v.ptr(), "start") && PyDict_GetItemString(v.ptr(), "end")) {
        span(v["start"], v["end"]);
        return out;
    }
    if (PyDict_Check(v.ptr()) || PyUnicode_Check(v.ptr()))
        fail("Unsupported data for the set '" + name + "' in the value of '" + owner + "'", line);
    PyObject* it = PyObject_GetIter(v.ptr());
    if (!it) {
        PyErr_Clear();
        fail("Unsupported data for the set '" + name + "' in the value of '" + owner + "'", line);
    }
    nb::object iter = nb::steal(it);
    while (PyObject* item = PyIter_Next(it)) {
        nb::object held = nb::steal(item);
        // tuples of a set of tuples arrive from the data as lists
        if (PyList_Check(item)) held = owned(PyList_AsTuple(item));
        out.append(held);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

nb::object ModelParser::eval_aggregate(nb::handle n, const std::string& kind, const std::string& owner, long line) {
    nb::list iters = nb::borrow<nb::list>(n["iterators"]);
    PyObject* filter = PyDict_GetItemString(n.ptr(), "index_constraint");
    nb::object result;
    if (kind == "sum") result = nb::int_(0);
    const size_t mark = env_.size();
    // Odometer over the iterators; each domain is taken when its loop starts.
    std::vector<nb::list> domains;
    std::vector<size_t> pos;
    std::function<void(size_t)> walk = [&](size_t k) {
        if (k == iters.size()) {
            spend(1, owner, line);
            if (filter && !truth(eval(filter, owner, line))) return;
            nb::object v = to_number(eval(n["expression"], owner, line), owner, line);
            if (!result.is_valid()) {
                result = v;
                return;
            }
            PyObject* r;
            if (kind == "sum") {
                r = PyNumber_Add(result.ptr(), v.ptr());
            } else {
                int less = PyObject_RichCompareBool(v.ptr(), result.ptr(), kind == "min_agg" ? Py_LT : Py_GT);
                if (less < 0) throw nb::python_error();
                r = less ? v.ptr() : result.ptr();
                Py_INCREF(r);
            }
            if (!r) throw nb::python_error();
            result = nb::steal(r);
            return;
        }
        nb::handle it = iters[k];
        nb::list dom = domain(it["range"], owner, line);
        const std::string var = nb::cast<std::string>(it["iterator"]);
        for (nb::handle value : dom) {
            env_.emplace_back(var, nb::borrow(value));
            walk(k + 1);
            env_.pop_back();
        }
    };
    try {
        walk(0);
    } catch (...) {
        env_.resize(mark);
        throw;
    }
    if (!result.is_valid()) fail("Unsupported " + std::string(kind == "min_agg" ? "min" : "max") +
                                     " over an empty range in the value of '" + owner + "'",
                                 line);
    return result;
}

bool ModelParser::is_ground(nb::handle n) {
    PyObject* o = n.ptr();
    if (stack_low()) return false;
    if (PyList_CheckExact(o)) {
        for (nb::handle item : nb::borrow<nb::list>(n))
            if (!is_ground(item)) return false;
        return true;
    }
    if (!PyDict_CheckExact(o)) return true;
    auto loop_or_var = [&](PyObject* name) {
        if (!name || !PyUnicode_Check(name)) return false;
        std::string nm = nb::cast<std::string>(nb::handle(name));
        if (find_loop(nm)) return true;
        Symbol* s = find_symbol(nm);
        return s && (s->is_dvar || s->is_dexpr);
    };
    if (is_kind(n, "name") && loop_or_var(PyDict_GetItemString(o, "value"))) return false;
    if ((is_kind(n, "name_reference_index") || is_kind(n, "indexed_name")) && loop_or_var(PyDict_GetItemString(o, "name")))
        return false;
    // The loop variables of a nested sum are out of scope here: only names
    // of enclosing loops and decision variables make a node non-ground.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value))
        if (!is_ground(value)) return false;
    return true;
}

nb::object ModelParser::eval(nb::handle n, const std::string& owner, long line) {
    if (!PyDict_CheckExact(n.ptr())) return nb::borrow(n);
    if (stack_low())
        fail("Unsupported nesting depth: the value of '" + owner + "' is nested too deeply to evaluate", line);
    const std::string kind = nb::cast<std::string>(n["type"]);
    if (kind == "sum" || kind == "min_agg" || kind == "max_agg") return eval_aggregate(n, kind, owner, line);
    if (kind == "field_access") {
        nb::object base = eval(n["base"], owner, line);
        const std::string field = nb::cast<std::string>(n["field"]);
        if (PyDict_Check(base.ptr())) {
            PyObject* v = PyDict_GetItemString(base.ptr(), field.c_str());
            if (v) return nb::borrow(v);
        }
        PyObject* st = PyDict_GetItemString(nb::handle(n["base"]).ptr(), "sem_type");
        Symbol* tt = st && PyUnicode_Check(st) ? tuple_type(nb::cast<std::string>(nb::handle(st))) : nullptr;
        if (tt && PyTuple_Check(base.ptr())) {
            Py_ssize_t k = 0;
            for (nb::handle fd : tt->decl["fields"]) {
                if (nb::cast<std::string>(fd["name"]) == field && k < PyTuple_GET_SIZE(base.ptr()))
                    return nb::borrow(PyTuple_GET_ITEM(base.ptr(), k));
                ++k;
            }
        }
        fail("Unsupported field access '." + field + "' in the value of '" + owner + "'", line);
    }
    if (kind == "number" || kind == "string_literal" || kind == "boolean_literal") return n["value"];
    if (kind == "parenthesized_expression") return eval(n["expression"], owner, line);
    if (kind == "name") return eval_name(nb::cast<std::string>(n["value"]), owner, line);
    if (kind == "indexed_name") return eval_indexed(n, owner, line);
    if (kind == "uminus") {
        nb::object v = to_number(eval(n["value"], owner, line), owner, line);
        return owned(PyNumber_Negative(v.ptr()));
    }
    if (kind == "not") return nb::bool_(!truth(eval(n["value"], owner, line)));
    if (kind == "and") {
        bool a = truth(eval(n["left"], owner, line));
        bool b = truth(eval(n["right"], owner, line));
        return nb::bool_(a && b);
    }
    if (kind == "or") {
        bool a = truth(eval(n["left"], owner, line));
        bool b = truth(eval(n["right"], owner, line));
        return nb::bool_(a || b);
    }
    if (kind == "implies") {
        bool a = truth(eval(n["left"], owner, line));
        bool b = truth(eval(n["right"], owner, line));
        return nb::bool_(!a || b);
    }
    if (kind == "conditional")
        return truth(eval(n["condition"], owner, line)) ? eval(n["then"], owner, line) : eval(n["else"], owner, line);
    if (kind == "tuple_literal") {
        nb::list vals;
        for (nb::handle e : n["elements"]) vals.append(eval(e, owner, line));
        return owned(PyList_AsTuple(vals.ptr()));
    }
    if (kind == "minl" || kind == "maxl") {
        nb::list vals;
        for (nb::handle e : n["args"]) vals.append(to_number(eval(e, owner, line), owner, line));
        return nb::module_::import_("builtins").attr(kind == "minl" ? "min" : "max")(vals);
    }
    if (kind == "funcall") return eval_funcall(n, owner, line);
    if (kind == "binop") {
        const std::string op = nb::cast<std::string>(n["op"]);
        nb::object a = eval(n["left"], owner, line);
        nb::object b = eval(n["right"], owner, line);
        int cmp = op == "==" ? Py_EQ : op == "!=" ? Py_NE : op == "<" ? Py_LT : op == "<=" ? Py_LE
                : op == ">" ? Py_GT : op == ">=" ? Py_GE : -1;
        if (cmp >= 0) {
            const bool na = PyLong_Check(a.ptr()) || PyFloat_Check(a.ptr());
            const bool nbv = PyLong_Check(b.ptr()) || PyFloat_Check(b.ptr());
            if (na != nbv || (!na && Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())))
                fail("Type mismatch in comparison: " + vantel::py_repr(a) + " " + op + " " + vantel::py_repr(b) +
                         " in the value of '" + owner + "'",
                     line);
            int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), cmp);
            if (r < 0) {
                PyErr_Clear();
                fail("Type mismatch in comparison in the value of '" + owner + "'", line);
            }
            return nb::bool_(r == 1);
        }
        a = to_number(a, owner, line);
        b = to_number(b, owner, line);
        PyObject* r = nullptr;
        if (op == "+") r = PyNumber_Add(a.ptr(), b.ptr());
        else if (op == "-") r = PyNumber_Subtract(a.ptr(), b.ptr());
        else if (op == "*") r = PyNumber_Multiply(a.ptr(), b.ptr());
        else {
            if (!truth(b)) fail("Division by zero in the value of '" + owner + "'", line);
            if (op == "/") {
                r = PyNumber_TrueDivide(a.ptr(), b.ptr());
            } else {
                // div and mod truncate toward zero, as in OPL (not Python's floor).
                if (!PyLong_Check(a.ptr()) || !PyLong_Check(b.ptr()))
                    fail("Type mismatch in arithmetic: '" + op + "' needs integers in the value of '" + owner + "'", line);
                nb::object aa = owned(PyNumber_Absolute(a.ptr())), ab = owned(PyNumber_Absolute(b.ptr()));
                nb::object q = owned(PyNumber_FloorDivide(aa.ptr(), ab.ptr()));
                if (!q.is_valid()) throw nb::python_error();
                const bool neg = (PyObject_RichCompareBool(a.ptr(), nb::int_(0).ptr(), Py_LT) == 1) !=
                                 (PyObject_RichCompareBool(b.ptr(), nb::int_(0).ptr(), Py_LT) == 1);
                if (neg) q = owned(PyNumber_Negative(q.ptr()));
                if (op == "div") return q;
                nb::object prod = owned(PyNumber_Multiply(b.ptr(), q.ptr()));
                r = PyNumber_Subtract(a.ptr(), prod.ptr());
            }
        }
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }
    fail("Unsupported expression in the value of '" + owner + "': " + kind, line);
}

}  // namespace

nb::dict parse_model(std::string_view text, nb::handle data) { return ModelParser(text, data).parse(); }

}  // namespace vantel::frontend
