"""The OPL fixtures in tests/models and examples/ against hand-built formulations.

Each model's optimum in tests/models/expected.json (and each example's
"Optimum:" comment) is derived here independently: the model is written out
by hand as explicit matrices and solved with scipy's linprog. The fixtures are
kept tiny so that each hand formulation is plainly the same model. End-to-end
tests solve the same files through the OPL front end and the generators.
"""
import json
import math
import re
from pathlib import Path

import numpy as np
import pytest
from scipy.optimize import linprog

ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / "tests" / "models"
EXAMPLES = ROOT / "examples"
EXPECTED = json.loads((MODELS / "expected.json").read_text(encoding="utf-8"))
STATUS_WORDS = {0: "OPTIMAL", 2: "INFEASIBLE", 3: "UNBOUNDED"}
INF = None  # an open bound side, as linprog writes it


def solve(c, *, A_ub=None, b_ub=None, A_eq=None, b_eq=None, bounds=(0, INF),
          integrality=None, maximize=False, offset=0.0):
    """(status word, objective in the model's own sense or None)."""
    c = np.asarray(c, dtype=float)
    res = linprog(-c if maximize else c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq,
                  bounds=bounds, integrality=integrality, method="highs")
    status = STATUS_WORDS[res.status]
    if status != "OPTIMAL":
        return status, None
    return status, (-res.fun if maximize else res.fun) + offset


# ------------------------------------------------------- hand formulations

def lp_production():
    # columns x, y
    return solve([3, 5], maximize=True,
                 A_ub=[[1, 0],     # x <= 4
                       [0, 2],     # 2y <= 12
                       [3, 2]],    # 3x + 2y <= 18
                 b_ub=[4, 12, 18])


def milp_knapsack():
    # columns take[1..4], binary
    value, weight = [10, 13, 7, 8], [5, 6, 3, 4]
    return solve(value, maximize=True, A_ub=[weight], b_ub=[10],
                 bounds=[(0, 1)] * 4, integrality=[1] * 4)


def milp_integer():
    # columns a, b, integer >= 0
    return solve([5, 4], maximize=True, A_ub=[[6, 4], [1, 2]], b_ub=[24, 6], integrality=[1, 1])


def max_offset():
    # columns x, y in [0, 10]; the constant 100 is added to the objective
    return solve([2, 1], maximize=True, A_ub=[[1, 1], [1, -1]], b_ub=[12, 4],
                 bounds=[(0, 10)] * 2, offset=100)


def sets_keyed():
    # columns make[bread], make[cake]; profit bread 3, cake 4 (keyed out of order)
    return solve([3, 4], maximize=True,
                 A_ub=[[1, 2],    # flour: usage[bread][flour], usage[cake][flour]
                       [1, 1]],   # oven
                 b_ub=[14, 8])


def tuple_fields():
    # columns flow[<A,B,4,6>], flow[<C,B,3,5>], flow[<A,C,1,10>]
    return solve([4, 3, 1],
                 A_ub=[[-1, -1, 0]],           # routes into B carry at least the demand 8
                 b_ub=[-8],
                 bounds=[(0, 6), (0, 5), (0, 10)])   # flow[r] <= r.capacity


def range_zero():
    # columns staff[0], staff[1], staff[2]; objective weights s + 1
    return solve([1, 2, 3],
                 A_ub=[[-1, -1, -1]], b_ub=[-16],
                 bounds=[(4, INF), (7, INF), (3, INF)],   # staff[s] >= demand[s]
                 integrality=[1, 1, 1])


def external_range():
    # columns x[1..5] in [0, 4]
    return solve([5, 2, 4, 1, 3], A_eq=[[1, 1, 1, 1, 1]], b_eq=[10], bounds=[(0, 4)] * 5)


def dependent_domains():
    # columns x[i][j], i, j in 1..3, row-major: column 3 * (i - 1) + (j - 1)
    col = {(i, j): 3 * (i - 1) + (j - 1) for i in range(1, 4) for j in range(1, 4)}
    c = np.zeros(9)
    for (i, j), k in col.items():
        c[k] += 1  # the upper triangle (j >= i) and the filtered lower one (j < i): every cell once
    rows, rhs = [], []
    for i in range(1, 4):
        for j in range(i, 4):          # j in i..3: six rows, not nine
            row = np.zeros(9)
            row[col[i, j]] = -1
            rows.append(row)
            rhs.append(-i * j)
    for i in (2, 3):                   # forall(i in 1..3: i >= 2)
        row = np.zeros(9)
        row[col[i, i]] = -1
        rows.append(row)
        rhs.append(-10)
    return solve(c, A_ub=rows, b_ub=rhs)


def constant_objective():
    # column x; the objective holds no variable, only the constant 7
    return solve([0], A_ub=[[-1], [1]], b_ub=[-2, 5], offset=7)


def no_columns():
    a, b = 3, 4
    return "OPTIMAL", a * b + 1


def infeasible():
    return solve([1, 1], A_ub=[[1, 1], [-1, 0], [0, -1]], b_ub=[3, -2, -2])


def unbounded():
    return solve([1, 1], maximize=True, A_ub=[[1, -1]], b_ub=[2])


def reserved_names():
    # columns work[1..3]; time = [3, 1, 2], sense = 5, c = 10, bounds = 4
    return solve([3, 1, 2], A_ub=[[-1, -1, -1]], b_ub=[-10], bounds=[(0, 4)] * 3, offset=-5)


HAND = {f.__name__: f for f in (
    lp_production, milp_knapsack, milp_integer, max_offset, sets_keyed, tuple_fields,
    range_zero, external_range, dependent_domains, constant_objective, no_columns,
    infeasible, unbounded, reserved_names,
)}


