"""Model text to syntax tree: one row per construct, checked against the tree fragment it must give."""
import logging

import pytest

from vantel._frontend import parse_model
from vantel.wrenfold import SemanticError


def matches(actual, expected):
    """True when `expected` is a fragment of `actual`: dict keys a subset, lists equal in length."""
    if isinstance(expected, dict):
        return isinstance(actual, dict) and all(k in actual and matches(actual[k], v) for k, v in expected.items())
    if isinstance(expected, list):
        return (isinstance(actual, list) and len(actual) == len(expected)
                and all(matches(a, e) for a, e in zip(actual, expected)))
    return type(actual) is type(expected) and actual == expected


def decl(tree, name):
    return next(d for d in tree["declarations"] if d["name"] == name)


def N(v):
    return {"type": "number", "value": v}


def NAME(v, **kw):
    return {"type": "name", "value": v, **kw}


def REF(v):
    return {"type": "name_reference_index", "name": v}


def LIT(v):
    return {"type": "number_literal_index", "value": v}


I3 = "range I = 1..3;\n"
X = I3 + "dvar float x[I];\n"

DECLARATIONS = [
    ("int n = 3;", "n", {"type": "parameter_inline", "value": 3, "lineno": 1}),
    ("float f = 2;", "f", {"type": "parameter_inline", "value": 2.0}),
    ("int n = 2; int m = n * 3 + 1;", "m", {"type": "parameter_inline", "value": 7}),
    ("int n = 7 div 2; int r = -7 mod 2;", "r", {"type": "parameter_inline", "value": -1}),
    ("float h = 1 / 4;", "h", {"type": "parameter_inline", "value": 0.25}),
    ("int big = 9223372036854775807; int small = -9223372036854775807;", "small",
     {"type": "parameter_inline", "value": -9223372036854775807}),
    ("float big = 1.5e300;", "big", {"type": "parameter_inline", "value": 1.5e300}),
    ("float e = 1e-3;", "e", {"type": "parameter_inline", "value": 0.001}),
    ('string s = "a\\"b";', "s", {"type": "parameter_inline", "value": 'a"b'}),
    ("boolean flag = 2 > 1;", "flag", {"type": "parameter_inline", "value": True}),
    ("{int} S = {4, 5}; int k = card(S);", "k", {"type": "parameter_inline", "value": 2}),
    ("int a = maxl(2, 7, 3) + abs(-2);", "a", {"type": "parameter_inline", "value": 9}),
    (I3 + "int d[I] = [4, 5, 6]; int t = sum(i in I: i > 1) d[i];", "t", {"type": "parameter_inline", "value": 11}),
    (I3 + "float d[I] = [4, 5, 6]; float m = min(i in I) d[i] + max(i in 1..2) d[i];", "m",
     {"type": "parameter_inline", "value": 9.0}),
    ('tuple P { string a; int b; } {P} PS = {<"x", 2>, <"y", 5>}; int t = sum(p in PS) p.b;', "t",
     {"type": "parameter_inline", "value": 7}),
    ("int lambda = 1; int len = lambda + 1; int time = len;", "time", {"type": "parameter_inline", "value": 2}),
    ("int n = ...;", "n", {"type": "parameter_external_explicit", "lineno": 1}),
    (I3 + "float c[I] = ...;", "c",
     {"type": "parameter_external_explicit_indexed", "dimensions": [{"type": "named_range_dimension", "name": "I"}]}),
    ("int n;", "n", {"type": "parameter_external"}),
    (I3 + "int d[I][1..2];", "d", {"type": "parameter_external_indexed", "dimensions": [
        {"type": "named_range_dimension", "name": "I", "start": N(1), "end": N(3)},
        {"type": "range_index", "start": N(1), "end": N(2)}]}),
    (I3 + "float c[I] = [1, 2.5, 3];", "c", {"type": "parameter_inline_indexed", "value": [1.0, 2.5, 3.0]}),
    ("int m[1..2][1..2] = [[1, 2], [3, 4]];", "m", {"type": "parameter_inline_indexed", "value": [[1, 2], [3, 4]]}),
    ("range R = 1..5;", "R", {"type": "range_declaration_inline", "start": N(1), "end": N(5), "lineno": 1}),
    ("int n = 4; range R = 0..n-1;", "R", {"type": "range_declaration_inline", "start": N(0),
     "end": {"type": "binop", "op": "-", "left": NAME("n"), "right": N(1)}}),
    ("range R = ...;", "R", {"type": "range_declaration_external"}),
    ("{string} S = ...;", "S", {"type": "typed_set_external"}),
    ("{int} S = {1, 2};", "S", {"type": "typed_set", "value": [1, 2]}),
    ("{int} S = asSet(2..4);", "S", {"type": "typed_set", "value": [2, 3, 4]}),
    ("tuple T { string a; key int b; }", "T", {"type": "tuple_type", "fields": [
        {"name": "a", "type": "string"}, {"name": "b", "type": "int"}]}),
    ("tuple T { int a; int b; } {T} S = ...;", "S", {"type": "set_of_tuples_external", "tuple_type": "T"}),
    ('tuple T { int a; string b; } {T} S = {<1, "x">, <2, "y">};', "S", {
        "type": "set_of_tuples", "tuple_type": "T", "elements": [
            {"type": "tuple_literal", "elements": [1, "x"]}, {"type": "tuple_literal", "elements": [2, "y"]}]}),
    ("tuple T { int a; } {string} S = ...; T arr[S] = ...;", "arr", {
        "type": "tuple_array_external", "tuple_type": "T", "index_set": "S",
        "dimensions": [{"type": "named_set_dimension", "name": "S"}]}),
    ("tuple U { int a; int b; } tuple T { string n; U u; } {T} S = {<\"p\", <1, 2>>};", "S", {
        "type": "set_of_tuples", "elements": [{"type": "tuple_literal", "elements": ["p", (1, 2)]}]}),
    ("tuple T { int a; } " + I3 + "{T} arr[I] = ...;", "arr", {
        "type": "set_of_tuples_array_external", "tuple_type": "T"}),
    ("dvar float+ x;", "x", {"type": "dvar", "var_type": "float+", "lineno": 1}),
    ("dvar int+ x;", "x", {"type": "dvar", "var_type": "int+"}),
    ("dvar boolean b;", "b", {"type": "dvar", "var_type": "boolean"}),
    ("dvar int x in 0..10;", "x", {"type": "dvar", "var_type": "int", "lower_bound": N(0), "upper_bound": N(10)}),
    ("{string} S = ...; dvar float y[S];", "y", {"type": "dvar_indexed",
     "dimensions": [{"type": "named_set_dimension", "name": "S"}]}),
    ("dvar float z[1..4];", "z", {"type": "dvar_indexed",
     "dimensions": [{"type": "range_index", "start": N(1), "end": N(4)}]}),
    (I3 + "{string} J = ...; float cap[I] = ...; dvar float x[i in I][J] in 0..cap[i];", "x", {
        "type": "dvar_indexed", "var_type": "float",
        "dimensions": [{"type": "named_range_dimension", "name": "I"}, {"type": "named_set_dimension", "name": "J"}],
        "iterators": [{"iterator": "i", "range": {"type": "named_range", "name": "I"}}],
        "lower_bound": N(0),
        "upper_bound": {"type": "indexed_name", "name": "cap", "dimensions": [REF("i")]}}),
    (I3 + "dvar float x[I][j in I] in 0..j;", "x", {"iterators": [
        {"iterator": "__dim1"}, {"iterator": "j", "range": {"type": "named_range", "name": "I"}}]}),
    (X + "dexpr float t = x[1] + 1;", "t", {"type": "dexpr"}),
    ("int __dim1 = 2; " + I3 + "dvar float x[I][j in I] in 0..__dim1 + j;", "x", {"iterators": [
        {"iterator": "__dim1_"}, {"iterator": "j"}]}),
    ("dvar float x in -infinity..maxint;", "x", {"lower_bound": N(float("-inf")), "upper_bound": N(2147483647)}),
]


