"""Seeded random logical models and a reference written apart from the package.

A model is generated as a tree, printed as OPL text, and the reference reads
that text back with its own small parser, so what is solved and what is
checked are the same model:

- pure-integer models (int and boolean variables): the optimum found by
  enumerating every integer point in exact integer arithmetic;
- any returned point: an evaluator that reads it against the model with the
  documented semantics (tolerances, strict margins, whole-valued forms), in
  three-valued logic, so a point inside a strict margin decides nothing;
- mixed models (some float variables): a grid of points, also exact (and
  read alike by the documented semantics), whose best feasible objective is a
  bound the reported optimum must reach.

Command line (from the worktree root):

    python tests/logic_models.py --seeds 0:2000 --solver scipy|gurobi|both [--mixed] [--jobs 8]
        [--magnitude big|small|offset|wide|edge] [--programs]

(--magnitude edge: the numbers-at-the-edges models, pure-integer; --programs:
the exported programs run too, as back ends "scipy-program", "gurobi-program")

prints every failing seed (its model shrunk, what came back and what was
expected) and a summary of failure kinds per back end.
"""
from __future__ import annotations

import argparse
import itertools
import math
import os
import random
import re
import sys
import tempfile
from dataclasses import dataclass, field
from fractions import Fraction as F

# ------------------------------------------------------------------ model trees
#
# ("num", Fraction)  ("bool", True|False)  ("var", name)
# ("add", [nodes])   ("scale", Fraction, node)
# ("cmp", op, left, right)   op in < <= > >= == !=
# ("not", n)  ("and", a, b)  ("or", a, b)  ("imp", a, b)

BOOLEAN_KINDS = {"cmp", "not", "and", "or", "imp", "bool"}
NEGATED = {"<=": ">", "<": ">=", ">=": "<", ">": "<=", "==": "!=", "!=": "=="}


def is_boolean(node):
    return node[0] in BOOLEAN_KINDS


@dataclass
class Var:
    name: str
    kind: str  # "int", "float" or "bool"
    lo: F | None
    hi: F | None


@dataclass
class Model:
    vars: list
    sense: str
    objective: tuple
    constraints: list = field(default_factory=list)  # (label or None, node)

    @property
    def kinds(self):
        return {v.name: v.kind for v in self.vars}

    @property
    def pure_integer(self):
        return all(v.kind != "float" for v in self.vars)

    def text(self):
        lines = [decl_text(v) for v in self.vars]
        lines.append(f"{self.sense} {fmt_value(self.objective)};")
        lines.append("subject to {")
        for label, node in self.constraints:
            lines.append(f"  {label + ': ' if label else ''}{fmt(node)};")
        lines.append("}")
        return "\n".join(lines) + "\n"


# ------------------------------------------------------------------ printing

def fmt_num(v):
    v = F(v)
    if v.denominator == 1 and abs(v) < 2 ** 63:
        return str(v.numerator)
    text = repr(float(v))
    # only finite decimals are generated; a fraction the documented reading takes a number as is shown as one
    return text if F(text) == v else f"({v.numerator}/{v.denominator})"


def decl_text(v):
    if v.kind == "bool":
        return f"dvar boolean {v.name};"
    kind = "int" if v.kind == "int" else "float"
    if v.lo is None and v.hi is None:
        return f"dvar {kind} {v.name};"
    if v.lo == 0 and v.hi is None:
        return f"dvar {kind}+ {v.name};"
    return f"dvar {kind} {v.name} in {fmt_num(v.lo)}..{fmt_num(v.hi)};"


def fmt_value(node):
    """A node where a number is expected: conditions in parentheses."""
    return f"({fmt(node)})" if is_boolean(node) else fmt(node)


def fmt_operand(node):
    """A side of a connective: atoms bare, everything else in parentheses."""
    return fmt(node) if node[0] in ("var", "bool") else f"({fmt(node)})"


def fmt(node):
    kind = node[0]
    if kind == "num":
        return fmt_num(node[1])
    if kind == "bool":
        return "true" if node[1] else "false"
    if kind == "var":
        return node[1]
    if kind == "scale":
        c, inner = node[1], node[2]
        if is_boolean(inner):
            return f"{fmt_num(c)}*({fmt(inner)})" if c != 1 else f"({fmt(inner)})"
        if c == 1:
            return fmt(inner)
        if c == -1 and inner[0] == "var":
            return f"-{fmt(inner)}"
        return f"{fmt_num(c)}*{fmt_value(inner)}"
    if kind == "add":
        out = fmt_value(node[1][0])
        for t in node[1][1:]:
            if t[0] == "scale" and t[1] < 0:
                out += " - " + fmt_value(("scale", -t[1], t[2]) if t[1] != -1 else t[2])
            elif t[0] == "num" and t[1] < 0:
                out += " - " + fmt_num(-t[1])
            else:
                out += " + " + fmt_value(t)
        return out
    if kind == "cmp":
        return f"{fmt_value(node[2])} {node[1]} {fmt_value(node[3])}"
    if kind == "not":
        return f"!{fmt_operand(node[1])}"
    if kind in ("and", "or", "imp"):
        sym = {"and": "&&", "or": "||", "imp": "=>"}[kind]
        return f"{fmt_operand(node[1])} {sym} {fmt_operand(node[2])}"
    raise ValueError(node)


# ------------------------------------------------------------------ parsing

_TOKEN = re.compile(r"\s*(?:(\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)|([A-Za-z_][A-Za-z0-9_]*)"
                    r"|(\.\.|<=|>=|==|!=|=>|&&|\|\||[-+*()\[\]{};:<>!]))")


def tokens(text):
    text = re.sub(r"//[^\n]*", "", text)
    out, pos = [], 0
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos == len(text):
            return out
        m = _TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise SyntaxError(f"cannot read {text[pos:pos + 20]!r}")
        num, name, sym = m.groups()
        out.append(("num", F(num)) if num else ("name", name) if name else ("sym", sym))
        pos = m.end()


