// Shared pieces of the two MCP server modules: the module namespace that
// their functions read at each call, the argument and result rules of their
// annotated functions, the solver-name rule, the imports, constants and
// methods table of their set-up, the binding of their Python functions and
// the registration of their tools from one table each, how a tool call runs
// (off the event loop, lists as one JSON text) and how files named by a
// client are read.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

namespace vantel::server {
namespace nb = nanobind;

// The module's namespace. Functions look names up here at every call, so
// replacing a module attribute replaces what they call.
class Namespace {
public:
    void bind(nb::module_ m);
    // The current value of a module attribute; NameError when it is missing.
    nb::object get(const char* name) const;
    nb::handle dict() const { return dict_; }

private:
    PyObject* dict_ = nullptr;  // borrowed: the module guard keeps the module alive
};

// Annotated parameters: `str` is exactly str, `Optional[str]` also None, and
// `int` an int or any other number converted as int() converts it.
void arg_str(nb::handle value, const char* name);
void arg_opt_str(nb::handle value, const char* name);
nb::object arg_int(nb::handle value, const char* name);
// Annotated results: exactly `type` or None, else TypeError "Expected T, got U".
nb::object result(nb::object value, PyTypeObject* type);
inline nb::object dict_result(nb::object value) { return result(std::move(value), &PyDict_Type); }
inline nb::object list_result(nb::object value) { return result(std::move(value), &PyList_Type); }
inline nb::object str_result(nb::object value) { return result(std::move(value), &PyUnicode_Type); }

bool truthy(nb::handle value);
bool text_equals(nb::handle value, const char* text);
// `value` is None or the empty text.
bool none_or_empty(nb::handle value);

// The compiler's solver name for a client's name (aliases, case, blanks).
nb::object normalize_solver(nb::handle solver);
// "gurobi" or "scipy" for the name that the module's _normalize_solver gives;
// a name that is neither is solved with SciPy and a warning says so.
nb::object solve_backend(const Namespace& ns, nb::handle solver);

// While any is alive, sys.stdout is sys.stderr: generated programs and
// solvers print progress, and a stdio server's standard output must carry
// only protocol. Tool calls overlap in worker threads, so the first to come
// swaps the streams and the last to leave puts them back.
class StdoutToStderr {
public:
    StdoutToStderr();
    ~StdoutToStderr();
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;
};

// Runs `body(entered)` inside the context manager `cm`. With
// `keep_original`, a failing __exit__ never replaces the body's exception.
template <class Body>
nb::object with_context(nb::handle cm, Body&& body, bool keep_original = false);

// `from <module> import names` relative to the package of `globals` (level
// 1) or absolute (level 0), as the interpreter does it; the values come back
// in the order of `names`.
std::vector<nb::object> import_names(nb::handle globals, const char* module, int level,
                                     std::initializer_list<const char*> names);
// The same, binding each name in the module.
void import_into(nb::module_ m, const char* module, int level, std::initializer_list<const char*> names);

// What one call of either server may build: columns and loop instances
// together (docs/servers.md). About a gigabyte at the peak of a solve of the
// largest, a quarter of that for its export.
constexpr long long kCallSize = 2'000'000;

// `body()` with the builds inside it bounded by kCallSize, the refusal
// naming `server` ("Vantel MCP").
nb::object bounded_call(const char* server, const std::function<nb::object()>& body);

// The constants both servers share, with the methods table.
void bind_constants(nb::module_ m);

// The native implementations that the module's Python functions call,
// collected by name in `natives`.
template <class F, class... Extra>
void add_native(nb::dict& natives, const char* name, F&& fn, const Extra&... extra) {
    natives[name] = nb::cpp_function(std::forward<F>(fn), nb::name(name), extra...);
}

// The natives of `_normalize_solver` and `_solve_backend`: the same rule in
// both servers (`ns` is the module's own and lives as long as the process).
void add_solver_names(nb::dict& natives, const Namespace& ns);

// --- the module's functions and its tools --------------------------------------

// A parameter of a tool and the description its input schema gives it.
struct Param {
    const char* name;
    const char* description;
};

// What a server's results and errors are made from, which decides how a
// secret the process holds is looked for in them. `FromProviders`: they may
// carry what a language model sent, which may echo a key in any form (a
// piece, cut up, encoded): every form the redaction knows. `FromClient`:
// they are made from the client's own texts and files only, never from a
// held secret: a secret counts only where it stands whole, as a token of its
// own, as written or in a whole standard encoding, so that ordinary text
// (a program's list of names) never passes for a piece of a key.
enum class Made { FromProviders, FromClient };

// A tool: the module function of that name, registered with a description
// of each of its parameters (its input schema's).
struct Tool {
    const char* name;
    std::vector<Param> described = {};
};

// Binds in the module the functions that `functions(natives, module)` of the
// package module `functions_module` makes (Python, with the signatures the
// MCP framework reads; each body hands its parameters to the native of the
// same name in `natives`), in its order. Then registers `tools`, in table
// order, with the module's `mcp`; a tool without its function, or whose
// parameters and descriptions differ, stops the load. What the framework
// calls is not the tool itself but a coroutine with its signature (each
// parameter described) that runs the tool in a thread of its own, so that a
// slow call leaves the server answering the others; a list result reaches
// the client as one JSON text, a result that may be text as text only (once).
// A result that holds a secret the process holds is not sent (the call fails
// and says so); errors go back with every such secret redacted.
void define_functions(nb::module_ m, const char* functions_module, const std::vector<Tool>& tools,
                      nb::dict natives, Made made);

// Serves over stdio when the module runs as the main program.
void serve_if_main(nb::module_ m);

// A copy of `value` whose dictionary keys are all texts (other keys become
// their str()), walking lists, tuples and dicts; a container met again inside
// itself becomes "<circular reference>". Lets json.dumps sort any keys.
nb::object text_keys(nb::handle value);

// --- files named by a client ------------------------------------------------------

enum class OplFile { Model, Data };

// The text of the model or data file at `path` (a pathlib.Path), for the
// parameter `param`, as the package's checked reader gives it (read once:
// the text checked is the text returned). Refused: a path that is missing,
// not a regular file (also the kernel's files and FIFOs) or too large, text
// that is not UTF-8, and text that does not parse as a model or as data or
// holds nothing; such an error names the reason, the line and the column,
// never the file's text, and carries `refused_content`.
nb::object read_opl_file(nb::handle path, OplFile kind, const char* param);

// Quoted text ('...' or "...") longer than kMaxQuoted characters in `text`
// is cut to its first kMaxQuoted and "...", unless it is one of `keep`
// (texts the client gave, such as its paths). In a message about refused
// content (`refused`: a file that is not OPL) no quote but those of `keep`
// shows a character: the reader words such errors without quoting the file,
// and this holds should one slip through.
constexpr std::size_t kMaxQuoted = 80;
nb::object cut_quoted(nb::handle text, nb::handle keep, bool refused = false);
// The same applied to an exception's message in place (its args when they
// are one text, and a `message` text attribute); the refused rule when the
// exception carries a true `refused_content`.
void cut_quoted_message(nb::handle exc, nb::handle keep);
// An exception's message (args of one text, and `message`) replaced by
// `rewrite(message)` in place.
void rewrite_message(nb::handle exc, nb::handle rewrite);
// Every secret the process holds redacted from `value` (texts, and the texts
// inside dicts, lists and tuples), by the language-model layer's redaction,
// looked for as `made` says.
nb::object scrub_secrets(nb::handle value, Made made);
// A tool's result as it is when it holds no secret the process holds (looked
// for as `made` says); else an error naming the variables whose values it
// holds. A result is never redacted: a program or a structured result with a
// piece cut out of it would be wrong (a program that no longer runs, a list
// short of an entry).
nb::object checked_result(nb::handle value, Made made);

// --- implementation of the template ---------------------------------------

template <class Body>
nb::object with_context(nb::handle cm, Body&& body, bool keep_original) {
    nb::object exit = cm.attr("__exit__");
    nb::object entered = cm.attr("__enter__")();
    nb::object out;
    try {
        out = body(entered);
    } catch (nb::python_error& e) {
        nb::object suppress;
        // An error raised by native code has no traceback: __exit__ gets None then.
        nb::handle tb = e.traceback();
        try {
            suppress = exit(e.type(), e.value(), tb.ptr() ? tb : nb::handle(Py_None));
        } catch (nb::python_error&) {
            if (keep_original) throw e;
            throw;
        }
        if (truthy(suppress)) return nb::none();
        throw;
    }
    exit(nb::none(), nb::none(), nb::none());
    return out;
}

}  // namespace vantel::server
