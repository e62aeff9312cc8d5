"""
FastMCP server exposing Vantel solver functionality as MCP tools.

This module can be run as a standalone server or integrated into an existing
MCP setup. It exposes tools for:

- solving OPL models from files or strings
- exporting compiled Python code from OPL inputs

Example VS Code MCP config (.vscode/mcp.json):

{
  "servers": {
    "Vantel MCP": {
      "type": "stdio",
      "command": "${workspaceFolder}/venv/bin/python",
      "args": ["-m", "vantel.dunmere"]
    }
  },
  "inputs": []
}
"""

import pathlib
from typing import Optional, TypeAlias, Union

from mcp.server.fastmcp.server import FastMCP

from vantel import solve as solve
from vantel.vantel_core import OPLCompiler as OPLCompiler



PathLike: TypeAlias = Union[str, pathlib.Path]

DEFAULT_SOLVER: str = 'highs'

DEFAULT_PROVIDER: str = 'openai'

DEFAULT_MODEL: str = 'gpt-5'

METHODS: list = ...

mcp: FastMCP = ...

def solve_from_files(model_path: PathLike, data_path: Optional[PathLike] = None, solver: str = 'highs') -> dict:
    """Solve a model from filesystem paths."""

def solve_from_strings(model_text: str, data_text: Optional[str] = None, solver: str = 'highs') -> dict:
    """Solve a model provided as strings."""

def export_py_from_files(model_path: PathLike, data_path: Optional[PathLike] = None, solver: str = 'highs') -> str:
    """Compile a model from files into Python code."""

def export_py_from_strings(model_text: str, data_text: Optional[str] = None, solver: str = 'highs') -> str:
    """Compile model/data text into Python code."""

def read_vantel_grammar() -> str:
    """Return the Vantel grammar file contents as a UTF-8 string."""

def read_vantel_grammar_tool() -> str:
    """MCP tool returning the Vantel grammar as a string."""

def solve_files_tool(model_path: str, data_path: Optional[str] = None, solver: str = 'highs') -> dict:
    """
    Solve an optimization model from `.mod` and optional `.dat` files.

        Args:
            model_path: Path to the OPL model file.
            data_path: Optional path to the OPL data file.
            solver: Solver name or alias. Supported values currently map to SciPy/HiGHS
                or Gurobi depending on configuration.

        Returns:
            A dictionary containing solver outputs (status, objective value, variable
            assignments, and any solver metadata) as produced by :func:`solve`.
    """

def export_py_files_tool(model_path: str, data_path: Optional[str] = None, solver: str = 'highs') -> str:
    """
    Compile an OPL model (and optional data) to Python source.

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

def solve_strings_tool(model_text: str, data_text: Optional[str] = None, solver: str = 'highs') -> dict:
    """
    Solve an OPL model and optional data provided as strings.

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

def export_py_strings_tool(model_text: str, data_text: Optional[str] = None, solver: str = 'highs') -> str:
    """
    Compile OPL model and optional data provided as strings to Python.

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
