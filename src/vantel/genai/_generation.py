"""Model generation with a repair loop, and feedback on a model.

The loop is written once, as a generator that yields the conversation to send
and receives the reply text; `generative_solve` drives it with blocking calls
and `generative_solve_async` with awaited ones.
"""

from __future__ import annotations

import errno
import os
import re
import stat
import time
import weakref
from os import PathLike
from pathlib import Path
from typing import Generator, Optional, Union

from vantel import _calls

from ._http import request_limit
from ._strategy_base import LLMProvider, chat, chat_async, default_model, resolve_provider

__all__ = ["generative_solve", "generative_feedback", "generative_solve_async"]

PathArg = Union[str, PathLike]

# Generated models are checked against the back end that is always built.
_CHECK_SOLVER = "scipy"

_SYSTEM_PROMPT = """\
You write optimization models in Vantel, a subset of the OPL modelling language.
The grammar below is the complete list of what the compiler accepts; use nothing else.

Answer with exactly two fenced code blocks and nothing else of importance:
1. the model, in a block that starts with ```mod
2. its data, in a block that starts with ```dat (leave the block empty when the model needs no data)
Every parameter declared with `= ...;` in the model must be given in the data block.

{grammar}
"""

_REPAIR_PROMPT = """\
The model and data you gave do not compile:
{errors}

Reply with the corrected model and data, both complete, in the same two fenced blocks (```mod and ```dat)."""

_NO_MODEL = "The reply held no model: put the model in a fenced code block that starts with ```mod."

_FEEDBACK_SYSTEM = """\
You review optimization models written in Vantel, a subset of the OPL modelling language, and their data.
Answer the user's request about the model and data below clearly and concisely."""

_FEEDBACK_USER = """\
{prompt}

Model ({model_name}):
```mod
{model}
```

Data ({data_name}):
```dat
{data}
```"""

# A fenced block opens with a line of ``` or ~~~ and an optional tag, and
# closes at the next line holding only the same fence.
_FENCE_OPEN = re.compile(r"[ \t]*(```|~~~)[ \t]*([A-Za-z0-9_+.-]*)")
_FENCE_CLOSE = re.compile(r"[ \t]*(```|~~~)[ \t]*")
_MODEL_TAGS = {"mod", "model", "opl", "vantel"}
_DATA_TAGS = {"dat", "data"}


def _grammar() -> str:
    from importlib.resources import files

    return (files("vantel") / "grammars" / "Vantel grammar.md").read_text(encoding="utf-8")


def _fenced_blocks(reply: str) -> list:
    """(tag, body) of each fenced block, in one pass over the lines.

    An opening line without a closing one is an ordinary line. The next
    closing line of each fence is found from a table built backwards, so a
    reply full of unclosed fences costs no more than any other.
    """
    lines = reply.split("\n")
    closers = [m.group(1) if (m := _FENCE_CLOSE.fullmatch(line)) else None for line in lines]
    next_close = {"```": [None] * (len(lines) + 1), "~~~": [None] * (len(lines) + 1)}
    for i in range(len(lines) - 1, -1, -1):
        for fence, table in next_close.items():
            table[i] = i if closers[i] == fence else table[i + 1]
    blocks, i = [], 0
    while i < len(lines) - 1:  # an opening line ends with a line feed
        opening = _FENCE_OPEN.match(lines[i])
        close = next_close[opening.group(1)][i + 1] if opening else None
        if close is None:
            i += 1
            continue
        blocks.append((opening.group(2).lower(), "".join(line + "\n" for line in lines[i + 1:close])))
        i = close + 1
    return blocks


def _extract(reply: str) -> tuple[Optional[str], str]:
    """(model text, data text) from the fenced blocks of a reply; the model is None when missing."""
    blocks = _fenced_blocks(reply)
    model = next((body for tag, body in blocks if tag in _MODEL_TAGS), None)
    data = next((body for tag, body in blocks if tag in _DATA_TAGS), None)
    untagged = [body for tag, body in blocks if tag not in _MODEL_TAGS | _DATA_TAGS]
    if model is None and untagged:
        model = untagged.pop(0)
    if data is None and untagged:
        data = untagged.pop(0)
    return model, data if data is not None else ""


