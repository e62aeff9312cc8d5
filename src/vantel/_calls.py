"""One tool call of a server as the work it starts sees it: whether its client
has gone, and the effects it holds back until the reply.

A server runs each call in a worker thread with a call state of its own (a
context variable, carried into the threads the call starts by copying the
context). Work that takes long asks `cancelled()` where it can stop; effects
that the client must never see happen after a cancel (files written) go
through `defer`, and the server performs them on its event loop when the
reply is sent, which a cancel can no longer overtake. Outside a server call
nothing is deferred and nothing is ever cancelled.
"""

from __future__ import annotations

import contextlib
import contextvars
import threading
from typing import Any, Callable, Optional

__all__ = ["Call", "CallCancelled", "cancelled", "check_cancelled", "cancel_event", "defer", "effects_now", "run"]


class CallCancelled(RuntimeError):
    """The client cancelled the call (or went away); nobody waits for its result."""


class Call:
    def __init__(self) -> None:
        self.cancelled = threading.Event()
        self.pending: list = []
        self.deferring = True

    def cancel(self) -> None:
        self.cancelled.set()

    def commit(self) -> None:
        """Performs the deferred effects in order (on the server's event loop, as the reply is made)."""
        pending, self.pending = self.pending, []
        for action in pending:
            action()


_CALL: contextvars.ContextVar[Optional[Call]] = contextvars.ContextVar("vantel_call", default=None)


def cancel_event() -> Optional[threading.Event]:
    """The event set when the current call is cancelled; None outside a server call."""
    call = _CALL.get()
    return call.cancelled if call is not None else None


def cancelled() -> bool:
    call = _CALL.get()
    return call is not None and call.cancelled.is_set()


def check_cancelled() -> None:
    if cancelled():
        raise CallCancelled("the call was cancelled by its client")


def defer(action: Callable[[], Any]) -> None:
    """Performs `action` now, or, inside a server call, when its reply is made (never after a cancel)."""
    call = _CALL.get()
    if call is None or not call.deferring:
        action()
        return
    check_cancelled()
    call.pending.append(action)


@contextlib.contextmanager
def effects_now():
    """Effects inside the block happen at once: the call itself goes on to use them."""
    call = _CALL.get()
    if call is None:
        yield
        return
    before, call.deferring = call.deferring, False
    try:
        yield
    finally:
        call.deferring = before


def _enter(call: Call, fn: Callable, arguments: dict):
    _CALL.set(call)
    return fn(**arguments)


def run(call: Call, fn: Callable, arguments: dict):
    """`fn(**arguments)` as the work of `call` (in a context of its own)."""
    return contextvars.copy_context().run(_enter, call, fn, arguments)
