"""The second look at an optimum HiGHS's presolve found, for a MIP with a row
whose coefficient on an integer column is 1e7 or more times another of its
coefficients (or a whole row with a coefficient of 1e7 or more), and for any
MIP whose returned point lies past HiGHS's own bound by more than the gap:
one rule for `solve` (vantel.scipy_run) and the generated SciPy programs. The
build copies the functions below into each MIP program, so they stand alone:
numpy and nothing of vantel."""


def program_text():
    """The function below as a program carries it."""
    from vantel._scipy_split import carried_text

    return carried_text(__file__, "_vantel_lost")


def _vantel_lost(res, gap):
    # Whether HiGHS's point is worse than its own bound by more than the gap
    # (relative, absolute): its postsolve has dropped the point that bound came
    # from ("untransformed violations") and returned an earlier one, still
    # calling it optimal (37.5 for a bound of 40, gap 0).
    bound = getattr(res, 'mip_dual_bound', None)
    if res.status != 0 or res.fun is None or bound is None or not abs(bound) < float('inf'):
        return False
    return res.fun - bound > max(gap[1], gap[0] * abs(res.fun))


def _vantel_presolve_kept(res, other, activity, row_lower, row_upper, bounds, integrality, gap, tol):
    # HiGHS's presolve (1.12) tightens a row's coefficient on an integer column
    # over a bound it implied without rounding that bound whole: past a spread
    # of 1e7 in the row the bound's hair past a whole value moves the row by a
    # unit of another column, and a worse point is called optimal; without it
    # (as a large big-M has it) HiGHS has cut an optimum off too. `other` is
    # the run with presolve the other way; it replaces `res` where it is better
    # by more than the gap (relative, absolute). Without presolve HiGHS holds such a
    # column only within its integrality tolerance, which that coefficient can
    # turn into a broken row: where `other`'s point, integer columns rounded,
    # breaks a row or bound by more than `tol`, it keeps `res` (its `kept`) for
    # the polish, which splits it at that column (`_vantel_settled`).
    # activity(x): the rows' values at x, row_lower <= activity(x) <= row_upper;
    # bounds: the columns' (lower, upper) pairs as linprog takes them (None open).
    import numpy as np

    if res.status != 0 or other.status != 0 or res.x is None or other.x is None:
        return res
    rel, absolute = gap
    if not other.fun < res.fun - max(absolute, rel * abs(res.fun)):
        return res
    x = np.array(other.x, dtype=float)
    marked = np.asarray(integrality) != 0
    x[marked] = np.round(x[marked])
    sides = np.array([[np.nan if v is None else v for v in p] for p in bounds], dtype=float).reshape(-1, 2)
    lower = np.where(np.isnan(sides[:, 0]), -np.inf, sides[:, 0])
    upper = np.where(np.isnan(sides[:, 1]), np.inf, sides[:, 1])
    values = np.asarray(activity(x), dtype=float)
    with np.errstate(invalid="ignore"):
        holds = (np.all(values - np.asarray(row_upper, dtype=float) <= tol)
                 and np.all(np.asarray(row_lower, dtype=float) - values <= tol)
                 and np.all(lower - x <= tol) and np.all(x - upper <= tol))
    if not holds:
        other.kept = res
    return other
