"""Hand-built inputs that used to reach freed memory or emitted text, errors that
name their line, and long or deep expressions on small thread stacks."""
import gc
import subprocess
import sys
import textwrap

import pytest

from tarnwick_nodes import b, dvar, dvar_ix, ix, it, lit, model, name, num, range_dim, ref, rng, set_dim, sum_

from vantel import tarnwick
from vantel.tarnwick import SciPyCSCCodeGenerator as Gen
from vantel.wrenfold import SemanticError
from vantel.vantel_core import OPLCompiler


def run_program(code):
    ns = {}
    exec(compile(code, "<program>", "exec"), ns)
    return ns["results_container"]["scipy_output"]


# ---------------------------------------------------------------- data with code of its own

class EmptyingInt(int):
    """An int key whose conversion empties the dict that holds it."""
    victim = None

    def __int__(self):
        if EmptyingInt.victim is not None:
            EmptyingInt.victim.clear()
        return int.__int__(self)

    __index__ = __int__


def test_a_key_that_empties_its_dict_is_written_safely():
    # The data pass writes {1: ..., 2: ...}; converting the first key empties the
    # dict, which must not free the value written after it.
    values = {EmptyingInt(1): [10.0] * 50, 2: [20.0] * 50}
    EmptyingInt.victim = values
    try:
        g = Gen(model(dvar("x")))
        g._generate_data_declarations({"p": values})
    finally:
        EmptyingInt.victim = None
    line = next(line for line in g.scipy_code_lines if line.startswith("p = "))
    assert eval(line[4:]) == {1: [10.0] * 50, 2: [20.0] * 50}


def test_data_keep_their_values_when_conversions_run_code():
    # A generator keeps plain copies: the caller's objects never run during the build.
    values = {EmptyingInt(1): 4, 2: 6}
    EmptyingInt.victim = values
    try:
        tree = model({"type": "parameter_external_indexed", "name": "p", "dimensions": [range_dim(1, 2)]},
                     dvar_ix("x", [range_dim(1, 2)], upper_bound=ix("p", ref("i")), iterators=[it("i", rng(1, 2))]))
        tree["objective"] = {"type": "maximize", "expression": sum_([it("i", rng(1, 2))], ix("x", ref("i")))}
        r = run_program(Gen(tree, {"p": values}).generate_code())
    finally:
        EmptyingInt.victim = None
    # x[1] <= 4, x[2] <= 6
    assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(10)


class Sneaky(str):
    """A name whose __str__ is program text of its own."""

    def __str__(self):
        return "S = 1\nimport os  # injected\nS"


@pytest.mark.parametrize("via_constructor", [True, False])
def test_a_name_with_its_own_str_enters_the_program_only_as_its_text(via_constructor):
    tree = model({"type": "typed_set_external", "name": "S"}, dvar_ix("x", [set_dim("S")]))
    data = {Sneaky("S"): ["a", "b"]}
    g = Gen(tree, data if via_constructor else {"S": ["a", "b"]})
    if via_constructor:
        code = g.generate_code()
    else:
        g._generate_data_declarations(data)
        code = "\n".join(g.scipy_code_lines)
    assert "injected" not in code and "import os" not in code
    assert "S_index = {v: i for i, v in enumerate(S)}" in code
    compile(code, "<program>", "exec")


def test_an_evaluator_outliving_its_generator_refuses_work():
    g = Gen(model(dvar("y")))
    g._build_variables()
    ev = tarnwick.ExpressionEvaluator(g)
    assert ev.eval(name("y")) == ({"y": 1.0}, 0.0)
    ev.__dict__.clear()   # the only strong reference the evaluator had
    del g
    gc.collect()
    with pytest.raises(ReferenceError):
        ev.eval(name("y"))
    with pytest.raises(ReferenceError):
        ev._eval_name(name("y"), {})
    with pytest.raises(ReferenceError):
        ev.parent


def test_a_generator_uses_only_its_own_evaluator():
    g, other = Gen(model(dvar("y"))), Gen(model(dvar("z")))
    g._expr_evaluator = tarnwick.ExpressionEvaluator(other)
    with pytest.raises(TypeError, match="own ExpressionEvaluator"):
        g._eval_expr(num(1))


# ---------------------------------------------------------------- errors carry their line

def cons(op, left, right, **extra):
    return {"type": "constraint", "op": op, "left": left, "right": right, **extra}


