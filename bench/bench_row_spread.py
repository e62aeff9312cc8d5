"""How far apart a row's coefficients may lie for HiGHS and Gurobi to hold it.

The measurement behind two refusals of the reading of rows (docs/numbers.md):

1. A continuous row scaled so that its largest coefficient is 1: the least
   coefficient the solvers still hold. `x + a*y <= 1 + 5a` with x fixed at 1
   is y <= 5; the solvers hold a row to 1e-7, so y may reach 5 + 1e-7/a, and
   a dropped coefficient lets y run to its bound (1e12). Printed: the y each
   solver returns.
2. A row over integers in its whole form: the largest whole coefficient.
   `K*x + y <= 3K + 5` with x fixed at 3 is y <= 5 over y in 0..10. Printed:
   the y each solver returns, or its error.

The solvers are called directly (SciPy's HiGHS through scipy.optimize.milp,
gurobipy), with no vantel in between.

    python bench/bench_row_spread.py
"""
import warnings

import numpy as np
from scipy.optimize import Bounds, LinearConstraint, milp

# milp passes HiGHS options it does not know verbatim, with a warning: they are HiGHS's own names
warnings.filterwarnings("ignore", message="Unrecognized options")


def highs(c, a_row, ub, lo, hi, integral):
    try:
        res = milp(c, constraints=LinearConstraint(np.array([a_row]), -np.inf, ub),
                   bounds=Bounds(lo, hi), integrality=integral,
                   options={"primal_feasibility_tolerance": 1e-7, "mip_feasibility_tolerance": 1e-7})
    except ValueError as exc:
        return f"error: {exc}"
    return f"{res.x[1]:.10g}" if res.x is not None else f"status {res.status}: {res.message[:40]}"


def gurobi(c, a_row, ub, lo, hi, integral):
    try:
        import gurobipy as gp
    except ImportError:
        return "no gurobipy"
    with gp.Env(params={"OutputFlag": 0}) as env, gp.Model(env=env) as m:
        xs = [m.addVar(lb=lo[j], ub=hi[j], obj=c[j], vtype="I" if integral[j] else "C") for j in range(2)]
        m.addConstr(gp.LinExpr(list(a_row), xs) <= ub)
        m.Params.FeasibilityTol = 1e-7
        try:
            m.optimize()
        except gp.GurobiError as exc:
            return f"error: {exc}"
        return f"{xs[1].X:.10g}" if m.SolCount else f"status {m.Status}"


def main():
    print("1. x + a*y <= 1 + 5a, x = 1, y in 0..1e12, maximize y (exactly 5; held within 1e-7/a)")
    print(f"{'a':>8} {'reach':>12} {'HiGHS':>18} {'Gurobi':>18}")
    for a in (1e-6, 1e-7, 1e-8, 1e-9, 1e-10):
        args = ([0.0, -1.0], [1.0, a], 1 + 5 * a, [1.0, 0.0], [1.0, 1e12], [0, 0])
        print(f"{a:>8g} {5 + 1e-7 / a:>12g} {highs(*args):>18} {gurobi(*args):>18}")
    print()
    print("2. K*x + y <= 3K + 5, x = 3, y in 0..10 whole, maximize y (exactly 5)")
    print(f"{'K':>8} {'HiGHS':>40} {'Gurobi':>18}")
    for k in (1e13, 1e14, 1e15, 1e16, 1e17):
        args = ([0.0, -1.0], [k, 1.0], 3 * k + 5, [3.0, 0.0], [3.0, 10.0], [1, 1])
        print(f"{k:>8g} {highs(*args)[:40]:>40} {gurobi(*args):>18}")


if __name__ == "__main__":
    main()
