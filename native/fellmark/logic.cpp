// Logical forms of the program: comparisons used as values, '!=', and, or,
// not, implications and counting, written as binaries tied to conditions.
//
// A truth is 0, 1, a binary variable or 1 minus one. Helper functions that
// the program defines once (ahead of the data section) make the binaries and
// their rows when the program runs, so a truth can stand wherever an
// expression can, in the generator expression of a sum too, where every
// pass makes its own binary.
//
// Exactness: every comparison over decision variables goes to the program's
// helpers, which read it on the gurobipy expression by the rule of
// support/tolerances.cpp (whole forms with margin 1, continuous strict sides
// with a small margin). A row is a big-M row only over whole forms whose
// interval gives an M below kBigMLimit; every other row is an indicator
// constraint, exact without any M.
#include <cmath>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/walk.hpp"

namespace vantel::fellmark {

namespace {


bool is_comparison(nb::handle n) {
    std::string k = kind_of(n);
    return (k == "binop" || k == "constraint") && is_comparison_op(op_of(n));
}

// A condition by its shape (a boolean variable alone is none: it is also a number).
bool is_formula(nb::handle node) {
    nb::object n = unwrap_parens(node);
    std::string k = kind_of(n);
    return k == "and" || k == "or" || k == "not" || k == "implies" || k == "boolean_literal" || is_comparison(n);
}

// The value of a literal: true/false, a number, or minus a number.
std::optional<double> literal_value(nb::handle node) {
    nb::object n = unwrap_parens(node);
    std::string k = kind_of(n);
    if (k == "boolean_literal") return truthy(dict_get(n, "value")) ? 1.0 : 0.0;
    if (k == "number") {
        nb::object v = dict_get(n, "value");
        if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? 1.0 : 0.0;
        if (!is_number(v)) return std::nullopt;
        double d = as_double(v);
        if (std::isnan(d)) return std::nullopt;
        return d;
    }
    if (k == "uminus") {
        auto v = literal_value(dict_get(n, "value"));
        if (v) return -*v;
    }
    return std::nullopt;
}

nb::dict make_node(const char* kind) {
    nb::dict d = new_dict();
    d["type"] = interned(kind);
    return d;
}

nb::object not_node(nb::handle value) {
    nb::dict d = make_node("not");
    d["value"] = value;
    return d;
}

nb::object bool_node(bool v) {
    nb::dict d = make_node("boolean_literal");
    d["value"] = nb::bool_(v);
    return d;
}

// Which truth values of a condition satisfy "truth op k": bit 0 for 0, bit 1 for 1.
int truth_mask(const std::string& op, double k) {
    return (comparison_holds(0.0, op, k) ? 1 : 0) | (comparison_holds(1.0, op, k) ? 2 : 0);
}

// A condition compared with a literal is that condition, its negation, or a
// constant: (c) == true is c, (c) == false and (c) != true are !c.
nb::object reduce_literal(nb::handle node) {
    NestingGuard depth("A condition");
    nb::object n = unwrap_parens(node);
    if (!is_comparison(n)) return n;
    nb::object L = unwrap_parens(node_req(n, "left")), R = unwrap_parens(node_req(n, "right"));
    std::string op = op_of(n);
    nb::object f;
    std::optional<double> k;
    if ((k = literal_value(R)) && is_formula(L) && !literal_value(L)) {
        f = L;
    } else if ((k = literal_value(L)) && is_formula(R) && !literal_value(R)) {
        f = R;
        op = mirrored_comparison_op(op);
    } else {
        return n;
    }
    switch (truth_mask(op, *k)) {
        case 3: return bool_node(true);
        case 0: return bool_node(false);
        case 2: return reduce_literal(f);
        default: return not_node(f);
    }
}

// !(l op r) as l negop r, !!c as c, !(a && b) as !a || !b, !(a || b) as
// !a && !b; any other node as it is.
nb::object push_not(nb::handle node) {
    NestingGuard depth("A condition");
    nb::object n = reduce_literal(node);
    if (kind_of(n) != "not") return n;
    nb::object inner = reduce_literal(node_req(n, "value"));
    std::string ik = kind_of(inner);
    if (ik == "not") return push_not(node_req(inner, "value"));
    if (ik == "and" || ik == "or") {
        nb::dict d = make_node(ik == "and" ? "or" : "and");
        d["left"] = not_node(node_req(inner, "left"));
        d["right"] = not_node(node_req(inner, "right"));
        return d;
    }
    if (!is_comparison(inner)) return n;
    nb::dict d = make_node("constraint");
    d["op"] = new_str(negated_comparison_op(op_of(inner)));
    d["left"] = node_req(inner, "left");
    d["right"] = node_req(inner, "right");
    return d;
}


// The hull of every number in a data value; 0 joins for keyed data (a
// missing key reads as 0). Whole when a value is not a number.
std::optional<Interval> data_hull(nb::handle v) {
    NestingGuard depth("A data value");
    PyObject* o = v.ptr();
    if (PyBool_Check(o)) return Interval::point(o == Py_True ? 1.0 : 0.0);
    if (PyLong_Check(o) || PyFloat_Check(o)) {
        double d = PyLong_Check(o) ? PyLong_AsDouble(o) : PyFloat_AS_DOUBLE(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (std::isnan(d)) return std::nullopt;
        return Interval::point(d);
    }
    std::optional<Interval> acc;
    auto add = [&](nb::handle item) {
        auto h = data_hull(item);
        if (!h) return false;
        acc = acc ? acc->join(*h) : *h;
        return true;
    };
    if (PyList_Check(o) || PyTuple_Check(o)) {
        for (nb::handle item : v)
            if (!add(item)) return std::nullopt;
        return acc;
    }
    if (PyDict_Check(o)) {
        PyObject *k, *x;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &x))
            if (!add(x)) return std::nullopt;
        return acc ? acc->with_zero() : Interval::point(0.0);
    }
    return std::nullopt;
}


}  // namespace

