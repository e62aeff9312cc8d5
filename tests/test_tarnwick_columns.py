"""Columns: declarations, naming, the variable section, bound tightening and small helpers."""
import logging
import math

import pytest

from tarnwick_nodes import b, boolean, dvar, dvar_ix, ix, it, lit, model, name, num, range_dim, ref, rng, s, set_dim, sum_

from vantel import tarnwick
from vantel.wrenfold import SemanticError

Gen = tarnwick.SciPyCSCCodeGenerator
T_DECL = {"type": "set_of_tuples_external", "name": "T", "tuple_type": "P"}
T_DATA = {"T": [["a", 1], ["b", 2]]}


def built(*decls, data=None, constraints=None):
    g = Gen(model(*decls, constraints=constraints), data)
    g._build_variables()
    return g


@pytest.mark.parametrize("decls, data, names", [
    ([dvar_ix("x", [range_dim(1, 2), range_dim(1, 2)])], {}, ["x_1_1", "x_1_2", "x_2_1", "x_2_2"]),
    ([{"type": "typed_set_external", "name": "C"}, dvar_ix("x", [set_dim("C")])], {"C": ["NY", "LA"]}, ["x_NY", "x_LA"]),
    ([{"type": "typed_set_external", "name": "C"}, dvar_ix("x", [range_dim(1, 1), set_dim("C")])], {"C": ["NY"]},
     ["x_1_NY"]),
    ([{"type": "typed_set_external", "name": "C"}, dvar_ix("x", [set_dim("C"), range_dim(1, 2)])], {"C": ["é", "b"]},
     ["x_é_1", "x_é_2", "x_b_1", "x_b_2"]),
    ([T_DECL, dvar_ix("x", [set_dim("T")])], T_DATA, ["x[('a', 1)]", "x[('b', 2)]"]),
    ([T_DECL, dvar_ix("x", [set_dim("T"), range_dim(3, 3)])], T_DATA, ["x_('a', 1)_3", "x_('b', 2)_3"]),
    ([{"type": "typed_set_external", "name": "F"}, dvar_ix("x", [set_dim("F")])], {"F": [1.0, 2.5]}, ["x_1.0", "x_2.5"]),
    ([dvar_ix("x", [range_dim(2, 1)])], {}, []),
    ([dvar_ix("x", [])], {}, ["x_"]),
    ([{"type": "range_declaration_external", "name": "R"}, dvar_ix("x", [{"type": "named_range_dimension", "name": "R"}])],
     {"R": {"type": "range_data", "start": 5, "end": 6}}, ["x_5", "x_6"]),
    ([dvar("b", "boolean"), dvar("x")], {}, ["b", "x"]),
])
def test_column_names(decls, data, names):
    g = built(*decls, data=data)
    assert g.var_names == names
    assert g.var_indices == {n: i for i, n in enumerate(names)}


@pytest.mark.parametrize("decls, data, message", [
    # a dimension nothing declares, or one left without data, would give no columns at all
    ([dvar_ix("x", [set_dim("Missing")])], {}, "Not found: set 'Missing'"),
    ([{"type": "typed_set_external", "name": "C", "lineno": 4}, dvar_ix("x", [set_dim("C")])], {},
     "No data provided for the set 'C'"),
    # a dimension of another kind is never skipped: every reference would land on another column
    ([dvar_ix("x", [range_dim(1, 2), {"type": "weird"}])], {}, "Unsupported dimension type"),
    ([dvar_ix("x", [range_dim(1, 10 ** 30)])], {}, "outside the supported integer range"),
    ([dvar_ix("x", [range_dim(1, 100000), range_dim(1, 100000)])], {}, "more than 100000000 columns"),
])
def test_columns_that_cannot_be_made_are_refused(decls, data, message):
    with pytest.raises(SemanticError, match=message):
        built(*decls, data=data)


@pytest.mark.parametrize("decl, pair, mark", [
    (dvar("b", "boolean"), [0, 1], 1),
    (dvar("n", "int+"), [0, None], 1),
    (dvar("n", "int"), [None, None], 1),
    (dvar("f", "float+"), [0, None], 0),
    (dvar("f", "float64"), [None, None], 0),
    ({"type": "dvar", "name": "f"}, [None, None], 0),
    # declared bounds count for scalars as for indexed variables
    (dvar("n", "int", lower_bound=num(0), upper_bound=num(10)), [0.0, 10.0], 1),
    # a boolean's declared range narrows 0..1, never widens it
    (dvar("b", "boolean", upper_bound=num(5)), [0, 1], 1),
    (dvar("b", "boolean", lower_bound=num(-2), upper_bound=num(0.5)), [0, 0.0], 1),
    (dvar("n", "int", lower_bound=2), [2, None], 1),
])
def test_bounds_and_integrality(decl, pair, mark):
    g = built(decl)
    assert g.bounds == [pair] and g.integrality == [mark]


