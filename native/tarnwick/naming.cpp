// Column names of indexed references and tuple fields.
#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick {

// Turns an indexed reference into the column name or data key it stands for, and reads tuple
// fields by position or by key. Index values are worked out first; a declared block then answers
// by position, and only after that are textual spellings tried against the known columns and data.
// Expressions go through one evaluator, kept on the Python object and made on first use, so
// evaluation needs a live self.
std::string Generator::multi_indexed_var_name(nb::handle expr, nb::handle env, nb::handle eval_index_expr,
                                              nb::handle columns) {
    nb::object type = expr["type"];
    if (ast::kind(expr) != ast::Kind::IndexedName) return py_str(expr["name"]);
    nb::object name = expr["name"];
    std::string n = py_str(name);
    nb::list values = new_list();
    nb::object dims = dict_get(expr, "dimensions");
    if (dims.is_none()) dims = new_list();
    for (nb::handle dim : dims) {
        nb::object v;
        if (ast::kind(dim) == ast::Kind::NumberLiteralIndex) {
            v = dim["value"];
        } else if (!eval_index_expr.is_valid()) {
            // An omitted evaluator means the generator's own; an explicit None, handled last,
            // means a plain lookup of the index's name in env.
            v = evaluator().index_expr(dim, env, false).val.to_python();
        } else if (!eval_index_expr.is_none()) {
            nb::object r = eval_index_expr(dim, env);
            if (PySequence_Size(r.ptr()) != 2) {
                // PySequence_Size leaves its own error set when r has no length; it is cleared so
                // that only the ValueError reaches Python.
                PyErr_Clear();
                throw nb::value_error("expected an evaluation pair");
            }
            v = owned(PySequence_GetItem(r.ptr(), 1));
        } else {
            v = dict_get(env, dict_get(dim, "name"));
        }
        // An environment may hold a whole evaluation pair: ({}, 3) counts as the index 3.
        if (PyTuple_Check(v.ptr()) && PyTuple_GET_SIZE(v.ptr()) == 2 && PyDict_Check(PyTuple_GET_ITEM(v.ptr(), 0)))
            v = nb::borrow(PyTuple_GET_ITEM(v.ptr(), 1));
        values.append(v);
    }
    // A declared variable's element is named by its identity, whatever its spelling.
    int b = columns.is_valid() ? -1 : find_block(name);
    // Columns given by the caller switch this lookup off, and a position not found in the block
    // falls through to the spellings below.
    if (b >= 0) {
        ColumnHit hit = column_at(b, values);
        if (hit.status == ColumnHit::Found) return std::string(str_view(column_name(hit.col)));
    }
    nb::object d = data();
    auto accept = [&](const std::string& cand) {
        nb::str c = new_str(cand);
        return (columns.is_valid() ? dict_has(columns, c) : is_column(c)) || dict_has(d, c);
    };
    Py_ssize_t k = PyList_GET_SIZE(values.ptr());
    std::string joined;
    for (Py_ssize_t i = 0; i < k; ++i) joined += (i ? "_" : "") + py_str(PyList_GET_ITEM(values.ptr(), i));
    // One tuple index (1, 2) on x gives x[(1, 2)], the same text as two separate indices; the
    // general form below would give x[((1, 2),)].
    if (k == 1 && PyTuple_Check(PyList_GET_ITEM(values.ptr(), 0))) {
        std::string c = n + "[" + py_repr(PyList_GET_ITEM(values.ptr(), 0)) + "]";
        if (accept(c)) return c;
    }
    {
        std::string c = n + "[" + py_repr(nb::tuple(values)) + "]";
        if (accept(c)) return c;
    }
    if (k >= 1) {
        std::string c = n + "_" + joined;
        if (accept(c)) return c;
    }
    // A name that already carries indices is flattened first: x[1, 2] with a further index 3
    // becomes x_1_2_3.
    if (n.find('[') != std::string::npos && n.find(']') != std::string::npos) {
        std::string clean;
        for (char ch : n) {
            if (ch == '[' || ch == ',') clean.push_back('_');
            else if (ch == ']' || ch == '(' || ch == ')' || ch == ' ') continue;
            else clean.push_back(ch);
        }
        std::string c = clean + "_" + joined;
        if (accept(c)) return c;
    }
    // No spelling matched: the bare name comes back instead of an error.
    return n;
}

// The field's place in the declared type picks the item of a tuple value, while a dict value is
// read by the field itself. An unknown type, an unknown field or any other kind of value gives
// None.
nb::object Generator::resolve_tuple_field(nb::handle tuple_type, nb::handle field, nb::handle value) {
    nb::object types = attr("tuple_types");
    if (!dict_has(types, tuple_type)) return nb::none();
    Py_ssize_t pos = 0;
    for (nb::handle f : dict_get(types, tuple_type)) {
        nb::object fname = f["name"];
        int eq = PyObject_RichCompareBool(fname.ptr(), field.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) {
            if (PyTuple_Check(value.ptr())) return nb::borrow(value)[nb::int_(pos)];
            if (PyDict_Check(value.ptr()) && dict_has(value, field)) return dict_get(value, field);
            return nb::none();
        }
        ++pos;
    }
    return nb::none();
}

Evaluator& Generator::evaluator() {
    nb::object ev = attr_or_none("_expr_evaluator");
    if (!ev.is_valid()) {
        nb::object cls = nb::module_::import_("vantel.tarnwick").attr("ExpressionEvaluator");
        ev = cls(nb::handle(self));
        nb::setattr(self, "_expr_evaluator", ev);
    }
    // The attribute can be set from Python, so it is checked on every call; an instance whose
    // constructor never ran has no usable C++ object behind it.
    if (!nb::isinstance<Evaluator>(ev) || !nb::inst_ready(ev)) throw nb::type_error("_expr_evaluator must be an ExpressionEvaluator");
    Evaluator& e = *nb::inst_ptr<Evaluator>(ev);
    // Another generator's evaluator would read that generator's columns.
    if (e.gen() != this) throw nb::type_error("_expr_evaluator must be this generator's own ExpressionEvaluator");
    // The reference does not own the evaluator: it stays valid only while something, normally the
    // attribute, holds the Python object.
    return e;
}

Pair Generator::eval(nb::handle expr, nb::handle env) {
    if (!env.is_valid() || env.is_none()) {
        nb::dict e = new_dict();
        return evaluator().eval(expr, e);
    }
    return evaluator().eval(expr, env);
}

}  // namespace vantel::tarnwick
