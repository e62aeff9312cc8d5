"""The one HTTP layer of the language-model clients (httpx, sync and async).

Requests are plain records; both transports send them the same way and turn
every failure into LLMServiceError. Secrets travel in headers only. An error
reply is told by its HTTP status and the provider's own message field, never
its body, and every error text is scrubbed of the secrets in any form an
endpoint may echo them (case, order, separators, URL, base64 and hex
encoding). A request body is scrubbed the same way before it leaves: it
carries the client's text, which may hold any of the secrets this process
knows, and no endpoint needs one in a body.
"""

from __future__ import annotations

import base64
import logging
import os
from dataclasses import dataclass, field
from typing import Any, Optional
from urllib.parse import quote, quote_plus, unquote, urlsplit, urlunsplit

__all__ = ["LLMServiceError", "Request", "send", "send_async", "request_timeout", "redact", "scrub", "display_url",
           "watch_client_logs"]

DEFAULT_TIMEOUT = 300.0  # seconds; reasoning models can take minutes per reply
TIMEOUT_ENV = "VANTEL_LLM_TIMEOUT"
_MAX_ERROR_DETAIL = 200  # characters of a provider's error message kept in ours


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

    def describe(self) -> str:
        return f"{self.method} {display_url(self.url)}"


def request_timeout() -> float:
    """Seconds allowed for connecting and for each read (from the environment, at call time)."""
    raw = os.environ.get(TIMEOUT_ENV)
    if raw is None or not raw.strip():
        return DEFAULT_TIMEOUT
    try:
        value = float(raw)
    except ValueError:
        raise ValueError(f"{TIMEOUT_ENV} must be a number of seconds, got {raw!r}") from None
    if not (value > 0 and value != float("inf")):
        raise ValueError(f"{TIMEOUT_ENV} must be a positive number of seconds, got {raw!r}")
    return value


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