class _Parser:
    def __init__(self, text):
        self.t = tokens(text)
        self.i = 0

    def peek(self, k=0):
        return self.t[self.i + k] if self.i + k < len(self.t) else ("end", None)

    def take(self, kind=None, value=None):
        tok = self.peek()
        if (kind and tok[0] != kind) or (value is not None and tok[1] != value):
            raise SyntaxError(f"expected {value or kind}, found {tok[1]!r}")
        self.i += 1
        return tok

    def at(self, value):
        return self.peek()[1] == value and self.peek()[0] in ("sym", "name")

    def signed(self):
        sign = -1 if self.at("-") and self.take() else 1
        return sign * self.take("num")[1]

    def model(self):
        vars_ = []
        while self.at("dvar"):
            vars_ += self.decl()
        sense = self.take("name")[1]
        if sense not in ("maximize", "minimize"):
            raise SyntaxError(sense)
        objective = self.expr()
        self.take("sym", ";")
        constraints = []
        if self.at("subject"):
            self.take()
            self.take("name", "to")
            self.take("sym", "{")
            while not self.at("}"):
                label = None
                if self.peek()[0] == "name" and self.peek(1) == ("sym", ":"):
                    label = self.take()[1]
                    self.take()
                constraints.append((label, self.expr()))
                self.take("sym", ";")
            self.take("sym", "}")
        if self.peek()[0] != "end":
            raise SyntaxError(f"unexpected {self.peek()[1]!r}")
        return Model(vars_, sense, objective, constraints)

    def decl(self):
        self.take("name", "dvar")
        kind = self.take("name")[1]
        plus = self.at("+") and self.take()
        name = self.take("name")[1]
        names = [name]
        if self.at("["):
            self.take()
            a = self.take("num")[1]
            self.take("sym", "..")
            b = self.take("num")[1]
            self.take("sym", "]")
            names = [f"{name}[{i}]" for i in range(int(a), int(b) + 1)]
        lo = hi = None
        if kind == "boolean":
            kind, lo, hi = "bool", F(0), F(1)
        elif plus:
            lo = F(0)
        if self.at("in"):
            self.take()
            lo = self.signed()
            self.take("sym", "..")
            hi = self.signed()
        self.take("sym", ";")
        return [Var(n, kind, lo, hi) for n in names]

    def expr(self):
        left = self.disj()
        if self.at("=>"):
            self.take()
            return ("imp", left, self.expr())
        return left

    def disj(self):
        node = self.conj()
        while self.at("||"):
            self.take()
            node = ("or", node, self.conj())
        return node

    def conj(self):
        node = self.equality()
        while self.at("&&"):
            self.take()
            node = ("and", node, self.equality())
        return node

    def equality(self):
        node = self.relational()
        while self.at("==") or self.at("!="):
            op = self.take()[1]
            node = ("cmp", op, node, self.relational())
        return node

    def relational(self):
        node = self.additive()
        while any(self.at(o) for o in ("<", "<=", ">", ">=")):
            op = self.take()[1]
            node = ("cmp", op, node, self.additive())
        return node

    def additive(self):
        terms = [self.mult()]
        while self.at("+") or self.at("-"):
            sign = self.take()[1]
            t = self.mult()
            terms.append(scaled(F(-1), t) if sign == "-" else t)
        return terms[0] if len(terms) == 1 else ("add", terms)

    def mult(self):
        node = self.unary()
        while self.at("*"):
            self.take()
            right = self.unary()
            if node[0] == "num":
                node = scaled(node[1], right)
            elif right[0] == "num":
                node = scaled(right[1], node)
            else:
                raise SyntaxError("product of two non-constant terms")
        return node

    def unary(self):
        if self.at("!"):
            self.take()
            return ("not", self.unary())
        if self.at("-"):
            self.take()
            return scaled(F(-1), self.unary())
        return self.primary()

    def primary(self):
        kind, value = self.peek()
        if kind == "num":
            self.take()
            return ("num", value)
        if self.at("("):
            self.take()
            node = self.expr()
            self.take("sym", ")")
            return node
        if kind == "name":
            self.take()
            if value in ("true", "false"):
                return ("bool", value == "true")
            if self.at("["):
                self.take()
                index = self.take()[1]
                self.take("sym", "]")
                value = f"{value}[{fmt_num(index) if isinstance(index, F) else index}]"
            return ("var", value)
        raise SyntaxError(f"unexpected {value!r}")


def scaled(c, node):
    if node[0] == "num":
        return ("num", c * node[1])
    if node[0] == "scale":
        return scaled(c * node[1], node[2])
    if c == 1:
        return node
    return ("scale", c, node)


def as_condition(node):
    """A number where a condition is expected (a boolean variable) is true when nonzero."""
    return node if is_boolean(node) else ("cmp", "!=", node, ("num", F(0)))


def parse(text):
    return _Parser(text).model()


# ------------------------------------------------------------------ linear forms

def linear(node):
    """(coefficients by variable, [(condition, weight)], constant) of a numeric node."""
    kind = node[0]
    if kind == "num":
        return {}, [], node[1]
    if kind == "var":
        return {node[1]: F(1)}, [], F(0)
    if kind == "scale":
        a, conds, c = linear(node[2])
        k = node[1]
        return {v: k * x for v, x in a.items()}, [(n, k * w) for n, w in conds], k * c
    if kind == "add":
        coefs, conds, const = {}, [], F(0)
        for t in node[1]:
            a, cs, c = linear(t)
            for v, x in a.items():
                coefs[v] = coefs.get(v, F(0)) + x
            conds += cs
            const += c
        return coefs, conds, const
    if kind == "bool":
        return {}, [], F(int(node[1]))
    return {}, [(node, F(1))], F(0)  # a condition as a number: 1 when it holds


def difference(left, right):
    a, ca, c = linear(left)
    b, cb, d = linear(right)
    coefs = dict(a)
    for v, x in b.items():
        coefs[v] = coefs.get(v, F(0)) - x
    coefs = {v: x for v, x in coefs.items() if x != 0}
    return coefs, ca + [(n, -w) for n, w in cb], c - d


def logical_equality(node):
    return node[1] in ("==", "!=") and is_boolean(node[2]) and is_boolean(node[3])


# ------------------------------------------------------------------ exact evaluation (enumeration)

def _lcm_den(values):
    k = 1
    for v in values:
        k = k * v.denominator // math.gcd(k, v.denominator)
    return k


class _Exact:
    """Python source over whole numbers: variable values scaled by `vscale`
    (X = vscale * x, whole), each comparison scaled to whole coefficients."""

    def __init__(self, model, vscale):
        self.v = vscale
        self.ids = {var.name: f"X{i}" for i, var in enumerate(model.vars)}

    def cond(self, node):
        kind = node[0]
        if kind == "bool":
            return repr(node[1])
        if kind == "not":
            return f"(not {self.cond(node[1])})"
        if kind == "and":
            return f"({self.cond(node[1])} and {self.cond(node[2])})"
        if kind == "or":
            return f"({self.cond(node[1])} or {self.cond(node[2])})"
        if kind == "imp":
            return f"((not {self.cond(node[1])}) or {self.cond(node[2])})"
        if kind == "cmp":
            if logical_equality(node):
                return f"({self.cond(node[2])} {node[1]} {self.cond(node[3])})"
            coefs, conds, const = difference(node[2], node[3])
            return f"({self.numeric(coefs, conds, const)[0]} {node[1]} 0)"
        return self.cond(as_condition(node))

    def numeric(self, coefs, conds, const):
        """Source of s * vscale * (a.x + w.b + c) as a whole number, and s * vscale."""
        s = _lcm_den(list(coefs.values()) + [w for _, w in conds] + [const])
        parts = [f"{int(s * a)}*{self.ids[v]}" for v, a in coefs.items()]
        parts += [f"{int(s * self.v * w)}*{self.cond(n)}" for n, w in conds]
        parts.append(str(int(s * self.v * const)))
        return "(" + " + ".join(parts) + ")", s * self.v


