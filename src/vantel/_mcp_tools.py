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
is being sent from ending the server.
"""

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


def guard_cancels(mcp):
    """Installs on the FastMCP server `mcp` the handling of a cancel that lands while a reply is sent.

    The framework's request handler sends its reply outside the part that
    expects a cancel, and the cancellation that then interrupts the sending
    is let through to the server's task group, which ends the server. The
    client has been told "Request cancelled" by then; the cancellation is its
    request's own and ends there.
    """
    server = mcp._mcp_server
    handle = server._handle_message

    async def _handle_message(message, *args, **kwargs):
        try:
            await handle(message, *args, **kwargs)
        except anyio.get_cancelled_exc_class():
            scope = getattr(message, "_cancel_scope", None)
            # Caught by the request's own scope: nothing around it (the transport closing) is cancelled.
            if scope is not None and scope.cancelled_caught:
                return
            raise

    server._handle_message = _handle_message
