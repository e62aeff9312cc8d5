// Decision-variable columns, the variable section and bound tightening.
#include <cmath>
#include <functional>

#include "support/ast.hpp"
#include "support/checked.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/rangebound.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/stack.hpp"
#include "support/tolerances.hpp"
#include "support/tuples.hpp"
#include "support/walk.hpp"
#include "support/work.hpp"
#include "tarnwick/program/build.hpp"
#include "tarnwick/declarations.hpp"
#include "tarnwick/exact.hpp"
#include "tarnwick/tarnwick.hpp"
#include "tarnwick/templates/template.hpp"

namespace vantel::tarnwick {

namespace {


struct Defaults {
    nb::object lower, upper;
    int integ;
};

Defaults defaults_for(nb::handle vtype) {
    std::string t = PyUnicode_Check(vtype.ptr()) ? std::string(str_view(vtype)) : std::string();
    auto is = [&](const char* s) { return t == s; };
    if (is("boolean")) return {nb::int_(0), nb::int_(1), 1};
    if (is("int+")) return {nb::int_(0), nb::none(), 1};
    if (is("int")) return {nb::none(), nb::none(), 1};
    if (is("float+")) return {nb::int_(0), nb::none(), 0};
    return {nb::none(), nb::none(), 0};
}

// What a type's own domain is, for a message.
std::string type_domain_text(nb::handle decl) {
    return ast::field_text(decl, "var_type") == "boolean" ? std::string("a boolean is 0 or 1")
                                                          : ast::field_text(decl, "var_type") + " is non-negative";
}

}  // namespace

namespace {

// A bound's double: a whole number no double holds (past 2**53) by the double on its inner side.
nb::object inward_double(const Value& v, bool upper) {
    const vantel::rat::Rat q = v.exact();
    if (q.is_whole() && !exact::held(v))
        return nb::float_(exact::inward(v, upper));
    return nb::float_(v.num);
}

}  // namespace

namespace {

// An integer variable's whole bound past 2**53 that no double holds: the values next to it (the optimum
// among them) could be neither handed to the solvers nor reported.
[[noreturn]] void unheld_integer_bound(nb::handle decl, const Value& v) {
    raise_semantic(vantel::unheld_integer_bound(vantel::rat::text(vantel::rat::reduced(v.exact())),
                                                py_str(dict_get(decl, "name"))));
}

}  // namespace

nb::object decl_bound(Generator& g, nb::handle decl, nb::handle expr, nb::handle env, bool upper, bool integral) {
    if (expr.is_none()) return nb::none();
    auto refuse_nan = [&](double d) {
        if (std::isnan(d))
            raise_semantic("Bound of decision variable '" + py_str(dict_get(decl, "name")) + "' is not a number (NaN)");
    };
    if (!PyDict_Check(expr.ptr())) {
        // Only numbers may reach the emitted bounds line.
        if (is_number(expr)) {
            refuse_nan(as_double(expr));
            if (PyLong_Check(expr.ptr()) && !PyBool_Check(expr.ptr())) {
                Value v = exact::of_int(expr.ptr());
                if (!exact::held(v)) {
                    if (integral) unheld_integer_bound(decl, v);
                    return inward_double(v, upper);
                }
            }
            return nb::borrow(expr);
        }
        raise_semantic("Bound of decision variable '" + py_str(dict_get(decl, "name")) + "' must be a number, got " +
                       safe_repr(expr));
    }
    Pair p = g.eval(expr, env);
    if (!p.coefs.empty() || p.aux.is_valid())
        raise_semantic("Decision variables are not supported in dvar declaration bounds.");
    double d;
    if (!p.val.numeric(d))
        raise_semantic("Bound of decision variable '" + py_str(dict_get(decl, "name")) +
                       "' must be a number, got " + safe_repr(p.val.to_python()));
    refuse_nan(d);
    if (integral && p.val.exact().is_whole() && !exact::held(p.val)) unheld_integer_bound(decl, p.val);
    return inward_double(p.val, upper);
}

namespace {

// An integer column's side as a whole number: ceil the lower, floor the
// upper (a side within the whole-number tolerance of one taken as it).
nb::object whole_side(nb::object side, bool upper) {
    if (!PyFloat_Check(side.ptr())) return side;  // None, or an int
    const double d = PyFloat_AS_DOUBLE(side.ptr());
    if (!std::isfinite(d)) return side;
    const double w = upper ? vantel::tol::floor_whole(d) : vantel::tol::ceil_whole(d);
    return w == d ? side : nb::object(nb::float_(w));
}

// The message of a domain that holds no value, once: the first one found.
// `declared`: the range as written, where the type's own domain cut it.
void note_empty_domain(Generator& g, nb::handle decl, nb::handle lo, nb::handle up, bool integral,
                       const std::function<std::string()>& what, const std::string& declared) {
    if (!g.empty_domain.empty() || lo.is_none() || up.is_none() || !(as_double(lo) > as_double(up))) return;
    long line = ast::field_long(decl, "lineno");
    std::string at = line >= 0 ? " (line " + int_text(line) + ")" : std::string();
    if (!declared.empty()) {
        g.empty_domain = "The decision variable '" + what() + "'" + at + " is declared " +
                         ast::field_text(decl, "var_type") + " in " + declared + ": " + type_domain_text(decl) +
                         ", so no value is left and the model is infeasible.";
        return;
    }
    g.empty_domain =
        integral ? "The integer variable '" + what() + "'" + at +
                       " has no whole value between its bounds: rounded inward to whole values they are " +
                       float_repr(as_double(lo)) + " and " + float_repr(as_double(up)) + ", so the model is infeasible."
                 : "The decision variable '" + what() + "'" + at + " has the lower bound " + float_repr(as_double(lo)) +
                       " above its upper bound " + float_repr(as_double(up)) + ", so the model is infeasible.";
}

}  // namespace

// A declared variable's bounds as its columns hold them: an integer column's
// rounded inward to whole values; a domain that holds no value is noted
// (`what` names the variable or element for the message).
static nb::list bound_pair(Generator& g, nb::handle decl, nb::handle vtype, nb::handle env, int& integ,
                           const std::function<std::string()>& what) {
    Generator::FreezeColumns freeze(g);
    Defaults def = defaults_for(vtype);
    nb::object lo = def.lower, up = def.upper;
    if (dict_has(decl, kstr("lower_bound")))
        lo = decl_bound(g, decl, dict_get(decl, "lower_bound"), env, false, def.integ != 0);
    if (dict_has(decl, kstr("upper_bound")))
        up = decl_bound(g, decl, dict_get(decl, "upper_bound"), env, true, def.integ != 0);
    integ = def.integ;
    // The type's own domain holds whatever range is declared: a boolean is 0
    // or 1, float+ and int+ are non-negative.
    std::string declared;
    auto side_text = [](nb::handle v) {
        if (v.is_none()) return std::string("?");
        const double d = as_double(v);
        return std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15 ? int_text(static_cast<long long>(d))
                                                                              : float_repr(d);
    };
    const std::string as_written = side_text(lo) + ".." + side_text(up);
    if (!def.lower.is_none() && (lo.is_none() || as_double(lo) < as_double(def.lower))) {
        lo = def.lower;
        declared = as_written;
    }
    if (!def.upper.is_none() && (up.is_none() || as_double(up) > as_double(def.upper))) {
        up = def.upper;
        declared = as_written;
    }
    if (integ) {
        lo = whole_side(lo, false);
        up = whole_side(up, true);
    }
    note_empty_domain(g, decl, lo, up, integ != 0, what, declared);
    nb::list pair = new_list();
    pair.append(lo);
    pair.append(up);
    return pair;
}

// The variable's name as an exact str (its text, never its __str__).
static nb::object var_name(Generator& g, nb::handle decl) {
    nb::object name = decl["name"];
    if (!PyUnicode_Check(name.ptr()))
        raise_semantic("The name of a decision variable must be a text, got " + safe_repr(name));
    std::string_view t = str_view(name);
    if (g.find_block(name) >= 0)
        raise_semantic("The decision variable '" + std::string(t) + "' is declared more than once");
    return new_str(t);
}

void handle_scalar_dvar(Generator& g, nb::handle decl, const ColumnLists& dest) {
    nb::object name = var_name(g, decl);
    std::string n(str_view(name));
    int integ = 0;
    nb::dict env = new_dict();
    // Declared bounds count for scalars too (dvar int x in 0..10).
    nb::list pair = bound_pair(g, decl, dict_get(decl, "var_type"), env, integ, [&] { return n; });
    g.release_reserved(n);
    VarBlock b;
    b.name = name;
    b.scalar = true;
    b.first = g.add_column(dest, n, pair, nb::int_(integ), {}, -2);
    b.count = 1;
    g.register_block(std::move(b));
}

namespace {

// One dimension of an indexed variable: a range (values made as they are
// needed) or a set's elements in order, with their texts.
struct DimDomain {
    BlockDim dim;
    nb::list values = new_list();  // sets only
    std::vector<std::string> str_text, repr_text;

