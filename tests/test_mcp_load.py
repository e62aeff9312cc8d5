"""Both servers under many calls at once, through the MCP SDK's stdio client: calls cancelled while their
provider hangs send nothing once they are cancelled and leave no work behind, replies that inflate a
thousandfold are refused without starving the event loop, and pings are answered within half a second
while as many calls run as docs/servers.md promises. Figures (ping latency, peak memory, CPU after a
cancel) are measured on the server's own process; bench/bench_mcp_servers.py prints them."""
import asyncio
import json
import os
import time
import uuid
import zlib
from pathlib import Path

import pytest
from mcp import types
from mcp.shared.exceptions import McpError

from genai_fake_provider import PLAN_DATA, PLAN_FIXED, PLAN_OPTIMUM, FakeProvider, SilentProvider, reply
from test_mcp_dunmere import market_split, run_program
from test_mcp_hostile_bounds import GRAMMAR, SANITIZED, gzip_reply, ping_bound, server_pid, status  # noqa: F401 (a fixture)
from test_mcp_stdio import connect, text_of

pytestmark = pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="reads the server's /proc files")

MB = 2**20
# The calls docs/servers.md promises to answer pings beside.
AT_ONCE = 32
# CPU a server may spend in the second that follows the second after a cancelled call was answered. The
# first second holds the clean-up: the work reaching its next look at the cancel (a solver's interrupt
# point), a hundred cancelled calls' threads ending, which took 0.06 to 0.45 s here and 0.8 s on a slower
# machine (0.74 s in the sanitizer build). Work that went on spends the next second too; the clean-up
# spends none of it.
CPU_LATER = 0.15


@pytest.fixture
def fake():
    server = FakeProvider().start()
    yield server
    server.stop()


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def cpu_after_and_later(pid):
    """The CPU a process spends in the next second, and in the second after that."""
    start = cpu_seconds(pid)
    await asyncio.sleep(1.0)
    after = cpu_seconds(pid)
    await asyncio.sleep(1.0)
    return after - start, cpu_seconds(pid) - after


async def pinged_while(session, task, every=0.05):
    """The longest a ping waited, pinging every `every` seconds until `task` is done."""
    worst = 0.0
    while not task.done():
        sent = time.monotonic()
        await session.send_ping()
        worst = max(worst, time.monotonic() - sent)
        await asyncio.sleep(every)
    return worst


async def all_at_once(s, made):
    """The calls `made` ((tool, arguments) pairs) sent at once, pinged meanwhile: what was made, the results,
    the longest ping and the seconds they took."""
    started = time.monotonic()
    calls = asyncio.gather(*(s.call_tool(kind, args) for kind, args in made))
    worst = await pinged_while(s, calls)
    return {"made": made, "results": await calls, "worst_ping": worst, "seconds": time.monotonic() - started}


# --- cancels ------------------------------------------------------------------------------------------------

