#include "support/tuples.hpp"

#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/stack.hpp"

namespace vantel {

namespace {
struct RecursionGuard : StackGuard {
    explicit RecursionGuard(const char* where)
        : StackGuard([where] {
              PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
              throw nb::python_error();
          }) {
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

bool holds_key(nb::handle d, const char* key) {
    int r = PySequence_Contains(d.ptr(), interned(key).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
// No item of the tuple is converted: none is a list, a tuple or a dict.
bool plain_items(PyObject* t) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(t); i < n; ++i) {
        PyObject* x = PyTuple_GET_ITEM(t, i);
        if (PyDict_Check(x) || PyList_Check(x) || PyTuple_Check(x)) return false;
    }
    return true;
}
}  // namespace

nb::object to_tuple_recursive(nb::handle value) {
    PyObject* v = value.ptr();
    nb::handle items;
    nb::object holder;
    if (PyDict_Check(v) && holds_key(value, "elements")) {
        holder = value["elements"];
        items = holder;
    } else if (PyList_Check(v) || PyTuple_Check(v)) {
        items = value;
    } else {
        return nb::borrow(value);
    }
    // A tuple whose items convert to themselves is its own conversion: kept
    // as it stands, no copy made (a set of 10^5 routes is read many times).
    if (PyTuple_CheckExact(v) && plain_items(v)) return nb::borrow(value);
    RecursionGuard guard(" while converting a tuple element");
    nb::list out = new_list();
    for (nb::handle item : items) out.append(to_tuple_recursive(item));
    return owned(PyList_AsTuple(out.ptr()));
}

nb::list converted_items(nb::handle iterable) {
    nb::list out = new_list();
    for (nb::handle item : iterable) out.append(to_tuple_recursive(item));
    return out;
}

namespace {
// The elements of the tuple set `set_name` converted; elements nested past what
// the conversion can walk (a list that holds itself) are the user's data at fault.
nb::list set_elements(nb::handle set_name, nb::handle items) {
    try {
        return converted_items(items);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RecursionError)) throw;
    }
    nb::object shown = owned(PyObject_Str(set_name.ptr()));
    raise_semantic("The elements of the set '" + std::string(str_view(shown)) +
                   "' are nested too deeply to be processed (does a value contain itself?)");
}
}  // namespace

nb::object get_tuple_set(nb::handle set_name, nb::handle ast, nb::handle data_dict) {
    int present = PySequence_Contains(data_dict.ptr(), set_name.ptr());
    if (present < 0) throw nb::python_error();
    if (present) {
        nb::object value = data_dict[set_name];
        PyObject* v = value.ptr();
        if (PyDict_Check(v)) {
            if (holds_key(value, "elements")) return set_elements(set_name, value["elements"]);
            if (holds_key(value, "value")) return set_elements(set_name, value["value"]);
        } else if (PyList_Check(v) || PyTuple_Check(v)) {
            return set_elements(set_name, value);
        } else {
            return value;
        }
    }
    nb::object decls = ast.attr("get")("declarations", new_list());
    for (nb::handle decl : decls) {
        nb::object name = decl.attr("get")("name");
        if (!name.equal(set_name)) continue;
        nb::object kind = decl.attr("get")("type");
        if (!(kind.equal(interned("set")) || kind.equal(interned("set_of_tuples")) ||
              kind.equal(interned("set_of_tuples_external"))))
            continue;
        if (holds_key(decl, "elements")) return set_elements(set_name, decl["elements"]);
        if (holds_key(decl, "value")) return set_elements(set_name, decl["value"]);
    }
    return new_list();
}

}  // namespace vantel
