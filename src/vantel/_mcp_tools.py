"""What the MCP framework calls for each tool of the servers.

The servers (vantel.dunmere, vantel.ashgrove) publish their functions (see
vantel._server_functions) and register, for each tool, the coroutine
``tool_wrapper`` makes of it: the tool's own signature (each parameter
described), names and description, and a body that runs the tool in a
thread of its own, so that a slow call leaves the server answering the
others; the result is made into what the framework sends there too.

A cancel and a reply race each other. ``tool_wrapper`` settles the race at
one point: once a tool's result has come, the call can no longer be
cancelled (a later cancel is ignored and the reply, with what it reports,
goes out), and before that point a cancel stops it and undoes what it asked
to have undone. ``guard_cancels`` keeps a cancel that lands while any reply
is being sent from ending the server, and a cancel that comes before its
request's handler has started from being lost.
"""

import collections
import contextvars

import anyio
import anyio.lowlevel


def _request():
    """(session, request id) of the request being handled in this task; (None, None) outside one."""
    from mcp.server.lowlevel.server import request_ctx

    context = request_ctx.get(None)
    if context is None:
        return None, None
    return context.session, context.request_id


def _out_of_reach() -> bool:
    """Takes the current request out of the session's cancellable requests: a cancel that comes later is
    ignored. False when a cancel has come already (the client was, or is being, told so)."""
    session, request_id = _request()
    in_flight = getattr(session, "_in_flight", None)
    if not isinstance(in_flight, dict):
        return True
    responder = in_flight.pop(request_id, None)
    return responder is None or not responder.cancelled


def as_sent(mcp, name, value):
    """`value` as the CallToolResult the FastMCP server `mcp` sends for its tool `name`: made by the
    framework's own conversion, as the framework would make it from `value` on the event loop.

    A call's thread makes it, so that a large result (a long text, a listing, a solution of many columns)
    is converted and validated without holding up the loop, which is left only to send it.
    """
    from mcp import types

    if isinstance(value, types.CallToolResult):
        return value
    converted = mcp._tool_manager.get_tool(name).fn_metadata.convert_result(value)
    content, structured = converted if isinstance(converted, tuple) else (converted, None)
    return types.CallToolResult(content=list(content), structuredContent=structured, isError=False)


def tool_wrapper(natives, mcp):
    """The wrapper of the tools of the FastMCP server `mcp`; natives holds its _off_loop, _finish_call
    and _tool_reply."""

    def wrap(fn, signature):
        def reply(value):  # in the call's thread
            return as_sent(mcp, fn.__name__, natives._tool_reply(value))

        async def call(**arguments):
            job, outcome = natives._off_loop(fn, arguments, reply)
            try:
                value = await outcome
                if not _out_of_reach():
                    # Cancelled as the result came: the client has its "Request cancelled".
                    await anyio.lowlevel.checkpoint()
                    raise anyio.get_cancelled_exc_class()("the call was cancelled by its client")
                # From here on the reply goes out: the effects the tool deferred
                # (files written) happen now, in a thread of their own, before it.
                effects = natives._finish_call(job, arguments)
                if effects is not None:
                    await effects
                job.answered()
            except BaseException:
                # A call that ends without its reply (cancelled, or the server
                # closing) stops its thread where the work next asks, and undoes
                # what it asked to have undone then.
                job.cancel()
                raise
            return value

        call.__signature__ = signature
        call.__name__ = fn.__name__
        call.__qualname__ = fn.__qualname__
        call.__doc__ = fn.__doc__
        call.__module__ = fn.__module__
        return call

    return wrap


