"""Both servers driven by a raw JSON-RPC line client over pipes: a client that closes the server's input at
any moment (a call running or not) leaves a server that ends at once and cleanly; a cancel written with its
call is honoured before the call's work begins; a request the SDK cannot read is answered by its id."""
import json
import os
import subprocess
import sys
import time

import pytest

from genai_fake_provider import PLAN_DATA, PLAN_FIXED, SilentProvider
from test_mcp_transport import INIT, INITIALIZED, SANITIZER_VARS, line, ping, read_answers

pytestmark = pytest.mark.skipif(not hasattr(os, "pipe") or not hasattr(os, "mkfifo"), reason="needs POSIX pipes")

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
# How long a server may take to end once its client has gone: its calls get a second to stop, then the
# process ends; the rest is the interpreter's own end (far slower under the sanitizer).
ENDS_WITHIN = 60.0 if SANITIZED else 15.0
# What only a crash writes to standard error.
CRASH_WORDS = ("terminate called", "Fatal Python error", "Segmentation fault", "AddressSanitizer",
               "Traceback (most recent call last)")


def start(module, env=None):
    environ = {k: v for k, v in os.environ.items() if k in SANITIZER_VARS or k in ("PATH", "HOME")}
    return subprocess.Popen([sys.executable, "-m", module], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env={**environ, **(env or {})})


def started(module, env=None):
    """A server that has answered its client's initialize."""
    server = start(module, env)
    server.stdin.write(line(INIT) + line(INITIALIZED))
    server.stdin.flush()
    read_answers(server.stdout, [0])
    return server


def call(request_id, tool, arguments):
    return {"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
            "params": {"name": tool, "arguments": arguments}}


def cancel(request_id):
    return {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": request_id,
                                                                             "reason": "the client gave up"}}


def ended(server):
    """(exit code, standard error, seconds) of a server once its client has closed its input (closed here
    when still open), within ENDS_WITHIN."""
    if not server.stdin.closed:
        server.stdin.close()
    server.stdin = None  # closed: nothing for communicate() to flush
    began = time.monotonic()
    try:
        _, err = server.communicate(timeout=ENDS_WITHIN)
    except subprocess.TimeoutExpired:
        server.kill()
        _, err = server.communicate()
        pytest.fail(f"the server had not ended {ENDS_WITHIN:g} s after its client closed its input")
    return server.returncode, err.decode("utf-8", "replace"), time.monotonic() - began


# A MIP whose search takes HiGHS seconds (80 integers in 0..10 under 40 knapsack rows).
HARD_MIP = ("range I = 1..80;\nrange K = 1..40;\n"
            f"int c[I] = {[(i * 7919) % 101 for i in range(1, 81)]};\n"
            f"int a[K][I] = {[[((i * k * 31) % 97) + 1 for i in range(1, 81)] for k in range(1, 41)]};\n"
            "dvar int x[I] in 0..10;\nmaximize sum(i in I) c[i] * x[i];\n"
            "subject to {\n  forall (k in K) sum(i in I) a[k][i] * x[i] <= 500 + k;\n}\n")
# A model text of 20 MB, most of it a comment the front end reads through.
LONG_TEXT = "dvar float x;\nminimize x;\nsubject to { x >= 1; }\n" + "// a line of padding\n" * 1_000_000
# A linear program of 200,000 rows: seconds of building.
MANY_ROWS = ("range R = 1..200000;\ndvar float x[R] in 0..10;\nmaximize sum(i in R) x[i];\n"
             "subject to { forall(i in R: i > 1) x[i] + x[i-1] <= 15; }\n")

# A model the build refuses at once: the call's error (the test build once aborted at exit on its traces).
REFUSED = "range R = 1..2147483647;\ndvar float x[R];\nminimize sum(i in R) x[i];\n"

SOLVES = {"none": None, "a MIP's search": HARD_MIP, "a long model text": LONG_TEXT, "a large build": MANY_ROWS,
          "a refused model": REFUSED}


@pytest.mark.parametrize("when", [0.0, 1.0], ids=["with the call", "a second later"])
@pytest.mark.parametrize("work", list(SOLVES))
def test_vantel_mcp_ends_cleanly_when_its_client_goes(work, when):
    """Before: SIGSEGV or SIGABRT ("terminate called without an active exception") in 29 of 30 runs with a
    call running, 2 of 52 without: the interpreter ended under the calls' threads, inside native code."""
    server = started("vantel.dunmere")
    if SOLVES[work] is not None:
        server.stdin.write(line(call(1, "solve_strings_tool", {"model_text": SOLVES[work]})))
        server.stdin.flush()
    time.sleep(when)
    server.stdin.close()
    code, err, _ = ended(server)
    assert code == 0, err[-3000:]
    assert not any(word in err for word in CRASH_WORDS), err[-3000:]


@pytest.fixture
def silent(tmp_path):
    provider = SilentProvider(tmp_path / "silent.log")
    yield provider
    provider.stop()


