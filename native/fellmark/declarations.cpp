// The declarations section: decision variables with their types and bounds,
// ranges, sets and the parameters that the data section left unwritten.
#include <algorithm>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/tuples.hpp"

namespace vantel::fellmark {

namespace {

struct VarType {
    const char* vtype;   // "GRB.BINARY", ... (nullptr: no type given)
    const char* dflt_lb;  // default lower bound part, or ""
};

VarType var_type_of(nb::handle vt) {
    std::string t = PyUnicode_Check(vt.ptr()) ? std::string(str_view(vt)) : std::string();
    if (t == "boolean") return {"GRB.BINARY", ""};
    if (t == "int+") return {"GRB.INTEGER", ", lb=0"};
    if (t == "int") return {"GRB.INTEGER", ", lb=-GRB.INFINITY"};
    if (t == "float+") return {"GRB.CONTINUOUS", ", lb=0"};
    if (t == "float") return {"GRB.CONTINUOUS", ", lb=-GRB.INFINITY"};
    raise_semantic("Unsupported decision variable type: " + py_repr(vt));
}


struct Declarations {
    Gurobi& g;

    std::string name_of(nb::handle decl) { return Gurobi::model_name(node_req(decl, "name"), "declared"); }

    // ---- index parts of a variable's dimensions
    std::string dim_part(nb::handle decl, nb::handle dim) {
        std::string t = g.dimension_values(dim, true);
        if (t.empty())
            raise_semantic("Unsupported dimension type in declaration for " + name_of(decl) + ": " +
                           (kind_of(dim).empty() ? "None" : kind_of(dim)));
        return t;
    }

    // The whole array `array` can stand for the bound of every element of the
    // variable `decl`: both over one and the same dimension, and the array's
    // data a list (gurobipy reads it by position). Keyed data may lack an
    // entry, which gurobipy would read as an open bound; a variable over more
    // dimensions would look its tuples up in an array keyed by one index.
    bool whole_array_fits(nb::handle decl, nb::handle array) {
        nb::object vdims = dict_get(decl, "dimensions");
        nb::object pdecl = g.find_decl(array);
        if (!is_param_kind(kind_of(pdecl))) return false;
        nb::object pdims = dict_get(pdecl, "dimensions");
        if (!PyList_Check(vdims.ptr()) || !PyList_Check(pdims.ptr()) || PyList_GET_SIZE(vdims.ptr()) != 1 ||
            PyList_GET_SIZE(pdims.ptr()) != 1 ||
            !g.same_dimension(PyList_GET_ITEM(vdims.ptr(), 0), PyList_GET_ITEM(pdims.ptr(), 0)))
            return false;
        nb::object v = g.param_data(array);
        if (v.is_none()) v = dict_get(pdecl, "value");
        return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
    }

    // ", lb=..., ub=..." of the declared bounds. A bound that reads the
    // declaration's own loop variables becomes one value per index.
    std::string bound_args(nb::handle decl, const std::vector<std::string>& dom) {
        std::vector<std::string> iters;
        nb::object its = dict_get(decl, "iterators");
        if (PyList_Check(its.ptr()))
            for (nb::handle it : its)
                if (PyDict_Check(it.ptr())) iters.push_back(Gurobi::model_name(node_req(it, "iterator"), "loop variable"));
        std::string out;
        for (const char* key : {"lower_bound", "upper_bound"}) {
            if (!dict_has(decl, interned(key))) continue;
            nb::object b = dict_get(decl, key);
            std::string text;
            if (g.depends_on_dvar(b))
                raise_semantic("Decision variables are not supported in dvar declaration bounds.");
            nb::object dims = kind_of(b) == "indexed_name" ? dict_get(b, "dimensions") : nb::object();
            bool bare = dims.is_valid() && PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) == 1 &&
                        kind_of(PyList_GET_ITEM(dims.ptr(), 0)) == "name_reference_index";
            if (bare) {
                nb::object idx = dict_get(PyList_GET_ITEM(dims.ptr(), 0), "name");
                bare = PyUnicode_Check(idx.ptr()) &&
                       std::find(iters.begin(), iters.end(), std::string(str_view(idx))) != iters.end() &&
                       whole_array_fits(decl, node_req(b, "name"));
            }
            if (bare) {
                text = g.pyname(node_req(b, "name"));
            } else if (!iters.empty() && mentions_name(b, iters)) {
                if (iters.size() != dom.size())
                    raise_semantic("The bound of '" + name_of(decl) +
                                   "' reads a loop variable, but not every dimension has one");
                Scope sc;
                std::string keys, clauses;
                for (size_t i = 0; i < iters.size(); ++i) {
                    std::string p = g.pyname(iters[i]);
                    sc.add(iters[i], p);
                    keys += (i ? ", " : "") + p;
                    clauses += " for " + p + " in " + dom[i];
                }
                if (iters.size() > 1) keys = "(" + keys + ")";
                text = "{" + keys + ": " + g.expr(b, sc, true) + clauses + "}";
            } else {
                text = g.bound_text(b);
            }
            out += std::string(", ") + (key[0] == 'l' ? "lb=" : "ub=") + text;
        }
        return out;
    }

