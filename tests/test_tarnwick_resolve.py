"""Name resolution: data forms, keyed forms, list offsets, external ranges, loop domains."""
import pytest

from tarnwick_nodes import b, dvar, dvar_ix, ix, it, lit, model, name, num, range_dim, ref, rng, s, set_dim, sum_

from vantel import tarnwick
from vantel.scipy_run import solve_built
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

Gen = tarnwick.SciPyCSCCodeGenerator


def param(n, *dims):
    return {"type": "parameter_external_indexed", "name": n, "dimensions": list(dims)}


def named_range(n):
    return {"type": "named_range_dimension", "name": n}


def gen(*decls, data=None):
    g = Gen(model(*decls), data)
    g._build_variables()
    return g


@pytest.mark.parametrize("decls, data, ref_node, expected", [
    # scalars
    ([], {"n": 5}, name("n"), 5.0),
    ([], {"flag": True}, name("flag"), 1.0),
    ([], {"city": "Rome"}, name("city"), "Rome"),
    ([{"type": "parameter_inline", "name": "q", "value": 3}], {}, name("q"), 3.0),
    ([{"type": "parameter_inline", "name": "q", "value": 3}], {"q": 8}, name("q"), 8.0),   # data win
    # arrays addressed from the declared start
    ([param("p", range_dim(1, 3))], {"p": [10, 20, 30]}, ix("p", lit(2)), 20.0),
    ([param("p", range_dim(2, 4))], {"p": [10, 20, 30]}, ix("p", lit(3)), 20.0),
    ([param("p", range_dim(0, 2))], {"p": [10, 20, 30]}, ix("p", lit(2)), 30.0),
    ([], {"p": [10, 20, 30]}, ix("p", lit(1)), 10.0),
    ([param("m", range_dim(1, 2), range_dim(1, 2))], {"m": [[1, 2], [3, 4]]}, ix("m", lit(2), lit(1)), 3.0),
    ([param("p", range_dim(1, 3))], {"p": [10, 20, 30]}, ix("p", num(2.0)), 20.0),
    # keyed forms
    ([], {"p": [1, 2], "p__map": {1: 5.0, 2: 7.0}}, ix("p", lit(2)), 7.0),
    ([], {"k": {(1, "a"): 5, (2, "b"): 6}}, ix("k", lit(2), s("b")), 6.0),
    ([], {"k": {(1, "a"): 5, (2, "b"): 6}}, ix("k", {"type": "tuple_literal", "elements": [num(2), s("b")]}), 6.0),
    ([], {"k": {"a": {"x": 1}}}, {"type": "field_access", "base": ix("k", s("a")), "field": "x"}, 1.0),
    ([], {"f": ["a", 1, "b", 2.5]}, ix("f", s("b")), 2.5),
    ([], {"f": [["a", 1], ["b", 2]]}, ix("f", s("a")), 1.0),
    ([], {"t": {True: 1}}, ix("t", boolean := {"type": "boolean_literal", "value": True}), 1.0),
    # a set dimension: the element's position in the set, whatever form the set takes
    ([{"type": "typed_set_external", "name": "S"}, param("c", set_dim("S"))],
     {"S": ["a", "b", "c"], "c": [10, 20, 30]}, ix("c", s("b")), 20.0),
    ([{"type": "typed_set", "name": "S", "value": ["a", "b", "c"]}, param("c", set_dim("S"))],
     {"c": [10, 20, 30]}, ix("c", s("c")), 30.0),
    ([{"type": "typed_set_external", "name": "S"}, param("c", set_dim("S"))],
     {"S": {"elements": ["a", "b"]}, "c": [10, 20]}, ix("c", s("b")), 20.0),
    ([{"type": "typed_set_external", "name": "S"}, param("c", set_dim("S"))],
     {"S": [2, 4, 6], "c": [10, 20, 30]}, ix("c", lit(4)), 20.0),
    # inline indexed parameters over ranges, sets and sets of tuples
    ([{"type": "parameter_inline_indexed", "name": "d", "dimensions": [range_dim(0, 2)], "value": [5, 7, 9]}],
     {}, ix("d", lit(0)), 5.0),
    ([{"type": "parameter_inline_indexed", "name": "d", "dimensions": [range_dim(1, 3)], "value": [5, 6, 7]}],
     {}, ix("d", lit(2)), 6.0),
    ([{"type": "parameter_inline_indexed", "name": "d", "dimensions": [range_dim(1, 2), range_dim(1, 2)],
       "value": [[1, 2], [3, 4]]}], {}, ix("d", lit(2), lit(1)), 3.0),
    ([{"type": "set_of_tuples", "name": "T", "tuple_type": "P", "value": [[1, "a"], [2, "b"], [3, "c"]]},
      {"type": "parameter_inline_indexed", "name": "w", "dimensions": [set_dim("T")], "value": [10, 20, 30]}],
     {}, ix("w", {"type": "tuple_literal", "elements": [num(2), s("b")]}), 20.0),
    # external ranges: offsets from the range_data entry
    ([{"type": "range_declaration_external", "name": "R"}, param("c", named_range("R"))],
     {"R": {"type": "range_data", "start": 0, "end": 2}, "c": [5, 6, 7]}, ix("c", lit(0)), 5.0),
    ([{"type": "range_declaration_inline", "name": "R", "start": num(0), "end": num(2)}, param("c", named_range("R"))],
     {"c": [5, 6, 7]}, ix("c", lit(1)), 6.0),
])
def test_data_forms(decls, data, ref_node, expected):
    g = gen(*decls, data=data)
    assert g._eval_expr(ref_node) == ({}, expected)