def compile_exact(model, vscale=1):
    """(feasible(*X), objective(*X) -> Fraction) over whole scaled values."""
    ex = _Exact(model, vscale)
    args = ", ".join(ex.ids[v.name] for v in model.vars)
    body = " and ".join(ex.cond(node) for _, node in model.constraints) or "True"
    coefs, conds, const = linear(model.objective)
    num, den = ex.numeric(coefs, conds, const)
    ns = {}
    exec(f"def feasible({args}):\n    return {body}\n"
         f"def objective({args}):\n    return {num}\n", ns)
    return ns["feasible"], (lambda *x: F(ns["objective"](*x), den))


def enumerate_optimum(model, vscale=1, limit=400_000):
    """Best objective over the points where every variable is a multiple of
    1/vscale within its bounds (every integer point for vscale 1), in exact
    arithmetic, with one best point; (None, None) when none is feasible.
    Float variables are thinned evenly (keeping their bounds) so that at most
    `limit` points are visited."""
    domains = []
    for v in model.vars:
        if v.lo is None or v.hi is None:
            raise ValueError(f"{v.name} has no finite bounds to enumerate")
        if v.kind == "float":
            domains.append(list(range(math.ceil(v.lo * vscale), math.floor(v.hi * vscale) + 1)))
        else:
            domains.append([vscale * i for i in range(math.ceil(v.lo), math.floor(v.hi) + 1)])
    total = math.prod(len(d) for d in domains)
    while total > limit:
        i = max((k for k, v in enumerate(model.vars) if v.kind == "float" and len(domains[k]) > 2),
                key=lambda k: len(domains[k]), default=None)
        if i is None:
            break
        d = domains[i]
        domains[i] = sorted(set(d[::2]) | {d[0], d[-1]})
        total = math.prod(len(d) for d in domains)
    feasible, objective = compile_exact(model, vscale)
    maximize = model.sense == "maximize"
    # A grid point of a mixed model counts only where the documented reading
    # agrees with the exact one: a point within a strict side's margin of its
    # threshold holds it exactly but not by the margin the lowering keeps.
    mixed = any(v.kind == "float" for v in model.vars)
    best = best_point = None
    for point in itertools.product(*domains):
        if feasible(*point):
            o = objective(*point)
            if best is None or (o > best if maximize else o < best):
                if mixed and check_point(model, {v.name: float(F(x, vscale)) for v, x in zip(model.vars, point)},
                                         float(o)):
                    continue
                best, best_point = o, point
    if best_point is None:
        return None, None
    return best, {v.name: F(x, vscale) for v, x in zip(model.vars, best_point)}


# ------------------------------------------------------------------ reading a returned point
#
# A comparison a.x + w.b + c op 0 at a point, every number the exact decimal
# written (b: truths of conditions, whole columns of 0 or 1). Over integer and
# boolean variables (and truths) it is read exactly at the point rounded to
# whole values. Any other is read scaled: times the power of ten s that brings
# its largest coefficient on a continuous variable between 1 and 10, up only
# as far as brings its largest of all (truths' weights included) there. As a
# truth, its negation written by a margin m = 1e-5 in those units, it is taken
# at m / 2: "d <= 0" is true when s*d < m/2, "d < 0" when s*d <= -m/2, "d == 0"
# when |s*d| < m/2. Stated as a constraint of its own (never negated), "<=",
# ">=" and "==" hold within tol = 1e-6 + 1e-9 * s*(sum |a_i x_i| + |c|), as the
# solvers hold a row, and "<", ">" and "!=" by the margin as truths are read.
# Conditions read in three values (kept for the "loose" reading, which tells
# apart how a point fails): a point that no reading decides is undecided.

ABS_TOL, REL_TOL, MARGIN = 1e-6, 1e-9, 1e-5


def _exponent(q):
    """e with 10**e <= q < 10**(e + 1), q > 0."""
    e = len(str(q.numerator)) - len(str(q.denominator))
    while q < F(10) ** e:
        e -= 1
    while q >= F(10) ** (e + 1):
        e += 1
    return e


def scale_of(weights, continuous=()):
    """The power of ten (a Fraction) that brings the largest |weight| of `continuous` between 1 and 10,
    scaling up only as far as brings the largest of all `weights` there: whole-valued terms never loosen
    the continuous ones."""
    sizes = [abs(w) for w in weights if w]
    if not sizes:
        return F(1)
    k = -_exponent(max(sizes))
    cont = [abs(w) for w in continuous if w]
    if cont:
        k = max(k, min(-_exponent(max(cont)), 0))
    return F(10) ** k


_EXACT = {"<=": lambda d: d <= 0, "<": lambda d: d < 0, ">=": lambda d: d >= 0, ">": lambda d: d > 0,
          "==": lambda d: d == 0, "!=": lambda d: d != 0}


def reading_holds(op, coefs, bits, const, point, kinds, mode="documented", stated=False):
    """Whether sum a_i x_i + sum w_j b_j + c op 0 holds at the point; bits: [(w, 0|1)].

    mode "loose" reads every form as continuous without a margin, within
    tol: only to tell apart how a point fails; mode "exact" reads it as
    written, in fractions at the point rounded to whole values (a pure-integer
    model's own truth). `stated`: the comparison is a constraint of its own."""
    if mode == "exact" or (mode != "loose" and all(kinds[v] != "float" for v in coefs)):
        # whole-valued: exact, in fractions, at the rounded point
        return _EXACT[op](sum(a * round(point[v]) for v, a in coefs.items()) + sum(w * b for w, b in bits) + const)
    s = F(1) if mode == "loose" else scale_of(list(coefs.values()) + [w for w, _ in bits],
                                              [a for v, a in coefs.items() if kinds[v] == "float"])
    value = float(s * (sum(a * F(point[v]) for v, a in coefs.items()) + sum(w * b for w, b in bits) + const))
    activity = float(s) * (sum(abs(float(a) * point[v]) for v, a in coefs.items())
                           + sum(abs(float(w) * b) for w, b in bits) + abs(float(const)))
    tol = ABS_TOL + REL_TOL * activity
    m = 0.0 if mode == "loose" else MARGIN
    short = {"<=": value, "<": value + m, ">=": -value, ">": m - value, "==": abs(value),
             "!=": m - abs(value)}[op]
    if mode == "loose" or (stated and op in ("<=", ">=", "==")):
        return short <= tol
    # a strict side and "!=" are the negations of ">=", "<=" and "==": true on the split
    return short <= m / 2 if op in ("<", ">", "!=") else short < m / 2


