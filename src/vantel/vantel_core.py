"""OPL front end entry points: parse model and data text, compile for a solver.

The parsing itself is native (``vantel._frontend``); this module wires the
front end to the code generators.
"""

from __future__ import annotations

import contextlib
import os
from typing import Any, Callable, Iterator, Optional, Union

from vantel import _frontend

__all__ = ["OPLCompiler", "errors_located", "errors_named", "generator_factory", "read_source", "read_opl_file", "results_key",
           "MAX_OPL_FILE_BYTES"]

# Model and data files named by someone else (a server's client) larger than this are refused unread.
MAX_OPL_FILE_BYTES = 64 * 1024 * 1024

# Solver names accepted by compile_model/solve, mapped to their back end.
_SOLVERS = {"scipy": "scipy", "highs": "scipy", "gurobi": "gurobi"}
# Where each back end's program leaves its results in `results_container`.
_RESULT_KEYS = {"scipy": "scipy_output", "gurobi": "gurobi_output"}


def _backend(solver: str) -> str:
    if not isinstance(solver, str):
        raise TypeError(f"solver must be a str, got {type(solver).__name__}")
    backend = _SOLVERS.get(solver.strip().lower())
    if backend is None:
        raise ValueError(f"Unknown solver {solver!r}: use 'scipy' (alias 'highs') or 'gurobi'")
    return backend


def results_key(solver: str) -> str:
    """The key under which the program for `solver` stores its results dictionary."""
    return _RESULT_KEYS[_backend(solver)]


def _missing_backend(exc: ImportError, backend: str, module: str) -> NotImplementedError:
    return NotImplementedError(
        f"The {backend} back end is not available in this build ({module} cannot be imported: "
        f"{exc}); models cannot be compiled for {backend!r} yet."
    )


def generator_factory(solver: str) -> Callable[[dict, dict], Any]:
    """The code-generator constructor for a solver name: ``factory(ast, data_dict)``.

    This is the one place where back ends are wired in. A back-end module
    that is not built yet gives NotImplementedError; other import failures
    (a broken back end) propagate unchanged.
    """
    backend = _backend(solver)
    if backend == "scipy":
        try:
            from vantel.corvale import SciPyCodeGenerator
        except ImportError as exc:
            if not (exc.name or "").startswith("vantel"):
                raise
            raise _missing_backend(exc, "SciPy", "vantel.corvale") from exc
        return lambda ast, data_dict: SciPyCodeGenerator(ast, data_dict, mode="csc")
    try:
        from vantel.fellmark import GurobiCodeGenerator
    except ImportError as exc:
        if not (exc.name or "").startswith("vantel"):
            raise
        raise _missing_backend(exc, "Gurobi", "vantel.fellmark") from exc
    return GurobiCodeGenerator


def read_source(path: Union[str, "os.PathLike[str]"], what: str = "model") -> str:
    """The text of a model or data file, read as UTF-8.

    `what` names the file in messages ("model", "data"). A file that is not
    UTF-8 raises SemanticError naming the file and the line and column of
    its first undecodable byte.
    """
    with open(os.fspath(path), "rb") as f:
        raw = f.read()
    return _decoded(raw, path, what)


def _decoded(raw: bytes, path, what: str, show_byte: bool = True) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        from vantel.wrenfold import SemanticError

        line_start = raw.rfind(b"\n", 0, exc.start) + 1
        line = raw.count(b"\n", 0, exc.start) + 1
        # Characters before the bad byte on its line, counted as decoded text.
        column = len(raw[line_start:exc.start].decode("utf-8", errors="replace")) + 1
        byte = f"byte 0x{raw[exc.start]:02x}" if show_byte else "the byte"
        err = SemanticError(
            f"Encoding error: the {what} file {os.fspath(path)!r} is not UTF-8 text: {byte} at line {line}, "
            f"column {column} cannot be read. Hint: save the file with the UTF-8 encoding (in most editors: Save "
            "As, Encoding UTF-8) and try again.",
            line,
        )
        # The line is the data file's: errors_located names that file.
        err.in_data = what == "data"
        err.column = column
        raise err from None


def _located(exc, where: str) -> None:
    """Names `where` (a file name, or "model text") in the text of `exc`, a
    SemanticError, beside its line (and the constraint it arose in):
    "Semantic Error (m.mod, Line 3, constraint 'ct[2]'): ...".
    Its `message` stays as it was; `filename` is set to `where`."""
    if getattr(exc, "filename", None) is not None:
        return
    line = getattr(exc, "lineno", None)
    message = getattr(exc, "message", None)
    if message is None:
        return
    at = f"{where}, Line {line}" if line else where
    constraint = getattr(exc, "constraint", None)
    if constraint is not None:
        at += f", constraint {constraint!r}"
    exc.filename = where
    exc.args = (f"Semantic Error ({at}): {message}",)