// ---------------------------------------------------------------- names and numbers

bool Gurobi::is_bool_var(nb::handle node) {
    std::string k = kind_of(node);
    if (k != "name" && k != "indexed_name") return false;
    nb::object n = dict_get(node, k == "name" ? "value" : "name");
    if (!PyUnicode_Check(n.ptr())) return false;
    nb::object decl = find_decl(n);
    std::string dk = kind_of(decl);
    if (dk != "dvar" && dk != "dvar_indexed") return false;
    nb::object vt = dict_get(decl, "var_type");
    return PyUnicode_Check(vt.ptr()) && PyUnicode_CompareWithASCIIString(vt.ptr(), "boolean") == 0;
}

std::string Gurobi::aux_name(const char* kind, const Scope& scope) {
    uses_logic = true;
    // A base that no declared name starts with: the solver names of the
    // auxiliaries (base, base_p, base[1,2], ...) never meet a model name.
    if (!decls_indexed_ || !decl_list_.is(dict_get(ast, "declarations"))) index_decls();
    std::string base;
    for (;;) {
        base = std::string("_") + kind + int_text(++aux_counter_);
        bool taken = false;
        for (auto& [name, ds] : decls_by_name_)
            if (name.compare(0, base.size(), base) == 0) {
                taken = true;
                break;
            }
        if (!taken) break;
    }
    std::string lit = str_repr(base);
    if (scope.empty()) return lit;
    std::string out = "_vantel_key(" + lit;
    for (auto& v : scope.vars()) out += ", " + v.second;
    return out + ")";
}

