"""Models once reported OPTIMAL with a wrong answer (or that failed), written
out, each with its result derived by hand. Every OPTIMAL point is also read
against the model by the evaluator of tests/logic_models.py."""
import math
import re
from fractions import Fraction as F

import pytest

from logic_models import Model, Var, check_point, column_value, enumerate_optimum, parse
from solving import solve_text
from vantel.wrenfold import SemanticError

SOLVERS = ["scipy", "gurobi"]


def solved(tmp_path, text, solver):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    return solve_text(tmp_path, text, solver=solver)


def assert_point(model, result):
    """The returned point satisfies the model (parsed from its text, or given)."""
    model = parse(model) if isinstance(model, str) else model
    bad = check_point(model, result.get("solution"), result.get("objective_value"))
    assert not bad, "\n".join(f"{v.kind}: {v.detail}" for v in bad)


def assert_result(text, result, status, objective):
    assert result["status"] == status, result
    if status == "OPTIMAL":
        assert result["objective_value"] == pytest.approx(objective, abs=1e-6), result
        assert_point(text, result)


# ------------------------------------------------------------- strict margins and big-M constants

CASES = [
    # -2x > 0 needs x < 0; x >= 0 (float+)
    ("strict_against_bound",
     "dvar float+ x;\ndvar boolean b;\nmaximize x + b;\nsubject to {\n  c: -2*x > 0;\n}\n", "INFEASIBLE", None),
    # y <= 1, so a - b + y > 1 needs a - b > 0, i.e. a >= b + 1: a = 1, b = 0 (y > 0)
    ("strict_mixed_row",
     "dvar int a in 0..5;\ndvar int b in 0..5;\ndvar float y in 0..1;\nminimize a+b;\n"
     "subject to {\n  c: a - b + y > 1;\n}\n", "OPTIMAL", 1),
    # k = 2: 0.5x > 0 needs x > 0 but x <= 0
    ("strict_with_fixed_integer",
     "dvar float x in -3..0;\ndvar int k in 2..2;\nminimize k;\nsubject to {\n  c: 0.5*x - k > -2;\n}\n",
     "INFEASIBLE", None),
    # 0.5v + 2 > 0 is v > -4 over the integers: v >= -3
    ("strict_fractional_on_integer",
     "dvar int v in -4..-1;\nminimize v;\nsubject to {\n  c: 0.5*v + 2 > 0;\n}\n", "OPTIMAL", -3),
    # y = 0, x <= 300000; b = 0 caps x at 10 (objective 10), b = 1 frees it: 300000 - 1000
    ("big_m_from_rows_implication",
     "dvar int x;\ndvar int y in 0..0;\ndvar boolean b;\nmaximize x - 1000*b;\n"
     "subject to {\n  x - y <= 300000;\n  x >= -5;\n  b == 0 => x <= 10;\n}\n", "OPTIMAL", 299000),
    # x in 0..300000; x >= 11 costs 10: 300000 - 10 beats 10
    ("big_m_from_rows_objective",
     "dvar int x;\ndvar int y in 0..0;\ndvar boolean b;\nmaximize x - 10*(x >= 11);\n"
     "subject to {\n  x - y <= 300000;\n  x - y >= 0;\n}\n", "OPTIMAL", 299990),
    # the bound written constant-first: y <= 5
    ("constant_first_bound",
     "dvar int y in 0..10;\nmaximize y;\nsubject to {\n  5 >= y;\n}\n", "OPTIMAL", 5),
    # y <= 5 and (y >= 3 => y <= 4): y <= 4
    ("constant_first_bound_with_logic",
     "dvar int y in 0..10;\nmaximize y;\nsubject to {\n  5 >= y;\n  y >= 3 => y <= 4;\n}\n", "OPTIMAL", 4),
    # the only bounds of y are rows, one written constant-first: 0 <= y <= 5, then y <= 4 as above
    ("constant_first_row_is_the_only_bound",
     "dvar int y;\nmaximize y;\nsubject to {\n  5 >= y;\n  0 <= y;\n  y >= 3 => y <= 4;\n}\n", "OPTIMAL", 4),
    # x <= 4.5 and x != 4.5: x < 4.5, the margin 1e-5 (largest coefficient 1): x = 4.49999
    ("not_equal_at_the_bound",
     "dvar float x in -5..5;\nminimize -x;\nsubject to {\n  x <= 1 || x >= 4;\n  x <= 4.5;\n  x != 4.5;\n}\n",
     "OPTIMAL", -4.49999),
    # x1 + 2x3 < -4 needs x3 < -3: never. So 2x3 + 2x1 + x2 >= 5 with 2x1 + x3 <= 5 gives
    # x2 >= -x3, i.e. -2x2 - 2x3 <= 0; reached at x1 = 3, x2 = 1, x3 = -1
    ("count_needs_the_second_comparison",
     "dvar float x1 in 2..8;\ndvar float x2 in 1..2;\ndvar float x3 in -3..5;\nmaximize -2*x2 + -2*x3;\n"
     "subject to {\n  c0: 2*x1 + x3 <= 5;\n  c1: (x1 + 2*x3 + 2 < -2) + (2*x3 + 2*x1 + x2 >= 5) >= 1;\n}\n",
     "OPTIMAL", 0),
    # x4 >= 2 and -x3 >= 1 give x4 - x3 >= 3; x4 = 2, x3 = -1 leaves 3x2 > 2 for x2 <= 1
    ("integers_whole_beside_a_strict_row",
     "dvar float x2 in -4..1;\ndvar int x3 in -4..-1;\ndvar int x4 in 2..8;\nminimize x4 - x3 + 0*x2;\n"
     "subject to {\n  c0: x4 + x3 + 3*x2 > 3;\n}\n", "OPTIMAL", 3),
    # 0.5 y[1] < 0 is false for y[1] in 0..4; y[2] <= 1
    ("comparison_false_everywhere_in_objective",
     "dvar int y[1..3] in 0..4;\nmaximize 5*(0.5*y[1] < 0) + y[2];\nsubject to {\n  y[2] <= 1;\n}\n", "OPTIMAL", 1),
]


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("name, text, status, objective", CASES, ids=[c[0] for c in CASES])
def test_reproducers_reach_the_derived_result(tmp_path, name, text, status, objective, solver):
    assert_result(text, solved(tmp_path, text, solver), status, objective)


