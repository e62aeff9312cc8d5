"""Every model of the end-to-end tables, plus models that stress loops and sums.

``cases()`` maps a case name to (model text, data text or None): the files of
tests/models and examples/, the inline tables of test_e2e_models.py,
logic_cases.py, test_scipy_logic.py (its forms; its random models rebuilt from their seeds),
test_scipy_faithful.py and test_e2e_backends.py, and the LOOPS table below
(forall bodies, sums, filters, strict sides, index arithmetic, data shapes
and the errors a loop can raise on one of its instances).
"""
import json
import random
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / "tests" / "models"
EXAMPLES = ROOT / "examples"


def _files(mod):
    dat = mod.with_suffix(".dat")
    return mod.read_text(encoding="utf-8"), dat.read_text(encoding="utf-8") if dat.exists() else None


def basic_model(n):
    return (f"int N = {n};\nrange I = 1..N;\ndvar float x[I][I];\ndvar float y[I][I];\n"
            "minimize sum(i in I, j in I) (2 * x[i][j] + y[i][j]);\nsubject to {\n"
            "  forall(i in I, j in I) x[i][j] - y[i][j] >= i;\n"
            "  forall(i in I, j in I) x[i][j] + y[i][j] >= 0;\n}\n")


TRANSPORT = """int m = ...;
int n = ...;
range I = 1..m;
range J = 1..n;
float supply[I] = ...;
float demand[J] = ...;
float cost[I][J] = ...;
dvar float+ x[I][J];
minimize sum(i in I, j in J) cost[i][j] * x[i][j];
subject to {
  forall(i in I) sum(j in J) x[i][j] <= supply[i];
  forall(j in J) sum(i in I) x[i][j] >= demand[j];
}
"""


def table(m, n):
    """An m x n table of floats 1..97 without a pattern a solver could exploit."""
    return [[float((i * 31 + j * 17) % 97 + 1) for j in range(n)] for i in range(m)]


def transport_values(m, n):
    """The data of TRANSPORT as Python values (total supply covers the demand)."""
    return {"m": m, "n": n, "supply": [float(n + (i % 7)) for i in range(m)],
            "demand": [float(m - 1) for _ in range(n)], "cost": table(m, n)}


def transport_data(m, n):
    """The same data as the text of a .dat file."""
    v = transport_values(m, n)
    supply, demand = ", ".join(map(str, v["supply"])), ", ".join(map(str, v["demand"]))
    cost = ", ".join("[" + ", ".join(map(str, row)) + "]" for row in v["cost"])
    return f"m = {m};\nn = {n};\nsupply = [{supply}];\ndemand = [{demand}];\ncost = [{cost}];\n"


# Indexed and scalar dexprs over a weight table, with a forall filtered on it.
DEXPR = """
int m = ...;
int n = ...;
range I = 1..m;
range J = 1..n;
float w[I][J] = ...;
float cap[I] = ...;
dvar float+ x[I][J];
dexpr float load[i in I] = sum(j in J) w[i][j] * x[i][j];
dexpr float total = sum(i in I, j in J) w[i][j] * x[i][j];
maximize total;
subject to {
  forall(i in I) load[i] <= cap[i];
  forall(i in I, j in J: w[i][j] >= 90) x[i][j] <= 1;
}
"""


def dexpr_values(m, n):
    return {"m": m, "n": n, "w": table(m, n), "cap": [float(100 + i % 13) for i in range(m)]}


def _model(decls, objective, constraints):
    body = "".join(f"  {c}\n" for c in constraints)
    return f"{decls}\n{objective};\nsubject to {{\n{body}}}\n"


