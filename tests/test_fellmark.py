"""vantel.fellmark: the frame of the gurobipy program, the generator's state
and the data section's strategies, read back by running the emitted lines."""
import contextlib
import io
import re
from pathlib import Path

import pytest

from vantel.fellmark import EPS, EQ_TOL, GurobiCodeGenerator
from vantel.wrenfold import SemanticError
from fellmark_util import program, raw_program, tree, unwrapped
from vantel.vantel_core import OPLCompiler


def data_section(text):
    lines = text.split("\n")
    start = lines.index("        return default") + 2
    return lines[start:lines.index("model = _vantel_model('OPLModel', 'OPTIMIZATION_STATUS_')")]


def bound_by_data_section(text):
    # The data section is plain Python literals: run it alone and read the names.
    ns = {}
    exec("\n".join(data_section(text)), ns)
    return ns


HEAD = """import gurobipy as gp
from gurobipy import GRB
import itertools  # needed for multi-index forall
import math  # for math.sqrt and friends

try:
    results_container
except NameError:
    results_container = {}

def _safe_get(container, key, default=0):
    try:
        return container[key]
    except Exception:
        return default
"""

TAIL = """model.update()
print(f'Vantel/Gurobi: variables={model.NumVars}, constraints={model.NumConstrs}, sense={model.ModelSense}')
try:
    _vantel_progress_callback
except NameError:
    _vantel_progress_callback = None
_vantel_start_clock(model)
_vantel_status = _vantel_solve(model, _vantel_progress_callback)

results = {}
_vantel_unheld_point = _vantel_unheld(model) if _vantel_status == GRB.OPTIMAL else None
if _vantel_unheld_point:
    print(_vantel_unheld_point)
    results['status'] = 'ERROR'
    results['message'] = _vantel_unheld_point
elif _vantel_status == GRB.OPTIMAL:
    print('Optimal solution found:')
    solution = {}
    for v, _vantel_point_value in zip(model.getVars(), _vantel_values(model)):
        print(f'{v.VarName}: {_vantel_point_value}')
        solution[v.VarName] = _vantel_point_value
    print(f'Objective value: {_vantel_objective(model)}')
    results['solution'] = solution
    results['objective_value'] = _vantel_objective(model)
    results['status'] = 'OPTIMAL'
    stats = {}
    try:
        stats['MIPGap'] = model.MIPGap
    except AttributeError:
        stats['MIPGap'] = None
    stats['Runtime'] = model.Runtime
    stats['NodeCount'] = model.NodeCount
    stats['IterCount'] = model.IterCount
    stats['tolerances'] = {p: model.getParamInfo(p)[2] for p in ('FeasibilityTol', 'IntFeasTol', 'OptimalityTol', 'BarConvTol', 'BarQCPConvTol', 'PDHGAbsTol', 'PDHGRelTol', 'PDHGConvTol', 'MIPGap', 'MIPGapAbs') if p in _vantel_pinned}
    results['stats'] = stats
elif _vantel_status == GRB.INF_OR_UNBD:
    print('Model is infeasible or unbounded')
    results['status'] = 'INF_OR_UNBD'
elif _vantel_status == GRB.INFEASIBLE:
    print('Model is infeasible')
    results['status'] = 'INFEASIBLE'
elif _vantel_status == GRB.UNBOUNDED:
    print('Model is unbounded')
    results['status'] = 'UNBOUNDED'
else:
    print(f'Optimization ended with status {_vantel_status}')
    results['status'] = f'OPTIMIZATION_STATUS_{_vantel_status}'
    if _vantel_status in (7, 8, 9, 10, 11, 13, 15, 16, 17):
        _vantel_best(model, results, _vantel_values, _vantel_objective)
    if _vantel_status == 12:
        results['message'] = 'Gurobi ended with status 12 (NUMERIC): Gurobi met numerical trouble it could not get past. Rescale the model (coefficients, bounds and right-hand sides nearer 1), or leave presolve and crossover on and the method to Gurobi where a gurobi.env turns them off, or set NumericFocus 2 or 3 there'
        print(results['message'])
results_container['gurobi_output'] = results"""


