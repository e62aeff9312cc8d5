"""The split of a MIP whose rounded point breaks a row: one search for `solve`
(vantel.scipy_run) and the generated SciPy programs. The build copies the
functions below into each program that polishes, so they stand alone: numpy,
linprog and nothing of vantel."""

import functools

from vantel._scipy_objective import _vantel_lp  # every program carries it with that file
from vantel._scipy_presolve import _vantel_gap_at  # a program carries it with that file

SPLIT_RUNS = 24  # MIP runs a point that fails its polish may cost before it is reported as failed


@functools.cache
def carried_text(path, first):
    """The text a program carries of the package's file `path`: from its
    function `first` on to the end (read once; no tokenizer involved)."""
    from pathlib import Path

    text = Path(path).read_text(encoding="utf-8")
    return text[text.index(f"\n\ndef {first}(") + 2:].rstrip("\n") + "\n"


def program_text():
    """The functions below as a program carries them."""
    return carried_text(__file__, "_vantel_settled")


def _vantel_settled(res, polished, gap, split):
    # The point a MIP's polish settles on. `polished` (its integer columns fixed
    # at res's rounded values, the rest solved again) stands where it holds and
    # comes within the gap (relative, absolute) of res's objective; else a
    # column a hair off whole moved a row or the cost past what its rounding
    # keeps (2147483648*y - u <= -1.5 held at y = -7e-10, u = 0; y = 0 needs
    # u = 1.5), and the split search `split()` (None: it failed) looks for the
    # optimum. The best point found stands: the split's, the polished one, or
    # the one res was preferred to (`kept`); where a limit stopped the search,
    # under that limit's status. None: no point stands.
    if polished.status == 0 and polished.fun <= res.fun + max(gap[1], gap[0] * abs(polished.fun)):
        return polished
    found = split()
    held = [r for r in (found, polished, getattr(res, "kept", None)) if r is not None and r.status == 0]
    if found is not None and found.status == 1:
        # a limit stopped the search: the best point that holds is no proven optimum
        if not held:
            found.x = found.fun = None
            return found
        best = min(held, key=lambda r: r.fun)
        best.status, best.success, best.message = 1, False, found.message
        return best
    if held:
        return min(held, key=lambda r: r.fun)
    return found


def _vantel_split_search(res, lower, upper, marked, weight, gap, mip_part, polish_part, runs):
    # A binary a hair from 0 (inside HiGHS's integrality tolerance) times a
    # big-M opens a row by more than a strict margin: the MIP's optimum is then
    # no point of the model. Split at the integer column whose distance from a
    # whole value moves the rows most (below its value, at it, above it), each
    # part holding that column exactly; a part whose point fails again, or
    # holds only at a cost past the gap, is split further, best bound first,
    # within `runs` MIP runs. The best polished
    # point stands once no open part can beat it by more than the gap
    # (relative, absolute); every part infeasible makes the model infeasible;
    # a part stopped by a limit stops the search (that part's result).
    # mip_part(lo, up) solves a part, polish_part(lo, up, found) polishes its
    # point. None: the failure stands (runs spent, a part in another status,
    # no column off its whole value).
    import heapq
    import itertools

    import numpy as np

    order = itertools.count()
    open_parts = [(res.fun, next(order), lower, upper, res)]
    best, gaps, used, nit = None, [], 0, res.nit
    while open_parts:
        bound, _, lo, up, part = heapq.heappop(open_parts)
        if best is not None and best.fun <= bound + max(gap[1], gap[0] * abs(best.fun)):
            break
        x = np.asarray(part.x, dtype=float)
        off = np.where(marked, np.abs(x - np.round(x)) * weight, 0.0)
        j = int(np.argmax(off))
        if off[j] == 0.0:
            return None
        k = float(np.round(x[j]))
        for side_lo, side_up in ((lo[j], k - 1.0), (k, k), (k + 1.0, up[j])):
            if side_lo > side_up:
                continue
            if used == runs:
                return None
            used += 1
            part_lo, part_up = lo.copy(), up.copy()
            part_lo[j], part_up[j] = side_lo, side_up
            found = mip_part(part_lo, part_up)
            nit += found.nit or 0
            if found.status == 2:
                continue
            if found.status == 1:
                return found  # a limit: the search stops there
            if found.status != 0:
                return None
            gaps.append(getattr(found, "mip_gap", None))
            polished = polish_part(part_lo, part_up, found)
            if polished.status == 0:
                if best is None or polished.fun < best.fun:
                    best = polished
                # settled where it comes within the gap, or where no integer column of the part's point is
                # off whole (its continuous part was a hair off, which the polish mends)
                if (polished.fun <= found.fun + max(gap[1], gap[0] * abs(polished.fun))
                        or not np.any(marked & (np.asarray(found.x, dtype=float)
                                                != np.round(np.asarray(found.x, dtype=float))))):
                    continue
            # the part's point fails, or holds only at a cost past the gap: split further
            heapq.heappush(open_parts, (found.fun, next(order), part_lo, part_up, found))
    print(f"Polish: the rounded point breaks a row or costs more than the gap; the MIP solved again in {used} "
          "parts split at integer columns the solver left off their whole values")
    if best is None:
        res.status, res.success, res.x, res.fun = 2, False, None, None
        res.message = "The problem is infeasible: every part of the MIP split at its rounded columns is."
        res.repaired = True
        return res
    best.mip_gap = max((g for g in gaps if g is not None), default=None)
    best.mip_nit = nit  # the iterations of every MIP run the point took
    best.repaired = True
    return best


def _vantel_split(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, options, lp_options, res, runs, mip, offset=0.0):
    # The search above over linprog, as a generated program holds its model;
    # mip(bounds, options) solves a part as the program solves its MIP;
    # `offset`: the objective's constant in res.fun's units.
    import warnings

    import numpy as np
    from scipy.optimize import OptimizeWarning

    marked = np.asarray(integrality) != 0
    lower = np.array([np.nan if p[0] is None else p[0] for p in bounds], dtype=float)
    upper = np.array([np.nan if p[1] is None else p[1] for p in bounds], dtype=float)
    lower, upper = np.where(np.isnan(lower), -np.inf, lower), np.where(np.isnan(upper), np.inf, upper)
    # how far a hair off a whole value moves a row or the cost
    weight = np.abs(np.asarray(c, dtype=float))
    for A in (A_ub, A_eq):
        if A is not None and A.nnz:
            weight = np.maximum(weight, abs(A).max(axis=0).toarray().ravel())
    weight = np.maximum(weight, 1.0)

    def part(lo, up):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", OptimizeWarning)
            return mip(np.column_stack((lo, up)).tolist(), options)

    def polish(lo, up, found):
        lo, up = lo.copy(), up.copy()
        lo[marked] = up[marked] = np.round(np.asarray(found.x, dtype=float)[marked])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", OptimizeWarning)
            return _vantel_lp(c, A_ub, b_ub, A_eq, b_eq, np.column_stack((lo, up)), lp_options)

    gap = _vantel_gap_at((options.get("mip_rel_gap", 1e-4), options.get("mip_abs_gap", 1e-6)), res.fun, offset)
    return _vantel_split_search(res, lower, upper, marked, weight, gap, part, polish, runs)
