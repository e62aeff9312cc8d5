"""The road to HiGHS through SciPy's own binding: its array work, its guard and
its fallback, and the one table that the program text and the solve read."""
import logging
import math
import sys

import numpy as np
import pytest
from scipy.sparse import csc_array, csr_matrix, vstack

import vantel.scipy_run as run
from vantel.linear_problem import LinearProblem
from vantel.tarnwick import SciPyCSCCodeGenerator, _solution_of, _stacked_csc, solve_table
from vantel.vantel_core import OPLCompiler


def _random_csr(rng, rows, cols, density):
    dense = rng.uniform(-3, 3, size=(rows, cols)) * (rng.random((rows, cols)) < density)
    m = csr_matrix(dense)
    return m.indptr.astype(np.int32), m.indices.astype(np.int32), m.data.astype(float), m


@pytest.mark.parametrize("m_ub, m_eq, cols, density", [
    (5, 3, 4, 0.5),
    (0, 6, 7, 0.4),       # no "<=" rows
    (6, 0, 7, 0.4),       # no equality rows
    (4, 4, 9, 0.0),       # rows without entries
    (30, 20, 15, 0.2),
    (1, 1, 1, 1.0),
])
def test_stacked_csc_is_scipys_csc_of_the_stacked_rows(m_ub, m_eq, cols, density):
    # linprog hands HiGHS csc_array(vstack((A_ub, A_eq))): the same arrays, exactly.
    rng = np.random.default_rng(m_ub * 100 + m_eq)
    *ub, ub_m = _random_csr(rng, m_ub, cols, density)
    *eq, eq_m = _random_csr(rng, m_eq, cols, density)
    start, index, value = _stacked_csc(cols, [(*ub, m_ub), (*eq, m_eq)])
    ref = csc_array(vstack((ub_m, eq_m)))
    assert start.dtype == np.int32 and index.dtype == np.int32 and value.dtype == np.float64
    assert start.tolist() == ref.indptr.tolist()
    assert index.tolist() == ref.indices.tolist()
    assert value.tobytes() == ref.data.astype(float).tobytes()


def test_stacked_csc_takes_the_first_rows_only():
    indptr = np.array([0, 1, 3, 4], dtype=np.int32)
    indices = np.array([1, 0, 2, 2], dtype=np.int32)
    data = np.array([1.0, 2.0, 3.0, 4.0])
    start, index, value = _stacked_csc(3, [(indptr, indices, data, 2)])
    assert start.tolist() == [0, 1, 2, 3] and index.tolist() == [1, 0, 1] and value.tolist() == [2.0, 1.0, 3.0]


I32 = np.int32


@pytest.mark.parametrize("part", [
    (np.array([0, 2], I32), np.array([1, 0], I32), np.array([1.0, 2.0]), 1),       # columns descend
    (np.array([0, 2], I32), np.array([1, 1], I32), np.array([1.0, 2.0]), 1),       # a repeated column
    (np.array([0, 1], I32), np.array([3], I32), np.array([1.0]), 1),               # column outside
    (np.array([0, 1], I32), np.array([-1], I32), np.array([1.0]), 1),              # negative column
    (np.array([0, 1], I32), np.array([0], I32), np.array([math.nan]), 1),          # not finite
    (np.array([0, 1], I32), np.array([0], I32), np.array([-math.inf]), 1),
    (np.array([1, 1], I32), np.array([0], I32), np.array([1.0]), 1),               # starts after 0
    (np.array([0, 2, 1], I32), np.array([0, 1], I32), np.array([1.0, 1.0]), 2),    # starts go back
    (np.array([0, 3], I32), np.array([0, 1], I32), np.array([1.0, 1.0]), 1),       # more entries than held
    (np.array([0, 1], I32), np.array([0], I32), np.array([1.0]), 2),               # more rows than held
])
def test_stacked_csc_leaves_what_it_cannot_take_to_linprog(part):
    assert _stacked_csc(3, [part]) is None


@pytest.mark.parametrize("part, error", [
    ((np.array([0, 1], np.int64), np.array([0], I32), np.array([1.0]), 1), TypeError),
    ((np.array([0, 1], I32), np.array([0], I32), np.array([1.0], np.float32), 1), TypeError),
    ((np.array([0, 1], I32), np.array([0], I32)), TypeError),
])
def test_stacked_csc_refuses_arrays_of_another_kind(part, error):
    with pytest.raises(error):
        _stacked_csc(3, [part])


