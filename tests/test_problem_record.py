"""The problem record lowered on its own (``problem_record.record_of``), against the SciPy build.

A back end that writes its own program checks its point against this record.
The SciPy build of the same model stays the reference: over every model of
the corpus the record has the same declared columns, reads the SciPy optimum
as holding, gives the same verdict at points moved off it, and refuses a bad
model with the SciPy build's own error.
"""
import contextlib
import io
import random

import pytest

import model_corpus
from vantel.problem_record import check, record_of
from vantel.scipy_run import solve_built
from vantel.tarnwick import ProblemRecordBuilder, SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

CASES = model_corpus.cases()


def parsed(model, data):
    c = OPLCompiler()
    values = c.parse_data(data) if data else {}
    return c.parse_model(model, values), values


def scipy_build(model, data):
    ast, values = parsed(model, data)
    g = SciPyCSCCodeGenerator(ast, values)
    return g, g.build_problem()


@pytest.mark.parametrize("name", sorted(CASES))
def test_the_record_reads_points_as_the_scipy_build_does(name):
    model, data = CASES[name]
    try:
        g, full = scipy_build(model, data)
    except Exception as exc:  # noqa: BLE001 - the refusals have a test of their own
        pytest.skip(f"the SciPy build refuses it: {type(exc).__name__}")
    with contextlib.redirect_stdout(io.StringIO()):
        solved = solve_built(g, full)
    record = record_of(*parsed(model, data))
    n = record.checker.columns
    names = list(full.var_names)
    assert record.checker.column_names == names[:n]
    if solved.get("status") != "OPTIMAL" or n == 0:
        return
    best = [solved["solution"][k] for k in names[:n]]
    assert check(record, best, solved["objective_value"]) is None
    # One column moved at a time; the SciPy build's own reading (every statement
    # through the model, truth columns at 0, never read) is the reference.
    rng = random.Random(name)
    for _ in range(8):
        x = list(best)
        j = rng.randrange(n)
        x[j] += rng.choice([-1, 1]) * (1 if full.integrality[j] else rng.choice([0.5, 1e-3, 2.0]))
        assert check(record, x) == g._check_point(x + [0.0] * (len(names) - n), None, True, False), (j, x)


REFUSED = sorted(name for name in CASES if name.startswith(("faithful/broken_", "loops/error_")))


@pytest.mark.parametrize("name", REFUSED)
def test_a_model_the_scipy_build_refuses_for_its_data_is_refused_alike(name):
    model, data = CASES[name]
    try:
        scipy_build(model, data)
    except SemanticError as exc:
        expected = str(exc)
    else:
        pytest.skip("the SciPy build takes it")
    if "needs an upper bound" in expected or "needs a lower bound" in expected:
        # big-M is the SciPy rows' own need: the record keeps the condition as written
        assert record_of(*parsed(model, data)).checker.columns > 0
        return
    with pytest.raises(SemanticError) as caught:
        record_of(*parsed(model, data))
    assert str(caught.value) == expected


def test_the_builder_builds_once_and_takes_only_a_tree_and_data():
    ast, values = parsed("dvar int x in 0..3;\ndvar int y in 0..3;\nmaximize x + y;\nsubject to {\n"
                         "  c: x + y <= 4;\n}\n", None)
    builder = ProblemRecordBuilder(ast, values)
    record = builder.build()
    assert record.checker.check([3.0, 1.0], 4.0) is None
    assert record.checker.check([3.0, 2.0], 5.0) == ("the constraint 'c'", 5, 1.0)
    with pytest.raises(ValueError, match="build\\(\\) has already run on this builder"):
        builder.build()
    for bad in ([ast], None):
        with pytest.raises(TypeError):
            ProblemRecordBuilder(bad, values)
    with pytest.raises(TypeError):
        ProblemRecordBuilder(ast, [values])
    with pytest.raises(TypeError):
        type("Mine", (ProblemRecordBuilder,), {})