# The parameters a program sets whatever a gurobi.env says, for a model that minimizes.
PINNED = """# What a status means is this program's, whatever a gurobi.env says: the
# tolerances and gaps a point is held to, no cutoff, no objective scaling.
# Speed, logging, threads and limits stay the environment's; any other setting
# of it is reset, with a notice of what the program takes (_vantel_settings).
_vantel_pinned = {
    'FeasibilityTol': 1e-07,
    'IntFeasTol': 1e-09,
    'OptimalityTol': 1e-06,
    'BarConvTol': 1e-08,
    'BarQCPConvTol': 1e-06,
    'PDHGAbsTol': 1e-06,
    'PDHGRelTol': 1e-06,
    'PDHGConvTol': 1e-06,
    'MIPGap': 0.0001,
    'MIPGapAbs': 1e-06,
    'Cutoff': float('inf'),
    'ObjScale': 0.0,
    'OptimalityTarget': -1,
    'IgnoreNames': 0,
    'UpdateMode': 1,
}
"""


# What only a program with integer or binary columns runs: the shift of columns far from zero, the
# confirmations of an integer model's status, the polish and split of its point, the whole forms of rows.
WHOLE_MACHINERY = {"_vantel_shift", "_vantel_unshift", "_vantel_own", "_vantel_rounded_holds",
                   "_vantel_concurrent", "_vantel_polish", "_vantel_split", "_vantel_parts",
                   "_vantel_whole_broken", "_vantel_narrowed", "_vantel_bound_of", "_vantel_whole_ends",
                   "_vantel_shifted", "_VANTEL_SHIFT_FROM", "_VANTEL_I128"}


def without_frame_helpers(text):
    # The program with the helpers every program carries cut out after the
    # head: its settings, model and solve, and no integer machinery for a
    # model without integer columns.
    assert text.startswith(HEAD)
    rest = text[len(HEAD):]
    helpers = rest[:rest.index("\n# Data from .dat file")]
    defined = {line.split("(")[0].split()[1].rstrip(":") for line in helpers.split("\n")
               if line.startswith(("def ", "class "))}
    assert {"_vantel_model", "_vantel_settings", "_vantel_solve", "_vantel_optimize", "_vantel_objective_set",
            "_vantel_values", "_vantel_objective", "_vantel_best", "_vantel_unheld"} <= defined
    assert not defined & WHOLE_MACHINERY
    assert "whole columns only" not in helpers and "\n#" not in helpers  # carried without comments
    return HEAD + rest[len(helpers):]


def test_program_frame_of_an_empty_model():
    text = without_frame_helpers(GurobiCodeGenerator(tree()).generate_code())
    assert text == (HEAD + "\n# Data from .dat file\nmodel = _vantel_model('OPLModel', 'OPTIMIZATION_STATUS_')\n"
                    + PINNED + "_vantel_settings(model)\n"
                    "\n# Decision Variables and Parameters\n\nmodel.update()\n\n"
                    "_vantel_objective_set(0, GRB.MINIMIZE)\n\n# Constraints\n\n" + TAIL)


def test_frame_around_a_model_and_its_sections_in_order():
    text = without_frame_helpers(
        program("dvar float+ x;\nmaximize 2 * x;\nsubject to {\n  cap: x <= 4;\n  x >= 1;\n}\n"))
    assert text.endswith(TAIL)
    lines = text.split("\n")
    body = lines[lines.index("# Decision Variables and Parameters"):lines.index(TAIL.split("\n")[1]) - 1]
    assert body == ["# Decision Variables and Parameters",
                    "x = model.addVar(vtype=GRB.CONTINUOUS, name='x', lb=0)",
                    "", "model.update()", "",
                    "_vantel_objective_set((2 * x), GRB.MAXIMIZE, 2)", "",
                    "# Constraints",
                    "model.addConstr(x <= 4, name='cap')",
                    "model.addConstr(x >= 1, name='c1')", ""]


