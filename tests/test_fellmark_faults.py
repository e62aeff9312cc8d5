"""vantel.fellmark: one case per mended fault, the refusals of what is not written,
and names and texts from the model that must not change what the program does."""
import contextlib
import io
import re

import pytest

from vantel.fellmark import GurobiCodeGenerator
from vantel.wrenfold import SemanticError
from fellmark_util import name, num, program, raw_program, tree, unwrapped


def lines_of(model, data=None):
    return unwrapped(program(model, data)).split("\n")


def run(text):
    gurobipy = pytest.importorskip("gurobipy")
    assert gurobipy
    ns = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    return ns["results_container"]["gurobi_output"]


# ------------------------------------------------------------ data section

def test_two_dimensional_dict_over_a_range_without_ends_in_its_node():
    # the external range's ends come from the data; nothing crashes on the bare node
    text = raw_program('{string} S = ...;\nrange R = ...;\nfloat d[S][R] = ...;\ndvar float+ z;\nminimize z;\n',
                   'S = {"a"};\nR = 3..4;\nd = #["a": #[3: 7, 4: 8]#]#;')
    assert "d = {('a', 3): 7, ('a', 4): 8}" in text.split("\n")


def test_row_major_keys_hold_the_set_element_itself():
    # rows that only the row-major strategy takes (a list value inside) key by ('a', 1)
    text = raw_program('{string} S = ...;\nrange R = 1..2;\nfloat d[S][R] = ...;\ndvar float+ z;\nminimize z;\n',
                   'S = {"a", "b"};\nd = [[1, [2]], [3, 4]];')
    assert "d = {('a', 1): 1, ('a', 2): [2], ('b', 1): 3, ('b', 2): 4}" in text.split("\n")


def test_typed_set_given_as_elements_and_one_element_keys():
    ast = tree([{"type": "typed_set_external", "name": "S"},
                {"type": "parameter_external_indexed", "name": "p",
                 "dimensions": [{"type": "named_set_dimension", "name": "S"}]}])
    text = GurobiCodeGenerator(ast, {"S": {"elements": ["a", "b"]}, "p": {("a",): 1, ("b",): 2}}).generate_code()
    lines = text.split("\n")
    assert "S = ['a', 'b']" in lines and "S = ['elements']" not in lines
    assert "p = {'a': 1, 'b': 2}" in lines


@pytest.mark.parametrize("values,literal", [
    ([float("inf"), 2], "{\"p\": float('inf'), \"q\": 2}"),
    ([float("nan"), -float("inf")], "{\"p\": float('nan'), \"q\": -float('inf')}"),
    ([[1, 2], (3, "x")], "{\"p\": [1, 2], \"q\": (3, 'x')}"),
    ([True, None], "{\"p\": True, \"q\": None}"),
])
def test_json_like_literals_read_back_as_the_data(values, literal):
    ast = tree([{"type": "parameter_external_indexed", "name": "c",
                 "dimensions": [{"type": "named_set_dimension", "name": "T"}]}])
    text = GurobiCodeGenerator(ast, {"T": ["p", "q"], "c": values}).generate_code()
    assert "c = " + literal in text.split("\n")


def test_text_keys_read_back_whatever_characters_they_hold():
    # a lone surrogate has no UTF-8 form, but Python reads it back from its escape
    keys = ["p", "a\ud800b", "\U0001F600", 'q"\\\n']
    ast = tree([{"type": "parameter_external_indexed", "name": "c",
                 "dimensions": [{"type": "named_set_dimension", "name": "T"}]}])
    text = GurobiCodeGenerator(ast, {"T": keys, "c": [1, 2, 3, 4]}).generate_code()
    ns = {}
    exec(next(ln for ln in text.split("\n") if ln.startswith("c = ")), ns)
    assert list(ns["c"].items()) == list(zip(keys, [1, 2, 3, 4]))


def test_keyed_form_under_map_wins_over_the_plain_data():
    ast = tree([{"type": "typed_set_external", "name": "S"},
                {"type": "parameter_external_indexed", "name": "p",
                 "dimensions": [{"type": "named_set_dimension", "name": "S"}]}])
    text = GurobiCodeGenerator(ast, {"S": ["a"], "p": [7], "p__map": {"a": 3}}).generate_code()
    assert "p = {'a': 3}" in text.split("\n")