std::optional<double> Gurobi::const_value(nb::handle node, const Scope& scope) {
    NestingGuard depth("An expression");
    nb::object n = unwrap_parens(node);
    std::string k = kind_of(n);
    if (k == "number") return literal_value(n);
    if (k == "uminus") {
        auto v = const_value(dict_get(n, "value"), scope);
        if (v) return -*v;
        return std::nullopt;
    }
    if (k == "name") {
        nb::object name = dict_get(n, "value");
        if (!PyUnicode_Check(name.ptr()) || scope.find(str_view(name))) return std::nullopt;
        std::string dk = kind_of(find_decl(name));
        if (dk == "dvar" || dk == "dvar_indexed" || (!dk.empty() && !is_param_kind(dk))) return std::nullopt;
        nb::object v = dict_get(data, name);
        if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? 1.0 : 0.0;
        if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) return std::nullopt;
        double d = PyLong_Check(v.ptr()) ? PyLong_AsDouble(v.ptr()) : PyFloat_AS_DOUBLE(v.ptr());
        if ((d == -1.0 && PyErr_Occurred()) || std::isnan(d)) {
            PyErr_Clear();
            return std::nullopt;
        }
        return d;
    }
    if (k == "binop") {
        std::string op = op_of(n);
        if (op != "+" && op != "-" && op != "*" && op != "/") return std::nullopt;
        auto l = const_value(dict_get(n, "left"), scope);
        if (!l) return std::nullopt;
        auto r = const_value(dict_get(n, "right"), scope);
        if (!r) return std::nullopt;
        if (op == "+") return *l + *r;
        if (op == "-") return *l - *r;
        if (op == "*") return *l * *r;
        if (*r == 0.0) return std::nullopt;
        return *l / *r;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- bound harvest

namespace {

bool is_literal_index(nb::handle d) {
    std::string k = kind_of(d);
    return k == "number_literal_index" || k == "number" || k == "string_literal";
}

// Key of one element: the variable and the printed literal indices.
std::string element_key(const std::string& var, nb::handle dims) {
    std::string key = var + "[";
    for (nb::handle d : dims) key += py_repr(normalize_index(dict_get(d, "value"))) + ",";
    return key + "]";
}

}  // namespace

struct Harvest {
    Gurobi& g;
    struct Loop {
        std::string var;
        nb::object range;
    };
    std::vector<Loop> loops;
    Scope scope;  // the loop variables: no value of theirs is a constant

    // First and last value of a range node or a declared range dimension.
    std::optional<std::pair<double, double>> int_ends(nb::handle node, const Scope& within) {
        std::string k = kind_of(node);
        if (k == "range_specifier" || k == "range_index") {
            auto a = g.const_value(dict_get(node, "start"), within), b = g.const_value(dict_get(node, "end"), within);
            if (a && b) return std::make_pair(*a, *b);
            return std::nullopt;
        }
        if (k == "named_range" || k == "named_range_dimension") {
            nb::object name = dict_get(node, "name");
            nb::object rd = g.find_decl(name, {"range_declaration_inline"});
            if (!rd.is_none()) {
                auto a = g.const_value(dict_get(rd, "start"), Scope()), b = g.const_value(dict_get(rd, "end"), Scope());
                if (a && b) return std::make_pair(*a, *b);
                return std::nullopt;
            }
            nb::object entry = dict_get(g.data, name);
            if (kind_of(entry) == "range_data") {
                nb::object a = dict_get(entry, "start"), b = dict_get(entry, "end");
                if (is_number(a) && is_number(b)) return std::make_pair(as_double(a), as_double(b));
            }
        }
        return std::nullopt;
    }

    bool same_domain(nb::handle rng, nb::handle dim) {
        std::string rk = kind_of(rng), dk = kind_of(dim);
        bool rnamed = rk == "named_range" || rk == "named_set" || rk == "named_set_dimension" || rk == "named_range_dimension";
        bool dnamed = dk == "named_range_dimension" || dk == "named_set_dimension";
        if (rnamed && dnamed && dict_get(rng, "name").equal(dict_get(dim, "name"))) return true;
        auto a = int_ends(rng, scope), b = int_ends(dim, Scope());
        return a && b && *a == *b;
    }

    void record(std::unordered_map<std::string, Gurobi::HarvestBound>& map, const std::string& key,
                const std::string& op, double v) {
        // Several bounds on one key keep the loosest of each side.
        auto& hb = map[key];
        if (op == ">=" || op == "==")
            if (!hb.lo || v < *hb.lo) hb.lo = v;
        if (op == "<=" || op == "==")
            if (!hb.hi || v > *hb.hi) hb.hi = v;
    }

    void bound(nb::handle var, const std::string& op, double v) {
        std::string k = kind_of(var);
        nb::object name = dict_get(var, k == "name" ? "value" : "name");
        if (!PyUnicode_Check(name.ptr()) || scope.find(str_view(name))) return;
        std::string dk = kind_of(g.find_decl(name));
        if (dk != "dvar" && dk != "dvar_indexed") return;
        std::string n(str_view(name));
        if (k == "name") {
            if (loops.empty()) record(g.bounds_all_, n, op, v);
            return;
        }
        nb::object dims = dict_get(var, "dimensions");
        if (!PyList_Check(dims.ptr()) || PyList_GET_SIZE(dims.ptr()) == 0) return;
        bool literal = true;
        for (nb::handle d : dims) literal = literal && is_literal_index(d);
        if (literal) {
            // A constraint inside a loop may never be written (an empty domain).
            if (loops.empty()) record(g.bounds_element_, element_key(n, dims), op, v);
            return;
        }
        // x[i, j] in loops over exactly the declared domains, each loop
        // variable once: the bound holds for every element.
        nb::object decl_dims = dict_get(g.find_decl(name), "dimensions");
        if (!PyList_Check(decl_dims.ptr()) || nb::len(decl_dims) != nb::len(dims) || loops.size() != nb::len(dims))
            return;
        std::vector<bool> used(loops.size(), false);
        Py_ssize_t j = 0;
        for (nb::handle d : dims) {
            std::string ik = kind_of(d);
            nb::object iv = dict_get(d, ik == "name" ? "value" : "name");
            if ((ik != "name_reference_index" && ik != "name") || !PyUnicode_Check(iv.ptr())) return;
            size_t at = loops.size();
            for (size_t i = 0; i < loops.size(); ++i)
                if (loops[i].var == str_view(iv)) at = i;
            if (at == loops.size() || used[at] || !same_domain(loops[at].range, PyList_GET_ITEM(decl_dims.ptr(), j)))
                return;
            used[at] = true;
            ++j;
        }
        record(g.bounds_all_, n, op, v);
    }

    void walk(nb::handle node) {
        NestingGuard depth("A constraint");
        if (!PyDict_Check(node.ptr())) return;
        std::string k = kind_of(node);
        if (k == "forall_constraint") {
            // A filter may leave elements out: nothing under it bounds them all.
            nb::object filter = dict_get(node, "index_constraint");
            nb::object its = dict_get(node, "iterators");
            if (!filter.is_none() || !PyList_Check(its.ptr())) return;
            size_t before = loops.size();
            Scope saved = scope;
            for (nb::handle it : its) {
                nb::object v = dict_get(it, "iterator");
                if (!PyUnicode_Check(v.ptr())) {
                    loops.resize(before);
                    scope = saved;
                    return;
                }
                loops.push_back({std::string(str_view(v)), dict_get(it, "range")});
                scope.add(std::string(str_view(v)), std::string(str_view(v)));
            }
            walk(dict_get(node, "constraint"));
            nb::object many = dict_get(node, "constraints");
            if (PyList_Check(many.ptr()))
                for (nb::handle c : many) walk(c);
            loops.resize(before);
            scope = saved;
            return;
        }
        if (k != "constraint") return;
        std::string op = op_of(node);
        if (op != ">=" && op != "<=" && op != "==") return;
        nb::object L = unwrap_parens(dict_get(node, "left")), R = unwrap_parens(dict_get(node, "right"));
        auto is_ref = [](nb::handle n) {
            std::string k = kind_of(n);
            return k == "name" || k == "indexed_name";
        };
        if (is_ref(L)) {
            if (auto v = g.const_value(R, scope)) bound(L, op, *v);
        } else if (is_ref(R)) {
            if (auto v = g.const_value(L, scope)) bound(R, mirrored_comparison_op(op), *v);
        }
    }
};

bool Gurobi::same_dimension(nb::handle a, nb::handle b) {
    Harvest h{*this, {}, Scope()};
    return h.same_domain(a, b);
}

void Gurobi::collect_bounds(nb::handle constraints) {
    bounds_all_.clear();
    bounds_element_.clear();
    if (!PyList_Check(constraints.ptr())) return;
    Harvest h{*this, {}, Scope()};
    for (nb::handle c : constraints) h.walk(c);
}

// ---------------------------------------------------------------- intervals

Interval Gurobi::domain_values(nb::handle rng, const Scope& scope) {
    std::string k = kind_of(rng);
    if (k == "range_specifier") {
        auto a = const_value(dict_get(rng, "start"), scope), b = const_value(dict_get(rng, "end"), scope);
        if (a && b) return Interval::of(*a, *b);
    } else if (k == "named_range") {
        Harvest h{*this, {}, Scope()};
        if (auto ends = h.int_ends(rng, scope)) return Interval::of(ends->first, ends->second);
    }
    return Interval::whole();
}

namespace {

Interval meet_harvest(Interval i, const Gurobi::HarvestBound* hb) {
    if (!hb) return i;
    return i.meet(Interval::of(hb->lo ? *hb->lo : -Interval::kInf, hb->hi ? *hb->hi : Interval::kInf));
}

}  // namespace

struct Logic {
    Gurobi& g;

    // The bounds the program gives a variable, met with the harvested ones.
    Interval var_interval(nb::handle decl, nb::handle ref) {
        std::string vt = str_of(dict_get(decl, "var_type"));
        bool boolean = vt == "boolean";
        double lo = (vt == "int+" || vt == "float+" || boolean) ? 0.0 : -Interval::kInf;
        double hi = boolean ? 1.0 : Interval::kInf;
        std::vector<std::string> iters;
        nb::object its = dict_get(decl, "iterators");
        if (PyList_Check(its.ptr()))
            for (nb::handle it : its) {
                nb::object v = dict_get(it, "iterator");
                if (PyUnicode_Check(v.ptr())) iters.emplace_back(str_view(v));
            }
        // A declared bound replaces the type's default, as the program writes it.
        for (const char* key : {"lower_bound", "upper_bound"}) {
            if (!dict_has(decl, interned(key))) continue;
            nb::object b = dict_get(decl, key);
            std::optional<double> v;
            if (!mentions_name(b, iters)) v = g.const_value(b, Scope());
            double& end = key[0] == 'l' ? lo : hi;
            end = v ? *v : (key[0] == 'l' ? -Interval::kInf : Interval::kInf);
        }
        Interval out = Interval::of(lo, hi);
        if (boolean) out = out.meet(Interval::of(0.0, 1.0));
        nb::object name = dict_get(decl, "name");
        std::string n = str_of(name);
        auto all = g.bounds_all_.find(n);
        out = meet_harvest(out, all == g.bounds_all_.end() ? nullptr : &all->second);
        if (kind_of(ref) == "indexed_name") {
            nb::object dims = dict_get(ref, "dimensions");
            bool literal = PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) > 0;
            if (literal)
                for (nb::handle d : dims) literal = literal && is_literal_index(d);
            if (literal) {
                auto el = g.bounds_element_.find(element_key(n, dims));
                out = meet_harvest(out, el == g.bounds_element_.end() ? nullptr : &el->second);
            }
        }
        return out;
    }

    // How many values a loop domain has; `exact` false when it is at most that.
    std::optional<double> domain_size(nb::handle rng, const Scope& scope, bool& exact) {
        std::string k = kind_of(rng);
        if (k == "range_specifier") {
            auto a = g.const_value(dict_get(rng, "start"), scope), b = g.const_value(dict_get(rng, "end"), scope);
            if (!a || !b || *a != std::floor(*a) || *b != std::floor(*b)) return std::nullopt;
            return std::max(0.0, *b - *a + 1);
        }
        nb::object name = dict_get(rng, "name");
        if (k == "named_range") {
            Harvest h{g, {}, Scope()};
            if (auto ends = h.int_ends(rng, scope)) return std::max(0.0, ends->second - ends->first + 1);
        }
        if ((k == "named_range" || k == "named_set" || k == "named_set_dimension") && g.is_set_name(name)) {
            nb::object v = dict_get(g.data, name);
            nb::object decl = g.find_decl(name);
            nb::object own = dict_get(decl, "value");
            if (!own.is_none() && truthy(own)) v = own;
            nb::object els = set_elements(v);
            if (els.is_none()) return std::nullopt;
            // Sets may lose repeated elements on the way: at most this many.
            exact = false;
            return static_cast<double>(nb::len(els));
        }
        return std::nullopt;
    }

    Interval sum_interval(nb::handle node, const Scope& scope) {
        nb::object its = dict_get(node, "iterators");
        if (!PyList_Check(its.ptr())) return Interval::whole();
        Scope inner = scope;
        std::optional<double> count = 1.0;
        bool exact = true;
        for (nb::handle it : its) {
            nb::object v = dict_get(it, "iterator");
            if (!PyUnicode_Check(v.ptr())) return Interval::whole();
            if (count) {
                auto n = domain_size(dict_get(it, "range"), inner, exact);
                count = n ? std::optional<double>(*count * *n) : std::nullopt;
            }
            inner.add(std::string(str_view(v)), std::string(str_view(v)), false, {},
                      g.domain_values(dict_get(it, "range"), inner));
        }
        Interval term = g.interval(dict_get(node, "expression"), inner);
        // A filter may drop any term, every term included.
        bool partial = !dict_get(node, "index_constraint").is_none() || !exact;
        if (!count) return term.lo >= 0 ? Interval::of(0.0, Interval::kInf)
                           : term.hi <= 0 ? Interval::of(-Interval::kInf, 0.0) : Interval::whole();
        Interval total = term.scaled(*count);
        return partial ? total.with_zero() : total;
    }
};