def test_module_constants():
    assert EPS == 1e-05 and EQ_TOL == 1e-06


def test_generator_copies_the_data_and_adds_inline_parameters():
    data = {"n": 3}
    ast = tree([{"type": "parameter_inline", "name": "n", "value": 9},
                {"type": "parameter_inline", "name": "k", "value": 4},
                {"type": "parameter_inline", "name": "k", "value": 5}])
    g = GurobiCodeGenerator(ast, data)
    assert g.data_dict == {"n": 3, "k": 4}      # the data win; the first inline value wins
    assert data == {"n": 3} and g.ast is ast
    g.generate_code()
    assert "n" not in g.dict_params and data == {"n": 3}


def test_line_buffer_and_indentation():
    g = GurobiCodeGenerator(tree())
    g._add_code_line("a")
    g.indent_level = 2
    g._add_code_line("b")
    g._add_code_line("")
    assert g.gurobi_code_lines == ["a", "        b", "        "]


@pytest.mark.parametrize("model", [
    None,
    # the helpers of the checked reads and of the logical forms are put in ahead of their use
    "int a[1..2] = [2, 3];\ndvar int x[1..2] in 0..9;\nminimize x[1];\nsubject to {\n  a[1] * x[1] >= 2 => x[2] <= 3;\n}\n",
])
def test_every_frame_line_follows_the_entry_indentation(model):
    g = GurobiCodeGenerator(tree() if model is None else OPLCompiler().parse_model(model))
    g.indent_level = 1
    text = g.generate_code()
    assert all(line.startswith("    ") for line in text.split("\n"))
    assert g.indent_level == 1
    if model:
        assert "    def _vantel_pos(index, start, name):" in text and "    def _vantel_truth(e, op, lo, hi, name, sides=3, line=None, within=None):" in text


@pytest.mark.parametrize("ast,message", [
    ({"declarations": [{"type": "set", "name": "S"}], "objective": None, "constraints": []},
     "Declaration type 'set' is not supported"),
    (tree([{"type": "dvar_indexed", "name": "x", "var_type": "float", "dimensions": []}]), "no dimensions"),
    (tree([{"type": "dvar", "name": "x", "var_type": "float"}],
          objective={"type": "minimize", "expression": {"type": "min_agg"}}), "Expression type 'min_agg'"),
    (tree(constraints=[{"type": "if_constraint"}]), "Constraint type 'if_constraint'"),
    (tree([{"type": "range_declaration_external", "name": "R"}]), "Range 'R' declared as external"),
    (tree([{"type": "set_declaration", "name": "S", "lineno": 4}]), r"Line 4\).*Set 'S' declared in .mod"),
    (tree([{"type": "parameter_external", "name": "p", "lineno": 2}]), r"Line 2\).*Parameter 'p' declared in .mod"),
    (tree([{"type": "parameter_external_explicit_indexed", "name": "p"}]), "declared with '= ...' in .mod"),
])
def test_declaration_and_node_errors(ast, message):
    with pytest.raises(SemanticError, match=message):
        GurobiCodeGenerator(ast).generate_code()


# ------------------------------------------------------------ data section

