"""Sums of comparisons inside the term of another sum: the Gurobi program keys
their lists of binaries by the enclosing sums' loop values. Checked by the
program text on a small model, and by solving nested models on both back ends
against optima found by enumerating every point."""
import pytest

from solving import check, enumerate_optimum, rng, solve_text

DECLS = "dvar int x[1..3] in 0..2;\n"
DOMAINS = {f"x{i}": range(0, 3) for i in (1, 2, 3)}


def xs(v):
    """x[1..3] of a point, indexed from 1 as the model indexes it."""
    return {i: v[f"x{i}"] for i in (1, 2, 3)}


def model(objective, constraints, decls=DECLS):
    body = "".join(f"  {c}\n" for c in constraints)
    return f"{decls}{objective};\nsubject to {{\n{body}}}\n"


W = {1: 1, 2: 0, 3: 2}

# (OPL objective, OPL constraints, the same written in Python over x, sense, declarations)
CASES = {
    # the outer sum's filter, and an inner domain that reads the outer loop variable
    "outer_filter_and_chained_domain": (
        "minimize sum(i in 1..3) x[i]",
        ["sum(k in 1..3: k >= 2) sum(i in 1..k) (x[i] >= k - 1) >= 3;"],
        [lambda x: sum(x[i] >= k - 1 for k in rng(2, 3) for i in rng(1, k)) >= 3],
        "minimize", DECLS),
    # inside an emitted loop: the lists are written in the forall's body, per j
    "inside_a_forall": (
        "minimize sum(i in 1..3) x[i]",
        ["forall(j in 1..2) sum(k in 1..2) sum(i in 1..3) (x[i] + j >= k + 2) >= j + 1;"],
        [lambda x: all(sum(x[i] + j >= k + 2 for k in rng(1, 2) for i in rng(1, 3)) >= j + 1
                       for j in rng(1, 2))],
        "minimize", DECLS),
    # a filter reading the forall's variable, on both sums
    "inside_a_forall_with_filters": (
        "minimize sum(i in 1..3) x[i]",
        ["forall(j in 1..3) sum(k in 1..3: k != j) sum(i in 1..3: i != j) (x[i] >= k - 1) >= 2;"],
        [lambda x: all(sum(x[i] >= k - 1 for k in rng(1, 3) if k != j for i in rng(1, 3) if i != j) >= 2
                       for j in rng(1, 3))],
        "minimize", DECLS),
    # a count of counts: the middle sum keyed by j, the innermost written in its loop
    "comparison_of_a_sum_of_comparisons": (
        "minimize sum(i in 1..3) x[i]",
        ["sum(j in 1..2) sum(k in 1..2) (sum(i in 1..3) (x[i] >= k) >= j) >= 3;"],
        [lambda x: sum((sum(x[i] >= k for i in rng(1, 3)) >= j) for j in rng(1, 2) for k in rng(1, 2)) >= 3],
        "minimize", DECLS),
    # in the objective, weighted by the outer loop variable
    "weighted_in_the_objective": (
        "maximize sum(k in 1..2) k * k * sum(i in 1..3) (x[i] == k) - sum(i in 1..3) x[i]",
        ["sum(i in 1..3) x[i] <= 4;"],
        [lambda x: sum(x.values()) <= 4],
        "maximize", DECLS),
    "three_levels": (
        "minimize sum(i in 1..3) x[i]",
        ["sum(a in 1..2) sum(b in 1..2) sum(i in 1..3) (x[i] >= a + b - 1) >= 5;"],
        [lambda x: sum(x[i] >= a + b - 1 for a in rng(1, 2) for b in rng(1, 2) for i in rng(1, 3)) >= 5],
        "minimize", DECLS),
    "two_iterators_in_the_outer_sum": (
        "minimize sum(i in 1..3) x[i]",
        ["sum(k in 1..2, m in k..2) sum(i in 1..3) (x[i] >= k + m - 2) >= 6;"],
        [lambda x: sum(x[i] >= k + m - 2 for k in rng(1, 2) for m in rng(k, 2) for i in rng(1, 3)) >= 6],
        "minimize", DECLS),
    # a filter on data, and both filters at once
    "data_filters": (
        "minimize sum(i in 1..3) x[i]",
        ["sum(k in 1..3: w[k] > 0) sum(i in 1..3: i != k) (x[i] >= w[k]) >= 3;"],
        [lambda x: sum(x[i] >= W[k] for k in rng(1, 3) if W[k] > 0 for i in rng(1, 3) if i != k) >= 3],
        "minimize", "int w[1..3] = [1, 0, 2];\n" + DECLS),
    # strict comparisons of two variables (the margin of strict rows)
    "strict_between_variables": (
        "minimize sum(i in 1..3) x[i]",
        ["sum(k in 1..3) sum(i in 1..3: i < k) (x[i] < x[k]) >= 2;",
         "sum(k in 1..3) sum(i in 1..3: i < k) (x[i] > x[k]) >= 1;"],
        [lambda x: sum(x[i] < x[k] for k in rng(1, 3) for i in rng(1, 3) if i < k) >= 2,
         lambda x: sum(x[i] > x[k] for k in rng(1, 3) for i in rng(1, 3) if i < k) >= 1],
        "minimize", DECLS),
    # equal inner sums under outer sums over different ranges: two lists, not one
    "equal_inner_sums_under_different_ranges": (
        "minimize sum(i in 1..3) x[i]",
        ["sum(k in 1..1) sum(i in 1..3) (x[i] >= k) >= 2;",
         "sum(k in 1..2) sum(i in 1..3) (x[i] >= k) >= 5;"],
        [lambda x: sum(x[i] >= 1 for i in rng(1, 3)) >= 2,
         lambda x: sum(x[i] >= k for k in rng(1, 2) for i in rng(1, 3)) >= 5],
        "minimize", DECLS),
    # the same nested sum in the objective and a constraint shares one list
    "the_same_sum_twice": (
        "minimize sum(k in 1..2) sum(i in 1..3) (x[i] >= k) + x[1]",
        ["sum(k in 1..2) sum(i in 1..3) (x[i] >= k) >= 3;"],
        [lambda x: sum(x[i] >= k for k in rng(1, 2) for i in rng(1, 3)) >= 3],
        "minimize", DECLS),
    # an inner loop variable that hides the outer one
    "inner_variable_hides_the_outer": (
        "minimize sum(i in 1..3) x[i]",
        ["sum(i in 1..2) sum(i in 1..3) (x[i] >= 1) >= 4;"],
        [lambda x: 2 * sum(x[i] >= 1 for i in rng(1, 3)) >= 4],
        "minimize", DECLS),
    "infeasible": (
        "minimize sum(i in 1..3) x[i]",
        ["sum(k in 1..2) sum(i in 1..3) (x[i] >= k + 1) >= 4;"],
        [lambda x: sum(x[i] >= k + 1 for k in rng(1, 2) for i in rng(1, 3)) >= 4],
        "minimize", DECLS),
}