Interval Gurobi::interval(nb::handle node, const Scope& scope) {
    NestingGuard depth("An expression");
    nb::object n = unwrap_parens(node);
    if (is_formula(n)) return Interval::of(0.0, 1.0);
    std::string k = kind_of(n);
    if (k == "number") {
        auto v = literal_value(n);
        return v ? Interval::point(*v) : Interval::whole();
    }
    if (k == "uminus") return -interval(node_get(n, "value"), scope);
    if (k == "name" || k == "indexed_name") {
        nb::object name = dict_get(n, k == "name" ? "value" : "name");
        if (!PyUnicode_Check(name.ptr())) return Interval::whole();
        if (k == "name" && scope.find(str_view(name))) return scope.values(str_view(name));
        nb::object decl = find_decl(name);
        std::string dk = kind_of(decl);
        if (dk == "dvar" || dk == "dvar_indexed") return Logic{*this}.var_interval(decl, n);
        if (k == "name") {
            auto v = const_value(n, scope);
            return v ? Interval::point(*v) : Interval::whole();
        }
        if (!dk.empty() && !is_param_kind(dk)) return Interval::whole();
        nb::object v = param_data(name);
        if (v.is_none() && dk == "parameter_inline_indexed") v = dict_get(decl, "value");
        auto h = data_hull(v);
        return h ? *h : Interval::whole();
    }
    if (k == "binop") {
        std::string op = op_of(n);
        if (op == "+" || op == "-") {
            AddChain chain = additive_chain(n);
            Interval acc = interval(chain.first, scope);
            for (auto& [operand, minus] : chain.rest) {
                Interval o = interval(operand, scope);
                acc = minus ? acc - o : acc + o;
            }
            return acc;
        }
        if (op != "*" && op != "/") return Interval::whole();
        Interval l = interval(node_get(n, "left"), scope);
        Interval r = interval(node_get(n, "right"), scope);
        if (op == "+") return l + r;
        if (op == "-") return l - r;
        if (op == "*") return l * r;
        if (r.lo == r.hi && std::isfinite(r.lo) && r.lo != 0.0) return l.scaled(1.0 / r.lo);
        return Interval::whole();
    }
    if (k == "sum") return Logic{*this}.sum_interval(n, scope);
    if (k == "conditional" && !depends_on_dvar(node_get(n, "condition")))
        return interval(node_get(n, "then"), scope).join(interval(node_get(n, "else"), scope));
    return Interval::whole();
}

