"""Damaged trees and data through the whole SciPy generator: a Python exception
or a program that compiles, never a crash."""
import copy
import json
import random
from pathlib import Path

from test_tarnwick_robust import EXPECTED, mutate

from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler

MODELS = Path(__file__).resolve().parent / "models"


def fixtures():
    out = []
    c = OPLCompiler()
    for name in json.loads((MODELS / "expected.json").read_text(encoding="utf-8")):
        dat = MODELS / f"{name}.dat"
        data = c.parse_data(dat.read_text(encoding="utf-8")) if dat.exists() else {}
        out.append((c.parse_model((MODELS / f"{name}.mod").read_text(encoding="utf-8"), data), data))
    return out


def test_damaged_models_raise_cleanly_or_give_valid_programs():
    rnd = random.Random(4)
    base = fixtures()
    compiled = 0
    for _ in range(1500):
        ast, data = copy.deepcopy(rnd.choice(base))
        for _ in range(rnd.randint(1, 3)):
            mutate(rnd.choice([ast, ast, data]) or ast, rnd)
        try:
            code = SciPyCSCCodeGenerator(ast, data).generate_code()
        except EXPECTED:
            continue
        compile(code, "<program>", "exec")
        compiled += 1
    assert compiled > 100
