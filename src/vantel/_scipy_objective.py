"""The objective of the generated SciPy programs: the stages it is solved in,
the row that holds a stage at its optimum, and its value at a point, exactly.
One rule with `solve` (vantel.scipy_run), which takes the stages from the same
function and computes the value natively (tarnwick.objective_value; the tests
hold the two together). The build copies the functions below into each
program, so it stands alone: numpy, scipy.sparse and nothing of vantel."""


import functools

# The functions of the Gurobi helpers the programs of both back ends carry.
SHARED = ("_vantel_cost_stages", "_vantel_stage_line", "_vantel_past_doubles")


@functools.cache
def program_text():
    """The functions a program carries: those of the Gurobi helpers it shares
    with the Gurobi programs (SHARED), then those below."""
    from pathlib import Path

    from vantel._scipy_split import carried_text

    lines = Path(__file__).with_name("_gurobi_helpers.py").read_text(encoding="utf-8").split("\n")
    shared = []
    for name in SHARED:
        # the def with the comment lines right above it, to the end of its body
        at = 0
        while not lines[at].startswith(f"def {name}("):
            at += 1
        start, end = at, at + 1
        while start > 0 and lines[start - 1].startswith("#"):
            start -= 1
        while end < len(lines) and (not lines[end] or lines[end].startswith((" ", "\t"))):
            end += 1
        shared.append("\n".join(lines[start:end]).rstrip("\n"))
    return "\n\n\n".join(shared) + "\n\n\n" + carried_text(__file__, "_vantel_objective_value")


def _vantel_objective_value(c, x, exact=None, offset=0.0, negate=False):
    # The objective at the point x: each cost the decimal it is written as (its
    # double's shortest decimal, or exact[j] = (numerator, denominator) where
    # the build kept another exact value: 0.1 + 0.2 is 3/10) times x, summed
    # exactly, negated where negate, plus the constant (offset, a decimal, or
    # an exact (numerator, denominator)), rounded once to a double; past the
    # largest double an infinity. A cost or value that is not finite gives
    # what the doubles give.
    import math
    from fractions import Fraction

    exact = exact or {}
    terms = [(j, float(a), float(v)) for j, (a, v) in enumerate(zip(c, x)) if a]
    constant = offset if not isinstance(offset, tuple) else None
    if not all(math.isfinite(a) and math.isfinite(v) for _, a, v in terms) or (
            constant is not None and not math.isfinite(constant)):
        s = sum(a * v for _, a, v in terms)
        return (-s if negate else s) + (float(Fraction(*offset)) if constant is None else constant)
    total = sum(((Fraction(*exact[j]) if j in exact else Fraction(repr(a))) * Fraction(v) for j, a, v in terms),
                Fraction(0))
    total = (-total if negate else total) + (Fraction(*offset) if constant is None else Fraction(repr(constant)))
    try:
        return float(total)
    except OverflowError:
        return math.inf if total > 0 else -math.inf


def _vantel_held_row(A_ub, b_ub, c, x):
    # (A_ub, b_ub) with the row that holds a stage at its optimum: its costs c
    # (zero off the stage), scaled as a row is (the largest between 1 and 10),
    # at most their sum at the point x, exactly, rounded once (the point stands
    # within the solver's tolerance; a side rounded up would leave the next
    # stage room that the stage's large costs make large).
    import math

    import numpy as np
    from scipy.sparse import csr_matrix, vstack

    c = np.asarray(c, dtype=float)
    cols = np.flatnonzero(c)
    a = c[cols] * 10.0 ** -math.floor(math.log10(float(np.max(np.abs(c[cols])))))
    side = _vantel_objective_value(a, np.asarray(x, dtype=float)[cols])
    row = csr_matrix((a, (np.zeros(len(cols), dtype=int), cols)), shape=(1, len(c)))
    return (row if A_ub is None else vstack([A_ub, row]).tocsr()), list(b_ub) + [side]
