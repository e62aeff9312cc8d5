// Files that a server's client names, and the quoting of their text in
// messages: a client may name any file the server can read, so what comes
// back must never be that file's content.
#include "support/server.hpp"

namespace vantel::server {

using namespace nb::literals;

nb::object read_opl_file(nb::handle path, OplFile kind, const char* param) {
    // The package's reader holds the rule (also for its own feedback service):
    // a regular file, bounded, read once, that parses as what it claims.
    nb::object reader = nb::module_::import_("vantel.vantel_core").attr("read_opl_file");
    return reader(path, kind == OplFile::Model ? "model" : "data", param);
}

namespace {

// A quote opens after no letter or digit and closes before none, so the
// apostrophe of "model's" quotes nothing.
constexpr const char* kQuoted = R"RE((?<!\w)'([^'\n]+)'(?!\w)|(?<!\w)"([^"\n]+)"(?!\w))RE";

nb::object shorten(nb::handle match, nb::handle keep, bool refused) {
    nb::object body = match.attr("group")(1);
    const char* quote = "'";
    if (body.is_none()) {
        body = match.attr("group")(2);
        quote = "\"";
    }
    if (truthy(keep.attr("__contains__")(body))) return match.attr("group")(0);
    if (refused) return nb::str(quote) + nb::str("...") + nb::str(quote);
    if (static_cast<size_t>(nb::len(body)) <= kMaxQuoted) return match.attr("group")(0);
    nb::object head = body[nb::slice(nb::none(), nb::int_(kMaxQuoted), nb::none())];
    return nb::str(quote) + head + nb::str("...") + nb::str(quote);
}

}  // namespace

nb::object cut_quoted(nb::handle text, nb::handle keep, bool refused) {
    nb::object repl = nb::cpp_function(
        [keep = nb::borrow(keep), refused](nb::handle m) { return shorten(m, keep, refused); }, nb::arg("match"));
    return nb::module_::import_("re").attr("sub")(kQuoted, repl, text);
}

void rewrite_message(nb::handle exc, nb::handle rewrite) {
    nb::object args = exc.attr("args");
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
        PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0)))
        exc.attr("args") = nb::make_tuple(rewrite(nb::handle(PyTuple_GET_ITEM(args.ptr(), 0))));
    // The package's errors keep their message apart as well.
    PyObject* message = PyObject_GetAttrString(exc.ptr(), "message");
    if (!message) {
        PyErr_Clear();
        return;
    }
    nb::object held = nb::steal(message);
    if (PyUnicode_Check(held.ptr()) && PyObject_SetAttrString(exc.ptr(), "message", rewrite(held).ptr()) < 0)
        PyErr_Clear();
}

void cut_quoted_message(nb::handle exc, nb::handle keep) {
    bool refused = truthy(nb::getattr(exc, "refused_content", nb::bool_(false)));
    nb::object cut = nb::cpp_function(
        [keep = nb::borrow(keep), refused](nb::handle text) { return cut_quoted(text, keep, refused); },
        nb::arg("text"));
    rewrite_message(exc, cut);
}

nb::object scrub_secrets(nb::handle value, Made made) {
    return nb::module_::import_("vantel.genai._strategy_base")
        .attr("scrub_held")(value, "whole"_a = made == Made::FromClient);
}

nb::object checked_result(nb::handle value, Made made) {
    return nb::module_::import_("vantel.genai._strategy_base")
        .attr("checked_result")(value, "whole"_a = made == Made::FromClient);
}

}  // namespace vantel::server
