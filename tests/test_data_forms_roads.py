"""Forms of the data and of indices every road reads alike: keyed data over a set of one-field tuples, and
lists of sets, tuples and tuple sets over a set the model writes out or over several dimensions. The Gurobi
roads read the first as missing (an optimum of 0, with a warning that the data give no value) and refused
the others ("The key 'a' is missing"), where SciPy answered; they refused `maxl` and `min` in an index
("Unsupported index expr type"), and the Gurobi program alone took a comparison there. Each optimum by
hand. Mistakes in such data are refused alike, at the data's line where they lie there."""
import pytest

from solving import ROAD_IDS, ROADS, on_road

TUPLES_2D = ('tuple Info { int cap; }\n{string} A = {"p", "q"};\nrange J = 0..1;\nInfo info[A][J] = ...;\n'
             "dvar float x[A][J] in 0..10;\nmaximize sum(a in A, j in J) x[a][j];\n"
             "subject to { forall(a in A, j in J) x[a][j] <= info[a][j].cap; }\n")
NUMBERS_2D = ('{string} P = {"a", "b"};\nrange J = 1..2;\nfloat c[P][J] = ...;\ndvar float+ x[P][J] in 0..1;\n'
              "maximize sum(p in P, j in J) c[p][j] * x[p][j];\nsubject to { x[\"a\"][1] <= 0.5; }\n")
SETS_2D = ("{int} G[1..1][1..1] = ...;\ndvar float+ y[1..2] in 0..1;\nmaximize y[1] + y[2];\n"
           "subject to { forall(a in 1..1, b in 1..1) sum(j in G[a][b]) y[j] <= 1; }\n")

