// Decision-variable columns, the variable section and bound tightening.
#include <cmath>

#include "support/errors.hpp"
#include "support/rangebound.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/tuples.hpp"
#include "tarnwick/declarations.hpp"
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick {

namespace {


struct Defaults {
    nb::object lower, upper;
    int integ;
};

Defaults defaults_for(nb::handle vtype) {
    auto is = [&](const char* s) {
        return PyUnicode_Check(vtype.ptr()) && PyUnicode_CompareWithASCIIString(vtype.ptr(), s) == 0;
    };
    if (is("boolean")) return {nb::int_(0), nb::int_(1), 1};
    if (is("int+")) return {nb::int_(0), nb::none(), 1};
    if (is("int")) return {nb::none(), nb::none(), 1};
    if (is("float+")) return {nb::int_(0), nb::none(), 0};
    return {nb::none(), nb::none(), 0};
}

}  // namespace

nb::object decl_bound(Generator& g, nb::handle decl, nb::handle expr, nb::handle env) {
    if (expr.is_none()) return nb::none();
    if (!PyDict_Check(expr.ptr())) {
        // Only numbers may reach the emitted bounds line.
        if (is_number(expr)) return nb::borrow(expr);
        raise_semantic("Bound of decision variable '" + py_str(dict_get(decl, "name")) + "' must be a number, got " +
                       py_repr(expr));
    }
    Pair p = g.eval(expr, env);
    if (!p.coefs.empty() || p.aux.is_valid())
        raise_semantic("Decision variables are not supported in dvar declaration bounds.");
    double d;
    if (!p.val.numeric(d))
        raise_semantic("Bound of decision variable '" + py_str(dict_get(decl, "name")) +
                       "' must be a number, got " + py_repr(p.val.to_python()));
    return nb::float_(d);
}

static nb::list bound_pair(Generator& g, nb::handle decl, nb::handle vtype, nb::handle env, int& integ) {
    Generator::FreezeColumns freeze(g);
    Defaults def = defaults_for(vtype);
    nb::object lo = def.lower, up = def.upper;
    if (dict_has(decl, kstr("lower_bound"))) lo = decl_bound(g, decl, dict_get(decl, "lower_bound"), env);
    if (dict_has(decl, kstr("upper_bound"))) up = decl_bound(g, decl, dict_get(decl, "upper_bound"), env);
    integ = def.integ;
    nb::list pair;
    pair.append(lo);
    pair.append(up);
    return pair;
}

void handle_scalar_dvar(Generator& g, nb::handle decl, nb::handle names, nb::handle bounds, nb::handle integrality) {
    nb::object name = decl["name"];
    int integ = 0;
    nb::dict env;
    // Declared bounds count for scalars too (dvar int x in 0..10).
    nb::list pair = bound_pair(g, decl, dict_get(decl, "var_type"), env, integ);
    g.add_column({names, bounds, integrality, {}}, name, pair, nb::int_(integ), {});
}

void handle_indexed_dvar(Generator& g, nb::handle decl, nb::handle names, nb::handle bounds, nb::handle integrality) {
    nb::object name = decl["name"];
    nb::object dims = decl["dimensions"];
    std::string n = py_str(name);
    if (!PyList_Check(dims.ptr()))
        raise_semantic("The dimensions of decision variable '" + n + "' must be a list, got " + py_repr(dims));
    module_logger.debug([&] {
        return "[SciPyCSCCodeGenerator] _handle_indexed_variable_declaration: name=" + n + ", dims=" + log_text(dims);
    });
    std::vector<nb::object> loop_names;
    nb::object its = dict_get(decl, "iterators");
    if (PyList_Check(its.ptr()))
        for (nb::handle it : its)
            if (PyDict_Check(it.ptr())) loop_names.push_back(dict_get(it, "iterator"));
    nb::object vtype = dict_get(decl, "var_type");
    auto add = [&](const std::string& col, nb::handle values) {
        nb::dict env;
        Py_ssize_t k = PyTuple_GET_SIZE(values.ptr());
        for (size_t i = 0; i < loop_names.size() && (Py_ssize_t)i < k; ++i)
            if (!loop_names[i].is_none()) env[loop_names[i]] = nb::handle(PyTuple_GET_ITEM(values.ptr(), i));
        nb::str pycol(col.data(), col.size());
        int integ = 0;
        nb::list pair = bound_pair(g, decl, vtype, env, integ);
        g.add_column({names, bounds, integrality, {}}, pycol, pair, nb::int_(integ), {});
    };
    Py_ssize_t ndims = PyList_GET_SIZE(dims.ptr());
    if (ndims == 1 && kind_is(PyList_GET_ITEM(dims.ptr(), 0), "named_set_dimension")) {
        nb::object set_name = dict_get(PyList_GET_ITEM(dims.ptr(), 0), "name");
        nb::object els = g.set_values(set_name);
        if (els.is_none()) els = nb::list();
        module_logger.debug([&] {
            return "[SciPyCSCCodeGenerator] Elements for " + n + " over " + log_text(set_name) + ": " + log_text(els);
        });
        for (nb::handle k : els) {
            std::string col = PyTuple_Check(k.ptr()) ? n + "[" + py_repr(k) + "]" : n + "_" + py_str(k);
            add(col, nb::make_tuple(k));
        }
        return;
    }
    module_logger.debug([&] { return "[SciPyCSCCodeGenerator] Fallback for " + n + ", dims=" + log_text(dims); });
    std::vector<nb::list> domains;
    std::vector<std::string> texts;
    for (nb::handle dim : dims) {
        nb::list dom;
        if (kind_is(dim, "range_index") || kind_is(dim, "named_range_dimension")) {
            long long s, e;
            nb::object start, end;
            if (kind_is(dim, "range_index")) {
                start = dim["start"];
                end = dim["end"];
                s = nb::cast<long long>(nb::int_(g.eval_bound(start, nb::handle())));
                e = nb::cast<long long>(nb::int_(g.eval_bound(end, nb::handle())));
            } else {
                nb::object rname = dim["name"];
                auto r = g.range_of(rname);
                if (!r) Generator::raise_error(Generator::not_found_error(nb::str("range"), rname));
                s = r->first;
                e = r->second;
                nb::object rd = g.find_decl(rname, "range_declaration_inline");
                if (!rd.is_none()) {
                    start = rd["start"];
                    end = rd["end"];
                }
            }
            module_logger.debug([&] {
                return std::string("[SciPyCSCCodeGenerator] ") + (kind_is(dim, "range_index") ? "Range" : "Named range") +
                       " for " + n + ": start=" + int_text(s) + ", end=" + int_text(e);
            });
            dom = int_range(s, e);
            if (start.is_valid())
                texts.push_back("range(" + traverse_expression(g, start) + ", " + traverse_expression(g, end) + " + 1)");
            else
                texts.push_back("range(" + int_text(s) + ", " + int_text(e) + " + 1)");
        } else if (kind_is(dim, "named_set_dimension")) {
            nb::object set_name = dim["name"];
            nb::object els = g.set_values(set_name);
            if (!els.is_none()) dom = nb::borrow<nb::list>(els);
            module_logger.debug([&] { return "[SciPyCSCCodeGenerator] Named set for " + n + ": " + log_text(dom); });
            texts.push_back(py_str(set_name));
        } else {
            continue;
        }
        domains.push_back(dom);
    }
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) joined += (i ? ", " : "") + texts[i];
    nb::object addline = nb::getattr(nb::handle(g.self), "_add_code_line");
    // A comment stays one comment line whatever the tree's texts hold.
    std::string comment = "# OPL: dvar " + py_str(vtype) + " " + n + "[" + joined + "]";
    for (char& ch : comment)
        if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
    addline(nb::str(comment.c_str()));
    // itertools.product order: the last dimension varies fastest.
    std::vector<size_t> at(domains.size(), 0);
    for (auto& d : domains)
        if (PyList_GET_SIZE(d.ptr()) == 0) return;
    // Asked once per declaration: the level cannot change while its columns are made.
    const bool dbg = module_logger.enabled(vantel::LogLevel::Debug);
    while (true) {
        nb::list vals;
        std::string col = n + "_";
        for (size_t i = 0; i < domains.size(); ++i) {
            nb::handle v = PyList_GET_ITEM(domains[i].ptr(), at[i]);
            vals.append(v);
            col += (i ? "_" : "") + py_str(v);
        }
        if (dbg) module_logger.debug([&] { return "[SciPyCSCCodeGenerator] Adding range-indexed variable: " + col; });
        add(col, nb::tuple(vals));
        size_t i = domains.size();
        while (i > 0) {
            --i;
            if (++at[i] < (size_t)PyList_GET_SIZE(domains[i].ptr())) break;
            at[i] = 0;
            if (i == 0) return;
        }
        if (domains.empty()) return;
    }
}