@pytest.mark.parametrize("model,name,expected", DECLARATIONS)
def test_declaration_shapes(model, name, expected):
    d = decl(parse_model(model), name)
    assert matches(d, expected), d


def test_inline_value_reads_external_data_when_given():
    model = "int n = ...; int m = n + 1; range R = ...; int k = R; float c[1..2] = ...; float z = c[2];"
    tree = parse_model(model, {"n": 4, "R": {"type": "range_data", "start": 1, "end": 9}, "c": [1.5, 2.5]})
    assert decl(tree, "m")["value"] == 5
    assert decl(tree, "k")["value"] == 9
    assert decl(tree, "z")["value"] == 2.5


def test_inline_value_missing_data_is_a_clear_error():
    with pytest.raises(SemanticError) as e:
        parse_model("int n = ...;\nint m = n + 1;")
    assert e.value.lineno == 2
    assert e.value.message.startswith("Parameter 'n' not found")
    assert "Hint:" in e.value.message


def test_assert_is_checked_when_its_values_are_known():
    assert parse_model("int n = 5; assert n > 3; assert sum(i in 1..n) i == 15;")["constraints"] == []
    parse_model("int n = ...; assert n > 3;")  # no data: left to the data
    with pytest.raises(SemanticError, match="Assertion failed"):
        parse_model("int n = ...;\nassert n > 3;", {"n": 1})


