"""Data checked against the model's declarations, exactly as values written in the model are."""
import pytest

from vantel._frontend import parse_data, parse_model
from vantel.wrenfold import SemanticError

TUPLES = "tuple T { int a; float b; }\ntuple K { key int id; string name; }\n"

# (declaration without its value, value text, expected stored value or None when refused)
SAME_AS_INLINE = [
    ("int v", "3", 3),
    ("int v", "3.0", 3),
    ("int v", "3.5", None),
    ("int v", "-0.0", 0),
    ("int v", "9223372036854775807", 9223372036854775807),
    ("int v", "1e19", None),  # integral, but beyond 64 bits
    ("int v", '"3"', None),
    ("float v", "2", 2.0),
    ("float v", "-2.5e-3", -2.5e-3),
    ("float v", '"a"', None),
    ("boolean v", "true", True),
    ("boolean v", "1", True),
    ("boolean v", "0", False),
    ("boolean v", "2", None),
    ("boolean v", "0.5", None),
    ("string v", '"NY"', "NY"),
    ("string v", "3", None),
    ("int v[1..3]", "[1, 2.0, 3]", [1, 2, 3]),
    ("int v[1..3]", "[1, 2.7, 3]", None),
    ("float v[1..2][1..2]", "[[1, 2], [3, 4.5]]", [[1.0, 2.0], [3.0, 4.5]]),
    ("int v[1..3]", "[1, 2]", None),
    ("{int} v", "{1, 2.0}", [1, 2]),
    ("{int} v", "{1, 2.5}", None),
    ('{int} v', '{1, "1"}', None),
    ("{float} v", "{1, 2}", [1.0, 2.0]),
    ("{string} v", '{"a", 1}', None),
    ("{T} v", "{<1, 2>, <3, 4.5>}", [(1, 2.0), (3, 4.5)]),
    ("{T} v", "{<1, 2, 3>}", None),
    ("{T} v", "{<1>}", None),
    ("{T} v", '{<1, "x">}', None),
    ("{T} v", "{<1.5, 2>}", None),
    ("{T} v", "{<1, 2>, <1, 2.0>}", None),
    ("{K} v", '{<1, "a">, <2, "a">}', [(1, "a"), (2, "a")]),
    ("{K} v", '{<1, "a">, <1, "b">}', None),
]


def stored(tree, data, name="v"):
    decl = next(d for d in tree["declarations"] if d["name"] == name)
    if name in data:
        return data[name]
    if "elements" in decl:
        return [tuple(e["elements"]) for e in decl["elements"]]
    return decl["value"]


def outcome(fn):
    try:
        return "ok", fn()
    except SemanticError as e:
        assert isinstance(e.lineno, int) and e.lineno >= 1, e
        return "refused", None


@pytest.mark.parametrize("decl,value,expected", SAME_AS_INLINE)
def test_data_value_is_decided_as_the_inline_value(decl, value, expected):
    def through_data():
        # the data reader may refuse on its own (duplicates, mixed kinds)
        data = parse_data(f"v = {value};")
        return stored(parse_model(TUPLES + f"{decl} = ...;", data), data)

    inline = outcome(lambda: stored(parse_model(TUPLES + f"{decl} = {value};"), {}))
    from_data = outcome(through_data)
    assert inline == from_data
    if expected is None:
        assert inline[0] == "refused"
    else:
        assert inline == ("ok", expected)
        # the type too: 3 == 3.0 == True would hide a wrong kind of number
        assert repr(from_data[1]) == repr(expected)