    nb::object value(size_t i) const {
        if (dim.is_range) return nb::int_(dim.start + static_cast<long long>(i));
        return nb::borrow(PyList_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i)));
    }
};

// A tuple whose repr is a literal that reads back as an equal tuple.
bool literal_tuple(PyObject* t) {
    if (!PyTuple_CheckExact(t)) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(t); i < n; ++i) {
        PyObject* x = PyTuple_GET_ITEM(t, i);
        if (x == Py_None || PyBool_Check(x) || PyLong_CheckExact(x) || PyUnicode_CheckExact(x)) continue;
        if (PyFloat_CheckExact(x) && std::isfinite(PyFloat_AS_DOUBLE(x))) continue;
        return false;
    }
    return true;
}

// The distinct elements of a set, in order: a set lists an element once.
// `by_element`: the variable is over this set alone, so texts of literal
// tuples are made only when a name is asked for (they are known to differ).
DimDomain set_domain(Generator& g, nb::handle set_name, const std::string& var, bool by_element) {
    nb::object els = g.set_values(set_name);
    if (els.is_none())
        raise_semantic("Not found: set '" + py_str(set_name) + "' (a dimension of the decision variable '" + var + "')");
    DimDomain d;
    d.dim.is_range = false;
    d.dim.label = nb::borrow(set_name);
    // Equal elements found as a dict finds them (hash, then ==), in a table
    // of their hashes: the first of equal elements is kept.
    nb::object items = owned(PySequence_Tuple(els.ptr()));  // held whatever an element's == does
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    ObjectTable table(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyTuple_GET_ITEM(items.ptr(), i);  // held by `items`
        const int seen = table.find_or_put(e);
        if (seen < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            raise_semantic("The set '" + py_str(set_name) + "' holds an element that cannot index a variable: " +
                           log_text(e));
        }
        if (!seen && PyList_Append(d.values.ptr(), e) < 0) throw nb::python_error();
    }
    d.dim.values = d.values;
    d.dim.size = PyList_GET_SIZE(d.values.ptr());
    d.dim.texts_apart = true;
    for (nb::handle v : d.values)
        if (!literal_tuple(v.ptr())) {
            d.dim.texts_apart = false;
            break;
        }
    if (by_element && d.dim.texts_apart) return d;
    d.str_text.reserve(static_cast<size_t>(d.dim.size));
    d.repr_text.reserve(static_cast<size_t>(d.dim.size));
    for (nb::handle v : d.values) {
        d.repr_text.push_back(fast_repr(v));
        // A tuple prints as its repr: one text made for both.
        d.str_text.push_back(PyTuple_CheckExact(v.ptr()) ? d.repr_text.back() : py_str(v));
    }
    return d;
}

