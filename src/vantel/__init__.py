"""vantel: compile OPL optimization models into solver programs and solve them."""

import contextlib as _contextlib
import contextvars as _contextvars

__version__ = "0.1.0"

__all__ = ["MissingDataWarning", "ModelWarning", "SemanticError", "generative_feedback", "generative_solve", "solve"]


class MissingDataWarning(UserWarning):
    """Keys that keyed data leave out, read as 0 in a constraint: one warning per
    parameter, naming it, the keys and the line of its declaration."""


class ModelWarning(UserWarning):
    """A model that is valid but likely not what was meant: a decision variable
    declared over an empty range or set, one label given to two constraints, or
    a name given a value both in the model and in the data (the data's is taken)."""


def _model_warning(message):
    # Said at the caller's line, the first outside this package where Python can tell.
    import os
    import sys
    import warnings

    where = ({"skip_file_prefixes": (os.path.dirname(__file__) + os.sep,)} if sys.version_info >= (3, 12)
             else {"stacklevel": 3})
    warnings.warn(message, ModelWarning, **where)
    _note(message)


# The warnings said during the solve under way: its results carry them too (a server's client sees no stderr,
# and warnings filtered out are not lost to it).
_said = _contextvars.ContextVar("vantel_said", default=None)


def _note(message):
    said = _said.get()
    if said is not None and message not in said:
        said.append(message)



def __getattr__(name):
    # Loaded on first use so that `import vantel` stays light.
    if name == "SemanticError":
        from vantel.wrenfold import SemanticError

        return SemanticError
    if name in ("generative_solve", "generative_feedback"):
        from vantel import genai

        return getattr(genai, name)
    raise AttributeError(f"module 'vantel' has no attribute {name!r}")


def solve(model_path, data_path=None, solver="scipy", *, model_name=None, data_name=None, model_text=None,
          data_text=None, time_limit=None):
    """Solve the OPL model in `model_path` (with the data in `data_path`, if any).

    `solver` is "scipy" (alias "highs") or "gurobi". A back end that builds
    its problem (SciPy) hands its arrays to HiGHS directly (the HiGHS inside
    SciPy, as linprog drives it; linprog itself where SciPy lacks that
    binding), giving the results dictionary (status, objective value,
    solution, statistics) that its generated program would give, with the
    point checked against the model; for the others the generated program
    runs in a fresh namespace and its results dictionary is returned.

    A SemanticError names the file and the line it is in: the paths as
    given, or `model_name`/`data_name` where given.

    `model_text` and `data_text` are the files' texts when the caller has
    read them already (a server that checked a file solves the text it
    checked): a path whose text is given is not opened, only named, and
    `model_path` may be None (errors then name "model text").

    `time_limit` (seconds) bounds the whole solve, from this call on: the
    build of the model (which stops within a second of it, as it stops at
    Ctrl-C) and the solver's runs, which get what the build left: HiGHS's
    `time_limit` (without it a MIP on SciPy stops at 600 s), Gurobi's
    `TimeLimit` (without it Gurobi's own, or a gurobi.env's). A solve stopped
    there is TIME_LIMIT, with a message that says where the time went and no
    `solution`: the best point the search found, if any, is kept apart under
    `best_solution`, with `best_objective`, `best_bound` and `gap` (none when
    the build used up the time, before the solver started); a point found in
    time is checked (and an optimum polished, up to a second) past the limit.
    Ctrl-C reaches a running solver within a second as KeyboardInterrupt.

    The warnings the solve gives (ModelWarning, MissingDataWarning) are in the
    results too, under `warnings`, as a list of their messages.
    """
    said = []
    token = _said.set(said)
    try:
        results = _solve(model_path, data_path, solver, model_name, data_name, model_text, data_text, time_limit)
    finally:
        _said.reset(token)
    if said and isinstance(results, dict):
        results["warnings"] = said
    return results


def _solve(model_path, data_path, solver, model_name, data_name, model_text, data_text, time_limit):
    # Imported here: `import vantel` stays light.
    import math
    import os

    if time_limit is not None:
        if isinstance(time_limit, bool) or not isinstance(time_limit, (int, float)):
            raise TypeError(f"time_limit must be a number of seconds, not {type(time_limit).__name__}")
        if not (time_limit > 0 and math.isfinite(time_limit)):
            raise ValueError(f"time_limit must be a positive, finite number of seconds, not {time_limit!r}")
        time_limit = float(time_limit)

    from vantel.vantel_core import OPLCompiler, _path_for_text, errors_located, read_source, results_key

    if model_path is None and model_text is None:
        raise TypeError("solve needs a model: a path, or its text as model_text")
    # Texts without paths are named as texts in errors.
    model_name = model_name or (os.fspath(model_path) if model_path is not None else "model text")
    data_name = data_name or (os.fspath(data_path) if data_path else "data text")
    # Texts given as such, which may be paths given in their place.
    given = {"model": model_text, "data": data_text}
    with errors_located(model_name, data_name):
        if model_text is None:
            model_text = read_source(model_path, "model")
        if data_text is None and data_path:
            data_text = read_source(data_path, "data")
    key = results_key(solver)
    from vantel import _work
    from vantel.wrenfold import SemanticError

    if key != "gurobi_output":
        from vantel import scipy_run

        scipy_run.warm_child()  # HiGHS's process loads while this one parses and builds the model
    _imported(key)
    try:
        with _work.deadline(time_limit), _work.stops_kept():
            try:
                ast, data = OPLCompiler().parse(model_text, data_text, model_name=model_name, data_name=data_name)
            except SemanticError as exc:
                what = "data" if getattr(exc, "in_data", False) else "model"
                _path_for_text(exc, given[what], f"solve's {what}_text takes the text of the {what} file, not its "
                                                 f"path ({{path}} is a path): give the path as {what}_path")
                raise
            with errors_located(model_name, data_name), _time_limited(key, time_limit):
                return _no_bound_said(_solve_parsed(ast, data, key, solver), ast, data)
    except _work.TimeLimitReached:
        return {"status": "TIME_LIMIT", "objective_value": None,
                "message": f"The time limit ({time_limit:g} s) passed while the model was being built, "
                           "before the solver started: no point. Give a larger time_limit, or make the model "
                           "smaller."}


