"""Practitioner models: seeded small OPL models that mix magnitudes the way
users write them, each with its optimum derived exactly (in `Fraction`, over
the numbers as written) by a formulation of its own, never by vantel.

Families (`FAMILIES`):
- "penalty": a cover with a slack whose penalty is 1e6..1e12 beside unit costs
  (a linear program: filled cheapest first).
- "budget": a budget row one point from a tie, a four-decimal coefficient
  beside a four-digit one, over two integers (enumerated).
- "invoice": an invoice hit exactly at two-decimal prices (enumerated).
- "large_data": whole data past 2**26 (inline or in the .dat) as sides,
  capacities and a link `x - u == p` (each column's bound read off).
- "big_m": a facility model with its big-M written by hand, `x[i] <= M*open[i]`
  (the open sites enumerated, each filled cheapest first).
- "mixed_row": one comparison with a large coefficient on an integer and a
  small one on a continuous variable (the integer enumerated, the continuous
  one at the end of its interval; a strict side by its documented margin of
  1e-5 in the row's units).

`generate(seed, family=None)` gives a `Case` (its text and the judge's
answer); `roads_of(case)` runs it through `solve` and the exported program on
SciPy and Gurobi and classes each answer ok / gap / refused / wrong. The
generator and its judge import nothing of vantel; scripts/sweep_practitioner.py
runs them over many seeds.
"""
from __future__ import annotations

import itertools
import math
import random
from dataclasses import dataclass, field
from fractions import Fraction as F

from logic_models import _exponent as exponent
from plain_rows import ROADS, is_refusal, run_road

FAMILIES = ("penalty", "budget", "invoice", "large_data", "big_m", "mixed_row")
COLUMNS = ["ok", "gap", "refused", "wrong"]
# The MIP gap the roads prove OPTIMAL within (docs/numbers.md): relative to the objective, and absolute.
MIP_GAP, MIP_GAP_ABS = F(1, 10 ** 4), F(1, 10 ** 6)
# How close a reported objective must come to the exact one: the doubles' rounding of the sum.
CLOSE_REL, CLOSE_ABS = F(1, 10 ** 9), F(1, 10 ** 6)
STRICT_MARGIN = F(1, 10 ** 5)


@dataclass
class Case:
    seed: int
    family: str
    mod: str
    dat: str | None
    status: str                    # OPTIMAL or INFEASIBLE, by the judge
    objective: F | None = None
    sense: str = "minimize"
    mip: bool = False
    point: dict = field(default_factory=dict)  # columns whose optimal value is unique, by the judge
    # how far the objective may move as the documented tolerances let the rows move (0: exact)
    tolerance: F = F(0)

    def __str__(self):
        data = f"--- .dat\n{self.dat}" if self.dat else ""
        return f"seed {self.seed} ({self.family})\n{self.mod}{data}"

    def want(self):
        return self.status if self.objective is None else f"{self.status} {self.objective} ({float(self.objective)!r})"


def dec(v, places):
    """The decimal text of v (a Fraction with at most `places` decimals), as a user writes it."""
    whole = F(v) * 10 ** places
    assert whole.denominator == 1, (v, places)
    digits = str(abs(whole.numerator)).rjust(places + 1, "0")
    text = digits[:len(digits) - places] + ("." + digits[len(digits) - places:] if places else "")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return ("-" if whole < 0 else "") + text


def model(decls, sense, objective, rows):
    body = "".join(f"  {r}\n" for r in rows)
    return f"{decls}\n{sense} {objective};\nsubject to {{\n{body}}}\n"


# ------------------------------------------------------------------ families

def fill(demand, offers):
    """The cheapest cover of `demand` from offers [(unit cost, capacity, name)], cheapest first: (cost,
    {name: amount}); None when the capacities fall short."""
    left, cost, taken = demand, F(0), {}
    for c, cap, name in sorted(offers, key=lambda o: o[0]):
        take = max(F(0), min(cap, left))
        taken[name] = take
        cost += c * take
        left -= take
    return None if left > 0 else (cost, taken)