DATA_SECTION = [
    # nested lists over two ranges (first walk)
    ("nested_lists_two_ranges", "int A[1..2][1..3] = ...;", "A = [[4, 5, 6], [7, 8, 9]];", "A",
     {(1, 1): 4, (1, 2): 5, (1, 3): 6, (2, 1): 7, (2, 2): 8, (2, 3): 9}),
    # a set dimension labels by its data order, a range from 0 by its values
    ("nested_lists_set_and_range", '{string} S = ...;\nfloat A[S][0..1] = ...;', 'S = {"x", "y"};\nA = [[1, 2], [3, 4]];',
     "A", {("x", 0): 1, ("x", 1): 2, ("y", 0): 3, ("y", 1): 4}),
    # a dictionary keyed by full index tuples (normalized scalar mapping)
    ("tuple_keys_two_sets", '{string} P = ...;\n{string} Q = ...;\nfloat d[P][Q] = ...;',
     'P = {"a", "b"};\nQ = {"u", "v"};\nd = #[<"a", "u">: 1, <"b", "v">: 4]#;', "d", {("a", "u"): 1, ("b", "v"): 4}),
    # rows keyed by set element over a range (per-dimension labels)
    ("keyed_rows_set_by_range", '{string} P = ...;\nrange T = 1..3;\nfloat d[P][T] = ...;',
     'P = {"a", "b"};\nd = #["b": [4, 5, 6], "a": [1, 2, 3]]#;', "d",
     {("b", 1): 4, ("b", 2): 5, ("b", 3): 6, ("a", 1): 1, ("a", 2): 2, ("a", 3): 3}),
    # nested keyed rows over an external range
    ("nested_keyed_external_range", '{string} S = ...;\nrange R = ...;\nfloat d[S][R] = ...;',
     'S = {"a"};\nR = 1..2;\nd = #["a": #[1: 2, 2: 3]#]#;', "d", {("a", 1): 2, ("a", 2): 3}),
    # one dimension: an inline range from 0 keys by its values
    ("list_over_range_from_zero", "range R = 0..2;\nint c[R] = ...;", "c = [4, 7, 3];", "c", {0: 4, 1: 7, 2: 3}),
    ("list_over_typed_set", '{string} S = ...;\nfloat c[S] = ...;', 'S = {"p", "q"};\nc = [1, 2.5];', "c",
     {"p": 1, "q": 2.5}),
    ("list_over_tuple_set", 'tuple T { string a; int b; }\n{T} P = ...;\nfloat c[P] = ...;',
     'P = {<"u", 2>, <"v", 3>};\nc = [5, 1];', "c", {("u", 2): 5, ("v", 3): 1}),
    ("set_of_tuples", 'tuple T { string a; int b; }\n{T} P = ...;', 'P = {<"u", 2>, <"v", 3>};', "P",
     [("u", 2), ("v", 3)]),
    ("typed_set", '{string} S = ...;', 'S = {"b", "a"};', "S_index", {"b": 0, "a": 1}),
    ("tuple_array", 'tuple P { float lo; float hi; }\n{string} S = ...;\nP par[S] = ...;',
     'S = {"a", "b"};\npar = [<1, 5>, <2, 6>];', "par", {"a": {"lo": 1, "hi": 5}, "b": {"lo": 2, "hi": 6}}),
    ("array_of_sets", "range I = 1..3;\n{int} Succ[I] = ...;", "Succ = [{2, 3}, {3}, {}];", "Succ",
     {1: [2, 3], 2: [3], 3: []}),
    # arrays of sets over a range from 0 are keyed by the range's values, not by positions from 1
    ("array_of_sets_from_zero", "range I = 0..1;\n{int} Succ[I] = ...;", "Succ = [{1}, {}];", "Succ",
     {0: [1], 1: []}),
]


@pytest.mark.parametrize("name,model,data,var,expected", DATA_SECTION, ids=[c[0] for c in DATA_SECTION])
def test_data_section_strategies(name, model, data, var, expected):
    text = program(model + "\ndvar float+ z;\nminimize z;\n", data)
    assert bound_by_data_section(text)[var] == expected


