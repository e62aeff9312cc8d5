"""ExpressionEvaluator: ground arithmetic, coefficients, sums, fields, conditionals, comparisons."""
import math

import pytest

from tarnwick_nodes import b, boolean, dvar, dvar_ix, ix, it, lit, model, name, num, range_dim, ref, rng, s, set_dim, sum_

from vantel import tarnwick
from vantel.wrenfold import SemanticError

Gen = tarnwick.SciPyCSCCodeGenerator


def gen(*decls, data=None, build=True):
    g = Gen(model(*decls), data)
    if build:
        g._build_variables()
    return g


@pytest.fixture
def g():
    """x[1..3], y, boolean z; p = [10, 20, 30]; n = 4; city = 'NY'."""
    return gen(dvar_ix("x", [range_dim(1, 3)]), dvar("y"), dvar("z", "boolean"),
               {"type": "parameter_external_indexed", "name": "p", "dimensions": [range_dim(1, 3)]},
               data={"p": [10, 20, 30], "n": 4, "city": "NY"})


X = lambda i: ix("x", lit(i))  # noqa: E731
i_1_3 = [it("i", rng(1, 3))]


@pytest.mark.parametrize("expr, expected", [
    (num(3), ({}, 3.0)),
    (lit(3), ({}, 3)),                       # fallback keeps the stored value
    (s("a"), ({}, "a")),
    (boolean(True), ({}, 1.0)),
    (boolean("false"), ({}, 1.0)),           # a non-empty text is true
    (b("+", num(1), num(2)), ({}, 3.0)),
    (b("/", num(5), num(3)), ({}, 5 / 3)),      # the exact quotient rounded once, not 5 * (1 / 3)
    (b("*", num(4), num(2.5)), ({}, 10.0)),
    (b("-", num(1), b("*", num(2), name("n"))), ({}, -7.0)),
    ({"type": "uminus", "value": name("n")}, ({}, -4.0)),
    ({"type": "parenthesized_expression", "expression": num(2)}, ({}, 2.0)),
    ({"type": "minl", "args": [num(3), num(1.5), boolean(True)]}, ({}, 1.0)),
    ({"type": "maxl", "args": [s("7"), num(2)]}, ({}, 7.0)),
    ({"type": "tuple_literal", "elements": [num(1), s("a"), boolean(True)]}, ({}, (1.0, "a", True))),
    ({"type": "tuple_literal", "elements": [1, "a"]}, ({}, (1, "a"))),
    ({"type": "constraint", "op": "<=", "left": num(1), "right": num(2)}, ({}, 0.0)),
    (ix("p", lit(2)), ({}, 20.0)),
    (name("city"), ({}, "NY")),
    (b("+", s("a"), num(1)), ({}, "(a) + (1.0)")),
])
def test_ground_values(g, expr, expected):
    assert g._eval_expr(expr) == expected


@pytest.mark.parametrize("expr, expected", [
    (name("y"), ({"y": 1.0}, 0.0)),
    (X(2), ({"x_2": 1.0}, 0.0)),
    (b("+", name("y"), b("*", num(2), X(1))), ({"y": 1.0, "x_1": 2.0}, 0.0)),
    (b("-", num(3), name("y")), ({"y": -1.0}, 3.0)),
    (b("-", name("y"), name("y")), ({"y": 0.0}, 0.0)),
    (b("*", b("+", name("y"), num(1)), num(3)), ({"y": 3.0}, 3.0)),
    (b("/", b("+", name("y"), num(4)), num(2)), ({"y": 0.5}, 2.0)),
    (b("*", num(0), name("y")), ({"y": 0.0}, 0.0)),
    ({"type": "uminus", "value": b("+", name("y"), num(1))}, ({"y": -1.0}, -1.0)),
    (sum_(i_1_3, b("*", num(2), ix("x", ref("i")))), ({"x_1": 2.0, "x_2": 2.0, "x_3": 2.0}, 0.0)),
    (sum_(i_1_3, b("*", ix("p", ref("i")), ix("x", ref("i")))), ({"x_1": 10.0, "x_2": 20.0, "x_3": 30.0}, 0.0)),
    (sum_(i_1_3, ix("x", ref("i")), cond=b("!=", name("i"), num(2))), ({"x_1": 1.0, "x_3": 1.0}, 0.0)),
    (sum_(i_1_3, ix("p", ref("i")), cond=b(">", name("i"), num(5))), ({}, 0.0)),
    (sum_([it("i", rng(3, 1))], name("undefined")), ({}, 0.0)),   # empty domain: body never read
    (sum_([], num(2)), ({}, 2.0)),
    (sum_(i_1_3, b("-", ix("x", ref("i")), ix("x", ref("i")))), ({"x_1": 0.0, "x_2": 0.0, "x_3": 0.0}, 0.0)),
    ({"type": "conditional", "condition": b(">", num(2), num(1)), "then": name("y"), "else": {"type": "bogus"}},
     ({"y": 1.0}, 0.0)),
    ({"type": "conditional", "condition": b("<", name("n"), num(1)), "then": num(1), "else": num(9)}, ({}, 9.0)),
])
def test_linear_forms(g, expr, expected):
    assert g._eval_expr(expr) == expected


