"""The Gurobi programs' run-time helpers (vantel/_gurobi_helpers.py): called
directly on small models, and as the generator copies them into programs —
only the helpers a program names, with what those name in turn, the text
as the file writes it. Expected values are derived by hand or by enumeration."""
import ast
import inspect
import itertools
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import pytest

import model_corpus
from fellmark_util import program

gp = pytest.importorskip("gurobipy")

from vantel import _gurobi_helpers as H  # noqa: E402

OPENING = "# ---- program text\n"
SOURCE = Path(H.__file__).read_text(encoding="utf-8")
PART = SOURCE[SOURCE.index(OPENING) + len(OPENING):]
# What the program's part defines at its top level.
PART_NAMES = {n for n in vars(H) if n.startswith(("_vantel_", "_VANTEL_"))} | {"fractions", "hashlib"}


@pytest.fixture
def m():
    """A fresh model for the helpers to add to, their state emptied."""
    model = gp.Model()
    model.Params.OutputFlag = 0
    H.model = model
    for state in (H._vantel_bins, H._vantel_taken, H._vantel_readable, H._vantel_sets):
        state.clear()
    yield model
    H.model = None
    model.dispose()


def value(t):
    return t if isinstance(t, (int, float)) else t.X if isinstance(t, gp.Var) else t.getValue()


# ------------------------------------------------------------ whole numbers and thresholds

# The distance allows two units in the last place for the double's rounding of the number written: at
# 137438953471.33333 (the double 9007199254697301/65536, 7.6e-6 from 412316860414/3) that is 6.1e-5, so the
# double alone reads as a third; past 2**32 a number reads as its decimal instead (below). 1e-12 is never 0.
@pytest.mark.parametrize("x,q", [(2.0, 1), (0.5, 2), (-0.2, 5), (1 / 3, 3), (0.75, 4), (2.5, 2), (0.1, 10),
                                 (1 / 999983, 999983), (1 / 1000003, 0), (float("inf"), 0), (float("nan"), 0),
                                 (137438953471.33333, 3), (1e-12, 0)])
def test_denominator_is_the_least_within_the_scale(x, q):
    assert H._vantel_denominator(x) == q
    if q and abs(x) < 2 ** 32:
        assert H._vantel_rational(x) == (round(q * x), q)


# Past 2**32 a number with a fraction reads as the decimal it is written with: 412318860416.001 as
# 412318860416001/1000 (its double is 412318860416 + 1/1024); 137438953471.33333 as 13743895347133333/100000,
# whose numerator passes 2**53 (no whole form), not as its double's 9007199254697301/65536
@pytest.mark.parametrize("x,read", [(412318860416.001, (412318860416001, 1000)), (137438953471.33333, None),
                                    (13743895347.398, (6871947673699, 500))])
def test_a_coarse_double_reads_as_its_decimal(x, read):
    assert H._vantel_rational(x) == read


@pytest.mark.parametrize("coefs,form", [
    ([0.5, 1 / 3], (6, [3, 2], 1)),
    ([2.0, 4.0], (1, [1, 2], 2)),     # common divisor 2
    ([-0.5, 0.25], (4, [-2, 1], 1)),
    ([0.0, 3.0], (1, [0, 1], 3)),
    ([0.1, 1 / 999983], (0, None, 1)),  # lcm 9999830 is past the scale
    ([1e10], (1, [1], 10 ** 10)),      # the row is written over its common divisor
    ([-2147483648.0, 4294967296.0], (1, [-1, 2], 2147483648)),
    ([1e10, 1.0], (0, None, 1)),       # past the largest whole coefficient
    ([0.5, 1e9], (0, None, 1)),        # 2 * 1e9 is past it once scaled
])
def test_whole_form(coefs, form):
    assert H._vantel_whole_form(coefs) == form


@pytest.mark.parametrize("c,k,d,th", [
    (0.5, 1, 1, (1, 0)), (2.0, 1, 1, (2, 2)), (-0.5, 1, 1, (0, -1)), (1 / 3, 3, 1, (1, 1)),
    (7.0, 1, 2, (4, 3)), (-7.0, 1, 2, (-3, -4)), (0.1, 10, 1, (1, 1)),
    (2.0 ** 53, 1, 1, (2 ** 53, 2 ** 53)), (2.0 ** 54, 1, 1, (2 ** 54, 2 ** 54)), (2 ** 53 + 1, 1, 1, (2 ** 53 + 1, 2 ** 53 + 1)),
])
def test_thresholds_are_exact(c, k, d, th):
    # (ceil(k c / d), floor(k c / d)) from the fraction c is, by hand
    assert H._vantel_thresholds(c, k, d) == th


