"""What the servers do with a provider's reply and with the files they write, over standard input and output
with the MCP SDK's own client: a reply is used exactly as sent unless a held key stands in it whole (then
the call says so and uses none of it), any file name the file system takes can be written, a pair of files
is written whole or not at all, a provider's model is bounded as a client's is, and an idle server goes
back to a few threads."""
import asyncio
import base64
import json
import os
import shutil
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from genai_fake_provider import PLAN_DATA, PLAN_FIXED, FakeProvider, reply
from test_mcp_stdio import connect, text_of
from vantel.genai._http import redact, secrets_in

# A key of the usual shape that holds "i012": its hex form x69x30x31x32 shares pieces with a list of names
# x28 .. x32, which a redaction by pieces cut out of a provider's data.
HEX_KEY = "sk-proj-Qm7Tz4Wv9Lp2i012Xr8Kd5Hs3Nc6Bf1Jy0Ga"
ITEMS_MODEL = ("{string} Items = ...;\ndvar float+ x[Items];\nminimize sum(i in Items) x[i];\n"
               "subject to { forall(i in Items) x[i] >= 1; }")
ITEMS_DATA = 'Items = {"x28", "x29", "x30", "x31", "x32"};'


@pytest.fixture
def fake():
    server = FakeProvider().start()
    yield server
    server.stop()


def env_with_key(fake, key):
    return {**fake.env(), "OPENAI_API_KEY": key}


def call(module, tmp_path, env, name, arguments):
    async def scenario():
        async with connect(module, tmp_path, env=env) as s:
            await s.initialize()
            result = await s.call_tool(name, arguments)
            return result, s.stderr_log.read_text()

    return asyncio.run(scenario())


def error_of(result):
    assert result.isError, result.content
    return result.content[0].text


# --- a reply is never altered ------------------------------------------------------------------------

def test_a_reply_that_shares_pieces_with_a_key_is_written_compiled_and_solved_as_sent(tmp_path, fake):
    """The data named five items; cut by the redaction it named two and solved to 2. Five items of at
    least 1 each: the minimum is 5."""
    assert redact(ITEMS_DATA, [HEX_KEY]) != ITEMS_DATA  # the pieces are there for a redaction to find
    fake.replies = [reply(ITEMS_MODEL, ITEMS_DATA), "Each of the five items is bought once."]
    result, log = call("vantel.ashgrove", tmp_path, {**env_with_key(fake, HEX_KEY), "TMPDIR": str(tmp_path)},
                       "insight_tool", {"prompt": "Buy each item once.", "iterations": 1})
    out = json.loads(text_of(result))
    assert out["stats"]["status"] == "compiled"
    assert Path(out["data_path"]).read_text() == ITEMS_DATA + "\n"
    assert out["results"]["status"] == "OPTIMAL" and out["results"]["objective_value"] == pytest.approx(5)
    assert out["feedback"] == "Each of the five items is bought once."
    assert HEX_KEY not in log


def test_an_answer_keeps_the_words_that_are_not_the_key(tmp_path, fake):
    (tmp_path / "plan.mod").write_text(PLAN_FIXED)
    (tmp_path / "plan.dat").write_text(PLAN_DATA)
    answer = "Set password 1 aside: the plan makes 10 of product 1 and 2 of product 2 (ids like password1234)."
    assert redact(answer, ["password123"]) != answer
    fake.replies = [answer]
    result, _ = call("vantel.ashgrove", tmp_path, env_with_key(fake, "password123"), "ask_tool",
                     {"prompt": "Review.", "model_file": str(tmp_path / "plan.mod"),
                      "data_file": str(tmp_path / "plan.dat")})
    assert text_of(result) == answer