@pytest.mark.parametrize("build, line, message", [
    # a constraint's own line
    (lambda t: t["constraints"].append(cons("<=", name("x"), b("/", num(1), num(0)), lineno=7)), 7, "Division by zero"),
    # a constraint inside a forall without a line of its own: the forall's
    (lambda t: t["constraints"].append({"type": "forall_constraint", "iterators": [it("i", rng(1, 2))], "lineno": 9,
                                        "constraint": cons("<=", name("x"), name("nope"))}), 9, "nope"),
    (lambda t: t["constraints"].append({"type": "forall_constraint", "iterators": [it("i", rng(1, 2))], "lineno": 9,
                                        "constraint": cons("<=", name("x"), name("nope"), lineno=10)}), 10, "nope"),
    # the objective's
    (lambda t: t.update(objective={"type": "minimize", "expression": name("nope"), "lineno": 5}), 5, "nope"),
    # a declaration's
    (lambda t: t["declarations"].append(dvar("v", lower_bound=num(float("nan")), lineno=3)), 3, "NaN"),
    (lambda t: t["declarations"].append(dvar_ix("v", [set_dim("Nowhere")], lineno=4)), 4, "Nowhere"),
    (lambda t: t["declarations"].append(dvar_ix("v", [range_dim(1, 10 ** 20)], lineno=4)), 4, "integer range"),
    # an error that names a line already keeps it: the parameter's declaration
    (lambda t: (t["declarations"].append({"type": "parameter_external", "name": "cap", "lineno": 2}),
                t["constraints"].append(cons("<=", name("x"), name("cap"), lineno=8))), 2, "No data provided"),
])
def test_errors_carry_the_line_of_what_raised_them(build, line, message):
    tree = model(dvar("x"))
    build(tree)
    with pytest.raises(SemanticError, match=message) as info:
        Gen(tree).generate_code()
    assert info.value.lineno == line
    assert str(info.value).startswith(f"Semantic Error (Line {line}): ")
    # the message is the one raised, its hint once
    assert info.value.message.count("Hint:") <= 1
    if message == "Division by zero":
        assert info.value.message.startswith("Division by zero Hint: guard the denominator")


# ---------------------------------------------------------------- long sums, deep trees, small stacks

def written_out_sum(n):
    e = ix("x", lit(1))
    for i in range(2, n + 1):
        e = b("+", e, ix("x", lit(i)))
    return e


def test_a_written_out_sum_of_thousands_of_terms_on_a_small_stack():
    # x[1] + ... + x[3500] is a tree 3500 levels deep; it is walked in loops,
    # so even a 512 KiB thread builds it: maximize the sum with the sum <= 10
    import threading
    n = 3500
    tree = model(dvar_ix("x", [range_dim(1, n)], lower_bound=num(0), upper_bound=num(1)),
                 constraints=[cons("<=", written_out_sum(n), num(10))])
    tree["objective"] = {"type": "maximize", "expression": written_out_sum(n)}
    out = {}

    def build():
        try:
            out["code"] = Gen(tree).generate_code()
        except BaseException as e:  # reported below, in the test's thread
            out["error"] = e

    old = threading.stack_size(512 * 1024)
    try:
        t = threading.Thread(target=build)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert "error" not in out, out.get("error")
    r = run_program(out["code"])
    assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(10)