@pytest.mark.parametrize("op", ["<", "<=", ">", ">=", "=="])
@pytest.mark.parametrize("coefs,c", [([1.0], 0.5), ([0.5], -1.0), ([1 / 3, 2.0], -0.5), ([2.0, -2.0], 1.0)])
def test_a_whole_row_holds_at_exactly_the_integer_points_of_its_comparison(m, op, coefs, c):
    xs = [m.addVar(lb=-4, ub=4, vtype=gp.GRB.INTEGER) for _ in coefs]
    m.update()
    row = H._vantel_side(H._vantel_read(gp.LinExpr(coefs, xs) + c), op)
    compare = {"<": lambda v: v < 0, "<=": lambda v: v <= 0, ">": lambda v: v > 0,
               ">=": lambda v: v >= 0, "==": lambda v: v == 0}[op]
    for point in itertools.product(range(-4, 5), repeat=len(xs)):
        # the comparison on exact fractions, as OPL reads it
        want = compare(sum(Fraction(a) * v for a, v in zip(coefs, point)) + Fraction(c))
        if row is True or row is False:
            assert row == want
            continue
        t, sense, rhs = row[0], row[1], row[2]
        tv = sum(t.getCoeff(i) * point[t.getVar(i).index] for i in range(t.size()))
        got = tv <= rhs if sense == "<=" else tv >= rhs if sense == ">=" else tv == rhs
        assert got == want, point


def test_a_continuous_strict_row_keeps_the_margin(m):
    x = m.addVar(lb=0, ub=5)
    m.update()
    t, sense, rhs, k, c, whole = H._vantel_side(H._vantel_read(x - 2), ">")
    assert (sense, rhs, k, c, whole) == (">=", 2 + H._VANTEL_STRICT_MARGIN, 1.0, -2.0, False)


def test_a_comparison_past_2_53_on_integers_is_refused(m):
    x = m.addVar(vtype=gp.GRB.INTEGER)
    m.update()
    with pytest.raises(ValueError, match="past 2\\*\\*53"):
        H._vantel_side(H._vantel_read(x - 2.0 ** 60), "<=", "big")


# ------------------------------------------------------------ truths, solved

OPS = {"<": lambda v: v < 0, "<=": lambda v: v <= 0, ">": lambda v: v > 0, ">=": lambda v: v >= 0,
       "==": lambda v: v == 0, "!=": lambda v: v != 0}


@pytest.mark.parametrize("bounded", [True, False], ids=["big-M", "indicator"])
@pytest.mark.parametrize("op", list(OPS))
def test_a_truth_is_1_exactly_when_its_comparison_holds(m, op, bounded):
    # "x - 3 op 0" over x in 0..6; x - 3 lies in [-3, 3] (rows by big-M) or
    # is taken as open (indicator constraints).
    x = m.addVar(lb=0, ub=6, vtype=gp.GRB.INTEGER)
    z = H._vantel_truth(x - 3, op, -3 if bounded else None, 3 if bounded else None, "z")
    m.update()
    assert (m.NumGenConstrs == 0) == bounded
    for v in range(7):
        x.LB = x.UB = v
        m.optimize()
        assert m.Status == gp.GRB.OPTIMAL
        assert round(value(z)) == int(OPS[op](v - 3)), v


@pytest.mark.parametrize("sides", [1, 2], ids=["on-side", "off-side"])
@pytest.mark.parametrize("op", list(OPS))
def test_a_truth_written_one_way_binds_only_that_way(m, op, sides):
    # sides 1: the truth may be 1 only where "x - 3 op 0" holds, 0 anywhere;
    # sides 2: it may be 0 only where the comparison fails, 1 anywhere.
    x = m.addVar(lb=0, ub=6, vtype=gp.GRB.INTEGER)
    z = H._vantel_truth(x - 3, op, -3, 3, "z", sides)  # a binary, or 1 minus one for '!='
    m.update()
    for v in range(7):
        holds = OPS[op](v - 3)
        for want in (0, 1):
            x.LB = x.UB = v
            m.addConstr(z == want, name="pin")
            m.optimize()
            feasible = m.Status == gp.GRB.OPTIMAL
            m.remove(m.getConstrByName("pin"))
            m.update()
            if sides == 1:
                assert feasible == (holds if want == 1 else True), (v, want)
            else:
                assert feasible == (not holds if want == 0 else True), (v, want)


