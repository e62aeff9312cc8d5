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


def test_long_dexpr_expansion_is_copied_without_recursion():
    n = 200_000
    model = "dvar float x;\ndexpr float e = " + " + ".join(["x"] * n) + ";\nminimize e;"
    e = parse_model(model)["objective"]["expression"]["expression"]
    terms = 1
    while e["type"] == "binop":  # left-deep: one term per step of the spine
        assert e["right"] == {"type": "name", "value": "x"}
        terms += 1
        e = e["left"]
    assert terms == n


def run_isolated(code, timeout=300):
    """Runs code in a fresh interpreter: a crash there fails the test instead of ending the run."""
    import subprocess
    import sys
    import textwrap

    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stderr[-2000:]}"
    return out.stdout.split()


def in_thread(stack_kib, body):
    """Code that runs `body` (a function named work) on a thread with the given stack, or on the main thread."""
    return body + (f"""
import threading
threading.stack_size({stack_kib} * 1024)
t = threading.Thread(target=work)
t.start()
t.join()
""" if stack_kib else "\nwork()\n")


# Each model reaches a different walk of the front end with one long written-out sum.
FLAT = {
    "objective": "dvar float x[1..{n}];\nminimize {terms};",
    "difference": "dvar float x[1..{n}];\nminimize {minus};",
    "dexpr": "dvar float x[1..{n}];\ndexpr float e = {terms};\nminimize e;",
    "indexed_dexpr": "dvar float x[1..{n}];\ndexpr float e[i in 1..2] = i * ({terms});\nminimize e[2];",
    "inline_value": "int v = {ones};",
    "two_sided": "dvar float x[1..{n}];\nsubject to {{ 0 <= {terms} <= 5; }}",
    "filter": "range I = 1..3;\ndvar float x[1..{n}];\nminimize sum(i in I: i <= {ones}) x[i];",
    "bound": "dvar float y[1..3] in 0..{ones};",
    "index": "dvar float x[1..{n}];\nminimize x[{ones}];",
    "folded_call": "dvar float x;\nminimize abs({ones}) * x;",
    "logic": "dvar boolean x[1..{n}];\nsubject to {{ {ors}; }}",
}

FLAT_CODE = """
from vantel._frontend import parse_model
n = N
fill = dict(n=n, terms=" + ".join(f"x[{i}]" for i in range(1, n + 1)),
            minus=" - ".join(f"x[{i}]" for i in range(1, n + 1)),
            ones=" + ".join(["1"] * n), ors=" || ".join(f"x[{i}]" for i in range(1, n + 1)))
def work():
    for name, model in CASES.items():
        tree = parse_model(model.format(**fill))
        if name == "inline_value":
            print(name, tree["declarations"][0]["value"])
        elif name == "folded_call":
            print(name, tree["objective"]["expression"]["left"]["value"])
        else:
            print(name, "ok")
"""


@pytest.mark.parametrize("stack_kib, n", [(0, 3500), (1024, 3500), (512, 20000)])
def test_flat_sum_in_every_walk(stack_kib, n):
    # 0: the main thread; 1024, 512: threads with small stacks. Each tree is
    # released on the thread that parsed it: 20,000 nested nodes are more
    # than CPython's trashcan lets a 512 KiB stack free by recursion.
    out = run_isolated(in_thread(stack_kib, f"CASES = {FLAT!r}\nN = {n}\n" + FLAT_CODE))
    expected = {name: "ok" for name in FLAT}
    expected.update(inline_value=str(n), folded_call=str(n))  # 1 + 1 + ... + 1, n times
    assert dict(zip(out[::2], out[1::2])) == expected


# A long chain given up half-way: what was built is released on the thread.
BROKEN_CHAINS = {
    "sum_then_syntax_error": "dvar float x[1..{n}];\nminimize {terms} + ;",
    "sum_then_type_error": "dvar float x[1..{n}];\nminimize {terms} + \"a\";",
    "third_comparison": "dvar float x[1..{n}];\nsubject to {{ 0 <= {terms} <= 5 <= 7; }}",
    "or_chain_then_syntax_error": "dvar boolean x[1..{n}];\nsubject to {{ {ors} || ; }}",
    "and_chain_then_syntax_error": "dvar boolean x[1..{n}];\nsubject to {{ {ands} && ; }}",
    "dexpr_copies_beyond_the_budget": "dvar float x[1..{n}];\ndexpr float e0 = {terms};\n{doubling}minimize e20;",
}

BROKEN_CODE = """
from vantel._frontend import parse_model
from vantel.wrenfold import SemanticError
n = 20000
fill = dict(n=n, terms=" + ".join(f"x[{i}]" for i in range(1, n + 1)),
            ors=" || ".join(f"x[{i}] == 1" for i in range(1, n + 1)),
            ands=" && ".join(f"x[{i}] == 1" for i in range(1, n + 1)),
            doubling="".join(f"dexpr float e{i} = e{i - 1} + e{i - 1};\\n" for i in range(1, 21)))
def work():
    for name, model in CASES.items():
        try:
            parse_model(model.format(**fill))
            print(name, "parsed")
        except SemanticError as e:
            print(name, "refused")
"""


