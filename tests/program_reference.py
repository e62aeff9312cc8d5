"""The SciPy program text and problem record of every corpus model, as a reference.

``observe(model, data)`` gives, for one model, the program text that
generate_code returns and the LinearProblem record of build_problem (each
on a generator of its own), or the error that stopped them: its type, text
and line. The record is read through the record's list interfaces
(var_names, bounds, integrality, c, the matrices as triplets, the
right-hand sides, the offset and the sense).

Run as a program it writes tests/reference/scipy_programs.json.gz from the
vantel that it imports: the file in the repository was written before the
build learnt to work from templates and to render text on demand, and the
tests compare today's output with it byte for byte.

    python tests/program_reference.py [output path]
"""
import gzip
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
REFERENCE = HERE / "reference" / "scipy_programs.json.gz"


def _error(exc):
    return {"error": type(exc).__name__, "message": str(exc), "lineno": getattr(exc, "lineno", None)}


def _plain(v):
    if isinstance(v, (list, tuple)):
        return [_plain(x) for x in v]
    if hasattr(v, "tolist"):
        return v.tolist()
    return v


def record_fields(problem):
    out = {"sense": str(problem.sense), "var_names": list(problem.var_names),
           "bounds": [list(p) for p in problem.bounds], "integrality": list(problem.integrality),
           "c": list(problem.c), "objective_offset": problem.objective_offset}
    for which in ("eq", "ub"):
        rows, cols, data = problem.triplets(which)
        out[f"A_{which}"] = [_plain(rows), _plain(cols), _plain(data)]
        out[f"b_{which}"] = list(getattr(problem, f"b_{which}"))
    return out


def check_record(generator):
    """The logical constraints of the generator's last build as its check reads them (comparable across builds)."""
    return generator._check_record()


def observe(model, data, templates=True, with_check=False):
    """Program text and record of one model; templates=False keeps the build to the general evaluator.
    with_check: also the record's logical constraints as the check reads them."""
    from vantel.tarnwick import SciPyCSCCodeGenerator
    from vantel.vantel_core import OPLCompiler

    def generator():
        compiler = OPLCompiler()
        parsed = compiler.parse_data(data) if data is not None else {}
        g = SciPyCSCCodeGenerator(compiler.parse_model(model, parsed), parsed)
        if not templates:
            g._use_templates = False
        return g

    out = {}
    try:
        out["text"] = generator().generate_code()
    except Exception as exc:  # the reference keeps what stopped the model
        out["text_error"] = _error(exc)
    try:
        g = generator()
        out["record"] = record_fields(g.build_problem())
        if with_check:
            out["check_record"] = check_record(g)
    except Exception as exc:
        out["record_error"] = _error(exc)
    return out


def load():
    with gzip.open(REFERENCE, "rt", encoding="utf-8") as f:
        return json.load(f)


def main():
    import logging

    import model_corpus

    logging.disable(logging.CRITICAL)
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else REFERENCE
    path.parent.mkdir(parents=True, exist_ok=True)
    ref = {name: observe(model, data) for name, (model, data) in sorted(model_corpus.cases().items())}
    with gzip.open(path, "wt", encoding="utf-8", compresslevel=9) as f:
        json.dump(ref, f, sort_keys=True)
    print(f"{len(ref)} models written to {path}")


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    main()