def test_text_data_is_never_rewritten():
    ns = {}
    text = program('{string} S = {"a true b", "false", "x\\"true\\"y"};\ndvar float+ z;\nminimize z;\n')
    line = next(ln for ln in text.split("\n") if ln.startswith("S = "))
    exec(line, ns)
    assert ns["S"] == ["a true b", "false", 'x"true"y']


@pytest.mark.parametrize("data,message", [
    ("c = [1];", "Parameter 'c' has 1 items but declared set 'P' has 2 elements."),
    ("c = [1, 2, 3];", "Parameter 'c' has 3 items but declared set 'P' has 2 elements."),
])
def test_named_set_count_mismatch_is_an_error(data, message):
    # a set of tuples written in the model: only the count check sees both lengths
    model = ('tuple T { string a; int b; }\n{T} P = {<"u", 2>, <"v", 3>};\nfloat c[P] = ...;\n'
             "dvar float+ z;\nminimize z;\n")
    with pytest.raises(SemanticError, match=re.escape(message)):
        raw_program(model, data)
    with pytest.raises(SemanticError):
        program(model, data)


def test_range_count_mismatch_is_an_error_also_for_an_external_range():
    model, data = "range R = ...;\nfloat c[R] = ...;\ndvar float+ z;\nminimize z;\n", "R = 0..2;\nc = [1, 2];"
    with pytest.raises(SemanticError, match=re.escape("Parameter 'c' has 2 items but declared range 'R' expects 3.")):
        raw_program(model, data)
    with pytest.raises(SemanticError):
        program(model, data)


@pytest.mark.parametrize("bounds, values, message", [
    ("3..1", "[]", None),  # an empty range takes an empty array
    ("3..1", "[1]", r"Parameter 'c' has 1 items but declared range 'R' expects 0\."),
    # counts past the 64-bit range are refused as a huge count, never wrapped into a small one
    ("0..9223372036854775807", "[1, 2]", r"Parameter 'c' has 2 items but declared range 'R' expects 9\d{18}\."),
    ("-9223372036854775807..9223372036854775807", "[1]",
     r"Parameter 'c' has 1 items but declared range 'R' expects 9\d{18}\."),
])
def test_range_counts_at_the_ends_of_the_integers(bounds, values, message):
    model, data = "range R = ...;\nfloat c[R] = ...;\ndvar float+ z;\nminimize z;\n", f"R = {bounds};\nc = {values};"
    if message is None:
        assert "c = []" in raw_program(model, data).split("\n")
        return
    with pytest.raises(SemanticError, match=message):
        raw_program(model, data)


def test_range_ends_with_unary_minus_and_parentheses():
    text = raw_program("int n = 2;\nrange R = -(n)..(n - 1);\nfloat c[R] = ...;\ndvar float+ z;\nminimize z;\n",
                   "c = [1, 2, 3, 4];")
    assert 'c = {-2: 1, -1: 2, 0: 3, 1: 4}' in text.split("\n")


def test_keyed_data_over_a_wide_range_cost_what_the_data_hold():
    # one entry over a range of five million values: no list of the range's values is made
    import tracemalloc

    model = ('{string} S = ...;\nrange T = 1..5000000;\nfloat d[S][T] = ...;\ndvar float+ x[S];\n'
             'minimize sum(s in S) x[s];\nsubject to {\n  forall(s in S) x[s] >= d[s][3];\n}\n')
    tracemalloc.start()
    try:
        lines = lines_of(model, 'S = {"a"};\nd = #["a": #[3: 2]#]#;\n')
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert "d = {('a', 3): 2.0}" in lines
    assert peak < 20 * 2**20


# ------------------------------------------------------------ declarations and expressions

def test_list_positions_subtract_the_declared_start():
    lines = lines_of("range R = ...;\nfloat c[R] = ...;\ndvar float+ x[R];\nminimize sum(r in R) c[r] * x[r];\n",
                     "R = 3..4;\nc = #[3: 1.5, 4: 2]#;")
    # keyed data: the list branch is the fallback, still at index minus 3
    assert ("_vantel_objective_set(_vantel_sum((_vantel_q((c[r] if isinstance(c, dict) else "
            "c[_vantel_pos(r, 3, 'c')])) * x[r]) for r in range(3, 4 + 1)), GRB.MINIMIZE, 4)") in lines


def test_inline_typed_set_is_not_rebound_and_a_named_range_starts_where_declared():
    lines = lines_of('{string} S = {"a", "b"};\nrange R = 5..6;\ndvar float+ x[S][R];\nminimize x["a"][5];\n')
    assert "x = _vantel_vars(model.addVars(itertools.product(S, range(5, R + 1)), vtype=GRB.CONTINUOUS, lb=0), 'x')" in lines
    assert not [ln for ln in lines if ln.startswith("S = []")]


