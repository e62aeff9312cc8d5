// Names of the program, the declaration lookup, and the checks that keep
// decision variables out of Python truth tests and nonlinear terms out of
// the rows.
#include <optional>
#include <unordered_set>
#include <vector>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/progname.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/walk.hpp"
#include "support/work.hpp"

namespace vantel::fellmark {

// ---------------------------------------------------------------- helpers

bool is_seq(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// Callers count on this not returning: node_req reads the value as a dict right after the call,
// with no branch of its own for the failed check.
void malformed(const std::string& what) { raise_semantic("Malformed syntax tree: " + what); }

// A node that has no "type" leaves through node_req with a KeyError, so NotImplementedError is
// kept for kinds that are present but not handled.
void unsupported_kind(const char* what, nb::handle node) {
    node_req(node, "type");  // a node without a kind is a missing entry
    raise_semantic_as(PyExc_NotImplementedError, std::string(what) + " type '" + type_text(node) +
                                                     "' is not supported by the Gurobi code generator.");
}

void refuse(const std::string& message) { raise_semantic_as(PyExc_ValueError, message); }

// Fails with a KeyError when the key is absent. A key that is present with None passes and None is
// returned, so callers that need a real value test for it. The result owns its own reference.
nb::object node_req(nb::handle node, const char* key) {
    if (!PyDict_Check(node.ptr())) malformed("expected a node, got " + py_repr(node));
    PyObject* v = dict_item(node, key);
    if (!v) {
        // The kind goes into the message when there is one, as in "a 'X' node has no 'left'";
        // without a kind it reads "a node has no 'left'".
        std::string kind = ast::field_text(node, "type");
        raise_semantic_as(PyExc_KeyError, "Malformed syntax tree: a " + (kind.empty() ? std::string() : "'" + kind + "' ") +
                                              "node has no '" + key + "'");
    }
    return nb::borrow(v);
}

std::string str_of(nb::handle v) { return PyUnicode_Check(v.ptr()) ? std::string(str_view(v)) : py_str(v); }

// A kind that is not text is shown by its repr, so this can be used in error messages about broken
// nodes without failing on them.
std::string type_text(nb::handle node) {
    nb::object t = node_get(node, "type");
    return PyUnicode_Check(t.ptr()) ? std::string(str_view(t)) : py_repr(t);
}

std::string json_text(nb::handle v) { return json_literal(v); }

// Goes down in a loop, not by recursion, so many nested parentheses use no call stack; the guard
// is told of each one before the next is read. For ((x)) it steps twice and returns the node of x;
// a node that is no parenthesis comes back as it is.
nb::object unwrap_parens(nb::handle node) {
    nb::object n = nb::borrow(node);
    ChainGuard chain("A parenthesized expression");
    while (ast::kind(n) == Kind::Paren) {
        chain.step(n);
        n = node_get(n, "expression");
    }
    return n;
}

// Looks through parentheses first, so (a <= b) counts as a <= b does. With with_neq false a != b
// gives false, while the other comparisons still count.
bool is_comparison_node(nb::handle node, bool with_neq) {
    nb::object n = unwrap_parens(node);
    Kind k = ast::kind(n);
    if (k != Kind::Binop && k != Kind::Constraint) return false;
    Op op = ast::op(n);
    return ast::is_comparison(op) && (with_neq || op != Op::Ne);
}

// Compares the text of Name and NameReferenceIndex nodes found anywhere below the node. The base
// name of an IndexedName is not compared.
bool mentions_name(nb::handle node, const std::vector<std::string>& names) {
    return walk_nodes(node, [&](nb::handle n) {
        nb::object name;
        // The switch has no default, so a compiler that warns about unhandled enum values points
        // here when a Kind is added. The new kind must be given a case: without one, name stays a
        // null object and the text check below would read through it.
        switch (ast::kind(n)) {
            case Kind::Name: name = node_get(n, "value"); break;
            case Kind::NameReferenceIndex: name = node_get(n, "name"); break;
            case Kind::Unknown: case Kind::Number: case Kind::IndexedName: case Kind::Binop: case Kind::Uminus:
            case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Paren: case Kind::Not: case Kind::And:
            case Kind::Or: case Kind::Implies: case Kind::BooleanLiteral: case Kind::Conditional:
            case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl: case Kind::FieldAccess:
            case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex: case Kind::StringLiteral:
            case Kind::RangeIndex: case Kind::Constraint: case Kind::ImplicationConstraint:
            case Kind::ForallConstraint: case Kind::RangeSpecifier: case Kind::NamedRange: case Kind::NamedSet:
            case Kind::NamedRangeDimension: case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData:
            case Kind::Dvar: case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType:
            case Kind::SetOfTuples: case Kind::SetOfTuplesExternal: case Kind::SetOfTuplesArrayExternal:
            case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray: case Kind::TupleArrayExternal:
            case Kind::SetDeclaration: case Kind::RangeDeclarationInline: case Kind::RangeDeclarationExternal:
            case Kind::ParameterInline: case Kind::ParameterInlineIndexed: case Kind::ParameterExternal:
            case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
            case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
            case Kind::AuxVar: case Kind::Count: return false;
        }
        if (!PyUnicode_Check(name.ptr())) return false;
        for (const auto& x : names)
            if (x == str_view(name)) return true;
        return false;
    });
}

// ---------------------------------------------------------------- names

namespace {

// True for names that the generated program uses itself or that Python gives a meaning. Passed to
// escape_reserved_name by pyname, so a name added to the program's own vocabulary has to be added
// here too, or a model name could overwrite it.
bool reserved_base(std::string_view b) {
    static constexpr std::string_view own[] = {"model", "gp", "GRB", "math", "json", "itertools", "fractions", "hashlib",
                                               "results_container", "results", "solution", "stats", "v"};
    if (!is_safe_python_name(b)) return true;  // keywords
    if (b[0] == '_') return true;               // helpers and auxiliaries of the program
    for (auto p : own)
        if (p == b) return true;
    // Matched as prefixes, so cmp_aux_ followed by any number or text is taken as well.
    for (std::string_view pre : {std::string_view("cmp_aux_"), std::string_view("neq_flag_")})
        if (b.substr(0, pre.size()) == pre) return true;
    constexpr std::string_view idx = "_index";  // position maps of typed sets
    // The length is compared first because the subtraction is unsigned and would wrap for a
    // shorter name. For "pos_index", 9 - 6 = 3 and the text from position 3 on is "_index", so the
    // name is reserved.
    if (b.size() >= idx.size() && b.substr(b.size() - idx.size()) == idx) return true;
    return is_python_builtin(b);
}

}  // namespace

// Checks the name and returns it unchanged. Reserved words are not dealt with here; pyname does
// that, so text that becomes a Python variable has to go through pyname.
std::string Gurobi::model_name(nb::handle name, const char* what) {
    if (!PyUnicode_Check(name.ptr()))
        raise_semantic(std::string("The ") + what + " name must be a text, got " + py_repr(name));
    std::string_view s = str_view(name);
    if (!is_plain_identifier(s))
        raise_semantic(std::string("The ") + what + " name " + py_repr(name) +
                       " is not an identifier and cannot be written into the generated program");
    return std::string(s);
}

// The identifier check comes before the escape, so no other text gets into the program through a
// name. The result may differ from the model's name, so lookups in the data or the declarations
// must use the original one.
std::string Gurobi::pyname(std::string_view name) const {
    if (!is_plain_identifier(name))
        raise_semantic("The name " + str_repr(name) + " is not an identifier and cannot be written into the generated program");
    return escape_reserved_name(name, &reserved_base);
}

std::string Gurobi::pyname(nb::handle name) const { return pyname(model_name(name, "model")); }

// ---------------------------------------------------------------- declarations

void Gurobi::index_decls() {
    // Builds the index from nothing. If "declarations" is not a list, the index stays empty and
    // lookups find nothing.
    decls_by_name_.clear();
    decl_list_ = dict_get(ast, "declarations");
    decls_indexed_ = true;
    if (!PyList_Check(decl_list_.ptr())) return;
    for (nb::handle d : decl_list_) {
        if (!PyDict_Check(d.ptr())) malformed("a declaration is not a node: " + py_repr(d));
        nb::object n = node_get(d, "name");
        // A declaration without a name cannot be looked up, so it is left out and not treated as
        // an error.
        if (n.is_none()) continue;
        if (!PyUnicode_Check(n.ptr())) raise_semantic("The declared name must be a text, got " + py_repr(n));
        // A name declared more than once keeps all its declarations in the order of the list;
        // find_decl depends on that order when it returns the first that fits.
        decls_by_name_[std::string(str_view(n))].push_back(nb::borrow(d));
    }
}

// Returns nullptr for an undeclared name or one that is not text. The pointer leads into the index
// and is good until the index is rebuilt or cleared.
const std::vector<nb::object>* Gurobi::decls_named(nb::handle name) {
    // The index is rebuilt when "declarations" is a different object from the one indexed. The
    // comparison is by identity, and decl_list_ holds a reference so that the address cannot pass
    // to a new list. A change made inside the same list does not cause a rebuild.
    if (!decls_indexed_ || !decl_list_.is(dict_get(ast, "declarations"))) index_decls();
    if (!PyUnicode_Check(name.ptr())) return nullptr;
    auto it = decls_by_name_.find(std::string(str_view(name)));
    return it == decls_by_name_.end() ? nullptr : &it->second;
}

// Returns the first declaration of the name whose kind is in the list, or None. An empty list of
// kinds accepts the first declaration whatever its kind.
nb::object Gurobi::find_decl(nb::handle name, std::initializer_list<Kind> kinds) {
    if (const auto* ds = decls_named(name))
        for (const nb::object& d : *ds) {
            if (kinds.size() == 0) return d;
            Kind k = ast::kind(d);
            for (Kind want : kinds)
                if (k == want) return d;
        }
    return nb::none();
}

// The same search with the kinds given as a Python container of type texts; None accepts any kind.
nb::object Gurobi::find_decl_any(nb::handle name, nb::handle kinds) {
    if (const auto* ds = decls_named(name))
        for (const nb::object& d : *ds) {
            if (kinds.is_none()) return d;
            nb::object k = node_get(d, "type");
            int in = PySequence_Contains(kinds.ptr(), k.ptr());
            // A negative answer means that a comparison raised, and the pending Python error has
            // to be passed on before any other Python call is made.
            if (in < 0) throw nb::python_error();
            if (in) return d;
        }
    return nb::none();
}

bool Gurobi::is_set_name(nb::handle name) {
    return !find_decl(name, {Kind::SetOfTuples, Kind::SetOfTuplesExternal, Kind::SetDeclaration, Kind::TypedSet,
                             Kind::TypedSetExternal})
                .is_none();
}

// Prefers the keyed form of a parameter: for "cost" it looks for "cost__map" in the data first and
// falls back to "cost".
nb::object Gurobi::param_data(nb::handle name) {
    if (PyUnicode_Check(name.ptr())) {
        nb::object key = owned(PyUnicode_Concat(name.ptr(), interned("__map").ptr()));
        // a name the model declares is the user's own, never a keyed form
        if (dict_has(data, key) && !decls_named(key)) return dict_get(data, key);
    }
    return dict_get(data, name);
}

// Judges this one node and not what is below it; any_below supplies the descent. The first
// declaration of the name decides, since find_decl is called without kinds.
bool Gurobi::names_dvar(nb::handle n) {
    nb::object name;
    switch (ast::kind(n)) {
        case Kind::Name: name = node_get(n, "value"); break;
        case Kind::IndexedName: name = node_get(n, "name"); break;
        case Kind::Unknown: case Kind::Number: case Kind::NameReferenceIndex: case Kind::Binop: case Kind::Uminus:
        case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Paren: case Kind::Not: case Kind::And:
        case Kind::Or: case Kind::Implies: case Kind::BooleanLiteral: case Kind::Conditional:
        case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl: case Kind::FieldAccess:
        case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex: case Kind::StringLiteral:
        case Kind::RangeIndex: case Kind::Constraint: case Kind::ImplicationConstraint:
        case Kind::ForallConstraint: case Kind::RangeSpecifier: case Kind::NamedRange: case Kind::NamedSet:
        case Kind::NamedRangeDimension: case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData:
        case Kind::Dvar: case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType:
        case Kind::SetOfTuples: case Kind::SetOfTuplesExternal: case Kind::SetOfTuplesArrayExternal:
        case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray: case Kind::TupleArrayExternal:
        case Kind::SetDeclaration: case Kind::RangeDeclarationInline: case Kind::RangeDeclarationExternal:
        case Kind::ParameterInline: case Kind::ParameterInlineIndexed: case Kind::ParameterExternal:
        case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
        case Kind::AuxVar: case Kind::Count: return false;
    }
    if (name.is_none()) return false;
    Kind dk = ast::kind(find_decl(name));
    return dk == Kind::Dvar || dk == Kind::DvarIndexed;
}

template <class Test>
bool Gurobi::any_below(nb::handle node, Test&& test, AddressMap<bool>& memo) {
    if (!dvar_memo_on_) return walk_nodes(node, test);
    // While a program is written the tree stands still: every node the walk
    // finishes keeps its answer, so a chain asked level by level (a run of
    // '!', a long '&&') is walked once, not once per level.
    struct Frame {
        // The children are a list made for this frame. It keeps the borrowed child handles alive
        // and keeps the position valid should the node itself be changed meanwhile.
        nb::object node, children;
        Py_ssize_t next = 0;
        bool found = false;
    };
    std::vector<Frame> stack;
    // Holds the nodes that are entered but not finished. Meeting one of them again means a cycle;
    // meeting a finished node again is mere sharing and is no cycle.
    std::unordered_set<PyObject*> on_path;
    bool cycle = false;  // a node that contains itself: answers within it are partial, none kept
    auto keep = [&](nb::handle n, bool v) {
        // Once a cycle is seen, nothing more is kept for the rest of this walk. Answers kept
        // earlier stand, because those nodes were finished without running into an open one.
        if (cycle) return;
        memo.emplace(n.ptr(), v);
        // The memo is keyed by address, so the node must stay alive as long as its entry does;
        // otherwise a new object at the same address would get the old answer.
        dvar_memo_keep_.push_back(nb::borrow(n));
    };
    // The answer when known at once, else the node is entered.
    auto enter = [&](nb::handle n) -> std::optional<bool> {
        if (auto known = memo.find(n.ptr())) return *known;
        if (on_path.count(n.ptr())) {
            cycle = true;
            // False adds nothing here: the node is still open further down the stack and gathers
            // its answer from its other children.
            return false;
        }
        nb::object children;
        if (PyDict_Check(n.ptr())) {
            // A hit settles the node without entering its children, so they get no entries of
            // their own from this visit.
            if (test(n)) {
                keep(n, true);
                return true;
            }
            children = owned(PyDict_Values(n.ptr()));
        } else if (PyList_Check(n.ptr())) {
            children = owned(PyList_GetSlice(n.ptr(), 0, PyList_GET_SIZE(n.ptr())));
        } else {
            return false;
        }
        on_path.insert(n.ptr());
        stack.push_back(Frame{nb::borrow(n), std::move(children)});
        return std::nullopt;
    };
    if (auto v = enter(node)) return *v;
    bool result = false;
    while (!stack.empty()) {
        Frame& f = stack.back();
        // After a hit the remaining children are skipped, since the answer can no longer change.
        if (!f.found && f.next < PyList_GET_SIZE(f.children.ptr())) {
            nb::handle c = PyList_GET_ITEM(f.children.ptr(), f.next++);
            if (!PyDict_Check(c.ptr()) && !PyList_Check(c.ptr())) continue;
            // enter may push onto the stack and move the frames, which leaves f dangling. f is
            // touched only when enter gave an answer, and in that case nothing was pushed.
            if (auto v = enter(c)) f.found = f.found || *v;
            continue;
        }
        // Copied out because pop_back destroys the frame that f refers to; the keep and the erase
        // below also need f.node and so come before the pop.
        bool found = f.found;
        keep(f.node, found);
        on_path.erase(f.node.ptr());
        stack.pop_back();
        // The last frame to go is that of the node asked about. Any other hands its answer to its
        // parent: for !!x with x a decision variable, x gives true, the inner '!' takes it over
        // and then the outer one, and both are kept.
        if (stack.empty()) result = found;
        else stack.back().found = stack.back().found || found;
    }
    return result;
}

bool Gurobi::depends_on_dvar(nb::handle node) {
    return any_below(node, [&](nb::handle n) { return names_dvar(n); }, dvar_memo_);
}

// Empties the memos once 65536 nodes are held, which bounds the memory in a long program. It must
// not run during a walk, as any_below then holds a reference into them.
void Gurobi::statement_ends() {
    vantel::work::tick();
    if (dvar_memo_keep_.size() < (size_t{1} << 16)) return;
    // The three go together: dvar_memo_keep_ holds the nodes alive for both memos, so dropping it
    // alone would leave entries for addresses that may be reused.
    dvar_memo_.clear();
    value_memo_.clear();
    dvar_memo_keep_.clear();
}

// Turns the memo on for the guard's lifetime and remembers the earlier state, so guards can be
// nested. The tree must not be changed while one is alive.
Gurobi::DvarMemo::DvarMemo(Gurobi& g) : g_(g), was_(g.dvar_memo_on_) { g.dvar_memo_on_ = true; }

Gurobi::DvarMemo::~DvarMemo() {
    g_.dvar_memo_on_ = was_;
    // Only the outermost guard finds the memo was off before it, so an inner guard that ends
    // leaves the collected answers to the outer one.
    if (!was_) {
        g_.dvar_memo_.clear();
        g_.value_memo_.clear();
        g_.dvar_memo_keep_.clear();
    }
}

namespace {

// Whether a number anywhere in a value of the data or the tree (in dict
// values, lists and tuples) is one `number` picks.
template <class P>
bool holds_number(nb::handle v, const P& number) {
    NestingGuard depth("A parameter's value");
    PyObject* o = v.ptr();
    if (PyDict_Check(o)) return holds_number(owned(PyDict_Values(o)), number);  // a callback may change the dict
    if (PyList_Check(o) || PyTuple_Check(o)) {
        // A list is copied into a tuple here, so the length read once below stays right even if a
        // callback changes the list.
        nb::object items = owned(PySequence_Tuple(o));
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(items.ptr()); i < n; ++i)
            if (holds_number(nb::borrow(PyTuple_GET_ITEM(items.ptr(), i)), number)) return true;
        return false;
    }
    return number(o);
}

// A whole number at or past 2**53.
bool big_whole(PyObject* o) {
    // Python's bool is a subclass of int, so True and False have to be excluded by name.
    if (PyLong_Check(o) && !PyBool_Check(o)) {
        const double d = PyLong_AsDouble(o);
        // -1.0 is both the error value and the honest result for the int -1, so the pending error
        // tells them apart. It is cleared because a number too large for a double is an answer
        // here, not a failure.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // beyond any double
            return true;
        }
        // The bound itself counts. 2**53 - 1 converts exactly and gives false; 2**53 + 1 rounds to
        // 2**53 as a double and still gives true.
        return !(std::fabs(d) < tol::kMaxExactWhole);
    }
    // Every double past 2**53 is a whole number, and a whole threshold read from it is refused there.
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AS_DOUBLE(o);
        // Infinity and NaN are not whole numbers and give false.
        return std::isfinite(d) && std::fabs(d) >= tol::kMaxExactWhole;
    }
    return false;
}