CASES = {
    # x["a"] <= 2, x["b"] <= 3
    "one-field-string-keys": (
        'tuple T { string k; }\n{T} Ts = {<"a">, <"b">};\nfloat c[Ts] = ...;\ndvar float x[Ts] in 0..10;\n'
        "maximize sum(t in Ts) x[t];\nsubject to { forall(t in Ts) x[t] <= c[t]; }\n",
        'c = #[<"a">: 2, <"b">: 3]#;', 5),
    # x[<k>] = k, each worth k: 1 + 4 + 9
    "one-field-int-keys-in-the-objective": (
        "tuple T { int k; }\n{T} Ts = {<1>, <2>, <3>};\nfloat c[Ts] = ...;\ndvar float x[Ts] in 0..10;\n"
        "maximize sum(t in Ts) c[t] * x[t];\nsubject to { forall(t in Ts) x[t] <= c[t]; }\n",
        "c = #[<1>: 1, <2>: 2, <3>: 3]#;", 14),
    # y1 + y2 <= 0.5 and y3 <= 0.5
    "sets-over-a-set-the-model-writes": (
        '{string} A = {"a", "b"};\n{int} S[A] = ...;\ndvar float y[1..3] in 0..1;\nmaximize sum(i in 1..3) y[i];\n'
        "subject to { forall(a in A) sum(j in S[a]) y[j] <= 0.5; }\n",
        "S = [{1, 2}, {3}];", 1.0),
    # y1 + y2 <= 0.5 alone: y3 = 1
    "sets-read-at-a-literal": (
        '{string} A = {"a", "b"};\n{int} S[A] = ...;\ndvar float y[1..3] in 0..1;\nmaximize sum(i in 1..3) y[i];\n'
        'subject to { sum(j in S["a"]) y[j] <= 0.5; }\n',
        "S = [{1, 2}, {3}];", 1.5),
    # x["a"] <= 2 + 3, x["b"] <= -1 + 5
    "tuples-over-a-set-the-model-writes": (
        'tuple Info { int a; int b; }\n{string} N = {"a", "b"};\nInfo info[N] = ...;\ndvar float x[N] in 0..10;\n'
        "maximize sum(n in N) x[n];\nsubject to { forall(n in N) x[n] <= info[n].a + info[n].b; }\n",
        "info = [<2, 3>, <-1, 5>];", 9),
    # y1 + y2 <= 1, y2 + y3 <= 1: y2 = 0
    "tuple-sets-over-a-set-the-model-writes": (
        'tuple E { int u; int v; }\n{string} K = {"k1", "k2"};\n{E} Es[K] = ...;\ndvar float y[1..3] in 0..1;\n'
        "maximize sum(i in 1..3) y[i];\nsubject to { forall(k in K) sum(e in Es[k]) (y[e.u] + y[e.v]) <= 1; }\n",
        "Es = [{<1, 2>}, {<2, 3>}];", 2),
    # y1, y2, y3 <= 0.5 each (and an empty set)
    "sets-over-two-ranges": (
        "range I = 1..2;\nrange J = 1..2;\n{int} S[I][J] = ...;\ndvar float y[1..3] in 0..1;\n"
        "maximize sum(i in 1..3) y[i];\nsubject to { forall(i in I, j in J) sum(k in S[i][j]) y[k] <= 0.5; }\n",
        "S = [[{1}, {2}], [{3}, {}]];", 1.5),
    # y1 <= 0.5, y2 + y3 <= 0.5, y3 <= 0.5
    "sets-over-a-set-and-a-range": (
        '{string} A = {"p", "q"};\nrange J = 1..2;\n{int} S[A][J] = ...;\ndvar float y[1..3] in 0..1;\n'
        "maximize sum(i in 1..3) y[i];\nsubject to { forall(a in A, j in J) sum(k in S[a][j]) y[k] <= 0.5; }\n",
        "S = [[{1}, {2, 3}], [{3}, {}]];", 1.0),
    # S[0][2] = {1, 2}, S[1][2] = {3}, S[1][3] = {2}: y1 + y2 <= 0.5, y3 <= 0.5
    "sets-over-ranges-not-from-one": (
        "range I = 0..1;\nrange J = 2..3;\n{int} S[I][J] = ...;\ndvar float y[1..3] in 0..1;\n"
        "maximize sum(i in 1..3) y[i];\nsubject to { forall(i in I, j in J) sum(k in S[i][j]) y[k] <= 0.5; }\n",
        "S = [[{1, 2}, {}], [{3}, {2}]];", 1.0),
    # info[1] is the second record on 0..2 (the Gurobi program read the first: 4)
    "tuples-over-a-range-from-zero": (
        "tuple Info { int cap; int w; }\nrange N = 0..2;\nInfo info[N] = ...;\ndvar float+ x in 0..100;\n"
        "maximize x;\nsubject to { x <= info[1].cap; }\n",
        "info = [<4, 0>, <2, 0>, <5, 0>];", 2),
    # x[a][j] <= 1, 2, 3, 4
    "tuples-over-two-dimensions-nested": (TUPLES_2D, "info = [[<1>, <2>], [<3>, <4>]];", 10),
    "tuples-over-two-dimensions-keyed": (TUPLES_2D, "info = #[p: #[0: <1>, 1: <2>]#, q: #[0: <3>, 1: <4>]#]#;", 10),
    "tuples-over-two-dimensions-keyed-rows": (TUPLES_2D, "info = #[p: [<1>, <2>], q: [<3>, <4>]]#;", 10),
    # c[<"a", 1>][1] = 5 (the Gurobi program took the tuple for both keys and read 0)
    "keyed-by-a-tuple-then-keyed": (
        'tuple P { string n; int k; }\n{P} Ps = {<"a", 1>};\nfloat c[Ps][1..1] = ...;\ndvar float x in 0..10;\n'
        "minimize x;\nsubject to { x >= c[<\"a\", 1>][1]; }\n",
        'c = #[<"a", 1>: #[1: 5]#]#;', 5),
    # c = [[3, 4], [6, 5]], x["a"][1] at 0.5 (the Gurobi roads refused keyed rows in a list)
    "numbers-over-two-dimensions-keyed-rows": (NUMBERS_2D, "c = [#[1: 3, 2: 4]#, #[2: 5, 1: 6]#];", 16.5),
    "numbers-over-two-dimensions-a-keyed-row-and-a-list": (NUMBERS_2D, "c = [#[1: 3, 2: 4]#, [6, 5]];", 16.5),
    # y1 + y2 <= 1
    "sets-over-two-dimensions-keyed-rows": (SETS_2D, "G = [#[1: {1, 2}]#];", 1),
    "sets-over-two-dimensions-keyed": (SETS_2D, "G = #[1: #[1: {1, 2}]#]#;", 1),
}


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name", list(CASES))
def test_data_forms_on_every_road(tmp_path, name, road):
    model, data, optimum = CASES[name]
    result = on_road(tmp_path, model, road, data + "\n")
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(optimum, abs=1e-9)


INDEX = ("range T = 1..3;\nfloat c[T] = [1, 2, 3];\ndvar float x[T] in 0..10;\nmaximize sum(t in T) x[t];\n"
         "subject to {{\n  forall(t in T) {};\n}}\n")

