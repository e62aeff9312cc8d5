// Loops of the program: the domains of iterators, foralls (loop statements
// with their filter and body) and sums (generator expressions). Nothing is
// unrolled here: the program enumerates the combinations when it runs.
#include <algorithm>
#include <optional>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/rangebound.hpp"
#include "support/setelems.hpp"

namespace vantel::fellmark {

namespace {

// The loops of a forall or a sum in the generator's record of the loops
// around the point being written, for the life of the object.
struct ActiveLoops {
    Gurobi& g;
    nb::dict saved;
    ActiveLoops(Gurobi& gen, const std::vector<Loop>& ls) : g(gen), saved(gen.active_ranges) {
        nb::dict d = nb::steal<nb::dict>(owned(PyDict_Copy(saved.ptr())).release());
        for (auto& l : ls) d[new_str(l.model)] = new_str(l.domain);
        g.active_ranges = d;
    }
    ~ActiveLoops() { g.active_ranges = saved; }
};

struct LoopDepth {
    Gurobi& g;
    explicit LoopDepth(Gurobi& gen) : g(gen) { ++g.loop_depth; }
    ~LoopDepth() { --g.loop_depth; }
};

}  // namespace

// ---------------------------------------------------------------- domains

namespace {

// The whole number a number literal holds, else nullopt.
std::optional<long long> literal_int(nb::handle n) {
    if (!PyDict_Check(n.ptr()) || ast::kind(n) != Kind::Number) return std::nullopt;
    PyObject* v = vantel::dict_item(n, "value");
    if (!v || !PyLong_CheckExact(v)) return std::nullopt;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return x;
}

// The end E of the next loop's range when it is `var`..E with E naming no loop
// variable of `iterators`, for a loop over a range that may hold
// kWalkCutFrom values or more: past E every later combination is empty, so
// the loop is cut there (as the SciPy build's walk is).
// `own_start`, `own_end`: the ends of the loop's own range as written (in the
// loop, or in the inline declaration of the range it names).
nb::object cut_end(nb::handle iterators, Py_ssize_t at, const std::string& var, nb::handle own_start,
                   nb::handle own_end) {
    Py_ssize_t n = PyList_GET_SIZE(iterators.ptr());
    if (at + 1 >= n) return {};
    // Written numbers tell the range's size; any other end may be large.
    auto a = literal_int(own_start), b = literal_int(own_end);
    if (a && b && !vantel::walk_worth_cutting(*a, *b)) return {};
    nb::object next = node_get(PyList_GET_ITEM(iterators.ptr(), at + 1), "range");
    if (!PyDict_Check(next.ptr()) || ast::kind(next) != Kind::RangeSpecifier) return {};
    nb::object start = node_get(next, "start");
    if (!PyDict_Check(start.ptr()) || ast::kind(start) != Kind::Name) return {};
    nb::object name = node_get(start, "value");
    if (!PyUnicode_Check(name.ptr()) || std::string(str_view(name)) != var) return {};
    std::vector<std::string> names;
    for (nb::handle it : nb::borrow<nb::list>(iterators)) {
        nb::object v = node_get(it, "iterator");
        if (PyUnicode_Check(v.ptr())) names.emplace_back(str_view(v));
    }
    nb::object end = node_get(next, "end");
    if (!PyDict_Check(end.ptr()) || mentions_name(end, names)) return {};
    return end;
}

}  // namespace

std::string Gurobi::range_text_of(nb::handle name, const Scope& scope, bool symbolic) {
    nb::object rd = find_decl(name, {Kind::RangeDeclarationInline});
    if (!rd.is_none()) {
        nb::object s = node_req(rd, "start"), e = node_req(rd, "end");
        if (depends_on_dvar(s) || depends_on_dvar(e))
            raise_semantic("Decision variables are not supported in bounds and range ends.");
        // A range the SciPy build refuses to walk is refused here too: the program would walk it.
        if (auto a = literal_int(s), b = literal_int(e); a && b) vantel::check_range_size(*a, *b);
        std::string st = expr(s, scope, symbolic);
        return "range(" + st + ", " + expr(e, scope, symbolic) + " + 1)";
    }
    long long a = 0, b = 0;
    if (!find_decl(name, {Kind::RangeDeclarationExternal}).is_none() && ast::kind(dict_get(data, name)) == Kind::RangeData &&
        range_bounds(name, a, b, true)) {
        vantel::check_range_size(a, b);
        return "range(" + int_text(a) + ", " + int_text(b) + " + 1)";
    }
    return {};
}

std::string Gurobi::domain(nb::handle rng, const Scope& scope, const char* context) {
    if (!PyDict_Check(rng.ptr())) malformed("a loop domain is not a node: " + py_repr(rng));
    switch (ast::kind(rng)) {
        case Kind::RangeSpecifier: {
            nb::object s = node_req(rng, "start"), e = node_req(rng, "end");
            if (depends_on_dvar(s) || depends_on_dvar(e))
                raise_semantic("Decision variables are not supported in bounds and range ends.");
            if (auto a = literal_int(s), b = literal_int(e); a && b) vantel::check_range_size(*a, *b);
            std::string st = expr(s, scope, true);
            return "range(" + st + ", " + expr(e, scope, true) + " + 1)";
        }
        case Kind::IndexedSet: {
            nb::object name = node_req(rng, "name");
            nb::object dims = node_get(rng, "dimensions");
            if (dims.is_none()) dims = new_list();
            nb::dict n = new_dict();
            n["type"] = interned(ast::text(Kind::IndexedName));
            n["name"] = name;
            n["dimensions"] = dims;
            std::string text = indexed_name(n, scope, true);
            if (text.find(" if isinstance(") != std::string::npos) return text;
            // One index: the data keyed by the set's elements read by the key, a literal as a loop's
            // variable (S["a"] as S[a]).
            if (PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) == 1) {
                std::string S = pyname(name);
                std::string key = key_text(PyList_GET_ITEM(dims.ptr(), 0), scope, true);
                return "(" + S + "[" + key + "] if isinstance(" + S + ", dict) else " + text + ")";
            }
            return text;
        }
        case Kind::NamedRange: {
            nb::object name = node_req(rng, "name");
            std::string r = range_text_of(name, scope);
            if (!r.empty()) return r;
            if (is_set_name(name)) return pyname(name);
            refuse("Range or set '" + str_of(name) + "' not found in declarations.");
        }
        case Kind::NamedSet:
        case Kind::NamedSetDimension: {
            nb::object name = node_req(rng, "name");
            if (is_set_name(name)) return pyname(name);
            refuse("Set '" + str_of(name) + "' not found in declarations.");
        }
        case Kind::Unknown: case Kind::Number: case Kind::Name: case Kind::IndexedName: case Kind::NameReferenceIndex:
        case Kind::Binop: case Kind::Uminus: case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Paren:
        case Kind::Not: case Kind::And: case Kind::Or: case Kind::Implies: case Kind::BooleanLiteral:
        case Kind::Conditional: case Kind::TupleLiteral: case Kind::Minl: case Kind::Maxl: case Kind::FieldAccess:
        case Kind::FieldAccessIndex: case Kind::Funcall: case Kind::NumberLiteralIndex: case Kind::StringLiteral:
        case Kind::RangeIndex: case Kind::Constraint: case Kind::ImplicationConstraint: case Kind::ForallConstraint:
        case Kind::NamedRangeDimension: case Kind::RangeData: case Kind::Dvar: case Kind::DvarIndexed:
        case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType: case Kind::SetOfTuples:
        case Kind::SetOfTuplesExternal: case Kind::SetOfTuplesArrayExternal: case Kind::TypedSet:
        case Kind::TypedSetExternal: case Kind::TupleArray: case Kind::TupleArrayExternal: case Kind::SetDeclaration:
        case Kind::RangeDeclarationInline: case Kind::RangeDeclarationExternal: case Kind::ParameterInline:
        case Kind::ParameterInlineIndexed: case Kind::ParameterExternal: case Kind::ParameterExternalIndexed:
        case Kind::ParameterExternalExplicit: case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize:
        case Kind::Maximize: case Kind::Set: case Kind::AuxVar: case Kind::Count: break;
    }
    nb::object t = node_get(rng, "type");
    refuse(std::string("Unsupported range type for ") + context + ": " + (PyUnicode_Check(t.ptr()) ? str_of(t) : "None"));
}

