"""A model's names are its own, on every road (solve and the exported program,
with SciPy and with Gurobi):

- a name that ends in __map is a name like any other, never the keyed form of
  the name before it;
- a parameter (set, variable, loop variable) may be called what the programs
  call themselves (zip, sorted, np, gp, model, ...): the program still runs
  and answers;
- an exact number in a key (a tuple's decimal field) finds the tuple the data
  hold.

Every optimum below is derived by hand in the comment beside it.
"""
import keyword
import symtable

import numpy as np
import pytest

from solving import ROAD_IDS, ROADS, on_road, run_program
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler

pytestmark = pytest.mark.filterwarnings("ignore::vantel.MissingDataWarning")


def optimal(tmp_path, text, road, data=None):
    result = on_road(tmp_path, text, road, data)
    assert result["status"] == "OPTIMAL", result
    return result["objective_value"]


# ------------------------------------------------------------ names ending in __map

MAP_CASES = {
    # c__map is a parameter of its own: c = [1, 2] is read; x[a] = 0.5, x[b] = 1 gives 0.5 + 2
    "indexed": ('{string} S = {"a","b"};\nfloat c__map[S] = [10, 20];\nfloat c[S] = [1, 2];\n'
                'dvar float x[S] in 0..1;\nmaximize sum(s in S) c[s]*x[s];\nsubject to { x["a"] <= 0.5; }\n',
                None, 2.5),
    # k = 1 bounds x, whatever k__map holds
    "scalar": ("float k__map = 7;\nfloat k = 1;\ndvar float x in 0..10;\nmaximize x;\nsubject to { x <= k; }\n",
               None, 1),
    # the same, the values given by the data file: 0.5 * 1 + 1 * 2
    "from the data": ('{string} S = ...;\nfloat c__map[S] = ...;\nfloat c[S] = ...;\n'
                      'dvar float x[S] in 0..1;\nmaximize sum(s in S) c[s]*x[s];\nsubject to { x["a"] <= 0.5; }\n',
                      'S = {"a", "b"};\nc__map = [10, 20];\nc = [1, 2];\n', 2.5),
    # both read, each its own: 3 * x + 1 * y over x, y in 0..1 with c__map = 3, c = 1 (the keyed form would give 6)
    "both read": ("float c__map = 3;\nfloat c = 1;\ndvar float x in 0..1;\ndvar float y in 0..1;\n"
                  "maximize c__map * x + c * y;\n", None, 4),
    # a variable named x__map beside x: x <= 2 and x__map <= 5 give 2 + 5
    "a variable": ("dvar float x in 0..10;\ndvar float x__map in 0..10;\nmaximize x + x__map;\n"
                   "subject to { x <= 2; x__map <= 5; }\n", None, 7),
}


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("case", list(MAP_CASES))
def test_a_name_ending_in_map_is_the_users_own(tmp_path, road, case):
    text, data, optimum = MAP_CASES[case]
    assert optimal(tmp_path, text, road, data) == pytest.approx(optimum, abs=1e-9)


@pytest.mark.parametrize("declared,p", [
    # a caller's data may still hold the keyed form of a parameter (p__map over p) ...
    (False, {"a": 5.0, "b": 7.0}),
    # ... unless the model declares p__map: then it is a parameter of its own
    (True, {"a": 1, "b": 2}),
])
def test_the_keyed_form_of_a_callers_data(declared, p):
    from tarnwick_nodes import ix, s
    from vantel.fellmark import GurobiCodeGenerator

    text = '{string} S = {"a","b"};\nfloat p[S] = ...;\n' + ("float p__map[S] = ...;\n" if declared else "")
    ast = OPLCompiler().parse_model(text + "dvar float x in 0..1;\nmaximize x;\n")
    data = {"S": ["a", "b"], "p": [1, 2], "p__map": {"a": 5.0, "b": 7.0}}
    g = SciPyCSCCodeGenerator(ast, dict(data))
    assert g._eval_expr(ix("p", s("b"))) == ({}, 7.0 if not declared else 2.0)
    lines = GurobiCodeGenerator(ast, dict(data)).generate_code().split("\n")
    assert f"p = {p!r}" in lines


