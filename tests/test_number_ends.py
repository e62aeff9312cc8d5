"""Numbers at the ends of the double range, from 5e-324 to 1.8e308, in every
comparison: each model solves to its hand-derived optimum on the four roads
(or is refused with a clear error), with no undefined behaviour on the
sanitizer build (`make asan` runs this file under ASan + UBSan).

The strict margin is 1e-5 (docs/numbers.md): `t > c` holds from c + 1e-5.
"""

import pytest

from solving import ROAD_IDS, ROADS, on_road as run
from vantel.wrenfold import SemanticError


# Constants far below the margin, both signs: every one reads as (about) 0 beside t in -100..100.
TINY = ["1e-100", "-1e-100", "5e-324", "-5e-324", "2.2250738585072014e-308", "-1e-300"]

# (sense, constraint, optimum): t in -100..100, c one of TINY.
AT_TINY = [
    ("minimize", "t != {c}", -100.0),
    ("maximize", "t != {c}", 100.0),
    # t > c holds from c + 1e-5; t < c up to c - 1e-5
    ("minimize", "t > {c}", 1e-5),
    ("maximize", "t < {c}", -1e-5),
    ("minimize", "t >= {c}", 0.0),
    ("maximize", "{c} >= t", 0.0),
    ("minimize", "t == {c}", 0.0),
    # t below c would need t >= 10: t stays at c
    ("minimize", "t < {c} => t >= 10", 0.0),
    # b is 1 exactly where t != c: t = -100 with b = 1 gives -99 (t = c with b = 0 only 0)
    ("minimize", "b == (t != {c})", -99.0),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("c", TINY)
@pytest.mark.parametrize("sense, row, optimum", AT_TINY, ids=[f"{s}:{r}" for s, r, _ in AT_TINY])
def test_tiny_constants_in_every_comparison(tmp_path, road, c, sense, row, optimum):
    objective = "t + b" if "b ==" in row else "t"
    text = (f"dvar float t in -100..100;\ndvar boolean b;\n{sense} {objective};\n"
            f"subject to {{\n  c: {row.format(c=c)};\n}}\n")
    result = run(tmp_path, text, road)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == pytest.approx(optimum, rel=1e-6, abs=1e-9), result


# The largest doubles, both signs, against t in -100..100: a comparison either decides what it
# says or is refused with a SemanticError that says why; never another optimum.
HUGE = ["1e300", "-1e300", "1.7976931348623157e308", "-1.7976931348623157e308"]


def huge_optimum(op, c):
    """The least t in -100..100 with t op c, None when there is none."""
    v = float(c)
    feasible = {"<=": v >= -100, "<": v > -100, "!=": True, ">=": v <= 100, ">": v < 100, "==": -100 <= v <= 100}
    if not feasible[op]:
        return None
    return -100.0 if op in ("<=", "<", "!=") or v < -100 else v


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("c", HUGE)
@pytest.mark.parametrize("op", ["<=", ">=", "==", "!=", "<", ">"])
def test_huge_constants_in_every_comparison(tmp_path, road, c, op):
    from vantel.wrenfold import SemanticError

    text = f"dvar float t in -100..100;\nminimize t;\nsubject to {{\n  c: t {op} {c};\n}}\n"
    want = huge_optimum(op, c)
    try:
        result = run(tmp_path, text, road)
    except (SemanticError, ValueError) as e:  # the Gurobi program's refusal is its ValueError
        # a strict side next to a threshold this large cannot keep its margin in doubles
        assert op in ("<", ">") and "strict side" in str(e), e
        return
    if want is None:
        # HiGHS refuses a right-hand side past 1e20 as given (ERROR with its message)
        assert result["status"] in ("INFEASIBLE", "ERROR"), result
        assert result["status"] == "INFEASIBLE" or "beyond the magnitudes" in result["message"], result
    else:
        assert result["status"] == "OPTIMAL" and result["objective_value"] == want, result


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_a_cost_the_solver_reads_as_infinite_is_scaled_to_one_it_reads(tmp_path, solver):
    # HiGHS reads a cost of 1e20 as infinite (it reported the optimum -inf at u = -1): the objective reaches
    # it times 1e-20, its costs 1e-5 and 1, and its value is read back from the point: -1e17 - 1e20
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    text = ("float c = ...;\ndvar float t in -100..100;\ndvar float u in -1..1;\nminimize 1e15*t + c*u;\n"
            "subject to {\n  t + u <= 5;\n}\n")
    result = run(tmp_path, text, ("solve", solver), "c = 1e20;\n")
    assert result["status"] == "OPTIMAL" and result["objective_value"] == -1.001e20, result


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_a_cost_of_1e20_beside_a_unit_cost_is_refused_naming_both(tmp_path, solver):
    # times 1e-20 the unit cost would be 1e-20, which no solver tells from zero (it was solved in stages)
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    text = ("float c = ...;\ndvar float t in -100..100;\ndvar float u in -1..1;\nminimize t + c*u;\n"
            "subject to {\n  t + u <= 5;\n}\n")
    with pytest.raises(SemanticError, match=r"costs from 1\.0 to 1e\+20"):
        run(tmp_path, text, ("solve", solver), "c = 1e20;\n")


# An integer variable's whole bound past 2**53 that no double holds: the values next to it (here the
# optimum, 2**53 + 1) could be neither handed to the solvers nor reported. Reported as the double beside it
# (2**53 + 2 on SciPy, 2**53 on Gurobi, below the bound) and called optimal; now refused on every road.
UNHELD_BOUNDS = [
    ("dvar int x in 9007199254740993..9007199254740999;\nminimize x;\n", None, "9007199254740993"),
    ("dvar int x in -9007199254740999..-9007199254740993;\nmaximize x;\n", None, "-9007199254740999"),
    ("int lo = ...;\ndvar int x in lo..lo+6;\nminimize x;\n", "lo = 9007199254740993;\n", "9007199254740993"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("text, data, bound", UNHELD_BOUNDS, ids=["literal", "negative", "data"])
def test_integer_bounds_no_double_holds_are_refused(tmp_path, road, text, data, bound):
    with pytest.raises((SemanticError, ValueError), match=f"The bound {bound} of the integer variable 'x' is a whole number past "
                                         r"2\*\*53 that no double holds"):
        run(tmp_path, text, road, data)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_integer_bounds_a_double_holds_past_2_53_solve(tmp_path, road):
    result = run(tmp_path, "int lo = ...;\ndvar int x in lo..lo+6;\nminimize x;\n", road, "lo = 9007199254740992;\n")
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 9007199254740992