@pytest.fixture
def files(tmp_path):
    (tmp_path / "m.mod").write_text(PLAN_FIXED)
    (tmp_path / "d.dat").write_text(PLAN_DATA)
    return tmp_path


QUILLON_CALLS = {
    "ask_tool": lambda d: {"prompt": "call 1: why?", "model_file": str(d / "m.mod"), "data_file": str(d / "d.dat")},
    "generate_tool": lambda d: {"prompt": "call 1: plan", "model_file": str(d / "g.mod"),
                                "data_file": str(d / "g.dat")},
    "insight_tool": lambda d: {"prompt": "call 1: plan"},
}


@pytest.mark.parametrize("when", [0.0, 1.0], ids=["with the call", "a second later"])
@pytest.mark.parametrize("tool", list(QUILLON_CALLS))
def test_quillon_mcp_ends_cleanly_when_its_client_goes(silent, files, tool, when):
    """A provider that never answers holds each call in its request: before, 11 of 24 such closes crashed.
    Nothing is written for a call that was never answered."""
    server = started("vantel.ashgrove", {**silent.env(), "TMPDIR": str(files)})
    server.stdin.write(line(call(1, tool, QUILLON_CALLS[tool](files))))
    server.stdin.flush()
    time.sleep(when)
    server.stdin.close()
    code, err, _ = ended(server)
    assert code == 0, err[-3000:]
    assert not any(word in err for word in CRASH_WORDS), err[-3000:]
    assert sorted(p.name for p in files.iterdir()) == ["d.dat", "m.mod", "silent.log"]


def answer_of(answers, request_id):
    [answer] = [a for a in answers if a.get("id") == request_id]
    return answer


def test_a_cancel_written_with_its_solve_runs_no_solve():
    """Each call and its cancel in one write: every call is answered "Request cancelled" and no solve
    starts (before, the cancel met a handler not yet started, was lost with the SDK's "Failed to validate
    notification: RequestResponder must be used as a context manager", and the search ran for seconds)."""
    server = started("vantel.dunmere")
    ids = range(1, 6)
    try:
        server.stdin.write(b"".join(line(call(i, "solve_strings_tool", {"model_text": HARD_MIP})) + line(cancel(i))
                                    for i in ids) + line(ping(9)))
        server.stdin.flush()
        answers = read_answers(server.stdout, [*ids, 9], seconds=ENDS_WITHIN)
    finally:
        server.stdin.close()
    code, err, _ = ended(server)
    assert code == 0, err[-3000:]
    for i in ids:
        assert answer_of(answers, i)["error"]["message"] == "Request cancelled"
    assert answer_of(answers, 9)["result"] == {}
    assert "HiGHS" not in err and "Failed to validate" not in err, err[-3000:]


def test_a_cancel_written_with_its_question_sends_no_request(silent, files):
    """Twenty ask_tool calls, each with its cancel in the same write: none connects to the provider (before,
    20 of 20 sent their request); each is answered "Request cancelled"."""
    server = started("vantel.ashgrove", silent.env())
    ids = range(1, 21)
    try:
        server.stdin.write(b"".join(line(call(i, "ask_tool", {**QUILLON_CALLS["ask_tool"](files),
                                                              "prompt": f"call {i}: why?"})) + line(cancel(i))
                                    for i in ids))
        server.stdin.flush()
        answers = read_answers(server.stdout, list(ids), seconds=ENDS_WITHIN)
        time.sleep(1)  # what a call that escaped its cancel would have sent by now
    finally:
        server.stdin.close()
    code, err, _ = ended(server)
    assert code == 0, err[-3000:]
    assert [answer_of(answers, i)["error"]["message"] for i in ids] == ["Request cancelled"] * 20
    assert silent.events() == []
    assert "Failed to validate" not in err


@pytest.mark.parametrize("module", ["vantel.dunmere", "vantel.ashgrove"])
def test_a_request_that_cannot_be_read_is_answered_by_its_id(module):
    r"""A lone surrogate (JSON's only way to write a file name that is no UTF-8) and a request of the wrong
    shape: each answered with an error by its id, where the SDK only logged "Internal Server Error" and the
    client waited for ever; a line with no id to answer is passed over, and the server goes on."""
    server = started(module)
    unreadable = ('{"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "solve_files_tool", '
                  '"arguments": {"model_path": "\\udcff"}}}\n').encode()
    wrong_shape = line({"jsonrpc": "2.0", "id": "eight", "method": 8})
    try:
        server.stdin.write(unreadable + wrong_shape + b'{"jsonrpc": "2.0", "method": "\\udcff"}\n' + line(ping(9)))
        server.stdin.flush()
        answers = read_answers(server.stdout, [7, "eight", 9], seconds=ENDS_WITHIN)
    finally:
        server.stdin.close()
    assert ended(server)[0] == 0
    assert answer_of(answers, 7)["error"]["code"] == -32700
    assert "surrogate" in answer_of(answers, 7)["error"]["message"]
    assert answer_of(answers, "eight")["error"]["code"] == -32600
    assert answer_of(answers, 9)["result"] == {}