def test_sum_over_dependent_domains_and_outer_bindings(g):
    # j runs from i: a triangle of 6 terms, not 9.
    tri = sum_([it("i", rng(1, 3)), it("j", rng(name("i"), 3))], num(1))
    assert g._eval_expr(tri) == ({}, 6.0)
    # the loop variable hides an outer binding only inside the terms
    env = {"i": 7}
    assert g._eval_expr(sum_(i_1_3, name("i")), env) == ({}, 6.0) and env == {"i": 7}


def test_symbolic_sum_text(g):
    g._allow_symbolic_bool = True
    total = g._eval_expr(sum_([it("i", rng(1, 2))], b("<", name("y"), name("i"))))
    assert total == ({}, "((0.0) + ((0.0) < (1.0))) + ((0.0) < (2.0))")


@pytest.mark.parametrize("expr, build, expected", [
    (b("<", num(3), num(5)), False, 1.0),
    (b("<=", num(5), num(5)), False, 1.0),
    (b(">=", num(2), num(3)), False, 0.0),
    (b("!=", num(1), num(1.0)), False, 0.0),
    (b("!=", b("+", num(0.1), num(0.2)), num(0.3)), False, 0.0),  # the exact sum is 0.3, as a parameter reads it
    (b("!=", s("a"), s("b")), False, 1.0),
    (b("==", num(2), num(2.0)), False, 1.0),
    (b("==", s("a"), s("a")), False, 1.0),      # ground strings compare outside the build too
    (b("==", s("a"), s("b")), True, 0.0),
    (b("==", s("a"), num(1)), False, 0.0),
    (b("==", name("y"), num(0)), True, "(0.0) == (0.0)"),  # a variable's truth is never read from constants
    (b("<", num(math.nan), num(1)), False, 0.0),
    (b("<=", name("y"), num(5)), True, "(0.0) <= (5.0)"),
    ({"type": "not", "value": num(0)}, False, 1.0),
    ({"type": "not", "value": {"type": "tuple_literal", "elements": [1]}}, False, 0.0),
    ({"type": "and", "left": num(1), "right": num(0)}, False, 0.0),
    ({"type": "or", "left": num(1), "right": num(0)}, False, 1.0),
    ({"type": "not", "value": name("z")}, True, "!(0.0)"),
    ({"type": "and", "left": name("z"), "right": num(1)}, True, "(0.0) && (1.0)"),
    ({"type": "implies", "left": num(1), "right": num(0)}, False, 0.0),
    ({"type": "implies", "left": num(0), "right": num(0)}, False, 1.0),
])
def test_comparisons_and_connectives(g, expr, build, expected):
    if build:
        g._allow_symbolic_bool = True
    assert g._eval_expr(expr) == ({}, expected)