def test_a_deep_tree_on_a_small_stack_is_an_error_not_a_crash():
    # 400 nested products are real recursion: evaluated or refused, never a crash
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys, threading
        sys.path.insert(0, sys.argv[1])
        from tarnwick_nodes import b, dvar, model, name, num
        from vantel.tarnwick import SciPyCSCCodeGenerator as Gen
        from vantel.wrenfold import SemanticError
        e = name("x")
        for _ in range(400):
            e = b("*", num(1), {"type": "parenthesized_expression", "expression": b("+", e, num(0))})
        tree = model(dvar("x"), constraints=[{"type": "constraint", "op": "<=", "left": e, "right": num(1)}])
        def build():
            try:
                Gen(tree).generate_code()
                print("built")
            except SemanticError as err:
                print("refused:", err.message[:40])
        threading.stack_size(512 * 1024)
        t = threading.Thread(target=build)
        t.start()
        t.join()
    """), str(__import__("pathlib").Path(__file__).parent)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith(("built", "refused: An expression is nested too deeply"))


def test_a_tree_whose_chain_comes_back_to_itself_is_refused():
    # A hand-built '+' whose left operand is itself, or parentheses around
    # themselves, are infinitely deep: each walk refuses them at once instead of
    # following the chain until memory runs out. Run apart, with a memory cap
    # (left off under the sanitizers, which reserve address space of their own).
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, resource, sys
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        sys.path.insert(0, sys.argv[1])
        from tarnwick_nodes import b, dvar, model, name, num
        from vantel.tarnwick import SciPyCSCCodeGenerator as Gen
        from vantel.wrenfold import SemanticError

        def cyclic_sum():
            e = b("+", name("x"), num(1))
            e["left"] = e
            return e

        def cyclic_parens():
            p = {"type": "parenthesized_expression"}
            p["expression"] = p
            return p

        def objective(templates):
            tree = model(dvar("x"))
            tree["objective"] = {"type": "minimize", "expression": cyclic_sum()}
            g = Gen(tree)
            g._use_templates = templates
            g.build_problem()

        def constraint(op, left, templates):
            g = Gen(model(dvar("x"), constraints=[{"type": "constraint", "op": op, "left": left, "right": num(3)}]))
            g._use_templates = templates
            g.build_problem()

        cases = {
            "objective": lambda: objective(True),
            "objective, general path": lambda: objective(False),
            "constraint": lambda: constraint("<=", cyclic_sum(), True),
            "constraint, general path": lambda: constraint("<=", cyclic_sum(), False),
            "logical constraint": lambda: constraint("!=", cyclic_parens(), True),
            "comment text": lambda: Gen(model(dvar("x")))._traverse_expression(cyclic_sum()),
            "python text": lambda: Gen(model(dvar("x")))._emit_python_expr(cyclic_sum()),
        }
        for what, run in cases.items():
            try:
                run()
                print(what, "built")
            except SemanticError as err:
                print(what, "refused:", err.message)
    """), str(__import__("pathlib").Path(__file__).parent)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = proc.stdout.splitlines()
    assert len(lines) == 7
    for line in lines:
        assert line.endswith("refused: An expression is nested too deeply to be processed"), line


# ---------------------------------------------------------------- loop bindings of a failed template instance