def truth(node, point, kinds, mode="documented", stated=False):
    """True, False or None (decided by neither side of a margin) at the point.
    `stated`: node is a constraint of its own."""
    kind = node[0]
    if kind == "bool":
        return node[1]
    if kind == "not":
        t = truth(node[1], point, kinds, mode)
        return None if t is None else not t
    if kind in ("and", "or", "imp"):
        a = truth(node[1], point, kinds, mode)
        if kind == "imp":
            a = None if a is None else not a
        b = truth(node[2], point, kinds, mode)
        if kind == "and":
            return False if False in (a, b) else True if (a, b) == (True, True) else None
        return True if True in (a, b) else False if (a, b) == (False, False) else None
    if kind == "cmp":
        if logical_equality(node):
            a, b = truth(node[2], point, kinds, mode), truth(node[3], point, kinds, mode)
            if a is None or b is None:
                return None
            return (a == b) if node[1] == "==" else (a != b)
        coefs, conds, const = difference(node[2], node[3])
        options = []
        for n, w in conds:
            t = truth(n, point, kinds, mode)
            options.append([(w, 1)] if t else [(w, 0)] if t is False else [(w, 0), (w, 1)])
        combos = list(itertools.product(*options))
        if all(reading_holds(node[1], coefs, list(bits), const, point, kinds, mode, stated) for bits in combos):
            return True
        if stated:
            return False
        if all(reading_holds(NEGATED[node[1]], coefs, list(bits), const, point, kinds, mode) for bits in combos):
            return False
        return None
    return truth(as_condition(node), point, kinds, mode)


@dataclass
class Violation:
    kind: str  # "missing", "bound", "integrality", "constraint", "objective term", "objective value"
    detail: str


def check_point(model, solution, reported, mode="documented"):
    """What is wrong with a returned point (solution by column name) and its
    reported objective; empty when it satisfies the model (read by `mode`,
    see reading_holds)."""
    out = []
    point = {}
    for v in model.vars:
        x = column_value(solution, v.name)
        if x is None:
            out.append(Violation("missing", f"no value for {v.name} in the solution"))
            continue
        x = float(x)
        point[v.name] = x
        for bound, bad in ((v.lo, v.lo is not None and x < float(v.lo)), (v.hi, v.hi is not None and x > float(v.hi))):
            if bad and abs(x - float(bound)) > ABS_TOL + REL_TOL * abs(float(bound)):
                out.append(Violation("bound", f"{v.name} = {x!r} outside {decl_text(v)}"))
        if v.kind != "float" and abs(x - round(x)) > ABS_TOL:
            out.append(Violation("integrality", f"{v.name} = {x!r} is not whole"))
    if out:
        return out
    kinds = model.kinds
    for i, (label, node) in enumerate(model.constraints):
        t = truth(node, point, kinds, mode, stated=True)
        if t is not True:
            name = label or f"constraint {i + 1}"
            out.append(Violation(f"constraint {how_it_fails(node, point, kinds, True)}",
                                 f"{name}: {fmt(node)} is {'false' if t is False else 'undecided'}"
                                 f" at the point ({reading_of(node, point)})"))
    coefs, conds, const = linear(model.objective)
    value = sum(float(a) * point[v] for v, a in coefs.items()) + float(const)
    for n, w in conds:
        t = truth(n, point, kinds, mode)
        if t is None:
            out.append(Violation(f"objective term {how_it_fails(n, point, kinds, None)}",
                                 f"({fmt(n)}) is neither true nor false at the point ({reading_of(n, point)})"))
            return out
        value += float(w) * t
    if reported is None or not math.isfinite(reported):
        out.append(Violation("objective value", f"reported objective {reported!r}"))
    elif abs(value - reported) > 1e-6 * max(1.0, abs(value)):
        out.append(Violation("objective value", f"reported {reported!r}, the point gives {value!r}"))
    return out


def how_it_fails(node, point, kinds, want):
    """Which reading the point would pass (want: the truth needed, None: either)."""
    for mode, why in (("loose", "(a strict side held by less than its margin)"),):
        t = truth(node, point, kinds, mode)
        if (t is want) if want is not None else (t is not None):
            return why
    return "(violated)"


def reading_of(node, point):
    """The value of lhs - rhs of every arithmetic comparison in node, for messages."""
    found = []

    def walk(n):
        if n[0] == "cmp" and not logical_equality(n):
            coefs, conds, const = difference(n[2], n[3])
            if not conds:
                d = sum(float(a) * point[v] for v, a in coefs.items()) + float(const)
                found.append(f"{fmt(n)}: lhs-rhs = {d:.9g}")
        for child in n[1:]:
            if isinstance(child, tuple):
                walk(child)
            elif isinstance(child, list):
                for c in child:
                    walk(c)
    walk(node)
    return "; ".join(found[:4])


def column_value(solution, name):
    """The value of a variable's column: scalars bear their name; an element
    y[1] is y_1 on SciPy and y[1] on Gurobi."""
    if not solution:
        return None
    for key in (name, re.sub(r"\[(.*?)\]", r"_\1", name)):
        if key in solution:
            return solution[key]
    return None


# ------------------------------------------------------------------ generation

INT_COEFS = [1, 1, 1, 2, 3, -1, -1, -2, -3]
FRAC_COEFS = [F(1, 2), F(3, 2), F(-1, 2), F(-3, 2), F(5, 2)]
OPS = ["<", "<=", ">", ">=", "==", "!="]
OP_WEIGHTS = [3, 3, 3, 3, 1, 2]  # equalities rarely hold between random sides
NAMES = ["x", "y", "z", "w"]


def _coef(r):
    return F(r.choice(FRAC_COEFS)) if r.random() < 0.25 else F(r.choice(INT_COEFS))


def _const(r):
    return F(r.randint(-4, 6)) if r.random() < 0.65 else F(r.randint(-9, 13), 2)


def _term(c, name):
    return ("var", name) if c == 1 else ("scale", c, ("var", name))


# Magnitudes: each model takes one scale (the limits of whole forms, 1e6 for
# the factor and 1e9 for a coefficient after it, hold within a model).
#   "big":    integer coefficients times 1e3 .. 1e7 (with the range of each
#             variable kept small, big-M constants stay within what the
#             solvers read exactly)
#   "small":  coefficients of 1e-3 (thousandths)
#   "offset": one variable near 2**31 (whole rows with sides near 2**31)
#   "wide":   float variables with coefficients in the thousands, strict
#             comparisons and '!=' whose sides are tens of thousands
#   "edge":   numbers at the edges of what doubles hold (EdgeGenerator)
MAGNITUDES = ["big", "small", "offset", "wide"]