@pytest.mark.parametrize("decl,part", [
    ("dvar float y[i in 1..2][j in 1..2] in 0..i + j;", "ub={(i, j): (i + j) for i in range(1, 2 + 1) for j in range(1, 2 + 1)}"),
    ("int c[1..2] = [4, 5];\ndvar float y[i in 1..2] in c[i]..9;", "lb=c, ub=9"),
])
def test_bounds_that_read_the_index(decl, part):
    assert part in program(decl + "\nminimize 0;\n")


def test_scalar_variable_bounds_are_kept():
    lines = lines_of("dvar int w in -3..4;\ndvar boolean b in 1..1;\nminimize w + b;\n")
    assert "w = model.addVar(vtype=GRB.INTEGER, name='w', lb=-3, ub=4)" in lines
    assert "b = model.addVar(vtype=GRB.BINARY, name='b', lb=1, ub=1)" in lines


@pytest.mark.parametrize("ast,message", [
    (tree(constraints=[{"type": "forall_constraint", "iterators": [], "constraint": {}}]), "needs at least one iterator"),
    (tree(objective={"type": "minimize", "expression": {"type": "sum", "iterators": [], "expression": num(1)}}),
     "needs at least one iterator"),
    (tree(objective={"type": "minimize", "expression": {"type": "minl", "args": []}}), "at least one argument"),
])
def test_empty_forms_are_refused(ast, message):
    with pytest.raises(SemanticError, match=message):
        GurobiCodeGenerator(ast).generate_code()


def test_sum_in_a_filter_adds_its_terms():
    lines = lines_of("int a[1..3] = [1, 2, 3];\ndvar float+ x[1..2];\nminimize x[1];\n"
                     "subject to {\n  forall(i in 1..2: sum(j in 1..3) a[j] >= 5) x[i] >= i;\n}\n")
    assert "    if (sum((a[_vantel_pos(j, 1, 'a')]) for j in range(1, 3 + 1)) >= 5):" in lines


def test_a_long_written_out_sum_on_a_small_stack_gives_a_program_python_compiles():
    import threading

    n = 5000
    terms = " + ".join(f"x[{i}]" for i in range(1, n + 1))
    model = f"dvar float+ x[1..{n}];\nminimize {terms};\nsubject to {{\n  {terms} - x[1] >= 1;\n}}\n"
    out = {}

    def work():
        try:
            out["text"] = program(model)
        except Exception as e:  # reported below, in the test's thread
            out["error"] = e

    old = threading.stack_size(512 * 1024)
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert "error" not in out, out.get("error")
    compile(out["text"], "<program>", "exec")
    # written flat: one call over a list, which Python compiles without recursing per term
    assert "model.addConstr(gp.quicksum([x[1], x[2], x[3]" in out["text"] and f"x[{n}], -(x[1])]) >= 1" in out["text"]


def test_sum_struct_key_holds_the_domains_and_writes_nothing():
    def cmp_sum(lo, hi):
        return {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "range_specifier",
                                                                          "start": num(lo), "end": num(hi)}}],
                "expression": {"type": "binop", "op": ">=", "left": name("i"), "right": num(2)}}
    g = GurobiCodeGenerator(tree())
    before = list(g.gurobi_code_lines)
    k1, k2 = g._sum_struct_key(cmp_sum(1, 3)), g._sum_struct_key(cmp_sum(4, 6))
    assert k1 != k2 and k1 == g._sum_struct_key(cmp_sum(1, 3))
    assert g._sum_struct_key(cmp_sum(1, 3), {"k": "k"}) != k1
    assert g.gurobi_code_lines == before


# ------------------------------------------------------------ decision variables in truth tests

HEAD = "dvar int x in 0..5;\ndvar int y in 0..5;\ndvar boolean b[1..3];\n"


