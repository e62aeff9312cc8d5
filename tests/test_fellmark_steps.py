"""vantel.fellmark: the generator's named steps, each called on its own on one
small model, give the text, name or bound pair that the whole build writes
for the same node; a replaced line writer sees every line; the errors keep
their documented types."""
import contextlib
import io
import re

import pytest

from vantel.fellmark import GurobiCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError
from fellmark_util import name, num, tree

MODEL = """range R = 1..3;
{string} S = ...;
int c[R] = ...;
int n = 3;
dvar int+ x[R] in 0..10;
dvar boolean b;
dvar float y;
minimize sum(i in R) c[i] * x[i] + y;
subject to {
  forall(i in R: c[i] >= 2) cap: x[i] <= c[i];
  y >= 1;
  b => y <= 5;
}
"""
DATA = 'S = {"a", "b"};\nc = [1, 2, 3];'
# x[i] <= c[i] only where c[i] >= 2, x >= 0: every x at 0; y >= 1.
OPTIMUM = 1.0


def parse():
    c = OPLCompiler()
    data = c.parse_data(DATA)
    return c.parse_model(MODEL, data), data


@pytest.fixture
def g():
    """A generator past its data and declarations sections, its lines emptied."""
    ast, data = parse()
    gen = GurobiCodeGenerator(ast, data)
    gen._generate_data_declarations(gen.data_dict)
    gen._generate_declarations(ast["declarations"])
    del gen.gurobi_code_lines[:]
    return gen


def decl(gen, declared):
    return gen._find_declaration_by_name(declared)


def ix(base, *loop_vars):
    return {"type": "indexed_name", "name": base,
            "dimensions": [{"type": "name_reference_index", "name": v} for v in loop_vars]}


def op(symbol, left, right, kind="binop"):
    return {"type": kind, "op": symbol, "left": left, "right": right}


def rng(lo, hi):
    return {"type": "range_specifier", "start": lo, "end": hi}


I = {"i": "i"}
IJ = {"i": "i", "j": "j"}
SUM_X = {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "named_range", "name": "R"}}],
         "expression": ix("x", "i")}


