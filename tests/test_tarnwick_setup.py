"""Module set-up of vantel.tarnwick, construction and the native class relation."""
import logging

import pytest

from tarnwick_nodes import dvar, model, num

from vantel import tarnwick
from vantel.glenvarr import SciPyCodeGeneratorBase
from vantel.wrenfold import SemanticError

Gen = tarnwick.SciPyCSCCodeGenerator


def test_module_constants_and_imports():
    assert tarnwick.BIG_M_DEFAULT == 1e6 and isinstance(tarnwick.BIG_M_DEFAULT, float)
    assert tarnwick.SemanticError is SemanticError
    assert tarnwick.SciPyCodeGeneratorBase is SciPyCodeGeneratorBase
    assert tarnwick.logger is logging.getLogger("vantel.tarnwick")
    assert tarnwick.__test__ == {}


@pytest.mark.parametrize("text, rhs", [
    ("x < 5", lambda eps: 5 - eps),
    ("2 * x < 5", lambda eps: 5 - eps),      # in the row's units, its largest coefficient between 1 and 10
    ("0.5 * x < 5", lambda eps: 50 - eps),   # the row scaled by 10 first: 5x <= 50 - eps
    ("x > 1", lambda eps: -(1 + eps)),       # stored as -x <= -(1 + margin)
])
def test_bool_eps_is_the_margin_of_the_strict_rows(text, rhs):
    from vantel.vantel_core import OPLCompiler
    g = Gen(OPLCompiler().parse_model(f"dvar float x in -10..10;\nmaximize x;\nsubject to {{ {text}; }}\n", {}), {})
    p = g.build_problem()
    assert tarnwick.BOOL_EPS == 1e-5 and list(p.b_ub) == [pytest.approx(rhs(tarnwick.BOOL_EPS), abs=1e-12)]


def test_native_subclass_of_the_base():
    g = Gen(model())
    assert isinstance(g, SciPyCodeGeneratorBase)
    assert issubclass(Gen, SciPyCodeGeneratorBase)


def test_python_subclass_keeps_native_behaviour():
    class Mine(Gen):
        def extra(self):
            return len(self.var_names)

    g = Mine(model(dvar("y", "boolean")))
    g._build_variables()
    assert isinstance(g, SciPyCodeGeneratorBase) and g.extra() == 1
    assert g._eval_expr({"type": "name", "value": "y"}) == ({"y": 1.0}, 0.0)


def test_state_lives_in_the_instance_dict():
    data = {"n": 4}
    ast = model({"type": "parameter_inline", "name": "n", "value": 9},
                {"type": "parameter_inline", "name": "m", "value": 2})
    g = Gen(ast, data)
    d = g.__dict__
    for key in ("ast", "data_dict", "scipy_code_lines", "var_names", "var_indices", "bounds", "c",
                "A_eq", "b_eq", "A_ub", "b_ub", "_comparison_truth_cache", "_bool_subtree_cache"):
        assert key in d
    assert d["results_varname"] == "results" and d["obj_const_offset"] == 0.0 and d["indent_level"] == 0
    # The base constructor does not run: these come from the variable build.
    assert "integrality" not in d and "tuple_types" not in d
    assert g.ast is ast
    assert g.data_dict == {"n": 4, "m": 2} and data == {"n": 4}
    assert Gen(model()).var_names is not Gen(model()).var_names


def test_constructor_refuses_wrong_types():
    with pytest.raises(TypeError):
        Gen([])
    with pytest.raises(TypeError):
        Gen({}, [])


def test_constructor_logger():
    mine = logging.getLogger("tarnwick-test-logger")
    mine.setLevel(logging.ERROR)
    assert Gen(model(), None, mine).logger is mine and mine.level == logging.ERROR
    assert Gen(model()).logger.level == logging.INFO


def test_code_lines_are_indented():
    g = Gen(model())
    g.indent_level = 2
    g._add_code_line("x")
    g.indent_level = 0
    g._add_code_line("y")
    assert g.scipy_code_lines == ["        x", "y"]
    with pytest.raises(TypeError):
        g._add_code_line(3)