# name, model, data
LOOPS = [
    ("basic_4", basic_model(4), None),
    ("basic_12", basic_model(12), None),
    ("transport_3x4", TRANSPORT, transport_data(3, 4)),
    ("transport_9x14", TRANSPORT, transport_data(9, 14)),
    ("affine_indices", _model(
        "range I = 1..5;\ndvar float x[I] in 0..100;\ndvar float y[0..6] in -50..50;",
        "minimize sum(i in I) x[i] + sum(k in 0..6) y[k]",
        ["forall(i in 2..5) x[i] - x[i-1] >= 1;", "forall(i in I) y[i+1] + y[i-1] - 2*y[i] <= i;",
         "forall(i in 1..3) x[2*i - 1] + y[6 - i] >= 0.5 * i;"]), None),
    ("filters_on_loops_and_data", _model(
        "range I = 1..5;\nfloat d[I] = ...;\ndvar float+ x[I];\ndvar float+ z[I][I];",
        "maximize sum(i in I) x[i] + sum(i in I, j in I: i < j) z[i][j]",
        ["forall(i in I, j in I: i < j) x[i] + x[j] + z[i][j] <= 1.5;",
         "forall(i in I: d[i] > 2) x[i] <= d[i] / 4;",
         "forall(i in I, j in I: i != j && d[i] <= d[j]) z[i][j] <= d[j] - d[i] + 0.25;",
         "forall(i in I: i == 3 || !(d[i] >= 1)) 2 * x[i] >= 0.1;"]),
     "d = [1, 4, 2.5, 0, 3];\n"),
    ("string_sets", _model(
        '{string} C = {"a", "b", "c"};\nfloat d[C] = ...;\ndvar float+ s[C][C];',
        "minimize sum(i in C, j in C) d[i] * s[i][j]",
        ["forall(i in C) sum(j in C: j != i) s[i][j] >= d[i];", 'forall(j in C) s["a"][j] <= 10;',
         "forall(i in C, j in C: i == j) s[i][j] == 0;"]),
     'd = #["a": 2, "b": 3.5, "c": 1]#;\n'),
    ("strict_sides", _model(
        "dvar int x[1..3] in 0..10;\ndvar float y[1..3] in 0..10;\ndvar int+ k[1..3];",
        "maximize sum(i in 1..3) (x[i] + y[i] + k[i])",
        ["forall(i in 1..3) x[i] + 2 * y[i] < 7.5 + i;", "forall(i in 1..3) 2 * x[i] < 5 + i;",
         "forall(i in 1..3) -x[i] > -3.5;", "forall(i in 1..3) k[i] + x[i] < 9;",
         "forall(i in 1..3) 0.5 * k[i] < 2;", "forall(i in 1..3) y[i] > 0.000001 * i;",
         "forall(i in 1..3) 3 * k[i] > -1e-8;"]), None),
    ("repeated_and_cancelled_columns", _model(
        "range I = 1..3;\ndvar float x[I] in -5..5;\ndvar float y[I] in -5..5;",
        "maximize sum(i in I) (x[i] - y[i])",
        ["forall(i in I, j in I) x[i] + x[j] <= 3;", "forall(i in I) x[i] - x[i] + y[i] >= -1;",
         "forall(i in I) 2 * (x[i] + x[i]) - 3 * x[i] + 0.1 * y[i] - 0.1 * y[i] == 1;",
         "forall(i in I) 0.1 * x[i] + 0.2 * x[i] + 0.3 * y[i] - 0.3 * y[i] <= 0.7;"]), None),
    ("division_and_unary_minus", _model(
        "range I = 1..4;\nfloat d[I] = ...;\ndvar float x[I] in -20..20;",
        "maximize sum(i in I) -(-x[i]) / 3",
        ["forall(i in I) x[i] / 2 + x[i] / d[i] <= 10;", "forall(i in I) (x[i] + 1) / 3 >= 0.1 * i;",
         "forall(i in I) -(x[i] - 3) + 2 >= -i + (4 - 1) * 2 - 20;", "forall(i in I) -x[i] >= -18 + 0 * i;",
         "forall(i in I) x[i] * (1 / d[i]) * d[i] <= 19;"]),
     "d = [3, 0.7, 7, 11];\n"),
    ("nested_foralls", _model(
        "int N = 4;\nrange I = 1..N;\ndvar float+ x[I][I];",
        "maximize sum(i in I, j in I) x[i][j]",
        ["forall(i in I) forall(j in I: j != i) x[i][j] + x[j][i] <= 1;",
         "forall(i in I) forall(j in i..N) x[i][j] <= 0.75;", "forall(i in I) x[i][i] <= 0.1 * i;",
         "forall(i in I) sum(j in 1..i) x[j][i] <= i;"]), None),
    ("scalars_and_fixed_indices", _model(
        "int K = 3;\nfloat f = 0.5;\nrange I = 1..4;\nfloat d[I] = ...;\ndvar float+ x[I];\ndvar float w in 0..9;",
        "maximize sum(i in I) x[i] + w",
        ["forall(i in I) x[i] <= K * i - f * w;", "forall(i in 2..4) x[i] <= x[1] + d[i];",
         "forall(i in I) w + x[i] <= K + d[i] + f;", "forall(i in I) d[i] * x[i] + d[5 - i] * w <= 40;"]),
     "d = [2, 1.5, 3, 4];\n"),
    ("sets_of_ints_and_multiple_bodies", _model(
        "{int} S = {2, 4, 6};\nrange I = 1..3;\ndvar float z[S] in 0..50;\ndvar float x[I] in 0..50;",
        "minimize sum(s in S) z[s] + sum(i in I) x[i]",
        ["forall(s in S) z[s] >= s;", "forall(i in I) {\n    x[i] >= i;\n    x[i] <= 2 * i;\n"
         "    x[i] + z[2 * i] >= 3 * i;\n  }"]), None),
    ("bound_shaped_rows_in_loops", _model(
        "range I = 1..4;\ndvar int x[I] in 0..10;\ndvar boolean b[I];",
        "maximize sum(i in I) (x[i] + b[i])",
        ["forall(i in I) x[i] <= 7;", "forall(i in I) 3 >= x[i];", "forall(i in 1..2) b[i] == 1;",
         "x[3] == 1;", "b[4] == 0;", "forall(i in I) x[i] + b[i] <= 9;"]), None),
    ("sums_over_pairs_with_filters", _model(
        "range I = 1..3;\nrange J = 1..4;\nrange K = 2..7;\ndvar float+ x[I][J];",
        "maximize sum(i in I, j in J) (i + j) * x[i][j]",
        ["forall(k in K) sum(i in I, j in J: i + j == k) x[i][j] <= 1;",
         "forall(i in I) sum(j in J) (j - 2) * x[i][j] >= -2;",
         "sum(i in I, j in J: i * j > 4) x[i][j] <= 2;"]), None),
    ("objective_shapes", _model(
        "range I = 1..3;\nfloat c[I] = ...;\ndvar float x[I] in 0..4;\ndvar float+ z[I][I];",
        "maximize 2 * sum(i in I) c[i] * x[i] - sum(i in I, j in I: i != j) 0.5 * z[i][j] + 7 - 3 "
        "+ sum(i in I) (x[i] - x[i]) + 0.25 * sum(i in I) sum(j in I) z[i][j]",
        ["forall(i in I) sum(j in I) z[i][j] <= x[i];", "sum(i in I) x[i] <= 5;"]),
     "c = [1.5, -2, 3];\n"),
    ("objective_constant_in_a_sum", _model(
        "range I = 1..3;\ndvar float x[I] in 0..1;", "minimize sum(i in I) (x[i] + i) - sum(i in I) 2 * i",
        ["sum(i in I) x[i] >= 1;"]), None),
    ("element_bounds_from_data", _model(
        "range I = 1..3;\nfloat cap[I] = ...;\ndvar float flow[i in I][1..2] in 0..cap[i];",
        "maximize sum(i in I, j in 1..2) flow[i][j]", ["forall(i in I) flow[i][1] + flow[i][2] <= 5;"]),
     "cap = [1, 2.5, 4];\n"),
    ("keyed_rows_with_missing_entries", _model(
        "{string} S = ...;\nrange T = 1..3;\nfloat a[S][T] = ...;\ndvar float+ x[S][T];",
        "minimize sum(s in S, t in T) x[s][t]",
        ["forall(s in S, t in T) x[s][t] >= a[s][t];", "forall(s in S) sum(t in T) a[s][t] * x[s][t] >= 1;"]),
     'S = {"p", "q"};\na = #["p": #[1: 2, 3: 1]#, "q": #[2: 5]#]#;\n'),
    ("tuple_set_loops", _model(
        "tuple Arc { string f; string t; float cost; }\n{Arc} Arcs = ...;\n{string} N = ...;\n"
        "float demand[N] = ...;\ndvar float+ flow[Arcs];",
        "minimize sum(a in Arcs) a.cost * flow[a]",
        ["forall(n in N) sum(a in Arcs: a.t == n) flow[a] - sum(a in Arcs: a.f == n) flow[a] == demand[n];"]),
     'Arcs = {<"s", "m", 2>, <"m", "t", 1>, <"s", "t", 5>};\nN = {"s", "m", "t"};\n'
     'demand = #["s": -3, "m": 0, "t": 3]#;\n'),
    ("large_and_tiny_coefficients", _model(
        "range I = 1..3;\nfloat d[I] = ...;\ndvar float x[I] in -1e3..1e3;",
        "minimize sum(i in I) d[i] * x[i]",
        ["forall(i in I) 1e-13 * x[i] + x[i] >= -1;", "forall(i in I) d[i] * x[i] + 1e-12 * x[i] <= 1e15;",
         "forall(i in I) (1e-7 * x[i]) * 1e-6 + x[i] >= -2;", "forall(i in I) 1e300 * x[i] <= 1e300;"]),
     "d = [1e-9, 3e12, -0.1];\n"),
    # errors raised by one instance of a loop
    ("error_index_past_the_range", _model(
        "range I = 1..4;\ndvar float x[I];", "minimize sum(i in I) x[i]",
        ["forall(i in I) x[i] >= 0;", "forall(i in I) x[i + 1] - x[i] >= 1;"]), None),
    ("error_parameter_index_past_its_range", _model(
        "range I = 1..3;\nfloat d[I] = ...;\ndvar float x[I];", "minimize sum(i in I) x[i]",
        ["forall(i in I) x[i] >= d[i + 1];"]), "d = [1, 2, 3];\n"),
    ("error_division_by_zero_data", _model(
        "range I = 1..3;\nfloat d[I] = ...;\ndvar float x[I];", "minimize sum(i in I) x[i]",
        ["forall(i in I) x[i] / d[i] >= 1;"]), "d = [1, 0, 3];\n"),
    ("error_objective_division_by_zero", _model(
        "range I = 1..3;\nfloat d[I] = ...;\ndvar float x[I] in 0..1;", "minimize sum(i in I) x[i] / d[i]",
        ["forall(i in I) x[i] >= 0;"]), "d = [1, 2, 0];\n"),
    ("error_parameter_without_data", _model(
        "range I = 1..3;\nfloat d[I] = ...;\ndvar float x[I];", "minimize sum(i in I) x[i]",
        ["forall(i in I) x[i] >= d[i];"]), None),
    ("error_infinite_coefficient", _model(
        "range I = 1..3;\nfloat d[I] = ...;\ndvar float x[I];", "minimize sum(i in I) x[i]",
        ["forall(i in I) d[i] * 1e300 * x[i] >= 1;"]), "d = [1, 1e10, 3];\n"),
    ("error_product_of_variables", _model(
        "range I = 1..3;\ndvar float x[I];", "minimize sum(i in I) x[i]",
        ["forall(i in I) x[i] * x[i] >= 1;"]), None),
    ("error_filter_on_a_variable", _model(
        "range I = 1..3;\ndvar float x[I];", "minimize sum(i in I) x[i]",
        ["forall(i in I: x[i] >= 1) x[i] >= 1;"]), None),
    ("error_sum_filter_on_a_variable", _model(
        "range I = 1..3;\ndvar float x[I];", "minimize sum(i in I) x[i]",
        ["sum(i in I: x[i] >= 1) x[i] >= 1;"]), None),
    ("error_set_element_outside_the_domain", _model(
        '{string} A = {"a", "b"};\n{string} B = {"a", "b", "c"};\ndvar float x[A];', "minimize sum(a in A) x[a]",
        ["forall(b in B) x[b] >= 1;"]), None),
    ("error_nan_right_hand_side", _model(
        "range I = 1..3;\nfloat d[I] = ...;\ndvar float x[I];", "minimize sum(i in I) x[i]",
        ["forall(i in I) x[i] >= d[i] * 1e300 - d[i] * 1e300;"]), "d = [1, 1e10, 3];\n"),
    ("error_infinite_coefficient_times_variable", _model(
        "range I = 1..3;\nfloat d[I] = ...;\ndvar float x[I];", "minimize sum(i in I) x[i]",
        ["forall(i in I) x[i] * d[i] * 1e300 >= 1;"]), "d = [1, 1e10, 3];\n"),
    ("error_keyed_entry_missing_in_the_objective", _model(
        '{string} S = ...;\nfloat a[S] = ...;\ndvar float+ x[S];', "minimize sum(s in S) a[s] * x[s]",
        ["forall(s in S) x[s] >= 1;"]), 'S = {"p", "q"};\na = #["p": 3]#;\n'),
    ("error_unknown_name_in_a_loop", _model(
        "range I = 1..3;\ndvar float x[I];", "minimize sum(i in I) x[i]", ["forall(i in I) x[i] >= q[i];"]), None),
    ("int_set_index_arithmetic", _model(
        "{int} S = {1, 3, 5};\ndvar float z[0..6] in 0..10;", "minimize sum(k in 0..6) z[k]",
        ["forall(s in S) z[s + 1] - z[s - 1] >= s;", "forall(s in S: s > 1) 2 * z[s] >= z[s - 1] + 1;"]), None),
    ("maximize_with_offset_and_sums", _model(
        "range I = 1..4;\nfloat p[I] = ...;\ndvar float x[I] in 0..2;\ndvar int k[I] in 0..3;",
        "maximize 10 + sum(i in I) (p[i] * x[i] - k[i]) - 2.5 + sum(i in I: p[i] > 1) 0.5 * k[i] * p[i]",
        ["forall(i in I) x[i] + k[i] <= p[i] + 1;", "sum(i in I) (x[i] + k[i]) <= 6;"]),
     "p = [0.5, 2, 1.25, 3];\n"),
    ("infinite_right_hand_sides", _model(
        "range I = 1..3;\nfloat d[I] = ...;\ndvar float x[I] in 0..5;", "maximize sum(i in I) x[i]",
        ["forall(i in I) x[i] <= d[i] * 1e300;", "forall(i in I) x[i] >= -d[i] * 1e300;"]), "d = [1, 1e10, 3];\n"),
    # tuple fields, and sums whose filter an index of one level's elements answers
    ("tuple_transport_filtered_sums", _model(
        "tuple Route { string o; string d; float cost; }\n{string} P = ...;\n{string} C = ...;\n{Route} Routes = ...;\n"
        "float supply[P] = ...;\nfloat demand[C] = ...;\ndvar float+ ship[Routes];",
        "minimize sum(r in Routes) r.cost * ship[r]",
        ["forall(p in P) sum(r in Routes: r.o == p) ship[r] <= supply[p];",
         "forall(c in C) sum(r in Routes: c == r.d) ship[r] >= demand[c];",
         "forall(r in Routes: r.cost > 3) ship[r] <= r.cost;"]),
     'P = {"a", "b", "idle"};\nC = {"x", "y", "z"};\n'
     'Routes = {<"a", "x", 2>, <"a", "y", 4>, <"b", "x", 3>, <"b", "z", 1>, <"a", "z", 5>, <"b", "y", 2.5>};\n'
     'supply = #["a": 12, "b": 9, "idle": 4]#;\ndemand = #["x": 5, "y": 6, "z": 7]#;\n'),
    ("tuple_numeric_fields_in_filters_and_indices", _model(
        "tuple Arc { int i; int j; float w; }\n{Arc} Arcs = ...;\nrange N = 1..4;\nrange T = 1..2;\n"
        "dvar float+ flow[Arcs];\ndvar float+ y[N];\ndvar float+ z[Arcs][T];",
        "minimize sum(a in Arcs) a.w * flow[a] + sum(k in N) y[k] + sum(a in Arcs, t in T) z[a][t]",
        ["forall(k in N) sum(a in Arcs: a.i == k) flow[a] - sum(a in Arcs: a.j == k) flow[a] <= y[k] - 1;",
         "forall(k in 1..3) sum(a in Arcs: a.j == k + 1) (flow[a] + y[a.i]) >= k;",
         "forall(k in N) sum(a in Arcs, t in T: a.i == k) t * z[a][t] >= 0.5 * k;",
         "forall(a in Arcs) flow[a] >= a.w / 10 + y[a.j] - y[a.j];"]),
     "Arcs = {<1, 2, 3.5>, <1, 3, 1>, <2, 3, 2>, <3, 4, 0.5>, <2, 4, 7>, <4, 1, 2>};\n"),
    ("keyed_data_filters", _model(
        "range I = 1..3;\n{string} J = ...;\nint owner[J] = ...;\nfloat share[J] = ...;\nfloat lvl[1..5] = ...;\n"
        "dvar float+ x[J];\ndvar float+ v[1..5];",
        "maximize sum(j in J) x[j] + sum(k in 1..5) v[k]",
        ["forall(i in I) sum(j in J: owner[j] == i) x[j] <= 2 * i;",
         "forall(i in I) sum(j in J: i == owner[j]) share[j] * x[j] <= 3;",
         "forall(i in 0..2) sum(k in 1..5: lvl[k] == i - 1) v[k] <= 1 + i;",
         "forall(k in 1..5: lvl[k] != lvl[k]) v[k] == 0;",
         "sum(j in J: owner[j] == 4) x[j] <= 0;"]),
     'J = {"p", "q", "r", "s"};\nowner = #["p": 1, "q": 2, "r": 1, "s": 3]#;\nshare = #["p": 0.5, "q": 1, "r": 2, "s": 1.5]#;\n'
     "lvl = [0, -0.0, 1, -1, 1.0];\n"),
    ("tuple_filters_with_further_conditions", _model(
        "tuple Route { string o; string d; float cost; int lanes; }\n{Route} Routes = ...;\n{string} P = ...;\n"
        "float cap[P] = ...;\ndvar float+ ship[Routes] in 0..8;",
        "maximize sum(r in Routes) (10 - r.cost) * ship[r]",
        ["forall(p in P) sum(r in Routes: r.o == p && r.lanes >= 2) ship[r] <= cap[p];",
         "forall(p in P) sum(r in Routes: r.cost < 4 && p == r.o) 2 * ship[r] <= cap[p] + 1;",
         "forall(p in P) sum(r in Routes: r.o == p && r.cost <= cap[p]) ship[r] <= 7;",
         "forall(p in P) sum(r in Routes: r.d == p || r.lanes == 3) ship[r] <= 9;"]),
     'P = {"a", "b", "c"};\ncap = #["a": 5, "b": 3.5, "c": 6]#;\n'
     'Routes = {<"a", "b", 2, 1>, <"a", "c", 3.5, 2>, <"b", "a", 1, 3>, <"b", "c", 6, 2>, <"c", "a", 4, 2>};\n'),
    # logical constraints in loops, lowered instance by instance
    ("logic_in_loops", _model(
        "int N = 5;\nrange I = 1..N;\nfloat d[I] = ...;\ndvar float x[I] in 0..100;\ndvar int k[I] in 0..9;\n"
        "dvar boolean open[1..N+1];\ndvar boolean b[I];\ndvar float y[I] in -5..5;",
        "maximize sum(i in I) (x[i] + k[i] + y[i]) - sum(i in 1..N+1) 30 * open[i] - sum(i in I) b[i]",
        ["forall(i in I) open[i] == 0 => x[i] <= 50;",
         "forall(i in I) x[i] >= 90 => open[i+1] == 1;",
         "forall(i in I) k[i] != 3;",
         "forall(i in 1..N-1) b[i] != b[i+1];",
         "forall(i in I) k[i] <= 2 || k[i] >= 7;",
         "forall(i in I: i > 1) (b[i] && b[i-1]) => y[i] <= 1;",
         "forall(i in I) (d[i] > 2) => x[i] <= 10 * d[i];",
         "forall(i in I) b[i] == 0 => y[i] < 3;",
         "forall(i in I) !(open[i] == 1) => k[i] < 5;",
         "forall(i in I) forall(j in I: j > i) b[i] + b[j] <= 1 || y[j] >= -1;",
         "forall(k2 in 1..2) sum(i in I) (k[i] >= 4 * k2) <= 3;",
         "forall(i in I) c: open[i] == 1 => y[i] >= d[i] - 4;"]),
     "d = [1, 3, 2.5, 0, 4];\n"),
    ("logic_in_loops_keyed_data", _model(
        "{string} S = ...;\nfloat a[S] = ...;\ndvar boolean on[S];\ndvar float+ z[S] in 0..20;\ndvar int m[S] in -3..3;",
        "minimize sum(s in S) (z[s] + 2 * on[s] - m[s])",
        ["forall(s in S) on[s] == 1 => z[s] >= a[s];",
         "forall(s in S) on[s] == 0 => m[s] <= 1 && z[s] <= 1;",
         "forall(s in S: s != \"q\") on[s] == 1 => m[s] >= -1;",
         "forall(s in S, t in S: s != t) m[s] != m[t] || on[s] + on[t] == 0;"]),
     'S = {"p", "q", "r"};\na = #["p": 2, "r": 5.5]#;\n'),
    ("error_logic_index_past_the_range", _model(
        "range I = 1..4;\ndvar boolean b[I];\ndvar float x[I] in 0..10;", "maximize sum(i in I) x[i]",
        ["forall(i in I) b[i] == 1 => x[i + 1] <= 2;"]), None),
    ("error_logic_needs_a_bound", _model(
        "range I = 1..3;\ndvar boolean b[I];\ndvar float w[I];", "minimize sum(i in I) (w[i] + b[i])",
        ["forall(i in I) w[i] >= -10;", "forall(i in I) lim: b[i] == 1 => w[i] <= 3;"]), None),
    ("error_logic_division_by_zero_in_a_loop", _model(
        "range I = 1..3;\nfloat d[I] = ...;\ndvar boolean b[I];\ndvar float x[I] in 0..10;",
        "maximize sum(i in I) x[i]", ["forall(i in I) b[i] == 1 => x[i] / d[i] <= 2;"]), "d = [1, 0, 3];\n"),
]