# step, call, result, lines it writes (None: not looked at)
STEPS = [
    # ---- driver and declarations
    ("_add_code_line_impl", lambda g: (setattr(g, "indent_level", 1), g._add_code_line_impl("a"))[1], None, ["    a"]),
    ("_generate_declarations", lambda g: g._generate_declarations([decl(g, "b")]), None,
     ["# Decision Variables and Parameters", "b = model.addVar(vtype=GRB.BINARY, name='b')", "", "model.update()", ""]),
    ("_decl_dvar", lambda g: g._decl_dvar(decl(g, "y")), None,
     ["y = model.addVar(vtype=GRB.CONTINUOUS, name='y', lb=-GRB.INFINITY)"]),
    ("_decl_dvar_indexed", lambda g: g._decl_dvar_indexed(decl(g, "x")), None,
     ["x = model.addVars(range(1, R + 1), vtype=GRB.INTEGER, name='x', lb=0, ub=10)"]),
    ("_decl_dvar_bound_args", lambda g: g._decl_dvar_bound_args(decl(g, "x")), ", lb=0, ub=10", []),
    ("_decl_dvar_bound_args none", lambda g: g._decl_dvar_bound_args(decl(g, "y")), "", []),
    ("_decl_tuple_type", lambda g: (g._decl_tuple_type({"type": "tuple_type", "name": "T", "fields": [{"name": "a"}]}),
                                    g.tuple_types["T"])[1], [{"name": "a"}], []),
    ("_decl_set_of_tuples empty", lambda g: g._decl_set_of_tuples({"type": "set_of_tuples", "name": "P"}), None,
     ["P = []"]),
    ("_decl_range_declaration_inline", lambda g: g._decl_range_declaration_inline(decl(g, "R")), None, ["R = 3"]),
    ("_decl_typed_set", lambda g: g._decl_typed_set(decl(g, "S")), None, ["S = ['a', 'b']"]),
    ("_decl_parameter_inline", lambda g: g._decl_parameter_inline(decl(g, "n")), None, ["n = 3"]),
    ("_decl_parameter_inline_indexed",
     lambda g: g._decl_parameter_inline_indexed({"type": "parameter_inline_indexed", "name": "d", "value": [4, 5]}),
     None, ["d = [4, 5]"]),
    ("_decl_parameter_external_explicit_indexed", lambda g: g._decl_parameter_external_explicit_indexed(decl(g, "c")),
     None, ["c = [1, 2, 3]"]),
    # ---- expressions: one emitter per kind
    ("_traverse_expression", lambda g: g._traverse_expression(op("*", num(2), name("y")), {}), "(2 * y)", []),
    ("_expr_number", lambda g: g._expr_number(num(2.5), {}, False), "2.5", []),
    ("_expr_name variable", lambda g: g._expr_name(name("y"), {}, False), "y", []),
    ("_expr_name loop variable", lambda g: g._expr_name(name("i"), I, False), "i", []),
    ("_expr_indexed_name variable", lambda g: g._expr_indexed_name(ix("x", "i"), I, False), "x[i]", []),
    ("_expr_binop", lambda g: g._expr_binop(op("-", name("y"), num(1)), {}, False), "(y - 1)", []),
    ("_expr_uminus", lambda g: g._expr_uminus({"type": "uminus", "value": name("y")}, {}, False), "-(y)", []),
    ("_expr_not", lambda g: g._expr_not({"type": "not", "value": op(">=", name("i"), num(2))}, I, False),
     "(not ((i >= 2)))", []),
    ("_expr_and", lambda g: g._expr_and({"type": "and", "left": op(">=", name("i"), num(1)),
                                         "right": op("<=", name("i"), num(2))}, I, False),
     "(((i >= 1)) and ((i <= 2)))", []),
    ("_expr_or", lambda g: g._expr_or({"type": "or", "left": op("<", name("i"), num(1)),
                                       "right": op(">", name("i"), num(2))}, I, False),
     "(((i < 1)) or ((i > 2)))", []),
    ("_expr_sum", lambda g: g._expr_sum(SUM_X, {}, False), "gp.quicksum(x[i] for i in range(1, 3 + 1))", []),
    ("_expr_sum with filter", lambda g: g._expr_sum(dict(SUM_X, index_constraint=op("!=", name("i"), num(2))), {}, True),
     "sum(x[i] for i in range(1, 3 + 1) if (i != 2))", []),
    ("_expr_conditional", lambda g: g._expr_conditional({"type": "conditional", "condition": op(">=", name("i"), num(2)),
                                                         "then": num(1), "else": num(0)}, I, False),
     "(1 if (i >= 2) else 0)", []),
    ("_expr_funcall", lambda g: g._expr_funcall({"type": "funcall", "name": "sqrt", "args": [num(4)]}, {}, False),
     "math.sqrt(4)", []),
    ("_expr_minl", lambda g: g._expr_minl({"type": "minl", "args": [num(1), name("n")]}, {}, False), "min(1, n)", []),
    ("_expr_maxl", lambda g: g._expr_maxl({"type": "maxl", "args": [num(1), name("n")]}, {}, False), "max(1, n)", []),
    ("_expr_boolean_literal", lambda g: g._expr_boolean_literal({"type": "boolean_literal", "value": 0}, {}, False),
     "0", []),
    ("_expr_string_literal", lambda g: g._expr_string_literal({"type": "string_literal", "value": "it's"}, {}, False),
     '"it\'s"', []),
    ("_expr_parenthesized_expression",
     lambda g: g._expr_parenthesized_expression({"type": "parenthesized_expression",
                                                 "expression": {"type": "parenthesized_expression",
                                                                "expression": name("y")}}, {}, True),
     "((y))", []),
    ("_expr_field_access", lambda g: g._expr_field_access({"type": "field_access", "base": name("p"), "field": "a"},
                                                          {"p": "p"}, False),
     "p['a']", []),
    # ---- conditions, domains, loops, lookups
    ("_emit_index_condition",
     lambda g: g._emit_index_condition({"type": "and", "left": op("<", name("i"), name("j")),
                                        "right": op(">", name("j"), num(1))}, IJ),
     "(((i < j)) and ((j > 1)))", []),
    ("_emit_index_condition count",
     lambda g: g._emit_index_condition({"type": "sum", "iterators": [{"iterator": "j", "range": rng(num(1), name("n"))}],
                                        "expression": op(">", ix("c", "j"), num(0))}, {}),
     "sum((1 if (((c[j] if isinstance(c, dict) else c[_vantel_pos(j, 1, 'c')]) > 0)) else 0) for j in range(1, n + 1))",
     []),
    ("_forall_range_expr range", lambda g: g._forall_range_expr(rng(num(1), name("n")), {}), "range(1, n + 1)", []),
    ("_forall_range_expr named range", lambda g: g._forall_range_expr({"type": "named_range", "name": "R"}, {}),
     "range(1, 3 + 1)", []),
    ("_forall_range_expr set", lambda g: g._forall_range_expr({"type": "named_set", "name": "S"}, {}), "S", []),
    ("_extract_forall_loops",
     lambda g: g._extract_forall_loops([{"iterator": "i", "range": {"type": "named_range", "name": "R"}},
                                        {"iterator": "s", "range": {"type": "named_set", "name": "S"}}], {}),
     (["i", "s"], ["range(1, 3 + 1)", "S"]), []),
    ("_construct_loop_header one", lambda g: g._construct_loop_header(["i"], ["R"]), "for i in R:", []),
    ("_construct_loop_header two", lambda g: g._construct_loop_header(["i", "j"], ["R", "S"]),
     "for i, j in itertools.product(R, S):", ["import itertools  # needed for multi-index forall"]),
    ("_emit_range_from_declaration", lambda g: g._emit_range_from_declaration("R", {}, True), "range(1, 3 + 1)", []),
    ("_emit_set_name_if_declared set", lambda g: g._emit_set_name_if_declared("S"), "S", []),
    ("_emit_set_name_if_declared range", lambda g: g._emit_set_name_if_declared("R"), None, []),
    ("_find_declaration_by_name kinds", lambda g: g._find_declaration_by_name("x", ["dvar"]), None, []),
    ("_is_data_array data", lambda g: g._is_data_array("c"), True, []),
    ("_is_data_array inline parameter", lambda g: g._is_data_array("n"), True, []),
    ("_is_data_array variable", lambda g: g._is_data_array("x"), False, []),
    ("_expr_depends_on_decision_var", lambda g: g._expr_depends_on_decision_var(op("+", ix("c", "i"), ix("x", "i"))),
     True, []),
    ("_expr_depends_on_decision_var data", lambda g: g._expr_depends_on_decision_var(op("*", ix("c", "i"), num(2))),
     False, []),
    ("_struct_key not a comparison", lambda g: g._struct_key(SUM_X), None, []),
    ("_emit_forall_inner_constraints",
     lambda g: g._emit_forall_inner_constraints({"constraints": [op(">=", ix("x", "i"), num(0), "constraint")]}, "c2",
                                                ["i", "j"], IJ),
     None, ["try:", "    model.addConstr(x[i] >= 0, name='c2_i_j_0')",
            "except (KeyError, IndexError) as _vantel_e:",
            "    raise _vantel_placed(_vantel_e, None, 0, (('x', x, None, range(1, R + 1)),), True) from None"]),
    ("_constraint_forall_constraint",
     lambda g: g._constraint_forall_constraint(
         {"type": "forall_constraint", "iterators": [{"iterator": "i", "range": {"type": "named_range", "name": "R"}}],
          "index_constraint": op(">=", ix("c", "i"), num(2)),
          "constraint": op("<=", ix("x", "i"), num(5), "constraint")}, "c0", {}),
     None, ["for i in range(1, 3 + 1):", "    if ((c[i] if isinstance(c, dict) else c[_vantel_pos(i, 1, 'c')]) >= 2):",
            "        try:", "            model.addConstr(x[i] <= 5, name='c0_i')",
            "        except (KeyError, IndexError) as _vantel_e:",
            "            raise _vantel_placed(_vantel_e, None, 0, (('x', x, None, range(1, R + 1)),), True) from None"]),
    # ---- objective, constraints, names
    ("_generate_objective", lambda g: g._generate_objective({"type": "maximize", "expression": name("y")}), None,
     ["_vantel_objective_set(y, GRB.MAXIMIZE)", ""]),
    ("_generate_constraints", lambda g: g._generate_constraints([]), None, ["# Constraints", ""]),
    ("_generate_single_constraint label",
     lambda g: (g._generate_single_constraint(dict(op("<=", name("y"), num(4), "constraint"), label="cap"), "c0", {}),
                g._active_label_name_expr)[1],
     None, ["model.addConstr(y <= 4, name='cap')"]),
    ("_constraint_constraint", lambda g: g._constraint_constraint(op(">=", name("y"), num(1), "constraint"), "c1", {}),
     None, ["model.addConstr(y >= 1, name='c1')"]),
    ("_constraint_implication_constraint",
     lambda g: g._constraint_implication_constraint(
         {"type": "implication_constraint", "antecedent": op("==", name("b"), num(1), "constraint"),
          "consequent": op("<=", name("y"), num(5), "constraint")}, "c2", {}),
     None, ["_vantel_imply(b, y - (5), '<=', None, None, None, 'c2', 0)"]),
    ("_format_name_expr", lambda g: g._format_name_expr("c0", "_neq1"), "'c0_neq1'", []),
    ("_format_name_expr label", lambda g: (setattr(g, "_active_label_name_expr", "'cap'"),
                                           g._format_name_expr("c0", "_neq1"))[1], "('cap' + '_neq1')", []),
    ("_format_name_expr label alone", lambda g: (setattr(g, "_active_label_name_expr", "'cap'"),
                                                 g._format_name_expr("c0"))[1], "'cap'", []),
    ("_compute_label_expr", lambda g: g._compute_label_expr({"name": "cap", "iterators": ["i", "j"]}),
     "('cap' + '[' + ','.join(str(v) for v in [i, j]) + ']')", []),
    ("_compute_label_expr default", lambda g: g._compute_label_expr({}), "'ct'", []),
    ("_gurobi_comparison_expr >", lambda g: g._gurobi_comparison_expr("x", ">", "y"), "x >= (y) + 1e-05", []),
    ("_gurobi_comparison_expr <", lambda g: g._gurobi_comparison_expr("x", "<", "y"), "x <= (y) - 1e-05", []),
    ("_gurobi_comparison_expr !=", lambda g: g._gurobi_comparison_expr("x", "!=", 3), "x != 3", []),
    # ---- bounds: declared types and bounds, harvested ones, linear forms only
    ("_var_bounds_safe boolean", lambda g: g._var_bounds_safe(name("b")), (0.0, 1.0), []),
    ("_var_bounds_safe declared bounds", lambda g: g._var_bounds_safe(ix("x", "i")), (0.0, 10.0), []),
    ("_var_bounds_safe open", lambda g: g._var_bounds_safe(name("y")), (None, None), []),
    ("_var_bounds_safe data", lambda g: g._var_bounds_safe(ix("c", "i")), (None, None), []),
    ("_linear_bounds_safe", lambda g: g._linear_bounds_safe(op("+", name("b"), num(5))), (5.0, 6.0), []),
    ("_linear_bounds_safe sum", lambda g: g._linear_bounds_safe(SUM_X), (0.0, 30.0), []),
    ("_linear_bounds_safe product", lambda g: g._linear_bounds_safe(op("*", ix("x", "i"), name("b"))), None, []),
    ("_linear_bounds_safe not a node", lambda g: g._linear_bounds_safe(3), None, []),
    # ---- scope keys and accessors
    ("_active_scope_iterators",
     lambda g: (setattr(g, "_active_iterator_ranges", {"i": "R1", "j": "R2", "k": "R3"}),
                g._active_scope_iterators({"i": "i", "j": "j", "k": "k"}, ["k"]))[1],
     (["i", "j"], ["R1", "R2"]), []),
    ("_active_scope_iterators unbound", lambda g: (setattr(g, "_active_iterator_ranges", {"i": "R1", "j": "R2"}),
                                                   g._active_scope_iterators({"j": "j"}))[1], (["j"], ["R2"]), []),
    ("_format_scope_key_expr", lambda g: g._format_scope_key_expr(["i", "j"], {"i": "i", "j": "jj"}), "(i, jj)", []),
    ("_format_scope_key_expr one", lambda g: g._format_scope_key_expr(["i"], {}), "(i,)", []),
    ("_format_scope_key_expr none", lambda g: g._format_scope_key_expr([], {}), "()", []),
    ("_comparison_sum_accessors",
     lambda g: g._comparison_sum_accessors({"list_name": "_cmp_sum_list_3", "len_name": "_cmp_sum_list_3_len",
                                            "scope_vars": ("i", "j")}, IJ),
     ("_cmp_sum_list_3[(i, j)]", "_cmp_sum_list_3_len[(i, j)]"), []),
    ("_comparison_sum_accessors unscoped",
     lambda g: g._comparison_sum_accessors({"list_name": "_cmp_sum_list_3", "len_var": "_cmp_sum_list_3_len",
                                            "scope_vars": ()}, IJ),
     ("_cmp_sum_list_3", "_cmp_sum_list_3_len"), []),
    ("_comparison_sum_accessors no count",
     lambda g: g._comparison_sum_accessors({"list_name": "L", "len_name": None, "scope_vars": ("i",)}, I),
     ("L[(i,)]", None), []),
    ("_comparison_expr_accessor", lambda g: g._comparison_expr_accessor({"name": "_cmp_expr_1", "scope_vars": ("i",)}, I),
     "_cmp_expr_1[(i,)]", []),
    # ---- conditions as binaries: the program's helpers make them when it runs
    ("_is_boolean_expr_node", lambda g: [g._is_boolean_expr_node(n) for n in (
        {"type": "parenthesized_expression", "expression": {"type": "and", "left": None, "right": None}},
        op("!=", name("y"), num(1)), {"type": "boolean_literal"}, name("b"), op("+", name("y"), num(1)),
        {"type": "parenthesized_expression"}, 3)],
     [True, True, True, False, False, False, False], []),
    ("_new_boolean_aux", lambda g: g._new_boolean_aux("and", "c0"), "_and1", ["_and1 = _vantel_binary('_and1')"]),
    ("_boolean_expr_to_binary_expr literal",
     lambda g: g._boolean_expr_to_binary_expr({"type": "boolean_literal", "value": True}, {}, "c0"), "1", []),
    ("_boolean_expr_to_binary_expr",
     lambda g: g._boolean_expr_to_binary_expr({"type": "not", "value": op(">=", name("y"), num(2))}, {}, "c0"),
     "_vantel_not(_vantel_truth(y - (2), '>=', None, None, '_t1'), '_not2')", []),
    ("_reify_scoped_comparison data", lambda g: g._reify_scoped_comparison(op("<", name("i"), name("j")), IJ),
     "(1 if (i < j) else 0)", []),
    ("_reify_scoped_comparison not a comparison", lambda g: g._reify_scoped_comparison(
        {"type": "parenthesized_expression", "expression": name("y")}, {}), "y", []),
    ("_reify_scoped_comparison in a loop", lambda g: g._reify_scoped_comparison(op(">=", ix("x", "i"), num(1)), I),
     "_vantel_truth(x[i] - (1), '>=', -1.0, 9.0, _vantel_key('_t1', i))", []),
    ("_emit_reify_comparison",
     lambda g: g._emit_reify_comparison(name("b"), num(3), "b", "3", ">=", "_cmp_expr_1"),
     "# Reify (b >= 3) -> _cmp_expr_1\nmodel.addConstr(_cmp_expr_1 == _vantel_truth(b - (3), '>=', -3.0, -2.0, "
     "'_cmp_expr_1_truth'), name=_vantel_cname(_vantel_named('_cmp_expr_1_truth', '_link')))", []),
]


