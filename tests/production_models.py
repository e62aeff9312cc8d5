"""Multi-period production and penalty models as practitioners write them, each with its optimum derived
exactly: the integer columns enumerated over their (small) boxes and the linear program left over each point
solved in `Fraction` by a simplex of its own. Nothing here imports vantel.

Families (`FAMILIES`):
- "plan": T periods of integer `make` and overtime `ot`, continuous inventory `inv` and backlog `back`, a
  balance equality per period with decimal demands (3.8, 4.50), overtime and backlog penalties 1e3..1e12 beside
  decimal unit costs (41.75, 0.55), sometimes an end condition `back[T] <= 0`; written out row by row as the
  numbers stand, or over arrays (in the model or the .dat) with loops.
- "lex": the same plan under lexicographic weights, `1e6*(backlog) + 1e3*(overtime) + (cost)` and other steps.
- "slack": balance equalities holding by slacks `sp[t] - sm[t]` penalised 1e3..1e12 (unbounded above, or
  boxed), integer make and overtime; now and then a slack rewarded in place of penalised (UNBOUNDED).
- "sales": the plan's profit maximised, unmet demand lost at a penalty written on what is not sold (a large
  constant beside the costs), an overhead subtracted.
- "data": data expressions deciding filters, conditions, ternaries, sides and asserts: decimal products
  (`share[p]*100 <= 7`), sums (`sum(i in I) w[i] <= 0.3`) and literals at or near a tie (`0.1 + 0.2 == 0.3`),
  each read exactly as the decimals written. Kept apart (`DATA_FAMILIES`): the sweep runs it on its own with
  `--family data`, and a draw without a family never gives it.
- "setup": products over periods, each period's output opened by a setup boolean through a big-M link
  `x[p][t] <= M*y[p][t]` (M from 100 to 1e11, beside orders from 0.001 to 40: a big-M whose integrality
  tolerance covers a small order), minimum lots, a shared capacity, backlog carried at a penalty 1e3..1e12.
  Kept apart too (`--family setup`).

`generate(seed, family=None)` gives a `Case` whose status and objective are the judge's; `roads_of(case,
roads)` classes each road's answer (practitioner_models.verdict: ok, gap, refused, wrong; and coarse, an answer
within 1e-9 of the optimum whose integer columns are not an optimal choice). `generate(seed, "data",
doubles=True)` judges the filters and conditions read in doubles, to tell that reading from other faults.
"""
from __future__ import annotations

import functools
import itertools
import random
from dataclasses import dataclass, field
from fractions import Fraction as F

from plain_rows import ROADS, run_road
from practitioner_models import COLUMNS as PLAIN_COLUMNS, Data, Verdict, dec, verdict

# A sales plan found by the sweep: 6 made, 2 a period (a seventh unit could only be held past the end); 0.4 of
# period 1's demand, the cheapest, lost: 672.725 of sales - 183.4 made - 0.18 * 2.0 held - 2e10 lost - 4901.3 =
# -20000004412.335. Gurobi's search finds a point that sells 0.7 + 6e-10 in period 1, its balance broken by a hair
# that the penalty of 5e10 makes 30 better than the optimum.
HAIR_BESIDE_A_PENALTY = (
    "float demand[1..3] = [1.1, 2.6, 2.7];\nfloat price[1..3] = [87.04, 89.87, 140.05];\n"
    "float unit[1..3] = [14.08, 54.25, 23.37];\ndvar int make[1..3] in 0..2;\ndvar int ot[1..3] in 0..2;\n"
    "dvar float+ inv[0..3];\ndvar float sell[t in 1..3] in 0..demand[t];\n"
    "maximize sum(t in 1..3) (price[t]*sell[t] - unit[t]*make[t] - 600000000*ot[t] - 0.18*inv[t])"
    " - 50000000000*sum(t in 1..3) (demand[t] - sell[t]) - 4901.3;\n"
    "subject to {\n  inv[0] == 0;\n  forall(t in 1..3) inv[t-1] + make[t] + ot[t] - inv[t] == sell[t];\n"
    "  inv[3] == 0;\n}\n")
HAIR_OPTIMUM = -20000004412.335

PLAIN_FAMILIES = ("plan", "lex", "slack", "sales")
DATA_FAMILIES = ("data",)
APART_FAMILIES = DATA_FAMILIES + ("setup",)
COLUMNS = PLAIN_COLUMNS[:1] + ["coarse"] + PLAIN_COLUMNS[1:]
FAMILIES = PLAIN_FAMILIES + APART_FAMILIES
__all__ = ["COLUMNS", "FAMILIES", "PLAIN_FAMILIES", "DATA_FAMILIES", "APART_FAMILIES", "ROADS", "generate", "roads_of",
           "Problem", "Var", "exact_optimum", "lp_min", "Case", "best_at", "coarse", "Verdict", "written_plan", "Plan"]


# ------------------------------------------------------------------ the exact judge