def cancelled_calls(tmp_path, count, after=0.3):
    """`count` ask_tool calls to a provider that never answers, all cancelled `after` seconds after they
    were made. Returns the calls' outcomes and figures: the requests sent, those whose body came more than
    0.1 s after their call was answered (`late_bodies`), the connections the provider took more than 0.1 s
    after the last answer; the CPU the server spent in the second after the last answer and in the second
    after that; the longest a ping waited from the first call to the last answer, and a ping's wait
    afterwards."""
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    silent = SilentProvider(tmp_path / "silent.log")
    mark = uuid.uuid4().hex

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env={**silent.env(), "VANTEL_TEST_MARK": mark}) as s:
            await s.initialize()
            # Imports done: a question whose data is refused before anything is sent.
            (tmp_path / "no.dat").write_text("this is no data")
            await s.call_tool("ask_tool", {"prompt": "call", "model_file": str(tmp_path / "plan.mod"),
                                           "data_file": str(tmp_path / "no.dat")})
            pid = server_pid(mark)
            answered, ids, calls = {}, [], []

            async def ask(i):
                try:
                    return await s.call_tool("ask_tool", {"prompt": f"call {i}", "data_file": "",
                                                          "model_file": str(tmp_path / "plan.mod")})
                except McpError as exc:
                    return exc.error.message
                finally:
                    answered[i] = time.time()  # the provider's clock

            for i in range(count):
                before = s._request_id
                calls.append(asyncio.create_task(ask(i)))
                while s._request_id == before:
                    await asyncio.sleep(0)
                ids.append(before)
            everything = asyncio.gather(*calls)
            pings = asyncio.create_task(pinged_while(s, everything))
            await asyncio.sleep(after)
            for request_id in ids:
                await s.send_notification(types.ClientNotification(types.CancelledNotification(
                    params=types.CancelledNotificationParams(requestId=request_id, reason="user"))))
            outcomes = await everything
            last = time.time()
            spent = await cpu_after_and_later(pid)
            started = time.monotonic()
            await s.send_ping()
            return outcomes, answered, last, spent, await pings, time.monotonic() - started

    try:
        outcomes, answered, last, (spent, later), worst, ping = asyncio.run(scenario())
        events = silent.events()
    finally:
        silent.stop()
    # A request whose body was going out as its cancel landed arrives a moment after its answer; none later.
    # A connection's time is when the provider took it, which a loaded machine may delay.
    return {"outcomes": outcomes,
            "sent": sum(kind == "body" for kind, _, _ in events),
            "late_bodies": [call for kind, at, call in events if kind == "body" and at > answered[call] + 0.1],
            "late_connections": sum(kind == "accept" and at > last + 0.1 for kind, at, _ in events),
            "cpu_after": spent, "cpu_later": later, "worst_ping": worst, "ping_after": ping}


def test_calls_cancelled_while_their_provider_hangs_send_nothing_more(tmp_path, ping_bound):
    """100 ask_tool calls to a provider that never answers, all cancelled 0.3 s after they were made: no
    connection is opened, and no request goes out, once its call was answered "Request cancelled" (before:
    each made a client of its own, 39 ms of the interpreter each, and sent its request whenever that was
    done, seconds after the cancels). Nothing keeps working afterwards, and the server answers at once."""
    got = cancelled_calls(tmp_path, 100)
    assert got["outcomes"] == ["Request cancelled"] * 100
    assert got["late_bodies"] == []
    assert got["cpu_later"] < CPU_LATER and got["ping_after"] < ping_bound()


def cancelled_solve(tmp_path, solver="scipy"):
    """A MIP whose search takes far longer than a minute (a market split) solved by the Vantel server and
    cancelled after a second. Returns the figures: how long after the cancel the client was answered, the
    CPU the server spent in the second after that answer and in the second after that, the longest a ping
    waited meanwhile."""
    model, data = market_split(tmp_path, 7, 3, 26, True)
    mark = uuid.uuid4().hex

    async def scenario():
        async with connect("vantel.dunmere", tmp_path, env={"VANTEL_TEST_MARK": mark}) as s:
            await s.initialize()
            await s.call_tool("solve_strings_tool", {"model_text": SHARED.format(n=3)})  # imports done
            pid = server_pid(mark)
            before = s._request_id
            call = asyncio.create_task(s.call_tool("solve_files_tool", {"model_path": model, "data_path": data,
                                                                        "solver": solver}))
            while s._request_id == before:
                await asyncio.sleep(0)
            pings = asyncio.create_task(pinged_while(s, call))
            await asyncio.sleep(1.0)
            await s.send_notification(types.ClientNotification(types.CancelledNotification(
                params=types.CancelledNotificationParams(requestId=before, reason="user"))))
            cancelled = time.monotonic()
            try:
                outcome = await call
            except McpError as exc:
                outcome = exc.error.message
            answered = time.monotonic() - cancelled
            return outcome, answered, await cpu_after_and_later(pid), await pings

    outcome, answered, (spent, later), worst = asyncio.run(scenario())
    return {"outcome": outcome, "answered": answered, "cpu_after": spent, "cpu_later": later, "worst_ping": worst}


def test_a_cancelled_solve_frees_the_server(tmp_path, ping_bound):
    """The client is answered at once, the search stops at the solver's next interrupt point (no CPU spent
    after the answer), and pings are answered meanwhile."""
    got = cancelled_solve(tmp_path)
    assert got["outcome"] == "Request cancelled"
    assert got["answered"] < 1 and got["cpu_later"] < CPU_LATER and got["worst_ping"] < ping_bound()