@pytest.mark.parametrize("call,result,lines", [s[1:] for s in STEPS], ids=[s[0] for s in STEPS])
def test_each_named_step(g, call, result, lines):
    assert call(g) == result
    if lines is not None:
        assert g.gurobi_code_lines == lines


def test_every_method_of_the_generator_class_is_there():
    # the methods the generator's class documents, with their parameters
    expected = {
        "_add_code_line_impl": ["line"], "_generate_data_declarations": ["data_dict"],
        "_generate_declarations": ["declarations"], "_decl_dvar_bound_args": ["decl"],
        "_traverse_expression": ["expr_node", "current_iterators", "symbolic"],
        "_emit_index_condition": ["node", "current_iterators"],
        "_constraint_forall_constraint": ["constraint_node", "constr_name_prefix", "current_iterators"],
        "_extract_forall_loops": ["iterators", "current_iterators"], "_forall_range_expr": ["rng", "current_iterators"],
        "_emit_forall_inner_constraints": ["constraint_node", "constr_name_prefix", "loop_vars", "new_iterators"],
        "_is_data_array": ["name"], "_find_declaration_by_name": ["name", "types"],
        "_expr_depends_on_decision_var": ["node"], "_emit_range_from_declaration": ["name", "current_iterators", "symbolic"],
        "_emit_set_name_if_declared": ["name"], "_construct_loop_header": ["loop_vars", "loop_ranges"],
        "_generate_objective": ["objective"], "_generate_constraints": ["constraints"],
        "_generate_single_constraint": ["constraint_node", "constr_name_prefix", "current_iterators"],
        "_format_name_expr": ["base_prefix", "suffix"], "_compute_label_expr": ["label_template"],
        "_gurobi_comparison_expr": ["left_expr", "op", "right_expr"], "_collect_variable_bounds": ["constraints"],
        "_var_bounds_safe": ["var_node"], "_linear_bounds_safe": ["node"],
        "_constraint_constraint": ["constraint_node", "constr_name_prefix", "current_iterators"],
        "_constraint_implication_constraint": ["constraint_node", "constr_name_prefix", "current_iterators"],
        "_comparison_sum_accessors": ["meta", "current_iterators"],
        "_format_scope_key_expr": ["scope_vars", "current_iterators"],
        "_active_scope_iterators": ["current_iterators", "local_loop_vars"],
        "_comparison_expr_accessor": ["meta", "current_iterators"], "_is_boolean_expr_node": ["node"],
        "_new_boolean_aux": ["prefix", "constr_name_prefix"],
        "_boolean_expr_to_binary_expr": ["node", "current_iterators", "constr_name_prefix"],
        "_reify_scoped_comparison": ["comp_node", "current_iterators"],
        "_emit_reify_comparison": ["left_node", "right_node", "left_expr", "right_expr", "op", "aux_sym"],
        "_struct_key": ["node"],
    }
    for kind in ("conditional", "funcall", "minl", "maxl", "number", "name", "indexed_name", "binop", "uminus", "not",
                 "and", "or", "sum", "field_access", "boolean_literal", "string_literal", "parenthesized_expression"):
        expected["_expr_" + kind] = ["expr_node", "current_iterators", "symbolic"]
    for kind in ("tuple_type", "set_of_tuples", "dvar", "dvar_indexed", "range_declaration_inline",
                 "range_declaration_external", "set_declaration", "typed_set", "parameter_inline",
                 "parameter_inline_indexed", "parameter_external", "parameter_external_indexed",
                 "parameter_external_explicit", "parameter_external_explicit_indexed"):
        expected["_decl_" + kind] = ["decl"]
    for method, params in expected.items():
        signature = (getattr(GurobiCodeGenerator, method).__doc__ or "").split("\n")[0]
        assert signature.startswith(f"{method}(self, "), (method, signature)
        # the parameters in order; a trailing optional one of ours may follow
        names = re.findall(r"[(,] (\w+)(?::|=|\))", signature)
        assert names[:len(params)] == params, (method, signature)