OUTSIDE = "out of declared domain"
NOT_FOUND = "not found in environment"
LEFT_OUT = "The data give no value for key"


@pytest.mark.parametrize("decls, data, ref_node, message", [
    ([param("p", range_dim(1, 3))], {"p": [10, 20, 30]}, ix("p", lit(4)), r"Index \[4\] for 'p' is " + OUTSIDE),
    # below the start: never read from the end of the list
    ([param("p", range_dim(1, 3))], {"p": [10, 20, 30]}, ix("p", lit(0)), r"\(0 not in \[1..3\]\)"),
    ([param("p", range_dim(1, 3))], {"p": [10, 20, 30]}, ix("p", num(2.5)), r"\(2.5 not in \[1..3\]\)"),
    ([{"type": "parameter_inline_indexed", "name": "d", "dimensions": [range_dim(1, 3)], "value": [5, 6, 7]}],
     {}, ix("d", lit(0)), OUTSIDE),
    # a list shorter than its declared range has no entry to give
    ([param("p", range_dim(1, 3))], {"p": [10, 20]}, ix("p", lit(3)), NOT_FOUND),
    ([], {"p": [1], "p__map": None}, ix("p", lit(1)), NOT_FOUND),   # keyed form None hides the plain entry
    ([{"type": "typed_set_external", "name": "S"}, param("c", set_dim("S"))],
     {"S": ["a", "b"], "c": [10, 20]}, ix("c", s("z")), r"\(z not in S\)"),
    # a key that keyed data leave out: an error that says so, outside a constraint
    ([], {"k": {(1, "a"): 5}}, ix("k", lit(3), s("z")), LEFT_OUT + r" \(3, 'z'\) of 'k'"),
    ([], {}, name("q"), NOT_FOUND),
])
def test_not_found(decls, data, ref_node, message):
    g = gen(*decls, data=data)
    with pytest.raises(SemanticError, match=message):
        g._eval_expr(ref_node)
    # an entry outside the domain is no missing entry: reading it as 0 is never an answer
    if message != NOT_FOUND and not message.startswith(LEFT_OUT):
        with pytest.raises(SemanticError, match=message):
            g._missing_reads_as_zero(lambda: g._eval_expr(ref_node))