def lp_min(cost, rows, lo, hi):
    """min cost.x over rows [(coefficients as a list, op in <=, >=, ==, side)] and lo <= x <= hi (hi None: no
    bound above), in Fractions: ("OPTIMAL", value), ("INFEASIBLE", None) or ("UNBOUNDED", None). A dense
    two-phase tableau simplex with Bland's rule (it cannot cycle), the columns shifted to start at 0."""
    n = len(cost)
    cons = []
    for coef, op, side in rows:
        cons.append((list(coef), op, side - sum(a * low for a, low in zip(coef, lo) if a)))
    for j in range(n):
        if hi[j] is not None:
            if hi[j] < lo[j]:
                return "INFEASIBLE", None
            cons.append(([F(1) if k == j else F(0) for k in range(n)], "<=", hi[j] - lo[j]))
    const = sum(c * low for c, low in zip(cost, lo))
    m = len(cons)
    # columns: x (n), one slack per inequality, one artificial per row that needs one
    n_slack = sum(op != "==" for _, op, _ in cons)
    width = n + n_slack
    tab, basis, arts = [], [], []
    s = n
    for coef, op, side in cons:
        row = coef + [F(0)] * n_slack
        own = None
        if op != "==":
            row[s] = F(1) if op == "<=" else F(-1)
            own = s
            s += 1
        if side < 0:
            row = [-a for a in row]
            side = -side
        tab.append(row + [side])
        basis.append(own if own is not None and row[own] == 1 else None)
    # artificials after the real columns
    for i in range(m):
        if basis[i] is None:
            arts.append(width + len(arts))
    total = width + len(arts)
    k = 0
    for i in range(m):
        side = tab[i].pop()
        tab[i] += [F(0)] * len(arts)
        if basis[i] is None:
            tab[i][width + k] = F(1)
            basis[i] = width + k
            k += 1
        tab[i].append(side)

    def pivot(r, c):
        pr = tab[r]
        p = pr[c]
        if p != 1:
            tab[r] = pr = [a / p for a in pr]
        for i in range(m):
            if i != r:
                f = tab[i][c]
                if f:
                    ri = tab[i]
                    tab[i] = [a - f * b if b else a for a, b in zip(ri, pr)]
        basis[r] = c

    def run(obj, allowed):
        # obj: cost per column (len total); minimise; returns False when unbounded
        while True:
            # reduced costs d_j = c_j - c_B B^-1 A_j, read off the tableau
            cb = [obj[b] for b in basis]
            enter = None
            for j in allowed:
                if j in basis:
                    continue
                d = obj[j] - sum(cb[i] * tab[i][j] for i in range(m) if tab[i][j])
                if d < 0:
                    enter = j
                    break
            if enter is None:
                return True
            best, leave = None, None
            for i in range(m):
                a = tab[i][enter]
                if a > 0:
                    ratio = tab[i][-1] / a
                    if best is None or ratio < best or (ratio == best and basis[i] < basis[leave]):
                        best, leave = ratio, i
            if leave is None:
                return False
            pivot(leave, enter)

    if arts:
        phase1 = [F(0)] * width + [F(1)] * len(arts)
        run(phase1, range(total))
        if sum(tab[i][-1] for i in range(m) if basis[i] >= width) > 0:
            return "INFEASIBLE", None
        # artificials left in the basis at 0: pivot them out, or drop their (redundant) rows
        i = 0
        while i < m:
            if basis[i] >= width:
                c = next((j for j in range(width) if tab[i][j] != 0), None)
                if c is None:
                    del tab[i], basis[i]
                    m -= 1
                    continue
                pivot(i, c)
            i += 1
    obj = list(cost) + [F(0)] * (total - n)
    if not run(obj, range(width)):
        return "UNBOUNDED", None
    value = const + sum(obj[b] * tab[i][-1] for i, b in enumerate(basis))
    return "OPTIMAL", value


@dataclass
class Var:
    name: str
    lo: F
    hi: F | None
    integer: bool = False


@dataclass
class Problem:
    """A model as the judge reads it: columns with boxes, rows {column: coefficient} op side, the objective."""
    vars: list
    rows: list = field(default_factory=list)   # ({name: F}, op, F)
    objective: dict = field(default_factory=dict)
    constant: F = F(0)
    sense: str = "minimize"

    def add(self, coef, op, side):
        coef = {k: F(v) for k, v in coef.items() if v}
        self.rows.append((coef, op, F(side)))


