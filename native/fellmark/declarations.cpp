// The declarations section: one writer per declaration kind (decision
// variables with their types and bounds, ranges, sets, and the parameters
// that the data section left unwritten).
#include <algorithm>
#include <cmath>
#include <optional>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/tuples.hpp"
#include "support/work.hpp"

namespace vantel::fellmark {

VarType var_type(nb::handle decl) {
    nb::object vt = node_get(decl, "var_type");
    if (!PyUnicode_Check(vt.ptr())) return VarType::Unknown;
    std::string_view t = str_view(vt);
    if (t == "boolean") return VarType::Boolean;
    if (t == "int+") return VarType::IntPlus;
    if (t == "int") return VarType::Int;
    if (t == "float+") return VarType::FloatPlus;
    if (t == "float") return VarType::Float;
    return VarType::Unknown;
}

namespace {

struct GrbType {
    const char* vtype;    // "GRB.BINARY", ...
    const char* dflt_lb;  // default lower bound part, or ""
};

bool domain_needs_reading(nb::handle decl);

GrbType grb_type_of(nb::handle decl) {
    switch (var_type(decl)) {
        // Gurobi cuts a binary's bounds to 0..1 as it takes them: one whose
        // declared range the program reads is made an integer variable first,
        // so that its range can be told as declared (_vantel_domains).
        case VarType::Boolean: return {domain_needs_reading(decl) ? "GRB.INTEGER" : "GRB.BINARY", ""};
        case VarType::IntPlus: return {"GRB.INTEGER", ", lb=0"};
        case VarType::Int: return {"GRB.INTEGER", ", lb=-GRB.INFINITY"};
        case VarType::FloatPlus: return {"GRB.CONTINUOUS", ", lb=0"};
        case VarType::Float: return {"GRB.CONTINUOUS", ", lb=-GRB.INFINITY"};
        case VarType::Unknown: break;
    }
    raise_semantic("Unsupported decision variable type: " + py_repr(node_req(decl, "var_type")));
}

std::string name_of(nb::handle decl) { return Gurobi::model_name(node_req(decl, "name"), "declared"); }

bool has(nb::handle decl, const char* key) { return dict_has(decl, interned(key)); }

// ---- index parts of a variable's dimensions

std::string dim_part(Gurobi& g, nb::handle decl, nb::handle dim) {
    std::string t = g.dimension_values(dim, true);
    if (t.empty()) {
        nb::object k = node_get(dim, "type");
        refuse("Unsupported dimension type in declaration for " + name_of(decl) + ": " +
               (PyUnicode_Check(k.ptr()) ? str_of(k) : "None"));
    }
    return t;
}

std::vector<std::string> dim_parts(Gurobi& g, nb::handle decl) {
    std::vector<std::string> parts;
    nb::object dims = node_get(decl, "dimensions");
    if (PyList_Check(dims.ptr()))
        for (nb::handle dim : dims) parts.push_back(dim_part(g, decl, dim));
    return parts;
}

// The whole array `array` can stand for the bound of every element of the
// variable `decl`: both over one and the same dimension, and the array's
// data a list (gurobipy reads it by position). Keyed data may lack an
// entry, which gurobipy would read as an open bound; a variable over more
// dimensions would look its tuples up in an array keyed by one index.
bool whole_array_fits(Gurobi& g, nb::handle decl, nb::handle array) {
    nb::object vdims = node_get(decl, "dimensions");
    nb::object pdecl = g.find_decl(array);
    if (!ast::is_parameter_declaration(ast::kind(pdecl))) return false;
    nb::object pdims = node_get(pdecl, "dimensions");
    if (!PyList_Check(vdims.ptr()) || !PyList_Check(pdims.ptr()) || PyList_GET_SIZE(vdims.ptr()) != 1 ||
        PyList_GET_SIZE(pdims.ptr()) != 1 ||
        !g.same_dimension(PyList_GET_ITEM(vdims.ptr(), 0), PyList_GET_ITEM(pdims.ptr(), 0)))
        return false;
    nb::object v = g.param_data(array);
    if (v.is_none()) v = node_get(pdecl, "value");
    return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
}

bool domain_needs_reading(nb::handle decl);

namespace {

// A bound written as a whole number past 2**53 that no double holds, as written; empty for any other.
std::string unheld_whole_literal(nb::handle b) {
    bool negated = false;
    nb::object n = past_negations(b, negated);
    if (ast::kind(n) != Kind::Number) return {};
    nb::object v = node_get(n, "exact");
    if (!PyLong_Check(v.ptr())) v = node_get(n, "value");
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return {};
    const double d = PyLong_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
    } else {
        nb::object back = owned(PyLong_FromDouble(d));
        const int same = PyObject_RichCompareBool(back.ptr(), v.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (same) return {};
    }
    return (negated ? "-" : "") + py_str(v);
}

}  // namespace

// ", lb=..., ub=..." of the declared bounds over the dimensions' domain
// texts `dom`. A bound that reads the declaration's own loop variables
// becomes one value per index.
std::string bound_args_over(Gurobi& g, nb::handle decl, const std::vector<std::string>& dom) {
    std::vector<std::string> iters;
    nb::object its = node_get(decl, "iterators");
    if (PyList_Check(its.ptr()))
        for (nb::handle it : its)
            if (PyDict_Check(it.ptr())) iters.push_back(Gurobi::model_name(node_req(it, "iterator"), "loop variable"));
    std::string out;
    std::optional<bool> integral;  // read once the bounds are walked safely
    for (const char* key : {"lower_bound", "upper_bound"}) {
        if (!has(decl, key)) continue;
        nb::object b = node_get(decl, key);
        std::string text;
        if (g.depends_on_dvar(b)) raise_semantic("Decision variables are not supported in dvar declaration bounds.");
        if (var_type(decl) != VarType::Float && var_type(decl) != VarType::FloatPlus) {
            const std::string unheld = unheld_whole_literal(b);
            if (!unheld.empty())
                with_lineno(decl, [&] { raise_semantic(vantel::unheld_integer_bound(unheld, name_of(decl))); });
        }
        nb::object dims = ast::kind(b) == Kind::IndexedName ? node_get(b, "dimensions") : nb::object();
        bool bare = dims.is_valid() && PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) == 1 &&
                    ast::kind(PyList_GET_ITEM(dims.ptr(), 0)) == Kind::NameReferenceIndex;
        if (bare) {
            nb::object idx = node_get(PyList_GET_ITEM(dims.ptr(), 0), "name");
            bare = PyUnicode_Check(idx.ptr()) &&
                   std::find(iters.begin(), iters.end(), std::string(str_view(idx))) != iters.end() &&
                   whole_array_fits(g, decl, node_req(b, "name"));
        }
        if (bare) {
            text = g.pyname(node_req(b, "name"));
        } else if (!iters.empty() && mentions_name(b, iters)) {
            // Dimensions after the last named one (x[i in I][J]) get names of
            // their own, which neither the bound nor the model reads.
            std::vector<std::string> names = iters;
            for (size_t i = names.size(); i < dom.size(); ++i) {
                std::string cand = "__dim" + std::to_string(i + 1);
                while (std::find(names.begin(), names.end(), cand) != names.end() || mentions_name(b, {cand}) ||
                       !g.find_decl(new_str(cand)).is_none())
                    cand += "_";
                names.push_back(cand);
            }
            if (names.size() != dom.size())
                raise_semantic("The bound of '" + name_of(decl) + "' reads a loop variable, but not every dimension has one");
            Scope sc;
            std::string keys, clauses;
            for (size_t i = 0; i < names.size(); ++i) {
                std::string p = g.pyname(names[i]);
                sc.add(names[i], p);
                keys += (i ? ", " : "") + p;
                clauses += " for " + p + " in " + dom[i];
            }
            if (names.size() > 1) keys = "(" + keys + ")";
            std::string value;
            if (g.computes(b, sc)) {
                // exact, rounded once (as bound_text reads a bound)
                Gurobi::DataExact reading(g, true);
                value = "_vantel_xd(" + g.expr(b, sc, true) + ")";
            } else {
                value = g.expr(b, sc, true);
            }
            text = "{" + keys + ": " + value + clauses + "}";
        } else {
            text = g.bound_text(b);
        }
        // Gurobi takes an integer variable's bound within about 1e-9 of a whole
        // number as that number: the program rounds the number written inward first.
        if (!integral)
            integral = var_type(decl) != VarType::Float && var_type(decl) != VarType::FloatPlus &&
                       domain_needs_reading(decl);
        if (*integral)
            text = "_vantel_inward(" + text + (key[0] == 'l' ? ", math.ceil, " : ", math.floor, ") +
                   str_repr(name_of(decl)) + ")";
        out += std::string(", ") + (key[0] == 'l' ? "lb=" : "ub=") + text;
    }
    return out;
}

// The name argument of a scalar variable: its model name, unless Gurobi
// cannot hold that (too long).
std::string scalar_name(Gurobi& g, const std::string& n) {
    if (name_fits(n)) return str_repr(n);
    g.uses_rows = true;
    return "_vantel_vname(" + str_repr(n) + ")";
}

// An indexed variable over ranges only with a short name: gurobipy names
// its elements (x[1,2]), names Gurobi holds, one per element. Any other is
// named by the program's _vantel_vars, which keeps gurobipy's names where
// Gurobi holds them and makes the rest fit, one to one.
bool named_by_gurobipy(Gurobi& g, const std::string& n, nb::handle dims) {
    size_t room = n.size() + 2;
    for (nb::handle d : dims) {
        Kind k = ast::kind(d);
        bool range = k == Kind::RangeIndex || (k == Kind::NamedRangeDimension && !g.is_set_name(node_get(d, "name")));
        if (!range) return false;
        room += 21;
    }
    return room <= static_cast<size_t>(kNameMax);
}

// Whether the program must read a variable's declared domain when it runs:
// a bound read from data, an integer variable's fractional literal bound,
// literal bounds that cross, or a range the type's own domain cuts (a
// boolean's outside 0..1, a float+ or int+ one below 0). Literal whole
// bounds in order within the type's domain need nothing.
bool domain_needs_reading(nb::handle decl) {
    const bool has_lo = has(decl, "lower_bound"), has_hi = has(decl, "upper_bound");
    if (!has_lo && !has_hi) return false;
    const VarType vt = var_type(decl);
    const bool integral = vt != VarType::Float && vt != VarType::FloatPlus;
    std::optional<double> lo, hi;
    if (has_lo && !(lo = literal_value(node_get(decl, "lower_bound")))) return true;
    if (has_hi && !(hi = literal_value(node_get(decl, "upper_bound")))) return true;
    for (const auto& side : {lo, hi})
        if (side && integral && std::isfinite(*side) && *side != std::floor(*side)) return true;
    const bool non_negative = vt == VarType::Boolean || vt == VarType::IntPlus || vt == VarType::FloatPlus;
    if (non_negative && ((lo && *lo < 0) || (hi && *hi < 0))) return true;
    if (vt == VarType::Boolean && ((lo && *lo > 1) || (hi && *hi > 1))) return true;
    return lo && hi && *lo > *hi;
}

// The entry of _vantel_domains for a declared variable bound to `py`: with
// its type where the type's own domain holds it (None: any value).
void read_domain(Gurobi& g, nb::handle decl, const std::string& py, const std::string& name) {
    if (!domain_needs_reading(decl)) return;
    long line = ast::field_long(decl, "lineno");
    const VarType vt = var_type(decl);
    const bool own = vt == VarType::Boolean || vt == VarType::IntPlus || vt == VarType::FloatPlus;
    g.domains.push_back("(" + py + ", " + str_repr(name) + ", " + (line >= 0 ? int_text(line) : std::string("None")) +
                        ", " + (own ? str_repr(ast::field_text(decl, "var_type")) : std::string("None")) + ")");
}

// ---- one writer per kind

void write_skipped(Gurobi&, nb::handle) {}

void write_tuple_type(Gurobi& g, nb::handle decl) {
    if (g.tuple_types.is_none()) g.tuple_types = new_dict();
    g.tuple_types[node_req(decl, "name")] = node_req(decl, "fields");
}

void write_dvar(Gurobi& g, nb::handle decl) {
    std::string n = name_of(decl);
    GrbType t = grb_type_of(decl);
    if (std::string_view(t.vtype) == "GRB.INTEGER" && var_type(decl) != VarType::Boolean) g.uses_integers = true;
    if (std::string_view(t.vtype) != "GRB.CONTINUOUS") g.uses_whole_vars = true;
    std::string bounds = bound_args_over(g, decl, {});
    std::string line = g.pyname(n) + " = model.addVar(vtype=" + t.vtype + ", name=" + scalar_name(g, n);
    if (!has(decl, "lower_bound")) line += t.dflt_lb;
    g.line(line + bounds + ")");
    g.var_map[new_str(n)] = new_str(g.pyname(n));
    read_domain(g, decl, g.pyname(n), n);
}

void write_dvar_indexed(Gurobi& g, nb::handle decl) {
    std::string n = name_of(decl);
    nb::object dims = node_req(decl, "dimensions");
    if (!PyList_Check(dims.ptr()) || PyList_GET_SIZE(dims.ptr()) == 0)
        raise_semantic("Decision variable '" + n + "' is declared with no dimensions.");
    GrbType t = grb_type_of(decl);
    if (std::string_view(t.vtype) == "GRB.INTEGER" && var_type(decl) != VarType::Boolean) g.uses_integers = true;
    if (std::string_view(t.vtype) != "GRB.CONTINUOUS") g.uses_whole_vars = true;
    std::vector<std::string> parts = dim_parts(g, decl);
    std::string bounds = bound_args_over(g, decl, parts);
    std::string index;
    if (parts.size() > 1) {
        index = "itertools.product(";
        for (size_t i = 0; i < parts.size(); ++i) index += (i ? ", " : "") + parts[i];
        index += ")";
    } else {
        index = parts[0];
    }
    std::string rest = (has(decl, "lower_bound") ? std::string() : std::string(t.dflt_lb)) + bounds;
    // A block that may pass one call's worth is added in chunks (_vantel_add_vars).
    const std::optional<double> size = vantel::work::declared_columns(g.ast, g.data, decl);
    const bool chunked = !size || *size > kColumnChunk;
    std::string head = (chunked ? "_vantel_add_vars(" : "model.addVars(") + index + ", vtype=" + t.vtype;
    if (named_by_gurobipy(g, n, dims)) {
        g.line(g.pyname(n) + " = " + head + ", name=" + str_repr(n) + rest + ")");
    } else {
        g.uses_rows = true;
        g.line(g.pyname(n) + " = _vantel_vars(" + head + rest + "), " + str_repr(n) + ")");
    }
    g.var_map[new_str(n)] = new_str(g.pyname(n));
    read_domain(g, decl, g.pyname(n), n);
}

void write_range_inline(Gurobi& g, nb::handle decl) {
    g.line(g.pyname(node_req(decl, "name")) + " = " + g.bound_text(node_req(decl, "end")));
}

void write_range_external(Gurobi& g, nb::handle decl) {
    nb::object name = node_req(decl, "name");
    long long s = 0, e = 0;
    bool known = false;
    if (ast::kind(dict_get(g.data, name)) == Kind::RangeData) known = g.range_bounds(name, s, e, true);
    if (!known)
        raise_semantic("Range '" + str_of(name) +
                       "' declared as external. Ranges must be defined in the model with explicit bounds (e.g., "
                       "range Items = 1..N;) or given in the data file (e.g., " + str_of(name) + " = 1..5;)");
    g.line(g.pyname(name) + " = " + int_text(e));
}

// Data the model declares and the data file lacks, at the declaration's line.
[[noreturn]] void missing_in_data(nb::handle decl, const std::string& msg) {
    nb::object ln = node_get(decl, "lineno");
    if (PyLong_Check(ln.ptr()) && truthy(ln)) raise_semantic_at(msg, nb::cast<long>(ln));
    raise_semantic(msg);
}

void write_set_declaration(Gurobi& g, nb::handle decl) {
    nb::object name = node_req(decl, "name");
    if (!dict_has(g.data, name))
        missing_in_data(decl, "Set '" + str_of(name) + "' declared in .mod but not found in .dat file.");
    nb::object v = dict_get(g.data, name);
    nb::object els = set_elements(v);
    g.line(g.pyname(name) + " = " + py_literal(els.is_none() ? v : els));
}

void write_typed_set(Gurobi& g, nb::handle decl) {
    nb::object name = node_req(decl, "name");
    nb::object els = node_get(decl, "value");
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

void write_set_of_tuples(Gurobi& g, nb::handle decl) {
    // The data section writes a set with elements; an empty one is bound
    // here so that loops over it run zero times instead of failing.
    nb::object name = node_req(decl, "name");
    nb::object els = get_tuple_set(name, g.ast, g.data);
    if (ast::kind(decl) == Kind::SetOfTuplesArrayExternal) {
        if (dict_get(g.data, name).is_none()) g.line(g.pyname(name) + " = {}");
        return;
    }
    if (!truthy(els)) g.line(g.pyname(name) + " = []");
}

void write_param_inline(Gurobi& g, nb::handle decl) {
    g.line(g.pyname(node_req(decl, "name")) + " = " + py_literal(node_req(decl, "value")));
}

void write_param_inline_indexed(Gurobi& g, nb::handle decl) {
    nb::object name = node_req(decl, "name");
    nb::object dims = node_get(decl, "dimensions");
    if (PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) == 1 &&
        ast::kind(PyList_GET_ITEM(dims.ptr(), 0)) == Kind::NamedSetDimension) {
        nb::object set_name = node_req(PyList_GET_ITEM(dims.ptr(), 0), "name");
        nb::object keys = get_tuple_set(set_name, g.ast, g.data);
        if (truthy(keys)) {
            nb::object vals = node_get(decl, "value");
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

void write_param_external(Gurobi& g, nb::handle decl, bool explicit_form) {
    nb::object name = node_req(decl, "name");
    if (!dict_has(g.data, name))
        missing_in_data(decl, explicit_form
                                  ? "Parameter '" + str_of(name) + "' declared with '= ...' in .mod but not found in .dat file."
                                  : "Parameter '" + str_of(name) +
                                        "' declared in .mod but not found in .dat file. Add '= ...;' to explicitly "
                                        "declare it as external if intended.");
    g.line(g.pyname(name) + " = " + py_literal(g.param_data(name)));
}

void write_param_external_plain(Gurobi& g, nb::handle decl) { write_param_external(g, decl, false); }

void write_param_external_explicit(Gurobi& g, nb::handle decl) { write_param_external(g, decl, true); }

}  // namespace

const DeclTable& decl_table() {
    static const DeclTable table = [] {
        DeclTable t{};
        auto put = [&](Kind k, const char* method, DeclWriter f) { t[size_t(k)] = {method, f}; };
        // Decision expressions are substituted where they are used; tuple
        // arrays are written by the data section.
        put(Kind::Dexpr, nullptr, write_skipped);
        put(Kind::DexprIndexed, nullptr, write_skipped);
        put(Kind::TupleArray, nullptr, write_skipped);
        put(Kind::TupleArrayExternal, nullptr, write_skipped);
        put(Kind::TupleType, "_decl_tuple_type", write_tuple_type);
        put(Kind::SetOfTuples, "_decl_set_of_tuples", write_set_of_tuples);
        put(Kind::SetOfTuplesExternal, "_decl_set_of_tuples", write_set_of_tuples);
        put(Kind::SetOfTuplesArrayExternal, "_decl_set_of_tuples", write_set_of_tuples);
        put(Kind::Dvar, "_decl_dvar", write_dvar);
        put(Kind::DvarIndexed, "_decl_dvar_indexed", write_dvar_indexed);
        put(Kind::RangeDeclarationInline, "_decl_range_declaration_inline", write_range_inline);
        put(Kind::RangeDeclarationExternal, "_decl_range_declaration_external", write_range_external);
        put(Kind::SetDeclaration, "_decl_set_declaration", write_set_declaration);
        put(Kind::TypedSet, "_decl_typed_set", write_typed_set);
        put(Kind::TypedSetExternal, "_decl_typed_set", write_typed_set);
        put(Kind::ParameterInline, "_decl_parameter_inline", write_param_inline);
        put(Kind::ParameterInlineIndexed, "_decl_parameter_inline_indexed", write_param_inline_indexed);
        put(Kind::ParameterExternal, "_decl_parameter_external", write_param_external_plain);
        put(Kind::ParameterExternalIndexed, "_decl_parameter_external_indexed", write_param_external_plain);
        put(Kind::ParameterExternalExplicit, "_decl_parameter_external_explicit", write_param_external_explicit);
        put(Kind::ParameterExternalExplicitIndexed, "_decl_parameter_external_explicit_indexed",
            write_param_external_explicit);
        return t;
    }();
    return table;
}

std::string Gurobi::bound_args(nb::handle decl) { return bound_args_over(*this, decl, dim_parts(*this, decl)); }

void Gurobi::declarations(nb::handle decls) {
    line("# Decision Variables and Parameters");
    tuple_types = new_dict();
    module_logger.debug([] { return std::string("Entering _generate_declarations"); });
    if (!PyList_Check(decls.ptr())) malformed("the declarations are not a list: " + py_repr(decls));
    const DeclTable& table = decl_table();
    for (nb::handle d : decls) {
        if (!PyDict_Check(d.ptr())) malformed("a declaration is not a node: " + py_repr(d));
        Kind k = ast::kind(d);
        if (k == Kind::Dexpr || k == Kind::DexprIndexed) continue;
        if (ast::is_parameter_declaration(k)) {
            module_logger.debug([&] {
                return "_generate_declarations: Emitting parameter '" + str_of(node_get(d, "name")) + "' type=" +
                       ast::text(k) + " inline=" + str_of(node_get(d, "inline")) +
                       " external=" + str_of(node_get(d, "external"));
            });
            // The data section has written it.
            nb::object name = node_get(d, "name");
            if (!dict_params.is_none() && dict_params.is_valid() && PyUnicode_Check(name.ptr()) &&
                PySequence_Contains(dict_params.ptr(), name.ptr()) == 1)
                continue;
        }
        const auto& h = table[size_t(k)];
        if (!h.run) unsupported_kind("Declaration", d);
        declaration_placed(d, [&] { h.run(*this, d); });
    }
    line("");
    if (!domains.empty()) {
        std::string list;
        for (const std::string& d : domains) list += (list.empty() ? "" : ", ") + d;
        line("_vantel_domains([" + list + "])");
    }
    line("model.update()");
    line("");
}

}  // namespace vantel::fellmark
