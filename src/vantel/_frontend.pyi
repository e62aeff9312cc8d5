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

def redact_texts(texts: list[str], forms: tuple[tuple[str, int, bool], ...], also: list[list[tuple[int, int]]] | None = None) -> list[str]:
    """
    Each of `texts` with every run that holds a piece of one of `forms` replaced by "***".

    A form is (text, window, whole): it is found by any `window` of its letters and digits, in order or reversed, in any letter case and split by any other characters; a piece of digits alone or letters alone counts where it overlaps one that mixes them, or from 16 digits or 24 letters; a form shorter than its window is found whole when `whole` is true, else not at all. `also` gives, for each text, (start, end) runs found otherwise, replaced as well. A text in which nothing is found comes back as the very object given. One pass over each text.
    """

def redaction_fold(text: str) -> str:
    """
    The letters and digits of `text` as `redact_texts` compares them: lower case, compatibility forms and look-alikes as plain letters, escapes decoded.
    """

def sorted_texts(texts: list[str]) -> list[str]:
    """
    The distinct texts of `texts`, sorted: sorted(set(texts)), compared without holding the GIL (a long list sorted in a worker thread leaves an event loop running).
    """

def json_cost(body: bytes | bytearray) -> tuple[int, int]:
    """
    (bytes, depth) of the JSON text `body` before it is decoded: an upper estimate of the memory json.loads would take for it, and its deepest nesting. One pass, nothing built; a text that is not JSON gets figures too.
    """