def test_declared_bounds_per_column():
    x = dvar_ix("x", [range_dim(1, 3)], "int", iterators=[it("i", rng(1, 3))],
                upper_bound=b("*", num(2), name("i")))
    g = built(x)
    assert g.bounds == [[None, 2.0], [None, 4.0], [None, 6.0]]
    with pytest.raises(SemanticError, match="Decision variables are not supported in dvar declaration bounds."):
        built(dvar("y"), dvar_ix("x", [range_dim(1, 1)], upper_bound=name("y")))
    with pytest.raises(SemanticError, match="must be a number"):
        built(dvar("x", upper_bound=s("big")))
    with pytest.raises(SemanticError, match="must be a number"):
        built(dvar("x", upper_bound="1); import os  #"))


def test_variable_section_lines():
    g = built(dvar("b", "boolean"), dvar_ix("x", [range_dim(1, 2)], "int+"), dvar("total_cost"),
              dvar("inf_ub", upper_bound=num(math.inf)))
    assert g.scipy_code_lines == [
        "# Variable definitions",
        "# OPL: dvar int+ x[range(1, 2 + 1)]",
        "var_names = ['b', 'x_1', 'x_2', 'total_cost', 'inf_ub']",
        "# Alias: x['1']",
        "# Alias: x['2']",
        "# Alias: total['cost']",
        "# Alias: inf['ub']",
        "bounds = [[0, 1], [0, None], [0, None], [0, None], [0, float('inf')]]",
        "integrality = [1, 1, 1, 0, 0]",
    ]
    # the emitted bounds are a valid program fragment
    ns = {}
    exec(g.scipy_code_lines[-2], ns)
    assert ns["bounds"][4][1] == math.inf


@pytest.mark.parametrize("decl", [dvar("v", lower_bound=num(math.nan)), dvar("v", upper_bound=math.nan),
                                  dvar_ix("v", [range_dim(1, 2)], upper_bound=b("*", num(0), num(math.inf)))])
def test_nan_bounds_are_refused(decl):
    # a NaN bound would reach the solver as a bound that no value satisfies, or every value does
    with pytest.raises(SemanticError, match=r"Bound of decision variable 'v' is not a number \(NaN\)"):
        built(decl)


@pytest.mark.parametrize("name", ["x_é1", "x_\u0663", "x_\u00bd", "x_a-b", "x_1_2", "x__a", "x_a b", "x_\u00b2"])
def test_alias_lines_follow_str_isalnum(name):
    g = built(dvar(name))
    rest = name.split("_", 1)[1]
    expected = [f"# Alias: x['{rest}']"] if rest.replace("_", "").isalnum() else []
    assert [line for line in g.scipy_code_lines if line.startswith("# Alias")] == expected


def test_variable_section_refuses_unknown_declarations():
    with pytest.raises(SemanticError, match="Unsupported declaration type: set"):
        built({"type": "set", "name": "S"})
    g = built({"type": "dexpr", "name": "d"}, {"type": "tuple_type", "name": "P", "fields": [{"name": "a"}]})
    assert g.tuple_types == {"P": [{"name": "a"}]} and g.var_names == []


# ---------------------------------------------------------------- bound tightening

def le(left, right, op="<="):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def forall(iterators, inner, cond=None):
    node = {"type": "forall_constraint", "iterators": iterators, "constraint": inner}
    if cond is not None:
        node["index_constraint"] = cond
    return node


X_I = ix("x", ref("i"))


