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
    # refused by name, with the supported way to write them
    ("dvar float x;\nusing CPLEX;", "Unsupported directive 'using CPLEX': remove it", 2),
    ("int n = 1;\ninclude \"common.mod\";", "Unsupported 'include'", 2),
    ("dvar float x;\nminimize x;\nmain {\n thisOplModel.generate();\n}", "Unsupported main block", 3),
    ("range I = 1..3;\nint a[i in I] = i * 2;", "Unsupported index binding in the declaration of 'a'", 2),
    ("range I = 1..3;\nfloat t[i in I] = ...;", "Unsupported index binding in the declaration of 't'", 2),
    ("range I = 1..3;\nint a[I] = all(i in I) i;", "Unsupported generic array initialiser 'all(...)' for 'a'", 2),
    ("range I = 1..3;\nint a[I] =\n [i : i * 2 | i in I];", "Unsupported generic array initialiser [... | ...]", 3),
    ("int n = 3;\nassert forall(i in 1..n) i > 0;", "Unsupported 'assert forall': write the check as a count", 2),
    ("range I = 1..3;\n{int} S = {1};\ndvar float x[I];\nminimize sum(i in I: i in S) x[i];",
     "Unsupported set membership test 'in'", 4),
    ("range I = 1..3;\n{int} S = {1};\ndvar float x[I];\nsubject to { forall(i in I: i not in S)\n x[i] >= 1; }",
     "Unsupported set membership test 'not in'", 4),
    ("{int} A = {1};\n{int} B = {2};\n{int} C = A union B;", "Unsupported set operator 'union' in 'C'", 3),
    ("{int} A = {1};\n{int} C = {1, 2} inter A;", "Unsupported set operator 'inter' in 'C'", 2),
    ("{int} A = {1};\n{int} B = {2};\ndvar float x;\nminimize sum(i in A diff B) x;", "Unsupported set operator 'diff'", 4),
    ("{int} A = {1};\nint n = card(A symdiff A);", "Unsupported set operator 'symdiff'", 2),
    ("{int} Even = {i | i in 1..10: i mod 2 == 0};", "Unsupported set comprehension", 1),
    ("tuple P { int a; int b; }\n{P} Ps =\n {<i, j> | i in 1..2, j in 1..2};", "Unsupported set comprehension", 3),
    ("dvar float x;\nminimize x;\nsubject to {\n x >= 0 && forall(i in 1..2) x >= i;\n}",
     "Unsupported 'forall' inside an expression", 4),
    ("dvar float x;\nminimize card({1, 2}) * x;", "Unsupported set written in place", 2),
    # values no solver can use, and non-linear terms
    ("dvar float x[1..1" + "0" * 400 + "];", "Unsupported integer 100000000000... (401 characters)", 1),
    ("int n =\n -9223372036854775808;", "Unsupported integer -9223372036854775808", 2),
    ("float f = 1e999;", "Unsupported number 1e999: it is beyond the range of floats", 1),
    ("dvar float+ x;\nminimize sqrt(x);", "Unsupported function 'sqrt' over decision variables", 2),
    ("dvar float+ x;\ndexpr float r = sqrt(2 * x + 1);", "Unsupported function 'sqrt' over decision variables", 2),
    ('{int} S = {1,\n "1"};', "Type mismatch in arithmetic: 'S' is declared a set of int but its value is '1'", 2),
    ("tuple T { int a; float b; }\n{T} S = {<1, 2>,\n <1, 2.0>};", "Duplicate element (1, 2.0) in the set 'S'", 3),
    ("tuple K { key int id; string n; }\n{K} S = {<1, \"a\">, <1, \"b\">};",
     "Duplicate key (1,) in the set 'S': tuples of type 'K' must differ in their key fields ('id')", 2),
    ("// nothing here\n\n", "Empty model", 3),
    ("", "Empty model", 1),
    # a lone surrogate is no character (it has no UTF-8 form)
    ('{string} S = {"\ud800"};', "The model text holds a lone surrogate (U+D800)", 1),
    ("dvar float x;\nminimize x;\n// \udfff\n", "The model text holds a lone surrogate (U+DFFF)", 3),
]


