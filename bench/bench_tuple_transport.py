"""Shape A: transport over a set of tuples, with sums filtered by a field of the tuple.

    tuple Route { string o; string d; float cost; }
    forall(p in P) sum(r in Routes: r.o == p) ship[r] <= supply[p];
    forall(c in C) sum(r in Routes: r.d == c) ship[r] >= demand[c];

R routes, R/20 plants and R/20 customers, 20 routes from each plant. The
peers: linopy written idiomatically (a group-by over the route's field),
and Pyomo written as the model reads (each plant's sum tests every route).
Prints model to HiGHS for each and the ratios; every objective is checked;
and the build's cost per constraint nonzero beside the basic model's.

    python bench/bench_tuple_transport.py [routes ...] [--repeat K]    (default: 2000 10000 100000)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import side_by_side  # noqa: E402

TITLE = "A. Transport over a set of tuples with sums filtered by a field (r.o == p)"
SIZES = [2000, 10000, 100000]
TARGET_SIZE = 100000
TARGETS = {"linopy": 1.0}
PEER_MAX_SIZE = {"pyomo": 20000}  # its sums test every route for each plant: minutes at 10^5 routes
PER_PLANT = 20

MODEL = """tuple Route { string o; string d; float cost; }
{string} P = ...;
{string} C = ...;
{Route} Routes = ...;
float supply[P] = ...;
float demand[C] = ...;
dvar float+ ship[Routes];
minimize sum(r in Routes) r.cost * ship[r];
subject to {
  forall(p in P) sum(r in Routes: r.o == p) ship[r] <= supply[p];
  forall(c in C) sum(r in Routes: r.d == c) ship[r] >= demand[c];
}
"""


def inputs(size):
    n = size // PER_PLANT
    plants = [f"p{i}" for i in range(n)]
    customers = [f"c{j}" for j in range(n)]
    routes = [(plants[i], customers[(i * 7 + t * 13) % n], float((i * 31 + t * 17) % 97 + 1))
              for i in range(n) for t in range(PER_PLANT)]
    return {"P": plants, "C": customers, "routes": list(dict.fromkeys(routes)),
            "supply": {p: 30.0 for p in plants}, "demand": {c: 10.0 for c in customers}}


def opl(size):
    d = inputs(size)
    q = lambda s: f'"{s}"'  # noqa: E731
    data = (f"P = {{{', '.join(map(q, d['P']))}}};\nC = {{{', '.join(map(q, d['C']))}}};\n"
            f"Routes = {{{', '.join(f'<{q(o)}, {q(c)}, {w}>' for o, c, w in d['routes'])}}};\n"
            f"supply = #[{', '.join(f'{q(k)}: {v}' for k, v in d['supply'].items())}]#;\n"
            f"demand = #[{', '.join(f'{q(k)}: {v}' for k, v in d['demand'].items())}]#;\n")
    return MODEL, data


def row_nonzeros(size):
    """Constraint nonzeros: each route in its plant's row and its customer's."""
    return 2 * len(inputs(size)["routes"])


def describe(size):
    d = inputs(size)
    return f"{len(d['routes'])} routes, {len(d['P'])} plants, {len(d['C'])} customers"


def linopy_peer(d):
    import linopy
    import numpy as np
    import pandas as pd
    import xarray as xr

    routes = pd.DataFrame(d["routes"], columns=["o", "d", "cost"])
    routes.index.name = "r"
    m = linopy.Model()
    ship = m.add_variables(lower=0, coords=[routes.index], name="ship")
    m.add_objective((xr.DataArray(routes["cost"].to_numpy(), coords=[routes.index]) * ship).sum())
    origin = xr.DataArray(routes["o"].to_numpy(), coords=[routes.index], name="o")
    dest = xr.DataArray(routes["d"].to_numpy(), coords=[routes.index], name="d")
    supply = xr.DataArray(np.array(list(d["supply"].values())), coords=[pd.Index(list(d["supply"]), name="o")])
    demand = xr.DataArray(np.array(list(d["demand"].values())), coords=[pd.Index(list(d["demand"]), name="d")])
    by_origin, by_dest = ship.groupby(origin).sum(), ship.groupby(dest).sum()
    m.add_constraints(by_origin <= supply.sel(o=by_origin.coords["o"]), name="supply")
    m.add_constraints(by_dest >= demand.sel(d=by_dest.coords["d"]), name="demand")
    return m.to_highspy()


def pyomo_peer(d):
    import pyomo.environ as pyo
    from pyomo.contrib.solver.solvers.highs import Highs

    m = pyo.ConcreteModel()
    m.R = pyo.Set(initialize=range(len(d["routes"])))
    m.P = pyo.Set(initialize=d["P"])
    m.C = pyo.Set(initialize=d["C"])
    routes = d["routes"]
    m.ship = pyo.Var(m.R, domain=pyo.NonNegativeReals)
    m.obj = pyo.Objective(expr=sum(routes[r][2] * m.ship[r] for r in m.R))
    m.supply = pyo.Constraint(m.P, rule=lambda m, p: sum(m.ship[r] for r in m.R if routes[r][0] == p) <= d["supply"][p])
    m.demand = pyo.Constraint(m.C, rule=lambda m, c: sum(m.ship[r] for r in m.R if routes[r][1] == c) >= d["demand"][c])
    solver = Highs()
    solver.set_instance(m)
    return solver._solver_model


PEERS = {"linopy": linopy_peer, "pyomo": pyomo_peer}
PEER_IMPORTS = {"linopy": ["linopy", "numpy", "pandas", "xarray"],
                "pyomo": ["pyomo.environ", "pyomo.contrib.solver.solvers.highs"]}

if __name__ == "__main__":
    side_by_side.main(sys.modules[__name__], os.path.abspath(__file__), sys.argv)
