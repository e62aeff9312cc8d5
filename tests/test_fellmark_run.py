"""Running Gurobi programs: vantel.gurobi_run and solve(..., solver="gurobi")."""
import contextlib
import io
import subprocess
import sys
from pathlib import Path

import pytest

import vantel
from vantel.fellmark import GurobiCodeGenerator
from vantel.gurobi_run import GurobiUnavailableError, _normalise, run_gurobi_program
from vantel.vantel_core import OPLCompiler, generator_factory

MODELS = Path(__file__).resolve().parent / "models"


def test_compile_model_gives_the_program_that_solve_runs(capsys):
    pytest.importorskip("gurobipy")
    ast, program, data = OPLCompiler().compile_model((MODELS / "lp_production.mod").read_text(), None,
                                                     solver="gurobi")
    assert generator_factory("gurobi").__name__ == "GurobiCodeGenerator"
    assert program.startswith("import gurobipy as gp\n") and data == {}
    result = run_gurobi_program(program)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(36)
    assert "Objective value: 36" in capsys.readouterr().out


def test_missing_gurobipy_is_a_clear_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "gurobipy", None)
    with pytest.raises(GurobiUnavailableError, match="needs the gurobipy package"):
        vantel.solve(str(MODELS / "lp_production.mod"), solver="gurobi")


