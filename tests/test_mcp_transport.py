"""The servers' stdio transport, driven by raw JSON-RPC over pipes (and files): lines split and joined any
way the pipe delivers them, a short answer never held behind long ones that wait their turn, and input that
is not a pipe served by the SDK's own transport."""
import json
import os
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "pipe"), reason="needs pipes")

SANITIZER_VARS = {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"}
INIT = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "raw", "version": "1"}}}
INITIALIZED = {"jsonrpc": "2.0", "method": "notifications/initialized"}


def ping(i):
    return {"jsonrpc": "2.0", "id": i, "method": "ping"}


def line(message, end="\n"):
    return (json.dumps(message) + end).encode()


def start(module="vantel.dunmere", stdin=subprocess.PIPE, stdout=subprocess.PIPE):
    env = {k: v for k, v in os.environ.items() if k in SANITIZER_VARS}
    return subprocess.Popen([sys.executable, "-m", module], stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL,
                            env=env)


def answers(text):
    return [json.loads(x) for x in text.splitlines() if x.strip()]


def read_answers(stream, ids, seconds=120):
    """The messages read from `stream` until each request of `ids` is answered, in the order they came."""
    import select

    got, pending, deadline = [], bytearray(), time.monotonic() + seconds
    fd = stream.fileno()
    while not set(ids) <= {a.get("id") for a in got}:
        left = deadline - time.monotonic()
        assert left > 0, f"answered only {[a.get('id') for a in got]}"
        if select.select([fd], [], [], left)[0]:
            chunk = os.read(fd, 1 << 20)
            assert chunk, f"the server ended having answered only {[a.get('id') for a in got]}"
            pending += chunk
            *lines, rest = pending.split(b"\n")
            pending = bytearray(rest)
            got += [json.loads(x) for x in lines if x.strip()]
    return got


def test_messages_split_and_joined_any_way_are_all_answered():
    """Several messages in one write, one cut into single bytes, a line ending in CRLF and a line that is
    no message (answered by nothing, the server goes on): each request is answered once."""
    server = start()
    try:
        server.stdin.write(line(INIT) + line(INITIALIZED) + line(ping(1)) + line(ping(2), "\r\n"))
        server.stdin.flush()
        for byte in line(ping(3)):
            server.stdin.write(bytes([byte]))
            server.stdin.flush()
        server.stdin.write(b"this is not JSON\n" + line(ping(4)) + line(ping(5)))
        server.stdin.flush()
        got = read_answers(server.stdout, range(6))
    finally:
        server.stdin.close()
    assert server.wait(timeout=60) == 0
    assert sorted(a["id"] for a in got if "id" in a) == [0, 1, 2, 3, 4, 5]
    assert [a["result"] for a in got if a.get("id") in (1, 2, 3, 4, 5)] == [{}] * 5


def test_a_short_answer_is_not_held_behind_long_ones():
    """Three exports of a model of 30000 columns (a program of megabytes each) and then a ping, from a
    client that reads nothing for a while: the first program made fills the pipe, the ping's answer comes
    right after it, before the two programs that waited their turn (before: after all three)."""
    model = ("range R = 1..30000;\ndvar float x[R] in 0..1;\nmaximize sum(i in R) x[i];\n"
             "subject to { forall(i in R) x[i] + x[1] <= 1.5; }\n")
    export = [{"jsonrpc": "2.0", "id": i, "method": "tools/call",
               "params": {"name": "export_py_strings_tool", "arguments": {"model_text": model}}} for i in (1, 2, 3)]
    server = start()
    try:
        server.stdin.write(line(INIT) + line(INITIALIZED) + b"".join(line(e) for e in export))
        server.stdin.flush()
        time.sleep(8)  # the three programs are made; the first waits in the full pipe, the others behind it
        server.stdin.write(line(ping(4)))
        server.stdin.flush()
        time.sleep(1)
        order = [a["id"] for a in read_answers(server.stdout, range(5)) if "id" in a]
    finally:
        server.stdin.close()
    assert server.wait(timeout=60) == 0
    # Whichever program was made first went first.
    assert sorted(order) == [0, 1, 2, 3, 4] and order[2] == 4, order


@pytest.mark.parametrize("text, answer", [
    ('{"jsonrpc": "2.0", "id": 7, "method": "ping"}', '{"jsonrpc":"2.0","id":7,"result":{}}'),
    ('{"method":"ping","jsonrpc":"2.0","id":"p-\u00e9"}\r\n', '{"jsonrpc":"2.0","id":"p-\u00e9","result":{}}'),
    ('{"jsonrpc":"2.0","id":-3,"method":"ping","params":{"_meta":{"progressToken":1}}}',
     '{"jsonrpc":"2.0","id":-3,"result":{}}'),
    # left to the SDK, which reads (or refuses) them as before
    ('{"jsonrpc":"2.0","id":true,"method":"ping"}', None),
    ('{"jsonrpc":"2.0","id":1.5,"method":"ping"}', None),
    ('{"jsonrpc":"2.0","method":"ping"}', None),
    ('{"jsonrpc":"1.0","id":1,"method":"ping"}', None),
    ('{"jsonrpc":"2.0","id":1,"method":"ping","params":[]}', None),
    ('{"jsonrpc":"2.0","id":1,"method":"ping","extra":1}', None),
    ('{"jsonrpc":"2.0","id":"\\udcff","method":"ping"}', None),
    ('{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"ping":1}}', None),
    ('{"jsonrpc":"2.0","id":1,"method":"ping"' + " " * 600 + "}", None),
    ("ping", None),
])
def test_a_ping_is_answered_as_it_is_read_and_nothing_else_is(text, answer):
    from vantel._stdio import _ping_answer

    got = _ping_answer(text.encode())
    assert got == (None if answer is None else (answer + "\n").encode())


def test_a_ping_sent_behind_many_requests_is_answered_before_them():
    """200 listings of the tools and a ping in one write: the ping is answered as its line is read, ahead of
    the listings the server takes one at a time (before: after them all; behind 32 calls whose threads
    worked meanwhile, half a second)."""
    listings = [{"jsonrpc": "2.0", "id": i, "method": "tools/list"} for i in range(1, 201)]
    server = start()
    try:
        server.stdin.write(line(INIT) + line(INITIALIZED))
        server.stdin.flush()
        read_answers(server.stdout, [0])
        server.stdin.write(b"".join(line(x) for x in listings) + line(ping(999)))
        server.stdin.flush()
        order = [a["id"] for a in read_answers(server.stdout, [*range(1, 201), 999]) if "id" in a]
    finally:
        server.stdin.close()
    assert server.wait(timeout=60) == 0
    assert order.index(999) < 10, order


@pytest.mark.skipif(not hasattr(os, "openpty"), reason="needs a terminal")
def test_input_from_a_terminal_is_served_by_the_sdks_own_transport():
    import tty

    leader, terminal = os.openpty()
    tty.setraw(terminal)
    server = start(stdin=terminal)
    os.close(terminal)
    try:
        os.write(leader, line(INIT) + line(INITIALIZED) + line(ping(1)) + line(ping(2)))
        got = read_answers(server.stdout, range(3))
    finally:
        os.close(leader)
        server.kill()
        server.wait()
    assert sorted(a["id"] for a in got) == [0, 1, 2]