@pytest.mark.parametrize("decls, constraints, bounds", [
    ([dvar("x")], [le(name("x"), num(2), ">=")], [[2.0, None]]),
    ([dvar("x")], [le(name("x"), num(-1), ">=")], [[0, None]]),
    ([dvar("x")], [le(name("x"), num(5)), le(name("x"), num(3))], [[0, 3.0]]),
    # only non-strict comparisons set bounds; 5 >= x is x <= 5 written the other way
    ([dvar("x")], [le(name("x"), num(5), "<"), le(name("x"), num(5), "!=")], [[0, None]]),
    ([dvar("x")], [le(num(5), name("x"), ">="), le(num(-2), name("x"), "<=")], [[0, 5.0]]),
    ([dvar("x")], [le(num(4), name("x"), "<=")], [[4.0, None]]),
    # an equality narrows, never widens: b == 3 on a boolean is shown infeasible
    ([dvar("x", "boolean")], [le(name("x"), num(3), "==")], [[3.0, 1]]),
    ([dvar("x")], [le(name("x"), num(4), "=="), le(name("x"), num(3))], [[4.0, 3.0]]),
    ([dvar("x"), dvar("y")], [le(name("x"), name("y"))], [[0, None], [0, None]]),
    ([dvar("x")], [le(name("x"), name("n"))], [[0, 7.0]]),
    ([dvar("x")], [le(name("x"), boolean(True))], [[0, 1.0]]),
    ([dvar_ix("x", [range_dim(1, 3)])], [forall([it("i", rng(1, 3))], le(X_I, name("i")))],
     [[0, 1.0], [0, 2.0], [0, 3.0]]),
    ([dvar_ix("x", [range_dim(1, 3)])], [forall([it("i", rng(1, 3))], le(X_I, num(0)), cond=b("!=", name("i"), num(2)))],
     [[0, 0.0], [0, None], [0, 0.0]]),
    # a filter that cannot be decided tightens nothing
    ([dvar_ix("x", [range_dim(1, 3)])], [forall([it("i", rng(1, 3))], le(X_I, num(0)), cond=ix("nodata", ref("i")))],
     [[0, None], [0, None], [0, None]]),
    # several iterators: the product of their domains, the later under the earlier
    ([dvar_ix("y", [range_dim(1, 2), range_dim(1, 2)])],
     [forall([it("i", rng(1, 2)), it("j", rng(name("i"), 2))], le(ix("y", ref("i"), ref("j")), num(1)))],
     [[0, 1.0], [0, 1.0], [0, None], [0, 1.0]]),
    ([dvar_ix("x", [range_dim(1, 3)])], [forall([it("i", {"type": "named_range", "name": "R"})], le(X_I, num(1)))],
     [[0, None], [0, 1.0], [0, 1.0]]),
    ([dvar_ix("x", [range_dim(1, 2)])], [le(ix("x", lit(5)), num(1)),
                                         {"type": "implication_constraint", "antecedent": num(1), "consequent": num(1)},
                                         le(sum_([it("i", rng(1, 2))], X_I), num(1))],
     [[0, None], [0, None]]),
])
def test_bound_tightening(decls, constraints, bounds):
    decls = list(decls) + [{"type": "range_declaration_inline", "name": "R", "start": num(2), "end": num(3)}]
    g = built(*decls, data={"n": 7}, constraints=constraints)
    assert g.bounds == bounds


def test_tightening_argument_checks():
    g = built()
    with pytest.raises(TypeError, match="Argument 'constraints' has incorrect type"):
        g._tighten_bounds_from_constraints([], [], {}, None)


# ---------------------------------------------------------------- columns added later

def test_aux_binaries_and_plain_columns():
    g = built(dvar("y"))
    assert g._ensure_aux_binary("xor_flag") == "xor_flag"
    assert g._ensure_aux_binary("xor_flag") == "xor_flag_1"
    assert g._ensure_aux_binary("y") == "y_1"
    assert g.aux_created == ["xor_flag", "xor_flag_1", "y_1"]
    assert g.var_indices["y_1"] == 3 and g.bounds[-2:] == [[0, 1], [0, 1]] and g.bounds[-1] is not g.bounds[-2]
    assert g.integrality[-1] == 1 and g.c == [0.0, 0.0, 0.0]
    g2 = Gen(model())
    g2._add_variable("xor_flag_1")
    assert g2._ensure_aux_binary("xor_flag") == "xor_flag"
    assert g2._add_variable("z") == ("z", 2) and g2.lower_bounds == [0.0, 0.0] and g2.upper_bounds == [1.0, 1.0]
    assert g2._add_variable("z", 2, 5) == ("z_1", 3) and g2.upper_bounds[-1] == 5
    del g2.upper_bounds
    assert g2._add_variable("w") == ("w", 4) and g2.lower_bounds == [0.0, 0.0, 2]


def test_new_columns_are_found_by_later_lookups():
    g = built(dvar_ix("x", [range_dim(1, 1)]))
    g.var_indices["x_7"] = 99   # a name filled in by hand is no element of x: x[7] stays outside x's domain
    g.var_names.append("x_7")
    with pytest.raises(SemanticError, match=r"Index \[7\] for 'x' is out of declared domain"):
        g._resolve_variable("x", [7])
    g._add_variable("q_(1)")
    assert g._resolve_variable("q", [1]) == (True, "q_(1)", False)


# ---------------------------------------------------------------- naming helpers

