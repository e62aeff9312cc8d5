"""Inputs the fuzz harness (tests/fuzzing.py) found to break the interpreter,
each cut down to what shows the fault: they give a clean error now."""
import pytest

from vantel.tarnwick import ProblemRecordBuilder, SciPyCSCCodeGenerator
from vantel.vantel_core import OPLCompiler
from vantel.wrenfold import SemanticError

# an implication and a disjunction: the build adds auxiliary binary columns
LOGIC = "dvar int x in 0..3;\ndvar boolean b;\nmaximize x;\nsubject to {\n  b => x <= 2;\n  x >= 1 || b;\n}\n"


def generator(cls=SciPyCSCCodeGenerator, model=LOGIC):
    return cls(OPLCompiler().parse_model(model, {}), {})


# A column list (or the program's lines) a caller replaced by something that
# is not a list, then a step that appends to it: PyList_Append was handed the
# object and the step ended in SystemError. (Its siblings aux_created, c,
# integrality and lower_bounds are in test_native_boundaries.py.)
@pytest.mark.parametrize("attr", ["var_names", "bounds", "scipy_code_lines"])
@pytest.mark.parametrize("value", [None, {}, (1,)])
def test_non_list_attribute_then_new_column_is_a_type_error(attr, value):
    g = generator()
    if attr == "scipy_code_lines":
        g.scipy_code_lines = value
        step = g._build_variables
    else:
        g._build_variables()
        setattr(g, attr, value)
        step = g._new_bool_aux_var
    with pytest.raises(TypeError, match=attr):
        step()


@pytest.mark.parametrize("value", [1, object(), None])
def test_bounds_without_a_length_then_the_logical_lowering_is_a_type_error(value):
    # the length of bounds failed and its error stayed pending while the
    # lowering went on: "returned a result with an exception set"
    model = "dvar int x in -2..3;\ndvar boolean b;\nsubject to {\n  (x == -1) => b;\n}\n"
    g = generator(ProblemRecordBuilder, model)
    g.build()
    g.integrality = g.integrality + [1]
    g.bounds = value
    with pytest.raises(TypeError, match="has no len"):
        g._build_constraints()


def test_a_generator_in_a_cycle_through_its_own_bound_is_collected():
    import gc
    import weakref

    model = "dvar float x_1 in 0..5;\ndvar float x[1..2] in 0..3;\nmaximize 2 * x_1 + x[1];\n"
    g = generator(model=model)
    # the bound of x reaches back to its generator, whose declarations the lookup indexed
    g.ast["declarations"][1]["upper_bound"]["value"] = [{"g": g}]
    with pytest.raises(SemanticError):
        g._eval_bound_dynamic(g.ast["objective"]["expression"]["left"], g.ast["objective"])
    alive = weakref.ref(g)
    del g
    gc.collect()
    assert alive() is None


def test_checking_a_point_after_a_build_that_stopped_at_the_variables_is_a_semantic_error():
    # the build stops before its constraints (a range bound of a kind it cannot
    # read), so it never made its row state; the check read that missing state
    # as a row state (SIGSEGV)
    model = "range I = 1..4;\ndvar boolean b[I];\nsubject to {\n  b[1] == 1;\n}\n"
    ast = OPLCompiler().parse_model(model, {})
    ast["declarations"][0]["start"]["type"] = "bogus"
    g = SciPyCSCCodeGenerator(ast, {})
    with pytest.raises(SemanticError, match="index bound type: bogus"):
        g.generate_code()
    with pytest.raises(SemanticError, match="'b\\[1\\]'"):
        g._check_point(())


def test_a_collection_during_a_deep_walk_has_the_stack_to_free_a_nested_list():
    # A batch of the harness's inputs (seed and numbers are the reproducer): a
    # generator left in a cycle with a nested list was collected while another
    # walk was deep in the stack, and CPython freed the list a frame per level
    # into the 160 KB the walks kept free: SIGSEGV at input 25583.
    import subprocess
    import sys
    from pathlib import Path

    harness = Path(__file__).parent / "fuzzing.py"
    out = subprocess.run([sys.executable, str(harness), "--child", "--seed", "1797190909", "--start", "25500",
                          "--count", "84", "--end", "9999999999"], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.rstrip().endswith("DONE")