DATA_ERRORS = [
    ("int n = ...;", "n = 3.5;", "Type mismatch in the data for 'n': 'n' is declared int but its data value 3.5"),
    ("\n\nboolean f = ...;", "f = 2;", "Type mismatch in the data for 'f'"),
    ("range I = 1..2;\nint c[I] = ...;", "c = [1, 2.7];", "Type mismatch in the data for 'c'"),
    ("tuple T { int a; int b; }\n{T} S = ...;", "S = {<1, 2, 3>};",
     "Type mismatch in the data for 'S': the tuple (1, 2, 3) has 3 fields where tuple type 'T' has 2"),
    ("tuple T { int a; int b; }\n{T} S = ...;", "S = {<1>};",
     "Type mismatch in the data for 'S': the tuple (1,) has 1 field where tuple type 'T' has 2"),
    ("tuple T { int a; string b; }\n{T} S = ...;", "S = {<1, 2>};",
     "Type mismatch in the data for 'S': field 'b' of tuple type 'T' is declared string"),
    ("tuple T { int a; }\n{string} I = ...;\nT arr[I] = ...;", 'I = {"x"};\narr = [<1, 2>];',
     "Type mismatch in the data for 'arr': the tuple (1, 2) has 2 fields"),
    ("tuple T { int a; int b; }\n{T} S = ...;", "S = {1, 2};",
     "Type mismatch in the data for 'S': 'S' is declared a set of T but its data value is 1, not a tuple"),
    ("tuple K { key int id; string n; }\n{K} S = ...;", 'S = {<1, "a">, <1, "b">};',
     "Duplicate key (1,) in the set 'S' of the data: tuples of type 'K' must differ in their key fields ('id')"),
    ("{int} S = ...;", "S = 1..4;", "Type mismatch in the data for 'S': 'S' is declared a set of int but its data is"),
    ("range R = ...;", "R = [1, 2];", "Type mismatch in the data for 'R': 'R' is declared a range"),
    ("range I = 1..2;\nfloat c[I][I] = ...;", "c = [1, 2];", "Type mismatch in the data for 'c': 'c' has 2 dimensions"),
    ("range I = 1..2;\nfloat c[I] = ...;", "c = [[1], [2]];", "Type mismatch in the data for 'c': 'c' is declared float"),
    ("range I = 1..3;\nfloat c[I] = ...;", "c = [1, 2];", "Wrong number of values for 'c' in the data: 2 given where"),
    ("{string} S = ...;\nfloat c[S] = ...;", 'S = {"a", "b"};\nc = [1, 2, 3];', "Wrong number of values for 'c'"),
    ("range R = ...;\nfloat c[R] = ...;", "R = 1..2;\nc = [1];", "Wrong number of values for 'c'"),
    ("range I = 1..2;\nfloat c[I] = ...;", "c = #[<1, 2>: 5]#;", "Type mismatch in the data for 'c': the key (1, 2)"),
    ("float f = 2;", 'f = "a";', "Type mismatch in the data for 'f'"),  # a data value overriding an inline one
    ("{int} S = {1};", 'S = {"a"};', "Type mismatch in the data for 'S'"),
]


@pytest.mark.parametrize("model,data,start", DATA_ERRORS)
def test_data_errors_name_the_declaration_and_its_line(model, data, start):
    with pytest.raises(SemanticError) as e:
        parse_model(model + "\ndvar float x;", parse_data(data))
    assert e.value.message.startswith(start), e.value.message
    assert e.value.lineno == model.count("\n") + 1  # the declaration is the model's last line


MISSING = [
    ("int n = ...;", "the parameter 'n'"),
    ("float cap;", "the parameter 'cap'"),
    ("range I = 1..3;\nfloat c[I] = ...;", "the array 'c'"),
    ("{string} S = ...;", "the set 'S'"),
    ("tuple T { int a; }\n{T} S = ...;", "the set 'S'"),
    ("range R = ...;", "the range 'R'"),
    ("range I = 1..2;\n{int} Succ[I] = ...;", "the array of sets 'Succ'"),
    ("tuple T { int a; }\n{string} I = {\"a\"};\nT arr[I] = ...;", "the array 'arr'"),
]


@pytest.mark.parametrize("model,what", MISSING)
def test_external_declaration_without_data_is_named_with_its_line(model, what):
    line = model.count("\n") + 1
    name = what.split("'")[1]
    with pytest.raises(SemanticError) as e:
        parse_model(model + "\ndvar float x;\nminimize x;", {})
    assert e.value.message.startswith(f"Parameter '{name}' not found in the data: {what} (line {line})")
    assert e.value.lineno == line
    # without data the model alone parses, as before
    parse_model(model + "\ndvar float x;\nminimize x;")


def test_the_first_missing_entry_is_reported():
    with pytest.raises(SemanticError) as e:
        parse_model("int a = ...;\nint b = ...;\nint c = ...;", parse_data("a = 1; c = 3;"))
    assert e.value.message.startswith("Parameter 'b' not found") and e.value.lineno == 2