std::vector<Loop> Gurobi::loops(nb::handle iterators, const Scope& scope, const char* context, bool chained,
                                Scope& inner) {
    if (!PyList_Check(iterators.ptr()) || PyList_GET_SIZE(iterators.ptr()) == 0)
        raise_semantic(std::string("A ") + context + " needs at least one iterator.");
    std::vector<Loop> out;
    inner = scope;
    Py_ssize_t at = -1;
    for (nb::handle it : iterators) {
        ++at;
        nb::object iterator = node_req(it, "iterator");
        std::string var = model_name(iterator, "loop variable");
        Loop l;
        l.model = var;
        l.var = pyname(var);
        // A loop at the program's top level leaves its variable bound after it: one named as a name of the
        // model (a parameter the loop shadows) takes a name of the program's own, which no model name is.
        if (!find_decl(iterator).is_none() || dict_has(data, iterator)) l.var = "_vantel_it_" + l.var;
        nb::object rng = node_req(it, "range");
        // The ends of this loop's range as written: a range written out, or an inline named one.
        nb::object s, e;
        if (PyDict_Check(rng.ptr()) && ast::kind(rng) == Kind::RangeSpecifier) {
            s = node_req(rng, "start");
            e = node_req(rng, "end");
        } else if (PyDict_Check(rng.ptr()) && ast::kind(rng) == Kind::NamedRange) {
            nb::object rd = find_decl(node_get(rng, "name"), {Kind::RangeDeclarationInline});
            if (!rd.is_none()) {
                s = node_req(rd, "start");
                e = node_req(rd, "end");
            }
        }
        nb::object end = s.is_valid() ? cut_end(iterators, at, var, s, e) : nb::object();
        if (end.is_valid()) {
            if (depends_on_dvar(s) || depends_on_dvar(e) || depends_on_dvar(end))
                raise_semantic("Decision variables are not supported in bounds and range ends.");
            const Scope& at_loop = chained ? inner : scope;
            l.domain = "range(" + expr(s, at_loop, true) + ", min(" + expr(e, at_loop, true) + ", " +
                       expr(end, at_loop, true) + ") + 1)";
        } else {
            l.domain = domain(rng, chained ? inner : scope, context);
        }
        Kind rk = ast::kind(rng);
        bool whole = rk == Kind::RangeSpecifier ||
                     (rk == Kind::NamedRange &&
                      !find_decl(node_get(rng, "name"), {Kind::RangeDeclarationInline, Kind::RangeDeclarationExternal})
                           .is_none());
        std::string set;
        if (!whole && (rk == Kind::NamedRange || rk == Kind::NamedSet || rk == Kind::NamedSetDimension)) {
            nb::object sn = node_get(rng, "name");
            if (PyUnicode_Check(sn.ptr())) set = std::string(str_view(sn));
        }
        inner.add(var, l.var, whole, set, domain_values(rng, chained ? inner : scope));
        out.push_back(std::move(l));
    }
    return out;
}

