"""The grammar document ships with the package and agrees with the parser."""
import re
from importlib.resources import files

import pytest
from solving import ROAD_IDS, ROADS, on_road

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


def headed_blocks(kind):
    """(heading above it, text) of each block of `kind`."""
    text = grammar_text()
    out = []
    for m in re.finditer(r"```([\w-]+)\n(.*?)```", text, re.S):
        if m.group(1) == kind:
            out.append((re.findall(r"^#+ (.*)$", text[:m.start()], re.M)[-1], m.group(2)))
    return out


# Each model example's data (for the declarations that take their values from
# the data file) and its optimum, worked out by hand. The examples without an
# objective are feasibility problems: 0 at any point that holds.
SOLVED = {
    "Model structure": (None, 6),  # x[i] >= i: 1 + 2 + 3
    "Scalar parameters": (None, 0),
    "External parameters": ("n = 2; capacity = 10; weight = [1, 2, 3, 4]; cost = [[1, 2], [3, 4], [5, 6], [7, 8]];",
                            0),
    "Indexed parameters given in the model": (None, 0),
    "Ranges": ("FromData = 1..3;", 0),
    "Sets": ('Cities = {"NY", "LA"};', 0),
    "Tuples and sets of tuples": ('Arcs = {<"a", "b", 1>}; Nodes = {"a", "b"}; '
                                  'byNode = [<"a", "b", 1>, <"b", "a", 2>]; outArcs = [{<"a", "b", 1>}, {}];', 0),
    "Arrays of sets": ("Succ = [{2, 3}, {3, 4}, {4}, {}];", 0),
    # flow[i][j] up to cap[i] for both j: 2 * (4 + 5 + 6)
    "Decision variables": (None, 30),
    # each price[i] * x[i] up to 10
    "Decision expressions": (None, 30),
    "Assertions": (None, 0),
    # Every x[i] has a positive coefficient (6, 5, 2, 3: its cost, 3, 1, -1, -3 from the pairs i < j, the
    # slots 1 and 2, max(1, 2, 0) = 2 on x[4], the conditional's x[1], -x[3] + x[n + 1]) and min c = 1
    # is added: every x[i] at -2 and no comparison true, 1 - 2 * 16.
    "Expressions": (None, -31),
    "Constraints": (None, 0),
}


def test_every_model_example_has_its_answer():
    assert sorted(h for h, _ in headed_blocks("opl")) == sorted(SOLVED)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("heading,example", headed_blocks("opl"), ids=[h for h, _ in headed_blocks("opl")])
def test_model_examples_solve(tmp_path, heading, example, road):
    import warnings

    data, objective = SOLVED[heading]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an example is a model as meant
        result = on_road(tmp_path, example, road, data)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(objective, abs=1e-6)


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