// ---------------------------------------------------------------- comparisons

namespace {

// A comparison made ready for the program's helpers: "e op 0" with e the
// difference of its sides, and the interval of e for the size of big-M rows.
// Its rows and margins are decided when the program runs, on the expression
// gurobipy builds (coefficients and constants are often data).
struct Compared {
    std::string lhs, rhs, op;
    Interval diff;

    std::string e() const { return lhs + " - (" + rhs + ")"; }
    // ", op, lo, hi" of the helper calls: the operator and the interval (None for an open end).
    std::string args() const {
        auto end = [](double v) { return std::isfinite(v) ? float_repr(v) : std::string("None"); };
        return ", " + str_repr(op) + ", " + end(diff.lo) + ", " + end(diff.hi);
    }
    // A comparison whose row the program writes as it is: non-strict, and no
    // rounding for a whole form to make.
    bool plain() const { return op == "<=" || op == ">=" || op == "=="; }
};

}  // namespace

static Compared compare_sides(Gurobi& g, nb::handle left, std::string op, nb::handle right, const Scope& scope) {
    Compared c;
    c.lhs = g.expr(left, scope);
    c.rhs = g.expr(right, scope);
    c.op = std::move(op);
    c.diff = g.interval(left, scope) - g.interval(right, scope);
    return c;
}