# The logical cases of the corpus (tests/logic_cases.py), under the names the
# reference keeps them by (corpus name: case id where the two differ).
LOGIC_CASES = [
    "ge_antecedent_at_its_cap", "eq_antecedent", "boolean_switch_general_integer", "boolean_switch_pushed",
    "negative_sides", "reified_eq_pushed_up", "reified_eq_pushed_down", "negated_eq_is_true", "eq_is_false",
    "true_antecedent", "false_antecedent", "ne_in_disjunction", "ne_in_disjunction_forced", "conjunction_is_false",
    "conjunction_eq_one", "disjunction_eq_zero", "disjunction_ge_one", "implication_not_true",
    ("count_filter_fraction_le", "count_fraction_le"), ("count_filter_fraction_gt", "count_fraction_gt"),
    "count_in_forall", "count_reified_up", "count_reified_down", "count_keeps_multiplicity", "xor_constraint",
    "xor_in_objective", "objective_comparisons_max", "objective_comparisons_min", "wide_range",
    "wide_range_disjunction", "ge_zero_antecedent", "ne_integer", "infeasible", "nested_structure",
    "conjunctive_antecedent", "truth_per_indexed_side", "ground_antecedent_false", "ground_antecedent_true",
    "element_bounds_stay_apart", "count_equals_parameter",
    ("user_names_like_auxiliary", "user_names_like_words_of_the_lowering"), "comparison_as_value",
    "constant_not_taken_from_data", "count_in_dexpr", "strict_fractional",
]


