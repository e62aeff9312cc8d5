"""The one HTTP layer of the language-model clients (httpx).

Requests are plain records; both calls (`send` and `send_async`) send them
the same way and turn every failure into LLMServiceError. Secrets travel in
headers only. An error reply is told by its HTTP status and the provider's
own message field, never its body, and every error text is scrubbed of the
secrets in any form an endpoint may echo them (case, order, separators, URL,
base64, base32, hex, octal and decimal codes, JSON and HTML escapes). A
request body is scrubbed the same way before it leaves: it carries the
client's text, which may hold any of the secrets this process knows, and no
endpoint needs one in a body.

The work of a request is bounded: one deadline for all of it (connecting,
sending, every byte of the reply), the bytes of the reply counted as they
are inflated, a step at a time, and joined into one buffer, a reply whose
decoded value would take more than a few times its limit in memory (or nest
deeper than any reply does) refused before it is decoded, the body sent
refused beyond its own limit, and a request of a server call that is
cancelled is stopped and its connection closed: one cancelled before it
connects, or before its headers or its body go out, sends nothing more.
The pages of a model listing share one limit and one deadline. Every
request goes through one client on one event loop of the process's own.
"""

from __future__ import annotations

import asyncio
import base64
import bisect
import functools
import logging
import os
import re
import threading
import time
import unicodedata
from dataclasses import dataclass, field
from typing import Any, Optional
from urllib.parse import quote, quote_plus, unquote, urlsplit, urlunsplit

__all__ = ["LLMServiceError", "Whole", "Request", "ReplyBudget", "send", "send_async", "request_timeout", "reply_limit",
           "request_limit", "redact", "scrub", "secrets_in", "provider_words", "display_url", "watch_client_logs",
           "redacting_records", "RedactingStream"]

DEFAULT_TIMEOUT = 300.0  # seconds; reasoning models can take minutes per reply
TIMEOUT_ENV = "VANTEL_LLM_TIMEOUT"
# Far beyond any model's reply, and far beyond any model's context.
DEFAULT_REPLY_LIMIT = DEFAULT_REQUEST_LIMIT = 16 * 2**20
REPLY_LIMIT_ENV = "VANTEL_LLM_MAX_REPLY_BYTES"
REQUEST_LIMIT_ENV = "VANTEL_LLM_MAX_REQUEST_BYTES"
_MAX_ERROR_DETAIL = 200  # characters of a provider's words (a message, a transport error) kept in ours
# A reply's decoded value may take at most this many times the reply limit in
# memory, and nest this deep: beyond either it is refused before it is built.
_DECODED_MULTIPLE = 8
_MAX_DEPTH = 500
# How often a request in flight looks whether its server call was cancelled (seconds).
_CANCEL_POLL = 0.05
# The content encodings a reply may come in, one at most (inflated a bounded step at a time).
_ENCODINGS = ("identity", "gzip", "deflate")


class LLMServiceError(RuntimeError):
    """A language-model service could not be reached or answered with an error."""


@dataclass(frozen=True)
class Request:
    provider: str
    method: str
    # Headers carry keys, and a base URL may carry a password: left out of
    # repr() so that no log line shows them.
    url: str = field(repr=False)
    headers: dict = field(default_factory=dict, repr=False)
    json: Optional[Any] = field(default=None, repr=False)
    params: Optional[dict] = None
    secrets: tuple = field(default=(), repr=False)
    # Shared by the requests of one listing (its pages): their limit and deadline.
    budget: Optional["ReplyBudget"] = field(default=None, repr=False, compare=False)

    def describe(self) -> str:
        return f"{self.method} {display_url(self.url)}"


class ReplyBudget:
    """What the replies of several requests (the pages of one model listing) may take together: the bytes
    of one reply limit, and one deadline of one request's timeout from now."""

    def __init__(self):
        self.left = reply_limit()
        self.deadline = time.monotonic() + request_timeout()


def _positive(name: str, default, kind):
    """A positive number of seconds (`kind` float) or bytes (int) from the environment variable `name`,
    read at call time; `default` when it is not set."""
    raw = os.environ.get(name)
    if raw is None or not raw.strip():
        return default
    unit = "seconds" if kind is float else "bytes"
    try:
        value = kind(raw)
    except ValueError:
        raise ValueError(f"{name} must be a {'' if kind is float else 'whole '}number of {unit}, got {raw!r}") \
            from None
    if not (value > 0 and value != float("inf")):
        raise ValueError(f"{name} must be a positive number of {unit}, got {raw!r}")
    return value


def request_timeout() -> float:
    """Seconds allowed for a whole request, from connecting to the last byte of the reply."""
    return _positive(TIMEOUT_ENV, DEFAULT_TIMEOUT, float)


def reply_limit() -> int:
    """Bytes of a reply read at most, counted after decoding."""
    return _positive(REPLY_LIMIT_ENV, DEFAULT_REPLY_LIMIT, int)


