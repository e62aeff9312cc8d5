"""Models whose loops and sums go through templates, solved end to end both ways.

The optima are derived by hand: the basic model's rows x - y >= i and
x + y >= 0 are tight at x = i/2, y = -i/2, so each (i, j) costs i/2 and the
optimum is N^2 (N + 1) / 4; the transport model with equal costs per source
row below is solved by the cheapest source first.
"""
import pytest

import model_corpus
from vantel.scipy_run import solve_built
from vantel.tarnwick import SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError


def solve(model, data, templates):
    c = OPLCompiler()
    parsed = c.parse_data(data) if data is not None else {}
    g = SciPyCSCCodeGenerator(c.parse_model(model, parsed), parsed)
    g._use_templates = templates
    return solve_built(g, g.build_problem())


@pytest.mark.parametrize("templates", [True, False])
@pytest.mark.parametrize("n", [1, 5, 17])
def test_basic_model_reaches_its_optimum(n, templates, capsys):
    r = solve(model_corpus.basic_model(n), None, templates)
    assert r["status"] == "OPTIMAL"
    assert r["objective_value"] == pytest.approx(n * n * (n + 1) / 4)
    assert r["solution"]["x_1_1"] == pytest.approx(0.5) and r["solution"][f"y_{n}_{n}"] == pytest.approx(-n / 2)


# Two sources (capacities 4 and 10) at costs 1 and 3 per unit to three sinks of demand 2:
# the first source ships 4 units at cost 1, the second the other 2 at cost 3: 4 + 6 = 10.
TRANSPORT_DATA = ("m = 2;\nn = 3;\nsupply = [4, 10];\ndemand = [2, 2, 2];\n"
                  "cost = [[1, 1, 1], [3, 3, 3]];\n")


@pytest.mark.parametrize("templates", [True, False])
def test_transport_reaches_its_optimum(templates, capsys):
    r = solve(model_corpus.TRANSPORT, TRANSPORT_DATA, templates)
    assert r["status"] == "OPTIMAL" and r["objective_value"] == pytest.approx(10)


def test_the_switch_is_an_attribute_of_the_generator():
    g = SciPyCSCCodeGenerator(OPLCompiler().parse_model(model_corpus.basic_model(2), {}), {})
    assert g._use_templates is True
    g._use_templates = False
    assert g._use_templates is False


def test_names_are_made_only_when_read():
    g = SciPyCSCCodeGenerator(OPLCompiler().parse_model(model_corpus.basic_model(3), {}), {})
    p = g.build_problem()
    assert "var_names" not in vars(p) or not isinstance(vars(p).get("_var_names"), list)
    assert p.num_vars == 18
    assert p.var_names[:4] == ["x_1_1", "x_1_2", "x_1_3", "x_2_1"] and p.var_names[-1] == "y_3_3"
    assert g.var_names == p.var_names and g.var_indices["y_1_1"] == 9


# max x + y[1] with x + y[2] <= 3, x in 0..4, y integer in 0..3: y[2] = 0, x = 3, y[1] = 3, objective 6.
SMALL_MIP = ("dvar float x in 0..4;\ndvar int y[1..2] in 0..3;\nmaximize x + y[1];\n"
             "subject to {\n  x + y[2] <= 3;\n}\n")


@pytest.mark.parametrize("level", [0, 1, 2])
def test_program_text_is_the_same_whether_its_lines_were_read_first(level, capsys):
    def program(read_lines_first):
        g = SciPyCSCCodeGenerator(OPLCompiler().parse_model(SMALL_MIP, {}), {})
        g.indent_level = level
        if read_lines_first:
            g.scipy_code_lines  # from here on the lines are a Python list
        return g.generate_code()

    text = program(False)
    assert text == program(True)
    # Nested as deep as it was written, the program still runs and solves.
    wrapped = "".join(f"{'    ' * k}if True:\n" for k in range(level)) + text
    namespace = {"results_container": {}}
    exec(compile(wrapped, "<program>", "exec"), namespace)
    result = namespace["results_container"]["scipy_output"]
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(6.0)


# From a negative range start, the offset of an index near 2**63 wraps in 64-bit
# arithmetic onto x[-1][...] or p[-1]; both ways it must be out of the domain.
@pytest.mark.parametrize("templates", [True, False])
@pytest.mark.parametrize("row", ["forall(j in 1..2) x[9223372036854775807][j] <= 1;",
                                 "forall(j in 1..2) x[0][j] <= p[9223372036854775807];"])
def test_indices_near_the_64_bit_limit_are_outside_the_domain(row, templates):
    model = ("range R = ...;\nfloat p[R] = ...;\ndvar float x[R][1..2] in 0..5;\n"
             f"maximize sum(i in R, j in 1..2) x[i][j];\nsubject to {{\n  {row}\n}}\n")
    with pytest.raises(SemanticError, match="out of declared domain"):
        solve(model, "R = -1..1;\np = [1, 2, 3];\n", templates)
