"""A seeded fuzz harness for the front end and both generators.

Every input is a small Python program (its text is the reproducer), made from
a seed and its number alone, of one of two kinds:

- model texts, made from the grammar or taken from the test corpus and
  damaged token by token (tokens deleted, repeated, swapped; `<>`, empty and
  reversed ranges, numbers past the float and integer limits, deep nesting,
  labels everywhere), taken through parsing, both generators' program text
  and the problem record and, when small, `vantel.solve` on both back ends;
- calls of the generators' methods (every one the classes show) with odd
  arguments, on new and built generators, subclasses among them, with their
  attributes reassigned between calls;
- bounded work: nests of loops whose product is large (sums, foralls, min
  over loops, a dexpr read in a forall, ranges that read outer loops, sets
  and arrays of sets from data), each built on both back ends under a short
  deadline, which every build must keep within a second or so; and SIGINT
  sent during a build, which must end it within a second and leave the
  process solving a small model rightly.
- families aimed at what those miss: numbers at the ends of the double range
  (5e-324 to 1.8e308, both signs) in every comparison and place; data texts
  with lone surrogates and data files with odd bytes and encodings, whose
  errors must name the data file; whole generated models with their data,
  solved on both back ends, whose answers must agree; and nodes of every kind
  that hold themselves or nest 40,000 deep along any child field, given to
  every method.

A child process runs a batch of inputs and says which one it starts; the
parent watches it. A signal, a sanitizer report, an exit code, an input that
runs past its time or a SystemError is a finding, printed with its program.
A clean Python exception is what odd input is allowed to give (a MemoryError
too: a model may honestly ask for more columns than there is memory).

    python tests/fuzzing.py [--seconds 60] [--seed 7] [--jobs 2] [--timeout 10]
"""
import argparse
import copy
import itertools
import json
import logging
import os
import queue
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

# ---------------------------------------------------------------------------
# The names an input's program sees (run in the child, and in a reproducer).
# ---------------------------------------------------------------------------


class IntSub(int):
    def __repr__(self):
        return f"IntSub({int(self)})"


class StrSub(str):
    def __hash__(self):
        return hash(str(self))


class ListSub(list):
    pass


class DictSub(dict):
    pass


class FloatSub(float):
    pass


class BadEq:
    """Equality and hashing raise: a callback native code must survive."""

    def __eq__(self, other):
        raise ValueError("no equality")

    def __hash__(self):
        raise ValueError("no hash")


class Shifty(str):
    """A text that empties the list it is read from when compared."""

    victim = None

    def __eq__(self, other):
        if isinstance(Shifty.victim, (list, dict)):
            Shifty.victim.clear()
        return str.__eq__(self, other)

    def __hash__(self):
        return str.__hash__(self)


def shifty_list():
    """A list that empties itself when native code compares its first element."""
    out = [Shifty("a"), "b", {"type": "number", "value": 1}]
    Shifty.victim = out
    return out


def cyc_list():
    out = [1, "a"]
    out.append(out)
    return out


def cyc_dict():
    out = {"type": "binop", "op": "+"}
    out["left"] = out
    out["right"] = {"type": "number", "value": 1}
    return out


def node_cycle(kind):
    """A node that holds itself: a `not` of itself, a sum of itself..."""
    shapes = {
        "not": {"type": "not", "value": None},
        "uminus": {"type": "uminus", "value": None},
        "binop": {"type": "binop", "op": "+", "left": None, "right": {"type": "number", "value": 1}},
        "implies": {"type": "binop", "op": "=>", "left": None, "right": {"type": "boolean_literal", "value": True}},
        "or": {"type": "or", "left": None, "right": None},
        "paren": {"type": "parenthesized_expression", "expression": None},
    }
    node = dict(shapes[kind])
    for key, value in list(node.items()):
        if value is None:
            node[key] = node
    return node


def deep_list(n):
    out = []
    for _ in range(n):
        out = [out]
    return out


def deep_node(n, kind="uminus"):
    node = {"type": "number", "value": 1}
    for _ in range(n):
        node = {"type": kind, "value": node} if kind != "binop" else \
            {"type": "binop", "op": "+", "left": node, "right": {"type": "number", "value": 1}}
    return node


def corpus():
    """The models of the test corpus, in a fixed order: [(model, data or None)]."""
    global _CORPUS
    if _CORPUS is None:
        import model_corpus
        cases = model_corpus.cases()
        _CORPUS = [cases[k] for k in sorted(cases)]
    return _CORPUS


_CORPUS = None


def _parsed(case):
    from vantel.vantel_core import OPLCompiler
    model, data = corpus()[case % len(corpus())]
    c = OPLCompiler()
    d = c.parse_data(data) if data else {}
    return c.parse_model(model, d), d


def _nodes(tree):
    """The dicts of a tree in pre-order (cycles and depth bounded)."""
    out, seen, stack = [], set(), [tree]
    while stack and len(out) < 5000:
        x = stack.pop()
        if id(x) in seen:
            continue
        seen.add(id(x))
        if isinstance(x, dict):
            out.append(x)
            stack.extend(reversed([v for v in x.values() if isinstance(v, (dict, list))]))
        elif isinstance(x, list):
            stack.extend(reversed([v for v in x if isinstance(v, (dict, list))]))
    return out


def _tree_of(obj):
    for attr in ("ast", "_fuzz_ast"):
        try:
            tree = getattr(obj, attr)
        except Exception:
            continue
        if isinstance(tree, dict):
            return tree
    return {}


def node_of(obj, k):
    """The k-th node of obj's own tree (the tree itself, not a copy)."""
    nodes = _nodes(_tree_of(obj))
    return nodes[k % len(nodes)] if nodes else {}


def damaged(obj, k, seed):
    """A copy of the k-th node of obj's tree with a few parts replaced or dropped."""
    from test_tarnwick_robust import mutate
    node = copy.deepcopy(node_of(obj, k))
    rnd = random.Random(seed)
    for _ in range(rnd.randint(1, 3)):
        mutate(node, rnd)
    return node


def graft(obj, k, value):
    """Put value in place of one field of the k-th node of obj's own tree."""
    node = node_of(obj, k)
    keys = sorted(node, key=str)
    if keys:
        node[keys[k % len(keys)]] = value


def name_of(obj, k):
    """The k-th name declared in obj's tree."""
    names = sorted({n["name"] for n in _nodes(_tree_of(obj)) if isinstance(n.get("name"), str)})
    return names[k % len(names)] if names else "x"


def own(obj, attr):
    """obj's own value of attr (None when it has none)."""
    try:
        return getattr(obj, attr)
    except Exception:
        return None


def _resized(value, how):
    if how == "none":
        return None
    if how == "junk":
        return [float("nan"), 2 ** 70, None, "x", cyc_list()]
    if isinstance(value, dict):
        items = list(value.items())
        if how == "short":
            return dict(items[:1])
        if how == "empty":
            return {}
        if how == "long":
            return dict(items + [(f"zz_{i}", len(items) + i) for i in range(5)])
        if how == "sub":
            return DictSub(value)
        return dict(reversed(items))
    try:
        items = list(value)
    except Exception:
        return value
    if how == "short":
        return items[:1]
    if how == "empty":
        return []
    if how == "long":
        return items + (items[-1:] or [0]) * 7
    if how == "sub":
        return ListSub(items)
    return items[::-1]


def reassign(obj, attr, how):
    """Set obj.attr to its own value made shorter, longer, reversed, ... or junk."""
    try:
        setattr(obj, attr, _resized(own(obj, attr), how))
    except Exception as exc:
        _seen(exc)


def _sub(cls, hook):
    """A subclass of cls whose methods the build calls by name run `hook` first."""
    def wrap(name):
        def method(self, *a, **k):
            hook(self)
            return getattr(super(sub, self), name)(*a, **k)
        return method
    names = [n for n in ("_add_code_line", "_build_variables", "_build_constraints", "_build_objective",
                         "_resolve_param_value", "_eval_expr", "_generate_data_declarations") if hasattr(cls, n)]
    sub = type(f"Fuzz{cls.__name__}", (cls,), {n: wrap(n) for n in names})
    return sub


HOOKS = {
    "plain": None,
    "shrink": lambda self: reassign(self, "var_names", "short"),
    "grow": lambda self: reassign(self, "var_names", "long"),
    "bounds": lambda self: reassign(self, "bounds", "short"),
    "nan": lambda self: reassign(self, "c", "junk"),
    "raise": lambda self: (_ for _ in ()).throw(ValueError("hook")),
}


def classes():
    from vantel import brackling, corvale, fellmark, glenvarr, tarnwick, wrenfold
    return {
        "SciPyCSCCodeGenerator": tarnwick.SciPyCSCCodeGenerator,
        "ProblemRecordBuilder": tarnwick.ProblemRecordBuilder,
        "GurobiCodeGenerator": fellmark.GurobiCodeGenerator,
        "SciPyCodeGeneratorBase": glenvarr.SciPyCodeGeneratorBase,
        "SciPyCodeGenerator": corvale.SciPyCodeGenerator,
        "ExpressionEvaluator": tarnwick.ExpressionEvaluator,
        "TupleSetHelper": brackling.TupleSetHelper,
        "SemanticError": wrenfold.SemanticError,
        "SparseRows": glenvarr.SparseRows,
        "DenseRows": glenvarr.DenseRows,
    }


def modules():
    from vantel import _frontend, brackling, corvale, fellmark, glenvarr, tarnwick, wrenfold
    return {"tarnwick": tarnwick, "fellmark": fellmark, "glenvarr": glenvarr, "brackling": brackling,
            "corvale": corvale, "wrenfold": wrenfold, "_frontend": _frontend}


BUILDERS = {"SciPyCSCCodeGenerator", "ProblemRecordBuilder", "GurobiCodeGenerator", "SciPyCodeGenerator",
            "SciPyCodeGeneratorBase"}


def make(cls_name, case, state="new", hook="plain"):
    """A generator of class cls_name over corpus model `case`, in `state`:
    new, variables (columns built) or built (record or program made)."""
    cls = classes()[cls_name]
    if HOOKS[hook] is not None and cls_name != "SciPyCodeGenerator":
        cls = _sub(cls, HOOKS[hook])
    ast, data = _parsed(case)
    try:
        obj = cls(ast, data)
    except Exception as exc:
        _seen(exc)
        return None
    steps = {"variables": ["_build_variables"], "built": ["build_problem", "build", "generate_code"]}
    for step in steps.get(state, []):
        if hasattr(obj, step):
            attempt(obj, step)
            break
    return obj