def penalty(r, seed):
    # x, y cover the demand at unit costs; a slack covers the rest at a penalty the size of 1e6..1e12
    ux, uy, us = F(r.randint(2, 12)), F(r.randint(2, 12)), F(r.randint(1, 10))
    cx, cy = F(r.randint(10, 99), 10), F(r.randint(10, 99), 10)
    while cy == cx:
        cy = F(r.randint(10, 99), 10)
    big = F(r.randint(1, 9)) * F(10) ** r.randint(6, 12)
    cap_y = F(r.randint(1, int(uy)))
    demand = F(r.randint(1, int(ux + cap_y + us)))
    got = fill(demand, [(cx, ux, "x"), (cy, cap_y, "y"), (big, us, "slack")])
    decls = (f"dvar float x in 0..{dec(ux, 0)};\ndvar float y in 0..{dec(uy, 0)};\n"
             f"dvar float slack in 0..{dec(us, 0)};")
    objective = f"{dec(big, 0)}*slack + {dec(cx, 1)}*x + {dec(cy, 1)}*y"
    text = model(decls, "minimize", objective, [f"cover: x + y + slack >= {dec(demand, 0)};",
                                                f"cap: y <= {dec(cap_y, 0)};"])
    cost, taken = got
    return Case(seed, "penalty", text, None, "OPTIMAL", cost, point=taken)


def budget(r, seed):
    # A*b + a*s against a side one point (1e-4) from the tie at (k, j), or on it
    big = F(r.randint(1000, 9999)) + (F(r.randint(0, 9), 10) if r.random() < 0.5 else 0)
    small = F(r.randint(10000, 999999), 10000)
    hb, hs = r.choice([10, 100, 1000]), r.randint(3, 8)
    k, j = r.randint(1, min(hb, 9)), r.randint(1, hs)
    side = big * k + small * j + r.choice([F(0), F(-1, 10000), F(1, 10000)])
    op = r.choice(["<", "<="])
    p, q = r.randint(1, 3), r.choice([1, 2, 5, 50])
    holds = (lambda v: v < side) if op == "<" else (lambda v: v <= side)
    best = max((p * b + q * s for s in range(hs + 1) for b in range(hb + 1) if holds(big * b + small * s)),
               default=None)
    decls = f"dvar int b in 0..{hb};\ndvar int s in 0..{hs};"
    text = model(decls, "maximize", f"{p}*b + {q}*s",
                 [f"budget: {dec(big, 1)}*b + {dec(small, 4)}*s {op} {dec(side, 4)};"])
    if best is None:
        return Case(seed, "budget", text, None, "INFEASIBLE", mip=True)
    return Case(seed, "budget", text, None, "OPTIMAL", F(best), "maximize", mip=True)


def invoice(r, seed):
    # prices in cents, counts 0..6, the total that one drawn order makes
    n = r.randint(3, 4)
    prices = [F(r.randint(10000, 200000), 100) for _ in range(n)]
    order = [r.randint(0, 6) for _ in range(n)]
    total = sum(p * c for p, c in zip(prices, order))
    weights = [r.randint(1, 5) for _ in range(n)]
    sense = r.choice(["maximize", "minimize"])
    names = "abcd"[:n]
    best = None
    for counts in itertools.product(range(7), repeat=n):
        if sum(p * c for p, c in zip(prices, counts)) == total:
            o = sum(w * c for w, c in zip(weights, counts))
            best = o if best is None or (o > best if sense == "maximize" else o < best) else best
    decls = "\n".join(f"dvar int {v} in 0..6;" for v in names)
    row = " + ".join(f"{dec(p, 2)}*{v}" for p, v in zip(prices, names))
    objective = " + ".join(f"{w}*{v}" for w, v in zip(weights, names))
    text = model(decls, sense, objective, [f"invoice: {row} == {dec(total, 2)};"])
    return Case(seed, "invoice", text, None, "OPTIMAL", F(best), sense, mip=True)