def test_top_level_defaults():
    tree = parse_model("dvar float x;")
    # a feasibility problem: its objective comes from no line of the text
    assert tree["objective"] == {"type": "minimize", "expression": {"type": "number", "value": 0}, "lineno": 0}
    assert tree["constraints"] == []
    assert list(tree) == ["declarations", "objective", "constraints"]


def obj(model):
    return parse_model(model)["objective"]


def expr(body, prelude=X + "dvar boolean b; dvar boolean bb[I]; int n = 2; {string} S = ...;\n"
         "tuple T { string f; int g; } {T} TS = ...;\n"):
    return parse_model(prelude + "minimize " + body + ";")["objective"]["expression"]


EXPRESSIONS = [
    ("3", N(3)),
    ("2.5", N(2.5)),
    ("-3", N(-3)),
    ("-x[1]", {"type": "uminus", "value": {"type": "indexed_name", "name": "x", "dimensions": [LIT(1)]}}),
    ("x[1] + 2 * x[2]", {"type": "binop", "op": "+", "left": {"type": "indexed_name"},
                         "right": {"type": "binop", "op": "*", "left": N(2)}}),
    ("x[1] - x[2] - x[3]", {"type": "binop", "op": "-", "left": {"type": "binop", "op": "-"}}),
    ("n", NAME("n")),
    ("b", NAME("b", sem_type="boolean")),
    ("bb[2]", {"type": "indexed_name", "name": "bb", "sem_type": "boolean"}),
    ("(x[1] + 1)", {"type": "parenthesized_expression", "expression": {"type": "binop"}}),
    ("(x[1] <= 2)", {"type": "parenthesized_expression", "sem_type": "boolean",
                     "expression": {"type": "binop", "op": "<=", "sem_type": "boolean"}}),
    ("sum(i in I) x[i]", {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "named_range", "name": "I"}}],
                          "expression": {"type": "indexed_name", "dimensions": [REF("i")]}}),
    ("sum(i in 1..n) x[i]", {"type": "sum", "iterators": [{"iterator": "i", "range": {
        "type": "range_specifier", "start": N(1), "end": NAME("n")}}]}),
    ("sum(i in I, j in I: i < j) x[i]", {"type": "sum", "iterators": [{"iterator": "i"}, {"iterator": "j"}],
                                          "index_constraint": {"type": "binop", "op": "<", "sem_type": "boolean"}}),
    ("sum(i, j in I) x[j]", {"type": "sum", "iterators": [
        {"iterator": "i", "range": {"name": "I"}}, {"iterator": "j", "range": {"name": "I"}}]}),
    ("sum(s in S) 1", {"type": "sum", "iterators": [{"iterator": "s", "range": {"type": "named_set", "name": "S"}}]}),
    ("sum(t in TS) t.g", {"type": "sum", "expression": {"type": "field_access", "field": "g",
                                                        "base": NAME("t", sem_type="T")}}),
    ("sum(t in TS) x[t.g]", {"type": "sum", "expression": {"type": "indexed_name", "dimensions": [
        {"type": "field_access_index", "field": "g", "base": NAME("t", sem_type="T")}]}}),
    ("sum(i in I) x[i] + 1", {"type": "binop", "op": "+", "left": {"type": "sum"}, "right": N(1)}),
    ("min(x[1], x[2], 3)", {"type": "minl", "args": [{"type": "indexed_name"}, {"type": "indexed_name"}, N(3)]}),
    ("max(x[1], 0)", {"type": "maxl", "args": [{"type": "indexed_name"}, N(0)]}),
    ("min(i in I) x[i]", {"type": "min_agg", "iterators": [{"iterator": "i"}], "expression": {"type": "indexed_name"}}),
    ("max(i in I: i > 1) x[i]", {"type": "max_agg", "index_constraint": {"type": "binop"}}),
    ("n > 1 ? x[1] : x[2]", {"type": "conditional", "condition": {"type": "binop", "sem_type": "boolean"},
                             "then": {"type": "indexed_name"}, "else": {"type": "indexed_name"}}),
    ("sqrt(4) * x[1]", {"type": "binop", "left": N(2.0)}),
    ("abs(-n) * x[1]", {"type": "binop", "op": "*", "left": N(2)}),
    ("sum(i in I) sqrt(i) * x[i]", {"type": "sum", "expression": {"type": "binop", "left": {
        "type": "funcall", "name": "sqrt", "args": [NAME("i")]}}}),
    ("x[n]", {"type": "indexed_name", "dimensions": [REF("n")]}),
    ("x[n + 1]", {"type": "indexed_name", "dimensions": [{"type": "binop", "op": "+", "left": NAME("n")}]}),
    ("sum(i in I) (x[i] >= 1)", {"type": "sum", "expression": {"type": "parenthesized_expression",
                                                               "sem_type": "boolean"}}),
    ("infinity", N(float("inf"))),
]