@pytest.mark.parametrize("integral, coef, off", [
    (True, 2000.0, False),    # a whole row, bounded: big-M rows, no indicator
    (False, 1.0, False),      # an indicator of small coefficients keeps presolve
    (False, 999.0, False),
    (False, 1000.0, True),    # one of a thousand or more turns it off
    (False, -2500.0, True),
])
def test_presolve_is_off_exactly_when_an_indicator_of_large_coefficients_is_written(m, integral, coef, off):
    x = m.addVar(lb=0, ub=6, vtype=gp.GRB.INTEGER if integral else gp.GRB.CONTINUOUS)
    m.update()
    H._vantel_truth(coef * x - 3 * coef, "<", -3 * abs(coef), 3 * abs(coef), "z")
    m.update()
    assert (m.NumGenConstrs > 0) == (not integral)
    assert (m.Params.Presolve == 0) == off


@pytest.mark.parametrize("coefs, integral, margin", [
    ([1.0], [False], 1e-5),
    ([0.5, 0.25], [False, False], 1e-5),            # never below 1e-5
    ([2500.0, 3.0], [False, False], 2500 * 1e-5),   # per unit of the largest coefficient
    ([2e7, -1.0], [True, False], 1e-5),             # integer columns set no margin
])
def test_a_strict_side_holds_by_the_margin_of_its_continuous_coefficients(m, coefs, integral, margin):
    xs = [m.addVar(lb=-10, ub=10, vtype=gp.GRB.INTEGER if i else gp.GRB.CONTINUOUS) for i in integral]
    m.update()
    t, sense, rhs, k, c, whole = H._vantel_side(H._vantel_read(gp.LinExpr(coefs, xs) - 4.0), "<", "c")
    assert not whole and sense == "<=" and k == 1.0
    assert rhs == pytest.approx(4.0 - margin, abs=1e-15)


def test_a_truth_of_a_constant_is_a_constant(m):
    # false a binary fixed at 0, true one fixed at 1, which the logical helpers read as 0 and 1 and a comparison
    # reads as a term: its 1 summed into a side in doubles moved the side (1 - 1.000002 reads as -1/499999), and
    # the number 0 dropped the term a form past the limit of whole coefficients counts
    for op in ("!=", "<"):
        f = H._vantel_truth(gp.LinExpr(0.0), op, None, None, "f")
        assert H._vantel_const(f) == 0 and H._vantel_const(1 - f) == 1 and H._vantel_const(H._vantel_not(f, "n")) == 1
        assert H._vantel_const(H._vantel_and(f, f, "a")) == 0
    m.update()
    assert m.NumVars == 6 and m.NumConstrs == 0
    assert [(v.LB, v.UB) for v in m.getVars()] == [(0, 0), (1, 1), (0, 0)] * 2
    for op in (">", "!="):
        t = H._vantel_truth(gp.LinExpr(2.0), op, None, None, "z")
        assert H._vantel_const(t) == 1 and H._vantel_const(1 - t) == 0 and H._vantel_const(H._vantel_not(t, "n")) == 0
        assert H._vantel_const(2 * t - 3 * f) == 2
    m.update()
    assert m.NumVars == 10 and m.NumConstrs == 0
    assert [(v.LB, v.UB) for v in m.getVars()[6:]] == [(1, 1), (0, 0)] * 2


@pytest.mark.parametrize("which", ["and", "or"])
def test_and_or_of_binaries(m, which):
    a, b = m.addVar(vtype=gp.GRB.BINARY), m.addVar(vtype=gp.GRB.BINARY)
    z = getattr(H, f"_vantel_{which}")(a, b, "z")
    for va, vb in itertools.product((0, 1), repeat=2):
        for var, v in ((a, va), (b, vb)):
            var.LB = var.UB = v
        m.optimize()
        assert round(z.X) == (va and vb if which == "and" else va or vb)


def test_and_or_with_a_constant_side_add_no_row(m):
    a = m.addVar(vtype=gp.GRB.BINARY)
    assert H._vantel_and(1, a, "z") is a and H._vantel_const(H._vantel_and(a, 0, "z")) == 0
    assert H._vantel_or(0, a, "z") is a and H._vantel_const(H._vantel_or(a, 1, "z")) == 1
    m.update()
    assert m.NumVars == 3 and m.NumConstrs == 0


