// The generator's state, its line buffer, the fixed frame of the program,
// the objective, constraint dispatch with names and labels, and the checks
// that keep decision variables out of Python truth tests.
#include <cmath>

#include "fellmark/fellmark.hpp"
#include "support/walk.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/progname.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"

namespace vantel::fellmark {

// ---------------------------------------------------------------- helpers

bool is_seq(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

bool mentions_name(nb::handle node, const std::vector<std::string>& names) {
    return walk_nodes(node, [&](nb::handle n) {
        std::string k = kind_of(n);
        nb::object name;
        if (k == "name") name = dict_get(n, "value");
        else if (k == "name_reference_index") name = dict_get(n, "name");
        if (!name.is_valid() || !PyUnicode_Check(name.ptr())) return false;
        for (const auto& x : names)
            if (x == str_view(name)) return true;
        return false;
    });
}

nb::object node_get(nb::handle node, const char* key) { return dict_get(node, key); }

void malformed(const std::string& what) { raise_semantic("Malformed syntax tree: " + what); }

nb::object node_req(nb::handle node, const char* key) {
    if (!PyDict_Check(node.ptr())) malformed("expected a node, got " + py_repr(node));
    PyObject* v = dict_item(node, key);
    if (!v) malformed("a '" + kind_of(node) + "' node has no '" + key + "'");
    return nb::borrow(v);
}

std::string str_of(nb::handle v) { return PyUnicode_Check(v.ptr()) ? std::string(str_view(v)) : py_str(v); }

bool is_param_kind(const std::string& k) {
    for (const char* p : kParamKinds)
        if (k == p) return true;
    return false;
}

nb::object unwrap_parens(nb::handle node) {
    nb::object n = nb::borrow(node);
    while (kind_of(n) == "parenthesized_expression") n = node_get(n, "expression");
    return n;
}

bool is_comparison_node(nb::handle node, bool with_neq) {
    nb::object n = unwrap_parens(node);
    std::string k = kind_of(n);
    if (k != "binop" && k != "constraint") return false;
    std::string op = op_of(n);
    return is_comparison_op(op) && (with_neq || op != "!=");
}

namespace {

void append_json_str(std::string& out, nb::handle s) {
    // Read by code points so that every character is written as Python reads
    // it back (a character beyond the BMP as \U........, not as the surrogate
    // pair JSON would use).
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    out += '"';
    char tmp[16];
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s.ptr(), i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (c < 0x20 || (c >= 0x7f && c <= 0xffff)) {
            std::snprintf(tmp, sizeof tmp, "\\u%04x", static_cast<unsigned>(c));
            out += tmp;
        } else if (c > 0xffff) {
            std::snprintf(tmp, sizeof tmp, "\\U%08x", static_cast<unsigned>(c));
            out += tmp;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace

std::string json_text(nb::handle v) {
    PyObject* o = v.ptr();
    if (PyBool_Check(o)) return o == Py_True ? "True" : "False";
    if (PyUnicode_CheckExact(o)) {
        std::string out;
        append_json_str(out, v);
        return out;
    }
    if (PyLong_CheckExact(o)) return py_repr(v);
    if (PyFloat_CheckExact(o) && std::isfinite(PyFloat_AS_DOUBLE(o))) return float_repr(PyFloat_AS_DOUBLE(o));
    return py_literal(v);
}

// ---------------------------------------------------------------- names

namespace {

bool reserved_base(std::string_view b) {
    static constexpr std::string_view own[] = {"model", "gp", "GRB", "math", "json", "itertools",
                                               "results_container", "results", "solution", "stats", "v"};
    if (!is_safe_python_name(b)) return true;  // keywords
    if (b[0] == '_') return true;               // helpers and auxiliaries of the program
    for (auto p : own)
        if (p == b) return true;
    for (std::string_view pre : {std::string_view("cmp_aux_"), std::string_view("neq_flag_")})
        if (b.substr(0, pre.size()) == pre) return true;
    constexpr std::string_view idx = "_index";  // position maps of typed sets
    if (b.size() >= idx.size() && b.substr(b.size() - idx.size()) == idx) return true;
    return is_python_builtin(b);
}

}  // namespace

std::string Gurobi::model_name(nb::handle name, const char* what) {
    if (!PyUnicode_Check(name.ptr()))
        raise_semantic(std::string("The ") + what + " name must be a text, got " + py_repr(name));
    std::string_view s = str_view(name);
    if (!is_plain_identifier(s))
        raise_semantic(std::string("The ") + what + " name " + py_repr(name) +
                       " is not an identifier and cannot be written into the generated program");
    return std::string(s);
}

std::string Gurobi::pyname(std::string_view name) const {
    if (!is_plain_identifier(name))
        raise_semantic("The name " + str_repr(name) + " is not an identifier and cannot be written into the generated program");
    return escape_reserved_name(name, &reserved_base);
}

std::string Gurobi::pyname(nb::handle name) const { return pyname(model_name(name, "model")); }

// ---------------------------------------------------------------- declarations

void Gurobi::index_decls() {
    decls_by_name_.clear();
    decl_list_ = dict_get(ast, "declarations");
    decls_indexed_ = true;
    if (!PyList_Check(decl_list_.ptr())) return;
    for (nb::handle d : decl_list_) {
        if (!PyDict_Check(d.ptr())) malformed("a declaration is not a node: " + py_repr(d));
        nb::object n = dict_get(d, "name");
        if (n.is_none()) continue;
        if (!PyUnicode_Check(n.ptr())) raise_semantic("The declared name must be a text, got " + py_repr(n));
        decls_by_name_[std::string(str_view(n))].push_back(nb::borrow(d));
    }
}

nb::object Gurobi::find_decl(nb::handle name, std::initializer_list<const char*> kinds) {
    if (!decls_indexed_ || !decl_list_.is(dict_get(ast, "declarations"))) index_decls();
    if (!PyUnicode_Check(name.ptr())) return nb::none();
    auto it = decls_by_name_.find(std::string(str_view(name)));
    if (it == decls_by_name_.end()) return nb::none();
    for (const nb::object& d : it->second) {
        if (kinds.size() == 0) return d;
        std::string k = kind_of(d);
        for (const char* want : kinds)
            if (k == want) return d;
    }
    return nb::none();
}

nb::object Gurobi::find_decl_any(nb::handle name, nb::handle kinds) {
    if (!decls_indexed_ || !decl_list_.is(dict_get(ast, "declarations"))) index_decls();
    if (!PyUnicode_Check(name.ptr())) return nb::none();
    auto it = decls_by_name_.find(std::string(str_view(name)));
    if (it == decls_by_name_.end()) return nb::none();
    for (const nb::object& d : it->second) {
        if (kinds.is_none()) return d;
        nb::object k = dict_get(d, "type");
        int in = PySequence_Contains(kinds.ptr(), k.ptr());
        if (in < 0) throw nb::python_error();
        if (in) return d;
    }
    return nb::none();
}

bool Gurobi::is_set_name(nb::handle name) {
    return !find_decl(name, {"set_of_tuples", "set_of_tuples_external", "set_declaration", "typed_set",
                             "typed_set_external"})
                .is_none();
}

nb::object Gurobi::param_data(nb::handle name) {
    if (PyUnicode_Check(name.ptr())) {
        nb::object key = owned(PyUnicode_Concat(name.ptr(), interned("__map").ptr()));
        if (dict_has(data, key)) return dict_get(data, key);
    }
    return dict_get(data, name);
}

bool Gurobi::depends_on_dvar(nb::handle node) {
    return walk_nodes(node, [&](nb::handle n) {
        std::string k = kind_of(n);
        nb::object name;
        if (k == "name") name = dict_get(n, "value");
        else if (k == "indexed_name") name = dict_get(n, "name");
        if (!name.is_valid() || name.is_none()) return false;
        std::string dk = kind_of(find_decl(name));
        return dk == "dvar" || dk == "dvar_indexed";
    });
}

// The first form of `node` that neither back end writes: a nonlinear term or
// a decision variable where the program needs a value it can test; empty
// when none.
static std::string unsupported_walk(Gurobi& g, nb::handle e) {
    NestingGuard depth("An expression");
    std::string k = kind_of(e);
    if (k.empty()) return {};
    auto dv = [&](nb::handle n) { return g.depends_on_dvar(n); };
    if (k == "binop") {
        std::string op = op_of(e);
        if (op == "+" || op == "-") {
            AddChain chain = additive_chain(e);
            std::string f = unsupported_walk(g, chain.first);
            for (size_t i = 0; f.empty() && i < chain.rest.size(); ++i) f = unsupported_walk(g, chain.rest[i].first);
            return f;
        }
        nb::object l = node_get(e, "left"), r = node_get(e, "right");
        if (op == "/" && dv(r)) return "a division by a decision variable";
        if (op == "*" && dv(l) && dv(r)) return "a product of decision variables";
        std::string f = unsupported_walk(g, l);
        return f.empty() ? unsupported_walk(g, r) : f;
    }
    if (k == "constraint" || k == "and" || k == "or" || k == "implies") {
        std::string f = unsupported_walk(g, node_get(e, "left"));
        return f.empty() ? unsupported_walk(g, node_get(e, "right")) : f;
    }
    if (k == "not" || k == "uminus") return unsupported_walk(g, node_get(e, "value"));
    if (k == "parenthesized_expression") return unsupported_walk(g, node_get(e, "expression"));
    if (k == "conditional") {
        if (dv(node_get(e, "condition"))) return "a conditional expression on decision variables";
        std::string t = unsupported_walk(g, node_get(e, "then"));
        return t.empty() ? unsupported_walk(g, node_get(e, "else")) : t;
    }
    if (k == "minl" || k == "maxl") return dv(e) ? "minl/maxl over decision variables" : std::string();
    if (k == "funcall") return dv(e) ? "a function of decision variables" : std::string();
    if (k == "sum") {
        nb::object f = node_get(e, "index_constraint");
        if (!f.is_none() && dv(f)) return "a sum filtered on decision variables";
        return unsupported_walk(g, node_get(e, "expression"));
    }
    if (k == "indexed_name") {
        nb::object dims = node_get(e, "dimensions");
        if (dv(dims)) return "a decision variable used as an index";
    }
    return {};
}

void Gurobi::refuse_unsupported(nb::handle node, const char* where) {
    std::string form = unsupported_walk(*this, node);
    if (form.empty()) return;
    if (form.rfind("a division", 0) == 0 || form.rfind("a function", 0) == 0 || form.rfind("a product", 0) == 0)
        raise_semantic("Unsupported nonlinear term: " + form + " in " + where +
                       ". Only linear expressions of decision variables are written.");
    raise_semantic("Unsupported form: " + form + " in " + where +
                   ". Conditions, filters, indices and minl/maxl arguments must be decided by data and loop "
                   "variables.");
}

int Gurobi::traverse(visitproc visit, void* arg) {
    for (PyObject* o : {ast.ptr(), data.ptr(), var_map.ptr(), dict_params.ptr(), tuple_types.ptr(), active_label.ptr(),
                        decl_list_.ptr(), lines_.ptr()})
        Py_VISIT(o);
    for (auto& [name, ds] : decls_by_name_)
        for (auto& d : ds) Py_VISIT(d.ptr());
    return 0;
}

void Gurobi::clear() {
    decls_by_name_.clear();
    decls_indexed_ = false;
    decl_list_ = nb::object();
    ast = nb::none();
    // Emptied in place: a collector's clear must not allocate.
    PyDict_Clear(data.ptr());
    PyDict_Clear(var_map.ptr());
    if (PyList_SetSlice(lines_.ptr(), 0, PyList_GET_SIZE(lines_.ptr()), nullptr) < 0) PyErr_Clear();
    dict_params = nb::none();
    tuple_types = nb::none();
    active_label = nb::none();
}

// ---------------------------------------------------------------- buffer

void Gurobi::line(std::string_view text) {
    // One item per line: a text with line ends is split.
    std::string pad;
    for (long i = 0; i < indent; ++i) pad += "    ";
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        std::string_view part = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        nb::str item = new_str(pad + std::string(part));
        if (PyList_Append(lines_.ptr(), item.ptr()) < 0) throw nb::python_error();
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// ---------------------------------------------------------------- frame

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
}

nb::str Gurobi::generate() {
    index_decls();
    auto at = [&](int level, std::string_view text) {
        Indent in(*this, level);
        line(text);
    };
    for (const char* l : {"import gurobipy as gp", "from gurobipy import GRB",
                          "import itertools  # needed for multi-index forall", "import math  # for math.sqrt and friends",
                          ""})
        line(l);
    line("def _safe_get(container, key, default=0):");
    at(1, "try:");
    at(2, "return container[key]");
    at(1, "except Exception:");
    at(2, "return default");
    line("");
    // The helpers go here when the program needs them.
    size_t helpers_at = line_count();
    uses_reads = uses_logic = uses_rows = false;

    data_section();

    line("model = gp.Model('OPLModel')");
    line("model.Params.OutputFlag = 1");
    line("model.Params.LogToConsole = 1");
    // The tolerances the rows are written for, whatever a gurobi.env says.
    line("model.Params.FeasibilityTol = " + float_repr(tol::kPrimalFeasibility));
    line("model.Params.IntFeasTol = " + float_repr(tol::kIntegrality));
    size_t focus_at = line_count();
    line("");

    nb::object decls = dict_get(ast, "declarations");
    declarations(decls.is_none() ? nb::object(new_list()) : decls);
    nb::object cons = dict_get(ast, "constraints");
    if (cons.is_none()) cons = new_list();
    // Bounds first: the objective's conditions size their rows with them too.
    collect_bounds(cons);
    objective(dict_get(ast, "objective"));
    constraints(cons);
    // The later position first: inserting there leaves the earlier one in place.
    if (uses_logic) {
        // Binaries that switch rows: solutions that hold once they are rounded.
        std::string pad;
        for (long i = 0; i < indent; ++i) pad += "    ";
        nb::str focus = new_str(pad + "model.Params.IntegralityFocus = 1");
        if (PyList_Insert(lines_.ptr(), static_cast<Py_ssize_t>(focus_at), focus.ptr()) < 0) throw nb::python_error();
    }
    if (uses_reads || uses_rows || uses_logic) insert_block(helpers_at, program_helpers(uses_reads, uses_rows || uses_logic));

    line("print(f'Vantel/Gurobi: variables={model.NumVars}, constraints={model.NumConstrs}, sense={model.ModelSense}')");
    line("try:");
    at(1, "_vantel_progress_callback");
    line("except NameError:");
    at(1, "_vantel_progress_callback = None");
    line("if _vantel_progress_callback is not None:");
    at(1, "model.optimize(_vantel_progress_callback)");
    line("else:");
    at(1, "model.optimize()");
    line("if model.status == GRB.INF_OR_UNBD:");
    // A second optimize would continue the first search, whose dual
    // reductions cut off what decides the status: start it again.
    at(1, "model.reset()");
    at(1, "model.setParam(GRB.Param.DualReductions, 0)");
    at(1, "if _vantel_progress_callback is not None:");
    at(2, "model.optimize(_vantel_progress_callback)");
    at(1, "else:");
    at(2, "model.optimize()");
    // The point reported: polished when binaries switch rows.
    std::string point = "model";
    if (uses_logic) {
        point = "_vantel_point";
        line("_vantel_point = _vantel_polish(model)");
    }
    line("");

    line("results = {}");
    if (uses_logic) {
        line("if model.status == GRB.OPTIMAL and _vantel_point is None:");
        at(1, "print('The optimal point does not hold once its integer variables are rounded')");
        at(1, "results['status'] = 'ERROR'");
        at(1, "results['message'] = (\"Gurobi's optimal point does not hold once its integer variables are rounded to \"");
        at(1, "                      'whole values: the model is too close to the solver tolerances')");
        line("elif model.status == GRB.OPTIMAL:");
    } else {
        line("if model.status == GRB.OPTIMAL:");
    }
    at(1, "print('Optimal solution found:')");
    at(1, "solution = {}");
    at(1, "for v in " + point + ".getVars():");
    at(2, "print(f'{v.VarName}: {v.X}')");
    // Names Gurobi could not hold are reported as the model writes them.
    at(2, (uses_rows || uses_logic) ? "solution[_vantel_readable.get(v.VarName, v.VarName)] = v.X"
                                    : "solution[v.VarName] = v.X");
    at(1, "print(f'Objective value: {" + point + ".ObjVal}')");
    at(1, "results['solution'] = solution");
    at(1, "results['objective_value'] = " + point + ".ObjVal");
    at(1, "results['status'] = 'OPTIMAL'");
    at(1, "stats = {}");
    at(1, "try:");
    at(2, "stats['MIPGap'] = model.MIPGap");
    at(1, "except AttributeError:");
    at(2, "stats['MIPGap'] = None");
    at(1, "stats['Runtime'] = model.Runtime");
    at(1, "stats['NodeCount'] = model.NodeCount");
    at(1, "stats['IterCount'] = model.IterCount");
    at(1, "results['stats'] = stats");
    line("elif model.status == GRB.INF_OR_UNBD:");
    at(1, "print('Model is infeasible or unbounded')");
    at(1, "results['status'] = 'INF_OR_UNBD'");
    line("elif model.status == GRB.INFEASIBLE:");
    at(1, "print('Model is infeasible')");
    at(1, "results['status'] = 'INFEASIBLE'");
    line("elif model.status == GRB.UNBOUNDED:");
    at(1, "print('Model is unbounded')");
    at(1, "results['status'] = 'UNBOUNDED'");
    line("else:");
    at(1, "print(f'Optimization ended with status {model.status}')");
    at(1, "results['status'] = f'OPTIMIZATION_STATUS_{model.status}'");
    line("results_container['gurobi_output'] = results");
    nb::str sep = new_str("\n");
    return nb::steal<nb::str>(owned(PyUnicode_Join(sep.ptr(), lines_.ptr())).release());
}

// ---------------------------------------------------------------- objective

void Gurobi::objective(nb::handle node) {
    // No objective: a feasibility model, objective 0 (as the SciPy back end).
    std::string sense = "GRB.MINIMIZE";
    std::string text = "0";
    if (!node.is_none()) {
        nb::object type = node_req(node, "type");
        nb::object e = node_req(node, "expression");
        if (PyUnicode_Check(type.ptr()) && PyUnicode_CompareWithASCIIString(type.ptr(), "maximize") == 0)
            sense = "GRB.MAXIMIZE";
        refuse_unsupported(e, "the objective");
        text = expr(e, Scope());
    }
    line("model.setObjective(" + text + ", " + sense + ")");
    line("");
}

// ---------------------------------------------------------------- constraints

void Gurobi::constraints(nb::handle list) {
    line("# Constraints");
    if (!PyList_Check(list.ptr())) malformed("the constraints are not a list: " + py_repr(list));
    in_constraints = true;
    Py_ssize_t i = 0;
    for (nb::handle c : list) constraint(c, "c" + int_text(i++), Scope());
    in_constraints = false;
    line("");
}

bool name_fits(std::string_view utf8) {
    if (utf8.size() > static_cast<size_t>(kNameMax)) return false;
    for (unsigned char c : utf8)
        if (c == 0 || c >= 0x80) return false;
    return true;
}

namespace {

// Room a name keeps for the suffixes the rows add to it.
constexpr size_t kSuffixRoom = 20;
// Text of a whole loop value: at most a sign and 19 digits.
constexpr size_t kWholeValueText = 20;

}  // namespace

std::string Gurobi::solver_name(const std::string& text, bool fits) {
    if (fits) return text;
    uses_rows = true;
    return "_vantel_cname(" + text + ")";
}

std::string Gurobi::name_expr(const std::string& prefix, const std::string& suffix) {
    bool label = !active_label.is_none() && PyUnicode_Check(active_label.ptr()) && nb::len(active_label) > 0;
    if (!label) return solver_name(str_repr(prefix + suffix), name_fits(prefix + suffix));
    std::string l(str_view(active_label));
    if (suffix.empty()) return solver_name(l, active_label_fits);
    return solver_name("(" + l + " + " + str_repr(suffix) + ")", active_label_fits && suffix.size() <= kSuffixRoom);
}

std::string Gurobi::label_expr(nb::handle tmpl, const Scope& scope, bool& fits) const {
    if (!PyDict_Check(tmpl.ptr())) malformed("a label template is not a node: " + py_repr(tmpl));
    nb::object name = dict_get(tmpl, "name");
    std::string base = name.is_none() ? str_repr("ct") : py_literal(name);
    size_t room = name.is_none() ? 2 : PyUnicode_Check(name.ptr()) ? str_view(name).size() : kNameMax;
    fits = !PyUnicode_Check(name.ptr()) ? name.is_none() : name_fits(str_view(name));
    nb::object its = dict_get(tmpl, "iterators");
    if (its.is_none() || !truthy(its)) {
        fits = fits && room + kSuffixRoom <= static_cast<size_t>(kNameMax);
        return base;
    }
    std::string list;
    for (nb::handle it : its) {
        std::string m = model_name(it, "label loop variable");
        const std::string* p = scope.find(m);
        if (!p) raise_semantic("The label '" + str_of(name) + "' names the loop variable '" + m + "', which no enclosing loop binds");
        if (!list.empty()) list += ", ";
        list += *p;
        // A value of a set may be any text; a whole value is short.
        fits = fits && scope.integral(m);
        room += kWholeValueText + 1;
    }
    fits = fits && room + 1 + kSuffixRoom <= static_cast<size_t>(kNameMax);
    return "(" + base + " + '[' + ','.join(str(v) for v in [" + list + "]) + ']')";
}

namespace {

// Puts the active label back when the scope ends, also on an error.
struct LabelScope {
    Gurobi& g;
    nb::object saved;
    bool saved_fits;
    explicit LabelScope(Gurobi& gen) : g(gen), saved(gen.active_label), saved_fits(gen.active_label_fits) {}
    ~LabelScope() {
        g.active_label = saved;
        g.active_label_fits = saved_fits;
    }
};

}  // namespace

void Gurobi::constraint(nb::handle node, const std::string& prefix, const Scope& scope) {
    NestingGuard depth("A constraint");
    LabelScope keep(*this);
    if (!PyDict_Check(node.ptr())) malformed("a constraint is not a node: " + py_repr(node));
    bool label_active = !active_label.is_none() && truthy(active_label);
    if (!label_active && dict_has(node, interned("label"))) {
        nb::object label = dict_get(node, "label");
        active_label = new_str(py_literal(label));
        active_label_fits = PyUnicode_Check(label.ptr()) && name_fits(str_view(label)) &&
                            str_view(label).size() + kSuffixRoom <= static_cast<size_t>(kNameMax);
    }
    std::string k = kind_of(node);
    if (k == "forall_constraint") {
        forall(node, prefix, scope);
        return;
    }
    if (k == "implication_constraint") {
        nb::object a = node_req(node, "antecedent"), c = node_req(node, "consequent");
        refuse_unsupported(a, "a constraint");
        refuse_unsupported(c, "a constraint");
        implication(a, c, name_expr(prefix), scope);
        return;
    }
    if (k != "constraint")
        raise_semantic("Constraint type '" + (k.empty() ? py_repr(dict_get(node, "type")) : k) +
                       "' is not supported by the Gurobi code generator.");

    std::string op = op_of(node);
    node_req(node, "op");
    nb::object left = node_req(node, "left"), right = node_req(node, "right");
    if (!is_comparison_op(op)) raise_semantic("Unsupported constraint operator: " + py_repr(dict_get(node, "op")));
    refuse_unsupported(left, "a constraint");
    refuse_unsupported(right, "a constraint");
    comparison(left, op, right, name_expr(prefix), scope);
}

std::string Gurobi::sum_struct_key(nb::handle sum_node, const Scope& scope) {
    // Built from the nodes themselves (iterators with their domains, term,
    // filter) and the open loop variables: pure, and equal only for sums
    // that are the same sum where they stand.
    std::string key = "cmp_sum|";
    std::string scope_text;
    for (auto& v : scope.vars()) scope_text += v.first + "=" + v.second + ";";
    struct Canon {
        static void write(std::string& out, nb::handle v) {
            NestingGuard depth("An expression");
            if (PyDict_Check(v.ptr())) {
                nb::list keys = nb::borrow<nb::list>(owned(PyDict_Keys(v.ptr())));
                if (PyList_Sort(keys.ptr()) < 0) PyErr_Clear();
                out += "{";
                for (nb::handle k : keys) {
                    if (PyUnicode_Check(k.ptr()) && PyUnicode_CompareWithASCIIString(k.ptr(), "lineno") == 0) continue;
                    out += py_repr(k) + ":";
                    write(out, dict_get(v, k));
                    out += ",";
                }
                out += "}";
            } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
                out += "[";
                for (nb::handle item : v) {
                    write(out, item);
                    out += ",";
                }
                out += "]";
            } else {
                out += py_repr(nb::handle((PyObject*)Py_TYPE(v.ptr()))) + py_repr(v);
            }
        }
    };
    Canon::write(key, sum_node);
    return key + "|" + scope_text;
}

}  // namespace vantel::fellmark
