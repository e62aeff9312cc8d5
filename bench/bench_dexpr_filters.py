"""Shape C: indexed and scalar dexprs, and foralls filtered on data, over N x N cells.

    dexpr float load[i in I] = sum(j in J) w[j] * x[i][j];
    dexpr float total = sum(i in I, j in J) x[i][j];
    forall(i in I, j in J: cap[i][j] > 0) x[i][j] <= cap[i][j];
    forall(i in I, j in J: cap[i][j] <= 0) x[i][j] == 0;

Both filtered foralls bound single cells, so the pass that reads bounds off
constraints visits every cell too. The peer: linopy written idiomatically
(the dexprs as expressions, the filters as masks). Objectives are checked
against linopy's.

    python bench/bench_dexpr_filters.py [N ...]    (default: 300 600 1000, i.e. up to 10^6 cells)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import side_by_side  # noqa: E402

TITLE = "C. Indexed and scalar dexprs with foralls filtered on data"
SIZES = [300, 600, 1000]
TARGET_SIZE = 1000
TARGETS = {"linopy": 2}

MODEL = """int N = ...;
range I = 1..N;
range J = 1..N;
float cap[I][J] = ...;
float w[J] = ...;
float L = ...;
dvar float+ x[I][J];
dexpr float load[i in I] = sum(j in J) w[j] * x[i][j];
dexpr float total = sum(i in I, j in J) x[i][j];
maximize total - 0.001 * sum(i in I) load[i];
subject to {
  forall(i in I) load[i] <= L;
  forall(i in I, j in J: cap[i][j] > 0) x[i][j] <= cap[i][j];
  forall(i in I, j in J: cap[i][j] <= 0) x[i][j] == 0;
  total <= 0.5 * N * L;
}
"""


def inputs(n):
    return {"n": n, "cap": [[float((i * 7 + j * 3) % 5) for j in range(n)] for i in range(n)],
            "w": [1.0 + (j % 4) for j in range(n)], "L": 2.0 * n}


def opl(n):
    d = inputs(n)
    rows = ",\n".join("[" + ", ".join(map(str, r)) + "]" for r in d["cap"])
    return MODEL, f"N = {n};\nL = {d['L']};\nw = [{', '.join(map(str, d['w']))}];\ncap = [{rows}];\n"


def describe(n):
    return f"N = {n}: {n * n} cells"


def linopy_peer(d):
    import linopy
    import numpy as np
    import pandas as pd
    import xarray as xr

    n = d["n"]
    rows, cols = pd.RangeIndex(1, n + 1, name="i"), pd.RangeIndex(1, n + 1, name="j")
    cap = xr.DataArray(np.array(d["cap"]), coords=[rows, cols])
    w = xr.DataArray(np.array(d["w"]), coords=[cols])
    m = linopy.Model()
    x = m.add_variables(lower=0, coords=[rows, cols], name="x")
    load = (w * x).sum("j")
    total = x.sum()
    m.add_objective(total - 0.001 * load.sum(), sense="max")
    m.add_constraints(load <= d["L"], name="load")
    m.add_constraints(x <= cap, name="cap", mask=cap > 0)
    m.add_constraints(x == 0, name="closed", mask=cap <= 0)
    m.add_constraints(total <= 0.5 * n * d["L"], name="total")
    return m.to_highspy()


PEERS = {"linopy": linopy_peer}
PEER_IMPORTS = {"linopy": ["linopy", "numpy", "pandas", "xarray"]}

if __name__ == "__main__":
    side_by_side.main(sys.modules[__name__], os.path.abspath(__file__), sys.argv)
