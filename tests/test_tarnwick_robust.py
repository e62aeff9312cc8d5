"""Damaged trees and data end in the errors a caller can expect, never in a crash
or an interpreter-level failure (SystemError, a failed C++ cast)."""
import copy
import random

from tarnwick_nodes import b, dvar, dvar_ix, ix, it, lit, model, name, num, range_dim, ref, rng, s, set_dim, sum_

from vantel import tarnwick
from vantel.wrenfold import SemanticError

# What a damaged tree or a junk argument may raise: model errors, and the
# errors of the interpreter's own operations on the wrong kind of object
# (OverflowError: an integer too large for any solver, put there by hand).
EXPECTED = (SemanticError, TypeError, KeyError, AttributeError, IndexError, ValueError, NotImplementedError,
            OverflowError)

T_DECL = {"type": "set_of_tuples_external", "name": "T", "tuple_type": "P"}
DECLS = [dvar("y"), dvar_ix("x", [range_dim(1, 3)], iterators=[it("i", rng(1, 3))], upper_bound=b("*", num(2), name("i"))),
         {"type": "tuple_type", "name": "P", "fields": [{"name": "a"}, {"name": "b"}]}, T_DECL,
         dvar_ix("w", [set_dim("T")]), {"type": "parameter_external_indexed", "name": "p", "dimensions": [range_dim(1, 3)]},
         {"type": "range_declaration_external", "name": "R"}]
DATA = {"p": [1, 2, 3], "T": [["a", 1], ["b", 2]], "R": {"type": "range_data", "start": 1, "end": 2}}
EXPRS = [
    sum_([it("i", rng(1, 3))], b("*", ix("p", ref("i")), ix("x", ref("i"))), cond=b("!=", name("i"), num(2))),
    b("+", name("y"), {"type": "conditional", "condition": b("<", num(1), num(2)), "then": num(1), "else": num(2)}),
    {"type": "field_access", "base": name("t", sem_type="P"), "field": "b"},
    ix("w", {"type": "tuple_literal", "elements": [s("a"), num(1)]}),
    {"type": "minl", "args": [num(1), ix("p", lit(2))]},
    {"type": "implies", "left": b("<", num(1), num(2)), "right": {"type": "not", "value": num(0)}},
    sum_([it("i", {"type": "named_range", "name": "R"}), it("j", rng(name("i"), 3))], ix("p", b("+", ref("j"), lit(0)))),
]
JUNK = [None, 0, -1, 2.5, float("nan"), "", "x", [], [1], {}, {"type": None}, {"type": "name"}, (1, 2), True, 10 ** 30]


def mutate(node, rnd):
    """Replace or drop one part somewhere inside node."""
    if isinstance(node, dict) and node:
        key = rnd.choice(list(node))
        roll = rnd.random()
        if roll < 0.3:
            del node[key]
        elif roll < 0.6 or not isinstance(node[key], (dict, list)):
            node[key] = rnd.choice(JUNK)
        else:
            mutate(node[key], rnd)
    elif isinstance(node, list) and node:
        i = rnd.randrange(len(node))
        if rnd.random() < 0.5 or not isinstance(node[i], (dict, list)):
            node[i] = rnd.choice(JUNK)
        else:
            mutate(node[i], rnd)


def test_damaged_inputs_raise_cleanly():
    rnd = random.Random(20261212)
    for _ in range(3000):
        decls, data = copy.deepcopy(DECLS), copy.deepcopy(DATA)
        expr = copy.deepcopy(rnd.choice(EXPRS))
        target = rnd.choice(["decl", "data", "expr", "expr"])
        mutate({"decl": decls, "data": data, "expr": expr}[target], rnd)
        try:
            g = tarnwick.SciPyCSCCodeGenerator(model(*decls), data)
            g._build_variables()
            g._eval_expr(expr, {"t": ("a", 1)})
            g._multi_indexed_var_name(expr, {"t": ("a", 1)}) if expr.get("type") == "indexed_name" else None
            g._emit_python_expr(expr)
            g._emit_symbolic_expr(expr)
        except EXPECTED:
            pass


def test_private_methods_refuse_junk_arguments_cleanly():
    junk = [None, 0, 1, -1, 2.5, "", "x", "x_1", [], [1], ["a", 1], {}, name("y"), {"type": None},
            (1, 2), ({}, 1), True, set(), {"i": 1}, [it("i", rng(1, 2))], num(1), ix("x", lit(1))]
    rnd = random.Random(7)
    g = tarnwick.SciPyCSCCodeGenerator(model(dvar("y"), dvar_ix("x", [range_dim(1, 2)])), {"p": [1, 2]})
    g._build_variables()
    ev = tarnwick.ExpressionEvaluator(g)
    targets = [(obj, n) for obj in (g, ev) for n in dir(type(obj))
               if n.startswith("_") and not n.startswith("__") and n not in ("_build_variables", "_missing_reads_as_zero")]
    for _ in range(5000):
        obj, method = rnd.choice(targets)
        try:
            getattr(obj, method)(*[rnd.choice(junk) for _ in range(rnd.randint(0, 4))])
        except EXPECTED:
            pass
