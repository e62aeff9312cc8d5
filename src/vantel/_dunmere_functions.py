"""The "Vantel MCP" server's functions (vantel._dunmere), as Python.

``functions(natives, server)`` makes them, in the order the server binds
them; each hands its parameters, by position, to the native of the same name,
which reads every other name from the server module at each call. Defaults
are the server's constants when it loads. See vantel._server_functions.
"""

from __future__ import annotations

from pathlib import Path
from typing import Optional

from vantel._server_functions import PathLike, described, solver_name_functions

# The tools' descriptions, as the client reads them.
SOLVE_FILES = """Solve an optimization model from `.mod` and optional `.dat` files.

    Args:
        model_path: Path to the OPL model file.
        data_path: Optional path to the OPL data file.
        solver: Solver name or alias. Supported values currently map to SciPy/HiGHS
            or Gurobi depending on configuration.

    Returns:
        A dictionary containing solver outputs (status, objective value, variable
        assignments, and any solver metadata) as produced by :func:`solve`.
    """

EXPORT_FILES = """Compile an OPL model (and optional data) to Python source.

    This tool reads the given `.mod` and optional `.dat` file paths,
    compiles them to Python using the internal compiler, and returns the
    generated Python code as a string. It does not write the generated
    code to disk (the caller may do so).

    Args:
        model_path: Filesystem path to an OPL model file (.mod).
        data_path: Optional path to an OPL data file (.dat).
        solver: Solver name or alias influencing backend codegen.

    Returns:
        A string containing the compiled Python source.

    Raises:
        Exceptions from the compiler (syntax/semantic errors) or I/O
        errors reading the input files are propagated.
    """

SOLVE_STRINGS = """Solve an OPL model and optional data provided as strings.

    Args:
        model_text: OPL model source code as a string.
        data_text: Optional OPL data file contents as a string.
        solver: Solver name or alias. This maps to the internal solver
            backends (for example, ``highs`` -> SciPy/HiGHS or ``gurobi``).

    Returns:
        A dictionary containing solver outputs (status, objective value,
        variable assignments, and any solver metadata) as produced by
        :func:`solve`.
    """

EXPORT_STRINGS = """Compile OPL model and optional data provided as strings to Python.

    Useful for programmatic use where model/data are held in memory. The
    function returns the compiled Python source as a string.

    Args:
        model_text: OPL model source as a string.
        data_text: Optional OPL data contents as a string.
        solver: Solver name or alias affecting code generation.

    Returns:
        A string with the compiled Python source.

    Raises:
        Compilation errors or other exceptions raised by the internal
        compiler are propagated to the caller.
    """


def functions(natives, server):
    """The server's functions over ``natives`` (a namespace of its natives), defaults from ``server``."""
    default_solver = server.DEFAULT_SOLVER

    def _read_text(path: Path) -> str:
        return natives._read_text(path)

    @described("Compile OPL model/data text to Python code.")
    def _compile_to_python(model_text: str, data_text: Optional[str] = None, solver: str = default_solver) -> str:
        return natives._compile_to_python(model_text, data_text, solver)

    @described("Solve a model from filesystem paths.")
    def solve_from_files(model_path: PathLike, data_path: Optional[PathLike] = None,
                         solver: str = default_solver) -> dict:
        return natives.solve_from_files(model_path, data_path, solver)

    @described("Solve a model provided as strings.")
    def solve_from_strings(model_text: str, data_text: Optional[str] = None, solver: str = default_solver) -> dict:
        return natives.solve_from_strings(model_text, data_text, solver)

    @described("Compile a model from files into Python code.")
    def export_py_from_files(model_path: PathLike, data_path: Optional[PathLike] = None,
                             solver: str = default_solver) -> str:
        return natives.export_py_from_files(model_path, data_path, solver)

    @described("Compile model/data text into Python code.")
    def export_py_from_strings(model_text: str, data_text: Optional[str] = None, solver: str = default_solver) -> str:
        return natives.export_py_from_strings(model_text, data_text, solver)

    @described("Return the Vantel grammar file contents as a UTF-8 string.")
    def read_vantel_grammar() -> str:
        return natives.read_vantel_grammar()

    @described("MCP tool returning the Vantel grammar as a string.")
    def read_vantel_grammar_tool() -> str:
        return natives.read_vantel_grammar_tool()

    @described(SOLVE_FILES)
    def solve_files_tool(model_path: str, data_path: Optional[str] = None, solver: str = default_solver) -> dict:
        return natives.solve_files_tool(model_path, data_path, solver)

    @described(EXPORT_FILES)
    def export_py_files_tool(model_path: str, data_path: Optional[str] = None, solver: str = default_solver) -> str:
        return natives.export_py_files_tool(model_path, data_path, solver)

    @described(SOLVE_STRINGS)
    def solve_strings_tool(model_text: str, data_text: Optional[str] = None, solver: str = default_solver) -> dict:
        return natives.solve_strings_tool(model_text, data_text, solver)

    @described(EXPORT_STRINGS)
    def export_py_strings_tool(model_text: str, data_text: Optional[str] = None,
                               solver: str = default_solver) -> str:
        return natives.export_py_strings_tool(model_text, data_text, solver)

    return [_read_text, *solver_name_functions(natives), _compile_to_python, solve_from_files, solve_from_strings,
            export_py_from_files, export_py_from_strings, read_vantel_grammar, read_vantel_grammar_tool,
            solve_files_tool, export_py_files_tool, solve_strings_tool, export_py_strings_tool]