DimDomain range_domain(long long s, long long e) {
    DimDomain d;
    d.dim.is_range = true;
    d.dim.start = s;
    int64_t size;
    if (!vantel::range_count(s, e, size) || size > kMaxRangeSize)
        raise_semantic("The range " + int_text(s) + ".." + int_text(e) + " has more than " + int_text(kMaxRangeSize) +
                       " values");
    d.dim.size = size;
    return d;
}

}  // namespace

// True when the tree below `node` holds none of `names` as a name or value text.
static bool reads_none_of(nb::handle node, const std::vector<nb::object>& names) {
    return !vantel::walk_nodes(node, [&](nb::handle n) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(n.ptr(), &pos, &k, &v))
            if (PyUnicode_Check(v))
                for (const nb::object& name : names)
                    if (PyUnicode_Check(name.ptr()) && PyUnicode_Compare(v, name.ptr()) == 0) return true;
        return false;
    });
}

namespace {

// The loop variables an indexed declaration binds (its bounds may read them).
std::vector<nb::object> declared_loop_names(nb::handle decl) {
    std::vector<nb::object> out;
    nb::object its = dict_get(decl, "iterators");
    if (PyList_Check(its.ptr()))
        for (nb::handle it : its)
            if (PyDict_Check(it.ptr())) out.push_back(dict_get(it, "iterator"));
    return out;
}

// One dimension given by a range: its values, and its text for the comment line.
DimDomain range_dimension(Generator& g, nb::handle dim, ast::Kind k, const std::string& n, std::string& text) {
    long long s, e;
    nb::object start, end;
    if (k == ast::Kind::RangeIndex) {
        start = dim["start"];
        end = dim["end"];
        s = g.eval_bound_int(start, nb::handle());
        e = g.eval_bound_int(end, nb::handle());
    } else {
        nb::object rname = dim["name"];
        auto r = g.range_of(rname);
        if (!r) Generator::raise_error(Generator::not_found_error(new_str("range"), rname));
        s = r->first;
        e = r->second;
        nb::object rd = g.find_decl(rname, ast::Kind::RangeDeclarationInline);
        if (!rd.is_none()) {
            start = rd["start"];
            end = rd["end"];
        }
    }
    module_logger.debug([&] {
        return std::string("[SciPyCSCCodeGenerator] ") + (k == ast::Kind::RangeIndex ? "Range" : "Named range") +
               " for " + n + ": start=" + int_text(s) + ", end=" + int_text(e);
    });
    if (start.is_valid())
        text = "range(" + traverse_expression(g, start) + ", " + traverse_expression(g, end) + " + 1)";
    else
        text = "range(" + int_text(s) + ", " + int_text(e) + " + 1)";
    return range_domain(s, e);
}

// The domains of every dimension, in order. A variable over several
// dimensions (or a range) gets the "# OPL: dvar ..." comment line.
std::vector<DimDomain> dimension_domains(Generator& g, nb::handle dims, bool single_set, const std::string& n,
                                         nb::handle vtype) {
    std::vector<DimDomain> domains;
    if (single_set) {
        nb::object set_name = dict_get(PyList_GET_ITEM(dims.ptr(), 0), "name");
        domains.push_back(set_domain(g, set_name, n, true));
        module_logger.debug([&] {
            return "[SciPyCSCCodeGenerator] Elements for " + n + " over " + log_text(set_name) + ": " +
                   log_text(domains[0].values);
        });
        return domains;
    }
    module_logger.debug([&] { return "[SciPyCSCCodeGenerator] Fallback for " + n + ", dims=" + log_text(dims); });
    std::vector<std::string> texts;
    for (nb::handle dim : dims) {
        ast::Kind k = ast::kind(dim);
        if (k == ast::Kind::RangeIndex || k == ast::Kind::NamedRangeDimension) {
            texts.emplace_back();
            domains.push_back(range_dimension(g, dim, k, n, texts.back()));
        } else if (k == ast::Kind::NamedSetDimension) {
            nb::object set_name = dim["name"];
            domains.push_back(set_domain(g, set_name, n, false));
            module_logger.debug([&] {
                return "[SciPyCSCCodeGenerator] Named set for " + n + ": " + log_text(domains.back().values);
            });
            texts.push_back(py_str(set_name));
        } else {
            // A dimension left out would make every reference land on another column.
            raise_semantic("Unsupported dimension type of the decision variable '" + n + "': " +
                           log_text(ast::field(dim, "type")));
        }
    }
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) joined += (i ? ", " : "") + texts[i];
    // A comment stays one comment line whatever the tree's texts hold.
    std::string comment = "# OPL: dvar " + py_str(vtype) + " " + n + "[" + joined + "]";
    for (char& ch : comment)
        if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
    nb::handle(g.self).attr("_add_code_line")(new_str(comment));
    return domains;
}

// The block of the variable's columns: strides in product order, the last
// dimension fastest, and the texts its names are made of.
VarBlock block_of(nb::handle name, const std::string& n, int64_t first, std::vector<DimDomain>& domains,
                  bool single_set) {
    VarBlock block;
    block.name = nb::borrow(name);
    block.first = first;
    block.stride.assign(domains.size(), 1);
    int64_t total = 1;
    for (size_t i = domains.size(); i-- > 0;) {
        block.stride[i] = total;
        if (!vantel::checked_mul(total, domains[i].dim.size, total) || total > kMaxRangeSize)
            raise_semantic("The decision variable '" + n + "' would have more than " + int_text(kMaxRangeSize) +
                           " columns");
    }
    block.count = total;
    for (const DimDomain& d : domains) block.dims.push_back(d.dim);
    block.by_element = single_set;
    // The texts move to the block: the columns are named from there.
    for (DimDomain& d : domains) {
        block.str_text.push_back(std::move(d.str_text));
        block.repr_text.push_back(std::move(d.repr_text));
        d.str_text.clear();
        d.repr_text.clear();
    }
    if (single_set)
        for (nb::handle k : domains[0].values) block.is_tuple.push_back(PyTuple_Check(k.ptr()) ? 1 : 0);
    return block;
}

