// SemanticError: the exception for mistakes in a user's model or data,
// enriched with a repair hint picked from an ordered table of patterns.
#include <nanobind/nanobind.h>

#include <array>
#include <string_view>

#include "support/errors.hpp"
#include "support/setelems.hpp"
#include "support/module_guard.hpp"
#include "support/pytext.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Builds the SemanticError class and the hints added to its messages. At module load the table's
// patterns are compiled into g_patterns, index for index, which must happen before a message is
// looked up. Constructing an error runs the message through with_repair_hint, stores the result
// with the line and constraint as attributes, and passes a prefixed text to Exception. The same
// lookup is exported to Python as _with_repair_hint.
struct HintRow {
    // A Python `re` pattern, applied with search: it can match anywhere in the message unless it
    // starts with `^`.
    const char* pattern;
    // Appended after one space. It has to contain `Hint:`, the mark by which with_repair_hint
    // knows a message that already carries one.
    const char* hint;
};

// Order matters: the first matching row wins, specific rows before the
// general "Unsupported " row.
constexpr std::array<HintRow, 16> kHintRows{{
    {R"(^Syntax error in \.dat file at end of file)",
     "Hint: the .dat file is likely missing a closing delimiter such as ';', '}', ']', or ')'. "
     "Check the most recent assignment."},
    {R"(^Syntax error in \.dat file at or near token)",
     "Hint: .dat files must contain plain data assignments such as 'x = 3;', 'S = { ... };', or "
     "'A = [ ... ];' (no 'dvar', 'param', 'minimize', or 'subject to')."},
    // The front end's model syntax errors say what was expected: they get a
    // syntax hint, not the one about unsupported shorthand below.
    {R"(^Syntax error at or near token .*: (expected |not expected here|illegal character))",
     "Hint: check the text just before this token: a ';' missing at the end of the previous declaration "
     "or statement, an unbalanced bracket or parenthesis, or a misspelt keyword are the usual causes."},
    {R"(^Syntax error at or near token)",
     "Hint: rewrite the construct using simpler supported Vantel syntax. In particular, avoid "
     "filtered declarations, advanced inline indexing, and OPL-only shorthand that is not part of "
     "this implementation."},
    {R"(^Syntax error at end of file)",
     "Hint: the model or data is likely missing a closing delimiter such as ';', '}', ']', or ')'. "
     "Check the most recent declaration or constraint block."},
    {R"(^Illegal character in \.dat file)",
     "Hint: use plain Vantel .dat syntax, not escaped JSON text or unsupported OPL-specific "
     "formatting."},
    {R"(^Unsupported index expression type)",
     "Hint: precompute the needed lookup table in the model/data and index it directly with "
     "iterator variables instead of indexing one indexed expression with another."},
    {R"((Undeclared symbol|Unknown name|Unknown symbol|not found in environment|Parameter '.*' not found|AST parameter '.*' with indices .* not found))",
     "Hint: declare the symbol explicitly in the model or provide matching data with the expected "
     "name and index structure."},
    {R"((Range bounds must be integer-valued|Index range bounds must be integer-valued|Range bound must be integer-valued))",
     "Hint: use integer-valued literals, parameters, or expressions for all range bounds."},
    {R"((Range bounds must be non-negative literals|Negative literal indices are not allowed))",
     "Hint: rewrite the index or range using non-negative bounds supported by this compiler."},
    {R"((Type mismatch in arithmetic|Type mismatch in comparison))",
     "Hint: make both sides type-compatible before combining them. Do not mix strings, booleans, "
     "and numeric expressions in the same arithmetic or comparison context."},
    {R"(^Unsupported function)",
     "Hint: use only the functions supported by this implementation, or precompute the value in "
     "data or an auxiliary parameter."},
    {R"((Non-ground boolean|Condition does not evaluate to boolean))",
     "Hint: boolean comparisons cannot be used as arithmetic values. Rewrite them as explicit "
     "constraints or binary-variable linkages."},
    {R"(Division by zero)",
     "Hint: guard the denominator or rewrite the expression so the divisor is guaranteed nonzero "
     "at compile time."},
    {R"((^Expression type '(min|max)_agg' is not supported|Non-ground argument in (minl|maxl)\(\)|minl/maxl over decision variables))",
     "Hint: min and max over decision variables are not linear. Write an auxiliary variable bounded by each "
     "term instead: for a minimum kept from below (min(i in I) x[i] >= b, or maximized), dvar float m; "
     "forall(i in I) m <= x[i]; and use m; for a maximum kept from above (max(i in I) x[i] <= b, or minimized), "
     "forall(i in I) m >= x[i]; for min(x, y) and max(x, y), one such row per argument. Where the exact "
     "minimum or maximum is needed, add a binary per term that picks the one m equals."},
    {R"(^Unsupported )",
     "Hint: rewrite this construct using the supported Vantel subset implemented by this "
     "compiler."},
}};