@pytest.mark.parametrize("name", ["constant_first_bound", "constant_first_bound_with_logic",
                                  "comparison_false_everywhere_in_objective", "strict_fractional_on_integer"])
def test_the_derivations_agree_with_enumeration(name):
    # the hand-derived optima of the bounded integer cases, recounted by enumeration
    _, text, status, objective = next(c for c in CASES if c[0] == name)
    best, _ = enumerate_optimum(parse(text))
    assert best == F(str(objective))


@pytest.mark.parametrize("solver", SOLVERS)
def test_not_equal_keeps_exactly_the_margin(tmp_path, solver):
    text = next(c[1] for c in CASES if c[0] == "not_equal_at_the_bound")
    result = solved(tmp_path, text, solver)
    assert result["status"] == "OPTIMAL", result
    x = column_value(result["solution"], "x")
    assert x < 4.5 and result["objective_value"] == pytest.approx(-4.49999, abs=1e-9), result
    assert_point(text, result)


# c0: x4 + x3 + 3x2 > 3 holds by the margin 1e-5 (its largest coefficient, 3,
# already between 1 and 10): x4 + x3 + 3x2 = 3 + 1e-5 where c0 binds.
WHOLE_CASES = [
    # x4 + 3x2 = (x4 + x3 + 3x2) - x3, least at x3 = -1: 4 + 1e-5
    ("x4 + 3*x2", 4 + 1e-5),
    # x3 = -4 leaves x4 + 3x2 >= 7 + 1e-5: x4 = 4 would need x2 > 1, so x4 = 5,
    # x2 = (2 + 1e-5)/3: -7/3 + 1e-5/3 (x4 = 6 gives -5/3, x3 = -3 at best -4/3).
    # A column x4 = 4.00001 taken for whole would give about -3.
    ("x4 + 2*x3 + x2", -7 / 3 + 1e-5 / 3),
]


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("objective, optimum", WHOLE_CASES, ids=["x3_at_its_top", "x4_at_a_margin"])
def test_integer_columns_come_back_whole_at_a_strict_boundary(tmp_path, solver, objective, optimum):
    text = ("dvar float x2 in -4..1;\ndvar int x3 in -4..-1;\ndvar int x4 in 2..8;\n"
            f"minimize {objective};\nsubject to {{\n  c0: x4 + x3 + 3*x2 > 3;\n}}\n")
    result = solved(tmp_path, text, solver)
    assert result["status"] == "OPTIMAL", result
    for name in ("x3", "x4"):
        v = column_value(result["solution"], name)
        assert abs(v - round(v)) <= 1e-9, (name, v)
    assert result["objective_value"] == pytest.approx(optimum, abs=1e-6), result
    assert_point(text, result)