def _logic_cases():
    import test_scipy_logic as lg
    from logic_cases import cases_named

    out = {}
    names = [n if isinstance(n, tuple) else (n, n) for n in LOGIC_CASES]
    for (corpus_name, _), case in zip(names, cases_named(*(case_id for _, case_id in names))):
        _, decls, sense, objective, constraints, *_, data = case
        out[f"logic/{corpus_name}"] = (lg.model_text(decls, sense, objective, constraints), data)
    decls = "dvar int x in 0..5;\ndvar int y in 0..5;\ndvar boolean b[1..3];"
    for k, (constraint, _) in enumerate(lg.FORMS):
        for sense, objective, _ in lg.FORM_OBJECTIVES:
            out[f"logic/form_{k}_{sense}"] = (lg.model_text(decls, sense, objective, [constraint]), None)
    for seed in range(40):
        # The same draws, in the same order, as test_random_logical_models_match_enumeration.
        rnd = random.Random(seed)
        stmts = [lg.random_statement(rnd) for _ in range(rnd.randint(1, 3))]
        coefs = {n: rnd.choice([-3, -2, -1, 1, 2, 3]) for n in lg.RANDOM_VARS}
        objective = " + ".join(f"{k}*{n}" for n, k in coefs.items())
        if rnd.random() < 0.3:
            objective += f" + 4*({lg.random_formula(rnd, 1)[0]})"
        sense = rnd.choice(["minimize", "maximize"])
        decls_r = "dvar int x in -2..3;\ndvar int y in 0..3;\ndvar boolean b;\ndvar boolean c;"
        out[f"logic/random_{seed}"] = (lg.model_text(decls_r, sense, objective, [s for s, _ in stmts]), None)
    return out


def cases():
    import test_e2e_backends as be
    import test_e2e_models as e2e
    import test_scipy_faithful as ft

    expected = json.loads((MODELS / "expected.json").read_text(encoding="utf-8"))
    out = {f"models/{n}": _files(MODELS / f"{n}.mod") for n in sorted(expected)}
    out.update({f"examples/{p.stem}": _files(p) for p in sorted(EXAMPLES.glob("*.mod"))})
    out.update({f"inline/{name}": (model, data) for name, model, data, _ in e2e.INLINE + e2e.DATA_SHAPES})
    out.update({f"faithful/{name}": (model, data) for name, model, data, _ in ft.CASES})
    out.update({f"faithful/broken_{k}": (model, data) for k, (model, data, *_) in enumerate(ft.BROKEN)})
    out.update({f"backends/{name}": (model, data) for name, model, data, _ in be.MODELS_TEXT})
    out.update(_logic_cases())
    out.update({f"loops/{name}": (model, data) for name, model, data in LOOPS})
    return out
