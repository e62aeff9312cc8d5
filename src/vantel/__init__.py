"""vantel: compile OPL optimization models into solver programs and solve them."""

__version__ = "0.1.0"

__all__ = ["SemanticError", "solve"]


def __getattr__(name):
    # Loaded on first use so that `import vantel` stays light.
    if name == "SemanticError":
        from vantel.wrenfold import SemanticError

        return SemanticError
    raise AttributeError(f"module 'vantel' has no attribute {name!r}")


def solve(model_path, data_path=None, solver="scipy"):
    """Solve the OPL model in `model_path` (with the data in `data_path`, if any).

    `solver` is "scipy" (alias "highs") or "gurobi". The generated program
    runs in a fresh namespace; its results dictionary (status, objective
    value, solution, statistics) is returned.
    """
    # Imported here: `import vantel` stays light.
    from vantel.vantel_core import OPLCompiler, read_source, results_key

    model_text = read_source(model_path, "model")
    data_text = read_source(data_path, "data") if data_path else None
    _, program, _ = OPLCompiler().compile_model(model_text, data_text, solver=solver)
    key = results_key(solver)
    if key == "gurobi_output":
        from vantel.gurobi_run import run_gurobi_program

        return run_gurobi_program(program)
    results_container = {}
    namespace = {"__name__": "__vantel_program__", "results_container": results_container}
    exec(compile(program, "<vantel program>", "exec"), namespace)
    results = namespace["results_container"].get(key)
    if results is None:
        raise RuntimeError(f"The generated program left no results under {key!r}")
    return results