OBJECTIVES = {
    "weighted_in_the_objective":
        lambda x: sum(k * k * sum(x[i] == k for i in rng(1, 3)) for k in rng(1, 2)) - sum(x.values()),
    "the_same_sum_twice": lambda x: sum(x[i] >= k for k in rng(1, 2) for i in rng(1, 3)) + x[1],
}


def expected(case):
    _, _, predicates, sense, _ = CASES[case]
    objective = OBJECTIVES.get(case, lambda x: sum(x.values()))
    return enumerate_optimum(DOMAINS, [lambda v, p=p: p(xs(v)) for p in predicates],
                             lambda v: objective(xs(v)), sense)


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
@pytest.mark.parametrize("case", list(CASES))
def test_nested_sums_of_comparisons_solve_to_the_enumerated_optimum(tmp_path, case, solver):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    objective, constraints, _, _, decls = CASES[case]
    best = expected(case)
    result = solve_text(tmp_path, model(objective, constraints, decls), solver=solver)
    check(result, "INFEASIBLE" if best is None else "OPTIMAL", best)


def program(text):
    # The program's lines as written without the try that words a failed read around each statement.
    from fellmark_util import unwrapped
    from vantel.fellmark import GurobiCodeGenerator
    from vantel.vantel_core import OPLCompiler
    g = GurobiCodeGenerator(OPLCompiler().parse_model(text, {}), {})
    out = unwrapped(g.generate_code())
    return g, out, out[out.index("# Constraints\n") + len("# Constraints\n"):out.index("\nprint(")].splitlines()