def request_limit() -> int:
    """Bytes of a request body sent at most."""
    return _positive(REQUEST_LIMIT_ENV, DEFAULT_REQUEST_LIMIT, int)


def _size(n: int) -> str:
    return f"{n / 2**20:.3g} MB" if n >= 2**20 else f"{n} bytes"


def display_url(url: str) -> str:
    """The URL without user info, query or fragment: safe for messages."""
    try:
        parts = urlsplit(url)
    except ValueError:
        return "<invalid URL>"
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    try:
        port = parts.port
    except ValueError:
        port = None
    netloc = f"{host}:{port}" if port is not None else host
    return urlunsplit((parts.scheme, netloc, parts.path, "", ""))


def _split_userinfo(url: str) -> tuple[str, Optional[tuple[str, str]]]:
    """The URL without user info, and the (user, password) it held for basic authentication.

    The HTTP client logs every request's URL: a password written into a base
    URL travels in the Authorization header instead, as it would anyway.
    """
    try:
        parts = urlsplit(url)
    except ValueError:
        return url, None  # the client refuses it with its own error
    user_info, at, host_port = parts.netloc.rpartition("@")
    if not at:
        return url, None
    user, _, password = user_info.partition(":")
    bare = urlunsplit((parts.scheme, host_port, parts.path, parts.query, parts.fragment))
    return bare, (unquote(user), unquote(password))