@pytest.mark.parametrize("columns, node, env, fn, expected", [
    (["x_1_2"], ix("x", lit(1), lit(2)), {}, None, "x_1_2"),
    (["x[(1, 'a')]"], ix("x", ref("t")), {"t": (1, "a")}, None, "x[(1, 'a')]"),
    (["x_3"], ix("x", ref("i")), {"i": 3}, None, "x_3"),
    (["x_1"], ix("x", lit(1.0)), {}, None, "x"),
    (["x_1"], ix("x", ref("i")), {"i": ({}, 1)}, None, "x_1"),
    (["y_a_b_3"], ix("y[(a, b)]", lit(3)), {}, None, "y_a_b_3"),
    ([], {"type": "aux_var", "name": "flag"}, {}, None, "flag"),
    (["x_2"], ix("x", b("+", ref("i"), lit(1))), {"i": 1}, "ev", "x_2"),
])
def test_multi_indexed_var_name(columns, node, env, fn, expected):
    g = Gen(model())
    for c in columns:
        g._add_variable(c)
    if fn == "ev":
        fn = g._eval_index_expr
    assert g._multi_indexed_var_name(node, env, fn) == expected


def test_data_keys_name_references_too():
    g = Gen(model(), {"x_3": 1})
    assert g._multi_indexed_var_name(ix("x", lit(3)), {}) == "x_3"


@pytest.mark.parametrize("base, values, flag, expected", [
    ("x", [1.0, "a b"], False, "x_1_a_b"),
    ("x", [(2.0, "o'k")], False, "x_2_ok"),
    ("x", [(1, 2)], True, "x[(1, 2)]"),
    ("x", [], False, "x_"),
])
def test_format_varname(base, values, flag, expected):
    assert Gen(model())._format_varname(base, values, flag) == expected


# Tuple elements whose names are written without a call into repr: the text must be repr's.
AWKWARD_TUPLES = [
    ("plain", 1), ("o'k", -2), ('say "hi"', 0), ("it's \"both\"", 3), ("tab\there", 4), ("é", 5),
    ("\u20ac\U0001f600", 6), ("nul\x00", 7), ("bell\x07", 8), ("back\\slash", 9), ("", 10),
    ("x", 1.5), ("x", 1e16), ("x", 1e-7), ("x", -0.0), ("x", float("inf")), ("x", float("nan")),
    ("x", 2**70), ("x", True), ("x", None), ("one",), (), ("x", 0.1 + 0.2),
]


def test_tuple_names_read_as_repr():
    g = built(T_DECL, dvar_ix("x", [set_dim("T")]), data={"T": [list(t) for t in AWKWARD_TUPLES]})
    assert list(g.var_names) == [f"x[{t!r}]" for t in AWKWARD_TUPLES]


@pytest.mark.parametrize("elements", [
    # two NaNs are two elements whose texts are the same: the names must still differ
    [("a", float("nan")), ("a", float("nan"))],
    # texts that only a repr could tell apart, and one tuple holding another
    [("a, 'b'",), ("a", "b"), (("a",), 1), ("x", 1)],
    # elements that are not tuples beside tuples
    [("a", 1), "a", 1],
])
def test_names_over_a_set_are_apart(elements):
    g = built(T_DECL, dvar_ix("x", [set_dim("T")]), data={"T": list(elements)})
    names = list(g.var_names)
    assert len(names) == len(elements) and len(set(names)) == len(names)