// A float that is a whole number of at most 2**26 in size: read as the int it equals (exact as gurobipy holds
// it, as an int of the data is), so a row or an objective of whole data is written as it stands.
bool whole_float(PyObject* o) {
    // 3.0 and 67108864.0 qualify; 2.5 and 67108865.0 do not, and neither does the int 3, which
    // needs no such reading.
    if (!PyFloat_Check(o)) return false;
    const double d = PyFloat_AS_DOUBLE(o);
    return std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= 67108864.0;  // 2**26, as _vantel_q reads one
}

// The floats whole_float leaves over: 2.5, 67108865.0, infinity and NaN among them.
bool a_float(PyObject* o) { return PyFloat_Check(o) && !whole_float(o); }

// A whole number of 1e8 or more in size: beside a coefficient of 1 such a one spans what a scaled row
// holds, and at 1e15 a whole form's coefficient passes what the solvers hold.
bool large_whole(PyObject* o) {
    // Looks at ints alone: 100000000 gives true, 99999999 gives false, and the float 100000000.0
    // gives false.
    if (PyLong_Check(o) && !PyBool_Check(o)) {
        const double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // beyond any double
            return true;
        }
        return !(std::fabs(d) < 1e8);
    }
    return false;
}

}  // namespace

// A float literal past 2**53 reads as a float past 2**53: big_whole takes it by its value.
bool Gurobi::reads_value(nb::handle node, std::unordered_map<std::string, bool>& by_param, bool (*leaf)(PyObject*)) {
    return any_below(node, [&](nb::handle n) {
        const Kind k = ast::kind(n);
        if (k == Kind::Number) return holds_number(node_get(n, "value"), leaf);
        if (k != Kind::Name && k != Kind::IndexedName) return false;
        nb::object name = node_get(n, k == Kind::Name ? "value" : "name");
        if (!PyUnicode_Check(name.ptr())) return false;
        std::string key(str_view(name));
        // A parameter's data may be large, so it is searched once per name, and a negative answer
        // is stored too. These entries outlast the node memos, so they take the data as unchanged.
        auto it = by_param.find(key);
        if (it != by_param.end()) return it->second;
        nb::object decl = find_decl(name);
        // The kind is tested first, so the declaration's own value is read only from a parameter
        // declaration. A hit in either the data or that value is enough.
        bool found = ast::is_parameter_declaration(ast::kind(decl)) &&
                     (holds_number(param_data(name), leaf) || holds_number(node_get(decl, "value"), leaf));
        by_param.emplace(std::move(key), found);
        return found;
    }, value_memo_[&by_param]);
}

