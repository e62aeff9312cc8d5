"""Every end-to-end model gives the program text and problem record it gave before templates, both ways.

The reference (tests/reference/scipy_programs.json.gz, written by
tests/program_reference.py from the build as it was before loops were
evaluated through templates and text was rendered on demand) holds, for
every model of the corpus (tests/model_corpus.py), the program text of
generate_code byte for byte, the LinearProblem record of build_problem, or
the error (type, text, line) that stopped them. Each model is built twice:
through templates (the default) and through the general evaluator alone;
both must give the reference exactly.
"""
import pytest

import model_corpus
import program_reference
from solving import solve_built_text

CASES = model_corpus.cases()
REFERENCE = program_reference.load()


def test_the_corpus_is_the_referenced_one():
    assert sorted(CASES) == sorted(REFERENCE)


@pytest.mark.parametrize("templates", [True, False], ids=["templates", "general"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_text_and_record_as_before(case, templates):
    model, data = CASES[case]
    got = program_reference.observe(model, data, templates=templates)
    want = REFERENCE[case]
    assert sorted(got) == sorted(want)
    for key in want:
        if key == "record":
            for field in want["record"]:
                assert got["record"][field] == want["record"][field], field
        else:
            assert got[key] == want[key], key


@pytest.fixture
def general_reading():
    """Every comparison read by the general path alone while the test runs (no shortcut for common rows)."""
    from vantel.tarnwick import _general_reading_only

    _general_reading_only(True)
    try:
        yield
    finally:
        _general_reading_only(False)


@pytest.mark.parametrize("case", sorted(CASES))
def test_rows_read_without_shortcuts_as_before(case, general_reading):
    # The plain rows' shortcut is exact: the general reading gives the reference too.
    model, data = CASES[case]
    got = program_reference.observe(model, data)
    want = REFERENCE[case]
    for key in ("record", "record_error"):
        assert (key in got) == (key in want)
    if "record" in want:
        for field in want["record"]:
            assert got["record"][field] == want["record"][field], field


PLAIN_SHAPES = [
    # whole coefficients below 10 beside continuous columns, every comparison, strict sides, constants
    "dvar float x in -5..5; dvar float y in -5..5; dvar int k in 0..3;\n"
    "maximize x + 2*y - k;\nsubject to {\n  x - y >= -2;\n  x + 9*y <= 7;\n  -3*x + y + k < 4;\n"
    "  2*x - 9*k > -20;\n  x + y + k == 3;\n  5 >= x;\n  0*x + y <= 4;\n}\n",
    # coefficients at 10 and past, zero constants, a side no margin holds apart from, and a whole row
    "dvar float x in 0..100; dvar float y in 0..100; dvar int a in 0..9; dvar int b in 0..9;\n"
    "minimize x + y + a;\nsubject to {\n  10*x + y >= 35;\n  -9*x - 9*y <= -1;\n  x - y > 0;\n"
    "  3*a + 2*b >= 7;\n  a - b <= 0;\n  x + 1e12 < 2e12;\n}\n",
]


@pytest.mark.parametrize("text", PLAIN_SHAPES)
def test_plain_rows_shortcut_builds_what_the_general_reading_builds(text):
    from vantel.tarnwick import _general_reading_only

    fast = program_reference.observe(text, None)
    _general_reading_only(True)
    try:
        general = program_reference.observe(text, None)
    finally:
        _general_reading_only(False)
    assert fast == general


@pytest.mark.parametrize("templates", [True, False], ids=["templates", "general"])
def test_a_range_past_one_made_already_reads_every_value_once(templates):
    # 1..N+1 is made from the values of 1..N, made first for the first sum, and one more: the three best
    # columns are x[301] (301), x[300] (300 + 1) and x[299] (299 + 1), 902 in all
    text = ("int N = 300;\nrange I = 1..N;\ndvar boolean x[1..N+1];\n"
            "maximize sum(i in I) x[i] + sum(i in 1..N+1) i * x[i];\n"
            "subject to {\n  sum(i in 1..N+1) x[i] <= 3;\n}\n")
    result = solve_built_text(text, templates)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == 902, result
    assert [k for k, v in result["solution"].items() if v] == ["x_299", "x_300", "x_301"]