def attempt(obj, method, *args, **kwargs):
    """obj.method(*args): a clean exception is the input's own business."""
    try:
        return getattr(obj, method)(*args, **kwargs)
    except Exception as exc:
        _seen(exc)
        return None


def create(cls_name, *args):
    try:
        return classes()[cls_name](*args)
    except Exception as exc:
        _seen(exc)
        return None


def debug_logging():
    logging.getLogger().setLevel(logging.DEBUG)


def compile_all(model, data=None, solve=False):
    """A model text through the parsers, both programs, the SciPy build and
    the record, and (solve=True) vantel.solve on both back ends."""
    import vantel
    from vantel import tarnwick
    from vantel.vantel_core import OPLCompiler
    c = OPLCompiler()
    for solver in ("scipy", "gurobi"):
        try:
            c.compile_model(model, data, solver=solver)
        except Exception as exc:
            _seen(exc)
    try:
        d = c.parse_data(data) if data else {}
        ast = c.parse_model(model, d)
    except Exception as exc:
        _seen(exc)
        return
    for step in (lambda: tarnwick.SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(d)).build_problem(),
                 lambda: tarnwick.record_of(copy.deepcopy(ast), copy.deepcopy(d))):
        try:
            step()
        except Exception as exc:
            _seen(exc)
    if solve:
        for solver in ("scipy", "gurobi"):
            try:
                vantel.solve("fuzz.mod", "fuzz.dat" if data else None, solver=solver, model_text=model,
                             data_text=data)
            except Exception as exc:
                _seen(exc)


class Finding(Exception):
    pass


SEEN = {}


def _seen(exc):
    """Count a clean exception; a SystemError (here or in its chain) is a finding."""
    e, depth = exc, 0
    while e is not None and depth < 20:
        if isinstance(e, SystemError):
            frames = traceback.extract_stack() + traceback.extract_tb(e.__traceback__)
            where = [f'File "{fr.filename}", line {fr.lineno}' for fr in frames if fr.filename.startswith("<input")]
            raise Finding(f"{type(e).__name__}: {e}\n" + "\n".join(where[-1:])) from exc
        e, depth = (e.__cause__ or e.__context__), depth + 1
    name = type(exc).__name__
    SEEN[name] = SEEN.get(name, 0) + 1


# ---------------------------------------------------------------------------
# Model texts: made from the grammar, and damaged.
# ---------------------------------------------------------------------------

SPECIAL_NUMBERS = ["1e400", "-1e400", "-0.0", "0.0", "9223372036854775807", "9223372036854775808",
                   "-9223372036854775808", "-9223372036854775809", "18446744073709551616", "1e308", "4.9e-324",
                   "2147483648", "9007199254740993", "0", "-1", "infinity", "-infinity", "maxint", "1e-400",
                   "340282366920938463463374607431768211456", ".5", "5.", "1e", "0x10", "1_000"]
VOCAB = ["<>", "<", ">", "..", "[", "]", "{", "}", "(", ")", ";", ":", ",", "=", "==", "!=", "=>", "&&", "||",
         "!", "-", "+", "*", "/", "?", "#[", "]#", "...", "sum", "forall", "in", "int", "float", "float+",
         "dvar", "boolean", "range", "tuple", "string", "minimize", "maximize", "subject", "to", "dexpr", "key",
         "assert", "min", "max", "card", "sqrt", "abs", "div", "mod", "not", "and", "or", "infinity", "maxint",
         "true", "false", '""', '"a"', "execute", "using", "CP", "constraints", "{int}", "{string}"]

TOKEN = re.compile(
    r'"(?:[^"\\\n]|\\.)*"|//[^\n]*|/\*.*?\*/'
    r"|\d+\.(?!\.)\d*(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?|\d+(?:[eE][-+]?\d+)?"
    r"|[A-Za-z_]\w*\+?|\.\.\.|\.\.|=>|<=|>=|==|!=|&&|\|\||#\[|\]#|\S", re.S)


def tokens(text):
    """[(space before, token)] of a text; the text is their concatenation (plus the tail)."""
    out, pos = [], 0
    for m in TOKEN.finditer(text):
        out.append((text[pos:m.start()], m.group()))
        pos = m.end()
    return out, text[pos:]


def render(toks, tail=""):
    return "".join(s + t for s, t in toks) + tail


def _is_number(t):
    return bool(re.fullmatch(r"[\d.][\d.eE+-]*", t))


def _is_word(t):
    return bool(re.fullmatch(r"[A-Za-z_]\w*", t))


def _pick(rnd, toks, pred=lambda t: True):
    idx = [i for i, (_, t) in enumerate(toks) if pred(t)]
    return rnd.choice(idx) if idx else None


def _depth(rnd):
    return rnd.choice([3, 20, 100, 400, 1500, 5000])


def mutate_text(text, rnd):
    """One damage to a model or data text."""
    toks, tail = tokens(text)
    if not toks:
        return rnd.choice(VOCAB) + text
    n = len(toks)
    op = rnd.choice(["delete", "repeat", "swap", "swap_near", "span", "number", "number", "empty_tuple",
                     "range", "nest", "nest", "labels", "label", "word", "insert", "keyed", "empty_set"])
    i = rnd.randrange(n)
    if op == "delete":
        del toks[i:i + rnd.choice([1, 1, 2, 3])]
    elif op == "repeat":
        toks[i + 1:i + 1] = [(" ", toks[i][1])] * rnd.choice([1, 2, 5])
    elif op in ("swap", "swap_near"):
        j = min(n - 1, i + 1) if op == "swap_near" else rnd.randrange(n)
        toks[i], toks[j] = (toks[i][0], toks[j][1]), (toks[j][0], toks[i][1])
    elif op == "span":
        j = min(n, i + rnd.randint(1, 12))
        k = rnd.randrange(n)
        toks[k:k] = toks[i:j]
    elif op == "number":
        k = _pick(rnd, toks, _is_number)
        k = i if k is None else k
        toks[k] = (toks[k][0], rnd.choice(SPECIAL_NUMBERS))
    elif op == "empty_tuple":
        k = _pick(rnd, toks, lambda t: t == "[")
        if k is not None and k + 2 < n and rnd.random() < 0.7:
            end = next((m for m in range(k + 1, n) if toks[m][1] == "]"), k + 2)
            toks[k + 1:end] = [("", "<>")]
        else:
            toks.insert(i, (" ", rnd.choice(["<>", "<<>>", "<1>", "< >", "<,>"])))
    elif op == "range":
        k = _pick(rnd, toks, lambda t: t == "..")
        if k is not None and 0 < k < n - 1:
            if rnd.random() < 0.5:
                toks[k - 1], toks[k + 1] = (toks[k - 1][0], toks[k + 1][1]), (toks[k + 1][0], toks[k - 1][1])
            else:
                a, b = rnd.choice([("1", "0"), ("5", "1"), ("0", "-1"), ("3", "3"), ("-5", "-9"),
                                   ("0", "9223372036854775807"), ("-9223372036854775808", "0")])
                toks[k - 1], toks[k + 1] = (toks[k - 1][0], a), (toks[k + 1][0], b)
        else:
            toks.insert(i, (" ", rnd.choice(["1..0", "5..1", "0..-1"])))
    elif op == "nest":
        k = _pick(rnd, toks, lambda t: _is_word(t) or _is_number(t))
        k = i if k is None else k
        d, t = _depth(rnd), toks[k][1]
        style = rnd.choice(["paren", "not", "neg", "and", "plus", "times", "implies", "cond", "index"])
        if style == "paren":
            new = "(" * d + t + ")" * d
        elif style == "not":
            new = "!" * d + t
        elif style == "neg":
            new = "-" * d + t
        elif style == "and":
            new = " && ".join([t] * d)
        elif style == "plus":
            new = " + ".join([t] * d)
        elif style == "times":
            new = " * ".join([t] * d)
        elif style == "implies":
            new = " => ".join([t] * d)
        elif style == "cond":
            new = "(1 ? " * d + t + " : 0)" * d
        else:
            new = t + "[1]" * d
        toks[k] = (toks[k][0], new)
    elif op == "labels":
        count = 0
        for k in range(n - 1, -1, -1):
            if toks[k][1] in (";", "{", "}", ")", ":", ",") or rnd.random() < 0.1:
                toks.insert(k + 1, (" ", f"l{count}:"))
                count += 1
    elif op == "label":
        toks.insert(i, (" ", rnd.choice(["lbl:", "lbl: lbl:", "x:", "forall:", "sum:", "c[1]:", "l:"])))
    elif op == "word":
        words = [t for _, t in toks if _is_word(t)] or ["x"]
        k = _pick(rnd, toks, _is_word)
        k = i if k is None else k
        toks[k] = (toks[k][0], rnd.choice(words + VOCAB[-30:]))
    elif op == "insert":
        toks.insert(i, (" ", rnd.choice(VOCAB)))
    elif op == "keyed":
        toks.insert(i, (" ", rnd.choice(['#["a": 1, "b": 2]#', "#[<1>: 1]#", "#[<>: 1]#", "#[]#", "[]",
                                         '#[x: 1, x: 2]#', "<1, <2, <3>>>", "{<>}", "{<1>, <1>}"])))
    else:
        toks.insert(i, (" ", rnd.choice(["{}", "{ }", "[]", "[[]]", "{{}}", "1..0"])))
    return render(toks, tail)