# Arguments of a fixed Python type are refused before the step runs: nothing
# is written and no state changes; a tree node of the wrong type stays the
# generator's own "Malformed syntax tree" error.
WRONG_TYPES = [
    ("current_iterators", lambda g: g._traverse_expression(name("y"), ["i"])),
    ("current_iterators", lambda g: g._expr_name(name("y"), "i", False)),
    ("current_iterators", lambda g: g._generate_single_constraint({"type": "constraint"}, "c0", ("i",))),
    ("current_iterators", lambda g: g._active_scope_iterators(None)),
    ("data_dict", lambda g: g._generate_data_declarations(None)),
    ("data_dict", lambda g: g._generate_data_declarations([("c", [1, 2, 3])])),
    ("declarations", lambda g: g._generate_declarations({"type": "dvar"})),
    ("constraints", lambda g: g._generate_constraints(None)),
    ("label_template", lambda g: g._compute_label_expr("cap")),
    ("meta", lambda g: g._comparison_expr_accessor(["name"], {})),
    ("scope_vars", lambda g: g._format_scope_key_expr(3, {})),
    ("loop_vars", lambda g: g._construct_loop_header(None, ["R"])),
]


@pytest.mark.parametrize("argument, call", WRONG_TYPES, ids=[f"{i}-{a}" for i, (a, _) in enumerate(WRONG_TYPES)])
def test_a_wrong_argument_type_is_refused_before_the_step(g, argument, call):
    data = dict(g.data_dict)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(g)
    assert g.gurobi_code_lines == [] and g.data_dict == data