// Bounds that read no loop variable of the declaration are the same for
// every column: the block is made at once and named by its rule. False when
// it cannot be (the caller adds the columns one by one).
bool add_block_by_rule(Generator& g, nb::handle decl, nb::handle vtype, const std::vector<nb::object>& loop_names,
                       const ColumnLists& dest, VarBlock& block, bool dbg) {
    for (const char* side : {"lower_bound", "upper_bound"})
        if (!loop_names.empty() && dict_has(decl, kstr(side)) && !reads_none_of(dict_get(decl, side), loop_names))
            return false;
    if (!dest.native || block.count == 0 || !g.can_name_by_rule(block)) return false;
    int integ = 0;
    nb::list pair = bound_pair(g, decl, vtype, new_dict(), integ, [&] { return std::string(str_view(block.name)); });
    Bound lo = Generator::to_bound(pair[0]), hi = Generator::to_bound(pair[1]);
    if (lo.kind == Bound::OBJ || hi.kind == Bound::OBJ) return false;
    if (dbg) {
        const Naming& nm = *g.naming();
        for (int64_t c = 0; c < block.count; ++c)
            module_logger.debug([&] {
                return "[SciPyCSCCodeGenerator] Adding range-indexed variable: " + nm.rule_name(block, block.first + c);
            });
    }
    g.add_rule_block(std::move(block), lo, hi, integ);
    return true;
}

// The columns one by one, each with the bounds its loop bindings give and a
// name of its own (the index values in brackets where another column has
// the usual spelling).
void add_columns_one_by_one(Generator& g, nb::handle decl, nb::handle vtype, const std::vector<nb::object>& loop_names,
                            const ColumnLists& dest, const std::vector<DimDomain>& domains, const VarBlock& block,
                            bool single_set, const std::string& n, int64_t count, bool dbg) {
    // The element texts are the block's (block_of moved them there).
    auto str_at = [&](size_t i, size_t k) {
        const BlockDim& d = domains[i].dim;
        return d.is_range ? int_text(d.start + static_cast<long long>(k)) : block.elem_text(i, k, false);
    };
    auto repr_at = [&](size_t i, size_t k) {
        const BlockDim& d = domains[i].dim;
        return d.is_range ? int_text(d.start + static_cast<long long>(k)) : block.elem_text(i, k, true);
    };
    std::vector<size_t> at(domains.size(), 0);
    for (int64_t c = 0; c < count; ++c) {
        std::string col;
        if (single_set) {
            nb::handle k = PyList_GET_ITEM(domains[0].values.ptr(), static_cast<Py_ssize_t>(at[0]));
            col = PyTuple_Check(k.ptr()) ? n + "[" + repr_at(0, at[0]) + "]" : n + "_" + str_at(0, at[0]);
        } else {
            col = n + "_";
            for (size_t i = 0; i < domains.size(); ++i) col += (i ? "_" : "") + str_at(i, at[i]);
        }
        auto alternate = [&]() {
            std::string alt = n + "[";
            for (size_t i = 0; i < domains.size(); ++i) alt += (i ? ", " : "") + repr_at(i, at[i]);
            return alt + "]";
        };
        if (dbg) module_logger.debug([&] { return "[SciPyCSCCodeGenerator] Adding range-indexed variable: " + col; });
        nb::dict env = new_dict();
        for (size_t i = 0; i < loop_names.size() && i < domains.size(); ++i)
            if (!loop_names[i].is_none()) env[loop_names[i]] = domains[i].value(at[i]);
        int integ = 0;
        nb::list pair = bound_pair(g, decl, vtype, env, integ, alternate);
        g.add_column(dest, col, pair, nb::int_(integ), {}, -2, alternate);
        for (size_t i = domains.size(); i-- > 0;) {
            if (++at[i] < static_cast<size_t>(domains[i].dim.size)) break;
            at[i] = 0;
        }
    }
}

}  // namespace

void handle_indexed_dvar(Generator& g, nb::handle decl, const ColumnLists& dest) {
    nb::object name = var_name(g, decl);
    nb::object dims = decl["dimensions"];
    std::string n(str_view(name));
    if (!PyList_Check(dims.ptr()))
        raise_semantic("The dimensions of decision variable '" + n + "' must be a list, got " + safe_repr(dims));
    module_logger.debug([&] {
        return "[SciPyCSCCodeGenerator] _handle_indexed_variable_declaration: name=" + n + ", dims=" + log_text(dims);
    });
    std::vector<nb::object> loop_names = declared_loop_names(decl);
    nb::object vtype = dict_get(decl, "var_type");
    // Over one set: columns named by the element (a tuple in its printed
    // form, in brackets) and no comment line.
    bool single_set = PyList_GET_SIZE(dims.ptr()) == 1 &&
                      ast::kind(PyList_GET_ITEM(dims.ptr(), 0)) == ast::Kind::NamedSetDimension;
    std::vector<DimDomain> domains = dimension_domains(g, dims, single_set, n, vtype);
    int64_t first = dest.native ? g.ncols() : PyList_GET_SIZE(dest.names.ptr());
    VarBlock block = block_of(name, n, first, domains, single_set);
    // Asked once per declaration: the level cannot change while its columns are made.
    const bool dbg = module_logger.enabled(vantel::LogLevel::Debug);
    if (add_block_by_rule(g, decl, vtype, loop_names, dest, block, dbg)) return;
    add_columns_one_by_one(g, decl, vtype, loop_names, dest, domains, block, single_set, n, block.count, dbg);
    g.register_block(std::move(block));
}

// ---------------------------------------------------------------- bound tightening

namespace {

struct Tightener {
    Generator& g;
    nb::handle var_indices;  // the given lists' column index by name; null for the generator's own columns
    std::vector<Bound> lo, up;
    std::unordered_map<int64_t, nb::object> objs;  // OBJ sides: 2*i (lower), 2*i + 1 (upper)
    // The generator's own bounds are read where they are until the first
    // change copies them (most loops change none: millions of columns).
    const std::vector<Bound>* src_lo = nullptr;
    const std::vector<Bound>* src_up = nullptr;