def gen_model(rnd):
    """A model (and data) from the grammar: mostly valid, with odd values in places."""
    def num():
        if rnd.random() < 0.15:
            return rnd.choice(SPECIAL_NUMBERS[:19])
        return str(rnd.choice([0, 1, 2, 3, 5, 10, 1000])) if rnd.random() < 0.7 else repr(rnd.uniform(-5, 20))

    n = rnd.randint(0, 4)
    lines, data = [], []
    lo, hi = (1, n) if rnd.random() < 0.85 else rnd.choice([(3, 1), (1, 0), (0, 0)])
    lines.append(f"range I = {lo}..{hi};")
    strs = [f'"s{k}"' for k in range(rnd.randint(0, 3))]
    if rnd.random() < 0.5:
        lines.append("{string} S = ...;")
        data.append("S = {" + ", ".join(strs) + "};")
    else:
        lines.append("{string} S = {" + ", ".join(strs) + "};")
    size = max(0, hi - lo + 1)
    if rnd.random() < 0.5:
        lines.append("float p[I] = ...;")
        if rnd.random() < 0.5:
            data.append("p = [" + ", ".join(num() for _ in range(size)) + "];")
        else:
            data.append("p = #[" + ", ".join(f"{lo + k}: {num()}" for k in range(size)) + "]#;")
    else:
        lines.append("float p[I] = [" + ", ".join(num() for _ in range(size)) + "];")
    lines.append("float q[S] = ...;")
    data.append("q = #[" + ", ".join(f"{s}: {num()}" for s in strs) + "]#;")
    lines.append(f"int k = {rnd.choice(['2', '0', '-1', '9223372036854775807', 'card(S)', 'maxint'])};")
    tuples = rnd.random() < 0.4
    if tuples:
        lines.append("tuple T { string a; int b; float c; }")
        lines.append("{T} Ts = ...;")
        rows = [(rnd.choice(strs or ['"z"']), rnd.randint(-1, 3), num()) for _ in range(rnd.randint(0, 3))]
        data.append("Ts = {" + ", ".join(f"<{a}, {b}, {c}>" for a, b, c in rows) + "};")
    vt = rnd.choice(["float", "float+", "int", "int+", "boolean"])
    bnd = "" if vt == "boolean" or rnd.random() < 0.4 else f" in {num()}..{num()}"
    lines.append(f"dvar {vt} x[I]{bnd};")
    lines.append(f"dvar {rnd.choice(['float', 'int', 'boolean'])} y[S]{' in 0..10' if rnd.random() < 0.6 else ''};")
    lines.append("dvar boolean b;")
    lines.append(f"dvar float z in {num()}..{num()};")

    def atom():
        return rnd.choice(["x[i]", "x[1]", "x[k]", "p[i]", "q[s]", "y[s]", "b", "z", num(), "k",
                           "sum(j in I) x[j]", "sum(s2 in S) y[s2]", "card(S)", "p[1]", 'q["s0"]', 'y["s0"]',
                           "x[<>]", "p[<>]", "max(1, k)", "(b ? 1 : 0)"]
                          + (["t.b", "t.c", "sum(u in Ts) u.c * z"] if tuples else []))

    def expr(d=0):
        if d > 2 or rnd.random() < 0.4:
            return atom()
        form = rnd.choice(["+", "-", "*", "/", "()", "neg", "cond", "cmp"])
        if form in "+-*/":
            return f"{expr(d + 1)} {form} {expr(d + 1)}"
        if form == "()":
            return f"({expr(d + 1)})"
        if form == "neg":
            return f"-{expr(d + 1)}"
        if form == "cond":
            return f"(k > 1 ? {expr(d + 1)} : {expr(d + 1)})"
        return f"({expr(d + 1)} {rnd.choice(['<=', '>=', '==', '!=', '<', '>'])} {expr(d + 1)})"

    def cond(d=0):
        c = f"{expr(d + 1)} {rnd.choice(['<=', '>=', '==', '!=', '<', '>'])} {expr(d + 1)}"
        if d < 2 and rnd.random() < 0.4:
            c = f"({c}) {rnd.choice(['=>', '&&', '||'])} ({cond(d + 1)})"
        if rnd.random() < 0.15:
            c = f"!({c})"
        return c

    def wrap(body):
        iters = rnd.choice(["i in I", "s in S", "i in I, s in S", "i in I: i > 1", "i in I: p[i] >= 0",
                            "s in S: q[s] > 0"] + (["t in Ts", "t in Ts: t.b > 0"] if tuples else []))
        if "i" not in iters.split(" in ")[0] and "i " not in iters:
            body = body.replace("x[i]", "x[1]").replace("p[i]", "p[1]")
        if "s in" not in iters:
            body = body.replace("q[s]", 'q["s0"]').replace("y[s]", 'y["s0"]')
        if "t in" not in iters:
            body = body.replace("t.b", "k").replace("t.c", "1")
        return f"forall({iters}) {body}"

    def fix(body):
        return (body.replace("x[i]", "x[1]").replace("p[i]", "p[1]").replace("q[s]", 'q["s0"]')
                .replace("y[s]", 'y["s0"]').replace("t.b", "k").replace("t.c", "1"))

    if rnd.random() < 0.3:
        lines.append(f"dexpr float e = {fix(expr())};")
    if rnd.random() < 0.9:
        lines.append(f"{rnd.choice(['minimize', 'maximize'])} {fix(expr())};")
    lines.append("subject to {")
    for c in range(rnd.randint(0, 5)):
        label = f"c{c}: " if rnd.random() < 0.4 else ""
        body = cond() + ";"
        lines.append("  " + label + (wrap(body) if rnd.random() < 0.5 else fix(body)))
    lines.append("}")
    return "\n".join(lines) + "\n", "\n".join(data) + "\n"


def text_input(rnd):
    """(model, data) of one text input."""
    if rnd.random() < 0.45:
        model, data = gen_model(rnd)
    else:
        model, data = rnd.choice(corpus())
    for _ in range(rnd.choice([0, 1, 1, 2, 3, 5])):
        if data and rnd.random() < 0.25:
            data = mutate_text(data, rnd)
        else:
            model = mutate_text(model, rnd)
    return model, data


# ---------------------------------------------------------------------------
# Bounded work: nests of loops whose product is large, and Ctrl-C during a
# build. A build under a deadline ends within a second of it (refused before
# it walks anything, built, or stopped there); a SIGINT during a build ends it
# within a second, and the process answers a small model rightly after it.
# ---------------------------------------------------------------------------

# The last two rarely: one range past the largest is refused as such, before any count.
NEST_SIZES = [1, 2, 3, 7, 40, 1000, 30000, 10 ** 6] * 4 + [10 ** 8, 2 ** 31 - 1]


def gen_nest(rnd):
    """(model, data): a statement (or the objective, or a dexpr a forall reads) holding a random nest of
    loops over ranges, sets, data and ranges that read outer loops' values."""
    size = lambda: rnd.choice(NEST_SIZES)  # noqa: E731
    data = [f"n = {size()};", "S = {" + ", ".join(str(k) for k in range(rnd.choice([1, 5, 300]))) + "};",
            "U = [" + ", ".join("{" + ", ".join(str(k) for k in range(rnd.choice([0, 2, 50]))) + "}"
                                for _ in range(3)) + "];"]
    head = [f"range R = 1..{size()};", "int n = ...;", "{int} S = ...;", "{int} U[1..3] = ...;",
            "dvar float t in 0..100;"]
    names = []

    def domain():
        outer = [v for v, ranged in names if ranged]
        forms = [f"1..{size()}", "R", "1..n", "S"]
        if outer:
            v = rnd.choice(outer)
            forms += [f"{v}..{size()}", f"1..{v}", f"{v} + 1..n", f"{v}..{v} + {rnd.choice([0, 2, 1000])}"]
        if any(v for v, ranged in names if ranged):
            forms.append("U[1]")
        return rnd.choice(forms)

    def loops():
        its = []
        for _ in range(rnd.choice([1, 1, 2, 3])):
            name = f"i{len(names)}"
            d = domain()
            its.append(f"{name} in {d}")
            names.append((name, d not in ("S", "U[1]")))
        cut = f": {names[-1][0]} <= {names[0][0]} + 3" if rnd.random() < 0.2 and len(names) > 1 else ""
        return ", ".join(its) + cut

    def scoped(make):
        mark = len(names)
        try:
            return make()
        finally:
            del names[mark:]

    def term():
        # a min over loops of a loop value, as a coefficient: min over decision variables is refused
        def ground_min():
            its = loops()
            return f"(min({its}) {names[-1][0]}) * t"
        return scoped(ground_min) if rnd.random() < 0.15 else "t"

    def nest(depth):
        def level():
            its = loops()
            return f"sum({its}) {term() if depth == 0 else nest(depth - 1)}"
        return scoped(level)

    depth = rnd.choice([0, 1, 2, 3, 5, 12, 40])
    where = rnd.random()
    if where < 0.2:
        head.append(f"dexpr float d = {nest(depth)};")
        objective, statement = "minimize t;", f"forall({scoped(loops)}) d >= 1;"
    elif where < 0.4:
        objective, statement = f"minimize {nest(depth)};", "t >= 0;"
    elif where < 0.7:
        objective, statement = "minimize t;", scoped(lambda: f"forall({loops()}) {nest(depth)} >= 1;")
    else:
        objective, statement = "minimize t;", f"{nest(depth)} >= 1;"
    model = "\n".join(head) + f"\n{objective}\nsubject to {{\n  {statement}\n}}\n"
    return model, "\n".join(data) + "\n"


def _slack():
    return 10.0 if _sanitized() else 2.0


def bounded_build(model, data=None, seconds=1.0):
    """Each back end's compile of the model under a deadline of `seconds`, and vantel.solve under that time
    limit: each ends within a second or so past it, however many instances its loops would walk."""
    import contextlib
    import io

    import vantel
    from vantel import _work
    from vantel.vantel_core import OPLCompiler

    def timed(what, run, slack=None):
        started = time.monotonic()
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                run()
        except _work.TimeLimitReached:
            pass
        except Exception as exc:
            _seen(exc)
        took = time.monotonic() - started
        if took > seconds + (_slack() if slack is None else slack):
            raise Finding(f"Unbounded work: {what} ran {took:.1f} s under a deadline of {seconds:g} s")

    for solver in ("scipy", "gurobi"):
        def compiled(solver=solver):
            with _work.deadline(seconds):
                OPLCompiler().compile_model(model, data, solver=solver)
        timed(f"the {solver} compile", compiled)
        # Gurobi's own calls over a whole block or expression (addVars, setObjective of millions of
        # terms) hold the stop until they return: seconds, past the build's own second.
        timed(f"vantel.solve on {solver}",
              lambda solver=solver: vantel.solve("nest.mod", "nest.dat" if data else None, solver=solver,
                                                 model_text=model, data_text=data, time_limit=seconds),
              slack=_slack() * (3 if solver == "gurobi" else 1))


INTERRUPTIBLE = [
    ("scipy", "range R = 1..{n};\ndvar int x[R] in 0..10;\nminimize sum(i in R) x[i];\n"
              "subject to {{\n  forall(i in R) x[i] != 3;\n}}\n"),
    ("scipy", "range R = 1..{n};\ndvar float t in 0..100;\nminimize t;\n"
              "subject to {{\n  forall(i in R) (i > 5 ? 1 : 2) * t >= 1;\n}}\n"),
    ("gurobi", "range I = 1..3;\ndvar float t in 0..100;\nminimize t;\nsubject to {{\n  "
               + " ".join(f"sum(i{k} in I)" for k in range(16)) + " t >= {n};\n}}\n"),
]


