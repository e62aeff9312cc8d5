// vantel._ashgrove: the "Quillon MCP" server. Its tools list providers,
// models and methods, generate a model and its data from a request, ask for
// feedback on a model, and chain generation, solving and an explanation.
//
// As in vantel._dunmere, the functions are Python, in
// vantel/_ashgrove_functions.py, and their bodies call the native
// implementations below; every other name is read from the module namespace
// at each call. The tool table adds each parameter's description.
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "support/module_guard.hpp"
#include "support/server.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace srv = vantel::server;

namespace {

// The one piece of state the functions below share: a view of the module's namespace, bound on
// import. They reach each other through ns.get, as list_models_tool does for "list_models", so a
// name replaced in the module takes effect on the next call. A direct C++ call between them would
// bypass such a replacement.
srv::Namespace ns;

constexpr const char* kModuleDoc = R"DOC(FastMCP server exposing Quillon functionality as MCP tools.

This module can be run as a standalone server or integrated into an existing
MCP setup. It exposes tools for:

- listing available LLM models and generative methods
- generating model/data files from natural-language prompts
- requesting feedback on an existing model/data pair
- producing an end-to-end "insight" workflow: generate, solve, summarize

Example VS Code MCP config (.vscode/mcp.json):

{
    "servers": {
        "Quillon MCP": {
            "type": "stdio",
            "command": "${workspaceFolder}/venv/bin/python",
            "args": ["-m", "vantel.ashgrove"]
        }
    },
    "inputs": []
}
)DOC";

// Kept as constants so that a parameter reads the same in each tool that takes it. The text has to
// follow normalize_provider, which does the case folding, the "gemini" alias and the default told
// here.
constexpr srv::Param kProvider = {
    "provider", "Language-model provider: \"openai\", \"google\" (alias \"gemini\") or \"ollama\", in any letter "
                "case; null for openai."};
constexpr srv::Param kLlmModel = {"llm_model",
                                  "Model of the provider (for example \"gpt-5\"); null for the provider's default."};
constexpr srv::Param kPrompt = {"prompt", "The optimization problem, described in plain language."};
constexpr srv::Param kIterations = {
    "iterations", "At most this many rounds of generation and repair of compile errors (at least 1)."};

// The tools, in the order they are registered.
std::vector<srv::Tool> tools() {
    // Each name is also a key in natives(), and the described parameters carry the names given
    // there, so renaming a tool or a parameter means changing both places. The two tools without
    // parameters have nothing to describe.
    return {
        {.name = "list_providers_tool"},
        {.name = "list_models_tool",
         .described = {kProvider, {"prefix", "Only the models whose name starts with this text; null or empty for "
                                             "all."}}},
        {.name = "list_methods_tool"},
        {.name = "generate_tool",
         .described = {kPrompt,
                       {"model_file", "Path where the generated model (.mod) is written. Give it absolute: a "
                                      "relative path is resolved against the server's working directory."},
                       {"data_file", "Path where the generated data (.dat) is written, absolute like model_file "
                                     "and not the same file."},
                       kLlmModel, kProvider, kIterations}},
        {.name = "ask_tool",
         .described = {{"prompt", "The question or request about the model and its data."},
                       {"model_file", "Path of an existing OPL model file (.mod). Give it absolute: a relative "
                                      "path is resolved against the server's working directory."},
                       {"data_file", "Path of its OPL data file (.dat), absolute like model_file; empty for a "
                                     "model without data."},
                       kLlmModel, kProvider}},
        {.name = "insight_tool",
         .described = {kPrompt, kProvider, kLlmModel, kIterations,
                       {"solver", "Solver for the generated model: \"highs\" (SciPy's HiGHS, the default) or "
                                  "\"gurobi\", in any letter case."}}},
    };
}

using srv::dict_result;
using srv::list_result;
using srv::str_result;