@pytest.mark.parametrize("call", [
    lambda g: g._expr_name(3, {}, False),
    lambda g: g._decl_dvar(["x"]),
    lambda g: g._constraint_constraint("x >= 1", "c0", {}),
])
def test_a_node_of_the_wrong_type_is_the_generators_error(g, call):
    with pytest.raises(SemanticError, match="^Semantic Error: Malformed syntax tree: an? [a-z]+ is not a node"):
        call(g)


def test_sequences_of_names_need_not_be_lists(g):
    assert g._construct_loop_header(("i", "j"), ("R1", "R2")) == g._construct_loop_header(["i", "j"], ["R1", "R2"])
    assert g._format_scope_key_expr(("i", "j"), None) == "(i, j)"
    # any container answers for the local loop variables
    g._active_iterator_ranges = {"i": "R1", "k": "R3"}
    assert g._active_scope_iterators({"i": "i", "k": "k"}, {"k"}) == (["i"], ["R1"])


# ------------------------------------------------------------ errors, by their documented types

STEP_ERRORS = [
    (lambda g: g._traverse_expression({"type": "teleport"}, {}), NotImplementedError,
     "Expression type 'teleport' is not supported by the Gurobi code generator."),
    (lambda g: g._generate_single_constraint({"type": "foo"}, "c0", {}), NotImplementedError,
     "Constraint type 'foo' is not supported by the Gurobi code generator."),
    (lambda g: g._generate_declarations([{"type": "set", "name": "Z"}]), NotImplementedError,
     "Declaration type 'set' is not supported by the Gurobi code generator."),
    (lambda g: g._expr_funcall({"type": "funcall", "name": "exp", "args": [num(1)]}, {}, False), NotImplementedError,
     "Unsupported function call 'exp' in expression."),
    (lambda g: g._expr_name(name("zz"), {}, False), ValueError, "Undeclared variable or unhandled context: zz"),
    (lambda g: g._emit_index_condition(op(">=", ix("x", "i"), num(1)), I), ValueError,
     "Index constraint may not reference decision variables."),
    (lambda g: g._forall_range_expr({"type": "named_set", "name": "R"}, {}), ValueError,
     "Set 'R' not found in declarations."),
    (lambda g: g._forall_range_expr({"type": "named_range", "name": "Q"}, {}), ValueError,
     "Range or set 'Q' not found in declarations."),
    (lambda g: g._forall_range_expr({"type": "teleport"}, {}), ValueError, "Unsupported range type for forall: teleport"),
    (lambda g: g._expr_indexed_name({"type": "indexed_name", "name": "c", "dimensions": [{"type": "conditional"}]},
                                    {}, False),
     ValueError, "Unsupported index expr type: conditional"),
    (lambda g: g._emit_forall_inner_constraints({}, "c0", ["i"], I), ValueError,
     "Forall constraint node missing 'constraint' or 'constraints' key."),
    (lambda g: g._emit_range_from_declaration("Q", {}, True), SemanticError, "Range 'Q' not found in declarations."),
    (lambda g: g._decl_range_declaration_external({"type": "range_declaration_external", "name": "Q"}), SemanticError,
     "Range 'Q' declared as external"),
    (lambda g: g._decl_set_declaration({"type": "set_declaration", "name": "Z", "lineno": 4}), SemanticError,
     r"\(Line 4\): Set 'Z' declared in .mod but not found in .dat file."),
    (lambda g: g._decl_parameter_external({"type": "parameter_external", "name": "zz"}), SemanticError,
     "Parameter 'zz' declared in .mod but not found in .dat file."),
    (lambda g: g._generate_objective({"expression": num(1)}), KeyError, "has no 'type'"),
    (lambda g: g._traverse_expression({"value": 1}, {}), KeyError, "has no 'type'"),
    (lambda g: g._generate_single_constraint({"op": "<="}, "c0", {}), KeyError, "has no 'type'"),
    (lambda g: g._boolean_expr_to_binary_expr(name("y"), {}, "c0"), ValueError, "needs conditions"),
    (lambda g: g._comparison_sum_accessors({"scope_vars": ()}, {}), KeyError, "list_name"),
]