def interrupted_build(solver, model, delay):
    """SIGINT `delay` seconds into vantel.solve of the model: the KeyboardInterrupt comes within a second of
    it (unless the solve ended first), and the same back end then solves a small model rightly."""
    import contextlib
    import io

    import vantel

    if solver == "gurobi":
        try:
            import gurobipy  # noqa: F401
        except ImportError:
            return
    small = "dvar float+ x;\nminimize x;\nsubject to {\n  x >= 2.5;\n}\n"
    # The back end's imports first: an interrupt inside an import leaves a module half made (Python's
    # own doing, and no build's).
    with contextlib.redirect_stdout(io.StringIO()):
        vantel.solve(None, model_text=small, solver=solver)
    armed = [True]
    previous = signal.getsignal(signal.SIGINT)

    def on_sigint(signum, frame):
        if armed[0]:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
    late = None
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            sent = time.monotonic() + delay
            timer.start()
            try:
                vantel.solve(None, model_text=model, solver=solver)
                armed[0] = False
            except KeyboardInterrupt:
                late = time.monotonic() - sent
            except Exception as exc:
                _seen(exc)
            armed[0] = False
            timer.cancel()
            timer.join()
    finally:
        armed[0] = False
        signal.signal(signal.SIGINT, previous)
    if late is not None and late > 1.0 + _slack():
        raise Finding(f"Ctrl-C held back: the KeyboardInterrupt came {late:.1f} s after the signal")
    with contextlib.redirect_stdout(io.StringIO()):
        after = vantel.solve(None, model_text=small, solver=solver)
    if after.get("status") != "OPTIMAL" or after.get("objective_value") != 2.5:
        raise Finding(f"Unsound after Ctrl-C: a small model gave {after!r}")


def work_input(rnd):
    """One input of the bounded-work families."""
    if rnd.random() < 0.8:
        model, data = gen_nest(rnd)
        return f"bounded_build({model!r}, {data!r}, seconds={rnd.choice([0.05, 0.1, 0.2])})\n"
    solver, text = rnd.choice(INTERRUPTIBLE)
    n = rnd.choice([1000, 100000, 300000]) if solver == "scipy" else rnd.choice([1, 43046721])
    return f"interrupted_build({solver!r}, {text.format(n=n)!r}, delay={rnd.choice([0.02, 0.05, 0.1, 0.3])})\n"


# ---------------------------------------------------------------------------
# Method calls with odd arguments.
# ---------------------------------------------------------------------------

ODD = ["None", "True", "0", "-1", "1", "2**63", "-2**63 - 1", "2**200", "IntSub(3)", "float('nan')",
       "float('inf')", "-float('inf')", "-0.0", "1e308", "5e-324", "FloatSub(2.5)", "''", "'x'", "'\\x00'",
       "'\\u00e9' * 3", "StrSub('x')", "'a' * 100000", "b'x'", "[]", "[1]", "['a']", "[None]", "cyc_list()",
       "ListSub([1, 2])", "[[[[]]]]", "deep_list(20000)", "{}", "{'type': None}", "cyc_dict()",
       "DictSub(type='name', name='x')", "deep_node(20000)", "deep_node(3000, 'binop')", "()", "(1,)",
       "('a', 1)", "set()", "{1, 2}", "frozenset()", "range(3)", "object()", "BadEq()", "[BadEq()]",
       "{'type': BadEq()}", "Shifty('x')", "shifty_list()", "lambda *a: 1", "node_cycle('not')", "node_cycle('binop')",
       "node_cycle('implies')", "node_cycle('or')", "node_cycle('paren')", "node_cycle('uminus')",
       "{'type': 'name', 'name': 'x'}", "{'type': 'number', 'value': float('nan')}",
       "{'type': 'number', 'value': 2**70}", "{'type': 'binop', 'op': '=>', 'left': node_cycle('not'), "
       "'right': {'type': 'boolean_literal', 'value': True}}", "[{'type': 'number', 'value': 1}] * 3",
       "{'i': 1}", "{'i': float('nan')}", "{'i': cyc_list()}", "[1.5, float('nan'), 2**70]"]


