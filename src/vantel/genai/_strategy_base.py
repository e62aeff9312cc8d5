"""Language-model providers: names, settings, model listings and chat calls.

Each provider is a pair of pure functions (build the request, read the reply)
over the shared HTTP layer, so the synchronous and asynchronous roads send
the same requests. Settings come from the environment when a call is made:

    OPENAI_API_KEY, OPENAI_BASE_URL      (default https://api.openai.com/v1)
    GEMINI_API_KEY or GOOGLE_API_KEY, GEMINI_BASE_URL
                                         (default https://generativelanguage.googleapis.com/v1beta)
    OLLAMA_HOST                          (default http://localhost:11434)
    VANTEL_LLM_TIMEOUT                   (seconds, default 300)
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from enum import Enum
from typing import Optional, Union
from urllib.parse import quote, unquote, urlsplit

from ._http import (LLMServiceError, RedactingStream, ReplyBudget, Request, Whole, provider_words,
                    redacting_records, scrub, secrets_in, send, send_async, watch_client_logs)

__all__ = [
    "LLMProvider",
    "LLMServiceError",
    "DEFAULT_MODELS",
    "resolve_provider",
    "default_model",
    "list_openai_models",
    "list_gemini_models",
    "list_ollama_models",
    "chat",
    "chat_async",
    "held_secrets",
    "placeholders",
    "scrub_held",
    "checked_result",
    "redact_server_output",
]


class LLMProvider(Enum):
    """The language-model providers; each value is the provider's identifier."""

    OPENAI = "openai"
    GOOGLE = "google"
    OLLAMA = "ollama"


_ALIASES = {"openai": LLMProvider.OPENAI, "google": LLMProvider.GOOGLE, "gemini": LLMProvider.GOOGLE,
            "ollama": LLMProvider.OLLAMA}

# The model used when a call names none.
DEFAULT_MODELS = {LLMProvider.OPENAI: "gpt-5", LLMProvider.GOOGLE: "gemini-2.5-flash",
                  LLMProvider.OLLAMA: "llama3.1"}

_OPENAI_DEFAULT_URL = "https://api.openai.com/v1"
_GEMINI_DEFAULT_URL = "https://generativelanguage.googleapis.com/v1beta"
_OLLAMA_DEFAULT_URL = "http://localhost:11434"
_MAX_MODEL_PAGES = 50  # a paging provider that never stops must not hang a listing
# A value with fewer letters and digits than this (as the redaction folds it)
# is too short to protect by redaction: found inside words, it would corrupt
# what it is cut from. Such a value (none, EMPTY, ollama) is a placeholder.
MIN_SECRET_LENGTH = 8

Messages = list  # [{"role": "system" | "user" | "assistant", "content": str}, ...]


def resolve_provider(provider: Union[LLMProvider, str, None]) -> LLMProvider:
    """The provider for a member or a name ("openai", "google"/"gemini", "ollama"); None means openai."""
    if provider is None:
        return LLMProvider.OPENAI
    if isinstance(provider, LLMProvider):
        return provider
    if not isinstance(provider, str):
        raise TypeError(f"llm_provider must be a str or LLMProvider, got {type(provider).__name__}")
    found = _ALIASES.get(provider.strip().lower())
    if found is None:
        raise ValueError(f"Unsupported provider {provider!r}: use one of {', '.join(sorted(_ALIASES))}")
    return found


def default_model(provider: Union[LLMProvider, str, None]) -> str:
    return DEFAULT_MODELS[resolve_provider(provider)]


_KEY_VARS = ("OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY")
_URL_VARS = ("OPENAI_BASE_URL", "GEMINI_BASE_URL", "OLLAMA_HOST")


def _url_secrets(url: Optional[str]) -> list:
    """(value, found only whole, what it is) for what a base URL's user information holds: its password
    (or, without one, its user name, which then is the credential), and the user information as written
    and as "user:password" decoded (basic authentication sends it so, base64-encoded), which hold the user
    name too: a word of the user's own, found only where the whole of them stands."""
    if not url:
        return []
    try:
        parts = urlsplit(url if "://" in url else "http://" + url)
        user_info = parts.netloc.rpartition("@")[0]
        if not user_info:
            return []
        user, password = unquote(parts.username or ""), unquote(parts.password or "")
        credential = (parts.password, "password") if ":" in user_info else (parts.username, "user name")
        return [(credential[0], False, credential[1]), (user_info, True, "user information"),
                (f"{user}:{password}", True, "user information")]
    except ValueError:
        return []


