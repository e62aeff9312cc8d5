// Files that a server's client names, and the quoting of their text in
// messages: a client may name any file the server can read, so what comes
// back must never be that file's content.
#include <algorithm>
#include <string>
#include <string_view>

#include "support/server.hpp"

namespace vantel::server {

using namespace nb::literals;

namespace {

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// Where the next token starts after blanks and comments, as the front end
// skips them; npos when the text ends first, also inside a block comment
// that never closes (the front end reports that itself, quoting nothing).
size_t next_token(std::string_view s, size_t i) {
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            ++i;
        } else if (s.substr(i, 2) == "//") {
            i = s.find('\n', i);
            if (i == std::string_view::npos) return i;
        } else if (s.substr(i, 2) == "/*") {
            i = s.find("*/", i + 2);
            if (i == std::string_view::npos) return i;
            i += 2;
        } else {
            return i;
        }
    }
    return std::string_view::npos;
}

std::string_view word_at(std::string_view s, size_t i) {
    if (!ident_start(s[i])) return {};
    size_t end = i + 1;
    while (end < s.size() && ident_char(s[end])) ++end;
    return s.substr(i, end - i);
}

// Words that can open an OPL model: its declarations, objective, constraint
// blocks and scripts, and the directives the front end refuses by name.
constexpr std::string_view kModelOpeners[] = {
    "assert", "boolean", "constraint", "constraints", "dexpr", "dvar", "execute", "float", "include", "int",
    "main", "maximize", "minimize", "ordered", "range", "reversed", "setof", "sorted", "string", "subject",
    "tuple", "using",
};
// Data items other than `name = value;` that the front end refuses by name.
constexpr std::string_view kDataOpeners[] = {"DBConnection", "SheetConnection", "include", "prepare"};

template <size_t N>
bool listed(const std::string_view (&words)[N], std::string_view w) {
    return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

// Whether the first token of `s` can begin OPL of that kind. Text with no
// token at all passes: the front end's own message for it quotes nothing.
bool opens_as_opl(std::string_view s, OplFile kind) {
    size_t i = next_token(s, s.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0);
    if (i == std::string_view::npos) return true;
    std::string_view w = word_at(s, i);
    if (kind == OplFile::Model) return w.empty() ? (s[i] == '{' || s[i] == ';') : listed(kModelOpeners, w);
    if (w.empty()) return false;
    if (listed(kDataOpeners, w)) return true;
    size_t j = next_token(s, i + w.size());
    return j != std::string_view::npos && s[j] == '=' && s.substr(j, 2) != "==" && s.substr(j, 2) != "=>";
}

[[noreturn]] void raise_with(PyObject* type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

nb::object message(const char* format, nb::handle a, nb::handle b = nb::none()) {
    return nb::str(format).attr("format")(a, b);
}

// Closes a descriptor when the read ends, keeping any exception on its way out.
struct Descriptor {
    nb::handle os;
    nb::object fd;
    ~Descriptor() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* done = PyObject_CallMethod(os.ptr(), "close", "O", fd.ptr());
        if (done) Py_DECREF(done);
        else PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
};

nb::object file_bytes(nb::handle path, const char* param) {
    nb::module_ os = nb::module_::import_("os");
    nb::object name = nb::str(param);
    // Not blocking on open: a FIFO put in a file's place would otherwise
    // hang the call before the descriptor can be tested.
    int flags = nb::cast<int>(os.attr("O_RDONLY"));
    for (const char* extra : {"O_NONBLOCK", "O_CLOEXEC", "O_BINARY"})
        flags |= nb::cast<int>(nb::getattr(os, extra, nb::int_(0)));
    nb::object fd;
    try {
        fd = os.attr("open")(path, flags);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        nb::object where = os.attr("path").attr("abspath")(path);
        nb::object text = message("{}: no such file: {}", name, where);
        if (!truthy(os.attr("path").attr("isabs")(path)))
            text = text + message(" (a relative path is resolved against the server's working directory, {})",
                                  os.attr("getcwd")());
        raise_with(PyExc_FileNotFoundError, text);
    }
    Descriptor closing{os, fd};
    // The descriptor's own status, so the file tested is the file read.
    nb::object st = os.attr("fstat")(fd);
    if (!truthy(nb::module_::import_("stat").attr("S_ISREG")(st.attr("st_mode"))))
        raise_with(PyExc_ValueError, message("{} is not a regular file: {}", name, nb::str(path)));
    long long size = nb::cast<long long>(st.attr("st_size"));
    auto too_large = [&] {
        raise_with(PyExc_ValueError,
                   message("{} is larger than the limit of 64 MB for model and data files: {}", name, nb::str(path)));
    };
    if (size > kMaxFileBytes) too_large();
    // Some files (those of /proc) say 0 and hold more: read to the end, never past the limit.
    nb::list chunks;
    long long total = 0;
    long long want = size > 0 ? size + 1 : 64 * 1024;
    while (true) {
        nb::object chunk = os.attr("read")(fd, want);
        Py_ssize_t got = PyBytes_GET_SIZE(chunk.ptr());
        if (got == 0) break;
        total += got;
        if (total > kMaxFileBytes) too_large();
        chunks.append(chunk);
        want = 64 * 1024;
    }
    return nb::bytes("").attr("join")(chunks);
}

}  // namespace

nb::object read_opl_file(nb::handle path, OplFile kind, const char* param) {
    const char* what = kind == OplFile::Model ? "model" : "data";
    nb::object raw = file_bytes(path, param);
    nb::object text;
    try {
        text = raw.attr("decode")("utf-8");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        // The package's reader names the file, line and column of the bad byte.
        nb::module_::import_("vantel.vantel_core").attr("read_source")(path, what);
        throw;
    }
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!utf8) throw nb::python_error();
    if (!opens_as_opl(std::string_view(utf8, static_cast<size_t>(n)), kind)) {
        nb::object text_of = kind == OplFile::Model
            ? message("{}: {} is not an OPL model file (a model starts with a declaration, an objective or a "
                      "constraint block)", nb::str(param), nb::str(path))
            : message("{}: {} is not an OPL data file (a data file starts with an assignment such as n = 3;)",
                      nb::str(param), nb::str(path));
        raise_with(PyExc_ValueError, text_of);
    }
    return text;
}