def _signature(fn):
    """[(name, annotation)] of the parameters after self, from nanobind's
    signature or the function's own; None when it cannot be read."""
    sig = getattr(fn, "__nb_signature__", None)
    if sig:
        text = sig[0][0]
        m = re.match(r"def \w+\((.*)\)", text, re.S)
        if not m:
            return None
        params = []
        depth, cur = 0, ""
        for ch in m.group(1):
            if ch in "[(":
                depth += 1
            elif ch in "])":
                depth -= 1
            if ch == "," and depth == 0:
                params.append(cur.strip())
                cur = ""
            else:
                cur += ch
        if cur.strip():
            params.append(cur.strip())
        out = []
        for p in params:
            name, _, ann = p.partition(":")
            name = name.split("=")[0].strip()
            if name in ("self", "*", "/") or name.startswith("*"):
                continue
            out.append((name, ann.split("=")[0].strip(), "=" in p))
        return out
    try:
        import inspect
        return [(p.name, str(p.annotation), p.default is not p.empty)
                for p in inspect.signature(fn).parameters.values()
                if p.name != "self" and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    except (TypeError, ValueError):
        return None


def _methods(cls):
    out = []
    for n in sorted(dir(cls)):
        if n.startswith("__"):
            continue
        attr = getattr(cls, n, None)
        if isinstance(attr, property) or type(attr).__name__ in ("nb_property", "getset_descriptor"):
            continue
        if callable(attr):
            out.append(n)
    return out


def _attributes(cls):
    return sorted(n for n in dir(cls) if not n.startswith("__")
                  and (isinstance(getattr(cls, n, None), property)
                       or type(getattr(cls, n, None)).__name__ in ("nb_property", "getset_descriptor")))


def _arg(rnd, ann, obj):
    """The source of one argument for a parameter annotated `ann`."""
    roll = rnd.random()
    if roll < 0.35:
        return rnd.choice(ODD)
    if "str" in ann and roll < 0.7:
        return f"name_of({obj}, {rnd.randrange(50)})"
    if "list" in ann or "Sequence" in ann:
        return rnd.choice([f"[node_of({obj}, {rnd.randrange(200)})]", f"own({obj}, 'var_names')",
                           f"[name_of({obj}, {rnd.randrange(50)})]", "[1, 2, 3]", "['a'] * 50",
                           f"(own({obj}, 'var_names') or [])[:1]", f"(own({obj}, 'var_names') or []) * 3"])
    if "dict" in ann and "None" in ann and rnd.random() < 0.3:
        return rnd.choice(["{'i': 1}", "{'i': 'a', 'j': 2}", "{'t': ('a', 1)}", "{}"])
    if roll < 0.85:
        return f"node_of({obj}, {rnd.randrange(200)})"
    if roll < 0.93:
        return f"damaged({obj}, {rnd.randrange(200)}, {rnd.randrange(10**6)})"
    return rnd.choice([f"name_of({obj}, {rnd.randrange(50)})", f"own({obj}, 'data_dict')", "{'i': 1}",
                       f"own({obj}, 'ast')", obj])


def _call_lines(rnd, obj, cls):
    names = _methods(cls)
    attrs = _attributes(cls)
    lines = []
    for _ in range(rnd.randint(2, 10)):
        roll = rnd.random()
        if roll < 0.2 and attrs:
            attr = rnd.choice(attrs)
            if rnd.random() < 0.7:
                how = rnd.choice(["short", "long", "empty", "reversed", "sub", "junk", "none"])
                lines.append(f"reassign({obj}, {attr!r}, {how!r})")
            else:
                lines.append(f"attempt({obj}, '__setattr__', {attr!r}, {rnd.choice(ODD)})")
            continue
        if not names:
            break
        method = rnd.choice(names)
        params = _signature(getattr(cls, method)) or []
        count = len(params)
        required = sum(1 for _, _, has_default in params if not has_default)
        if rnd.random() < 0.15:
            count = max(0, count + rnd.choice([-1, 1, 2]))
        elif count > required:
            count = rnd.randint(required, count)
        args = [_arg(rnd, params[k][1] if k < len(params) else "object", obj) for k in range(count)]
        lines.append(f"attempt({obj}, {method!r}{''.join(', ' + a for a in args)})")
    return lines


def call_input(rnd):
    """The program of one method-call input."""
    cls_names = list(classes())
    lines = []
    if rnd.random() < 0.1:
        lines.append("debug_logging()")
    roll = rnd.random()
    ncorpus = len(corpus())
    if roll < 0.08:
        mods = modules()
        mod = rnd.choice(sorted(mods))
        fns = [n for n in dir(mods[mod]) if not n.startswith("__") and callable(getattr(mods[mod], n))
               and type(getattr(mods[mod], n)).__name__ == "nb_func"]
        lines.append(f"from vantel import {mod} as m")
        lines.append(f"g = make('SciPyCSCCodeGenerator', {rnd.randrange(ncorpus)}, 'built')")
        for _ in range(rnd.randint(1, 5)):
            if not fns:
                break
            fn = rnd.choice(fns)
            params = _signature(getattr(mods[mod], fn)) or [("a", "object", False)]
            args = [_arg(rnd, ann, "g") for _, ann, _ in params]
            lines.append(f"attempt(m, {fn!r}{''.join(', ' + a for a in args)})")
        return "\n".join(lines) + "\n"
    name = rnd.choice(cls_names + ["SciPyCSCCodeGenerator", "GurobiCodeGenerator", "ProblemRecordBuilder"] * 3)
    case = rnd.randrange(ncorpus)
    state = rnd.choice(["new", "variables", "built", "built"])
    hook = rnd.choice(["plain"] * 6 + sorted(h for h in HOOKS if h != "plain"))
    if name in BUILDERS and rnd.random() < 0.25:
        # odd values inside the generator's own tree, then the whole build
        lines.append(f"g = make({name!r}, {case}, 'new', {hook!r})")
        for _ in range(rnd.randint(1, 3)):
            lines.append(f"graft(g, {rnd.randrange(200)}, {rnd.choice(ODD)})")
        lines.append(f"attempt(g, {rnd.choice(['build_problem', 'generate_code', 'build'])!r})")
    elif name in BUILDERS:
        lines.append(f"g = make({name!r}, {case}, {state!r}, {hook!r})")
    elif name == "ExpressionEvaluator":
        parent = rnd.choice(["SciPyCSCCodeGenerator", "ProblemRecordBuilder", "GurobiCodeGenerator"])
        lines.append(f"p = make({parent!r}, {case}, {state!r}, {hook!r})")
        lines.append(f"g = create('ExpressionEvaluator', {rnd.choice(['p', 'p', 'None', 'object()', '1'])})")
        lines.append("g = g if g is not None else p")
        obj_cls = classes()["ExpressionEvaluator"]
        lines += [ln.replace("node_of(g,", "node_of(p,").replace("name_of(g,", "name_of(p,")
                  .replace("damaged(g,", "damaged(p,") for ln in _call_lines(rnd, "g", obj_cls)]
        return "\n".join(lines) + "\n"
    else:
        lines.append(f"p = make('SciPyCSCCodeGenerator', {case}, 'built')")
        args = ", ".join(_arg(rnd, "object", "p") for _ in range(rnd.choice([0, 1, 2, 2, 3, 5])))
        lines.append(f"g = create({name!r}{', ' if args else ''}{args})")
        lines += [ln.replace("node_of(g,", "node_of(p,").replace("name_of(g,", "name_of(p,")
                  .replace("damaged(g,", "damaged(p,") for ln in _call_lines(rnd, "g", classes()[name])]
        return "\n".join(lines) + "\n"
    lines += _call_lines(rnd, "g", classes()[name])
    if rnd.random() < 0.3:
        # the same object asked again after the damage: the build and the program
        lines.append(f"attempt(g, {rnd.choice(['build_problem', 'generate_code', 'build', '_build_variables'])!r})")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# Numbers at the ends of the double range, in every comparison and place.
# ---------------------------------------------------------------------------

END_NUMBERS = ["5e-324", "1e-320", "2.2250738585072014e-308", "2.225073858507201e-308", "1e-300", "1e-200",
               "1e-100", "1e-20", "1e-12", "1e-9", "1e-5", "0.30000000000000004", "0.1e-5", "4503599627370497",
               "9007199254740993", "1e16", "1e17", "1e20", "1e100", "1e300", "1.7976931348623157e308",
               "123456789.123456789", "99999999999999.99", "4294967296.000001"]
OPERATORS = ["<=", ">=", "==", "!=", "<", ">"]


def number_ends_input(rnd):
    """(model, data): comparisons, coefficients, bounds, objectives and data holding numbers from 5e-324 to
    1.8e308, both signs, under every operator, alone and inside logical constraints."""
    def num():
        if rnd.random() < 0.75:
            return rnd.choice(["", "-"]) + rnd.choice(END_NUMBERS)
        return str(rnd.choice([0, 1, 2, 3, 10, 100]))

    def cmp(lhs):
        return f"{lhs} {rnd.choice(OPERATORS)} {num()}"

    rows = [lambda: cmp("t"), lambda: f"{num()} {rnd.choice(OPERATORS)} t", lambda: cmp(f"{num()}*t"),
            lambda: cmp("i"), lambda: cmp(f"{num()}*i + 0.5"), lambda: cmp(f"t + {num()}*y"),
            lambda: f"({cmp('t')}) => i >= 0", lambda: f"({cmp('t')}) || b", lambda: f"b == ({cmp('i')})",
            lambda: f"({cmp('t')}) + ({cmp('i')}) >= 1", lambda: f"!({cmp('t')})", lambda: cmp("t + c*i"),
            lambda: f"forall(k in 1..2) {cmp('p[k]*t')}", lambda: cmp("sum(k in 1..2) p[k]*i"),
            lambda: f"{cmp('t')} || {cmp('i')}", lambda: cmp(f"t * {num()} / {num()}"), lambda: cmp("e")]
    bounds = rnd.choice(["-100..100", f"{num()}..{num()}", f"0..{num()}", f"{num()}..100"])
    lines = ["float c = ...;", "float p[1..2] = ...;", f"dvar float t in {bounds};",
             f"dvar int i in {rnd.choice(['-100..100', num() + '..' + num()])};", "dvar float y in 0..1;",
             "dvar boolean b;", f"dexpr float e = {num()}*t + {num()};",
             f"{rnd.choice(['minimize', 'maximize'])} {rnd.choice(['t', 'i + t', f'{num()}*t + i', 't + c*b', 'e'])};",
             "subject to {"]
    lines += ["  " + rnd.choice(rows)() + ";" for _ in range(rnd.randint(1, 4))]
    lines.append("}")
    return "\n".join(lines) + "\n", f"c = {num()};\np = [{num()}, {num()}];\n"


# ---------------------------------------------------------------------------
# Data files with lone surrogates and odd encodings: every error names the file its line is in.
# ---------------------------------------------------------------------------

ODD_CHARS = ["\ud800", "\udfff", "\ud83d", "\udc00\ud800", "\ufeff", "\u2028", "\x00", "\u200b", "\uff13", "\r",
             "\x0b", "\u00e9", "\U0001f600"]
ODD_BYTES = [b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff", b"\x00", b"\r", b"\r\n", b"\xe9", b"\xc0\xaf", b"\xed\xa0\x80",
             b"\xf4\x90\x80\x80", b"\x80", b"\xc3", "\u2028".encode(), "\U0001f600".encode()]


def dat_text_input(rnd):
    """The program of one data text given odd characters (as text) or odd bytes (as a file)."""
    cases = [c for c in corpus() if c[1]]
    model, data = rnd.choice(cases)
    if rnd.random() < 0.5:
        for _ in range(rnd.randint(1, 3)):
            at = rnd.randrange(len(data) + 1)
            data = data[:at] + rnd.choice(ODD_CHARS) + data[at:]
        return f"data_named({model!r}, {data!r})\n"
    raw = data.encode("utf-8")
    if rnd.random() < 0.2:
        raw = data.encode(rnd.choice(["utf-16", "utf-16-le", "latin-1", "utf-32"]), errors="replace")
    for _ in range(rnd.randint(1, 3)):
        at = rnd.randrange(len(raw) + 1)
        raw = raw[:at] + rnd.choice(ODD_BYTES) + raw[at:]
    return f"data_file_named({model!r}, {raw!r})\n"


def _named_from(exc, data_name):
    """A SemanticError about the data (its line is the data's, or the data text's own fault) that names
    another file is a finding."""
    from vantel.wrenfold import SemanticError
    if not isinstance(exc, SemanticError):
        return
    about_data = getattr(exc, "in_data", False) or "data text holds" in str(exc) or "the data file" in str(exc)
    if about_data and getattr(exc, "filename", None) != data_name:
        raise Finding(f"SemanticError about the data named {exc.filename!r}, not {data_name!r}: {exc}")


def data_named(model, data):
    """The texts through compile_model and solve: an error of the data names the data."""
    import vantel
    from vantel.vantel_core import OPLCompiler
    try:
        OPLCompiler().compile_model(model, data, solver="scipy")
    except Exception as exc:
        _seen(exc)
        _named_from(exc, "data text")
    try:
        vantel.solve("m.mod", "m.dat", model_text=model, data_text=data)
    except Exception as exc:
        _seen(exc)
        _named_from(exc, "m.dat")


def data_file_named(model, raw):
    """The model and the data's bytes as files through solve: an error of the data names its path."""
    import vantel
    with tempfile.TemporaryDirectory() as d:
        mod, dat = Path(d) / "m.mod", Path(d) / "m.dat"
        mod.write_text(model, encoding="utf-8")
        dat.write_bytes(raw)
        try:
            vantel.solve(str(mod), str(dat))
        except Exception as exc:
            _seen(exc)
            _named_from(exc, str(dat))


# ---------------------------------------------------------------------------
# Whole generated models with their data, solved on both back ends, whose answers must agree.
# ---------------------------------------------------------------------------

def whole_model_input(rnd):
    """(model, data): sets, ranges, tuples, parameters from the data, dexprs, plain, loop and logical
    constraints over integer and continuous variables with small whole data (answers the back ends
    must agree on)."""
    n, m = rnd.randint(1, 4), rnd.randint(1, 3)
    names = [f'"s{k}"' for k in range(m)]
    val = lambda: rnd.choice([0, 1, 2, 3, 4, 5, 7, 10, -1, -2, 0.5, 2.5])  # noqa: E731
    lines = [f"range I = 1..{n};", "{string} S = ...;", "float cost[I] = ...;", "float cap[S] = ...;",
             "int lim[I][S] = ...;", "tuple L { string s; int i; float w; }", "{L} Links = ...;",
             f"dvar {rnd.choice(['int', 'float'])} x[I] in {rnd.choice(['0..10', '-5..5', '0..3'])};",
             f"dvar {rnd.choice(['float+', 'int+', 'boolean'])} y[S]{' in 0..6' if rnd.random() < 0.7 else ''};",
             "dvar boolean z[I];", "dexpr float total = sum(i in I) cost[i] * x[i];"]
    links = [(rnd.choice(names), rnd.randint(1, n), val()) for _ in range(rnd.randint(0, 3))]
    data = ["S = {" + ", ".join(names) + "};", "cost = [" + ", ".join(str(val()) for _ in range(n)) + "];",
            "cap = #[" + ", ".join(f"{s}: {rnd.randint(0, 8)}" for s in names) + "]#;",
            "lim = [" + ", ".join("[" + ", ".join(str(rnd.randint(0, 6)) for _ in names) + "]" for _ in range(n)) + "];",
            "Links = {" + ", ".join(f"<{s}, {i}, {w}>" for s, i, w in links) + "};"]
    sense = rnd.choice(["minimize", "maximize"])
    lines.append(f"{sense} " + rnd.choice(["total + sum(s in S) y[s]", "sum(i in I) (x[i] - 2*z[i])",
                                            "total - sum(l in Links) l.w * y[l.s]", "sum(s in S) cap[s]*y[s] - total"])
                 + ";")
    rows = ["forall(s in S) y[s] <= cap[s];", "forall(i in I) x[i] <= lim[i][\"s0\"] + z[i];",
            "sum(i in I) x[i] >= 1;", "forall(i in I) z[i] => x[i] >= 2;", "forall(i in I) x[i] != 1;",
            "forall(s in S) (y[s] >= 2) || (sum(i in I) x[i] <= 4);", "sum(i in I) (x[i] >= 1) >= 1;",
            "forall(l in Links) x[l.i] + y[l.s] <= 6;", "total <= 40;", "forall(i in I: cost[i] > 1) x[i] <= 3;",
            "forall(i in I, s in S: lim[i][s] >= 3) x[i] + y[s] <= lim[i][s] + 2;", "sum(s in S) y[s] >= 1;",
            "forall(i in I) z[i] == (x[i] >= 3);"]
    lines.append("subject to {")
    lines += ["  " + r for r in rnd.sample(rows, rnd.randint(1, 5))]
    lines.append("}")
    return "\n".join(lines) + "\n", "\n".join(data) + "\n"


def both_roads(model, data):
    """The model solved on both back ends: optima that differ, or an optimum beside INFEASIBLE, are a
    finding (each road checks its own point against the model)."""
    import vantel
    out = {}
    for solver in ("scipy", "gurobi"):
        try:
            out[solver] = vantel.solve("m.mod", "m.dat", solver=solver, model_text=model, data_text=data,
                                       time_limit=5)
        except ImportError:
            return
        except Exception as exc:
            _seen(exc)
            out[solver] = {"status": type(exc).__name__}
    a, b = out["scipy"], out["gurobi"]
    definite = {"OPTIMAL", "INFEASIBLE"}
    if a["status"] in definite and b["status"] in definite and a["status"] != b["status"]:
        raise Finding(f"the back ends disagree: SciPy {a['status']}, Gurobi {b['status']}")
    if a["status"] == b["status"] == "OPTIMAL":
        # each within the MIP gap (1e-4 of the bound, or 1e-6) of the optimum
        x, y = a["objective_value"], b["objective_value"]
        if abs(x - y) > 2e-4 * max(1.0, abs(x), abs(y)) + 2e-6:
            raise Finding(f"the back ends disagree: SciPy's optimum {x!r}, Gurobi's {y!r}")


# ---------------------------------------------------------------------------
# Deep and self-holding nodes of every kind along every child field, through the generators' methods.
# ---------------------------------------------------------------------------

HOSTILE_KINDS = ["number", "name", "indexed_name", "binop", "uminus", "unaryop", "sum", "min_agg", "max_agg",
                 "parenthesized_expression", "not", "and", "or", "implies", "boolean_literal", "conditional",
                 "tuple_literal", "minl", "maxl", "field_access", "funcall", "constraint", "implication_constraint",
                 "forall_constraint", "range_specifier", "named_range", "indexed_set", "count"]
HOSTILE_FIELDS = ["value", "expression", "left", "right", "dimensions", "iterators", "start", "end",
                  "index_constraint", "elements", "constraints", "constraint", "args", "range", "condition", "base",
                  "then", "else", "consequent", "antecedent", "upper_bound", "lower_bound"]
_LISTY = {"dimensions", "elements", "constraints", "args"}


def hostile(kind, field, op="+", depth=0):
    """A node of `kind` whose `field` holds itself (depth 0) or a chain `depth` such nodes deep."""
    leaf = {"type": "number", "value": 1}
    base = {"type": kind, "op": op, "name": "x", "value": leaf, "left": leaf, "right": leaf, "sem_type": "boolean",
            "iterators": [{"iterator": "i", "range": {"type": "range_specifier", "start": 1, "end": 2}}]}
    wrap = (lambda c: [c]) if field in _LISTY else (lambda c: c)
    if field == "iterators":
        wrap = lambda c: [{"iterator": "i", "range": c}]  # noqa: E731
    if depth:
        node = leaf
        for _ in range(depth):
            n = dict(base)
            n[field] = wrap(node)
            node = n
        return node
    n = dict(base)
    n[field] = wrap(n)
    return n


def hostile_node_input(rnd):
    """The program of one method called with a deep or self-holding node."""
    name = rnd.choice(["SciPyCSCCodeGenerator", "ProblemRecordBuilder", "GurobiCodeGenerator", "ExpressionEvaluator"])
    case = rnd.randrange(len(corpus()))
    lines = []
    if name == "ExpressionEvaluator":
        lines.append(f"p = make('SciPyCSCCodeGenerator', {case}, 'built')")
        lines.append("g = create('ExpressionEvaluator', p)")
        obj = "g if g is not None else p"
    else:
        lines.append(f"g = make({name!r}, {case}, {rnd.choice(['new', 'built'])!r})")
        obj = "g"
    cls = classes()[name]
    for _ in range(rnd.randint(1, 3)):
        method = rnd.choice(_methods(cls))
        params = _signature(getattr(cls, method)) or []
        node = (f"hostile({rnd.choice(HOSTILE_KINDS)!r}, {rnd.choice(HOSTILE_FIELDS)!r}, "
                f"{rnd.choice(['+', '-', '*', '==', '<=', '!=', '=>', '&&'])!r}, {rnd.choice([0, 0, 3000, 40000])})")
        args = []
        for k, (pname, ann, has_default) in enumerate(params):
            if has_default and rnd.random() < 0.5:
                break
            args.append(node if k == 0 or rnd.random() < 0.3 else _arg(rnd, ann, "g"))
        lines.append(f"attempt({obj}, {method!r}{''.join(', ' + a for a in args)})")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# Trees that hold themselves (a node in one of its own fields, or one of its ancestors), and deep ones, as
# whole models through every generator and walk.
# ---------------------------------------------------------------------------

def _path_to(tree, target):
    """The dicts from `tree` down to `target` (both included), found by identity; [] when it is not there."""
    stack, seen = [(tree, [tree])], set()
    while stack:
        node, path = stack.pop()
        if node is target:
            return path
        if id(node) in seen or len(seen) > 20000:
            continue
        seen.add(id(node))
        children = node.values() if isinstance(node, dict) else node if isinstance(node, list) else ()
        for child in children:
            if isinstance(child, (dict, list)):
                stack.append((child, path + [child] if isinstance(child, dict) else path))
    return []


def holding(case, k, j, up=0, depth=0):
    """(tree, data) of corpus model `case` whose k-th node has its j-th field replaced by that node itself
    (`up` = 0), by its ancestor `up` levels above, or (`depth` > 0) by a chain `depth` nodes deep of that
    node's kind along that field."""
    ast, data = _parsed(case)
    nodes = _nodes(ast)
    node = nodes[k % len(nodes)]
    keys = sorted((key for key in node if key != "type"), key=str)
    if not keys:
        return ast, data
    key = keys[j % len(keys)]
    if depth:
        leaf = node[key]
        for _ in range(depth):
            leaf = {**node, key: [leaf] if isinstance(node[key], list) else leaf}
        node[key] = leaf
        return ast, data
    path = _path_to(ast, node) or [node]
    target = path[max(0, len(path) - 1 - up)]
    node[key] = [target] if isinstance(node[key], list) else target
    return ast, data


def every_walk(*tree):
    """The tree that `holding(*tree)` makes through the SciPy generator (the record and the program, as the
    corvale factory hands it out), the Gurobi program and the problem record, each on a tree made anew (a
    copy of a tree 40,000 deep is past the copier's own depth): a clean exception, or the answer, and never
    a hang or a crash."""
    from vantel import corvale, fellmark, tarnwick
    steps = [lambda a, d: corvale.SciPyCodeGenerator(a, d).build_problem(),
             lambda a, d: corvale.SciPyCodeGenerator(a, d).generate_code(),
             lambda a, d: fellmark.GurobiCodeGenerator(a, d).generate_code(),
             lambda a, d: tarnwick.record_of(a, d)]
    for step in steps:
        try:
            step(*holding(*tree))
        except Exception as exc:
            _seen(exc)


def holding_input(rnd):
    """The program of one tree that holds itself (or is deep) through every walk."""
    case = rnd.randrange(len(corpus()))
    k, j = rnd.randrange(300), rnd.randrange(10)
    if rnd.random() < 0.3:
        return f"every_walk({case}, {k}, {j}, 0, {rnd.choice([300, 3000, 40000])})\n"
    return f"every_walk({case}, {k}, {j}, {rnd.choice([0, 0, 1, 2, 5])})\n"


# ---------------------------------------------------------------------------
# Deep texts into every method and function that takes text.
# ---------------------------------------------------------------------------

def deep_text(kind, n):
    """A text nested `n` deep: parentheses, brackets, braces, a minus or not chain, quotes, a tuple."""
    return {"parens": "(" * n + "1" + ")" * n, "open": "(" * n, "brackets": "[" * n + "1" + "]" * n,
            "braces": "{" * n + "}" * n, "minus": "-" * n + "1", "not": "!" * n + "true",
            "tuple": "(" * n + "1," + ")" * n, "names": "(" * n + "i + j" + ")" * n,
            "angles": "<" * n + "1" + ">" * n, "model": "minimize " + "(" * n + "1" + ")" * n + ";",
            "data": "p = " + "[" * n + "1" + "]" * n + ";"}[kind]


DEEP_KINDS = ["parens", "open", "brackets", "braces", "minus", "not", "tuple", "names", "angles", "model", "data"]


def _takes_text(ann):
    return "str" in ann or "object" in ann or ann in ("", "Any")


def text_takers():
    """(owner, method) of every method or module function with a parameter that may be a text."""
    out = []
    for cls_name, cls in classes().items():
        for method in _methods(cls):
            params = _signature(getattr(cls, method)) or []
            if any(_takes_text(ann) for _, ann, _ in params):
                out.append((cls_name, method))
    for mod_name, mod in modules().items():
        for fn in dir(mod):
            if fn.startswith("__") or type(getattr(mod, fn)).__name__ != "nb_func":
                continue
            params = _signature(getattr(mod, fn)) or []
            if any(_takes_text(ann) for _, ann, _ in params):
                out.append((mod_name, fn))
    return sorted(out)


def deep_text_input(rnd):
    """The program of one method that takes text, given deep texts for its texts."""
    owner, method = rnd.choice(text_takers() + [("OPLCompiler", "parse_model"), ("OPLCompiler", "parse_data"),
                                                ("OPLCompiler", "compile_model")] * 4)
    text = f"deep_text({rnd.choice(DEEP_KINDS)!r}, {rnd.choice([199, 200, 201, 3000, 40000])})"
    lines = []
    if owner == "OPLCompiler":
        lines.append("from vantel.vantel_core import OPLCompiler")
        lines.append("g = OPLCompiler()")
        params = [("text", "str", False), ("data", "object", True)] if method != "compile_model" else \
            [("model", "str", False), ("data", "str", True)]
    elif owner in modules():
        lines.append(f"from vantel import {owner} as g")
        params = _signature(getattr(modules()[owner], method)) or []
    else:
        cls = classes()[owner]
        if owner in BUILDERS:
            lines.append(f"g = make({owner!r}, {rnd.randrange(len(corpus()))}, {rnd.choice(['new', 'built'])!r})")
        else:
            lines.append(f"p = make('SciPyCSCCodeGenerator', {rnd.randrange(len(corpus()))}, 'built')")
            lines.append(f"g = create({owner!r}, p)")
        params = _signature(getattr(cls, method)) or []
    args = []
    for _, ann, has_default in params:
        if has_default and rnd.random() < 0.5:
            break
        args.append(text if _takes_text(ann) and rnd.random() < 0.7 else _arg(rnd, ann, "g"))
    lines.append(f"attempt(g, {method!r}{''.join(', ' + a for a in args)})")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# A server whose client goes mid-call, and cancels written with their calls.
# ---------------------------------------------------------------------------

SERVER_CRASH_WORDS = ("terminate called", "Fatal Python error", "Segmentation fault", "AddressSanitizer",
                      "runtime error:", "Traceback (most recent call last)")


def _server(module, env=None):
    """A server of `module` that has answered its client's initialize."""
    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "fuzz",
                                                                                          "version": "1"}}}
    proc = subprocess.Popen([sys.executable, "-m", module], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env={**os.environ, **(env or {})})
    proc.stdin.write((json.dumps(init) + "\n" + json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"})
                      + "\n").encode())
    proc.stdin.flush()
    proc.stdout.readline()
    return proc


