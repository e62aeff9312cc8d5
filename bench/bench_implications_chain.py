"""Shape C: a chain of implications whose MIP is quick, so that what surrounds
the solver shows.

    forall(i in I) x[i] >= d[i];
    forall(i in I) open[i] == 0 => x[i] <= 50;
    forall(i in 1..N-1) x[i] >= 90 => open[i+1] == 1;

x[i] in 0..100 continuous, open[i] binary, minimise sum x[i] + 10 open[i]:
2N columns, 3N - 1 rows, 5N - 2 nonzeros. The peer: linopy with the big-M
rows written by hand, as vantel lowers them (x <= 50 + 50 open[i]; x < 90
when open[i+1] is 0, with the strict margin 1e-5).

The optimum in closed form: raising an x only costs and can only force an
open, so x[i] = d[i]; open[i] is 1 exactly when something forces it, that is
when d[i] > 50 or, for i >= 2, d[i-1] >= 90. The data (d in steps of 0.1
between 0 and 99.9) hold both sides of each threshold, 50 and 90 included.

Besides model to HiGHS beside linopy's, vantel.solve split into parse,
build, MIP, polish and check beside linopy's build plus HiGHS's run, and
both end to end in a fresh interpreter, imports included; every figure
with the peak resident size of its process.

    python bench/bench_implications_chain.py [N ...] [--repeat K]    (default: 100000 300000)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import side_by_side  # noqa: E402

TITLE = "C. A chain of implications, quick to solve (open[i] == 0 => x[i] <= 50; x[i] >= 90 => open[i+1] == 1)"
SIZES = [100000, 300000]
TARGET_SIZE = 300000
TARGETS = {"linopy": 1.0}
TARGET_SIZES = (100000, 300000)  # model to HiGHS is held to its target at both
SOLVE_PEERS = ["linopy"]
SOLVE_TARGETS = {"linopy": 1.3}
PEAK_TARGET = 1.15  # peak resident size, vantel / linopy
MARGIN = 1e-5  # the strict margin of a comparison between continuous expressions

MODEL = """int N = ...;
range I = 1..N;
float d[I] = ...;
dvar float x[I] in 0..100;
dvar boolean open[I];
minimize sum(i in I) (x[i] + 10*open[i]);
subject to {
  forall(i in I) x[i] >= d[i];
  forall(i in I) open[i] == 0 => x[i] <= 50;
  forall(i in 1..N-1) x[i] >= 90 => open[i+1] == 1;
}
"""


def inputs(n):
    return {"n": n, "d": [((i * 7919) % 1000) / 10.0 for i in range(1, n + 1)]}


def opl(n):
    d = inputs(n)["d"]
    return MODEL, f"N = {n};\nd = [{', '.join(map(repr, d))}];\n"


def describe(n):
    return f"N = {n}: {2 * n} columns, {3 * n - 1} rows, {5 * n - 2} nonzeros"


def optimum(n):
    d = inputs(n)["d"]
    opened = sum(1 for i in range(n) if d[i] > 50 or (i >= 1 and d[i - 1] >= 90))
    return sum(d) + 10.0 * opened


def linopy_model(d):
    import linopy
    import numpy as np
    import pandas as pd
    import xarray as xr

    n = d["n"]
    rows = pd.RangeIndex(1, n + 1, name="i")
    m = linopy.Model()
    x = m.add_variables(lower=0, upper=100, coords=[rows], name="x")
    opened = m.add_variables(binary=True, coords=[rows], name="open")
    m.add_objective((x + 10 * opened).sum())
    m.add_constraints(x >= xr.DataArray(np.array(d["d"]), coords=[rows]), name="demand")
    m.add_constraints(x - 50 * opened <= 50, name="closed_small")
    head = pd.RangeIndex(1, n, name="i")
    nxt = opened.sel(i=pd.RangeIndex(2, n + 1, name="i")).assign_coords(i=head)
    m.add_constraints(x.sel(i=head) - (10 + MARGIN) * nxt <= 90 - MARGIN, name="large_opens_next")
    return m


def linopy_peer(d):
    return linopy_model(d).to_highspy()


PEERS = {"linopy": linopy_peer}
PEER_IMPORTS = {"linopy": ["linopy", "numpy", "pandas", "xarray"]}
# The tolerances vantel.solve gives HiGHS, for a like search (vantel.tarnwick.highs_options(True)).
HIGHS_OPTIONS = {"primal_feasibility_tolerance": 1e-7, "mip_feasibility_tolerance": 1e-7, "mip_rel_gap": 1e-4,
                 "mip_abs_gap": 1e-6}


def linopy_end_to_end(d):
    """The peer's model built and solved through its own solve: its objective."""
    m = linopy_model(d)
    status, condition = m.solve(solver_name="highs", io_api="direct", **HIGHS_OPTIONS)
    if status != "ok":
        raise SystemExit(f"linopy: {status}, {condition}")
    return float(m.objective.value)


# End to end, imports included: vantel.solve of the files beside the peer's own build and solve.
END_TO_END = {"linopy": linopy_end_to_end}

if __name__ == "__main__":
    side_by_side.main(sys.modules[__name__], os.path.abspath(__file__), sys.argv)