    size_t count() const { return src_lo ? src_lo->size() : lo.size(); }
    const Bound& get(size_t i, bool upper) const {
        if (src_lo) return upper ? (*src_up)[i] : (*src_lo)[i];
        return upper ? up[i] : lo[i];
    }
    void set(size_t i, bool upper, Bound b) {
        if (src_lo) {
            lo = *src_lo;
            up = *src_up;
            src_lo = src_up = nullptr;
        }
        (upper ? up : lo)[i] = b;
    }

    bool num(size_t idx, bool upper, double& out) {
        const Bound& b = get(idx, upper);
        if (b.kind == Bound::NONE) return false;
        if (b.kind != Bound::OBJ) {
            out = b.v;
            return true;
        }
        nb::handle v = objs.at(static_cast<int64_t>(2 * idx + (upper ? 1 : 0)));
        if (v.is_none()) return false;
        out = PyFloat_AsDouble(v.ptr());
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }

    // q: val as the model writes it (none: val's shortest decimal).
    void update(Py_ssize_t idx, ast::Op op, double val, vantel::rat::Rat q = vantel::rat::Rat::none()) {
        // A side at infinity is no bound (x <= infinity), or one no value
        // reaches (x >= infinity): the constraint's row says which.
        if (std::isinf(val)) return;
        double cur;
        bool raise_lo = op == ast::Op::Ge || op == ast::Op::Eq;
        bool lower_up = op == ast::Op::Le || op == ast::Op::Eq;
        size_t i = static_cast<size_t>(idx);
        // An integer column of the generator takes the whole values within
        // the bound, from the number written: a fractional bound led the
        // solver's presolve astray.
        if (std::isfinite(val) && !var_indices.is_valid() && g.integral(idx)) {
            if (!q.ok()) q = vantel::rat::of_double(val);
            if (!q.ok()) return;  // past what a fraction holds: the row says it
            const vantel::rat::i128 wlo = vantel::rat::ceil(q), whi = vantel::rat::floor(q);
            constexpr vantel::rat::i128 far = vantel::rat::i128(1) << 100;
            if (wlo > far || whi < -far) return;
            const double dlo = static_cast<double>(wlo), dhi = static_cast<double>(whi);
            // a whole bound no double holds is left to the row
            if (static_cast<vantel::rat::i128>(dlo) != wlo || static_cast<vantel::rat::i128>(dhi) != whi) return;
            if (op == ast::Op::Eq) {
                if (wlo != whi) {
                    // no whole value: an empty domain the solver reports as infeasible
                    set(i, false, Bound::real(dlo));
                    set(i, true, Bound::real(dhi));
                    return;
                }
                val = dlo;
            } else {
                val = raise_lo ? dlo : dhi;
            }
        }
        // Only ever narrow: an equality intersects the declared domain, and
        // lower > upper is left for the solver to report as infeasible.
        if (raise_lo && (!num(i, false, cur) || val > cur)) set(i, false, Bound::real(val));
        if (lower_up && (!num(i, true, cur) || val < cur)) set(i, true, Bound::real(val));
    }

    // The column of a bare variable reference: by its identity among the
    // generator's columns, or by its name in the given lists.
    std::optional<Py_ssize_t> column_of(nb::handle left, nb::handle env) {
        if (var_indices.is_valid()) {
            ast::Kind k = ast::kind(left);
            nb::object name;
            if (k == ast::Kind::Name) name = ast::field(left, "value");
            else if (k == ast::Kind::IndexedName) name = new_str(g.multi_indexed_var_name(left, env, nb::handle(), var_indices));
            else return std::nullopt;
            nb::object idx = dict_get(var_indices, name);
            if (!PyLong_Check(idx.ptr())) return std::nullopt;
            return static_cast<Py_ssize_t>(column_int(idx));
        }
        auto col = g.reference_column(left, env);
        if (!col) return std::nullopt;
        return static_cast<Py_ssize_t>(*col);
    }

    static bool is_ref(nb::handle n) {
        ast::Kind k = ast::kind(n);
        return k == ast::Kind::Name || k == ast::Kind::IndexedName;
    }

    // Whether a side names a decision variable, itself or through a decision expression's body (each
    // expression looked into once). The names are the model's: a side that holds none is read.
    bool holds_variable(nb::handle side) {
        return vantel::walk_nodes(side, [&](nb::handle n) {
            ast::Kind k = ast::kind(n);
            nb::object name = k == ast::Kind::Name          ? ast::field(n, "value")
                              : k == ast::Kind::IndexedName ? ast::field(n, "name")
                                                            : nb::object();
            if (!name.is_valid() || !PyUnicode_Check(name.ptr())) return false;
            nb::object decl = g.find_decl(name);
            ast::Kind dk = ast::kind(decl);
            if (dk == ast::Kind::Dvar || dk == ast::Kind::DvarIndexed) return true;
            if (dk != ast::Kind::Dexpr && dk != ast::Kind::DexprIndexed) return false;
            auto known = expressions_held.find(decl.ptr());
            if (known != expressions_held.end()) return known->second;
            expressions_asked.push_back(decl);
            expressions_held.emplace(decl.ptr(), false);  // one that reaches itself holds none through itself
            const bool held = holds_variable(dict_get(decl, "expression"));
            expressions_held[decl.ptr()] = held;
            return held;
        });
    }

    static bool bounding_op(ast::Op o) { return o == ast::Op::Ge || o == ast::Op::Le || o == ast::Op::Eq; }

    // The bindings of the top-level walk, which loops of one variable bind
    // in place (see in_scope).
    nb::dict scope;

    // Whether each node met is a candidate, decided once (a loop nested
    // thousands deep is asked about at each of its levels), with the nodes held.
    std::unordered_map<PyObject*, bool> candidates;
    std::vector<nb::object> asked;

    // Whether each decision expression met holds a variable (holds_variable), with the declarations held.
    std::unordered_map<PyObject*, bool> expressions_held;
    std::vector<nb::object> expressions_asked;

