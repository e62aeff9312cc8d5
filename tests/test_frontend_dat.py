"""Data text to data dictionary: one row per data form."""
import pytest

from vantel._frontend import parse_data
from vantel.wrenfold import SemanticError

DATA = [
    ("n = 3;", {"n": 3}),
    ("f = 2.5; g = -1e3; h = .5;", {"f": 2.5, "g": -1000.0, "h": 0.5}),
    ("big = 9223372036854775807; low = -9223372036854775807;", {"big": 9223372036854775807,
                                                                 "low": -9223372036854775807}),
    ("inf = infinity; ninf = -infinity; m = maxint;", {"inf": float("inf"), "ninf": float("-inf"), "m": 2147483647}),
    ("S = {NY, LA}; t = <a, 1>; a = [x y];", {"S": ["NY", "LA"], "t": ("a", 1), "a": ["x", "y"]}),
    ("neg = -12;", {"neg": -12}),
    ('s = "NY"; e = "a\\"b";', {"s": "NY", "e": 'a"b'}),
    ("t = true; u = false;", {"t": True, "u": False}),
    ("a = [1, 2, 3];", {"a": [1, 2, 3]}),
    ("a = [1 2 3];", {"a": [1, 2, 3]}),
    ("a = [];", {"a": []}),
    ("m = [[1, 2], [3, 4]];", {"m": [[1, 2], [3, 4]]}),
    ('S = {"a", "b"};', {"S": ["a", "b"]}),
    ("S = {};", {"S": []}),
    ('T = {<1, "a">, <2, "b">};', {"T": [(1, "a"), (2, "b")]}),
    ('A = [<1, "a"> <2, "b">];', {"A": [(1, "a"), (2, "b")]}),
    ("Succ = [{2, 3}, {3}, {}];", {"Succ": [[2, 3], [3], []]}),
    ("R = 1..5;", {"R": {"type": "range_data", "start": 1, "end": 5}}),
    ('k = #[ "a": 1, "b": 2 ]#;', {"k": {"a": 1, "b": 2}}),
    ('k = #[ "a": 1 "b": 2 ]#;', {"k": {"a": 1, "b": 2}}),
    ('k = [ "a": 1, "b": 2 ];', {"k": {"a": 1, "b": 2}}),
    ('k = #[ <1, "x">: 5, <2, "y">: 6 ]#;', {"k": {(1, "x"): 5, (2, "y"): 6}}),
    ('k = #[ "a": [1, 2], "b": [3, 4] ]#;', {"k": {"a": [1, 2], "b": [3, 4]}}),
    ("k = #[ ]#;", {"k": {}}),
    ("k = #[ a: 1, b: 2 ]#; m = [ NY: 3 ];", {"k": {"a": 1, "b": 2}, "m": {"NY": 3}}),
    ("// comment\n/* block */ n = 1; // tail", {"n": 1}),
    ("a = [1, 2,];", {"a": [1, 2]}),
    ("lambda = 1; len = 2; time = 3;", {"lambda": 1, "len": 2, "time": 3}),
    ("", {}),
    ("\ufeffn = 1;", {"n": 1}),
    # Repeated literals: each keeps its own sign, kind and escapes.
    ("a = [0.0, -0.0, 0.0, 2, -2, 2, 2.0, -2.0, 007, 7];", {"a": [0.0, -0.0, 0.0, 2, -2, 2, 2.0, -2.0, 7, 7]}),
    ('a = ["x", "x\\"", x, "x", "x\\n", "x"];', {"a": ["x", 'x"', "x", "x", "x\n", "x"]}),
    ('T = {<"x", <x, 1>, 1.5>, <"y", <x, -1>, -1.5,>, <>};', {"T": [("x", ("x", 1), 1.5), ("y", ("x", -1), -1.5), ()]}),
]


@pytest.mark.parametrize("text,expected", DATA)
def test_data_forms(text, expected):
    got = parse_data(text)
    assert got == expected
    # types too: 1 == 1.0 == True would hide a wrong kind of number
    assert repr(got) == repr(expected)


def test_sets_and_tuples_are_lists_and_tuples():
    got = parse_data('S = {1, 2}; T = {<1, <2, "a">>};')
    assert type(got["S"]) is list
    assert got["T"] == [(1, (2, "a"))]


def test_keyed_data_follows_python_key_equality():
    # 1 and 1.0 are one key: giving it twice is refused, not read as its last value.
    with pytest.raises(SemanticError, match="Duplicate key 1.0"):
        parse_data("k = #[ 1: 5, 1.0: 6 ]#;")
    assert parse_data("k = #[ 1: 5, 2.0: 6 ]#;") == {"k": {1: 5, 2: 6}}


def test_many_distinct_and_repeated_texts_read_back_exactly():
    # past the reader's table of shared texts and numbers: equal values either way
    names = [f"n{i}" for i in range(70000)]
    repeated = names[::7] + names[:100]
    text = ("S = {" + ", ".join(f'"{n}"' for n in names) + "};\n"
            "A = [" + " ".join(f'"{n}" {i}.5 -{i % 3}.0' for i, n in enumerate(repeated)) + "];\n")
    got = parse_data(text)
    assert got["S"] == names
    expected = []
    for i, n in enumerate(repeated):
        expected += [n, i + 0.5, -float(i % 3)]
    assert repr(got["A"]) == repr(expected)