def test_checked_values_replace_the_data_entries():
    data = parse_data('n = 3.0;\nc = #["a": 1, b: 2]#;\nS = {<1, 2>};\nf = 1;\nR = 1..2;\nm = [[1, 2], [3, 4]];')
    original_m = data["m"]
    parse_model("int n = ...;\n{string} I = {\"a\", \"b\"};\nfloat c[I] = ...;\ntuple T { int a; float b; }\n"
                "{T} S = ...;\nboolean f = ...;\nrange R = ...;\nint m[R][R] = ...;", data)
    assert repr(data) == repr({"n": 3, "c": {"a": 1.0, "b": 2.0}, "S": [(1, 2.0)], "f": True,
                               "R": {"type": "range_data", "start": 1, "end": 2}, "m": [[1, 2], [3, 4]]})
    assert data["m"] is original_m  # unchanged values are not copied


def test_keyed_arrays_with_tuple_keys_cover_their_dimensions():
    data = parse_data("d = #[<1, 2>: 5, <2, 1>: 6]#;\ne = #[1: [1, 2], 2: [3, 4]]#;\n"
                      "t = #[<1, \"x\">: 7]#;")
    parse_model("range I = 1..2;\nfloat d[I][I] = ...;\nint e[I][I] = ...;\n"
                "tuple P { int a; string b; }\n{P} Ps = {<1, \"x\">};\nint t[Ps] = ...;", data)
    assert data["d"] == {(1, 2): 5.0, (2, 1): 6.0} and type(data["d"][(1, 2)]) is float


def test_inline_booleans_follow_the_same_rule():
    with pytest.raises(SemanticError) as e:
        parse_model("int n = 1;\nboolean f = n + 1;")
    assert e.value.message.startswith("Type mismatch in arithmetic: 'f' is declared boolean but its value is 2")
    assert parse_model("boolean f = 3 > 2; boolean g = 0;")["declarations"][1]["value"] is False


@pytest.mark.parametrize("model,start,line", [
    ("float b = infinity - infinity;", "Unsupported value for 'b': its value is not a number (nan)", 1),
    ("float z = 0;\nfloat b = z * infinity;", "Unsupported value for 'b'", 2),
    ("dvar float x in 0..infinity - infinity;", "Unsupported bound of 'x': the bound is not a number", 1),
    ("int n = 3037000500 * 3037000500;", "Unsupported value for 'n'", 1),
    ("int n = 2;\nint m = n * 4611686018427387904;", "Unsupported value for 'm'", 2),
])
def test_values_no_solver_can_use_are_refused(model, start, line):
    with pytest.raises(SemanticError) as e:
        parse_model(model)
    assert e.value.message.startswith(start), e.value.message
    assert e.value.lineno == line


def test_infinite_bounds_stay_allowed():
    tree = parse_model("float big = infinity;\ndvar float x in -infinity..big;\nminimize x;")
    assert tree["declarations"][0]["value"] == float("inf")


def test_data_forms_of_python_callers_are_checked_too():
    np = pytest.importorskip("numpy")
    data = {"n": np.int64(4), "f": np.float32(2.5), "S": {"elements": [1, 2.0]},
            "T": [{"elements": [1, 2]}], "c": ["a", 1, "b", 2]}
    parse_model("int n = ...;\nfloat f = ...;\n{int} S = ...;\ntuple P { int a; float b; }\n{P} T = ...;\n"
                "{string} K = {\"a\", \"b\"};\nfloat c[K] = ...;", data)
    assert repr(data) == repr({"n": 4, "f": 2.5, "S": [1, 2], "T": [(1, 2.0)], "c": ["a", 1.0, "b", 2.0]})
    with pytest.raises(SemanticError, match=r"'n' is declared int but its data value np.float64\(2.5\) is not integral"):
        parse_model("int n = ...;", {"n": np.float64(2.5)})


class Unconvertible:
    """A number-like value whose conversion fails."""

    def __float__(self):
        raise ValueError("no float")

    def __repr__(self):
        return "Unconvertible()"


@pytest.mark.parametrize("decl,value,shown", [
    ("float f = ...;", lambda np: np.array([1.0, 2.0]), "array([1., 2.])"),
    ("int f = ...;", lambda np: np.array([1, 2]), "array([1, 2])"),
    ("float f[1..2] = ...;", lambda np: [1.0, np.array([2.0, 3.0])], "array([2., 3.])"),
    ("int f = ...;", lambda np: Unconvertible(), "Unconvertible()"),
    ("float f = ...;", lambda np: Unconvertible(), "Unconvertible()"),
])
def test_data_values_that_do_not_convert_are_a_type_mismatch(decl, value, shown):
    # not the TypeError or ValueError of the failed conversion
    np = pytest.importorskip("numpy")
    elem = decl.split()[0]
    with pytest.raises(SemanticError) as e:
        parse_model(decl, {"f": value(np)})
    assert e.value.message.startswith(
        f"Type mismatch in the data for 'f': 'f' is declared {elem} but its data value is {shown}."), e.value.message
    assert e.value.lineno == 1