def exact_optimum(p):
    """(status, value) of a Problem: every integer point of the boxes, the LP over the continuous columns at
    each solved exactly (cached by its sides), the best kept. A point whose integer part costs more than the
    best found, with the continuous part at its cheapest over the boxes, is skipped."""
    ints = [v for v in p.vars if v.integer]
    conts = [v for v in p.vars if not v.integer]
    sign = 1 if p.sense == "minimize" else -1
    cost = {k: sign * F(c) for k, c in p.objective.items()}
    ci = [cost.get(v.name, F(0)) for v in ints]
    cc = [cost.get(v.name, F(0)) for v in conts]
    for v in ints:
        assert v.hi is not None and v.hi - v.lo <= 200, v
    # the continuous part's least cost over its boxes (None: none below)
    floor = F(0)
    for c, v in zip(cc, conts):
        if c > 0:
            floor += c * v.lo
        elif c < 0:
            if v.hi is None:
                floor = None
                break
            floor += c * v.hi
    pure, mixed = [], []
    for coef, op, side in p.rows:
        ia = [coef.get(v.name, F(0)) for v in ints]
        ca = [coef.get(v.name, F(0)) for v in conts]
        (mixed if any(ca) else pure).append((ia, ca, op, side))
    lo = [v.lo for v in conts]
    hi = [v.hi for v in conts]
    solve = functools.lru_cache(maxsize=None)(
        lambda sides: lp_min(cc, [(ca, op, s) for (_, ca, op, _), s in zip(mixed, sides)], lo, hi))
    holds = {"<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b, "==": lambda a, b: a == b}
    best = None
    unbounded = False
    boxes = [range(int(v.lo), int(v.hi) + 1) for v in ints]
    # the points cheapest in their integer part first: once that part with the continuous part at its
    # cheapest costs no less than the best found, no later point can do better
    points = sorted((sum(c * x for c, x in zip(ci, point) if c), point) for point in itertools.product(*boxes))
    for base, point in points:
        if best is not None and floor is not None and base + floor >= best:
            break
        if not all(holds[op](sum(a * x for a, x in zip(ia, point) if a), side) for ia, _, op, side in pure):
            continue
        sides = tuple(side - sum(a * x for a, x in zip(ia, point) if a) for ia, _, _, side in mixed)
        status, value = solve(sides)
        if status == "INFEASIBLE":
            continue
        if status == "UNBOUNDED":
            unbounded = True
            break
        if best is None or base + value < best:
            best = base + value
    if unbounded:
        return "UNBOUNDED", None
    if best is None:
        return "INFEASIBLE", None
    return "OPTIMAL", sign * best + p.constant


# ------------------------------------------------------------------ numbers as practitioners write them

def fixed(v, places):
    """v with exactly `places` decimals (4.50), as a data sheet prints it."""
    whole = F(v) * 10 ** places
    assert whole.denominator == 1, (v, places)
    return f"{whole.numerator / 10 ** places:.{places}f}" if abs(whole.numerator) < 2 ** 52 else dec(v, places)


def decimal(r, lo, hi, places):
    """A decimal in lo..hi with `places` decimals."""
    return F(r.randint(int(lo * 10 ** places), int(hi * 10 ** places)), 10 ** places)


def penalty(r, lo=3, hi=12):
    """A penalty 1e3..1e12 as users write them: d * 10**k, or a decimal one (25000.5)."""
    k = r.randint(lo, hi)
    if r.random() < 0.25 and k <= 8:
        return F(r.randint(10 ** k, 10 ** (k + 1) - 1)) + F(r.choice([1, 5, 25, 75]), 100)
    return F(r.randint(1, 9)) * F(10) ** k


def cost_text(v, r):
    """A cost's text: its decimal digits, or `de k` for a round power (1e12)."""
    if v.denominator == 1 and v >= 1000 and r.random() < 0.4:
        k = 0
        while v % 10 ** (k + 1) == 0:
            k += 1
        if k >= 3:
            return f"{dec(v / 10 ** k, 0)}e{k}"
    return dec(v, 2)


def terms(items):
    """`a*x + b*y - c*z` of [(coefficient text or F, column text)], signs folded."""
    out = ""
    for c, x in items:
        text = c if isinstance(c, str) else dec(c, 6)
        neg = text.startswith("-")
        text = text[1:] if neg else text
        body = x if text == "1" else f"{text}*{x}"
        out += (" - " if neg else " + ") + body if out else ("-" if neg else "") + body
    return out or "0"


@dataclass
class Case:
    seed: int
    family: str
    mod: str
    dat: str | None
    problem: Problem
    status: str = ""
    objective: F | None = None
    sense: str = "minimize"
    mip: bool = False
    point: dict = field(default_factory=dict)
    tolerance: F = F(0)

    def __post_init__(self):
        self.sense = self.problem.sense
        self.mip = any(v.integer for v in self.problem.vars)
        self.status, self.objective = exact_optimum(self.problem)

    def __str__(self):
        data = f"--- .dat\n{self.dat}" if self.dat else ""
        return f"seed {self.seed} ({self.family})\n{self.mod}{data}"

    def want(self):
        return self.status if self.objective is None else f"{self.status} {self.objective} ({float(self.objective)!r})"


# ------------------------------------------------------------------ production plans

@dataclass
class Plan:
    T: int
    make: int          # make[t] in 0..make
    ot: int            # ot[t] in 0..ot
    inv: F | None      # inv[t] in 0..inv (None: float+)
    back: F | None
    demand: list
    dplaces: int
    unit: list
    hold: F
    ot_pen: F
    back_pen: F
    stock0: F
    end: str | None    # None, "<=" or "=="


def draw_plan(r):
    T = r.choices([2, 3, 4], [40, 45, 15])[0]
    pairs = [(m, o) for m in (1, 2, 3) for o in (1, 2) if ((m + 1) * (o + 1)) ** T <= 2000]
    make, ot = r.choice(pairs)
    inv = None if r.random() < 0.15 else F(r.randint(1, 6))
    back = None if r.random() < 0.1 else F(r.randint(0, 5))
    dplaces = r.choice([1, 1, 2])
    top = make + ot + 1
    demand = [decimal(r, 0, top, dplaces) for _ in range(T)]
    unit = [decimal(r, 10, 99, 2) for _ in range(T)]
    hold = decimal(r, F(1, 100), 2, 2)
    ot_pen, back_pen = penalty(r), penalty(r)
    stock0 = decimal(r, 0, 3, 1) if r.random() < 0.3 else F(0)
    end = r.choice(["<=", "=="]) if r.random() < 0.35 else None
    return Plan(T, make, ot, inv, back, demand, dplaces, unit, hold, ot_pen, back_pen, stock0, end)


def plan_problem(p, objective):
    """The judge's reading of a plan; `objective` {column: cost}."""
    vs = []
    for t in range(1, p.T + 1):
        vs += [Var(f"make[{t}]", F(0), F(p.make), True), Var(f"ot[{t}]", F(0), F(p.ot), True),
               Var(f"inv[{t}]", F(0), p.inv), Var(f"back[{t}]", F(0), p.back)]
    prob = Problem(vs, objective=objective)
    for t in range(1, p.T + 1):
        row = {f"make[{t}]": 1, f"ot[{t}]": 1, f"inv[{t}]": -1, f"back[{t}]": 1}
        if t > 1:
            row.update({f"inv[{t - 1}]": 1, f"back[{t - 1}]": -1})
        prob.add(row, "==", p.demand[t - 1] - (p.stock0 if t == 1 else 0))
    if p.end:
        prob.add({f"back[{p.T}]": 1}, p.end, 0)
    return prob


def plan_decls(p, r, data):
    """The plan's data (through `data`) and declarations, and its rows, over arrays and loops."""
    data.add("int T", str(p.T))
    data.add("float demand[1..T]", "[" + ", ".join(fixed(d, p.dplaces) for d in p.demand) + "]")
    data.add("float unit[1..T]", "[" + ", ".join(fixed(u, 2) for u in p.unit) + "]")
    data.add("float hold", fixed(p.hold, 2))
    data.add("float otPenalty", cost_text(p.ot_pen, r))
    data.add("float backPenalty", cost_text(p.back_pen, r))
    if p.stock0:
        data.add("float stock0", dec(p.stock0, 1))
    decls = ["range P = 1..T;", f"dvar int make[P] in 0..{p.make};", f"dvar int ot[P] in 0..{p.ot};",
             "dvar float+ inv[P];" if p.inv is None else f"dvar float inv[P] in 0..{dec(p.inv, 0)};",
             "dvar float+ back[P];" if p.back is None else f"dvar float back[P] in 0..{dec(p.back, 0)};"]
    start = "stock0 + " if p.stock0 else ""
    rows = [f"first: {start}make[1] + ot[1] - inv[1] + back[1] == demand[1];"]
    rest = r.choice(["t in 2..T", "t in P: t > 1", "t in P: t >= 2"])
    rows.append(f"balance: forall({rest}) inv[t-1] - back[t-1] + make[t] + ot[t] - inv[t] + back[t] == demand[t];")
    if p.end:
        rows.append(f"noBacklogAtEnd: back[T] {p.end} 0;")
    return decls, rows


def plan_written_rows(p):
    """The plan's rows written out with the numbers as they stand, as in a quick script."""
    rows = []
    for t in range(1, p.T + 1):
        prev = f"inv[{t - 1}] - back[{t - 1}] + " if t > 1 else (f"{dec(p.stock0, 1)} + " if p.stock0 else "")
        rows.append(f"{prev}make[{t}] + ot[{t}] - inv[{t}] + back[{t}] == {fixed(p.demand[t - 1], p.dplaces)};")
    if p.end:
        rows.append(f"back[{p.T}] {p.end} 0;")
    return rows


def plan_costs(p):
    obj = {}
    for t in range(1, p.T + 1):
        obj.update({f"make[{t}]": p.unit[t - 1], f"ot[{t}]": p.ot_pen, f"inv[{t}]": p.hold,
                    f"back[{t}]": p.back_pen})
    return obj


def over(name, T):
    return " + ".join(f"{name}[{t}]" for t in range(1, T + 1))


def plan(r, seed):
    p = draw_plan(r)
    prob = plan_problem(p, plan_costs(p))
    if r.random() < 0.5:
        return Case(seed, "plan", written_plan(p, r), None, prob)
    data = Data(r.random() < 0.5)
    decls, rows = plan_decls(p, r, data)
    dtext, dat = data.text()
    objective = r.choice([
        "sum(t in P) unit[t]*make[t] + otPenalty*sum(t in P) ot[t] + hold*sum(t in P) inv[t]"
        " + backPenalty*sum(t in P) back[t]",
        "sum(t in P) (unit[t]*make[t] + otPenalty*ot[t] + hold*inv[t] + backPenalty*back[t])"])
    return Case(seed, "plan", model_text([dtext] + decls, "minimize", objective, rows), dat, prob)


def written_plan(p, r):
    """The plan written out with the numbers as they stand, as in a quick script."""
    decls = [f"dvar int make[1..{p.T}] in 0..{p.make};", f"dvar int ot[1..{p.T}] in 0..{p.ot};",
             f"dvar float+ inv[1..{p.T}];" if p.inv is None else f"dvar float inv[1..{p.T}] in 0..{dec(p.inv, 0)};",
             f"dvar float+ back[1..{p.T}];" if p.back is None else
             f"dvar float back[1..{p.T}] in 0..{dec(p.back, 0)};"]
    objective = (terms([(fixed(p.unit[t - 1], 2), f"make[{t}]") for t in range(1, p.T + 1)])
                 + f" + {cost_text(p.ot_pen, r)}*({over('ot', p.T)}) + {fixed(p.hold, 2)}*({over('inv', p.T)})"
                 f" + {cost_text(p.back_pen, r)}*({over('back', p.T)})")
    return model_text(decls, "minimize", objective, plan_written_rows(p))


LEX_STEPS = [(10 ** 6, 10 ** 3), (10 ** 8, 10 ** 4), (10 ** 9, 10 ** 3), (10 ** 5, 10 ** 2), (10 ** 12, 10 ** 6),
             (10 ** 4, 10 ** 2)]


def lex(r, seed):
    # the plan's backlog, overtime and cost weighed lexicographically, 1e6*a + 1e3*b + c
    p = draw_plan(r)
    w1, w2 = (F(w) for w in r.choice(LEX_STEPS))
    order = r.sample(["late", "extra", "cost"], 3)
    weight = dict(zip(order, (w1, w2, F(1))))
    obj = {}
    for t in range(1, p.T + 1):
        obj[f"back[{t}]"] = weight["late"]
        obj[f"ot[{t}]"] = weight["extra"]
        obj[f"make[{t}]"] = weight["cost"] * p.unit[t - 1]
        obj[f"inv[{t}]"] = weight["cost"] * p.hold
    prob = plan_problem(p, obj)
    data = Data(r.random() < 0.5)
    decls, rows = plan_decls(p, r, data)
    dtext, dat = data.text()
    parts = {"late": "sum(t in P) back[t]", "extra": "sum(t in P) ot[t]",
             "cost": "sum(t in P) (unit[t]*make[t] + hold*inv[t])"}
    if r.random() < 0.5:
        decls += [f"dexpr float {k} = {v};" for k, v in parts.items()]
        parts = {k: k for k in parts}
    else:
        parts = {k: f"({v})" for k, v in parts.items()}
    objective = " + ".join(parts[k] if weight[k] == 1 else f"{dec(weight[k], 0)}*{parts[k]}" for k in order)
    return Case(seed, "lex", model_text([dtext] + decls, "minimize", objective, rows), dat, prob)


def slack(r, seed):
    # balance equalities that hold by slacks sp - sm at a penalty; make and overtime whole
    T = r.choice([2, 3, 3, 4])
    pairs = [(m, o) for m in (1, 2, 3, 4) for o in (1, 2) if ((m + 1) * (o + 1)) ** T <= 2000]
    make, ot = r.choice(pairs)
    dplaces = r.choice([1, 2])
    demand = [decimal(r, 0, make + ot + 1, dplaces) for _ in range(T)]
    unit = [decimal(r, 1, 60, 2) for _ in range(T)]
    ot_pen, sp_pen, sm_pen = penalty(r), penalty(r), penalty(r)
    if r.random() < 0.06:
        sm_pen = -(sp_pen + decimal(r, 1, 9, 1))   # a surplus rewarded beyond its shortage's penalty
    box = None if r.random() < 0.6 else F(r.randint(0, 3))
    carry = r.random() < 0.5
    store = F(r.randint(1, 4))
    cap = r.randint(1, make * T) if r.random() < 0.3 else None
    vs = []
    obj = {}
    for t in range(1, T + 1):
        vs += [Var(f"make[{t}]", F(0), F(make), True), Var(f"ot[{t}]", F(0), F(ot), True),
               Var(f"sp[{t}]", F(0), box), Var(f"sm[{t}]", F(0), box)]
        obj.update({f"make[{t}]": unit[t - 1], f"ot[{t}]": ot_pen, f"sp[{t}]": sp_pen, f"sm[{t}]": sm_pen})
        if carry:
            vs.append(Var(f"inv[{t}]", F(0), store))
            obj[f"inv[{t}]"] = F(1, 10)
    prob = Problem(vs, objective=obj)
    for t in range(1, T + 1):
        row = {f"make[{t}]": 1, f"ot[{t}]": 1, f"sp[{t}]": 1, f"sm[{t}]": -1}
        if carry:
            row[f"inv[{t}]"] = -1
            if t > 1:
                row[f"inv[{t - 1}]"] = 1
        prob.add(row, "==", demand[t - 1])
    if cap is not None:
        prob.add({f"make[{t}]": 1 for t in range(1, T + 1)}, "<=", cap)
    data = Data(r.random() < 0.5)
    data.add("int T", str(T))
    data.add("float demand[1..T]", "[" + ", ".join(fixed(d, dplaces) for d in demand) + "]")
    data.add("float unit[1..T]", "[" + ", ".join(fixed(u, 2) for u in unit) + "]")
    data.add("float otPenalty", cost_text(ot_pen, r))
    data.add("float shortPen", cost_text(sp_pen, r) if sp_pen > 0 else dec(sp_pen, 2))
    data.add("float surplusPen", cost_text(sm_pen, r) if sm_pen > 0 else dec(sm_pen, 2))
    dtext, dat = data.text()
    sbox = "float+ {}[P];" if box is None else "float {}[P] in 0.." + dec(box, 0) + ";"
    decls = [dtext, "range P = 1..T;", f"dvar int make[P] in 0..{make};", f"dvar int ot[P] in 0..{ot};",
             "dvar " + sbox.format("sp"), "dvar " + sbox.format("sm")]
    if carry:
        decls.append(f"dvar float inv[0..T] in 0..{dec(store, 0)};")
        decls_rows = ["start: inv[0] == 0;",
                      "balance: forall(t in P) inv[t-1] + make[t] + ot[t] - inv[t] + sp[t] - sm[t] == demand[t];"]
        obj_text = ("sum(t in P) (unit[t]*make[t] + otPenalty*ot[t] + shortPen*sp[t] + surplusPen*sm[t])"
                    " + 0.1*sum(t in P) inv[t]")
        # inv[0] is a column fixed at 0 by `start`: the judge's rows start from period 1
    else:
        decls_rows = ["balance: forall(t in P) make[t] + ot[t] + sp[t] - sm[t] == demand[t];"]
        obj_text = "sum(t in P) (unit[t]*make[t] + otPenalty*ot[t] + shortPen*sp[t] + surplusPen*sm[t])"
    if cap is not None:
        decls_rows.append(f"capacity: sum(t in P) make[t] <= {cap};")
    r.shuffle(decls_rows)
    return Case(seed, "slack", model_text(decls, "minimize", obj_text, decls_rows), dat, prob)


def sales(r, seed):
    # maximise the profit of a plan whose unmet demand is lost at a penalty: the penalty written on what is not
    # sold, `lostPenalty*(demand[t] - sell[t])`, puts a large constant beside the costs; an overhead too
    p = draw_plan(r)
    price = [decimal(r, 50, 150, 2) for _ in range(p.T)]
    lost = p.back_pen
    overhead = decimal(r, 100, 5000, 1) if r.random() < 0.5 else F(0)
    vs, obj = [], {}
    for t in range(1, p.T + 1):
        vs += [Var(f"make[{t}]", F(0), F(p.make), True), Var(f"ot[{t}]", F(0), F(p.ot), True),
               Var(f"inv[{t}]", F(0), p.inv), Var(f"sell[{t}]", F(0), p.demand[t - 1])]
        obj.update({f"make[{t}]": -p.unit[t - 1], f"ot[{t}]": -p.ot_pen, f"inv[{t}]": -p.hold,
                    f"sell[{t}]": price[t - 1] + lost})
    prob = Problem(vs, objective=obj, constant=-lost * sum(p.demand) - overhead, sense="maximize")
    for t in range(1, p.T + 1):
        row = {f"make[{t}]": 1, f"ot[{t}]": 1, f"inv[{t}]": -1, f"sell[{t}]": -1}
        if t > 1:
            row[f"inv[{t - 1}]"] = 1
        prob.add(row, "==", -p.stock0 if t == 1 else 0)
    if p.end:
        prob.add({f"inv[{p.T}]": 1}, p.end, 0)
    data = Data(r.random() < 0.5)
    data.add("int T", str(p.T))
    data.add("float demand[1..T]", "[" + ", ".join(fixed(d, p.dplaces) for d in p.demand) + "]")
    data.add("float price[1..T]", "[" + ", ".join(fixed(u, 2) for u in price) + "]")
    data.add("float unit[1..T]", "[" + ", ".join(fixed(u, 2) for u in p.unit) + "]")
    data.add("float hold", fixed(p.hold, 2))
    data.add("float otPenalty", cost_text(p.ot_pen, r))
    data.add("float lostPenalty", cost_text(lost, r))
    data.add("float stock0", dec(p.stock0, 1))
    dtext, dat = data.text()
    decls = [dtext, "range P = 1..T;", f"dvar int make[P] in 0..{p.make};", f"dvar int ot[P] in 0..{p.ot};",
             "dvar float+ inv[0..T];" if p.inv is None else f"dvar float inv[0..T] in 0..{dec(p.inv, 0)};",
             "dvar float sell[t in P] in 0..demand[t];"]
    rows = ["start: inv[0] == stock0;",
            "balance: forall(t in P) inv[t-1] + make[t] + ot[t] - inv[t] == sell[t];"]
    if p.inv is not None and p.stock0 > p.inv:
        return sales(r, seed)   # the opening stock past the store: drawn again
    if p.end:
        rows.append(f"emptyAtEnd: inv[T] {p.end} 0;")
    objective = ("sum(t in P) (price[t]*sell[t] - unit[t]*make[t] - otPenalty*ot[t] - hold*inv[t])"
                 " - lostPenalty*sum(t in P) (demand[t] - sell[t])")
    if overhead:
        objective += f" - {dec(overhead, 1)}"
    return Case(seed, "sales", model_text(decls, "maximize", objective, rows), dat, prob)


def setup(r, seed):
    # products over periods, a setup opening each period's output through a big-M
    n, T = r.choice([(1, 1), (1, 2), (2, 1), (2, 2), (3, 1), (3, 2), (2, 3)])
    products = [f"p{i}" for i in range(1, n + 1)]
    big_m = F(r.choice([100, 1000, 10 ** 4, 10 ** 5, 10 ** 6, 10 ** 7, 10 ** 8, 10 ** 9, 10 ** 10, 10 ** 11]))
    demand = [[decimal(r, 0, 1, 3) if r.random() < 0.4 else decimal(r, 1, 40, 1) for _ in range(T)]
              for _ in products]
    setup_cost = [decimal(r, 0, 500, 2) for _ in products]
    unit = [decimal(r, 1, 60, 2) for _ in products]
    pen = penalty(r)
    lot = [decimal(r, 0, 1, 2) for _ in products] if r.random() < 0.4 else None
    cap = decimal(r, 1, 60, 1) if r.random() < 0.3 else None
    vs, obj = [], {}
    for p in products:
        for t in range(1, T + 1):
            vs += [Var(f"x[{p}][{t}]", F(0), None), Var(f"y[{p}][{t}]", F(0), F(1), True),
                   Var(f"back[{p}][{t}]", F(0), None)]
    prob = Problem(vs, objective=obj)
    for i, p in enumerate(products):
        for t in range(1, T + 1):
            obj.update({f"x[{p}][{t}]": unit[i], f"y[{p}][{t}]": setup_cost[i], f"back[{p}][{t}]": pen})
            row = {f"x[{p}][{t}]": 1, f"back[{p}][{t}]": 1}
            if t > 1:
                row[f"back[{p}][{t - 1}]"] = -1
            prob.add(row, "==", demand[i][t - 1])
            prob.add({f"x[{p}][{t}]": 1, f"y[{p}][{t}]": -big_m}, "<=", 0)
            if lot is not None:
                prob.add({f"x[{p}][{t}]": 1, f"y[{p}][{t}]": -lot[i]}, ">=", 0)
    if cap is not None:
        for t in range(1, T + 1):
            prob.add({f"x[{p}][{t}]": 1 for p in products}, "<=", cap)
    data = Data(r.random() < 0.6)
    data.add("{string} P", "{" + ", ".join(f'"{p}"' for p in products) + "}")
    data.add("int nT", str(T))
    data.add("float demand[P][1..nT]", "[" + ", ".join("[" + ", ".join(fixed(d, 3 if d < 1 else 1) for d in row)
                                                       + "]" for row in demand) + "]")
    data.add("float setupCost[P]", "[" + ", ".join(fixed(c, 2) for c in setup_cost) + "]")
    data.add("float unitCost[P]", "[" + ", ".join(fixed(c, 2) for c in unit) + "]")
    data.add("float pen", cost_text(pen, r))
    data.add("float M", cost_text(big_m, r))
    if lot is not None:
        data.add("float minLot[P]", "[" + ", ".join(fixed(c, 2) for c in lot) + "]")
    if cap is not None:
        data.add("float cap", fixed(cap, 1))
    dtext, dat = data.text()
    # the sets before the data over them, whichever way the data stand
    decls = sorted(dtext.split("\n"), key=lambda d: not d.startswith("{string}"))
    decls += ["range T = 1..nT;", "dvar float+ x[P][T];", "dvar boolean y[P][T];", "dvar float+ back[P][T];"]
    rows = ["forall(p in P, t in T) {",
            "  balance: x[p][t] + back[p][t] == demand[p][t] + (t > 1 ? back[p][t-1] : 0);",
            "  link: x[p][t] <= M*y[p][t];"]
    if lot is not None:
        rows.append("  lot: x[p][t] >= minLot[p]*y[p][t];")
    rows.append("}")
    if cap is not None:
        rows.append("forall(t in T) capacity: sum(p in P) x[p][t] <= cap;")
    objective = "sum(p in P, t in T) (setupCost[p]*y[p][t] + unitCost[p]*x[p][t] + pen*back[p][t])"
    return Case(seed, "setup", model_text(decls, "minimize", objective, rows), dat, prob)


def model_text(decls, sense, objective, rows):
    body = "".join(f"  {row}\n" for row in rows)
    head = "\n".join(d for d in decls if d)
    return f"{head}\n{sense} {objective};\nsubject to {{\n{body}}}\n"


# ------------------------------------------------------------------ data expressions near a tie

# shares whose product by 100 is whole exactly but not in doubles (0.07*100 is 7.000000000000001 there), and
# some whose product is whole in both
TIE_SHARES = ["0.07", "0.29", "0.57", "0.58", "0.14", "0.28", "0.56", "0.55", "0.13", "0.35", "0.43", "0.5"]
# weights whose sum is a decimal the doubles miss (0.1 + 0.2)
TIE_WEIGHTS = [["0.1", "0.2", "0"], ["0.1", "0.2", "0.3"], ["0.7", "0.1", "0"], ["1.1", "2.2", "0"],
               ["0.2", "0.4", "0.1"], ["0.3", "0.6", "0"], ["0.25", "0.5", "0.25"]]
# literals: (a, operation, b), their exact value compared with itself or a hundredth off
TIE_LITERALS = [("0.1", "+", "0.2"), ("1.1", "+", "2.2"), ("0.7", "+", "0.1"), ("0.3", "-", "0.1"),
                ("1", "-", "0.9"), ("1.1", "*", "3"), ("0.1", "*", "3"), ("4.35", "*", "100"), ("0.2", "+", "0.4"),
                ("0.5", "+", "0.25")]
OPS = ["<=", "<", ">=", ">", "==", "!="]
HOLDS = {"<=": lambda a, b: a <= b, "<": lambda a, b: a < b, ">=": lambda a, b: a >= b, ">": lambda a, b: a > b,
         "==": lambda a, b: a == b, "!=": lambda a, b: a != b}


def near(r, v):
    """v itself (the tie) most of the time, else a hundredth off."""
    return v if r.random() < 0.75 else v + r.choice([F(-1, 100), F(1, 100)])


def data_exprs(r, seed, doubles=False):
    # `doubles`: the filters and conditions read in doubles in place of exactly (as the roads read them while
    # parameters and sides were exact), to tell that reading from other faults
    def val(v):
        return float(v) if doubles else v

    def pct(v):
        return val(v) * val(F(100))

    n = r.randint(3, 4)
    names = ["a", "b", "c", "d"][:n]
    share = [F(r.choice(TIE_SHARES)) for _ in names]
    profit = [decimal(r, 1, 20, 2) for _ in names]
    kinds = r.sample(["filter", "implies", "ternary", "side", "count", "literal", "wsum"], r.randint(2, 4))
    data = Data(r.random() < 0.5)
    quoted = ", ".join(f'"{p}"' for p in names)
    data.add("float share[P]", "[" + ", ".join(dec(s, 2) for s in share) + "]")
    data.add("float profit[P]", "[" + ", ".join(fixed(p, 2) for p in profit) + "]")
    vs = [Var(f"x[{p}]", F(0), F(10)) for p in names]
    obj = {f"x[{p}]": c for p, c in zip(names, profit)}
    decls_after, rows = [], []
    prob = Problem(vs, objective=obj, sense="maximize")

    def x(p):
        return f'x["{p}"]'
    for kind in kinds:
        q = r.randrange(n)
        op = r.choice(OPS)
        k = near(r, share[r.randrange(n)] * 100)
        v = r.randint(0, 5)
        if kind == "filter":
            rows.append(f"forall(p in P: share[p] * 100 {op} {dec(k, 2)}) small: x[p] <= {v};")
            for i, p in enumerate(names):
                if HOLDS[op](pct(share[i]), val(k)):
                    prob.add({f"x[{p}]": 1}, "<=", v)
        elif kind == "implies":
            rows.append(f"imp: (share[\"{names[q]}\"] * 100 {op} {dec(k, 2)}) => {x(names[q])} <= {v};")
            if HOLDS[op](pct(share[q]), val(k)):
                prob.add({f"x[{names[q]}]": 1}, "<=", v)
        elif kind == "ternary":
            v2 = r.randint(v + 1, 10)
            rows.append(f"tern: {x(names[q])} <= (share[\"{names[q]}\"] * 100 {op} {dec(k, 2)} ? {v} : {v2});")
            prob.add({f"x[{names[q]}]": 1}, "<=", v if HOLDS[op](pct(share[q]), val(k)) else v2)
        elif kind == "side":
            # a whole column held by the product: its ceiling (or floor) moves by one where the product is read
            # as its double
            side = r.choice([">=", "<="])
            cost = decimal(r, F(1, 10), 3, 2)
            prob.vars.append(Var("units", F(0), F(100), True))
            prob.objective["units"] = -cost if side == ">=" else cost
            prob.add({"units": 1}, side, share[q] * 100)
            decls_after.append("dvar int units in 0..100;")
            rows.append(f"need: units {side} share[\"{names[q]}\"] * 100;")
        elif kind == "count":
            count = sum(HOLDS[op](s * 100, k) for s in share)
            decls_after.append(f"int nSmall = sum(p in P) (share[p] * 100 {op} {dec(k, 2)});")
            if r.random() < 0.5:
                decls_after.append(f"assert nSmall == {count};")
            rows.append("few: sum(p in P) x[p] <= 4 * nSmall + 1;")
            prob.add({f"x[{p}]": 1 for p in names}, "<=", 4 * count + 1)
        elif kind == "literal":
            a, how, b = r.choice(TIE_LITERALS)
            value = {"+": F(a) + F(b), "-": F(a) - F(b), "*": F(a) * F(b)}[how]
            c = near(r, value)
            value = {"+": val(F(a)) + val(F(b)), "-": val(F(a)) - val(F(b)), "*": val(F(a)) * val(F(b))}[how]
            rows.append(f"forall(p in P: {a} {how} {b} {op} {dec(c, 2)}) lit: x[p] <= {v};")
            if HOLDS[op](value, val(c)):
                for p in names:
                    prob.add({f"x[{p}]": 1}, "<=", v)
        elif kind == "wsum":
            w = [F(t) for t in r.choice(TIE_WEIGHTS)]
            w = (w + [F(0)] * n)[:n]
            s = near(r, sum(w))
            data.add("float w[P]", "[" + ", ".join(dec(t, 2) for t in w) + "]")
            rows.append(f"forall(j in P: sum(i in P) w[i] {op} {dec(s, 2)}) wsum: x[j] <= {v};")
            total = val(F(0))
            for t in w:
                total += val(t)
            if HOLDS[op](total, val(s)):
                for p in names:
                    prob.add({f"x[{p}]": 1}, "<=", v)
    if r.random() < 0.4:
        cap = decimal(r, 1, 8 * n, 1)
        rows.append(f"total: sum(p in P) x[p] <= {dec(cap, 1)};")
        prob.add({f"x[{p}]": 1 for p in names}, "<=", cap)
    dtext, dat = data.text()
    objective = "sum(p in P) profit[p]*x[p]"
    if "units" in prob.objective:
        c = prob.objective["units"]
        objective += (" - " if c < 0 else " + ") + f"{dec(abs(c), 2)}*units"
    decls = ["{string} P = {" + quoted + "};", dtext, "dvar float x[P] in 0..10;"] + decls_after
    # parameters before the variables that use them
    decls.sort(key=lambda d: d.startswith("dvar"))
    return Case(seed, "data", model_text(decls, "maximize", objective, rows), dat, prob)


MAKERS = {"plan": plan, "lex": lex, "slack": slack, "sales": sales, "data": data_exprs, "setup": setup}


def generate(seed, family=None, doubles=False):
    """The seed's model and the judge's answer; its family drawn from PLAIN_FAMILIES unless given. With
    `doubles`, a data family's judge reads its filters and conditions in doubles."""
    r = random.Random(f"production-{seed}")
    family = family or r.choice(PLAIN_FAMILIES)
    if doubles and family in DATA_FAMILIES:
        return MAKERS[family](r, seed, doubles=True)
    return MAKERS[family](r, seed)


def best_at(problem, solution):
    """The exact optimum with the integer columns held at the road's point rounded (None: a column missing), or
    (INFEASIBLE, None) where no continuous part completes them."""
    fixed_vars = []
    for v in problem.vars:
        if v.integer:
            got = solution.get(v.name, solution.get(v.name.replace("[", "_").replace("]", "")))
            if got is None:
                return None
            x = F(round(float(got)))
            fixed_vars.append(Var(v.name, x, x, True))
        else:
            fixed_vars.append(v)
    return exact_optimum(Problem(fixed_vars, problem.rows, problem.objective, problem.constant, problem.sense))


def coarse(case, v, got):
    """An answer within 1e-9 of the optimum whose integer columns are not an optimal choice: the best the
    continuous part can do beside them is worse than the optimum by more than 1e-6 (a MIP gap the relative
    1e-9 does not see where the objective is large)."""
    if v.column != "ok" or case.status != "OPTIMAL" or not case.mip or isinstance(got, Exception):
        return v
    at = best_at(case.problem, got.get("solution") or {})
    if at is None:
        return v
    status, value = at
    gain = None if value is None else (value - case.objective if case.sense == "maximize" else case.objective - value)
    if status != "OPTIMAL" or gain < -F(1, 10 ** 6):
        return Verdict(v.road, "coarse", f"its integer part is {'infeasible' if status != 'OPTIMAL' else 'worse'}"
                       f" by exact reading ({status} {None if value is None else float(value)!r})", v.answer)
    return v


def roads_of(case, roads=ROADS, strict=True):
    """[Verdict per road] of a generated case (practitioner_models.verdict: ok, gap, refused, wrong), and with
    `strict` "coarse" for an ok whose integer choice is not optimal."""
    out = []
    for road in roads:
        got = run_road(case, road)
        v = verdict(case, road, got)
        out.append(coarse(case, v, got) if strict else v)
    return out
