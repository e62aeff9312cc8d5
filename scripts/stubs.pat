# Replacement patterns for nanobind's stub generator (scripts/stubs.py).
# Each query is a regular expression searched in an entry's qualified name;
# its indented lines replace the entry (none: the entry is left out).

# The capsule nanobind keeps in each module's dict to tie the module to its
# runtime: not part of any API (and its type has no name a stub can use).
\.__nanobind_internals__$:

# The servers' Python wrappers are annotated with typing.Optional, which
# inspect writes without its module: the import is not found by itself.
^vantel\._(dunmere|ashgrove)\.__prefix__$:
    \from typing import Optional

# pathlib.Path is pathlib._local.Path from CPython 3.13 on: written by its
# public name so the stub reads the same on every version.
^vantel\._(dunmere|ashgrove)\.PathLike$:
    \import pathlib
    \from typing import TypeAlias, Union
    PathLike: TypeAlias = Union[str, pathlib.Path]

# Unhashable as a list is, written as typeshed writes list.__hash__.
^vantel\.glenvarr\.DenseRows(\.Row)?\.__hash__$:
    \from typing import ClassVar
    __hash__: ClassVar[None]  # type: ignore[assignment]

# The server object: named by its class alone, so that the stub's import of
# the mcp package does not take the name it declares.
^vantel\._(dunmere|ashgrove)\.mcp$:
    \from mcp.server.fastmcp.server import FastMCP
    mcp: FastMCP = ...

# The generator skips __new__, the whole interface of this factory class: it
# hands out the generator for a mode (an instance of another class).
^vantel\.corvale\.SciPyCodeGenerator\.__prefix__$:
    \from vantel.tarnwick import SciPyCSCCodeGenerator
    def __new__(cls, ast: object | None, data_dict: object | None = None, mode: object | None = 'csc') -> SciPyCSCCodeGenerator: ...  # type: ignore[misc]