// ---------------------------------------------------------------- forall

std::vector<Loop> Gurobi::forall_loops(nb::handle iterators, const Scope& scope, Scope& inner, bool& chained) {
    // A later domain that reads an earlier loop variable needs nested loops.
    chained = false;
    if (PyList_Check(iterators.ptr())) {
        std::vector<std::string> seen;
        for (nb::handle it : iterators) {
            if (!seen.empty() && mentions_name(node_get(it, "range"), seen)) chained = true;
            nb::object v = node_get(it, "iterator");
            if (PyUnicode_Check(v.ptr())) seen.emplace_back(str_view(v));
        }
    }
    return loops(iterators, scope, "forall", chained, inner);
}

std::string Gurobi::loop_header(const std::vector<Loop>& ls) {
    if (ls.size() == 1) return "for " + ls[0].var + " in " + ls[0].domain + ":";
    line("import itertools  # needed for multi-index forall");
    std::string vars, doms;
    for (size_t i = 0; i < ls.size(); ++i) {
        vars += (i ? ", " : "") + ls[i].var;
        doms += (i ? ", " : "") + ls[i].domain;
    }
    return "for " + vars + " in itertools.product(" + doms + "):";
}

namespace {

void require_body(nb::handle node) {
    if (node_get(node, "constraint").is_none() && !PyList_Check(node_get(node, "constraints").ptr()))
        refuse("Malformed syntax tree: Forall constraint node missing 'constraint' or 'constraints' key.");
}

// Keyed data read outside the rows while the object lives: a forall's loops
// and filter, as the lowering reads them, where a key the data leave out is
// an error (_vantel_placed says it), not 0.
struct OutsideRows {
    Gurobi& g;
    bool saved;
    explicit OutsideRows(Gurobi& gen) : g(gen), saved(gen.in_constraints) { g.in_constraints = false; }
    ~OutsideRows() { g.in_constraints = saved; }
};

}  // namespace