// ---------------------------------------------------------------- truths

std::string Gurobi::truth(nb::handle node, const Scope& scope) {
    NestingGuard depth("A condition");
    nb::object n = reduce_literal(node);
    std::string k = kind_of(n);
    if (k == "boolean_literal") return truthy(node_req(n, "value")) ? "1" : "0";
    if (!depends_on_dvar(n) && is_formula(n)) return "(1 if " + index_condition(n, scope) + " else 0)";
    if (is_bool_var(n)) return expr(n, scope);
    if (k == "not") return "(1 - " + truth(node_req(n, "value"), scope) + ")";
    if (k == "and" || k == "or") {
        std::string l = truth(node_req(n, "left"), scope);
        std::string r = truth(node_req(n, "right"), scope);
        return "_vantel_" + k + "(" + l + ", " + r + ", " + aux_name(k.c_str(), scope) + ")";
    }
    if (k == "implies") {
        std::string l = truth(node_req(n, "left"), scope);
        std::string r = truth(node_req(n, "right"), scope);
        return "_vantel_or((1 - " + l + "), " + r + ", " + aux_name("or", scope) + ")";
    }
    if (is_comparison(n)) {
        nb::object L = node_req(n, "left"), R = node_req(n, "right");
        std::string op = op_of(n);
        // b == 1, b == 0 and the like are b or 1 - b themselves.
        for (int side = 0; side < 2; ++side) {
            nb::object v = unwrap_parens(side ? R : L), lit = side ? L : R;
            auto kv = literal_value(lit);
            if (is_bool_var(v) && kv) {
                int mask = truth_mask(side ? mirrored_comparison_op(op) : op, *kv);
                if (mask == 3) return "1";
                if (mask == 0) return "0";
                std::string b = expr(v, scope);
                return mask == 2 ? b : "(1 - " + b + ")";
            }
        }
        Compared c = compare_sides(*this, L, op, R, scope);
        return "_vantel_truth(" + c.e() + c.args() + ", " + aux_name("t", scope) + ")";
    }
    raise_semantic("A logical operator needs conditions (comparisons, boolean variables, &&, ||, !, =>), got " +
                   (k.empty() ? py_repr(n) : "a '" + k + "' expression") + ".");
}

// ---------------------------------------------------------------- statements

namespace {

void infeasible(Gurobi& g, const std::string& name) {
    g.line("model.addConstr(gp.LinExpr() >= 1, name=" + name + ")");
}

// Conditions joined by `kind` ("or" / "and"), nested ones and "=>" flattened
// (a => b is !a || b).
void flatten(nb::handle node, const char* kind, std::vector<nb::object>& out) {
    NestingGuard depth("A condition");
    nb::object n = reduce_literal(node);
    std::string k = kind_of(n);
    if (k == kind) {
        flatten(node_req(n, "left"), kind, out);
        flatten(node_req(n, "right"), kind, out);
    } else if (k == "implies" && std::string(kind) == "or") {
        out.push_back(not_node(node_req(n, "left")));
        flatten(node_req(n, "right"), kind, out);
    } else {
        out.push_back(n);
    }
}

}  // namespace

