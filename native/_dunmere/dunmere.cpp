// vantel._dunmere: the "Vantel MCP" server. Its tools solve a model given as
// files or text, compile it to the generated program and return the grammar.
//
// The functions are Python (the MCP framework builds each tool's input
// schema from the signature), in vantel/_dunmere_functions.py; their bodies
// call the native implementations below, which read every other name from
// the module namespace at each call. The tool table adds what a signature
// does not hold: each parameter's description.
#include <nanobind/nanobind.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/module_guard.hpp"
#include "support/server.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace srv = vantel::server;

namespace {

srv::Namespace ns;

constexpr const char* kModuleDoc = R"DOC(FastMCP server exposing Vantel solver functionality as MCP tools.

This module can be run as a standalone server or integrated into an existing
MCP setup. It exposes tools for:

- solving OPL models from files or strings
- exporting compiled Python code from OPL inputs

Example VS Code MCP config (.vscode/mcp.json):

{
  "servers": {
    "Vantel MCP": {
      "type": "stdio",
      "command": "${workspaceFolder}/venv/bin/python",
      "args": ["-m", "vantel.dunmere"]
    }
  },
  "inputs": []
}
)DOC";

constexpr srv::Param kModelPath = {
    "model_path", "Path of the OPL model file (.mod). Give it absolute: a relative path is resolved against "
                  "the server's working directory, not the client's."};
constexpr srv::Param kDataPath = {
    "data_path", "Path of the OPL data file (.dat), absolute like model_path; null (or empty) for a model "
                 "without data."};
constexpr srv::Param kModelText = {"model_text", "The OPL model (.mod) as text."};
constexpr srv::Param kDataText = {"data_text", "The OPL data (.dat) as text; null for a model without data."};
constexpr srv::Param kSolveSolver = {
    "solver", "\"highs\" (SciPy's HiGHS, the default) or \"gurobi\", in any letter case; any other name is "
              "solved with HiGHS."};
constexpr srv::Param kExportSolver = {
    "solver", "Back end the program is written for: \"highs\" (SciPy's HiGHS, the default) or \"gurobi\", in "
              "any letter case."};

// The tools, in the order they are registered.
std::vector<srv::Tool> tools() {
    return {
        {.name = "read_vantel_grammar_tool"},
        {.name = "solve_files_tool", .described = {kModelPath, kDataPath, kSolveSolver}},
        {.name = "export_py_files_tool", .described = {kModelPath, kDataPath, kExportSolver}},
        {.name = "solve_strings_tool", .described = {kModelText, kDataText, kSolveSolver}},
        {.name = "export_py_strings_tool", .described = {kModelText, kDataText, kExportSolver}},
    };
}

using srv::dict_result;
using srv::str_result;

// Unpacks exactly three items and keeps the middle one.
nb::object middle_of_three(nb::handle compiled) {
    nb::object it = nb::steal(PyObject_GetIter(compiled.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    nb::object items[3];
    Py_ssize_t got = 0;
    for (; got < 3; ++got) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
            throw nb::python_error();
        }
        items[got] = nb::steal(next);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(3));
        throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return items[1];
}

nb::object read_text(nb::handle path) {
    return str_result(path.attr("read_text")("encoding"_a = "utf-8"));
}

nb::object compile_to_python(nb::handle model_text, nb::handle data_text, nb::handle solver) {
    srv::arg_str(model_text, "model_text");
    srv::arg_opt_str(data_text, "data_text");
    srv::arg_str(solver, "solver");
    nb::object compiler = ns.get("OPLCompiler")();
    nb::object name = ns.get("_normalize_solver")(solver);
    nb::object compiled;
    {
        srv::StdoutToStderr quiet;
        compiled = compiler.attr("compile_model")(model_text, data_text, "solver"_a = name);
    }
    return str_result(middle_of_three(compiled));
}

// Files that solve_from_strings has written for the call in progress, with
// the texts written into them: they hold a client's own text, whose errors
// the compiler tells in full, and are solved from those texts without the
// check of files a client names. Tool calls run in worker threads that hold
// the GIL while they touch the map (its values are strong references).
std::unordered_map<std::string, PyObject*>& own_files() {
    static std::unordered_map<std::string, PyObject*> files;
    return files;
}

// A path's text as bytes; a client's path may hold lone surrogates.
std::string path_key(nb::handle path) {
    nb::object text = nb::str(path);
    PyObject* raw = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!raw) throw nb::python_error();
    nb::object bytes = nb::steal(raw);
    return std::string(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)));
}

// The text solve_from_strings wrote at `path`, or an invalid object.
nb::object own_text(nb::handle path) {
    auto found = own_files().find(path_key(path));
    return found == own_files().end() ? nb::object() : nb::borrow(found->second);
}

// The text to solve for a path: the client's own text, or the file read
// once under the rule for files a client names.
nb::object text_of(nb::handle path, srv::OplFile kind, const char* param) {
    nb::object own = own_text(path);
    return own.is_valid() ? own : srv::read_opl_file(path, kind, param);
}