namespace {

// A quote opens after no letter or digit and closes before none, so the
// apostrophe of "model's" quotes nothing.
constexpr const char* kQuoted = R"RE((?<!\w)'([^'\n]+)'(?!\w)|(?<!\w)"([^"\n]+)"(?!\w))RE";

nb::object shorten(nb::handle match, nb::handle keep) {
    nb::object body = match.attr("group")(1);
    const char* quote = "'";
    if (body.is_none()) {
        body = match.attr("group")(2);
        quote = "\"";
    }
    if (static_cast<size_t>(nb::len(body)) <= kMaxQuoted || truthy(keep.attr("__contains__")(body)))
        return match.attr("group")(0);
    nb::object head = body[nb::slice(nb::none(), nb::int_(kShownQuoted), nb::none())];
    return nb::str(quote) + head + nb::str("...") + nb::str(quote);
}

}  // namespace

nb::object cut_quoted(nb::handle text, nb::handle keep) {
    nb::object repl = nb::cpp_function([keep = nb::borrow(keep)](nb::handle m) { return shorten(m, keep); },
                                       nb::arg("match"));
    return nb::module_::import_("re").attr("sub")(kQuoted, repl, text);
}

void cut_quoted_message(nb::handle exc, nb::handle keep) {
    nb::object args = exc.attr("args");
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
        PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0)))
        exc.attr("args") = nb::make_tuple(cut_quoted(PyTuple_GET_ITEM(args.ptr(), 0), keep));
    // The package's errors keep their message apart as well.
    PyObject* message = PyObject_GetAttrString(exc.ptr(), "message");
    if (!message) {
        PyErr_Clear();
        return;
    }
    nb::object held = nb::steal(message);
    if (PyUnicode_Check(held.ptr()) && PyObject_SetAttrString(exc.ptr(), "message", cut_quoted(held, keep).ptr()) < 0)
        PyErr_Clear();
}

}  // namespace vantel::server
