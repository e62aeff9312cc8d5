// Indexed names and the texts of their indices, tuple fields, and the values
// of declared dimensions: how the program reads an element of a variable, of
// a list or of keyed data.
#include <algorithm>

#include "fellmark/fellmark.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"

namespace vantel::fellmark {

// ---------------------------------------------------------------- declared dimensions

std::string Gurobi::range_start_text(nb::handle dim) {
    // The start is looked for in order: a start node on the dimension itself, the start of the
    // range's inline declaration, the lower bound of a range held in the data, and then 1. The
    // first two go through bound_text, the third is written as a number. list_position and
    // dimension_values both take the start from here, so positions in a list and the listed domain
    // agree.
    nb::object s = node_get(dim, "start");
    if (PyDict_Check(s.ptr())) return bound_text(s);
    if (ast::kind(dim) != Kind::NamedRangeDimension) return "1";
    nb::object name = node_get(dim, "name");
    nb::object rd = find_decl(name, {Kind::RangeDeclarationInline});
    if (!rd.is_none()) return bound_text(node_req(rd, "start"));
    long long a = 0, b = 0;
    if (ast::kind(dict_get(data, name)) == Kind::RangeData && range_bounds(name, a, b, true)) return int_text(a);
    return "1";
}

std::string Gurobi::dimension_values(nb::handle dim, bool required) {
    // The result is Python text that yields the dimension's values when the program runs. Empty
    // text means the values are not known. The flag `required` matters just for a named range or
    // set that is not found: it turns the empty text into an error. Other kinds of dimension give
    // empty text either way.
    Kind dk = ast::kind(dim);
    // Python's range leaves out its end, hence the + 1: bounds 2 and 5 give range(2, 5 + 1), which
    // runs over 2, 3, 4 and 5.
    if (dk == Kind::RangeIndex)
        return "range(" + bound_text(node_req(dim, "start")) + ", " + bound_text(node_req(dim, "end")) + " + 1)";
    if (dk != Kind::NamedRangeDimension && dk != Kind::NamedSetDimension) return {};
    nb::object n = node_req(dim, "name");
    // The set test comes before the range test, so a name known as a set is written as that set
    // whichever kind of dimension refers to it.
    if (is_set_name(n)) return pyname(n);
    if (dk == Kind::NamedRangeDimension &&
        !find_decl(n, {Kind::RangeDeclarationInline, Kind::RangeDeclarationExternal}).is_none())
        // The range's name holds its last value in the program.
        return "range(" + range_start_text(dim) + ", " + pyname(n) + " + 1)";
    if (!required) return {};
    raise_semantic((dk == Kind::NamedRangeDimension ? "Range '" : "Set '") + str_of(n) + "' not found in declarations.");
}

std::string Gurobi::list_position(nb::handle dim, const std::string& index_text, const std::string& name) {
    // Turns an index value into a zero-based position in a Python list. A typed set has a lookup
    // named after it with the suffix _index, another set is searched, and everything else is
    // counted from the start of its range.
    if (ast::kind(dim) == Kind::NamedSetDimension) {
        nb::object set_name = node_req(dim, "name");
        if (!find_decl(set_name, {Kind::TypedSet, Kind::TypedSetExternal}).is_none())
            return pyname(set_name) + "_index[" + index_text + "]";
        // Python's list.index raises ValueError for a missing value, so a value outside the set
        // does not turn into a position. The position follows the order in which the set iterates.
        if (is_set_name(set_name)) return "list(" + pyname(set_name) + ").index(" + index_text + ")";
    }
    // A list holds the first value of a range at position 0; an index below
    // it is out of the domain, never an item counted from the end.
    std::string start = PyDict_Check(dim.ptr()) ? range_start_text(dim) : std::string("1");
    // With a range that starts at 3, the value 3 sits at position 0 and an index of 5 stands for
    // position 2. A dimension that is not a node, as when more indices are given than dimensions
    // declared, counts from 1.
    return "_vantel_pos(" + index_text + ", " + start + ", " + str_repr(name) + ")";
}

// ---------------------------------------------------------------- index texts

namespace {

// A quotient anywhere in an index's arithmetic: refused as solve's build refuses it, one answer on every road.
void refuse_quotient(nb::handle node) {
    // Elements of a tuple are passed in before anyone has checked that they are nodes, so a bare
    // value must be let through here. The walk follows arithmetic, parentheses and minus and ends
    // at any other node; the indices of a nested indexed name are checked when index_text writes
    // them in turn.
    if (!PyDict_Check(node.ptr())) return;
    switch (ast::kind(node)) {
        case Kind::Binop:
            if (ast::op(node) == Op::Div) refuse("Unsupported operator in index: /");
            refuse_quotient(node_get(node, "left"));
            refuse_quotient(node_get(node, "right"));
            return;
        case Kind::Paren: refuse_quotient(node_get(node, "expression")); return;
        case Kind::Uminus: refuse_quotient(node_get(node, "value")); return;
        default: return;
    }
}

std::string index_text(Gurobi& g, nb::handle dim, const Scope& scope, bool symbolic) {
    // Indices nest without a fixed limit in the tree: operands come back here directly, and an
    // indexed name inside an index comes back through indexed_name. Each level takes its own
    // guard.
    NestingGuard depth("An index");
    if (!PyDict_Check(dim.ptr())) malformed("an index is not a node: " + py_repr(dim));
    // A key is a plain value, never a row's exact number (a _VL has no hash), wherever the index stands.
    Gurobi::Exact plain(g, false);
    switch (ast::kind(dim)) {
        case Kind::FieldAccessIndex:
        case Kind::FieldAccess: return g.field_access(dim, scope);
        case Kind::NumberLiteralIndex:
        case Kind::Number: return number_text(node_req(dim, "value"));
        // The two kinds of name node keep their text under different keys, "name" here and "value"
        // in the next case. indexed_name makes the same distinction for a tuple index.
        case Kind::NameReferenceIndex: return g.resolve_name(node_req(dim, "name"), scope, false);
        case Kind::Name: return g.resolve_name(node_req(dim, "value"), scope, false);
        case Kind::IndexedName: return g.indexed_name(dim, scope, symbolic);
        case Kind::StringLiteral: return py_literal(node_req(dim, "value"));
        case Kind::BooleanLiteral: return truthy(node_req(dim, "value")) ? "True" : "False";
        case Kind::Binop: {
            Op op = checked_op(dim);
            // The whole subtree is searched before the branch on computed keys, because that
            // branch hands the node to g.expr in one piece and its operands do not pass through
            // the cases of this switch one by one.
            refuse_quotient(dim);
            // a comparison's truth is no key, as solve's build reads an index
            if (!is_arith(op)) refuse("Unsupported operator in index: " + std::string(ast::text(op)));
            if (g.computes(dim, scope)) {
                // A key the data compute is their exact value rounded once (0.07 * 100 is the key 7).
                Gurobi::DataExact reading(g, true);
                return "_vantel_xkey(" + g.expr(dim, scope, symbolic) + ")";
            }
            std::string l = index_text(g, node_req(dim, "left"), scope, symbolic);
            std::string r = index_text(g, node_req(dim, "right"), scope, symbolic);
            // The outer parentheses keep the grouping of the tree: a product whose left operand is
            // the sum i + 1 becomes ((i + 1) * 2), where bare text would multiply the 1 alone.
            return "(" + l + " " + ast::text(op) + " " + r + ")";
        }
        case Kind::Uminus: return "-(" + index_text(g, node_req(dim, "value"), scope, symbolic) + ")";
        case Kind::Paren: return "(" + index_text(g, node_req(dim, "expression"), scope, symbolic) + ")";
        case Kind::TupleLiteral: {
            // The elements are written by g.expr and not by index_text, so the treatment an index
            // gets elsewhere in this switch is repeated here for each one: quotients refused,
            // booleans as True or False, computed values through _vantel_xkey. Absent elements
            // give "()", a form that indexed_name has already refused for its own indices.
            nb::object els = node_get(dim, "elements");
            std::vector<std::string> parts;
            if (!els.is_none())
                for (nb::handle e : els) {
                    refuse_quotient(e);
                    if (ast::kind(e) == Kind::BooleanLiteral) {
                        parts.push_back(truthy(node_get(e, "value")) ? "True" : "False");
                    } else if (PyDict_Check(e.ptr()) && g.computes(e, scope)) {
                        // a field the data compute is keyed as a key of its own is: exactly, rounded once
                        Gurobi::DataExact reading(g, true);
                        parts.push_back("_vantel_xkey(" + g.expr(e, scope, symbolic) + ")");
                    } else {
                        // An element may be a bare value instead of a node; it is then written as
                        // a Python literal.
                        parts.push_back(PyDict_Check(e.ptr()) ? g.expr(e, scope, symbolic) : py_literal(e));
                    }
                }
            // Python reads (3) as the number 3 and (3,) as a tuple, so a single field needs the
            // comma to match a tuple key.
            if (parts.size() == 1) return "(" + parts[0] + ",)";
            std::string out = "(";
            for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
            return out + ")";
        }
        case Kind::Minl:
        case Kind::Maxl: {
            // the least or largest of data and loop variables: a key as any computed one
            if (g.depends_on_dvar(dim)) break;
            if (!g.computes(dim, scope)) return g.expr(dim, scope, symbolic);
            Gurobi::DataExact reading(g, true);
            return "_vantel_xkey(" + g.expr(dim, scope, symbolic) + ")";
        }
        // These kinds are no index and end in the refusal below. The switch has no default, so a
        // compiler that warns about unhandled enumerators can point to a kind added later.
        case Kind::Unknown: case Kind::Sum: case Kind::MinAgg: case Kind::MaxAgg: case Kind::Not: case Kind::And:
        case Kind::Or: case Kind::Implies: case Kind::Conditional:
        case Kind::Funcall: case Kind::RangeIndex: case Kind::Constraint: case Kind::ImplicationConstraint:
        case Kind::ForallConstraint: case Kind::RangeSpecifier: case Kind::NamedRange: case Kind::NamedSet:
        case Kind::NamedRangeDimension: case Kind::NamedSetDimension: case Kind::IndexedSet: case Kind::RangeData:
        case Kind::Dvar: case Kind::DvarIndexed: case Kind::Dexpr: case Kind::DexprIndexed: case Kind::TupleType:
        case Kind::SetOfTuples: case Kind::SetOfTuplesExternal: case Kind::SetOfTuplesArrayExternal:
        case Kind::TypedSet: case Kind::TypedSetExternal: case Kind::TupleArray: case Kind::TupleArrayExternal:
        case Kind::SetDeclaration: case Kind::RangeDeclarationInline: case Kind::RangeDeclarationExternal:
        case Kind::ParameterInline: case Kind::ParameterInlineIndexed: case Kind::ParameterExternal:
        case Kind::ParameterExternalIndexed: case Kind::ParameterExternalExplicit:
        case Kind::ParameterExternalExplicitIndexed: case Kind::Minimize: case Kind::Maximize: case Kind::Set:
        case Kind::AuxVar: case Kind::Count: break;
    }
    // The message quotes the node's own type text, not its Kind, so a type that maps to
    // Kind::Unknown is still shown as the tree spells it.
    nb::object t = node_get(dim, "type");
    refuse("Unsupported index expr type: " + (PyUnicode_Check(t.ptr()) ? str_of(t) : std::string("None")));
}

bool empty_tuple(nb::handle idx) {
    // Absent elements and an empty list both count as empty. Elements of some other type do not;
    // indexed_name rejects those later as malformed where it spreads a tuple index over data.
    if (ast::kind(idx) != Kind::TupleLiteral) return false;
    nb::object els = node_get(idx, "elements");
    return els.is_none() || (PyList_Check(els.ptr()) && PyList_GET_SIZE(els.ptr()) == 0);
}

// The declared domain of one dimension as the refusals name it: a range by
// its bounds where they are known, a set by its name.
std::string domain_text(Gurobi& g, nb::handle dim) {
    long long a = 0, b = 0;
    Kind k = ast::kind(dim);
    if (k == Kind::RangeIndex || k == Kind::NamedRangeDimension) {
        try {
            // Bounds 1 and 5 read as "[1..5]". When the bounds are not found, or finding them
            // raises a semantic error, the declared name is used, and a dimension without a name
            // becomes "its domain". Other Python errors are passed on, since they do not mean that
            // the bounds are merely unknown.
            if (g.range_bounds(dim, a, b, false)) return "[" + int_text(a) + ".." + int_text(b) + "]";
        } catch (nb::python_error& e) {
            // Bounds that are not constants: the range is named as declared.
            if (!e.matches(semantic_error_type())) throw;
        }
    }
    nb::object n = node_get(dim, "name");
    return PyUnicode_Check(n.ptr()) ? str_of(n) : std::string("its domain");
}

// An empty tuple names no element of any domain (no set holds a tuple without
// fields): refused when the program is written, as the SciPy build refuses it.
void refuse_empty_tuple_index(Gurobi& g, const std::string& bname, nb::handle dims, nb::handle decl_dims,
                              const Scope& scope, bool symbolic) {
    // Held as a tuple: writing an index may run code of the tree's own objects.
    nb::object held = owned(PyList_AsTuple(dims.ptr()));
    // `bad` is the position of the first empty tuple, or -1. Without one the function returns
    // before any index text is written, so the ordinary case does not write its indices twice.
    Py_ssize_t n = PyTuple_GET_SIZE(held.ptr()), bad = -1;
    for (Py_ssize_t i = 0; i < n && bad < 0; ++i)
        if (empty_tuple(PyTuple_GET_ITEM(held.ptr(), i))) bad = i;
    if (bad < 0) return;
    // The other indices are written in full so that the message shows the whole access: index 2
    // with an empty tuple in a second dimension 1..5 gives "Index [2, ()] for 'x' is out of
    // declared domain (() not in [1..5])".
    std::string shown = "[";
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle d = PyTuple_GET_ITEM(held.ptr(), i);
        shown += (i ? ", " : "") + (i == bad ? std::string("()") : index_text(g, d, scope, symbolic));
    }
    // There may be more indices than declared dimensions, or no declaration at all, in which case
    // the caller passes an empty list; the bound is tested before the list is read.
    std::string domain = bad < static_cast<Py_ssize_t>(nb::len(decl_dims))
                             ? domain_text(g, nb::borrow<nb::list>(decl_dims)[bad])
                             : std::string("its domain");
    raise_semantic("Index " + shown + "] for '" + bname + "' is out of declared domain (() not in " + domain + ")");
}

}  // namespace

