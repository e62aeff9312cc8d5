"""Runs of HiGHS, in a process of their own.

Some phases of HiGHS (its presolve, its symmetry detection) look at neither its clock nor its interrupt for
seconds on a MIP of a few thousand columns, for tens of seconds on a large model. In the caller's process
such a run could only be left to end there on its own, holding a core after its solve had answered at a
limit or at Ctrl-C. In a child process it ends when the process is ended.

A child serves one run at a time: the model and options go in, HiGHS's log comes back line by line (written
to the caller's sys.stdout), then the run's result; asked to stop, it sends the best point its MIP search has
found at once, kept for a run that must be ended with its process. A child keeps the model of its last MIP
run for a polish of its point. Idle children end after `_IDLE` seconds, and every child ends with its parent
(its command pipe closes).

Frames on the pipes: a header (payload size, buffer count, buffer sizes), a pickle (protocol 5) and its
arrays' buffers as they lie in memory.
"""
from __future__ import annotations

import os
import pickle
import select
import struct
import subprocess
import sys
import threading
import time

_HEADER = struct.Struct("<QI")
_SIZE = struct.Struct("<Q")

# One child left idle this long ends: the solves of a session (a notebook's cells) share it, and do not wait
# for its start (a third of a second). Others left idle at once (after a burst of solves at once) end sooner.
_IDLE = 30.0
_SPARE = 5.0


def _widen(fd):
    """The pipe's buffer to 1 MiB where the system allows it (Linux; fewer switches between the processes)."""
    try:
        import fcntl

        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 1 << 20)
    except (ImportError, AttributeError, OSError):
        pass


def _write_all(fd, data):
    view = memoryview(data).cast("B")
    while view:
        view = view[os.write(fd, view):]


def _read_exact(fd, n):
    """`n` bytes from `fd`, or None at its end."""
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = os.readv(fd, [view[got:]])
        if k == 0:
            return None
        got += k
    return buf


def send(fd, obj):
    buffers = []
    payload = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    raws = [b.raw() for b in buffers]
    _write_all(fd, _HEADER.pack(len(payload), len(raws)) + b"".join(_SIZE.pack(r.nbytes) for r in raws))
    _write_all(fd, payload)
    for raw in raws:
        _write_all(fd, raw)


def receive(fd):
    """The next frame's object; EOFError where the pipe has ended."""
    head = _read_exact(fd, _HEADER.size)
    if head is None:
        raise EOFError
    size, count = _HEADER.unpack(head)
    sizes = _read_exact(fd, _SIZE.size * count) if count else b""
    payload = _read_exact(fd, size)
    if sizes is None or payload is None:
        raise EOFError
    buffers = []
    for k in range(count):
        buf = _read_exact(fd, _SIZE.unpack_from(sizes, k * _SIZE.size)[0])
        if buf is None:
            raise EOFError
        buffers.append(buf)
    return pickle.loads(payload, buffers=buffers)


# ------------------------------------------------------------------ the parent's side

class ChildGone(Exception):
    """The child process ended before it answered; `started`: whether it had started at all (a process
    that cannot run this package, as in an embedded interpreter, never does)."""

    def __init__(self, message, started=True, code=None):
        super().__init__(message)
        self.started = started
        # the process's exit status (-N: ended by signal N), None where it was not known
        self.code = code

    @property
    def crashed(self):
        """Whether the process failed on its own (a segmentation fault of HiGHS, or the exit status a
        sanitizer gives it), not by the machine's memory (the kernel's SIGKILL)."""
        import signal

        return self.code not in (None, 0, -signal.SIGKILL)