// The keywords a callable takes: every one (a **kwargs), or those its
// signature names; none where it has no signature to read.
struct Keywords {
    bool any = false;
    std::set<std::string> names;
};
Keywords keywords_of(nb::handle fn) {
    Keywords k;
    nb::object inspect = nb::module_::import_("inspect");
    nb::object sig;
    try {
        sig = inspect.attr("signature")(fn);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        return k;
    }
    nb::object param = inspect.attr("Parameter");
    for (nb::handle p : sig.attr("parameters").attr("values")()) {
        nb::object kind = p.attr("kind");
        if (kind.equal(param.attr("VAR_KEYWORD"))) k.any = true;
        else if (kind.equal(param.attr("POSITIONAL_OR_KEYWORD")) || kind.equal(param.attr("KEYWORD_ONLY")))
        {
            nb::object name = nb::str(p.attr("name"));
            const char* text = PyUnicode_AsUTF8(name.ptr());
            if (!text) throw nb::python_error();
            k.names.insert(text);
        }
    }
    return k;
}

nb::object solve_from_files(nb::handle model_path, nb::handle data_path, nb::handle solver) {
    srv::arg_str(solver, "solver");
    nb::object path_type = ns.get("Path");
    nb::object model_p = path_type(model_path);
    nb::object data_p = srv::truthy(data_path) ? path_type(data_path) : nb::none();
    // Each file is read once, and the text checked is the text solved: the
    // path is never opened again (it may name another file by then).
    const bool own = own_text(model_p).is_valid() && (data_p.is_none() || own_text(data_p).is_valid());
    nb::object model_text = text_of(model_p, srv::OplFile::Model, "model_path");
    nb::object data_text = data_p.is_none() ? nb::none() : text_of(data_p, srv::OplFile::Data, "data_path");
    nb::object model_arg = nb::str(model_p);
    nb::object data_arg = data_p.is_none() ? nb::none() : nb::object(nb::str(data_p));
    nb::object backend = ns.get("_solve_backend")(solver);
    nb::object solve = ns.get("solve");
    nb::dict kwargs;
    kwargs["solver"] = backend;
    // The package's solve takes the texts checked (and the names the strings road's own files
    // hold the client's texts under); a solve put in its place takes what its signature names.
    const Keywords takes = keywords_of(solve);
    auto give = [&](const char* key, nb::handle value) {
        if (takes.any || takes.names.count(key)) kwargs[key] = value;
    };
    give("model_text", model_text);
    give("data_text", data_text);
    if (own) {
        give("model_name", nb::str("model text"));
        give("data_name", nb::str("data text"));
    }
    srv::StdoutToStderr quiet;
    return dict_result(solve(model_arg, data_arg, **kwargs));
}

// Registers a written file of solve_from_strings, with its text, for the length of the call.
struct OwnFile {
    std::string path;
    OwnFile(nb::handle p, nb::handle text) : path(path_key(p)) {
        auto [at, fresh] = own_files().emplace(path, text.ptr());
        if (!fresh) Py_DECREF(at->second);
        at->second = text.ptr();
        Py_INCREF(text.ptr());
    }
    ~OwnFile() {
        auto found = own_files().find(path);
        if (found == own_files().end()) return;
        Py_DECREF(found->second);
        own_files().erase(found);
    }
    OwnFile(const OwnFile&) = delete;
    OwnFile& operator=(const OwnFile&) = delete;
};

nb::object solve_from_strings(nb::handle model_text, nb::handle data_text, nb::handle solver) {
    srv::arg_str(model_text, "model_text");
    srv::arg_opt_str(data_text, "data_text");
    srv::arg_str(solver, "solver");
    nb::object tmp = ns.get("tempfile").attr("TemporaryDirectory")();
    // The directory goes when the call ends, also when it fails; a failed
    // removal never hides the error that ended the call.
    return srv::with_context(
        tmp,
        [&](nb::object tmp_dir) -> nb::object {
            nb::object dir = ns.get("Path")(tmp_dir);
            nb::object model_file = dir / nb::str("model.mod");
            model_file.attr("write_text")(model_text, "encoding"_a = "utf-8");
            OwnFile own_model(model_file, model_text);
            nb::object data_file = nb::none();
            std::optional<OwnFile> own_data;
            if (!data_text.is_none()) {
                data_file = dir / nb::str("data.dat");
                data_file.attr("write_text")(data_text, "encoding"_a = "utf-8");
                own_data.emplace(data_file, data_text);
            }
            return dict_result(ns.get("solve_from_files")(model_file, data_file, "solver"_a = solver));
        },
        /*keep_original=*/true);
}