def test_tuple_indexed_references():
    g = built(T_DECL, dvar_ix("x", [set_dim("T")]), data=T_DATA)
    tup = {"type": "tuple_literal", "elements": [s("b"), num(2)]}
    assert g._eval_expr(ix("x", tup)) == ({"x[('b', 2)]": 1.0}, 0.0)
    assert g._eval_expr(ix("x", ref("t")), {"t": ("a", 1)}) == ({"x[('a', 1)]": 1.0}, 0.0)
    assert g._resolve_tuple_index_varname("x[('b',2)]") == 1
    assert g._resolve_tuple_index_varname('x[("a", 1)]]') == 0
    assert g._resolve_tuple_index_varname("x[(i, 'a')]") is None
    for bad in ("x[1]", "x", "'x[(1, 2)]"):
        with pytest.raises(SemanticError, match="not found in environment"):
            g._resolve_tuple_index_varname(bad)
    with pytest.raises(SemanticError, match=r"Index \[\('c', 3\)\] for 'x' is out of declared domain \(\('c', 3\) not in T\)"):
        g._eval_expr(ix("x", {"type": "tuple_literal", "elements": [s("c"), num(3)]}))
    with pytest.raises(SemanticError, match=r"Not found: tuple-indexed variable or parameter 'x\[\('c', 3\)\]'"):
        g._expr_evaluator._handle_tuple_indexed(ix("x", ref("t")), [("c", 3)])
    data = {"p__map": {("a", 1): 5}, "q": {("a", 1): 6}}
    g2 = built(T_DECL, {"type": "parameter_external_indexed", "name": "p", "dimensions": [set_dim("T")]},
               {"type": "parameter_external_indexed", "name": "q", "dimensions": [set_dim("T")]}, data={**T_DATA, **data})
    assert g2._eval_expr(ix("p", ref("t")), {"t": ("a", 1)}) == ({}, 5.0)
    assert g2._eval_expr(ix("q", ref("t")), {"t": ("a", 1)}) == ({}, 6.0)
    # a second index would be dropped unread: refused
    with pytest.raises(SemanticError, match="'q' is indexed by one tuple but is used with 2 indices"):
        g2._eval_expr(ix("q", ref("t"), lit(1)), {"t": ("a", 1)})
    with pytest.raises(SemanticError, match="has 1 index but is used with 2"):
        g._eval_expr(ix("x", ref("t"), lit(1)), {"t": ("a", 1)})
    # an array given as a list follows the order of the set
    g3 = built(T_DECL, {"type": "parameter_external_indexed", "name": "r", "dimensions": [set_dim("T")]},
               data={**T_DATA, "r": [7, 8]})
    assert g3._eval_expr(ix("r", ref("t")), {"t": ("b", 2)}) == ({}, 8.0)


# ---------------------------------------------------------------- small helpers

def test_error_builders():
    g = Gen(model())
    e = g._not_found_error("range or set", "Weeks")
    assert isinstance(e, SemanticError) and e.message == "Not found: range or set 'Weeks'" and e.lineno is None
    assert g._unsupported_type_error("expr", list).message.startswith("Unsupported expr type: <class 'list'>")
    assert "Hint: rewrite this construct" in str(g._unsupported_operator_error("index bound binop", "/"))


def test_row_and_vector_helpers():
    g = Gen(model())
    g._add_variable("x")
    g._add_variable("y")
    assert g._make_constraint_row({"x": 2.0, "z": 5.0}) == [2.0, 0.0]
    for op, expected in (("+", [3.0, 1.0]), ("-", [-1.0, 1.0]), (None, [2.0, 1.0]), ("*", [2.0, 1.0])):
        v = [1.0, 1.0]
        g._update_vector_from_coef_dict({"x": 2.0}, v, op)
        assert v == expected
    with pytest.raises(TypeError):
        g._update_vector_from_coef_dict({"x": 2.0}, (1.0, 1.0))
    # the margin of a strict side sits far above the solvers' tolerances
    assert Gen._strict_adjusted_rhs(">", 5) == (">=", 5.00001)
    assert Gen._strict_adjusted_rhs("<", 0) == ("<=", -1e-05)
    # below 1 the shift follows the bound's own magnitude
    assert Gen._strict_adjusted_rhs("<", 1e-7) == ("<=", 1e-7 - 1e-5)
    assert Gen._strict_adjusted_rhs(">", -0.5) == (">=", -0.5 + 1e-5)
    assert Gen._strict_adjusted_rhs("==", 3) == ("==", 3.0)
    with pytest.raises(TypeError):
        Gen._strict_adjusted_rhs(">", "5")


@pytest.mark.parametrize("value, expected", [
    (["a", 1, "b", 2.5], {"a": 1, "b": 2.5}), (["a", True], {"a": True}), (["a", 1, "a", 2], {"a": 2}),
    ([], None), (["a"], None), (["a", 1, "b"], None), (("a", 1), None), ({"a": 1}, None), ("a", None),
    (None, None), (["a", "1"], None), ([1, 2], None), ([[1], [2]], None),
])
def test_flat_key_value_lists(value, expected):
    assert Gen(model())._convert_flat_kv_to_dict(value) == expected


def test_declaration_lookups():
    first = {"type": "parameter_inline", "name": "p", "value": 1}
    second = {"type": "parameter_inline", "name": "p", "value": 2}
    x = dvar("p", "int")
    g = Gen(model(first, x, second, {"type": "set_declaration", "name": "S"}))
    assert g._find_decl("p") is first and g._find_decl("p", "dvar") is x and g._find_decl("q") is None
    assert g._find_decls("p") == [first, x, second] and g._find_decls("p", "dvar") == [x]
    assert g._get_param_decl_map() == {"p": second}
    with pytest.raises(TypeError):
        g._find_decls(1)
    bare = Gen({})
    assert bare._find_decls("p") == [] and bare._get_param_decl_map() == {}
    with pytest.raises(KeyError):
        bare._find_decl("p")
    g2 = Gen(model(T_DECL, dvar_ix("x", [set_dim("T")]), dvar_ix("y", [set_dim("T"), range_dim(1, 1)])))
    assert g2._is_tuple_indexed(g2._find_decl("x")) and not g2._is_tuple_indexed(g2._find_decl("y"))
    assert g2._is_number_literal_index(lit(3)) and not g2._is_number_literal_index([1])
    assert g2._is_field_access_index({"type": "field_access_index"})