def _describe_error(exc: Exception) -> dict:
    """An error record: the message, the model line (or None) and the repair hint (or None)."""
    from vantel.wrenfold import SemanticError

    if isinstance(exc, SemanticError):
        message, lineno = str(exc.message), exc.lineno
    else:
        message, lineno = f"{type(exc).__name__}: {exc}", None
    hint = None
    if "Hint:" in message:
        message, hint = (part.strip() for part in message.split("Hint:", 1))
        hint = "Hint: " + hint
    return {"message": message, "line": lineno, "hint": hint}


def _error_text(err: dict) -> str:
    text = err["message"] if err["line"] is None else f"Line {err['line']}: {err['message']}"
    return f"{text}\n  {err['hint']}" if err["hint"] else text


def _compile_errors(model: str, data: str) -> list:
    from vantel.vantel_core import OPLCompiler

    try:
        OPLCompiler().compile_model(model, data, solver=_CHECK_SOLVER)
    except Exception as exc:  # every refusal of the compiler is fed back for repair
        return [_describe_error(exc)]
    return []


def _checked_path(path, name: str) -> Path:
    raw = os.fspath(path) if isinstance(path, (str, PathLike)) else None
    if not isinstance(raw, str):
        raise TypeError(f"{name} must be a path (str or os.PathLike of str), got {type(path).__name__}")
    if not raw:
        raise ValueError(f"{name} must not be empty")
    # The last part must name a file: "out/" names a directory (a Path would drop the "/"), as do "." and "..".
    last = re.split(r"[\\/]" if os.altsep else "/", raw)[-1]
    if last in ("", ".", ".."):
        raise ValueError(f"{name} names a directory, not a file: {raw}")
    return Path(raw)


# A directory on the way to an output is opened without following a link
# (and, where the system has it, only as a place to open files in: no read
# permission needed).
_DIR_FLAGS = os.O_RDONLY
for _flag in ("O_DIRECTORY", "O_NOFOLLOW", "O_CLOEXEC", "O_PATH"):
    _DIR_FLAGS |= getattr(os, _flag, 0)
_BY_DESCRIPTOR = os.open in os.supports_dir_fd and os.stat in os.supports_dir_fd


def _open_directory(directory: Path, name: str) -> Optional[int]:
    """A descriptor of `directory` as its path names it, opened one component at a time from the root (or
    the working directory), none of them followed as a link: a link on the way is refused. None where the
    system opens no file relative to a directory (its path is then only checked to be a directory)."""
    if not _BY_DESCRIPTOR:
        if not Path(directory).is_dir():
            raise FileNotFoundError(f"{name}: the directory {directory} does not exist")
        return None
    parts = directory.parts
    start = directory.anchor if directory.is_absolute() else os.curdir
    fd = os.open(start, _DIR_FLAGS)
    walked = Path(start)
    try:
        for part in parts[1:] if directory.is_absolute() else parts:
            walked = walked / part
            try:
                inner = os.open(part, _DIR_FLAGS, dir_fd=fd)
            except OSError as exc:
                raise _not_opened(exc, fd, part, walked, directory, name) from None
            os.close(fd)
            fd = inner
    except BaseException:
        os.close(fd)
        raise
    return fd


def _not_opened(exc: OSError, fd: int, part: str, walked: Path, directory: Path, name: str) -> OSError:
    """The error of a component `part` of an output's directory that did not open (relative to `fd`)."""
    try:
        link = stat.S_ISLNK(os.stat(part, dir_fd=fd, follow_symlinks=False).st_mode)
    except OSError:
        link = False
    where = f"the directory {directory}" if walked == directory else f"{walked}, on the way to {directory},"
    if link or exc.errno == errno.ELOOP:
        return OSError(f"{name}: {where} is a symbolic link; links are not followed")
    if exc.errno == errno.ENOENT:
        return FileNotFoundError(f"{name}: the directory {directory} does not exist")
    if exc.errno == errno.ENOTDIR:
        return NotADirectoryError(f"{name}: {where} is not a directory")
    return OSError(f"{name}: the directory {directory} cannot be opened: {exc.strerror or exc}")