nb::object export_py_from_files(nb::handle model_path, nb::handle data_path, nb::handle solver) {
    srv::arg_str(solver, "solver");
    nb::object path_type = ns.get("Path");
    nb::object model_code = srv::read_opl_file(path_type(model_path), srv::OplFile::Model, "model_path");
    nb::object data_code = nb::none();
    if (srv::truthy(data_path))
        data_code = srv::read_opl_file(path_type(data_path), srv::OplFile::Data, "data_path");
    // The texts were read from the client's files: errors name them, as a solve of the files does.
    nb::object named = nb::module_::import_("vantel.vantel_core")
                           .attr("errors_named")(nb::str(path_type(model_path)),
                                                 srv::truthy(data_path) ? nb::object(nb::str(path_type(data_path)))
                                                                        : nb::object(nb::str("data text")));
    return srv::with_context(
        named,
        [&](nb::object) { return str_result(ns.get("_compile_to_python")(model_code, data_code, "solver"_a = solver)); },
        /*keep_original=*/true);
}

nb::object export_py_from_strings(nb::handle model_text, nb::handle data_text, nb::handle solver) {
    srv::arg_str(model_text, "model_text");
    srv::arg_opt_str(data_text, "data_text");
    srv::arg_str(solver, "solver");
    return str_result(ns.get("_compile_to_python")(model_text, data_text, "solver"_a = solver));
}

nb::object read_vantel_grammar() {
    nb::object root = ns.get("files")(ns.get("__package__"));
    nb::object resource = root / nb::str("grammars") / nb::str("Vantel grammar.md");
    return str_result(resource.attr("read_text")("encoding"_a = "utf-8"));
}

// The four tools with parameters: check, then hand over to the operation,
// whose build is bounded by the call's size.
template <bool Solve>
nb::object tool(const char* operation, const char* model_name, const char* data_name, nb::handle model,
                nb::handle data, nb::handle solver) {
    srv::arg_str(model, model_name);
    srv::arg_opt_str(data, data_name);
    srv::arg_str(solver, "solver");
    nb::object out = srv::bounded_call("Vantel MCP", [&] { return ns.get(operation)(model, data, solver); });
    return Solve ? dict_result(std::move(out)) : str_result(std::move(out));
}

nb::dict natives() {
    nb::dict fns;
    auto add = [&](const char* name, auto&& fn, auto... extra) { srv::add_native(fns, name, fn, extra...); };
    add("_read_text", &read_text, "path"_a.none());
    srv::add_solver_names(fns, ns);
    add("_compile_to_python", &compile_to_python, "model_text"_a.none(), "data_text"_a.none(), "solver"_a.none());
    add("solve_from_files", &solve_from_files, "model_path"_a.none(), "data_path"_a.none(), "solver"_a.none());
    add("solve_from_strings", &solve_from_strings, "model_text"_a.none(), "data_text"_a.none(),
        "solver"_a.none());
    add("export_py_from_files", &export_py_from_files, "model_path"_a.none(), "data_path"_a.none(),
        "solver"_a.none());
    add("export_py_from_strings", &export_py_from_strings, "model_text"_a.none(), "data_text"_a.none(),
        "solver"_a.none());
    add("read_vantel_grammar", &read_vantel_grammar);
    add("read_vantel_grammar_tool", []() { return str_result(ns.get("read_vantel_grammar")()); });
    add("solve_files_tool", [](nb::handle m, nb::handle d, nb::handle s) {
            return tool<true>("solve_from_files", "model_path", "data_path", m, d, s);
        }, "model_path"_a.none(), "data_path"_a.none(), "solver"_a.none());
    add("export_py_files_tool", [](nb::handle m, nb::handle d, nb::handle s) {
            return tool<false>("export_py_from_files", "model_path", "data_path", m, d, s);
        }, "model_path"_a.none(), "data_path"_a.none(), "solver"_a.none());
    add("solve_strings_tool", [](nb::handle m, nb::handle d, nb::handle s) {
            return tool<true>("solve_from_strings", "model_text", "data_text", m, d, s);
        }, "model_text"_a.none(), "data_text"_a.none(), "solver"_a.none());
    add("export_py_strings_tool", [](nb::handle m, nb::handle d, nb::handle s) {
            return tool<false>("export_py_from_strings", "model_text", "data_text", m, d, s);
        }, "model_text"_a.none(), "data_text"_a.none(), "solver"_a.none());
    return fns;
}

}  // namespace

VANTEL_MODULE(_dunmere, m) {
    ns.bind(m);
    m.attr("__doc__") = kModuleDoc;
    m.attr("tempfile") = nb::module_::import_("tempfile");
    srv::import_into(m, "importlib.resources", 0, {"files"});
    srv::import_into(m, "pathlib", 0, {"Path"});
    srv::import_into(m, "typing", 0, {"Optional", "Union"});
    srv::import_into(m, "mcp.server.fastmcp", 0, {"FastMCP"});
    srv::import_into(m, "", 1, {"solve"});
    srv::import_into(m, "vantel_core", 1, {"OPLCompiler"});
    srv::import_into(m, "_server_functions", 1, {"PathLike"});

    srv::bind_constants(m);
    m.attr("mcp") = m.attr("FastMCP")("Vantel MCP");

    srv::define_functions(m, "vantel._dunmere_functions", tools(), natives(), srv::Made::FromClient);
    srv::serve_if_main(m);
}