@pytest.mark.parametrize("expr, message", [
    (b("<=", name("y"), num(5)), "Non-ground boolean comparison outside constraint build context"),
    (b("==", name("y"), num(5)), "Non-ground boolean == outside constraint build context"),
    # two texts by their order: refused with what to write, not as a comparison of variables
    (b("<", s("a"), s("b")), "Comparing texts with '<' is not supported by the SciPy back end: this comparison "
                             "compares 'a' < 'b' (its first instance). Compare texts with == and !="),
    ({"type": "not", "value": name("z")}, "Non-ground boolean NOT outside constraint build context"),
    ({"type": "and", "left": s("a"), "right": s("b")}, "Non-ground boolean AND outside constraint build context"),
    ({"type": "or", "left": num(1), "right": name("z")}, "Non-ground boolean OR outside constraint build context"),
    (b("*", name("y"), name("y")), "Unsupported nonlinear term type: variable * variable"),
    (b("*", b("-", name("y"), name("y")), name("y")), "Unsupported nonlinear term type: variable * variable"),
    (b("/", name("y"), name("y")), "Unsupported nonlinear term type: division by variable"),
    (b("/", name("y"), num(0)), "Division by zero"),
    (b("/", name("y"), num(1e-13)), "Division by zero"),
    (b("%", num(1), num(2)), "Unsupported operator in binop: %"),
    ({"type": "minl"}, "minl() requires at least one argument"),
    ({"type": "minl", "args": [s("abc")]}, "Non-numeric argument 'abc' in minl()"),
    ({"type": "maxl", "args": [num(1), name("y")]}, "Non-ground argument in maxl()"),
    ({"type": "minl", "args": [{"type": "tuple_literal", "elements": [1]}]},
     "Unsupported argument type in minl(): <class 'tuple'>"),
    ({"type": "name", "value": "q"}, "Parameter or variable 'q' with indices None not found in environment."),
    ({"type": 5}, "Unsupported expr type: missing or non-string 'type'"),
    ({"type": "conditional", "condition": name("y"), "then": num(1), "else": num(1)},
     "Unsupported conditional type: non-ground condition"),
])
def test_errors(g, expr, message):
    with pytest.raises(SemanticError) as info:
        g._eval_expr(expr)
    assert info.value.message.startswith(message)


def test_texts_by_their_order_are_refused_in_the_build_as_well(g):
    g._allow_symbolic_bool = True
    with pytest.raises(SemanticError) as info:
        g._eval_expr(b(">=", s("b"), s("a")))
    assert info.value.message.startswith("Comparing texts with '>=' is not supported by the SciPy back end")


@pytest.mark.parametrize("message, hint", [
    (b("/", name("y"), num(0)), "Hint:"),
    (b("<=", name("y"), num(5)), "Hint:"),
    ({"type": "name", "value": "q"}, "Hint: declare the symbol"),
])
def test_error_texts_select_a_hint(g, message, hint):
    with pytest.raises(SemanticError) as info:
        g._eval_expr(message)
    assert hint in str(info.value)


def test_division_keeps_tiny_divisors(g):
    assert g._eval_expr(b("/", name("y"), num(1e-12))) == ({"y": 1e12}, 0.0)


@pytest.mark.parametrize("expr", [{"type": "field_access_index", "base": name("a"), "field": "f"},
                                  {"type": "nonsense"}])
def test_kinds_without_handler(g, expr):
    with pytest.raises(NotImplementedError, match=expr["type"]):
        g._eval_expr(expr)


def fn(f, *args):
    return {"type": "funcall", "name": f, "args": list(args)}


@pytest.mark.parametrize("expr, expected", [
    (fn("sqrt", ix("p", lit(1))), math.sqrt(10)), (fn("abs", num(-2.5)), 2.5), (fn("floor", num(-2.5)), -3.0),
    (fn("ceil", num(2.1)), 3.0), (fn("trunc", num(-2.7)), -2.0), (fn("round", num(2.5)), 2.0),
    (fn("round", num(3.5)), 4.0),
])
def test_functions_of_ground_values(g, expr, expected):
    assert g._eval_expr(expr) == ({}, expected)


@pytest.mark.parametrize("expr, message", [
    (fn("sqrt", name("y")), "Unsupported function 'sqrt' of a decision variable"),
    (fn("abs", b("-", name("y"), num(1))), "Unsupported function 'abs' of a decision variable"),
    (fn("sqrt", num(-4)), "Unsupported function 'sqrt' of the negative number -4.0"),
    (fn("sqrt"), "Unsupported function 'sqrt' with 0 arguments"),
    (fn("exp", num(1)), "Unsupported function 'exp'"),
    (fn("sqrt", s("a")), "Unsupported function 'sqrt' of the value 'a'"),
])
def test_functions_without_a_linear_form_are_refused(g, expr, message):
    with pytest.raises(SemanticError) as info:
        g._eval_expr(expr)
    assert info.value.message.startswith(message) and "Hint: use only the functions" in info.value.message


