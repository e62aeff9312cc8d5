// The objective, the constraints section with one handler per constraint
// kind, and the names of rows: "c" plus the constraint's position, or its
// label.
#include <cstdint>
#include <utility>
#include <vector>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/walk.hpp"
#include "support/work.hpp"

namespace vantel::fellmark {

// ---------------------------------------------------------------- objective

namespace {

long line_of(nb::handle node) {
    nb::object lineno = dict_get(node, "lineno");
    long at = PyLong_CheckExact(lineno.ptr()) ? PyLong_AsLong(lineno.ptr()) : 0;
    if (at == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        at = 0;
    }
    return at;
}

// Whether a statement's text may read an array (a variable or data by an
// index, a set by an index), the one read that can fail when the program runs.
bool reads_arrays(nb::handle node) {
    if (!PyDict_Check(node.ptr())) return false;
    auto indexed = [](nb::handle n) {
        const Kind k = ast::kind(n);
        return k == Kind::IndexedName || k == Kind::IndexedSet;
    };
    if (ast::kind(node) != Kind::ForallConstraint) return walk_nodes(node, indexed);
    // A forall's own part is its loops and filter: its body's statements are each their own.
    return walk_nodes(dict_get(node, "iterators"), indexed) || walk_nodes(dict_get(node, "index_constraint"), indexed);
}

// Whether a statement's text may divide by zero: a division (or div, mod)
// whose divisor is no nonzero number, in the statement or in a decision
// expression it reads (`depth` bounds the walk through expressions that
// read each other).
bool divides(Gurobi& g, nb::handle node, int depth = 0) {
    if (!PyDict_Check(node.ptr()) || depth > 32) return false;
    auto one = [&](nb::handle n) {
        const Kind k = ast::kind(n);
        if (k == Kind::Binop) {
            const ast::Op op = ast::op(n);
            if (op != ast::Op::Div && op != ast::Op::IntDiv && op != ast::Op::Mod) return false;
            nb::object right = dict_get(n, "right");
            if (ast::kind(right) != Kind::Number) return true;
            nb::object v = dict_get(right, "value");
            return !is_number(v) || as_double(v) == 0.0;
        }
        if (k != Kind::Name && k != Kind::IndexedName) return false;
        nb::object name = dict_get(n, k == Kind::Name ? "value" : "name");
        if (!PyUnicode_Check(name.ptr())) return false;
        nb::object decl = g.find_decl(name);
        const Kind dk = ast::kind(decl);
        return (dk == Kind::Dexpr || dk == Kind::DexprIndexed) && divides(g, dict_get(decl, "expression"), depth + 1);
    };
    if (ast::kind(node) != Kind::ForallConstraint) return walk_nodes(node, one);
    return walk_nodes(dict_get(node, "iterators"), one) || walk_nodes(dict_get(node, "index_constraint"), one);
}

// Writes the lines of one statement of the model into a try whose except
// says a failed read (or a division by zero) with the statement's place
// (_vantel_placed): `label`, the Python text of its label ("None": none,
// "''": the objective), and `line`; `rows`: the statement writes rows, where
// keyed data are read through _vantel_get. A try costs nothing until
// something in it fails.
template <class F>
void placed(Gurobi& g, nb::handle node, const std::string& label, long line, bool rows, F&& write) {
    const bool division = divides(g, node);
    if (!division && !reads_arrays(node)) {
        write();
        return;
    }
    std::vector<std::string> reads;
    struct Keep {
        Gurobi& g;
        std::vector<std::string>* saved;
        ~Keep() { g.reads = saved; }
    } keep{g, g.reads};
    g.reads = &reads;
    g.line("try:");
    {
        Gurobi::Indent in(g);
        struct Level {
            Gurobi& g;
            ~Level() { --g.try_levels; }
        } level{g};
        ++g.try_levels;
        const size_t before = g.lines_written();
        write();
        if (g.lines_written() == before) g.line("pass");
    }
    std::string listed;
    for (const std::string& r : reads) listed += r + ", ";
    // A tuple display: (), (a,) or (a, b).
    if (!reads.empty()) listed.resize(listed.size() - (reads.size() > 1 ? 2 : 1));
    g.line(division ? "except (KeyError, IndexError, ZeroDivisionError) as _vantel_e:"
                    : "except (KeyError, IndexError) as _vantel_e:");
    Gurobi::Indent in(g);
    g.line("raise _vantel_placed(_vantel_e, " + label + ", " + int_text(static_cast<long long>(line)) + ", (" + listed +
           ")" + (rows ? ", True" : "") + ") from None");
}

}  // namespace

std::string Gurobi::active_line_text() const { return int_text(static_cast<long long>(active_line)); }

void Gurobi::declaration_placed(nb::handle decl, const std::function<void()>& write) {
    // The label a one-element tuple: _vantel_placed says "the declaration of 'x'".
    nb::object name = node_get(decl, "name");
    const std::string label = PyUnicode_Check(name.ptr()) ? "(" + str_repr(str_of(name)) + ",)" : std::string("None");
    placed(*this, decl, label, line_of(decl), false, write);
}

void Gurobi::objective(nb::handle node) {
    // No objective: a feasibility model, objective 0 (as the SciPy back end).
    std::string sense = "GRB.MINIMIZE";
    std::string text = "0";
    if (node.is_none()) {
        line("_vantel_objective_set(" + text + ", " + sense + ")");
        line("");
        return;
    }
    node_req(node, "type");
    nb::object e = node_req(node, "expression");
    if (ast::kind(node) == Kind::Maximize) sense = "GRB.MAXIMIZE";
    const long at = line_of(node);
    placed(*this, e, "''", at, false, [&] {
        with_lineno(node, [&] {
            refuse_unsupported(e, "the objective");
            // Its numbers as written, summed exactly, as solve's lowering builds the costs.
            Exact exact(*this, reads_float(e) || reads_big_whole(e) || reads_quotient(e) ||
                                   (reads_whole_float(e) && reads_data_product(e)));
            text = expr(e, Scope());
        });
        // Its costs and constant kept as written (a coefficient that is not a finite number refused with the
        // objective's line); Gurobi gets them when it solves (_vantel_solve).
        line("_vantel_objective_set(" + text + ", " + sense + (at > 0 ? ", " + int_text(static_cast<long long>(at)) : "") +
             ")");
    });
    line("");
}

// ---------------------------------------------------------------- names

bool name_fits(std::string_view utf8) {
    if (utf8.size() > static_cast<size_t>(kNameMax)) return false;
    for (char ch : utf8)
        if (const auto c = static_cast<unsigned char>(ch); c == 0 || c >= 0x80) return false;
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

void Gurobi::set_active_label(nb::handle text) {
    active_label = nb::borrow(text);
    // A label given as text holds names Gurobi takes as they are when it is
    // a plain quoted word; any other expression goes through _vantel_cname.
    active_label_fits = true;
    if (text.is_none()) return;
    std::string_view s = str_view(text);
    active_label_fits = s.size() >= 2 && s.front() == '\'' && s.back() == '\'' &&
                        is_plain_identifier(s.substr(1, s.size() - 2)) && s.size() + kSuffixRoom <= size_t(kNameMax);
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

std::string Gurobi::comparison_text(const std::string& lhs, Op op, const std::string& rhs) {
    // The margin of a strict side between continuous expressions; over whole
    // ones the integrality of the solution makes it a margin of 1.
    if (op == Op::Gt) return lhs + " >= (" + rhs + ") + " + float_repr(kEps);
    if (op == Op::Lt) return lhs + " <= (" + rhs + ") - " + float_repr(kEps);
    return lhs + " " + ast::text(op) + " " + rhs;
}

// ---------------------------------------------------------------- constraints

void Gurobi::constraints(nb::handle list) {
    line("# Constraints");
    if (!PyList_Check(list.ptr())) malformed("the constraints are not a list: " + py_repr(list));
    Py_ssize_t i = 0;
    for (nb::handle c : list) {
        statement_ends();
        constraint(c, "c" + int_text(i++), Scope());
    }
    // Keys of keyed data the rows read as 0: one warning per parameter.
    if (!zero_read_params.empty()) {
        std::string lines = "{";
        for (size_t k = 0; k < zero_read_params.size(); ++k)
            lines += (k ? ", " : "") + str_repr(zero_read_params[k].first) + ": " + int_text(zero_read_params[k].second);
        line("_vantel_warn_missing(" + lines + "})");
    }
    line("");
}

// The statements that bound a variable by the data are written first, before the objective, each with
// the name it has in its place: the program narrows the variables' bounds by them as the lowering does
// before it reads anything else, so a logical constraint's big-M and span (the objective's too) are judged
// over the same box on both back ends. A loop that holds such statements beside others is written twice,
// its bounds first.
void Gurobi::bound_statements(nb::handle list) {
    if (!PyList_Check(list.ptr())) return;  // constraints() says what is wrong with it
    bool any = false;
    for (nb::handle c : list) {
        vantel::work::tick();
        any = any || has_bound(c);
    }
    if (!any) return;
    line("# Constraints that bound a variable by the data, first: they narrow its bounds");
    Py_ssize_t i = 0;
    for (nb::handle c : list) {
        statement_ends();
        constraint(c, "c" + int_text(i++), Scope());
    }
}

bool Gurobi::reads_the_box(nb::handle objective, nb::handle constraints) {
    // One pass over the trees by a work list (a long chain of terms is no recursion); each node with
    // whether it stands as a statement, where a comparison is a row of its own.
    std::vector<std::pair<PyObject*, bool>> todo;
    AddressMap<bool> seen;  // a node by its address and its place (objects are aligned)
    todo.push_back({objective.ptr(), false});
    if (PyList_Check(constraints.ptr()))
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(constraints.ptr()); ++j)
            todo.push_back({PyList_GET_ITEM(constraints.ptr(), j), true});
    while (!todo.empty()) {
        vantel::work::tick();  // a walk of every node of the model
        auto [o, statement] = todo.back();
        todo.pop_back();
        // each list and node once: a tree may hold itself
        if (!(PyList_Check(o) || PyDict_Check(o)) ||
            !seen.emplace(reinterpret_cast<uintptr_t>(o) | static_cast<uintptr_t>(statement), true))
            continue;
        if (PyList_Check(o)) {
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(o); ++j) todo.push_back({PyList_GET_ITEM(o, j), statement});
            continue;
        }
        nb::handle n(o);
        const Kind k = ast::kind(n);
        if (k == Kind::ImplicationConstraint || k == Kind::Implies || k == Kind::And || k == Kind::Or ||
            k == Kind::Not || k == Kind::Count || (k == Kind::Binop && ast::is_comparison(ast::op(n))))
            return true;
        if (k == Kind::Constraint) {
            const Op op = ast::op(n);
            if (!statement || op == Op::Ne || op == Op::Lt || op == Op::Gt) return true;
        }
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &value)) {
            if (!PyDict_Check(value) && !PyList_Check(value)) continue;
            // a loop's domains and filter read data alone; its body stands as statements
            const bool body = k == Kind::ForallConstraint && PyUnicode_Check(key) &&
                              (PyUnicode_CompareWithASCIIString(key, "constraint") == 0 ||
                               PyUnicode_CompareWithASCIIString(key, "constraints") == 0);
            if (k == Kind::ForallConstraint && !body) continue;
            todo.push_back({value, body});
        }
    }
    return false;
}

