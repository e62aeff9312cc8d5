"""Large data in the Gurobi program: a parameter of many entries is written as
its keys and its values apart, which Python compiles in a fraction of the
time and memory a display takes. What the data section binds must be what the
display bound: the same keys and values, of the same types, in the same
order; and the models solve to the same optima.

Each shape runs at a small size (written as a display, as always) and at a
large one, against one expected value derived from the data here, so both
forms are held to the same objects."""
import contextlib
import io
import math
import re

import pytest

from vantel.fellmark import GurobiCodeGenerator
from fellmark_util import program, tree
from model_corpus import DEXPR, TRANSPORT, dexpr_values, transport_values

SMALL, LARGE = "small", "large"


def same(a, b):
    """Equal, with the same types at every level and dictionaries in the same
    order; floats by value and sign (every NaN the same)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(same(ka, kb) and same(va, vb)
                                        for (ka, va), (kb, vb) in zip(a.items(), b.items()))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def data_section(text):
    lines = text.split("\n")
    return lines[lines.index("        return default") + 2:lines.index("model = _vantel_model('OPLModel', 'OPTIMIZATION_STATUS_')")]


def bound(text):
    """The names the data section binds, run as the program runs it (after its imports)."""
    ns = {}
    exec("import itertools\n" + "\n".join(data_section(text)), ns)
    return ns


def line_of(text, name):
    found = [l for l in data_section(text) if l.startswith(name + " = ")]
    assert found, f"no line binds {name}"
    return found[-1]


def with_objective(model):
    return model + "\ndvar float+ z;\nminimize z;\n"


def dat_list(values):
    return "[" + ", ".join(dat_value(v) for v in values) + "]"


def dat_value(v):
    if isinstance(v, list):
        return dat_list(v)
    if isinstance(v, str):
        return '"' + v + '"'
    return repr(v)


def value(i, j=0, k=0):
    # Floats that need all their digits, a few repeated.
    return ((i * 31 + j * 17 + k * 7) % 97 + 1) / 7


# ------------------------------------------------------------ shapes written from .dat text

def nested_two_ranges(size):
    a, b = (2, 3) if size == SMALL else (30, 40)
    rows = [[value(i, j) for j in range(b)] for i in range(a)]
    return (f"float c[1..{a}][1..{b}] = ...;", f"c = {dat_list(rows)};",
            {"c": {(i + 1, j + 1): rows[i][j] for i in range(a) for j in range(b)}})


def ints_over_named_ranges(size):
    a, b = (2, 3) if size == SMALL else (25, 41)
    big = 2 ** 62
    rows = [[(i * b + j) * (-1) ** j + (big if j == 1 else 0) for j in range(b)] for i in range(a)]
    return (f"range R = 0..{a - 1};\nrange T = 5..{b + 4};\nint c[R][T] = ...;", f"c = {dat_list(rows)};",
            {"c": {(i, j + 5): rows[i][j] for i in range(a) for j in range(b)}})


def set_by_range(size):
    a, b = (2, 2) if size == SMALL else (40, 30)
    names = [f"s{i}" for i in range(a)]
    rows = [[value(i, j) for j in range(b)] for i in range(a)]
    return ("{string} S = ...;\n" f"float c[S][0..{b - 1}] = ...;",
            "S = {" + ", ".join(f'"{s}"' for s in names) + "};\n" f"c = {dat_list(rows)};",
            {"c": {(names[i], j): rows[i][j] for i in range(a) for j in range(b)}})


def tuple_set_by_range(size):
    a, b = (2, 2) if size == SMALL else (35, 30)
    elems = [(f"p{i}", i * 3) for i in range(a)]
    rows = [[value(i, j) for j in range(b)] for i in range(a)]
    return ("tuple T { string a; int b; }\n{T} P = ...;\n" f"float c[P][1..{b}] = ...;",
            "P = {" + ", ".join(f'<"{s}", {n}>' for s, n in elems) + "};\n" f"c = {dat_list(rows)};",
            {"c": {(elems[i], j + 1): rows[i][j] for i in range(a) for j in range(b)}})


def three_dimensions(size):
    a, b, c = (2, 2, 2) if size == SMALL else (10, 10, 12)
    cube = [[[value(i, j, k) for k in range(c)] for j in range(b)] for i in range(a)]
    return (f"float c[1..{a}][1..{b}][1..{c}] = ...;", f"c = {dat_list(cube)};",
            {"c": {(i + 1, j + 1, k + 1): cube[i][j][k] for i in range(a) for j in range(b) for k in range(c)}})


def keyed_two_sets(size, sparse=False):
    a, b = (2, 3) if size == SMALL else (45, 40)
    p = [f"p{i}" for i in range(a)]
    q = [f"q{j}" for j in range(b)]
    keys = [(x, y) for x in reversed(p) for y in q]
    if sparse:
        keys = [(x, y) for n, (x, y) in enumerate(keys) if n % 3 != 1]
    values = {k: value(n) for n, k in enumerate(keys)}
    dat = ("P = {" + ", ".join(f'"{x}"' for x in p) + "};\nQ = {" + ", ".join(f'"{y}"' for y in q) + "};\n"
           "d = #[" + ", ".join(f'<"{x}", "{y}">: {v!r}' for (x, y), v in values.items()) + "]#;")
    return "{string} P = ...;\n{string} Q = ...;\nfloat d[P][Q] = ...;", dat, {"d": values}


def keyed_rows_over_range(size):
    a, b = (2, 3) if size == SMALL else (40, 30)
    names = [f"s{i}" for i in range(a)]
    rows = {s: [value(i, j) for j in range(b)] for i, s in reversed(list(enumerate(names)))}
    dat = ("P = {" + ", ".join(f'"{s}"' for s in names) + "};\n"
           "d = #[" + ", ".join(f'"{s}": {dat_list(r)}' for s, r in rows.items()) + "]#;")
    return ("{string} P = ...;\n" f"range T = 1..{b};\nfloat d[P][T] = ...;", dat,
            {"d": {(s, j + 1): r[j] for s, r in rows.items() for j in range(b)}})


def one_dim_over_range(size):
    n = 4 if size == SMALL else 1500
    values = [value(i) for i in range(n)]
    return (f"range R = 3..{n + 2};\nfloat c[R] = ...;", f"c = {dat_list(values)};",
            {"c": {i + 3: v for i, v in enumerate(values)}})


def one_dim_ints_over_range(size):
    n = 4 if size == SMALL else 1500
    values = [(-1) ** i * i * 1000003 for i in range(n)]
    return (f"range R = 1..{n};\nint c[R] = ...;", f"c = {dat_list(values)};",
            {"c": {i + 1: v for i, v in enumerate(values)}})


def one_dim_over_set(size):
    n = 3 if size == SMALL else 1200
    names = [f"e{i}" for i in range(n)]
    values = [value(i) for i in range(n)]
    return ("{string} S = ...;\nfloat c[S] = ...;",
            "S = {" + ", ".join(f'"{s}"' for s in names) + "};\n" f"c = {dat_list(values)};",
            {"c": dict(zip(names, values))})


def one_dim_over_tuple_set(size):
    n = 3 if size == SMALL else 1200
    elems = [(f"u{i % 7}", i) for i in range(n)]
    values = [value(i) for i in range(n)]
    return ("tuple T { string a; int b; }\n{T} P = ...;\nfloat c[P] = ...;",
            "P = {" + ", ".join(f'<"{s}", {k}>' for s, k in elems) + "};\n" f"c = {dat_list(values)};",
            {"c": dict(zip(elems, values))})


def sets_as_lists(size):
    n = 3 if size == SMALL else 1200
    names = [f"e{i}" for i in range(n)]
    elems = [(f"u{i}", i % 5) for i in range(n)]
    return ("{string} S = ...;\ntuple T { string a; int b; }\n{T} P = ...;",
            "S = {" + ", ".join(f'"{s}"' for s in names) + "};\n"
            "P = {" + ", ".join(f'<"{s}", {k}>' for s, k in elems) + "};",
            {"S": names, "S_index": {s: i for i, s in enumerate(names)}, "P": elems})


DAT_SHAPES = [nested_two_ranges, ints_over_named_ranges, set_by_range, tuple_set_by_range, three_dimensions,
              keyed_two_sets, lambda size: keyed_two_sets(size, sparse=True), keyed_rows_over_range,
              one_dim_over_range, one_dim_ints_over_range, one_dim_over_set, one_dim_over_tuple_set, sets_as_lists]
DAT_IDS = ["nested_two_ranges", "ints_over_named_ranges", "set_by_range", "tuple_set_by_range", "three_dimensions",
           "keyed_two_sets", "keyed_two_sets_sparse", "keyed_rows_over_range", "one_dim_over_range",
           "one_dim_ints_over_range", "one_dim_over_set", "one_dim_over_tuple_set", "sets_as_lists"]


@pytest.mark.parametrize("size", [SMALL, LARGE])
@pytest.mark.parametrize("shape", DAT_SHAPES, ids=DAT_IDS)
def test_data_from_dat_text_binds_the_same_objects_small_and_large(shape, size):
    model, dat, expected = shape(size)
    text = program(with_objective(model), dat)
    ns = bound(text)
    for name, want in expected.items():
        assert same(ns[name], want), name
        line = line_of(text, name)
        if isinstance(want, dict) and not name.endswith("_index"):
            # the display below the size, keys and values apart at and above it
            assert line.startswith(name + (" = dict(zip(" if size == LARGE else " = {")), line[:80]


# ------------------------------------------------------------ shapes the front end does not make

def range_index(a, b):
    return {"type": "range_index", "start": {"type": "number", "value": a}, "end": {"type": "number", "value": b}}


def named_set(name):
    return {"type": "named_set_dimension", "name": name}


def param(name, *dims):
    return {"type": "parameter_external_indexed", "name": name, "dimensions": list(dims)}


def typed_set(name):
    return {"type": "typed_set_external", "name": name}


SPECIAL_FLOATS = [float("inf"), -float("inf"), float("nan"), -0.0, 0.0, 5e-324, 1.7976931348623157e308, 0.1,
                  1e-05, 1e16, -2.5e-300, 123456789.125]
# (a list or tuple in a nested list is one more level, never a value)
MIXED = [1, 2.5, True, False, None, "it's", 'say "hi"', "x true y", "\U0001F600", 2 ** 70, -(2 ** 63), {"k": (1, "a")},
         float("nan")]


def grid(rows, cols, cell):
    return [[cell(i, j) for j in range(cols)] for i in range(rows)]


def raw_cases():
    cases = []
    # values of every kind, each read back exactly: all floats, all ints at the
    # 64-bit edges, ints beyond them, and a mixture
    for label, cell in [
        ("special_floats", lambda i, j: SPECIAL_FLOATS[(i * 40 + j) % len(SPECIAL_FLOATS)]),
        ("ints_at_64_bit_edges", lambda i, j: [2 ** 63 - 1, -(2 ** 63), 0, -1, 7][(i + j) % 5]),
        ("ints_beyond_64_bits", lambda i, j: (2 ** 64 + i) * (-1) ** j),
        ("mixed_values", lambda i, j: MIXED[(i * 40 + j) % len(MIXED)]),
    ]:
        rows = grid(30, 40, cell)
        cases.append((label, tree([param("c", range_index(1, 30), range_index(1, 40))]), {"c": rows},
                      {"c": {(i + 1, j + 1): rows[i][j] for i in range(30) for j in range(40)}}))
    # set labels of every kind; 1 and 1.0 are equal keys of different types
    labels = ["it's", 'say "hi"', "x true y", "\U0001F600", "a\\b", "line\nbreak", 1.0, 2, (3, "t"), -0.0, None, "z"]
    rows = grid(len(labels), 100, lambda i, j: float(i * 100 + j))
    cases.append(("awkward_set_labels", tree([typed_set("S"), param("c", named_set("S"), range_index(0, 99))]),
                  {"S": labels, "c": rows},
                  {"c": {(s, j): rows[i][j] for i, s in enumerate(labels) for j in range(100)}}))
    # a set that lists an element twice: its first place, its last row
    dup = [f"s{i}" for i in range(20)] + ["s3"]
    rows = grid(len(dup), 60, lambda i, j: float(i * 1000 + j))
    want = {}
    for i, s in enumerate(dup):
        for j in range(60):
            want[(s, j + 1)] = rows[i][j]
    cases.append(("set_listing_an_element_twice", tree([typed_set("S"), param("c", named_set("S"), range_index(1, 60))]),
                  {"S": dup, "c": rows}, {"c": want}))
    # ragged rows: the positions given, no more
    rows = [[float(i * 100 + j) for j in range(40 - (i % 3))] for i in range(40)]
    cases.append(("ragged_rows", tree([param("c", range_index(1, 40), range_index(1, 40))]), {"c": rows},
                  {"c": {(i + 1, j + 1): v for i, r in enumerate(rows) for j, v in enumerate(r)}}))
    # keys whose parts are equal but not the same literal: 0 and 0.0 and False
    keys = [(r, c) for r in range(40) for c in range(30)]
    keys[5], keys[7], keys[10] = (0.0, 5), (False, 7), (-0.0, 10)
    data = {k: float(n) for n, k in enumerate(keys)}
    cases.append(("keys_equal_but_not_alike", tree([param("d", range_index(0, 39), range_index(0, 29))]), {"d": data},
                  {"d": dict(data)}))
    keys = [(r / 2, c) for r in range(40) for c in range(30)]
    keys[3] = (-0.0, 3)
    data = {k: float(n) for n, k in enumerate(keys)}
    cases.append(("zeros_of_both_signs", tree([param("d", named_set("S"), range_index(0, 29))]),
                  {"S": [r / 2 for r in range(40)], "d": data}, {"d": dict(data)}))
    # a complete product whose labels are not consecutive, and one over a range from below zero
    keys = [(r, c) for r in (5, 3, 9, 1) for c in range(-150, 150)]
    data = {k: n for n, k in enumerate(keys)}
    cases.append(("product_of_unordered_labels", tree([param("d", range_index(0, 9), range_index(-150, 149))]),
                  {"d": data}, {"d": dict(data)}))
    # every key of the product, but column by column: the order is kept
    keys = [(r, c) for c in range(30) for r in range(40)]
    data = {k: float(n) for n, k in enumerate(keys)}
    cases.append(("product_column_by_column", tree([param("d", range_index(0, 39), range_index(0, 29))]), {"d": data},
                  {"d": dict(data)}))
    # one dimension keyed by a range from below zero, and by a set as JSON keys
    values = [float(i) / 3 for i in range(1200)]
    cases.append(("one_dim_from_below_zero",
                  tree([{"type": "range_declaration_inline", "name": "R", "start": {"type": "number", "value": -600},
                         "end": {"type": "number", "value": 599}},
                        param("c", {"type": "named_range_dimension", "name": "R"})]), {"c": values},
                  {"c": {i - 600: v for i, v in enumerate(values)}}))
    names = [f"\u00e9{i}" for i in range(1200)]
    cases.append(("one_dim_over_an_undeclared_set", tree([param("c", named_set("T"))]), {"T": names, "c": values},
                  {"c": dict(zip(names, values))}))
    return cases


RAW = raw_cases()


@pytest.mark.parametrize("label,ast,data,expected", RAW, ids=[c[0] for c in RAW])
def test_data_the_front_end_does_not_make_binds_the_same_objects(label, ast, data, expected):
    text = GurobiCodeGenerator(ast, data).generate_code()
    ns = bound(text)
    for name, want in expected.items():
        assert same(ns[name], want), name
        assert line_of(text, name).startswith(name + " = dict(zip("), line_of(text, name)[:80]


def test_complete_data_over_ranges_takes_its_keys_from_the_ranges():
    model, dat, _ = nested_two_ranges(LARGE)
    line = line_of(program(with_objective(model), dat), "c")
    assert line.startswith("c = dict(zip(itertools.product(range(1, 31), range(1, 41)), map(float, '"), line[:100]
    assert line.endswith("'.split()), strict=True))")


@pytest.mark.parametrize("label,cell,expected_form", [
    # numbers only through their own text, read by float() or int()
    ("floats", lambda i, j: float(i) + j / 8, "map(float, '"),
    ("ints", lambda i, j: i * 40 + j, "map(int, '"),
    # anything else as one list of literals
    ("bools", lambda i, j: (i + j) % 2 == 0, "["),
    ("floats_and_ints", lambda i, j: float(i) if j else i, "["),
    ("strings", lambda i, j: f"v{i}'{j}", "["),
])
def test_values_of_one_type_are_one_string_of_numbers(label, cell, expected_form):
    rows = grid(30, 40, cell)
    text = GurobiCodeGenerator(tree([param("c", range_index(1, 30), range_index(1, 40))]), {"c": rows}).generate_code()
    line = line_of(text, "c")
    values = line[len("c = dict(zip(itertools.product(range(1, 31), range(1, 41)), "):]
    assert values.startswith(expected_form), values[:40]
    assert same(bound(text)["c"], {(i + 1, j + 1): rows[i][j] for i in range(30) for j in range(40)})


def test_a_large_literal_below_and_at_the_size():
    # 999 entries keep the display; 1000 are written apart; both bind the same.
    for cols, display in [(999, True), (1000, False)]:
        rows = [[float(j) for j in range(cols)]]
        text = GurobiCodeGenerator(tree([param("c", range_index(1, 1), range_index(1, cols))]), {"c": rows}).generate_code()
        assert line_of(text, "c").startswith("c = {" if display else "c = dict(zip("), cols
        assert same(bound(text)["c"], {(1, j + 1): float(j) for j in range(cols)})


# ------------------------------------------------------------ the programs solve to the same optima

def dat_text(values):
    return "\n".join(f"{k} = {v if isinstance(v, int) else dat_list(v)};" for k, v in values.items())


def transport_dat(m, n):
    return dat_text(transport_values(m, n))


def dexpr_dat(m, n):
    return dat_text(dexpr_values(m, n))


def displays_instead(text):
    """The program as the data section wrote it before: every large literal
    as the display of what it binds."""
    ns = bound(text)
    out = []
    for line in text.split("\n"):
        m = re.match(r"([A-Za-z_]\w*) = dict\(zip\(", line)
        out.append(f"{m.group(1)} = {ns[m.group(1)]!r}" if m else line)
    return "\n".join(out)


def run(text):
    ns = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    return ns["results_container"]["gurobi_output"]


@pytest.mark.parametrize("model,dat", [(TRANSPORT, transport_dat(20, 50)), (DEXPR, dexpr_dat(20, 50))],
                         ids=["transport", "dexpr"])
def test_models_with_large_data_solve_to_the_same_optimum(model, dat, tmp_path):
    pytest.importorskip("gurobipy")
    from solving import solve_text

    text = program(model, dat)
    assert any(l.startswith(("cost = dict(zip(", "w = dict(zip(")) for l in text.split("\n"))
    before = displays_instead(text)
    assert "dict(zip(" not in before
    now, then = run(text), run(before)
    with contextlib.redirect_stdout(io.StringIO()):
        scipy = solve_text(tmp_path, model, dat, solver="scipy")
    assert now["status"] == then["status"] == "OPTIMAL"
    assert now["objective_value"] == pytest.approx(then["objective_value"], rel=1e-9)
    assert now["objective_value"] == pytest.approx(scipy["objective_value"], rel=1e-7)