_IMPORTED = set()


def _imported(key):
    """The packages a solve on `key`'s back end uses, imported whole: a Ctrl-C meanwhile takes effect once
    they are (see vantel._work.uninterrupted), so that a process stopped in its first solve can solve again."""
    if key in _IMPORTED:
        return
    from vantel import _work

    with _work.uninterrupted():
        import numpy  # noqa: F401

        from vantel import problem_record, tarnwick  # noqa: F401

        if key == "gurobi_output":
            try:
                import gurobipy  # noqa: F401

                from vantel import fellmark, gurobi_run  # noqa: F401
            except ImportError:
                return  # said by the Gurobi road itself
        else:
            from vantel import scipy_run

            try:
                scipy_run.highs_binding()
            except ImportError:
                return  # linprog's road, which says what it lacks
    _IMPORTED.add(key)


@_contextlib.contextmanager
def _time_limited(key, seconds):
    """The caller's time limit in force for one solve: read by the SciPy road's runs, and set as
    TimeLimit of Gurobi's default environment (which the program's model takes) and restored after."""
    if seconds is None:
        yield
        return
    if key == "gurobi_output":
        import gurobipy as gp

        from vantel._gurobi_helpers import _vantel_env_started, _vantel_quiet, _vantel_unrecorded

        if not _vantel_env_started():
            _vantel_unrecorded()  # before this starts Gurobi, as the program's model would
        # Gurobi's "Set parameter" lines are its own; the solve's log says the limit.
        with _vantel_quiet():
            before = gp.getParamInfo("TimeLimit")[2]
            # another bound: a tighter TimeLimit of a gurobi.env holds
            gp.setParam("TimeLimit", min(seconds, before))
        try:
            yield
        finally:
            with _vantel_quiet():
                gp.setParam("TimeLimit", before)
        return
    from vantel import scipy_run

    token = scipy_run.time_limit.set(seconds)
    try:
        yield
    finally:
        scipy_run.time_limit.reset(token)


def _no_bound_said(results, ast, data):
    """An UNBOUNDED answer says so where the model or its data hold a number the
    solvers read as no bound at all (1e20 or more in size: `x in 0..1e20`)."""
    if not isinstance(results, dict) or results.get("status") != "UNBOUNDED":
        return results
    from vantel.tarnwick import INFINITE_BOUND

    work, seen = [ast, data], set()
    while work:
        v = work.pop()
        if isinstance(v, float):
            if INFINITE_BOUND <= abs(v) < float("inf"):
                note = (f"The model holds the number {v!r}: a bound or right-hand side of {INFINITE_BOUND!r} or more "
                        "in size is no bound to the solvers. Keep finite bounds below it.")
                said = (results.get("message") or "").rstrip()
                results["message"] = f"{said}{'' if said.endswith(('.', ')')) else '.'} {note}" if said else note
                return results
        elif isinstance(v, (dict, list, tuple)) and id(v) not in seen:
            seen.add(id(v))
            work.extend(v.values() if isinstance(v, dict) else v)
    return results


def _solve_parsed(ast, data, key, solver):
    from vantel.vantel_core import generator_factory

    generator = generator_factory(solver)(ast, data)
    if key == "scipy_output" and callable(getattr(generator, "build_problem", None)):
        from vantel.scipy_run import solve_built

        problem = generator.build_problem()
        return solve_built(generator, problem)
    program = generator.generate_code()
    if key == "gurobi_output":
        from vantel.gurobi_run import checked, run_gurobi_program

        def explain():
            # What fails while the program builds the model fails in the
            # SciPy build of the same model too, in its words and with its line.
            from vantel.tarnwick import SciPyCSCCodeGenerator

            SciPyCSCCodeGenerator(ast, data).build_problem()

        from vantel import _work

        def check(ns, results):
            # A point found within the time limit is checked whatever is left of it: its record is built
            # anew, and an OPTIMAL is a checked point.
            with _work.no_deadline():
                return checked(ast, data, var_map, ns, results)

        var_map = dict(getattr(generator, "gurobi_var_map", None) or {})
        return run_gurobi_program(program, check=check, explain=explain)
    results_container = {}
    namespace = {"__name__": "__vantel_program__", "results_container": results_container}
    exec(compile(program, "<vantel program>", "exec"), namespace)
    results = namespace["results_container"].get(key)
    if results is None:
        raise RuntimeError(f"The generated program left no results under {key!r}")
    return results
