"""Sets of tuples through templates: the same problem as the general evaluator builds, and the hand-derived optimum.

The transport below ships from two plants (capacities 3 and 4) to two
customers (demands 3 and 2); two routes must carry at least one unit.
Costs: north->x1 1, north->y1 3, sud->x1 2, sud->y1 1. With the forced
north->y1 = 1 and sud->x1 = 1, north has 2 left, all to x1 (the cheapest),
which meets x1's demand; y1 needs one more, from sud at 1. Optimum:
2*1 + 1*3 + 1*2 + 1*1 = 8. A different route order in the forced set, plant
names written in the model (other str objects than the data's, equal texts),
a non-ASCII name and a filter against a literal all meet the fast paths.
"""
import pytest

import program_reference
from vantel.scipy_run import solve_built
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler

MODEL = """tuple Route { string o; string d; float cost; }
{string} P = {"north", "süd"};
{string} C = ...;
{Route} Routes = ...;
{Route} Busy = ...;
float supply[P] = [3, 4];
float demand[C] = ...;
dvar float+ ship[Routes];
minimize sum(r in Routes) r.cost * ship[r];
subject to {
  forall(p in P) sum(r in Routes: r.o == p) ship[r] <= supply[p];
  forall(c in C) sum(r in Routes: c == r.d) ship[r] >= demand[c];
  forall(r in Busy) ship[r] >= 1;
  forall(r in Busy) sum(q in Routes: q.d == r.d) ship[q] <= 9;
  sum(r in Routes: r.d == "y1") ship[r] <= 5;
}
"""
DATA = """C = {"x1", "y1"};
Routes = {<"north", "x1", 1>, <"north", "y1", 3>, <"süd", "x1", 2>, <"süd", "y1", 1>};
Busy = {<"süd", "x1", 2>, <"north", "y1", 3>};
demand = [3, 2];
"""
NAMES = ["ship[('north', 'x1', 1.0)]", "ship[('north', 'y1', 3.0)]",
         "ship[('süd', 'x1', 2.0)]", "ship[('süd', 'y1', 1.0)]"]


def built(model, data, templates):
    c = OPLCompiler()
    parsed = c.parse_data(data)
    g = SciPyCSCCodeGenerator(c.parse_model(model, parsed), parsed)
    g._use_templates = templates
    return g, g.build_problem()


def test_templates_build_what_the_general_evaluator_builds():
    fast = program_reference.observe(MODEL, DATA, templates=True)
    general = program_reference.observe(MODEL, DATA, templates=False)
    assert "record" in fast and "text" in fast
    assert fast == general
    assert fast["record"]["var_names"] == NAMES


@pytest.mark.parametrize("templates", [True, False])
def test_tuple_transport_reaches_its_optimum(templates, capsys):
    g, p = built(MODEL, DATA, templates)
    r = solve_built(g, p)
    assert r["status"] == "OPTIMAL"
    assert r["objective_value"] == pytest.approx(8)
    assert [r["solution"][n] for n in NAMES] == pytest.approx([2, 1, 1, 1])


# Names over a set of tuples: by the block's rule (texts made when read) and
# one column at a time (bounds that read the element).
@pytest.mark.parametrize("decl, names", [
    ("dvar float x[Rs];", ["x[('a', 2, 0.5)]", "x[('b', -3, 1e+20)]", "x[('c d', 4, 1.0)]"]),
    ("dvar float x[r in Rs] in 0..r.cap;", ["x[('a', 2, 0.5)]", "x[('b', -3, 1e+20)]", "x[('c d', 4, 1.0)]"]),
    ("dvar float x[r in Rs] in 0..r.cap;\ndvar float x_a;", ["x[('a', 2, 0.5)]", "x[('b', -3, 1e+20)]",
                                                          "x[('c d', 4, 1.0)]", "x_a"]),
])
def test_names_of_tuple_indexed_columns(decl, names):
    model = ("tuple R { string o; int cap; float w; }\n"
             '{R} Rs = {<"a", 2, 0.5>, <"b", -3, 1e20>, <"c d", 4, 1>};\n'
             f"{decl}\nminimize 0;\nsubject to {{ }}\n")
    for templates in (True, False):
        g, p = built(model, "", templates)
        assert list(p.var_names) == names
        assert [g.var_indices[n] for n in names] == list(range(len(names)))