def test_list_value_of_an_indexed_parameter_is_refused():
    g = gen(param("m", range_dim(1, 2), range_dim(1, 2)), data={"m": [[1, 2], [3, 4]]})
    with pytest.raises(SemanticError, match=r"Expected float, str, or dict for parameter value, got <class 'list'>: \[3, 4\]"):
        g._eval_expr(ix("m", lit(2)))


def test_flat_list_is_converted_once_and_kept():
    g = gen(data={"f": ["a", 1, "b", 2.5]})
    g._eval_expr(ix("f", s("a")))
    assert g.data_dict["f"] == {"a": 1, "b": 2.5}
    assert gen(data={"rows": [[1, 10], [2, 20]]})._lookup_var_or_param("rows", indices=[1]) == (False, [1, 10], False)


@pytest.mark.parametrize("indices, expected", [
    (None, (True, "x", False)), ([1], None)])
def test_resolve_variable_scalar(indices, expected):
    g = gen(dvar("x"))
    assert g._resolve_variable("x", indices) == expected


def test_lookup_chain_order():
    g = gen(dvar("x"), dvar_ix("y", [range_dim(1, 3), range_dim(1, 2)]), data={"x": 5, "i": 9})
    assert g._lookup_var_or_param("i", env={"i": 2}) == (False, 2, False)
    assert g._lookup_var_or_param("x") == (True, "x", False)
    assert g._lookup_var_or_param("y", indices=[2.0, True]) == (True, "y_2_1", False)
    assert g._lookup_var_or_param("i") == (False, 9.0, False)
    with pytest.raises(TypeError):
        g._lookup_var_or_param(1)
    with pytest.raises(TypeError):
        g._lookup_var_or_param("x", indices=(1,))


@pytest.mark.parametrize("indices, message", [
    ([4, 1], "Index [4, 1] for 'y' is out of declared domain (4 not in [1..3])"),
    ([4, 5], "Index [4, 5] for 'y' is out of declared domain (4 not in [1..3]; 5 not in [1..2])"),
    ([1.5, 1], "Index [1.5, 1] for 'y' is out of declared domain (1.5 not in [1..3])"),
])
def test_domain_errors(indices, message):
    g = gen(dvar_ix("y", [range_dim(1, 3), range_dim(1, 2)]))
    with pytest.raises(SemanticError) as info:
        g._lookup_var_or_param("y", indices=indices)
    assert info.value.message == message
    assert g._resolve_variable("y", [2]) is None   # another dimension count: not a domain question


@pytest.mark.parametrize("decl, data, node", [
    # from a negative start the offset of 2**63 - 1 wraps: it once selected x[-1][1] and p[-1]
    (dvar_ix("x", [range_dim(-1, 1), range_dim(1, 2)]), {}, ix("x", lit(2 ** 63 - 1), lit(1))),
    (param("p", range_dim(-1, 1)), {"p": [10, 20, 30]}, ix("p", lit(2 ** 63 - 1))),
    (param("p", range_dim(-2, 1)), {"p": [10, 20, 30, 40]}, ix("p", lit(2 ** 63 - 2))),
])
def test_indices_near_the_64_bit_limit_are_outside_the_domain(decl, data, node):
    g = gen(decl, data=data)
    with pytest.raises(SemanticError, match=r"out of declared domain \(92233720368547758\d+ not in \[-\d\.\.1\]\)"):
        g._eval_expr(node)