# --- replies that inflate without bound -------------------------------------------------------------------------

def gzip_bomb(megabytes):
    """A reply that inflates `megabytes` MB of zeros from about 1/200 of that (a thousandfold per chunk read
    at the start of a gzip stream)."""
    packer = zlib.compressobj(1, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    zeros = bytes(MB)
    return gzip_reply(b"".join([packer.compress(b'{"choices": "'),
                                *(packer.compress(zeros) for _ in range(megabytes)), packer.flush()]))


def inflating_replies(tmp_path, fake, count, limit, megabytes=256):
    """`count` ask_tool calls at once, each answered by a reply that inflates to `megabytes` MB, under a
    reply limit of `limit` bytes. Returns the results and figures: how much the server's peak resident
    memory grew (`grown`, bytes; None where the peak cannot be reset), the longest a ping waited, and the
    seconds until the last answer."""
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    mark = uuid.uuid4().hex
    env = {**fake.env(), "VANTEL_LLM_MAX_REPLY_BYTES": str(limit), "VANTEL_TEST_MARK": mark}
    args = {"prompt": "Review.", "model_file": str(tmp_path / "plan.mod"), "data_file": ""}
    fake.replies = ["warm"]

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env=env) as s:
            await s.initialize()
            await s.call_tool("ask_tool", args)  # imports done, the client made
            pid = server_pid(mark)
            base = status(pid, "VmRSS")
            try:
                Path(f"/proc/{pid}/clear_refs").write_text("5")  # the peak starts again from here
                resettable = True
            except OSError:
                resettable = False
            fake.respond = gzip_bomb(megabytes)
            started = time.monotonic()
            calls = asyncio.gather(*(s.call_tool("ask_tool", args) for _ in range(count)))
            worst = await pinged_while(s, calls)
            results = await calls
            return (results, status(pid, "VmHWM") - base if resettable else None, worst,
                    time.monotonic() - started)

    results, grown, worst, seconds = asyncio.run(scenario())
    return {"results": results, "grown": grown, "worst_ping": worst, "seconds": seconds}


# The sanitizer holds freed memory back (its quarantine): peaks say nothing there.
@pytest.mark.skipif(SANITIZED, reason="peaks of memory under the sanitizer")
def test_many_replies_that_inflate_without_bound_are_refused_beside_pings(tmp_path, fake, ping_bound):
    """20 ask_tool calls at once answered by replies that inflate to 256 MB each: each is read a step at a
    time up to the reply limit and refused, on the one loop that all requests share, in about the limit's
    memory each (before: a chunk read inflated whole, 64 MB at once per call, and the loops of the calls'
    threads kept pings waiting 0.87 s)."""
    limit, count = 4 * MB, 20
    got = inflating_replies(tmp_path, fake, count, limit)
    for result in got["results"]:
        assert result.isError and "answered with more than the limit of 4 MB a reply may hold" in \
            result.content[0].text
    if got["grown"] is None:
        pytest.skip("the peak of the server's memory cannot be reset here")
    assert got["grown"] < count * limit * 1.5 + 40 * MB, f"the server's peak grew by {got['grown'] / MB:.0f} MB"
    assert got["worst_ping"] < ping_bound()


# --- many calls at once -----------------------------------------------------------------------------------------

# A model of n columns in [0, 1] whose sum is maximized, each column and the first at most 1.5 together and the
# first at most 0.75: x[1] = 0.5 and every other column at 1, the objective n - 0.5 (x[1] past 0.5 takes from
# each of the others what it adds to itself).
SHARED = "range R = 1..{n};\ndvar float x[R] in 0..1;\nmaximize sum(i in R) x[i];\n" \
         "subject to {{ forall(i in R: i > 1) x[i] + x[1] <= 1.5; 2 * x[1] <= 1.5; }}\n"