def large_data(r, seed):
    # whole data past 2**26: a side, capacities and a link, in the model or in the .dat
    n = r.randint(2, 3)
    need = [r.randint(2 ** 26, 2 ** 31 - 1) for _ in range(n)]
    cap = [v + r.randint(0, 2 ** 20) for v in need]
    kind = r.choice(["int", "float"])
    inline = r.random() < 0.5
    shape = r.choice(["side", "cap", "link"])
    top = 10 ** 10
    if inline:
        decls = (f"int need[1..{n}] = [{', '.join(map(str, need))}];\n"
                 f"int cap[1..{n}] = [{', '.join(map(str, cap))}];\n")
        dat = None
    else:
        decls = f"int need[1..{n}] = ...;\nint cap[1..{n}] = ...;\n"
        dat = f"need = [{', '.join(map(str, need))}];\ncap = [{', '.join(map(str, cap))}];\n"
    decls += f"dvar {kind} x[1..{n}] in 0..{top};\ndvar {kind} u[1..{n}] in 0..{top};"
    if shape == "side":
        # each x at its need: the sum of the needs
        rows = [f"c1: forall(i in 1..{n}) x[i] >= need[i];"]
        text = model(decls, "minimize", f"sum(i in 1..{n}) x[i]", rows)
        want, sense = sum(need), "minimize"
    elif shape == "cap":
        # each x up to its capacity
        rows = [f"c1: forall(i in 1..{n}) x[i] <= cap[i];"]
        text = model(decls, "maximize", f"sum(i in 1..{n}) x[i]", rows)
        want, sense = sum(cap), "maximize"
    else:
        # x - u == need with u >= 0: the least x is the need (u = 0)
        rows = [f"c1: forall(i in 1..{n}) x[i] - u[i] == need[i];"]
        text = model(decls, "minimize", f"sum(i in 1..{n}) (x[i] + u[i])", rows)
        want, sense = sum(need), "minimize"
    return Case(seed, "large_data", text, dat, "OPTIMAL", F(want), sense, mip=kind == "int")


def big_m(r, seed):
    # open[i] pays its fixed cost and lets x[i] ship up to its capacity; the big-M is written by hand
    n = r.randint(2, 4)
    cap = [F(r.randint(10, 500)) for _ in range(n)]
    fixed = [F(r.randint(100, 5000)) for _ in range(n)]
    unit = [F(r.randint(100, 2000), 100) for _ in range(n)]
    big = F(10) ** r.randint(3, 9)
    if big < max(cap):
        big = F(10) ** 3
    demand = F(r.randint(1, int(sum(cap))))
    best = None
    for opened in itertools.product((0, 1), repeat=n):
        got = fill(demand, [(unit[i], min(cap[i], big), i) for i in range(n) if opened[i]])
        if got is None:
            continue
        cost = got[0] + sum(f for f, o in zip(fixed, opened) if o)
        best = cost if best is None or cost < best else best
    data = (f"int n = {n};\nfloat cap[1..n] = [{', '.join(dec(c, 0) for c in cap)}];\n"
            f"float fixed[1..n] = [{', '.join(dec(f, 0) for f in fixed)}];\n"
            f"float unit[1..n] = [{', '.join(dec(u, 2) for u in unit)}];\n")
    decls = data + "dvar float x[1..n] in 0..1000000;\ndvar boolean open[1..n];"
    rows = [f"link: forall(i in 1..n) x[i] <= {dec(big, 0)}*open[i];",
            "capacity: forall(i in 1..n) x[i] <= cap[i];",
            f"demand: sum(i in 1..n) x[i] >= {dec(demand, 0)};"]
    text = model(decls, "minimize", "sum(i in 1..n) (fixed[i]*open[i] + unit[i]*x[i])", rows)
    return Case(seed, "big_m", text, None, "OPTIMAL", best, mip=True)