def test_require_not_equal_holds_by_one_strict_side(m):
    # maximise x in 0..5 with x != 5 and x != 4: 3
    x = m.addVar(lb=0, ub=5, vtype=gp.GRB.INTEGER)
    for c in (5, 4):
        H._vantel_require(x - c, "!=", -5, 5, f"v{c}", f"ne{c}")
    m.setObjective(x, gp.GRB.MAXIMIZE)
    m.optimize()
    assert m.Status == gp.GRB.OPTIMAL and round(x.X) == 3


# ------------------------------------------------------------ names and reads

def test_a_name_gurobi_cannot_hold_is_escaped_and_cut_with_a_digest():
    import hashlib

    assert H._vantel_cname("x[1]") == "x[1]"
    assert H._vantel_cname("é") == "\\xe9"
    long = "y" * 300
    got = H._vantel_cname(long)
    assert len(got) == 255 and got == "y" * 238 + "~" + hashlib.sha256(long.encode()).hexdigest()[:16]


def test_variable_names_stay_one_to_one(m):
    assert [H._vantel_vname(n) for n in ("a", "a", "é", "\\xe9")] == ["a", "a~1", "\\xe9", "\\xe9~1"]
    # results show the model's own names where the one written differs
    assert H._vantel_readable == {"a~1": "a", "\\xe9": "é", "\\xe9~1": "\\xe9"}


def test_reads_of_indexed_data():
    with pytest.raises(IndexError, match="out of declared domain"):
        H._vantel_pos(0, 1, "a")
    assert H._vantel_pos(3, 1, "a") == 2
    assert H._vantel_get({1: 2.5}, 1, "p", range(1, 4)) == 2.5
    assert H._vantel_get({1: 2.5}, 3, "p", range(1, 4)) == 0
    with pytest.raises(KeyError, match="out of declared domain"):
        H._vantel_get({1: 2.5}, 4, "p", range(1, 4))
    with pytest.raises(KeyError, match="out of declared domain"):
        H._vantel_get({("a", 1): 1}, ("b", 1), "q", ["a"], range(1, 2))


# ------------------------------------------------------------ as programs carry them

def top_level(text):
    """Names a program defines at its top level, and the helper names it loads anywhere."""
    tree = ast.parse(text)
    defined = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            defined.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            defined |= {(a.asname or a.name).split(".")[0] for a in node.names}
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            for t in node.targets if isinstance(node, ast.Assign) else [node.target]:
                defined |= {n.id for n in ast.walk(t) if isinstance(n, ast.Name)}
    loaded = {n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and n.id in PART_NAMES}
    return defined, loaded, tree


def uses(name):
    """The part's names a helper loads (none for the part's data and imports)."""
    f = getattr(H, name)
    if not inspect.isfunction(f):
        return set()
    tree = ast.parse(inspect.getsource(f))
    return {n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and n.id in PART_NAMES} - {name}


def corpus_programs():
    out = []
    for name, (model, data) in sorted(model_corpus.cases().items()):
        try:
            out.append((name, program(model, data)))
        except Exception:  # models the corpus keeps for their errors
            pass
    return out


def test_every_corpus_program_defines_what_it_uses_and_copies_the_helpers_verbatim():
    programs = corpus_programs()
    assert len(programs) > 100
    carried = set()
    for name, text in programs:
        defined, loaded, tree = top_level(text)
        # Python's own reading of the program: every helper name it loads is defined
        assert loaded <= defined, (name, loaded - defined)
        for node in tree.body:
            if isinstance(node, ast.FunctionDef) and node.name.startswith("_vantel_"):
                assert ast.get_source_segment(text, node) == inspect.getsource(getattr(H, node.name)).rstrip("\n")
                carried.add(node.name)
        # and nothing else: the helpers it loads, with the names those load
        needed, todo = set(), list(loaded)
        while todo:
            n = todo.pop()
            if n not in needed:
                needed.add(n)
                todo += uses(n)
        assert defined & PART_NAMES == needed, name
    # the corpus reaches most helpers
    assert {"_vantel_truth", "_vantel_get", "_vantel_vars", "_vantel_polish", "_vantel_require"} <= carried


def test_a_program_naming_every_helper_carries_the_whole_part_as_written():
    # A string in the model's data names every helper: the program then
    # carries the file's part byte for byte, its limits written by the
    # generator from its tolerances equal to the file's.
    names = " ".join(sorted(PART_NAMES - {"fractions", "hashlib"}))
    text = program(f'string s = "{names}";\ndvar float x in 0..1;\nminimize x;\nsubject to {{ x >= 0; }}\n')
    start = text.index("# Reads of indexed data.")
    assert text[start:start + len(PART)] == PART
    assert text[start + len(PART):].startswith("\n")