def _candidates() -> list:
    """(variable, value, found only whole, what it is) for every value of the environment that may be a
    secret: the keys and what the base URLs' user information holds."""
    found = [(name, _env(name), False, "") for name in _KEY_VARS]
    for name in _URL_VARS:
        found.extend((name, v, whole, what) for v, whole, what in _url_secrets(_env(name)))
    return [entry for entry in found if entry[1]]


# A run of letters and digits (Unicode's) of a value.
_RUNS = re.compile(r"[^\W_]+")
# Longer runs of letters are no word of any language a key would be taken from.
_MAX_WORD = 20


def _is_word(run: str) -> bool:
    return run.isalpha() and len(run) <= _MAX_WORD and (run.islower() or run.isupper() or run.istitle())


def _placeholder_reason(value: str) -> Optional[str]:
    """Why `value` is too common to be held as a secret (None when it is held): fewer than
    MIN_SECRET_LENGTH letters and digits, or a single word (`password`, `variable`, `anything`), which
    stands in ordinary text too, in the user's words and in programs."""
    from vantel._frontend import redaction_fold

    if len(redaction_fold(value)) < MIN_SECRET_LENGTH:
        return f"holds fewer than {MIN_SECRET_LENGTH} letters and digits"
    runs = _RUNS.findall(value)
    if len(runs) == 1 and _is_word(runs[0]):
        return "is a single word"
    return None


def _as_secret(value: str, whole: bool = False):
    """`value` as the redaction holds it: None for a placeholder; a `Whole` secret for a value of words
    (`lm-studio`, `not-needed`) and where `whole` says so; else the value itself, found in every form an
    echo may take."""
    if _placeholder_reason(value) is not None:
        return None
    runs = _RUNS.findall(value)
    if whole or all(_is_word(r) for r in runs):
        return Whole(value)
    return value


def _held() -> dict:
    """Each held secret and the variable that holds it (the first one, when two hold the same value)."""
    held: dict = {}
    for name, value, whole, _ in _candidates():
        secret = _as_secret(value, whole)
        if secret is not None and secret not in held:
            held[secret] = name
    return held


def held_secrets() -> tuple:
    """Every secret this process holds for any provider (read from the environment now): the keys and what
    the base URLs' user information holds, each of at least MIN_SECRET_LENGTH letters and digits and more
    than a single word; a value of words as a `Whole` secret. None of them may reach a request body, a
    reply or a log line."""
    return tuple(_held())


def _placeholder_notices() -> list:
    """(variable, notice) for each variable whose value (a key, what a base URL's user information holds)
    is too common to be held as a secret, in order: placeholders such as `none`, `EMPTY` or `password`. The
    notice names the variable (and the part of its URL), never the value."""
    out: dict = {}
    for name, value, _, what in _candidates():
        reason = _placeholder_reason(value)
        if reason is not None:
            holder = f"{name}'s {what}" if what else name
            out.setdefault(name, f"{holder} {reason}")
    return list(out.items())


def placeholders() -> list:
    """The variables whose value (a key, what a base URL's user information holds) is too common to be
    held as a secret, in order: placeholders such as `none`, `EMPTY` or `password`."""
    return [name for name, _ in _placeholder_notices()]


def scrub_held(value, whole: bool = False):
    """`value` (a text, or texts in dicts, lists and tuples) with every secret of `held_secrets` redacted;
    with `whole`, each only where it stands whole (see `checked_result`)."""
    return scrub(value, held_secrets(), whole)