def _server_ends(proc, what):
    """The server's end once its input is closed: status 0 within its time, no crash on standard error."""
    if not proc.stdin.closed:
        proc.stdin.close()
    proc.stdin = None
    limit = 60 if _sanitized() else 12
    try:
        out, err = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise Finding(f"{what}: the server had not ended {limit} s after its client closed its input")
    err = err.decode("utf-8", "replace")
    if proc.returncode != 0 or any(word in err for word in SERVER_CRASH_WORDS):
        raise Finding(f"{what}: the server ended with status {proc.returncode}:\n{err[-2500:]}")
    return [json.loads(x) for x in out.splitlines() if x.strip()]


SERVER_CALLS = {
    "solve_strings_tool": lambda model, data: {"model_text": model, "data_text": data},
    "export_py_strings_tool": lambda model, data: {"model_text": model, "data_text": data, "solver": "gurobi"},
    "read_vantel_grammar_tool": lambda model, data: {},
}


def client_goes(tool, model, data, delay, cancel_first=False):
    """Vantel MCP given one call (and its cancel in the same write), its input closed `delay` seconds
    later: the server ends cleanly; a call cancelled in its own write is answered "Request cancelled"."""
    proc = _server("vantel.dunmere")
    message = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
               "params": {"name": tool, "arguments": SERVER_CALLS[tool](model, data)}}
    cancel = {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}}
    try:
        proc.stdin.write((json.dumps(message) + "\n" + (json.dumps(cancel) + "\n" if cancel_first else "")).encode())
        proc.stdin.flush()
    except BrokenPipeError:
        pass
    time.sleep(delay)
    answers = _server_ends(proc, f"{tool} closed at {delay} s")
    if cancel_first:
        got = [a for a in answers if a.get("id") == 1]
        if got and got[0].get("error", {}).get("message") != "Request cancelled":
            raise Finding(f"{tool} cancelled in the write of its call was answered: {json.dumps(got[0])[:300]}")