class Generator:
    def __init__(self, seed, mixed=False, magnitude=None):
        self.r = random.Random(seed)
        self.mixed = mixed
        self.magnitude = magnitude
        self.scale = F(1)
        if magnitude == "big":
            self.scale = F(self.r.choice([10 ** 3, 10 ** 5, 10 ** 7]))
        elif magnitude == "wide":
            self.scale = F(self.r.choice([1250, 2500, 4000]))

    def coef(self):
        r = self.r
        if self.magnitude == "small":
            return F(r.choice([1, 2, 3, -1, -2, 7, 999, -1001]), 1000)
        if self.magnitude in ("big", "wide"):
            return F(r.choice(INT_COEFS)) * (self.scale if r.random() < 0.7 else 1)
        if self.magnitude == "offset":
            # HiGHS reads rows past about 1e10 with a tolerance below their rounding
            return F(r.choice(INT_COEFS))
        return _coef(r)

    def const(self):
        c = _const(self.r)
        if self.magnitude in ("big", "wide"):
            return c * self.scale
        return c

    def variables(self):
        r = self.r
        n = r.randint(2, 4)
        kinds = [r.choice(["int", "int", "int", "bool"]) for _ in range(n)]
        if self.mixed:
            kinds = [r.choice(["int", "int", "float", "float", "bool"]) for _ in range(n)]
            kinds[r.randrange(n)] = "float"
        if self.magnitude == "wide":
            kinds[r.randrange(n)] = "float"
        # one integer variable near 2**31: rows with sides near 2**31
        base = 2 ** 31 - 10 if self.magnitude == "offset" else 0
        if base:
            kinds[0] = "int"
        out = []
        for name, kind in zip(NAMES, kinds):
            if kind == "bool":
                out.append(Var(name, "bool", F(0), F(1)))
            elif kind == "int":
                lo = r.randint(-5, 4)
                lo2 = base + lo if not out else lo
                out.append(Var(name, "int", F(lo2), F(min(8, lo + r.randint(0, 6)) + lo2 - lo)))
            else:
                lo = F(r.randint(-8, 6), 2) if r.random() < 0.4 else F(r.randint(-4, 3))
                hi = min(F(8), lo + (F(r.randint(1, 12), 2) if r.random() < 0.4 else F(r.randint(1, 6))))
                out.append(Var(name, "float", lo, hi))
        return out

    def lin(self, names, with_const):
        r = self.r
        picked = r.sample(names, r.randint(1, min(3, len(names))))
        terms = [_term(self.coef(), n) for n in picked]
        if with_const:
            c = self.const()
            if c:
                terms.append(("num", c))
        return terms[0] if len(terms) == 1 else ("add", terms)

    def threshold(self, node):
        """A constant inside the range of a linear node, so that comparisons go both ways."""
        r = self.r
        bounds = {v.name: (v.lo, v.hi) for v in self.vars}
        coefs, _, const = linear(node)
        lo = const + sum(min(a * bounds[v][0], a * bounds[v][1]) for v, a in coefs.items())
        hi = const + sum(max(a * bounds[v][0], a * bounds[v][1]) for v, a in coefs.items())
        if r.random() < 0.2:
            return self.const()
        t = lo + (hi - lo) * F(r.randint(1, 7), 8)
        if self.magnitude == "small":
            return F(round(t * 1000), 1000)
        if self.magnitude == "wide" and r.random() < 0.5:
            return F(round(t * 4), 4)  # 7501.25 beside 2500*y
        return F(round(t * 2), 2) if r.random() < 0.3 else F(round(t))

    def comparison(self):
        r = self.r
        names = [v.name for v in self.vars]
        op = r.choices(OPS, OP_WEIGHTS)[0]
        u = r.random()
        if u < 0.65:
            lin = self.lin(names, r.random() < 0.3)
            return ("cmp", op, lin, ("num", self.threshold(lin)))
        left = r.sample(names, r.randint(1, len(names) - 1))
        rest = [n for n in names if n not in left]
        if u < 0.9:
            return ("cmp", op, self.lin(left, r.random() < 0.3), self.lin(rest, r.random() < 0.4))
        lin = self.lin(names, False)
        return ("cmp", op, ("num", self.threshold(lin)), lin)  # a constant on the left: 5 >= y

    def condition(self, depth, composite=False):
        r = self.r
        bools = [v.name for v in self.vars if v.kind == "bool"]
        if not composite and (depth <= 0 or r.random() < 0.4):
            if bools and r.random() < 0.15:
                return ("var", r.choice(bools))
            return self.comparison()
        kinds = ["not", "and", "or", "or", "imp", "imp", "ne", "eq"]
        kind = r.choices(kinds, [1, 1, 3, 3, 2, 2, 1.5, 1] if composite else [1] * len(kinds))[0]
        if kind == "not":
            return ("not", self.condition(depth - 1))
        a, b = self.condition(depth - 1), self.condition(depth - 1)
        if kind in ("ne", "eq"):
            return ("cmp", "!=" if kind == "ne" else "==", as_condition(a), as_condition(b))
        return (kind, a, b)

    def count(self):
        r = self.r
        n = r.randint(2, 3)
        terms = [self.comparison() if r.random() < 0.8 else self.condition(1, composite=True) for _ in range(n)]
        op = r.choices(OPS, OP_WEIGHTS)[0]
        # a threshold the count can reach on either side
        k = F(r.randint(0 if op in (">=", ">") else 1, n - 1 if op in (">=", ">") else n))
        if r.random() < 0.25:
            k += F(1, 2) if op in (">=", ">") else F(-1, 2)
        return ("cmp", op, ("add", terms), ("num", k))

    def valued_row(self):
        r = self.r
        names = [v.name for v in self.vars]
        lin = self.lin(names, False)
        w = F(r.choice([1, 2, 3, 5, -1, -2, -4])) if r.random() < 0.8 else F(r.choice([1, 3, -3]), 2)
        terms = (lin[1] if lin[0] == "add" else [lin]) + [scaled(w, self.comparison())]
        return ("cmp", r.choices(OPS, OP_WEIGHTS)[0], ("add", terms), ("num", self.threshold(lin)))

    def constraint(self):
        u = self.r.random()
        if u < 0.3:
            return self.comparison()
        if u < 0.7:
            return self.condition(self.r.randint(1, 2), composite=True)
        if u < 0.85:
            return self.count()
        return self.valued_row()

    def objective(self):
        r = self.r
        terms = []
        for v in self.vars:
            if r.random() < 0.8:
                c = F(r.choice([1, 2, 3, -1, -2, -3])) if r.random() < 0.8 else _coef(r)
                terms.append(_term(c, v.name))
        if not terms:
            terms.append(("var", self.vars[0].name))
        # with magnitudes, a comparison used as a value in most objectives
        if r.random() < (0.7 if self.magnitude else 0.4):
            w = F(r.choice([1, 2, 3, 5, 6, -1, -2, -4, -5]))
            cond = self.comparison() if r.random() < 0.8 else self.condition(1, composite=True)
            terms.append(scaled(w, cond))
        return terms[0] if len(terms) == 1 else ("add", terms)

    def model(self):
        self.vars = self.variables()
        sense = self.r.choice(["minimize", "maximize"])
        objective = self.objective()
        constraints = []
        for i in range(self.r.choice([1, 2, 2, 3, 3, 4])):
            label = f"c{i}" if self.r.random() < 0.3 else None
            constraints.append((label, self.constraint()))
        return Model(self.vars, sense, objective, constraints)


# ------------------------------------------------------------------ numbers at the edges
#
# Small pure-integer models whose numbers sit where doubles and the solvers'
# tolerances run out: one variable offset near 1e6, 1e9, 2**31, 2**37 or
# 2**53 over a domain of at most five values (tied to a small variable u by
# "link: x - u == offset", as a model reads such a column's distance from its
# offset), coefficients from 1e-10 to 2**31 and near-whole ones like
# 0.9999999999, and thresholds at a witness point of the box or a hair from
# it. Every number is printed as the decimal of a double, so the text the
# package reads and the fractions the reference enumerates are the same.

