"""Plain rows: seeded small OPL models of one or two rows over an integer `y`
(beside a boolean `b` and sometimes a second integer `z`), with decimals
written as users write them, and a judge that reads those decimals exactly.

- `generate(seed, flavour=None)`: the seed's model as .mod (and .dat) text.
  Flavours: "plain" (one row over y, numbers in the model; most seeds),
  "data" (the row's numbers from the .dat file), "two" (two rows) and
  "logic" (the row inside a logical constraint).
- `parse(mod, dat)` reads the text back with its own small parser, every
  number as the Fraction its text spells; `judge(model)` gives the exact
  optimum or INFEASIBLE; `holds(model, point)` reads one point.
- `contract_refuses(model)`: why the contract may refuse the model, or None.
- `run_road` / `verdict`: a model through `solve` and the exported program,
  on SciPy and Gurobi, each answer classed ok / refused / wrong.

The judge and the generator import nothing of vantel; scripts/sweep_plain_rows.py
runs them over many seeds.
"""
from __future__ import annotations

import contextlib
import io
import itertools
import math
import operator
import pathlib
import random
import re
import tempfile
from dataclasses import dataclass
from fractions import Fraction

# ------------------------------------------------------------------ reading the text

TOKEN = re.compile(r"\s*(?:(\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)|([A-Za-z_]\w*)"
                   r"|(\.\.\.|\.\.|<=|>=|==|!=|=>|&&|\|\||[-+*()\[\]{};:,<>=!]))")
COMPARE = {"<=": operator.le, "<": operator.lt, ">=": operator.ge, ">": operator.gt, "==": operator.eq,
           "!=": operator.ne}


def tokens(text):
    out, at = [], 0
    text = text.rstrip()
    while at < len(text):
        m = TOKEN.match(text, at)
        if not m:
            raise SyntaxError(f"unreadable text at {text[at:at + 20]!r}")
        out.append(("num" if m.group(1) else "name" if m.group(2) else "op", m.group(m.lastindex)))
        at = m.end()
    return out


class _Reader:
    def __init__(self, text):
        self.toks = tokens(text)
        self.at = 0

    def peek(self, k=0):
        i = self.at + k
        return self.toks[i][1] if i < len(self.toks) else None

    def take(self, want=None):
        if self.at >= len(self.toks) or (want is not None and self.toks[self.at][1] != want):
            raise SyntaxError(f"expected {want!r} at token {self.at}, found {self.peek()!r}")
        self.at += 1
        return self.toks[self.at - 1][1]

    def number(self):
        sign = -1 if self.peek() == "-" and self.take() else 1
        return sign * Fraction(self.take())


def read_data(text):
    """name -> Fraction, or name -> [Fraction, ...] for `name = [v1, v2];`."""
    r, data = _Reader(text or ""), {}
    while r.peek() is not None:
        name = r.take()
        r.take("=")
        if r.peek() == "[":
            r.take("[")
            values = [r.number()]
            while r.peek() == ",":
                r.take(",")
                values.append(r.number())
            r.take("]")
            data[name] = values
        else:
            data[name] = r.number()
        r.take(";")
    return data


# Expression trees: ("num", Fraction), ("var", name), ("neg", e), (op, left, right) for op in
# + - * && || =>, ("!", e) and ("cmp", op, left, right) for the comparisons.