def quillon_goes(tool, delay, cancel_first=False, reply_after=0.0):
    """Quillon MCP given one call against a provider that answers after `reply_after` seconds, its input
    closed `delay` seconds later: the server ends cleanly, and a call cancelled in its own write sends no
    request."""
    from genai_fake_provider import PLAN_DATA, PLAN_FIXED, FakeProvider, reply
    fake = FakeProvider().start()
    fake.delay = reply_after
    fake.replies = [reply(PLAN_FIXED, PLAN_DATA), "Fine."] * 3
    with tempfile.TemporaryDirectory() as d:
        Path(d, "m.mod").write_text(PLAN_FIXED)
        Path(d, "d.dat").write_text(PLAN_DATA)
        arguments = {"ask_tool": {"prompt": "why?", "model_file": f"{d}/m.mod", "data_file": f"{d}/d.dat"},
                     "generate_tool": {"prompt": "plan", "model_file": f"{d}/g.mod", "data_file": f"{d}/g.dat"},
                     "insight_tool": {"prompt": "plan"}}[tool]
        try:
            proc = _server("vantel.ashgrove", {**fake.env(), "TMPDIR": d})
            message = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": tool,
                                                                                   "arguments": arguments}}
            cancel = {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}}
            proc.stdin.write((json.dumps(message) + "\n" + (json.dumps(cancel) + "\n" if cancel_first else ""))
                             .encode())
            proc.stdin.flush()
            time.sleep(delay)
            _server_ends(proc, f"{tool} closed at {delay} s")
        finally:
            fake.stop()
        if cancel_first and fake.chat_requests():
            raise Finding(f"{tool} cancelled in the write of its call still sent its request")


def server_input(rnd):
    """The program of one server whose client goes mid-call (or cancels in the call's own write)."""
    delay = rnd.choice([0.0, 0.05, 0.3, 1.0, 2.0])
    cancel_first = rnd.random() < 0.4
    if rnd.random() < 0.3:
        tool = rnd.choice(["ask_tool", "generate_tool", "insight_tool"])
        return f"quillon_goes({tool!r}, {delay}, {cancel_first}, reply_after={rnd.choice([0.0, 0.5, 30.0])})\n"
    tool = rnd.choice(sorted(SERVER_CALLS))
    model, data = gen_nest(rnd) if rnd.random() < 0.5 else rnd.choice(corpus())
    return f"client_goes({tool!r}, {model!r}, {data!r}, {delay}, {cancel_first})\n"


def ends_all(model, data, solve=True):
    """compile_all, with each solve held to a few seconds: a solver's search over numbers this far apart
    may run without end (Gurobi's branching on a row of 1e300), which the time limit ends."""
    import vantel
    compile_all(model, data)
    if solve:
        for solver in ("scipy", "gurobi"):
            try:
                vantel.solve("fuzz.mod", "fuzz.dat", solver=solver, model_text=model, data_text=data, time_limit=5)
            except Exception as exc:
                _seen(exc)


def family_input(rnd):
    """One input of the families above."""
    roll = rnd.random()
    if roll < 0.22:
        model, data = number_ends_input(rnd)
        return f"ends_all({model!r}, {data!r}, solve={rnd.random() < 0.5})\n"
    if roll < 0.36:
        return dat_text_input(rnd)
    if roll < 0.56:
        model, data = whole_model_input(rnd)
        return f"both_roads({model!r}, {data!r})\n"
    if roll < 0.7:
        return hostile_node_input(rnd)
    if roll < 0.82:
        return holding_input(rnd)
    if roll < 0.95:
        return deep_text_input(rnd)
    return server_input(rnd)


def program(seed, index):
    """The program of input `index` of `seed` (or, where VANTEL_FUZZ_PROGRAMS names a JSON list of programs,
    the harness's own tests: input `index` of that list, and an empty one past its end)."""
    given = os.environ.get("VANTEL_FUZZ_PROGRAMS")
    if given:
        programs = json.loads(Path(given).read_text())
        return programs[index] if index < len(programs) else "pass\n"
    # The bounded-work families draw from a generator of their own: the other inputs of a seed stay as they were.
    work = random.Random(f"{seed}:{index}:work")
    if work.random() < 0.02:
        return work_input(work)
    rnd = random.Random(f"{seed}:{index}")
    if rnd.random() < 0.2:
        return family_input(rnd)
    if rnd.random() < 0.5:
        model, data = text_input(rnd)
        small = len(model) < 700 and len(data or "") < 400 and model.count("(") < 60
        solve = small and rnd.random() < 0.35
        return f"compile_all({model!r}, {data!r}, solve={solve})\n"
    return call_input(rnd)


REPRO_HEAD = ("import sys\nsys.path.insert(0, {here!r})\nfrom fuzzing import *\n")


def reproducer(source):
    return REPRO_HEAD.format(here=str(HERE)) + source


# ---------------------------------------------------------------------------
# The child: runs inputs, reports each on its own line.
# ---------------------------------------------------------------------------


class _Discard(logging.Handler):
    def emit(self, record):
        record.getMessage()


def child(seed, start, count, end_time, source_file=None):
    proto = os.fdopen(os.dup(1), "w", buffering=1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    sys.stdout = open(os.devnull, "w")
    root = logging.getLogger()
    root.handlers[:] = [_Discard()]
    namespace = {k: v for k, v in globals().items() if not k.startswith("__")}
    sources = [Path(source_file).read_text(encoding="utf-8")] if source_file else None
    for index in range(start, start + count):
        if time.time() > end_time:
            break
        source = sources[0] if sources else program(seed, index)
        root.setLevel(logging.WARNING)
        proto.write(f"B {index}\n")
        try:
            exec(compile(source, f"<input {index}>", "exec"), dict(namespace))
        except Finding as f:
            proto.write(f"F {index} {json.dumps(str(f))}\n")
        except SystemError as e:
            try:
                _seen(e)
            except Finding as f:
                proto.write(f"F {index} {json.dumps(str(f))}\n")
        except BaseException as e:  # noqa: BLE001 - a clean exception is fine; counted below
            try:
                _seen(e)
            except Finding as f:
                proto.write(f"F {index} {json.dumps(str(f))}\n")
        # The harness's own hold on the input's objects: they end with it, as a caller's would (held
        # to the interpreter's exit, they read as a leak of the native types there).
        Shifty.victim = None
        proto.write(f"E {index}\n")
    proto.write(f"S {json.dumps(SEEN)}\n")
    proto.write("DONE\n")
    proto.flush()


# ---------------------------------------------------------------------------
# The parent: children in batches, findings with their programs.
# ---------------------------------------------------------------------------


def _sanitized():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def _limit_memory():
    # Set by the child itself: a preexec_fn makes the parent fork with Python code in the child, which
    # hangs when a thread of the parent held the sanitizer allocator's lock at the fork.
    import resource
    limit = 3 * 1024 ** 3
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def _spawn(args, stderr):
    env = dict(os.environ)
    env["PYTHONFAULTHANDLER"] = "1"
    if _sanitized():
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=3000"
    # its own session, so that a kill reaches every process it starts
    return subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--child", *args],
                            stdout=subprocess.PIPE, stderr=stderr, text=True, start_new_session=True, env=env)