// Compiled patterns, in table order; built once at module load and kept
// for the life of the process.
std::array<PyObject*, kHintRows.size()> g_patterns{};

// Returns the message with the first matching row's hint, or the same object when no row matches.
// `Unsupported function f` takes the row for functions, since that row stands before the general
// `^Unsupported ` one.
nb::str with_repair_hint(nb::handle message) {
    std::string_view text = vantel::str_view(message);
    // Makes the call repeatable: an enriched message that is wrapped in another error comes back
    // unchanged rather than gaining a second hint.
    if (text.find("Hint:") != std::string_view::npos) return nb::borrow<nb::str>(message);
    for (size_t i = 0; i < kHintRows.size(); ++i) {
        // The patterns are compiled without flags, so `^` holds only at the very start of the
        // message, not after a line break inside it.
        nb::object match = nb::borrow(g_patterns[i]).attr("search")(message);
        if (!match.is_none()) {
            std::string out(text);
            out += ' ';
            out += kHintRows[i].hint;
            return vantel::new_str(out);
        }
    }
    return nb::borrow<nb::str>(message);
}

void semantic_error_init(nb::handle self, nb::handle message, nb::handle lineno, nb::handle constraint) {
    // A message that is not exactly a str, such as another exception, is converted with Python's
    // str() first, because the hint lookup reads it as text.
    nb::object text = PyUnicode_CheckExact(message.ptr()) ? nb::borrow(message) : nb::str(message);
    nb::str enriched = with_repair_hint(text);
    // Holds the message with its hint but without the `Semantic Error` prefix, which goes only
    // into the exception's own text.
    nb::setattr(self, "message", enriched);
    nb::setattr(self, "lineno", lineno);
    // The constraint the error arose in, by its label (ct[2] for an instance).
    nb::setattr(self, "constraint", constraint);
    // Tested for truth, so None and 0 both leave the line out of the text, while the attribute
    // keeps what was passed. A truth test that itself raises returns -1 with the Python error set,
    // which is passed on.
    int has_line = PyObject_IsTrue(lineno.ptr());
    if (has_line < 0) throw nb::python_error();
    std::string at;
    if (has_line) at = "Line " + vantel::py_str(lineno);
    // Compared with None, not tested for truth: an empty label would still be printed, as `''`.
    if (!constraint.is_none()) {
        if (!at.empty()) at += ", ";
        at += "constraint " + vantel::py_repr(constraint);
    }
    std::string full = at.empty() ? "Semantic Error: " : "Semantic Error (" + at + "): ";
    full += vantel::str_view(enriched);
    // Replaces the args that Exception's `__new__` took from the raw constructor arguments, so
    // str() of the error gives this one text instead of a tuple of message, line and constraint.
    nb::handle(PyExc_Exception).attr("__init__")(self, vantel::new_str(full));
}

}  // namespace

VANTEL_MODULE(wrenfold, m) {
    nb::object re = nb::module_::import_("re");
    // Each reference is released into the array and never dropped, which keeps the raw pointers
    // valid for later lookups. A pattern that `re` rejects raises here and makes the import fail.
    for (size_t i = 0; i < kHintRows.size(); ++i)
        g_patterns[i] = re.attr("compile")(kHintRows[i].pattern).release().ptr();

    PyObject* cls = PyErr_NewExceptionWithDoc("vantel.wrenfold.SemanticError",
                                              "Custom exception for semantic errors.",
                                              PyExc_Exception, nullptr);
    // Null means that Python has already set an error; python_error picks it up.
    if (!cls) throw nb::python_error();
    // The call returned a new reference, so it is stolen, not borrowed; borrowing would leak one
    // count.
    nb::object error_type = nb::steal(cls);
    // The class comes from the C API and not from a nanobind class binding, so its `__init__` is
    // made as a free-standing method and set as an attribute. Python subclasses inherit it.
    // `.none()` lets callers pass None explicitly.
    nb::object init = nb::cpp_function(
        &semantic_error_init, nb::scope(error_type), nb::name("__init__"), nb::is_method(),
        "message"_a.none(), "lineno"_a.none() = nb::none(), "constraint"_a.none() = nb::none(),
        nb::sig("def __init__(self, message, lineno=None, constraint=None) -> None"));
    nb::setattr(error_type, "__init__", init);
    m.attr("SemanticError") = error_type;
    // SemanticError subclasses that are also ValueError, KeyError, ... (made
    // on first use by the generators, kept here with the class they extend).
    m.attr("_semantic_as") = vantel::new_dict();

    m.def(
        "_with_repair_hint",
        [](nb::handle message) {
            // Unlike the constructor, this entry does not convert its argument: a str is required
            // before the lookup takes a view of its characters.
            vantel::check_str(message, "message");
            return with_repair_hint(message);
        },
        "message"_a.none(), nb::sig("def _with_repair_hint(message: str) -> str"),
        "Append the repair hint of the first matching pattern to an error message.");
}