def test_domain_errors_over_sets():
    g = gen({"type": "typed_set_external", "name": "C"}, dvar_ix("y", [set_dim("C"), range_dim(1, 1)]),
            {"type": "set_of_tuples_external", "name": "T", "tuple_type": "P"}, dvar_ix("z", [set_dim("T"), range_dim(1, 1)]),
            data={"C": {"elements": ["NY", "LA"]}, "T": [["a", 1], ["b", 2]]})
    assert g._lookup_var_or_param("y", indices=["NY", 1]) == (True, "y_NY_1", False)
    with pytest.raises(SemanticError, match="SF not in C"):
        g._lookup_var_or_param("y", indices=["SF", 1])
    # tuples of an external tuple set are compared as tuples, not lists
    assert g._resolve_variable("z", [("b", 2), 1]) == (True, "z_('b', 2)_1", False)
    with pytest.raises(SemanticError, match=r"\('c', 3\) not in T"):
        g._resolve_variable("z", [("c", 3), 1])


def test_loose_match_ignores_parentheses():
    g = gen()
    g._add_variable("z_1, 2")
    assert g._resolve_variable("z", [(1, 2)]) == (True, "z_1, 2", False)


def test_loose_match_follows_columns_added_after_a_lookup():
    g = gen()
    g._add_variable("z_1, 2")
    assert g._resolve_variable("z", [(1, 2)]) == (True, "z_1, 2", False)
    g._add_variable("w_3, 4")
    assert g._resolve_variable("w", [(3, 4)]) == (True, "w_3, 4", False)
    # a column map filled without _add_variable is indexed afresh
    g.var_indices = {**g.var_indices, "v_5, 6": len(g.var_names)}
    g.var_names.append("v_5, 6")
    assert g._resolve_variable("v", [(5, 6)]) == (True, "v_5, 6", False)
    assert g._resolve_variable("w", [(3, 4)]) == (True, "w_3, 4", False)


# ---------------------------------------------------------------- loop domains

R_EXT = {"type": "range_declaration_external", "name": "R"}


@pytest.mark.parametrize("decls, data, rng_node, expected", [
    ([], {}, rng(1, 3), [1, 2, 3]),
    ([], {}, rng(3, 1), []),
    ([], {"n": 4}, rng(2, name("n")), [2, 3, 4]),
    ([], {"n": 4}, rng(1, b("-", name("n"), num(2))), [1, 2]),
    ([{"type": "range_declaration_inline", "name": "R", "start": num(2), "end": num(4)}], {},
     {"type": "named_range", "name": "R"}, [2, 3, 4]),
    ([R_EXT], {"R": {"type": "range_data", "start": 0, "end": 2}}, {"type": "named_range", "name": "R"}, [0, 1, 2]),
    ([{"type": "range_declaration_inline", "name": "R", "start": num(1), "end": num(3)}], {},
     rng(1, name("R")), [1, 2, 3]),                                   # a range name as a number is its end
    ([{"type": "typed_set_external", "name": "S"}], {"S": ["a", "b"]}, {"type": "named_set", "name": "S"}, ["a", "b"]),
    ([{"type": "typed_set_external", "name": "S"}], {"S": {"elements": ["a", "b"]}}, {"type": "named_set", "name": "S"},
     ["a", "b"]),
    ([{"type": "typed_set_external", "name": "S"}], {"S": ["a", "b"]}, {"type": "named_range", "name": "S"}, ["a", "b"]),
    ([{"type": "set_declaration", "name": "Q", "value": [7, 8]}], {}, {"type": "named_set", "name": "Q"}, [7, 8]),
    ([{"type": "set_of_tuples_external", "name": "T", "tuple_type": "P"}], {"T": [["a", 1], ["b", 2]]},
     {"type": "named_set", "name": "T"}, [("a", 1), ("b", 2)]),
    ([], {"A": [[1, 2], [3]]}, {"type": "indexed_set", "name": "A", "dimensions": [lit(2)]}, [3]),
    ([], {"A": {"x": [1, 2]}}, {"type": "indexed_set", "name": "A", "dimensions": [s("x")]}, [1, 2]),
])
def test_domains(decls, data, rng_node, expected):
    g = gen(*decls, data=data)
    names, domains = g._unroll_iterators([it("i", rng_node)])
    assert names == ["i"] and domains == [expected]
    assert [e["i"] for e, _ in g._iterate_iterators_dynamic([it("i", rng_node)], {})] == expected


