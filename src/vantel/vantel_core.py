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


def _decoded(raw: bytes, path, what: str) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        from vantel.wrenfold import SemanticError

        line_start = raw.rfind(b"\n", 0, exc.start) + 1
        line = raw.count(b"\n", 0, exc.start) + 1
        # Characters before the bad byte on its line, counted as decoded text.
        column = len(raw[line_start:exc.start].decode("utf-8", errors="replace")) + 1
        raise SemanticError(
            f"Encoding error: the {what} file {os.fspath(path)!r} is not UTF-8 text: byte "
            f"0x{raw[exc.start]:02x} at line {line}, column {column} cannot be read. Hint: save the file "
            "with the UTF-8 encoding (in most editors: Save As, Encoding UTF-8) and try again.",
            line,
        ) from None


def _located(exc, where: str) -> None:
    """Names `where` (a file name, or "model text") in the text of `exc`, a
    SemanticError, beside its line: "Semantic Error (m.dat, Line 3): ...".
    Its `message` stays as it was; `filename` is set to `where`."""
    if getattr(exc, "filename", None) is not None:
        return
    line = getattr(exc, "lineno", None)
    message = getattr(exc, "message", None)
    if message is None:
        return
    at = f"{where}, Line {line}" if line else where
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
        ast, data = self.parse(model_text, data_text)
        with errors_located("model text", "data text"):
            generator = factory(ast, data)
            program = generator.generate_code()
        return ast, program, data


def _refused(exc: BaseException) -> BaseException:
    # The message may quote what the file holds, and the file may be anything
    # the process can read: servers show such quotes cut short.
    try:
        exc.refused_content = True
    except AttributeError:
        pass
    return exc


def _file_bytes(path, param: str) -> bytes:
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
        too_large = ValueError(f"{param} is larger than the limit of {MAX_OPL_FILE_BYTES // (1024 * 1024)} MB "
                               f"for model and data files: {os.fspath(path)}")
        if st.st_size > MAX_OPL_FILE_BYTES:
            raise too_large
        chunks, total = [], 0
        while True:
            chunk = os.read(fd, max(st.st_size + 1 - total, 64 * 1024))
            if not chunk:
                break
            total += len(chunk)
            if total > MAX_OPL_FILE_BYTES:
                raise too_large
            chunks.append(chunk)
        if total > st.st_size:
            # Kernel files say 0 bytes and hold more; a file that grows while read is not read either.
            raise ValueError(f"{param} is not a regular file (it holds more than its stated size): "
                             f"{os.fspath(path)}")
        return b"".join(chunks)
    finally:
        os.close(fd)


def _on_pseudo_fs(st) -> bool:
    """Whether a file lives on the kernel's /proc or /sys (its device is theirs)."""
    for root in ("/proc", "/sys"):
        try:
            if os.stat(root).st_dev == st.st_dev:
                return True
        except OSError:
            continue
    return False


def read_opl_file(path: Union[str, "os.PathLike[str]"], what: str = "model", param: Optional[str] = None) -> str:
    """The text of a model (`what` "model") or data ("data") file named by someone else, read once.

    Only OPL comes back: a regular file of at most MAX_OPL_FILE_BYTES, UTF-8,
    that parses as a model, or as data with at least one item (or blank).
    Errors name the file as `param`; an error that may quote the file's text
    carries ``refused_content = True``.
    """
    if what not in ("model", "data"):
        raise ValueError(f"what must be 'model' or 'data', got {what!r}")
    param = param or f"{what}_file"
    raw = _file_bytes(path, param)
    try:
        text = _decoded(raw, path, what)
    except Exception as exc:
        raise _refused(exc) from None
    compiler = OPLCompiler()
    try:
        with errors_located(os.fspath(path), os.fspath(path)):
            parsed = compiler.parse_model(text) if what == "model" else compiler.parse_data(text)
    except Exception as exc:
        raise _refused(exc) from None
    # The model parser refuses a model without items itself; data of comments only are refused here.
    if what == "data" and not parsed and text.strip():
        raise ValueError(f"{param}: {os.fspath(path)} is not an OPL data file (it holds no data item such as "
                         "n = 3;)")
    return text
