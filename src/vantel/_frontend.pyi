def parse_model(text: str, data: dict | None = None, data_lines: dict | None = None) -> dict:
    """
    Parse OPL model text into the syntax tree (declarations, objective, constraints).

    With `data` (a data dictionary, possibly empty) every declaration that takes its value from the data must find it there and each value is checked against its declaration; an entry that the model stores in another form (3.0 declared int) is replaced by that form, and an entry whose name the model does not declare is refused. `data_lines` (as filled by parse_data) gives the .dat line of each entry for the messages. Errors in the text or the data raise SemanticError with the line number.
    """

def parse_data(text: str, lines: dict | None = None) -> dict:
    """
    Parse OPL data (.dat) text into the data dictionary.

    Given a dict as `lines`, each entry's name is mapped there to its line in the text.
    """

def redact_texts(texts: list[str], forms: tuple[tuple[str, int, bool], ...]) -> list[str]:
    """
    Each of `texts` with every run that holds a piece of one of `forms` replaced by "***".

    A form is (text, window, whole): it is found by any `window` of its letters and digits, in order or reversed, in any letter case and split by any other characters; a form shorter than its window is found whole when `whole` is true, else not at all. A text in which nothing is found comes back as the very object given. One pass over each text.
    """
