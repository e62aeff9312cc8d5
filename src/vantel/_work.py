"""When a build stops, and how large a server call's build may be.

The native builders (both generators' loops, the evaluator's walks, the
program writers, the data reader) call ``check()`` every few tens of
milliseconds as they go, after they have let other threads take the
interpreter and run Python's signal handlers (Ctrl-C). It stops the work of
the current context (a context variable: a server call's worker thread, a
``vantel.solve`` call) with a ``Stopped`` exception when

- its deadline has passed (``deadline(seconds)``; ``vantel.solve`` sets one
  for its ``time_limit``): ``TimeLimitReached``;
- it is a server call whose client has cancelled it (``vantel._calls``):
  ``Cancelled``.

``Stopped`` derives from BaseException, as KeyboardInterrupt does: no
handler of a model's errors on the way takes it for one. Python drops an
exception raised while a finalizer runs (a stop raised from another thread,
a Ctrl-C); inside ``stops_kept()`` (a solve) either is raised again.

``size_limit``: the columns and loop instances one build may make in the
current context (a server call's; None: only the limit of each statement
holds). The builders count them before they walk anything
(``check_size``).
"""

from __future__ import annotations

import contextlib
import contextvars
import random
import sys
import threading
import time

__all__ = ["Cancelled", "Stopped", "TimeLimitReached", "check", "check_size", "deadline", "deadline_at", "dropped",
           "limited_size", "no_deadline", "size_limit", "stops_kept", "uninterrupted"]


class Stopped(BaseException):
    """The work was stopped from outside: its deadline passed, or its server call was cancelled."""


class TimeLimitReached(Stopped):
    """The deadline of the work passed before it was done."""


class Cancelled(Stopped):
    """The server call the work belongs to was cancelled by its client."""


_deadline: contextvars.ContextVar[float | None] = contextvars.ContextVar("vantel_work_deadline", default=None)
_size: contextvars.ContextVar[tuple | None] = contextvars.ContextVar("vantel_work_size", default=None)


@contextlib.contextmanager
def deadline(seconds: float | None):
    """The work inside the block stops `seconds` from now (None: no deadline; an earlier deadline holds)."""
    if seconds is None:
        yield
        return
    at = time.monotonic() + seconds
    earlier = _deadline.get()
    token = _deadline.set(at if earlier is None else min(at, earlier))
    try:
        yield
    finally:
        _deadline.reset(token)


@contextlib.contextmanager
def no_deadline():
    """The work inside the block runs to its end whatever deadline holds outside (a check of a point found
    in time is part of its answer)."""
    token = _deadline.set(None)
    try:
        yield
    finally:
        _deadline.reset(token)


def deadline_at() -> float | None:
    """The deadline of the current context (a time.monotonic() value), None without one."""
    return _deadline.get()


@contextlib.contextmanager
def limited_size(limit: int, where: str):
    """A build inside the block makes at most `limit` columns and loop instances together; `where` names
    the limit's owner in the refusal (and where it is documented)."""
    token = _size.set((limit, where))
    try:
        yield
    finally:
        _size.reset(token)


def size_limit() -> int | None:
    held = _size.get()
    return None if held is None else held[0]


def check_size(columns: int, instances: int) -> None:
    """Refuses a build of `columns` declared columns and `instances` loop instances past the context's limit."""
    held = _size.get()
    if held is None or columns + instances <= held[0]:
        return
    from vantel.wrenfold import SemanticError

    limit, where = held
    raise SemanticError(
        f"Unsupported size: this model declares {columns} columns and its loops walk {instances} instances, "
        f"more than the {limit} (columns and loop instances together) {where}. Hint: solve a model this large "
        "with vantel.solve from Python, or make it smaller (fewer values in its ranges and sets)."
    )


# Stops and Ctrl-Cs that Python dropped (raised while a finalizer or a weakref's callback ran: "Exception
# ignored in"), by the thread they were raised in, while a solve runs there (`stops_kept`).
_kept: dict = {}
_dropped: dict = {}
_ctrl_c_dropped: set = set()
_kept_lock = threading.Lock()
_hook_before = None


def _unraisable(unraisable) -> None:
    exc = getattr(unraisable, "exc_value", None)
    ident = threading.get_ident()
    main = threading.current_thread() is threading.main_thread()
    if (isinstance(exc, Stopped) or (isinstance(exc, KeyboardInterrupt) and main)) and _kept.get(ident):
        if isinstance(exc, Stopped):
            _dropped[ident] = type(exc)
        else:
            import _thread

            # the signal marked as come again by another thread, a moment later: its handler runs once this
            # hook has returned (an exception of the hook's own is dropped as well; a Thread's start would
            # wait here for the new thread)
            _ctrl_c_dropped.add(ident)
            _thread.start_new_thread(_interrupt_later, (ident,))
        return
    (_hook_before or sys.__unraisablehook__)(unraisable)


def _interrupt_later(ident: int) -> None:
    import _thread

    # a moment of random length: a fixed one can fall in step with the program's cycle, into its
    # finalizer each time
    time.sleep(random.uniform(0.001, 0.01))
    with _kept_lock:
        if ident not in _ctrl_c_dropped:
            return  # raised again already
        _ctrl_c_dropped.discard(ident)
    _thread.interrupt_main()


@contextlib.contextmanager
def stops_kept():
    """A stop (Stopped, KeyboardInterrupt) that Python drops inside the block, in this thread, is not lost:
    a Ctrl-C is raised again, a stop at the next `check()` (or by a watch that asks `dropped`)."""
    global _hook_before
    ident = threading.get_ident()
    with _kept_lock:
        if sys.unraisablehook is not _unraisable:
            _hook_before = sys.unraisablehook
            sys.unraisablehook = _unraisable
        _kept[ident] = _kept.get(ident, 0) + 1
    try:
        yield
    finally:
        with _kept_lock:
            _kept[ident] -= 1
            if not _kept[ident]:
                del _kept[ident]
                _dropped.pop(ident, None)  # (a Ctrl-C dropped is raised all the same)


def dropped(ident: int, take: bool = False) -> type | None:
    """The type of the stop Python dropped in the thread `ident` since it was last raised again, if any
    (`take`: it is being raised again)."""
    return _dropped.pop(ident, None) if take else _dropped.get(ident)


def check() -> None:
    """Raises Stopped when the work of the current context is to stop; the builders call it as they go."""
    lost = _dropped.pop(threading.get_ident(), None)
    if lost is not None and issubclass(lost, Stopped):
        raise lost("the work was stopped (raised again: Python dropped it where it first came)")
    at = _deadline.get()
    if at is not None and time.monotonic() >= at:
        raise TimeLimitReached("the time limit passed while the model was being built")
    # a module another thread is still importing holds no call yet (nor its functions)
    cancelled = getattr(sys.modules.get("vantel._calls"), "cancelled", None)
    if cancelled is not None and cancelled():
        raise Cancelled("the call was cancelled by its client")


@contextlib.contextmanager
def uninterrupted():
    """Ctrl-C inside the block takes effect when the block ends (in the main thread, under a Python handler of
    SIGINT; elsewhere nothing changes). For imports: one that Ctrl-C breaks off leaves the modules it made
    beside a package that is not (numpy's submodules keep the half-made numpy, and every later use of them
    fails), and a native module cannot be loaded again."""
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = signal.getsignal(signal.SIGINT)
    if not callable(before):
        yield
        return
    held = []

    def hold(signum, frame):
        held.append(frame)

    signal.signal(signal.SIGINT, hold)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, before)
        if held:
            before(signal.SIGINT, held[-1])
