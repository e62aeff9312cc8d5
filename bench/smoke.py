"""Every benchmark at the size it is measured at, once, as CI runs it (.ci/run, `make bench-smoke`): each
builds its target size and, where it derives an optimum, answers it, so that a refusal, a crash or a wrong
objective at the sizes users run fails the run. No timing is asserted and no peer is run (`make bench`
prints the figures, side by side with linopy).

    python bench/smoke.py [bench_name.py ...]

Each benchmark runs in a fresh interpreter; every bench/bench_*.py must be named below (a new one is
added with its smoke run)."""
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

RUNS = {
    "bench_basic_model.py": ["--smoke"],         # N = 700 through vantel.solve, optimum N^2 (N + 1) / 4
    "bench_bounded_work.py": ["--smoke"],        # each shape's smallest size on each road
    "bench_dexpr_filters.py": ["--smoke"],       # N = 1000 through vantel.solve
    "bench_generate.py": ["--smoke"],            # 1000000 nonzeros generated, read back by HiGHS
    "bench_gurobi_generate.py": ["--smoke"],     # the same on both generators, the smallest solved by both
    "bench_gurobi_program.py": ["--smoke"],      # 1000 x 1000 run up to its solve, the smallest solved by both
    "bench_implications.py": ["--smoke"],        # 300000 built, 100000 solved to its optimum
    "bench_implications_chain.py": ["--smoke"],  # 300000 through vantel.solve, to its optimum
    "bench_mcp_servers.py": ["--quick"],         # both servers under their load scenarios
    "bench_parse_dat.py": [],                    # a million numbers
    "bench_parse_model.py": [],                  # 50000 constraints
    "bench_row_spread.py": [],                   # the solvers themselves
    "bench_tarnwick_eval.py": [],                # a sum of 100000 products
    "bench_tuple_transport.py": ["--smoke"],     # 100000 routes through vantel.solve
}


def main(names):
    found = sorted(p.name for p in HERE.glob("bench_*.py"))
    unnamed = [n for n in found if n not in RUNS]
    if unnamed:
        raise SystemExit(f"bench/smoke.py names no smoke run for {', '.join(unnamed)}: add one to RUNS")
    failed = []
    for name in names or found:
        started = time.monotonic()
        print(f"== {name} {' '.join(RUNS[name])}", flush=True)
        done = subprocess.run([sys.executable, str(HERE / name), *RUNS[name]], cwd=HERE.parent)
        print(f"   ({time.monotonic() - started:.0f} s)", flush=True)
        if done.returncode != 0:
            failed.append(name)
    if failed:
        raise SystemExit(f"failed at their target sizes: {', '.join(failed)}")


if __name__ == "__main__":
    main(sys.argv[1:])