def _echo_forms(secret: str) -> set:
    """The forms in which an endpoint may echo `secret`: as written, URL-encoded and base64-encoded.

    Base64 of a secret embedded in a longer header (user:password behind
    "Basic ") depends on its alignment, so each of the three alignments is
    kept without the characters that its neighbours would change.
    """
    forms = {secret, unquote(secret), quote(secret, safe=""), quote_plus(secret)}
    raw = secret.encode("utf-8", "surrogatepass")
    # Hex, bare or byte by byte (\x41, %41 and 0x41 fold to these).
    forms.add(raw.hex())
    forms.add("".join(f"x{b:02x}" for b in raw))
    for shift in range(3):
        encoded = base64.b64encode(b"\0" * shift + raw).decode("ascii")
        forms.add(encoded[(8 * shift + 5) // 6:(8 * (shift + len(raw))) // 6])
    return {f for f in forms if f}


def _folded(text: str) -> tuple[str, list]:
    """`text` lower-cased with everything but letters and digits dropped, and where each kept character was.

    Matching on this form finds an echo whatever its case and however it is
    cut up by blanks, dashes, line breaks or other separators.
    """
    kept = [i for i, c in enumerate(text) if c.isalnum()]
    return "".join(text[i] for i in kept).lower(), kept


def redact(text: str, secrets) -> str:
    """`text` with every secret replaced by "***": also a piece of 8 characters of one, in any letter case,
    reversed, split by separators, URL-, base64- or hex-encoded."""
    window = 8
    # Every window of 8 folded characters of every form (one set lookup per position of the text), and
    # the forms shorter than that whole.
    pieces, short = set(), set()
    for secret in secrets:
        if not secret:
            continue
        for form in _echo_forms(secret):
            needle = _folded(form)[0]
            for candidate in (needle, needle[::-1]) if needle else ():
                if len(candidate) < window:
                    short.add(candidate)
                else:
                    pieces.update(candidate[i:i + window] for i in range(len(candidate) - window + 1))
    if not pieces and not short:
        return text
    folded, where = _folded(text)
    hits = [(i, window) for i in range(len(folded) - window + 1) if folded[i:i + window] in pieces] if pieces else []
    for piece in short:
        start = folded.find(piece)
        while start != -1:
            hits.append((start, len(piece)))
            start = folded.find(piece, start + 1)
    marks = [False] * len(text)
    for start, length in hits:
        for k in range(where[start], where[start + length - 1] + 1):
            marks[k] = True
    if not any(marks):
        return text
    out, i = [], 0
    while i < len(text):
        if marks[i]:
            while i < len(text) and marks[i]:
                i += 1
            out.append("***")
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def scrub(value, secrets):
    """`value` with every text in it redacted (walking dicts, lists and tuples); other values as they are."""
    if not any(secrets):
        return value
    if isinstance(value, str):
        return redact(value, secrets)
    if isinstance(value, dict):
        return {scrub(k, secrets): scrub(v, secrets) for k, v in value.items()}
    if isinstance(value, list):
        return [scrub(v, secrets) for v in value]
    if isinstance(value, tuple):
        return tuple(scrub(v, secrets) for v in value)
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


def _error(req: Request, text: str) -> LLMServiceError:
    return LLMServiceError(redact(f"{req.provider}: {req.describe()} {text}", req.secrets))


def _error_detail(body: str, secrets) -> str:
    """The provider's own error message in an error body, redacted and shortened; "" when there is none.

    The body itself never reaches a message: endpoints echo what they were
    sent (headers and keys among it) in their error pages.
    """
    import json

    try:
        payload = json.loads(body)
    except ValueError:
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
    # Redacted before it is cut, so that no cut hides what a secret looked like.
    message = " ".join(redact(message, secrets).split())
    return message if len(message) <= _MAX_ERROR_DETAIL else message[:_MAX_ERROR_DETAIL] + "..."


def _decode(req: Request, status: int, reason: str, body: str) -> Any:
    import json

    if not 200 <= status < 300:
        detail = _error_detail(body, req.secrets)
        text = f"failed: HTTP {status} {reason}".rstrip()
        raise _error(req, f"{text}: {detail}" if detail else text)
    try:
        return json.loads(body)
    except ValueError:
        raise _error(req, f"answered with a body that is not JSON (HTTP {status})") from None


def _transport_error(req: Request, exc: Exception, timeout: float) -> LLMServiceError:
    import httpx

    if isinstance(exc, httpx.TimeoutException):
        return _error(req, f"timed out after {timeout:g} s (set {TIMEOUT_ENV} to allow longer)")
    if isinstance(exc, httpx.ConnectError):
        return _error(req, f"could not connect: {exc}")
    if isinstance(exc, (httpx.InvalidURL, httpx.UnsupportedProtocol)):
        return _error(req, "has an invalid URL")
    return _error(req, f"failed: {type(exc).__name__}: {exc}")


def _client_options(timeout: float) -> dict:
    return {"timeout": timeout, "follow_redirects": False}


def send(req: Request) -> Any:
    """Send `req` and return its decoded JSON body; LLMServiceError on any failure."""
    import httpx

    timeout = request_timeout()
    try:
        url, auth = _split_userinfo(req.url)
        with httpx.Client(**_client_options(timeout)) as client:
            response = client.request(req.method, url, headers=req.headers, json=scrub(req.json, req.secrets),
                                      params=req.params, auth=auth)
            body = response.text
    except (httpx.HTTPError, httpx.InvalidURL) as exc:
        raise _transport_error(req, exc, timeout) from None
    return _decode(req, response.status_code, response.reason_phrase, body)


async def send_async(req: Request) -> Any:
    """The asynchronous twin of `send`."""
    import httpx

    timeout = request_timeout()
    try:
        url, auth = _split_userinfo(req.url)
        async with httpx.AsyncClient(**_client_options(timeout)) as client:
            response = await client.request(req.method, url, headers=req.headers,
                                            json=scrub(req.json, req.secrets), params=req.params, auth=auth)
            body = response.text
    except (httpx.HTTPError, httpx.InvalidURL) as exc:
        raise _transport_error(req, exc, timeout) from None
    return _decode(req, response.status_code, response.reason_phrase, body)
