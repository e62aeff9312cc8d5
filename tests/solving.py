"""Solving OPL text end to end from the tests: the model (and data) written to
files and handed to vantel.solve, as a user would."""
import vantel


def solve_text(tmp_path, model, data=None, solver="scipy"):
    m = tmp_path / "m.mod"
    m.write_text(model, encoding="utf-8")
    d = None
    if data is not None:
        d = tmp_path / "m.dat"
        d.write_text(data, encoding="utf-8")
    return vantel.solve(str(m), str(d) if d else None, solver=solver)
