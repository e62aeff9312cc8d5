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
