"""Both MCP servers under many calls at once, through the MCP SDK's stdio client, with the figures measured
on the server's own process: the longest a ping waited, the growth of the peak resident memory, the CPU
spent after a cancel, and what reached a provider after its call was cancelled.

    python bench/bench_mcp_servers.py [--quick]

The scenarios are the tests' (tests/test_mcp_load.py), at the sizes of the reports they answer: 100 and 500
ask_tool calls to a provider that hangs, cancelled at 0.3 s; a solve cancelled after a second; 20 replies
that inflate to 256 MB each at the default reply limit (16 MB); 32 mixed calls to each server. Beside
them, the longest this machine kept an idle process from running meanwhile (its stalls count in every
figure)."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from genai_fake_provider import FakeProvider  # noqa: E402
from test_mcp_hostile_bounds import STALL_PROBE  # noqa: E402
from test_mcp_load import (AT_ONCE, cancelled_calls, cancelled_solve, inflating_replies, quillon_calls,  # noqa: E402
                            vantel_calls)

MB = 2**20


def with_stalls(run):
    """`run()`'s figures, and the longest stall of this machine meanwhile (seconds)."""
    probe = subprocess.Popen([sys.executable, "-c", STALL_PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    try:
        got = run()
    finally:
        out, _ = probe.communicate("", timeout=30)
    return got, float(out)


def in_temp(run, *args):
    with tempfile.TemporaryDirectory() as tmp:
        return run(Path(tmp), *args)


def with_fake(run, *args):
    fake = FakeProvider().start()
    try:
        return in_temp(lambda tmp, *a: run(tmp, fake, *a), *args)
    finally:
        fake.stop()


def main(quick=False):
    for count in (100,) if quick else (100, 500):
        got, stall = with_stalls(lambda count=count: in_temp(cancelled_calls, count))
        print(f"Quillon, {count} ask_tool calls to a hanging provider cancelled at 0.3 s: {got['sent']} requests "
              f"sent in all, {len(got['late_bodies'])} after their call was answered, {got['late_connections']} "
              f"connections after the last answer; ping {got['worst_ping']:.3f} s at worst meanwhile, "
              f"{got['ping_after']:.3f} s after; CPU in the second after the last answer {got['cpu_after']:.2f} s, "
              f"in the next {got['cpu_later']:.2f} s (machine stalls up to {stall:.3f} s)")
    got, stall = with_stalls(lambda: in_temp(cancelled_solve))
    print(f"Vantel MCP, a MIP search of minutes cancelled after a second: answered {got['answered']:.3f} s after "
          f"the cancel; CPU in the second after {got['cpu_after']:.2f} s, "
          f"in the next {got['cpu_later']:.2f} s; ping {got['worst_ping']:.3f} s at worst "
          f"(machine stalls up to {stall:.3f} s)")
    limit = 4 * MB if quick else 16 * MB
    got, stall = with_stalls(lambda: with_fake(inflating_replies, 20, limit))
    grown = "not measurable here" if got["grown"] is None else f"{got['grown'] / MB:.0f} MB"
    refused = sum(r.isError and "more than the limit" in r.content[0].text for r in got["results"])
    print(f"Quillon, 20 replies inflating to 256 MB at once, limit {limit // MB} MB: {refused} refused in "
          f"{got['seconds']:.2f} s; ping {got['worst_ping']:.3f} s at worst; peak memory grew {grown} "
          f"(machine stalls up to {stall:.3f} s)")
    got, stall = with_stalls(lambda: in_temp(vantel_calls, AT_ONCE))
    print(f"Vantel MCP, {AT_ONCE} mixed calls (solves, exports on both back ends of 2000 columns, the grammar): "
          f"{sum(not r.isError for r in got['results'])} answered in {got['seconds']:.2f} s; ping "
          f"{got['worst_ping']:.3f} s at worst (machine stalls up to {stall:.3f} s)")
    got, stall = with_stalls(lambda: with_fake(quillon_calls, AT_ONCE))
    print(f"Quillon, {AT_ONCE} mixed calls (listings, generations, questions, insights): "
          f"{sum(not r.isError for r in got['results'])} answered in {got['seconds']:.2f} s; ping "
          f"{got['worst_ping']:.3f} s at worst (machine stalls up to {stall:.3f} s)")


if __name__ == "__main__":
    main(quick="--quick" in sys.argv[1:])