void Gurobi::comparison(nb::handle left, std::string op, nb::handle right, const std::string& name,
                        const Scope& scope) {
    nb::object L = unwrap_parens(left), R = unwrap_parens(right);
    // A condition compared with a literal: the condition, its negation or a constant.
    for (int side = 0; side < 2; ++side) {
        nb::object f = side ? R : L, lit = side ? L : R;
        auto k = literal_value(lit);
        if (!k || !is_formula(f) || literal_value(f)) continue;
        switch (truth_mask(side ? mirrored_comparison_op(op) : op, *k)) {
            case 3: return;
            case 0: infeasible(*this, name); return;
            case 2: assert_true(f, name, scope); return;
            default: assert_false(f, name, scope); return;
        }
    }
    if (!depends_on_dvar(L) && !depends_on_dvar(R)) {
        // Data only: the program decides it when it runs, by the rule of rows.
        uses_rows = true;
        Compared c = compare_sides(*this, left, op, right, scope);
        c.diff = Interval::whole();
        line("_vantel_require(" + c.e() + c.args() + ", None, " + name + ")");
        return;
    }
    // Two conditions that differ: exactly one holds.
    bool lcond = is_formula(L) || is_bool_var(L), rcond = is_formula(R) || is_bool_var(R);
    if (op == "!=" && lcond && rcond) {
        line("model.addConstr(" + truth(L, scope) + " + " + truth(R, scope) + " == 1, name=" + name + ")");
        return;
    }
    Compared c = compare_sides(*this, left, op, right, scope);
    if (c.plain()) {
        line("model.addConstr(" + c.lhs + " " + op + " " + c.rhs + ", name=" + name + ")");
        return;
    }
    // Strict sides and '!=': their margins are decided on the expression.
    uses_rows = true;
    std::string var = op == "!=" ? aux_name("ne", scope) : std::string("None");
    line("_vantel_require(" + c.e() + c.args() + ", " + var + ", " + name + ")");
}

void Gurobi::assert_true(nb::handle node, const std::string& name, const Scope& scope) {
    NestingGuard depth("A condition");
    nb::object n = reduce_literal(node);
    std::string k = kind_of(n);
    if (k == "boolean_literal") {
        if (!truthy(node_req(n, "value"))) infeasible(*this, name);
        return;
    }
    if (is_comparison(n)) {
        comparison(node_req(n, "left"), op_of(n), node_req(n, "right"), name, scope);
        return;
    }
    if (!depends_on_dvar(n) && is_formula(n)) {
        line("if not " + index_condition(n, scope) + ":");
        Indent in(*this);
        infeasible(*this, name);
        return;
    }
    if (is_bool_var(n)) {
        line("model.addConstr(" + expr(n, scope) + " == 1, name=" + name + ")");
        return;
    }
    if (k == "not") return assert_false(node_req(n, "value"), name, scope);
    if (k == "and") {
        assert_true(node_req(n, "left"), name, scope);
        assert_true(node_req(n, "right"), name, scope);
        return;
    }
    if (k == "implies") return implication(node_req(n, "left"), node_req(n, "right"), name, scope);
    if (k == "or") {
        std::vector<nb::object> parts;
        flatten(n, "or", parts);
        std::string sum;
        for (auto& p : parts) sum += (sum.empty() ? "" : " + ") + truth(p, scope);
        line("model.addConstr(" + sum + " >= 1, name=" + name + ")");
        return;
    }
    raise_semantic("A constraint needs a condition (a comparison, a boolean variable, &&, ||, !, =>), got " +
                   (k.empty() ? py_repr(n) : "a '" + k + "' expression") + ".");
}

void Gurobi::assert_false(nb::handle node, const std::string& name, const Scope& scope) {
    NestingGuard depth("A condition");
    nb::object n = reduce_literal(node);
    std::string k = kind_of(n);
    if (k == "boolean_literal") {
        if (truthy(node_req(n, "value"))) infeasible(*this, name);
        return;
    }
    if (is_comparison(n)) {
        comparison(node_req(n, "left"), negated_comparison_op(op_of(n)), node_req(n, "right"), name, scope);
        return;
    }
    if (!depends_on_dvar(n) && is_formula(n)) {
        line("if " + index_condition(n, scope) + ":");
        Indent in(*this);
        infeasible(*this, name);
        return;
    }
    if (is_bool_var(n)) {
        line("model.addConstr(" + expr(n, scope) + " == 0, name=" + name + ")");
        return;
    }
    if (k == "not") return assert_true(node_req(n, "value"), name, scope);
    if (k == "or") {
        assert_false(node_req(n, "left"), name, scope);
        assert_false(node_req(n, "right"), name, scope);
        return;
    }
    if (k == "implies") {
        assert_true(node_req(n, "left"), name, scope);
        assert_false(node_req(n, "right"), name, scope);
        return;
    }
    if (k == "and") {
        std::vector<nb::object> parts;
        flatten(n, "and", parts);
        std::string sum;
        for (auto& p : parts) sum += (sum.empty() ? "" : " + ") + truth(p, scope);
        line("model.addConstr(" + sum + " <= " + int_text(static_cast<long long>(parts.size()) - 1) + ", name=" + name + ")");
        return;
    }
    raise_semantic("A constraint needs a condition (a comparison, a boolean variable, &&, ||, !, =>), got " +
                   (k.empty() ? py_repr(n) : "a '" + k + "' expression") + ".");
}