INDEX_CASES = {
    # c[1], c[1], c[2]
    "maxl-of-a-loop-variable": ("x[t] <= c[maxl(t - 1, 1)]", 4),
    # x[2] <= 1 (and <= 2), x[3] <= 3, x[1] free to 10
    "maxl-indexing-a-variable": ("x[maxl(t, 2)] <= t", 14),
    # c[2], c[3], c[3]
    "minl": ("x[t] <= c[minl(t + 1, 3)]", 8),
    # c[1], c[1], c[2]
    "max": ("x[t] <= c[max(t - 1, 1)]", 4),
    # c[1], c[2], c[2]
    "min": ("x[t] <= c[min(t, 2)]", 5),
}


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name", list(INDEX_CASES))
def test_index_forms_on_every_road(tmp_path, name, road):
    row, optimum = INDEX_CASES[name]
    result = on_road(tmp_path, INDEX.format(row), road)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(optimum, abs=1e-9)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_comparison_in_an_index_is_refused_on_every_road(tmp_path, road):
    with pytest.raises(Exception, match="Unsupported operator in index: >="):
        on_road(tmp_path, INDEX.format("x[t] <= c[t - (t >= 2)]"), road)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("data", ["c = [#[1: 3]#, #[2: 5, 1: 6]#];", 'c = #["a": #[1: 3]#, "b": #[2: 5, 1: 6]#]#;'])
def test_a_key_keyed_rows_leave_out_is_named_on_every_road(tmp_path, road, data):
    # the Gurobi program said "Index 0 for 'c' is out of declared domain"
    with pytest.raises(Exception, match=r"The data give no value for key \('a', 2\) of 'c'"):
        on_road(tmp_path, NUMBERS_2D, road, data + "\n")


SETS_OVER_N = ('{string} N = ...;\n{string} Nb[N] = ...;\ndvar float+ x[N] in 0..1;\nmaximize sum(n in N) x[n];\n'
               "subject to { forall(n in N) sum(m in Nb[n]) x[m] + x[n] <= 1; }\n")
COSTS_2D = ('{string} W = ...;\n{string} S = ...;\nfloat cost[W][S] = ...;\ndvar float+ x[W][S] in 0..1;\n'
            "minimize sum(w in W, s in S) cost[w][s] * x[w][s];\n")

REFUSALS = {
    # SciPy dropped the third set (an optimum of 1), the Gurobi roads said "The key 'a' is missing"
    "sets-over-a-set-one-too-many": (SETS_OVER_N, 'N = {"a", "b"};\nNb = [{"b"}, {}, {"a"}];',
                                     r"Line 2\): Wrong number of values for 'Nb' in the data: 3 given where "
                                     "dimension 1 has 2"),
    "sets-over-a-set-one-too-few": (SETS_OVER_N, 'N = {"a", "b", "c"};\nNb = [{"b"}, {}];',
                                    r"Line 2\): Wrong number of values for 'Nb' in the data: 2 given where "
                                    "dimension 1 has 3"),
    # every road answered 2, the third set dropped
    "sets-over-a-range-one-too-many": (
        "range I = 1..2;\n{int} S[I] = ...;\ndvar float+ x[1..3] in 0..1;\nmaximize sum(j in 1..3) x[j];\n"
        "subject to { forall(i in I) sum(j in S[i]) x[j] <= 1; }\n",
        "S = [{1, 2}, {3}, {1, 3}];",
        r"Line 1\): Wrong number of values for 'S' in the data: 3 given where dimension 1 has 2"),
    # the Gurobi program raised "TypeError: 'int' object is not iterable"
    "keyed-sets-leave-one-out": (SETS_OVER_N, 'N = {"a", "b"};\nNb = #["a": {"b"}]#;',
                                 r"Not found: the data give no set at 'Nb\[b\]'"),
    # named the model's line, and on the Gurobi roads no line
    "a-keyed-row-too-short": (COSTS_2D, 'W = {"N", "S"};\nS = {"A", "B"};\ncost = #["N": [4], "S": [5, 3]]#;',
                              r"Line 3\): Wrong number of values for 'cost' in the data: 1 given where "
                              "dimension 2 has 2"),
    # "Undeclared symbol 'P' used as an iteration range" and a hint to declare it
    "a-set-read-above-its-declaration": (
        "float tot = sum(p in P) c[p];\n{string} P = ...;\nfloat c[P] = ...;\ndvar float+ x in 0..10;\n"
        "maximize x;\nsubject to { x <= tot; }\n",
        'P = {"a", "b"};\nc = [1, 2];',
        "'P' used as an iteration range: it is declared at line 2, after its use"),
}


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name", list(REFUSALS))
def test_data_mistakes_are_named_alike_on_every_road(tmp_path, name, road):
    model, data, said = REFUSALS[name]
    with pytest.raises(Exception, match=said):
        on_road(tmp_path, model, road, data + "\n")
