"""Errors in model and data text: the message start (which picks the repair hint) and the line."""
import pytest

from vantel._frontend import parse_data, parse_model
from vantel.wrenfold import SemanticError

MODEL_ERRORS = [
    ("int n = 3\ndvar float x;", "Syntax error at or near token 'dvar'", 2),
    ("dvar float x;\nminimize x +;", "Syntax error at or near token ';'", 2),
    ("dvar float x;\nsubject to {\n x >= 1;", "Syntax error at end of file", 3),
    ("int n = 3;\nfloat @ = 2;", "Syntax error at or near token '@'", 2),
    ('string s = "abc', "Syntax error at end of file", 1),
    ("int n = 1;\n/* open comment\n\n", "Syntax error at end of file", 2),
    ("range R = 1..2.5;", "Range bounds must be integer-valued", 1),
    ("float f = 2.0;\nrange R = 1..f;", "Range bounds must be integer-valued", 2),
    ("dvar float x[1..3.5];", "Range bounds must be integer-valued", 1),
    ("range R = -1..5;", "Range bounds must be non-negative literals", 1),
    ("dvar float x[1..3];\nminimize x[-1];", "Negative literal indices are not allowed", 2),
    ('dvar float x;\nminimize x + "a";', "Type mismatch in arithmetic", 2),
    ('{string} S = ...;\ndvar float x[S];\nsubject to { forall(s in S) x[s] >= s; }', "Type mismatch in comparison", 3),
    ('dvar float x;\nsubject to {\n x >= 1;\n y <= 2;\n}', "Undeclared symbol 'y'", 4),
    ("dvar float x[K];", "Undeclared symbol 'K'", 1),
    ("dvar float x;\nsubject to { forall(i in J) x >= i; }", "Undeclared symbol 'J'", 2),
    ("dvar float x;\nminimize abs(x);", "Unsupported function 'abs'", 2),
    ("dvar float x;\nminimize foo(x);", "Unsupported function 'foo'", 2),
    ("range I = 1..3; dvar float x[I];\nsubject to { forall(i in I: i + 1) x[i] >= 0; }",
     "Condition does not evaluate to boolean", 2),
    ("dvar float x;\nminimize x;\nsubject to {\n  x + 1;\n}", "Condition does not evaluate to boolean", 4),
    ("int n = 2;\ndvar float x;\nminimize n ? x : 0;", "Condition does not evaluate to boolean", 3),
    ("int n = 1 / 0;", "Division by zero", 1),
    ("int n = 7 / 2;", "Type mismatch in arithmetic", 1),
    ("execute { n = 3; }\ndvar float x;", "Unsupported execute block before the objective", 1),
    ("dvar float x;\nminimize x;\nexecute { }\nsubject to { x >= 1; }", "Unsupported script block", 3),
    ("using CP;\ndvar int x;", "Unsupported directive 'using CP': constraint programming", 1),
    ("range I = 1..2;\nconstraint ct[I];", "Unsupported constraint declaration", 2),
    ("dvar float x;\ndvar int x;", "Duplicate declaration of 'x'", 2),
    ("range I = 1..3; dvar float x[I];\nminimize x;", "Wrong number of indices for 'x'", 2),
    ("range I = 1..3; dvar float x[I];\nminimize x[1][2];", "Wrong number of indices for 'x'", 2),
    ("tuple T { int a; } {T} S = ...; dvar float x;\nsubject to { forall(t in S) x >= t.b; }",
     "Undeclared symbol 'b'", 2),
    ("dvar float x;\nsubject to { if (1 > 0) { x >= 1; } }", "Unsupported 'if' statement", 2),
    ("dvar float x;\nminimize x mod 2;", "Unsupported operator 'mod'", 2),
    ("dvar interval t;", "Unsupported decision variable type 'interval'", 1),
    ("dvar float x;\nminimize x;\nmaximize x;", "Unsupported second objective", 3),
    ("tuple T { int a; }\nT p = ...;", "Unsupported tuple parameter 'p'", 2),
    ("12abc", "Syntax error at or near token '12abc'", 1),
    ("range I = 1..3;\nint c[I] = [1, 2];", "Wrong number of values for 'c'", 2),
    ("{string} S = {\"a\"};\nint c[S][1..2] = [[1, 2, 3]];", "Wrong number of values for 'c'", 2),
    ("range I = 1..3; dvar float x[I]; int c[I] = ...;\nminimize sum(i in I) abs(c[i]) * x[i];",
     "Unsupported function 'abs' over decision variables or loop variables", 2),
    ("tuple T { int a; int b; } {T} S = ...; dvar float x;\nsubject to { forall(<a, b> in S) x >= a; }",
     "Unsupported tuple pattern", 2),
    ("int n = ...;\nint k = card(S);", "Undeclared symbol 'S'", 2),
    ("int n = 100000;\nint t = sum(i in 1..n, j in 1..n) 1;", "Unsupported size", 2),
    ("{int} S = asSet(1..1000000000);", "Unsupported size", 1),
    ("int n = 2;\nassert n > 3;", "Assertion failed", 2),
    ("range J = 1..3; int j = 2; dvar float x[J];\ndexpr float d = x[j];\n"
     "subject to { forall(j in J)\n d <= 1; }", "Unsupported use of dexpr 'd' inside a loop over 'j'", 4),
    ("range J = 1..3; float w[J] = [1, 2, 3]; dvar float x[J];\ndexpr float d[k in J] = w[k] * x[k];\n"
     "subject to { forall(w in J)\n d[w] <= 1; }", "Unsupported use of dexpr 'd' inside a loop over 'w'", 4),
    ("range I = 1..3; dvar float x[I]; dvar int k;\nminimize sum(i in I: x[i] >= 1) x[i];",
     "Unsupported filter over decision variables", 2),
    ("dvar int k; dvar float x[1..3];\nminimize sum(i in 1..k) x[i];", "Range bounds must be integer-valued", 2),
    ("dvar int k; float c[1..3] = ...; dvar float x;\nminimize c[k] * x;", "Unsupported index expression type", 2),
    ("dvar float x;\ndvar float y in 0..x;", "Unsupported bound of 'y'", 2),
    ("range I = 1..2; dvar float x[I];\nassert x[1] >= 0;", "Unsupported assert", 2),
    ("range I = 1..2; dvar float x[I];\nminimize sum(ordered i, j in I) x[i];", "Unsupported 'ordered'", 2),
    ("{int} S = {1, 2,\n 1};", "Duplicate element 1 in the set 'S'", 2),
    ("{int} S = asSet(1..100000000000000000000000);", "Unsupported integer 100000000000", 1),
    ("float f = 10.0 * 1e308;\nint i = floor(f);", "Unsupported value for 'i'", 2),
    ("int n = 1;\nfloat f = 1" + "0" * 400 + " * 1.5;", "Unsupported integer 100000000000... (401 characters)", 2),
    ("dvar float x;\nminimize sum(i in {1, 2}) x;", "Unsupported iteration over a set written in place", 2),
]


