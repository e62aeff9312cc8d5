"""The benchmarks' own measurement of vantel runs on the package as it is (their
figures are printed, not tested here): one small size of each shape that
derives its optimum, compared with that optimum."""
import json
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"


@pytest.mark.parametrize("script, kind, size", [
    ("bench_implications.py", "vantel.solve", 200),   # the split solve: parse, build, MIP, polish, check
    ("bench_implications.py", "vantel", 200),
    ("bench_tuple_transport.py", "vantel", 300),
    ("bench_implications_chain.py", "vantel", 300),
    ("bench_implications_chain.py", "vantel.solve", 300),
    ("bench_implications_chain.py", "vantel.solve files", 300),  # vantel.solve of the files, imports inside
])
def test_a_benchmark_measures_vantel_to_its_derived_optimum(script, kind, size):
    out = subprocess.run([sys.executable, str(BENCH / script), "--one", kind, str(size)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])
    bench = runpy.run_path(str(BENCH / script))
    if "optimum" in bench:
        assert got["objective"] == pytest.approx(bench["optimum"](size), rel=1e-9, abs=1e-6)
    if kind == "vantel.solve":
        assert {"build", "mip", "polish", "check"} <= set(got)


@pytest.mark.parametrize("n", [1, 2, 5, 9])
def test_the_chain_benchmarks_closed_form_is_the_enumerated_optimum(n):
    # Every choice of open[i]: given it, x[i] = d[i] is best (a larger x only costs
    # and can only force an open), feasible when x[i] <= 50 for a closed i and
    # x[i] < 90 before a closed i + 1.
    import itertools

    bench = runpy.run_path(str(BENCH / "bench_implications_chain.py"))
    d = bench["inputs"](n)["d"]
    best = min(sum(d) + 10 * sum(opened) for opened in itertools.product((0, 1), repeat=n)
               if all((opened[i] or d[i] <= 50) and (i + 1 == n or opened[i + 1] or d[i] < 90) for i in range(n)))
    assert bench["optimum"](n) == pytest.approx(best, abs=1e-9)
