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


def test_solve_takes_texts_already_read_and_opens_no_path(tmp_path):
    # min x + 2y s.t. x + y >= 3, y >= b: y costs more, so y = b = 1 and x = 2, objective 4.
    model = "float b = ...;\ndvar float+ x;\ndvar float+ y;\nminimize x + 2 * y;\n" \
            "subject to { x + y >= 3; y >= b; }\n"
    gone = tmp_path / "never-written"
    result = vantel.solve(str(gone / "m.mod"), str(gone / "d.dat"), model_text=model, data_text="b = 1;")
    assert result["objective_value"] == pytest.approx(4.0)
    # Errors still name the paths, which were never opened.
    with pytest.raises(vantel.SemanticError, match=r"d\.dat, Line 1"):
        vantel.solve(str(gone / "m.mod"), str(gone / "d.dat"), model_text=model, data_text="b = ;")


def test_solve_takes_texts_without_paths():
    # Same model: optimum 4. Errors name the texts as texts.
    model = "float b = ...;\ndvar float+ x;\ndvar float+ y;\nminimize x + 2 * y;\n" \
            "subject to { x + y >= 3; y >= b; }\n"
    assert vantel.solve(None, model_text=model, data_text="b = 1;")["objective_value"] == pytest.approx(4.0)
    with pytest.raises(vantel.SemanticError, match=r"data text, Line 1"):
        vantel.solve(None, model_text=model, data_text="b = ;")
    with pytest.raises(vantel.SemanticError, match=r"model text, Line 2"):
        vantel.solve(None, model_text="dvar float x\nminimize x;")
    with pytest.raises(TypeError, match="needs a model"):
        vantel.solve(None)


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


@pytest.mark.parametrize("raw,line,column,byte", [
    (b"int n = 3;\n// caf\xe9\ndvar float x;\n", 2, 7, "0xe9"),
    (b"\xff\xfeint n;", 1, 1, "0xff"),
    # columns count characters: the two-byte e-acute before the bad byte is one
    ("// é ok\n// é ".encode() + b"\x80", 2, 6, "0x80"),
    (b"a\r\nb\r\n\x93quoted\x94", 3, 1, "0x93"),
])
def test_read_source_names_the_first_undecodable_byte(tmp_path, raw, line, column, byte):
    path = tmp_path / "latin.mod"
    path.write_bytes(raw)
    with pytest.raises(SemanticError) as e:
        vantel_core.read_source(path, "model")
    assert e.value.lineno == line
    assert e.value.message.startswith(
        f"Encoding error: the model file {str(path)!r} is not UTF-8 text: byte {byte} at line {line}, column {column}")
    assert "save the file with the UTF-8 encoding" in e.value.message


def test_read_source_reads_utf8_with_or_without_byte_order_mark(tmp_path):
    path = tmp_path / "m.mod"
    path.write_bytes("\ufeff// café\nint n = 1;\n".encode())
    text = vantel_core.read_source(str(path), "model")
    assert text.startswith("\ufeff// café")
    assert OPLCompiler().parse_model(text)["declarations"][0]["lineno"] == 2


@pytest.mark.parametrize("which", ["model", "data"])
def test_solve_reports_a_file_that_is_not_utf8(fake_backend, tmp_path, which):
    mod, dat = tmp_path / "m.mod", tmp_path / "d.dat"
    mod.write_text(MODEL, encoding="utf-8")
    dat.write_text(DATA, encoding="utf-8")
    bad = mod if which == "model" else dat
    bad.write_bytes(bad.read_bytes() + "// coût\n".encode("latin-1"))
    with pytest.raises(SemanticError) as e:
        vantel.solve(mod, dat)
    assert e.value.message.startswith(f"Encoding error: the {which} file {str(bad)!r} is not UTF-8 text")
    assert e.value.lineno == bad.read_bytes().count(b"\n")
    # named as every error of solve is: the file the line is in, at the head of the text
    assert e.value.filename == str(bad)
    assert str(e.value).startswith(f"Semantic Error ({bad}, Line {e.value.lineno}): Encoding error")


# A lone surrogate (no character, no UTF-8 form) is the error of the text it stands in, at its line and
# column: one in the data was reported under the model's name.
@pytest.mark.parametrize("where, line, column", [("data", 2, 4), ("model", 4, 6)])
def test_a_lone_surrogate_names_the_text_it_is_in(tmp_path, where, line, column):
    model, data = "float p = ...;\ndvar float x in 0..p;\nmaximize x;\n", "p = 3;\n"
    if where == "data":
        data += "// \ud800\n"
    else:
        model += "// ab\udfff\n"
    name = "m.dat" if where == "data" else "m.mod"
    with pytest.raises(SemanticError) as e:
        vantel.solve("m.mod", "m.dat", model_text=model, data_text=data)
    assert (e.value.filename, e.value.lineno, e.value.column) == (name, line, column)
    assert str(e.value).startswith(f"Semantic Error ({name}, Line {line}): The {where} text holds a lone surrogate")
    with pytest.raises(SemanticError) as e:
        OPLCompiler().compile_model(model, data)
    assert (e.value.filename, e.value.lineno) == (f"{where} text", line)


def test_compile_model_without_data_refuses_external_declarations(fake_backend):
    # No data text means empty data: a declared set would otherwise give no columns.
    with pytest.raises(SemanticError) as e:
        OPLCompiler().compile_model("dvar float x;\n{string} S = ...;\nminimize x;", None)
    assert e.value.message.startswith("Parameter 'S' not found in the data: the set 'S' (line 2)")
    assert e.value.lineno == 2
    assert not fake_backend.seen


def test_compile_model_hands_the_checked_data_to_the_generator(fake_backend):
    ast, _, data = OPLCompiler().compile_model("int n = ...;\nint m = n + 1;\ndvar float x;", "n = 4.0;")
    assert repr(data) == "{'n': 4}"
    assert fake_backend.seen[0].data_dict is data and ast["declarations"][1]["value"] == 5


@pytest.mark.parametrize("text", ["", "   \n", "// only a comment\n", "/* block */"])
def test_an_empty_model_is_refused(fake_backend, text):
    with pytest.raises(SemanticError, match="Empty model"):
        OPLCompiler().compile_model(text, None)