class _ModelReader(_Reader):
    def __init__(self, text, data):
        super().__init__(text)
        self.data, self.params, self.vars = data, {}, {}

    def declaration(self):
        if self.take() == "dvar":
            kind, name = self.take(), self.take()
            if kind == "boolean":
                self.vars[name] = (0, 1)
            else:
                self.take("in")
                lo = self.number()
                self.take("..")
                self.vars[name] = (math.ceil(lo), math.floor(self.number()))
        else:  # float name [lo..hi] = ... ;
            name = self.take()
            first = None
            if self.peek() == "[":
                self.take("[")
                first = int(self.number())
                self.take("..")
                self.number()
                self.take("]")
            self.take("=")
            if self.peek() == "...":
                self.take("...")
                value = self.data[name]
            else:
                value = self.number()
            self.params[name] = (first, value)
        self.take(";")

    def expr(self):
        left = self.binary(0)
        if self.peek() == "=>":
            self.take()
            return ("=>", left, self.expr())
        return left

    LEVELS = [("||",), ("&&",), ("==", "!="), ("<=", "<", ">=", ">"), ("+", "-"), ("*",)]

    def binary(self, level):
        if level == len(self.LEVELS):
            return self.unary()
        node = self.binary(level + 1)
        while self.peek() in self.LEVELS[level] and self.toks[self.at][0] == "op":
            op = self.take()
            right = self.binary(level + 1)
            node = ("cmp", op, node, right) if op in COMPARE else (op, node, right)
        return node

    def unary(self):
        if self.peek() in ("-", "!"):
            op = self.take()
            return ("neg" if op == "-" else "!", self.unary())
        if self.peek() == "(":
            self.take("(")
            node = self.expr()
            self.take(")")
            return node
        kind, text = self.toks[self.at]
        self.take()
        if kind == "num":
            return ("num", Fraction(text))
        if text in self.vars:
            return ("var", text)
        first, value = self.params[text]
        if first is not None:
            self.take("[")
            value = value[int(self.number()) - first]
            self.take("]")
        return ("num", value)


@dataclass
class Model:
    vars: dict  # name -> (lo, hi), whole bounds
    sense: str
    objective: tuple
    constraints: list  # (label, tree)


def parse(mod, dat=None):
    r = _ModelReader(mod, read_data(dat))
    while r.peek() in ("dvar", "float"):
        r.declaration()
    sense = r.take()
    objective = r.expr()
    r.take(";")
    for word in ("subject", "to", "{"):
        r.take(word)
    constraints = []
    while r.peek() != "}":
        label = f"#{len(constraints) + 1}"
        if r.peek(1) == ":":
            label = r.take()
            r.take(":")
        constraints.append((label, r.expr()))
        r.take(";")
    r.take("}")
    return Model(r.vars, sense, objective, constraints)


# ------------------------------------------------------------------ one point, exactly

def value(node, point):
    """The node's value at a point (name -> whole number): a Fraction, or a bool
    for a truth. A truth used as a number is 0 or 1; a number used as a truth is
    true where it is not 0."""
    kind = node[0]
    if kind == "num":
        return node[1]
    if kind == "var":
        return Fraction(point[node[1]])
    if kind == "neg":
        return -number_at(node[1], point)
    if kind == "cmp":
        return COMPARE[node[1]](number_at(node[2], point), number_at(node[3], point))
    if kind == "!":
        return not truth_at(node[1], point)
    if kind in ("&&", "||", "=>"):
        a, b = truth_at(node[1], point), truth_at(node[2], point)
        return a and b if kind == "&&" else a or b if kind == "||" else not a or b
    a, b = number_at(node[1], point), number_at(node[2], point)
    return a + b if kind == "+" else a - b if kind == "-" else a * b


def number_at(node, point):
    v = value(node, point)
    return Fraction(int(v)) if isinstance(v, bool) else v


def truth_at(node, point):
    v = value(node, point)
    return v if isinstance(v, bool) else v != 0


def holds(model, point):
    """The labels of the constraints the point breaks (none: it holds the model)."""
    inside = all(lo <= point[n] <= hi for n, (lo, hi) in model.vars.items())
    return ([] if inside else ["bounds"]) + [label for label, node in model.constraints
                                             if not truth_at(node, point)]


# ------------------------------------------------------------------ the exact optimum