def test_evaluator_is_created_once_and_shared():
    g = Gen(model())
    assert "_expr_evaluator" not in g.__dict__
    g._eval_index_expr(num(2), {})
    ev = g._expr_evaluator
    g._eval_expr(num(1))
    assert g._expr_evaluator is ev and ev.parent is g
    with pytest.raises(TypeError):
        g._eval_index_expr(num(2), None)


def test_debug_lines_only_when_enabled(caplog):
    g = Gen(model(dvar("x")))
    g._build_variables()
    with caplog.at_level(logging.WARNING, logger="vantel.tarnwick"):
        g._eval_expr(num(1))
    assert not [r for r in caplog.records if r.levelno == logging.DEBUG]
    with caplog.at_level(logging.DEBUG, logger="vantel.tarnwick"):
        g._eval_expr(num(1))
    assert any(r.getMessage().startswith("[EVAL_ENTRY] type=number") for r in caplog.records)


def run_python(code):
    import subprocess
    import sys
    import textwrap
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_module_body_runs_once():
    proc = run_python("""
        import importlib, sys
        first = importlib.import_module("vantel.tarnwick")
        del sys.modules["vantel.tarnwick"]
        try:
            importlib.import_module("vantel.tarnwick")
        except RuntimeError as e:
            print("RuntimeError:", e)
        sys.modules["vantel.tarnwick"] = first
        g = first.SciPyCSCCodeGenerator({"declarations": []})
        print("alive", g._eval_expr({"type": "number", "value": 2}))
    """)
    assert proc.returncode == 0, proc.stderr
    assert "Module 'tarnwick' has already been imported. Re-initialisation is not supported." in proc.stdout
    assert "alive ({}, 2.0)" in proc.stdout


def test_logger_handler_set_up_in_a_fresh_interpreter():
    proc = run_python("""
        from vantel import tarnwick
        import logging
        hs = tarnwick.logger.handlers
        print(len(hs), hs[0].level == logging.DEBUG, hs[0].formatter._fmt, tarnwick.logger.level)
        tarnwick.logger.warning("hello")
        tarnwick.logger.debug("hidden")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "1 True [%(levelname)s] %(name)s: %(message)s 0"
    assert proc.stderr.strip() == "[WARNING] vantel.tarnwick: hello"


def test_disabled_debug_lines_format_nothing(monkeypatch):
    calls = []

    class Loud:
        def __str__(self):
            calls.append(1)
            return "loud"

    g = Gen(model())
    logging.getLogger("vantel.tarnwick").setLevel(logging.WARNING)
    try:
        assert g._eval_expr({"type": "name", "value": "i"}, {"i": 3, "o": Loud()}) == ({}, 3.0)
        assert g._lookup_var_or_param("i", env={"i": 1, "o": Loud()}) == (False, 1, False)
        assert calls == []
    finally:
        logging.getLogger("vantel.tarnwick").setLevel(logging.NOTSET)


RHS_MODEL = """dvar float x in 0..10; dvar float y in 0..5;
maximize x + y;
subject to { c1: x + y <= 7.5; c2: x - y == 1; c3: x >= 0.25; c4: 2*y == 3; }"""


class ReadsRhsEarly(Gen):
    """Reads the right-hand sides before the record is made, and changes one."""

    def _refresh_problem_metadata_code_lines(self):
        self.b_ub[0] = 8.5
        return super()._refresh_problem_metadata_code_lines()


@pytest.mark.parametrize("cls, ub0", [(Gen, 7.5), (ReadsRhsEarly, 8.5)])
def test_right_hand_sides_read_or_not_before_the_record(cls, ub0):
    from vantel.vantel_core import OPLCompiler
    g = cls(OPLCompiler().parse_model(RHS_MODEL, {}), {})
    problem = g.build_problem()
    # Rows as written: c1 and c3 (flipped) are "<=", c2 and c4 equalities.
    assert list(problem.b_ub) == [ub0, -0.25] and list(problem.b_eq) == [1.0, 3.0]
    assert g.b_ub == [ub0, -0.25] and g.b_eq == [1.0, 3.0]
    assert all(type(v) is float for v in g.b_ub + g.b_eq)
    if cls is Gen:
        assert "b_ub = [7.5, -0.25]" in "\n".join(g.scipy_code_lines)