@contextlib.contextmanager
def errors_located(model: str, data: Optional[str]) -> Iterator[None]:
    """SemanticErrors raised inside name the file their line is in: `data`
    for errors of the data file, `model` for the others (the file names as
    the caller gave them, or "model text"/"data text")."""
    from vantel.wrenfold import SemanticError

    try:
        yield
    except SemanticError as exc:
        _located(exc, data if getattr(exc, "in_data", False) and data else model)
        raise


@contextlib.contextmanager
def errors_named(model: str, data: Optional[str]) -> Iterator[None]:
    """SemanticErrors raised inside that name "model text" or "data text" name
    the files `model` and `data` instead: texts that were read from those files."""
    from vantel.wrenfold import SemanticError

    try:
        yield
    except SemanticError as exc:
        name = {"model text": model, "data text": data}.get(getattr(exc, "filename", None))
        if name:
            exc.filename = None
            _located(exc, name)
        raise


def _path_for_text(exc, text, hint=None) -> None:
    """A syntax error in a text that is a file's path: the hint says that
    compile_model takes texts, or `hint` (with {path} for the path) what the
    caller takes (``exc`` is changed in place)."""
    message = getattr(exc, "message", None)
    if not isinstance(text, str) or not isinstance(message, str) or not message.startswith("Syntax error"):
        return
    path = text.strip()
    if not path or len(path) > 4096 or "\n" in path or ";" in path:
        return
    if not (path.endswith((".mod", ".dat")) or os.path.isfile(path)):
        return
    if hint is None:
        hint = ("compile_model takes the texts of the model and the data, not their paths ({path} is a path): read "
                "the files first, or call vantel.solve(model_path, data_path)")
    exc.message = message.split(" Hint:")[0] + " Hint: " + hint.format(path=repr(path))
    where, exc.filename = getattr(exc, "filename", None), None
    _located(exc, where or "model text")


class OPLCompiler:
    """Parses OPL models (.mod) and data (.dat) and compiles them into solver programs."""

    def parse_model(self, text: str, data: Optional[dict] = None, data_lines: Optional[dict] = None) -> dict:
        """The syntax tree of a model.

        With `data` (a data dictionary, possibly empty) every declaration that
        takes its value from the data must find it there, and the values are
        checked against their declarations; an entry whose value the model
        stores in another form (3.0 declared int) is replaced in `data` by
        that form, and an entry whose name the model does not declare is
        refused. Without `data` the data are not checked. `data_lines` (as
        parse_data fills it) gives each entry's line in the .dat text.
        """
        return _frontend.parse_model(text, data, data_lines)

    def parse_data(self, text: str, lines: Optional[dict] = None) -> dict:
        """The data dictionary of a .dat text; given a dict as `lines`, each
        entry's name is mapped there to its line in the text."""
        return _frontend.parse_data(text, lines)

    def parse(self, model_text: str, data_text: Optional[str] = None, *, model_name: str = "model text",
              data_name: str = "data text") -> tuple[dict, dict]:
        """``(ast, data_dict)`` of a model and its data, checked together.

        A SemanticError names the file its line is in (`model_name` or
        `data_name`) at the head of its message.
        """
        with errors_located(model_name, data_name):
            lines: dict = {}
            data = self.parse_data(data_text, lines) if data_text is not None else {}
            ast = self.parse_model(model_text, data, lines)
        return ast, data

    def compile_model(
        self, model_text: str, data_text: Optional[str] = None, solver: str = "scipy"
    ) -> tuple[dict, str, dict]:
        """Compile model and data text into the program text for `solver`.

        Returns ``(ast, program_text, data_dict)``.
        """
        factory = generator_factory(solver)
        from vantel.wrenfold import SemanticError

        try:
            ast, data = self.parse(model_text, data_text)
        except SemanticError as exc:
            _path_for_text(exc, data_text if getattr(exc, "in_data", False) else model_text)
            raise
        with errors_located("model text", "data text"):
            generator = factory(ast, data)
            program = generator.generate_code()
        return ast, program, data


def _refused(exc: BaseException) -> BaseException:
    # The file may be anything the process can read: its errors never quote
    # it, and a server takes this mark as the rule for what it shows of them.
    try:
        exc.refused_content = True
    except AttributeError:
        pass
    return exc


# What a refused file's error says went wrong: the compiler's own first words
# picked out of its message, never any part of it, for the message may quote
# the file. The first row whose words start the message (or, with "in", stand
# in it) gives the reason.
_REFUSALS = (
    ("in", "unterminated comment", "a comment that is never closed"),
    ("in", "unterminated string", "a string that is never closed"),
    ("in", "illegal character", "a character OPL does not use"),
    ("start", "syntax error in .dat file at end of file", "an unexpected end of the text"),
    ("start", "syntax error at end of file", "an unexpected end of the text"),
    ("start", "syntax error", "a syntax error"),
    ("start", "undeclared symbol", "a name that is not declared"),
    ("start", "duplicate", "a name or key given twice"),
    ("start", "type mismatch", "a type mismatch"),
    ("start", "unsupported", "a construct the compiler does not support"),
)