@pytest.mark.parametrize("solver", SOLVERS)
def test_unbounded_count_is_never_optimal(tmp_path, solver):
    # x >= 2 satisfies the count for every larger x: unbounded. SciPy may refuse
    # instead, naming x, when no bound of x gives a big-M constant.
    text = "dvar float+ x;\nmaximize x;\nsubject to {\n  c: (x >= 2) + (x <= 1) >= 1;\n}\n"
    try:
        result = solved(tmp_path, text, solver)
    except SemanticError as exc:
        assert solver == "scipy", exc
        assert re.search(r"\bx\b", str(exc)), str(exc)
        return
    assert result["status"] == "UNBOUNDED", result


@pytest.mark.parametrize("env", [None, "Threads 1\n"], ids=["no_env_file", "threads_1"])
def test_gurobi_env_file_does_not_turn_unbounded_into_optimal(tmp_path, env):
    # Gurobi reads gurobi.env from the working directory when its default
    # environment starts, once per process: a fresh interpreter runs the solve
    pytest.importorskip("gurobipy")
    if env is not None:
        (tmp_path / "gurobi.env").write_text(env)
    (tmp_path / "m.mod").write_text("dvar float+ x;\nmaximize x;\nsubject to {\n  c: (x >= 2) + (x <= 1) >= 1;\n}\n")
    out = run_in(tmp_path, "import vantel\nprint('RESULT', vantel.solve('m.mod', solver='gurobi')['status'])\n")
    assert env is None or "Threads to value 1" in out
    assert out.split("RESULT ")[1].split() == ["UNBOUNDED"]


# ------------------------------------------------------------- names

def set_model(elements, objective_sense="maximize"):
    """x over a string set in 0..1, its sum maximized: the evaluator's model."""
    xs = [Var(f"x[{e}]", "float", F(0), F(1)) for e in elements]
    return Model(xs, objective_sense, ("add", [("var", v.name) for v in xs]))


LONG = "v" * 300


@pytest.mark.parametrize("solver", SOLVERS)
def test_latin1_set_element(tmp_path, solver):
    # both elements at their upper bound 1: 2
    text = '{string} S = {"é", "z"};\ndvar float x[S] in 0..1;\nmaximize sum(s in S) x[s];\n'
    result = solved(tmp_path, text, solver)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(2), result
    assert_point(set_model(["é", "z"]), result)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("kind", ["variable", "label", "set_element"])
def test_names_of_300_characters(tmp_path, solver, kind):
    if kind == "variable":
        # two long names alike in their first 299 characters: each keeps its own bound, 0.25 + 2 * 0.5
        a, b = LONG[:-1] + "a", LONG[:-1] + "b"
        text = (f"dvar float {a} in 0..1;\ndvar float {b} in 0..1;\nmaximize {a} + 2*{b};\n"
                f"subject to {{\n  {a} <= 0.25;\n  {b} <= 0.5;\n}}\n")
        expected, model = 1.25, text
    elif kind == "label":
        text = f"dvar float x in 0..1;\nmaximize x;\nsubject to {{\n  {LONG}: x <= 0.5;\n}}\n"
        expected, model = 0.5, text
    else:
        # x[LONG] <= 0.5 and x["z"] at 1
        text = (f'{{string}} S = {{"{LONG}", "z"}};\ndvar float x[S] in 0..1;\nmaximize sum(s in S) x[s];\n'
                f'subject to {{\n  x["{LONG}"] <= 0.5;\n}}\n')
        expected = 1.5
        model = set_model([LONG, "z"])
        model.constraints = [(None, ("cmp", "<=", ("var", f"x[{LONG}]"), ("num", F(1, 2))))]
    result = solved(tmp_path, text, solver)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(expected), result
    assert_point(model, result)
    assert all(math.isfinite(v) for v in result["solution"].values())


