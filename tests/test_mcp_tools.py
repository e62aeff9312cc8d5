"""The coroutine the servers register for each tool (vantel/_mcp_tools.py),
called directly with stand-ins for the server's natives: the tool's face
kept, its work handed off the loop, its deferred effects awaited before the
reply, a cancelled call's work told to stop."""
import asyncio
import inspect
import types

import pytest
from mcp.types import CallToolResult, TextContent

from vantel._mcp_tools import tool_wrapper

# The FastMCP server the wrapper asks for a tool's conversion: the replies here are made already.
NO_SERVER = types.SimpleNamespace(_tool_manager=None)


class Job:
    def __init__(self):
        self.events = []

    def cancel(self):
        self.events.append("cancel")

    def answered(self):
        self.events.append("answered")


def natives(events, outcome, effects=None):
    """_off_loop hands back a job and the awaitable outcome, _finish_call the awaitable `effects` makes (or
    None); the rest record what they are given."""
    job = Job()

    def off_loop(fn, arguments, reply):
        events.append(("off_loop", fn.__name__, arguments))
        return job, outcome(lambda **a: reply(fn(**a)), arguments)

    def finish_call(j, arguments):
        assert j is job
        events.append(("finish", arguments))
        return effects(events) if effects else None

    def tool_reply(value):
        events.append(("reply", value))
        return CallToolResult(content=[TextContent(type="text", text=f"reply {value}")])

    return types.SimpleNamespace(_off_loop=off_loop, _finish_call=finish_call, _tool_reply=tool_reply), job


def add(a: int, b: int = 2) -> int:
    """Adds."""
    return a + b


async def run_now(fn, arguments):
    return fn(**arguments)


async def effects_made(events):
    await asyncio.sleep(0)
    events.append(("effects made",))


@pytest.mark.parametrize("effects", [None, effects_made])
def test_the_wrapper_keeps_the_tools_face_and_finishes_before_the_reply(effects):
    events = []
    ns, job = natives(events, run_now, effects)
    signature = inspect.signature(add).replace(return_annotation=str)
    call = tool_wrapper(ns, NO_SERVER)(add, signature)
    assert inspect.iscoroutinefunction(call)
    assert inspect.signature(call) == signature
    assert (call.__name__, call.__qualname__, call.__doc__, call.__module__) == \
        ("add", "add", "Adds.", __name__)
    assert asyncio.run(call(a=1, b=5)).content[0].text == "reply 6"
    made = [("effects made",)] if effects else []
    # The reply is made where the work ran, before the effects.
    assert events == [("off_loop", "add", {"a": 1, "b": 5}), ("reply", 6), ("finish", {"a": 1, "b": 5}), *made]
    # Answered: nothing undoes it any more, not the server's close.
    assert job.events == ["answered"]


@pytest.mark.parametrize("how", ["fails", "cancelled"])
def test_a_call_that_ends_without_a_result_stops_its_job_and_finishes_nothing(how):
    events = []

    async def outcome(fn, arguments):
        if how == "fails":
            raise ValueError("no model")
        await asyncio.sleep(10)

    ns, job = natives(events, outcome)
    call = tool_wrapper(ns, NO_SERVER)(add, inspect.signature(add))

    async def main():
        task = asyncio.create_task(call(a=1))
        if how == "cancelled":
            await asyncio.sleep(0)
            task.cancel()
        return await task

    with pytest.raises(ValueError if how == "fails" else asyncio.CancelledError):
        asyncio.run(main())
    assert job.events == ["cancel"]
    assert [e[0] for e in events] == ["off_loop"]