@pytest.mark.parametrize("call,error,message", STEP_ERRORS)
def test_step_errors_keep_their_documented_type_and_are_the_models_error(g, call, error, message):
    with pytest.raises(error, match=message) as caught:
        call(g)
    if error is not KeyError or "list_name" not in message:
        assert isinstance(caught.value, SemanticError)


def test_the_active_label_is_put_back_after_a_failing_constraint(g):
    with pytest.raises(NotImplementedError):
        g._generate_single_constraint({"type": "foo", "label": "cap"}, "c0", {})
    assert g._active_label_name_expr is None


# ------------------------------------------------------------ the line writer

def run(text):
    pytest.importorskip("gurobipy")
    ns = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    return ns["results_container"]["gurobi_output"]


LOGIC_MODEL = ("dvar int x in 0..5;\ndvar int y in 0..5;\nint a[1..2] = [2, 3];\nmaximize x + y;\n"
               "subject to {\n  x >= 4 => y <= 1;\n  x + y <= a[2] + 4;\n  x != 3;\n}\n")


@pytest.mark.parametrize("model,data,optimum", [
    (MODEL, DATA, OPTIMUM),
    # helpers and the integrality focus go in ahead of the lines written before them
    # x + y <= 7, x >= 4 forces y <= 1, x != 3: best 3 + ... x = 2, y = 5 gives 7
    (LOGIC_MODEL, None, 7.0),
])
def test_a_replaced_line_writer_sees_the_whole_program_in_order(model, data, optimum):
    c = OPLCompiler()
    parsed = c.parse_data(data) if data else {}
    ast = c.parse_model(model, parsed)
    expected = GurobiCodeGenerator(ast, parsed).generate_code()
    g = GurobiCodeGenerator(ast, parsed)
    seen = []
    g.indent_level = 1
    g._add_code_line = lambda line: seen.append((g.indent_level, line))
    g.generate_code()
    assert g.gurobi_code_lines == [] and g.indent_level == 1
    # each line at the level it is written at, the entry level included
    assert "\n".join("    " * level + line for level, line in seen) == "\n".join(
        "    " + line for line in expected.split("\n"))
    assert run("\n".join("    " * (level - 1) + line for level, line in seen))["objective_value"] == pytest.approx(optimum)
    # another generator is untouched
    assert GurobiCodeGenerator(ast, parsed).generate_code() == expected


