"""Columns and a sum of N products through the SciPy generator's evaluator; prints the times."""
import sys
import time

from vantel import tarnwick

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000


def num(v):
    return {"type": "number", "value": v}


rng = {"type": "range_index", "start": num(1), "end": num(N)}
ast = {"declarations": [{"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": [rng]},
                        {"type": "parameter_external_indexed", "name": "p", "dimensions": [rng]}],
       "objective": {"type": "minimize", "expression": num(0)}, "constraints": []}
ref = {"type": "name_reference_index", "name": "i"}
body = {"type": "binop", "op": "*", "left": {"type": "indexed_name", "name": "p", "dimensions": [ref]},
        "right": {"type": "indexed_name", "name": "x", "dimensions": [ref]}}
total = {"type": "sum", "expression": body,
         "iterators": [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1), "end": num(N)}}]}

t0 = time.perf_counter()
g = tarnwick.SciPyCSCCodeGenerator(ast, {"p": list(range(N))})
g._build_variables()
t1 = time.perf_counter()
coefs, _ = g._eval_expr(total)
t2 = time.perf_counter()
assert len(coefs) == N
print(f"{N} columns declared in {t1 - t0:.3f} s; sum of {N} terms evaluated in {t2 - t1:.3f} s "
      f"({(t2 - t1) / N * 1e6:.2f} us/term)")