    // A constraint that could set a bound, here or in a loop below. Past
    // the stack's reach, and inside itself (a node that holds itself), it is
    // taken to be one: the walk then decides (and refuses it as nested too
    // deeply).
    bool candidate(nb::handle c) {
        auto known = candidates.find(c.ptr());
        if (known != candidates.end()) return known->second;
        if (vantel::stack_low()) return true;
        asked.push_back(nb::borrow(c));
        candidates.emplace(c.ptr(), true);
        const bool is = decide_candidate(c);
        candidates[c.ptr()] = is;
        return is;
    }

    bool decide_candidate(nb::handle c) {
        switch (ast::kind(c)) {
            case ast::Kind::Constraint:
                return bounding_op(ast::op(c)) && (is_ref(ast::field(c, "left")) || is_ref(ast::field(c, "right")));
            case ast::Kind::ForallConstraint: {
                if (dict_has(c, kstr("constraint"))) return candidate(ast::field(c, "constraint"));
                nb::object cs = ast::field(c, "constraints");
                if (!PyList_Check(cs.ptr())) return false;
                for (nb::handle ic : cs)
                    if (candidate(ic)) return true;
                return false;
            }
            case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Name: case ast::Kind::IndexedName:
            case ast::Kind::NameReferenceIndex: case ast::Kind::Binop: case ast::Kind::Uminus: case ast::Kind::Sum:
            case ast::Kind::MinAgg: case ast::Kind::MaxAgg: case ast::Kind::Paren: case ast::Kind::Not:
            case ast::Kind::And: case ast::Kind::Or: case ast::Kind::Implies: case ast::Kind::BooleanLiteral:
            case ast::Kind::Conditional: case ast::Kind::TupleLiteral: case ast::Kind::Minl: case ast::Kind::Maxl:
            case ast::Kind::FieldAccess: case ast::Kind::FieldAccessIndex: case ast::Kind::Funcall:
            case ast::Kind::NumberLiteralIndex: case ast::Kind::StringLiteral: case ast::Kind::RangeIndex:
            case ast::Kind::ImplicationConstraint: case ast::Kind::RangeSpecifier: case ast::Kind::NamedRange:
            case ast::Kind::NamedSet: case ast::Kind::NamedRangeDimension: case ast::Kind::NamedSetDimension:
            case ast::Kind::IndexedSet: case ast::Kind::RangeData: case ast::Kind::Dvar: case ast::Kind::DvarIndexed:
            case ast::Kind::Dexpr: case ast::Kind::DexprIndexed: case ast::Kind::TupleType:
            case ast::Kind::SetOfTuples: case ast::Kind::SetOfTuplesExternal:
            case ast::Kind::SetOfTuplesArrayExternal: case ast::Kind::TypedSet: case ast::Kind::TypedSetExternal:
            case ast::Kind::TupleArray: case ast::Kind::TupleArrayExternal: case ast::Kind::SetDeclaration:
            case ast::Kind::RangeDeclarationInline: case ast::Kind::RangeDeclarationExternal:
            case ast::Kind::ParameterInline: case ast::Kind::ParameterInlineIndexed:
            case ast::Kind::ParameterExternal: case ast::Kind::ParameterExternalIndexed:
            case ast::Kind::ParameterExternalExplicit: case ast::Kind::ParameterExternalExplicitIndexed:
            case ast::Kind::Minimize: case ast::Kind::Maximize: case ast::Kind::Set: case ast::Kind::AuxVar:
            case ast::Kind::Count: break;
        }
        return false;
    }

    void simple(nb::handle c, nb::handle env) {
        ast::Op o = ast::op(c);
        if (!bounding_op(o)) return;
        try {
            // "y <= 5" and its mirror "5 >= y" alike.
            const char* var_side = "left";
            const char* num_side = "right";
            nb::object left = ast::field(c, "left");
            if (!is_ref(left) || !column_of(left, env)) {
                var_side = "right";
                num_side = "left";
                o = ast::mirrored(o);
            }
            auto idx = column_of(c[var_side], env);
            if (!idx || *idx < 0 || *idx >= (Py_ssize_t)count()) return;
            // A side over decision variables bounds nothing: not read (`z == sum(i in I, j in J) c[i][j]*x[i][j]`
            // read whole here cost ten times its row).
            if (holds_variable(c[num_side])) return;
            Pair r = g.eval(c[num_side], env);
            double v;
            if (!r.coefs.empty() || r.aux.is_valid() || !r.val.numeric(v)) return;
            update(*idx, o, v, r.val.is_num ? r.val.exact() : vantel::rat::Rat::none());
        } catch (nb::python_error& e) {
            // Tightening is only an optimisation; the constraint build reports real errors.
            if (passes_through(e)) throw;
        }
    }

    // The filter of a loop instance: one that cannot be decided skips it.
    bool keep(nb::handle filter, nb::handle env2) {
        try {
            Pair p = g.eval(filter, env2);
            if (!p.coefs.empty() || p.aux.is_valid() || p.val.is_str()) return false;
            return p.val.truthy();
        } catch (nb::python_error& e) {
            if (passes_through(e)) throw;
            return false;
        }
    }