class Axis:
    """Sets of whole values of one variable within its bounds, as sorted runs
    (lo, hi) apart from each other; and a node as a function of that variable,
    the others fixed: a truth as the set where it holds, a number as pieces
    (set, a, c), meaning a*y + c on the set."""

    def __init__(self, name, lo, hi, env):
        self.name, self.lo, self.hi, self.env = name, lo, hi, env
        self.all = self.span(lo, hi)

    def span(self, lo, hi):
        lo, hi = max(lo, self.lo), min(hi, self.hi)
        return ((lo, hi),) if lo <= hi else ()

    def meet(self, a, b):
        out, i, j = [], 0, 0
        while i < len(a) and j < len(b):
            lo, hi = max(a[i][0], b[j][0]), min(a[i][1], b[j][1])
            if lo <= hi:
                out.append((lo, hi))
            if a[i][1] < b[j][1]:
                i += 1
            else:
                j += 1
        return tuple(out)

    def outside(self, a):
        out, at = [], self.lo
        for lo, hi in a:
            if lo > at:
                out.append((at, lo - 1))
            at = hi + 1
        if at <= self.hi:
            out.append((at, self.hi))
        return tuple(out)

    def join(self, a, b):
        return self.outside(self.meet(self.outside(a), self.outside(b)))

    def where(self, a, c, op):
        """The whole y with a*y + c op 0."""
        if a == 0:
            return self.all if COMPARE[op](c, 0) else ()
        t = -Fraction(c) / a
        if a < 0:
            op = {"<=": ">=", "<": ">", ">=": "<=", ">": "<"}.get(op, op)
        if op == "<=":
            return self.span(self.lo, math.floor(t))
        if op == "<":
            return self.span(self.lo, math.ceil(t) - 1)
        if op == ">=":
            return self.span(math.ceil(t), self.hi)
        if op == ">":
            return self.span(math.floor(t) + 1, self.hi)
        point = self.span(int(t), int(t)) if t.denominator == 1 else ()
        return point if op == "==" else self.outside(point)

    def number(self, node):
        kind = node[0]
        if kind == "num":
            return [(self.all, 0, node[1])]
        if kind == "var":
            return [(self.all, 1, 0)] if node[1] == self.name else [(self.all, 0, Fraction(self.env[node[1]]))]
        if kind == "neg":
            return [(s, -a, -c) for s, a, c in self.number(node[1])]
        if kind in ("+", "-", "*"):
            out = []
            for (s1, a1, c1), (s2, a2, c2) in itertools.product(self.number(node[1]), self.number(node[2])):
                s = self.meet(s1, s2)
                if not s:
                    continue
                if kind == "+":
                    out.append((s, a1 + a2, c1 + c2))
                elif kind == "-":
                    out.append((s, a1 - a2, c1 - c2))
                elif a1 != 0 and a2 != 0:
                    raise ValueError("the judge reads linear models only")
                else:
                    out.append((s, a1 * c2 + a2 * c1, c1 * c2))
            return out
        held = self.truth(node)
        return [(s, 0, Fraction(v)) for s, v in ((held, 1), (self.outside(held), 0)) if s]

    def truth(self, node):
        kind = node[0]
        if kind == "cmp":
            out = ()
            for (s1, a1, c1), (s2, a2, c2) in itertools.product(self.number(node[2]), self.number(node[3])):
                out = self.join(out, self.meet(self.meet(s1, s2), self.where(a1 - a2, c1 - c2, node[1])))
            return out
        if kind == "!":
            return self.outside(self.truth(node[1]))
        if kind == "&&":
            return self.meet(self.truth(node[1]), self.truth(node[2]))
        if kind == "||":
            return self.join(self.truth(node[1]), self.truth(node[2]))
        if kind == "=>":
            return self.join(self.outside(self.truth(node[1])), self.truth(node[2]))
        out = ()
        for s, a, c in self.number(node):
            out = self.join(out, self.meet(s, self.where(a, c, "!=")))
        return out


@dataclass
class Answer:
    status: str  # OPTIMAL or INFEASIBLE
    objective: Fraction | None = None
    point: dict | None = None

    def __str__(self):
        if self.status != "OPTIMAL":
            return self.status
        at = ", ".join(f"{n}={v}" for n, v in self.point.items())
        return f"OPTIMAL {number_text(self.objective)} at {at}"


def number_text(v):
    return str(v.numerator) if v.denominator == 1 else f"{v} (~{float(v)!r})"


def judge(model, limit=10 ** 6):
    """The exact optimum of the model. The variable with the widest domain is
    read as a set of runs; every other one is enumerated (at most `limit`
    points)."""
    names = sorted(model.vars, key=lambda n: model.vars[n][1] - model.vars[n][0])
    y, rest = names[-1], names[:-1]
    if math.prod(model.vars[n][1] - model.vars[n][0] + 1 for n in rest) > limit:
        raise ValueError("too many points to enumerate beside the widest variable")
    maximize = model.sense == "maximize"
    best = Answer("INFEASIBLE")
    for values in itertools.product(*(range(model.vars[n][0], model.vars[n][1] + 1) for n in rest)):
        axis = Axis(y, *model.vars[y], dict(zip(rest, values)))
        feasible = axis.all
        for _, node in model.constraints:
            feasible = axis.meet(feasible, axis.truth(node))
        for s, a, c in axis.number(model.objective):
            # a linear piece is best at an end of one of its runs
            for run in axis.meet(s, feasible):
                for end in run:
                    o = a * end + c
                    if best.objective is None or (o > best.objective if maximize else o < best.objective):
                        best = Answer("OPTIMAL", o, {y: end, **dict(zip(rest, values))})
    return best