bool Gurobi::bounds_only(nb::handle node) {
    if (!PyDict_Check(node.ptr())) return false;
    if (auto known = bounds_only_memo.find(node.ptr()); known != bounds_only_memo.end()) return known->second;
    NestingGuard depth("A constraint");
    bool is = false;
    const Kind k = ast::kind(node);
    if (k == Kind::Constraint) {
        const Op op = ast::op(node);
        nb::object left = dict_get(node, "left"), right = dict_get(node, "right");
        is = (op == Op::Le || op == Op::Ge || op == Op::Eq) &&
             ((names_dvar(left) && !depends_on_dvar(right)) || (names_dvar(right) && !depends_on_dvar(left)));
    } else if (k == Kind::ForallConstraint) {
        if (dict_has(node, interned("constraint"))) {
            is = bounds_only(dict_get(node, "constraint"));
        } else {
            nb::object many = dict_get(node, "constraints");
            is = PyList_Check(many.ptr()) && PyList_GET_SIZE(many.ptr()) > 0;
            for (Py_ssize_t j = 0; is && j < PyList_GET_SIZE(many.ptr()); ++j)
                is = bounds_only(PyList_GET_ITEM(many.ptr(), j));
        }
    }
    bounds_only_memo.emplace(node.ptr(), is);
    return is;
}