EDGE_OFFSETS = [10 ** 6, 10 ** 9, 2 ** 31, 2 ** 37, 2 ** 53 - 8, -10 ** 6, -10 ** 9, -2 ** 31, -2 ** 37]
# coefficients of the offset variable, and of the small ones
EDGE_NEAR = [F(1), F(-1), F(2), F(3), F("0.9999999999"), F("1.0000000001"), F("0.125"), F("0.1"), F(-1, 2),
             F("0.3333333333"), F(10 ** 6)]
EDGE_COEFS = [F(1), F(-1), F(2), F(-3), F("1e-10"), F("1e-9"), F("1e-6"), F("0.001"), F("0.1"), F("0.3333333333"),
              F("0.9999999999"), F("1.0000000001"), F(1000), F(10 ** 6), F(2 ** 31), F(-2 ** 31), F(2 ** 31 - 1)]
# how far a threshold lies from the value at a witness point
EDGE_HAIRS = [F(0), F(0), F(0), F(1, 2), F(-1, 2), F(1), F(-1), F("1e-6"), F("-1e-6"), F("1e-9"), F("-1e-9"),
              F("1e-12")]


def as_double(v):
    """The fraction of the double nearest v, printed exactly by fmt_num."""
    v = F(v)
    if v.denominator == 1 and abs(v) <= 2 ** 53:
        return v
    return F(repr(float(v)))


class EdgeGenerator(Generator):
    def __init__(self, seed):
        super().__init__(seed, magnitude="edge")

    def variables(self):
        r = self.r
        n = r.randint(2, 3)
        offset = r.choice(EDGE_OFFSETS)
        width = r.randint(1, 4)
        out = [Var("x", "int", F(offset), F(offset + width))]
        for name in NAMES[1:n]:
            if r.random() < 0.3:
                out.append(Var(name, "bool", F(0), F(1)))
            else:
                lo = r.randint(-4, 2)
                out.append(Var(name, "int", F(lo), F(lo + r.randint(0, 4))))
        out.append(Var("u", "int", F(0), F(width)))
        self.offset = offset
        return out

    def lin(self, names, with_const):
        r = self.r
        names = [n for n in names if n != "u"] or names
        picked = r.sample(names, r.randint(1, min(3, len(names))))
        terms = [_term(r.choice(EDGE_NEAR if n == "x" else EDGE_COEFS), n) for n in picked]
        if with_const:
            c = self.const()
            if c:
                terms.append(("num", c))
        return terms[0] if len(terms) == 1 else ("add", terms)

    def const(self):
        r = self.r
        return as_double(F(r.randint(-4, 6)) * r.choice([1, 1, 10 ** 6, F("1e-9")]))

    def threshold(self, node):
        """The value of the node at a random point of the box, or a hair from it."""
        r = self.r
        coefs, _, const = linear(node)
        value = const + sum(a * r.randint(int(v.lo), int(v.hi)) for v in self.vars for n, a in coefs.items()
                            if n == v.name)
        return as_double(value + r.choice(EDGE_HAIRS))

    def objective(self):
        r = self.r
        terms = [_term(F(r.choice([1, 2, 3, -1, -2, -3])), v.name) for v in self.vars
                 if v.name != "x" and r.random() < 0.8] or [("var", "u")]
        if r.random() < 0.7:
            cond = self.comparison() if r.random() < 0.8 else self.condition(1, composite=True)
            terms.append(scaled(F(r.choice([1, 2, 3, -1, -2, -4])), cond))
        return terms[0] if len(terms) == 1 else ("add", terms)

    def model(self):
        m = super().model()
        link = ("cmp", "==", ("add", [("var", "x"), ("scale", F(-1), ("var", "u"))]), ("num", F(self.offset)))
        m.constraints.insert(0, ("link", link))
        return m


def generate(seed, mixed=False, magnitude=None):
    """The OPL text of the seed's model; read back by parse() for the reference.
    `magnitude`: one of MAGNITUDES, or None for the small models."""
    gen = EdgeGenerator(seed) if magnitude == "edge" else Generator(seed, mixed, magnitude)
    text = gen.model().text()
    # the reference reads the very text the package gets
    assert parse(text).text() == text, text
    return text


# ------------------------------------------------------------------ solving and judging

@dataclass
class Outcome:
    status: str
    objective: float | None = None
    solution: dict | None = None
    message: str | None = None

    names: list | None = None  # the model's variables, to show the point by

    def brief(self):
        if self.status == "OPTIMAL":
            return f"OPTIMAL {self.objective!r} at {self.point()}"
        return f"{self.status}" + (f" ({self.message})" if self.message else "")

    def point(self):
        sol = self.solution or {}
        names = self.names if self.names is not None else list(sol)
        return "{" + ", ".join(f"{n}={float(column_value(sol, n))!r}" for n in names
                               if column_value(sol, n) is not None) + "}"


ROADS = ["scipy", "gurobi", "scipy-program", "gurobi-program"]


def run_program(text, solver):
    """The results of the exported program of a model text, run on its own."""
    from solving import run_program as program_results

    return program_results(text, None, solver)


def solve(text, solver):
    """The package's answer for a model text, exceptions included; a solver
    named "scipy-program" or "gurobi-program" runs the exported program."""
    import vantel

    if solver.endswith("-program"):
        try:
            res = run_program(text, solver[:-len("-program")])
        except ImportError:
            raise
        except Exception as exc:
            return Outcome("EXCEPTION", message=f"{type(exc).__name__}: {exc}")
        obj = res.get("objective_value")
        return Outcome(res.get("status"), None if obj is None else float(obj), res.get("solution"),
                       res.get("message"), [v.name for v in parse(text).vars])
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "m.mod")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        try:
            res = vantel.solve(path, solver=solver)
        except ImportError:
            raise
        except Exception as exc:  # a valid model refused is a fault too
            if type(exc).__name__ == "GurobiUnavailableError":
                raise
            return Outcome("EXCEPTION", message=f"{type(exc).__name__}: {exc}")
    obj = res.get("objective_value")
    return Outcome(res.get("status"), None if obj is None else float(obj), res.get("solution"), res.get("message"),
                   [v.name for v in parse(text).vars])


@dataclass
class Failure:
    solver: str
    kind: str
    detail: str


# ------------------------------------------------------------------ the contract's refusals

WHOLE_LIMIT = 2 ** 53      # whole numbers every double holds
LARGEST_WHOLE = 10 ** 15   # a whole coefficient (or big-M) the solvers refuse
SHIFT_FROM = 10 ** 5       # an integer column this far from zero goes to the solvers shifted


def _held(n):
    try:
        return abs(n) <= WHOLE_LIMIT or float(n) == n
    except OverflowError:
        return False


