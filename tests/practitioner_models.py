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
- "inventory": production planning over 3..5 periods, a setup binary with its
  big-M written by hand, holding cost, lost sales or a backlog penalised at
  1e4..1e9, a balance row per period, data in the .dat half the time (a
  dynamic programme over the period and the stock).
- "transport": 2..3 sources by 2..3 sinks with an unmet-demand slack
  penalised at 1e5..1e10, as arrays or a tuple set of routes (a dynamic
  programme over the sinks and the supply left; transport rows are totally
  unimodular, so with whole data the integer optimum is the LP's).
- "schedule": 2..4 jobs on one machine, disjunctive big-M rows over boolean
  order variables, weighted completion, makespan or a tardiness penalty (the
  orders enumerated, each job started as early as its order lets it: the
  objective never gains from a later start; the objective may move by what
  the rows' tolerance of 1e-7 lets the times move, times what it pays them).
- "goal": goal programming, deviations weighted 1e6 / 1e3 / 1 (the integer
  decisions enumerated, each deviation read off).
- "cents": a knapsack priced in cents against a budget past 2**26 one cent
  from a tie (the counts enumerated).
- "switch": sites opened by logical constraints (`open[i] == 0 => x[i] == 0`,
  `!(open[1] && open[2])`, counts of open sites) over integer amounts (the open
  sets enumerated, each filled cheapest first).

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

FAMILIES = ("penalty", "budget", "invoice", "large_data", "big_m", "mixed_row", "inventory", "transport",
            "schedule", "goal", "cents", "switch")
COLUMNS = ["ok", "gap", "refused", "wrong"]
# The MIP gap the roads prove OPTIMAL within (docs/numbers.md): relative to the objective, and absolute.
MIP_GAP, MIP_GAP_ABS = F(1, 10 ** 4), F(1, 10 ** 6)
# How close a reported objective must come to the exact one: the doubles' rounding of the sum.
CLOSE_REL, CLOSE_ABS = F(1, 10 ** 9), F(1, 10 ** 6)
STRICT_MARGIN = F(1, 10 ** 5)
# What the solvers hold a row to, in its units (docs/numbers.md).
ROW_HELD = F(1, 10 ** 7)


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


# ------------------------------------------------------------------ larger models, as practitioners write them

def power(r, lo, hi):
    """A penalty d * 10**k, k in lo..hi."""
    return F(r.randint(1, 9)) * F(10) ** r.randint(lo, hi)


def big(v, r):
    """A penalty's text: its digits, or `de k` as often (a float wherever it stands)."""
    if r.random() < 0.5:
        return dec(v, 0)
    k = 0
    while v % 10 ** (k + 1) == 0:
        k += 1
    return f"{dec(v / 10 ** k, 0)}e{k}"


def listed(values, places=0):
    return "[" + ", ".join(dec(v, places) for v in values) + "]"


class Data:
    """Declarations whose values stand in the model or, with `external`, in the .dat."""

    def __init__(self, external):
        self.external, self.decls, self.dat = external, [], []

    def add(self, head, value):
        """`head` as declared (`float cost[I]`), its value's text."""
        name = head.split("[")[0].split()[-1]
        if self.external:
            self.decls.append(f"{head} = ...;")
            self.dat.append(f"{name} = {value};")
        else:
            self.decls.append(f"{head} = {value};")

    def text(self):
        return "\n".join(self.decls), ("\n".join(self.dat) + "\n") if self.dat else None


def cheapest_plan(demand, cap, unit, fixed, hold, pen, store, init, mode, owed=0, target=None, bigm=None):
    """The least cost of a production plan, or None: period by period over the stock at the period's end
    (`lost`: unmet demand is lost, lost[t] <= demand[t]; `backlog`: carried, at most `owed`, none at the end),
    production whole; with whole data the stock and shortage the balance rows leave are whole at an optimum
    (the rows are a network's), so whole stock levels are all the plans there are."""
    states = {init: F(0)}
    for t in range(len(demand)):
        nxt = {}
        for s, c in states.items():
            for p in range(int(min(cap[t], bigm if bigm is not None else cap[t])) + 1):
                made = c + unit[t] * p + (fixed[t] if p else 0)
                base = s + p - demand[t]
                if mode == "lost":
                    ends = [(n, n - base) for n in range(max(0, base), min(store, s + p) + 1)]
                else:
                    ends = [(base, 0)] if -owed <= base <= store else []
                for n, lost in ends:
                    cost = made + hold * max(n, 0) + pen * (lost if mode == "lost" else max(-n, 0))
                    if n not in nxt or cost < nxt[n]:
                        nxt[n] = cost
        states = nxt
    return min((c for n, c in states.items() if n >= (target or 0)), default=None)


def inventory(r, seed):
    # prod[t] (whole, up to cap[t]) pays unit[t] and, when positive, the setup fixed[t]; stock pays hold a
    # period; demand not met is lost (lost[t] <= demand[t]) or carried as a backlog, at a penalty
    T = r.randint(3, 5)
    cap = [r.randint(0, 6) if r.random() < 0.15 else r.randint(2, 6) for _ in range(T)]
    demand = [r.randint(0, 6) for _ in range(T)]
    store = r.randint(3, 8)
    init = r.randint(0, 3)
    unit_places, hold_places = r.choice([(2, 2), (1, 2), (2, 4), (0, 1)])
    unit = [F(r.randint(1 * 10 ** unit_places, 20 * 10 ** unit_places), 10 ** unit_places) for _ in range(T)]
    fixed = [F(r.randint(20, 3000)) + (F(r.randint(1, 9), 10) if r.random() < 0.3 else 0) for _ in range(T)]
    hold = F(r.randint(1, 99 * 10 ** (hold_places - 1)), 10 ** hold_places)
    pen = power(r, 4, 9)
    bigm = F(10) ** r.randint(1, 6)
    mode = r.choice(["lost", "backlog"])
    owed = r.randint(1, 6)
    target = r.randint(1, store + 1) if r.random() < 0.25 else None
    inv_kind, short_kind = r.choice(["int", "float"]), r.choice(["int", "float"])
    # inv[0] a column fixed by a row, or period 1 written apart from the rest (a range from 2, or a filter)
    first = r.choice(["column", "apart", "filter"])
    start_row = first == "column"
    short = "lost" if mode == "lost" else "back"

    best = cheapest_plan(demand, cap, unit, fixed, hold, pen, store, init, mode, owed, target, bigm)

    data = Data(r.random() < 0.5)
    data.add("int T", str(T))
    data.add("int demand[1..T]", listed(demand))
    data.add("int cap[1..T]", listed(cap))
    data.add("float unit[1..T]", listed(unit, unit_places))
    data.add("float fixed[1..T]", listed(fixed, 1))
    data.add("float hold", dec(hold, hold_places))
    data.add("float penalty", big(pen, r))
    data.add("int stock0", str(init))
    dtext, dat = data.text()
    decls = [dtext, "range P = 1..T;"]
    lo = "0..T" if start_row else "P"
    decls.append(r.choice(["dvar int prod[t in P] in 0..cap[t];", "dvar int+ prod[P];"]))
    bounded_prod = decls[-1].startswith("dvar int prod")
    decls.append(f"dvar {inv_kind} inv[{lo}] in 0..{store};")
    if mode == "lost":
        decls.append(f"dvar {short_kind} lost[t in P] in 0..demand[t];")
    else:
        decls.append(f"dvar {short_kind} back[{lo}] in 0..{owed};")
    decls.append("dvar boolean setup[P];")
    rows = []
    if start_row:
        rows.append("start: inv[0] == stock0;")
        if mode == "backlog":
            rows.append("owed0: back[0] == 0;")
        prev = "inv[t-1] - back[t-1]" if mode == "backlog" else "inv[t-1]"
        rows.append(f"balance: forall(t in P) {prev} + prod[t] - inv[t] + {short}[t] == demand[t];")
    else:
        rows.append(f"first: stock0 + prod[1] - inv[1] + {short}[1] == demand[1];")
        prev = "inv[t-1] - back[t-1]" if mode == "backlog" else "inv[t-1]"
        rest = "t in 2..T" if first == "apart" else "t in P: t > 1"
        rows.append(f"balance: forall({rest}) {prev} + prod[t] - inv[t] + {short}[t] == demand[t];")
    if not bounded_prod:
        rows.append("capacity: forall(t in P) prod[t] <= cap[t];")
    rows.append(f"setupLink: forall(t in P) prod[t] <= {dec(bigm, 0)}*setup[t];")
    if mode == "backlog":
        rows.append("served: back[T] == 0;")
    if target is not None:
        rows.append(f"safety: inv[T] >= {target};")
    if r.random() < 0.5:
        decls += ["dexpr float making = sum(t in P) (unit[t]*prod[t] + fixed[t]*setup[t]);",
                  "dexpr float holding = sum(t in P) hold*inv[t];",
                  f"dexpr float shortage = penalty*sum(t in P) {short}[t];"]
        objective = "making + holding + shortage"
    else:
        objective = f"sum(t in P) (unit[t]*prod[t] + fixed[t]*setup[t] + hold*inv[t] + penalty*{short}[t])"
    text = model("\n".join(decls), "minimize", objective, rows)
    if best is None:
        return Case(seed, "inventory", text, dat, "INFEASIBLE", mip=True)
    return Case(seed, "inventory", text, dat, "OPTIMAL", best, mip=True)


def cheapest_shipping(supply, demand, cost, pen, exact_supply, exact_demand):
    """The least cost of shipping whole amounts (cost[i][j] None: no route) with unmet demand at `pen` a
    unit, or None: sink by sink over the supply left. A sink takes at most its demand unless the supply must
    all go (costs are positive: more never pays), and exactly its demand less the unmet part under `==`."""
    memo = {}

    def go(j, left):
        if j == len(demand):
            return F(0) if not exact_supply or not any(left) else None
        if (j, left) in memo:
            return memo[j, left]
        most = sum(left) if exact_supply and not exact_demand else demand[j]
        best = None
        ranges = [range(left[i] + 1) if cost[i][j] is not None else (0,) for i in range(len(left))]
        for sent in itertools.product(*ranges):
            total = sum(sent)
            if total > most:
                continue
            rest = go(j + 1, tuple(a - b for a, b in zip(left, sent)))
            if rest is None:
                continue
            c = rest + sum(cost[i][j] * a for i, a in enumerate(sent) if a) + pen * max(0, demand[j] - total)
            best = c if best is None or c < best else best
        memo[j, left] = best
        return best

    return go(0, tuple(supply))


def transport(r, seed):
    m, n = r.randint(2, 3), r.randint(2, 3)
    supply = [r.randint(0, 4) for _ in range(m)]
    demand = [r.randint(0, 4) for _ in range(n)]
    places = r.randint(1, 4)
    lo, hi = (10 ** places) // 2, 30 * 10 ** places
    cost = [[F(r.randint(lo, hi), 10 ** places) for _ in range(n)] for _ in range(m)]
    pen = power(r, 5, 10)
    tuples = r.random() < 0.5
    if tuples and r.random() < 0.6:
        # a sparse network: each route kept with probability 3/4
        cost = [[c if r.random() < 0.75 else None for c in row] for row in cost]
    exact_supply, exact_demand = r.random() < 0.3, r.random() < 0.5
    kind = r.choice(["int+", "float+"])
    slack = r.choice(["float+ unmet[J]", "float unmet[j in J] in 0..demand[j]"] if not tuples else
                     ["float+ unmet[Sinks]", "float unmet[d in Sinks] in 0..demand[d]"])
    best = cheapest_shipping(supply, demand, cost, pen, exact_supply, exact_demand)
    sop, dop = ("==" if exact_supply else "<="), ("==" if exact_demand else ">=")
    data = Data(tuples or r.random() < 0.5)
    if tuples:
        src = [f"S{i + 1}" for i in range(m)]
        snk = [f"D{j + 1}" for j in range(n)]
        decls = ["tuple route {string from; string to; float cost;}"]
        data.add("{string} Sources", "{" + ", ".join(f'"{s}"' for s in src) + "}")
        data.add("{string} Sinks", "{" + ", ".join(f'"{s}"' for s in snk) + "}")
        data.add("float supply[Sources]", "#[" + ", ".join(f'"{s}": {v}' for s, v in zip(src, supply)) + "]#")
        data.add("float demand[Sinks]", "#[" + ", ".join(f'"{s}": {v}' for s, v in zip(snk, demand)) + "]#")
        routes = [f'<"{src[i]}", "{snk[j]}", {dec(cost[i][j], places)}>'
                  for i in range(m) for j in range(n) if cost[i][j] is not None]
        r.shuffle(routes)
        data.decls.append("{route} routes = ...;")
        data.dat.append("routes = {" + ", ".join(routes) + "};")
        dtext, dat = data.text()
        decls = [decls[0], dtext, f"dvar {kind} ship[routes];", f"dvar {slack};"]
        objective = f"sum(r in routes) r.cost*ship[r] + {big(pen, r)}*sum(d in Sinks) unmet[d]"
        rows = [f"supplyRow: forall(s in Sources) sum(r in routes: r.from == s) ship[r] {sop} supply[s];",
                f"demandRow: forall(d in Sinks) sum(r in routes: r.to == d) ship[r] + unmet[d] {dop} demand[d];"]
    else:
        data.add("int m", str(m))
        data.add("int n", str(n))
        data.add("float supply[1..m]", listed(supply))
        data.add("float demand[1..n]", listed(demand))
        data.add("float cost[1..m][1..n]", "[" + ", ".join(listed(row, places) for row in cost) + "]")
        dtext, dat = data.text()
        decls = [dtext, "range I = 1..m;", "range J = 1..n;", f"dvar {kind} ship[I][J];", f"dvar {slack};"]
        if r.random() < 0.5:
            decls.append("dexpr float shipping = sum(i in I, j in J) cost[i][j]*ship[i][j];")
            objective = f"shipping + {big(pen, r)}*sum(j in J) unmet[j]"
        else:
            objective = f"sum(i in I, j in J) cost[i][j]*ship[i][j] + sum(j in J) {big(pen, r)}*unmet[j]"
        flipped = {">=": "<=", "==": "=="}[dop]
        rows = [f"forall(i in I) supplyRow: sum(j in J) ship[i][j] {sop} supply[i];",
                r.choice([f"forall(j in J) demandRow: sum(i in I) ship[i][j] + unmet[j] {dop} demand[j];",
                          f"forall(j in J) demandRow: demand[j] - unmet[j] {flipped} sum(i in I) ship[i][j];"])]
    text = model("\n".join(decls), "minimize", objective, rows)
    if best is None:
        return Case(seed, "transport", text, dat, "INFEASIBLE", mip=kind == "int+")
    return Case(seed, "transport", text, dat, "OPTIMAL", best, mip=kind == "int+")


def earliest(order, dur, release, latest, due):
    """Completion times of the jobs run in `order`, each started as early as its release and the job
    before it let it; None where a start passes `latest` or a completion its due date (if due ones are hard)."""
    done, t = {}, F(0)
    for i in order:
        s = max(release[i], t)
        if s > latest or (due is not None and s + dur[i] > due[i]):
            return None
        t = done[i] = s + dur[i]
    return done


def schedule(r, seed):
    n = r.randint(2, 4)
    whole = r.random() < 0.5
    places = 0 if whole else r.randint(1, 2)
    dur = [F(r.randint(1 * 10 ** places, 9 * 10 ** places), 10 ** places) for _ in range(n)]
    release = [F(r.randint(0, 5 * 10 ** places), 10 ** places) if r.random() < 0.6 else F(0) for _ in range(n)]
    weight = [F(r.randint(1, 5)) if r.random() < 0.7 else F(r.randint(10, 99), 10) for _ in range(n)]
    span = sum(dur) + max(release)
    latest = math.ceil(span) if r.random() < 0.7 else r.randint(2, math.ceil(span))
    bigm = F(10) ** max(r.randint(2, 6), len(str(latest + math.ceil(max(dur)))))
    goal = r.choice(["weighted", "makespan", "tardy"])
    due = [release[i] + dur[i] + F(r.randint(0, 12 * 10 ** places), 10 ** places) for i in range(n)]
    hard_due = goal != "tardy" and r.random() < 0.3
    pen = power(r, 3, 7)
    best = None
    for order in itertools.permutations(range(n)):
        done = earliest(order, dur, release, latest, due if hard_due else None)
        if done is None:
            continue
        if goal == "makespan":
            o = max(done.values())
        else:
            o = sum(weight[i] * done[i] for i in range(n))
            if goal == "tardy":
                o += pen * sum(max(F(0), done[i] - due[i]) for i in range(n))
        best = o if best is None or o < best else best
    data = Data(r.random() < 0.5)
    data.add("int n", str(n))
    data.add("float dur[1..n]", listed(dur, places))
    data.add("float release[1..n]", listed(release, places))
    data.add("float w[1..n]", listed(weight, 1))
    if hard_due or goal == "tardy":
        data.add("float due[1..n]", listed(due, places))
    dtext, dat = data.text()
    kind = "int" if whole and r.random() < 0.5 else "float"
    decls = [dtext, "range J = 1..n;", f"float M = {big(bigm, r)};", f"dvar {kind} start[J] in 0..{latest};",
             "dvar boolean before[J][J];"]
    if r.random() < 0.5:
        pair = ["  start[i] + dur[i] <= start[j] + M*(1 - before[i][j]);",
                "  start[j] + dur[j] <= start[i] + M*before[i][j];"]
    else:
        pair = ["  start[j] >= start[i] + dur[i] - M + M*before[i][j];",
                "  start[i] - start[j] + M*before[i][j] >= dur[j];"]
    rows = ["forall(i in J) start[i] >= release[i];", "forall(i in J, j in J: i < j) {", *pair, "}"]
    if hard_due:
        rows.append("forall(i in J) deadline: start[i] + dur[i] <= due[i];")
    if goal == "makespan":
        decls.append("dvar float+ cmax;")
        rows.append("forall(i in J) cmax >= start[i] + dur[i];")
        objective = "cmax"
    elif goal == "weighted":
        if r.random() < 0.5:
            decls.append("dexpr float C[i in J] = start[i] + dur[i];")
            objective = "sum(i in J) w[i]*C[i]"
        else:
            objective = "sum(i in J) w[i]*(start[i] + dur[i])"
    else:
        decls.append("dvar float+ late[J];")
        rows.append("forall(i in J) late[i] >= start[i] + dur[i] - due[i];")
        objective = f"{big(pen, r)}*sum(i in J) late[i] + sum(i in J) w[i]*(start[i] + dur[i])"
    text = model("\n".join(decls), "minimize", objective, rows)
    if best is None:
        return Case(seed, "schedule", text, dat, "INFEASIBLE", mip=True)
    # The solvers hold each row to 1e-7 (its coefficients on the times are 1): a start may come that much
    # early on each of the release row and the n - 1 rows before it, a lateness that much short of its row, so
    # each completion (and lateness) by (n + 1) * 1e-7, times what the objective pays a unit of it.
    paid = {"makespan": F(1), "weighted": sum(weight), "tardy": n * pen + sum(weight)}[goal]
    tolerance = ROW_HELD * (n + 1) * paid
    return Case(seed, "schedule", text, dat, "OPTIMAL", best, mip=True, tolerance=tolerance)


def least_missed(top, coef, target, side, weight, use, limit, op, least=None):
    """The least weighted miss of the goals over whole x in 0..top, or None: each goal's deviation is
    continuous, so the one weighted ("under", "over" or "both") is what x leaves of its target."""
    best = None
    for x in itertools.product(*(range(t + 1) for t in top)):
        used = sum(u * v for u, v in zip(use, x))
        if not (used < limit if op == "<" else used <= limit) or (least is not None and sum(x) < least):
            continue
        o = F(0)
        for row, aim, s, w in zip(coef, target, side, weight):
            miss = aim - sum(c * v for c, v in zip(row, x))
            o += w * ((max(miss, 0) if s != "over" else 0) + (max(-miss, 0) if s != "under" else 0))
        best = o if best is None or o < best else best
    return best


def goal(r, seed):
    # goals k: row_k(x) + under[k] - over[k] == target[k], the side that misses it weighted 1e6, 1e3, 1
    n = r.randint(2, 3)
    top = [r.randint(3, 6) for _ in range(n)]
    places = r.randint(0, 2)
    coef = [[F(r.randint(1 * 10 ** places, 40 * 10 ** places), 10 ** places) for _ in range(n)] for _ in range(3)]
    point = [r.randint(0, t) for t in top]
    target = [sum(c * v for c, v in zip(row, point)) + F(r.randint(-20, 20) * 10 ** places, 10 ** places * 4)
              for row in coef]
    side = [r.choice(["under", "over", "both"]) for _ in range(3)]
    weight = [F(10) ** 6, F(10) ** 3, F(1)]
    use = [F(r.randint(1 * 10 ** places, 9 * 10 ** places), 10 ** places) for _ in range(n)]
    limit = sum(u * t for u, t in zip(use, top)) * F(r.randint(30, 90), 100)
    limit = F(math.floor(limit * 10 ** places), 10 ** places)
    op = r.choice(["<=", "<"])
    least = r.randint(0, sum(top) + 1) if r.random() < 0.25 else None
    best = least_missed(top, coef, target, side, weight, use, limit, op, least)
    data = Data(r.random() < 0.5)
    data.add("int n", str(n))
    data.add("float a[1..3][1..n]", "[" + ", ".join(listed(row, places) for row in coef) + "]")
    data.add("float target[1..3]", listed(target, places + 2))
    data.add("float use[1..n]", listed(use, places))
    data.add("float limit", dec(limit, places))
    dtext, dat = data.text()
    decls = [dtext, "range I = 1..n;", "range G = 1..3;", "dvar int x[i in I] in 0..top[i];",
             "dvar float+ under[G];", "dvar float+ over[G];"]
    decls.insert(1, f"int top[1..n] = {listed(top)};")
    rows = ["forall(k in G) goalRow: sum(i in I) a[k][i]*x[i] + under[k] - over[k] == target[k];",
            f"resource: sum(i in I) use[i]*x[i] {op} limit;"]
    if least is not None:
        rows.append(f"least: sum(i in I) x[i] >= {least};")
    terms = []
    written = [big(w, r) if w > 1 else "1" for w in weight]
    for k in range(3):
        devs = {"under": f"under[{k + 1}]", "over": f"over[{k + 1}]",
                "both": f"(under[{k + 1}] + over[{k + 1}])"}[side[k]]
        terms.append(devs if written[k] == "1" else f"{written[k]}*{devs}")
    if r.random() < 0.5:
        decls.append(f"dexpr float missed = {' + '.join(terms)};")
        objective = "missed"
    else:
        objective = " + ".join(terms)
    text = model("\n".join(decls), "minimize", objective, rows)
    if best is None:
        return Case(seed, "goal", text, dat, "INFEASIBLE", mip=True)
    return Case(seed, "goal", text, dat, "OPTIMAL", best, mip=True)


def most_value(price, value, most, budget, op, cap=None):
    """The most value of whole counts in 0..most whose price holds `op` budget (and at most `cap` pieces)."""
    best = None
    for counts in itertools.product(*(range(m + 1) for m in most)):
        spend = sum(p * c for p, c in zip(price, counts))
        if not (spend < budget if op == "<" else spend <= budget) or (cap is not None and sum(counts) > cap):
            continue
        o = sum(v * c for v, c in zip(value, counts))
        best = o if best is None or o > best else best
    return best


def cents(r, seed):
    # counts of a few items priced in cents (tens of millions each) against a budget past 2**26 that one
    # drawn order meets, misses or clears by a cent
    n = r.randint(3, 4)
    most = [r.randint(2, 6) for _ in range(n)]
    while True:
        price = [F(r.randint(5 * 10 ** 8, 6 * 10 ** 9), 100) for _ in range(n)]
        order = [r.randint(0, m) for m in most]
        total = sum(p * c for p, c in zip(price, order))
        if total > 2 ** 26:
            break
    budget = total + r.choice([F(-1, 100), F(0), F(1, 100)])
    places = r.choice([0, 0, 1])
    value = [F(r.randint(1 * 10 ** places, 50 * 10 ** places), 10 ** places) for _ in range(n)]
    op = r.choice(["<=", "<"])
    cap = r.randint(2, sum(most)) if r.random() < 0.3 else None
    best = most_value(price, value, most, budget, op, cap)
    names = ["pump", "valve", "motor", "panel"][:n]
    data = Data(r.random() < 0.5)
    if r.random() < 0.5:
        decls = ["tuple item {string name; float price; float value; int most;}"]
        data.decls.append("{item} items = ...;")
        data.dat.append("items = {" + ", ".join(f'<"{nm}", {dec(p, 2)}, {dec(v, places)}, {m}>'
                                               for nm, p, v, m in zip(names, price, value, most)) + "};")
        data.add("float budget", dec(budget, 2))
        dtext, dat = data.text()
        decls += [dtext, "dvar int count[it in items] in 0..it.most;"]
        objective = "sum(it in items) it.value*count[it]"
        rows = [f"spend: sum(it in items) it.price*count[it] {op} budget;"]
        if cap is not None:
            rows.append(f"pieces: sum(it in items) count[it] <= {cap};")
    else:
        data.add(f"float price[1..{n}]", listed(price, 2))
        data.add(f"float value[1..{n}]", listed(value, places))
        data.add(f"int most[1..{n}]", listed(most))
        dtext, dat = data.text()
        decls = [dtext, f"dvar int count[i in 1..{n}] in 0..most[i];"]
        objective = f"sum(i in 1..{n}) value[i]*count[i]"
        rows = [f"spend: sum(i in 1..{n}) price[i]*count[i] {op} {dec(budget, 2)};"]
        if cap is not None:
            rows.append(f"pieces: sum(i in 1..{n}) count[i] <= {cap};")
    text = model("\n".join(decls), "maximize", objective, rows)
    return Case(seed, "cents", text, dat, "OPTIMAL", best, "maximize", mip=True)


def cheapest_sites(top, lot, unit, fixed, need, exact, allowed):
    """The least cost of the open sites the logical rows allow (`allowed(opened)`), each open one shipping
    lot..top and a closed one nothing, `need` met (`exact`: hit): the open sets enumerated, each at its lots
    and the rest filled cheapest first (a cover with whole capacities: the greedy fill is whole and optimal)."""
    best = None
    for opened in itertools.product((0, 1), repeat=len(top)):
        if not allowed(opened):
            continue
        on = [i for i, o in enumerate(opened) if o]
        floor_ = sum(lot[i] for i in on)
        if exact and floor_ > need:
            continue
        got = fill(F(max(need - floor_, 0)), [(unit[i], F(top[i] - lot[i]), i) for i in on])
        if got is not None:
            o = got[0] + sum(unit[i] * lot[i] + fixed[i] for i in on)
            best = o if best is None or o < best else best
    return best


def switch(r, seed):
    # sites open by logical rows; an open site ships between its lot and its capacity, a closed one nothing
    n = r.randint(3, 4)
    top = [r.randint(2, 6) for _ in range(n)]
    lot = [r.randint(1, t) if r.random() < 0.3 else 0 for t in top]
    places = r.randint(2, 4)
    unit = [F(r.randint(1, 99 * 10 ** places), 10 ** places) for _ in range(n)]
    fixed = [power(r, 1, 6) + (F(r.randint(1, 99), 100) if r.random() < 0.3 else 0) for _ in range(n)]
    need = r.randint(1, sum(top) * 3 // 4 + 1)
    exact = r.random() < 0.25
    most = r.randint(1, n) if r.random() < 0.6 else None
    fewest = r.randint(1, 2) if r.random() < 0.3 else None
    a, b = r.sample(range(n), 2)
    c, d = r.sample(range(n), 2)
    exclusive, needs, either = r.random() < 0.6, r.random() < 0.4, r.random() < 0.3

    def allowed(opened):
        k = sum(opened)
        return not ((most is not None and k > most) or (fewest is not None and k < fewest)
                    or (exclusive and opened[a] and opened[b]) or (needs and opened[c] and not opened[d])
                    or (either and not (opened[a] or opened[d])))

    best = cheapest_sites(top, lot, unit, fixed, need, exact, allowed)
    data = Data(r.random() < 0.5)
    data.add("int n", str(n))
    data.add("int top[1..n]", listed(top))
    data.add("float unit[1..n]", listed(unit, places))
    data.add("float fixed[1..n]", listed(fixed, 2))
    if any(lot):
        data.add("int lot[1..n]", listed(lot))
    dtext, dat = data.text()
    decls = [dtext, "range I = 1..n;", "dvar int x[i in I] in 0..top[i];", "dvar boolean open[I];"]
    off = r.choice(["forall(i in I) open[i] == 0 => x[i] == 0;", "forall(i in I) !open[i] => x[i] <= 0;",
                    "forall(i in I) x[i] <= top[i]*open[i];"])
    on = r.choice(["forall(i in I) (x[i] >= 1) => open[i] == 1;", "forall(i in I) x[i] > 0 => open[i];", None])
    rows = [off] + ([on] if on else [])
    if r.random() < 0.5:
        rows.reverse()
    if any(lot):
        rows.append("forall(i in I) open[i] => x[i] >= lot[i];")
    if most is not None:
        rows.append(f"sum(i in I) open[i] <= {most};")
    if fewest is not None:
        rows.append(f"atLeast: sum(i in I) open[i] >= {fewest};")
    if exclusive:
        rows.append(f"!(open[{a + 1}] && open[{b + 1}]);")
    if needs:
        rows.append(f"open[{c + 1}] => open[{d + 1}];")
    if either:
        rows.append(f"open[{a + 1}] || open[{d + 1}];")
    rows.append(f"demand: sum(i in I) x[i] {'==' if exact else '>='} {need};")
    r.shuffle(rows)
    text = model("\n".join(decls), "minimize", "sum(i in I) (fixed[i]*open[i] + unit[i]*x[i])", rows)
    if best is None:
        return Case(seed, "switch", text, dat, "INFEASIBLE", mip=True)
    return Case(seed, "switch", text, dat, "OPTIMAL", best, mip=True)


MAKERS = {"penalty": penalty, "budget": budget, "invoice": invoice, "large_data": large_data, "big_m": big_m,
          "mixed_row": mixed_row, "inventory": inventory, "transport": transport, "schedule": schedule,
          "goal": goal, "cents": cents, "switch": switch}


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