bool Gurobi::has_bound(nb::handle node) {
    if (!PyDict_Check(node.ptr())) return false;
    if (auto known = has_bound_memo.find(node.ptr()); known != has_bound_memo.end()) return known->second;
    NestingGuard depth("A constraint");
    bool has = false;
    const Kind k = ast::kind(node);
    if (k == Kind::Constraint) {
        has = bounds_only(node);
    } else if (k == Kind::ForallConstraint) {
        if (dict_has(node, interned("constraint"))) {
            has = has_bound(dict_get(node, "constraint"));
        } else {
            nb::object many = dict_get(node, "constraints");
            if (PyList_Check(many.ptr()))
                for (Py_ssize_t j = 0; !has && j < PyList_GET_SIZE(many.ptr()); ++j)
                    has = has_bound(PyList_GET_ITEM(many.ptr(), j));
        }
    }
    has_bound_memo.emplace(node.ptr(), has);
    return has;
}

namespace {

// Puts the active label and the constraint flag back when the scope ends,
// also on an error.
struct LabelScope {
    Gurobi& g;
    nb::object saved;
    bool saved_fits, saved_in;
    long saved_line;
    explicit LabelScope(Gurobi& gen)
        : g(gen), saved(gen.active_label), saved_fits(gen.active_label_fits), saved_in(gen.in_constraints),
          saved_line(gen.active_line) {
        g.in_constraints = true;
    }
    ~LabelScope() {
        g.active_label = saved;
        g.active_label_fits = saved_fits;
        g.in_constraints = saved_in;
        g.active_line = saved_line;
    }
};

// How a refusal names a constraint: by its label, where it has one.
std::string constraint_named(nb::handle node) {
    nb::object label = dict_get(node, "label");
    nb::object tmpl = dict_get(node, "label_template");
    if (!PyUnicode_Check(label.ptr()) && PyDict_Check(tmpl.ptr())) label = dict_get(tmpl, "name");
    if (PyUnicode_Check(label.ptr())) return "the constraint " + str_repr(str_view(label));
    return "a constraint";
}

void comparison_constraint(Gurobi& g, nb::handle node, const std::string& prefix, const Scope& scope) {
    nb::object op_text = node_req(node, "op");
    nb::object left = node_req(node, "left"), right = node_req(node, "right");
    Op op = ast::op(node);
    if (!ast::is_comparison(op)) raise_semantic("Unsupported constraint operator: " + py_repr(op_text));
    std::string named = constraint_named(node);
    g.refuse_unsupported(left, named);
    g.refuse_unsupported(right, named);
    // "x <= 5" and its mirror, as written (a variable itself, no parentheses, no coefficient): a bound of x by
    // the data
    auto bounds = [&](nb::handle v, nb::handle n) { return g.names_dvar(v) && !g.depends_on_dvar(n); };
    const bool saved = g.bounding_row;
    g.bounding_row = (op == Op::Le || op == Op::Ge || op == Op::Eq) && (bounds(left, right) || bounds(right, left));
    try {
        g.comparison(left, op, right, g.name_expr(prefix), scope);
    } catch (...) {
        g.bounding_row = saved;
        throw;
    }
    g.bounding_row = saved;
}

void implication_constraint(Gurobi& g, nb::handle node, const std::string& prefix, const Scope& scope) {
    nb::object a = node_req(node, "antecedent"), c = node_req(node, "consequent");
    std::string named = constraint_named(node);
    g.refuse_unsupported(a, named);
    g.refuse_unsupported(c, named);
    g.implication(a, c, g.name_expr(prefix), scope);
}

void forall_constraint(Gurobi& g, nb::handle node, const std::string& prefix, const Scope& scope) {
    g.forall(node, prefix, scope);
}

}  // namespace