def _cmps(node, stated):
    """(comparison node, stated) of every comparison of numbers under node: stated where the
    constraint is the comparison itself (its row is written as such), not inside a logical form."""
    if node[0] == "cmp" and not logical_equality(node):
        yield node, stated and node[1] != "!="  # != is a logical form of two strict sides
        for side in node[2:4]:
            yield from _cmps(side, False)
        return
    for child in node[1:]:
        if isinstance(child, tuple):
            yield from _cmps(child, False)
        elif isinstance(child, list):
            for c in child:
                if isinstance(c, tuple):
                    yield from _cmps(c, False)


def contract_refusal(model):
    """Why docs/numbers.md lets the model be refused (None: it must be answered), read from the
    numbers as written: a comparison whose whole form has a coefficient of 1e15 or more, a threshold
    no double holds (a stated row's side moved over shifted columns), two terms or more reaching past
    2**53 over the box, or (in a logical form) a big-M near 1e15."""
    if not model.pure_integer:
        return None
    box = {v.name: ((0, 1) if v.kind == "bool" else (v.lo, v.hi)) for v in model.vars}
    nodes = [(node, True) for _, node in model.constraints] + [(model.objective, False)]
    for top, stated in nodes:
        for (_, op, left, right), alone in _cmps(top, stated):
            coefs, conds, const = difference(left, right)
            terms = [(box[v], w) for v, w in coefs.items()] + [((0, 1), w) for _, w in conds]
            terms = [(b, w) for b, w in terms if w]
            if not terms:
                continue
            side = -const
            shifted = []
            for (lo, hi), w in terms:
                far = alone and lo is not None and hi is not None and (lo >= SHIFT_FROM or hi <= -SHIFT_FROM)
                shifted.append(far)
                if far:
                    side -= w * lo
            scale = _lcm_den([w for _, w in terms])
            whole = [int(w * scale) for _, w in terms]
            g = math.gcd(*whole)
            whole = [w // g for w in whole]
            t = side * scale / g
            if max(abs(w) for w in whole) >= LARGEST_WHOLE:
                return "a whole coefficient of 1e15 or more"
            if t.denominator == 1 or op not in ("==", "!="):
                t = math.floor(t) if op in ("<=", ">", "==", "!=") else math.ceil(t)
                if not (_held(t) and _held(t + 1) and _held(t - 1)):
                    return "a whole threshold no double holds"
            reach = sum(abs(w) * ((hi - lo) if far else max(abs(lo), abs(hi)))
                        for ((lo, hi), _), w, far in zip(terms, whole, shifted) if lo is not None and hi is not None)
            if len(whole) > 1 and reach > WHOLE_LIMIT:
                return "terms that reach past 2**53"
            if not alone and reach + abs(t) >= LARGEST_WHOLE // 10:
                return "a big-M near 1e15"
    return None


def point_str(point):
    return "{" + ", ".join(f"{k}={fmt_num(v)}" for k, v in point.items()) + "}"


def rel_close(a, b, rel):
    return abs(a - b) <= rel * max(1.0, abs(a), abs(b))


def is_refusal(out):
    return out.status == "EXCEPTION" and (out.message.startswith("SemanticError") or (
        out.message.startswith("ValueError") and "rescale" in out.message.lower()))


def refusals_of(text, outcomes):
    """(road, the contract's reason) of each road that refused the model as the contract lets it."""
    allowed = contract_refusal(parse(text))
    return [(s, allowed) for s, o in outcomes.items() if allowed is not None and is_refusal(o)]


def judge_one(model, solver, out, expected):
    """Failures of one back end's outcome: expected is (optimum or None, point) for
    pure-integer models, or the grid's (best, point) for mixed ones."""
    fails = []
    best = expected[0]
    if out.status == "EXCEPTION":
        if out.message.startswith("SemanticError") or (out.message.startswith("ValueError")
                                                       and "rescale" in out.message.lower()):
            # a refusal: its kind is the reason it gives
            why = re.sub(r"'[^']*'|\d[\d.e+-]*", "_", re.sub(r"^.*?\(.*?, Line \d+\): ", "", out.message))
            return [Failure(solver, "refused:" + " ".join(why.split()[:12]), out.message)]
        return [Failure(solver, "exception", out.message)]
    if model.pure_integer:
        want = "INFEASIBLE" if best is None else "OPTIMAL"
        if out.status != want:
            kind = f"{out.status} for " + ("an infeasible model" if want == "INFEASIBLE" else "a feasible model")
            fails.append(Failure(solver, kind, f"got {out.brief()}"
                                 + (f", optimum {fmt_num(best)} at {point_str(expected[1])}" if best is not None else "")))
        elif best is not None and (out.objective is None or abs(out.objective - float(best)) > 1e-6 * max(1.0, abs(float(best)))):
            maximize = model.sense == "maximize"
            beyond = out.objective is not None and ((out.objective > best) if maximize else (out.objective < best))
            kind = "optimum beyond the true one" if beyond else "optimum cut off"
            fails.append(Failure(solver, kind, f"got {out.brief()}, optimum {fmt_num(best)} at {point_str(expected[1])}"))
    else:
        if out.status not in ("OPTIMAL", "INFEASIBLE"):
            # bounded models: no other status is an answer
            fails.append(Failure(solver, f"{out.status} for a bounded model", f"got {out.brief()}"))
        elif best is not None and out.status != "OPTIMAL":
            fails.append(Failure(solver, f"{out.status} for a model with a feasible point",
                                 f"got {out.brief()}, feasible point {point_str(expected[1])} with objective {fmt_num(best)}"))
        elif best is not None and out.objective is not None:
            worse = out.objective < best if model.sense == "maximize" else out.objective > best
            # the solvers stop within a relative gap of 1e-4 of the optimum
            if worse and not rel_close(out.objective, float(best), 1e-4):
                fails.append(Failure(solver, "optimum worse than a known point",
                                     f"got {out.brief()}, point {point_str(expected[1])} gives {fmt_num(best)}"))
    if out.status == "OPTIMAL":
        for v in check_point(model, out.solution, out.objective):
            fails.append(Failure(solver, f"returned point: {v.kind}", f"{v.detail}; got {out.brief()}"))
    return fails


def judge(text, solvers, outcomes=None):
    """(failures, outcomes, what was expected) of one model text on the back ends:
    a pure-integer model's exact optimum (every comparison over whole values is
    read exactly), a mixed one's points read by the contract (reading_holds)."""
    model = parse(text)
    if model.pure_integer:
        expected = enumerate_optimum(model)
        want = ("INFEASIBLE" if expected[0] is None
                else f"OPTIMAL {fmt_num(expected[0])} (e.g. at {point_str(expected[1])})")
    else:
        expected = enumerate_optimum(model, vscale=2, limit=60_000)
        want = ("a point that satisfies the model, the same optimum on every back end"
                + (f", no worse than {fmt_num(expected[0])} (reached at {point_str(expected[1])})"
                   if expected[0] is not None else ""))
    outcomes = outcomes or {s: solve(text, s) for s in solvers}
    fails = []
    allowed = contract_refusal(model)
    refused = [s for s in solvers if is_refusal(outcomes[s])]
    for s in solvers:
        if s in refused and allowed is not None:
            continue  # counted apart (refusals_of)
        fails += judge_one(model, s, outcomes[s], expected)
    if refused and len(refused) < len(solvers):
        fails.append(Failure("roads", "refused on some roads only",
                             f"refused on {', '.join(refused)}; answered on "
                             + ", ".join(s for s in solvers if s not in refused)))
    if len(solvers) == 2 and not model.pure_integer:
        a, b = (outcomes[s] for s in solvers)
        if a.status != b.status:
            fails.append(Failure("both", "back ends disagree on status", f"{solvers[0]}: {a.brief()}; "
                                                                         f"{solvers[1]}: {b.brief()}"))
        elif a.status == "OPTIMAL" and not rel_close(a.objective, b.objective, 1e-4):
            fails.append(Failure("both", "back ends disagree on the optimum", f"{solvers[0]}: {a.brief()}; "
                                                                              f"{solvers[1]}: {b.brief()}"))
    return fails, outcomes, want


# ------------------------------------------------------------------ shrinking

def _smaller(model):
    """Models one step simpler: a constraint dropped, a constraint replaced by a
    part of it, the objective's condition or a term dropped, an unused variable dropped."""
    cs = model.constraints
    for i in range(len(cs)):
        yield Model(model.vars, model.sense, model.objective, cs[:i] + cs[i + 1:])
    for i, (label, node) in enumerate(cs):
        parts = [p for p in node[1:] if isinstance(p, tuple) and is_boolean(p)]
        if node[0] == "cmp" and node[2][0] == "add":
            terms = node[2][1]
            parts += [("cmp", node[1], ("add", terms[:j] + terms[j + 1:]) if len(terms) > 2
                       else terms[1 - j], node[3]) for j in range(len(terms))]
        for p in parts:
            yield Model(model.vars, model.sense, model.objective, cs[:i] + [(label, p)] + cs[i + 1:])
    obj = model.objective
    if obj[0] == "add":
        for j in range(len(obj[1])):
            rest = obj[1][:j] + obj[1][j + 1:]
            yield Model(model.vars, model.sense, rest[0] if len(rest) == 1 else ("add", rest), cs)
    used = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", model.text().split("\n", len(model.vars))[-1]))
    for v in model.vars:
        if v.name not in used and len(model.vars) > 1:
            yield Model([u for u in model.vars if u is not v], model.sense, model.objective, cs)


def shrink(text, still_fails, rounds=50):
    """A smaller model text for which still_fails(text) holds, found greedily."""
    model = parse(text)
    for _ in range(rounds):
        for smaller in _smaller(model):
            t = smaller.text()
            if still_fails(t):
                model = smaller
                break
        else:
            break
    return model.text()


# ------------------------------------------------------------------ command line

def _quiet():
    """Solver logs go to /dev/null (HiGHS and Gurobi write to the descriptors)."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)


def _run_seed(args):
    seed, mixed, solvers, do_shrink, magnitude = args
    text = generate(seed, mixed, magnitude)
    fails, outcomes, want = judge(text, solvers)
    counted = refusals_of(text, outcomes)
    if not fails:
        return seed, None, counted
    shrunk = text
    if do_shrink:
        kind = (fails[0].solver, fails[0].kind)

        def still(t):
            f, _, _ = judge(t, [s for s in solvers if s == kind[0]] or solvers)
            return any((x.solver, x.kind) == kind for x in f)

        shrunk = shrink(text, still)
    f2, o2, want2 = judge(shrunk, solvers) if shrunk != text else (fails, outcomes, want)
    return seed, {"text": text, "fails": [vars(f) for f in fails], "shrunk": shrunk,
                  "shrunk_fails": [vars(f) for f in f2],
                  "outcomes": {s: o.brief() for s, o in o2.items()}, "want": want2}, counted


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seeds", default="0:200", help="a:b, the seeds a..b-1")
    p.add_argument("--solver", default="both", choices=["scipy", "gurobi", "both"])
    p.add_argument("--programs", action="store_true", help="also run the exported program of each back end")
    p.add_argument("--mixed", action="store_true", help="models with float variables")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    p.add_argument("--no-shrink", action="store_true")
    p.add_argument("--magnitude", choices=MAGNITUDES + ["edge"], help="models at one of the magnitudes")
    p.add_argument("--max-print", type=int, default=1000, help="print at most this many failing seeds")
    args = p.parse_args(argv)
    a, b = (int(x) for x in args.seeds.split(":"))
    solvers = ["scipy", "gurobi"] if args.solver == "both" else [args.solver]
    if args.programs:
        solvers += [f"{s}-program" for s in solvers]
    work = [(s, args.mixed, solvers, not args.no_shrink, args.magnitude) for s in range(a, b)]
    import multiprocessing

    summary, examples, printed, failing, in_contract = {}, {}, 0, 0, {}
    with multiprocessing.get_context("fork").Pool(args.jobs, initializer=_quiet) as pool:
        for seed, rep, counted in sorted(pool.imap_unordered(_run_seed, work, chunksize=4)):
            for road, why in counted:
                in_contract[(road, why)] = in_contract.get((road, why), 0) + 1
            if rep is None:
                continue
            failing += 1
            kinds = sorted({(f["solver"], f["kind"]) for f in rep["fails"]})
            for k in kinds:
                summary[k] = summary.get(k, 0) + 1
                if k not in examples or len(rep["shrunk"]) < len(examples[k][1]):
                    examples[k] = (seed, rep["shrunk"])
            if printed < args.max_print:
                printed += 1
                print(f"=== seed {seed}{' (mixed)' if args.mixed else ''}: "
                      + "; ".join(f"{s}: {k}" for s, k in kinds))
                print(rep["shrunk"] if rep["shrunk"] != rep["text"] else rep["text"], end="")
                if rep["shrunk"] != rep["text"]:
                    f0 = rep["fails"][0]
                    print(f"(shrunk from the seed's model, keeping [{f0['solver']}] {f0['kind']})")
                for s, o in rep["outcomes"].items():
                    print(f"  {s}: {o}")
                print(f"  expected: {rep['want']}")
                for f in rep["shrunk_fails"]:
                    print(f"  - [{f['solver']}] {f['kind']}: {f['detail']}")
                print(flush=True)
    print(f"=== summary: {failing} of {b - a} seeds fail ({'mixed' if args.mixed else 'pure-integer'}, "
          f"{'+'.join(solvers)})")
    for (s, k), n in sorted(summary.items(), key=lambda kv: (-kv[1], kv[0])):
        print(f"  {n:5d}  [{s}] {k}   (smallest: seed {examples[(s, k)][0]})")
    print("=== refused as the contract lets them (not failures):")
    for (s, why), n in sorted(in_contract.items()):
        print(f"  {n:5d}  [{s}] {why}")
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main())