@pytest.mark.parametrize("body,expected", EXPRESSIONS)
def test_expression_shapes(body, expected):
    e = expr(body)
    assert matches(e, expected), e


def test_index_forms():
    tree = parse_model('{string} S = ...; tuple P { int a; int b; } {P} PS = ...;\n'
                       'float c[S] = ...; float d[PS] = ...;\n'
                       'minimize c["a"] + d[<1, 2>];')
    e = tree["objective"]["expression"]
    assert e["left"]["dimensions"] == [{"type": "string_literal", "value": "a"}]
    assert e["right"]["dimensions"] == [{"type": "tuple_literal", "elements": [N(1), N(2)]}]


def test_maximize_and_objective_with_dexpr():
    tree = parse_model(X + "dexpr float tot = sum(i in I) x[i];\nmaximize tot;")
    assert tree["objective"]["type"] == "maximize"
    assert matches(tree["objective"]["expression"],
                   {"type": "parenthesized_expression", "expression": {"type": "sum"}})


def test_indexed_dexpr_is_substituted():
    tree = parse_model(X + "float w[I] = [1, 2, 3];\n"
                       "dexpr float v[i in I] = w[i] * x[i];\n"
                       "subject to { forall(k in I) v[k] <= 1; v[2] >= 0; }")
    inner = tree["constraints"][0]["constraint"]["left"]
    assert inner == {"type": "parenthesized_expression", "expression": {
        "type": "binop", "op": "*",
        "left": {"type": "indexed_name", "name": "w", "dimensions": [REF("k")]},
        "right": {"type": "indexed_name", "name": "x", "dimensions": [REF("k")]}}}
    second = tree["constraints"][1]["left"]["expression"]
    assert second["left"]["dimensions"] == [LIT(2)]
    # the declaration keeps its own body
    assert decl(tree, "v")["expression"]["left"]["dimensions"] == [REF("i")]


def test_indexed_dexpr_expansion_captures_nothing():
    tree = parse_model("range I = 1..2; range J = 1..3; float a[I][J] = [[1, 2, 3], [4, 5, 6]];\n"
                       "dvar float x[J];\n"
                       "dexpr float v[i in I] = sum(j in J) a[i][j] * x[j];\n"
                       "dexpr float w[i in I] = sum(i in J) x[i];\n"
                       "subject to { forall(j in I) v[j] <= 1; forall(k in I) w[k] >= 0; }")
    s = tree["constraints"][0]["constraint"]["left"]["expression"]
    inner = s["iterators"][0]["iterator"]
    assert inner != "j"
    assert s["expression"]["left"]["dimensions"] == [REF("j"), REF(inner)]
    assert s["expression"]["right"]["dimensions"] == [REF(inner)]
    # a loop variable named like one the dexpr binds itself is fine
    parse_model("range J = 1..3; dvar float x[J]; dexpr float d = sum(j in J) x[j];\n"
                "subject to { forall(j in J) d <= x[j]; }")
    # a sum that rebinds the index variable's name keeps its own variable
    t = tree["constraints"][1]["constraint"]["left"]["expression"]
    assert t["iterators"][0]["iterator"] == "i"
    assert t["expression"]["dimensions"] == [REF("i")]


