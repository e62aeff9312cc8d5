import pytest

from vantel.wrenfold import SemanticError, _with_repair_hint

H_DAT_EOF = "Hint: the .dat file is likely missing a closing delimiter"
H_DAT_TOKEN = "Hint: .dat files must contain plain data assignments"
H_TOKEN = "Hint: rewrite the construct using simpler supported Vantel syntax."
H_EOF = "Hint: the model or data is likely missing a closing delimiter"
H_ILLEGAL = "Hint: use plain Vantel .dat syntax"
H_INDEX = "Hint: precompute the needed lookup table"
H_SYMBOL = "Hint: declare the symbol explicitly"
H_INT_RANGE = "Hint: use integer-valued literals"
H_NONNEG = "Hint: rewrite the index or range using non-negative bounds"
H_TYPE = "Hint: make both sides type-compatible"
H_FUNC = "Hint: use only the functions supported"
H_BOOL = "Hint: boolean comparisons cannot be used as arithmetic values."
H_DIV = "Hint: guard the denominator"
H_UNSUPPORTED = "Hint: rewrite this construct using the supported Vantel subset"


@pytest.mark.parametrize(
    "message, hint",
    [
        ("Syntax error in .dat file at end of file", H_DAT_EOF),
        ("Syntax error in .dat file at or near token 'dvar'", H_DAT_TOKEN),
        ("Syntax error at or near token '{'", H_TOKEN),
        ("Syntax error at end of file", H_EOF),
        ("Illegal character in .dat file '\\\\'", H_ILLEGAL),
        ("Unsupported index expression type: binop", H_INDEX),
        ("Undeclared symbol 'q'", H_SYMBOL),
        ("Variable 'x' not found in environment.", H_SYMBOL),  # unanchored row
        ("Parameter 'cost' not found", H_SYMBOL),
        ("AST parameter 'd' with indices (1, 2) not found", H_SYMBOL),
        ("Range bounds must be integer-valued", H_INT_RANGE),
        ("bad: Index range bounds must be integer-valued", H_INT_RANGE),
        ("Negative literal indices are not allowed", H_NONNEG),
        ("Type mismatch in comparison", H_TYPE),
        ("Unsupported function 'log'", H_FUNC),
        ("Condition does not evaluate to boolean", H_BOOL),
        ("x: Non-ground boolean in objective", H_BOOL),
        ("Division by zero", H_DIV),
        ("Unsupported declaration type: foo", H_UNSUPPORTED),
        # Specific rows win over the general "Unsupported " row.
        ("Unsupported thing: Non-ground boolean", H_BOOL),
        ("Unsupported divisor: Division by zero", H_DIV),
        ("Unsupported name: Unknown name 'z'", H_SYMBOL),
    ],
)
def test_first_matching_row_supplies_the_hint(message, hint):
    out = _with_repair_hint(message)
    assert out.startswith(message + " " + hint)
    assert out.count("Hint:") == 1


@pytest.mark.parametrize(
    "message",
    [
        "Not found: parameter 'x'",  # matches no row
        " Syntax error at end of file",  # anchored rows need the very start
        "\nUnsupported declaration type: foo",
        "Syntax error in xdat file at end of file\nUnsupported x",  # escaped dot; ^ is not per line
        "Unsupported",  # the general row needs the blank
        "already fixed. Hint: keep it",  # "Hint:" anywhere protects
        "Division by zero. Hint: ok",
    ],
)
def test_messages_left_unchanged(message):
    assert _with_repair_hint(message) == message


def test_lower_case_hint_is_not_protection():
    assert _with_repair_hint("Division by zero hint: x").startswith("Division by zero hint: x " + H_DIV)


@pytest.mark.parametrize("bad", [None, 42, b"Division by zero"])
def test_with_repair_hint_accepts_only_exact_str(bad):
    with pytest.raises(TypeError, match=r"Argument 'message' has incorrect type \(expected str, got"):
        _with_repair_hint(bad)


def test_with_repair_hint_refuses_str_subclass():
    class S(str):
        pass

    with pytest.raises(TypeError, match="got S"):
        _with_repair_hint(S("Division by zero"))


@pytest.mark.parametrize(
    "lineno, prefix",
    [
        (None, "Semantic Error: "),
        (12, "Semantic Error (Line 12): "),
        ("7", "Semantic Error (Line 7): "),
        (0, "Semantic Error: "),  # stored, but a falsy line number is not shown
        ("", "Semantic Error: "),
        (False, "Semantic Error: "),
    ],
)
def test_semantic_error_text_and_attributes(lineno, prefix):
    err = SemanticError("Division by zero", lineno)
    enriched = _with_repair_hint("Division by zero")
    assert err.message == enriched
    assert err.lineno is lineno
    assert err.args == (prefix + enriched,)
    assert str(err) == prefix + enriched


@pytest.mark.parametrize("lineno, constraint, prefix", [
    (6, "cap[2]", "Semantic Error (Line 6, constraint 'cap[2]'): "),
    (None, "lab", "Semantic Error (constraint 'lab'): "),
    (6, None, "Semantic Error (Line 6): "),
])
def test_semantic_error_names_its_constraint(lineno, constraint, prefix):
    err = SemanticError("Division by zero", lineno, constraint)
    assert err.constraint == constraint
    assert str(err) == prefix + _with_repair_hint("Division by zero")


def test_min_and_max_over_variables_get_the_auxiliary_variable_hint():
    for kind in ("min_agg", "max_agg"):
        text = _with_repair_hint(f"Expression type '{kind}' is not supported by the SciPy code generator.")
        assert "Hint: min and max over decision variables are not linear" in text
        assert "forall(i in I) m <= x[i]" in text and "forall(i in I) m >= x[i]" in text


def test_semantic_error_is_a_plain_exception_class():
    assert SemanticError.__bases__ == (Exception,)
    assert SemanticError.__module__ == "vantel.wrenfold"
    assert SemanticError.__doc__ == "Custom exception for semantic errors."
    with pytest.raises(Exception) as info:
        raise SemanticError("Unknown name 'q'", lineno=3)
    assert isinstance(info.value, SemanticError)
    assert info.value.lineno == 3


def test_semantic_error_keyword_and_non_text_message():
    err = SemanticError(message=42)
    assert err.message == "42" and err.lineno is None
    assert str(err) == "Semantic Error: 42"


def test_semantic_error_message_conversion_error_propagates():
    class Bad:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        SemanticError(Bad())


def test_semantic_error_subclassable_and_hint_not_doubled():
    class Mine(SemanticError):
        pass

    err = Mine(SemanticError("Division by zero").message, 4)
    assert err.message.count("Hint:") == 1
    assert str(err).startswith("Semantic Error (Line 4): Division by zero Hint:")