def _refusal(exc: BaseException, path, what: str, param: str) -> Exception:
    """The error for a file that does not read as OPL: the reason, the line and the column, and none of
    the file's text."""
    from vantel.wrenfold import SemanticError

    message = getattr(exc, "message", None) if isinstance(exc, SemanticError) else None
    line = getattr(exc, "lineno", None) if isinstance(exc, SemanticError) else None
    column = getattr(exc, "column", None) if isinstance(exc, SemanticError) else None
    if isinstance(message, str):
        lower = message.lower()
        reason = next((r for how, words, r in _REFUSALS
                       if (words in lower if how == "in" else lower.startswith(words))),
                      f"an error in the {what}")
    else:
        reason = f"an error the compiler reports ({type(exc).__name__})"
    where = ""
    if isinstance(line, int) and line > 0:
        where = f" at line {line}" + (f", column {column}" if isinstance(column, int) and column > 0 else "")
    refusal = SemanticError(
        f"{param} does not read as an OPL {what} file: {reason}{where}. None of the text of a refused file is "
        f"shown: the same text given as a text, not a path, gets the compiler's whole message. "
        f"Hint: open the file at that place; a model file (.mod) holds declarations, an objective and "
        f"constraints, a data file (.dat) assignments such as n = 3;",
        line if isinstance(line, int) and line > 0 else None)
    refusal.column = column if where and isinstance(column, int) else None
    _located(refusal, os.fspath(path))
    return _refused(refusal)


def _file_bytes(path, param: str, limit: int, limit_for: str) -> bytes:
    import stat

    flags = os.O_RDONLY
    # Not blocking on open: a FIFO put in a file's place would hang the call before it can be tested.
    for extra in ("O_NONBLOCK", "O_CLOEXEC", "O_BINARY", "O_NOCTTY"):
        flags |= getattr(os, extra, 0)
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        text = f"{param}: no such file: {os.path.abspath(path)}"
        if not os.path.isabs(path):
            text += f" (a relative path is resolved against the server's working directory, {os.getcwd()})"
        raise FileNotFoundError(text) from None
    try:
        # The descriptor's own status, so that the file tested is the file read.
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or _on_pseudo_fs(st):
            raise ValueError(f"{param} is not a regular file: {os.fspath(path)}")
        too_large = ValueError(f"{param} is larger than the limit of {_megabytes(limit)} {limit_for}: "
                               f"{os.fspath(path)}")
        if st.st_size > limit:
            raise too_large
        chunks, total = [], 0
        while True:
            chunk = os.read(fd, max(st.st_size + 1 - total, 64 * 1024))
            if not chunk:
                break
            total += len(chunk)
            if total > limit:
                raise too_large
            chunks.append(chunk)
        if total > st.st_size:
            # Kernel files say 0 bytes and hold more; a file that grows while read is not read either.
            raise ValueError(f"{param} is not a regular file (it holds more than its stated size): "
                             f"{os.fspath(path)}")
        return b"".join(chunks)
    finally:
        os.close(fd)


def _megabytes(n: int) -> str:
    return f"{n // 2**20} MB" if n % 2**20 == 0 else f"{n} bytes"


def _on_pseudo_fs(st) -> bool:
    """Whether a file lives on the kernel's /proc or /sys (its device is theirs)."""
    for root in ("/proc", "/sys"):
        try:
            if os.stat(root).st_dev == st.st_dev:
                return True
        except OSError:
            continue
    return False


def read_opl_file(path: Union[str, "os.PathLike[str]"], what: str = "model", param: Optional[str] = None, *,
                  limit: Optional[int] = None, limit_for: str = "for model and data files") -> str:
    """The text of a model (`what` "model") or data ("data") file named by someone else, read once.

    Only OPL comes back: a regular file of at most `limit` bytes
    (MAX_OPL_FILE_BYTES unless given; `limit_for` says what the limit is
    for), UTF-8, that parses as a model, or as data with at least one item
    (or blank). Errors name the file as `param`; an error about the file's
    text gives the reason, the line and the column and none of the text, and
    carries ``refused_content = True``.
    """
    if what not in ("model", "data"):
        raise ValueError(f"what must be 'model' or 'data', got {what!r}")
    param = param or f"{what}_file"
    raw = _file_bytes(path, param, MAX_OPL_FILE_BYTES if limit is None else limit, limit_for)
    try:
        text = _decoded(raw, path, what, show_byte=False)
    except Exception as exc:
        raise _refused(exc) from None
    del raw
    compiler = OPLCompiler()
    try:
        parsed = compiler.parse_model(text) if what == "model" else compiler.parse_data(text)
    except MemoryError:
        raise MemoryError(f"out of memory while parsing {param} ({len(text)} characters)") from None
    except Exception as exc:
        raise _refusal(exc, path, what, param) from None
    # The model parser refuses a model without items itself; data of comments only are refused here.
    if what == "data" and not parsed and text.strip():
        raise ValueError(f"{param}: {os.fspath(path)} is not an OPL data file (it holds no data item such as "
                         "n = 3;)")
    return text
