"""HiGHS bridge: optimum through highspy equals scipy's linprog on the same data."""
import math
import subprocess
import sys

import highspy
import numpy as np
import pytest
from scipy.optimize import linprog
from scipy.sparse import csr_matrix

from vantel.glenvarr import DenseRows
from vantel.linear_problem import LinearProblem
from vantel.linear_problem_highs import build_highs_model, export_linear_problem


def lp_problem(**over):
    # min x + 2y + 3z + 4   s.t.  x + y + z == 6;  x - y <= 1;  -y - z <= -3;  0 <= x <= 3, y free, z >= 0
    kw = dict(
        sense="minimize",
        var_names=["x", "y", "z"],
        bounds=[[0, 3], [None, None], [0, math.inf]],
        integrality=[0, 0, 0],
        c=[1.0, 2.0, 3.0],
        A_eq=[[1.0, 1.0, 1.0]],
        b_eq=[6.0],
        A_ub=[[1.0, -1.0, 0.0], [0.0, -1.0, -1.0]],
        b_ub=[1.0, -3.0],
        objective_offset=4.0,
    )
    kw.update(over)
    return LinearProblem(**kw)


def milp_problem(**over):
    # max 5a + 4b + 1 (c holds the negation)   s.t.  6a + 4b <= 24;  a + 2b <= 6;  a, b >= 0 integer
    kw = dict(
        sense="maximize",
        var_names=["a", "b"],
        bounds=[[0, None], [0, None]],
        integrality=[1, 1],
        c=[-5.0, -4.0],
        A_ub=[[6.0, 4.0], [1.0, 2.0]],
        b_ub=[24.0, 6.0],
        objective_offset=1.0,
    )
    kw.update(over)
    return LinearProblem(**kw)


def linprog_objective(p):
    """The problem's objective through scipy's linprog (independent of the bridge)."""
    bounds = [(lo, hi) for lo, hi in p.bounds]
    res = linprog(
        p.c,
        A_ub=p.A_ub or None, b_ub=p.b_ub or None,
        A_eq=p.A_eq or None, b_eq=p.b_eq or None,
        bounds=bounds, integrality=p.integrality or None, method="highs",
    )
    assert res.status == 0, res.message
    value = res.fun if p.sense == "minimize" else -res.fun
    return value + p.objective_offset


def highs_objective(h):
    assert h.run() == highspy.HighsStatus.kOk
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return h.getInfo().objective_function_value


@pytest.mark.parametrize(
    "problem, expected",
    [
        pytest.param(lp_problem(), 13.0, id="lp"),  # x = 3, y = 3, z = 0
        pytest.param(milp_problem(), 21.0, id="milp"),
    ],
)
def test_optimum_matches_linprog(problem, expected):
    reference = linprog_objective(problem)
    assert highs_objective(build_highs_model(problem)) == pytest.approx(reference, abs=1e-7)
    assert reference == pytest.approx(expected, abs=1e-7)


def test_milp_marks_matter():
    relaxed = milp_problem(integrality=[0, 0])
    assert highs_objective(build_highs_model(relaxed)) == pytest.approx(22.0)
    assert highs_objective(build_highs_model(milp_problem())) == pytest.approx(21.0)


def test_maximize_keeps_the_model_sense_and_offset():
    h = build_highs_model(milp_problem())
    assert h.getObjectiveSense()[1] == highspy.ObjSense.kMaximize
    assert h.getObjectiveOffset()[1] == 1.0
    highs_objective(h)
    assert list(h.getSolution().col_value) == pytest.approx([4.0, 0.0])


@pytest.mark.parametrize(
    "form",
    ["dense", "dense_rows", "sparse"],
)
def test_matrix_forms_give_the_same_optimum(form):
    p = lp_problem()
    if form == "dense_rows":
        p.A_eq = DenseRows([0, 0, 0], [0, 1, 2], [1.0, 1.0, 1.0], 1, 3)
        p.A_ub = DenseRows([0, 0, 1, 1], [0, 1, 1, 2], [1.0, -1.0, -1.0, -1.0], 2, 3)
    elif form == "sparse":
        p.A_eq, p.A_ub = [], []
        p.A_eq_sparse = ([0, 0, 0], [0, 1, 2], [1.0, 1.0, 1.0])
        p.A_ub_sparse = ([0, 0, 1, 1], [0, 1, 1, 2], [1.0, -1.0, -1.0, -1.0])
    assert highs_objective(build_highs_model(p)) == pytest.approx(linprog_objective(lp_problem()))