def cons(body, prelude=X + "dvar boolean b; dvar boolean c; int n = 2;\n"):
    return parse_model(prelude + "subject to {\n" + body + "\n}")["constraints"]


C0 = {"type": "constraint", "op": "<=", "left": {"type": "indexed_name"}, "right": N(3)}

CONSTRAINTS = [
    ("x[1] <= 3;", [C0]),
    ("x[1] + x[2] == 2;", [{"type": "constraint", "op": "==", "left": {"type": "binop"}, "right": N(2)}]),
    ("x[1] != 3;", [{"type": "constraint", "op": "!="}]),
    ("cap: x[1] <= 3;", [dict(C0, label="cap")]),
    ("1 <= x[1] <= 3;", [{"type": "constraint", "op": "<=", "left": N(1)},
                        {"type": "constraint", "op": "<=", "right": N(3)}]),
    ("(x[1] <= 3);", [C0]),
    ("forall(i in I) x[i] <= 3;", [{"type": "forall_constraint", "iterators": [{"iterator": "i"}],
                                    "constraint": {"type": "constraint", "op": "<="}}]),
    ("forall(i in I: i > 1) { x[i] <= 3; x[i] >= 0; }", [{
        "type": "forall_constraint", "index_constraint": {"type": "binop", "op": ">", "sem_type": "boolean"},
        "constraints": [{"type": "constraint", "op": "<="}, {"type": "constraint", "op": ">="}]}]),
    ("forall(i in I) ct: x[i] <= 3;", [{"type": "forall_constraint", "constraint": {
        "label_template": {"name": "ct", "iterators": ["i"]}}}]),
    ("forall(i in I) forall(j in I) ct2: x[i] <= x[j];", [{"type": "forall_constraint", "constraint": {
        "type": "forall_constraint", "constraint": {"label_template": {"name": "ct2", "iterators": ["i", "j"]}}}}]),
    ("lim: forall(i in I) forall(j in I) x[i] <= x[j];", [{"type": "forall_constraint", "constraint": {
        "type": "forall_constraint", "constraint": {"label_template": {"name": "lim", "iterators": ["i", "j"]}}}}]),
    ("lim: forall(i in I) { x[i] <= 3; own: x[i] >= 0; }", [{"type": "forall_constraint", "constraints": [
        {"label_template": {"name": "lim", "iterators": ["i"]}},
        {"label_template": {"name": "own", "iterators": ["i"]}}]}]),
    ("x[1] >= 1 => x[2] <= 3;", [{"type": "implication_constraint",
                                  "antecedent": {"type": "constraint", "op": ">="},
                                  "consequent": {"type": "constraint", "op": "<=", "right": N(3)}}]),
    ("(x[1] >= 1) => (x[2] <= 3);", [{"type": "implication_constraint",
                                      "antecedent": {"type": "constraint", "op": ">="},
                                      "consequent": {"type": "constraint", "op": "<="}}]),
    ("b => x[1] <= 3;", [{"type": "implication_constraint",
                          "antecedent": {"type": "constraint", "op": "==", "left": NAME("b", sem_type="boolean"),
                                         "right": N(1)}}]),
    ("x[1] >= 1 && x[2] >= 1 => c;", [{"type": "implication_constraint",
                                       "antecedent": {"type": "and", "sem_type": "boolean"},
                                       "consequent": {"type": "constraint", "op": "==", "right": N(1)}}]),
    ("b || c;", [{"type": "constraint", "op": "==",
                  "left": {"type": "or", "sem_type": "boolean", "left": NAME("b", sem_type="boolean")},
                  "right": {"type": "boolean_literal", "value": True}}]),
    ("!(x[1] <= 3);", [{"type": "constraint", "op": "==",
                        "left": {"type": "not", "sem_type": "boolean", "value": {
                            "type": "parenthesized_expression", "sem_type": "boolean"}},
                        "right": {"type": "boolean_literal", "value": True}}]),
    ("(x[1] <= 1) + (x[2] <= 1) >= 1;", [{"type": "constraint", "op": ">=", "left": {
        "type": "binop", "op": "+", "left": {"type": "parenthesized_expression", "sem_type": "boolean",
                                             "expression": {"type": "binop", "sem_type": "boolean"}}}}]),
    ("b == (x[1] >= 2);", [{"type": "constraint", "op": "==", "right": {
        "type": "parenthesized_expression", "expression": {"sem_type": "boolean"}}}]),
    ("x[1] >= 1 => x[2] >= 1 && x[3] >= 1;", [{"type": "implication_constraint", "consequent": {"type": "and"}}]),
]