def checked_result(value, whole: bool = False):
    """`value` (a tool's result: a program, a structured result) as it is, when it holds none of the secrets
    of `held_secrets`. Otherwise RuntimeError naming the variables whose values it holds: cutting them out
    would change the result (a program that no longer runs, a name lost from a list), so nothing of it is
    sent.

    With `whole` a secret counts only where it stands whole, as a token of its own, as written or in a
    whole standard encoding: a result made from the client's own texts and files (never from a provider)
    holds a piece of a key, or its letters cut up by other characters, only by chance. Without it, a result
    that may carry a provider's words counts a secret that stands whole in any form an echo takes
    (`secrets_in`): the replies it is made of were checked so as they came, and a piece of a key is also
    a piece of many ordinary words and lists.
    """
    held = _held()
    if not held:
        return value
    if whole:
        if scrub(value, tuple(held), whole) is value:
            return value
        found = [secret for secret in held if scrub(value, (secret,), whole) is not value]
    else:
        found = secrets_in(value, tuple(held))
        if not found:
            return value
    names = list(dict.fromkeys(held[secret] for secret in found))
    raise RuntimeError(f"a held credential ({', '.join(names)}) appears in the result: it is not sent, since "
                       "cutting it out would change the result (start the server without that variable, or "
                       "give it another value)")


watch_client_logs(held_secrets)


def redact_server_output() -> None:
    """From now on every log line of this process (any logger, its traceback too) and everything printed
    to its standard error is redacted of every secret of `held_secrets`: the servers call this as they
    start serving (what their tools print goes to standard error)."""
    import sys

    for _, notice in _placeholder_notices():
        print(f"{notice}: taken for a placeholder, not for a secret (it is not redacted)", file=sys.stderr)
    redacting_records(held_secrets)
    if sys.stderr is not None and not isinstance(sys.stderr, RedactingStream):
        sys.stderr = RedactingStream(sys.stderr, held_secrets)


@dataclass(frozen=True)
class _Settings:
    provider: LLMProvider
    # The key, and a password the base URL may hold, stay out of repr().
    base_url: str = field(repr=False)
    api_key: Optional[str] = field(repr=False)

    @property
    def secrets(self) -> tuple:
        # Every secret in the environment, not only this provider's: whatever
        # answers may echo any header it was sent, and no body may carry one.
        # The base URL's user information goes out as basic authentication,
        # base64 of "user:password", and may come back in that form too.
        # A placeholder (too short) is no secret here either.
        own = [_as_secret(self.api_key)] if self.api_key else []
        own += [_as_secret(v, whole) for v, whole, _ in _url_secrets(self.base_url) if v]
        return tuple(dict.fromkeys([*(k for k in own if k is not None), *held_secrets()]))


def _env(name: str) -> Optional[str]:
    value = os.environ.get(name)
    return value.strip() if value and value.strip() else None


def _base_url(env_name: str, default: str, add_scheme: bool = False) -> str:
    url = _env(env_name) or default
    if add_scheme and "://" not in url:
        url = "http://" + url  # OLLAMA_HOST is often written as host:port
    try:
        parts = urlsplit(url)
    except ValueError:
        parts = None
    if parts is None or parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError(f"{env_name} must be an http:// or https:// URL with a host")
    if parts.query or parts.fragment:
        raise ValueError(f"{env_name} must not hold a query or fragment (keys go in the environment's key variable)")
    return url.rstrip("/")


def _key(provider: LLMProvider, *names: str) -> Optional[str]:
    """The key in the first of the variables `names` that holds one; None when none does. A key travels in
    an HTTP header, which carries visible ASCII only: any other character (a letter of another script, a
    blank or a control character inside it) is the provider's error, naming the variable and never the
    value."""
    for name in names:
        key = _env(name)
        if key is None:
            continue
        if not all("!" <= c <= "~" for c in key):
            raise LLMServiceError(f"{provider.value}: {name} holds a character that an HTTP header cannot carry "
                                  "(only visible ASCII: letters, digits and punctuation, no blank); an API key "
                                  f"is never anything else, so check the value of {name}")
        return key
    return None


def _settings(provider: LLMProvider) -> _Settings:
    if provider is LLMProvider.OPENAI:
        url = _base_url("OPENAI_BASE_URL", _OPENAI_DEFAULT_URL)
        key = _key(provider, "OPENAI_API_KEY")
        if key is None and url == _OPENAI_DEFAULT_URL:
            raise LLMServiceError("openai: OPENAI_API_KEY is not set (OpenAI-compatible servers elsewhere "
                                  "can be named with OPENAI_BASE_URL)")
        return _Settings(provider, url, key)
    if provider is LLMProvider.GOOGLE:
        url = _base_url("GEMINI_BASE_URL", _GEMINI_DEFAULT_URL)
        key = _key(provider, "GEMINI_API_KEY", "GOOGLE_API_KEY")
        if key is None and url == _GEMINI_DEFAULT_URL:
            raise LLMServiceError("google: GEMINI_API_KEY (or GOOGLE_API_KEY) is not set")
        return _Settings(provider, url, key)
    return _Settings(provider, _base_url("OLLAMA_HOST", _OLLAMA_DEFAULT_URL, add_scheme=True), None)