def test_a_set_of_tuples_is_read_again_when_its_data_change():
    # Its elements are converted once and kept while the data entry stands;
    # a new entry, or the entry grown in place, is read again, and no caller
    # can change what the next one gets.
    g = gen({"type": "set_of_tuples_external", "name": "T", "tuple_type": "P"}, data={"T": [["a", 1], ["b", 2]]})
    data = g.data_dict
    node = [it("t", {"type": "named_set", "name": "T"})]
    first = g._unroll_iterators(node)[1][0]
    assert first == [("a", 1), ("b", 2)]
    first.append(("z", 0))
    assert g._unroll_iterators(node)[1][0] == [("a", 1), ("b", 2)]
    data["T"].append(["c", 3])
    assert g._unroll_iterators(node)[1][0] == [("a", 1), ("b", 2), ("c", 3)]
    data["T"] = [["d", 4]]
    assert g._unroll_iterators(node)[1][0] == [("d", 4)]


@pytest.mark.parametrize("rng_node, message", [
    (rng(1, name("nope")), "Not found: range bound name 'nope'"),
    ({"type": "named_set", "name": "nope"}, "Not found: range or set 'nope'"),
    ({"type": "weird", "name": "x"}, "Unsupported iterator range type type: weird"),
    (rng(1, b("%", num(4), num(2))), "Unsupported operator in index bound binop: %"),
    ({"type": "named_range", "name": "R"}, "Named range 'R' has no bounds."),
    # an entry that is no set would be an empty loop, silently
    ({"type": "indexed_set", "name": "A", "dimensions": [lit(1)]}, "The data of 'A' are not an array of sets: 5"),
    ({"type": "indexed_set", "name": "B", "dimensions": [lit(1)]}, "The entry 'B[1]' is not a set: 7"),
    ({"type": "indexed_set", "name": "Nope", "dimensions": [lit(1)]}, "Not found: range or set 'Nope'"),
])
def test_domain_errors_are_reported(rng_node, message):
    g = gen(R_EXT, data={"A": 5, "B": [7]})
    with pytest.raises(SemanticError) as info:
        g._unroll_iterators([it("i", rng_node)])
    assert info.value.message.startswith(message)


def test_dependent_domains():
    g = gen()
    tri = [it("i", rng(1, 3)), it("j", rng(name("i"), 3))]
    combos = g._iterate_iterators_dynamic(tri, {"k": 0})
    assert [v for _, v in combos] == [(1, 1), (1, 2), (1, 3), (2, 2), (2, 3), (3, 3)]
    assert combos[0][0] == {"k": 0, "i": 1, "j": 1}
    # a fixed list of domains cannot express a triangle: refused, not silently squared
    with pytest.raises(SemanticError, match="depends on the loop variable 'i'"):
        g._unroll_iterators(tri)
    assert g._unroll_iterators([]) == ([], [])


def test_external_range_columns_and_iteration():
    g = gen(R_EXT, dvar_ix("x", [named_range("R")]), param("c", named_range("R")),
            data={"R": {"type": "range_data", "start": 0, "end": 2}, "c": [5, 6, 7]})
    assert g.var_names == ["x_0", "x_1", "x_2"]
    total = g._eval_expr(sum_([it("i", {"type": "named_range", "name": "R"})],
                              b("*", ix("c", ref("i")), ix("x", ref("i")))))
    assert total == ({"x_0": 5.0, "x_1": 6.0, "x_2": 7.0}, 0.0)


