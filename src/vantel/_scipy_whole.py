"""The integer bounds a row spread 1e7 wide implies, computed exactly: one
rule for `solve` (vantel.scipy_run) and the generated SciPy programs of a MIP
with such a row, which carry the function below (numpy and nothing of
vantel)."""


def program_text():
    """The function below as a program carries it."""
    from vantel._scipy_split import carried_text

    return carried_text(__file__, "_vantel_whole_bounds")


def _vantel_whole_bounds(parts, lower, upper, integrality, tol, spread=1e7):
    # The bounds of the integer columns that a row spread 1e7 wide (its
    # coefficient on an integer column 1e7 or more times another of its
    # coefficients) implies over the others' bounds, computed exactly: HiGHS
    # (1.12) has cut an optimum off such a row both with presolve and without
    # it (8000000000*z + 0.135*u >= 8000000000.3675 over z in -1..4, u in
    # 0..1: infeasible with it, z = 3 optimal without it, where z = 2 holds).
    # A bound moves only past the points the row breaks by more than `tol` and
    # a few units of the doubles at the row's size, so no point it holds is
    # lost. parts: (A, row_lower, row_upper) with A sparse and a side None
    # where there is none; lower, upper: the columns' bounds (+-inf open).
    # Returns narrowed copies, or the arrays given where no bound moves.
    import math
    from fractions import Fraction

    import numpy as np

    marked = np.asarray(integrality) != 0
    if not marked.any():
        return lower, upper
    new_lower, new_upper = np.array(lower, dtype=float), np.array(upper, dtype=float)
    moved = False
    for A, row_lower, row_upper in parts:
        if A is None:
            continue
        A = A.tocsr()
        # the spread rows, found over all rows at once (a model has millions of others)
        starts, ends = A.indptr[:-1], A.indptr[1:]
        filled = np.flatnonzero(ends > starts)
        if not len(filled):
            continue
        size = np.abs(np.asarray(A.data, dtype=float))
        least = np.minimum.reduceat(size, starts[filled])
        widest = np.maximum.reduceat(np.where(marked[A.indices], size, 0.0), starts[filled])
        for i in filled[(least > 0) & (widest >= spread * least)]:
            cols = A.indices[A.indptr[i]:A.indptr[i + 1]]
            vals = A.data[A.indptr[i]:A.indptr[i + 1]]
            lo, hi = new_lower[cols], new_upper[cols]
            if not (np.isfinite(lo).all() and np.isfinite(hi).all()):
                continue
            # each term's least and greatest over the box, exactly
            least = [min(Fraction(a) * Fraction(l), Fraction(a) * Fraction(h)) for a, l, h in zip(vals, lo, hi)]
            most = [max(Fraction(a) * Fraction(l), Fraction(a) * Fraction(h)) for a, l, h in zip(vals, lo, hi)]
            low_sum, high_sum = sum(least, Fraction(0)), sum(most, Fraction(0))
            reach = float(max(abs(low_sum), abs(high_sum)))
            for side, up in ((None if row_upper is None else row_upper[i], True),
                             (None if row_lower is None else row_lower[i], False)):
                if side is None or not math.isfinite(side):
                    continue
                room = Fraction(tol) + Fraction(4 * math.ulp(max(abs(float(side)), reach, 1.0)))
                for k, j in enumerate(cols):
                    if not marked[j]:
                        continue
                    a = Fraction(vals[k])
                    if up:  # a x_j <= side + room - (the rest at its least)
                        limit = (Fraction(side) + room - (low_sum - least[k])) / a
                    else:  # a x_j >= side - room - (the rest at its greatest)
                        limit = (Fraction(side) - room - (high_sum - most[k])) / a
                    if (a > 0) == up:
                        v = float(math.floor(limit))
                        if new_lower[j] <= v < new_upper[j]:
                            new_upper[j], moved = v, True
                    else:
                        v = float(math.ceil(limit))
                        if new_lower[j] < v <= new_upper[j]:
                            new_lower[j], moved = v, True
    return (new_lower, new_upper) if moved else (lower, upper)
