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

    def wrap(fn, signature):
        async def call(**arguments):
            job, outcome = natives._off_loop(fn, arguments)
            try:
                value = await outcome
                # Effects the tool deferred (files written) happen now, in a
                # thread of their own, before the reply; once begun, a cancel
                # no longer stops them.
                effects = natives._finish_call(job, arguments)
                if effects is not None:
                    await effects
            except BaseException:
                # A call that ends without its reply stops its thread where the
                # work next asks, and undoes what it asked to have undone then.
                job.cancel()
                raise
            return natives._tool_reply(value)

        call.__signature__ = signature
        call.__name__ = fn.__name__
        call.__qualname__ = fn.__qualname__
        call.__doc__ = fn.__doc__
        call.__module__ = fn.__module__
        return call

    return wrap