bool Gurobi::reads_big_whole(nb::handle node) { return reads_value(node, big_params_, big_whole); }

bool Gurobi::reads_float(nb::handle node) { return reads_value(node, float_params_, a_float); }

bool Gurobi::reads_whole_float(nb::handle node) { return reads_value(node, whole_float_params_, whole_float); }

bool Gurobi::reads_large_whole(nb::handle node) { return reads_value(node, large_params_, large_whole); }

// Finds a product with no decision variable on either side. In (a * b) * x with a and b data, the
// inner product counts; a * x alone does not.
bool Gurobi::reads_data_product(nb::handle node) {
    return walk_nodes(node, [&](nb::handle n) {
        return ast::kind(n) == Kind::Binop && ast::op(n) == Op::Mul && !depends_on_dvar(node_get(n, "left")) &&
               !depends_on_dvar(node_get(n, "right"));
    });
}

bool Gurobi::reads_filtered_sum(nb::handle node) {
    return walk_nodes(node, [](nb::handle n) {
        return ast::kind(n) == Kind::Sum && !node_get(n, "index_constraint").is_none();
    });
}

// A condition decided by data alone does not count; the formula or conditional must itself have a
// decision variable below it.
bool Gurobi::holds_condition(nb::handle node) {
    return walk_nodes(node, [&](nb::handle n) {
        return (is_formula(n) || ast::kind(n) == Kind::Conditional) && depends_on_dvar(n);
    });
}