def test_literal_forms_of_the_data_section():
    # A set the model does not declare keys its parameter by JSON-like text,
    # a typed set given as {"elements": ...} by its elements.
    ast = tree([{"type": "typed_set_external", "name": "S"},
                {"type": "parameter_external_indexed", "name": "c",
                 "dimensions": [{"type": "named_set_dimension", "name": "T"}]},
                {"type": "parameter_external_indexed", "name": "d",
                 "dimensions": [{"type": "named_set_dimension", "name": "S"}]}])
    data = {"S": {"elements": ["a", "b"]}, "T": ["p", "\U0001F600"], "c": [1.5, float("nan")], "d": [[1, 2], True]}
    lines = data_section(GurobiCodeGenerator(ast, data).generate_code())
    assert "S = ['a', 'b']" in lines
    assert "c = {\"p\": 1.5, \"\\U0001f600\": float('nan')}" in lines
    assert "d = {'a': [1, 2], 'b': True}" in lines
    ns = bound_by_data_section(GurobiCodeGenerator(ast, data).generate_code())
    assert list(ns["c"]) == ["p", "\U0001F600"]


def test_flat_key_value_list_becomes_a_dictionary():
    text = raw_program('{string} S = ...;\nfloat c[S] = ...;\ndvar float+ z;\nminimize z;\n',
                   'S = {"p", "q"};\nc = ["p", 1, "q", 2];')
    assert "c = {'p': 1, 'q': 2}" in text.split("\n")


@pytest.mark.parametrize("model,data,message", [
    ('{string} S1 = ...;\n{string} S2 = ...;\nfloat p[S1][S2] = ...;', 'S1 = {"a", "b"};\nS2 = {"x", "y"};\np = [[1, 2], [3]];',
     "Parameter 'p' data length 1 does not match declared dimension 'S2' of length 2 at dimension 2."),
    ('{string} S1 = ...;\n{string} S2 = ...;\nfloat p[S1][S2] = ...;', 'S1 = {"a", "b"};\nS2 = {"x", "y"};\np = [[1, 2], 5];',
     "Parameter 'p' expected a 1D array, got scalar at dimension 2."),
    ('range R = 1..4;\nfloat p[R] = ...;', 'p = [1, 2, 3];',
     "Parameter 'p' data length 3 does not match declared dimension 'R' of length 4 at dimension 1."),
    ('{string} S = ...;\nfloat p[S] = ...;', 'S = {"a", "b"};\np = #["a": [2.0]]#;',
     "Parameter 'p' declared as 1-D over 'S' expects scalar values per key, but data provides an array for key 'a'"),
    ('{string} P = ...;\nrange T = 1..3;\nfloat d[P][T] = ...;', 'P = {"a"};\nd = #["a": [1, 2]]#;',
     "Parameter 'd' has a row of 2 items for key 'a', but range 'T' has 3 elements."),
    ('{string} P = ...;\n{string} Q = ...;\nfloat d[P][Q] = ...;', 'P = {"a"};\nQ = {"u", "v"};\nd = #["a": [1, 2, 3]]#;',
     "Parameter 'd' has a row of 3 items for key 'a', but set 'Q' has 2 elements."),
])
def test_data_that_do_not_fit_their_declaration(model, data, message):
    model += "\ndvar float+ z;\nminimize z;\n"
    # the generator's own check, on data that did not pass the front end's
    with pytest.raises(SemanticError, match=message.replace("(", r"\(").replace(")", r"\)").replace("[", r"\[")):
        raw_program(model, data)
    with pytest.raises(SemanticError):
        program(model, data)


# ------------------------------------------------------------ expressions

