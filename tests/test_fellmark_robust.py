"""Damaged trees and data through the whole Gurobi generator: a Python exception
or a program that compiles, never a crash."""
import copy
import json
import random
from pathlib import Path

from test_tarnwick_robust import mutate

from vantel.fellmark import GurobiCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

ROOT = Path(__file__).resolve().parent.parent


def fixtures():
    out = []
    c = OPLCompiler()
    names = json.loads((ROOT / "tests" / "models" / "expected.json").read_text(encoding="utf-8"))
    mods = [ROOT / "tests" / "models" / f"{n}.mod" for n in names] + sorted((ROOT / "examples").glob("*.mod"))
    for mod in mods:
        dat = mod.with_suffix(".dat")
        data = c.parse_data(dat.read_text(encoding="utf-8")) if dat.exists() else {}
        out.append((c.parse_model(mod.read_text(encoding="utf-8"), data), data))
    return out


def test_damaged_models_raise_cleanly_or_give_valid_programs():
    rnd = random.Random(7)
    base = fixtures()
    compiled = 0
    for _ in range(1500):
        ast, data = copy.deepcopy(rnd.choice(base))
        for _ in range(rnd.randint(1, 3)):
            mutate(rnd.choice([ast, ast, data]) or ast, rnd)
        try:
            code = GurobiCodeGenerator(ast, data).generate_code()
        except Exception:
            continue
        compile(code, "<program>", "exec")
        compiled += 1
    assert compiled > 100


def test_damaged_logical_models_raise_cleanly_or_give_valid_programs():
    from test_e2e_backends import LOGICAL, logical_model

    c = OPLCompiler()
    base = []
    for _, decls, sense, objective, constraints, _, _, _, data in LOGICAL:
        parsed = c.parse_data(data) if data else {}
        base.append((c.parse_model(logical_model(decls, sense, objective, constraints), parsed), parsed))
    rnd = random.Random(11)
    compiled = 0
    for _ in range(1500):
        ast, data = copy.deepcopy(rnd.choice(base))
        for _ in range(rnd.randint(1, 3)):
            mutate(rnd.choice([ast, ast, data]) or ast, rnd)
        try:
            code = GurobiCodeGenerator(ast, data).generate_code()
        except SemanticError:
            continue
        compile(code, "<program>", "exec")
        compiled += 1
    assert compiled > 100
