"""A filtered sum that the builders answer by an index of its elements' values (the templates' key index,
the Gurobi programs' groups) counts the elements it visits, not the product of its loops: transports over
sets of tuples at the sizes users run build and solve; a product really walked is still refused."""
import pytest

from solving import ROAD_IDS, ROADS, on_road, solve_text
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

TRANSPORT = """tuple Route { string o; string d; float cost; }
{string} Markets = ...;
{Route} Routes = ...;
float demand[Markets] = ...;
dvar float+ ship[Routes];
minimize sum(r in Routes) r.cost * ship[r];
subject to {
  forall(m in Markets) sum(r in Routes: r.d == m) ship[r] >= demand[m];
}
"""

LINKS = """tuple Link { int c; int f; float w; }
{int} Cust = ...;
{Link} Links = ...;
dvar float+ f[Links];
minimize sum(l in Links) l.w * f[l];
subject to {
  forall(c in Cust) sum(l in Links: l.c == c) f[l] >= 3;
}
"""


def transport(markets, per):
    """The data text and the optimum: with no supply limit each market is served by its cheapest route."""
    routes, best, demand = [], 0, {}
    for m in range(markets):
        costs = [(m * 7 + k * 13) % 97 + 1 for k in range(per)]
        demand[m] = m % 5 + 1
        routes += [(f"o{k}", f"m{m}", c) for k, c in enumerate(costs)]
        best += demand[m] * min(costs)
    q = '"'
    data = (f"Markets = {{{', '.join(f'{q}m{m}{q}' for m in range(markets))}}};\n"
            f"Routes = {{{', '.join(f'<{q}{o}{q}, {q}{d}{q}, {c}>' for o, d, c in routes)}}};\n"
            f"demand = #[{', '.join(f'{q}m{m}{q}: {v}' for m, v in demand.items())}]#;\n")
    return data, best


def links(customers, per):
    items, best = [], 0
    for c in range(customers):
        ws = [(c * 11 + k * 5) % 89 + 2 for k in range(per)]
        items += [(c, k, w) for k, w in enumerate(ws)]
        best += 3 * min(ws)
    data = (f"Cust = {{{', '.join(map(str, range(customers)))}}};\n"
            f"Links = {{{', '.join(f'<{c}, {k}, {w}>' for c, k, w in items)}}};\n")
    return data, best


# Refused before by the count of the product (160000000 and 250000000 instances).
@pytest.mark.parametrize("model, make, size", [(TRANSPORT, transport, 4000), (LINKS, links, 5000)],
                         ids=["transport_4000_markets", "links_5000_customers"])
def test_filtered_sums_over_tuples_build_and_solve(tmp_path, model, make, size):
    data, best = make(size, 10)
    result = solve_text(tmp_path, model, data)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(best, rel=1e-9)


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
def test_the_count_of_matches_holds_on_both_back_ends(solver):
    # Both builders get past the count (the Gurobi program reads the groups; its text is not run here).
    data, _ = transport(4000, 10)
    text = OPLCompiler().compile_model(TRANSPORT, data, solver=solver)[1]
    assert ("_vantel_matching(Routes, m" in text) == (solver == "gurobi")


def test_a_range_filtered_by_an_outer_value_counts_its_matches(tmp_path):
    # sum(j in R: j == i) visits one j for each i: 20000 instances, not 400000000
    text = ("range R = 1..20000;\ndvar float x[R] in 0..100000;\nminimize sum(i in R) x[i];\n"
            "subject to {\n  forall(i in R) sum(j in R: j == i) x[j] >= i;\n}\n")
    result = solve_text(tmp_path, text)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == 20000 * 20001 // 2


# Filters no index answers walk the product, and are refused as before.
WALKED = [
    ("not_equal", "forall(m in Markets) sum(r in Routes: r.d != m) ship[r] >= 0;"),
    ("equality_of_two_outer_values", "forall(m in Markets, n in Markets) sum(r in Routes: m == n) ship[r] >= 0;"),
    ("condition_on_the_outer_value", "forall(m in Markets) sum(r in Routes: r.d == m || demand[m] > 3) ship[r] >= 0;"),
]


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
@pytest.mark.parametrize("name, body", WALKED, ids=[w[0] for w in WALKED])
def test_products_really_walked_are_still_refused(solver, name, body):
    data, _ = transport(12000, 10)
    model = TRANSPORT.replace("forall(m in Markets) sum(r in Routes: r.d == m) ship[r] >= demand[m];", body)
    with pytest.raises(SemanticError, match="more than the 100000000 one statement may walk"):
        OPLCompiler().compile_model(model, data, solver=solver)


# Keys as the filter compares them: an int field against a float set's values (1 == 1.0), a text field,
# a conjunct on the outer value beside the equality, and a market no route reaches.
KEYED = """tuple Arc { int c; string k; float w; }
{float} Cust = {1, 2, 3, 4};
{Arc} Arcs = {<1, "a", 5>, <2, "a", 3>, <1, "b", 2>, <3, "b", 7>, <2, "b", 4>, <3, "a", 1>};
float need[Cust] = [2, 1, 3, 0];
dvar float+ f[Arcs];
minimize sum(a in Arcs) a.w * f[a];
subject to {
  forall(c in Cust) sum(a in Arcs: a.c == c && need[c] >= 1) f[a] >= need[c];
  forall(c in Cust) sum(a in Arcs: "b" == a.k && c == a.c) f[a] <= 1;
}
"""


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_grouped_sums_read_keys_as_the_filter_does(tmp_path, road):
    # customer 1: two units at 5 (a) or at most one at 2 (b): 2 + 5 = 7; customer 2: one at 3 (a, beside
    # b at 4); customer 3: three units, b (7) at most one, a at 1: 3; customer 4 needs none: 13 in all
    result = on_road(tmp_path, KEYED, road)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(13)