    void forall(nb::handle c, nb::handle env) {
        // A loop with nothing that could set a bound is not walked at all.
        if (!candidate(c)) return;
        nb::object its = dict_get(c, "iterators");
        if (!PyList_Check(its.ptr()) || PyList_GET_SIZE(its.ptr()) == 0) return;
        // A top-level loop reads its instances through templates, which give the generator's own
        // columns: a caller's lists (var_indices) are read by name, instance by instance.
        if (!var_indices.is_valid() && PyDict_Check(env.ptr()) && PyDict_GET_SIZE(env.ptr()) == 0 &&
            tmpl::tighten_forall(
                g, c,
                [&](int64_t col, ast::Op op, double v) {
                    if (col >= 0 && static_cast<size_t>(col) < count()) update(static_cast<Py_ssize_t>(col), op, v);
                },
                [&](nb::handle ic, nb::handle env2) { constraint(ic, env2); },
                [&](nb::handle filter, nb::handle env2) { return keep(filter, env2); }))
            return;
        nb::object filter = dict_get(c, "index_constraint");
        nb::list inner = new_list();
        if (dict_has(c, kstr("constraint"))) inner.append(dict_get(c, "constraint"));
        else if (PyList_Check(dict_get(c, "constraints").ptr())) inner = nb::borrow<nb::list>(dict_get(c, "constraints"));
        if (PyList_GET_SIZE(its.ptr()) == 1 && env.is(scope)) return in_scope(PyList_GET_ITEM(its.ptr(), 0), filter, inner);
        std::vector<nb::object> envs;
        try {
            // The full product of the iterators, each under the earlier bindings.
            g.iterate(its, env, [&](nb::handle env2, nb::handle) {
                if (!filter.is_none() && !keep(filter, env2)) return;
                envs.push_back(nb::borrow(env2));
            });
        } catch (nb::python_error& e) {
            if (passes_through(e)) throw;
            return;
        }
        for (auto& e2 : envs)
            for (nb::handle ic : inner) constraint(ic, e2);
    }

    // The loop of one variable in the walk's own scope: its domain made
    // first (one that cannot be made skips the loop), then the variable bound
    // there for each value and unbound after, no copy of the bindings per
    // instance (a chain of loops nested thousands deep stays linear in its
    // depth).
    void in_scope(nb::handle it, nb::handle filter, nb::handle inner) {
        nb::object name = it["iterator"];
        nb::list dom;
        try {
            if (auto ends = g.range_domain(it, scope)) dom = int_range(ends->first, ends->second);
            else dom = g.domain_for(it, scope);
        } catch (nb::python_error& e) {
            if (passes_through(e)) throw;
            return;
        }
        const nb::object saved = dict_has(scope, name) ? dict_get(scope, name) : nb::object();
        try {
            // By position, each value held: a callback may change the domain's list.
            for (Py_ssize_t p = 0; p < PyList_GET_SIZE(dom.ptr()); ++p) {
                vantel::work::tick();
                if (p >= PyList_GET_SIZE(dom.ptr())) break;
                nb::object v = nb::borrow(PyList_GET_ITEM(dom.ptr(), p));
                scope[name] = v;
                if (!filter.is_none() && !keep(filter, scope)) continue;
                // A snapshot: a callback may change the tree's list.
                nb::object items = owned(PySequence_List(inner.ptr()));
                for (nb::handle ic : items) constraint(ic, scope);
            }
        } catch (...) {
            unbind(name, saved);
            throw;
        }
        unbind(name, saved);
    }

    void unbind(nb::handle name, const nb::object& saved) {
        // An error on its way out stays as it is.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (saved.is_valid() ? PyDict_SetItem(scope.ptr(), name.ptr(), saved.ptr()) < 0
                             : PyDict_DelItem(scope.ptr(), name.ptr()) < 0)
            PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }

    void constraint(nb::handle c, nb::handle env) {
        NestingGuard depth("A constraint");
        switch (ast::kind(c)) {
            case ast::Kind::Constraint: simple(c, env); break;
            case ast::Kind::ForallConstraint: forall(c, env); break;
            case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Name: case ast::Kind::IndexedName:
            case ast::Kind::NameReferenceIndex: case ast::Kind::Binop: case ast::Kind::Uminus: case ast::Kind::Sum:
            case ast::Kind::MinAgg: case ast::Kind::MaxAgg: case ast::Kind::Paren: case ast::Kind::Not:
            case ast::Kind::And: case ast::Kind::Or: case ast::Kind::Implies: case ast::Kind::BooleanLiteral:
            case ast::Kind::Conditional: case ast::Kind::TupleLiteral: case ast::Kind::Minl: case ast::Kind::Maxl:
            case ast::Kind::FieldAccess: case ast::Kind::FieldAccessIndex: case ast::Kind::Funcall:
            case ast::Kind::NumberLiteralIndex: case ast::Kind::StringLiteral: case ast::Kind::RangeIndex:
            case ast::Kind::ImplicationConstraint: case ast::Kind::RangeSpecifier: case ast::Kind::NamedRange:
            case ast::Kind::NamedSet: case ast::Kind::NamedRangeDimension: case ast::Kind::NamedSetDimension:
            case ast::Kind::IndexedSet: case ast::Kind::RangeData: case ast::Kind::Dvar: case ast::Kind::DvarIndexed:
            case ast::Kind::Dexpr: case ast::Kind::DexprIndexed: case ast::Kind::TupleType:
            case ast::Kind::SetOfTuples: case ast::Kind::SetOfTuplesExternal:
            case ast::Kind::SetOfTuplesArrayExternal: case ast::Kind::TypedSet: case ast::Kind::TypedSetExternal:
            case ast::Kind::TupleArray: case ast::Kind::TupleArrayExternal: case ast::Kind::SetDeclaration:
            case ast::Kind::RangeDeclarationInline: case ast::Kind::RangeDeclarationExternal:
            case ast::Kind::ParameterInline: case ast::Kind::ParameterInlineIndexed:
            case ast::Kind::ParameterExternal: case ast::Kind::ParameterExternalIndexed:
            case ast::Kind::ParameterExternalExplicit: case ast::Kind::ParameterExternalExplicitIndexed:
            case ast::Kind::Minimize: case ast::Kind::Maximize: case ast::Kind::Set: case ast::Kind::AuxVar:
            case ast::Kind::Count: break;
        }
    }
};

}  // namespace

