"""vantel.corvale: the SciPyCodeGenerator factory and the names it re-exports."""
import pytest

from vantel import corvale, glenvarr, linear_problem, linear_problem_highs, tarnwick, wrenfold
from vantel.corvale import SciPyCodeGenerator

TREE = {"declarations": [{"type": "dvar", "name": "x", "var_type": "float+"}],
        "objective": {"type": "minimize", "expression": {"type": "name", "value": "x"}}, "constraints": []}


def test_csc_mode_gives_a_new_csc_generator():
    a = SciPyCodeGenerator(TREE)
    b = SciPyCodeGenerator(TREE, None, "csc")
    c = SciPyCodeGenerator(ast=TREE, data_dict={"p": 1}, mode="csc")
    assert a is not b
    for g in (a, b, c):
        assert type(g) is tarnwick.SciPyCSCCodeGenerator
        assert isinstance(g, glenvarr.SciPyCodeGeneratorBase) and not isinstance(g, SciPyCodeGenerator)
    assert c.data_dict == {"p": 1}
    assert "linprog(" in a.generate_code()


@pytest.mark.parametrize("mode,text", [("CSC", "Unknown mode: CSC"), (None, "Unknown mode: None"),
                                       ("", "Unknown mode: "), (3, "Unknown mode: 3"), ("csr", "Unknown mode: csr")])
def test_other_modes_are_refused(mode, text):
    with pytest.raises(ValueError) as info:
        SciPyCodeGenerator(TREE, None, mode)
    assert str(info.value) == text


@pytest.mark.parametrize("args,kwargs", [((), {}), ((TREE, None, "csc", 1), {}), ((TREE,), {"logger": None}),
                                         ((TREE,), {"ast": TREE})])
def test_wrong_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        SciPyCodeGenerator(*args, **kwargs)


def test_construction_errors_pass_through():
    with pytest.raises(TypeError):
        SciPyCodeGenerator(["not", "a", "tree"])


def test_reexports_are_the_original_objects():
    assert corvale.__all__ == ["SciPyCodeGenerator", "SciPyCSCCodeGenerator", "LinearProblem", "build_highs_model",
                               "export_linear_problem", "SciPyCodeGeneratorBase", "SemanticError"]
    assert corvale.LinearProblem is linear_problem.LinearProblem
    assert corvale.SemanticError is wrenfold.SemanticError
    assert corvale.SciPyCodeGeneratorBase is glenvarr.SciPyCodeGeneratorBase
    assert corvale.SciPyCSCCodeGenerator is tarnwick.SciPyCSCCodeGenerator
    assert corvale.build_highs_model is linear_problem_highs.build_highs_model
    assert corvale.export_linear_problem is linear_problem_highs.export_linear_problem
    namespace = {}
    exec("from vantel.corvale import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(corvale.__all__)


def test_factory_class_shape():
    assert SciPyCodeGenerator.__module__ == "vantel.corvale"
    assert SciPyCodeGenerator.__qualname__ == "SciPyCodeGenerator"
    assert SciPyCodeGenerator.__bases__ == (object,)
    assert isinstance(SciPyCodeGenerator.__dict__["__new__"], staticmethod)
    assert corvale.logger.name == "vantel.corvale" and not corvale.logger.handlers