namespace {

// A boolean variable that a condition sets: b, !b, b == 1, b == 0, b >= 1,
// b <= 0 and the like; the variable's node and the value it takes.
std::optional<std::pair<nb::object, int>> bool_literal(Gurobi& g, nb::handle node) {
    nb::object n = reduce_literal(node);
    if (g.is_bool_var(n)) return std::make_pair(n, 1);
    std::string k = kind_of(n);
    if (k == "not") {
        nb::object inner = reduce_literal(node_req(n, "value"));
        if (g.is_bool_var(inner)) return std::make_pair(inner, 0);
        return std::nullopt;
    }
    if (!is_comparison(n)) return std::nullopt;
    std::string op = op_of(n);
    nb::object L = unwrap_parens(node_req(n, "left")), R = unwrap_parens(node_req(n, "right"));
    for (int side = 0; side < 2; ++side) {
        nb::object v = side ? R : L;
        auto k = literal_value(side ? L : R);
        if (!g.is_bool_var(v) || !k) continue;
        int mask = truth_mask(side ? mirrored_comparison_op(op) : op, *k);
        if (mask == 1 || mask == 2) return std::make_pair(v, mask == 2 ? 1 : 0);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

void Gurobi::implication(nb::handle antecedent, nb::handle consequent, const std::string& name, const Scope& scope) {
    NestingGuard depth("A condition");
    nb::object a = push_not(antecedent), c = push_not(consequent);
    std::string ak = kind_of(a), ck = kind_of(c);
    if (ak == "boolean_literal") {
        if (truthy(node_req(a, "value"))) assert_true(c, name, scope);
        return;
    }
    // A condition on data decides when the program runs.
    auto guarded = [&](const std::string& head, auto&& body) {
        line(head);
        size_t before = line_count();
        {
            Indent in(*this);
            body();
        }
        if (line_count() == before) {
            Indent in(*this);
            line("pass");
        }
    };
    if (!depends_on_dvar(a) && is_formula(a)) {
        guarded("if " + index_condition(a, scope) + ":", [&] { assert_true(c, name, scope); });
        return;
    }
    if (ck == "boolean_literal") {
        if (!truthy(node_req(c, "value"))) assert_false(a, name, scope);
        return;
    }
    if (!depends_on_dvar(c) && is_formula(c)) {
        guarded("if not " + index_condition(c, scope) + ":", [&] { assert_false(a, name, scope); });
        return;
    }
    if (ck == "and") {
        implication(a, node_req(c, "left"), name, scope);
        implication(a, node_req(c, "right"), name, scope);
        return;
    }
    if (ak == "or") {
        implication(node_req(a, "left"), c, name, scope);
        implication(node_req(a, "right"), c, name, scope);
        return;
    }
    if (ck == "implies") {
        nb::dict both = make_node("and");
        both["left"] = a;
        both["right"] = node_req(c, "left");
        implication(both, node_req(c, "right"), name, scope);
        return;
    }
    // Implications are written as indicator constraints: exact without any M.
    auto imply = [&](const std::string& t, nb::handle cmp, const std::string& op, const std::string& var) {
        Compared cc = compare_sides(*this, node_req(cmp, "left"), op, node_req(cmp, "right"), scope);
        cc.diff = Interval::whole();
        uses_logic = true;
        line("_vantel_imply(" + t + ", " + cc.e() + cc.args() + ", " + var + ", " + name + ")");
    };
    auto literal_text = [&](const std::pair<nb::object, int>& lit, int value) {
        std::string b = expr(lit.first, scope);
        return value ? b : "(1 - " + b + ")";
    };
    // A boolean variable switches a comparison: one indicator constraint.
    auto la = bool_literal(*this, a);
    if (la && is_comparison(c) && op_of(c) != "!=") {
        imply(literal_text(*la, la->second), c, op_of(c), "None");
        return;
    }
    // A comparison that sets a boolean variable: its contrapositive.
    auto lc = bool_literal(*this, c);
    if (lc && is_comparison(a) && op_of(a) != "==") {
        imply(literal_text(*lc, 1 - lc->second), a, negated_comparison_op(op_of(a)), "None");
        return;
    }
    std::string t = truth(a, scope);
    if (is_comparison(c)) {
        nb::object L = node_req(c, "left"), R = node_req(c, "right");
        bool lcond = is_formula(L) || is_bool_var(L), rcond = is_formula(R) || is_bool_var(R);
        if (!(op_of(c) == "!=" && lcond && rcond)) {
            imply(t, c, op_of(c), aux_name("i", scope));
            return;
        }
    }
    line("model.addConstr(" + t + " <= " + truth(c, scope) + ", name=" + name + ")");
}

}  // namespace vantel::fellmark