@pytest.mark.parametrize("model,line", [
    # a sum over a range and a filter
    ("dvar float+ x[1..3];\nminimize sum(i in 1..3: i != 2) x[i];",
     "_vantel_objective_set(gp.quicksum(x[i] for i in range(1, 3 + 1) if (i != 2)), GRB.MINIMIZE, 2)"),
    # a later domain of a sum reads the earlier loop variable: nested clauses
    ("dvar float+ x[1..2][1..2];\nminimize sum(i in 1..2, j in i..2) x[i][j];",
     "_vantel_objective_set(gp.quicksum(x[(i, j)] for i in range(1, 2 + 1) for j in range(i, 2 + 1)), "
     "GRB.MINIMIZE, 2)"),
    # strict comparisons go to the program's row helper, which reads them as solve does when it runs
    # (coefficients are often data read then): a whole form over integers, a margin in a scaled row
    ("dvar float x;\nminimize x;\nsubject to {\n  x > 2;\n}", "_vantel_row(x, '>', 2, 'c0', 4)"),
    ("dvar int x in 0..9;\nminimize x;\nsubject to {\n  x > 2;\n}", "_vantel_row(x, '>', 2, 'c0', 4)"),
    # its numbers read as written, summed exactly
    ("int a[1..2] = [2, 3];\ndvar int x[1..2] in 0..9;\nminimize x[1];\nsubject to {\n  "
     "sum(i in 1..2) a[i] * x[i] < 12;\n}",
     "_vantel_row(_vantel_sum((_vantel_q(a[_vantel_pos(i, 1, 'a')]) * x[i]) for i in range(1, 2 + 1)), '<', 12, "
     "'c0', 5)"),
    # (comparison) == true is the comparison
    ("dvar float x;\nminimize x;\nsubject to {\n  (x >= 3) == true;\n}", "model.addConstr(x >= 3, name='c0')"),
    # a list parameter over a range from 0 is read at its index minus 0 (never below it); an objective
    # over decimal data reads its numbers as written and is checked for numbers that are not finite, naming its line
    ("range R = 0..2;\nfloat c[0..2] = ...;\ndvar float+ x[R];\nminimize sum(r in R) c[r] * x[r];",
     "_vantel_objective_set(_vantel_sum((_vantel_q(c[_vantel_pos(r, 0, 'c')]) * x[r]) "
     "for r in range(0, 2 + 1)), GRB.MINIMIZE, 4)"),
    # a tuple field by name or position
    ('tuple T { string a; int b; }\n{T} P = ...;\ndvar float+ x[P];\nminimize sum(p in P) p.b * x[p];',
     "_vantel_objective_set(gp.quicksum(((p['b'] if isinstance(p, dict) else p[1]) * x[p]) for p in P), "
     "GRB.MINIMIZE, 4)"),
    # a scalar variable's declared bounds
    ("dvar float z in 2..5;\nminimize z;", "z = model.addVar(vtype=GRB.CONTINUOUS, name='z', lb=2, ub=5)"),
    # an indexed variable's bound that reads its index
    ("dvar float x[i in 1..3] in i..10;\nminimize x[1];",
     "x = model.addVars(range(1, 3 + 1), vtype=GRB.CONTINUOUS, name='x', lb={i: i for i in range(1, 3 + 1)}, ub=10)"),
])
def test_expression_and_statement_lines(model, line):
    data = 'P = {<"u", 2>};' if "{T} P" in model else ('c = [1.5, 2, 3];' if "c[0..2]" in model else None)
    assert line in unwrapped(program(model + "\n", data)).split("\n")


def test_labels_and_constraint_names():
    text = program("dvar float+ x[1..2];\nminimize x[1];\nsubject to {\n  forall(i in 1..2) cap: x[i] <= 3;\n"
                   "  forall(i in 1..2) {\n    x[i] >= 0;\n    x[i] <= 9;\n  }\n}\n")
    lines = unwrapped(text).split("\n")
    assert "    model.addConstr(x[i] <= 3, name=('cap' + '[' + ','.join(str(v) for v in [i]) + ']'))" in lines
    assert "    model.addConstr(x[i] >= 0, name='c1_i_0')" in lines
    assert "    model.addConstr(x[i] <= 9, name='c1_i_1')" in lines


