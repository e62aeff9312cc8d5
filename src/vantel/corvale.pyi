import logging

from vantel.glenvarr import (
    SciPyCodeGeneratorBase as SciPyCodeGeneratorBase
)
from vantel.linear_problem import LinearProblem as LinearProblem
from vantel.linear_problem_highs import (
    build_highs_model as build_highs_model,
    export_linear_problem as export_linear_problem
)
from vantel.tarnwick import (
    SciPyCSCCodeGenerator as SciPyCSCCodeGenerator
)
from vantel.wrenfold import SemanticError as SemanticError


logger: logging.Logger = ...

class SciPyCodeGenerator:
    def __new__(cls, ast: object | None, data_dict: object | None = None, mode: object | None = 'csc') -> SciPyCSCCodeGenerator: ...  # type: ignore[misc]

__all__: list = ['SciPyCodeGenerator', 'SciPyCSCCodeGenerator', 'LinearProblem', 'build_highs_model', 'export_linear_problem', 'SciPyCodeGeneratorBase', 'SemanticError']