// The operands do not matter: x / 2 counts as much as a / b.
bool Gurobi::reads_quotient(nb::handle node) {
    return walk_nodes(node, [](nb::handle n) { return ast::kind(n) == Kind::Binop && ast::op(n) == Op::Div; });
}

// ---------------------------------------------------------------- forms neither back end writes

namespace {

// None means that nothing was found. Division, Product and Function are the nonlinear terms; the
// others are places where a decision variable stands but a known value is needed. A new entry
// needs a text in form_text and a decision in nonlinear, which picks the message.
enum class Form { None, Division, Product, Function, Conditional, MinMax, FilteredSum, Index };

const char* form_text(Form f) {
    switch (f) {
        case Form::Division: return "a division by a decision variable";
        case Form::Product: return "a product of decision variables";
        case Form::Function: return "a function of decision variables";
        case Form::Conditional: return "a conditional expression on decision variables";
        case Form::MinMax: return "minl/maxl over decision variables";
        case Form::FilteredSum: return "a sum filtered on decision variables";
        case Form::Index: return "a decision variable used as an index";
        case Form::None: break;
    }
    return "";
}

bool nonlinear(Form f) { return f == Form::Division || f == Form::Product || f == Form::Function; }

// The first form of `e` that neither back end writes: a nonlinear term or a
// decision variable where the program needs a value it can test.
Form unsupported_walk(Gurobi& g, nb::handle e) {
    NestingGuard depth("An expression");
    auto dv = [&](nb::handle n) { return g.depends_on_dvar(n); };
    auto either = [&](nb::handle a, nb::handle b) {
        Form f = unsupported_walk(g, a);
        return f != Form::None ? f : unsupported_walk(g, b);
    };
    switch (ast::kind(e)) {
        case Kind::Binop: {
            Op op = ast::op(e);
            if (op == Op::Add || op == Op::Sub) {
                // A run of '+' and '-' is read as a flat list of operands and walked in a loop, so
                // a sum of many terms does not add a level of recursion and nesting for each of
                // them.
                AddChain chain = additive_chain(e);
                // A '+' without both operands is no chain: its sides are read below.
                if (!chain.rest.empty()) {
                    Form f = unsupported_walk(g, chain.first);
                    for (size_t i = 0; f == Form::None && i < chain.rest.size(); ++i)
                        f = unsupported_walk(g, chain.rest[i].first);
                    return f;
                }
            }
            nb::object l = node_get(e, "left"), r = node_get(e, "right");
            // The divisor alone matters: x / n with n data goes on to the operands, n / x is
            // refused.
            if (op == Op::Div && dv(r)) return Form::Division;
            // Both sides must depend on a decision variable. 2 * x passes, while (2 * x) * y is a
            // product since the left side depends on x and the right on y.
            if (op == Op::Mul && dv(l) && dv(r)) return Form::Product;
            return either(l, r);
        }
        case Kind::Constraint:
        case Kind::And:
        case Kind::Or:
        case Kind::Implies: return either(node_get(e, "left"), node_get(e, "right"));
        case Kind::Not:
        case Kind::Uminus: return unsupported_walk(g, node_get(e, "value"));
        case Kind::Paren: return unsupported_walk(g, node_get(e, "expression"));
        case Kind::Conditional:
            // The condition must be decided by data, but the branches may hold decision variables:
            // n > 0 ? x : y passes and x > 0 ? 1 : 2 does not.
            if (dv(node_get(e, "condition"))) return Form::Conditional;
            return either(node_get(e, "then"), node_get(e, "else"));
        case Kind::Minl:
        // One question for the whole node is enough: the forms all need a decision variable, so
        // arguments without one have nothing left to find. The same holds for function calls.
        case Kind::Maxl: return dv(e) ? Form::MinMax : Form::None;
        case Kind::Funcall: return dv(e) ? Form::Function : Form::None;
        case Kind::Sum: {
            nb::object f = node_get(e, "index_constraint");
            // The filter is judged before the summed expression, so sum(i in R : x[i] > 0) of a
            // product is reported as a filtered sum.
            if (!f.is_none() && dv(f)) return Form::FilteredSum;
            return unsupported_walk(g, node_get(e, "expression"));
        }
        // Asks about the dimensions and not the node, because the indexed name may itself be a
        // decision variable: x[i] passes, c[x] does not.
        case Kind::IndexedName: return dv(node_get(e, "dimensions")) ? Form::Index : Form::None;
        // The children of these kinds are not entered, so None for such a node says nothing about
        // its parts.
        case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::NameReferenceIndex: case Kind::MinAgg:
        case Kind::MaxAgg: case Kind::BooleanLiteral: case Kind::TupleLiteral: case Kind::FieldAccess:
        case Kind::FieldAccessIndex: case Kind::NumberLiteralIndex: case Kind::StringLiteral: case Kind::RangeIndex:
        case Kind::ImplicationConstraint: case Kind::ForallConstraint: case Kind::RangeSpecifier:
        case Kind::NamedRange: case Kind::NamedSet: case Kind::NamedRangeDimension: case Kind::NamedSetDimension:
        case Kind::IndexedSet: case Kind::RangeData: case Kind::Dvar: case Kind::DvarIndexed: case Kind::Dexpr:
        case Kind::DexprIndexed: case Kind::TupleType: case Kind::SetOfTuples: case Kind::SetOfTuplesExternal:
        case Kind::SetOfTuplesArrayExternal: case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray:
        case Kind::TupleArrayExternal: case Kind::SetDeclaration: case Kind::RangeDeclarationInline:
        case Kind::RangeDeclarationExternal: case Kind::ParameterInline: case Kind::ParameterInlineIndexed:
        case Kind::ParameterExternal: case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
        case Kind::AuxVar: case Kind::Count: break;
    }
    return Form::None;
}

}  // namespace

