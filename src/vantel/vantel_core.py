"""OPL front end entry points: parse model and data text, compile for a solver.

The parsing itself is native (``vantel._frontend``); this module wires the
front end to the code generators.
"""

from __future__ import annotations

from typing import Any, Callable, Optional

from vantel import _frontend

__all__ = ["OPLCompiler", "generator_factory", "results_key"]

# Solver names accepted by compile_model/solve, mapped to their back end.
_SOLVERS = {"scipy": "scipy", "highs": "scipy", "gurobi": "gurobi"}
# Where each back end's program leaves its results in `results_container`.
_RESULT_KEYS = {"scipy": "scipy_output", "gurobi": "gurobi_output"}


def _backend(solver: str) -> str:
    if not isinstance(solver, str):
        raise TypeError(f"solver must be a str, got {type(solver).__name__}")
    backend = _SOLVERS.get(solver.strip().lower())
    if backend is None:
        raise ValueError(f"Unknown solver {solver!r}: use 'scipy' (alias 'highs') or 'gurobi'")
    return backend


def results_key(solver: str) -> str:
    """The key under which the program for `solver` stores its results dictionary."""
    return _RESULT_KEYS[_backend(solver)]


def _missing_backend(exc: ImportError, backend: str, module: str) -> NotImplementedError:
    return NotImplementedError(
        f"The {backend} back end is not available in this build ({module} cannot be imported: "
        f"{exc}); models cannot be compiled for {backend!r} yet."
    )


def generator_factory(solver: str) -> Callable[[dict, dict], Any]:
    """The code-generator constructor for a solver name: ``factory(ast, data_dict)``.

    This is the one place where back ends are wired in. A back-end module
    that is not built yet gives NotImplementedError; other import failures
    (a broken back end) propagate unchanged.
    """
    backend = _backend(solver)
    if backend == "scipy":
        try:
            from vantel.corvale import SciPyCodeGenerator
        except ImportError as exc:
            if not (exc.name or "").startswith("vantel"):
                raise
            raise _missing_backend(exc, "SciPy", "vantel.corvale") from exc
        return lambda ast, data_dict: SciPyCodeGenerator(ast, data_dict, mode="csc")
    try:
        from vantel.fellmark import GurobiCodeGenerator
    except ImportError as exc:
        if not (exc.name or "").startswith("vantel"):
            raise
        raise _missing_backend(exc, "Gurobi", "vantel.fellmark") from exc
    return GurobiCodeGenerator


class OPLCompiler:
    """Parses OPL models (.mod) and data (.dat) and compiles them into solver programs."""

    def parse_model(self, text: str, data: Optional[dict] = None) -> dict:
        """The syntax tree of a model; `data` lets inline values that read data be evaluated."""
        return _frontend.parse_model(text, data)

    def parse_data(self, text: str) -> dict:
        """The data dictionary of a .dat text."""
        return _frontend.parse_data(text)

    def compile_model(
        self, model_text: str, data_text: Optional[str] = None, solver: str = "scipy"
    ) -> tuple[dict, str, dict]:
        """Compile model and data text into the program text for `solver`.

        Returns ``(ast, program_text, data_dict)``.
        """
        factory = generator_factory(solver)
        data = self.parse_data(data_text) if data_text is not None else {}
        ast = self.parse_model(model_text, data)
        generator = factory(ast, data)
        program = generator.generate_code()
        return ast, program, data