def _openai_headers(s: _Settings) -> dict:
    return {"Authorization": f"Bearer {s.api_key}"} if s.api_key else {}


def _gemini_headers(s: _Settings) -> dict:
    # The key goes in a header: a ?key= query would put it in every logged URL.
    return {"x-goog-api-key": s.api_key} if s.api_key else {}


def _gemini_model_id(model: str) -> str:
    name = model[len("models/"):] if model.startswith("models/") else model
    # Quoted whole: a model name must not change the path it is sent to.
    return quote(name, safe="")


def _check_model(model) -> str:
    if not isinstance(model, str):
        raise TypeError(f"model_name must be a str, got {type(model).__name__}")
    if not model.strip():
        raise ValueError("model_name must not be empty")
    return model


def _provider_words(s: _Settings, value) -> str:
    return provider_words(str(value), s.secrets)


def _bad_reply(s: _Settings, what: str) -> LLMServiceError:
    return LLMServiceError(f"{s.provider.value}: unexpected reply ({what})")


# --- model listings -------------------------------------------------------------

def _check_prefix(prefix) -> Optional[str]:
    if prefix is not None and not isinstance(prefix, str):
        raise TypeError(f"prefix must be a str, got {type(prefix).__name__}")
    return prefix


def _kept(names, prefix: Optional[str]) -> set:
    return {n for n in names if not prefix or n.startswith(prefix)}


def _held_names(found: list) -> str:
    """The variables that hold the secrets `found`, in the order of the environment's."""
    held = _held()
    names = [name for secret, name in held.items() if secret in found]
    if any(secret not in held for secret in found):
        names.append("a provider's key")
    return ", ".join(dict.fromkeys(names))


def _unaltered(s: _Settings, value, what: str):
    """`value` (a provider's reply, or what was read of it) as it came, when no secret of `s` stands in it
    (`secrets_in`); else the provider's error, naming the variables: nothing of it is used, since cutting
    the secret out would change what is written, compiled, solved or answered."""
    found = secrets_in(value, s.secrets)
    if not found:
        return value
    raise LLMServiceError(f"{s.provider.value}: {what} holds a held credential ({_held_names(found)}); "
                          "nothing of it is used")


def _clean_names(s: _Settings, names: set) -> list:
    # Names are provider text, used as they came or not at all; sorted without holding the GIL, for a
    # server's loop runs meanwhile.
    from vantel._frontend import sorted_texts

    return sorted_texts(_unaltered(s, list(names), "the model listing"))


def list_openai_models(prefix: Optional[str] = None) -> list:
    """Model ids offered by the OpenAI(-compatible) endpoint, sorted; only those starting with `prefix`."""
    _check_prefix(prefix)
    s = _settings(LLMProvider.OPENAI)
    payload = send(Request("openai", "GET", f"{s.base_url}/models", _openai_headers(s), secrets=s.secrets))
    data = payload.get("data") if isinstance(payload, dict) else None
    if not isinstance(data, list):
        raise _bad_reply(s, "no 'data' list of models")
    return _clean_names(s, _kept((m["id"] for m in data if isinstance(m, dict) and isinstance(m.get("id"), str)),
                                 prefix))


def list_gemini_models(prefix: Optional[str] = None) -> list:
    """Gemini models that can generate content (names without "models/"), sorted, filtered by `prefix`."""
    _check_prefix(prefix)
    s = _settings(LLMProvider.GOOGLE)
    # The pages share one reply limit and one deadline; their names are kept as they come, filtered.
    names, token, budget = set(), None, ReplyBudget()
    for _ in range(_MAX_MODEL_PAGES):
        params = {"pageSize": 1000}
        if token:
            params["pageToken"] = token
        payload = send(Request("google", "GET", f"{s.base_url}/models", _gemini_headers(s), params=params,
                               secrets=s.secrets, budget=budget))
        models = payload.get("models", []) if isinstance(payload, dict) else None
        if not isinstance(models, list):
            raise _bad_reply(s, "no 'models' list")
        for m in models:
            if not isinstance(m, dict) or not isinstance(m.get("name"), str):
                continue
            methods = m.get("supportedGenerationMethods")
            if isinstance(methods, list) and "generateContent" not in methods:
                continue
            name = m["name"]
            name = name[len("models/"):] if name.startswith("models/") else name
            if not prefix or name.startswith(prefix):
                names.add(name)
        token = payload.get("nextPageToken")
        if not token:
            break
    return _clean_names(s, names)


