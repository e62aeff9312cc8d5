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