def test_solution_of_gives_the_programs_dict_and_lines():
    values = [1.0, -0.0, 1e-8, -1e-8, 1.0000000000000002e-08, math.inf, -math.inf, math.nan, 5e-324,
              0.1 + 0.2, 1e16, -123456.789, 2.0**53]
    x = np.array(values)
    names = [f"v_{i}" for i in range(len(values) - 1)] + ["größe[<'a', 1>]"]
    solution, text = _solution_of(names, x)
    # what the program does, line for line
    expected_solution, lines = {}, []
    for i, name in enumerate(names):
        expected_solution[name] = x[i]
        if abs(x[i]) > 1e-8:
            lines.append(f"{name}: {x[i]}")
    assert list(solution) == list(expected_solution)
    for name, v in solution.items():
        assert type(v) is np.float64
        w = expected_solution[name]
        assert v == w or (math.isnan(v) and math.isnan(w))
    assert text == "".join(line + "\n" for line in lines)


def test_solution_of_a_name_written_twice_keeps_its_last_value():
    solution, text = _solution_of(["a", "b", "a"], np.array([1.0, 2.0, 3.0]))
    assert list(solution) == ["a", "b"] and solution["a"] == 3.0
    assert text == "a: 1.0\nb: 2.0\na: 3.0\n"


@pytest.mark.parametrize("names, x, error", [
    (["a"], np.array([1.0, 2.0]), ValueError),
    (("a", "b"), np.array([1.0, 2.0]), ValueError),
    (["a", "b"], np.array([1, 2]), TypeError),
    (["a", "b"], np.array([[1.0, 2.0]]), TypeError),
])
def test_solution_of_refuses_what_does_not_fit(names, x, error):
    with pytest.raises(error):
        _solution_of(names, x)


def test_the_program_is_rendered_from_the_solve_table():
    table = solve_table()
    model = "dvar float x in 0..4;\ndvar int k in 0..3;\nmaximize x + k;\nsubject to {\n  x + k <= 5.5;\n}\n"
    _, program, _ = OPLCompiler().compile_model(model, None, solver="scipy")
    words = table["status_words"]
    assert f"status_map = {words!r}" in program
    assert f"status_map.get(res.status, {table['other_status']!r})" in program
    assert f"if sense == {table['negated_sense']!r}:" in program
    assert f"if abs(res.x[i]) > {float(table['print_above'])!r}:".replace("1e-08", "1e-8") in program
    assert set(words.values()) | {table["other_status"]} == {"OPTIMAL", "ITERATION_LIMIT", "INFEASIBLE",
                                                             "UNBOUNDED", "ERROR"}
    for key in ("size", "outcome", "optimal", "value", "objective", "failed"):
        assert key in table["printed"]


@pytest.mark.parametrize("status, word", [(0, "OPTIMAL"), (1, "ITERATION_LIMIT"), (2, "INFEASIBLE"),
                                          (3, "UNBOUNDED"), (4, "ERROR"), (None, "ERROR"), (-1, "ERROR")])
def test_status_words(status, word):
    assert run.status_word(status) == word


@pytest.fixture
def no_binding(monkeypatch):
    """A SciPy without the private HiGHS binding."""
    # linprog's own module holds the binding it was loaded with: loaded first,
    # as any earlier solve in the process would have, it still runs.
    import scipy.optimize._linprog_highs  # noqa: F401

    monkeypatch.setattr(run, "_BINDING", None)
    monkeypatch.setattr(run._road, "told", False, raising=False)
    monkeypatch.setitem(sys.modules, "scipy.optimize._highspy", None)
    yield


def test_without_the_binding_the_highs_road_says_which_scipy_it_needs(no_binding):
    with pytest.raises(ImportError) as info:
        run.highs_binding()
    assert run.DIRECT_SCIPY_VERSIONS in str(info.value) and "road='linprog'" in str(info.value)
    p = LinearProblem(sense="minimize", var_names=["x"], bounds=[[1, 2]], integrality=[0], c=[1.0])
    with pytest.raises(ImportError):
        run.solve_problem(p, road="highs")