@pytest.mark.parametrize("body,expected", CONSTRAINTS)
def test_constraint_shapes(body, expected):
    got = cons(body)
    assert matches(got, expected), got


def test_constraints_keyword_block_and_tuple_loop():
    tree = parse_model("tuple A { string o; string d; } {A} Arcs = ...; dvar float+ f[Arcs];\n"
                       "{string} N = ...; float s[N] = ...;\n"
                       "constraints { forall(n in N) sum(a in Arcs: a.d == n) f[a] <= s[n]; }")
    c = tree["constraints"][0]
    flt = c["constraint"]["left"]["index_constraint"]
    assert flt["left"] == {"type": "field_access", "base": NAME("a", sem_type="A"), "field": "d"}
    assert c["constraint"]["left"]["expression"]["dimensions"] == [REF("a")]


def test_indexed_set_iterator():
    tree = parse_model("range I = 1..3; {int} Succ[I] = ...; dvar float x[I];\n"
                       "subject to { forall(i in I) sum(j in Succ[i]) x[j] <= 1; }")
    it = tree["constraints"][0]["constraint"]["left"]["iterators"][0]
    assert it == {"iterator": "j", "range": {"type": "indexed_set", "name": "Succ", "dimensions": [REF("i")]}}


def test_script_after_constraints_is_skipped_with_warning(caplog):
    model = X + "minimize x[1];\nsubject to { x[1] >= 1; }\nexecute { writeln(\"}{\"); for (var i = 0; i < 3; i++) { } }\n"
    with caplog.at_level(logging.WARNING, logger="vantel.frontend"):
        tree = parse_model(model)
    assert len(tree["constraints"]) == 1
    assert any("execute" in r.getMessage() and "line 5" in r.getMessage() for r in caplog.records)


def test_byte_order_mark_and_crlf_line_ends():
    tree = parse_model("\ufeffint n = 1;\r\n\r\ndvar float x;\r\n")
    assert decl(tree, "x")["lineno"] == 3


def test_comments_and_line_numbers():
    tree = parse_model("/* block\ncomment */\n// line\nint n = 1; // tail\n\ndvar float x;")
    assert decl(tree, "n")["lineno"] == 4
    assert decl(tree, "x")["lineno"] == 6


LINES_MODEL = """range I = 1..3;
dvar float x[I];
dvar boolean b;
minimize
  sum(i in I) x[i];
subject to {
  x[1] <= 3;
  lim:
    x[2] >= 1;
  1 <= x[3] <= 2;
  forall(i in I)
    x[i] >= 0;
  forall(i in I: i > 1) {
    x[i] <= 10;
    b => x[i] >= 1;
  }
  b => x[1] >= 2;
  b || x[1] >= 1;
  forall(i in I) forall(j in I: j < i)
    x[i] - x[j] <= 5;
}
"""


def constraint_nodes(node, out):
    """Every constraint node, at every level, in model order (iterative: trees may be deep)."""
    todo = [node]
    while todo:
        n = todo.pop()
        if isinstance(n, list):
            todo.extend(reversed(n))
        elif isinstance(n, dict):
            if n.get("type") in ("constraint", "forall_constraint", "implication_constraint"):
                out.append(n)
            todo.extend(reversed([v for k, v in n.items() if k not in ("left", "right")
                                  or n.get("type") != "constraint"]))
    return out


def test_every_constraint_node_and_the_objective_carry_their_statement_line():
    tree = parse_model(LINES_MODEL)
    assert tree["objective"]["lineno"] == 4
    got = [(n["type"], n["lineno"]) for n in constraint_nodes(tree["constraints"], [])]
    assert got == [
        ("constraint", 7), ("constraint", 8), ("constraint", 10), ("constraint", 10),
        ("forall_constraint", 11), ("constraint", 12),
        ("forall_constraint", 13), ("constraint", 14),
        ("implication_constraint", 15), ("constraint", 15), ("constraint", 15),
        ("implication_constraint", 17), ("constraint", 17), ("constraint", 17),
        ("constraint", 18),
        ("forall_constraint", 19), ("forall_constraint", 19), ("constraint", 20),
    ]
    assert all(type(n["lineno"]) is int for n in constraint_nodes(tree["constraints"], []))
