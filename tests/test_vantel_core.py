"""OPLCompiler and solve: parsing entry points, back-end wiring, running the program."""
import subprocess
import sys

import pytest

import vantel
from vantel import vantel_core
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

MODEL = "int n = ...;\nint m = n + 1;\ndvar float+ x;\nminimize x;\nsubject to { x >= m; }\n"
DATA = "n = 4;\n"


def test_parse_entry_points():
    c = OPLCompiler()
    data = c.parse_data(DATA)
    assert data == {"n": 4}
    tree = c.parse_model(MODEL, data)
    assert tree["declarations"][1]["value"] == 5


def test_import_vantel_stays_light():
    code = "import sys, vantel; print(sorted(m for m in sys.modules if m.startswith('vantel')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['vantel']"


@pytest.mark.parametrize("solver,module", [("scipy", "vantel.corvale"), ("highs", "vantel.corvale"),
                                           ("gurobi", "vantel.fellmark")])
def test_missing_backend_is_not_implemented(solver, module, monkeypatch):
    # A back end that cannot be imported reads as "not built".
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(NotImplementedError, match=module.replace(".", r"\.")):
        OPLCompiler().compile_model(MODEL, DATA, solver=solver)


def test_unknown_solver_is_refused():
    with pytest.raises(ValueError, match="Unknown solver 'cplex'"):
        OPLCompiler().compile_model(MODEL, DATA, solver="cplex")


class FakeGenerator:
    """Stands in for a back end: its program reports what it was compiled from."""

    seen = []

    def __init__(self, ast, data_dict):
        self.ast, self.data_dict = ast, data_dict
        FakeGenerator.seen.append(self)

    def generate_code(self):
        m = self.ast["declarations"][1]["value"]
        return ("assert set(globals()) >= {'results_container'}\n"
                "leak = globals().get('leaked', 'fresh')\n"
                "leaked = 'yes'\n"
                f"results_container['scipy_output'] = {{'status': 'optimal', 'objective_value': {m!r}, "
                "'namespace': leak}\n")


@pytest.fixture
def fake_backend(monkeypatch):
    FakeGenerator.seen.clear()
    monkeypatch.setattr(vantel_core, "generator_factory", lambda solver: FakeGenerator)
    return FakeGenerator


def test_compile_model_returns_tree_program_and_data(fake_backend):
    ast, program, data = OPLCompiler().compile_model(MODEL, DATA, solver="scipy")
    assert data == {"n": 4}
    assert ast["declarations"][1]["value"] == 5
    assert "results_container" in program
    assert fake_backend.seen[0].data_dict is data


def test_compile_model_reports_errors_in_the_text(fake_backend):
    with pytest.raises(SemanticError) as e:
        OPLCompiler().compile_model(MODEL, "n = ;", solver="scipy")
    assert e.value.message.startswith("Syntax error in .dat file")
    with pytest.raises(SemanticError) as e:
        OPLCompiler().compile_model(MODEL, None, solver="scipy")
    assert e.value.message.startswith("Parameter 'n' not found")


def test_solve_runs_the_program_in_a_fresh_namespace(fake_backend, tmp_path):
    mod = tmp_path / "model.mod"
    dat = tmp_path / "data.dat"
    mod.write_text(MODEL, encoding="utf-8")
    dat.write_text(DATA, encoding="utf-8")
    first = vantel.solve(str(mod), str(dat), solver="scipy")
    second = vantel.solve(mod, dat)
    assert first == {"status": "optimal", "objective_value": 5, "namespace": "fresh"}
    assert second == first


def test_solve_without_data(fake_backend, tmp_path):
    mod = tmp_path / "model.mod"
    mod.write_text(MODEL.replace("int n = ...;", "int n = 1;"), encoding="utf-8")
    assert vantel.solve(str(mod), None)["objective_value"] == 2


def test_solve_reports_a_program_without_results(monkeypatch, tmp_path):
    class Silent(FakeGenerator):
        def generate_code(self):
            return "pass\n"

    monkeypatch.setattr(vantel_core, "generator_factory", lambda solver: Silent)
    mod = tmp_path / "model.mod"
    mod.write_text("dvar float x;", encoding="utf-8")
    with pytest.raises(RuntimeError, match="no results"):
        vantel.solve(str(mod))


def test_semantic_error_at_the_top_level():
    import vantel

    assert vantel.SemanticError is SemanticError
    with pytest.raises(vantel.SemanticError):
        OPLCompiler().compile_model("dvar int x in 0..3;\nminimize y;\n")
