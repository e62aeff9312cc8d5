"""The objective of the generated SciPy programs: the power of ten its costs
go to HiGHS times, and its value at a point, exactly. One rule with `solve`
(vantel.scipy_run), which takes the scale from the same function and computes
the value natively (tarnwick.objective_value; the tests hold the two
together). Also the run of a linear program, with the retries `solve` makes
(`_solver_run`). The build copies the functions below into each
program, so it stands alone: numpy, scipy and nothing of vantel."""


import functools

# The functions of the Gurobi helpers the programs of both back ends carry.
SHARED = ("_vantel_cost_scale", "_vantel_scale_line", "_vantel_past_doubles")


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
    # the build kept another exact value: 0.1 + 0.2 is 3/10) times x read as
    # the decimals it prints, summed exactly, negated where negate,
    # plus the constant (offset, a decimal, or an exact (numerator,
    # denominator)), rounded once to a double; past the largest double an
    # infinity. A cost or value that is not finite gives what the doubles give.
    import math
    from fractions import Fraction

    exact = exact or {}
    terms = [(j, float(a), float(v)) for j, (a, v) in enumerate(zip(c, x)) if a]
    constant = offset if not isinstance(offset, tuple) else None
    if not all(math.isfinite(a) and math.isfinite(v) for _, a, v in terms) or (
            constant is not None and not math.isfinite(constant)):
        s = sum(a * v for _, a, v in terms)
        return (-s if negate else s) + (float(Fraction(*offset)) if constant is None else constant)
    total = sum(((Fraction(*exact[j]) if j in exact else Fraction(repr(a))) * Fraction(repr(v)) for j, a, v in terms),
                Fraction(0))
    total = (-total if negate else total) + (Fraction(*offset) if constant is None else Fraction(repr(constant)))
    try:
        return float(total)
    except OverflowError:
        return math.inf if total > 0 else -math.inf


def _vantel_lp(c, A_ub, b_ub, A_eq, b_eq, bounds, options):
    # A linear program as linprog solves it. HiGHS's internal error is tried
    # again with presolve the other way, then by its interior point method
    # (crossover to a vertex): its dual simplex has stopped on costs 1e12
    # apart (a blend's penalties) that the interior point method solves.
    import warnings

    from scipy.optimize import OptimizeWarning, linprog

    given = dict(A_ub=A_ub, b_ub=b_ub if b_ub is not None and len(b_ub) else None, A_eq=A_eq,
                 b_eq=b_eq if b_eq is not None and len(b_eq) else None, bounds=bounds)
    res = linprog(c, method="highs", options=options, **given)
    for method, more in (("highs", {"presolve": not options.get("presolve", True)}), ("highs-ipm", {})):
        if res.status != 4:
            break
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", OptimizeWarning)
            other = linprog(c, method=method, options={**options, **more}, **given)
        if other.status != 4:
            res = other
    return res