class _Output:
    """An output file: its directory, opened once as the call is checked, and its name there. The file is
    made relative to that descriptor, so a directory on its path swapped later (for a link above all)
    changes nothing."""

    def __init__(self, path: Path, name: str):
        self.path, self.name = path, name
        self.dir_fd = _open_directory(path.parent, name)
        # Relative to the directory; the whole path where the system has no descriptors for directories.
        self.entry = (path.name or ".") if self.dir_fd is not None else os.fspath(path)
        self._close = weakref.finalize(self, os.close, self.dir_fd) if self.dir_fd is not None else None

    def close(self) -> None:
        if self._close is not None:
            self._close()
            self.dir_fd = -1  # a use after this fails, never reaches a descriptor that took the number

    def lstat(self, entry: Optional[str] = None) -> os.stat_result:
        return os.stat(entry or self.entry, dir_fd=self.dir_fd, follow_symlinks=False)

    def sibling(self, name: str) -> str:
        """The entry of a file called `name` in the output's directory."""
        return name if self.dir_fd is not None else os.path.join(os.path.dirname(self.entry), name)

    def open(self, entry: str, flags: int, mode: int = 0o777) -> int:
        return os.open(entry, flags, mode, dir_fd=self.dir_fd)

    def unlink(self, entry: str) -> None:
        os.unlink(entry, dir_fd=self.dir_fd)

    def replace_with(self, entry: str) -> None:
        """The output replaced by the file `entry` of its directory, at once: a rename, which follows no
        link at the output's name and leaves no moment without a whole file there."""
        os.replace(entry, self.entry, src_dir_fd=self.dir_fd, dst_dir_fd=self.dir_fd)


def _output(p: Path, name: str) -> _Output:
    # Checked before any request: a bad path must not cost a round of generation.
    out = _Output(p, name)
    try:
        try:
            st = out.lstat()
        except FileNotFoundError:
            st = None
        if st is not None and not stat.S_ISREG(st.st_mode):
            kind = "a symbolic link (links are not followed)" if stat.S_ISLNK(st.st_mode) else "not a regular file"
            raise ValueError(f"{name} is {kind}: {p}")
    except BaseException:
        out.close()
        raise
    return out


def _check_common(prompt, model_name, llm_provider) -> tuple[LLMProvider, str]:
    if not isinstance(prompt, str):
        raise TypeError(f"prompt must be a str, got {type(prompt).__name__}")
    if not prompt.strip():
        raise ValueError("prompt must not be empty")
    provider = resolve_provider(llm_provider)
    if model_name is None or model_name == "":
        return provider, default_model(provider)
    if not isinstance(model_name, str):
        raise TypeError(f"model_name must be a str, got {type(model_name).__name__}")
    return provider, model_name


def _check_iterations(iterations) -> int:
    if isinstance(iterations, bool) or not isinstance(iterations, int):
        raise TypeError(f"iterations must be an int, got {type(iterations).__name__}")
    if iterations < 1:
        raise ValueError(f"iterations must be at least 1, got {iterations}")
    return iterations


def _rounds(prompt: str, iterations: int, grammar: str) -> Generator[list, str, dict]:
    """Yields the conversation for each round, receives the reply; returns the outcome."""
    messages = [{"role": "system", "content": _SYSTEM_PROMPT.format(grammar=grammar)},
                {"role": "user", "content": prompt}]
    errors, best = [], None
    for round_no in range(1, iterations + 1):
        reply = yield messages
        messages.append({"role": "assistant", "content": reply})
        model, data = _extract(reply)
        if model is None:
            found = [{"message": _NO_MODEL, "line": None, "hint": None}]
        else:
            best = (model, data)
            found = _compile_errors(model, data)
            if not found:
                return {"rounds": round_no, "errors": errors, "compiled": True, "files": best}
        errors.extend(dict(err, round=round_no) for err in found)
        repair = _REPAIR_PROMPT.format(errors="\n".join(f"- {_error_text(err)}" for err in found))
        messages.append({"role": "user", "content": repair})
    return {"rounds": iterations, "errors": errors, "compiled": False, "files": best}