@pytest.mark.parametrize("text, env, expected", [
    ("3", {}, 3), ("2.0", {}, 2.0), ("1e3", {}, 1000.0), ("'a'", {}, "a"), ("(1, 2)", {}, (1, 2)),
    ("None", {}, None), ("True", {}, True), ("i + 1", {"i": 3}, 4), ("i * 2 - 1", {"i": 3}, 5),
    ("-i", {"i": 3}, -3), ("i // 2", {"i": 3}, 1), ("(i, j)", {"i": 3, "j": 4}, (3, 4)), ("-7 // 2", {}, -4),
    ("2.5 * 2", {}, 4), ("i", {"i": 2.5}, 2.5), ("i + 1", {"i": 2.5}, 3.5), ("n", {"n": 2}, 2), ("n", {}, 5),
    ("i", {"i": "Paris"}, "i"), ("i / 2", {"i": 4}, "i / 2"), ("i ** 2", {"i": 4}, "i ** 2"), ("007", {}, 7),
    ("i // 0", {"i": 1}, "i // 0"), ("NY", {}, "NY"), (7, {}, 7), ((1, "a"), {}, (1, "a")),
])
def test_index_texts(text, env, expected):
    g = gen(data={"n": 5})
    assert g._eval_index(text, env) == expected


@pytest.mark.parametrize("expr, env, expected", [
    (num(2.5), {}, 2.5),
    (name("n"), {}, 10),
    (name("i"), {"i": 3.7}, 3.7),
    (b("/", num(-7), num(2)), {}, -4),
    ({"type": "minl", "args": [num(4), num(2), num(7)]}, {}, 2),
    ({"type": "maxl", "args": [num(4), num(2), num(7)]}, {}, 7),
])
def test_range_bounds(expr, env, expected):
    g = gen(data={"n": 10})
    assert g._eval_bound_dynamic(expr, env) == int(expected)
    if env:
        return
    if expr.get("op") == "/":
        # only the dynamic bound divides; the static one refuses "/"
        with pytest.raises(SemanticError, match="Unsupported operator in index bound binop: /"):
            g._eval_bound(expr)
    else:
        assert g._eval_bound(expr) == expected


def test_zero_mode_is_narrow_and_scoped():
    g = gen({"type": "typed_set", "name": "S", "value": ["a", "b", "c"]}, param("c", set_dim("S")),
            data={"c": {"a": 5, "b": 6}})
    missing = ix("c", s("c"))
    assert g._missing_reads_as_zero(lambda: g._eval_expr(missing)) == ({}, 0.0)
    # a name that nothing defines is never a zero, even in the zero mode
    for typo in (name("cc"), ix("cc", lit(1))):
        with pytest.raises(SemanticError, match="not found in environment"):
            g._missing_reads_as_zero(lambda: g._eval_expr(typo))
    with pytest.raises(SemanticError):  # the mode ends with the call, also after an error
        g._missing_reads_as_zero(lambda: g._eval_expr(name("cc")))
    # outside the mode the left-out key is an error that names it, the parameter and its declaration
    with pytest.raises(SemanticError, match=r"The data give no value for key 'c' of 'c'"):
        g._eval_expr(missing)
    with pytest.raises(SemanticError):
        g._resolve_param_value("cc", None, None, True)


# ---------------------------------------------------------------- a resolver in place of the chain

def built(model, templates=True):
    c = OPLCompiler()
    g = Gen(c.parse_model(model, {}), {})
    g._use_templates = templates
    return g


def answering(g, **answers):
    """Replaces g's resolver by one that answers the names given (a value, or a
    function of the index values) and hands every other lookup to the chain;
    returns the (name, indices, default_zero_if_missing) of each call."""
    chain = g._resolve_param_value
    seen = []

    def resolver(n, i, e, z):
        seen.append((n, i, z))
        if n in answers:
            v = answers[n]
            return False, float(v(*i) if callable(v) else v), False
        return chain(n, i, e, z)

    g._resolve_param_value = resolver
    return seen


SCALAR = "int p = 3;\ndvar float x in 0..{top};\nmaximize x;\nsubject to {{\n  x <= p;\n}}\n"