def key_echoes(key):
    raw = key.encode()
    return {
        "as written": key,
        "upper case": key.upper(),
        "reversed": key[::-1],
        "split by blanks": " ".join(key[i:i + 5] for i in range(0, len(key), 5)),
        "zero-width": "\u200b".join(key),
        "hex": raw.hex(),
        "base32": base64.b32encode(raw).decode(),
        "base64 twice": base64.b64encode(base64.b64encode(raw)).decode(),
        "octal escapes": "".join(f"\\{b:03o}" for b in raw),
        "base64": base64.b64encode(raw).decode(),
        "JSON escapes": "".join(f"\\u{ord(c):04x}" for c in key),
        "HTML entities": "".join(f"&#{ord(c)};" for c in key),
        "URL-encoded": "".join(f"%{b:02X}" for b in raw),
        "fullwidth": "".join(chr(ord(c) + 0xFEE0) if "!" <= c <= "~" else c for c in key),
    }


@pytest.mark.parametrize("form", list(key_echoes(HEX_KEY)))
def test_a_key_that_stands_whole_in_a_reply_is_found_in_any_form(form):
    echo = key_echoes(HEX_KEY)[form]
    assert secrets_in(f"Items = {{\"{echo}\"}};", [HEX_KEY]) == [HEX_KEY]
    assert secrets_in({"data": [f"note: {echo}."]}, [HEX_KEY]) == [HEX_KEY]


@pytest.mark.parametrize("text", [
    ITEMS_DATA, "password 1", "password 1234", "passwords: 123", HEX_KEY[:-1], HEX_KEY[1:],
    "x" + HEX_KEY, HEX_KEY + "7", HEX_KEY[:20] + " and " + HEX_KEY[20:30],
])
def test_a_piece_of_a_key_or_a_key_inside_a_longer_word_is_not_the_key(text):
    assert secrets_in(text, [HEX_KEY, "password123"]) == []


def random_keys(seed, count):
    """Keys of the usual shape (sk-proj-), random."""
    import random
    import string

    rng = random.Random(seed)
    return ["sk-proj-" + "".join(rng.choices(string.ascii_letters + string.digits + "-_", k=156))
            for _ in range(count)]


def test_no_random_key_finds_itself_in_a_list_of_names():
    """Sixty names x1 .. x60 share pieces with the hex forms of about a third of such keys; none of them
    stands in the list whole, and each does once it is put there."""
    names = ", ".join(f'"x{i}"' for i in range(1, 61))
    data = f"Items = {{{names}}};"
    keys = random_keys(68, 300)
    assert sum(redact(data, [key]) != data for key in keys) > 50  # the pieces a redaction found
    assert [key for key in keys if secrets_in(data, [key])] == []
    for key in keys[:20]:
        assert secrets_in(data.replace('"x30"', f'"{key}"'), [key]) == [key]


@pytest.mark.parametrize("tool", ["generate_tool", "ask_tool"])
def test_a_reply_holding_the_key_is_used_for_nothing(tmp_path, fake, tool):
    """Generation writes nothing (the old files stay), feedback returns no answer; the call names the
    variable, and no form of the key reaches the client or the log."""
    (tmp_path / "m.mod").write_text(PLAN_FIXED)
    (tmp_path / "d.dat").write_text(PLAN_DATA)
    echo = key_echoes(HEX_KEY)["split by blanks"]
    fake.replies = [reply(ITEMS_MODEL, ITEMS_DATA.replace("x32", echo))]
    args = {"prompt": "Buy each item once.", "model_file": str(tmp_path / "m.mod"),
            "data_file": str(tmp_path / "d.dat")}
    if tool == "generate_tool":
        args["iterations"] = 1
    result, log = call("vantel.ashgrove", tmp_path, env_with_key(fake, HEX_KEY), tool, args)
    message = error_of(result)
    assert "openai: the reply holds a held credential (OPENAI_API_KEY); nothing of it is used" in message
    assert (tmp_path / "m.mod").read_text() == PLAN_FIXED and (tmp_path / "d.dat").read_text() == PLAN_DATA
    for text in (message, log):
        assert secrets_in(text, [HEX_KEY]) == [] and "Qm7Tz4Wv" not in text