// Judges the first form found. An empty text therefore means no form at all or a first form that
// is not a nonlinear term.
std::string Gurobi::nonlinear_term(nb::handle node) {
    Form f = unsupported_walk(*this, node);
    return nonlinear(f) ? form_text(f) : std::string();
}

void Gurobi::refuse_unsupported(nb::handle node, const std::string& where) {
    Form f = unsupported_walk(*this, node);
    if (f == Form::None) return;
    if (nonlinear(f))
        raise_semantic(std::string("Unsupported nonlinear term: ") + form_text(f) + " in " + where +
                       ". Only linear expressions of decision variables are written.");
    raise_semantic(std::string("Unsupported form: ") + form_text(f) + " in " + where +
                   ". Conditions, filters, indices and minl/maxl arguments must be decided by data and loop "
                   "variables.");
}

// ---------------------------------------------------------------- collector support

int Gurobi::traverse(visitproc visit, void* arg) {
    // Py_VISIT expects the parameters to be called visit and arg and returns from this function on
    // a nonzero result. It skips null members. A member holding Python objects that is not listed
    // hides cycles through it from the collector.
    for (PyObject* o : {ast.ptr(), data.ptr(), var_map.ptr(), dict_params.ptr(), tuple_types.ptr(), active_label.ptr(),
                        decl_list_.ptr(), lines_.ptr(), line_hook.ptr(), active_ranges.ptr(), sum_meta.ptr(),
                        sum_key_map.ptr(), sum_seen_.ptr()})
        Py_VISIT(o);
    // The index owns a reference of its own to each declaration, apart from the one the list
    // holds, so these are visited as well.
    for (auto& [name, ds] : decls_by_name_)
        for (auto& d : ds) Py_VISIT(d.ptr());
    return 0;
}

void Gurobi::clear() {
    decls_by_name_.clear();
    // Reset along with the map, since decls_named takes a set flag to mean that the index is
    // filled.
    decls_indexed_ = false;
    decl_list_ = nb::object();
    ast = nb::none();
    line_hook = nb::none();
    // Emptied in place: a collector's clear must not allocate.
    PyDict_Clear(data.ptr());
    PyDict_Clear(var_map.ptr());
    PyDict_Clear(active_ranges.ptr());
    PyDict_Clear(sum_meta.ptr());
    PyDict_Clear(sum_key_map.ptr());
    PyDict_Clear(sum_seen_.ptr());
    // Deletes the whole range in place. An error is dropped because this function has no way to
    // report one.
    if (PyList_SetSlice(lines_.ptr(), 0, PyList_GET_SIZE(lines_.ptr()), nullptr) < 0) PyErr_Clear();
    dict_params = nb::none();
    tuple_types = nb::none();
    active_label = nb::none();
}

}  // namespace vantel::fellmark
