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


def unwrapped(text):
    """The program as written before its statements were wrapped: each
    statement of the model stands in a try whose except words a failed read
    (_vantel_placed); here the wrappers are taken out and their bodies set
    back to the statement's own indentation."""
    lines = text.split("\n")
    drop, depth = set(), [0] * len(lines)
    for k, line in enumerate(lines):
        if line.strip() != "except (KeyError, IndexError) as _vantel_e:":
            continue
        indent = len(line) - len(line.lstrip())
        t = k - 1
        while not (lines[t].strip() == "try:" and len(lines[t]) - len(lines[t].lstrip()) == indent):
            t -= 1
        drop |= {t, k, k + 1}
        if k - t == 2 and lines[t + 1].strip() == "pass":
            drop.add(t + 1)  # a statement that writes no line
        for j in range(t + 1, k):
            depth[j] += 1
    return "\n".join(line[4 * depth[j]:] for j, line in enumerate(lines) if j not in drop)