    // The name argument of a scalar variable: its model name, unless Gurobi
    // cannot hold that (too long).
    std::string scalar_name(const std::string& n) {
        if (name_fits(n)) return str_repr(n);
        g.uses_rows = true;
        return "_vantel_vname(" + str_repr(n) + ")";
    }

    // An indexed variable over ranges only with a short name: gurobipy names
    // its elements (x[1,2]), names Gurobi holds, one per element. Any other
    // is named by the program's _vantel_vars, which keeps gurobipy's names
    // where Gurobi holds them and makes the rest fit, one to one.
    bool named_by_gurobipy(const std::string& n, nb::handle dims) {
        size_t room = n.size() + 2;
        for (nb::handle d : dims) {
            std::string k = kind_of(d);
            bool range = k == "range_index" ||
                         (k == "named_range_dimension" && !g.is_set_name(dict_get(d, "name")));
            if (!range) return false;
            room += 21;
        }
        return room <= static_cast<size_t>(kNameMax);
    }

    void add_vars(const std::string& n, nb::handle dims, const std::string& index, const VarType& t, bool default_lb,
                  const std::string& bounds) {
        std::string rest = (default_lb ? std::string(t.dflt_lb) : std::string()) + bounds;
        std::string head = "model.addVars(" + index + ", vtype=" + t.vtype;
        if (named_by_gurobipy(n, dims)) {
            g.line(g.pyname(n) + " = " + head + ", name=" + str_repr(n) + rest + ")");
            return;
        }
        g.uses_rows = true;
        g.line(g.pyname(n) + " = _vantel_vars(" + head + rest + "), " + str_repr(n) + ")");
    }

    void dvar(nb::handle decl) {
        std::string n = name_of(decl);
        VarType t = var_type_of(node_req(decl, "var_type"));
        std::string bounds = bound_args(decl, {});
        std::string line = g.pyname(n) + " = model.addVar(vtype=" + t.vtype + ", name=" + scalar_name(n);
        if (!dict_has(decl, interned("lower_bound"))) line += t.dflt_lb;
        g.line(line + bounds + ")");
        g.var_map[new_str(n)] = new_str(g.pyname(n));
    }

    void dvar_indexed(nb::handle decl) {
        std::string n = name_of(decl);
        nb::object dims = node_req(decl, "dimensions");
        if (!PyList_Check(dims.ptr()) || PyList_GET_SIZE(dims.ptr()) == 0)
            raise_semantic("Decision variable '" + n + "' is declared with no dimensions.");
        VarType t = var_type_of(node_req(decl, "var_type"));
        std::vector<std::string> parts;
        for (nb::handle dim : dims) parts.push_back(dim_part(decl, dim));
        std::string bounds = bound_args(decl, parts);
        std::string index;
        if (parts.size() > 1) {
            index = "itertools.product(";
            for (size_t i = 0; i < parts.size(); ++i) index += (i ? ", " : "") + parts[i];
            index += ")";
        } else {
            index = parts[0];
        }
        add_vars(n, dims, index, t, !dict_has(decl, interned("lower_bound")), bounds);
        g.var_map[new_str(n)] = new_str(g.pyname(n));
    }

    void range_inline(nb::handle decl) {
        g.line(g.pyname(node_req(decl, "name")) + " = " + g.bound_text(node_req(decl, "end")));
    }

    void range_external(nb::handle decl) {
        nb::object name = node_req(decl, "name");
        long long s = 0, e = 0;
        bool known = false;
        if (kind_of(dict_get(g.data, name)) == "range_data") known = g.range_bounds(name, s, e, true);
        if (!known)
            raise_semantic("Range '" + str_of(name) +
                           "' declared as external. Ranges must be defined in the model with explicit bounds (e.g., "
                           "range Items = 1..N;) or given in the data file (e.g., " + str_of(name) + " = 1..5;)");
        g.line(g.pyname(name) + " = " + int_text(e));
    }