def test_a_replaced_line_writer_gets_the_lines_written_before_an_error():
    g = GurobiCodeGenerator(tree([{"type": "dvar", "name": "y", "var_type": "float"}],
                                 objective={"type": "minimize", "expression": {"type": "teleport"}}))
    seen = []
    g._add_code_line = seen.append
    with pytest.raises(NotImplementedError):
        g.generate_code()
    assert seen[-3:] == ["", "model.update()", ""] and "y = model.addVar(vtype=GRB.CONTINUOUS, name='y', lb=-GRB.INFINITY)" in seen
    assert g.gurobi_code_lines == []


def test_a_subclass_writer_receives_every_line_and_the_program_is_unchanged():
    class Counting(GurobiCodeGenerator):
        def _add_code_line_impl(self, line):
            self.count = getattr(self, "count", 0) + 1
            super()._add_code_line_impl(line)

    ast, data = parse()
    text = Counting(ast, data).generate_code()
    assert text == GurobiCodeGenerator(ast, data).generate_code()
    g = Counting(ast, data)
    g.generate_code()
    assert g.count == len(g.gurobi_code_lines)


def test_a_writer_that_filters_lines_filters_the_program_and_none_puts_the_own_writer_back():
    ast, data = parse()
    g = GurobiCodeGenerator(ast, data)
    g._add_code_line = lambda line: None if line.startswith("print(") else g._add_code_line_impl(line)
    text = g.generate_code()
    assert text == "\n".join(g.gurobi_code_lines)
    # the program's own lines (the helpers' bodies are lines of their defs)
    assert "_vantel_solve(model, _vantel_progress_callback)" in text
    assert not any(line.startswith("print(") for line in text.split("\n"))
    g._add_code_line = None
    assert g._add_code_line.__name__ == "_add_code_line_impl"
    g._add_code_line("print(1)")
    assert g.gurobi_code_lines[-1] == "print(1)"


# ------------------------------------------------------------ whole builds of hand-built trees

X12 = {"type": "dvar_indexed", "name": "x", "var_type": "float",
       "dimensions": [{"type": "range_index", "start": num(1), "end": num(2)}]}
LOOP_I = [{"iterator": "i", "range": rng(num(1), num(2))}]