PLAIN_LP = ("dvar float+ x;\ndvar float+ y;\nmaximize 3*x + 2*y;\n"
            "subject to {\n  x + y <= 4;\n  x + 3*y <= 6;\n}\n")


# What every program carries: the settings it takes from the environment, its model and its solve.
FRAME_HELPERS = {"_vantel_connection", "_vantel_allowed", "_vantel_why", "_vantel_quiet", "_vantel_set",
                 "_vantel_settings", "_vantel_env_lines", "_vantel_env_file", "_vantel_model", "_vantel_optimize", "_vantel_too_large",
                 "_vantel_bins", "_vantel_best", "_vantel_readable"}


def test_a_plain_lp_carries_only_the_frame_helpers():
    text = program(PLAIN_LP)
    defined, _, _ = top_level(text.split("model = _vantel_model(")[0])
    assert {n for n in defined if n.startswith("_vantel_")} == FRAME_HELPERS
    assert "import fractions" not in text and "import hashlib" not in text


def test_names_alone_carry_no_logical_helpers():
    text = program('{string} S = {"a b", "c"};\ndvar float x[S] in 0..1;\nmaximize sum(s in S) x[s];\n'
                   "subject to {\n  sum(s in S) x[s] <= 1.5;\n}\n")
    defined, loaded, _ = top_level(text)
    assert "_vantel_vars" in defined
    assert not {"_vantel_truth", "_vantel_side", "_vantel_polish", "fractions"} & defined


STANDALONE = [
    # vertices (0,0) 0, (4,0) 12, (0,2) 4, (3,1) 11
    (PLAIN_LP, None, 12.0),
    # x in 0..10 with x <= 3 or x >= 8, x != 10: by enumeration
    ("dvar int x in 0..10;\nmaximize x;\nsubject to {\n  x <= 3 || x >= 8;\n  x != 10;\n}\n", None,
     max(v for v in range(11) if (v <= 3 or v >= 8) and v != 10)),
    # long names and data read by key: 2*1 + 3*1 with the cheap item b left out by x[b] <= 0
    ('{string} S = ...;\nfloat w[S] = ...;\ndvar float x[S] in 0..1;\nmaximize sum(s in S) w[s] * x[s];\n'
     'subject to {\n  x["b é"] <= 0;\n}\n', 'S = {"a", "b é", "c"};\nw = [2, 7, 3];\n', 5.0),
]


@pytest.mark.parametrize("model,data,objective", STANDALONE, ids=["lp", "logic", "names"])
def test_programs_run_standalone(tmp_path, model, data, objective):
    path = tmp_path / "prog.py"
    path.write_text(program(model, data) + "\nprint('OBJ', results_container['gurobi_output']['objective_value'])\n",
                    encoding="utf-8")
    out = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout.rsplit("OBJ ", 1)[1]) == pytest.approx(objective)


class _NoMatrix:
    """A model whose matrix cannot be handed over (gurobipy without SciPy)."""

    def __init__(self, model):
        self._model = model

    def getA(self):
        raise ImportError("scipy")

    def __getattr__(self, name):
        return getattr(self._model, name)


# 1e-8 lets x pass its row by 10 (a unit of the integer n by 10 too); 1e-10 HiGHS ignores; 5e-17 is
# the rounding of terms that cancel and 1e-6 is held
@pytest.mark.parametrize("coef, integer, refused", [
    (1e-8, False, "which lets 'x' pass it by 10.0"), (1e-8, True, "on the integer variable 'x'"),
    (1e-10, False, "the solvers ignore coefficients of size 1e-09 or less"), (5e-17, True, None),
    (1e-6, True, None), (-1e-6, False, None)])
@pytest.mark.parametrize("matrix", [True, False], ids=["matrix", "row_by_row"])
def test_the_scales_of_a_models_rows(m, coef, integer, refused, matrix):
    x = m.addVar(vtype=gp.GRB.INTEGER if integer else gp.GRB.CONTINUOUS, name="x", ub=10)
    y = m.addVar(name="y", ub=10)
    m.addConstr(y + x <= 5, name="a")
    m.addConstr(coef * x + y <= 3, name="c")
    m.update()
    model = m if matrix else _NoMatrix(m)
    if refused is None:
        H._vantel_scales(model)
        return
    with pytest.raises(ValueError) as exc:
        H._vantel_scales(model)
    assert str(exc.value).startswith(f"the constraint 'c' has the coefficient {coef!r}") and refused in str(exc.value)
