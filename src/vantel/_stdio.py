"""The servers' stdio transport: JSON-RPC messages, one per line, read and written by the event loop itself.

The MCP SDK's own transport (``mcp.server.stdio.stdio_server``) reads each line, and writes each message,
through a worker thread: a round trip that takes the interpreter's lock twice. While many tool calls run,
each in a thread that wants that lock too, each line waits its turn, and a ping that came after the lines of
32 calls waited half a second before the server even read it. Here the loop reads whatever the pipe holds at
once and splits it into lines, and writes messages as the pipe takes them, with no thread between.

Messages go out in the order they are made, but for two things: a short message (an error, a small result)
is not held behind long ones that wait their turn (results of megabytes, which the client takes a while to
read), and a ping is answered here as its line comes in, not behind the requests read with it (the server
takes those one at a time, and a ping sent after 32 calls waited 0.5 s for them). Responses carry the id of
their request, and JSON-RPC lets them come in any order.

Where standard input or output is not a pipe or a socket (a file, a terminal), the SDK's own transport
serves, as before.
"""

from __future__ import annotations

import asyncio
import math
import os
import stat
import sys
import time

__all__ = ["serve"]

# Lines read ahead of the server: past these, the pipe is not read until the server has taken some (the
# client then waits, as it would for a full pipe).
_LINES_AHEAD = 256
# A message this long or longer waits behind the shorter ones made meanwhile.
_LONG = 64 * 1024
# Seconds the messages still unwritten get once the client has closed the server's input.
_LAST_WRITES = 1.0
# A line longer than this is no ping (one carries its id and at most a little metadata).
_PING_MOST = 512
# Bytes not yet written (results waiting for the client to read them) past which a ping's answer waits its
# turn like any other message.
_PINGS_HELD = 4 * 1024 * 1024


def _is_pipe(fd: int) -> bool:
    try:
        mode = os.fstat(fd).st_mode
    except OSError:
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


def _ping_answer(line: bytes) -> bytes | None:
    """The answer to `line` where it is a ping request, as the SDK writes it; None for any other line, which
    the SDK reads (and answers, where it is a ping it reads otherwise)."""
    import json

    if len(line) > _PING_MOST or b'"ping"' not in line:
        return None
    try:
        message = json.loads(line)
    except (ValueError, RecursionError):
        return None
    if (not isinstance(message, dict) or message.get("method") != "ping" or message.get("jsonrpc") != "2.0"
            or not set(message) <= {"jsonrpc", "id", "method", "params"}
            or not isinstance(message.get("params", {}), dict)):
        return None
    request_id = message.get("id")
    if isinstance(request_id, bool) or not isinstance(request_id, (int, str)):
        return None
    answer = json.dumps({"jsonrpc": "2.0", "id": request_id, "result": {}}, separators=(",", ":"),
                        ensure_ascii=False) + "\n"
    try:
        return answer.encode("utf-8")
    except UnicodeEncodeError:  # an id no answer can carry: the SDK's reading refuses it
        return None


class _Lines(asyncio.Protocol):
    """The lines of a pipe as the loop receives them, decoded as UTF-8 (an undecodable byte as U+FFFD, as
    the SDK reads them); iterated asynchronously, each with its line feed. A ping is answered on `pipe` as
    it comes, and not handed on."""

    def __init__(self, pipe: _Pipe | None = None):
        self._pipe = pipe
        self._lines: asyncio.Queue = asyncio.Queue()
        self._pending = bytearray()
        self._searched = 0  # the pending bytes already searched for a line feed
        self._transport = None
        self._paused = False

    def connection_made(self, transport):
        self._transport = transport

    def data_received(self, data):
        self._pending += data
        start = 0
        while True:
            end = self._pending.find(b"\n", max(start, self._searched))
            if end < 0:
                break
            line = self._pending[start:end + 1]
            # (not past _PINGS_HELD unwritten: a client that pings and reads nothing meets the pipe's limit)
            answer = _ping_answer(line) if self._pipe is not None and self._pipe.has_room() else None
            if answer is not None:
                self._pipe.write(answer)
            else:
                self._lines.put_nowait(line.decode("utf-8", "replace"))
            start = end + 1
        del self._pending[:start]
        self._searched = len(self._pending)
        if self._lines.qsize() > _LINES_AHEAD and not self._paused:
            self._paused = True
            self._transport.pause_reading()

    def eof_received(self):
        if self._pending:
            self._lines.put_nowait(self._pending.decode("utf-8", "replace"))
            self._pending.clear()
        self._lines.put_nowait(None)
        return False

    def connection_lost(self, exc):
        self._lines.put_nowait(None)

    def __aiter__(self):
        return self

    async def __anext__(self) -> str:
        line = await self._lines.get()
        if self._paused and self._lines.qsize() <= _LINES_AHEAD // 2:
            self._paused = False
            self._transport.resume_reading()
        if line is None:
            self._lines.put_nowait(None)  # and at every later read
            raise StopAsyncIteration
        return line