    void set_declaration(nb::handle decl) {
        nb::object name = node_req(decl, "name");
        if (!dict_has(g.data, name)) {
            nb::object ln = dict_get(decl, "lineno");
            std::string msg = "Set '" + str_of(name) + "' declared in .mod but not found in .dat file.";
            if (PyLong_Check(ln.ptr()) && truthy(ln)) raise_semantic_at(msg, nb::cast<long>(ln));
            raise_semantic(msg);
        }
        nb::object v = dict_get(g.data, name);
        nb::object els = set_elements(v);
        g.line(g.pyname(name) + " = " + py_literal(els.is_none() ? v : els));
    }

    void typed_set(nb::handle decl) {
        nb::object name = node_req(decl, "name");
        nb::object els = dict_get(decl, "value");
        if ((els.is_none() || !truthy(els)) && dict_has(g.data, name)) els = dict_get(g.data, name);
        nb::object unwrapped = set_elements(els);
        std::string line = g.pyname(name) + " = [";
        bool first = true;
        if (!unwrapped.is_none())
            for (nb::handle e : unwrapped) {
                if (!first) line += ", ";
                first = false;
                append_py_literal(line, e);
            }
        g.line(line + "]");
    }

    void set_of_tuples(nb::handle decl) {
        // The data section writes a set with elements; an empty one is bound
        // here so that loops over it run zero times instead of failing.
        nb::object name = node_req(decl, "name");
        nb::object els = get_tuple_set(name, g.ast, g.data);
        std::string k = kind_of(decl);
        if (k == "set_of_tuples_array_external") {
            if (dict_get(g.data, name).is_none()) g.line(g.pyname(name) + " = {}");
            return;
        }
        if (!truthy(els)) g.line(g.pyname(name) + " = []");
    }

    void param_inline(nb::handle decl) {
        g.line(g.pyname(node_req(decl, "name")) + " = " + py_literal(node_req(decl, "value")));
    }

    void param_inline_indexed(nb::handle decl) {
        nb::object name = node_req(decl, "name");
        nb::object dims = dict_get(decl, "dimensions");
        if (PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) == 1 &&
            kind_of(PyList_GET_ITEM(dims.ptr(), 0)) == "named_set_dimension") {
            nb::object set_name = node_req(PyList_GET_ITEM(dims.ptr(), 0), "name");
            nb::object keys = get_tuple_set(set_name, g.ast, g.data);
            if (truthy(keys)) {
                nb::object vals = dict_get(decl, "value");
                if (vals.is_none() || !truthy(vals)) vals = new_list();
                Py_ssize_t nv = PyObject_Length(vals.ptr()), nk = PyObject_Length(keys.ptr());
                if (nv < 0 || nk < 0) throw nb::python_error();
                if (nv != nk)
                    raise_semantic("Parameter '" + str_of(name) + "' length " + int_text(nv) + " does not match index set '" +
                                   str_of(set_name) + "' length " + int_text(nk) + ".");
                // A key of one element is the element itself, as the expressions read it.
                nb::dict d = new_dict();
                Py_ssize_t i = 0;
                for (nb::handle k : keys) d[k] = nb::borrow(vals)[nb::int_(i++)];
                g.line(g.pyname(name) + " = " + py_literal(d));
                return;
            }
        }
        g.line(g.pyname(name) + " = " + py_literal(node_req(decl, "value")));
    }

    void param_external(nb::handle decl, bool explicit_form) {
        nb::object name = node_req(decl, "name");
        if (!dict_has(g.data, name)) {
            std::string msg = explicit_form
                                  ? "Parameter '" + str_of(name) + "' declared with '= ...' in .mod but not found in .dat file."
                                  : "Parameter '" + str_of(name) +
                                        "' declared in .mod but not found in .dat file. Add '= ...;' to explicitly "
                                        "declare it as external if intended.";
            nb::object ln = dict_get(decl, "lineno");
            if (PyLong_Check(ln.ptr()) && truthy(ln)) raise_semantic_at(msg, nb::cast<long>(ln));
            raise_semantic(msg);
        }
        g.line(g.pyname(name) + " = " + py_literal(g.param_data(name)));
    }