def _aligned(encode, group: int, raw: bytes) -> list:
    """What `encode` (base64: 3 bytes to 4 characters; base32: 5 to 8) writes of `raw` inside a longer
    text, whatever its alignment: for each offset, the characters that only `raw` decides."""
    out = []
    per = {3: 6, 5: 5}[group]  # bits per character
    for shift in range(group):
        encoded = encode(b"\0" * shift + raw).decode("ascii")
        out.append(encoded[(8 * shift + per - 1) // per:(8 * (shift + len(raw))) // per])
    return out


class Whole(str):
    """A secret found only where it stands whole, as a token of its own (see `_token_runs`), as written or
    in a whole standard encoding: a value made of words (a placeholder key such as `lm-studio`, a base
    URL's user information such as `user:pass`), whose pieces and words are the user's words too."""

    __slots__ = ()


def _echo_forms(secret: str) -> set:
    """(form, window, whole) for each form in which an endpoint may echo `secret`.

    As written, URL-, base64- and hex-encoded (a piece of 8 characters, or
    the whole form when shorter); decimal and octal codes of its characters
    (16 digits), JSON's \\u escapes (20 characters), HTML's numeric entities,
    base32, and base64 twice over (the whole form only when it holds a full
    window: short ones would match too much). Base64 and base32 of a secret
    embedded in a longer text depend on its alignment, so each alignment is
    kept without the characters that its neighbours would change.
    """
    raw = secret.encode("utf-8", "surrogatepass")
    plain = {secret, unquote(secret), quote(secret, safe=""), quote_plus(secret),
             # Hex, bare or byte by byte (\x41, %41 and 0x41 fold to these).
             raw.hex(), "".join(f"x{b:02x}" for b in raw),
             *_aligned(base64.b64encode, 3, raw)}
    forms = {(f, 8, True) for f in plain if f}
    units = secret.encode("utf-16-be", "surrogatepass")
    codes = [int.from_bytes(units[i:i + 2], "big") for i in range(0, len(units), 2)]
    more = {
        ("".join(f"u{u:04x}" for u in codes), 20),  # JSON's \u0041
        ("".join(f"x{ord(c):x}" for c in secret), 8),  # HTML's &#x41;
        ("".join(str(ord(c)) for c in secret), 16),  # HTML's &#65;, decimal codes of characters
        ("".join(str(b) for b in raw), 16),  # decimal codes of bytes
        ("".join(f"{b:03o}" for b in raw), 16),  # octal escapes, \101
        ("".join(f"{b:o}" for b in raw), 16),
        *((f, 8) for f in _aligned(base64.b32encode, 5, raw)),
        *((f, 8) for inner in _aligned(base64.b64encode, 3, raw)
          for f in _aligned(base64.b64encode, 3, inner.encode("ascii"))),
    }
    forms.update((f, window, False) for f, window in more if f)
    return forms


# A whole form shorter than this is not looked for: it would be found in ordinary text.
_MIN_WHOLE_FORM = 8


def _whole_forms(secret: str) -> set:
    """`secret` as written and in each whole standard encoding a text may carry it in: URL-encoded, base64
    (standard and URL-safe, padded or not: the padding is no letter), hex, and escaped as a JSON or Python
    string literal writes it."""
    import json

    raw = secret.encode("utf-8", "surrogatepass")
    forms = {secret, unquote(secret), quote(secret, safe=""), quote_plus(secret),
             base64.b64encode(raw).decode("ascii").rstrip("="),
             base64.urlsafe_b64encode(raw).decode("ascii").rstrip("="),
             raw.hex(), raw.hex().upper(),
             json.dumps(secret)[1:-1], json.dumps(secret, ensure_ascii=False)[1:-1], repr(secret)[1:-1],
             ascii(secret)[1:-1]}
    return {f for f in forms if len(f) >= _MIN_WHOLE_FORM}


@functools.lru_cache(maxsize=32)
def _forms(keyed: tuple, whole: bool) -> tuple:
    """(window forms for redact_texts, whole forms as (text, fold case)) of the secrets `keyed` gives as
    (text, found only whole)."""
    windows, tokens = set(), set()
    for secret, only_whole in keyed:
        if whole or only_whole:
            # A value of words is found in any letter case; a value held to the letter, as written.
            tokens.update((f, not whole) for f in _whole_forms(secret))
        else:
            windows.update(_echo_forms(secret))
            # Whole as written too: a key whose pieces are all of one class (`passWord`) has no piece.
            tokens.update((f, False) for f in _whole_forms(secret))
    return tuple(sorted(windows)), tuple(sorted(tokens))


def _forms_of(secrets, whole: bool = False) -> tuple:
    keyed = {str(s): isinstance(s, Whole) for s in secrets if s}
    return _forms(tuple(keyed.items()), whole)


def _is_alnum(text: str, i: int) -> bool:
    return 0 <= i < len(text) and text[i].isalnum()


_ASCII_LOWER = {c: c + 32 for c in range(ord("A"), ord("Z") + 1)}
# Joins texts searched together: no form holds it, and it is no letter or digit.
_JOIN = "\0"


# The rest of a run of letters and digits (Unicode's), from where a search starts.
_RUN = re.compile(r"[^\W_]*")


def _token_runs(text: str, tokens: tuple) -> list:
    """The runs [start, end) of `text` that hold one of `tokens` ((form, fold case)) whole: never one that
    begins or ends inside a run of letters and digits (so `password` is not found in `ServerPassword`, nor
    `x61x62x6` in `x61x62x63`), merged where they touch, in order. Each form is searched for at the speed
    of str.find; a place inside a run of letters and digits is passed over with the run."""
    runs = []
    lowered = None
    for form, fold in tokens:
        haystack = text
        if fold:
            if lowered is None:
                lowered = text.lower()
                if len(lowered) != len(text):  # a character whose lower case is longer: ASCII alone is folded
                    lowered = text.translate(_ASCII_LOWER)
            haystack, form = lowered, form.lower()
        starts_in_run, ends_in_run = form[:1].isalnum(), form[-1:].isalnum()
        at = haystack.find(form)
        while at >= 0:
            end = at + len(form)
            if starts_in_run and _is_alnum(text, at - 1):
                # Inside a run of letters and digits: no match begins before its end.
                at = haystack.find(form, _RUN.match(text, at).end())
                continue
            if not (ends_in_run and _is_alnum(text, end)):
                runs.append((at, end))
            at = haystack.find(form, at + 1)
    runs.sort()
    merged: list = []
    for start, end in runs:
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


def _whole_runs(texts: list, tokens: tuple) -> Optional[list]:
    """For each of `texts`, the runs [start, end) that hold one of `tokens` whole (None when there are
    none in any); all of them searched as one text."""
    if not tokens or not texts:
        return None
    joined = _JOIN.join(texts)
    runs = _token_runs(joined, tuple((f, fold) for f, fold in tokens if _JOIN not in f))
    if not runs:
        return None
    starts, at = [], 0
    for t in texts:
        starts.append(at)
        at += len(t) + 1
    out: list = [[] for _ in texts]
    for start, end in runs:
        i = bisect.bisect_right(starts, start) - 1
        out[i].append((start - starts[i], end - starts[i]))
    return out


def _redacted(texts: list, secrets, whole: bool) -> list:
    """`texts` with the pieces of the window forms and the runs of the whole forms replaced by "***" in one
    pass: each is sought in the texts as given (a whole form is not cut by a piece redacted first, nor a
    piece hidden by a whole form)."""
    from vantel._frontend import redact_texts

    windows, tokens = _forms_of(secrets, whole)
    also = _whole_runs(texts, tokens)
    if not windows and also is None:
        return texts
    return redact_texts(texts, windows, also)


def redact(text: str, secrets, whole: bool = False) -> str:
    """`text` with every secret replaced by "***": also a piece of one, in any letter case, reversed, split
    by separators or in any of the encodings `_echo_forms` knows. A `Whole` secret, and with `whole` every
    secret, only where it stands whole, as written or in a whole standard encoding (`_whole_forms`). Linear
    in the text, and it costs about the text's own size in memory."""
    if not any(secrets):
        return text
    return _redacted([text], secrets, whole)[0]


def scrub(value, secrets, whole: bool = False):
    """`value` with every text in it redacted as `redact` does (walking dicts, lists and tuples); other
    values as they are.

    The texts are redacted in one call; `value` itself comes back when none of them holds a secret.
    """
    if not any(secrets):
        return value
    texts: list = []
    _texts_in(value, texts)
    if not texts:
        return value
    redacted = _redacted(texts, secrets, whole)
    if all(a is b for a, b in zip(texts, redacted)):
        return value
    return _rebuilt(value, iter(redacted))


@functools.lru_cache(maxsize=32)
def _folded_forms(secret: str) -> tuple:
    """Every form of `secret` that an echo may take (`_echo_forms`, `_whole_forms`), whole, folded as the
    redaction compares text; none shorter than a whole form is looked for."""
    from vantel._frontend import redaction_fold

    raw = secret.encode("utf-8", "surrogatepass")
    # Whole, the encodings that `_echo_forms` keeps only the aligned middles of.
    encoded = {base64.b32encode(raw), base64.b64encode(base64.b64encode(raw))}
    forms = {f for f, _, _ in _echo_forms(secret)} | _whole_forms(secret) | {e.decode("ascii") for e in encoded}
    folded = {redaction_fold(f) for f in forms}
    return tuple(sorted(f for f in folded if len(f) >= _MIN_WHOLE_FORM))


# Escapes the fold reads as what they stand for (%41, \x41, \u0041, &#65;): an echo written with them is
# found by the fold of the whole text, not by the fold of its characters one by one.
_ESCAPES = re.compile(r"%[0-9A-Fa-f]{2}|\\[xuU][0-9A-Fa-f]|&#")


# Long texts are folded in pieces of this many characters, each read with the next _OVERLAP characters
# too (an echo, escapes and all, is shorter): the fold holds the interpreter, and a server's loop takes its
# turn between two pieces.
_PIECE = 1 << 20
_OVERLAP = 1 << 12


def _pieces(text: str) -> list:
    """(start, end) of the overlapping pieces `text` is read in."""
    if len(text) <= _PIECE + _OVERLAP:
        return [(0, len(text))]
    return [(at, min(len(text), at + _PIECE + _OVERLAP)) for at in range(0, len(text), _PIECE)]


def _fold_holds(text: str, forms) -> set:
    """The forms of `forms` (folded) that the fold of `text` holds, forwards or reversed."""
    from vantel._frontend import redaction_fold

    found = set()
    for start, end in _pieces(text):
        fold = redaction_fold(text[start:end])
        found.update(f for f in forms if f in fold or f[::-1] in fold)
    return found


def _at_token_edges(text: str, forms) -> bool:
    """Whether one of `forms` (folded, found in the fold of `text`) stands in `text` as a token of its own:
    its first folded character begins a run of letters and digits and its last one ends one (it may be
    split by separators in between). Read character by character in the pieces whose fold holds a form;
    only asked where a text holds one, which ordinary text never does."""
    from vantel._frontend import redaction_fold

    cache: dict = {}

    def separator(i: int) -> bool:  # folds to nothing: no letter or digit
        if i < 0 or i >= len(text):
            return True
        f = cache.get(text[i])
        if f is None:
            f = cache[text[i]] = redaction_fold(text[i])
        return f == ""

    seen = False
    for start, end in _pieces(text):
        if not _fold_holds(text[start:end], forms):
            continue
        stream, owner = [], []
        for i in range(start, end):
            separator(i)
            f = cache[text[i]]
            stream.append(f)
            owner.extend([i] * len(f))
        folded = "".join(stream)
        for form in forms:
            for candidate in {form, form[::-1]}:
                at = folded.find(candidate)
                while at >= 0:
                    seen = True
                    first, last = owner[at], owner[at + len(candidate) - 1]
                    # A character that folds to several (a ligature) is a run's edge only when whole.
                    whole_first = at == 0 or owner[at - 1] != first
                    whole_last = at + len(candidate) == len(owner) or owner[at + len(candidate)] != last
                    if whole_first and whole_last and separator(first - 1) and separator(last + 1):
                        return True
                    at = folded.find(candidate, at + 1)
    # The fold of the text holds it and its characters one by one do not: it is written with escapes.
    return not seen and _ESCAPES.search(text) is not None


def secrets_in(value, secrets) -> list:
    """The secrets of `secrets` that stand in `value` (a text, or texts in dicts, lists and tuples) whole,
    as a token of its own, in any form `_echo_forms` and `_whole_forms` know (any letter case, reversed,
    split by separators, encoded, in look-alike letters): never a piece of one, so that no ordinary text
    (`password 1`, a list of names `x28`..`x32` that spells pieces of hex forms) counts. A `Whole` secret
    counts only as `redact` finds it with `whole`. Texts that hold no form are read once, folded together
    in pieces."""
    texts: list = []
    _texts_in(value, texts)
    if not texts:
        return []
    found = []
    keyed = {}
    for secret in dict.fromkeys(s for s in secrets if s):
        if isinstance(secret, Whole):
            if _whole_runs(texts, tuple((f, True) for f in _whole_forms(secret))) is not None:
                found.append(secret)
        else:
            keyed[secret] = _folded_forms(str(secret))
    if keyed:
        # Where no text holds a form, one reading of them all says so.
        held = _fold_holds(_JOIN.join(texts), {f for forms in keyed.values() for f in forms})
        for secret, forms in keyed.items():
            forms = [f for f in forms if f in held]
            if forms and any(_fold_holds(t, forms) and _at_token_edges(t, forms) for t in texts):
                found.append(secret)
    order = {s: i for i, s in enumerate(secrets)}
    return sorted(found, key=lambda s: order.get(s, len(order)))


def _texts_in(value, out: list) -> None:
    if isinstance(value, str):
        out.append(value)
    elif isinstance(value, dict):
        for k, v in value.items():
            _texts_in(k, out)
            _texts_in(v, out)
    elif isinstance(value, (list, tuple)):
        for v in value:
            _texts_in(v, out)


def _rebuilt(value, texts):
    """`value` with its texts taken from `texts`, in the order `_texts_in` found them."""
    if isinstance(value, str):
        return next(texts)
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            key = _rebuilt(k, texts)
            # Two keys redacted alike stay two entries.
            shown, n = key, 2
            while shown in out:
                shown, n = f"{key} #{n}", n + 1
            out[shown] = _rebuilt(v, texts)
        return out
    if isinstance(value, list):
        return [_rebuilt(v, texts) for v in value]
    if isinstance(value, tuple):
        return tuple(_rebuilt(v, texts) for v in value)
    return value


class _RedactingFilter(logging.Filter):
    """Redacts the HTTP client's own log lines: they quote what an endpoint answered (its reason phrase)."""

    def __init__(self, secrets):
        super().__init__()
        self._secrets = secrets

    def filter(self, record):
        secrets = self._secrets()
        if secrets:
            try:
                text = record.getMessage()
            except Exception:  # a record that cannot format is shown without its arguments
                text = str(record.msg)
            record.msg, record.args = redact(text, secrets), ()
        return True


# Loggers of httpx and its transport; a filter acts only on its own logger's records.
_CLIENT_LOGGERS = ("httpx", "httpcore", "httpcore.connection", "httpcore.http11", "httpcore.http2",
                   "httpcore.proxy", "httpcore.socks")


def watch_client_logs(secrets) -> None:
    """Puts every log line of the HTTP client through `redact` with `secrets()` (once per process)."""
    for name in _CLIENT_LOGGERS:
        logger = logging.getLogger(name)
        if not any(isinstance(f, _RedactingFilter) for f in logger.filters):
            logger.addFilter(_RedactingFilter(secrets))


def redacting_records(secrets) -> None:
    """Every log record made in this process from now on, by any logger, carries its message, its
    traceback and its stack redacted with `secrets()` (a server installs this once, as it starts)."""
    made = logging.getLogRecordFactory()
    if getattr(made, "redacts", False):
        return

    def record(*args, **kwargs):
        rec = made(*args, **kwargs)
        held = secrets()
        if not held:
            return rec
        try:
            text = rec.getMessage()
        except Exception:  # a record that cannot format is shown without its arguments
            text = str(rec.msg)
        rec.msg, rec.args = redact(text, held), ()
        if rec.exc_info and rec.exc_info[0] is not None:
            rec.exc_text = redact(logging.Formatter().formatException(rec.exc_info), held)
        if rec.stack_info:
            rec.stack_info = redact(rec.stack_info, held)
        return rec

    record.redacts = True
    logging.setLogRecordFactory(record)


class RedactingStream:
    """A text stream that writes to `stream` each line redacted with `secrets()` (a line is written when
    it is complete, or when the stream is flushed): what the solvers and the generated programs print
    goes through it."""

    def __init__(self, stream, secrets):
        self._stream, self._secrets = stream, secrets
        self._pending = ""
        self._lock = threading.Lock()

    def write(self, text) -> int:
        with self._lock:
            self._pending += text
            end = self._pending.rfind("\n") + 1
            if end:
                lines, self._pending = self._pending[:end], self._pending[end:]
                self._stream.write(self._redacted(lines))
        return len(text)

    def flush(self) -> None:
        with self._lock:
            if self._pending:
                self._stream.write(self._redacted(self._pending))
                self._pending = ""
            self._stream.flush()

    def _redacted(self, text: str) -> str:
        held = self._secrets()
        return redact(text, held) if held else text

    def __getattr__(self, name):  # encoding, fileno, isatty, ... of the stream itself
        return getattr(self._stream, name)


_INVISIBLE = frozenset(("Cf", "Mn", "Me"))  # zero-width and format characters, combining marks


def provider_words(text: str, secrets, limit: int = _MAX_ERROR_DETAIL) -> str:
    """A provider's own words for a message: without zero-width and combining characters, redacted before
    they are cut (no cut hides what a secret looked like), on one line, at most `limit` characters."""
    if not text.isascii():
        text = "".join(c for c in text if unicodedata.category(c) not in _INVISIBLE)
    text = " ".join(redact(text, secrets).split())
    return text if len(text) <= limit else text[:limit] + "..."


def _error(req: Request, text: str) -> LLMServiceError:
    return LLMServiceError(redact(f"{req.provider}: {req.describe()} {text}", req.secrets))


def _error_detail(body: bytes, secrets) -> str:
    """The provider's own error message in an error body, redacted and shortened; "" when there is none.

    The body itself never reaches a message: endpoints echo what they were
    sent (headers and keys among it) in their error pages.
    """
    try:
        payload = _loaded(body)
    except (ValueError, RecursionError, MemoryError):
        return ""
    message = None
    if isinstance(payload, dict):
        # {"error": {"message": ...}} (OpenAI, Gemini), {"error": "..."} (Ollama), {"message"/"detail": "..."}.
        err = payload.get("error")
        if isinstance(err, dict):
            message = err.get("message")
        elif isinstance(err, str):
            message = err
        if not isinstance(message, str):
            message = next((payload[k] for k in ("message", "detail") if isinstance(payload.get(k), str)), None)
    if not isinstance(message, str):
        return ""
    return provider_words(message, secrets)


class _TooCostly(ValueError):
    pass


def _loaded(body):
    """The JSON value of `body`, refused (_TooCostly, RecursionError) before anything is built when its
    decoded value would take more than _DECODED_MULTIPLE times the reply limit or nest past _MAX_DEPTH."""
    import json

    from vantel._frontend import json_cost

    cost, depth = json_cost(body)
    if depth > _MAX_DEPTH:
        raise RecursionError(f"nested {depth} levels deep")
    if cost > _DECODED_MULTIPLE * reply_limit():
        raise _TooCostly(cost)
    # The decoder holds the GIL until it is done, unless it calls back into Python: a hook per object
    # (that changes nothing) lets a server's event loop take its turn while a reply of many objects is built.
    return json.loads(body, object_hook=_as_decoded)


def _as_decoded(value):
    return value


def _decode(req: Request, status: int, reason: str, body) -> Any:
    if not 200 <= status < 300:
        detail = _error_detail(body, req.secrets)
        # The reason phrase is the endpoint's words too, of any length.
        text = f"failed: HTTP {status} {provider_words(reason, req.secrets)}".rstrip()
        raise _error(req, f"{text}: {detail}" if detail else text)
    try:
        return _loaded(body)
    except _TooCostly:
        raise _error(req, f"answered with a reply whose decoded value would take more than {_DECODED_MULTIPLE} "
                          f"times the limit of {_size(reply_limit())} a reply may hold ({REPLY_LIMIT_ENV}) in "
                          f"memory (HTTP {status}); it was not decoded") from None
    except RecursionError:
        raise _error(req, f"answered with JSON nested deeper than {_MAX_DEPTH} levels (HTTP {status}); it was "
                          "not decoded") from None
    except ValueError:
        raise _error(req, f"answered with a body that is not JSON (HTTP {status})") from None
    except MemoryError:
        raise _error(req, f"answered with a reply too large to read in memory ({_size(len(body))})") from None


def _transport_error(req: Request, exc: Exception, timeout: float) -> LLMServiceError:
    import httpx

    if isinstance(exc, httpx.TimeoutException):
        return _timed_out(req, timeout)
    # The client's words quote what the endpoint sent (a malformed status or header line): cut like the
    # provider's own messages.
    if isinstance(exc, httpx.ConnectError):
        return _error(req, f"could not connect: {provider_words(str(exc), req.secrets)}")
    if isinstance(exc, (httpx.InvalidURL, httpx.UnsupportedProtocol)):
        return _error(req, "has an invalid URL")
    return _error(req, f"failed: {type(exc).__name__}: {provider_words(str(exc), req.secrets)}")


def _timed_out(req: Request, timeout: float) -> LLMServiceError:
    return _error(req, f"timed out after {timeout:g} s (set {TIMEOUT_ENV} to allow longer)")


def _text_size(value) -> int:
    """Characters of the texts in a JSON value (each is at least one byte when sent)."""
    if isinstance(value, str):
        return len(value)
    if isinstance(value, dict):
        return sum(_text_size(k) + _text_size(v) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return sum(_text_size(v) for v in value)
    return 0


def _body(req: Request, limit: int) -> Optional[bytes]:
    """The JSON body to send, scrubbed of every secret where it stands whole, refused beyond `limit` bytes
    before any work on it."""
    import json

    if req.json is None:
        return None
    too_large = (f"was not sent: its body would exceed the limit of {_size(limit)} a request may carry "
                 f"({REQUEST_LIMIT_ENV}); far past any model's context, so ask about less text")
    if _text_size(req.json) > limit:
        raise _error(req, too_large)
    # Made of the client's own texts (and answers checked as they came): a secret only where it stands
    # whole, so that no word or number of the client's is changed.
    body = json.dumps(scrub(req.json, req.secrets, whole=True), separators=(",", ":"),
                      allow_nan=False).encode("ascii")
    if len(body) > limit:
        raise _error(req, too_large)
    return body


# --- one loop and one client for every request of the process ----------------------------------------------

# Requests run on one event loop in a daemon thread of its own, through one HTTP client made there once: a
# client costs tens of milliseconds to make (its TLS settings), mostly holding the interpreter, and a loop
# per call one more thread wanting it; many calls at once share the loop and the client's connections.
_shared_lock = threading.Lock()
_shared: Optional[tuple] = None  # (process id, loop, client)


def _run_loop(loop: asyncio.AbstractEventLoop) -> None:
    asyncio.set_event_loop(loop)
    loop.run_forever()


async def _new_client():
    import httpx

    # Connections are bounded by the calls in flight, each by its own deadline; a few are kept for reuse.
    return httpx.AsyncClient(follow_redirects=False,
                             limits=httpx.Limits(max_connections=None, max_keepalive_connections=16))


def _loop_and_client() -> tuple:
    """The process's HTTP loop and client, made on first use (again in a child process, which has
    neither the parent's thread nor its connections)."""
    global _shared
    with _shared_lock:
        if _shared is None or _shared[0] != os.getpid():
            loop = asyncio.new_event_loop()
            threading.Thread(target=_run_loop, args=(loop,), name="vantel http", daemon=True).start()
            client = asyncio.run_coroutine_threadsafe(_new_client(), loop).result()
            _shared = (os.getpid(), loop, client)
        return _shared[1], _shared[2]


# The steps of a request after which something of it has left the process: connecting (the endpoint learns
# of the call), then its headers (the key) and its body (the client's model and data).
_SENDING = frozenset(f"{layer}.{step}.started" for layer, step in [
    ("connection", "connect_tcp"), ("connection", "connect_unix_socket"), ("connection", "start_tls"),
    ("http11", "send_request_headers"), ("http11", "send_request_body"),
    ("http2", "send_request_headers"), ("http2", "send_request_body")])


def _stop_if_cancelled(cancel) -> None:
    if cancel is not None and cancel.is_set():
        from vantel._calls import CallCancelled

        raise CallCancelled("the call was cancelled by its client")


# A reply's content encoding is inflated at most this much at a time: a reply that inflates a
# thousandfold is read a step at a time and stopped at its limit, never a whole chunk's thousandfold in
# memory at once. The inflating itself runs without the interpreter's lock.
_INFLATE_STEP = 1 << 20


class _Inflater:
    """The decoded bytes of a reply in its content encoding (identity, gzip or deflate), in pieces of at
    most _INFLATE_STEP bytes."""

    def __init__(self, encoding: str):
        import zlib

        self._deflate = encoding == "deflate"
        self._z = None
        if encoding == "gzip":
            self._z = zlib.decompressobj(16 + zlib.MAX_WBITS)
        elif self._deflate:
            self._z = zlib.decompressobj()
        # A deflate reply's bytes until it inflates to anything: read again as raw deflate when its zlib
        # wrapper turns out to be missing.
        self._head: Optional[bytearray] = bytearray() if self._deflate else None

    def pieces(self, data: bytes):
        import zlib

        import httpx

        if self._z is None:
            if data:
                yield data
            return
        if self._head is not None:
            self._head += data
        while True:
            try:
                out = self._z.decompress(data, _INFLATE_STEP)
            except zlib.error as exc:
                if self._head is not None:
                    # Deflate without its zlib wrapper, as many servers send it.
                    self._z, data, self._head = zlib.decompressobj(-zlib.MAX_WBITS), bytes(self._head), None
                    continue
                raise httpx.DecodingError(f"the reply's {'deflate' if self._deflate else 'gzip'} encoding is "
                                          f"broken ({exc})") from None
            data = self._z.unconsumed_tail
            if out:
                self._head = None
                yield out
            # A full step may leave output pending with no input left: asked for again, until none comes.
            if not data and len(out) < _INFLATE_STEP:
                return

    def rest(self):
        if self._z is not None:
            out = self._z.flush()
            if out:
                yield out


async def _exchange(client, req: Request, body: Optional[bytes], timeout: float, limit: int, cancel):
    """(status, reason, body) of one request, the reply read up to `limit` bytes after decoding (and what
    its budget has left) into one buffer. Nothing of it leaves once `cancel` is set: not the connection,
    not the headers, not the body."""
    url, auth = _split_userinfo(req.url)
    # Only encodings that inflate a bounded amount per step.
    headers = {**req.headers, "Accept-Encoding": ", ".join(_ENCODINGS[1:])}
    if body is not None:
        headers["Content-Type"] = "application/json"

    async def trace(event: str, info) -> None:
        if event in _SENDING:
            _stop_if_cancelled(cancel)

    extensions = {"trace": trace} if cancel is not None else None
    _stop_if_cancelled(cancel)
    async with client.stream(req.method, url, headers=headers, content=body, params=req.params, auth=auth,
                             timeout=timeout, extensions=extensions) as response:
        encoding = response.headers.get("content-encoding", "identity").strip().lower() or "identity"
        if encoding not in _ENCODINGS:
            raise _error(req, "answered in a content encoding it was not asked for "
                              f"(HTTP {response.status_code})")
        inflater = _Inflater(encoding)
        # One buffer: a reply in tiny chunks costs its bytes, not an object per chunk.
        received = bytearray()
        allowed = limit if req.budget is None else min(limit, req.budget.left)

        async def take(pieces) -> None:
            nonlocal received
            for piece in pieces:
                if len(received) + len(piece) > allowed:
                    shared = " over all the pages of its listing" if allowed < limit else ""
                    raise _error(req, f"answered with more than the limit of {_size(limit)} a reply may "
                                      f"hold ({REPLY_LIMIT_ENV}){shared}; the rest was not read")
                received += piece
                if len(piece) == _INFLATE_STEP:
                    await asyncio.sleep(0)  # the loop's other requests take their turn

        async for chunk in response.aiter_raw():
            await take(inflater.pieces(chunk))
        await take(inflater.rest())
        if req.budget is not None:
            req.budget.left -= len(received)
        return response.status_code, response.reason_phrase, received


async def _within(work, timeout: float, cancel):
    """Awaits the coroutine `work` for at most `timeout` seconds; stops it (closing its connection) at
    the deadline, or when `cancel` (a threading.Event) is set."""
    loop = asyncio.get_running_loop()
    task = asyncio.ensure_future(work)
    deadline = loop.time() + timeout
    try:
        while True:
            left = deadline - loop.time()
            if left <= 0:
                raise TimeoutError
            done, _ = await asyncio.wait({task}, timeout=min(left, _CANCEL_POLL) if cancel else left)
            if done:
                return task.result()
            _stop_if_cancelled(cancel)
    finally:
        if not task.done():
            task.cancel()
            try:
                await task
            except (asyncio.CancelledError, Exception):
                pass


async def _on_shared_loop(client, req: Request, body: Optional[bytes], timeout: float, limit: int, cancel):
    """(status, reason, body) of `req` sent by the shared client; LLMServiceError on any failure of the
    request, CallCancelled when its call is cancelled."""
    import httpx

    try:
        return await _within(_exchange(client, req, body, timeout, limit, cancel), timeout, cancel)
    except TimeoutError:
        raise _timed_out(req, timeout) from None
    except (httpx.HTTPError, httpx.InvalidURL) as exc:
        raise _transport_error(req, exc, timeout) from None


def _prepared(req: Request):
    """The cancel event of the current call, the body, the timeout and the reply limit of `req`, made in
    the caller's thread (the body's encoding and scrubbing are the caller's work); CallCancelled when the
    call is cancelled already, before anything is made."""
    from vantel._calls import cancel_event

    cancel = cancel_event()
    _stop_if_cancelled(cancel)
    timeout, limit = request_timeout(), reply_limit()
    if req.budget is not None:
        timeout = min(timeout, req.budget.deadline - time.monotonic())
        if timeout <= 0:
            raise _timed_out(req, request_timeout())
    body = _body(req, request_limit())
    _stop_if_cancelled(cancel)
    return cancel, body, timeout, limit


async def send_async(req: Request) -> Any:
    """Send `req` and return its decoded JSON body; LLMServiceError on any failure.

    The whole request has `request_timeout()` seconds; its reply at most
    `reply_limit()` bytes, its body `request_limit()`. In a server call that
    its client cancels, the request stops and its connection is closed; a
    request of a call cancelled before it connects, or before its headers or
    its body go out, sends nothing more. The reply is decoded in the
    caller's thread.
    """
    cancel, body, timeout, limit = _prepared(req)
    loop, client = _loop_and_client()
    work = _on_shared_loop(client, req, body, timeout, limit, cancel)
    if asyncio.get_running_loop() is loop:
        status, reason, raw = await work
    else:
        status, reason, raw = await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(work, loop))
    return _decode(req, status, reason, raw)


def send(req: Request) -> Any:
    """`send_async` for a caller that does not await: the calling thread waits for the shared loop."""
    cancel, body, timeout, limit = _prepared(req)
    loop, client = _loop_and_client()
    sent = asyncio.run_coroutine_threadsafe(_on_shared_loop(client, req, body, timeout, limit, cancel), loop)
    try:
        status, reason, raw = sent.result()
    except BaseException:
        sent.cancel()
        raise
    return _decode(req, status, reason, raw)
