"""Damaged trees and data through each whole generator: an error a caller can
expect, or a program that compiles; never a crash, never an error of the
machinery itself (SystemError, RuntimeError, MemoryError from a leak...)."""
import copy
import json
import random
from pathlib import Path

import pytest

from test_tarnwick_robust import EXPECTED, mutate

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


@pytest.mark.parametrize("generator,seed", [(SciPyCSCCodeGenerator, 4), (GurobiCodeGenerator, 7)],
                         ids=["scipy", "gurobi"])
def test_damaged_models_raise_cleanly_or_give_valid_programs(generator, seed):
    fuzz(generator, fixtures(), seed, EXPECTED)


def logical_fixtures():
    from test_e2e_backends import LOGICAL, logical_model

    c = OPLCompiler()
    base = []
    for _, decls, sense, objective, constraints, _, _, _, data in LOGICAL:
        parsed = c.parse_data(data) if data else {}
        base.append((c.parse_model(logical_model(decls, sense, objective, constraints), parsed), parsed))
    return base


# The Gurobi generator checks every logical node it is given: nothing but a
# SemanticError may come out of a damaged logical tree.
@pytest.mark.parametrize("generator,expected", [(SciPyCSCCodeGenerator, EXPECTED), (GurobiCodeGenerator, SemanticError)],
                         ids=["scipy", "gurobi"])
def test_damaged_logical_models_raise_cleanly_or_give_valid_programs(generator, expected):
    fuzz(generator, logical_fixtures(), 11, expected)
