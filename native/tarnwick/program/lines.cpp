// The program lines of the SciPy generator. Small lines are kept as they are
// written; the large ones (column names and their alias comments, bounds,
// integrality marks, costs, triplets, right-hand sides) as a recipe over the
// built problem, rendered only when the text is read: scipy_code_lines as a
// list the first time Python reads it, or the whole program at once for
// generate_code. The rendered text is the text the lines would have held.
#include <functional>

#include "support/errors.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/work.hpp"
#include "tarnwick/program/build.hpp"

namespace vantel::tarnwick {

namespace {

using Item = Generator::LineItem;

// Indexed by the same k as meta_item_, so the order of these names must follow the META
// enumeration. lines_get uses them as the keys of _metadata_line_index.
const char* const kMetaKeyName[META_COUNT] = {"var_names", "bounds", "integrality", "c"};

// The indent comes from the Python object's _indent(), and is copied out because ind is released
// on return.
std::string indent_text(Generator& g) {
    nb::object ind = nb::handle(g.self).attr("_indent")();
    vantel::check_str(ind, "_indent()");
    return std::string(str_view(ind));
}

void alias_lines(Generator& g, const Item& it, const std::function<void(std::string&&)>& emit) {
    std::string indent(str_view(it.text));
    // A negative count means every column, counted when the item is rendered rather than when it
    // was added.
    int64_t n = it.count < 0 ? g.ncols() : it.count;
    std::shared_ptr<const Naming> nm = g.naming();
    for (int64_t i = 0; i < n; ++i) {
        vantel::work::tick();
        // Names come from the native naming only while F_NAMES holds and i is within its count;
        // other columns go through column_name.
        std::string s = g.native(F_NAMES) && i < nm->count ? nm->name_text(i) : py_str(g.column_name(i));
        std::string line;
        // A column for which alias_line returns false adds no line, so one ALIASES item may give
        // anything from zero to n lines.
        if (alias_line(s, line)) emit(indent + line);
    }
}

void render(Generator& g, const Item& it, const std::function<void(std::string&&)>& emit) {
    if (it.kind == Item::TEXT) {
        emit(std::string(str_view(it.text)));
        return;
    }
    if (it.kind == Item::ALIASES) {
        alias_lines(g, it, emit);
        return;
    }
    // For the kinds below, the item's text is the start of the line and the literal is appended to
    // it, giving exactly one emitted line.
    std::string out(str_view(it.text));
    switch (it.kind) {
        case Item::NAMES: append_names_literal(g, out, it.count); break;
        case Item::BOUNDS_SIDE: append_bounds_literal(g, out, true); break;
        case Item::BOUNDS_META: append_bounds_literal(g, out, false); break;
        case Item::INTEG: append_integrality_literal(g, out); break;
        case Item::COST: append_cost_literal(g, out); break;
        case Item::ROWS: append_row_index_list(out, *it.store, it.count); break;
        case Item::COLS: append_int_list(out, it.store->cols, static_cast<size_t>(it.nnz)); break;
        case Item::DATA: append_data_list(out, *it.store, static_cast<size_t>(it.nnz)); break;
        case Item::RHS: append_float_list(out, it.store->rhs, static_cast<size_t>(it.count)); break;
        case Item::LITERAL: append_py_literal(out, it.value); break;
        default: break;
    }
    emit(std::move(out));
}

nb::object instance_dict(Generator& g) { return owned(PyObject_GenericGetDict(g.self, nullptr)); }

}  // namespace

// While the lines are native the item is only queued, so whatever its recipe reads must still hold
// the intended values when it is rendered.
void add_deferred(Generator& g, Item item) {
    if (!g.writes_program) return;
    if (g.lines_native_) {
        // The indent is fixed now, since _indent() may answer differently by the time the item is
        // rendered.
        item.text = new_str((indent_text(g) + std::string(str_view(item.text))));
        g.lines_.push_back(std::move(item));
        return;
    }
    // The lines are Python's already: written now, each through _add_code_line.
    render(g, item, [&](std::string&& line) {
        // alias_lines puts the item's text before each alias; it is cut off again here, so
        // add_line receives the bare comment.
        if (item.kind == Item::ALIASES) line = line.substr(str_view(item.text).size());
        add_line(g, line);
    });
}

int64_t line_count(Generator& g) {
    if (g.lines_native_) return static_cast<int64_t>(g.lines_.size());
    Py_ssize_t n = PyObject_Length(g.attr("scipy_code_lines").ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// The first read switches the generator from native items to a Python list, for good as far as
// this code goes. Later reads return that same list object, so changes made to it in Python are
// kept.
nb::object lines_get(Generator& g) {
    nb::object dict = instance_dict(g);
    if (!g.lines_native_) {
        PyObject* v = vantel::dict_item(dict, "scipy_code_lines");
        if (!v) {
            PyErr_SetString(PyExc_AttributeError, "'SciPyCSCCodeGenerator' object has no attribute 'scipy_code_lines'");
            throw nb::python_error();
        }
        return nb::borrow(v);
    }
    nb::list out = new_list();
    // Item positions and list positions differ once an ALIASES item is rendered. With a text item,
    // an alias item giving three lines and then a bounds item, the bounds item is number 2 but its
    // line sits at 4.
    std::vector<Py_ssize_t> at(g.lines_.size());
    for (size_t i = 0; i < g.lines_.size(); ++i) {
        at[i] = static_cast<Py_ssize_t>(nb::len(out));
        render(g, g.lines_[i], [&](std::string&& line) { out.append(new_str(line)); });
    }
    // The tracked metadata lines by their position in the list from now on.
    nb::dict index = new_dict();
    // A negative meta_item_ means that no such line was recorded, and its key is left out of the
    // index.
    for (int k = 0; k < META_COUNT; ++k)
        if (g.meta_item_[k] >= 0) index[kMetaKeyName[k]] = nb::int_(at[static_cast<size_t>(g.meta_item_[k])]);
    if (PyDict_SetItemString(dict.ptr(), "scipy_code_lines", out.ptr()) < 0) throw nb::python_error();
    if (PyDict_SetItemString(dict.ptr(), "_metadata_line_index", index.ptr()) < 0) throw nb::python_error();
    // Switched only after rendering and both dictionary writes succeed; an exception before this
    // leaves the items in place for another read.
    g.lines_native_ = false;
    g.lines_.clear();
    return out;
}

void lines_set(Generator& g, nb::handle v) {
    // The rendered list is replaced at once, but this call also writes _metadata_line_index and
    // ends native mode, without which the new value would be ignored by later reads.
    if (g.lines_native_) lines_get(g);
    if (PyDict_SetItemString(instance_dict(g).ptr(), "scipy_code_lines", v.ptr()) < 0) throw nb::python_error();
}

void lines_append_text(Generator& g, nb::handle text) {
    if (!g.writes_program) return;
    if (g.lines_native_) {
        Item it;
        // Stored as given: unlike add_deferred, no indent is put before it.
        it.text = nb::borrow(text);
        g.lines_.push_back(std::move(it));
        return;
    }
    nb::object lines = g.attr("scipy_code_lines");
    vantel::check_list(lines, "scipy_code_lines");
    if (PyList_Append(lines.ptr(), text.ptr()) < 0) throw nb::python_error();
}

// Native items are rendered straight into one string and stay queued, so this does not switch the
// generator to a Python list.
nb::object lines_joined(Generator& g) {
    if (!g.lines_native_) return new_str("\n").attr("join")(g.attr("scipy_code_lines"));
    std::string out;
    bool first = true;
    for (const Item& it : g.lines_)
        render(g, it, [&](std::string&& line) {
            // The separator is decided per emitted line, not per item, so an alias item that gives
            // no lines leaves no blank line. Lines a and b give "a\nb", with no newline at the
            // end.
            if (!first) out += '\n';
            first = false;
            out += line;
        });
    return new_str(out);
}

}  // namespace vantel::tarnwick