def _same_file(a: Path, b: Path) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)  # hard links, and names a case-insensitive file system folds together
    except OSError:
        return False  # one of them does not exist yet


# A new file is made without following a link, and only if its name is free.
_NEW_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL
for _flag in ("O_NOFOLLOW", "O_CLOEXEC", "O_NOCTTY", "O_BINARY"):
    _NEW_FLAGS |= getattr(os, _flag, 0)
_READ_FLAGS = os.O_RDONLY
for _flag in ("O_NOFOLLOW", "O_CLOEXEC", "O_NOCTTY", "O_BINARY"):
    _READ_FLAGS |= getattr(os, _flag, 0)


def _what(name: str) -> str:
    return name[:-len("_file")]  # "model", "data"


def _present(out: _Output) -> Optional[os.stat_result]:
    """The output's file as its directory holds it now (not followed if a link): None when there is none,
    else a regular file's status; an output that is anything else is refused."""
    try:
        st = out.lstat()
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(st.st_mode):
        raise OSError(f"{out.name} became a symbolic link during the call; links are not followed: {out.path}; "
                      "nothing was written")
    if not stat.S_ISREG(st.st_mode):
        raise OSError(f"{out.name} is no longer a regular file (it became something else during the call): "
                      f"{out.path}; nothing was written")
    return st


def _read_back(fd: int, size: int) -> bytes:
    chunks, at = [], 0
    while at <= size:  # one byte more than was written: a file that holds more is not what was written
        chunk = os.pread(fd, size + 1 - at, at)
        if not chunk:
            break
        chunks.append(chunk)
        at += len(chunk)
    return b"".join(chunks)


def _unchanged(out: _Output, before: Optional[os.stat_result]) -> str:
    return f"{out.path} is unchanged" if before is not None else f"{out.path} was not made"


def _staging_name() -> str:
    """A free name for a new file beside an output: short and of one length whatever the output's name (a
    name the file system takes, of up to its limit in bytes, leaves no room for more)."""
    import secrets

    return f".vantel-{secrets.token_hex(8)}.tmp"


def _staged(out: _Output, raw: bytes, before: Optional[os.stat_result]) -> str:
    """A new file beside the output, holding `raw` whole (written, flushed to the disk and read back), with
    the permissions of the file it is to replace: its entry. Any failure (a full disk, a quota, a limit on a
    file's size) leaves the output as it was and says so."""
    entry = out.sibling(_staging_name())
    try:
        fd = out.open(entry, _NEW_FLAGS, 0o666 if before is None else 0o600)
    except OSError as exc:
        raise OSError(f"the generated {_what(out.name)} cannot be written beside {out.path}: "
                      f"{exc.strerror or exc}; {_unchanged(out, before)}") from None
    try:
        try:
            if before is not None:
                os.fchmod(fd, stat.S_IMODE(before.st_mode))
            view, at = memoryview(raw), 0
            while at < len(raw):
                at += os.write(fd, view[at:])
            os.fsync(fd)
        finally:
            os.close(fd)
        fd = out.open(entry, _READ_FLAGS)
        try:
            held = _read_back(fd, len(raw))
        finally:
            os.close(fd)
        if held != raw:
            raise OSError(errno.EIO, "the file written does not hold what was written")
    except OSError as exc:
        try:
            out.unlink(entry)
        except OSError:
            pass
        raise OSError(f"the generated {_what(out.name)} cannot be written to {out.path}: {exc.strerror or exc}; "
                      f"{_unchanged(out, before)}") from None
    return entry


def _kept_copy(out: _Output, before: os.stat_result) -> str:
    """A second name, beside the output, for the file it holds now: a hard link, or where the file system
    makes none a copy of its bytes and permissions; so that the output can be put back as it was."""
    entry = out.sibling(_staging_name())
    try:
        os.link(out.entry, entry, src_dir_fd=out.dir_fd, dst_dir_fd=out.dir_fd, follow_symlinks=False)
        return entry
    except (OSError, NotImplementedError):
        pass
    try:
        fd = out.open(out.entry, _READ_FLAGS)
        try:
            old = _read_back(fd, os.fstat(fd).st_size)
        finally:
            os.close(fd)
    except OSError as exc:
        raise OSError(f"{out.path} cannot be kept to put back should the other file fail: "
                      f"{exc.strerror or exc}; both files are unchanged") from None
    return _staged(out, old, before)