# The logical forms are lowered (test_fellmark_logic.py); what neither back end
# writes is refused by name, never handed to a Python truth test.
@pytest.mark.parametrize("body,form", [
    ("minimize minl(x, y);", "minl/maxl over decision variables"),
    ("minimize x;\nsubject to {\n  x >= (y >= 1 ? 1 : 0);\n}", "a conditional expression on decision variables"),
    ("minimize x;\nsubject to {\n  x >= y / x;\n}", "a division by a decision variable"),
    ("minimize x;\nsubject to {\n  x * (y >= 2) <= 3;\n}", "a product of decision variables"),
    ("minimize x;\nsubject to {\n  x >= 1 => y * x <= 3;\n}", "a product of decision variables"),
    ("maximize y;\nsubject to {\n  y >= 3 => maxl(x, 2) <= 1;\n}", "minl/maxl over decision variables"),
])
def test_decision_variables_never_reach_a_python_truth_test(body, form):
    with pytest.raises(SemanticError, match=re.escape(form)):
        program(HEAD + body + "\n")


def test_the_same_forms_over_data_are_written():
    lines = lines_of("int p = 3;\ndvar float+ x;\nminimize x;\nsubject to {\n  x >= 1 + (p < 2);\n  "
                     "x >= (p > 2 ? 4 : 1);\n  (p >= 2) == true;\n}\n")
    assert "model.addConstr(x >= (1 + (1 if (((p < 2))) else 0)), name='c0')" in lines
    assert "model.addConstr(x >= ((4 if (p > 2) else 1)), name='c1')" in lines
    # a comparison of data alone is decided when the program runs, by the rule of rows
    assert "_vantel_require(_vantel_q(p) - (2), '>=', None, None, None, 'c2', 7)" in lines


# ------------------------------------------------------------ names and texts

HOSTILE = ('int model = ...;\nfloat gp[1..2] = ...;\n{string} lambda = ...;\nfloat GRB[lambda] = ...;\n'
           'dvar float+ itertools[lambda];\ndvar float+ results_container;\ndvar float+ sum_;\n'
           'minimize sum(math in lambda) GRB[math] * itertools[math] + results_container + sum_;\n'
           'subject to {\n  forall(json in lambda) itertools[json] >= model;\n  results_container >= gp[1];\n'
           '  sum_ >= gp[2];\n}\n')
HOSTILE_DATA = 'model = 2;\ngp = [3, 4];\nlambda = {"a", "b"};\nGRB = #["a": 1, "b": 5]#;\n'


def test_names_the_program_binds_are_moved_aside():
    text = program(HOSTILE, HOSTILE_DATA)
    lines = text.split("\n")
    for line in ("model_ = 2", "gp_ = [3.0, 4.0]", "lambda_ = ['a', 'b']", "GRB_ = {'a': 1.0, 'b': 5.0}",
                 "itertools_ = _vantel_vars(model.addVars(lambda_, vtype=GRB.CONTINUOUS, lb=0), 'itertools')",
                 "results_container_ = model.addVar(vtype=GRB.CONTINUOUS, name='results_container', lb=0)",
                 "sum__ = model.addVar(vtype=GRB.CONTINUOUS, name='sum_', lb=0)"):
        assert line in lines
    # itertools[a] = itertools[b] = 2: 2 + 10, then 3 + 4
    result = run(text)
    assert result["objective_value"] == pytest.approx(2 + 10 + 3 + 4)
    assert result["solution"]["results_container"] == pytest.approx(3)


@pytest.mark.parametrize("decl", [
    {"type": "dvar", "name": "x; import os", "var_type": "float"},
    {"type": "parameter_inline", "name": "p)\nimport os\n(", "value": 1},
    {"type": "dvar", "name": 7, "var_type": "float"},
])
def test_names_that_are_not_identifiers_are_refused(decl):
    with pytest.raises(SemanticError, match="cannot be written into the generated program|must be a text"):
        GurobiCodeGenerator(tree([decl])).generate_code()


@pytest.mark.parametrize("expression,message", [
    ({"type": "number", "value": "1); import os; ("}, "is not a number"),
    ({"type": "binop", "op": "**", "left": num(1), "right": num(2)}, "Unsupported operator"),
    ({"type": "binop", "op": "+ __import__('os') +", "left": num(1), "right": num(2)}, "Unsupported operator"),
    ({"type": "funcall", "name": "__import__", "args": [num(1)]}, "Unsupported function call"),
])
def test_node_texts_are_checked(expression, message):
    with pytest.raises(SemanticError, match=re.escape(message)):
        GurobiCodeGenerator(tree(objective={"type": "minimize", "expression": expression})).generate_code()


