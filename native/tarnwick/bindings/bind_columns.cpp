// The Python face of the columns: auxiliary and plain columns, rows and
// vectors from coefficient dicts, the declared variables and their bounds.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/bindings/binders.hpp"
#include "tarnwick/program/build.hpp"
#include "tarnwick/declarations.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantel::tarnwick {

namespace {

// Registers the entries that create columns and turn coefficient dicts into rows, vectors and
// adjusted right-hand sides. Names are resolved through the generator's own var_names and
// var_indices, so both must already describe the columns when a row or vector is asked for.
void bind_column_lists(GeneratorClass& cls) {
    cls
        // ---- columns
        .def("_ensure_aux_binary",
             [](Generator& g, nb::str base) { return g.ensure_aux_binary(std::string(str_view(base))); }, "base_name"_a)
        .def("_add_variable",
             [](Generator& g, nb::str base, nb::handle lower, nb::handle upper) {
                 // The bounds go on as Python objects, so a None given from Python reaches
                 // add_variable as None. Leaving them out gives the interval 0.0 to 1.0.
                 return g.add_variable(std::string(str_view(base)), lower, upper);
             },
             "base_name"_a, "lower"_a.none() = 0.0, "upper"_a.none() = 1.0);
    // Called by name by the data section: on both faces.
    def_lowering_method(cls, "_get_param_decl_map", +[](Generator& g) {
        nb::dict out = new_dict();
        // An AST without declarations gives an empty map. A declarations entry that is present but
        // None is not replaced by the default, and iterating it raises.
        nb::object decls = g.ast().attr("get")("declarations", new_list());
        for (nb::handle d : decls) {
            nb::object t = d.attr("get")("type");  // a declaration that is no mapping fails here
            // The map holds the declaration objects themselves, not copies. When a name is
            // declared twice, the later declaration replaces the earlier one.
            if (ast::is_parameter_declaration(ast::kind(d))) out[d["name"]] = d;
        }
        return out;
    });
    def_lowering_method(
        cls, "_convert_flat_kv_to_dict",
        +[](nb::handle, nb::handle given) -> nb::object {
            // None is the answer for input that is not a flat key/value list, so a caller can try
            // another reading of the data without catching an error.
            if (!PyList_Check(given.ptr())) return nb::none();
            // A copy, held: a key's hash may run code that changes the caller's list.
            nb::object data = owned(PyList_GetSlice(given.ptr(), 0, PyList_GET_SIZE(given.ptr())));
            Py_ssize_t n = PyList_GET_SIZE(data.ptr());
            // An empty list also gives None, not an empty dict, and an odd length means a key
            // without its value.
            if (n == 0 || n % 2) return nb::none();
            // The pairs are checked before the dict is started, so a bad pair near the end never
            // leaves a half-built result.
            for (Py_ssize_t i = 0; i < n; i += 2) {
                PyObject* v = PyList_GET_ITEM(data.ptr(), i + 1);
                // Keys must be text and values int or float; a bool passes too, being an int
                // subclass. ["a", 1, "b", 2.5] is accepted, while ["a", "b"] gives None.
                if (!PyUnicode_Check(PyList_GET_ITEM(data.ptr(), i)) || !(PyLong_Check(v) || PyFloat_Check(v)))
                    return nb::none();
            }
            nb::dict out = new_dict();
            // A repeated key keeps its last value: ["a", 1, "a", 2] becomes {"a": 2}.
            for (Py_ssize_t i = 0; i < n; i += 2)
                out[nb::handle(PyList_GET_ITEM(data.ptr(), i))] = nb::handle(PyList_GET_ITEM(data.ptr(), i + 1));
            return out;
        },
        "param_data"_a.none());
    cls.def("_make_constraint_row",
             [](Generator& g, nb::handle coef) {
                 nb::object names = g.attr("var_names");
                 // The width is read once, so the row has one cell for each name present at this
                 // point, and cells without a term stay 0.0.
                 const auto n = static_cast<int64_t>(nb::len(names));
                 std::vector<double> row(static_cast<size_t>(n), 0.0);
                 nb::object vi = g.attr("var_indices");
                 for (nb::handle item : coef.attr("items")()) {
                     // A bool is an int to Python, so it is ruled out as a column index and looked
                     // up as a key instead.
                     nb::object k = item[nb::int_(0)];
                     // A column given by its index (the accumulations key some terms so).
                     nb::object idx = PyLong_Check(k.ptr()) && !PyBool_Check(k.ptr()) ? k : dict_get(vi, k);
                     // A name with no column is passed over without an error, and its coefficient
                     // is dropped.
                     if (idx.is_none()) continue;
                     // An index given directly is skipped when it lies outside 0 to n-1. An index
                     // that came from var_indices by name is not filtered here; if it is out of
                     // range, row.at below throws.
                     if (PyLong_Check(k.ptr()) && (column_int(idx) < 0 || column_int(idx) >= n)) continue;
                     // Terms add up because a name and an index may mean the same column: with x
                     // at column 0, {"x": 2, 0: 3} gives 5.0 there.
                     row.at(static_cast<size_t>(column_int(idx))) += as_double(item[nb::int_(1)]);
                 }
                 nb::list out = new_list();
                 for (double d : row) out.append(nb::float_(d));
                 return out;
             },
             "coef_dict"_a.none())
        .def("_update_vector_from_coef_dict",
             [](Generator& g, nb::handle coef, nb::handle vector, nb::handle op) {
                 vantel::check_dict(coef, "coef_dict");
                 vantel::check_list(vector, "vector");
                 vantel::check_str(op, "op", true);
                 nb::object vi = g.attr("var_indices");
                 // None matches neither sign below, so leaving op out means overwriting the cell.
                 std::string o = op.is_none() ? "" : std::string(str_view(op));
                 // A snapshot of the items: an operand's own methods may change the dict.
                 nb::object items = owned(PyDict_Items(coef.ptr()));
                 for (nb::handle kv : items) {
                     nb::handle k = PyTuple_GET_ITEM(kv.ptr(), 0), v = PyTuple_GET_ITEM(kv.ptr(), 1);
                     nb::object idx = dict_get(vi, k);
                     // Unknown names are skipped, as in _make_constraint_row.
                     if (idx.is_none()) continue;
                     nb::object cur = nb::borrow(vector)[idx];
                     // With x at index 1, vector [1, 2] and {"x": 5}, "+" gives [1, 7], "-" gives
                     // [1, -3] and any other op gives [1, 5]. The last arm takes a reference of
                     // its own because the steal below consumes one, as it does for the new
                     // objects from the other two arms.
                     PyObject* res = o == "+" ? PyNumber_Add(cur.ptr(), v.ptr())
                                   : o == "-" ? PyNumber_Subtract(cur.ptr(), v.ptr())
                                              : (Py_INCREF(v.ptr()), v.ptr());
                     if (!res) throw nb::python_error();
                     nb::borrow(vector)[idx] = nb::steal(res);
                 }
             },
             "coef_dict"_a.none(), "vector"_a.none(), "op"_a.none() = nb::none())
        .def_static("_strict_adjusted_rhs",
                    [](nb::handle op, nb::handle rhs) {
                        // PyNumber_Float would parse a numeric string such as "3", so text has to
                        // be refused before it.
                        if (PyUnicode_Check(rhs.ptr())) throw nb::type_error("must be real number, not str");
                        PyObject* f = PyNumber_Float(rhs.ptr());
                        if (!f) throw nb::python_error();
                        double r = PyFloat_AS_DOUBLE(f);
                        Py_DECREF(f);
                        vantel::check_str(op, "op");
                        std::string o(str_view(op));
                        // A strict operator comes back in its non-strict form, with the right-hand
                        // side passed through strict_adjusted. Other operators are returned
                        // unchanged, so ("==", 3) gives ("==", 3.0).
                        if (o == ">") return nb::make_tuple(new_str(">="), nb::float_(strict_adjusted(r, true)));
                        if (o == "<") return nb::make_tuple(new_str("<="), nb::float_(strict_adjusted(r, false)));
                        return nb::make_tuple(op, nb::float_(r));
                    },
                    "op"_a.none(), "rhs_value"_a.none());
}

// A declaration handler over the caller's column lists.
auto declare(void (*handler)(Generator&, nb::handle, const ColumnLists&)) {
    // The handler pointer is captured by value, since the lambda outlives this call. The arguments
    // are checked first, so a wrong type is reported before the handler has run at all.
    return [handler](Generator& g, nb::handle decl, nb::handle names, nb::handle bounds, nb::handle integ) {
        vantel::check_dict(decl, "decl");
        vantel::check_list(names, "var_names");
        vantel::check_list(bounds, "bounds");
        vantel::check_list(integ, "integrality");
        handler(g, decl, ColumnLists{names, bounds, integ, {}, false});
    };
}

void bind_variables(GeneratorClass& cls) {
    cls
        // ---- variables
        .def("_handle_scalar_variable_declaration", declare(handle_scalar_dvar), "decl"_a.none(), "var_names"_a.none(),
             "bounds"_a.none(), "integrality"_a.none())
        .def("_handle_indexed_variable_declaration", declare(handle_indexed_dvar), "decl"_a.none(),
             "var_names"_a.none(), "bounds"_a.none(), "integrality"_a.none())
        .def("_handle_tuple_type_declaration",
             [](Generator& g, nb::dict decl) {
                 // The fields are read before the store, so a declaration without them raises and
                 // leaves tuple_types as it was. Their order matters:
                 // _resolve_tuple_field_access_by_index takes a field's position in this list as
                 // its position in the tuple value.
                 nb::object fields = decl["fields"];
                 g.attr("tuple_types")[decl["name"]] = fields;
             },
             "decl"_a)
        .def("_handle_set_of_tuples_declaration", [](nb::handle, nb::handle, nb::handle) {}, "decl"_a.none(),
             "data_dict"_a.none());
    def_lowering_method(cls, "_build_variables", +[](Generator& g) { build_variables(g); });
    cls.def("_tighten_bounds_from_constraints",
             [](Generator& g, nb::handle bounds, nb::handle names, nb::handle vi, nb::handle cons) {
                 // The arguments are checked before tighten_bounds starts, so a wrong container
                 // type cannot stop it halfway through the bounds.
                 vantel::check_list(bounds, "bounds");
                 vantel::check_list(names, "var_names");
                 vantel::check_dict(vi, "var_indices");
                 vantel::check_list(cons, "constraints");
                 tighten_bounds(g, bounds, vi, cons);
             },
             "bounds"_a.none(), "var_names"_a.none(), "var_indices"_a.none(), "constraints"_a.none());
}

}  // namespace

void bind_columns(GeneratorClass& cls) {
    bind_column_lists(cls);
    bind_variables(cls);
}

}  // namespace vantel::tarnwick
