"""Shape B: implications over a range, lowered with big-M rows.

    forall(i in I) open[i] == 0 => x[i] <= 50;
    forall(i in I) x[i] >= 90 => open[i+1] == 1;

x[i] in 0..100 continuous, open[1..N+1] binary, maximise sum p[i] x[i] -
sum f[i] open[i]. The peer: linopy with the big-M rows written by hand, as
vantel lowers them (x <= 50 + 50 open[i]; x < 90 when open[i+1] is 0, with
the strict margin 1e-5). The optimum is derived independently by dynamic
programming over the chain of open[i]: x[i] is 50 when open[i] is 0, else
100 when open[i+1] is 1 and 90 - 1e-5 when it is 0.

Also vantel.solve split into parse, build, MIP, polish and check, beside
linopy's build plus HiGHS's run of its model.

    python bench/bench_implications.py [N ...] [--repeat K]    (default: 10000 30000 100000; the targets are set at 300000)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import side_by_side  # noqa: E402

TITLE = "B. Implications lowered to big-M rows (open[i] == 0 => x[i] <= 50; x[i] >= 90 => open[i+1] == 1)"
SIZES = [10000, 30000, 100000]
TARGET_SIZE = 300000
TARGETS = {"linopy": 3}
SOLVE_PEERS = ["linopy"]  # vantel.solve, split, beside linopy's build plus HiGHS run
SOLVE_TARGETS = {"linopy": 1.3}
# HiGHS's symmetry detection takes about 5 minutes of its MIP at the target (20 s at 100000): CI's smoke
# builds the target and solves this size.
SMOKE_ANSWER_SIZE = 100000
MARGIN = 1e-5  # the strict margin of a comparison between continuous expressions

MODEL = """int N = ...;
range I = 1..N;
float p[I] = ...;
float f[1..N+1] = ...;
dvar float x[I] in 0..100;
dvar boolean open[1..N+1];
maximize sum(i in I) p[i] * x[i] - sum(i in 1..N+1) f[i] * open[i];
subject to {
  forall(i in I) open[i] == 0 => x[i] <= 50;
  forall(i in I) x[i] >= 90 => open[i+1] == 1;
}
"""


def inputs(n):
    return {"n": n, "p": [1.0 + (i * 37 % 11) / 10 for i in range(n)],
            "f": [20.0 + (i * 53 % 17) for i in range(n + 1)]}


def opl(n):
    d = inputs(n)
    return MODEL, f"N = {n};\np = [{', '.join(map(str, d['p']))}];\nf = [{', '.join(map(str, d['f']))}];\n"


def describe(n):
    return f"N = {n}: {2 * n} implications, {n} continuous and {n + 1} binary columns"


def optimum(n):
    d = inputs(n)
    p, f = d["p"], d["f"]

    def x(i, here, nxt):
        return 50.0 if not here else (100.0 if nxt else 90.0 - MARGIN)

    # best[o]: the best value of rows 1..i given open[i+1] = o (0-based below)
    best = [0.0, -f[0]]  # open[1] = 0 or 1, before any x
    for i in range(n):
        best = [max(best[here] + p[i] * x(i, here, nxt) for here in (0, 1)) - (f[i + 1] if nxt else 0.0)
                for nxt in (0, 1)]
    return max(best)


def linopy_peer(d):
    import linopy
    import numpy as np
    import pandas as pd
    import xarray as xr

    n = d["n"]
    rows = pd.RangeIndex(1, n + 1, name="i")
    m = linopy.Model()
    x = m.add_variables(lower=0, upper=100, coords=[rows], name="x")
    opened = m.add_variables(binary=True, coords=[pd.RangeIndex(1, n + 2, name="i")], name="open")
    p = xr.DataArray(np.array(d["p"]), coords=[rows])
    f = xr.DataArray(np.array(d["f"]), coords=[opened.coords["i"]])
    m.add_objective((p * x).sum() - (f * opened).sum(), sense="max")
    here = opened.sel(i=rows)
    nxt = opened.sel(i=pd.RangeIndex(2, n + 2, name="i")).assign_coords(i=rows)
    m.add_constraints(x - 50 * here <= 50, name="closed_small")
    m.add_constraints(x - (10 + MARGIN) * nxt <= 90 - MARGIN, name="large_opens_next")
    return m.to_highspy()


PEERS = {"linopy": linopy_peer}
PEER_IMPORTS = {"linopy": ["linopy", "numpy", "pandas", "xarray"]}

if __name__ == "__main__":
    side_by_side.main(sys.modules[__name__], os.path.abspath(__file__), sys.argv)