def test_without_the_binding_the_default_road_is_linprog(no_binding, caplog):
    model = "dvar float x in 0..4;\ndvar int k in 0..3;\nmaximize x + 2 * k;\nsubject to {\n  x + k <= 5.5;\n}\n"
    ast, _, data = OPLCompiler().compile_model(model, None)
    g = SciPyCSCCodeGenerator(ast, data)
    with caplog.at_level(logging.INFO, logger="vantel"):
        fallback = run.solve_built(g, g.build_problem())
    assert any(run.DIRECT_SCIPY_VERSIONS in r.getMessage() for r in caplog.records)
    g2 = SciPyCSCCodeGenerator(ast, data)
    reference = run.solve_built(g2, g2.build_problem(), road="linprog")
    fallback["stats"].pop("time"), reference["stats"].pop("time")
    assert fallback == reference and fallback["objective_value"] == pytest.approx(8.5)


def test_an_unknown_road_is_refused():
    p = LinearProblem(sense="minimize", var_names=["x"], bounds=[[1, 2]], integrality=[0], c=[1.0])
    with pytest.raises(ValueError, match="road"):
        run.solve_problem(p, road="simplex")


# ---------------------------------------------------------------- the binding without scipy.optimize

def test_the_direct_road_imports_no_more_of_scipy_than_its_binding(tmp_path):
    # A fresh interpreter: solve loads SciPy's HiGHS binding alone; scipy.optimize,
    # imported afterwards, takes that very module and its linprog still runs.
    import subprocess

    model = tmp_path / "m.mod"
    model.write_text("dvar float x[1..3] in 0..10;\ndvar boolean b[1..3];\n"
                     "minimize sum(i in 1..3) (x[i] + b[i]);\nsubject to {\n"
                     "  forall(i in 1..3) x[i] >= i;\n  forall(i in 1..3) b[i] == 0 => x[i] <= 2;\n}\n")
    code = f"""
import contextlib, io, sys
import vantel
with contextlib.redirect_stdout(io.StringIO()):
    direct = vantel.solve({str(model)!r})
assert "scipy.optimize" not in sys.modules, sorted(m for m in sys.modules if m.startswith("scipy.optimize"))
core = sys.modules["scipy.optimize._highspy._core"]
import scipy.optimize
from scipy.optimize._highspy import _core
assert _core is core
ref = scipy.optimize.linprog([1.0, 2.0], A_ub=[[-1.0, -1.0]], b_ub=[-1.0], bounds=[(0, 3), (0, 3)], method="highs")
assert ref.status == 0 and ref.fun == 1.0
from vantel.scipy_run import solve_built
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler
ast, _, data = OPLCompiler().compile_model(open({str(model)!r}).read(), None)
g = SciPyCSCCodeGenerator(ast, data)
with contextlib.redirect_stdout(io.StringIO()):
    linprog_road = solve_built(g, g.build_problem(), road="linprog")
print(direct["status"], direct["objective_value"], linprog_road["objective_value"])
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    # x = 1, 2, 3 at their lower rows; b[3] = 1 (x[3] = 3 > 2), the others 0
    assert out.stdout.splitlines()[-1].split() == ["OPTIMAL", "7.0", "7.0"]


def test_linprogs_status_words_are_linprogs():
    from scipy.optimize._highspy import _core
    from scipy.optimize._linprog_highs import _highs_to_scipy_status_message

    statuses = [getattr(_core.HighsModelStatus, k) for k in dir(_core.HighsModelStatus) if k.startswith("k")]
    assert len(statuses) >= 10
    for status in statuses + [None]:
        assert run._status_message(_core, status, "words") == _highs_to_scipy_status_message(status, "words")


@pytest.mark.parametrize("status", [0, 1, 2, 3, 4])
@pytest.mark.parametrize("case", ["inside", "bound", "slack", "residual", "nan", "none", "integer_zero"])
def test_linprogs_check_of_a_point_is_linprogs(status, case):
    from scipy.optimize._linprog_util import _check_result

    x = np.array([0.5, 2.0, 0.0])
    bounds = np.array([[0.0, 1.0], [2.0, 2.0], [1.0, 3.0]])
    slack, con, marks = np.array([0.0, 1.0]), np.array([0.0]), np.array([0, 1, 2])
    if case == "inside":
        x[2] = 1.0
    elif case == "bound":
        x[0] = 1.0 + 1e-3
    elif case == "slack":
        slack[0] = -1e-3
    elif case == "residual":
        con[0] = 2e-4
    elif case == "nan":
        x[1] = math.nan
    elif case == "none":
        x = None
    args = (x, 1.5, status, slack, con, bounds, 1e-9, "msg", marks if case == "integer_zero" else None)
    assert run._check_result(*args) == _check_result(*args)
