"""The second look at an optimum HiGHS's presolve found, for a MIP with a row
whose coefficient on an integer column is 1e7 or more times another of its
coefficients (or a whole row with a coefficient of 1e7 or more), and for any
MIP whose returned point lies past HiGHS's own bound by more than the gap;
the gap of a MIP whose objective has a constant, measured with it; and the
rows an integer model's infeasible answer is confirmed over:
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


def _vantel_gap_at(gap, fun, offset):
    # The gap (relative, absolute) a point near `fun` is held to, as
    # _vantel_gap_held measures the search's: where the objective's constant
    # `offset` (in fun's units) brings the objective as written nearer zero,
    # the relative part is counted there, as an absolute gap (a constant that
    # cancels 1e12 times the costs left 1e-4 of them, 1e8, as slack).
    rel, absolute = gap
    if offset and fun is not None and abs(fun + offset) < abs(fun):
        return (0.0, max(absolute, rel * abs(fun + offset)))
    return gap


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
    # An `other` stopped by a limit has not confirmed `res`: the limit's
    # status, on the better point and the lower (the surer) bound of the two.
    # activity(x): the rows' values at x, row_lower <= activity(x) <= row_upper;
    # bounds: the columns' (lower, upper) pairs as linprog takes them (None open).
    import math

    if res.status != 0 or res.x is None:
        return res
    rel, absolute = gap
    better = (other.x is not None and other.fun is not None
              and other.fun < res.fun - max(absolute, rel * abs(res.fun)))
    if other.status == 1:
        if not (better and _vantel_holds(other.x, activity, row_lower, row_upper, bounds, integrality, tol)):
            other.x, other.fun = res.x, res.fun
        bounds_found = [b for b in (getattr(res, 'mip_dual_bound', None), getattr(other, 'mip_dual_bound', None))
                        if b is not None and math.isfinite(b)]
        bound = other.mip_dual_bound = min(bounds_found) if bounds_found else None
        # the relative gap as HiGHS measures it, of the point and bound reported
        other.mip_gap = (None if bound is None else 0.0 if other.fun == bound
                         else abs(other.fun - bound) / abs(other.fun) if other.fun else math.inf)
        other.success = False
        return other
    if other.status != 0 or not better:
        return res
    if not _vantel_holds(other.x, activity, row_lower, row_upper, bounds, integrality, tol):
        other.kept = res
    return other


def _vantel_holds(x, activity, row_lower, row_upper, bounds, integrality, tol):
    # Whether x, its integer columns rounded, holds every row and bound within tol.
    import numpy as np

    x = np.array(x, dtype=float)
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
    return bool(holds)


def _vantel_gap_held(res, options, offset, run, started, scale=1.0):
    # HiGHS measures a MIP's relative gap on the costs alone (linprog takes no
    # constant): beside a constant they cancel (8e11 times the sales less 8e11
    # times the demand) 1e-4 of them let a point 29 below the optimum 654.87
    # stand. The gap (options' relative, absolute) is the objective's as
    # written, res.fun + offset (in the units of res.fun; HiGHS holds them
    # times `scale`). Where the gap HiGHS proved passes it, the MIP is solved
    # again, run(options), with the absolute gap that holds it at every value
    # between the bound and the point, within what is left of the time limit
    # (counted from `started`, time.monotonic()); twice at most, while the gap
    # asked shrinks. The run's answer stands: a point, or a limit's status (on
    # the better point and bound of the two runs); one that ends otherwise (an
    # error) leaves res.
    import math
    import time

    rel, absolute = options['mip_rel_gap'], options['mip_abs_gap']
    asked = math.inf
    for _ in range(2):
        bound = getattr(res, 'mip_dual_bound', None)
        if not offset or res.status != 0 or res.fun is None or bound is None or not math.isfinite(bound):
            return res
        low, high = (bound + offset) * scale, (res.fun + offset) * scale
        if (res.fun - bound) * scale <= max(absolute, rel * abs(high)):
            return res
        need = max(absolute, rel * (0.0 if low <= 0.0 <= high else min(abs(low), abs(high))))
        if not need < asked:
            return res  # HiGHS held the gap it was asked: what is left is its rounding
        asked = need
        print(f'Gap: the gap proved, {(res.fun - bound) * scale!r}, passes the gap of the objective with its '
              f'constant: the MIP solved again to an absolute gap of {need!r}')
        left = options.get('time_limit', math.inf) - (time.monotonic() - started)
        again = run({**options, 'mip_rel_gap': 0.0, 'mip_abs_gap': asked, 'time_limit': max(left, 1e-3)})
        if again.status == 1:
            # a limit: its status, on the better point and the better bound
            if again.x is None or again.fun is None or not again.fun <= res.fun:
                again.x, again.fun = res.x, res.fun
            other = getattr(again, 'mip_dual_bound', None)
            again.mip_dual_bound = bound if other is None or not other > bound else other
            again.success = False
            return again
        if again.status != 0:
            return res
        res = again
    return res


def _vantel_divisors(A, sides):
    # What each row of A (a scipy sparse matrix) is divided by for the
    # confirmation of an integer model's infeasible answer: where its side
    # (`sides`: per row, the largest finite |side|) is 1e5 or more, its
    # largest |coefficient|. A whole form's sides reach 1e13, past what HiGHS's
    # tolerance of 1e-7 holds (-26225*y + 3399*b == -31440572819201 was
    # "infeasible" at y = 1198877896, b = 1, which holds it exactly); divided,
    # it holds. No row is divided past 1e8 times its least coefficient (HiGHS
    # drops what falls to 1e-9), nor made larger.
    import numpy as np

    A = A.tocsr()
    size = np.abs(np.asarray(A.data, dtype=float))
    rows = np.repeat(np.arange(A.shape[0]), np.diff(A.indptr))
    largest = np.zeros(A.shape[0])
    np.maximum.at(largest, rows, size)
    least = np.full(A.shape[0], np.inf)
    np.minimum.at(least, rows, np.where(size > 0, size, np.inf))
    by = np.minimum(largest, least * 1e8)
    return np.where(np.isfinite(by) & (by > 1.0) & (np.asarray(sides, dtype=float) >= 1e5), by, 1.0)


def _vantel_divided(A, b):
    # The rows A (sparse) and their sides b divided as _vantel_divisors says;
    # A and b themselves where no row is.
    import numpy as np

    if A is None or not A.shape[0]:
        return A, b
    by = _vantel_divisors(A, np.abs(np.asarray(b, dtype=float)))
    if not (by != 1.0).any():
        return A, b
    divided = A.tocsr().copy()
    divided.data = np.asarray(divided.data, dtype=float) / np.repeat(by, np.diff(divided.indptr))
    return divided, [float(v) for v in np.asarray(b, dtype=float) / by]


def _vantel_confirmed(res, confirmed, holds):
    # What stands of an integer model's infeasible answer `res` and its
    # confirmation over divided rows: the confirmation's answer, a point or the
    # limit that stopped it, except where it stopped on HiGHS's internal error
    # (it says nothing of a point) and where its point fails holds(x), the rows
    # as given within HiGHS's tolerance (divided, HiGHS held them more loosely:
    # z = 1 held 2000000000*z + 0.392*u >= 2000000019.1496 at u = 48, 0.33
    # short): optimal there, `res` stands; under a limit, the limit without it.
    if confirmed.status == 4:
        return res
    if confirmed.x is not None and not holds(confirmed.x):
        if confirmed.status == 0:
            return res
        confirmed.x = confirmed.fun = None
    return confirmed

