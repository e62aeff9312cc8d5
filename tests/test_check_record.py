"""The check of logical constraints from the build's record, against the general reading.

The build writes every logical constraint instance down as the check reads
it (sparse forms over the columns, their operators, the and/or/not/
implication/count structure), and the check decides that record at a point.
The general reading (``by_record=False``: the model evaluated instance by
instance) stays the reference: both must give the same verdict, naming the
same constraint, line and amount, at every point, on the seeded random models
and on indexed models built through the loop templates and without them.
"""
import math
import pathlib
import random
import tempfile

import pytest

from logic_models import MAGNITUDES, generate
from vantel.scipy_run import solve_built
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler


def built(model, data=None, templates=True):
    c = OPLCompiler()
    parsed = c.parse_data(data) if data else {}
    g = SciPyCSCCodeGenerator(c.parse_model(model, parsed), parsed)
    g._use_templates = templates
    return g, g.build_problem()


def points(problem, rng, count):
    """Points in (and a little outside) the bounds: ends, middles, whole values,
    and values a strict margin or a tolerance away from them."""
    lower, upper = problem.bound_arrays()
    marks = problem.integrality_array()
    offsets = [0.0, 0.0, 0.0, 1e-5, -1e-5, 5e-6, -5e-6, 4e-6, 2e-6, 1e-7, -1e-7, 0.5, -0.5]
    for _ in range(count):
        x = []
        for j in range(problem.num_vars):
            lo, hi = float(lower[j]), float(upper[j])
            if not -1e300 < lo < 1e300:
                lo = (hi if -1e300 < hi < 1e300 else 12.0) - 24.0
            if not -1e300 < hi < 1e300:
                hi = lo + 24.0
            if len(marks) and marks[j]:
                a, b = math.ceil(lo), math.floor(hi)
                v = float(rng.randint(a, b)) if a <= b else lo
                if rng.random() < 0.1:
                    v += rng.choice(offsets)
            else:
                v = rng.choice([lo, hi, (lo + hi) / 2, rng.uniform(lo, hi), float(round(rng.uniform(lo, hi)))])
                v += rng.choice(offsets)
            x.append(v)
        yield x


def agree(g, problem, rng, count=60):
    """Both readings at `count` points and at the solver's own; the number of points some constraint broke."""
    broke = 0
    for x in points(problem, rng, count):
        by_record = g._check_point(x, None, True, True)
        general = g._check_point(x, None, True, False)
        assert by_record == general, (x, by_record, general)
        broke += by_record is not None
    return broke


@pytest.mark.parametrize("mixed, magnitude", [(False, None), (True, None)] + [(True, m) for m in MAGNITUDES])
def test_random_models_read_the_same_by_record(mixed, magnitude):
    rng = random.Random(7)
    broke = 0
    for seed in range(40):
        g, problem = built(generate(seed, mixed=mixed, magnitude=magnitude))
        broke += agree(g, problem, rng)
    assert broke > 0  # the points reach failing constraints, not only passing ones


INDEXED = """
int n = 6;
range I = 1..n;
float cap[I] = [3, 2.5, 4, 1, 2, 3.5];
dvar int x[I] in 0..5;
dvar float y[I] in 0..4;
dvar boolean b[I];
maximize sum(i in I) (x[i] + y[i]) - sum(i in I) 2*b[i];
subject to {
  forall (i in I) {
    imp: x[i] >= 3 => y[i] <= cap[i] - 1;
    cnt: (x[i] <= 1) + (y[i] >= 2) + (b[i] == 1) >= 2;
  }
  forall (i in I : i < n) {
    link: b[i] == 1 || x[i] + x[i+1] <= 6;
    pair: !(y[i] > 3 && y[i+1] > 3);
  }
  away: x[1] + y[2] != 4;
  total: sum(i in I) x[i] <= 18;
}
"""


@pytest.mark.parametrize("templates", [True, False], ids=["templates", "general"])
def test_indexed_models_read_the_same_by_record(templates):
    g, problem = built(INDEXED, templates=templates)
    assert agree(g, problem, random.Random(3), count=400) > 0


def test_the_record_names_the_broken_instance_constraint_and_line():
    g, problem = built(INDEXED)
    names = problem.var_names
    x = [0.0] * len(names)
    # Every instance holds at x = 0, y = 2, b = 1 ... but x[4] = 3 with y[4] = 2 > cap[4] - 1 = 0.
    for j, name in enumerate(names):
        if name.startswith("y_"):
            x[j] = 2.0
        elif name.startswith("b_"):
            x[j] = 1.0
    assert g._check_point(x, None, True, True) is None
    x[names.index("x_4")] = 3.0
    found = g._check_point(x, None, True, True)
    assert found == ("the constraint 'imp'", 11, 0.0)
    assert found == g._check_point(x, None, True, False)


