EPS: float = 1e-05

EQ_TOL: float = 1e-06

def status_table() -> dict:
    """
    The statuses a program reports and their words: 'named' (GRB name to word), 'numbered_prefix' (of any other status, followed by its number), 'stopped' (number to (word, meaning): stopped before an optimum), 'other' (number to Gurobi's name), 'error' (the word of any other status), 'solve_starts' (the text the solve's first line starts with).
    """

class GurobiCodeGenerator:
    def __init__(self, ast: object | None, data_dict: object | None = None) -> None:
        """Initialize the code generator with AST and optional data dictionary."""

    def generate_code(self) -> str:
        """Generate the full GurobiPy Python code as a string."""

    @property
    def ast(self) -> object: ...

    @property
    def data_dict(self) -> dict: ...

    @property
    def gurobi_var_map(self) -> dict: ...

    @property
    def dict_params(self) -> object: ...

    @property
    def tuple_types(self) -> object: ...

    @property
    def gurobi_code_lines(self) -> list:
        """
        The program written so far, one line per item: the list the generator writes to and joins.
        """

    @property
    def indent_level(self) -> int: ...

    @indent_level.setter
    def indent_level(self, arg: int, /) -> None: ...
