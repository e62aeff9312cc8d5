"""One tool call of a server as the work it starts sees it: whether its client
has gone, and the effects it holds back until the reply.

A server runs each call in a worker thread with a call state of its own (a
context variable, carried into the threads the call starts by copying the
context). Work that takes long asks `cancelled()` where it can stop; effects
that the client must never see happen after a cancel (files written) go
through `defer`, and the server performs them when the tool has answered,
just before the reply; what the client would never learn of after a cancel
(a directory it was to be told about) is registered with `on_cancel` and
removed when the call is cancelled. Outside a server call nothing is
deferred and nothing is ever cancelled.
"""

from __future__ import annotations

import contextlib
import contextvars
import queue
import threading
import time
import weakref
from typing import Any, Callable, Optional

__all__ = ["Call", "CallCancelled", "cancelled", "check_cancelled", "cancel_event", "close", "defer",
           "effects_now", "on_cancel", "run", "start_thread"]


class CallCancelled(RuntimeError):
    """The client cancelled the call (or went away); nobody waits for its result."""


class Call:
    def __init__(self) -> None:
        self.cancelled = threading.Event()
        self.pending: list = []
        self.deferring = True
        self._undo: list = []
        self._lock = threading.Lock()
        _made.add(self)

    def cancel(self) -> None:
        """Marks the call cancelled; what it asked to have undone then is undone in a thread of its own
        (the server's event loop calls this)."""
        with self._lock:
            self.cancelled.set()
            undo, self._undo = self._undo, []
        if undo:
            _started(threading.Thread(target=_perform, args=(undo,), name="vantel undo of a cancelled call",
                                      daemon=True), closing_too=True)

    def answered(self) -> None:
        """The reply has gone with the call's result: nothing undoes it any more, not the server's close."""
        _made.discard(self)

    def on_cancel(self, action: Callable[[], Any]) -> None:
        with self._lock:
            if not self.cancelled.is_set():
                self._undo.append(action)
                return
        action()

    def commit(self) -> None:
        """Performs the deferred effects in order, as the reply is made; none once the call is cancelled."""
        pending, self.pending = self.pending, []
        if not self.cancelled.is_set():
            _perform(pending)


def _perform(actions: list) -> None:
    for action in actions:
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


def on_cancel(action: Callable[[], Any]) -> None:
    """Performs `action` if the current call is cancelled (at once when it already is); outside a
    server call never."""
    call = _CALL.get()
    if call is not None:
        call.on_cancel(action)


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
    # A call cancelled before its thread came to run does nothing at all.
    check_cancelled()
    return fn(**arguments)


def run(call: Call, fn: Callable, arguments: dict):
    """`fn(**arguments)` as the work of `call` (in a context of its own). Work that the cancel stopped
    where it asks as it goes (vantel._work.Cancelled: a build's loops) ends as CallCancelled too."""
    from vantel import _work

    try:
        return contextvars.copy_context().run(_enter, call, fn, arguments)
    except _work.Cancelled as exc:
        raise CallCancelled("the call was cancelled by its client") from exc


# Threads are started by a thread of their own: `Thread.start` waits until the new thread runs, which takes
# the interpreter's lock, and while many calls run that is a turn behind each of them; an event loop that
# started its calls' threads itself would wait that long for each, and answer nothing meanwhile.
_to_start: queue.SimpleQueue = queue.SimpleQueue()
_starter: Optional[threading.Thread] = None
_starter_lock = threading.Lock()

# Every call not yet collected, and every thread started for the calls (their work, their effects, the undo
# of a cancel) until it ends: a server that closes cancels the ones and waits for the others, so that no
# thread is inside native code (a build, a solver) when the interpreter ends, which ends such a thread
# where it stands (a crash).
_made: "weakref.WeakSet[Call]" = weakref.WeakSet()
_live: set = set()
_live_lock = threading.Lock()
_closing = threading.Event()


def _started(thread: threading.Thread, closing_too: bool = False) -> None:
    """Starts `thread`, counted among the live ones; not at all once the server closes, unless
    `closing_too` (the undo of a cancel, which the close itself makes). The thread runs its target as
    given: a Python frame of ours around the target would hold it, and through the frames an error of the
    call's work keeps, the call's whole state, in a cycle that passes through native captures the collector
    cannot see (at exit, native objects read as leaked)."""
    with _live_lock:
        if _closing.is_set() and not closing_too:
            return
        for ended in [t for t in _live if t.ident is not None and not t.is_alive()]:
            _live.discard(ended)
        _live.add(thread)
    try:
        thread.start()
    except BaseException:
        with _live_lock:
            _live.discard(thread)
        raise


def _start_each() -> None:
    while True:
        started = _to_start.get()
        target, name, failed = started
        try:
            # Once the server closes, nobody waits for a new call's work: its thread is not started.
            _started(threading.Thread(target=target, name=name, daemon=True))
        except Exception as exc:  # no thread to be had (the system's limit): the caller is told, not left waiting
            if failed is not None:
                try:
                    # Without its traceback: the frames it holds would keep the thread's work alive.
                    failed(exc.with_traceback(None))
                except Exception:
                    pass  # nobody waits any more (the server is closing)
        # Not held while waiting for the next: what a call's thread runs goes when the thread ends.
        del started, target, failed


def start_thread(target: Callable[[], Any], name: str, failed: Optional[Callable[[Exception], Any]] = None) -> None:
    """Runs `target()` in a new daemon thread named `name`, without waiting for the thread to start;
    `failed(exception)` when no thread could be started."""
    global _starter
    with _starter_lock:
        if _starter is None or not _starter.is_alive():  # none yet, or a child process's copy of the state
            _starter = threading.Thread(target=_start_each, name="vantel thread starter", daemon=True)
            _starter.start()
    _to_start.put((target, name, failed))


def close(seconds: float) -> bool:
    """Ends the calls as a server closes: each call not answered is cancelled, no thread is started for a new
    one, and the threads started for them are waited for, `seconds` at most. True when every one has ended."""
    with _live_lock:
        _closing.set()
    # What waits for a thread is dropped: nobody waits for its answer, and it holds the server's functions.
    while True:
        try:
            _to_start.get_nowait()
        except queue.Empty:
            break
    for call in list(_made):
        call.cancel()
    deadline = time.monotonic() + seconds
    while True:
        with _live_lock:
            # One not yet running (no ident) is on its way.
            threads = [t for t in _live if t.ident is None or t.is_alive()]
        if not threads:
            return True
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        if threads[0].ident is None:
            time.sleep(min(left, 0.01))
        else:
            threads[0].join(left)