// ---------------------------------------------------------------- bound tightening

namespace {

struct Tightener {
    Generator& g;
    std::vector<nb::object> lo, up;
    nb::handle var_indices;

    static bool num(nb::handle v, double& out) {
        if (v.is_none()) return false;
        out = PyFloat_AsDouble(v.ptr());
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }

    void update(Py_ssize_t idx, const std::string& op, double val) {
        double cur;
        bool raise_lo = op == ">=" || op == "==";
        bool lower_up = op == "<=" || op == "==";
        // Only ever narrow: an equality intersects the declared domain, and
        // lower > upper is left for the solver to report as infeasible.
        if (raise_lo && (!num(lo[idx], cur) || val > cur)) lo[idx] = nb::float_(val);
        if (lower_up && (!num(up[idx], cur) || val < cur)) up[idx] = nb::float_(val);
    }

    std::optional<Py_ssize_t> column_of(nb::handle left, nb::handle env) {
        nb::object name;
        if (kind_is(left, "name")) {
            name = dict_get(left, "value");
        } else if (kind_is(left, "indexed_name")) {
            name = nb::str(g.multi_indexed_var_name(left, env, nb::handle()).c_str());
        } else {
            return std::nullopt;
        }
        nb::object idx = dict_get(var_indices, name);
        if (!PyLong_Check(idx.ptr())) return std::nullopt;
        return nb::cast<Py_ssize_t>(idx);
    }

