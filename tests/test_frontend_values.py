"""Inline parameter values agree with Python's own arithmetic on the same expression."""
import random
import time

import fractions

import pytest

from vantel._frontend import parse_model
from vantel.wrenfold import SemanticError


def random_expr(rng, depth=0):
    """OPL text and the same expression in Python over exact fractions (same precedence for these
    operators): a model's value is the double nearest the exact result of its numbers as written."""
    r = rng.random()
    if depth > 3 or r < 0.3:
        lit = rng.choice(["0", "1", "2", "7", "10", "0.5", "2.25", "0.1", "0.03", "1e1", "1234567890123456789"])
        return lit, f"Fraction('{lit}')"
    if r < 0.4:
        t, p = random_expr(rng, depth + 1)
        return f"-{t}", f"-{p}"
    if r < 0.55:
        t, p = random_expr(rng, depth + 1)
        return f"({t})", f"({p})"
    op = rng.choice(["+", "-", "*", "/", "+", "*"])
    lt, lp = random_expr(rng, depth + 1)
    rt, rp = random_expr(rng, depth + 1)
    return f"{lt} {op} {rt}", f"{lp} {op} {rp}"


def opl_value(text):
    tree = parse_model(f"float v = {text};")
    return tree["declarations"][0]["value"]


def test_arithmetic_matches_python():
    rng = random.Random(99)
    checked = 0
    for _ in range(400):
        text, py = random_expr(rng)
        try:
            expected = eval(py, {"Fraction": fractions.Fraction})
        except ZeroDivisionError:
            with pytest.raises(SemanticError, match="Division by zero"):
                opl_value(text)
            continue
        except OverflowError:
            continue
        assert opl_value(text) == pytest.approx(float(expected), rel=0, abs=0) or (
            expected != expected), (text, expected)
        checked += 1
    assert checked > 300


@pytest.mark.parametrize("text,expected", [
    ("2 + 3 * 4", 14), ("(2 + 3) * 4", 20), ("10 - 4 - 3", 3), ("2 * -3", -6), ("- 2 * 3", -6),
    ("7 / 2", 3.5), ("1 < 2 && 3 < 2 || true", True), ("!(1 < 2) ? 5 : 6", 6), ("1 <= 2 <= 3", True),
    ("3 < 2 => 1 > 2", True), ("(1 < 2) + (2 < 3) + 1", 3), ("maxl(1, 2.5) * minl(3, 4)", 7.5),
    ("-7 div 2", -3), ("-7 mod 2", -1), ("7 mod -2", 1), ("2 > 1 ? 2 > 3 ? 10 : 20 : 30", 20),
])
def test_value_table(text, expected):
    tree = parse_model(f"float f = 0; boolean b = true; int i = 0;\nfloat v = {text};" if not isinstance(expected, bool)
                       else f"boolean v = {text};")
    value = tree["declarations"][-1]["value"]
    assert value == expected and type(value) is (bool if isinstance(expected, bool) else float)


# d = 3, 1, 4, 1, 5 over I = 1..5; each value worked out by hand
AGGREGATE_MODEL = "range I = 1..5;\nint d[I] = [3, 1, 4, 1, 5];\n"


@pytest.mark.parametrize("text,expected", [
    ("min(i in I) d[i]", 1), ("max(i in I) d[i]", 5), ("sum(i in I) d[i]", 14),
    ("min(i in I: d[i] > 1) d[i]", 3), ("max(i in I: i < 4) d[i]", 4), ("sum(i in I: d[i] == 1) i", 6),
    ("min(i in I, j in I: j > i) (d[j] - d[i])", -3), ("max(i in 2..3) d[i] * 2", 8),
    ("sum(i in I: i > 9) d[i]", 0),  # an empty sum is 0
    # a min or max inside a sum reads the sum's variable, as the value is evaluated whole: 1 + 1 + 1 + 1 + 1,
    # and the greatest d[j] past each i, 5 + 5 + 5 + 5
    ("sum(i in I) min(j in I) d[j]", 5), ("sum(i in 1..4) max(j in I: j > i) d[j]", 20),
])
def test_aggregates_in_values(text, expected):
    tree = parse_model(AGGREGATE_MODEL + f"int v = {text};")
    assert tree["declarations"][-1]["value"] == expected


def test_an_assertion_takes_a_min_over_a_loop_s_values():
    # evaluated by the front end, as a value is: the least d[j] from each i on is at most 3, 1 + 1 + 1 + 1 + 5 = 9
    parse_model(AGGREGATE_MODEL + "assert sum(i in I) min(j in i..5) d[j] == 9;")
    with pytest.raises(SemanticError, match="Assertion failed"):
        parse_model(AGGREGATE_MODEL + "assert sum(i in I) min(j in i..5) d[j] == 10;")


@pytest.mark.parametrize("text", [
    "int v = min(i in R, j in R, k in R) (i + j + k);",
    "assert sum(i in R, j in R, k in R) (i * j) >= 0;",
    # the min in a constraint is left to the back ends, which refuse it by their own count
    "dvar float t;\nsubject to { min(i in R, j in R, k in R) (i + j + k) <= t; }",
])
@pytest.mark.timed
def test_a_value_past_the_evaluation_budget_is_refused_before_it_is_walked(text):
    # 10**9 terms: counted from the loops' sizes, not walked to the budget's five million steps first
    # (two seconds, ten under the sanitizers)
    started = time.monotonic()
    try:
        parse_model("range R = 1..1000;\n" + text, {})
    except SemanticError as err:
        assert "Unsupported size" in str(err)
    assert time.monotonic() - started < 0.5


@pytest.mark.parametrize("word", ["min", "max"])
def test_min_and_max_over_an_empty_range_are_refused(word):
    with pytest.raises(SemanticError, match=f"Unsupported {word} over an empty range in the value of 'v'"):
        parse_model(AGGREGATE_MODEL + f"int v = {word}(i in I: i > 9) d[i];")
