import logging

from vantel.brackling import TupleSetHelper as TupleSetHelper
import vantel.glenvarr
from vantel.glenvarr import (
    SciPyCodeGeneratorBase as SciPyCodeGeneratorBase
)
from vantel.linear_problem import (
    LinearProblem as LinearProblem,
    ObjectiveSense as ObjectiveSense
)
from vantel.wrenfold import SemanticError as SemanticError


BIG_M_DEFAULT: float = 1000000.0

BOOL_EPS: float = 1e-05

PRESOLVE_DOUBT: float = 100000.0

PRESOLVE_SPREAD: float = 10000000.0

INFINITE_BOUND: float = 1e+20

logger: logging.Logger = ...

class ExpressionEvaluator:
    def __init__(self, parent: object | None) -> None: ...

    @property
    def parent(self) -> object: ...

    def eval(self, expr: object | None, env: object | None = None) -> object:
        """
        Evaluate an expression AST node with optional environment. Accepts float, str, or tuple results for handler compatibility.
        """

    __vantel_handlers__: tuple = ...

class ProblemRecordBuilder:
    """
    The lowering of a model to its problem record alone, for a back end that writes its own program: columns, rows, bounds, integrality, the logical constraints as written and the objective, with the record's `checker`. Its conditional rows keep no big-M (a record is read, never solved), so a model whose big-M cannot be resolved still has one.
    """

    def __init__(self, ast: object | None, data_dict: object | None = None) -> None: ...

    def build(self) -> object:
        """
        Lower the model once and return its problem record (a LinearProblem whose `checker` reads a point of the declared variables' columns).
        """

    @property
    def var_names(self) -> object: ...

    @var_names.setter
    def var_names(self, value: object | None) -> None: ...

    @property
    def var_indices(self) -> object: ...

    @var_indices.setter
    def var_indices(self, value: object | None) -> None: ...

    @property
    def bounds(self) -> object: ...

    @bounds.setter
    def bounds(self, value: object | None) -> None: ...

    @property
    def integrality(self) -> object: ...

    @integrality.setter
    def integrality(self, value: object | None) -> None: ...

    @property
    def c(self) -> object: ...

    @c.setter
    def c(self, value: object | None) -> None: ...

    @property
    def b_eq(self) -> object: ...

    @b_eq.setter
    def b_eq(self, value: object | None) -> None: ...

    @property
    def b_ub(self) -> object: ...

    @b_ub.setter
    def b_ub(self, value: object | None) -> None: ...

class SciPyCSCCodeGenerator(vantel.glenvarr.SciPyCodeGeneratorBase):
    def __init__(self, ast: object | None, data_dict: object | None = None, logger: object | None = None) -> None: ...

    @property
    def var_names(self) -> object: ...

    @var_names.setter
    def var_names(self, value: object | None) -> None: ...

    @property
    def var_indices(self) -> object: ...

    @var_indices.setter
    def var_indices(self, value: object | None) -> None: ...

    @property
    def bounds(self) -> object: ...

    @bounds.setter
    def bounds(self, value: object | None) -> None: ...

    @property
    def integrality(self) -> object: ...

    @integrality.setter
    def integrality(self, value: object | None) -> None: ...

    @property
    def c(self) -> object: ...

    @c.setter
    def c(self, value: object | None) -> None: ...

    @property
    def b_eq(self) -> object: ...

    @b_eq.setter
    def b_eq(self, value: object | None) -> None: ...

    @property
    def b_ub(self) -> object: ...

    @b_ub.setter
    def b_ub(self, value: object | None) -> None: ...

    @property
    def scipy_code_lines(self) -> object: ...

    @scipy_code_lines.setter
    def scipy_code_lines(self, value: object | None) -> None: ...

    @staticmethod
    def normalize_index(idx: object | None) -> object: ...

    def generate_code(self) -> object:
        """
        Return the text of a Python program that solves the model with scipy.optimize.linprog (HiGHS) and stores its results dictionary in results_container['scipy_output'].
        """

    def build_problem(self) -> object:
        """
        Build the problem once: the program lines and the LinearProblem record.
        """

def record_of(ast: object, data: object | None) -> object:
    """
    The problem record of a model, lowered without a program of its own (ProblemRecordBuilder(ast, data).build()): what a back end that writes its own program checks its point against through the record's `checker`, which reads a point of the declared variables' columns. Not for solving.
    """

def highs_options(mip: bool) -> dict:
    """
    The options the solve gives HiGHS (the tolerances the lowering relies on), for a MIP or an LP.
    """

def highs_retries() -> list:
    """
    Option changes tried in turn while a MIP solve ends on HiGHS's internal error (status 4).
    """

def solve_table() -> dict:
    """
    What the solve reports, as the program text writes it: status words by the solver's status (any other: other_status), the printed lines as format strings, the sense whose optimum is negated back, the size above which a solution value is printed, and how near its rows and bounds a MIP point proven optimal stands without a polish (relative to each side, at least 1), the messages of a model without columns (no_columns_infeasible, no_columns_decided), how far from zero an integer column's bounds must lie for it to be handed to HiGHS shifted (shift_from), the size from which a side is none to HiGHS (infinite_bound) and the largest side it reads as finite, at which a row the shift moved to that size is handed to it when its terms on the box stay within half of it (infinite_side), the size of an integer column's bound past which HiGHS's internal error is not tried again (wide_integer, wide_message), what a failed polish adds beside rows spread wide (spread_unheld), the size of an integer column's bound from which HiGHS's search is given that side open first (highs_whole), the size below which the largest cost brings the objective's costs to the solver times a power of ten (cost_least) and the least such a scale may leave a cost (cost_told), the words of HiGHS's infeasible-or-unbounded (undecided) and the message of such a model found unbounded by a run with every cost 0 (told_unbounded), the words, status word and message of a run stopped by its time limit (time_limit), the sentences the results say in place of linprog's words of a run without a point ((words, sentence) pairs: said) and the words of HiGHS's refusal of a model with the message that replaces linprog's (model_error).
    """

class ExactCosts:
    """
    The costs of a built objective whose exact value is another number than their double's shortest decimal (0.1 + 0.2 is 3/10; 1/3), and its constant where so: what objective_value reads beside the costs' doubles.
    """

    def __len__(self) -> int: ...

    def items(self) -> list:
        """
        [(column, (numerator, denominator), the cost's double)] in the record's sign (a maximisation's negated), by column.
        """

    def offset(self) -> object:
        """
        ((numerator, denominator), the constant's double) of the objective's constant where its exact value is another number than its double's decimal, else None.
        """

def objective_value(c: object, x: object, exact: object | None = None, offset: float = 0.0, negate: bool = False) -> float:
    """
    The objective at the point x (float64 arrays): the sum of each cost's exact value (its entry in exact, an ExactCosts, where its double is still the one built; else the shortest decimal of its double) times x, exactly, negated where negate, plus the constant (exact's where its double is offset, else offset's decimal), rounded once to the nearest double; an infinity past the largest double. A cost or value that is not finite gives what the doubles give.
    """

__test__: dict = {}
