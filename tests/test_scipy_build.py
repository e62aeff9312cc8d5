"""build_problem and its record, the sparse-row protocol and the data pass."""
import dataclasses

import pytest

from tarnwick_nodes import b, dvar, dvar_ix, it, ix, model, name, num, ref, rng, set_dim, sum_
from vantel import glenvarr as vantel_glenvarr
from vantel import tarnwick
from vantel.linear_problem import LinearProblem, ObjectiveSense
from vantel.linear_problem_highs import build_highs_model
from vantel.tarnwick import SciPyCSCCodeGenerator as Gen
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError


def cons(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def gen_from_text(model_text, data_text=None):
    c = OPLCompiler()
    data = c.parse_data(data_text) if data_text else {}
    return Gen(c.parse_model(model_text, data), data)


MIX = ("dvar float+ x;\ndvar int y in 0..5;\nmaximize 2 * x + 3 * y + 4;\nsubject to {\n"
       "  x + y <= 4;\n  x - y == 1;\n  y >= 1;\n}\n")


def test_record_contents():
    g = gen_from_text(MIX)
    p = g.build_problem()
    assert isinstance(p, LinearProblem) and p.sense == ObjectiveSense.MAXIMIZE
    assert p.var_names == ["x", "y"] and p.integrality == [0, 1]
    assert p.bounds == [[0, None], [1.0, 5]]
    assert p.c == [-2.0, -3.0] and p.objective_offset == 4.0 and type(p.objective_offset) is float
    assert p.A_eq == [[1.0, -1.0]] and p.b_eq == [1.0]
    assert p.A_ub == [[1.0, 1.0], [-0.0, -1.0]] and p.b_ub == [4.0, -1.0]
    assert all(len(row) == 2 for row in list(p.A_eq) + list(p.A_ub))
    # the sparse form is at hand without densifying
    assert p.triplets("ub") == ([0, 0, 1], [0, 1, 1], [1.0, 1.0, -1.0])


def test_record_shares_nothing_with_the_generator():
    g = gen_from_text(MIX)
    p = g.build_problem()
    p.var_names.append("z")
    p.bounds[0][1] = 99
    p.c[0] = 7.0
    p.b_ub.append(1.0)
    row = p.A_ub[0]
    row[0] = 5.0
    assert g.var_names == ["x", "y"] and g.bounds[0] == [0, None] and g.c[0] == -2.0
    assert g.b_ub == [4.0, -1.0] and g.A_ub[0] == [1.0, 1.0] and p.A_ub[0] == [5.0, 1.0]
    g.A_ub.append([0.0, 3.0])
    assert len(p.A_ub) == 2 and len(g.A_ub) == 3
    g.var_names.append("w")
    assert p.var_names == ["x", "y", "z"]


def test_record_solves_through_the_highs_bridge():
    highspy = pytest.importorskip("highspy")
    p = gen_from_text(MIX).build_problem()
    h = build_highs_model(p)
    h.setOptionValue("output_flag", False)
    h.run()
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    # x = y + 1 and x + y <= 4 give y <= 1.5, so y = 1, x = 2: 4 + 3 + 4 in the model's own sense
    assert h.getInfo().objective_function_value == pytest.approx(11.0)


@pytest.mark.parametrize("sense_text,expected", [("maximize", "maximize"), ("Maximize", "minimize"),
                                                 ("minimize", "minimize")])
def test_record_sense(sense_text, expected):
    tree = model(dvar("x"))
    tree["objective"]["type"] = sense_text
    assert Gen(tree).build_problem().sense == expected


def test_model_without_constraints_gives_empty_matrices():
    p = Gen(model(dvar("x"))).build_problem()
    assert p.A_eq == [] and p.b_eq == [] and p.A_ub == [] and p.b_ub == []


def test_second_build_is_refused():
    g = gen_from_text(MIX)
    g.build_problem()
    lines = list(g.scipy_code_lines)
    with pytest.raises(ValueError, match="already run"):
        g.build_problem()
    with pytest.raises(ValueError, match="already run"):
        g.generate_code()
    assert g.scipy_code_lines == lines and len(g.var_names) == 2 and len(g.b_ub) == 2


def test_top_level_binary_assignment_is_not_doubled():
    tree = model(dvar("t", "boolean"), dvar("u", "boolean"),
                 constraints=[cons("==", name("t"), num(1)), cons("==", name("u"), num(0)),
                              cons("==", name("t"), num(2))])
    g = Gen(tree)
    p = g.build_problem()
    # one row per constraint from the constraint build; the fix-up finds them present
    assert p.A_eq == [[1.0, 0.0], [0.0, 1.0], [1.0, 0.0]] and p.b_eq == [1.0, 0.0, 2.0]


def test_fixup_adds_a_missing_fixing_to_the_record_only():
    g = Gen(model(dvar("t", "boolean"), constraints=[cons("==", name("t"), num(1))]))
    g._build_variables()
    g._build_objective()
    g.ast["constraints"] = []
    g._build_constraints()
    g.ast["constraints"] = [cons("==", name("t"), num(1)), cons("==", name("t"), num(1))]
    g._apply_top_level_binary_assignments()
    g._apply_top_level_binary_assignments()
    assert g.A_eq == [[1.0]] and g.b_eq == [1.0]
    assert "b_eq = []" in g.scipy_code_lines


def test_fixup_after_a_build_keeps_the_rows_a_caller_wrote():
    g = Gen(model(dvar("t", "boolean"), dvar("u", "boolean"), constraints=[cons("<=", name("t"), name("u"))]))
    g.build_problem()
    g.A_eq.append([1.0, 1.0])
    g.b_eq.append(1.0)
    g.ast["constraints"].append(cons("==", name("u"), num(0)))
    g._apply_top_level_binary_assignments()
    assert g.A_eq == [[1.0, 1.0], [0.0, 1.0]] and g.b_eq == [1.0, 0.0]
    p = g._snapshot_linear_problem()
    assert p.A_eq == [[1.0, 1.0], [0.0, 1.0]] and list(p.b_eq) == [1.0, 0.0]


def test_reconcile_pads_and_cuts():
    g = Gen(model(dvar("x")))
    g._build_variables()
    g._build_objective()
    g.var_names.append("aux")
    g.var_indices["aux"] = 1
    g.c.extend([0.0, 5.0, 6.0])
    g._reconcile_problem_metadata()
    assert g.bounds[1] == [0, 1] and g.integrality == [0, 1] and g.c == [0.0, 0.0]
    g._refresh_problem_metadata_code_lines()
    assert "bounds = [[0, None], [0, 1]]" in g.scipy_code_lines
    assert "var_names = ['x', 'aux']" in g.scipy_code_lines and "c = [0.0, 0.0]" in g.scipy_code_lines


def test_metadata_lines_are_found_by_their_prefix_wherever_they_stand():
    g = Gen(model(dvar("x")))
    g._add_code_line("c = 'a line that only looks like metadata'")
    g._add_code_line("    c = 'indented: not a metadata line'")
    g._build_variables()
    g._build_objective()
    g._refresh_problem_metadata_code_lines()
    assert g.scipy_code_lines[:2] == ["c = [0.0]", "    c = 'indented: not a metadata line'"]
    # lines moved by the caller: the lines that begin with a prefix are rewritten, nothing else
    g.scipy_code_lines.insert(0, "# header")
    g.var_names.append("aux")
    g.var_indices["aux"] = 1
    g._reconcile_problem_metadata()
    g._refresh_problem_metadata_code_lines()
    lines = g.scipy_code_lines
    assert lines[0] == "# header" and lines[1] == "c = [0.0, 0.0]"
    assert [l for l in lines if l.startswith("var_names = ")] == ["var_names = ['x', 'aux']"]
    assert [l for l in lines if l.startswith("bounds = ")] == ["bounds = [[0, None], [0, 1]]"]


# ---------------------------------------------------------------- the row protocol

def fresh(columns=3):
    g = Gen(model(*[dvar(f"v{i}") for i in range(columns)]))
    g._build_variables()
    return g, tarnwick._ConstraintBuildState()


def test_rows_count_per_part_and_drop_tiny_entries():
    g, st = fresh()
    g._append_sparse_row(st, [0.0, 5e-13, 0.0], 3, sense="eq")
    g._append_sparse_row(st, [2, 0, -1.5], 1, sense="ub")
    g._append_sparse_row(st, [1e-12, 1.0000001e-12, 0.0], 0, sense="ub")
    assert st.eq_row_idx == 1 and st.ub_row_idx == 2
    assert st.A_eq_rows == [] and st.b_eq == [3.0]
    assert st.A_ub_rows == [0, 0, 1] and st.A_ub_cols == [0, 2, 1] and st.A_ub_data == [2, -1.5, 1.0000001e-12]
    assert type(st.A_ub_data[0]) is int


STATE_LISTS = ["A_eq_rows", "A_eq_cols", "A_eq_data", "b_eq", "A_ub_rows", "A_ub_cols", "A_ub_data", "b_ub"]


def test_rows_written_through_the_state_lists_reach_the_build():
    g, st = fresh()
    g._append_sparse_row(st, [2, 0, -1.5], 1, sense="eq")
    # one "<=" row written field by field, as a direct writer does: 3*v2 <= 4
    st.A_ub_rows.append(st.ub_row_idx)
    st.A_ub_cols.extend([2])
    st.A_ub_data.append(3)
    st.b_ub.append(4)
    st.ub_row_idx = 1
    g._append_sparse_row(st, [0, 1, 0], 5, sense="ub")
    assert st.A_ub_rows == [0, 1] and st.A_ub_cols == [2, 1] and st.A_ub_data == [3, 1] and st.b_ub == [4.0, 5.0]
    g._finalize_constraint_state(st)
    assert g.A_ub == [[0.0, 0.0, 3.0], [0.0, 1.0, 0.0]] and g.b_ub == [4.0, 5.0]
    assert g.A_eq == [[2.0, 0.0, -1.5]] and g.b_eq == [1.0]


@pytest.mark.parametrize("change", [
    lambda v: v.insert(0, 1), lambda v: v.pop(), lambda v: v.remove(0), lambda v: v.clear(), lambda v: v.sort(),
    lambda v: v.reverse(), lambda v: v.__setitem__(0, 9), lambda v: v.__delitem__(0),
], ids=["insert", "pop", "remove", "clear", "sort", "reverse", "setitem", "delitem"])
def test_stored_rows_refuse_changes_in_place(change):
    # Stored rows are only added to: any other change fails and the rows stay as they are.
    g, st = fresh()
    g._append_sparse_row(st, [2, 0, -1.5], 1, sense="eq")
    g._append_sparse_row(st, [0, 1, 0], 4, sense="ub")
    before = {f: list(getattr(st, f)) for f in STATE_LISTS}
    for f in STATE_LISTS:
        with pytest.raises((AttributeError, TypeError)):
            change(getattr(st, f))
    assert {f: getattr(st, f) for f in STATE_LISTS} == before


@pytest.mark.parametrize("write, error, match", [
    (lambda st: st.A_eq_rows.append("0"), TypeError, "holds integers"),
    (lambda st: st.A_eq_data.append(float("inf")), ValueError, "finite"),
    (lambda st: st.b_ub.append(float("nan")), ValueError, "NaN"),
    (lambda st: setattr(st, "eq_row_idx", 3), ValueError, "must equal the number of rows written"),
    (lambda st: setattr(st, "A_eq_rows", []), AttributeError, "append to it instead"),
])
def test_state_writes_that_cannot_land_fail(write, error, match):
    g, st = fresh()
    with pytest.raises(error, match=match):
        write(st)
    assert st == tarnwick._ConstraintBuildState()


def test_triplets_that_form_no_row_are_refused_when_the_state_is_used():
    g, st = fresh()
    st.A_eq_rows.append(3)  # no such row: one right-hand side makes row 0 only
    st.A_eq_cols.append(0)
    st.A_eq_data.append(1.0)
    st.b_eq.append(2.0)
    with pytest.raises(ValueError, match="A_eq_rows holds row 3"):
        g._append_sparse_row(st, [1.0, 0, 0], 1, sense="eq")
    with pytest.raises(ValueError, match="differ in length"):
        tarnwick._ConstraintBuildState([0], [], [], [1.0])


def test_state_is_a_record_of_ten_fields():
    import copy
    import pickle
    S = tarnwick._ConstraintBuildState
    assert S() == S() and S() is not S()
    with pytest.raises(TypeError):
        hash(S())
    a = S([0, 0], [0, 2], [1.0, 2.0], [5.0], eq_row_idx=1)
    b = S(A_eq_rows=[0, 0], A_eq_cols=[0, 2], A_eq_data=[1, 2], b_eq=[5])
    assert a == b and a.eq_row_idx == b.eq_row_idx == 1 and a.ub_row_idx == 0 and a != S()
    assert repr(S()) == ("_ConstraintBuildState(A_eq_rows=[], A_eq_cols=[], A_eq_data=[], b_eq=[], A_ub_rows=[], "
                         "A_ub_cols=[], A_ub_data=[], b_ub=[], eq_row_idx=0, ub_row_idx=0)")
    rows = a.A_eq_rows
    assert rows == [0, 0] and repr(rows) == "[0, 0]" and rows[:1] == [0] and rows[-1] == 0
    # a copy of a field is a plain list, free to change
    for plain in (copy.copy(rows), copy.deepcopy(rows), pickle.loads(pickle.dumps(rows)), list(rows), rows.copy()):
        assert type(plain) is list and plain == [0, 0]
        plain.append(1)
    assert a.A_eq_rows == [0, 0]


def test_sparse_rows_lists_refuse_changes_too():
    s = vantel_glenvarr.SparseRows()
    s.append_row({0: 1.0}, 2.0)
    for f in ("rows", "cols", "data", "rhs"):
        with pytest.raises(TypeError, match="read-only copy of rows"):
            getattr(s, f).append(0)
    assert (s.rows, s.cols, s.data, s.rhs) == ([0], [0], [1.0], [2.0])


@pytest.mark.parametrize("row,rhs,sense,error", [
    ([1.0, "x", 2.0], 1.0, "ub", TypeError),
    ([1.0, float("nan")], 1.0, "ub", ValueError),
    ([1.0], "1", "ub", TypeError),
    ((1.0,), 1.0, "ub", TypeError),
    ([1.0], 1.0, "le", ValueError),
])
def test_a_failed_append_leaves_the_state_as_it_was(row, rhs, sense, error):
    g, st = fresh()
    g._append_sparse_row(st, [1.0, 0.0, 1.0], 2.0, sense="ub")
    with pytest.raises(error):
        g._append_sparse_row(st, row, rhs, sense=sense)
    g._append_sparse_row(st, [0.0, 3.0], 4.0, sense="ub")
    assert st.A_ub_rows == [0, 0, 1] and st.b_ub == [2.0, 4.0]


def test_coef_rows_by_name_and_index():
    g, st = fresh()
    g._append_sparse_coef_row(st, {"v0": 1.0, 2: 4.0, "v1": -2.0}, 1, sense="ub")
    assert st.A_ub_cols == [0, 1, 2] and st.A_ub_data == [1.0, -2.0, 4.0]
    with pytest.raises(SemanticError, match="w"):
        g._append_sparse_coef_row(st, {"v0": 1.0, "w": 4.0}, 1, sense="ub")
    with pytest.raises(TypeError):
        import collections
        g._append_sparse_coef_row(st, collections.defaultdict(float), 1, sense="ub")
    assert st.ub_row_idx == 1


def test_coef_row_is_the_dict_as_given():
    # Converting a coefficient runs Python code; what it adds to the dict is not part of the row.
    g, st = fresh()
    coefs = {}

    class Coef:
        def __float__(self):
            coefs["v1"] = 5.0
            return 2.0

    coefs["v0"] = Coef()
    g._append_sparse_coef_row(st, coefs, 1, sense="ub")
    assert st.A_ub_cols == [0] and st.A_ub_data == [2.0] and st.b_ub == [1.0]


def test_finalize_emits_triplets_and_shapes():
    g, st = fresh(5)
    g._append_sparse_row(st, [1, 0, 0, 0, 2], 1, sense="eq")
    g._append_sparse_row(st, [0, 0, 0, 0, -1.5], 2.5, sense="eq")
    g._finalize_constraint_state(st)
    lines = g.scipy_code_lines
    assert "A_eq_rows = [0, 0, 1]" in lines and "A_eq_cols = [0, 4, 4]" in lines
    assert "A_eq_data = [1, 2, -1.5]" in lines and "b_eq = [1.0, 2.5]" in lines
    assert "A_eq = csr_matrix((A_eq_data, (A_eq_rows, A_eq_cols)), shape=(2, 5)) if len(b_eq) > 0 else None" in lines
    assert g.A_eq == [[1.0, 0.0, 0.0, 0.0, 2.0], [0.0, 0.0, 0.0, 0.0, -1.5]] and g.b_eq == [1.0, 2.5]
    assert g.A_ub == [] and g.b_ub == []


def test_context_record():
    st = tarnwick._ConstraintBuildState()
    a, b_ = {}, {}
    ctx = tarnwick._ConstraintBuildContext(state=st, comparison_truth_cache=a, subtree_var_cache=b_)
    other = tarnwick._ConstraintBuildContext(st, a, b_)
    assert ctx.state is st and ctx.comparison_truth_cache is a and ctx.expr_memo == {} and ctx.neg_cache == {}
    assert ctx.expr_memo is not other.expr_memo
    assert [f.name for f in dataclasses.fields(ctx)] == ["state", "comparison_truth_cache", "subtree_var_cache",
                                                         "expr_memo", "neg_cache"]
    with pytest.raises(TypeError):
        tarnwick._ConstraintBuildContext(state=st)


def test_constraint_build_uses_the_generators_caches_and_restores_the_flag():
    g = gen_from_text(MIX)
    g.build_problem()
    assert g._constraint_context.comparison_truth_cache is g._comparison_truth_cache
    assert g._allow_symbolic_bool is False
    assert g._collected_ubs == {} or isinstance(g._collected_ubs, dict)
    assert g._collected_lbs["y"] == 1.0


# Presetting one of the collected bounds keeps it and makes the other: with only the lower ones preset,
# the upper ones had nowhere to go and were dropped without a word.
@pytest.mark.parametrize("preset", ["_collected_lbs", "_collected_ubs"])
def test_collected_bounds_are_made_where_missing(preset):
    g = gen_from_text("dvar float x;\ndvar float y;\nminimize x;\nsubject to {\n  x >= 1;\n  y <= 5;\n  x <= 7;\n}\n")
    setattr(g, preset, {"pre": 2.0})
    g.build_problem()
    lbs, ubs = {"x": 1.0}, {"y": 5.0, "x": 7.0}
    (lbs if preset == "_collected_lbs" else ubs)["pre"] = 2.0
    assert (g._collected_lbs, g._collected_ubs) == (lbs, ubs)


def test_flag_restored_when_a_constraint_fails():
    tree = model(dvar("x"), constraints=[{"type": "mystery"}])
    g = Gen(tree)
    g._allow_symbolic_bool = "before"
    with pytest.raises(SemanticError, match="Unsupported constraint type: mystery"):
        g.build_problem()
    assert g._allow_symbolic_bool == "before"


# ---------------------------------------------------------------- linear sums

def test_accumulate_sum_to_dict():
    i3 = [it("i", rng(1, 3))]
    g = Gen(model(dvar_ix("x", [{"type": "range_index", "start": num(1), "end": num(3)}]), dvar("y")))
    g._build_variables()
    coefs, const = g._accumulate_sum_to_dict(sum_(i3, b("+", ix("x", ref("i")), num(2))), {})
    assert coefs == {"x_1": 1.0, "x_2": 1.0, "x_3": 1.0} and const == 6.0
    coefs, const = g._accumulate_sum_to_dict(b("-", b("+", sum_(i3, ix("x", ref("i"))), ix("x", num(1))), name("y")),
                                             {}, -1)
    assert coefs == {"x_1": -2.0, "x_2": -1.0, "x_3": -1.0, "y": 1.0} and const == 0.0
    coefs, const = g._accumulate_sum_to_dict(b("-", name("y"), name("y")), {})
    assert coefs == {"y": 0.0} and const == 0.0


@pytest.mark.parametrize("expr,match", [
    (name("nowhere"), "nowhere"),
    (b("*", name("y"), name("y")), "nonlinear"),
    (sum_([it("i", rng(1, 2))], name("y"), cond=name("unknown_flag")), "unknown_flag"),
])
def test_accumulation_errors_propagate(expr, match):
    g = Gen(model(dvar("y")))
    g._build_variables()
    with pytest.raises(SemanticError, match=match):
        g._accumulate_sum_to_dict(expr, {})


def test_forall_filter_that_fails_is_an_error():
    tree = model(dvar("y"), constraints=[{"type": "forall_constraint", "iterators": [it("i", rng(1, 2))],
                                          "index_constraint": b("==", name("nope"), num(1)),
                                          "constraint": cons("<=", name("y"), name("i"))}])
    with pytest.raises(SemanticError, match="nope"):
        Gen(tree).build_problem()


# ---------------------------------------------------------------- data pass

def test_keyed_rows_of_the_wrong_length_are_refused():
    decls = [{"type": "typed_set_external", "name": "S"},
             {"type": "range_declaration_inline", "name": "R", "start": num(1), "end": num(3)},
             {"type": "parameter_external_indexed", "name": "p",
              "dimensions": [set_dim("S"), {"type": "named_range_dimension", "name": "R"}]}]
    data = {"S": ["a", "b"], "p": {"a": [1, 2, 3], "b": [4, 5]}}
    with pytest.raises(SemanticError, match=r"Parameter 'p' has a row of 2 items for key 'b'"):
        Gen(model(*decls), data).build_problem()
    data = {"S": ["a", "b"], "p": {"a": [1, 2, 3], "b": {"1": 4}}}
    g = Gen(model(*decls), data)
    g.build_problem()
    assert g.data_dict["p"] == {"a": {1: 1.0, 2: 2.0, 3: 3.0}, "b": {1: 4.0}}


def test_two_set_data_becomes_nested_and_refuses_short_rows():
    decls = [{"type": "typed_set_external", "name": "S"}, {"type": "typed_set_external", "name": "T"},
             {"type": "parameter_external_indexed", "name": "q", "dimensions": [set_dim("S"), set_dim("T")]}]
    g = Gen(model(*decls), {"S": ["a", "b"], "T": [("u", 1), "v"], "q": [[1, 2], [3, 4]]})
    g.build_problem()
    assert g.data_dict["q"] == {"a": {("u", 1): 1.0, "v": 2.0}, "b": {("u", 1): 3.0, "v": 4.0}}
    with pytest.raises(SemanticError, match="Parameter 'q' has a row of 1 items for key 'b'"):
        Gen(model(*decls), {"S": ["a", "b"], "T": ["u", "v"], "q": {"a": [1, 2], "b": [3]}}).build_problem()


@pytest.mark.parametrize("data,match", [
    ({"p": [1, 2, 3, 4]}, "has 4 items but declared range 'R' expects 3"),
    ({"p": {"a": [2.0]}}, "expects scalar values per key"),
])
def test_data_shape_errors(data, match):
    decls = [{"type": "range_declaration_inline", "name": "R", "start": num(1),
              "end": {"type": "parenthesized_expression", "expression": b("-", num(4), num(1))}},
             {"type": "parameter_external_indexed", "name": "p",
              "dimensions": [{"type": "named_range_dimension", "name": "R"}]}]
    with pytest.raises(SemanticError, match=match):
        Gen(model(*decls), data).build_problem()


def test_flat_key_value_lists_become_dicts():
    decls = [{"type": "typed_set_external", "name": "S"},
             {"type": "parameter_external_indexed", "name": "p", "dimensions": [set_dim("S")]}]
    g = Gen(model(*decls), {"S": ["a", "b", "c", "d"], "p": ["a", 1, "c", 2.5]})
    g.build_problem()
    assert g.data_dict["p"] == {"a": 1, "c": 2.5}
    assert "p = {'a': 1, 'c': 2.5}" in g.scipy_code_lines


def test_matrices_stay_sparse_until_a_row_is_read():
    n = 3000
    g = gen_from_text(f"dvar float+ x[1..{n}];\nmaximize sum(i in 1..{n}) x[i];\n"
                      f"subject to {{\n  forall(i in 1..{n}) x[i] <= i;\n}}\n")
    p = g.build_problem()
    # a dense copy would hold n * n = 9 million cells
    assert type(p.A_ub).__name__ == "DenseRows" and p.A_ub.shape == (n, n) and p.A_ub.nnz == n
    assert p.A_ub[n - 1][n - 1] == 1.0 and sum(p.A_ub[5]) == 1.0
    rows, cols, data = p.triplets("ub")
    assert len(rows) == n and cols[:3] == [0, 1, 2] and p.b_ub[:3] == [1.0, 2.0, 3.0]


def test_export_round_trip_through_mps(tmp_path):
    highspy = pytest.importorskip("highspy")
    from vantel.corvale import export_linear_problem
    p = gen_from_text(MIX).build_problem()
    path = export_linear_problem(p, tmp_path / "mix.mps")
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.readModel(str(path))
    h.run()
    assert h.getInfo().objective_function_value == pytest.approx(11.0)


@pytest.mark.parametrize("rows,match", [({"a": {"one": 1.0}}, "keyed by integers"),
                                        ({"a": [1, "two"]}, "must hold numbers"),
                                        ({"a": {"1": None}}, "must hold numbers")])
def test_two_dimensional_data_must_be_numbers(rows, match):
    decls = [{"type": "typed_set_external", "name": "S"},
             {"type": "range_declaration_inline", "name": "R", "start": num(1), "end": num(2)},
             {"type": "parameter_external_indexed", "name": "p",
              "dimensions": [set_dim("S"), {"type": "named_range_dimension", "name": "R"}]}]
    with pytest.raises(SemanticError, match=match):
        Gen(model(*decls), {"S": ["a"], "p": rows}).build_problem()


@pytest.mark.parametrize("value", [("a", "b"), {"elements": ["a", "b"]}, ["a", "b"]])
def test_typed_set_data_becomes_a_list_of_its_elements(value):
    g = Gen(model({"type": "typed_set_external", "name": "S"}, dvar("x")), {"S": value})
    g.build_problem()
    assert g.data_dict["S"] == ["a", "b"]


def test_objective_accumulation_entry_points():
    i3 = [it("i", rng(1, 3))]
    g = Gen(model(dvar_ix("x", [{"type": "range_index", "start": num(1), "end": num(3)}]), dvar("y")))
    g._build_variables()
    c = [0.0] * 4
    g.obj_const_offset = 0.0
    g._accumulate_objective_sum(sum_(i3, b("*", name("i"), ix("x", ref("i"))), cond=b("!=", name("i"), num(2))), c)
    g._accumulate_objective_sum(sum_(i3, ix("x", ref("i"))), c, sign=-1)
    g._accumulate_objective(b("+", name("y"), num(4)), c)
    assert c == [0.0, -1.0, 2.0, 1.0] and g.obj_const_offset == 4.0
    assert g.scipy_code_lines[-1].startswith("# Symbolic objective: sum(")
    coef_dict, box = {"y": 1.0}, [1.0]
    g._accumulate_sum_expr(sum_(i3, ix("x", ref("i"))), {}, coef_dict, -1, box)
    g._accumulate_binop_with_sum(b("+", sum_(i3, num(1)), name("y")), {}, coef_dict, 1, box)
    # the operand that is no sum is keyed by its column index (y is column 3); a row adds both keys
    assert coef_dict == {"y": 1.0, "x_1": -1.0, "x_2": -1.0, "x_3": -1.0, 3: 1.0} and box == [4.0]
    assert g._make_constraint_row(coef_dict) == [-1.0, -1.0, -1.0, 2.0]


def test_collected_bounds_of_columns_and_families():
    g = gen_from_text("dvar float x[1..3];\ndvar float y;\nminimize y;\nsubject to {\n  x[2] >= 1;\n  x[3] >= 2;\n"
                      "  x[3] >= 0;\n  5 >= x[1];\n  x[2] <= 9;\n  y == 4;\n  2 * y <= 10;\n}\n")
    g.build_problem()
    # a column keeps its tightest bound; the family the loosest, valid for every element
    assert g._collected_lbs == {"x_2": 1.0, "x": 0.0, "x_3": 2.0, "y": 4.0}
    assert g._collected_ubs == {"x_1": 5.0, "x": 9.0, "x_2": 9.0, "y": 4.0}