# ------------------------------------------------------------ the programs' own names

# Python's builtins the programs call, the modules and helpers they import, the names they bind.
PROGRAM_NAMES = [
    "zip", "all", "any", "isinstance", "repr", "sorted", "tuple", "list", "dict", "set", "frozenset", "len",
    "range", "sum", "min", "max", "abs", "float", "int", "str", "bool", "round", "print", "enumerate", "map",
    "filter", "iter", "next", "object", "type", "id", "hash", "getattr", "setattr", "hasattr", "open", "exec",
    "eval", "globals", "locals", "vars", "divmod", "pow", "reversed", "slice", "format", "Exception",
    "ValueError", "TypeError", "KeyError", "ZeroDivisionError", "OverflowError", "RuntimeError",
    "np", "numpy", "math", "sys", "os", "json", "time", "itertools", "functools", "fractions", "Fraction",
    "scipy", "highspy", "gp", "gurobipy", "GRB", "model", "results", "results_container", "solution", "stats",
    "v", "A", "A_ub", "b_ub", "A_eq", "b_eq", "bounds", "c", "integrality", "res", "status", "objective",
    "exact", "read", "shift", "far", "kept", "sides", "widest", "narrowed", "lo", "up", "p", "k", "s", "x",
    "y", "e", "f", "name", "names", "data", "row", "rows", "cols",
]

SCALAR = ('{string} Zs = {"a","b","c"};\nint NAME = 2;\nfloat zw[Zs] = [1, 2, 3];\ndvar int zx[Zs] in 0..NAME;\n'
          'maximize sum(zi in Zs) zw[zi] * zx[zi];\n'
          'subject to { forall(zi in Zs) zx[zi] <= 5; sum(zi in Zs) zx[zi] <= NAME + 3; }\n')
# zx <= 2 each and 5 in all: zx[c] = zx[b] = 2, zx[a] = 1 gives 6 + 4 + 1
SCALAR_OPTIMUM = 11


def accepted(name, text=SCALAR):
    # the parser alone decides which names a model may declare
    from vantel.wrenfold import SemanticError
    try:
        OPLCompiler().parse_model(text.replace("NAME", name))
    except (SemanticError, SyntaxError, ValueError):
        return False
    return True


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name", PROGRAM_NAMES)
def test_a_parameter_may_have_a_name_the_program_uses(tmp_path, road, name):
    if not accepted(name):
        pytest.skip(f"{name} is no identifier a model may declare")
    assert optimal(tmp_path, SCALAR.replace("NAME", name), road) == pytest.approx(SCALAR_OPTIMUM, abs=1e-9)


def program_globals(text):
    # Every name a program binds at its top level or reads from there (or from the builtins), in any scope.
    out = set()

    def walk(table):
        for sym in table.get_symbols():
            if sym.is_global() or table.get_type() == "module":
                out.add(sym.get_name())
        for child in table.get_children():
            walk(child)

    walk(symtable.symtable(text, "<program>", "exec"))
    return out


# a MIP with a logical constraint (the polish and its helpers), and an LP
NAME_MODELS = [
    '{string} S = {"a","b","c"};\nfloat w[S] = [1, 2, 3];\ndvar int xx[S] in 0..2;\ndvar float y in 0..3.5;\n'
    'dvar boolean b;\nmaximize sum(s in S) w[s] * xx[s] + 0.1 * y;\nsubject to { forall(s in S) xx[s] <= 5;\n'
    'b == 1 => y <= 2.5; (xx["a"] >= 1) || (y >= 1); }\n',
    "dvar float x in 0..10;\ndvar float y in 0..10;\nminimize x + 2*y;\nsubject to { x + y >= 3.3; x - y <= 1; }\n",
]


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_every_name_the_exported_program_reads_may_name_a_parameter(solver):
    # The names are read from the programs themselves, so a name a later program starts to use is tried too.
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    names = set()
    for m in NAME_MODELS:
        names |= program_globals(OPLCompiler().compile_model(m, solver=solver)[1])
    tried, wrong = 0, {}
    for name in sorted(names):
        if not accepted(name):
            continue
        tried += 1
        try:
            result = run_program(SCALAR.replace("NAME", name), solver=solver)
            got = result["status"], result["objective_value"]
        except Exception as exc:  # noqa: BLE001 - every failure is listed below
            got = repr(exc)[:200]
        if got != ("OPTIMAL", SCALAR_OPTIMUM):
            wrong[name] = got
    assert tried > 40
    assert not wrong


