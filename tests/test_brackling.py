import pytest

from vantel.brackling import TupleSetHelper

get = TupleSetHelper.get_tuple_set


def decl(kind, **kw):
    return {"type": kind, "name": "S", **kw}


@pytest.mark.parametrize(
    "data, decls, expected",
    [
        ({"S": [[1, "a"], [2, "b"]]}, [], [(1, "a"), (2, "b")]),
        ({"S": {"elements": [{"elements": [1, 2]}, [3, [4, 5]]]}}, [], [(1, 2), (3, (4, 5))]),
        ({"S": {"value": [[1, 2]]}}, [], [(1, 2)]),
        ({"S": {"elements": [[1]], "value": [[2]]}}, [], [(1,)]),
        ({"S": ((1, 2), [3, 4])}, [], [(1, 2), (3, 4)]),
        ({"S": [1, 2, 3]}, [], [1, 2, 3]),
        # Data wins over the model, even when empty.
        ({"S": []}, [decl("set_of_tuples", elements=[[9]])], []),
        # A dict with neither key falls through to the declarations.
        ({"S": {"other": 1}}, [decl("set_of_tuples", elements=[[1, "x"]])], [(1, "x")]),
        ({}, [decl("set", value=[[1, 2]])], [(1, 2)]),
        ({}, [decl("set_of_tuples_external", elements=[[1, 2]], value=[[3]])], [(1, 2)]),
        # Kinds that never supply tuples, and declarations without elements.
        ({}, [decl("typed_set", value=[1]), decl("set_declaration", value=[2])], []),
        ({}, [decl("set_of_tuples"), decl("set_of_tuples", value=[[5, 6]])], [(5, 6)]),
        ({}, [{"type": "set", "name": "T", "value": [[1]]}], []),
        ({"T": [[1]]}, [], []),
    ],
)
def test_get_tuple_set(data, decls, expected):
    out = get("S", {"declarations": decls}, data)
    assert out == expected
    assert type(out) is list


def test_data_and_tree_are_not_changed_and_result_is_new():
    data = {"S": [[1, 2]]}
    ast = {"declarations": [decl("set", value=[[3]])]}
    out = get("S", ast, data)
    out.append("x")
    assert data == {"S": [[1, 2]]} and get("S", ast, data) == [(1, 2)]


@pytest.mark.parametrize("value", [None, 5, "abc", {1, 2}])
def test_other_data_values_are_returned_as_they_are(value):
    assert get("S", {}, {"S": value}) is value


def test_missing_everything_gives_new_empty_list():
    a, b = get("S", {}, {}), get("S", {}, {})
    assert a == [] and a is not b


@pytest.mark.parametrize(
    "value, expected",
    [
        (5, 5),
        ([], ()),
        ([[1, [2, [3]]]], ((1, (2, (3,))),)),
        ({"elements": [1, {"elements": [2]}]}, (1, (2,))),
    ],
)
def test_to_tuple_recursive(value, expected):
    assert TupleSetHelper._to_tuple_recursive(value) == expected


def test_a_tuple_of_plain_items_is_its_own_conversion():
    # No copy of a tuple that needs none; one holding a list is still rebuilt.
    plain = ("a", 1, 2.5, None)
    assert TupleSetHelper._to_tuple_recursive(plain) is plain
    nested = ("a", [1, 2], (3, [4]))
    assert TupleSetHelper._to_tuple_recursive(nested) == ("a", (1, 2), (3, (4,)))

    class Named(tuple):
        pass

    converted = TupleSetHelper._to_tuple_recursive(Named((1, 2)))
    assert type(converted) is tuple and converted == (1, 2)


def test_to_tuple_recursive_keeps_plain_dict_identity():
    d = {"a": 1}
    assert TupleSetHelper._to_tuple_recursive(d) is d


def test_deep_nesting_is_an_error_not_a_crash():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        TupleSetHelper._to_tuple_recursive(deep)


def test_shape_errors_come_from_the_interpreter():
    with pytest.raises(TypeError):
        get("S", {}, {"S": {"elements": 5}})
