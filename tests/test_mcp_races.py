"""Cancels that race their calls' replies, through the MCP SDK's own stdio client: the servers stay up, a
call is answered once (its reply or "Request cancelled"), and what a call writes is there exactly when its
reply says so."""
import asyncio
import collections
import json
import os
import time

import pytest
from mcp import types
from mcp.shared.exceptions import McpError

from genai_fake_provider import PLAN_DATA, PLAN_FIXED, PLAN_OPTIMUM, FakeProvider, reply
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
            outcomes = {}
            for i in range(300):
                call, request_id = await started(s, s.call_tool(tool, {}))
                await asyncio.sleep(0.001 * (1 + i % 10))
                await send_cancel(s, request_id)
                outcomes[request_id] = await outcome(call, 10)
            await asyncio.wait_for(s.send_ping(), 10)
            return outcomes, text_of(await asyncio.wait_for(s.call_tool(tool, {}), 10)), s.stdout_log

    outcomes, answer, stdout_log = asyncio.run(scenario())
    for got in outcomes.values():
        assert got == "Request cancelled" or text_of(got) == answer
    # Once: a call answered is never also told it was cancelled, nor the other way round.
    answers = collections.Counter(m.get("id") for m in map(json.loads, stdout_log.read_text().splitlines()))
    assert {answers[request_id] for request_id in outcomes} == {1}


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


# --- files of a generation -------------------------------------------------------------------------------

@pytest.fixture
def fake():
    server = FakeProvider().start()
    yield server
    server.stop()


def test_a_cancel_sweep_over_generate_writes_only_what_a_reply_reports(tmp_path, fake):
    """Generations of a 2 MB model cancelled from half to past the whole of a call's time, half of them over
    existing files: a call answered "Request cancelled" leaves its files as they were (absent, or kept),
    and an answered one reports the files written and they hold the generated model and data."""
    model = PLAN_FIXED + "\n" + "// a line of the model's long commentary, to make it large\n" * 36000
    fake.replies = [reply(model, PLAN_DATA)] * 42
    kept = "// kept\n"

    def args(i):
        folder = tmp_path / f"call{i}"
        folder.mkdir()
        if i % 2:
            for name in ("plan.mod", "plan.dat"):
                (folder / name).write_text(kept)
        return {"prompt": "Plan.", "model_file": str(folder / "plan.mod"), "data_file": str(folder / "plan.dat"),
                "provider": "ollama"}

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await s.initialize()
            text_of(await s.call_tool("generate_tool", args(0)))  # the first call loads what generation needs
            began = time.monotonic()
            text_of(await s.call_tool("generate_tool", args(41)))
            took = time.monotonic() - began
            outcomes = {}
            for i in range(1, 41):
                call, request_id = await started(s, s.call_tool("generate_tool", args(i)))
                await asyncio.sleep(took * (0.5 + 0.015 * i))
                await send_cancel(s, request_id)
                outcomes[i] = await outcome(call)
            await asyncio.wait_for(s.send_ping(), 10)
            await asyncio.sleep(1)  # a call's thread that went on after its cancel has ended
            return outcomes

    outcomes = asyncio.run(scenario())
    written = {"plan.mod": model + "\n", "plan.dat": PLAN_DATA + "\n"}
    for i, got in outcomes.items():
        folder = tmp_path / f"call{i}"
        if got == "Request cancelled":
            for name in written:
                assert (folder / name).read_text() == kept if i % 2 else not (folder / name).exists(), (i, name)
        else:
            assert json.loads(text_of(got))["files_written"] is True
            for name, text in written.items():
                assert (folder / name).read_text() == text, (i, name)


def test_an_output_directory_swapped_for_a_link_during_generate_changes_nothing(tmp_path, fake):
    (tmp_path / "out").mkdir()
    (tmp_path / "elsewhere").mkdir()

    def reply_after_the_swap():
        (tmp_path / "out").rename(tmp_path / "moved")
        (tmp_path / "out").symlink_to(tmp_path / "elsewhere")
        return reply(PLAN_FIXED, PLAN_DATA)

    fake.replies = [reply_after_the_swap]
    args = {"prompt": "Plan.", "model_file": str(tmp_path / "out" / "plan.mod"),
            "data_file": str(tmp_path / "out" / "plan.dat"), "provider": "ollama"}

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=fake.env()) as s:
            await s.initialize()
            return await asyncio.wait_for(s.call_tool("generate_tool", args), 60)

    assert json.loads(text_of(asyncio.run(scenario())))["files_written"] is True
    assert list((tmp_path / "elsewhere").iterdir()) == []
    assert (tmp_path / "moved" / "plan.mod").read_text() == PLAN_FIXED + "\n"
    assert (tmp_path / "moved" / "plan.dat").read_text() == PLAN_DATA + "\n"


def test_a_cancel_sweep_over_insight_keeps_only_the_directories_of_answered_calls(tmp_path, fake):
    """Insights (generate, solve, explain) cancelled from a third to past the whole of a call's time: the
    private directory of a call answered "Request cancelled" is removed, an answered call's stays and holds
    the files its reply names."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA), "Make 10 of the first."] * 34
    args = {"prompt": "Plan.", "provider": "openai"}

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env={**fake.env(), "TMPDIR": str(temp)}) as s:
            await s.initialize()
            # The first call loads what insight needs; the next three are timed, and the sweep is scaled by
            # the quickest (scaled by one slow call, every cancel came after its answer: none was cancelled).
            answered = [json.loads(text_of(await s.call_tool("insight_tool", args)))]
            times = []
            for _ in range(3):
                began = time.monotonic()
                answered.append(json.loads(text_of(await s.call_tool("insight_tool", args))))
                times.append(time.monotonic() - began)
            took = min(times)
            cancelled = 0
            for i in range(30):
                call, request_id = await started(s, s.call_tool("insight_tool", args))
                await asyncio.sleep(took * (0.3 + 0.03 * i))
                await send_cancel(s, request_id)
                got = await outcome(call)
                if got == "Request cancelled":
                    cancelled += 1
                else:
                    answered.append(json.loads(text_of(got)))
            await asyncio.wait_for(s.send_ping(), 10)
            await asyncio.sleep(1)  # the cancelled calls' threads have ended
            return answered, cancelled

    answered, cancelled = asyncio.run(scenario())
    assert cancelled > 0
    kept = {os.path.dirname(a["model_path"]) for a in answered}
    assert {str(p) for p in temp.iterdir()} - kept == set()
    for a in answered:
        assert a["results"]["objective_value"] == pytest.approx(PLAN_OPTIMUM)
        assert open(a["data_path"]).read() == PLAN_DATA + "\n"