    void one_line_dvar(nb::handle decl, nb::handle dim) {
        std::string n = name_of(decl);
        nb::object set_name = node_req(dim, "name");
        if (!g.is_set_name(set_name)) raise_semantic("Set '" + str_of(set_name) + "' not found in declarations.");
        VarType t = var_type_of(node_req(decl, "var_type"));
        std::string bounds = bound_args(decl, {g.pyname(set_name)});
        nb::object dims = node_req(decl, "dimensions");
        add_vars(n, dims, g.pyname(set_name), t, !dict_has(decl, interned("lower_bound")), bounds);
        g.var_map[new_str(n)] = new_str(g.pyname(n));
    }

    void run(nb::handle decls) {
        g.line("# Decision Variables and Parameters");
        g.tuple_types = new_dict();
        module_logger.debug([] { return std::string("Entering _generate_declarations"); });
        if (!PyList_Check(decls.ptr())) malformed("the declarations are not a list: " + py_repr(decls));
        for (nb::handle d : decls) {
            if (!PyDict_Check(d.ptr())) malformed("a declaration is not a node: " + py_repr(d));
            std::string k = kind_of(d);
            if (k == "dexpr" || k == "dexpr_indexed") continue;
            if (k.rfind("parameter_", 0) == 0)
                module_logger.debug([&] {
                    return "_generate_declarations: Emitting parameter '" + str_of(dict_get(d, "name")) + "' type=" + k +
                           " inline=" + str_of(dict_get(d, "inline")) + " external=" + str_of(dict_get(d, "external"));
                });
            nb::object dims = dict_get(d, "dimensions");
            if (k == "set_of_tuples" || k == "set_of_tuples_external" || k == "set_of_tuples_array_external") {
                set_of_tuples(d);
            } else if (k == "tuple_array" || k == "tuple_array_external") {
            } else if (k == "typed_set" || k == "typed_set_external") {
                typed_set(d);
            } else if (k == "dvar_indexed" && PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) == 1 &&
                       kind_of(PyList_GET_ITEM(dims.ptr(), 0)) == "named_set_dimension") {
                one_line_dvar(d, PyList_GET_ITEM(dims.ptr(), 0));
            } else if (is_param_kind(k) && g.dict_params.is_valid() && !g.dict_params.is_none() &&
                       PyUnicode_Check(dict_get(d, "name").ptr()) &&
                       PySequence_Contains(g.dict_params.ptr(), dict_get(d, "name").ptr()) == 1) {
            } else if (k == "tuple_type") {
                g.tuple_types[node_req(d, "name")] = node_req(d, "fields");
            } else if (k == "dvar") {
                dvar(d);
            } else if (k == "dvar_indexed") {
                dvar_indexed(d);
            } else if (k == "range_declaration_inline") {
                range_inline(d);
            } else if (k == "range_declaration_external") {
                range_external(d);
            } else if (k == "set_declaration") {
                set_declaration(d);
            } else if (k == "parameter_inline") {
                param_inline(d);
            } else if (k == "parameter_inline_indexed") {
                param_inline_indexed(d);
            } else if (k == "parameter_external" || k == "parameter_external_indexed") {
                param_external(d, false);
            } else if (k == "parameter_external_explicit" || k == "parameter_external_explicit_indexed") {
                param_external(d, true);
            } else {
                raise_semantic("Declaration type '" + (k.empty() ? py_repr(dict_get(d, "type")) : k) +
                               "' is not supported by the Gurobi code generator.");
            }
        }
        g.line("");
        g.line("model.update()");
        g.line("");
    }
};

}  // namespace

void Gurobi::declarations(nb::handle decls) { Declarations{*this}.run(decls); }

std::string Gurobi::dimension_values(nb::handle dim, bool required) {
    std::string dk = kind_of(dim);
    if (dk == "range_index")
        return "range(" + bound_text(node_req(dim, "start")) + ", " + bound_text(node_req(dim, "end")) + " + 1)";
    if (dk != "named_range_dimension" && dk != "named_set_dimension") return {};
    nb::object n = node_req(dim, "name");
    if (is_set_name(n)) return pyname(n);
    if (dk == "named_range_dimension" &&
        !find_decl(n, {"range_declaration_inline", "range_declaration_external"}).is_none())
        // The range's name holds its last value in the program.
        return "range(" + range_start_text(dim) + ", " + pyname(n) + " + 1)";
    if (!required) return {};
    raise_semantic((dk == "named_range_dimension" ? "Range '" : "Set '") + str_of(n) + "' not found in declarations.");
}

}  // namespace vantel::fellmark
