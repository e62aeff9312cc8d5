// vantel._frontend: OPL model text to syntax tree, data text to data dict.
#include <nanobind/nanobind.h>

#include <cstdio>
#include <utility>

#include "frontend/frontend.hpp"
#include "frontend/lexer.hpp"
#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/module_guard.hpp"
#include "support/pytext.hpp"
#include "support/jsoncost.hpp"
#include "support/redact.hpp"
#include "support/setelems.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace fe = vantel::frontend;

namespace {

// The parsers build many containers and no cycles: collecting while they
// run only costs time.
struct GcPause {
    int was_enabled = PyGC_Disable();
    ~GcPause() {
        if (was_enabled) PyGC_Enable();
    }
};

// `in_data`: the text is a .dat file, so its line numbers are the data
// file's; say so where the message does not. The error's `in_data`
// attribute tells a caller which file the line is in.
template <class F>
nb::dict guarded(F&& run, bool in_data = false) {
    GcPause pause;
    try {
        return run();
    } catch (const fe::TextError& e) {
        const bool data_line = in_data || e.in_data;
        std::string message = e.message;
        if (data_line && message.find(".dat file") == std::string::npos) message += " (in the .dat file)";
        nb::object constraint = e.constraint.empty() ? nb::none() : nb::object(vantel::new_str(e.constraint));
        nb::object err = vantel::semantic_error_type()(vantel::new_str(message), nb::int_(e.line), constraint);
        nb::setattr(err, "in_data", nb::bool_(data_line));
        // Where in its line the error is, when the lexer knows (syntax errors).
        if (e.column > 0) nb::setattr(err, "column", nb::int_(e.column));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
        throw nb::python_error();
    }
}

// The UTF-8 text of a model or data text. A lone surrogate has none: it is
// a TextError at its line and column (of the text it is in, which guarded
// names: a data text's error is the data file's).
std::string_view source_text(nb::handle text, const char* what) {
    auto [at, c] = vantel::first_surrogate(text);
    if (at < 0) return vantel::str_view(text);
    long line = 1, column = 1;
    for (Py_ssize_t i = 0; i < at; ++i) {
        ++column;
        if (PyUnicode_READ_CHAR(text.ptr(), i) == '\n') ++line, column = 1;
    }
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    throw fe::TextError{std::string("The ") + what + " holds a lone surrogate (" + code +
                            "), which is no character: write the character itself",
                        line, false, column};
}

}  // namespace

VANTEL_MODULE(_frontend, m) {
    // The node kinds and the keys of the tree are interned while the module
    // loads: interning grows CPython's table of interned strings, and a growth
    // that fails for want of memory in the middle of a parse has been seen to
    // leave that table broken (a crash at the next growth) on 3.13.
    vantel::ast::prepare();
    for (const char* key : {"args", "base", "condition", "constraint", "constraints", "declarations", "dimensions",
                            "element_type", "elements", "else", "end", "expression", "field", "fields",
                            "index_constraint", "index_set", "iterator", "iterators", "label", "label_template",
                            "left", "lineno", "lower_bound", "name", "objective", "op", "param_type", "range",
                            "right", "sem_type", "start", "then", "tuple_type", "type", "upper_bound", "value",
                            "var_type"})
        vantel::interned(key);
    m.def(
        "parse_model",
        [](nb::handle text, nb::handle data, nb::handle data_lines) {
            vantel::check_str(text, "text");
            for (auto [arg, what] : {std::pair{data, "data"}, std::pair{data_lines, "data_lines"}}) {
                if (arg.is_none() || PyDict_Check(arg.ptr())) continue;
                // Any dict (subclasses too): the parser only reads it.
                PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected dict, got %.200s)", what,
                             Py_TYPE(arg.ptr())->tp_name);
                throw nb::python_error();
            }
            return guarded([&] { return fe::parse_model(source_text(text, "model text"), data, data_lines); });
        },
        "text"_a.none(), "data"_a.none() = nb::none(), "data_lines"_a.none() = nb::none(),
        nb::sig("def parse_model(text: str, data: dict | None = None, data_lines: dict | None = None) -> dict"),
        "Parse OPL model text into the syntax tree (declarations, objective, constraints).\n\n"
        "With `data` (a data dictionary, possibly empty) every declaration that takes its value "
        "from the data must find it there and each value is checked against its declaration; an "
        "entry that the model stores in another form (3.0 declared int) is replaced by that form, "
        "and an entry whose name the model does not declare is refused. `data_lines` (as filled by "
        "parse_data) gives the .dat line of each entry for the messages. "
        "Errors in the text or the data raise SemanticError with the line number.");
    m.def(
        "parse_data",
        [](nb::handle text, nb::handle lines) {
            vantel::check_str(text, "text");
            vantel::check_dict(lines, "lines", true);
            return guarded([&] { return fe::read_data(source_text(text, "data text"), lines); }, true);
        },
        "text"_a.none(), "lines"_a.none() = nb::none(),
        nb::sig("def parse_data(text: str, lines: dict | None = None) -> dict"),
        "Parse OPL data (.dat) text into the data dictionary.\n\n"
        "Given a dict as `lines`, each entry's name is mapped there to its line in the text.");
    m.def("redact_texts", &vantel::redact::redact_texts, "texts"_a, "forms"_a, "also"_a.none() = nb::none(),
          nb::sig("def redact_texts(texts: list[str], forms: tuple[tuple[str, int, bool], ...], "
                  "also: list[list[tuple[int, int]]] | None = None) -> list[str]"),
          "Each of `texts` with every run that holds a piece of one of `forms` replaced by \"***\".\n\n"
          "A form is (text, window, whole): it is found by any `window` of its letters and digits, in "
          "order or reversed, in any letter case and split by any other characters; a piece of digits "
          "alone or letters alone counts where it overlaps one that mixes them, or from 16 digits or 24 "
          "letters; a form shorter than its window is found whole when `whole` is true, else not at all. "
          "`also` gives, for each text, (start, end) runs found otherwise, replaced as well. A text in "
          "which nothing is found comes back as the very object given. One pass over each text.");
    m.def("redaction_fold", &vantel::redact::folded_text, "text"_a, nb::sig("def redaction_fold(text: str) -> str"),
          "The letters and digits of `text` as `redact_texts` compares them: lower case, compatibility "
          "forms and look-alikes as plain letters, escapes decoded.");
    m.def("sorted_texts", &vantel::sorted_distinct_texts, "texts"_a,
          nb::sig("def sorted_texts(texts: list[str]) -> list[str]"),
          "The distinct texts of `texts`, sorted: sorted(set(texts)), compared without holding the GIL "
          "(a long list sorted in a worker thread leaves an event loop running).");
    m.def("json_cost", &vantel::jsoncost::json_cost, "body"_a,
          nb::sig("def json_cost(body: bytes | bytearray) -> tuple[int, int]"),
          "(bytes, depth) of the JSON text `body` before it is decoded: an upper estimate of the memory "
          "json.loads would take for it, and its deepest nesting. One pass, nothing built; a text that "
          "is not JSON gets figures too.");
}