# ------------------------------------------------------------- magnitudes, the truth rule, the MIP gap

MAGNITUDE_CASES = [
    # b = 1 forces 2x <= 1999999999, i.e. x <= 999999999 (2 * 1e9 breaks it by 1): 999999999 + 1
    ("implied_whole_row_near_2e9",
     "dvar int x in 0..2000000000;\ndvar boolean b;\nmaximize x + b;\n"
     "subject to {\n  c: b == 1 => 2*x <= 1999999999;\n  c2: b == 1;\n}\n", "OPTIMAL", 1000000000),
    # x < 1e9 over the integers: 999999999
    ("strict_whole_row_at_1e9",
     "dvar int x in 0..2000000000;\nmaximize x;\nsubject to {\n  c: x < 1000000000;\n}\n", "OPTIMAL", 999999999),
    # 0.5x + 0.5y < 999999999.75 is x + y < 1999999999.5, x + y <= 1999999999
    ("strict_halves_near_2e9",
     "dvar int x in 0..1500000000;\ndvar int y in 0..1500000000;\nmaximize x + y;\n"
     "subject to {\n  c: 0.5*x + 0.5*y < 999999999.75;\n}\n", "OPTIMAL", 1999999999),
    # x != 2147483647 with x <= 2**31 - 1: 2147483646
    ("not_equal_at_2_31",
     "dvar int x in 0..2147483647;\nmaximize x;\nsubject to {\n  c: x != 2147483647;\n}\n", "OPTIMAL", 2147483646),
    # x >= 1000000000.5 rounds the bound up over the integers; the least x is 1000000001
    ("fractional_bound_near_1e9",
     "dvar int x in 0..2000000000;\nminimize x;\nsubject to {\n  c: x >= 1000000000.5;\n}\n", "OPTIMAL", 1000000001),
    # !(2500y > 7501.25) is y <= 3.0005: with y >= 3.0005 the optimum is 3.0005
    ("negated_strict_side_of_thousands",
     "dvar float y in 0..7;\nminimize y;\nsubject to {\n  c3: !(2500*y > 7501.25);\n  c4: y >= 3.0005;\n}\n",
     "OPTIMAL", 3.0005),
    # scaled by 1e-3 the comparison is 2.5y <= 7.50125, false once 2.5y >= 7.50125 + 1e-5 (the margin),
    # y >= 3.0005 + 4e-6: 3.000504 beats 16.0005
    ("comparison_of_thousands_as_a_value",
     "dvar float y in 0..7;\nminimize y + 13*(2500*y <= 7501.25);\nsubject to {\n  c4: y >= 3.0005;\n}\n",
     "OPTIMAL", 3.0005 + 4e-6),
    # 2500y != 7501.25 keeps y = 3.0005 +- 4e-6 off: the least y is 3.000504
    ("not_equal_of_thousands",
     "dvar float y in 3.0005..7;\nminimize y;\nsubject to {\n  c: 2500*y != 7501.25;\n}\n", "OPTIMAL", 3.0005 + 4e-6),
    # !(7500z <= 2500y) needs z = 1 and y < 3; the antecedent 5000x + w - 3y - 2500 > -27509 (x = -5) is
    # w - 3y > -9, true for every y < 3, so w = 5.25 (-5000w - 10000 == -36250): -10.5. A margin of 1e-5 in
    # the units of 2500y left y 4e-9 short of 3, where the solver's tolerance let the antecedent read false.
    ("antecedent_kept_true_by_a_margin_of_thousands",
     "dvar int x in -5..-5;\ndvar float y in 0..6;\ndvar int z in -1..1;\ndvar float w in 0..6;\n"
     "maximize -2*w;\nsubject to {\n  !(7500*z <= 2500*y);\n"
     "  c1: (5000*x + w - 3*y - 2500 > -27509) => (-5000*w - 10000 == -36250);\n}\n", "OPTIMAL", -10.5),
    # the comparison is -w + y + 2x + 9 >= 0 (z = 3), scaled by 1e-3 to 5x + 2.5y - 2.5w + 7.5z >= 0; false
    # needs 5x <= -17.5 - 1e-5 (the margin) with w = 2, y = 0, x <= -3.5 - 2e-6: -2x + 2w = 11 + 4e-6; w = 1
    # would need x < -4, true costs 6 more
    ("comparison_of_thousands_as_a_value_over_two_columns",
     "dvar float x in -4..-2.5;\ndvar float y in 0..2.5;\ndvar int z in 3..3;\ndvar int w in 1..2;\n"
     "minimize -2*x + 2*w + 6*(-2500*w + 2500*y >= -5000*x - 7500*z);\n", "OPTIMAL", 11 + 4e-6),
    # z = 0 holds the row with any y > 0 (z = 1 would need y > 2e7): the most z is 0. The row goes to the
    # solvers as written (scaled down by 1e-7 it held y a hundred times more loosely: its share of the
    # margin was 100, past its bounds, and the answer -1)
    ("integer_coefficient_sets_no_margin",
     "dvar float y in -4..1;\ndvar int z in -1..3;\nmaximize z;\nsubject to {\n  c0: 20000000*z - y < 0;\n}\n",
     "OPTIMAL", 0),
    # x = 1, y = -4 holds c0 (3x > 0 and -1000y + x = 4001 != -500) and makes the objective's comparison
    # false (-3000 > -4000): 0. Gurobi's presolve had cut that point off, reporting OPTIMAL 1.
    ("truth_objective_over_indicators",
     "dvar int x in -5..1;\ndvar float y in -4..-3;\nminimize (-3000*x <= 1000*y);\nsubject to {\n"
     "  c0: ((-1000*y + x != -500) || (1000*x + y - 3000 >= 3500)) == (3*x > 0);\n}\n", "OPTIMAL", 0),
    # the first comparison never holds (its left side is at least -0.014); the second, -0.002y - 2 < -1.992,
    # is y > -4, so their sum is below 1 only at y = -4: 4. Rounding put the second's least difference
    # 7e-18 above 0, and the build took the comparison for always true (INFEASIBLE; on Gurobi, ERROR).
    ("comparison_reaching_its_threshold_by_rounding",
     "dvar float x in -3..2;\ndvar float y in -4..-2;\nminimize -y;\nsubject to {\n"
     "  (0.002*y + 0.002*x < -3) + (-0.002*y - 2 < -1.992) < 1;\n}\n", "OPTIMAL", 4),
    # the consequent 4 >= 0.003x always holds (x < 0), so only 0.003y - 0.002x < 0.014 binds, scaled by 1e3
    # to 3y - 2x <= 14 - 1e-5: at x = -4, y <= 2 - 1e-5 / 3. The antecedent (y >= 2 at x = -4) need not be decided between its rows:
    # written both ways it kept y out of (1.99, 2) on Gurobi (OPTIMAL -1.99).
    ("antecedent_left_undecided_near_its_threshold",
     "dvar int x in -5..-4;\ndvar float y in 1..2;\nminimize -y;\nsubject to {\n"
     "  (0.001*x - 0.001*y <= -0.006) => (4 >= 0.003*x);\n  0.003*y - 0.002*x < 0.014;\n}\n",
     "OPTIMAL", -(2 - 1e-5 / 3)),
    # scaled by 1e3, 2x - 7y >= 1e-5 gives -x + 2y <= -3x/7 - 2e-5/7, best at x = 0, y = -1e-5/7, where c0 holds
    # by its first part; !(-0.002y > 0.001x) is then within its margin, and needs no value there
    ("negated_comparison_in_a_disjunction_within_its_margin",
     "dvar float x in 0..6;\ndvar float y in -4..1;\nmaximize -x + 2*y;\nsubject to {\n"
     "  ((0.003*x + 0.002*y + 0.5 < 5.5) == (0.037 != 0.007*x)) || (!(-0.002*y > 0.001*x));\n"
     "  0.002*x > 0.007*y;\n}\n", "OPTIMAL", -2e-5 / 7),
    # the box's corner y = 3.5, z = 3 holds the implication (its consequent's sides differ by 5e6): -16.5
    ("box_corner_under_an_implication_of_1e7",
     "dvar float x in -3..0;\ndvar float y in 1.5..3.5;\ndvar float z in -1..3;\ndvar float w in -3..-1;\n"
     "minimize -3*y - 2*z;\nsubject to {\n"
     "  (-14999998 != 30000000*z + y) => (-w + 10000000*y - 3*x - 40000000 != -9999991);\n}\n", "OPTIMAL", -16.5),
]


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("name, text, status, objective", MAGNITUDE_CASES, ids=[c[0] for c in MAGNITUDE_CASES])
def test_magnitudes_reach_the_derived_result(tmp_path, name, text, status, objective, solver):
    assert_result(text, solved(tmp_path, text, solver), status, objective)