@pytest.mark.parametrize("mixed, magnitude", [(False, None), (True, None), (True, "big")])
def test_the_whole_sides_shortcut_reads_as_the_general_reading(mixed, magnitude):
    # a comparison over whole columns with whole numbers is decided by its exact sign at the point rounded;
    # the general reading (whole forms, their thresholds) is the reference, at points on and off whole values
    from vantel.tarnwick import _general_reading_only

    rng = random.Random(11)
    models = [built(generate(seed, mixed=mixed, magnitude=magnitude)) for seed in range(30)] + [built(INDEXED)]
    for g, problem in models:
        for x in points(problem, rng, 40):
            fast = g._check_point(x, None, True, True)
            _general_reading_only(True)
            try:
                general = g._check_point(x, None, True, True)
            finally:
                _general_reading_only(False)
            assert fast == general, (x, fast, general)


def test_the_record_written_while_a_solver_runs_is_the_one_the_check_writes():
    # `solve` writes it down without the interpreter while HiGHS runs; a check in another thread meanwhile
    # waits for it, and the record is the same as one the check wrote itself
    import threading

    g, problem = built(INDEXED)
    writers = [threading.Thread(target=problem.checker.prepare) for _ in range(3)]
    for t in writers:
        t.start()
    x = [0.0] * problem.num_vars
    seen = problem.checker.check(x)
    for t in writers:
        t.join()
    problem.checker.prepare()  # once written, nothing more
    g_ref, problem_ref = built(INDEXED)
    assert seen == problem_ref.checker.check(x)
    assert g._check_record() == g_ref._check_record()
    assert agree(g, problem, random.Random(5), count=200) > 0


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_indexed_model_solves_to_its_enumerated_optimum(solver):
    # Each i is independent but for link (x[i] + x[i+1]) and pair and the total;
    # the optimum is found by enumerating x and b per index with y at its best.
    import itertools

    cap = [3, 2.5, 4, 1, 2, 3.5]
    best = None
    # y[i] given x[i], b[i]: as large as imp, cnt and pair allow; pair is decided
    # with y at 3 or 4 in turn, so enumerate y over {0, 1, 2, 3, 4, cap-1} too.
    ys = lambda i: sorted({0.0, 1.0, 2.0, 3.0, 4.0, max(0.0, cap[i] - 1)})
    def feasible_y(i, xi, bi):
        for yv in ys(i):
            if xi >= 3 and yv > cap[i] - 1 + 1e-9:
                continue
            if (xi <= 1) + (yv >= 2) + (bi == 1) < 2:
                continue
            yield yv
    # dynamic programming over i with state (x[i], y[i] > 3, running total of x)
    states = {(None, None, 0): 0.0}
    for i in range(6):
        nxt = {}
        for (px, pbig, tot), val in states.items():
            for xi in range(6):
                if tot + xi > 18:
                    continue
                for bi in (0, 1):
                    for yv in feasible_y(i, xi, bi):
                        if px is not None:
                            pb, pbb = px
                            if not (pbb == 1 or pb + xi <= 6):
                                continue
                            if pbig and yv > 3:
                                continue
                        key = ((xi, bi), yv > 3, tot + xi)
                        v = val + xi + yv - 2 * bi
                        if nxt.get(key, -1e18) < v:
                            nxt[key] = v
        states = nxt
    best = max(states.values())
    # x[1] + y[2] != 4 is not in the enumeration: it must not bind at the optimum found.
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
        from solving import solve_text

        result = solve_text(pathlib.Path(tempfile.mkdtemp()), INDEXED, solver="gurobi")
    else:
        g, problem = built(INDEXED)
        result = solve_built(g, problem)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == pytest.approx(best, abs=1e-6)
    del itertools


# ------------------------------------------------------------------ the record built for checking

def for_checking(model, data=None):
    from vantel.problem_record import record_of

    c = OPLCompiler()
    parsed = c.parse_data(data) if data else {}
    return record_of(c.parse_model(model, parsed), parsed)


@pytest.mark.parametrize("model", [INDEXED, generate(3, mixed=True), generate(11), generate(5, mixed=True, magnitude="big")],
                         ids=["indexed", "mixed", "pure", "big"])