def test_eval_argument_checks(g):
    ev = g._expr_evaluator if hasattr(g, "_expr_evaluator") else tarnwick.ExpressionEvaluator(g)
    with pytest.raises(TypeError):
        ev.eval([])
    with pytest.raises(TypeError):
        ev.eval(num(1), [])

    class D(dict):
        pass
    with pytest.raises(TypeError):
        ev.eval(D(type="number", value=1))
    with pytest.raises(TypeError):
        ev._eval_number(num(1), None)
    assert ev._eval_number(num(3), {}) == ({}, 3)
    assert tarnwick.ExpressionEvaluator._extract_index_value(({}, 5)) == 5
    assert tarnwick.ExpressionEvaluator._extract_index_value((1, 2)) == (1, 2)


# ---------------------------------------------------------------- handlers found by name

ONE_PLUS_Y = b("+", num(1), name("y"))


def test_a_subclass_handler_is_found_by_name_and_used_for_operands(g):
    class E2(tarnwick.ExpressionEvaluator):
        def _eval_tru(self, expr, env):
            return ({}, True)

        def _eval_number(self, expr, env):
            return ({}, 10 * expr["value"])

    e = E2(g)
    assert e._get_handler("tru") == e._eval_tru
    assert e.eval({"type": "tru"}) == ({}, 1.0)
    # the operands of the evaluator's own handlers go through eval, and so through the override
    assert e.eval(b("*", num(2), ONE_PLUS_Y)) == ({"y": 20.0}, 200.0)
    # the generator's bridge reaches it too once it is the generator's evaluator
    g._expr_evaluator = e
    assert g._eval_expr(ONE_PLUS_Y) == ({"y": 1.0}, 10.0)


def test_an_instance_handler_is_found_by_name_and_its_pair_passed_on(g):
    e = tarnwick.ExpressionEvaluator(g)
    coefs = {"y": 3.0}
    e._eval_name = lambda expr, env: (coefs, 0)
    got = e.eval(name("anything"))
    assert got == ({"y": 3.0}, 0.0) and got[0] is coefs
    # removed again, the evaluator's own handler reads the name
    del e._eval_name
    assert e.eval(name("n")) == ({}, 4)
    # a replaced _get_handler decides which handler runs
    e._get_handler = lambda t: (lambda expr, env: ({}, 7)) if t == "number" else None
    assert e.eval(num(1)) == ({}, 7.0)
    with pytest.raises(NotImplementedError, match="'name' is not supported"):
        e.eval(name("n"))


@pytest.mark.parametrize("result, message", [
    (None, "handler for type 'number' returned None (expr="),
    ([{}, 1.0], "returned non-tuple result: [{}, 1.0]"),
    (({}, 1.0, 2), "returned non-tuple result: ({}, 1.0, 2)"),
    (({}, None), "returned non-tuple result: ({}, None)"),
    (({}, [1]), "returned non-tuple result: ({}, [1])"),
    (({}, {"a": 1}), "returned tuple with dict value: ({}, {'a': 1}), which is not allowed by type signature."),
])
def test_a_handler_result_is_checked(g, caplog, result, message):
    e = tarnwick.ExpressionEvaluator(g)
    e._eval_number = lambda expr, env: result
    with caplog.at_level("ERROR", logger="vantel.tarnwick"):
        with pytest.raises(SemanticError) as info:
            e.eval(b("+", num(1), num(2)))
    assert info.value.message.startswith("ExpressionEvaluator.eval: handler for type 'number' ")
    assert message in info.value.message
    assert [r.levelname for r in caplog.records] == ["ERROR"]


@pytest.mark.parametrize("value, expected", [(True, 1.0), (False, 0.0), (3, 3.0), ("a", "a"), ((1, "b"), (1, "b"))])
def test_a_handler_value_is_normalised(g, value, expected):
    e = tarnwick.ExpressionEvaluator(g)
    e._eval_number = lambda expr, env: ({}, value)
    got = e.eval(num(0))
    assert got == ({}, expected) and type(got[1]) is type(expected)


def test_a_dict_value_is_a_record_only_inside_a_field_access(g):
    record = {"cap": 5}

    class E(tarnwick.ExpressionEvaluator):
        def _eval_name(self, expr, env):
            return ({}, record)

        def _eval_field_access(self, expr, env):
            return ({}, self.eval(expr["base"], env)[1][expr["field"]])

    e = E(g)
    assert e.eval({"type": "field_access", "base": name("r"), "field": "cap"}) == ({}, 5.0)
    with pytest.raises(SemanticError, match="returned tuple with dict value"):
        e.eval(name("r"))