// The Python error must be set before the throw, because nb::python_error takes over the error
// that is pending when it is constructed. PyErr_SetObject takes its own reference to the message,
// so the caller's object may go.
[[noreturn]] void raise_value_error(nb::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

// --- provider names and model arguments ------------------------------------

nb::object normalize_provider(nb::handle provider) {
    // The type check comes first: strip and lower below, and the %U of the message, need a real
    // str.
    srv::arg_opt_str(provider, "provider");
    if (srv::none_or_empty(provider)) {
        // The default is returned as the namespace holds it, without passing through the alias
        // table.
        nb::object fallback = ns.get("DEFAULT_PROVIDER");
        return str_result(fallback);
    }
    // " Gemini " becomes "gemini", which the table turns into "google"; the canonical names map to
    // themselves.
    nb::object normalized = provider.attr("strip")().attr("lower")();
    nb::dict provider_aliases;
    provider_aliases["openai"] = "openai";
    provider_aliases["google"] = "google";
    provider_aliases["gemini"] = "google";
    provider_aliases["ollama"] = "ollama";
    // A null result means either a missing key or a failed lookup, so the pending error is tested
    // before the name is reported as unsupported. The found value belongs to the local dict and
    // needs its own reference to outlive it, hence nb::borrow.
    PyObject* found = PyDict_GetItemWithError(provider_aliases.ptr(), normalized.ptr());  // borrowed
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    // Sorting the keys gives the message a fixed order: "gemini, google, ollama, openai".
    nb::object keys = nb::steal(PySequence_List(provider_aliases.ptr()));
    if (!keys.is_valid() || PyList_Sort(keys.ptr()) < 0) throw nb::python_error();
    nb::object listed = nb::str(", ").attr("join")(keys);
    // Quotes the name as the caller wrote it, not the stripped and lowered form that was looked
    // up.
    PyObject* message =
        PyUnicode_FromFormat("Unsupported provider '%U'. Expected one of: %U.", provider.ptr(), listed.ptr());
    if (!message) throw nb::python_error();
    raise_value_error(nb::steal(message));
}

// An absent argument leaves its key out instead of passing None, so the function that receives
// these keywords applies its own default. For example, "gpt-5" with "OpenAI" gives model_name
// "gpt-5" and llm_provider "openai", while two nulls give an empty dict.
nb::object build_llm_kwargs(nb::handle llm_model, nb::handle provider) {
    srv::arg_opt_str(llm_model, "llm_model");
    srv::arg_opt_str(provider, "provider");
    nb::dict llm_kwargs;
    if (!srv::none_or_empty(llm_model)) llm_kwargs["model_name"] = llm_model;
    if (!srv::none_or_empty(provider)) llm_kwargs["llm_provider"] = ns.get("_normalize_provider")(provider);
    return dict_result(std::move(llm_kwargs));
}

// --- worker threads -----------------------------------------------------------

nb::object run_in_thread(nb::handle func, nb::tuple args, nb::dict kwargs) {
    // A fresh pool with a single worker serves each call. Leaving the executor's context waits for
    // the worker to finish, so no thread started here is left running after the function returns
    // or raises.
    nb::object pool = ns.get("concurrent").attr("futures").attr("ThreadPoolExecutor")("max_workers"_a = 1);
    return srv::with_context(pool, [&](nb::object executor) -> nb::object {
        // Bound in the calling thread; the worker only runs it.
        nb::list call;
        // partial takes the function as its first positional argument, so func goes in front of
        // args in one tuple; kwargs go along unchanged.
        call.append(func);
        for (nb::handle a : args) call.append(a);
        nb::object call_args = nb::steal(PyList_AsTuple(call.ptr()));
        if (!call_args.is_valid()) throw nb::python_error();
        PyObject* bound = PyObject_Call(ns.get("partial").ptr(), call_args.ptr(), kwargs.ptr());
        if (!bound) throw nb::python_error();
        // In the caller's context: the call's state (cancel, deferred effects) goes along.
        nb::object context = nb::module_::import_("contextvars").attr("copy_context")();
        // The worker calls context.run(bound), because a pool thread does not by itself see the
        // caller's context variables. The context is a copy: a variable set in the worker stays
        // there, while objects the variables refer to are shared with the caller.
        nb::object future = executor.attr("submit")(context.attr("run"), nb::steal(bound));
        // Blocks until the worker is done, then returns its value or raises its exception here, so
        // callers handle errors as if they had called func directly.
        return future.attr("result")();
    });
}

// --- generation and feedback back ends -----------------------------------------

nb::object try_import_dezozuvovu() {
    try {
        // Imported at the time of the call, so loading this module does not depend on it. One name
        // is asked for, hence element 0.
        return srv::import_names(ns.dict(), "genai.vantel_generative_dezozuvovu", 1, {"generative_solve_async"})[0];
    } catch (nb::python_error& e) {
        // Any ordinary exception during the import, not just ImportError, yields None, which sends
        // generate_backend to generative_solve. KeyboardInterrupt and SystemExit do not derive
        // from Exception and pass through.
        if (e.matches(PyExc_Exception)) return nb::none();
        throw;
    }
}

// Keywords of the asynchronous generator, read when its coroutine runs. It
// always gets a provider; the default model belongs to the default provider,
// so another provider without a model named gets its generator's own default.
nb::object async_kwargs(nb::dict llm_kwargs, nb::handle iterations) {
    // A missing key and an empty string are treated alike: get gives None for the first, and the
    // truth test turns the second into None.
    nb::object model = llm_kwargs.attr("get")("model_name");
    if (!srv::truthy(model)) model = nb::none();
    nb::object provider = llm_kwargs.attr("get")("llm_provider");
    if (!srv::truthy(provider)) provider = ns.get("DEFAULT_PROVIDER");
    // With "openai" as the default provider, an empty dict gives that provider and DEFAULT_MODEL,
    // while llm_provider "google" alone leaves the model None. A model that was named is kept
    // whatever the provider.
    if (model.is_none()) {
        nb::object default_provider = ns.get("DEFAULT_PROVIDER");
        int same = PyObject_RichCompareBool(provider.ptr(), default_provider.ptr(), Py_EQ);
        // The comparison returns -1 on failure, which would count as true below, so it is tested
        // first.
        if (same < 0) throw nb::python_error();
        if (same) model = ns.get("DEFAULT_MODEL");
    }
    nb::dict out;
    // Unlike build_llm_kwargs, this passes the key even when the model is None.
    out["model_name"] = model;
    out["iterations"] = iterations;
    out["return_statistics"] = true;
    out["llm_provider"] = provider;
    return out;
}

// Generates by one of two roads and returns a dict from both. If the asynchronous generator can be
// imported, coro is run in a thread; otherwise generative_solve is called in a worker thread with
// plain keywords. The list road belongs to the caller and carries the resolved arguments back to
// it; on the second road it stays empty and coro is not used.
nb::object generate_backend(nb::handle prompt, nb::handle model_file, nb::handle data_file, nb::handle iterations_in,
                            nb::handle llm_model, nb::handle provider, nb::handle coro, nb::list road) {
    srv::arg_str(prompt, "prompt");
    srv::arg_str(model_file, "model_file");
    srv::arg_str(data_file, "data_file");
    // The checked value that arg_int returns is what goes on from here, not iterations_in.
    nb::object iterations = srv::arg_int(iterations_in, "iterations");
    srv::arg_opt_str(llm_model, "llm_model");
    srv::arg_opt_str(provider, "provider");
    nb::object llm_kwargs = ns.get("_build_llm_kwargs")("llm_model"_a = llm_model, "provider"_a = provider);
    nb::object generative_solve_async = ns.get("_try_import_dezozuvovu")();
    nb::object out;
    if (!generative_solve_async.is_none()) {
        // The order is fixed: generator, keywords, iterations. The list has to be filled before
        // coro is handed over below, since these values are known only now, after coro was
        // created.
        road.append(generative_solve_async);
        road.append(llm_kwargs);
        road.append(iterations);
        // Under the stdio transport, standard output carries the protocol's messages, and a stray
        // print from the generator would break them. The guard lasts until the end of this block,
        // so it covers the whole wait for the result.
        srv::StdoutToStderr quiet;
        out = ns.get("_run_coro_in_thread")(coro);
    } else {
        nb::dict kwargs;
        kwargs["iterations"] = iterations;
        kwargs["return_statistics"] = true;
        // llm_kwargs is merged last and would win over a key set above. From build_llm_kwargs it
        // brings at most model_name and llm_provider, so iterations and return_statistics stand.
        if (PyDict_Update(kwargs.ptr(), llm_kwargs.ptr()) < 0) throw nb::python_error();
        srv::StdoutToStderr quiet;
        out = ns.get("_run_in_thread")(ns.get("generative_solve"), prompt, model_file, data_file, **kwargs);
    }
    return dict_result(std::move(out));
}

nb::object ask_backend(nb::handle prompt, nb::handle model_file, nb::handle data_file, nb::handle llm_model,
                       nb::handle provider) {
    srv::arg_str(prompt, "prompt");
    srv::arg_str(model_file, "model_file");
    srv::arg_str(data_file, "data_file");
    srv::arg_opt_str(llm_model, "llm_model");
    srv::arg_opt_str(provider, "provider");
    nb::object llm_kwargs = ns.get("_build_llm_kwargs")("llm_model"_a = llm_model, "provider"_a = provider);
    // nb::borrow does not check the type; it relies on _build_llm_kwargs returning a dict. The **
    // expansion below needs the dict type.
    nb::dict kwargs = nb::borrow<nb::dict>(llm_kwargs);
    srv::StdoutToStderr quiet;
    // The answer is returned without being forced into a dict. insight therefore accepts both a
    // dict and any other value.
    return ns.get("_run_in_thread")(ns.get("generative_feedback"), prompt, model_file, data_file, **kwargs);
}

// --- listings -------------------------------------------------------------------

nb::list fallback_providers() {
    // These are the canonical names of normalize_provider's table; "gemini" is left out because it
    // is an alias. A provider added there belongs here too.
    nb::list out;
    for (const char* p : {"openai", "google", "ollama"}) out.append(p);
    return out;
}

nb::object list_providers() {
    nb::list out;
    try {
        // The values are read from the enumeration at each call. If reading fails midway, the
        // names gathered so far are dropped and the fixed list is returned whole, so a caller
        // never gets part of a list.
        for (nb::handle member : ns.get("LLMProvider")) out.append(member.attr("value"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return fallback_providers();
    }
    return list_result(std::move(out));
}

nb::object list_models(nb::handle provider, nb::handle prefix) {
    srv::arg_opt_str(provider, "provider");
    srv::arg_opt_str(prefix, "prefix");
    // Normalizing first means "Gemini" and null are both settled before a lister is chosen; null
    // becomes the default provider.
    nb::object normalized = ns.get("_normalize_provider")(provider);
    const char* lister = srv::text_equals(normalized, "openai")   ? "list_openai_models"
                         : srv::text_equals(normalized, "google") ? "list_gemini_models"
                         : srv::text_equals(normalized, "ollama") ? "list_ollama_models"
                                                                  : nullptr;
    // The aliases lead only to the three names above, so this catches a default, or a replaced
    // _normalize_provider, that yields another name.
    if (!lister) {
        // %S converts its argument with str, which also works when provider is None; the %U used
        // in normalize_provider accepts only a str.
        PyObject* message = PyUnicode_FromFormat("Unsupported provider: %S", provider.ptr());
        if (!message) throw nb::python_error();
        raise_value_error(nb::steal(message));
    }
    // The chosen name is looked up in the module, so each of the three listers must be imported
    // there at load.
    nb::object fn = ns.get(lister);
    // Without a prefix the argument is omitted, not passed as None, and the lister's own default
    // applies.
    nb::object models = srv::none_or_empty(prefix) ? fn() : fn("prefix"_a = prefix);
    return list_result(std::move(models));
}

// --- insight ---------------------------------------------------------------------

// The message quotes the generated files' text cut short, as tool errors do.
nb::dict error_record(const char* prefix, nb::python_error& e, nb::handle keep) {
    // Most exceptions have no such attribute; the default of False keeps the lookup from raising
    // while an error is being reported.
    bool refused = srv::truthy(nb::getattr(e.value(), "refused_content", nb::bool_(false)));
    nb::dict record;
    // Prefix and message are joined before cutting, so the limit applies to the text as it is
    // returned. The record, a dict with the single key "error", stands where a result would have
    // been.
    record["error"] = srv::cut_quoted(nb::str(prefix) + nb::str(e.value()), keep, refused);
    return record;
}

// Results and feedback may hold keys that JSON cannot sort (tuples, mixed
// types): they are written with text keys.
nb::object to_json(nb::handle value, bool sort_keys) {
    // default=str writes a value that JSON cannot encode, such as a Path, as its text instead of
    // raising TypeError.
    return ns.get("json").attr("dumps")(srv::text_keys(value), "indent"_a = 2, "sort_keys"_a = sort_keys,
                                        "default"_a = nb::handle((PyObject*)&PyUnicode_Type));
}

// Generates a model in a new directory, solves it, asks for a lay explanation and builds a
// Markdown report. A failed generation ends the call, as there is nothing to solve. A failed solve
// or question becomes an error record and the call goes on, so the client still gets the files'
// paths and whatever did work.
nb::object insight(nb::handle prompt, nb::handle provider, nb::handle llm_model, nb::handle iterations_in,
                   nb::handle solver) {
    srv::arg_str(prompt, "prompt");
    srv::arg_opt_str(provider, "provider");
    srv::arg_opt_str(llm_model, "llm_model");
    nb::object iterations = srv::arg_int(iterations_in, "iterations");
    srv::arg_str(solver, "solver");

    // mkdtemp leaves the directory in place, as it must: on success the client is given paths
    // inside it. Removal is therefore explicit, on cancellation and on failed generation.
    nb::object artefacts = ns.get("Path")(ns.get("tempfile").attr("mkdtemp")("prefix"_a = "dunmere_"));
    // The stamp has a resolution of one second. Two calls in the same second still do not collide,
    // because each has its own directory.
    nb::object stamp = ns.get("datetime").attr("now")().attr("strftime")("%Y-%m-%d_%H-%M-%S");
    nb::object base = nb::str("gen_vantel_") + stamp;
    nb::object model_path = nb::str(artefacts / (base + nb::str(".mod")));
    nb::object data_path = nb::str(artefacts / (base + nb::str(".dat")));
    // Both paths go with every error record made below, as the texts to keep when a message is
    // cut.
    nb::list keep;
    keep.append(model_path);
    keep.append(data_path);

    nb::module_ calls = nb::module_::import_("vantel._calls");
    // A client that has gone never learns of the directory: it goes with the call.
    nb::object remove = nb::module_::import_("functools")
                            .attr("partial")(nb::module_::import_("shutil").attr("rmtree"), artefacts,
                                             "ignore_errors"_a = true);
    // Registered before generation starts, so that a cancel at any later step covers the
    // directory.
    calls.attr("on_cancel")(remove);
    nb::object stats;
    try {
        // The generated files are solved within this call: written at once.
        stats = srv::with_context(calls.attr("effects_now")(), [&](nb::object) {
            // Goes through the module's Python function, which supplies the coroutine and the list
            // that generate_backend needs.
            return ns.get("_generate_with_best_available_backend")(prompt, model_path, data_path,
                                                                   "iterations"_a = iterations,
                                                                   "llm_model"_a = llm_model, "provider"_a = provider);
        });
        // Inside the try on purpose: a cancel noticed here takes the same path as a failed
        // generation and removes the directory.
        calls.attr("check_cancelled")();
    } catch (nb::python_error&) {
        // The client never learns the directory's name when generation fails.
        remove();
        // The handler does not test the exception's type, so the directory also goes on a cancel
        // or an interrupt. The removal ignores its own errors and leaves the original one to be
        // raised again.
        throw;
    }

    nb::object results;
    try {
        // The solver's name is resolved inside the try, so a failure there is reported under
        // results and the generated files are kept.
        nb::object backend = ns.get("_solve_backend")(solver);
        srv::StdoutToStderr quiet;
        results = ns.get("solve")(model_path, data_path, "solver"_a = backend);
    } catch (nb::python_error& e) {
        // Only ordinary exceptions become a record; an interrupt or a request to exit ends the
        // call.
        if (!e.matches(PyExc_Exception)) throw;
        results = error_record("Error solving generated model: ", e, keep);
    }

    // After a failed solve this is the error record, so the question then asks for an explanation
    // of the error. Sorted keys make the text independent of insertion order.
    nb::object solution_json = to_json(results, true);
    nb::object feedback_prompt =
        nb::str("Translate the following optimization solution into clear, non-technical language for a lay "
                "user. Include key findings and suggested next steps.\n\nSolution:\n") +
        solution_json;

    calls.attr("check_cancelled")();  // the solve may have been abandoned: no question asked for nobody
    nb::object feedback;
    try {
        // The provider and model go in as the client gave them; ask_backend has them normalized
        // again through _build_llm_kwargs.
        feedback = ns.get("_ask_for_feedback")(feedback_prompt, model_path, data_path, "llm_model"_a = llm_model,
                                               "provider"_a = provider);
    } catch (nb::python_error& e) {
        // A cancel that stopped the question ends the call; other failures are reported.
        if (!e.matches(PyExc_Exception) || srv::truthy(calls.attr("cancelled")())) throw;
        feedback = error_record("Error generating feedback: ", e, keep);
    }
    // Checked once more after the answer, so that a cancelled call does not return paths into a
    // directory that its cancellation removes.
    calls.attr("check_cancelled")();

    nb::object summary;
    // The first non-empty entry is shown: {"feedback": "", "summary": "S"} gives "S". An error
    // record has neither key, so the whole dict is written as JSON and the failure is visible in
    // the report.
    if (PyDict_Check(feedback.ptr())) {
        nb::object get = feedback.attr("get");
        summary = get("feedback");
        if (!srv::truthy(summary)) summary = get("summary");
        if (!srv::truthy(summary)) summary = to_json(feedback, false);
    } else {
        summary = nb::str(feedback);
    }
    // A summary that is a list or a dict is shown as its JSON.
    if (!PyUnicode_Check(summary.ptr())) summary = to_json(summary, false);

    nb::list lines;
    for (const char* line : {"# GenAI Insight", "", "## Problem Description", ""}) lines.append(line);
    // join accepts only strings. The prompt was checked at the top, and the summary has been made
    // a string by the step above.
    lines.append(prompt);
    for (const char* line : {"", "## Insight", ""}) lines.append(line);
    lines.append(summary);
    // The empty last item makes the report end with a newline.
    lines.append("");
    nb::object markdown = nb::str("\n").attr("join")(lines);

    // The paths are strings, not Path objects. results and feedback are returned in full beside
    // the report, so a client can tell an error record from a result without parsing the Markdown.
    nb::dict out;
    out["model_path"] = model_path;
    out["data_path"] = data_path;
    out["stats"] = stats;
    out["results"] = results;
    out["feedback"] = feedback;
    out["markdown"] = markdown;
    return dict_result(std::move(out));
}

// --- the tools' checks ------------------------------------------------------------

nb::object list_models_tool(nb::handle provider, nb::handle prefix) {
    srv::arg_opt_str(provider, "provider");
    srv::arg_opt_str(prefix, "prefix");
    return list_result(ns.get("list_models")("provider"_a = provider, "prefix"_a = prefix));
}

// Checks its arguments before the bounded call begins, so a wrong type is refused without starting
// a generation. generate_backend repeats the checks because it can also be reached from insight.
nb::object generate_tool(nb::handle prompt, nb::handle model_file, nb::handle data_file, nb::handle llm_model,
                         nb::handle provider, nb::handle iterations_in) {
    srv::arg_str(prompt, "prompt");
    srv::arg_str(model_file, "model_file");
    srv::arg_str(data_file, "data_file");
    srv::arg_opt_str(llm_model, "llm_model");
    srv::arg_opt_str(provider, "provider");
    nb::object iterations = srv::arg_int(iterations_in, "iterations");
    // A provider's model is built (compiled for the repair loop) within the bound of a call, as a client's.
    return dict_result(srv::bounded_call("Quillon MCP", [&] {
        // The lambda captures by reference and uses this function's locals, so it must have
        // finished by the time generate_tool returns.
        return ns.get("_generate_with_best_available_backend")(prompt, model_file, data_file,
                                                               "iterations"_a = iterations,
                                                               "llm_model"_a = llm_model, "provider"_a = provider);
    }));
}

nb::object ask_tool(nb::handle prompt, nb::handle model_file, nb::handle data_file, nb::handle llm_model,
                    nb::handle provider) {
    srv::arg_str(prompt, "prompt");
    srv::arg_str(model_file, "model_file");
    srv::arg_str(data_file, "data_file");
    srv::arg_opt_str(llm_model, "llm_model");
    srv::arg_opt_str(provider, "provider");
    // The client may name any file, and its text goes to the language model
    // (and may come back in the answer): the feedback service sends only OPL
    // of bounded size, each file read once and sent as it was checked.
    return ns.get("_ask_for_feedback")(prompt, model_file, data_file, "llm_model"_a = llm_model,
                                       "provider"_a = provider);
}

nb::dict natives() {
    nb::dict fns;
    auto add = [&](const char* name, auto&& fn, auto... extra) { srv::add_native(fns, name, fn, extra...); };
    srv::add_solver_names(fns, ns);
    add("_normalize_provider", &normalize_provider, "provider"_a.none());
    add("_build_llm_kwargs", &build_llm_kwargs, "llm_model"_a.none(), "provider"_a.none());
    add("_run_in_thread", &run_in_thread, "func"_a.none(), "args"_a, "kwargs"_a);
    add("_try_import_dezozuvovu", &try_import_dezozuvovu);
    add("_async_kwargs", &async_kwargs, "llm_kwargs"_a, "iterations"_a.none());
    // Gives the Python functions the same dict check that the native ones apply to their results.
    add("_dict_result", [](nb::object value) { return dict_result(std::move(value)); }, "value"_a.none());
    add("_generate_backend", &generate_backend, "prompt"_a.none(), "model_file"_a.none(),
        "data_file"_a.none(), "iterations"_a.none(), "llm_model"_a.none(), "provider"_a.none(),
        "coro"_a.none(), "road"_a);
    add("_ask_for_feedback", &ask_backend, "prompt"_a.none(), "model_file"_a.none(), "data_file"_a.none(),
        "llm_model"_a.none(), "provider"_a.none());
    add("list_providers", &list_providers);
    add("list_models", &list_models, "provider"_a.none(), "prefix"_a.none());
    // Looks list_providers up at each call, as the other tools do with their operations.
    add("list_providers_tool", []() { return list_result(ns.get("list_providers")()); });
    add("list_models_tool", &list_models_tool, "provider"_a.none(), "prefix"_a.none());
    add("list_methods_tool", []() { return list_result(ns.get("METHODS")); });
    add("generate_tool", &generate_tool, "prompt"_a.none(), "model_file"_a.none(), "data_file"_a.none(),
        "llm_model"_a.none(), "provider"_a.none(), "iterations"_a.none());
    add("ask_tool", &ask_tool, "prompt"_a.none(), "model_file"_a.none(), "data_file"_a.none(),
        "llm_model"_a.none(), "provider"_a.none());
    // A provider's model is built and solved within the bound of a call, as a client's.
    add("insight_tool",
        [](nb::handle prompt, nb::handle provider, nb::handle llm_model, nb::handle iterations, nb::handle solver) {
            // No checks are needed before the bound here, since insight begins with its own.
            return srv::bounded_call("Quillon MCP",
                                     [&] { return insight(prompt, provider, llm_model, iterations, solver); });
        },
        "prompt"_a.none(), "provider"_a.none(), "llm_model"_a.none(), "iterations"_a.none(), "solver"_a.none());
    return fns;
}

}  // namespace

VANTEL_MODULE(_ashgrove, m) {
    // Comes first, because every native reads its names through ns.
    ns.bind(m);
    m.attr("__doc__") = kModuleDoc;
    m.attr("asyncio") = nb::module_::import_("asyncio");
    // Importing concurrent alone does not load its futures submodule, and run_in_thread reads
    // concurrent.futures as an attribute. This line makes that attribute exist.
    nb::module_::import_("concurrent.futures");
    m.attr("concurrent") = nb::module_::import_("concurrent");
    m.attr("json") = nb::module_::import_("json");
    m.attr("tempfile") = nb::module_::import_("tempfile");
    // Brings in the class, not the module of the same name: insight calls datetime.now() on it.
    srv::import_into(m, "datetime", 0, {"datetime"});
    srv::import_into(m, "functools", 0, {"partial"});
    srv::import_into(m, "pathlib", 0, {"Path"});
    srv::import_into(m, "typing", 0, {"Any", "Callable", "Coroutine", "Optional", "TypeVar", "Union"});
    srv::import_into(m, "mcp.server.fastmcp", 0, {"FastMCP"});
    // The generative services live in the package's genai layer.
    srv::import_into(m, "genai", 1, {"generative_feedback", "generative_solve"});
    srv::import_into(m, "", 1, {"solve"});
    // list_models picks one of these listers by its name as text, so removing one here shows up
    // only when that provider is asked for.
    srv::import_into(m, "genai._strategy_base", 1,
                     {"LLMProvider", "list_gemini_models", "list_ollama_models", "list_openai_models"});

    srv::import_into(m, "_server_functions", 1, {"PathLike", "T"});
    srv::bind_constants(m);
    // Needs FastMCP to have been imported into the module above.
    m.attr("mcp") = m.attr("FastMCP")("Quillon MCP");

    // Runs after the imports and the server object are in place, so the functions find a complete
    // namespace.
    srv::define_functions(m, "vantel._ashgrove_functions", tools(), natives(), srv::Made::FromProviders);
    // Stays last, so that a standalone server starts with its tools already defined.
    srv::serve_if_main(m);
}
