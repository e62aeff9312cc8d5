"""Solving OPL text end to end from the tests: the model (and data) written to
files and handed to vantel.solve, as a user would."""
import itertools

import pytest

import vantel


def solve_text(tmp_path, model, data=None, solver="scipy"):
    m = tmp_path / "m.mod"
    m.write_text(model, encoding="utf-8")
    d = None
    if data is not None:
        d = tmp_path / "m.dat"
        d.write_text(data, encoding="utf-8")
    return vantel.solve(str(m), str(d) if d else None, solver=solver)


def rng(a, b):
    """The integers a..b, as OPL writes a range."""
    return range(a, b + 1)


def enumerate_optimum(domains, predicates, objective, sense):
    """Best objective over the integer points of the domains that satisfy every
    predicate, or None when none does: the reference the lowerings are checked
    against, written without them."""
    names = list(domains)
    best = None
    for values in itertools.product(*(domains[n] for n in names)):
        v = dict(zip(names, values))
        if all(p(v) for p in predicates):
            o = objective(v)
            if best is None or (o > best if sense == "maximize" else o < best):
                best = o
    return best


def logical_model(decls, sense, objective, constraints):
    body = "".join(f"  {c}\n" for c in constraints)
    return f"{decls}\n{sense} {objective};\nsubject to {{\n{body}}}\n"


def check(result, status, objective):
    """The result has this status and (None: no) objective value."""
    assert result["status"] == status, result.get("message")
    if objective is None:
        assert result["objective_value"] is None
    else:
        assert result["objective_value"] == pytest.approx(objective, abs=1e-6)


def run_program(model, data=None, solver="scipy"):
    """The results of the exported program of a model (and data), run on its own
    as a user runs it."""
    import contextlib
    import io

    from vantel.vantel_core import OPLCompiler

    program = OPLCompiler().compile_model(model, data, solver=solver)[1]
    namespace = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(program, "<program>", "exec"), namespace)
    return namespace["results_container"][f"{solver}_output"]


def solve_built_text(text, templates=True):
    """The results of a model solved from its build_problem record, its loops read through templates or (False)
    through the general evaluator alone."""
    import contextlib
    import io

    from vantel.scipy_run import solve_built
    from vantel.tarnwick import SciPyCSCCodeGenerator
    from vantel.vantel_core import OPLCompiler

    ast, _, data = OPLCompiler().compile_model(text)
    g = SciPyCSCCodeGenerator(ast, data)
    g._use_templates = templates
    with contextlib.redirect_stdout(io.StringIO()):
        return solve_built(g, g.build_problem())


# The four roads a model can take: vantel.solve and the exported program, on each back end.
ROADS = [("solve", "scipy"), ("solve", "gurobi"), ("program", "scipy"), ("program", "gurobi")]
ROAD_IDS = ["-".join(r) for r in ROADS]


def on_road(tmp_path, text, road, data=None):
    """The results of a model (and data) on one road of ROADS; a refusal raises (SemanticError, or the
    Gurobi program's own ValueError). Gurobi's roads are skipped where gurobipy is missing."""
    import contextlib
    import io

    kind, solver = road
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    if kind == "program":
        return run_program(text, data, solver=solver)
    with contextlib.redirect_stdout(io.StringIO()):
        return solve_text(tmp_path, text, data, solver=solver)
