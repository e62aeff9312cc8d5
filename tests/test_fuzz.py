"""The fuzz harness (tests/fuzzing.py): for a fixed budget and seed no input
crashes the process, hangs or gives a SystemError; and the harness itself
sees each of those faults when a program has it.

The budget is VANTEL_FUZZ_SECONDS (a short one by default; the sanitizer
pass gives it more), the seed VANTEL_FUZZ_SEED; `make fuzz` runs the harness
alone, longer, with a new seed."""
import os

import pytest

import fuzzing


def test_fuzz_budget_finds_nothing():
    seconds = float(os.environ.get("VANTEL_FUZZ_SECONDS", "20"))
    seed = os.environ.get("VANTEL_FUZZ_SEED", "ci")
    jobs = int(os.environ.get("VANTEL_FUZZ_JOBS", "1"))
    tried, findings, seen = fuzzing.fuzz(seconds, seed, jobs)
    assert tried > 0
    assert not findings, fuzzing.report(tried, findings, seen, seed, seconds)


# Each program is run alone in a child as the harness runs its inputs.
FAULTS = [
    # SIGSEGV, or under the sanitizer its report ("AddressSanitizer: SEGV") and exit code
    ("import ctypes\nctypes.string_at(0)\n", "crash", "SEGV"),
    ("import os\nos.abort()\n", "crash", "SIGABRT"),
    ("import os\nos._exit(3)\n", "crash", "exit code 3"),
    ("import atexit, os\natexit.register(os.abort)\n", "crash", "SIGABRT"),
    ("while True:\n    pass\n", "hang", "still running"),
    ("raise SystemError('bad argument')\n", "SystemError", "bad argument"),
    # a SystemError a clean exception was raised from is still one
    ("try:\n    raise SystemError('inner')\nexcept SystemError as e:\n    raise ValueError('outer') from e\n",
     "SystemError", "inner"),
    ("attempt([], 'append', 1, 2)\nraise KeyError('clean')\n", "done", ""),
]


@pytest.mark.parametrize("source, outcome, detail", FAULTS)
def test_harness_sees_each_fault(source, outcome, detail):
    got, text = fuzzing.replay(fuzzing.reproducer(source), timeout=3)
    assert got == outcome
    assert detail in text


def test_an_input_is_its_seed_and_number():
    # a reproducer is only worth printing if the same number gives the same program
    programs = [fuzzing.program("s", i) for i in range(40)]
    assert programs == [fuzzing.program("s", i) for i in range(40)]
    assert len(set(programs)) == 40
    assert any(p.startswith("compile_all(") for p in programs)
    assert any("attempt(" in p for p in programs)


def test_a_crashing_program_is_cut_to_the_lines_it_needs():
    source = fuzzing.reproducer("a = [1]\nimport ctypes\nb = len(a)\nctypes.string_at(0)\nc = 3\n")
    cut = fuzzing.minimized(source, "crash", timeout=5)
    assert cut.split("from fuzzing import *\n")[1] == "import ctypes\nctypes.string_at(0)\n"


def test_an_input_leaves_nothing_of_its_own_alive_after_it(tmp_path):
    """What an input reached through the harness's own state (the last shifty list) ends with the input:
    held to the interpreter's exit, the test build reads the native objects as leaked and aborts."""
    import subprocess
    import sys

    source = tmp_path / "input.py"
    source.write_text("g = make('SciPyCSCCodeGenerator', 32, 'new', 'plain')\nshifty_list().append(g)\n")
    proc = subprocess.run([sys.executable, fuzzing.__file__, "--child", "--seed", "s", "--start", "0", "--count", "1",
                           "--end", "9999999999", "--source", str(source)],
                          capture_output=True, text=True, timeout=120, env={**os.environ, "VANTEL_TEST_BUILD": "1"})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "DONE" in proc.stdout


# The first sets a mark in its child's process, the next fails only where the mark is: what a fault left by
# an earlier input of the same batch looks like (the worse-point model of a numbers fault was dropped so).
AFTER_ANOTHER = ["import os\nos.environ['FUZZ_MARK'] = '1'\n",
                 "import os\nif os.environ.get('FUZZ_MARK'):\n    raise Finding('only after the input before it')\n",
                 "import os, time\nif os.environ.get('FUZZ_MARK'):\n    time.sleep(60)\n"]


def test_a_finding_that_does_not_reproduce_alone_is_kept_and_reported(tmp_path, monkeypatch):
    """Both faults are kept as findings with their seed, their programs and the command that runs them with
    the inputs before them; the hang that ends at once alone is no "slow input"."""
    import json

    programs = tmp_path / "programs.json"
    programs.write_text(json.dumps(AFTER_ANOTHER))
    monkeypatch.setenv("VANTEL_FUZZ_PROGRAMS", str(programs))
    timeout = 40.0 if fuzzing._sanitized() else 5.0
    tried, findings, seen = fuzzing.fuzz(timeout, "kept", jobs=1, timeout=timeout, batch=6, log=lambda *a: None)
    by_index = {f["index"]: f for f in findings}
    assert set(by_index) == {1, 2}, findings
    assert by_index[1]["alone"] == "does not reproduce alone; reproduces after the inputs before it in its batch"
    assert by_index[2]["what"] == "hang" and by_index[2]["alone"].startswith(f"ran past {timeout:g} s in its batch")
    assert seen[fuzzing.SLOW] == []
    text = fuzzing.report(tried, findings, seen, "kept", timeout)
    assert "2 finding(s)" in text and "only after the input before it" in text
    assert "--seed kept --run 0..1" in text and "--seed kept --run 0..2" in text
    assert fuzzing.rerun("kept", 0, 1, timeout) == "only after the input before it"
    assert fuzzing.rerun("kept", 1, 1, timeout) is None