@pytest.mark.parametrize("model,loops", [
    # independent domains: one product loop
    ("forall(i in 1..2, j in 1..3) x[i][j] >= 1;",
     ["import itertools  # needed for multi-index forall",
      "for i, j in itertools.product(range(1, 2 + 1), range(1, 3 + 1)):",
      "    model.addConstr(x[(i, j)] >= 1, name='c0_i_j')"]),
    # a domain that reads an earlier loop variable: nested loops
    ("forall(i in 1..2, j in i..3) x[i][j] >= 1;",
     ["for i in range(1, 2 + 1):", "    for j in range(i, 3 + 1):",
      "        model.addConstr(x[(i, j)] >= 1, name='c0_i_j')"]),
    # a filter stands inside the loops
    ("forall(i in 1..2: i >= 2) x[i][i] >= 1;",
     ["for i in range(1, 2 + 1):", "    if (i >= 2):", "        model.addConstr(x[(i, i)] >= 1, name='c0_i')"]),
    # an empty body is a valid empty loop
    ("forall(i in 1..2) {\n  }", ["for i in range(1, 2 + 1):", "    pass"]),
])
def test_forall_loops(model, loops):
    text = program("dvar float+ x[1..2][1..3];\nminimize x[1][1];\nsubject to {\n  " + model + "\n}\n")
    lines = unwrapped(text).split("\n")
    start = lines.index("# Constraints") + 1
    assert lines[start:start + len(loops)] == loops


def test_range_and_set_declarations():
    text = program('int n = 4;\nrange R = 2..n;\n{string} S = ...;\ndvar float+ x[R];\ndvar float+ y[S];\n'
                   'minimize sum(r in R) x[r] + sum(s in S) y[s];\n', 'S = {"a"};')
    lines = unwrapped(text).split("\n")
    assert "R = n" in lines
    assert "x = model.addVars(range(2, R + 1), vtype=GRB.CONTINUOUS, name='x', lb=0)" in lines
    # over a set: gurobipy's names, made to fit where Gurobi cannot hold them
    assert "y = _vantel_vars(model.addVars(S, vtype=GRB.CONTINUOUS, lb=0), 'y')" in lines
    assert ("_vantel_objective_set((gp.quicksum(x[r] for r in range(2, n + 1)) + gp.quicksum(y[s] for s in S)), "
            "GRB.MINIMIZE, 6)") in lines


# ------------------------------------------------------------ the examples' programs

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def example_program(stem):
    mod, dat = EXAMPLES / f"{stem}.mod", EXAMPLES / f"{stem}.dat"
    data = dat.read_text() if dat.exists() else None
    return OPLCompiler().compile_model(mod.read_text(), data, solver="gurobi")[1], mod, dat if data else None


@pytest.mark.parametrize("stem, whole", [("transport", False), ("production_planning", False),
                                         ("knapsack", True), ("assignment", True)])
def test_example_programs_run_alone_to_the_optimum_solve_finds(stem, whole):
    # Each exported program, run on its own, gives the optimum its model states (derived by hand) and the
    # point solve gives on the same back end; one without integer columns carries no integer machinery.
    gp = pytest.importorskip("gurobipy")  # noqa: F841
    import vantel

    text, mod, dat = example_program(stem)
    stated = float(re.search(r"// Optimum: ([-\d.]+)", mod.read_text()).group(1))
    ns = {"__name__": "__vantel_program__", "results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, str(mod), "exec"), ns)
        solved = vantel.solve(str(mod), str(dat) if dat else None, solver="gurobi")
    got = ns["results_container"]["gurobi_output"]
    assert got["status"] == solved["status"] == "OPTIMAL"
    assert got["objective_value"] == pytest.approx(stated, abs=1e-6) == solved["objective_value"]
    assert got["solution"] == pytest.approx(solved["solution"], abs=1e-6)
    carried = {line.split("(")[0][4:] for line in text.split("\n") if line.startswith("def ")}
    assert bool(carried & WHOLE_MACHINERY) == whole and ("_vantel_shift(model)" in text) == whole


def test_the_transport_program_stays_short():
    # Six continuous columns and two families of rows over the data: the program carries what that reaches
    # (its rows and objective, the environment's settings, the solve and the report), no more.
    text, _, _ = example_program("transport")
    # 1,749 lines before the helpers were carried by reach, 1,210 before its whole-valued float data were
    # read as the ints they equal (its rows then gurobipy's own, no exact reading carried)
    assert len(text.split("\n")) < 800
    assert "class _VL" not in text and "def _vantel_row" not in text