@pytest.mark.parametrize("cancel_came_first", [False, True])
def test_a_call_is_out_of_a_cancels_reach_once_its_result_has_come(cancel_came_first):
    """When the result comes, the request leaves the session's cancellable requests: a cancel that came
    before stops the call (the client was told it is cancelled: no effects, no reply), one that comes
    later finds nothing to cancel and the call finishes with its effects and reply."""
    from mcp.server.lowlevel.server import request_ctx
    from mcp.shared.context import RequestContext

    other = types.SimpleNamespace(cancelled=False)
    session = types.SimpleNamespace(_in_flight={7: types.SimpleNamespace(cancelled=cancel_came_first), 8: other})
    events = []
    ns, job = natives(events, run_now, effects_made)
    call = tool_wrapper(ns, NO_SERVER)(add, inspect.signature(add))

    async def main():
        request_ctx.set(RequestContext(request_id=7, meta=None, session=session, lifespan_context=None))
        return await call(a=1)

    if cancel_came_first:
        with pytest.raises(asyncio.CancelledError):
            asyncio.run(main())
        assert job.events == ["cancel"] and [e[0] for e in events] == ["off_loop", "reply"]
    else:
        assert asyncio.run(main()).content[0].text == "reply 3"
        assert job.events == ["answered"] and [e[0] for e in events] == ["off_loop", "reply", "finish", "effects made"]
    assert session._in_flight == {8: other}


# --- the reply made off the loop ---------------------------------------------------------------------

SOLVED = {"status": "OPTIMAL", "objective_value": 2.5e-07, "solution": {"x_1": 1.0, "größe[\"a\"]": -0.0, "y": 3},
          "stats": {"nit": 0, "message": "Optimal \u2014 done\n", "gap": None, "bound": float("inf")}}


@pytest.mark.parametrize("returns, structured, value", [
    (dict, None, SOLVED),
    (dict, None, {}),
    (str, False, 'program = "x"\n# größe \u2014 \\ done\t'),
    (str, False, ""),
    (dict | str, False, SOLVED),
    (dict | str, False, "an answer"),
    # Types with an output schema: structured content beside the text.
    (list, None, ["m1", "größe", "ft:***"]),
    (dict[str, float], None, {"x_1": 1.0, "y": -2.5e-07}),
], ids=["solution", "empty dict", "text", "empty text", "dict as text", "answer", "list", "typed dict"])
def test_the_reply_made_in_the_calls_thread_is_what_the_framework_makes_of_the_value(returns, structured, value):
    """as_sent, given to the framework, is sent exactly as the framework sends the value itself: the same
    content, structured content and JSON text."""
    from mcp.server.fastmcp import FastMCP
    from mcp.types import CallToolRequest, CallToolRequestParams, JSONRPCResponse

    from vantel._mcp_tools import as_sent

    def sent(make):
        server = FastMCP("reference")

        async def tool():
            return make(server)

        tool.__annotations__ = {"return": returns}
        server.tool(name="tool", structured_output=structured)(tool)
        handler = server._mcp_server.request_handlers[CallToolRequest]
        request = CallToolRequest(method="tools/call", params=CallToolRequestParams(name="tool", arguments={}))
        result = asyncio.run(handler(request)).model_dump(by_alias=True, mode="json", exclude_none=True)
        return result, JSONRPCResponse(jsonrpc="2.0", id=1, result=result).model_dump_json(by_alias=True,
                                                                                          exclude_none=True)

    general, general_text = sent(lambda server: value)
    made, made_text = sent(lambda server: as_sent(server, "tool", value))
    assert not general.get("isError"), general
    assert made == general and made_text == general_text


@pytest.mark.parametrize("gone", ["ClosedResourceError", "BrokenResourceError"])
def test_a_message_handled_after_the_client_closed_its_side_ends_quietly(gone):
    """A line that was no message is logged to the client; the client closing right after it (its own
    answers had come) closed the write stream under the log, and the error ended the server with exit 1."""
    import anyio
    from mcp.server.fastmcp import FastMCP

    from vantel._mcp_tools import guard_cancels

    mcp = FastMCP("t")
    guard_cancels(mcp)

    class Session:
        async def send_log_message(self, **_):
            raise getattr(anyio, gone)

    asyncio.run(mcp._mcp_server._handle_message(ValueError("this is not JSON"), Session(), None))