def test_a_sum_that_reads_an_unbound_iterator_inside_a_forall_is_an_error():
    # The sum's own iterator is renamed, so its body reads a name it does not
    # bind: the template gives the instance up inside the sum, and the general
    # path used to be handed a binding whose value was already freed. Run apart:
    # a regression is a crash.
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        from vantel.vantel_core import OPLCompiler
        from vantel.corvale import SciPyCodeGenerator
        from vantel.wrenfold import SemanticError
        ast = OPLCompiler().parse_model(
            "dvar boolean s[1..3];\\nminimize sum(k in 1..3) s[k];\\n"
            "subject to { forall(i in 1..3) sum(k in 1..i) s[k] >= 1; }", {})
        ast["constraints"][0]["constraint"]["left"]["iterators"][0]["iterator"] = "m"
        for templates in (True, False):
            g = SciPyCodeGenerator(ast, {})
            g._use_templates = templates
            try:
                g.build_problem()
                print("built")
            except SemanticError as err:
                print(err.lineno, err.message.split(" Hint:")[0])
    """)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = proc.stdout.splitlines()
    assert lines == ["3 Index ['k'] for 's' is out of declared domain (k not in [1..3])"] * 2


def test_a_sum_given_up_by_its_template_leaves_no_binding_behind():
    # sum(k in S) p[k]*x >= k: the right side's k is the parameter (6). An index
    # beyond 64 bits makes the template hand the instance to the general path
    # from inside the sum; its environment must not still bind the sum's k
    # (the row used to read k = 2**70 there).
    c = OPLCompiler()
    mod = ("{int} S = ...; float p[S] = ...; int k = ...; dvar float+ x;\nminimize x;\n"
           "subject to { forall(i in 1..1) sum(k in S) p[k]*x >= k; }")
    ast = c.parse_model(mod, c.parse_data("S = {1, 2}; p = [1, 2]; k = 6;"))
    data = {"S": [1, 2**70], "p": {1: 1.0, 2**70: 2.0}, "k": 6}
    rows = []
    for templates in (True, False):
        g = Gen(ast, data)
        g._use_templates = templates
        p = g.build_problem()
        rows.append((p.A_ub, p.b_ub))
    assert rows[0] == rows[1] == ([[-3.0]], [-6.0])


# ---------------------------------------------------------------- failed allocations

SCRIPTS = __import__("pathlib").Path(__file__).resolve().parent.parent / "scripts"


@pytest.mark.parametrize("method", ["build_problem", "generate_code"])
@pytest.mark.parametrize("model, stride, last", [
    ("transport", 5, 900),
    ("knapsack", 5, 800),
    # loops, labels, implications, a disjunction and a counted comparison
    ("logic", 11, 1700),
])
def test_failed_allocations_raise_memory_error_never_crash(model, stride, last, method, tmp_path):
    # Fails one allocation at a time (every stride-th, fresh interpreters) while
    # the generator builds: each point ends in MemoryError or succeeds, never a
    # crash, a swallowed error or an error of another kind. The script runs the
    # full sweep: python scripts/alloc_sweep.py
    pytest.importorskip("_testcapi")
    sys.path.insert(0, str(SCRIPTS))
    try:
        import alloc_sweep
    finally:
        sys.path.remove(str(SCRIPTS))
    if model == "logic":
        from test_fellmark_faults import NOMEM_DATA, NOMEM_MODEL
        (tmp_path / "logic.mod").write_text(NOMEM_MODEL)
        (tmp_path / "logic.dat").write_text(NOMEM_DATA)
        model = str(tmp_path / "logic.mod")
    seen, bad = alloc_sweep.sweep(model, method, stride, last)
    assert not bad, dict(bad)
    assert set(seen) == {"MemoryError", "ok"} and seen["MemoryError"] >= 20, seen


# ---------------------------------------------------------------- long written-out sums on a small stack

WRITTEN_OUT = {
    # each row or objective holds a written-out sum of n terms
    "objective_and_row": "dvar float+ x[1..{n}] in 0..1;\nmaximize {terms};\nsubject to {{ c: {terms} <= 10; }}",
    "forall_body": ("dvar float+ x[1..{n}] in 0..1;\nmaximize sum(i in 1..{n}) x[i];\n"
                    "subject to {{ forall(k in 1..2) c: {terms} <= 10 * k; }}"),
    "implication": ("dvar float+ x[1..{n}] in 0..1;\ndvar boolean b;\nmaximize sum(i in 1..{n}) x[i] - b;\n"
                    "subject to {{ b == 0 => {terms} <= 10; }}"),
}


WRITTEN_OUT_CODE = """
import gc, threading
from vantel.vantel_core import OPLCompiler
from vantel.corvale import SciPyCodeGenerator
from vantel.scipy_run import solve_built
n = 12000
terms = " + ".join(f"x[{i}]" for i in range(1, n + 1))
def work():
    for name, model in CASES.items():
        ast = OPLCompiler().parse_model(model.format(n=n, terms=terms), {})
        g = SciPyCodeGenerator(ast, {})
        r = solve_built(g, g.build_problem())
        del g, ast  # released here, on the small stack
        gc.collect()
        print("result", name, r["status"], r["objective_value"], flush=True)