def test_the_reproducer_with_zip(tmp_path):
    # xx[s] in 0..2 over three elements: 6, on every road
    text = ('{string} S = {"a","b","c"};\nint zip = 2;\ndvar int xx[S] in 0..zip;\nmaximize sum(s in S) xx[s];\n'
            'subject to { forall(s in S) xx[s] <= 5; }\n')
    for road in ROADS:
        assert optimal(tmp_path, text, road) == 6, road


SHAPES = {
    # an indexed parameter: y[c] = y[b] = 1 (y[a] costs), 3 + 2
    "indexed parameter": ('{string} S = {"a","b","c"};\nfloat NAME[S] = [-1, 2, 3];\ndvar float y[S] in 0..1;\n'
                          'maximize sum(s in S) NAME[s] * y[s];\n', 5),
    # a set: two elements, each x up to 1.5
    "set": ('{string} NAME = {"a","b"};\ndvar float x[NAME] in 0..1.5;\nmaximize sum(s in NAME) x[s];\n', 3),
    # a variable: NAME + 2 t with NAME + t <= 4, t <= 1: t = 1, NAME = 3 gives 5
    "variable": ("dvar float NAME in 0..4;\ndvar float t in 0..1;\nmaximize NAME + 2 * t;\n"
                 "subject to { NAME + t <= 4; }\n", 5),
    # a loop variable: x[i] <= i over 1..3, sum 6
    "loop variable": ("range R = 1..3;\ndvar float x[R] in 0..10;\nmaximize sum(NAME in R) x[NAME];\n"
                      "subject to { forall(NAME in R) x[NAME] <= NAME; }\n", 6),
    # a tuple field and a tuple set: 2 * 1 + 3 * 1
    "tuple field": ("tuple T { int NAME; float q; }\n{T} NAME = {<1, 2>, <2, 3>};\ndvar float y[NAME] in 0..1;\n"
                    "maximize sum(t in NAME) t.q * y[t];\n", 5),
}

SHAPE_NAMES = ["zip", "sorted", "tuple", "isinstance", "np", "math", "Fraction", "gp", "GRB", "model", "sum",
               "range", "float", "len", "results", "print"]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("name", SHAPE_NAMES)
def test_any_declared_name_may_be_one_the_program_uses(tmp_path, road, shape, name):
    text, optimum = SHAPES[shape]
    if not accepted(name, text):
        pytest.skip(f"{name} is no identifier a model may declare")
    text = text.replace("NAME", name)
    assert optimal(tmp_path, text, road) == pytest.approx(optimum, abs=1e-9)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("text,optimum", [
    # the forall's i is 1..3 inside it, the parameter i = 10 after it: 1 + 2 + 3 + 10
    ("range R = 1..3;\nint i = 10;\ndvar float x[R] in 0..100;\ndvar float y in 0..100;\n"
     "maximize sum(r in R) x[r] + y;\nsubject to {\n  forall(i in R) lim: x[i] <= i;\n  y <= i;\n}\n", 16),
    # two loops over a pair, a filter and a sum naming the parameters they shadow; then both parameters:
    # x[a][b] <= a + b for a < b (1,2: 3; 1,3: 4; 2,3: 5), y <= a * b = 12
    ("range R = 1..3;\nint a = 3;\nint b = 4;\ndvar float x[R][R] in 0..100;\ndvar float y in 0..100;\n"
     "maximize sum(a in R, b in R) x[a][b] + y;\nsubject to {\n"
     "  forall(a in R, b in R : a < b) x[a][b] <= sum(k in R : k == a || k == b) k;\n"
     "  forall(a in R, b in R : a >= b) x[a][b] <= 0;\n  y <= a * b;\n}\n", 24),
])
def test_a_loop_variable_shadows_a_parameter_inside_its_loop_only(tmp_path, road, text, optimum):
    assert optimal(tmp_path, text, road) == pytest.approx(optimum, abs=1e-9)