def test_sum_term_helpers():
    g = built(T_DECL, data=T_DATA)
    its = [it("t", {"type": "named_set", "name": "T"}), it("i", rng(1, 2)), it("u", {"type": "named_set", "name": "Nope"})]
    assert g._get_tuple_set_names(its) == {"t"}
    env2, keep = g._should_include_sum_term(["t", "i"], ([1, 2], 3), {"t"}, {"k": 0}, None, {})
    assert env2 == {"k": 0, "t": (1, 2), "i": 3} and keep is True
    assert g._should_include_sum_term(["i"], (3,), set(), {}, b("<", name("i"), num(2)), {})[1] is False
    # a filter that cannot be decided is an error, not a kept term
    with pytest.raises(SemanticError, match="not found"):
        g._should_include_sum_term(["i"], (3,), set(), {}, ix("nodata", ref("i")), {})


def test_expression_text():
    g = built({"type": "tuple_type", "name": "P", "fields": [{"name": "a"}, {"name": "cost"}]})
    body = b("*", ix("x", ref("i")), ix("c", ref("i")))
    assert g._emit_python_expr(body, {"i": "i"}) == "(x[i] * c[i])"
    cond = {"type": "conditional", "condition": b(">", name("b"), num(0)), "then": name("a"), "else": num(0)}
    assert g._emit_python_expr(cond) == "(a if ((b > 0)) else 0)"
    assert g._emit_python_expr({"type": "uminus", "value": name("y")}) == "-(y)"
    fa = {"type": "field_access", "base": name("p", sem_type="P"), "field": "cost"}
    assert g._emit_python_expr(fa) == "p[1]" and g._traverse_expression(fa) == "p[1]"
    assert g._emit_python_expr({"type": "field_access", "base": name("p"), "field": "cost"}) == "p['cost']"
    assert g._emit_symbolic_expr(sum_([], num(1))) == ""
    assert g._emit_symbolic_expr({"type": "tuple_literal", "elements": [num(1)]}) == "(1)"
    assert g._traverse_expression({"type": "name"}) == "" and g._traverse_expression({"type": "number"}) == "None"
    assert g._emit_python_expr(boolean(True)) == "True" and g._emit_symbolic_expr(boolean(True)) == ""
    assert g._emit_python_expr(s("NY")) == "'NY'"
    with pytest.raises(KeyError):
        g._emit_python_expr({"type": "name"})


def test_index_extraction_helpers():
    g = built({"type": "tuple_type", "name": "P", "fields": [{"name": "a"}, {"name": "b"}]}, data={"k": 3})
    assert g._extract_normal_index(s("k"), {}) == 3
    assert g._extract_normal_index(s("i"), {"i": 2}) == 2
    assert g._extract_tuple_index({"type": "tuple_literal", "elements": ["a", ref("i"), num(2)]}, {"i": 5}) == ("a", 5, 2.0)
    fa = lambda base, f: {"type": "field_access_index", "base": base, "field": f}  # noqa: E731
    assert g._extract_field_access_index(fa(name("t", sem_type="P"), "b"), {"t": (1, 2)}) == 2
    assert g._extract_field_access_index(fa(name("t", sem_type="Q"), "b"), {"t": (1, 2)}) == 1
    assert g._extract_field_access_index(fa(name("t"), "b"), {"t": ()}) is None
    assert g._extract_field_access_index(fa(name("t"), "b"), {"t": {"a": 1}}) is None
    assert Gen.normalize_index(2.0) == 2 and Gen.normalize_index(2.5) == 2.5