def test_import_vantel_and_the_scipy_back_end_need_no_gurobipy():
    code = ("import sys; sys.modules['gurobipy'] = None\n"
            "import vantel, contextlib, io\n"
            "with contextlib.redirect_stdout(io.StringIO()):\n"
            f"    r = vantel.solve({str(MODELS / 'lp_production.mod')!r}, solver='scipy')\n"
            "print(r['status'], r['objective_value'])\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip().splitlines()[-1].split() == ["OPTIMAL", "36.0"]


def test_a_model_beyond_the_licence_is_a_clear_error(tmp_path):
    pytest.importorskip("gurobipy")
    model = tmp_path / "big.mod"
    model.write_text("dvar float+ x[1..2100];\nminimize sum(i in 1..2100) x[i];\n"
                     "subject to {\n  forall(i in 1..2100) x[i] >= 1;\n}\n")
    try:
        result = vantel.solve(str(model), solver="gurobi")
    except GurobiUnavailableError as exc:
        assert "too large for the Gurobi licence" in str(exc)
    else:
        # a full licence solves it: 2100 variables at 1
        assert result["objective_value"] == pytest.approx(2100)


def test_a_model_past_the_licence_through_its_helper_columns_says_its_sizes(tmp_path):
    # 800 variables and 1600 constraints as written; the '!=' and the condition add three binaries each
    pytest.importorskip("gurobipy")
    text = ("range I = 1..800;\ndvar int x[I] in 0..10;\nmaximize sum(i in I) x[i];\nsubject to {\n"
            "  forall(i in I) a: x[i] != 5;\n  forall(i in I) b: (x[i] >= 7) => x[i] <= 8;\n}\n")
    (tmp_path / "m.mod").write_text(text)
    program = OPLCompiler().compile_model(text, None, solver="gurobi")[1]
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            result = vantel.solve(str(tmp_path / "m.mod"), solver="gurobi")
    except GurobiUnavailableError as exc:
        said = str(exc)
        assert "too large for the Gurobi licence" in said and "3200 variables (2400 of them binaries" in said
        assert "solver='scipy'" in said
        # the exported program says the same, not gurobipy's bare error
        with contextlib.redirect_stdout(io.StringIO()), pytest.raises(RuntimeError) as caught:
            exec(compile(program, "program.py", "exec"), {"__name__": "__main__"})
        assert str(caught.value) == said
    else:
        # a full licence solves it: each x at 8 (5 is excluded, 9 and 10 would need x <= 8)
        assert result["objective_value"] == pytest.approx(6400)


@pytest.mark.parametrize("raw,status", [
    ({"status": "OPTIMIZATION_STATUS_7"}, "ITERATION_LIMIT"),
    # a limit or a point not proven optimal has a word of its own, never OPTIMAL
    ({"status": "OPTIMIZATION_STATUS_9"}, "TIME_LIMIT"),
    ({"status": "OPTIMIZATION_STATUS_8"}, "NODE_LIMIT"),
    ({"status": "OPTIMIZATION_STATUS_10"}, "SOLUTION_LIMIT"),
    ({"status": "OPTIMIZATION_STATUS_13"}, "SUBOPTIMAL"),
    ({"status": "OPTIMIZATION_STATUS_12"}, "ERROR"),
    ({"status": "INFEASIBLE"}, "INFEASIBLE"),
    ({"status": "UNBOUNDED"}, "UNBOUNDED"),
    ({"status": "INF_OR_UNBD"}, "INF_OR_UNBD"),
])
def test_status_words_match_the_scipy_back_end(raw, status):
    result = _normalise(dict(raw))
    assert result["status"] == status and result["objective_value"] is None
    # every status without a point says why, as SciPy's results do
    assert isinstance(result.get("message"), str) and result["message"]


def test_the_program_and_the_runner_read_one_status_table():
    # every status the program names is written as the table words it, and any
    # other status in the form the runner reads back
    from vantel.fellmark import status_table

    table = status_table()
    text = GurobiCodeGenerator(OPLCompiler().parse_model("dvar float+ x;\nminimize x;\n"), {}).generate_code()
    lines = text.split("\n")
    for name, word in table["named"].items():
        at = lines.index(f"elif _vantel_status == GRB.{name}:")
        assert lines[at + 2] == f"    results['status'] = '{word}'"
    assert f"    results['status'] = f'{table['numbered_prefix']}{{_vantel_status}}'" in lines
    assert sum(line.startswith(table["solve_starts"]) for line in lines) == 1
    # the words the runner gives numbered statuses are neither OPTIMAL nor a named word
    words = {w for w, _ in table["stopped"].values()}
    assert "OPTIMAL" not in words and not words & set(table["named"].values())


def test_data_the_program_cannot_read_is_a_semantic_error(tmp_path):
    pytest.importorskip("gurobipy")
    from vantel.wrenfold import SemanticError

    model, data = tmp_path / "m.mod", tmp_path / "m.dat"
    # the objective reads a["q"], which the keyed data lack
    model.write_text('{string} S = ...;\nfloat a[S] = ...;\ndvar float+ x[S];\n'
                     'minimize sum(s in S) a[s] * x[s];\n')
    data.write_text('S = {"p", "q"};\na = #["p": 3]#;\n')
    # in the SciPy back end's words, with the objective's line
    with pytest.raises(SemanticError, match=r"The data give no value for key 'q' of 'a' \(declared at line 2") as info:
        vantel.solve(str(model), str(data), solver="gurobi")
    assert info.value.lineno == 4


def test_a_long_written_out_sum_compiles_and_reaches_the_solver(tmp_path):
    # a written-out sum of 20000 terms is one call over a list in the program
    pytest.importorskip("gurobipy")
    model = tmp_path / "m.mod"
    model.write_text("dvar float+ x[1..20000];\nminimize " + " + ".join(f"x[{i}]" for i in range(1, 20001)) + ";\n")
    try:
        result = vantel.solve(str(model), solver="gurobi")
    except GurobiUnavailableError as exc:
        assert "too large for the Gurobi licence" in str(exc)
    else:
        assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(0)


def test_a_program_too_deep_for_python_to_compile_is_a_semantic_error():
    pytest.importorskip("gurobipy")
    from vantel.wrenfold import SemanticError

    with pytest.raises(SemanticError, match="too deeply nested for Python to compile"):
        run_gurobi_program("y = " + "(" * 5000 + "1" + ")" * 5000 + "\n")


def test_a_program_that_does_not_compile_is_not_called_too_deep():
    pytest.importorskip("gurobipy")
    from vantel.wrenfold import SemanticError

    # a writer's fault (as "x + not (c)" was) says so, not that the model is too deeply nested
    with pytest.raises(SemanticError, match="does not compile") as exc:
        run_gurobi_program("y = 1 + not (2 < 1)\n")
    assert "too deeply nested" not in str(exc.value)


def test_progress_callback_in_the_namespace_is_passed_to_the_solver():
    pytest.importorskip("gurobipy")
    program = OPLCompiler().compile_model((MODELS / "milp_integer.mod").read_text(), None, solver="gurobi")[1]
    seen = []
    ns = {"results_container": {}, "_vantel_progress_callback": lambda model, where: seen.append(where)}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(program, "<program>", "exec"), ns)
    assert seen and ns["results_container"]["gurobi_output"]["objective_value"] == pytest.approx(20)


def test_a_second_generate_code_is_refused():
    # a second program appended to the first built and solved the model twice when run; one generator writes
    # one program, as a SciPy generator builds one problem
    g = GurobiCodeGenerator(OPLCompiler().parse_model((MODELS / "lp_production.mod").read_text()))
    first = g.generate_code()
    lines = list(g.gurobi_code_lines)
    with pytest.raises(ValueError, match=r"generate_code\(\) has already run on this generator"):
        g.generate_code()
    assert g.gurobi_code_lines == lines and "\n".join(lines) == first