class NoDenseRead:
    """A matrix that may only be read through its triplets."""

    def __init__(self, triplets, nrows):
        self._t, self._n = triplets, nrows

    def __len__(self):
        return self._n

    def triplets(self):
        return self._t

    def __iter__(self):
        raise AssertionError("densified")

    def __getitem__(self, i):
        raise AssertionError("densified")


def test_bridge_never_densifies():
    p = lp_problem(
        A_eq=NoDenseRead(([0, 0, 0], [0, 1, 2], [1.0, 1.0, 1.0]), 1),
        A_ub=NoDenseRead(([0, 0, 1, 1], [0, 1, 1, 2], [1.0, -1.0, -1.0, -1.0]), 2),
    )
    assert highs_objective(build_highs_model(p)) == pytest.approx(linprog_objective(lp_problem()))


def test_duplicate_triplets_add_up_as_in_linprog():
    # x + y with the x entry split in two: 0.5x + 0.5x + y >= 2  ->  -(...) <= -2
    rows, cols, data = [0, 0, 0], [0, 0, 1], [-0.5, -0.5, -1.0]
    p = LinearProblem(sense="minimize", var_names=["x", "y"], bounds=[[0, None], [0, None]],
                      integrality=[0, 0], c=[1.0, 3.0], A_ub=[], b_ub=[-2.0],
                      A_ub_sparse=(rows, cols, data))
    res = linprog([1.0, 3.0], A_ub=csr_matrix((data, (rows, cols)), shape=(1, 2)), b_ub=[-2.0],
                  bounds=[(0, None)] * 2, method="highs")
    assert highs_objective(build_highs_model(p)) == pytest.approx(res.fun) == pytest.approx(2.0)


@pytest.mark.parametrize("form", ["dense", "dense_rows"])
@pytest.mark.parametrize(
    "b_ub, status, optimum",
    [
        # 0 <= 5 and 0 <= 7 hold everywhere: lp_problem's equality row alone gives
        # 16 - x + z at y = 6 - x - z, least at x = 3, z = 0.
        pytest.param([5.0, 7.0], highspy.HighsModelStatus.kOptimal, 13.0, id="holding"),
        pytest.param([5.0, -1.0], highspy.HighsModelStatus.kInfeasible, None, id="failing"),  # 0 <= -1
    ],
)
def test_le_rows_without_entries_beside_equality_rows(form, b_ub, status, optimum):
    empty = [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]] if form == "dense" else DenseRows([], [], [], 2, 3)
    h = build_highs_model(lp_problem(A_ub=empty, b_ub=b_ub))
    assert h.getNumRow() == 3
    h.setOptionValue("presolve", "off")
    h.run()
    assert h.getModelStatus() == status
    if optimum is not None:
        assert h.getInfo().objective_function_value == pytest.approx(optimum)


@pytest.mark.parametrize(
    "problem, status",
    [
        pytest.param(lp_problem(b_eq=[20.0], bounds=[[0, 3], [0, 2], [0, 1]]),
                     highspy.HighsModelStatus.kInfeasible, id="infeasible"),
        pytest.param(lp_problem(A_ub=[[1.0, -1.0, 0.0]], b_ub=[1.0], bounds=[[0, 3], [None, None], [None, None]]),
                     highspy.HighsModelStatus.kUnbounded, id="unbounded"),
    ],
)
def test_infeasible_and_unbounded_statuses(problem, status):
    h = build_highs_model(problem)
    h.setOptionValue("presolve", "off")  # a clear-cut status instead of "infeasible or unbounded"
    h.run()
    assert h.getModelStatus() == status


def test_problem_without_rows_or_columns():
    empty = LinearProblem(sense="maximize", var_names=[], bounds=[], integrality=[], c=[],
                          objective_offset=7.5)
    h = build_highs_model(empty)
    assert (h.getNumCol(), h.getNumRow(), h.getObjectiveOffset()[1]) == (0, 0, 7.5)
    free = LinearProblem(sense="minimize", var_names=["x"], bounds=[[1, 2]], integrality=[],
                         c=[2.0])
    assert highs_objective(build_highs_model(free)) == pytest.approx(2.0)


NAMINGS = {
    "plain": lambda i: f"x_{i}",
    "tuple-index": lambda i: f"v[('a', {i})]",   # brackets, quotes, a space
    "duplicate": lambda i: "x",
    "empty": lambda i: "",
}