// ---------------------------------------------------------------- indexed names

std::string Gurobi::indexed_name(nb::handle node, const Scope& scope, bool symbolic) {
    // After the checks, the access is written by the first form that fits: a name declared over
    // one set of tuples, a variable, an array of tuples, and last plain data. Data may be a dict
    // or nested lists when the program runs, so its text often tests the container with isinstance
    // and holds both readings.
    nb::object base = node_req(node, "name");
    std::string bname = model_name(base, "indexed");
    nb::object dims = node_req(node, "dimensions");
    if (!PyList_Check(dims.ptr()) || PyList_GET_SIZE(dims.ptr()) == 0)
        malformed("'" + bname + "' is indexed by no index");
    if (depends_on_dvar(dims))
        raise_semantic("Unsupported form: a decision variable used as an index. Indices must be decided by data and "
                       "loop variables.");
    nb::object decl = find_decl(base);
    {
        nb::object dd = decl.is_none() ? nb::object(nb::none()) : node_get(decl, "dimensions");
        refuse_empty_tuple_index(*this, bname, dims, PyList_Check(dd.ptr()) ? dd : nb::object(new_list()), scope,
                                 symbolic);
    }
    Kind dk = ast::kind(decl);
    bool tuple_array = dk == Kind::TupleArray || dk == Kind::TupleArrayExternal;
    // A name in the variable map counts as a variable whatever its declaration says. What is
    // neither a variable nor an array of tuples is data, and needs a value in the data or a
    // declaration; it is refused when it has neither.
    bool is_var = dict_has(var_map, base);
    bool is_data = !is_var && !tuple_array;
    if (is_data && !dict_has(data, base) && decl.is_none()) refuse("Undeclared variable or unhandled context: " + bname);
    std::string B = is_var ? str_of(dict_get(var_map, base)) : pyname(bname);
    // The list is empty when the declaration or its dimensions are missing. The later code relies
    // on getting a list: it checks the length before each access and treats a missing dimension as
    // one that starts at 1.
    nb::list decl_dims = decl.is_none() ? new_list() : [&] {
        nb::object d = node_get(decl, "dimensions");
        return PyList_Check(d.ptr()) ? nb::borrow<nb::list>(d) : new_list();
    }();
    const long decl_line = [&] {
        nb::object line = PyDict_Check(decl.ptr()) ? dict_get(decl, "lineno") : nb::none();
        // Python's bool is a subclass of int, so True would pass PyLong_Check and has to be
        // excluded by hand.
        long l = PyLong_Check(line.ptr()) && !PyBool_Check(line.ptr()) ? PyLong_AsLong(line.ptr()) : 0;
        // PyLong_AsLong returns -1 both for the number -1 and for a failure, such as an integer
        // too large for a long. The pending error has to be cleared, or it would surface at some
        // later, unrelated Python call; the line then counts as 0.
        if (l == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            l = 0;
        }
        return l;
    }();
    // ", d1, d2": the values of each declared dimension (None where unknown).
    auto dim_values = [&] {
        std::string out;
        for (nb::handle d : decl_dims) {
            std::string values = dimension_values(d, false);
            out += ", " + (values.empty() ? std::string("None") : values);
        }
        return out;
    };
    // What the statement being written indexes, for the words of a failed read.
    if (reads) {
        std::string entry = "(" + str_repr(bname) + ", " + B + ", " +
                            (is_var ? std::string("None") : int_text(static_cast<long long>(decl_line))) + dim_values() + ")";
        // Entries are compared by their full text, so a name read several times in one statement
        // is listed once, in the order of first reading.
        if (std::find(reads->begin(), reads->end(), entry) == reads->end()) reads->push_back(std::move(entry));
    }
    // Keyed data read in a constraint: an entry the data lack reads as 0, an
    // index outside the declared domain stops the program.
    auto safe_read = [&](const std::string& key) {
        bool noted = false;
        // Each name is noted once, with the line of its declaration, however many reads it has.
        for (const auto& p : zero_read_params) noted = noted || p.first == bname;
        if (!noted) zero_read_params.emplace_back(bname, decl_line);
        // For the same `cost` and the key i this gives _vantel_get(cost, i, 'cost', range(1, n +
        // 1)). The dimension values are passed along so that a key the data lack can be told from
        // one outside the domain.
        return "_vantel_get(" + B + ", " + key + ", " + str_repr(bname) + dim_values() + ")";
    };
    // A set of an array of sets is never read as 0: one the data lack stops the program, named.
    bool set_array = dk == Kind::SetOfTuplesArrayExternal;
    auto keyed = [&](const std::string& key) {
        // This test comes first, so it holds in constraints and outside them. Below it, data read
        // in a constraint go through safe_read; other reads are a plain subscript, where Python
        // raises KeyError for a key missing from a dict.
        if (set_array) return "_vantel_set_at(" + B + ", " + key + ", " + str_repr(bname) + ")";
        return (is_data && in_constraints) ? safe_read(key) : B + "[" + key + "]";
    };

    // Declared over one set of tuples: the index is the tuple.
    bool tuple_indexed =
        nb::len(decl_dims) == 1 && ast::kind(decl_dims[0]) == Kind::NamedSetDimension &&
        !find_decl(node_get(decl_dims[0], "name"), {Kind::SetOfTuples, Kind::SetOfTuplesExternal}).is_none();
    if (tuple_indexed) {
        // A name or a tuple literal is handled here. An index of another kind goes on to the
        // general forms further down.
        nb::handle idx = PyList_GET_ITEM(dims.ptr(), 0);
        Kind ik = ast::kind(idx);
        // The name stands for a whole tuple, so its text is the key as it is and no fields are
        // taken apart.
        if (ik == Kind::NameReferenceIndex || ik == Kind::Name)
            return keyed(resolve_name(node_req(idx, ik == Kind::Name ? "value" : "name"), scope, false));
        if (ik == Kind::TupleLiteral) {
            std::string tuple_expr = index_text(*this, idx, scope, symbolic);
            // The data may also be nested lists with one level per field, each counted from 1.
            // Elements with the texts a and b give B[((a) - 1)][((b) - 1)]; the inner parentheses
            // make the 1 come off the whole element, even where its text is a conditional
            // expression.
            std::string list_access = B;
            nb::object els = node_get(idx, "elements");
            if (!els.is_none())
                for (nb::handle e : els) {
                    std::string t = PyDict_Check(e.ptr()) ? expr(e, scope, symbolic) : py_literal(e);
                    list_access += "[((" + t + ") - 1)]";
                }
            // Python evaluates just the chosen branch of a conditional expression, so the key is
            // not looked up in a list, nor the positions in a dict.
            return "(" + keyed(tuple_expr) + " if isinstance(" + B + ", dict) else " + list_access + ")";
        }
    }
    if (is_var) {
        // A single index is the key itself, because x[(i,)] would ask for a different key than
        // x[i]. Several indices form one tuple key, as in x[(i, j)].
        if (PyList_GET_SIZE(dims.ptr()) == 1) return B + "[" + index_text(*this, PyList_GET_ITEM(dims.ptr(), 0), scope, symbolic) + "]";
        std::string out = B + "[(";
        bool first = true;
        for (nb::handle d : dims) {
            out += (first ? "" : ", ") + index_text(*this, d, scope, symbolic);
            first = false;
        }
        return out + ")]";
    }
    if (tuple_array) {
        std::string out = B;
        // One subscript per index, with the index as written: no range start is taken off here,
        // unlike the list positions of data below.
        for (nb::handle d : dims) out += "[" + index_text(*this, d, scope, symbolic) + "]";
        return out;
    }

    // For data, a single tuple index is spread into its fields, so that an access by the tuple (a,
    // b) is written like one with the two indices a and b. The fields must be nodes, since
    // index_text accepts nothing else.
    nb::list idx_nodes = nb::borrow<nb::list>(dims);
    if (PyList_GET_SIZE(dims.ptr()) == 1 && ast::kind(PyList_GET_ITEM(dims.ptr(), 0)) == Kind::TupleLiteral) {
        nb::object els = node_get(PyList_GET_ITEM(dims.ptr(), 0), "elements");
        if (!PyList_Check(els.ptr()) || PyList_GET_SIZE(els.ptr()) == 0)
            malformed("a tuple index holds no list of elements: " + py_repr(els));
        idx_nodes = nb::borrow<nb::list>(els);
        for (nb::handle e : idx_nodes)
            if (!PyDict_Check(e.ptr())) malformed("a tuple index holds a bare value: " + py_repr(e));
    }
    nb::object container = param_data(base);
    // A value that is a dict marks the name as keyed data. Where the value is not a dict, or there
    // is none yet, membership in dict_params decides.
    bool is_dict_param = PyDict_Check(container.ptr());
    if (!is_dict_param && !dict_params.is_none() && dict_params.is_valid()) {
        int in = PySequence_Contains(dict_params.ptr(), base.ptr());
        // A negative result means the comparison itself raised a Python error, which is carried on
        // as a C++ exception.
        if (in < 0) throw nb::python_error();
        is_dict_param = in == 1;
    }
    // One tuple among the keys is enough. It matters for a single index, whose key then has to be
    // written as (a,) and not as a.
    bool tuple_keys = false;
    if (PyDict_Check(container.ptr()))
        for (nb::handle key : nb::borrow<nb::dict>(container).keys())
            if (PyTuple_Check(key.ptr())) {
                tuple_keys = true;
                break;
            }
    // `raw` holds the index values, used as dict keys, and `pos` the matching list positions. For
    // index 5 of `cost` over a range from 3 they are 5 and _vantel_pos(5, 3, 'cost'). Both are
    // filled in step, so they have the same length.
    std::vector<std::string> raw, pos;
    Py_ssize_t i = 0;
    for (nb::handle d : idx_nodes) {
        raw.push_back(index_text(*this, d, scope, symbolic));
        nb::object ddim = i < static_cast<Py_ssize_t>(nb::len(decl_dims)) ? nb::object(decl_dims[i]) : nb::object(nb::none());
        pos.push_back(list_position(ddim, raw.back(), bname));
        ++i;
    }
    std::string list_access = B;
    for (auto& p : pos) list_access += "[" + p + "]";
    // The text tries the shapes in turn when the program runs: a dict holding the tuple key, a
    // dict of lists keyed by the first index, a dict without the key, and nested lists. The third
    // repeats the keyed read on purpose, so that in a constraint a missing entry still reaches
    // safe_read. The test `raw0 in B` has to stand before B[raw0], which would otherwise raise
    // KeyError.
    if (is_dict_param && (tuple_keys || raw.size() > 1)) {
        std::string tuple_expr = "(";
        for (size_t j = 0; j < raw.size(); ++j) tuple_expr += (j ? ", " : "") + raw[j];
        tuple_expr += raw.size() == 1 ? ",)" : ")";
        const std::string& raw0 = raw[0];
        // Inside a dict of lists the first index is used up as the key, so the inner list is read
        // at the second position. With a single index there is no second one and the first stands
        // in.
        const std::string& fallback = pos.size() >= 2 ? pos[1] : pos[0];
        return "(" + keyed(tuple_expr) + " if isinstance(" + B + ", dict) and (" + tuple_expr + ") in " + B + " else (" + B +
               "[" + raw0 + "][" + fallback + "] if isinstance(" + B + ", dict) and " + raw0 + " in " + B +
               " and isinstance(" + B + "[" + raw0 + "], (list,tuple)) else " +
               "(" + keyed(tuple_expr) + " if isinstance(" + B + ", dict) else " + list_access + ")))";
    }
    // One index and no tuple keys: the plain value is the key of a dict, while a list needs the
    // shifted position.
    if (is_dict_param) return "(" + keyed(raw[0]) + " if isinstance(" + B + ", dict) else " + B + "[" + pos[0] + "])";
    return list_access;
}

