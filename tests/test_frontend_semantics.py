"""The trees of the model fixtures mean what the models say.

A small reference reader of the tree (linear models only) turns the front
end's output into matrices for scipy's linprog; the optimum must be the one
the fixtures record, which was derived by hand from the model text. This
checks the front end's shapes and values end to end, independently of the
code generators.
"""
import itertools
import json
import re
from pathlib import Path

import numpy as np
import pytest
from scipy.optimize import linprog

from vantel.vantel_core import OPLCompiler

ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / "tests" / "models"
EXAMPLES = ROOT / "examples"
STATUS_WORDS = {0: "OPTIMAL", 2: "INFEASIBLE", 3: "UNBOUNDED"}


class Linear:
    """A linear form: column -> coefficient, plus a constant."""

    def __init__(self, coefs=None, const=0.0):
        self.coefs, self.const = dict(coefs or {}), const

    def __add__(self, o):
        out = Linear(self.coefs, self.const + o.const)
        for k, v in o.coefs.items():
            out.coefs[k] = out.coefs.get(k, 0.0) + v
        return out

    def scale(self, f):
        return Linear({k: v * f for k, v in self.coefs.items()}, self.const * f)


class Reference:
    def __init__(self, ast, data):
        self.ast, self.data = ast, data
        self.decls = {d["name"]: d for d in ast["declarations"]}
        self.tuples = {d["name"]: [f["name"] for f in d["fields"]]
                       for d in ast["declarations"] if d["type"] == "tuple_type"}
        self.columns, self.bounds, self.integer = {}, [], []
        for d in ast["declarations"]:
            if d["type"] in ("dvar", "dvar_indexed"):
                self.declare(d)

    # ----- values of data and ranges
    def lookup(self, name):
        if name in self.data:
            return self.data[name]
        d = self.decls[name]
        if "value" in d:
            return d["value"]
        if "elements" in d:
            return [tuple(e["elements"]) for e in d["elements"]]
        raise KeyError(name)

    def domain(self, node, env):
        kind = node["type"]
        if kind in ("range_specifier", "range_index"):
            return list(range(int(self.const(node["start"], env)), int(self.const(node["end"], env)) + 1))
        d = self.decls[node["name"]]
        if d["type"] == "range_declaration_inline":
            return self.domain({"type": "range_index", "start": d["start"], "end": d["end"]}, env)
        v = self.lookup(node["name"])
        if isinstance(v, dict) and v.get("type") == "range_data":
            return list(range(v["start"], v["end"] + 1))
        return [tuple(e) if isinstance(e, list) else e for e in v]

    def position(self, dim, key, env):
        return self.domain(dim, env).index(key)

    def param(self, name, keys, env):
        value = self.lookup(name)
        if isinstance(value, dict):
            return value[keys[0] if len(keys) == 1 else tuple(keys)]
        for dim, key in zip(self.decls[name]["dimensions"], keys):
            value = value[self.position(dim, key, env)]
        return value

    # ----- columns
    def declare(self, d):
        lo, hi = {"boolean": (0, 1), "int+": (0, None), "float+": (0, None)}.get(d["var_type"], (None, None))
        dims = [self.domain(x, {}) for x in d.get("dimensions", [])]
        names = [it["iterator"] for it in d.get("iterators", [])]
        for combo in itertools.product(*dims):
            env = dict(zip(names, combo))
            low = self.const(d["lower_bound"], env) if "lower_bound" in d else lo
            high = self.const(d["upper_bound"], env) if "upper_bound" in d else hi
            self.columns[(d["name"], combo)] = len(self.bounds)
            self.bounds.append((low, high))
            self.integer.append(0 if d["var_type"].startswith("float") else 1)

    # ----- expressions
    def const(self, node, env):
        form = self.expr(node, env)
        assert not form.coefs, node
        return form.const

    def index(self, node, env):
        kind = node["type"]
        if kind == "number_literal_index":
            return node["value"]
        if kind == "name_reference_index":
            return env.get(node["name"], node["name"])
        if kind in ("field_access_index", "field_access"):
            return self.field(node, env)
        return self.value(node, env)

    def value(self, node, env):
        kind = node["type"]
        if kind in ("number", "string_literal", "boolean_literal"):
            return node["value"]
        if kind == "name" and node["value"] in env:
            return env[node["value"]]
        if kind == "field_access":
            return self.field(node, env)
        if kind == "binop" and node.get("sem_type") == "boolean":
            a, b = self.value(node["left"], env), self.value(node["right"], env)
            return {"==": a == b, "!=": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[node["op"]]
        return self.const(node, env)

    def field(self, node, env):
        base = self.value(node["base"], env)
        return base[self.tuples[node["base"]["sem_type"]].index(node["field"])]

    def expr(self, node, env):
        kind = node["type"]
        if kind == "number":
            return Linear(const=node["value"])
        if kind == "parenthesized_expression":
            return self.expr(node["expression"], env)
        if kind == "uminus":
            return self.expr(node["value"], env).scale(-1)
        if kind == "field_access":
            return Linear(const=self.field(node, env))
        if kind == "name":
            name = node["value"]
            if name in env:
                return Linear(const=env[name])
            if (name, ()) in self.columns:
                return Linear({self.columns[(name, ())]: 1.0})
            return Linear(const=self.lookup(name))
        if kind == "indexed_name":
            keys = tuple(self.index(i, env) for i in node["dimensions"])
            if (node["name"], keys) in self.columns:
                return Linear({self.columns[(node["name"], keys)]: 1.0})
            return Linear(const=self.param(node["name"], keys, env))
        if kind == "binop":
            a, b = self.expr(node["left"], env), self.expr(node["right"], env)
            if node["op"] == "+":
                return a + b
            if node["op"] == "-":
                return a + b.scale(-1)
            if node["op"] == "*":
                return a.scale(b.const) if not b.coefs else b.scale(a.const)
            if node["op"] == "/":
                return a.scale(1 / b.const)
        if kind == "sum":
            total = Linear()
            for e in self.loops(node, env):
                total = total + self.expr(node["expression"], e)
            return total
        raise NotImplementedError(kind)

    def loops(self, node, env):
        def walk(k, e):
            if k == len(node["iterators"]):
                if "index_constraint" not in node or self.value(node["index_constraint"], e):
                    yield e
                return
            it = node["iterators"][k]
            for v in self.domain(it["range"], e):
                yield from walk(k + 1, {**e, it["iterator"]: v})
        yield from walk(0, dict(env))

    # ----- constraints
    def rows(self, node, env, out):
        if node["type"] == "forall_constraint":
            inner = node["constraints"] if "constraints" in node else [node["constraint"]]
            for e in self.loops(node, env):
                for c in inner:
                    self.rows(c, e, out)
            return
        assert node["type"] == "constraint", node
        form = self.expr(node["left"], env) + self.expr(node["right"], env).scale(-1)
        out.append((node["op"], form))

    def solve(self):
        n = len(self.bounds)
        sense = self.ast["objective"]["type"]
        obj = self.expr(self.ast["objective"]["expression"], {})
        rows = []
        for c in self.ast["constraints"]:
            self.rows(c, {}, rows)
        A_ub, b_ub, A_eq, b_eq = [], [], [], []
        for op, form in rows:
            vec = np.zeros(n)
            for k, v in form.coefs.items():
                vec[k] += v
            if op in ("<=", ">="):
                sign = 1 if op == "<=" else -1
                A_ub.append(sign * vec)
                b_ub.append(-sign * form.const)
            else:
                A_eq.append(vec)
                b_eq.append(-form.const)
        if n == 0:
            ok = all(b >= -1e-9 for b in b_ub) and all(abs(b) <= 1e-9 for b in b_eq)
            return ("OPTIMAL" if ok else "INFEASIBLE"), obj.const
        c = np.zeros(n)
        for k, v in obj.coefs.items():
            c[k] += v
        res = linprog(-c if sense == "maximize" else c, A_ub=A_ub or None, b_ub=b_ub or None,
                      A_eq=A_eq or None, b_eq=b_eq or None, bounds=self.bounds,
                      integrality=self.integer, method="highs")
        status = STATUS_WORDS[res.status]
        if status != "OPTIMAL":
            return status, None
        return status, (-res.fun if sense == "maximize" else res.fun) + obj.const


def compile_files(mod):
    dat = mod.with_suffix(".dat")
    data_text = dat.read_text(encoding="utf-8") if dat.exists() else None
    compiler = OPLCompiler()
    data = compiler.parse_data(data_text) if data_text is not None else {}
    return compiler.parse_model(mod.read_text(encoding="utf-8"), data), data


FIXTURES = sorted(MODELS.glob("*.mod")) if MODELS.exists() else []
EXAMPLE_FILES = sorted(EXAMPLES.glob("*.mod")) if EXAMPLES.exists() else []


@pytest.mark.parametrize("mod", FIXTURES, ids=lambda p: p.stem)
def test_fixture_trees_give_the_recorded_optimum(mod):
    expected = json.loads((MODELS / "expected.json").read_text(encoding="utf-8"))[mod.stem]
    status, objective = Reference(*compile_files(mod)).solve()
    assert status == expected["status"]
    if expected["objective"] is not None:
        assert objective == pytest.approx(expected["objective"], abs=1e-6)


@pytest.mark.parametrize("mod", EXAMPLE_FILES, ids=lambda p: p.stem)
def test_example_trees_give_the_stated_optimum(mod):
    stated = float(re.search(r"^// Optimum: (-?[0-9.]+)", mod.read_text(encoding="utf-8"), re.M).group(1))
    status, objective = Reference(*compile_files(mod)).solve()
    assert status == "OPTIMAL"
    assert objective == pytest.approx(stated, abs=1e-6)


DEXPR_MODEL = """
range I = 1..3;
float a[I] = [2, 3, 4];
dvar float+ x[I];
dexpr float weighted[i in I] = a[i] * x[i];
dexpr float total = sum(i in I) weighted[i];
minimize total;
subject to {
  forall(i in I) weighted[i] >= i;
  1 <= x[1] <= 5;
}
"""


def test_dexpr_model_gives_its_optimum():
    # weighted[i] = a[i] x[i] >= i, x[1] >= 1: x = (1, 2/3, 3/4); total = 2 + 2 + 3 = 7
    tree = OPLCompiler().parse_model(DEXPR_MODEL)
    status, objective = Reference(tree, {}).solve()
    assert (status, objective) == ("OPTIMAL", pytest.approx(7.0))


SMALL_MODELS = [
    # sum binds its term only: (1 + 1) + 10, not 2 * 11
    ("dvar float x[1..2] in 0..1;\nmaximize sum(i in 1..2) x[i] + 10;", 12),
    # lo <= e <= hi is two rows
    ("dvar float x[1..3];\nmaximize sum(i in 1..3) x[i];\n"
     "subject to { lim: forall(i in 1..3) 0 <= x[i] <= i; }", 6),
    # inline values: div, negative literals, a range from a parameter
    ("int n = 7 div 2;\nfloat c[1..n] = [-1, 2, -3];\ndvar float x[1..n] in -1..1;\n"
     "minimize sum(i in 1..n) c[i] * x[i];", -6),
    # a set of tuples given in the model, a filter on a field, field values as coefficients
    ("tuple E { int a; int b; float w; }\n{E} Es = {<1, 2, 3.5>, <2, 3, 1>, <1, 3, 2>};\n"
     "dvar float+ f[Es] in 0..1;\nmaximize sum(e in Es: e.a == 1) e.w * f[e];", 5.5),
    # an indexed dexpr used inside a loop whose variable shares the name of the dexpr's own sum
    ("range I = 1..2; range J = 1..2;\nfloat a[I][J] = [[1, 2], [3, 4]];\ndvar float+ x[J];\n"
     "dexpr float v[i in I] = sum(j in J) a[i][j] * x[j];\nminimize x[1] + x[2];\n"
     "subject to { forall(j in I) v[j] >= 10; }", 5),
    # bounds that depend on the position, from an index variable of the declaration
    ("range I = 1..3;\nfloat cap[I] = [1.5, 2.5, 4];\ndvar float x[i in I] in 0..cap[i];\n"
     "maximize sum(i in I) x[i];", 8),
    # bounds from a field of the tuple that indexes the variable
    ("tuple R { string o; float cap; }\n{R} Rs = {<\"a\", 2>, <\"b\", 3.5>};\n"
     "dvar float f[r in Rs] in 0..r.cap;\nmaximize sum(r in Rs) f[r];", 5.5),
    # a parameter computed from an aggregate over data given in the model
    ("range I = 1..4;\nint d[I] = [3, 1, 4, 1];\nint top = max(i in I) d[i];\nint total = sum(i in I: d[i] > 1) d[i];\n"
     "dvar float x in 0..top;\nmaximize total - x;", 7),
]


@pytest.mark.parametrize("model,optimum", SMALL_MODELS)
def test_small_models_give_their_optimum(model, optimum):
    status, objective = Reference(OPLCompiler().parse_model(model), {}).solve()
    assert status == "OPTIMAL"
    assert objective == pytest.approx(optimum, abs=1e-6)
