"""What the two MCP servers' function modules share.

Each server (vantel._dunmere, vantel._ashgrove) publishes Python functions
written in a module of its own (vantel._dunmere_functions,
vantel._ashgrove_functions): the MCP framework builds each tool's input
schema from the signature, so a signature is written out as the client sees
it. A body only hands its parameters, by position, to the native of the same
name (or to Python in the package, for work that must be Python).
"""

from __future__ import annotations

from pathlib import Path
from typing import Optional, TypeVar, Union

# Bound in the server modules too: their functions' annotations name them.
PathLike = Union[str, Path]
T = TypeVar("T")


def described(text):
    """Sets a function's ``__doc__`` to ``text`` as written.

    Assigned rather than written as docstrings: neither the interpreter's
    indentation clean-up nor -OO may change a tool's description.
    """

    def assign(fn):
        fn.__doc__ = text
        return fn

    return assign


def solver_name_functions(natives):
    """``_normalize_solver`` and ``_solve_backend``: the same in both servers, each on its own natives."""

    @described("Normalize solver names for compiler/backend compatibility.")
    def _normalize_solver(solver: Optional[str]) -> str:
        return natives._normalize_solver(solver)

    @described("Normalize solver names for solve() backend selection.")
    def _solve_backend(solver: Optional[str]) -> str:
        return natives._solve_backend(solver)

    return [_normalize_solver, _solve_backend]


def publish(server, functions):
    """Binds each function in the server module under its name, in order.

    A function is known by the module that publishes it (``__module__``,
    ``__qualname__``), as pickle and inspect look it up there; its
    annotations still evaluate where it was written, which binds the same
    objects under the same names.
    """
    for fn in functions:
        fn.__module__ = server.__name__
        fn.__qualname__ = fn.__name__
        setattr(server, fn.__name__, fn)