def mixed_row(r, seed):
    # A*z + a*u op side: z integer in a small box beside a large A, u continuous beside a small a
    big = F(r.randint(1, 9)) * F(10) ** r.randint(3, 9)
    if r.random() < 0.3:
        big += F(r.randint(1, 99), 100)
    small = F(r.randint(1, 999), 1000) * F(10) ** r.randint(0, 1)
    lo_z, hi_z = -r.randint(0, 3), r.randint(1, 4)
    top = F(r.randint(1, 50))
    op = r.choice(["<=", ">=", "==", "<", ">"])
    z0, u0 = r.randint(lo_z, hi_z), F(r.randint(0, int(top) * 10), 10)
    side = big * z0 + small * u0 + (F(0) if op == "==" else F(r.randint(-30, 30), 10))
    cz, cu = r.choice([1, -1, 3, -2]), r.choice([1, -1, 2, -3])
    sense = r.choice(["minimize", "maximize"])
    # the documented margin of a strict side: 1e-5 in the row's units, scaled so that its coefficient on
    # the continuous u lies in [1, 10), scaled up only as far as brings big there
    scale = F(10) ** max(-exponent(big), min(-exponent(small), 0))
    margin = STRICT_MARGIN / scale
    # The solvers hold the row to 1e-7 in its units, or to the spacing of doubles at its size where that is
    # larger (past 1e9): u may move by that over its coefficient, and the objective by cu times it.
    size = (abs(big) * max(abs(lo_z), abs(hi_z)) + abs(side) + small * top) * scale
    held = max(F(1, 10 ** 7), F(math.ulp(float(size))) * 2)
    tolerance = abs(cu) * held / (scale * small)
    best = None
    for z in range(lo_z, hi_z + 1):
        rest = side - big * z  # a*u op rest
        lo, hi = F(0), top
        if op in ("<=", "<"):
            hi = min(hi, (rest - (margin if op == "<" else 0)) / small)
        elif op in (">=", ">"):
            lo = max(lo, (rest + (margin if op == ">" else 0)) / small)
        else:
            lo = max(lo, rest / small)
            hi = min(hi, rest / small)
        if lo > hi:
            continue
        for u in (lo, hi):
            o = cz * z + cu * u
            best = o if best is None or (o > best if sense == "maximize" else o < best) else best
    decls = f"dvar int z in {lo_z}..{hi_z};\ndvar float u in 0..{dec(top, 0)};"
    text = model(decls, sense, f"{cz}*z + {cu}*u",
                 [f"c: {dec(big, 2)}*z + {dec(small, 3)}*u {op} {dec(side, 4)};"])
    if best is None:
        return Case(seed, "mixed_row", text, None, "INFEASIBLE", mip=True)
    return Case(seed, "mixed_row", text, None, "OPTIMAL", best, sense, mip=True, tolerance=tolerance)


MAKERS = {"penalty": penalty, "budget": budget, "invoice": invoice, "large_data": large_data, "big_m": big_m,
          "mixed_row": mixed_row}


def generate(seed, family=None):
    """The seed's model and the judge's answer; its family drawn from the seed unless given."""
    r = random.Random(f"practitioner-{seed}")
    family = family or r.choice(FAMILIES)
    return MAKERS[family](r, seed)


# ------------------------------------------------------------------ judging the roads

@dataclass
class Verdict:
    road: str
    column: str   # ok, gap (a MIP's OPTIMAL within its gap), refused or wrong
    reason: str
    answer: str


def close(got, want, tolerance=F(0)):
    return abs(got - want) <= max(CLOSE_ABS, CLOSE_REL * abs(want)) + tolerance


def verdict(case, road, got):
    """The road's answer `got` (results or exception) classed against the judge's."""
    if isinstance(got, Exception):
        said = f"{type(got).__name__}: {' '.join(str(got).split())}"
        return Verdict(road, "refused" if is_refusal(got) else "wrong", "raised", said)
    status, obj = got.get("status"), got.get("objective_value")
    said = f"{status}" + (f" {obj!r}" if obj is not None else "") + (
        f" at {got.get('solution')}" if status == "OPTIMAL" else f" ({got.get('message')})")
    if status != case.status:
        return Verdict(road, "wrong", f"{status} where the judge says {case.status}", said)
    if status != "OPTIMAL":
        return Verdict(road, "ok", "", said)
    if obj is None or not math.isfinite(obj):
        return Verdict(road, "wrong", "no finite objective", said)
    value = F(obj)
    solution = got.get("solution") or {}
    off = [k for k, v in case.point.items() if k not in solution or not close(F(solution[k]), v)]
    if close(value, case.objective, case.tolerance):
        if off:
            return Verdict(road, "wrong", f"the optimum's point differs at {', '.join(off)}", said)
        return Verdict(road, "ok", "", said)
    worse = value - case.objective if case.sense == "minimize" else case.objective - value
    if case.mip and 0 < worse <= max(MIP_GAP_ABS, MIP_GAP * abs(case.objective)):
        return Verdict(road, "gap", "within the MIP gap", said)
    return Verdict(road, "wrong", f"objective {obj!r} where the judge says {float(case.objective)!r}", said)


def roads_of(case, roads=ROADS):
    """[Verdict per road] of a generated case."""
    return [verdict(case, r, run_road(case, r)) for r in roads]
