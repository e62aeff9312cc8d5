"""No input crashes or hangs the interpreter: every failure is a SemanticError with a line."""
import random

import pytest

from vantel._frontend import parse_data, parse_model
from vantel.wrenfold import SemanticError

MODELS = [
    """
range I = 1..3;
{string} S = ...;
tuple Arc { string o; string d; float c; }
{Arc} Arcs = ...;
int n = 2 * 3;
float w[I] = [1.5, 2, 3];
dvar float+ x[i in I] in 0..w[i];
dvar boolean b[S];
dexpr float cost = sum(a in Arcs) a.c * x[1] + sum(i in I: i > 1) w[i] * x[i];
minimize cost;
subject to {
  forall(i in I) ct: x[i] <= n;
  forall(s in S) b[s] => x[1] >= 1;
  b["a"] || !(x[2] <= 3);
  0 <= x[3] <= 5;
  c2: max(x[1], x[2]) >= (n > 1 ? 1 : 0) + min(i in I) w[i];
}
execute { writeln(cost); }
""",
    """
/* transport */
{string} Cities = {"NY", "LA"};
float supply[Cities] = [10, 20];
dvar float+ ship[Cities][Cities];
maximize sum(c, d in Cities: c != d) ship[c][d];
constraints { forall(c in Cities) sum(d in Cities) ship[c][d] <= supply[c]; }
""",
]

DATA = """
n = 3; f = -2.5e-3; s = "a\\"b";
a = [1, 2, [3, 4]];
S = {"a", "b"};
T = {<1, "x">, <2, "y">};
R = 1..5;
k = #[ "a": 1, <1, 2>: [1, 2] ]#;
"""


def check(fn, text):
    try:
        fn(text)
    except SemanticError as e:
        assert isinstance(e.lineno, int) and e.lineno >= 1, e
        assert e.message


@pytest.mark.parametrize("model", MODELS)
def test_every_prefix_of_a_model(model):
    parse_model(model)  # the whole model is valid
    for k in range(len(model)):
        check(parse_model, model[:k])


def test_every_prefix_of_a_data_file():
    parse_data(DATA)
    for k in range(len(DATA)):
        check(parse_data, DATA[:k])


@pytest.mark.parametrize("make", [
    lambda n: "dvar float x;\nminimize " + "(" * n + "x" + ")" * n + ";",
    lambda n: "dvar float x;\nminimize " + "-" * n + "x;",
    lambda n: "dvar boolean x;\nminimize " + "!" * n + "x;",
    lambda n: "range I = 1..2; dvar float x[I];\nminimize " + "sum(i in I) " * n + "x[1];",
    lambda n: "dvar float x;\nsubject to {" + "forall(i in 1..2) {" * n + "x >= 1;" + "}" * n + "}",
    lambda n: "dvar float x;\nsubject to {" + "forall(i in 1..2) " * n + "x >= 1; }",
    lambda n: "dvar float x;\nminimize " + "1 > 0 ? " * n + "x" + " : 0" * n + ";",
    lambda n: "{int} S = ...; float c[S] = ...;\nminimize " + "c[" * n + "1" + "]" * n + ";",
    lambda n: "dvar float x;\nminimize " + "x <= 1 => " * n + "x >= 0;",
])
def test_deep_nesting_is_a_clear_error(make):
    with pytest.raises(SemanticError) as e:
        parse_model(make(100_000))
    assert e.value.lineno >= 1
    try:
        parse_model(make(20))  # moderate nesting parses (or fails on its meaning, not its depth)
    except SemanticError as e:
        assert "nesting" not in e.message


def test_deep_data_nesting_is_a_clear_error():
    with pytest.raises(SemanticError, match="nesting"):
        parse_data("a = " + "[" * 100_000 + "1" + "]" * 100_000 + ";")
    assert parse_data("a = " + "[" * 50 + "1" + "]" * 50 + ";")


def test_long_flat_inputs_need_no_recursion():
    n = 50_000
    tree = parse_model("dvar float x;\nminimize " + " + ".join(["x"] * n) + ";")
    assert tree["objective"]["expression"]["op"] == "+"
    assert len(parse_data("a = [" + ", ".join(["1"] * n) + "];")["a"]) == n


def test_random_token_soup():
    rng = random.Random(1234)
    alphabet = ["int", "float", "dvar", "range", "{", "}", "[", "]", "(", ")", "<", ">", "..", "...",
                "=", ";", ",", ":", "x", "I", "S", "1", "2.5", '"s"', "sum", "forall", "in", "minimize",
                "subject", "to", "=>", "&&", "||", "!", "-", "+", "*", "/", "?", ".", "#[", "]#", "\n",
                "tuple", "dexpr", "execute", "max", "min", "@", "\\", "/*", "//", "\x00", "é"]
    for _ in range(3000):
        text = " ".join(rng.choice(alphabet) for _ in range(rng.randint(1, 30)))
        check(parse_model, text)
        check(parse_data, text)


def test_long_dexpr_expansion_never_overflows():
    n = 200_000
    model = "dvar float x;\ndexpr float e = " + " + ".join(["x"] * n) + ";\nminimize e;"
    try:
        parse_model(model)
    except SemanticError as e:
        assert e.message.startswith("Unsupported nesting depth")


@pytest.mark.parametrize("fn,text", [
    (parse_model, "dvar float x;\nminimize " + "(" * 190 + "x" + ")" * 190 + ";"),
    (parse_data, "a = " + "[" * 190 + "]" * 190 + ";"),
])
def test_small_thread_stacks_get_an_error_not_a_crash(fn, text):
    import threading

    outcome = []

    def work():
        try:
            fn(text)
            outcome.append("parsed")
        except SemanticError as e:
            outcome.append(e.message)

    old = threading.stack_size(256 * 1024)
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert outcome and (outcome[0] == "parsed" or outcome[0].startswith("Unsupported nesting depth")
                        or "nesting" in outcome[0])


def test_module_serves_one_interpreter():
    import subprocess
    import sys
    import textwrap

    pytest.importorskip("_interpreters")
    code = textwrap.dedent("""
        import vantel._frontend
        import _interpreters
        iid = _interpreters.create()
        err = _interpreters.exec(iid, "import vantel._frontend")
        print(err.type.__name__ if err else None)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ImportError"


def test_mutated_models_fail_cleanly():
    import re

    rng = random.Random(4321)
    pieces = [re.findall(r"\w+|[^\w\s]", m) for m in MODELS]
    extra = ["(", ")", "[", "]", "{", "}", "<", ">", ",", ";", ":", "..", "=>", "?", "!", "-", "x", "i",
             "I", "S", "1", "0", "2.5", '"a"', "sum", "forall", "in", "dexpr", "float", "int", "dvar",
             "boolean", "tuple", "Arc", "b", "n", "card", "sqrt", "abs", "max", "min", "&&", "||", "."]
    for _ in range(1500):
        toks = list(rng.choice(pieces))
        for _ in range(rng.randint(1, 4)):
            k = rng.randrange(len(toks))
            action = rng.random()
            if action < 0.4:
                del toks[k]
            elif action < 0.8:
                toks.insert(k, rng.choice(extra))
            else:
                toks.insert(k, toks[rng.randrange(len(toks))])
        check(parse_model, " ".join(toks))