def test_a_problem_built_for_checking_reads_a_point_of_the_declared_columns_alike(model):
    from vantel.scipy_run import check

    g, full = built(model)
    record = for_checking(model)
    n = record.checker.columns
    assert record.checker.column_names == list(full.var_names[:n])
    rng = random.Random(5)
    for x in points(full, rng, 200):
        # the truth columns of the full build at 0: inside their bounds, never read by the logical check
        x = x[:n] + [0.0] * (full.num_vars - n)
        assert check(record, x[:n]) == check(full, x) == g._check_point(x, None, True, False), x


UNBOUNDED = ("dvar float x;\ndvar float y in 0..10;\ndvar boolean b;\nminimize y - 3*b;\nsubject to {\n"
             "  c1: b == 1 => x >= 3;\n  c2: x <= y;\n}\n")


def test_a_model_whose_big_m_the_rows_refuse_is_still_checked():
    from vantel.wrenfold import SemanticError

    with pytest.raises(SemanticError, match="needs a lower bound on x"):
        built(UNBOUNDED)
    record = for_checking(UNBOUNDED)
    assert record.checker.column_names == ["x", "y", "b"]
    assert record.checker.column_of("x", None) == 0
    checker = record.checker
    # b = 1 asks x >= 3; x <= y; the objective y - 3b
    assert checker.check([3.0, 3.0, 1.0], 0.0) is None
    assert checker.check([2.0, 3.0, 1.0], 0.0) == ("the constraint 'c1'", 6, 0.0)
    assert checker.check([4.0, 3.0, 1.0], 0.0) == ("the constraint 'c2'", 7, 1.0)
    assert checker.check([-7.0, 2.0, 0.0], 2.0) is None
    assert checker.check([-7.0, 2.0, 0.0], 1.0)[0].startswith("the objective")
    with pytest.raises(Exception, match="3 values for 3 columns|values for 3 columns"):
        checker.check([0.0, 0.0], None)


def test_gurobi_point_of_a_model_without_big_m_is_checked():
    pytest.importorskip("gurobipy")
    import vantel.gurobi_run as gr

    seen = []
    real = gr.checked

    def spy(*args):
        out = real(*args)
        seen.append(out["status"])
        return out

    gr.checked = spy
    try:
        from solving import solve_text

        # b = 1 gives y >= x >= 3, so y - 3 >= 0; b = 0 gives y >= 0: the optimum is 0 either way
        result = solve_text(pathlib.Path(tempfile.mkdtemp()), UNBOUNDED, solver="gurobi")
    finally:
        gr.checked = real
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(0.0, abs=1e-9), result
    assert seen == ["OPTIMAL"]  # read by the record, not passed on unchecked


def test_a_part_the_build_never_read_leaves_the_statement_to_the_general_reading():
    # b == 2 never holds, so the build never reads the consequent, here made malformed (no operator)
    c = OPLCompiler()
    ast = c.parse_model("dvar boolean b;\ndvar float x in 0..5;\nminimize x;\nsubject to {\n"
                        "  c: b == 2 => x >= 2;\n  d: x <= 4;\n}\n", {})
    del ast["constraints"][0]["consequent"]["op"]
    g = SciPyCSCCodeGenerator(ast, {})
    problem = g.build_problem()
    for values in ([0.0, 0.0], [1.0, 0.0], [1.0, 3.0], [1.0, 4.5]):
        x = dict(zip(("b", "x"), values))
        point = [x.get(name, 0.0) for name in problem.var_names]
        want = ("the bounds of x", None, 0.5) if values[1] > 4 else None  # d became x's bound
        assert problem.checker.check(point, None) == g._check_point(point, None, True, False) == want


# (x >= 1) already has a truth column when c is lowered (the objective's, or an earlier
# statement's): c writes only "b == that column", and the check must still decide x >= 1 at the
# point, whatever the column holds there.
REUSED_TRUTHS = [
    ("objective", "maximize 2*b - x + (x >= 1);\nsubject to {\n  c: b == (x >= 1);\n}\n"),
    ("earlier_statement", "maximize b - x;\nsubject to {\n  c0: (x >= 1) + (x <= 2) >= 1;\n"
                          "  c: b == (x >= 1);\n}\n"),
]