void Gurobi::forall(nb::handle node, const std::string& prefix, const Scope& scope) {
    nb::object its = node_req(node, "iterators");
    nb::object filter = node_get(node, "index_constraint");
    Scope inner;
    bool chained = false;
    std::optional<OutsideRows> header(std::in_place, *this);
    std::vector<Loop> ls = forall_loops(its, scope, inner, chained);
    require_body(node);
    int levels = 0;
    if (chained) {
        for (auto& l : ls) {
            Indent in(*this, levels);
            line(loop_header({l}));
            ++levels;
        }
    } else {
        line(loop_header(ls));
        levels = 1;
    }
    Indent body(*this, levels);
    ActiveLoops active(*this, ls);
    std::optional<Indent> filtered;
    if (!filter.is_none()) {
        if (depends_on_dvar(filter)) refuse("Index constraint may not reference decision variables.");
        line("if " + index_condition(filter, inner) + ":");
        filtered.emplace(*this);
    }
    header.reset();
    LoopDepth depth(*this);
    std::vector<std::string> vars;
    for (auto& l : ls) vars.push_back(l.model);
    forall_body(node, prefix, vars, inner);
}

void Gurobi::forall_body(nb::handle node, const std::string& prefix, const std::vector<std::string>& loop_vars,
                         const Scope& inner) {
    require_body(node);
    nb::object body_one = node_get(node, "constraint");
    nb::object body_many = node_get(node, "constraints");
    std::string child = prefix + "_";
    for (size_t i = 0; i < loop_vars.size(); ++i) child += (i ? "_" : "") + loop_vars[i];
    // A label template names the child's rows by the loop values, for this child only.
    auto emit = [&](nb::handle c, const std::string& p) {
        nb::object saved = active_label;
        bool saved_fits = active_label_fits;
        try {
            if (PyDict_Check(c.ptr()) && dict_has(c, interned("label_template"))) {
                bool fits = true;
                active_label = new_str(label_expr(dict_get(c, "label_template"), inner, fits));
                active_label_fits = fits;
            }
            constraint(c, p, inner);
        } catch (...) {
            active_label = saved;
            active_label_fits = saved_fits;
            throw;
        }
        active_label = saved;
        active_label_fits = saved_fits;
    };
    size_t before = lines_written();
    if (!body_one.is_none()) {
        emit(body_one, child);
    } else {
        Py_ssize_t i = 0;
        for (nb::handle c : body_many) emit(c, child + "_" + int_text(i++));
    }
    // A body that needs no row (a condition that always holds) still needs a statement.
    if (lines_written() == before) line("pass");
}

// ---------------------------------------------------------------- sums

Gurobi::SumParts Gurobi::sum_parts(nb::handle node, const Scope& scope) {
    SumParts p;
    nb::object its = node_req(node, "iterators");
    p.term = node_req(node, "expression");
    p.filter = node_get(node, "index_constraint");
    p.loops = loops(its, scope, "sum", true, p.inner);
    for (auto& l : p.loops) p.clauses += (p.clauses.empty() ? "" : " ") + ("for " + l.var + " in " + l.domain);
    return p;
}