const ConstraintTable& constraint_table() {
    static const ConstraintTable table = [] {
        ConstraintTable t{};
        t[size_t(Kind::Constraint)] = {"_constraint_constraint", comparison_constraint};
        t[size_t(Kind::ImplicationConstraint)] = {"_constraint_implication_constraint", implication_constraint};
        t[size_t(Kind::ForallConstraint)] = {"_constraint_forall_constraint", forall_constraint};
        return t;
    }();
    return table;
}

void Gurobi::constraint(nb::handle node, const std::string& prefix, const Scope& scope) {
    NestingGuard depth("A constraint");
    LabelScope keep(*this);
    if (!PyDict_Check(node.ptr())) malformed("a constraint is not a node: " + py_repr(node));
    if (bound_pass >= 0) {
        const bool loop = ast::kind(node) == Kind::ForallConstraint;
        if (bound_pass == 0 ? !(loop ? has_bound(node) : bounds_only(node)) : bounds_only(node)) return;
    }
    bool label_active = !active_label.is_none() && truthy(active_label);
    if (!label_active && dict_has(node, interned("label"))) {
        nb::object label = dict_get(node, "label");
        active_label = new_str(py_literal(label));
        active_label_fits = PyUnicode_Check(label.ptr()) && name_fits(str_view(label)) &&
                            str_view(label).size() + kSuffixRoom <= static_cast<size_t>(kNameMax);
    }
    if (PyLong_CheckExact(dict_get(node, "lineno").ptr())) active_line = line_of(node);
    const auto& h = constraint_table()[size_t(ast::kind(node))];
    if (!h.run) unsupported_kind("Constraint", node);
    // A failed read when the program runs names the constraint by its label
    // (a forall's own loops and filter by its line alone, as the lowering
    // names them).
    const bool own = ast::kind(node) != Kind::ForallConstraint && PyUnicode_Check(active_label.ptr()) && truthy(active_label);
    const bool rows = ast::kind(node) != Kind::ForallConstraint;
    placed(*this, node, own ? std::string(str_view(active_label)) : std::string("None"), active_line, rows, [&] {
        // A refusal names the constraint's line (the innermost one that has a line).
        with_lineno(node, [&] { h.run(*this, node, prefix, scope); });
    });
}

// ---------------------------------------------------------------- structural keys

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