def _kill(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    proc.wait()


def _tail(path, limit=3000):
    try:
        text = Path(path).read_text(errors="replace")
    except OSError:
        return ""
    lines = [ln for ln in text.splitlines() if "Restricted license" not in ln]
    return "\n".join(lines)[-limit:]


def run_batch(args, timeout, on_line=lambda kind, index, rest: None):
    """Run one child; returns (outcome, index, detail): outcome is 'done',
    'finding' lines come through on_line, 'crash' (signal or exit code) or
    'hang' at the input that was running."""
    with tempfile.NamedTemporaryFile("w+", suffix=".err", delete=False) as err:
        errpath = err.name
    with open(errpath, "w") as errf:
        proc = _spawn(args, errf)
    lines = queue.Queue()

    def reader():
        for line in proc.stdout:
            lines.put(line)
        lines.put(None)
    threading.Thread(target=reader, daemon=True).start()
    current, done = None, False
    startup = 60 if _sanitized() else 30
    deadline = time.time() + startup
    try:
        while True:
            try:
                line = lines.get(timeout=max(0.05, deadline - time.time()))
            except queue.Empty:
                _kill(proc)
                if current is None:
                    return "hang", "at exit" if done else None, "the child stopped answering\n" + _tail(errpath)
                return "hang", current, f"still running after {timeout:g} s"
            if line is None:
                break
            kind, _, rest = line.rstrip("\n").partition(" ")
            if kind == "B":
                current = int(rest)
                deadline = time.time() + timeout
            elif kind == "E":
                current = None
                deadline = time.time() + timeout
            elif kind == "F":
                index, _, text = rest.partition(" ")
                on_line("F", int(index), json.loads(text))
            elif kind == "S":
                on_line("S", None, json.loads(rest))
            elif kind == "DONE":
                done = True
        rc = proc.wait()
        if rc != 0:
            what = f"signal {signal.Signals(-rc).name}" if rc < 0 else f"exit code {rc}"
            where = current if current is not None else ("at exit" if done else None)
            if "hard rss limit exhausted" in Path(errpath).read_text(errors="replace"):
                # the sanitizer's stand-in for RLIMIT_AS: a MemoryError, not a crash
                return "memory", where, ""
            return "crash", where, what + "\n" + _tail(errpath)
        return "done", None, ""
    finally:
        if proc.poll() is None:
            _kill(proc)
        os.unlink(errpath)


# An input past the time given to each is run alone with this many times that time: ended then, it is
# counted as slow (a large model's work), not reported as a hang.
SLOW_FACTOR = 6
SLOW = "slow inputs (ended when run alone)"


def fuzz(seconds, seed, jobs=1, timeout=None, batch=150, log=print):
    """Run inputs of `seed` for `seconds`; returns (inputs tried, findings, seen): each finding is a dict
    (what, index, batch: the first input of the child it came from, program, detail, and, for the first
    ten, alone: whether it comes again run alone or after the inputs before it in its batch); seen counts
    the clean exceptions, and lists under SLOW the inputs that ran past their time and ended when run alone
    with more. No finding is dropped, whether or not it comes again."""
    timeout = timeout or (40.0 if _sanitized() else 10.0)
    end = time.time() + seconds
    counter = itertools.count(0, batch)
    lock = threading.Lock()
    findings, tried, seen = [], [0], {SLOW: []}

    def note(kind, index, rest, first):
        with lock:
            if kind == "F":
                findings.append({"what": rest.split(":")[0], "index": index, "batch": first, "detail": rest,
                                 "program": reproducer(program(seed, index))})
            elif kind == "S":
                for k, v in rest.items():
                    seen[k] = seen.get(k, 0) + v

    def worker():
        while time.time() < end:
            with lock:
                start = next(counter)
            first = start
            while first < start + batch and time.time() < end:
                outcome, where, detail = run_batch(
                    ["--seed", str(seed), "--start", str(first), "--count", str(start + batch - first),
                     "--end", repr(end)], timeout, lambda kind, index, rest, first=first: note(kind, index, rest, first))
                if outcome == "done":
                    with lock:
                        tried[0] += start + batch - first
                    break
                if outcome == "memory" and isinstance(where, int):
                    with lock:
                        seen["MemoryError"] = seen.get("MemoryError", 0) + 1
                        tried[0] += where - first + 1
                    first = where + 1
                    continue
                if where is None or where == "at exit":
                    one = _bisect(seed, first, start + batch, timeout) if where == "at exit" else None
                    with lock:
                        if one is None:
                            findings.append({"what": outcome, "index": f"{first}..{start + batch - 1}",
                                             "batch": first, "detail": detail,
                                             "program": f"# inputs {first}..{start + batch - 1}"
                                                        f" of seed {seed}, at interpreter exit"})
                        else:
                            findings.append({"what": outcome + " at interpreter exit", "index": one, "batch": first,
                                             "detail": detail, "program": reproducer(program(seed, one))})
                        tried[0] += start + batch - first
                    break
                finding = {"what": outcome, "index": where, "batch": first, "detail": detail,
                           "program": reproducer(program(seed, where))}
                if outcome == "hang":
                    began = time.monotonic()
                    alone = replay(finding["program"], SLOW_FACTOR * timeout)[0]
                    took = time.monotonic() - began
                    if alone == "done" and took > timeout:
                        # Slow alone too (a model grown large by the mutations, a range of thousands squared):
                        # slow work that ends, no hang; listed, never dropped.
                        with lock:
                            seen[SLOW].append((where, round(took, 1)))
                            tried[0] += where - first + 1
                        log(f"[fuzz] input {where} of seed {seed} ran past {timeout:g} s and ended alone in "
                            f"{took:.1f} s")
                        first = where + 1
                        continue
                    if alone == "done":
                        finding["alone"] = (f"ran past {timeout:g} s in its batch, ended alone in {took:.1f} s")
                with lock:
                    findings.append(finding)
                    tried[0] += where - first + 1
                log(f"[fuzz] {outcome} at input {where} of seed {seed}")
                first = where + 1

    threads = [threading.Thread(target=worker) for _ in range(max(1, jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Each finding's program run again alone, and, when it does not come again, with the inputs before it
    # in its batch: either way it stays a finding, with what it takes to see it again.
    for f in findings[:10]:
        if not isinstance(f["index"], int) or "alone" in f:
            continue
        outcome, _ = replay(f["program"], timeout)
        if outcome != "done":
            f["alone"] = "reproduces alone"
            if outcome != "hang":
                f["program"] = minimized(f["program"], outcome, timeout)
            continue
        again = rerun(seed, f["batch"], f["index"], timeout)
        f["alone"] = ("does not reproduce alone; reproduces after the inputs before it in its batch"
                      if again else "did not come again, alone or after the inputs before it in its batch")
    return tried[0], findings, seen


def rerun(seed, first, last, timeout):
    """The outcome of input `last` when inputs first..last of `seed` run in one child, as a batch ran them:
    the finding it reports, or its crash or hang; None when it ends cleanly."""
    found = []
    outcome, where, detail = run_batch(
        ["--seed", str(seed), "--start", str(first), "--count", str(last - first + 1), "--end",
         repr(time.time() + 3600)], timeout,
        lambda kind, index, rest: found.append(rest) if kind == "F" and index == last else None)
    if found:
        return found[0]
    if outcome != "done" and where == last:
        return f"{outcome}: {detail}"
    return None


def minimized(source, outcome, timeout):
    """The program with every line dropped whose absence keeps the outcome."""
    head, sep, body = source.partition("from fuzzing import *\n")
    lines = body.splitlines()
    changed = True
    while changed:  # a line may be needed only by a line dropped later
        changed, i = False, 0
        while i < len(lines) and len(lines) > 1:
            cand = lines[:i] + lines[i + 1:]
            if replay(head + sep + "\n".join(cand) + "\n", timeout)[0] == outcome:
                lines, changed = cand, True
            else:
                i += 1
    return head + sep + "\n".join(lines) + "\n"


def _bisect(seed, lo, hi, timeout):
    """The one input of lo..hi-1 whose child fails at interpreter exit on its
    own (a leak a test build aborts on), or None when no half fails alone."""
    def fails(a, b):
        outcome, _, _ = run_batch(["--seed", str(seed), "--start", str(a), "--count", str(b - a), "--end",
                                   repr(time.time() + 3600)], timeout)
        return outcome != "done"
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if fails(lo, mid):
            hi = mid
        elif fails(mid, hi):
            lo = mid
        else:
            return None
    return lo


def replay(source, timeout=None):
    """Run one program alone in a fresh child: (outcome, detail)."""
    timeout = timeout or (40.0 if _sanitized() else 10.0)
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(source)
    found = []
    try:
        outcome, _, detail = run_batch(["--seed", "0", "--start", "0", "--count", "1", "--end",
                                        repr(time.time() + 3600), "--source", f.name], timeout,
                                       lambda kind, index, rest: found.append(rest) if kind == "F" else None)
    finally:
        os.unlink(f.name)
    if found and outcome == "done":
        return "SystemError", found[0]
    return outcome, detail


def fault_line(finding):
    """The line of the finding's program that was running (from the traceback)."""
    m = re.findall(r'File "<input [^>]*>", line (\d+)', finding["detail"])
    body = finding["program"].split("from fuzzing import *\n", 1)[-1].splitlines()
    if m and 0 < int(m[-1]) <= len(body):
        return body[int(m[-1]) - 1]
    return None


def report(tried, findings, seen, seed, seconds):
    counts = {k: v for k, v in seen.items() if k != SLOW}
    out = [f"fuzz: seed {seed}, {seconds:g} s, {tried} inputs, {len(findings)} finding(s)",
           "clean exceptions: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))]
    if seen.get(SLOW):
        out.append(f"{SLOW}: " + ", ".join(f"input {i} ({s} s)" for i, s in seen[SLOW]))
    here = Path(__file__).resolve()
    for f in findings:
        line = fault_line(f)
        out.append(f"--- {f['what']} at input {f['index']} of seed {seed}" + (f" ({f['alone']})" if "alone" in f else "")
                   + (f" in: {line[:200]}" if line else "")
                   + f"\n{f['detail']}\n--- program:\n{f['program']}")
        if isinstance(f["index"], int):
            out.append(f"--- again: python {here} --seed {seed} --show {f['index']} (the program);"
                       f" python {here} --seed {seed} --run {f.get('batch', f['index'])}..{f['index']}"
                       " (with the inputs before it in its batch)")
    return "\n".join(out)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("VANTEL_FUZZ_SECONDS", 60)))
    ap.add_argument("--seed", default=os.environ.get("VANTEL_FUZZ_SEED", "0"))
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("VANTEL_FUZZ_JOBS", 1)))
    ap.add_argument("--timeout", type=float, default=None)
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--start", type=int, default=0)
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--end", type=float, default=0)
    ap.add_argument("--source", default=None)
    ap.add_argument("--show", type=int, default=None, help="print the program of one input and stop")
    ap.add_argument("--run", default=None, metavar="A..B",
                    help="run inputs A..B of the seed in one child, as a batch runs them, and say what the last did")
    a = ap.parse_args(argv)
    if a.child:
        if not _sanitized():
            _limit_memory()
        child(a.seed, a.start, a.count, a.end, a.source)
        return 0
    if a.show is not None:
        print(reproducer(program(a.seed, a.show)))
        return 0
    if a.run is not None:
        first, _, last = a.run.partition("..")
        got = rerun(a.seed, int(first), int(last or first), a.timeout or (40.0 if _sanitized() else 10.0))
        print(f"input {last or first} of seed {a.seed} after inputs from {first}: {got or 'ended cleanly'}")
        return 1 if got else 0
    tried, findings, seen = fuzz(a.seconds, a.seed, a.jobs, a.timeout)
    print(report(tried, findings, seen, a.seed, a.seconds))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