@pytest.mark.parametrize("name, rest", REUSED_TRUTHS, ids=[c[0] for c in REUSED_TRUTHS])
def test_a_reused_truth_column_is_not_read_for_its_comparison(name, rest):
    import itertools

    from vantel.problem_record import check

    g, problem = built("dvar int x in 0..3;\ndvar boolean b;\n" + rest)
    names = list(problem.var_names)
    assert names[:2] == ["x", "b"] and len(names) > 2, names
    line = ("dvar int x in 0..3;\ndvar boolean b;\n" + rest).split("\n").index("  c: b == (x >= 1);") + 1
    for x, b in itertools.product(range(4), range(2)):
        holds = b == (x >= 1)
        for helpers in itertools.product([0.0, 1.0], repeat=len(names) - 2):
            point = [float(x), float(b), *helpers]
            for verdict in (check(problem, point), g._check_point(point, None, True, False)):
                if holds:
                    assert verdict is None or verdict[0] != "the constraint 'c'", (point, verdict)
                else:
                    assert verdict is not None and verdict[:2] == ("the constraint 'c'", line), (point, verdict)


# A comparison used as a number in a row ("(x >= 1) + b >= 2"), its truth column made before the
# row by the objective or an earlier statement: the row reads no column of its own, and the check
# must still decide x >= 1 at the point, not read the column.
MAKERS = {"objective": ("maximize 2*b - x + (x >= 1);\nsubject to {\n", None),
          "earlier_statement": ("maximize b - x;\nsubject to {\n  c0: (x >= 1) + (x <= 2) >= 1;\n",
                                lambda x, b: (x >= 1) + (x <= 2) >= 1)}
ARITHMETIC = {"count": ("c: (x >= 1) + b >= 2;", lambda x, b: (x >= 1) + b >= 2),
              "scaled": ("c: x + 2*(x >= 1) <= 2;", lambda x, b: x + 2 * (x >= 1) <= 2)}


@pytest.mark.parametrize("maker", list(MAKERS))
@pytest.mark.parametrize("shape", list(ARITHMETIC))
def test_a_truth_read_as_a_number_is_decided_at_the_point(maker, shape):
    import itertools

    from vantel.problem_record import check

    head, earlier = MAKERS[maker]
    stated, meaning = ARITHMETIC[shape]
    model = "dvar int x in 0..3;\ndvar boolean b;\n" + head + "  " + stated + "\n}\n"
    line = model.split("\n").index("  " + stated) + 1
    g, problem = built(model)
    record = for_checking(model)
    names = list(problem.var_names)
    assert names[:2] == ["x", "b"] and len(names) > 2, names
    for x, b in itertools.product(range(4), range(2)):
        want = None
        if earlier is not None and not earlier(x, b):
            want = ("the constraint 'c0'", 3)
        elif not meaning(x, b):
            want = ("the constraint 'c'", line)
        verdicts = [record.checker.check([float(x), float(b)], None)]
        for helpers in itertools.product([0.0, 1.0], repeat=len(names) - 2):
            point = [float(x), float(b), *helpers]
            verdicts += [check(problem, point), g._check_point(point, None, True, False)]
        for verdict in verdicts:
            assert (verdict if verdict is None else verdict[:2]) == want, (x, b, verdict)


@pytest.mark.parametrize("where", ["here", "child"])
def test_a_solve_that_ends_before_the_record_is_written_leaves_no_work_running(monkeypatch, where):
    # a daemon thread still writing as the interpreter ends aborts the process ("terminate called without an
    # active exception", once in a CI run): the solve waits for its own work before it returns
    import threading

    from vantel import scipy_run

    n = 60000
    model = f"""range I = 1..{n};
dvar float x[I] in 0..100;
dvar boolean open[I];
minimize sum(i in I) (x[i] + 10*open[i]);
subject to {{
  forall(i in I) x[i] >= 1;
  forall(i in I) open[i] == 0 => x[i] <= 50;
  forall(i in 1..{n}-1) x[i] >= 90 => open[i+1] == 1;
}}"""

    class EndsAtOnce:
        def run(self):
            raise RuntimeError("HiGHS stopped at once")

    run = scipy_run._Job.run

    def ends_at_once(job):
        job.h = EndsAtOnce()
        run(job)

    monkeypatch.setattr(scipy_run._Job, "run", ends_at_once)
    if where == "here":
        monkeypatch.setattr(scipy_run, "_APART", False)
    else:
        # a run in a child process that fails at once
        from vantel import _highs_child

        def fails_at_once(child, message, log, stop):
            child.end()
            raise RuntimeError("HiGHS stopped at once")

        monkeypatch.setattr(_highs_child.Child, "ask", fails_at_once)
    g, problem = built(model)
    assert solve_built(g, problem)["status"] == "ERROR"
    assert not [t for t in threading.enumerate() if t.name == "vantel meanwhile"]
