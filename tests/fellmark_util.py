"""Building Gurobi programs from the tests: from OPL text through the front
end, from OPL text with the data left unchecked, and from hand-built trees."""
from vantel.fellmark import GurobiCodeGenerator
from vantel.vantel_core import OPLCompiler


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def tree(declarations=(), constraints=(), objective=None):
    return {"declarations": list(declarations),
            "objective": objective or {"type": "minimize", "expression": num(0)},
            "constraints": list(constraints)}


def program(model, data=None):
    return OPLCompiler().compile_model(model, data, solver="gurobi")[1]


def raw_program(model, data):
    # The data dict as the .dat reader gives it, unchecked by the front end, so
    # that the generator's own handling of each shape is what runs.
    c = OPLCompiler()
    return GurobiCodeGenerator(c.parse_model(model), c.parse_data(data)).generate_code()