def test_a_class_handler_set_after_the_class_was_made_is_used(g, monkeypatch):
    monkeypatch.setattr(tarnwick.ExpressionEvaluator, "_eval_number", lambda self, expr, env: ({}, -1), raising=True)
    assert tarnwick.ExpressionEvaluator(g).eval(b("+", num(5), num(5))) == ({}, -2.0)
    monkeypatch.undo()
    assert tarnwick.ExpressionEvaluator(g).eval(b("+", num(5), num(5))) == ({}, 10.0)


@pytest.mark.parametrize("left, right, expected", [
    (boolean(True), boolean(False), 1.0),
    (boolean(True), boolean(True), 0.0),
    (b("<", num(1), num(2), sem_type="boolean"), b(">", num(1), num(2), sem_type="boolean"), 1.0),
])
def test_boolean_inequality_of_ground_truths_is_their_exclusive_or(g, left, right, expected):
    before = list(g.var_names)
    assert g._eval_expr(b("!=", left, right)) == ({}, expected)
    assert g.var_names == before  # no column that nothing ties to its operands


@pytest.mark.parametrize("wrap", [
    lambda n: b("+", n, num(1)),
    lambda n: b("*", num(2), n),
    lambda n: {"type": "uminus", "value": n},
    lambda n: {"type": "not", "value": n},
    lambda n: b("<=", n, num(1)),
    lambda n: sum_([it("i", rng(1, 2))], n),
])
def test_boolean_inequality_over_variables_makes_no_column_outside_a_build(g, wrap):
    before = list(g.var_names)
    node = wrap(b("!=", boolean(True), b("<", name("y"), num(1), sem_type="boolean")))
    with pytest.raises(SemanticError, match="outside constraint build context"):
        g._eval_expr(node)
    g._allow_symbolic_bool = True
    coefs, value = g._eval_expr(node)
    assert coefs == {} and isinstance(value, str)
    assert g.var_names == before


def test_field_access():
    types = {"type": "tuple_type", "name": "Arc", "fields": [{"name": "src"}, {"name": "dst"}]}
    g = gen(types, dvar("x"))
    fa = lambda base, f: {"type": "field_access", "base": base, "field": f}  # noqa: E731
    env = {"a": (1, "hub"), "r": {"src": 1, "dst": 2}}
    assert g._eval_expr(fa(name("a", sem_type="Arc"), "dst"), env) == ({}, "hub")
    # without a type on the node, the one tuple type of that length with the field decides
    assert g._eval_expr(fa(name("a"), "dst"), env) == ({}, "hub")
    assert g._eval_expr(fa(name("r"), "dst"), env) == ({}, 2.0)
    assert g._eval_expr(fa(name("r", sem_type="Nope"), "src"), env) == ({}, 1.0)
    assert g._eval_expr(fa(name("n"), "f"), {"n": "text"}) == ({}, "n['f']")
    assert g._resolve_tuple_field("Arc", "dst", [3, 7]) is None
    assert g._resolve_tuple_field("Arc", "k", (3, 7)) is None
    # a record outside a field access is refused
    with pytest.raises(SemanticError, match="dict value"):
        g._eval_expr(name("r"), env)


@pytest.mark.parametrize("base, env, message", [
    # a text in place of the value would compare unequal to everything, silently
    (name("r"), {"r": {"src": 1}}, "Not found: field 'dst' in the tuple"),
    (name("a"), {"a": (1, 2, 3)}, "Not found: field 'dst' in the tuple"),
    (name("a"), {"a": (1, 2)}, "several tuple types fit it"),
    (name("x"), {}, "Unsupported field access type: the field 'dst' of a decision variable"),
])
def test_field_access_that_cannot_be_read_is_refused(base, env, message):
    types = [{"type": "tuple_type", "name": "Arc", "fields": [{"name": "src"}, {"name": "dst"}]},
             {"type": "tuple_type", "name": "Edge", "fields": [{"name": "dst"}, {"name": "w"}]}]
    g = gen(*types, dvar("x"))
    with pytest.raises(SemanticError, match=message):
        g._eval_expr({"type": "field_access", "base": base, "field": "dst"}, env)