namespace {

// The enclosing sums' loops for the life of the object, or none: while the
// lines before a statement are written, no generator expression is open.
struct Comprehensions {
    Gurobi& g;
    std::vector<Gurobi::Comprehension> saved;
    Comprehensions(Gurobi& gen, std::vector<Gurobi::Comprehension> now) : g(gen), saved(std::move(gen.comprehensions)) {
        g.comprehensions = std::move(now);
    }
    ~Comprehensions() { g.comprehensions = std::move(saved); }
};

// One more enclosing sum for the life of the object: pushed and popped, never
// a copy of the enclosing ones (sums nested d deep would cost d * d).
struct OpenComprehension {
    Gurobi& g;
    OpenComprehension(Gurobi& gen, Gurobi::Comprehension c) : g(gen) { g.comprehensions.push_back(std::move(c)); }
    ~OpenComprehension() { g.comprehensions.pop_back(); }
    OpenComprehension(const OpenComprehension&) = delete;
    OpenComprehension& operator=(const OpenComprehension&) = delete;
};

// Whether a name is bound twice among the enclosing sums' loops and this
// sum's own: the lists keyed by the enclosing loop values would then be
// keyed by a value the inner loop has rebound.
bool shadows(const std::vector<Gurobi::Comprehension>& outer, const std::vector<Loop>& own) {
    std::vector<std::string> seen;
    auto fresh = [&](const std::string& v) {
        if (std::find(seen.begin(), seen.end(), v) != seen.end()) return false;
        seen.push_back(v);
        return true;
    };
    for (auto& c : outer)
        for (auto& l : c.loops)
            if (!fresh(l.var)) return true;
    for (auto& l : own)
        if (!fresh(l.var)) return true;
    return false;
}

}  // namespace

std::string Gurobi::sum(nb::handle node, const Scope& scope, bool symbolic) {
    SumParts p = sum_parts(node, scope);
    // A count of comparisons of decision variables, where lines may be
    // written before the statement: a list of binaries, one per term (per
    // combination of the enclosing sums' loop values inside another sum).
    nb::object cmp = unwrap_parens(p.term);
    if (!symbolic && is_comparison_node(cmp, false) && depends_on_dvar(cmp) && !shadows(comprehensions, p.loops))
        return comparison_sum(node, p, scope);
    ActiveLoops active(*this, p.loops);
    if (!p.filter.is_none() && depends_on_dvar(p.filter))
        raise_semantic("Unsupported form: a sum filtered on decision variables. Filters must be decided by data "
                       "and loop variables.");
    std::string cond = p.filter.is_none() ? std::string() : index_condition(p.filter, p.inner);
    OpenComprehension in_gen(*this, {p.loops, cond});
    // A term that is a condition counts: 1 when it holds.
    std::string t = is_formula(p.term) && !depends_on_dvar(p.term)
                        ? "(1 if (" + index_condition(p.term, p.inner) + ") else 0)"
                        : expr(p.term, p.inner, false);
    const std::string matches = p.filter.is_none() ? std::string() : matching_domain(p, scope);
    std::string gen = t + " " + (matches.empty() ? p.clauses : "for " + p.loops[0].var + " in " + matches);
    if (!cond.empty()) gen += " if " + cond;
    // Bounds and domains need a plain number; the model's sums a linear form. A sum of data alone is a
    // number too: gurobipy's sum of numbers is a linear form, which a comparison of data (a condition's
    // truth) cannot compare.
    return (symbolic ? "sum(" : exact() ? "_vantel_sum(" : depends_on_dvar(node) ? "gp.quicksum(" : "sum(") + gen + ")";
}

namespace {

bool names(nb::handle e, std::string_view name) {
    if (ast::kind(e) != Kind::Name) return false;
    nb::object v = node_get(e, "value");
    return PyUnicode_Check(v.ptr()) && str_view(v) == name;
}

void conjuncts_of(nb::handle f, std::vector<nb::handle>& out, int depth = 0) {
    if (depth < 32 && ast::kind(f) == Kind::And) {
        conjuncts_of(node_req(f, "left"), out, depth + 1);
        conjuncts_of(node_req(f, "right"), out, depth + 1);
        return;
    }
    out.push_back(f);
}

}  // namespace

std::string Gurobi::matching_domain(const SumParts& p, const Scope& scope) {
    if (p.loops.size() != 1) return {};
    const std::string& model_var = p.loops[0].model;
    std::vector<nb::handle> parts;
    conjuncts_of(p.filter, parts);
    for (nb::handle c : parts) {
        if (ast::kind(c) != Kind::Binop || ast::op(c) != ast::Op::Eq) continue;
        nb::handle sides[2] = {node_req(c, "left"), node_req(c, "right")};
        for (int k = 0; k < 2; ++k) {
            nb::handle elem = sides[k], outer = sides[1 - k];
            const bool own = names(elem, model_var) ||
                             (ast::kind(elem) == Kind::FieldAccess && names(node_req(elem, "base"), model_var));
            if (!own || ast::kind(outer) != Kind::Name) continue;
            nb::object u = node_get(outer, "value");
            if (!PyUnicode_Check(u.ptr()) || str_view(u) == model_var || !scope.find(str_view(u))) continue;
            return "_vantel_matching(" + p.loops[0].domain + ", " + index_condition(outer, scope) + ", " +
                   int_text(matching_sites++) + ", lambda " + p.loops[0].var + ": " + index_condition(elem, p.inner) +
                   ")";
        }
    }
    return {};
}