def test_long_chains_given_up_half_way_are_released_on_a_small_stack():
    out = run_isolated(in_thread(512, f"CASES = {BROKEN_CHAINS!r}\n" + BROKEN_CODE))
    assert dict(zip(out[::2], out[1::2])) == {name: "refused" for name in BROKEN_CHAINS}


NESTED_400 = [
    "dvar float x;\nminimize " + "(" * 400 + "x" + ")" * 400 + ";",
    "dvar float x;\nminimize " + "-" * 400 + "x;",
    "range I = 1..2; dvar float x[I];\nminimize " + "sum(i in I) " * 400 + "x[1];",
    "dvar float x;\nsubject to {" + "forall(i in 1..2) {" * 400 + "x >= 1;" + "}" * 400 + "}",
    "dvar float x;\nminimize " + "1 > 0 ? " * 400 + "x" + " : 0" * 400 + ";",
    "dvar float x;\nsubject to { " + "x <= 1 => " * 400 + "x >= 0; }",
    "int v = " + "(" * 400 + "1" + ")" * 400 + ";",
    "dvar float x;\ndexpr float d = " + "(" * 400 + "x" + ")" * 400 + ";\nminimize d + d;",
]

NESTED_CODE = """
from vantel._frontend import parse_model
from vantel.wrenfold import SemanticError
def work():
    for model in MODELS:
        try:
            parse_model(model)
            print("parsed")
        except SemanticError as e:
            print("nesting" if "nested too deeply" in e.message and e.lineno else "other")
"""


def test_deep_nesting_on_a_512_kib_thread_is_an_error_or_a_tree():
    out = run_isolated(in_thread(512, f"MODELS = {NESTED_400!r}\n" + NESTED_CODE))
    assert len(out) == len(NESTED_400) and set(out) <= {"parsed", "nesting"}


@pytest.mark.parametrize("call", [
    'parse_model("dvar float x;\\nminimize " + "(" * 190 + "x" + ")" * 190 + ";")',
    'parse_data("a = " + "[" * 190 + "]" * 190 + ";")',
    'parse_model("dvar float x;\\nminimize " + "(" * 100000 + "x" + ")" * 100000 + ";")',
])
def test_small_thread_stacks_get_an_error_not_a_crash(call):
    body = f"""
from vantel._frontend import parse_data, parse_model
from vantel.wrenfold import SemanticError
def work():
    try:
        {call}
        print("parsed")
    except SemanticError as e:
        print("nesting" if "nested too deeply" in e.message else "other")
"""
    assert run_isolated(in_thread(256, body)) in (["parsed"], ["nesting"])



@pytest.mark.parametrize("stack_kib", [64, 128, 160])
def test_stacks_smaller_than_the_reserve_are_guarded_too(stack_kib):
    # Below the front end's usual stack reserve the guard keeps half the
    # stack instead of giving up: deep models are refused, small ones parse.
    models = ["dvar float x;\nminimize x + 1;"] + NESTED_400
    out = run_isolated(in_thread(stack_kib, f"MODELS = {models!r}\n" + NESTED_CODE))
    assert len(out) == len(models) and out[0] == "parsed" and set(out[1:]) <= {"parsed", "nesting"}

DOUBLING_CODE = """
import resource
from vantel._frontend import parse_model
from vantel.wrenfold import SemanticError
import os
if "asan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer reserves far more address space
    resource.setrlimit(resource.RLIMIT_AS, (2 * 1024 ** 3, 2 * 1024 ** 3))
def model(k):
    return ("dvar float x;\\ndexpr float e0 = x;\\n"
            + "".join(f"dexpr float e{i} = e{i - 1} + e{i - 1};\\n" for i in range(1, k + 1))
            + f"minimize e{k};\\n")
try:
    parse_model(model(22))
    print("parsed 0")
except SemanticError as e:
    print(e.message.split(":")[0].replace(" ", "_"), e.lineno)
todo, leaves = [parse_model(model(10))["objective"]["expression"]], 0
while todo:
    n = todo.pop()
    if isinstance(n, dict):
        leaves += n.get("type") == "name"
        todo.extend(n.values())
print(leaves)
"""


def test_dexpr_that_doubles_at_each_step_is_refused_not_a_crash():
    # e22 would hold 2**22 copies of x; under a 2 GiB address space the
    # expansion stops with an error instead of exhausting memory.
    refused, line, leaves = run_isolated(DOUBLING_CODE)
    assert refused == "Unsupported_size" and 3 <= int(line) <= 24
    assert int(leaves) == 2 ** 10  # e10 is x added to itself 2**10 times