@pytest.mark.parametrize("name", ["implied_whole_row_near_2e9", "strict_whole_row_at_1e9"])
def test_magnitude_derivations_agree_with_exact_arithmetic(name):
    # the feasible x next to the optimum, and the one past it, read in whole numbers
    _, text, _, objective = next(c for c in MAGNITUDE_CASES if c[0] == name)
    x = objective - 1 if "b == 1" in text else objective
    assert (2 * x <= 1999999999) if "b == 1" in text else (x < 1000000000)
    assert not ((2 * (x + 1) <= 1999999999) if "b == 1" in text else (x + 1 < 1000000000))


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("row", ["x < 20000000000000002", "b == 1 => x <= 18014398509481985.5"],
                         ids=["strict", "implied"])
def test_whole_numbers_past_2_53_are_refused_naming_the_constraint(tmp_path, solver, row):
    # x's box reaches past the side: no reading of the box decides the row
    text = ("dvar int x in 0..30000000000000000;\ndvar boolean b;\nmaximize x + b;\n"
            f"subject to {{\n  big: {row};\n}}\n")
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    with pytest.raises(SemanticError) as exc:
        solve_text(tmp_path, text, solver=solver)
    assert "2**53" in str(exc.value) and "'big'" in str(exc.value), str(exc.value)
    if solver == "scipy":
        assert "line 5" in str(exc.value).lower(), str(exc.value)


