"""The basic model of modelling-layer benchmarks, side by side with HiGHS and a peer layer.

    variables x[i,j], y[i,j] free for i, j in 1..N
    rows      x[i,j] - y[i,j] >= i  and  x[i,j] + y[i,j] >= 0
    minimise  sum 2 x[i,j] + y[i,j]            optimum N^2 (N + 1) / 4

(Both rows are tight at the optimum: x = i/2, y = -i/2, each pair costing i/2;
the duals 1/2 and 3/2 are non-negative.) For each N it prints, for vantel:
parse, build (build_problem), bridge (build_highs_model), model to HiGHS
(their sum), the solution check of the point HiGHS returns (timed alone),
vantel.solve end to end (imports included, solution check and polish on)
with its overhead (vantel.solve minus HiGHS's own run time, which HiGHS
reports in its log of that very solve) and peak memory; in the same run,
the limit (the same arrays made with NumPy directly and handed to HiGHS in
one passModel), HiGHS reading the same model from an MPS file, and the peer
modelling layer linopy building the same model into a HiGHS model and, end
to end, building and solving it with HiGHS (imports included; skipped with
a note when linopy is missing: pip install '.[bench]'), and the ratios. The
optimum is checked on every path. Every measurement runs in a fresh
interpreter, so that each peak resident size (ru_maxrss, the whole process;
with its child where HiGHS ran in one, both together, sampled) belongs to
that step alone.

    python bench/bench_basic_model.py [N ...] [--repeat K]     (default: 100 300 500 700)
    python bench/bench_basic_model.py --smoke    (N = 700 once through vantel.solve, for CI)

With --repeat K every measurement runs K times, interleaved, and the least
of each figure is printed (for a busy machine).
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
import side_by_side  # noqa: E402
from model_corpus import basic_model  # noqa: E402  (the model the tests solve)

# The size the targets are set at.
SMOKE_SIZE = 700


def optimum(n):
    return n * n * (n + 1) / 4


peak_mb = side_by_side.peak_mb


def check(value, n):
    if abs(value - optimum(n)) > 1e-6 * max(1.0, optimum(n)):
        raise SystemExit(f"wrong optimum {value} for N = {n}, expected {optimum(n)}")


# ------------------------------------------------------------ measurements

def stages(n, workdir):
    import highspy  # noqa: F401  (its import is not the bridge's time)

    from vantel.linear_problem_highs import build_highs_model
    from vantel.tarnwick import SciPyCSCCodeGenerator
    from vantel.vantel_core import OPLCompiler

    text = basic_model(n)
    t0 = time.perf_counter()
    ast = OPLCompiler().parse_model(text, {})
    t1 = time.perf_counter()
    generator = SciPyCSCCodeGenerator(ast, {})
    problem = generator.build_problem()
    t2 = time.perf_counter()
    h = build_highs_model(problem)
    t3 = time.perf_counter()
    peak = peak_mb()
    h.setOptionValue("output_flag", False)
    h.run()
    t4 = time.perf_counter()
    objective = h.getInfo().objective_function_value
    check(objective, n)
    x = h.getSolution().col_value
    t5 = time.perf_counter()
    if problem.checker.check(x, objective) is not None:  # the check vantel.solve runs
        raise SystemExit("the solution check refused HiGHS's optimum")
    t6 = time.perf_counter()
    return {"parse": t1 - t0, "build": t2 - t1, "bridge": t3 - t2, "peak_mb": peak, "highspy_run": t4 - t3,
            "check": t6 - t5}


def solve(n, workdir):
    t0 = time.perf_counter()
    import vantel

    path = os.path.join(workdir, "basic.mod")
    with open(path, "w", encoding="utf-8") as f:
        f.write(basic_model(n))
    log = os.path.join(workdir, "solve.log")
    # Everything printed (ours and HiGHS's) goes to a file, read afterwards.
    with side_by_side.stdout_to(log):
        result = vantel.solve(path)
        total = time.perf_counter() - t0
    peak = peak_mb()
    check(result["objective_value"], n)
    with open(log, encoding="utf-8", errors="replace") as f:
        m = re.search(r"HiGHS run time\s*:\s*([0-9.]+)", f.read())
    highs = float(m.group(1)) if m else float("nan")
    return {"solve": total, "highs_run": highs, "solver_call": result["stats"]["time"], "peak_mb": peak}


def export(n, workdir):
    from vantel.linear_problem_highs import export_linear_problem
    from vantel.tarnwick import SciPyCSCCodeGenerator
    from vantel.vantel_core import OPLCompiler

    ast = OPLCompiler().parse_model(basic_model(n), {})
    export_linear_problem(SciPyCSCCodeGenerator(ast, {}).build_problem(), os.path.join(workdir, "basic.mps"))
    return {}


def mps(n, workdir):
    import highspy

    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    t0 = time.perf_counter()
    h.readModel(os.path.join(workdir, "basic.mps"))
    t = time.perf_counter() - t0
    peak = peak_mb()
    if h.getNumCol() != 2 * n * n or h.getNumRow() != 2 * n * n:
        raise SystemExit("the MPS file does not hold the model")
    return {"mps_read": t, "peak_mb": peak}


def linopy_model(n, linopy, np, pd, xr):
    """The basic model written in linopy as its users write it (the modules passed in, imported by the caller)."""
    m = linopy.Model()
    index = pd.RangeIndex(1, n + 1, name="i"), pd.RangeIndex(1, n + 1, name="j")
    x = m.add_variables(coords=index, name="x")
    y = m.add_variables(coords=index, name="y")
    m.add_constraints(x - y >= xr.DataArray(np.arange(1, n + 1, dtype=float), coords=[index[0]]), name="diff")
    m.add_constraints(x + y >= 0, name="sum")
    m.add_objective((2 * x + y).sum())
    return m


def peer(n, workdir):
    try:
        import linopy
        import numpy as np
        import pandas as pd
        import xarray as xr
    except ImportError as e:
        return {"missing": str(e)}
    t0 = time.perf_counter()
    h = linopy_model(n, linopy, np, pd, xr).to_highspy()
    t = time.perf_counter() - t0
    peak = peak_mb()
    h.setOptionValue("output_flag", False)
    h.run()
    check(h.getInfo().objective_function_value, n)
    return {"peer": t, "peak_mb": peak}


def peer_solve(n, workdir):
    t0 = time.perf_counter()
    try:
        import linopy
        import numpy as np
        import pandas as pd
        import xarray as xr
    except ImportError as e:
        return {"missing": str(e)}
    m = linopy_model(n, linopy, np, pd, xr)
    log = os.path.join(workdir, "peer.log")
    with side_by_side.stdout_to(log):
        status, condition = m.solve(solver_name="highs", io_api="direct")
    total = time.perf_counter() - t0
    peak = peak_mb()
    if status != "ok":
        raise SystemExit(f"linopy: {status}, {condition}")
    check(float(m.objective.value), n)
    # the solution as arrays, as linopy's user reads it
    if float(m.variables["x"].solution.sum() + m.variables["y"].solution.sum()) != 0.0:
        raise SystemExit("linopy's solution is not the expected one")
    with open(log, encoding="utf-8", errors="replace") as f:
        found = re.search(r"HiGHS run time\s*:\s*([0-9.]+)", f.read())
    return {"solve": total, "highs_run": float(found.group(1)) if found else float("nan"), "peak_mb": peak}


def limit(n, workdir):
    """The same model made with NumPy directly and handed to HiGHS in one passModel."""
    import highspy
    import numpy as np

    t0 = time.perf_counter()
    nn = n * n
    cols = 2 * nn
    cost = np.concatenate((np.full(nn, 2.0), np.full(nn, 1.0)))
    lower = np.full(cols, -np.inf)
    upper = np.full(cols, np.inf)
    k = np.arange(nn, dtype=np.int32)
    # row r < nn: x_k - y_k >= i; row nn + k: x_k + y_k >= 0; row-wise, two entries each
    start = np.arange(0, 4 * nn + 1, 2, dtype=np.int32)
    index = np.empty(4 * nn, dtype=np.int32)
    index[0:2 * nn:2], index[1:2 * nn:2] = k, k + nn
    index[2 * nn::2], index[2 * nn + 1::2] = k, k + nn
    value = np.ones(4 * nn)
    value[1:2 * nn:2] = -1.0
    row_lower = np.concatenate((np.repeat(np.arange(1, n + 1, dtype=float), n), np.zeros(nn)))
    row_upper = np.full(2 * nn, np.inf)
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.passModel(cols, 2 * nn, 4 * nn, int(highspy.MatrixFormat.kRowwise), int(highspy.ObjSense.kMinimize), 0.0,
                cost, lower, upper, row_lower, row_upper, start, index, value, np.zeros(cols, dtype=np.int32))
    t = time.perf_counter() - t0
    peak = peak_mb()
    h.run()
    check(h.getInfo().objective_function_value, n)
    return {"limit": t, "peak_mb": peak}


KINDS = {"stages": stages, "solve": solve, "export": export, "mps": mps, "peer": peer, "peer_solve": peer_solve,
         "limit": limit}


def measure(kind, n, workdir):
    out = subprocess.run([sys.executable, __file__, "--one", kind, str(n), workdir],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{kind} at N = {n} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--one":
        print(json.dumps(KINDS[sys.argv[2]](int(sys.argv[3]), sys.argv[4])))
        return
    if sys.argv[1:] == ["--smoke"]:
        # the target size once through vantel.solve, its optimum checked; no timing (CI)
        with tempfile.TemporaryDirectory() as workdir:
            solve(SMOKE_SIZE, workdir)
        print(f"The basic model at N = {SMOKE_SIZE}: OPTIMAL at {optimum(SMOKE_SIZE):.0f}")
        return
    repeat, args = side_by_side.pop_repeat(sys.argv[1:])
    sizes = [int(a) for a in args] or [100, 300, 500, 700]
    rows = []
    for n in sizes:
        r = {"n": n}

        def keep(prefix, got):
            # The least of the repeated runs (times and peaks alike): a busy
            # machine only ever adds.
            for k, v in got.items():
                key = f"{prefix}_{k}"
                r[key] = min(r[key], v) if key in r and isinstance(v, (int, float)) else v

        with tempfile.TemporaryDirectory() as workdir:
            for _ in range(repeat):
                keep("stages", measure("stages", n, workdir))
                keep("solve", measure("solve", n, workdir))
                measure("export", n, workdir)
                keep("mps", measure("mps", n, workdir))
                keep("peer", measure("peer", n, workdir))
                keep("peersolve", measure("peer_solve", n, workdir))
                keep("limit", measure("limit", n, workdir))
        rows.append(r)
        report(r)
    if any("peer_missing" in r for r in rows):
        print("\nlinopy is not installed (pip install '.[bench]'): the peer columns are left out.")


def report(r):
    n = r["n"]
    to_highs = r["stages_parse"] + r["stages_build"] + r["stages_bridge"]
    overhead = r["solve_solve"] - r["solve_highs_run"]
    mps_read = r["mps_mps_read"]
    lim = r["limit_limit"]
    print(f"\nN = {n}: {2 * n * n} columns, {2 * n * n} rows, {4 * n * n} nonzeros; "
          f"optimum {optimum(n):.0f} (checked on every path)")
    print(f"  vantel  parse {r['stages_parse']:.3f} s, build {r['stages_build']:.3f} s, "
          f"bridge {r['stages_bridge']:.3f} s: model to HiGHS {to_highs:.3f} s, peak {r['stages_peak_mb']:.0f} MB; "
          f"solution check {r['stages_check']:.3f} s")
    print(f"  vantel.solve {r['solve_solve']:.3f} s end to end (solver call {r['solve_solver_call']:.3f} s, "
          f"HiGHS run {r['solve_highs_run']:.3f} s): overhead {overhead:.3f} s, peak {r['solve_peak_mb']:.0f} MB")
    print(f"  limit   NumPy arrays to HiGHS {lim:.3f} s, peak {r['limit_peak_mb']:.0f} MB")
    print(f"  HiGHS   MPS read {mps_read:.3f} s, peak {r['mps_peak_mb']:.0f} MB")
    have_peer = "peer_peer" in r and "peersolve_solve" in r
    if have_peer:
        print(f"  linopy  model to HiGHS {r['peer_peer']:.3f} s, peak {r['peer_peak_mb']:.0f} MB; "
              f"end to end {r['peersolve_solve']:.3f} s (HiGHS run {r['peersolve_highs_run']:.3f} s), "
              f"peak {r['peersolve_peak_mb']:.0f} MB")
    print(f"  ratios  model to HiGHS / limit = {to_highs / lim:.2f} (target <= 3), / MPS read = "
          f"{to_highs / mps_read:.2f}"
          + (f", / linopy = {to_highs / r['peer_peer']:.2f} (target < 0.8)" if have_peer else ""))
    if have_peer:
        print(f"          vantel.solve / linopy + HiGHS end to end = {r['solve_solve'] / r['peersolve_solve']:.2f} "
              f"(target <= 1.1); peak {r['solve_peak_mb'] / r['peersolve_peak_mb']:.2f} of theirs (target <= 1.15), "
              f"{r['solve_peak_mb'] / 1024:.2f} GB (target < 1.5 at N = 700)")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