// The lines of a sum of comparisons, before the statement that holds it:
//
//     _cmp_sum_list_N = []  # auxiliaries for sum of comparisons
//     for i in <domain>:
//         _cmp_sum_list_N_aux = <a new binary>  # reified (l op r)
//         <the comment and the row that tie it to the comparison's truth>
//         _cmp_sum_list_N.append(_cmp_sum_list_N_aux)
//     _cmp_sum_list_N_len = len(_cmp_sum_list_N)  # cardinality of comparison terms
//
// and the text gp.quicksum(_cmp_sum_list_N). Loops nest one per variable, so
// that a domain may read an earlier variable. In the program's straight-line
// code a list is written once per sum and reused for the same node, or an
// equal sum (its key holds the domains); inside an emitted loop or a guarded
// block it is written anew where it stands, since it holds the binaries of
// the loop's current values, or may not have been made at all.
//
// Inside the term of other sums, whose loop variables the statement binds
// only in its generator expressions, the lists are keyed by those values:
//
//     _cmp_sum_list_N = {}  # scoped auxiliaries for sum of comparisons
//     _cmp_sum_list_N_len = {}
//     for k in <domain of k>:
//         if <the filter of k's sum>:
//             _cmp_sum_list_N[(k,)] = []
//             for i in <domain>:
//                 ...
//                 _cmp_sum_list_N[(k,)].append(_cmp_sum_list_N_aux)
//             _cmp_sum_list_N_len[(k,)] = len(_cmp_sum_list_N[(k,)])  # cardinality of comparison terms
//
// with the text gp.quicksum(_cmp_sum_list_N[(k,)]). The enclosing loops are
// written as their sums iterate (nested, each sum's filter after its loops),
// so a list exists for exactly the values at which the statement reads it.
std::string Gurobi::comparison_sum(nb::handle node, const SumParts& p, const Scope& scope) {
    // Straight-line code of the program (no loop, no guarded block around it)
    // runs before everything after it: only a list written there is reused.
    const bool top = loop_depth == 0 && indent == try_levels;
    const std::vector<Comprehension> outer = comprehensions;
    // The enclosing loops and filters, as written: equal for sums that may share lists.
    std::string where;
    std::vector<std::string> scope_model, scope_prog;
    for (auto& c : outer) {
        for (auto& l : c.loops) {
            where += l.model + "=" + l.var + " in " + l.domain + ";";
            scope_model.push_back(l.model);
            scope_prog.push_back(l.var);
        }
        where += "if " + c.filter + ";";
    }
    nb::object id = nb::int_(reinterpret_cast<uintptr_t>(node.ptr()));
    auto reused = [&](nb::handle seen) -> std::optional<std::string> {
        if (!seen.is_valid() || seen.is_none()) return std::nullopt;
        if (!top || !truthy(nb::handle(PyTuple_GET_ITEM(seen.ptr(), 2)))) return std::nullopt;
        if (str_of(nb::handle(PyTuple_GET_ITEM(seen.ptr(), 3))) != where) return std::nullopt;
        return (exact() ? "_vantel_sum(" : "gp.quicksum(") + str_of(PyTuple_GET_ITEM(seen.ptr(), 4)) + ")";
    };
    nb::object seen = dict_get(sum_seen_, id);
    if (seen.is_valid() && !seen.is_none() && !nb::handle(PyTuple_GET_ITEM(seen.ptr(), 0)).is(node)) seen = nb::none();
    if (auto text = reused(seen)) return *text;
    std::string key = sum_struct_key(node, scope) + (outer.empty() ? std::string() : "|" + where);
    nb::object keyed = dict_get(sum_seen_, new_str("key:" + key));
    if (auto text = reused(keyed)) return *text;
    if (!p.filter.is_none() && depends_on_dvar(p.filter))
        raise_semantic("Unsupported form: a sum filtered on decision variables. Filters must be decided by data "
                       "and loop variables.");

    const std::string list = aux_base("cmp_sum_list_");
    const std::string aux = list + "_aux", len = list + "_len";
    const bool scoped = !outer.empty();
    // "(k,)", "(k, l)": the enclosing loop values, as the program binds them.
    std::string scope_key;
    if (scoped) {
        scope_key = "(";
        for (size_t i = 0; i < scope_prog.size(); ++i) scope_key += (i ? ", " : "") + scope_prog[i];
        scope_key += scope_prog.size() == 1 ? ",)" : ")";
    }
    const std::string target = scoped ? list + "[" + scope_key + "]" : list;
    nb::dict entry = new_dict();
    entry["list_name"] = new_str(list);
    entry["len_var"] = nb::none();
    entry["len_name"] = nb::none();
    nb::list scope_vars = new_list();
    for (auto& v : scope_model) scope_vars.append(new_str(v));
    entry["scope_vars"] = nb::tuple(scope_vars);
    sum_meta[id] = entry;
    sum_key_map[new_str(key)] = entry;
    nb::object record = nb::make_tuple(nb::borrow(node), entry, nb::bool_(top), new_str(where), new_str(target));
    sum_seen_[id] = record;
    sum_seen_[new_str("key:" + key)] = record;

    {
        // The lines stand before the statement: no generator expression is open there.
        Comprehensions none(*this, {});
        LoopDepth depth(*this);
        int outer_levels = 0;
        if (scoped) {
            line(list + " = {}  # scoped auxiliaries for sum of comparisons");
            line(len + " = {}");
            entry["len_name"] = new_str(len);
            for (auto& c : outer) {
                for (const Loop& l : c.loops) {
                    Indent in(*this, outer_levels);
                    line(loop_header({l}));
                    ++outer_levels;
                }
                if (!c.filter.empty()) {
                    Indent in(*this, outer_levels);
                    line("if " + c.filter + ":");
                    ++outer_levels;
                }
            }
        } else {
            line(list + " = []  # auxiliaries for sum of comparisons");
        }
        Indent in_scope(*this, outer_levels);
        if (scoped) line(target + " = []");
        {
            ActiveLoops active(*this, p.loops);
            int levels = 0;
            for (const Loop& l : p.loops) {
                Indent in(*this, levels);
                line(loop_header({l}));
                ++levels;
            }
            Indent body(*this, levels);
            std::optional<Indent> filtered;
            if (!p.filter.is_none()) {
                line("if " + index_condition(p.filter, p.inner) + ":");
                filtered.emplace(*this);
            }
            nb::object cmp = unwrap_parens(p.term);
            nb::object op = node_req(cmp, "op");
            nb::object L = node_req(cmp, "left"), R = node_req(cmp, "right");
            std::string lt, rt;
            {
                Exact exact(*this, true);
                lt = expr(L, p.inner);
                rt = expr(R, p.inner);
            }
            Interval diff = interval(L, p.inner) - interval(R, p.inner);
            // Named apart from the model's names, one name per pass of the loops.
            std::string truth_name = aux_name("t", p.inner);
            line(aux + " = _vantel_binary(_vantel_named(" + truth_name + ", '_aux'))  # reified (" + lt + " " +
                 str_of(op) + " " + rt + ")");
            std::string rows = reify_lines(lt, op, rt, diff, aux, truth_name);
            size_t at = 0;
            for (;;) {
                size_t nl = rows.find('\n', at);
                line(std::string_view(rows).substr(at, nl == std::string::npos ? std::string::npos : nl - at));
                if (nl == std::string::npos) break;
                at = nl + 1;
            }
            line(target + ".append(" + aux + ")");
        }
        if (scoped) line(len + "[" + scope_key + "] = len(" + target + ")  # cardinality of comparison terms");
    }
    if (!scoped) {
        line(len + " = len(" + list + ")  # cardinality of comparison terms");
        entry["len_var"] = new_str(len);
    }
    return (exact() ? "_vantel_sum(" : "gp.quicksum(") + target + ")";
}

}  // namespace vantel::fellmark