class Child:
    """One child process and its pipes."""

    _idle: list = []
    _all: set = set()
    _lock = threading.RLock()  # taken again by _closed where take() finds a child that has ended
    _reaper = None

    def __init__(self):
        import vantel

        root = os.path.dirname(os.path.dirname(os.path.abspath(vantel.__file__)))
        cmd_read, self.cmd = os.pipe()
        self.out, out_write = os.pipe()
        _widen(self.cmd)  # a model of a million nonzeros goes in at half the time
        env = dict(os.environ)
        env.setdefault("OPENBLAS_NUM_THREADS", "1")  # the child does no linear algebra of its own
        # The parent answers Ctrl-C for both: it ends this process when it must (from its first line on,
        # or a Ctrl-C at a terminal while it loads would print its own traceback).
        code = ("import signal; signal.signal(signal.SIGINT, signal.SIG_IGN); import sys; "
                "sys.path.insert(0, sys.argv[3]); from vantel._highs_child import main; "
                "main(int(sys.argv[1]), int(sys.argv[2]))")
        try:
            self.proc = subprocess.Popen([sys.executable, "-P", "-c", code, str(cmd_read), str(out_write), root],
                                         pass_fds=(cmd_read, out_write), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, env=env, close_fds=True)
        except BaseException:
            os.close(self.cmd)
            os.close(self.out)
            raise
        finally:
            os.close(cmd_read)
            os.close(out_write)
        self.idle_since = None
        self.started = False  # its first frame, "ready", has come
        self.point = None  # the best point of the run asked last, as its process sent it when asked to stop
        self.asks = 0
        with self._lock:
            self._all.add(self)

    @classmethod
    def take(cls):
        """An idle child, or a new one (None where none can start)."""
        with cls._lock:
            while cls._idle:
                child = cls._idle.pop()
                if child.proc.poll() is None:
                    return child
                child._closed()
        if not sys.executable:
            return None
        try:
            return cls()
        except OSError:
            return None

    @classmethod
    def warm(cls):
        """A child starts now unless one is idle: it loads while the caller makes the model's arrays."""
        with cls._lock:
            if any(c.proc.poll() is None for c in cls._idle):
                return
        if sys.executable:
            try:
                cls().give_back()
            except OSError:
                pass

    def give_back(self):
        if self.proc.poll() is not None:
            self.end()
            return
        with self._lock:
            self.idle_since = time.monotonic()
            self._idle.append(self)
            if Child._reaper is None:
                Child._reaper = threading.Thread(target=Child._reap, name="vantel HiGHS children", daemon=True)
                Child._reaper.start()

    @classmethod
    def _reap(cls):
        while True:
            time.sleep(_SPARE / 2)
            with cls._lock:
                now = time.monotonic()
                # the child given back last waits `_IDLE`, the others (of a burst of runs at once) `_SPARE`
                last = max(cls._idle, key=lambda c: c.idle_since, default=None)
                stale = [c for c in cls._idle if now - c.idle_since >= (_IDLE if c is last else _SPARE)]
                for c in stale:
                    cls._idle.remove(c)
                done = not cls._idle
                if done:
                    Child._reaper = None
            for c in stale:
                c.end()
            if done:
                return

    def end(self):
        """The child ends now, whatever it is doing."""
        try:
            self.proc.kill()
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except (subprocess.TimeoutExpired, OSError):
            pass
        self._closed()

    def _closed(self):
        self._close_pipes()
        with self._lock:
            self._all.discard(self)

    def _close_pipes(self):
        for fd in ("cmd", "out"):
            value = getattr(self, fd, None)
            if value is not None:
                setattr(self, fd, None)
                try:
                    os.close(value)
                except OSError:
                    pass

    def ask(self, message, log, stop):
        """The child's answer to `message`, its log lines meanwhile written to sys.stdout when `log`. `stop()`
        is asked every `poll` seconds whether the run is to stop: a reason (a word) sends the child a stop; a
        child not done `grace` seconds after that, or not yet started, is ended, and gives None. Any exception
        here ends the child (a Ctrl-C among them) and goes on."""
        from vantel.scipy_run import _POLL, _STOP_GRACE

        asked_at = None
        self.point = None
        self.asks += 1  # a point sent for an earlier run, read late, is not this one's
        try:
            send(self.cmd, message)
            while True:
                ready, _, _ = select.select([self.out], [], [], _POLL)
                if ready:
                    kind, value = receive(self.out)
                    if kind == "ready":
                        self.started = True
                        continue
                    if kind == "log":
                        if log and asked_at is None:
                            try:
                                sys.stdout.write(value)
                            except Exception:  # noqa: BLE001 - a caller's stream that fails loses a line
                                pass
                        continue
                    if kind == "error":
                        raise RuntimeError(value)
                    if kind == "point":
                        asks, point = value
                        if asks == self.asks:
                            self.point = point
                        continue
                    return value
                if asked_at is None:
                    why = stop()
                    if why is not None and not self.started:
                        self.end()  # still loading: no run of HiGHS to wait for
                        return None
                    if why is not None:
                        send(self.cmd, ("stop", why, self.asks))
                        asked_at = time.monotonic()
                elif time.monotonic() - asked_at >= _STOP_GRACE:
                    self.end()
                    return None
        except (EOFError, OSError) as exc:
            try:
                # its pipe closes as it dies: a moment before it is reaped
                code = self.proc.wait(timeout=1.0)
            except subprocess.TimeoutExpired:
                code = None
            self.end()
            said = f"signal {-code}" if code is not None and code < 0 else f"status {code}"
            raise ChildGone(f"HiGHS's process ended before it answered ({said}{': ' + str(exc) if str(exc) else ''})",
                            self.started, code) from None
        except BaseException:
            self.end()
            raise