BIG = 2000  # elements around the odd one: the set's common elements are taken as they are


class Name(str):
    """A str subclass, kept as it is in a string field."""


@pytest.mark.parametrize("odd,expected", [
    (("x", True, 1), ("x", 1, 1.0)),  # bool into int, int into float
    (("x", 3, 2), ("x", 3, 2.0)),
    (("x", 3.0, 2.5), ("x", 3, 2.5)),
    ([Name("x"), 3, 2.5], (Name("x"), 3, 2.5)),  # a list as a tuple
    (("x", 3, float("nan")), "Unsupported value for 'S': its data value is not a number (nan)"),
    (("x", 2**63, 1.0), "Unsupported value for 'S': 9223372036854775808 is beyond the 64-bit integers"),
    (("x", 3.5, 1.0), "Type mismatch in the data for 'S': field 'n' of tuple type 'T' is declared int but its "
                      "data value 3.5 is not integral"),
    ((3, 3, 1.0), "Type mismatch in the data for 'S': field 's' of tuple type 'T' is declared string"),
    (("x", 3), "Type mismatch in the data for 'S': the tuple ('x', 3) has 2 fields where tuple type 'T' has 3"),
    (("p0", 0, 0), "Duplicate element ('p0', 0, 0.0) in the set 'S' of the data"),  # equal only once converted
])
@pytest.mark.parametrize("at", [0, BIG // 2, BIG])
def test_large_tuple_sets_check_every_element(odd, expected, at):
    elems = [(f"p{i}", i, float(i)) for i in range(BIG)]
    data = {"S": elems[:at] + [odd] + elems[at:]}
    model = "tuple T { string s; int n; float w; }\n{T} S = ...;"
    if isinstance(expected, str):
        with pytest.raises(SemanticError) as e:
            parse_model(model, data)
        assert e.value.message.startswith(expected), e.value.message
        if not expected.startswith("Duplicate"):
            assert f"The value is at element {at + 1} of 'S'" in e.value.message
        return
    parse_model(model, data)
    got = data["S"]
    assert got == elems[:at] + [expected] + elems[at:]
    assert repr(got[at]) == repr(expected) and type(got[at][0]) is type(expected[0])
    assert all(a is b for a, b in zip(got[:at], elems[:at]))  # kept, not copied


@pytest.mark.parametrize("decl,values,dup", [
    ("float", [9007199254740993, 9007199254740992.0], "9007199254740992.0"),  # equal once both are floats
    ("int", [1, True], None),  # 1 and True are one key: refused by the set itself
    ("float", [1, 1.0], "1.0"),
    ("string", ["a", Name("a")], "'a'"),
    ("int", [0, -0.0, 1], "0"),
])
def test_large_sets_find_duplicates_after_conversion(decl, values, dup):
    data = {"S": list(range(10, 10 + BIG)) if decl != "string" else [f"s{i}" for i in range(BIG)]}
    data["S"] += values
    if dup is None:
        with pytest.raises(SemanticError, match="Duplicate element"):
            parse_model(f"{{{decl}}} S = ...;", data)
        return
    with pytest.raises(SemanticError) as e:
        parse_model(f"{{{decl}}} S = ...;", data)
    assert e.value.message.startswith(f"Duplicate element {dup} in the set 'S' of the data"), e.value.message


def test_large_sets_of_evenly_spaced_numbers_are_checked_in_linear_time():
    # ints hash as themselves: multiples of a power of two must not pile up in one place
    # (this ran for minutes when they did)
    values = [i << 20 for i in range(200000)]
    text = "S = {" + ", ".join(map(str, values)) + "};"
    data = parse_data(text)
    parse_model("{int} S = ...;", data)
    assert data["S"] == values
    with pytest.raises(SemanticError, match=r"Duplicate element 1048576\.0 in the set 'S'"):
        parse_model("{float} S = ...;", {"S": values + [float(1 << 20)]})
    with pytest.raises(SemanticError, match="Duplicate element 2097152 in a set"):
        parse_data(text[:-2] + ", 2097152};")