    void simple(nb::handle c, nb::handle env) {
        nb::object op = dict_get(c, "op");
        if (!PyUnicode_Check(op.ptr())) return;
        std::string o(str_view(op));
        if (o != ">=" && o != "<=" && o != "==") return;
        try {
            auto idx = column_of(c["left"], env);
            if (!idx || *idx >= (Py_ssize_t)lo.size()) return;
            Pair r = g.eval(c["right"], env);
            double v;
            if (!r.coefs.empty() || r.aux.is_valid() || !r.val.numeric(v)) return;
            update(*idx, o, v);
        } catch (nb::python_error& e) {
            // Tightening is only an optimisation; the constraint build reports real errors.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    void forall(nb::handle c, nb::handle env) {
        nb::object its = dict_get(c, "iterators");
        if (!PyList_Check(its.ptr()) || PyList_GET_SIZE(its.ptr()) == 0) return;
        nb::object filter = dict_get(c, "index_constraint");
        nb::list inner;
        if (dict_has(c, kstr("constraint"))) inner.append(dict_get(c, "constraint"));
        else if (PyList_Check(dict_get(c, "constraints").ptr())) inner = nb::borrow<nb::list>(dict_get(c, "constraints"));
        std::vector<nb::object> envs;
        try {
            // The full product of the iterators, each under the earlier bindings.
            g.iterate(its, env, [&](nb::handle env2, nb::handle) {
                if (!filter.is_none()) {
                    try {
                        Pair p = g.eval(filter, env2);
                        if (!p.coefs.empty() || p.aux.is_valid() || p.val.is_str()) return;  // undecidable: skip
                        if (!p.val.truthy()) return;
                    } catch (nb::python_error& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        return;
                    }
                }
                envs.push_back(nb::borrow(env2));
            });
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return;
        }
        for (auto& e2 : envs)
            for (nb::handle ic : inner) constraint(ic, e2);
    }

    void constraint(nb::handle c, nb::handle env) {
        if (kind_is(c, "constraint")) simple(c, env);
        else if (kind_is(c, "forall_constraint")) forall(c, env);
    }
};

}  // namespace

void tighten_bounds(Generator& g, nb::handle bounds, nb::handle var_indices, nb::handle constraints) {
    Generator::FreezeColumns freeze(g);
    Tightener t{g, {}, {}, var_indices};
    for (nb::handle pair : bounds) {
        t.lo.push_back(nb::borrow(pair[nb::int_(0)]));
        t.up.push_back(nb::borrow(pair[nb::int_(1)]));
    }
    nb::dict env;
    for (nb::handle c : constraints) t.constraint(c, env);
    Py_ssize_t i = 0;
    for (nb::handle pair : bounds) {
        pair[nb::int_(0)] = t.lo[i];
        pair[nb::int_(1)] = t.up[i];
        ++i;
    }
}

// ---------------------------------------------------------------- variable section

static std::string side_text(nb::handle v) {
    if (v.is_none()) return "None";
    if (PyFloat_Check(v.ptr())) return float_code(PyFloat_AS_DOUBLE(v.ptr()));
    if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) return py_str(v);
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return float_code(d);
}