@pytest.mark.parametrize("naming", NAMINGS)
@pytest.mark.parametrize("suffix", [".mps", ".lp", ".MPS"])
@pytest.mark.parametrize("make", [lp_problem, milp_problem], ids=["lp", "milp"])
def test_export_reads_back_with_the_same_optimum(tmp_path, suffix, make, naming):
    p = make(var_names=[NAMINGS[naming](i) for i in range(len(make().var_names))])
    path = tmp_path / f"model{suffix}"
    assert export_linear_problem(p, path) == str(path)
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    assert h.readModel(str(path)) != highspy.HighsStatus.kError
    assert highs_objective(h) == pytest.approx(linprog_objective(make()), abs=1e-7)


@pytest.mark.parametrize("name", ["model.txt", "model", "model.mps.gz", "model.lp.bak", "mps"])
def test_unknown_ending_is_refused(tmp_path, name):
    with pytest.raises(ValueError, match="unknown file ending"):
        export_linear_problem(lp_problem(), tmp_path / name)
    assert list(tmp_path.iterdir()) == []


def test_unwritable_path_raises(tmp_path):
    with pytest.raises(OSError):
        export_linear_problem(lp_problem(), tmp_path / "missing" / "model.mps")


@pytest.mark.parametrize(
    "over, match",
    [
        pytest.param(dict(c=[1.0, 2.0]), "c has 2 entries", id="short-c"),
        pytest.param(dict(bounds=[[0, 1]]), "bounds has 1 entries", id="short-bounds"),
        pytest.param(dict(integrality=[0]), "integrality has 1 entries", id="short-integrality"),
        pytest.param(dict(integrality=[0, 5, 0]), "must be 0, 1, 2 or 3", id="bad-mark"),
        pytest.param(dict(integrality=np.array([0, 5, 0], dtype=np.int32)), "column 1 must be 0, 1, 2 or 3",
                     id="bad-mark-array"),
        pytest.param(dict(integrality=np.array([0, 0, -1])), "column 2 must be 0, 1, 2 or 3", id="negative-mark-array"),
        pytest.param(dict(integrality=np.array([0.0, 0.5, 1.0])), "column 1 must be 0, 1, 2 or 3",
                     id="fractional-mark-array"),
        pytest.param(dict(bounds=[[0, 1], [0], [0, 1]]), r"column 1 \(y\)", id="bad-pair"),
        pytest.param(dict(bounds=[[0, "a"], [0, 1], [0, 1]]), "upper bound of column 0", id="text-bound"),
        pytest.param(dict(bounds=[[float("nan"), 1], [0, 1], [0, 1]]), "NaN", id="nan-bound"),
        pytest.param(dict(bounds=[[math.inf, None], [0, 1], [0, 1]]), "leave no value", id="inf-lower"),
        pytest.param(dict(c=[1.0, float("nan"), 0.0]), r"c\[1\]", id="nan-cost"),
        pytest.param(dict(objective_offset=math.inf), "objective_offset", id="inf-offset"),
        pytest.param(dict(b_eq=[6.0, 1.0]), "A_eq has 1 rows but b_eq has 2", id="rows-vs-rhs"),
        pytest.param(dict(A_ub=[[1.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0]]), "column index 3", id="long-row"),
        pytest.param(dict(A_ub=[[float("nan"), 0.0, 0.0], [0.0, 0.0, 1.0]]), "non-finite", id="nan-coef"),
        pytest.param(dict(b_ub=[1.0, -math.inf]), r"b_ub\[1\] is -inf", id="minus-inf-rhs"),
        pytest.param(dict(b_eq=[math.inf]), r"b_eq\[0\]", id="inf-equality"),
        pytest.param(dict(A_ub=[], b_ub=[], A_ub_sparse=([0], [0], [1.0])), "row index 0", id="row-out-of-range"),
        pytest.param(dict(A_ub=[], b_ub=[1.0], A_ub_sparse=([0, 0], [0], [1.0])), "differ in length",
                     id="ragged-triplets"),
    ],
)
def test_bad_problems_are_refused_clearly(over, match):
    with pytest.raises(ValueError, match=match):
        build_highs_model(lp_problem(**over))