def test_field_by_position():
    arcs = {"type": "set_of_tuples", "name": "Arcs", "tuple_type": "Arc", "value": []}
    obj = sum_([it("a", {"type": "named_range", "name": "Arcs"})], num(0))
    ast = {"declarations": [arcs, {"type": "tuple_type", "name": "Arc", "fields": [{"name": "src"}, {"name": "dst"}]}],
           "objective": {"type": "minimize", "expression": obj}, "constraints": []}
    g = Gen(ast)
    g._build_variables()
    ev = tarnwick.ExpressionEvaluator(g)
    assert ev._find_tuple_type_for_iterator("a") == "Arc" and ev._find_tuple_type_for_iterator("b") is None
    assert ev._resolve_tuple_field_access_by_index(name("a"), "dst", (1, "hub")) == ({}, "hub")
    with pytest.raises(SemanticError, match="Not found: tuple field 'w in tuple type Arc for value a'"):
        ev._resolve_tuple_field_access_by_index(name("a"), "w", (1, "hub"))
    assert ev._resolve_tuple_field_access_by_index(name("b"), "src", (1, "hub")) == ({}, 1)
    assert ev._handle_literal_fallback("string_literal", s("a"), {}) == ({}, "a")
    with pytest.raises(NotImplementedError):
        ev._handle_literal_fallback("funcall", {"type": "funcall"}, {})


def test_the_first_sum_in_the_text_gives_an_iterators_tuple_type():
    # the objective before the constraints, and within each the first sum met
    sets = [{"type": "set_of_tuples", "name": n, "tuple_type": t, "value": []}
            for n, t in (("Arcs", "Arc"), ("Legs", "Leg"), ("Hops", "Hop"))]
    over = lambda n, body=num(0): sum_([it("a", {"type": "named_range", "name": n})], body)
    obj = b("+", over("Arcs", over("Legs")), over("Hops"))
    ast = {"declarations": sets, "objective": {"type": "minimize", "expression": obj},
           "constraints": [{"type": "constraint", "op": "<=", "left": over("Hops"), "right": num(1)}]}
    assert tarnwick.ExpressionEvaluator(Gen(ast))._find_tuple_type_for_iterator("a") == "Arc"
    ast["objective"]["expression"] = b("+", over("Legs"), over("Arcs"))
    assert tarnwick.ExpressionEvaluator(Gen(ast))._find_tuple_type_for_iterator("a") == "Leg"
    ast["objective"]["expression"] = num(0)
    assert tarnwick.ExpressionEvaluator(Gen(ast))._find_tuple_type_for_iterator("a") == "Hop"


def test_no_column_appears_while_columns_are_declared():
    # a ground '!=' of truths is a number (its exclusive or), never a column
    xor = b("!=", boolean(True), boolean(False))
    g = built(dvar("x", upper_bound=xor))
    assert g.var_names == ["x"] and g.bounds == [[0, 1.0]]
    g = built(dvar("x"), constraints=[le(name("x"), xor)])
    assert g.var_names == ["x"] and g.bounds == [[0, 1.0]] and g.var_indices == {"x": 0}
    # over variables it is refused in a bound and left out of the tightening
    var_xor = b("!=", boolean(True), b("<", name("x"), num(1), sem_type="boolean"))
    with pytest.raises(SemanticError):
        built(dvar("x"), dvar("y", upper_bound=var_xor))
    g = built(dvar("x"), dvar("y"), constraints=[le(name("y"), var_xor)])
    assert g.var_names == ["x", "y"] and g.bounds == [[0, None], [0, None]]


def test_comment_lines_stay_comments():
    g = built(dvar_ix("x", [range_dim(1, 1)], "float\nimport os"))
    assert g.scipy_code_lines[1] == "# OPL: dvar float import os x[range(1, 1 + 1)]"
    assert all(line.startswith(("#", "var_names", "bounds", "integrality")) for line in g.scipy_code_lines)


# ---------------------------------------------------------------- identity and names

STRS = {"type": "typed_set_external", "name": "A"}, {"type": "typed_set_external", "name": "B"}


@pytest.mark.parametrize("decls, data, names", [
    # two elements whose usual spelling is the same: the later one shows its indices
    ([*STRS, dvar_ix("x", [set_dim("A"), set_dim("B")])], {"A": ["a_b", "a"], "B": ["c", "b_c"]},
     ["x_a_b_c", "x_a_b_b_c", "x_a_c", "x['a', 'b_c']"]),
    # a scalar keeps its own name, declared before or after the indexed variable
    ([dvar("x_1"), dvar_ix("x", [range_dim(1, 2)])], {}, ["x_1", "x[1]", "x_2"]),
    ([dvar_ix("x", [range_dim(1, 2)]), dvar("x_1")], {}, ["x[1]", "x_2", "x_1"]),
    # a taken spelling in the middle of a block: the names after it go on by the rule
    ([dvar("x_1_2"), dvar_ix("x", [range_dim(1, 2), range_dim(0, 2)])], {},
     ["x_1_2", "x_1_0", "x_1_1", "x[1, 2]", "x_2_0", "x_2_1", "x_2_2"]),
    # both spellings taken: a numbered form
    ([dvar("x_1"), dvar("x[1]"), dvar_ix("x", [range_dim(1, 1)])], {}, ["x_1", "x[1]", "x[1]#2"]),
    # elements of different types are different elements, whatever they spell
    ([{"type": "typed_set", "name": "S", "value": [1, "1", (1,)]}, dvar_ix("x", [set_dim("S")])], {},
     ["x_1", "x['1']", "x[(1,)]"]),
    # a set lists an element once
    ([{"type": "typed_set", "name": "S", "value": ["a", "a", "b"]}, dvar_ix("x", [set_dim("S")])], {}, ["x_a", "x_b"]),
    # equal as dict keys: the first of them stands for all
    ([{"type": "typed_set", "name": "S", "value": [1, 1.0, True, "1", (1,), (1.0,)]}, dvar_ix("x", [set_dim("S")])],
     {}, ["x_1", "x['1']", "x[(1,)]"]),
])
def test_every_column_has_a_name_of_its_own(decls, data, names):
    g = built(*decls, data=data)
    assert g.var_names == names
    assert g.var_indices == {n: i for i, n in enumerate(names)}