threading.stack_size(512 * 1024)
t = threading.Thread(target=work)
t.start()
t.join()
"""


def test_written_out_sums_of_12000_terms_build_solve_and_free_on_a_512_kib_thread():
    # Parsed, built, solved and released on the thread: no walk recurses per
    # term, and the front end's tree frees one node at a time.
    proc = subprocess.run([sys.executable, "-c", f"CASES = {WRITTEN_OUT!r}\n" + WRITTEN_OUT_CODE],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = [line.split()[1:] for line in proc.stdout.splitlines() if line.startswith("result ")]
    got = {name: (status, float(value)) for name, status, value in results}
    # the sum is held to 10 (the first row binds in the forall); b = 1 frees it: n - 1
    assert got == {"objective_and_row": ("OPTIMAL", pytest.approx(10)), "forall_body": ("OPTIMAL", pytest.approx(10)),
                   "implication": ("OPTIMAL", pytest.approx(11999))}


# ---------------------------------------------------------------- models nested thousands deep

def nested(n, head, core, tail=""):
    """head(k) for k < n around core, each level closed by tail."""
    return "".join(head(k) for k in range(n)) + core + tail * n


DEEP_MODELS = {
    # ((x + 1) + 1) ... with 2000 pairs of parentheses, x >= 2: 2 + 2000
    "parenthesised_chain": ("dvar float x in 0..10;\nminimize " + nested(2000, lambda k: "(", "x", " + 1)") +
                            ";\nsubject to { x >= 2; }", 2002),
    # 2000 nested sums over 1..1, each adding 1, around x[1] + x[2] with x[j] >= j: 2000 + 3
    "nested_sums": ("dvar float x[1..2] in 0..10;\nminimize " +
                    nested(2000, lambda k: f"sum(i{k} in 1..1) (1 + ", "sum(j in 1..2) x[j]", ")") +
                    ";\nsubject to { forall(j in 1..2) x[j] >= j; }", 2003),
    # 2000 nested foralls; the row reads the outermost index and the innermost (1):
    # x[i] >= i + 1 for i in 1..3, minimised: 2 + 3 + 4
    "nested_foralls": ("dvar float x[1..3] in 0..100;\nminimize sum(j in 1..3) x[j];\nsubject to {\n" +
                       nested(2000, lambda k: f"forall(i{k} in {'1..3' if k == 0 else '1..1'}) ",
                              "x[i0] >= i0 + i1999;") + "\n}", 9),
    # a filter and an index each in 2000 parentheses: x[i] >= i for i in 2..4, x[1] = 0: 2 + 3 + 4
    "parenthesised_filter_and_index": ("dvar float x[1..4] in 0..10;\nminimize sum(j in 1..4) x[j];\n"
                                       "subject to { forall(i in 1..4: " + nested(2000, lambda k: "(", "i >= 2", ")") +
                                       ") x[" + nested(2000, lambda k: "(", "i", ")") + "] >= i; }", 9),
    # 2000 minus signs (an even count) in front of x in 0..7, maximised: 7
    "negations": ("dvar float x in 0..7;\nmaximize " + "- " * 2000 + "x;", 7),
    # an implication whose bound sits in 2000 parentheses, its condition forced:
    # x[i] >= i + 1 for i in 1..2: 2 + 3
    "implication": ("dvar boolean b[1..2];\ndvar float x[1..2] in 0..10;\nminimize sum(i in 1..2) x[i];\n"
                    "subject to {\n  forall(i in 1..2) b[i] == 1;\n  forall(i in 1..2) b[i] == 1 => x[i] >= " +
                    nested(2000, lambda k: "(", "i + 1", ")") + ";\n}", 5),
}

# Parsed on a 64 MiB thread (the front end needs more stack per level than
# the builds, the more so under the sanitizers), then built and solved both
# ways on that thread and on a 512 KiB one.
DEEP_CODE = """
import sys, threading
sys.path.insert(0, sys.argv[1])
from program_reference import record_fields
from vantel.vantel_core import OPLCompiler
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.scipy_run import solve_built
from vantel.wrenfold import SemanticError
records = {}
def parse():
    global ast
    ast = OPLCompiler().parse_model(MODEL, {})
def work(where, templates):
    try:
        g = SciPyCSCCodeGenerator(ast, {})
        g._use_templates = templates
        p = g.build_problem()
        if where == "large":
            records[templates] = record_fields(p)
        r = solve_built(g, p)
        print("deep", where, templates, r["status"], r["objective_value"], flush=True)
    except SemanticError as e:
        print("deep", where, templates, "refused", e.message, flush=True)
def on_thread(kib, fn, *args):
    threading.stack_size(kib * 1024)
    t = threading.Thread(target=fn, args=args)
    t.start()
    t.join()
# "Large": enough for 2000 levels also under the sanitizers, whose frames are about five times larger.
on_thread(256 * 1024, parse)
for templates in (True, False):
    on_thread(256 * 1024, work, "large", templates)
    on_thread(512, work, "small", templates)
print("same record both ways:", len(records) == 2 and records[True] == records[False])
"""


@pytest.mark.parametrize("model, optimum", DEEP_MODELS.values(), ids=DEEP_MODELS.keys())
def test_models_nested_thousands_deep_solve_or_are_refused(model, optimum):
    # The templates follow a tree as deep as the thread's stack allows and leave
    # the rest to the general path: with a large stack both ways build the same
    # record and solve it; on a 512 KiB thread each either solves or refuses
    # the nesting. Run apart: a crash fails the test instead of ending the run.
    proc = subprocess.run([sys.executable, "-c", f"MODEL = {model!r}\n" + DEEP_CODE,
                           str(__import__("pathlib").Path(__file__).parent)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = [line.split(maxsplit=4)[1:] for line in proc.stdout.splitlines() if line.startswith("deep ")]
    assert len(results) == 4, proc.stdout[-2000:]
    for where, templates, status, detail in results:
        if status == "refused":
            assert where == "small" and "nested too deeply" in detail, (where, templates, detail)
        else:
            assert (status, float(detail)) == ("OPTIMAL", pytest.approx(optimum)), (where, templates)
    assert "same record both ways: True" in proc.stdout.splitlines()