def knapsack(seed, n=35):
    import random

    r = random.Random(seed)
    v = [r.randint(10, 99) for _ in range(n)]
    w = [r.randint(10, 99) for _ in range(n)]
    return v, w, sum(w) // 2


def knapsack_optimum(v, w, cap):
    # dynamic programming over the capacity
    best = [0] * (cap + 1)
    for vi, wi in zip(v, w):
        for c in range(cap, wi - 1, -1):
            best[c] = max(best[c], best[c - wi] + vi)
    return best[cap]


KNAPSACK = ("int n = ...;\nrange I = 1..n;\nint v[I] = ...;\nint w[I] = ...;\nint cap = ...;\n"
            "dvar boolean t[I];\nmaximize sum(i in I) v[i]*t[i];\nsubject to {\n"
            "  sum(i in I) w[i]*t[i] <= cap;\n}\n")
LOOSE_ENV = "MIPGap 0.5\nHeuristics 0\nPresolve 0\nCuts 0\n"


def knapsack_files(tmp_path, seed):
    v, w, cap = knapsack(seed)
    (tmp_path / "k.mod").write_text(KNAPSACK)
    (tmp_path / "k.dat").write_text(f"n = {len(v)};\nv = {v};\nw = {w};\ncap = {cap};\n")
    return knapsack_optimum(v, w, cap)


def run_in(tmp_path, code):
    """Python code run in a fresh interpreter whose working directory is tmp_path
    (gurobipy reads gurobi.env there when its default environment starts)."""
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