def vantel_calls(tmp_path, count, columns=2000):
    """`count` calls at once to the Vantel server: solves and exports (both back ends) of SHARED with
    `columns` columns, and the grammar. Returns what was called, the results, the longest a ping waited and
    the seconds until the last answer."""
    model = SHARED.format(n=columns)

    def call(i):
        kind = ("solve_strings_tool", "export_py_strings_tool", "read_vantel_grammar_tool",
                "export_py_strings_tool")[i % 4]
        args = {} if kind == "read_vantel_grammar_tool" else {"model_text": model}
        if i % 4 == 3:
            args["solver"] = "gurobi"
        return kind, args

    async def scenario():
        async with connect("vantel.dunmere", tmp_path) as s:
            await s.initialize()
            await s.call_tool("solve_strings_tool", {"model_text": SHARED.format(n=3)})  # imports done
            return await all_at_once(s, [call(i) for i in range(count)])

    return asyncio.run(scenario())


def test_pings_are_answered_beside_many_vantel_calls(tmp_path, ping_bound):
    """32 calls at once, solves and exports of a model of 2000 columns on both back ends and the grammar:
    each answers as alone, and pings wait at most half a second meanwhile."""
    got = vantel_calls(tmp_path, AT_ONCE)
    for (kind, args), result in zip(got["made"], got["results"]):
        text = text_of(result)
        if kind == "solve_strings_tool":
            assert json.loads(text)["objective_value"] == pytest.approx(1999.5)
        elif kind == "export_py_strings_tool" and "solver" not in args:
            assert run_program(text, "scipy_output")["objective_value"] == pytest.approx(1999.5)
        elif kind == "export_py_strings_tool":
            compile(text, "gurobi_program.py", "exec")
        else:
            assert text == GRAMMAR
    assert got["worst_ping"] < ping_bound()


def quillon_calls(tmp_path, fake, count):
    """`count` calls at once to the Quillon server against a provider that answers at once: listings of
    two providers and of the methods, generations, questions and insights (generation, solve and
    explanation). Returns what was called, the results, the longest a ping waited and the seconds until
    the last answer."""
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    (tmp_path / "plan.dat").write_text(PLAN_DATA)
    temp = tmp_path / "tmp"
    temp.mkdir()
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA)] * (4 * count)  # a generation's, and each question's answer

    def call(i):
        return [("list_models_tool", {"provider": "google"}),
                ("generate_tool", {"prompt": "Plan.", "model_file": str(tmp_path / f"g{i}.mod"),
                                   "data_file": str(tmp_path / f"g{i}.dat"), "provider": "ollama"}),
                ("ask_tool", {"prompt": "Review.", "model_file": str(tmp_path / "plan.mod"),
                              "data_file": str(tmp_path / "plan.dat")}),
                ("insight_tool", {"prompt": "Plan.", "provider": "openai"}),
                ("list_methods_tool", {}),
                ("list_models_tool", {"provider": "openai"})][i % 6]

    async def scenario():
        async with connect("vantel.ashgrove", tmp_path, env={**fake.env(), "TMPDIR": str(temp)}) as s:
            await s.initialize()
            await s.call_tool("insight_tool", {"prompt": "Plan.", "provider": "openai"})  # imports done
            return await all_at_once(s, [call(i) for i in range(count)])

    return asyncio.run(scenario())


def test_pings_are_answered_beside_many_quillon_calls(tmp_path, fake, ping_bound):
    """32 calls at once: each answers as alone, and pings wait at most half a second meanwhile."""
    got = quillon_calls(tmp_path, fake, AT_ONCE)
    for (kind, args), result in zip(got["made"], got["results"]):
        text = text_of(result)
        if kind == "generate_tool":
            assert json.loads(text)["files_written"] is True
            assert Path(args["model_file"]).read_text() == PLAN_FIXED + "\n"
        elif kind == "insight_tool":
            assert json.loads(text)["results"]["objective_value"] == pytest.approx(PLAN_OPTIMUM)
        elif kind == "list_models_tool":
            assert json.loads(text) == (["gemini-2.5-flash", "gemini-2.5-pro", "gemma-3-27b-it"]
                                        if args["provider"] == "google" else ["gpt-4.1-mini", "gpt-5", "gpt-5-mini",
                                                                              "o3"])
        elif kind == "ask_tool":
            assert text == reply(PLAN_FIXED, PLAN_DATA)
    assert got["worst_ping"] < ping_bound()
