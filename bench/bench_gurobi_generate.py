"""The transportation model of bench_generate.py through GurobiCodeGenerator.generate_code,
against SciPyCSCCodeGenerator.generate_code on the same tree and data.

For each size it prints the generation time and peak memory of each
generator (each measured in a fresh interpreter, so that the peak resident
size belongs to that run alone) and the ratio of the two times. The smallest
size, which the size-limited gurobipy licence allows, is also solved by both
back ends and their optima compared; larger ones are only generated.

    python bench/bench_gurobi_generate.py [largest number of nonzeros, default 1000000]
"""
import contextlib
import io
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_generate import MODEL, transport_values  # noqa: E402

# Variables and rows the size-limited licence allows.
LICENCE_LIMIT = 2000


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run_one(which, m, n):
    from vantel.vantel_core import OPLCompiler

    data = transport_values(m, n)
    ast = OPLCompiler().parse_model(MODEL, data)
    if which == "gurobi":
        from vantel.fellmark import GurobiCodeGenerator as Generator
    else:
        from vantel.tarnwick import SciPyCSCCodeGenerator as Generator
    base = peak_rss_mb()
    t0 = time.perf_counter()
    text = Generator(ast, data).generate_code()
    t_gen = time.perf_counter() - t0
    out = {"t_gen": t_gen, "peak_mb": peak_rss_mb() - base, "chars": len(text)}
    if m * n <= LICENCE_LIMIT and m + n <= LICENCE_LIMIT:
        namespace = {"results_container": {}}
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                exec(compile(text, "<bench>", "exec"), namespace)
            key = "gurobi_output" if which == "gurobi" else "scipy_output"
            out["objective"] = namespace["results_container"][key]["objective_value"]
        except ImportError:
            out["objective"] = None
    return out


def measure(which, m, n):
    proc = subprocess.run([sys.executable, __file__, "--one", which, str(m), str(n)], capture_output=True,
                          text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--one":
        print(json.dumps(run_one(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))))
        return
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    sizes = [(m, n) for m, n in [(20, 50), (50, 100), (100, 250), (200, 500), (400, 625), (500, 1000)]
             if 2 * m * n <= largest]
    print(f"{'sources x sinks':>16} {'nonzeros':>10} {'gurobi s':>9} {'gurobi MB':>10} {'scipy s':>9} "
          f"{'scipy MB':>9} {'scipy/gurobi':>13} {'optima':>16}")
    for m, n in sizes:
        g, s = measure("gurobi", m, n), measure("scipy", m, n)
        optima = ""
        if "objective" in g and g["objective"] is not None:
            same = abs(g["objective"] - s["objective"]) <= 1e-6 * max(1.0, abs(s["objective"]))
            optima = f"{g['objective']:.1f} {'same' if same else 'DIFFER'}"
        print(f"{m:>7} x {n:<6} {2 * m * n:>10} {g['t_gen']:>9.3f} {g['peak_mb']:>10.1f} {s['t_gen']:>9.3f} "
              f"{s['peak_mb']:>9.1f} {s['t_gen'] / g['t_gen']:>13.1f} {optima:>16}")


if __name__ == "__main__":
    main()