# --- files -------------------------------------------------------------------------------------------------

def test_any_name_the_file_system_takes_can_be_written(tmp_path, fake):
    """84 three-byte letters: 252 bytes, within the 255 a name may take; the new file beside it took the
    name and more."""
    name = "€" * 84
    assert len(name.encode()) == 252
    model_file, data_file = tmp_path / "plan.mod", tmp_path / name
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA)]
    result, _ = call("vantel.ashgrove", tmp_path, env_with_key(fake, HEX_KEY), "generate_tool",
                     {"prompt": "plan", "model_file": str(model_file), "data_file": str(data_file),
                      "iterations": 1})
    assert not result.isError, result.content
    assert model_file.read_text() == PLAN_FIXED + "\n" and data_file.read_text() == PLAN_DATA + "\n"
    assert sorted(p.name for p in tmp_path.iterdir() if p.suffix not in (".stdout", ".stderr")) == \
        sorted(["plan.mod", name])


def immutable(path):
    """`path` made immutable (chattr +i); False where the file system or the user cannot."""
    if shutil.which("chattr") is None:
        return False
    return subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode == 0


def test_a_pair_that_cannot_both_be_written_leaves_both_unchanged(tmp_path, fake):
    model_file, data_file = tmp_path / "m.mod", tmp_path / "d.dat"
    model_file.write_text("// old model\n")
    data_file.write_text("// old data\n")
    if not immutable(data_file):
        pytest.skip("no immutable files here (chattr +i needs a superuser on ext4 and the like)")
    try:
        fake.replies = [reply(PLAN_FIXED, PLAN_DATA)]
        result, _ = call("vantel.ashgrove", tmp_path, env_with_key(fake, HEX_KEY), "generate_tool",
                         {"prompt": "plan", "model_file": str(model_file), "data_file": str(data_file),
                          "iterations": 1})
    finally:
        subprocess.run(["chattr", "-i", str(data_file)], check=True)
    message = error_of(result)
    assert f"the generated data cannot be written to {data_file}: Operation not permitted; {data_file} is " \
           f"unchanged; {model_file} is unchanged" in message
    assert model_file.read_text() == "// old model\n" and data_file.read_text() == "// old data\n"
    assert sorted(p.name for p in tmp_path.iterdir() if p.suffix not in (".stdout", ".stderr")) == \
        ["d.dat", "m.mod"]


# --- bounded servers ----------------------------------------------------------------------------------------

def test_a_providers_model_is_bounded_as_a_clients(tmp_path, fake):
    """3,000,000 columns and as many loop instances: refused before anything is built, the refusal fed back
    to the provider for repair and reported by the solve."""
    big = ("dvar float+ x[1..3000000];\nminimize sum(i in 1..3000000) x[i];\n"
           "subject to { forall(i in 1..3000000) x[i] >= 1; }")
    fake.replies = [reply(big), "Too large."]
    started = time.monotonic()
    result, _ = call("vantel.ashgrove", tmp_path, {**env_with_key(fake, HEX_KEY), "TMPDIR": str(tmp_path)},
                     "insight_tool", {"prompt": "Three million items.", "iterations": 1})
    assert time.monotonic() - started < 30
    out = json.loads(text_of(result))
    assert out["stats"]["status"] == "failed"
    [error] = out["stats"]["errors"]
    assert "Unsupported size" in error["message"] and "one call of the Quillon MCP server builds" in error["message"]
    assert out["results"]["error"].startswith("Error solving generated model: ")
    assert "Unsupported size" in out["results"]["error"]


def threads_of(marker):
    """The thread count of the server process whose environment holds `marker`, its children's (HiGHS's
    processes) with it."""
    server = None
    parents = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
            parents[pid] = stat[stat.rindex(")") + 2:].split()[1]
            environ = Path(f"/proc/{pid}/environ").read_bytes()
            # The interpreter itself, not the shell that starts it.
            if marker.encode() in environ.split(b"\0") and \
                    Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[1:3] == [b"-m", b"vantel.dunmere"]:
                server = pid
        except (OSError, ValueError):
            continue
    assert server is not None, "the server process was not found"
    count = 0
    for pid in [server] + [p for p, parent in parents.items() if parent == server]:
        try:
            count += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    return count


