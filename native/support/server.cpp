#include "support/server.hpp"

#include <unordered_set>

#include "support/errors.hpp"
#include "support/stack.hpp"

namespace vantel::server {

using namespace nb::literals;

void Namespace::bind(nb::module_ m) {
    dict_ = PyModule_GetDict(m.ptr());
}

nb::object Namespace::get(const char* name) const {
    PyObject* value = PyDict_GetItemString(dict_, name);  // borrowed
    if (!value) {
        if (PyErr_Occurred()) throw nb::python_error();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

void arg_str(nb::handle value, const char* name) {
    check_exact_type(value, &PyUnicode_Type, name);
}

void arg_opt_str(nb::handle value, const char* name) {
    check_exact_type(value, &PyUnicode_Type, name, /*allow_none=*/true);
}

nb::object arg_int(nb::handle value, const char* name) {
    if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    // Any other number (a float, a bool, a Decimal) as int() converts it; texts are refused.
    if (!PyNumber_Check(value.ptr()) || PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     name, "int", Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    PyObject* converted = PyNumber_Long(value.ptr());
    if (!converted) throw nb::python_error();
    return nb::steal(converted);
}

nb::object result(nb::object value, PyTypeObject* type) {
    if (value.is_none() || Py_TYPE(value.ptr()) == type) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool text_equals(nb::handle value, const char* text) {
    int r = PyObject_RichCompareBool(value.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool none_or_empty(nb::handle value) {
    return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

nb::object normalize_solver(nb::handle solver) {
    arg_opt_str(solver, "solver");
    if (none_or_empty(solver)) return nb::str("scipy");
    // The interpreter's own strip() and lower(): Unicode blanks and case rules.
    nb::object normalized = solver.attr("strip")().attr("lower")();
    nb::dict solver_aliases;
    solver_aliases["highs"] = "scipy";
    solver_aliases["scipy"] = "scipy";
    solver_aliases["gurobi"] = "gurobi";
    return result(solver_aliases.attr("get")(normalized, normalized), &PyUnicode_Type);
}

nb::object solve_backend(const Namespace& ns, nb::handle solver) {
    arg_opt_str(solver, "solver");
    nb::object name = ns.get("_normalize_solver")(solver);
    if (text_equals(name, "gurobi")) return nb::str("gurobi");
    if (!text_equals(name, "scipy")) {
        // Solving goes on with SciPy, but the client's name is not silently dropped.
        nb::object logger = nb::module_::import_("logging").attr("getLogger")(ns.get("__name__"));
        if (truthy(logger.attr("isEnabledFor")(30)))  // WARNING
            logger.attr("warning")("Unknown solver %r: solving with SciPy (HiGHS); the solver names are highs, "
                                   "scipy and gurobi",
                                   solver);
    }
    return nb::str("scipy");
}

namespace {
// Tool calls run in worker threads that all hold the GIL while they touch
// these, so the count needs no lock of its own.
int redirect_depth = 0;
PyObject* saved_stdout = nullptr;
}  // namespace

StdoutToStderr::StdoutToStderr() {
    if (redirect_depth++ > 0) return;
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    PyObject* err = PySys_GetObject("stderr");
    if (!out || !err || out == Py_None || err == Py_None) return;  // nothing to redirect
    Py_INCREF(out);
    saved_stdout = out;
    if (PySys_SetObject("stdout", err) < 0) {
        Py_CLEAR(saved_stdout);
        --redirect_depth;
        throw nb::python_error();
    }
}

StdoutToStderr::~StdoutToStderr() {
    if (--redirect_depth > 0 || !saved_stdout) return;
    // Restoring must not disturb an exception on its way out.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PySys_SetObject("stdout", saved_stdout) < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    Py_CLEAR(saved_stdout);
}

std::vector<nb::object> import_names(nb::handle globals, const char* module, int level,
                                     std::initializer_list<const char*> names) {
    nb::list fromlist;
    for (const char* n : names) fromlist.append(n);
    PyObject* mod = PyImport_ImportModuleLevel(module, globals.ptr(), nullptr, fromlist.ptr(), level);
    if (!mod) throw nb::python_error();
    nb::object source = nb::steal(mod);
    std::vector<nb::object> out;
    for (const char* n : names) {
        PyObject* value = PyObject_GetAttrString(source.ptr(), n);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            nb::object mod_name = nb::getattr(source, "__name__", nb::str("?"));
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%S'", n, mod_name.ptr());
            throw nb::python_error();
        }
        out.push_back(nb::steal(value));
    }
    return out;
}

void import_into(nb::module_ m, const char* module, int level, std::initializer_list<const char*> names) {
    std::vector<nb::object> values = import_names(PyModule_GetDict(m.ptr()), module, level, names);
    size_t i = 0;
    for (const char* n : names) m.attr(n) = values[i++];
}

void bind_constants(nb::module_ m) {
    m.attr("DEFAULT_SOLVER") = "highs";
    m.attr("DEFAULT_PROVIDER") = "openai";
    m.attr("DEFAULT_MODEL") = "gpt-5";
    nb::list methods;
    for (auto [label, id] : {std::pair{"Morvane", "vantel_generative"}, {"Standard", "vantel_standard"},
                             {"Chain of Thought", "vantel_chain_of_thought"},
                             {"Tree of Thoughts", "vantel_tree_of_thoughts"}, {"KUVO", "vantel_kuvo"},
                             {"Chain of Experts", "vantel_chain_of_experts"}, {"Reflexion", "vantel_reflexion"}})
        methods.append(nb::make_tuple(label, id));
    m.attr("METHODS") = methods;
}

void add_solver_names(nb::dict& natives, const Namespace& ns) {
    add_native(natives, "_normalize_solver", [](nb::handle solver) { return normalize_solver(solver); },
               nb::arg("solver").none());
    add_native(natives, "_solve_backend", [&ns](nb::handle solver) { return solve_backend(ns, solver); },
               nb::arg("solver").none());
}

namespace {

// --- a tool call off the event loop --------------------------------------------

// Runs on the event loop's thread: a call whose client has gone (its
// request cancelled) has a done future and its outcome is dropped.
void settle(nb::handle future, bool ok, nb::handle value) {
    if (truthy(future.attr("done")())) return;
    future.attr(ok ? "set_result" : "set_exception")(value);
}

// An interrupt or an exit asked for inside a tool must not end the server,
// and a future refuses StopIteration: those reach the loop as RuntimeError.
bool deliverable(nb::handle exc) {
    return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception) &&
           !PyErr_GivenExceptionMatches(exc.ptr(), PyExc_StopIteration) &&
           !PyErr_GivenExceptionMatches(exc.ptr(), PyExc_StopAsyncIteration);
}

// A message that says nothing ("Error executing tool x: ") tells the client
// nothing: an exception without one is named, and running out of memory
// says so.
void give_a_message(nb::handle exc) {
    nb::object text = nb::str(exc);
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) return;
    nb::object message =
        PyErr_GivenExceptionMatches(exc.ptr(), PyExc_MemoryError)
            ? nb::str("out of memory: the server could not get the memory this call needed")
            : nb::str("{} (without a message)").attr("format")(nb::handle((PyObject*)Py_TYPE(exc.ptr())).attr("__name__"));
    exc.attr("args") = nb::make_tuple(message);
}

// The exception a failed tool call hands back to the loop: its message's
// quoted text cut (nothing of a refused file's content; the client's own
// texts, its paths above all, kept whole), every secret the server holds
// redacted, and never empty.
nb::object reported_exception(nb::handle raised, nb::handle arguments, Made made) {
    nb::object exc = nb::borrow(raised);
    if (!deliverable(exc)) {
        nb::object name = nb::handle((PyObject*)Py_TYPE(exc.ptr())).attr("__name__");
        nb::object wrapped = nb::handle(PyExc_RuntimeError)(nb::str("{}: {}").attr("format")(name, exc));
        PyException_SetCause(wrapped.ptr(), exc.release().ptr());  // steals
        exc = wrapped;
    }
    give_a_message(exc);
    nb::list keep;
    nb::object path_type = nb::module_::import_("pathlib").attr("Path");
    nb::object abspath = nb::module_::import_("os.path").attr("abspath");
    for (nb::handle value : nb::borrow<nb::dict>(arguments).values()) {
        if (!PyUnicode_Check(value.ptr())) continue;
        keep.append(value);
        keep.append(nb::str(path_type(value)));
        keep.append(abspath(value));
    }
    cut_quoted_message(exc, keep);
    rewrite_message(exc, nb::cpp_function([made](nb::handle text) { return scrub_secrets(text, made); },
                                          nb::arg("text")));
    return exc;
}

// The body of a worker thread: `work()`, then its outcome handed to the
// loop, whatever happens, so that nobody waits forever. A failure goes as
// reported_exception makes it (for the call's `arguments`).
void run_work(nb::handle work, nb::handle arguments, nb::handle loop, nb::handle future, Made made) {
    bool ok = true;
    nb::object value;
    try {
        value = work();
    } catch (nb::python_error& e) {
        ok = false;
        try {
            value = reported_exception(e.value(), arguments, made);
        } catch (...) {
            // Not shortened, then; still never an interrupt, and always an answer.
            value = deliverable(e.value()) ? nb::borrow(e.value())
                                           : nb::handle(PyExc_RuntimeError)("the tool was interrupted");
        }
    }
    try {
        nb::object deliver =
            nb::cpp_function(&settle, nb::arg("future"), nb::arg("ok"), nb::arg("value").none());
        loop.attr("call_soon_threadsafe")(deliver, future, ok, value);
    } catch (nb::python_error& e) {
        // The loop has closed: the server is shutting down and nobody waits.
        if (!e.matches(PyExc_RuntimeError)) e.discard_as_unraisable("delivering a tool's result");
    }
}

// An awaitable of the running loop for `work()` run in a new daemon thread
// named `name`: the loop keeps serving meanwhile (it does not even wait for
// the thread to start), and no thread keeps the process alive at exit.
nb::object in_thread(nb::object work, nb::dict arguments, nb::object name, Made made) {
    nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
    nb::object future = loop.attr("create_future")();
    nb::object body = nb::cpp_function(
        [work, arguments, loop, future, made]() { run_work(work, arguments, loop, future, made); },
        nb::name("run_work"));
    // A thread that cannot be started fails the call, as its work failing would.
    nb::object failed = nb::cpp_function(
        [loop, future](nb::handle exc) {
            nb::object deliver =
                nb::cpp_function(&settle, nb::arg("future"), nb::arg("ok"), nb::arg("value").none());
            loop.attr("call_soon_threadsafe")(deliver, future, false, exc);
        },
        nb::arg("exc"));
    nb::module_::import_("vantel._calls").attr("start_thread")(body, name, failed);
    return future;
}

// The state of a call and an awaitable for `reply(fn(**arguments))`, run in
// a thread of its own: a slow call leaves the server answering the others, a
// cancelled call returns at once (its thread stops where its work asks
// whether the call is cancelled), and no call waits for a free worker. A
// result that holds a secret the server holds fails the call instead.
// `reply` makes the result into what is sent, there too: a large result is
// converted without holding up the loop.
nb::object off_loop(nb::object fn, nb::dict arguments, nb::object reply, Made made) {
    nb::object call = nb::module_::import_("vantel._calls").attr("Call")();
    nb::object work = nb::cpp_function(
        [fn, arguments, call, reply, made]() {
            nb::object value = nb::module_::import_("vantel._calls").attr("run")(call, fn, arguments);
            return reply(checked_result(value, made));
        },
        nb::name("run_tool"));
    nb::object name = nb::str("vantel tool ") + nb::str(fn.attr("__name__"));
    return nb::make_tuple(call, in_thread(work, arguments, name, made));
}

// When the tool's result has come and the call still stands: the effects it
// deferred (files written), performed off the loop in a thread of their own
// before the reply. None when there are none.
nb::object finish_call(nb::object call, nb::dict arguments, Made made) {
    if (!truthy(call.attr("pending"))) return nb::none();
    nb::object name = nb::str("vantel effects of a call");
    return in_thread(call.attr("commit"), arguments, name, made);
}

// A list (the listing tools) reaches the client as one JSON text, an empty
// one as "[]", pairs as pairs; anything else goes to the framework as it is.
nb::object tool_reply(nb::object result) {
    if (!PyList_Check(result.ptr()) && !PyTuple_Check(result.ptr())) return result;
    nb::module_ json = nb::module_::import_("json");
    nb::object text = json.attr("dumps")(result, "ensure_ascii"_a = false,
                                        "default"_a = nb::handle((PyObject*)&PyUnicode_Type));
    nb::dict structured;
    structured["result"] = json.attr("loads")(text);
    nb::module_ types = nb::module_::import_("mcp.types");
    nb::list content;
    content.append(types.attr("TextContent")("type"_a = "text", "text"_a = text));
    return types.attr("CallToolResult")("content"_a = content, "structuredContent"_a = structured,
                                        "isError"_a = false);
}

// --- defining the functions ------------------------------------------------------

// `str`, or a union that admits it (`dict | str`).
bool may_be_text(nb::handle annotation) {
    nb::handle text((PyObject*)&PyUnicode_Type);
    if (annotation.is(text)) return true;
    nb::object args = nb::module_::import_("typing").attr("get_args")(annotation);
    nb::object origin = nb::module_::import_("typing").attr("get_origin")(annotation);
    nb::object unions = nb::make_tuple(nb::module_::import_("typing").attr("Union"),
                                       nb::module_::import_("types").attr("UnionType"));
    if (!truthy(unions.attr("__contains__")(origin))) return false;
    for (nb::handle a : args)
        if (a.is(text)) return true;
    return false;
}

// The tool's signature with each parameter's description attached to its
// annotation, as the framework reads it into the input schema; names, types
// and defaults stay the tool's own.
nb::object described_signature(const Tool& f, nb::handle fn) {
    nb::object signature = nb::module_::import_("inspect").attr("signature")(fn, "eval_str"_a = true);
    nb::object annotated = nb::module_::import_("typing").attr("Annotated");
    nb::object field = nb::module_::import_("pydantic").attr("Field");
    nb::list params;
    size_t described = 0;
    for (nb::handle p : signature.attr("parameters").attr("values")()) {
        nb::object name = p.attr("name");
        const Param* found = nullptr;
        for (const Param& d : f.described)
            if (text_equals(name, d.name)) found = &d;
        if (!found) {
            PyErr_Format(PyExc_RuntimeError, "tool %s: parameter %S has no description", f.name, name.ptr());
            throw nb::python_error();
        }
        ++described;
        nb::object type = annotated[nb::make_tuple(p.attr("annotation"), field("description"_a = found->description))];
        params.append(p.attr("replace")("annotation"_a = type));
    }
    if (described != f.described.size()) {
        PyErr_Format(PyExc_RuntimeError, "tool %s: a description names no parameter", f.name);
        throw nb::python_error();
    }
    return signature.attr("replace")("parameters"_a = params);
}

}  // namespace

nb::object bounded_call(const char* server, const std::function<nb::object()>& body) {
    nb::object where = nb::str("that one call of the {} server builds").attr("format")(server);
    nb::object limited = nb::module_::import_("vantel._work").attr("limited_size")(kCallSize, where);
    return with_context(limited, [&](nb::object) { return body(); }, /*keep_original=*/true);
}

void define_functions(nb::module_ m, const char* functions_module, const std::vector<Tool>& tools,
                      nb::dict natives, Made made) {
    add_native(
        natives, "_off_loop",
        [made](nb::object fn, nb::dict arguments, nb::object reply) { return off_loop(fn, arguments, reply, made); },
        nb::arg("fn"), nb::arg("arguments"), nb::arg("reply"));
    add_native(
        natives, "_finish_call",
        [made](nb::object call, nb::dict arguments) { return finish_call(call, arguments, made); },
        nb::arg("call"), nb::arg("arguments"));
    add_native(natives, "_tool_reply", &tool_reply, nb::arg("result").none());
    nb::object ns = nb::module_::import_("types").attr("SimpleNamespace")(**natives);
    nb::object functions = nb::module_::import_(functions_module).attr("functions")(ns, m);
    nb::module_::import_("vantel._server_functions").attr("publish")(m, functions);
    // The coroutines the framework calls are Python, in vantel/_mcp_tools.py.
    nb::module_ mcp_tools = nb::module_::import_("vantel._mcp_tools");
    nb::object mcp = m.attr("mcp");
    nb::object tool_factory = mcp_tools.attr("tool_wrapper")(ns, mcp);

    // A cancel that lands while a reply is sent must not end the server.
    mcp_tools.attr("guard_cancels")(mcp);
    for (const Tool& t : tools) {
        nb::object fn;
        for (nb::handle candidate : functions)
            if (text_equals(candidate.attr("__name__"), t.name)) fn = nb::borrow(candidate);
        if (!fn.is_valid()) {
            PyErr_Format(PyExc_RuntimeError, "tool %s has no function in %s", t.name, functions_module);
            throw nb::python_error();
        }
        nb::object signature = described_signature(t, fn);
        // A result that may be text goes to the client once, as text: no structured copy of it beside.
        nb::object decorator =
            may_be_text(signature.attr("return_annotation")) ? mcp.attr("tool")("structured_output"_a = false)
                                                             : mcp.attr("tool")();
        decorator(tool_factory(fn, signature));
    }
}

void serve_if_main(nb::module_ m) {
    if (!text_equals(m.attr("__name__"), "__main__")) return;
    // No log line of a server carries a secret it holds.
    nb::module_::import_("vantel.genai._strategy_base").attr("redact_server_output")();
    nb::module_::import_("vantel._stdio").attr("serve")(m.attr("mcp"));
}

namespace {

nb::object text_keys_walk(nb::handle value, std::unordered_set<PyObject*>& active) {
    PyObject* v = value.ptr();
    bool container = PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v);
    if (!container) return nb::borrow(value);
    if (active.count(v)) return nb::str("<circular reference>");
    StackGuard depth([] {
        PyErr_SetString(PyExc_RecursionError, "results are nested too deeply to be written as JSON");
        throw nb::python_error();
    });
    active.insert(v);
    struct Leave {
        std::unordered_set<PyObject*>& set;
        PyObject* v;
        ~Leave() { set.erase(v); }
    } leave{active, v};
    if (PyDict_Check(v)) {
        // A snapshot of the items: str() of a key may run code that changes the dict.
        nb::object items = nb::steal(PyDict_Items(v));
        if (!items.is_valid()) throw nb::python_error();
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        // Text keys keep their names; another key whose str() is taken
        // (1 beside "1") gets a " #2" suffix instead of replacing it.
        nb::set taken;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0);
            if (PyUnicode_Check(key.ptr())) taken.add(key);
        }
        nb::dict out;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            nb::object key = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
            nb::object name = key;
            if (!PyUnicode_Check(key.ptr())) {
                nb::object text = nb::str(key);
                name = text;
                for (int k = 2; taken.contains(name); ++k) name = nb::str("{} #{}").attr("format")(text, k);
                taken.add(name);
            }
            out[name] = text_keys_walk(PyTuple_GET_ITEM(item.ptr(), 1), active);
        }
        return out;
    }
    nb::object seq = nb::steal(PySequence_List(v));
    if (!seq.is_valid()) throw nb::python_error();
    nb::list out;
    Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.append(text_keys_walk(PyList_GET_ITEM(seq.ptr(), i), active));
    return out;
}

}  // namespace

nb::object text_keys(nb::handle value) {
    std::unordered_set<PyObject*> active;
    return text_keys_walk(value, active);
}

}  // namespace vantel::server
