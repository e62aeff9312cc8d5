"""Damaged trees and data through each whole generator: an error a caller can
expect, or a program that compiles; never a crash, never an error of the
machinery itself (SystemError, RuntimeError, MemoryError from a leak...)."""
import copy
import json
import random
from pathlib import Path

import pytest

from test_tarnwick_robust import mutate

from vantel.fellmark import GurobiCodeGenerator
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / "tests" / "models"


def fixtures():
    out = []
    c = OPLCompiler()
    names = json.loads((MODELS / "expected.json").read_text(encoding="utf-8"))
    mods = [MODELS / f"{n}.mod" for n in names] + sorted((ROOT / "examples").glob("*.mod"))
    for mod in mods:
        dat = mod.with_suffix(".dat")
        data = c.parse_data(dat.read_text(encoding="utf-8")) if dat.exists() else {}
        out.append((c.parse_model(mod.read_text(encoding="utf-8"), data), data))
    return out


def fuzz(generator, base, seed, expected):
    """1,500 damaged copies of the base trees and data, 1 to 3 damages each:
    each gives one of the expected errors or a program that compiles."""
    rnd = random.Random(seed)
    compiled = 0
    for _ in range(1500):
        ast, data = copy.deepcopy(rnd.choice(base))
        for _ in range(rnd.randint(1, 3)):
            mutate(rnd.choice([ast, ast, data]) or ast, rnd)
        try:
            code = generator(ast, data).generate_code()
        except expected:
            continue
        compile(code, "<program>", "exec")
        compiled += 1
    assert compiled > 100


# A damaged tree through the whole SciPy generator is the user's error
# (SemanticError), or a kind it does not know (NotImplementedError). The
# Gurobi generator reports every damage as SemanticError (a kind it does not
# know, a node or a data value of another shape included).
SCIPY_EXPECTED = (SemanticError, NotImplementedError)


@pytest.mark.parametrize("generator,seed,expected", [(SciPyCSCCodeGenerator, 4, SCIPY_EXPECTED),
                                                     (GurobiCodeGenerator, 7, SemanticError)], ids=["scipy", "gurobi"])
def test_damaged_models_raise_cleanly_or_give_valid_programs(generator, seed, expected):
    fuzz(generator, fixtures(), seed, expected)


def logical_fixtures():
    from logic_cases import LOGICAL
    from solving import logical_model

    c = OPLCompiler()
    base = []
    for _, decls, sense, objective, constraints, _, _, _, data in LOGICAL:
        parsed = c.parse_data(data) if data else {}
        base.append((c.parse_model(logical_model(decls, sense, objective, constraints), parsed), parsed))
    return base


# The Gurobi generator checks every logical node it is given: nothing but a
# SemanticError may come out of a damaged logical tree.
@pytest.mark.parametrize("generator,expected", [(SciPyCSCCodeGenerator, SCIPY_EXPECTED), (GurobiCodeGenerator, SemanticError)],
                         ids=["scipy", "gurobi"])
def test_damaged_logical_models_raise_cleanly_or_give_valid_programs(generator, expected):
    fuzz(generator, logical_fixtures(), 11, expected)


# ---------------------------------------------------------------- malformed trees by hand

MALFORMED_BASE = ('{string} S = {"a", "b"};\ndvar float+ x[S];\ndvar float+ y;\n'
                  'minimize sum(s in S) x[s] + y;\n'
                  'subject to {\n  forall(s in S) c: x[s] >= 1;\n  y >= 2;\n}')


def rename_y(tree, name):
    tree["declarations"][2]["name"] = name
    tree["objective"]["expression"]["right"]["value"] = name


# damage, and what the error names (both generators' wording)
MALFORMED = {
    "sum_without_iterators": (lambda t: t["objective"]["expression"]["left"].pop("iterators"), "'iterators'"),
    "no_declarations": (lambda t: t.pop("declarations"), "declarations"),
    "constraints_not_a_list": (lambda t: t.__setitem__("constraints", {"a": 1}), "constraints"),
    "declaration_not_a_node": (lambda t: t["declarations"].append(3), "Malformed syntax tree"),
    "iterator_without_range": (lambda t: t["constraints"][0]["iterators"][0].pop("range"), "'range'"),
    "constraint_not_a_node": (lambda t: t["constraints"].append(7), "Malformed syntax tree"),
    "name_not_a_text": (lambda t: t["declarations"][2].__setitem__("name", 5), "must be a text"),
    "lone_surrogate_in_a_name": (lambda t: rename_y(t, "y\ud800"), r"'y\\ud800' holds a lone surrogate \(U\+D800\)"),
}


@pytest.mark.parametrize("generator", [SciPyCSCCodeGenerator, GurobiCodeGenerator], ids=["scipy", "gurobi"])
@pytest.mark.parametrize("damage, named", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_trees_are_semantic_errors_that_say_what_is_wrong(generator, damage, named):
    tree = OPLCompiler().parse_model(MALFORMED_BASE, {})
    damage(tree)
    builds = [lambda: generator(tree, {}).generate_code()]
    if generator is SciPyCSCCodeGenerator:
        builds.append(lambda: generator(tree, {}).build_problem())
    for build in builds:
        with pytest.raises(SemanticError, match=named):
            build()


@pytest.mark.parametrize("damage, error, message", [
    # the build reads the sum's iterator it does not bind: the loop's value is not read
    (lambda t: t["objective"]["expression"]["left"]["iterators"][0].__setitem__("iterator", "m"), SemanticError,
     r"out of declared domain \(s not in S\)"),
    (lambda t: t["declarations"][0].__setitem__("value", ["a", "\udc80"]), SemanticError,
     r"'\\udc80' holds a lone surrogate \(U\+DC80\)"),
    # a kind the generator does not know stays its own error
    (lambda t: t["objective"]["expression"].__setitem__("right", {"type": "teleport"}), NotImplementedError,
     "Expression type 'teleport' is not supported by the SciPy code generator."),
])
def test_scipy_generator_reports_hand_built_trees(damage, error, message):
    tree = OPLCompiler().parse_model(MALFORMED_BASE, {})
    damage(tree)
    with pytest.raises(error, match=message):
        SciPyCSCCodeGenerator(tree, {}).build_problem()


def test_methods_called_one_by_one_keep_their_own_errors():
    # Only the whole build turns a malformed tree into SemanticError.
    g = SciPyCSCCodeGenerator({})
    with pytest.raises(KeyError):
        g._find_decl("p")
    with pytest.raises(SemanticError, match="missing entry 'declarations'"):
        SciPyCSCCodeGenerator({}).build_problem()
