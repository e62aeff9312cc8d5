"""Cancels that race their calls' replies, through the MCP SDK's own stdio client: the servers stay up, a
call is answered once (its reply or "Request cancelled"), and what a call writes is there exactly when its
reply says so."""
import asyncio
import os

import pytest
from mcp import types
from mcp.shared.exceptions import McpError

from test_mcp_stdio import connect, text_of

pytestmark = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs a POSIX system")


async def send_cancel(session, request_id):
    await session.send_notification(types.ClientNotification(types.CancelledNotification(
        params=types.CancelledNotificationParams(requestId=request_id, reason="user"))))


async def started(session, coroutine):
    """A task running `coroutine` (one request of `session`) and its request id, once the request is sent."""
    before = session._request_id
    task = asyncio.create_task(coroutine)
    while session._request_id == before:
        await asyncio.sleep(0)
    return task, before


async def outcome(task, seconds=30):
    """The call's reply, or the text of the error it was answered with."""
    try:
        return await asyncio.wait_for(task, seconds)
    except McpError as exc:
        return exc.error.message


# --- a cancel that meets the reply ---------------------------------------------------------------------

@pytest.mark.parametrize("module, tool", [("vantel.dunmere", "read_vantel_grammar_tool"),
                                          ("vantel.ashgrove", "list_methods_tool")])
def test_cancels_sent_as_fast_calls_answer_leave_the_server_up(tmp_path, module, tool):
    """Call-and-cancel pairs with the cancel 1 to 10 ms after the call: each call is answered once, with its
    whole reply or "Request cancelled"; then the server answers a ping and a call as ever."""
    async def scenario():
        async with connect(module, tmp_path) as s:
            await s.initialize()
            outcomes = []
            for i in range(300):
                call, request_id = await started(s, s.call_tool(tool, {}))
                await asyncio.sleep(0.001 * (1 + i % 10))
                await send_cancel(s, request_id)
                outcomes.append(await outcome(call, 10))
            await asyncio.wait_for(s.send_ping(), 10)
            return outcomes, text_of(await asyncio.wait_for(s.call_tool(tool, {}), 10))

    outcomes, answer = asyncio.run(scenario())
    for got in outcomes:
        assert got == "Request cancelled" or text_of(got) == answer


def test_cancelled_listings_while_a_large_answer_is_written(tmp_path):
    """Listings cancelled while a 12 MB program is on its way out: their replies wait behind it, so the
    cancels meet them being sent. The server stays up and the large answer arrives whole."""
    n = 150000
    model = (f"range R = 1..{n}; dvar float+ x[R]; maximize sum(i in R) i*x[i];\n"
             "subject to { forall(i in R) c: x[i] <= 1; }")

    async def listing(s):
        return await s.send_request(types.ClientRequest(types.ListToolsRequest(method="tools/list")),
                                    types.ListToolsResult)

    async def scenario():
        async with connect("vantel.dunmere", tmp_path) as s:
            await s.initialize()
            answers = []
            for wait in (0.3, 0.6):
                large = asyncio.create_task(s.call_tool("export_py_strings_tool", {"model_text": model}))
                await asyncio.sleep(wait)
                listings = []
                for i in range(20):
                    call, request_id = await started(s, listing(s))
                    await asyncio.sleep(0.0005 * (i % 5))
                    await send_cancel(s, request_id)
                    listings.append(call)
                for got in [await outcome(call) for call in listings]:
                    assert got == "Request cancelled" or len(got.tools) == 5
                answers.append(text_of(await asyncio.wait_for(large, 60)))
            await asyncio.wait_for(s.send_ping(), 10)
            tools = (await asyncio.wait_for(s.list_tools(), 10)).tools
            return answers, [t.name for t in tools]

    answers, tools = asyncio.run(scenario())
    assert len(tools) == 5
    assert answers[0] == answers[1]
    assert len(answers[0]) > 10_000_000 and f"x_{n}" in answers[0]