def end_all():
    """Every child ends: the interpreter is ending."""
    with Child._lock:
        children = list(Child._all)
        Child._idle = []
    for child in children:
        child.end()


def _forget():
    # A process made by fork has none of its parent's children. It closes its copies of their command pipes:
    # a child ends when its parent's end closes the last one, not when this process ends too.
    for child in Child._all:
        child._close_pipes()  # not _closed: its lock may be held by a thread this process does not have
    Child._idle = []
    Child._all = set()
    Child._lock = threading.RLock()
    Child._reaper = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget)


# ------------------------------------------------------------------ the child's side

class _Log:
    """sys.stdout of the child: what HiGHS's log callback writes goes to the parent as it comes (from any of
    HiGHS's threads: one frame at a time)."""

    def __init__(self, fd):
        self.fd = fd
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            send(self.fd, ("log", text))
        return len(text)

    def flush(self):
        pass


def main(cmd, out):
    import queue

    from vantel import scipy_run

    try:
        scipy_run.highs_binding()  # loaded before "ready": a warmed child is ready to run
    except ImportError:
        pass  # said by the run that needs it
    log = sys.stdout = _Log(out)
    jobs = queue.SimpleQueue()
    current = [None]

    def read():
        while True:
            try:
                message = receive(cmd)
            except (EOFError, OSError):
                os._exit(0)  # the parent has gone: so does its run
            if message[0] == "stop":
                if current[0] is not None:
                    current[0].ask(message[1])
                    # the best point so far, at once: a phase of HiGHS that looks at no interrupt point may
                    # keep the run from stopping until its process is ended
                    point = current[0].point
                    if point is not None and len(message) > 2:
                        try:
                            with log.lock:
                                send(out, ("point", (message[2], point)))
                        except OSError:
                            os._exit(0)
                continue
            current[0] = scipy_run._Stop()
            jobs.put((message, current[0]))

    threading.Thread(target=read, daemon=True).start()
    state = {}
    answer = ("ready", None)
    while True:
        try:
            with log.lock:
                send(out, answer)
        except OSError:
            os._exit(0)  # the parent has gone
        message, stop = jobs.get()
        try:
            answer = ("done", scipy_run._serve(message, stop, state))
        except Exception as exc:  # noqa: BLE001 - the parent raises it
            answer = ("error", f"{type(exc).__name__}: {exc}")
