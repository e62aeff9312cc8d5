"""The grammar document ships with the package and agrees with the parser."""
import re
from importlib.resources import files

import pytest

from vantel._frontend import parse_data, parse_model
from vantel.wrenfold import SemanticError


def grammar_text():
    return (files("vantel") / "grammars" / "Vantel grammar.md").read_text(encoding="utf-8")


def blocks(kind):
    return [b for k, b in re.findall(r"```([\w-]+)\n(.*?)```", grammar_text(), re.S) if k == kind]


def test_grammar_is_installed_package_data():
    path = files("vantel") / "grammars" / "Vantel grammar.md"
    assert "site-packages" in str(path) or "dist-packages" in str(path)
    assert grammar_text().startswith("# Vantel grammar")


@pytest.mark.parametrize("kind,minimum", [("opl", 10), ("dat", 1), ("opl-unsupported", 3)])
def test_document_has_examples(kind, minimum):
    assert len(blocks(kind)) >= minimum


@pytest.mark.parametrize("example", blocks("opl"))
def test_model_examples_parse(example):
    tree = parse_model(example)
    assert tree["declarations"] or tree["constraints"]


@pytest.mark.parametrize("example", blocks("dat"))
def test_data_examples_parse(example):
    assert parse_data(example)


@pytest.mark.parametrize("example", blocks("opl-unsupported"))
def test_unsupported_examples_are_refused(example):
    # Refused by name with the line, never as a bare syntax error.
    with pytest.raises(SemanticError) as e:
        parse_model(example)
    assert e.value.message.startswith("Unsupported "), e.value.message
    assert 1 <= e.value.lineno <= example.count("\n")


def test_prefixes_of_the_examples_fail_cleanly():
    for example in blocks("opl") + blocks("opl-unsupported"):
        for k in range(0, len(example), 3):
            try:
                parse_model(example[:k])
            except SemanticError as e:
                assert e.lineno and e.lineno >= 1
    for example in blocks("dat"):
        for k in range(len(example)):
            try:
                parse_data(example[:k])
            except SemanticError as e:
                assert e.lineno and e.lineno >= 1