def test_module_imports_without_highspy():
    code = (
        "import sys; sys.modules['highspy'] = None\n"
        "import vantel.linear_problem_highs as m\n"
        "from vantel.linear_problem import LinearProblem\n"
        "p = LinearProblem(sense='minimize', var_names=[], bounds=[], integrality=[], c=[])\n"
        "try:\n    m.build_highs_model(p)\nexcept ImportError:\n    print('needs highspy')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "needs highspy"


# ------------------------------------------- records built by the generator

BUILT = """
dvar float+ x[1..3];
dvar int y in -2..4;
dvar float z;
maximize 3 * x[1] + 2 * x[2] - x[3] + y - z + 5;
subject to {
  x[1] + x[2] + x[3] == 4;
  x[1] - y <= 1;
  x[2] + 2 * y <= 6;
  z >= -1;
  z - x[3] >= -2;
}
"""
# by hand: z = -1, x[3] = 0 (they only cost); then max 3a + 2b + y with a + b == 4, a <= 1 + y,
# b <= 6 - 2y: y = 3 allows a = 4, b = 0 -> 12 + 3 = 15, plus 1 (z) + 5 = 21; y = 4 gives a <= 5 but
# b <= -2 is infeasible for b >= 0, so y <= 3. Any y < 3 loses: a <= 1 + y caps 3a + 2b + y below 15.
BUILT_OPTIMUM = 21.0


def built_problem():
    from vantel.tarnwick import SciPyCSCCodeGenerator
    from vantel.vantel_core import OPLCompiler

    return SciPyCSCCodeGenerator(OPLCompiler().parse_model(BUILT, {}), {}).build_problem()


def as_lists(p):
    """The same problem written out as plain lists (the general path)."""
    return LinearProblem(sense=p.sense, var_names=list(p.var_names), bounds=[list(b) for b in p.bounds],
                         integrality=list(p.integrality), c=list(p.c), A_eq=[list(r) for r in p.A_eq],
                         b_eq=list(p.b_eq), A_ub=[list(r) for r in p.A_ub], b_ub=list(p.b_ub),
                         objective_offset=p.objective_offset)


def test_generator_record_holds_arrays_made_without_copies():
    import numpy as np

    p = built_problem()
    assert p.holds_arrays()
    assert p.held("c").dtype == np.float64 and p.held("integrality").dtype == np.int32
    assert p.held("bounds").shape == (5, 2)
    # the record's matrix arrays are the row store's own memory
    assert np.shares_memory(p.A_ub.data, p.A_ub.data) and not p.A_ub.data.flags.writeable
    assert p.csr("ub")[2] is not None and np.shares_memory(p.csr("ub")[2], p.A_ub.data)
    lower, upper = p.bound_arrays()
    assert lower.flags.c_contiguous and upper.flags.c_contiguous  # as HiGHS takes them
    # z >= -1 is also read as z's lower bound
    assert lower.tolist() == [0.0, 0.0, 0.0, -2.0, -1.0] and upper.tolist() == [math.inf] * 3 + [4.0, math.inf]


def test_record_lists_read_from_the_arrays_and_then_hold():
    p = built_problem()
    assert p.var_names == ["x_1", "x_2", "x_3", "y", "z"]
    assert p.bounds == [[0.0, None], [0.0, None], [0.0, None], [-2.0, 4.0], [-1.0, None]]
    assert p.c == [-3.0, -2.0, 1.0, -1.0, 1.0] and type(p.c) is list
    assert p.integrality == [0, 0, 0, 1, 0] and p.b_eq == [4.0] and p.b_ub == [1.0, 6.0, 1.0, 2.0]
    p.c[0] = -30.0  # a read list is the problem's value from then on
    assert p.cost_array()[0] == -30.0 and not p.holds_arrays()


def test_array_path_and_list_path_give_the_same_highs_model():
    import numpy as np

    from vantel.linear_problem_highs import _model_arrays

    fast, general = _model_arrays(built_problem()), _model_arrays(as_lists(built_problem()))
    assert fast.keys() == general.keys()
    for key, value in fast.items():
        if isinstance(value, np.ndarray):
            assert value.tolist() == general[key].tolist(), key
        else:
            assert value == general[key], key
    assert highs_objective(build_highs_model(built_problem())) == pytest.approx(BUILT_OPTIMUM)
    assert highs_objective(build_highs_model(as_lists(built_problem()))) == pytest.approx(BUILT_OPTIMUM)


def test_columns_are_named_only_when_asked():
    p = built_problem()
    assert build_highs_model(p, names=True).getColName(3)[1] == "y"
    assert build_highs_model(p).getColName(3)[0] != highspy.HighsStatus.kOk


def test_array_record_equals_its_list_form_and_pickles():
    import pickle

    p = built_problem()
    assert p == as_lists(built_problem()) and p.holds_arrays()  # comparing reads no list into place
    again = pickle.loads(pickle.dumps(p))
    assert again == p and again.var_names == p.var_names
    assert highs_objective(build_highs_model(again)) == pytest.approx(BUILT_OPTIMUM)
    changed = as_lists(built_problem())
    changed.b_ub[0] = 2.0
    assert p != changed