# A knapsack of 40 items that HiGHS takes a moment over: 30 of them at once keep 30 runs going.
WEIGHTS = [3 + (i * 37) % 29 for i in range(1, 41)]
VALUES = [5 + (i * 53) % 31 for i in range(1, 41)]
KNAPSACK = (f"range I = 1..40; float w[I] = {WEIGHTS}; float v[I] = {VALUES};\n"
            "dvar boolean x[I];\nmaximize sum(i in I) v[i] * x[i];\nsubject to { sum(i in I) w[i] * x[i] <= 150; }")


def knapsack_optimum():
    """By dynamic programming over whole capacities."""
    best = [0] * 151
    for w, v in zip(WEIGHTS, VALUES):
        for c in range(150, w - 1, -1):
            best[c] = max(best[c], best[c - w] + v)
    return best[150]


KNAPSACK_OPTIMUM = knapsack_optimum()


async def settled(count, seconds=30):
    """The thread count once it stops falling (a runner left idle ends after a few seconds)."""
    deadline, last, since = time.monotonic() + seconds, count(), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < 8:
        await asyncio.sleep(0.5)
        now = count()
        if now != last:
            last, since = now, time.monotonic()
    return last


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="counts threads in /proc")
def test_an_idle_server_goes_back_to_a_few_threads(tmp_path):
    """Bursts of 30 solves at once left 124 to 140 threads behind them (each run's thread kept, with a pool
    of HiGHS's); idle, the server holds what one solve leaves (the numerical libraries' own pools)."""
    name, value = "VANTEL_TEST_SERVER", uuid.uuid4().hex

    async def scenario():
        async with connect("vantel.dunmere", tmp_path, env={name: value}) as s:
            await s.initialize()
            count = lambda: threads_of(f"{name}={value}")  # noqa: E731
            assert not (await s.call_tool("solve_strings_tool", {"model_text": KNAPSACK})).isError
            baseline = await settled(count)
            peaks = []
            for _ in range(3):
                results = await asyncio.gather(*(s.call_tool("solve_strings_tool", {"model_text": KNAPSACK})
                                                 for _ in range(30)))
                assert all(json.loads(text_of(r))["objective_value"] == pytest.approx(KNAPSACK_OPTIMUM)
                           for r in results)
                peaks.append(count())
            return baseline, peaks, await settled(count)

    baseline, peaks, idle = asyncio.run(scenario())
    assert max(peaks) > baseline + 20  # the bursts did run at once
    assert idle <= baseline + 2, (baseline, peaks, idle)


# --- warnings reach the client ------------------------------------------------------------------------

@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_a_solve_s_warnings_are_in_its_reply(tmp_path, solver):
    # they went to the server's standard error alone: the client was never told the data's value was taken
    # over the model's, nor of a key read as 0
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    model = ("float cap = 10;\n{string} S = {\"a\", \"b\"};\nfloat need[S] = ...;\ndvar float+ x[S];\n"
             "maximize sum(s in S) x[s];\nsubject to {\n  forall(s in S) x[s] <= cap + need[s];\n}\n")
    result, _ = call("vantel.dunmere", tmp_path, None, "solve_strings_tool",
                     {"model_text": model, "data_text": "cap = 3;\nneed = #[\"a\": 1]#;", "solver": solver})
    got = json.loads(text_of(result))
    # x["a"] <= 3 + 1, x["b"] <= 3 + 0
    assert (got["status"], got["objective_value"]) == ("OPTIMAL", 7.0)
    said = got["warnings"]
    assert any("'cap' is given a value both in the model" in w for w in said), said
    assert any("The data give no value for key 'b' of 'need'" in w for w in said), said