def test_a_resolver_on_the_instance_serves_the_evaluator():
    g = built(SCALAR.format(top=10))
    g._build_variables()
    g._resolve_param_value = lambda n, i, e, z: (False, 42.0, False)
    assert g._lookup_var_or_param("p") == (False, 42.0, False)
    assert g._eval_expr(name("p")) == ({}, 42.0)
    # every name is the resolver's: x too is 42 now, no column
    assert g._eval_expr(name("x")) == ({}, 42.0)
    del g._resolve_param_value
    assert g._eval_expr(name("p")) == ({}, 3.0)
    assert g._eval_expr(name("x")) == ({"x": 1.0}, 0.0)


@pytest.mark.parametrize("templates", [True, False])
def test_a_resolver_on_the_instance_serves_the_build(templates, capsys):
    g = built(SCALAR.format(top=10), templates)
    answering(g, p=42)
    problem = g.build_problem()
    # x <= 42, which the declared 0..10 keeps from narrowing x
    assert problem.A_ub == [[1.0]] and problem.b_ub == [42.0] and problem.bounds == [[0.0, 10.0]]
    for answer, optimum in ((None, 3.0), (42, 42.0)):
        g = built(SCALAR.format(top=100), templates)
        if answer is not None:
            answering(g, p=answer)
        results = solve_built(g, g.build_problem())
        assert (results["status"], results["objective_value"]) == ("OPTIMAL", optimum)


LOOPS = ("range R = 1..3;\nfloat cap[R] = [1, 2, 3];\nfloat w[R] = [1, 1, 1];\ndvar float x[R] in 0..100;\n"
         "maximize sum(i in R) w[i]*x[i];\nsubject to {\n  forall(i in R) x[i] <= cap[i];\n}\n")


@pytest.mark.parametrize("templates", [True, False])
def test_loops_and_sums_ask_the_resolver(templates, capsys):
    # cap[i] = 10*i and w[i] = 2: x = (10, 20, 30), the optimum 2*60 (the data give 1 + 2 + 3)
    g = built(LOOPS, templates)
    seen = answering(g, cap=lambda i: 10 * i, w=2)
    results = solve_built(g, g.build_problem())
    assert results["objective_value"] == pytest.approx(120.0)
    assert [results["solution"][f"x_{i}"] for i in (1, 2, 3)] == pytest.approx([10.0, 20.0, 30.0])
    # the rows are accumulated with a missing entry read as 0 (the bound tightening reads without)
    assert {tuple(i) for n, i, z in seen if n == "cap" and z} == {(1,), (2,), (3,)}
    assert solve_built(built(LOOPS, templates), built(LOOPS, templates).build_problem())["objective_value"] == 6.0


LOGICAL_LOOP = ("range R = 1..3;\nfloat cap[R] = [1, 2, 3];\ndvar float x[R] in 0..100;\n"
                "maximize sum(i in R) x[i];\nsubject to {\n  forall(i in R) x[i] >= 200 || x[i] <= cap[i];\n}\n")


@pytest.mark.parametrize("templates", [True, False])
def test_a_logical_loop_asks_the_resolver_and_its_plan_steps_aside(templates, capsys):
    # x[i] >= 200 never holds over 0..100: x[i] <= cap[i], 10 + 20 + 30 with the resolver (1 + 2 + 3 without)
    g = built(LOGICAL_LOOP, templates)
    seen = answering(g, cap=lambda i: 10 * i)
    results = solve_built(g, g.build_problem())
    assert results["objective_value"] == pytest.approx(60.0)
    assert {tuple(i) for n, i, z in seen if n == "cap"} == {(1,), (2,), (3,)}
    assert g._planned_instances == 0
    g = built(LOGICAL_LOOP, templates)
    assert solve_built(g, g.build_problem())["objective_value"] == pytest.approx(6.0)
    assert g._planned_instances == (3 if templates else 0)


def test_the_zero_mode_reaches_the_resolver():
    g = gen(dvar("x"))
    seen = answering(g, p=1)
    g._eval_expr(name("p"))
    g._missing_reads_as_zero(lambda: g._eval_expr(name("p")))
    assert g._lookup_var_or_param("p", default_zero_if_missing=1) == (False, 1.0, False)
    assert [z for _, _, z in seen] == [False, True, True]