// ---------------------------------------------------------------- tuple fields

std::string Gurobi::key_text(nb::handle dim, const Scope& scope, bool symbolic) {
    // index_text is local to this source file; this member gives the rest of the class the same
    // text for a key.
    return index_text(*this, dim, scope, symbolic);
}

std::string Gurobi::field_access(nb::handle node, const Scope& scope) {
    nb::object base = node_req(node, "base");
    nb::object field = node_req(node, "field");
    if (!PyUnicode_Check(field.ptr())) malformed("a field name is not a text: " + py_repr(field));
    // The text of the base is repeated in the result, in the isinstance test and in both branches,
    // so it is evaluated more than once when the program runs.
    std::string b = expr(base, scope, false);
    nb::object ttype;
    // The tuple type is needed just to find the field's position. A type noted on the node itself
    // is preferred; failing that, a plain name gets the type of the set its loop runs over.
    nb::object st = node_get(base, "sem_type");
    if (PyUnicode_Check(st.ptr()) && !tuple_types.is_none() && dict_has(tuple_types, st)) {
        ttype = st;
    } else if (ast::kind(base) == Kind::Name) {
        // A loop variable's tuple type is that of the set it runs over.
        nb::object v = node_get(base, "value");
        const std::string* set = PyUnicode_Check(v.ptr()) ? scope.set_of(str_view(v)) : nullptr;
        if (set) {
            nb::object sd = find_decl(new_str(*set), {Kind::SetOfTuples, Kind::SetOfTuplesExternal});
            if (!sd.is_none()) ttype = node_get(sd, "tuple_type");
        }
    }
    std::string f = str_repr(str_view(field));
    if (ttype.is_valid() && !ttype.is_none() && !tuple_types.is_none() && dict_has(tuple_types, ttype)) {
        Py_ssize_t i = 0;
        for (nb::handle fd : dict_get(tuple_types, ttype)) {
            // The order of the fields in the type gives the position, counted from 0. For a base e
            // whose second field is `to` the result is (e['to'] if isinstance(e, dict) else e[1]).
            nb::object fname = dict_get(fd, "name");
            if (fname.equal(field))
                return "(" + b + "[" + f + "] if isinstance(" + b + ", dict) else " + b + "[" + int_text(i) + "])";
            ++i;
        }
    }
    // With no known type, or a field the type does not list, there is no position to fall back on,
    // so the field is read by name.
    return b + "[" + f + "]";
}

}  // namespace vantel::fellmark
