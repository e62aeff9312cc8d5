import pytest

from vantel.glenvarr import SciPyCodeGeneratorBase

LISTS = ["scipy_code_lines", "var_names", "bounds", "c", "A_eq", "b_eq", "A_ub", "b_ub", "integrality"]
ORDER = ["ast", "data_dict", "scipy_code_lines", "indent_level", "var_names", "var_indices",
         "bounds", "c", "A_eq", "b_eq", "A_ub", "b_ub", "results_varname", "integrality", "tuple_types"]


def test_initial_attributes_in_order():
    ast = {"declarations": []}
    gen = SciPyCodeGeneratorBase(ast)
    assert list(vars(gen)) == ORDER
    assert gen.ast is ast
    assert gen.indent_level == 0 and gen.results_varname == "results"
    for name in LISTS:
        assert getattr(gen, name) == [] and type(getattr(gen, name)) is list
    assert gen.var_indices == {} and gen.tuple_types == {}


@pytest.mark.parametrize("data", [None, {}, 0, ""])
def test_falsy_data_becomes_a_fresh_dict(data):
    a = SciPyCodeGeneratorBase({}, data)
    b = SciPyCodeGeneratorBase({}, data_dict=data)
    assert a.data_dict == {} and a.data_dict is not data
    assert a.data_dict is not b.data_dict


@pytest.mark.parametrize("data", [{"n": 3}, [1], "x"])
def test_truthy_data_is_kept_as_the_same_object(data):
    assert SciPyCodeGeneratorBase(None, data).data_dict is data


def test_instances_share_no_containers():
    a, b = SciPyCodeGeneratorBase({}), SciPyCodeGeneratorBase({})
    for name in LISTS + ["var_indices", "tuple_types"]:
        assert getattr(a, name) is not getattr(b, name)


def test_generate_code_must_be_provided():
    with pytest.raises(NotImplementedError, match=r"^Subclasses must implement generate_code\(\)$"):
        SciPyCodeGeneratorBase({}).generate_code()


def test_python_subclass():
    class Gen(SciPyCodeGeneratorBase):
        def __init__(self, ast, data=None):
            super().__init__(ast, data)
            self.extra = 1

        def generate_code(self):
            return "\n".join(self.scipy_code_lines)

    gen = Gen({}, {"a": 1})
    gen.scipy_code_lines.append("x = 1")
    assert isinstance(gen, SciPyCodeGeneratorBase)
    assert gen.generate_code() == "x = 1" and gen.extra == 1 and gen.data_dict == {"a": 1}


def test_subclass_without_super_init_keeps_only_the_class_relation():
    class Bare(SciPyCodeGeneratorBase):
        def __init__(self):
            pass

    gen = Bare()
    assert isinstance(gen, SciPyCodeGeneratorBase)
    assert not hasattr(gen, "var_names")


def test_doc():
    assert SciPyCodeGeneratorBase.__doc__ == (
        "\n    Abstract base class for SciPy code generators.\n"
        "    Subclasses must implement the required methods.\n    "
    )