# Where in its line a syntax error or an undeclared name stands: the column of the token's first
# character, counted in characters (not bytes) by hand; no column for the other errors the parser
# finds beyond the tokens.
@pytest.mark.parametrize("parse, text, line, column", [
    (parse_model, "int n = 3\ndvar float x;", 2, 1),
    (parse_model, "dvar float x;\nminimize x +;", 2, 13),
    (parse_model, "int n = 3;\nfloat @ = 2;", 2, 7),
    (parse_model, "// é è\nint n = 3;  float  é = 2;", 2, 20),  # é is one character, two bytes
    (parse_model, 'int n = 3;\nstring s = "abc', 2, 12),  # the string that is never closed
    (parse_model, "int n = 1;\n  /* open comment\n\n", 2, 3),
    (parse_model, "dvar float x;\nsubject to {\n x >= 1;", 3, 9),  # the end of the text
    (parse_model, "12abc", 1, 1),
    (parse_data, "n = 3;\nm = 1 k;", 2, 7),
    (parse_data, "n = 3;\nm", 2, 2),
    (parse_data, "n = 3 m = 4;", 1, 7),
    (parse_data, "n = 3;\n m = #;", 2, 6),
    (parse_model, "dvar float x;\nsubject to {\n x >= 1;\n y <= 2;\n}", 4, 2),
    (parse_model, "dvar float x in 0..1;\nmaximize x +  yy;", 2, 15),
    (parse_model, "dvar float x[K];", 1, 14),
    (parse_model, "{pair} P = ...;", 1, 2),
    (parse_model, "tuple t { int a; }\n{t} T = ...;\ndvar float x[T];\nminimize sum(e in T) e.b * x[e];", 4, 24),
    (parse_model, "dvar float x;\nminimize x;\nsubject to { forall(i in R) x >= i; }", 3, 26),
    (parse_model, "int n = 3;\nint m = n / 0;", 2, None),
])
def test_syntax_errors_know_their_column(parse, text, line, column):
    with pytest.raises(SemanticError) as e:
        parse(text)
    assert e.value.lineno == line and getattr(e.value, "column", None) == column, e.value.message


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
    ('S = {"a",\n "a"};', "Duplicate element 'a' in a set of the data of 'S'", 1),
    ("T = {<1, 2>, <1, 2>};", "Duplicate element (1, 2) in a set of the data of 'T'", 1),
    ("n = 2;\nSs = [{1}, {2, 2}];", "Duplicate element 2 in a set of the data of 'Ss'", 2),
    ("k = #[ [1]: 2 ]#;", "Syntax error in .dat file at or near token ':'", 1),
    ("k = #[ <1, [2]>: 2 ]#;", "Syntax error in .dat file at or near token ':'", 1),
    ("k = [1, a: 2];", "Syntax error in .dat file at or near token ':'", 1),
    ("n = 1;\nn2 = 1" + "0" * 400 + ";", "Unsupported integer 100000000000... (401 characters)", 2),
    ("R = 1..100000000000000000000;", "Unsupported integer 100000000000000000000", 1),
    ("n = 1e999;", "Unsupported number 1e999", 1),
    ("a = [1,\n [\"x\", 2]];\nS = {1, \"1\"};", "Type mismatch in the data for 'S': a set in .dat file mixes a number and a string", 3),
    ("S = {<1, 2>, 3};", "Type mismatch in the data for 'S': a set in .dat file mixes a tuple and a number", 1),
    ('n = 1;\nSheetConnection sh("data.xlsx");', "Unsupported SheetConnection in .dat file", 2),
    ('DBConnection db("odbc", "x");', "Unsupported DBConnection in .dat file", 1),
    ('S from SheetRead(sh, "A1:A4");', "Unsupported data source 'S from SheetRead' in .dat file", 1),
    ('n = 1;\nx to SheetWrite(sh, "B1");', "Unsupported data target 'x to SheetWrite' in .dat file", 2),
    ("n = f(1);", "Unsupported function call 'f(...)' in .dat file", 1),
    ('include "more.dat";', "Unsupported include in .dat file", 1),
    ("prepare { n = 1; }", "Unsupported prepare block in .dat file", 1),
    ("n = 1;\nm = 2 * 3;", "Unsupported computed value in .dat file", 2),
    ('n = 1;\nS = {"\ud800"};', "The data text holds a lone surrogate (U+D800)", 2),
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


SYNTAX_HINT = "Hint: check the text just before this token"


@pytest.mark.parametrize("model,start,line", [
    ("int n = 3\ndvar float x;", "Syntax error at or near token 'dvar': expected ';'", 2),
    ("dvar float x;\nminimize (x + 1;", "Syntax error at or near token ';': expected ')'", 2),
    ("dvar float x;\nsubject to {\n x >= 1\n x <= 2;\n}", "Syntax error at or near token 'x': expected ';'", 4),
    ("range I = 1..3;\ndvar float x[1..3;", "Syntax error at or near token ';': expected ']'", 2),
    ("int n = 3;\nn = 4;", "Syntax error at or near token 'n': expected a declaration", 2),
    ("dvar foo x;", "Syntax error at or near token 'foo': expected a variable type", 1),
    ("int n = 3;\nfloat @ = 2;", "Syntax error at or near token '@': illegal character", 2),
    ("dvar float x;\nminimize x + ;", "Syntax error at or near token ';': expected a number, a name or '('", 2),
    ("dvar float x;\nsubject to { 1 <= x <= 2 <= 3; }", "Syntax error at or near token '<='", 2),
])
def test_syntax_errors_get_a_syntax_hint(model, start, line):
    with pytest.raises(SemanticError) as e:
        parse_model(model)
    assert e.value.message.startswith(start), e.value.message
    assert e.value.lineno == line
    assert SYNTAX_HINT in e.value.message
    assert "filtered declarations" not in e.value.message