class _Pipe(asyncio.Protocol):
    """A pipe the loop writes to: `write` hands bytes to its transport, `drained` waits until the pipe has
    taken what was written past its buffer's limit."""

    def __init__(self):
        self._transport = None
        self._room = asyncio.Event()
        self._room.set()
        self.lost = None

    def connection_made(self, transport):
        self._transport = transport

    def pause_writing(self):
        self._room.clear()

    def resume_writing(self):
        self._room.set()

    def connection_lost(self, exc):
        self.lost = exc or BrokenPipeError("the client closed the server's standard output")
        self._room.set()

    def has_room(self) -> bool:
        """Whether a ping's answer may go ahead: the bytes not yet written are few enough."""
        return self.lost is None and self._transport.get_write_buffer_size() < _PINGS_HELD

    def write(self, data: bytes) -> None:
        if self.lost is None:
            self._transport.write(data)

    async def drained(self) -> None:
        await self._room.wait()


def _unreadable(line: str, exc: Exception):
    """The error answer to a request that the SDK cannot read (a lone surrogate such as ``\\udcff``, which
    JSON writes but no UTF-8 text holds; a message of the wrong shape), with the request's id; None when the
    line gives no id to answer (not JSON, a notification): the SDK then answers what it can, as before."""
    import json

    from mcp import types
    from mcp.shared.message import SessionMessage

    try:
        message = json.loads(line)  # Python's reader takes what the SDK's refuses
    except (ValueError, RecursionError):
        return None
    request_id = message.get("id") if isinstance(message, dict) and "method" in message else None
    if isinstance(request_id, bool) or not isinstance(request_id, (int, str)):
        return None
    if isinstance(request_id, str) and not request_id.isascii():
        try:
            request_id.encode("utf-8")
        except UnicodeEncodeError:  # an id that no answer can carry either
            return None
    errors = getattr(exc, "errors", None)
    try:
        first = errors()[0] if callable(errors) else None
    except Exception:
        first = None
    invalid_json = isinstance(first, dict) and first.get("type") == "json_invalid"
    reason = first.get("msg") if isinstance(first, dict) and isinstance(first.get("msg"), str) else type(exc).__name__
    code = types.PARSE_ERROR if invalid_json else types.INVALID_REQUEST
    error = types.ErrorData(code=code, message=f"The request could not be read: {reason[:200]}")
    return SessionMessage(types.JSONRPCMessage(types.JSONRPCError(jsonrpc="2.0", id=request_id, error=error)))


async def _read(lines: _Lines, received, answers) -> None:
    """Each line as a message for the server (or the error that reading it raised, as the SDK hands it on),
    until the input ends. A request that cannot be read is answered here, by its id (`answers`: the stream
    of messages written), so that its client does not wait for ever."""
    import anyio

    from mcp import types
    from mcp.shared.message import SessionMessage

    try:
        async with received, answers:
            async for line in lines:
                try:
                    message = SessionMessage(types.JSONRPCMessage.model_validate_json(line))
                except Exception as exc:  # the server answers what it can of a line that is no message
                    answer = _unreadable(line, exc)
                    if answer is not None:
                        await answers.send(answer)
                        continue
                    message = exc
                await received.send(message)
    except (anyio.ClosedResourceError, anyio.BrokenResourceError):
        pass


async def _write(made, pipe: _Pipe, written) -> None:
    """Each message the server makes, as a line, short ones before long ones that wait their turn, until
    the server is done or the client has gone; then sets the event `written`."""
    try:
        await _write_all(made, pipe)
    finally:
        written.set()