def _write_files(model_file: _Output, data_file: _Output, model: str, data: str) -> None:
    """Replaces (or makes) both files, or neither: each is written whole to a new file in its directory and
    renamed over the output, and the model as it was is kept under a second name until the data is in
    place too; should the data fail, the model is put back. A failure never leaves an output cut short or
    emptied, nor one file new and the other old. Nothing is written unless both outputs are regular files
    (or absent) and two different files; a failure names what is unchanged."""
    outputs = ((model_file, model.encode("utf-8")), (data_file, data.encode("utf-8")))
    staged: list = []  # (output, entry of a new file) not yet renamed over it, removed in the end
    try:
        before = [_present(out) for out, _ in outputs]
        a, b = before
        if a is not None and b is not None and (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino):
            raise OSError(f"{model_file.path} and {data_file.path} are one file; the model and the data need two "
                          "different files")
        new = []
        for (out, raw), st in zip(outputs, before):
            new.append(_staged(out, raw, st))
            staged.append((out, new[-1]))
        # Nothing became something else meanwhile: what is replaced is what was checked.
        for (out, _), st in zip(outputs, before):
            now = _present(out)
            if (now is None) != (st is None) or (now is not None and (now.st_dev, now.st_ino) != (st.st_dev,
                                                                                                  st.st_ino)):
                raise OSError(f"{out.name} was replaced by another file during the call: {out.path}; nothing was "
                              "written")
        old_model = _kept_copy(model_file, a) if a is not None else None
        if old_model is not None:
            staged.append((model_file, old_model))
        try:
            model_file.replace_with(new[0])
        except OSError as exc:
            raise OSError(f"the generated model cannot be written to {model_file.path}: {exc.strerror or exc}; "
                          f"{_unchanged(model_file, a)}; {_unchanged(data_file, b)}") from None
        staged.remove((model_file, new[0]))
        try:
            data_file.replace_with(new[1])
        except OSError as exc:
            reason = exc.strerror or exc
            try:
                if old_model is not None:
                    model_file.replace_with(old_model)
                    staged.remove((model_file, old_model))
                else:
                    model_file.unlink(model_file.entry)
            except OSError as undo:
                raise OSError(f"the generated data cannot be written to {data_file.path}: {reason}; "
                              f"{_unchanged(data_file, b)}; the model was written to {model_file.path} and its "
                              f"old file could not be put back: {undo.strerror or undo}") from None
            raise OSError(f"the generated data cannot be written to {data_file.path}: {reason}; "
                          f"{_unchanged(data_file, b)}; {_unchanged(model_file, a)}") from None
        staged.remove((data_file, new[1]))
    finally:
        for out, entry in staged:
            try:
                out.unlink(entry)
            except OSError:
                pass
        model_file.close()
        data_file.close()


def _finish(outcome: dict, provider: LLMProvider, model: str, iterations: int, model_file: _Output,
            data_file: _Output, started: float, return_statistics: bool) -> Optional[dict]:
    files = outcome["files"]
    if files is not None:
        # In a server call the files are written as the reply is sent, never after a cancel.
        _calls.defer(lambda: _write_files(model_file, data_file, *files))
    else:
        _close(model_file, data_file)
    if not return_statistics:
        return None
    return {
        "status": "compiled" if outcome["compiled"] else "failed",
        "compiled": outcome["compiled"],
        "rounds": outcome["rounds"],
        "iterations": iterations,
        "errors": outcome["errors"],
        "files_written": files is not None,
        "model_file": str(model_file.path),
        "data_file": str(data_file.path),
        "provider": provider.value,
        "model": model,
        "elapsed_seconds": round(time.monotonic() - started, 3),
    }