def test_a_nested_sum_of_comparisons_is_a_list_per_outer_value():
    g, _, body = program(model("minimize sum(i in 1..3) x[i]",
                            ["sum(k in 1..2: k != 3) sum(i in 1..k) (x[i] >= k) >= 3;"]))
    truth = "_vantel_key('_t2', k, i)"
    assert body[:12] == [
        "_cmp_sum_list_1 = {}  # scoped auxiliaries for sum of comparisons",
        "_cmp_sum_list_1_len = {}",
        "for k in range(1, 2 + 1):",
        "    if (k != 3):",
        "        _cmp_sum_list_1[(k,)] = []",
        "        for i in range(1, k + 1):",
        # a loop value in a row is read as the number it is written as
        f"            _cmp_sum_list_1_aux = _vantel_binary(_vantel_named({truth}, '_aux'))  # reified (x[i] >= _vantel_q(k))",
        "            # Reify (x[i] >= _vantel_q(k)) -> _cmp_sum_list_1_aux",
        f"            model.addConstr(_cmp_sum_list_1_aux == _vantel_truth(x[i] - (_vantel_q(k)), '>=', -2.0, 1.0, {truth}, "
        f"line=4), name=_vantel_cname(_vantel_named({truth}, '_link')))",
        "            _cmp_sum_list_1[(k,)].append(_cmp_sum_list_1_aux)",
        "        _cmp_sum_list_1_len[(k,)] = len(_cmp_sum_list_1[(k,)])  # cardinality of comparison terms",
        "model.addConstr(_vantel_sum(_vantel_sum(_cmp_sum_list_1[(k,)]) for k in range(1, 2 + 1) if (k != 3)) >= 3, "
        "name='c0')",
    ]
    (entry,) = g._comparison_sum_meta.values()
    assert entry == {"list_name": "_cmp_sum_list_1", "len_var": None, "len_name": "_cmp_sum_list_1_len",
                     "scope_vars": ("k",)}
    assert list(g._comparison_sum_key_map.values()) == [entry]
    assert g._comparison_sum_accessors(entry, {"k": "k"}) == ("_cmp_sum_list_1[(k,)]", "_cmp_sum_list_1_len[(k,)]")


def test_lists_are_shared_only_by_sums_under_the_same_loops():
    # the objective writes list 1, the first constraint reads it again, the
    # second (k up to 3) needs lists for k = 3 too and writes its own
    _, text, body = program(model("minimize sum(k in 1..2) sum(i in 1..3) (x[i] >= k)",
                                  ["sum(k in 1..2) sum(i in 1..3) (x[i] >= k) >= 3;",
                                   "sum(k in 1..3) sum(i in 1..3) (x[i] >= k) >= 3;"]))
    lines = text.splitlines()
    assert [line.split(" = ")[0] for line in lines if line.endswith("# scoped auxiliaries for sum of comparisons")] == [
        "_cmp_sum_list_1", "_cmp_sum_list_3"]
    assert [line for line in body if line.startswith("model.addConstr(")] == [
        "model.addConstr(_vantel_sum(_vantel_sum(_cmp_sum_list_1[(k,)]) for k in range(1, 2 + 1)) >= 3, name='c0')",
        "model.addConstr(_vantel_sum(_vantel_sum(_cmp_sum_list_3[(k,)]) for k in range(1, 3 + 1)) >= 3, name='c1')"]