# ---------------------------------------------------------------- the index

def test_index_lists_every_model_and_nothing_else():
    on_disk = {p.stem for p in MODELS.glob("*.mod")}
    assert set(EXPECTED) == on_disk == set(HAND)
    for dat in MODELS.glob("*.dat"):
        assert dat.with_suffix(".mod").exists(), dat.name
    for name, entry in EXPECTED.items():
        assert entry["status"] in ("OPTIMAL", "INFEASIBLE", "UNBOUNDED"), name
        assert (entry["objective"] is None) == (entry["status"] != "OPTIMAL"), name


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_expected_optimum_matches_hand_formulation(name):
    status, objective = HAND[name]()
    entry = EXPECTED[name]
    assert status == entry["status"]
    if entry["objective"] is not None:
        assert objective == pytest.approx(entry["objective"], abs=1e-6)


def test_integrality_changes_the_milp_fixtures():
    # Were the marks dropped, these optima would differ: the fixtures can tell.
    relaxed = solve([5, 4], maximize=True, A_ub=[[6, 4], [1, 2]], b_ub=[24, 6])
    assert relaxed[1] == pytest.approx(21) != EXPECTED["milp_integer"]["objective"]
    relaxed = solve([10, 13, 7, 8], maximize=True, A_ub=[[5, 6, 3, 4]], b_ub=[10], bounds=[(0, 1)] * 4)
    assert relaxed[1] == pytest.approx(22) != EXPECTED["milp_knapsack"]["objective"]


# ------------------------------------------------ the files agree with each other

def _external_names(mod_text):
    """Names declared with '= ...;' (their values come from the .dat file)."""
    return set(re.findall(r"(\w+)\s*(?:\[[^\]]*\]\s*)*=\s*\.\.\.\s*;", mod_text))


def _data_names(dat_text):
    text = re.sub(r"//[^\n]*", "", dat_text)
    return set(re.findall(r"(?:^|;)\s*(\w+)\s*=", text))


def _balanced(text):
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r'"[^"\n]*"', '""', text)
    stack, pairs = [], {")": "(", "]": "[", "}": "{"}
    for ch in text:
        if ch in "([{":
            stack.append(ch)
        elif ch in pairs:
            if not stack or stack.pop() != pairs[ch]:
                return False
    return not stack


MOD_FILES = sorted(MODELS.glob("*.mod")) + sorted(EXAMPLES.glob("*.mod"))


@pytest.mark.parametrize("mod", MOD_FILES, ids=lambda p: f"{p.parent.name}/{p.name}")
def test_data_file_fills_exactly_the_external_declarations(mod):
    text = mod.read_text(encoding="utf-8")
    assert _balanced(text)
    dat = mod.with_suffix(".dat")
    data = _data_names(dat.read_text(encoding="utf-8")) if dat.exists() else set()
    if dat.exists():
        assert _balanced(dat.read_text(encoding="utf-8"))
    assert _external_names(text) == data


# --------------------------------------------------------------- examples

def production_planning():
    # columns produce[chairs, tables, desks]
    use = np.array([[5, 3, 1], [20, 6, 4], [15, 10, 5]])   # use[p][r]
    return solve([45, 110, 120], maximize=True, A_ub=use.T, b_ub=[400, 180, 80],
                 bounds=[(0, 30), (0, 15), (0, 10)])


def knapsack():
    return solve([60, 100, 120, 80, 30, 70], maximize=True, A_ub=[[10, 20, 30, 15, 5, 12]],
                 b_ub=[50], bounds=[(0, 1)] * 6, integrality=[1] * 6)


def assignment():
    cost = np.array([[9, 2, 7, 8], [6, 4, 3, 7], [5, 8, 1, 8], [7, 6, 9, 4]])
    n = 4
    rows = [np.kron(np.eye(n)[w], np.ones(n)) for w in range(n)]     # each worker one task
    rows += [np.kron(np.ones(n), np.eye(n)[t]) for t in range(n)]    # each task one worker
    return solve(cost.ravel(), A_eq=rows, b_eq=[1] * (2 * n), bounds=[(0, 1)] * 16,
                 integrality=[1] * 16)


def transport():
    # columns ship[North, South][A, B, C], row-major
    cost = [4, 6, 9, 5, 3, 7]
    supply_rows = [[1, 1, 1, 0, 0, 0], [0, 0, 0, 1, 1, 1]]            # <= 50, 60
    demand_rows = [[-1, 0, 0, -1, 0, 0], [0, -1, 0, 0, -1, 0], [0, 0, -1, 0, 0, -1]]  # >= 30, 40, 30
    return solve(cost, A_ub=supply_rows + demand_rows, b_ub=[50, 60, -30, -40, -30])


EXAMPLE_HAND = {f.__name__: f for f in (production_planning, knapsack, assignment, transport)}


def test_every_example_has_a_hand_formulation():
    assert {p.stem for p in EXAMPLES.glob("*.mod")} == set(EXAMPLE_HAND)


@pytest.mark.parametrize("name", sorted(EXAMPLE_HAND))
def test_example_states_its_optimum(name):
    text = (EXAMPLES / f"{name}.mod").read_text(encoding="utf-8")
    m = re.search(r"^// Optimum: (-?[0-9.]+)", text, re.MULTILINE)
    assert m, "the example states its optimum in a comment line"
    status, objective = EXAMPLE_HAND[name]()
    assert status == "OPTIMAL"
    assert objective == pytest.approx(float(m.group(1)), abs=1e-6)
    assert math.isfinite(objective)