def _prepare(prompt, model_file, data_file, iterations, model_name, llm_provider):
    provider, model = _check_common(prompt, model_name, llm_provider)
    iterations = _check_iterations(iterations)
    model_path, data_path = _checked_path(model_file, "model_file"), _checked_path(data_file, "data_file")
    # Refused before any request: the data would be written over the model.
    if _same_file(model_path, data_path):
        raise ValueError(f"model_file and data_file name the same file ({model_path}): the data would be "
                         "written over the model; give two different paths")
    model_out = _output(model_path, "model_file")
    try:
        data_out = _output(data_path, "data_file")
    except BaseException:
        model_out.close()
        raise
    return provider, model, iterations, model_out, data_out


def _close(*outputs: _Output) -> None:
    for out in outputs:
        out.close()


def generative_solve(prompt: str, model_file: PathArg, data_file: PathArg, iterations: int = 5,
                     return_statistics: bool = True, model_name: Optional[str] = None,
                     llm_provider: Union[LLMProvider, str, None] = None) -> Optional[dict]:
    """Generate a model and its data from `prompt` and write them to `model_file` and `data_file`.

    The language model is asked for a model and data in the documented grammar;
    each compile error (message, line, hint) goes back to it for repair, for at
    most `iterations` rounds. The last model produced is written even when it
    does not compile. Returns the statistics (status "compiled" or "failed",
    rounds, errors, files, provider, model) unless `return_statistics` is false.
    """
    provider, model, iterations, model_out, data_out = _prepare(
        prompt, model_file, data_file, iterations, model_name, llm_provider)
    started = time.monotonic()
    rounds = _rounds(prompt, iterations, _grammar())
    try:
        messages = next(rounds)
        while True:
            _calls.check_cancelled()
            messages = rounds.send(chat(provider, model, messages))
    except StopIteration as stop:
        outcome = stop.value
    except BaseException:
        _close(model_out, data_out)
        raise
    return _finish(outcome, provider, model, iterations, model_out, data_out, started, return_statistics)


async def generative_solve_async(prompt: str, model_file: PathArg, data_file: PathArg, iterations: int = 5,
                                 return_statistics: bool = True, model_name: Optional[str] = None,
                                 llm_provider: Union[LLMProvider, str, None] = None) -> Optional[dict]:
    """`generative_solve` with awaited requests."""
    provider, model, iterations, model_out, data_out = _prepare(
        prompt, model_file, data_file, iterations, model_name, llm_provider)
    started = time.monotonic()
    rounds = _rounds(prompt, iterations, _grammar())
    try:
        messages = next(rounds)
        while True:
            _calls.check_cancelled()
            messages = rounds.send(await chat_async(provider, model, messages))
    except StopIteration as stop:
        outcome = stop.value
    except BaseException:
        _close(model_out, data_out)
        raise
    return _finish(outcome, provider, model, iterations, model_out, data_out, started, return_statistics)


def generative_feedback(prompt: str, model_file: PathArg, data_file: Optional[PathArg],
                        model_name: Optional[str] = None,
                        llm_provider: Union[LLMProvider, str, None] = None) -> str:
    """Ask the language model `prompt` about the model and data in the two files; returns its answer.

    `data_file` may be None or empty for a model without data. Only OPL is
    sent: each file is read once and must parse as what it claims to be (a
    model, data), and the text checked is the text sent.
    """
    from vantel.vantel_core import read_opl_file

    provider, model = _check_common(prompt, model_name, llm_provider)
    model_path = _checked_path(model_file, "model_file")
    data_path = None if data_file is None or data_file == "" else _checked_path(data_file, "data_file")
    # A file larger than a request may carry is refused before it is read or parsed.
    limit = {"limit": request_limit(), "limit_for": "of what a request to a language model may carry"}
    model_text = read_opl_file(model_path, "model", "model_file", **limit)
    data_text = read_opl_file(data_path, "data", "data_file", **limit) if data_path else ""
    user = _FEEDBACK_USER.format(prompt=prompt, model_name=model_path.name, model=model_text,
                                 data_name=data_path.name if data_path else "none", data=data_text)
    messages = [{"role": "system", "content": _FEEDBACK_SYSTEM}, {"role": "user", "content": user}]
    _calls.check_cancelled()
    return chat(provider, model, messages)