void tighten_bounds(Generator& g, nb::handle bounds, nb::handle var_indices, nb::handle constraints) {
    Generator::FreezeColumns freeze(g);
    Generator::QuietLookups quiet(g);
    Tightener t{g, var_indices, {}, {}, {}, nullptr, nullptr, new_dict(), {}, {}, {}, {}};
    bool own = !bounds.is_valid();
    if (own) {
        t.src_lo = &g.lo_;
        t.src_up = &g.hi_;
        t.objs = g.bound_obj_;
    } else {
        int64_t i = 0;
        for (nb::handle pair : bounds) {
            nb::object lo = nb::borrow(pair[nb::int_(0)]), hi = nb::borrow(pair[nb::int_(1)]);
            t.lo.push_back(Generator::to_bound(lo));
            t.up.push_back(Generator::to_bound(hi));
            if (t.lo.back().kind == Bound::OBJ) t.objs[2 * i] = lo;
            if (t.up.back().kind == Bound::OBJ) t.objs[2 * i + 1] = hi;
            ++i;
        }
    }
    for (nb::handle c : constraints) {
        vantel::work::tick();
        t.constraint(c, t.scope);
    }
    auto obj = [&](size_t i, bool upper) -> nb::object {
        const Bound& b = t.get(i, upper);
        switch (b.kind) {
            case Bound::NONE: return nb::none();
            case Bound::INT: return nb::int_(static_cast<long long>(b.v));
            case Bound::FLOAT: return nb::float_(b.v);
            default: return t.objs.at(static_cast<int64_t>(2 * i + (upper ? 1 : 0)));
        }
    };
    if (own) {
        if (t.src_lo) return;  // nothing changed
        g.lo_ = std::move(t.lo);
        g.hi_ = std::move(t.up);
        g.bound_obj_.clear();
        for (auto& [k, v] : t.objs) {
            const Bound& b = (k % 2 ? g.hi_ : g.lo_)[static_cast<size_t>(k / 2)];
            if (b.kind == Bound::OBJ) g.bound_obj_[k] = v;
        }
        return;
    }
    size_t i = 0;
    for (nb::handle pair : bounds) {
        pair[nb::int_(0)] = obj(i, false);
        pair[nb::int_(1)] = obj(i, true);
        ++i;
    }
}

// ---------------------------------------------------------------- variable section

void build_variables(Generator& g) {
    // Called as a method, never through a bound method object: nanobind makes
    // that one without checking its allocation.
    nb::handle(g.self).attr("_add_code_line")("# Variable definitions");
    nb::object ast = g.ast();
    nb::object decls = ast["declarations"];
    nb::setattr(g.self, "tuple_types", new_dict());
    // Scalar variables keep their own name: an element of an indexed
    // variable whose spelling is the same is named otherwise.
    std::vector<std::string> scalars;
    for (nb::handle d : decls)
        if (ast::kind(d) == ast::Kind::Dvar) {
            nb::object n = dict_get(d, "name");
            if (PyUnicode_Check(n.ptr())) scalars.emplace_back(str_view(n));
        }
    g.reset_columns(scalars);
    struct EndBuild {
        Generator& g;
        ~EndBuild() { g.end_variable_build(); }
    } end_build{g};
    ColumnLists native;
    native.native = true;
    for (nb::handle d : decls) {
        with_lineno(d, [&] {
            ast::Kind k = ast::kind(d);
            switch (k) {
                case ast::Kind::TupleType: {
                    nb::object fields = d["fields"];
                    g.attr("tuple_types")[d["name"]] = fields;
                    return;
                }
                case ast::Kind::Dvar: handle_scalar_dvar(g, d, native); return;
                case ast::Kind::DvarIndexed: handle_indexed_dvar(g, d, native); return;
                // Expressions, data and sets: no columns.
                case ast::Kind::Dexpr:
                case ast::Kind::DexprIndexed:
                case ast::Kind::TupleArray:
                case ast::Kind::TupleArrayExternal:
                case ast::Kind::RangeDeclarationInline:
                case ast::Kind::RangeDeclarationExternal: return;
                case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Name: case ast::Kind::IndexedName:
                case ast::Kind::NameReferenceIndex: case ast::Kind::Binop: case ast::Kind::Uminus:
                case ast::Kind::Sum: case ast::Kind::MinAgg: case ast::Kind::MaxAgg: case ast::Kind::Paren:
                case ast::Kind::Not: case ast::Kind::And: case ast::Kind::Or: case ast::Kind::Implies:
                case ast::Kind::BooleanLiteral: case ast::Kind::Conditional: case ast::Kind::TupleLiteral:
                case ast::Kind::Minl: case ast::Kind::Maxl: case ast::Kind::FieldAccess:
                case ast::Kind::FieldAccessIndex: case ast::Kind::Funcall: case ast::Kind::NumberLiteralIndex:
                case ast::Kind::StringLiteral: case ast::Kind::RangeIndex: case ast::Kind::Constraint:
                case ast::Kind::ImplicationConstraint: case ast::Kind::ForallConstraint:
                case ast::Kind::RangeSpecifier: case ast::Kind::NamedRange: case ast::Kind::NamedSet:
                case ast::Kind::NamedRangeDimension: case ast::Kind::NamedSetDimension: case ast::Kind::IndexedSet:
                case ast::Kind::RangeData: case ast::Kind::SetOfTuples: case ast::Kind::SetOfTuplesExternal:
                case ast::Kind::SetOfTuplesArrayExternal: case ast::Kind::TypedSet: case ast::Kind::TypedSetExternal:
                case ast::Kind::SetDeclaration: case ast::Kind::ParameterInline:
                case ast::Kind::ParameterInlineIndexed: case ast::Kind::ParameterExternal:
                case ast::Kind::ParameterExternalIndexed: case ast::Kind::ParameterExternalExplicit:
                case ast::Kind::ParameterExternalExplicitIndexed: case ast::Kind::Minimize: case ast::Kind::Maximize:
                case ast::Kind::Set: case ast::Kind::AuxVar: case ast::Kind::Count:
                    if (ast::is_set_declaration(k) || ast::is_parameter_declaration(k)) return;
                    raise_semantic("Unsupported declaration type: " + py_str(d["type"]));
            }
        });
    }
    nb::object constraints = dict_get(ast, "constraints");
    if (!PyList_Check(constraints.ptr())) constraints = new_list();
    tighten_bounds(g, nb::handle(), nb::handle(), constraints);
    emit_variable_section(g);
}

}  // namespace vantel::tarnwick