# knapsacks that this gurobi.env leaves below their optimum when the program does not pin the gap
@pytest.mark.parametrize("seed", [1, 5, 6])
def test_a_gurobi_env_cannot_loosen_the_gap(tmp_path, seed):
    pytest.importorskip("gurobipy")
    optimum = knapsack_files(tmp_path, seed)
    (tmp_path / "gurobi.env").write_text(LOOSE_ENV)
    out = run_in(tmp_path, (
        "import json, vantel\n"
        "from vantel.vantel_core import OPLCompiler\n"
        "r = vantel.solve('k.mod', 'k.dat', solver='gurobi')\n"
        "text = OPLCompiler().compile_model(open('k.mod').read(), open('k.dat').read(), solver='gurobi')[1]\n"
        "ns = {'results_container': {}}\n"
        "exec(compile(text, 'program', 'exec'), ns)\n"
        "p = ns['results_container']['gurobi_output']\n"
        "print('RESULT', json.dumps([r['status'], r['objective_value'], r['stats']['MIPGap'],"
        " p['status'], p['objective_value']]))\n"))
    # the environment file was read (Gurobi logs the parameter it sets from it)
    assert "MIPGap to value 0.5" in out
    status, value, gap, p_status, p_value = __import__("json").loads(out.split("RESULT ")[1])
    assert (status, p_status) == ("OPTIMAL", "OPTIMAL")
    assert value == optimum and p_value == optimum
    assert 0 <= gap <= 1e-4


def test_an_absolute_gap_in_gurobi_env_cannot_loosen_a_logical_model(tmp_path):
    # t[1] == 1 => t[2] == 0: the best of t[1] = 0 (items 2..n) and t[1] = 1
    # (item 1, items 3..n in what is left), each by dynamic programming
    pytest.importorskip("gurobipy")
    v, w, cap = knapsack(5)
    optimum = max(knapsack_optimum(v[1:], w[1:], cap), v[0] + knapsack_optimum(v[2:], w[2:], cap - w[0]))
    (tmp_path / "k.mod").write_text(KNAPSACK.replace("}\n", "  t[1] == 1 => t[2] == 0;\n}\n"))
    (tmp_path / "k.dat").write_text(f"n = {len(v)};\nv = {v};\nw = {w};\ncap = {cap};\n")
    (tmp_path / "gurobi.env").write_text("MIPGapAbs 50\nHeuristics 0\nPresolve 0\nCuts 0\n")
    out = run_in(tmp_path, "import vantel\nr = vantel.solve('k.mod', 'k.dat', solver='gurobi')\n"
                           "print('RESULT', r['status'], r['objective_value'])\n")
    assert "MIPGapAbs to value 50" in out
    assert out.split("RESULT ")[1].split() == ["OPTIMAL", repr(float(optimum))]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_highs_proves_the_knapsack_within_the_pinned_gap(tmp_path, seed):
    optimum = knapsack_files(tmp_path, seed)
    result = vantel_solve(tmp_path / "k.mod", tmp_path / "k.dat")
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(optimum, abs=1e-9)
    assert 0 <= result["stats"]["MIPGap"] <= 1e-4


def vantel_solve(mod, dat, solver="scipy"):
    import vantel

    return vantel.solve(str(mod), str(dat), solver=solver)


@pytest.mark.parametrize("solver", SOLVERS)
def test_the_gap_is_reported_on_both_back_ends(tmp_path, solver):
    # a MIP reports the gap it proved, a linear program none
    mip = solved(tmp_path, "dvar int x in 0..7;\nmaximize x;\nsubject to {\n  2*x <= 9;\n}\n", solver)
    lp = solved(tmp_path, "dvar float x in 0..7;\nmaximize x;\nsubject to {\n  2*x <= 9;\n}\n", solver)
    assert mip["objective_value"] == 4 and lp["objective_value"] == 4.5
    assert mip["stats"]["MIPGap"] == pytest.approx(0, abs=1e-4)
    assert lp["stats"]["MIPGap"] is None


def test_the_programs_pin_the_gap():
    from vantel.vantel_core import OPLCompiler

    text = "dvar int x in 0..7;\nmaximize x;\nsubject to {\n  2*x <= 9;\n}\n"
    scipy_text = OPLCompiler().compile_model(text, solver="scipy")[1]
    assert "'mip_rel_gap': 0.0001" in scipy_text and "'mip_abs_gap': 1e-06" in scipy_text
    gurobi_text = OPLCompiler().compile_model(text, solver="gurobi")[1]
    assert "    'MIPGap': 0.0001,\n    'MIPGapAbs': 1e-06,\n" in gurobi_text