class _Clash:
    """Elements of one hash whose comparison raises."""

    def __init__(self, exc):
        self.exc = exc

    def __hash__(self):
        return 7

    def __eq__(self, other):
        raise self.exc("cannot compare")


@pytest.mark.parametrize("value, error, message", [
    ([{"a": 1}], SemanticError, "The set 'S' holds an element that cannot index a variable"),
    ([_Clash(TypeError), _Clash(TypeError)], SemanticError, "holds an element that cannot index a variable"),
    ([_Clash(ValueError), _Clash(ValueError)], ValueError, "cannot compare"),
])
def test_set_elements_that_cannot_index_a_variable(value, error, message):
    with pytest.raises(error, match=message):
        built({"type": "typed_set", "name": "S", "value": value}, dvar_ix("x", [set_dim("S")]))


def test_a_taken_spelling_leaves_a_debug_record(caplog):
    with caplog.at_level(logging.DEBUG, logger="vantel.tarnwick"):
        built(dvar("x_1"), dvar_ix("x", [range_dim(1, 1)]))
    assert any("The column name 'x_1' is taken by another column; this column is named 'x[1]'" in r.getMessage()
               for r in caplog.records)


def test_references_reach_the_column_of_their_indices():
    g = built(*STRS, dvar_ix("x", [set_dim("A"), set_dim("B")]), dvar("x_a_c"),
              data={"A": ["a_b", "a"], "B": ["c", "b_c"]})
    # the scalar x_a_c keeps its name, so the element x["a"]["c"] shows its indices
    for a, b_, col in (("a_b", "c", "x_a_b_c"), ("a", "b_c", "x['a', 'b_c']"), ("a", "c", "x['a', 'c']")):
        node = ix("x", s(a), s(b_))
        assert g._eval_expr(node) == ({col: 1.0}, 0.0)
        assert g._lookup_var_or_param("x", indices=[a, b_]) == (True, col, False)
        assert g._multi_indexed_var_name(node, {}, g._eval_index_expr) == col
    assert g._eval_expr(name("x_a_c")) == ({"x_a_c": 1.0}, 0.0)
    assert g._resolve_variable("x_a_c", None) == (True, "x_a_c", False)
    # an element of an indexed variable is never reached by its name
    with pytest.raises(SemanticError, match="not found in environment"):
        g._eval_expr(name("x_a_b_c"))


@pytest.mark.parametrize("index, column", [(lit(1), "x_1"), (num(1.0), "x_1"), (boolean(True), "x_1"),
                                           (s("1"), "x['1']"),
                                           ({"type": "tuple_literal", "elements": [num(1)]}, "x[(1,)]")])
def test_element_types_stay_apart_and_numbers_compare_as_keys(index, column):
    g = built({"type": "typed_set", "name": "S", "value": [1, "1", (1,)]}, dvar_ix("x", [set_dim("S")]))
    assert g._eval_expr(ix("x", index)) == ({column: 1.0}, 0.0)


def test_a_variable_is_declared_once():
    with pytest.raises(SemanticError, match="The decision variable 'x' is declared more than once"):
        built(dvar("x"), dvar_ix("x", [range_dim(1, 2)]))


def test_a_second_variable_build_starts_afresh():
    g = built(dvar("y"), dvar_ix("x", [range_dim(1, 2)]))
    g._build_variables()
    assert g.var_names == ["y", "x_1", "x_2"] and g.var_indices == {"y": 0, "x_1": 1, "x_2": 2}
    assert g._eval_expr(ix("x", lit(2))) == ({"x_2": 1.0}, 0.0)