@pytest.mark.parametrize("ast,data,error,message", [
    # the shape check of array data
    (tree([{"type": "set_declaration", "name": "S1"}, {"type": "set_declaration", "name": "S2"},
           {"type": "parameter_external_indexed", "name": "p",
            "dimensions": [{"type": "named_set_dimension", "name": "S1"}, {"type": "named_set_dimension", "name": "S2"}]}]),
     {"S1": ["a", "b"], "S2": ["u", "v"], "p": [[1, 2], [3]]}, SemanticError,
     r"^Semantic Error: Parameter 'p' data length 1 does not match declared dimension 'S2' of length 2 at dimension 2\.$"),
    # a set the data lack, at the declaration's line
    (tree([{"type": "set_declaration", "name": "S", "lineno": 3}]), {}, SemanticError,
     r"^Semantic Error \(Line 3\): Set 'S' declared in .mod but not found in .dat file\.$"),
    # a decision variable in a forall filter
    (tree([X12], [{"type": "forall_constraint", "iterators": LOOP_I, "index_constraint": op(">=", ix("x", "i"), num(1)),
                   "constraint": op(">=", ix("x", "i"), num(0), "constraint")}]), {}, ValueError,
     "Index constraint may not reference decision variables."),
    (tree(objective={"type": "minimize", "expression": {"type": "teleport"}}), {}, NotImplementedError,
     "Expression type 'teleport' is not supported by the Gurobi code generator."),
    # a '+' without its right side is a missing entry, not a nesting too deep
    (tree(objective={"type": "minimize", "expression": {"type": "binop", "op": "+", "left": num(1)}}), {}, KeyError,
     "a 'binop' node has no 'right'"),
    (tree(constraints=[op(">=", op("+", op("+", num(1), num(2)), None), num(1), "constraint")]), {}, SemanticError,
     "Malformed syntax tree"),
    # data of another shape: an element of a set that cannot be a key
    (tree([{"type": "typed_set_external", "name": "S"},
           {"type": "parameter_external_indexed", "name": "c", "dimensions": [{"type": "named_set_dimension", "name": "S"}]}]),
     {"S": [{"a": 1}], "c": [1]}, SemanticError, "Malformed syntax tree or data: unhashable type: 'dict'"),
])
def test_whole_builds_of_hand_built_trees_raise_the_documented_errors(ast, data, error, message):
    with pytest.raises(error, match=message) as caught:
        GurobiCodeGenerator(ast, data).generate_code()
    assert isinstance(caught.value, SemanticError)
    assert "nested too deeply" not in str(caught.value)


def test_struct_keys_of_sums_of_comparisons_tell_their_domains_apart(g):
    def count(lo, hi):
        return {"type": "sum", "iterators": [{"iterator": "i", "range": rng(num(lo), num(hi))}],
                "expression": {"type": "parenthesized_expression", "expression": op(">=", ix("x", "i"), num(1))}}
    k1, k2 = g._struct_key(count(1, 3)), g._struct_key(count(1, 2))
    assert k1.startswith("cmp_sum|") and k1 != k2 and k1 == g._struct_key(count(1, 3))
    assert g._struct_key(dict(count(1, 3), expression=op("!=", ix("x", "i"), num(1)))) is None
    assert g.gurobi_code_lines == []


def test_the_whole_model_solves(g):
    ast, data = parse()
    assert run(GurobiCodeGenerator(ast, data).generate_code())["objective_value"] == pytest.approx(OPTIMUM)


# The data section's literal of each parameter, and its record in dict_params (so that the declarations
# section writes none): a nested list whose innermost lists are all empty, and rows over an empty range,
# are the empty dictionary; a parameter over one set keyed by its elements is written as given (it was
# left to the declarations section and never joined dict_params).
@pytest.mark.parametrize("model, data, line", [
    ("range R = 1..2;\nrange C = 1..0;\nfloat p[R][C] = ...;\n", {"p": [[], []]}, "p = {}"),
    ("float p[1..2][1..0] = ...;\n", {"p": [[], []]}, "p = {}"),
    ('{string} S = ...;\nrange T = 1..0;\nfloat p[S][T] = ...;\n', {"S": ["a", "b"], "p": [[], []]}, "p = {}"),
    ('{string} S = ...;\nrange T = ...;\nfloat p[S][T] = ...;\n',
     {"S": ["a", "b"], "T": {"type": "range_data", "start": 3, "end": 2}, "p": [[], []]}, "p = {}"),
    ('{string} S = ...;\nfloat p[S] = ...;\n', {"S": ["a", "b"], "p": {"a": 1, "b": 2.5}}, "p = {'a': 1, 'b': 2.5}"),
    # a flat list of keys and values is keyed data too
    ('{string} S = ...;\nfloat p[S] = ...;\n', {"S": ["a", "b"], "p": ["a", 1, "b", 2]}, "p = {'a': 1, 'b': 2}"),
], ids=["empty_rows_over_ranges", "empty_rows_over_literal_ranges", "set_by_empty_range", "set_by_empty_range_data",
        "keyed_over_a_set", "flat_keys_and_values"])
def test_the_data_section_writes_each_parameter_once_as_a_dictionary(model, data, line):
    gen = GurobiCodeGenerator(OPLCompiler().parse_model(model), data)
    program = gen.generate_code()
    assert "p" in gen.dict_params
    assert [ln for ln in program.split("\n") if ln.startswith("p = ")] == [line]


def test_a_keyed_parameter_over_a_set_solves():
    pytest.importorskip("gurobipy")
    from solving import solve_text
    import pathlib
    import tempfile

    # x[s] >= p[s], minimise their sum: 1 + 2.5
    model = ('{string} S = ...;\nfloat p[S] = ...;\ndvar float x[S] in 0..5;\nminimize sum(s in S) x[s];\n'
             'subject to {\n  forall(s in S) x[s] >= p[s];\n}\n')
    with contextlib.redirect_stdout(io.StringIO()):
        result = solve_text(pathlib.Path(tempfile.mkdtemp()), model, 'S = {"a", "b"};\np = #["b": 2.5, "a": 1]#;\n',
                            solver="gurobi")
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(3.5)