NOMEM_MODEL = """
range I = 1..3;
{string} S = ...;
tuple Arc { key string o; string d; float c; }
{Arc} Arcs = ...;
int n = 2 * 3;
float w[I] = [1.5, 2, 3];
int k = ...;
float c[S] = ...;
dvar float+ x[i in I] in 0..w[i];
dvar boolean b[S];
dexpr float cost = sum(a in Arcs) a.c * x[1] + sum(i in I: i > 1) w[i] * x[i];
dexpr float part[i in I] = w[i] * x[i];
minimize cost + part[2];
subject to {
  forall(i in I) ct: x[i] <= n;
  forall(s in S) b[s] => x[1] >= 1;
  b["a"] || !(x[2] <= 3);
  0 <= x[3] <= 5;
  c2: max(x[1], x[2]) >= (n > 1 ? 1 : 0) + min(i in I) w[i] + c["a"];
}
"""

NOMEM_DATA = """
S = {"a", b};
Arcs = {<"a", "b", 2.5>, <"b", "a", 1>};
k = 3.0;
c = #["a": 1, b: 2]#;
"""

NOMEM_CODE = """
import collections, _testcapi
from vantel._frontend import parse_data, parse_model
from vantel.wrenfold import SemanticError
def attempt(model, k):
    _testcapi.set_nomemory(k, k + 1)
    try:
        parse_model(model, parse_data(DATA))
    finally:
        _testcapi.remove_mem_hooks()
for model in MODELS:
    seen = collections.Counter()
    for k in range(1, 3000):
        try:
            attempt(model, k)
            seen["ok"] += 1
        except (MemoryError, SemanticError) as e:
            seen[type(e).__name__] += 1
        except BaseException as e:
            seen["bad:" + type(e).__name__] += 1
    print(",".join(f"{key}={n}" for key, n in sorted(seen.items())))
"""


def test_failed_allocations_raise_memory_error_never_crash():
    pytest.importorskip("_testcapi")
    # Fails one allocation at a time, from the first to past the last, while
    # reading a data file and parsing a model that uses most of the front end;
    # the second model ends in an error, so the error's own allocations fail too.
    models = [NOMEM_MODEL, NOMEM_MODEL.replace("c2: max", "c2: y + max")]
    clean, failing = run_isolated(f"MODELS = {models!r}\nDATA = {NOMEM_DATA!r}\n" + NOMEM_CODE, timeout=600)
    clean, failing = dict(kv.split("=") for kv in clean.split(",")), dict(kv.split("=") for kv in failing.split(","))
    assert set(clean) == {"MemoryError", "ok"} and int(clean["MemoryError"]) > 100
    assert set(failing) == {"MemoryError", "SemanticError"} and int(failing["MemoryError"]) > 100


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


CALLBACK_CODE = """
from vantel._frontend import parse_model
from vantel.wrenfold import SemanticError
data = {}
class L(list): pass
class D(dict): pass
class Clears:
    # an int-like value that empties the data dict when it is converted
    def __index__(self):
        data.clear()
        return 1
class Name(str):
    # a set element that empties its own set when compared
    __hash__ = str.__hash__
    def __eq__(self, other):
        data["S"].clear()
        return False
CASES = [
    ("range I = 1..3;\\nint c[I] = ...;", lambda: L([Clears(), 2, 3]), "c"),
    ("{int} c = ...;", lambda: L([Clears(), 2, 3]), "c"),
    ("range I = 1..3;\\nint c[I] = ...;", lambda: D({1: Clears(), 2: 2, 3: 3}), "c"),
    ("tuple T { int a; int b; }\\n{T} c = ...;", lambda: L([(Clears(), 5), (2, 6)]), "c"),
    ("{string} S = ...;", lambda: L([Name("a"), Name("a"), Name("b"), Name("c")]), "S"),
    ("{string} S = ...;\\nfloat c[S] = [1, 2];\\nfloat v = c[\\"b\\"];", lambda: L([Name("a"), Name("b")]), "S"),
]
for model, value, name in CASES:
    data.clear()
    data[name] = value()
    try:
        parse_model(model, data)
        outcome = ""
    except SemanticError:
        outcome = "refused:"
    print(outcome + repr(data.get(name)).replace(" ", ""))
"""


def test_data_values_whose_callbacks_change_the_data_never_crash():
    # The checks hold what they read: a conversion that empties the data dict
    # (or a comparison that empties the set) frees nothing still in use. Each
    # value is checked as it was when read, and the checked form is stored.
    out = run_isolated(CALLBACK_CODE)
    # The last reads c["b"] by finding "b" among the elements of S, whose
    # comparison empties S: "b" is then not found.
    assert out == ["[1,2,3]", "[1,2,3]", "{1:1,2:2,3:3}", "[(1,5),(2,6)]", "[]", "refused:[]"]
