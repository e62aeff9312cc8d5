"""Small builders for hand-made syntax trees (the front end's node shapes)."""


def num(v):
    return {"type": "number", "value": v}


def name(v, **extra):
    return {"type": "name", "value": v, **extra}


def s(v):
    return {"type": "string_literal", "value": v}


def lit(v):
    return {"type": "number_literal_index", "value": v}


def ref(v):
    return {"type": "name_reference_index", "name": v}


def ix(n, *dims):
    return {"type": "indexed_name", "name": n, "dimensions": list(dims)}


def b(op, left, right, **extra):
    return {"type": "binop", "op": op, "left": left, "right": right, **extra}


def boolean(v):
    return {"type": "boolean_literal", "value": v}


def rng(a, z):
    return {"type": "range_specifier", "start": a if isinstance(a, dict) else num(a),
            "end": z if isinstance(z, dict) else num(z)}


def it(var, r):
    return {"iterator": var, "range": r}


def sum_(iterators, body, cond=None):
    node = {"type": "sum", "iterators": iterators, "expression": body}
    if cond is not None:
        node["index_constraint"] = cond
    return node


def range_dim(a, z):
    return {"type": "range_index", "start": num(a), "end": num(z)}


def set_dim(n):
    return {"type": "named_set_dimension", "name": n}


def dvar(n, vtype="float+", **extra):
    return {"type": "dvar", "name": n, "var_type": vtype, **extra}


def dvar_ix(n, dims, vtype="float+", **extra):
    return {"type": "dvar_indexed", "name": n, "var_type": vtype, "dimensions": dims, **extra}


def model(*decls, constraints=None):
    return {"declarations": list(decls),
            "objective": {"type": "minimize", "expression": num(0)},
            "constraints": constraints or []}
