"""What a loop instance costs on each road, and how soon a build stops: the figures behind the limit of
100000000 instances one statement may walk, and behind the size one Vantel MCP call may build.

For each shape it prints the build's time per instance walked and the process's peak memory, on:

  scipy       the SciPy build (compile_model: the lowering and the program text)
  scipy solve vantel.solve with SciPy (build, HiGHS, check), for the shapes that make rows
  gurobi      the Gurobi program run up to its solve (its loops walk in Python at run time)

Shapes: `sum`, one sum over two ranges of a single column (the cheapest instance: no row, no entry);
`rows`, a forall whose instances each make a row of two entries; `logic`, a forall whose instances
each lower a != to a truth column and rows (the general path's cost). Each measurement runs in a fresh
interpreter, so each peak belongs to it alone (with HiGHS's child process, where a
solve ran one, added).

Then the stops: the issue's models with Ctrl-C (SIGINT 1 s into the build) and with time_limit=1 on
each road, printing how long after the signal (the limit) the build ended.

    python bench/bench_bounded_work.py [--quick | --smoke]
"""
import json
import resource
import subprocess
import sys
import time

SHAPES = {
    "sum": ("range R = 1..{n}; dvar float t in 0..100; minimize t; "
            "subject to {{ sum(i in R, j in R) t >= 1; }}", lambda n: n * n),
    "rows": ("range R = 1..{n}; dvar float+ x[R]; minimize sum(r in R) x[r]; "
             "subject to {{ forall(r in R) x[r] + x[1] >= 1; }}", lambda n: 2 * n),
    "logic": ("range R = 1..{n}; dvar int x[R] in 0..10; minimize sum(i in R) x[i]; "
              "subject to {{ forall(i in R) x[i] != 3; }}", lambda n: 2 * n),
}
SIZES = {"sum": [1000, 3000, 10000], "rows": [100000, 1000000], "logic": [100000, 300000]}
GUROBI_SIZES = {"sum": [300, 1000], "rows": [100000], "logic": [100000]}


def one(kind, shape, n):
    """Runs in a fresh interpreter: one measurement, printed as JSON."""
    import contextlib
    import io

    from vantel.vantel_core import OPLCompiler

    text = SHAPES[shape][0].format(n=n)
    started = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        if kind == "scipy":
            OPLCompiler().compile_model(text, None, solver="scipy")
        elif kind == "scipy solve":
            import vantel

            vantel.solve(None, model_text=text)
        else:
            program = OPLCompiler().compile_model(text, None, solver="gurobi")[1]
            head = program[:program.index("\nprint(f'Vantel/Gurobi: variables")]
            started = time.perf_counter()
            exec(compile(head, "<program>", "exec"), {"results_container": {}})
    took = time.perf_counter() - started
    children = sys.modules.get("vantel._highs_child")
    if children is not None:
        children.end_all()  # HiGHS's process, where it ran in one, counted as if its peak came with ours
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss + resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    print(json.dumps({"seconds": took, "peak_mb": peak / 1024}))


def measured(*args, timeout=900):
    out = subprocess.run([sys.executable, __file__, "--one", *map(str, args)], capture_output=True, text=True,
                         timeout=timeout)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


STOP = """
import contextlib, io, os, signal, sys, threading, time
import vantel
how, solver, text = sys.argv[1], sys.argv[2], sys.stdin.read()
# Ctrl-C as a terminal delivers it: a bench started in the background of a shell hands its children SIGINT
# ignored, which would read as a build that never stops
signal.signal(signal.SIGINT, signal.default_int_handler)
with contextlib.redirect_stdout(io.StringIO()):
    started = time.monotonic()
    if how == "sigint":
        threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            vantel.solve(None, model_text=text, solver=solver)
        except KeyboardInterrupt:
            pass
    else:
        vantel.solve(None, model_text=text, solver=solver, time_limit=1.0)
print(time.monotonic() - started - 1.0)
"""

ISSUE = {
    "four sums over 1..1000": "range R = 1..1000; dvar float t in 0..100; minimize t; "
                              "subject to { sum(i in R, j in R, k in R, l in R) t >= 1; }",
    "x[R][R], R = 1..3000": "range R = 1..3000; dvar float+ x[R][R]; minimize sum(i in R, j in R) x[i][j]; "
                            "subject to { forall(i in R) sum(j in R) x[i][j] >= 1; }",
    "16 sums over 1..3": "range I = 1..3; dvar float t in 0..100; minimize t; subject to { "
                         + " ".join(f"sum(i{k} in I)" for k in range(16)) + " t >= 1; }",
}


def main():
    # --smoke: --quick, ending with an error where a measurement fails (CI)
    smoke = "--smoke" in sys.argv
    quick = smoke or "--quick" in sys.argv
    print("Time per loop instance walked, and peak memory (fresh interpreter each)")
    for shape, (_, count) in SHAPES.items():
        for kind, sizes in (("scipy", SIZES[shape]), ("scipy solve", SIZES[shape] if shape != "sum" else []),
                            ("gurobi", GUROBI_SIZES[shape])):
            for n in sizes[:1] if quick else sizes:
                got = measured(kind, shape, n)
                if got is None:
                    print(f"  {shape:6} {kind:12} n={n}: failed (gurobipy missing?)")
                    if smoke:
                        raise SystemExit(f"{shape} {kind} n={n} failed")
                    continue
                per = got["seconds"] / count(n) * 1e9
                print(f"  {shape:6} {kind:12} {count(n):>11} instances: {got['seconds']:8.3f} s, {per:8.1f} ns each, "
                      f"peak {got['peak_mb']:7.0f} MB")
    print("\nThe issue's models: refused, or stopped (seconds past the signal or the limit)")
    from vantel.vantel_core import OPLCompiler

    for name, text in ISSUE.items():
        for solver in ("scipy", "gurobi"):
            started = time.monotonic()
            try:
                OPLCompiler().compile_model(text, None, solver=solver)
                outcome = "compiled"
            except Exception as exc:  # noqa: BLE001 - the refusal is the figure
                outcome = str(exc).split(" Hint:")[0][:90]
            print(f"  {name:24} {solver:6} {time.monotonic() - started:6.3f} s: {outcome}")
            if outcome != "compiled" or quick:
                continue
            for how in ("sigint", "time_limit"):
                out = subprocess.run([sys.executable, "-c", STOP, how, solver], input=text, capture_output=True,
                                     text=True, timeout=900)
                late = out.stdout.strip().splitlines()[-1] if out.returncode == 0 and out.stdout.strip() else "?"
                print(f"  {'':24} {solver:6} {how:10} ended {late} s after it")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        one(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