@pytest.mark.parametrize("model,start,line", MODEL_ERRORS)
def test_model_errors(model, start, line):
    with pytest.raises(SemanticError) as e:
        parse_model(model)
    assert e.value.message.startswith(start), e.value.message
    assert e.value.lineno == line
    assert str(e.value).startswith(f"Semantic Error (Line {line}): {start}")


DATA_ERRORS = [
    ("n = 3", "Syntax error in .dat file at end of file", 1),
    ("a = [1, 2,\n 3", "Syntax error in .dat file at end of file", 2),
    ("n = 3;\ndvar float x;", "Syntax error in .dat file at or near token 'float'", 2),
    ("n = ;", "Syntax error in .dat file at or near token ';'", 1),
    ('n = 3;\nm = {\\"a\\"};', "Illegal character in .dat file", 2),
    ("n = 3;\n\nm = 4 @;", "Illegal character in .dat file", 3),
    ("R = 1..2.5;", "Range bounds must be integer-valued", 1),
    ("n = 1;\nn = 2;", "Duplicate data entry 'n'", 2),
    ('S = {"a",\n "a"};', "Duplicate element 'a' in a set", 1),
    ("T = {<1, 2>, <1, 2>};", "Duplicate element (1, 2) in a set", 1),
    ("k = #[ [1]: 2 ]#;", "Syntax error in .dat file at or near token ':'", 1),
    ("k = #[ <1, [2]>: 2 ]#;", "Syntax error in .dat file at or near token ':'", 1),
    ("k = [1, a: 2];", "Syntax error in .dat file at or near token ':'", 1),
]


@pytest.mark.parametrize("text,start,line", DATA_ERRORS)
def test_data_errors(text, start, line):
    with pytest.raises(SemanticError) as e:
        parse_data(text)
    assert e.value.message.startswith(start), e.value.message
    assert e.value.lineno == line


@pytest.mark.parametrize("text,hint", [
    ("n = 3", "missing a closing delimiter"),
    ("n = 3; dvar float x;", ".dat files must contain plain data assignments"),
    ("n = @;", "plain Vantel .dat syntax"),
])
def test_data_errors_carry_their_hint(text, hint):
    with pytest.raises(SemanticError) as e:
        parse_data(text)
    assert hint in e.value.message


@pytest.mark.parametrize("fn", [parse_model, parse_data])
def test_arguments_must_be_text(fn):
    with pytest.raises(TypeError):
        fn(b"int n = 3;")
    with pytest.raises(TypeError):
        fn(None)


def test_data_argument_must_be_a_dict():
    with pytest.raises(TypeError, match="expected dict, got list"):
        parse_model("int n = 3;", [("n", 3)])
    from collections import OrderedDict
    assert parse_model("int n = ...; int m = n;", OrderedDict(n=2))["declarations"][1]["value"] == 2