# ------------------------------------------------------------------ what the contract may refuse

WHOLE_LIMIT = 2 ** 53
LARGEST = 10 ** 15  # a whole coefficient this large: HiGHS refuses matrix entries of 1e15 and more
SHIFT_FROM = 10 ** 5  # a column whose bounds both lie this far from zero is moved to start at zero


def linear(node):
    """({name: coefficient}, constant) of a number over the variables, or None
    where the node holds a truth."""
    kind = node[0]
    if kind == "num":
        return {}, node[1]
    if kind == "var":
        return {node[1]: Fraction(1)}, Fraction(0)
    if kind == "neg":
        inner = linear(node[1])
        return inner and ({n: -a for n, a in inner[0].items()}, -inner[1])
    if kind not in ("+", "-", "*"):
        return None
    left, right = linear(node[1]), linear(node[2])
    if left is None or right is None:
        return None
    if kind == "*":
        if left[0] and right[0]:
            raise ValueError("the judge reads linear models only")
        (k, c), (terms, d) = (left, right) if not left[0] else (right, left)
        return {n: a * c for n, a in terms.items()}, c * d
    sign = 1 if kind == "+" else -1
    terms = dict(left[0])
    for n, a in right[0].items():
        terms[n] = terms.get(n, 0) + sign * a
    return terms, left[1] + sign * right[1]


def comparisons(node):
    """The comparisons of numbers a constraint holds, as (op, left, right)."""
    if node[0] == "cmp":
        if linear(node[2]) is not None and linear(node[3]) is not None:
            return [node[1:]]
        return comparisons(node[2]) + comparisons(node[3])
    return [c for child in node[1:] if isinstance(child, tuple) for c in comparisons(child)]