def test_index_values(g):
    ev = tarnwick.ExpressionEvaluator(g)
    cases = [
        (lit(2.0), {}, 2), (lit(2.5), {}, 2.5), (ref("i"), {"i": 3.0}, 3), (ref("n"), {}, 4),
        (ref("zz"), {}, "zz"), (s("5"), {}, "5"), (b("+", ref("i"), lit(1)), {"i": 2}, 3),
        (b("+", ref("i"), lit(1)), {"i": "a"}, "(a + 1)"), (b("/", ref("i"), lit(2)), {"i": "a"}, "(a / 2)"),
        ({"type": "uminus", "value": ref("i")}, {"i": "a"}, "-(a)"), ({"type": "uminus", "value": lit(3)}, {}, -3),
        ({"type": "tuple_literal", "elements": [num(1.0), s("a"), {"type": "tuple_literal", "elements": [num(2), num(3)]}]},
         {}, (1, "a", (2, 3))),
        (num(4.0), {}, 4), (boolean(True), {}, True), (ix("p", lit(1)), {}, 10),
    ]
    for node, env, expected in cases:
        assert ev._eval_index_expr(node, env) == ({}, expected), node
    with pytest.raises(SemanticError, match="Unsupported operator in index: /"):
        ev._eval_index_expr(b("/", ref("i"), lit(2)), {"i": 4})
    with pytest.raises(SemanticError, match="Unsupported index expr type: sum"):
        ev._eval_index_expr(sum_([], num(1)), {})


# ---------------------------------------------------------------- no silent drops

@pytest.mark.parametrize("expr, message", [
    # a term whose evaluation fails ends the sum: the model is never solved without it
    (sum_(i_1_3, ix("p", b("+", ref("i"), lit(1)))), r"Index \[4\] for 'p' is out of declared domain"),
    (sum_(i_1_3, b("*", ix("x", ref("i")), name("y"))), r"variable \* variable"),
    (sum_(i_1_3, b("/", name("y"), b("-", name("i"), num(2)))), "Division by zero"),
    # a filter that fails, or that only the solver could decide, is an error too
    (sum_(i_1_3, ix("x", ref("i")), cond=b(">", ix("p", b("+", ref("i"), lit(1))), num(0))), "out of declared domain"),
    (sum_(i_1_3, ix("x", ref("i")), cond=b(">", ix("x", ref("i")), num(0))), "Non-ground boolean comparison"),
])
def test_sum_errors_propagate(g, expr, message):
    with pytest.raises(SemanticError, match=message):
        g._eval_expr(expr)


def test_sum_filter_decided_only_at_solve_time_is_refused_in_the_build(g):
    g._allow_symbolic_bool = True
    with pytest.raises(SemanticError, match="Sum filter must be ground"):
        g._eval_expr(sum_(i_1_3, ix("x", ref("i")), cond=b(">", ix("x", ref("i")), num(0))))


def test_symbolic_condition_takes_no_branch(g):
    g._allow_symbolic_bool = True
    cond = {"type": "conditional", "condition": b("<=", name("y"), num(1)), "then": num(1), "else": num(2)}
    with pytest.raises(SemanticError, match="Unsupported conditional type: non-ground condition"):
        g._eval_expr(cond)


@pytest.mark.parametrize("expr, message", [
    (b("*", name("y"), s("a")), "Unsupported nonlinear term type: variable * text value"),
    (b("*", s("a"), name("y")), "Unsupported nonlinear term type: variable * text value"),
    (b("/", name("y"), s("a")), "Unsupported nonlinear term type: variable / text value"),
])
def test_text_constants_never_drop_variables(g, expr, message):
    with pytest.raises(SemanticError, match=message.replace("*", r"\*")):
        g._eval_expr(expr)


def test_unresolved_reference_in_the_zero_mode_is_not_a_column():
    g = gen({"type": "typed_set", "name": "S", "value": ["b"]}, dvar_ix("x", [set_dim("S")]),
            {"type": "parameter_external", "name": "q"}, data={"q": 5})
    # x is declared but has no element 'a': refused, never a phantom coefficient
    with pytest.raises(SemanticError, match=r"Index \['a'\] for 'x' is out of declared domain \(a not in S\)"):
        g._missing_reads_as_zero(lambda: g._eval_expr(ix("x", s("a"))))
    # a scalar parameter read with an index is no column either
    with pytest.raises(SemanticError, match=r"Parameter or variable 'q' with indices \['a'\] not found"):
        g._missing_reads_as_zero(lambda: g._eval_expr(ix("q", s("a"))))
