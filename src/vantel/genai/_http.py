"""The one HTTP layer of the language-model clients (httpx, sync and async).

Requests are plain records; both transports send them the same way and turn
every failure into LLMServiceError. Secrets travel in headers only and are
scrubbed from every error text, since provider error bodies may echo them.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any, Optional
from urllib.parse import unquote, urlsplit, urlunsplit

__all__ = ["LLMServiceError", "Request", "send", "send_async", "request_timeout", "redact", "display_url"]

DEFAULT_TIMEOUT = 300.0  # seconds; reasoning models can take minutes per reply
TIMEOUT_ENV = "VANTEL_LLM_TIMEOUT"
_MAX_ERROR_BODY = 500  # characters of a provider's error body kept in a message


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


def redact(text: str, secrets) -> str:
    """`text` with every secret, and every 8-character piece of one, replaced by "***"."""
    window = 8
    marks = [False] * len(text)
    for secret in secrets:
        if not secret:
            continue
        pieces = {secret} if len(secret) <= window else {secret[i:i + window] for i in range(len(secret) - window + 1)}
        for piece in pieces:
            start = text.find(piece)
            while start != -1:
                for k in range(start, start + len(piece)):
                    marks[k] = True
                start = text.find(piece, start + 1)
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


def _error(req: Request, text: str) -> LLMServiceError:
    return LLMServiceError(redact(f"{req.provider}: {req.describe()} {text}", req.secrets))


def _error_detail(body: str) -> str:
    # Providers wrap their message as {"error": {"message": ...}} or {"error": "..."}.
    import json

    try:
        payload = json.loads(body)
    except ValueError:
        payload = None
    if isinstance(payload, dict):
        err = payload.get("error")
        if isinstance(err, dict) and isinstance(err.get("message"), str):
            body = err["message"]
        elif isinstance(err, str):
            body = err
    body = " ".join(body.split())
    return body if len(body) <= _MAX_ERROR_BODY else body[:_MAX_ERROR_BODY] + "..."


def _decode(req: Request, status: int, reason: str, body: str) -> Any:
    import json

    if not 200 <= status < 300:
        detail = _error_detail(body)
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
            response = client.request(req.method, url, headers=req.headers, json=req.json, params=req.params,
                                      auth=auth)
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
            response = await client.request(req.method, url, headers=req.headers, json=req.json,
                                            params=req.params, auth=auth)
            body = response.text
    except (httpx.HTTPError, httpx.InvalidURL) as exc:
        raise _transport_error(req, exc, timeout) from None
    return _decode(req, response.status_code, response.reason_phrase, body)