def list_ollama_models(prefix: Optional[str] = None) -> list:
    """Models installed on the Ollama server, sorted, filtered by `prefix`."""
    _check_prefix(prefix)
    s = _settings(LLMProvider.OLLAMA)
    payload = send(Request("ollama", "GET", f"{s.base_url}/api/tags", secrets=s.secrets))
    models = payload.get("models") if isinstance(payload, dict) else None
    if not isinstance(models, list):
        raise _bad_reply(s, "no 'models' list")
    return _clean_names(s, _kept((m["name"] for m in models if isinstance(m, dict) and
                                  isinstance(m.get("name"), str)), prefix))


# --- chat -----------------------------------------------------------------------

def _chat_request(provider: LLMProvider, model: str, messages: Messages) -> tuple[Request, _Settings]:
    s = _settings(provider)
    if provider is LLMProvider.OPENAI:
        body = {"model": model, "messages": messages}
        return Request("openai", "POST", f"{s.base_url}/chat/completions", _openai_headers(s), body,
                       secrets=s.secrets), s
    if provider is LLMProvider.GOOGLE:
        system = [m["content"] for m in messages if m["role"] == "system"]
        contents = [{"role": "model" if m["role"] == "assistant" else "user", "parts": [{"text": m["content"]}]}
                    for m in messages if m["role"] != "system"]
        body = {"contents": contents}
        if system:
            body["systemInstruction"] = {"parts": [{"text": "\n\n".join(system)}]}
        url = f"{s.base_url}/models/{_gemini_model_id(model)}:generateContent"
        return Request("google", "POST", url, _gemini_headers(s), body, secrets=s.secrets), s
    body = {"model": model, "messages": messages, "stream": False}
    return Request("ollama", "POST", f"{s.base_url}/api/chat", {}, body, secrets=s.secrets), s


def _chat_reply(s: _Settings, payload) -> str:
    if not isinstance(payload, dict):
        raise _bad_reply(s, "not a JSON object")
    text = None
    if s.provider is LLMProvider.OPENAI:
        choices = payload.get("choices")
        if isinstance(choices, list) and choices and isinstance(choices[0], dict):
            message = choices[0].get("message")
            if isinstance(message, dict):
                text = message.get("content")
    elif s.provider is LLMProvider.GOOGLE:
        candidates = payload.get("candidates")
        if isinstance(candidates, list) and candidates and isinstance(candidates[0], dict):
            content = candidates[0].get("content")
            parts = content.get("parts") if isinstance(content, dict) else None
            if isinstance(parts, list):
                texts = [p["text"] for p in parts if isinstance(p, dict) and isinstance(p.get("text"), str)]
                text = "".join(texts) if texts else None
        if text is None and isinstance(payload.get("promptFeedback"), dict):
            reason = payload["promptFeedback"].get("blockReason")
            if reason:
                raise LLMServiceError(f"google: the request was blocked ({_provider_words(s, reason)})")
    else:
        message = payload.get("message")
        if isinstance(message, dict):
            text = message.get("content")
    if not isinstance(text, str):
        raise _bad_reply(s, "no message text")
    # The reply may echo what it was sent or what it knows: one that does is not used at all; any other is
    # used exactly as sent (a model, its data and an answer are never cut).
    return _unaltered(s, text, "the reply")


def chat(provider: Union[LLMProvider, str, None], model: str, messages: Messages) -> str:
    """The text of the model's reply to `messages`."""
    req, s = _chat_request(resolve_provider(provider), _check_model(model), messages)
    return _chat_reply(s, send(req))


async def chat_async(provider: Union[LLMProvider, str, None], model: str, messages: Messages) -> str:
    """The asynchronous twin of `chat`."""
    req, s = _chat_request(resolve_provider(provider), _check_model(model), messages)
    return _chat_reply(s, await send_async(req))
