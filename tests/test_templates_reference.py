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