def test_python_keywords_the_language_allows_are_names_too(tmp_path):
    # every Python keyword the model language takes as a name: x <= 1 for each, 1 in all
    taken = [k for k in keyword.kwlist + keyword.softkwlist if accepted(k)]
    for name in taken:
        for road in ROADS:
            assert optimal(tmp_path, SCALAR.replace("NAME", name), road) == SCALAR_OPTIMUM, (name, road)


# ------------------------------------------------------------ exact numbers as keys

TUPLE_DECIMAL = ('tuple P { string a; int k; float q; }\n{P} Ps = {<"b", 1, 0.75>, <"b", 2, 1>};\n'
                 'dvar int y[Ps] in 0..1;\nmaximize y[<"b", 1, 0.75>] + 2*y[<"b", 2, 1>];\n'
                 'subject to { y[<"b", 1, 0.75>] <= 1; }\n')


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("text,data,optimum", [
    # both y at 1: 1 + 2
    (TUPLE_DECIMAL, None, 3),
    # 0.1 is no double: the key spelled 0.1 finds the tuple the data hold; y[<0.1>] <= 0 leaves 2 * 1
    ('tuple P { float q; }\n{P} Ps = ...;\ndvar int y[Ps] in 0..1;\nmaximize y[<0.1>] + 2*y[<0.3>];\n'
     'subject to { y[<0.1>] <= 0; }\n', "Ps = {<0.1>, <0.3>};\n", 2),
    # a decimal key of a parameter over a set of tuples: p = 4 at <0.25>, 2 * 4 with z <= 2
    ('tuple P { float q; }\n{P} Ps = {<0.25>, <0.5>};\nfloat p[Ps] = [4, 6];\ndvar float z in 0..2;\n'
     'maximize p[<0.25>] * z;\n', None, 8),
    # a filter on a decimal field: the two tuples at 0.75 count 1 each, the other costs, 2
    ('tuple P { string a; int k; float q; }\n{P} Ps = {<"b", 1, 0.75>, <"b", 2, 1>, <"c", 3, 0.75>};\n'
     'dvar int y[Ps] in 0..1;\nmaximize sum(p in Ps : p.q == 0.75) y[p] - sum(p in Ps : p.q != 0.75) y[p];\n',
     None, 2),
    # a key made from a loop's field inside a forall: z <= w / 10 each, 2 * 0.2 + 5 * 0.5
    ('tuple P { float q; }\n{P} Ps = {<0.1>, <0.3>};\nfloat w[Ps] = [2, 5];\ndvar float z[Ps] in 0..1;\n'
     'maximize sum(p in Ps) w[p] * z[p];\nsubject to { forall(p in Ps) z[p] <= w[<p.q>] / 10; }\n', None, 2.9),
])
def test_an_exact_number_in_a_key_finds_the_tuple(tmp_path, road, text, data, optimum):
    assert optimal(tmp_path, text, road, data) == pytest.approx(optimum, abs=1e-9)


def test_an_exact_number_is_the_key_of_its_plain_value():
    gp = pytest.importorskip("gurobipy")
    del gp
    from fractions import Fraction

    from vantel._gurobi_helpers import _VL, _vantel_q

    for plain in (0.75, 0.1, 1e300, 3, 2**60, -2.5):
        exact = _vantel_q(plain)
        if not isinstance(exact, _VL):
            continue
        assert exact == plain and plain == exact
        assert hash(exact) == hash(plain)
        assert {plain: "found"}[exact] == "found"
        assert {("b", 1, plain): 1}.get(("b", 1, exact)) == 1
    assert _vantel_q(0.1) != 0.2 and _vantel_q(0.1) != "0.1" and _vantel_q(0.1) is not None
    assert {np.float64(0.75): 1}[_vantel_q(0.75)] == 1 and _vantel_q(2**60) == np.int64(2**60)
    assert _VL({}, Fraction(1, 3)) == _VL({}, Fraction(1, 3))
    assert _VL({}, Fraction(1, 3)) != _VL({}, Fraction(1, 4))