def test_strings_and_fields_enter_as_literals():
    text = program('tuple T { string a; int b; }\n{T} P = ...;\ndvar float+ x[P];\nminimize sum(p in P) x[p];\n'
                   'subject to {\n  sum(p in P: p.a == "it\'s \\"q\\"") x[p] >= 1;\n}\n',
                   'P = {<"it\'s \\"q\\"", 1>, <"b", 2>};')
    assert "(p['a'] if isinstance(p, dict) else p[0]) == 'it\\'s \"q\"'" in text
    assert run(text)["objective_value"] == pytest.approx(1)


class _Hostile(str):
    # A hand-built tree's text whose own repr and str are code.
    def __repr__(self):
        return "__import__('os').system('exit 3')"

    __str__ = __repr__


@pytest.mark.parametrize("node,written", [
    ({"type": "string_literal", "value": _Hostile("a")}, "'a'"),
    ({"type": "field_access", "base": name("p"), "field": _Hostile("b")},
     "(p['b'] if isinstance(p, dict) else p[0])"),
])
def test_text_subclasses_enter_as_the_text_they_hold(node, written):
    ast = tree([{"type": "tuple_type", "name": "T", "fields": [{"name": "b", "type": "int"}]},
                {"type": "set_of_tuples", "name": "P", "tuple_type": "T", "value": [[1]]},
                {"type": "dvar", "name": "x", "var_type": "float+"}],
               constraints=[{"type": "forall_constraint",
                             "iterators": [{"iterator": "p", "range": {"type": "named_set", "name": "P"}}],
                             "constraint": {"type": "constraint", "op": ">=", "left": name("x"),
                                            "right": {"type": "binop", "op": "==", "left": node,
                                                      "right": node}}}])
    text = GurobiCodeGenerator(ast).generate_code()
    assert "__import__" not in text
    assert f"({written} == {written})" in text


NOMEM_CODE = """
import collections, logging, _testcapi
from vantel.vantel_core import OPLCompiler
from vantel.fellmark import GurobiCodeGenerator
from vantel.wrenfold import SemanticError
logging.disable(logging.CRITICAL)  # the logging module's own failures are not the generator's
c = OPLCompiler()
data = c.parse_data(DATA)
ast = c.parse_model(MODEL, data)
seen = collections.Counter()
for k in range(1, 8000):
    _testcapi.set_nomemory(k, k + 1)
    try:
        GurobiCodeGenerator(ast, data).generate_code()
        seen["ok"] += 1
    except (MemoryError, SemanticError) as e:
        seen[type(e).__name__] += 1
    except BaseException as e:
        seen["bad:" + type(e).__name__] += 1
    finally:
        _testcapi.remove_mem_hooks()
print(",".join(f"{key}={n}" for key, n in sorted(seen.items())))
"""

NOMEM_MODEL = """
tuple Arc { string a; string b; float c; }
{string} S = ...;
{string} Q = ...;
range I = 1..3;
range R = ...;
{Arc} Arcs = ...;
float w[I] = [1.5, 2, 3];
float d[S][Q] = ...;
float e[S][R] = ...;
float f[S] = ...;
dvar float+ x[i in I] in 0..w[i];
dvar int y[S][Q] in 0..9;
dvar boolean b[S];
minimize sum(a in Arcs) a.c * x[1] + sum(s in S, q in Q) d[s][q] * y[s][q];
subject to {
  forall(i in I) ct: x[i] <= 5;
  forall(s in S) b[s] => x[1] >= f[s];
  forall(s in S, r in R) y[s]["u"] >= e[s][r];
  b["a"] || !(x[2] <= 3);
  sum(s in S) (y[s]["v"] >= 2) >= 1;
}
"""

NOMEM_DATA = """
S = {"a", "b"};
Q = {"u", "v"};
R = 2..3;
Arcs = {<"a", "b", 2.5>, <"b", "a", 1>};
d = [[1, 2], [3, 4]];
e = #["a": [1, 2], "b": [3, 4]]#;
f = #["a": 1]#;
"""


def test_failed_allocations_raise_memory_error_never_crash():
    # Fails one allocation at a time, from the first to past the last, while a
    # program is written for a model that takes most strategies of the data
    # section, keyed and list reads, loops, labels and logical forms.
    import subprocess
    import sys

    pytest.importorskip("_testcapi")
    code = f"MODEL = {NOMEM_MODEL!r}\nDATA = {NOMEM_DATA!r}\n" + NOMEM_CODE
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stderr[-2000:]}"
    seen = dict(kv.split("=") for kv in out.stdout.split()[-1].split(","))
    assert set(seen) == {"MemoryError", "ok"} and int(seen["MemoryError"]) > 100
