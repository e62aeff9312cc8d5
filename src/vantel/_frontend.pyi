def parse_model(text: str, data: dict | None = None) -> dict:
    """
    Parse OPL model text into the syntax tree (declarations, objective, constraints).

    With `data` (a data dictionary, possibly empty) every declaration that takes its value from the data must find it there and each value is checked against its declaration; an entry that the model stores in another form (3.0 declared int) is replaced by that form. Errors in the text or the data raise SemanticError with the line number.
    """

def parse_data(text: str) -> dict:
    """Parse OPL data (.dat) text into the data dictionary."""
