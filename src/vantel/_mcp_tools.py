"""What the MCP framework calls for each tool of the servers.

The servers (vantel.dunmere, vantel.ashgrove) publish their functions (see
vantel._server_functions) and register, for each tool, the coroutine
``tool_wrapper`` makes of it: the tool's own signature (each parameter
described), names and description, and a body that runs the tool in a
thread of its own, so that a slow call leaves the server answering the
others.
"""


def tool_wrapper(natives):
    """The wrapper of a server's tools; natives holds its _off_loop, _finish_call and _tool_reply."""

    def wrap(fn, signature, scrub):
        async def call(**arguments):
            job, outcome = natives._off_loop(fn, arguments, scrub)
            try:
                value = await outcome
            except BaseException:
                # A cancelled call stops its thread where the work next asks.
                job.cancel()
                raise
            # Effects the tool deferred happen here, where no cancel comes
            # between them and the reply.
            natives._finish_call(job, arguments)
            return natives._tool_reply(value)

        call.__signature__ = signature
        call.__name__ = fn.__name__
        call.__qualname__ = fn.__qualname__
        call.__doc__ = fn.__doc__
        call.__module__ = fn.__module__
        return call

    return wrap