async def _write_all(made, pipe: _Pipe) -> None:
    import anyio

    waiting: list = []  # (line, order made), long ones
    order = 0
    async with made:
        while True:
            while True:
                try:
                    message = made.receive_nowait() if waiting else await made.receive()
                except (anyio.WouldBlock, anyio.EndOfStream):
                    break
                line = (message.message.model_dump_json(by_alias=True, exclude_none=True) + "\n").encode("utf-8")
                if len(line) < _LONG:
                    if not waiting:
                        pipe.write(line)
                        await pipe.drained()
                        continue
                    # Ahead of the long ones, still in the order made among the short ones.
                    waiting.insert(next(i for i, (w, _) in enumerate(waiting) if len(w) >= _LONG), (line, order))
                else:
                    waiting.append((line, order))
                order += 1
            if not waiting:
                return  # the server is done, and everything is written
            line, _ = waiting.pop(0)
            pipe.write(line)
            await pipe.drained()
            if pipe.lost is not None:
                return


async def _serve_pipes(mcp, lines: _Lines, pipe: _Pipe) -> None:
    import anyio

    received, to_server = anyio.create_memory_object_stream(0)
    made, to_write = anyio.create_memory_object_stream(math.inf)
    written = anyio.Event()
    async with anyio.create_task_group() as tasks:
        tasks.start_soon(_read, lines, received, made.clone())
        tasks.start_soon(_write, to_write, pipe, written)
        async with made:
            await mcp._mcp_server.run(to_server, made, mcp._mcp_server.create_initialization_options())
        # The client has closed the server's input: what is left to write gets a moment, not for ever (a
        # client that reads no more must not keep the server from ending).
        with anyio.move_on_after(_LAST_WRITES):
            await written.wait()
        tasks.cancel_scope.cancel()


async def _serve(mcp) -> None:
    stdin, stdout = sys.stdin, sys.stdout
    if stdin is not None and stdout is not None and _is_pipe(stdin.fileno()) and _is_pipe(stdout.fileno()):
        loop = asyncio.get_running_loop()
        stdout.flush()
        # Duplicates: the loop makes them non-blocking and closes them, never the process's own descriptors.
        _, pipe = await loop.connect_write_pipe(_Pipe, os.fdopen(os.dup(stdout.fileno()), "wb", buffering=0))
        _, lines = await loop.connect_read_pipe(lambda: _Lines(pipe),
                                                os.fdopen(os.dup(stdin.fileno()), "rb", buffering=0))
        await _serve_pipes(mcp, lines, pipe)
        return
    from mcp.server.stdio import stdio_server

    async with stdio_server() as (to_server, made):
        await mcp._mcp_server.run(to_server, made, mcp._mcp_server.create_initialization_options())


def serve(mcp) -> None:
    """Serve the FastMCP server `mcp` over standard input and output (`sys.stdin`, `sys.stdout`) until the
    client closes its end; then end the calls still running before returning."""
    import anyio

    if not hasattr(mcp, "_mcp_server"):  # not the SDK's FastMCP: it serves as it does itself
        mcp.run()
        return
    ended = False
    try:
        anyio.run(_serve, mcp)
        ended = True
    finally:
        _end_calls(ended)


# Seconds the calls' threads get to stop once the client has gone (the SDK's client waits two before it
# ends the server's process itself).
_CALLS_END_WITHIN = 1.0


def _end_calls(ended: bool) -> None:
    """Cancels the calls still running and waits for their threads; where one does not stop in time (work
    between two of the points where it looks at its cancel), the process ends here, at once: the
    interpreter's end would stop that thread inside native code, a crash."""
    from vantel import _calls

    began = time.monotonic()
    # A run of HiGHS left to end on its own (its call stopped waiting) that returns as the interpreter ends
    # aborts the process ("terminate called without an active exception"): it is waited for here too.
    runs = sys.modules.get("vantel.scipy_run")
    if _calls.close(_CALLS_END_WITHIN) and (
            runs is None or runs.runs_ended(max(0.0, began + _CALLS_END_WITHIN - time.monotonic()))):
        # What the calls left in cycles (a cancelled call's error, its frames, the server's functions they
        # hold) goes now, before the interpreter's end, which reads native objects still alive as leaks.
        import gc

        gc.collect()
        return
    if not ended:
        import traceback

        traceback.print_exc()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    os._exit(0 if ended else 1)