def whole_form(model, op, left, right):
    """The comparison as whole numbers: (coefficients, threshold), over the
    columns moved to start at zero where both bounds lie far from it."""
    (a, c), (b, d) = linear(left), linear(right)
    terms = {n: a.get(n, 0) - b.get(n, 0) for n in a.keys() | b.keys()}
    terms = {n: v for n, v in terms.items() if v}
    side = d - c
    for n, v in terms.items():
        lo, hi = model.vars[n]
        if lo >= SHIFT_FROM or hi <= -SHIFT_FROM:
            side -= v * lo
    if not terms:
        return [], side
    scale = math.lcm(*(v.denominator for v in terms.values()))
    whole = [int(v * scale) for v in terms.values()]
    g = math.gcd(*whole)
    t = side * scale / g
    t = {"<=": math.floor, "<": lambda t: math.ceil(t) - 1, ">=": math.ceil,
         ">": lambda t: math.floor(t) + 1}.get(op, math.floor)(t)
    return [w // g for w in whole], t


def held(n):
    """Whether a double holds the whole number n itself (every one up to 2**53, some past it)."""
    try:
        return abs(n) <= WHOLE_LIMIT or float(n) == n
    except OverflowError:
        return False


def contract_refuses(model):
    """Why the contract may refuse the model (None: it must be answered): a
    comparison whose whole form (over the columns moved to start at zero)
    holds a number no double holds."""
    for label, node in model.constraints:
        for op, left, right in comparisons(node):
            coefs, t = whole_form(model, op, left, right)
            if not coefs:
                continue
            if not all(held(w) for w in coefs) or not held(t):
                return f"{label}: its whole form {coefs} {op} {t} holds a number past 2**53 that no double holds"
            if max(abs(w) for w in coefs) >= LARGEST:
                return f"{label}: its whole form {coefs} {op} {t} has a coefficient of 1e15 or more"
            if len(coefs) > 1 and whole_reach(model, left, right, coefs) > WHOLE_LIMIT:
                return f"{label}: its whole form {coefs} {op} {t} has terms that reach past 2**53 over the box"
    return None


def whole_reach(model, left, right, coefs):
    """The most a whole form's terms reach over their variables' box (a column moved to start at zero by
    its span): past 2**53 doubles cannot tell its whole numbers apart."""
    (a, _), (b, _) = linear(left), linear(right)
    names = [n for n in (a.keys() | b.keys()) if a.get(n, 0) - b.get(n, 0)]
    reach = 0
    for n, w in zip(names, coefs):
        lo, hi = model.vars[n]
        far = lo >= SHIFT_FROM or hi <= -SHIFT_FROM
        reach += abs(w) * (hi - lo if far else max(abs(lo), abs(hi)))
    return reach


# ------------------------------------------------------------------ writing decimals

def digits(v):
    """(m, e) with v == m * 10**e and m not a multiple of 10 (v a decimal)."""
    e = 0
    while v.denominator != 1:
        v, e = v * 10, e - 1
    m = int(v)
    while m and m % 10 == 0:
        m, e = m // 10, e + 1
    return m, e


def write(v, style="plain"):
    """The decimal v as a user writes it: "plain" (0.000003, 21881.314999, 1000),
    "point" (1000.0), "sci" (2.5e-7) or "repr" (3e-05, as Python prints it)."""
    m, e = digits(v)
    sign, ds = "-" if m < 0 else "", str(abs(m))
    if m == 0:
        return "0"
    if style in ("plain", "point"):
        if e >= 0:
            return sign + ds + "0" * e + (".0" if style == "point" else "")
        whole = len(ds) + e
        return sign + (ds[:whole] + "." + ds[whole:] if whole > 0 else "0." + "0" * -whole + ds)
    exp = e + len(ds) - 1
    mantissa = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
    return f"{sign}{mantissa}e{exp:+03d}" if style == "repr" else f"{sign}{mantissa}e{exp}"


def rounded(v, significant=7):
    m, e = digits(v)
    drop = max(0, len(str(abs(m))) - significant)
    return round(Fraction(m, 10 ** drop)) * Fraction(10) ** (e + drop) if drop else v


# ------------------------------------------------------------------ the generator

FLAVOURS = {"plain": 55, "data": 15, "two": 15, "logic": 15}
LOGIC_FORMS = ["b == 1", "b in the objective", "and", "or", "implies", "not"]
# (lo, hi) as the table has them
ORDINARY_DOMAINS = [(0, 5), (0, 9), (0, 1000), (0, 100000), (0, 1000000), (0, 100000000), (0, 2000000000),
                    (1000000, 1000009)]
EDGE_CENTRES = [0, 10 ** 6, 2 ** 31, 10 ** 12]
NEGATED = {"<=": ">", "<": ">=", ">=": "<", ">": "<=", "==": "!=", "!=": "=="}


@dataclass
class Case:
    seed: int
    flavour: str
    detail: str
    mod: str
    dat: str | None

    def model(self):
        return parse(self.mod, self.dat)

    def __str__(self):
        dat = f"--- .dat\n{self.dat}" if self.dat else ""
        return f"--- seed {self.seed} ({self.flavour}: {self.detail})\n{self.mod}{dat}"


class Generator:
    def __init__(self, seed, flavour=None):
        self.rng = random.Random(seed)
        drawn = self.rng.choices(list(FLAVOURS), list(FLAVOURS.values()))[0]
        self.seed, self.flavour = seed, flavour or drawn
        self.edgy = self.rng.random() < 0.25
        self.params = None  # the data's numbers, in the "data" flavour

    # numbers
    def coefficient(self):
        """A nonzero decimal of up to 7 significant digits, 1e-6 to 1e3 in size (1e-9 to 1e9 edgy)."""
        rng = self.rng
        d = rng.choice([1, 1, 2, 2, 3, 4, 5, 7])
        m = rng.randint(10 ** (d - 1), 10 ** d - 1) * rng.choice([1, 1, 1, -1])
        top = rng.randint(-9, 9) if self.edgy else rng.randint(-6, 3)
        return Fraction(m) * Fraction(10) ** (top - d + 1)

    def side(self, at, unit, op):
        """A right-hand side near `at`, the row's value at the chosen point: on it,
        a hair from it, part of a unit (the coefficient of y) away, or rounded to
        7 significant digits. An equality is mostly on it, or it holds nowhere."""
        rng = self.rng
        weights = {"==": [75, 10, 15, 0], "!=": [85, 15, 0, 0]}.get(op, [30, 30, 25, 15])
        how = rng.choices(["on", "hair", "between", "rounded"], weights)[0]
        if how == "hair":
            return at + rng.choice([-1, 1]) * Fraction(10) ** (digits(unit)[1] - rng.randint(0, 3))
        if how == "between":
            return at + rng.choice([-1, 1]) * unit * Fraction(rng.randint(1, 99), 100)
        return rounded(at) if how == "rounded" else at

    def text(self, v):
        """The number as the model shows it: written there, or a name of the data.
        Exponents are for the very small and the very large; 1000.0 for some whole numbers."""
        m, e = digits(v)
        if v.denominator == 1 and abs(v) < 10 ** 6:
            style = self.rng.choices(["plain", "point"], [90, 10])[0]
        elif v.denominator == 1 and abs(v) >= 2 ** 63:  # no integer literal: written as a float
            style = self.rng.choice(["point", "sci", "repr"])
        elif -4 <= e + len(str(abs(m))) - 1 < 6:
            style = "plain"
        else:
            style = self.rng.choices(["plain", "sci", "repr"], [60, 25, 15])[0]
        if self.params is None:
            return write(v, style)
        self.params.append(write(v, style))
        return f"p[{len(self.params)}]" if self.array else f"k{len(self.params)}"

    # variables and points
    def domain(self):
        rng = self.rng
        if not self.edgy:
            return rng.choice(ORDINARY_DOMAINS)
        centre = rng.choice(EDGE_CENTRES)
        width = rng.choice([rng.randint(2, 10), rng.randint(2, 10), 1000, 10 ** 6, 10 ** 8])
        lo = centre - rng.randint(0, width) if centre else rng.choice([0, -(width // 2)])
        return lo, lo + width

    def point(self, lo, hi, toward, near=None):
        """A whole point of lo..hi: the end `toward` points to (or within `near` of it), the other end, or any."""
        rng = self.rng
        end, other = (hi, lo) if toward > 0 else (lo, hi)
        if near is not None:
            return end - toward * rng.randint(0, min(near, hi - lo))
        how = rng.choices(["end", "other", "any"], [20, 5, 75])[0]
        return end if how == "end" else other if how == "other" else rng.randint(lo, hi)

    # rows
    def op(self, coefficient, toward, strict_ne=False):
        """An operator that bounds y against the objective's pull (`toward`), mostly."""
        rng = self.rng
        if strict_ne:
            return "!="
        if rng.random() < 0.15:
            return "=="
        upper = (toward > 0) == (coefficient > 0)
        if rng.random() < 0.1:
            upper = not upper
        return rng.choice(["<=", "<"] if upper else [">=", ">"])

    def row(self, terms, op, point, held=False):
        """`a1*v1 + a2*v2 op side` with the side near the row's value at the point
        (`held`: on the side where the point holds the row)."""
        at = sum(a * point[n] for a, n in terms)
        rhs = self.side(at, terms[0][0], op)
        if held and not COMPARE[op](at, rhs):
            rhs = at if op == "==" else 2 * at - rhs
        body = ""
        for a, n in terms:
            shown = self.text(a)
            term = n if shown == "1" else f"{shown.lstrip('-')}*{n}"
            body += ("-" if shown.startswith("-") else "") + term if not body else (
                " - " if shown.startswith("-") else " + ") + term
        return f"{body} {op} {self.text(rhs)}"

    # the flavours: each gives its detail and its constraints, declaring what it adds
    def one_row(self):
        a = self.coefficient()
        point = {"y": self.point(self.lo, self.hi, self.toward)}
        return "edgy" if self.edgy else "ordinary", [self.row([(a, "y")], self.op(a, self.toward), point)]

    def two_rows(self):
        rng, lo, hi, toward = self.rng, self.lo, self.hi, self.toward
        detail = rng.choice(["y, z", "y, b", "window"])
        y0 = self.point(lo, hi, toward)
        a, b = self.coefficient(), self.coefficient()
        if detail == "window":  # a second row over y, from the other side
            y1 = max(lo, min(hi, y0 - toward * rng.choice([0, 1, 2, 10, 1000])))
            return detail, [self.row([(a, "y")], self.op(a, toward), {"y": y0}),
                            self.row([(b, "y")], self.op(b, -toward), {"y": y1}, held=True)]
        other = detail[-1]
        if other == "z":
            zlo = rng.choice([0, 0, -3, 10 ** 6 if self.edgy else 0])
            self.decls["z"] = f"dvar int z in {zlo}..{zlo + rng.choice([1, 3, 5, 9])};"
            point = {"y": y0, "z": zlo + rng.randint(0, 1)}
        else:
            self.decls["b"] = "dvar boolean b;"
            point = {"y": y0, "b": rng.randint(0, 1)}
        self.gains.append((rng.choice([1, -1, 2, -2, 3, -3]), other))
        first = [(a, "y"), (self.coefficient(), other)]
        second = [(b, "y"), (self.coefficient(), other)] if rng.random() < 0.5 else [(b, "y")]
        return detail, [self.row(first, self.op(a, toward), point, held=rng.random() < 0.5),
                        self.row(second, rng.choice(["<=", "<", ">=", ">", "=="]), point, held=True)]

    def logical(self):
        """The row inside a logical constraint. Where b is worth `weight` in the
        objective, the row bites only within `weight` of the end y is pulled to."""
        rng = self.rng
        detail = rng.choice(LOGIC_FORMS)
        a = self.coefficient()
        ne = rng.random() < 0.15  # y != side: it bites at the end y is pulled to
        weight = rng.choice([3, 5, 10, 20])
        near = weight if detail in ("b in the objective", "or", "implies") else None
        y0 = self.point(self.lo, self.hi, self.toward, 0 if ne else near)
        op = self.op(a, self.toward, ne)
        if detail == "not":  # stated as the negation of the opposite comparison
            op = NEGATED[op]
        inner = self.row([(a, "y")], op, {"y": y0})
        if detail not in ("and", "not"):
            self.decls["b"] = "dvar boolean b;"
        if detail in ("b in the objective", "implies", "or"):
            self.gains.append((-weight if detail == "or" else weight, "b"))
        return detail, {"b == 1": [f"b == ({inner})", "b == 1"],
                        "b in the objective": [f"b == ({inner})"],
                        "and": [f"({inner}) && (y >= {self.lo})"],
                        "or": [f"({inner}) || (b == 1)"],
                        "implies": [f"b => ({inner})"],
                        "not": [f"!({inner})"]}[detail]

    def model(self):
        rng = self.rng
        sense = rng.choice(["minimize", "maximize"])
        self.lo, self.hi = self.domain()
        self.decls = {"y": f"dvar int y in {self.lo}..{self.hi};"}
        pull = rng.choice([1, 1, 1, -1, 2, 3]) * rng.choice([1, -1])  # y's weight in what is maximized
        self.toward = 1 if pull > 0 else -1
        self.gains = [(pull, "y")]  # what is maximized: (weight, variable)
        if self.flavour == "data":
            self.params, self.array = [], rng.random() < 0.5
        detail, rows = {"plain": self.one_row, "data": self.one_row, "two": self.two_rows,
                        "logic": self.logical}[self.flavour]()
        objective = ""
        for w, n in self.gains:
            w *= 1 if sense == "maximize" else -1
            term = n if abs(w) == 1 else f"{abs(w)}*{n}"
            objective += ("-" if w < 0 else "") + term if not objective else (" - " if w < 0 else " + ") + term
        head, dat = "", None
        if self.params is not None:
            n = len(self.params)
            if self.array:
                head, dat = f"float p[1..{n}] = ...;\n", f"p = [{', '.join(self.params)}];\n"
            else:
                head = "".join(f"float k{i} = ...;\n" for i in range(1, n + 1))
                dat = "".join(f"k{i} = {v};\n" for i, v in enumerate(self.params, 1))
        body = "".join(f"  c{i}: {r};\n" for i, r in enumerate(rows, 1))
        mod = head + "\n".join(self.decls.values()) + f"\n{sense} {objective};\nsubject to {{\n{body}}}\n"
        return Case(self.seed, self.flavour, detail, mod, dat)


def generate(seed, flavour=None):
    """The seed's model; the seed draws its flavour unless one is given."""
    return Generator(seed, flavour).model()


# ------------------------------------------------------------------ the four roads

ROADS = ["solve-scipy", "program-scipy", "solve-gurobi", "program-gurobi"]
COLUMNS = ["ok", "gap", "refused-in-contract", "refused-outside-contract", "wrong"]


def run_road(case, road):
    """The road's results dictionary, or the exception it raised."""
    from solving import run_program, solve_text

    kind, solver = road.split("-")
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            if kind == "program":
                return run_program(case.mod, case.dat, solver)
            with tempfile.TemporaryDirectory() as d:
                return solve_text(pathlib.Path(d), case.mod, case.dat, solver)
    except ImportError:
        raise
    except Exception as exc:
        if type(exc).__name__ == "GurobiUnavailableError":
            raise
        return exc


@dataclass
class Verdict:
    road: str
    kind: str  # ok, gap (optimal within the MIP gap, its point exact), refused or wrong
    reason: str
    answer: str  # what the road said, in a line
    in_contract: bool | None = None  # of a refusal: whether the contract may refuse the model

    @property
    def column(self):
        if self.kind == "refused":
            return "refused-in-contract" if self.in_contract else "refused-outside-contract"
        return self.kind


# The MIP gap the roads prove OPTIMAL within (docs/numbers.md): relative to the objective, and absolute.
MIP_GAP, MIP_GAP_ABS = Fraction(1, 10 ** 4), Fraction(1, 10 ** 6)


def is_refusal(exc):
    """A refusal before solving: the package's SemanticError, or a program's ValueError said in the model's terms."""
    return type(exc).__name__ == "SemanticError" or (isinstance(exc, ValueError)
                                                     and getattr(exc, "_vantel_numbers", False))


def verdict(model, want, road, got):
    """The road's answer `got` (results or exception) classed against the judge's `want`."""
    if isinstance(got, Exception):
        said = f"{type(got).__name__}: {' '.join(str(got).split())}"
        if is_refusal(got):
            why = contract_refuses(model)
            return Verdict(road, "refused", why or "the contract must answer it", said, why is not None)
        return Verdict(road, "wrong", "raised", said)
    status, obj = got.get("status"), got.get("objective_value")
    said = f"{status}" + (f" {obj!r}" if obj is not None else "") + (
        f" at {got.get('solution')}" if status == "OPTIMAL" else f" ({got.get('message')})")
    if status != want.status:
        return Verdict(road, "wrong", f"{status} where the judge says {want.status}", said)
    if status != "OPTIMAL":
        return Verdict(road, "ok", "", said)
    if obj is None or not math.isfinite(obj):
        return Verdict(road, "wrong", "no finite objective", said)
    off = None
    if want.objective.denominator == 1:
        if Fraction(obj) != want.objective:
            off = f"objective {obj!r}, not {want.objective}"
    elif abs(obj - want.objective) > 1e-9 * abs(want.objective):
        off = f"objective {obj!r}, not {float(want.objective)!r}"
    # A MIP's OPTIMAL is proven within its gap (1e-4 of the objective, or 1e-6): a point that holds every
    # row exactly, whose objective lies within the gap of the optimum, is that (counted apart)
    if off is not None and not abs(Fraction(obj) - want.objective) <= max(MIP_GAP * abs(Fraction(obj)), MIP_GAP_ABS):
        return Verdict(road, "wrong", off, said)
    solution = got.get("solution") or {}
    if any(n not in solution for n in model.vars):
        return Verdict(road, "wrong", "the solution lacks a variable", said)
    if any(abs(float(solution[n]) - round(float(solution[n]))) > 1e-6 for n in model.vars):
        return Verdict(road, "wrong", "an integer variable is not whole", said)
    point = {n: round(float(solution[n])) for n in model.vars}
    broken = holds(model, point)
    if broken:
        return Verdict(road, "wrong", f"its point breaks {', '.join(broken)}", said)
    if value(model.objective, point) != (want.objective if off is None else Fraction(obj)):
        return Verdict(road, "wrong", "the objective at its point differs", said)
    return Verdict(road, "ok" if off is None else "gap", off or "", said)


def roads_of(case, roads=ROADS):
    """(model, judge's answer, [Verdict per road]) of a generated case."""
    model = case.model()
    want = judge(model)
    return model, want, [verdict(model, want, r, run_road(case, r)) for r in roads]
