class SemanticError(Exception):
    """Custom exception for semantic errors."""

    def __init__(self, message, lineno=None, constraint=None) -> None: ...