class _Waiting:
    """The requests of one session read but whose handler has not started, and whether a cancel has come
    for each meanwhile.

    The SDK's session cancels a request through its handler's cancel scope,
    which exists only once the handler has started: a cancel that comes
    before (one written with its call, or while the loop is busy) met an
    error ("RequestResponder must be used as a context manager", logged as
    "Failed to validate notification") and was lost, and the call ran to its
    end. Such a cancel is kept here instead, and the handler, as it starts,
    answers "Request cancelled" and runs nothing.
    """

    # Requests the session answers itself (initialize) or refuses never start a handler: the oldest are
    # forgotten past this many.
    _MOST = 4096

    def __init__(self):
        self.cancelled = collections.OrderedDict()  # request id -> cancelled

    def read(self, message) -> bool:
        """Notes `message` (as the session reads it); True when it is a cancel kept here, which the session
        is not to see."""
        from mcp import types

        root = getattr(getattr(message, "message", None), "root", None)
        if isinstance(root, types.JSONRPCRequest):
            if root.method != "initialize":
                self.cancelled.pop(root.id, None)
                self.cancelled[root.id] = False
                while len(self.cancelled) > self._MOST:
                    self.cancelled.popitem(last=False)
            return False
        if isinstance(root, types.JSONRPCNotification) and root.method == "notifications/cancelled":
            params = root.params if isinstance(root.params, dict) else {}
            request_id = params.get("requestId")
            try:
                if request_id in self.cancelled:
                    self.cancelled[request_id] = True
                    return True
            except TypeError:  # an id that is no key (a list): the session refuses it
                pass
        return False

    def started(self, request_id) -> bool:
        """The handler of `request_id` starts: True when a cancel came for it before."""
        return self.cancelled.pop(request_id, False)


_WAITING: contextvars.ContextVar = contextvars.ContextVar("vantel_mcp_waiting", default=None)


class _Watched:
    """A session's read stream, each message noted in `waiting` as the session takes it; a cancel kept
    there is not handed on."""

    def __init__(self, stream, waiting: _Waiting):
        self._stream, self._waiting = stream, waiting

    async def receive(self):
        while True:
            message = await self._stream.receive()
            if not self._waiting.read(message):
                return message

    def __aiter__(self):
        return self

    async def __anext__(self):
        try:
            return await self.receive()
        except anyio.EndOfStream:
            raise StopAsyncIteration from None

    async def __aenter__(self):
        await self._stream.__aenter__()
        return self

    async def __aexit__(self, *exc):
        return await self._stream.__aexit__(*exc)

    def __getattr__(self, name):  # close, aclose, clone, statistics ... of the stream itself
        return getattr(self._stream, name)


def guard_cancels(mcp):
    """Installs on the FastMCP server `mcp` the handling of cancels the framework would lose or let end the
    server.

    A cancel that comes before its request's handler has started is kept
    (see `_Waiting`) and honoured as the handler starts: the client is
    answered "Request cancelled" and the tool never runs.

    The framework's request handler sends its reply outside the part that
    expects a cancel, and the cancellation that then interrupts the sending
    is let through to the server's task group, which ends the server. The
    client has been told "Request cancelled" by then; the cancellation is its
    request's own and ends there.
    """
    server = mcp._mcp_server
    handle = server._handle_message
    run = server.run

    async def _run(read_stream, write_stream, *args, **kwargs):
        waiting = _Waiting()
        token = _WAITING.set(waiting)  # seen by the handlers' tasks, which start in this context
        try:
            return await run(_Watched(read_stream, waiting), write_stream, *args, **kwargs)
        finally:
            _WAITING.reset(token)

    async def _handle_message(message, *args, **kwargs):
        from mcp import types
        from mcp.shared.session import RequestResponder

        waiting = _WAITING.get()
        if isinstance(message, RequestResponder) and waiting is not None and waiting.started(message.request_id):
            # As the session answers a cancel that finds its handler running.
            with message:
                try:
                    await message.respond(types.ErrorData(code=0, message="Request cancelled"))
                except (anyio.BrokenResourceError, anyio.ClosedResourceError):
                    pass  # the client has gone: nobody to tell
            return
        try:
            # The framework enters the request's cancel scope before anything else runs: a cancel that
            # comes from here on reaches the handler.
            await handle(message, *args, **kwargs)
        except anyio.get_cancelled_exc_class():
            scope = getattr(message, "_cancel_scope", None)
            # Caught by the request's own scope: nothing around it (the transport closing) is cancelled.
            if scope is not None and scope.cancelled_caught:
                return
            raise
        except (anyio.BrokenResourceError, anyio.ClosedResourceError):
            # The client closed its side while this message was handled (a log of a line that was no
            # message, an answer): nobody to tell, and no reason to end the server with an error.
            return

    server.run = _run
    server._handle_message = _handle_message
