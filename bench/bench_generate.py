"""A transportation model of growing size through SciPyCSCCodeGenerator.generate_code.

For each size it prints the generation time, the peak memory of the run, the
constraint nonzeros per second, and the ratio of the generation time to the
time HiGHS takes to read the same problem from an MPS file written by
export_linear_problem. Each size runs in a fresh interpreter so that the peak
resident size belongs to that size alone.

    python bench/bench_generate.py [largest number of nonzeros, default 1000000]
    python bench/bench_generate.py --smoke    (the largest size once, for CI)
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from model_corpus import TRANSPORT as MODEL, transport_values  # noqa: E402  (the tests' transport model)


def peak_rss_mb():
    kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return kb / 1024.0


def run_one(m, n):
    import highspy

    from vantel.linear_problem_highs import export_linear_problem
    from vantel.tarnwick import SciPyCSCCodeGenerator
    from vantel.vantel_core import OPLCompiler

    data = transport_values(m, n)
    ast = OPLCompiler().parse_model(MODEL, data)
    base = peak_rss_mb()
    t0 = time.perf_counter()
    text = SciPyCSCCodeGenerator(ast, data).generate_code()
    t_gen = time.perf_counter() - t0
    peak = peak_rss_mb() - base
    nnz = 2 * m * n
    assert f"shape=({m + n}, {m * n})" in text
    del text
    problem = SciPyCSCCodeGenerator(ast, data).build_problem()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "transport.mps")
        export_linear_problem(problem, path)
        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        t0 = time.perf_counter()
        h.readModel(path)
        t_mps = time.perf_counter() - t0
    return {"m": m, "n": n, "nnz": nnz, "t_gen": t_gen, "peak_mb": peak, "t_mps": t_mps}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        print(json.dumps(run_one(int(sys.argv[2]), int(sys.argv[3]))))
        return
    if sys.argv[1:] == ["--smoke"]:
        # the largest size once, in this interpreter: generated, and read back by HiGHS (CI)
        r = run_one(500, 1000)
        print(f"transport 500 x 1000: {r['nnz']} nonzeros generated, read back by HiGHS from MPS")
        return
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    sizes = [(m, n) for m, n in [(20, 50), (50, 100), (100, 250), (200, 500), (400, 625), (500, 1000)]
             if 2 * m * n <= largest]
    print(f"{'sources x sinks':>16} {'nonzeros':>10} {'generate s':>11} {'peak MB':>9} "
          f"{'nnz/s':>10} {'MPS read s':>11} {'gen/MPS':>8}")
    for m, n in sizes:
        out = subprocess.run([sys.executable, __file__, "--one", str(m), str(n)], capture_output=True, text=True,
                             check=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        print(f"{m:>7} x {n:<6} {r['nnz']:>10} {r['t_gen']:>11.3f} {r['peak_mb']:>9.1f} "
              f"{r['nnz'] / r['t_gen']:>10.0f} {r['t_mps']:>11.3f} {r['t_gen'] / r['t_mps']:>8.1f}")


if __name__ == "__main__":
    main()