def test_a_subclass_method_replaces_the_chain_and_an_instance_attribute_replaces_both(capsys):
    class Doubled(Gen):
        def _resolve_param_value(self, n, i, e, z):
            if n == "p":
                return False, 2 * super()._resolve_param_value(n, i, e, z)[1], False
            return super()._resolve_param_value(n, i, e, z)

    ast = OPLCompiler().parse_model(SCALAR.format(top=100), {})
    g = Doubled(ast, {})
    assert g._lookup_var_or_param("p") == (False, 6.0, False)
    assert solve_built(g, g.build_problem())["objective_value"] == 6.0
    g = Doubled(ast, {})
    g._resolve_param_value = lambda n, i, e, z: (False, 5.0, False) if n == "p" else Gen._resolve_param_value(
        g, n, i, e, z)
    assert g._eval_expr(name("p")) == ({}, 5.0)


@pytest.mark.parametrize("answer, error, message", [
    (5, TypeError, "lookup triple"),
    ((False, 1.0), TypeError, "lookup triple"),
    (None, TypeError, "lookup triple"),
    ((True, "nope", False), ValueError, "the column 'nope', which the model does not have"),
])
def test_a_resolver_that_gives_no_lookup_triple_is_refused(answer, error, message):
    g = gen(dvar("x"))
    g._resolve_param_value = lambda n, i, e, z: answer
    with pytest.raises(error, match=message):
        g._eval_expr(name("p"))
    # the Python face hands a tuple or None on as it comes
    if answer is None or isinstance(answer, tuple):
        assert g._lookup_var_or_param("p") == answer
    else:
        with pytest.raises(TypeError, match="must return a tuple"):
            g._lookup_var_or_param("p")


INLINE = {"type": "parameter_inline_indexed", "name": "m", "dimensions": [range_dim(1, 2), range_dim(1, 2)],
          "value": [[1, 2], [3, 4]]}


@pytest.mark.parametrize("name_, indices, env, expected", [
    ("i", None, {"i": 2}, (False, 2, False)),       # a loop variable before a column or data of its name
    ("i", [], {"i": 2}, (False, 9.0, False)),      # subscripted: never the environment
    ("x", None, {}, (True, "x", False)),           # a column before data of its name
    ("m", [2, 1], {}, (False, 3.0, False)),        # inline indexed, positions from 1
])
def test_the_chain_answers_in_its_order(name_, indices, env, expected):
    g = gen(dvar("x"), dvar("i"), INLINE, {"type": "parameter_inline", "name": "q", "value": 5},
            data={"x": 5, "i": 9})
    assert g._lookup_var_or_param(name_, indices=indices, env=env) == expected
    assert g._resolve_param_value(name_, indices, env) == expected


def test_an_inline_indexed_parameter_without_an_entry_is_not_found():
    g = gen(INLINE)
    with pytest.raises(SemanticError, match=r"'m' with indices \[2\] not found in environment"):
        g._lookup_var_or_param("m", indices=[2])
    # a scalar inline declaration answers whatever the indices
    g = gen({"type": "parameter_inline", "name": "q", "value": 5})
    assert g._resolve_ast_parameter("q", [7]) == g._resolve_ast_parameter("q", None) == (False, 5.0, False)


def test_zero_mode_keeps_inline_values():
    d = {"type": "parameter_inline_indexed", "name": "d", "dimensions": [range_dim(1, 3)], "value": [5, 6, 7]}
    g = gen(d)
    assert g._missing_reads_as_zero(lambda: g._eval_expr(ix("d", lit(2)))) == ({}, 6.0)
    with pytest.raises(SemanticError, match=r"Index \[9\] for 'd' is out of declared domain"):
        g._missing_reads_as_zero(lambda: g._eval_expr(ix("d", lit(9))))