namespace {

// str.isalnum() of a UTF-8 text, by the character test CPython's own method uses
// (asked once per column, so without a method call).
bool is_alnum_text(const std::string& utf8) {
    nb::str f(utf8.c_str());
    Py_ssize_t n = PyUnicode_GET_LENGTH(f.ptr());
    if (n == 0) return false;
    int kind = PyUnicode_KIND(f.ptr());
    const void* data = PyUnicode_DATA(f.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISALNUM(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

}  // namespace

void build_variables(Generator& g) {
    nb::object addline = nb::getattr(nb::handle(g.self), "_add_code_line");
    addline("# Variable definitions");
    nb::list names, bounds, integrality;
    nb::object ast = g.ast();
    nb::object decls = ast["declarations"];
    nb::setattr(g.self, "tuple_types", nb::dict());
    for (nb::handle d : decls) {
        nb::object t = dict_get(d, "type");
        std::string k = PyUnicode_Check(t.ptr()) ? std::string(str_view(t)) : std::string();
        if (k == "dexpr" || k == "dexpr_indexed") continue;
        if (!PyUnicode_Check(t.ptr())) t = d["type"];
        if (k == "tuple_type") {
            nb::object fields = d["fields"];
            g.attr("tuple_types")[d["name"]] = fields;
        } else if (k == "set_of_tuples" || k == "set_of_tuples_external" || k == "set_of_tuples_array_external" ||
                   k == "typed_set" || k == "typed_set_external" || k == "tuple_array" || k == "tuple_array_external") {
        } else if (k == "dvar") {
            handle_scalar_dvar(g, d, names, bounds, integrality);
        } else if (k == "dvar_indexed") {
            handle_indexed_dvar(g, d, names, bounds, integrality);
        } else if (k == "range_declaration_inline" || k == "range_declaration_external" || k == "set_declaration" ||
                   k == "parameter_inline" || k == "parameter_inline_indexed" || k == "parameter_external" ||
                   k == "parameter_external_indexed" || k == "parameter_external_explicit" ||
                   k == "parameter_external_explicit_indexed") {
        } else {
            raise_semantic("Unsupported declaration type: " + py_str(t));
        }
    }
    nb::object constraints = dict_get(ast, "constraints");
    if (!PyList_Check(constraints.ptr())) constraints = nb::list();
    tighten_bounds(g, bounds, g.attr("var_indices"), constraints);
    nb::setattr(g.self, "var_names", names);
    nb::setattr(g.self, "bounds", bounds);
    nb::setattr(g.self, "integrality", integrality);
    addline(nb::str(("var_names = " + py_repr(names)).c_str()));
    for (nb::handle n : names) {
        std::string s = py_str(n);
        if (s.find('[') != std::string::npos) continue;
        size_t u = s.find('_');
        if (u == std::string::npos || u == 0 || u + 1 >= s.size()) continue;
        std::string rest = s.substr(u + 1), flat;
        for (char c : rest)
            if (c != '_') flat.push_back(c);
        if (!is_alnum_text(flat)) continue;
        addline(nb::str(("# Alias: " + s.substr(0, u) + "['" + rest + "']").c_str()));
    }
    std::string line = "bounds = [";
    bool first = true;
    for (nb::handle pair : bounds) {
        line += (first ? "" : ", ");
        line += "[" + side_text(pair[nb::int_(0)]) + ", " + side_text(pair[nb::int_(1)]) + "]";
        first = false;
    }
    line += "]";
    addline(nb::str(line.c_str()));
    addline(nb::str(("integrality = " + py_repr(integrality)).c_str()));
}

}  // namespace vantel::tarnwick
